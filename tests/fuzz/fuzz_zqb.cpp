// The firmware file checks over any bytes: the header check, the device
// match and the zone walk never read outside the file, and every zone the
// walk accepts lies inside it.
#include "qfirmupd/zqb.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct File {
    const uint8_t *data;
    size_t size;
};

int readFile(void *ctx, uint32_t offset, void *buf, uint32_t len)
{
    const File *f = static_cast<const File *>(ctx);
    if (uint64_t(offset) + len > f->size)
        return -1;
    memcpy(buf, f->data + offset, len);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < ZQB_HEADER_MAX || size > (1u << 20))
        return 0;
    // An exact copy: reads past the end show under the address sanitizer.
    std::vector<uint8_t> copy(data, data + size);
    File file{copy.data(), copy.size()};
    char err[256];
    uint32_t cpu = 0x1000014D;
    if (qprogMatchDevice(copy.data(), uint32_t(size), "BOOTSIM1", 0, &cpu, err) < 0 &&
        qprogValidateHeader(copy.data(), uint32_t(size), QPROG_SKIP_TOOLS_CHECK, err) < 0)
        return 0;
    ZqbZone zones[ZQB_ZONES_MAX];
    int count = 0;
    if (zqbWalkZones(copy.data(), uint32_t(size), readFile, &file, zones, &count, err) == 0)
        for (int i = 0; i < count; i++)
            if (uint64_t(zones[i].dataOffset) + zones[i].length > size)
                abort();
    return 0;
}
