/*
 * Carries a request on a USB device from its start through sends and reads to its close. After the
 * start, operations find the device by the handle's request number and move ioState from open to
 * in-call under the device lock; packets then move without the lock, with the claim keeping other
 * callers off. Sends and reads first dispatch what has arrived, so that streamState and rxFifo are
 * current. Success yields the claim, or ends it at the close. A packet failure puts the device in
 * error instead, which is why those paths return without yielding.
 */
#include "qapi/qstream_request.h"
#include "qapi/qlimits.h"

#include "qapi/qstream_list.h"

#include <cstring>

namespace {

const char *const TAG = "qstream";

// The text a device in error answers with. Under the device lock.
int storedError(qUSBDevice *dev, char *errbuf)
{
    // The code is QERR_IO whatever first went wrong; only the text tells the causes apart.
    if (errbuf)
        qStrCopy(errbuf, Q_ERRMSG_SIZE, dev->errorText[0] ? dev->errorText : qApiErrorText(QERR_IO));
    return QERR_IO;
}

// The device of a handle's request, or an error code.
int deviceOf(const qRequestHandle *handle, qUSBDevice **dev, char *errbuf)
{
    *dev = nullptr;
    if (!handle)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid argument", TAG);
    if (handle->kind == Q_REQUEST_HUB)
        return QERR_AT(QERR_UNSUPPORTED, errbuf, "Not supported", TAG);
    *dev = qUSBFindDeviceByRequest(handle->requestNumber);
    if (!*dev)
        return QERR_AT(QERR_NO_DEVICE, errbuf, "Device not found", TAG);
    return 0;
}

// Dispatches what the device sent without waiting; a failure puts the
// device in error.
int dispatchNow(qUSBDevice *dev, char *errbuf)
{
    // The deadline 0 is what makes this a poll.
    int rc = qPacketDispatchReceive(dev, 0, errbuf);
    if (rc != 0)
        devSetError(dev, errbuf ? errbuf : qApiErrorText(rc));
    return rc;
}

void clearRequestFields(qUSBDevice *dev)
{
    // The caller holds the device lock. The request number is left alone, so a closed request can
    // still be found by it.
    dev->requestFlags = 0;
    dev->requestDeadline = 0;
    dev->completion = nullptr;
    dev->completionContext = nullptr;
}

bool isAsync(qUSBDevice *dev)
{
    qLockGuard g(dev->lock);
    return dev->completion != nullptr;
}

int32_t streamStateOf(qUSBDevice *dev)
{
    qLockGuard g(dev->lock);
    return dev->streamState;
}

void setStreamState(qUSBDevice *dev, int32_t state)
{
    qLockGuard g(dev->lock);
    dev->streamState = state;
}

// Claims the device for a synchronous operation: refuses requests that
// carry a completion (the service pass owns their reply).
int claimForCall(qUSBDevice *dev, const qRequestHandle *handle, char *errbuf)
{
    // The claim comes first, so a request found to have a completion must be handed back before
    // the refusal, or the device would stay in a call.
    int rc = devClaimIO(dev, handle, errbuf);
    if (rc < 0)
        return rc;
    if (isAsync(dev)) {
        devYieldIO(dev, nullptr);
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Operation not supported on async IO", TAG);
    }
    return 0;
}

// How an operation claims the device of its request.
enum class CallClaim {
    ANY,       // a synchronous or an asynchronous request (sending)
    SYNC_ONLY, // not one with a completion: the service pass owns its reply
};

// The start of every operation on an open request: the handle's device,
// the caller's arguments (argumentsOk), the claim, and what the device has
// sent so far dispatched. 0 with *dev claimed (the caller yields it), or
// the error.
int beginCall(const qRequestHandle *handle, bool argumentsOk, CallClaim claim, qUSBDevice **dev, char *errbuf)
{
    int rc = deviceOf(handle, dev, errbuf);
    if (rc != 0)
        return rc;
    // Checked before the claim, so bad arguments leave ioState untouched.
    if (!argumentsOk)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid argument", TAG);
    rc = claim == CallClaim::ANY ? devClaimIO(*dev, handle, errbuf) : claimForCall(*dev, handle, errbuf);
    if (rc < 0)
        return rc;
    // A failure here has already moved the device from in-call to error, so the caller must not
    // yield it.
    return dispatchNow(*dev, errbuf);
}

// A send failure of the request channel: recorded in the device.
int sendFailed(qUSBDevice *dev, int rc, char *errbuf)
{
    devSetError(dev, errbuf ? errbuf : qApiErrorText(rc));
    return rc;
}

} // namespace

