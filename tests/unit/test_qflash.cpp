#include "net_support.h"
#include "oslib/hublog.h"
#include "oslib/qflash.h"
#include "qapi/qutil.h"
#include "storage_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

uint16_t wordAt(uint32_t addr) { return uint16_t(Flash_memory()[addr] | Flash_memory()[addr + 1] << 8); }

class Flash : public ::testing::Test {
protected:
    void SetUp() override
    {
        nettest::freezeClock();
        // The busy times below count from an even millisecond (a stamp
        // carries bit 0 set); where the tick stands depends on the tests
        // that ran before in the process.
        if (qTickMs() & 1)
            nettest::advanceClockMs(1);
        LogInit();
        Flash_fill();
    }
};

TEST_F(Flash, AnEraseKeepsTheFlashBusyForFiveMillisecondsThenClearsTheStamp)
{
    ASSERT_EQ(Flash_ready(), 1);
    ASSERT_EQ(Flash_erase(512), 0);
    EXPECT_EQ(Flash_busyStamp() & 1, 1);
    EXPECT_EQ(Flash_ready(), 0);
    nettest::advanceClockMs(FLASH_BUSY_MS);
    EXPECT_EQ(Flash_ready(), 0);
    nettest::advanceClockMs(1);
    EXPECT_EQ(Flash_ready(), 1);
    EXPECT_EQ(Flash_busyStamp(), 0);

    // Reads and writes leave a young stamp alone and clear a stale one.
    uint16_t w;
    Flash_erasePage(600);
    Flash_read(600, 0, &w, 1);
    EXPECT_NE(Flash_busyStamp(), 0);
    nettest::advanceClockMs(FLASH_BUSY_MS + 1);
    Flash_read(600, 0, &w, 1);
    EXPECT_EQ(Flash_busyStamp(), 0);
}

TEST_F(Flash, WritingOverAWrittenWordWarnsWithItsIndexAndStoresTheNewValue)
{
    const uint16_t first[] = {0x1234};
    Flash_write(600, 10, first, 1);
    EXPECT_EQ(storagetest::logText().find("non-cleared"), std::string::npos);
    const uint16_t again[] = {0xAAAA, 0xBBBB};
    Flash_write(600, 8, again, 2);
    EXPECT_NE(storagetest::logText().find("Flash_write to non-cleared word at 0x258:0x8+0x2\n"), std::string::npos)
        << storagetest::logText();
    EXPECT_EQ(wordAt(600 * 4096 + 10), 0xBBBB);
    // An offset may run into the following pages.
    const uint16_t far[] = {0x5678};
    Flash_write(600, 4096 + 4, far, 1);
    EXPECT_EQ(wordAt(601 * 4096 + 4), 0x5678);
}

TEST_F(Flash, EraseCoversSixteenPagesAndNothingPassesTheEnd)
{
    const uint16_t mark[] = {0x0101};
    for (uint16_t p : {1007, 1008, 1023})
        Flash_write(p, 4094, mark, 1);
    ASSERT_EQ(Flash_erase(1008), 0);
    EXPECT_EQ(wordAt(1007 * 4096 + 4094), 0x0101);
    EXPECT_EQ(wordAt(1008 * 4096 + 4094), 0xFFFF);
    EXPECT_EQ(wordAt(1023 * 4096 + 4094), 0xFFFF);

    Flash_write(1023, 4094, mark, 1);
    uint16_t words[2] = {0x1111, 0x2222};
    EXPECT_EQ(Flash_erase(1009), -1);
    EXPECT_EQ(Flash_write(1023, 4094, words, 2), -1);
    EXPECT_EQ(Flash_read(1023, 4094, words, 2), -1);
    EXPECT_EQ(Flash_erasePage(1024), -1);
    EXPECT_EQ(wordAt(1023 * 4096 + 4094), 0x0101);
    EXPECT_EQ(words[0], 0x1111);
    EXPECT_NE(storagetest::logText().find("Flash_erase beyond the end at 0x3f1:0x0"), std::string::npos);
}

TEST_F(Flash, AnOddOffsetIsReportedAndTheAccessGoesOn)
{
    const uint16_t w[] = {0x4242};
    uint16_t back = 0;
    testing::internal::CaptureStdout();
    Flash_write(700, 3, w, 1);
    Flash_read(700, 3, &back, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ASSERT FAILED:../oslib/qflash:325\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ASSERT FAILED:../oslib/qflash:349\n"), std::string::npos) << out;
    EXPECT_EQ(back, 0x4242);
}

// Reads go through Flash_read only, so pages that were never written since
// their erase are seen the way the filesystem sees them (no raw view, which
// would fill every page first).
TEST_F(Flash, ErasedPagesReadAsOnesAroundWrittenWordsAndAfterAnotherErase)
{
    std::vector<uint8_t> got(3 * FLASH_PAGE_SIZE);
    auto readSpan = [&] { ASSERT_EQ(Flash_read(699, 0, got.data(), uint32_t(got.size() / 2)), 0); };
    readSpan();
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0xFF; }));
    const size_t logMark = storagetest::logText().size();

    // A word written at the very end of page 700 leaves the rest of 699-701
    // erased, also across the page boundaries of one read.
    const uint16_t word[] = {0x0102};
    ASSERT_EQ(Flash_write(700, FLASH_PAGE_SIZE - 2, word, 1), 0);
    EXPECT_EQ(storagetest::logText().find("non-cleared", logMark), std::string::npos);
    readSpan();
    for (size_t i = 0; i < got.size(); i++) {
        size_t at = 2 * FLASH_PAGE_SIZE - 2;
        uint8_t want = i == at ? 0x02 : i == at + 1 ? 0x01 : 0xFF;
        ASSERT_EQ(got[i], want) << "byte " << i;
    }

    // Erasing the page again gives ones, and a new write there does not warn.
    ASSERT_EQ(Flash_erasePage(700), 0);
    readSpan();
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0xFF; }));
    ASSERT_EQ(Flash_write(700, FLASH_PAGE_SIZE - 2, word, 1), 0);
    EXPECT_EQ(storagetest::logText().find("non-cleared", logMark), std::string::npos);

    // A 64 kB erase clears every page it covers.
    ASSERT_EQ(Flash_erase(688), 0);
    readSpan();
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0xFF; }));
}

} // namespace
