#include "httpsupport/httpreq.h"

#include "httpsupport/apitree.h"
#include "httpsupport/httpauth.h"
#include "oslib/hublog.h"
#include "oslib/hubutil.h"
#include "qapi/qdigest.h"
#include "qapi/qhash.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

HttpReq httpReqs[HTTP_SLOT_COUNT];
HttpServerHooks httpHooks{};

namespace {

constexpr int STEP_ROUNDS = 64; // bound of the state loop of one step
// How often a client's unread answer bytes are asked of the kernel while no
// connection waits: often enough for a lag counted in seconds, and it spares
// kept connections a system call on every turn.
constexpr uint32_t PACE_KERNEL_MS = 50;
constexpr uint16_t DROP_ALL = 0xFFFF;

// A test seam: the end-to-end tests that wait for a request slot to give
// up set this to a shorter limit in whole milliseconds (1000 up to
// HTTP_REQUEST_TIMEOUT_MS); anything else, or no value, keeps the limit.
constexpr const char *REQUEST_TIMEOUT_TEST_ENV = "NODEHARBOR_TEST_REQUEST_TIMEOUT_MS";

uint32_t requestTimeoutMs()
{
    static const uint32_t ms = [] {
        const char *text = getenv(REQUEST_TIMEOUT_TEST_ENV);
        char *end = nullptr;
        unsigned long value = text && *text ? strtoul(text, &end, 10) : 0;
        if (!end || *end || value < 1000 || value > HTTP_REQUEST_TIMEOUT_MS)
            return HTTP_REQUEST_TIMEOUT_MS;
        return uint32_t(value);
    }();
    return ms;
}

// Slots inside a step, so that a nested single-slot poll never re-enters
// the slot whose step it was called from.
bool stepping[HTTP_SLOT_COUNT];
// A sub-stream took a slot during the current pass over the slots.
std::atomic<bool> claimedDuringPass{false};
// Kept answers of the current poll that still leave from this thread at
// their end (StrymFlushNow). One answer alone is sent at once, sparing
// the network thread a turn; the others of a busy poll go to the network
// thread, which sends them while this thread goes on with the next
// requests (on loopback a send also does the receiver's work).
constexpr int DIRECT_ANSWERS_PER_POLL = 1;
int directAnswersLeft = 0;

const char *const PUBLIC_PAGES[] = {"/iframe.html", "/webapp.html", "/info.json", "/index.html", "/ssdp.xml"};

struct SpecialPage {
    const char *name;
    uint8_t code;
    bool noCache;
};

const SpecialPage SPECIAL_PAGES[] = {
    {"logs.txt", PAGE_LOGS, true},          {"upload.html", PAGE_UPLOAD, false}, {"flash.json", PAGE_FLASH, true},
    {"firmware.zqb", PAGE_FIRMWARE, false}, {"not.zqb", PAGE_NOTIF, true},       {"ping.txt", PAGE_PING, true},
    {"testcb.txt", PAGE_TESTCB, true},      {"cbdata.txt", PAGE_CBDATA, true},   {"files.json", PAGE_FILES, true},
    {"ssdp.xml", PAGE_SSDP, false},         {"xdbg.txt", PAGE_XDBG, false},      {"info.json", PAGE_INFO, false},
};

const char *const READ_ONLY_ITEMS[] = {
    "abs=", "ctx=", "dir=", "fw=", "hub=", "len=", "pos=", "rnd=", "scr=", "url=", "logUrl="};

bool passwordSet() { return HttpAuthUserHa1() || HttpAuthAdminHa1(); }

// The request's receive side cannot take more: its buffer, and for a plain
// TCP handle the channel FIFO behind it, are full.
bool rxFull(StrymHandle h)
{
    StrymRxAvail(h); // fills the buffer from the FIFO behind it first
    if (StrymRxFree(h) != 0)
        return false;
    if (!StrymIsPlain(h) || !StrymChannelIsTcp(StrymChannel(h)))
        return true;
    NicChan *c = NicChanLock(StrymChannel(h));
    bool full = !c || qFifoFreeSpace(&c->rxFifo) == 0;
    NicChanUnlock(c);
    return full;
}

// Everything readable now, the channel FIFO behind a plain TCP handle's
// buffer included.
uint32_t readableAll(StrymHandle h)
{
    uint32_t n = StrymRxAvail(h);
    if (StrymIsPlain(h) && StrymChannelIsTcp(StrymChannel(h)))
        n += NicChanRxAvail(StrymChannel(h));
    return n;
}

// Drops the receive data through the next line feed (all of it when none).
void consumeLine(StrymHandle h)
{
    uint16_t at = StrymFindByte(h, '\n', 0, 0);
    StrymRead(h, nullptr, at == STRYM_NOT_FOUND ? DROP_ALL : uint16_t(at + 1));
}

bool slotIsFree(const HttpReq &r) { return r.handle.load() == STRYM_NONE && r.streamHandle.load() == STRYM_NONE; }

// Tells the network server when a slot of 2-19 has become free, so that a
// connection waiting in its lobby gets a channel at once.
void wakeIfFree(const HttpReq *r)
{
    if (ReqSlotIndex(r) >= HTTP_FIRST_TCP_SLOT && slotIsFree(*r))
        NicServerSlotFreed();
}

// 1 while a connection is being handed to a slot: taken from the channel
// layer and not yet in its slot. The network server counts that slot as
// no longer free, or it would accept a connection for it too, one that
// would find no slot and be closed unanswered.
std::atomic<int> handingOver{0};

// The network server's question, asked on its own thread: atomics only.
// The hand-over is read before the slots: one that ends meanwhile filled
// its slot before it cleared the word, so the walk sees that slot taken.
// Read after them, a slot seen free just before it was filled would count
// as free once the word was clear again.
int requestSlotsFree()
{
    int handing = handingOver.load();
    int count = 0;
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
        count += slotIsFree(httpReqs[i]);
    return std::max(0, count - handing);
}

// The thread that polls the table (the main thread, or a unit test's
// poller): taken by the first HttpServerPoll after HttpServerInit, which
// itself resets every slot before any poll.
std::atomic<std::thread::id> slotOwner{};

// The slot table's one rule: a slot is claimed and put back to idle only
// on the main thread, under StrymLock: the callback thread reads the
// slots' handles under that lock while it waits for its handed-over
// connection to be let go. Both halves are checked: a claim from another
// thread that took the lock would still race the main thread's states.
void requireSlotOwner(int line)
{
    bool locked = !StrymGetLock() || qLockHeldByCaller(&StrymGetLock());
    std::thread::id owner = slotOwner.load(std::memory_order_relaxed);
    if (locked && (owner == std::thread::id() || owner == std::this_thread::get_id()))
        return;
    LogPrintf("ASSERT FAILED:httpreq:%d\n", line);
    abort();
}

void claimSlot(HttpReq *r, StrymHandle handle)
{
    requireSlotOwner(__LINE__);
    r->claims++;
    r->displaced = false;
    r->paceMark = HttpNow();
    // A new connection's counters start at 0.
    r->paceRx = 0;
    r->paceTx = 0;
    r->paceUnsent = 0;
    r->paceKernelAt = r->paceMark - PACE_KERNEL_MS;
    r->handle.store(handle);
    r->state = REQ_NEW;
    r->node = nullptr;
    r->deadline = 0;
    r->headSince = HttpNow();
    r->closeAfterAnswer = false;
    r->page = PAGE_NONE;
    r->extra[0] = 0;
    r->proxySlot = -1;
    r->proxyTicket = 0;
    r->proxyGeneration = 0;
    r->deviceOpen = REQ_DEVICE_NONE;
    // Nothing of the slot's last connection (a captured answer above all)
    // reaches the next one.
    r->flags = 0;
    ReqCaptureClear(r);
    if (StrymKindOf(handle) == STRYM_KIND_META) {
        r->state = REQ_WS_HANDOVER;
        r->contentType = HTTP_CT_ZQB;
        r->page = PAGE_NOTIF;
        r->flags = REQ_F_UPGRADE | REQ_F_KEEP_STREAM;
        r->notifPosition = httpHooks.notifTotal ? httpHooks.notifTotal() : 0;
        r->notifBudget = 0;
        r->notifFlags = 0;
        ReqRenewDeadline(r);
    }
}

// The slot ReqAlloc would take, or -1. A WebSocket sub-stream takes its
// connection's own slot when that is free, another only within the
// holders' share; the callback's own WebSocket (a kind-5 claim) is not
// held to it: it is one connection, and it would wait for good.
int findSlot(StrymHandle handle)
{
    if (StrymByte2(handle) != 0)
        for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++) {
            StrymHandle s = httpReqs[i].streamHandle.load();
            if (httpReqs[i].handle.load() == STRYM_NONE && s != STRYM_NONE && StrymChannel(s) == StrymChannel(handle))
                return i;
        }
    if (StrymKindOf(handle) == STRYM_KIND_DATA && ReqHolderCount(nullptr) >= HTTP_HOLDER_SLOTS)
        return -1;
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
        if (slotIsFree(httpReqs[i]))
            return i;
    return -1;
}

