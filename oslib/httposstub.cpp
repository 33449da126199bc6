#include "oslib/httposstub.h"

#include "oslib/hublog.h"
#include "platform/os_process.h"

#include <cstdio>

void HubReboot()
{
    LogFlush(); // lines a thread left for others to write
    fputs("Rebooting the Nodeharbor :-(\n", stdout);
    osExitProcess(0);
}