// ------------------------------------------------------------ claims

namespace {

// The answer of a claim, a yield or a stop that finds the device in a state
// none of them acts in: unavailable, no request open, the service pass at
// work on it, or in error. Under the device lock.
int refusal(qUSBDevice *dev, char *errbuf)
{
    switch (dev->ioState) {
    case Q_IO_UNAVAILABLE:
        return QERR_AT(QERR_NO_DEVICE, errbuf, "This device is not available", TAG);
    case Q_IO_IDLE:
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "No IO started", TAG);
    case Q_IO_SERVICE_BUSY:
        return QERR_AT(QERR_BUSY, errbuf, "Device busy", TAG);
    default:
        return storedError(dev, errbuf);
    }
}

// Request open -> in a call, when owns() says the caller holds the open
// request (under the device lock); invalidText names the refusal.
template <class Owns> int claimIO(qUSBDevice *dev, Owns owns, const char *invalidText, char *errbuf)
{
    // Presence, state and ownership are tested under the same lock that makes the change, so of
    // two threads claiming at once one gets the device and the other "Access violation".
    qLockGuard g(dev->lock);
    if (dev->presence != Q_PRESENCE_PLUGGED)
        return QERR_AT(QERR_NO_DEVICE, errbuf, "Device not found", TAG);
    switch (dev->ioState) {
    case Q_IO_REQUEST_OPEN:
        if (!owns())
            return QERR_AT(QERR_BAD_ARGUMENT, errbuf, invalidText, TAG);
        dev->ioState = Q_IO_IN_CALL;
        return 0;
    case Q_IO_IN_CALL:
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Access violation", TAG);
    default:
        return refusal(dev, errbuf);
    }
}

} // namespace

int devClaimIO(qUSBDevice *dev, const qRequestHandle *handle, char *errbuf)
{
    return claimIO(
        dev, [&] { return handle && handle->kind == Q_REQUEST_USB && handle->requestNumber == dev->requestNumber; },
        "Invalid  IO Handle", errbuf);
}

int devClaimAsyncIO(qUSBDevice *dev, char *errbuf)
{
    // The service pass has no handle to show; a stored completion takes the place of the number
    // check.
    return claimIO(
        dev, [&] { return dev->completion != nullptr; }, "Invalid IO Handle", errbuf);
}

int devYieldIO(qUSBDevice *dev, char *errbuf)
{
    // Takes no handle: only the code that made the claim may call this. If the device was put in
    // error or taken away during the call, the state is left as it is and the caller gets that
    // refusal.
    qLockGuard g(dev->lock);
    switch (dev->ioState) {
    case Q_IO_REQUEST_OPEN:
        return QERR_AT(QERR_BUSY, errbuf, "Device busy", TAG);
    case Q_IO_IN_CALL:
        dev->ioState = Q_IO_REQUEST_OPEN;
        return 0;
    default:
        return refusal(dev, errbuf);
    }
}

int devStopIO(qUSBDevice *dev, char *errbuf)
{
    qLockGuard g(dev->lock);
    switch (dev->ioState) {
    case Q_IO_REQUEST_OPEN:
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Access violation", TAG);
    case Q_IO_IN_CALL:
        dev->ioState = Q_IO_IDLE;
        return 0;
    default:
        return refusal(dev, errbuf);
    }
}

