#include "platform/os_event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

struct OsEvent {
    std::mutex mutex;
    std::condition_variable cond;
    bool manualReset;
    bool set;
    bool lasting; // never destroyed: released outside the lock
};

OsEvent *osEventCreate(bool manualReset, bool initiallySet)
{
    OsEvent *ev = new OsEvent;
    ev->manualReset = manualReset;
    ev->set = initiallySet;
    ev->lasting = false;
    return ev;
}

OsEvent *osEventCreateLasting(bool manualReset, bool initiallySet)
{
    OsEvent *ev = osEventCreate(manualReset, initiallySet);
    ev->lasting = true;
    return ev;
}

void osEventDestroy(OsEvent *ev) { delete ev; }

void osEventSet(OsEvent *ev)
{
    std::unique_lock<std::mutex> guard(ev->mutex);
    ev->set = true;
    // The flag is set under the lock, so a waiter cannot miss it either way.
    if (ev->lasting)
        guard.unlock();
    if (ev->manualReset)
        ev->cond.notify_all();
    else
        ev->cond.notify_one();
}

void osEventReset(OsEvent *ev)
{
    std::lock_guard<std::mutex> guard(ev->mutex);
    ev->set = false;
}

bool osEventWait(OsEvent *ev, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(ev->mutex);
    auto isSet = [ev] { return ev->set; };
    if (timeoutMs == OS_WAIT_INFINITE)
        ev->cond.wait(lock, isSet);
    else if (!ev->cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), isSet))
        return false;
    if (!ev->manualReset)
        ev->set = false;
    return true;
}
