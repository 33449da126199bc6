#include "httpsupport/format.h"

#include "httpsupport/httpauth.h"
#include "httpsupport/httpreq.h"
#include "qapi/qdigest.h"
#include "qapi/qhash.h"
#include "qapi/qjson.h"

#include <cstring>

namespace {

constexpr int NUMBER_BUF = 28;
constexpr int MILLI_WIDTH = 27;
constexpr const char MASK[] = "*****";

// Where the bytes of one formatting pass go: counted only, into the
// request's stream (staged in runs), or into a memory buffer.
class Emit {
public:
    enum Mode { COUNT, STREAM, BUFFER };

    explicit Emit(Mode mode, StrymHandle h = STRYM_NONE, char *buf = nullptr, size_t size = 0)
        : mode_(mode), handle_(h), buf_(buf), size_(size)
    {
    }
    ~Emit() { flush(); }
    Emit(const Emit &) = delete;
    Emit &operator=(const Emit &) = delete;

    void put(const char *text, size_t n)
    {
        count_ += n;
        if (mode_ == COUNT)
            return;
        if (mode_ == BUFFER) {
            size_t room = used_ < size_ ? size_ - used_ : 0;
            size_t k = n < room ? n : room;
            memcpy(buf_ + used_, text, k);
            used_ += k;
            return;
        }
        while (n > 0) {
            size_t room = sizeof stage_ - staged_;
            size_t k = n < room ? n : room;
            memcpy(stage_ + staged_, text, k);
            staged_ += k;
            text += k;
            n -= k;
            if (staged_ == sizeof stage_)
                flush();
        }
    }
    void put(char c) { put(&c, 1); }
    void pad(char fill, size_t n)
    {
        while (n-- > 0)
            put(fill);
    }
    size_t count() const { return count_; }
    void flush()
    {
        if (mode_ == STREAM && staged_ > 0)
            StrymWrite(handle_, stage_, uint16_t(staged_));
        staged_ = 0;
    }

private:
    Mode mode_;
    StrymHandle handle_;
    char *buf_;
    size_t size_;
    size_t used_ = 0;
    size_t count_ = 0;
    char stage_[128];
    size_t staged_ = 0;
};

bool needsEscape(uint8_t c)
{
    return c < 0x20 || c > 0x7E || c == '"' || c == '&' || c == '\'' || c == '<' || c == '>';
}

// Runs of plain characters go out whole; each other byte as "&#NNN;".
void putEscaped(Emit &out, const char *text, size_t n)
{
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = uint8_t(text[i]);
        if (!needsEscape(c))
            continue;
        out.put(text + run, i - run);
        char e[6] = {'&', '#', char('0' + c / 100), char('0' + c / 10 % 10), char('0' + c % 10), ';'};
        out.put(e, sizeof e);
        run = i + 1;
    }
    out.put(text + run, n - run);
}

// Digits of v into the right end of buf[NUMBER_BUF]; the start.
char *digitsRight(uint64_t v, char *end, int base)
{
    static const char HEX[] = "0123456789ABCDEF";
    char *p = end;
    do {
        *--p = HEX[v % unsigned(base)];
        v /= unsigned(base);
    } while (v);
    return p;
}

bool masked(const HttpReq *req)
{
    if (!req)
        return true;
    StrymHandle h = req->handle.load();
    if (h != STRYM_NONE && StrymChannel(h) == NIC_LO0 && NicLoop(NIC_LO0)->showSecrets.load() == 0)
        return true;
    return !ReqHasAdminRights(req);
}

// The device's API URL: [http://host[.domain]:port][/bySerial/S[/part...]]/api
void putDeviceUrl(Emit &out, qHashedUrl location, qHashRef serial)
{
    qUrlFields f;
    qHashUrlFields(location, &f);
    char text[Q_HASH_TEXT_MAX + 1];
    auto putRef = [&](uint16_t ref) {
        qHashCopyTextZ(qHashRef(ref), text, sizeof text);
        out.put(text, strlen(text));
    };
    if (f.host != 0xFFFF) {
        out.put("http://", 7);
        putRef(f.host);
        if (f.domain != 0xFFFF) {
            out.put('.');
            putRef(f.domain);
        }
        out.put(':');
        char num[NUMBER_BUF];
        char *p = digitsRight(f.port, num + NUMBER_BUF, 10);
        out.put(p, size_t(num + NUMBER_BUF - p));
    }
    if (f.path[0] != 0xFFFF || serial != qHubSerialRef.load()) {
        out.put("/bySerial/", 10);
        putRef(uint16_t(serial));
        for (int i = 0; i < 7 && f.path[i] != 0xFFFF; i++) {
            out.put('/');
            putRef(f.path[i]);
        }
    }
    out.put("/api", 4);
}

