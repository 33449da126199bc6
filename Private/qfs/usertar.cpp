#include "qfs/usertar.h"

#include "oslib/hub_limits.h"
#include "oslib/hublog.h"
#include "platform/os_clock.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_file.h"
#include "platform/os_host.h"
#include "platform/os_lock.h"
#include "platform/os_thread.h"
#include "qfs/osfile.h"
#include "qfs/qfs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

TarRecord *TarRecords = nullptr;

namespace {

constexpr const char *ASSERT_FILE = "../oslib/httposstub";
constexpr int ASSERT_LINE_SHORT_READ = 698;
constexpr int ASSERT_LINE_CHECK = 799;
constexpr size_t NAME_FIELD = 100;
constexpr size_t MODE_AT = 100, UID_AT = 108, GID_AT = 116, SIZE_AT = 124, MTIME_AT = 136, SUM_AT = 148;
constexpr size_t TYPE_AT = 156, MAGIC_AT = 257, PREFIX_AT = 345, PREFIX_FIELD = 155;
constexpr size_t SUM_FIELD = 8;
constexpr unsigned CONTAINER_MODE = 0644;
constexpr int SYMLINK_HOPS_MAX = 40;
constexpr int TEMP_SUFFIX_LENGTH = 6;
// What the hub writes as a member's mode, and what its older versions
// wrote (imported as it is, written back as MEMBER_MODE).
constexpr char MEMBER_MODE[8] = "0000644";
constexpr char OLD_MEMBER_MODE[8] = "0100777";
// Every file the hub writes beside the container is first made under the
// container's name followed by this and six characters of mkstemp: a
// name no user gives a file, so that the start-up removes what a rewrite
// cut off (a kill) left, and nothing else.
constexpr const char TEMP_INFIX[] = ".nodeharbor-tmp-";

// Set when the import did not read the container to its end (or refused a
// member): the first rewrite then keeps a copy of the old file.
bool importIncomplete = false;
bool backupKept = false;
// The members this start did not take, and why, for the Files page.
std::vector<TarNotTakenMember> notTaken;

// Why the container does not keep the files now (empty: it does). Set by
// every write of it and by the start-up check of its folder, so that an
// upload is never said kept while the file on disk misses it.
std::string keepProblem;

std::string problemText(int err, bool asideFailed = false)
{
    char sys[128];
    if (asideFailed)
        return std::string("the members of the User container file that the hub could not take cannot be kept "
                           "aside (") +
               osErrorText(err, sys, sizeof sys) + "), so the hub leaves the file as it is";
    return std::string("the User container file cannot be written (") + osErrorText(err, sys, sizeof sys) + ")";
}

void noteWrite(bool ok, int err, bool asideFailed = false)
{
    if (ok)
        keepProblem.clear();
    else
        keepProblem = problemText(err, asideFailed);
}

std::string tempPattern(const std::string &file) { return file + TEMP_INFIX + "XXXXXX"; }

void assertFailed(int line)
{
    printf("ASSERT FAILED:%s:%d\n", ASSERT_FILE, line);
    fflush(stdout);
}

uint32_t roundUp(uint32_t n) { return (n + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK; }

// Octal digits from the field's start (leading blanks skipped) up to the
// first character that is not a digit.
uint64_t readOctal(const uint8_t *field, size_t width)
{
    size_t i = 0;
    while (i < width && field[i] == ' ')
        i++;
    uint64_t v = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '9'; i++)
        v = v * 8 + uint64_t(field[i] - '0');
    return v;
}

void writeOctal(uint8_t *field, size_t digits, uint64_t value)
{
    for (size_t i = digits; i-- > 0; value >>= 3)
        field[i] = uint8_t('0' + (value & 7));
    field[digits] = 0;
}

uint32_t checksumOf(const uint8_t *header)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < TAR_BLOCK; i++)
        sum += (i >= SUM_AT && i < SUM_AT + SUM_FIELD) ? ' ' : header[i];
    return sum;
}

// The member's name, bounded by its 100-byte field, in the canonical form
// the filesystem stores (an older hub wrote "./a" and "a" as two files).
std::string nameOf(const uint8_t *header)
{
    std::string name(reinterpret_cast<const char *>(header),
                     strnlen(reinterpret_cast<const char *>(header), NAME_FIELD));
    name.resize(FsCanonicalName(name.data()));
    return name;
}

