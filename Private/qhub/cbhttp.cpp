// The callback's HTTP and WebSocket exchange: the request line, headers and
// authorization, a built body, the status line and headers of the reply,
// digest and basic challenges, redirects, plain and chunked bodies handed
// to the reply parser, and the hand-over of an upgraded connection to the
// hub's own HTTP server.
#include "qhub/cbhttp.h"

#include "httpsupport/httpreq.h"
#include "oslib/hub_limits.h"
#include "oslib/hubinfo.h"
#include "oslib/hublog.h"
#include "oslib/hubutil.h"
#include "oslib/nic_os.h"
#include "qhttpsrv/websock.h"
#include "qhub/cbencode.h"
#include "qhub/cbring.h"
#include "qhub/cbstate.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

constexpr uint16_t BODY_ROOM_MIN = 32;
constexpr int AUTH_TRIES = 3;
constexpr const char PROTOCOL[] = " HTTP/1.1\r\n";
constexpr const char INFLUX2_TARGET[] = "/api/v2/write?org=";

// Room for the longest header block and a GET's query in the digest uri.
char lineBuffer[CB_BODY_SIZE + 2 * CB_WORK_BUFFER_SIZE];

// The Authorization line is built once for a request (a digest counts each
// use of the nonce) and may be longer than the channel's send FIFO (a GET's
// long query in its uri), so it goes out in pieces as room comes: its
// length in lineBuffer (0 while not built) and the bytes written of it.
size_t authLength = 0;
size_t authWritten = 0;

void forgetAuthLine()
{
    memset(lineBuffer, 0, authLength);
    authLength = 0;
    authWritten = 0;
}

uint32_t nowMs() { return uint32_t(qTickMs()); }
bool elapsed(uint32_t limit) { return nowMs() - cbState.stepTimer > limit; }
StrymHandle plainHandle() { return StrymMake(StrymChannel(cbState.channel), 0, STRYM_KIND_PLAIN); }

void setConnectedBit() { NetState.flags.fetch_or(NETSTATE_CALLBACK_CONNECTED); }

bool isGet() { return cbState.method == CB_METHOD_GET; }
int encoding() { return cbState.cfg.encoding; }
const CallbackEncoder *encoder() { return callbackGetEncoder(encoding()); }
bool builtBody()
{
    const CallbackEncoder *e = encoder();
    return e && e->build;
}

// The room check before a write: true when n bytes fit now; otherwise the
// output is flushed and, after 20000 ms without progress, the callback fails
// with text.
bool roomFor(size_t n, const char *text)
{
    if (bodyRoom() >= n)
        return true;
    if (elapsed(WRITE_TIMEOUT_MS))
        callbackFail(text, true);
    else
        bodyFlush();
    return false;
}

void write(const char *text, size_t n) { bodyWrite(text, uint16_t(n)); }

// The request target of the URL: the path and query after the host.
const char *urlTarget() { return cbState.workBuffer + cbState.pathPos; }

// INFLUXDB_V2: the first path segment of the URL (the organisation).
size_t influxOrg(const char **start)
{
    const char *t = urlTarget() + 1;
    *start = t;
    const char *e = strchr(t, '/');
    return e ? size_t(e - t) : strlen(t);
}

size_t buildTarget(char *out, size_t size)
{
    if (encoding() == CB_ENC_INFLUXDB_V2) {
        const char *org;
        size_t n = influxOrg(&org);
        char seg[CB_WORK_BUFFER_SIZE];
        memcpy(seg, org, n);
        seg[n] = 0;
        qStrFormat(out, size, "%s%s&bucket=%s&precision=s", INFLUX2_TARGET, seg, cbState.cfg.user);
    } else {
        qStrCopyN(out, size, urlTarget(), size - 1);
    }
    return strlen(out);
}

// ---- a GET's body as the query of its request target

// The brackets of a bracketed body, as the query holds them.
constexpr const char GET_OPEN[] = "%5b";
constexpr const char GET_CLOSE[] = "%5d";

// How a GET's body joins the target: '?' begins the query, '&' adds to
// the URL's own; nothing where the target already ends in either or the
// body brings its own '&', and nothing for an empty body.
const char *getQueryJoin(const char *target, size_t targetLength)
{
    const CallbackEncoder *e = encoder();
    if (callbackBody.length == 0 && !e->bracketed)
        return "";
    const char *query = static_cast<const char *>(memchr(target, '?', targetLength));
    if (!query)
        return "?";
    char last = target[targetLength - 1];
    if (last == '?' || last == '&' || (!e->bracketed && callbackBody.data[0] == '&'))
        return "";
    return "&";
}

// A FORM body is percent-encoded already; every other body is text whose
// bytes a request target may not hold are encoded, '%' among them.
UrlKeep getBodyKeep() { return encoding() == CB_ENC_FORM ? URL_KEEP_QUERY_ENCODED : URL_KEEP_QUERY; }

// The body from *pos on, encoded into out[0..size); *pos moves past the
// bytes taken. Returns the bytes written.
size_t getEncodeBody(char *out, size_t size, uint16_t *pos)
{
    size_t taken = 0;
    size_t n = callbackPercentEncode(out, 0, size, callbackBody.data + *pos, size_t(callbackBody.length - *pos),
                                     getBodyKeep(), &taken);
    *pos = uint16_t(*pos + taken);
    return n;
}

