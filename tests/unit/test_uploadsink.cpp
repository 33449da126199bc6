// The upload file sink over the emulated flash: what it stores, that an
// older file stays served until its successor is complete, that a dropped
// or overfull file leaves nothing behind (every page comes back, the kept
// counters equal what a remount computes), and the flash's busy rule.
#include "storage_support.h"

#include "qfs/osfile.h"
#include "qfs/qfs.h"
#include "qfs/uploadsink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace storagetest;

namespace {

struct Counters {
    uint16_t nextPage, topFree, contiguousEnd, filesCount, freePages;
    bool operator==(const Counters &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Counters &c)
{
    return o << "next " << c.nextPage << " top " << c.topFree << " contiguous " << c.contiguousEnd << " files "
             << c.filesCount << " free " << c.freePages;
}
Counters counters()
{
    return {FsState.nextPage, FsState.topFree, FsState.contiguousEnd, FsState.filesCount, FsState.freePages};
}
Counters remounted()
{
    uint8_t header[FS_HEADER_SIZE];
    FsReadWords(0, 0, header, FS_HEADER_SIZE / 2);
    FsMount(header);
    return counters();
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(rng());
    return s;
}

// Every page came back except the directory slots a staged file took (a
// slot stays reserved until a format), and the kept counters are what a
// remount computes.
void expectRoomBack(const Counters &before)
{
    Counters now = counters();
    EXPECT_EQ(now.freePages + now.nextPage, before.freePages + before.nextPage) << now << " / " << before;
    EXPECT_EQ(now.filesCount, before.filesCount);
    EXPECT_EQ(remounted(), now);
}

class Sink : public ::testing::Test {
protected:
    void SetUp() override
    {
        mountTestImage();
        OsFileInit(nullptr, 0, nullptr);
        waitOutErase();
        sink = UploadSinkFlash();
    }
    // Calls create until it stops asking to wait (turns pass the busy time).
    int create(const char *name)
    {
        uint16_t place = 0;
        int slot;
        for (int turn = 0; (slot = sink->create(name, &place)) == UPLOAD_SINK_AGAIN && turn < 2000; turn++)
            waitOutErase();
        return slot;
    }
    // Writes content in pieces of the given lengths, in turn, offering the
    // rest again on a later turn when the sink took less or none: 0, or the sink's
    // answer at the first piece it could not store. The sink is told how
    // much is still to come (as a request's Content-Length tells it), or
    // that this is not known.
    int write(int slot, const std::string &content, const std::vector<uint16_t> &pieces, bool restKnown = true)
    {
        size_t at = 0;
        for (size_t i = 0, turns = 0; at < content.size() && turns < 100000; i++) {
            uint16_t n = uint16_t(std::min<size_t>(pieces[i % pieces.size()], content.size() - at));
            uint64_t rest = restKnown ? content.size() - at : UPLOAD_REST_UNKNOWN;
            int rc = sink->write(slot, reinterpret_cast<const uint8_t *>(content.data() + at), n, rest);
            if (rc == UPLOAD_SINK_AGAIN)
                rc = 0;
            if (rc < 0)
                return rc;
            if (rc < n) {
                turns++;
                waitOutErase();
            }
            at += size_t(rc);
        }
        return at == content.size() ? 0 : -1;
    }
    int commit(int slot)
    {
        int rc;
        for (int turn = 0; (rc = sink->commit(slot)) == UPLOAD_SINK_AGAIN && turn < 2000; turn++)
            waitOutErase();
        return rc;
    }
    bool upload(const char *name, const std::string &content, std::vector<uint16_t> pieces = {32})
    {
        int slot = create(name);
        if (slot < 0)
            return false;
        if (write(slot, content, pieces) < 0) {
            sink->abort(slot);
            return false;
        }
        return commit(slot) == UPLOAD_SINK_DONE;
    }
    // Lets the deletions that replaced and dropped files left run out.
    static void drain()
    {
        for (int turn = 0; OsFilePoll() != 0 && turn < 5000; turn++)
            waitOutErase();
        waitOutErase();
    }
    // The file as the web server reads it.
    static bool served(const char *name, std::string *out)
    {
        uint8_t slot = OsFileOpen(name);
        if (slot == OSFILE_NONE)
            return false;
        out->clear();
        char buf[100];
        uint32_t n;
        while ((n = OsFileRead(slot, buf, sizeof buf)) > 0)
            out->append(buf, n);
        OsFileClose(slot);
        return true;
    }
    static void expectNoSlotOpen()
    {
        for (const OsFile &f : OsFiles)
            EXPECT_EQ(f.state, OSFILE_FREE);
        for (int h = FS_FIRST_USER_HANDLE; h <= FS_LAST_USER_HANDLE; h++)
            EXPECT_EQ(FsState.handles[h].mode, FS_MODE_FREE) << "handle " << h;
    }
    const UploadSink *sink = nullptr;
};

TEST_F(Sink, FilesOfAnyLengthInAnyPiecesAreStoredAndReplacedExactly)
{
    struct Case {
        size_t length;
        std::vector<uint16_t> pieces;
    } cases[] = {
        {0, {32}},       {1, {32}},          {333, {32}},  {4084, {32}}, // one first page exactly
        {4085, {31, 1}}, {9001, {7, 32, 3}}, {20000, {1}}, {70001, {150, 33}},
    };
    Counters empty = counters();
    unsigned seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        std::string first = randomBytes(c.length, seed++), second = randomBytes(c.length / 2 + 5, seed++);
        ASSERT_TRUE(upload("f.bin", first, c.pieces));
        std::string back;
        ASSERT_TRUE(served("f.bin", &back));
        EXPECT_EQ(back, first);
        ASSERT_TRUE(upload("f.bin", second, c.pieces));
        drain();
        ASSERT_TRUE(served("f.bin", &back));
        EXPECT_EQ(back, second);
        EXPECT_EQ(FsState.filesCount, 1);
        Counters kept = counters();
        EXPECT_EQ(remounted(), kept);
        ASSERT_TRUE(upload("other", "x"));
        drain();
        // Replacing used no page that did not come back: removing both
        // files the ordinary way gives the empty filesystem's counts.
        int32_t page = -1;
        EXPECT_EQ(FsCreate("f.bin", &page), FS_NO_HANDLE);
        finishDelete(page);
        EXPECT_EQ(FsCreate("other", &page), FS_NO_HANDLE);
        finishDelete(page);
        waitOutErase();
        // Only the directory slots stay reserved: a replaced name takes
        // turns between two slots, so they do not grow with every upload.
        EXPECT_EQ(FsState.freePages + (FsState.nextPage - empty.nextPage), empty.freePages);
        EXPECT_LE(FsState.nextPage, empty.nextPage + 3);
        EXPECT_EQ(counters().filesCount, 0);
        expectNoSlotOpen();
    }
}

TEST_F(Sink, TheOldFileIsServedUntilTheNewOneIsCompleteAndStaysWhenItIsDropped)
{
    std::string old = randomBytes(10000, 7), fresh = randomBytes(30000, 8);
    // Replaced once already: the next file of the name goes into the
    // slot in front of the old one's, which a lookup meets first.
    ASSERT_TRUE(upload("page.html", "first"));
    drain();
    ASSERT_TRUE(upload("page.html", old));
    drain();
    Counters withOld = counters();
    for (bool keepNew : {false, true}) {
        SCOPED_TRACE(keepNew ? "committed" : "dropped");
        int slot = create("page.html");
        ASSERT_GE(slot, 0);
        ASSERT_EQ(write(slot, fresh, {32}), 0);
        std::string back;
        ASSERT_TRUE(served("page.html", &back));
        EXPECT_EQ(back, old) << "the file being written must not hide the old one";
        if (!keepNew) {
            sink->abort(slot);
            drain();
            ASSERT_TRUE(served("page.html", &back));
            EXPECT_EQ(back, old);
            expectRoomBack(withOld);
            continue;
        }
        ASSERT_EQ(commit(slot), 0);
        ASSERT_TRUE(served("page.html", &back));
        EXPECT_EQ(back, fresh);
        drain();
        EXPECT_EQ(FsState.filesCount, 1);
        Counters kept = counters();
        EXPECT_EQ(remounted(), kept);
    }
    expectNoSlotOpen();
}

TEST_F(Sink, AFileThatDoesNotFitLeavesNothingAndTheOldOneStays)
{
    // The old file is big enough that a new one fitting its room would
    // be worth its deletion.
    std::string old = randomBytes(size_t(FsState.freePages) * FS_PAGE_SIZE / 3, 8);
    ASSERT_TRUE(upload("data.bin", old));
    drain();
    Counters before = counters();
    std::string huge = randomBytes(size_t(FsState.freePages) * FS_PAGE_SIZE + old.size(), 9);
    std::string back;
    // Cut off before the room ran out, too big even for the old file's
    // room as well, or of a length the request did not announce (and
    // would fit in the old file's room): the old file stays, and the
    // sink refuses the rest.
    struct Case {
        const char *what;
        std::string content;
        bool restKnown;
        int result;
    } cases[] = {
        {"cut off", huge.substr(0, huge.size() / 4), true, 0},
        {"too big", huge, true, UPLOAD_SINK_REFUSED},
        {"length unknown", huge.substr(0, size_t(FsState.freePages) * FS_PAGE_SIZE + 100), false, UPLOAD_SINK_REFUSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int slot = create("data.bin");
        ASSERT_GE(slot, 0);
        EXPECT_EQ(write(slot, c.content, {32}, c.restKnown), c.result);
        sink->abort(slot); // as the reader does when a write fails
        drain();
        ASSERT_TRUE(served("data.bin", &back));
        EXPECT_EQ(back, old);
        expectRoomBack(before);
    }
    EXPECT_NE(logText().find("write failed (out of space)\n"), std::string::npos);
    EXPECT_EQ(logText().find("No room for both copies of data.bin"), std::string::npos);
    // A new name that does not fit is not found afterwards, half written
    // or otherwise, and its room comes back for the next upload.
    EXPECT_FALSE(upload("new.bin", huge));
    drain();
    EXPECT_FALSE(served("new.bin", &back));
    EXPECT_EQ(FsOpen("new.bin"), FS_NO_HANDLE);
    expectRoomBack(before);
    EXPECT_TRUE(upload("new.bin", "fits"));
    expectNoSlotOpen();
}

TEST_F(Sink, WhileTheFlashIsBusyTheSinkAsksToBeCalledAgain)
{
    ASSERT_TRUE(upload("a.txt", "old"));
    drain();
    // An erase makes the flash busy: create and a replacing commit wait.
    FsErase(uint16_t(FsState.readOnlyPages + 200), 1);
    uint16_t place = 0;
    EXPECT_EQ(sink->create("a.txt", &place), UPLOAD_SINK_AGAIN);
    waitOutErase();
    int slot = sink->create("a.txt", &place);
    ASSERT_GE(slot, 0);
    ASSERT_EQ(write(slot, "new", {3}), 0);
    FsErase(uint16_t(FsState.readOnlyPages + 200), 1);
    EXPECT_EQ(sink->commit(slot), UPLOAD_SINK_AGAIN);
    std::string back;
    ASSERT_TRUE(served("a.txt", &back));
    EXPECT_EQ(back, "old") << "a commit that waits changes nothing yet";
    waitOutErase();
    EXPECT_EQ(sink->commit(slot), UPLOAD_SINK_DONE);
    ASSERT_TRUE(served("a.txt", &back));
    EXPECT_EQ(back, "new");
    // The old file's further pages, if any, are erased by the poll; a new
    // upload waits for them first.
    expectNoSlotOpen();
}

TEST_F(Sink, AFileIsReplacedEvenWhenBothCopiesDoNotFit)
{
    // Each copy takes more than half of the writable part.
    size_t length = size_t(FsState.freePages) * 6 / 10 * FS_PAGE_SIZE;
    Counters empty = counters();
    for (unsigned round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string content = randomBytes(length, 20 + round);
        ASSERT_TRUE(upload("big.bin", content));
        std::string back;
        ASSERT_TRUE(served("big.bin", &back));
        EXPECT_EQ(back, content);
        drain();
        EXPECT_EQ(FsState.filesCount, 1);
        Counters kept = counters();
        EXPECT_EQ(remounted(), kept);
        EXPECT_LE(FsState.nextPage, empty.nextPage + 3);
    }
    EXPECT_NE(logText().find("No room for both copies of big.bin: the older one is deleted first\n"),
              std::string::npos);
    expectNoSlotOpen();
}

// Files written at the same time into too little room for all: the room
// goes to those with the least still to come when it runs out,
// the others are refused as having found no room, or, too big for the
// filesystem even alone, as not fitting; nothing of a refused one stays.
TEST_F(Sink, FilesWrittenAtOnceKeepTheRoomInTheOrderTheyFinish)
{
    const double room = double(FsState.freePages) * (FS_PAGE_SIZE - 2);
    struct Writer {
        double share;   // of the free room
        double startAt; // starts once the first writer has this share of the room written
    };
    struct Case {
        const char *what;
        std::vector<Writer> writers;
        std::vector<int> results; // of each: UPLOAD_SINK_DONE, or the refusal
    } cases[] = {
        {"three, each over half the room",
         {{0.55, 0}, {0.55, 0}, {0.55, 0}},
         {UPLOAD_SINK_DONE, UPLOAD_SINK_NO_ROOM, UPLOAD_SINK_NO_ROOM}},
        {"a long one, then a short one that finishes first",
         {{0.8, 0}, {0.3, 0.3}},
         {UPLOAD_SINK_NO_ROOM, UPLOAD_SINK_DONE}},
        {"two that fit together", {{0.45, 0}, {0.45, 0.1}}, {UPLOAD_SINK_DONE, UPLOAD_SINK_DONE}},
        {"one too big for the room beside a small one",
         {{1.2, 0}, {0.1, 0.2}},
         {UPLOAD_SINK_REFUSED, UPLOAD_SINK_DONE}},
    };
    constexpr size_t PIECE = 4096;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Counters empty = counters();
        size_t n = c.writers.size();
        std::vector<std::string> content(n);
        std::vector<size_t> at(n, 0);
        std::vector<int> slot(n, -1), result(n, 1);
        for (size_t k = 0; k < n; k++)
            content[k] = randomBytes(size_t(c.writers[k].share * room), unsigned(30 + k));
        for (int turn = 0; turn < 100000 && std::count(result.begin(), result.end(), 1) > 0; turn++) {
            for (size_t k = 0; k < n; k++) {
                if (result[k] != 1 || double(at[0]) < c.writers[k].startAt * room)
                    continue;
                if (slot[k] < 0) {
                    std::string name = "f" + std::to_string(k);
                    uint16_t place = 0;
                    slot[k] = sink->create(name.c_str(), &place);
                    ASSERT_NE(slot[k], UPLOAD_SINK_REFUSED);
                    slot[k] = std::max(slot[k], -1);
                    continue;
                }
                if (at[k] == content[k].size()) {
                    int rc = sink->commit(slot[k]);
                    if (rc != UPLOAD_SINK_AGAIN)
                        result[k] = rc;
                    continue;
                }
                uint16_t len = uint16_t(std::min(PIECE, content[k].size() - at[k]));
                int rc = sink->write(slot[k], reinterpret_cast<const uint8_t *>(content[k].data() + at[k]), len,
                                     content[k].size() - at[k]);
                if (rc >= 0)
                    at[k] += size_t(rc);
                else if (rc != UPLOAD_SINK_AGAIN) {
                    sink->abort(slot[k]); // as the reader does when a write fails
                    result[k] = rc;
                }
            }
            OsFilePoll(); // as the main loop does every turn
            waitOutErase();
        }
        EXPECT_EQ(result, c.results);
        drain();
        size_t kept = 0;
        for (size_t k = 0; k < n; k++) {
            std::string back, name = "f" + std::to_string(k);
            bool found = served(name.c_str(), &back);
            EXPECT_EQ(found, c.results[k] == UPLOAD_SINK_DONE) << name;
            if (found) {
                EXPECT_EQ(back, content[k]) << name;
                kept += (content[k].size() + FS_PAGE_SIZE - 1) / FS_PAGE_SIZE;
            }
        }
        // The refused ones gave back every page they took.
        EXPECT_GE(FsState.freePages + kept + (FsState.nextPage - empty.nextPage), size_t(empty.freePages));
        EXPECT_EQ(remounted(), counters());
        expectNoSlotOpen();
    }
}

TEST_F(Sink, NamesThatWouldLeaveTheContainersFolderAreRefused)
{
    // Also names of no file at all (the folder itself): an unpacking tar
    // fails on them.
    for (const char *name : {"../up.txt", "../../x/esc.txt", "/abs.txt", "a/../../b.txt", "..\\win.txt", "\\abs",
                             "a/..", ".", "./", "sub/", "sub/.", "a/./", "sub\\.", "sub\\"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(create(name), UPLOAD_SINK_REFUSED);
        // Logged in the form the filesystem stores ("./" is then empty).
        std::string canonical = name;
        canonical.resize(FsCanonicalName(canonical.data()));
        if (!canonical.empty()) {
            EXPECT_NE(logText().find("Refused file name " + canonical + " ("), std::string::npos);
        }
    }
    for (const char *name : {"a/b.txt", "..a", "a..", "./x", ".../y"})
        EXPECT_TRUE(upload(name, "fine")) << name;
    EXPECT_EQ(FsState.filesCount, 5);
    expectNoSlotOpen();
}

} // namespace
