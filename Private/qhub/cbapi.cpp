// The API body (CB_BODY, CB_API_BODY and CB_PADDING of the engine for the
// two API encodings) and the firmware pre-pass of the compact form
// (CB_JZON_PREPASS).
#include "qhub/cbapi.h"

#include "qapi/qdigest.h"
#include "qapi/qhash.h"
#include "qapi/qjson.h"
#include "qapi/qutil.h"
#include "qhub/cbencode.h"
#include "qhub/cbreply.h"
#include "qhub/cbring.h"
#include "qhub/cbstate.h"
#include "qhub/lo0client.h"

#include <cstring>

namespace {

constexpr uint16_t ANSWER_PIECE = 511; // most bytes of a loopback answer a step
constexpr uint16_t BASE64_GROUPS = 73; // most Base64 groups a step (219 input bytes)
constexpr uint16_t PAD_PIECE = 512;    // most blanks a step
// The head of a loopback answer: "OK\r\n", at most two header lines (a
// content encoding and length, or a device's own header lines, each ending
// within HEAD_LINE_MAX bytes), the empty line.
constexpr int HEAD_LINES_MAX = 2;
constexpr uint8_t HEAD_LINE_MAX = 128;
constexpr size_t HEAD_SEEN_SIZE = 40;
// A key text: closing quote, "\n,\"", a cbdata text (at most a reply line)
// escaped, "\":" and the value's opening.
constexpr size_t KEY_SIZE = 8 + CB_REPLY_LINE_MAX * QJS_ESCAPE_MAX + 8;
constexpr size_t ITEM_TEXT_SIZE = CB_REPLY_LINE_MAX + 1;
// A firmware release as sent in a query: every byte may become %xx.
constexpr size_t FW_QUERY_SIZE = 4 + 3 * REPLY_CACHE_DATA + 1;
constexpr size_t FW_KEY_SIZE = 4 + QJS_ESCAPE_MAX * REPLY_CACHE_DATA + 1;
constexpr size_t SERIAL_SIZE = 20;
constexpr size_t PREPASS_COLLECT = CB_WORK_BUFFER_SIZE;

enum RelayMode : uint8_t { RELAY_RAW = 0, RELAY_STRING = 1, RELAY_BASE64 = 2 };
enum ItemPhase : uint8_t { PHASE_KEY, PHASE_HEAD, PHASE_BODY, PHASE_END };
enum ListPhase : uint8_t { LIST_DEVICES, LIST_CBDATA, LIST_DONE };

uint32_t nowMs() { return uint32_t(qTickMs()); }
bool elapsedSince(uint32_t t, uint32_t limit) { return int32_t(nowMs() - t) > int32_t(limit); }

// ---------------------------------------------------------------- the head of a loopback answer

enum HeadPhase : uint8_t {
    HEAD_OK = 0,         // reading "OK\r\n"
    HEAD_LINE_START = 1, // at the start of a line
    HEAD_IN_LINE = 2,    // inside a header line
};

// Reads "OK\r\n", up to two header lines and the empty line, a byte at a
// time as they arrive; what it saw is kept for the log.
struct HeadReader {
    HeadPhase phase;
    uint8_t lineLength;
    uint8_t lines;
    uint8_t seenLength;
    char seen[HEAD_SEEN_SIZE];
};

void headReset(HeadReader &h) { memset(&h, 0, sizeof h); }

// 1 when the body begins, 0 while more is needed, -1 when the answer is no
// "OK" answer. *taken: the bytes read in this call.
int headRead(HeadReader &h, int *taken)
{
    char c;
    *taken = 0;
    while (lo0Read(&c, 1) == 1) {
        ++*taken;
        if (h.seenLength < HEAD_SEEN_SIZE - 1)
            h.seen[h.seenLength++] = c;
        h.seen[h.seenLength] = 0;
        if (h.phase == HEAD_OK) {
            if (c != "OK\r\n"[h.seenLength - 1])
                return -1;
            if (h.seenLength == 4)
                h.phase = HEAD_LINE_START;
        } else if (h.phase == HEAD_LINE_START && h.lineLength == 0 && c == '\r') {
            h.lineLength = 1;
        } else if (h.phase == HEAD_LINE_START && h.lineLength == 1) {
            if (c == '\n')
                return 1;
            return -1;
        } else {
            // A header line of the loopback answer (a content encoding, a
            // device's own header): skipped.
            if (h.phase == HEAD_LINE_START) {
                if (++h.lines > HEAD_LINES_MAX)
                    return -1;
                h.phase = HEAD_IN_LINE;
                h.lineLength = 0;
            }
            if (++h.lineLength > HEAD_LINE_MAX)
                return -1;
            if (c == '\n') {
                h.phase = HEAD_LINE_START;
                h.lineLength = 0;
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------- small texts

// Query form of a cache value: letters, digits, '.', '-' and '_' as they
// are, every other byte as %xx, so that a value a server sent cannot
// change the request.
void fwQuery(char *out, const ReplyCacheRow *row)
{
    size_t n = 0;
    if (row) {
        memcpy(out, "?fw=", 4);
        n = callbackPercentEncode(out, 4, FW_QUERY_SIZE - 1, row->data, row->length, URL_KEEP_UNRESERVED);
    }
    out[n] = 0;
}

// Key form of the same hint: the value as a JSON string's content.
void fwKey(char *out, const ReplyCacheRow *row)
{
    size_t n = 0;
    if (row) {
        memcpy(out, "?fw=", 4);
        n = qJsonEscape(out, 4, FW_KEY_SIZE - 1, row->data, row->length, QJS_ESC_BYTES);
    }
    out[n] = 0;
}

// The hub's hint: row 0 when the cache is not frozen and row 0 is the
// hub's.
bool hubHint(ReplyCacheRow *row)
{
    return !replyCacheFrozen() && replyCacheRow(0, row) && row->key == qHubSerialRef.load();
}

bool deviceHint(qHashRef serial, ReplyCacheRow *row) { return !replyCacheFrozen() && replyCacheFind(serial, row); }

// Serial (text and reference) of white page i; false past the last one.
bool whitePage(uint16_t i, char serial[SERIAL_SIZE], qHashRef *ref)
{
    qLockGuard guard(qWhitePagesLock);
    qBlockRef page = qHashBlockAdvance(qWhitePagesFirst(), i);
    if (page == 0)
        return false;
    serial[0] = 0;
    if (qWhitePageSerialAndName(page, serial, nullptr) != 0)
        return false;
    *ref = qHashRef(qWhitePageField(page, Q_WPF_SERIAL));
    return true;
}

bool isHub(const char *serial) { return strcmp(serial, hubSerialNumber) == 0; }

// A request target as lo0 takes it: blanks, control bytes and bytes above
// 0x7E as %xx, so that the request line stays one line.
size_t targetEncode(char *out, size_t size, const char *text)
{
    if (size == 0)
        return 0;
    size_t length = strlen(text), taken = 0;
    size_t n = callbackPercentEncode(out, 0, size - 1, text, length, URL_KEEP_VISIBLE, &taken);
    if (taken < length)
        return 0;
    out[n] = 0;
    return n;
}

// ---------------------------------------------------------------- the body's state

struct ApiBody {
    ItemPhase phase;
    ListPhase list;
    bool closeString; // the item before was a string: its quote closes at the next key
    char key[KEY_SIZE];
    uint16_t keyLength;
    uint16_t keyWritten;
    HeadReader head;
    uint32_t itemStart; // when the current item's request went out
};
ApiBody api;

bool measuring() { return callbackStateFlags.load() & CBF_MEASURE; }
bool signing() { return !measuring() && cbState.authMode == CB_AUTH_SIGNATURE; }

RelayMode relayMode()
{
    uint32_t f = callbackStateFlags.load();
    return (f & CBF_API_BASE64) ? RELAY_BASE64 : (f & CBF_API_STRING) ? RELAY_STRING : RELAY_RAW;
}

void setRelayMode(RelayMode m)
{
    callbackStateFlags.fetch_and(~uint32_t(CBF_API_STRING | CBF_API_BASE64));
    if (m == RELAY_STRING)
        callbackStateFlags.fetch_or(CBF_API_STRING);
    else if (m == RELAY_BASE64)
        callbackStateFlags.fetch_or(CBF_API_BASE64);
}

// The sending pass may not pass the announced length: n more bytes must
// leave room for the longest end. false (the callback failed) when not.
bool withinAnnounced(size_t n)
{
    if (measuring() || size_t(cbState.counter) >= n + CB_API_END_MAX)
        return true;
    lo0Close();
    callbackFail("api body too long", true);
    return false;
}

// Writes body bytes (counted, or sent and signed).
void emit(const void *data, size_t n)
{
    if (n == 0)
        return;
    bodyWrite(data, uint16_t(n));
    if (signing())
        callbackSignFeed(data, n);
}

// A wait for room: true when room for the body states is there. After the
// time-out the callback fails with text.
bool haveRoom(const char *text)
{
    if (bodyRoom() >= CB_API_ROOM_MIN)
        return true;
    if (elapsedSince(cbState.stepTimer, CB_API_TIMEOUT_MS))
        callbackFail(text, true);
    else
        bodyFlush();
    return false;
}

void progressed() { callbackNoteProgress(); }

// Puts the item's request on lo0 and makes key its key text: true when it
// went out.
bool startItem(const char *request, size_t requestLength)
{
    const char *error = nullptr;
    if (callbackOpenLo0(&error) != 0)
        return false;
    if (lo0Write(request, uint16_t(requestLength)) != requestLength) {
        lo0Close();
        return false;
    }
    headReset(api.head);
    api.keyWritten = 0;
    api.phase = PHASE_KEY;
    api.itemStart = nowMs();
    progressed();
    return true;
}

// The key text begins with the quote that closes a string item before it.
size_t keyStart()
{
    size_t n = 0;
    if (api.closeString)
        api.key[n++] = '"';
    return n;
}

// Next device (white pages after the hub): true when its request is out.
bool nextDevice()
{
    char serial[SERIAL_SIZE];
    qHashRef ref = -1;
    for (;;) {
        callbackSetItemIndex(uint16_t(cbState.itemIndex + 1));
        if (!whitePage(cbState.itemIndex, serial, &ref))
            break;
        if (isHub(serial))
            continue;
        ReplyCacheRow row;
        bool hint = deviceHint(ref, &row);
        char query[FW_QUERY_SIZE], keyHint[FW_KEY_SIZE];
        fwQuery(query, hint ? &row : nullptr);
        fwKey(keyHint, hint ? &row : nullptr);
        char request[CB_COMMAND_REQUEST_MAX];
        int r = qStrFormat(request, sizeof request, "GET /bySerial/%s/api.json%s \r\n\r\n", serial, query);
        if (r <= 0 || size_t(r) >= sizeof request)
            continue;
        size_t k = keyStart();
        int w = qStrFormat(api.key + k, KEY_SIZE - k, "\n,\"/bySerial/%s/api.json%s\":\r\n", serial, keyHint);
        if (w <= 0)
            continue;
        if (!startItem(request, size_t(r)))
            return false;
        api.keyLength = uint16_t(k + size_t(w));
        setRelayMode(RELAY_RAW);
        return true;
    }
    api.list = LIST_CBDATA;
    return false;
}

// Next cbdata text: true when its request is out. A text whose request
// does not fit lo0 is left out (in both passes alike).
bool nextCbdata()
{
    char text[ITEM_TEXT_SIZE];
    uint16_t cursor = cbState.itemKey;
    while (cbDataNext(&cursor, text, sizeof text)) {
        callbackSetItemKey(cursor);
        char target[CB_COMMAND_REQUEST_MAX];
        size_t t = targetEncode(target, sizeof target, text);
        char request[CB_COMMAND_REQUEST_MAX];
        int r = t ? qStrFormat(request, sizeof request, "GET %s \r\n\r\n", target) : 0;
        if (r <= 0 || size_t(r) >= sizeof request)
            continue;
        CbItemKind kind = callbackApiItemKind(text);
        size_t k = keyStart();
        memcpy(api.key + k, "\n,\"", 3);
        k += 3;
        k = qJsonEscape(api.key, k, KEY_SIZE - 8, text, strlen(text), QJS_ESC_BYTES);
        const char *open = kind == CB_ITEM_JSON ? "\":\r\n" : kind == CB_ITEM_STRING ? "\":\"" : "\":\"64#";
        size_t o = strlen(open);
        memcpy(api.key + k, open, o);
        if (!startItem(request, size_t(r)))
            return false;
        api.keyLength = uint16_t(k + o);
        setRelayMode(kind == CB_ITEM_JSON ? RELAY_RAW : kind == CB_ITEM_STRING ? RELAY_STRING : RELAY_BASE64);
        return true;
    }
    api.list = LIST_DONE;
    return false;
}

// After an item: the next one, or the end when none is left (or lo0 is
// busy).
void nextItem()
{
    api.closeString = relayMode() != RELAY_RAW;
    if (api.list == LIST_DEVICES && nextDevice())
        return;
    if (api.list == LIST_CBDATA && nextCbdata())
        return;
    api.phase = PHASE_END;
}

// ---------------------------------------------------------------- CB_BODY

int stepStart()
{
    if (!haveRoom("timeout writing api"))
        return 0;
    const char *error = nullptr;
    if (callbackOpenLo0(&error) != 0) {
        if (elapsedSince(cbState.stepTimer, CB_API_TIMEOUT_MS))
            callbackFail("localhost timeout", false);
        return 0;
    }
    ReplyCacheRow row;
    bool hint = hubHint(&row);
    char query[FW_QUERY_SIZE], keyHint[FW_KEY_SIZE];
    fwQuery(query, hint ? &row : nullptr);
    fwKey(keyHint, hint ? &row : nullptr);
    char request[CB_COMMAND_REQUEST_MAX];
    int r = qStrFormat(request, sizeof request, "GET /api.json%s \r\n\r\n", query);
    if (r <= 0 || lo0Write(request, uint16_t(r)) != uint16_t(r)) {
        lo0Close();
        callbackFail("localhost timeout", false);
        return 1;
    }
    // The empty line that ends the headers: not part of the body.
    bodyWrite("\r\n", 2);
    callbackSetCounter(measuring() ? 0 : cbState.announcedLength);
    if (signing())
        callbackSignStart();
    int k = replyCacheFrozen()
                ? qStrFormat(api.key, KEY_SIZE, "{\"/api.json%s\":\r\n", keyHint)
                : qStrFormat(api.key, KEY_SIZE, "{\"serial\":\"%s\",\"/api.json%s\":\r\n", hubSerialNumber, keyHint);
    api.keyLength = uint16_t(k > 0 ? k : 0);
    api.keyWritten = 0;
    api.phase = PHASE_KEY;
    api.list = LIST_DEVICES;
    api.closeString = false;
    api.itemStart = nowMs();
    headReset(api.head);
    callbackStateFlags.fetch_and(~uint32_t(CBF_PENDING | CBF_API_STRING | CBF_API_BASE64));
    callbackSetItemIndex(0);
    callbackSetItemKey(0);
    progressed();
    callbackSetState(CB_API_BODY);
    return 1;
}

// ---------------------------------------------------------------- CB_API_BODY

int writeKey()
{
    uint16_t room = bodyRoom();
    uint16_t left = uint16_t(api.keyLength - api.keyWritten);
    uint16_t n = left < room ? left : room;
    if (!withinAnnounced(n))
        return 1;
    emit(api.key + api.keyWritten, n);
    api.keyWritten = uint16_t(api.keyWritten + n);
    if (api.keyWritten == api.keyLength)
        api.phase = PHASE_HEAD;
    progressed();
    return 1;
}

void failItem()
{
    // What the answer began with goes to the log: the bytes judged and
    // what has already arrived after them.
    HeadReader &h = api.head;
    h.seenLength = uint8_t(h.seenLength + lo0Read(h.seen + h.seenLength, uint16_t(HEAD_SEEN_SIZE - 1 - h.seenLength)));
    h.seen[h.seenLength] = 0;
    callbackSetWork(h.seen, strlen(h.seen));
    cbDataClear();
    lo0Close();
    callbackFail("device request failed", false, false);
}

int readHead()
{
    int taken = 0;
    int r = headRead(api.head, &taken);
    if (r < 0 || (r == 0 && lo0IsDone())) {
        failItem();
        return 1;
    }
    if (r == 0) {
        if (taken)
            progressed();
        return taken > 0;
    }
    api.phase = PHASE_BODY;
    progressed();
    return 1;
}

// One piece of the answer's body, as the item's mode asks.
int relayPiece()
{
    uint16_t room = bodyRoom();
    uint16_t avail = lo0Available();
    if (avail == 0)
        return 0;
    uint16_t limit = room < ANSWER_PIECE ? room : ANSWER_PIECE;
    uint8_t in[ANSWER_PIECE];
    char out[BASE64_GROUPS * 4 + 4 > ANSWER_PIECE ? BASE64_GROUPS * 4 + 4 : ANSWER_PIECE];
    size_t produced = 0;
    uint16_t n;
    switch (relayMode()) {
    case RELAY_RAW:
        n = avail < limit ? avail : limit;
        produced = lo0Read(out, n);
        break;
    case RELAY_STRING: {
        // Only as many bytes as fit escaped.
        uint16_t max = uint16_t(limit / QJS_ESCAPE_MAX);
        n = avail < max ? avail : max;
        n = lo0Read(in, n);
        produced = qJsonEscape(out, 0, sizeof out, in, n, QJS_ESC_BYTES);
        break;
    }
    default: {
        uint16_t groups = uint16_t(limit / 4);
        if (groups > BASE64_GROUPS)
            groups = BASE64_GROUPS;
        uint16_t max = uint16_t(groups * 3);
        n = avail < max ? avail : max;
        // Whole groups, but for the last bytes of the answer.
        bool last = n == avail && lo0IsIdle();
        if (!last)
            n = uint16_t(n - n % 3);
        if (n == 0)
            return 0;
        n = lo0Read(in, n);
        produced = Base64Encode(in, n, out, sizeof out);
        break;
    }
    }
    if (!withinAnnounced(produced))
        return 1;
    emit(out, produced);
    progressed();
    return 1;
}

// The end: the closing quote of a string item, then the signature or the
// closing brace. The sending pass signs what the receiver will check: the
// body with the secret's hexadecimal form in place of the signature, and
// the blanks that pad it to the announced length.
int writeEnd()
{
    char end[CB_API_END_MAX + 1];
    size_t n = 0;
    if (relayMode() != RELAY_RAW)
        end[n++] = '"';
    bool sign = cbState.authMode == CB_AUTH_SIGNATURE;
    size_t digits = 0;
    if (sign) {
        memcpy(end + n, "\n,\"sign\":\"", 10);
        n += 10;
        digits = n;
        memset(end + n, '0', 32);
        n += 32;
        memcpy(end + n, "\"}", 2);
        n += 2;
    } else {
        end[n++] = '}';
    }
    // Every write before left room for the longest end.
    if (!measuring() && cbState.counter < n) {
        lo0Close();
        callbackFail("api body too long", true);
        return 1;
    }
    if (signing()) {
        qHexEncode(end + digits, cbState.cfg.stored.hash, 16, false);
        callbackSignFeed(end, n);
        char blanks[64];
        memset(blanks, ' ', sizeof blanks);
        for (uint32_t left = cbState.counter - uint32_t(n); left > 0;) {
            uint32_t k = left < sizeof blanks ? left : uint32_t(sizeof blanks);
            callbackSignFeed(blanks, k);
            left -= k;
        }
        callbackSignFinish();
        qHexEncode(end + digits, cbState.signDigest, 16, false);
    }
    bodyWrite(end, uint16_t(n));
    memset(end, 0, sizeof end);
    setRelayMode(RELAY_RAW);
    progressed();
    if (measuring()) {
        lo0Close();
        callbackSetAnnouncedLength(callbackApiAnnounced(cbState.counter));
        callbackStateFlags.fetch_and(~uint32_t(CBF_MEASURE));
        callbackSetState(CB_HTTP_HEADERS);
    } else {
        callbackSetState(CB_PADDING);
    }
    return 1;
}

int stepItems()
{
    if (!haveRoom("timeout writing api"))
        return 0;
    switch (api.phase) {
    case PHASE_KEY:
        return writeKey();
    case PHASE_HEAD:
    case PHASE_BODY: {
        int progress = api.phase == PHASE_HEAD ? readHead() : relayPiece();
        if (callbackGetState() != CB_API_BODY)
            return 1;
        if (api.phase == PHASE_BODY && lo0IsDone()) {
            lo0Close();
            nextItem();
            return 1;
        }
        if ((!progress && elapsedSince(cbState.stepTimer, CB_API_TIMEOUT_MS)) ||
            elapsedSince(api.itemStart, ITEM_LIMIT_MS)) {
            lo0Close();
            callbackFail("localhost timeout", false);
            return 1;
        }
        return progress;
    }
    default:
        return writeEnd();
    }
}

// ---------------------------------------------------------------- CB_PADDING

int stepPadding()
{
    if (cbState.counter == 0) {
        bodyFlush();
        progressed();
        callbackSetState(CB_REPLY_STATUS);
        return 1;
    }
    uint16_t room = bodyRoom();
    uint32_t n = cbState.counter < PAD_PIECE ? cbState.counter : PAD_PIECE;
    if (n > room)
        n = room;
    if (n == 0) {
        if (elapsedSince(cbState.stepTimer, CB_API_TIMEOUT_MS))
            callbackFail("timeout padding request", true);
        else
            bodyFlush();
        return 0;
    }
    char blanks[PAD_PIECE];
    memset(blanks, ' ', n);
    bodyWrite(blanks, uint16_t(n));
    progressed();
    return 1;
}

int streamStep()
{
    switch (callbackGetState()) {
    case CB_BODY:
        return stepStart();
    case CB_API_BODY:
        return stepItems();
    case CB_PADDING:
        return stepPadding();
    default:
        return 0;
    }
}

// ---------------------------------------------------------------- the compact form's pre-pass

struct Prepass {
    bool asking; // a request is out
    bool ran;    // it ran for the callback now starting
    bool bodyStarted;
    bool tooLong;
    uint16_t length;
    char data[PREPASS_COLLECT];
    HeadReader head;
};
Prepass pre;

bool needsPrepass()
{
    // Once per callback: a pre-pass that stored nothing does not run again
    // at once.
    if (pre.ran) {
        pre.ran = false;
        return false;
    }
    if (replyCacheCount() != 0 || replyCacheFrozen() || replyCacheRerunCount() != 0)
        return false;
    // A pre-pass an error ended left nothing to go on with.
    pre.asking = false;
    return true;
}

void prepassFinish()
{
    if (pre.asking)
        lo0Close();
    pre.asking = false;
    pre.ran = true;
    callbackSetState(CB_START);
}

// Asks the next device's firmware release: 1 when asked, 0 while lo0 is
// busy, -1 after the last device.
int prepassAsk()
{
    char serial[SERIAL_SIZE];
    qHashRef ref = -1;
    if (!whitePage(cbState.itemIndex, serial, &ref))
        return -1;
    const char *error = nullptr;
    if (callbackOpenLo0(&error) != 0)
        return 0;
    char request[CB_COMMAND_REQUEST_MAX];
    int r = isHub(serial)
                ? qStrFormat(request, sizeof request, "GET /api/module/firmwareRelease \r\n\r\n")
                : qStrFormat(request, sizeof request, "GET /bySerial/%s/api/module/firmwareRelease \r\n\r\n", serial);
    if (r <= 0 || lo0Write(request, uint16_t(r)) != uint16_t(r)) {
        lo0Close();
        callbackSetItemIndex(uint16_t(cbState.itemIndex + 1));
        return 1;
    }
    callbackSetItemKey(uint16_t(ref));
    callbackSetPos(0);
    pre.asking = true;
    pre.bodyStarted = false;
    pre.tooLong = false;
    pre.length = 0;
    headReset(pre.head);
    progressed();
    return 1;
}

// On to the next device.
void prepassSkip()
{
    lo0Close();
    pre.asking = false;
    callbackSetItemIndex(uint16_t(cbState.itemIndex + 1));
    progressed();
}

void prepassStore()
{
    // A release longer than a cache row would give a wrong hint: none is
    // kept for it.
    size_t n = pre.length;
    while (n > 0 && (pre.data[n - 1] == '\r' || pre.data[n - 1] == '\n'))
        n--;
    if (!pre.tooLong && n > 0 && n <= CB_API_PREPASS_MAX)
        replyCachePut(qHashRef(cbState.itemKey), pre.data, n);
}

int prepassStep()
{
    if (!pre.asking) {
        int r = prepassAsk();
        if (r < 0) {
            prepassFinish();
            return 1;
        }
        if (r == 0 && elapsedSince(cbState.stepTimer, CB_API_TIMEOUT_MS))
            prepassFinish();
        return r;
    }
    int progress = 0;
    if (!pre.bodyStarted) {
        int taken = 0;
        int h = headRead(pre.head, &taken);
        if (h < 0 || (h == 0 && lo0IsDone())) {
            // Not an "OK" answer: the cache is frozen and the callback goes
            // on without hints.
            replyCacheFreeze();
            prepassFinish();
            return 1;
        }
        if (h == 0) {
            if (taken)
                progressed();
            else if (elapsedSince(cbState.stepTimer, CB_API_TIMEOUT_MS))
                prepassSkip();
            return taken > 0;
        }
        pre.bodyStarted = true;
        progress = 1;
    }
    while (uint16_t avail = lo0Available()) {
        uint16_t room = uint16_t(PREPASS_COLLECT - pre.length);
        uint16_t n = avail < room ? avail : room;
        if (n == 0) {
            pre.tooLong = true;
            lo0Read(nullptr, avail);
        } else {
            pre.length = uint16_t(pre.length + lo0Read(pre.data + pre.length, n));
        }
        progress = 1;
    }
    if (progress)
        progressed();
    if (lo0IsDone()) {
        prepassStore();
        prepassSkip();
        return 1;
    }
    if (elapsedSince(cbState.stepTimer, CB_API_TIMEOUT_MS)) {
        // A device that does not answer gets no hint.
        prepassSkip();
        return 1;
    }
    return progress;
}

const CallbackEncoder API_ENCODER = {"json", nullptr, false, streamStep, nullptr, nullptr};
const CallbackEncoder JZON_ENCODER = {"json", nullptr, false, streamStep, needsPrepass, prepassStep};

} // namespace

uint32_t callbackApiAnnounced(uint32_t count) { return count + count / 8 + 256; }

CbItemKind callbackApiItemKind(const char *text)
{
    if (strstr(text, ".json"))
        return CB_ITEM_JSON;
    if (strstr(text, ".txt"))
        return CB_ITEM_STRING;
    for (const char *p = strstr(text, "/api"); p; p = strstr(p + 1, "/api")) {
        char after = p[4];
        if (after == '.' || after == '/' || after == 0)
            return CB_ITEM_STRING;
    }
    return CB_ITEM_BASE64;
}

void callbackInstallApiEncoders()
{
    callbackSetEncoder(CB_ENC_TESSA_API, &API_ENCODER);
    callbackSetEncoder(CB_ENC_TESSA_API_JZON, &JZON_ENCODER);
}