// The password text: what the settings keep of it, so that a restart,
// after which only the stored form is left, sends the same password. That
// is the plain secret's first 16 characters while it exists, else the
// stored bytes up to their first zero.
void passwordText(char *out, size_t size)
{
    const CallbackSettings &c = cbState.cfg;
    if (c.plainSecret[0]) {
        qStrCopyN(out, size, c.plainSecret, size - 1 < CALLBACK_STORED_PASSWORD ? size - 1 : CALLBACK_STORED_PASSWORD);
        return;
    }
    size_t n = 0;
    while (n < c.stored.length && n < 16 && n < size - 1 && c.stored.hash[n])
        n++;
    memcpy(out, c.stored.hash, n);
    out[n] = 0;
}

// Keeps the first 16 characters of a plain secret, padded with random
// bytes after a zero, as the stored form the settings file holds.
void keepPlainAsStored()
{
    const CallbackSettings &c = cbState.cfg;
    if (c.stored.length != 0 || !c.plainSecret[0])
        return;
    CredentialHash h{};
    size_t n = strlen(c.plainSecret);
    if (n > CALLBACK_STORED_PASSWORD) {
        n = CALLBACK_STORED_PASSWORD;
        LogStr("Callback: only the first 16 characters of the password are kept\n");
    }
    memcpy(h.hash, c.plainSecret, n);
    for (size_t i = n + 1; i < 16; i++)
        h.hash[i] = uint8_t(PrngNext());
    h.length = 16;
    callbackKeepStoredForm(&h);
}

// The whole request target of a GET with its body, as the request line
// has it (the digest's uri), cut to size - 1 bytes and terminated. False
// when it was cut.
bool getTargetWithBody(char *out, size_t size)
{
    size_t t = buildTarget(out, size);
    const CallbackEncoder *e = encoder();
    bool whole = true;
    auto add = [&](const char *text) {
        size_t k = strlen(text);
        if (t + k < size) {
            memcpy(out + t, text, k);
            t += k;
        } else {
            whole = false;
        }
    };
    add(getQueryJoin(out, t));
    if (e->bracketed)
        add(GET_OPEN);
    size_t keep = 1 + (e->bracketed ? sizeof GET_CLOSE - 1 : 0);
    uint16_t pos = 0;
    if (size > t + keep)
        t += getEncodeBody(out + t, size - t - keep, &pos);
    if (pos < callbackBody.length)
        whole = false;
    if (e->bracketed)
        add(GET_CLOSE);
    out[t] = 0;
    return whole;
}

// ---------------------------------------------------------------- what was sent

// For a test page that asked (callbackWatcherWantsSent): what the request
// under way sent, written to the page before its reply's status line as
// the page's room allows: "[Sent] " method and URL, then "[Body n bytes]"
// and the body up to "[End of body]" (a streamed API body is only named).
// The URL loses any user name and password before a '@' in its host; no
// header is shown, so neither credentials nor a token are.
uint32_t announcedLength();

struct SentReport {
    bool due;
    char head[CB_WORK_BUFFER_SIZE + 96];
    uint16_t headLength, headWritten;
    uint32_t bodyLength, bodyWritten; // of the body as sent (brackets included)
    bool bodyEnded;
    uint32_t waitingSince; // qTickMs when the status line began to wait for it (0 none)
};
SentReport sentReport;

constexpr char SENT_BODY_END[] = "\r\n[End of body]\r\n";

void prepareSent()
{
    sentReport.due = false;
    if (!callbackWatcherWantsSent())
        return;
    SentReport &r = sentReport;
    char target[CB_WORK_BUFFER_SIZE];
    if (isGet() && builtBody())
        getTargetWithBody(target, sizeof target);
    else
        buildTarget(target, sizeof target);
    char host[CB_WORK_BUFFER_SIZE];
    qStrCopyN(host, sizeof host, cbState.workBuffer, size_t(cbState.pathPos));
    const char *at = strrchr(host, '@');
    const char *shownHost = at ? at + 1 : host;
    int prefix = callbackSchemePrefixLength(cbState.scheme);
    int n = qStrFormat(r.head, sizeof r.head, "[Sent] %s %.*s%s%s\r\n", cbState.methodText, prefix, cbState.cfg.url,
                       shownHost, target);
    r.bodyLength = 0;
    if (!isGet() && n > 0) {
        int k =
            callbackIsApiEncoding(encoding())
                ? qStrFormat(r.head + n, sizeof r.head - size_t(n), "[Body: the hub's API, not shown]\r\n")
                : qStrFormat(r.head + n, sizeof r.head - size_t(n), "[Body %u bytes]\r\n", unsigned(announcedLength()));
        if (k > 0)
            n += k;
        if (!callbackIsApiEncoding(encoding()))
            r.bodyLength = announcedLength();
    }
    r.headLength = n > 0 ? uint16_t(n) : 0;
    r.headWritten = 0;
    r.bodyWritten = 0;
    r.bodyEnded = r.bodyLength == 0;
    r.waitingSince = 0;
    r.due = r.headLength > 0;
}

// The body as sent from byte at on, at most size bytes into out.
size_t sentBodyPiece(uint32_t at, char *out, size_t size)
{
    const CallbackEncoder *e = encoder();
    bool brackets = e && e->bracketed;
    size_t n = 0;
    uint32_t data = uint32_t(callbackBody.length);
    while (n < size && at < sentReport.bodyLength) {
        if (brackets && at == 0)
            out[n++] = '[';
        else if (brackets && at == data + 1)
            out[n++] = ']';
        else
            out[n++] = callbackBody.data[at - (brackets ? 1 : 0)];
        at++;
    }
    return n;
}