// A VXI-11 session lasts as long as its link: a lab script opens it once
// and polls it every few minutes.
bool holdsVxiLink(const HttpReq &r) { return httpHooks.vxiHoldsLink && httpHooks.vxiHoldsLink(&r); }

// A request that keeps its slot for as long as its client wants: the
// notification stream, an upload, a WebSocket upgrade.
bool staysForLong(const HttpReq &r)
{
    if (r.status > HTTP_ST_POST || (r.flags & REQ_F_HEAD))
        return false;
    return r.page == PAGE_NOTIF || (r.page == PAGE_UPLOAD && r.status == HTTP_ST_POST) || (r.flags & REQ_F_UPGRADE);
}

// A slot held by a client that stays: a stream or WebSocket connection it
// serves, a WebSocket handle, or such a request past its rights check.
bool holdsForLong(const HttpReq &r)
{
    if (r.streamHandle.load() != STRYM_NONE)
        return true;
    StrymHandle h = r.handle.load();
    if (h == STRYM_NONE)
        return false;
    if (!StrymIsPlain(h))
        return true;
    switch (r.state) {
    case REQ_HEADER_OUT:
    case REQ_BODY:
    case REQ_MULTIPART:
    case REQ_WS_HANDOVER:
        return staysForLong(r);
    default:
        return false;
    }
}

// A client that would stay beyond the holders' share is told so in words
// (503): the other slots stay for requests that end. A not.zqb asked over
// a WebSocket sub-stream is judged when its stream moves (ReqMoveStream).
void refuseHolderBeyondShare(HttpReq *r)
{
    if (ReqSlotIndex(r) < HTTP_FIRST_TCP_SLOT || !StrymIsPlain(r->handle.load()) || !staysForLong(*r))
        return;
    if (ReqHolderCount(r) < HTTP_HOLDER_SLOTS && ReqLongHeldCount(r) < HTTP_LONG_HELD_SLOTS)
        return;
    r->status = HTTP_ST_UNAVAILABLE;
    r->flags |= REQ_F_HOLDERS_FULL;
    // Its request is read: the refusal must not hold the channel for a
    // client that keeps its side open (a lingering close would, for
    // seconds, while a crowd of such clients waits for channels).
    NicChanEndWithoutWaiting(StrymChannel(r->handle.load()));
}

// The head has not come whole within its limit, however steadily its
// lines arrive.
bool headTooSlow(const HttpReq *r) { return HttpNow() - r->headSince >= HTTP_HEAD_TIMEOUT_MS; }

bool endsWith(const char *text, size_t n, const char *suffix)
{
    size_t k = strlen(suffix);
    return n >= k && memcmp(text + n - k, suffix, k) == 0;
}

// ---------------------------------------------------------------- states
// Each returns true when the request moved on and the step should go on,
// false when it must wait for a later turn.

bool stateNew(HttpReq *r)
{
    StrymHandle h = r->handle.load();
    // The VXI-11 device request that just ended (its capture flag still
    // up) may owe a waiting read its answer, with no byte to come; the flag
    // also hands the VXI-11 side bytes that are not a record's start.
    bool captured = (r->flags & REQ_F_CAPTURE) && httpHooks.vxiRpcDispatch;
    if (StrymRxAvail(h) == 0 && !captured)
        return false;
    uint32_t now = HttpNow();
    uint32_t idleSince = r->deadline;
    r->deadline = now + requestTimeoutMs();
    r->headSince = now;
    r->bodyLength = -1;
    r->resume = 0;
    r->bodyLeft = REQ_BODY_UNKNOWN;
    r->formPhase = FORM_QUERY;
    r->deviceOpen = REQ_DEVICE_NONE;
    r->proxySlot = -1;
    r->proxyTicket = 0;
    r->proxyGeneration = 0;
    r->node = nullptr;
    r->page = PAGE_NONE;
    PrngMix(now);
    uint8_t first = 0;
    StrymPeek(h, &first, 1, 0);
    // A record mark: the last fragment's bit, or a first fragment of a
    // record in several (its length is below 2^24); no request line starts
    // with either byte.
    bool record = first == 0x80 || first == 0x00;
    if ((record || captured) && httpHooks.vxiRpcDispatch) {
        uint32_t before = readableAll(h);
        int rc = httpHooks.vxiRpcDispatch(r);
        if (rc < 0) {
            r->state = REQ_CLOSE;
            r->flags = 0;
            return true;
        }
        if (rc > 0 && r->proxySlot >= 0) {
            r->state = REQ_DEVICE_OPEN;
            r->flags = REQ_F_KEEPALIVE | REQ_F_CAPTURE | REQ_F_SIMPLE;
            r->status = HTTP_ST_GET;
            r->contentType = HTTP_CT_TXT;
            return true;
        }
        StrymFlush(h);
        // The VXI-11 side keeps the capture flag up while the bytes to
        // come are its own whatever they start with (an over-long
        // record's rest).
        r->flags &= REQ_F_CAPTURE;
        // Only a record taken restarts the idle time: one that never
        // completes must not hold the slot for good.
        r->deadline = readableAll(h) < before ? now : idleSince;
        return false;
    }
    r->flags = 0;
    r->state = REQ_LINE;
    return true;
}

// Logs the method of a refused request line, up to its first byte that is
// not printable.
void logBadMethod(const char *method)
{
    char shown[10];
    size_t n = 0;
    while (method[n] && isprint(uint8_t(method[n])) && n < sizeof shown - 1) {
        shown[n] = method[n];
        n++;
    }
    shown[n] = 0;
    if (n > 0)
        LogPrintf("%s?\n", shown);
    LogStr("Bad request\n");
}

// True when the raw path (n bytes) holds a NUL or decodes to one: a
// decoded NUL would end the text early and hide whatever follows it.
bool pathHoldsNul(const char *raw, size_t n)
{
    if (memchr(raw, 0, n))
        return true;
    for (size_t i = 0; i + 2 < n; i++)
        if (raw[i] == '%' && raw[i + 1] == '0' && raw[i + 2] == '0')
            return true;
    return false;
}

// The request is for a device: the rest of its line goes to the relay.
bool startRelay(HttpReq *r, StrymHandle h, int slot, char *rest, uint16_t queryLen, bool nulInPath)
{
    // The device must get exactly what was judged: a decoded path with
    // blanks, control bytes or a '?' would change its request line, and
    // one with a NUL would reach it cut short.
    bool bad = nulInPath;
    for (const char *p = r->text; *p && !bad; p++)
        bad = uint8_t(*p) < 0x21 || uint8_t(*p) >= 0x7F || *p == '?';
    if (bad) {
        r->status = HTTP_ST_BAD_REQUEST;
        r->state = REQ_HEADER_OUT;
        consumeLine(h);
        return true;
    }
    r->proxySlot = int16_t(slot);
    r->rest = rest;
    size_t n = strlen(rest);
    size_t room = size_t(r->text + HTTP_TEXT_SIZE - (rest + n)) - 2;
    if (queryLen > 0) {
        r->flags |= REQ_F_NO_CACHE;
        uint16_t want = queryLen < room ? queryLen : uint16_t(room);
        n += StrymRead(h, rest + n, want);
    }
    rest[n++] = ' ';
    rest[n] = 0;
    consumeLine(h);
    if (r->contentType == HTTP_CT_NONE)
        r->contentType = HTTP_CT_HTML;
    if (ReqIsPost(r))
        r->flags |= REQ_F_WRITE;
    r->flags &= uint16_t(~REQ_F_KEEPALIVE);
    r->state = REQ_DEVICE_OPEN;
    return true;
}

// ---- the request line, in the order its steps run

// A line judged at once needs no page: its answer is a header alone.
bool answerHeaderOnly(HttpReq *r, uint16_t status)
{
    r->status = status;
    r->state = REQ_HEADER_OUT;
    return true;
}

// Nothing is read before the whole line is in, so a slow client's line is
// never judged by its start. Its LF's index, or STRYM_NOT_FOUND (*moved:
// refused or closed instead of left waiting).
uint16_t awaitWholeLine(HttpReq *r, StrymHandle h, bool *moved)
{
    // Judged before the search: bytes the network thread adds after it may
    // complete the line and fill the buffering at once, and a request line
    // that would have been found then would be refused as too long.
    bool full = rxFull(h);
    uint16_t at = StrymFindByte(h, '\n', 0, 0);
    *moved = false;
    if (at != STRYM_NOT_FOUND)
        return at;
    if (full) {
        LogStr("R1!");
        *moved = answerHeaderOnly(r, HTTP_ST_BAD_URI);
    } else if (ReqPastDeadline(r) || headTooSlow(r)) {
        r->flags &= uint16_t(~REQ_F_KEEPALIVE);
        r->state = REQ_CLOSE;
        *moved = true;
    }
    return STRYM_NOT_FOUND;
}

