// The library's TCP layer on real loopback sockets.
#include "net_support.h"
#include "qapi/qsocket.h"
#include "qapi/qtcp.h"
#include "qapi/testseams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace nettest;

namespace {

// A listening socket on 127.0.0.1 (or ::1) with the given backlog.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    // The port stays zero in the cleared address, so bind picks a free one; the port field holds
    // it afterwards.
    explicit Listener(int backlog = 5, bool v6 = false)
    {
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            s6->sin6_family = AF_INET6;
            s6->sin6_addr = in6addr_loopback;
            len = sizeof *s6;
        } else {
            auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
            s4->sin_family = AF_INET;
            s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *s4;
        }
        bind(fd, reinterpret_cast<sockaddr *>(&ss), len);
        listen(fd, backlog);
        // Only after bind does the socket have a port number, so it is read back here. The call
        // also updates len, which until now held the size of the chosen address family.
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    ~Listener() { close(fd); }
    // Blocks until a connection is queued. The caller owns the returned descriptor and must close
    // it.
    int acceptOne() { return accept(fd, nullptr, nullptr); }
};

// A connected pair: ours made by qTcpConnect, the peer accepted.
struct Connection {
    // Declared first, so it is listening before the constructor body uses its port, and it is
    // closed after both ends are.
    Listener listener;
    qSocketFd ours = Q_INVALID_SOCKET;
    int peer = -1;
    Connection()
    {
        qIpAddress a = ipv4(127, 0, 0, 1);
        // The system completes the handshake while the connection sits in the listen queue, so
        // connecting and then accepting works in one thread.
        EXPECT_EQ(qTcpConnect(&ours, &a, listener.port, 1000, nullptr), 0);
        peer = listener.acceptOne();
    }
    // A test that has closed an end, or handed it to a call that closes it, must reset the field.
    // Otherwise the number is closed again here and may by then belong to another descriptor.
    ~Connection()
    {
        if (ours >= 0)
            close(ours);
        if (peer >= 0)
            close(peer);
    }
};

long msSince(std::chrono::steady_clock::time_point t)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

} // namespace

TEST(TcpConnect, RefusedAtOnceAndTimeOutWithTheirTexts)
{
    uint16_t closedPort = freePort();
    qIpAddress a = ipv4(127, 0, 0, 1);
    // A plausible descriptor number, so the check below shows that a failed connect overwrites it.
    qSocketFd fd = 7;
    char err[256] = "";
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(qTcpConnect(&fd, &a, closedPort, 5000, err), QERR_IO);
    // Reported by the system, not by the 5 s time-out (whose text differs).
    EXPECT_LT(msSince(t), 4000);
    EXPECT_EQ(fd, Q_INVALID_SOCKET);
    EXPECT_STREQ(err, "Unable to connect to server (qtcp:638)");

    // A listener whose queue is full drops further attempts unanswered.
    Listener full(0);
    qSocketFd first;
    // On Linux a backlog of 0 still admits one waiting connection. This one is never accepted, so
    // it keeps the queue full.
    ASSERT_EQ(qTcpConnect(&first, &a, full.port, 1000, nullptr), 0);
    t = std::chrono::steady_clock::now();
    EXPECT_EQ(qTcpConnect(&fd, &a, full.port, 300, err), QERR_IO);
    // The 20 ms below the bound of 300 leave room for timer rounding.
    EXPECT_GE(msSince(t), 280);
    // A refusal and a time-out share the code QERR_IO; only the number in the text differs, 638
    // against 642.
    EXPECT_STREQ(err, "Unable to connect to server (qtcp:642)");
    close(first);
}

TEST(TcpConnect, AddressFormDecidesTheFamily)
{
    Listener v4;
    Listener v6(5, true);
    qIpAddress mappedZero = ipv4(0, 0, 0, 0); // ::ffff:0.0.0.0 is IPv4 (this host)
    qIpAddress notMapped = ipv4(127, 0, 0, 1);
    notMapped.bytes[9] = 1; // ff ff at 10-11, but not the mapped form: IPv6
    struct Case {
        const char *what;
        qIpAddress address;
        uint16_t port;
        int result;
    } cases[] = {
        {"mapped IPv4 loopback", ipv4(127, 0, 0, 1), v4.port, 0},
        {"IPv6 loopback", ipv6Loopback(), v6.port, 0},
        {"mapped 0.0.0.0", mappedZero, v4.port, 0},
        {"ff ff after a non-zero byte", notMapped, v4.port, QERR_IO},
    };
    for (const Case &c : cases) {
        qSocketFd fd = Q_INVALID_SOCKET;
        EXPECT_EQ(qTcpConnect(&fd, &c.address, c.port, 500, nullptr), c.result) << c.what;
        if (fd >= 0)
            close(fd);
    }
}