// Writes what the page has room for; true when the report is all written
// (or no page wants it any more).
bool pumpSent()
{
    SentReport &r = sentReport;
    while (r.due) {
        uint16_t room = callbackWatcherRoom();
        if (room == 0xFFFF || !callbackWatcherWantsSent()) {
            r.due = false;
            break;
        }
        char piece[CB_WORK_BUFFER_SIZE];
        size_t k = 0;
        if (r.headWritten < r.headLength) {
            k = r.headLength - r.headWritten;
            k = k < room ? k : room;
            if (k && callbackWatcherPut(r.head + r.headWritten, uint16_t(k)) == k)
                r.headWritten = uint16_t(r.headWritten + k);
        } else if (r.bodyWritten < r.bodyLength) {
            size_t want = room < sizeof piece ? room : sizeof piece;
            k = sentBodyPiece(r.bodyWritten, piece, want);
            if (k && callbackWatcherPut(piece, uint16_t(k)) == k)
                r.bodyWritten += uint32_t(k);
        } else if (!r.bodyEnded) {
            k = sizeof SENT_BODY_END - 1;
            if (room < k)
                return false;
            callbackWatcherPut(SENT_BODY_END, uint16_t(k));
            r.bodyEnded = true;
        } else {
            r.due = false;
        }
        if (k == 0 && r.due)
            return false;
    }
    return true;
}

// Before the status line is handled: true when the report is out, or it
// waited long enough (a page that reads slowly then sees where its body
// was cut).
bool sentReportDone()
{
    if (pumpSent())
        return true;
    SentReport &r = sentReport;
    uint32_t now = uint32_t(qTickMs());
    if (r.waitingSince == 0)
        r.waitingSince = now | 1;
    if (now - r.waitingSince < SENT_WAIT_MS)
        return false;
    char note[80];
    qStrFormat(note, sizeof note, "\r\n[%u more bytes not shown]%s", unsigned(r.bodyLength - r.bodyWritten),
               SENT_BODY_END);
    if (r.headWritten == r.headLength && r.bodyLength)
        callbackWatcherPut(note, uint16_t(strlen(note)));
    r.due = false;
    return true;
}

// ---------------------------------------------------------------- request

void stepTarget()
{
    char target[CB_WORK_BUFFER_SIZE];
    size_t n = buildTarget(target, sizeof target);
    if (!roomFor(n + 11, "timeout writing request"))
        return;
    write(target, n);
    callbackNoteProgress();
    callbackSetPos(0);
    callbackSetBodyStarted(false);
    prepareSent();
    if (isGet() && builtBody()) {
        callbackSetState(CB_BODY);
        return;
    }
    write(PROTOCOL, sizeof PROTOCOL - 1);
    callbackSetState(CB_HTTP_HOST);
}

void stepHost()
{
    size_t n = size_t(cbState.pathPos);
    if (!roomFor(n + 6, "timeout writing header"))
        return;
    write("Host: ", 6);
    write(cbState.workBuffer, n);
    if (callbackIsApiEncoding(encoding())) {
        if (cbState.scheme == CB_SCHEME_WS || cbState.scheme == CB_SCHEME_WSS) {
            callbackSetState(CB_WS_UPGRADE);
            return;
        }
        callbackStateFlags.fetch_or(CBF_MEASURE);
        callbackSetCounter(0);
    }
    callbackSetState(CB_HTTP_HEADERS);
}

void stepUpgrade()
{
    callbackMakeWsKey();
    int n = qStrFormat(lineBuffer, sizeof lineBuffer,
                       "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: %s\r\nSec-WebSocket-Key: %s\r\n"
                       "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n",
                       HUB_PRODUCT_NAME, cbState.wsKey);
    if (n <= 0 || !roomFor(size_t(n), "timeout writing header"))
        return;
    write(lineBuffer, size_t(n));
    bodyFlush();
    callbackNoteProgress();
    callbackSetState(CB_REPLY_STATUS);
}

uint32_t announcedLength()
{
    if (callbackIsApiEncoding(encoding()))
        return cbState.announcedLength;
    const CallbackEncoder *e = encoder();
    // A bracketed body is announced with its brackets.
    return uint32_t(callbackBody.length) + ((e && e->bracketed) ? 2u : 0u);
}

bool authFollows()
{
    uint8_t m = cbState.authMode;
    return cbState.cfg.user[0] && (m == CB_AUTH_BASIC || m == CB_AUTH_DIGEST || m == CB_AUTH_DIGEST_QOP);
}

void stepHeaders()
{
    size_t n = 0;
    auto add = [&](const char *text) {
        int k = qStrFormat(lineBuffer + n, sizeof lineBuffer - n, "%s", text);
        if (k > 0)
            n += size_t(k);
    };
    add("\r\nConnection: close\r\nUser-Agent: " HUB_PRODUCT_NAME "\r\n");
    if (encoding() == CB_ENC_INFLUXDB_V2) {
        // The token: the URL text after the organisation segment, then the
        // password text.
        const char *org;
        size_t k = influxOrg(&org);
        const char *token = org[k] == '/' ? org + k + 1 : "";
        char password[CALLBACK_SECRET_SIZE];
        keepPlainAsStored();
        passwordText(password, sizeof password);
        add("Authorization: Token ");
        add(token);
        add(password);
        add("\r\n");
    }
    if (!isGet()) {
        const CallbackEncoder *e = encoder();
        add("Content-Type: application/");
        add(e && e->contentType ? e->contentType : "json");
        char length[40];
        qStrFormat(length, sizeof length, "\r\nContent-Length: %u\r\n", unsigned(announcedLength()));
        add(length);
    } else if (!authFollows()) {
        add("\r\n");
    }
    if (!roomFor(n, "timeout writing header"))
        return;
    write(lineBuffer, n);
    bodyFlush();
    callbackNoteProgress();
    if (authFollows()) {
        forgetAuthLine();
        callbackSetState(CB_HTTP_AUTH);
    } else {
        callbackSetState(isGet() ? CB_REPLY_STATUS : CB_BODY);
    }
}

