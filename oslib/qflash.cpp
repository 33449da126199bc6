#include "oslib/qflash.h"

#include "hublog.h"
#include "qapi/qutil.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

alignas(8) uint8_t flashMemory[FLASH_SIZE];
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

// Erases size bytes from the start of page and marks the flash busy: 0, or
// -1 past the end.
int eraseFrom(uint16_t page, uint32_t size)
{
    int64_t addr = addressOf("erase", page, 0, size);
    if (addr < 0)
        return -1;
    memset(flashMemory + addr, 0xFF, size);
    Flash_setBusy();
    return 0;
}

} // namespace

void Flash_fill()
{
    memset(flashMemory, 0xFF, sizeof flashMemory);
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

uint16_t Flash_busyAge()
{
    uint16_t stamp = busyStamp.load(std::memory_order_relaxed);
    return stamp ? ageOf(stamp) : 0;
}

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
    memcpy(dst, flashMemory + addr, size_t(count) * 2);
    return 0;
}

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

const uint8_t *Flash_memory() { return flashMemory; }
