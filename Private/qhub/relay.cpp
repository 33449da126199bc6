#include "qhub/relay.h"

#include "httpsupport/httpauth.h"
#include "httpsupport/multipart.h"
#include "oslib/hublog.h"
#include "oslib/nic_os.h"
#include "qhub/routing.h"
#include "qhub/vxi11.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Pieces of one request's body relayed in one step of the main loop.
constexpr int RELAY_PIECES_PER_STEP = 8;
// A captured answer (VXI-11) goes to no client whose reading would wake
// the next step: the step takes all that the device has sent, up to what
// the capture holds and a step's share more.
constexpr int CAPTURE_PIECES_PER_STEP = HTTP_CAPTURE_SIZE / RELAY_PIECE + RELAY_PIECES_PER_STEP;

constexpr char DEVICE_HEADER[] = "\r\nContent-Type: multipart/form-data; boundary=";
constexpr size_t DEVICE_HEADER_LEN = sizeof DEVICE_HEADER - 1; // 46

// Sends the relayed request's head up to its boundary: REQ_STEP_DONE, or
// REQ_STEP_AGAIN no room yet.
int sendDeviceHead(HttpReq *req, const char *boundary, size_t n)
{
    uint16_t slot = uint16_t(req->proxySlot);
    size_t line = strlen(req->text);
    size_t need = line + DEVICE_HEADER_LEN + n;
    if (need + 4 > PROXY_TX_SIZE) {
        req->status = HTTP_ST_BAD_URI;
        return REQ_STEP_DONE;
    }
    if (proxySlotTxFree(slot, req->proxyTicket) < need) {
        if (!proxySlotTicketValid(slot, req->proxyTicket))
            return REQ_STEP_DONE; // the device went away: the relay ends the request
        return REQ_STEP_AGAIN;
    }
    char head[PROXY_TX_SIZE];
    memcpy(head, req->text, line);
    memcpy(head + line, DEVICE_HEADER, DEVICE_HEADER_LEN);
    memcpy(head + line + DEVICE_HEADER_LEN, boundary, n);
    proxySlotWrite(slot, req->proxyTicket, head, uint16_t(need));
    req->text[0] = 0;
    return REQ_STEP_DONE;
}

uint16_t slotOf(const HttpReq *r) { return uint16_t(r->proxySlot); }

void toClose(HttpReq *r) { r->state = REQ_CLOSE; }

// Ends a request whose answer cannot be completed: the connection goes with it.
int abandon(HttpReq *r)
{
    r->flags &= uint16_t(~REQ_F_KEEPALIVE);
    toClose(r);
    return REQ_STEP_DONE;
}

// Ends a request whose device stopped serving it before any of its answer
// went out: the client is told in words, as for a device that was never
// there (404) or one that cannot serve now (503). A body the client still
// sends would be taken for its next request: the connection ends then.
int refuse(HttpReq *r, ProxyPumpResult pumped, const char *why)
{
    char serial[20];
    proxySlotSerial(slotOf(r), serial);
    bool gone = pumped == PROXY_PUMP_GONE;
    r->status = gone ? HTTP_ST_NOT_FOUND : HTTP_ST_UNAVAILABLE;
    LogPrintf("Relayed request to %s ended without an answer (%s): %s\n", serial, why, gone ? "404" : "503");
    if (r->resume != 0)
        r->flags &= uint16_t(~REQ_F_KEEPALIVE);
    r->text[0] = 0;
    r->state = REQ_HEADER_OUT;
    return REQ_STEP_DONE;
}

// Requests whose device failed under them before any of their answer went
// out (the main thread's alone). A device pulled out shows first as an I/O
// error and only at the next device-list update as gone: the request waits
// for that verdict instead of guessing.
struct FailedRequest {
    uint32_t ticket; // the request's ticket; 0 none
    uint32_t since;  // HttpNow() at the failure
};
FailedRequest failedRequests[HTTP_SLOT_COUNT];

// Opens refused because the device is listed but unavailable, by request
// slot: the refusal's first time, for the request waiting in state 11
// (whose deadline does not move while it waits, and so names it).
struct UnavailableOpen {
    uint32_t deadline;
    uint32_t since;
};
UnavailableOpen unavailableOpens[HTTP_SLOT_COUNT];