// Builds the Authorization line (and, for GET, the empty line that ends
// the head) into lineBuffer; false when the callback failed.
bool buildAuthLine()
{
    const CallbackSettings &c = cbState.cfg;
    size_t n = 0;
    if (cbState.authMode == CB_AUTH_BASIC) {
        char password[CALLBACK_SECRET_SIZE];
        keepPlainAsStored();
        passwordText(password, sizeof password);
        n = callbackBasicAuth(lineBuffer, sizeof lineBuffer, c.user, password);
        memset(password, 0, sizeof password);
    } else {
        // The uri is the request target exactly as the request line has it
        // (a GET's query body included). One that does not fit cannot be
        // answered at all: said at once, not after the write time-out.
        char uri[sizeof lineBuffer / 2];
        bool whole = true;
        if (isGet() && builtBody())
            whole = getTargetWithBody(uri, sizeof uri);
        else
            buildTarget(uri, sizeof uri);
        if (!whole) {
            callbackFail("request target too long for digest authorization", true);
            return false;
        }
        uint8_t ha1[16];
        if (c.plainSecret[0]) {
            qDigestHA1(ha1, c.user, c.plainSecret, cbState.realm);
            CredentialHash h{};
            memcpy(h.hash, ha1, 16);
            h.length = 16;
            callbackKeepStoredForm(&h);
        } else if (c.stored.length == 16) {
            memcpy(ha1, c.stored.hash, 16);
        } else {
            qDigestHA1(ha1, c.user, "", cbState.realm);
        }
        uint32_t count = cbState.digestCount;
        int len =
            qBuildDigestHeader(lineBuffer, sizeof lineBuffer, c.user, cbState.realm, ha1, cbState.nonce,
                               cbState.hasOpaque ? cbState.opaque : nullptr,
                               cbState.authMode == CB_AUTH_DIGEST_QOP ? &count : nullptr, cbState.methodText, uri);
        callbackSetDigestCount(count);
        memset(ha1, 0, sizeof ha1);
        if (len < 0) {
            callbackFail("unsupported auth method", false);
            return false;
        }
        n = size_t(len);
    }
    if (isGet() && n + 2 < sizeof lineBuffer) {
        memcpy(lineBuffer + n, "\r\n", 2);
        n += 2;
    }
    authLength = n;
    authWritten = 0;
    return true;
}

int stepAuth()
{
    if (authLength == 0 && !buildAuthLine())
        return 1;
    size_t left = authLength - authWritten;
    if (!roomFor(left < BODY_ROOM_MIN ? left : BODY_ROOM_MIN, "timeout writing auth")) {
        if (callbackGetState() != CB_HTTP_AUTH)
            forgetAuthLine();
        return 0;
    }
    size_t room = bodyRoom();
    size_t k = left < room ? left : room;
    write(lineBuffer + authWritten, k);
    authWritten += k;
    bodyFlush();
    callbackNoteProgress();
    if (authWritten < authLength)
        return 1;
    forgetAuthLine();
    callbackNoteAuthSent();
    callbackSetState(isGet() ? CB_REPLY_STATUS : CB_BODY);
    return 1;
}

// CB_BODY for a built body: the body in pieces; for GET it is the query.
int stepBuiltBody()
{
    const CallbackEncoder *e = encoder();
    uint16_t room = bodyRoom();
    if (room < BODY_ROOM_MIN) {
        if (elapsed(WRITE_TIMEOUT_MS))
            callbackFail("timeout writing body", true);
        else
            bodyFlush();
        return 0;
    }
    if (!cbState.bodyStarted) {
        if (isGet()) {
            // The query follows the target on the request line.
            char target[CB_WORK_BUFFER_SIZE];
            size_t t = buildTarget(target, sizeof target);
            const char *join = getQueryJoin(target, t);
            write(join, strlen(join));
            if (e->bracketed)
                write(GET_OPEN, sizeof GET_OPEN - 1);
        } else {
            write("\r\n", 2);
            if (e->bracketed)
                write("[", 1);
        }
        callbackSetBodyStarted(true);
        room = bodyRoom();
    }
    size_t n = 0;
    if (isGet()) {
        char piece[CB_BODY_PIECE];
        uint16_t pos = cbState.pos;
        n = getEncodeBody(piece, room < sizeof piece ? room : sizeof piece, &pos);
        callbackSetPos(pos);
        write(piece, n);
    } else {
        uint16_t left = uint16_t(callbackBody.length - cbState.pos);
        n = left < CB_BODY_PIECE ? left : CB_BODY_PIECE;
        if (n > room)
            n = room;
        bodyWrite(callbackBody.data + cbState.pos, uint16_t(n));
        callbackSetPos(uint16_t(cbState.pos + n));
    }
    if (n > 0)
        callbackNoteProgress();
    if (cbState.pos < callbackBody.length)
        return 1;
    if (isGet()) {
        char tail[sizeof GET_CLOSE + sizeof PROTOCOL];
        qStrFormat(tail, sizeof tail, "%s%s", e->bracketed ? GET_CLOSE : "", PROTOCOL);
        if (bodyRoom() < strlen(tail))
            return n > 0;
        write(tail, strlen(tail));
        bodyFlush();
        callbackSetState(CB_HTTP_HOST);
    } else {
        if (e->bracketed) {
            if (bodyRoom() < 1)
                return n > 0;
            write("]", 1);
        }
        bodyFlush();
        callbackNoteProgress();
        callbackSetState(CB_REPLY_STATUS);
    }
    return 1;
}

