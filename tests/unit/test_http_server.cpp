// The request machine against raw request bytes: exact answers, limits,
// keep-alive, time-outs on a frozen clock, resumable output under any
// drain size, and the query and form helpers.
#include "http_support.h"
#include "oslib/hublog.h"
#include "oslib/nic_os_internal.h"
#include "oslib/testseams.h"
#include "qfs/osfile.h"
#include "qhub/vxi11.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace httptest;

namespace {

uint32_t crc32Of(const std::string &s)
{
    uint32_t reg = 0xFFFFFFFF;
    for (unsigned char c : s) {
        reg ^= c;
        for (int k = 0; k < 8; k++)
            reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1)));
    }
    return ~reg;
}

std::string hex(uint32_t v)
{
    char buf[12];
    snprintf(buf, sizeof buf, "%X", v);
    return buf;
}

const std::string HELLO = "hello\n";
const std::string INDEX = "<p>index</p>";

std::string numberedBody(size_t size)
{
    std::string s;
    for (int i = 0; s.size() < size; i++)
        s += std::to_string(i) + ",";
    return s.substr(0, size);
}

// Longer than the send FIFO holds, and of odd length: its answer is still
// being written while its client reads.
std::string bigBody() { return numberedBody(3 * NIC_TX_FIFO_SIZE + 1); }

std::string lengthHead(const std::string &body)
{
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetServer();
        installFakeApi();
        put("a.txt", HELLO);
        put("index.html", INDEX);
        put("big.bin", bigBody());
        put("pic.png.gz", "GZ");
        root = dir.path();
        const char *roots[] = {root.c_str()};
        OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
    }
    void put(const std::string &name, const std::string &content)
    {
        FILE *f = fopen(dir.file(name).c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    static std::string fileHead(const std::string &body, const char *type, const char *version = "HTTP/1.1")
    {
        std::string h = std::string(version) +
                        " 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\n"
                        "ETag: " +
                        hex(crc32Of(body)) + "\r\n";
        if (type)
            h += std::string("Content-Type: ") + type + "\r\n";
        return h;
    }
    nettest::TempDir dir;
    std::string root;
};

const char CLOSE_404[] = "HTTP/1.1 404 Not found\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
const char CLOSE_400[] = "HTTP/1.1 400 Bad Request\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
const char CLOSE_414[] = "HTTP/1.1 414 Bad URI\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";

} // namespace

