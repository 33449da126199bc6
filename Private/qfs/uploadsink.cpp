#include "qfs/uploadsink.h"

#include "oslib/qflash.h"
#include "qfs/osfile.h"
#include "qfs/qfs.h"

namespace {

int flashCreate(const char *name, uint16_t *)
{
    // Pages that replaced or dropped files left are erased first: they
    // are the room the new file may need.
    if (OsFilePoll() != 0 || !Flash_ready())
        return UPLOAD_SINK_AGAIN;
    uint8_t slot = OsFileCreateStaged(name);
    return slot == OSFILE_NONE ? int(UPLOAD_SINK_REFUSED) : slot;
}

int flashWrite(int slot, const uint8_t *data, uint16_t len, uint64_t rest)
{
    uint8_t s = uint8_t(slot);
    // The pages of the older file, deleted to make room, come back one
    // erase at a time: the rest of the file waits for them.
    if (OsFiles[s].olderDropped && (OsFilePoll() != 0 || !Flash_ready()))
        return UPLOAD_SINK_AGAIN;
    uint32_t taken = OsFileWrite(s, data, len);
    if (taken == len)
        return len;
    // Both copies do not fit: the older one goes first, as a replace that
    // is not staged would have it, but only when the new one is then sure
    // to fit; an upload too big even for that room keeps the older file.
    uint64_t need = rest == UPLOAD_REST_UNKNOWN || rest < taken ? FS_NEED_UNKNOWN : rest - taken;
    int rc = OsFileDropOlder(s, need);
    if (rc == FS_DROP_DONE || rc == FS_DROP_LATER)
        return taken > 0 ? int(taken) : int(UPLOAD_SINK_AGAIN);
    return OsFiles[s].olderDropped ? UPLOAD_SINK_LOST_OLD : UPLOAD_SINK_REFUSED;
}

// Stored, but the container did not take it (UPLOAD_SINK_NOT_KEPT): a
// restart loses it. The answer waits for the container's write.
UploadSinkResult flashCommit(int slot) { return OsFileCommit(uint8_t(slot)); }

void flashAbort(int slot) { OsFileDiscard(uint8_t(slot)); }

const UploadSink flashSink = {flashCreate, flashWrite,          flashCommit,
                              flashAbort,  OsFileCreateRefusal, OsFileNameServedAhead};

} // namespace

const UploadSink *UploadSinkFlash() { return &flashSink; }
