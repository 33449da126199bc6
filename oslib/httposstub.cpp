#include "oslib/httposstub.h"

#include "platform/os_process.h"

#include <cstdio>

void HubReboot()
{
    fputs("Rebooting the Nodeharbor :-(\n", stdout);
    osExitProcess(0);
}
