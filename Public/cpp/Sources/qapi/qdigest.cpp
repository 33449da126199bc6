/*
 * Computes MD5 and SHA-1 digests and builds on them the HTTP Digest login, the hub's signature
 * check and the WebSocket accept value, with hex and Base64 conversion beside them. MD5 is fed in
 * pieces through a context: start, feed as often as needed, finish. SHA-1 instead takes a whole
 * message and pads it block by block in a work area. For a login, a reply's challenge is split in
 * place into its parameters, and the header writer then combines the nonce with the stored HA1.
 * Buffers that held hashes or message text are wiped in many of these steps.
 */
#include "qapi/qdigest.h"

#include "platform/os_clock.h"
#include "platform/os_random.h"
#include "qapi/qbytes.h"

#include <cstring>

namespace {

// Zeroes memory in a way the optimiser may not drop: work areas hold
// secrets (password hashes go through them).
void wipe(void *p, size_t n)
{
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    while (n--)
        *v++ = 0;
}

// n must be 1 to 31: with 0 the right shift would be by 32, which C++ leaves undefined.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

const char hexDigits[] = "0123456789abcdef";

} // namespace

// ---------------------------------------------------------------- MD5

void qMd5Start(qMd5Context *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    // The message length in bits, low word first. Its low part also tells how full the block
    // buffer is.
    ctx->bitCount[0] = 0;
    ctx->bitCount[1] = 0;
}

// Mixes one 64-byte block into the state. The words are read with le32, which needs no alignment,
// so qMd5Feed can pass the caller's data directly.
void qMd5Block(uint32_t state[4], const uint8_t block[64])
{
    static const uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
    };
    static const uint8_t shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    uint32_t m[16];
    for (int i = 0; i < 16; i++)
        m[i] = le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        // Sixteen steps to a round, each round with its own function and its own order of message
        // words. Steps 16, 32 and 48 take words 1, 5 and 0.
        switch (i >> 4) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            g = (5 * i + 1) & 15;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
            break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + k[i] + m[g], shift[i >> 4][i & 3]);
        a = t;
    }
    // The block's result is added to the state it started from, which chains the blocks together.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    wipe(m, sizeof m);
}

void qMd5Feed(qMd5Context *ctx, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The bytes waiting in the block buffer, worked out from the length before it is updated.
    // After 70 bytes the count is 560 bits, so 6 are waiting.
    size_t have = (ctx->bitCount[0] >> 3) & 63;
    uint64_t bits = (uint64_t(ctx->bitCount[1]) << 32 | ctx->bitCount[0]) + uint64_t(len) * 8;
    ctx->bitCount[0] = uint32_t(bits);
    ctx->bitCount[1] = uint32_t(bits >> 32);
    if (have) {
        size_t take = 64 - have;
        if (take > len)
            take = len;
        memcpy(ctx->block + have, p, take);
        p += take;
        len -= take;
        have += take;
        // The buffer is still not full, and the bytes stay there for the next call.
        if (have < 64)
            return;
        qMd5Block(ctx->state, ctx->block);
    }
    // Whole blocks are hashed where they lie, without a copy. Here the buffer is empty, so the
    // remainder goes to its start.
    for (; len >= 64; p += 64, len -= 64)
        qMd5Block(ctx->state, p);
    if (len)
        memcpy(ctx->block, p, len);
}

