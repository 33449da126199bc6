// The callback engine's pieces that need no peer: the value ring, the
// scheduler's clock rules, the WebSocket accept check and redirect targets;
// then the engine on a real loopback connection whose peer misbehaves at
// the moments that matter, the channel layer's passes run by the test.
#include "httpsupport/apitree.h"
#include "httpsupport/attrs.h"
#include "httpsupport/httpreq.h"
#include "httpsupport/strym.h"
#include "net_support.h"
#include "oslib/nic_os.h"
#include "platform/os_clock.h"
#include "platform/os_poll.h"
#include "platform/testseams.h"
#include "qapi/qssl.h"
#include "qhub/callback.h"
#include "qhub/cbhttp.h"
#include "qhub/cbring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

    // No URL and a maximum delay far off: the engine only schedules.
    static void schedulerOnly(uint32_t minDelaySec)
    {
        memset(networkAttrs.p.callbackUrl, 0, sizeof networkAttrs.p.callbackUrl);
        networkAttrs.callbackMinDelaySec = minDelaySec;
        networkAttrs.callbackMaxDelaySec = 600;
        networkAttrs.p.scheduleWord2 = 0;
    }

    // After a failure the engine waits in its scheduler for 5 s, then starts.
    static void expectStartOnlyAfterTheErrorWait()
    {
        fakeWallMs += 4000;
        callbackStep();
        EXPECT_EQ(callbackGetState(), CB_IDLE);
        fakeWallMs += 1000;
        callbackStep();
        EXPECT_EQ(callbackGetState(), CB_START);
    }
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
    } schemes[] = {{"", CB_SCHEME_NONE},          {"http://a/", CB_SCHEME_HTTP}, {"https://a/", CB_SCHEME_HTTPS},
                   {"ws://a/", CB_SCHEME_WS},     {"wss://a/", CB_SCHEME_WSS},   {"tcp://a/", CB_SCHEME_TCP},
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
    callbackSetLastRunSec(1234567);
    callbackAlignLastRun(600);
    EXPECT_EQ(callbackLastRunSec() % 600, 0u);
    EXPECT_EQ(callbackLastRunSec(), 1234567u / 600 * 600);
    cbState.cfg.scheduleWord = 0x4000 | 2; // offset 2 in minutes
    cbState.cfg.maxDelayWord = 0x4000;
    callbackSetLastRunSec(1234567);
    callbackAlignLastRun(600);
    EXPECT_EQ((callbackLastRunSec() - 120) % 600, 0u);
    cbState.cfg.scheduleWord = 0; // not "every": untouched
    callbackSetLastRunSec(77);
    callbackAlignLastRun(600);
    EXPECT_EQ(callbackLastRunSec(), 77u);
}

// What a state change does besides storing the state: the scheduler's
// lastRun moves only on entering CB_IDLE (now, on the minimum delay's
// period) and CB_START (on the maximum delay's); the network server is told
// whether a callback is under way.
TEST_F(CallbackTest, AStateChangeMovesLastRunOnlyForTheSchedulerAndTheStart)
{
    cbState.cfg.scheduleWord = 0x4000; // every, no offset
    cbState.cfg.maxDelayWord = 0;
    cbState.cfg.minDelaySec = 60;
    cbState.cfg.maxDelaySec = 600;
    uint32_t now = callbackNowSec();
    callbackSetState(CB_IDLE);
    EXPECT_EQ(callbackLastRunSec(), now / 60 * 60);
    EXPECT_FALSE(NicCallbackRunning());
    for (int state : {CB_CONNECT, CB_MQTT_PUBLISH, CB_REPLY_BODY, CB_WS_ACTIVE, CB_ERROR}) {
        callbackSetLastRunSec(1234567);
        callbackSetState(state);
        EXPECT_EQ(callbackLastRunSec(), 1234567u) << state;
        EXPECT_TRUE(NicCallbackRunning()) << state;
    }
    callbackSetState(CB_START);
    EXPECT_EQ(callbackLastRunSec(), 1234567u / 600 * 600);
    EXPECT_FALSE(NicCallbackRunning());
}

