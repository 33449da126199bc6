// The devices' USB wire format: 64-byte packets made of streams, each with
// a 2-byte header, and the configuration packets of the reset and start
// handshake. Only layout and numbers live here; the code that acts on them
// is in qstream and qpkt_hid.
//
// Stream header, at the start of each stream in a packet:
//   byte 0, bits 7-3  stream type (qStreamType)
//   byte 0, bits 2-0  packet number: only in the first header of a packet
//                     from a device; the host sends 0
//   byte 1, bits 7-2  data size, 0..62
//   byte 1, bits 1-0  0 stream packet, 1 configuration packet
#pragma once

#include <cstdint>

constexpr int USB_PACKET_SIZE = 64;
constexpr int USB_REPORT_SIZE = 65; // report id 0, then the packet
constexpr int USB_STREAM_HEADER_SIZE = 2;
constexpr int USB_MAX_STREAM_DATA = 62;
// A walk through a packet's streams ends when fewer than a header's bytes
// are left.
constexpr int USB_WALK_END = USB_PACKET_SIZE - USB_STREAM_HEADER_SIZE;

// The 64-byte USB packet: the HID report without its report-id byte.
struct qUSBPacket {
    uint8_t data[USB_PACKET_SIZE];
};

// Stream types; the hub's WebSocket sub-channels use the same numbers.
enum qStreamType : uint8_t {
    STREAM_PADDING = 0,
    TCP_DATA = 1,
    TCP_CLOSE = 2,
    DEVICE_NOTIFICATION = 3,
    TIMED_REPORT = 4,
    META = 5,
    TIMED_REPORT_V2 = 6,
    DEVICE_NOTIFICATION_V2 = 7,
    HUB_NOTIFICATION = 8, // WebSocket only
    TCP_ASYNCCLOSE = 9,   // WebSocket only
};

// META subtypes (first data byte) sent by the host to a USB device.
enum : uint8_t {
    META_CLOCK = 1,      // subtype, UTC seconds u32 LE, milliseconds / 4
    META_PACKET_ACK = 3, // subtype, number of the acknowledged packet
};
constexpr int META_CLOCK_SIZE = 6;
constexpr int META_PACKET_ACK_SIZE = 2;

// Packet kinds (byte 1, bits 1-0).
enum : uint8_t {
    USB_KIND_STREAM = 0,
    USB_KIND_CONFIG = 1,
};

// Configuration types (byte 0, bits 7-3 of a configuration packet).
enum : uint8_t {
    USB_CONF_RESET = 0,
    USB_CONF_START = 1,
};

// The host's packet protocol version, sent in USB_CONF_RESET.
constexpr uint16_t USB_HOST_PROTOCOL_VERSION = 0x0209;

// Packet acknowledgement delay asked for after a guessed reset (ms).
constexpr uint8_t USB_GUESSED_ACK_DELAY = 50;

// Header fields.
inline uint8_t usbHeaderType(const uint8_t *h) { return uint8_t(h[0] >> 3); }
inline uint8_t usbHeaderNumber(const uint8_t *h) { return uint8_t(h[0] & 7); }
inline uint8_t usbHeaderSize(const uint8_t *h) { return uint8_t(h[1] >> 2); }
inline uint8_t usbHeaderKind(const uint8_t *h) { return uint8_t(h[1] & 3); }
inline void usbWriteHeader(uint8_t *h, uint8_t type, uint8_t size, uint8_t kind)
{
    h[0] = uint8_t(type << 3);
    h[1] = uint8_t(size << 2 | kind);
}

// Whether a packet from a device carries reply data and nothing else: only
// TCP_DATA streams besides padding. Anything else (the end of a reply, a
// notification, a timed report, a META or configuration packet, a stream
// that runs past the packet) is for the reader to see at once.
inline bool usbPacketIsOnlyReplyData(const uint8_t *p)
{
    if (usbHeaderKind(p) != USB_KIND_STREAM)
        return false;
    bool data = false;
    for (int pos = 0; pos < USB_WALK_END;) {
        const uint8_t *h = p + pos;
        uint8_t type = usbHeaderType(h);
        int size = usbHeaderSize(h);
        if (size > USB_PACKET_SIZE - pos - USB_STREAM_HEADER_SIZE)
            return false;
        if (type == TCP_DATA)
            data = true;
        else if (type != STREAM_PADDING)
            return false;
        pos += USB_STREAM_HEADER_SIZE + size;
    }
    return data;
}
