// Simulated devices: each HID interface is a listening AF_UNIX
// SOCK_SEQPACKET socket in one folder, named
// <vid>-<pid>-<rel>-<mi>-<port>-<serial> (vid, pid, rel: 4 lower-case hex
// digits; mi: 2; port: decimal; serial: the rest). Opening is connect();
// every message to the device is one 65-byte output report, every message
// from it one 64-byte input report. A device that is unplugged closes the
// connection and removes its socket.
#include "platform/os_hid_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Reads exactly digits lower-case hex digits followed by '-'.
bool takeHex(const char *&p, int digits, unsigned *value)
{
    unsigned v = 0;
    for (int i = 0; i < digits; i++) {
        if (!isLowerHex(p[i]))
            return false;
        v = v * 16 + unsigned(p[i] <= '9' ? p[i] - '0' : p[i] - 'a' + 10);
    }
    if (p[digits] != '-')
        return false;
    p += digits + 1;
    *value = v;
    return true;
}

struct SimName {
    unsigned vid, pid, rel, mi, port;
    const char *serial; // points into the parsed text
};

bool parseSimName(const char *name, SimName *out)
{
    const char *p = name;
    if (!takeHex(p, 4, &out->vid) || !takeHex(p, 4, &out->pid) || !takeHex(p, 4, &out->rel) || !takeHex(p, 2, &out->mi))
        return false;
    unsigned port = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 9) {
        port = port * 10 + unsigned(*p++ - '0');
        digits++;
    }
    if (digits == 0 || *p != '-' || p[1] == 0)
        return false;
    out->port = port;
    out->serial = p + 1;
    return true;
}

bool fitsSocketPath(const std::string &path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

int simList(OsHidBackend *b, OsHidEntry **entries, int *count)
{
    DIR *dir = opendir(b->root);
    if (!dir)
        return errno;
    std::vector<OsHidEntry> found;
    while (dirent *e = readdir(dir)) {
        SimName n;
        if (!parseSimName(e->d_name, &n))
            continue;
        std::string path = std::string(b->root) + "/" + e->d_name;
        struct stat st;
        if (!fitsSocketPath(path) || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        OsHidEntry entry{};
        osHidSetHardwareId(&entry, n.vid, n.pid, n.rel, n.mi);
        snprintf(entry.path, sizeof entry.path, "%s", path.c_str());
        entry.installed = true;
        found.push_back(entry);
    }
    closedir(dir);
    return osHidHandOutEntries(found, entries, count);
}

int simReadSerial(OsHidBackend *, const char *path, char *serial, size_t size)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return OS_HID_NO_DEVICE;
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    SimName n;
    if (!parseSimName(base, &n))
        return OS_HID_NO_DEVICE;
    snprintf(serial, size, "%s", n.serial);
    return 0;
}

int simOpen(OsHidBackend *, const char *path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!fitsSocketPath(path))
        return -ENAMETOOLONG;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

int simWrite(OsHidBackend *, int fd, const uint8_t report[65])
{
    ssize_t n = send(fd, report, 65, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == 65)
        return 1;
    if (n < 0)
        return errno == EAGAIN || errno == EINTR ? 0 : -errno;
    return -EIO;
}

int simRead(OsHidBackend *, int fd, uint8_t packet[64])
{
    uint8_t buf[128];
    // MSG_TRUNC: the size of the whole message even when it was longer
    // than the buffer, so an oversized report is seen as such.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR ? 0 : -errno;
    if (n == 0)
        return -EPIPE;
    if (n != 64)
        return -EMSGSIZE;
    memcpy(packet, buf, 64);
    return 1;
}

const OsHidBackendOps simOps = {simList, simReadSerial, simOpen, simWrite, simRead};

} // namespace

OsHidBackend *osHidSimulatedCreate(const char *folder) { return osHidBackendNew(&simOps, folder, nullptr); }
