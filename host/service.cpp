#include "service.h"

#include "qutil.h"

int serviceInstall(int install, const char *args)
{
    (void)install;
    (void)args;
    return QERR_UNSUPPORTED;
}
