/*
 * Holds a named guard by keeping a socket bound to an abstract address; a second bind to the same
 * name fails while the first descriptor is open.
 */
#include "platform/os_instance.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int osInstanceGuardAcquire(const char *name)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leading zero byte: abstract namespace, no file, freed by the kernel.
    size_t len = strnlen(name, sizeof(addr.sun_path) - 2);
    memcpy(addr.sun_path + 1, name, len);
    // Every byte within the length belongs to an abstract name, so the unused tail is left out.
    socklen_t addrLen = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + len);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), addrLen) != 0) {
        // close may overwrite errno.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void osInstanceGuardRelease(int handle)
{
    if (handle >= 0)
        close(handle);
}
