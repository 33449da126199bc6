// The WebSocket layer: one binary sub-protocol carried over an upgraded
// connection (RFC 6455). Every frame's payload starts with one
// stream-header byte, stream type << 3 | tcpchan, which multiplexes up to
// four request/reply exchanges (tcpchan 0-3, each served by its own HTTP
// request slot as if it were a connection), the hub's notification stream
// and META control messages (announce, authentication, errors, receive
// counts). The same code runs the client role (the hub masks its frames) on
// the callback client's outgoing connection.
//
// The layer plugs into the stream operations (strym.h) through StrymWsOps:
// WebSocket handles and channels marked WebSocket are served here.
//
// Threads: the main thread (server connections) and the callback thread
// (the callback connection) both call in; every entry takes StrymLock
// around its use of the WsChan records, the pending frame, the StrymBuf
// table and the request-slot claims.
#pragma once

#include "httpsupport/strym.h"

#include <cstdint>

// ---------------------------------------------------------------- wire format

constexpr uint8_t WS_OP_BINARY_FINAL = 0x82;
constexpr uint8_t WS_OP_BINARY_FIRST = 0x02;
constexpr uint8_t WS_OP_CLOSE = 0x88;
constexpr uint8_t WS_OP_PING = 0x89;
constexpr uint8_t WS_OP_PONG = 0x8A;
constexpr uint8_t WS_LEN_MASKED = 0x80;
// Longest payload the layer takes (the 7-bit length form only).
constexpr uint8_t WS_MAX_PAYLOAD = 125;
// Data bytes of one outgoing frame (the stream-header byte comes on top).
constexpr uint16_t WS_FRAME_DATA = 124;
// Bytes a frame costs beyond its data: 2 header bytes and the stream
// header, plus the 4-byte masking key in the client role.
constexpr uint16_t WS_OVERHEAD_SERVER = 3;
constexpr uint16_t WS_OVERHEAD_CLIENT = 7;
// Close status codes sent by the hub.
constexpr uint16_t WS_CLOSE_NORMAL = 1000;
constexpr uint16_t WS_CLOSE_TOO_BIG = 1009;

// Stream types (the stream-header byte's high five bits).
enum WsStreamType : uint8_t {
    WS_TYPE_TCP_DATA = 1,
    WS_TYPE_TCP_CLOSE = 2,
    WS_TYPE_META = 5,
    WS_TYPE_NOTIF = 8,
    WS_TYPE_TCP_ASYNCCLOSE = 9,
};

// META subtypes and sizes.
enum WsMetaType : uint8_t {
    WS_META_ANNOUNCE = 4,
    WS_META_AUTH = 5,
    WS_META_ERROR = 6,
    WS_META_RECEIVED = 7,
};
constexpr uint16_t WS_META_ANNOUNCE_LEN = 28;
constexpr uint16_t WS_META_AUTH_LEN = 28;
constexpr uint16_t WS_META_ERROR_LEN = 4;
constexpr uint16_t WS_META_RECEIVED_LEN = 6;
// Highest META version the hub speaks.
constexpr uint8_t WS_META_VERSION = 2;
// Authentication flags.
constexpr uint16_t WS_AUTH_SIGNED = 0x0001;
constexpr uint16_t WS_AUTH_ADMIN = 0x0002;
// META error codes.
constexpr uint16_t WS_ERR_BAD_AUTH = 400;
constexpr uint16_t WS_ERR_UNAUTHORIZED = 401;
// The receive count goes out each time the count on tcpchan 0 crosses a
// multiple of this.
constexpr uint32_t WS_RECEIVED_STEP = 1024;

// wsState of a channel.
enum WsState : uint8_t {
    WS_ST_ANNOUNCE = 0,    // the announce is due
    WS_ST_WAIT_AUTH = 1,   // waiting for the peer's authentication
    WS_ST_OK_ADMIN = 2,    // accepted: the answer is due (admin HA1 matched)
    WS_ST_OK_USER = 3,     // user HA1 matched
    WS_ST_OK_CALLBACK = 4, // callback credential matched (client role)
    WS_ST_OK_OPEN = 5,     // no password needed (unsigned answer)
    WS_ST_READY = 6,       // established
    WS_ST_COUNT_DUE = 7,   // established, a receive count is due
    WS_ST_ERROR_DUE = 8,   // the error message is due
    WS_ST_DEAD = 9,        // error sent, or not a WebSocket
};

// ---------------------------------------------------------------- interface

// Installs the layer's stream operations (StrymSetWsOps). Once, after
// HttpServerInit and before the first poll.
void WsInstall();

// Sends the pending frame (if it holds data) to its owner's channel and
// empties it. A channel without room for the whole frame is closed rather
// than given part of it.
void WsFlushFrame();
// Sends the end frame of the handle's tcpchan when its close is requested
// and not yet sent (left for a later pump when there is no room), and
// releases the tcpchan once both ends are closed.
void WsSendStreamEnd(StrymHandle h);
// The WebSocket state of channel 0-18; WS_ST_DEAD for a channel that is not
// a WebSocket or is out of range.
int WsGetState(int channel);
// Channel n is a WebSocket past its authentication (ready or with a
// receive count due).
bool WsEstablished(int channel);
// The rights a sub-stream's connection proved.
StrymWsRights WsGetRights(StrymHandle h);
// Sets the flags of channel n; setting WS_F_WEBSOCKET also starts the
// protocol from its announce (the callback client's upgraded connection).
void WsSetFlags(int channel, uint8_t flags);
// Marks channel n closing: nothing more is read or sent on it.
void WsSetClosing(int channel);
// Ends the WebSocket connection of channel n from the hub's side the way
// the protocol closes: a close frame (status 1000) now, then the peer's
// close frame is awaited, which marks the channel closing. WS_CLOSE_SENT
// once the frame is out (now or before), WS_CLOSE_NO_ROOM while the
// channel has no room for it (try again), WS_CLOSE_NONE when there is no
// handshake to make (not a WebSocket, or closing already).
enum WsCloseResult { WS_CLOSE_NONE, WS_CLOSE_SENT, WS_CLOSE_NO_ROOM };
WsCloseResult WsBeginClose(int channel);
// The callback credential's HA1 checked in the client role (null: none).
// The pointed-to bytes must stay valid while set.
void WsSetCallbackHa1(const uint8_t *ha1);

// Masks (or unmasks) len bytes in place with the 4-byte key, RFC 6455
// style: byte i is XORed with key[i % 4].
void WsMask(uint8_t *data, uint16_t len, const uint8_t key[4]);
