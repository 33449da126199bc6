// The callback engine's pieces that need no peer: the value ring, the
// scheduler's clock rules, the WebSocket accept check and redirect targets.
#include "httpsupport/attrs.h"
#include "httpsupport/httpreq.h"
#include "platform/os_clock.h"
#include "qhub/callback.h"
#include "qhub/cbhttp.h"
#include "qhub/cbring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

int64_t fakeWallMs = 0;
int64_t fakeWall() { return fakeWallMs; }

struct CallbackTest : ::testing::Test {
    void SetUp() override
    {
        fakeWallMs = 1'000'000'000LL * 1000;
        osClockSetTestHooks(nullptr, fakeWall);
        callbackInit();
    }
    void TearDown() override { osClockSetTestHooks(nullptr, nullptr); }
};

TEST_F(CallbackTest, RingWrapsDropsOldestAndDecodesValues)
{
    const uint8_t ffff[2] = {0xFF, 0xFF};
    EXPECT_EQ(valueRingPushReport(1, 2, VRING_KIND_VALUE, 0, ffff, 2), -1);
    EXPECT_EQ(valueRingPushReport(1, 2, VRING_KIND_MIN, 1000, ffff, 2), 1000 - 65535);
    EXPECT_EQ(valueRingPushReport(1, 2, VRING_KIND_MAX, 1000, ffff, 2), 1000 + 65535);
    ValueRecord r;
    ASSERT_EQ(valueRingTake(&r), 1);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.functionByte, 2);
    ASSERT_EQ(valueRingTake(&r), 1);
    EXPECT_EQ(r.functionByte, 2 | VRING_KIND_MIN);
    // Fill beyond the size: the fill never passes it, the oldest go first,
    // and records straddling the end read back whole.
    valueRingReset();
    const uint8_t v[4] = {1, 2, 3, 4};
    for (int i = 0; i < 2000; i++)
        valueRingPushReport(uint8_t(i & 0xFF), 0, 0, 0, v, 4);
    EXPECT_LE(valueRingCount(), VALUE_RING_SIZE);
    int taken = 0;
    while (valueRingTake(&r) == 1) {
        EXPECT_EQ(r.value, 0x04030201);
        taken++;
    }
    EXPECT_EQ(taken, VALUE_RING_SIZE / VALUE_RECORD_SIZE);
    EXPECT_EQ(r.deviceIndex, (1999 & 0xFF));
}

TEST_F(CallbackTest, MeasuringWriterCountsAndSendsNothing)
{
    callbackStateFlags.fetch_or(CBF_MEASURE);
    cbState.counter = 0;
    EXPECT_EQ(bodyRoom(), 0xFFFF);
    bodyWriteText("hello");
    bodyWrite("abc", 3);
    EXPECT_EQ(cbState.counter, 8u);
}

TEST_F(CallbackTest, SchemesPrefixesAndRedirectTargets)
{
    struct {
        const char *url;
        int scheme;
    } schemes[] = {{"", CB_SCHEME_NONE},         {"http://a/", CB_SCHEME_HTTP}, {"https://a/", CB_SCHEME_HTTPS},
                   {"ws://a/", CB_SCHEME_WS},    {"wss://a/", CB_SCHEME_WSS},   {"tcp://a/", CB_SCHEME_TCP},
                   {"tcps://a/", CB_SCHEME_TCPS}, {"host:81/x", CB_SCHEME_BARE}};
    for (auto &c : schemes)
        EXPECT_EQ(callbackUrlSchemeOf(c.url), c.scheme) << c.url;
    struct {
        const char *location, *target;
    } redirects[] = {{"/new?x=1", "srv:8080/new?x=1"},
                     {"http://other:81/p", "other:81/p"},
                     {"HTTPS://other/p", "other/p"},
                     {"http://bare", "bare/"},
                     {"rel", "srv:8080/cb/rel"}};
    for (auto &c : redirects) {
        char out[CB_WORK_BUFFER_SIZE];
        ASSERT_TRUE(callbackRedirectTarget("https://srv:8080/cb/", c.location, out, sizeof out)) << c.location;
        EXPECT_STREQ(out, c.target) << c.location;
    }
    char small[8];
    EXPECT_FALSE(callbackRedirectTarget("http://srv/", "/a-long-path", small, sizeof small));
}

