#include "platform/os_lock.h"

#include <atomic>
#include <mutex>
#include <thread>

struct OsCritSec {
    std::recursive_mutex mutex;
    // Written by the owner only, after it took the mutex and before it
    // lets it go; read by anyone asking whether it is the owner.
    std::atomic<std::thread::id> owner{};
    unsigned depth = 0; // the owner's entries; touched by the owner only
};

OsCritSec *osCritSecNew() { return new OsCritSec; }

void osCritSecDelete(OsCritSec *cs) { delete cs; }

namespace {

void noteEntered(OsCritSec *cs)
{
    if (cs->depth++ == 0)
        cs->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

} // namespace

void osCritSecEnter(OsCritSec *cs)
{
    cs->mutex.lock();
    noteEntered(cs);
}

bool osCritSecTryEnter(OsCritSec *cs)
{
    if (!cs->mutex.try_lock())
        return false;
    noteEntered(cs);
    return true;
}

void osCritSecLeave(OsCritSec *cs)
{
    if (--cs->depth == 0)
        cs->owner.store(std::thread::id(), std::memory_order_relaxed);
    cs->mutex.unlock();
}

bool osCritSecHeldByCaller(const OsCritSec *cs)
{
    return cs->owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}
