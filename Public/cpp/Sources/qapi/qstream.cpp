/*
 * Carries streams in both directions over a device's USB packets. qUSBResetDevice has to run
 * first: it starts the I/O and sets the packet number and acknowledge delay that qUSBNextPacket
 * relies on. On the way in, qPacketDispatchReceive walks one packet at a time, putting request
 * bytes into rxFifo and handing notifications and timed reports to the registered consumers. On
 * the way out, qUSBPutStream gathers streams in txPacket until qUSBFlushTx queues a copy for the
 * I/O thread. The position in the current packet and the fill level stay in the device record
 * between calls, so an interrupted walk or a part-filled packet is resumed.
 */
#include "qapi/qstream.h"
#include "qapi/qlimits.h"

#include "qapi/qapi.h"
#include "qapi/qbytes.h"

#include <atomic>
#include <cstring>

namespace {

const char *const TAG = "qstream";

constexpr int MAX_CONFIG_DROPS = 10; // the next one ends the device's session

std::atomic<decltype(qStreamConsumers::notification)> notificationConsumer{nullptr};
std::atomic<decltype(qStreamConsumers::timedReport)> timedReportConsumer{nullptr};

uint32_t detectFlags()
{
    qApiContext *ctx = qApiCtx.load();
    return ctx ? ctx->detectFlags.load() : 0;
}

// Sets the flag for the whole context, not for one device, so later resets of other devices see it
// too. Without a context nothing is recorded.
void setGuessReset()
{
    if (qApiContext *ctx = qApiCtx.load())
        ctx->detectFlags.fetch_or(Q_GUESS_RESET);
}

// Logs a version of the device that the library accepts but that is not
// the one it was made for.
void checkVersion(const char *serial, uint16_t version)
{
    if (version >> 8 != 0x02)
        return;
    // 0x0207 passes silently only while no reset has been guessed; once Q_GUESS_RESET is set, the
    // same version is logged.
    bool silent = version == 0x0208 || version == 0x0209 || (version == 0x0207 && !(detectFlags() & Q_GUESS_RESET));
    if (silent)
        return;
    if (version <= USB_HOST_PROTOCOL_VERSION)
        dbglogf(TAG, __LINE__, "Device %s is using an older protocol, consider upgrading the device firmware\n",
                serial);
    else
        dbglogf(TAG, __LINE__, "Device %s is using a newer protocol, consider upgrading your Tessaline library\n",
                serial);
}

// Logs the receive queue after a packet number broke the sequence.
void logQueueState(qHidInterface *hid, uint8_t badNumber)
{
    qPacketQueue *q = &hid->rxQueue;
    // Held over the whole walk, so that the links, the counters and the error text belong to one
    // state of the queue.
    qLockEnter(&q->lock);
    dbglogf(TAG, __LINE__, "PKTs: %dpkts (%lld in / %lld out)\n", q->count, static_cast<long long>(q->pushed),
            static_cast<long long>(q->popped));
    dbglogf(TAG, __LINE__, "PKTs: start %x stop =%X\n", unsigned(reinterpret_cast<uintptr_t>(q->head)),
            unsigned(reinterpret_cast<uintptr_t>(q->tail)));
    if (q->errorCode)
        dbglogf(TAG, __LINE__, "PKTs: state = %s\n", q->errorText);
    int walked = 0;
    // The offending packet is already off the queue, so its number seeds the check: after a bad 5
    // the first queued packet should be 6, or 5 again.
    uint8_t previous = badNumber;
    for (qPacketNode *n = q->head; n; n = n->next, walked++) {
        const uint8_t *p = n->packet.data;
        // Configuration packets stand outside the numbering, but the loop's increment still counts
        // them, as the comparison with q->count needs.
        if (usbHeaderKind(p) == USB_KIND_CONFIG)
            continue;
        uint8_t number = usbHeaderNumber(p);
        uint8_t expected = uint8_t((previous + 1) & 7);
        if (number != expected && number != previous)
            dbglogf(TAG, __LINE__, "PKTs: invalid pkt %d (no=%d should be %d\n", walked, number, expected);
        previous = number;
    }
    if (walked != q->count)
        dbglogf(TAG, __LINE__, "PKTs: invalid pkt count has %d report %d\n", walked, q->count);
    qLockLeave(&q->lock);
}

void freeRxPacket(qUSBDevice *dev)
{
    qPacketNodeFree(dev->rxPacket);
    dev->rxPacket = nullptr;
    dev->rxPosition = Q_RX_POSITION_NONE;
}

// Takes the next packet into rxPacket. 1 when there is one, 0 when none
// came before deadline, or an error code.
int takeNextPacket(qUSBDevice *dev, uint64_t deadline, char *errbuf)
{
    // Releases the old packet before anything else, so pointers into it end here. When no new one
    // comes, rxPacket stays null and the next dispatch asks again.
    freeRxPacket(dev);
    qPacketNode *node = nullptr;
    int rc = qUSBNextPacket(dev, &node, deadline, errbuf);
    if (rc != 0)
        return rc;
    if (!node)
        return 0;
    dev->rxPacket = node;
    dev->rxPosition = 0;
    return 1;
}

// Request-channel bytes into rxFifo; -8 when they do not all fit.
int putRequestBytes(qUSBDevice *dev, const uint8_t *data, int size, char *errbuf)
{
    // The dispatcher holds a stream back until the FIFO has room for it, so a short put here means
    // that this rule was broken.
    if (size > 0 && qFifoPut(&dev->rxFifo, data, uint16_t(size)) != size)
        return QERR_AT(QERR_IO, errbuf, "FIFO overrun", TAG);
    return 0;
}

} // namespace

