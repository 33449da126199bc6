#include "qapi/qpkt_hid.h"
#include "qapi/qlimits.h"

#include "platform/os_clock.h"
#include "platform/os_error.h"
#include "platform/os_hid.h"
#include "platform/os_instance.h"
#include "qapi/qapi.h"
#include "qapi/qstream.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace {

const char *const TAG = "qpkt_win";

constexpr int SERIAL_RETRIES = 16;
// Reports told at once whatever their pace (REPLY_DATA_HOLD_MS, qlimits.h).
constexpr int REPLY_DATA_HOLD_MAX = 8;

// Sessions whose thread did not stop and was left behind. They may still
// call into the backend, so the backend is not freed while any remains.
std::atomic<int> abandonedSessions{0};

} // namespace

// The I/O thread's own record. The thread touches the interface (queues,
// thread state) only under lock and only while abandoned is false: once
// qHidStopIO gives up on a thread that does not stop, the interface is no
// longer the thread's, and the thread frees this record itself when it
// finally returns.
struct qHidIoSession {
    qLock lock;
    bool abandoned;
    qHidInterface *hid;
    OsHidBackend *backend;
    char path[512];
    char serial[40];
    uint16_t interfaceNumber;
    OsHidDevice *device; // the thread's alone
    OsHidWaker *waker;   // the interface's sendEvent
    // The thread is in (or about to go into) its wait: only then does a
    // sender need to set the waker. A thread that is not looks at the
    // send queue again before it waits.
    std::atomic<bool> waiting;
};

namespace {

// "%s:%d(%s:%d): %s(%d)" and the system's text, or the form without the
// interface when serial is null. Returns -8.
int systemErrorText(char *out, const char *serial, int interfaceNumber, int line, int err)
{
    char sys[160];
    osErrorText(err, sys, sizeof sys);
    if (serial)
        qStrFormat(out, Q_ERRMSG_SIZE, "%s:%d(%s:%d): %s(%d)%s", serial, interfaceNumber, TAG, line, "", err, sys);
    else
        qStrFormat(out, Q_ERRMSG_SIZE, "%s:%d: %s(%d)%s", TAG, line, "", err, sys);
    return QERR_IO;
}

void notifyActivity()
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    if (ctx->usbEvent)
        osEventSet(ctx->usbEvent);
    if (qUsbActivityHook hook = ctx->onUsbActivity.load())
        hook();
}

// ------------------------------------------------------------ I/O thread

void freeSession(qHidIoSession *io)
{
    osHidWakerDestroy(io->waker);
    qLockDelete(&io->lock);
    delete io;
}

bool sessionRunning(qHidIoSession *io)
{
    qLockGuard g(io->lock);
    return !io->abandoned && io->hid->ioThread.state.load() == Q_THREAD_RUNNING;
}

void storeError(qHidIoSession *io, int line, int err, bool bothQueues)
{
    char text[Q_ERRMSG_SIZE];
    systemErrorText(text, io->serial, io->interfaceNumber, line, err);
    qLockGuard g(io->lock);
    if (io->abandoned)
        return;
    qPacketQueueSetError(&io->hid->rxQueue, QERR_IO, text);
    qHidNoteArrival(io->hid);
    if (bothQueues)
        qPacketQueueSetError(&io->hid->txQueue, QERR_IO, text);
}

bool reopen(qHidIoSession *io, int *err)
{
    osHidClose(io->device);
    io->device = osHidOpen(io->backend, io->path, err);
    return io->device != nullptr;
}

// The error a sender once learned by waiting for its write, stored where
// every user of the device finds it: a failed write, a device that takes
// nothing for SEND_WAIT_MS, an I/O thread that ended. A queue that holds
// an error already keeps its own.
void storeSendFailure(qHidIoSession *io, int line)
{
    char text[Q_ERRMSG_SIZE];
    qApiFormatError(QERR_TIMED_OUT, text, "Unable to send packet to the device", "qstream", line);
    qLockGuard g(io->lock);
    if (io->abandoned)
        return;
    for (qPacketQueue *q : {&io->hid->txQueue, &io->hid->rxQueue})
        if (qPacketQueueError(q) == 0)
            qPacketQueueSetError(q, QERR_TIMED_OUT, text);
    qHidNoteArrival(io->hid);
}

