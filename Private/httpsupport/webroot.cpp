/*
 * Looks a request name up below each installed root in turn and keeps the first regular file found
 * in a table of open descriptors, whose index is the slot number the hooks pass around. Size and
 * tag are fixed when fileOpen fills the slot. fileRead goes on from the descriptor's own position,
 * so a slot is read once from front to back and stays taken until fileClose.
 */
#include "httpsupport/webroot.h"

#include "httpsupport/httpreq.h"
#include "hublog.h"
#include "qhttpsrv/specialpages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int MAX_ROOTS = 8;
constexpr size_t PATH_BUF = 512;
constexpr uint8_t NO_SLOT = 255;

struct DiskFile {
    int fd; // -1: free
    uint32_t size;
    uint32_t tag;
};

const char *roots[MAX_ROOTS];
int rootCount = 0;
DiskFile files[WEBROOT_SLOTS];
bool slotsReady = false;

// Descriptor 0 would count as an open file, so the table must hold -1 before its first use. The
// flag keeps a later call from wiping slots that are open.
void initSlots()
{
    if (slotsReady)
        return;
    for (DiskFile &f : files)
        f = DiskFile{-1, 0, 0};
    slotsReady = true;
}

bool isSep(char c) { return c == '/' || c == '\\'; }

// The register starts at all ones and is inverted at the end, so an empty file gives 0. The seek
// back lets the first fileRead start at byte 0.
uint32_t crcOfFile(int fd)
{
    uint8_t buf[4096];
    uint32_t reg = 0xFFFFFFFF;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        reg = Crc32Update(reg, buf, size_t(n));
    lseek(fd, 0, SEEK_SET);
    return ~reg;
}

uint8_t fileOpen(const char *name)
{
    initSlots();
    for (int i = 0; i < rootCount; i++) {
        char path[PATH_BUF];
        if (WebRootJoin(path, sizeof path, roots[i], name) < 0)
            continue;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        // A directory can be opened read-only too, so the type is checked here; the size must fit
        // the slot's 32-bit field.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0xFFFFFFFFLL) {
            close(fd);
            continue;
        }
        for (int s = 0; s < WEBROOT_SLOTS; s++)
            if (files[s].fd < 0) {
                files[s] = DiskFile{fd, uint32_t(st.st_size), crcOfFile(fd)};
                return uint8_t(s);
            }
        close(fd);
        return NO_SLOT;
    }
    return NO_SLOT;
}

void fileClose(uint8_t slot)
{
    if (slot >= WEBROOT_SLOTS || files[slot].fd < 0)
        return;
    close(files[slot].fd);
    files[slot].fd = -1;
}

uint32_t fileSize(uint8_t slot) { return slot < WEBROOT_SLOTS && files[slot].fd >= 0 ? files[slot].size : 0; }

uint32_t fileTag(uint8_t slot) { return slot < WEBROOT_SLOTS && files[slot].fd >= 0 ? files[slot].tag : 0; }

uint8_t fileFsState(uint8_t) { return 0; }

// Goes on over short reads until len bytes are there or the file ends. An error after some bytes
// returns those bytes; 0 means the end.
int fileRead(uint8_t slot, void *buf, uint16_t len)
{
    if (slot >= WEBROOT_SLOTS || files[slot].fd < 0)
        return -1;
    uint16_t got = 0;
    while (got < len) {
        ssize_t n = read(files[slot].fd, static_cast<uint8_t *>(buf) + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return got > 0 ? int(got) : -1;
        if (n == 0)
            break;
        got = uint16_t(got + n);
    }
    return got;
}

} // namespace

// Root "/www/" with the name "a/../b\c" gives "/www/b/c", length 8. The first size check counts
// the name as sent, including parts that ".." takes back later.
int WebRootJoin(char *out, size_t size, const char *root, const char *name)
{
    size_t rootLen = strlen(root);
    if (size < rootLen + strlen(name) + 2)
        return -1;
    while (rootLen > 1 && isSep(root[rootLen - 1]))
        rootLen--;
    memcpy(out, root, rootLen);
    size_t n = rootLen;
    out[n] = 0;
    // Where each segment the name added began, so that ".." takes it back.
    size_t starts[PATH_BUF / 2];
    int added = 0;
    for (const char *p = name; *p;) {
        while (isSep(*p))
            p++;
        const char *seg = p;
        while (*p && !isSep(*p))
            p++;
        size_t len = size_t(p - seg);
        if (len == 0 || (len == 1 && seg[0] == '.'))
            continue;
        if (len == 2 && seg[0] == '.' && seg[1] == '.') {
            if (added > 0)
                n = starts[--added];
            out[n] = 0;
            continue;
        }
        if (n + len + 2 > size)
            return -1;
        starts[added++] = n;
        // The root "/" already ends in a separator and gets no second one.
        if (n > 0 && out[n - 1] != '/')
            out[n++] = '/';
        memcpy(out + n, seg, len);
        n += len;
        out[n] = 0;
    }
    return int(n);
}

void WebRootInstall(const char *const *list, int count)
{
    initSlots();
    rootCount = 0;
    for (int i = 0; i < count && rootCount < MAX_ROOTS; i++)
        if (list[i] && *list[i])
            roots[rootCount++] = list[i];
    // fileOpen stands for the whole set: when another module has set it, none of the six is
    // touched, so slot numbers of two modules do not mix.
    if (!httpHooks.fileOpen) {
        httpHooks.fileOpen = fileOpen;
        httpHooks.fileClose = fileClose;
        httpHooks.fileSize = fileSize;
        httpHooks.fileTag = fileTag;
        httpHooks.fileFsState = fileFsState;
        httpHooks.fileRead = fileRead;
    }
    // The special pages' dispatcher writes the file bodies.
    SpecialPagesInstall();
}
