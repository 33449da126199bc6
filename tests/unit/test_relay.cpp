// The relay's pure pieces: the request line a device gets, the filter over
// the device's reply header, and the order in which waiting requests take
// a busy device. The relay as a whole runs end to end against the
// simulator (tests/e2e/test_relay.py).
#include "qhub/relay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Table rows and two long lines are fed straight to three relay functions, with no device or
// connection behind them. The request line tests need only a local buffer. The filter and waiter
// tests write the fields the function reads into the shared httpReqs array, with slot 5 as the
// request under test. That array outlives a row and a test, so the fields a row depends on are set
// again before the call, and the result is read after it.
struct LineCase {
    bool post;
    // Needed beside rest because it still holds the routing prefix, which goes back in front of a
    // child's name.
    const char *clientPath;
    // What follows the addressed device, with any query and the space that ends the path in a
    // request line. That space is copied through, so each expected text ends with it.
    const char *rest;
    const char *expected;
};

TEST(RelayRequestLine, RewritesTheClientPathToTheDevicesPlainForm)
{
    // In the child rows the addressed device drops out: "/bySerial/HUB1-1/CHILD-2/api" leaves
    // "/CHILD-2/api ", and "/bySerial" is put back before it, one level shorter than the client's
    // path.
    const LineCase cases[] = {
        {false, "/bySerial/SIM1-1/api/module.json", "/api/module.json?x=1 ", "GET /api/module.json?x=1 "},
        {true, "/byName/bench/echo", "/echo ", "POST /echo "},
        // A device behind the addressed one keeps the client's routing
        // prefix, in the form the client used.
        {false, "/bySerial/HUB1-1/CHILD-2/api", "/CHILD-2/api ", "GET /bySerial/CHILD-2/api "},
        {false, "/byName/hub/child/api.json", "/child/api.json ", "GET /byName/child/api.json "},
        // The device's own folders are never a child's name.
        {false, "/bySerial/S/img/a.png", "/img/a.png ", "GET /img/a.png "},
        {false, "/bySerial/S/css/x.css", "/css/x.css ", "GET /css/x.css "},
        {false, "/bySerial/S/js/x.js", "/js/x.js ", "GET /js/x.js "},
        {false, "/bySerial/S/api/relay1/state", "/api/relay1/state ", "GET /api/relay1/state "},
        // A first segment with a dot, or not followed by '/', is a file.
        {false, "/bySerial/S/index.html", "/index.html ", "GET /index.html "},
        {false, "/bySerial/S/v1.2/x", "/v1.2/x ", "GET /v1.2/x "},
        {false, "/bySerial/S/logs.txt", "/logs.txt?pos=3 ", "GET /logs.txt?pos=3 "},
        {false, "/bySerial/S", " ", "GET  "},
    };
    for (const LineCase &c : cases) {
        char out[HTTP_TEXT_SIZE];
        int n = RelayBuildRequestLine(c.post, c.clientPath, c.rest, out, sizeof out);
        // A refusal counts as length 0 here, so it shows as a mismatch and not as a huge size_t.
        EXPECT_EQ(std::string(out, size_t(n < 0 ? 0 : n)), c.expected) << c.clientPath;
    }
}

TEST(RelayRequestLine, ALineThatDoesNotFitIsRefusedNotCut)
{
    // These are 188 characters. "child" is taken for a child's name, so "/bySerial" (9) and "POST
    // " (5) go in front, 202 in all. Without the prefix it would be 193, less than the 197
    // accepted below, so the refusal hangs on the prefix being counted.
    std::string rest = "/child/" + std::string(180, 'a') + " ";
    char out[HTTP_TEXT_SIZE];
    EXPECT_EQ(RelayBuildRequestLine(true, "/bySerial/S/x", rest.c_str(), out, sizeof out), -1);
    // A single segment is a file and gets no prefix: 5 for "POST " and 192 here make 197.
    std::string fits = "/" + std::string(190, 'a') + " ";
    EXPECT_EQ(RelayBuildRequestLine(true, "/bySerial/S/x", fits.c_str(), out, sizeof out), int(5 + fits.size()));
}

