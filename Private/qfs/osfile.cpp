#include "qfs/osfile.h"

#include "httpsupport/format.h"
#include "httpsupport/httpreq.h"
#include "httpsupport/strym.h"
#include "httpsupport/testseams.h"
#include "oslib/hublog.h"
#include "oslib/hubutil.h"
#include "oslib/qflash.h"
#include "platform/os_beneath.h"
#include "qapi/qjson.h"
#include "qapi/qutil.h"
#include "qfs/qfs.h"
#include "qfs/usertar.h"
#include "qhttpsrv/specialpages.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

OsFile OsFiles[OSFILE_SLOTS];

namespace {

constexpr size_t SERIAL_PREFIX = 8; // device files live under the model prefix of the serial
constexpr size_t CRC_PIECE = 4096;
// Bytes a page of a writable file holds beyond its link word.
constexpr uint64_t PAGE_DATA = FS_PAGE_SIZE - 2;

// Held around every filesystem and container call made through a slot, on
// the main thread; nothing but the log is locked under it.
qLock slotLock = nullptr;
const char *roots[OSFILE_MAX_ROOTS];
int rootCount = 0;
const char *containerPath = nullptr;
FilesJsonQuery filesQueries[HTTP_SLOT_COUNT];

bool isSep(char c) { return c == '/' || c == '\\'; }

void releaseKept(OsFile &f);

void freeSlot(OsFile &f)
{
    if (f.kept >= 0)
        releaseKept(f);
    else
        free(f.data);
    f = OsFile{OSFILE_FREE, FS_NO_HANDLE, nullptr, 0, 0, {}};
}

int takeSlot()
{
    for (int s = 0; s < OSFILE_SLOTS; s++)
        if (OsFiles[s].state == OSFILE_FREE)
            return s;
    return -1;
}

void keepName(OsFile &f, const char *name)
{
    strncpy(f.name, name, OSFILE_NAME_SIZE - 1);
    f.name[OSFILE_NAME_SIZE - 1] = 0;
}

// The request name with the serial-number segment after a "bySerial"
// segment cut to its model prefix: a device's files are looked up in a
// folder named after the first 8 characters of its serial number.
void cutSerial(const char *name, char *out, size_t size)
{
    size_t n = 0;
    bool afterBySerial = false;
    for (const char *p = name; *p && n + 1 < size;) {
        if (isSep(*p)) {
            out[n++] = *p++;
            continue;
        }
        const char *seg = p;
        while (*p && !isSep(*p))
            p++;
        size_t len = size_t(p - seg);
        bool cut = afterBySerial && len > SERIAL_PREFIX;
        afterBySerial = len == 8 && memcmp(seg, "bySerial", 8) == 0;
        if (cut)
            len = SERIAL_PREFIX;
        if (n + len >= size)
            len = size - 1 - n;
        memcpy(out + n, seg, len);
        n += len;
    }
    out[n] = 0;
}

// The CRC-32 of the first size bytes of f, which is then rewound.
uint32_t crcOfFile(FILE *f, uint32_t size)
{
    uint8_t buf[CRC_PIECE];
    uint32_t reg = 0xFFFFFFFF;
    size_t n;
    for (uint32_t left = size; left > 0 && (n = fread(buf, 1, left < sizeof buf ? left : sizeof buf, f)) > 0;
         left -= uint32_t(n))
        reg = Crc32Update(reg, buf, n);
    rewind(f);
    return ~reg;
}

// The path of name inside root by the resolved paths of both (a symbolic
// link inside the root may not lead elsewhere): the old check, for what the
// kernel's resolution beneath the root cannot decide.
int openByRealPaths(const char *root, const char *path, int flags)
{
    char realRoot[PATH_MAX], realFile[PATH_MAX];
    if (!realpath(root, realRoot) || !realpath(path, realFile))
        return -1;
    size_t n = strlen(realRoot);
    bool inside = strncmp(realFile, realRoot, n) == 0 && (realFile[n] == '/' || (n == 1 && realRoot[0] == '/'));
    if (!inside)
        return -1;
    return open(realFile, flags | O_NOFOLLOW);
}

// Opens name below root when it is a regular file whose resolved path stays
// inside the resolved root: its descriptor, with its status in *st, or -1.
// Non-blocking, so that a FIFO placed in the root cannot stall the server.
int openBelowRoot(const char *root, const char *name, struct stat *st)
{
    size_t rootLen = strlen(root);
    if (rootLen >= OSFILE_PATH_SIZE)
        return -1;
    char path[OSFILE_PATH_SIZE];
    memcpy(path, root, rootLen + 1);
    char cut[OSFILE_PATH_SIZE];
    cutSerial(name, cut, sizeof cut);
    if (PathJoin(path, sizeof path, cut) < 0)
        return -1;
    char rel[OSFILE_PATH_SIZE] = "";
    if (PathJoin(rel, sizeof rel, cut) <= 0)
        return -1; // the root itself
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    int fd = osOpenBeneath(root, rel, flags);
    if (fd == OS_BENEATH_UNDECIDED)
        fd = openByRealPaths(root, path, flags);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_size > 0xFFFFFFFFLL) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads up to size bytes of fd: the count read, -1 on an error.
ssize_t readWhole(int fd, uint8_t *dst, uint32_t size)
{
    uint32_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, dst + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += uint32_t(n);
    }
    return ssize_t(got);
}

