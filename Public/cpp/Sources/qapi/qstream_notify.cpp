/*
 * Decodes what USB devices send as notifications and timed reports, updates the device and
 * function directories, and calls the host's callbacks. qUSBInstallDecoders registers the two
 * entry points with the stream layer. A notification is copied to a zero-filled record and goes to
 * decodeFull or decodeCompact by its first byte; both end in the qApi notice functions, which
 * update the directory first and call the value callback after. Timed reports are walked entry by
 * entry, with the last time reference kept in the device's slot. Locks are held for short blocks,
 * though the value and configuration callbacks run under their own callback locks.
 */
#include "qapi/qstream_notify.h"

#include "qapi/qbytes.h"
#include "qapi/qhash.h"
#include "qapi/qstream_list.h"

#include <cstring>

namespace {

const char *const TAG = "qstream";

// Full-form notification types.
enum : uint8_t {
    NOTE_LOGICAL_NAME = 0,
    NOTE_PRODUCT_NAME = 1,
    NOTE_CHILD = 2,
    NOTE_FIRMWARE = 3,
    NOTE_FUNCTION_SHORT = 4,
    NOTE_FUNCTION_VALUE = 5,
    NOTE_STREAM_READY = 6,
    NOTE_LOG_PENDING = 7,
    NOTE_FUNCTION_NAME = 8,
    NOTE_UNUSED = 9,
    // decodeFull drops types above this one, so a type added after it must also move that test.
    NOTE_CONFIG_CHANGE = 10,
};

// Offsets of the full form's fields (the record keeps the device's layout).
constexpr int OFF_TEXT = 21;
constexpr int OFF_BASE_TYPE = 40;
// What starts here depends on the type: the beacon state, a child's presence, a function's logical
// name or the six value bytes.
constexpr int OFF_DATA = 41;
constexpr int OFF_CHILD_INDEX = 42;
constexpr int OFF_VENDOR = 43;
constexpr int OFF_DEVICE_ID = 45;
constexpr int OFF_FUNCTION_INDEX = 61;

constexpr uint8_t KIND_NOT_FORWARDED = 3;
constexpr uint8_t TIME_REFERENCE = 15; // low nibble of a timed-report entry
// Marker byte, four bytes of seconds and one of fraction; the duration form adds two more bytes.
constexpr int TIME_REFERENCE_MIN = 6;
constexpr int TIME_REFERENCE_WITH_DURATION = 8;
constexpr int MAX_ENTRY = 17; // version 2: (15) + 2

// The zero-filled record a stream is decoded from.
qNotificationRecord recordOf(const uint8_t *data, int size)
{
    // Zero filling makes the fields beyond a short stream read as 0 or as empty text, so the
    // decoders can use fixed offsets without checking the size again.
    qNotificationRecord rec{};
    if (data && size > 0)
        memcpy(rec.bytes, data, size_t(size < USB_MAX_STREAM_DATA ? size : USB_MAX_STREAM_DATA));
    return rec;
}

// A text field of width bytes, at most maxChars characters, terminated.
void fieldText(const uint8_t *field, size_t width, size_t maxChars, char *out)
{
    // The field may fill its whole width without a terminator, hence the bounded scan. out must
    // have room for maxChars + 1 bytes.
    size_t n = strnlen(reinterpret_cast<const char *>(field), width);
    if (n > maxChars)
        n = maxChars;
    memcpy(out, field, n);
    out[n] = 0;
}

qHashRef intern(const char *text) { return qHashInternBytes(text, int(strnlen(text, Q_HASH_TEXT_MAX)), 0); }

qHashRef serialRefOf(qUSBDevice *dev)
{
    // Takes the device's lock itself, so the callers here get the reference before they take a
    // slot or callback lock, and after identityLock is released.
    qLockGuard g(dev->lock);
    return qHashInternBytes(dev->identity.serial, int(strnlen(dev->identity.serial, sizeof dev->identity.serial - 1)),
                            0);
}

void rawNotification(const qNotificationRecord *rec)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    if (qRawNotificationCallback cb = ctx->onRawNotification.load())
        cb(rec);
}

