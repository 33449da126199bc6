/*
 * Turns settings text into numbers, schedules, enum indexes, IP addresses and credential hashes,
 * and derives a hub's identity from its host name. The number and address parsers rest on a cursor
 * that moves past what was taken, so ParseIpConfig can continue at the prefix where ParseIPv6
 * stopped. Both credential parsers fill one record per thread, and the next such call on that
 * thread overwrites it. HubLocalId feeds the scrambling key and the default addresses, so it has
 * to be set before either is used.
 */
#include "httpsupport/parsers.h"

#include "qapi/qapi.h"
#include "qapi/qdigest.h"

#include <cstring>
#include <strings.h>

// Byte 0 goes into the scrambling key: hashes scrambled under one value do not come back under
// another. Bytes 0 and 1 end the default IPv4 address, all four the default IPv6 address.
uint8_t HubLocalId[4];

namespace {

// The record the credential parsers fill. One per thread, so that a parse
// on one thread never changes the record another is copying.
thread_local CredentialHash credentialRecord;

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ParseUint from p, leaving p after the digits it took.
uint32_t readUint(const char *&p)
{
    uint32_t v = 0;
    while (isDigit(*p))
        v = v * 10 + uint32_t(*p++ - '0');
    // Hex digits continue from the value so far, which is 0 for the usual "0x" prefix: "0x1F"
    // gives 31. Without digits the result is 0, and a number too large wraps modulo 2^32.
    if (*p == 'x') {
        p++;
        for (int d; (d = qHexDigit(*p)) >= 0; p++)
            v = v * 16 + uint32_t(d);
    }
    return v;
}

// Stops at the terminator when no digit follows, so a readUint after it yields 0 instead of
// running past the text.
const char *skipToDigit(const char *p)
{
    while (*p && !isDigit(*p))
        p++;
    return p;
}

// An interval word: the number's low 14 bits and the unit of the letter
// right after it.
uint16_t readInterval(const char *&p)
{
    uint16_t v = uint16_t(readUint(p) & SCHEDULE_VALUE_MASK);
    if (*p == 'm')
        v |= SCHEDULE_MINUTES;
    else if (*p == 'h')
        v |= SCHEDULE_HOURS;
    return v;
}

void clearRecord()
{
    credentialRecord.length = 0;
    memset(credentialRecord.hash, 0, sizeof credentialRecord.hash);
}

// The 12-byte key: the first byte of HubLocalId minus each of the first
// twelve characters of the serial number.
void scrambleKey(uint8_t key[12])
{
    for (int i = 0; i < 12; i++)
        key[i] = uint8_t(HubLocalId[0] - uint8_t(hubSerialNumber[i]));
}

void wipe(void *p, size_t n)
{
    // Writes through a volatile pointer must be carried out, whereas a plain memset of a buffer
    // about to go out of scope may be optimized away.
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    while (n--)
        *v++ = 0;
}

// Digests "a:b:c" piece by piece, so the joined text needs no buffer and no length limit.
void md5Parts(uint8_t out[16], const char *a, const char *b, const char *c)
{
    qMd5Context ctx;
    qMd5Start(&ctx);
    qMd5Feed(&ctx, a, strlen(a));
    qMd5Feed(&ctx, ":", 1);
    qMd5Feed(&ctx, b, strlen(b));
    qMd5Feed(&ctx, ":", 1);
    qMd5Feed(&ctx, c, strlen(c));
    qMd5Finish(&ctx, out);
}

// Takes both the standard alphabet's "+/" and the URL-safe "-_". The terminator is not accepted,
// which ends the scan of a short text.
bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '+' || c == '/' || c == '-' ||
           c == '_';
}

// Whether a final Base64 character has its 4 low (unused) bits zero.
bool lastCharCanonical(char c)
{
    static const char canonical[] = "AQgw";
    // The four letters stand for 0, 16, 32 and 48, the 6-bit values whose low 4 bits are zero.
    // strchr also finds the terminator, hence the test for 0.
    return strchr(canonical, c) != nullptr && c != 0;
}

} // namespace

