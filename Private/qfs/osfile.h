// The open-file slots of the web server: 20 slots over the extra web roots
// (-r, searched first, so a folder can override any file of the embedded
// web interface) and the flash filesystem. Files written through a slot
// (uploads) go into the flash filesystem and, with a user-files container
// (-F), are mirrored into it when the slot closes. One table lock guards the
// slots and the filesystem calls made through them.
//
// Uploads: OsFileCreate, OsFileWrite in pieces of any length, OsFileClose.
// A create that finds an existing file starts its deletion and fails with
// *outPage set to the next page of its chain: the caller keeps that page in
// its own field (never in the slot number), finishes it with FsDeleteStep
// (one step per turn, 0 at the end) and creates again.
#pragma once

#include "httpsupport/multipart.h"
#include "oslib/hub_limits.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct HttpReq;

constexpr uint8_t OSFILE_SLOTS = 20;
constexpr uint8_t OSFILE_NONE = 255;
constexpr uint8_t OSFILE_MAX_ROOTS = 8;
constexpr size_t OSFILE_PATH_SIZE = 512;
constexpr size_t OSFILE_NAME_SIZE = 64;
// A disk file up to this length is read whole when it is opened: one read
// gives its entity tag and its body, and its descriptor is closed at once.
constexpr uint32_t OSFILE_SMALL_FILE_SIZE = 16384;
// Disk files whose tag (and a small file's bytes) are kept for later opens,
// by identity, length and change times; only files unchanged for
// OSFILE_SETTLE_NS (oslib/hub_limits.h) are kept.
constexpr int OSFILE_KEPT_FILES = 8;

enum OsFileState : uint32_t {
    OSFILE_FREE = 0,
    OSFILE_DISK = 1,     // a file below a web root
    OSFILE_FS_READ = 2,  // a flash-filesystem file open for reading
    OSFILE_FS_WRITE = 3, // a flash-filesystem file being written
    OSFILE_KEEPING = 4,  // a committed file whose container write is under way (keepTicket)
    // A file being written that gave up its room to one that finishes
    // sooner (OsFileMakeRoom): nothing of it stays; its writer is told at
    // its next write or commit (UPLOAD_SINK_NO_ROOM) and frees the slot.
    OSFILE_NO_ROOM = 5,
};

struct OsFile {
    uint32_t state;
    uint8_t fsHandle; // FsHandle number (states 2 and 3), else 255
    FILE *file;       // state 1, a file longer than OSFILE_SMALL_FILE_SIZE
    uint32_t size;    // disk: its length; reading: FsSize; writing: 0
    uint32_t tag;     // disk: CRC-32 of the file; reading: the stored CRC; writing: the running register
    char name[OSFILE_NAME_SIZE];
    uint8_t *data = nullptr; // state 1, a small file: its size bytes, read when it was opened
    uint32_t at = 0;         // state 1: the bytes of the body read so far
    bool sentDirect =
        false;        // state 1: some of them were sent straight from the descriptor (the stream stands behind them)
    int8_t kept = -1; // state 1: the kept entry data belongs to, or -1 (the slot's own)
    bool olderDropped = false;           // state 3: the file it replaces was deleted to make room (OsFileDropOlder)
    bool awaitsRoom = false;             // state 3: pages given up for it are being erased (OsFileMakeRoom)
    uint64_t rest = UPLOAD_REST_UNKNOWN; // state 3: bytes of it still to come, as its last write said
    uint64_t roomAtStart = 0;            // state 3: the free room when it was created
    uint64_t keepTicket = 0;             // state 4: the container write that keeps it
};
extern OsFile OsFiles[OSFILE_SLOTS];

