// The hub's network side: numbered byte-stream channels (19 TCP channels
// and the two loopback channels vlo0 and lo0), the network-server loop that
// moves bytes between the sockets and the channel FIFOs on its own thread,
// the DNS cache of outgoing connections, and the UDP slots of the SSDP
// announcer.
//
// Threads: the network-server thread runs NicServerLoop; it alone reads the
// TCP sockets, drives their TLS handshakes and closes them. The main thread
// (HTTP server) and the callback thread touch the FIFOs through the
// operations below; when they close a plain channel, they also write its
// last output straight to the socket and shut its sending side, a write
// that fills the send FIFO of an open plain channel sends it the same way,
// and the HTTP server writes the end of each answer on a kept plain
// connection and each notification line straight to the socket
// (NicChanFlushNow), under
// the record lock and without waiting (what the socket does not take, and
// every failure, is left to the network thread, whose wake-up byte is sent
// once the record lock is let go). Lock
// order: the channel table lock, then a channel's record lock, then a
// FIFO's own lock. No thread waits for I/O while it holds any of them. The table lock guards only the taking and
// freeing of records (and the walk of the HTTP server's poll); the
// operations on one channel and the server thread's passes take the record
// locks alone, which live as long as the table.
#pragma once

#include "oslib/hub_limits.h"
#include "platform/os_event.h"
#include "platform/os_poll.h"
#include "qapi/qaddr.h"
#include "qapi/qsocket.h"
#include "qapi/qutil.h"

#include <atomic>
#include <cstdint>
#include <sys/uio.h>

// ---------------------------------------------------------------- channels

// A write that leaves fewer free bytes than this releases the send FIFO.
constexpr uint16_t NIC_TX_RELEASE_FREE = 256;
constexpr uint16_t NIC_TAKE_TX_MAX = 127;
constexpr uint16_t NIC_FIND_NONE = 0xFFFF;

enum NicChanState : uint32_t {
    NIC_FREE = 0,
    NIC_CONNECTING = 1, // outgoing connection being made, or TLS handshake of an accepted one
    NIC_OPEN = 2,
    NIC_CLOSING = 3,     // the owner has closed; output still to be sent
    NIC_CLOSED = 4,      // to be freed
    NIC_PEER_CLOSED = 6, // the peer cannot receive any more (reset, error, or its end of data when that ends it)
};

enum NicChanFlags : uint16_t {
    NIC_F_READ_WAITED = 0x0001, // in the network thread's present wait for reading (or accepted in its present turn)
    NIC_F_READ_PACED = 0x0002,  // a read was skipped for pacing since the last read
    NIC_F_SERVED = 0x0004,      // its owner serves it for long (a stream, a WebSocket, a VXI-11 link)
    NIC_F_NO_LINGER = 0x0008,   // its close lingers only for bytes of its client's still unread
    NIC_F_EOF_ENDS = 0x0080,    // the owner takes the peer's end of data as the end of the connection
    NIC_F_OUTGOING = 0x0100,    // opened by NicChanConnect: the callback client's
    NIC_F_PEER_EOF = 0x0200,    // the peer ended its data (a half-close): no more reads, sends go on
    NIC_F_CONNECTED = 0x0400,   // the outgoing connection succeeded
    NIC_F_CLOSE_WHEN_SENT = 0x0800, // close the socket once nothing is pending
    NIC_F_SOCKET_GONE = 0x1000,     // closed, failed or never opened
    NIC_F_TLS_ACCEPT = 0x2000,      // server-role handshake in progress (server thread)
    NIC_F_TLS_WANT_WRITE = 0x4000,  // that handshake waits for the socket to take bytes
    NIC_F_LINGER = 0x8000,          // closed, all sent, our side shut: discarding what still arrives
};

