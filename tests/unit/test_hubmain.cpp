// The main loop's rules: waits, once-a-second catch-up, watchdog, stop
// time-out, banner.
#include "host/hubmain.h"
#include "host/options.h"
#include "httpsupport/attrs.h"
#include "oslib/hublog.h"
#include "oslib/qflash.h"
#include "qapi/qutil.h"
#include "qfirmupd/firmupd.h"
#include "qhub/callback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace {

constexpr uint32_t LOOP_FAST_MS = 50, LOOP_SLOW_MS = 1000, LOOP_FLOOR_MS = 3;
const FirmUploadState NOT_FLASHING[] = {FIRM_EMPTY, FIRM_UPLOADING, FIRM_LOCKED, FIRM_VALID_DEVICE, FIRM_INVALID};

} // namespace

// The callback thread's requests (lo0, its handed-over WebSocket) are
// served by the main loop: while that thread works at its fast pace the
// loop must turn fast too, and while it only waits (for a due time, a
// connection, a back-off, a broker) the loop may sleep long. Checked
// against the callback engine's own pace, state by state.
TEST(MainLoop, TurnsFastExactlyWhileTheCallbackThreadWorks)
{
    uint32_t counter = cbState.counter, stepTimer = cbState.stepTimer;
    cbState.counter = 0;
    cbState.stepTimer = uint32_t(qTickMs()) - 600000; // any connect back-off is long over
    uint32_t fastest = UINT32_MAX;
    for (int s = CB_START; s <= CB_IDLE; s++) {
        callbackSetState(s);
        fastest = std::min(fastest, callbackWaitMs());
    }
    int fastStates = 0;
    for (int s = CB_START; s <= CB_IDLE; s++) {
        callbackSetState(s);
        bool threadWorks = callbackWaitMs() == fastest;
        fastStates += threadWorks;
        for (FirmUploadState upload : NOT_FLASHING)
            EXPECT_EQ(chooseWaitMs(0, 1234, s, upload), threadWorks ? LOOP_FAST_MS : LOOP_SLOW_MS)
                << "callback state " << s << ", upload state " << upload;
    }
    EXPECT_GT(fastStates, 0);
    EXPECT_LT(fastStates, CB_IDLE + 1);
    callbackSetState(CB_START);
    cbState.counter = counter;
    cbState.stepTimer = stepTimer;
}

// After an erase the loop comes back when the flash is free again,
// FLASH_BUSY_MS after the erase, whatever the callback engine does, but it
// never spins faster than every few ms; the 16-bit tick may wrap between
// the erase and now.
TEST(MainLoop, AfterAnEraseTheLoopReturnsWhenTheFlashIsFree)
{
    for (uint16_t stamp : {uint16_t(1), uint16_t(100), uint16_t(65533), uint16_t(65535)})
        for (uint32_t age = 0; age < 2 * FLASH_BUSY_MS + 300; age++)
            for (int cb : {int(CB_START), int(CB_HTTP_TARGET), int(CB_IDLE)}) {
                uint32_t untilFree = age < FLASH_BUSY_MS ? FLASH_BUSY_MS - age : 0;
                EXPECT_EQ(chooseWaitMs(stamp, uint16_t(stamp + age), cb, FIRM_EMPTY),
                          std::max(untilFree, LOOP_FLOOR_MS))
                    << "stamp " << stamp << ", age " << age << ", callback state " << cb;
            }
}

// Programming a device is paced by the device alone: the loop does not
// sleep at all then, and only then.
TEST(MainLoop, NeverSleepsWhileADeviceIsProgrammed)
{
    for (uint16_t stamp : {uint16_t(0), uint16_t(100)})
        for (int cb = CB_START; cb <= CB_IDLE; cb++) {
            EXPECT_EQ(chooseWaitMs(stamp, 101, cb, FIRM_FLASHING), 0u) << stamp << " " << cb;
            for (FirmUploadState upload : NOT_FLASHING)
                EXPECT_NE(chooseWaitMs(stamp, 101, cb, upload), 0u) << stamp << " " << cb << " " << upload;
        }
}