struct FilterCase {
    const char *line;
    // Told by the caller, since the text alone cannot show it: "OK" is dropped as a status line
    // when true and kept when false.
    bool first;
    // A dropped line is not an ignored one: a status or Content-Length line still leaves its value
    // in the request.
    int action;
    int status;     // after the line
    // -1 is no known length. It stays for "lots" and for 99999999999, which is more than 32 bits
    // hold.
    int bodyLength; // after the line
    bool noCache;   // REQ_F_NO_CACHE after the line
};

TEST(RelayReplyFilter, KeepsTheDevicesOwnLinesAndDropsTheOnesTheHubWrites)
{
    // A code without a status of its own is folded into another: 204 reads like 200, and 500
    // becomes HTTP_ST_BAD_REQUEST.
    const FilterCase cases[] = {
        {"HTTP/1.1 200 OK\r\n", true, RELAY_LINE_DROP, HTTP_ST_GET, -1, true},
        {"HTTP/1.1 204 No Content\r\n", true, RELAY_LINE_DROP, HTTP_ST_GET, -1, true},
        {"HTTP/1.1 404 Not Found\r\n", true, RELAY_LINE_DROP, HTTP_ST_NOT_FOUND, -1, true},
        {"HTTP/1.1 400 Bad Request\r\n", true, RELAY_LINE_DROP, HTTP_ST_BAD_REQUEST, -1, true},
        {"HTTP/1.1 414 URI Too Long\r\n", true, RELAY_LINE_DROP, HTTP_ST_BAD_URI, -1, true},
        {"HTTP/1.1 503 Busy\r\n", true, RELAY_LINE_DROP, HTTP_ST_UNAVAILABLE, -1, true},
        {"HTTP/1.1 500 Oops\r\n", true, RELAY_LINE_DROP, HTTP_ST_BAD_REQUEST, -1, true},
        {"OK\r\n", true, RELAY_LINE_DROP, HTTP_ST_GET, -1, true},
        // Only the first line is a status line.
        {"OK\r\n", false, RELAY_LINE_KEEP, HTTP_ST_GET, -1, true},
        {"Content-Length: 12\r\n", false, RELAY_LINE_DROP, HTTP_ST_GET, 12, true},
        {"content-length:7\r\n", false, RELAY_LINE_DROP, HTTP_ST_GET, 7, true},
        {"Content-Length: lots\r\n", false, RELAY_LINE_DROP, HTTP_ST_GET, -1, true},
        {"Content-Length: 99999999999\r\n", false, RELAY_LINE_DROP, HTTP_ST_GET, -1, true},
        {"Content-Type: application/json\r\n", false, RELAY_LINE_DROP, HTTP_ST_GET, -1, true},
        {"Connection: keep-alive\r\n", false, RELAY_LINE_DROP, HTTP_ST_GET, -1, true},
        {"Cache-Control: max-age=3\r\n", false, RELAY_LINE_DROP, HTTP_ST_GET, -1, true},
        {"Access-Control-Allow-Origin: x\r\n", false, RELAY_LINE_DROP, HTTP_ST_GET, -1, true},
        {"Content-Encoding: gzip\r\n", false, RELAY_LINE_KEEP, HTTP_ST_GET, -1, false},
        {"ETag: 1234ABCD\r\n", false, RELAY_LINE_KEEP, HTTP_ST_GET, -1, true},
        {"X-A: 1\r\n", false, RELAY_LINE_KEEP, HTTP_ST_GET, -1, true},
        {"\r\n", false, RELAY_LINE_END, HTTP_ST_GET, -1, true},
        {"\r\n", true, RELAY_LINE_END, HTTP_ST_GET, -1, true},
    };
    HttpReq *r = &httpReqs[5];
    for (const FilterCase &c : cases) {
        // The filter writes into the request, so a status, length or cleared flag from the row
        // before would otherwise show up in this one.
        r->status = HTTP_ST_GET;
        r->bodyLength = -1;
        r->flags = REQ_F_NO_CACHE;
        int action = RelayFilterReplyLine(r, c.line, strlen(c.line), c.first);
        EXPECT_EQ(action, c.action) << c.line;
        EXPECT_EQ(r->status, c.status) << c.line;
        EXPECT_EQ(r->bodyLength, c.bodyLength) << c.line;
        EXPECT_EQ((r->flags & REQ_F_NO_CACHE) != 0, c.noCache) << c.line;
    }
}

} // namespace

