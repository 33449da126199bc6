#include "qfs/qfs.h"

#include "httpsupport/apitree.h"
#include "httpsupport/attrs.h"
#include "httpsupport/format.h"
#include "httpsupport/httpreq.h"
#include "httpsupport/testseams.h"
#include "oslib/hublog.h"
#include "oslib/hubutil.h"
#include "oslib/qflash.h"
#include "qapi/qbytes.h"

#include <cstdio>
#include <cstring>

FsStateRecord FsState;

namespace {

constexpr const char *ASSERT_FILE = "../Private/qfs";
constexpr int ASSERT_LINE_PAGE = 336;
constexpr int ASSERT_LINE_ERASE = 353;
constexpr int ASSERT_LINE_CLOSE = 869;
constexpr uint16_t LINK_OPEN = 0xFFFF; // page still being written
constexpr uint16_t LINK_LAST = 0;
constexpr uint16_t SLOT_END = 0xFFFF; // end of the directory's hashes
constexpr uint16_t FIRST_DATA = 12;   // name-length byte at 10, data from 12 + (L & ~1)
constexpr uint16_t PAGE_DATA = 2;     // data start of a further page
constexpr uint16_t ENTRY_HEAD = 10;
constexpr uint16_t HASH_BLOCK = 16;
constexpr uint16_t ERASE_BLOCK_PAGES = 16;
constexpr uint16_t ERASED_PROBE = 8; // bytes that tell an erased page
// The configuration notice of the hub's own module: a file changed.
constexpr uint8_t OWN_NOTIFY_FILES = 0x80;

// The last entry loaded: its index, location and first 10 bytes.
struct EntryCache {
    int32_t index; // -1 none
    uint16_t page;
    uint16_t offset;
    uint8_t head[ENTRY_HEAD];
};
constexpr EntryCache NO_ENTRY = {-1, 0, 0, {}};
EntryCache cache = NO_ENTRY;

// Page chains whose deletion goes on over the next turns: what a replaced
// or dropped file leaves once its first page is erased. The first entry is
// the chain being erased now.
uint16_t deferred[FS_DEFERRED_CHAINS];
uint8_t deferredCount = 0;

// Queues a chain; page 0 is nothing to do. False when the queue is full.
bool deferChain(uint16_t page)
{
    if (page == 0)
        return true;
    if (deferredCount >= FS_DEFERRED_CHAINS) {
        LogPrintf("QFS deletion queue full, page %u left\n", unsigned(page));
        return false;
    }
    deferred[deferredCount++] = page;
    return true;
}

void assertFailed(int line)
{
    printf("ASSERT FAILED:%s:%d\n", ASSERT_FILE, line);
    fflush(stdout);
}

uint16_t flashPageOf(uint16_t page)
{
    return uint16_t(FS_FLASH_FIRST_PAGE + (page + FsState.rotation) % FS_PAGE_COUNT);
}

uint16_t slotCount() { return uint16_t(FsState.nextPage - FsState.readOnlyPages - 1); }
uint16_t firstPageOf(uint16_t slot) { return uint16_t(FsState.readOnlyPages + 1 + slot); }
uint16_t maxSlots()
{
    int room = FS_PAGE_COUNT - 1 - FsState.readOnlyPages;
    return uint16_t(room < FS_MAX_SLOTS ? room : FS_MAX_SLOTS);
}

// Reads n bytes at any byte position (offset may run past its page) through
// the mapping; word-aligned flash reads into a bounce buffer so that the
// caller's buffer gets exactly n bytes. The bytes read.
uint32_t readBytes(uint32_t page, uint32_t offset, void *dst, uint32_t n)
{
    uint8_t *out = static_cast<uint8_t *>(dst);
    page += offset / FS_PAGE_SIZE;
    offset %= FS_PAGE_SIZE;
    uint32_t done = 0;
    while (done < n) {
        if (page >= FS_PAGE_COUNT) {
            assertFailed(ASSERT_LINE_PAGE);
            break;
        }
        uint32_t chunk = n - done;
        if (chunk > FS_PAGE_SIZE - offset)
            chunk = FS_PAGE_SIZE - offset;
        if (!(offset & 1) && chunk >= 2) {
            // Whole words at an even offset go straight to dst: a file's
            // body is read a page at a time, not in bounce-sized calls.
            uint32_t even = chunk & ~1u;
            if (Flash_read(flashPageOf(uint16_t(page)), uint16_t(offset), out + done, even / 2) != 0)
                break;
            done += even;
            offset += even;
            if (offset >= FS_PAGE_SIZE)
                page++, offset = 0;
            continue;
        }
        uint8_t bounce[256];
        uint32_t start = offset & ~1u;
        uint32_t skip = offset - start;
        if (chunk > sizeof bounce - 2)
            chunk = sizeof bounce - 2;
        uint32_t words = (skip + chunk + 1) / 2;
        if (Flash_read(flashPageOf(uint16_t(page)), uint16_t(start), bounce, words) != 0)
            break;
        memcpy(out + done, bounce + skip, chunk);
        done += chunk;
        offset += chunk;
        if (offset >= FS_PAGE_SIZE)
            page++, offset = 0;
    }
    return done;
}

uint16_t read16(uint16_t page, uint16_t offset)
{
    uint8_t b[2] = {0xFF, 0xFF};
    readBytes(page, offset, b, 2);
    return le16(b);
}

void write16(uint16_t page, uint16_t offset, uint16_t value)
{
    uint8_t b[2];
    putLe16(b, value);
    FsWriteWords(page, offset, b, 1);
}

bool pageErased(uint16_t page)
{
    uint8_t b[ERASED_PROBE];
    if (readBytes(page, 0, b, sizeof b) != sizeof b)
        return false;
    for (uint8_t c : b)
        if (c != 0xFF)
            return false;
    return true;
}

// A writer's current data page looks erased until its data arrive: it is
// never taken for another file.
bool heldByWriter(uint16_t page)
{
    for (int h = FS_FIRST_USER_HANDLE; h <= FS_LAST_USER_HANDLE; h++)
        if (FsState.handles[h].mode == FS_MODE_WRITE && FsState.handles[h].page == page)
            return true;
    return false;
}

bool pageFree(uint16_t page) { return !heldByWriter(page) && pageErased(page); }

constexpr int32_t EVERY_WRITABLE = -1;

// The readers of a writable entry (of every one with EVERY_WRITABLE) end
// where they are: its pages are about to be erased, and may soon hold
// another file, which must never reach them as the rest of theirs.
void endReaders(int32_t entry)
{
    for (int h = FS_FIRST_USER_HANDLE; h <= FS_LAST_USER_HANDLE; h++) {
        FsHandle &f = FsState.handles[h];
        if (f.mode == FS_MODE_READ && f.entry >= FsState.imageFiles && (entry == EVERY_WRITABLE || f.entry == entry))
            f.count = 0;
    }
}

void refreshFilesValue() { FilesRefreshValue(); }

void freeHandle(uint8_t h) { FsState.handles[h] = FsHandle{0, 0, 0, 0, 0, FS_MODE_FREE, 0, 0, 0}; }

uint8_t takeHandle()
{
    for (uint8_t h = FS_FIRST_USER_HANDLE; h <= FS_LAST_USER_HANDLE; h++)
        if (FsState.handles[h].mode == FS_MODE_FREE)
            return h;
    return FS_NO_HANDLE;
}

bool validHandle(uint8_t h) { return h >= FS_FIRST_USER_HANDLE && h <= FS_LAST_USER_HANDLE; }

// ---------------------------------------------------------------- entries

uint32_t entrySize(const uint8_t *head) { return le32(head) & FS_SIZE_MASK; }

// Loads entry index into the cache: false when it lies outside the image
// (a damaged location table) or the index is out of range.
bool loadEntry(int32_t index)
{
    if (cache.index == index && index >= 0)
        return true;
    uint16_t page, offset;
    if (index < FsState.imageFiles) {
        uint8_t loc[4];
        if (readBytes(0, FS_HEADER_SIZE + 2u * FsState.imageFiles + 4u * uint32_t(index), loc, 4) != 4)
            return false;
        page = le16(loc);
        offset = le16(loc + 2);
        uint64_t at = uint64_t(page) * FS_PAGE_SIZE + offset;
        if ((at & 1) || at + ENTRY_HEAD > FsState.imageSize)
            return false;
    } else if (index - FsState.imageFiles < slotCount()) {
        page = firstPageOf(uint16_t(index - FsState.imageFiles));
        offset = 2;
    } else {
        return false;
    }
    EntryCache e = {index, page, offset, {}};
    if (readBytes(page, offset, e.head, ENTRY_HEAD) != ENTRY_HEAD)
        return false;
    if (index < FsState.imageFiles) {
        uint64_t at = uint64_t(page) * FS_PAGE_SIZE + offset;
        if (at + ENTRY_HEAD + (e.head[8] & ~1u) + entrySize(e.head) > FsState.imageSize)
            return false;
    }
    cache = e;
    return true;
}

// The cached entry's name equals name (len bytes).
bool cachedNameIs(const char *name, size_t len)
{
    uint8_t stored = cache.head[8];
    if (stored > FS_LOADED_NAME_MAX || stored != len)
        return false;
    char buf[FS_LOADED_NAME_MAX + 1];
    if (readBytes(cache.page, cache.offset + 9u, buf, stored) != stored)
        return false;
    return memcmp(buf, name, len) == 0;
}

// Data position of the cached entry.
void cachedDataPosition(uint16_t *page, uint16_t *offset)
{
    uint32_t at = uint32_t(cache.offset) + ENTRY_HEAD + (cache.head[8] & ~1u);
    *page = uint16_t(cache.page + at / FS_PAGE_SIZE);
    *offset = uint16_t(at % FS_PAGE_SIZE);
}

// Calls visit(index) for every entry whose hash is h, image files first,
// reading the hashes 16 at a time; stops when visit answers true. The
// index visit stopped at, or -1.
template <typename Visit> int32_t walkHash(uint16_t h, Visit visit)
{
    struct Part {
        uint16_t page;
        uint32_t offset;
        int32_t first, count;
    } parts[2] = {
        {0, FS_HEADER_SIZE, 0, FsState.imageFiles},
        {FsState.readOnlyPages, 0, FsState.imageFiles, slotCount()},
    };
    for (const Part &part : parts) {
        for (int32_t base = 0; base < part.count; base += HASH_BLOCK) {
            uint8_t block[2 * HASH_BLOCK];
            int32_t n = part.count - base < HASH_BLOCK ? part.count - base : HASH_BLOCK;
            if (readBytes(part.page, part.offset + 2u * uint32_t(base), block, uint32_t(2 * n)) != uint32_t(2 * n))
                return -1;
            for (int32_t i = 0; i < n; i++)
                if (le16(block + 2 * i) == h && visit(part.first + base + i))
                    return part.first + base + i;
        }
    }
    return -1;
}

size_t nameLength(const char *name)
{
    size_t n = 0;
    while (name[n] && name[n] != 0x1B)
        n++;
    return n;
}

// A complete file wins over one of the same name still being written (or
// dropped and waiting for its deletion): a file being replaced stays the
// one found until its successor is complete.
int32_t findEntry(const char *name, size_t len)
{
    int32_t unfinished = -1;
    int32_t at = walkHash(FsNameHash(name, len), [&](int32_t i) {
        if (!loadEntry(i) || !cachedNameIs(name, len))
            return false;
        if (i < FsState.imageFiles || le32(cache.head) != FS_UNCLOSED)
            return true;
        if (unfinished < 0)
            unfinished = i;
        return false;
    });
    if (at >= 0 || unfinished < 0)
        return at;
    return loadEntry(unfinished) ? unfinished : -1;
}

// A writable entry whose size word was never written and that no handle
// writes: a dropped file whose pages are still being erased.
bool cachedIsDropped(int32_t index)
{
    return index >= FsState.imageFiles && le32(cache.head) == FS_UNCLOSED && cache.head[8] != 0xFF &&
           !FsEntryBeingWritten(index);
}

// ---------------------------------------------------------------- writing

void updateCrc(uint32_t *reg, const uint8_t *data, uint32_t len) { *reg = Crc32Update(*reg, data, len); }

// The next page a data page can be taken from, scanning down from page.
uint16_t scanFreeDown(int32_t page)
{
    for (; page >= FsState.nextPage && page > 0; page--)
        if (pageFree(uint16_t(page)))
            return uint16_t(page);
    return 0;
}

// Links a fresh data page behind the writer's current page.
bool takeDataPage(FsHandle &w)
{
    if (FsState.topFree == 0 || FsState.topFree < FsState.nextPage) {
        LogPrintf("write failed (out of space)\n");
        return false;
    }
    uint16_t fresh = FsState.topFree;
    if (FsState.freePages > 0)
        FsState.freePages--;
    if (fresh <= FsState.contiguousEnd)
        FsState.contiguousEnd = uint16_t(fresh - 1);
    write16(w.page, 0, fresh);
    w.page = fresh;
    w.offset = PAGE_DATA;
    FsState.topFree = scanFreeDown(fresh - 1);
    if (FsState.topFree == 0)
        FsState.freePages = 0;
    return true;
}

// Stores words (2 * count bytes) at the writer's position, taking pages as
// needed; the words stored.
uint32_t storeWords(FsHandle &w, const uint8_t *bytes, uint32_t count)
{
    uint32_t done = 0;
    while (done < count) {
        if (w.offset >= FS_PAGE_SIZE && !takeDataPage(w))
            break;
        uint32_t room = (FS_PAGE_SIZE - w.offset) / 2u;
        uint32_t n = count - done < room ? count - done : room;
        FsWriteWords(w.page, w.offset, bytes + 2 * done, n);
        w.offset = uint16_t(w.offset + 2 * n);
        done += n;
    }
    return done;
}

// Stores the odd byte kept back, padded with 0xFF.
bool flushCarry(FsHandle &w)
{
    if (!w.hasCarry)
        return true;
    uint8_t word[2] = {w.carry, 0xFF};
    if (storeWords(w, word, 1) != 1)
        return false;
    w.hasCarry = 0;
    return true;
}

} // namespace

