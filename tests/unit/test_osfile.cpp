/*
 * Exercises the layer that serves files from a web root folder on disk and from the flash
 * filesystem, first by direct calls and then through HTTP requests. Opens and creates hand out
 * slot numbers; reads, writes and commits go through a slot, and the tests compare the global slot
 * and filesystem tables with the bytes that come back. One fixture builds a web root full of links
 * beside a file that must stay out of reach; the other runs without a web root, so its replies
 * come from flash. The slot, server and container state is global, so each fixture mounts and
 * initialises afresh before a test body runs. Flash work completes only as the test clock moves,
 * hence the polling loops that advance it.
 */
#include "http_support.h"
#include "storage_support.h"

#include "host/hubmain.h"
#include "httpsupport/apitree.h"
#include "httpsupport/httpreq.h"
#include "httpsupport/testseams.h"
#include "oslib/qflash.h"
#include "qfs/osfile.h"
#include "qfs/qfs.h"
#include "qfs/usertar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace storagetest;

namespace {

// PathJoin edits the folder buffer in place and returns the new length. A ".." segment removes at
// most a segment that came from the relative name, and at the folder itself it is dropped:
// "a/b/../../../x" goes a, a/b, a, nothing, nothing, x and ends as "/srv/www/x". Backslashes count
// as separators, and runs of separators shrink to one.
TEST(PathJoin, NamesNeverClimbOutOfTheFolder)
{
    struct Case {
        const char *dir, *rel, *joined;
    } cases[] = {
        {"/srv/www", "a.txt", "/srv/www/a.txt"},
        {"/srv/www/", "/a.txt", "/srv/www/a.txt"},
        {"/srv/www//", "\\\\sub\\a.txt", "/srv/www/sub/a.txt"},
        {"/srv/www", "./sub/./a.txt", "/srv/www/sub/a.txt"},
        {"/srv/www", "sub/../a.txt", "/srv/www/a.txt"},
        {"/srv/www", "../secret.txt", "/srv/www/secret.txt"},
        {"/srv/www", "..\\..\\etc\\passwd", "/srv/www/etc/passwd"},
        {"/srv/www", "a/b/../../../x", "/srv/www/x"},
        {"/srv/www", "..", "/srv/www"},
        {"", "a/b", "a/b"},
        {"/", "etc/x", "/etc/x"},
        {"/", "../etc/x", "/etc/x"},
        {"www", "a//b", "www/a/b"},
    };
    for (const Case &c : cases) {
        // A fresh copy per case, because the join overwrites the folder it is given.
        char dir[64];
        strcpy(dir, c.dir);
        EXPECT_EQ(PathJoin(dir, sizeof dir, c.rel), int(strlen(c.joined))) << c.dir << " + " << c.rel;
        EXPECT_STREQ(dir, c.joined) << c.dir << " + " << c.rel;
    }
    // Room for the separator and the terminating zero is needed.
    char dir[12] = "/srv/www";
    // "/srv/www" is 8 characters, so adding "/abc" makes 12 and the zero needs a 13th byte, one
    // more than the buffer has. With "ab" the total is 11 plus the zero, an exact fit. The failed
    // join must leave the buffer untouched, since the second call starts from the same folder.
    EXPECT_EQ(PathJoin(dir, sizeof dir, "abc"), -1);
    EXPECT_STREQ(dir, "/srv/www");
    EXPECT_EQ(PathJoin(dir, sizeof dir, "ab"), 11);
}

// Builds the web root as a subfolder of the temporary folder, so that secret.txt lies one level
// above it and both ".." names and links have something real to reach. Tests may add files to the
// root after SetUp, as names are looked up at each open.
class Slots : public ::testing::Test {
protected:
    void SetUp() override
    {
        mountTestImage();
        rootPath = dir.path() + "/www";
        mkdir(rootPath.c_str(), 0755);
        mkdir((rootPath + "/sub").c_str(), 0755);
        mkdir((rootPath + "/bySerial").c_str(), 0755);
        mkdir((rootPath + "/bySerial/ABCDEFGH").c_str(), 0755);
        writeFile(rootPath + "/index.html", "ROOT\n");
        writeFile(rootPath + "/bySerial/ABCDEFGH/index.html", "DEV\n");
        writeFile(rootPath + "/sub/in.txt", "inside\n");
        writeFile(dir.path() + "/secret.txt", "SECRET\n");
        // Two absolute links that leave the root, one to a file and one to a folder. The folder
        // link matters because the name that follows it, "up/secret.txt", looks harmless as text.
        symlink((dir.path() + "/secret.txt").c_str(), (rootPath + "/out.txt").c_str());
        symlink(dir.path().c_str(), (rootPath + "/up").c_str());
        symlink("sub/in.txt", (rootPath + "/alias.txt").c_str());
        // An absolute link whose target is inside the root, so refusing links merely for being
        // absolute would fail the test. The next one leaves the root by ".." and returns by the
        // folder's name.
        symlink((rootPath + "/sub/in.txt").c_str(), (rootPath + "/absolute.txt").c_str());
        symlink("../www/sub/in.txt", (rootPath + "/roundabout.txt").c_str());
        symlink("../index.html", (rootPath + "/sub/back.txt").c_str());
        symlink("../secret.txt", (rootPath + "/escape.txt").c_str());
        // From www/sub, "../.." is the temporary folder above the root, so a path through this
        // link can end outside (secret.txt) or come back inside (www/index.html). Only where it
        // ends decides.
        symlink("../..", (rootPath + "/sub/deep").c_str());
        symlink("nothere", (rootPath + "/dangling.txt").c_str());
        roots[0] = rootPath.c_str();
        OsFileInit(roots, 1, nullptr);
    }
    // Reads from the slot's current position until a read returns 0, so after a partial read it
    // yields just the rest. It leaves the slot open; the caller closes it.
    std::string content(uint8_t slot)
    {
        std::string out;
        char buf[64];
        uint32_t n;
        while ((n = OsFileRead(slot, buf, sizeof buf)) > 0)
            out.append(buf, n);
        return out;
    }
    nettest::TempDir dir;
    std::string rootPath;
    // A member, so the array and the string it points into stay alive throughout the test body.
    const char *roots[1];
};

TEST_F(Slots, WebRootFilesOverrideTheImageAndDeviceFoldersUseTheModelPrefix)
{
    // The image has an index.html too, which makes this a test of precedence: the disk copy must
    // win, with its own tag and size and no flash flags.
    uint8_t s = OsFileOpen("index.html");
    ASSERT_NE(s, OSFILE_NONE);
    EXPECT_EQ(OsFiles[s].state, OSFILE_DISK);
    EXPECT_EQ(OsFiles[s].tag, 0x242986Eu); // CRC-32 of "ROOT\n"
    EXPECT_EQ(OsFiles[s].size, 5u);
    EXPECT_EQ(OsFileFsState(s), 0);
    EXPECT_EQ(content(s), "ROOT\n");
    OsFileClose(s);

    // The folder on disk is named "ABCDEFGH" while the request says "ABCDEFGH-12345": the part
    // from the dash on is left out when the folder is looked up.
    s = OsFileOpen("bySerial/ABCDEFGH-12345/index.html");
    ASSERT_NE(s, OSFILE_NONE);
    EXPECT_EQ(content(s), "DEV\n");
    OsFileClose(s);

    // Not in the root: the flash filesystem's file.
    s = OsFileOpen("js/long.js");
    ASSERT_NE(s, OSFILE_NONE);
    EXPECT_EQ(OsFiles[s].state, OSFILE_FS_READ);
    EXPECT_EQ(OsFileFsState(s), FS_FLAG_HEADERLESS_GZIP);
    OsFileClose(s);
}

TEST_F(Slots, NoNameReachesOutsideTheRoot)
{
    // Names, and links the root holds, with what is served (null: nothing).
    // Links that stay inside the root are followed, however they are spelled.
    struct Case {
        const char *name, *served;
    } cases[] = {
        {"../secret.txt", nullptr},
        {"..\\secret.txt", nullptr},
        {"/../secret.txt", nullptr},
        {"sub/../../secret.txt", nullptr},
        {"bySerial/../../secret.txt", nullptr},
        {"out.txt", nullptr},       // absolute link to a file outside
        {"up/secret.txt", nullptr}, // absolute link to a folder outside
        {"escape.txt", nullptr},    // relative link climbing out
        {"sub/deep/secret.txt", nullptr},
        {"sub/deep/www/index.html", "ROOT\n"}, // out and back in again
        {"dangling.txt", nullptr},
        {"pipe", nullptr}, // a FIFO: neither served nor waited on
        {"sub", nullptr},
        {"bySerial", nullptr},
        {"", nullptr},
        {".", nullptr},
        {"alias.txt", "inside\n"},
        {"absolute.txt", "inside\n"},
        {"roundabout.txt", "inside\n"},
        {"sub/back.txt", "ROOT\n"},
        {"../../index.html", "ROOT\n"}, // ".." segments are dropped, never climbed
    };
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open here
    // would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((rootPath + "/pipe").c_str(), 0644), 0);
    std::string linkedRoot = dir.path() + "/linked";
    symlink(rootPath.c_str(), linkedRoot.c_str());
    // The whole table runs twice, the second time with the root itself named through a link. The
    // links in the root still spell the real path, so the check has to compare resolved locations;
    // comparing against the root's text would refuse "absolute.txt".
    for (const char *root : {rootPath.c_str(), linkedRoot.c_str()}) {
        roots[0] = root;
        OsFileInit(roots, 1, nullptr);
        for (const Case &c : cases) {
            uint8_t s = OsFileOpen(c.name);
            if (!c.served) {
                EXPECT_EQ(s, OSFILE_NONE) << root << " " << c.name;
                // Closing a slot that should not have been given keeps one failure from using up
                // slots for the later cases.
                if (s != OSFILE_NONE)
                    OsFileClose(s);
                continue;
            }
            ASSERT_NE(s, OSFILE_NONE) << root << " " << c.name;
            EXPECT_EQ(OsFiles[s].state, OSFILE_DISK) << c.name;
            EXPECT_EQ(content(s), c.served) << root << " " << c.name;
            OsFileClose(s);
        }
    }
}

// The tag and the body come from one reading of the file, so they always
// agree, and a rewritten file never keeps its old tag: rewritten at once
// with the same length, its timestamps may not even change.
TEST_F(Slots, TagAndBodyFollowEveryRewriteAndStopAtTheLengthAnnounced)
{
    std::string longText(OSFILE_SMALL_FILE_SIZE + 5000, 'x');
    // Scattered letters make the long text vary with position, so a block read twice or out of
    // order would show.
    for (size_t i = 0; i < longText.size(); i += 97)
        longText[i] = char('a' + i % 26);
    std::string longOther = longText;
    // The two long texts have the same length and differ in one byte, beyond the first
    // OSFILE_SMALL_FILE_SIZE bytes. A tag computed over that first part alone would come out the
    // same for both.
    longOther[OSFILE_SMALL_FILE_SIZE + 10] = '#';
    struct Case {
        std::string first, second;
    } cases[] = {{"AAAA", "BBBB"}, {"", "C"}, {longText, longOther}};
    for (const Case &c : cases) {
        std::string path = rootPath + "/rw.txt";
        std::string tail = "grown after the open";
        writeFile(path, c.first);
        uint8_t s = OsFileOpen("rw.txt");
        ASSERT_NE(s, OSFILE_NONE);
        uint32_t firstTag = OsFiles[s].tag;
        // The tag is the usual CRC-32: seeded with all ones and inverted at the end, so an empty
        // file has tag 0.
        EXPECT_EQ(firstTag, ~Crc32Update(0xFFFFFFFF, c.first.data(), c.first.size()));
        // Changed just now: not kept, whatever the timestamps' grain.
        EXPECT_EQ(OsFiles[s].kept, -1);
        EXPECT_EQ(OsFiles[s].size, c.first.size());
        // Appends while the slot is open. Size and tag were fixed at the open, so the reads must
        // stop at that size; otherwise a reply would carry more bytes than it announced.
        FILE *f = fopen(path.c_str(), "ab");
        ASSERT_TRUE(f);
        fwrite(tail.data(), 1, tail.size(), f);
        fclose(f);
        // Compared as a bool, so that a mismatch in a long text does not print thousands of bytes.
        EXPECT_TRUE(content(s) == c.first) << "no more than the length announced, " << c.first.size();
        OsFileClose(s);

        writeFile(path, c.second);
        s = OsFileOpen("rw.txt");
        ASSERT_NE(s, OSFILE_NONE);
        EXPECT_EQ(OsFiles[s].tag, ~Crc32Update(0xFFFFFFFF, c.second.data(), c.second.size()));
        EXPECT_NE(OsFiles[s].tag, firstTag);
        EXPECT_TRUE(content(s) == c.second) << c.second.size();
        OsFileClose(s);
    }
}

// Waits until a write from now on is stamped later than path's last change.
void awaitNewerStamp(const std::string &path)
{
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    timespec now;
    do
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
    while (now.tv_sec < st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));
}

