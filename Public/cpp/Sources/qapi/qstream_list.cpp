#include "qapi/qstream_list.h"
#include "qapi/qlimits.h"

#include "platform/os_clock.h"
#include "platform/os_thread.h"
#include "qapi/qhash.h"
#include "qapi/qstream_request.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<uint32_t> startBudgetMs{0};
std::atomic<bool> startsPending{false};
std::atomic<bool> backgroundStarts{false};
// Starts under way in the background (begun, not yet finished).
std::atomic<int> startsUnderWay{0};

bool isStart(int32_t action) { return action == Q_ACTION_PLUG || action == Q_ACTION_RESTART; }

const char *const TAG = "qstream";

constexpr int START_ATTEMPTS = 4;
constexpr uint32_t FAILED_STARTS_BEFORE_DISABLE = 5;
// Devices take the time packet only once the PC's clock is plausibly set.
constexpr uint32_t EARLIEST_UTC = 1374769650;
// A device with this protocol version and no product name yet never sends
// its stream-ready notification.
constexpr uint16_t SILENT_READY_VERSION = 0x0202;

qHashRef internSerial(const qUSBDevice *dev)
{
    return qHashInternBytes(dev->identity.serial, int(strnlen(dev->identity.serial, sizeof dev->identity.serial - 1)),
                            0);
}

qHashRef internText(const char *text, size_t width) { return qHashInternBytes(text, int(strnlen(text, width - 1)), 0); }

void freeChildMap(qUSBDevice *dev)
{
    delete[] dev->childMap;
    dev->childMap = nullptr;
}

// Stops the I/O thread and forgets the packets of the session.
void stopIo(qUSBDevice *dev)
{
    qHidStopIO(&dev->hid);
    qUSBResetPacketState(dev);
}

// Sends the time packet when the PC's clock is set. 0 or a send error.
int sendClock(qUSBDevice *dev, char *errbuf)
{
    int64_t wall = osWallClockMs();
    if (wall / 1000 < EARLIEST_UTC)
        return 0;
    int rc = qUSBPutClock(dev, wall, errbuf);
    if (rc <= 0)
        return rc;
    dev->lastUtcSent = uint32_t(wall / 1000);
    int sent = qUSBFlushTx(dev, errbuf);
    // The start judges the device by this write (a device that takes no
    // packet is started again with a guessed reset).
    return sent != 0 ? sent : qUSBWaitSent(&dev->hid, errbuf);
}

// Dispatches until the device is ready. 0 ready; *timedOut and -7 when
// the time ran out; else the dispatch's error.
int waitReady(qUSBDevice *dev, char *errbuf, bool *timedOut)
{
    *timedOut = false;
    uint64_t deadline = qTickMs() + READY_WAIT_MS;
    for (;;) {
        if (dev->ioState == Q_IO_IDLE)
            return 0;
        if (dev->hid.protocolVersion == SILENT_READY_VERSION && !dev->identity.productName[0]) {
            dev->ioState = Q_IO_IDLE;
            return 0;
        }
        if (qTickMs() >= deadline) {
            *timedOut = true;
            return QERR_AT(QERR_TIMED_OUT, errbuf, "Negotiation failed (device did not respond for 10 secs", TAG);
        }
        int rc = qPacketDispatchReceive(dev, deadline, errbuf);
        if (rc != 0)
            return rc;
    }
}

void afterFailedAttempt(qUSBDevice *dev)
{
    {
        qLockGuard g(dev->lock);
        freeChildMap(dev);
    }
    stopIo(dev);
}

// One attempt's handshake: reset and start, the state of an earlier
// session forgotten, the time packet. 0, or the error with *resetLater
// when the device took no packet (the I/O thread is stopped then). Runs on
// a start thread in the background (the device lock is taken only for the
// fields others look at).
int startHandshake(qUSBDevice *dev, char *errbuf, bool *resetLater)
{
    *resetLater = false;
    int rc = qUSBResetDevice(dev, errbuf);
    if (rc != 0) {
        *resetLater = rc == QERR_TIMED_OUT; // the I/O thread is stopped already
        return rc;
    }
    {
        qLockGuard g(dev->lock);
        qUSBResetPacketState(dev);
        freeChildMap(dev);
        dev->lastUtcSent = 0;
        // The request channel of an earlier session is gone with it.
        dev->streamState = Q_STREAM_CLOSED;
        qFifoClear(&dev->rxFifo);
    }
    rc = sendClock(dev, errbuf);
    if (rc != 0) {
        *resetLater = rc == QERR_TIMED_OUT;
        afterFailedAttempt(dev);
    }
    return rc;
}