// ---------------------------------------------------------------- public

const char *FsNameUnsafe(const char *name, size_t len)
{
    if (len > 0 && (name[0] == '/' || name[0] == '\\'))
        return "absolute path";
    for (size_t start = 0; start <= len;) {
        size_t end = start;
        while (end < len && name[end] != '/' && name[end] != '\\')
            end++;
        if (end - start == 2 && name[start] == '.' && name[start + 1] == '.')
            return "\"..\" in its path";
        // The last segment is what gets created: an empty one or "." names
        // the folder itself, which an unpacking tar cannot write a file as.
        if (len > 0 && end == len && (end == start || (end - start == 1 && name[start] == '.')))
            return "no file name at its end";
        start = end + 1;
    }
    return nullptr;
}

size_t FsCanonicalName(char *name)
{
    size_t len = strlen(name);
    size_t out = 0, at = 0;
    if (len > 0 && name[0] == '/')
        out = at = 1; // absolute it stays, and refused
    while (at <= len) {
        size_t end = at;
        while (end < len && name[end] != '/')
            end++;
        size_t seg = end - at;
        bool last = end == len;
        if (last || !(seg == 0 || (seg == 1 && name[at] == '.'))) {
            if (out > 0 && name[out - 1] != '/')
                name[out++] = '/';
            memmove(name + out, name + at, seg);
            out += seg;
        }
        at = end + 1;
    }
    name[out] = 0;
    return out;
}

