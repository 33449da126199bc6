// The callback engine's hand-offs with the other threads: what has already
// arrived or been asked for is taken in the same run of steps, or wakes
// the thread that is to act, rather than waiting for that thread's next
// turn (the callback thread steps while a step reports progress, then
// waits on its event; so does the main loop on its own).
#include "callback_rig.h"
#include "net_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

class CallbackWakes : public cbtest::CallbackRig {
protected:
    void SetUp() override
    {
        CallbackRig::SetUp();
        wakes = std::make_unique<nettest::WakeEvents>();
    }
    void TearDown() override
    {
        wakes.reset();
        CallbackRig::TearDown();
    }
    std::string taken() { return wakes->taken(); }

    // The callback thread's run of steps: while they report progress.
    static int run()
    {
        int steps = 0;
        while (steps < 64 && callbackStep() != 0)
            steps++;
        return steps;
    }

    std::unique_ptr<nettest::WakeEvents> wakes;
};

} // namespace

// A reply whose header lines came in one piece is read to its body in one
// run: each line taken is progress, so no line waits for a turn of the
// thread's wait (with a server's usual four or five header lines, half a
// second per callback).
TEST_F(CallbackWakes, ReplyHeaderLinesThatCameTogetherAreReadInOneRun)
{
    struct Case {
        const char *what;
        const char *user;
        const char *reply;
        int state;
    } cases[] = {
        {"200, the body after four header lines, read to its length", "",
         "HTTP/1.1 200 OK\r\nServer: x\r\nDate: today\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", CB_IDLE},
        {"200 without a length, the body until the close", "",
         "HTTP/1.1 200 OK\r\nServer: x\r\nDate: today\r\nConnection: close\r\n\r\nok", CB_REPLY_BODY},
        {"302, the Location after three", "",
         "HTTP/1.1 302 Found\r\nServer: x\r\nDate: today\r\nContent-Length: 0\r\nLocation: /next\r\n\r\n", CB_CONNECT},
        {"401, the challenge after two", "alice",
         "HTTP/1.1 401 Unauthorized\r\nServer: x\r\nDate: today\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n",
         CB_START},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            CallbackSettingsGuard g;
            snprintf(networkAttrs.p.callbackUser, sizeof networkAttrs.p.callbackUser, "%s", c.user);
        }
        callbackCloseChannel();
        newConnection();
        begin("http://server/cb", CB_REPLY_STATUS);
        peerSends(c.reply);
        pass();
        run();
        EXPECT_EQ(callbackGetState(), c.state) << (cbState.errorText ? cbState.errorText : "");
    }
    callbackStateFlags.store(0);
    CallbackSettingsGuard g;
    networkAttrs.p.callbackUser[0] = 0;
}

// The test page on the main thread and the engine on the callback thread:
// the page's abort of a running callback wakes the engine, and the end of
// the callback the page watched wakes the main loop, which ends the page.
TEST_F(CallbackWakes, TheTestPagesAbortAndTheEndOfWhatItWatchesWakeTheOtherThread)
{
    begin("http://server/cb", CB_REPLY_BODY);
    taken();
    HttpReq page{};
    callbackAbortFor(&page);
    EXPECT_EQ(taken(), "callback") << "abort";
    run();
    EXPECT_EQ(callbackGetState(), CB_IDLE);
    EXPECT_TRUE(callbackIsWatching(&page));
    // The callback the page waited for starts, the page its watcher, and
    // ends: the engine lets the page go.
    {
        qLockGuard g(cbState.lock);
        cbState.watcher = cbState.pendingWatcher;
        cbState.pendingWatcher = nullptr;
    }
    taken();
    callbackStep();
    EXPECT_FALSE(callbackIsWatching(&page));
    EXPECT_EQ(taken(), "main") << "watched callback ended";
    // With no page watching, the idle steps wake nobody.
    callbackStep();
    EXPECT_EQ(taken(), "");
}
