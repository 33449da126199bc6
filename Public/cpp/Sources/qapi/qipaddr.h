// The one form in which the system holds a network address: 16 bytes in
// network order; IPv4 a.b.c.d is held as ::ffff:a.b.c.d (bytes 0-9 zero,
// bytes 10 and 11 0xFF, bytes 12-15 a, b, c, d).
#pragma once

#include <cstdint>

struct qIpAddress {
    uint8_t bytes[16];
};