void setChild(qUSBDevice *dev, const qNotificationRecord &rec)
{
    char child[20];
    fieldText(rec.bytes + OFF_TEXT, 20, 19, child);
    uint8_t index = Q_DEVICE_INDEX_UNKNOWN;
    // A child that left keeps no mapping: once its index is given to
    // another device, the parent's stale values would be credited to it.
    if (rec.bytes[OFF_DATA] != 0) {
        qHashRef ref = qHashInternBytes(child, int(strlen(child)), 1);
        // An index must be below Q_DEVICE_INDEX_UNKNOWN: it has to fit the map's one byte and must
        // not read as "no mapping".
        int found = ref >= 0 ? qWhitePagesIndexOf(ref) : -1;
        if (found >= 0 && found < Q_DEVICE_INDEX_UNKNOWN)
            index = uint8_t(found);
    }
    qLockGuard g(dev->lock);
    if (!dev->childMap) {
        // Created at the first child notice. With 256 entries, whatever index byte the device
        // sends stays inside the map, and entries not yet announced read as unknown.
        dev->childMap = new uint8_t[256];
        memset(dev->childMap, Q_DEVICE_INDEX_UNKNOWN, 256);
    }
    dev->childMap[rec.bytes[OFF_CHILD_INDEX]] = index;
}

void logPending(qUSBDevice *dev)
{
    qApiContext *ctx = qApiCtx.load();
    int index = qWhitePagesIndexOf(serialRefOf(dev));
    if (!ctx || index < 0)
        return;
    qLockGuard g(ctx->deviceSlotLock);
    qDeviceSlot &slot = ctx->deviceSlots[index];
    // The flag and logPullsDue are set only for a device whose log is wanted; for others the
    // notice is just forwarded raw by decodeFull.
    if (slot.flags & Q_SLOT_LOG_WANTED) {
        slot.flags |= Q_SLOT_LOG_PENDING;
        ctx->logPullsDue.store(true);
    }
}

void configChanged(qUSBDevice *dev)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    qDeviceCallback cb = ctx->onDeviceConfigChange.load();
    if (!cb)
        return;
    qHashRef serial = serialRefOf(dev);
    qLockGuard g(ctx->deviceCallbackLock);
    cb(serial);
}

