#include "storage_support.h"

#include "qfs/qfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

using namespace storagetest;

namespace {

uint32_t crcOf(const std::string &s) { return ~Crc32Update(0xFFFFFFFF, s.data(), s.size()); }

struct Counters {
    uint16_t nextPage, topFree, contiguousEnd, filesCount, freePages;
    bool operator==(const Counters &) const = default;
};
Counters counters()
{
    return {FsState.nextPage, FsState.topFree, FsState.contiguousEnd, FsState.filesCount, FsState.freePages};
}
std::ostream &operator<<(std::ostream &o, const Counters &c)
{
    return o << "next " << c.nextPage << " top " << c.topFree << " contiguous " << c.contiguousEnd << " files "
             << c.filesCount << " free " << c.freePages;
}

// What a fresh mount computes from the flash as it is now.
Counters remounted()
{
    uint8_t header[FS_HEADER_SIZE];
    FsReadWords(0, 0, header, FS_HEADER_SIZE / 2);
    FsMount(header);
    return counters();
}

// Creates name with content written in the given piece lengths.
bool put(const std::string &name, const std::string &content, std::vector<size_t> pieces = {})
{
    int32_t page = -1;
    uint8_t h = FsCreate(name.c_str(), &page);
    if (h == FS_NO_HANDLE && page >= 0) {
        finishDelete(page);
        h = FsCreate(name.c_str(), &page);
    }
    if (h == FS_NO_HANDLE)
        return false;
    if (pieces.empty())
        pieces.push_back(content.size());
    size_t at = 0;
    for (size_t i = 0; at < content.size(); i++) {
        size_t n = std::min(pieces[i % pieces.size()], content.size() - at);
        if (FsWrite(h, content.data() + at, uint32_t(n)) != n) {
            FsClose(h);
            return false;
        }
        at += n;
    }
    FsClose(h);
    return true;
}

bool removeFile(const std::string &name)
{
    uint8_t h = FsOpen(name.c_str());
    if (h == FS_NO_HANDLE)
        return false;
    int32_t entry = FsState.handles[h].entry;
    FsClose(h);
    if (FsState.filesCount)
        FsState.filesCount--;
    finishDelete(FsState.readOnlyPages + 1 + (entry - FsState.imageFiles));
    return true;
}

class Fs : public ::testing::Test {
protected:
    void SetUp() override { mountTestImage(); }
};

TEST_F(Fs, ImageFilesReadBackWithTheirStoredFormAndCrc)
{
    std::vector<uint8_t> image = testImage();
    ASSERT_EQ(FsState.imageSize, image.size());
    EXPECT_EQ(FsState.readOnlyPages, (image.size() + 4095) / 4096);
    struct Case {
        const char *name;
        bool gzip;
    } cases[] = {
        {"ac.txt", false}, {"ba.txt", false}, {"img/dot.png", false}, {"index.html", true}, {"js/long.js", true}};
    for (const Case &c : cases) {
        uint8_t h = FsOpen(c.name);
        ASSERT_NE(h, FS_NO_HANDLE) << c.name;
        EXPECT_EQ(FsFlags(h), c.gzip ? FS_FLAG_HEADERLESS_GZIP : 0) << c.name;
        uint32_t stored = FsState.handles[h].crc;
        FsClose(h);
        std::string got;
        ASSERT_TRUE(readAll(c.name, &got, 31)) << c.name;
        EXPECT_EQ(crcOf(got), stored) << c.name;
        if (!c.gzip) {
            EXPECT_EQ(got, fixture(c.name)) << c.name;
        }
    }
    // The two names share a hash: each opens its own file.
    ASSERT_EQ(FsNameHash("ac.txt", 6), FsNameHash("ba.txt", 6));
    std::string ba;
    readAll("ba.txt", &ba);
    EXPECT_EQ(ba, fixture("ba.txt"));
    for (const char *absent : {"",
                               "\x1b"
                               "index.html",
                               "AC.TXT", "index.htm", "js/long.js/x"})
        EXPECT_EQ(FsOpen(absent), FS_NO_HANDLE) << absent;
}

TEST_F(Fs, RawStreamIsTheReadOnlyPartFromItsSecondByte)
{
    std::vector<uint8_t> image = testImage();
    std::string raw;
    ASSERT_TRUE(readAll("_FS", &raw, 50));
    ASSERT_EQ(raw.size(), FsState.readOnlyPages * 4096u - 1);
    EXPECT_EQ(memcmp(raw.data(), image.data() + 1, image.size() - 1), 0);
    EXPECT_EQ(raw.find_first_not_of('\xff', image.size() - 1), std::string::npos);
    uint8_t h = FsOpen("_FS");
    EXPECT_EQ(FsFlags(h), 0);
    FsClose(h);
}

TEST_F(Fs, OddLengthsAreStoredByteExactAndReadsNeverPassTheirLength)
{
    // Five bytes: six in flash, size 5 and the CRC of the five.
    ASSERT_TRUE(put("five", "12345"));
    uint8_t h = FsOpen("five");
    ASSERT_NE(h, FS_NO_HANDLE);
    EXPECT_EQ(FsSize(h), 5u);
    EXPECT_EQ(FsState.handles[h].crc, crcOf("12345"));
    char buf[8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(FsRead(h, buf, 4), 5u);
    EXPECT_EQ(std::string(buf, 6), "12345#");
    FsClose(h);

    // Odd pieces in mid-file join without a padding byte.
    std::string content;
    for (int i = 0; i < 9000; i++)
        content += char('a' + i % 23);
    ASSERT_TRUE(put("odd", content, {3, 1, 4095, 7, 2}));
    std::string back;
    ASSERT_TRUE(readAll("odd", &back, 33));
    EXPECT_EQ(back, content);
    h = FsOpen("odd");
    EXPECT_EQ(FsState.handles[h].crc, crcOf(content));
    FsClose(h);
}

TEST_F(Fs, AFirstPageHolds4084BytesBehindAOneCharacterName)
{
    Counters before = counters();
    ASSERT_TRUE(put("x", std::string(4084, 'q')));
    EXPECT_EQ(FsState.freePages, before.freePages - 1); // the first page only
    EXPECT_EQ(FsState.topFree, before.topFree);
    ASSERT_TRUE(put("y", std::string(4085, 'q')));
    EXPECT_EQ(FsState.freePages, before.freePages - 3);
    EXPECT_EQ(FsState.topFree, before.topFree - 1);
    EXPECT_EQ(remounted(), counters());
}

TEST_F(Fs, CreateRefusesBadNamesImageNamesAndFilesBeingWritten)
{
    int32_t page = -1;
    std::string longest(FS_NAME_MAX, 'n');
    EXPECT_NE(FsCreate(longest.c_str(), &page), FS_NO_HANDLE);
    for (std::string bad : {std::string(FS_NAME_MAX + 1, 'n'), std::string("tab\there"), std::string("del\x7f"),
                            std::string("\xc3\xa9t\xc3\xa9"), std::string()})
        EXPECT_EQ(FsCreate(bad.c_str(), &page), FS_NO_HANDLE) << bad;
    EXPECT_EQ(FsCreate("index.html", &page), FS_NO_HANDLE);
    EXPECT_NE(logText().find("index.html is read-only\n"), std::string::npos);
    EXPECT_EQ(FsCreate(longest.c_str(), &page), FS_NO_HANDLE); // still being written
    EXPECT_EQ(page, -1);
}

TEST_F(Fs, RecreatingDeletesFirstThenReusesTheSlot)
{
    ASSERT_TRUE(put("data.bin", std::string(10000, 'a')));
    Counters written = counters();
    int32_t page = -1;
    EXPECT_EQ(FsCreate("data.bin", &page), FS_NO_HANDLE);
    EXPECT_GT(page, FsState.nextPage - 1); // the next page of the chain, a data page
    EXPECT_EQ(FsState.filesCount, written.filesCount - 1);
    EXPECT_EQ(FsOpen("data.bin"), FS_NO_HANDLE);
    finishDelete(page);
    EXPECT_EQ(FsState.freePages, written.freePages + 2);
    uint8_t h = FsCreate("data.bin", &page);
    ASSERT_NE(h, FS_NO_HANDLE);
    EXPECT_EQ(FsState.nextPage, written.nextPage); // same slot
    FsWrite(h, "new", 3);
    FsClose(h);
    std::string back;
    ASSERT_TRUE(readAll("data.bin", &back));
    EXPECT_EQ(back, "new");
    EXPECT_EQ(remounted(), counters());
}

// Random creates, writes in odd pieces, deletes and formats against a
// model: every file reads back with its CRC, and what the filesystem keeps
// up to date equals what a fresh mount computes.
TEST_F(Fs, RandomOperationsMatchAModelAndARemount)
{
    std::mt19937 rng(1234);
    std::map<std::string, std::string> model;
    const char *names[] = {"a", "b.txt", "ac.txt2", "dir/c.bin", "d", "e.json", "f", "gg", "hhh", "i/j/k"};
    for (int round = 0; round < 300; round++) {
        int op = int(rng() % 10);
        std::string name = names[rng() % 10];
        if (op < 6) {
            size_t len = rng() % 3 == 0 ? rng() % 20000 : rng() % 300;
            std::string content(len, '\0');
            for (char &c : content)
                c = char(rng() % 251);
            std::vector<size_t> pieces = {1 + rng() % 5000, 1 + rng() % 17};
            if (put(name, content, pieces))
                model[name] = content;
            else
                model.erase(name); // ran out of space: the file holds a part
        } else if (op < 9) {
            EXPECT_EQ(removeFile(name), model.erase(name) == 1) << name;
        } else if (rng() % 5 == 0) {
            formatAll();
            model.clear();
            EXPECT_EQ(FsState.freePages, FS_PAGE_COUNT - 1 - FsState.readOnlyPages);
        }
        for (auto &[n, content] : model) {
            std::string back;
            ASSERT_TRUE(readAll(n.c_str(), &back, 1 + rng() % 40)) << n << " round " << round;
            ASSERT_EQ(back, content) << n << " round " << round;
        }
        Counters kept = counters();
        ASSERT_EQ(remounted(), kept) << "round " << round;
        ASSERT_EQ(FsState.filesCount, model.size()) << "round " << round;
    }
}

TEST_F(Fs, FullAndFragmentedFilesystemsSayWhy)
{
    // Data pages run out: the write is cut at the end of the last page.
    uint32_t free = FsState.freePages;
    std::string huge(free * 4096u, 'z');
    int32_t page = -1;
    uint8_t h = FsCreate("huge", &page);
    uint32_t taken = FsWrite(h, huge.data(), uint32_t(huge.size()));
    EXPECT_LT(taken, huge.size());
    EXPECT_EQ(taken, 4080u + (free - 1) * 4094u); // behind a 4-character name
    EXPECT_NE(logText().find("write failed (out of space)\n"), std::string::npos);
    FsClose(h);
    EXPECT_EQ(FsState.freePages, 0);
    EXPECT_EQ(FsCreate("more", &page), FS_NO_HANDLE);
    EXPECT_NE(logText().find("cannot create (filesystem full/fragmented)\n"), std::string::npos);
    EXPECT_EQ(remounted(), counters());
}

TEST_F(Fs, ADirectoryPageFullOfHashesMountsWithoutRoomForMore)
{
    uint8_t hashes[2 * FS_MAX_SLOTS];
    memset(hashes, 0x34, sizeof hashes);
    FsWriteWords(FsState.readOnlyPages, 0, hashes, FS_MAX_SLOTS);
    Counters c = remounted();
    EXPECT_EQ(c.nextPage, FS_PAGE_COUNT);
    EXPECT_EQ(c.freePages, 0);
    EXPECT_EQ(c.filesCount, 0);
    int32_t page = -1;
    EXPECT_EQ(FsCreate("new", &page), FS_NO_HANDLE);
    EXPECT_EQ(FsOpen("\x34"), FS_NO_HANDLE);
    char buffer[64];
    const char *name;
    FsFileInfo info;
    EXPECT_EQ(FsNextFile(0, buffer, "*", &name, &info), FS_PAGE_COUNT - 1 - FsState.readOnlyPages);
    EXPECT_EQ(name, nullptr);
    formatAll();
    EXPECT_TRUE(put("new", "ok"));
}

TEST(FsBank, TheBankWithTheExpectedVersionIsMounted)
{
    struct Case {
        const char *what;
        int bank0Version; // -1: erased
        int bank1Version;
        uint16_t rotation;
        const char *logged; // null: no version line
    } cases[] = {
        {"first bank right", 10224, 10225, 0, nullptr},
        {"second bank right", 10225, 10224, FS_BANK_ROTATION, nullptr},
        {"neither, first kept", 10225, -1, 0, "QFS@0000:27F1/27F0\n"},
        {"first erased, second old", -1, 10225, FS_BANK_ROTATION, "QFS@0100:27F1/27F0\n"},
        {"both old, first kept", 10226, 10225, 0, "QFS@0000:27F2/27F0\n"},
    };
    for (const Case &c : cases) {
        nettest::freezeClock();
        LogInit();
        std::vector<uint8_t> image = testImage();
        Flash_fill();
        for (int bank = 0; bank < 2; bank++) {
            int version = bank ? c.bank1Version : c.bank0Version;
            if (version < 0)
                continue;
            image[8] = uint8_t(version), image[9] = uint8_t(version >> 8);
            std::vector<uint8_t> padded = image;
            padded.resize((image.size() + 1) & ~size_t(1), 0xFF);
            Flash_write(uint16_t(FS_FLASH_FIRST_PAGE + bank * FS_BANK_ROTATION), 0, padded.data(),
                        uint32_t(padded.size() / 2));
        }
        FsInit(FS_IMAGE_VERSION);
        EXPECT_EQ(FsState.rotation, c.rotation) << c.what;
        std::string log = logText();
        if (c.logged)
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
        else
            EXPECT_EQ(log.find("QFS@"), std::string::npos) << c.what;
        std::string back;
        if (c.bank0Version >= 0 || c.rotation) {
            EXPECT_TRUE(readAll("ac.txt", &back) && back == fixture("ac.txt")) << c.what;
        }
        // The second bank wraps around the filesystem's flash pages.
        ASSERT_TRUE(put("w", std::string(9000, 'w'))) << c.what;
        ASSERT_TRUE(readAll("w", &back) && back == std::string(9000, 'w')) << c.what;
    }
}

TEST(FsBank, ACorruptImageHeaderMountsAnEmptyReadOnlyPart)
{
    nettest::freezeClock();
    LogInit();
    std::vector<uint8_t> image = testImage();
    image[4] = 0xFF, image[5] = 0xFF, image[6] = 0xFF, image[7] = 0x7F; // size far beyond the filesystem
    StorageLoadImage(image.data(), image.size());
    FsInit(FS_IMAGE_VERSION);
    EXPECT_NE(logText().find("QFS image rejected"), std::string::npos);
    EXPECT_EQ(FsState.imageFiles, 0);
    EXPECT_EQ(FsOpen("index.html"), FS_NO_HANDLE);
    formatAll();
    EXPECT_TRUE(put("after", "format"));

    // A location table that points past the image finds nothing.
    LogInit();
    image = testImage();
    uint16_t n = uint16_t(image[10] | image[11] << 8);
    for (uint16_t i = 0; i < n; i++)
        image[12 + 2 * n + 4 * i] = 0x40;
    StorageLoadImage(image.data(), image.size());
    FsInit(FS_IMAGE_VERSION);
    EXPECT_EQ(FsOpen("index.html"), FS_NO_HANDLE);
}

TEST(FsWild, PatternsMatchAsTheListingExpects)
{
    struct Case {
        const char *name, *pattern;
        int match;
    } cases[] = {
        {"a.txt", "*", 1},
        {"a.txt", "*.txt", 1},
        {"a.txt", "*.htm", 0},
        {"a.txt", "a.???", 1},
        {"a.txt", "a.??", 0},
        {"a.txt", "a.txt?", 0},
        {"a.txt", "**t", 1},
        {"abcabc", "*bc", 1},
        {"abcabd", "*bc", 0},
        {"img/x.png", "img/*", 1},
        {"a?b", "*?b", 1},
        {"axb", "*?b", 0},
        {"", "*", 1},
        {"", "?", 0},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*c", 0},
        {"mississippi", "m*ss*pi", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FsWildMatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

TEST(FsNames, NamesOfOneFileForAnUnpackingTarAreOneName)
{
    struct Case {
        const char *name, *canonical;
    } cases[] = {
        {"a.txt", "a.txt"},
        {"./a.txt", "a.txt"},
        {"././a.txt", "a.txt"},
        {".//a.txt", "a.txt"},
        {"x//y", "x/y"},
        {"x/./y", "x/y"},
        {"x/.//./y", "x/y"},
        {"x///y/./z.txt", "x/y/z.txt"},
        // A last segment stays: the folder itself is still refused.
        {".", "."},
        {"./", ""},
        {"sub/.", "sub/."},
        {"a/./", "a/"},
        {"a//", "a/"},
        // Absolute stays absolute, and ".." stays, both refused.
        {"/abs", "/abs"},
        {"//abs", "/abs"},
        {"a/../b", "a/../b"},
        // Only '/' separates for tar on this system.
        {"a\\.\\b", "a\\.\\b"},
        {"..a/.b/c.", "..a/.b/c."},
        {"", ""},
    };
    for (const Case &c : cases) {
        std::string name = c.name;
        size_t n = FsCanonicalName(name.data());
        EXPECT_EQ(std::string(name.c_str()), c.canonical) << c.name;
        EXPECT_EQ(n, strlen(c.canonical)) << c.name;
    }
}

} // namespace

namespace {

// A file read as a direct send reads it: the spans in place, of which only
// part is "sent" (skipped) each time, with FsRead where no span is found.
// Records how many bytes came from spans.
std::string readBySpans(uint8_t h, uint32_t limit, int maxSpans, uint32_t *fromSpans, uint32_t stopAfter = UINT32_MAX)
{
    std::string out;
    while (out.size() < stopAfter) {
        FsSpan spans[8];
        int count = FsPeekSpans(h, spans, maxSpans, limit);
        if (count > 0) {
            std::string offered;
            for (int i = 0; i < count; i++)
                offered.append(reinterpret_cast<const char *>(spans[i].data), spans[i].len);
            uint32_t take = uint32_t(offered.size() - offered.size() / 3); // a socket that took less
            EXPECT_EQ(FsSkip(h, take), take);
            out += offered.substr(0, take);
            *fromSpans += take;
            continue;
        }
        char buf[600];
        uint32_t n = FsRead(h, buf, 300);
        if (n == 0)
            break;
        out.append(buf, n);
    }
    return out;
}

std::string readByFsRead(uint8_t h)
{
    std::string out;
    char buf[2048];
    uint32_t n;
    while ((n = FsRead(h, buf, 1024)) > 0)
        out.append(buf, n);
    return out;
}

} // namespace

TEST_F(Fs, SpansGiveTheBytesReadsGiveAndStopWhereReadsEndOrDiffer)
{
    std::string content;
    std::mt19937 rng(7);
    for (int i = 0; i < 61 * 1024 + 3; i++)
        content += char(rng());
    ASSERT_TRUE(put("chain.bin", content, {4093, 3, 777}));
    struct Case {
        const char *name;
        uint32_t limit;
        int maxSpans;
    } cases[] = {{"chain.bin", 1, 1},     {"chain.bin", 4093, 3},  {"chain.bin", 10000, 8},
                 {"chain.bin", 65536, 2}, {"js/long.js", 5000, 8}, {"index.html", 100000, 1}};
    for (const Case &c : cases) {
        uint8_t ref = FsOpen(c.name), h = FsOpen(c.name);
        ASSERT_NE(h, FS_NO_HANDLE) << c.name;
        std::string expected = readByFsRead(ref);
        uint32_t fromSpans = 0;
        EXPECT_EQ(readBySpans(h, c.limit, c.maxSpans, &fromSpans), expected) << c.name << " " << c.limit;
        EXPECT_EQ(fromSpans, expected.size()) << c.name << " " << c.limit;
        EXPECT_EQ(FsSize(h), 0u);
        FsClose(ref);
        FsClose(h);
    }
    EXPECT_EQ(readByFsRead(FsOpen("chain.bin")), content);

    // A page of the chain erased under the file: the spans stop before it,
    // and FsRead goes on from there as it would have on its own.
    uint8_t probe = FsOpen("chain.bin");
    char skip[6000];
    FsRead(probe, skip, 3000);
    uint16_t second = FsState.handles[probe].page;
    FsClose(probe);
    uint8_t ref = FsOpen("chain.bin"), h = FsOpen("chain.bin");
    FsDeleteStep(second);
    waitOutErase();
    std::string expected = readByFsRead(ref);
    EXPECT_LT(expected.size(), content.size());
    uint32_t fromSpans = 0;
    EXPECT_EQ(readBySpans(h, 4096, 8, &fromSpans), expected);
    EXPECT_LT(fromSpans, expected.size()); // the erased page came from FsRead
    FsClose(ref);
    FsClose(h);
}

TEST_F(Fs, AFileDeletedWhileSentByItsSpansEndsWhereItStands)
{
    std::string content(40000, 'k');
    ASSERT_TRUE(put("gone.bin", content));
    ASSERT_TRUE(put("gone2.bin", content));
    uint8_t h = FsOpen("gone.bin");
    uint32_t fromSpans = 0;
    std::string head = readBySpans(h, 5000, 2, &fromSpans, 9000);
    ASSERT_GE(head.size(), 9000u);
    ASSERT_TRUE(removeFile("gone.bin"));
    // Its pages taken by another file at once.
    ASSERT_TRUE(put("new.bin", std::string(40000, 'n')));
    FsSpan spans[4];
    EXPECT_EQ(FsPeekSpans(h, spans, 4, 5000), 0);
    EXPECT_EQ(readBySpans(h, 5000, 2, &fromSpans), "");
    FsClose(h);
    EXPECT_EQ(head, content.substr(0, head.size()));
}