TEST_F(HttpServerTest, RawRequestsGetTheirExactAnswers)
{
    const std::string text = "Content-Type: text/plain\r\n";
    const std::string json = "Content-Type: application/json; charset=iso-8859-1\r\n";
    const std::string api = "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\n";
    struct Case {
        const char *what;
        std::string request;
        std::string answer;
        bool kept;
    } cases[] = {
        {"root redirects to the default page", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 302 Found\r\nAccess-Control-Allow-Origin: *\r\nLocation: /index.html\r\nConnection: close\r\n\r\n",
         false},
        {"a trailing slash is dropped", "GET /api/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 302 Found\r\nAccess-Control-Allow-Origin: *\r\nLocation: /api\r\nConnection: close\r\n\r\n", false},
        {"the redirect target cannot split the header", "GET /a%0d%0aSet-Cookie:x/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 302 Found\r\nAccess-Control-Allow-Origin: *\r\nLocation: /a%0D%0ASet-Cookie:x\r\n"
         "Connection: close\r\n\r\n",
         false},
        {"unknown path", "GET /nothing.html HTTP/1.1\r\nHost: h\r\n\r\n", CLOSE_404, false},
        {"an encoded NUL would cut the name", "GET /a.txt%00.html HTTP/1.1\r\n\r\n", CLOSE_400, false},
        {"an encoded control byte", "GET /a.txt%01 HTTP/1.1\r\n\r\n", CLOSE_400, false},
        {"an encoded NUL in an /api path", "GET /api/module.json%00x HTTP/1.1\r\n\r\n", CLOSE_400, false},
        {"unknown method", "PUT /a.txt HTTP/1.1\r\n\r\n", CLOSE_400, false},
        {"a file, kept alive", "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n",
         fileHead(HELLO, "text/plain") + "Content-Length: 6\r\n\r\n" + HELLO, true},
        {"a file in HTTP/1.0", "GET /a.txt HTTP/1.0\r\n\r\n",
         fileHead(HELLO, "text/plain", "HTTP/1.0") + "Connection: close\r\n\r\n" + HELLO, false},
        {"Connection: close", "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n",
         fileHead(HELLO, "text/plain") + "Connection: close\r\n\r\n" + HELLO, false},
        {"a stored .gz twin", "GET /pic.png HTTP/1.1\r\n\r\n",
         fileHead("GZ", "image/png") + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\nGZ", true},
        {"simple mode has no status line", "GET /a.txt\r\n\r\n", "OK\r\nContent-Length: 6\r\n\r\n" + HELLO, true},
        {"simple-mode terse request", "GET /api/module.json&.\r\n\r\n", "0K\r\n\r\n\r\n", true},
        {"terse request over HTTP/1.1", "GET /api/module.json&. HTTP/1.1\r\n\r\n", api + "Content-Length: 0\r\n\r\n",
         true},
        {"an /api node", "GET /api/module.json?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
         api + json + "Connection: close\r\n\r\n{\"ok\":1}", false},
        {"header names are compared without case", "GET /a.txt HTTP/1.1\r\nCONNECTION: close\r\n\r\n",
         fileHead(HELLO, "text/plain") + "Connection: close\r\n\r\n" + HELLO, false},
        {"no blank after the colon", "GET /a.txt HTTP/1.1\r\nConnection:close\r\n\r\n",
         fileHead(HELLO, "text/plain") + "Connection: close\r\n\r\n" + HELLO, false},
        {"Content-Length of ten digits", "POST /api/x HTTP/1.1\r\nContent-Length: 1234567890\r\n\r\n", CLOSE_400,
         false},
        {"Connection value of 24 characters", "GET /a.txt HTTP/1.1\r\nConnection: 123456789012345678901234\r\n\r\n",
         CLOSE_400, false},
    };
    for (const Case &c : cases) {
        resetServer();
        installFakeApi();
        const char *roots[] = {root.c_str()};
        OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
        Client client;
        EXPECT_EQ(talk(client, c.request), c.answer) << c.what;
        EXPECT_EQ(client.closedByServer(), !c.kept) << c.what;
    }
}

TEST_F(HttpServerTest, BadRequestsAreLoggedWithTheirTexts)
{
    struct Case {
        std::string request;
        std::string answer;
        std::string logged;
    } cases[] = {
        {"DELETE /x HTTP/1.1\r\n\r\n", CLOSE_400, "DELETE?\nBad request\n"},
        {"VERYLONGMETHOD /x HTTP/1.1\r\n\r\n", CLOSE_400, "VERYLONG?\nBad request\n"},
        {"\x01\x02 /x HTTP/1.1\r\n\r\n", CLOSE_400, "Bad request\n"},
        {"GET " + std::string(199, 'p') + "\r\n\r\n", CLOSE_414, "R2!"},
        {"GET /" + std::string(700, 'p'), CLOSE_414, "R1!"},
        {"GET /a HTTP/1.1\r\nContent-Length: 12345678901\r\n\r\n", CLOSE_400, "Bad content length\n"},
        {"GET /a HTTP/1.1\r\nConnection: " + std::string(30, 'c') + "\r\n\r\n", CLOSE_400, "Bad connection header\n"},
    };
    for (const Case &c : cases) {
        resetServer();
        Client client;
        std::string before = logText();
        EXPECT_EQ(talk(client, c.request), c.answer) << c.logged;
        EXPECT_EQ(logText().substr(before.size()), c.logged);
    }
}

TEST_F(HttpServerTest, LineLimitsAre198CharactersAfterTheMethod)
{
    // "/a.txt?" + padding + " HTTP/1.1" of exactly 198 characters.
    std::string target = "/a.txt?" + std::string(198 - 7 - 9, 'q');
    std::string line = target + " HTTP/1.1";
    ASSERT_EQ(line.size(), 198u);
    Client ok;
    EXPECT_EQ(talk(ok, "GET " + line + "\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
    resetServer();
    Client refused;
    EXPECT_EQ(talk(refused, "GET " + target + "q HTTP/1.1\r\n\r\n"), CLOSE_414);
}

TEST_F(HttpServerTest, OverLongHeaderLinesAreDroppedAndTheRequestGoesOn)
{
    Client client;
    std::string answer =
        talk(client, "GET /a.txt HTTP/1.1\r\nX-Big: " + std::string(2000, 'z') + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer, fileHead(HELLO, "text/plain") + "Connection: close\r\n\r\n" + HELLO);
}

TEST_F(HttpServerTest, KeptConnectionsServePipelinedRequestsInOrder)
{
    Client client;
    std::string one = fileHead(HELLO, "text/plain") + "Content-Length: 6\r\n\r\n" + HELLO;
    std::string two = fileHead(INDEX, "text/html") + "Content-Length: 12\r\n\r\n" + INDEX;
    EXPECT_EQ(talk(client, "GET /a.txt HTTP/1.1\r\n\r\nGET /index.html HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n\r\n"),
              one + two + CLOSE_404);
}

TEST_F(HttpServerTest, SameBytesWhateverTheClientDrainsPerTurn)
{
    apiBody = std::string(3000, 'j') + "end";
    const std::string requests[] = {
        "GET /big.bin HTTP/1.1\r\n\r\nGET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET /api.json HTTP/1.1\r\n\r\n",
        "GET /nothing HTTP/1.1\r\n\r\n",
    };
    for (const std::string &request : requests) {
        resetServer();
        installFakeApi();
        apiBody = std::string(3000, 'j') + "end";
        const char *roots[] = {root.c_str()};
        OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
        Client whole;
        std::string reference = talk(whole, request);
        ASSERT_GT(reference.size(), 60u);
        for (size_t k : {1, 7, 64, 127, 333}) {
            resetServer();
            installFakeApi();
            apiBody = std::string(3000, 'j') + "end";
            OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
            Client slow;
            EXPECT_EQ(talk(slow, request, k, 8), reference) << "k=" << k << " " << request.substr(0, 20);
        }
    }
}

TEST_F(HttpServerTest, KeptConnectionIdleFor8000msIsClosed)
{
    Client client;
    talk(client, "GET /a.txt HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(client.closedByServer());
    nettest::advanceClockMs(7999);
    HttpServerPoll();
    ASSERT_FALSE(client.closedByServer());
    EXPECT_EQ(talk(client, "GET /x HTTP/1.1\r\n\r\n"), CLOSE_404) << "served after 7999 ms";

    resetServer();
    const char *roots[] = {root.c_str()};
    OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
    Client idle;
    talk(idle, "GET /a.txt HTTP/1.1\r\n\r\n");
    nettest::advanceClockMs(8000);
    HttpServerPoll();
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_EQ(idle.take(), "");
}

TEST_F(HttpServerTest, StalledRequestIsClosedUnansweredAfter45s)
{
    Client client;
    EXPECT_EQ(talk(client, "GET /a.txt HTTP/1.1\r\nHost: h"), "");
    nettest::advanceClockMs(44999);
    HttpServerPoll();
    EXPECT_FALSE(client.closedByServer());
    nettest::advanceClockMs(1);
    HttpServerPoll();
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(client.take(), "");
}

// However steadily its lines come, a request head has the time of a
// request line alone, counted from its first byte: then the connection is
// closed unanswered.
TEST_F(HttpServerTest, AHeadTrickledLineByLineIsCutAtTheHeadLimit)
{
    struct Case {
        const char *what;
        std::string before; // answered first on the same connection
        std::string start;
        std::string piece; // one more every 7 s
    } cases[] = {
        {"header lines", "", "GET /a.txt HTTP/1.1\r\n", "X-Pad: 1\r\n"},
        {"a request line in pieces", "", "GET /a", "a"},
        {"the next request on a kept connection", "GET /a.txt HTTP/1.1\r\n\r\n", "GET /index.html HTTP/1.1\r\n",
         "X-Pad: 1\r\n"},
    };
    const char *roots[] = {root.c_str()};
    for (const Case &k : cases) {
        resetServer();
        OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
        Client client;
        if (!k.before.empty()) {
            ASSERT_FALSE(talk(client, k.before).empty()) << k.what;
            nettest::advanceClockMs(7000); // the limit counts from the next request's first byte
        }
        client.send(k.start);
        client.feed();
        HttpServerPoll();
        uint32_t t = 0;
        for (; t + 7000 < HTTP_HEAD_TIMEOUT_MS; t += 7000) {
            nettest::advanceClockMs(7000);
            client.send(k.piece);
            client.feed();
            HttpServerPoll();
            ASSERT_FALSE(client.closedByServer()) << k.what << " at " << t + 7000 << " ms";
        }
        nettest::advanceClockMs(HTTP_HEAD_TIMEOUT_MS - t - 1);
        HttpServerPoll();
        EXPECT_FALSE(client.closedByServer()) << k.what;
        nettest::advanceClockMs(1);
        HttpServerPoll();
        EXPECT_TRUE(client.closedByServer()) << k.what;
        EXPECT_EQ(client.take(), "") << k.what;
    }
}

namespace {

// The network server's word that a connection waits in its lobby, set
// for one test.
struct ConnectionWaiting {
    ConnectionWaiting() { NicServerSetConnectionWaitingForTest(true); }
    ~ConnectionWaiting() { NicServerSetConnectionWaitingForTest(false); }
};

int slotsHeld()
{
    int held = 0;
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
        held += httpReqs[i].handle.load() != STRYM_NONE;
    return held;
}

} // namespace

// Every slot is held by a client that is not being answered: a kept
// connection between requests, or a head trickling in. A connection
// waiting for a slot gets the one of the client that has waited longest,
// one at a time, and is served; nothing is closed while none waits.
TEST_F(HttpServerTest, AWaitingConnectionTakesTheSlotOfTheLongestWaitingClient)
{
    const std::string hello = fileHead(HELLO, "text/plain") + "Content-Length: 6\r\n\r\n" + HELLO;
    for (bool idleFirst : {true, false}) {
        resetServer();
        const char *roots[] = {root.c_str()};
        OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT; i++) {
            clients.push_back(std::make_unique<Client>());
            if ((i % 2 == 0) == idleFirst)
                ASSERT_EQ(talk(*clients.back(), "GET /a.txt HTTP/1.1\r\n\r\n"), hello);
            else
                EXPECT_EQ(talk(*clients.back(), "GET /a.txt HTTP/1.1\r\nHost: h\r\n"), "");
            nettest::advanceClockMs(100);
        }
        ASSERT_EQ(slotsHeld(), 18);
        for (int i = 0; i < 3; i++)
            HttpServerPoll();
        for (auto &c : clients)
            ASSERT_FALSE(c->closedByServer()) << "closed with no connection waiting";

        ConnectionWaiting waiting;
        for (int i = 0; i < 3; i++)
            HttpServerPoll();
        for (size_t i = 0; i < clients.size(); i++)
            EXPECT_EQ(clients[i]->closedByServer(), i == 0) << "idle first " << idleFirst << ", client " << i;
        EXPECT_EQ(clients[0]->take(), "");
        Client next;
        EXPECT_EQ(talk(next, "GET /a.txt HTTP/1.1\r\n\r\n"), hello);
        // Still one waiting: the newcomer, now idle for the shortest time,
        // keeps its slot, and the next longest waiting gives way.
        HttpServerPoll();
        EXPECT_FALSE(next.closedByServer());
        for (size_t i = 1; i < clients.size(); i++)
            EXPECT_EQ(clients[i]->closedByServer(), i == 1) << "idle first " << idleFirst << ", client " << i;
    }
}

// A connection that sends its head within a second of its first byte, or
// its first byte within a second of its arrival, is not given up for a
// waiting one, however many wait. An RPC record still coming is a head by
// another name; a VXI-11 session that was answered is not.
TEST_F(HttpServerTest, AWaitingConnectionSparesHeadsAndNewcomersUnderASecond)
{
    using namespace std::string_literals;
    const std::string mark = "\x80\x00\x01\x00"s; // a record of 256 bytes announced
    struct Case {
        const char *what;
        std::string sent; // empty: nothing
        uint32_t ageMs;
        bool closed;
    } cases[] = {
        {"a head under way 0.9 s", "GET /a.txt HTTP/1.1\r\nHost: h\r\n", 900, false},
        {"a head under way 1 s", "GET /a.txt HTTP/1.1\r\nHost: h\r\n", 1000, true},
        {"a request line under way 0.9 s", "GET /a.tx", 900, false},
        {"a connection silent for 0.9 s", "", 900, false},
        {"a connection silent for 1 s", "", 1000, true},
        {"a record mark alone for 0.9 s", mark, 900, false},
        {"a record mark alone for 1 s", mark, 1000, true},
        {"a record under way for 1 s", "\x80\x00\x00\xc8"s + std::string(100, '\0'), 1000, true},
    };
    for (const Case &c : cases) {
        resetServer();
        vxiInstallHttpHooks();
        const char *roots[] = {root.c_str()};
        OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT; i++) {
            clients.push_back(std::make_unique<Client>());
            EXPECT_EQ(talk(*clients.back(), c.sent), "") << c.what;
        }
        ASSERT_EQ(slotsHeld(), 18) << c.what;
        nettest::advanceClockMs(c.ageMs);
        ConnectionWaiting waiting;
        for (int i = 0; i < 3; i++)
            HttpServerPoll();
        int closed = 0;
        for (auto &client : clients)
            closed += client->closedByServer();
        EXPECT_EQ(closed, c.closed ? 1 : 0) << c.what;
    }
}

// Every slot is held by a kept connection that is busy or was just
// answered: the oldest request's connection ends with an answer that says
// "Connection: close". One whose answer already went out as kept stays
// for its next answer, which says it; the others stay kept.
TEST_F(HttpServerTest, AWaitingConnectionEndsOneKeptConnectionAfterAnAnswer)
{
    const std::string big = bigBody();
    const std::string hello = fileHead(HELLO, "text/plain") + "Content-Length: 6\r\n\r\n" + HELLO;
    const std::string last = fileHead(HELLO, "text/plain") + "Connection: close\r\n\r\n" + HELLO;
    const size_t count = HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT;
    const char *roots[] = {root.c_str()};

    // Under way: slow readers of a long file.
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::string> got(count);
    for (size_t i = 0; i < count; i++) {
        clients.push_back(std::make_unique<Client>());
        clients.back()->send("GET /big.bin HTTP/1.1\r\n\r\n");
        clients.back()->feed();
        HttpServerPoll();
        got[i] = clients.back()->take(100);
        nettest::advanceClockMs(10);
    }
    {
        ConnectionWaiting waiting;
        for (int round = 0; round < 400; round++) {
            HttpServerPoll();
            for (size_t i = 0; i < count; i++)
                got[i] += clients[i]->take(300);
        }
        for (size_t i = 0; i < count; i++) {
            size_t head = got[i].find(lengthHead(big));
            ASSERT_NE(head, std::string::npos) << "client " << i;
            EXPECT_EQ(got[i].substr(head + lengthHead(big).size()), big) << "client " << i;
            EXPECT_FALSE(clients[i]->closedByServer()) << "client " << i << " was told its connection stays";
        }
        for (size_t i = 0; i < count; i++)
            EXPECT_EQ(talk(*clients[i], "GET /a.txt HTTP/1.1\r\n\r\n"), i == 0 ? last : hello) << "client " << i;
        for (size_t i = 0; i < count; i++)
            EXPECT_EQ(clients[i]->closedByServer(), i == 0) << "client " << i;
        EXPECT_EQ(slotsHeld(), 17);
    }

    // Between answers, each connection idle for less than a second.
    resetServer();
    OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
    clients.clear();
    for (size_t i = 0; i < count; i++) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_EQ(talk(*clients.back(), "GET /a.txt HTTP/1.1\r\n\r\n"), hello);
        nettest::advanceClockMs(10);
    }
    ConnectionWaiting waiting;
    for (int round = 0; round < 3; round++)
        HttpServerPoll();
    for (size_t i = 0; i < count; i++)
        ASSERT_FALSE(clients[i]->closedByServer()) << "client " << i << " closed between its answers";
    for (size_t i = 0; i < count; i++)
        EXPECT_EQ(talk(*clients[i], "GET /a.txt HTTP/1.1\r\n\r\n"), i == 0 ? last : hello) << "client " << i;
    for (size_t i = 0; i < count; i++)
        EXPECT_EQ(clients[i]->closedByServer(), i == 0) << "client " << i;
}

// Answers that last (the notification stream, an upload being received, a
// reply that ends with its connection) are never cut nor shortened for a
// waiting connection while their clients keep up: it waits for one of them
// to end.
TEST_F(HttpServerTest, AWaitingConnectionNeverCutsAStreamAnUploadOrAnAnswer)
{
    httpHooks.specialPageBody = [](HttpReq *r) {
        if (r->page != PAGE_UPLOAD)
            return int(REQ_STEP_AGAIN);
        r->state = REQ_MULTIPART;
        return int(REQ_STEP_MOVED);
    };
    httpHooks.parseBoundary = [](HttpReq *r, const char *) {
        strcpy(r->extra, "\r\n--xyz");
        return int(REQ_STEP_DONE);
    };
    httpHooks.multipartStep = [](HttpReq *) { return int(REQ_STEP_AGAIN); };
    httpHooks.notifStreamServe = [](HttpReq *) { return int(REQ_STEP_AGAIN); };
    struct Occupant {
        const char *request;
        int32_t state;
    } occupants[] = {
        {"GET /not.zqb HTTP/1.1\r\n\r\n", REQ_BODY},
        {"POST /upload.html HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=xyz\r\n"
         "Content-Length: 100000\r\n\r\n--xyz\r\n",
         REQ_MULTIPART},
        {"GET /big.bin HTTP/1.0\r\n\r\n", REQ_BODY},
        {"GET /logs.txt HTTP/1.1\r\n\r\n", REQ_BODY},
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT; i++) {
        clients.push_back(std::make_unique<Client>());
        clients.back()->send(occupants[i % 4].request);
        clients.back()->feed();
        HttpServerPoll();
        nettest::advanceClockMs(10);
    }
    int32_t states[HTTP_SLOT_COUNT];
    uint16_t flags[HTTP_SLOT_COUNT];
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++) {
        ASSERT_EQ(httpReqs[i].state, occupants[(i - HTTP_FIRST_TCP_SLOT) % 4].state) << "slot " << i;
        states[i] = httpReqs[i].state;
        flags[i] = httpReqs[i].flags;
    }
    ConnectionWaiting waiting;
    for (int round = 0; round < 20; round++)
        HttpServerPoll();
    for (size_t i = 0; i < clients.size(); i++) {
        EXPECT_FALSE(clients[i]->closedByServer()) << occupants[i % 4].request;
        // Nor does the network server count the stream and the upload
        // against their client's machine when it chooses whom to serve.
        EXPECT_EQ((nicChans[clients[i]->channel()].flags & NIC_F_SERVED) != 0, i % 4 < 2) << occupants[i % 4].request;
    }
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++) {
        EXPECT_EQ(httpReqs[i].state, states[i]) << "slot " << i;
        EXPECT_EQ(httpReqs[i].flags, flags[i]) << "slot " << i;
    }
}

