#include "platform/os_event.h"

#include <atomic>
#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// The event is one word that a waiter sleeps on with a futex: bit 0 is the
// event's state, the bits above count the threads asleep on it. A setter
// sets the bit and, only when someone sleeps, wakes them; nothing is held
// while the woken thread gets going. (A mutex and a condition variable made
// the woken thread wait for the setter's mutex as often as not: a second
// sleep and wake-up on every hand-over between threads.)
//
// The setter's last touch of the event is that one atomic step, then the
// wake-up call on its address, which the kernel makes: a waiter may destroy
// the event as soon as its wait has returned (a thread's start event is),
// and a late wake-up on the freed address is at most a spurious one, which
// every futex waiter tolerates.
struct OsEvent {
    std::atomic<uint32_t> word;
    bool manualReset;
};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

namespace {

constexpr uint32_t SET = 1;
constexpr uint32_t SLEEPER = 2; // one thread asleep, in the bits above SET

uint32_t *futexWord(OsEvent *ev) { return reinterpret_cast<uint32_t *>(&ev->word); }

// Sleeps unless the event is set, at most *relative when given. A return
// may be spurious (another sleeper came or went): the caller looks again.
void sleepUnlessSet(OsEvent *ev, const timespec *relative)
{
    uint32_t seen = ev->word.fetch_add(SLEEPER, std::memory_order_acq_rel) + SLEEPER;
    if (!(seen & SET))
        syscall(SYS_futex, futexWord(ev), FUTEX_WAIT_PRIVATE, seen, relative, nullptr, 0u);
    ev->word.fetch_sub(SLEEPER, std::memory_order_acq_rel);
}

// Takes the event when it is set: an auto-reset event is cleared by it.
bool take(OsEvent *ev)
{
    uint32_t w = ev->word.load(std::memory_order_acquire);
    if (ev->manualReset)
        return (w & SET) != 0;
    while (w & SET)
        if (ev->word.compare_exchange_weak(w, w & ~SET, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    return false;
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
    ev->word.store(initiallySet ? SET : 0);
    return ev;
}

void osEventDestroy(OsEvent *ev) { delete ev; }

void osEventSet(OsEvent *ev)
{
    bool manual = ev->manualReset;
    uint32_t before = ev->word.fetch_or(SET, std::memory_order_acq_rel);
    // An event that was set already has had its sleepers woken since.
    if (!(before & SET) && before >= SLEEPER)
        syscall(SYS_futex, futexWord(ev), FUTEX_WAKE_PRIVATE, manual ? INT_MAX : 1, nullptr, nullptr, 0u);
}

void osEventReset(OsEvent *ev) { ev->word.fetch_and(~SET, std::memory_order_acq_rel); }

bool osEventWait(OsEvent *ev, uint32_t timeoutMs)
{
    if (take(ev))
        return true;
    if (timeoutMs == 0)
        return false;
    if (timeoutMs == OS_WAIT_INFINITE) {
        do
            sleepUnlessSet(ev, nullptr);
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
        sleepUnlessSet(ev, &relative);
        if (take(ev))
            return true;
    }
}
