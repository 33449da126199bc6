/*
 * Gives callers one set of stream calls over plain TCP channels, loopback channels and the
 * sub-streams of a WebSocket channel. A handle carries a channel, a tcpchan and a kind; plain and
 * loopback traffic goes to the NicChan functions, while the rest goes to the registered
 * StrymWsOps. TCP input passes through a buffer from a shared pool, bound through
 * wsChans[n].bufIndex. StrymInit must run first, as it creates the lock and marks all bindings as
 * empty. Allocating, binding, releasing and StrymClose hold that lock, and they nest, so it has to
 * be recursive.
 */
#include "httpsupport/strym.h"

#include "oslib/hublog.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

qLock StrymLock = nullptr;
StrymTables tables{};

// Set once at start-up, read by the main and the callback thread.
std::atomic<const StrymWsOps *> wsOps{nullptr};

// Only prints and returns, so a caller has to leave the failed path by itself.
void assertFailed(int line)
{
    printf("ASSERT FAILED:%s:%d\n", "../Private/httpsupport", line);
    fflush(stdout);
}

// Guards each index into wsChans; other channel numbers, such as the loopback ones, have no entry
// there and never get a pool buffer.
bool isTcp(int n) { return n >= 0 && n < NIC_CHAN_COUNT; }

bool isWebSocketChannel(int n) { return isTcp(n) && (tables.wsChans[n].wsFlags & WS_F_WEBSOCKET); }

// The buffer bound to the handle's (channel, tcpchan), or null.
StrymBuf *boundBuf(StrymHandle h)
{
    // The limit of 4 keeps the tcpchan inside bufIndex. An unbound slot holds STRYM_NO_BUF, which
    // the range check below turns into null.
    if (h == STRYM_NONE)
        return nullptr;
    int n = StrymChannel(h);
    int t = StrymTcpchan(h);
    if (!isTcp(n) || t >= 4)
        return nullptr;
    uint8_t idx = tables.wsChans[n].bufIndex[t];
    return idx < STRYM_BUF_COUNT ? &tables.bufs[idx] : nullptr;
}

// A non-null FIFO buffer pointer is the only in-use mark, so whoever frees an entry must also zero
// it.
bool inUse(const StrymBuf &b) { return b.fifo.buffer != nullptr; }

// Resets the sub-stream state bits only; wsFlags and the buffer bindings stay as they are.
void clearMasks(int n)
{
    WsChan &w = tables.wsChans[n];
    w.open = w.closeRequested = w.closeSent = w.peerClosed = 0;
}

// Moves what a plain channel received into its tcpchan-0 buffer, or runs
// the WebSocket layer's pump of a WebSocket channel.
void pump(StrymHandle h)
{
    int n = StrymChannel(h);
    if (!isTcp(n))
        return;
    if (isWebSocketChannel(n)) {
        // The pointer is loaded once into a local, so that the null check and the call see the
        // same table even if another thread stores a new one.
        const StrymWsOps *ops = wsOps.load();
        if (ops && ops->pump)
            ops->pump(h);
        return;
    }
    uint8_t idx = tables.wsChans[n].bufIndex[0];
    if (idx >= STRYM_BUF_COUNT)
        return;
    qFifo *fifo = &tables.bufs[idx].fifo;
    uint8_t piece[STRYM_PUMP_PIECE];
    for (;;) {
        // No more is read from the channel than the FIFO has room for, so no byte taken here is
        // lost. The loop ends when the FIFO is full or the channel has nothing left.
        uint16_t room = qFifoFreeSpace(fifo);
        if (room == 0)
            break;
        uint16_t want = room < STRYM_PUMP_PIECE ? room : STRYM_PUMP_PIECE;
        uint16_t got = NicChanRead(n, piece, want);
        if (got == 0)
            break;
        qFifoPut(fifo, piece, got);
    }
}

} // namespace

StrymTables &StrymGetTables() { return tables; }

