/*
 * Replaces files as a whole: the bytes go to a temporary file, which takes the target's name only
 * after it has been written, flushed and closed without error. Keeping a copy aside builds on
 * this. It walks the numbered names in order, compares a copy that exists with the bytes and
 * writes a new one at the first free name.
 */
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
    // fchmod sets the mode exactly, as the umask does not apply to it.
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
    // close stands first so that the descriptor is released even after an earlier failure.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return -2;
    }
    // The folder is what precedes the last slash: "a/b" gives "a", "/b" gives "/" and "b" gives
    // ".".
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content is already in place here, so failing to flush the folder does not change the
    // result.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

std::string osAsideName(const std::string &base, int n) { return n <= 1 ? base : base + "." + std::to_string(n); }

namespace {

// 1 when the file at path holds exactly bytes, 0 when it holds other
// bytes, -1 when it does not exist (or cannot be read).
int sameBytes(const std::string &path, const std::string &bytes)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? -1 : 0;
    struct stat st;
    // A differing size or anything but a regular file settles it without reading.
    int same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == bytes.size() ? 1 : 0;
    std::string held;
    char buf[16384];
    while (same) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        held.append(buf, size_t(n));
        if (held.size() > bytes.size() || bytes.compare(0, held.size(), held) != 0)
            same = 0;
    }
    close(fd);
    return same && held.size() == bytes.size() ? 1 : 0;
}

} // namespace

int osKeepAside(const std::string &bytes, const std::string &base, int maxCopies, const char *tmpInfix, unsigned mode,
                std::string *where)
{
    for (int n = 1; n <= maxCopies; n++) {
        std::string name = osAsideName(base, n);
        struct stat st;
        // lstat does not follow links, so a dangling link counts as a taken name.
        if (lstat(name.c_str(), &st) == 0) {
            if (sameBytes(name, bytes) == 1) {
                *where = name;
                return 0;
            }
            continue;
        }
        if (errno != ENOENT)
            continue;
        std::string pattern = name + (tmpInfix ? tmpInfix : ".") + "XXXXXX";
        if (osWriteFileAtomicAs(name.c_str(), pattern.c_str(), bytes.data(), bytes.size(), mode) != 0)
            return -1;
        *where = name;
        return 0;
    }
    errno = EEXIST;
    return -1;
}