// Kept files (every file counts as settled here): shared by the slots that
// serve them, never dropped under one, and replaced once the file changes.
TEST_F(Slots, KeptFilesServeEverySlotAndFollowARewrite)
{
    // With no settling time a file written a moment ago may be kept at once, whereas in the
    // rewrite test above the same situation must give kept == -1.
    OsFileSetSettleTimeForTest(0);
    std::string longText(OSFILE_SMALL_FILE_SIZE + 100, 'y');
    std::vector<std::string> texts;
    for (int i = 0; i < OSFILE_KEPT_FILES + 2; i++) // 20 slots
        texts.push_back(i == 0 ? longText : "file " + std::to_string(i));
    std::vector<uint8_t> open;
    for (size_t i = 0; i < texts.size(); i++) {
        std::string name = "k" + std::to_string(i) + ".txt";
        writeFile(rootPath + "/" + name, texts[i]);
        // Twice each: the second open finds the first one's entry.
        for (int n = 0; n < 2; n++) {
            open.push_back(OsFileOpen(name.c_str()));
            ASSERT_NE(open.back(), OSFILE_NONE) << name;
            EXPECT_EQ(OsFiles[open.back()].tag, ~Crc32Update(0xFFFFFFFF, texts[i].data(), texts[i].size()));
        }
    }
    // The long file's entry holds no bytes and is taken over once the other
    // entries are all serving; the last file then finds none free and is
    // served from the slots' own reads.
    for (size_t j = 0; j < open.size(); j++) {
        // Two slots per file, so slot j belongs to file j / 2. With 20 slots there are 10 files
        // and 8 entries: j = 0 and 1 are the long file, j = 2 to 17 are files 1 to 8, which hold
        // the entries, and j = 18 and 19 are file 9, which got none. The contents must be right in
        // all three situations.
        size_t i = j / 2;
        bool fromEntry = i > 0 && i <= OSFILE_KEPT_FILES;
        EXPECT_EQ(OsFiles[open[j]].kept >= 0, fromEntry) << j;
        EXPECT_TRUE(content(open[j]) == texts[i]) << j;
    }
    for (uint8_t s : open)
        OsFileClose(s);

    // File 0 is the long one and file 1 a short one, so both kinds are seen to follow a change.
    for (size_t i : {size_t(0), size_t(1)}) {
        std::string name = "k" + std::to_string(i) + ".txt";
        std::string changed = texts[i];
        // Changes one byte and keeps the length, as in "file 1" becoming "fil# 1". The size gives
        // no hint, so only a newer timestamp can reveal the rewrite, which is why the wait comes
        // before it.
        changed[changed.size() / 2] = '#';
        awaitNewerStamp(rootPath + "/" + name);
        writeFile(rootPath + "/" + name, changed);
        uint8_t s = OsFileOpen(name.c_str());
        ASSERT_NE(s, OSFILE_NONE);
        EXPECT_EQ(OsFiles[s].tag, ~Crc32Update(0xFFFFFFFF, changed.data(), changed.size())) << name;
        EXPECT_TRUE(content(s) == changed) << name;
        OsFileClose(s);
    }
}

