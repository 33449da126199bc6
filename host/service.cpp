#include "host/service.h"

#include "qapi/qutil.h"

int serviceInstall(int install, const char *args)
{
    (void)install;
    (void)args;
    return QERR_UNSUPPORTED;
}
