// The one form every network address takes in the hub: 16 bytes in network
// order, IPv4 mapped as ::ffff:a.b.c.d, so sockets, settings, channels and
// the formatter treat both families alike. Also the text that the hub
// prints for an address.
#pragma once

#include <cstdint>

// Eight 16-bit groups, each big-endian; IPv4 a.b.c.d is bytes 0-9 zero,
// bytes 10-11 0xFF, bytes 12-15 a, b, c, d.
struct qIpAddress {
    uint8_t bytes[16];
};

// Room qIpToText needs, the terminating zero included.
constexpr int Q_IP_TEXT_SIZE = 40;

// 1 when the address is :: or the mapped 0.0.0.0, else 0.
int qIpIsUnspecified(const qIpAddress *address);
// 1 when the address is an IPv4 address in its mapped form, else 0.
int qIpIsMappedV4(const qIpAddress *address);
// The mapped form of an IPv4 address given as a host-order 32-bit value
// (a.b.c.d = a << 24 | b << 16 | c << 8 | d).
qIpAddress qIpFromV4(uint32_t hostOrder);
// The IPv4 address of a mapped address as a host-order value (the last
// four bytes, whatever the first twelve are).
uint32_t qIpToV4(const qIpAddress *address);

// Writes value in decimal without leading zeros and a terminating zero;
// returns the position of that zero, so calls can be chained.
char *qU16ToDecimal(uint16_t value, char *buffer);

// Writes the address as text and a terminating zero into buffer (at least
// Q_IP_TEXT_SIZE bytes); returns the position of the zero. A mapped IPv4
// address prints dotted; any other address as eight lower-case hex groups
// with the longest run of two or more zero groups (the first of equally
// long runs) written as "::".
char *qIpToText(const qIpAddress *address, char *buffer);