TEST_F(Slots, OpensRunOutAtTheSlotsOrTheFilesystemHandles)
{
    std::vector<uint8_t> open;
    for (int i = 0; i < OSFILE_SLOTS; i++) {
        open.push_back(OsFileOpen("index.html"));
        ASSERT_NE(open.back(), OSFILE_NONE);
    }
    // With the slots used up, both a disk name and a flash name are refused: a flash file needs a
    // slot as well as a handle.
    EXPECT_EQ(OsFileOpen("index.html"), OSFILE_NONE);
    EXPECT_EQ(OsFileOpen("ac.txt"), OSFILE_NONE);
    for (uint8_t s : open)
        OsFileClose(s);
    open.clear();

    // Flash files also need a filesystem handle: 19 of them.
    for (int i = 0; i < FS_LAST_USER_HANDLE; i++) {
        open.push_back(OsFileOpen("ac.txt"));
        ASSERT_NE(open.back(), OSFILE_NONE);
    }
    // A slot is still free but no filesystem handle is. The refused open has to give its slot
    // back, as the disk file opened next needs that last one.
    EXPECT_EQ(OsFileOpen("ac.txt"), OSFILE_NONE);
    uint8_t disk = OsFileOpen("index.html"); // the 20th slot still serves a disk file
    EXPECT_NE(disk, OSFILE_NONE);
    int32_t page;
    EXPECT_EQ(OsFileCreate("new.txt", &page), OSFILE_NONE);
    for (uint8_t s : open)
        OsFileClose(s);
    OsFileClose(disk);
    // Shows that neither the closed slots nor the refused opens have left a handle in use.
    for (int h = FS_FIRST_USER_HANDLE; h <= FS_LAST_USER_HANDLE; h++)
        EXPECT_EQ(FsState.handles[h].mode, FS_MODE_FREE);
}

