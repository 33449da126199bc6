// The readers of attribute texts ('?httpPort=8080',
// '?ipConfig=STATIC:192.168.1.10/24/192.168.1.1',
// '?callbackSchedule=every 5m/1h', the -n address) and of credentials.
// None reports an error: malformed text gives a partial value, 0, or a
// cleared credential record. Every text is NUL-terminated and nothing past
// its zero is read.
//
// Also the hub's identity derived from the host name: the serial number and
// HubLocalId, the four bytes behind the default addresses and the display
// scrambling of stored hashes.
#pragma once

#include "qapi/qaddr.h"

#include <cstdint>

// ---------------------------------------------------------------- records
enum : uint8_t {
    IPCONFIG_DHCP = 0x01,
    IPCONFIG_IPV6 = 0x02,
};

// The ipConfig value (36 bytes). As one 16-bit word the prefix is the low
// byte and the flags are bits 8 and 9.
struct IpConfig {
    qIpAddress address;
    qIpAddress router;
    uint8_t prefix;
    uint8_t flags;
    uint8_t unused[2];
};

// A callback schedule: words 0 (first interval) and 1 (second interval) in
// the low and high halves of words01, then word 2. Intervals: value in
// bits 0-13, bit 14 minutes, bit 15 hours, neither seconds. Word 2: bit 14
// "every", low 14 bits the offset.
struct ScheduleRecord {
    uint32_t words01;
    uint16_t word2;
};

enum : uint16_t {
    SCHEDULE_VALUE_MASK = 0x3FFF,
    SCHEDULE_MINUTES = 0x4000,
    SCHEDULE_HOURS = 0x8000,
    SCHEDULE_EVERY = 0x4000,
};

// A stored credential: length 16 when a hash is set, 0 when none.
struct CredentialHash {
    uint8_t length;
    uint8_t hash[16];
};

// What ParseCallbackCredentials found: the user name starts at user and is
// userLength characters long (at most 31; not terminated); hash points to
// the shared credential record.
struct CallbackCredentials {
    const char *user;
    uint16_t userLength;
    const CredentialHash *hash;
};

// The names of an enumeration, index = value.
struct EnumTable {
    uint16_t count;
    const char *const *names;
};

// ---------------------------------------------------------------- numbers
// Decimal digits; when they stop at 'x', hexadecimal digits (either case)
// continue the value in base 16 ("0x1F" is 31). Stops at the first other
// character; no digits give 0. Wraps modulo 2^32.
uint32_t ParseUint(const char *text);
// An optional '-', then any blanks, then ParseUint, negated.
int32_t ParseInt(const char *text);
// 'every 5m/1h' gives words 0x4005, 0x8001, 0x4000; 'after 30' gives 30,
// 30, 0; 'every 5m+2' gives 0x4005, 0x4005, 0x4002.
ScheduleRecord *ParseSchedule(const char *text, ScheduleRecord *out);
// With the text starting with a digit, ParseUint (a value not below the
// table's count gives 0); otherwise the index of the first name, from the
// last to the first, that begins the text (any case); no match gives 0.
int ParseEnum(const char *text, const EnumTable *table);

// ---------------------------------------------------------------- addresses
// Up to four parts separated by '.', each read like ParseUint; every part
// shifts the value by 8 bits, so fewer parts are right-aligned ('10.1' is
// 0.0.10.1) and a part above 255 carries. The result is mapped
// (::ffff:a.b.c.d). Returns the position after the parsed text.
const char *ParseIPv4(const char *text, qIpAddress *out);
// Hex groups with an optional "::" gap, or an IPv4 text (alone or after
// ::ffff: / 0:...:ffff:). Returns the position after the parsed text.
const char *ParseIPv6(const char *text, qIpAddress *out);
// 'STATIC:a/prefix/router' or 'DHCP:a/prefix/router' (a '6' before the
// ':' marks IPv6); without a valid prefix the router and prefix take the
// family's defaults, without an address the hub's default addresses. The
// record is cleared first.
void ParseIpConfig(const char *text, IpConfig *out);

// ---------------------------------------------------------------- credentials
// The credential for account ("user" or "admin") from a password text: the
// scrambled form that the hub displays (22 Base64 characters and "==") is
// turned back into the stored hash; any other non-empty text gives the
// digest HA1 MD5(account ":" hubSerialNumber ":" password); an empty text
// clears the record. Returns the shared record (one per thread), which the
// caller copies before the next parse.
const CredentialHash *SetPasswordHash(const char *account, const char *password);
// "name:secret": a secret in the scrambled form is the stored hash; other
// secrets give MD5(secret) for the names "md5" and "", MD5("ws:" serial ":"
// secret) for "ws", and no hash for other names (the setter keeps the plain
// secret). Without a ':' neither a name nor a hash.
void ParseCallbackCredentials(const char *text, CallbackCredentials *out);
// Turns the scrambled form of 16 stored bytes back into the stored hash, in
// place (the inverse of ScrambleHash).
void UnscrambleHash(uint8_t stored[16]);
// The display form of a stored hash of len bytes (at most 16) into out
// (len bytes), before its Base64 encoding. The key is built from HubLocalId
// and hubSerialNumber on each call and never kept.
void ScrambleHash(const uint8_t *hash, int len, uint8_t *out);
// 1 when text is exactly the 24-character form ScrambleHash output takes
// in Base64 (22 alphabet characters, "-" and "_" allowed for "+" and "/",
// then "=="), with the 16 decoded bytes in out16.
int ParseScrambledForm(const char *text, uint8_t out16[16]);

// ---------------------------------------------------------------- hub identity
// Bytes 5 to 8 of the MD5 digest of the host name; the host sets them at
// start-up, before any thread starts, and they never change after.
extern uint8_t HubLocalId[4];

// HubLocalId's value for a host name.
void HubLocalIdFromHostName(const char *hostName, uint8_t out[4]);
// Sets HubLocalId from the host name.
void HubLocalIdSet(const char *hostName);
// The hub's serial number for a host name: "NODEHBR2-" and ten lower-case
// hex digits of the first five bytes of its MD5 digest (19 characters and
// a zero).
void HubSerialFromHostName(const char *hostName, char out[20]);
