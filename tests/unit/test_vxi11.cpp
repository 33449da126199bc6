// VXI-11 in process: the SCPI-like text to /api path rule, and RPC records
// reaching the HTTP server whole, in pieces, pipelined and short.
#include "http_support.h"
#include "qhub/vxi11.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

using namespace httptest;

namespace {

TEST(VxiPath, ScpiTextBecomesAnApiPath)
{
    struct {
        std::string data, path;
    } cases[] = {
        {"*IDN?", "/api/module/serialNumber"},
        {"*RST", ""},
        {"*idn?", ""},
        {"module:luminosity", "/api/module/luminosity"},
        {":module:luminosity", "/api/module/luminosity"},
        {"module:luminosity 50", "/api/module/luminosity?luminosity=50 "},
        {"temperature:currentValue?", "/api/temperature/currentValue"},
        // The value is one value, whatever it holds.
        {"a:b c d", "/api/a/b?b=c%20d "},
        {"module:logicalName semi;:module:beacon 1",
         "/api/module/logicalName?logicalName=semi%3B%3Amodule%3Abeacon%201 "},
        {"a:b x&y=z+1%", "/api/a/b?b=x%26y%3Dz%2B1%25 "},
        {"a:b Az09-_.~", "/api/a/b?b=Az09-_.~ "},
        {" module:beacon ", "/api/module/beacon"},
        {"module:beacon?junk", "/api/module/beacon"},
        {"module", "/api/module"},
    };
    for (auto &c : cases) {
        char out[HTTP_TEXT_SIZE];
        int n = vxiBuildPath(c.data.data(), c.data.size(), out, sizeof out);
        ASSERT_GE(n, 0) << c.data;
        EXPECT_EQ(std::string(out, size_t(n)), c.path) << c.data;
    }
    // The longest data a record holds, as a write: the path would not fit
    // behind "GET " in a request line.
    std::string data = "a:" + std::string(70, 'b') + " " + std::string(63, 'c');
    char out[HTTP_TEXT_SIZE - 4];
    EXPECT_EQ(vxiBuildPath(data.data(), data.size(), out, sizeof out), -1);
    std::string fits = "a:b " + std::string(100, 'c');
    EXPECT_EQ(vxiBuildPath(fits.data(), fits.size(), out, sizeof out), int(strlen("/api/a/b?b=") + 100 + 1));
}

std::string word(uint32_t v)
{
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

std::string record(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, const std::vector<uint32_t> &args)
{
    std::string body =
        word(xid) + word(0) + word(2) + word(prog) + word(vers) + word(proc) + word(0) + word(0) + word(0) + word(0);
    for (uint32_t a : args)
        body += word(a);
    return word(0x80000000u | uint32_t(body.size())) + body;
}

std::string getport(uint32_t xid)
{
    return record(xid, PMAP_PROGRAM, PMAP_VERSION, PMAP_PROC_GETPORT, {VXI_CORE_PROGRAM, 1, 6, 0});
}

std::string getportReply(uint32_t xid)
{
    return word(0x80000000u + 28) + word(xid) + word(1) + word(0) + word(0) + word(0) + word(0) + word(4445);
}

class VxiServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetServer();
        vxiInstallHttpHooks();
    }
};

TEST_F(VxiServer, RecordsInPiecesAndPipelinedAreAnsweredInOrder)
{
    Client whole;
    EXPECT_EQ(talk(whole, getport(1) + getport(2) + getport(3)), getportReply(1) + getportReply(2) + getportReply(3));
    EXPECT_FALSE(whole.closedByServer());

    // One byte per turn: the reader waits for the whole record.
    Client slow;
    std::string call = getport(7), out;
    for (char byte : call) {
        slow.send(std::string(1, byte));
        slow.feed();
        HttpServerPoll();
        out += slow.take();
    }
    for (int i = 0; i < 4; i++) {
        HttpServerPoll();
        out += slow.take();
    }
    EXPECT_EQ(out, getportReply(7));
}