uint16_t FsNameHash(const char *name, size_t len)
{
    uint16_t h = 0;
    for (size_t i = 0; i < len; i++)
        h = uint16_t(2 * h + uint8_t(name[i]));
    return h;
}

int FsReadWords(uint16_t page, uint16_t offset, void *dst, uint32_t count)
{
    return readBytes(page, offset, dst, 2 * count) == 2 * count ? 0 : -1;
}

int FsWriteWords(uint16_t page, uint16_t offset, const void *words, uint32_t count)
{
    const uint8_t *src = static_cast<const uint8_t *>(words);
    uint32_t p = page + offset / FS_PAGE_SIZE, off = offset % FS_PAGE_SIZE;
    while (count > 0) {
        if (p >= FS_PAGE_COUNT) {
            assertFailed(ASSERT_LINE_PAGE);
            return -1;
        }
        uint32_t n = (FS_PAGE_SIZE - off) / 2;
        if (n > count)
            n = count;
        if (Flash_write(flashPageOf(uint16_t(p)), uint16_t(off), src, n) != 0)
            return -1;
        src += 2 * n;
        count -= n;
        p++, off = 0;
    }
    return 0;
}

uint16_t FsErase(uint16_t page, uint16_t count)
{
    if (uint32_t(page) + count > FS_PAGE_COUNT) {
        assertFailed(ASSERT_LINE_ERASE);
        if (page >= FS_PAGE_COUNT)
            return 0;
    }
    uint16_t flash = flashPageOf(page);
    uint32_t toEnd = FLASH_PAGE_COUNT - flash;
    if (count > toEnd)
        count = uint16_t(toEnd);
    if (count >= ERASE_BLOCK_PAGES && flash % ERASE_BLOCK_PAGES == 0) {
        Flash_erase(flash);
        return ERASE_BLOCK_PAGES;
    }
    Flash_erasePage(flash);
    return 1;
}

