// The host program's entry: options, start-up, main loop and stop.
#pragma once

// Runs the program with the process's command line; returns the exit code.
int hubProgramMain(int argc, char **argv);
