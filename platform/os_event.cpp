#include "platform/os_event.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// The event is one word that a waiter sleeps on with a futex. A setter
// stores it and wakes the sleepers; nothing is held while the woken thread
// gets going. (A mutex and a condition variable made the woken thread wait
// for the setter's mutex as often as not: a second sleep and wake-up on
// every hand-over between threads.)
//
// The setter's last touch of the event is the wake-up call on its address,
// which the kernel makes: a waiter may destroy the event as soon as its
// wait has returned (a thread's start event is), and a late wake-up on the
// freed address is at most a spurious one, which every futex waiter
// tolerates.
struct OsEvent {
    std::atomic<uint32_t> word; // 1 while set
    bool manualReset;
};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

namespace {

uint32_t *futexWord(OsEvent *ev) { return reinterpret_cast<uint32_t *>(&ev->word); }

// Sleeps while the word is 0, at most *relative when given (a spurious
// return is fine: the caller looks again).
void sleepWhileClear(OsEvent *ev, const timespec *relative)
{
    syscall(SYS_futex, futexWord(ev), FUTEX_WAIT_PRIVATE, 0u, relative, nullptr, 0u);
}

void wakeSleepers(OsEvent *ev, int count)
{
    syscall(SYS_futex, futexWord(ev), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0u);
}

// Takes the event when it is set: an auto-reset event is cleared by it.
bool take(OsEvent *ev)
{
    if (ev->manualReset)
        return ev->word.load(std::memory_order_acquire) != 0;
    return ev->word.exchange(0, std::memory_order_acq_rel) != 0;
}

uint64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

} // namespace

OsEvent *osEventCreate(bool manualReset, bool initiallySet)
{
    OsEvent *ev = new OsEvent;
    ev->manualReset = manualReset;
    ev->word.store(initiallySet ? 1 : 0);
    return ev;
}

void osEventDestroy(OsEvent *ev) { delete ev; }

void osEventSet(OsEvent *ev)
{
    // An event already set has had its sleepers woken since it was set.
    bool manual = ev->manualReset;
    if (ev->word.exchange(1, std::memory_order_acq_rel) == 0)
        wakeSleepers(ev, manual ? INT_MAX : 1);
}

void osEventReset(OsEvent *ev) { ev->word.store(0, std::memory_order_release); }

bool osEventWait(OsEvent *ev, uint32_t timeoutMs)
{
    if (take(ev))
        return true;
    if (timeoutMs == 0)
        return false;
    if (timeoutMs == OS_WAIT_INFINITE) {
        do
            sleepWhileClear(ev, nullptr);
        while (!take(ev));
        return true;
    }
    uint64_t deadline = monotonicNs() + uint64_t(timeoutMs) * 1000000u;
    for (;;) {
        uint64_t now = monotonicNs();
        if (now >= deadline)
            return take(ev);
        uint64_t left = deadline - now;
        timespec relative = {time_t(left / 1000000000u), long(left % 1000000000u)};
        sleepWhileClear(ev, &relative);
        if (take(ev))
            return true;
    }
}