TEST_F(CallbackTest, SchedulerWaitsItsDelaysAndBacksOffAfterErrors)
{
    // No URL: the engine idles in its scheduler and start states.
    schedulerOnly(0); // behaves as 1 s
    callbackSetLastRunSec(callbackNowSec());
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_IDLE);
    fakeWallMs += 1000;
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_START);
    // After a failure the next try waits 5 s from the end of the last one.
    callbackStateFlags.fetch_or(CBF_ERROR);
    callbackSetState(CB_IDLE);
    expectStartOnlyAfterTheErrorWait();
    EXPECT_FALSE(callbackStateFlags.load() & CBF_ERROR);
    EXPECT_TRUE(callbackStateFlags.load() & CBF_PENDING);
    // A lastRun in the future (the initial delay) is not "long ago".
    callbackSetState(CB_IDLE);
    callbackSetLastRunSec(callbackNowSec() + 3);
    fakeWallMs += 2000;
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_IDLE);
}

TEST_F(CallbackTest, RefusedCredentialsWaitTwiceAsLongEachTimeUpToTheMaximumDelay)
{
    struct Case {
        uint32_t refusals, minDelay, maxDelay, wait;
    } cases[] = {
        {1, 1, 600, 5},
        {2, 1, 600, 10},
        {3, 1, 600, 20},
        {7, 1, 600, 320},
        {8, 1, 600, 600},
        {60, 1, 600, 600},
        {65535, 1, 600, 600},
        {1, 30, 600, 30},
        {2, 30, 600, 60}, // never sooner than the minimum
                          // delay
        {1, 1, 3, 3},
        {4, 1, 3, 3}, // a maximum below the first wait caps it
        {1, 90, 60, 90},
        {3, 90, 60, 90}, // nor below the minimum when that is longer
    };
    for (const Case &c : cases)
        EXPECT_EQ(callbackAuthBackoffSec(c.refusals, c.minDelay, c.maxDelay), c.wait)
            << c.refusals << " refusals, delays " << c.minDelay << "/" << c.maxDelay;
}

TEST_F(CallbackTest, AfterRefusedCredentialsTheSchedulerWaitsUntilASuccessOrAChange)
{
    nettest::LogCapture log;
    NicChanInit(); // the error step closes lo0
    schedulerOnly(1);
    auto refuse = [] {
        callbackSetState(CB_START);
        callbackStep(); // the snapshot of this step
        callbackFailAuth(CB_TEXT_CREDENTIALS_REFUSED);
        callbackStep(); // the error step
        ASSERT_EQ(callbackGetState(), CB_IDLE);
    };
    // Seconds the scheduler holds before CB_START (values are pending).
    auto heldFor = [] {
        for (int s = 0; s < 1000; s++) {
            callbackStateFlags.fetch_or(CBF_PENDING);
            callbackStep();
            if (callbackGetState() == CB_START)
                return s;
            fakeWallMs += 1000;
        }
        return -1;
    };
    for (int wait : {5, 10, 20, 40}) {
        refuse();
        EXPECT_EQ(heldFor(), wait);
    }
    EXPECT_TRUE(log.contains("Callback: incorrect user/password\n")) << log.text();
    EXPECT_TRUE(log.contains("refused the credentials; next try in 40 s")) << log.text();
    // A success ends it: the next refusal waits the first wait again.
    callbackAuthAccepted();
    refuse();
    EXPECT_EQ(heldFor(), 5);
    refuse();
    // So do changed settings: only the minimum delay is left.
    networkAttrs.callbackTargetSerial++;
    EXPECT_EQ(heldFor(), 1);
    refuse();
    EXPECT_EQ(heldFor(), 5);
}

TEST_F(CallbackTest, APageWaitingForTheNextCallbackKeepsItsWatchThroughTheIdleSteps)
{
    schedulerOnly(3);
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
    schedulerOnly(1);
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
    expectStartOnlyAfterTheErrorWait();
    EXPECT_TRUE(callbackStateFlags.load() & CBF_PENDING);
}

