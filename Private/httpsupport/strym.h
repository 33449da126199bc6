// Stream handles and the one set of stream operations that every writer and
// reader of the HTTP server uses, whatever carries the bytes: a whole TCP
// channel, one of the two loopback channels, or one multiplexed sub-stream
// of a WebSocket connection.
//
// A handle is 32 bits: the channel number in bits 0-15 (0-18 TCP, 19 vlo0,
// 20 lo0), the WebSocket sub-stream (tcpchan) in bits 16-18 and the kind in
// bits 19-23. Byte 2 (kind << 3 | tcpchan) is exactly the stream-header byte
// a WebSocket frame carries, so the kind of a WebSocket handle is the stream
// type it sends. -1 is no handle.
//
// Receive side of channels 0-18: bytes go through a 192-byte StrymBuf bound
// to the (channel, tcpchan) pair; for a plain TCP handle reads, one-byte
// searches and peeks go on into the channel's receive FIFO behind it. The
// loopbacks have no StrymBuf: their request FIFO is the receive side.
//
// Threads: the main thread (HTTP server) and the callback thread (its own
// outgoing connection and lo0) both use these operations; the StrymBuf
// table, the WsChan records and the request-slot claims are used under
// StrymLock (take it before any channel lock). Each StrymBuf FIFO carries its
// own lock for single operations.
#pragma once

#include "oslib/hub_limits.h"
#include "oslib/nic_os.h"
#include "qapi/qutil.h"

#include <cstdint>

typedef int32_t StrymHandle;
constexpr StrymHandle STRYM_NONE = -1;

constexpr uint8_t STRYM_NO_BUF = 255;
constexpr uint16_t STRYM_NOT_FOUND = 0xFFFF;
// Most bytes the pump of a plain channel moves in one piece.
constexpr uint16_t STRYM_PUMP_PIECE = 64;

enum StrymKind : int {
    STRYM_KIND_PLAIN = 0,     // a whole channel (TCP or loopback)
    STRYM_KIND_DATA = 1,      // a WebSocket data sub-stream: one request/reply exchange
    STRYM_KIND_ORPHAN = 2,    // its WebSocket connection is gone: reads as closed
    STRYM_KIND_META = 5,      // the WebSocket connection while it authenticates
    STRYM_KIND_NOTIF = 8,     // the authenticated connection carrying the notification stream
    STRYM_KIND_ASYNC_END = 9, // owner tag of an end frame carrying an acknowledgement byte
};

constexpr StrymHandle StrymMake(int channel, int tcpchan, int kind)
{
    return StrymHandle((uint32_t(kind & 0x1F) << 19) | (uint32_t(tcpchan & 7) << 16) | uint32_t(channel & 0xFFFF));
}
constexpr int StrymChannel(StrymHandle h) { return int(uint32_t(h) & 0xFFFF); }
constexpr int StrymTcpchan(StrymHandle h) { return int((uint32_t(h) >> 16) & 7); }
constexpr int StrymKindOf(StrymHandle h) { return int((uint32_t(h) >> 19) & 0x1F); }
constexpr uint8_t StrymByte2(StrymHandle h) { return uint8_t(uint32_t(h) >> 16); }
// The same sub-stream with another kind.
constexpr StrymHandle StrymWithKind(StrymHandle h, int kind)
{
    return StrymMake(StrymChannel(h), StrymTcpchan(h), kind);
}
// A plain handle (byte 2 zero) names a whole channel.
// Channel 0-18: a network connection (not a loopback).
constexpr bool StrymChannelIsTcp(int channel) { return channel >= 0 && channel < NIC_CHAN_COUNT; }
constexpr bool StrymIsPlain(StrymHandle h) { return h != STRYM_NONE && StrymByte2(h) == 0; }
constexpr bool StrymIsLoop(StrymHandle h)
{
    return h != STRYM_NONE && (StrymChannel(h) == NIC_VLO0 || StrymChannel(h) == NIC_LO0);
}

// ---------------------------------------------------------------- shared records

// One receive buffer. In use exactly while its FIFO has a buffer attached.
struct StrymBuf {
    uint32_t received; // payload bytes ever taken in from a WebSocket sub-stream
    qFifo fifo;
    uint8_t data[STRYM_BUF_SIZE];
};