struct NicChan {
    qSocket *socket; // owned; null while connecting and once gone
    uint16_t index;
    // Changed under the record lock (and to or from free under the table
    // lock too); the table walks glance at it for "free" before locking.
    std::atomic<uint32_t> state;
    uint16_t txPending; // bytes at the head of txFifo released for sending
    uint16_t flags;
    // qTickMs of the last read attempt: while what it read is still in
    // rxFifo, the socket is read at most once per millisecond.
    uint64_t readStampMs;
    // 1 once the HTTP server bound a request slot, or an outgoing
    // connection. Set under the record lock; the network thread's count of
    // untaken channels glances at it without one.
    std::atomic<uint16_t> taken;
    qFifo rxFifo;
    qFifo txFifo;
    qIpAddress peer; // IPv4 peer as ::ffff:a.b.c.d; ::ffff:0.0.0.0 otherwise
    // The machine the lobby counts the connection under: the IPv4 peer as
    // peer holds it, an IPv6 peer's /64 prefix (the rest zero).
    qIpAddress crowd;
    qLock lock;
    uint64_t handshakeDeadline; // qTickMs bound of a server-role TLS handshake
    uint64_t handshakeStepAt;   // qTickMs of its accept or its last step
    uint64_t lingerDeadline;    // qTickMs bound of a lingering close
    // The connection the number carries now: a new value for each one,
    // never 0 (set when the record is taken, under the table lock).
    uint32_t serial;
    // Bytes the socket gave and took for this connection (wrapping): the
    // HTTP server judges its client's pace by them. Under the record lock.
    uint32_t rxCount;
    uint32_t txCount;
};

// The table; a record is valid only when its number is at most nicHighest
// and its state is not NIC_FREE, and only under its own lock (or the table
// lock, for the state, index and taken). The record and FIFO locks are
// created once by NicChanInit and never deleted, so a record may be locked
// without the table lock and then checked for "free".
extern NicChan nicChans[NIC_CHAN_COUNT];
extern int nicFirstFree; // lowest number that may be free (>= 19: all taken)
extern int nicHighest;   // highest number ever taken, -1 at start; never decreases

// Sets up both loopback channels, the DNS cache, the empty table and its
// lock. Once at start-up, before any thread uses channels.
void NicChanInit();

void NicChanTableLock();
void NicChanTableUnlock();

// Caller holds the table lock. Takes the lowest free channel for socket
// (state open) or, without one, for an outgoing connection (state
// connecting). The number, or NIC_NO_CHANNEL when all 19 are taken.
uint8_t NicChanAlloc(qSocket *socket, const qIpAddress *peer);
// Caller holds the table lock: frees every channel in state closed.
void NicChanPurge();
// Caller holds the table lock: frees channel n (socket, FIFOs, record).
void NicChanFree(int n);

// The record of channel n with its lock held, or null. Release with
// NicChanUnlock.
NicChan *NicChanLock(int n);
void NicChanUnlock(NicChan *chan);
// Applies the flags to the state of a locked record: connecting -> open
// once connected; open -> peer closed and closing -> closed once the socket
// is gone. 1 when the channel is open.
int NicChanRefresh(NicChan *chan);

// For the HTTP server's poll: refreshes every record and returns the first
// open channel not yet taken, marking it taken; -1 when there is none.
int NicChanTakeNext();

