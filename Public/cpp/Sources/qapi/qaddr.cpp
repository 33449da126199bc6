/*
 * Converts addresses between the 16-byte form, host-order IPv4 values and text, without shared
 * state or allocation. The text writers hand a cursor along: each returns the position after its
 * last character, so the next piece starts there and overwrites a terminating zero left by the
 * previous one. Nothing here checks the room in a buffer, so its size is the caller's to
 * guarantee.
 */
#include "qapi/qaddr.h"

namespace {

const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

uint16_t group(const qIpAddress *a, int i) { return uint16_t(a->bytes[2 * i] << 8 | a->bytes[2 * i + 1]); }

char *hexGroup(uint16_t value, char *p)
{
    static const char digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        int d = (value >> shift) & 15;
        // Leading zeros are skipped, but the last digit is written even when it is 0: 0x00A0 gives
        // "a0" and 0 gives "0".
        if (d || started || shift == 0) {
            *p++ = digits[d];
            started = true;
        }
    }
    return p;
}

} // namespace

int qIpIsMappedV4(const qIpAddress *address)
{
    for (int i = 0; i < 12; i++)
        if (address->bytes[i] != mappedPrefix[i])
            return 0;
    return 1;
}

int qIpIsUnspecified(const qIpAddress *address)
{
    // These four bytes must be zero in both accepted forms; the first twelve then decide which
    // form it is.
    for (int i = 12; i < 16; i++)
        if (address->bytes[i])
            return 0;
    if (qIpIsMappedV4(address))
        return 1;
    for (int i = 0; i < 12; i++)
        if (address->bytes[i])
            return 0;
    return 1;
}

qIpAddress qIpFromV4(uint32_t hostOrder)
{
    qIpAddress a{};
    a.bytes[10] = 0xFF;
    a.bytes[11] = 0xFF;
    for (int i = 0; i < 4; i++)
        a.bytes[12 + i] = uint8_t(hostOrder >> (24 - 8 * i));
    return a;
}

uint32_t qIpToV4(const qIpAddress *address)
{
    const uint8_t *b = address->bytes + 12;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

char *qU16ToDecimal(uint16_t value, char *buffer)
{
    char digits[5];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        *buffer++ = digits[--n];
    *buffer = 0;
    return buffer;
}

char *qIpToText(const qIpAddress *address, char *buffer)
{
    char *p = buffer;
    if (qIpIsMappedV4(address)) {
        for (int i = 12; i < 16; i++) {
            if (i > 12)
                *p++ = '.';
            // Each number ends with a zero that the next '.' overwrites; the last zero ends the
            // text.
            p = qU16ToDecimal(address->bytes[i], p);
        }
        return p;
    }
    // The longest run of zero groups, the first of equal ones; a single
    // zero group is written out.
    int bestStart = -1, bestLen = 1;
    for (int i = 0; i < 8;) {
        if (group(address, i)) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && !group(address, j))
            j++;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    for (int i = 0; i < 8; i++) {
        if (i == bestStart) {
            // The run's ':' stands where its first group would; the group
            // after it brings its own separator.
            *p++ = ':';
            // The loop's own i++ leaves the run: in 2001:db8::1 it starts at 2 with length 5, so i
            // becomes 6, then 7.
            i += bestLen - 1;
            // A run that reaches the last group has no group after it, so the second ':' is
            // written here.
            if (i == 7)
                *p++ = ':';
            continue;
        }
        if (i > 0)
            *p++ = ':';
        p = hexGroup(group(address, i), p);
    }
    *p = 0;
    return p;
}