void putCredential(Emit &out, const HttpReq *req, const CredentialHash *rec)
{
    if (!rec || rec->length == 0)
        return;
    if (masked(req)) {
        out.put(MASK, 5);
        return;
    }
    int n = rec->length > 16 ? 16 : rec->length;
    uint8_t shown[16];
    ScrambleHash(rec->hash, n, shown);
    char b64[24];
    size_t len = Base64Encode(shown, size_t(n), b64, sizeof b64);
    out.put(b64, len);
}

// ---------------------------------------------------------------- one pass

// The arguments in order: each directive takes the next one, which must be
// of the kind it wants (a null fits every kind but a number). An argument
// of the wrong kind is used up all the same, so the ones after it stay
// with their directives.
class FmtArgs {
public:
    FmtArgs(const FmtArg *args, int count) : args_(args), count_(count) {}
    bool take(FmtKind want, FmtArg *got)
    {
        if (next_ >= count_)
            return false;
        const FmtArg &a = args_[next_++];
        if (a.kind != want && !(a.kind == FMT_NULL && want != FMT_INT))
            return false;
        *got = a;
        return true;
    }

private:
    const FmtArg *args_;
    int count_;
    int next_ = 0;
};

// One directive: "%[0][width][.precision]conversion".
struct Directive {
    char fill = ' ';
    uint32_t width = 0; // kept to 16 bits
    int precision = 3;  // decimals of %f, 0-4
    char conversion = 0;
};

// Reads the directive that starts just after a '%' and moves *at past it;
// false when the format ends inside it.
bool readDirective(const char **at, Directive *d)
{
    const char *f = *at;
    if (!*f)
        return false;
    if (*f == '0') {
        d->fill = '0';
        f++;
    }
    while (*f >= '0' && *f <= '9')
        d->width = (d->width * 10 + uint32_t(*f++ - '0')) & 0xFFFF;
    if (*f == '.') {
        f++;
        if (*f >= '0' && *f <= '4')
            d->precision = *f++ - '0';
    }
    if (!*f)
        return false;
    d->conversion = *f++;
    *at = f;
    return true;
}

// The text of a directive that is padded to its width.
struct Piece {
    const char *text = nullptr;
    size_t length = 0;
    bool escape = false; // written as HTML-safe text (%q, %h)
};

// Room for a directive's digits or text; digits are written from end.
struct PieceBuffer {
    char text[NUMBER_BUF + 1];
    char *end() { return text + NUMBER_BUF; }
};

// %d %u: 16 bits, %D %U: 32 bits, signed and unsigned; %x %X: 32 bits
// unsigned in hexadecimal.
bool integerPiece(char conversion, FmtArgs &args, PieceBuffer &buf, Piece *piece)
{
    FmtArg a(0);
    if (!args.take(FMT_INT, &a))
        return false;
    int64_t v;
    if (conversion == 'd')
        v = int16_t(a.i);
    else if (conversion == 'u')
        v = uint16_t(a.i);
    else if (conversion == 'D')
        v = int32_t(a.i);
    else
        v = uint32_t(a.i);
    char *end = buf.end();
    char *p = digitsRight(uint64_t(v < 0 ? -v : v), end, (conversion == 'x' || conversion == 'X') ? 16 : 10);
    if (v < 0)
        *--p = '-';
    *piece = {p, size_t(end - p), false};
    return true;
}