// After a failed attempt: a device that took no packet gets a guessed
// reset next time.
void attemptFailed(qUSBDevice *dev, bool resetLater, const char *errbuf)
{
    if (resetLater) {
        {
            qLockGuard g(dev->lock);
            dev->flags |= Q_USBDEV_GUESS_RESET;
        }
        dbglogf(TAG, __LINE__, "Enable guessing of reset USB packet\n");
    }
    dbglogf(TAG, __LINE__, "retrying StartDevice (%s)\n", errbuf);
}

// The wait before the next start of a device whose starts failed
// failedStarts times: it doubles with each failure, up to a bound, and
// the first time it grows the log says so.
uint64_t retryDelay(qUSBDevice *dev)
{
    uint32_t shift = dev->failedStarts > 1 ? dev->failedStarts - 1 : 0;
    uint64_t delay = RETRY_DELAY_MS << (shift < 16 ? shift : 16);
    if (delay > START_BACKOFF_MAX_MS)
        delay = START_BACKOFF_MAX_MS;
    if (shift > 0 && !(dev->flags & Q_USBDEV_BACKOFF_LOGGED)) {
        dev->flags |= Q_USBDEV_BACKOFF_LOGGED;
        dbglogf(TAG, __LINE__, "Device %s keeps failing its start: its retries back off, up to %u s apart\n",
                dev->identity.serial, unsigned(START_BACKOFF_MAX_MS / 1000));
    }
    return delay;
}

// The record with the interface's vendor id, device id and serial, or
// null. These identity fields never change once a record is listed.
qUSBDevice *findRecord(qApiContext *ctx, const qHidInterface *iface)
{
    for (qUSBDevice *dev = ctx->usbDevices.load(); dev; dev = dev->next) {
        if (dev->identity.vendorId == iface->vendor && dev->identity.deviceId == iface->product &&
            strncmp(dev->identity.serial, iface->serial, sizeof dev->identity.serial) == 0)
            return dev;
    }
    return nullptr;
}

bool sameKey(const qHidInterface *a, const qHidInterface *b)
{
    return a->vendor == b->vendor && a->product == b->product && strncmp(a->serial, b->serial, sizeof a->serial) == 0;
}

qUSBDevice *createRecord(qApiContext *ctx, const qHidInterface *iface)
{
    qUSBDevice *dev = qUSBDeviceCreate();
    dev->pendingAction = Q_ACTION_PLUG;
    dev->identity.vendorId = iface->vendor;
    dev->identity.deviceId = iface->product;
    qStrCopyN(dev->identity.serial, sizeof dev->identity.serial, iface->serial, sizeof dev->identity.serial - 1);
    dev->identity.interfaceCount = 1;
    qHidCopyInterface(&dev->hid, iface);
    dev->next = ctx->usbDevices.load();
    ctx->usbDevices.store(dev);
    return dev;
}

// The merge's decision for a known device seen in this listing.
void mergeInterface(qUSBDevice *dev, const qHidInterface *iface)
{
    qLockGuard g(dev->lock);
    if (dev->presence == Q_PRESENCE_PLUGGED) {
        if (qHidSamePath(dev, iface)) {
            dev->pendingAction = dev->ioState == Q_IO_ERROR ? Q_ACTION_RESTART : Q_ACTION_NONE;
            return;
        }
        // Moved to another path: the restart takes the new one over once
        // the old session is stopped.
        dev->pendingAction = Q_ACTION_RESTART;
        if (!dev->movedTo)
            dev->movedTo = new qHidInterface();
        qHidCopyInterface(dev->movedTo, iface);
        return;
    }
    if (dev->presence == Q_PRESENCE_ABSENT || !qHidSamePath(dev, iface)) {
        dev->pendingAction = Q_ACTION_PLUG;
        {
            qLockGuard identity(dev->identityLock);
            dev->identity.interfaceCount = 1;
        }
        qHidCopyInterface(&dev->hid, iface);
        return;
    }
    dev->pendingAction = Q_ACTION_NONE; // disabled, and still where it failed
}

