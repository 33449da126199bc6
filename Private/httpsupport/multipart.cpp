#include "httpsupport/multipart.h"

#include "hublog.h"

#include <cstring>

int ReqParseBoundary(HttpReq *req, const char *value)
{
    const char *b = strstr(value, "boundary=");
    if (!b)
        return 0;
    b += 9;
    size_t n = strlen(b);
    if (n > MULTIPART_BOUNDARY_MAX) {
        LogStr("Bad boundary\n");
        req->status = HTTP_ST_BAD_REQUEST;
        req->resume = 0;
        return 0;
    }
    bool relayed = req->proxySlot >= 0 && req->deviceOpen == REQ_DEVICE_OPENED && req->rest == req->text;
    if (relayed) {
        if (req->text[0] && httpHooks.relayBoundaryHead && httpHooks.relayBoundaryHead(req, b, n) == 2)
            return 2;
        if (req->status > HTTP_ST_POST)
            return 0;
    } else {
        // An upload's parts are read by the upload reader, which takes
        // the boundary itself; until then upload.html answers "POST!".
        return 0;
    }
    memcpy(req->extra, "\r\n--", 4);
    memcpy(req->extra + 4, b, n);
    req->extra[4 + n] = 0;
    return 0;
}