// Consumes the method and its blank so that the target starts the stream.
// method: 11 bytes, zeroed; one of ten or more characters keeps only eight
// of the nine consumed, and so fails. The bytes of the line (lineLen, LF
// included) left after them.
uint16_t takeMethod(StrymHandle h, uint16_t lineLen, char *method)
{
    uint16_t blank = StrymFindByte(h, ' ', 0, lineLen < 10 ? lineLen : 10);
    if (blank != STRYM_NOT_FOUND && blank <= 9) {
        StrymRead(h, method, blank);
        StrymRead(h, nullptr, 1);
        return uint16_t(lineLen - blank - 1);
    }
    uint16_t k = lineLen < 9 ? lineLen : 9;
    StrymRead(h, method, k);
    method[8] = 0;
    return uint16_t(lineLen - k);
}

// Only the methods the hub serves go on, and only with a target before
// the CR (at cr): false when the request is refused.
bool acceptMethod(HttpReq *r, const char *method, uint16_t cr)
{
    if (cr != 0 && qStrStartsWith(method, "GET")) {
        r->status = HTTP_ST_GET;
    } else if (cr != 0 && qStrStartsWith(method, "POST")) {
        r->status = HTTP_ST_POST;
    } else if (cr != 0 && strcmp(method, "HEAD") == 0) {
        // Link checkers and monitors ask whether a page is there: the
        // answer is the GET's header alone.
        r->status = HTTP_ST_GET;
        r->flags |= REQ_F_HEAD;
    } else {
        logBadMethod(method);
        answerHeaderOnly(r, HTTP_ST_BAD_REQUEST);
        return false;
    }
    return true;
}

// Peeked, not read, so that a relayed query can still be read from the
// stream: the target and version (cr bytes) into text, the version setting
// the reply's form. The target's length without the version and blanks.
size_t peekTarget(HttpReq *r, StrymHandle h, uint16_t cr)
{
    char *text = r->text;
    size_t n = StrymPeek(h, text, cr, 0);
    text[n] = 0;
    if (n >= 8 && memcmp(text + n - 8, "HTTP/1.", 7) == 0 && isdigit(uint8_t(text[n - 1]))) {
        if (text[n - 1] == '0')
            r->flags |= REQ_F_HTTP10;
        n -= 8;
    } else {
        r->flags |= REQ_F_SIMPLE;
    }
    while (n > 0 && text[n - 1] == ' ')
        n--;
    text[n] = 0;
    return n;
}

// The digest covers the target as sent, so its hash is taken before the
// target is cut or decoded; a channel off the network has every right.
void noteRights(HttpReq *r, bool tcp)
{
    if (!tcp)
        r->flags |= REQ_F_ADMIN;
    else if (passwordSet())
        qDigestHA2(r->ha2, r->status == HTTP_ST_POST ? "POST" : (r->flags & REQ_F_HEAD) ? "HEAD" : "GET", r->text);
}

// The path names the page or device; the query stays in the stream for
// whoever takes it. A trailing "&." asks for the terse form. text holds n
// bytes, query included. The query's length; *nulInPath: the raw path held
// a NUL.
uint16_t splitPathAndQuery(HttpReq *r, StrymHandle h, size_t n, bool *nulInPath)
{
    char *text = r->text;
    if (n > 2 && endsWith(text, n, "&.")) {
        n -= 2;
        text[n] = 0;
        r->contentType = HTTP_CT_TERSE;
    }
    char *q = strchr(text, '?');
    size_t pathLen = q ? size_t(q - text) : n;
    text[pathLen] = 0;
    StrymRead(h, nullptr, uint16_t(pathLen));
    *nulInPath = pathHoldsNul(text, pathLen);
    UrlDecodeArgs(text, HTTP_TEXT_SIZE);
    return uint16_t(n - pathLen);
}

// Pages everyone may see even with a password set.
void markPublicPage(HttpReq *r)
{
    if (passwordSet())
        for (const char *page : PUBLIC_PAGES)
            if (strcmp(r->text, page) == 0)
                r->flags |= REQ_F_USER;
}

// The file of a page, else its gzip member (*gzip set): a slot, or a
// value above PAGE_FILE_LAST when neither opens.
uint8_t openPageFile(const char *name, bool *gzip)
{
    *gzip = false;
    uint8_t slot = httpHooks.fileOpen(name);
    size_t n = strlen(name);
    if (slot > PAGE_FILE_LAST && n < 60) {
        char gz[64];
        memcpy(gz, name, n);
        memcpy(gz + n, ".gz", 4);
        slot = httpHooks.fileOpen(gz);
        *gzip = slot <= PAGE_FILE_LAST;
    }
    return slot;
}

// A folder (and "/", as the default page) is redirected to its name
// without the slash: true when the request is answered so.
bool redirectFolder(HttpReq *r)
{
    char *text = r->text;
    if (strcmp(text, "/") == 0) {
        const char *page = httpHooks.defaultPage ? httpHooks.defaultPage() : nullptr;
        // A default page is a name on this hub: leading slashes would
        // make "//host" redirect elsewhere.
        while (page && (*page == '/' || *page == '\\'))
            page++;
        if (!page || !*page)
            page = "index.html";
        snprintf(text, HTTP_TEXT_SIZE - 2, "/%s/", page);
    }
    size_t len = strlen(text);
    if (len == 0 || text[len - 1] != '/')
        return false;
    text[len - 1] = 0;
    return answerHeaderOnly(r, HTTP_ST_FOUND);
}

// A page's form follows its extension unless the line chose one already.
void typeFromExtension(HttpReq *r)
{
    if (r->contentType != HTTP_CT_NONE)
        return;
    const char *dot = strrchr(r->text, '.');
    if (dot)
        r->contentType = HttpContentTypeOfExtension(dot + 1);
}

// A path that cannot be served as it was sent: 400, the rest of its line
// dropped.
bool refusePath(HttpReq *r, StrymHandle h)
{
    consumeLine(h);
    return answerHeaderOnly(r, HTTP_ST_BAD_REQUEST);
}

// A path that names a device goes to the relay, anything else to the
// page lookup.
bool routeTarget(HttpReq *r, StrymHandle h, uint16_t queryLen, bool nulInPath)
{
    r->page = PAGE_NONE;
    if (httpHooks.proxySlotFromUrl) {
        char *rest = nullptr;
        const char *path = r->text[0] == '/' ? r->text + 1 : r->text;
        int slot = httpHooks.proxySlotFromUrl(const_cast<char *>(path), &rest);
        if (slot >= 0 && rest)
            return startRelay(r, h, slot, rest, queryLen, nulInPath);
    }
    // A control byte names no page or file: refused as the relay refuses
    // it, rather than looked up.
    for (const char *p = r->text; *p; p++)
        if (uint8_t(*p) < 0x20 || uint8_t(*p) == 0x7F)
            return refusePath(r, h);
    r->bodyLength = queryLen;
    r->state = REQ_LOOKUP;
    return true;
}

bool stateLine(HttpReq *r)
{
    StrymHandle h = r->handle.load();
    bool moved = false;
    uint16_t at = awaitWholeLine(r, h, &moved);
    if (at == STRYM_NOT_FOUND)
        return moved;
    ReqRenewDeadline(r);

    char method[11] = {0};
    uint16_t lineLen = takeMethod(h, uint16_t(at + 1), method);
    uint16_t cr = lineLen ? StrymFindByte(h, '\r', 0, lineLen) : STRYM_NOT_FOUND;
    if (!acceptMethod(r, method, cr))
        return true;
    if (cr == STRYM_NOT_FOUND || cr > HTTP_LINE_MAX) {
        LogStr("R2!");
        return answerHeaderOnly(r, HTTP_ST_BAD_URI);
    }

    size_t n = peekTarget(r, h, cr);
    r->contentType = HTTP_CT_NONE;
    bool tcp = StrymChannelIsTcp(StrymChannel(h));
    noteRights(r, tcp);
    bool nulInPath = false;
    uint16_t queryLen = splitPathAndQuery(r, h, n, &nulInPath);
    // A decoded NUL would end the name early: "/a.txt%00.html" must not
    // serve a.txt, nor redirect to a name cut short.
    if (nulInPath)
        return refusePath(r, h);
    markPublicPage(r);
    if (tcp && redirectFolder(r))
        return true;
    typeFromExtension(r);
    return routeTarget(r, h, queryLen, nulInPath);
}