bool awaitingVerdict(const HttpReq *r)
{
    return r->proxyTicket != 0 && failedRequests[ReqSlotIndex(r)].ticket == r->proxyTicket;
}

// The answer to a request whose device failed: 404 once the device has left
// (its ticket went with it), as for a device that was never there; 503 when
// it is still there after RELAY_GONE_WAIT_MS (it will be started again).
int awaitVerdict(HttpReq *r)
{
    FailedRequest &f = failedRequests[ReqSlotIndex(r)];
    if (f.ticket != r->proxyTicket) {
        f.ticket = r->proxyTicket;
        f.since = HttpNow();
    }
    if (!proxySlotTicketValid(slotOf(r), r->proxyTicket)) {
        f.ticket = 0;
        return refuse(r, PROXY_PUMP_GONE, "device gone");
    }
    if (HttpNow() - f.since < RELAY_GONE_WAIT_MS)
        return REQ_STEP_AGAIN;
    f.ticket = 0;
    return refuse(r, PROXY_PUMP_FAILED, "device error");
}

// The answer to a pump that ended the request before its answer began.
int pumpEnded(HttpReq *r, ProxyPumpResult pumped)
{
    switch (pumped) {
    case PROXY_PUMP_GONE:
        return refuse(r, pumped, "device gone");
    case PROXY_PUMP_FAILED:
        return awaitVerdict(r);
    default:
        return refuse(r, pumped, "device closed");
    }
}

// A path segment that names a device behind the addressed one: not empty,
// ending at a '/', without a blank or a '.' before it.
bool namesChildDevice(const char *rest)
{
    const char *p = rest[0] == '/' ? rest + 1 : rest;
    const char *q = p;
    while (*q && *q != '/' && *q != ' ' && *q != '.' && *q != '?')
        q++;
    return q > p && *q == '/';
}

// The client's first path segment ("/bySerial" or "/byName").
size_t firstSegmentLength(const char *clientPath)
{
    const char *p = clientPath[0] == '/' ? clientPath + 1 : clientPath;
    const char *slash = strchr(p, '/');
    return slash ? size_t(slash - clientPath) : strlen(clientPath);
}

// A query in the device's request line asks for write rights unless every
// item is one that only reads; the device's log reader is exempt.
void classifyDeviceQuery(HttpReq *r, const char *line)
{
    const char *path = strchr(line, ' ');
    if (!path)
        return;
    path++;
    const char *q = strchr(path, '?');
    if (!q)
        return;
    const char *afterSlash = path[0] == '/' ? path + 1 : path;
    if (qStrStartsWith(afterSlash, "logger.json"))
        return;
    char query[HTTP_TEXT_SIZE];
    size_t n = strlen(q + 1);
    if (n > 0 && q[n] == ' ')
        n--;
    if (n >= sizeof query)
        n = sizeof query - 1;
    memcpy(query, q + 1, n);
    query[n] = 0;
    ReqClassifyQuery(r, query);
}