void decodeFull(qUSBDevice *dev, const qNotificationRecord &rec)
{
    char serial[21];
    fieldText(rec.bytes, 20, 20, serial);
    int type = rec.full.type;
    // The serial in the record names the device concerned, which can differ from the sender dev,
    // as when a hub reports on another device. Names and firmware are stored on target, while
    // child, readiness, log and configuration notices count only when both are the same.
    qUSBDevice *target = qUSBFindDevice(serial, Q_FIND_BY_SERIAL);
    if (!target) {
        dbglogf(TAG, __LINE__, "drop Notification %d for %s received (device missing)\n", type, serial);
        return;
    }
    if (type > NOTE_CONFIG_CHANGE)
        return;
    bool own = target == dev; // the notification is about the device that sent it
    char text[32];
    bool forward = false;
    switch (type) {
    case NOTE_LOGICAL_NAME: {
        fieldText(rec.bytes + OFF_TEXT, 20, 19, text);
        int beacon = rec.bytes[OFF_DATA] ? 1 : 0;
        {
            // The inner block ends before serialRefOf, so identityLock is not held while the
            // device's other lock is taken or the directory is updated.
            qLockGuard g(target->identityLock);
            qStrCopy(target->identity.logicalName, sizeof target->identity.logicalName, text);
            target->identity.beacon = uint8_t(beacon);
        }
        qHashRef ref = serialRefOf(target);
        if (ref >= 0)
            qApiDeviceUpdated(nullptr, Q_DEVICE_INDEX_UNKNOWN, ref, intern(text), qHashLocalUrl(uint16_t(ref)), beacon);
        forward = true;
        break;
    }
    case NOTE_PRODUCT_NAME: {
        fieldText(rec.bytes + OFF_TEXT, 28, 27, text);
        qLockGuard g(target->identityLock);
        qStrCopy(target->identity.productName, sizeof target->identity.productName, text);
        break;
    }
    case NOTE_CHILD:
        if (own)
            setChild(dev, rec);
        break;
    case NOTE_FIRMWARE: {
        fieldText(rec.bytes + OFF_TEXT, 22, 21, text);
        qLockGuard g(target->identityLock);
        qStrCopy(target->identity.firmware, sizeof target->identity.firmware, text);
        // The text field spans bytes 21 to 42, so the vendor id at 43 and the device id at 45
        // follow it directly. They are only compared with the known identity, not stored.
        QASSERT(TAG, le16(rec.bytes + OFF_VENDOR) == target->identity.vendorId &&
                         le16(rec.bytes + OFF_DEVICE_ID) == target->identity.deviceId);
        break;
    }
    case NOTE_FUNCTION_SHORT:
    case NOTE_FUNCTION_NAME: {
        // The width is 19, not 20, because byte 40 right after the identifier holds the base type.
        fieldText(rec.bytes + OFF_TEXT, 19, 19, text);
        char name[20];
        fieldText(rec.bytes + OFF_DATA, 20, 19, name);
        // Base types other than 0 and 1 are registered as 0.
        int baseType = rec.bytes[OFF_BASE_TYPE] > 1 ? 0 : rec.bytes[OFF_BASE_TYPE];
        // The short form carries no function index, so 255 is passed in its place.
        int index = type == NOTE_FUNCTION_NAME ? rec.bytes[OFF_FUNCTION_INDEX] : 255;
        qApiFunctionNotice(serial, text, name, baseType, index, nullptr);
        forward = true;
        break;
    }
    case NOTE_FUNCTION_VALUE:
        fieldText(rec.bytes + OFF_TEXT, 20, 19, text);
        qApiFunctionNotice(serial, text, nullptr, -1, -1, rec.bytes + OFF_DATA);
        forward = true;
        break;
    case NOTE_STREAM_READY:
        // Only the device's own readiness, and only while it is being
        // started: at any other time the I/O belongs to someone.
        if (own) {
            qLockGuard g(dev->lock);
            if (dev->ioState == Q_IO_UNAVAILABLE) {
                // This moves a starting device to idle, the state in which StartDevice reports
                // success. Clearing serviceQuiet goes with it, under the same lock.
                dev->ioState = Q_IO_IDLE;
                dev->serviceQuiet.store(false);
            }
        }
        break;
    case NOTE_LOG_PENDING:
        if (own)
            logPending(dev);
        forward = true;
        break;
    case NOTE_CONFIG_CHANGE:
        if (own)
            configChanged(dev);
        forward = true;
        break;
    default:
        break;
    }
    if (forward)
        rawNotification(&rec);
}

void decodeCompact(qUSBDevice *dev, const qNotificationRecord &rec)
{
    qNotificationRecord out{};
    const uint8_t *value;
    int deviceIndex = Q_DEVICE_INDEX_UNKNOWN;
    if (!(rec.bytes[0] & 0x80)) {
        // The short form has no device byte: the sender is the subject and the value follows the
        // head directly. Setting the top bit gives both forms the same head, so 0x12 becomes 0x92.
        out.compact.head = uint8_t(rec.bytes[0] | 0x80);
        value = rec.bytes + 1;
        qHashRef serial;
        {
            qLockGuard g(dev->lock);
            serial = qHashInternBytes(dev->identity.serial,
                                      int(strnlen(dev->identity.serial, sizeof dev->identity.serial - 1)), 1);
        }
        int found = serial >= 0 ? qWhitePagesIndexOf(serial) : -1;
        if (found >= 0)
            deviceIndex = found;
    } else {
        out.compact.head = rec.bytes[0];
        value = rec.bytes + 2;
        bool report = false;
        {
            qLockGuard g(dev->lock);
            // Without a map no child was ever announced, so the index in byte 1 cannot be resolved
            // and the value is dropped.
            if (!dev->childMap)
                return;
            deviceIndex = dev->childMap[rec.bytes[1]];
            // The form is unusual on USB and worth one line in the log, not
            // one per value.
            report = !(dev->flags & Q_USBDEV_CHILD_FORM_LOGGED);
            dev->flags |= Q_USBDEV_CHILD_FORM_LOGGED;
        }
        if (report)
            dbglogf(TAG, __LINE__, "ASSERT FAILED:%s:%d\n", TAG, __LINE__);
    }
    out.compact.deviceIndex = uint8_t(deviceIndex);
    memcpy(out.compact.value, value, sizeof out.compact.value);
    // Bits 4 to 6 of the head give the kind: 0x92 gives 1, while 0xB5 gives 3 and is not
    // forwarded.
    uint8_t kind = (out.compact.head >> 4) & 7;
    if (deviceIndex == Q_DEVICE_INDEX_UNKNOWN || kind == KIND_NOT_FORWARDED)
        return;
    qApiCompactValueNotice(deviceIndex, out.compact.head, out.compact.value);
    rawNotification(&out);
}

} // namespace

