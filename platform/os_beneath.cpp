/*
 * Has the kernel resolve the path with openat2, confined to a descriptor of the folder, and sorts
 * failures into final and undecided ones.
 */
#include "platform/os_beneath.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Failures that an ordinary resolution of the same path would meet too.
bool settled(int err) { return err == ENOENT || err == ENOTDIR || err == EACCES; }

} // namespace

int osOpenBeneath(const char *dir, const char *rel, int flags)
{
#ifdef SYS_openat2
    int dirFd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return settled(errno) ? -1 : OS_BENEATH_UNDECIDED;
    open_how how{};
    // Going through unsigned keeps a negative int from being sign-extended into the upper 32 bits,
    // which openat2 would reject as unknown flags.
    how.flags = uint64_t(unsigned(flags));
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do
        fd = syscall(SYS_openat2, dirFd, rel, &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    // close may change errno, so the open's error is saved first.
    int err = errno;
    close(dirFd);
    if (fd >= 0)
        return int(fd);
    errno = err;
    return settled(err) ? -1 : OS_BENEATH_UNDECIDED;
#else
    (void)dir;
    (void)rel;
    (void)flags;
    return OS_BENEATH_UNDECIDED;
#endif
}
