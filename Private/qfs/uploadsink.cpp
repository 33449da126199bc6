#include "qfs/uploadsink.h"

#include "oslib/qflash.h"
#include "qfs/osfile.h"

namespace {

int flashCreate(const char *name, uint16_t *)
{
    // Pages that replaced or dropped files left are erased first: they
    // are the room the new file may need.
    if (OsFilePoll() != 0 || !Flash_ready())
        return UPLOAD_SINK_AGAIN;
    uint8_t slot = OsFileCreateStaged(name);
    return slot == OSFILE_NONE ? UPLOAD_SINK_REFUSED : slot;
}

int flashWrite(int slot, const uint8_t *data, uint16_t len)
{
    return OsFileWrite(uint8_t(slot), data, len) == len ? 0 : -1;
}

int flashCommit(int slot)
{
    int rc = OsFileCommit(uint8_t(slot));
    return rc > 0 ? UPLOAD_SINK_AGAIN : rc;
}

void flashAbort(int slot) { OsFileDiscard(uint8_t(slot)); }

const UploadSink flashSink = {flashCreate, flashWrite, flashCommit, flashAbort};

} // namespace

const UploadSink *UploadSinkFlash() { return &flashSink; }