// ------------------------------------------------------------ actions

bool beginBackgroundStart(qUSBDevice *dev, int32_t action);

// The end of a plug's start (rc its result, err its text). Entered with
// the device lock held; leaves it.
void plugFinished(qApiContext *ctx, qUSBDevice *dev, qHashRef serial, int rc, const char *err)
{
    if (rc == 0) {
        {
            qLockGuard identity(dev->identityLock);
            dev->deviceNumber = ctx->nextDeviceNumber++;
        }
        dbglogf(TAG, __LINE__, "Device %s plugged\n", dev->identity.serial);
        qHashRef name = internText(dev->identity.logicalName, sizeof dev->identity.logicalName);
        qHashRef product = internText(dev->identity.productName, sizeof dev->identity.productName);
        uint16_t productId = dev->identity.deviceId;
        int beacon = dev->identity.beacon ? 1 : 0;
        qLockLeave(&dev->lock);
        qHashRef location = serial >= 0 ? qHashLocalUrl(uint16_t(serial)) : Q_REF_NONE;
        qApiDeviceAppeared(nullptr, Q_DEVICE_INDEX_UNKNOWN, serial, name, product, productId, location, beacon);
        return;
    }
    if (rc == QERR_TIMED_OUT || dev->failedStarts >= FAILED_STARTS_BEFORE_DISABLE) {
        dbglogf(TAG, __LINE__, "Disable device %s (reason:%s)\n", dev->identity.serial, err);
        qUSBSetPresence(dev, Q_PRESENCE_DISABLED);
        qLockLeave(&dev->lock);
        qApiDeviceGone(serial);
        return;
    }
    dbglogf(TAG, __LINE__, "Unable to start the device %s correctly (%s). retry later (%d)\n", dev->identity.serial,
            err, int(dev->failedStarts));
    qUSBSetPresence(dev, Q_PRESENCE_ABSENT);
    dev->failedStarts++;
    dev->retryAt = qTickMs() + retryDelay(dev);
    qLockLeave(&dev->lock);
    // Notifications during the failed start may have put the device in the
    // white pages; it must not linger there while it is absent.
    if (qWhitePagesLocationOf(serial) != 0xFFFF)
        qApiDeviceGone(serial);
}

void plugDevice(qApiContext *ctx, qUSBDevice *dev, qHashRef serial)
{
    devForceStop(dev); // returns holding the device lock
    qUSBSetPresence(dev, Q_PRESENCE_PLUGGED);
    if (beginBackgroundStart(dev, Q_ACTION_PLUG)) {
        qLockLeave(&dev->lock);
        return;
    }
    char err[Q_ERRMSG_SIZE] = "";
    int rc = StartDevice(dev, err);
    plugFinished(ctx, dev, serial, rc, err);
}

void unplugDevice(qUSBDevice *dev, qHashRef serial)
{
    devForceStop(dev);
    freeChildMap(dev);
    qUSBSetPresence(dev, Q_PRESENCE_ABSENT);
    dev->ioState = Q_IO_UNAVAILABLE;
    stopIo(dev);
    delete dev->movedTo;
    dev->movedTo = nullptr;
    dbglogf(TAG, __LINE__, "Device %s unplugged\n", dev->identity.serial);
    qLockLeave(&dev->lock);
    qApiDeviceGone(serial);
}

// The end of a restart's start. Entered with the device lock held;
// leaves it. A device whose restart failed is started again as an
// arriving one, after the back-off of its failed starts.
void restartFinished(qUSBDevice *dev, qHashRef serial, int rc)
{
    if (rc != 0) {
        qUSBSetPresence(dev, Q_PRESENCE_ABSENT);
        dev->failedStarts++;
        dev->retryAt = qTickMs() + retryDelay(dev);
        qLockLeave(&dev->lock);
        qApiDeviceGone(serial);
        return;
    }
    qLockLeave(&dev->lock);
}