TEST_F(Slots, AFileBeingUploadedIsNotServedUntilItIsClosed)
{
    // Starts at a value other than -1 to prove that OsFileCreate writes it. The result -1 means
    // there is no older file of that name to delete first.
    int32_t page = 7;
    uint8_t w = OsFileCreate("up.txt", &page);
    ASSERT_NE(w, OSFILE_NONE);
    EXPECT_EQ(page, -1);
    EXPECT_EQ(OsFileWrite(w, "abc", 3), 3u);
    EXPECT_EQ(OsFileOpen("up.txt"), OSFILE_NONE);
    // A slot opened for reading accepts no bytes: the write reports 0 written.
    EXPECT_EQ(OsFileWrite(OsFileOpen("ac.txt"), "x", 1), 0u);
    OsFileClose(w);
    uint8_t r = OsFileOpen("up.txt");
    ASSERT_NE(r, OSFILE_NONE);
    EXPECT_EQ(OsFiles[r].tag, 0x352441C2u); // CRC-32 of "abc"
    EXPECT_EQ(content(r), "abc");
    OsFileClose(r);
}

// A file stored under a name the hub answers itself, or one a web root
// serves first, could never be fetched: such names are refused, in
// words, and nothing is created for them; names beside them are not.
TEST_F(Slots, NamesTheHubServesAheadOfStoredFilesAreRefused)
{
    // The API rows depend on this resolver: "api/module.json" is refused, while "api/mine.txt" may
    // be stored although it starts the same way.
    httpHooks.apiResolvePath = ApiResolvePath;
    const std::string hub = "the hub serves that name itself";
    const std::string root = hub + ", from its web root folder (-r)";
    struct Case {
        const char *name;
        std::string why; // empty: stored and served
    } cases[] = {
        {"info.json", hub},   {"files.json", hub},   {"upload.html", hub},     {"ping.txt", hub},
        {"ssdp.xml", hub},    {"not.zqb", hub},      {"logs.txt", hub},        {"./info.json", hub},
        {"api", hub},         {"api.json", hub},     {"api/module.json", hub}, {"api/network/httpPort", hub},
        {"sub/in.txt", root}, {"alias.txt", root},   {"./sub//in.txt", root},  {"api/mine.txt", ""},
        {"apiary.txt", ""},   {"info.json.bak", ""}, {"sub/other.txt", ""},    {"Info.json", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *why = OsFileNameServedAhead(c.name);
        EXPECT_EQ(why ? why : "", c.why);
        uint8_t s = OsFileCreateStaged(c.name);
        EXPECT_EQ(s == OSFILE_NONE, !c.why.empty());
        if (s == OSFILE_NONE) {
            EXPECT_EQ(OsFileCreateRefusal(c.name), c.why);
            continue;
        }
        EXPECT_EQ(OsFileWrite(s, "x", 1), 1u);
        EXPECT_EQ(OsFileCommit(s), UPLOAD_SINK_DONE);
    }
    for (int h = FS_FIRST_USER_HANDLE; h <= FS_LAST_USER_HANDLE; h++)
        EXPECT_EQ(FsState.handles[h].mode, FS_MODE_FREE);
    // Five rows have an empty reason, and exactly those five files exist; the refused names left
    // nothing behind.
    EXPECT_EQ(FsState.filesCount, 5);
}

TEST_F(Slots, AFileDeletedWhileItIsReadEndsItsReadersWhereTheyAre)
{
    // The pages of a deleted file are soon another file's: a reader must
    // never get those (or erased bytes) as the rest of its file.
    std::string original(20000, 0);
    for (size_t i = 0; i < original.size(); i++)
        original[i] = char('a' + i % 26);
    // The assertion in this lambda returns from the lambda only, so after a failure here the test
    // body goes on.
    auto store = [](const char *name, const std::string &bytes) {
        uint8_t w = OsFileCreate(name, nullptr);
        ASSERT_NE(w, OSFILE_NONE);
        EXPECT_EQ(OsFileWrite(w, bytes.data(), uint32_t(bytes.size())), bytes.size());
        OsFileClose(w);
    };
    // Replaces the file by a staged upload. The commit answers UPLOAD_SINK_AGAIN while it has to
    // wait for the flash, so it is repeated with time passing in between; polling until 0 then
    // finishes the work left over from the replacement.
    auto replaceStaged = [] {
        uint8_t w = OsFileCreateStaged("big.bin");
        ASSERT_NE(w, OSFILE_NONE);
        std::string other(5000, 'R');
        OsFileWrite(w, other.data(), uint32_t(other.size()));
        while (OsFileCommit(w) == UPLOAD_SINK_AGAIN)
            waitOutErase();
        while (OsFilePoll() != 0)
            waitOutErase();
    };
    const struct {
        const char *what;
        std::function<void()> remove;
    } ways[] = {
        {"format", [] { formatAll(); }},
        {"deleted",
         [] {
             int32_t page = -1;
             // Creating over an existing name gives no slot; it hands back a page through which
             // the old file's deletion is completed. Nothing is created here, so the file is
             // simply gone afterwards.
             EXPECT_EQ(OsFileCreate("big.bin", &page), OSFILE_NONE);
             finishDelete(page);
         }},
        {"replaced", replaceStaged},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.what);
        formatAll();
        store("big.bin", original);
        uint8_t r = OsFileOpen("big.bin");
        ASSERT_NE(r, OSFILE_NONE);
        char head[100];
        // Reads 100 of the 20000 bytes, which leaves the reader in the middle of the file with
        // 19900 to go when it is removed.
        ASSERT_EQ(OsFileRead(r, head, sizeof head), sizeof head);
        waitOutErase();
        way.remove();
        // Three times the size of the deleted file, to make it likely that the freed pages are
        // written again before the old reader continues.
        store("new.bin", std::string(30000, '\xFF') + std::string(30000, 'N'));
        std::string rest = content(r);
        EXPECT_EQ(rest, "");
        // The slot outlives its file and still has to be closed. The new file is read in full
        // after that, so ending and closing the stale reader must not disturb it.
        OsFileClose(r);
        r = OsFileOpen("new.bin");
        ASSERT_NE(r, OSFILE_NONE);
        EXPECT_EQ(content(r).size(), 60000u);
        OsFileClose(r);
    }
}