// ------------------------------------------------------------ record

qUSBDevice *qUSBDeviceCreate()
{
    auto *dev = new qUSBDevice();
    qLockCreate(&dev->lock);
    qLockCreate(&dev->identityLock);
    // The record owns this buffer; qFifoSetup is only given it, and qUSBDeviceFree deletes it.
    qFifoSetup(&dev->rxFifo, new uint8_t[Q_USB_RX_FIFO_SIZE], Q_USB_RX_FIFO_SIZE);
    qUSBResetPacketState(dev);
    return dev;
}

void qUSBDeviceFree(qUSBDevice *dev)
{
    if (!dev)
        return;
    freeRxPacket(dev);
    delete[] dev->childMap;
    delete dev->movedTo;
    // Fetched before the cleanup, so that the delete does not depend on what qFifoCleanup leaves
    // in the FIFO's fields.
    uint8_t *buffer = dev->rxFifo.buffer;
    qFifoCleanup(&dev->rxFifo);
    delete[] buffer;
    qLockDelete(&dev->identityLock);
    qLockDelete(&dev->lock);
    delete dev;
}

void qUSBSetPresence(qUSBDevice *dev, int32_t presence)
{
    qLockGuard g(dev->identityLock);
    dev->presence = presence;
}

// Drops the packet being walked and any streams gathered but not yet flushed. rxFifo, streamState
// and lastPacketNumber are left as they are.
void qUSBResetPacketState(qUSBDevice *dev)
{
    dev->serviceQuiet.store(false);
    freeRxPacket(dev);
    dev->txPacket = dev->txBuffer;
    dev->txFill = 0;
}

// ------------------------------------------------------------ reset and start