// A broker URL makes MQTT the stored encoding. The engine starts such
// callbacks while the main thread writes the settings: the stored setting is
// checked and changed on the main thread alone, under the settings lock
// (ThreadSanitizer sees any read of it the engine makes without the lock).
TEST_F(CallbackTest, ABrokerUrlMakesMqttTheStoredEncodingOnTheMainThread)
{
    schedulerOnly(1);
    {
        CallbackSettingsGuard g;
        strcpy(networkAttrs.p.callbackUrl, "tcp://127.0.0.1/?root=lab/hub");
        networkAttrs.p.callbackEncoding = CB_ENC_JSON;
    }
    callbackSetState(CB_START);
    std::atomic<bool> done{false};
    // The main thread: a client setting the encoding again and again.
    std::thread main([&] {
        for (int i = 0; !done.load(); i++) {
            CallbackSettingsGuard g;
            networkAttrs.p.callbackEncoding = uint8_t(i % 2 ? CB_ENC_JSON : CB_ENC_CSV);
        }
    });
    // Each step starts the callback again; it never gets as far as connecting.
    for (int i = 0; i < 300; i++) {
        callbackStateFlags.fetch_or(CBF_PENDING);
        callbackSetState(CB_START);
        callbackStep();
    }
    done.store(true);
    main.join();
    callbackSetState(CB_IDLE);
    callbackMainTurn();
    CallbackSettingsGuard g;
    EXPECT_EQ(networkAttrs.p.callbackEncoding, CB_ENC_MQTT);
}

// ---------------------------------------------------------------- on a connection

struct EngineConnectionTest : CallbackTest {
    int listener = -1;
    uint16_t port = 0;
    const qIpAddress peerAddress = nettest::ipv4(10, 0, 0, 9);

    void SetUp() override
    {
        CallbackTest::SetUp();
        NicChanInit();
        HttpServerInit();
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        setUrl(true);
        networkAttrs.p.callbackEncoding = CB_ENC_JSON;
        networkAttrs.p.callbackMethod = CB_METHOD_POST;
        networkAttrs.callbackMinDelaySec = 1;
        networkAttrs.callbackMaxDelaySec = 600;
    }
    void TearDown() override
    {
        close(listener);
        NicChanInit();
        CallbackTest::TearDown();
    }
    void setUrl(bool on)
    {
        if (on)
            snprintf(networkAttrs.p.callbackUrl, sizeof networkAttrs.p.callbackUrl, "http://127.0.0.1:%u/cb",
                     unsigned(port));
        else
            networkAttrs.p.callbackUrl[0] = 0;
    }
    // The engine connects (state 2) and finds the connection open (state
    // 3): it is about to write the method. The accepted peer.
    int connectEngine()
    {
        cbState.scheme = CB_SCHEME_HTTP;
        snprintf(cbState.workBuffer, sizeof cbState.workBuffer, "127.0.0.1:%u/cb", unsigned(port));
        cbState.counter = 0;
        cbState.stepTimer = uint32_t(qTickMs()) - 1000;
        callbackSetState(CB_CONNECT);
        for (int i = 0; i < 4 && callbackGetState() != CB_HTTP_METHOD; i++)
            callbackStep();
        EXPECT_EQ(callbackGetState(), CB_HTTP_METHOD);
        return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    int engineChannel() const { return StrymChannel(cbState.channel); }
    // One pass of the channel layer over channel n: it sees what its peer did.
    static void servicePass(int n)
    {
        NicChan *c = NicChanLock(n);
        ASSERT_NE(c, nullptr);
        int fd = qSocketDescriptor(c->socket);
        NicChanUnlock(c);
        OsPollSet set;
        osPollClear(&set);
        osPollAdd(&set, fd, OS_POLL_READ);
        osPollWait(&set, 2000);
        NicChanService(&set);
    }
    static void resetByPeer(int fd)
    {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
    }
    // Passes of the channel layer over channel n, which is being closed,
    // until its peer reads the end: true when it does.
    static bool serverSeesTheEnd(int n, int peer)
    {
        NicChan *c = NicChanLock(n);
        int fd = c ? qSocketDescriptor(c->socket) : -1;
        if (c)
            NicChanUnlock(c);
        for (int i = 0; i < 10; i++) {
            char probe;
            if (recv(peer, &probe, 1, MSG_DONTWAIT) == 0)
                return true;
            if (fd < 0 || NicChanSerial(n) == 0)
                continue;
            OsPollSet set;
            osPollClear(&set);
            osPollAdd(&set, fd, OS_POLL_READ | OS_POLL_WRITE);
            osPollWait(&set, 100);
            NicChanService(&set);
        }
        return false;
    }
    // The engine's connection handed over to the HTTP server (state 24).
    void handOver()
    {
        cbState.channel = StrymMake(engineChannel(), 0, STRYM_KIND_META);
        callbackSetState(CB_WS_ACTIVE);
    }
};

TEST_F(EngineConnectionTest, AConnectionResetBeforeTheRequestEndsAtOnceAsClosedByServer)
{
    nettest::LogCapture log;
    resetByPeer(connectEngine());
    servicePass(engineChannel());
    // Not the 20 s wait for room that ends in "failed to connect".
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_ERROR);
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_IDLE);
    EXPECT_TRUE(log.contains("Callback: closed by server\n")) << log.text();
    EXPECT_FALSE(callbackStateFlags.load() & CBF_ERROR) << "the next try comes after the minimum delay";
    EXPECT_EQ(cbState.channel, STRYM_NONE);
}