// State 11.
int stepOpen(HttpReq *r)
{
    uint32_t ticket = 0;
    ProxyOpenResult rc = RelayEarlierWaiter(r) ? PROXY_OPEN_BUSY : proxySlotOpen(slotOf(r), &ticket);
    if (rc == PROXY_OPENED && r->proxyGeneration != 0 && proxySlotGeneration(slotOf(r)) != r->proxyGeneration) {
        // The device the request was made for left the slot before its
        // request could start: another one must not get it.
        proxySlotClose(slotOf(r), ticket);
        rc = PROXY_OPEN_FAILED;
    }
    r->deviceOpen = rc == PROXY_OPENED ? REQ_DEVICE_OPENED : rc == PROXY_OPEN_BUSY ? REQ_DEVICE_BUSY : REQ_DEVICE_NONE;
    if (rc == PROXY_OPEN_FAILED) {
        r->status = HTTP_ST_NOT_FOUND;
        r->state = REQ_HEADER_OUT;
        return REQ_STEP_DONE;
    }
    if (rc == PROXY_OPEN_UNAVAILABLE) {
        // In error or starting again: a device pulled out looks so until
        // the next device-list update, which then finds it gone (404 at
        // the next look). One that stays so is refused at once after that:
        // its start may take long.
        UnavailableOpen &u = unavailableOpens[ReqSlotIndex(r)];
        if (u.deadline != r->deadline) {
            u.deadline = r->deadline;
            u.since = HttpNow();
        }
        if (HttpNow() - u.since < RELAY_GONE_WAIT_MS)
            return REQ_STEP_AGAIN;
        char serial[20];
        proxySlotSerial(slotOf(r), serial);
        LogPrintf("Relayed request to %s refused: the device is not available (503)\n", serial);
        r->status = HTTP_ST_UNAVAILABLE;
        r->state = REQ_HEADER_OUT;
        return REQ_STEP_DONE;
    }
    if (rc == PROXY_OPEN_BUSY) {
        if (!ReqPastDeadline(r))
            return REQ_STEP_AGAIN;
        r->status = HTTP_ST_UNAVAILABLE;
        r->state = REQ_HEADER_OUT;
        return REQ_STEP_DONE;
    }
    r->proxyTicket = ticket;
    char line[HTTP_TEXT_SIZE];
    int n = RelayBuildRequestLine(ReqIsPost(r), r->text, r->rest, line, sizeof line);
    if (n < 0) {
        r->status = HTTP_ST_BAD_URI;
        r->state = REQ_HEADER_OUT;
        return REQ_STEP_DONE;
    }
    memcpy(r->text, line, size_t(n) + 1);
    if (StrymChannelIsTcp(StrymChannel(r->handle.load())))
        classifyDeviceQuery(r, r->text);
    r->rest = r->text;
    r->replyStarted = false;
    ReqRenewDeadline(r);
    r->state = REQ_HEADERS;
    return REQ_STEP_DONE;
}

// State 7 before the request went out: the request line and the empty line
// go to the device in one piece.
int stepSend(HttpReq *r)
{
    uint16_t slot = slotOf(r);
    size_t n = strlen(r->text);
    if (proxySlotTxFree(slot, r->proxyTicket) < n + 4) {
        if (!proxySlotTicketValid(slot, r->proxyTicket))
            return refuse(r, PROXY_PUMP_GONE, "device gone");
        if (ReqPastDeadline(r))
            return refuse(r, PROXY_PUMP_FAILED, "no room at the device in time");
        return REQ_STEP_AGAIN;
    }
    char line[HTTP_TEXT_SIZE + 4];
    memcpy(line, r->text, n);
    memcpy(line + n, "\r\n\r\n", 4);
    proxySlotWrite(slot, r->proxyTicket, line, uint16_t(n + 4));
    r->text[0] = 0;
    r->rest = nullptr;
    ProxyPumpResult pumped = proxySlotPump(slot, r->proxyTicket);
    if (HttpCtIsRenderForm(r->contentType))
        r->flags |= REQ_F_NO_CACHE;
    r->bodyLength = -1;
    ReqRenewDeadline(r);
    // The request has gone out: a failure's verdict is awaited in state 12.
    r->state = REQ_DEVICE_REPLY;
    if (pumped != PROXY_PUMP_MORE)
        return pumpEnded(r, pumped);
    return REQ_STEP_DONE;
}

// State 12.
int stepReplyHeader(HttpReq *r)
{
    uint16_t slot = slotOf(r);
    // The device's lines wait in text until its empty line: nothing of the
    // answer has gone out yet.
    if (awaitingVerdict(r))
        return awaitVerdict(r);
    ProxyPumpResult pumped = proxySlotPump(slot, r->proxyTicket);
    if (pumped != PROXY_PUMP_MORE)
        return pumpEnded(r, pumped);
    for (;;) {
        size_t used = strlen(r->text);
        size_t room = HTTP_TEXT_SIZE - 1 - used;
        if (room < 2) {
            // A header that does not fit cannot be relayed faithfully.
            return abandon(r);
        }
        char *at = r->text + used;
        int got = proxySlotReadLine(slot, r->proxyTicket, at, uint16_t(room));
        if (got <= 0) {
            at[0] = 0;
            if (ReqPastDeadline(r))
                return refuse(r, PROXY_PUMP_FAILED, "no answer in time");
            return REQ_STEP_AGAIN;
        }
        ReqRenewDeadline(r);
        at[got] = 0;
        if (got < 2 || at[got - 2] != '\r' || at[got - 1] != '\n') {
            // Cut to the room left: the header is longer than it may be.
            at[0] = 0;
            return abandon(r);
        }
        bool first = !r->replyStarted;
        r->replyStarted = true;
        int action = RelayFilterReplyLine(r, at, size_t(got), first);
        if (action == RELAY_LINE_DROP) {
            at[0] = 0;
            continue;
        }
        if (action == RELAY_LINE_END) {
            r->state = REQ_HEADER_OUT;
            return REQ_STEP_DONE;
        }
    }
}