// The packet at the head of txQueue, copied to packet unless it is null:
// 1, 0 when there is none (or an error is stored), -1 when the session is
// no longer the thread's.
int txHead(qHidIoSession *io, uint8_t *packet)
{
    qLockGuard g(io->lock);
    if (io->abandoned)
        return -1;
    qPacketQueue *tx = &io->hid->txQueue;
    qLockGuard t(tx->lock);
    if (tx->errorCode != 0 || !tx->head)
        return 0;
    if (packet)
        memcpy(packet, tx->head->packet.data, USB_PACKET_SIZE);
    return 1;
}

// Writes what txQueue holds, oldest first, taking each packet off only
// once it is written. Returns how many it wrote, setting *wantWrite when
// the device could not take more now, or -1 when the thread must end. A
// failed write is tried once more on a reopened device when mayReopen, and
// then stored in both queues; without mayReopen (the last writes of a
// stopping thread) it ends the writing quietly.
int writePending(qHidIoSession *io, bool *wantWrite, bool mayReopen)
{
    for (int written = 0;; written++) {
        uint8_t report[USB_REPORT_SIZE];
        int head = txHead(io, report + 1);
        if (head < 0)
            return -1;
        if (head == 0)
            return written;
        report[0] = 0;
        int rc = osHidWrite(io->device, report);
        if (rc < 0 && !mayReopen)
            return -1;
        if (rc < 0) {
            int err = 0;
            if (!reopen(io, &err)) {
                char sys[160];
                dbglogf(TAG, __LINE__, "Unable to reopen %s for writing: %s\n", io->path,
                        osErrorText(err, sys, sizeof sys));
                storeSendFailure(io, __LINE__);
                return -1;
            }
            osSleepMs(1);
            rc = osHidWrite(io->device, report);
            if (rc < 0) {
                char sys[160];
                dbglogf(TAG, __LINE__, "USB write to %s failed: %s\n", io->serial, osErrorText(-rc, sys, sizeof sys));
                storeSendFailure(io, __LINE__);
                return -1;
            }
        }
        if (rc == 0) {
            *wantWrite = true;
            return written;
        }
        qLockGuard g(io->lock);
        if (io->abandoned)
            return -1;
        qPacketNode *node = nullptr;
        qPacketQueuePop(&io->hid->txQueue, &node, nullptr);
        qPacketNodeFree(node);
    }
}

// The wait while the device does not take the packet at the head of
// txQueue (*stuckSince: since when, 0 when it took one): a packet not
// written SEND_WAIT_MS after the device last took one is given up, and the
// failure stored for the device's users. Returns wait, or less to wake in
// time for that; clears *wantWrite once given up.
uint32_t stuckWriteWait(qHidIoSession *io, uint64_t *stuckSince, bool progressed, bool *wantWrite, uint32_t wait)
{
    uint64_t now = osMonotonicMs();
    if (*stuckSince == 0 || progressed)
        *stuckSince = now;
    uint64_t waited = now - *stuckSince;
    if (waited >= SEND_WAIT_MS) {
        storeSendFailure(io, __LINE__);
        *stuckSince = 0;
        *wantWrite = false;
        return wait;
    }
    uint64_t left = std::min<uint64_t>(SEND_WAIT_MS - waited, STUCK_LOOK_MS);
    return left < wait ? uint32_t(left) : wait;
}

// Reports queued in rxQueue that onUsbActivity has not been told of yet.
struct UntoldReports {
    int count;
    bool tellNow;          // one of them (or a failure) is not to wait
    uint64_t deadline;     // osMonotonicMs bound of the oldest one's wait
    uint64_t lastReportMs; // when the report before came (kept when told)
};