TEST_F(EngineConnectionTest, AHandedOverConnectionWhoseNumberPassedToAnotherIsLeftAlone)
{
    for (bool urlEmptied : {false, true}) {
        SCOPED_TRACE(urlEmptied ? "callback URL emptied meanwhile" : "URL kept");
        NicChanInit();
        HttpServerInit();
        setUrl(true);
        int peer = connectEngine();
        int n = engineChannel();
        handOver();
        // The remote side leaves, the HTTP server closes the connection, and
        // the next incoming one gets its number.
        close(peer);
        servicePass(n);
        {
            StrymLockGuard guard;
            StrymClose(StrymMake(n, 0, STRYM_KIND_META));
        }
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        NicChanTableLock();
        int m = NicChanAlloc(new qSocket{0, fds[0], nullptr}, &peerAddress);
        NicChanTableUnlock();
        ASSERT_EQ(m, n);
        {
            StrymLockGuard guard;
            StrymAlloc(m);
        }
        setUrl(!urlEmptied);
        callbackStep();
        EXPECT_EQ(callbackGetState(), CB_IDLE);
        EXPECT_EQ(NicChanIsOpen(n), 1) << "the new connection stays open";
        EXPECT_FALSE(StrymWsChan(n).wsFlags & WS_F_CLOSING) << "nor is it marked closing";
        close(fds[1]);
    }
}

// The engine asks for the hand-over; only the main thread's turn claims
// the request slot, and a post the engine has left behind claims nothing.
TEST_F(EngineConnectionTest, TheMainThreadAloneClaimsTheHandedOverConnectionsSlot)
{
    auto slotOf = [](StrymHandle h) {
        for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
            if (httpReqs[i].handle.load() == h)
                return i;
        return -1;
    };
    struct Case {
        const char *what;
        bool engineLeaves; // the engine fails before the main thread's turn
    };
    for (const Case &c : {Case{"handed over", false}, Case{"the engine left meanwhile", true}}) {
        SCOPED_TRACE(c.what);
        NicChanInit();
        HttpServerInit();
        int peer = connectEngine();
        int n = engineChannel();
        const StrymHandle meta = StrymMake(n, 0, STRYM_KIND_META);
        callbackSetState(CB_WS_HANDOVER);
        callbackStep();
        EXPECT_EQ(callbackGetState(), CB_WS_HANDOVER);
        EXPECT_EQ(slotOf(meta), -1) << "the callback thread claims no slot";
        if (c.engineLeaves) {
            callbackSetState(CB_IDLE);
            callbackMainTurn();
            EXPECT_EQ(slotOf(meta), -1);
            EXPECT_EQ(callbackGetState(), CB_IDLE);
        } else {
            callbackMainTurn();
            int slot = slotOf(meta);
            ASSERT_GE(slot, HTTP_FIRST_TCP_SLOT);
            EXPECT_EQ(callbackGetState(), CB_WS_ACTIVE);
            EXPECT_EQ(cbState.channel, meta);
            EXPECT_EQ(StrymWsChan(n).wsFlags & (WS_F_WEBSOCKET | WS_F_CLIENT), WS_F_WEBSOCKET | WS_F_CLIENT);
            StrymLockGuard guard;
            httpReqs[slot].handle.store(STRYM_NONE); // given back, as when its server closes
            ReqReset(&httpReqs[slot]);
        }
        callbackMainTurn();
        EXPECT_EQ(slotOf(meta), -1) << "a post is taken once";
        close(peer);
    }
}