// The end of a relayed answer. A connection is kept only when the client
// got the whole announced body and sent the whole of its own: otherwise
// the next request or answer would start in the middle of this one.
int endRelay(HttpReq *r)
{
    if (r->resume != 0 || (r->contentType != HTTP_CT_TERSE && r->bodyLength > 0))
        return abandon(r);
    toClose(r);
    return REQ_STEP_DONE;
}

// One piece each way: at most RELAY_PIECE bytes of the client's body to the
// device, then the device's to the client. *moved: bytes went either way;
// *wrote: bytes (or a HEAD's dropped body) went to the client, to be
// flushed. REQ_STEP_DONE once the device has ended its reply (the relay is
// ended), else REQ_STEP_AGAIN.
int relayPiece(HttpReq *r, bool *moved, bool *wrote)
{
    StrymHandle h = r->handle.load();
    uint16_t slot = slotOf(r);
    bool keepAlive = r->flags & REQ_F_KEEPALIVE;
    uint8_t buf[RELAY_PIECE];

    if (r->resume != 0 || !keepAlive) {
        uint32_t n = StrymRxAvail(h);
        if (keepAlive && n > r->resume)
            n = uint32_t(r->resume);
        uint16_t room = proxySlotTxFree(slot, r->proxyTicket);
        if (n > room)
            n = room;
        if (n > RELAY_PIECE)
            n = RELAY_PIECE;
        if (n > 0) {
            uint16_t got = StrymRead(h, buf, uint16_t(n));
            proxySlotWrite(slot, r->proxyTicket, buf, got);
            if (keepAlive)
                r->resume -= got;
            *moved = *moved || got > 0;
        }
    }
    if (proxySlotPump(slot, r->proxyTicket) != PROXY_PUMP_MORE) {
        endRelay(r);
        return REQ_STEP_DONE;
    }
    bool capture = r->flags & REQ_F_CAPTURE;
    uint16_t room = capture ? RELAY_PIECE : StrymTxFree(h);
    if (room > RELAY_PIECE)
        room = RELAY_PIECE;
    // Under keep-alive the client reads exactly the announced length:
    // anything the device sends beyond it would become the start of the
    // next answer.
    if (keepAlive && r->contentType != HTTP_CT_TERSE && r->bodyLength >= 0 && room > uint32_t(r->bodyLength))
        room = uint16_t(r->bodyLength);
    if (room > 0) {
        int got = proxySlotRead(slot, r->proxyTicket, buf, room);
        if (got > 0) {
            *moved = true;
            if (capture) {
                // What fits of the device's body is kept; the rest is
                // dropped.
                ReqCaptureAppend(r, buf, size_t(got));
                if (r->bodyLength > 0)
                    r->bodyLength -= got;
            } else if (r->contentType != HTTP_CT_TERSE) {
                // A HEAD drops it, but its header still leaves now: an
                // endless answer would hold it back for good.
                if (!(r->flags & REQ_F_HEAD))
                    StrymWrite(h, buf, uint16_t(got));
                *wrote = true;
                if (r->bodyLength > 0)
                    r->bodyLength -= got;
            }
        }
    } else if (keepAlive && r->bodyLength == 0 && r->contentType != HTTP_CT_TERSE) {
        // The announced body is complete: what else comes is dropped.
        int got = proxySlotRead(slot, r->proxyTicket, buf, RELAY_PIECE);
        *moved = *moved || got > 0;
    }
    return REQ_STEP_AGAIN;
}