// The lock is null until StrymInit has created it.
qLock &StrymGetLock() { return StrymLock; }

void StrymSetWsOps(const StrymWsOps *ops) { wsOps.store(ops); }

const StrymWsOps *StrymGetWsOps() { return wsOps.load(); }

void StrymInit()
{
    // The lock is created only once and must exist before the guard below takes it; a repeated
    // StrymInit keeps it and only resets the tables.
    if (!StrymLock)
        qLockCreate(&StrymLock);
    StrymLockGuard guard;
    for (StrymBuf &b : tables.bufs) {
        if (inUse(b))
            qFifoCleanup(&b.fifo);
        memset(static_cast<void *>(&b), 0, sizeof b);
    }
    tables.firstFree = 0;
    for (WsChan &w : tables.wsChans) {
        memset(static_cast<void *>(&w), 0, sizeof w);
        // Zero is a valid buffer index, so the cleared bindings have to be set to STRYM_NO_BUF
        // separately.
        memset(w.bufIndex, STRYM_NO_BUF, sizeof w.bufIndex);
    }
}

StrymHandle StrymAlloc(int n)
{
    StrymLockGuard guard;
    if (tables.firstFree >= STRYM_BUF_COUNT) {
        LogStr("WS: no more strym buff for StrymAlloc\n");
        return STRYM_NONE;
    }
    StrymHandle h = StrymMake(n, 0, STRYM_KIND_PLAIN);
    if (isTcp(n)) {
        // State of the number's previous connection is wiped, so the channel starts as a plain one
        // and not as a WebSocket.
        clearMasks(n);
        tables.wsChans[n].wsFlags = 0;
        StrymBufRelease(h); // a buffer a previous owner of the number left behind
        StrymBufAttach(h);
    }
    return h;
}

// Binds the lowest free buffer to the handle's slot. An index already in the slot is overwritten
// without being released, so call StrymBufRelease first, as StrymAlloc does.
uint8_t StrymBufAttach(StrymHandle h)
{
    int n = StrymChannel(h);
    int t = StrymTcpchan(h);
    if (h == STRYM_NONE || !isTcp(n) || t >= 4)
        return STRYM_NO_BUF;
    StrymLockGuard guard;
    if (tables.firstFree >= STRYM_BUF_COUNT) {
        tables.wsChans[n].bufIndex[t] = STRYM_NO_BUF;
        return STRYM_NO_BUF;
    }
    uint8_t idx = tables.firstFree;
    StrymBuf &b = tables.bufs[idx];
    b.received = 0;
    qFifoSetup(&b.fifo, b.data, STRYM_BUF_SIZE);
    tables.wsChans[n].bufIndex[t] = idx;
    // Keeps firstFree at the lowest unused entry, or at STRYM_BUF_COUNT when the pool is full.
    // With 0 to 2 in use and 1 released, firstFree is 1; the next attach takes 1, steps over 2 and
    // stops at 3.
    do
        tables.firstFree++;
    while (tables.firstFree < STRYM_BUF_COUNT && inUse(tables.bufs[tables.firstFree]));
    return idx;
}

void StrymBufRelease(StrymHandle h)
{
    int n = StrymChannel(h);
    int t = StrymTcpchan(h);
    if (h == STRYM_NONE || !isTcp(n) || t >= 4)
        return;
    StrymLockGuard guard;
    uint8_t idx = tables.wsChans[n].bufIndex[t];
    if (idx >= STRYM_BUF_COUNT)
        return;
    // The slot is unbound before the buffer is wiped. A second release of the same handle then
    // finds no buffer and does nothing.
    tables.wsChans[n].bufIndex[t] = STRYM_NO_BUF;
    StrymBuf &b = tables.bufs[idx];
    if (inUse(b))
        qFifoCleanup(&b.fifo);
    memset(static_cast<void *>(&b), 0, sizeof b);
    if (idx < tables.firstFree)
        tables.firstFree = idx;
}

