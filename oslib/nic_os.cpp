// The channel layer: TCP channels, loopback channels and the DNS cache.
#include "oslib/nic_os_internal.h"

#include "oslib/hublog.h"
#include "oslib/testseams.h"
#include "qapi/qssl.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

NicChan nicChans[NIC_CHAN_COUNT];
int nicFirstFree = 0;
int nicHighest = -1;

namespace {

qLock tableLock = nullptr;

// Every channel lock, the table's and the records', is taken through these:
// the log keeps its output back while one is held, so that no thread waits
// for standard output or the trace file under a channel lock.
void chanLockEnter(qLock *lock)
{
    LogDeferOutputBegin();
    qLockEnter(lock);
}

void chanLockLeave(qLock *lock)
{
    qLockLeave(lock);
    LogDeferOutputEnd();
}

bool chanLockTryEnter(qLock *lock)
{
    LogDeferOutputBegin();
    if (qLockTryEnter(lock))
        return true;
    LogDeferOutputEnd();
    return false;
}

// The FIFO buffers of the TCP channels: receive then send, per number.
uint8_t chanBuffers[NIC_CHAN_COUNT][NIC_RX_FIFO_SIZE + NIC_TX_FIFO_SIZE];

LoopChan loopChans[2];

// One buffer for every socket read and send; only the server thread uses
// it. A send takes what the send FIFO holds at once.
uint8_t staging[NIC_TX_FIFO_SIZE];

// ---- DNS cache

constexpr int DNS_ENTRIES = 4;
constexpr size_t DNS_NAME_MAX = 56;

struct DnsCacheEntry {
    char name[DNS_NAME_MAX + 1]; // empty: unused
    uint16_t stamp;
    qTcpAddressList list; // count 0: none yet
};

std::mutex dnsLock;
DnsCacheEntry dnsCache[DNS_ENTRIES];
uint16_t dnsCursor = 0;

uint16_t ageClock() { return uint16_t((qTickMs() >> 16) + 1); }

bool isLoop(int n) { return n == NIC_VLO0 || n == NIC_LO0; }

// Table lock held: the serial of the next connection a record takes.
uint32_t lastSerial = 0;
uint32_t nextSerial()
{
    if (++lastSerial == 0)
        lastSerial = 1;
    return lastSerial;
}

// Record locked: the peer ended its data and the owner takes that as the
// end of the connection.
bool endedForOwner(const NicChan *c)
{
    return (c->flags & (NIC_F_PEER_EOF | NIC_F_EOF_ENDS)) == (NIC_F_PEER_EOF | NIC_F_EOF_ENDS);
}

// Record locked: whether the peer's end of data leaves the channel open for
// the answer. A callback's server ends its reply that way, and a WebSocket
// or stream client leaves that way.
bool keepsSendingAfterPeerEof(const NicChan *c) { return !(c->flags & (NIC_F_OUTGOING | NIC_F_EOF_ENDS)); }

// Record lock held: every field back to a fresh channel's, but the locks
// and the FIFOs' set-up, which live as long as the table.
void resetFields(NicChan *c, int n)
{
    c->socket = nullptr;
    c->index = uint16_t(n);
    c->txPending = 0;
    c->flags = 0;
    c->readStampMs = 0;
    c->taken = 0;
    c->peer = NIC_NO_PEER;
    c->crowd = NIC_NO_PEER;
    c->handshakeDeadline = 0;
    c->handshakeStepAt = 0;
    c->lingerDeadline = 0;
    c->rxCount = 0;
    c->txCount = 0;
    c->serial = 0;
    qFifoClear(&c->rxFifo);
    qFifoClear(&c->txFifo);
}

// Table lock held. The state is stored last: a walker that glances at it
// without the table lock then finds a complete record under its lock.
void setUpRecord(int n, qSocket *socket, const qIpAddress *peer, uint32_t state)
{
    NicChan *c = &nicChans[n];
    chanLockEnter(&c->lock);
    resetFields(c, n);
    c->socket = socket;
    c->peer = peer ? *peer : NIC_NO_PEER;
    c->crowd = c->peer;
    c->serial = nextSerial();
    c->state.store(state);
    chanLockLeave(&c->lock);
}

// Table lock held. Frees a record; a thread that locked it meanwhile (or
// locks it later) finds it free.
void freeRecord(int n)
{
    NicChan *c = &nicChans[n];
    chanLockEnter(&c->lock); // waits for a holder that got it first
    qSocket *s = c->socket;
    resetFields(c, n);
    c->state.store(NIC_FREE);
    chanLockLeave(&c->lock);
    qSocketClose(s);
    if (n < nicFirstFree)
        nicFirstFree = n;
}

uint8_t allocWithState(qSocket *socket, const qIpAddress *peer, uint32_t state)
{
    NicChanPurge();
    if (nicFirstFree >= NIC_CHAN_COUNT)
        return NIC_NO_CHANNEL;
    int n = nicFirstFree;
    setUpRecord(n, socket, peer, state);
    if (n > nicHighest)
        nicHighest = n;
    nicFirstFree = n + 1;
    while (nicFirstFree <= nicHighest && nicChans[nicFirstFree].state != NIC_FREE)
        nicFirstFree++;
    return uint8_t(n);
}

// ---- direct sends from the owner's thread

// Whether the thread that releases a locked channel's output may send it
// itself: the socket is plain and not shutting down yet, no earlier release
// still waits for the network thread (so that the bytes sent are the next
// ones in order, the network thread is not sending from this FIFO, and the
// socket most likely has room), and the owner has closed the channel (its
// last output: the thread is done with it) or, where openToo says so, the
// channel is open (a flush whose reader waits for it: the end of a whole
// answer, a notification line).
bool ownerMaySend(const NicChan *c, bool openToo)
{
    uint32_t state = c->state.load();
    if (state != NIC_CLOSING && !(openToo && state == NIC_OPEN))
        return false;
    if (!c->socket || c->socket->secure || c->txPending != 0)
        return false;
    return !(c->flags & (NIC_F_SOCKET_GONE | NIC_F_LINGER | NIC_F_TLS_ACCEPT | NIC_F_CLOSE_WHEN_SENT));
}

// Channel locked: sends what the send FIFO holds without waiting, in one
// system call (a whole answer is one segment for the peer to wake for),
// through a buffer of the caller's (the staging buffer is the network
// thread's). A failure sends nothing and is left for the network thread,
// which alone drops sockets: its own send meets the same error and
// reports it. With more (the last output of a closing channel whose
// shutdown follows on this thread), the kernel may keep a short last
// segment back until that shutdown, which then leaves with it: the answer
// and the end of the stream reach the peer in one segment, one wake-up for
// the client and one segment less for both sides. Whatever the socket
// does not take is sent by the network thread without the flag, which
// sends what was kept back too.
void sendHeldDirect(NicChan *c, bool more)
{
    uint8_t held[NIC_TX_FIFO_SIZE];
    char err[Q_ERRMSG_SIZE];
    uint16_t got = qFifoPeek(&c->txFifo, held, sizeof held, 0);
    if (got == 0)
        return;
    int n = qTcpSendSome(c->socket->fd, held, got, err, more);
    if (n > 0) {
        qFifoTake(&c->txFifo, nullptr, uint16_t(n));
        c->txCount += uint32_t(n); // the client's pace is judged by it
    }
}

// Channel locked, its owner closing it (ownerMaySend has seen it
// closing): whether the shutdown of the sending side comes right after
// this send, on this thread (closeWhenSent), so that the last segment may
// wait for it. A peer that ended its data is closed by the network thread
// instead, a turn later: its answer must not wait for that.
bool endFollowsSend(const NicChan *c) { return !(c->flags & NIC_F_PEER_EOF); }

// Channel locked: releases everything the send FIFO holds, sent at once
// where the caller may (ownerMaySend). True when some of it is left for the
// network thread: the caller then wakes it once the record lock is let go
// (unlockThenWake).
bool releaseTx(NicChan *c, bool openToo)
{
    if (qFifoUsedBytes(&c->txFifo) > 0 && ownerMaySend(c, openToo))
        sendHeldDirect(c, false);
    c->txPending = qFifoUsedBytes(&c->txFifo);
    return c->txPending > 0;
}

// releaseTx for a channel its owner is closing now: closeLocked shuts the
// sending side right after, when nothing is left for the network thread.
bool releaseLastTx(NicChan *c)
{
    if (qFifoUsedBytes(&c->txFifo) > 0 && ownerMaySend(c, false))
        sendHeldDirect(c, endFollowsSend(c));
    c->txPending = qFifoUsedBytes(&c->txFifo);
    return c->txPending > 0;
}

// Lets the record lock go, then sends the wake-up byte a release asked
// for: the network thread that the byte wakes takes that lock first, and
// woken while it is still held, it would block on it at once.
void unlockThenWake(NicChan *c, bool wake)
{
    NicChanUnlock(c);
    if (wake)
        nicSendWakeByte();
}

// Channel locked, its owner has closed it and nothing of its output waits
// for the network thread. A plain socket shuts its sending side here, so
// that the peer learns the end without a hand-over; the network thread
// then needs a wake-up byte only when the socket is not in its wait for
// reading (it lingers by reading). Otherwise the network thread closes it.
// True when the byte is needed (sent by the caller, see unlockThenWake).
bool closeWhenSent(NicChan *c)
{
    if (c->flags & NIC_F_LINGER)
        return false; // closed before: already shut
    if (!(c->flags & NIC_F_CLOSE_WHEN_SENT) && nicStartLinger(c, qTickMs()))
        return !(c->flags & NIC_F_READ_WAITED);
    c->flags |= NIC_F_CLOSE_WHEN_SENT;
    return true;
}

// ---- loopback server side

// lo0's sides are two threads: the callback client and the main thread's
// HTTP server. What one side does that the other may be waiting for (bytes
// or room in a FIFO, an answer's end, a client that left) wakes the other
// at once; polled, each 4 kB of an answer would cost both threads a turn
// of their waits. vlo0's client is the main thread itself.
void loopWake(const LoopChan *l, bool toClient)
{
    if (l != &loopChans[1])
        return;
    if (toClient)
        NicWakeCallbackThread();
    else
        NicWakeMainThread();
}

void loopClose(LoopChan *l)
{
    uint32_t open = LOOP_OPEN;
    l->deadline.store(uint16_t(qTickMs() + NIC_LOOP_DEADLINE_MS));
    bool changed = l->state.compare_exchange_strong(open, LOOP_COMPLETE);
    if (!changed) {
        uint32_t closed = LOOP_CLIENT_CLOSED;
        changed = l->state.compare_exchange_strong(closed, LOOP_FREE);
    }
    qFifoClear(&l->requestFifo);
    // The answer is complete, or the channel free for the next request.
    if (changed)
        loopWake(l, true);
}

bool isLiteral(const std::string &text, qIpAddress *out)
{
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        *out = NIC_NO_PEER;
        memcpy(out->bytes + 12, &v4, 4);
        return true;
    }
    std::string v6 = text;
    if (v6.size() >= 2 && v6.front() == '[' && v6.back() == ']')
        v6 = v6.substr(1, v6.size() - 2);
    in6_addr a6;
    if (inet_pton(AF_INET6, v6.c_str(), &a6) == 1) {
        memcpy(out->bytes, &a6, 16);
        return true;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------- shared helpers

void nicDropSocket(NicChan *c)
{
    qSocketClose(c->socket);
    c->socket = nullptr;
    c->flags |= NIC_F_SOCKET_GONE;
}

bool nicStartLinger(NicChan *c, uint64_t now)
{
    // A peer that ended its data has nothing left unread that could turn
    // the close into a reset: no lingering.
    if (!c->socket || c->socket->secure || (c->flags & NIC_F_PEER_EOF))
        return false;
    // Nothing of the client's left unread either, for an owner that said
    // it need not wait for more: the close cannot turn into a reset.
    int unread = 0;
    if ((c->flags & NIC_F_NO_LINGER) && qFifoUsedBytes(&c->rxFifo) == 0 &&
        ioctl(c->socket->fd, FIONREAD, &unread) == 0 && unread == 0)
        return false;
    if (shutdown(c->socket->fd, SHUT_WR) != 0)
        return false;
    c->flags |= NIC_F_LINGER;
    c->lingerDeadline = now + NIC_LINGER_MS;
    qFifoClear(&c->rxFifo);
    return true;
}

void nicFinishClose(NicChan *c, uint64_t now)
{
    if (c->flags & NIC_F_LINGER)
        return;
    if (nicStartLinger(c, now))
        return;
    nicDropSocket(c);
    c->state = NIC_CLOSED; // the owner is done with it: purge it
}

void nicAssertFailed(int line)
{
    printf("ASSERT FAILED:%s:%d\n", "../oslib/nic_os", line);
    fflush(stdout);
}

namespace {

// The network thread's: the channel that had the last handshake step.
int lastHandshakeStep = -1;

} // namespace

// ---------------------------------------------------------------- table

void NicChanInit()
{
    if (tableLock) {
        // Set up again (tests): whatever the previous run left goes first,
        // and the handshake turns begin again at the first channel.
        lastHandshakeStep = -1;
        chanLockEnter(&tableLock);
        for (int n = 0; n < NIC_CHAN_COUNT; n++)
            if (nicChans[n].state != NIC_FREE)
                freeRecord(n);
        chanLockLeave(&tableLock);
        for (LoopChan &l : loopChans) {
            qFifoCleanup(&l.requestFifo);
            qFifoCleanup(&l.replyFifo);
        }
    } else {
        qLockCreate(&tableLock);
        for (int n = 0; n < NIC_CHAN_COUNT; n++) {
            NicChan *c = &nicChans[n];
            qLockCreate(&c->lock);
            qFifoSetup(&c->rxFifo, chanBuffers[n], NIC_RX_FIFO_SIZE);
            qFifoSetup(&c->txFifo, chanBuffers[n] + NIC_RX_FIFO_SIZE, NIC_TX_FIFO_SIZE);
            resetFields(c, n);
            c->state.store(NIC_FREE);
        }
    }
    for (LoopChan &l : loopChans) {
        l.state.store(LOOP_FREE);
        l.deadline.store(0);
        qFifoSetup(&l.requestFifo, l.requestBuf, NIC_LOOP_REQUEST_SIZE);
        qFifoSetup(&l.replyFifo, l.replyBuf, NIC_LOOP_REPLY_SIZE);
        l.showSecrets.store(0);
    }
    {
        std::lock_guard<std::mutex> guard(dnsLock);
        for (DnsCacheEntry &e : dnsCache)
            e = DnsCacheEntry{};
        dnsCursor = 0;
    }
    chanLockEnter(&tableLock);
    nicFirstFree = 0;
    nicHighest = -1;
    chanLockLeave(&tableLock);
}

void NicChanTableLock() { chanLockEnter(&tableLock); }

void NicChanTableUnlock() { chanLockLeave(&tableLock); }

uint8_t NicChanAlloc(qSocket *socket, const qIpAddress *peer)
{
    return allocWithState(socket, peer, socket ? NIC_OPEN : NIC_CONNECTING);
}

// Used by the server for accepted TLS connections: connecting until the
// handshake is done.
uint8_t nicAllocHandshaking(qSocket *socket, const qIpAddress *peer, uint64_t now)
{
    uint8_t n = allocWithState(socket, peer, NIC_CONNECTING);
    if (n == NIC_NO_CHANNEL)
        return n;
    // Under the record lock: the HTTP server's poll refreshes every record.
    NicChan *c = &nicChans[n];
    chanLockEnter(&c->lock);
    c->flags |= NIC_F_TLS_ACCEPT;
    c->handshakeDeadline = now + Q_TLS_HANDSHAKE_TIMEOUT_MS;
    c->handshakeStepAt = now;
    chanLockLeave(&c->lock);
    return n;
}

void NicChanPurge()
{
    for (int n = 0; n <= nicHighest; n++)
        if (nicChans[n].state == NIC_CLOSED)
            freeRecord(n);
}

void NicChanFree(int n)
{
    if (n < 0 || n > nicHighest || nicChans[n].state == NIC_FREE)
        return;
    freeRecord(n);
    // A connection waiting in the lobby may now be given this channel.
    nicWakeForListeners();
}

NicChan *NicChanLock(int n)
{
    if (n < 0 || n >= NIC_CHAN_COUNT || !tableLock)
        return nullptr;
    NicChan *c = &nicChans[n];
    if (c->state.load() == NIC_FREE)
        return nullptr; // a glance saves the lock for numbers nobody holds
    chanLockEnter(&c->lock);
    // Checked again under the lock: the record may have been freed between.
    if (c->state.load() == NIC_FREE) {
        chanLockLeave(&c->lock);
        return nullptr;
    }
    return c;
}

void NicChanUnlock(NicChan *c)
{
    if (c)
        chanLockLeave(&c->lock);
}

int NicChanRefresh(NicChan *c)
{
    if (c->state == NIC_CONNECTING && (c->flags & NIC_F_CONNECTED))
        c->state = NIC_OPEN;
    if (c->flags & NIC_F_SOCKET_GONE) {
        if (c->state == NIC_OPEN)
            c->state = NIC_PEER_CLOSED;
        else if (c->state == NIC_CLOSING)
            c->state = NIC_CLOSED;
        return 0;
    }
    return c->state == NIC_OPEN ? 1 : 0;
}

int NicChanTakeNext()
{
    int found = -1;
    bool orphans[NIC_CHAN_COUNT] = {};
    bool anyOrphan = false;
    for (int n = 0; n < NIC_CHAN_COUNT; n++) {
        NicChan *c = NicChanLock(n);
        if (!c)
            continue;
        NicChanRefresh(c);
        if (found < 0 && c->state == NIC_OPEN && !c->taken) {
            c->taken = 1;
            found = n;
        }
        // A connection whose peer left before any request slot took it (a
        // port probe, a client that gave up) has no owner to close it: left
        // as it is, it would hold its channel for good, and once all are
        // held nothing is accepted any more.
        orphans[n] = c->state == NIC_PEER_CLOSED && !c->taken;
        anyOrphan = anyOrphan || orphans[n];
        NicChanUnlock(c);
    }
    // A connection taken makes room for the next one waiting in the lobby
    // (acceptRoom counts it no longer).
    if (found >= 0)
        nicWakeForListeners();
    if (!anyOrphan)
        return found;
    bool freed = false;
    chanLockEnter(&tableLock);
    for (int n = 0; n < NIC_CHAN_COUNT; n++) {
        if (!orphans[n])
            continue;
        // Checked again under both locks: nobody takes a peer-closed
        // channel, but it may have been freed and taken anew meanwhile.
        NicChan *c = NicChanLock(n);
        bool orphan = c && c->state == NIC_PEER_CLOSED && !c->taken;
        NicChanUnlock(c);
        if (orphan) {
            freeRecord(n);
            freed = true;
        }
    }
    chanLockLeave(&tableLock);
    if (freed)
        nicWakeForListeners(); // a lobby connection may take a freed channel
    return found;
}

// ---------------------------------------------------------------- channel operations

int NicChanIsGone(int n)
{
    if (LoopChan *l = NicLoop(n)) {
        if (l->state.load() == LOOP_CLIENT_CLOSED)
            NicChanClose(n);
        return l->state.load() != LOOP_OPEN;
    }
    NicChan *c = NicChanLock(n);
    if (!c)
        return 1;
    int gone = (c->state != NIC_CONNECTING && c->state != NIC_OPEN) || endedForOwner(c);
    NicChanUnlock(c);
    return gone;
}

int NicChanIsOpen(int n)
{
    if (LoopChan *l = NicLoop(n))
        return l->state.load() == LOOP_OPEN;
    NicChan *c = NicChanLock(n);
    if (!c)
        return 0;
    int open = NicChanRefresh(c) && c->socket != nullptr && !endedForOwner(c);
    NicChanUnlock(c);
    return open;
}

int NicChanPeerEnded(int n)
{
    if (isLoop(n))
        return 0;
    NicChan *c = NicChanLock(n);
    if (!c)
        return 1;
    int ended = (c->flags & (NIC_F_PEER_EOF | NIC_F_SOCKET_GONE)) != 0;
    NicChanUnlock(c);
    return ended;
}

void NicChanEndOnPeerEof(int n, bool ends)
{
    NicChan *c = isLoop(n) ? nullptr : NicChanLock(n);
    if (!c)
        return;
    if (ends)
        c->flags |= NIC_F_EOF_ENDS;
    else
        c->flags &= uint16_t(~NIC_F_EOF_ENDS);
    NicChanUnlock(c);
}

namespace {

// Record lock held (released here). The close of NicChanClose.
void closeLocked(int n, NicChan *c)
{
    bool hasSocket = c->socket && !(c->flags & NIC_F_SOCKET_GONE);
    if (c->state == NIC_OPEN || (c->state == NIC_CONNECTING && c->socket))
        c->state = NIC_CLOSING;
    else if (c->state == NIC_CONNECTING || c->state == NIC_PEER_CLOSED)
        c->state = NIC_CLOSED;
    bool wake = false;
    if (hasSocket) {
        if (qFifoUsedBytes(&c->txFifo) > 0)
            wake = releaseLastTx(c);
        // Output still queued is closed by the network thread after its
        // last send.
        if (c->txPending == 0)
            wake = closeWhenSent(c);
    } else if (c->state == NIC_CLOSING) {
        c->state = NIC_CLOSED;
    }
    bool toFree = c->state == NIC_CLOSED;
    unlockThenWake(c, wake);
    if (toFree) {
        chanLockEnter(&tableLock);
        // Checked again: between the two locks nobody can reopen it, but a
        // purge may already have freed it.
        if (n <= nicHighest && nicChans[n].state == NIC_CLOSED)
            NicChanFree(n);
        chanLockLeave(&tableLock);
    }
}

} // namespace

void NicChanClose(int n)
{
    if (LoopChan *l = NicLoop(n)) {
        loopClose(l);
        return;
    }
    if (NicChan *c = NicChanLock(n))
        closeLocked(n, c);
}

uint32_t NicChanSerial(int n)
{
    if (isLoop(n))
        return 0;
    NicChan *c = NicChanLock(n);
    uint32_t serial = c ? c->serial : 0;
    NicChanUnlock(c);
    return serial;
}

void NicChanCloseSerial(int n, uint32_t serial)
{
    if (isLoop(n) || serial == 0)
        return;
    NicChan *c = NicChanLock(n);
    if (!c)
        return;
    if (c->serial != serial) {
        NicChanUnlock(c);
        return;
    }
    closeLocked(n, c);
}

namespace {

std::atomic<NicUnsentFn> unsentProbe{nullptr};

int kernelUnsent(int fd)
{
    if (NicUnsentFn probe = unsentProbe.load())
        return probe(fd);
    int unsent = 0;
    return ioctl(fd, SIOCOUTQ, &unsent) == 0 ? unsent : 0;
}

} // namespace

void NicSetUnsentProbeForTest(NicUnsentFn probe) { unsentProbe.store(probe); }

namespace {

// Channel locked.
void readPace(NicChan *c, NicChanPace *out, bool withKernel)
{
    out->rxCount = c->rxCount;
    out->txCount = c->txCount;
    out->txQueued = qFifoUsedBytes(&c->txFifo);
    out->txUnsent = 0;
    // A glance at a counter: it never waits. Never more than the socket
    // took of this channel's output (a TLS record's own bytes, the
    // handshake's, are not the client's answer).
    if (withKernel && c->socket && !(c->flags & NIC_F_SOCKET_GONE)) {
        int unsent = kernelUnsent(qSocketDescriptor(c->socket));
        if (unsent > 0)
            out->txUnsent = uint32_t(unsent) < c->txCount ? uint32_t(unsent) : c->txCount;
    }
}

} // namespace

bool NicChanGetPace(int n, NicChanPace *out, bool withKernel)
{
    if (isLoop(n))
        return false;
    NicChan *c = NicChanLock(n);
    if (!c)
        return false;
    readPace(c, out, withKernel);
    NicChanUnlock(c);
    return true;
}

NicPaceLook NicChanTryGetPace(int n, NicChanPace *out, bool withKernel)
{
    if (isLoop(n) || n < 0 || n >= NIC_CHAN_COUNT || !tableLock)
        return NIC_PACE_NONE;
    NicChan *c = &nicChans[n];
    if (c->state.load() == NIC_FREE)
        return NIC_PACE_NONE;
    if (!chanLockTryEnter(&c->lock))
        return NIC_PACE_BUSY;
    NicPaceLook look = NIC_PACE_NONE;
    if (c->state.load() != NIC_FREE) {
        readPace(c, out, withKernel);
        look = NIC_PACE_READ;
    }
    chanLockLeave(&c->lock);
    return look;
}

void nicResetOnClose(qSocketFd fd)
{
    linger at{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &at, sizeof at);
}

void NicChanSetServed(int n, bool served)
{
    if (isLoop(n))
        return;
    if (NicChan *c = NicChanLock(n)) {
        c->flags = served ? uint16_t(c->flags | NIC_F_SERVED) : uint16_t(c->flags & ~NIC_F_SERVED);
        NicChanUnlock(c);
    }
}

void NicChanEndWithoutWaiting(int n)
{
    if (isLoop(n))
        return;
    if (NicChan *c = NicChanLock(n)) {
        c->flags |= NIC_F_NO_LINGER;
        NicChanUnlock(c);
    }
}

void NicChanAbort(int n)
{
    if (isLoop(n))
        return;
    NicChan *c = NicChanLock(n);
    if (!c)
        return;
    qFifoClear(&c->txFifo);
    c->txPending = 0;
    c->flags &= uint16_t(~NIC_F_CLOSE_WHEN_SENT);
    if (c->socket && !(c->flags & NIC_F_SOCKET_GONE)) {
        // A reset when the kernel still holds output for a client that
        // reads slowly: it would go on trickling to it after the close.
        int fd = qSocketDescriptor(c->socket);
        if (kernelUnsent(fd) > 0)
            nicResetOnClose(fd);
        nicDropSocket(c);
    }
    NicChanUnlock(c);
}

namespace {

// The flushes: the calling thread sends the output itself only where
// ownerSends and ownerMaySend say so. moreToWrite: see NicChanFlushNow.
void flushChan(int n, bool ownerSends, bool moreToWrite)
{
    if (isLoop(n))
        return;
    NicChan *c = NicChanLock(n);
    if (!c)
        return;
    uint16_t before = qFifoUsedBytes(&c->txFifo);
    bool wake = releaseTx(c, ownerSends);
    // Room for a writer with more, as after the network thread's send.
    NicTurnWakes wakes{};
    if (moreToWrite && qFifoUsedBytes(&c->txFifo) < before)
        nicNoteWork(&wakes, c);
    unlockThenWake(c, wake);
    nicSetWakeEvents(&wakes);
}

} // namespace

void NicChanFlush(int n) { flushChan(n, false, false); }

void NicChanFlushNow(int n, bool moreToWrite) { flushChan(n, true, moreToWrite); }

bool NicChanLocalIPv4(int n, uint32_t *address)
{
    if (NicLoop(n))
        return false;
    NicChan *c = NicChanLock(n);
    if (!c)
        return false;
    bool found = false;
    if (c->state == NIC_OPEN && c->socket && !c->socket->secure) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (getsockname(c->socket->fd, reinterpret_cast<sockaddr *>(&local), &length) == 0) {
            if (local.ss_family == AF_INET) {
                *address = reinterpret_cast<sockaddr_in *>(&local)->sin_addr.s_addr;
                found = true;
            } else if (local.ss_family == AF_INET6) {
                const in6_addr &a = reinterpret_cast<sockaddr_in6 *>(&local)->sin6_addr;
                if (IN6_IS_ADDR_V4MAPPED(&a)) {
                    memcpy(address, a.s6_addr + 12, 4);
                    found = true;
                }
            }
        }
    }
    NicChanUnlock(c);
    return found;
}

uint16_t NicChanTxFree(int n)
{
    if (LoopChan *l = NicLoop(n))
        return l->state.load() == LOOP_OPEN ? qFifoFreeSpace(&l->replyFifo) : 0;
    NicChan *c = NicChanLock(n);
    if (!c)
        return 0;
    uint16_t room = 0;
    if (c->state == NIC_OPEN && NicChanRefresh(c))
        room = qFifoFreeSpace(&c->txFifo);
    NicChanUnlock(c);
    return room;
}

namespace {

// Channel locked: puts the piece into the send FIFO (dropped whole when it
// does not fit). True when the FIFO is left for the network thread, which
// the caller then wakes (unlockThenWake).
bool putTx(NicChan *c, const void *data, uint16_t len)
{
    qLockEnter(&c->txFifo.lock);
    qFifoPutUnlocked(&c->txFifo, data, len);
    // Checked after a dropped write too: a nearly full FIFO must be on its
    // way out, or its writer would wait for room forever.
    bool release = len > 0 && c->txFifo.used > 0 && uint16_t(c->txFifo.size - c->txFifo.used) < NIC_TX_RELEASE_FREE;
    qLockLeave(&c->txFifo.lock);
    // A full FIFO of a long answer leaves from the writer's thread where
    // the socket takes it, and the writer goes on at once: a hand-over to
    // the network thread and back for every FIFO's worth would cost more
    // than the send.
    return release && releaseTx(c, true);
}

} // namespace

void NicChanWrite(int n, const void *data, uint16_t len)
{
    if (LoopChan *l = NicLoop(n)) {
        if (l->state.load() == LOOP_OPEN && qFifoPut(&l->replyFifo, data, len) > 0)
            loopWake(l, true);
        return;
    }
    NicChan *c = NicChanLock(n);
    if (!c)
        return;
    unlockThenWake(c, putTx(c, data, len));
}

bool NicChanWriteWhole(int n, const void *data, uint16_t len)
{
    if (LoopChan *l = NicLoop(n)) {
        if (l->state.load() != LOOP_OPEN || qFifoFreeSpace(&l->replyFifo) < len)
            return false;
        qFifoPut(&l->replyFifo, data, len);
        loopWake(l, true);
        return true;
    }
    NicChan *c = NicChanLock(n);
    if (!c)
        return false;
    bool fits = c->state == NIC_OPEN && NicChanRefresh(c) && qFifoFreeSpace(&c->txFifo) >= len;
    bool wake = fits && putTx(c, data, len);
    unlockThenWake(c, wake);
    return fits;
}

namespace {

// Channel locked, its FIFO empty, its owner allowed to send: sendfile
// until the socket is full, the file ends or count is sent. A failure is
// left to the network thread, which alone drops sockets (-1 when nothing
// was sent: the caller's FIFO write then meets it there).
int sendFileSome(NicChan *c, int fd, uint64_t offset, uint32_t count)
{
    off_t at = off_t(offset);
    uint32_t sent = 0;
    while (sent < count) {
        ssize_t n = sendfile(c->socket->fd, fd, &at, count - sent);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0)
            return sent > 0 ? int(sent) : -1;
        if (n == 0)
            break; // the file ended early
        sent += uint32_t(n);
    }
    c->txCount += sent; // the client's pace is judged by it
    return int(sent);
}

// Moves the spans at *at (n of them) on past the first done bytes.
void passSpans(iovec **at, int *n, size_t done)
{
    while (*n > 0 && done >= (*at)->iov_len) {
        done -= (*at)->iov_len;
        (*at)++, (*n)--;
    }
    if (*n > 0) {
        (*at)->iov_base = static_cast<uint8_t *>((*at)->iov_base) + done;
        (*at)->iov_len -= done;
    }
}

// Channel locked, its FIFO empty, its owner allowed to send: sendmsg of
// the spans until the socket is full or all are sent, with the failures of
// sendFileSome.
int sendSpansSome(NicChan *c, const iovec *spans, int count)
{
    iovec left[NIC_SEND_SPANS_MAX];
    int n = count < NIC_SEND_SPANS_MAX ? count : NIC_SEND_SPANS_MAX;
    memcpy(left, spans, sizeof(iovec) * size_t(n));
    iovec *at = left;
    uint32_t sent = 0;
    while (n > 0) {
        msghdr m{};
        m.msg_iov = at;
        m.msg_iovlen = size_t(n);
        ssize_t got = sendmsg(c->socket->fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got < 0)
            return sent > 0 ? int(sent) : -1;
        sent += uint32_t(got);
        passSpans(&at, &n, size_t(got));
    }
    c->txCount += sent; // the client's pace is judged by it
    return int(sent);
}

// The pipe through which pages given by reference reach a socket
// (vmsplice, then splice), with /dev/null for what a full socket leaves
// in it: the pipe is empty between two sends, so no connection is ever
// sent another's bytes. Opened at the first such send; a pipe that could
// not be emptied is closed and opened afresh.
struct SplicePipe {
    std::mutex lock;
    int in = -1, out = -1, null = -1;
    bool failed = false; // not to be had: sends copy instead
};
SplicePipe splicePipe;

void closeSplicePipe(SplicePipe &p)
{
    for (int *fd : {&p.in, &p.out})
        if (*fd >= 0)
            close(*fd), *fd = -1;
}

bool openSplicePipe(SplicePipe &p)
{
    if (p.in >= 0)
        return true;
    if (p.failed)
        return false;
    int fds[2];
    if (p.null < 0)
        p.null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (p.null < 0 || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        p.failed = true;
        return false;
    }
    p.out = fds[0], p.in = fds[1];
    // Room for a send's worth of pages; a smaller pipe only takes less.
    fcntl(p.in, F_SETPIPE_SZ, int(NIC_SEND_SPANS_MAX * 4096));
    return true;
}

// Moves up to len bytes from the pipe to fd: the bytes moved, -1 on a
// failure with nothing moved.
ssize_t spliceOut(int pipeOut, int fd, size_t len)
{
    size_t moved = 0;
    while (moved < len) {
        ssize_t n = splice(pipeOut, nullptr, fd, nullptr, len - moved, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return moved > 0 || n == 0 || errno == EAGAIN || errno == EWOULDBLOCK ? ssize_t(moved) : -1;
        moved += size_t(n);
    }
    return ssize_t(moved);
}

// Channel locked, its FIFO empty, its owner allowed to send: the spans'
// pages handed to the socket by reference, with no copy of their bytes,
// a pipe's worth at a time until the socket is full or all are sent;
// results as sendSpansSome's. -2 when the pipe is not to be had (nothing
// sent: the caller copies instead). The socket is non-blocking (accepted
// so), which the splice into it goes by.
int spliceSpansSome(NicChan *c, const iovec *spans, int count)
{
    std::lock_guard<std::mutex> guard(splicePipe.lock);
    SplicePipe &p = splicePipe;
    if (!openSplicePipe(p))
        return -2;
    iovec left[NIC_SEND_SPANS_MAX];
    int n = count < NIC_SEND_SPANS_MAX ? count : NIC_SEND_SPANS_MAX;
    memcpy(left, spans, sizeof(iovec) * size_t(n));
    iovec *at = left;
    uint32_t sent = 0;
    for (bool first = true; n > 0; first = false) {
        ssize_t held = vmsplice(p.in, at, size_t(n), SPLICE_F_NONBLOCK);
        if (held <= 0) {
            if (first)
                return -2;
            break;
        }
        ssize_t took = spliceOut(p.out, c->socket->fd, size_t(held));
        size_t moved = took > 0 ? size_t(took) : 0;
        size_t rest = size_t(held) - moved;
        if (rest > 0 && spliceOut(p.out, p.null, rest) != ssize_t(rest))
            closeSplicePipe(p); // its leftover goes with it
        sent += uint32_t(moved);
        if (took < 0 && sent == 0)
            return -1; // the network thread's own send meets the failure
        if (took < 0 || rest > 0)
            break; // failed, or the socket is full
        passSpans(&at, &n, moved);
    }
    c->txCount += sent; // the client's pace is judged by it
    return int(sent);
}

// Sends what the kernel keeps back of a send with MSG_MORE: turning
// TCP_NODELAY on (it is on already) pushes the pending segments.
void pushKeptBack(const NicChan *c)
{
    int one = 1;
    setsockopt(c->socket->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Locks channel n and, when its output may go straight from the caller's
// thread (an open plain channel whose FIFO is out: the answer's head goes
// first), has send(c) send: its result, else -1. The head leaves with
// MSG_MORE, so that the body's first bytes share its segment: one segment
// less, and the client wakes for a head with its body, not for the head
// alone. A body that then sends nothing pushes the head itself.
template <typename Send> int sendDirectOnChannel(int n, Send send)
{
    if (NicLoop(n))
        return -1;
    NicChan *c = NicChanLock(n);
    if (!c)
        return -1;
    int result = -1;
    if (c->state == NIC_OPEN && NicChanRefresh(c) && ownerMaySend(c, true)) {
        uint32_t before = c->txCount;
        if (qFifoUsedBytes(&c->txFifo) > 0)
            sendHeldDirect(c, true); // the answer's head goes first
        bool headKept = c->txCount != before;
        if (qFifoUsedBytes(&c->txFifo) == 0)
            result = send(c);
        if (headKept && result <= 0)
            pushKeptBack(c);
    }
    NicChanUnlock(c);
    return result;
}

} // namespace

int NicChanSendFile(int n, int fd, uint64_t offset, uint32_t count)
{
    if (fd < 0)
        return -1;
    return sendDirectOnChannel(n, [&](NicChan *c) { return sendFileSome(c, fd, offset, count); });
}

int NicChanSendSpans(int n, const iovec *spans, int count, bool byReference)
{
    if (!spans || count <= 0)
        return -1;
    return sendDirectOnChannel(n, [&](NicChan *c) {
        int sent = byReference ? spliceSpansSome(c, spans, count) : -2;
        return sent == -2 ? sendSpansSome(c, spans, count) : sent;
    });
}

uint16_t NicChanTakeTx(int n, void *dst)
{
    if (LoopChan *l = NicLoop(n))
        return l->state.load() == LOOP_OPEN ? qFifoTake(&l->replyFifo, dst, NIC_TAKE_TX_MAX) : 0;
    NicChan *c = NicChanLock(n);
    if (!c)
        return 0;
    uint16_t got = qFifoTake(&c->txFifo, dst, NIC_TAKE_TX_MAX);
    if (c->txPending > qFifoUsedBytes(&c->txFifo))
        c->txPending = qFifoUsedBytes(&c->txFifo);
    NicChanUnlock(c);
    return got;
}

uint16_t NicChanRxAvail(int n)
{
    if (LoopChan *l = NicLoop(n))
        return qFifoUsedBytes(&l->requestFifo);
    NicChan *c = NicChanLock(n);
    if (!c)
        return 0;
    NicChanRefresh(c);
    uint16_t avail = qFifoUsedBytes(&c->rxFifo);
    NicChanUnlock(c);
    return avail;
}

uint16_t NicChanRead(int n, void *dst, uint16_t len)
{
    if (LoopChan *l = NicLoop(n)) {
        // Room for a client that forwards a body.
        uint16_t got = qFifoTake(&l->requestFifo, dst, len);
        if (got)
            loopWake(l, true);
        return got;
    }
    NicChan *c = NicChanLock(n);
    if (!c)
        return 0;
    NicChanRefresh(c);
    bool wasFull = qFifoFreeSpace(&c->rxFifo) == 0;
    uint16_t got = qFifoTake(&c->rxFifo, dst, len);
    NicChanUnlock(c);
    // A full FIFO keeps its socket out of the server's wait: tell it there
    // is room again.
    if (wasFull && got)
        nicSendWakeByte();
    return got;
}

uint16_t NicChanPeek(int n, void *dst, uint16_t len, uint16_t offset)
{
    if (LoopChan *l = NicLoop(n))
        return qFifoPeek(&l->requestFifo, dst, len, offset);
    NicChan *c = NicChanLock(n);
    if (!c)
        return 0;
    uint16_t got = qFifoPeek(&c->rxFifo, dst, len, offset);
    NicChanUnlock(c);
    return got;
}

uint16_t NicChanFind(int n, const void *pattern, uint16_t patternLen, uint16_t offset, uint16_t limit, bool caseFold)
{
    if (LoopChan *l = NicLoop(n))
        return qFifoFind(&l->requestFifo, pattern, patternLen, offset, limit, caseFold);
    NicChan *c = NicChanLock(n);
    if (!c)
        return NIC_FIND_NONE;
    uint16_t at = qFifoFind(&c->rxFifo, pattern, patternLen, offset, limit, caseFold);
    NicChanUnlock(c);
    return at;
}

// ---------------------------------------------------------------- server pass

void NicChanSend(NicChan *c)
{
    if (c->state == NIC_FREE || (c->flags & NIC_F_SOCKET_GONE) || c->txPending == 0)
        return;
    if (!c->socket) {
        LogPrintf("send-1\n");
        c->flags |= NIC_F_CLOSE_WHEN_SENT;
        return;
    }
    uint16_t held = qFifoUsedBytes(&c->txFifo);
    if (c->txPending > held)
        c->txPending = held;
    uint16_t sent = 0;
    char err[Q_ERRMSG_SIZE];
    while (sent < c->txPending) {
        uint16_t want = uint16_t(c->txPending - sent);
        uint16_t piece = qFifoPeek(&c->txFifo, staging, want, 0);
        if (piece == 0)
            break;
        int n = c->socket->secure ? qTlsSend(c->socket->tls, staging, piece, err)
                                  : qTcpSendSome(c->socket->fd, staging, piece, err);
        if (n < 0) {
            // A client that reset its connection went away as one that
            // closed it does: a line for each would bury the useful ones.
            if (c->socket->secure || !qTcpLastErrorWasPeerReset())
                LogPrintf("Send failed with error %d: %s\n", n, err);
            // A broken connection stays writable: keeping it would spin.
            nicDropSocket(c);
            break;
        }
        if (n > 0) {
            qFifoTake(&c->txFifo, nullptr, uint16_t(n));
            sent = uint16_t(sent + n);
            c->txCount += uint32_t(n);
        }
        // A plain socket that took less is full: the rest waits for the
        // next writable turn. A TLS session takes a record at a time.
        if (n == 0 || (n < piece && !c->socket->secure))
            break;
    }
    c->txPending = uint16_t(c->txPending - sent);
}

namespace {

// Server thread, record locked, its peer gone or done: a connection that no
// request slot has taken and that brought no byte (a port probe, a
// client's spare connection closed unused) is closed here. There is
// nothing to answer, and the HTTP server would only take it to close it,
// which costs its thread a wake-up. Purged before the next wait. TLS
// sessions and outgoing connections are left to their owners. True when
// closed.
bool closeUnheard(NicChan *c)
{
    if (c->taken || c->state != NIC_OPEN || (c->flags & NIC_F_OUTGOING) || qFifoUsedBytes(&c->rxFifo) > 0)
        return false;
    if (c->socket && c->socket->secure)
        return false;
    if (c->socket)
        nicDropSocket(c);
    c->state = NIC_CLOSED;
    return true;
}

} // namespace

void nicReadSome(NicChan *c, NicTurnWakes *wakes)
{
    char err[Q_ERRMSG_SIZE];
    uint64_t now = qTickMs();
    if (c->readStampMs == now && qFifoUsedBytes(&c->rxFifo) > 0) {
        // The wait leaves the socket out until the clock moves on: it
        // would end every wait at once.
        c->flags |= NIC_F_READ_PACED;
        return;
    }
    c->readStampMs = now;
    c->flags &= uint16_t(~NIC_F_READ_PACED);
    uint16_t room = qFifoFreeSpace(&c->rxFifo);
    if (!room)
        return;
    int got = qSocketRead(c->socket, staging, room < NIC_IO_PIECE ? room : NIC_IO_PIECE, err);
    if (got == QERR_END_OF_DATA && keepsSendingAfterPeerEof(c)) {
        // The socket stays for the answer, and is no longer read.
        c->flags |= NIC_F_PEER_EOF;
        if (!closeUnheard(c))
            nicNoteWork(wakes, c);
    } else if (got < 0) {
        if (got != QERR_END_OF_DATA && (c->socket->secure || !qTcpLastErrorWasPeerReset()))
            LogPrintf("read error:%s\n", err);
        // Checked before the socket goes: a TLS session is its owner's.
        if (!closeUnheard(c)) {
            nicDropSocket(c);
            nicNoteWork(wakes, c);
        }
    } else if (got > 0) {
        qFifoPut(&c->rxFifo, staging, uint16_t(got));
        c->rxCount += uint32_t(got);
        nicNoteWork(wakes, c);
    }
}

namespace {

// Server thread, channel locked and its socket writable.
void serviceSend(NicChan *c, NicTurnWakes *wakes)
{
    uint16_t before = qFifoUsedBytes(&c->txFifo);
    NicChanSend(c);
    bool gone = (c->flags & NIC_F_SOCKET_GONE) != 0;
    if (c->state == NIC_CLOSING && c->socket && qFifoUsedBytes(&c->txFifo) == 0)
        nicFinishClose(c, qTickMs());
    // Room in the send FIFO is work for a writer that is still there; a
    // closing channel has none left.
    if (gone || (c->state != NIC_CLOSING && qFifoUsedBytes(&c->txFifo) < before))
        nicNoteWork(wakes, c);
}

} // namespace

int nicServiceChannels(const OsPollSet *set, NicTurnWakes *wakes, NicReadyHandshakes *ready)
{
    int events = 0;
    char err[Q_ERRMSG_SIZE];
    ready->count = 0;
    // One record lock at a time and no table lock: the HTTP server's calls
    // on other channels go on meanwhile.
    for (int n = 0; n < NIC_CHAN_COUNT; n++) {
        NicChan *c = NicChanLock(n);
        if (!c)
            continue;
        if (c->socket && !(c->flags & NIC_F_SOCKET_GONE) && (c->flags & NIC_F_TLS_ACCEPT)) {
            int fd = qSocketDescriptor(c->socket);
            if ((c->flags & NIC_F_TLS_WANT_WRITE) ? osPollWritable(set, fd) : osPollReadable(set, fd)) {
                ready->chans[ready->count] = n;
                ready->sessions[ready->count++] = c->socket->tls;
            }
            NicChanUnlock(c);
            continue;
        }
        if ((c->flags & NIC_F_LINGER) && c->socket && !(c->flags & NIC_F_SOCKET_GONE) && qSocketIsSet(c->socket, set)) {
            int got = qSocketRead(c->socket, staging, sizeof staging, err);
            if (got < 0) {
                nicDropSocket(c);
                c->state = NIC_CLOSED;
            }
            NicChanUnlock(c);
            events++;
            continue;
        }
        if (c->socket && !(c->flags & (NIC_F_SOCKET_GONE | NIC_F_PEER_EOF)) && qSocketIsSet(c->socket, set)) {
            nicReadSome(c, wakes);
            events++;
        }
        if (c->socket && !(c->flags & NIC_F_SOCKET_GONE) && osPollWritable(set, qSocketDescriptor(c->socket))) {
            serviceSend(c, wakes);
            events++;
        }
        NicChanUnlock(c);
    }
    return events;
}

int nicStepOneHandshake(const NicReadyHandshakes *ready, NicTurnWakes *wakes)
{
    if (ready->count == 0)
        return 0;
    int pick = 0; // wrapping round when no ready channel comes after the last
    for (int i = 0; i < ready->count; i++) {
        if (ready->chans[i] > lastHandshakeStep) {
            pick = i;
            break;
        }
    }
    int n = ready->chans[pick];
    lastHandshakeStep = n;
    // The step runs with no lock held, so that the HTTP server's poll is not
    // kept waiting. A channel whose handshake is under way belongs to this
    // thread alone (no request slot knows it, and only closed channels are
    // purged).
    char err[Q_ERRMSG_SIZE];
    int rc = qTlsHandshakeStep(ready->sessions[pick], err);
    NicChan *c = NicChanLock(n);
    if (!c)
        return 1;
    c->handshakeStepAt = qTickMs();
    if (rc == 0) {
        c->flags &= uint16_t(~(NIC_F_TLS_ACCEPT | NIC_F_TLS_WANT_WRITE));
        c->state = NIC_OPEN;
        nicNoteWork(wakes, c); // a new connection for the HTTP server
    } else if (rc == Q_TLS_WANT_WRITE) {
        c->flags |= NIC_F_TLS_WANT_WRITE;
    } else if (rc == Q_TLS_WANT_READ) {
        c->flags &= uint16_t(~NIC_F_TLS_WANT_WRITE);
    } else {
        nicFailAccept(c, rc, err);
    }
    NicChanUnlock(c);
    return 1;
}

int NicChanService(const OsPollSet *set)
{
    NicTurnWakes wakes{};
    NicReadyHandshakes ready;
    int events = nicServiceChannels(set, &wakes, &ready);
    events += nicStepOneHandshake(&ready, &wakes);
    nicSetWakeEvents(&wakes);
    return events;
}

// ---------------------------------------------------------------- outgoing connections

int NicChanConnect(const char *host, uint16_t port, int secure, char *errorText, uint32_t budgetMs)
{
    if (errorText)
        errorText[0] = 0;
    chanLockEnter(&tableLock);
    NicChanPurge();
    uint8_t n = nicFirstFree < NIC_CHAN_COUNT ? NicChanAlloc(nullptr, &NIC_NO_PEER) : NIC_NO_CHANNEL;
    if (n != NIC_NO_CHANNEL) {
        // The HTTP server never takes it. Under the record lock, as every
        // change of taken.
        chanLockEnter(&nicChans[n].lock);
        nicChans[n].taken = 1;
        chanLockLeave(&nicChans[n].lock);
    }
    chanLockLeave(&tableLock);
    if (n == NIC_NO_CHANNEL)
        return -1;
    // A connecting channel without a socket is left alone by every other
    // thread, so the slow part runs with no channel lock held.
    qSocket *s = nullptr;
    // The name the server's certificate must carry, without the blanks the
    // lookup ignores.
    std::string name(host);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    qIpAddress addrs[Q_TCP_RESOLVE_MAX];
    int count = NicDnsResolve(host, addrs, Q_TCP_RESOLVE_MAX);
    if (count >= 1) {
        char err[Q_ERRMSG_SIZE];
        int rc = qSocketOpenAny(&s, addrs, count, port, secure, CONNECT_TRY_MS, budgetMs, name.c_str(), err);
        if (rc != 0) {
            if (errorText)
                qStrCopy(errorText, Q_ERRMSG_SIZE, err);
            else
                LogPrintf("%s\n", err);
            s = nullptr;
        }
    }
    NicChan *c = NicChanLock(n);
    if (c) {
        c->socket = s;
        c->flags |= uint16_t(NIC_F_OUTGOING | (s ? NIC_F_CONNECTED : NIC_F_SOCKET_GONE));
        NicChanUnlock(c);
    } else {
        qSocketClose(s);
    }
    return n;
}

int NicChanConnectFailed(int n)
{
    if (isLoop(n))
        return 0;
    NicChan *c = NicChanLock(n);
    if (!c)
        return 0;
    int failed = (c->flags & NIC_F_OUTGOING) && !(c->flags & NIC_F_CONNECTED) && (c->flags & NIC_F_SOCKET_GONE) &&
                 c->state == NIC_CONNECTING;
    NicChanUnlock(c);
    return failed;
}

int NicDnsResolve(const char *host, qIpAddress *out, int max)
{
    if (max > Q_TCP_RESOLVE_MAX)
        max = Q_TCP_RESOLVE_MAX;
    if (max < 1)
        max = 1;
    while (*host == ' ')
        host++;
    std::string name(host);
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    if (name.empty())
        return -1;
    if (isLiteral(name, out))
        return 1;
    // Longer names would be cut in the cache and could name another host.
    if (name.size() > DNS_NAME_MAX)
        return NicResolve(name.c_str(), out, max);
    int i;
    {
        std::lock_guard<std::mutex> guard(dnsLock);
        uint16_t now = ageClock();
        i = -1;
        if (strcmp(dnsCache[dnsCursor].name, name.c_str()) == 0)
            i = dnsCursor;
        for (int k = 0; i < 0 && k < DNS_ENTRIES; k++)
            if (strcmp(dnsCache[k].name, name.c_str()) == 0)
                i = k;
        if (i < 0) {
            i = 0;
            for (int k = 1; k < DNS_ENTRIES; k++)
                if (uint16_t(now - dnsCache[k].stamp) > uint16_t(now - dnsCache[i].stamp))
                    i = k;
            DnsCacheEntry &e = dnsCache[i];
            snprintf(e.name, sizeof e.name, "%s", name.c_str());
            e.stamp = now;
            e.list.count = 0;
        }
        dnsCursor = uint16_t(i);
        DnsCacheEntry &e = dnsCache[i];
        if (e.list.count && uint16_t(now - e.stamp) < DNS_FRESH_AGE)
            return qTcpAddressListCopy(&e.list, out, max);
    }
    // The entry keeps every address the name has: a later caller may want more.
    qIpAddress fresh[Q_TCP_RESOLVE_MAX];
    int rc = NicResolve(name.c_str(), fresh, Q_TCP_RESOLVE_MAX);
    std::lock_guard<std::mutex> guard(dnsLock);
    DnsCacheEntry &e = dnsCache[i];
    bool same = strcmp(e.name, name.c_str()) == 0;
    if (rc >= 1) {
        if (same) {
            qTcpAddressListSet(&e.list, fresh, rc);
            e.stamp = ageClock();
        }
        qTcpAddressList got{};
        qTcpAddressListSet(&got, fresh, rc);
        return qTcpAddressListCopy(&got, out, max);
    }
    if (same && e.list.count)
        return qTcpAddressListCopy(&e.list, out, max);
    return -1;
}

// ---------------------------------------------------------------- loopback channels

void NicWakeMainThread()
{
    NicTurnWakes wakes{true, false};
    nicSetWakeEvents(&wakes);
}

void NicWakeCallbackThread()
{
    NicTurnWakes wakes{false, true};
    nicSetWakeEvents(&wakes);
}

LoopChan *NicLoop(int n)
{
    if (n == NIC_VLO0)
        return &loopChans[0];
    if (n == NIC_LO0)
        return &loopChans[1];
    return nullptr;
}

int NicLoopOpen(int n, uint8_t showSecrets)
{
    LoopChan *l = NicLoop(n);
    if (!l)
        return -1;
    uint32_t st = l->state.load();
    if ((st == LOOP_COMPLETE || st == LOOP_CONSUMED) && int16_t(uint16_t(qTickMs()) - l->deadline.load()) > 0 &&
        l->state.compare_exchange_strong(st, LOOP_FREE))
        LogStr(n == NIC_LO0 ? "cl0se\n" : "cvl0se\n");
    if (l->state.load() != LOOP_FREE)
        return -1;
    qFifoClear(&l->requestFifo);
    qFifoClear(&l->replyFifo);
    l->showSecrets.store(showSecrets);
    uint32_t freeState = LOOP_FREE;
    return l->state.compare_exchange_strong(freeState, LOOP_OPEN) ? 0 : -1;
}

int NicLoopIsDone(int n)
{
    LoopChan *l = NicLoop(n);
    if (!l)
        return 1;
    uint32_t st = l->state.load();
    if (st == LOOP_FREE)
        return 1;
    if (qFifoUsedBytes(&l->replyFifo) > 0)
        return 0;
    if (st == LOOP_COMPLETE) {
        l->state.compare_exchange_strong(st, LOOP_CONSUMED);
        return 1;
    }
    return st == LOOP_CONSUMED;
}

void NicLoopClientClose(int n)
{
    LoopChan *l = NicLoop(n);
    if (!l)
        return;
    uint32_t st = l->state.load();
    if (st == LOOP_OPEN)
        l->state.compare_exchange_strong(st, LOOP_CLIENT_CLOSED);
    else if (st == LOOP_COMPLETE || st == LOOP_CONSUMED)
        l->state.compare_exchange_strong(st, LOOP_FREE);
    qFifoClear(&l->replyFifo);
    // A server still answering sees the client gone, or room.
    if (st == LOOP_OPEN)
        loopWake(l, false);
}

void NicLoopRelease(int n)
{
    LoopChan *l = NicLoop(n);
    if (!l || l->state.load() == LOOP_FREE)
        return;
    if (l->state.load() == LOOP_OPEN)
        loopClose(l);
    qFifoClear(&l->requestFifo);
    qFifoClear(&l->replyFifo);
    l->state.store(LOOP_FREE);
}

uint16_t NicLoopClientWrite(int n, const void *data, uint16_t len)
{
    LoopChan *l = NicLoop(n);
    uint16_t put = l ? qFifoPut(&l->requestFifo, data, len) : 0;
    if (put)
        loopWake(l, false);
    return put;
}

uint16_t NicLoopClientRead(int n, void *dst, uint16_t len)
{
    LoopChan *l = NicLoop(n);
    uint16_t got = l ? qFifoTake(&l->replyFifo, dst, len) : 0;
    // Room for the rest of the answer.
    if (got && l->state.load() == LOOP_OPEN)
        loopWake(l, false);
    return got;
}