TEST_F(HttpServerTest, ClientThatLeavesMidReplyFreesItsSlot)
{
    Client leaving;
    leaving.send("GET /big.bin HTTP/1.1\r\n\r\n");
    leaving.feed();
    for (int i = 0; i < 3; i++)
        HttpServerPoll();
    EXPECT_EQ(leaving.take(200).substr(0, 15), "HTTP/1.1 200 OK");
    HttpServerPoll();
    HttpReq *busy = nullptr;
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
        if (httpReqs[i].handle.load() != STRYM_NONE)
            busy = &httpReqs[i];
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->state, REQ_BODY);
    leaving.hangUp();
    HttpServerPoll();
    EXPECT_EQ(busy->handle.load(), STRYM_NONE);
    EXPECT_EQ(busy->state, REQ_NEW);
    Client next;
    EXPECT_EQ(talk(next, "GET /x HTTP/1.1\r\n\r\n"), CLOSE_404);
}

TEST_F(HttpServerTest, HalfClosedClientGetsWhatItAskedForAndNoWaitForTheRest)
{
    std::string hello = fileHead(HELLO, "text/plain") + "Content-Length: 6\r\n\r\n" + HELLO;
    std::string index = fileHead(INDEX, "text/html") + "Content-Length: 12\r\n\r\n" + INDEX;
    struct Case {
        const char *what;
        std::string sent;
        std::string answer;
    } cases[] = {
        {"a whole request", "GET /a.txt HTTP/1.1\r\n\r\n", hello},
        {"two pipelined requests", "GET /a.txt HTTP/1.1\r\n\r\nGET /index.html HTTP/1.1\r\n\r\n", hello + index},
        {"nothing", "", ""},
        {"half a request line", "GET /a.t", ""},
        {"a request without its blank line", "GET /a.txt HTTP/1.1\r\nHost: h\r\n", ""},
        {"a form body short of its length", "POST /api/network HTTP/1.1\r\nContent-Length: 17\r\n\r\na=1&na", ""},
    };
    for (const Case &k : cases) {
        apiCalls.clear();
        Client client;
        client.send(k.sent);
        client.feed();
        client.halfClose();
        std::string out;
        // No clock moves: an incomplete request is not left to its time-out.
        for (int i = 0; i < 20 && !client.closedByServer(); i++) {
            HttpServerPoll();
            out += client.take();
        }
        out += client.take();
        EXPECT_TRUE(client.closedByServer()) << k.what;
        if (!k.answer.empty()) {
            EXPECT_EQ(out, k.answer) << k.what;
        }
        // A field cut short by the end is not applied.
        for (const auto &call : apiCalls)
            EXPECT_EQ(call.query.find("na"), std::string::npos) << k.what;
        for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
            EXPECT_EQ(httpReqs[i].handle.load(), STRYM_NONE) << k.what << ": slot " << i;
    }
}