// Without a registered WebSocket layer the result is 0, so callers that ask first do not write.
uint16_t StrymTxFree(StrymHandle h)
{
    if (h == STRYM_NONE)
        return 0;
    if (StrymIsPlain(h))
        return NicChanTxFree(StrymChannel(h));
    const StrymWsOps *ops = wsOps.load();
    return ops && ops->txFree ? ops->txFree(h) : 0;
}

// Bytes for a WebSocket handle are dropped silently when no write operation is registered.
void StrymWrite(StrymHandle h, const void *data, uint16_t len)
{
    if (h == STRYM_NONE || len == 0)
        return;
    if (StrymIsPlain(h)) {
        NicChanWrite(StrymChannel(h), data, len);
        return;
    }
    const StrymWsOps *ops = wsOps.load();
    if (ops && ops->write)
        ops->write(h, data, len);
}

// Only plain handles can send straight from a file; the others get -1, as their bytes have to be
// put into frames.
int StrymSendFile(StrymHandle h, int fd, uint64_t offset, uint32_t count)
{
    return StrymIsPlain(h) ? NicChanSendFile(StrymChannel(h), fd, offset, count) : -1;
}

int StrymSendSpans(StrymHandle h, const iovec *spans, int count, bool byReference)
{
    return StrymIsPlain(h) ? NicChanSendSpans(StrymChannel(h), spans, count, byReference) : -1;
}

bool StrymWriteWhole(StrymHandle h, const void *data, uint16_t len)
{
    if (h == STRYM_NONE)
        return false;
    if (StrymIsPlain(h))
        return NicChanWriteWhole(StrymChannel(h), data, len);
    // All or nothing: 300 bytes with room for 200 return false and leave nothing written.
    if (StrymTxFree(h) < len)
        return false;
    StrymWrite(h, data, len);
    return true;
}

namespace {

// A WebSocket sub-stream's written bytes become a frame before they are
// released.
void endFrame(StrymHandle h)
{
    if (StrymIsPlain(h))
        return;
    const StrymWsOps *ops = wsOps.load();
    if (ops && ops->flushFrame)
        ops->flushFrame(h);
}

} // namespace

void StrymFlush(StrymHandle h)
{
    if (h == STRYM_NONE)
        return;
    // The frame has to be finished before the channel is flushed, otherwise the bytes written last
    // would not be part of what is sent.
    endFrame(h);
    NicChanFlush(StrymChannel(h));
}

void StrymFlushNow(StrymHandle h, bool moreToWrite)
{
    if (h == STRYM_NONE)
        return;
    endFrame(h);
    NicChanFlushNow(StrymChannel(h), moreToWrite);
}

uint16_t StrymRxAvail(StrymHandle h)
{
    if (h == STRYM_NONE)
        return 0;
    int n = StrymChannel(h);
    if (!isTcp(n))
        return NicChanRxAvail(n);
    StrymBuf *b = boundBuf(h);
    if (!b)
        return 0;
    // With a full buffer there is no place for more input, so the pump is skipped. The result
    // counts buffered bytes only, not those still waiting in the channel.
    if (qFifoFreeSpace(&b->fifo) > 0)
        pump(h);
    return qFifoUsedBytes(&b->fifo);
}

uint16_t StrymRxFree(StrymHandle h)
{
    if (h == STRYM_NONE)
        return 0;
    int n = StrymChannel(h);
    // A loopback channel has no pool buffer; its room is that of its request FIFO.
    if (LoopChan *l = NicLoop(n))
        return qFifoFreeSpace(&l->requestFifo);
    StrymBuf *b = boundBuf(h);
    return b ? qFifoFreeSpace(&b->fifo) : 0;
}