void devForceStop(qUSBDevice *dev)
{
    qLockEnter(&dev->lock);
    // The lock is dropped for each sleep so that the user can yield or stop, and taken again
    // before the next test. Both ways out of the loop therefore arrive with it held.
    for (int round = 0; round < FORCE_STOP_ROUNDS; round++) {
        if (dev->ioState != Q_IO_IN_CALL && dev->ioState != Q_IO_SERVICE_BUSY)
            break;
        qLockLeave(&dev->lock);
        // Whoever works on the device learns at its next packet that it
        // has to give the device up. A stopped interface has no queues.
        if (dev->hid.io) {
            qPacketQueueSetError(&dev->hid.rxQueue, QERR_NO_DEVICE, "Device need to be stopped");
            qHidNoteArrival(&dev->hid);
        }
        osSleepMs(FORCE_STOP_SLEEP_MS);
        qLockEnter(&dev->lock);
    }
    if (dev->ioState == Q_IO_IN_CALL || dev->ioState == Q_IO_SERVICE_BUSY)
        dbglogf(TAG, __LINE__, "Unable to stop usb device %s because the device is busy (%d:%d)\n",
                dev->identity.serial, dev->presence, dev->ioState);
    // Set even when the user never gave up; its later yield or stop then answers "This device is
    // not available".
    dev->ioState = Q_IO_UNAVAILABLE;
}

void devSetError(qUSBDevice *dev, const char *text)
{
    qLockGuard g(dev->lock);
    // In this state the service pass owns ioState, and overwriting it would take the device from
    // under it.
    if (dev->ioState == Q_IO_SERVICE_BUSY)
        return;
    dbglogf(TAG, __LINE__, "Error %s(%d) : %s\n", dev->identity.serial, dev->ioState, text);
    dev->ioState = Q_IO_ERROR;
    qStrCopyN(dev->errorText, sizeof dev->errorText, text, sizeof dev->errorText - 1);
}

// ------------------------------------------------------------ finding

qUSBDevice *qUSBFindDeviceByRequest(int32_t requestNumber)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx || requestNumber <= 0)
        return nullptr;
    // Numbers that differ by a multiple of Q_REQUEST_DEVICE_HINTS share a slot, so a hint may name
    // another request's device. It counts only once the device's own number matches; otherwise the
    // list is walked and the slot refreshed.
    std::atomic<qUSBDevice *> &hint = ctx->requestDevices[uint32_t(requestNumber) % Q_REQUEST_DEVICE_HINTS];
    if (qUSBDevice *dev = hint.load()) {
        qLockGuard g(dev->lock);
        if (dev->requestNumber == requestNumber)
            return dev;
    }
    for (qUSBDevice *dev = ctx->usbDevices.load(); dev; dev = dev->next) {
        qLockGuard g(dev->lock);
        if (dev->requestNumber == requestNumber) {
            hint.store(dev);
            return dev;
        }
    }
    return nullptr;
}

// ------------------------------------------------------------ operations

int qUSBStartRequest(qRequestHandle *handle, const char *serialOrName, char *errbuf)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return QERR_AT(QERR_NOT_STARTED, errbuf, "API not initialized", TAG);
    if (!handle || !serialOrName)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid argument", TAG);
    qUSBDevice *dev = qUSBFindDevice(serialOrName, Q_FIND_BY_SERIAL | Q_FIND_BY_NAME);
    if (!dev)
        return QERR_AT(QERR_NO_DEVICE, errbuf, "Device not found", TAG);
    *handle = qRequestHandle{};
    {
        // There is no request to claim yet, so the start goes from idle straight to in-call. From
        // here to the final yield a second start answers "Device busy".
        qLockGuard g(dev->lock);
        if (dev->presence != Q_PRESENCE_PLUGGED)
            return QERR_AT(QERR_NO_DEVICE, errbuf, "Device not found", TAG);
        switch (dev->ioState) {
        case Q_IO_IDLE:
            dev->ioState = Q_IO_IN_CALL;
            dev->serviceQuiet.store(false);
            break;
        case Q_IO_UNAVAILABLE:
            return QERR_AT(QERR_NO_DEVICE, errbuf, "This device is not available", TAG);
        case Q_IO_ERROR:
            return storedError(dev, errbuf);
        default:
            return QERR_AT(QERR_BUSY, errbuf, "Device busy", TAG);
        }
    }
    // What the device sent before belongs to no request: it is consumed
    // while the channel is still closed.
    int rc = dispatchNow(dev, errbuf);
    if (rc != 0)
        return rc;
    {
        // Bytes left in rxFifo would be read as part of the new reply, so it is emptied before the
        // request opens. The counter's lock is taken inside the device lock; code that needs both
        // must keep this order.
        qLockGuard g(dev->lock);
        dev->streamState = Q_STREAM_OPENED;
        qFifoClear(&dev->rxFifo);
        clearRequestFields(dev);
        qLockEnter(&ctx->requestLock);
        int32_t number = ++ctx->requestCounter;
        qLockLeave(&ctx->requestLock);
        dev->requestNumber = number;
        ctx->requestDevices[uint32_t(number) % Q_REQUEST_DEVICE_HINTS].store(dev);
        dev->requestDeadline = qTickMs() + REQUEST_DEADLINE_MS;
        handle->kind = Q_REQUEST_USB;
        handle->requestNumber = number;
    }
    return devYieldIO(dev, errbuf);
}