TEST(TcpRecv, EmptyIsZeroAndPeerCloseIsEndOfData)
{
    Connection c;
    char buf[16];
    char err[256] = "";
    // With nothing waiting the call returns 0 at once. Zero therefore means "nothing yet", and a
    // closed peer needs a code of its own.
    EXPECT_EQ(qTcpRecv(c.ours, buf, sizeof buf, err), 0);
    ASSERT_TRUE(sendText(c.peer, "ab"));
    // The receive does not wait, so the bytes get 50 ms to cross the loopback first.
    usleep(50000);
    EXPECT_EQ(qTcpRecv(c.ours, buf, sizeof buf, err), 2);
    close(c.peer);
    c.peer = -1;
    usleep(50000);
    EXPECT_EQ(qTcpRecv(c.ours, buf, sizeof buf, err), QERR_END_OF_DATA);
    EXPECT_STREQ(err, "No more data (qtcp:844)");
}

TEST(TcpStillUsable, IdleKeptOtherwiseClosedWithTheReason)
{
    struct Case {
        const char *what;
        const char *peerSends; // null: the peer closes
        int result;
    } cases[] = {
        {"idle", "", 1},
        {"unexpected bytes", "x", QERR_IN_USE},
        {"peer closed", nullptr, QERR_END_OF_DATA},
    };
    for (const Case &k : cases) {
        Connection c;
        // Null closes the peer, an empty string leaves the connection idle, and other text is sent
        // and left unread.
        if (!k.peerSends) {
            close(c.peer);
            c.peer = -1;
        } else if (*k.peerSends) {
            sendText(c.peer, k.peerSends);
        }
        usleep(50000);
        EXPECT_EQ(qTcpStillUsable(c.ours), k.result) << k.what;
        if (k.result != 1)
            c.ours = Q_INVALID_SOCKET; // closed by the check
    }
}

TEST(TcpSend, AllBytesOrTimeOutWhenThePeerNeverReads)
{
    Connection c;
    EXPECT_EQ(qTcpSendAll(c.ours, "x", 0, nullptr), 0);
    EXPECT_EQ(qTcpSendAll(c.ours, "hello", 5, nullptr), 5);
    EXPECT_EQ(readFor(c.peer, 5, 1000), "hello");

    // The peer stops reading: the non-blocking send takes what fits and
    // returns; the blocking one gives up after its bound.
    std::string block(1 << 20, 'z');
    int total = 0;
    for (int i = 0; i < 64; i++) {
        // Each round offers 1 MiB. Once the socket buffers on both sides are full the call returns
        // 0 and the loop ends; a negative value would be an error.
        int n = qTcpSendSome(c.ours, block.data(), uint32_t(block.size()), nullptr);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        total += n;
    }
    EXPECT_GT(total, 0);
    EXPECT_EQ(qTcpSendSome(c.ours, block.data(), 100, nullptr), 0);
    // Shortens the bound of the blocking send, so the time-out below comes after about 200 ms.
    qTcpSetSendTimeoutForTest(200);
    char err[256] = "";
    EXPECT_EQ(qTcpSendAll(c.ours, block.data(), 100000, err), QERR_TIMED_OUT);
    EXPECT_STREQ(err, "Timeout during TCP write (qtcp:830)");

    // A send on a connection the peer has reset is an error, not a signal.
    close(c.peer);
    c.peer = -1;
    usleep(50000);
    int rc = 0;
    // Up to three sends give the reset time to show; the loop stops at the first negative code.
    for (int i = 0; i < 3 && rc >= 0; i++)
        rc = qTcpSendSome(c.ours, "after", 5, err);
    EXPECT_EQ(rc, QERR_IO);
    // rfind with position 0 tests for a prefix. The system's error number and text after it can
    // vary, for instance between a reset and a broken pipe.
    EXPECT_EQ(std::string(err).rfind("qtcp:803:tcp(", 0), 0u) << err;
}

