#include "httpsupport/httpauth.h"

#include "httpsupport/format.h"
#include "oslib/hub_limits.h"
#include "oslib/hublog.h"
#include "oslib/hubutil.h"
#include "platform/os_random.h"
#include "qapi/qapi.h"
#include "qapi/qdigest.h"
#include "qfs/qfs.h"

#include <atomic>
#include <cstring>
#include <strings.h>

namespace {

const char *const STATUS_TEXTS[HTTP_STATUS_COUNT] = {
    "200 OK",          "200 OK",    "400 Bad Request",  "404 Not found",    "414 Bad URI",
    "503 Unavailable", "302 Found", "304 Not Modified", "401 Unauthorized",
};

struct ContentTypeEntry {
    const char *extension;
    const char *value;
};

const ContentTypeEntry CONTENT_TYPES[HTTP_CONTENT_TYPES] = {
    {"json", "application/json; charset=iso-8859-1"},
    {"html", "text/html"},
    {"js", "application/javascript"},
    {"json", "application/json; charset=iso-8859-1"}, // never matched: the JSON-array output type
    {"xml", "text/xml"},
    {"txt", "text/plain"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"css", "text/css"},
    {"csv", "application/csv"},
    {"jpg", "image/jpeg"},
    {"svg", "image/svg+xml"},
    {"zqb", "text/plain; charset=x-user-defined"},
    {"bin", "text/plain; charset=x-user-defined"},
};
static_assert(HTTP_CT_BIN + 1 == HTTP_CONTENT_TYPES, "HttpContentType names every row of the table");

const char *const HEADER_NAMES[HTTP_HDR_COUNT] = {
    "Content-Length", "Authorization", "Connection", "If-None-Match", "Sec-WebSocket-Key", "Content-Type", "Expect",
};
constexpr const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr uint32_t NOTIF_WINDOW_MAX = 32512;
constexpr uint16_t NOTIF_BUDGET_MIN = 84;
// No full header is shorter (a status line and the Access-Control line
// alone pass it): below this the writer waits rather than build a header,
// with a fresh nonce or the notification window, only to find it does not
// fit.
constexpr uint16_t HEADER_MIN_ROOM = 32;
// The longest header block: a Location of a 198-character path with every
// byte escaped is the largest piece.
constexpr size_t HEADER_BUF = 1200;
// Longest header value the parsers look at (the whole receive buffering).
constexpr size_t VALUE_BUF = 600;

// Linked on the main thread; the WebSocket layer may read them on the
// callback thread.
std::atomic<const CredentialHash *> userRecord{nullptr};
std::atomic<const CredentialHash *> adminRecord{nullptr};

// Seals nonces: a nonce this process did not make fails its check.
uint8_t nonceSecret[16];

const uint8_t *ha1Of(const CredentialHash *rec) { return rec && rec->length == 16 ? rec->hash : nullptr; }

// The value of the header line at the read position: from valueOffset to
// the line's CR (or its end), NUL-terminated. The length, or -1 when the
// line is not complete.
int peekValue(StrymHandle h, uint16_t valueOffset, char *buf, size_t size)
{
    uint16_t at = StrymFindByte(h, '\n', 0, 0);
    if (at == STRYM_NOT_FOUND)
        return -1;
    size_t want = at > valueOffset ? at - valueOffset : 0;
    if (want > size - 1)
        want = size - 1;
    uint16_t got = StrymPeek(h, buf, uint16_t(want), valueOffset);
    buf[got] = 0;
    char *cr = static_cast<char *>(memchr(buf, '\r', got));
    if (cr)
        *cr = 0;
    return int(strlen(buf));
}

// At or below this readiness a TCP client's address is left out of the
// nonce (it reads 0.0.0.0). It lies below every level of NicReadiness, so
// no level the network server sets reaches it.
constexpr int16_t READINESS_PEER_HIDDEN = -69;

// The client's IPv4 address bytes a0..a3 as the nonce binds them.
void clientAddress(const HttpReq *req, uint8_t a[4])
{
    int n = StrymChannel(req->handle.load());
    memset(a, 0, 4);
    if (!StrymChannelIsTcp(n)) {
        a[0] = 127;
        a[3] = 1;
        return;
    }
    if (NicNetReadiness() <= READINESS_PEER_HIDDEN)
        return;
    NicChan *c = NicChanLock(n);
    if (c)
        memcpy(a, c->peer.bytes + 12, 4);
    NicChanUnlock(c);
}

void sealNonce(const uint8_t m[12], uint8_t out16[16])
{
    qMd5Context ctx;
    qMd5Start(&ctx);
    qMd5Feed(&ctx, nonceSecret, sizeof nonceSecret);
    qMd5Feed(&ctx, m, 12);
    qMd5Finish(&ctx, out16);
}

// Whether the response matches the one expected for ha1.
bool responseMatches(const HttpReq *req, const uint8_t *ha1, const char *nonce, const char *nc, const char *cnonce,
                     const char *response)
{
    char expected[33];
    qDigestResponse(expected, ha1, nonce, nc ? nc : "", cnonce ? cnonce : "", req->ha2);
    return strlen(response) == 32 && qDigestEqual(expected, response, 32);
}

// Appends to a header block being built; a piece that does not fit marks
// the whole block as failed.
class HeaderBlock {
public:
    explicit HeaderBlock(const HttpReq *req) : req_(req) {}
    template <typename... Args> void line(ReqFmt<Args...> format, const Args &...args)
    {
        if (failed_)
            return;
        int n = ReqFormatToBuffer(req_, buf_ + len_, sizeof buf_ - len_, format, args...);
        if (n < 0)
            failed_ = true;
        else
            len_ += size_t(n);
    }
    void raw(const void *data, size_t n)
    {
        if (failed_ || len_ + n > sizeof buf_) {
            failed_ = true;
            return;
        }
        memcpy(buf_ + len_, data, n);
        len_ += n;
    }
    bool failed() const { return failed_; }
    size_t length() const { return len_; }
    const char *data() const { return buf_; }

private:
    const HttpReq *req_;
    char buf_[HEADER_BUF];
    size_t len_ = 0;
    bool failed_ = false;
};

// The redirect target with blanks, control bytes, bytes above 0x7E and
// '%' percent-encoded, so that the header cannot be split.
void encodeLocation(const char *path, char *out, size_t size)
{
    static const char HEX[] = "0123456789ABCDEF";
    size_t n = 0;
    for (; *path && n + 4 < size; path++) {
        uint8_t c = uint8_t(*path);
        if (c < 0x21 || c >= 0x7F || c == '%') {
            out[n++] = '%';
            out[n++] = HEX[c >> 4];
            out[n++] = HEX[c & 15];
        } else {
            out[n++] = char(c);
        }
    }
    out[n] = 0;
}

uint32_t notifContentLength(HttpReq *req)
{
    uint32_t total = httpHooks.notifTotal ? httpHooks.notifTotal() : 0;
    uint32_t position = total;
    uint32_t budget = 0;
    if (const char *abs = ReqQueryValue(req->text, "abs"))
        position = ParseUint(abs);
    if (const char *len = ReqQueryValue(req->text, "len")) {
        budget = ParseUint(len);
        if (budget > 65535)
            budget = 65535;
    }
    if (budget) {
        if (budget < NOTIF_BUDGET_MIN)
            budget = NOTIF_BUDGET_MIN;
    }
    req->notifPosition = position;
    // A new client of the stream: nothing of the slot's last one (its
    // greeting sent, its budget) carries over.
    req->notifFlags = budget ? 2 : 0;
    if (position != total && httpHooks.notifWindow) {
        uint16_t max = uint16_t(budget ? (budget < NOTIF_WINDOW_MAX ? budget : NOTIF_WINDOW_MAX) : NOTIF_WINDOW_MAX);
        budget += httpHooks.notifWindow(req, max);
        if (budget > NOTIF_WINDOW_MAX)
            budget = NOTIF_WINDOW_MAX;
    }
    req->notifBudget = uint16_t(budget);
    if (budget == 0)
        req->flags &= uint16_t(~REQ_F_KEEPALIVE);
    return budget;
}

void websocketKey(HttpReq *req, const char *value, int len)
{
    // Only a local page can be upgraded, and only when a WebSocket layer
    // exists to take the connection over; elsewhere the key means nothing
    // (a relayed request goes to its device before any upgrade).
    if (req->proxySlot >= 0 || !StrymGetWsOps() || (req->flags & REQ_F_HEAD))
        return;
    if (len >= 44 || req->status != HTTP_ST_GET) {
        LogPrintf("Bad WebSocket header (%d)\n", len);
        req->status = HTTP_ST_BAD_REQUEST;
        return;
    }
    static_assert(HTTP_EXTRA_SIZE > Q_WS_ACCEPT_LEN, "the accept value lives in the request's extra field");
    qWsAcceptValue(value, size_t(len), req->extra);
    req->flags |= REQ_F_UPGRADE | REQ_F_USER;
}

} // namespace