uint16_t StrymRead(StrymHandle h, void *buf, uint16_t len)
{
    if (h == STRYM_NONE)
        return 0;
    int n = StrymChannel(h);
    if (!isTcp(n))
        return NicChanRead(n, buf, len);
    StrymBuf *b = boundBuf(h);
    if (!b)
        return 0;
    // The buffer holds the older bytes and must be emptied before the channel is read. With 10
    // buffered bytes and len 30, up to 20 more come from the channel. A null buf is passed on as
    // null, not as null plus got.
    uint16_t got = qFifoTake(&b->fifo, buf, len);
    if (got < len && StrymIsPlain(h))
        got = uint16_t(got + NicChanRead(n, buf ? static_cast<uint8_t *>(buf) + got : nullptr, uint16_t(len - got)));
    return got;
}

// A plain handle's peek goes on into the channel's receive FIFO: a request
// line may be longer than the buffer.
uint16_t StrymPeek(StrymHandle h, void *buf, uint16_t len, uint16_t offset)
{
    if (h == STRYM_NONE)
        return 0;
    int n = StrymChannel(h);
    if (!isTcp(n))
        return NicChanPeek(n, buf, len, offset);
    StrymBuf *b = boundBuf(h);
    if (!b)
        return 0;
    uint16_t m = qFifoUsedBytes(&b->fifo);
    uint16_t got = 0;
    if (offset < m)
        got = qFifoPeek(&b->fifo, buf, len, offset);
    if (got < len && StrymIsPlain(h)) {
        // Turns the position into one inside the channel's FIFO. With m 100, offset 80 and len 50,
        // 20 bytes come from the buffer and from is 0; with offset 120 nothing does and from is
        // 20.
        uint16_t from = uint16_t(offset + got - m);
        got = uint16_t(got +
                       NicChanPeek(n, buf ? static_cast<uint8_t *>(buf) + got : nullptr, uint16_t(len - got), from));
    }
    return got;
}

uint16_t StrymFind(StrymHandle h, const void *pattern, uint16_t patternLen, uint16_t offset, uint16_t limit, bool fold)
{
    if (h == STRYM_NONE)
        return STRYM_NOT_FOUND;
    int n = StrymChannel(h);
    if (!isTcp(n))
        return NicChanFind(n, pattern, patternLen, offset, limit, fold);
    StrymBuf *b = boundBuf(h);
    if (!b)
        return STRYM_NOT_FOUND;
    uint16_t at = qFifoFind(&b->fifo, pattern, patternLen, offset, limit, fold);
    // Only a single byte is looked for beyond the buffer; a longer pattern is searched in the
    // buffered bytes alone.
    if (at != STRYM_NOT_FOUND || patternLen != 1 || !StrymIsPlain(h))
        return at;
    // The searched range [offset, offset + limit) goes on behind the
    // buffer's m bytes.
    uint32_t m = qFifoUsedBytes(&b->fifo);
    uint32_t end = limit ? uint32_t(offset) + limit : 0;
    if (limit && end <= m)
        return STRYM_NOT_FOUND;
    // With m 100, offset 80 and limit 50, the range ends at 130, so the channel is searched from 0
    // for 30 bytes. With offset 120 it is searched from 20 for 50. A limit of 0 stays 0 and sets
    // no end.
    uint32_t from = offset > m ? offset - m : 0;
    uint32_t rest = limit ? end - (offset > m ? offset : m) : 0;
    uint16_t r = NicChanFind(n, pattern, 1, uint16_t(from), uint16_t(rest), fold);
    // A position that reaches the value of STRYM_NOT_FOUND could not be told from a miss, so it is
    // reported as one.
    if (r == NIC_FIND_NONE || m + r >= STRYM_NOT_FOUND)
        return STRYM_NOT_FOUND;
    return uint16_t(m + r);
}

uint16_t StrymFindByte(StrymHandle h, uint8_t byte, uint16_t offset, uint16_t limit)
{
    return StrymFind(h, &byte, 1, offset, limit, false);
}