// A name that would mean something outside the container as a path: the
// filesystem never writes to disk, but a container extracted by a user must
// not be able to reach outside its folder either, and the hub never serves
// such names.
const char *unsafeReason(const uint8_t *header, const std::string &name)
{
    if (const char *why = FsNameUnsafe(name.data(), name.size()))
        return why;
    if (header[PREFIX_AT] != 0 && memcmp(header + MAGIC_AT, "ustar", 5) == 0 &&
        strnlen(reinterpret_cast<const char *>(header + PREFIX_AT), PREFIX_FIELD) > 0)
        return "name prefix";
    return nullptr;
}

void freeRecord(TarRecord *r)
{
    free(r->data);
    delete r;
}

void appendRecord(TarRecord *rec)
{
    rec->next = nullptr;
    TarRecord **at = &TarRecords;
    while (*at)
        at = &(*at)->next;
    *at = rec;
}

TarRecord *findRecord(const std::string &name, TarRecord **before)
{
    TarRecord *prev = nullptr;
    for (TarRecord *r = TarRecords; r; prev = r, r = r->next)
        if (nameOf(r->header) == name) {
            if (before)
                *before = prev;
            return r;
        }
    return nullptr;
}

uint32_t listEnd()
{
    uint32_t pos = 0;
    for (TarRecord *r = TarRecords; r; r = r->next)
        pos += r->allocated + TAR_BLOCK;
    return pos;
}

uint32_t nowSeconds() { return uint32_t(osWallClockMs() / 1000); }

// Why the filesystem refused to create name.
const char *createRefusal(const std::string &name)
{
    if (name.empty())
        return "an empty name";
    if (name.size() > FS_NAME_MAX)
        return "a name over 52 characters";
    for (char c : name)
        if (uint8_t(c) < 32 || uint8_t(c) > 126)
            return "a control byte or a byte above 126 in its name";
    uint8_t h = FsOpen(name.c_str());
    bool image = h != FS_NO_HANDLE && FsState.handles[h].entry >= 0 && FsState.handles[h].entry < FsState.imageFiles;
    FsClose(h);
    if (image)
        return "the name of a file of the web interface";
    return "no room for it in the filesystem's directory";
}

// A member that is not imported: only it is left out, the import goes on
// with the next one (the texts that say otherwise are kept, and this line
// says what happened).
void logSkipped(const char *why) { LogPrintf("  (%s: only this member is skipped)\n", why); }

// The same, remembered for the Files page; the rewrite keeps a copy.
// logged: its line said so already.
void skipMember(const std::string &name, const std::string &why, bool logged = false)
{
    if (!logged)
        logSkipped(why.c_str());
    if (notTaken.size() < TAR_NOT_TAKEN_KEPT)
        notTaken.push_back(TarNotTakenMember{name, why});
    importIncomplete = true;
}

// Creates the file in flash, deleting an older one of that name first.
uint8_t createInFlash(const std::string &name, uint32_t position)
{
    int32_t page = -1;
    uint8_t h = FsCreate(name.c_str(), &page);
    if (h != FS_NO_HANDLE)
        return h;
    if (page < 0) {
        LogPrintf("Cannot import file in .tar file at %d (read-only?), ignoring end of file\n", int(position));
        skipMember(name, createRefusal(name));
        return FS_NO_HANDLE;
    }
    while (page != 0) {
        uint16_t next = FsDeleteStep(uint16_t(page));
        if (next == page)
            osSleepMs(1); // the flash is busy for a few milliseconds after each erase
        page = next;
    }
    h = FsCreate(name.c_str(), &page);
    if (h == FS_NO_HANDLE) {
        LogPrintf("Cannot import file in .tar file at %d, ignoring end of file\n", int(position));
        skipMember(name, createRefusal(name));
    }
    return h;
}

void writeToFlash(uint8_t h, const TarRecord *rec, uint32_t position)
{
    for (uint32_t done = 0; done < rec->size;) {
        uint32_t piece = rec->size - done < TAR_IO_PIECE ? rec->size - done : TAR_IO_PIECE;
        if (FsWrite(h, rec->data + done, piece) != piece) {
            LogPrintf("Fail to import file in .tar file at %d (FS full?), ignoring end of file\n", int(position));
            break;
        }
        done += piece;
    }
    FsClose(h);
}

// A later member of the same name replaces an earlier one: the earlier
// record goes, so that the next rewrite keeps only what flash holds.
void dropEarlierRecord(const std::string &name)
{
    TarRecord *before = nullptr;
    TarRecord *old = findRecord(name, &before);
    if (!old)
        return;
    (before ? before->next : TarRecords) = old->next;
    for (TarRecord *r = old->next; r; r = r->next)
        r->offset = TAR_REWRITE;
    freeRecord(old);
}