TEST_F(EngineConnectionTest, AnEndedHandedOverConnectionIsClosedOnlyOnceNoRequestSlotHoldsIt)
{
    int peer = connectEngine();
    int n = engineChannel();
    handOver();
    httpReqs[HTTP_FIRST_TCP_SLOT].streamHandle.store(StrymMake(n, 0, STRYM_KIND_NOTIF));
    close(peer);
    servicePass(n);
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_WS_ACTIVE) << "the slot's number must stay its own until it lets go";
    EXPECT_NE(NicChanSerial(n), 0u);
    // The slot lets go without closing (as it does before the remote side
    // has authenticated): the engine closes it.
    httpReqs[HTTP_FIRST_TCP_SLOT].streamHandle.store(STRYM_NONE);
    callbackStep();
    EXPECT_EQ(callbackGetState(), CB_IDLE);
    EXPECT_EQ(NicChanSerial(n), 0u) << "freed";
}

// A handed-over WebSocket connection lasts until the server ends it: a
// change of where or how callbacks go ends it, through the WebSocket layer,
// and the next callback goes to the new target; a write of the value
// already set does not.
TEST_F(EngineConnectionTest, ASettingsChangeEndsAHandedOverConnection)
{
    ApiNode *network = ApiFindOwnFunction("network");
    ASSERT_NE(network, nullptr);
    struct Case {
        const char *name;
        const char *text; // null: the URL already set
        bool ends;
    } cases[] = {
        {"callbackUrl", nullptr, false},
        {"callbackEncoding", "TESSA_API", false},
        {"callbackUrl", "ws://other.example:8080/ws", true},
        {"callbackEncoding", "TESSA_API_JZON", true},
        {"callbackCredentials", "ws:s3cret", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.text ? c.text : "(same URL)"));
        NicChanInit();
        HttpServerInit();
        setUrl(true);
        std::string url = networkAttrs.p.callbackUrl;
        {
            CallbackSettingsGuard g;
            networkAttrs.p.callbackEncoding = CB_ENC_TESSA_API;
            networkAttrs.p.callbackUser[0] = 0;
            networkAttrs.p.callbackHash = {};
            networkAttrs.callbackSecret[0] = 0;
        }
        int peer = connectEngine();
        int n = engineChannel();
        handOver();
        // As a callback started for the settings now in force.
        cbState.startTargetSerial = networkAttrs.callbackTargetSerial;
        callbackStateFlags.fetch_and(~uint32_t(CBF_PENDING | CBF_ERROR));
        nettest::LogCapture log;
        {
            CallbackSettingsGuard g;
            AttrSetFromText(network, c.name, c.text ? c.text : url.c_str());
        }
        for (int i = 0; i < 3; i++)
            callbackStep();
        if (c.ends) {
            EXPECT_EQ(callbackGetState(), CB_IDLE);
            EXPECT_EQ(cbState.channel, STRYM_NONE);
            EXPECT_TRUE(serverSeesTheEnd(n, peer));
            EXPECT_TRUE(callbackStateFlags.load() & CBF_PENDING) << "the next callback is due";
            EXPECT_FALSE(callbackStateFlags.load() & CBF_ERROR);
            EXPECT_FALSE(log.contains("Callback: ")) << log.text();
        } else {
            EXPECT_EQ(callbackGetState(), CB_WS_ACTIVE);
            EXPECT_EQ(NicChanIsOpen(n), 1);
            EXPECT_FALSE(StrymWsChan(n).wsFlags & WS_F_CLOSING);
        }
        close(peer);
    }
}