// The end of a relayed answer on a kept connection: like the end of any
// kept answer, the first of a poll leaves from this thread at once where
// the socket takes it (a hand-over to the network thread and its wake-up
// of this one after the send are spared); the rest go to the network
// thread.
void flushAnswerEnd(StrymHandle h)
{
    if (ReqTakeDirectAnswer())
        StrymFlushNow(h, false);
    else
        StrymFlush(h);
}

// State 13. Pieces move while they can, up to RELAY_PIECES_PER_STEP of
// them, so that one request never holds the main loop for long. What went
// to the client leaves at once: the client follows the device as it
// answers, and the network thread's wake-up after sending brings the next
// turn of this request. A connection's bytes are handed to the network
// thread once for the step (a WebSocket sub-stream's piece by piece: each
// piece stays its own frame, as the client has always had them). At the
// reply's end a kept connection's last bytes leave (flushAnswerEnd) before
// the device request is closed; a connection that ends leaves them to its
// close, which sends them with the connection's end.
int stepRelayBody(HttpReq *r)
{
    StrymHandle h = r->handle.load();
    bool plain = StrymIsPlain(h);
    bool movedAny = false;
    bool wroteAny = false;
    int pieces = (r->flags & REQ_F_CAPTURE) ? CAPTURE_PIECES_PER_STEP : RELAY_PIECES_PER_STEP;
    for (int piece = 0; piece < pieces; piece++) {
        bool moved = false;
        bool wrote = false;
        if (relayPiece(r, &moved, &wrote) == REQ_STEP_DONE) {
            if (plain && (wroteAny || wrote) && (r->flags & REQ_F_KEEPALIVE))
                flushAnswerEnd(h);
            return REQ_STEP_DONE;
        }
        if (wrote && !plain)
            StrymFlush(h);
        wroteAny = wroteAny || wrote;
        movedAny = movedAny || moved;
        if (!moved)
            break;
    }
    if (wroteAny && plain)
        StrymFlush(h);
    if (movedAny) {
        ReqRenewDeadline(r);
        return REQ_STEP_AGAIN;
    }
    // A captured answer (VXI-11) that stalls is not whole, whatever its
    // length said: its reader must not take it for the device's answer.
    if (ReqPastDeadline(r))
        return (r->flags & REQ_F_CAPTURE) ? abandon(r) : endRelay(r);
    return REQ_STEP_AGAIN;
}

} // namespace

namespace {

// Whether a came for its device before b: the earlier request deadline (a
// waiting open does not renew it), the lower slot on a tie.
bool cameEarlier(const HttpReq &a, const HttpReq &b)
{
    int32_t since = int32_t(a.deadline - b.deadline);
    return since < 0 || (since == 0 && &a < &b);
}

// The request that has waited longest to open device slot slot (state 11,
// found it busy, still in use), or nullptr.
const HttpReq *oldestWaiter(int16_t slot)
{
    const HttpReq *oldest = nullptr;
    for (const HttpReq &q : httpReqs) {
        if (q.state != REQ_DEVICE_OPEN || q.proxySlot != slot || q.deviceOpen != REQ_DEVICE_BUSY ||
            q.handle.load() == STRYM_NONE)
            continue;
        if (!oldest || cameEarlier(q, *oldest))
            oldest = &q;
    }
    return oldest;
}

} // namespace

bool RelayEarlierWaiter(const HttpReq *req)
{
    const HttpReq *oldest = oldestWaiter(req->proxySlot);
    return oldest && oldest != req && cameEarlier(*oldest, *req);
}

int RelayBuildRequestLine(bool post, const char *clientPath, const char *rest, char *out, size_t size)
{
    static const char *const KEPT[] = {"/api", "/img/", "/css/", "/js/"};
    bool kept = false;
    for (const char *k : KEPT)
        if (qStrStartsWith(rest, k))
            kept = true;
    size_t prefix = 0;
    if (!kept && namesChildDevice(rest))
        prefix = firstSegmentLength(clientPath);
    const char *method = post ? "POST " : "GET ";
    size_t m = strlen(method);
    size_t n = strlen(rest);
    if (m + prefix + n + 1 > size)
        return -1;
    memcpy(out, method, m);
    memcpy(out + m, clientPath, prefix);
    memcpy(out + m + prefix, rest, n);
    out[m + prefix + n] = 0;
    return int(m + prefix + n);
}