int qUSBResetDevice(qUSBDevice *dev, char *errbuf)
{
    qHidInterface *hid = &dev->hid;
    const char *serial = hid->serial;
    // A failure here returns directly. From the next step on, each failure goes through the fail
    // label, which stops the I/O started here.
    int rc = qHidStartIO(hid, errbuf);
    if (rc != 0)
        return rc;

    qUSBPacket reset{};
    // The host's version goes out low byte first at offset 2, the same place and order in which
    // the reply's version is read below.
    const uint8_t resetBytes[] = {0x00, 0xF9, USB_HOST_PROTOCOL_VERSION & 0xFF, USB_HOST_PROTOCOL_VERSION >> 8, 0x01};
    memcpy(reset.data, resetBytes, sizeof resetBytes);
    qUSBPacket reply{};
    // Declared ahead of the first goto, because C++ forbids jumping past an initialisation into
    // its scope. The start step has its own block for the same reason.
    uint8_t requestedDelay = 0;
    bool guessing;
    {
        // A start thread reads it while the merge may set other flags.
        qLockGuard g(dev->lock);
        guessing = dev->flags & Q_USBDEV_GUESS_RESET;
    }

    rc = qUSBSendPacket(hid, &reset, errbuf);
    if (rc != 0)
        goto fail;
    rc = qUSBWaitConfigPacket(hid, USB_CONF_RESET, &reply, guessing ? GUESSED_RESET_WAIT_S : RESET_WAIT_S, errbuf);
    // With guessing on, silence is taken as a completed reset and the device is assumed to speak
    // the host's own version. Without it, silence is a failure.
    if (rc == QERR_TIMED_OUT && guessing) {
        setGuessReset();
        hid->protocolVersion = USB_HOST_PROTOCOL_VERSION;
        dbglogf(TAG, __LINE__, "Guess USB reset packet\n");
        osSleepMs(10);
    } else if (rc != 0) {
        // Whatever went wrong in the wait, the caller sees QERR_TIMED_OUT.
        rc = QERR_AT(QERR_TIMED_OUT, errbuf, "Device does not respond to reset", TAG);
        goto fail;
    } else {
        uint16_t version = le16(reply.data + 2);
        hid->protocolVersion = version;
        // Only the high byte decides: 0x02FF gives 2 and goes on, 0x0300 gives 3 and is refused.
        if (version >> 8 >= 0x03) {
            dbglogf(TAG, __LINE__,
                    "Tessaline library is too old (using 0x%x, need 0x%x) to handle device %s, please upgrade your "
                    "Tessaline library\n",
                    USB_HOST_PROTOCOL_VERSION, version, serial);
            rc = QERR_AT(QERR_VERSION, errbuf, "Library is too old to handle this device", TAG);
            goto fail;
        }
        checkVersion(serial, version);
        QASSERT(TAG, reply.data[5] == 0);
        if (reply.data[6] != 1) {
            rc = QERR_AT(QERR_VERSION, errbuf, "Multiples USB interface are no more supported", TAG);
            goto fail;
        }
    }

    {
        hid->interfaceNumber = 0;
        // The flag is context-wide, so a device that did answer its reset is also asked for
        // acknowledgements once another one had to be guessed, provided its version is at least
        // the host's.
        if ((detectFlags() & Q_GUESS_RESET) && hid->protocolVersion >= USB_HOST_PROTOCOL_VERSION)
            requestedDelay = USB_GUESSED_ACK_DELAY;
        dev->ackDelay = requestedDelay;
        qUSBPacket start{};
        const uint8_t startBytes[] = {0x08, 0xF9, 0x01, requestedDelay};
        memcpy(start.data, startBytes, sizeof startBytes);
        rc = qUSBSendPacket(hid, &start, errbuf);
        if (rc != 0)
            goto fail;
        rc = qUSBWaitConfigPacket(hid, USB_CONF_START, &reply, START_WAIT_S, errbuf);
        if (rc != 0)
            goto fail;
        if (requestedDelay) {
            // The device has the last word: its reply replaces the requested delay, and a reply of
            // 0 turns the acknowledgements in qUSBNextPacket off.
            dev->ackDelay = reply.data[3];
            dbglogf(TAG, __LINE__, "Activate USB pkt ack (%dms)\n", dev->ackDelay);
        }
        // The start reply seeds the sequence: if it carries 7, the first stream packet must carry
        // 0.
        dev->lastPacketNumber = usbHeaderNumber(reply.data);
        if (reply.data[2] != 0) {
            rc = QERR_AT(QERR_VERSION, errbuf, "Device has not been started correctly", TAG);
            goto fail;
        }
    }
    return 0;

fail:
    dbglogf(TAG, __LINE__, "Closing partially opened device %s\n", serial);
    qHidStopIO(hid);
    return rc;
}

