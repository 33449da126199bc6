// The user-files container import over any bytes: whatever the container
// holds, the import ends, the filesystem's counters agree with a fresh
// mount, and a following upload is written back as a readable container.
#include "oslib/qflash.h"
#include "qfs/qfs.h"
#include "qfs/storage.h"
#include "qfs/usertar.h"
#include "quiet_start.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

// In memory: every mirror replaces the container with a synced new file.
char folder[] = "/dev/shm/fuzz-tar-XXXXXX";

// The folder and what the import and the mirror left in it.
void removeFolder()
{
    if (DIR *d = opendir(folder)) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((std::string(folder) + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(folder);
}

void setUp()
{
    if (!fuzzrig::quietStart())
        return;
    if (!mkdtemp(folder))
        abort();
    // Each fuzzing process has its own folder: it goes when the process ends.
    atexit(removeFolder);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    std::string path = std::string(folder) + "/u.tar";
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(data, 1, size, f);
    fclose(f);
    StorageLoadImage(kWebImage, kWebImageSize);
    FsInit(FS_IMAGE_VERSION);
    TarReset();
    TarImport(path.c_str());
    FsStateRecord kept = FsState;
    uint8_t header[FS_HEADER_SIZE];
    FsReadWords(0, 0, header, FS_HEADER_SIZE / 2);
    FsMount(header);
    if (kept.nextPage != FsState.nextPage || kept.freePages != FsState.freePages ||
        kept.filesCount != FsState.filesCount || kept.topFree != FsState.topFree)
        abort();
    int32_t page = -1;
    uint8_t h = FsCreate("fuzz-upload.bin", &page);
    if (h != FS_NO_HANDLE) {
        FsWrite(h, "abc", 3);
        FsClose(h);
        TarMirrorFile(path.c_str(), "fuzz-upload.bin");
    }
    TarReset();
    unlink((path + ".bak").c_str());
    return 0;
}