int RelayFilterReplyLine(HttpReq *req, const char *line, size_t n, bool first)
{
    if (n == 2 && line[0] == '\r' && line[1] == '\n')
        return RELAY_LINE_END;
    if (first) {
        if (n == 4 && memcmp(line, "OK\r\n", 4) == 0)
            return RELAY_LINE_DROP;
        if (n >= 9 && memcmp(line, "HTTP/1.", 7) == 0 && line[8] == ' ') {
            const char *status = line + 9;
            if (status[0] == '2')
                return RELAY_LINE_DROP;
            for (int i = HTTP_ST_BAD_REQUEST; i <= HTTP_ST_UNAVAILABLE; i++) {
                if (n >= 12 && strncmp(status, HttpStatusText(i), 3) == 0) {
                    req->status = i;
                    return RELAY_LINE_DROP;
                }
            }
            LogStr("Bad status\n");
            req->status = HTTP_ST_BAD_REQUEST;
            return RELAY_LINE_DROP;
        }
    }
    if (n < 14)
        return RELAY_LINE_KEEP;
    if (n == 24 && strncasecmp(line, "Content-Encoding: gzip\r\n", 24) == 0) {
        req->flags &= uint16_t(~REQ_F_NO_CACHE);
        return RELAY_LINE_KEEP;
    }
    if (n >= 17 && strncasecmp(line, "Content-Length:", 15) == 0) {
        const char *p = line + 15;
        while (*p == ' ' || *p == '\t')
            p++;
        long long v = 0;
        int digits = 0;
        while (isdigit(uint8_t(*p)) && digits < 10) {
            v = v * 10 + (*p++ - '0');
            digits++;
        }
        // A length that cannot be read relays as a body of unknown length.
        req->bodyLength = (digits > 0 && (*p == '\r' || *p == ' ') && v <= 0x7FFFFFFF) ? int32_t(v) : -1;
        return RELAY_LINE_DROP;
    }
    static const char *const OWN[] = {"Access-Cont", "Connection:", "Cache-Contr", "Content-Typ"};
    for (const char *own : OWN)
        if (strncasecmp(line, own, 11) == 0)
            return RELAY_LINE_DROP;
    return RELAY_LINE_KEEP;
}

int RelayStep(HttpReq *req)
{
    if (req->proxySlot < 0) {
        toClose(req);
        return REQ_STEP_DONE;
    }
    // A VXI-11 client's calls keep their time-outs while its device works.
    if ((req->flags & REQ_F_CAPTURE) && vxiServeDuringRequest(req) < 0) {
        req->flags &= uint16_t(~(REQ_F_KEEPALIVE | REQ_F_CAPTURE));
        toClose(req);
        return REQ_STEP_DONE;
    }
    switch (req->state) {
    case REQ_DEVICE_OPEN:
        return stepOpen(req);
    case REQ_HEADER_OUT:
        return stepSend(req);
    case REQ_DEVICE_REPLY:
        return stepReplyHeader(req);
    case REQ_RELAY:
        return stepRelayBody(req);
    default:
        toClose(req);
        return REQ_STEP_DONE;
    }
}

namespace {

int proxySlotFromUrlHook(const char *path, char **rest)
{
    uint16_t slot = proxySlotFromUrl(path, rest);
    return slot == PROXY_NONE ? -1 : int(slot);
}

// The device goes at once to the request that has waited longest for it
// (RelayEarlierWaiter makes every other opener leave it to that one).
// Left to the next pass over the slots, the device would stay idle until
// something woke the main loop when that request's slot comes before the
// closing one.
void proxySlotCloseHook(int16_t slot, uint32_t ticket)
{
    if (slot < 0)
        return;
    proxySlotClose(uint16_t(slot), ticket);
    if (const HttpReq *next = oldestWaiter(slot))
        HttpServerPollSlot(int(next - httpReqs));
}

} // namespace

void RelayInstallHttpHooks()
{
    httpHooks.proxySlotFromUrl = proxySlotFromUrlHook;
    httpHooks.relayStep = RelayStep;
    httpHooks.proxySlotClose = proxySlotCloseHook;
    if (!httpHooks.parseBoundary)
        httpHooks.parseBoundary = ReqParseBoundary;
    httpHooks.relayBoundaryHead = sendDeviceHead;
}