// ---------------------------------------------------------------- kept files

// Disk files served lately: a small file's bytes and tag, a longer one's
// tag, by the file's identity, length and both change times. Only a file
// whose last change is older than settleNs is kept: any later write stamps
// a newer change time, so an unchanged key always means unchanged bytes,
// even where timestamps are coarser than the writes (a file rewritten
// twice within one clock tick with the same length). Guarded by the slot
// lock; an entry is dropped only while no slot serves from it.
struct KeptFile {
    bool used;
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime, ctime;
    uint32_t tag;
    uint8_t *data; // the bytes of a small file, else null
    int users;     // slots serving data
    uint64_t lastUse;
};
KeptFile kept[OSFILE_KEPT_FILES];
uint64_t keptClock = 0;
std::atomic<int64_t> settleNs{OSFILE_SETTLE_NS};

constexpr int64_t NS_PER_S = 1000000000;

int64_t nsOf(const timespec &t) { return int64_t(t.tv_sec) * NS_PER_S + t.tv_nsec; }

bool sameKey(const KeptFile &k, const struct stat &st)
{
    return k.used && k.dev == st.st_dev && k.ino == st.st_ino && k.size == st.st_size &&
           nsOf(k.mtime) == nsOf(st.st_mtim) && nsOf(k.ctime) == nsOf(st.st_ctim);
}

bool settled(const struct stat &st)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t before = nsOf(now) - settleNs;
    return nsOf(st.st_mtim) < before && nsOf(st.st_ctim) < before;
}

int findKept(const struct stat &st)
{
    for (int k = 0; k < OSFILE_KEPT_FILES; k++)
        if (sameKey(kept[k], st))
            return k;
    return -1;
}

void dropKept(KeptFile &k)
{
    free(k.data);
    k = KeptFile{};
}

// Keeps tag (and data, which the entry then owns) for the file of st: the
// entry, or -1 when every entry is in use (data stays the caller's).
int keepFile(const struct stat &st, uint32_t tag, uint8_t *data)
{
    int pick = -1;
    for (int k = 0; k < OSFILE_KEPT_FILES; k++) {
        if (kept[k].users > 0)
            continue;
        if (pick < 0 || !kept[k].used || (kept[pick].used && kept[k].lastUse < kept[pick].lastUse))
            pick = k;
    }
    if (pick < 0)
        return -1;
    KeptFile &k = kept[pick];
    dropKept(k);
    k = KeptFile{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, tag, data, 0, ++keptClock};
    return pick;
}

void releaseKept(OsFile &f) { kept[f.kept].users--; }

void dropAllKept()
{
    for (KeptFile &k : kept)
        dropKept(k);
}

// A small file's slot takes its bytes from a kept entry.
void serveKept(OsFile &slot, int k)
{
    kept[k].users++;
    kept[k].lastUse = ++keptClock;
    slot.data = kept[k].data;
    slot.kept = int8_t(k);
    slot.tag = kept[k].tag;
}

// Reads a small file whole: its bytes in slot.data (the slot's own, or a
// new kept entry's), its length and tag.
bool readSmall(OsFile &slot, int fd, const struct stat &st)
{
    uint32_t size = uint32_t(st.st_size);
    // At least one byte, so that an empty file's slot still holds data.
    uint8_t *data = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
    ssize_t got = data ? readWhole(fd, data, size) : -1;
    if (got < 0) {
        free(data);
        return false;
    }
    // A file that shrank meanwhile is served as read, and not kept.
    slot.size = uint32_t(got);
    slot.tag = ~Crc32Update(0xFFFFFFFF, data, slot.size);
    int k = got == st.st_size && settled(st) ? keepFile(st, slot.tag, data) : -1;
    if (k >= 0)
        serveKept(slot, k);
    else
        slot.data = data;
    return true;
}

