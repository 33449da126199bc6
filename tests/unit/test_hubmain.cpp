// The main loop's rules: waits, once-a-second catch-up, watchdog, stop
// time-out, banner.
#include "host/hubmain.h"
#include "host/options.h"
#include "httpsupport/attrs.h"
#include "hublog.h"

#include <gtest/gtest.h>

#include <string>

TEST(MainLoop, WaitChoice)
{
    struct Case {
        uint16_t stamp, tick;
        int cbState, upload;
        uint32_t wait;
    } cases[] = {
        {0, 0, 0, 0, 1000},  {0, 0, 1, 0, 50},    {0, 0, 6, 0, 50},    {0, 0, 7, 0, 1000},
        {0, 0, 8, 0, 50},    {0, 0, 26, 0, 50},   {0, 0, 27, 0, 1000}, {0, 0, 2, 0, 1000},
        {100, 100, 8, 0, 5}, {100, 101, 0, 0, 4}, {100, 102, 0, 0, 3}, {100, 200, 0, 0, 3},
        {65535, 1, 0, 0, 3}, {100, 100, 0, 5, 0}, {0, 0, 1, 5, 0},     {0, 0, 0, 4, 1000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(chooseWaitMs(c.stamp, c.tick, c.cbState, c.upload), c.wait)
            << c.stamp << " " << c.tick << " " << c.cbState << " " << c.upload;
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
    wwwWatchdogDelay = 40;
    watchdogSecondsLeft = 0;
    EXPECT_FALSE(watchdogTick(4)); // reload
    EXPECT_EQ(watchdogSecondsLeft.load(), 40);
    EXPECT_FALSE(watchdogTick(3)); // LAN_OK holds
    EXPECT_FALSE(watchdogTick(-1));
    EXPECT_EQ(watchdogSecondsLeft.load(), 40);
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
    watchdogSecondsLeft = 31;
    testing::internal::CaptureStdout();
    watchdogTick(2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("LAN down: reboot in 30[s]"), std::string::npos);
    // From 0 the counter wraps instead of rebooting at once.
    watchdogSecondsLeft = 0;
    EXPECT_FALSE(watchdogTick(0));
    EXPECT_EQ(watchdogSecondsLeft.load(), 65535);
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