TEST_F(CallbackTest, WebSocketAcceptAndBasicHeader)
{
    strcpy(cbState.wsKey, "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(callbackCheckWsAccept("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", 28), 1);
    EXPECT_EQ(callbackCheckWsAccept("s3pPLMBiTxaQ9kYGzzhZRbK+xOo_", 28), 0);
    EXPECT_EQ(callbackCheckWsAccept(std::string(80, 'a').c_str(), 80), 0);
    char line[128];
    callbackBasicAuth(line, sizeof line, "Aladdin", "open sesame");
    EXPECT_STREQ(line, "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
}

TEST_F(CallbackTest, AlignmentPutsLastRunOnThePeriod)
{
    cbState.cfg.scheduleWord = 0x4000; // every, no offset
    cbState.cfg.maxDelayWord = 0;
    callbackLastRunSec = 1234567;
    callbackAlignLastRun(600);
    EXPECT_EQ(callbackLastRunSec.load() % 600, 0u);
    EXPECT_EQ(callbackLastRunSec.load(), 1234567u / 600 * 600);
    cbState.cfg.scheduleWord = 0x4000 | 2; // offset 2 in minutes
    cbState.cfg.maxDelayWord = 0x4000;
    callbackLastRunSec = 1234567;
    callbackAlignLastRun(600);
    EXPECT_EQ((callbackLastRunSec.load() - 120) % 600, 0u);
    cbState.cfg.scheduleWord = 0; // not "every": untouched
    callbackLastRunSec = 77;
    callbackAlignLastRun(600);
    EXPECT_EQ(callbackLastRunSec.load(), 77u);
}

TEST_F(CallbackTest, SchedulerWaitsItsDelaysAndBacksOffAfterErrors)
{
    // No URL: the engine idles in its scheduler and start states.
    memset(networkAttrs.p.callbackUrl, 0, sizeof networkAttrs.p.callbackUrl);
    networkAttrs.callbackMinDelaySec = 0; // behaves as 1 s
    networkAttrs.callbackMaxDelaySec = 600;
    networkAttrs.p.scheduleWord2 = 0;
    callbackLastRunSec = callbackNowSec();
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_IDLE);
    fakeWallMs += 1000;
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_START);
    // After a failure the next try waits 5 s from the end of the last one.
    callbackStateFlags.fetch_or(CBF_ERROR);
    callbackSetState(CB_IDLE);
    fakeWallMs += 4000;
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_IDLE);
    fakeWallMs += 1000;
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_START);
    EXPECT_FALSE(callbackStateFlags.load() & CBF_ERROR);
    EXPECT_TRUE(callbackStateFlags.load() & CBF_PENDING);
    // A lastRun in the future (the initial delay) is not "long ago".
    callbackSetState(CB_IDLE);
    callbackLastRunSec = callbackNowSec() + 3;
    fakeWallMs += 2000;
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_IDLE);
}

TEST_F(CallbackTest, APageWaitingForTheNextCallbackKeepsItsWatchThroughTheIdleSteps)
{
    memset(networkAttrs.p.callbackUrl, 0, sizeof networkAttrs.p.callbackUrl);
    networkAttrs.callbackMinDelaySec = 3;
    networkAttrs.callbackMaxDelaySec = 600;
    networkAttrs.p.scheduleWord2 = 0;
    HttpReq ended{};
    HttpReq page{};
    cbState.watcher = &ended;
    callbackSetState(CB_IDLE);
    // The page asks while the engine waits out the minimum delay.
    callbackAbortFor(&page);
    for (int i = 0; i < 3; i++) {
        callbackStep();
        EXPECT_EQ(callbackGetState(), CB_IDLE);
        EXPECT_TRUE(callbackIsWatching(&page)) << "step " << i;
        EXPECT_FALSE(callbackIsWatching(&ended)) << "step " << i;
        fakeWallMs += 1000;
    }
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_START);
    EXPECT_EQ(cbState.watcher, &page);
    callbackReleaseWatcher(&page);
}

TEST_F(CallbackTest, AMethodChangeBringsTheNextCallbackAfterTheErrorWait)
{
    memset(networkAttrs.p.callbackUrl, 0, sizeof networkAttrs.p.callbackUrl);
    networkAttrs.callbackMinDelaySec = 1;
    networkAttrs.callbackMaxDelaySec = 600;
    networkAttrs.p.scheduleWord2 = 0;
    // Between callbacks with nothing to send the engine waits in its start
    // state, far from its maximum delay.
    callbackSetState(CB_IDLE);
    fakeWallMs += 1000;
    callbackStep();
    ASSERT_EQ(callbackGetState(), CB_START);
    ASSERT_FALSE(callbackStateFlags.load() & CBF_PENDING);
    attrHooks.callbackMethodChanged();
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_IDLE);
    fakeWallMs += 4000;
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_IDLE);
    fakeWallMs += 1000;
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_START);
    EXPECT_TRUE(callbackStateFlags.load() & CBF_PENDING);
}

} // namespace