// A connection the channel layer could not make (refused, or its TLS
// handshake cut off) ends the callback as soon as the engine looks, not
// after the 20 s connect time-out; the next try follows 5 s later.
TEST_F(EngineConnectionTest, AConnectionThatCannotBeMadeFailsAtOnce)
{
    ASSERT_EQ(qTlsStartup(nullptr), 0);
    // Bound but not listening: every connect to it is refused.
    int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(bound, reinterpret_cast<sockaddr *>(&a), &len);
    uint16_t refusing = ntohs(a.sin_port);
    struct Case {
        const char *what;
        int scheme;
        uint16_t port;
        bool hangUp; // the server takes the connection and closes it at once
    } cases[] = {
        {"refused", CB_SCHEME_HTTP, refusing, false},
        {"refused, MQTT", CB_SCHEME_TCP, refusing, false},
        {"TLS handshake cut off by the server", CB_SCHEME_HTTPS, port, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        nettest::LogCapture log;
        std::thread server;
        if (c.hangUp)
            server = std::thread([this] { close(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); });
        callbackStateFlags.fetch_and(~uint32_t(CBF_ERROR));
        cbState.scheme = c.scheme;
        snprintf(cbState.workBuffer, sizeof cbState.workBuffer, "127.0.0.1:%u/cb", unsigned(c.port));
        cbState.counter = 0;
        cbState.stepTimer = uint32_t(qTickMs()) - 1000;
        callbackSetState(CB_CONNECT);
        callbackStep();
        if (server.joinable())
            server.join();
        ASSERT_EQ(callbackGetState(), CB_WAIT_CONNECT);
        int n = engineChannel();
        callbackStep();
        EXPECT_EQ(callbackGetState(), CB_ERROR) << "not the 20 s connect time-out";
        callbackStep();
        EXPECT_EQ(callbackGetState(), CB_IDLE);
        // The host it tried to reach follows the text.
        EXPECT_TRUE(log.contains("Callback: failed to connect [127.0.0.1]\n")) << log.text();
        EXPECT_TRUE(callbackStateFlags.load() & CBF_ERROR) << "the next try 5 s later";
        EXPECT_EQ(cbState.channel, STRYM_NONE);
        EXPECT_EQ(NicChanSerial(n), 0u) << "freed";
    }
    close(bound);
}

TEST_F(EngineConnectionTest, WithoutAChannelTheConnectIsTriedFiveTimesWithGrowingPausesThenFails)
{
    nettest::LogCapture log;
    nettest::freezeClock();
    // Every channel is taken.
    NicChanTableLock();
    while (NicChanAlloc(nullptr, &peerAddress) != NIC_NO_CHANNEL) {
    }
    NicChanTableUnlock();
    cbState.scheme = CB_SCHEME_HTTP;
    snprintf(cbState.workBuffer, sizeof cbState.workBuffer, "127.0.0.1:%u/cb", unsigned(port));
    cbState.counter = 0;
    cbState.stepTimer = uint32_t(qTickMs());
    callbackSetState(CB_CONNECT);
    uint64_t start = qTickMs();
    EXPECT_EQ(callbackWaitMs(), 50u) << "the thread sleeps only until the first try is due";
    std::vector<uint64_t> tries;
    for (int ms = 0; ms < 10000 && callbackGetState() != CB_ERROR; ms += 10) {
        for (;;) {
            int before = callbackGetState();
            int moved = callbackStep();
            if (before == CB_CONNECT && callbackGetState() == CB_WAIT_CONNECT)
                tries.push_back(qTickMs() - start);
            if (!moved || callbackGetState() == CB_ERROR)
                break;
        }
        nettest::advanceClockMs(10);
    }
    EXPECT_EQ(tries, (std::vector<uint64_t>{50, 600, 1650, 3200, 5250}));
    ASSERT_EQ(callbackGetState(), CB_ERROR);
    callbackStep();
    EXPECT_TRUE(log.contains("Callback: failed to connect [127.0.0.1]\n")) << log.text();
    EXPECT_TRUE(callbackStateFlags.load() & CBF_ERROR) << "the next try 5 s later";
    nettest::resetClock();
}

} // namespace