// A slot's contents for the disk file open on fd (which it takes): a small
// file from a kept entry or read whole, a longer one kept open.
bool fillDiskSlot(OsFile &slot, int fd, const struct stat &st)
{
    slot = OsFile{OSFILE_DISK, FS_NO_HANDLE, nullptr, uint32_t(st.st_size), 0, {}};
    int k = findKept(st);
    if (st.st_size <= OSFILE_SMALL_FILE_SIZE) {
        bool ok = true;
        if (k >= 0 && kept[k].data)
            serveKept(slot, k);
        else
            ok = readSmall(slot, fd, st);
        close(fd);
        return ok;
    }
    slot.file = fdopen(fd, "rb");
    if (!slot.file) {
        close(fd);
        return false;
    }
    if (k >= 0) {
        slot.tag = kept[k].tag;
        kept[k].lastUse = ++keptClock;
        return true;
    }
    slot.tag = crcOfFile(slot.file, slot.size);
    if (settled(st))
        keepFile(st, slot.tag, nullptr);
    return true;
}

uint8_t openDisk(const char *name)
{
    for (int i = 0; i < rootCount; i++) {
        struct stat st;
        int fd = openBelowRoot(roots[i], name, &st);
        if (fd < 0)
            continue;
        qLockGuard guard(slotLock);
        int s = takeSlot();
        if (s < 0) {
            close(fd);
            return OSFILE_NONE;
        }
        OsFile &slot = OsFiles[s];
        if (!fillDiskSlot(slot, fd, st)) {
            freeSlot(slot);
            return OSFILE_NONE;
        }
        keepName(slot, name);
        return uint8_t(s);
    }
    return OSFILE_NONE;
}

// ---------------------------------------------------------------- HTTP hooks

uint32_t slotSize(uint8_t s) { return s < OSFILE_SLOTS && OsFiles[s].state != OSFILE_FREE ? OsFiles[s].size : 0; }
uint32_t slotTag(uint8_t s) { return s < OSFILE_SLOTS && OsFiles[s].state != OSFILE_FREE ? OsFiles[s].tag : 0; }

// Sends up to len bytes of a long disk file's body (one that is read, not
// held) from where it stands straight to h, counting them as read: the
// bytes sent, or -1 when h cannot take them so (nothing sent; the FIFO
// path then). The kernel takes them from the page cache to the socket: no
// piece on this thread's stack, no FIFO.
int sendDiskDirect(OsFile &f, StrymHandle h, uint32_t len)
{
    if (f.data || !f.file)
        return -1;
    uint32_t want = len < f.size - f.at ? len : f.size - f.at;
    int sent = StrymSendFile(h, fileno(f.file), f.at, want);
    if (sent > 0) {
        f.at += uint32_t(sent);
        f.sentDirect = true;
    }
    return sent;
}

// The same for a stored file, straight from the flash memory where its
// pages lie, which nothing changes between the look-up of a span and its
// send: both are on this thread, under the slot lock. A deletion or a
// format that comes later ends the file's handle where it stands (the
// spans found next are none), and what the socket took stays the bytes
// they were. -1 also when the next bytes are not in the memory as they
// read (the FIFO path's FsRead then gives them, or ends the file).
int sendStoredDirect(OsFile &f, StrymHandle h, uint32_t len)
{
    uint32_t sent = 0;
    bool tried = false;
    while (sent < len) {
        FsSpan spans[NIC_SEND_SPANS_MAX];
        int count = FsPeekSpans(f.fsHandle, spans, NIC_SEND_SPANS_MAX, len - sent);
        if (count == 0)
            break;
        iovec iov[NIC_SEND_SPANS_MAX];
        uint32_t offered = 0;
        for (int i = 0; i < count; i++) {
            iov[i] = iovec{const_cast<uint8_t *>(spans[i].data), spans[i].len};
            offered += spans[i].len;
        }
        int n = StrymSendSpans(h, iov, count, Flash_pagesKept());
        if (n < 0)
            return sent > 0 ? int(sent) : n;
        tried = true;
        FsSkip(f.fsHandle, uint32_t(n));
        sent += uint32_t(n);
        if (uint32_t(n) < offered)
            break; // the socket is full
    }
    return tried ? int(sent) : -1;
}

int sendDirect(uint8_t s, StrymHandle h, uint32_t len)
{
    qLockGuard guard(slotLock);
    OsFile &f = OsFiles[s];
    if (f.state == OSFILE_DISK)
        return sendDiskDirect(f, h, len);
    // A short one (the hub's own pages) leaves with its head in one send
    // from the FIFO: straight from flash it would take three calls.
    if (f.state == OSFILE_FS_READ && f.size > OSFILE_SMALL_FILE_SIZE)
        return sendStoredDirect(f, h, len);
    return -1;
}

enum DirectOutcome { DIRECT_DONE, DIRECT_FULL, DIRECT_CANNOT };