bool stateLookup(HttpReq *r)
{
    StrymHandle h = r->handle.load();
    const char *path = r->text[0] == '/' ? r->text + 1 : r->text;
    if (httpHooks.apiResolvePath && !r->node) {
        ApiNode *node = nullptr;
        uint16_t attr = 0xFFFF;
        httpHooks.apiResolvePath(path, &node, &attr);
        if (node) {
            r->node = node;
            r->attrId = attr;
            qWhitePagesHold();
        }
    }
    if (!r->node) {
        if (httpHooks.flashReady && !httpHooks.flashReady())
            return false;
        ReqLookupPage(r, path);
    } else {
        r->curNode = r->node;
        if (r->contentType == HTTP_CT_NONE)
            r->contentType = HTTP_CT_HTML;
        if (ReqIsPost(r))
            r->flags |= REQ_F_WRITE;
        r->flags |= REQ_F_NO_CACHE;
    }
    // An upload adds files or replaces the firmware image. A callback test
    // starts a callback at once or aborts the running one, whatever its
    // query says.
    if ((r->page == PAGE_UPLOAD && ReqIsPost(r)) || r->page == PAGE_TESTCB)
        r->flags |= REQ_F_WRITE;
    uint16_t queryLen = uint16_t(r->bodyLength);
    if (queryLen >= 2) {
        StrymRead(h, nullptr, 1);
        uint16_t got = StrymRead(h, r->text, uint16_t(queryLen - 1));
        r->text[got] = 0;
    } else {
        r->text[0] = 0;
    }
    if (StrymChannelIsTcp(StrymChannel(h)) && r->page != PAGE_UPLOAD) {
        ReqClassifyQuery(r, r->text);
        // Whether files are kept is a read: the Files page asks it of
        // everyone who looks, not only of those who may delete.
        if (r->page == PAGE_FILES && strcmp(r->text, "a=kept") == 0)
            r->flags &= uint16_t(~REQ_F_WRITE);
    }
    UrlDecodeArgs(r->text, HTTP_TEXT_SIZE);
    consumeLine(h);
    r->bodyLength = -1;
    r->state = REQ_HEADERS;
    return true;
}

// An upload without a multipart boundary cannot be read: 400. On a network
// connection this comes after the rights check, because a client that
// probes with an empty POST (curl's digest does) must get the challenge,
// or it never sends its credentials.
void refuseUploadWithoutBoundary(HttpReq *r)
{
    if (r->status <= HTTP_ST_POST && r->page == PAGE_UPLOAD && r->extra[0] == 0) {
        LogStr("POST!\n");
        r->status = HTTP_ST_BAD_REQUEST;
    }
}

int headerIndex(const char *name, size_t n)
{
    for (int i = 0; i < HTTP_HDR_COUNT; i++) {
        const char *known = HttpHeaderName(i);
        if (strlen(known) == n && strncasecmp(name, known, n) == 0)
            return i;
    }
    return -1;
}

bool stateHeaders(HttpReq *r)
{
    if (r->flags & REQ_F_CAPTURE) {
        r->state = REQ_HEADER_OUT;
        return true;
    }
    StrymHandle h = r->handle.load();
    bool tcp = StrymChannelIsTcp(StrymChannel(h));
    for (;;) {
        // Judged before the search, as for the request line: a line
        // completed meanwhile must not be dropped with all behind it.
        bool full = rxFull(h);
        uint16_t at = StrymFindByte(h, '\n', 0, 0);
        if (at == STRYM_NOT_FOUND) {
            if (full) {
                // A header line longer than all the buffering is dropped.
                StrymRead(h, nullptr, DROP_ALL);
                continue;
            }
            if (ReqPastDeadline(r) || headTooSlow(r)) {
                r->flags &= uint16_t(~REQ_F_KEEPALIVE);
                r->state = REQ_CLOSE;
                return true;
            }
            return false;
        }
        ReqRenewDeadline(r);
        if (at < 2) {
            StrymRead(h, nullptr, uint16_t(at + 1));
            if (r->closeAfterAnswer)
                r->flags = uint16_t((r->flags & ~REQ_F_KEEPALIVE) | REQ_F_CLIENT_CLOSE);
            if (r->status <= HTTP_ST_POST && !r->node && r->page == PAGE_NONE && r->proxySlot < 0) {
                r->status = HTTP_ST_NOT_FOUND;
            } else if (!tcp) {
                refuseUploadWithoutBoundary(r);
            }
            r->state = tcp ? REQ_RIGHTS : REQ_HEADER_OUT;
            return true;
        }
        if (ReqIsPost(r) || tcp) {
            char name[34];
            uint16_t n = StrymPeek(h, name, uint16_t(at < 33 ? at : 33), 0);
            const char *colon = static_cast<const char *>(memchr(name, ':', n));
            int ci = colon ? int(colon - name) : -1;
            if (ci >= 0 && ci <= 31 && ci + 1 < n) {
                int idx = headerIndex(name, size_t(ci));
                if (idx >= 0) {
                    // The value starts past the colon and its blank; a
                    // value written right after the colon keeps its first
                    // character.
                    uint16_t valueOffset = uint16_t(ci + 2);
                    if (name[ci + 1] != ' ' && name[ci + 1] != '\t')
                        valueOffset = uint16_t(ci + 1);
                    if (ReqHandleHeader(r, idx, valueOffset) == REQ_STEP_AGAIN)
                        return false;
                }
            }
        }
        StrymRead(h, nullptr, uint16_t(at + 1));
    }
}

bool stateWsHandover(HttpReq *r)
{
    StrymHandle h = r->handle.load();
    const StrymWsOps *ops = StrymGetWsOps();
    if (ops && ops->established && ops->established(StrymChannel(h))) {
        r->streamHandle.store(StrymWithKind(h, STRYM_KIND_NOTIF));
        r->handle.store(STRYM_NONE);
        r->state = REQ_NEW;
        return false;
    }
    if (ReqPastDeadline(r)) {
        r->state = REQ_CLOSE;
        return true;
    }
    return false;
}

bool stateQuery(HttpReq *r)
{
    StrymHandle h = r->handle.load();
    if (httpHooks.apiApplyQuery) {
        if (r->formPhase == FORM_QUERY) {
            httpHooks.apiApplyQuery(r, r->text);
            if (ReqIsPost(r) && r->resume > 0)
                r->formPhase = FORM_NAME;
        }
        while (ReqIsPost(r) && r->resume > 0 && r->formPhase != FORM_QUERY) {
            // Judged before the field's end is looked for, as for the
            // request line. A call that took a field's name looked for its
            // value in less than was full: it looks again.
            bool full = rxFull(h);
            uint64_t resumeBefore = r->resume;
            int rc = httpHooks.apiApplyQuery(r, r->text);
            if (rc == REQ_STEP_MOVED && r->resume != resumeBefore)
                continue;
            if (rc == REQ_STEP_MOVED) {
                int32_t avail = int32_t(readableAll(h));
                if (full) {
                    r->flags &= uint16_t(~REQ_F_KEEPALIVE);
                    r->state = REQ_CLOSE;
                    return true;
                }
                if (avail != r->bodyLength)
                    ReqRenewDeadline(r);
                else if (ReqPastDeadline(r)) {
                    r->flags &= uint16_t(~REQ_F_KEEPALIVE);
                    r->state = REQ_CLOSE;
                    return true;
                }
                r->bodyLength = avail;
                return false;
            }
            if (rc == REQ_STEP_AGAIN) {
                r->bodyLength = int32_t(readableAll(h)) - 1;
                return false;
            }
        }
    }
    if (r->contentType == HTTP_CT_TERSE) {
        r->state = REQ_CLOSE;
        return true;
    }
    r->bodyLength = -1;
    r->resume = 0;
    r->state = REQ_BODY;
    return true;
}

bool stateHeaderOut(HttpReq *r)
{
    if (r->proxySlot >= 0 && r->status <= HTTP_ST_POST && r->rest == r->text) {
        if (!httpHooks.relayStep) {
            r->status = HTTP_ST_NOT_FOUND;
        } else {
            return httpHooks.relayStep(r) == REQ_STEP_DONE;
        }
    }
    if (ReqWriteResponseHeader(r) == REQ_STEP_DONE)
        return true;
    if (ReqPastDeadline(r)) {
        r->flags &= uint16_t(~REQ_F_KEEPALIVE);
        r->state = REQ_CLOSE;
        return true;
    }
    return false;
}

bool stateBody(HttpReq *r)
{
    StrymHandle h = r->handle.load();
    uint16_t roomBefore = StrymTxFree(h);
    int rc;
    if (r->node) {
        char name[HTTP_TEXT_SIZE];
        rc = httpHooks.apiRenderPage ? httpHooks.apiRenderPage(r, name) : REQ_STEP_DONE;
    } else if (r->page <= PAGE_FILE_LAST && httpHooks.fileBody) {
        rc = httpHooks.fileBody(r);
    } else {
        rc = httpHooks.specialPageBody ? httpHooks.specialPageBody(r) : REQ_STEP_DONE;
    }
    if (rc == REQ_STEP_DONE) {
        r->state = REQ_CLOSE;
        return true;
    }
    // A page that hands the slot to another state (upload.html to the
    // multipart reader) goes on with it in this step: what has arrived
    // with the head is read now, not at the main loop's next turn, which
    // may be a second away when no more bytes come to wake it.
    // The header written so far goes out now: a client that sends its body
    // only once answered (an upload that trickles) would wait for it.
    if (rc == REQ_STEP_MOVED && r->state != REQ_BODY) {
        StrymFlush(h);
        return true;
    }
    if (r->state == REQ_BODY && rc == REQ_STEP_AGAIN) {
        // A client that stops reading holds its slot only as long as any
        // other waiting state. A byte of room is none: a file's body goes
        // in even pieces, and the formatter writes whole items.
        if (roomBefore > 1)
            ReqRenewDeadline(r);
        else if (ReqPastDeadline(r)) {
            r->flags &= uint16_t(~REQ_F_KEEPALIVE);
            r->state = REQ_CLOSE;
            return true;
        }
    }
    return false;
}

