// The hashing toolkit the whole hub shares: MD5 (RFC 1321) and SHA-1
// (FIPS 180), lower-case hex text, the HTTP digest computations of RFC 2617
// with qop "auth", the reader of a server's digest challenge and the writer
// of a client's Authorization line, the hub-to-hub WebSocket signature, and
// Base64 (RFC 4648) into bounded buffers.
//
// Every function works on caller-owned memory only and is reentrant: SHA-1
// included, whose work area the caller owns (usually on the stack), so the
// main thread and the callback thread can hash at the same time.
#pragma once

#include "qapi/qutil.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- MD5
// 88 bytes: the four chaining words, the message length in bits (low word
// first) and the partial input block.
struct qMd5Context {
    uint32_t state[4];
    uint32_t bitCount[2];
    uint8_t block[64];
};

// The standard initial state, length 0.
void qMd5Start(qMd5Context *ctx);
// Appends len bytes; every completed 64-byte block is transformed.
void qMd5Feed(qMd5Context *ctx, const void *data, size_t len);
// Pads, writes the 16-byte digest to out16 and wipes the whole context.
void qMd5Finish(qMd5Context *ctx, uint8_t out16[16]);
// The 64-step transform of one block into state.
void qMd5Block(uint32_t state[4], const uint8_t block[64]);
// MD5 of one buffer.
void qMd5(const void *data, size_t len, uint8_t out16[16]);

// ---------------------------------------------------------------- SHA-1
// One computation's work area: the chaining words H0-H4 and the message
// schedule W. The caller owns it; two computations never share one.
struct qSha1Work {
    uint32_t h[5];
    uint32_t w[80];
};

// H0-H4 = the standard initial values.
void qSha1Start(qSha1Work *work);
// Loads the 64-byte block that starts offset bytes into a message of
// length bytes: the message bytes, then 0x80 after the last one, zeros,
// and the message length in bits (big-endian, 64 bits) at the end of the
// block that ends the message. Bytes at or past length are never read.
void qSha1LoadBlock(qSha1Work *work, const void *data, size_t length, size_t offset);
// The 80-round compression of the loaded block, added into H0-H4.
void qSha1Compress(qSha1Work *work);
// Blocks a message of length bytes takes: ceil((length + 9) / 64). The
// caller loads and compresses the blocks at offsets 0, 64, 128, ... below
// 64 times this count.
size_t qSha1BlockCount(size_t length);
// H0-H4 written big-endian.
void qSha1Result(const qSha1Work *work, uint8_t out20[20]);
// SHA-1 of one buffer / of a NUL-terminated text, on a work area of its
// own that is wiped afterwards.
void qSha1(const void *data, size_t length, uint8_t out20[20]);
void qSha1Text(const char *text, uint8_t out20[20]);

// ---------------------------------------------------------------- hex and compare
// 2n lower-case hex characters, high nibble first; a NUL after them when
// terminate is set.
void qHexEncode(char *out, const void *data, size_t n, bool terminate);
// 1 when the n bytes are equal, else 0; the time taken does not depend on
// where they differ (for secrets and digest responses).
int qDigestEqual(const void *a, const void *b, size_t n);

// ---------------------------------------------------------------- HTTP digest
// MD5 of user ":" realm ":" password.
void qDigestHA1(uint8_t out16[16], const char *user, const char *password, const char *realm);
// MD5 of method ":" uri.
void qDigestHA2(uint8_t out16[16], const char *method, const char *uri);
// With nc and cnonce both given (non-null, possibly empty): MD5 of hex(ha1)
// ":" nonce ":" nc ":" cnonce ":auth:" hex(ha2); otherwise MD5 of hex(ha1)
// ":" nonce ":" hex(ha2). Written as 32 lower-case hex characters and a NUL.
void qDigestResponse(char out33[33], const uint8_t ha1[16], const char *nonce, const char *nc, const char *cnonce,
                     const uint8_t ha2[16]);

// The hub-to-hub WebSocket signature: SHA-1 of the 32 hex characters of
// ha1 followed by the 8 hex characters of the nonce's four bytes, least
// significant first. The digest goes to out20 when given. Returns 1 when
// expected is given and equals the digest (all 20 bytes, compared in
// constant time), else 0.
int qHubAuthSignature(uint32_t nonce, const uint8_t ha1[16], const uint8_t *expected, uint8_t *out20);