// ---------------------------------------------------------------- reply

// The channel has ended and no more of a line can come.
bool channelEnded()
{
    StrymLockGuard guard;
    return !StrymIsOpen(cbState.channel);
}

bool replyTooLong()
{
    if (nowMs() - cbState.replyTimer <= REPLY_LIMIT_MS)
        return false;
    callbackFail("reply too long", false);
    return true;
}

// Where the '\r' that ends the next line lies, looked for from `from` on;
// STRYM_NOT_FOUND while it has not arrived, the callback failed when the
// server closed or the wait ran out.
uint16_t awaitLineEnd(uint16_t from, uint32_t limitMs, const char *timeoutText, bool setErrorFlag)
{
    // The end is read before the bytes: the network thread stores the
    // last bytes a server sent before it marks the connection ended, so a
    // short reply and its close that come between the two looks are still
    // read, not taken for a close with nothing sent.
    bool ended = channelEnded();
    uint16_t at;
    {
        StrymLockGuard guard;
        at = StrymFindByte(plainHandle(), '\r', from, 0);
    }
    if (at == STRYM_NOT_FOUND) {
        if (ended)
            callbackFail("closed by server", false, false);
        else if (elapsed(limitMs))
            callbackFail(timeoutText, setErrorFlag);
    }
    return at;
}

// Reads the `at` bytes before a line end into workBuffer, cut to its size.
uint16_t readIntoWork(uint16_t at)
{
    char line[CB_WORK_BUFFER_SIZE];
    uint16_t n = at < CB_WORK_BUFFER_SIZE - 1 ? at : CB_WORK_BUFFER_SIZE - 1;
    {
        StrymLockGuard guard;
        n = StrymRead(plainHandle(), line, n);
    }
    callbackSetWork(line, n);
    return n;
}

// The status line of a 401, shown behind the refusal that its challenge
// may bring.
char refusalStatus[80];

void stepStatus()
{
    uint16_t at = awaitLineEnd(0, STATUS_TIMEOUT_MS, "timeout waiting for reply", true);
    if (at == STRYM_NOT_FOUND) {
        if (callbackGetState() == CB_REPLY_STATUS)
            pumpSent();
        return;
    }
    if (!sentReportDone())
        return;
    uint16_t n = readIntoWork(at);
    char *w = cbState.workBuffer;
    callbackNoteReplyStatus();
    bool marked = callbackWatcherWantsSent();
    if (marked) {
        char line[CB_WORK_BUFFER_SIZE + 16];
        int k = qStrFormat(line, sizeof line, "[Status] %s\r\n", w);
        if (k > 0)
            callbackWatcherPut(line, uint16_t(k));
    }
    if (n < 12 || strncmp(w, "HTTP/1.", 7) != 0 || w[8] != ' ') {
        callbackFail("bad reply header", false, false);
        return;
    }
    const char *code = w + 9;
    bool user = cbState.cfg.user[0] != 0;
    if (strncmp(code, "401", 3) == 0) {
        // Basic credentials just sent and refused: nothing in the challenge
        // can make sending them again succeed.
        bool refused = cbState.authSent && cbState.authMode == CB_AUTH_BASIC;
        qStrCopyN(refusalStatus, sizeof refusalStatus, w, sizeof refusalStatus - 1);
        if (callbackCountAuthReply() < AUTH_TRIES && user && !refused)
            callbackSetState(CB_AUTH_CHALLENGE);
        else
            callbackFailAuth(user ? CB_TEXT_CREDENTIALS_REFUSED : "authorization required", false);
    } else if (strncmp(code, "101", 3) == 0) {
        callbackSetState(CB_WS_REPLY_HEADERS);
    } else if (strncmp(code, "300", 3) == 0 || strncmp(code, "301", 3) == 0 || strncmp(code, "302", 3) == 0) {
        callbackSetState(CB_REDIRECT);
    } else if (code[0] == '2' && code[1] == '0' && isdigit(uint8_t(code[2])) && code[2] != '3') {
        callbackAuthAccepted();
        if (callbackReplyHooks.successStatus)
            callbackReplyHooks.successStatus();
        callbackSetState(CB_REPLY_HEADERS);
    } else {
        bool watched;
        {
            StrymLockGuard sguard;
            qLockGuard guard(cbState.lock);
            watched = cbState.watcher != nullptr;
            if (watched && !marked) {
                callbackWatcherPut(w, n);
                callbackWatcherPut("\r\n", 2);
            }
        }
        if (watched)
            callbackSetState(CB_REPLY_HEADERS);
        else
            callbackFail("request failed", false, false);
    }
}

const char *headerValue(const char *line, const char *name)
{
    size_t k = strlen(name);
    if (strncasecmp(line, name, k) != 0)
        return nullptr;
    const char *v = line + k;
    while (*v == ' ')
        v++;
    return v;
}

void checkChunked(const char *line)
{
    const char *v = headerValue(line, "Transfer-Encoding:");
    if (v && strncasecmp(v, "chunked", 7) == 0)
        callbackNoteChunked();
}

