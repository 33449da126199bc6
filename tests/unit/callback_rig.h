// The callback engine over one end of a socket pair, the test playing the
// server or broker on the other end, with a clock the test moves: the
// engine's own steps run here, each followed by a service pass of the
// channel, so time-outs are reached without waiting.
#pragma once

#include "http_support.h"
#include "httpsupport/attrs.h"
#include "httpsupport/strym.h"
#include "oslib/hublog.h"
#include "oslib/nic_os.h"
#include "platform/os_poll.h"
#include "qhash_fixture.h"
#include "qhub/callback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace cbtest {

class CallbackRig : public qhashtest::HashFixture {
protected:
    void SetUp() override
    {
        HashFixture::SetUp();
        nettest::advanceClockMs(0);
        LogInit();
        NicChanInit();
        StrymInit();
        callbackInit();
        // No callback of the scheduler's own between the test's steps.
        networkAttrs.callbackMinDelaySec = 3600;
        networkAttrs.callbackMaxDelaySec = 3600;
        newConnection();
    }

    // A fresh socket pair as the engine's next channel (the engine has let
    // go of the last one); the log starts again. No HTTP server runs here:
    // a lo0 request its client gave up is taken off as the server would.
    void newConnection()
    {
        if (peer >= 0)
            close(peer);
        if (NicLoop(NIC_LO0)->state.load() == LOOP_CLIENT_CLOSED)
            NicLoopRelease(NIC_LO0);
        LogInit();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        peer = fds[1];
        qIpAddress address = nettest::ipv4(127, 0, 0, 1);
        NicChanTableLock();
        NicChanPurge();
        n = NicChanAlloc(new qSocket{0, ours, nullptr}, &address);
        NicChanTableUnlock();
    }
    void TearDown() override
    {
        if (peer >= 0)
            close(peer);
        nettest::resetClock();
        HashFixture::TearDown();
    }

    // The engine in state on the channel, with url as its setting.
    void begin(const char *url, int state)
    {
        {
            CallbackSettingsGuard g;
            strcpy(networkAttrs.p.callbackUrl, url);
        }
        {
            StrymLockGuard g;
            cbState.channel = StrymAlloc(n);
            // The engine knows its connection by its serial, as it does
            // once it has connected itself.
            cbState.channelSerial = NicChanSerial(n);
        }
        cbState.stepTimer = uint32_t(qTickMs());
        cbState.replyTimer = cbState.stepTimer;
        // As a callback started for the settings now in force.
        cbState.startTargetSerial = networkAttrs.callbackTargetSerial;
        callbackSetState(state);
    }

    // Engine steps and socket passes; what reached the peer meanwhile.
    std::string turn(int steps = 8)
    {
        std::string got;
        for (int i = 0; i < steps; i++) {
            callbackStep();
            got += pass();
        }
        return got;
    }

    // One socket pass without an engine step: what reached the peer.
    std::string pass()
    {
        OsPollSet set;
        osPollClear(&set);
        osPollAdd(&set, ours, OS_POLL_READ | OS_POLL_WRITE);
        osPollWait(&set, 0);
        NicChanService(&set);
        nettest::advanceClockMs(2); // the channel reads once per clock value
        std::string got;
        char buf[4096];
        for (ssize_t k; (k = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            got.append(buf, size_t(k));
        return got;
    }

    void peerSends(const std::string &bytes) { ASSERT_TRUE(nettest::sendText(peer, bytes)); }
    void peerCloses()
    {
        close(peer);
        peer = -1;
    }

    static bool logged(const std::string &text) { return httptest::logText().find(text) != std::string::npos; }

    int n = -1;
    int ours = -1;
    int peer = -1;
};

} // namespace cbtest
