/*
 * Keeps the table of device slots and carries each request through its slot's life. A plug-in
 * claims the first absent slot and makes it idle. An open marks it busy under a new ticket, and a
 * close takes it through closing back to idle. Reads, writes and pumps first check the ticket,
 * then move bytes between the slot's two FIFOs and the library's request stream. Unplugging a
 * device in mid-request parks the open stream as an orphan, so the slot can be reused while the
 * old ticket can still close that stream. Slot state changes under the slot's lock, while request
 * streams are opened and closed outside it.
 */
#include "qhub/routing.h"

#include "httpsupport/httpreq.h"
#include "oslib/hublog.h"
#include "qapi/qhash.h"
#include "qapi/qstream_list.h"
#include "qapi/qstream_request.h"
#include "qhub/notify.h"

#include <cstdio>
#include <cstring>

ProxySlot *proxySlots[PROXY_SLOTS];

namespace {

constexpr const char *TAG = "Private/qhub";
bool webRootsPresent = false;
// One counter serves all slots, so a ticket from one slot does not match a request on another
// until the 32 bits wrap.
uint32_t lastTicket = 0;

void assertFailed(int line) { printf("ASSERT FAILED:%s:%d\n", TAG, line); }

// Gives null both for a number outside the table and for a slot not allocated yet, so callers need
// just one test.
ProxySlot *slotAt(uint16_t slot) { return slot < PROXY_SLOTS ? proxySlots[slot] : nullptr; }

// The slot when the ticket names its open request.
ProxySlot *owned(uint16_t slot, uint32_t ticket)
{
    ProxySlot *s = slotAt(slot);
    if (!s || ticket == 0)
        return nullptr;
    // The lock covers the check alone and is released on return. The pointer stays usable because
    // this code never frees a slot record, but the state may have changed by the time the caller
    // uses it. A request in PROXY_CLOSING is refused although its ticket is still set.
    qLockGuard g(s->lock);
    return s->ticket == ticket && s->state == PROXY_BUSY ? s : nullptr;
}

void childNotice(const char *childSerial, int plugged, int index)
{
    // The record starts zeroed and each copy stops at 19 characters, so a zero byte follows even
    // the longest serial.
    qNotificationRecord r = {};
    memcpy(r.full.serial, hubSerialNumber, strnlen(hubSerialNumber, 19));
    r.full.type = 2;
    memcpy(r.full.text, childSerial, strnlen(childSerial, 19));
    r.full.data[0] = uint8_t(plugged);
    r.full.data[1] = uint8_t(index);
    hubRawNotificationCallback(&r);
}

void serialText(uint32_t key, char *buf20)
{
    buf20[0] = 0;
    qHashCopyTextZ(qHashRef(key), buf20, 20);
}

// First half of a close: moves BUSY to CLOSING and tells the caller through closeStream that the
// stream is its to close. In any other state nothing changes and closeStream is false, so a
// repeated call does not ask for a second close. Returns the state after the step.
uint32_t stepClose(ProxySlot *s, bool *closeStream)
{
    qLockGuard g(s->lock);
    *closeStream = s->state == PROXY_BUSY;
    if (*closeStream)
        s->state = PROXY_CLOSING;
    return s->state;
}

// Second half of a close, called once the stream is gone: CLOSING becomes IDLE and the ticket is
// cleared, which lets the next open in. BUSY is left as it is; any other state is reported as a
// failed assertion.
uint32_t stepDone(ProxySlot *s, int line)
{
    qLockGuard g(s->lock);
    if (s->state == PROXY_CLOSING) {
        s->state = PROXY_IDLE;
        s->ticket = 0;
    } else if (s->state != PROXY_BUSY) {
        assertFailed(line);
    }
    return s->state;
}

} // namespace

void proxySlotsReset()
{
    // The generation is left alone, so a number remembered from before the reset does not match
    // the next device in the slot.
    for (ProxySlot *s : proxySlots)
        if (s) {
            qLockGuard g(s->lock);
            s->state = PROXY_ABSENT;
            s->ticket = 0;
            s->orphanTicket = 0;
        }
}

void proxySetWebRoots(bool present) { webRootsPresent = present; }