void qMd5Finish(qMd5Context *ctx, uint8_t out16[16])
{
    uint8_t lengthBytes[8];
    // The length is saved before the padding is fed, because qMd5Feed counts the padding too.
    putLe32(lengthBytes, ctx->bitCount[0]);
    putLe32(lengthBytes + 4, ctx->bitCount[1]);
    static const uint8_t padding[64] = {0x80};
    size_t have = (ctx->bitCount[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, which leaves eight for the length. With 3 bytes waiting 53 are
    // added, with 60 waiting 60 are, and the largest case, 56 waiting, uses the full 64.
    qMd5Feed(ctx, padding, have < 56 ? 56 - have : 120 - have);
    qMd5Feed(ctx, lengthBytes, 8);
    for (int i = 0; i < 4; i++)
        putLe32(out16 + 4 * i, ctx->state[i]);
    // Nothing of the state remains, so the context needs qMd5Start before it is used again.
    wipe(ctx, sizeof *ctx);
}

void qMd5(const void *data, size_t len, uint8_t out16[16])
{
    qMd5Context ctx;
    qMd5Start(&ctx);
    qMd5Feed(&ctx, data, len);
    qMd5Finish(&ctx, out16);
}

// ---------------------------------------------------------------- SHA-1

void qSha1Start(qSha1Work *work)
{
    work->h[0] = 0x67452301;
    work->h[1] = 0xEFCDAB89;
    work->h[2] = 0x98BADCFE;
    work->h[3] = 0x10325476;
    work->h[4] = 0xC3D2E1F0;
}

// Beyond the message there must be room for the 0x80 byte and eight length bytes. 55 bytes still
// fit in one block; 56 need two.
size_t qSha1BlockCount(size_t length) { return (length + 9 + 63) / 64; }

// Fills w[0] to w[15] with the block at offset, adding the padding on the way, so the message is
// never copied whole. The offset is a multiple of 64 below 64 times the block count.
void qSha1LoadBlock(qSha1Work *work, const void *data, size_t length, size_t offset)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint8_t block[64];
    for (size_t i = 0; i < 64; i++) {
        size_t pos = offset + i;
        block[i] = pos < length ? p[pos] : pos == length ? 0x80 : 0;
    }
    // The block that ends the message carries its length in its last
    // eight bytes (the 0x80 byte then sits before them).
    if (offset + 64 >= length + 9) {
        uint64_t bits = uint64_t(length) * 8;
        // SHA-1 stores the length high byte first, unlike MD5, and reads its words in that order
        // too.
        for (int i = 0; i < 8; i++)
            block[63 - i] = uint8_t(bits >> (8 * i));
    }
    for (int i = 0; i < 16; i++)
        work->w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
                     uint32_t(block[4 * i + 3]);
    wipe(block, sizeof block);
}

// Expands the 16 loaded words to 80 and mixes them into h. Blocks must be loaded and compressed in
// message order, because h carries over from one to the next.
void qSha1Compress(qSha1Work *work)
{
    uint32_t *w = work->w;
    for (int i = 16; i < 80; i++)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = work->h[0], b = work->h[1], c = work->h[2], d = work->h[3], e = work->h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    work->h[0] += a;
    work->h[1] += b;
    work->h[2] += c;
    work->h[3] += d;
    work->h[4] += e;
}

void qSha1Result(const qSha1Work *work, uint8_t out20[20])
{
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++)
            out20[4 * i + j] = uint8_t(work->h[i] >> (24 - 8 * j));
}

void qSha1(const void *data, size_t length, uint8_t out20[20])
{
    qSha1Work work;
    qSha1Start(&work);
    size_t blocks = qSha1BlockCount(length);
    for (size_t i = 0; i < blocks; i++) {
        qSha1LoadBlock(&work, data, length, 64 * i);
        qSha1Compress(&work);
    }
    qSha1Result(&work, out20);
    wipe(&work, sizeof work);
}

void qSha1Text(const char *text, uint8_t out20[20]) { qSha1(text, strlen(text), out20); }

// ---------------------------------------------------------------- hex and compare

void qHexEncode(char *out, const void *data, size_t n, bool terminate)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = hexDigits[p[i] >> 4];
        out[2 * i + 1] = hexDigits[p[i] & 15];
    }
    if (terminate)
        out[2 * n] = 0;
}

// Returns 1 when the n bytes are equal. The loop has no early exit, so its time does not tell
// where two digests first differ.
int qDigestEqual(const void *a, const void *b, size_t n)
{
    const volatile uint8_t *x = static_cast<const volatile uint8_t *>(a);
    const volatile uint8_t *y = static_cast<const volatile uint8_t *>(b);
    uint8_t diff = 0;
    for (size_t i = 0; i < n; i++)
        diff = uint8_t(diff | (x[i] ^ y[i]));
    return diff == 0;
}

// ---------------------------------------------------------------- HTTP digest

namespace {

void feedText(qMd5Context *ctx, const char *text) { qMd5Feed(ctx, text, strlen(text)); }

// HTTP Digest hashes the lower-case hex text of a digest, not its 16 bytes. The terminator is left
// out.
void feedHex16(qMd5Context *ctx, const uint8_t bytes[16])
{
    char hex[33];
    qHexEncode(hex, bytes, 16, true);
    qMd5Feed(ctx, hex, 32);
    wipe(hex, sizeof hex);
}

} // namespace

// The hash runs over user:realm:password, while the parameters come as user, password, realm.
void qDigestHA1(uint8_t out16[16], const char *user, const char *password, const char *realm)
{
    qMd5Context ctx;
    qMd5Start(&ctx);
    feedText(&ctx, user);
    qMd5Feed(&ctx, ":", 1);
    feedText(&ctx, realm);
    qMd5Feed(&ctx, ":", 1);
    feedText(&ctx, password);
    qMd5Finish(&ctx, out16);
}