int qUSBSendRequest(qRequestHandle *handle, const uint8_t *bytes, int length, char *errbuf)
{
    qUSBDevice *dev;
    // A null buffer is accepted with length 0; such a call dispatches what has arrived and sends
    // nothing.
    int rc = beginCall(handle, length == 0 || (length > 0 && bytes), CallClaim::ANY, &dev, errbuf);
    if (rc != 0)
        return rc;
    int32_t state = streamStateOf(dev);
    if (state != Q_STREAM_OPENED && state != Q_STREAM_DATA_SENT) {
        devYieldIO(dev, nullptr);
        return QERR_AT(QERR_IO, errbuf, "Connection closed", TAG);
    }
    if (length == 0)
        return devYieldIO(dev, errbuf);
    // The close reads this state to decide whether the device is owed a TCP_CLOSE.
    setStreamState(dev, Q_STREAM_DATA_SENT);
    for (int pos = 0; pos < length;) {
        // What is left in the current packet after a stream header. From an empty packet, 150
        // bytes go out as 62, 62 and 26.
        int room = USB_PACKET_SIZE - dev->txFill - USB_STREAM_HEADER_SIZE;
        if (room < 1) {
            rc = qUSBFlushTx(dev, errbuf);
            if (rc != 0)
                return sendFailed(dev, rc, errbuf);
            continue;
        }
        int n = length - pos;
        if (n > room)
            n = room;
        if (n > USB_MAX_STREAM_DATA)
            n = USB_MAX_STREAM_DATA;
        // The data goes in behind the space for the header, and before the call, because
        // qUSBPutStream is given only the length.
        memcpy(dev->txPacket + dev->txFill + USB_STREAM_HEADER_SIZE, bytes + pos, size_t(n));
        rc = qUSBPutStream(dev, TCP_DATA, n, errbuf);
        if (rc != 0)
            return sendFailed(dev, rc, errbuf);
        pos += n;
    }
    // The last packet is usually part full and would otherwise wait for a later flush.
    rc = qUSBFlushTx(dev, errbuf);
    if (rc != 0)
        return sendFailed(dev, rc, errbuf);
    rc = devYieldIO(dev, errbuf);
    return rc < 0 ? rc : length;
}

int qUSBReadReply(qRequestHandle *handle, uint8_t *buffer, int maximum, char *errbuf)
{
    qUSBDevice *dev;
    int rc = beginCall(handle, maximum == 0 || (maximum > 0 && buffer), CallClaim::SYNC_ONLY, &dev, errbuf);
    if (rc != 0)
        return rc;
    // The FIFO is asked for a 16-bit count: a maximum of 70000 becomes 65535, where a bare cast
    // would give 4464.
    uint16_t want = uint16_t(maximum > 0xFFFF ? 0xFFFF : maximum);
    int n = want ? qFifoTake(&dev->rxFifo, buffer, want) : 0;
    rc = devYieldIO(dev, errbuf);
    return rc < 0 ? rc : n;
}