// %p: an IPv4 address held in a 32-bit word, its highest byte first.
bool ipv4WordPiece(FmtArgs &args, PieceBuffer &buf, Piece *piece)
{
    FmtArg a(0);
    if (!args.take(FMT_INT, &a))
        return false;
    uint32_t v = uint32_t(a.i);
    char *end = buf.end();
    char *p = end;
    for (int k = 0; k < 4; k++) {
        p = digitsRight((v >> (8 * k)) & 0xFF, p, 10);
        if (k < 3)
            *--p = '.';
    }
    *piece = {p, size_t(end - p), false};
    return true;
}

// %f: thousandths as a decimal number rounded to the precision.
bool milliPiece(int precision, FmtArgs &args, PieceBuffer &buf, Piece *piece)
{
    FmtArg a(0);
    if (!args.take(FMT_INT, &a))
        return false;
    static const int STEPS[] = {1000, 100, 10, 1, 1};
    MilliToText(int32_t(a.i), buf.text, MILLI_WIDTH, STEPS[precision]);
    *piece = {buf.text, strlen(buf.text), false};
    return true;
}

// %s: a text as it is; %q: the same made HTML-safe. A null is empty.
bool textPiece(bool escape, FmtArgs &args, Piece *piece)
{
    FmtArg a(0);
    if (!args.take(FMT_TEXT, &a))
        return false;
    const char *text = a.s ? a.s : "";
    *piece = {text, strnlen(text, FMT_TEXT_MAX), escape};
    return true;
}

// %h: an interned text, made HTML-safe.
bool hashTextPiece(FmtArgs &args, PieceBuffer &buf, Piece *piece)
{
    FmtArg a(0);
    if (!args.take(FMT_INT, &a))
        return false;
    qHashCopyTextZ(qHashRef(a.i), buf.text, Q_HASH_TEXT_MAX + 1);
    *piece = {buf.text, strlen(buf.text), true};
    return true;
}

// The directives that ignore width and fill: %% %c %P %a %y. Any other
// conversion writes nothing and takes no argument.
void putUnpadded(Emit &out, const HttpReq *req, char conversion, FmtArgs &args)
{
    FmtArg a(0);
    switch (conversion) {
    case '%':
        out.put('%');
        return;
    case 'c':
        if (args.take(FMT_INT, &a))
            out.put(char(a.i));
        return;
    case 'P': {
        if (!args.take(FMT_IP, &a) || !a.ip)
            return;
        char ip[Q_IP_TEXT_SIZE];
        char *z = qIpToText(a.ip, ip);
        out.put(ip, size_t(z - ip));
        return;
    }
    case 'a': {
        // Both arguments are taken even when the first does not fit.
        FmtArg serial(0);
        bool ok = args.take(FMT_INT, &a);
        if (args.take(FMT_INT, &serial) && ok)
            putDeviceUrl(out, qHashedUrl(a.i), qHashRef(serial.i));
        return;
    }
    case 'y':
        if (args.take(FMT_CRED, &a))
            putCredential(out, req, a.cred);
        return;
    default:
        return;
    }
}

void putDirective(Emit &out, const HttpReq *req, const Directive &d, FmtArgs &args)
{
    PieceBuffer buf;
    Piece piece;
    bool taken;
    switch (d.conversion) {
    case 'd':
    case 'u':
    case 'D':
    case 'U':
    case 'x':
    case 'X':
        taken = integerPiece(d.conversion, args, buf, &piece);
        break;
    case 'p':
        taken = ipv4WordPiece(args, buf, &piece);
        break;
    case 'f':
        taken = milliPiece(d.precision, args, buf, &piece);
        break;
    case 's':
    case 'q':
        taken = textPiece(d.conversion == 'q', args, &piece);
        break;
    case 'h':
        taken = hashTextPiece(args, buf, &piece);
        break;
    default:
        putUnpadded(out, req, d.conversion, args);
        return;
    }
    if (!taken)
        return;
    if (d.width > piece.length)
        out.pad(d.fill, d.width - piece.length);
    if (piece.escape)
        putEscaped(out, piece.text, piece.length);
    else
        out.put(piece.text, piece.length);
}