void qDigestHA2(uint8_t out16[16], const char *method, const char *uri)
{
    qMd5Context ctx;
    qMd5Start(&ctx);
    feedText(&ctx, method);
    qMd5Feed(&ctx, ":", 1);
    feedText(&ctx, uri);
    qMd5Finish(&ctx, out16);
}

// Hashes HA1:nonce:nc:cnonce:auth:HA2 when both nc and cnonce are given, and the older
// HA1:nonce:HA2 otherwise. out33 receives 32 hex digits and a zero.
void qDigestResponse(char out33[33], const uint8_t ha1[16], const char *nonce, const char *nc, const char *cnonce,
                     const uint8_t ha2[16])
{
    qMd5Context ctx;
    qMd5Start(&ctx);
    feedHex16(&ctx, ha1);
    qMd5Feed(&ctx, ":", 1);
    feedText(&ctx, nonce);
    qMd5Feed(&ctx, ":", 1);
    if (nc && cnonce) {
        feedText(&ctx, nc);
        qMd5Feed(&ctx, ":", 1);
        feedText(&ctx, cnonce);
        qMd5Feed(&ctx, ":auth:", 6);
    }
    feedHex16(&ctx, ha2);
    uint8_t digest[16];
    qMd5Finish(&ctx, digest);
    qHexEncode(out33, digest, 16, true);
}

// SHA-1 over 40 characters: HA1 in hex, then the nonce's bytes in hex, low byte first, so
// 0x12345678 is written "78563412". The result goes to out20 when that is given, and the return
// value is 1 only when expected is given and matches.
int qHubAuthSignature(uint32_t nonce, const uint8_t ha1[16], const uint8_t *expected, uint8_t *out20)
{
    char text[41];
    qHexEncode(text, ha1, 16, false);
    uint8_t nonceBytes[4];
    putLe32(nonceBytes, nonce);
    qHexEncode(text + 32, nonceBytes, 4, true);
    uint8_t digest[20];
    qSha1(text, 40, digest);
    wipe(text, sizeof text);
    if (out20)
        memcpy(out20, digest, 20);
    return expected ? qDigestEqual(digest, expected, 20) : 0;
}

// ---------------------------------------------------------------- challenge reader

