// The flash filesystem: the files the web server serves, in flash pages 512
// to 1023 of the emulated flash. A read-only part holds the embedded web
// image ("QFS3"); after it come the directory page, the first pages of the
// writable files (taken upward) and their data pages (taken from page 511
// downward). Files are written once, in 16-bit words, and deleted by
// erasing their pages in resumable steps. Main thread only: no lock (the
// file slots call it under their own lock).
//
// Image: "QFS3", u32 image size, u16 version, u16 file count n, n u16 name
// hashes, n locations (u16 page, u16 offset); each entry: u32 size (low 28
// bits) and flags (high 4 bits, 8 = a gzip member stored without its first
// 8 bytes), u32 CRC-32 of the stored data, u8 name length L, the name, the
// data from entry offset 10 + (L rounded down to even).
#pragma once

#include <cstddef>
#include <cstdint>

struct HttpReq;

constexpr uint16_t FS_PAGE_COUNT = 512; // filesystem pages 0..511
constexpr uint16_t FS_PAGE_SIZE = 4096;
constexpr uint16_t FS_FLASH_FIRST_PAGE = 512; // flash page of filesystem page 0 in bank 0
constexpr uint16_t FS_BANK_ROTATION = 256;    // the second bank starts at flash page 768
constexpr uint16_t FS_IMAGE_VERSION = 10224;
constexpr uint16_t FS_HEADER_SIZE = 12;
constexpr uint8_t FS_HANDLE_COUNT = 21; // 0 raw reader, 1..19 handed out, 20 never
constexpr uint8_t FS_FIRST_USER_HANDLE = 1;
constexpr uint8_t FS_LAST_USER_HANDLE = 19;
constexpr uint8_t FS_NO_HANDLE = 255;
constexpr uint16_t FS_NAME_MAX = 52;        // longest name a writable file may have
constexpr uint16_t FS_LOADED_NAME_MAX = 63; // longest stored name that can be opened
constexpr uint16_t FS_MAX_SLOTS = 2048;     // hashes in the directory page
constexpr uint8_t FS_FLAG_HEADERLESS_GZIP = 8;
constexpr uint32_t FS_SIZE_MASK = 0x0FFFFFFF;
constexpr uint32_t FS_UNCLOSED = 0xFFFFFFFF; // size word of a file still being written
constexpr uint16_t FS_FORMAT_START = 0xFFFF; // first argument of FsFormat

enum FsHandleMode : uint8_t {
    FS_MODE_FREE = 0,
    FS_MODE_RAW = 1, // the raw reader and "_FS": contiguous pages, no entry
    FS_MODE_READ = 2,
    FS_MODE_WRITE = 3,
};

struct FsHandle {
    uint16_t page;    // current filesystem page
    uint16_t offset;  // byte offset in it (may equal 4096: the page is used up)
    uint32_t count;   // bytes left when reading; bytes accepted when writing
    uint32_t crc;     // reading: the stored CRC; writing: the running register
    int32_t entry;    // entry index (image files 0..n-1, then slots n + w); -1 raw
    uint8_t mode;     // FsHandleMode
    uint8_t unclosed; // reading: the entry's size word says it is still being written
    // Writing: an odd byte accepted but not yet stored, so that an odd
    // piece in mid-file joins the next one without a padding byte.
    uint8_t hasCarry;
    uint8_t carry;
};

// What the mount computed and every change keeps up to date, and the open
// handles.
struct FsStateRecord {
    bool mounted;
    uint16_t rotation; // 0 or FS_BANK_ROTATION
    uint32_t imageSize;
    uint16_t imageVersion;
    uint16_t imageFiles;    // n
    uint16_t readOnlyPages; // R; page R is the directory page
    uint16_t nextPage;      // R + 1 + number of slots
    uint16_t topFree;       // highest erased page >= nextPage, 0 when none
    uint16_t contiguousEnd; // last page of the erased run from nextPage (nextPage - 1 when none)
    uint16_t filesCount;
    uint16_t freePages;
    FsHandle handles[FS_HANDLE_COUNT];
};
extern FsStateRecord FsState;

struct FsFileInfo {
    uint32_t size;
    uint32_t crc;
    uint8_t nameLength;
};

// The name hash of the directory and the image: h = 2h + c over the bytes.
uint16_t FsNameHash(const char *name, size_t len);