// The body of a long disk file or a stored file on a plain channel, sent
// straight from the file while the socket takes it: DIRECT_DONE at the
// announced end, DIRECT_FULL when the socket took less (full, or the file
// ended early), DIRECT_CANNOT when the channel cannot take it so now
// (nothing sent).
DirectOutcome fileBodyDirect(HttpReq *req, uint8_t s, StrymHandle h)
{
    for (;;) {
        uint32_t left = OsFiles[s].size - uint32_t(req->resume);
        if (left == 0)
            return DIRECT_DONE;
        int sent = sendDirect(s, h, left);
        if (sent < 0)
            return DIRECT_CANNOT;
        req->resume += uint32_t(sent);
        if (uint32_t(sent) < left)
            return DIRECT_FULL;
    }
}

// Reads up to want bytes of file slot s into the stream (want at most
// OSFILE_BODY_PIECE): the count read, which the request's place counts.
uint32_t copyPiece(HttpReq *req, uint8_t s, StrymHandle h, uint16_t want)
{
    uint8_t piece[OSFILE_BODY_PIECE];
    uint32_t got = OsFileRead(s, piece, want);
    if (got > 0) {
        StrymWrite(h, piece, uint16_t(got));
        req->resume += got;
    }
    return got;
}

// After a direct send that the socket cut short: one piece into the FIFO,
// whose send by the network thread, once the socket has room, wakes the
// slot for the rest (a short read ends the file as in fileBody).
int fileBodyPieceAfterDirect(HttpReq *req, uint8_t s, StrymHandle h)
{
    uint16_t room = uint16_t(StrymTxFree(h) & ~1u);
    if (room == 0)
        return REQ_STEP_AGAIN; // the FIFO is on its way out
    uint16_t want = room < OSFILE_BODY_PIECE ? room : OSFILE_BODY_PIECE;
    uint32_t got = copyPiece(req, s, h, want);
    if (got < want && req->resume < OsFiles[s].size) {
        req->flags &= uint16_t(~REQ_F_KEEPALIVE);
        return REQ_STEP_DONE;
    }
    if (req->resume >= OsFiles[s].size)
        return REQ_STEP_DONE;
    StrymFlushNow(h, true);
    return REQ_STEP_AGAIN;
}

// Fills the free room, rounded down to an even count, in pieces of at most
// OSFILE_BODY_PIECE bytes, and fills it again while the sends of a full
// FIFO make room, up to OSFILE_BODY_TURN bytes a call; a short piece ends
// the file.
int fileBody(HttpReq *req)
{
    uint8_t s = req->page;
    if (s >= OSFILE_SLOTS || (OsFiles[s].state != OSFILE_DISK && OsFiles[s].state != OSFILE_FS_READ))
        return REQ_STEP_DONE;
    if (OsFiles[s].state == OSFILE_FS_READ && !Flash_ready())
        return REQ_STEP_AGAIN;
    StrymHandle h = req->handle.load();
    if (!OsFiles[s].data) {
        switch (fileBodyDirect(req, s, h)) {
        case DIRECT_DONE:
            return REQ_STEP_DONE;
        case DIRECT_FULL:
            return fileBodyPieceAfterDirect(req, s, h);
        case DIRECT_CANNOT:
            break;
        }
    }
    uint32_t written = 0;
    uint16_t room = uint16_t(StrymTxFree(h) & ~1u);
    while (room > 0) {
        uint16_t want = room < OSFILE_BODY_PIECE ? room : OSFILE_BODY_PIECE;
        uint32_t got = copyPiece(req, s, h, want);
        written += got;
        if (got < want) {
            // A file that ended before the length announced for it: the
            // closing connection tells the client.
            if (req->resume < OsFiles[s].size)
                req->flags &= uint16_t(~REQ_F_KEEPALIVE);
            return REQ_STEP_DONE;
        }
        uint16_t left = uint16_t(room - got);
        room = uint16_t(StrymTxFree(h) & ~1u);
        // The other slots' turn comes once this slot's share is written and
        // the last piece stayed in the FIFO (no send took it): its flush
        // then wakes this thread again for the rest, or the network
        // thread's send does.
        if (written >= OSFILE_BODY_TURN && room <= left) {
            StrymFlushNow(h, true);
            return REQ_STEP_AGAIN;
        }
    }
    return REQ_STEP_AGAIN;
}

} // namespace

// ---------------------------------------------------------------- public

int PathJoin(char *dir, size_t dirSize, const char *rel)
{
    size_t dirLen = strlen(dir);
    // Room for the separator and the terminating zero as well.
    if (dirLen + 1 + strlen(rel) + 1 > dirSize)
        return -1;
    while (dirLen > 1 && isSep(dir[dirLen - 1]))
        dirLen--;
    size_t n = dirLen;
    dir[n] = 0;
    size_t starts[OSFILE_PATH_SIZE / 2];
    size_t added = 0;
    for (const char *p = rel; *p;) {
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
            dir[n] = 0;
            continue;
        }
        if (added < sizeof starts / sizeof starts[0])
            starts[added++] = n;
        if (n > 0 && !isSep(dir[n - 1]))
            dir[n++] = '/';
        memcpy(dir + n, seg, len);
        n += len;
        dir[n] = 0;
    }
    return int(n);
}

