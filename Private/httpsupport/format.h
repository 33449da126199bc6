// The server's printf-like formatter into a request's output stream, and
// its small companions. Every writer is all or nothing: it measures what it
// is about to write, checks the free transmit room of the request's stream,
// and either writes the whole piece or writes nothing and reports it, so
// that the caller tries again on a later turn. Nothing here keeps state.
//
// Conversions: '%', an optional '0' (zero fill), an optional width, an
// optional '.' and one digit 0-4 (precision, default 3), then the letter:
//   %%  "%"                      %c  character (low 8 bits)
//   %d  signed 16-bit            %u  unsigned 16-bit
//   %D  signed 32-bit            %U  unsigned 32-bit
//   %x %X  hexadecimal, upper-case digits for both
//   %p  IPv4 as u32 (first part in the top byte), dotted
//   %P  const qIpAddress *        %f  thousandths (MilliToText, 27 wide)
//   %s  text (at most 2048)       %q  text, HTML-escaped
//   %h  qHashRef text, HTML-escaped
//   %a  two arguments: qHashedUrl location and serial qHashRef: the
//       device's API URL ("/api" for the hub itself)
//   %y  const CredentialHash *: nothing when empty; "*****" unless the
//       request has admin rights (never on lo0 without show-secrets);
//       else the scrambled form, 24 characters for a 16-byte hash
// Other letters print nothing and take no argument; a width right-aligns
// (the length before escaping counts); a '%' at the very end ends the
// output.
//
// ReqPrintf and ReqPrintfQuoted check a literal format against the types
// of their arguments at compile time: integers for c d u D U x X p f h a,
// texts for s q, const qIpAddress * for P, const CredentialHash * for y.
// A mismatch fails the build with a call to
// ReqFormat_argument_does_not_match_conversion. Formats built at run time
// go through ReqVFormat with an argument array (checked at run time: a
// conversion whose argument has the wrong kind prints nothing).
#pragma once

#include "httpsupport/parsers.h"
#include "qapi/qaddr.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct HttpReq;

// Result of the writers that return a 16-bit count: bit 15 set = nothing
// was written, call again later.
constexpr uint16_t REQ_NO_ROOM = 0xFFFF;
constexpr uint16_t REQ_NO_ROOM_BIT = 0x8000;
// Longest text a %s, %q conversion takes of its argument.
constexpr size_t FMT_TEXT_MAX = 2048;
// Most characters ReqPutJsonStr writes between its quotes.
constexpr uint16_t FMT_JSON_MAX = 4088;

// ---------------------------------------------------------------- arguments

enum FmtKind : uint8_t {
    FMT_INT = 1,
    FMT_TEXT = 2,
    FMT_IP = 3,
    FMT_CRED = 4,
    FMT_NULL = 5, // nullptr: an empty value of any pointer kind
};

// One pre-parsed argument (8-byte value and its kind).
struct FmtArg {
    FmtKind kind;
    union {
        int64_t i;
        const char *s;
        const qIpAddress *ip;
        const CredentialHash *cred;
    };
    template <typename T>
    requires(std::is_integral_v<T> || std::is_enum_v<T>) constexpr FmtArg(T v) : kind(FMT_INT), i(int64_t(v)) {}
    constexpr FmtArg(const char *v) : kind(FMT_TEXT), s(v) {}
    constexpr FmtArg(const qIpAddress *v) : kind(FMT_IP), ip(v) {}
    constexpr FmtArg(const CredentialHash *v) : kind(FMT_CRED), cred(v) {}
    constexpr FmtArg(std::nullptr_t) : kind(FMT_NULL), s(nullptr) {}
};

template <typename T> consteval FmtKind fmtKindOf()
{
    using U = std::decay_t<T>;
    if constexpr (std::is_integral_v<U> || std::is_enum_v<U>)
        return FMT_INT;
    else if constexpr (std::is_same_v<U, const char *> || std::is_same_v<U, char *>)
        return FMT_TEXT;
    else if constexpr (std::is_same_v<U, const qIpAddress *> || std::is_same_v<U, qIpAddress *>)
        return FMT_IP;
    else if constexpr (std::is_same_v<U, const CredentialHash *> || std::is_same_v<U, CredentialHash *>)
        return FMT_CRED;
    else if constexpr (std::is_same_v<U, std::nullptr_t>)
        return FMT_NULL;
    else
        static_assert(sizeof(U) == 0, "the formatter cannot print this type");
}

// Not constexpr on purpose: reaching it during constant evaluation is the
// compile error that reports a format whose arguments do not match.
void ReqFormat_argument_does_not_match_conversion();

// The argument kind a conversion letter takes (0: none).
constexpr FmtKind fmtKindOfLetter(char c)
{
    switch (c) {
    case 'c':
    case 'd':
    case 'u':
    case 'D':
    case 'U':
    case 'x':
    case 'X':
    case 'p':
    case 'f':
    case 'h':
    case 'a':
        return FMT_INT;
    case 's':
    case 'q':
        return FMT_TEXT;
    case 'P':
        return FMT_IP;
    case 'y':
        return FMT_CRED;
    default:
        return FmtKind(0);
    }
}