// "Content-Length:" with a decimal value; a value that is not one leaves
// the body to end at the server's close, as before there were lengths.
void checkLength(const char *line)
{
    const char *v = headerValue(line, "Content-Length:");
    if (!v || !isdigit(uint8_t(*v)))
        return;
    uint64_t length = 0;
    for (; isdigit(uint8_t(*v)); v++)
        if ((length = length * 10 + uint64_t(*v - '0')) > 0x7FFFFFFF)
            length = 0x7FFFFFFF;
    while (*v == ' ' || *v == '\t')
        v++;
    if (*v == 0)
        callbackNoteBodyLength(uint32_t(length));
}

void checkBodyFraming(const char *line)
{
    checkChunked(line);
    checkLength(line);
}

// The reply is over: the server may keep its connection open after the
// body it announced, and the next callback must not wait on it.
void endReply()
{
    callbackCloseChannel();
    callbackSetState(CB_IDLE);
}

// A body with a length that is read whole (a chunked one has none).
bool lengthBodyDone() { return cbState.chunkRemaining < 0 && cbState.bodyRemaining == 0; }

void toBody()
{
    callbackSetPos(0);
    callbackNoteProgress();
    // The body is read from the line end of the empty line on.
    if (cbState.chunkRemaining < 0 && cbState.bodyRemaining >= 0)
        callbackNoteBodyLength(uint32_t(cbState.bodyRemaining) + 2);
    if (lengthBodyDone()) {
        endReply();
        return;
    }
    callbackSetState(cbState.chunkRemaining >= 0 ? CB_REPLY_CHUNKED : CB_REPLY_BODY);
}

void failAuth()
{
    callbackFailAuth(cbState.cfg.user[0] ? CB_TEXT_CREDENTIALS_REFUSED : "authorization required", false);
}

// A header line was taken in this step: the next may be there already,
// so the engine steps again rather than waiting.
bool headerTaken = false;

// The opening of every state that reads reply headers: reads "\r\n" and
// the next header line into workBuffer. True with *line (the header, after
// that "\r\n") and *length (its length) when there is one to look at; false
// while it is incomplete or the callback failed, and at the empty line that
// ends the headers, where atEnd runs.
bool nextReplyHeader(void (*atEnd)(), const char **line, int *length)
{
    if (replyTooLong())
        return false;
    uint16_t at = awaitLineEnd(2, READ_TIMEOUT_MS, "timeout reading header", false);
    if (at == STRYM_NOT_FOUND)
        return false;
    int n = readIntoWork(at);
    callbackNoteProgress();
    headerTaken = true;
    if (n == 2) {
        atEnd();
        return false;
    }
    *line = cbState.workBuffer + 2;
    *length = n - 2;
    return true;
}

// A digest challenge that says the nonce of the request expired
// (stale=true, quoted or not): the password itself was not refused.
bool challengeIsStale(const char *line)
{
    for (const char *p = line; (p = strcasestr(p, "stale=")) != nullptr; p += 6) {
        const char *v = p + 6;
        if (*v == '"')
            v++;
        if (strncasecmp(v, "true", 4) == 0)
            return true;
    }
    return false;
}

void stepChallenge()
{
    const char *line;
    int n;
    if (!nextReplyHeader(failAuth, &line, &n))
        return;
    // The parser cuts the line into its fields in place: a copy of it.
    char challenge[CB_WORK_BUFFER_SIZE];
    memcpy(challenge, line, size_t(n) + 1);
    char *scheme, *realm, *qop, *nonce, *opaque;
    if (qParseDigestChallenge(challenge, size_t(n), &scheme, &realm, &qop, &nonce, &opaque) != 0)
        return;
    uint8_t mode = CB_AUTH_NONE;
    if (strcasecmp(scheme, "Basic") == 0)
        mode = CB_AUTH_BASIC;
    else if (strcasecmp(scheme, "Digest") == 0)
        mode = qop[0] == 0 ? CB_AUTH_DIGEST : qDigestQopHasAuth(qop) ? CB_AUTH_DIGEST_QOP : CB_AUTH_NONE;
    if (mode == CB_AUTH_NONE) {
        // A challenge the hub cannot answer refuses it as surely as a wrong
        // password does.
        callbackFailAuth("unsupported auth method", false);
        return;
    }
    bool stale = mode != CB_AUTH_BASIC && challengeIsStale(line);
    callbackTakeChallenge(mode, realm, nonce, opaque);
    // A 401 to the credentials just sent refuses them: sending them again
    // at once only adds to the server's count of failures (and gets the hub
    // banned where that count is watched). The back-off decides when they
    // are tried again. Only a digest nonce that merely expired is answered
    // again, with the new nonce.
    if (cbState.authSent && !stale) {
        callbackSetWork(refusalStatus, strlen(refusalStatus));
        failAuth();
        return;
    }
    callbackSetWork("", 0);
    // Again on a new connection, answering the challenge.
    callbackCloseChannel();
    callbackStateFlags.fetch_or(CBF_PENDING);
    callbackSetState(CB_START);
}

// The end of a 101 reply's headers: on to the hand-over only when they
// carried the right accept value.
void endWsHeaders()
{
    if (callbackStateFlags.load() & CBF_WS_ACCEPT_OK) {
        callbackAuthAccepted();
        callbackSetState(CB_WS_DRAIN);
    } else
        callbackFail("Server does not support websocket", false, false);
}

void stepWsHeaders()
{
    const char *line;
    int n;
    if (!nextReplyHeader(endWsHeaders, &line, &n))
        return;
    checkChunked(line);
    if (n > 22)
        if (const char *v = headerValue(line, "Sec-WebSocket-Accept:")) {
            int len = int(strlen(v));
            while (len > 0 && v[len - 1] == ' ')
                len--;
            if (callbackCheckWsAccept(v, len))
                callbackStateFlags.fetch_or(CBF_WS_ACCEPT_OK);
        }
}