namespace {
void installKeeper();
} // namespace

void OsFileInit(const char *const *list, int count, const char *container)
{
    for (OsFile &f : OsFiles) {
        if (f.file)
            fclose(f.file);
        freeSlot(f);
    }
    dropAllKept();
    if (!slotLock)
        qLockCreate(&slotLock);
    rootCount = 0;
    for (int i = 0; i < count && rootCount < OSFILE_MAX_ROOTS; i++)
        if (list[i] && *list[i] && strlen(list[i]) < OSFILE_PATH_SIZE)
            roots[rootCount++] = list[i];
    containerPath = container && *container ? container : nullptr;
    installKeeper();
}

void OsFileSetSettleTimeForTest(int64_t ns) { settleNs = ns; }

uint8_t OsFileOpen(const char *name)
{
    if (!name || !*name)
        return OSFILE_NONE;
    uint8_t s = openDisk(name);
    if (s != OSFILE_NONE)
        return s;
    qLockGuard guard(slotLock);
    uint8_t h = FsOpen(name);
    if (h == FS_NO_HANDLE)
        return OSFILE_NONE;
    if (FsState.handles[h].unclosed) {
        // Still being uploaded: its size is not known yet.
        FsClose(h);
        return OSFILE_NONE;
    }
    int slot = takeSlot();
    if (slot < 0) {
        FsClose(h);
        return OSFILE_NONE;
    }
    OsFile &f = OsFiles[slot];
    f = OsFile{OSFILE_FS_READ, h, nullptr, FsSize(h), FsState.handles[h].crc, {}};
    keepName(f, name);
    return uint8_t(slot);
}

void OsFileClose(uint8_t s)
{
    if (s >= OSFILE_SLOTS)
        return;
    qLockGuard guard(slotLock);
    OsFile &f = OsFiles[s];
    switch (f.state) {
    case OSFILE_FS_READ:
        FsClose(f.fsHandle);
        break;
    case OSFILE_FS_WRITE:
        FsClose(f.fsHandle);
        if (containerPath)
            TarMirrorFile(containerPath, f.name);
        break;
    case OSFILE_DISK:
        if (f.file)
            fclose(f.file);
        break;
    case OSFILE_KEEPING:
        break; // its write goes on, no one waits for it
    case OSFILE_NO_ROOM:
        break; // its pages are erased already
    default:
        return;
    }
    freeSlot(f);
}

uint8_t OsFileFsState(uint8_t s)
{
    if (s >= OSFILE_SLOTS || OsFiles[s].state != OSFILE_FS_READ)
        return 0;
    qLockGuard guard(slotLock);
    return FsFlags(OsFiles[s].fsHandle);
}

namespace {

constexpr const char *HUB_SERVES_IT = "the hub serves that name itself";
constexpr const char *ROOT_SERVES_IT = "the hub serves that name itself, from its web root folder (-r)";

// Why a request for the canonical name gets something other than the file
// stored under it, or null.
const char *servedAhead(const char *name)
{
    if (ReqNameServedByHub(name))
        return HUB_SERVES_IT;
    for (int i = 0; i < rootCount; i++) {
        struct stat st;
        int fd = openBelowRoot(roots[i], name, &st);
        if (fd >= 0) {
            close(fd);
            return ROOT_SERVES_IT;
        }
    }
    return nullptr;
}

// The free room and the room that files being written (other than slot
// s) hold: what no stored file takes.
uint64_t roomOfWriters(int s)
{
    uint64_t room = uint64_t(FsState.freePages) * PAGE_DATA;
    for (int o = 0; o < OSFILE_SLOTS; o++)
        if (o != s && OsFiles[o].state == OSFILE_FS_WRITE)
            room += FsSize(OsFiles[o].fsHandle);
    return room;
}

// A slot for a file the filesystem starts with create(name): the slot is
// found first, so that no filesystem file is started without one. The
// file takes the name's canonical form ("./a" and "a" are one file, as
// they are to tar), and so does the slot, which names it to the container.
template <typename Create> uint8_t createInSlot(const char *given, Create create)
{
    qLockGuard guard(slotLock);
    if (!given || !*given || strlen(given) >= OSFILE_NAME_SIZE)
        return OSFILE_NONE; // longer than any name a file may have
    char name[OSFILE_NAME_SIZE];
    strcpy(name, given);
    FsCanonicalName(name);
    if (servedAhead(name))
        return OSFILE_NONE;
    int s = takeSlot();
    if (s < 0)
        return OSFILE_NONE;
    uint8_t h = create(name);
    if (h == FS_NO_HANDLE)
        return OSFILE_NONE;
    OsFile &f = OsFiles[s];
    f = OsFile{OSFILE_FS_WRITE, h, nullptr, 0, 0xFFFFFFFF, {}};
    memcpy(f.name, name, sizeof name);
    f.roomAtStart = roomOfWriters(s);
    return uint8_t(s);
}

} // namespace