namespace {

struct WaiterCase {
    const char *what;
    int slot; // the other request's slot (req is in slot 5)
    int32_t state;
    // Only REQ_DEVICE_BUSY together with the state REQ_DEVICE_OPEN makes a waiter; any other pair
    // holds nobody back, however old it is.
    uint8_t deviceOpen;
    int16_t proxySlot; // req waits for device slot 3
    // Compared by distance and not by size: 0xFFFFFF00 is 256 before the wrap, so it lies 1256
    // ahead of 1000 in time and counts as older.
    uint32_t deadline; // req's is 1000
    // When false, the other fields still describe an older waiter, so the row shows that a free
    // slot's leftovers do not count.
    bool inUse;
    bool yields;
};

} // namespace

TEST(RelayWaiters, TheDeviceGoesToTheRequestThatWaitedLongest)
{
    const WaiterCase cases[] = {
        {"an older waiter for the device", 7, REQ_DEVICE_OPEN, REQ_DEVICE_BUSY, 3, 999, true, true},
        {"a younger waiter", 7, REQ_DEVICE_OPEN, REQ_DEVICE_BUSY, 3, 1001, true, false},
        {"as old, in a lower slot", 4, REQ_DEVICE_OPEN, REQ_DEVICE_BUSY, 3, 1000, true, true},
        {"as old, in a higher slot", 6, REQ_DEVICE_OPEN, REQ_DEVICE_BUSY, 3, 1000, true, false},
        {"older, across the clock's wrap", 7, REQ_DEVICE_OPEN, REQ_DEVICE_BUSY, 3, 0xFFFFFF00u, true, true},
        {"older, waiting for another device", 7, REQ_DEVICE_OPEN, REQ_DEVICE_BUSY, 4, 999, true, false},
        {"older, not yet tried", 7, REQ_DEVICE_OPEN, REQ_DEVICE_NONE, 3, 999, true, false},
        {"older, its device open already", 7, REQ_DEVICE_REPLY, REQ_DEVICE_OPENED, 3, 999, true, false},
        {"older, its slot free", 7, REQ_DEVICE_OPEN, REQ_DEVICE_BUSY, 3, 999, false, false},
    };
    for (const WaiterCase &c : cases) {
        // The function is given one request and finds the others in the array itself, so a waiter
        // left in any slot could change the answer.
        for (HttpReq &r : httpReqs) {
            r.handle.store(STRYM_NONE);
            r.state = REQ_NEW;
        }
        HttpReq &req = httpReqs[5];
        req.handle.store(StrymHandle(1));
        req.state = REQ_DEVICE_OPEN;
        req.deviceOpen = REQ_DEVICE_BUSY;
        req.proxySlot = 3;
        req.deadline = 1000;
        HttpReq &other = httpReqs[c.slot];
        other.handle.store(c.inUse ? StrymHandle(2) : STRYM_NONE);
        other.state = c.state;
        other.deviceOpen = c.deviceOpen;
        other.proxySlot = c.proxySlot;
        other.deadline = c.deadline;
        EXPECT_EQ(RelayEarlierWaiter(&req), c.yields) << c.what;
        // The same question from the other side: if both yielded, each would wait for the other
        // and nobody would take the device.
        EXPECT_FALSE(c.yields && RelayEarlierWaiter(&other)) << c.what << ": both cannot yield";
    }
}