// CB_REPLY_HEADERS: the headers of a reply whose body is read, looked at
// only for the chunked transfer coding.
void stepReplyHeaders()
{
    const char *line;
    int n;
    if (nextReplyHeader(toBody, &line, &n))
        checkBodyFraming(line);
}

void stepRedirect()
{
    const char *line;
    int n;
    if (!nextReplyHeader(toBody, &line, &n))
        return;
    checkBodyFraming(line);
    const char *v = n > 10 ? headerValue(line, "Location:") : nullptr;
    if (!v)
        return;
    char target[CB_WORK_BUFFER_SIZE];
    if (callbackCountRedirect() > CB_MAX_REDIRECTS ||
        !callbackRedirectTarget(cbState.cfg.url, v, target, sizeof target)) {
        callbackFail("unsupported http redirect", false);
        return;
    }
    callbackRedirectTo(target);
    callbackCloseChannel();
    callbackSetState(CB_CONNECT);
}

uint16_t readableBytes()
{
    StrymLockGuard guard;
    return StrymRxAvail(plainHandle());
}

// The reply parser, or the stand-in that shows the body to the watcher and
// drops it.
uint16_t parseBody(uint16_t n)
{
    if (callbackReplyHooks.parse)
        return callbackReplyHooks.parse(n);
    char piece[CB_WORK_BUFFER_SIZE];
    uint16_t room = callbackWatcherRoom();
    if (room == 0)
        return 0;
    uint16_t k = n < sizeof piece ? n : uint16_t(sizeof piece);
    if (k > room)
        k = room;
    {
        StrymLockGuard guard;
        k = StrymRead(plainHandle(), piece, k);
    }
    callbackWatcherPut(piece, k);
    return k;
}

int stepPlainBody()
{
    if (lengthBodyDone()) {
        endReply();
        return 1;
    }
    if (replyTooLong())
        return 0;
    uint16_t avail = readableBytes();
    if (cbState.bodyRemaining >= 0 && uint32_t(cbState.bodyRemaining) < avail)
        avail = uint16_t(cbState.bodyRemaining);
    int progress = 0;
    if (avail > 0) {
        setConnectedBit();
        callbackNoteProgress();
        uint16_t used = parseBody(avail);
        callbackChunkConsumed(used);
        progress = used > 0;
        if (callbackGetState() == CB_REPLY_BODY && lengthBodyDone()) {
            endReply();
            return 1;
        }
    }
    if (callbackGetState() == CB_REPLY_BODY && elapsed(READ_TIMEOUT_MS))
        callbackFail("timeout reading body", false, false);
    return progress;
}

int stepChunkedBody()
{
    if (replyTooLong())
        return 0;
    if (elapsed(READ_TIMEOUT_MS)) {
        callbackFail("timeout reading chunks", false, false);
        return 0;
    }
    if (cbState.chunkRemaining == 0) {
        uint32_t size;
        int r = callbackReadChunkSize(&size);
        if (r == 0) {
            if (channelEnded() && readableBytes() == 0)
                callbackFail("closed by server", false, false);
            return 0;
        }
        if (r < 0) {
            callbackFail("bad chunk size", false, false);
            return 1;
        }
        setConnectedBit();
        callbackNoteProgress();
        if (size == 0) {
            callbackCloseChannel();
            callbackSetState(CB_IDLE);
            return 1;
        }
        callbackStartChunk(size);
        return 1;
    }
    uint16_t avail = readableBytes();
    if (avail == 0)
        return 0;
    uint16_t n = uint32_t(cbState.chunkRemaining) < avail ? uint16_t(cbState.chunkRemaining) : avail;
    uint16_t used = parseBody(n);
    callbackChunkConsumed(used);
    if (used)
        callbackNoteProgress();
    return used > 0;
}

void stepWsDrain()
{
    if (readableBytes() < 2) {
        if (elapsed(READ_TIMEOUT_MS))
            callbackFail("timeout reading header", false);
        return;
    }
    // Only the line end of the empty line: what follows it is already the
    // server's first frame.
    StrymLockGuard guard;
    StrymRead(plainHandle(), nullptr, 2);
    callbackSetState(CB_WS_HANDOVER);
}

// The callback credential the hub signs with in the WebSocket's own
// authentication ("ws" user: MD5 of "ws:" serial ":" secret).
uint8_t wsHa1[16];

void stepWsHandover()
{
    int n = StrymChannel(cbState.channel);
    StrymHandle meta = StrymMake(n, StrymTcpchan(cbState.channel), STRYM_KIND_META);
    const CallbackSettings &c = cbState.cfg;
    if (strcmp(c.user, "ws") == 0 && c.stored.length == 16) {
        memcpy(wsHa1, c.stored.hash, 16);
        WsSetCallbackHa1(wsHa1);
    } else {
        WsSetCallbackHa1(nullptr);
    }
    callbackPostHandOver(meta);
}

int stepCommand()
{
    if (callbackReplyHooks.commandStep)
        return callbackReplyHooks.commandStep();
    callbackSetState(cbState.chunkRemaining >= 0 ? CB_REPLY_CHUNKED : CB_REPLY_BODY);
    return 1;
}

int stepStreamed()
{
    const CallbackEncoder *e = encoder();
    if (e && e->build && callbackGetState() == CB_BODY)
        return stepBuiltBody();
    if (e && e->streamStep)
        return e->streamStep();
    callbackFail("unsupported encoding", true);
    return 1;
}

} // namespace

void cbHttpFlushSent() { pumpSent(); }