// Writes the format with its arguments into out: plain text in runs, each
// directive by its conversion; a format ending inside a directive ends the
// text there. Every writer runs it twice over the same arguments, first to
// measure (counting, or into a local buffer) and then, once the whole is
// known to fit, to emit: that is what makes a write all or nothing. So
// both runs must write the same bytes: a pass keeps no state of its own
// beyond the call.
void formatPass(Emit &out, const HttpReq *req, const char *f, const FmtArg *args, int count)
{
    FmtArgs taken(args, count);
    const char *run = f; // plain text not written yet
    while (*f) {
        if (*f != '%') {
            f++;
            continue;
        }
        out.put(run, size_t(f - run));
        f++;
        Directive d;
        if (!readDirective(&f, &d))
            return;
        run = f;
        putDirective(out, req, d, taken);
    }
    out.put(run, size_t(f - run));
}

// In a chunked answer every write is one chunk: its size in hexadecimal
// and CRLF before it, CRLF after it, all written or none of it. Room for
// that frame around any piece a writer takes.
constexpr size_t CHUNK_FRAME_MAX = 4 + 2 + 2;

// The room a writer may fill: a chunked answer's frame is kept out of it.
uint16_t txFree(const HttpReq *req)
{
    uint16_t room = StrymTxFree(req->handle.load());
    if (!req->chunked)
        return room;
    return room > CHUNK_FRAME_MAX ? uint16_t(room - CHUNK_FRAME_MAX) : 0;
}

// A chunk's size line for n bytes (at most 0xFFFF) into out: its length.
size_t chunkSizeLine(size_t n, char *out)
{
    static const char HEX[] = "0123456789ABCDEF";
    char digits[4];
    size_t k = 0;
    do {
        digits[k++] = HEX[n & 0xF];
        n >>= 4;
    } while (n && k < sizeof digits);
    for (size_t i = 0; i < k; i++)
        out[i] = digits[k - 1 - i];
    out[k] = '\r';
    out[k + 1] = '\n';
    return k + 2;
}

// The frame around a longer piece written in runs (room checked first):
// its size line before, its CRLF after. Nothing when not chunked.
void openChunk(HttpReq *req, size_t n)
{
    if (!req->chunked)
        return;
    char line[8];
    StrymWrite(req->handle.load(), line, uint16_t(chunkSizeLine(n, line)));
}
void closeChunk(HttpReq *req)
{
    if (req->chunked)
        StrymWrite(req->handle.load(), "\r\n", 2);
}

// Most bytes a writer assembles in a local buffer, to hand them to the
// stream in one call that checks the room and writes under one lock; a
// longer piece is checked first and written in runs.
constexpr size_t FMT_WHOLE_MAX = 512;

// The room check and the write of a whole piece (at most FMT_WHOLE_MAX
// bytes) in one: false when it does not fit (nothing written). An empty
// piece always fits (and is no chunk: an empty one would end the answer).
bool putWhole(HttpReq *req, const char *data, size_t n)
{
    if (n == 0)
        return true;
    if (!req->chunked)
        return StrymWriteWhole(req->handle.load(), data, uint16_t(n));
    char framed[FMT_WHOLE_MAX + CHUNK_FRAME_MAX];
    size_t k = chunkSizeLine(n, framed);
    memcpy(framed + k, data, n);
    memcpy(framed + k + n, "\r\n", 2);
    return StrymWriteWhole(req->handle.load(), framed, uint16_t(k + n + 2));
}

// A piece whose room the caller has checked (txFree).
void putRaw(HttpReq *req, const void *data, size_t n)
{
    if (req->chunked)
        putWhole(req, static_cast<const char *>(data), n);
    else
        StrymWrite(req->handle.load(), data, uint16_t(n));
}

} // namespace

uint16_t ReqVFormat(HttpReq *req, int quote, const char *format, const FmtArg *args, int count)
{
    // One pass into a local buffer, which also measures: most pieces fit.
    char whole[FMT_WHOLE_MAX];
    size_t need;
    {
        Emit out(Emit::BUFFER, STRYM_NONE, whole, sizeof whole);
        if (quote)
            out.put('"');
        formatPass(out, req, format, args, count);
        if (quote)
            out.put('"');
        need = out.count();
    }
    if (need <= FMT_WHOLE_MAX)
        return putWhole(req, whole, need) ? uint16_t(need) : REQ_NO_ROOM;
    if (need >= REQ_NO_ROOM_BIT || txFree(req) < need)
        return REQ_NO_ROOM;
    openChunk(req, need);
    Emit out(Emit::STREAM, req->handle.load());
    if (quote)
        out.put('"');
    formatPass(out, req, format, args, count);
    if (quote)
        out.put('"');
    out.flush();
    closeChunk(req);
    return uint16_t(need);
}