// ---------------------------------------------------------------- tables

const char *HttpStatusText(int status)
{
    return status >= 0 && status < HTTP_STATUS_COUNT ? STATUS_TEXTS[status] : STATUS_TEXTS[HTTP_ST_BAD_REQUEST];
}

const char *HttpContentTypeValue(int contentType)
{
    return contentType >= 0 && contentType < HTTP_CONTENT_TYPES ? CONTENT_TYPES[contentType].value : nullptr;
}

int HttpContentTypeOfExtension(const char *extension)
{
    for (int i = 0; i < HTTP_CONTENT_TYPES; i++)
        if (strcasecmp(extension, CONTENT_TYPES[i].extension) == 0)
            return i;
    return HTTP_CT_NONE;
}

const char *HttpHeaderName(int index) { return index >= 0 && index < HTTP_HDR_COUNT ? HEADER_NAMES[index] : ""; }

// ---------------------------------------------------------------- credentials

const uint8_t *HttpAuthUserHa1() { return ha1Of(userRecord.load()); }

const uint8_t *HttpAuthAdminHa1() { return ha1Of(adminRecord.load()); }

void HttpAuthLink(const CredentialHash *userPassword, const CredentialHash *adminPassword)
{
    userRecord.store(userPassword);
    adminRecord.store(adminPassword);
}