// Start-up: every slot free, the table lock created, the roots (at most 8;
// texts must stay valid; empty ones and ones of 512 characters or more are
// left out) and the container path (null: none) kept.
void OsFileInit(const char *const *roots, int rootCount, const char *containerPath);
// Opens name for reading: slot 0..19, or 255 (not found, no free slot). A
// disk file is served only when it is a regular file whose resolved path
// stays inside its resolved root; a flash file still being written is not
// found. A disk file's size and tag are those of its bytes as read; no
// more than size bytes of it are ever read.
uint8_t OsFileOpen(const char *name);
// Frees the slot (a written file is completed and mirrored). Slots 20 and
// up and free slots are ignored.
void OsFileClose(uint8_t slot);
// The filesystem flags of a slot reading a flash file (8: a gzip member
// stored without its first 8 bytes); 0 for everything else.
uint8_t OsFileFsState(uint8_t slot);
// Creates a flash file for writing: slot, or 255 (see above). *outPage is
// -1 unless a deletion was started.
uint8_t OsFileCreate(const char *name, int32_t *outPage);
// Uploads that replace a file: the new file is written beside the old one,
// which stays served until the new one is committed. Slot, or 255 (as
// OsFileCreate; an existing file of the name is not touched).
uint8_t OsFileCreateStaged(const char *name);
// Why a file stored as name (in its canonical form) would never be what a
// request for that name gets: the hub answers it with a page of its own,
// or a web root holds a file of that name, which is served first. Null
// when the stored file is what a request gets. Uploads of such a name are
// refused; a container's member of such a name is kept, and said so.
const char *OsFileNameServedAhead(const char *name);
// Why OsFileCreate or OsFileCreateStaged refuses name, in words for the
// person who chose it: a name the filesystem cannot hold (which rule it
// breaks), an image file's name, else a filesystem that takes no more
// files now (full, or busy with that name).
const char *OsFileCreateRefusal(const char *name);
// Completes a file written through OsFileCreateStaged in place of any
// older file of its name, and frees the slot (mirrored as by OsFileClose)
// once the container holds it: UPLOAD_SINK_DONE; UPLOAD_SINK_NOT_KEPT
// complete, but the container could not be written; UPLOAD_SINK_AGAIN
// not now (the flash is busy, or the file is complete and its container
// write under way), call again on a later turn; UPLOAD_SINK_REFUSED not a
// slot being written.
UploadSinkResult OsFileCommit(uint8_t slot);
// Drops a file being written: nothing of it stays (its pages are erased
// over the next turns by OsFilePoll), an older file of its name stays as
// it was; the slot is freed. Any other slot is closed.
void OsFileDiscard(uint8_t slot);
// A staged file that ran out of room with need more bytes to come
// (FS_NEED_UNKNOWN when not known): the older file of its name is deleted
// now, so that the new one can take its pages (the order of an unstaged
// replace), when the rest is then sure to fit. An FsDropResult:
// FS_DROP_DONE deleted (its pages come back over the next turns,
// OsFilePoll; an upload that then fails leaves neither, and the container
// is told), FS_DROP_LATER not now (the flash is busy), FS_DROP_NONE
// nothing to delete (none, or deleted already), FS_DROP_NO_FIT kept (the
// rest would not fit anyway), FS_DROP_NOT_WRITER not a slot being written.
int OsFileDropOlder(uint8_t slot, uint64_t need);
// One step of the page deletions that replaced and dropped files left,
// under the table lock: 1 while some remain. The main loop calls it every
// turn.
int OsFilePoll();
// Appends to a slot being written: the bytes the filesystem took; 0 for a
// slot in another state. rest: at most this many bytes of the file, these
// included, are still to come (UPLOAD_REST_UNKNOWN: not known), which
// decides who keeps the room when writers share too little of it.
uint32_t OsFileWrite(uint8_t slot, const void *data, uint32_t len, uint64_t rest = UPLOAD_REST_UNKNOWN);
// A slot being written that ran out of room with need more bytes to come
// (FS_NEED_UNKNOWN: not known), while other files are written beside it:
// the room goes to the files with the least still to come, as their
// writers tell. OSFILE_ROOM_COMING: pages come back over the
// next turns (OsFilePoll; deletions already queued, or another writer,
// with more to come, was given up for it: OSFILE_NO_ROOM); write again
// once they have. OSFILE_ROOM_TAKEN: it is the one to give up (the most to
// come of those that share the room, or too much for what they leave),
// though the room there was at its start would have held it: files with
// less still to come took it. OSFILE_ROOM_NONE: too big for the filesystem
// (or of a length not known): it is full.
enum OsFileRoom : int { OSFILE_ROOM_NONE = 0, OSFILE_ROOM_COMING = 1, OSFILE_ROOM_TAKEN = 2 };
int OsFileMakeRoom(uint8_t slot, uint64_t need);
// Reads up to len bytes of a slot open for reading: the bytes read.
uint32_t OsFileRead(uint8_t slot, void *dst, uint32_t len);

// Joins rel to the path in dir (dirSize bytes): separators '/' and '\',
// "." dropped, ".." takes back only a segment rel added (it never climbs
// into dir), leading separators of rel skipped, trailing ones of dir
// removed (a lone "/" stays). The new length, or -1 with dir unchanged
// when the result might not fit.
int PathJoin(char *dir, size_t dirSize, const char *rel);

// Sets the HTTP server's file hooks (open, close, size, tag, flags, body,
// flash readiness) and chains files.json into its special pages.
void OsFileInstallHttpHooks();
// Why a file written now would not be there after a restart: no
// container (-F), or the container cannot be written (its last write
// failed, or its folder takes no new file); null when it would be.
const char *OsFileNotKept();
// The files.json page: FilesJsonBody under the table lock, with a deletion
// or format mirrored into the container once it is done.
int OsFileFilesPage(HttpReq *req);