// ------------------------------------------------------------ received packets

int qUSBNextPacket(qUSBDevice *dev, qPacketNode **packet, uint64_t deadline, char *errbuf)
{
    *packet = nullptr;
    qHidInterface *hid = &dev->hid;
    int configDropped = 0;
    for (;;) {
        qPacketNode *node = nullptr;
        // The queue is tried before the clock, so a deadline already past, such as 0, still
        // delivers what is waiting and merely rules out sleeping.
        int rc = qPacketQueuePop(&hid->rxQueue, &node, errbuf);
        if (rc != 0)
            return rc;
        if (!node) {
            uint64_t now = qTickMs();
            if (now >= deadline)
                return 0;
            // The deadline runs on qTickMs, which need not move with the
            // event's own timer (tests run it fast): look again often.
            uint64_t left = deadline - now;
            osEventWait(hid->rxQueue.notEmpty, uint32_t(left < NEXT_PACKET_SLICE_MS ? left : NEXT_PACKET_SLICE_MS));
            continue;
        }
        const uint8_t *p = node->packet.data;
        uint8_t number = usbHeaderNumber(p);
        if (dev->ackDelay > 0) {
            // Every popped packet is acknowledged, configuration packets
            // and repetitions included: the device only needs to hear it.
            qUSBPacket ack{};
            const uint8_t ackBytes[] = {0x28, 0x08, META_PACKET_ACK, number, 0x00, 0xE8};
            memcpy(ack.data, ackBytes, sizeof ackBytes);
            rc = qUSBQueuePacket(hid, &ack, errbuf);
            if (rc != 0) {
                // The node has not been handed over yet, so it is still this function's to free.
                qPacketNodeFree(node);
                return rc;
            }
        }
        if (usbHeaderKind(p) == USB_KIND_CONFIG) {
            qPacketNodeFree(node);
            // The count is local to one call: ten configuration packets are dropped, the eleventh
            // fails, and the next call starts again from zero.
            if (++configDropped > MAX_CONFIG_DROPS) {
                dbglogf(TAG, __LINE__, "Too many packets dropped, disable %s\n", hid->serial);
                return QERR_AT(QERR_IO, errbuf, "Too many packets dropped", TAG);
            }
            continue;
        }
        if (number == dev->lastPacketNumber) {
            qPacketNodeFree(node); // a repetition
            continue;
        }
        // Numbers run modulo 8, so 0 follows 7. The caller takes ownership of the node.
        if (number == ((dev->lastPacketNumber + 1) & 7)) {
            dev->lastPacketNumber = number;
            *packet = node;
            return 0;
        }
        // A gap, for example 5 after 3. lastPacketNumber keeps its old value, so the sequence is
        // not picked up again at the new number.
        logQueueState(hid, number);
        qPacketNodeFree(node);
        return QERR_AT(QERR_IO, errbuf, "Missing Packet", TAG);
    }
}

// ------------------------------------------------------------ outgoing streams