bool stateClose(HttpReq *r)
{
    if (r->proxySlot >= 0 && r->deviceOpen == REQ_DEVICE_OPENED && httpHooks.proxySlotClose)
        httpHooks.proxySlotClose(r->proxySlot, r->proxyTicket);
    r->deviceOpen = REQ_DEVICE_NONE;
    r->proxySlot = -1;
    r->proxyTicket = 0;
    r->proxyGeneration = 0;
    if (r->node) {
        qWhitePagesRelease();
        r->node = nullptr;
    }
    if (httpHooks.reqEnd)
        httpHooks.reqEnd(r);
    else if (r->page <= PAGE_FILE_LAST && httpHooks.fileClose)
        httpHooks.fileClose(r->page);
    r->page = PAGE_NONE;
    StrymHandle h = r->handle.load();
    int channel = StrymChannel(h);
    // A connection chosen to make room ends with an answer that says so;
    // one whose answer had already gone out as kept ends with its next
    // (stateHeaders), so that its client never sends into a close it was
    // not told of.
    if (r->displaced && h != STRYM_NONE && StrymIsPlain(h) && StrymChannelIsTcp(channel))
        NicChanAbort(channel); // its client is too slow to be waited for
    if (r->flags & REQ_F_CAPTURE) {
        // The answer of a VXI-11 device_write waits in capture for its
        // device_read; the connection stays for it.
    } else if (h != STRYM_NONE && StrymIsPlain(h) && StrymChannelIsTcp(channel) && (r->flags & REQ_F_KEEPALIVE)) {
        // The next request's client may end its data right after it and
        // still wait for its answer, which may be written long after (a
        // relayed one): an end that followed a stream no longer ends the
        // connection. Lifted before the last bytes go, so the client cannot
        // have sent its next request while the mark was still on.
        NicChanEndOnPeerEof(channel, false);
        // The whole answer is written: the first of a poll leaves from this
        // thread now where the socket takes it, without a turn of the
        // network thread.
        if (ReqTakeDirectAnswer())
            StrymFlushNow(h, false);
        else
            StrymFlush(h);
    } else {
        ReqCloseConn(r);
    }
    ReqReset(r);
    return true;
}

bool stateMultipart(HttpReq *r)
{
    if (httpHooks.multipartStep && httpHooks.multipartStep(r) != REQ_STEP_DONE)
        return false;
    r->flags &= uint16_t(~REQ_F_KEEPALIVE);
    r->state = REQ_CLOSE;
    return true;
}

bool stateRelay(HttpReq *r)
{
    if (httpHooks.relayStep)
        return httpHooks.relayStep(r) == REQ_STEP_DONE;
    if (r->state == REQ_DEVICE_OPEN) {
        r->proxySlot = -1;
        r->status = HTTP_ST_NOT_FOUND;
        r->state = REQ_HEADERS;
    } else {
        r->state = REQ_CLOSE;
    }
    return true;
}

void HttpReqStep(int slot)
{
    HttpReq *r = &httpReqs[slot];
    stepping[slot] = true;
    for (int round = 0; round < STEP_ROUNDS; round++) {
        bool more;
        switch (r->state) {
        case REQ_NEW:
            more = stateNew(r);
            break;
        case REQ_LINE:
            more = stateLine(r);
            break;
        case REQ_HEADERS:
            more = stateHeaders(r);
            break;
        case REQ_LOOKUP:
            more = stateLookup(r);
            break;
        case REQ_RIGHTS:
            ReqCheckRights(r);
            refuseHolderBeyondShare(r);
            refuseUploadWithoutBoundary(r);
            ReqSendContinueIfDue(r);
            r->state = REQ_HEADER_OUT;
            more = true;
            break;
        case REQ_WS_HANDOVER:
            more = stateWsHandover(r);
            break;
        case REQ_QUERY:
            more = stateQuery(r);
            break;
        case REQ_HEADER_OUT:
            more = stateHeaderOut(r);
            break;
        case REQ_BODY:
            more = stateBody(r);
            break;
        case REQ_CLOSE:
            more = stateClose(r);
            break;
        case REQ_MULTIPART:
            more = stateMultipart(r);
            break;
        case REQ_DEVICE_OPEN:
        case REQ_DEVICE_REPLY:
        case REQ_RELAY:
            more = stateRelay(r);
            break;
        default:
            r->state = REQ_CLOSE;
            more = true;
            break;
        }
        if (!more || r->handle.load() == STRYM_NONE)
            break;
    }
    stepping[slot] = false;
}

// Hands every newly opened channel its stream buffer and a request slot.
void takeNewConnections()
{
    for (;;) {
        handingOver.store(1);
        int n = NicChanTakeNext();
        if (n < 0) {
            handingOver.store(0);
            // The network server may have counted this hand-over as a slot
            // taken while it looked for room, and left a connection in its
            // lobby for it: nothing else would tell it that the slot is
            // free after all, and that connection could wait until the
            // loop's next time-out. With every slot taken its count was 0
            // either way, and the next slot freed wakes it: no wake-up byte
            // on each poll while the slots are full.
            if (requestSlotsFree() > 0)
                NicServerSlotFreed();
            return;
        }
        StrymLockGuard guard;
        StrymHandle h = StrymAlloc(n);
        if (h == STRYM_NONE) {
            // Not served: closed at once rather than left open for ever.
            NicChanClose(n);
        } else if (ReqAlloc(h) < 0) {
            StrymCloseChan(h);
        }
        handingOver.store(0);
    }
}

// A sub-stream whose peer has only ended its direction is still served.
bool streamAborted(StrymHandle h)
{
    if (!StrymIsClosed(h))
        return false;
    return !(StrymKindOf(h) == STRYM_KIND_DATA && StrymIsOpen(h));
}

// The client has shut its sending side (a half-close, or a close seen as
// one until a send fails): what it asked for is still answered, but a
// request short of its line, its headers or its body can never be
// completed, an idle connection brings no request any more, and a relayed
// HEAD whose header is out has nothing more for its client (the device's
// body would all be dropped) once no further request waits behind it.
bool waitsInVain(const HttpReq *r, StrymHandle h)
{
    switch (r->state) {
    case REQ_NEW:
        return readableAll(h) == 0;
    case REQ_LINE:
    case REQ_HEADERS:
        return StrymFindByte(h, '\n', 0, 0) == STRYM_NOT_FOUND;
    case REQ_QUERY:
        return ReqIsPost(r) && r->formPhase != FORM_QUERY && r->resume > readableAll(h);
    case REQ_RELAY:
        return readableAll(h) == 0 && ((r->flags & REQ_F_HEAD) || ((r->flags & REQ_F_KEEPALIVE) && r->resume != 0));
    default:
        return false;
    }
}

// Ends the slot's connection when its client will send nothing more and
// the slot waits in vain; what was already written to it still goes out.
void endIfWaitingInVain(int slot)
{
    HttpReq *r = &httpReqs[slot];
    StrymHandle h = r->handle.load();
    if (h == STRYM_NONE || h == r->streamHandle.load() || !StrymPeerEnded(h) || !waitsInVain(r, h))
        return;
    // A captured device answer would keep the connection for a read that
    // cannot be asked for any more.
    r->flags &= uint16_t(~(REQ_F_KEEPALIVE | REQ_F_CAPTURE));
    r->state = REQ_CLOSE;
    HttpReqStep(slot);
}

