// What the channel layer and the network server share inside nic_os.
#pragma once

#include "oslib/nic_os.h"

constexpr const char *NIC_TAG = "nic_os";

// Lines named in the module's socket-error texts.
enum : int {
    NIC_LINE_WAKE_BIND = 147,
    NIC_LINE_WAKE_NAME = 151,
    NIC_LINE_WAKE_SENDER = 156,
    NIC_LINE_WAKE_CONNECT = 160,
    NIC_LINE_WAKE_SEND = 171,
    NIC_LINE_WAKE_RECV = 181,
    NIC_LINE_LISTEN_SOCKET = 608,
    NIC_LINE_LISTEN_BIND = 624,
    NIC_LINE_LISTEN = 630,
    NIC_LINE_SPEC_COUNT = 660,
    NIC_LINE_SELECT = 807,
    NIC_LINE_RCVBUF = 1086,
    NIC_LINE_UDP_SOCKET = 1113,
    NIC_LINE_UDP_REUSE = 1119,
    NIC_LINE_UDP_BIND = 1147,
    NIC_LINE_UDP_SEND = 1541,
};

// Table lock held: takes a channel for an accepted TLS connection, left
// connecting until its handshake is done. NIC_NO_CHANNEL when none is free.
uint8_t nicAllocHandshaking(qSocket *socket, const qIpAddress *peer);

// Sets the main-loop and callback wake events.
void nicSetWakeEvents();
// Sends one wake-up byte to the server loop (nothing when it is not open).
void nicSendWakeByte();
// Closes a locked channel's socket and marks it gone.
void nicDropSocket(NicChan *chan);
// Server thread: the owner of a locked channel has closed it and all its
// output is sent. A plain socket shuts its sending side and lingers (see
// NIC_LINGER_MS); a TLS socket is dropped. Either way the channel is
// closed (purged) once the socket is gone.
void nicFinishClose(NicChan *chan, uint64_t now);
// Server thread: a locked channel whose server-role handshake failed or
// timed out is logged, its socket dropped and the channel closed.
void nicFailAccept(NicChan *chan, int code, const char *text);

// Prints "ASSERT FAILED:../oslib/nic_os:<line>" on standard output.
void nicAssertFailed(int line);
