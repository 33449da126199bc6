#include "qhub/cbreply.h"

#include "oslib/hublog.h"
#include "qapi/qhash.h"
#include "qapi/qutil.h"
#include "qhub/callback.h"
#include "qhub/cbstate.h"
#include "qhub/lo0client.h"

#include <cctype>
#include <cstring>

namespace {

// ---------------------------------------------------------------- stores

struct ReplyCache {
    ReplyCacheRow rows[REPLY_CACHE_ROWS];
    int count;
    int rerunCount;
    bool frozen;
};
ReplyCache cache;

struct CbDataList {
    uint16_t length;
    char text[CBDATA_MAX + 4]; // the last item's quotes and comma may pass CBDATA_MAX
};
CbDataList cbdata;

// One lock for both stores, made on first use.
qLock &storeLock()
{
    static qLock lock = [] {
        qLock l = nullptr;
        qLockCreate(&l);
        return l;
    }();
    return lock;
}

// ---------------------------------------------------------------- parser state of the engine

CbReplyParser engineParser;
// How many reply bytes are read and examined at once.
constexpr uint16_t PARSE_PIECE = 512;

bool startsWithPrefix(const char *line, size_t n)
{
    return qStrStartsWith(std::string_view(line, n), std::string_view(CB_REPLY_PREFIX, CB_REPLY_PREFIX_LEN));
}

// "#" key "/" value: stored unless frozen, the key unknown, no '/' or a
// value too long.
void keyValueCommand(const char *line, size_t n)
{
    const char *key = line + CB_REPLY_PREFIX_LEN + 1;
    const char *end = line + n;
    const char *slash = static_cast<const char *>(memchr(key, '/', size_t(end - key)));
    if (!slash || replyCacheFrozen())
        return;
    size_t keyLen = size_t(slash - key), valueLen = size_t(end - slash - 1);
    if (keyLen > Q_HASH_TEXT_MAX || valueLen > REPLY_CACHE_DATA)
        return;
    qHashRef ref = qHashInternBytes(key, int(keyLen), 1);
    if (ref < 0)
        return;
    replyCachePut(ref, slash + 1, valueLen);
}

void appendRequest(CbReplyCommand *cmd, const char *text, size_t n)
{
    size_t room = sizeof cmd->request - cmd->requestLength;
    if (n > room) {
        cmd->tooLong = true;
        n = room;
    }
    memcpy(cmd->request + cmd->requestLength, text, n);
    cmd->requestLength = uint16_t(cmd->requestLength + n);
}

// A request command: the text after the prefix; a POST with a trailing
// "<length><separator><boundary>" gets the length forwarded and a
// multipart header.
void requestCommand(const char *line, size_t n, CbReplyCommand *cmd)
{
    const char *text = line + CB_REPLY_PREFIX_LEN;
    size_t len = n - CB_REPLY_PREFIX_LEN;
    cmd->action = CB_REPLY_REQUEST;
    cmd->requestLength = 0;
    cmd->forwardLength = 0;
    cmd->tooLong = false;
    size_t head = len;
    const char *boundary = nullptr;
    size_t boundaryLen = 0;
    if (len > 5 && memcmp(text, "POST ", 5) == 0) {
        const char *blank = nullptr;
        for (size_t i = len; i-- > 5;)
            if (text[i] == ' ') {
                blank = text + i;
                break;
            }
        // Only a trailing part that begins with the length splits the line.
        if (blank && blank + 1 < text + len && isdigit(static_cast<unsigned char>(blank[1]))) {
            const char *p = blank + 1, *end = text + len;
            uint64_t v = 0;
            while (p < end && isdigit(static_cast<unsigned char>(*p)) && v < 0xFFFFFFFFull)
                v = v * 10 + uint64_t(*p++ - '0');
            cmd->forwardLength = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
            if (p < end)
                ++p; // the separator
            boundary = p;
            boundaryLen = size_t(end - p);
            head = size_t(blank - text);
        }
    }
    appendRequest(cmd, text, head);
    if (boundaryLen) {
        static const char CT[] = "\r\nContent-Type: multipart/form-data, boundary=";
        appendRequest(cmd, CT, sizeof CT - 1);
        appendRequest(cmd, boundary, boundaryLen);
    }
    appendRequest(cmd, "\r\n\r\n", 4);
    if (cmd->requestLength > CB_COMMAND_REQUEST_MAX)
        cmd->tooLong = true;
}

// Examines one complete line (without its line feed); true when the engine
// has to act on cmd.
bool examineLine(const char *line, size_t n, CbReplyCommand *cmd)
{
    if (n < CB_REPLY_LINE_MIN || n > CB_REPLY_LINE_MAX || !startsWithPrefix(line, n))
        return false;
    char c = line[CB_REPLY_PREFIX_LEN];
    char next = n > CB_REPLY_PREFIX_LEN + 1 ? line[CB_REPLY_PREFIX_LEN + 1] : 0;
    if (c == '#' && next == '=') {
        replyCacheResetRerun();
        return false;
    }
    if (c == '#' && next == '!') {
        replyCacheRerun();
        cmd->action = CB_REPLY_RERUN;
        return true;
    }
    if (c == '#') {
        keyValueCommand(line, n);
        return false;
    }
    if (c == '+') {
        cbDataAdd(line + CB_REPLY_PREFIX_LEN + 1, n - CB_REPLY_PREFIX_LEN - 1);
        return false;
    }
    requestCommand(line, n, cmd);
    return true;
}

// ---------------------------------------------------------------- engine hooks

uint32_t nowMs() { return uint32_t(qTickMs()); }

// The server has closed the reply and nothing of it is left to read.
bool serverEnded()
{
    StrymLockGuard g;
    return !StrymIsOpen(cbState.channel) && StrymRxAvail(cbState.channel) == 0;
}

void rerunNow()
{
    {
        StrymLockGuard g;
        StrymCloseChan(cbState.channel);
    }
    callbackDropChannel();
    callbackStateFlags.fetch_or(CBF_PENDING);
    // Through the scheduler: the callback asked for comes after the minimum
    // delay, so a server that always asks for one gets them at that pace,
    // not back to back; the test page that watched this one ends with it.
    callbackSetState(CB_IDLE);
}

void startRequest(const CbReplyCommand &cmd)
{
    const char *error = nullptr;
    if (cmd.tooLong) {
        callbackFail("reply command too long", false);
        return;
    }
    if (callbackOpenLo0(&error) != 0) {
        callbackFail(error ? error : "lo0 busy", false);
        return;
    }
    if (lo0Write(cmd.request, cmd.requestLength) != cmd.requestLength) {
        lo0Close();
        callbackFail("reply command too long", false);
        return;
    }
    callbackSetForwardRemaining(cmd.forwardLength);
    callbackNoteProgress();
    callbackSetState(CB_REPLY_COMMAND);
}

uint16_t replyParse(uint16_t n)
{
    uint16_t total = 0;
    char buf[PARSE_PIECE];
    while (n > 0) {
        uint16_t r = n < PARSE_PIECE ? n : PARSE_PIECE;
        uint16_t room = callbackWatcherRoom();
        if (room < r)
            r = room;
        if (r == 0)
            break;
        uint16_t got;
        {
            StrymLockGuard g;
            got = StrymPeek(cbState.channel, buf, r, 0);
        }
        if (got == 0)
            break;
        CbReplyCommand cmd{};
        size_t used = cbReplyFeed(&engineParser, buf, got, &cmd);
        {
            StrymLockGuard g;
            StrymRead(cbState.channel, nullptr, uint16_t(used));
        }
        if (room != 0xFFFF)
            callbackWatcherPut(buf, uint16_t(used));
        total = uint16_t(total + used);
        n = uint16_t(n - used);
        if (cmd.action == CB_REPLY_RERUN) {
            rerunNow();
            break;
        }
        if (cmd.action == CB_REPLY_REQUEST) {
            startRequest(cmd);
            break;
        }
    }
    return total;
}

// The reply ended before the body the command announced: the half
// request is dropped (the hub's server sees its client go) and the
// callback ends, instead of waiting for bytes that cannot come.
bool bodyCutShort()
{
    lo0Close();
    callbackFail("reply ended in a command's body", false);
    return false;
}

// Forwards following reply bytes into the lo0 request; false when the
// reply is broken (the engine has been failed).
bool forwardBody(int &progress)
{
    while (cbState.forwardRemaining > 0) {
        if (cbState.chunkRemaining == 0) {
            uint32_t size = 0;
            int rc = callbackReadChunkSize(&size);
            if (rc == 0)
                return !serverEnded() || bodyCutShort();
            if (rc < 0) {
                lo0Close();
                callbackFail("bad chunk size", false, false);
                return false;
            }
            progress = 1;
            if (size == 0)
                return bodyCutShort();
            callbackStartChunk(size);
        }
        uint32_t n;
        {
            StrymLockGuard g;
            n = StrymRxAvail(cbState.channel);
        }
        // A reply with a length ends there, whether or not the server
        // closes: the command's body cannot go on past it.
        bool lengthEnds = cbState.chunkRemaining < 0 && cbState.bodyRemaining >= 0;
        if (lengthEnds && cbState.bodyRemaining == 0)
            return bodyCutShort();
        if (n == 0 && serverEnded())
            return bodyCutShort();
        if (cbState.chunkRemaining > 0 && n > uint32_t(cbState.chunkRemaining))
            n = uint32_t(cbState.chunkRemaining);
        if (lengthEnds && n > uint32_t(cbState.bodyRemaining))
            n = uint32_t(cbState.bodyRemaining);
        uint32_t room = lo0WriteRoom();
        if (n > room)
            n = room;
        if (n > PARSE_PIECE)
            n = PARSE_PIECE;
        if (n > cbState.forwardRemaining)
            n = cbState.forwardRemaining;
        if (n == 0)
            return true;
        char buf[PARSE_PIECE];
        uint16_t got;
        {
            StrymLockGuard g;
            got = StrymRead(cbState.channel, buf, uint16_t(n));
        }
        lo0Write(buf, got);
        callbackSetForwardRemaining(cbState.forwardRemaining - got);
        callbackChunkConsumed(got);
        callbackNoteProgress();
        progress = 1;
    }
    return true;
}

// The hub's answer is read and dropped. stepTimer moves only while the
// body is forwarded: once the request is complete its answer must be over
// within CB_COMMAND_TIMEOUT_MS, so an answer without an end (the
// notification stream, a device's endless reply) cannot hold the callback;
// a server that stops sending the body fails as a stalled reply does.
int commandStep()
{
    int progress = 0;
    if (int32_t(nowMs() - cbState.replyTimer) > int32_t(CB_REPLY_LIMIT_MS)) {
        lo0Close();
        callbackFail("reply too long", false);
        return 1;
    }
    if (!forwardBody(progress))
        return 1;
    if (lo0Read(nullptr, PARSE_PIECE) > 0)
        progress = 1;
    if (cbState.forwardRemaining == 0 && lo0IsDone()) {
        lo0Close();
        callbackNoteProgress();
        callbackSetState(cbState.chunkRemaining >= 0 ? CB_REPLY_CHUNKED : CB_REPLY_BODY);
        return 1;
    }
    if (int32_t(nowMs() - cbState.stepTimer) > int32_t(CB_COMMAND_TIMEOUT_MS)) {
        lo0Close();
        // Still forwarding: it is the callback server that stalls.
        callbackFail(cbState.forwardRemaining ? "timeout reading body" : "localhost timeout", false);
        return 1;
    }
    return progress;
}

void successStatus()
{
    cbDataClear();
    cbReplyParserReset(&engineParser);
}

} // namespace