// Operations on any channel number (0-18 TCP, 19 vlo0, 20 lo0).
//
// Gone means the peer cannot receive any more: its reset, a socket error,
// the owner's close, or the peer's end of data on a channel whose owner
// takes that as the end (NicChanEndOnPeerEof; outgoing channels always do).
// An accepted channel whose peer ends its data otherwise (a client that
// sends its request, then shuts its sending side) stays open: the bytes
// received can be read, NicChanPeerEnded says that no more will come, and
// what the owner writes is still sent; the socket goes once the owner
// closes the channel and its output is out.
int NicChanIsGone(int n);
int NicChanIsOpen(int n);
// 1 when nothing more will be received: the peer ended its data, the
// socket is gone, or there is no such channel; 0 on the loopbacks.
int NicChanPeerEnded(int n);
// Whether the owner of TCP channel n takes the peer's end of data as the
// end of the connection (a WebSocket, a notification stream): while it does,
// that end makes the channel gone, also when it came before. The owner
// lifts it when such an answer ends and the connection is kept (an end that
// came while it was on has already dropped the socket). Nothing on loopbacks.
void NicChanEndOnPeerEof(int n, bool ends);
// The owner is done with the channel: its output is released. On a plain
// socket with no earlier release still waiting, the calling thread sends it
// itself without waiting and, once all of it is out, shuts the socket's
// sending side, the last segment held back for the shutdown so that the
// end of the stream travels with it (the network thread then reads and drops what still arrives
// until the peer closes, see NIC_LINGER_MS); only what the socket does not
// take goes to the network thread with a wake-up byte, and a send that
// fails is left to the network thread's own send, which finds the socket
// broken. TLS sockets are sent and closed by the network thread.
void NicChanClose(int n);
// The serial of the connection channel n carries now, 0 when n is free or a
// loopback. A number is reused as soon as its connection is freed: an owner
// that keeps a number across turns keeps the serial with it and checks it
// before it acts on the number.
uint32_t NicChanSerial(int n);
// NicChanClose, but only while channel n still carries that connection: a
// close through a number whose connection ended never reaches the one that
// took the number since.
void NicChanCloseSerial(int n, uint32_t serial);
// What a connection's client has moved so far, for judging its pace.
struct NicChanPace {
    uint32_t rxCount;  // bytes read from its socket
    uint32_t txCount;  // bytes its socket took
    uint16_t txQueued; // bytes in the send FIFO waiting for the socket
    // Bytes the socket took that its peer has not yet acknowledged (the
    // kernel's send queue, SIOCOUTQ); asked of the kernel only with
    // withKernel, else 0. A client that reads slowly leaves its answer
    // there, not in the send FIFO: the kernel takes a few hundred kB.
    uint32_t txUnsent;
};
// The pace figures of TCP channel n: false (out untouched) when n is a
// loopback or free.
bool NicChanGetPace(int n, NicChanPace *out, bool withKernel = false);
// NicChanGetPace for a look that must not wait: NIC_PACE_BUSY (out
// untouched) while another thread holds the channel, as the network thread
// does across its socket calls. A holder that loses its CPU there would
// otherwise stop the caller's whole turn, every other client's with it.
enum NicPaceLook { NIC_PACE_NONE, NIC_PACE_BUSY, NIC_PACE_READ };
NicPaceLook NicChanTryGetPace(int n, NicChanPace *out, bool withKernel);
// Throws away the output still queued for channel n, the kernel's send
// queue included (with a reset, when it holds any), and drops its socket
// at once, without the lingering close (the connection is cut: its client was too slow while
// others waited). The owner still closes the number.
void NicChanAbort(int n);
// Marks accepted channel n as served for long (a stream, a WebSocket, a
// VXI-11 link) or not: the lobby counts only the others against their
// client's machine, as a crowd's connections are counted.
void NicChanSetServed(int n, bool served);
// The owner's close of accepted channel n need not wait for more of its
// client's bytes (an answer that refuses a request read whole): when none
// is left unread, the connection ends at once, without the lingering close,
// and its channel is free for the next connection.
void NicChanEndWithoutWaiting(int n);
void NicChanFlush(int n);
// The flush of output that its reader waits for as it comes (the end of a
// whole answer on a connection that stays open, a line of the notification
// stream): on a plain open socket with nothing released earlier still
// waiting for the network thread, the calling thread sends it itself,
// without waiting, in one system call, so that it leaves without a
// hand-over to the network thread. What the socket does not take goes to
// the network thread with a wake-up byte, and a send that fails is left to
// the network thread's own send, which finds the socket broken (TLS
// sockets only that way, as with NicChanFlush); the network thread wakes
// the owner once it has sent it. moreToWrite: the writer holds more than
// it could write; when the socket took some, the owner's wake event is set
// here instead, as after the network thread's send.
void NicChanFlushNow(int n, bool moreToWrite);
uint16_t NicChanTxFree(int n);
// The IPv4 address (network order) a plain TCP channel's peer reached this
// host at: true with *address set; false for loopbacks, TLS, IPv6 and
// channels that are not open.
bool NicChanLocalIPv4(int n, uint32_t *address);
// All or nothing: a piece that does not fit is dropped whole (writers check
// NicChanTxFree first). A write that leaves fewer than NIC_TX_RELEASE_FREE
// bytes free releases the FIFO: on an open plain channel with nothing
// released earlier still waiting, the writer's thread sends it at once
// (without waiting), and only what the socket does not take goes to the
// network thread.
void NicChanWrite(int n, const void *data, uint16_t len);
// NicChanTxFree and NicChanWrite in one go, under one lock: writes all of
// data when the free room takes it whole and returns true; else writes
// nothing and returns false (a channel that is not open has no room).
bool NicChanWriteWhole(int n, const void *data, uint16_t len);
// A body straight from a file: on an open plain channel whose send FIFO is
// out (what it held is sent first, from this thread, as a flush would),
// sends up to count bytes of file descriptor fd from offset on, without
// waiting. The bytes the socket took (0 when it is full; fewer than count
// also when the file ended), or -1 when the channel cannot take it this
// way now (TLS, a loopback, output still waiting for the network thread, a
// failed send): the caller writes into the FIFO instead, whose send then
// wakes it as usual.
int NicChanSendFile(int n, int fd, uint64_t offset, uint32_t count);
// NicChanSendFile for bytes in memory that stay unchanged until this
// returns (a stored file's pages): sends what the count spans hold, in
// order, the same way and with the same results. byReference: their pages
// keep those bytes for as long as anyone holds them (Flash_pagesKept), so
// the socket may be handed the pages themselves instead of a copy.
int NicChanSendSpans(int n, const struct iovec *spans, int count, bool byReference);
uint16_t NicChanTakeTx(int n, void *dst);
uint16_t NicChanRxAvail(int n);
// Removes up to len received bytes into dst (null: discards them).
uint16_t NicChanRead(int n, void *dst, uint16_t len);
uint16_t NicChanPeek(int n, void *dst, uint16_t len, uint16_t offset);
uint16_t NicChanFind(int n, const void *pattern, uint16_t patternLen, uint16_t offset, uint16_t limit, bool caseFold);

