// Commands in a callback server's reply: the same stores whatever the
// pieces the reply arrives in, the commands that stop the parse for the
// engine, and the bounds of the reply cache and the cbdata list; and the
// command state's time rules over a socket pair with a test clock.
#include "qhub/cbreply.h"

#include "callback_rig.h"
#include "qhash_fixture.h"
#include "qhub/lo0client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qhashtest;

namespace {

class CallbackReply : public HashFixture {
protected:
    void SetUp() override
    {
        HashFixture::SetUp();
        replyCacheClear();
        cbDataClear();
        cbReplyParserReset(&parser);
    }

    // Feeds text in pieces of size bytes; returns the commands that
    // stopped the feed, with the bytes consumed before each.
    std::vector<CbReplyCommand> feed(const std::string &text, size_t size)
    {
        std::vector<CbReplyCommand> out;
        size_t i = 0;
        while (i < text.size()) {
            size_t n = std::min(size, text.size() - i);
            CbReplyCommand cmd{};
            size_t used = cbReplyFeed(&parser, text.data() + i, n, &cmd);
            EXPECT_LE(used, n);
            i += used;
            if (cmd.action != CB_REPLY_NONE)
                out.push_back(cmd);
            else
                EXPECT_EQ(used, n);
        }
        return out;
    }

    static std::string list()
    {
        char buf[CBDATA_MAX + 8];
        uint16_t n = cbDataCopy(0, buf, sizeof buf);
        return std::string(buf, n);
    }

    CbReplyParser parser{};
};

const std::string LONG_TEXT(300, 'x');

} // namespace

TEST_F(CallbackReply, StoresAreTheSameForEverySplitOfTheReply)
{
    qHashRef hub = ref(hubSerialNumber);
    const std::string reply = "OK, values taken\n"
                              "@TessaAPI:+/api/files.json\n"
                              "@TessaAPI:+/logs.txt\r\n" // the CR belongs to the text
                              "@TessaAPI:+/api/files.json\n"
                              "@TessaAPI:#" +
                              std::string(hubSerialNumber) +
                              "/1.2.3\n"
                              "@TessaAPI:#neverSeenKey/x\n"
                              "@TessaAPI:#" +
                              std::string(hubSerialNumber) +
                              "/value-longer-than-21-chars\n"
                              "@TessaAPI:+" +
                              LONG_TEXT +
                              "\n"
                              "x@TessaAPI:+notAtLineStart\n"
                              "@TessaAPI:+/api.json"; // no line feed: not complete
    for (size_t size : {size_t(1), size_t(2), size_t(7), size_t(64), size_t(239), size_t(600)}) {
        SCOPED_TRACE(size);
        TearDown();
        SetUp();
        EXPECT_TRUE(feed(reply, size).empty());
        EXPECT_EQ(list(), "\"/api/files.json\",\"/logs.txt\r\"");
        ASSERT_EQ(replyCacheCount(), 1);
        ReplyCacheRow row{};
        ASSERT_TRUE(replyCacheFind(hub, &row));
        EXPECT_EQ(std::string(row.data, row.length), "1.2.3");
    }
    // A key the hub does not know is not added to the string table.
    EXPECT_EQ(qHashLookupString("neverSeenKey"), -1);
}

