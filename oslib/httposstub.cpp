#include "httposstub.h"

#include "os_process.h"

#include <cstdio>

void HubReboot()
{
    fputs("Rebooting the Nodeharbor :-(\n", stdout);
    osExitProcess(0);
}
