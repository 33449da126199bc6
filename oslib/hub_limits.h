// The sizes of the hub's fixed tables, FIFOs and buffers in one place, with
// the relations between them checked at compile time. Change a size here,
// and the checks tell which others must follow. The library's own tables
// (hash entries, device indexes) stay in the library; the checks below that
// name them keep the hub's tables in step with them.
#pragma once

#include "qapi/qhash.h"

#include <cstdint>

// ---------------------------------------------------------------- channels
constexpr int NIC_CHAN_COUNT = 19; // TCP channels 0..18
constexpr int NIC_VLO0 = 19;       // the settings file's internal requests
constexpr int NIC_LO0 = 20;        // the callback client's requests
constexpr uint8_t NIC_NO_CHANNEL = 254;
constexpr uint16_t NIC_RX_FIFO_SIZE = 384;
constexpr uint16_t NIC_TX_FIFO_SIZE = 1280;
constexpr uint16_t NIC_IO_PIECE = 508; // most bytes moved by one read or send
constexpr uint16_t NIC_LOOP_REQUEST_SIZE = 192;
constexpr uint16_t NIC_LOOP_REPLY_SIZE = 4095;
constexpr int NIC_MAX_LISTENERS = 4;
// Connections taken from the listeners' backlogs while no channel or request
// slot is free for them, so that a crowd that fills the backlog cannot make
// the kernel drop a newcomer's SYN (its client would retry after 1, 3, 7 s):
// the hub then chooses whom to serve next (another address first) and,
// when full, whom to cut. One descriptor each.
constexpr int NIC_LOBBY_SIZE = 48;
// A TLS handshake whose client has sent nothing for this long gives way to
// a connection in the lobby, as an idle request head does.
constexpr uint32_t NIC_HANDSHAKE_GIVE_WAY_MS = 1000;

// ---------------------------------------------------------------- UDP slots
constexpr int NIC_UDP_SLOTS = 6;
constexpr uint32_t NIC_UDP_BUFFER = 1536;
constexpr uint8_t NIC_UDP_NONE = 255;

// ---------------------------------------------------------------- stream buffers
constexpr int STRYM_BUF_COUNT = 20;
constexpr uint16_t STRYM_BUF_SIZE = 192;

// ---------------------------------------------------------------- HTTP request slots
constexpr int HTTP_SLOT_COUNT = 20;
constexpr int HTTP_VLO0_SLOT = 0;
constexpr int HTTP_LO0_SLOT = 1;
constexpr int HTTP_FIRST_TCP_SLOT = 2;
constexpr int HTTP_TEXT_SIZE = 200;
constexpr int HTTP_EXTRA_SIZE = 128;
// A captured device answer (VXI-11): at most 4095 bytes and a NUL, more
// than a device's longest module answer; a longer one is kept cut, and
// said to be.
constexpr int HTTP_CAPTURE_SIZE = 4096;
// Longest rest of a request line after the method (to its CR).
constexpr uint16_t HTTP_LINE_MAX = 198;
// Slots of 2-19 that clients staying for long may hold at once: streams,
// uploads, WebSocket connections and their sub-streams. The others stay
// for requests that end.
constexpr int HTTP_HOLDER_SLOTS = 12;

// ---------------------------------------------------------------- device request slots
constexpr int PROXY_SLOTS = 128;
constexpr uint16_t PROXY_TX_SIZE = 256;
constexpr uint16_t PROXY_RX_SIZE = 512;
constexpr int PROXY_PUMP_MAX = 1024;

// ---------------------------------------------------------------- notification stream
constexpr uint16_t NOTIF_RING_SIZE = 8192;
// A client that fell behind resumes at the first line start within this
// many bytes of the ring's end.
constexpr uint16_t NOTIF_RESYNC_BYTES = 4096;
// Bytes sent to one client in one turn, at most.
constexpr uint16_t NOTIF_TURN_MAX = 2000;

// ---------------------------------------------------------------- callback client
constexpr uint16_t CB_WORK_BUFFER_SIZE = 512; // line, header and packet buffer of the engine
constexpr uint16_t CB_BODY_SIZE = 8190;       // a built callback body
constexpr int CB_REALM_SIZE = 65;             // 64 characters and a NUL
constexpr int CB_NONCE_SIZE = 65;
constexpr int CB_OPAQUE_SIZE = 33;
constexpr int CB_WS_KEY_SIZE = 25;         // 24 Base64 characters and a NUL
constexpr uint16_t VALUE_RING_SIZE = 7678; // not a multiple of the record: records straddle the end
constexpr uint16_t VALUE_RECORD_SIZE = 6;
constexpr uint16_t CB_BODY_PIECE = 384; // most bytes of a built body written in one step
constexpr int CB_MAX_REDIRECTS = 5;

// ---------------------------------------------------------------- relations
// The loopbacks follow the TCP channels; "no channel" is none of them.
static_assert(NIC_VLO0 == NIC_CHAN_COUNT && NIC_LO0 == NIC_VLO0 + 1);
static_assert(NIC_NO_CHANNEL > NIC_LO0);
// Request slots 2..19 take TCP connections: a free slot always finds a
// channel, and the two loopback slots come first.
static_assert(HTTP_VLO0_SLOT == 0 && HTTP_LO0_SLOT == 1 && HTTP_FIRST_TCP_SLOT == 2);
static_assert(HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT <= NIC_CHAN_COUNT);
// Long-lived holders leave room for other clients.
static_assert(HTTP_HOLDER_SLOTS > 0 && HTTP_HOLDER_SLOTS < HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT);
// Every request slot can hold a stream buffer.
static_assert(STRYM_BUF_COUNT >= HTTP_SLOT_COUNT);
// A request line and its terminator fit the slot's text.
static_assert(HTTP_LINE_MAX + 2 <= HTTP_TEXT_SIZE);
// One send piece fits the send FIFO.
static_assert(NIC_IO_PIECE <= NIC_TX_FIFO_SIZE);
// "No UDP slot" is none of them.
static_assert(NIC_UDP_NONE >= NIC_UDP_SLOTS);
// No more device request slots than device indexes; a slot's to-device
// FIFO holds a whole relayed request line with its blank line.
static_assert(PROXY_SLOTS <= Q_DEVICE_INDEXES);
static_assert(PROXY_TX_SIZE >= HTTP_TEXT_SIZE + 4);
// Catching up and one turn's share stay inside the notification ring.
static_assert(NOTIF_RESYNC_BYTES < NOTIF_RING_SIZE && NOTIF_TURN_MAX < NOTIF_RING_SIZE);
// A work-buffer read and its NUL fit the buffer.
static_assert(CB_WORK_BUFFER_SIZE > 2 && CB_BODY_PIECE < CB_WORK_BUFFER_SIZE);