TEST(MainLoop, OnceASecondCatchesUpButNeverMoreThanFiveSeconds)
{
    uint64_t last = 0;
    EXPECT_TRUE(onceASecondDue(0 + 1000, &last)); // first turn at once when last is 0 and time >= 1000
    EXPECT_EQ(last, 1000u);
    EXPECT_FALSE(onceASecondDue(1999, &last));
    // A 3 s lag is caught up on three consecutive turns.
    int runs = 0;
    while (onceASecondDue(4999, &last))
        runs++;
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(last, 4000u);
    // After a minute of suspension: one run, then the base is now.
    EXPECT_TRUE(onceASecondDue(64000, &last));
    EXPECT_EQ(last, 64000u);
    EXPECT_FALSE(onceASecondDue(64500, &last));
    // Past 2^32 ms the comparison still works (no 32-bit truncation).
    last = (1ull << 32) + 10;
    EXPECT_FALSE(onceASecondDue((1ull << 32) + 500, &last));
    EXPECT_TRUE(onceASecondDue((1ull << 32) + 1010, &last));
}

TEST(MainLoop, WatchdogCountsOnlyWhileTheNetworkIsDown)
{
    LogInit();
    OwnCountdowns().wwwWatchdogDelay = 40;
    OwnCountdowns().watchdogSecondsLeft = 0;
    EXPECT_FALSE(watchdogTick(4)); // reload
    EXPECT_EQ(OwnCountdowns().watchdogSecondsLeft.load(), 40);
    EXPECT_FALSE(watchdogTick(3)); // LAN_OK holds
    EXPECT_FALSE(watchdogTick(-1));
    EXPECT_EQ(OwnCountdowns().watchdogSecondsLeft.load(), 40);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 9; i++)
        EXPECT_FALSE(watchdogTick(1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(watchdogTick(1)); // 30 left
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Link down: reboot in 30[s] if not fixed\n"), std::string::npos) << out;
    for (int i = 0; i < 29; i++)
        EXPECT_FALSE(watchdogTick(2));
    EXPECT_TRUE(watchdogTick(2)); // reaches 0: reboot
    // LAN text at readiness 2.
    OwnCountdowns().watchdogSecondsLeft = 31;
    testing::internal::CaptureStdout();
    watchdogTick(2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("LAN down: reboot in 30[s]"), std::string::npos);
    // From 0 the counter wraps instead of rebooting at once.
    OwnCountdowns().watchdogSecondsLeft = 0;
    EXPECT_FALSE(watchdogTick(0));
    EXPECT_EQ(OwnCountdowns().watchdogSecondsLeft.load(), 65535);
}

TEST(MainLoop, StopTimeoutFromEnvironmentText)
{
    struct Case {
        const char *text;
        uint32_t result;
    } cases[] = {
        {nullptr, 20000}, {"5000", 5000}, {"60000", 20000}, {"abc", 20000},
        {"", 20000},      {"0", 0},       {"-1", 20000}, // unsigned comparison: a huge value keeps 20000
        {"12abc", 12},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseStopTimeout(c.text, 20000), c.result) << (c.text ? c.text : "(missing)");
}

TEST(MainLoop, FailureBannerQuietAndFramed)
{
    ProgramOptions.flags = OPT_QUIET;
    testing::internal::CaptureStderr();
    apiInitFailedBanner(-11, "Another process is already using qAPI (qpkt_win:10)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tessaline API initialization failed :\n\nAnother process is already using qAPI (qpkt_win:10)\n\n"
              "Make sure there is no other process using\nlocal Tessaline devices\n");
    testing::internal::CaptureStderr();
    apiInitFailedBanner(-15, "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tessaline API initialization failed :\n\nx\n\n"
              "Make sure HTTPS port, SSL certificate and private key \nare set correctly (options -P -s and -k).\n");
}
