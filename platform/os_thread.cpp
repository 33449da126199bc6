/*
 * Wraps std::thread in a handle whose event is set once the routine has returned. Join and the
 * ended check wait on that event, because std::thread has no timed join. Join, when it succeeds,
 * and detach both free the handle, so it must not be used afterwards.
 */
#include "platform/os_thread.h"

#include "platform/os_event.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

struct OsThread {
    std::thread thread;
    // Shared with the running routine so that a detached thread still has
    // something valid to signal when it finally returns.
    std::shared_ptr<OsEvent> done;
};

namespace {

void deleteEvent(OsEvent *ev) { osEventDestroy(ev); }

} // namespace

OsThread *osThreadCreate(OsThreadRoutine routine, void *arg)
{
    auto *t = new OsThread;
    t->done = std::shared_ptr<OsEvent>(osEventCreate(true, false), deleteEvent);
    try {
        std::shared_ptr<OsEvent> done = t->done;
        t->thread = std::thread([routine, arg, done] {
            routine(arg);
            osEventSet(done.get());
        });
    } catch (const std::system_error &e) {
        errno = e.code().value();
        delete t;
        return nullptr;
    }
    return t;
}

bool osThreadJoin(OsThread *thread, uint32_t timeoutMs)
{
    if (!osEventWait(thread->done.get(), timeoutMs))
        return false;
    // The routine is already over, so this waits only for the thread's last steps; deleting a
    // still joinable std::thread would terminate the process.
    thread->thread.join();
    delete thread;
    return true;
}

void osThreadDetach(OsThread *thread)
{
    thread->thread.detach();
    delete thread;
}

bool osThreadEnded(OsThread *thread) { return osEventWait(thread->done.get(), 0); }

void osSleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int osThreadNumber()
{
    static std::atomic<int> counter{0};
    thread_local int number = 0;
    // Zero marks a thread without a number; the atomic increment gives two first-time callers
    // different ones.
    if (number == 0)
        number = ++counter;
    return number;
}
