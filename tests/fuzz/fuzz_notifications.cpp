// libFuzzer target: whatever a device says in its notification and
// timed-report streams, the decoders read nothing beyond the stream, hand
// the callbacks only records they can read whole, and keep the pages
// consistent, also once the hash table has filled up with what earlier
// inputs named.
//
// Input: byte 0 selects the stream (bits 0-1: DEVICE_NOTIFICATION,
// DEVICE_NOTIFICATION_V2, TIMED_REPORT, TIMED_REPORT_V2; bit 2: the
// decoded timed-report callback is set; bit 3: the second device sends);
// the rest, at most 62 bytes, is the stream data, handed over in a buffer
// of exactly its size. Two plugged devices are known: FUZZDEV1-00001 and
// FUZZDEV2-00002, each with functions at indexes 0 to 3.
#include "qapi/qapi.h"
#include "qapi/qhash.h"
#include "qapi/qstream_notify.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

volatile uint8_t sink;

void readBytes(const void *data, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; i++)
        sink = uint8_t(sink + p[i]);
}

void onRaw(const qNotificationRecord *rec) { readBytes(rec, sizeof *rec); }
void onRawTimed(qDeviceHandle, const uint8_t *data, int length)
{
    if (length < 0 || length > 62)
        __builtin_trap();
    readBytes(data, size_t(length));
}
void onTimed(qFunctionHandle, double, const uint8_t *data, int length, double)
{
    if (length < 2 || length > 17)
        __builtin_trap();
    readBytes(data, size_t(length));
}
void onValue(qFunctionHandle, const char *value)
{
    if (value)
        readBytes(value, strlen(value));
}
void onDevice(qDeviceHandle) {}

qUSBDevice *devices[2];

qUSBDevice *addDevice(qApiContext *ctx, const char *serial)
{
    qUSBDevice *dev = qUSBDeviceCreate();
    qStrCopy(dev->identity.serial, sizeof dev->identity.serial, serial);
    dev->identity.vendorId = 0xF055;
    dev->identity.deviceId = 0x42;
    dev->identity.interfaceCount = 1;
    dev->presence = Q_PRESENCE_PLUGGED;
    dev->ioState = Q_IO_IDLE;
    dev->next = ctx->usbDevices.load();
    ctx->usbDevices.store(dev);
    qHashRef ref = qHashInternString(serial);
    qApiDeviceAppeared(nullptr, Q_DEVICE_INDEX_UNKNOWN, ref, Q_REF_EMPTY, Q_REF_EMPTY, 0x42,
                       qHashLocalUrl(uint16_t(ref)), 0);
    const char *ids[] = {"temperature1", "relay1", "led1", "anButton1"};
    for (int i = 0; i < 4; i++)
        qApiFunctionNotice(serial, ids[i], "", i & 1, i, nullptr);
    return dev;
}

void setUp()
{
    char err[Q_ERRMSG_SIZE];
    if (qApiStartup(0, err) != 0)
        __builtin_trap();
    qApiContext *ctx = qApiCtx.load();
    qApiSetRawNotificationCallback(onRaw);
    qApiSetRawTimedReportCallback(onRawTimed);
    qApiSetRawTimedReportV2Callback(onRawTimed);
    qApiSetFunctionValueCallback(onValue);
    qApiSetDeviceArrivalCallback(onDevice);
    qApiSetDeviceRemovalCallback(onDevice);
    qApiSetDeviceChangeCallback(onDevice);
    qApiSetDeviceConfigChangeCallback(onDevice);
    devices[0] = addDevice(ctx, "FUZZDEV1-00001");
    devices[1] = addDevice(ctx, "FUZZDEV2-00002");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setUp(), true);
    (void)ready;
    if (size < 1)
        return 0;
    uint8_t select = data[0];
    size_t n = size - 1 > 62 ? 62 : size - 1;
    std::vector<uint8_t> stream(data + 1, data + 1 + n); // exactly the stream's bytes
    qUSBDevice *dev = devices[(select >> 3) & 1];
    qApiSetTimedReportCallback(select & 4 ? onTimed : nullptr);
    switch (select & 3) {
    case 0:
        qUSBDecodeNotification(dev, stream.data(), int(n), false);
        break;
    case 1:
        qUSBDecodeNotification(dev, stream.data(), int(n), true);
        break;
    case 2:
        qUSBDecodeTimedReport(dev, stream.data(), int(n), 1);
        break;
    default:
        qUSBDecodeTimedReportV2(dev, stream.data(), int(n));
        break;
    }
    return 0;
}
