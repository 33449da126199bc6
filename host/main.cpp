/*
 * Forwards the command line unchanged and returns hubProgramMain's exit code.
 */
#include "host/hubmain.h"

int main(int argc, char **argv) { return hubProgramMain(argc, argv); }