uint8_t OsFileCreate(const char *name, int32_t *outPage)
{
    if (outPage)
        *outPage = -1;
    return createInSlot(name, [outPage](const char *n) { return FsCreate(n, outPage); });
}

uint8_t OsFileCreateStaged(const char *name) { return createInSlot(name, FsCreateStaged); }

namespace {

// A committed file waits in its slot for the container write that keeps
// it, so that its answer says what a restart will find.
UploadSinkResult keepingResult(OsFile &f)
{
    const char *notKept = nullptr;
    if (!TarWritten(f.keepTicket, &notKept))
        return UPLOAD_SINK_AGAIN;
    freeSlot(f);
    return notKept ? UPLOAD_SINK_NOT_KEPT : UPLOAD_SINK_DONE;
}

} // namespace

const char *OsFileNameServedAhead(const char *given)
{
    if (!given || strlen(given) >= OSFILE_NAME_SIZE)
        return nullptr; // no file can have it
    char name[OSFILE_NAME_SIZE];
    strcpy(name, given);
    FsCanonicalName(name);
    return servedAhead(name);
}

const char *OsFileCreateRefusal(const char *given)
{
    constexpr const char *TOO_LONG = "its name is longer than 52 characters";
    if (!given || !*given)
        return "its name is empty";
    if (strlen(given) >= OSFILE_NAME_SIZE)
        return TOO_LONG;
    char name[OSFILE_NAME_SIZE];
    strcpy(name, given);
    size_t len = FsCanonicalName(name);
    if (len == 0)
        return "its name is empty";
    for (size_t i = 0; i < len; i++)
        if (uint8_t(name[i]) < 32 || uint8_t(name[i]) > 126)
            return "its name has a character other than ASCII letters, digits, blanks and signs";
    if (len > FS_NAME_MAX)
        return TOO_LONG;
    if (const char *why = FsNameUnsafe(name, len)) {
        if (why[0] == 'a')
            return "its name begins with / or \\";
        if (strstr(why, ".."))
            return "its name has a .. segment";
        return "its name ends with / or a . segment, so names no file";
    }
    qLockGuard guard(slotLock);
    uint8_t h = FsOpen(name);
    bool image = h != FS_NO_HANDLE && FsState.handles[h].entry >= 0 && FsState.handles[h].entry < FsState.imageFiles;
    FsClose(h);
    if (image)
        return "it is the name of one of the hub's own web pages";
    if (const char *why = servedAhead(name))
        return why;
    return "the hub's file storage cannot take another file now";
}

UploadSinkResult OsFileCommit(uint8_t s)
{
    if (s >= OSFILE_SLOTS)
        return UPLOAD_SINK_REFUSED;
    qLockGuard guard(slotLock);
    OsFile &f = OsFiles[s];
    if (f.state == OSFILE_KEEPING)
        return keepingResult(f);
    if (f.state == OSFILE_NO_ROOM) {
        freeSlot(f);
        return UPLOAD_SINK_NO_ROOM;
    }
    if (f.state != OSFILE_FS_WRITE)
        return UPLOAD_SINK_REFUSED;
    // The filesystem's own "later" (shared with its other deferred steps)
    // becomes the sink's, which its caller hands on unchanged.
    int rc = FsSupersede(f.fsHandle);
    if (rc > 0)
        return UPLOAD_SINK_AGAIN;
    if (rc < 0)
        return UPLOAD_SINK_REFUSED;
    // The older file is gone and this one completes in the same turn: no
    // request in between finds neither.
    FsClose(f.fsHandle);
    f.fsHandle = FS_NO_HANDLE;
    if (!containerPath) {
        freeSlot(f);
        return UPLOAD_SINK_DONE;
    }
    f.keepTicket = TarMirrorFile(containerPath, f.name);
    f.state = OSFILE_KEEPING;
    return keepingResult(f);
}

void OsFileDiscard(uint8_t s)
{
    if (s >= OSFILE_SLOTS)
        return;
    qLockGuard guard(slotLock);
    OsFile &f = OsFiles[s];
    if (f.state != OSFILE_FS_WRITE) {
        OsFileClose(s);
        return;
    }
    FsDiscard(f.fsHandle);
    bool olderGone = f.olderDropped;
    char name[OSFILE_NAME_SIZE];
    memcpy(name, f.name, sizeof name);
    freeSlot(f);
    // The file this one was to replace is gone from flash: so it goes from
    // the container, or the next start would bring it back.
    if (olderGone && containerPath)
        TarMirrorFile(containerPath, name);
}