void hubDeviceArrivalCallback(qDeviceHandle serial)
{
    qDeviceInfo info = {};
    qApiDescribeDevice(serial, &info);
    for (int i = 0; i < PROXY_SLOTS; i++) {
        // Records are allocated on first need and then kept. The loop takes the lowest absent
        // slot, so a freed slot is reused before a new record is made.
        if (!proxySlots[i]) {
            ProxySlot *s = new ProxySlot{};
            qLockCreate(&s->lock);
            s->state = PROXY_ABSENT;
            proxySlots[i] = s;
        }
        ProxySlot *s = proxySlots[i];
        qLockGuard g(s->lock);
        if (s->state != PROXY_ABSENT)
            continue;
        s->state = PROXY_IDLE;
        // The reference is cut to its low 16 bits here and in every comparison with deviceKey;
        // both sides must use the same cast, or a sign-extended value would not match.
        s->deviceKey = uint32_t(uint16_t(serial));
        s->ticket = 0;
        s->generation++;
        // The buffers are attached on the slot's first arrival only. Later arrivals just empty the
        // FIFOs, so that no bytes of the previous device remain.
        if (s->toDevice.buffer) {
            qFifoClear(&s->toDevice);
            qFifoClear(&s->fromDevice);
        } else {
            qFifoSetup(&s->toDevice, s->toDeviceBuffer, PROXY_TX_SIZE);
            qFifoSetup(&s->fromDevice, s->fromDeviceBuffer, PROXY_RX_SIZE);
        }
        char child[20];
        serialText(s->deviceKey, child);
        childNotice(child, 1, qWhitePagesIndexOf(qHashRef(serial)));
        return;
    }
}

void hubDeviceRemovalCallback(qDeviceHandle serial)
{
    for (ProxySlot *s : proxySlots) {
        if (!s)
            continue;
        // The library is called only once the slot lock is left: the
        // library calls in here holding its own locks.
        qRequestHandle dropped = {};
        bool drop = false;
        {
            qLockGuard g(s->lock);
            if (s->state == PROXY_ABSENT || s->deviceKey != uint32_t(uint16_t(serial)))
                continue;
            char child[20];
            serialText(s->deviceKey, child);
            childNotice(child, 0, qWhitePagesIndexOf(qHashRef(serial)));
            // Example: ticket 5 is still parked here when a later device is removed with ticket 6
            // open. The stream of 5 is closed below and 6 takes its place; a later close of 5
            // matches neither ticket and does nothing.
            if (s->state == PROXY_BUSY || s->state == PROXY_CLOSING) {
                // Its owner still holds the ticket and closes it; a second
                // orphan on the same slot cannot wait for that.
                if (s->orphanTicket) {
                    dropped = s->orphan;
                    drop = true;
                }
                s->orphan = s->request;
                s->orphanTicket = s->ticket;
            }
            // With the state absent and the ticket 0, reads and writes under the old ticket return
            // 0 and a pump returns PROXY_PUMP_GONE. Only proxySlotClose still accepts that ticket,
            // through orphanTicket.
            s->state = PROXY_ABSENT;
            s->ticket = 0;
        }
        if (drop) {
            char err[Q_ERRMSG_SIZE];
            qUSBClose(&dropped, err);
        }
        return;
    }
}

uint16_t proxySlotFind(const char *name, int length, bool bySerial)
{
    if (length <= 0)
        return PROXY_NONE;
    qHashRef ref = qHashInternBytes(name, length < 28 ? length : 28, 1);
    if (ref < 0)
        return PROXY_NONE;
    // A serial is compared with the slots directly. A logical name is first looked up in the white
    // pages, where the first entry bearing it supplies the serial. The white pages lock is
    // released before any slot lock is taken.
    qHashRef serial = ref;
    if (!bySerial) {
        serial = Q_REF_NONE;
        bool locked = qWhitePagesLock != nullptr;
        if (locked)
            qLockEnter(&qWhitePagesLock);
        for (qBlockRef r = qWhitePagesFirst(); r; r = qHashBlockAdvance(r, 1)) {
            qBlock *b = qHashBlock(r);
            if (b && b->wp.logicalName == uint16_t(ref)) {
                serial = qHashRef(b->wp.serial);
                break;
            }
        }
        if (locked)
            qLockLeave(&qWhitePagesLock);
        if (serial < 0)
            return PROXY_NONE;
    }
    for (int i = 0; i < PROXY_SLOTS; i++) {
        ProxySlot *s = proxySlots[i];
        if (!s)
            continue;
        qLockGuard g(s->lock);
        if (s->state != PROXY_ABSENT && s->deviceKey == uint32_t(uint16_t(serial)))
            return uint16_t(i);
    }
    return PROXY_NONE;
}