// ---------------------------------------------------------------- over HTTP

class SlotPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        mountTestImage();
        httptest::resetServer();
        OsFileInit(nullptr, 0, nullptr);
        OsFileInstallHttpHooks();
    }
    // Polls with the clock moving, so that the flash's busy time passes.
    std::string ask(const std::string &request)
    {
        httptest::Client c;
        c.send(request);
        std::string out;
        for (int i = 0; i < 2000 && !c.closedByServer(); i++) {
            c.feed();
            HttpServerPoll();
            out += c.take();
            nettest::advanceClockMs(2);
        }
        return out + c.take();
    }
    static std::string body(const std::string &reply)
    {
        size_t at = reply.find("\r\n\r\n");
        return at == std::string::npos ? "" : reply.substr(at + 4);
    }
};

TEST_F(SlotPages, ImageFilesGoOutAsGzipWithTheirHeaderPutBack)
{
    uint8_t h = FsOpen("index.html");
    uint32_t stored = FsSize(h), crc = FsState.handles[h].crc;
    FsClose(h);
    std::string reply = ask("GET /index.html HTTP/1.0\r\n\r\n");
    EXPECT_NE(reply.find("Content-Encoding: gzip\r\n"), std::string::npos) << reply;
    char tag[32];
    // The tag goes out as bare hexadecimal digits without quotes.
    snprintf(tag, sizeof tag, "ETag: %X\r\n", crc);
    EXPECT_NE(reply.find(tag), std::string::npos) << reply;
    std::string b = body(reply);
    // A gzip header is 10 bytes, and the image leaves out the first 8: two magic bytes, method 8,
    // zero flags and a zero four-byte time. They are put back on sending, so the body is 8 bytes
    // longer than the stored file, while the CRC still covers the stored bytes alone.
    ASSERT_EQ(b.size(), stored + 8);
    // The length is given explicitly because the text contains zero bytes, at the first of which a
    // plain C string would end.
    EXPECT_EQ(b.substr(0, 8), std::string("\x1f\x8b\x08\0\0\0\0\0", 8));
    EXPECT_EQ(~Crc32Update(0xFFFFFFFF, b.data() + 8, stored), crc);

    // On a connection that stays open the client relies on the announced length, which has to
    // include the 8 restored bytes.
    httptest::Client keep;
    std::string kept = httptest::talk(keep, "GET /index.html HTTP/1.1\r\n\r\n");
    char length[40];
    snprintf(length, sizeof length, "Content-Length: %u\r\n", stored + 8);
    EXPECT_NE(kept.find(length), std::string::npos) << kept;

    // Cuts the digits out of the header line: 6 characters of "ETag: " in front and 2 of line end
    // behind, 8 in all. From "ETag: 1A2B\r\n", 12 characters, 4 remain: "1A2B". The request puts
    // them in quotes and must still match.
    std::string again = ask(std::string("GET /index.html HTTP/1.1\r\nIf-None-Match: \"") +
                            std::string(tag + 6, strlen(tag) - 8) + "\"\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(again.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << again;

    std::string plain = ask("GET /img/dot.png HTTP/1.0\r\n\r\n");
    EXPECT_EQ(plain.find("Content-Encoding"), std::string::npos);
    EXPECT_EQ(body(plain), fixture("img/dot.png"));
}

TEST_F(SlotPages, FilesJsonListsStatsDeletesAndFormats)
{
    EXPECT_EQ(body(ask("GET /files.json HTTP/1.0\r\n\r\n")), "[]");
    ASSERT_NE(OsFileCreate("check.txt", nullptr), OSFILE_NONE);
    // Uses slot 0 directly, which holds because no other slot is open at this point and the first
    // free one is handed out.
    OsFileWrite(0, "123456789", 9);
    OsFileClose(0);
    uint8_t s = OsFileCreate("q\"uote", nullptr);
    OsFileWrite(s, "abc", 3);
    OsFileClose(s);
    // CRCs are printed as signed 32-bit numbers: that of "123456789" is 0xCBF43926, or 3421780262,
    // and less 2^32 that is -873187034. The quote in the second name must be escaped to keep the
    // reply valid JSON.
    EXPECT_EQ(body(ask("GET /files.json?a=dir HTTP/1.0\r\n\r\n")),
              "[{\"name\":\"check.txt\",\"size\":9,\"crc\":-873187034}\n"
              ",{\"name\":\"q\\\"uote\",\"size\":3,\"crc\":891568578}\n]");
    EXPECT_EQ(body(ask("GET /files.json?f=*.txt HTTP/1.0\r\n\r\n")),
              "[{\"name\":\"check.txt\",\"size\":9,\"crc\":-873187034}\n]");
    EXPECT_EQ(body(ask("GET /files.json?a=stat&f=check.txt HTTP/1.0\r\n\r\n")),
              "{\"stat\":\"present\",\"size\":9,\"crc\":-873187034}");
    EXPECT_EQ(body(ask("GET /files.json?a=stat&f=nope HTTP/1.0\r\n\r\n")),
              "{\"stat\":\"absent\",\"size\":0,\"crc\":0}");
    uint8_t w = OsFileCreate("busy.txt", nullptr);
    OsFileWrite(w, "12", 2);
    // For a file still being written, size and CRC are those of the two bytes received so far.
    EXPECT_EQ(body(ask("GET /files.json?a=stat&f=busy.txt HTTP/1.0\r\n\r\n")),
              "{\"stat\":\"writing\",\"size\":2,\"crc\":1330857165}");
    EXPECT_EQ(body(ask("GET /files.json?a=del&f=busy.txt HTTP/1.0\r\n\r\n")), "{\"res\":\"busy\"}");
    OsFileClose(w);
    EXPECT_EQ(body(ask("GET /files.json?a=del&f=index.html HTTP/1.0\r\n\r\n")), "{\"res\":\"read-only\"}");
    EXPECT_EQ(body(ask("GET /files.json?a=del&f=nope HTTP/1.0\r\n\r\n")), "{\"res\":\"not found\"}");
    EXPECT_EQ(body(ask("GET /files.json?a=del&f=check.txt HTTP/1.0\r\n\r\n")), "{\"res\":\"ok\"}");
    EXPECT_EQ(FsOpen("check.txt"), FS_NO_HANDLE);
    // Three files were created and one was deleted; the refused deletions changed nothing.
    EXPECT_EQ(FsState.filesCount, 2);
    EXPECT_EQ(body(ask("GET /files.json?a=format HTTP/1.0\r\n\r\n")), "{\"res\":\"ok\"}");
    EXPECT_EQ(FsState.filesCount, 0);
    // Formatting gives back the pages of user files, while those of the read-only image stay
    // taken.
    EXPECT_EQ(FsState.freePages, FS_PAGE_COUNT - 1 - FsState.readOnlyPages);
    EXPECT_EQ(body(ask("GET /files.json HTTP/1.0\r\n\r\n")), "[]");
}

// A deletion or a format that the container cannot take is undone by the
// next start: the answer says so, as an upload's does, and is plain "ok"
// again once the container takes changes.
TEST_F(SlotPages, ADeleteOrFormatTheContainerCannotTakeIsSaidNotKept)
{
    nettest::TempDir dir;
    // The container lies in a folder of its own, so removing that folder makes writing it fail,
    // and creating the folder again makes it work.
    std::string folder = dir.file("sub"), tar = folder + "/u.tar";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    TarReset();
    OsFileInit(nullptr, 0, tar.c_str());
    TarImport(tar.c_str());
    auto store = [](const char *name) {
        uint8_t s = OsFileCreate(name, nullptr);
        ASSERT_NE(s, OSFILE_NONE) << name;
        OsFileWrite(s, "12", 2);
        OsFileClose(s);
    };
    const std::string why = ",\"why\":\"the User container file cannot be written (No such file or directory)\"}";
    const struct {
        const char *request;
        std::string lost, kept;
    } cases[] = {
        {"GET /files.json?a=del&f=one.txt HTTP/1.0\r\n\r\n",
         "{\"res\":\"deleted but not kept: the User container file cannot be written\"" + why, "{\"res\":\"ok\"}"},
        {"GET /files.json?a=format HTTP/1.0\r\n\r\n",
         "{\"res\":\"formatted but not kept: the User container file cannot be written\"" + why, "{\"res\":\"ok\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        store("one.txt");
        // Done after the file is stored, so that only the deletion or format meets the missing
        // folder.
        ASSERT_EQ(nettest::run("rm -r " + folder), 0);
        EXPECT_EQ(body(ask(c.request)), c.lost);
        EXPECT_EQ(FsOpen("one.txt"), FS_NO_HANDLE); // gone until the hub stops
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // The request needs a file to act on again, and this store also writes to the container
        // that went away with its folder.
        store("one.txt");
        EXPECT_EQ(body(ask(c.request)), c.kept);
        std::string listed;
        // The archive must exist and be readable but list no files: the deletion has reached the
        // container, so a restart would not bring the file back.
        ASSERT_EQ(nettest::run("tar -tf " + tar, &listed), 0);
        EXPECT_EQ(listed, "");
    }
    // Detaches the container before the temporary folder goes away, as this state is global and
    // would otherwise still name a path in it.
    OsFileInit(nullptr, 0, nullptr);
    TarReset();
}

// A deletion or a format is answered as soon as its flash work is done:
// until then the main loop never settles into its idle second's wait,
// although nothing more comes from the client to wake it.
TEST_F(SlotPages, ADeleteOrFormatKeepsTheMainLoopTurningUntilAnswered)
{
    std::string many(5 * 4096, 'x'); // a chain of several pages
    for (const char *request :
         {"GET /files.json?a=del&f=gone.txt HTTP/1.0\r\n\r\n", "GET /files.json?a=format HTTP/1.0\r\n\r\n"}) {
        uint8_t s = OsFileCreate("gone.txt", nullptr);
        ASSERT_NE(s, OSFILE_NONE);
        OsFileWrite(s, many.data(), uint32_t(many.size()));
        OsFileClose(s);
        // Finishes the upload's own flash work first. Otherwise the hub would not be idle yet, and
        // the short waits checked below could be due to the upload and not to the request.
        while (OsFilePoll() != 0 || !Flash_ready())
            nettest::advanceClockMs(2);
        EXPECT_GT(mainLoopWaitMs(false), uint32_t(FLASH_BUSY_MS + 1)) << "an idle hub waits longer";
        httptest::Client c;
        c.send(request);
        c.feed();
        std::string out;
        int turns = 0;
        for (; turns < 2000 && !c.closedByServer(); turns++) {
            HttpServerPoll();
            out += c.take();
            // Leaves before the wait is checked: once the answer is out, the hub may go back to
            // its long wait.
            if (c.closedByServer())
                break;
            uint32_t w = mainLoopWaitMs(false);
            ASSERT_LE(w, uint32_t(FLASH_BUSY_MS + 1)) << request << " after " << turns << " turns: " << out;
            // Moves the clock by exactly the wait the main loop would have chosen, so the turns
            // follow the pace of the real loop.
            nettest::advanceClockMs(w);
        }
        out += c.take();
        EXPECT_EQ(body(out), "{\"res\":\"ok\"}") << request;
        EXPECT_EQ(FsOpen("gone.txt"), FS_NO_HANDLE) << request;
    }
}

} // namespace