// The server loop's pass over all channels after each wait: reads, sends,
// closes, and at most one TLS handshake step (see nicStepOneHandshake).
// Returns the number of channel events.
int NicChanService(const OsPollSet *set);
// Network thread: sends released output of a locked channel without
// waiting: what the socket does not take stays in the send FIFO.
void NicChanSend(NicChan *chan);

// Outgoing connection for the callback client: a channel (taken) whose
// connection is made before this returns, without any channel lock held
// meanwhile. The number, or -1 when no channel is free. The outcome shows
// through NicChanIsOpen (connected) or a channel that stays connecting with
// its socket gone (failed; the owner closes it). Why an attempt failed
// (the TLS wrapper's text for a refused certificate) goes to errorText
// (Q_ERRMSG_SIZE bytes, "" when it did not fail) when given, else to the log.
// Every address the name has is tried in turn (1000 ms each) until one
// takes the connection, while budgetMs (0: no bound) leaves time; the text
// is the last address's failure.
int NicChanConnect(const char *host, uint16_t port, int secure, char *errorText = nullptr, uint32_t budgetMs = 0);
// 1 when channel n is an outgoing connection whose attempt has failed (the
// name did not resolve, the peer refused or did not answer, the TLS
// handshake failed): it will never open, and its owner may close it at
// once rather than wait out its connect time-out. 0 otherwise, also for a
// free number, a loopback, or a connection that did open.
int NicChanConnectFailed(int n);

// Resolves host through the four-entry cache (address literals directly;
// names longer than 56 characters are resolved without the cache) into at
// most max addresses (Q_TCP_RESOLVE_MAX at most), the resolver's order
// kept: their count, or -1.
int NicDnsResolve(const char *host, qIpAddress *out, int max = 1);

// ---------------------------------------------------------------- loopback channels

enum LoopChanState : uint32_t {
    LOOP_FREE = 0,
    LOOP_OPEN = 2,
    LOOP_COMPLETE = 3,     // the server has answered
    LOOP_CONSUMED = 4,     // the client has taken the whole answer
    LOOP_CLIENT_CLOSED = 6 // the client gave up before the answer was complete
};

// Two threads change the state (the client's and the HTTP server's) without
// a lock; each change is one atomic step.
struct LoopChan {
    std::atomic<uint32_t> state;
    std::atomic<uint16_t> deadline; // low 16 bits of qTickMs, 2500 ms after completion
    qFifo requestFifo;              // what the client sent, read by the HTTP server
    qFifo replyFifo;                // what the HTTP server answered, read by the client
    uint8_t requestBuf[NIC_LOOP_REQUEST_SIZE];
    uint8_t replyBuf[NIC_LOOP_REPLY_SIZE];
    std::atomic<uint8_t> showSecrets;
};

// vlo0 (19) and lo0 (20); null for other numbers.
LoopChan *NicLoop(int n);

