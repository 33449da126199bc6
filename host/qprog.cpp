#include "host/qprog.h"

#include "qapi/qutil.h"

int qprogUpdateDevice(const qprogUpdateRequest *request, char *errbuf)
{
    (void)request;
    return QERR_AT(QERR_UNSUPPORTED, errbuf, "Firmware update from the command line is not available yet", "qprog");
}