int qUSBPutStream(qUSBDevice *dev, uint8_t type, int size, char *errbuf)
{
    const char *serial = dev->hid.serial;
    // The payload must already lie in txPacket, just behind the place for its header; this
    // function writes the header alone and advances txFill over both. A refused stream leaves
    // txFill unchanged.
    if (size < 0 || dev->txFill + USB_STREAM_HEADER_SIZE + size > USB_PACKET_SIZE) {
        dbglogf(TAG, __LINE__, "Buffer overrun detected on (%s)\n", serial);
        dbglogf(TAG, __LINE__, "unable to append data proto=%d (%d + %d + %d <= %d) (%s)\n", type, dev->txFill,
                USB_STREAM_HEADER_SIZE, size, USB_PACKET_SIZE, serial);
        return QERR_AT(QERR_IO, errbuf, "buffer overrun", TAG);
    }
    usbWriteHeader(dev->txPacket + dev->txFill, type, uint8_t(size), USB_KIND_STREAM);
    dev->txFill = uint8_t(dev->txFill + USB_STREAM_HEADER_SIZE + size);
    // A packet filled this far is queued at once; a shorter one waits for more streams or for an
    // explicit qUSBFlushTx.
    if (dev->txFill >= USB_WALK_END)
        return qUSBFlushTx(dev, errbuf);
    return 0;
}

int qUSBFlushTx(qUSBDevice *dev, char *errbuf)
{
    if (dev->txFill == 0)
        return 0;
    uint8_t *p = dev->txPacket;
    int fill = dev->txFill;
    // The padding's size is what remains after its own header, so it ends exactly at the packet's
    // end; with just a header's room left, it is 0. Only the local fill moves, so after a failed
    // flush new streams can overwrite the padding.
    if (USB_PACKET_SIZE - fill >= USB_STREAM_HEADER_SIZE) {
        usbWriteHeader(p + fill, STREAM_PADDING, uint8_t(USB_PACKET_SIZE - fill - USB_STREAM_HEADER_SIZE),
                       USB_KIND_STREAM);
        fill += USB_STREAM_HEADER_SIZE;
    }
    // What lies behind the last header would otherwise be whatever an
    // earlier packet left there, such as the text of another request.
    memset(p + fill, 0, size_t(USB_PACKET_SIZE - fill));
    qUSBPacket packet;
    memcpy(packet.data, p, USB_PACKET_SIZE);
    // Queued: the I/O thread writes it behind the packets before it, and a
    // failure reaches this device's user at its next send or dispatch.
    int rc = qUSBQueuePacket(&dev->hid, &packet, errbuf);
    // On failure the gathered streams stay in place and a later flush sends them again.
    if (rc == 0)
        dev->txFill = 0;
    return rc;
}

int qUSBPutClock(qUSBDevice *dev, int64_t utcMs, char *errbuf)
{
    // A clock that does not fit is left out, not treated as an error: 0 means not added, 1 added,
    // and a negative value is an error.
    if (dev->txFill + USB_STREAM_HEADER_SIZE + META_CLOCK_SIZE > USB_PACKET_SIZE)
        return 0;
    uint32_t seconds = uint32_t(utcMs / 1000);
    // The payload is written before qUSBPutStream is called, since that call may flush the packet
    // immediately.
    uint8_t *d = dev->txPacket + dev->txFill + USB_STREAM_HEADER_SIZE;
    d[0] = META_CLOCK;
    putLe32(d + 1, seconds);
    // Units of 4 ms make the fraction fit one byte: 1500 ms gives 1 second and 125, and the
    // largest fraction, 999, gives 249.
    d[5] = uint8_t((utcMs % 1000) / 4);
    int rc = qUSBPutStream(dev, META, META_CLOCK_SIZE, errbuf);
    return rc < 0 ? rc : 1;
}

// ------------------------------------------------------------ dispatch

void qStreamSetConsumers(const qStreamConsumers *consumers)
{
    // Null clears both consumers, and their streams are then skipped. The two stores are separate,
    // so a dispatch running meanwhile may see one new and one old consumer.
    notificationConsumer.store(consumers ? consumers->notification : nullptr);
    timedReportConsumer.store(consumers ? consumers->timedReport : nullptr);
}

bool qPacketDispatchPending(const qUSBDevice *dev)
{
    // Also true while a walk is held up by a full rxFifo; dispatching then makes no progress until
    // the FIFO is read.
    return (dev->rxPacket && dev->rxPosition < USB_WALK_END) || qPacketQueueReady(&dev->hid.rxQueue);
}