TEST_F(HttpServerTest, SlowReaderHoldsUpNobody)
{
    Client slow;
    slow.send("GET /big.bin HTTP/1.1\r\n\r\n");
    slow.feed();
    for (int i = 0; i < 5; i++)
        HttpServerPoll();
    Client quick;
    EXPECT_EQ(talk(quick, "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n"),
              fileHead(HELLO, "text/plain") + "Connection: close\r\n\r\n" + HELLO);
    // The stalled reader is let go once its deadline has passed.
    nettest::advanceClockMs(45000);
    HttpServerPoll();
    EXPECT_TRUE(slow.closedByServer());
}

TEST_F(HttpServerTest, FormFieldsEndAtTheirSeparatorOrTheEndOfTheBody)
{
    Client client;
    client.send("POST /api/network HTTP/1.1\r\nContent-Length: 17\r\n\r\n");
    client.feed();
    HttpServerPoll();
    // The body arrives a byte per turn.
    std::string out;
    for (char c : std::string("a=1&name=x%20y+z")) {
        client.send(std::string(1, c));
        client.feed();
        HttpServerPoll();
        out += client.take();
    }
    ASSERT_TRUE(apiCalls.size() >= 2);
    EXPECT_FALSE(client.closedByServer()) << "the last field waits for the 17th byte";
    client.send("!");
    out += talk(client, "");
    ASSERT_EQ(apiCalls.size(), 3u);
    EXPECT_EQ(apiCalls[0].query, "");
    EXPECT_EQ(apiCalls[1].query, "a=1");
    EXPECT_EQ(apiCalls[2].query, "name=x y z!");
    EXPECT_NE(out.find("{\"ok\":1}"), std::string::npos);
}