namespace {

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The end of a header value: its terminating zero or the line's end.
inline bool endsText(char c) { return c == 0 || c == '\r' || c == '\n'; }

// Characters that end an unquoted name inside a header value.
inline bool endsToken(char c) { return isBlank(c) || c == ',' || c == '=' || c == '"' || endsText(c); }

bool spanIs(const char *p, size_t n, const char *word)
{
    // The length test makes this a whole-word comparison, without regard to case, where the prefix
    // test alone would accept longer words.
    return strlen(word) == n && qStrStartsWithNoCase(std::string_view(p, n), word);
}

// Skips a quoted string starting at its opening quote; returns the
// position after its closing quote, or the text's end when it has none.
char *skipQuoted(char *p, char *end)
{
    for (p++; p < end && !endsText(*p); p++) {
        // A backslash takes the next character with it, so an escaped quote does not close the
        // string.
        if (*p == '\\') {
            if (++p >= end || endsText(*p))
                return p < end ? p : end;
        } else if (*p == '"') {
            return p + 1;
        }
    }
    return p;
}

// Moves to the next ',' outside quoted strings, or to the text's end.
char *skipToComma(char *p, char *end)
{
    while (p < end && !endsText(*p) && *p != ',') {
        if (*p == '"')
            p = skipQuoted(p, end);
        else
            p++;
    }
    return p;
}

// One auth-param as found, before anything is written: where its name and
// value lie, where their terminators go, and where the next one starts.
struct ParamScan {
    char *name; // null: no more parameters
    size_t nameLen;
    char *nameStop;
    char *value;     // the opening quote of a quoted value, else its first byte
    size_t valueLen; // after unescaping
    char *valueStop; // unquoted values: where the terminator goes
    bool quoted;
    bool usable; // present, terminated inside the text, not too long
    char *next;
};

// Finds the next parameter without changing the text. That allows a dry run, and applyParam later
// writes exactly what was found here.
void scanParam(char *p, char *end, ParamScan *s)
{
    *s = ParamScan{};
    for (;;) {
        while (p < end && (isBlank(*p) || *p == ','))
            p++;
        if (p >= end || endsText(*p)) {
            s->next = p;
            return;
        }
        if (*p != '"' && *p != '=')
            break;
        p = skipToComma(p, end); // not a parameter: pass over it
    }
    char *nameStart = p;
    while (p < end && !endsToken(*p))
        p++;
    // The terminator will be written over the character after the name, so a name that reaches the
    // end cannot be used.
    if (p >= end) {
        s->next = end; // a name with no room for its terminator ends the text
        return;
    }
    s->name = nameStart;
    s->nameLen = size_t(p - nameStart);
    s->nameStop = p;
    char *q = p;
    while (q < end && isBlank(*q))
        q++;
    if (q >= end || *q != '=') {
        // A name without '=' is reported with no usable value. When a comma follows directly,
        // applyParam turns it into the name's terminator, so the next scan has to start after it.
        s->next = *p == ',' ? p + 1 : skipToComma(q, end);
        return;
    }
    for (q++; q < end && isBlank(*q); q++) {
    }
    if (q < end && *q == '"') {
        s->quoted = true;
        s->value = q;
        size_t len = 0;
        // Counts the characters left after unescaping: a value written a\"b has length 3.
        for (char *r = q + 1; r < end && !endsText(*r); r++) {
            if (*r == '"') {
                s->valueLen = len;
                s->usable = len <= Q_DIGEST_MAX_VALUE;
                s->next = skipToComma(r + 1, end);
                return;
            }
            if (*r == '\\' && (++r >= end || endsText(*r)))
                break;
            len++;
        }
        // The name is still set here, so the caller gets it with a null value.
        s->next = end; // never closed
        return;
    }
    char *valueStart = q;
    while (q < end && !endsText(*q) && *q != ',' && !isBlank(*q))
        q++;
    if (q >= end) {
        s->next = end; // no room for the terminator
        return;
    }
    s->value = valueStart;
    s->valueLen = size_t(q - valueStart);
    s->valueStop = q;
    s->usable = s->valueLen <= Q_DIGEST_MAX_VALUE;
    // A comma that ends the value is about to become its terminator, so the next scan starts
    // beyond it. A line's end stays in place and stops that scan.
    s->next = *q == ',' ? q + 1 : endsText(*q) ? q : skipToComma(q + 1, end);
}

// Writes what scanParam found: the unescaped value (it is never longer
// than the original, so it fits where the quotes stood) and the zeros.
// Returns the value, or null when it is not usable.
char *applyParam(const ParamScan *s)
{
    char *value = nullptr;
    if (s->usable && s->quoted) {
        // Writing starts on the opening quote and reading one place after it, so the write
        // position stays behind the read position.
        char *out = s->value;
        char *r = s->value + 1;
        for (size_t i = 0; i < s->valueLen; i++, r++) {
            if (*r == '\\')
                r++;
            out[i] = *r;
        }
        out[s->valueLen] = 0;
        value = out;
    } else if (s->usable) {
        *s->valueStop = 0;
        value = s->value;
    }
    *s->nameStop = 0;
    return value;
}

} // namespace

// Returns 1 with the name and its value, or 0 when there are no more. The value is null when
// missing, unclosed or too long. Both point into the text, which is changed, and pos moves past
// the parameter.
int qAuthParamNext(char **pos, char *end, char **name, char **value)
{
    ParamScan s;
    scanParam(*pos, end, &s);
    *pos = s.next;
    *name = nullptr;
    *value = nullptr;
    if (!s.name)
        return 0;
    *value = applyParam(&s);
    *name = s.name;
    return 1;
}