int OsFileDropOlder(uint8_t s, uint64_t need)
{
    if (s >= OSFILE_SLOTS)
        return FS_DROP_NOT_WRITER;
    qLockGuard guard(slotLock);
    OsFile &f = OsFiles[s];
    if (f.state != OSFILE_FS_WRITE)
        return FS_DROP_NOT_WRITER;
    if (f.olderDropped)
        return FS_DROP_NONE;
    int rc = FsDropOlder(f.fsHandle, need);
    if (rc == FS_DROP_DONE) {
        f.olderDropped = true;
        LogPrintf("No room for both copies of %s: the older one is deleted first\n", f.name);
    }
    return rc;
}

int OsFilePoll()
{
    qLockGuard guard(slotLock);
    return FsDeferredStep();
}

uint32_t OsFileWrite(uint8_t s, const void *data, uint32_t len, uint64_t rest)
{
    if (s >= OSFILE_SLOTS || OsFiles[s].state != OSFILE_FS_WRITE)
        return 0;
    qLockGuard guard(slotLock);
    OsFile &f = OsFiles[s];
    uint32_t taken = FsWrite(f.fsHandle, data, len);
    f.tag = Crc32Update(f.tag, data, taken);
    f.rest = rest == UPLOAD_REST_UNKNOWN || rest < taken ? rest : rest - taken;
    if (taken == len)
        f.awaitsRoom = false;
    return taken;
}

namespace {

// The writer, other than slot s, that has more to come than s and the
// most of all (a writer that replaces a file it already deleted is not
// one: giving it up loses that file); -1 when none. *room: the free room
// and what all such writers hold.
int laterWriter(int s, uint64_t *room)
{
    int later = -1;
    *room = uint64_t(FsState.freePages) * PAGE_DATA;
    for (int o = 0; o < OSFILE_SLOTS; o++) {
        const OsFile &f = OsFiles[o];
        if (o == s || f.state != OSFILE_FS_WRITE || f.olderDropped || f.rest <= OsFiles[s].rest)
            continue;
        *room += FsSize(f.fsHandle);
        if (later < 0 || f.rest > OsFiles[later].rest)
            later = o;
    }
    return later;
}

} // namespace

int OsFileMakeRoom(uint8_t s, uint64_t need)
{
    if (s >= OSFILE_SLOTS || OsFiles[s].state != OSFILE_FS_WRITE)
        return OSFILE_ROOM_NONE;
    qLockGuard guard(slotLock);
    OsFile &f = OsFiles[s];
    // Pages of deleted and dropped files are on their way back.
    if (FsDeferredPending() > 0 || !Flash_ready()) {
        f.awaitsRoom = true;
        return OSFILE_ROOM_COMING;
    }
    uint64_t room = 0;
    int later = laterWriter(s, &room);
    // Fits once the writers with more to come give up their room.
    bool fitsThen = need != FS_NEED_UNKNOWN && need <= room;
    if (later < 0 || !fitsThen) {
        // The room there was at its start, less the files stored before
        // it, would have held it: files written beside it (stored, or with
        // less still to come) took that room. Else it is too big for the
        // filesystem.
        bool hadRoom = need != FS_NEED_UNKNOWN && FsSize(f.fsHandle) + need <= f.roomAtStart;
        return hadRoom ? OSFILE_ROOM_TAKEN : OSFILE_ROOM_NONE;
    }
    OsFile &given = OsFiles[later];
    LogPrintf("No room for both %s and %s: %s, with more still to come, is given up\n", f.name, given.name, given.name);
    FsDiscard(given.fsHandle);
    given.fsHandle = FS_NO_HANDLE;
    given.state = OSFILE_NO_ROOM;
    f.awaitsRoom = true;
    return OSFILE_ROOM_COMING;
}

uint32_t OsFileRead(uint8_t s, void *dst, uint32_t len)
{
    if (s >= OSFILE_SLOTS)
        return 0;
    qLockGuard guard(slotLock);
    OsFile &f = OsFiles[s];
    if (f.state == OSFILE_DISK) {
        uint32_t want = len < f.size - f.at ? len : f.size - f.at;
        if (f.data) {
            memcpy(dst, f.data + f.at, want);
            f.at += want;
            return want;
        }
        if (f.sentDirect) {
            // The stream's own position stands where sendfile found it.
            if (fseek(f.file, long(f.at), SEEK_SET) != 0)
                return 0;
            f.sentDirect = false;
        }
        size_t got;
        do {
            errno = 0;
            got = fread(dst, 1, want, f.file);
        } while (got == 0 && want > 0 && ferror(f.file) && errno == EINTR && (clearerr(f.file), true));
        f.at += uint32_t(got);
        return uint32_t(got);
    }
    if (f.state == OSFILE_FS_READ)
        return FsRead(f.fsHandle, dst, len / 2);
    return 0;
}

