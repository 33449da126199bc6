#include "httpsupport/multipart.h"

#include "hublog.h"
#include "qhub/routing.h"

#include <cstring>

namespace {

constexpr char DEVICE_HEADER[] = "\r\nContent-Type: multipart/form-data; boundary=";
constexpr size_t DEVICE_HEADER_LEN = sizeof DEVICE_HEADER - 1; // 46

// Sends the relayed request's head up to its boundary: 0 done, 2 no room
// yet.
int sendDeviceHead(HttpReq *req, const char *boundary, size_t n)
{
    uint16_t slot = uint16_t(req->proxySlot);
    size_t line = strlen(req->text);
    size_t need = line + DEVICE_HEADER_LEN + n;
    if (need + 4 > PROXY_TX_SIZE) {
        req->status = HTTP_ST_BAD_URI;
        return 0;
    }
    if (proxySlotTxFree(slot, req->proxyTicket) < need) {
        if (!proxySlotTicketValid(slot, req->proxyTicket))
            return 0; // the device went away: the relay ends the request
        return 2;
    }
    char head[PROXY_TX_SIZE];
    memcpy(head, req->text, line);
    memcpy(head + line, DEVICE_HEADER, DEVICE_HEADER_LEN);
    memcpy(head + line + DEVICE_HEADER_LEN, boundary, n);
    proxySlotWrite(slot, req->proxyTicket, head, uint16_t(need));
    req->text[0] = 0;
    return 0;
}

} // namespace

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
        if (req->text[0] && sendDeviceHead(req, b, n) == 2)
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
