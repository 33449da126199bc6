#include "qapi/qjson.h"

#include "qapi/qutil.h"

#include <cstring>

namespace {

constexpr int TOKEN_MAX = QJS_TOKEN_SIZE - 1;

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Letters only: the range 'A'..'z' would take in "[\]^_`", and a word
// would then swallow the ']' that closes "[true]".
inline bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void tokenClear(qJsonTokenizer *t)
{
    t->tokenLen = 0;
    t->token[0] = 0;
}

// Appends up to the token's room; the status-line tokens are cut there.
void tokenPut(qJsonTokenizer *t, char c)
{
    if (t->tokenLen < TOKEN_MAX) {
        t->token[t->tokenLen++] = c;
        t->token[t->tokenLen] = 0;
    }
}

void tokenSet(qJsonTokenizer *t, const char *text)
{
    tokenClear(t);
    while (*text)
        tokenPut(t, *text++);
}

// The UTF-8 form of a \uXXXX escape; a lone surrogate half becomes U+FFFD.
int utf8Encode(uint16_t v, char out[3])
{
    if (v >= 0xD800 && v <= 0xDFFF)
        v = 0xFFFD;
    if (v < 0x80) {
        out[0] = char(v);
        return 1;
    }
    if (v < 0x800) {
        out[0] = char(0xC0 | v >> 6);
        out[1] = char(0x80 | (v & 0x3F));
        return 2;
    }
    out[0] = char(0xE0 | v >> 12);
    out[1] = char(0x80 | ((v >> 6) & 0x3F));
    out[2] = char(0x80 | (v & 0x3F));
    return 3;
}

// One call's walk over the window: the position, the window's end and the
// call's result. A state step consumes what it can and either changes the
// state, ends the call with a result, or finds the window used up
// (waiting) and leaves the state to go on with the next window.
struct Walk {
    qJsonTokenizer *t;
    const char *p;
    const char *e;
    int result;
    bool waiting;

