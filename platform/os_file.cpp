#include "platform/os_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int osWriteFileAtomic(const char *path, const void *data, size_t len, unsigned mode)
{
    return osWriteFileAtomicAs(path, (std::string(path) + ".XXXXXX").c_str(), data, len, mode);
}

int osWriteFileAtomicAs(const char *path, const char *tmpPattern, const void *data, size_t len, unsigned mode)
{
    std::string tmp = tmpPattern;
    int fd = mkstemp(tmp.data()); // created with mode 0600
    if (fd < 0)
        return -1;
    bool ok = fchmod(fd, mode_t(mode)) == 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (ok && done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return -2;
    }
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}