// Like every touch of the interface's world, only while the session is
// still the thread's.
void tellActivity(qHidIoSession *io, UntoldReports *untold)
{
    bool tell = untold->count > 0 || untold->tellNow;
    untold->count = 0;
    untold->tellNow = false;
    if (!tell)
        return;
    qLockGuard g(io->lock);
    if (!io->abandoned)
        notifyActivity();
}

// The I/O thread has pushed a report into rxQueue.
void noteReport(UntoldReports *untold, const qUSBPacket *packet)
{
    uint64_t now = osMonotonicMs();
    bool framePaced = now != untold->lastReportMs;
    untold->lastReportMs = now;
    if (untold->count++ == 0)
        untold->deadline = now + REPLY_DATA_HOLD_MS;
    if (!framePaced || !usbPacketIsOnlyReplyData(packet->data) || untold->count >= REPLY_DATA_HOLD_MAX)
        untold->tellNow = true;
}

// Tells of what was read when one of its reports may not wait, or the
// oldest has waited long enough. The wait for more that may still hold
// them back, in milliseconds (OS_WAIT_INFINITE when nothing is untold).
uint32_t tellIfDue(qHidIoSession *io, UntoldReports *untold)
{
    if (untold->count == 0 && !untold->tellNow)
        return OS_WAIT_INFINITE;
    uint64_t now = osMonotonicMs();
    if (untold->tellNow || now >= untold->deadline) {
        tellActivity(io, untold);
        return OS_WAIT_INFINITE;
    }
    uint64_t left = untold->deadline - now;
    return uint32_t(left < REPLY_DATA_HOLD_MS ? left : REPLY_DATA_HOLD_MS);
}

// Reads every report that is waiting (the kernel keeps only a few, so the
// thread empties it at each wake-up), noting each in untold. A failure
// closes and reopens the device and reads once more; a second one stores
// -8 in rxQueue. Returns 0, or -1 when the thread must end.
int pollReads(qHidIoSession *io, UntoldReports *untold)
{
    bool retried = false;
    for (;;) {
        qUSBPacket packet;
        int rc = osHidRead(io->device, packet.data);
        if (rc == 0)
            return 0;
        if (rc > 0) {
            qLockGuard g(io->lock);
            if (io->abandoned)
                return -1;
            qHidInterface *hid = io->hid;
            if (qPacketQueueError(&hid->rxQueue) == 0) {
                qPacketQueuePush(&hid->rxQueue, &packet, nullptr);
                qHidNoteArrival(hid);
                noteReport(untold, &packet);
            } else {
                osEventSet(hid->rxQueue.notEmpty);
            }
            continue;
        }
        int err = -rc;
        if (!retried) {
            retried = true;
            char sys[160];
            dbglogf(TAG, __LINE__, "USB read from %s failed (%s), reopening\n", io->serial,
                    osErrorText(err, sys, sizeof sys));
            int openErr = 0;
            if (reopen(io, &openErr)) {
                osSleepMs(1);
                continue;
            }
            err = openErr;
        }
        storeError(io, __LINE__, err, false);
        return -1;
    }
}

void finishThread(qHidIoSession *io, qThreadRecord *record)
{
    osHidClose(io->device);
    io->device = nullptr;
    qLockEnter(&io->lock);
    bool abandoned = io->abandoned;
    if (!abandoned)
        record->state.store(Q_THREAD_ENDED);
    qLockLeave(&io->lock);
    if (abandoned) {
        char serial[sizeof io->serial];
        memcpy(serial, io->serial, sizeof serial);
        freeSession(io);
        abandonedSessions--;
        dbglogf(TAG, __LINE__, "USB IO thread of %s ended late\n", serial);
    }
}