void FsMount(const uint8_t *header)
{
    uint32_t size = le32(header + 4);
    uint16_t files = le16(header + 10);
    // Below 2^32 / 4096 + 1: fits.
    uint32_t pages = uint32_t((uint64_t(size) + FS_PAGE_SIZE - 1) / FS_PAGE_SIZE);
    // At least the directory page and one file page must stay behind the image.
    if (pages > FS_PAGE_COUNT - 3u || FS_HEADER_SIZE + 6u * files > size) {
        LogPrintf("QFS image rejected (size %u, %u files)\n", size, unsigned(files));
        size = 0, files = 0, pages = 0;
    }
    FsState.imageSize = size;
    FsState.imageVersion = le16(header + 8);
    FsState.imageFiles = files;
    FsState.readOnlyPages = uint16_t(pages);
    FsState.mounted = true;
    cache.index = -1;
    FsState.filesCount = 0;
    FsState.nextPage = uint16_t(pages + 1);
    uint16_t limit = maxSlots();
    bool ended = false;
    for (uint16_t base = 0; base < limit && !ended; base += HASH_BLOCK) {
        uint8_t block[2 * HASH_BLOCK];
        readBytes(FsState.readOnlyPages, 2u * base, block, sizeof block);
        for (uint16_t i = 0; i < HASH_BLOCK && base + i < limit; i++) {
            if (le16(block + 2 * i) == SLOT_END) {
                ended = true;
                break;
            }
            if (read16(FsState.nextPage, 0) != LINK_OPEN)
                FsState.filesCount++;
            FsState.nextPage++;
        }
    }
    FsState.freePages = 0;
    FsState.topFree = 0;
    FsState.contiguousEnd = uint16_t(FsState.nextPage - 1);
    deferredCount = 0;
    for (uint16_t p = FsState.nextPage; p < FS_PAGE_COUNT; p++) {
        if (!pageFree(p))
            continue;
        FsState.topFree = p;
        FsState.freePages++;
        if (FsState.contiguousEnd == p - 1)
            FsState.contiguousEnd = p;
    }
    refreshFilesValue();
}

void FsInit(uint16_t expected)
{
    for (uint8_t h = 0; h < FS_HANDLE_COUNT; h++)
        freeHandle(h);
    FsState.rotation = 0;
    cache.index = -1;
    uint8_t first[FS_HEADER_SIZE], second[FS_HEADER_SIZE];
    Flash_read(FS_FLASH_FIRST_PAGE, 0, first, FS_HEADER_SIZE / 2);
    bool firstIsImage = first[2] == 'S' && first[3] == '3';
    const uint8_t *kept = first;
    if (!(firstIsImage && le16(first + 8) == expected)) {
        FsState.rotation = FS_BANK_ROTATION;
        Flash_read(uint16_t(FS_FLASH_FIRST_PAGE + FS_BANK_ROTATION), 0, second, FS_HEADER_SIZE / 2);
        if (memcmp(second, "QFS3", 4) == 0 && (le16(second + 8) == expected || !firstIsImage))
            kept = second;
        else
            FsState.rotation = 0;
    }
    uint16_t version = le16(kept + 8);
    if (version != expected) {
        char line[32];
        snprintf(line, sizeof line, "QFS@%04X:%04X/%04X\n", FsState.rotation, version, expected);
        for (const char *c = line; *c; c++)
            LogPrintf("%c", *c);
    }
    FsMount(kept);
    attrHooks.filesCount = [] { return uint32_t(FsState.filesCount); };
    attrHooks.filesFreePages = [] { return uint32_t(FsState.freePages); };
}

