/*
 * Keeps a flat array of descriptors with the events wanted on each, and hands it to poll. The
 * order is clear, add, wait, then ask: osPollWait stores its results in the entries, and the
 * readable, writable and failed queries only look them up. A descriptor that is not in the set
 * answers false.
 */
#include "platform/os_poll.h"

#include <ctime>

#include <cerrno>
#include <poll.h>

namespace {

const OsPollEntry *findEntry(const OsPollSet *set, int fd)
{
    for (int i = 0; i < set->count; i++)
        if (set->entries[i].fd == fd)
            return &set->entries[i];
    return nullptr;
}

// Time-outs run on the system's monotonic counter, never on the test seam:
// a frozen test clock must not turn a wait into a spin.
uint64_t systemMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

} // namespace

void osPollClear(OsPollSet *set) { set->count = 0; }

int osPollAdd(OsPollSet *set, int fd, unsigned events)
{
    if (fd < 0)
        return 0;
    for (int i = 0; i < set->count; i++) {
        if (set->entries[i].fd == fd) {
            set->entries[i].wanted |= events;
            return 1;
        }
    }
    if (set->count >= OS_POLL_MAX)
        return 0;
    // A new entry starts with no results, so queries answer false until a wait has run.
    set->entries[set->count++] = OsPollEntry{fd, events, 0, 0};
    return 1;
}

bool osPollHas(const OsPollSet *set, int fd) { return findEntry(set, fd) != nullptr; }

int osPollWait(OsPollSet *set, int timeoutMs)
{
    pollfd fds[OS_POLL_MAX];
    for (int i = 0; i < set->count; i++) {
        OsPollEntry &e = set->entries[i];
        e.ready = 0;
        e.failed = 0;
        fds[i].fd = e.fd;
        fds[i].events = short(((e.wanted & OS_POLL_READ) ? POLLIN : 0) | ((e.wanted & OS_POLL_WRITE) ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    // With a fixed deadline, repeated signals cannot stretch the wait: 100 ms interrupted after 30
    // resumes with 70.
    uint64_t deadline = timeoutMs >= 0 ? systemMs() + uint64_t(timeoutMs) : 0;
    int rc;
    for (;;) {
        int wait = timeoutMs;
        if (timeoutMs >= 0) {
            uint64_t now = systemMs();
            wait = now >= deadline ? 0 : int(deadline - now);
        }
        rc = poll(fds, nfds_t(set->count), wait);
        if (rc >= 0 || errno != EINTR)
            break;
    }
    // The results were cleared before polling, so a time-out or failure leaves none from an
    // earlier wait.
    if (rc <= 0)
        return rc;
    for (int i = 0; i < set->count; i++) {
        OsPollEntry &e = set->entries[i];
        short re = fds[i].revents;
        // poll reports these three even when they were not asked for. They count as ready below,
        // so the caller goes on to the read or send that gives the actual error.
        bool bad = (re & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        e.failed = bad ? 1 : 0;
        if ((e.wanted & OS_POLL_READ) && (bad || (re & POLLIN)))
            e.ready |= OS_POLL_READ;
        if ((e.wanted & OS_POLL_WRITE) && (bad || (re & POLLOUT)))
            e.ready |= OS_POLL_WRITE;
    }
    return rc;
}

bool osPollReadable(const OsPollSet *set, int fd)
{
    const OsPollEntry *e = findEntry(set, fd);
    return e && (e->ready & OS_POLL_READ);
}

bool osPollWritable(const OsPollSet *set, int fd)
{
    const OsPollEntry *e = findEntry(set, fd);
    return e && (e->ready & OS_POLL_WRITE);
}

bool osPollFailed(const OsPollSet *set, int fd)
{
    const OsPollEntry *e = findEntry(set, fd);
    return e && e->failed;
}