void HttpAuthInit()
{
    if (osRandomBytes(nonceSecret, sizeof nonceSecret) != 0) {
        // Without the kernel's generator the secret still differs per
        // process and per start.
        for (size_t i = 0; i < sizeof nonceSecret; i += 4) {
            uint32_t v = PrngNext() ^ uint32_t(qTickMs());
            memcpy(nonceSecret + i, &v, 4);
        }
    }
}

// ---------------------------------------------------------------- digest

void DigestMakeNonce(const HttpReq *req, char out[33])
{
    uint32_t r = PrngNext();
    uint32_t t = uint32_t(qTickMs()) ^ r;
    uint8_t a[4];
    clientAddress(req, a);
    auto rb = [r](int k) { return uint8_t(r >> (8 * k)); };
    auto tb = [t](int k) { return uint8_t(t >> (8 * k)); };
    uint8_t raw[24];
    uint8_t *m = raw + 16;
    uint8_t msg[12] = {rb(0), tb(1), rb(2), rb(1), tb(3), tb(0), rb(3), tb(2), a[2], a[1], a[3], a[0]};
    sealNonce(msg, raw);
    memcpy(m, msg, 8);
    size_t n = Base64Encode(raw, sizeof raw, out, 32);
    out[n] = 0;
}

NonceCheck DigestCheckNonce(const HttpReq *req, const char *nonce)
{
    if (strlen(nonce) != 32)
        return NONCE_FOREIGN;
    uint8_t raw[24];
    if (Base64Decode(nonce, 32, raw, sizeof raw) != sizeof raw)
        return NONCE_FOREIGN;
    uint8_t a[4];
    clientAddress(req, a);
    uint8_t msg[12];
    memcpy(msg, raw + 16, 8);
    msg[8] = a[2];
    msg[9] = a[1];
    msg[10] = a[3];
    msg[11] = a[0];
    uint8_t seal[16];
    sealNonce(msg, seal);
    if (!qDigestEqual(seal, raw, 16))
        return NONCE_FOREIGN;
    uint32_t created = uint32_t(msg[0] ^ msg[5]) | uint32_t(msg[1] ^ msg[3]) << 8 | uint32_t(msg[2] ^ msg[7]) << 16 |
                       uint32_t(msg[4] ^ msg[6]) << 24;
    return uint32_t(uint32_t(qTickMs()) - created) < NONCE_LIFETIME_MS ? NONCE_VALID : NONCE_EXPIRED;
}