uint8_t FsOpen(const char *name)
{
    if (!FsState.mounted || !name || !name[0] || name[0] == 0x1B)
        return FS_NO_HANDLE;
    size_t len = nameLength(name);
    uint8_t h = takeHandle();
    if (h == FS_NO_HANDLE)
        return h;
    FsHandle &f = FsState.handles[h];
    if (len == 3 && memcmp(name, "_FS", 3) == 0) {
        uint32_t bytes = uint32_t(FsState.readOnlyPages) * FS_PAGE_SIZE;
        f = FsHandle{0, 1, bytes ? bytes - 1 : 0, 0, -1, FS_MODE_RAW, 0, 0, 0};
        return h;
    }
    int32_t index = findEntry(name, len);
    if (index < 0)
        return FS_NO_HANDLE;
    uint16_t page, offset;
    cachedDataPosition(&page, &offset);
    bool unclosed = le32(cache.head) == FS_UNCLOSED;
    f = FsHandle{page,
                 offset,
                 unclosed ? 0 : entrySize(cache.head),
                 le32(cache.head + 4),
                 index,
                 FS_MODE_READ,
                 uint8_t(unclosed),
                 0,
                 0};
    return h;
}

namespace {

// Walks up to want bytes of reading handle f from where it stands, a piece
// of one page at a time, through take(page, offset, n) (the bytes it took,
// fewer ending the file there), and moves f on by them: the bytes taken.
// The one rule of where a file's bytes are: an image file's pages follow
// each other, a writable file's page leads on by its link word (a link
// that leads nowhere ends the file).
template <typename Take> uint32_t walkFile(FsHandle &f, uint32_t want, Take take)
{
    if (want > f.count)
        want = f.count;
    bool contiguous = f.mode == FS_MODE_RAW || f.entry < FsState.imageFiles;
    uint32_t done = 0;
    while (done < want) {
        if (f.offset >= FS_PAGE_SIZE) {
            if (contiguous) {
                f.page++, f.offset = 0;
            } else {
                uint16_t link = read16(f.page, 0);
                if (link == LINK_LAST || link == LINK_OPEN || link <= FsState.readOnlyPages || link >= FS_PAGE_COUNT) {
                    f.count = 0; // a broken chain: the file ends here
                    break;
                }
                f.page = link, f.offset = PAGE_DATA;
            }
        }
        uint32_t chunk = want - done;
        if (chunk > uint32_t(FS_PAGE_SIZE - f.offset))
            chunk = FS_PAGE_SIZE - f.offset;
        uint32_t got = take(f.page, f.offset, done, chunk);
        done += got;
        f.offset = uint16_t(f.offset + got);
        if (got < chunk) {
            f.count = 0;
            break;
        }
    }
    f.count = f.count > done ? f.count - done : 0;
    return done;
}

FsHandle *readingHandle(uint8_t h)
{
    if (!validHandle(h) && h != 0)
        return nullptr;
    FsHandle &f = FsState.handles[h];
    return f.mode == FS_MODE_READ || f.mode == FS_MODE_RAW ? &f : nullptr;
}

} // namespace

uint32_t FsRead(uint8_t h, void *dst, uint32_t words)
{
    FsHandle *f = readingHandle(h);
    if (!f)
        return 0;
    uint8_t *out = static_cast<uint8_t *>(dst);
    return walkFile(*f, 2 * words, [out](uint32_t page, uint32_t offset, uint32_t done, uint32_t n) {
        return readBytes(page, offset, out + done, n);
    });
}

int FsPeekSpans(uint8_t h, FsSpan *spans, int max, uint32_t limit)
{
    FsHandle *f = readingHandle(h);
    if (!f || max <= 0)
        return 0;
    FsHandle ahead = *f; // the handle itself stays where it is
    int count = 0;
    walkFile(ahead, limit, [&](uint32_t page, uint32_t offset, uint32_t, uint32_t n) -> uint32_t {
        if (page >= FS_PAGE_COUNT)
            return 0;
        const uint8_t *at = Flash_span(flashPageOf(uint16_t(page)), uint16_t(offset), n);
        if (!at)
            return 0;
        if (count > 0 && spans[count - 1].data + spans[count - 1].len == at) {
            spans[count - 1].len += n;
            return n;
        }
        if (count == max)
            return 0;
        spans[count++] = FsSpan{at, n};
        return n;
    });
    return count;
}

uint32_t FsSkip(uint8_t h, uint32_t bytes)
{
    FsHandle *f = readingHandle(h);
    if (!f)
        return 0;
    return walkFile(*f, bytes, [](uint32_t, uint32_t, uint32_t, uint32_t n) { return n; });
}

uint32_t FsSize(uint8_t h) { return h < FS_HANDLE_COUNT ? FsState.handles[h].count : 0; }

uint8_t FsFlags(uint8_t h)
{
    if (!validHandle(h) || FsState.handles[h].mode != FS_MODE_READ || FsState.handles[h].unclosed)
        return 0;
    if (!loadEntry(FsState.handles[h].entry))
        return 0;
    return uint8_t(cache.head[3] >> 4);
}

int FsEntryBeingWritten(int32_t entry)
{
    for (int h = FS_FIRST_USER_HANDLE; h <= FS_LAST_USER_HANDLE; h++)
        if (FsState.handles[h].mode == FS_MODE_WRITE && FsState.handles[h].entry == entry)
            return 1;
    return 0;
}