void qUSBDecodeNotification(qUSBDevice *dev, const uint8_t *data, int size, bool compactOnly)
{
    if (!dev || size <= 0)
        return;
    qNotificationRecord rec = recordOf(data, size);
    uint8_t first = rec.bytes[0];
    // The full form starts with the serial's first character, so a first byte from 0x40 to 0x7F,
    // such as 'A' (0x41), selects it. With compactOnly set, the same byte is read as a compact
    // head instead.
    if (!compactOnly && first >= 0x40 && first < 0x80)
        decodeFull(dev, rec);
    else
        decodeCompact(dev, rec);
}

void qUSBDecodeTimedReport(qUSBDevice *dev, const uint8_t *data, int size, int version)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx || !dev || size <= 0)
        return;
    // The raw callback gets the stream in a zero-filled buffer with room
    // behind it, so that a reader trusting an entry's length stays inside.
    uint8_t copy[USB_PACKET_SIZE + MAX_ENTRY] = {};
    int n = size < USB_MAX_STREAM_DATA ? size : USB_MAX_STREAM_DATA;
    memcpy(copy, data, size_t(n));
    qHashRef serial = serialRefOf(dev);
    if (serial < 0)
        return;
    qRawTimedReportCallback raw = version == 1 ? ctx->onRawTimedReport.load() : ctx->onRawTimedReportV2.load();
    if (raw)
        raw(serial, copy, n);
    // Without this callback the entries are not walked, so the slot's time reference is not
    // updated either.
    if (!ctx->onTimedReport.load())
        return;
    int index = qWhitePagesIndexOf(serial);
    if (index < 0)
        return;
    for (int pos = 0; pos < n;) {
        const uint8_t *entry = copy + pos;
        uint8_t header = entry[0];
        // The length includes the header byte. For header 0x95, version 1 masks off the top bit
        // and gets 1 + 2 = 3 bytes, while version 2 uses the whole nibble and gets 9 + 2 = 11. It
        // is at least 2, so the loop always advances.
        int length = version == 1 ? ((header >> 4) & 7) + 2 : (header >> 4) + 2;
        if (pos + length > n)
            break; // runs past the stream: the rest cannot be trusted
        if ((header & 15) == TIME_REFERENCE) {
            if (length < TIME_REFERENCE_MIN)
                break;
            uint64_t seconds = le32(entry + 1);
            qLockGuard g(ctx->deviceSlotLock);
            qDeviceSlot &slot = ctx->deviceSlots[index];
            if (version == 1) {
                slot.timeRefMs = seconds * 1000 + entry[5];
            } else {
                // Byte 5 counts steps of 4 ms and the top two bits of byte 6 add 0 to 3 ms. The
                // duration has 12 bits, and bit 0x10 scales it by 1000. With bytes 5 to 7 as 125,
                // 0x92 and 0x58, the fraction is 500 + 2 = 502 ms and the duration 0x258 = 600,
                // giving 600000 ms.
                uint64_t ms = uint64_t(entry[5]) * 4;
                uint64_t duration = 0;
                if (length >= TIME_REFERENCE_WITH_DURATION) {
                    ms += entry[6] >> 6;
                    duration = uint64_t((entry[6] & 0x0F) << 8 | entry[7]);
                    if (entry[6] & 0x10)
                        duration *= 1000;
                }
                slot.timeRefMs = seconds * 1000 + ms;
                slot.durationMs = duration;
            }
        } else {
            qHashRef functionSerial, functionId;
            // The low nibble is the function's index on the device. An entry whose function is not
            // in the directory is skipped, and the walk goes on with the next.
            if (qYellowPagesGet(index, header & 15, &functionSerial, nullptr, &functionId, nullptr, nullptr, nullptr) ==
                0) {
                uint8_t value[MAX_ENTRY];
                memcpy(value, entry, size_t(length));
                // The header is replaced by a format mark for the receiver: the header's top bit
                // (0 or 1) for version 1, and 2 for version 2.
                value[0] = version == 1 ? uint8_t(header >> 7) : 2;
                uint64_t timeRef, duration;
                {
                    qLockGuard g(ctx->deviceSlotLock);
                    // Uses the last reference stored for the device, which may come from an
                    // earlier stream. Both times are copied out so that the report is emitted
                    // without deviceSlotLock.
                    timeRef = ctx->deviceSlots[index].timeRefMs;
                    duration = ctx->deviceSlots[index].durationMs;
                }
                // The serial's reference fills the low 16 bits and the function's the high 16:
                // 0x0012 and 0x0034 give 0x00340012. qApiFunctionNotice builds its handle the same
                // way, and the two must agree.
                qFunctionHandle handle = int(uint32_t(uint16_t(functionSerial)) | uint32_t(uint16_t(functionId)) << 16);
                qApiEmitTimedReport(handle, timeRef, version == 1 ? 0 : duration, value, length);
            }
        }
        pos += length;
    }
}

