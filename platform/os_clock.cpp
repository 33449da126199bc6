/*
 * Reads the system clocks in milliseconds unless a hook is installed, whose value is then returned
 * unchanged.
 */
#include "platform/os_clock.h"

#include "platform/testseams.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<uint64_t (*)()> monotonicHook{nullptr};
std::atomic<int64_t (*)()> wallHook{nullptr};

} // namespace

uint64_t osMonotonicMs()
{
    if (auto hook = monotonicHook.load(std::memory_order_relaxed))
        return hook();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The nanosecond part is cut, not rounded: 2 s and 999999 ns give 2000.
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

int64_t osWallClockMs()
{
    if (auto hook = wallHook.load(std::memory_order_relaxed))
        return hook();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void osClockSetTestHooks(uint64_t (*monotonicMs)(), int64_t (*wallClockMs)())
{
    // Passing null for either brings the system clock back for that one.
    monotonicHook.store(monotonicMs, std::memory_order_relaxed);
    wallHook.store(wallClockMs, std::memory_order_relaxed);
}