// Finds the first WWW-Authenticate line with a usable realm and returns 0, or -1 when there is
// none. The results found point into reply and last as long as it does. The nonce may still be
// null on success, and the scheme is reported without being compared.
int qParseDigestChallenge(char *reply, size_t length, char **scheme, char **realm, char **qop, char **nonce,
                          char **opaque)
{
    static char empty[1] = "";
    *scheme = empty;
    *realm = empty;
    *qop = empty;
    *nonce = nullptr;
    *opaque = nullptr;
    char *end = reply + length;
    static const char header[] = "WWW-Authenticate:";
    for (char *line = reply; end - line >= 26;) {
        char *lineEnd = line;
        while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n')
            lineEnd++;
        // A line may end in CR, LF or both.
        char *next = lineEnd;
        if (next < end && *next == '\r')
            next++;
        if (next < end && *next == '\n')
            next++;
        // The line's terminator (when it has one) becomes its zero, so a
        // value at the line's end has room for its own.
        char *stop = lineEnd < end ? lineEnd + 1 : end;
        char *word = line + sizeof header - 1;
        while (word < lineEnd && isBlank(*word))
            word++;
        char *wordEnd = word;
        while (wordEnd < lineEnd && !isBlank(*wordEnd))
            wordEnd++;
        // The scheme word must be there and must have room for its terminator.
        if (qStrStartsWithNoCase(std::string_view(line, size_t(lineEnd - line)), header) && wordEnd > word &&
            wordEnd < stop) {
            char *params = wordEnd < lineEnd ? wordEnd + 1 : wordEnd;
            // A dry run first: a reply that does not hold a realm yet is
            // left as it is, so it can be read again once more has come.
            bool hasRealm = false;
            ParamScan s;
            for (char *p = params; scanParam(p, stop, &s), s.name; p = s.next)
                if (s.usable && spanIs(s.name, s.nameLen, "realm"))
                    hasRealm = s.valueLen > 0;
            if (hasRealm) {
                // The writing begins here: the line's end, the scheme's end, then the parameters.
                // If a name is repeated, its last usable value is kept.
                if (lineEnd < end)
                    *lineEnd = 0;
                *wordEnd = 0;
                *scheme = word;
                char *p = params, *name, *value;
                while (qAuthParamNext(&p, stop, &name, &value)) {
                    if (!value)
                        continue;
                    if (spanIs(name, strlen(name), "realm"))
                        *realm = value;
                    else if (spanIs(name, strlen(name), "qop"))
                        *qop = value;
                    else if (spanIs(name, strlen(name), "nonce"))
                        *nonce = value;
                    else if (spanIs(name, strlen(name), "opaque"))
                        *opaque = value;
                }
                return 0;
            }
        }
        line = next;
    }
    return -1;
}

// Looks for the word "auth" in a comma-separated list. The length test keeps "auth-int" from
// matching.
int qDigestQopHasAuth(const char *qop)
{
    if (!qop)
        return 0;
    const char *p = qop;
    while (*p) {
        while (*p == ',' || isBlank(*p))
            p++;
        const char *start = p;
        while (*p && *p != ',' && !isBlank(*p))
            p++;
        if (p - start == 4 && qStrStartsWithNoCase(std::string_view(start, size_t(p - start)), "auth"))
            return 1;
        while (*p && *p != ',')
            p++;
    }
    return 0;
}

// ---------------------------------------------------------------- Authorization writer

namespace {

// A bounded writer that remembers whether anything did not fit.
struct LineWriter {
    char *buf;
    size_t size;
    size_t len;
    bool failed;

    void put(const char *text)
    {
        for (; *text; text++)
            putChar(*text);
    }
    void putChar(char c)
    {
        // Keeps one place for the final zero. The flag stays set after a failure, so one check at
        // the end covers the whole line.
        if (len + 1 >= size) {
            failed = true;
            return;
        }
        buf[len++] = c;
    }
    // A quoted-string's content: quotes and backslashes escaped; a
    // control character would break the line, so it fails the write.
    void putQuoted(const char *text)
    {
        for (; *text; text++) {
            unsigned char c = static_cast<unsigned char>(*text);
            if (c < 0x20 || c == 0x7F) {
                failed = true;
                return;
            }
            if (c == '"' || c == '\\')
                putChar('\\');
            putChar(char(c));
        }
    }
};

bool hasControl(const char *text)
{
    for (; *text; text++)
        if (static_cast<unsigned char>(*text) < 0x20 || *text == 0x7F)
            return true;
    return false;
}

// The client nonce: the second word of an MD5 over 8 unpredictable bytes
// and the new count. The bytes come from the kernel; should it fail, the
// clock stands in, so the header is still well formed.
uint32_t makeClientNonce(uint32_t count)
{
    uint8_t seed[12];
    if (osRandomBytes(seed, 8) != 0) {
        uint64_t t = osMonotonicMs() ^ (uint64_t(osWallClockMs()) << 20);
        memcpy(seed, &t, 8);
    }
    // The count goes into the seed too, so two calls differ in their input even if the first eight
    // bytes were the same.
    putLe32(seed + 8, count);
    uint8_t digest[16];
    qMd5(seed, sizeof seed, digest);
    return le32(digest + 4);
}

} // namespace

