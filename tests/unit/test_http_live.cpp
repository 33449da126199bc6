// The server in process behind the real network server, in a network
// namespace of its own, with curl and Python's urllib as clients: digest
// authentication as those clients do it.
#include "http_support.h"
#include "oslib/hublog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace httptest;
using namespace nettest;

namespace {

// Each test sends real HTTP requests over loopback to a server that lives inside the test process.
// The fixture starts two threads: one runs the network loop, the other calls HttpServerPoll about
// once a millisecond, so the test body is free to block on a client process. Both run until
// TearDown, which stops the poller before the loop. The tests then compare the client's printed
// output with the expected body and status.
constexpr uint16_t PORT = 4444;
const qIpAddress ANY{};

class HttpLiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!enterFreshNetns())
            GTEST_SKIP() << "needs a network namespace (root)";
        log_ = std::make_unique<LogCapture>();
        resetServer();
        resetClock(); // the server loop paces reads by a moving clock
        installFakeApi();
        user_ = credential("user", "upw");
        admin_ = credential("admin", "apw");
        HttpAuthLink(&user_, &admin_);
        nicListenSpecs[0] = {&ANY, PORT, 0};
        loop_ = std::thread([] { NicServerLoop(1); });
        // Waits at most 300 × 10 ms, about 3 s, for the loop thread to become ready, so no client
        // connects too early.
        for (int i = 0; i < 300 && NicNetReadiness() != 3; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(NicNetReadiness(), 3);
        poller_ = std::thread([this] {
            while (!stop_.load()) {
                HttpServerPoll();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void TearDown() override
    {
        stop_.store(true);
        // TearDown also runs after a skip or a failed assertion in SetUp, when one or both threads
        // were never started; joining such a thread would throw.
        if (poller_.joinable())
            poller_.join();
        if (loop_.joinable()) {
            NicServerStop();
            loop_.join();
        }
        log_.reset();
    }
    // The status code and body curl got.
    static std::string curl(const std::string &args)
    {
        // The -w format appends a blank and the status to the body, so a good answer reads
        // `{"ok":1} 200`.
        std::string out;
        run("curl -s -m 10 -w ' %{http_code}' " + args + " 2>&1", &out);
        return out;
    }
    CredentialHash user_{}, admin_{};
    std::unique_ptr<LogCapture> log_;
    std::thread loop_, poller_;
    std::atomic<bool> stop_{false};
};

} // namespace

TEST_F(HttpLiveTest, CurlDigest)
{
    // The opening shell quote stays unclosed here; each call adds its query, if any, and the
    // closing quote.
    const std::string url = "'http://127.0.0.1:4444/api/network.json";
    // A refusal's body is the page a browser shows: only its status counts here.
    auto refused = [](const std::string &answer) {
        return answer.rfind("<!DOCTYPE html>", 0) == 0 && answer.ends_with("</html>\n 401");
    };
    EXPECT_TRUE(refused(curl(url + "'")));
    EXPECT_EQ(curl("--digest -u admin:apw " + url + "'"), "{\"ok\":1} 200");
    EXPECT_TRUE(refused(curl("--digest -u user:upw " + url + "?x=1,2'"))) << "a write needs the admin password";
    EXPECT_EQ(curl("--digest -u admin:apw " + url + "?x=1,2'"), "{\"ok\":1} 200");
    // Unlike x=1,2 above, pos=3 does not count as a write, so the user password is enough.
    EXPECT_EQ(curl("--digest -u user:upw " + url + "?pos=3'"), "{\"ok\":1} 200");
    EXPECT_TRUE(refused(curl("--digest -u admin:wrong " + url + "'")));
}

TEST_F(HttpLiveTest, PythonUrllibDigest)
{
    std::string out;
    int rc = run("/usr/bin/python3 -c '"
                 "import urllib.request as u\n"
                 "m = u.HTTPPasswordMgrWithDefaultRealm()\n"
                 "m.add_password(None, \"http://127.0.0.1:4444/\", \"user\", \"upw\")\n"
                 "o = u.build_opener(u.HTTPDigestAuthHandler(m))\n"
                 "r = o.open(\"http://127.0.0.1:4444/api/module.json\", timeout=10)\n"
                 "print(r.status, r.read().decode())\n"
                 "' 2>&1",
                 &out);
    // urllib raises on a 401, so a failed login ends Python with a nonzero code and its traceback
    // in out.
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "200 {\"ok\":1}\n");
}
