// What the channel layer and the network server share inside nic_os.
#pragma once

#include "oslib/nic_os.h"

constexpr const char *NIC_TAG = "nic_os";

// The peer of a channel that has none (the loopback channels, a listener's
// placeholder): the IPv4-mapped 0.0.0.0, which no connection comes from.
inline constexpr qIpAddress NIC_NO_PEER = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}};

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
// connecting until its handshake is done (which must end within
// Q_TLS_HANDSHAKE_TIMEOUT_MS of now). NIC_NO_CHANNEL when none is free.
uint8_t nicAllocHandshaking(qSocket *socket, const qIpAddress *peer, uint64_t now);

// What one turn of the server loop owes the other threads: each event is
// set once at the end of the turn, and only when the turn gave that thread
// work.
struct NicTurnWakes {
    bool main;
    bool callback;
};
// Locked channel c's I/O gave its owner work: the main thread's for an
// accepted channel, the callback thread's for an outgoing one, and the
// callback thread's too while a callback runs.
void nicNoteWork(NicTurnWakes *wakes, const NicChan *chan);
// Sets the events that wakes owes, then clears it.
void nicSetWakeEvents(NicTurnWakes *wakes);
// The server-role handshakes that a wait found ready, in channel order.
struct NicReadyHandshakes {
    int count;
    int chans[NIC_CHAN_COUNT];
    qTlsSession *sessions[NIC_CHAN_COUNT];
};
// The service pass of NicChanService without its handshake step: reads,
// sends and closes, noting the work it finds in wakes instead of setting
// the events, and the handshakes that are ready in ready.
int nicServiceChannels(const OsPollSet *set, NicTurnWakes *wakes, NicReadyHandshakes *ready);
// One handshake step per turn, whatever the number of ready handshakes: a
// step may be a 4096-bit RSA signature, and the plain channels are served
// between steps. The step goes to the first ready channel after the one
// that had the last step (wrapping round), so every handshake gets one
// within a turn per ready handshake. Runs with no lock held during the
// step; a finished handshake is noted in wakes. Returns 1 after a step, 0.
int nicStepOneHandshake(const NicReadyHandshakes *ready, NicTurnWakes *wakes);
// Server thread, channel locked and its socket readable (or just accepted:
// a read that finds nothing is harmless). Reads what fits into the receive
// FIFO, at most once per millisecond while the previous read is still
// there (an emptied FIFO is filled again at once); notes the work.
void nicReadSome(NicChan *chan, NicTurnWakes *wakes);
// Sends one wake-up byte to the server loop (nothing when it is not open,
// nor while an earlier byte is still unread: one byte brings the turn that
// sees every change made before it is read).
void nicSendWakeByte();
// A channel or a request slot has become free: sends a wake-up byte only
// when the loop's present wait was built while a channel or a slot was
// lacking or a connection waited in the lobby, so that such a connection
// gets a channel at once. A wait built with room and an empty lobby is
// ended by the next connection itself.
void nicWakeForListeners();
// Closes a locked channel's socket and marks it gone.
void nicDropSocket(NicChan *chan);
// A locked plain channel whose owner has closed it and whose output is all
// sent: shuts the socket's sending side and starts lingering (receive FIFO
// emptied, deadline now + NIC_LINGER_MS). False, changing nothing, for a
// TLS socket, a missing one, a peer that ended its data (nothing of it is
// left unread to turn the close into a reset) or a failed shutdown. Any
// thread: it never closes the socket.
bool nicStartLinger(NicChan *chan, uint64_t now);
// Server thread: the owner of a locked channel has closed it and all its
// output is sent. A plain socket shuts its sending side and lingers (see
// NIC_LINGER_MS); a TLS socket is dropped. Either way the channel is
// closed (purged) once the socket is gone.
void nicFinishClose(NicChan *chan, uint64_t now);
// Server thread: a locked channel whose server-role handshake failed or
// timed out is logged, its socket dropped and the channel closed (no
// thread has work from it: nobody has taken it yet).
void nicFailAccept(NicChan *chan, int code, const char *text);
// The same without the log line: a handshake that gave way to a waiting
// connection.
void nicCloseHandshake(NicChan *chan);
// Makes the next close of fd a reset: its client learns at once, and the
// kernel keeps nothing for it (no unsent output, no closed connection to
// wait out).
void nicResetOnClose(qSocketFd fd);

// Prints "ASSERT FAILED:../oslib/nic_os:<line>" on standard output.
void nicAssertFailed(int line);

// ---- the lobby (network thread)
// The machine a peer's connections are counted under: an IPv4 address
// (::ffff:a.b.c.d) as it is, an IPv6 address cut to its /64 prefix (one
// machine's addresses share it; its interface part is its own to change).
qIpAddress nicCrowdOf(const qIpAddress *peer);
// Connections accepted and not yet given a channel (peer as accept gave
// it: IPv4 mapped, or IPv6): every accepted connection joins, and leaves
// in the same turn when a channel and a request slot are free. When the
// lobby is full, one is cut with a reset first: one of the machine that
// holds the most connections (channels and lobby), of those one whose first
// request (or TLS hello, or RPC record) is not yet whole, the oldest of
// them.
void nicLobbyAdmit(qSocketFd fd, const qIpAddress *peer, bool secure, uint64_t now);
int nicLobbyCount();
struct NicLobbyTaken {
    qSocketFd fd;
    bool secure;
    qIpAddress peer;  // as admitted
    qIpAddress crowd; // nicCrowdOf(peer)
};
// Takes the connection to serve next out of the lobby. With choose (not
// all of them can be served now): one of the machine holding the fewest
// channels (not counting those served for long), of those one whose first request is whole before one still
// coming, the oldest of them, connections whose clients left closed on the
// way; else the oldest. False when none waits.
bool nicLobbyTake(NicLobbyTaken *out, bool choose, uint64_t now);
// Closes every connection still in the lobby (the loop stops).
void nicLobbyClear();
// Drops up to wanted server-role handshakes whose clients have sent nothing
// for NIC_HANDSHAKE_GIVE_WAY_MS, the longest kept waiting first, without a
// log line (they give way, as idle request heads do); those in ready wait
// for this thread, not for their clients. Their channels are closed, to be
// purged. Returns how many.
int nicGiveWayStalledHandshakes(int wanted, const NicReadyHandshakes *ready, uint64_t now);