// Walks format as the formatter does and checks each argument's kind.
constexpr void fmtCheck(const char *f, const FmtKind *kinds, int count)
{
    int next = 0;
    auto take = [&](FmtKind want) {
        if (next >= count)
            ReqFormat_argument_does_not_match_conversion();
        FmtKind k = kinds[next++];
        if (k != want && !(k == FMT_NULL && want != FMT_INT))
            ReqFormat_argument_does_not_match_conversion();
    };
    while (*f) {
        if (*f++ != '%')
            continue;
        if (!*f)
            break;
        if (*f == '0')
            f++;
        while (*f >= '0' && *f <= '9')
            f++;
        if (*f == '.') {
            f++;
            if (*f >= '0' && *f <= '4')
                f++;
        }
        if (!*f)
            break;
        char c = *f++;
        FmtKind want = fmtKindOfLetter(c);
        if (want)
            take(want);
        if (c == 'a')
            take(FMT_INT);
    }
    if (next != count)
        ReqFormat_argument_does_not_match_conversion();
}

// A literal format checked against Args at compile time.
template <typename... Args> struct ReqFormatString {
    const char *text;
    template <typename S>
    requires std::is_convertible_v<const S &, const char *>
    consteval ReqFormatString(const S &s) : text(s)
    {
        constexpr FmtKind kinds[] = {fmtKindOf<Args>()..., FMT_INT};
        fmtCheck(text, kinds, int(sizeof...(Args)));
    }
};
template <typename... Args> using ReqFmt = ReqFormatString<std::type_identity_t<Args>...>;

// ---------------------------------------------------------------- the formatter

// Formats into the request's stream: the bytes written (below 0x8000), or
// REQ_NO_ROOM with nothing written when the whole output (with the two
// quotes when quote is set) does not fit.
uint16_t ReqVFormat(HttpReq *req, int quote, const char *format, const FmtArg *args, int count);

// Formats into buf (size bytes, NUL-terminated); req gives the rights for
// %y (null: masked). The length, or -1 with buf empty when it does not fit.
int ReqVFormatToBuffer(const HttpReq *req, char *buf, size_t size, const char *format, const FmtArg *args, int count);

template <typename... Args> uint16_t ReqPrintf(HttpReq *req, ReqFmt<Args...> format, const Args &...args)
{
    const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
    return ReqVFormat(req, 0, format.text, list, int(sizeof...(Args)));
}

template <typename... Args>
uint16_t ReqPrintfQuoted(HttpReq *req, int quote, ReqFmt<Args...> format, const Args &...args)
{
    const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
    return ReqVFormat(req, quote, format.text, list, int(sizeof...(Args)));
}

template <typename... Args>
int ReqFormatToBuffer(const HttpReq *req, char *buf, size_t size, ReqFmt<Args...> format, const Args &...args)
{
    const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
    return ReqVFormatToBuffer(req, buf, size, format.text, list, int(sizeof...(Args)));
}

// ---------------------------------------------------------------- companions

// count copies of fill, in pieces of at most 16; no room check (the caller
// has measured).
void ReqPad(HttpReq *req, char fill, uint16_t count);
// "\r\n" when 2 bytes fit: 0, else -1.
int ReqPutCrlf(HttpReq *req);
// One character when it fits: 0, else -1.
int ReqPutChar(HttpReq *req, char c);
// The text and, with crlf, "\r\n", only when all of it fits: 0, or
// REQ_NO_ROOM with nothing written.
uint16_t ReqPuts(HttpReq *req, const char *text, int crlf);
// The text only when it fits: 0 or REQ_NO_ROOM.
uint16_t ReqPutStr(HttpReq *req, const char *text);
// Ends a chunked answer (HttpReq::chunked) with its last, empty chunk:
// 0 written (nothing to write for an answer that is not chunked), -1 no
// room yet (nothing written).
int ReqPutLastChunk(HttpReq *req);
// The same as a page's step: REQ_STEP_DONE written, or REQ_STEP_AGAIN with
// nothing written (call again when there is room).
int ReqPutOrWait(HttpReq *req, const char *text);
// The text as a double-quoted JSON string (null reads as ""), at most
// maxLen characters of it (0: no limit) and FMT_JSON_MAX written between
// the quotes. With the escape character '\\' each character as
// qJsonEscapeByte writes it (no flags); with 0 the text goes unescaped
// (these are the two the writers use: any other escape character acts as
// '\\'). 0, or -1 with nothing written.
int ReqPutJsonStr(HttpReq *req, const char *text, uint16_t maxLen, char escape);
// A callback schedule as text ('every 30s', 'every 5m/1h', 'after 10s',
// 'every 5m+2m'): the result of ReqPrintfQuoted.
uint16_t ReqPutSchedule(HttpReq *req, int quote, const ScheduleRecord *schedule);
// The address as text, quoted when quote is set; needs room for the text
// plus 2 either way. 0 or -1.
int ReqPutIp(HttpReq *req, int quote, const qIpAddress *address);

// Decimal digits without leading zeros and a NUL; returns the NUL's place.
char *U32ToText(uint32_t value, char *buf);
// A value in thousandths as a decimal of at most width characters (the
// step rounds the fraction: 1000 none kept, 100 one digit, 10 two, 1
// three), NUL-terminated in buf (width + 2 bytes at least). 1500 gives
// "1.5", -250 "-0.25", 2000 "2"; digits beyond the width give all '9'.
void MilliToText(int32_t value, char *buf, int width, int step);