// The network thread adds received bytes at any time, also between the
// reader's search for a field's end and its count of what has arrived: a
// body completed in that moment must still be split at its separator, not
// taken whole as a name with an empty value.
TEST_F(HttpServerTest, AFormFieldCompletedWhileItIsReadKeepsItsValue)
{
    // The window is a few instructions wide: many rounds, each body
    // completed from another thread while this one polls.
    constexpr int ROUNDS = 200;
    for (int round = 0; round < ROUNDS; round++) {
        resetServer();
        installFakeApi();
        Client client;
        client.send("POST /api/module HTTP/1.1\r\nContent-Length: 13\r\n\r\nluminosity");
        client.feed();
        HttpServerPoll();
        ASSERT_EQ(apiCalls.size(), 1u) << "the query is applied once the header is out";
        feedWhilePolling(client, "=33", 100, [] { return apiCalls.size() >= 2; });
        ASSERT_EQ(apiCalls.size(), 2u) << "round " << round;
        ASSERT_EQ(apiCalls[1].query, "luminosity=33") << "round " << round;
    }
}

TEST_F(HttpServerTest, ALineCompletedAsTheBufferingFillsIsReadWhole)
{
    // Each head ends inside a line longer than the stream buffer, so that
    // the buffer is full when polled; the rest of the line comes from
    // another thread together with more header lines than the channel
    // FIFO holds. The line must be read as if it had come whole: no 414
    // for the request line, and a header line not dropped with the
    // "Connection: close" behind it.
    std::string pad;
    for (int i = 0; i < 60; i++)
        pad += "X-Pad: " + std::string(40, 'z') + "\r\n";
    const std::string rest = "\r\nConnection: close\r\n" + pad + "\r\n";
    const std::string answer = fileHead(HELLO, "text/plain") + "Connection: close\r\n\r\n" + HELLO;
    struct Case {
        const char *what;
        std::string head;
    } cases[] = {
        {"request line", "GET /a.txt?" + std::string(180, 'q') + " HTTP/1.1"},
        {"header line", "GET /a.txt HTTP/1.1\r\nUser-Agent: " + std::string(200, 'u')},
    };
    // The window is a few instructions wide: many rounds, each line
    // completed from another thread while this one polls.
    constexpr int ROUNDS = 200;
    for (const Case &c : cases) {
        for (int round = 0; round < ROUNDS; round++) {
            resetServer();
            installFakeApi();
            const char *roots[] = {root.c_str()};
            OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
            Client client;
            client.send(c.head);
            client.feed();
            HttpServerPoll();
            ASSERT_FALSE(client.closedByServer()) << c.what << " waits for the rest of its line";
            feedWhilePolling(client, rest, 3);
            ASSERT_EQ(talk(client, ""), answer) << c.what << ", round " << round;
        }
    }
}

TEST_F(HttpServerTest, AFormFieldCompletedAsTheBufferingFillsIsApplied)
{
    // The body's first value is longer than the stream buffer, so that the
    // buffer is full when polled; its end comes from another thread with
    // more fields than the channel FIFO holds. The window is a few
    // instructions wide: many rounds.
    std::string more;
    for (int i = 0; more.size() < 2000; i++)
        more += "&p" + std::to_string(i) + "=" + std::string(30, 'z');
    const std::string value(200, 'x');
    const std::string body = "a=" + value + "&b=1" + more;
    const std::string whole =
        "POST /api/module HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const size_t cut = whole.find(value) + value.size();
    constexpr int ROUNDS = 200;
    for (int round = 0; round < ROUNDS; round++) {
        resetServer();
        installFakeApi();
        Client client;
        client.send(whole.substr(0, cut));
        client.feed();
        HttpServerPoll();
        ASSERT_FALSE(client.closedByServer()) << "the value waits for its end";
        feedWhilePolling(client, whole.substr(cut), 3);
        std::string out = talk(client, "");
        ASSERT_NE(out.find("{\"ok\":1}"), std::string::npos) << "round " << round;
        ASSERT_GE(apiCalls.size(), 3u) << "round " << round;
        ASSERT_EQ(apiCalls[2].query, "b=1") << "round " << round;
    }
}