void restartDevice(qUSBDevice *dev, qHashRef serial)
{
    devForceStop(dev);
    freeChildMap(dev);
    dev->ioState = Q_IO_UNAVAILABLE;
    stopIo(dev);
    if (dev->movedTo) {
        qHidCopyInterface(&dev->hid, dev->movedTo);
        {
            qLockGuard identity(dev->identityLock);
            dev->identity.interfaceCount = 1;
        }
        delete dev->movedTo;
        dev->movedTo = nullptr;
    }
    qUSBSetPresence(dev, Q_PRESENCE_PLUGGED);
    if (beginBackgroundStart(dev, Q_ACTION_RESTART)) {
        qLockLeave(&dev->lock);
        return;
    }
    char err[Q_ERRMSG_SIZE] = "";
    restartFinished(dev, serial, StartDevice(dev, err));
}

// ------------------------------------------------------------ background starts

// The waits of a start (the device's answers to reset and start, the
// write of the time packet) run on a thread of the device's own, so that
// a device that does not answer holds up nobody else; the wait for its
// readiness dispatches notifications, and is stepped by the main thread
// in its device-list passes.

void wakeUser()
{
    qApiContext *ctx = qApiCtx.load();
    if (qUsbActivityHook hook = ctx ? ctx->onUsbActivity.load() : nullptr)
        hook();
}

void handshakeThread(void *arg)
{
    auto *dev = static_cast<qUSBDevice *>(arg);
    bool resetLater = false;
    int rc = startHandshake(dev, dev->startError, &resetLater);
    dev->startRc = rc;
    dev->startResetLater = resetLater;
    dev->startStage.store(Q_START_SHAKEN);
    wakeUser();
}

// Runs the next attempt's handshake on a start thread (stage 1); a thread
// that cannot be made is a failed attempt (stage 2).
void launchHandshake(qUSBDevice *dev)
{
    dev->startStage.store(Q_START_HANDSHAKE);
    dev->startThread = osThreadCreate(handshakeThread, dev);
    if (!dev->startThread) {
        dev->startRc = QERR_AT(QERR_IO, dev->startError, "Unable to start the device's start thread", TAG);
        dev->startResetLater = false;
        dev->startStage.store(Q_START_SHAKEN);
    }
}

// Begins a start in the background when such starts are asked for. Under
// the device lock, ioState 0 and the device marked plugged.
bool beginBackgroundStart(qUSBDevice *dev, int32_t action)
{
    if (!backgroundStarts.load())
        return false;
    dev->startAction = action;
    dev->startAttempt = 0;
    qApiFormatError(QERR_IO, dev->startError, "Negotiation failed", TAG, __LINE__);
    startsUnderWay.fetch_add(1);
    launchHandshake(dev);
    return true;
}

// Waits for the start thread, whose end is near or past.
void joinStartThread(qUSBDevice *dev)
{
    if (dev->startThread) {
        osThreadJoin(dev->startThread, OS_WAIT_INFINITE);
        dev->startThread = nullptr;
    }
}

void finishStart(qApiContext *ctx, qUSBDevice *dev, qHashRef serial, int rc)
{
    qLockEnter(&dev->lock);
    dev->startStage.store(Q_START_NONE);
    startsUnderWay.fetch_sub(1);
    char err[Q_ERRMSG_SIZE];
    qStrCopy(err, sizeof err, dev->startError);
    if (dev->startAction == Q_ACTION_PLUG)
        plugFinished(ctx, dev, serial, rc, err); // leaves the lock
    else
        restartFinished(dev, serial, rc); // leaves the lock
}

// A failed attempt: the next one, unless all were made or the device left
// (the last listing did not find it).
void nextAttempt(qApiContext *ctx, qUSBDevice *dev, qHashRef serial, bool resetLater)
{
    attemptFailed(dev, resetLater, dev->startError);
    bool gone;
    {
        qLockGuard g(dev->lock);
        gone = dev->pendingAction == Q_ACTION_UNPLUG;
    }
    if (gone || ++dev->startAttempt >= START_ATTEMPTS) {
        finishStart(ctx, dev, serial, QERR_IO);
        return;
    }
    launchHandshake(dev);
}

// Whether a shaken device is ready (a device that never says so counts
// as ready). Under the device lock.
bool readyNow(qUSBDevice *dev)
{
    if (dev->ioState == Q_IO_IDLE)
        return true;
    if (dev->hid.protocolVersion == SILENT_READY_VERSION && !dev->identity.productName[0]) {
        dev->ioState = Q_IO_IDLE;
        return true;
    }
    return false;
}