TEST_F(CallbackReply, CommandsThatNeedTheEngineStopAfterTheirLine)
{
    struct Case {
        const char *line;
        uint8_t action;
        const char *request;
        uint32_t forward;
    } cases[] = {
        {"@TessaAPI:#!\n", CB_REPLY_RERUN, "", 0},
        {"@TessaAPI:GET /api/module.json?luminosity=20\n", CB_REPLY_REQUEST,
         "GET /api/module.json?luminosity=20\r\n\r\n", 0},
        {"@TessaAPI:GET /api/module.json\r\n", CB_REPLY_REQUEST, "GET /api/module.json\r\r\n\r\n", 0},
        {"@TessaAPI:POST /upload.html 120:boundary42\n", CB_REPLY_REQUEST,
         "POST /upload.html\r\nContent-Type: multipart/form-data, boundary=boundary42\r\n\r\n", 120},
        {"@TessaAPI:POST /api/module.json?x=1\n", CB_REPLY_REQUEST, "POST /api/module.json?x=1\r\n\r\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        std::string text = std::string("first line\n") + c.line + "body that follows";
        CbReplyCommand cmd{};
        size_t used = cbReplyFeed(&parser, text.data(), text.size(), &cmd);
        EXPECT_EQ(cmd.action, c.action);
        EXPECT_EQ(used, text.find("body that follows"));
        EXPECT_EQ(std::string(cmd.request, cmd.requestLength), c.request);
        EXPECT_EQ(cmd.forwardLength, c.forward);
        EXPECT_FALSE(cmd.tooLong);
    }
    // A request that could not fit the loopback's request FIFO is marked.
    TearDown();
    SetUp();
    std::string longPath = "@TessaAPI:POST /" + std::string(200, 'p') + " 10:" + std::string(20, 'b') + "\n";
    CbReplyCommand cmd{};
    cbReplyFeed(&parser, longPath.data(), longPath.size(), &cmd);
    EXPECT_EQ(cmd.action, CB_REPLY_REQUEST);
    EXPECT_TRUE(cmd.tooLong);
}

TEST_F(CallbackReply, RerunCounterFreezesTheCacheOnTheFifthInARow)
{
    qHashRef hub = ref(hubSerialNumber);
    for (int i = 1; i <= REPLY_RERUN_LIMIT; ++i) {
        replyCachePut(hub, "1.0", 3);
        feed("@TessaAPI:#!\n", 100);
        EXPECT_EQ(replyCacheCount(), 0);
        EXPECT_EQ(replyCacheRerunCount(), i);
        EXPECT_FALSE(replyCacheFrozen());
    }
    feed("@TessaAPI:#=\n", 100);
    EXPECT_EQ(replyCacheRerunCount(), 0);
    for (int i = 0; i <= REPLY_RERUN_LIMIT; ++i)
        feed("@TessaAPI:#!\n", 100);
    EXPECT_TRUE(replyCacheFrozen());
    EXPECT_EQ(replyCachePut(hub, "1.0", 3), 0);
    feed("@TessaAPI:#" + std::string(hubSerialNumber) + "/2.0\n", 100);
    EXPECT_EQ(replyCacheCount(), 0);
}

TEST_F(CallbackReply, CacheReplacesKnownKeysAndFreezesAtTheFirstKeyTooMany)
{
    std::vector<qHashRef> keys;
    for (int i = 0; i <= REPLY_CACHE_ROWS; ++i)
        keys.push_back(ref(("key" + std::to_string(i)).c_str()));
    for (int i = 0; i < REPLY_CACHE_ROWS; ++i)
        ASSERT_EQ(replyCachePut(keys[size_t(i)], "v", 1), 1);
    EXPECT_EQ(replyCachePut(keys[0], "replaced", 8), 1);
    EXPECT_EQ(replyCacheCount(), REPLY_CACHE_ROWS);
    ReplyCacheRow row{};
    ASSERT_TRUE(replyCacheRow(0, &row));
    EXPECT_EQ(std::string(row.data, row.length), "replaced");
    EXPECT_EQ(replyCachePut(keys[REPLY_CACHE_ROWS], "last", 4), 1);
    EXPECT_TRUE(replyCacheFrozen());
    ASSERT_EQ(replyCacheCount(), 1);
    ASSERT_TRUE(replyCacheRow(0, &row));
    EXPECT_EQ(row.key, keys[REPLY_CACHE_ROWS]);
}

TEST_F(CallbackReply, CbdataListStaysWithinItsSizeAndIsWalkedItemByItem)
{
    std::string item(1000, 'a');
    for (char c : {'a', 'b', 'c', 'd'}) {
        item.assign(1000, c);
        EXPECT_EQ(cbDataAdd(item.data(), item.size()), 1);
    }
    size_t before = cbDataLength();
    std::string big(CBDATA_MAX - before + 1, 'e');
    EXPECT_EQ(cbDataAdd(big.data(), big.size()), 0);
    EXPECT_EQ(cbDataLength(), before);
    EXPECT_EQ(cbDataAdd("f", 1), 1);
    EXPECT_LE(cbDataLength(), CBDATA_MAX + 3);

    cbDataClear();
    cbDataAdd("/api/files.json", 15);
    cbDataAdd("a\"b", 3);
    cbDataAdd("/logs.txt", 9);
    std::vector<std::string> items;
    char out[64];
    for (uint16_t cursor = 0; cbDataNext(&cursor, out, sizeof out);)
        items.push_back(out);
    EXPECT_EQ(items, (std::vector<std::string>{"/api/files.json", "a\"b", "/logs.txt"}));
}

namespace {

// The engine reading a plain reply body; the test plays the callback
// server. Nothing serves lo0 here: a command's request stays unanswered.
class CommandState : public cbtest::CallbackRig {
protected:
    void SetUp() override
    {
        CallbackRig::SetUp();
        callbackInstallReplyHooks();
        begin("http://server/cb", CB_REPLY_BODY);
    }
};

} // namespace

TEST_F(CommandState, EndsWhenTheAnswerOrTheBodyStallsAndWithinTheReplysTime)
{
    struct Case {
        const char *what;
        std::string reply;
        // Each step: milliseconds that pass, then the bytes the server sends.
        std::vector<std::pair<uint32_t, std::string>> steps;
        const char *error;
    } cases[] = {
        // The hub's own answer must be complete in its time after the request.
        {"unanswered request",
         "@TessaAPI:GET /api.json\n",
         {{CB_COMMAND_TIMEOUT_MS - 500, ""}, {1000, ""}},
         "Callback: localhost timeout"},
        // Bytes of the forwarded body keep it going; a stop fails as a
        // stalled reply.
        {"stalled body",
         "@TessaAPI:POST /upload.html 1000:B\n0123456789",
         {{CB_COMMAND_TIMEOUT_MS - 500, "abc"}, {CB_COMMAND_TIMEOUT_MS - 500, ""}, {1000, ""}},
         "Callback: timeout reading body"},
        // However the body trickles in, the reply has its whole time.
        {"trickled body",
         "@TessaAPI:POST /upload.html 1000:B\n0",
         {{15000, "1"}, {15000, "2"}, {15000, "3"}, {14000, "4"}, {2000, "5"}},
         "Callback: reply too long"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peerSends(c.reply);
        turn();
        ASSERT_EQ(callbackGetState(), CB_REPLY_COMMAND);
        for (size_t i = 0; i < c.steps.size(); i++) {
            EXPECT_EQ(callbackGetState(), CB_REPLY_COMMAND) << "before step " << i;
            EXPECT_FALSE(logged(c.error));
            nettest::advanceClockMs(c.steps[i].first);
            if (!c.steps[i].second.empty())
                peerSends(c.steps[i].second);
            turn();
        }
        EXPECT_TRUE(logged(c.error)) << httptest::logText();
        EXPECT_EQ(callbackGetState(), CB_IDLE);
        // lo0 was let go: the next case's command gets it.
        newConnection();
        begin("http://server/cb", CB_REPLY_BODY);
    }
}

TEST_F(CommandState, AbortedCommandLetsGoOfLo0)
{
    // The request's body is still coming when the callback is aborted (the
    // test page): the next callback's command must find lo0 free.
    peerSends("@TessaAPI:POST /upload.html 1000:B\n0123456789");
    turn();
    ASSERT_EQ(callbackGetState(), CB_REPLY_COMMAND);
    callbackAbortFor(nullptr);
    turn();
    EXPECT_TRUE(logged("Callback: user abort")) << httptest::logText();
    ASSERT_EQ(callbackGetState(), CB_IDLE);
    EXPECT_NE(NicLoop(NIC_LO0)->state.load(), LOOP_OPEN);
    newConnection();
    begin("http://server/cb", CB_REPLY_BODY);
    peerSends("@TessaAPI:GET /api.json\n");
    turn();
    EXPECT_EQ(callbackGetState(), CB_REPLY_COMMAND);
    EXPECT_FALSE(logged("lo0 busy")) << httptest::logText();
}