// ---------------------------------------------------------------- numbers

uint32_t ParseUint(const char *text)
{
    if (!text)
        return 0;
    return readUint(text);
}

int32_t ParseInt(const char *text)
{
    if (!text)
        return 0;
    if (*text != '-')
        return int32_t(ParseUint(text));
    text++;
    while (*text == ' ')
        text++;
    // Negating as unsigned avoids signed overflow, so "-2147483648" works too.
    return int32_t(0u - ParseUint(text));
}

// Example: "every 5m/1h+30" gives word0 = 5 minutes, word1 = 1 hour and offset 30 with the "every"
// flag. Without a "/" part, word1 repeats word0; without a "+" part the offset is 0.
ScheduleRecord *ParseSchedule(const char *text, ScheduleRecord *out)
{
    bool every = text[0] == 'e';
    const char *p = skipToDigit(text);
    uint16_t word0 = readInterval(p);
    uint16_t word1 = word0;
    while (*p && *p != '/' && *p != '+')
        p++;
    if (*p == '/') {
        p = skipToDigit(p);
        word1 = readInterval(p);
    }
    uint32_t offset = 0;
    if (*p) {
        while (*p && *p != '+')
            p++;
        p = skipToDigit(p);
        offset = readUint(p);
    }
    out->words01 = uint32_t(word0) | uint32_t(word1) << 16;
    out->word2 = uint16_t((every ? SCHEDULE_EVERY : 0) ^ (offset & SCHEDULE_VALUE_MASK));
    return out;
}

int ParseEnum(const char *text, const EnumTable *table)
{
    if (isDigit(text[0])) {
        uint32_t v = ParseUint(text);
        // An index outside the table falls back to entry 0, as does an unknown name.
        return v < table->count ? int(v) : 0;
    }
    // From the last name to the first, so that a longer name wins over one
    // it begins with (INFLUXDB_V2 over INFLUXDB, JSON_ARRAY over JSON).
    for (int i = table->count - 1; i >= 0; i--) {
        const char *name = table->names[i];
        size_t n = strlen(name);
        // Compares just the name's length, so text may follow it, in any letter case. An empty
        // name would match everything and is passed over.
        if (n > 0 && strncasecmp(text, name, n) == 0)
            return i;
    }
    return 0;
}

// ---------------------------------------------------------------- addresses

const char *ParseIPv4(const char *text, qIpAddress *out)
{
    const char *p = text;
    uint32_t value = 0;
    for (int part = 0; part < 4; part++) {
        value = value * 256 + readUint(p);
        // A dot is taken only when a digit follows; otherwise it stays for the caller. Fewer parts
        // fill the address from its low end: "1.2" gives 1 * 256 + 2, that is 0.0.1.2.
        if (part == 3 || p[0] != '.' || !isDigit(p[1]))
            break;
        p++;
    }
    *out = qIpFromV4(value);
    return p;
}

const char *ParseIPv6(const char *text, qIpAddress *out)
{
    const char *p = text;
    // Skipping one colon of a leading "::" leaves a single empty group, which the loop then
    // records as the gap.
    if (p[0] == ':' && p[1] == ':')
        p++;
    uint16_t groups[8];
    int count = 0;
    int gap = -1;
    while (count < 8) {
        const char *groupStart = p;
        uint32_t v = 0;
        for (int d; (d = qHexDigit(*p)) >= 0; p++)
            v = v * 16 + uint32_t(d);
        // A dot shows that the digits just read as hex were decimal, so they are read again from
        // the group's start. This holds for a plain IPv4 address or one after "::ffff:".
        if (*p == '.' && p > groupStart &&
            (count == 0 || (count >= 2 && groups[0] == 0 && groups[count - 1] == 0xFFFF)))
            return ParseIPv4(groupStart, out);
        // The empty group marks the gap and still takes a place in groups. "fe80::1" gives groups
        // fe80, 0, 1 with gap 1: one group before it, and 3 - 1 - 1 = 1 after it, put in slot 7.
        if (p == groupStart && gap < 0)
            gap = count;
        groups[count++] = uint16_t(v);
        if (*p != ':' || count == 8)
            break;
        p++;
    }
    memset(out->bytes, 0, 16);
    int before = gap < 0 ? count : gap;
    for (int i = 0; i < before; i++) {
        out->bytes[2 * i] = uint8_t(groups[i] >> 8);
        out->bytes[2 * i + 1] = uint8_t(groups[i]);
    }
    if (gap >= 0) {
        // The groups after the gap fill the address from its end.
        int after = count - gap - 1;
        for (int i = 0; i < after; i++) {
            int slot = 8 - after + i;
            out->bytes[2 * slot] = uint8_t(groups[gap + 1 + i] >> 8);
            out->bytes[2 * slot + 1] = uint8_t(groups[gap + 1 + i]);
        }
    }
    return p;
}