int StrymIsOpen(StrymHandle h)
{
    if (h == STRYM_NONE)
        return 0;
    int n = StrymChannel(h);
    if (StrymIsPlain(h) || !isTcp(n))
        return NicChanIsOpen(n);
    int kind = StrymKindOf(h);
    if ((tables.wsChans[n].wsFlags & WS_F_CLOSING) || kind == STRYM_KIND_ORPHAN)
        return 0;
    if (kind == STRYM_KIND_META || kind == STRYM_KIND_NOTIF)
        return NicChanIsOpen(n);
    // The pump runs before the masks are read, because the WebSocket layer may change them while
    // it handles input.
    pump(h);
    if (kind != STRYM_KIND_DATA)
        return 0;
    uint8_t bit = uint8_t(1u << StrymTcpchan(h));
    return (tables.wsChans[n].open & bit) && !(tables.wsChans[n].closeRequested & bit);
}

// Not the exact opposite of StrymIsOpen: a data sub-stream whose peerClosed bit is set counts as
// closed here, while StrymIsOpen ignores that bit.
int StrymIsClosed(StrymHandle h)
{
    if (h == STRYM_NONE)
        return 1;
    int n = StrymChannel(h);
    if (StrymIsPlain(h) || !isTcp(n))
        return NicChanIsGone(n);
    int kind = StrymKindOf(h);
    if ((tables.wsChans[n].wsFlags & WS_F_CLOSING) || kind == STRYM_KIND_ORPHAN)
        return 1;
    pump(h);
    if (kind == STRYM_KIND_META || kind == STRYM_KIND_NOTIF)
        return NicChanIsGone(n);
    if (kind != STRYM_KIND_DATA)
        return 0;
    // Each tcpchan owns one bit in all the masks; tcpchan 2 is bit value 4.
    uint8_t bit = uint8_t(1u << StrymTcpchan(h));
    const WsChan &w = tables.wsChans[n];
    return !(w.open & bit) || (w.closeRequested & bit) || (w.peerClosed & bit);
}

// Only a plain TCP handle can report 1 here, apart from STRYM_NONE; loopback and WebSocket handles
// give 0.
int StrymPeerEnded(StrymHandle h)
{
    if (h == STRYM_NONE)
        return 1;
    int n = StrymChannel(h);
    return StrymIsPlain(h) && isTcp(n) ? NicChanPeerEnded(n) : 0;
}

void StrymClose(StrymHandle h)
{
    if (h == STRYM_NONE)
        return;
    int n = StrymChannel(h);
    StrymLockGuard guard;
    StrymBufRelease(h);
    if (StrymIsPlain(h)) {
        if (isTcp(n))
            clearMasks(n);
        NicChanClose(n);
        return;
    }
    if (!isTcp(n))
        return;
    const StrymWsOps *ops = wsOps.load();
    switch (StrymKindOf(h)) {
    case STRYM_KIND_META:
    case STRYM_KIND_NOTIF:
        // The pending frame is flushed while the channel is still open; after NicChanClose it
        // could no longer be written.
        if (ops && ops->flushChannelFrame)
            ops->flushChannelFrame(n);
        clearMasks(n);
        NicChanClose(n);
        break;
    case STRYM_KIND_DATA:
        if (ops && ops->closeSub)
            ops->closeSub(h);
        // Closing a data sub-stream leaves the channel open for the others that share it, so the
        // channel is flushed and not closed.
        NicChanFlush(n);
        break;
    default:
        break;
    }
}

// Closes the whole channel and so accepts plain handles only; for other kinds it prints the
// assertion and changes nothing. Loopback channels are released through NicLoopRelease instead.
void StrymCloseChan(StrymHandle h)
{
    if (h == STRYM_NONE)
        return;
    if (!StrymIsPlain(h)) {
        assertFailed(__LINE__);
        return;
    }
    int n = StrymChannel(h);
    if (isTcp(n)) {
        StrymBufRelease(h);
        NicChanClose(n);
    } else {
        NicLoopRelease(n);
    }
}

// LoopbackGet ends its exchange with this call, after its last read of the reply.
void Vlo0Close() { NicLoopClientClose(NIC_VLO0); }
