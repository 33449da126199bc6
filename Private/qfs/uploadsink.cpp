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
    if (OsFiles[s].state == OSFILE_NO_ROOM)
        return UPLOAD_SINK_NO_ROOM;
    // The pages of the older file, deleted to make room, or of a file given
    // up for this one, come back one erase at a time: the rest waits.
    if ((OsFiles[s].olderDropped || OsFiles[s].awaitsRoom) && (OsFilePoll() != 0 || !Flash_ready()))
        return UPLOAD_SINK_AGAIN;
    uint32_t taken = OsFileWrite(s, data, len, rest);
    if (taken == len)
        return len;
    int more = taken > 0 ? int(taken) : int(UPLOAD_SINK_AGAIN);
    // Both copies do not fit: the older one goes first, as a replace that
    // is not staged would have it, but only when the new one is then sure
    // to fit; an upload too big even for that room keeps the older file.
    uint64_t need = rest == UPLOAD_REST_UNKNOWN || rest < taken ? FS_NEED_UNKNOWN : rest - taken;
    int rc = OsFileDropOlder(s, need);
    if (rc == FS_DROP_DONE || rc == FS_DROP_LATER)
        return more;
    // Files written at the same time share the room: the ones that finish
    // first keep it.
    int room = OsFileMakeRoom(s, need);
    if (room == OSFILE_ROOM_COMING)
        return more;
    if (OsFiles[s].olderDropped)
        return UPLOAD_SINK_LOST_OLD;
    return room == OSFILE_ROOM_TAKEN ? UPLOAD_SINK_NO_ROOM : UPLOAD_SINK_REFUSED;
}

// Stored, but the container did not take it (UPLOAD_SINK_NOT_KEPT): a
// restart loses it. The answer waits for the container's write.
UploadSinkResult flashCommit(int slot) { return OsFileCommit(uint8_t(slot)); }

void flashAbort(int slot) { OsFileDiscard(uint8_t(slot)); }

const UploadSink flashSink = {flashCreate, flashWrite,          flashCommit,
                              flashAbort,  OsFileCreateRefusal, OsFileNameServedAhead};

} // namespace

const UploadSink *UploadSinkFlash() { return &flashSink; }