void DigestCheckAuth(HttpReq *req, char *value)
{
    if (strncasecmp(value, "digest ", 7) != 0)
        return;
    size_t len = strlen(value);
    // The terminating zero counts as the text's last byte: a value that
    // ends the header has room for its own terminator.
    char *end = value + len + 1;
    char *pos = value + 7;
    const char *nonce = nullptr, *nc = nullptr, *cnonce = nullptr, *response = nullptr;
    char *name, *v;
    while (qAuthParamNext(&pos, end, &name, &v)) {
        if (strcmp(name, "nonce") == 0) {
            if (!v || strlen(v) != 32 || DigestCheckNonce(req, v) != NONCE_VALID)
                return;
            nonce = v;
        } else if (strcmp(name, "qop") == 0) {
            if (!v || strcmp(v, "auth") != 0)
                return;
        } else if (strcmp(name, "cnonce") == 0) {
            if (!v)
                return;
            cnonce = v;
        } else if (strcmp(name, "response") == 0) {
            if (!v)
                return;
            response = v;
        } else if (strcmp(name, "nc") == 0) {
            if (!v)
                return;
            nc = v;
        }
    }
    if (!nonce || !response)
        return;
    if (const uint8_t *admin = HttpAuthAdminHa1()) {
        if (responseMatches(req, admin, nonce, nc, cnonce, response)) {
            req->flags |= REQ_F_ADMIN;
            return;
        }
        // A write needs the admin password when there is one.
        if (req->flags & REQ_F_WRITE)
            return;
    }
    if (const uint8_t *user = HttpAuthUserHa1())
        if (responseMatches(req, user, nonce, nc, cnonce, response))
            req->flags |= REQ_F_USER;
}

void ReqCheckEtag(HttpReq *req, const char *value)
{
    if (strlen(value) > 15 || req->page > PAGE_FILE_LAST || StrymIsLoop(req->handle.load()))
        return;
    const char *p = value;
    while (*p == ' ' || *p == '"')
        p++;
    uint32_t tag = 0;
    int digits = 0;
    for (;; p++, digits++) {
        if (*p >= '0' && *p <= '9')
            tag = tag << 4 | uint32_t(*p - '0');
        else if (*p >= 'A' && *p <= 'F')
            tag = tag << 4 | uint32_t(*p - 'A' + 10);
        else
            break;
    }
    if (digits == 0 || (*p != 0 && *p != ' ' && *p != '"'))
        return;
    uint32_t fileTag = httpHooks.fileTag ? httpHooks.fileTag(req->page) : 0;
    if (tag == fileTag)
        req->status = HTTP_ST_NOT_MODIFIED;
}

int ReqHandleHeader(HttpReq *req, int index, uint16_t valueOffset)
{
    StrymHandle h = req->handle.load();
    char value[VALUE_BUF];
    int len = peekValue(h, valueOffset, value, sizeof value);
    if (len < 0)
        return REQ_STEP_DONE;
    if (index == HTTP_HDR_CONTENT_TYPE) {
        if ((req->page == PAGE_UPLOAD || req->proxySlot >= 0) && httpHooks.parseBoundary)
            return httpHooks.parseBoundary(req, value);
        return REQ_STEP_DONE;
    }
    switch (index) {
    case HTTP_HDR_CONTENT_LENGTH:
        if (len >= 10) {
            LogStr("Bad content length\n");
            req->status = HTTP_ST_BAD_REQUEST;
            req->resume = 0;
        } else {
            req->resume = ParseUint(value);
            // Marks the length as given: an upload told 0 ends at once.
            req->bodyLeft = req->resume;
        }
        break;
    case HTTP_HDR_AUTHORIZATION:
        DigestCheckAuth(req, value);
        break;
    case HTTP_HDR_CONNECTION:
        if (len >= 24) {
            LogStr("Bad connection header\n");
            req->status = HTTP_ST_BAD_REQUEST;
        } else if (strcmp(value, "close") == 0) {
            req->flags &= uint16_t(~REQ_F_KEEPALIVE);
            req->flags |= REQ_F_CLIENT_CLOSE;
        }
        break;
    case HTTP_HDR_IF_NONE_MATCH:
        ReqCheckEtag(req, value);
        break;
    case HTTP_HDR_WEBSOCKET_KEY:
        websocketKey(req, value, len);
        break;
    case HTTP_HDR_EXPECT:
        // A client that waits for leave to send its body (curl does for
        // large uploads) gets it once its rights are checked: one that is
        // to be refused gets the refusal instead and keeps its body.
        if (ReqIsPost(req) && !(req->flags & (REQ_F_HTTP10 | REQ_F_SIMPLE)) && strcasecmp(value, "100-continue") == 0)
            req->flags |= REQ_F_EXPECT_CONTINUE;
        break;
    default:
        break;
    }
    return REQ_STEP_DONE;
}