enum WsChanFlags : uint8_t {
    WS_F_WEBSOCKET = 0x01,
    WS_F_CLIENT = 0x02,  // the hub masks its frames (the callback client's connection)
    WS_F_CLOSING = 0x04, // a close frame was answered, or the client side is closing
    WS_F_ADMIN = 0x08,
    WS_F_FRAGMENT = 0x10, // inside a fragmented message
    // The hub sent its close frame and waits for the peer's: no more data
    // goes out, and what comes in is dropped until that answer.
    WS_F_CLOSE_SENT = 0x20,
};

// The per-channel WebSocket record (channels 0-18). The stream layer uses
// the four masks (bit t = tcpchan t), the buffer indexes and the flags; the
// rest belongs to the WebSocket layer.
struct WsChan {
    uint8_t open;           // tcpchan open: a request exchange is in progress
    uint8_t closeRequested; // the hub side has closed its end
    uint8_t closeSent;      // the hub's end-of-stream frame has been sent
    uint8_t peerClosed;     // the peer's end has been received
    uint8_t bufIndex[4];    // StrymBuf bound to tcpchan 0-3, STRYM_NO_BUF none
    union {
        uint32_t nonce;     // while authenticating: the hub's, then the peer's nonce
        uint16_t errorCode; // in the error state: the code to send
        uint8_t ack[4];     // afterwards: pending acknowledgement byte per tcpchan (0 none)
    };
    uint8_t wsFlags;
    uint8_t wsState;
    uint8_t fragHeader;
    uint8_t peerVersion;
};

// The tables the main and the callback thread share: used under StrymLock.
struct StrymTables {
    StrymBuf bufs[STRYM_BUF_COUNT];
    uint8_t firstFree; // lowest index not in use (STRYM_BUF_COUNT when all are)
    WsChan wsChans[NIC_CHAN_COUNT];
};

// The one StrymTables.
StrymTables &StrymGetTables();
// The WsChan record of TCP channel n (0-18).
inline WsChan &StrymWsChan(int n) { return StrymGetTables().wsChans[n]; }
// Every StrymBuf is in use: the next attach finds none.
inline bool StrymBufsExhausted() { return StrymGetTables().firstFree >= STRYM_BUF_COUNT; }

// StrymLock: guards the StrymBuf table, the WsChan records, the pending
// WebSocket frame and the request-slot claims between the main and the
// callback thread. Recursive. Created by StrymInit.
qLock &StrymGetLock();

// RAII holder of StrymLock.
struct StrymLockGuard : qLockGuard {
    StrymLockGuard() : qLockGuard(StrymGetLock()) {}
};

// ---------------------------------------------------------------- the WebSocket layer's part

// What a handle's WebSocket connection proved.
enum StrymWsRights : int {
    STRYM_WS_NO_HANDLE = -1,
    STRYM_WS_NO_RIGHTS = 0, // a plain handle, or a connection not established
    STRYM_WS_USER = 1,
    STRYM_WS_ADMIN = 2,
};

// What the WebSocket layer plugs in for WebSocket handles (byte 2 not 0) and
// for channels marked WebSocket. Until it is set, WebSocket handles have no
// transmit room, writes to them are dropped and their channels are never
// pumped as WebSocket.
struct StrymWsOps {
    // Runs the protocol of the handle's channel once (state actions, then
    // every complete frame in the channel's receive FIFO).
    void (*pump)(StrymHandle h);
    // Payload bytes a write to h can take now (frame arithmetic).
    uint16_t (*txFree)(StrymHandle h);
    // Appends to the pending frame, flushing it at each owner switch and
    // each time it is full.
    void (*write)(StrymHandle h, const void *data, uint16_t len);
    // Sends the pending frame when h owns it (the channel flush follows).
    void (*flushFrame)(StrymHandle h);
    // Sends the pending frame when it belongs to the channel (closing a
    // kind-5 or kind-8 handle).
    void (*flushChannelFrame)(int channel);
    // Ends a kind-1 sub-stream from the hub side (end frame, releases).
    void (*closeSub)(StrymHandle h);
    // Channel 0-18 is an established WebSocket (its sub-streams may run).
    bool (*established)(int channel);
    // The rights a sub-stream's connection proved.
    StrymWsRights (*getRights)(StrymHandle h);
};

// Installs the layer (null removes it). Before the first poll.
void StrymSetWsOps(const StrymWsOps *ops);
// The installed layer, or null.
const StrymWsOps *StrymGetWsOps();

// ---------------------------------------------------------------- set-up

