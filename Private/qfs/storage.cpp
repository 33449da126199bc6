/*
 * Puts a web image into the emulated flash, then starts the layers that depend on it. The image
 * comes from a file read whole into memory or from the built-in array, and both go through the
 * same page-wise copy. Start-up continues whatever that copy returns.
 */
#include "qfs/storage.h"

#include "httpsupport/settings.h"
#include "oslib/hublog.h"
#include "oslib/qflash.h"
#include "qfs/osfile.h"
#include "qfs/qfs.h"
#include "qfs/usertar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t IMAGE_MAX = size_t(FS_PAGE_COUNT) * FS_PAGE_SIZE;
constexpr size_t COPY_PIECE = 4096;

// The image named by the environment, when there is one that can be read.
bool readImageFile(const char *path, std::vector<uint8_t> *out)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        LogPrintf("Cannot read web image %s, using the built-in one\n", path);
        return false;
    }
    uint8_t buf[COPY_PIECE];
    size_t n;
    // Stops once past IMAGE_MAX, at most one piece over, which is enough for StorageLoadImage to
    // refuse the size.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out->size() <= IMAGE_MAX)
        out->insert(out->end(), buf, buf + n);
    fclose(f);
    LogPrintf("Web image from %s (%u bytes)\n", path, unsigned(out->size()));
    return true;
}

} // namespace

int StorageLoadImage(const uint8_t *image, size_t size)
{
    Flash_fill();
    if (size > IMAGE_MAX) {
        LogPrintf("Web image of %u bytes does not fit the flash filesystem\n", unsigned(size));
        return -1;
    }
    for (size_t done = 0; done < size; done += COPY_PIECE) {
        uint8_t piece[COPY_PIECE];
        size_t n = size - done < COPY_PIECE ? size - done : COPY_PIECE;
        memcpy(piece, image + done, n);
        // Flash_write counts 16-bit words, so an odd tail is padded: 4097 bytes end with n = 1,
        // written as one word. COPY_PIECE must stay even and a whole number of pages.
        if (n & 1)
            piece[n] = 0xFF;
        Flash_write(uint16_t(FS_FLASH_FIRST_PAGE + done / FS_PAGE_SIZE), 0, piece, uint32_t((n + 1) / 2));
    }
    return 0;
}

void HubOsInit(const HubStorageOptions &options)
{
    std::vector<uint8_t> fromFile;
    const char *path = getenv(WEB_IMAGE_ENV);
    if (path && *path && readImageFile(path, &fromFile))
        StorageLoadImage(fromFile.data(), fromFile.size());
    else
        StorageLoadImage(kWebImage, kWebImageSize);
    OsFileInit(options.webRoots, options.webRootCount, options.containerPath);
    FsInit(FS_IMAGE_VERSION);
    // Members are created through FsCreate, so this must follow FsInit.
    if (options.containerPath && *options.containerPath)
        TarImport(options.containerPath);
    SettingsInit();
}