void FsClose(uint8_t h)
{
    if (!validHandle(h))
        return;
    FsHandle &f = FsState.handles[h];
    if (f.mode == FS_MODE_WRITE) {
        if (!flushCarry(f))
            f.count--; // the last byte found no page: it is not part of the file
        write16(f.page, 0, LINK_LAST);
        if (!loadEntry(f.entry) || cache.index != f.entry)
            assertFailed(ASSERT_LINE_CLOSE);
        uint8_t tail[8];
        putLe32(tail, f.count);
        putLe32(tail + 4, ~f.crc);
        FsWriteWords(firstPageOf(uint16_t(f.entry - FsState.imageFiles)), 2, tail, 4);
        cache.index = -1;
        pendingOwnNotifications |= OWN_NOTIFY_FILES;
        refreshFilesValue();
    }
    freeHandle(h);
}

namespace {

uint8_t createFile(const char *name, int32_t *outPage, bool keepOld)
{
    size_t len = name ? strlen(name) : 0;
    if (!FsState.mounted || len == 0 || len > FS_NAME_MAX)
        return FS_NO_HANDLE;
    for (size_t i = 0; i < len; i++)
        if (uint8_t(name[i]) < 32 || uint8_t(name[i]) > 126)
            return FS_NO_HANDLE;
    if (const char *why = FsNameUnsafe(name, len)) {
        // Stored, it would be written into the container as it is and
        // refused by the next start's import: lost after all.
        LogPrintf("Refused file name %s (%s)\n", name, why);
        return FS_NO_HANDLE;
    }
    uint8_t h = takeHandle();
    if (h == FS_NO_HANDLE)
        return h;
    int32_t reuse = -1;
    enum { NONE, READ_ONLY, BUSY, EXISTS } found = NONE;
    int32_t at = walkHash(FsNameHash(name, len), [&](int32_t i) {
        if (!loadEntry(i))
            return false;
        if (cachedNameIs(name, len)) {
            if (cachedIsDropped(i))
                return false; // neither the file nor a free slot until erased
            found = i < FsState.imageFiles ? READ_ONLY : FsEntryBeingWritten(i) ? BUSY : EXISTS;
            if (found == EXISTS && keepOld) {
                found = NONE;
                return false;
            }
            return true;
        }
        if (i >= FsState.imageFiles && reuse < 0 && cache.head[8] == 0xFF && le32(cache.head) == FS_UNCLOSED)
            reuse = i;
        return false;
    });
    if (found == READ_ONLY) {
        LogPrintf("%s is read-only\n", name);
        return FS_NO_HANDLE;
    }
    if (found == BUSY) {
        LogPrintf("%s is being written\n", name);
        return FS_NO_HANDLE;
    }
    if (found == EXISTS) {
        if (FsState.filesCount > 0)
            FsState.filesCount--;
        cache.index = -1;
        if (outPage)
            *outPage = FsDeleteStep(firstPageOf(uint16_t(at - FsState.imageFiles)));
        return FS_NO_HANDLE;
    }
    uint16_t slot;
    if (reuse >= 0) {
        slot = uint16_t(reuse - FsState.imageFiles);
    } else if (FsState.contiguousEnd >= FsState.nextPage && slotCount() < maxSlots()) {
        if (FsState.freePages > 0)
            FsState.freePages--;
        slot = slotCount();
        FsState.nextPage++;
        uint8_t hash[2];
        putLe16(hash, FsNameHash(name, len));
        FsWriteWords(FsState.readOnlyPages, uint16_t(2 * slot), hash, 1);
    } else {
        LogPrintf("cannot create (filesystem full/fragmented)\n");
        return FS_NO_HANDLE;
    }
    FsState.filesCount++;
    uint16_t first = firstPageOf(slot);
    uint8_t head[2 + FS_NAME_MAX + 1] = {uint8_t(len), uint8_t(name[0])};
    memcpy(head + 2, name + 1, len - 1);
    FsWriteWords(first, 10, head, uint32_t(len + 2) / 2);
    FsState.handles[h] = FsHandle{first,
                                  uint16_t(FIRST_DATA + (len & ~1u)),
                                  0,
                                  0xFFFFFFFF,
                                  int32_t(FsState.imageFiles + slot),
                                  FS_MODE_WRITE,
                                  0,
                                  0,
                                  0};
    cache = EntryCache{int32_t(FsState.imageFiles + slot), first, 2, {}};
    memset(cache.head, 0xFF, 8);
    cache.head[8] = uint8_t(len);
    cache.head[9] = uint8_t(name[0]);
    return h;
}

// The name of the entry a writer writes, read back from its first page.
size_t writerName(const FsHandle &w, char *out)
{
    if (!loadEntry(w.entry))
        return 0;
    size_t len = cache.head[8];
    if (len == 0 || len > FS_NAME_MAX || readBytes(cache.page, cache.offset + 9u, out, uint32_t(len)) != len)
        return 0;
    out[len] = 0;
    return len;
}

} // namespace

uint8_t FsCreate(const char *name, int32_t *outPage) { return createFile(name, outPage, false); }

uint8_t FsCreateStaged(const char *name) { return createFile(name, nullptr, true); }