// Writes a whole Authorization line with its CRLF and returns its length without the zero. When it
// does not fit or holds a control character, it returns -1 and leaves an empty string. A null
// ncCounter selects the older form without qop.
int qBuildDigestHeader(char *buf, size_t size, const char *user, const char *realm, const uint8_t ha1[16],
                       const char *nonce, const char *opaque, uint32_t *ncCounter, const char *method, const char *uri)
{
    LineWriter w{buf, size, 0, size == 0};
    char nc[9], cnonce[9];
    if (ncCounter) {
        // Counted before use, so a counter at 0 sends 00000001. It advances even when the line
        // then fails, so a count is not used twice.
        ++*ncCounter;
        qFormatHexFixed(*ncCounter, nc, 8);
        qFormatHexFixed(makeClientNonce(*ncCounter), cnonce, 8);
    }
    uint8_t ha2[16];
    qDigestHA2(ha2, method, uri);
    char response[33];
    // The response is computed from the same nc and cnonce texts that are written below; the
    // server repeats the calculation with what it reads.
    qDigestResponse(response, ha1, nonce, ncCounter ? nc : nullptr, ncCounter ? cnonce : nullptr, ha2);

    // The method enters the hash but not this line, so putQuoted does not check it.
    if (hasControl(method))
        w.failed = true;
    w.put("Authorization: Digest username=\"");
    w.putQuoted(user);
    w.put("\", realm=\"");
    w.putQuoted(realm);
    w.put("\", nonce=\"");
    w.putQuoted(nonce);
    w.put("\", uri=\"");
    w.putQuoted(uri);
    if (ncCounter) {
        w.put("\", qop=auth, nc=");
        w.put(nc);
        w.put(", cnonce=\"");
        w.put(cnonce);
    }
    // The leading quote closes the uri or, with qop, the cnonce.
    w.put("\", response=\"");
    w.put(response);
    if (opaque) {
        w.put("\", opaque=\"");
        w.putQuoted(opaque);
    }
    w.put("\"\r\n");
    if (w.failed) {
        if (size > 0)
            buf[0] = 0;
        return -1;
    }
    buf[w.len] = 0;
    return int(w.len);
}

// ---------------------------------------------------------------- WebSocket accept

size_t qWsAcceptValue(const char *key, size_t keyLength, char out[Q_WS_ACCEPT_LEN + 1])
{
    static const char GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    out[0] = 0;
    if (keyLength > Q_WS_KEY_MAX)
        return 0;
    char text[Q_WS_KEY_MAX + sizeof GUID];
    memcpy(text, key, keyLength);
    memcpy(text + keyLength, GUID, sizeof GUID);
    uint8_t digest[20];
    // The copy above includes the GUID's terminator; the hashed length leaves it out.
    qSha1(text, keyLength + sizeof GUID - 1, digest);
    size_t n = Base64Encode(digest, sizeof digest, out, Q_WS_ACCEPT_LEN + 1);
    out[n] = 0;
    return n;
}

// ---------------------------------------------------------------- Base64

size_t Base64Encode(const void *data, size_t n, char *out, size_t outSize)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t written = 0;
    for (size_t i = 0; i < n && outSize - written >= 4; i += 3) {
        size_t left = n - i;
        uint32_t v = uint32_t(p[i]) << 16;
        if (left > 1)
            v |= uint32_t(p[i + 1]) << 8;
        if (left > 2)
            v |= p[i + 2];
        out[written++] = alphabet[(v >> 18) & 63];
        out[written++] = alphabet[(v >> 12) & 63];
        // Missing input bytes count as zero and show as '='. The two bytes "Ma" make v 0x4D6100
        // and the text "TWE=".
        out[written++] = left > 1 ? alphabet[(v >> 6) & 63] : '=';
        out[written++] = left > 2 ? alphabet[v & 63] : '=';
    }
    return written;
}

// Accepts the standard and the URL-safe alphabet and passes over other characters, '=' and line
// breaks included. It returns the bytes produced, at most outSize.
size_t Base64Decode(const char *text, size_t n, void *out, size_t outSize)
{
    uint8_t *o = static_cast<uint8_t *>(out);
    size_t produced = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n && produced < outSize; i++) {
        char c = text[i];
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+' || c == '-')
            v = 62;
        else if (c == '/' || c == '_')
            v = 63;
        else
            continue;
        acc = (acc << 6 | uint32_t(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Takes the eight oldest bits not yet written, and the cast drops those above them.
            // "TWE=" holds 18 bits: two bytes come out and the last two bits are left unused.
            o[produced++] = uint8_t(acc >> bits);
        }
    }
    return produced;
}
