#include "hubmain.h"

#include "os_console.h"

int hubProgramMain(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    osConsoleBlockSignals();
    return 0;
}