void pollSlot(int slot)
{
    HttpReq *r = &httpReqs[slot];
    StrymLockGuard guard;
    StrymHandle sh = r->streamHandle.load();
    if (sh != STRYM_NONE) {
        bool own = r->handle.load() == sh;
        if (StrymIsClosed(sh)) {
            if (own) {
                r->streamHandle.store(STRYM_NONE);
                ReqCloseConn(r);
                r->state = REQ_CLOSE;
                HttpReqStep(slot);
                return;
            }
            ReqCloseStrym(sh, 1);
            r->streamHandle.store(STRYM_NONE);
            wakeIfFree(r);
        } else if (!httpHooks.notifStreamServe || httpHooks.notifStreamServe(r) == REQ_STEP_DONE) {
            r->streamHandle.store(STRYM_NONE);
            if (own) {
                r->state = REQ_CLOSE;
                HttpReqStep(slot);
                return;
            }
            ReqCloseStrym(sh, 1);
            wakeIfFree(r);
        }
        if (own)
            return;
    }
    StrymHandle h = r->handle.load();
    if (h == STRYM_NONE)
        return;
    if (streamAborted(h)) {
        if (r->state != REQ_NEW || (slot >= HTTP_FIRST_TCP_SLOT && !StrymIsOpen(h))) {
            // Nobody is left to read a captured device answer either.
            r->flags &= uint16_t(~(REQ_F_KEEPALIVE | REQ_F_CAPTURE));
            r->state = REQ_CLOSE;
            HttpReqStep(slot);
            return;
        }
        r->deadline = 0;
    }
    if (r->state == REQ_NEW) {
        if (!StrymIsOpen(h))
            return;
        uint32_t now = HttpNow();
        if (r->deadline == 0) {
            r->deadline = now;
        } else if (now - r->deadline >= HTTP_IDLE_TIMEOUT_MS && !holdsVxiLink(*r)) {
            ReqCloseConn(r);
            ReqReset(r);
            return;
        }
    }
    HttpReqStep(slot);
    endIfWaitingInVain(slot);
}

// Making room for a connection that waits in the network server's lobby
// while every request slot is held. Closed at once: the connection that has
// waited longest, RECLAIM_IDLE_MS at least, for the rest of its request
// head (a client trickling it) or for its first or next request; else every
// client that lags behind the least pace (HTTP_MIN_PACE) in sending its
// body or reading its answer, cut where it is. Else a kept
// connection ends with an answer that says "Connection: close": the one
// under way when its header is still to come, or its next. Never touched:
// a relayed request, a captured VXI-11 answer, a WebSocket or the
// notification stream (those that stay are held to HTTP_HOLDER_SLOTS
// instead), and no answer read at a normal pace is cut. But for the slow,
// one connection at a time: the next only once the network server has
// taken the one that waited.
int reclaimSlot = -1;
uint32_t reclaimClaim = 0; // the slot's claim count when chosen: the same connection

bool plainTcpSlot(const HttpReq &r, StrymHandle h)
{
    return h != STRYM_NONE && r.streamHandle.load() == STRYM_NONE && StrymIsPlain(h) &&
           StrymChannelIsTcp(StrymChannel(h)) && !(r.flags & (REQ_F_CAPTURE | REQ_F_UPGRADE | REQ_F_KEEP_STREAM)) &&
           r.page != PAGE_NOTIF && !holdsVxiLink(r);
}

bool idleFor(const HttpReq &r, StrymHandle h, uint32_t now, uint32_t ms)
{
    return r.state == REQ_NEW && readableAll(h) == 0 && r.deadline != 0 && now - r.deadline >= ms;
}

// Whether the slot's connection has never been sent a byte: cut without
// the lingering close, it loses nothing. A lingering close waits up to
// NIC_LINGER_MS for a client that never closes, and holds the channel the
// next connection in the lobby needs for that long.
bool nothingSent(StrymHandle h)
{
    NicChanPace p{};
    return NicChanGetPace(StrymChannel(h), &p) && p.txCount == 0 && p.txQueued == 0;
}

// Whether the slot's connection is still sending its first RPC record (a
// record mark and part of what it announces: the VXI-11 side waits for the
// rest in state 0). A head without its blank line by another name; a
// connection already answered is a session, whose links are its own.
bool recordComing(const HttpReq &r, StrymHandle h)
{
    return r.state == REQ_NEW && readableAll(h) > 0 && r.deadline != 0 && nothingSent(h);
}

// How long the slot has waited for its client (the age of an unfinished
// head, the idle time of a connection), or -1 when it is not to be closed
// at once for another connection. A head gets RECLAIM_IDLE_MS as an idle
// connection does: one that comes whole within a second is never given up
// for a crowd that sends nothing.
int64_t waitingFor(const HttpReq &r, StrymHandle h, uint32_t now)
{
    // Answers still unread are the pace rule's.
    if (!plainTcpSlot(r, h) || r.paceUnsent > 0)
        return -1;
    if (idleFor(r, h, now, RECLAIM_IDLE_MS))
        return int64_t(now - r.deadline);
    if ((r.state == REQ_LINE || r.state == REQ_HEADERS) && now - r.headSince >= RECLAIM_IDLE_MS)
        return int64_t(now - r.headSince);
    if (recordComing(r, h) && now - r.deadline >= RECLAIM_IDLE_MS)
        return int64_t(now - r.deadline);
    return -1;
}

// Whose pace the slot waits on now: its client's body bytes, its client's
// reading of the answer, or neither (the hub itself is slower: its
// receive side is full or nothing of the answer waits to be sent). An
// answer waits in the send FIFO or in the kernel's send queue, which holds
// a few answers whole for a client that reads slowly; a connection whose
// answers are still there waits on its client, also between requests.
enum PaceWay { PACE_NONE, PACE_BODY, PACE_ANSWER };

PaceWay paceWay(const HttpReq &r, StrymHandle h, const NicChanPace &p)
{
    if (!plainTcpSlot(r, h))
        return PACE_NONE;
    bool body = (r.state == REQ_QUERY && ReqIsPost(&r) && r.formPhase != FORM_QUERY && r.resume > 0) ||
                r.state == REQ_MULTIPART;
    if (body)
        return rxFull(h) ? PACE_NONE : PACE_BODY;
    bool answer = r.state == REQ_HEADER_OUT || r.state == REQ_QUERY || r.state == REQ_BODY;
    if (answer && p.txQueued > 0)
        return PACE_ANSWER;
    return (answer || r.state == REQ_NEW) && r.paceUnsent > 0 ? PACE_ANSWER : PACE_NONE;
}

// Asks the kernel how much of the slot's answers its client has not yet
// taken: on every poll while a connection waits, else every
// PACE_KERNEL_MS.
// A channel busy on another thread is looked at in a later turn: its
// counters only grow, so that look counts what this one missed.
NicPaceLook getPace(HttpReq &r, StrymHandle h, uint32_t now, NicChanPace *p)
{
    bool ask = NicServerConnectionWaiting() || now - r.paceKernelAt >= PACE_KERNEL_MS;
    NicPaceLook look = NicChanTryGetPace(StrymChannel(h), p, ask);
    if (look == NIC_PACE_READ && ask) {
        r.paceUnsent = p->txUnsent;
        r.paceKernelAt = now;
    }
    return look;
}

// Moves the slot's pace mark on by what its client moved since the last
// look, at HTTP_MIN_PACE bytes a millisecond's worth each: a client at that
// pace or faster keeps it at now, a slower one falls behind. Unbanked: a
// burst never pays for a later stall. An answer's progress is what the
// client acknowledged (what the socket took, less what the kernel still
// holds).
void notePace(HttpReq &r, uint32_t now)
{
    StrymHandle h = r.handle.load();
    NicChanPace p{};
    NicPaceLook look = h == STRYM_NONE || !StrymIsPlain(h) ? NIC_PACE_NONE : getPace(r, h, now, &p);
    if (look == NIC_PACE_BUSY)
        return;
    if (look == NIC_PACE_NONE) {
        r.paceMark = now;
        r.paceUnsent = 0;
        return;
    }
    uint32_t rx = p.rxCount - r.paceRx;
    r.paceRx = p.rxCount;
    uint32_t taken = p.txCount - r.paceUnsent;
    int32_t tx = int32_t(taken - r.paceTx);
    if (tx > 0)
        r.paceTx = taken;
    else
        tx = 0; // the kernel's figure is older than the socket's count
    PaceWay way = paceWay(r, h, p);
    if (way == PACE_NONE) {
        r.paceMark = now;
        return;
    }
    uint64_t paid = uint64_t(way == PACE_BODY ? rx : uint32_t(tx)) * 1000 / HTTP_MIN_PACE;
    uint32_t lag = now - r.paceMark;
    r.paceMark = paid >= lag ? now : r.paceMark + uint32_t(paid);
}

// How far the slot's client lags behind the least pace, or -1 while it
// keeps it within HTTP_PACE_LAG_MS.
int64_t laggingFor(const HttpReq &r, StrymHandle h, uint32_t now)
{
    if (!plainTcpSlot(r, h))
        return -1;
    uint32_t lag = now - r.paceMark;
    return lag >= HTTP_PACE_LAG_MS && int32_t(lag) > 0 ? int64_t(lag) : -1;
}

// A kept connection that may end after its present or next answer: the
// age of its request, or -1.
int64_t keptFor(const HttpReq &r, StrymHandle h, uint32_t now)
{
    if (!plainTcpSlot(r, h) || r.closeAfterAnswer)
        return -1;
    switch (r.state) {
    case REQ_NEW:
        return int64_t(now - r.headSince);
    case REQ_RIGHTS:
    case REQ_HEADER_OUT:
    case REQ_QUERY:
    case REQ_BODY:
        return (r.flags & REQ_F_KEEPALIVE) ? int64_t(now - r.headSince) : -1;
    default:
        return -1;
    }
}