void qHidIoThread(qThreadRecord *record)
{
    auto *io = static_cast<qHidIoSession *>(record->data);
    int err = 0;
    io->device = osHidOpen(io->backend, io->path, &err);
    if (!io->device) {
        char sys[160];
        dbglogf(TAG, __LINE__, "Unable to open %s for USB IO: %s\n", io->path, osErrorText(err, sys, sizeof sys));
        // Senders and waiters learn it at once: a device unplugged during
        // a restart would otherwise hold every start attempt for its full
        // wait, and the device list with it.
        storeError(io, __LINE__, err, true);
        qThreadSignalStarted(record);
        finishThread(io, record);
        return;
    }
    qThreadSignalStarted(record);
    UntoldReports untold{};
    uint64_t stuckSince = 0;
    bool failed = pollReads(io, &untold) != 0;
    while (!failed && sessionRunning(io)) {
        bool wantWrite = false;
        int written = writePending(io, &wantWrite, true);
        if (written < 0) {
            failed = true;
            break;
        }
        // No time-out but while reports wait to be told of or the device
        // does not take a packet: senders and the stop request set the
        // waker, so an idle device costs no wake-ups.
        uint32_t wait = tellIfDue(io, &untold);
        if (wantWrite)
            wait = stuckWriteWait(io, &stuckSince, written > 0, &wantWrite, wait);
        else
            stuckSince = 0;
        // Senders set the waker only while this is set; one that queued
        // before saw it clear, and its packet is found here instead.
        io->waiting.store(true);
        if (!wantWrite && txHead(io, nullptr) > 0) {
            io->waiting.store(false);
            continue;
        }
        int seen = osHidWait(io->device, io->waker, wantWrite, wait);
        io->waiting.store(false);
        if (seen < 0) {
            storeError(io, __LINE__, errno, true);
            untold.tellNow = untold.count > 0;
            osSleepMs(2);
            continue;
        }
        if (seen == 0)
            untold.tellNow = true; // nothing more came: their wait is over
        else if (seen & OS_HID_READABLE)
            failed = pollReads(io, &untold) != 0;
        tellIfDue(io, &untold);
    }
    if (failed) {
        // Nothing queued will be written any more: senders learn it at
        // once instead of waiting for a write that cannot come.
        storeSendFailure(io, __LINE__);
    } else {
        // Asked to stop: what its senders queued before still goes out, as
        // far as the device takes it now.
        bool wantWrite = false;
        writePending(io, &wantWrite, false);
    }
    tellActivity(io, &untold); // a failure or a stop: nothing stays untold
    finishThread(io, record);
}

// ------------------------------------------------------------ guard and backend

// One guard per set of devices: real devices share "qapi"; each folder of
// simulated devices gets its own, so that tests with separate simulated
// devices do not shut each other out.
void guardName(const char *simFolder, char *name, size_t size)
{
    if (!simFolder || !*simFolder) {
        qStrCopy(name, size, "qapi");
        return;
    }
    char real[PATH_MAX];
    const char *key = realpath(simFolder, real) ? real : simFolder;
    uint64_t h = 1469598103934665603ull; // FNV-1a
    for (const char *p = key; *p; p++) {
        h ^= uint8_t(*p);
        h *= 1099511628211ull;
    }
    qStrFormat(name, size, "qapi-sim-%016llx", static_cast<unsigned long long>(h));
}

// Serial numbers travel in URLs, file names and comma-separated
// notification lines, and a first byte below 0x40 would read as a compact
// notification: such a serial cannot be served. Nor can one longer than
// the 19 characters that a device's description and the pages hold.
bool usableSerial(const char *serial)
{
    if (!serial[0] || uint8_t(serial[0]) < 0x40 || uint8_t(serial[0]) > 0x7E || strlen(serial) > 19)
        return false;
    for (const char *p = serial; *p; p++) {
        uint8_t c = uint8_t(*p);
        if (c <= 0x20 || c >= 0x7F || strchr("/\\,\"?&#%", c))
            return false;
    }
    return true;
}

// The thread part of the I/O session; the queues are set up and released
// on their own (a released queue keeps its 0xCA filling).
void clearThreadPart(qHidInterface *hid)
{
    hid->ioThread.data = nullptr;
    hid->ioThread.startEvent = nullptr;
    hid->ioThread.state.store(Q_THREAD_NOT_STARTED);
    hid->ioThread.handle = nullptr;
    hid->sendEvent = nullptr;
    hid->io = nullptr;
}