bool allZero(const uint8_t *block)
{
    for (size_t i = 0; i < TAR_BLOCK; i++)
        if (block[i])
            return false;
    return true;
}

// What a member that is not imported is, for the log.
const char *memberKind(char type)
{
    switch (type) {
    case '1':
        return "a hard link";
    case '2':
        return "a symbolic link";
    case '3':
    case '4':
        return "a device";
    case '6':
        return "a FIFO";
    case 'x':
        return "a pax header";
    case 'g':
        return "a global pax header";
    case 'L':
        return "a long-name header";
    case 'K':
        return "a long-link-name header";
    default:
        return "a member of a type the hub does not keep";
    }
}

enum class Member {
    Skipped,   // its data are passed over
    NamesNext, // a long name or a pax path for the next member: passed over
    Unknown,   // where it ends cannot be told (the import ends)
};

// Longest pax header read for its records; a longer one is passed over.
constexpr uint64_t PAX_READ_MAX = 65536;

// True when the pax records hold key ("path", "size").
bool paxHas(const std::string &records, const char *key)
{
    std::string k = std::string(" ") + key + "=";
    for (size_t at = 0; at < records.size();) {
        size_t space = records.find(' ', at);
        if (space == std::string::npos)
            break;
        uint64_t length = strtoull(records.c_str() + at, nullptr, 10);
        if (length == 0 || at + length > records.size())
            break;
        if (records.compare(space, k.size(), k) == 0)
            return true;
        at += length;
    }
    return false;
}