// Creates StrymLock (once) and clears the StrymBuf table and the WsChan
// records (every buffer index none). Called by HttpServerInit.
void StrymInit();

// ---------------------------------------------------------------- operations
// All counts are 16-bit; STRYM_NOT_FOUND (0xFFFF) means "not found".

// Prepares channel n for the server: for a TCP channel clears its WsChan
// masks and flags and binds a StrymBuf to tcpchan 0. The plain handle n, or
// -1 (logging "WS: no more strym buff for StrymAlloc\n") when no buffer is
// free.
StrymHandle StrymAlloc(int n);
// Binds a buffer to the handle's (channel, tcpchan); the index, or 255
// when none is free, for tcpchan 4-7 and for the loopbacks.
uint8_t StrymBufAttach(StrymHandle h);
// Frees the buffer bound to the handle's (channel, tcpchan), if any.
void StrymBufRelease(StrymHandle h);

// Payload bytes that can be written now (0 for -1).
uint16_t StrymTxFree(StrymHandle h);
// Writes all of data or (plain handles, no room) nothing: callers check
// StrymTxFree first.
void StrymWrite(StrymHandle h, const void *data, uint16_t len);
// StrymTxFree and StrymWrite in one: writes all of data when the free room
// takes it whole and returns true, else writes nothing and returns false
// (one channel lock for a plain handle).
bool StrymWriteWhole(StrymHandle h, const void *data, uint16_t len);
// A plain TCP handle's body straight from a file (NicChanSendFile): the
// bytes sent, or -1 when the handle cannot (then StrymWrite as usual).
int StrymSendFile(StrymHandle h, int fd, uint64_t offset, uint32_t count);
// The same for bytes in memory (NicChanSendSpans).
int StrymSendSpans(StrymHandle h, const struct iovec *spans, int count, bool byReference);
// Releases what was written for sending.
void StrymFlush(StrymHandle h);
// StrymFlush for output its reader waits for as it comes: sent by the
// calling thread at once where the channel allows it (NicChanFlushNow,
// with moreToWrite passed on).
void StrymFlushNow(StrymHandle h, bool moreToWrite);
// Bytes readable (after a pump). For a plain TCP handle only the StrymBuf
// fill counts.
uint16_t StrymRxAvail(StrymHandle h);
// Free receive room: of the StrymBuf, or of a loopback's request FIFO.
uint16_t StrymRxFree(StrymHandle h);
// Takes up to len bytes into buf (null: discards them); returns the count.
// A plain TCP handle goes on into the channel's receive FIFO.
uint16_t StrymRead(StrymHandle h, void *buf, uint16_t len);
// Copies up to len bytes from offset on without taking them. A plain TCP
// handle goes on into the channel's receive FIFO.
uint16_t StrymPeek(StrymHandle h, void *buf, uint16_t len, uint16_t offset);
// The offset (from the read position) of the first match at or after
// offset within limit bytes (0: to the end), letters compared without case
// when fold is set; STRYM_NOT_FOUND when absent. A one-byte pattern on a
// plain TCP handle goes on into the channel's receive FIFO.
uint16_t StrymFind(StrymHandle h, const void *pattern, uint16_t patternLen, uint16_t offset, uint16_t limit, bool fold);
uint16_t StrymFindByte(StrymHandle h, uint8_t byte, uint16_t offset, uint16_t limit);
// 1 open / 0 (0 for -1).
int StrymIsOpen(StrymHandle h);
// 1 closed / 0 (1 for -1). A sub-stream whose peer ended its direction is
// both open and closed: its request is still served.
int StrymIsClosed(StrymHandle h);
// 1 when a plain TCP handle's peer will send nothing more (it shut its
// sending side, or the socket is gone; 1 for -1): the bytes still readable
// are all there is. 0 for loopbacks and WebSocket handles, whose ends show
// through StrymIsClosed.
int StrymPeerEnded(StrymHandle h);
// Ends the stream of the handle (-1 ignored): its buffer released, then by
// kind: plain closes the channel; 5 and 8 flush the channel's pending frame
// and close the channel; 1 ends the sub-stream; 2 nothing more.
void StrymClose(StrymHandle h);
// Closes a whole channel: a TCP channel's buffer is released and the
// channel closed; a loopback is released (closed if open, FIFOs emptied,
// free).
void StrymCloseChan(StrymHandle h);
// The client side's end of an internal request on vlo0.
void Vlo0Close();