void closeForWaitingConnection(int slot, bool displace)
{
    HttpReq *r = &httpReqs[slot];
    r->flags &= uint16_t(~REQ_F_KEEPALIVE);
    r->displaced = displace;
    if (r->state == REQ_NEW) {
        if (displace)
            NicChanAbort(StrymChannel(r->handle.load()));
        ReqCloseConn(r);
        ReqReset(r);
    } else {
        r->state = REQ_CLOSE;
        HttpReqStep(slot);
    }
}

// The network server counts a machine's connections against it when it
// chooses whom to serve next, but not those served for long (a stream, a
// WebSocket, a VXI-11 link): a client that follows the hub that way is no
// crowd, and its next request must not wait behind one. The claim count
// of the connection whose channel is marked so, by slot (0: none).
uint32_t servedClaim[HTTP_SLOT_COUNT];

void markServed(int i)
{
    HttpReq &r = httpReqs[i];
    StrymHandle h = r.handle.load();
    if (h == STRYM_NONE)
        h = r.streamHandle.load();
    if (h == STRYM_NONE || !StrymChannelIsTcp(StrymChannel(h)))
        return;
    bool served = holdsForLong(r) || (httpHooks.vxiHoldsLink && httpHooks.vxiHoldsLink(&r));
    if (served == (servedClaim[i] == r.claims))
        return;
    NicChanSetServed(StrymChannel(h), served);
    servedClaim[i] = served ? r.claims : 0;
}

void makeRoomForWaitingConnection()
{
    // Under the lock as a whole: the close and the reset of a slot are one
    // step for the callback thread, which reads the slots' handles to learn
    // whether its handed-over connection is still held.
    StrymLockGuard guard;
    uint32_t now = HttpNow();
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++) {
        notePace(httpReqs[i], now);
        markServed(i);
    }
    if (!NicServerConnectionWaiting()) {
        reclaimSlot = -1;
        return;
    }
    if (requestSlotsFree() > 0)
        return; // the network server takes that one (or waits for a channel)
    int waiting = -1, lagging = -1, kept = -1;
    int64_t waitingAge = -1, lag = -1, keptAge = -1;
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++) {
        if (stepping[i])
            continue;
        const HttpReq &r = httpReqs[i];
        StrymHandle h = r.handle.load();
        if (int64_t age = waitingFor(r, h, now); age > waitingAge) {
            waiting = i;
            waitingAge = age;
        }
        if (int64_t behind = laggingFor(r, h, now); behind > lag) {
            lagging = i;
            lag = behind;
        }
        if (int64_t age = keptFor(r, h, now); age > keptAge) {
            kept = i;
            keptAge = age;
        }
    }
    if (waiting >= 0) {
        closeForWaitingConnection(waiting, nothingSent(httpReqs[waiting].handle.load()));
        return;
    }
    if (lagging >= 0) {
        // Each of them is below the least pace while others wait: all give
        // way at once, so that a crowd of slow readers turns over as fast
        // as the lobby brings them.
        for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
            if (!stepping[i] && laggingFor(httpReqs[i], httpReqs[i].handle.load(), now) >= 0)
                closeForWaitingConnection(i, true);
        return;
    }
    if (reclaimSlot >= 0 && httpReqs[reclaimSlot].claims == reclaimClaim &&
        httpReqs[reclaimSlot].handle.load() != STRYM_NONE) {
        // The one chosen goes after its answer, or now once it only idles.
        HttpReq &r = httpReqs[reclaimSlot];
        if (!stepping[reclaimSlot] && idleFor(r, r.handle.load(), now, RECLAIM_IDLE_MS))
            closeForWaitingConnection(reclaimSlot, false);
        return;
    }
    reclaimSlot = -1;
    if (kept >= 0) {
        HttpReq &r = httpReqs[kept];
        r.closeAfterAnswer = true;
        // Its header still to come says "Connection: close"; one already
        // out said the connection stays, so the next answer says it.
        if (r.state == REQ_RIGHTS || r.state == REQ_HEADER_OUT)
            r.flags = uint16_t((r.flags & ~REQ_F_KEEPALIVE) | REQ_F_CLIENT_CLOSE);
        reclaimSlot = kept;
        reclaimClaim = r.claims;
    }
}

} // namespace

// ---------------------------------------------------------------- interface

uint32_t HttpNow() { return uint32_t(qTickMs()); }

void ReqRenewDeadline(HttpReq *req) { req->deadline = HttpNow() + requestTimeoutMs(); }

int ReqPastDeadline(const HttpReq *req) { return int32_t(HttpNow() - req->deadline) >= 0; }

bool ReqRxFull(StrymHandle h) { return rxFull(h); }

void ReqCaptureAppend(HttpReq *req, const void *bytes, size_t n)
{
    size_t used = std::min(size_t(req->captureLength), size_t(HTTP_CAPTURE_SIZE - 1));
    size_t take = std::min(n, size_t(HTTP_CAPTURE_SIZE - 1) - used);
    memcpy(req->capture + used, bytes, take);
    req->capture[used + take] = 0;
    req->captureLength = uint16_t(used + take);
    if (take < n)
        req->captureCut = true;
}

void ReqCaptureClear(HttpReq *req)
{
    req->capture[0] = 0;
    req->captureLength = 0;
    req->captureTaken = 0;
    req->captureCut = false;
    req->captureWaiting = false;
}

void HttpServerInit()
{
    slotOwner.store(std::thread::id(), std::memory_order_relaxed);
    StrymInit();
    HttpAuthInit();
    StrymLockGuard guard;
    for (HttpReq &r : httpReqs) {
        r.handle.store(STRYM_NONE);
        r.streamHandle.store(STRYM_NONE);
        r.notifPosition = 0;
        r.notifBudget = 0;
        r.notifFlags = 0;
        r.notifLastSend = 0;
        r.status = 0;
        r.contentType = HTTP_CT_NONE;
        r.curNode = nullptr;
        r.resume = 0;
        r.bodyLength = -1;
        r.bodyLeft = REQ_BODY_UNKNOWN;
        r.text[0] = 0;
        r.attrId = 0xFFFF;
        r.flags = 0;
        r.formPhase = FORM_QUERY;
        r.rest = nullptr;
        r.mpState = 0;
        r.partKind = 0;
        r.uploadFile = -1;
        r.uploadPage = 0;
        memset(r.ha2, 0, sizeof r.ha2);
        r.closeAfterAnswer = false;
        r.displaced = false;
        r.claims = 0;
        r.paceMark = 0;
        r.paceRx = 0;
        r.paceTx = 0;
        r.paceUnsent = 0;
        r.paceKernelAt = 0;
        ReqReset(&r);
    }
    memset(stepping, 0, sizeof stepping);
    memset(servedClaim, 0, sizeof servedClaim);
    reclaimSlot = -1;
    reclaimClaim = 0;
    httpReqs[HTTP_VLO0_SLOT].handle.store(StrymAlloc(NIC_VLO0));
    httpReqs[HTTP_LO0_SLOT].handle.store(StrymAlloc(NIC_LO0));
    NicSetRequestSlotFreeHook(requestSlotsFree);
}

bool ReqTakeDirectAnswer()
{
    if (directAnswersLeft <= 0)
        return false;
    directAnswersLeft--;
    return true;
}

void HttpServerPoll()
{
    if (slotOwner.load(std::memory_order_relaxed) == std::thread::id())
        slotOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    directAnswersLeft = DIRECT_ANSWERS_PER_POLL;
    takeNewConnections();
    // A WebSocket sub-stream opened during the pass may have taken a slot
    // the pass had already gone by: one more pass serves it now.
    for (int pass = 0; pass < 2; pass++) {
        claimedDuringPass = false;
        for (int slot = 0; slot < HTTP_SLOT_COUNT; slot++)
            if (!stepping[slot])
                pollSlot(slot);
        if (!claimedDuringPass)
            break;
    }
    makeRoomForWaitingConnection();
}

int HttpServerPollSlot(int slot)
{
    if (slot < 0 || slot >= HTTP_SLOT_COUNT || stepping[slot])
        return 0;
    pollSlot(slot);
    return 1;
}

int ReqAlloc(StrymHandle handle)
{
    StrymLockGuard guard;
    int i = findSlot(handle);
    if (i < 0)
        return -1;
    claimSlot(&httpReqs[i], handle);
    if (StrymKindOf(handle) == STRYM_KIND_DATA)
        claimedDuringPass = true;
    return 0;
}

int ReqSlotAvailable(StrymHandle handle)
{
    StrymLockGuard guard;
    return findSlot(handle) >= 0 ? 1 : 0;
}