void clearIoPart(qHidInterface *hid)
{
    memset(static_cast<void *>(&hid->rxQueue), 0, sizeof hid->rxQueue);
    memset(static_cast<void *>(&hid->txQueue), 0, sizeof hid->txQueue);
    clearThreadPart(hid);
}

int hexField(const char *p, const char *end, int digits)
{
    int v = 0;
    for (int i = 0; i < digits; i++) {
        if (p + i >= end || !isxdigit(uint8_t(p[i])))
            return 0;
        char c = char(tolower(uint8_t(p[i])));
        v = v * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return v;
}

// Reads the serial of a new interface, retrying while the device does not
// answer yet. False when it is to be left out of this listing.
bool readSerialWithRetries(OsHidBackend *backend, const char *path, char *serial, size_t size)
{
    for (int left = SERIAL_RETRIES;; left--) {
        int rc = osHidReadSerial(backend, path, serial, size);
        if (rc == 0)
            return true;
        if (rc == OS_HID_NO_DEVICE) {
            dbglogf(TAG, __LINE__, "Unable to open device %s to get serial\n", path);
            return false;
        }
        if (left == 0) {
            dbglogf(TAG, __LINE__, "Unable to get serial for %s (%d), giving up\n", path, rc);
            return false;
        }
        dbglogf(TAG, __LINE__, "Unable to get serial for %s (%d), retrying (%d)\n", path, rc, left - 1);
        osSleepMs(SERIAL_RETRY_MS);
    }
}

} // namespace

// ------------------------------------------------------------ start and stop

int qHidStartup(qApiContext *ctx, char *errbuf)
{
    const char *sim = getenv("NODEHARBOR_USB_SIM");
    if (sim && !*sim)
        sim = nullptr;
    char name[64];
    guardName(sim, name, sizeof name);
    int guard = osInstanceGuardAcquire(name);
    if (guard < 0)
        return QERR_AT(QERR_IN_USE, errbuf, "Another process is already using qAPI", TAG);
    ctx->instanceGuard = guard;
    if (sim) {
        qStrCopy(ctx->hidSimFolder, sizeof ctx->hidSimFolder, sim);
        ctx->hidBackend = osHidSimulatedCreate(sim);
    } else {
        ctx->hidSimFolder[0] = 0;
        ctx->hidBackend = osHidHidrawCreate("/sys", "/dev");
    }
    ctx->hidAnnounced.store(false);
    qLockCreate(&ctx->interfaceListLock);
    ctx->interfaceCache = nullptr;
    ctx->interfaceCacheCount = 0;
    return 0;
}

void qHidRelease(qApiContext *ctx)
{
    qLockDelete(&ctx->interfaceListLock);
    qHidFreeInterfaces(ctx->interfaceCache);
    ctx->interfaceCache = nullptr;
    ctx->interfaceCacheCount = 0;
    if (abandonedSessions.load() == 0)
        osHidBackendDestroy(ctx->hidBackend);
    ctx->hidBackend = nullptr;
    osInstanceGuardRelease(ctx->instanceGuard);
    ctx->instanceGuard = -1;
}

void qHidUseBackend(qApiContext *ctx, OsHidBackend *backend)
{
    if (ctx->hidBackend && ctx->hidBackend != backend)
        osHidBackendDestroy(ctx->hidBackend);
    ctx->hidBackend = backend;
}

// ------------------------------------------------------------ enumeration

int qHidParseInstancePath(const char *text, uint16_t *vendor, uint16_t *product, uint16_t *release,
                          uint16_t *interfaceNumber)
{
    if (!text || !vendor || !product || !release || !interfaceNumber)
        return QERR_BAD_ARGUMENT;
    *vendor = *product = *release = *interfaceNumber = 0;
    const char *p = text;
    bool first = true;
    while (*p) {
        const char *end = p;
        while (*end && *end != '\\' && *end != '&' && !(first && *end == '?'))
            end++;
        size_t len = size_t(end - p);
        if (len >= 4 && strncasecmp(p, "VID_", 4) == 0)
            *vendor = uint16_t(hexField(p + 4, end, 4));
        else if (len >= 4 && strncasecmp(p, "PID_", 4) == 0)
            *product = uint16_t(hexField(p + 4, end, 4));
        else if (len >= 4 && strncasecmp(p, "REV_", 4) == 0)
            *release = uint16_t(hexField(p + 4, end, 4));
        else if (len >= 3 && strncasecmp(p, "MI_", 3) == 0)
            *interfaceNumber = uint16_t(hexField(p + 3, end, 2));
        first = false;
        p = *end ? end + 1 : end;
    }
    return 0;
}