int qPacketDispatchReceive(qUSBDevice *dev, uint64_t deadline, char *errbuf)
{
    // The caller's deadline matters only here, when no packet is in hand; otherwise the walk
    // resumes at rxPosition.
    if (!dev->rxPacket || dev->rxPosition >= USB_WALK_END) {
        int rc = takeNextPacket(dev, deadline, errbuf);
        if (rc <= 0)
            return rc;
    }
    for (;;) {
        const uint8_t *header = dev->rxPacket->packet.data + dev->rxPosition;
        uint8_t type = usbHeaderType(header);
        int size = usbHeaderSize(header);
        int room = USB_PACKET_SIZE - dev->rxPosition - USB_STREAM_HEADER_SIZE;
        if (size > room) {
            // Walked all the same, but never past the packet's end.
            QASSERT(TAG, size <= room);
            dbglogf(TAG, __LINE__, "Stream of %d bytes from %s cut to %d at the packet end\n", size, dev->hid.serial,
                    room);
            size = room;
        }
        // The test is strict: a 20-byte stream needs 21 bytes free. rxPosition has not moved, so
        // the next call meets the same stream again and nothing is lost.
        if (qFifoFreeSpace(&dev->rxFifo) <= size)
            return 0; // wait for room; later streams of every type wait too
        const uint8_t *data = header + USB_STREAM_HEADER_SIZE;
        // A stream is always shorter than the packet, so at least one zero follows the data in the
        // copy. Consumers get this local buffer, which is gone after the iteration.
        uint8_t copy[USB_PACKET_SIZE] = {};
        memcpy(copy, data, size_t(size));
        int rc = 0;
        switch (type) {
        case TCP_DATA:
            // In other states the bytes are dropped without an error, so late data does not reach
            // the next request.
            if (dev->streamState == Q_STREAM_OPENED || dev->streamState == Q_STREAM_DATA_SENT)
                rc = putRequestBytes(dev, data, size, errbuf);
            break;
        case TCP_CLOSE:
            if (dev->streamState == Q_STREAM_OPENED || dev->streamState == Q_STREAM_DATA_SENT) {
                // A close can carry the last bytes of the answer, so they are stored before the
                // state changes.
                rc = putRequestBytes(dev, data, size, errbuf);
                dev->streamState = Q_STREAM_DEVICE_CLOSED;
            } else if (dev->streamState == Q_STREAM_CLOSING) {
                // The host was already closing, so the device's close completes it; any bytes that
                // come with it are ignored.
                dev->streamState = Q_STREAM_CLOSED;
            }
            break;
        case DEVICE_NOTIFICATION:
        case DEVICE_NOTIFICATION_V2:
            if (auto consume = notificationConsumer.load())
                consume(dev, copy, size, type == DEVICE_NOTIFICATION_V2);
            break;
        case TIMED_REPORT:
        case TIMED_REPORT_V2:
            if (auto consume = timedReportConsumer.load())
                consume(dev, copy, size, type == TIMED_REPORT ? 1 : 2);
            break;
        case STREAM_PADDING:
        case META:
            break;
        default:
            // The size in the header is enough to step over an unknown type, so the streams behind
            // it are still handled.
            dbglogf(TAG, __LINE__, "Stream of unknown type %d from %s skipped\n", type, dev->hid.serial);
            break;
        }
        if (rc != 0)
            return rc;
        dev->rxPosition = uint8_t(dev->rxPosition + USB_STREAM_HEADER_SIZE + size);
        if (dev->rxPosition >= USB_WALK_END) {
            // Deadline 0 drains the packets already queued without waiting; an empty queue ends
            // the call with 0.
            rc = takeNextPacket(dev, 0, errbuf);
            if (rc <= 0)
                return rc;
        }
    }
}