const char *OsFileNotKept()
{
    if (!containerPath)
        return "the hub runs without a user-files container (-F)";
    return TarKeepProblem();
}

namespace {

// files.json?a=kept: whether a file stored now is still there after a
// restart, and why not; and the free space, counted as the files
// function's freeSpace counts it (a hub without -F has no such function).
// Whether text is well-formed UTF-8 (what other tools write names in).
bool isUtf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        uint8_t c = uint8_t(text[i]);
        size_t more = c < 0x80                          ? 0
                      : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 1
                      : (c & 0xF0) == 0xE0              ? 2
                      : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 3
                                                        : 4;
        if (more == 4 || i + more >= text.size())
            return false;
        for (size_t k = 1; k <= more; k++)
            if ((uint8_t(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += more + 1;
    }
    return true;
}

// A JSON string of text: a name in UTF-8 as it is, other bytes each as
// the code point of its value.
std::string jsonText(const std::string &text)
{
    std::string out(text.size() * QJS_ESCAPE_MAX, '\0');
    unsigned flags = unsigned(QJS_ESC_LT) | (isUtf8(text) ? 0u : unsigned(QJS_ESC_BYTES));
    out.resize(qJsonEscape(out.data(), 0, out.size(), text.data(), text.size(), flags));
    return "\"" + out + "\"";
}

// The members of the container this start did not take ("notTaken": name
// and why) and the copies that hold them ("aside"), when there are any:
// ",..." to go before the answer's closing brace, else "".
std::string asideFields()
{
    std::string out;
    const std::vector<TarNotTakenMember> &skipped = TarNotTaken();
    if (!skipped.empty()) {
        out += ",\"notTaken\":[";
        for (size_t i = 0; i < skipped.size(); i++)
            out += std::string(i ? "," : "") + "{\"name\":" + jsonText(skipped[i].name) +
                   ",\"why\":" + jsonText(skipped[i].why) + "}";
        out += "]";
    }
    std::vector<std::string> copies = containerPath ? TarAsideCopies(containerPath) : std::vector<std::string>();
    if (!copies.empty()) {
        out += ",\"aside\":[";
        for (size_t i = 0; i < copies.size(); i++)
            out += std::string(i ? "," : "") + jsonText(copies[i]);
        out += "]";
    }
    return out;
}

int keptAnswer(HttpReq *req)
{
    const char *why = OsFileNotKept();
    uint32_t free = uint32_t(FsState.freePages) * FS_PAGE_SIZE;
    std::string answer = why ? "{\"kept\":\"no\",\"why\":" + jsonText(why) : std::string("{\"kept\":\"yes\"");
    answer += ",\"free\":" + std::to_string(free) + asideFields() + "}";
    return ReqPutStr(req, answer.c_str()) == REQ_NO_ROOM ? REQ_STEP_AGAIN : REQ_STEP_DONE;
}

} // namespace

namespace {

// A deletion or a format that files.json has made in flash, into the
// container.
uint64_t keepStart(char action, const char *name)
{
    if (!containerPath)
        return 0;
    if (action == 'f') {
        TarCreateEmpty(containerPath);
        return TarLastWrite();
    }
    return TarMirrorFile(containerPath, name);
}

bool keepDone(uint64_t ticket, const char **notKept)
{
    qLockGuard guard(slotLock);
    return TarWritten(ticket, notKept);
}

const FilesKeeper keeper = {keepStart, keepDone};

void installKeeper() { filesKeeper = &keeper; }

} // namespace

int OsFileFilesPage(HttpReq *req)
{
    qLockGuard guard(slotLock);
    int slot = ReqSlotIndex(req);
    if (slot < 0 || slot >= HTTP_SLOT_COUNT)
        return REQ_STEP_DONE;
    if (req->resume == 0)
        FilesJsonParseQuery(req->text, &filesQueries[slot]);
    if (filesQueries[slot].action == 'k')
        return keptAnswer(req);
    return FilesJsonBody(req);
}

void OsFileInstallHttpHooks()
{
    httpHooks.fileOpen = OsFileOpen;
    httpHooks.fileClose = OsFileClose;
    httpHooks.fileSize = slotSize;
    httpHooks.fileTag = slotTag;
    httpHooks.fileFsState = OsFileFsState;
    httpHooks.fileBody = fileBody;
    httpHooks.flashReady = Flash_ready;
    SpecialPageRegister(PAGE_FILES, OsFileFilesPage, nullptr);
}