int qHidListInterfaces(qHidInterface **interfaces, int *count, char *errbuf)
{
    *interfaces = nullptr;
    *count = 0;
    qApiContext *ctx = qApiCtx.load();
    if (!ctx || !ctx->hidBackend)
        return QERR_AT(QERR_NOT_STARTED, errbuf, "API not initialized", TAG);
    if (ctx->hidSimFolder[0] && !ctx->hidAnnounced.exchange(true))
        dbglogf(TAG, __LINE__, "Using simulated USB devices in %s\n", ctx->hidSimFolder);
    OsHidEntry *entries = nullptr;
    int entryCount = 0;
    int err = osHidList(ctx->hidBackend, &entries, &entryCount);
    if (err != 0) {
        if (errbuf)
            systemErrorText(errbuf, nullptr, 0, __LINE__, err);
        return QERR_IO;
    }
    qLockEnter(&ctx->interfaceListLock);
    int capacity = ctx->interfaceCacheCount + 8;
    auto *list = new qHidInterface[size_t(capacity)]();
    int used = 0;
    for (int i = 0; i < entryCount; i++) {
        const OsHidEntry &e = entries[i];
        uint16_t vendor, product, release, mi;
        qHidParseInstancePath(e.hardwareId, &vendor, &product, &release, &mi);
        if (vendor != Q_USB_VENDOR_ID || !e.installed)
            continue;
        if (used == capacity) {
            auto *bigger = new qHidInterface[size_t(capacity) * 2]();
            for (int k = 0; k < used; k++)
                qHidCopyInterface(&bigger[k], &list[k]);
            delete[] list;
            list = bigger;
            capacity *= 2;
        }
        qHidInterface *hid = &list[used];
        hid->vendor = vendor;
        hid->product = product;
        hid->interfaceNumber = mi;
        if (qStrCopy(hid->path, sizeof hid->path, e.path) != 0) {
            dbglogf(TAG, __LINE__, "buffer too small\n");
            continue;
        }
        bool cached = false;
        for (int k = 0; k < ctx->interfaceCacheCount; k++) {
            if (strcmp(ctx->interfaceCache[k].path, hid->path) == 0) {
                qStrCopy(hid->serial, sizeof hid->serial, ctx->interfaceCache[k].serial);
                cached = true;
                break;
            }
        }
        if (!cached) {
            if (!readSerialWithRetries(ctx->hidBackend, hid->path, hid->serial, sizeof hid->serial))
                continue;
            if (!usableSerial(hid->serial)) {
                dbglogf(TAG, __LINE__, "Unusable serial number on %s, interface left out\n", hid->path);
                continue;
            }
        }
        used++;
    }
    osHidFreeEntries(entries);
    qHidFreeInterfaces(ctx->interfaceCache);
    ctx->interfaceCache = nullptr;
    ctx->interfaceCacheCount = 0;
    if (used > 0) {
        ctx->interfaceCache = new qHidInterface[size_t(used)]();
        for (int k = 0; k < used; k++)
            qHidCopyInterface(&ctx->interfaceCache[k], &list[k]);
        ctx->interfaceCacheCount = used;
    }
    qLockLeave(&ctx->interfaceListLock);
    if (used == 0) {
        delete[] list;
        list = nullptr;
    }
    *interfaces = list;
    *count = used;
    return 0;
}

void qHidFreeInterfaces(qHidInterface *interfaces) { delete[] interfaces; }

int qHidSamePath(const qUSBDevice *device, const qHidInterface *iface)
{
    return device->identity.interfaceCount == 1 && strcmp(device->hid.path, iface->path) == 0 ? 1 : 0;
}