namespace {

// FsSupersede, counting the older files it deleted in *dropped.
int supersede(uint8_t h, int *dropped)
{
    if (!validHandle(h) || FsState.handles[h].mode != FS_MODE_WRITE)
        return -1;
    const FsHandle &w = FsState.handles[h];
    char name[FS_NAME_MAX + 1];
    size_t len = writerName(w, name);
    if (len == 0)
        return 0;
    for (;; ++*dropped) {
        int32_t old = walkHash(FsNameHash(name, len), [&](int32_t i) {
            return i >= FsState.imageFiles && i != w.entry && loadEntry(i) && cachedNameIs(name, len) &&
                   le32(cache.head) != FS_UNCLOSED;
        });
        if (old < 0)
            return 0;
        // Room is kept in the queue for every writer that may still be dropped.
        if (!Flash_ready() || FS_DEFERRED_CHAINS - deferredCount <= FS_LAST_USER_HANDLE)
            return 1;
        if (FsState.filesCount > 0)
            FsState.filesCount--;
        cache.index = -1;
        deferChain(FsDeleteStep(firstPageOf(uint16_t(old - FsState.imageFiles))));
        refreshFilesValue();
    }
}

} // namespace

int FsSupersede(uint8_t h)
{
    int dropped = 0;
    return supersede(h, &dropped);
}

namespace {

constexpr uint32_t PAGE_ROOM = FS_PAGE_SIZE - PAGE_DATA; // data bytes of a further page

// Data pages (at nextPage or above, not erased) of the chain from page on:
// what its deletion gives back.
uint32_t chainDataPages(uint16_t page)
{
    uint32_t pages = 0;
    for (int steps = 0; page > FsState.readOnlyPages && page < FS_PAGE_COUNT && steps < FS_PAGE_COUNT; steps++) {
        if (pageErased(page))
            break;
        if (page >= FsState.nextPage)
            pages++;
        uint16_t link = read16(page, 0);
        if (link == LINK_LAST || link == LINK_OPEN || link == page)
            break;
        page = link;
    }
    return pages;
}

// Bytes the writer can still take now: the rest of its page, then every
// free page.
uint64_t writerRoom(const FsHandle &w)
{
    uint64_t inPage = w.offset < FS_PAGE_SIZE ? FS_PAGE_SIZE - w.offset : 0;
    return inPage + uint64_t(FsState.topFree == 0 ? 0 : FsState.freePages) * PAGE_ROOM;
}

} // namespace

int FsDropOlder(uint8_t h, uint64_t need)
{
    if (!validHandle(h) || FsState.handles[h].mode != FS_MODE_WRITE)
        return FS_DROP_NOT_WRITER;
    const FsHandle &w = FsState.handles[h];
    char name[FS_NAME_MAX + 1];
    size_t len = writerName(w, name);
    if (len == 0)
        return FS_DROP_NONE;
    // What the deletion would give back: the older file's data pages, and
    // those of the deletions still queued, which the writer waits for.
    uint64_t back = 0;
    bool older = false;
    walkHash(FsNameHash(name, len), [&](int32_t i) {
        if (i >= FsState.imageFiles && i != w.entry && loadEntry(i) && cachedNameIs(name, len) &&
            le32(cache.head) != FS_UNCLOSED) {
            older = true;
            back += uint64_t(chainDataPages(firstPageOf(uint16_t(i - FsState.imageFiles)))) * PAGE_ROOM;
        }
        return false;
    });
    if (!older)
        return FS_DROP_NONE;
    for (uint8_t i = 0; i < deferredCount; i++)
        back += uint64_t(chainDataPages(deferred[i])) * PAGE_ROOM;
    // Only a deletion that makes the file fit is worth the older file.
    if (need == FS_NEED_UNKNOWN || need > writerRoom(w) + back)
        return FS_DROP_NO_FIT;
    int dropped = 0;
    int rc = supersede(h, &dropped);
    return dropped > 0 ? FS_DROP_DONE : rc;
}

void FsDiscard(uint8_t h)
{
    if (!validHandle(h))
        return;
    FsHandle &w = FsState.handles[h];
    if (w.mode != FS_MODE_WRITE) {
        FsClose(h);
        return;
    }
    uint16_t first = firstPageOf(uint16_t(w.entry - FsState.imageFiles));
    // The chain ends at the writer's page, also when that page got no data
    // yet and still looks erased: the deletion never walks into a page
    // another file may take meanwhile.
    if (w.page != first)
        write16(w.page, 0, LINK_LAST);
    if (FsState.filesCount > 0)
        FsState.filesCount--;
    if (cache.index == w.entry)
        cache.index = -1;
    freeHandle(h);
    deferChain(first);
    refreshFilesValue();
}

int FsDeferredStep()
{
    if (deferredCount == 0)
        return 0;
    if (!Flash_ready())
        return 1;
    uint16_t next = FsDeleteStep(deferred[0]);
    if (next != 0 && next != deferred[0]) {
        deferred[0] = next;
        return 1;
    }
    // A chain that links to itself would never end: it ends here too.
    deferredCount--;
    memmove(deferred, deferred + 1, deferredCount * sizeof deferred[0]);
    return deferredCount != 0;
}

int FsDeferredPending() { return deferredCount; }