void ParseIpConfig(const char *text, IpConfig *out)
{
    memset(out, 0, sizeof *out);
    if (text[0] == 'D')
        out->flags |= IPCONFIG_DHCP;
    const char *colon = text;
    while (*colon && *colon != ':') {
        if (*colon == '6')
            out->flags |= IPCONFIG_IPV6;
        colon++;
    }
    if (*colon == ':' && colon[1]) {
        const char *p = ParseIPv6(colon + 1, &out->address);
        if (*p)
            p++; // the separator before the prefix, never the end
        uint8_t prefix = uint8_t(readUint(p));
        // 255 marks a missing or too short prefix. It exceeds both 32 and 128, so the defaults
        // below apply.
        if (prefix < 8)
            prefix = 255;
        bool v4 = qIpIsMappedV4(&out->address);
        if (!v4)
            out->flags |= IPCONFIG_IPV6;
        if (v4)
            out->router = qIpFromV4(0);
        if (prefix >= 8) {
            const char *slash = strchr(p, '/');
            if (slash)
                ParseIPv6(slash + 1, &out->router);
        }
        if (!v4 && prefix > 128) {
            out->router = out->address;
            memset(out->router.bytes + 8, 0, 7);
            out->router.bytes[15] = 1;
            out->prefix = 64;
        } else if (v4 && prefix > 32) {
            out->router = out->address;
            out->router.bytes[15] = 1;
            out->prefix = 24;
        } else {
            out->prefix = prefix;
        }
        return;
    }
    static const uint8_t uniqueLocal[6] = {0xfd, 0x54, 0x65, 0x73, 0x73, 0x61};
    if (out->flags & IPCONFIG_IPV6) {
        memcpy(out->address.bytes, uniqueLocal, 6);
        for (int i = 0; i < 4; i++)
            out->address.bytes[12 + i] = HubLocalId[3 - i];
        memcpy(out->router.bytes, uniqueLocal, 6);
        out->router.bytes[15] = 1;
        out->prefix = 64;
    } else {
        // With HubLocalId starting 0x0A, 0x14 the address is the link-local 169.254.20.10.
        out->address = qIpFromV4(0xA9FE0000u | uint32_t(HubLocalId[1]) << 8 | HubLocalId[0]);
        out->router = qIpFromV4(0xA9FE0001u);
        out->prefix = 16;
    }
}

// ---------------------------------------------------------------- credentials

int ParseScrambledForm(const char *text, uint8_t out16[16])
{
    // Only the exact form the hub displays counts: a lenient decoding
    // would take almost any 24-character password for a stored hash.
    for (int i = 0; i < 22; i++)
        if (!isBase64Char(text[i]))
            return 0;
    if (text[22] != '=' || text[23] != '=' || text[24] != 0)
        return 0;
    // The last character carries 2 bits of the last byte and 4 unused bits,
    // which an encoder leaves zero.
    if (!lastCharCanonical(text[21]))
        return 0;
    // 24 characters decode to at most 18 bytes; the two "=" bring that to 16. out16 is written
    // only once every check has passed.
    uint8_t bytes[18];
    if (Base64Decode(text, 24, bytes, sizeof bytes) != 16)
        return 0;
    memcpy(out16, bytes, 16);
    wipe(bytes, sizeof bytes);
    return 1;
}