void qHidCopyInterface(qHidInterface *dst, const qHidInterface *src)
{
    if (dst == src)
        return;
    dst->vendor = src->vendor;
    dst->product = src->product;
    dst->interfaceNumber = src->interfaceNumber;
    dst->protocolVersion = src->protocolVersion;
    memcpy(dst->serial, src->serial, sizeof dst->serial);
    memcpy(dst->path, src->path, sizeof dst->path);
    clearIoPart(dst);
}

// ------------------------------------------------------------ I/O sessions

int qHidStartIO(qHidInterface *hid, char *errbuf)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx || !ctx->hidBackend)
        return QERR_AT(QERR_NOT_STARTED, errbuf, "API not initialized", TAG);
    if (hid->io)
        return 0; // already running
    qPacketQueueSetup(&hid->rxQueue);
    qPacketQueueSetup(&hid->txQueue, Q_USB_TX_QUEUE_MAX);
    hid->ioThread.data = nullptr;
    hid->ioThread.startEvent = nullptr;
    hid->ioThread.state.store(Q_THREAD_NOT_STARTED);
    hid->ioThread.handle = nullptr;
    auto *io = new qHidIoSession{};
    qLockCreate(&io->lock);
    io->hid = hid;
    io->backend = ctx->hidBackend;
    qStrCopy(io->path, sizeof io->path, hid->path);
    qStrCopy(io->serial, sizeof io->serial, hid->serial);
    io->interfaceNumber = hid->interfaceNumber;
    io->waker = osHidWakerCreate();
    hid->sendEvent = io->waker;
    hid->io = io;
    if (qThreadLaunch(&hid->ioThread, qHidIoThread, io) != 1) {
        hid->io = nullptr;
        hid->sendEvent = nullptr;
        freeSession(io);
        qPacketQueueRelease(&hid->rxQueue);
        qPacketQueueRelease(&hid->txQueue);
        clearThreadPart(hid);
        return QERR_AT(QERR_IO, errbuf, "Unable to start USB IO thread", TAG);
    }
    return 0;
}

void qHidStopIO(qHidInterface *hid)
{
    qHidIoSession *io = hid->io;
    if (!io)
        return;
    int expected = Q_THREAD_RUNNING;
    hid->ioThread.state.compare_exchange_strong(expected, Q_THREAD_STOP_REQUESTED);
    if (hid->sendEvent)
        osHidWakerSet(hid->sendEvent); // the thread waits without a time-out
    for (uint32_t waited = 0; waited < STOP_POLL_MS; waited += 10) {
        int s = hid->ioThread.state.load();
        if (s != Q_THREAD_RUNNING && s != Q_THREAD_STOP_REQUESTED)
            break;
        osSleepMs(10);
    }
    OsThread *thread = hid->ioThread.handle;
    bool joined = thread == nullptr || osThreadJoin(thread, STOP_GRACE_MS);
    if (!joined) {
        qLockEnter(&io->lock);
        bool finished = hid->ioThread.state.load() == Q_THREAD_ENDED;
        if (!finished)
            io->abandoned = true;
        qLockLeave(&io->lock);
        if (finished) {
            joined = osThreadJoin(thread, OS_WAIT_INFINITE);
        } else {
            abandonedSessions++;
            osThreadDetach(thread);
            dbglogf(TAG, __LINE__, "USB IO thread of %s does not stop, left behind\n", hid->serial);
        }
    }
    if (joined)
        freeSession(io);
    hid->ioThread.handle = nullptr;
    hid->sendEvent = nullptr;
    hid->io = nullptr;
    qPacketQueueRelease(&hid->rxQueue);
    qPacketQueueRelease(&hid->txQueue);
    clearThreadPart(hid);
}

// ------------------------------------------------------------ packets