int qUSBReplyEnded(qRequestHandle *handle, char *errbuf)
{
    qUSBDevice *dev;
    int rc = beginCall(handle, true, CallClaim::SYNC_ONLY, &dev, errbuf);
    if (rc != 0)
        return rc;
    int ended = 0;
    {
        qLockGuard g(dev->lock);
        // Both conditions are needed: a device may close while reply bytes still wait, and an
        // empty FIFO alone only means that nothing more has come yet.
        if (qFifoUsedBytes(&dev->rxFifo) == 0 && dev->streamState == Q_STREAM_DEVICE_CLOSED) {
            dev->requestFlags |= Q_REQUEST_REPLY_ENDED;
            ended = 1;
        }
    }
    rc = devYieldIO(dev, errbuf);
    return rc < 0 ? rc : ended;
}

int qUSBClose(qRequestHandle *handle, char *errbuf)
{
    qUSBDevice *dev;
    int rc = deviceOf(handle, &dev, errbuf);
    if (rc != 0)
        return rc;
    int32_t state = streamStateOf(dev);
    // CLOSING counts as closed too, since a close that timed out leaves the stream in that state.
    if (state == Q_STREAM_CLOSED || state == Q_STREAM_CLOSING) {
        dbglogf(TAG, __LINE__, "qUsb double-close");
        return 0;
    }
    rc = claimForCall(dev, handle, errbuf);
    if (rc < 0)
        return rc;

    // Failures below are collected here and stored in the device; devStopIO then finds it in error
    // and hands that text to errbuf.
    char err[Q_ERRMSG_SIZE] = "";
    bool failed = false;
    if (dev->txFill >= USB_WALK_END && qUSBFlushTx(dev, err) != 0) {
        dbglogf(TAG, __LINE__, "Unable to flush pending data\n");
        failed = true;
    }
    // A request on which nothing was sent, and which the device did not close, ends without a
    // TCP_CLOSE.
    if (!failed && (state == Q_STREAM_DATA_SENT || state == Q_STREAM_DEVICE_CLOSED)) {
        if (qUSBPutStream(dev, TCP_CLOSE, 0, err) != 0) {
            dbglogf(TAG, __LINE__, "Unable to send connection close\n");
            failed = true;
        } else if (qUSBFlushTx(dev, err) != 0) {
            dbglogf(TAG, __LINE__, "Unable to flush connection close\n");
            failed = true;
        }
    }
    if (failed) {
        devSetError(dev, err);
        setStreamState(dev, Q_STREAM_CLOSED);
    } else if (state == Q_STREAM_DATA_SENT) {
        // The device has not closed its side: its TCP_CLOSE answers ours.
        setStreamState(dev, Q_STREAM_CLOSING);
        uint64_t deadline = qTickMs() + DEVICE_CLOSE_ACK_WAIT_MS;
        // Dispatching the device's TCP_CLOSE is what ends this loop; any other stream that arrives
        // is handled and the wait goes on until the same deadline.
        while (streamStateOf(dev) != Q_STREAM_CLOSED) {
            if (qTickMs() >= deadline) {
                dbglogf(TAG, __LINE__, "qUSBClose without device ack\n");
                devSetError(dev, "qUSBClose without device ack");
                break;
            }
            if (qPacketDispatchReceive(dev, deadline, err) != 0) {
                devSetError(dev, err);
                break;
            }
        }
    } else {
        setStreamState(dev, Q_STREAM_CLOSED);
    }
    {
        // Done after a failure as well, so that no unread bytes or completion outlive the request.
        qLockGuard g(dev->lock);
        qFifoClear(&dev->rxFifo);
        clearRequestFields(dev);
    }
    handle->kind = Q_REQUEST_CLOSED;
    // Makes the device idle, unless a failure above put it in error; then the state stays and the
    // stored error is returned.
    rc = devStopIO(dev, errbuf);
    char serial[sizeof dev->identity.serial];
    {
        qLockGuard g(dev->lock);
        // Copied under the lock so that the log pull can run without it.
        memcpy(serial, dev->identity.serial, sizeof serial);
    }
    if (qDeviceLogPullsDue())
        qDeviceLogPullBySerial(serial);
    return rc;
}