uint32_t ReqContentLength(HttpReq *req)
{
    if (req->page <= PAGE_FILE_LAST)
        return httpHooks.fileSize ? httpHooks.fileSize(req->page) : 0;
    switch (req->page) {
    case PAGE_NOTIF:
        return notifContentLength(req);
    case PAGE_XDBG:
        return 0;
    case PAGE_TESTCB:
        if (req->text[0] == 'w' && httpHooks.callbackWatchClear)
            httpHooks.callbackWatchClear();
        req->flags &= uint16_t(~REQ_F_KEEPALIVE);
        return 0;
    default:
        req->flags &= uint16_t(~REQ_F_KEEPALIVE);
        return 0;
    }
}

// ---------------------------------------------------------------- rights

void ReqSendContinueIfDue(HttpReq *req)
{
    if (!(req->flags & REQ_F_EXPECT_CONTINUE))
        return;
    req->flags &= uint16_t(~REQ_F_EXPECT_CONTINUE);
    StrymHandle h = req->handle.load();
    if (req->status > HTTP_ST_POST || StrymTxFree(h) < sizeof CONTINUE - 1)
        return;
    StrymWrite(h, CONTINUE, uint16_t(sizeof CONTINUE - 1));
    StrymFlush(h);
}

void ReqCheckRights(HttpReq *req)
{
    StrymHandle h = req->handle.load();
    if (!StrymIsPlain(h)) {
        // A sub-stream has the rights its connection proved.
        const StrymWsOps *ops = StrymGetWsOps();
        StrymWsRights rights = ops && ops->getRights ? ops->getRights(h) : STRYM_WS_NO_RIGHTS;
        if (rights == STRYM_WS_ADMIN)
            req->flags |= REQ_F_ADMIN;
        else if (rights == STRYM_WS_USER && !(req->flags & REQ_F_WRITE))
            req->flags |= REQ_F_USER;
    }
    // An answer that is already an error stays that error. A 304 is no
    // error: it says the client's copy is current, which only a client with
    // the rights may learn, and a browser holding a cached page must get
    // the challenge to ever send its credentials.
    if (req->status > HTTP_ST_POST && req->status != HTTP_ST_NOT_MODIFIED)
        return;
    bool userOk = req->flags & REQ_F_USER;
    if ((HttpAuthUserHa1() && !userOk) || (HttpAuthAdminHa1() && (req->flags & REQ_F_WRITE) && !userOk))
        req->status = HTTP_ST_UNAUTHORIZED;
}

// ---------------------------------------------------------------- response header

namespace {

// A gzip member stored without its fixed start: ID1 ID2, CM 8 (deflate),
// FLG 0 and a zero MTIME are the same for every file of the web image, so
// the image leaves them out and the answer puts them back in front.
const uint8_t GZIP_HEAD[8] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};

// What every piece of one answer's header looks at, fixed before the first
// line is built.
struct HeaderFacts {
    StrymHandle h;
    int channel;
    bool tcp;     // a TCP channel, not a loopback
    bool simple;  // the device's plain form: no header lines of HTTP
    bool capture; // kept for VXI-11 with the answer, never written
    bool upgrade; // a WebSocket upgrade being granted
    bool relayed; // a device's reply
    bool file;    // a file page
    bool terseOk; // the 8-byte "0K" answer of a "&." request (plain handle)
};

HeaderFacts headerFactsOf(const HttpReq *req, StrymHandle h)
{
    HeaderFacts f{};
    f.h = h;
    f.channel = StrymChannel(h);
    f.tcp = StrymChannelIsTcp(f.channel);
    f.simple = req->flags & REQ_F_SIMPLE;
    f.capture = req->flags & REQ_F_CAPTURE;
    f.upgrade = (req->flags & REQ_F_UPGRADE) && req->status <= HTTP_ST_POST && !f.simple;
    f.relayed = req->proxySlot >= 0;
    f.file = req->page <= PAGE_FILE_LAST;
    f.terseOk = f.simple && req->contentType == HTTP_CT_TERSE && StrymIsPlain(h);
    return f;
}

// A not.zqb request on a WebSocket sub-stream lands in the slot that serves
// its connection's stream: that stream moves to another slot rather than
// being lost with the connection's close (503 when no slot takes it).
void moveHeldStream(HttpReq *req, StrymHandle h)
{
    StrymHandle held = req->streamHandle.load();
    if (req->page == PAGE_NOTIF && req->status <= HTTP_ST_POST && held != STRYM_NONE && held != h &&
        ReqMoveStream(req) < 0) {
        req->status = HTTP_ST_UNAVAILABLE;
        req->flags |= REQ_F_HOLDERS_FULL;
    }
}