// Client side. Open: a completed answer left unconsumed for more than
// 2500 ms is reclaimed first (logging "cvl0se" / "cl0se"); then 0 when the
// channel was free (now open, both FIFOs empty), -1 when it is busy.
int NicLoopOpen(int n, uint8_t showSecrets);
// 1 when the client may take the answer as complete (all of it read).
int NicLoopIsDone(int n);
// The client gives up or finishes: open -> client closed; complete or
// consumed -> free. The reply FIFO is emptied.
void NicLoopClientClose(int n);
// The stream layer releases the channel: an open channel is closed first,
// then both FIFOs are emptied and the channel is free.
void NicLoopRelease(int n);
// The client's request bytes (all or nothing) and answer bytes.
uint16_t NicLoopClientWrite(int n, const void *data, uint16_t len);
uint16_t NicLoopClientRead(int n, void *dst, uint16_t len);

// ---------------------------------------------------------------- network server

enum : uint16_t {
    NIC_LISTEN_IPV6 = 1,
    NIC_LISTEN_TLS = 2,
};

constexpr uint16_t NIC_PORTMAP_PORT = 111;
constexpr uint16_t NIC_VXI_PORT = 4445;

struct NicListenSpec {
    const qIpAddress *bindAddress; // null or unspecified: any address
    uint16_t port;
    uint16_t kind; // NIC_LISTEN_IPV6 | NIC_LISTEN_TLS
};

// Filled by the network-server thread before NicServerLoop, in this order,
// each only when enabled: HTTP IPv4, HTTP IPv6, HTTPS IPv4, HTTPS IPv6.
extern NicListenSpec nicListenSpecs[NIC_MAX_LISTENERS];

// The loop of the network-server thread: opens the wake-up pair and the
// listeners (the first count specs, then the portmapper and VXI-11 ports)
// and serves them until NicServerStop. Returns -1, with every socket it
// opened closed again, when a listener of the specs (or any socket for the
// portmapper or VXI-11 port) cannot be opened; 0 after a stop.
int NicServerLoop(int count);

// How many of the specs' listeners the loop's last start opened before it
// served or gave up (a failed start closes them again): 0 after a -1 of
// NicServerLoop means that the hub has no HTTP or HTTPS port at all.
int NicServerListenersOpened();

// Ends NicServerLoop at its next turn (tests; the hub never stops it).
void NicServerStop();
// Makes a wait of the server loop return now (from any thread).
void NicServerWake();
// A request slot has become free, or a hand-over that the server may have
// counted as one taken found no connection (any thread): wakes the server
// loop when its present wait was built without room or with a connection
// in the lobby and a channel is free or purgeable, so that a connection
// waiting in the lobby gets a channel at once (see nicWakeForListeners).
void NicServerSlotFreed();

// Opens one listening socket (non-blocking). The socket, or -1 with the
// socket-error form (tag "nic_os") in errbuf.
qSocketFd NicListen(const NicListenSpec *spec, char *errbuf);

// Logs "nic_os:<line>:tcp(<code>):<system text>"; returns code.
int NicLogSockError(int line, int code);

// Resolves a host name into at most max addresses (in the resolver's
// order, each once), logging "Unable to resolve %s [%s]" when it fails:
// their count, or -1.
int NicResolve(const char *name, qIpAddress *out, int max = 1);

// The socket's receive-buffer size (SO_RCVBUF), 0 when unknown.
uint32_t NicRcvBufSize(qSocket *socket);

// ---- what the host and the HTTP server plug in

// The main-loop and callback wake events (auto-reset, owned by the host).
// Set before the server thread starts; null events are skipped. Each turn
// of the server loop sets each event at most once, and only when the turn
// brought that thread work: the main thread for bytes read, a peer that
// left, bytes sent (room in a send FIFO), an accepted connection or a
// finished handshake; the callback thread only for such I/O on an outgoing
// channel (NicChanConnect) or, while NicSetCallbackRunning says so, for any.
void NicSetWakeEvents(OsEvent *mainWake, OsEvent *callbackWake);

// Sets the main-loop or the callback wake event at once (any thread; set
// before the server thread starts, else nothing): for work one of them
// hands the other outside the channels' I/O, such as a callback the test
// page starts and the end of the callback it watches.
void NicWakeMainThread();
void NicWakeCallbackThread();

