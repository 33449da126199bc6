// Little-endian fields in byte buffers: the USB packets and notifications,
// the WebSocket sub-protocol, the flash filesystem and the firmware files
// all store their 16- and 32-bit numbers low byte first. The pointer needs
// no alignment; the bytes are assembled as unsigned values, so a high bit
// in the last byte never sign-extends. They are constexpr, so tables built
// at compile time use them too.
#pragma once

#include <cstdint>

// The 16-bit number at p[0..1].
constexpr uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// The 32-bit number at p[0..3].
constexpr uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes v into p[0..1].
constexpr void putLe16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Writes v into p[0..3].
constexpr void putLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
