// Hub request objects: one exchange at a time with a network hub, and the
// blocking simple GET used while a hub is registered.
#include "qapi/qhub.h"
#include "qapi/qlimits.h"

#include "qapi/qdigest.h"
#include "qapi/testseams.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include <arpa/inet.h>

namespace {

const char *const TAG = "qtcp";

constexpr uint32_t REPLY_FREE_MIN = 256;
constexpr int MAX_DIGEST_RETRIES = 4;
constexpr uint32_t SIMPLE_GET_INITIAL = 512;
constexpr uint32_t REQUEST_SLACK = 400;
const char KEEPALIVE_ANSWER[] = "0K\r\n\r\n\r\n";
constexpr size_t KEEPALIVE_ANSWER_LEN = 8;

qApiContext *ctx() { return qApiCtx.load(); }

std::atomic<uint32_t> ownThreadConnectMs{DEFAULT_CONNECT_MS};

// Grows a heap buffer to at least need bytes, keeping its content.
template <typename T> bool growBuffer(T *&buf, uint32_t &capacity, uint32_t need, uint32_t keep)
{
    if (capacity >= need)
        return true;
    T *n = new (std::nothrow) T[need];
    if (!n)
        return false;
    if (buf && keep)
        memcpy(n, buf, keep * sizeof(T));
    delete[] buf;
    buf = n;
    capacity = need;
    return true;
}

void setError(qHubRequest *req, int code, const char *text, int line)
{
    req->error = code;
    qApiFormatError(code, req->errorText, text, TAG, line);
}

// The reply gets room for another read: it doubles when 256 bytes or fewer
// are free. False when a hub sends more than any reply may hold.
bool makeReplyRoom(qHubRequest *req)
{
    if (req->replyCapacity - req->replyLength > REPLY_FREE_MIN)
        return true;
    uint32_t want = req->replyCapacity * 2;
    if (want > Q_HUB_REPLY_MAX)
        return false;
    return growBuffer(req->reply, req->replyCapacity, want, req->replyLength);
}

void callCompletion(qHubRequest *req)
{
    qHubCompletion cb = req->completion;
    req->completion = nullptr;
    if (!cb)
        return;
    if (req->readPosition < 0)
        req->readPosition = 0;
    int32_t pos = std::min<int32_t>(req->readPosition, int32_t(req->replyLength));
    bool ok = req->error == QERR_END_OF_DATA || req->error == 0;
    cb(req->context, req->reply + pos, int(req->replyLength) - pos, ok ? 0 : req->error, ok ? "" : req->errorText);
}

void wakeHub(qHub *hub)
{
    if (hub->wakeup[1] != Q_INVALID_SOCKET)
        qWakeUpSocketSignal(hub->wakeup, 1, nullptr);
}

// Keeps, after the request line, only the "Content-Type" header lines.
void filterHeaders(char *text)
{
    char *eol = strstr(text, "\r\n");
    if (!eol) {
        // A request line alone (the GET form): nothing to filter.
        size_t n = strlen(text);
        memcpy(text + n, "\r\n", 3);
        return;
    }
    char *out = eol + 2;
    const char *in = eol + 2;
    while (*in) {
        const char *end = strstr(in, "\r\n");
        size_t len = end ? size_t(end - in) + 2 : strlen(in);
        if (len > 2 && strncmp(in, "Content-Type", 12) == 0) {
            memmove(out, in, len);
            out += len;
        }
        in += len;
    }
    *out = 0;
}

} // namespace

// ---------------------------------------------------------------- helpers

void qHubSetOwnThreadConnectForTest(uint32_t ms) { ownThreadConnectMs.store(ms ? ms : DEFAULT_CONNECT_MS); }

void qStrReplace(char **target, const char *text)
{
    delete[] * target;
    size_t n = text ? strlen(text) : 0;
    *target = new char[n + 1];
    if (n)
        memcpy(*target, text, n);
    (*target)[n] = 0;
}