uint16_t proxySlotFromUrl(const char *path, char **rest)
{
    const char *name;
    bool bySerial;
    if (strncmp(path, "bySerial/", 9) == 0) {
        size_t len = strlen(path);
        bool page =
            (len >= 5 && strcmp(path + len - 5, ".html") == 0) || (len >= 3 && strcmp(path + len - 3, ".js") == 0);
        // A page that can be opened from the web roots wins over the device. For
        // bySerial/ABC/ui.html the probe opens ui.html; if that works, the file is closed again
        // and PROXY_NONE keeps the request away from the device.
        if (webRootsPresent && page && httpHooks.fileOpen && httpHooks.fileClose) {
            const char *file = strchr(path + 9, '/');
            uint8_t f = file ? httpHooks.fileOpen(file + 1) : 255;
            if (f != 255) {
                httpHooks.fileClose(f);
                return PROXY_NONE;
            }
        }
        name = path + 9;
        bySerial = true;
    } else if (strncmp(path, "byName/", 7) == 0) {
        name = path + 7;
        bySerial = false;
    } else {
        return PROXY_NONE;
    }
    // For byName/lamp/api, n stops at 4 and rest points to /api. An empty name gives n = 0, which
    // proxySlotFind rejects; rest is set even when no slot is found.
    int n = 0;
    while (name[n] && name[n] != '/' && n < 20)
        n++;
    if (rest)
        *rest = const_cast<char *>(name + n);
    return proxySlotFind(name, n, bySerial);
}

ProxyOpenResult proxySlotOpen(uint16_t slot, uint32_t *ticket)
{
    ProxySlot *s = slotAt(slot);
    if (!s) {
        assertFailed(__LINE__);
        return PROXY_OPEN_FAILED;
    }
    {
        qLockGuard g(s->lock);
        if (s->state == PROXY_ABSENT)
            return PROXY_OPEN_FAILED;
        if (s->state != PROXY_IDLE)
            return PROXY_OPEN_BUSY;
        // The slot is claimed before the lock is dropped for the library call, so another open
        // meanwhile gets PROXY_OPEN_BUSY.
        s->state = PROXY_BUSY;
        // Skips 0, which means no ticket: after 0xFFFFFFFF the first increment gives 0 and the
        // second gives 1.
        s->ticket = ++lastTicket ? lastTicket : ++lastTicket;
    }
    char serial[20];
    serialText(s->deviceKey, serial);
    char err[Q_ERRMSG_SIZE];
    qRequestHandle h = {};
    int rc = qUSBStartRequest(&h, serial, err);
    {
        qLockGuard g(s->lock);
        if (rc < 0) {
            // No stream was opened, so closeStream is ignored and the two steps only bring the
            // slot back to idle. Both take the slot lock that is already held here, so it must
            // allow re-entry by its holder.
            bool closeStream;
            stepClose(s, &closeStream);
            stepDone(s, __LINE__);
            s->ticket = 0;
            if (rc == QERR_BUSY)
                return PROXY_OPEN_BUSY;
            return qUSBFindDevice(serial, Q_FIND_BY_SERIAL) ? PROXY_OPEN_UNAVAILABLE : PROXY_OPEN_FAILED;
        }
        // The lock was free during the library call, so the state is checked again before the
        // handle is stored. Clearing the FIFOs keeps leftovers of the previous request out of this
        // one.
        if (s->state == PROXY_BUSY) {
            s->request = h;
            qFifoClear(&s->toDevice);
            qFifoClear(&s->fromDevice);
            *ticket = s->ticket;
            return PROXY_OPENED;
        }
    }
    // Removed while the stream was being opened (closed outside the slot
    // lock, as every library call here).
    qUSBClose(&h, err);
    return PROXY_OPEN_FAILED;
}

void proxySlotClose(uint16_t slot, uint32_t ticket)
{
    ProxySlot *s = slotAt(slot);
    if (!s || ticket == 0)
        return;
    char err[Q_ERRMSG_SIZE];
    qRequestHandle orphan = {};
    bool orphaned = false;
    {
        qLockGuard g(s->lock);
        // The orphan is checked first because its ticket is no longer the slot's own. Clearing
        // orphanTicket under the lock hands the stream to this call alone, and the slot's current
        // request is not touched.
        if (s->orphanTicket == ticket) {
            orphan = s->orphan;
            s->orphanTicket = 0;
            orphaned = true;
        } else if (s->ticket != ticket) {
            return;
        }
    }
    if (orphaned) {
        qUSBClose(&orphan, err);
        return;
    }
    bool closeStream;
    // The slot stays in CLOSING while the library closes the stream, so a new open gets
    // PROXY_OPEN_BUSY until stepDone makes it idle.
    uint32_t st = stepClose(s, &closeStream);
    if (closeStream)
        qUSBClose(&s->request, err);
    if (st == PROXY_CLOSING)
        stepDone(s, __LINE__);
}

void proxySlotSerial(uint16_t slot, char *out20)
{
    out20[0] = 0;
    ProxySlot *s = slotAt(slot);
    if (!s)
        return;
    uint32_t key;
    {
        qLockGuard g(s->lock);
        key = s->deviceKey;
    }
    serialText(key, out20);
}

uint64_t proxySlotGeneration(uint16_t slot)
{
    ProxySlot *s = slotAt(slot);
    if (!s)
        return 0;
    qLockGuard g(s->lock);
    return s->state == PROXY_ABSENT ? 0 : s->generation;
}

