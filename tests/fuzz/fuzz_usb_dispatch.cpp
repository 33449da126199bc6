// libFuzzer target: whatever bytes a USB device sends, the receive side
// (packet numbering, the stream walk, flow control, the request channel,
// the configuration-packet wait) neither reads out of bounds nor hangs.
//
// Input: byte 0 the request stream state (mod 5), byte 1 the last packet
// number, byte 2 how full the receive FIFO starts (x 32 bytes), byte 3
// bit 0: wait for a configuration packet first; then 64-byte packets as
// the device sent them (the last one zero-padded).
#include "qapi/qstream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Consumers read every byte they are given, so that a copy that were too
// short would show under AddressSanitizer.
volatile uint8_t sink;

void readAll(const uint8_t *data, int size)
{
    if (size < 0 || size > 62)
        __builtin_trap();
    for (int i = 0; i < 64; i++)
        sink = uint8_t(sink + data[i]);
    for (int i = size; i < 64; i++)
        if (data[i] != 0)
            __builtin_trap(); // bytes past the stream must read as zero
}

void onNotification(qUSBDevice *, const uint8_t *data, int size, bool) { readAll(data, size); }
void onTimedReport(qUSBDevice *, const uint8_t *data, int size, int) { readAll(data, size); }

const qStreamConsumers consumers = {onNotification, onTimedReport};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    qStreamSetConsumers(&consumers);
    qUSBDevice *dev = qUSBDeviceCreate();
    qPacketQueueSetup(&dev->hid.rxQueue);
    qPacketQueueSetup(&dev->hid.txQueue);
    memcpy(dev->hid.serial, "FUZZDEV1-00001", 15);
    dev->streamState = data[0] % 5;
    dev->lastPacketNumber = data[1] & 7;
    static uint8_t filler[Q_USB_RX_FIFO_SIZE];
    qFifoPut(&dev->rxFifo, filler, uint16_t(data[2] * 32));
    bool waitConfig = data[3] & 1;
    data += 4;
    size -= 4;
    int packets = 0;
    for (size_t pos = 0; pos < size && packets < 512; pos += 64, packets++) {
        qUSBPacket p{};
        memcpy(p.data, data + pos, size - pos < 64 ? size - pos : 64);
        qPacketQueuePush(&dev->hid.rxQueue, &p, nullptr);
    }
    char err[Q_ERRMSG_SIZE];
    if (waitConfig) {
        qUSBPacket reply;
        qUSBWaitConfigPacket(&dev->hid, USB_CONF_RESET, &reply, 0, err);
    }
    // Dispatch until an error or until nothing moves any more, draining the
    // FIFO between rounds as a reader of the request channel would.
    for (int round = 0; round < 2 * packets + 4; round++) {
        int rc = qPacketDispatchReceive(dev, 0, err);
        if (rc != 0)
            break;
        qFifoTake(&dev->rxFifo, nullptr, 4096);
        if (!dev->rxPacket && dev->hid.rxQueue.count == 0)
            break;
    }
    qUSBResetPacketState(dev);
    qPacketQueueRelease(&dev->hid.rxQueue);
    qPacketQueueRelease(&dev->hid.txQueue);
    qUSBDeviceFree(dev);
    return 0;
}
