// The storage modules in process: the test web image (built from
// tests/fixtures/webimage) loaded into the emulated flash and mounted, a
// frozen clock that tests move past the flash's busy time, and the log.
#pragma once

#include "net_support.h"
#include "oslib/hublog.h"
#include "oslib/hubutil.h"
#include "oslib/qflash.h"
#include "qfs/qfs.h"
#include "qfs/storage.h"

#include <cstdio>
#include <string>
#include <vector>

namespace storagetest {

inline std::vector<uint8_t> readFile(const std::string &path)
{
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

inline void writeFile(const std::string &path, const std::string &content)
{
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

inline std::vector<uint8_t> testImage() { return readFile(NODEHARBOR_TEST_WEB_IMAGE); }

inline std::string fixture(const std::string &name)
{
    std::vector<uint8_t> b = readFile(std::string(NODEHARBOR_SOURCE_DIR) + "/tests/fixtures/webimage/" + name);
    return std::string(b.begin(), b.end());
}

inline std::string logText()
{
    if (!LogRing)
        return "";
    std::string out(LOG_RING_SIZE, '\0');
    out.resize(LogRingRead(0, out.data(), out.size()));
    return out;
}

// Lets the busy time of the last erase pass.
inline void waitOutErase() { nettest::advanceClockMs(FLASH_BUSY_MS + 1); }

// A fresh flash with the test image, mounted.
inline void mountTestImage()
{
    nettest::freezeClock();
    LogInit();
    std::vector<uint8_t> image = testImage();
    StorageLoadImage(image.data(), image.size());
    FsInit(FS_IMAGE_VERSION);
}

// The whole content of a file through FsOpen/FsRead in pieces of words.
inline bool readAll(const char *name, std::string *out, uint32_t words = 32)
{
    uint8_t h = FsOpen(name);
    if (h == FS_NO_HANDLE)
        return false;
    out->clear();
    std::vector<uint8_t> buf(2 * words);
    uint32_t n;
    while ((n = FsRead(h, buf.data(), words)) > 0)
        out->append(reinterpret_cast<char *>(buf.data()), n);
    FsClose(h);
    return true;
}

// Runs delete steps from page to the end of the chain.
inline void finishDelete(int32_t page)
{
    while (page > 0) {
        uint16_t next = FsDeleteStep(uint16_t(page));
        if (next == page)
            waitOutErase();
        page = next;
    }
}

inline void formatAll()
{
    uint16_t next = FS_FORMAT_START;
    while ((next = FsFormat(next)) != 0)
        waitOutErase();
}

} // namespace storagetest
