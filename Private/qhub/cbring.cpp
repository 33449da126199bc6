/*
 * Packs each timed-report value into a fixed-size record for a locked byte ring, and passes body
 * bytes either to the callback channel or to a counter. On the ring side a push computes the
 * value, makes room by discarding from the read end, and appends; a take copies from the read end
 * and then discards the same way. valueRingInit has to run before other ring calls, since they
 * lock what it creates. On the writer side one flag, read afresh by each call, decides between
 * counting and sending, so the same encoder code can serve both passes.
 */
#include "qhub/cbring.h"

#include "httpsupport/strym.h"
#include "qapi/qbytes.h"
#include "qhttpsrv/websock.h"
#include "qhub/callback.h"
#include "qhub/cbstate.h"
#include "qhub/notify.h"

#include <cstring>

namespace {

struct ValueRing {
    qLock lock;
    uint16_t readPos;
    uint16_t writePos;
    uint16_t count;
    uint8_t bytes[VALUE_RING_SIZE];
};
ValueRing ring;

uint16_t wrap(uint32_t pos) { return uint16_t(pos % VALUE_RING_SIZE); }

// Caller holds the lock.
void dropOldest()
{
    // Capped at the fill so that count cannot go below zero. Stepping by a whole record keeps
    // readPos on a record's first byte.
    uint16_t n = ring.count < VALUE_RECORD_SIZE ? ring.count : VALUE_RECORD_SIZE;
    ring.readPos = wrap(uint32_t(ring.readPos) + n);
    ring.count = uint16_t(ring.count - n);
}

// Caller holds the lock.
void putLocked(const uint8_t *bytes, uint16_t length)
{
    // Without this test the loop below would never end: even an emptied ring would lack the room.
    if (length > VALUE_RING_SIZE)
        return;
    // With 2 bytes free, a record's two single bytes fit and its four-byte piece then drops one
    // old record.
    while (VALUE_RING_SIZE - ring.count < length)
        dropOldest();
    for (uint16_t i = 0; i < length; i++) {
        ring.bytes[ring.writePos] = bytes[i];
        ring.writePos = wrap(uint32_t(ring.writePos) + 1);
    }
    ring.count = uint16_t(ring.count + length);
}

} // namespace

void valueRingInit()
{
    if (!ring.lock)
        qLockCreate(&ring.lock);
    valueRingReset();
}

void valueRingReset()
{
    qLockGuard guard(ring.lock);
    ring.readPos = ring.writePos = ring.count = 0;
}

int32_t valueRingPushReport(uint8_t deviceIndex, uint8_t functionIndex, uint8_t kind, int32_t base,
                            const uint8_t *bytes, int length)
{
    // Even a length of 0 reads bytes[0], so the caller must supply at least one byte.
    if (length < 1)
        length = 1;
    if (length > 4)
        length = 4;
    uint32_t raw = 0;
    for (int i = 0; i < length; i++)
        raw |= uint32_t(bytes[i]) << (8 * i);
    int32_t value;
    if (kind == VRING_KIND_MIN) {
        // Unsigned arithmetic wraps where a signed subtraction could overflow, which is undefined.
        value = int32_t(uint32_t(base) - raw);
    } else if (kind == VRING_KIND_MAX) {
        value = int32_t(uint32_t(base) + raw);
    } else {
        // 64 bits wide because a length of 4 shifts by 32. Example: bytes 38 FF give raw 65336,
        // and minus 65536 that is -200.
        int64_t v = int64_t(raw);
        if (bytes[length - 1] & 0x80)
            v -= int64_t(1) << (8 * length);
        value = int32_t(v);
    }
    uint8_t record[VALUE_RECORD_SIZE] = {deviceIndex, uint8_t((functionIndex & 0x0F) | (kind & 0x30))};
    uint32_t u = uint32_t(value);
    putLe32(record + 2, u);
    // Three pieces under the lock one after the other, as a reader may see
    // a record whose last piece is still missing: it only takes whole ones.
    qLockGuard guard(ring.lock);
    putLocked(record, 1);
    putLocked(record + 1, 1);
    putLocked(record + 2, 4);
    return value;
}

uint16_t valueRingCount()
{
    qLockGuard guard(ring.lock);
    return ring.count;
}

int valueRingTake(ValueRecord *out)
{
    qLockGuard guard(ring.lock);
    if (ring.count < VALUE_RECORD_SIZE)
        return 0;
    uint8_t r[VALUE_RECORD_SIZE];
    // Each index is wrapped separately because the record may continue at the start of the array.
    for (uint16_t i = 0; i < VALUE_RECORD_SIZE; i++)
        r[i] = ring.bytes[wrap(uint32_t(ring.readPos) + i)];
    dropOldest();
    out->deviceIndex = r[0];
    out->functionByte = r[1];
    out->value = int32_t(le32(r + 2));
    return 1;
}

void valueRingNotifyPush(int deviceIndex, int functionIndex, int kind, uint32_t base, const uint8_t *bytes, int count,
                         uint32_t *result)
{
    int32_t v =
        valueRingPushReport(uint8_t(deviceIndex), uint8_t(functionIndex), uint8_t(kind), int32_t(base), bytes, count);
    if (result)
        *result = uint32_t(v);
}

// ---------------------------------------------------------------- counted writer

namespace {
bool measuring() { return callbackStateFlags.load(std::memory_order_relaxed) & CBF_MEASURE; }
} // namespace

uint16_t bodyRoom()
{
    // The largest value, so a caller checking for room is not held up by the channel while
    // measuring.
    if (measuring())
        return 0xFFFF;
    StrymLockGuard guard;
    return StrymTxFree(cbState.channel);
}

void bodyWrite(const void *bytes, uint16_t length)
{
    if (measuring()) {
        callbackCountMeasured(length);
        return;
    }
    {
        StrymLockGuard guard;
        StrymWrite(cbState.channel, bytes, length);
    }
    callbackCountSent(length);
}

// The length is narrowed to 16 bits, so text must stay below 65536 characters.
void bodyWriteText(const char *text) { bodyWrite(text, uint16_t(strlen(text))); }

void bodyFlush()
{
    if (measuring())
        return;
    StrymLockGuard guard;
    StrymHandle h = cbState.channel;
    if (h == STRYM_NONE)
        return;
    // A WebSocket handle's flush sends the pending frame only when it is
    // this handle's; the stream layer's flush does exactly that.
    StrymFlush(h);
}
