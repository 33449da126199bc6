// The SSDP announcer's pieces that the end-to-end tests cannot pin down:
// the UDN rule, the M-SEARCH reader's table, the reply slots and their
// delays, the LOCATION address chosen by the asker's subnet, and ssdp.xml
// written in resumable steps whatever room the channel has.
#include "http_support.h"
#include "httpsupport/attrs.h"
#include "net_support.h"
#include "oslib/nic_os.h"
#include "platform/os_clock.h"
#include "platform/testseams.h"
#include "qapi/qapi.h"
#include "ssdp/ssdp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace httptest;

namespace {

// SetUp installs this clock but does not set the time back, so it runs on from one test to the
// next. Tests may only add to it and must reckon in differences, not absolute times.
std::atomic<uint64_t> fakeNow{100000};
uint64_t fakeClock() { return fakeNow.load(); }

// Each header passed in must bring its own CRLF. The one added at the end is the empty line that
// closes the header block.
std::string msearch(const std::string &headers) { return "M-SEARCH * HTTP/1.1\r\n" + headers + "\r\n"; }

// The asker's address is a host-order number: 0x0A000002 is 10.0.0.2. The tick is cut to 16 bits
// and so wraps every 65536 ms. The result is 1 when a reply slot was taken and 0 when the datagram
// was dropped.
int handle(const std::string &datagram, uint32_t from = 0x0A000002)
{
    return ssdpHandleDatagram(datagram.data(), datagram.size(), from, 5000, uint16_t(qTickMs()));
}

class Ssdp : public ::testing::Test {
protected:
    // The serial must be in place before ssdpInit, which derives ssdp.udn from it. The interface
    // list is emptied so that no subnet from an earlier test takes part in choosing an address.
    void SetUp() override
    {
        osClockSetTestHooks(fakeClock, nullptr);
        strcpy(hubSerialNumber, "NODEHBR2-900150983c");
        networkAttrs.p.notDiscoverable = 1;
        qNetInterfaces.count = 0;
        ssdpInit({0, 4444, false});
    }
    void TearDown() override { osClockSetTestHooks(nullptr, nullptr); }
};

// The first eight serial characters become hex pairs ("NODEHBR2" gives 4E4F4445-4842-5232), with
// zeros for missing ones. What follows the dash fills the last ten digits after "EE",
// right-aligned: "12" becomes 0000000012, and no dash gives ten zeros.
TEST_F(Ssdp, UdnFromTheSerial)
{
    struct {
        const char *serial, *udn;
    } cases[] = {
        {"NODEHBR2-900150983c", "uuid:4E4F4445-4842-5232-COFF-EE900150983c"},
        {"NODEHBR2-12", "uuid:4E4F4445-4842-5232-COFF-EE0000000012"},
        {"NODEHBR2", "uuid:4E4F4445-4842-5232-COFF-EE0000000000"},
        {"AB", "uuid:41420000-0000-0000-COFF-EE0000000000"},
    };
    for (auto &c : cases) {
        char udn[SSDP_UDN_SIZE];
        ssdpMakeUdn(c.serial, udn, sizeof udn);
        EXPECT_STREQ(udn, c.udn) << c.serial;
    }
    // This is the UDN that SetUp's ssdpInit made: 5 characters of "uuid:" and 36 of the dashed
    // form (32 digits and 4 dashes).
    EXPECT_EQ(strlen(ssdp.udn), 41u);
}

// The table pins these rules: header names match in either case, the space after the colon is
// optional, ST and MX must both be present, ST must match as a whole, and one line without a colon
// drops the datagram.
TEST_F(Ssdp, SearchReaderTakesOnlyWhatItAnswers)
{
    std::string udn = ssdp.udn;
    struct {
        std::string datagram;
        int type; // 0: dropped
    } cases[] = {
        {msearch("ST: ssdp:all\r\nMX: 2\r\n"), SSDP_TYPE_ROOT},
        {msearch("st:upnp:rootdevice\r\nmx:1\r\n"), SSDP_TYPE_ROOT},
        {msearch("HOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: " + udn + "\r\n"),
         SSDP_TYPE_UDN},
        {msearch("MX: 3\r\nST: urn:tessaline-com:device:Hub:1\r\n"), SSDP_TYPE_URN},
        // Headers far into a long datagram count too.
        {msearch("X-Filler: " + std::string(600, 'f') + "\r\nST: ssdp:all\r\nMX: 1\r\n"), SSDP_TYPE_ROOT},
        {msearch("ST: ssdp:all\r\n"), 0},
        {msearch("MX: 2\r\n"), 0},
        // An MX that is no number still asks: it reads as 0.
        {msearch("ST: ssdp:all\r\nMX: soon\r\n"), SSDP_TYPE_ROOT},
        {msearch("ST: ssdp:all\r\nMX:\r\n"), SSDP_TYPE_ROOT},
        {msearch("ST: urn:other:device:Hub:1\r\nMX: 2\r\n"), 0},
        {msearch("ST: ssdp:allx\r\nMX: 2\r\n"), 0},
        {msearch("a line without a colon\r\nST: ssdp:all\r\nMX: 2\r\n"), 0},
        {"NOTIFY * HTTP/1.1\r\nST: ssdp:all\r\nMX: 2\r\n\r\n", 0},
        {"M-SEARCH", 0},
        {"", 0},
    };
    for (auto &c : cases) {
        // Starting afresh empties the slots, so replies[0] belongs to this case alone. Seven cases
        // are accepted, more than the four slots could hold without it.
        ssdpInit({0, 4444, false});
        EXPECT_EQ(handle(c.datagram), c.type ? 1 : 0) << c.datagram.substr(0, 60);
        EXPECT_EQ(ssdp.replies[0].type, c.type) << c.datagram.substr(0, 60);
    }
}

// The bound is MX seconds halved, with MX first brought into 1 to 5: "3" gives 1500 ms, "0" and
// "abc" count as 1 and give 500, "9" gives 2500. The eleven-digit value does not fit 32 bits and
// must still end at the upper limit.
TEST_F(Ssdp, FourReplySlotsWithDelaysBelowHalfOfMx)
{
    struct {
        const char *mx;
        uint16_t below;
    } cases[] = {{"0", 500},   {"1", 500}, {"3", 1500}, {"5", 2500}, {"9", 2500}, {"99999999999", 2500},
                 {"abc", 500}, {"", 500}};
    for (auto &c : cases) {
        // The delay may differ from one search to the next, so one value below the bound would
        // show little.
        for (int round = 0; round < 25; round++) {
            ssdpInit({0, 4444, false});
            ASSERT_EQ(handle(msearch(std::string("ST: ssdp:all\r\nMX: ") + c.mx + "\r\n"), 0x0A000009), 1);
            const SsdpReply &r = ssdp.replies[0];
            EXPECT_LT(r.delay, c.below) << "MX " << c.mx;
            EXPECT_EQ(r.answersLeft, 2);
            EXPECT_EQ(r.address, 0x0A000009u);
            EXPECT_EQ(r.port, 5000);
        }
    }
    // The last round above left a slot taken; all four must be free before counting.
    ssdpInit({0, 4444, false});
    // The same search from the same asker takes a new slot each time. Neither ssdpSend nor the
    // clock runs in between, so none is freed before the fifth.
    for (int i = 0; i < SSDP_REPLY_SLOTS; i++)
        EXPECT_EQ(handle(msearch("ST: ssdp:all\r\nMX: 1\r\n")), 1);
    EXPECT_EQ(handle(msearch("ST: ssdp:all\r\nMX: 1\r\n")), 0) << "all four slots are busy";
}

TEST_F(Ssdp, AnswersTwiceNamingTheAddressOfTheAskersSubnet)
{
    if (!nettest::enterFreshNetns())
        GTEST_SKIP() << "needs a network namespace (root)";
    // Two interfaces; the asker (127.0.0.1) is on the second one's subnet.
    qNetInterfaces.count = 2;
    qNetInterfaces.list[0] = {1, htonl(0x0A4D0001), htonl(0xFFFFFF00)};
    qNetInterfaces.list[1] = {1, htonl(0x7F000005), htonl(0xFF000000)};
    NicUdpInit(0);
    ssdpInit({0, 8080, false});
    ssdp.slot = NicUdpOpen();
    ASSERT_NE(ssdp.slot, NIC_UDP_NONE);
    ssdp.socketOpen = 1;
    // Receives on a loopback socket of its own; the announcer's slot answers
    // it. An answer sent is awaited (a busy machine may deliver it late);
    // one that must not come is looked for without waiting.
    nettest::UdpPeer asker;
    constexpr int ARRIVAL_MS = 2000;
    std::string st = "urn:tessaline-com:device:Hub:1";
    std::string s = "M-SEARCH * HTTP/1.1\r\nST: " + st + "\r\nMX: 1\r\n\r\n";
    ASSERT_EQ(ssdpHandleDatagram(s.data(), s.size(), INADDR_LOOPBACK, asker.port, uint16_t(qTickMs())), 1);
    std::string expected = "HTTP/1.1 200 OK\r\nSERVER: VURAVO/1.0,UPnP/1.0,Nodeharbor/1.0\r\n"
                           "CACHE-CONTROL: max-age=1800\r\nLOCATION: http://127.0.0.5:8080/ssdp.xml\r\n"
                           "ST: " +
                           st + "\r\nUSN: " + std::string(ssdp.udn) + "::" + st + "\r\nEXT:\r\n\r\n";
    // A delay of 0 is possible; then there is no moment before the answer is due, and that check
    // is left out.
    uint16_t delay = ssdp.replies[0].delay;
    if (delay > 0) {
        fakeNow += delay - 1;
        ssdpSend();
        EXPECT_EQ(asker.receive(0), "") << "before its delay";
        fakeNow += 1;
    }
    ssdpSend();
    EXPECT_EQ(asker.receive(ARRIVAL_MS), expected);
    // With a delay of 300 ms the answers fall 300 and 600 ms after the search. The second one uses
    // up answersLeft, which frees the slot.
    fakeNow += delay;
    ssdpSend();
    EXPECT_EQ(asker.receive(ARRIVAL_MS), expected) << "the second answer, after the same delay";
    EXPECT_EQ(ssdp.replies[0].type, SSDP_TYPE_NONE);
    fakeNow += 3000;
    ssdpSend();
    EXPECT_EQ(asker.receive(0), "");
    // Sending does not fill the slot's buffer for good: many answers go out.
    for (int i = 0; i < 20; i++) {
        // Each round needs the slot freed by the one before. The twenty rounds move the clock by
        // 120000 ms, so the 16-bit tick wraps on the way and the delays must hold across that.
        ASSERT_EQ(ssdpHandleDatagram(s.data(), s.size(), INADDR_LOOPBACK, asker.port, uint16_t(qTickMs())), 1);
        fakeNow += 3000;
        ssdpSend();
        EXPECT_EQ(asker.receive(ARRIVAL_MS), expected) << i;
        fakeNow += 3000;
        ssdpSend();
        EXPECT_EQ(asker.receive(ARRIVAL_MS), expected) << i;
    }
}

TEST_F(Ssdp, DescriptionIsTheSameWhateverTheRoomPerTurn)
{
    resetServer();
    strcpy(hubSerialNumber, "NODEHBR2-0123456789");
    ssdpInit({0, 4444, false});
    ssdpInstallHooks();
    strcpy(networkAttrs.p.networkName, "lab-hub");
    std::string body = "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major><minor>0</minor>"
                       "</specVersion><device><deviceType>urn:tessaline-com:device:Hub:1</deviceType>"
                       "<friendlyName>Nodeharbor on lab-hub</friendlyName><manufacturer>Tessaline</manufacturer>"
                       "<manufacturerURL>https://www.tessaline.example/</manufacturerURL><modelName>Nodeharbor"
                       "</modelName><modelURL>https://www.tessaline.example/EN/nodeharbor.php</modelURL>"
                       "<serialNumber>NODEHBR2-0123456789</serialNumber>"
                       "<UDN>uuid:4E4F4445-4842-5232-COFF-EE0123456789</UDN><presentationURL>/</presentationURL>"
                       "</device></root>";
    // The channel is filled up to leave room bytes; each turn the client
    // takes a few, so every step meets a channel too full for it.
    for (uint16_t room : {uint16_t(1), uint16_t(16), uint16_t(17), uint16_t(40), uint16_t(200), uint16_t(1000)}) {
        // The serial is written again after each reset because the page prints it. The network
        // name and the UDN are set only once, before the loop, and the expected body relies on
        // both outlasting resetServer.
        resetServer();
        strcpy(hubSerialNumber, "NODEHBR2-0123456789");
        Client client;
        std::string filler(NIC_TX_FIFO_SIZE - room, '#');
        NicChanWrite(client.channel(), filler.data(), uint16_t(filler.size()));
        HttpReq req{};
        req.handle.store(StrymHandle(client.channel()));
        // The page keeps its place in the request between calls, so the same req must be passed
        // each turn, starting from 0.
        req.resume = 0;
        std::string out;
        int rc = 1, turns = 0;
        // A nonzero result asks for another call. The turn limit makes a page that never finishes
        // fail at the ASSERT below instead of hanging the test.
        while (rc != 0 && turns++ < 2000) {
            rc = ssdpXmlPage(&req);
            out += client.take(5);
        }
        out += client.take();
        ASSERT_EQ(rc, 0) << "room " << room;
        // The filler went into the channel first, so it comes out first and is cut off. Comparing
        // the whole rest shows any byte lost or sent twice where a step was resumed.
        EXPECT_EQ(out.substr(filler.size()), body) << "room " << room;
    }
}

} // namespace