// One look at the readiness of a shaken device: what it has sent is
// dispatched, without waiting for more.
void stepReady(qApiContext *ctx, qUSBDevice *dev, qHashRef serial)
{
    qLockEnter(&dev->lock);
    int rc = readyNow(dev) ? 0 : qPacketDispatchReceive(dev, 0, dev->startError);
    bool ready = rc == 0 && readyNow(dev);
    bool late = rc == 0 && !ready && qTickMs() >= dev->readyDeadline;
    if (late)
        QERR_AT(QERR_TIMED_OUT, dev->startError, "Negotiation failed (device did not respond for 10 secs", TAG);
    qLockLeave(&dev->lock);
    if (ready) {
        finishStart(ctx, dev, serial, 0);
        return;
    }
    if (rc == 0 && !late)
        return;
    afterFailedAttempt(dev);
    if (late)
        finishStart(ctx, dev, serial, QERR_TIMED_OUT);
    else
        nextAttempt(ctx, dev, serial, false);
}

// Moves a background start on; never waits for the device.
void stepStart(qApiContext *ctx, qUSBDevice *dev, qHashRef serial)
{
    switch (dev->startStage.load()) {
    case Q_START_SHAKEN:
        joinStartThread(dev);
        if (dev->startRc != 0) {
            nextAttempt(ctx, dev, serial, dev->startResetLater);
            return;
        }
        dev->readyDeadline = qTickMs() + READY_WAIT_MS;
        dev->startStage.store(Q_START_READY);
        stepReady(ctx, dev, serial);
        return;
    case Q_START_READY:
        stepReady(ctx, dev, serial);
        return;
    default:
        return; // the handshake is still under way
    }
}

// Ends a background start at the library's stop: its thread is waited
// for (its own waits bound it) and the device is left stopped.
void cancelStart(qUSBDevice *dev)
{
    if (dev->startStage.load() == Q_START_NONE)
        return;
    joinStartThread(dev);
    stopIo(dev);
    dev->startStage.store(Q_START_NONE);
    startsUnderWay.fetch_sub(1);
}

// ------------------------------------------------------------ service pass

bool clockDue(const qUSBDevice *dev, uint32_t seconds)
{
    return seconds >= EARLIEST_UTC &&
           (dev->lastUtcSent == 0 || seconds < dev->lastUtcSent || seconds - dev->lastUtcSent >= CLOCK_REPEAT_S);
}

// The device stays as it is until something arrives or its clock is due.
void markQuiet(qUSBDevice *dev, uint32_t arrivals)
{
    uint32_t from = dev->lastUtcSent;
    uint32_t until = from == 0 ? EARLIEST_UTC : from + CLOCK_REPEAT_S;
    dev->quietArrivals.store(arrivals);
    dev->quietFromS.store(from);
    dev->quietUntilS.store(until);
    dev->serviceQuiet.store(true, std::memory_order_release);
}

bool passesBy(const qUSBDevice *dev, uint32_t seconds)
{
    return dev->serviceQuiet.load(std::memory_order_acquire) &&
           dev->quietArrivals.load() == dev->hid.rxArrivals.load(std::memory_order_acquire) &&
           seconds >= dev->quietFromS.load() && seconds < dev->quietUntilS.load();
}

