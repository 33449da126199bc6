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

    const char *p = t->src;
    const char *e = t->end;
    int result = QJS_NEED_INPUT;

    // Ends the call with a token of the given kind.
    auto emit = [&](int kind, int next) {
        t->state = int8_t(kind);
        t->nextState = int8_t(next);
        result = QJS_TOKEN;
    };
    auto fail = [&]() {
        t->state = QJS_FAILED;
        t->nextState = -1;
        result = QJS_ERROR;
    };
    auto openContainer = [&](char c) {
        if (t->depth >= QJS_MAX_DEPTH)
            return fail();
        int kind = c == '{' ? QJS_OBJECT : QJS_LIST;
        t->stack[t->depth++] = uint8_t(kind);
        p++;
        tokenSet(t, c == '{' ? "{" : "[");
        emit(kind, kind == QJS_OBJECT ? QJS_KEY_EXPECT : QJS_VALUE);
    };
    auto closeContainer = [&]() {
        int kind = t->stack[--t->depth];
        p++;
        tokenSet(t, kind == QJS_OBJECT ? "}" : "]");
        emit(kind, QJS_AFTER_VALUE);
    };
    auto skipSpace = [&]() {
        while (p < e && isSpace(*p))
            p++;
        return p < e;
    };

    while (result == QJS_NEED_INPUT) {
        switch (t->state) {
        case QJS_HTTP_BEGIN:
            while (p < e && *p != '\r' && *p != ' ' && *p != 'O')
                p++;
            if (p >= e)
                goto out;
            if (*p == ' ')
                p++;
            tokenClear(t);
            t->state = QJS_HTTP_CODE;
            break;

        case QJS_HTTP_CODE:
            while (p < e && isDigit(*p))
                tokenPut(t, *p++);
            if (p >= e)
                goto out;
            if (*p == ' ') {
                p++;
            } else if (*p == 'O') {
                if (t->tokenLen == 0)
                    tokenSet(t, "200");
            } else if (*p != '\r') {
                fail();
                break;
            }
            emit(QJS_HTTP_CODE, QJS_HTTP_REASON);
            break;

        case QJS_HTTP_REASON:
            while (p < e && *p != '\r' && *p != '\n')
                tokenPut(t, *p++);
            if (p >= e)
                goto out;
            t->lineFeedSeen = 0;
            emit(QJS_HTTP_REASON, QJS_HTTP_HEADERS);
            break;

        case QJS_HTTP_HEADERS:
            while (p < e && t->state == QJS_HTTP_HEADERS) {
                char c = *p++;
                if (c == '\n') {
                    if (t->lineFeedSeen)
                        t->state = QJS_BODY_BEGIN;
                    t->lineFeedSeen = 1;
                } else if (c != '\r') {
                    t->lineFeedSeen = 0;
                }
            }
            if (t->state == QJS_HTTP_HEADERS)
                goto out;
            break;

        case QJS_BODY_BEGIN:
            t->depth = 0;
            t->skipCount = 0;
            t->skipDepth = QJS_NO_SKIP;
            t->skipText = 0;
            t->state = QJS_VALUE;
            break;

        case QJS_VALUE: {
            if (!skipSpace())
                goto out;
            char c = *p;
            tokenClear(t);
            if (c == '{' || c == '[') {
                openContainer(c);
            } else if (c == ']' && t->depth > 0 && t->stack[t->depth - 1] == QJS_LIST) {
                closeContainer();
            } else if (c == '"') {
                p++;
                t->state = QJS_TEXT;
            } else if (c == '-' || isDigit(c)) {
                t->state = QJS_NUMBER;
            } else if (isLetter(c)) {
                t->state = QJS_WORD;
            } else {
                fail();
            }
            break;
        }

        case QJS_WORD:
        case QJS_NUMBER: {
            bool word = t->state == QJS_WORD;
            while (p < e && (word ? isLetter(*p) : (isDigit(*p) || *p == '-'))) {
                if (t->tokenLen >= QJS_NAME_MAX) {
                    fail();
                    goto out;
                }
                tokenPut(t, *p++);
            }
            if (p >= e)
                goto out;
            emit(t->state, QJS_AFTER_VALUE);
            break;
        }

        case QJS_TEXT:
        case QJS_TEXT_MORE: {
            int kind = t->state;
            while (p < e) {
                char c = *p;
                if (c == '"') {
                    p++;
                    emit(kind, QJS_AFTER_VALUE);
                    break;
                }
                if (c == '\\') {
                    p++;
                    t->escapeStep = 0;
                    t->state = kind == QJS_TEXT ? QJS_TEXT_ESCAPE : QJS_TEXT_MORE_ESCAPE;
                    break;
                }
                // A full token goes out only when another character must
                // be added, so a string of exactly 61 characters stays one
                // token.
                if (t->tokenLen >= TOKEN_MAX) {
                    emit(kind, QJS_TEXT_MORE);
                    break;
                }
                tokenPut(t, c);
                p++;
            }
            if (p >= e && result == QJS_NEED_INPUT && (t->state == QJS_TEXT || t->state == QJS_TEXT_MORE))
                goto out;
            break;
        }

        case QJS_TEXT_ESCAPE:
        case QJS_TEXT_MORE_ESCAPE: {
            int kind = t->state == QJS_TEXT_ESCAPE ? QJS_TEXT : QJS_TEXT_MORE;
            if (p >= e)
                goto out;
            char c = *p;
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
                    p++;
                    t->escapeStep = 1;
                    t->escapeValue = 0;
                    continue;
                default:
                    bytes[0] = c;
                    break;
                }
            } else {
                int d = qHexDigit(c);
                if (d < 0) {
                    fail();
                    break;
                }
                if (t->escapeStep < 4) {
                    p++;
                    t->escapeValue = uint16_t(t->escapeValue << 4 | d);
                    t->escapeStep++;
                    continue;
                }
                n = utf8Encode(uint16_t(t->escapeValue << 4 | d), bytes);
            }
            if (t->tokenLen + n > TOKEN_MAX) {
                // The piece is full: send it, and take this escape up again
                // at the start of the next piece.
                emit(kind, QJS_TEXT_MORE_ESCAPE);
                break;
            }
            for (int i = 0; i < n; i++)
                tokenPut(t, bytes[i]);
            p++;
            t->escapeStep = 0;
            t->state = int8_t(kind);
            break;
        }

        case QJS_KEY_EXPECT:
            if (!skipSpace())
                goto out;
            if (*p == '"') {
                p++;
                tokenClear(t);
                t->state = QJS_KEY;
            } else if (*p == '}') {
                closeContainer();
            } else {
                fail();
            }
            break;

        case QJS_KEY:
            while (p < e && *p != '"') {
                if (t->tokenLen >= QJS_NAME_MAX) {
                    fail();
                    goto out;
                }
                tokenPut(t, *p++);
            }
            if (p >= e)
                goto out;
            p++;
            emit(QJS_KEY, QJS_KEY_COLON);
            break;

        case QJS_KEY_COLON:
            if (!skipSpace())
                goto out;
            if (*p != ':') {
                fail();
                break;
            }
            p++;
            t->state = QJS_VALUE;
            break;

        case QJS_AFTER_VALUE: {
            // Blanks after the top-level value are allowed: files end with
            // a line feed.
            if (!skipSpace()) {
                if (t->depth == 0) {
                    tokenClear(t);
                    result = QJS_DONE;
                }
                goto out;
            }
            if (t->depth == 0) {
                fail();
                break;
            }
            int top = t->stack[t->depth - 1];
            if (*p == ',') {
                p++;
                t->state = top == QJS_OBJECT ? QJS_KEY_EXPECT : QJS_VALUE;
            } else if (*p == (top == QJS_OBJECT ? '}' : ']')) {
                closeContainer();
            } else {
                fail();
            }
            break;
        }

        default:
            // A token state without a pending next state: the record was
            // changed from outside.
            fail();
            break;
        }
    }
out:
    t->src = p;
    return result;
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