int ReqVFormatToBuffer(const HttpReq *req, char *buf, size_t size, const char *format, const FmtArg *args, int count)
{
    size_t need;
    {
        Emit measure(Emit::COUNT);
        formatPass(measure, req, format, args, count);
        need = measure.count();
    }
    if (size == 0)
        return -1;
    if (need + 1 > size) {
        buf[0] = 0;
        return -1;
    }
    Emit out(Emit::BUFFER, STRYM_NONE, buf, size);
    formatPass(out, req, format, args, count);
    buf[need] = 0;
    return int(need);
}

void ReqPad(HttpReq *req, char fill, uint16_t count)
{
    char piece[16];
    memset(piece, fill, sizeof piece);
    while (count > 0) {
        uint16_t k = count < 16 ? count : 16;
        putRaw(req, piece, k);
        count = uint16_t(count - k);
    }
}

int ReqPutCrlf(HttpReq *req) { return putWhole(req, "\r\n", 2) ? 0 : -1; }

int ReqPutChar(HttpReq *req, char c) { return putWhole(req, &c, 1) ? 0 : -1; }

uint16_t ReqPuts(HttpReq *req, const char *text, int crlf)
{
    size_t n = strlen(text);
    size_t need = n + (crlf ? 2 : 0);
    if (need <= FMT_WHOLE_MAX) {
        char whole[FMT_WHOLE_MAX];
        memcpy(whole, text, n);
        if (crlf)
            memcpy(whole + n, "\r\n", 2);
        return putWhole(req, whole, need) ? 0 : REQ_NO_ROOM;
    }
    if (need >= REQ_NO_ROOM_BIT || txFree(req) < need)
        return REQ_NO_ROOM;
    openChunk(req, need);
    {
        Emit out(Emit::STREAM, req->handle.load());
        out.put(text, n);
        if (crlf)
            out.put("\r\n", 2);
    }
    closeChunk(req);
    return 0;
}

uint16_t ReqPutStr(HttpReq *req, const char *text) { return ReqPuts(req, text, 0); }

int ReqPutLastChunk(HttpReq *req)
{
    if (!req->chunked)
        return 0;
    if (!StrymWriteWhole(req->handle.load(), "0\r\n\r\n", 5))
        return -1;
    req->chunked = false;
    return 0;
}

int ReqPutOrWait(HttpReq *req, const char *text)
{
    return ReqPutStr(req, text) == REQ_NO_ROOM ? REQ_STEP_AGAIN : REQ_STEP_DONE;
}

int ReqPutJsonStr(HttpReq *req, const char *text, uint16_t maxLen, char escape)
{
    if (!text)
        text = "";
    size_t limit = maxLen ? maxLen : 0x7FFF;
    // What each character becomes, and how far the text goes within the
    // limits.
    auto form = [escape](uint8_t c, char dst[QJS_ESCAPE_MAX]) -> size_t {
        if (escape)
            return qJsonEscapeByte(c, 0, dst);
        dst[0] = char(c);
        return 1;
    };
    size_t chars = 0, written = 0;
    char piece[QJS_ESCAPE_MAX];
    while (chars < limit && text[chars]) {
        size_t l = form(uint8_t(text[chars]), piece);
        if (written + l > FMT_JSON_MAX)
            break;
        written += l;
        chars++;
    }
    if (written + 2 <= FMT_WHOLE_MAX) {
        char whole[FMT_WHOLE_MAX];
        size_t at = 0;
        whole[at++] = '"';
        for (size_t i = 0; i < chars; i++) {
            size_t l = form(uint8_t(text[i]), piece);
            memcpy(whole + at, piece, l);
            at += l;
        }
        whole[at++] = '"';
        return putWhole(req, whole, at) ? 0 : -1;
    }
    if (txFree(req) < written + 2)
        return -1;
    openChunk(req, written + 2);
    {
        Emit out(Emit::STREAM, req->handle.load());
        out.put('"');
        for (size_t i = 0; i < chars; i++)
            out.put(piece, form(uint8_t(text[i]), piece));
        out.put('"');
    }
    closeChunk(req);
    return 0;
}