// Longest quoted value (after unescaping) the digest readers take; longer
// values are ignored as if absent.
constexpr size_t Q_DIGEST_MAX_VALUE = 128;

// Reads the next auth-param of a header value in place, RFC 7235 style:
// blanks and commas before the name are skipped; the name is a token, then
// "=" (blanks allowed around it) and a token or a quoted string, whose
// backslash escapes are undone; commas inside quotes do not separate. The
// text ends at end, at a zero, or at a CR or LF. *pos advances past the
// parameter. Name and value are NUL-terminated in the buffer (the byte
// after each is overwritten, so a value that runs up to end has no room for
// its terminator and counts as absent). Nothing at or past end is read or
// written. Returns 1 with *name and *value set (*value null when the
// parameter has no value, an unterminated one, or one longer than
// Q_DIGEST_MAX_VALUE), 0 at the end of the text.
int qAuthParamNext(char **pos, char *end, char **name, char **value);

// Finds, line by line (lines end with "\r" and an optional "\n", or a
// lone "\n"), the first "WWW-Authenticate:" line (any case) that names a
// realm, and reads it in place: the scheme is its first word; realm, qop,
// nonce and opaque are its parameters of those names (any case). Realm and
// qop are set to "" and nonce and opaque to null first. Nothing at or past
// reply + length is read or written.
// Returns 0 when a non-empty realm was found; the values then point into
// reply, which is modified. Returns -1 otherwise and leaves reply as it
// was, so a reply can be read again as it grows. A last line without its
// terminator is read as it stands: a caller reading a reply as it arrives
// waits for the line's end first. The scheme may be anything ("Basic",
// "Digest", ...): the caller checks it.
int qParseDigestChallenge(char *reply, size_t length, char **scheme, char **realm, char **qop, char **nonce,
                          char **opaque);

// 1 when a qop value (a comma-separated list such as "auth,auth-int")
// offers "auth".
int qDigestQopHasAuth(const char *qop);

// Writes one line, bounded by size and NUL-terminated:
//   Authorization: Digest username="U", realm="R", nonce="N", uri="P",
//   qop=auth, nc=V, cnonce="K", response="S", opaque="O"\r\n
// The qop to cnonce part only with ncCounter, which is first incremented
// (V = the new count as 8 hex digits, K = a fresh client nonce of 8 hex
// digits); the opaque part only with opaque. Quotes and backslashes in the
// values are escaped. Returns the line's length, or -1 (buf empty when size
// > 0) when it does not fit or a value holds a control character.
int qBuildDigestHeader(char *buf, size_t size, const char *user, const char *realm, const uint8_t ha1[16],
                       const char *nonce, const char *opaque, uint32_t *ncCounter, const char *method, const char *uri);

// ---------------------------------------------------------------- Base64
// Standard alphabet with "=" padding. Writes whole groups of 4 characters
// while at least 4 bytes of room remain; no NUL. Returns the characters
// written.
size_t Base64Encode(const void *data, size_t n, char *out, size_t outSize);
// Reads n characters: "+" or "-" is 62, "/" or "_" is 63, every other
// character outside the alphabet (padding included) is skipped. Stops when
// outSize bytes are complete; a trailing partial byte is not counted.
// Returns the bytes produced.
size_t Base64Decode(const char *text, size_t n, void *out, size_t outSize);

// ---------------------------------------------------------------- WebSocket accept
constexpr size_t Q_WS_ACCEPT_LEN = 28;
constexpr size_t Q_WS_KEY_MAX = 64;
// The Sec-WebSocket-Accept answer to a key: Base64(SHA-1(key + the
// protocol's GUID)), Q_WS_ACCEPT_LEN characters and a NUL into out.
// Q_WS_ACCEPT_LEN, or 0 (out empty) for a key longer than Q_WS_KEY_MAX.
size_t qWsAcceptValue(const char *key, size_t keyLength, char out[Q_WS_ACCEPT_LEN + 1]);

// ---------------------------------------------------------------- clock
// The millisecond clock under the name the callback client uses.
inline uint64_t OsTickMs() { return qTickMs(); }