TEST_F(HttpServerTest, UrlDecodeAndQueryClassification)
{
    struct Decode {
        std::string in;
        std::string out; // with the closing NULs
    } decodes[] = {
        {"a=1&b=2", std::string("a\0"
                                "1\0b\0"
                                "2\0\0\0",
                                10)},
        {"x%41%6a+y", std::string("xAj y\0\0\0", 8)},
        {"p%4", std::string("p\0\0\0", 4)},
        {"p%zz", std::string("p%zz\0\0\0", 7)},
    };
    for (const Decode &d : decodes) {
        char buf[32];
        memset(buf, 'X', sizeof buf);
        memcpy(buf, d.in.c_str(), d.in.size() + 1);
        UrlDecodeArgs(buf, sizeof buf);
        EXPECT_EQ(std::string(buf, d.out.size()), d.out) << d.in;
    }
    char edge[4] = {'a', 'b', 'c', 0};
    UrlDecodeArgs(edge, sizeof edge);
    EXPECT_EQ(std::string(edge, 4), std::string("abc\0", 4)) << "closing NULs stay inside the buffer";

    struct Query {
        const char *query;
        bool write;
    } queries[] = {
        {"", false},
        {"ctx=network&pos=3&abs=1&len=5&dir=x&fw=1&hub=1&rnd=2&scr=0&url=y&logUrl=z", false},
        {"a=list", false},
        {"a=del&f=x", true},
        {"userPassword=x", true},
        {"pos=1&luminosity=5", true},
        {"url=devlist_&state=1", true},
        {"abs", true},
    };
    for (const Query &q : queries) {
        HttpReq *r = &httpReqs[2];
        r->flags = 0;
        ReqClassifyQuery(r, q.query);
        EXPECT_EQ((r->flags & REQ_F_WRITE) != 0, q.write) << q.query;
    }
}

TEST_F(HttpServerTest, LoopbackRequestsHaveAdminRightsAndSimpleAnswers)
{
    CredentialHash admin = credential("admin", "pw");
    HttpAuthLink(nullptr, &admin);
    ASSERT_EQ(NicLoopOpen(NIC_VLO0, 1), 0);
    const char request[] = "GET /api/module.json?luminosity=5 \r\n\r\n";
    NicLoopClientWrite(NIC_VLO0, request, sizeof request - 1);
    for (int i = 0; i < 10 && NicLoop(NIC_VLO0)->state.load() == LOOP_OPEN; i++)
        HttpServerPollSlot(HTTP_VLO0_SLOT);
    char reply[64] = {};
    NicLoopClientRead(NIC_VLO0, reply, sizeof reply - 1);
    EXPECT_STREQ(reply, "OK\r\n\r\n{\"ok\":1}");
    EXPECT_EQ(NicLoop(NIC_VLO0)->state.load(), LOOP_COMPLETE);
    ASSERT_EQ(apiCalls.size(), 1u);
    EXPECT_EQ(apiCalls[0].query, "luminosity=5");
    EXPECT_EQ(apiCalls[0].flags & REQ_F_ADMIN, REQ_F_ADMIN);
}

TEST_F(HttpServerTest, SlotHookTellsTheNetworkServerWhenSlotsAreFree)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 18; i++) {
        clients.push_back(std::make_unique<Client>());
        clients.back()->send("GET /a.txt HTTP/1.1\r\n");
        clients.back()->feed();
    }
    HttpServerPoll();
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
        EXPECT_NE(httpReqs[i].handle.load(), STRYM_NONE);
    // A 19th channel finds no slot: it is closed rather than left hanging.
    Client extra;
    HttpServerPoll();
    EXPECT_TRUE(extra.closedByServer());
    clients[5]->hangUp();
    HttpServerPoll();
    int freeSlots = 0;
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
        freeSlots += httpReqs[i].handle.load() == STRYM_NONE;
    EXPECT_EQ(freeSlots, 1);
}

// The one reader of decoded queries that the pages share: every item in
// order, the first of a name, and nothing read past the request's text.
TEST(QueryReader, ItemsInOrderTheFirstOfANameAndNothingPastTheText)
{
    struct Case {
        const char *what;
        std::string query; // raw, as in the URL
        std::string items; // name=value, '|' between items
        const char *name;  // looked up
        const char *value; // null: absent
    } cases[] = {
        {"plain", "a=1&b=2", "a=1|b=2", "b", "2"},
        {"an empty value does not end the list", "x=&abs=5&len=", "x=|abs=5|len=", "abs", "5"},
        {"the first of a name counts", "n=1&n=2", "n=1|n=2", "n", "1"},
        {"a last name without a value", "a=1&pos", "a=1|pos=", "pos", ""},
        {"names are compared whole", "abs=1", "abs=1", "ab", nullptr},
        {"decoded names and values", "f=a%26b&s%74=x+y", "f=a&b|st=x y", "st", "x y"},
        {"no query", "", "", "a", nullptr},
    };
    for (const Case &c : cases) {
        char text[HTTP_TEXT_SIZE] = {};
        memcpy(text, c.query.c_str(), c.query.size());
        UrlDecodeArgs(text, sizeof text);
        std::string items;
        size_t at = 0;
        for (ReqQueryItem q; ReqQueryNext(text, sizeof text, &at, &q);)
            items += (items.empty() ? "" : "|") + std::string(q.name) + "=" + q.value;
        EXPECT_EQ(items, c.items) << c.what;
        const char *v = ReqQueryValue(text, c.name);
        EXPECT_EQ(v ? std::string(v) : "<absent>", c.value ? std::string(c.value) : "<absent>") << c.what;
    }

    // A text without its closing NULs: a name or a value that runs to the
    // end of the buffer is no item.
    char full[HTTP_TEXT_SIZE];
    memset(full, 'v', sizeof full);
    memcpy(full,
           "a\0"
           "1\0"
           "n\0",
           6);
    size_t at = 0;
    ReqQueryItem q;
    ASSERT_TRUE(ReqQueryNext(full, sizeof full, &at, &q));
    EXPECT_STREQ(q.value, "1");
    EXPECT_FALSE(ReqQueryNext(full, sizeof full, &at, &q)) << "n's value runs off the text";
    EXPECT_EQ(ReqQueryValue(full, "n"), nullptr);
    memset(full, 'n', sizeof full);
    at = 0;
    EXPECT_FALSE(ReqQueryNext(full, sizeof full, &at, &q)) << "a name that runs off the text";
}

namespace {

// A stand-in upload page: the part reader takes nothing, as a sink would
// that waits for the part's next bytes.
void installStalledUpload()
{
    httpHooks.specialPageBody = [](HttpReq *r) {
        if (r->page != PAGE_UPLOAD)
            return int(REQ_STEP_AGAIN);
        r->state = REQ_MULTIPART;
        return int(REQ_STEP_MOVED);
    };
    httpHooks.parseBoundary = [](HttpReq *r, const char *) {
        strcpy(r->extra, "\r\n--xyz");
        return int(REQ_STEP_DONE);
    };
    httpHooks.multipartStep = [](HttpReq *) { return int(REQ_STEP_AGAIN); };
}

} // namespace