// Passes over a member that is not a file or folder (its header checked):
// *advance gets its length with the header.
Member otherMember(FILE *f, const uint8_t *header, uint32_t *advance)
{
    uint64_t size = readOctal(header + SIZE_AT, 12);
    uint64_t allocated = (size + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
    if (allocated > UINT32_MAX - TAR_BLOCK)
        return Member::Unknown;
    *advance = uint32_t(allocated) + TAR_BLOCK;
    char type = char(header[TYPE_AT]);
    Member m = type == 'L' ? Member::NamesNext : Member::Skipped;
    if (type == 'x' && size > PAX_READ_MAX)
        m = Member::NamesNext; // too long to read: it may well name the next one
    if (type == 'x' && size <= PAX_READ_MAX) {
        std::string records(size, '\0');
        if (size && fread(records.data(), 1, size, f) != size)
            return Member::Unknown;
        // A size of its own would make the next header's length wrong.
        if (paxHas(records, "size"))
            return Member::Unknown;
        if (paxHas(records, "path"))
            m = Member::NamesNext;
        allocated -= size;
    }
    if (allocated && fseek(f, long(allocated), SEEK_CUR) != 0)
        return Member::Unknown;
    return m;
}

enum class Step { Next, End, Skip };

// One regular-file member at position; the header has been read and its
// checksum found right. nameLost: a header before it (a long name) gave
// it a name of its own, which its header does not hold.
Step importFile(FILE *f, const uint8_t *header, uint32_t position, uint32_t *advance, bool nameLost)
{
    uint64_t size = readOctal(header + SIZE_AT, 12);
    uint64_t allocated = (size + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
    std::string name = nameOf(header);
    if (allocated > TAR_MAX_ALLOCATED) {
        LogPrintf("File in .tar file at %d is too large, ignoring end of file\n", int(position));
        // Its header says how far it reaches: the members after it are
        // read on, unless that is past what a position can say.
        if (uint64_t(position) + allocated + TAR_BLOCK > UINT32_MAX || fseek(f, long(allocated), SEEK_CUR) != 0)
            return Step::End;
        *advance = uint32_t(allocated) + TAR_BLOCK;
        skipMember(name, "too large for the hub's file storage (" + std::to_string(size) + " bytes, at most " +
                             std::to_string(TAR_MAX_ALLOCATED) + ")");
        return Step::Skip;
    }
    *advance = uint32_t(allocated) + TAR_BLOCK;
    const char *why = nameLost ? "its name is in a long-name header" : unsafeReason(header, name);
    if (why) {
        LogPrintf("Refused user file in .tar file at %d (%s), skipping it\n", int(position), why);
        if (fseek(f, long(allocated), SEEK_CUR) != 0)
            return Step::End;
        skipMember(name, std::string("refused: ") + why, true);
        return Step::Skip;
    }
    LogPrintf("- Importing user file: %s (size=%d)\n", name.c_str(), int(size));
    TarRecord *rec = new TarRecord{
        position, uint32_t(allocated), uint32_t(size), uint32_t(readOctal(header + MTIME_AT, 12)), {}, nullptr,
        nullptr};
    memcpy(rec->header, header, TAR_BLOCK);
    // Older versions made every member world-writable and executable: such
    // a member is written back as a new one would be.
    if (memcmp(rec->header + MODE_AT, OLD_MEMBER_MODE, sizeof OLD_MEMBER_MODE) == 0) {
        memcpy(rec->header + MODE_AT, MEMBER_MODE, sizeof MEMBER_MODE);
        writeOctal(rec->header + SUM_AT, 7, checksumOf(rec->header));
    }
    rec->data = static_cast<uint8_t *>(calloc(allocated ? allocated : 1, 1));
    if (allocated && fread(rec->data, 1, allocated, f) != allocated) {
        LogPrintf("Failed to read from .tar file at %d, ignoring end of file\n", int(position));
        freeRecord(rec);
        return Step::End;
    }
    uint8_t h = createInFlash(name, position);
    if (h == FS_NO_HANDLE) {
        freeRecord(rec);
        return Step::Skip;
    }
    writeToFlash(h, rec, position);
    dropEarlierRecord(name);
    appendRecord(rec);
    // Kept as it was (an older hub stored it), though no request reaches it.
    if (const char *unreached = OsFileNameServedAhead(name.c_str()))
        LogPrintf("  (%s is kept, but %s: a request for it never gets this file)\n", name.c_str(), unreached);
    return Step::Next;
}

// The bytes of the container as the records lay it out, with every offset
// set; logs each record that moved or must be rewritten.
std::string layout(uint32_t start)
{
    std::string out;
    uint32_t pos = 0;
    for (TarRecord *r = TarRecords; r; r = r->next) {
        if (pos >= start && r->offset != pos) {
            LogPrintf("Update content of .tar file for %s at %d (write 512+%d bytes)\n", nameOf(r->header).c_str(),
                      int(pos), int(r->allocated));
            r->offset = pos;
        }
        out.append(reinterpret_cast<const char *>(r->header), TAR_BLOCK);
        out.append(reinterpret_cast<const char *>(r->data), r->allocated);
        pos += r->allocated + TAR_BLOCK;
    }
    out.append(2 * TAR_BLOCK, '\0');
    return out;
}

// A record before the first changed one: what the file must hold at its
// place.
struct Unchanged {
    std::string name;
    uint32_t offset; // where the list has it
    uint32_t pos;    // where the layout puts it
};

std::vector<Unchanged> unchangedBefore(uint32_t start)
{
    std::vector<Unchanged> out;
    uint32_t pos = 0;
    for (TarRecord *r = TarRecords; r && pos < start; r = r->next) {
        out.push_back(Unchanged{nameOf(r->header), r->offset, pos});
        pos += r->allocated + TAR_BLOCK;
    }
    return out;
}

// The records before the first changed one are what the file already
// holds: each is checked against the file's header at its place. Only a
// record that does not match is logged: a line for every file kept as it
// was would bury everything else in the log once the container holds many
// files.
void checkUnchanged(const char *path, const std::vector<Unchanged> &records)
{
    FILE *f = fopen(path, "rb");
    for (const Unchanged &r : records) {
        uint8_t header[TAR_BLOCK] = {};
        if (f && fseek(f, long(r.offset), SEEK_SET) == 0 && fread(header, 1, TAR_BLOCK, f) == TAR_BLOCK) {
            std::string inFile = nameOf(header);
            if (inFile != r.name || r.pos != r.offset) {
                LogPrintf("(check:%s vs %s, %d vs %d)\n", inFile.c_str(), r.name.c_str(), int(r.pos), int(r.offset));
                assertFailed(ASSERT_LINE_CHECK);
            }
        }
    }
    if (f)
        fclose(f);
}

unsigned modeOf(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? unsigned(st.st_mode & 07777) : CONTAINER_MODE;
}

// Where the container's bytes live: the file a symbolic link leads to
// (a rewrite renames the new file over it there, so the link keeps
// leading to the container), else path itself.
std::string containerTarget(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char resolved[PATH_MAX];
    if (realpath(path, resolved))
        return resolved;
    // A link to a file not made yet: the file it names, made there.
    std::string at = path;
    for (int hops = 0; hops < SYMLINK_HOPS_MAX; hops++) {
        char target[PATH_MAX];
        ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0)
            break;
        target[n] = 0;
        size_t slash = at.rfind('/');
        at = target[0] == '/' || slash == std::string::npos ? std::string(target) : at.substr(0, slash + 1) + target;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return at;
    }
    return path;
}

// The ".N" of a numbered copy (osAsideName) at s: its length, else 0.
static_assert(KEPT_ASIDE_COPIES_MAX <= 9, "copy numbers are one digit");
size_t copyNumberLength(const char *s)
{
    if (s[0] != '.' || s[1] < '2' || s[1] > '9')
        return 0;
    return 2;
}

// Six characters as mkstemp makes them (letters and digits).
bool temporarySuffix(const char *s)
{
    for (int i = 0; i < TEMP_SUFFIX_LENGTH; i++) {
        uint8_t c = uint8_t(s[i]);
        if (!isascii(c) || !isalnum(c))
            return false;
    }
    return s[TEMP_SUFFIX_LENGTH] == 0;
}

// A rewrite cut off (a kill, a crash) leaves its temporary file, as large
// as the container, beside it for good. At start those of the hub's own
// names go: "<name><TEMP_INFIX>XXXXXX", and the same for the copy
// "<name>.bak", when they are plain files of this process's user with no
// other name. Every other file stays, however much it looks like one.
void removeStaleTemporaries(const std::string &file)
{
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    const size_t infix = strlen(TEMP_INFIX);
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        if (strncmp(name, base.c_str(), base.size()) != 0)
            continue;
        const char *rest = name + base.size();
        if (strncmp(rest, ".bak", 4) == 0)
            rest += 4 + copyNumberLength(rest + 4);
        if (strncmp(rest, TEMP_INFIX, infix) != 0 || !temporarySuffix(rest + infix))
            continue;
        std::string stale = dir + "/" + name;
        struct stat st;
        if (lstat(stale.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
            continue;
        if (unlink(stale.c_str()) == 0)
            LogPrintf("Removed %s (%lld bytes), left by a rewrite of the User container file that did not end\n",
                      stale.c_str(), static_cast<long long>(st.st_size));
    }
    closedir(d);
}

// Before the first rewrite of a container that was not read to its end:
// the path of the copy, or empty (logged, errno set) when none could be
// made, and the container must then stay as it is (*backup is left empty
// too when there is no container to copy).
bool keepBackup(const char *path, std::string *backup)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return errno == ENOENT;
    std::string old;
    char buf[TAR_IO_PIECE];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        old.append(buf, n);
    bool readFailed = ferror(f) != 0;
    fclose(f);
    std::string base = std::string(path) + ".bak";
    if (readFailed) {
        errno = EIO;
    } else if (osKeepAside(old, base, KEPT_ASIDE_COPIES_MAX, TEMP_INFIX, modeOf(path), backup) == 0) {
        LogPrintf("User container file was not read to its end: its old content is kept in %s\n", backup->c_str());
        return true;
    }
    int err = errno;
    LogPrintf("Fail to keep a copy of the User container file (%s)\n", base.c_str());
    errno = err;
    return false;
}

// ---- writing the container
//
// Each change of the container is one write, numbered by a ticket. With
// the writer thread running (the hub), a write is made there: the main
// thread builds the bytes and goes on serving, and whoever must answer for
// the change (an upload, a deletion) asks TarWritten until it is done. A
// write that waits while another is made is replaced by a newer one (each
// holds the whole container), so at most two are held. Without the thread
// (start-up, tests) a write is made at once.

struct Write {
    uint64_t first, last; // the tickets it stands for
    std::string path;     // the -F path (its texts, the check, the copy)
    std::string target;   // where the bytes go
    std::string bytes;
    std::vector<Unchanged> unchanged;
    uint32_t start; // position of the first changed record
    bool backup;    // keep a copy of the old container first
    bool format;    // an empty container
};

struct Done {
    uint64_t first, last;
    bool ok;
    int err;
    bool asideFailed; // the old container could not be copied first: not written
};

// Shared with the writer thread, under lock.
struct WriterShared {
    OsCritSec *lock = osCritSecNew();
    std::optional<Write> waiting;
    std::vector<Done> done;
    bool stop = false;
};
WriterShared &shared()
{
    static WriterShared *s = new WriterShared; // never freed: a detached writer may still use it
    return *s;
}
OsEvent *writerWork = nullptr; // set by the main thread when a write waits
OsEvent *writerWake = nullptr; // the main loop's event, set when a write is done
OsThread *writerThread = nullptr;

// The main thread's side.
uint64_t lastTicket = 0, doneUpTo = 0;
constexpr size_t RESULTS = 64;
struct Result {
    uint64_t ticket = 0;
    bool ok = true;
    std::string why;
} results[RESULTS];

Done perform(const Write &w)
{
    if (!w.unchanged.empty())
        checkUnchanged(w.path.c_str(), w.unchanged);
    std::string backup;
    if (w.backup && !keepBackup(w.path.c_str(), &backup))
        return Done{w.first, w.last, false, errno, true};
    int rc = osWriteFileAtomicAs(w.target.c_str(), tempPattern(w.target).c_str(), w.bytes.data(), w.bytes.size(),
                                 modeOf(w.target.c_str()));
    int err = errno;
    if (rc != 0)
        LogPrintf(w.format ? "Fail to format User container file (%s)\n"
                           : "Fail to open User container file for writing (%s)\n",
                  w.path.c_str());
    return Done{w.first, w.last, rc == 0, err, false};
}

// Takes in what the writer has done: the main thread's results and the
// keep state follow it.
void collect()
{
    std::vector<Done> done;
    {
        WriterShared &s = shared();
        osCritSecEnter(s.lock);
        done.swap(s.done);
        osCritSecLeave(s.lock);
    }
    for (const Done &d : done) {
        for (uint64_t t = d.first; t <= d.last; t++)
            results[t % RESULTS] = Result{t, d.ok, d.ok ? std::string() : problemText(d.err, d.asideFailed)};
        doneUpTo = d.last;
        noteWrite(d.ok, d.err, d.asideFailed);
        if (d.asideFailed)
            backupKept = false; // the next write tries the copy again
        // The file does not hold the layout that write set: the next one
        // writes every record, not only those after a change.
        for (TarRecord *r = TarRecords; r && !d.ok; r = r->next)
            r->offset = TAR_REWRITE;
    }
}

void writerLoop(void *)
{
    WriterShared &s = shared();
    while (true) {
        osEventWait(writerWork, OS_WAIT_INFINITE);
        while (true) {
            osCritSecEnter(s.lock);
            std::optional<Write> w;
            w.swap(s.waiting);
            bool stop = s.stop;
            osCritSecLeave(s.lock);
            if (!w) {
                if (stop)
                    return;
                break;
            }
            Done d = perform(*w);
            osCritSecEnter(s.lock);
            s.done.push_back(d);
            osCritSecLeave(s.lock);
            if (writerWake)
                osEventSet(writerWake);
        }
    }
}

// Hands a write over (or makes it now): its ticket.
uint64_t submit(const char *path, const std::string &target, std::string bytes, uint32_t start, bool format)
{
    Write w{++lastTicket, lastTicket, path, target, std::move(bytes), {}, start, false, format};
    if (!format)
        w.unchanged = start > 0 ? unchangedBefore(start) : std::vector<Unchanged>{};
    w.backup = importIncomplete && !backupKept;
    if (w.backup)
        backupKept = true;
    if (!writerThread) {
        Done d = perform(w);
        WriterShared &s = shared();
        osCritSecEnter(s.lock);
        s.done.push_back(d);
        osCritSecLeave(s.lock);
        collect();
        return w.last;
    }
    WriterShared &s = shared();
    osCritSecEnter(s.lock);
    if (s.waiting) {
        // Not begun yet: this one holds all of it. What the file still
        // holds unchanged is what comes before both first changes.
        Write &old = *s.waiting;
        w.first = old.first;
        w.backup = w.backup || old.backup;
        uint32_t before = old.format ? 0 : std::min(old.start, w.start);
        std::vector<Unchanged> kept;
        for (const Unchanged &u : w.unchanged)
            if (u.pos < before)
                kept.push_back(u);
        w.unchanged.swap(kept);
        w.start = before;
    }
    s.waiting = std::move(w);
    osCritSecLeave(s.lock);
    osEventSet(writerWork);
    return lastTicket;
}

// Reads the writable file name from flash into a zero-padded buffer: false
// when the filesystem holds no such writable, complete file.
bool readFromFlash(const char *name, uint8_t **data, uint32_t *size)
{
    uint8_t h = FsOpen(name);
    if (h == FS_NO_HANDLE)
        return false;
    if (FsState.handles[h].mode != FS_MODE_READ || FsState.handles[h].entry < FsState.imageFiles ||
        FsState.handles[h].unclosed) {
        FsClose(h);
        return false;
    }
    *size = FsSize(h);
    *data = static_cast<uint8_t *>(calloc(roundUp(*size) ? roundUp(*size) : 1, 1));
    for (uint32_t done = 0; done < *size;) {
        uint32_t piece = *size - done < TAR_IO_PIECE ? *size - done : TAR_IO_PIECE;
        uint32_t got = FsRead(h, *data + done, (piece + 1) / 2);
        if (got != piece) {
            assertFailed(ASSERT_LINE_SHORT_READ);
            break;
        }
        done += got;
    }
    FsClose(h);
    return true;
}

void newHeader(TarRecord *rec, const char *name)
{
    memset(rec->header, 0, TAR_BLOCK);
    strncpy(reinterpret_cast<char *>(rec->header), name, NAME_FIELD - 1);
    memcpy(rec->header + MODE_AT, MEMBER_MODE, 8);
    memcpy(rec->header + UID_AT, "0000000", 8);
    memcpy(rec->header + GID_AT, "0000000", 8);
    rec->header[TYPE_AT] = '0';
    memcpy(rec->header + MAGIC_AT,
           "ustar\0"
           "00",
           8);
}

std::string folderOf(const std::string &file)
{
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

void logKeepProblem()
{
    if (!keepProblem.empty())
        LogPrintf("Uploaded files will not be kept: %s\n", keepProblem.c_str());
}

// A container in a folder that nothing has made yet (a new service's state
// folder, a first start) would take no file: its folder is made as the
// settings folder is, for its owner only.
void makeFolderOf(const std::string &file)
{
    std::string dir = folderOf(file);
    if (osMakeFolders(dir.c_str()) != 0) {
        char sys[128];
        LogPrintf("Cannot make the folder of the User container file (%s): %s\n", dir.c_str(),
                  osErrorText(errno, sys, sizeof sys));
    }
}

// A container that was read but cannot be replaced (a read-only folder or
// filesystem, a folder in its place) would lose every later change: the
// folder must take a new file, as each rewrite makes one there.
void checkWritable(const std::string &file)
{
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        noteWrite(false, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return;
    }
    std::string probe = tempPattern(file);
    int fd = mkstemp(probe.data());
    if (fd < 0) {
        noteWrite(false, errno);
        return;
    }
    close(fd);
    unlink(probe.c_str());
    noteWrite(true, 0);
}

} // namespace

void TarRefreshHeader(TarRecord *rec)
{
    writeOctal(rec->header + SIZE_AT, 11, rec->size);
    writeOctal(rec->header + MTIME_AT, 11, rec->mtime);
    uint32_t sum = checksumOf(rec->header);
    writeOctal(rec->header + SUM_AT, 7, sum);
    LogPrintf("Updated record for %s, checksum=%d\n", nameOf(rec->header).c_str(), int(sum));
}

namespace {

void freeList()
{
    while (TarRecords) {
        TarRecord *next = TarRecords->next;
        freeRecord(TarRecords);
        TarRecords = next;
    }
}

} // namespace

void TarReset()
{
    freeList();
    importIncomplete = false;
    backupKept = false;
    keepProblem.clear();
    notTaken.clear();
}

int TarCreateEmpty(const char *path)
{
    // What the import could not take is kept aside first, as by any
    // rewrite: a format removes the files the hub shows, not those.
    freeList();
    uint64_t ticket = submit(path, containerTarget(path), std::string(2 * TAR_BLOCK, '\0'), 0, true);
    const char *why = nullptr;
    return TarWritten(ticket, &why) && why ? -1 : 0;
}

uint64_t TarLastWrite() { return lastTicket; }

bool TarWritten(uint64_t ticket, const char **notKept)
{
    *notKept = nullptr;
    collect();
    if (ticket > doneUpTo)
        return false;
    const Result &r = results[ticket % RESULTS];
    if (ticket == 0)
        return true;
    if (r.ticket == ticket)
        *notKept = r.ok ? nullptr : r.why.c_str();
    else
        *notKept = TarKeepProblem(); // asked too late to tell: the latest word
    return true;
}

void TarWriterStart(OsEvent *wake)
{
    if (writerThread)
        return;
    writerWake = wake;
    if (!writerWork)
        writerWork = osEventCreate(false, false);
    shared().stop = false;
    writerThread = osThreadCreate(writerLoop, nullptr);
    if (!writerThread)
        LogPrintf("Cannot start the User container file's writer: the main thread writes it\n");
}

bool TarWriterStop(uint32_t timeoutMs)
{
    if (!writerThread)
        return true;
    WriterShared &s = shared();
    osCritSecEnter(s.lock);
    s.stop = true;
    osCritSecLeave(s.lock);
    osEventSet(writerWork);
    bool ended = osThreadJoin(writerThread, timeoutMs);
    if (!ended)
        osThreadDetach(writerThread);
    writerThread = nullptr;
    collect();
    return ended;
}

const std::vector<TarNotTakenMember> &TarNotTaken() { return notTaken; }

std::vector<std::string> TarAsideCopies(const char *path)
{
    collect();
    std::vector<std::string> out;
    for (int n = 1; n <= KEPT_ASIDE_COPIES_MAX; n++) {
        std::string name = osAsideName(std::string(path) + ".bak", n);
        struct stat st;
        if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.push_back(name);
    }
    return out;
}

const char *TarKeepProblem()
{
    collect();
    return keepProblem.empty() ? nullptr : keepProblem.c_str();
}

void TarImport(const char *path)
{
    std::string target = containerTarget(path);
    makeFolderOf(target);
    removeStaleTemporaries(target);
    if (target != path)
        removeStaleTemporaries(path);
    FILE *f = fopen(path, "rb");
    if (!f) {
        LogPrintf("User container file does not yet exist (%s)\n", path);
        TarCreateEmpty(path);
        logKeepProblem();
        return;
    }
    uint32_t position = 0;
    bool complete = false;
    bool nameLost = false;
    while (true) {
        uint8_t header[TAR_BLOCK];
        size_t got = fread(header, 1, TAR_BLOCK, f);
        if (got == 0 || (got == TAR_BLOCK && allZero(header))) {
            complete = true;
            break;
        }
        if (got < TAR_BLOCK) {
            LogPrintf("Failed to read from .tar file at %d, ignoring end of file\n", int(position));
            break;
        }
        // Only a header that checks can say how far its member reaches.
        bool sound = uint32_t(readOctal(header + SUM_AT, SUM_FIELD)) == checksumOf(header);
        uint32_t advance = TAR_BLOCK;
        char type = char(header[TYPE_AT]);
        if (type == '0' || type == 0) {
            if (!sound) {
                LogPrintf("Checksum error in .tar file header at %d, ignoring end of file\n", int(position));
                break;
            }
            Step s = importFile(f, header, position, &advance, nameLost);
            if (s == Step::End)
                break;
            nameLost = false;
        } else if (type != '5') {
            LogPrintf("Unexpected record type in .tar file header at %d, ignoring end of file\n", int(position));
            Member m = sound ? otherMember(f, header, &advance) : Member::Unknown;
            if (m == Member::Unknown)
                break;
            if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
                logSkipped(memberKind(type));
                importIncomplete = true;
            } else {
                skipMember(nameOf(header), memberKind(type));
            }
            // A long name is the next member's: that member's own header
            // holds only part of it. Headers about the next member keep
            // it lost; any other member was the one it named.
            if (m == Member::NamesNext)
                nameLost = true;
            else if (type != 'x' && type != 'g' && type != 'K')
                nameLost = false;
        } else {
            nameLost = false;
        }
        position += advance;
    }
    fclose(f);
    if (!complete)
        importIncomplete = true;
    checkWritable(target);
    logKeepProblem();
}

