/*
 * Counts milliseconds from the first clock reading and drives both a CRC-32 and a pseudo-random
 * generator from one lookup table. Static initialization fills the table, then seeds the
 * generator. Clock start and generator state are process-wide atomics.
 */
#include "oslib/hubutil.h"

#include "oslib/testseams.h"
#include "platform/os_clock.h"

#include <atomic>
#include <sys/random.h>

namespace {

constexpr uint64_t CLOCK_NOT_STARTED = UINT64_MAX;
std::atomic<uint64_t> clockStart{CLOCK_NOT_STARTED};

} // namespace

uint64_t ClockMs()
{
    uint64_t now = osMonotonicMs();
    uint64_t start = clockStart.load();
    // If another thread wins the exchange, the failed call loads that thread's start into start,
    // so both count from the same origin.
    if (start == CLOCK_NOT_STARTED && clockStart.compare_exchange_strong(start, now))
        start = now;
    // A thread that read the clock just before another one started it.
    return now >= start ? now - start : 0;
}

void ClockResetForTest() { clockStart.store(CLOCK_NOT_STARTED); }

namespace {

uint32_t crcTable[256];

const bool crcTableReady = [] {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        // Entry 128 shifts down to 1 in seven steps; the eighth yields 0xEDB88320.
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crcTable[i] = c;
    }
    return true;
}();

std::atomic<uint32_t> prngState{[] {
    uint32_t seed = 0x2545F491u;
    uint32_t random = 0;
    // Without blocking, start-up never waits for entropy; on failure the constant alone is the
    // seed.
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) == ssize_t(sizeof random))
        seed ^= random;
    return seed;
}()};

} // namespace

void PrngMix(uint32_t value) { prngState.fetch_add(value, std::memory_order_relaxed); }

uint32_t PrngNext()
{
    (void)crcTableReady;
    uint32_t state = prngState.load(std::memory_order_relaxed);
    // Equals Crc32Update over four zero bytes.
    for (int i = 0; i < 4; i++)
        state = (state >> 8) ^ crcTable[state & 0xFF];
    prngState.store(state, std::memory_order_relaxed);
    return state - 1;
}

// Passing the returned register back in continues the CRC across split data; zero len leaves it
// unchanged.
uint32_t Crc32Update(uint32_t reg, const void *data, size_t len)
{
    (void)crcTableReady;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; i++)
        reg = (reg >> 8) ^ crcTable[(reg ^ p[i]) & 0xFF];
    return reg;
}