// Every slot is held by a client under way and a connection waits. A
// client that sends its body or reads its answer far slower than the
// least pace gives way, cut where it is; the others, reading at a modest
// pace, get their whole answers.
TEST_F(HttpServerTest, AWaitingConnectionTakesTheSlotOfAClientTooSlowForTheLeastPace)
{
    const std::string big = bigBody();
    struct Case {
        const char *what;
        std::string head;
        std::string drip; // sent a byte a poll, as the body
        size_t reads;     // bytes the slow client reads a poll
    } cases[] = {
        {"a reader of 200 bytes a second", "GET /big.bin HTTP/1.1\r\n\r\n", "", 10},
        {"a form body of 20 bytes a second", "POST /api/module.json HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",
         std::string(500, 'a'), 0},
        {"an upload of 20 bytes a second",
         "POST /upload.html HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=xyz\r\n"
         "Content-Length: 100000\r\n\r\n",
         "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.txt\"\r\n\r\n" + std::string(400, 'u'), 0},
    };
    const char *roots[] = {root.c_str()};
    for (const Case &k : cases) {
        resetServer();
        installFakeApi();
        OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
        installStalledUpload();
        Client slow;
        slow.send(k.head);
        slow.feed();
        HttpServerPoll();
        std::vector<std::unique_ptr<Client>> readers;
        std::vector<std::string> got(HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT - 1);
        for (size_t i = 0; i < got.size(); i++) {
            readers.push_back(std::make_unique<Client>());
            readers.back()->send("GET /big.bin HTTP/1.1\r\n\r\n");
            readers.back()->feed();
        }
        HttpServerPoll();
        ASSERT_EQ(slotsHeld(), 18) << k.what;
        std::string slowGot;
        size_t dripped = 0;
        ConnectionWaiting waiting;
        // 50 ms a poll: 100 bytes a poll are 2000 bytes a second.
        for (int round = 0; round < 80; round++) {
            nettest::advanceClockMs(50);
            if (dripped < k.drip.size()) {
                slow.send(k.drip.substr(dripped++, 1));
                slow.feed();
            }
            HttpServerPoll();
            slowGot += slow.take(k.reads);
            for (size_t i = 0; i < readers.size(); i++)
                got[i] += readers[i]->take(100);
        }
        EXPECT_TRUE(slow.closedByServer()) << k.what;
        if (k.reads) {
            EXPECT_LT(slowGot.size(), big.size()) << k.what << ": cut where it was";
        }
        // The readers that kept the pace are still served: they take the
        // rest of their answers now.
        for (int round = 0; round < 20; round++) {
            HttpServerPoll();
            for (size_t i = 0; i < readers.size(); i++)
                got[i] += readers[i]->take();
        }
        for (size_t i = 0; i < readers.size(); i++) {
            size_t head = got[i].find(lengthHead(big));
            ASSERT_NE(head, std::string::npos) << k.what << ", reader " << i;
            EXPECT_EQ(got[i].substr(head + lengthHead(big).size()), big) << k.what << ", reader " << i;
            EXPECT_FALSE(readers[i]->closedByServer()) << k.what << ", reader " << i;
        }
    }
}

// A client that asked for answers and reads them slowly leaves them in the
// kernel's send queue, which takes a few whole answers: its connection
// looks idle between requests, but it waits on its client. While a
// connection waits it gives way as a slow reader does, cut at once without
// the lingering close; one whose answers were all taken is an idle one.
TEST_F(HttpServerTest, AWaitingConnectionCutsAReaderWhoseAnswersWaitInTheKernel)
{
    const std::string hello = fileHead(HELLO, "text/plain") + "Content-Length: 6\r\n\r\n" + HELLO;
    const char *roots[] = {root.c_str()};
    for (bool unread : {true, false}) {
        resetServer();
        OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
        Client reader;
        ASSERT_EQ(talk(reader, "GET /a.txt HTTP/1.1\r\n\r\nGET /a.txt HTTP/1.1\r\n\r\n"), hello + hello);
        if (unread)
            reader.holdInKernel(int(2 * hello.size()));
        nettest::advanceClockMs(600);
        std::vector<std::unique_ptr<Client>> heads; // under way for less than a second: kept
        for (int i = 0; i < HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT - 1; i++) {
            heads.push_back(std::make_unique<Client>());
            EXPECT_EQ(talk(*heads.back(), "GET /a.txt HTTP/1.1\r\nHost: h\r\n"), "");
        }
        ASSERT_EQ(slotsHeld(), 18);
        HttpServerPoll();
        nettest::advanceClockMs(600);
        ConnectionWaiting waiting;
        HttpServerPoll();
        EXPECT_TRUE(reader.closedByServer()) << "unread " << unread;
        EXPECT_EQ(reader.socketDropped(), unread) << "cut at once only when its answers wait unread";
        for (auto &h : heads)
            EXPECT_FALSE(h->closedByServer()) << "unread " << unread;
    }
}

// Streams, uploads and WebSocket upgrades hold at most their share of the
// slots; the next is refused in words and with a time to try again, and
// the slots left stay for requests that end.
TEST_F(HttpServerTest, ClientsThatStayHoldNoMoreThanTheirShareOfTheSlots)
{
    httpHooks.notifStreamServe = [](HttpReq *) { return int(REQ_STEP_AGAIN); };
    httpHooks.notifTotal = []() { return uint32_t(0); };
    installStalledUpload();
    const std::string refused =
        "HTTP/1.1 503 Unavailable\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\nRetry-After: 10\r\n"
        "Content-Type: text/plain\r\nContent-Length: 121\r\n\r\n"
        "Too many streams, uploads and WebSockets are open (12 of the 18 request slots, the most they may "
        "hold). Try again later.\n";
    const char *upload = "POST /upload.html HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=xyz\r\n"
                         "Content-Length: 100000\r\n\r\n";
    const char *upgrade = "GET /not.zqb HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const char *stream = "GET /not.zqb HTTP/1.1\r\n\r\n";
    const char *const kinds[] = {stream, upload, upgrade};
    for (const char *last : kinds) {
        resetServer();
        const char *roots[] = {root.c_str()};
        OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
        httpHooks.notifStreamServe = [](HttpReq *) { return int(REQ_STEP_AGAIN); };
        httpHooks.notifTotal = []() { return uint32_t(0); };
        installStalledUpload();
        std::vector<std::unique_ptr<Client>> holders;
        for (int i = 0; i < HTTP_HOLDER_SLOTS; i++) {
            holders.push_back(std::make_unique<Client>());
            holders.back()->send(kinds[i % 3]);
            holders.back()->feed();
            HttpServerPoll();
            std::string status = holders.back()->take(12);
            EXPECT_TRUE(status == "HTTP/1.1 200" || status == "HTTP/1.1 101") << "holder " << i << ": " << status;
        }
        ASSERT_EQ(slotsHeld(), HTTP_HOLDER_SLOTS);
        Client next;
        EXPECT_EQ(talk(next, last), refused) << last;
        EXPECT_TRUE(next.closedByServer());
        Client plain;
        EXPECT_EQ(talk(plain, "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n"),
                  fileHead(HELLO, "text/plain") + "Connection: close\r\n\r\n" + HELLO);
        for (size_t i = 0; i < holders.size(); i++)
            EXPECT_FALSE(holders[i]->closedByServer()) << "holder " << i;
    }
}