// An idle device: dispatch what it sent, keep its clock set. Entered with
// the device lock held; leaves it. Runs for every device on every turn of
// the main loop: a device with nothing to walk, no clock due and no log
// to pull costs only its lock. wall: the pass's wall clock.
void serviceIdle(qUSBDevice *dev, int64_t wall)
{
    uint32_t seconds = uint32_t(wall / 1000);
    uint32_t arrivals = dev->hid.rxArrivals.load(std::memory_order_acquire);
    if (!qPacketDispatchPending(dev) && !clockDue(dev, seconds) && !qDeviceLogPullsDue()) {
        markQuiet(dev, arrivals);
        qLockLeave(&dev->lock);
        return;
    }
    char err[Q_ERRMSG_SIZE] = "";
    dev->ioState = Q_IO_SERVICE_BUSY;
    int rc = qPacketDispatchReceive(dev, 0, err);
    if (rc != 0) {
        dbglogf(TAG, __LINE__, "qPacketDispatchReceive error:%s\n", err);
        dbglogf(TAG, __LINE__, "Error from idle %s(%d) : %s\n", dev->identity.serial, dev->ioState, err);
        if (dev->ioState == Q_IO_SERVICE_BUSY) {
            dev->ioState = Q_IO_ERROR;
            qStrCopyN(dev->errorText, sizeof dev->errorText, err, sizeof dev->errorText - 1);
        }
        qLockLeave(&dev->lock);
        return;
    }
    if (clockDue(dev, seconds)) {
        rc = qUSBPutClock(dev, osWallClockMs(), err); // the pass may have run a while
        if (rc < 0) {
            dbglogf(TAG, __LINE__, "Unable to send UTC timestamp\n");
        } else if (rc == 1) {
            dev->lastUtcSent = seconds;
            if (qUSBFlushTx(dev, err) != 0)
                dbglogf(TAG, __LINE__, "Unable to flush UTC timestamp\n");
        }
    }
    if (dev->ioState == Q_IO_SERVICE_BUSY)
        dev->ioState = Q_IO_IDLE;
    if (!qDeviceLogPullsDue()) {
        qLockLeave(&dev->lock);
        return;
    }
    char serial[sizeof dev->identity.serial];
    memcpy(serial, dev->identity.serial, sizeof serial);
    qLockLeave(&dev->lock);
    qDeviceLogPullBySerial(serial);
}

bool asyncPending(qUSBDevice *dev)
{
    qLockGuard g(dev->lock);
    return dev->presence == Q_PRESENCE_PLUGGED && dev->streamState != Q_STREAM_CLOSED && dev->completion;
}

// Hands the reply of an asynchronous request to its completion and ends
// the request.
void completeAsync(qUSBDevice *dev)
{
    char err[Q_ERRMSG_SIZE];
    if (USB_PACKET_SIZE - dev->txFill > USB_STREAM_HEADER_SIZE) {
        if (qUSBPutStream(dev, TCP_CLOSE, 0, err) != 0)
            dbglogf(TAG, __LINE__, "Unable to send async connection close\n");
        else if (qUSBFlushTx(dev, err) != 0)
            dbglogf(TAG, __LINE__, "Unable to flush async connection close\n");
    }
    qUSBCompletion completion;
    void *context;
    {
        qLockGuard g(dev->lock);
        completion = dev->completion;
        context = dev->completionContext;
        dev->completion = nullptr;
        dev->completionContext = nullptr;
    }
    // A reply that wrapped round the FIFO's end is handed over in one
    // piece.
    static uint8_t reply[Q_USB_RX_FIFO_SIZE];
    uint16_t length = qFifoPeek(&dev->rxFifo, reply, sizeof reply, 0);
    if (completion)
        completion(context, reply, length);
    qLockGuard g(dev->lock);
    qFifoClear(&dev->rxFifo);
    dev->streamState = Q_STREAM_CLOSED;
}

// A device with an asynchronous request open: dispatch, and complete the
// request once the device closed its side or the deadline passed.
void serviceAsync(qUSBDevice *dev)
{
    char err[Q_ERRMSG_SIZE] = "";
    if (!asyncPending(dev) || devClaimAsyncIO(dev, err) < 0)
        return;
    if (qPacketDispatchReceive(dev, 0, err) != 0) {
        dbglogf(TAG, __LINE__, "qPacketDispatchReceive error:%s\n", err);
        devSetError(dev, err);
        return;
    }
    int32_t state, number;
    uint64_t deadline;
    {
        qLockGuard g(dev->lock);
        state = dev->streamState;
        number = dev->requestNumber;
        deadline = dev->requestDeadline;
    }
    if (state == Q_STREAM_DEVICE_CLOSED) {
        completeAsync(dev);
    } else if (qTickMs() >= deadline) {
        dbglogf(TAG, __LINE__, "Last async request did not complete (%X:%d)\n", unsigned(number), state);
        completeAsync(dev);
    }
    bool open;
    {
        qLockGuard g(dev->lock);
        open = dev->streamState != Q_STREAM_CLOSED;
    }
    if (open) {
        devYieldIO(dev, nullptr);
        return;
    }
    int rc = devStopIO(dev, err);
    if (rc != 0)
        dbglogf(TAG, __LINE__, "Idle : devStopIO err %s : %X:%s\n", dev->identity.serial, unsigned(rc), err);
}

} // namespace