bool proxySlotTicketValid(uint16_t slot, uint32_t ticket) { return owned(slot, ticket) != nullptr; }

uint16_t proxySlotTxFree(uint16_t slot, uint32_t ticket)
{
    ProxySlot *s = owned(slot, ticket);
    return s ? qFifoFreeSpace(&s->toDevice) : 0;
}

int proxySlotWrite(uint16_t slot, uint32_t ticket, const void *bytes, uint16_t count)
{
    ProxySlot *s = owned(slot, ticket);
    return s ? qFifoPut(&s->toDevice, bytes, count) : 0;
}

int proxySlotRead(uint16_t slot, uint32_t ticket, void *dst, uint16_t n)
{
    ProxySlot *s = owned(slot, ticket);
    return s ? qFifoTake(&s->fromDevice, dst, n) : 0;
}

int proxySlotReadLine(uint16_t slot, uint32_t ticket, void *dst, uint16_t n)
{
    ProxySlot *s = owned(slot, ticket);
    if (!s)
        return 0;
    // Holding the FIFO's lock over both search and take makes them see the same contents. With OK
    // and CR LF waiting, k is 2 and 4 bytes are taken; if n is smaller, n bytes are taken and the
    // rest stays queued.
    qLockEnter(&s->fromDevice.lock);
    int got = 0;
    if (qFifoUsedBytes(&s->fromDevice) >= 2) {
        uint16_t k = qFifoFindUnlocked(&s->fromDevice, "\r\n", 2, 0, 0, false);
        if (k != Q_FIFO_NOT_FOUND) {
            uint16_t take = uint16_t(k + 2 < n ? k + 2 : n);
            got = qFifoTakeUnlocked(&s->fromDevice, dst, take);
        }
    }
    qLockLeave(&s->fromDevice.lock);
    return got;
}

ProxyPumpResult proxySlotPump(uint16_t slot, uint32_t ticket)
{
    ProxySlot *s = owned(slot, ticket);
    if (!s)
        return PROXY_PUMP_GONE;
    char serial[20];
    serialText(s->deviceKey, serial);
    char err[Q_ERRMSG_SIZE];
    uint8_t buf[PROXY_PUMP_MAX];
    while (qFifoUsedBytes(&s->toDevice) > 0) {
        // Bytes are peeked and dropped only once the library has accepted them. If 150 are offered
        // and 60 accepted, the other 90 stay first in line for the next turn; 0 accepted ends
        // sending for this pump.
        uint16_t n = qFifoPeek(&s->toDevice, buf, PROXY_PUMP_MAX, 0);
        int rc = qUSBSendRequest(&s->request, buf, n, err);
        if (rc < 0) {
            LogPrintf("%X:%d:request write for dev %s error \"%d:%s\" (%d:%X)\n", slot, slot, serial, rc, err,
                      int(s->state), unsigned(s->request.requestNumber));
            return rc == QERR_NO_DEVICE ? PROXY_PUMP_GONE : PROXY_PUMP_FAILED;
        }
        if (rc == 0)
            break;
        qFifoTake(&s->toDevice, nullptr, uint16_t(rc));
    }
    while (true) {
        // Reading no more than the free room means every byte received fits into the FIFO. When it
        // is full, the rest waits in the library until the caller has read some.
        uint16_t room = qFifoFreeSpace(&s->fromDevice);
        if (room == 0)
            break;
        int rc = qUSBReadReply(&s->request, buf, room < PROXY_PUMP_MAX ? room : PROXY_PUMP_MAX, err);
        if (rc < 0) {
            LogPrintf("%X:%d:request read for dev %s error \"%s\" (%d:%X)\n", slot, slot, serial, err, int(s->state),
                      unsigned(s->request.requestNumber));
            return rc == QERR_NO_DEVICE ? PROXY_PUMP_GONE : PROXY_PUMP_FAILED;
        }
        if (rc == 0)
            break;
        qFifoPut(&s->fromDevice, buf, uint16_t(rc));
    }
    // The end is not reported while reply bytes are still queued, so a caller that stops at
    // PROXY_PUMP_ENDED has already taken the whole reply. It must therefore keep reading between
    // pumps.
    if (qFifoUsedBytes(&s->fromDevice) > 0)
        return PROXY_PUMP_MORE;
    int ended = qUSBReplyEnded(&s->request, err);
    // An error in the end check is logged but counts as the end of the reply, not as
    // PROXY_PUMP_FAILED.
    if (ended < 0) {
        LogPrintf("%X:%d:request EOF for dev %s error \"%s\" (%d:%X)\n", slot, slot, serial, err, int(s->state),
                  unsigned(s->request.requestNumber));
        return PROXY_PUMP_ENDED;
    }
    return ended ? PROXY_PUMP_ENDED : PROXY_PUMP_MORE;
}