// ---------------------------------------------------------------- reply cache

void replyCacheClear()
{
    qLockGuard g(storeLock());
    cache.count = 0;
    cache.rerunCount = 0;
    cache.frozen = false;
}

int replyCachePut(qHashRef key, const char *data, size_t length)
{
    qLockGuard g(storeLock());
    if (cache.frozen)
        return 0;
    if (length > REPLY_CACHE_DATA)
        length = REPLY_CACHE_DATA;
    ReplyCacheRow *row = nullptr;
    for (int i = 0; i < cache.count && !row; ++i)
        if (cache.rows[i].key == key)
            row = &cache.rows[i];
    if (!row) {
        if (cache.count >= REPLY_CACHE_ROWS) {
            cache.count = 0;
            cache.frozen = true;
        }
        row = &cache.rows[cache.count++];
        row->key = key;
    }
    row->length = uint8_t(length);
    memcpy(row->data, data, length);
    return 1;
}

int replyCacheCount()
{
    qLockGuard g(storeLock());
    return cache.count;
}

bool replyCacheFrozen()
{
    qLockGuard g(storeLock());
    return cache.frozen;
}

int replyCacheRerunCount()
{
    qLockGuard g(storeLock());
    return cache.rerunCount;
}

bool replyCacheRow(int i, ReplyCacheRow *out)
{
    qLockGuard g(storeLock());
    if (i < 0 || i >= cache.count)
        return false;
    *out = cache.rows[i];
    return true;
}