// ------------------------------------------------------------ start

int StartDevice(qUSBDevice *dev, char *errbuf)
{
    qApiFormatError(QERR_IO, errbuf, "Negotiation failed", TAG, __LINE__);
    for (int attempt = 0; attempt < START_ATTEMPTS; attempt++) {
        bool resetLater = false;
        int rc = startHandshake(dev, errbuf, &resetLater);
        if (rc == 0) {
            bool timedOut;
            rc = waitReady(dev, errbuf, &timedOut);
            if (rc == 0)
                return 0;
            afterFailedAttempt(dev);
            if (timedOut)
                return QERR_TIMED_OUT;
        }
        attemptFailed(dev, resetLater, errbuf);
    }
    return QERR_IO;
}

// ------------------------------------------------------------ merge

int qUSBRefreshDeviceList(char *errbuf)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return QERR_AT(QERR_NOT_STARTED, errbuf, "API not initialized", TAG);
    qHidInterface *list = nullptr;
    int count = 0;
    int rc = qHidListInterfaces(&list, &count, errbuf);
    if (rc != 0)
        return rc;
    qLockEnter(&ctx->registrationLock);
    for (qUSBDevice *dev = ctx->usbDevices.load(); dev; dev = dev->next) {
        qLockGuard g(dev->lock);
        dev->pendingAction = dev->presence == Q_PRESENCE_PLUGGED ? Q_ACTION_UNPLUG : Q_ACTION_NONE;
    }
    for (int i = 0; i < count; i++) {
        const qHidInterface *iface = &list[i];
        if (iface->product <= Q_USB_BOOTLOADER_PID_MAX)
            continue; // waiting in firmware-update mode
        // A device has one interface: a second one with the same serial
        // would look like a move at every listing and restart the device
        // each second. The first one listed is kept.
        bool duplicate = false;
        for (int k = 0; k < i && !duplicate; k++)
            duplicate = list[k].product > Q_USB_BOOTLOADER_PID_MAX && sameKey(&list[k], iface);
        qUSBDevice *dev = findRecord(ctx, iface);
        if (duplicate) {
            bool report = false;
            if (dev) {
                qLockGuard g(dev->lock);
                report = !(dev->flags & Q_USBDEV_DUPLICATE_LOGGED);
                dev->flags |= Q_USBDEV_DUPLICATE_LOGGED;
            }
            if (report)
                dbglogf(TAG, __LINE__, "Second interface of device %s at %s ignored\n", iface->serial, iface->path);
            continue;
        }
        if (dev)
            mergeInterface(dev, iface);
        else
            createRecord(ctx, iface);
    }
    qUSBApplyEnumeration();
    qLockLeave(&ctx->registrationLock);
    qHidFreeInterfaces(list);
    return 0;
}

void qUSBApplyEnumeration()
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    // A start not in the background holds the caller's thread for the
    // device's waits; one in the background costs its launch and, at each
    // pass, a look at its stage (the hub's). With a budget, many arriving
    // devices are started a few at a time, and the caller serves others
    // between.
    uint32_t budget = startBudgetMs.load();
    uint64_t began = qTickMs();
    bool started = false, left = false;
    for (qUSBDevice *dev = ctx->usbDevices.load(); dev; dev = dev->next) {
        if (dev->startStage.load() != Q_START_NONE) {
            // Its action waits for the start's end.
            stepStart(ctx, dev, internSerial(dev));
            continue;
        }
        int32_t action;
        uint64_t retryAt;
        {
            qLockGuard g(dev->lock);
            action = dev->pendingAction;
            retryAt = dev->retryAt;
            if (isStart(action) && started && budget != 0 && qTickMs() - began >= budget) {
                left = true; // kept for the next call
                continue;
            }
            dev->pendingAction = Q_ACTION_NONE;
        }
        if (action == Q_ACTION_NONE || (action == Q_ACTION_PLUG && qTickMs() < retryAt))
            continue;
        qHashRef serial = internSerial(dev);
        started = started || isStart(action);
        switch (action) {
        case Q_ACTION_PLUG:
            plugDevice(ctx, dev, serial);
            break;
        case Q_ACTION_UNPLUG:
            unplugDevice(dev, serial);
            break;
        case Q_ACTION_RESTART:
            restartDevice(dev, serial);
            break;
        default:
            break;
        }
    }
    startsPending.store(left);
}

