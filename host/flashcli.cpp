/*
 * Updates one device's firmware from a file, in blocking steps on the calling thread. The outer
 * function brackets the work with library start and release; the inner one loads the whole image
 * into memory, then hands it to the updater, whose result code and error text decide what is
 * printed.
 */
#include "host/flashcli.h"

#include "host/qprog.h"
#include "oslib/hubinfo.h"
#include "qapi/qapi.h"

#include <cstdio>
#include <memory>

namespace {

constexpr long FIRMWARE_IMAGE_MAX = 1038336;

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

// Checks that the library is started with USB detection before building the request, which holds
// only pointers: serial and image must stay valid until the call returns.
int runUpdate(const char *serial, const uint8_t *image, uint32_t size, char *err)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return QERR_AT(QERR_NOT_STARTED, err, "API not initialized", "qprog_old");
    if (!(ctx->detectFlags.load() & Q_DETECT_USB))
        return QERR_AT(QERR_BAD_ARGUMENT, err, "You must init the qAPI with Q_DETECT_USB flag", "qprog_old");
    qprogUpdateRequest request{};
    request.serial = serial;
    request.image = image;
    request.size = size;
    return qprogUpdateDevice(&request, err);
}

} // namespace

int flashFromCommandLine(const char *serial, const char *file)
{
    std::unique_ptr<uint8_t[]> image(new uint8_t[FIRMWARE_IMAGE_MAX]);
    printf("load \"%s\" file\n", file);
    std::unique_ptr<FILE, FileCloser> f(fopen(file, "rb"));
    if (!f) {
        printf("unable to acces file \"%s\"\n", file);
        return -1;
    }
    // Stays -1 when the seek fails, so that the check below reports a read error.
    long size = -1;
    if (fseek(f.get(), 0, SEEK_END) == 0)
        size = ftell(f.get());
    if (size > FIRMWARE_IMAGE_MAX)
        return -1;
    // The sign test comes first, so a negative size never reaches the size_t conversions.
    if (size < 0 || fseek(f.get(), 0, SEEK_SET) != 0 || fread(image.get(), 1, size_t(size), f.get()) != size_t(size)) {
        printf("read error\n");
        return -1;
    }
    f.reset();
    char err[Q_ERRMSG_SIZE] = "";
    int rc = runUpdate(serial, image.get(), uint32_t(size), err);
    image.reset();
    // Tested ahead of the general failure to give a cabling hint instead of the library's text.
    if (rc == QERR_NO_DEVICE) {
        printf("Device %s not found. Please check your cable and ensure\n", serial);
        printf("that the device is in recovery mode.\n");
        return -1;
    }
    if (rc < 0) {
        printf("%s\n", err);
        return -1;
    }
    printf("Firmware upgrade succeed");
    return 0;
}

int flashCommandLine(const char *serial, const char *file)
{
    char err[Q_ERRMSG_SIZE] = "";
    // A failed start returns at once, without qApiRelease.
    if (qApiStartup(Q_DETECT_USB, err) < 0) {
        printf("%s", err);
        return 1;
    }
    int rc = flashFromCommandLine(serial, file);
    if (rc != 0)
        printf("Please contact " HUB_SUPPORT_EMAIL " if you need assistance.\n");
    qApiRelease();
    return rc == 0 ? 0 : 1;
}