void ScrambleHash(const uint8_t *hash, int len, uint8_t *out)
{
    uint8_t key[12];
    scrambleKey(key);
    for (int start = 0; start < len; start += 12) {
        int n = len - start < 12 ? len - start : 12;
        for (int i = 0; i < n; i++) {
            // Each scrambled byte becomes the key for the byte 12 places later: byte 12 is XORed
            // with output byte 0. Blocks must therefore be handled in order.
            key[i] ^= hash[start + i];
            out[start + i] = key[i];
        }
    }
    wipe(key, sizeof key);
}

void UnscrambleHash(uint8_t stored[16])
{
    uint8_t key[12];
    scrambleKey(key);
    for (int start = 0; start < 16; start += 12) {
        int n = 16 - start < 12 ? 16 - start : 12;
        for (int i = 0; i < n; i++) {
            // Saved before it is overwritten in place, since the scrambled byte, not the plain
            // one, is the key for the next block.
            uint8_t scrambled = stored[start + i];
            stored[start + i] = scrambled ^ key[i];
            key[i] = scrambled;
        }
    }
    wipe(key, sizeof key);
}

// Accepts a stored scrambled hash or a plain password. An empty password leaves length 0. Copy the
// result before the next credential parse on this thread.
const CredentialHash *SetPasswordHash(const char *account, const char *password)
{
    clearRecord();
    if (ParseScrambledForm(password, credentialRecord.hash)) {
        credentialRecord.length = 16;
        UnscrambleHash(credentialRecord.hash);
    } else if (*password) {
        md5Parts(credentialRecord.hash, account, hubSerialNumber, password);
        credentialRecord.length = 16;
    }
    return &credentialRecord;
}

void ParseCallbackCredentials(const char *text, CallbackCredentials *out)
{
    clearRecord();
    // Points into text and is not terminated there, so it is valid only as long as text and must
    // be read with userLength.
    out->user = text;
    out->userLength = 0;
    out->hash = &credentialRecord;
    const char *colon = strchr(text, ':');
    if (!colon)
        return;
    size_t nameLength = size_t(colon - text);
    out->userLength = uint16_t(nameLength < 31 ? nameLength : 31);
    const char *secret = colon + 1;
    if (ParseScrambledForm(secret, credentialRecord.hash)) {
        credentialRecord.length = 16;
        UnscrambleHash(credentialRecord.hash);
        return;
    }
    if (!*secret)
        return;
    // The full name length decides, not the one cut to 31. ":secret" and "md5:secret" hash the
    // secret alone, "ws:secret" hashes "ws:serial:secret"; under any other name a plain secret
    // leaves the record at length 0.
    if (nameLength == 0 || (nameLength == 3 && memcmp(text, "md5", 3) == 0)) {
        qMd5(secret, strlen(secret), credentialRecord.hash);
        credentialRecord.length = 16;
    } else if (nameLength == 2 && memcmp(text, "ws", 2) == 0) {
        md5Parts(credentialRecord.hash, "ws", hubSerialNumber, secret);
        credentialRecord.length = 16;
    }
}

// ---------------------------------------------------------------- hub identity

void HubLocalIdFromHostName(const char *hostName, uint8_t out[4])
{
    uint8_t digest[16];
    qMd5(hostName, strlen(hostName), digest);
    // Takes digest bytes 5 to 8, right after the five that HubSerialFromHostName shows in the
    // serial number.
    memcpy(out, digest + 5, 4);
}

void HubLocalIdSet(const char *hostName) { HubLocalIdFromHostName(hostName, HubLocalId); }

void HubSerialFromHostName(const char *hostName, char out[20])
{
    uint8_t digest[16];
    qMd5(hostName, strlen(hostName), digest);
    // Nine characters and ten hex digits make 19, which leaves one of the 20 bytes for a
    // terminator.
    memcpy(out, "NODEHBR2-", 9);
    qHexEncode(out + 9, digest, 5, true);
}