int qHubAddress(qHub *hub, qIpAddress *out, char *host, char *errbuf, int max)
{
    qUrlKind kind = qHashDecodeUrl(hub->location, host, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (kind == Q_URL_IPV4) {
        in_addr a{};
        if (inet_pton(AF_INET, host, &a) != 1)
            return QERR_AT(QERR_IO, errbuf, "not an IP hub", TAG);
        *out = qIpFromV4(ntohl(a.s_addr));
        return 1;
    }
    if (kind == Q_URL_HOST_NAME) {
        int n = qHubResolveAddress(uint16_t(hub->location), host, out, errbuf, max);
        return n >= 1 ? n : QERR_IO;
    }
    return QERR_AT(QERR_IO, errbuf, "not an IP hub", TAG);
}

int qHubSocketWriteAll(qSocket *s, const void *data, uint32_t len, char *errbuf)
{
    if (!s->secure)
        return qSocketWrite(s, data, len, errbuf);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t done = 0;
    while (done < len) {
        int n = qTlsSend(s->tls, p + done, len - done, errbuf);
        if (n < 0)
            return n;
        if (n > 0) {
            done += uint32_t(n);
            continue;
        }
        OsPollSet set;
        osPollClear(&set);
        osPollAdd(&set, qSocketDescriptor(s), OS_POLL_WRITE);
        if (osPollWait(&set, int(TLS_WRITE_WAIT_MS)) <= 0)
            return QERR_AT(QERR_TIMED_OUT, errbuf, "Timeout during TCP write", TAG);
    }
    return int(len);
}

// ---------------------------------------------------------------- life cycle

qHubRequest *qHubRequestCreate(qHub *hub)
{
    auto *req = new qHubRequest{};
    req->hub = hub;
    req->protocol = hub->protocol;
    req->reply = new uint8_t[Q_HUB_REPLY_INITIAL]();
    req->replyCapacity = Q_HUB_REPLY_INITIAL;
    req->readPosition = -1;
    qLockCreate(&req->lock);
    req->idle = osEventCreate(true, true);
    return req;
}

void qHubRequestDestroy(qHubRequest *req)
{
    if (!req)
        return;
    qSocketClose(req->socket);
    qSocketClose(req->keptSocket);
    delete[] req->requestText;
    delete[] req->body;
    delete[] req->reply;
    delete[] req->sendBuffer;
    osEventDestroy(req->idle);
    qLockDelete(&req->lock);
    delete req;
}

static bool isWs(const qHubRequest *req) { return req->protocol == Q_PROTO_WS || req->protocol == Q_PROTO_WSS; }

int qHubRequestBegin(qHubRequest *req, int waitLimitMs, const uint8_t *request, int length, uint32_t timeoutMs,
                     qHubCompletion completion, void *context, char *errbuf)
{
    if (!req || !request || length <= 0)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid argument", TAG);
    qLockEnter(&req->lock);
    if (req->flags & Q_HREQ_OPEN) {
        if (waitLimitMs <= 0) {
            qLockLeave(&req->lock);
            return QERR_AT(QERR_BUSY, errbuf, "Device busy", TAG);
        }
        uint64_t start = qTickMs();
        while (req->flags & Q_HREQ_OPEN) {
            uint64_t waited = qTickMs() - start;
            if (waited > uint64_t(waitLimitMs)) {
                qLockLeave(&req->lock);
                dbglogf(TAG, __LINE__, "Last request in not finished after %llu ms\n", (unsigned long long)waited);
                return QERR_AT(QERR_TIMED_OUT, errbuf, "last TCP request is not finished", TAG);
            }
            qLockLeave(&req->lock);
            osEventWait(req->idle, WAIT_STEP_MS);
            qLockEnter(&req->lock);
        }
    }
    req->flags = 0;
    const char *text = reinterpret_cast<const char *>(request);
    uint32_t headLength = uint32_t(length);
    req->bodyLength = 0;
    if (length >= 3 && memcmp(text, "GET", 3) == 0) {
        const void *cr = memchr(text, '\r', size_t(length));
        if (cr)
            headLength = uint32_t(static_cast<const char *>(cr) - text);
        if (headLength >= 3 && memcmp(text + headLength - 3, "&. ", 3) == 0)
            req->flags |= Q_HREQ_KEEPALIVE;
    } else {
        for (int i = 0; i + 4 <= length; i++) {
            if (memcmp(text + i, "\r\n\r\n", 4) == 0) {
                headLength = uint32_t(i + 4);
                break;
            }
        }
        uint32_t bodyLength = uint32_t(length) - headLength;
        if (bodyLength > 0) {
            if (req->bodyCapacity < bodyLength) {
                delete[] req->body;
                req->bodyCapacity = bodyLength + bodyLength / 2;
                req->body = new uint8_t[req->bodyCapacity];
            }
            memcpy(req->body, request + headLength, bodyLength);
            req->bodyLength = bodyLength;
        }
    }
    if (req->requestCapacity < headLength + REQUEST_SLACK) {
        delete[] req->requestText;
        req->requestCapacity = headLength + headLength / 2 + REQUEST_SLACK;
        req->requestText = new char[req->requestCapacity];
    }
    memcpy(req->requestText, text, headLength);
    req->requestText[headLength] = 0;
    // A NUL inside the request would cut it: what is sent is what is seen.
    req->completion = completion;
    req->context = context;
    req->digestRetries = 0;
    req->startTime = req->lastWrite = req->lastRead = qTickMs();
    req->timeoutMs = timeoutMs;
    int rc = isWs(req) ? qHubRequestQueueWs(req, timeoutMs, errbuf) : qHubRequestStartHttp(req, timeoutMs, errbuf);
    if (rc == 0) {
        req->errorText[0] = 0;
        req->flags |= Q_HREQ_OPEN;
        osEventReset(req->idle);
    }
    // The hub's thread is woken once the request is let go: its pump only
    // tries a request's lock and would find this one held. Nothing of req
    // is read after the release (an asynchronous one may be gone by then).
    qHub *wake = rc == 0 && isWs(req) ? req->hub : nullptr;
    qLockLeave(&req->lock);
    if (wake)
        wakeHub(wake);
    return rc;
}

// ---------------------------------------------------------------- HTTP

int qHubRequestStartHttp(qHubRequest *req, uint32_t timeoutMs, char *errbuf)
{
    qHub *hub = req->hub;
    char host[Q_URL_HOST_SIZE] = {};
    qIpAddress addrs[Q_TCP_RESOLVE_MAX];
    int count = qHubAddress(hub, addrs, host, errbuf, Q_TCP_RESOLVE_MAX);
    if (count < 0)
        return count;
    int rc;
    req->readPosition = -1;
    req->replyLength = 0;
    memset(req->reply, 0, req->replyCapacity);
    req->error = 0;
    if (req->keptSocket) {
        qSocket *k = req->keptSocket;
        bool usable;
        if (k->secure && (k->tls->flags & Q_TLS_PEER_CLOSED))
            usable = false;
        else {
            // qTcpStillUsable closes the descriptor when it is not usable.
            usable = qTcpStillUsable(qSocketDescriptor(k)) == 1;
            if (!usable) {
                if (k->secure)
                    k->tls->socket = Q_INVALID_SOCKET;
                else
                    k->fd = Q_INVALID_SOCKET;
            }
        }
        if (usable) {
            req->socket = k;
        } else {
            qSocketClose(k);
        }
        req->keptSocket = nullptr;
    }
    if (!req->socket) {
        uint32_t connectMs = timeoutMs ? timeoutMs : DEFAULT_CONNECT_MS;
        // The hub's own thread serves every exchange and the notification
        // stream of its hub: a connect there (a log pull, with its 600 s
        // limit) waits no longer than that thread's own connect for the
        // stream does, however long the exchange itself may take.
        if (qHubOnOwnThread(hub))
            connectMs = std::min(connectMs, ownThreadConnectMs.load());
        rc = qSocketOpenAny(&req->socket, addrs, count, hub->port, req->protocol == Q_PROTO_HTTPS ? 1 : 0, connectMs,
                            connectMs, host, errbuf);
        if (rc < 0)
            return rc;
    }
    filterHeaders(req->requestText);
    size_t used = strlen(req->requestText);
    {
        qLockGuard g(hub->lock);
        if (hub->user && hub->realm && hub->realm[0]) {
            char method[16] = {};
            const char *line = req->requestText;
            const char *sp1 = strchr(line, ' ');
            const char *sp2 = sp1 ? strchr(sp1 + 1, ' ') : nullptr;
            const char *eol = strstr(line, "\r\n");
            if (sp1 && size_t(sp1 - line) < sizeof method) {
                memcpy(method, line, size_t(sp1 - line));
                const char *uriEnd = sp2 && (!eol || sp2 < eol) ? sp2 : eol;
                char uri[512] = {};
                size_t ul = uriEnd ? size_t(uriEnd - sp1 - 1) : strlen(sp1 + 1);
                qStrCopyN(uri, sizeof uri, sp1 + 1, ul);
                char header[1024];
                int n = qBuildDigestHeader(header, sizeof header, hub->user, hub->realm, hub->ha1, hub->nonce,
                                           hub->opaque && hub->opaque[0] ? hub->opaque : nullptr, &hub->nonceCount,
                                           method, uri);
                if (n > 0 && used + size_t(n) + 32 < req->requestCapacity) {
                    memcpy(req->requestText + used, header, size_t(n) + 1);
                    used += size_t(n);
                }
            }
        }
    }
    const char *tail = (req->flags & Q_HREQ_KEEPALIVE) ? "\r\n" : "Connection: close\r\n\r\n";
    qStrCopy(req->requestText + used, req->requestCapacity - used, tail);
    used += strlen(tail);
    rc = qHubSocketWriteAll(req->socket, req->requestText, uint32_t(used), errbuf);
    if (rc >= 0 && req->bodyLength > 0)
        rc = qHubSocketWriteAll(req->socket, req->body, req->bodyLength, errbuf);
    if (rc < 0) {
        qSocketClose(req->socket);
        req->socket = nullptr;
        return rc;
    }
    req->lastWrite = qTickMs();
    wakeHub(hub);
    return 0;
}

void qHubRequestComplete(qHubRequest *req, bool keepConnection)
{
    req->flags &= ~Q_HREQ_KEEPALIVE;
    callCompletion(req);
    req->flags &= ~Q_HREQ_OPEN;
    if (keepConnection && req->socket) {
        qSocketClose(req->keptSocket);
        req->keptSocket = req->socket;
    } else {
        qSocketClose(req->socket);
    }
    req->socket = nullptr;
    osEventSet(req->idle);
}

namespace {

// Handles a 401 of this exchange: a retry with the hub's new challenge, or
// the exchange's failure. Request lock held.
void digestRetry(qHubRequest *req)
{
    qHub *hub = req->hub;
    bool hasUser;
    {
        qLockGuard g(hub->lock);
        hasUser = hub->user != nullptr;
    }
    if (!hasUser || req->digestRetries >= MAX_DIGEST_RETRIES) {
        req->replyLength = 0;
        req->readPosition = 0;
        setError(req, QERR_DENIED, "Unauthorized access", __LINE__);
        qHubRequestComplete(req, false);
        return;
    }
    // The reader works in place: on a copy, so that the reply can be read
    // again when its challenge line is still incomplete.
    uint32_t n = req->replyLength;
    char *copy = new char[n + 1];
    memcpy(copy, req->reply, n);
    copy[n] = 0;
    // Only the lines already ended count (the last one may still grow).
    char *lastEnd = nullptr;
    for (char *p = copy; (p = strstr(p, "\r\n")) != nullptr; p += 2)
        lastEnd = p + 2;
    char *scheme, *realm, *qop, *nonce, *opaque;
    if (!lastEnd || qParseDigestChallenge(copy, size_t(lastEnd - copy), &scheme, &realm, &qop, &nonce, &opaque) != 0) {
        delete[] copy;
        return; // wait for more bytes
    }
    if (strcmp(scheme, "Digest") != 0 || !qDigestQopHasAuth(qop) || !nonce) {
        delete[] copy;
        req->replyLength = 0;
        req->readPosition = 0;
        setError(req, QERR_DENIED, "Unauthorized access", __LINE__);
        qHubRequestComplete(req, false);
        return;
    }
    qSocketClose(req->socket);
    req->socket = nullptr;
    {
        qLockGuard g(hub->lock);
        qStrReplace(&hub->realm, realm);
        qStrReplace(&hub->nonce, nonce);
        qStrReplace(&hub->opaque, opaque);
        if (hub->user && hub->password)
            qDigestHA1(hub->ha1, hub->user, hub->password, hub->realm);
        hub->nonceCount = 0;
    }
    delete[] copy;
    req->digestRetries++;
    char err[Q_ERRMSG_SIZE];
    int rc = qHubRequestStartHttp(req, uint32_t(req->timeoutMs), err);
    if (rc < 0) {
        req->error = rc;
        qStrCopy(req->errorText, sizeof req->errorText, err);
        qHubRequestComplete(req, false);
    }
}

// Classifies the head of a reply once enough bytes are in. Lock held.
void classifyHead(qHubRequest *req)
{
    const uint8_t *r = req->reply;
    uint32_t n = req->replyLength;
    if (n == KEEPALIVE_ANSWER_LEN && memcmp(r, KEEPALIVE_ANSWER, KEEPALIVE_ANSWER_LEN) == 0) {
        req->reply[0] = 'O';
        req->readPosition = 0;
        setError(req, QERR_END_OF_DATA, "No more data", __LINE__);
        qHubRequestComplete(req, true);
        return;
    }
    std::string_view head(reinterpret_cast<const char *>(r), n);
    if (qStrStartsWith(head, "OK\r\n")) {
        req->readPosition = 0;
        return;
    }
    if (n > 11 && qStrStartsWith(head, "HTTP/1.1 401")) {
        digestRetry(req);
        return;
    }
    if (n > 11)
        req->readPosition = 0;
}

// One read of a request whose socket is readable. Lock held.
void readInto(qHubRequest *req)
{
    if (!makeReplyRoom(req)) {
        setError(req, QERR_NO_RESOURCE, "Reply too large", __LINE__);
        qHubRequestComplete(req, false);
        return;
    }
    char err[Q_ERRMSG_SIZE];
    int n = qSocketRead(req->socket, req->reply + req->replyLength, req->replyCapacity - req->replyLength - 1, err);
    req->lastRead = qTickMs();
    if (n < 0) {
        if (req->readPosition < 0)
            req->readPosition = 0;
        req->error = n;
        qApiFormatError(n, req->errorText, nullptr, TAG, __LINE__);
        qHubRequestComplete(req, false);
        return;
    }
    if (n == 0)
        return;
    req->replyLength += uint32_t(n);
    if (req->readPosition < 0)
        classifyHead(req);
    if (req->error == 0)
        qHubRequestCheckTimeout(req, nullptr);
}

} // namespace

int qTcpMultiSelectReq(qHubRequest **reqs, int count, qSocketFd *wakeup, char *errbuf)
{
    OsPollSet set;
    osPollClear(&set);
    bool any = false;
    bool pending = false;
    if (wakeup && *wakeup != Q_INVALID_SOCKET) {
        osPollAdd(&set, *wakeup, OS_POLL_READ);
        any = true;
    }
    for (int i = 0; i < count; i++) {
        qHubRequest *req = reqs[i];
        qLockGuard g(req->lock);
        if (!req->socket)
            return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid argument", TAG);
        if (!qSocketAddToSet(req->socket, &set, OS_POLL_READ))
            break;
        if (req->socket->secure && qTlsPending(req->socket->tls))
            pending = true;
        any = true;
    }
    if (!any)
        return 0;
    int rc = osPollWait(&set, pending ? 0 : SELECT_WAIT_MS);
    if (rc < 0)
        return qTcpFormatError(TAG, __LINE__, errno, errbuf);
    if (wakeup && *wakeup != Q_INVALID_SOCKET && osPollReadable(&set, *wakeup)) {
        qSocketFd pair[2] = {*wakeup, Q_INVALID_SOCKET};
        qWakeUpSocketDrain(pair, nullptr);
    }
    for (int i = 0; i < count; i++) {
        qHubRequest *req = reqs[i];
        qLockGuard g(req->lock);
        if (!req->socket)
            continue;
        bool ready = qSocketIsSet(req->socket, &set) || osPollFailed(&set, qSocketDescriptor(req->socket));
        if (ready)
            readInto(req);
        else if (req->error == 0)
            qHubRequestCheckTimeout(req, nullptr);
        // An exchange past its limit is over: its completion learns it now
        // and its connection goes, instead of both waiting for good (no
        // caller polls an exchange that has a completion).
        if (req->error == QERR_TIMED_OUT && req->completion)
            qHubRequestComplete(req, false);
    }
    return 0;
}

// ---------------------------------------------------------------- status

int qHubRequestCheckTimeout(qHubRequest *req, char *errbuf)
{
    if (req->timeoutMs == 0 || req->error != 0)
        return 0;
    uint64_t now = qTickMs();
    uint64_t lastIo = std::max(req->lastWrite, req->lastRead);
    if (now - lastIo <= IDLE_BEFORE_TIMEOUT_MS || now - req->startTime <= req->timeoutMs)
        return 0;
    req->error = QERR_TIMED_OUT;
    qStrFormat(req->errorText, sizeof req->errorText, "TCP request took too long (%dms)", int(now - req->startTime));
    return QERR_AT(QERR_TIMED_OUT, errbuf, req->errorText, TAG);
}

int qHubRequestStatus(qHubRequest *req, char *errbuf)
{
    qLockGuard g(req->lock);
    if (req->error == QERR_END_OF_DATA)
        return 1;
    if (req->error == 0)
        return qHubRequestCheckTimeout(req, errbuf);
    if (req->error == QERR_DENIED)
        return QERR_AT(QERR_DENIED, errbuf, "Access denied, authorization required", TAG);
    // The stored text already carries its tag and line.
    if (errbuf)
        qStrCopy(errbuf, Q_ERRMSG_SIZE, req->errorText[0] ? req->errorText : qApiErrorText(req->error));
    return req->error;
}

int qHubRequestTakeReply(qHubRequest *req, uint8_t *buffer, int size)
{
    qLockGuard g(req->lock);
    qHubRequestCheckTimeout(req, nullptr);
    if (req->readPosition < 0 || size <= 0)
        return 0;
    uint32_t avail = req->replyLength - uint32_t(req->readPosition);
    uint32_t n = std::min<uint32_t>(uint32_t(size), avail);
    if (buffer && n)
        memcpy(buffer, req->reply + req->readPosition, n);
    if (n == avail) {
        req->replyLength = 0;
        req->readPosition = 0;
        if (isWs(req) && req->channelState == Q_HUB_CHAN_CLOSED && req->error == 0)
            req->error = QERR_END_OF_DATA;
    } else {
        req->readPosition += int32_t(n);
    }
    return int(n);
}

void qHubRequestEnd(qHubRequest *req)
{
    if (!req)
        return;
    qLockEnter(&req->lock);
    // An exchange still running has not given its whole reply: its
    // completion learns a failure, never a normal end with part of the
    // reply. The library ends one early only when it forgets the device
    // the exchange is for (gone from its hub, or the hub unregistered).
    if ((req->flags & Q_HREQ_OPEN) && req->completion && req->error == 0)
        setError(req, QERR_NO_DEVICE, "Device not found", __LINE__);
    if (req->flags & Q_HREQ_OPEN) {
        if (isWs(req))
            qHubRequestCloseWs(req);
        else
            qHubRequestComplete(req, false);
        req->flags &= ~Q_HREQ_OPEN;
    } else if (!isWs(req) && req->socket) {
        // An exchange that ended on its own but whose request had no
        // completion still holds its connection.
        qSocketClose(req->socket);
        req->socket = nullptr;
    }
    // Off its channel before the lock goes: a caller waiting to reuse the
    // object may queue it again as soon as it gets the lock, and a request
    // still listed would then be linked twice.
    if (isWs(req))
        qHubRequestUnqueueWs(req);
    qLockLeave(&req->lock);
    osEventSet(req->idle);
}

int qHubHasPendingRequests(qHub *hub)
{
    if (hub->protocol == Q_PROTO_WS || hub->protocol == Q_PROTO_WSS) {
        // A request's fields are read under its own lock. Under the channel
        // lock that lock is only tried (owners take it first): one held by
        // somebody else is in use, which is in flight.
        for (qWsChannel &ch : hub->channels) {
            qLockGuard g(ch.lock);
            for (qHubRequest *r = ch.first; r; r = r->next) {
                if (!qLockTryEnter(&r->lock))
                    return 1;
                bool inFlight = r->sent < r->sendLength || r->channelState != Q_HUB_CHAN_CLOSED;
                qLockLeave(&r->lock);
                if (inFlight)
                    return 1;
            }
        }
        return 0;
    }
    // Any open exchange counts, with a completion or without: the
    // unregistration that asks frees these objects, so one that a caller
    // is still reading must be waited for, as on a WebSocket hub. Its lock
    // is only tried, as there: a completion runs under it and may begin
    // another device's request, which takes requestLock.
    qApiContext *c = ctx();
    if (!c)
        return 0;
    qLockGuard g(c->requestLock);
    for (qHubRequest *r : c->hubRequests) {
        if (!r || r->hub != hub)
            continue;
        if (!qLockTryEnter(&r->lock))
            return 1;
        bool open = r->flags & Q_HREQ_OPEN;
        qLockLeave(&r->lock);
        if (open)
            return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- WebSocket queue

int qHubRequestQueueWs(qHubRequest *req, uint32_t timeoutMs, char *errbuf)
{
    qHub *hub = req->hub;
    uint32_t head = uint32_t(strlen(req->requestText));
    bool get = req->bodyLength == 0 && strstr(req->requestText, "\r\n\r\n") == nullptr;
    uint32_t total = head + req->bodyLength + (get ? 4 : 0);
    delete[] req->sendBuffer;
    req->sendBuffer = new uint8_t[total];
    memcpy(req->sendBuffer, req->requestText, head);
    if (get)
        memcpy(req->sendBuffer + head, "\r\n\r\n", 4);
    else if (req->bodyLength)
        memcpy(req->sendBuffer + head, req->body, req->bodyLength);
    req->sendLength = int32_t(total);
    req->sent = 0;
    req->firstSend = req->lastSend = 0;
    req->replyLength = 0;
    req->readPosition = 0;
    req->error = 0;
    req->closePending = 0;
    req->channelState = Q_HUB_CHAN_OPEN;
    req->channel = 0;
    req->asyncId = 0;
    uint64_t start = qTickMs();
    // The hub's thread empties the queue: on that thread a full queue is
    // a failure at once, never a wait.
    bool ownThread = qHubOnOwnThread(hub);
    for (int round = 0;; round++) {
        // A time-out of 0 gives the queue one round: the caller waits no
        // longer than a full queue takes to be seen.
        if (round > 0 && (ownThread || qTickMs() - start > timeoutMs)) {
            req->channelState = Q_HUB_CHAN_CLOSED;
            return QERR_AT(QERR_IO, errbuf, "Unable to queue request (WebSocket)", TAG);
        }
        if (round > 0)
            osSleepMs(WAIT_STEP_MS);
        qWsChannel &ch = hub->channels[0];
        qLockGuard g(ch.lock);
        // Looked at under the queue's lock: the hub's thread marks the
        // connection closed before its last pass over the queues, so a
        // request is either seen by that pass or refused here, never left
        // queued after the thread has gone.
        if (hub->wsState.load() != Q_WS_READY) {
            req->channelState = Q_HUB_CHAN_CLOSED;
            return QERR_AT(QERR_IO, errbuf, "Hub is not ready (WebSocket)", TAG);
        }
        int queued = 0;
        qHubRequest **tail = &ch.first;
        while (*tail) {
            queued++;
            tail = &(*tail)->next;
        }
        if (queued >= Q_WS_QUEUE_MAX)
            continue;
        if (req->completion) {
            qLockGuard hg(hub->lock);
            req->asyncId = hub->nextAsyncId;
            hub->nextAsyncId = hub->nextAsyncId >= Q_WS_ASYNC_LAST ? Q_WS_ASYNC_FIRST : hub->nextAsyncId + 1;
        }
        req->next = nullptr;
        *tail = req;
        break;
    }
    req->lastWrite = qTickMs();
    return 0;
}

void qHubRequestCloseWs(qHubRequest *req)
{
    if (req->error == 0)
        req->error = QERR_END_OF_DATA;
    callCompletion(req);
    if (req->sent > 0 && req->channelState == Q_HUB_CHAN_OPEN) {
        req->closePending = 1;
        osEventReset(req->idle);
        qLockLeave(&req->lock);
        wakeHub(req->hub);
        bool acked = osEventWait(req->idle, uint32_t(HUB_CLOSE_ACK_WAIT_MS));
        qLockEnter(&req->lock);
        if (!acked)
            dbglogf(TAG, __LINE__, "hub(%s) websocket close without ack\n", req->hub->urlRedacted);
    }
    req->channelState = Q_HUB_CHAN_CLOSED;
    req->closePending = 0;
}

void qHubRequestUnqueueWs(qHubRequest *req)
{
    qWsChannel &ch = req->hub->channels[req->channel & 3];
    qLockGuard g(ch.lock);
    for (qHubRequest **p = &ch.first; *p; p = &(*p)->next) {
        if (*p == req) {
            *p = req->next;
            req->next = nullptr;
            return;
        }
    }
}

// ---------------------------------------------------------------- simple GET

namespace {

// Joins the chunks of a chunked body after the head; the new length.
uint32_t dechunk(char *reply, uint32_t length, uint32_t headEnd)
{
    uint32_t in = headEnd, out = headEnd;
    while (in < length) {
        uint32_t size = 0;
        bool digits = false;
        while (in < length && reply[in] != '\n') {
            int d = qHexDigit(reply[in]);
            if (d >= 0 && size < (1u << 27)) {
                size = size * 16 + uint32_t(d);
                digits = true;
            }
            in++;
        }
        in++; // the LF
        if (!digits || size == 0 || in > length)
            break;
        // A chunk can never be longer than what was received.
        size = std::min(size, length - in);
        memmove(reply + out, reply + in, size);
        out += size;
        in += size + 2;
    }
    reply[out] = 0;
    return out;
}

bool isChunked(const char *reply, uint32_t headEnd)
{
    const char *p = strstr(reply, "\r\n");
    while (p && uint32_t(p - reply) + 2 < headEnd) {
        const char *line = p + 2;
        const char *eol = strstr(line, "\r\n");
        if (!eol)
            break;
        char name[64] = {}, value[64] = {};
        size_t ni = 0, vi = 0;
        const char *c = line;
        for (; c < eol && *c != ':'; c++)
            if (*c != ' ' && *c != '\t' && ni + 1 < sizeof name)
                name[ni++] = *c;
        for (c = c < eol ? c + 1 : c; c < eol; c++)
            if (*c != ' ' && *c != '\t' && vi + 1 < sizeof value)
                value[vi++] = *c;
        if (strcmp(name, "Transfer-Encoding") == 0 && strcasecmp(value, "chunked") == 0)
            return true;
        p = eol;
    }
    return false;
}

} // namespace

int qHttpGetSimple(const char *host, uint16_t port, const char *path, char **out, uint32_t maxLength, char *errbuf)
{
    *out = nullptr;
    qIpAddress addrs[Q_TCP_RESOLVE_MAX];
    int count = qTcpResolveAll(host, addrs, Q_TCP_RESOLVE_MAX, errbuf);
    if (count < 1)
        return QERR_IO;
    uint64_t deadline = qTickMs() + SIMPLE_GET_DEADLINE_MS;
    qSocket *s = nullptr;
    int rc = qSocketOpenAny(&s, addrs, count, port, 0, uint32_t(SIMPLE_GET_DEADLINE_MS),
                            uint32_t(SIMPLE_GET_DEADLINE_MS), host, errbuf);
    if (rc < 0)
        return QERR_IO;
    char request[1024];
    if (qStrFormat(request, sizeof request,
                   "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nAccept-Encoding:\r\nUser-Agent: "
                   "Tessaline\r\n\r\n",
                   path, host) < 0) {
        qSocketClose(s);
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid argument", TAG);
    }
    rc = qHubSocketWriteAll(s, request, uint32_t(strlen(request)), errbuf);
    if (rc < 0) {
        qSocketClose(s);
        return rc;
    }
    uint32_t capacity = SIMPLE_GET_INITIAL, length = 0;
    char *reply = new char[capacity];
    for (;;) {
        uint64_t now = qTickMs();
        if (now >= deadline) {
            rc = QERR_AT(QERR_TIMED_OUT, errbuf, "Timeout", TAG);
            break;
        }
        OsPollSet set;
        osPollClear(&set);
        qSocketAddToSet(s, &set, OS_POLL_READ);
        if (!(s->secure && qTlsPending(s->tls)) && osPollWait(&set, int(deadline - now)) <= 0)
            continue;
        if (capacity - length <= REPLY_FREE_MIN) {
            if (capacity * 2 > maxLength) {
                rc = QERR_AT(QERR_NO_RESOURCE, errbuf, "Reply too large", TAG);
                break;
            }
            growBuffer(reply, capacity, capacity * 2, length);
        }
        int n = qSocketRead(s, reply + length, capacity - length - 1, errbuf);
        if (n == QERR_END_OF_DATA) {
            rc = 0;
            break;
        }
        if (n < 0) {
            rc = n;
            break;
        }
        length += uint32_t(n);
    }
    qSocketClose(s);
    if (rc < 0) {
        delete[] reply;
        return rc;
    }
    reply[length] = 0;
    const char *blank = strstr(reply, "\r\n\r\n");
    if (strncmp(reply, "HTTP/1.1 200", 12) == 0 && blank) {
        uint32_t headEnd = uint32_t(blank - reply) + 4;
        if (isChunked(reply, headEnd))
            length = dechunk(reply, length, headEnd);
    }
    *out = reply;
    return int(length);
}