uint64_t TarMirrorFile(const char *path, const char *name)
{
    uint8_t *data = nullptr;
    uint32_t size = 0;
    bool exists = readFromFlash(name, &data, &size);
    TarRecord *before = nullptr;
    TarRecord *rec = findRecord(name, &before);
    uint32_t start = rec ? rec->offset : listEnd();
    if (!exists && !rec)
        return 0;
    if (!exists) {
        LogPrintf("- Deleted user file: %s\n", name);
        (before ? before->next : TarRecords) = rec->next;
        freeRecord(rec);
    } else if (rec) {
        uint32_t allocated = roundUp(size);
        LogPrintf("- Updated user file: %s (new size=%d/%d)\n", name, int(size), int(allocated));
        if (allocated != rec->allocated && rec->next) {
            LogPrintf("  (previously allocated to %d)\n", int(rec->allocated));
            (before ? before->next : TarRecords) = rec->next;
            appendRecord(rec);
        }
        rec->offset = TAR_REWRITE;
        free(rec->data);
        rec->data = data;
        rec->size = size;
        rec->allocated = allocated;
        rec->mtime = nowSeconds();
        TarRefreshHeader(rec);
    } else {
        uint32_t allocated = roundUp(size);
        LogPrintf("- Add user file: %s (size=%d,allocated=%d)\n", name, int(size), int(allocated));
        rec = new TarRecord{TAR_REWRITE, allocated, size, nowSeconds(), {}, data, nullptr};
        newHeader(rec, name);
        TarRefreshHeader(rec);
        appendRecord(rec);
    }
    // A layout that an import left with gaps (a dropped duplicate) is
    // rewritten from its first record out of place.
    uint32_t pos = 0;
    for (TarRecord *r = TarRecords; r && pos < start; pos += r->allocated + TAR_BLOCK, r = r->next)
        if (r->offset != pos)
            start = pos;
    std::string bytes = layout(start);
    return submit(path, containerTarget(path), std::move(bytes), start, false);
}