    // Ends the call with a token of the given kind.
    void emit(int kind, int next)
    {
        t->state = int8_t(kind);
        t->nextState = int8_t(next);
        result = QJS_TOKEN;
    }
    void fail()
    {
        t->state = QJS_FAILED;
        t->nextState = -1;
        result = QJS_ERROR;
    }
    void wait() { waiting = true; }
    void openContainer(char c)
    {
        if (t->depth >= QJS_MAX_DEPTH)
            return fail();
        int kind = c == '{' ? QJS_OBJECT : QJS_LIST;
        t->stack[t->depth++] = uint8_t(kind);
        p++;
        tokenSet(t, c == '{' ? "{" : "[");
        emit(kind, kind == QJS_OBJECT ? QJS_KEY_EXPECT : QJS_VALUE);
    }
    void closeContainer()
    {
        int kind = t->stack[--t->depth];
        p++;
        tokenSet(t, kind == QJS_OBJECT ? "}" : "]");
        emit(kind, QJS_AFTER_VALUE);
    }
    // Skips blanks; false when the window is used up.
    bool skipSpace()
    {
        while (p < e && isSpace(*p))
            p++;
        return p < e;
    }
};

using StateStep = void (*)(Walk &w);

void stepHttpBegin(Walk &w)
{
    while (w.p < w.e && *w.p != '\r' && *w.p != ' ' && *w.p != 'O')
        w.p++;
    if (w.p >= w.e)
        return w.wait();
    if (*w.p == ' ')
        w.p++;
    tokenClear(w.t);
    w.t->state = QJS_HTTP_CODE;
}

void stepHttpCode(Walk &w)
{
    qJsonTokenizer *t = w.t;
    while (w.p < w.e && isDigit(*w.p))
        tokenPut(t, *w.p++);
    if (w.p >= w.e)
        return w.wait();
    if (*w.p == ' ') {
        w.p++;
    } else if (*w.p == 'O') {
        if (t->tokenLen == 0)
            tokenSet(t, "200");
    } else if (*w.p != '\r') {
        return w.fail();
    }
    w.emit(QJS_HTTP_CODE, QJS_HTTP_REASON);
}

void stepHttpReason(Walk &w)
{
    while (w.p < w.e && *w.p != '\r' && *w.p != '\n')
        tokenPut(w.t, *w.p++);
    if (w.p >= w.e)
        return w.wait();
    w.t->lineFeedSeen = 0;
    w.emit(QJS_HTTP_REASON, QJS_HTTP_HEADERS);
}

void stepHttpHeaders(Walk &w)
{
    qJsonTokenizer *t = w.t;
    while (w.p < w.e && t->state == QJS_HTTP_HEADERS) {
        char c = *w.p++;
        if (c == '\n') {
            if (t->lineFeedSeen)
                t->state = QJS_BODY_BEGIN;
            t->lineFeedSeen = 1;
        } else if (c != '\r') {
            t->lineFeedSeen = 0;
        }
    }
    if (t->state == QJS_HTTP_HEADERS)
        w.wait();
}

void stepBodyBegin(Walk &w)
{
    qJsonTokenizer *t = w.t;
    t->depth = 0;
    t->skipCount = 0;
    t->skipDepth = QJS_NO_SKIP;
    t->skipText = 0;
    t->state = QJS_VALUE;
}

void stepValue(Walk &w)
{
    qJsonTokenizer *t = w.t;
    if (!w.skipSpace())
        return w.wait();
    char c = *w.p;
    tokenClear(t);
    if (c == '{' || c == '[') {
        w.openContainer(c);
    } else if (c == ']' && t->depth > 0 && t->stack[t->depth - 1] == QJS_LIST) {
        w.closeContainer();
    } else if (c == '"') {
        w.p++;
        t->state = QJS_TEXT;
    } else if (c == '-' || isDigit(c)) {
        t->state = QJS_NUMBER;
    } else if (isLetter(c)) {
        t->state = QJS_WORD;
    } else {
        w.fail();
    }
}

// A word of letters or a number.
void stepWordOrNumber(Walk &w)
{
    qJsonTokenizer *t = w.t;
    bool word = t->state == QJS_WORD;
    while (w.p < w.e && (word ? isLetter(*w.p) : (isDigit(*w.p) || *w.p == '-'))) {
        if (t->tokenLen >= QJS_NAME_MAX)
            return w.fail();
        tokenPut(t, *w.p++);
    }
    if (w.p >= w.e)
        return w.wait();
    w.emit(t->state, QJS_AFTER_VALUE);
}

// The characters of a string or of one of its later pieces.
void stepText(Walk &w)
{
    qJsonTokenizer *t = w.t;
    int kind = t->state;
    while (w.p < w.e) {
        char c = *w.p;
        if (c == '"') {
            w.p++;
            return w.emit(kind, QJS_AFTER_VALUE);
        }
        if (c == '\\') {
            w.p++;
            t->escapeStep = 0;
            t->state = kind == QJS_TEXT ? QJS_TEXT_ESCAPE : QJS_TEXT_MORE_ESCAPE;
            return;
        }
        // A full token goes out only when another character must be
        // added, so a string of exactly 61 characters stays one token.
        if (t->tokenLen >= TOKEN_MAX)
            return w.emit(kind, QJS_TEXT_MORE);
        tokenPut(t, c);
        w.p++;
    }
    w.wait();
}

// The character after a backslash, or one digit of \uXXXX.
void stepTextEscape(Walk &w)
{
    qJsonTokenizer *t = w.t;
    int kind = t->state == QJS_TEXT_ESCAPE ? QJS_TEXT : QJS_TEXT_MORE;
    if (w.p >= w.e)
        return w.wait();
    char c = *w.p;
    char bytes[3];
    int n = 1;
    if (t->escapeStep == 0) {
        switch (c) {
        case 'n':
            bytes[0] = '\n';
            break;
        case 'r':
            bytes[0] = '\r';
            break;
        case 't':
            bytes[0] = '\t';
            break;
        case 'b':
            bytes[0] = '\b';
            break;
        case 'f':
            bytes[0] = '\f';
            break;
        case 'u':
            w.p++;
            t->escapeStep = 1;
            t->escapeValue = 0;
            return;
        default:
            bytes[0] = c;
            break;
        }
    } else {
        int d = qHexDigit(c);
        if (d < 0)
            return w.fail();
        if (t->escapeStep < 4) {
            w.p++;
            t->escapeValue = uint16_t(t->escapeValue << 4 | d);
            t->escapeStep++;
            return;
        }
        n = utf8Encode(uint16_t(t->escapeValue << 4 | d), bytes);
    }
    if (t->tokenLen + n > TOKEN_MAX) {
        // The piece is full: send it, and take this escape up again at the
        // start of the next piece.
        return w.emit(kind, QJS_TEXT_MORE_ESCAPE);
    }
    for (int i = 0; i < n; i++)
        tokenPut(t, bytes[i]);
    w.p++;
    t->escapeStep = 0;
    t->state = int8_t(kind);
}

void stepKeyExpect(Walk &w)
{
    if (!w.skipSpace())
        return w.wait();
    if (*w.p == '"') {
        w.p++;
        tokenClear(w.t);
        w.t->state = QJS_KEY;
    } else if (*w.p == '}') {
        w.closeContainer();
    } else {
        w.fail();
    }
}

void stepKey(Walk &w)
{
    qJsonTokenizer *t = w.t;
    while (w.p < w.e && *w.p != '"') {
        if (t->tokenLen >= QJS_NAME_MAX)
            return w.fail();
        tokenPut(t, *w.p++);
    }
    if (w.p >= w.e)
        return w.wait();
    w.p++;
    w.emit(QJS_KEY, QJS_KEY_COLON);
}

void stepKeyColon(Walk &w)
{
    if (!w.skipSpace())
        return w.wait();
    if (*w.p != ':')
        return w.fail();
    w.p++;
    w.t->state = QJS_VALUE;
}

void stepAfterValue(Walk &w)
{
    qJsonTokenizer *t = w.t;
    // Blanks after the top-level value are allowed: files end with a line
    // feed.
    if (!w.skipSpace()) {
        if (t->depth == 0) {
            tokenClear(t);
            w.result = QJS_DONE;
        }
        return w.wait();
    }
    if (t->depth == 0)
        return w.fail();
    int top = t->stack[t->depth - 1];
    if (*w.p == ',') {
        w.p++;
        t->state = top == QJS_OBJECT ? QJS_KEY_EXPECT : QJS_VALUE;
    } else if (*w.p == (top == QJS_OBJECT ? '}' : ']')) {
        w.closeContainer();
    } else {
        w.fail();
    }
}

// A token state without a pending next state: the record was changed from
// outside.
void stepInvalid(Walk &w) { w.fail(); }

// Indexed by state; QJS_FAILED and anything beyond it fail.
constexpr StateStep STATE_STEPS[QJS_FAILED] = {
    stepHttpBegin,    // QJS_HTTP_BEGIN
    stepHttpCode,     // QJS_HTTP_CODE
    stepHttpReason,   // QJS_HTTP_REASON
    stepHttpHeaders,  // QJS_HTTP_HEADERS
    stepBodyBegin,    // QJS_BODY_BEGIN
    stepValue,        // QJS_VALUE
    stepWordOrNumber, // QJS_WORD
    stepWordOrNumber, // QJS_NUMBER
    stepText,         // QJS_TEXT
    stepTextEscape,   // QJS_TEXT_ESCAPE
    stepText,         // QJS_TEXT_MORE
    stepTextEscape,   // QJS_TEXT_MORE_ESCAPE
    stepInvalid,      // QJS_LIST
    stepInvalid,      // QJS_OBJECT
    stepKeyExpect,    // QJS_KEY_EXPECT
    stepKey,          // QJS_KEY
    stepKeyColon,     // QJS_KEY_COLON
    stepAfterValue,   // QJS_AFTER_VALUE
};

StateStep stepOf(int state) { return state >= 0 && state < QJS_FAILED ? STATE_STEPS[state] : stepInvalid; }

// One raw token (no skipping): QJS_NEED_INPUT, QJS_TOKEN, QJS_DONE or
// QJS_ERROR. On QJS_TOKEN the state is the token's kind and nextState
// where the next call goes on.
int rawStep(qJsonTokenizer *t)
{
    if (t->state == QJS_FAILED)
        return QJS_ERROR;
    if (t->state == QJS_HTTP_BEGIN || t->state == QJS_BODY_BEGIN || t->state == QJS_VALUE) {
        t->nextState = -1;
    } else if (t->nextState >= 0) {
        t->state = t->nextState;
        t->nextState = -1;
        tokenClear(t);
    }
    Walk w = {t, t->src, t->end, QJS_NEED_INPUT, false};
    while (w.result == QJS_NEED_INPUT && !w.waiting)
        stepOf(t->state)(w);
    t->src = w.p;
    return w.result;
}

// Whether the token just produced is dropped by the caller's skip request.
bool dropToken(qJsonTokenizer *t)
{
    int kind = t->state;
    if (kind < QJS_BODY_BEGIN)
        return false;
    // Depth 6 is a real depth, so "not skipping" is told apart explicitly.
    if (t->skipDepth != QJS_NO_SKIP && t->depth >= t->skipDepth) {
        if (t->depth == t->skipDepth)
            t->skipDepth = QJS_NO_SKIP;
        return true;
    }
    bool continues = t->nextState == QJS_TEXT_MORE || t->nextState == QJS_TEXT_MORE_ESCAPE;
    if (kind == QJS_TEXT_MORE) {
        // The later pieces of a string belong to the value they began.
        if (!t->skipText)
            return false;
        if (!continues)
            t->skipText = 0;
        return true;
    }
    bool closing = (kind == QJS_LIST || kind == QJS_OBJECT) && (t->token[0] == ']' || t->token[0] == '}');
    if (t->skipCount == 0 || closing || kind == QJS_KEY)
        return false;
    t->skipCount--;
    if (kind == QJS_LIST || kind == QJS_OBJECT)
        t->skipDepth = uint8_t(t->depth - 1);
    else if (kind == QJS_TEXT && continues)
        t->skipText = 1;
    return true;
}

} // namespace

void qJsonStart(qJsonTokenizer *t, int state, const char *data, size_t length)
{
    memset(t, 0, sizeof *t);
    t->state = int8_t(state == QJS_HTTP_BEGIN ? QJS_HTTP_BEGIN : QJS_BODY_BEGIN);
    t->nextState = -1;
    t->skipDepth = QJS_NO_SKIP;
    qJsonSetWindow(t, data, length);
}

void qJsonSetWindow(qJsonTokenizer *t, const char *data, size_t length)
{
    t->src = data;
    t->end = data + length;
}

int qJsonNextToken(qJsonTokenizer *t)
{
    for (;;) {
        int r = rawStep(t);
        if (r != QJS_TOKEN || !dropToken(t))
            return r;
    }
}

size_t qJsonEscape(char *out, size_t pos, size_t size, const void *data, size_t n, unsigned flags)
{
    const uint8_t *in = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; i++) {
        char form[QJS_ESCAPE_MAX];
        size_t k = qJsonEscapeByte(in[i], flags, form);
        if (pos + k > size)
            break;
        memcpy(out + pos, form, k);
        pos += k;
    }
    return pos;
}