uint32_t FsWrite(uint8_t h, const void *data, uint32_t len)
{
    if (!validHandle(h) || FsState.handles[h].mode != FS_MODE_WRITE || len == 0)
        return 0;
    FsHandle &w = FsState.handles[h];
    const uint8_t *src = static_cast<const uint8_t *>(data);
    uint32_t used = 0;
    if (w.hasCarry) {
        uint8_t word[2] = {w.carry, src[0]};
        if (storeWords(w, word, 1) != 1)
            return 0;
        w.hasCarry = 0;
        used = 1;
    }
    uint32_t words = (len - used) / 2;
    uint32_t stored = storeWords(w, src + used, words);
    used += 2 * stored;
    if (stored == words && used < len) {
        // An odd last byte waits for the next piece or the close; its page
        // is taken now so that the close never runs out of room.
        if (w.offset < FS_PAGE_SIZE || takeDataPage(w)) {
            w.carry = src[used];
            w.hasCarry = 1;
            used++;
        }
    }
    updateCrc(&w.crc, src, used);
    w.count += used;
    return used;
}

uint16_t FsDeleteStep(uint16_t page)
{
    if (!Flash_ready())
        return page;
    if (page == 0 || page <= FsState.readOnlyPages || page >= FS_PAGE_COUNT)
        return 0;
    if (page < FsState.nextPage)
        endReaders(FsState.imageFiles + (page - FsState.readOnlyPages - 1)); // a file's first page
    uint16_t link = read16(page, 0);
    if (link == LINK_OPEN)
        link = 0;
    bool wasFree = pageErased(page);
    FsErase(page, 1);
    if (page >= FsState.nextPage && !wasFree) {
        FsState.freePages++;
        if (page > FsState.topFree)
            FsState.topFree = page;
        if (FsState.contiguousEnd == page - 1)
            while (FsState.contiguousEnd + 1 < FS_PAGE_COUNT && pageFree(uint16_t(FsState.contiguousEnd + 1)))
                FsState.contiguousEnd++;
    }
    return link;
}

uint16_t FsFormat(uint16_t next)
{
    if (next == 0)
        return 0;
    if (!Flash_ready())
        return next;
    for (int h = FS_FIRST_USER_HANDLE; h <= FS_LAST_USER_HANDLE; h++)
        if (FsState.handles[h].mode == FS_MODE_WRITE)
            return next; // an upload in progress would write into erased pages
    if (cache.index >= FsState.imageFiles)
        cache.index = -1;
    if (next > FS_PAGE_COUNT) {
        next = uint16_t(FsState.readOnlyPages + 1);
        deferredCount = 0; // the format erases those chains too
        endReaders(EVERY_WRITABLE);
    }
    if (next < FS_PAGE_COUNT)
        return uint16_t(next + FsErase(next, uint16_t(FS_PAGE_COUNT - next)));
    FsErase(FsState.readOnlyPages, 1);
    FsState.filesCount = 0;
    FsState.nextPage = uint16_t(FsState.readOnlyPages + 1);
    FsState.topFree = FS_PAGE_COUNT - 1;
    FsState.contiguousEnd = FS_PAGE_COUNT - 1;
    FsState.freePages = uint16_t(FS_PAGE_COUNT - 1 - FsState.readOnlyPages);
    refreshFilesValue();
    pendingOwnNotifications |= OWN_NOTIFY_FILES;
    return 0;
}

int FsWildMatch(const char *name, const char *pattern)
{
    // One backtracking point (the last '*') is enough: a later star can
    // always absorb what an earlier one would have, so this gives the same
    // answers as trying every resumption, in linear passes.
    const char *starPat = nullptr, *starName = nullptr;
    bool literal = false; // the character right after a '*' matches only itself
    while (true) {
        if (*pattern == '*') {
            while (*pattern == '*')
                pattern++;
            if (!*pattern)
                return 1;
            starPat = pattern, starName = name, literal = true;
            continue;
        }
        if (!*pattern && !*name)
            return 1;
        bool same = *name && *pattern && (*pattern == *name || (*pattern == '?' && !literal));
        if (same) {
            name++, pattern++, literal = false;
            continue;
        }
        if (!starPat || !*starName)
            return 0;
        name = ++starName;
        pattern = starPat;
        literal = true;
    }
}

int FsNextFile(int index, char *buffer, const char *pattern, const char **outName, FsFileInfo *outInfo)
{
    *outName = nullptr;
    if (!FsState.mounted || index < 0)
        return index;
    int slots = slotCount();
    while (index < slots) {
        uint8_t head[64];
        uint16_t slot = uint16_t(index++);
        if (readBytes(firstPageOf(slot), 0, head, sizeof head) != sizeof head)
            break;
        if (le16(head) == LINK_OPEN)
            continue;
        if (le32(head + 2) == FS_UNCLOSED && !FsEntryBeingWritten(int32_t(FsState.imageFiles + slot)))
            continue; // dropped, its pages being erased
        outInfo->size = le32(head + 2);
        outInfo->crc = le32(head + 6);
        outInfo->nameLength = head[10];
        size_t n = head[10] < FS_NAME_MAX ? head[10] : FS_NAME_MAX;
        for (size_t i = 0; i < n; i++) {
            uint8_t c = head[11 + i];
            buffer[i] = c < 32 || c > 126 ? '_' : char(c);
        }
        buffer[n] = 0;
        if (FsWildMatch(buffer, pattern)) {
            *outName = buffer;
            return index;
        }
    }
    return index;
}

void FsResetForTest()
{
    FsState = FsStateRecord{};
    cache = NO_ENTRY;
    deferredCount = 0;
}
