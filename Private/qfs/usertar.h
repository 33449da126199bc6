// The user-files container (-F): a POSIX ustar file on disk that keeps the
// writable files of the flash filesystem across restarts. At start-up every
// regular file of it is imported into the filesystem; every later change of
// a writable file (an upload closed, a deletion or format through
// files.json) is written back. The container is always replaced whole
// (a new file, then a rename), so a crash never leaves it half written; an
// import that skipped a member (too large, a link, a name the filesystem
// refuses) or stopped early first leaves a copy of the old container at
// "<path>.bak" (".bak.2" and on when older copies are there: none is
// written over), so nothing that could not be read is lost by the
// rewrite; when no copy can be made the container is not rewritten.
// The hub makes those writes on a thread of their own (TarWriterStart), in
// the order of the changes; whoever answers for a change waits for its
// write (TarWritten). Everything else runs on the main thread (under the
// file-slot lock when called from a slot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct OsEvent;

constexpr uint32_t TAR_BLOCK = 512;
constexpr uint32_t TAR_MAX_ALLOCATED = 2097151; // larger files stop the import
constexpr uint32_t TAR_IO_PIECE = 16384;
constexpr uint32_t TAR_REWRITE = 1; // offset of a record that must be rewritten

// One file of the container, in file order.
struct TarRecord {
    uint32_t offset;    // position of the header in the file; TAR_REWRITE: must be rewritten
    uint32_t allocated; // size rounded up to 512
    uint32_t size;
    uint32_t mtime;
    uint8_t header[TAR_BLOCK];
    uint8_t *data; // allocated bytes (zero-padded)
    TarRecord *next;
};
// Head of the list (null: empty).
extern TarRecord *TarRecords;

// Start-up: makes the container's folder when missing (mode 0700) and
// imports every regular file of the container into the flash filesystem;
// a missing container is created empty. Damaged input ends the
// import with a log line naming its position; members with unsafe names
// (absolute, "..", a ustar prefix) are refused with a log line.
void TarImport(const char *path);
// Writes an empty container (two zero blocks) and empties the list: 0, or
// -1 (logged) when it cannot be written; with the writer thread always 0
// (the write's ticket: TarLastWrite).
int TarCreateEmpty(const char *path);
// Brings the container in step with the filesystem's writable file name
// (a name the filesystem no longer holds removes its record): the ticket
// of the write that holds the change, 0 when nothing was to be written.
uint64_t TarMirrorFile(const char *path, const char *name);
// The ticket of the latest write handed over (0: none yet).
uint64_t TarLastWrite();
// True once the write of ticket (0: none) is done; *notKept is then null
// when it went through, else why the change is lost at the next start.
// False while it is under way.
bool TarWritten(uint64_t ticket, const char **notKept);
// Starts the thread that makes the container's writes; wake (may be null)
// is set after each write. Without it (or when it cannot start) every
// write is made at once by its caller.
void TarWriterStart(OsEvent *wake);
// Lets the writer finish what it holds and ends it, waiting at most
// timeoutMs: false when it did not end in time (left running, detached).
bool TarWriterStop(uint32_t timeoutMs);
// Why the container does not keep the files now: null while its last
// write done went through (and, before any, while the start-up found that its
// folder takes new files), else a text for the user.
const char *TarKeepProblem();
// A member the import did not take, and why (for the Files page).
struct TarNotTakenMember {
    std::string name;
    std::string why;
};
constexpr size_t TAR_NOT_TAKEN_KEPT = 32; // more are only logged
// The members this start's import did not take.
const std::vector<TarNotTakenMember> &TarNotTaken();
// The copies of older containers that are beside path now ("<path>.bak",
// "<path>.bak.2", ...): what the hub could not take is in them.
std::vector<std::string> TarAsideCopies(const char *path);
// Writes size, mtime and checksum into the record's header.
void TarRefreshHeader(TarRecord *record);
// Frees the list and forgets the import's state (tests, teardown).
void TarReset();