namespace {

// The stored error of txQueue (text to errbuf), or 0; *count: what waits,
// *taken: how many the I/O thread has taken off so far.
int txState(qHidInterface *hid, int *count, uint64_t *taken, char *errbuf)
{
    qPacketQueue *tx = &hid->txQueue;
    qLockGuard g(tx->lock);
    *count = tx->count;
    *taken = tx->popped;
    if (tx->errorCode && errbuf)
        qStrCopy(errbuf, Q_ERRMSG_SIZE, tx->errorText);
    return tx->errorCode;
}

int sendFailed(char *errbuf)
{
    return QERR_AT(QERR_TIMED_OUT, errbuf, "Unable to send packet to the device", "qstream");
}

// A sender's wait for txQueue to hold fewer than limit packets (1: all
// written, else room for one more). The device may take its packets
// slowly: the wait lasts while it takes any, and gives up with -7 only
// after SEND_WAIT_MS in which it took none (the I/O thread stores that
// failure itself for a device that does not take its writes; this bound
// is for a thread that never comes back from one). Each packet taken sets
// room, so the room wait sees every one; the all-written wait sees them
// at its time-outs. 0, the stored error, or -7.
int waitForTxBelow(qHidInterface *hid, int limit, char *errbuf)
{
    OsEvent *change = limit == 1 ? hid->txQueue.empty : hid->txQueue.room;
    uint64_t takenBefore = 0;
    for (bool first = true;; first = false) {
        int count = 0;
        uint64_t taken = 0;
        int code = txState(hid, &count, &taken, errbuf);
        if (code == QERR_TIMED_OUT)
            return sendFailed(errbuf);
        if (code != 0)
            return code;
        if (count < limit)
            return 0;
        if (!first && taken == takenBefore)
            return sendFailed(errbuf);
        takenBefore = taken;
        osEventWait(change, SEND_WAIT_MS);
    }
}

} // namespace

int qUSBQueuePacket(qHidInterface *hid, const qUSBPacket *packet, char *errbuf)
{
    int rc = waitForTxBelow(hid, Q_USB_TX_QUEUE_MAX, errbuf);
    if (rc != 0)
        return rc;
    rc = qPacketQueuePush(&hid->txQueue, packet, errbuf);
    if (rc != 0)
        return rc;
    // An I/O thread that is not waiting finds the packet before it waits.
    qHidIoSession *io = hid->io;
    if (io && io->waiting.load())
        osHidWakerSet(io->waker);
    return 0;
}

int qUSBWaitSent(qHidInterface *hid, char *errbuf) { return waitForTxBelow(hid, 1, errbuf); }

int qUSBSendPacket(qHidInterface *hid, const qUSBPacket *packet, char *errbuf)
{
    int rc = qUSBQueuePacket(hid, packet, errbuf);
    if (rc != 0)
        return rc;
    rc = qUSBWaitSent(hid, errbuf);
    notifyActivity();
    return rc;
}

int qUSBWaitConfigPacket(qHidInterface *hid, int confType, qUSBPacket *packet, int seconds, char *errbuf)
{
    uint64_t deadline = qTickMs() + uint64_t(seconds) * 1000;
    int dropped = 0;
    int rc = QERR_TIMED_OUT;
    for (;;) {
        qPacketNode *node = nullptr;
        int err = qPacketQueuePop(&hid->rxQueue, &node, errbuf);
        if (err != 0) {
            rc = err;
            break;
        }
        if (!node) {
            uint64_t now = qTickMs();
            if (now >= deadline)
                break;
            uint64_t left = deadline - now;
            osEventWait(hid->rxQueue.notEmpty, uint32_t(left < 1000 ? left : 1000));
            continue;
        }
        const uint8_t *p = node->packet.data;
        if (usbHeaderKind(p) == USB_KIND_CONFIG && usbHeaderType(p) == confType) {
            QASSERT(TAG, usbHeaderSize(p) >= 5);
            *packet = node->packet;
            qPacketNodeFree(node);
            rc = 0;
            break;
        }
        qPacketNodeFree(node);
        dropped++;
    }
    if (dropped)
        dbglogf(TAG, __LINE__, "drop %d pkt on iface %d\n", dropped, hid->interfaceNumber);
    if (rc == QERR_TIMED_OUT)
        return QERR_AT(QERR_TIMED_OUT, errbuf, "Timeout", TAG);
    return rc;
}