int ReqMoveStream(HttpReq *req)
{
    StrymLockGuard guard;
    // The moved stream takes one more slot for its connection.
    if (ReqHolderCount(nullptr) >= HTTP_HOLDER_SLOTS)
        return -1;
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++) {
        HttpReq &to = httpReqs[i];
        if (&to == req || !slotIsFree(to))
            continue;
        to.notifPosition = req->notifPosition;
        to.notifBudget = req->notifBudget;
        to.notifFlags = req->notifFlags;
        to.notifLastSend = req->notifLastSend;
        to.flags = REQ_F_KEEP_STREAM;
        ReqReset(&to);
        to.streamHandle.store(req->streamHandle.load());
        req->streamHandle.store(STRYM_NONE);
        req->notifFlags = 0;
        req->notifBudget = 0;
        return 0;
    }
    return -1;
}

int ReqHolderCount(const HttpReq *except)
{
    int n = 0;
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
        n += &httpReqs[i] != except && holdsForLong(httpReqs[i]);
    return n;
}

int ReqLongHeldCount(const HttpReq *except)
{
    int n = 0;
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
        n += &httpReqs[i] != except && (holdsForLong(httpReqs[i]) || holdsVxiLink(httpReqs[i]));
    return n;
}

void ReqReset(HttpReq *req)
{
    requireSlotOwner(__LINE__);
    req->state = REQ_NEW;
    req->node = nullptr;
    req->deadline = 0;
    req->page = PAGE_NONE;
    req->proxySlot = -1;
    req->proxyTicket = 0;
    req->proxyGeneration = 0;
    req->deviceOpen = REQ_DEVICE_NONE;
    req->extra[0] = 0;
    req->chunked = false;
}

void ReqCloseConn(HttpReq *req)
{
    StrymHandle h = req->handle.load();
    if (h == STRYM_NONE)
        return;
    if (StrymIsPlain(h) && StrymIsLoop(h)) {
        NicChanClose(StrymChannel(h));
        return;
    }
    StrymLockGuard guard;
    req->handle.store(STRYM_NONE);
    ReqCloseStrym(h, !(req->flags & REQ_F_KEEP_STREAM));
    wakeIfFree(req);
}

void ReqCloseStrym(StrymHandle handle, int close)
{
    StrymLockGuard guard;
    if (close)
        StrymClose(handle);
    int kind = StrymKindOf(handle);
    if (kind != STRYM_KIND_META && kind != STRYM_KIND_NOTIF)
        return;
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++) {
        StrymHandle o = httpReqs[i].handle.load();
        if (o != STRYM_NONE && StrymChannel(o) == StrymChannel(handle) && StrymByte2(o) != StrymByte2(handle))
            httpReqs[i].handle.store(StrymWithKind(o, STRYM_KIND_ORPHAN));
    }
}

void UrlDecodeArgs(char *text) { UrlDecodeArgs(text, 0); }

bool ReqQueryNext(const char *text, size_t size, size_t *at, ReqQueryItem *item)
{
    size_t name = *at;
    if (name >= size || text[name] == 0)
        return false;
    size_t value = name + strnlen(text + name, size - name) + 1;
    if (value >= size)
        return false;
    size_t end = value + strnlen(text + value, size - value);
    if (end >= size)
        return false; // a value that runs off the text is no item
    item->name = text + name;
    item->value = text + value;
    *at = end + 1;
    return true;
}

const char *ReqQueryValue(const char *text, const char *name)
{
    size_t at = 0;
    for (ReqQueryItem item; ReqQueryNext(text, HTTP_TEXT_SIZE, &at, &item);)
        if (strcmp(item.name, name) == 0)
            return item.value;
    return nullptr;
}

void UrlDecodeArgs(char *text, size_t size)
{
    char *w = text;
    for (const char *p = text; *p;) {
        char c = *p;
        if (c == '%') {
            if (!p[1] || !p[2])
                break;
            int hi = qHexDigit(p[1]), lo = qHexDigit(p[2]);
            if (hi >= 0 && lo >= 0) {
                *w++ = char(hi * 16 + lo);
                p += 3;
                continue;
            }
            *w++ = c;
        } else if (c == '&' || c == '=') {
            *w++ = 0;
        } else if (c == '+') {
            *w++ = ' ';
        } else {
            *w++ = c;
        }
        p++;
    }
    char *end = size ? text + size : w + 3;
    for (int k = 0; k < 3 && w < end; k++)
        *w++ = 0;
}

void ReqClassifyQuery(HttpReq *req, const char *query)
{
    for (const char *item = query; *item;) {
        const char *next = strchr(item, '&');
        size_t len = next ? size_t(next - item) : strlen(item);
        bool readOnly = len == 0 || (len >= 3 && item[0] == 'a' && item[1] == '=' && item[2] == 'l');
        for (const char *prefix : READ_ONLY_ITEMS)
            if (!readOnly && len >= strlen(prefix) && qStrStartsWith(item, prefix))
                readOnly = true;
        // url=devlist_... is read-only, and so is it alone: a relayed
        // device would apply the items after it too.
        if (!readOnly) {
            req->flags |= REQ_F_WRITE;
            return;
        }
        if (!next)
            return;
        item = next + 1;
    }
}

int ReqReadFormField(HttpReq *req, char separator, char *buffer, int size)
{
    StrymHandle h = req->handle.load();
    // The network thread adds bytes at any time. Counted after the search,
    // a body completed meanwhile would seem to hold no separator and be
    // taken whole as this field ("luminosity=33" a name, its value empty):
    // the search looks at the bytes counted before it, and no further than
    // the body.
    uint64_t counted = std::min<uint64_t>(readableAll(h), req->resume);
    uint16_t limit = uint16_t(std::min<uint64_t>(counted, STRYM_NOT_FOUND - 1));
    uint16_t at = limit ? StrymFindByte(h, uint8_t(separator), 0, limit) : STRYM_NOT_FOUND;
    bool found = at != STRYM_NOT_FOUND;
    if (!found && limit)
        at = StrymFindByte(h, '\r', 0, limit);
    uint64_t field;
    bool terminated;
    if (at != STRYM_NOT_FOUND) {
        field = at;
        terminated = true;
    } else if (counted >= req->resume) {
        // The body ends the last field.
        field = req->resume;
        terminated = false;
    } else {
        return 1;
    }
    uint16_t keep = uint16_t(field < uint64_t(size - 2) ? field : uint64_t(size - 2));
    uint16_t got = StrymRead(h, buffer, keep);
    uint64_t taken = got + StrymRead(h, nullptr, uint16_t(field - keep));
    if (terminated) {
        uint8_t end = 0;
        StrymPeek(h, &end, 1, 0);
        taken += StrymRead(h, nullptr, 1);
        // A CR ending a line takes its LF with it.
        uint8_t lf = 0;
        if (!found && end == '\r' && taken < req->resume && StrymPeek(h, &lf, 1, 0) == 1 && lf == '\n')
            taken += StrymRead(h, nullptr, 1);
    }
    req->resume = taken < req->resume ? req->resume - taken : 0;
    buffer[got] = 0;
    UrlDecodeArgs(buffer, size_t(size));
    return 0;
}

bool ReqNameServedByHub(const char *name)
{
    for (const SpecialPage &p : SPECIAL_PAGES)
        if (strcmp(name, p.name) == 0)
            return true;
    ApiNode *node = nullptr;
    uint16_t attr = 0;
    (httpHooks.apiResolvePath ? httpHooks.apiResolvePath : ApiResolvePath)(name, &node, &attr);
    return node != nullptr;
}

int ReqLookupPage(HttpReq *req, const char *name)
{
    req->page = PAGE_NONE;
    for (const SpecialPage &p : SPECIAL_PAGES) {
        if (!httpHooks.specialPageBody)
            break;
        if (strcmp(name, p.name) == 0) {
            req->page = p.code;
            if (p.noCache)
                req->flags |= REQ_F_NO_CACHE;
            if (p.code == PAGE_NOTIF && !(req->flags & REQ_F_HTTP10))
                req->flags |= REQ_F_KEEPALIVE;
            if (p.code == PAGE_UPLOAD)
                req->text[0] = 0;
            return 0;
        }
    }
    if (!httpHooks.fileOpen || !(httpHooks.fileBody || httpHooks.specialPageBody))
        return 0;
    bool gzip;
    uint8_t slot = openPageFile(name, &gzip);
    if (gzip)
        req->flags |= REQ_F_GZIP;
    if (slot <= PAGE_FILE_LAST) {
        req->page = slot;
        if (!(req->flags & REQ_F_HTTP10))
            req->flags |= REQ_F_KEEPALIVE;
    }
    return 0;
}

bool ReqServesPage(const char *name)
{
    while (*name == '/' || *name == '\\')
        name++;
    if (!*name || !httpHooks.fileOpen || !httpHooks.fileClose)
        return true;
    if (ReqNameServedByHub(name))
        return true;
    bool gzip;
    uint8_t slot = openPageFile(name, &gzip);
    if (slot > PAGE_FILE_LAST)
        return false;
    httpHooks.fileClose(slot);
    return true;
}
