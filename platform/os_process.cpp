/*
 * Flushes the standard streams by hand, because _exit skips that.
 */
#include "platform/os_process.h"

#include <cstdio>
#include <unistd.h>

void osExitProcess(int code)
{
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}