// Start-up: chooses the bank (the first whose header carries
// expectedVersion, else the first that is an image at all; a mismatch is
// logged as "QFS@rrrr:vvvv/eeee") and mounts it.
void FsInit(uint16_t expectedVersion);
// Recomputes every counter from a 12-byte image header and the flash. A
// header whose size or file table cannot fit is logged and mounted as an
// empty read-only part.
void FsMount(const uint8_t *header);

// Opens for reading: handle 1..19, or 255 (empty name, ESC first, not
// found, no free handle). "_FS" is the whole read-only part as one stream
// from the image's second byte. The name ends at NUL or ESC.
uint8_t FsOpen(const char *name);
// Copies up to 2 * words bytes (never more than are left) into dst; the
// bytes copied, exactly (dst needs no room beyond them). 0 for a free or
// writing handle.
uint32_t FsRead(uint8_t handle, void *dst, uint32_t words);
// A piece of a file's bytes where they lie in the flash memory.
struct FsSpan {
    const uint8_t *data;
    uint32_t len;
};
// The next bytes of a reading handle, up to limit of them in at most max
// spans, where they lie in the flash memory (pages that follow each other
// there are one span), for a send that copies them out before the next
// flash write or erase: the spans found, without moving the handle. They
// follow the file exactly as FsRead would, and stop early where FsRead
// would give something else (a blank page, which it reads as 0xFF) or end
// the file (a broken chain, a handle ended by a deletion): then the next
// call finds none, and FsRead takes it from there.
int FsPeekSpans(uint8_t handle, FsSpan *spans, int max, uint32_t limit);
// Moves a reading handle on by up to bytes as FsRead of them would (after
// a send of what FsPeekSpans gave): the bytes passed.
uint32_t FsSkip(uint8_t handle, uint32_t bytes);
// Reading: bytes left; writing: bytes accepted so far.
uint32_t FsSize(uint8_t handle);
// The high 4 bits of the open entry's size word (0 for "_FS" and writers).
uint8_t FsFlags(uint8_t handle);
// Ends a read, or completes a written file (size and CRC stored, the
// configuration notice raised); frees the handle.
void FsClose(uint8_t handle);

// Why a writable file's name would mean a place outside its folder once
// the container is unpacked ("absolute path", "\"..\" in its path"; '/'
// and '\\' both separate), or none at all ("no file name at its end": the
// last segment empty or "."), or null when it is safe. The one rule of the
// uploads and the container's import.
const char *FsNameUnsafe(const char *name, size_t len);
// Rewrites name in place into the one form that an unpacking tar writes
// to: a leading "./" and inner "." segments dropped, runs of '/' folded
// into one, so that names of one file are one name. A last segment stays
// as it is (an empty or "." one is still refused by FsNameUnsafe), and so
// do '\\' (a plain character to tar). The new length.
size_t FsCanonicalName(char *name);