// The status line, or the simple form's "OK" (nothing for a captured one).
void putStatusLine(HeaderBlock &b, const HttpReq *req, const HeaderFacts &f, uint16_t &flags)
{
    if (f.simple && req->status <= HTTP_ST_POST) {
        if (f.terseOk) {
            b.line("0K\r\n\r\n");
            flags |= REQ_F_KEEPALIVE;
        } else if (!f.capture) {
            b.line("OK\r\n");
        }
        return;
    }
    b.line("%s", (flags & REQ_F_HTTP10) ? "HTTP/1.0 " : "HTTP/1.1 ");
    if (f.upgrade)
        b.line("101 WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %s\r\nUpgrade: websocket\r\n",
               static_cast<const char *>(req->extra));
    else
        b.line("%s\r\n", HttpStatusText(req->status));
}

// The lines every full answer carries, and those of a redirect or a
// challenge (on TCP channels only: the loopbacks follow no redirect and
// carry admin rights).
void putAccessLines(HeaderBlock &b, const HttpReq *req, const HeaderFacts &f)
{
    if (!f.simple)
        b.line("Access-Control-Allow-Origin: *\r\n");
    if (f.tcp && req->status == HTTP_ST_FOUND) {
        char location[3 * HTTP_TEXT_SIZE + 1]; // every byte may become %XX
        encodeLocation(req->text, location, sizeof location);
        b.line("Location: %s\r\n", static_cast<const char *>(location));
    } else if (f.tcp && req->status == HTTP_ST_UNAUTHORIZED) {
        char nonce[33]; // 32 characters and the NUL
        DigestMakeNonce(req, nonce);
        b.line("WWW-Authenticate: Digest realm=\"%s\", qop=\"auth\", nonce=\"%s\", opaque=\"dGVzc2FsaW5l\"\r\n",
               static_cast<const char *>(hubSerialNumber), static_cast<const char *>(nonce));
    }
}

// What a stream, upload or WebSocket refused for want of a slot reads.
const char HOLDERS_FULL_TEXT[] = "Too many streams, uploads and WebSockets are open (%d of the %d request slots, "
                                 "the most they may hold). Try again later.\n";