int cbHttpStep()
{
    // A line a callback left half written (ended meanwhile) may hold Basic
    // credentials: it goes once the next exchange steps.
    if (authLength != 0 && callbackGetState() != CB_HTTP_AUTH)
        forgetAuthLine();
    headerTaken = false;
    switch (callbackGetState()) {
    case CB_HTTP_TARGET:
        stepTarget();
        if (callbackGetState() == CB_HTTP_HOST)
            stepHost();
        return 1;
    case CB_HTTP_HOST:
        stepHost();
        return 0;
    case CB_WS_UPGRADE:
        stepUpgrade();
        return 0;
    case CB_HTTP_HEADERS:
        stepHeaders();
        return 0;
    case CB_HTTP_AUTH:
        return stepAuth();
    case CB_BODY:
    case CB_API_BODY:
    case CB_PADDING:
        return stepStreamed();
    case CB_WS_REPLY_HEADERS:
        stepWsHeaders();
        return headerTaken;
    case CB_REPLY_STATUS:
        stepStatus();
        return 0;
    case CB_REPLY_HEADERS:
        stepReplyHeaders();
        return headerTaken;
    case CB_AUTH_CHALLENGE:
        stepChallenge();
        return headerTaken;
    case CB_REDIRECT:
        stepRedirect();
        return headerTaken;
    case CB_REPLY_BODY:
        return stepPlainBody();
    case CB_WS_DRAIN:
        stepWsDrain();
        if (callbackGetState() == CB_WS_HANDOVER)
            stepWsHandover();
        return 0;
    case CB_WS_HANDOVER:
        stepWsHandover();
        return 0;
    case CB_WS_ACTIVE:
        return 0;
    case CB_REPLY_CHUNKED:
        return stepChunkedBody();
    case CB_REPLY_COMMAND:
        return stepCommand();
    default:
        return 0;
    }
}

int callbackReadChunkSize(uint32_t *size)
{
    uint16_t at;
    {
        StrymLockGuard guard;
        at = StrymFindByte(plainHandle(), '\n', 2, 0);
    }
    if (at == STRYM_NOT_FOUND)
        return 0;
    char line[11] = {};
    uint16_t keep = at + 1 < 10 ? uint16_t(at + 1) : 10;
    {
        StrymLockGuard guard;
        StrymRead(plainHandle(), line, keep);
        StrymRead(plainHandle(), nullptr, uint16_t(at + 1 - keep));
    }
    if (line[0] != '\r' || line[1] != '\n')
        return -1;
    line[0] = '0';
    line[1] = 'x';
    line[strcspn(line, "\r\n ;")] = 0;
    if (!isxdigit(uint8_t(line[2])))
        return -1;
    for (const char *p = line + 2; *p; p++)
        if (!isxdigit(uint8_t(*p)))
            return -1;
    *size = ParseUint(line);
    return 1;
}

size_t callbackBasicAuth(char *buf, size_t size, const char *user, const char *password)
{
    char text[49];
    qStrFormat(text, sizeof text, "%s:%s", user, password);
    char b64[100];
    size_t n = Base64Encode(text, strlen(text), b64, sizeof b64 - 1);
    b64[n] = 0;
    memset(text, 0, sizeof text);
    int len = qStrFormat(buf, size, "Authorization: Basic %s\r\n", b64);
    memset(b64, 0, sizeof b64);
    return len > 0 ? size_t(len) : 0;
}

void callbackMakeWsKey()
{
    uint8_t seed[8];
    uint32_t r = PrngNext();
    uint32_t t = uint32_t(qTickMs());
    memcpy(seed, &r, 4);
    memcpy(seed + 4, &t, 4);
    qMd5Context ctx;
    qMd5Start(&ctx);
    qMd5Feed(&ctx, seed, sizeof seed);
    qMd5Feed(&ctx, cbState.cfg.url, strlen(cbState.cfg.url));
    uint8_t digest[16];
    qMd5Finish(&ctx, digest);
    char key[CB_WS_KEY_SIZE];
    size_t n = Base64Encode(digest, sizeof digest, key, CB_WS_KEY_SIZE - 1);
    callbackSetWsKey(key, uint16_t(n));
}

int callbackCheckWsAccept(const char *value, int len)
{
    if (len >= 80) {
        LogPrintf("Bad WebSocket header (%d)\n", len);
        return 0;
    }
    char expected[Q_WS_ACCEPT_LEN + 1];
    size_t n = qWsAcceptValue(cbState.wsKey, strlen(cbState.wsKey), expected);
    return n > 0 && len == int(n) && memcmp(value, expected, n) == 0 ? 1 : 0;
}

bool callbackRedirectTarget(const char *url, const char *location, char *out, size_t size)
{
    int prefix = callbackSchemePrefixLength(callbackUrlSchemeOf(url));
    const char *rest = url + prefix;
    int n;
    if (strncasecmp(location, "http://", 7) == 0)
        n = qStrFormat(out, size, "%s", location + 7);
    else if (strncasecmp(location, "https://", 8) == 0)
        n = qStrFormat(out, size, "%s", location + 8);
    else if (location[0] == '/')
        n = qStrFormat(out, size, "%.*s%s", int(strcspn(rest, "/")), rest, location);
    else
        n = qStrFormat(out, size, "%s%s", rest, location);
    if (n <= 0 || strlen(out) != size_t(n))
        return false;
    // A bare host names its root.
    if (!strchr(out, '/')) {
        if (size_t(n) + 1 >= size)
            return false;
        out[n] = '/';
        out[n + 1] = 0;
    }
    return true;
}

void callbackKeepPlainAsStored() { keepPlainAsStored(); }
