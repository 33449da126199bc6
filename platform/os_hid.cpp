/*
 * Gives HID devices one interface over interchangeable backends: listing, opening, reading and
 * writing go through the backend's table of functions, while waiting and closing work directly on
 * the descriptor that its open returned. An open device keeps a plain pointer to its backend, so
 * the backend must outlive it. A wait polls the device together with an optional waker, an eventfd
 * through which another thread can end the wait early.
 */
#include "platform/os_hid_backend.h"

#include "platform/os_event.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

struct OsHidDevice {
    OsHidBackend *backend;
    int fd;
};

struct OsHidWaker {
    int fd; // eventfd: readable while set
};

OsHidBackend *osHidBackendNew(const OsHidBackendOps *ops, const char *root, const char *root2)
{
    auto *b = new OsHidBackend{};
    b->ops = ops;
    if (root)
        snprintf(b->root, sizeof b->root, "%s", root);
    if (root2)
        snprintf(b->root2, sizeof b->root2, "%s", root2);
    return b;
}

void osHidSetHardwareId(OsHidEntry *entry, unsigned vendor, unsigned product, unsigned release, unsigned mi)
{
    snprintf(entry->hardwareId, sizeof entry->hardwareId, "HID\\VID_%04X&PID_%04X&REV_%04X&MI_%02X", vendor, product,
             release, mi);
}

int osHidHandOutEntries(const std::vector<OsHidEntry> &found, OsHidEntry **entries, int *count)
{
    if (found.empty())
        return 0;
    *entries = new OsHidEntry[found.size()];
    // Copied as raw bytes, so OsHidEntry must stay trivially copyable; osHidFreeEntries releases
    // the array.
    memcpy(*entries, found.data(), found.size() * sizeof(OsHidEntry));
    *count = int(found.size());
    return 0;
}

OsHidBackend *osHidCustomCreate(const OsHidBackendOps *ops, void *context)
{
    OsHidBackend *b = osHidBackendNew(ops, nullptr, nullptr);
    b->context = context;
    return b;
}

void *osHidCustomContext(OsHidBackend *backend) { return backend->context; }

void osHidBackendDestroy(OsHidBackend *backend) { delete backend; }

int osHidList(OsHidBackend *backend, OsHidEntry **entries, int *count)
{
    *entries = nullptr;
    *count = 0;
    return backend->ops->list(backend, entries, count);
}

void osHidFreeEntries(OsHidEntry *entries) { delete[] entries; }

int osHidReadSerial(OsHidBackend *backend, const char *path, char *serial, size_t size)
{
    if (size > 0)
        serial[0] = 0;
    return backend->ops->readSerial(backend, path, serial, size);
}

OsHidDevice *osHidOpen(OsHidBackend *backend, const char *path, int *err)
{
    int fd = backend->ops->open(backend, path);
    // The backend reports failure as a negated error number: -13 becomes 13 in *err.
    if (fd < 0) {
        *err = -fd;
        return nullptr;
    }
    *err = 0;
    return new OsHidDevice{backend, fd};
}

void osHidClose(OsHidDevice *device)
{
    if (!device)
        return;
    close(device->fd);
    delete device;
}

int osHidWrite(OsHidDevice *device, const uint8_t report[65])
{
    return device->backend->ops->write(device->backend, device->fd, report);
}

int osHidRead(OsHidDevice *device, uint8_t packet[64])
{
    return device->backend->ops->read(device->backend, device->fd, packet);
}

int osHidWait(OsHidDevice *device, OsHidWaker *waker, bool wantWrite, uint32_t timeoutMs)
{
    pollfd fds[2] = {};
    fds[0].fd = device->fd;
    fds[0].events = short(POLLIN | (wantWrite ? POLLOUT : 0));
    // poll skips a negative descriptor and gives it revents 0, so without a waker the second slot
    // stays silent and is not read below.
    fds[1].fd = waker ? waker->fd : -1;
    fds[1].events = POLLIN;
    // poll takes an int, so limits above INT32_MAX also wait without end.
    int wait = timeoutMs == OS_WAIT_INFINITE || timeoutMs > INT32_MAX ? -1 : int(timeoutMs);
    int n;
    do
        n = poll(fds, 2, wait);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    int seen = 0;
    // Hang-ups and errors count as readable, so the caller goes on to read and can meet the
    // failure there.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
        seen |= OS_HID_READABLE;
    if (wantWrite && (fds[0].revents & POLLOUT))
        seen |= OS_HID_WRITABLE;
    if (fds[1].revents & POLLIN) {
        uint64_t value;
        // Reading clears the eventfd: that is the auto-reset.
        if (read(waker->fd, &value, sizeof value) == sizeof value)
            seen |= OS_HID_WOKEN;
    }
    return seen;
}

OsHidWaker *osHidWakerCreate()
{
    // Non-blocking, so reading a cleared counter or writing a full one fails at once instead of
    // stalling the thread.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        abort(); // out of descriptors: as fatal as out of memory here
    return new OsHidWaker{fd};
}

void osHidWakerSet(OsHidWaker *waker)
{
    // Several sets before a wait add up in the counter and one read takes them all, so they wake
    // the waiter once.
    uint64_t one = 1;
    ssize_t rc = write(waker->fd, &one, sizeof one);
    (void)rc; // a full counter is still set
}

void osHidWakerDestroy(OsHidWaker *waker)
{
    if (!waker)
        return;
    close(waker->fd);
    delete waker;
}