// What a browser shows after a sign-in that was cancelled or failed: its
// own bare error page, without it. The header stays as it is (no type, no
// length: the connection's end is the body's); the browser reads the page
// as HTML by its first bytes. "Try again" asks for the same address, which
// brings the browser's password prompt back; the Devices page opens
// without a password.
const char UNAUTHORIZED_PAGE[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Password needed</title></head>"
    "<body style=\"font:16px/1.5 system-ui,sans-serif;margin:2em;max-width:40em\">"
    "<h1>The hub needs its password</h1>"
    "<p>The sign-in was cancelled, or the user name or the password was not right.</p>"
    "<p><a href=\"\">Try again</a>: when the browser asks, give the user name <b>user</b> and the user password, "
    "or <b>admin</b> and the admin password (a change needs <b>admin</b> once an admin password is set).</p>"
    "<p><a href=\"/index.html\">Back to the Devices page</a></p></body></html>\n";
// The challenge's header is about 220 bytes: the whole answer is written at
// once, into the header block and an empty send FIFO.
static_assert(sizeof UNAUTHORIZED_PAGE + 300 <= HEADER_BUF && HEADER_BUF <= NIC_TX_FIFO_SIZE);

// An error answer ends with its header. A 304 keeps the connection: it is
// an answer the client asked for, not a failure. A client refused for want
// of a slot that it would keep is told why, and when to try again; a
// browser refused for want of a password, what to do next.
int putErrorEnd(HeaderBlock &b, const HttpReq *req, const HeaderFacts &f, uint16_t &flags)
{
    bool notModified = req->status == HTTP_ST_NOT_MODIFIED;
    if (!notModified)
        flags &= uint16_t(~REQ_F_KEEPALIVE);
    if (f.capture)
        return REQ_CLOSE;
    if (!notModified)
        b.line("Connection: close\r\n");
    if ((flags & REQ_F_HOLDERS_FULL) && !f.simple) {
        char text[sizeof HOLDERS_FULL_TEXT + 16];
        const int slots = HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT;
        int n = snprintf(text, sizeof text, HOLDERS_FULL_TEXT, HTTP_HOLDER_SLOTS, slots);
        b.line("Retry-After: 10\r\nContent-Type: text/plain\r\n%s %U\r\n\r\n", "Content-Length:", uint32_t(n));
        if (!(flags & REQ_F_HEAD))
            b.raw(text, size_t(n));
        return REQ_CLOSE;
    }
    b.line("\r\n");
    if (req->status == HTTP_ST_UNAUTHORIZED && f.tcp && StrymIsPlain(f.h) && !f.simple && !(flags & REQ_F_HEAD))
        b.raw(UNAUTHORIZED_PAGE, sizeof UNAUTHORIZED_PAGE - 1);
    return REQ_CLOSE;
}

// Caching and the content type. An /api node changes with every request;
// the special pages and the loopbacks' answers may be kept a while; a file
// is checked again each time by its tag. A 101 carries them too: a proxy
// between the client and the hub reads them like any other answer's.
void putCaching(HeaderBlock &b, const HttpReq *req, const HeaderFacts &f, uint16_t flags)
{
    if (f.simple)
        return;
    if (req->node || (flags & REQ_F_NO_CACHE))
        b.line("Cache-Control: no-cache\r\n");
    else if ((req->page >= PAGE_LOGS && req->page != PAGE_NONE) || !f.tcp)
        b.line("Cache-Control: max-age=600\r\n");
    else if (f.file)
        b.line("Cache-Control: no-cache\r\n%s %X\r\n", "ETag:", httpHooks.fileTag ? httpHooks.fileTag(req->page) : 0u);
    if (const char *type = HttpContentTypeValue(req->contentType))
        b.line("Content-Type: %s\r\n", type);
}

// A device's reply: its length when the device gave one (the connection is
// then kept), and the device's own kept lines with its empty line.
int putRelayedFraming(HeaderBlock &b, const HttpReq *req, const HeaderFacts &f, uint16_t &flags)
{
    if (!f.simple) {
        if ((req->bodyLength < 0 && req->contentType != HTTP_CT_TERSE) || (flags & REQ_F_HTTP10)) {
            flags &= uint16_t(~REQ_F_KEEPALIVE);
            b.line("Connection: close\r\n");
        } else {
            uint32_t n = req->contentType == HTTP_CT_TERSE ? 0 : uint32_t(req->bodyLength);
            b.line("%s %U\r\n", "Content-Length:", n);
            // A client that asked to close reads to the end of the
            // connection: keeping it would leave it waiting.
            if (flags & REQ_F_CLIENT_CLOSE)
                b.line("Connection: close\r\n");
            else
                flags |= REQ_F_KEEPALIVE;
        }
    }
    // The short "0K" answer already ended its header: the device's lines
    // would reach the client as a stray line. Only the device's empty line
    // still follows it, so a relayed short answer is the same 8 bytes as a
    // local one. A captured answer (VXI-11) goes to the client as its
    // protocol's reply, without the device's header lines.
    if (f.terseOk)
        b.line("\r\n");
    else if (!f.capture)
        b.line("%s", static_cast<const char *>(req->text));
    return REQ_RELAY;
}

// An upload's answer goes out to a network client in chunks: its last one
// comes only once the upload's outcome is known, so a hub that dies in
// between (its answer's head went out before the body was read) leaves an
// answer that no client takes for a whole one. An HTTP/1.0 client reads
// no chunks; its answer ends with a line instead (the upload's).
bool answersInChunks(const HttpReq *req, const HeaderFacts &f, uint16_t flags)
{
    return req->page == PAGE_UPLOAD && ReqIsPost(req) && f.tcp && StrymIsPlain(f.h) && !f.simple &&
           !(flags & (REQ_F_HTTP10 | REQ_F_HEAD));
}

// A local answer: its encoding and length (or the end of the connection as
// its end), the empty line, and the state its body is written in.
int putLocalFraming(HeaderBlock &b, HttpReq *req, const HeaderFacts &f, uint16_t &flags)
{
    if (f.upgrade) {
        b.line("\r\n");
        return REQ_WS_HANDOVER;
    }
    req->chunked = false;
    bool headerless = f.file && httpHooks.fileFsState && httpHooks.fileFsState(req->page) == FS_FLAG_HEADERLESS_GZIP;
    if (headerless)
        flags |= REQ_F_GZIP;
    if (flags & REQ_F_GZIP)
        b.line("Content-Encoding: gzip\r\n");
    // The length decides keep-alive with the flags of this answer; the
    // request's own flags take them only once the header is written.
    uint16_t saved = req->flags;
    req->flags = flags;
    uint32_t length = ReqContentLength(req);
    flags = req->flags;
    req->flags = saved;
    if (flags & REQ_F_KEEPALIVE) {
        b.line("%s %U\r\n", "Content-Length:", length + (headerless ? uint32_t(sizeof GZIP_HEAD) : 0u));
    } else if (req->contentType == HTTP_CT_TERSE && !(flags & REQ_F_HTTP10)) {
        if (!f.simple)
            b.line("%s %U\r\n", "Content-Length:", 0u);
        flags |= REQ_F_KEEPALIVE;
    } else if (!f.simple) {
        req->chunked = answersInChunks(req, f, flags);
        if (req->chunked)
            b.line("Transfer-Encoding: chunked\r\n");
        b.line("Connection: close\r\n");
    }
    // A HEAD ends with its header: no query is applied, no body written.
    int next = (flags & REQ_F_HEAD) ? REQ_CLOSE : req->node ? REQ_QUERY : REQ_BODY;
    b.line("\r\n");
    if (headerless && !req->node && next != REQ_CLOSE)
        b.raw(GZIP_HEAD, sizeof GZIP_HEAD);
    return next;
}

// Once the header is out: the connection's end rule, the WebSocket
// hand-over or the notification stream's handle, and the next state.
void enterNextState(HttpReq *req, const HeaderFacts &f, int next)
{
    // A WebSocket peer, and the client of an answer that follows a process
    // for as long as it runs (the notification stream, a flash, a callback
    // test), has nothing more to ask: its end of data is its leaving, and
    // the process ends with it. Lifted again when such an answer ends on a
    // kept connection (stateClose): no other answer finds it on.
    bool follows = req->page == PAGE_NOTIF || req->page == PAGE_FLASH || req->page == PAGE_TESTCB;
    if (f.tcp && StrymIsPlain(f.h) && (next == REQ_WS_HANDOVER || (next == REQ_BODY && follows)))
        NicChanEndOnPeerEof(f.channel, true);
    if (next == REQ_WS_HANDOVER) {
        req->handle.store(StrymWithKind(f.h, STRYM_KIND_META));
        if (f.tcp) {
            StrymWsChan(f.channel).wsFlags |= WS_F_WEBSOCKET;
            StrymWsChan(f.channel).wsState = 0;
        }
    } else if (next == REQ_BODY && req->page == PAGE_NOTIF) {
        req->streamHandle.store(f.h);
    }
    req->state = next;
}

} // namespace