// The slot reclaim remembers the connection it chose, not its handle: a
// channel number and a slot taken again by a new connection are a new
// choice, and the reclaim goes on with another kept connection instead of
// waiting on the newcomer.
TEST_F(HttpServerTest, TheReclaimsChoiceIsTheConnectionNotItsChannelNumber)
{
    const std::string hello = fileHead(HELLO, "text/plain") + "Content-Length: 6\r\n\r\n" + HELLO;
    const std::string last = fileHead(HELLO, "text/plain") + "Connection: close\r\n\r\n" + HELLO;
    const size_t count = HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT;
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < count; i++) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_EQ(talk(*clients.back(), "GET /a.txt HTTP/1.1\r\n\r\n"), hello);
        nettest::advanceClockMs(10);
    }
    ConnectionWaiting waiting;
    HttpServerPoll(); // the oldest is chosen
    int chosenChannel = clients[0]->channel();
    clients[0]->hangUp();
    HttpServerPoll();
    ASSERT_TRUE(clients[0]->closedByServer());
    clients[0] = std::make_unique<Client>();
    ASSERT_EQ(clients[0]->channel(), chosenChannel) << "the number is taken again";
    // The newcomer keeps asking; the next oldest is chosen meanwhile.
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(talk(*clients[0], "GET /a.txt HTTP/1.1\r\n\r\n"), hello) << "round " << round;
        HttpServerPoll();
    }
    EXPECT_EQ(talk(*clients[1], "GET /a.txt HTTP/1.1\r\n\r\n"), last);
    EXPECT_TRUE(clients[1]->closedByServer());
}

// The callback thread hands its WebSocket to a request slot exactly when
// the table is full, which is when the main thread frees one for a waiting
// connection. Driven together, a claim is never undone by the reclaim's
// reset of the slot it freed, and every word they share is used under
// StrymLock (run under ThreadSanitizer too).
TEST_F(HttpServerTest, ReclaimsAndWebSocketHandOversShareTheSlotTable)
{
    const std::string hello = fileHead(HELLO, "text/plain") + "Content-Length: 6\r\n\r\n" + HELLO;
    const size_t count = HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT;
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < count; i++) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_EQ(talk(*clients.back(), "GET /a.txt HTTP/1.1\r\n\r\n"), hello);
    }
    // The callback's connection is on a number no client takes here. Its
    // hand-over is claimed on the thread that polls the table, as the main
    // loop claims the one the callback thread posts: every other round,
    // right after a poll whose reclaims freed slots, before the clients
    // come back for them, and given back at the round's end (before the
    // clock passes its deadline).
    // Its channel is an outgoing one, made as the callback makes it: open
    // to the poll, never taken by the server as a client of its own.
    NicChanTableLock();
    const uint8_t cbChannel = NicChanAlloc(nullptr, &NIC_NO_PEER);
    NicChanTableUnlock();
    ASSERT_NE(cbChannel, NIC_NO_CHANNEL);
    {
        NicChan *c = NicChanLock(cbChannel);
        c->taken = 1;
        NicChanUnlock(c);
    }
    const StrymHandle meta = StrymMake(cbChannel, 0, STRYM_KIND_META);
    int handedOver = 0, undone = 0;
    int heldSlot = -1;
    auto claimHandOver = [&] {
        StrymLockGuard guard;
        if (ReqSlotAvailable(meta) && ReqAlloc(meta) == 0)
            for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
                if (httpReqs[i].handle.load() == meta)
                    heldSlot = i;
        handedOver += heldSlot >= 0;
    };
    auto giveBack = [&] {
        if (heldSlot < 0)
            return;
        StrymLockGuard guard;
        HttpReq &r = httpReqs[heldSlot];
        // A poll may finish the hand-over (the slot then holds it as its
        // stream); a reclaim would have taken the slot from it.
        const StrymHandle stream = StrymWithKind(meta, STRYM_KIND_NOTIF);
        if (r.handle.load() == meta || r.streamHandle.load() == stream) {
            r.handle.store(STRYM_NONE); // given back, as when its server closes
            r.streamHandle.store(STRYM_NONE);
            ReqReset(&r);
        } else {
            undone++;
        }
        heldSlot = -1;
    };
    // A channel the server closed lingers here (no network thread): freed
    // by hand, so that the numbers do not run out.
    auto freeChannel = [](int n) {
        NicChanTableLock();
        NicChanFree(n);
        NicChanTableUnlock();
    };
    ConnectionWaiting waiting;
    for (int round = 0; round < 200; round++) {
        nettest::advanceClockMs(1100); // every kept connection idle long enough to go
        HttpServerPoll();
        if (round % 2 == 0)
            claimHandOver();
        int tries = 0;
        for (bool again = true; again && tries < 200;) {
            again = false;
            for (auto &c : clients) {
                if (c && !c->closedByServer())
                    continue;
                again = true;
                if (c) {
                    freeChannel(c->channel());
                    c.reset();
                }
                tries++;
                auto fresh = std::make_unique<Client>();
                if (talk(*fresh, "GET /a.txt HTTP/1.1\r\n\r\n") == hello) {
                    c = std::move(fresh);
                } else {
                    freeChannel(fresh->channel());
                    giveBack(); // as its server closes: the client comes next
                }
            }
        }
        giveBack();
        if (tries >= 200) {
            ADD_FAILURE() << "no slot for new clients in round " << round;
            break;
        }
    }
    giveBack();
    EXPECT_GT(handedOver, 0);
    EXPECT_EQ(undone, 0) << "a claim was reset by the reclaim";
}
