// The network server: listeners, the wait over every socket, accepts and
// the wake-up pair, on the network-server thread.
#include "oslib/nic_os_internal.h"

#include "oslib/hublog.h"
#include "oslib/testseams.h"
#include "platform/os_error.h"
#include "platform/os_thread.h"
#include "qapi/qssl.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

NicListenSpec nicListenSpecs[NIC_MAX_LISTENERS];

namespace {

// What a taken RPC port costs, said with its bind failure.
constexpr const char PORTMAP_IN_USE[] =
    "another program holds port 111, such as rpcbind: VXI-11 clients will not find the hub's devices";
constexpr const char VXI_IN_USE[] = "another program holds port 4445: VXI-11 clients cannot reach the hub's devices";

struct ServerState {
    std::atomic<int> wakeRx{-1};
    std::atomic<int> wakeTx{-1};
    std::atomic<int> stop{0};
    std::atomic<int16_t> ready{NIC_READY_DOWN};
    std::atomic<int16_t> ready2{NIC_READY_DOWN};
    // HTTP and HTTPS listeners the last start of the loop opened.
    std::atomic<int> listenersOpened{0};
    std::atomic<OsEvent *> mainWake{nullptr};
    std::atomic<OsEvent *> callbackWake{nullptr};
    std::atomic<bool> callbackRunning{false};
    // A wake-up byte was sent and the loop has not read it yet.
    std::atomic<bool> wakeBytePending{false};
    // The present wait (or the one being built) was built with room for a
    // connection and an empty lobby: a newcomer ends it by itself. Cleared
    // before the set-building checks for a free channel and slot, set once
    // the listeners are added: a thread that frees either and then finds it
    // clear sends a byte (a lobby connection may take what it freed), one
    // that finds it set needs none.
    std::atomic<bool> listenersWaited{false};
    // A connection waits in the lobby for room (NicServerConnectionWaiting).
    std::atomic<bool> connectionWaiting{false};
    // Keeps a stopping loop from closing the sender while a byte is sent
    // on it (the descriptor could already name another socket).
    std::mutex wakeSendLock;
    std::atomic<NicRequestSlotFreeHook> slotFree{nullptr};
    std::atomic<NicResolverFn> resolver{nullptr};
};

ServerState server;

// The loop's own sockets; only the server thread touches them.
struct Listeners {
    qSocketFd fds[NIC_MAX_LISTENERS];
    uint16_t kinds[NIC_MAX_LISTENERS];
    int count;
    qSocketFd vxi;
    qSocketFd portmap;
};

bool unspecified(const qIpAddress *a) { return !a || qIpIsUnspecified(a); }

void closeListeners(Listeners *ls)
{
    for (int k = 0; k < ls->count; k++)
        close(ls->fds[k]);
    ls->count = 0;
    for (qSocketFd *fd : {&ls->vxi, &ls->portmap})
        if (*fd >= 0) {
            close(*fd);
            *fd = Q_INVALID_SOCKET;
        }
}

// Request slots free now (without a hook: as many as channels).
int slotsFree()
{
    NicRequestSlotFreeHook hook = server.slotFree.load();
    return hook ? hook() : NIC_CHAN_COUNT;
}

bool slotIsFree() { return slotsFree() > 0; }

// Accepted connections that no request slot has taken yet (handshakes
// included): each will need a slot.
int untakenChannels()
{
    // No record lock: an owner sending a long body straight from its
    // thread holds its channel's for the whole send, and every turn of
    // this thread counts.
    int count = 0;
    for (int n = 0; n < NIC_CHAN_COUNT; n++) {
        const NicChan &c = nicChans[n];
        uint32_t st = c.state.load();
        count += !c.taken.load() && (st == NIC_OPEN || st == NIC_CONNECTING);
    }
    return count;
}

// How many more connections may be accepted now: the request slots free
// beside the connections accepted and not yet taken. A connection given a
// channel beyond that would find no slot and be closed unanswered; it waits
// in the lobby instead, until the HTTP server takes or frees one
// (nicWakeForListeners).
// The channels are counted first: an owner counts a slot as no longer free
// before it takes a channel for it, so a channel seen taken here is never
// also counted as a free slot.
int acceptRoom()
{
    int untaken = untakenChannels();
    return slotsFree() - untaken;
}

// The wake-up pair: failures are logged and start-up goes on without it.
void openWakePair()
{
    int one = 1;
    qSocketFd rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    qSocketFd tx = Q_INVALID_SOCKET;
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (rx >= 0)
        setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (rx < 0 || bind(rx, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        NicLogSockError(NIC_LINE_WAKE_BIND, errno);
    } else if (getsockname(rx, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
        NicLogSockError(NIC_LINE_WAKE_NAME, errno);
    } else if ((tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0) {
        NicLogSockError(NIC_LINE_WAKE_SENDER, errno);
    } else if (connect(tx, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        NicLogSockError(NIC_LINE_WAKE_CONNECT, errno);
        close(tx);
        tx = Q_INVALID_SOCKET;
    }
    server.wakeBytePending.store(false);
    server.wakeRx.store(rx);
    server.wakeTx.store(tx);
}

void closeWakePair()
{
    int tx;
    {
        std::lock_guard<std::mutex> guard(server.wakeSendLock);
        server.wakeBytePending.store(false);
        tx = server.wakeTx.exchange(-1);
    }
    int rx = server.wakeRx.exchange(-1);
    if (tx >= 0)
        close(tx);
    if (rx >= 0)
        close(rx);
}

// Answers leave at once, not when a segment is full. Set on a listener:
// every connection it accepts inherits it (Linux copies the option into
// the accepted socket), which saves a system call on each of them, a
// client's spare connection closed unused included.
void setListenerNoDelay(qSocketFd fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A TLS client speaks first (its hello): the kernel holds its connection
// back until its first bytes come (or LISTEN_DEFER_S passes). A client that
// takes a while between its connect and its hello (a library to load, a
// loaded machine) then waits there, not in the lobby, where a crowd from
// its address reconnecting as fast as it is cut would turn the lobby over
// before its hello came, and cut it with the crowd. A plain client's
// request comes with its connect.
void setListenerFirstBytes(qSocketFd fd)
{
    int secs = LISTEN_DEFER_S;
    setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &secs, sizeof secs);
}

// A plain TCP listener of the RPC services; -1 (closed) when it cannot bind
// or listen, so that it is never waited on: on Linux a failed listener
// would either listen on a random port or poll ready at once, every turn.
// inUse says what a port held by another program costs.
qSocketFd openRpcListener(uint16_t port, uint32_t addressNet, const char *bindFail, const char *listenFail,
                          const char *inUse, bool *noSocket)
{
    *noSocket = false;
    qSocketFd fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        LogPrintf("Cannot open socket\n");
        *noSocket = true;
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setListenerNoDelay(fd);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addressNet;
    sin.sin_port = htons(port);
    const char *failed = nullptr;
    int line = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        failed = bindFail;
        line = NIC_LINE_LISTEN_BIND;
    } else if (listen(fd, LISTEN_BACKLOG) != 0) {
        failed = listenFail;
        line = NIC_LINE_LISTEN;
    }
    if (!failed)
        return fd;
    // One line with the reason (another program on the port, most often):
    // the hub runs on without this listener, and a reason on a line of its
    // own, without a time, reads as belonging to nothing.
    int err = errno;
    char reason[Q_ERRMSG_SIZE];
    qTcpFormatError(NIC_TAG, line, err, reason);
    close(fd);
    int n = int(strcspn(failed, "\n"));
    if (err == EADDRINUSE)
        LogPrintf("%.*s: %s (%s)\n", n, failed, reason, inUse);
    else
        LogPrintf("%.*s: %s\n", n, failed, reason);
    return -1;
}

// Whether a channel is free, or closed and free once purged: without one
// no lobby connection can be given a channel, whatever slot is free, and
// whoever makes one free wakes the loop then (or the loop itself did, in
// its turn). Its state is written before that thread looks at
// listenersWaited, and the loop clears that flag before it looks at the
// states: one of the two sees the other.
bool channelFreeOrPurgeable()
{
    for (int n = 0; n < NIC_CHAN_COUNT; n++) {
        uint32_t st = nicChans[n].state.load();
        if (st == NIC_FREE || st == NIC_CLOSED)
            return true;
    }
    return false;
}

// Table lock held only while something is to be purged: the walk takes
// one record lock at a time.
bool purgeAndCheckRoom()
{
    bool closed = false, room = false;
    for (int n = 0; n < NIC_CHAN_COUNT; n++) {
        uint32_t st = nicChans[n].state.load();
        closed = closed || st == NIC_CLOSED;
        room = room || st == NIC_FREE;
    }
    if (!closed)
        return room;
    NicChanTableLock();
    NicChanPurge();
    room = nicFirstFree < NIC_CHAN_COUNT;
    NicChanTableUnlock();
    return room;
}

// How many connections the lobby may give a channel now: channels free
// (closed ones purged), no more than acceptRoom allows.
int lobbyRoom()
{
    if (!purgeAndCheckRoom())
        return 0;
    int free = 0;
    for (int n = 0; n < NIC_CHAN_COUNT; n++)
        free += nicChans[n].state.load() == NIC_FREE;
    int room = acceptRoom();
    return room < free ? room : free;
}

// Adds a locked channel's socket to the wait set for reading, and notes
// that this wait reads it.
void addForReading(NicChan *c, OsPollSet *set)
{
    if (qSocketAddToSet(c->socket, set, OS_POLL_READ))
        c->flags |= NIC_F_READ_WAITED;
}

// Whether a locked channel's socket stays out of the wait for reading while
// the pacing holds its next read back: only once a read was skipped. A
// socket read in this millisecond stays in the wait until then, because
// most often it has nothing more (a request came whole): its next request
// must be read as soon as it comes, not a millisecond later, since an
// answer sent on the owner's thread brings the network thread no turn.
bool readPaced(NicChan *c, uint64_t now)
{
    return (c->flags & NIC_F_READ_PACED) && c->readStampMs == now && qFifoUsedBytes(&c->rxFifo) > 0;
}

// Adds a locked channel's socket to the wait set (or closes what is due);
// *timeoutMs becomes 0 when a TLS session already holds bytes for a FIFO
// with room, and at most 1 while a read is paced.
void addChannel(NicChan *c, OsPollSet *set, uint64_t now, int *timeoutMs)
{
    // Set again below for a socket this wait reads: the owner's thread
    // looks at it when it starts a linger without a wake-up byte.
    c->flags &= uint16_t(~NIC_F_READ_WAITED);
    if (!c->socket || (c->flags & NIC_F_SOCKET_GONE))
        return;
    if (c->flags & NIC_F_LINGER) {
        if (now >= c->lingerDeadline) {
            nicDropSocket(c);
            c->state = NIC_CLOSED;
        } else {
            addForReading(c, set);
        }
        return;
    }
    if (c->flags & NIC_F_TLS_ACCEPT) {
        if (now >= c->handshakeDeadline) {
            char err[Q_ERRMSG_SIZE];
            qTlsFormatError(422, Q_TLS_ERR_TIMEOUT, err);
            nicFailAccept(c, QERR_TLS, err);
        } else {
            qSocketAddToSet(c->socket, set, (c->flags & NIC_F_TLS_WANT_WRITE) ? OS_POLL_WRITE : OS_POLL_READ);
        }
        return;
    }
    if (c->txPending) {
        if (qFifoUsedBytes(&c->txFifo) > 0)
            qSocketAddToSet(c->socket, set, OS_POLL_WRITE);
        else
            c->txPending = 0;
    } else if (c->flags & NIC_F_CLOSE_WHEN_SENT) {
        if (c->state == NIC_CLOSING) {
            nicFinishClose(c, now);
            if (c->flags & NIC_F_LINGER) {
                addForReading(c, set);
                return;
            }
        } else {
            nicDropSocket(c);
        }
    }
    if (!c->socket || c->state != NIC_OPEN || (c->flags & (NIC_F_CLOSE_WHEN_SENT | NIC_F_PEER_EOF)))
        return;
    // A full receive FIFO is left out of the wait: readable data would end
    // every wait at once. Its reader wakes the loop.
    if (qFifoFreeSpace(&c->rxFifo) == 0)
        return;
    if (readPaced(c, now)) {
        // Read in this millisecond already and not yet taken, and more has
        // come since: waiting on it would end every wait at once and spin
        // the loop until the clock moves on. Its turn comes in a
        // millisecond.
        if (*timeoutMs > 1)
            *timeoutMs = 1;
        return;
    }
    addForReading(c, set);
    if (c->socket->secure && qTlsPending(c->socket->tls))
        *timeoutMs = 0;
}

void buildSet(OsPollSet *set, const Listeners *ls, int *timeoutMs)
{
    osPollClear(set);
    server.listenersWaited.store(false);
    bool canAccept = purgeAndCheckRoom();
    uint64_t now = qTickMs();
    for (int n = 0; n < NIC_CHAN_COUNT; n++) {
        if (NicChan *c = NicChanLock(n)) {
            addChannel(c, set, now, timeoutMs);
            NicChanUnlock(c);
        }
    }
    // A channel whose socket this pass closed is free for the next
    // connection now: waiting for the next turn could mean a whole turn's
    // wait with every channel closed and no listener watched.
    if (!canAccept)
        canAccept = purgeAndCheckRoom();
    // The listeners are always watched: a waiting connection is taken into
    // the lobby at once, so that the backlog never fills. A thread that
    // makes room sends a wake-up byte unless there was room already and
    // nobody waited (a new connection then ends the wait itself).
    bool room = canAccept && acceptRoom() > 0;
    for (int i = 0; i < ls->count; i++)
        osPollAdd(set, ls->fds[i], OS_POLL_READ);
    osPollAdd(set, ls->vxi, OS_POLL_READ);
    osPollAdd(set, ls->portmap, OS_POLL_READ);
    server.listenersWaited.store(room && nicLobbyCount() == 0);
    osPollAdd(set, server.wakeRx.load(), OS_POLL_READ);
}

// A plain connection just accepted into channel n. A client's request
// usually arrives with its connection: it is read now, so that the HTTP
// server gets both with one wake-up. A connection already over is closed
// by that read (it brought nothing to answer). One that has sent nothing
// yet does not wake the HTTP server: its first bytes or its end will, and
// until then the server's next turn takes it (a client's spare connection,
// opened ahead and most often closed unused, costs that thread nothing).
void readAccepted(int n, NicTurnWakes *wakes)
{
    NicChan *c = NicChanLock(n);
    if (!c)
        return;
    NicTurnWakes read{};
    nicReadSome(c, &read);
    if (c->state == NIC_CLOSED) {
        NicChanUnlock(c);
        return;
    }
    // This turn builds the next wait after this: an owner that closes the
    // channel first needs no wake-up byte for its linger.
    c->flags |= NIC_F_READ_WAITED;
    NicChanUnlock(c);
    wakes->main = wakes->main || read.main;
    wakes->callback = wakes->callback || read.callback;
}

// Gives a connection from the lobby a channel when one and a request slot
// are free: false (nothing done) when not.
bool takeIntoChannel(const NicLobbyTaken &t, NicTurnWakes *wakes)
{
    char err[Q_ERRMSG_SIZE];
    NicChanTableLock();
    NicChanPurge();
    if (nicFirstFree >= NIC_CHAN_COUNT || !slotIsFree()) {
        NicChanTableUnlock();
        return false;
    }
    // TCP_NODELAY came with the socket from its listener. The channel
    // records an IPv4 peer only; the lobby counts any by its machine.
    qIpAddress peer = qIpIsMappedV4(&t.peer) ? t.peer : NIC_NO_PEER;
    uint8_t n;
    qSocket *s;
    if (t.secure) {
        qTlsSession *tls = qTlsSessionCreate(t.fd, true, nullptr);
        int rc = qTlsHandshakeStart(tls, err);
        if (rc != 0) {
            NicChanTableUnlock();
            qTlsSessionClose(tls);
            LogPrintf("Unable to accept new connection (%d:%s)\n", rc, err);
            return true;
        }
        // The handshake runs step by step in the service pass, as the socket
        // becomes ready, so a slow or silent client holds up nobody else.
        s = new qSocket{1, Q_INVALID_SOCKET, tls};
        n = nicAllocHandshaking(s, &peer, qTickMs());
    } else {
        s = new qSocket{0, t.fd, nullptr};
        n = NicChanAlloc(s, &peer);
    }
    NicChanTableUnlock();
    if (n == NIC_NO_CHANNEL) {
        qSocketClose(s); // cannot happen while the table lock covers check and take
        return true;
    }
    if (NicChan *c = NicChanLock(n)) {
        c->crowd = t.crowd;
        NicChanUnlock(c);
    }
    if (!t.secure) // a TLS one is the HTTP server's once its handshake is done
        readAccepted(n, wakes);
    return true;
}

// Takes every connection waiting on a readable listener into the lobby (at
// most a lobby's worth in one turn).
void acceptWaiting(qSocketFd listener, bool secure, uint64_t now)
{
    for (int k = 0; k < NIC_LOBBY_SIZE; k++) {
        sockaddr_storage peerAddr{};
        socklen_t len = sizeof peerAddr;
        qSocketFd fd = accept4(listener, reinterpret_cast<sockaddr *>(&peerAddr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        qIpAddress peer = NIC_NO_PEER;
        if (peerAddr.ss_family == AF_INET)
            memcpy(peer.bytes + 12, &reinterpret_cast<sockaddr_in *>(&peerAddr)->sin_addr, 4);
        else if (peerAddr.ss_family == AF_INET6)
            memcpy(peer.bytes, &reinterpret_cast<sockaddr_in6 *>(&peerAddr)->sin6_addr, 16);
        nicLobbyAdmit(fd, &peer, secure, now);
    }
}

// Serves the lobby: as many of its connections as there are channels and
// request slots for, the one to take next first (nicLobbyTake); before
// that, handshakes whose clients stall give way to those still waiting. A
// connection still waiting afterwards is told to the HTTP server, which
// then makes room (once, until nobody waits).
void serveLobby(const NicReadyHandshakes *ready, NicTurnWakes *wakes, uint64_t now)
{
    if (nicLobbyCount() == 0) {
        server.connectionWaiting.store(false);
        return;
    }
    int room = lobbyRoom();
    if (room < nicLobbyCount() && nicGiveWayStalledHandshakes(nicLobbyCount() - (room > 0 ? room : 0), ready, now) > 0)
        room = lobbyRoom();
    bool told = false;
    NicLobbyTaken t;
    for (; room > 0 && nicLobbyTake(&t, room < nicLobbyCount(), now); room--) {
        if (!takeIntoChannel(t, wakes)) {
            nicLobbyAdmit(t.fd, &t.peer, t.secure, now); // taken meanwhile: it waits on
            break;
        }
        // The HTTP server starts on the first that brought it work while
        // the others are taken (a client's spare connection, taken first
        // and closed unheard, brings none).
        if (!told && (wakes->main || wakes->callback)) {
            nicSetWakeEvents(wakes);
            told = true;
        }
    }
    if (nicLobbyCount() == 0)
        server.connectionWaiting.store(false);
    else if (!server.connectionWaiting.exchange(true))
        wakes->main = true;
}

// Reads every wake-up byte, then lets the next one be sent: a change made
// after this turn's reading of the flag sends a byte that ends the next wait.
void drainWakeBytes()
{
    int wakeRx = server.wakeRx.load();
    uint8_t bytes[64];
    for (;;) {
        ssize_t got = recv(wakeRx, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got > 0)
            continue;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            NicLogSockError(NIC_LINE_WAKE_RECV, errno);
        break;
    }
    server.wakeBytePending.exchange(false);
}

} // namespace

// ---------------------------------------------------------------- shared helpers

void nicNoteWork(NicTurnWakes *wakes, const NicChan *c)
{
    if (c->flags & NIC_F_OUTGOING)
        wakes->callback = true;
    else
        wakes->main = true;
    if (server.callbackRunning.load())
        wakes->callback = true;
}

void nicSetWakeEvents(NicTurnWakes *wakes)
{
    if (OsEvent *e = server.mainWake.load(); e && wakes->main)
        osEventSet(e);
    if (OsEvent *e = server.callbackWake.load(); e && wakes->callback)
        osEventSet(e);
    *wakes = NicTurnWakes{};
}

void nicSendWakeByte()
{
    if (server.wakeTx.load() < 0 || server.wakeBytePending.exchange(true))
        return;
    std::lock_guard<std::mutex> guard(server.wakeSendLock);
    int fd = server.wakeTx.load();
    if (fd < 0)
        return;
    uint8_t one = 1;
    if (send(fd, &one, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        NicLogSockError(NIC_LINE_WAKE_SEND, errno);
        server.wakeBytePending.store(false); // no byte is on its way
    }
}

void nicCloseHandshake(NicChan *c)
{
    nicDropSocket(c);
    c->flags &= uint16_t(~(NIC_F_TLS_ACCEPT | NIC_F_TLS_WANT_WRITE));
    c->state = NIC_CLOSED;
}

void nicFailAccept(NicChan *c, int code, const char *text)
{
    LogPrintf("Unable to accept new connection (%d:%s)\n", code, text);
    nicCloseHandshake(c);
}

// ---------------------------------------------------------------- hooks

void NicSetWakeEvents(OsEvent *mainWake, OsEvent *callbackWake)
{
    server.mainWake.store(mainWake);
    server.callbackWake.store(callbackWake);
}

void NicSetCallbackRunning(bool running) { server.callbackRunning.store(running); }

bool NicCallbackRunning() { return server.callbackRunning.load(); }

void NicSetRequestSlotFreeHook(NicRequestSlotFreeHook hook) { server.slotFree.store(hook); }

int16_t NicNetReadiness() { return server.ready.load(); }

int16_t NicNetReadiness2() { return server.ready2.load(); }

int NicServerListenersOpened() { return server.listenersOpened.load(); }

void NicSetResolverForTest(NicResolverFn resolver) { server.resolver.store(resolver); }

void NicServerStop()
{
    server.stop.store(1);
    nicSendWakeByte();
}

void NicServerWake() { nicSendWakeByte(); }

void NicServerSlotFreed() { nicWakeForListeners(); }

bool NicServerConnectionWaiting() { return server.connectionWaiting.load(); }

void NicServerSetConnectionWaitingForTest(bool waiting) { server.connectionWaiting.store(waiting); }

void NicServerResetForTest()
{
    // What the start-up, the callback engine and the seams set; a loop
    // sets its own words when it starts.
    server.mainWake.store(nullptr);
    server.callbackWake.store(nullptr);
    server.callbackRunning.store(false);
    server.connectionWaiting.store(false);
    server.slotFree.store(nullptr);
    server.resolver.store(nullptr);
}

void nicWakeForListeners()
{
    if (!server.listenersWaited.load() && channelFreeOrPurgeable())
        nicSendWakeByte();
}

// ---------------------------------------------------------------- socket helpers

int NicLogSockError(int line, int code)
{
    char text[Q_ERRMSG_SIZE];
    qTcpFormatError(NIC_TAG, line, code, text);
    LogPrintf("%s\n", text);
    return code;
}

int NicResolve(const char *name, qIpAddress *out, int max)
{
    char reason[Q_ERRMSG_SIZE];
    reason[0] = 0;
    if (max < 1)
        max = 1;
    NicResolverFn fn = server.resolver.load();
    int rc = fn ? fn(name, out, max, reason) : qTcpResolveAll(name, out, max, reason);
    if (rc >= 1)
        return rc > max ? max : rc;
    LogPrintf("Unable to resolve %s [%s]\n", name, reason);
    return -1;
}

uint32_t NicRcvBufSize(qSocket *s)
{
    if (!s) {
        dbglogf("qtcp", NIC_LINE_RCVBUF, "ASSERT FAILED:%s:%d\n", "qtcp", NIC_LINE_RCVBUF);
        return 0;
    }
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(qSocketDescriptor(s), SOL_SOCKET, SO_RCVBUF, &size, &len) != 0 || size < 0)
        return 0;
    return uint32_t(size);
}

qSocketFd NicListen(const NicListenSpec *spec, char *errbuf)
{
    bool v6 = spec->kind & NIC_LISTEN_IPV6;
    LogPrintf("Listening port %d (%s / %s)\n", spec->port, v6 ? "IPv6" : "IPv4",
              (spec->kind & NIC_LISTEN_TLS) ? "secure" : "non secure");
    sockaddr_storage ss{};
    socklen_t salen;
    bool any = unspecified(spec->bindAddress);
    if (v6) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(spec->port);
        if (!any)
            memcpy(&sin6->sin6_addr, spec->bindAddress->bytes, 16);
        else
            sin6->sin6_addr = in6addr_any;
        salen = sizeof *sin6;
    } else {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(spec->port);
        if (!any)
            memcpy(&sin->sin_addr, spec->bindAddress->bytes + 12, 4);
        else
            sin->sin_addr.s_addr = htonl(INADDR_ANY);
        salen = sizeof *sin;
    }
    qSocketFd fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        int err = errno;
        LogPrintf("Cannot open socket\n");
        qTcpFormatError(NIC_TAG, NIC_LINE_LISTEN_SOCKET, err, errbuf);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Linux lets an IPv6 socket take the IPv4 port as well; the IPv4 listener
    // of the same port must stay possible.
    if (v6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    setListenerNoDelay(fd);
    if (spec->kind & NIC_LISTEN_TLS)
        setListenerFirstBytes(fd);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), salen) != 0) {
        int err = errno;
        LogPrintf("Cannot bind socket to HTTP port\n");
        close(fd);
        qTcpFormatError(NIC_TAG, NIC_LINE_LISTEN_BIND, err, errbuf);
        return -1;
    }
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        int err = errno;
        LogPrintf("Cannot listen on HTTP socket\n");
        close(fd);
        qTcpFormatError(NIC_TAG, NIC_LINE_LISTEN, err, errbuf);
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------- the loop

int NicServerLoop(int count)
{
    if (count > NIC_MAX_LISTENERS) {
        nicAssertFailed(NIC_LINE_SPEC_COUNT);
        count = NIC_MAX_LISTENERS;
    }
    server.stop.store(0);
    server.connectionWaiting.store(false);
    server.ready.store(NIC_READY_DOWN);
    server.ready2.store(NIC_READY_DOWN);
    server.listenersOpened.store(0);
    openWakePair();
    Listeners ls{};
    ls.vxi = ls.portmap = Q_INVALID_SOCKET;
    char err[Q_ERRMSG_SIZE];
    for (int i = 0; i < count; i++) {
        qSocketFd fd = NicListen(&nicListenSpecs[i], err);
        if (fd < 0) {
            LogPrintf("Unable to open http socket: %s\n", err);
            closeListeners(&ls);
            closeWakePair();
            return -1;
        }
        ls.fds[ls.count] = fd;
        ls.kinds[ls.count++] = nicListenSpecs[i].kind;
        server.listenersOpened.store(ls.count);
    }
    bool noSocket;
    ls.portmap = openRpcListener(NIC_PORTMAP_PORT, htonl(INADDR_ANY), "Cannot bind portmapper socket\n",
                                 "Cannot listen on portmapper socket\n", PORTMAP_IN_USE, &noSocket);
    if (noSocket) {
        closeListeners(&ls);
        closeWakePair();
        return -1;
    }
    if (ls.portmap >= 0)
        LogPrintf("Port mapper server is listening port %d\n", NIC_PORTMAP_PORT);
    uint32_t vxiAddress = htonl(INADDR_ANY);
    if (count > 0 && !unspecified(nicListenSpecs[0].bindAddress))
        memcpy(&vxiAddress, nicListenSpecs[0].bindAddress->bytes + 12, 4);
    ls.vxi = openRpcListener(NIC_VXI_PORT, vxiAddress, "Cannot bind socket to VXI port", "Cannot listen on VXI socket",
                             VXI_IN_USE, &noSocket);
    if (noSocket) {
        closeListeners(&ls);
        closeWakePair();
        return -1;
    }
    if (ls.vxi >= 0)
        LogPrintf("VXI-11 server is listening port %d\n", NIC_VXI_PORT);
    server.ready.store(NIC_READY_LAN_OK);
    server.ready2.store(NIC_READY_LAN_OK);

    OsPollSet set;
    while (!server.stop.load()) {
        int timeout = TURN_WAIT_MS;
        buildSet(&set, &ls, &timeout);
        int n = osPollWait(&set, timeout);
        if (n < 0) {
            char text[Q_ERRMSG_SIZE];
            qTcpFormatError(NIC_TAG, NIC_LINE_SELECT, errno, text);
            LogPrintf("Select :%s\n", text);
            osSleepMs(NIC_SELECT_RETRY_MS);
            continue;
        }
        int wakeRx = server.wakeRx.load();
        if (wakeRx >= 0 && osPollReadable(&set, wakeRx))
            drainWakeBytes();
        NicTurnWakes wakes{};
        NicReadyHandshakes ready;
        nicServiceChannels(&set, &wakes, &ready);
        uint64_t now = qTickMs();
        for (int i = 0; i < ls.count; i++)
            if (osPollReadable(&set, ls.fds[i]))
                acceptWaiting(ls.fds[i], (ls.kinds[i] & NIC_LISTEN_TLS) != 0, now);
        if (ls.vxi >= 0 && osPollReadable(&set, ls.vxi))
            acceptWaiting(ls.vxi, false, now);
        if (ls.portmap >= 0 && osPollReadable(&set, ls.portmap))
            acceptWaiting(ls.portmap, false, now);
        serveLobby(&ready, &wakes, now);
        // The turn's plain work goes to its threads before the handshake
        // step, which may take a signature's time.
        nicSetWakeEvents(&wakes);
        if (nicStepOneHandshake(&ready, &wakes))
            nicSetWakeEvents(&wakes);
    }
    closeWakePair();
    nicLobbyClear();
    server.listenersWaited.store(false);
    server.connectionWaiting.store(false);
    server.ready.store(NIC_READY_DOWN);
    server.ready2.store(NIC_READY_DOWN);
    closeListeners(&ls);
    return 0;
}
