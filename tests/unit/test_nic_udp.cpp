// UDP slots on real datagram sockets, in a private network namespace
// (they bind port 1900).
#include "net_support.h"
#include "oslib/nic_os.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using namespace nettest;

namespace {

uint32_t loopbackNet() { return htonl(INADDR_LOOPBACK); }

// True when the selected slot's socket has a datagram to read within ms.
bool datagramWaiting(int ms)
{
    pollfd p{NicUdpSocket(), POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

} // namespace

TEST(NicUdp, BuildSendReceiveAndTheirBounds)
{
    if (!enterFreshNetns())
        GTEST_SKIP() << "needs a network namespace (root)";
    LogCapture log;
    qNetInterfaces.count = 0;
    NicUdpInit(0);
    EXPECT_EQ(NicUdpPutByte('x'), 0); // nothing selected yet
    EXPECT_TRUE(log.contains("ASSERT FAILED:../oslib/nic_os:"));

    uint8_t slot = NicUdpOpen();
    ASSERT_EQ(slot, 0);
    EXPECT_TRUE(log.contains("UDP opend with 0 interfaces\n"));
    EXPECT_TRUE(log.contains(":1900\n"));
    EXPECT_EQ(NicUdpSelectRx(slot), 0u);
    EXPECT_EQ(NicUdpSelectTx(slot), 1536u);

    UdpPeer peer;
    NicUdpSetDest(loopbackNet(), peer.port);
    NicUdpSend(); // an empty buffer sends nothing
    EXPECT_EQ(peer.receive(200), "");
    EXPECT_EQ(*NicUdpPutStr("hello"), 0);
    NicUdpPutByte('!');
    NicUdpSend();
    EXPECT_EQ(peer.receive(1000), "hello!");
    NicUdpSend(); // the buffer stays until discarded
    EXPECT_EQ(peer.receive(1000), "hello!");
    NicUdpDiscard();
    EXPECT_EQ(NicUdpSelectTx(slot), 1536u);

    std::string big(1600, 'b');
    const char *rest = NicUdpPutStr(big.c_str());
    EXPECT_EQ(rest, big.c_str() + 1536);
    EXPECT_EQ(NicUdpPutByte('x'), 0);
    EXPECT_EQ(NicUdpSelectTx(slot), 0u);
    NicUdpDiscard();

    // Received datagrams: one at a time, with their sender; one too long
    // for the buffer is dropped whole.
    peer.sendTo(NIC_UDP_PORT, std::string(2000, 'o'));
    peer.sendTo(NIC_UDP_PORT, "M-SEARCH * HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(datagramWaiting(5000));
    EXPECT_EQ(NicUdpSelectRx(slot), 0u) << "the oversized one";
    ASSERT_TRUE(datagramWaiting(5000));
    EXPECT_EQ(NicUdpSelectRx(slot), 23u);
    char buf[32];
    EXPECT_EQ(NicUdpRead(buf, 8), 8u);
    EXPECT_EQ(std::string(buf, 8), "M-SEARCH");
    EXPECT_EQ(NicUdpSelectRx(slot), 15u);
    uint32_t from;
    uint16_t fromPort;
    NicUdpRxSender(&from, &fromPort);
    EXPECT_EQ(from, loopbackNet());
    EXPECT_EQ(fromPort, peer.port);
    NicUdpDiscard();
    EXPECT_EQ(NicUdpSelectRx(slot), 0u);
    EXPECT_GE(NicUdpSocket(), 0);

    for (uint8_t i = 1; i < NIC_UDP_SLOTS; i++)
        EXPECT_EQ(NicUdpOpen(), i);
    EXPECT_EQ(NicUdpOpen(), NIC_UDP_NONE);
    EXPECT_TRUE(log.contains("No more UDP socket available\n"));
    EXPECT_EQ(NicUdpSelectRx(9), 0u);
}