// A record cut into fragments of the given sizes (RFC 5531 record
// marking: the last fragment's mark alone has the top bit).
std::string fragmented(const std::string &whole, const std::vector<size_t> &sizes)
{
    std::string body = whole.substr(4), out;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        size_t n = i + 1 == sizes.size() ? body.size() - at : sizes[i];
        out += word((i + 1 == sizes.size() ? 0x80000000u : 0u) | uint32_t(n)) + body.substr(at, n);
        at += n;
    }
    return out;
}

TEST_F(VxiServer, ARecordInFragmentsIsOneCall)
{
    // The first fragment's mark starts with 0x00: the connection's first
    // byte is still a record's.
    Client split;
    EXPECT_EQ(talk(split, fragmented(getport(1), {12, 20}) + fragmented(getport(2), {1, 1, 1})),
              getportReply(1) + getportReply(2));
    EXPECT_FALSE(split.closedByServer());

    // Byte by byte, marks and all.
    Client slow;
    std::string call = fragmented(getport(3), {8, 8, 8}), out;
    for (char byte : call) {
        slow.send(std::string(1, byte));
        slow.feed();
        HttpServerPoll();
        out += slow.take();
    }
    HttpServerPoll();
    out += slow.take();
    EXPECT_EQ(out, getportReply(3));

    // Past the record bound, or in more fragments than a record may have:
    // the connection ends, as for any record too long to read.
    std::string big = record(4, VXI_CORE_PROGRAM, 1, 0, std::vector<uint32_t>(VXI_RECORD_MAX / 4, 0));
    Client longer;
    EXPECT_EQ(talk(longer, fragmented(big, {100, 100})), "");
    EXPECT_TRUE(longer.closedByServer());
    Client many;
    EXPECT_EQ(talk(many, fragmented(getport(5), std::vector<size_t>(VXI_RECORD_FRAGMENTS + 1, 2))), "");
    EXPECT_TRUE(many.closedByServer());
}

TEST_F(VxiServer, PingsAreAnsweredShortAndOverLongRecordsEndTheConnection)
{
    // A ping (procedure 0, nothing after its header): an empty success,
    // and the connection stays.
    Client ping;
    EXPECT_EQ(talk(ping, record(5, VXI_CORE_PROGRAM, 1, 0, {})),
              word(0x80000000u + 24) + word(5) + word(1) + word(0) + word(0) + word(0) + word(0));
    EXPECT_FALSE(ping.closedByServer());

    // A mark shorter than a call header.
    Client runt;
    EXPECT_EQ(talk(runt, word(0x80000008u) + word(1) + word(0)), "");
    EXPECT_TRUE(runt.closedByServer());
    EXPECT_NE(logText().find("Invalid RPCv2 packet:"), std::string::npos);

    Client big;
    std::string log = logText();
    EXPECT_EQ(talk(big, word(0x80000000u | (VXI_RECORD_MAX + 1)) + std::string(VXI_RECORD_MAX + 1, '\0')), "");
    EXPECT_TRUE(big.closedByServer());
    EXPECT_EQ(logText(), log) << "refused without a message";
}

TEST_F(VxiServer, ARecordThatNeverCompletesIsLetGoAtTheIdleLimit)
{
    // The hub's poll comes at least once a second; time moves in seconds.
    auto seconds = [](int n) {
        for (int i = 0; i < n; i++) {
            nettest::advanceClockMs(1000);
            HttpServerPoll();
        }
    };
    Client stuck;
    stuck.send(getport(9).substr(0, 10));
    stuck.feed();
    HttpServerPoll();
    seconds(int(HTTP_IDLE_TIMEOUT_MS / 1000) - 1);
    EXPECT_FALSE(stuck.closedByServer()) << "the rest may still come";
    seconds(2);
    EXPECT_TRUE(stuck.closedByServer());

    // A session that goes on keeps its connection past the limit.
    Client busy;
    EXPECT_EQ(talk(busy, getport(10)), getportReply(10));
    seconds(6);
    EXPECT_EQ(talk(busy, getport(11)), getportReply(11));
    seconds(6);
    EXPECT_FALSE(busy.closedByServer());
}

} // namespace