bool replyCacheFind(qHashRef key, ReplyCacheRow *out)
{
    qLockGuard g(storeLock());
    for (int i = cache.count; i-- > 0;)
        if (cache.rows[i].key == key) {
            *out = cache.rows[i];
            return true;
        }
    return false;
}

void replyCacheRerun()
{
    qLockGuard g(storeLock());
    cache.count = 0;
    if (cache.rerunCount < REPLY_RERUN_LIMIT)
        ++cache.rerunCount;
    else
        cache.frozen = true;
}

void replyCacheResetRerun()
{
    qLockGuard g(storeLock());
    cache.rerunCount = 0;
}

void replyCacheFreeze()
{
    qLockGuard g(storeLock());
    cache.frozen = true;
}

// ---------------------------------------------------------------- cbdata list

void cbDataClear()
{
    qLockGuard g(storeLock());
    cbdata.length = 0;
}

int cbDataAdd(const char *text, size_t length)
{
    qLockGuard g(storeLock());
    if (cbdata.length + length > CBDATA_MAX)
        return 0;
    // Already there as a whole item: a quote before, a quote after.
    for (size_t i = 0; i + length + 2 <= cbdata.length; ++i)
        if (cbdata.text[i] == '"' && memcmp(cbdata.text + i + 1, text, length) == 0 &&
            cbdata.text[i + 1 + length] == '"' && (i == 0 || cbdata.text[i - 1] == ','))
            return 0;
    size_t pos = cbdata.length;
    if (pos)
        cbdata.text[pos++] = ',';
    cbdata.text[pos++] = '"';
    memcpy(cbdata.text + pos, text, length);
    pos += length;
    cbdata.text[pos++] = '"';
    cbdata.length = uint16_t(pos);
    return 1;
}