void qUSBDecodeTimedReportV2(qUSBDevice *dev, const uint8_t *data, int size)
{
    qUSBDecodeTimedReport(dev, data, size, 2);
}

void qUSBInstallDecoders()
{
    // Static because the table's address is handed over and must stay valid after this function
    // returns.
    static const qStreamConsumers decoders = {qUSBDecodeNotification, qUSBDecodeTimedReport};
    qStreamSetConsumers(&decoders);
}

// ------------------------------------------------------------ functions

void qFunctionClassOf(const char *functionId, char *out)
{
    size_t n = strnlen(functionId, 19);
    memcpy(out, functionId, n);
    out[n] = 0;
    // Clearing bit 0x20 makes an ASCII letter upper case; then trailing characters up to '9' are
    // cut, so "relay12" gives "Relay". An identifier of digits alone gives an empty class. out
    // needs 20 bytes.
    if (n > 0)
        out[0] = char(out[0] & ~0x20);
    while (n > 0 && uint8_t(out[n - 1]) <= uint8_t('9'))
        out[--n] = 0;
}

void qApiFunctionNotice(const char *serial, const char *functionId, const char *logicalName, int baseType,
                        int functionIndex, const uint8_t *value6)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx || !serial || !functionId || !functionId[0])
        return;
    char functionClass[20];
    qFunctionClassOf(functionId, functionClass);
    char id[20];
    fieldText(reinterpret_cast<const uint8_t *>(functionId), 19, 19, id);
    qHashRef serialRef = intern(serial);
    qHashRef idRef = intern(id);
    qHashRef classRef = intern(functionClass);
    qHashRef nameRef = logicalName ? intern(logicalName) : Q_REF_NONE;
    if (serialRef < 0 || idRef < 0 || classRef < 0)
        return; // the hash table is full (logged there)
    // The directory is updated even when no callback is set; a zero result ends the notice without
    // calling the host.
    if (!qYellowPagesRegister(classRef, serialRef, idRef, nameRef, baseType, functionIndex, value6))
        return;
    qFunctionValueCallback cb = ctx->onFunctionValue.load();
    if (!cb)
        return;
    // The six value bytes are not terminated on the wire.
    char value[7] = {};
    if (value6)
        memcpy(value, value6, 6);
    qFunctionHandle handle = int(uint32_t(uint16_t(serialRef)) | uint32_t(uint16_t(idRef)) << 16);
    qLockGuard g(ctx->functionCallbackLock);
    // The callback runs under functionCallbackLock and gets null when the notice carried no value,
    // as for a name change. The text lives on this stack frame, so it is valid only during the
    // call.
    cb(handle, value6 ? value : nullptr);
}

void qApiCompactValueNotice(int deviceIndex, uint8_t kind, const uint8_t *value6)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    qFunctionHandle handle = 0;
    // The directory finds the function from the device index and the head byte and fills in the
    // handle; on a zero result nothing is reported. The update comes before the callback test, so
    // stored values stay current without a listener.
    if (!qYellowPagesUpdateValue(deviceIndex, kind, value6, &handle))
        return;
    qFunctionValueCallback cb = ctx->onFunctionValue.load();
    if (!cb || !value6)
        return;
    char text[32];
    qAdvertisedValueToText(kind, value6, text);
    qLockGuard g(ctx->functionCallbackLock);
    cb(handle, text);
}