TEST(TcpErrorText, SocketErrorForm)
{
    char err[256];
    // 98 is EADDRINUSE on Linux, and the words after the number are the system's text for it.
    EXPECT_EQ(qTcpFormatError("nic_os", 624, 98, err), QERR_IO);
    EXPECT_STREQ(err, "nic_os:624:tcp(98):Address already in use");
}

TEST(WakeUpPair, OpensOnceSignalsAndDrainsOneByte)
{
    // Both entries must start as Q_INVALID_SOCKET, because opening a pair that is already open is
    // refused.
    qSocketFd pair[2] = {Q_INVALID_SOCKET, Q_INVALID_SOCKET};
    ASSERT_EQ(qWakeUpSocketOpen(pair, nullptr), 0);
    // Kept to show that the refused second open leaves the working descriptors in place.
    qSocketFd before[2] = {pair[0], pair[1]};
    char err[256];
    EXPECT_EQ(qWakeUpSocketOpen(pair, err), QERR_BAD_ARGUMENT);
    EXPECT_STREQ(err, "WakeUpSocket already Started (qtcp:358)");
    EXPECT_EQ(pair[0], before[0]);
    EXPECT_EQ(pair[1], before[1]);

    EXPECT_EQ(qWakeUpSocketSignal(pair, 7, nullptr), 0);
    // 200 does not fit a signed char, so draining it as 200 shows that the byte is handled as
    // unsigned.
    EXPECT_EQ(qWakeUpSocketSignal(pair, 200, nullptr), 0);
    OsPollSet set;
    osPollClear(&set);
    osPollAdd(&set, pair[0], OS_POLL_READ);
    // Two signals are pending, but the wait counts ready descriptors, so the result is 1.
    EXPECT_EQ(osPollWait(&set, 1000), 1);
    EXPECT_EQ(qWakeUpSocketDrain(pair, nullptr), 7);
    EXPECT_EQ(qWakeUpSocketDrain(pair, nullptr), 200);
    qWakeUpSocketClose(pair);
    EXPECT_EQ(pair[0], Q_INVALID_SOCKET);
}

TEST(TcpResolve, AllAddressesOnceEachInTheResolversOrder)
{
    // getaddrinfo lists an address once per socket type: kept once.
    qIpAddress a[Q_TCP_RESOLVE_MAX];
    EXPECT_EQ(qTcpResolveAll("127.0.0.1", a, Q_TCP_RESOLVE_MAX, nullptr), 1);
    qIpAddress want = ipv4(127, 0, 0, 1);
    EXPECT_EQ(memcmp(a[0].bytes, want.bytes, 16), 0);
    EXPECT_EQ(qTcpResolveAll("::1", a, 1, nullptr), 1);
    char err[256] = "";
    // The .invalid top-level domain is reserved and never resolves. The failure is -1, and the
    // text is compared only up to the errno value, which depends on the resolver.
    EXPECT_EQ(qTcpResolveAll("no-such-host.invalid", a, Q_TCP_RESOLVE_MAX, err), -1);
    EXPECT_EQ(std::string(err).rfind("Unable to resolve host name (qtcp:429 / errno=", 0), 0u) << err;
}

TEST(TcpResolve, FirstListedAddressOrFailureText)
{
    qIpAddress a{};
    EXPECT_EQ(qTcpResolve("127.0.0.1", &a, nullptr), 1);
    qIpAddress want = ipv4(127, 0, 0, 1);
    // IPv4 results come in the same 16-byte mapped form that ipv4() builds, so whole addresses can
    // be compared.
    EXPECT_EQ(memcmp(a.bytes, want.bytes, 16), 0);
    EXPECT_EQ(qTcpResolve("::1", &a, nullptr), 1);
    want = ipv6Loopback();
    EXPECT_EQ(memcmp(a.bytes, want.bytes, 16), 0);
    char err[256] = "";
    EXPECT_EQ(qTcpResolve("no-such-host.invalid", &a, err), -1);
    EXPECT_EQ(std::string(err).rfind("Unable to resolve host name (qtcp:429 / errno=", 0), 0u) << err;
}