uint16_t ReqPutSchedule(HttpReq *req, int quote, const ScheduleRecord *schedule)
{
    uint16_t w0 = uint16_t(schedule->words01);
    uint16_t w1 = uint16_t(schedule->words01 >> 16);
    uint16_t w2 = schedule->word2;
    auto unit = [](uint16_t w) { return (w & SCHEDULE_HOURS) ? 'h' : (w & SCHEDULE_MINUTES) ? 'm' : 's'; };
    char format[64];
    char *p = format;
    const char *head = (w2 & SCHEDULE_EVERY) ? "every %u" : "after %u";
    size_t n = strlen(head);
    memcpy(p, head, n);
    p += n;
    *p++ = unit(w0);
    if (w1 != w0) {
        *p++ = '/';
        p = U32ToText(w1 & SCHEDULE_VALUE_MASK, p);
        *p++ = unit(w1);
    }
    if ((w2 & SCHEDULE_EVERY) && (w2 & SCHEDULE_VALUE_MASK)) {
        *p++ = '+';
        p = U32ToText(w2 & SCHEDULE_VALUE_MASK, p);
        *p++ = unit(w1);
    }
    *p = 0;
    const FmtArg arg[] = {FmtArg(w0 & SCHEDULE_VALUE_MASK)};
    return ReqVFormat(req, quote, format, arg, 1);
}

int ReqPutIp(HttpReq *req, int quote, const qIpAddress *address)
{
    char text[Q_IP_TEXT_SIZE + 2];
    char *z = qIpToText(address, text + 1);
    size_t n = size_t(z - (text + 1));
    if (txFree(req) < n + 2)
        return -1;
    if (quote) {
        text[0] = '"';
        text[n + 1] = '"';
        putRaw(req, text, n + 2);
    } else {
        putRaw(req, text + 1, n);
    }
    return 0;
}

char *U32ToText(uint32_t value, char *buf)
{
    char digits[12];
    char *p = digitsRight(value, digits + sizeof digits, 10);
    size_t n = size_t(digits + sizeof digits - p);
    memcpy(buf, p, n);
    buf[n] = 0;
    return buf + n;
}

void MilliToText(int32_t value, char *buf, int width, int step)
{
    char *p = buf;
    bool negative = value < 0;
    uint64_t v = negative ? uint64_t(-int64_t(value)) : uint64_t(value);
    if (negative) {
        *p++ = '-';
        width--;
    }
    uint64_t i = v / 1000;
    uint32_t f = uint32_t(v % 1000);
    if (step >= 1000) {
        if (f >= 500)
            i++;
        f = 0;
    }
    // Rounding the fraction may carry into the integer part, which may
    // then take a digit more: settle both before writing.
    char digits[24];
    int nd = 0;
    for (;;) {
        char *d = digitsRight(i, digits + sizeof digits, 10);
        nd = int(digits + sizeof digits - d);
        if (nd > width || f == 0)
            break;
        int room = width - nd;
        if (room >= 2) {
            int s = room == 2 ? 100 : room == 3 ? 10 : 1;
            if (step > s)
                s = step;
            if (s > 1)
                f = (f + uint32_t(s) / 2) / uint32_t(s) * uint32_t(s);
            if (f < 1000)
                break;
        } else if (f < 500) {
            f = 0;
            break;
        }
        i++;
        f = 0;
    }
    if (nd > width) {
        for (int k = 0; k < width; k++)
            *p++ = '9';
        *p = 0;
        return;
    }
    memcpy(p, digits + sizeof digits - nd, size_t(nd));
    p += nd;
    if (f != 0) {
        char frac[3] = {char('0' + f / 100), char('0' + f / 10 % 10), char('0' + f % 10)};
        int keep = 3;
        while (keep > 0 && frac[keep - 1] == '0')
            keep--;
        *p++ = '.';
        memcpy(p, frac, size_t(keep));
        p += keep;
    }
    *p = 0;
    if (negative && i == 0 && f == 0) {
        buf[0] = '0';
        buf[1] = 0;
    }
}