void qUSBSetStartBudget(uint32_t ms) { startBudgetMs.store(ms); }

void qUSBSetBackgroundStarts(bool on) { backgroundStarts.store(on); }

bool qUSBStartsUnderWay() { return startsUnderWay.load() > 0; }

bool qUSBStartsPending() { return startsPending.load(); }

// ------------------------------------------------------------ lookups

qUSBDevice *qUSBFindDevice(const char *text, int mode)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx || !text || !*text)
        return nullptr;
    for (int pass = 0; pass < 2; pass++) {
        if (!(mode & (pass == 0 ? Q_FIND_BY_SERIAL : Q_FIND_BY_NAME)))
            continue;
        for (qUSBDevice *dev = ctx->usbDevices.load(); dev; dev = dev->next) {
            // The serial never changes once the record is listed: only a
            // match takes the lock.
            if (pass == 0 && strncmp(dev->identity.serial, text, 20) != 0)
                continue;
            qLockGuard g(dev->identityLock);
            const char *field = pass == 0 ? dev->identity.serial : dev->identity.logicalName;
            if (dev->presence != Q_PRESENCE_ABSENT && strncmp(field, text, 20) == 0)
                return dev;
        }
    }
    return nullptr;
}

int qUSBHasAsyncPending()
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return 0;
    for (qUSBDevice *dev = ctx->usbDevices.load(); dev; dev = dev->next)
        if (asyncPending(dev))
            return 1;
    return 0;
}

// ------------------------------------------------------------ service pass

int qUSBServiceDevices()
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return 0;
    bool pulls = qDeviceLogPullsDue();
    int64_t wall = osWallClockMs();
    uint32_t seconds = uint32_t(wall / 1000);
    for (qUSBDevice *dev = ctx->usbDevices.load(); dev; dev = dev->next) {
        if (!pulls && passesBy(dev, seconds))
            continue;
        if (qLockTryEnter(&dev->lock)) {
            if (dev->presence != Q_PRESENCE_PLUGGED) {
                qLockLeave(&dev->lock);
                continue;
            }
            int32_t io = dev->ioState;
            if (io == Q_IO_IDLE) {
                serviceIdle(dev, wall); // leaves the lock
                continue;
            }
            qLockLeave(&dev->lock);
            if (io != Q_IO_REQUEST_OPEN && io != Q_IO_IN_CALL && io != Q_IO_SERVICE_BUSY)
                continue;
        }
        serviceAsync(dev);
    }
    if (pulls)
        qDeviceLogReviewDue();
    return 0;
}

// ------------------------------------------------------------ release

void qUSBUnplugAll()
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    for (qUSBDevice *dev = ctx->usbDevices.load(); dev; dev = dev->next) {
        cancelStart(dev);
        qLockGuard g(dev->lock);
        dev->pendingAction = dev->presence == Q_PRESENCE_PLUGGED ? Q_ACTION_UNPLUG : Q_ACTION_NONE;
    }
    qUSBApplyEnumeration();
}

void qUSBReleaseAll()
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    startsPending.store(false);
    qUSBDevice *dev = ctx->usbDevices.exchange(nullptr);
    for (std::atomic<qUSBDevice *> &hint : ctx->requestDevices)
        hint.store(nullptr);
    while (dev) {
        qUSBDevice *next = dev->next;
        cancelStart(dev);
        bool locked = qLockTryEnter(&dev->lock);
        bool plugged = dev->presence == Q_PRESENCE_PLUGGED;
        qUSBSetPresence(dev, Q_PRESENCE_ABSENT);
        dev->ioState = Q_IO_UNAVAILABLE;
        freeChildMap(dev);
        stopIo(dev);
        qHashRef serial = plugged ? internSerial(dev) : Q_REF_NONE;
        if (locked)
            qLockLeave(&dev->lock);
        if (plugged)
            qApiDeviceGone(serial);
        qUSBDeviceFree(dev);
        dev = next;
    }
    qHidRelease(ctx);
}