// Set by the callback engine while a callback is under way (it then follows
// the hub's own channels as well); false again when it is done.
void NicSetCallbackRunning(bool running);
bool NicCallbackRunning();

// How many of the HTTP request slots 2-19 are free (their channel handle
// and their notification-stream handle both none). The network server
// gives a connection a channel only while one is, and no more in one turn
// than are free beside the connections given one and not yet taken; it is called
// on the server thread without any lock, so the words it reads must be
// atomics. Until the HTTP server sets one, every slot counts as free. When
// a slot becomes free, the HTTP server calls NicServerSlotFreed so that
// waiting connections are taken at once rather than at the loop's next 1 s
// turn.
typedef int (*NicRequestSlotFreeHook)();
void NicSetRequestSlotFreeHook(NicRequestSlotFreeHook hook);

// True while a connection waits in the network server's lobby because no
// channel or request slot could take it: the HTTP server then frees one
// (see HttpServerPoll), so that a few clients holding every slot cannot
// keep everybody else out. The server thread takes every connection from
// the listeners' backlogs into the lobby at once, sets this (and wakes the
// main thread) while one waits there, and clears it once none does.
bool NicServerConnectionWaiting();

// The levels of a network readiness word, as the network function's
// readiness attribute names them (numbers in the data forms). The words
// are signed: a reader takes any level below DOWN as DOWN.
enum NicReadiness : int16_t {
    NIC_READY_DOWN = 0,
    NIC_READY_EXISTS = 1, // an interface exists
    NIC_READY_LINKED = 2, // it has a link
    NIC_READY_LAN_OK = 3, // the local network is usable: the listeners are up
    NIC_READY_WWW_OK = 4, // the wider network answers
};
constexpr int NIC_READINESS_LEVELS = NIC_READY_WWW_OK + 1;

// The two network readiness words of the network function's state: both
// NIC_READY_DOWN until the listeners are up, then both NIC_READY_LAN_OK,
// back to NIC_READY_DOWN only when a stopped loop returns. Nothing else
// writes them.
int16_t NicNetReadiness();
int16_t NicNetReadiness2();

// A name lookup that stands in for the system's in NicResolve (tests,
// oslib/testseams.h): answers the count of addresses (at most max) put in
// out, or -1 with a reason text in errbuf.
typedef int (*NicResolverFn)(const char *name, qIpAddress *out, int max, char *errbuf);

// ---------------------------------------------------------------- UDP slots

constexpr uint16_t NIC_UDP_PORT = 1900;

struct NicUdpSlot {
    uint32_t inUse;
    qSocketFd socket;
    uint32_t destAddress; // network order
    uint16_t destPort;    // host order
    uint32_t rxCount;
    uint32_t rxOffset;
    uint8_t rxData[NIC_UDP_BUFFER];
    uint32_t txCount;
    uint32_t txOffset;
    uint8_t txData[NIC_UDP_BUFFER];
    uint32_t rxFromAddress; // sender of the last received datagram, network order
    uint16_t rxFromPort;    // host order
};

// Clears the table and creates its lock; bindAddress (network order) is the
// -n address, 0 for any. At start-up, before the SSDP announcer starts.
void NicUdpInit(uint32_t bindAddress);
// Opens a slot on port 1900 and selects it: the slot, or NIC_UDP_NONE.
uint8_t NicUdpOpen();
// Selects slot for reading. When no datagram is held, one waiting datagram
// (at most 1536 bytes; longer ones are dropped) is received first. Returns
// the bytes held (0 when none or the slot is not open).
uint32_t NicUdpSelectRx(uint8_t slot);
uint32_t NicUdpRead(void *dst, uint32_t len);
void NicUdpDiscard();
// Selects slot for writing: the free bytes of its send buffer.
uint32_t NicUdpSelectTx(uint8_t slot);
int NicUdpPutByte(uint8_t byte);
// Appends what fits of text; returns the first character not appended.
const char *NicUdpPutStr(const char *text);
void NicUdpSetDest(uint32_t address, uint16_t port);
// Sends the built datagram (kept: NicUdpDiscard empties it).
void NicUdpSend();
// The selected slot's socket (for a multicast membership), or -1.
qSocketFd NicUdpSocket();
// The sender of the last datagram the selected slot received (kept after
// NicUdpDiscard; 0 when none yet).
void NicUdpRxSender(uint32_t *address, uint16_t *port);