TEST(HubAddressCache, ServedForTenMinutesThenRefreshedInPlace)
{
    // The cache outlives a single call, so it is emptied first. The frozen clock then gives
    // entries an exact age.
    qHubAddressCacheReset();
    freezeClock();
    qIpAddress a{};
    qIpAddress first = ipv4(127, 0, 0, 1);
    qIpAddress second = ipv4(127, 0, 0, 2);
    // The cache answers by key: a changed host text shows whether it resolved.
    ASSERT_EQ(qHubResolveAddress(5, "127.0.0.1", &a, nullptr), 1);
    advanceClockMs(600000);
    ASSERT_EQ(qHubResolveAddress(5, "127.0.0.2", &a, nullptr), 1);
    EXPECT_EQ(memcmp(a.bytes, first.bytes, 16), 0) << "600000 ms old: still cached";
    advanceClockMs(1);
    ASSERT_EQ(qHubResolveAddress(5, "127.0.0.2", &a, nullptr), 1);
    EXPECT_EQ(memcmp(a.bytes, second.bytes, 16), 0) << "one ms later: resolved again";
    ASSERT_EQ(qHubResolveAddress(5, "127.0.0.1", &a, nullptr), 1);
    EXPECT_EQ(memcmp(a.bytes, second.bytes, 16), 0) << "the refreshed entry serves";

    // Sixteen hubs fill the cache; a seventeenth is resolved every time.
    for (uint16_t key = 100; key < 115; key++)
        qHubResolveAddress(key, "127.0.0.1", &a, nullptr);
    ASSERT_EQ(qHubResolveAddress(200, "127.0.0.1", &a, nullptr), 1);
    ASSERT_EQ(qHubResolveAddress(200, "127.0.0.2", &a, nullptr), 1);
    EXPECT_EQ(memcmp(a.bytes, second.bytes, 16), 0);
    EXPECT_EQ(qHubResolveAddress(201, "no-such-host.invalid", &a, nullptr), -1);
    resetClock();
}

TEST(PollSet, MergesADescriptorAndHoldsAtMost64)
{
    OsPollSet set;
    osPollClear(&set);
    EXPECT_EQ(osPollAdd(&set, 3, OS_POLL_READ), 1);
    EXPECT_EQ(osPollAdd(&set, 3, OS_POLL_WRITE), 1);
    EXPECT_EQ(set.count, 1);
    EXPECT_EQ(set.entries[0].wanted, unsigned(OS_POLL_READ | OS_POLL_WRITE));
    // Descriptor 3 already holds one entry, so the loop adds OS_POLL_MAX - 1 more. The numbers
    // need not be open, since nothing waits on this set.
    for (int fd = 100; set.count < OS_POLL_MAX; fd++)
        osPollAdd(&set, fd, OS_POLL_READ);
    EXPECT_EQ(osPollAdd(&set, 5000, OS_POLL_READ), 0);
    EXPECT_EQ(osPollAdd(&set, -1, OS_POLL_READ), 0);
    EXPECT_FALSE(osPollHas(&set, 5000));
}

TEST(Socket, PlainObjectReadsWritesAndReportsANullObject)
{
    installLogContext();
    // Must exist before the null read further down, whose assertion message it is searched for.
    LogCapture log;
    Listener l;
    qSocket *s = nullptr;
    qIpAddress a = ipv4(127, 0, 0, 1);
    ASSERT_EQ(qSocketOpen(&s, &a, l.port, 0, 1000, nullptr, nullptr), 0);
    int peer = l.acceptOne();
    EXPECT_EQ(qSocketWrite(s, "ping", 4, nullptr), 4);
    EXPECT_EQ(readFor(peer, 4, 1000), "ping");
    sendText(peer, "pong");
    OsPollSet set;
    osPollClear(&set);
    EXPECT_EQ(qSocketAddToSet(s, &set, OS_POLL_READ), 1);
    ASSERT_EQ(osPollWait(&set, 1000), 1);
    EXPECT_TRUE(qSocketIsSet(s, &set));
    char buf[8];
    EXPECT_EQ(qSocketRead(s, buf, sizeof buf, nullptr), 4);
    qSocketClose(s);
    close(peer);
    // A null object gives an error code and a logged assertion, and the program goes on.
    EXPECT_EQ(qSocketRead(nullptr, buf, sizeof buf, nullptr), QERR_BAD_ARGUMENT);
    EXPECT_TRUE(log.contains("ASSERT FAILED:qtcp:"));

    qIpAddress closed = ipv4(127, 0, 0, 1);
    // s still holds the pointer closed above, so the null check shows that a failed open clears
    // it.
    EXPECT_EQ(qSocketOpen(&s, &closed, freePort(), 0, 500, nullptr, nullptr), QERR_IO);
    EXPECT_EQ(s, nullptr);
}