// Creates a writable file: handle, or 255. Refused: a name longer than 52
// characters, with a byte outside 32..126 or unsafe by FsNameUnsafe
// (logged), an image file's name
// ("<name> is read-only"), a file being written, a full directory ("cannot
// create (filesystem full/fragmented)"). An existing file of that name is
// deleted first: its first page is erased, *outPage gets the next page of
// its chain (to be finished with FsDeleteStep) and the result is 255; the
// next call then reuses the slot. *outPage is left alone otherwise.
uint8_t FsCreate(const char *name, int32_t *outPage);
// Creates a writable file that is to replace a complete file of the same
// name only once it is complete itself: that file stays, and stays the
// one found, until FsSupersede. Handle, or 255 for the refusals of
// FsCreate.
uint8_t FsCreateStaged(const char *name);
// For a staged writer about to be closed: erases the first page of the
// complete file it replaces (if any) and queues the rest of that file's
// chain for FsDeferredStep. 0 done (close the writer now, in the same
// turn); 1 not now (the flash is busy, or the deletion queue has no room
// to spare), call again on a later turn; -1 not a writer.
int FsSupersede(uint8_t handle);
// For a staged writer that ran out of room with need more bytes to come
// (FS_NEED_UNKNOWN when not known): deletes the complete file it is to
// replace now, so that its pages can take the rest of the new one, but
// only when the rest then fits in the free room, the older file's pages
// and those of the deletions queued; otherwise the older file stays.
enum FsDropResult : int {
    FS_DROP_NOT_WRITER = -1,
    FS_DROP_NONE = 0,   // there is no older file
    FS_DROP_LATER = 1,  // not now (as FsSupersede): call again on a later turn
    FS_DROP_DONE = 2,   // deleted: its pages come back through FsDeferredStep
    FS_DROP_NO_FIT = 3, // kept: the rest would not fit even in its room
};
constexpr uint64_t FS_NEED_UNKNOWN = UINT64_MAX;
int FsDropOlder(uint8_t handle, uint64_t need);
// Drops an unfinished file: the handle is freed, the file is no longer
// found and its pages are erased by FsDeferredStep over the next turns.
// A handle that is not writing is closed.
void FsDiscard(uint8_t handle);
// One step of the deletions FsSupersede and FsDiscard left: 1 while some
// remain, 0 when none (the flash busy counts as remaining). Mount and
// format forget them (their pages are recomputed or erased anyway).
int FsDeferredStep();
// Chains waiting in the deletion queue.
int FsDeferredPending();
constexpr uint8_t FS_DEFERRED_CHAINS = 40; // room for every writer's drop, and some replacements
// Appends len bytes; the bytes accepted (fewer when the filesystem is full:
// "write failed (out of space)"). Any length works, odd ones included.
uint32_t FsWrite(uint8_t handle, const void *data, uint32_t len);

// One deletion step: erases the page and gives the next page of its chain,
// 0 at the end (also for page 0, pages up to R and 512 on); the page itself
// while the flash is busy. Erasing a file's first page ends its readers
// where they are (their reads give nothing more): none is ever handed
// erased bytes, or another file's, as the rest of its file.
uint16_t FsDeleteStep(uint16_t page);
// One formatting step from FS_FORMAT_START: the next argument, or 0 when
// the writable part is empty; the argument itself while the flash is busy
// or a file is being written. The first erase ends the readers of every
// writable file, as a deletion does.
uint16_t FsFormat(uint16_t next);

// The directory walk of files.json: from slot index, the next closed file
// whose name matches pattern; *outName points into buffer (64 bytes) and
// the next index is returned. At the end *outName is null.
int FsNextFile(int index, char *buffer, const char *pattern, const char **outName, FsFileInfo *outInfo);
// '?' one character, '*' any run; the character after a '*' is literal.
int FsWildMatch(const char *name, const char *pattern);
// 1 when a handle is writing the entry.
int FsEntryBeingWritten(int32_t entry);

// The files.json body: query items "a" (dir, stat, del, format) and "f"
// (name or pattern, default "*"): REQ_STEP_DONE done, REQ_STEP_AGAIN call
// again.
int FilesJsonBody(HttpReq *req);
// What makes a deletion ('x', the file's name) or a format ('f') that
// files.json has made in flash last across restarts, before it is
// answered: start hands the change over (a ticket, 0 when nothing is to
// be done), done is true once it is made, with *notKept null, or why the
// change is lost at the next start. Set by the file slots; null: nothing
// keeps files.
struct FilesKeeper {
    uint64_t (*start)(char action, const char *name);
    bool (*done)(uint64_t ticket, const char **notKept);
};
extern const FilesKeeper *filesKeeper;
// The action and name of a files.json query (decoded items in text, a
// request's text of HTTP_TEXT_SIZE bytes): what the container mirror needs
// once the body is done.
struct FilesJsonQuery {
    char action; // 'd' dir, 's' stat, 'x' del, 'f' format, 'k' kept (answered by the file slots)
    char name[FS_LOADED_NAME_MAX + 1];
};
void FilesJsonParseQuery(const char *text, FilesJsonQuery *out);

// The mapped accesses: filesystem page p is flash page
// 512 + ((p + rotation) mod 512). Words are little-endian.
int FsReadWords(uint16_t page, uint16_t offset, void *dst, uint32_t count);
int FsWriteWords(uint16_t page, uint16_t offset, const void *words, uint32_t count);
// Erases 16 pages (count >= 16 and the flash page a multiple of 16) or one
// page; the pages erased.
uint16_t FsErase(uint16_t page, uint16_t count);
