// The flash filesystem over any image bytes: mounting, opening, reading the
// raw stream, walking the directory, creating, writing and formatting never
// reach outside the flash or the caller's buffers.
#include "oslib/qflash.h"
#include "platform/os_clock.h"
#include "platform/testseams.h"
#include "qfs/qfs.h"
#include "qfs/storage.h"
#include "quiet_start.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A clock the target moves past the flash's busy time after each erase.
uint64_t fakeNow = 1000000;
uint64_t fakeClock() { return fakeNow; }

void setUp()
{
    if (!fuzzrig::quietStart())
        return;
    osClockSetTestHooks(fakeClock, nullptr);
}

void drain(uint8_t h)
{
    uint8_t buf[97];
    while (FsRead(h, buf, sizeof buf / 2) > 0) {
    }
    FsClose(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    if (size > 2 * 1024 * 1024)
        return 0;
    // The input is the image; a copy also lands in the second bank, so that
    // both branches of the bank choice see it.
    StorageLoadImage(data, size);
    if (size >= 2) {
        size_t half = size < 256 * 4096 ? size & ~size_t(1) : 256 * 4096;
        Flash_write(FS_FLASH_FIRST_PAGE + FS_BANK_ROTATION, 0, data, uint32_t(half / 2));
    }
    FsInit(FS_IMAGE_VERSION);
    const char *names[] = {"index.html", "_FS", "a", "js/long.js", "ac.txt"};
    for (const char *n : names) {
        uint8_t h = FsOpen(n);
        if (h != FS_NO_HANDLE) {
            FsFlags(h);
            drain(h);
        }
    }
    char buffer[64];
    const char *name;
    FsFileInfo info;
    for (int i = FsNextFile(0, buffer, "*", &name, &info); name; i = FsNextFile(i, buffer, "*", &name, &info)) {
        uint8_t h = FsOpen(name);
        if (h != FS_NO_HANDLE)
            drain(h);
    }
    int32_t page = -1;
    uint8_t h = FsCreate("new.bin", &page);
    if (h != FS_NO_HANDLE) {
        FsWrite(h, data, uint32_t(size < 9000 ? size : 9000));
        FsClose(h);
        drain(FsOpen("new.bin"));
    }
    uint16_t next = FS_FORMAT_START;
    for (int i = 0; i < 1000 && (next = FsFormat(next)) != 0; i++)
        fakeNow += FLASH_BUSY_MS + 1;
    if (next != 0 || FsState.filesCount != 0)
        abort();
    return 0;
}