uint16_t cbDataLength()
{
    qLockGuard g(storeLock());
    return cbdata.length;
}

uint16_t cbDataCopy(uint16_t offset, char *out, uint16_t max)
{
    qLockGuard g(storeLock());
    if (offset >= cbdata.length)
        return 0;
    uint16_t n = uint16_t(cbdata.length - offset);
    if (n > max)
        n = max;
    memcpy(out, cbdata.text + offset, n);
    return n;
}

bool cbDataNext(uint16_t *cursor, char *out, size_t size)
{
    qLockGuard g(storeLock());
    size_t i = *cursor;
    while (i < cbdata.length && cbdata.text[i] != '"')
        ++i;
    if (i >= cbdata.length)
        return false;
    size_t start = ++i;
    // Items are "text" joined by ','; a quote inside an item is kept
    // because only a quote followed by ',' or the end closes it.
    while (i < cbdata.length && !(cbdata.text[i] == '"' && (i + 1 == cbdata.length || cbdata.text[i + 1] == ',')))
        ++i;
    size_t n = i - start;
    if (n >= size)
        n = size - 1;
    memcpy(out, cbdata.text + start, n);
    out[n] = 0;
    *cursor = uint16_t(i < cbdata.length ? i + 1 : i);
    return true;
}

// ---------------------------------------------------------------- parser

void cbReplyParserReset(CbReplyParser *p)
{
    p->length = 0;
    p->skipping = false;
}

size_t cbReplyFeed(CbReplyParser *p, const char *data, size_t n, CbReplyCommand *cmd)
{
    cmd->action = CB_REPLY_NONE;
    size_t i = 0;
    while (i < n) {
        const char *lf = static_cast<const char *>(memchr(data + i, '\n', n - i));
        size_t segment = (lf ? size_t(lf - (data + i)) : n - i);
        if (p->skipping) {
            i += segment;
        } else if (p->length + segment > CB_REPLY_LINE_MAX) {
            // Too long to be a command: skipped up to its line feed.
            p->skipping = true;
            p->length = 0;
            i += segment;
        } else {
            memcpy(p->line + p->length, data + i, segment);
            p->length = uint16_t(p->length + segment);
            i += segment;
        }
        if (!lf)
            break;
        ++i; // the line feed
        bool skipped = p->skipping;
        size_t len = p->length;
        p->length = 0;
        p->skipping = false;
        if (!skipped && examineLine(p->line, len, cmd))
            return i;
    }
    return n;
}

void callbackInstallReplyHooks()
{
    cbReplyParserReset(&engineParser);
    callbackReplyHooks.parse = replyParse;
    callbackReplyHooks.commandStep = commandStep;
    callbackReplyHooks.successStatus = successStatus;
}
