// A small resumable JSON tokenizer for the JSON the hub reads: its own
// settings file and the replies of other hubs. It works on a window of
// bytes the caller supplies, keeps its whole state in one record, stops in
// the middle of a token when the window ends and goes on with the next
// window, so a reply can be read as it arrives. It can first read an HTTP
// status line and skip the header lines.
//
// It understands objects, arrays, strings (escapes \n \r \t \b \f \uXXXX;
// any other escaped character stands for itself), integers ('-' and
// digits) and bare words of letters (true, false, null).
//
// The writing side is the string escape every JSON writer of the hub
// shares (qJsonEscapeByte, qJsonEscape).
#pragma once

#include <cstddef>
#include <cstdint>

// States; the value is also the kind of the token returned in that state.
enum qJsonState : int8_t {
    QJS_HTTP_BEGIN = 0,        // before the status line
    QJS_HTTP_CODE = 1,         // token: the status code ("200" for a bare "OK")
    QJS_HTTP_REASON = 2,       // token: the rest of the status line
    QJS_HTTP_HEADERS = 3,      // header lines skipped up to the empty line
    QJS_BODY_BEGIN = 4,        // start of the JSON body (bare JSON starts here)
    QJS_VALUE = 5,             // any value expected
    QJS_WORD = 6,              // token: a word of letters
    QJS_NUMBER = 7,            // token: '-' and digits
    QJS_TEXT = 8,              // token: a string (its first 61 characters)
    QJS_TEXT_ESCAPE = 9,       // inside an escape of a string
    QJS_TEXT_MORE = 10,        // token: the next piece of a string over 61 characters
    QJS_TEXT_MORE_ESCAPE = 11, // inside an escape of a continued string
    QJS_LIST = 12,             // token: "[" or "]"
    QJS_OBJECT = 13,           // token: "{" or "}"
    QJS_KEY_EXPECT = 14,       // member name or "}" expected
    QJS_KEY = 15,              // token: a member name
    QJS_KEY_COLON = 16,        // ':' expected
    QJS_AFTER_VALUE = 17,      // ',' or the innermost container's end expected
    QJS_FAILED = 18,           // syntax error
};

// Results of qJsonNextToken.
enum : int {
    QJS_NEED_INPUT = 0, // the window is used up: supply more and call again
    QJS_TOKEN = 1,      // a token is ready: kind = state, text = token
    QJS_DONE = 2,       // the top-level value is complete at the window's end
    QJS_ERROR = 3,      // syntax error; every later call returns 3 too
};

constexpr int QJS_MAX_DEPTH = 6;
constexpr int QJS_TOKEN_SIZE = 62; // 61 characters and a zero
constexpr int QJS_NAME_MAX = 60;   // longest member name, number or word
constexpr uint8_t QJS_NO_SKIP = 6; // skipDepth when not skipping

struct qJsonTokenizer {
    const char *src; // the window: the tokenizer advances src up to end
    const char *end;
    int8_t state;
    int8_t nextState;             // where the next call goes on; -1 none
    uint8_t stack[QJS_MAX_DEPTH]; // kinds of the open containers (12, 13)
    uint8_t depth;
    char token[QJS_TOKEN_SIZE];
    uint8_t tokenLen; // write position in token, kept across windows
    // The caller adds 1 to skipCount to have the next value dropped whole
    // (a container up to and including its closing bracket, a long string
    // with all its pieces).
    uint8_t skipCount;
    uint8_t skipDepth;
    // Progress that must survive a window's end.
    uint8_t lineFeedSeen; // headers: a line feed with only CRs after it
    uint8_t skipText;     // dropping the pieces of a skipped long string
    uint8_t escapeStep;   // 0 after the backslash, 1-4 inside \uXXXX
    uint16_t escapeValue; // \uXXXX digits so far
};

// Clears the record and starts it in state QJS_HTTP_BEGIN (text begins
// with an HTTP status line) or QJS_BODY_BEGIN (bare JSON) over the window.
void qJsonStart(qJsonTokenizer *t, int state, const char *data, size_t length);
// Supplies the next window.
void qJsonSetWindow(qJsonTokenizer *t, const char *data, size_t length);
// Runs to the next token; returns QJS_NEED_INPUT, QJS_TOKEN, QJS_DONE (the
// token text is then empty) or QJS_ERROR (the state is QJS_FAILED and src
// stays at the offending character).
int qJsonNextToken(qJsonTokenizer *t);

// ---------------------------------------------------------------- string escapes

// Longest form of one byte inside a JSON string (\u00xx).
constexpr size_t QJS_ESCAPE_MAX = 6;

// What qJsonEscapeByte escapes besides '"', '\\' and the bytes below 0x20.
enum : unsigned {
    // 0x7F and above as \u00xx too: the text is bytes, not UTF-8, and the
    // reader gets each byte back as the code point of its value.
    QJS_ESC_BYTES = 1,
    // '<' as \u003c too: the JSON stands inside an HTML page, where "</"
    // would end its script.
    QJS_ESC_LT = 2,
};

// The form of byte c inside a JSON string, into out (no NUL): '"' and
// '\\' after a backslash; line feed, carriage return and tab as \n, \r
// and \t; the other bytes below 0x20, and those that flags name, as \u00xx
// with lower-case hexadecimal digits; any other byte as it is. Its length,
// 1 to QJS_ESCAPE_MAX.
inline size_t qJsonEscapeByte(uint8_t c, unsigned flags, char out[QJS_ESCAPE_MAX])
{
    char shortForm = c == '"' || c == '\\' ? char(c) : c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : 0;
    if (shortForm) {
        out[0] = '\\';
        out[1] = shortForm;
        return 2;
    }
    bool unicode = c < 0x20 || ((flags & QJS_ESC_BYTES) && c >= 0x7F) || ((flags & QJS_ESC_LT) && c == '<');
    if (!unicode) {
        out[0] = char(c);
        return 1;
    }
    static const char HEX[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'u';
    out[2] = '0';
    out[3] = '0';
    out[4] = HEX[c >> 4];
    out[5] = HEX[c & 15];
    return QJS_ESCAPE_MAX;
}

// Appends data[0..n) in its escaped form to out[pos..size), stopping
// before the first byte whose form does not fit whole; writes no NUL.
// The new position.
size_t qJsonEscape(char *out, size_t pos, size_t size, const void *data, size_t n, unsigned flags);
