// The two callback pages through the HTTP server, against a client that
// drains a few bytes per poll: cbdata.txt in each of its forms is the same
// whatever the drain, and testcb.txt follows the callback it watches, ends
// with the text of the state the engine left, and lets go of the engine
// when its client leaves.
#include "http_support.h"
#include "httpsupport/attrs.h"
#include "oslib/nic_os.h"
#include "qhttpsrv/specialpages.h"
#include "qhub/callback.h"
#include "qhub/cbpages.h"
#include "qhub/cbreply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace httptest;

namespace {

class CallbackPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetServer();
        SpecialPagesInstall();
        callbackInit();
        callbackPagesInstall();
        cbDataClear();
        setUrl("");
    }

    static void setUrl(const char *url)
    {
        CallbackSettingsGuard g;
        memset(networkAttrs.p.callbackUrl, 0, sizeof networkAttrs.p.callbackUrl);
        strcpy(networkAttrs.p.callbackUrl, url);
    }

    static std::string bodyOf(const std::string &out)
    {
        size_t end = out.find("\r\n\r\n");
        return end == std::string::npos ? "<no header>" : out.substr(end + 4);
    }

    // One request on a connection of its own; the connection is then
    // given back, so that a table of cases does not run out of channels.
    std::string body(const std::string &path, size_t drain)
    {
        Client c;
        std::string out = bodyOf(talk(c, "GET " + path + " HTTP/1.1\r\n\r\n", drain));
        c.hangUp();
        talk(c, "");
        NicChanTableLock();
        NicChanPurge();
        NicChanTableUnlock();
        return out;
    }

    static HttpReq *pendingWatcher()
    {
        qLockGuard g(cbState.lock);
        return cbState.pendingWatcher;
    }

    // What the engine does when the callback the page waits for starts.
    static void engineTakesWatcher()
    {
        qLockGuard g(cbState.lock);
        cbState.watcher = cbState.pendingWatcher;
        cbState.pendingWatcher = nullptr;
    }

    // ... and when it lets the page go, leaving the engine in state.
    static void engineLetsGo(int state)
    {
        qLockGuard g(cbState.lock);
        cbState.watcher = nullptr;
        callbackSetState(state);
    }
};

} // namespace

TEST_F(CallbackPages, DataPageFormsAreTheSameForEveryDrain)
{
    std::vector<std::string> items = {"/api/files.json", "/logs.txt"};
    std::string two = "\"/api/files.json\",\"/logs.txt\"";
    // Near the list's size: more than the connection's send buffer holds.
    std::vector<std::string> many;
    std::string manyText;
    for (int i = 0; manyText.size() + 100 < CBDATA_MAX; i++) {
        many.push_back(std::string(90, char('a' + i % 26)) + std::to_string(i));
        manyText += (manyText.empty() ? "\"" : ",\"") + many.back() + "\"";
    }
    struct Case {
        uint8_t encoding;
        const char *query;
        const std::vector<std::string> *items;
        std::string page;
    } cases[] = {
        {CB_ENC_JSON_ARRAY, "", nullptr, "[]"},
        {CB_ENC_JSON_ARRAY, "", &items, "[" + two + "]\r\n"},
        {CB_ENC_TESSA_API, "", &items, "[" + two + "]\r\n"},
        {CB_ENC_TESSA_API_JZON, "", &many, "[" + manyText + "]\r\n"},
        {CB_ENC_JSON, "", nullptr, "{}"},
        {CB_ENC_JSON, "?n=0", &items, two + "\r\n"},
        {CB_ENC_JSON, "?n=2", &items, "[" + two + "]\r\n"},
        {CB_ENC_JSON, "?n=2", nullptr, "[]"},
        {CB_ENC_JSON, "", &many, manyText + "\r\n"},
        {CB_ENC_FORM, "", nullptr, ""},
        {CB_ENC_CSV, "", &items, two},
        {CB_ENC_INFLUXDB, "", &many, manyText},
    };
    for (const Case &c : cases) {
        cbDataClear();
        if (c.items) {
            for (const std::string &item : *c.items)
                ASSERT_EQ(cbDataAdd(item.data(), item.size()), 1);
        }
        networkAttrs.p.callbackEncoding = c.encoding;
        for (size_t drain : {0u, 1u, 7u, 31u, 200u}) {
            SCOPED_TRACE("encoding " + std::to_string(c.encoding) + c.query + " drained " + std::to_string(drain));
            EXPECT_EQ(body(std::string("/cbdata.txt") + c.query, drain), c.page);
        }
    }
}

TEST_F(CallbackPages, TestPageAnswersAtOnceWhenNoCallbackCanRun)
{
    EXPECT_EQ(body("/testcb.txt", 0), "Bad URL");
    // The network readiness words are 0 until the listeners are up.
    setUrl("http://127.0.0.1:18080/cb");
    EXPECT_EQ(body("/testcb.txt", 3), "No net");
    EXPECT_EQ(pendingWatcher(), nullptr);
    // "?w..." schedules a test callback 10 s ahead and answers nothing.
    networkAttrs.callbackMaxDelaySec = 600;
    uint32_t before = callbackNowSec();
    EXPECT_EQ(body("/testcb.txt?wait", 0), "");
    EXPECT_TRUE(callbackStateFlags.load() & CBF_TEST);
    uint32_t last = callbackLastRunSec();
    EXPECT_GE(last, before + 10 - 600);
    EXPECT_LE(last, callbackNowSec() + 10 - 600);
}

TEST_F(CallbackPages, TestPageFollowsTheCallbackItAbortedToItsEnd)
{
    setUrl("http://127.0.0.1:18080/cb");
    struct Case {
        int endState;
        const char *ending;
    } cases[] = {
        {CB_MQTT_PUBLISH, "Connected to MQTT Broker"},
        {CB_WS_ACTIVE, "Connected to WebSocket"},
        {CB_IDLE, "\r\n[Connection closed]\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ending);
        callbackSetState(CB_REPLY_BODY);
        Client client;
        std::string out = talk(client, "GET /testcb.txt HTTP/1.1\r\n\r\n");
        // The running callback is aborted; the page waits for the next one.
        ASSERT_NE(pendingWatcher(), nullptr);
        EXPECT_EQ(bodyOf(out), "");
        engineTakesWatcher();
        const char reply[] = "reply of the server\n";
        EXPECT_EQ(callbackWatcherPut(reply, uint16_t(strlen(reply))), strlen(reply));
        out += talk(client, "");
        EXPECT_FALSE(client.closedByServer());
        engineLetsGo(c.endState);
        out += talk(client, "");
        EXPECT_EQ(bodyOf(out), std::string(reply) + c.ending);
    }
}

TEST_F(CallbackPages, ClientLeavingTheTestPageReleasesTheEngine)
{
    setUrl("http://127.0.0.1:18080/cb");
    for (bool started : {false, true}) {
        SCOPED_TRACE(started ? "while watching" : "while waiting for the next callback");
        callbackSetState(CB_REPLY_BODY);
        {
            Client client;
            talk(client, "GET /testcb.txt HTTP/1.1\r\n\r\n");
            ASSERT_NE(pendingWatcher(), nullptr);
            if (started)
                engineTakesWatcher();
            client.hangUp();
            talk(client, "");
        }
        qLockGuard g(cbState.lock);
        EXPECT_EQ(cbState.watcher, nullptr);
        EXPECT_EQ(cbState.pendingWatcher, nullptr);
    }
    // With no watcher the engine's writes go nowhere.
    EXPECT_EQ(callbackWatcherPut("x", 1), 0);
    EXPECT_EQ(callbackWatcherRoom(), 0xFFFF);
}
