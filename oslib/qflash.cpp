#include "oslib/qflash.h"

#include "oslib/hublog.h"
#include "oslib/testseams.h"
#include "qapi/qutil.h"

#include <atomic>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>

namespace {

// Page-aligned: an erase gives its pages fresh memory (eraseFrom).
alignas(FLASH_PAGE_SIZE) uint8_t flashMemory[FLASH_SIZE];
// Whether every erase so far gave its pages fresh memory.
bool erasesRenew = true;
// Pages erased and not written since read as 0xFF without their bytes being
// set: most of the flash is never used, and filling all 4 MB at start made
// it half of the hub's resident memory. A blank page gets its 0xFF bytes
// when it is first written (or when the raw view is asked for).
std::bitset<FLASH_PAGE_COUNT> blankPages;
// The flash is a main-thread facility; the stamp is atomic only so that a
// reader on another thread (the main loop's wait) is never a data race.
std::atomic<uint16_t> busyStamp{0};

constexpr const char *ASSERT_FILE = "../oslib/qflash";
constexpr int ASSERT_LINE_WRITE = 325;
constexpr int ASSERT_LINE_READ = 349;

uint16_t clock16() { return uint16_t(qTickMs()); }

// The stamp carries bit 0 set, so on an even millisecond it lies one ahead
// of the clock; the clock is read the same way, so that a fresh stamp has
// age 0 rather than 65535.
uint16_t ageOf(uint16_t stamp) { return uint16_t((clock16() | 1) - stamp); }

void assertFailed(int line)
{
    printf("ASSERT FAILED:%s:%d\n", ASSERT_FILE, line);
    fflush(stdout);
}

// Byte address of (page, offset) when len bytes from there stay inside the
// flash; logs and gives -1 otherwise.
int64_t addressOf(const char *what, uint16_t page, uint16_t offset, uint64_t len)
{
    uint64_t addr = uint64_t(page) * FLASH_PAGE_SIZE + offset;
    if (addr + len > FLASH_SIZE) {
        LogPrintf("Flash_%s beyond the end at 0x%x:0x%x (%u bytes)\n", what, page, offset, unsigned(len));
        return -1;
    }
    return int64_t(addr);
}

// Gives the blank pages among [addr, addr + len) their 0xFF bytes, so that
// the memory holds what the flash reads.
void materialize(uint64_t addr, uint64_t len)
{
    if (len == 0)
        return;
    for (uint64_t p = addr / FLASH_PAGE_SIZE; p <= (addr + len - 1) / FLASH_PAGE_SIZE; p++)
        if (blankPages.test(size_t(p))) {
            memset(flashMemory + p * FLASH_PAGE_SIZE, 0xFF, FLASH_PAGE_SIZE);
            blankPages.reset(size_t(p));
        }
}

// Copies len bytes from addr into dst, a blank page as 0xFF.
void copyOut(uint64_t addr, uint8_t *dst, uint64_t len)
{
    while (len > 0) {
        uint64_t page = addr / FLASH_PAGE_SIZE;
        uint64_t inPage = FLASH_PAGE_SIZE - addr % FLASH_PAGE_SIZE;
        uint64_t n = len < inPage ? len : inPage;
        if (blankPages.test(size_t(page)))
            memset(dst, 0xFF, size_t(n));
        else
            memcpy(dst, flashMemory + addr, size_t(n));
        addr += n;
        dst += n;
        len -= n;
    }
}

// Erases size bytes (whole pages) from the start of page and marks the
// flash busy: 0, or -1 past the end.
int eraseFrom(uint16_t page, uint32_t size)
{
    int64_t addr = addressOf("erase", page, 0, size);
    if (addr < 0)
        return -1;
    for (uint32_t p = page; p < page + size / FLASH_PAGE_SIZE; p++)
        blankPages.set(p);
    // The old pages leave the memory: a socket that was handed them by
    // reference (Flash_pagesKept) still sends the bytes they held, and the
    // next write fills a fresh page.
    if (madvise(flashMemory + addr, size, MADV_DONTNEED) != 0)
        erasesRenew = false;
    Flash_setBusy();
    return 0;
}

} // namespace

void Flash_fill()
{
    blankPages.set();
    // At start, before any send: memory that cannot give its pages back
    // (locked, say) is found here, and no page is ever handed out.
    if (madvise(flashMemory, FLASH_SIZE, MADV_DONTNEED) != 0)
        erasesRenew = false;
    busyStamp.store(0, std::memory_order_relaxed);
}

void Flash_clearStaleBusy()
{
    uint16_t stamp = busyStamp.load(std::memory_order_relaxed);
    if (stamp != 0 && ageOf(stamp) > FLASH_BUSY_MS)
        busyStamp.store(0, std::memory_order_relaxed);
}

void Flash_setBusy() { busyStamp.store(uint16_t(clock16() | 1), std::memory_order_relaxed); }

uint16_t Flash_busyStamp() { return busyStamp.load(std::memory_order_relaxed); }

int Flash_erase(uint16_t page)
{
    Flash_clearStaleBusy();
    return eraseFrom(page, FLASH_ERASE_SIZE);
}

int Flash_erasePage(uint16_t page) { return eraseFrom(page, FLASH_PAGE_SIZE); }

int Flash_write(uint16_t page, uint16_t offset, const void *words, uint32_t count)
{
    Flash_clearStaleBusy();
    if (offset & 1)
        assertFailed(ASSERT_LINE_WRITE);
    int64_t addr = addressOf("write", page, offset, uint64_t(count) * 2);
    if (addr < 0)
        return -1;
    materialize(uint64_t(addr), uint64_t(count) * 2);
    uint8_t *target = flashMemory + addr;
    for (uint32_t i = 0; i < count; i++)
        if (target[2 * i] != 0xFF || target[2 * i + 1] != 0xFF)
            LogPrintf("Flash_write to non-cleared word at 0x%x:0x%d+0x%x\n", page, offset, unsigned(2 * i));
    memcpy(target, words, size_t(count) * 2);
    return 0;
}

int Flash_read(uint16_t page, uint16_t offset, void *dst, uint32_t count)
{
    Flash_clearStaleBusy();
    if (offset & 1)
        assertFailed(ASSERT_LINE_READ);
    int64_t addr = addressOf("read", page, offset, uint64_t(count) * 2);
    if (addr < 0)
        return -1;
    copyOut(uint64_t(addr), static_cast<uint8_t *>(dst), uint64_t(count) * 2);
    return 0;
}

const uint8_t *Flash_span(uint16_t page, uint16_t offset, uint32_t len)
{
    uint64_t addr = uint64_t(page) * FLASH_PAGE_SIZE + offset;
    if (len == 0 || addr + len > FLASH_SIZE)
        return nullptr;
    for (uint64_t p = addr / FLASH_PAGE_SIZE; p <= (addr + len - 1) / FLASH_PAGE_SIZE; p++)
        if (blankPages.test(size_t(p)))
            return nullptr;
    return flashMemory + addr;
}

bool Flash_pagesKept() { return erasesRenew; }

void FlashResetForTest() { busyStamp.store(0, std::memory_order_relaxed); }

int Flash_ready()
{
    uint16_t stamp = busyStamp.load(std::memory_order_relaxed);
    if (stamp == 0)
        return 1;
    if (ageOf(stamp) <= FLASH_BUSY_MS)
        return 0;
    busyStamp.store(0, std::memory_order_relaxed);
    return 1;
}

const uint8_t *Flash_memory()
{
    materialize(0, FLASH_SIZE);
    return flashMemory;
}