int ReqWriteResponseHeader(HttpReq *req)
{
    StrymHandle h = req->handle.load();
    moveHeldStream(req, h);
    HeaderFacts f = headerFactsOf(req, h);
    if (f.file && httpHooks.flashReady && !httpHooks.flashReady())
        return REQ_STEP_AGAIN;
    // A captured answer's header is kept with the answer, never written:
    // the connection speaks another protocol (VXI-11), whose client would
    // read the text as a record of its own.
    uint16_t room = StrymTxFree(h);
    if (!f.capture && room < HEADER_MIN_ROOM)
        return REQ_STEP_AGAIN;

    uint16_t flags = req->flags;
    HeaderBlock b(req);
    putStatusLine(b, req, f, flags);
    putAccessLines(b, req, f);
    int next;
    if (req->status > HTTP_ST_POST) {
        next = putErrorEnd(b, req, f, flags);
    } else {
        putCaching(b, req, f, flags);
        next = f.relayed ? putRelayedFraming(b, req, f, flags) : putLocalFraming(b, req, f, flags);
    }
    if (b.failed()) {
        LogStr("header too long\n");
        req->flags = uint16_t(flags & ~REQ_F_KEEPALIVE);
        req->state = REQ_CLOSE;
        return REQ_STEP_DONE;
    }
    if (f.capture) {
        ReqCaptureAppend(req, b.data(), b.length());
    } else if (room < b.length()) {
        // The notification stream's fields were set by the length: they
        // are set again when the header is written.
        return REQ_STEP_AGAIN;
    } else {
        StrymWrite(h, b.data(), uint16_t(b.length()));
    }
    req->flags = flags;
    enterNextState(req, f, next);
    return REQ_STEP_DONE;
}
