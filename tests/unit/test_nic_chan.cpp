// The channel layer without the server thread: channels over socket pairs
// driven by explicit service passes, the loopback channels and the DNS
// cache.
#include "net_support.h"
#include "oslib/nic_os.h"
#include "oslib/nic_os_internal.h"
#include "oslib/testseams.h"
#include "qapi/qssl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace nettest;

namespace {

struct PairChannel {
    int n = -1;
    int peer = -1; // the far end, a plain descriptor
    int ours = -1;
    PairChannel()
    {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
        ours = fds[0];
        peer = fds[1];
        qIpAddress p = ipv4(10, 0, 0, 7);
        NicChanTableLock();
        n = NicChanAlloc(new qSocket{0, ours, nullptr}, &p);
        NicChanTableUnlock();
    }
    ~PairChannel()
    {
        if (peer >= 0)
            close(peer);
    }
    // One wait and service pass over this channel's socket.
    int pass(unsigned events)
    {
        usleep(2000); // the read pacing allows one read per clock value
        OsPollSet set;
        osPollClear(&set);
        osPollAdd(&set, ours, events);
        osPollWait(&set, 200);
        return NicChanService(&set);
    }
    uint16_t pending()
    {
        NicChan *c = NicChanLock(n);
        uint16_t p = c ? c->txPending : 0;
        NicChanUnlock(c);
        return p;
    }
    uint16_t held()
    {
        NicChan *c = NicChanLock(n);
        uint16_t u = c ? qFifoUsedBytes(&c->txFifo) : 0;
        NicChanUnlock(c);
        return u;
    }
};

class NicChanTest : public ::testing::Test {
protected:
    void SetUp() override { NicChanInit(); }
    void TearDown() override
    {
        NicSetResolverForTest(nullptr);
        resetClock();
    }
};

std::string bytes(size_t n, char c = 'x') { return std::string(n, c); }

// Fills the channel's socket from our side until it takes nothing more;
// returns the bytes written (all 'p').
size_t fillSocket(int fd)
{
    std::string chunk(512, 'p');
    size_t total = 0;
    for (;;) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            return total;
        total += size_t(n);
    }
}

} // namespace

TEST_F(NicChanTest, WriteReleasesBelow256FreeAndIsAllOrNothing)
{
    constexpr uint16_t F = NIC_TX_FIFO_SIZE;
    struct Case {
        const char *what;
        uint16_t prefill;
        uint16_t write;
        uint16_t held;
        uint16_t pending;
    } cases[] = {
        {"leaves 256 free: kept back", 0, F - 256, F - 256, 0},
        {"leaves 255 free: released", 0, F - 255, F - 255, F - 255},
        {"200 into 150 free: dropped, FIFO unchanged", F - 150, 200, F - 150, F - 150},
        {"dropped with 256 free: nothing released", F - 256, 300, F - 256, 0},
        {"exactly fills the FIFO", F - 280, 280, F, F},
    };
    for (const Case &c : cases) {
        NicChanInit();
        PairChannel ch;
        fillSocket(ch.ours); // what is released stays for the network thread
        if (c.prefill)
            NicChanWrite(ch.n, bytes(c.prefill).data(), c.prefill);
        NicChanWrite(ch.n, bytes(c.write, 'y').data(), c.write);
        EXPECT_EQ(ch.held(), c.held) << c.what;
        EXPECT_EQ(ch.pending(), c.pending) << c.what;
    }
}

// A long answer that fills the send FIFO leaves from the writer's thread
// where the socket takes it, counted for the client's pace, and the writer
// finds the room again at once (without it, a hand-over to the network
// thread and back for every FIFO's worth).
TEST_F(NicChanTest, AFullFifoLeavesFromTheWritersThread)
{
    PairChannel ch;
    std::string body;
    for (int i = 0; body.size() < NIC_TX_FIFO_SIZE - 255u; i++)
        body += std::to_string(i) + ",";
    body.resize(NIC_TX_FIFO_SIZE - 255u);
    NicChanWrite(ch.n, body.data(), uint16_t(body.size()));
    EXPECT_EQ(ch.held(), 0) << "sent without a service pass";
    EXPECT_EQ(ch.pending(), 0);
    EXPECT_EQ(NicChanTxFree(ch.n), NIC_TX_FIFO_SIZE);
    NicChanPace pace{};
    ASSERT_TRUE(NicChanGetPace(ch.n, &pace));
    EXPECT_EQ(pace.txCount, body.size());
    EXPECT_EQ(readFor(ch.peer, body.size(), 1000), body);
}

// The HTTP server's look at a client's pace, made for every slot on every
// turn, never waits for a channel another thread holds: a network thread
// that lost its CPU inside a send would hold up every other client's turn.
// The counters it misses are there at the next look.
TEST_F(NicChanTest, APaceLookDoesNotWaitForAChannelHeldElsewhere)
{
    PairChannel ch;
    NicChanWrite(ch.n, "counted", 7);
    NicChanFlush(ch.n);
    ch.pass(OS_POLL_WRITE);
    ASSERT_EQ(readFor(ch.peer, 7, 500), "counted");

    std::atomic<int> step{0};
    std::thread holder([&] {
        NicChan *c = NicChanLock(ch.n);
        step.store(1);
        while (step.load() != 2)
            std::this_thread::yield();
        NicChanUnlock(c);
    });
    while (step.load() != 1)
        std::this_thread::yield();
    NicChanPace pace{};
    pace.txCount = 12345;
    EXPECT_EQ(NicChanTryGetPace(ch.n, &pace, false), NIC_PACE_BUSY);
    EXPECT_EQ(pace.txCount, 12345u) << "left untouched";
    step.store(2);
    holder.join();

    EXPECT_EQ(NicChanTryGetPace(ch.n, &pace, false), NIC_PACE_READ);
    EXPECT_EQ(pace.txCount, 7u);
    EXPECT_EQ(pace.txQueued, 0);
    EXPECT_EQ(NicChanTryGetPace(NIC_LO0, &pace, false), NIC_PACE_NONE);
    EXPECT_EQ(NicChanTryGetPace(NIC_CHAN_COUNT - 1, &pace, false), NIC_PACE_NONE) << "a free number";
}

TEST_F(NicChanTest, OnlyReleasedBytesAreSentAndTakeTxTakesAtMost127)
{
    PairChannel ch;
    NicChanWrite(ch.n, "held back", 9);
    ch.pass(OS_POLL_WRITE);
    EXPECT_EQ(readFor(ch.peer, 9, 100), "");
    NicChanFlush(ch.n);
    ch.pass(OS_POLL_WRITE);
    EXPECT_EQ(readFor(ch.peer, 9, 500), "held back");
    EXPECT_EQ(ch.pending(), 0);

    NicChanWrite(ch.n, bytes(300).data(), 300);
    char buf[300];
    EXPECT_EQ(NicChanTakeTx(ch.n, buf), 127);
    EXPECT_EQ(ch.held(), 173);
}

TEST_F(NicChanTest, PeerEndOfDataLeavesTheAnswerWayOpenUnlessTheOwnerTakesItAsTheEnd)
{
    enum Owner { REQUEST_SERVER, ENDS_BEFORE, ENDS_AFTER, ENDS_LIFTED, OUTGOING };
    struct Case {
        const char *what;
        Owner owner;
        int gone;
    } cases[] = {
        {"a client that half-closes after its request", REQUEST_SERVER, 0},
        {"a stream or WebSocket owner, marked before the end", ENDS_BEFORE, 1},
        {"the same, marked after the end came", ENDS_AFTER, 1},
        {"marked for an answer that is over (a kept connection's next request)", ENDS_LIFTED, 0},
        {"an outgoing connection (a callback's server ends its reply)", OUTGOING, 1},
    };
    for (const Case &k : cases) {
        NicChanInit();
        PairChannel ch;
        EXPECT_EQ(NicChanPeerEnded(ch.n), 0) << k.what;
        if (k.owner == ENDS_BEFORE || k.owner == ENDS_LIFTED)
            NicChanEndOnPeerEof(ch.n, true);
        if (k.owner == ENDS_LIFTED)
            NicChanEndOnPeerEof(ch.n, false);
        if (k.owner == OUTGOING) {
            NicChan *c = NicChanLock(ch.n);
            c->flags |= NIC_F_OUTGOING;
            NicChanUnlock(c);
        }
        ASSERT_TRUE(sendText(ch.peer, "aBc"));
        shutdown(ch.peer, SHUT_WR);
        // The bytes, then the end; a loaded machine may need more passes.
        for (int i = 0; i < 50 && !NicChanPeerEnded(ch.n); i++)
            ch.pass(OS_POLL_READ);
        if (k.owner == ENDS_AFTER)
            NicChanEndOnPeerEof(ch.n, true);
        EXPECT_EQ(NicChanPeerEnded(ch.n), 1) << k.what;
        // What came before the end is all still there (the count refreshes
        // the state, as the HTTP server's poll does).
        EXPECT_EQ(NicChanRxAvail(ch.n), 3) << k.what;
        EXPECT_EQ(NicChanIsGone(ch.n), k.gone) << k.what;
        EXPECT_EQ(NicChanIsOpen(ch.n), 1 - k.gone) << k.what;
        EXPECT_EQ(NicChanFind(ch.n, "b", 1, 0, 0, true), 1) << k.what;
        char peek[2];
        EXPECT_EQ(NicChanPeek(ch.n, peek, 2, 1), 2) << k.what;
        EXPECT_EQ(std::string(peek, 2), "Bc") << k.what;
        char buf[8];
        EXPECT_EQ(NicChanRead(ch.n, buf, sizeof buf), 3) << k.what;
        EXPECT_EQ(std::string(buf, 3), "aBc") << k.what;
        if (k.gone) {
            NicChanClose(ch.n);
            // Its socket may still be there (marked after the end): one
            // pass drops it.
            ch.pass(OS_POLL_WRITE);
            EXPECT_EQ(NicChanIsGone(ch.n), 1) << k.what;
            EXPECT_TRUE(waitClosed(ch.peer, 2000)) << k.what;
            continue;
        }
        // The end is not read again and again: a pass over the socket
        // finds no work in it.
        EXPECT_EQ(ch.pass(OS_POLL_READ), 0) << k.what;
        NicChanWrite(ch.n, "answer", 6);
        NicChanClose(ch.n);
        auto socketKept = [&ch] {
            NicChan *c = NicChanLock(ch.n);
            bool kept = c && c->socket;
            NicChanUnlock(c);
            return kept;
        };
        for (int i = 0; i < 50 && socketKept(); i++)
            ch.pass(OS_POLL_WRITE);
        EXPECT_EQ(readFor(ch.peer, 7, 2000), "answer") << k.what;
        EXPECT_TRUE(waitClosed(ch.peer, 2000)) << "then the end, at once: " << k.what;
    }
}

TEST_F(NicChanTest, APeerThatLeavesReadsAsGoneAndItsChannelIsFreedAtOnceWhenClosed)
{
    PairChannel ch;
    NicChanEndOnPeerEof(ch.n, true);
    ASSERT_TRUE(sendText(ch.peer, "xy"));
    close(ch.peer);
    ch.peer = -1;
    for (int i = 0; i < 50 && !NicChanPeerEnded(ch.n); i++)
        ch.pass(OS_POLL_READ);
    EXPECT_EQ(NicChanRxAvail(ch.n), 2);
    EXPECT_EQ(NicChanIsGone(ch.n), 1);
    NicChanClose(ch.n);
    EXPECT_EQ(NicChanLock(ch.n), nullptr) << "a channel closed by its peer is freed at once";
}

TEST_F(NicChanTest, NumbersThatNameNoChannel)
{
    for (int n : {-1, 5, 18, 21, 300}) {
        EXPECT_EQ(NicChanIsGone(n), 1) << n;
        EXPECT_EQ(NicChanIsOpen(n), 0) << n;
        EXPECT_EQ(NicChanTxFree(n), 0) << n;
        EXPECT_EQ(NicChanRxAvail(n), 0) << n;
        EXPECT_EQ(NicChanRead(n, nullptr, 4), 0) << n;
        EXPECT_EQ(NicChanTakeTx(n, nullptr), 0) << n;
        EXPECT_EQ(NicChanFind(n, "a", 1, 0, 0, false), NIC_FIND_NONE) << n;
        NicChanWrite(n, "a", 1);
        NicChanClose(n);
        NicChanFlush(n);
    }
}

TEST_F(NicChanTest, NineteenChannelsThenNoneAndTheLowestFreedIsReused)
{
    for (int i = 0; i < NIC_CHAN_COUNT; i++) {
        NicChanTableLock();
        EXPECT_EQ(NicChanAlloc(nullptr, nullptr), i);
        NicChanTableUnlock();
    }
    NicChanTableLock();
    EXPECT_EQ(NicChanAlloc(nullptr, nullptr), NIC_NO_CHANNEL);
    NicChanTableUnlock();
    EXPECT_EQ(NicChanConnect("127.0.0.1", 9, 0), -1);
    EXPECT_EQ(nicHighest, 18);
    NicChanClose(7); // connecting without a socket: freed at once
    NicChanClose(3);
    NicChanTableLock();
    EXPECT_EQ(NicChanAlloc(nullptr, nullptr), 3);
    EXPECT_EQ(NicChanAlloc(nullptr, nullptr), 7);
    NicChanTableUnlock();
}

TEST_F(NicChanTest, LoopbackStateTable)
{
    installLogContext();
    LogCapture log;
    freezeClock();
    LoopChan *lo = NicLoop(NIC_LO0);
    struct Step {
        const char *what;
        int (*op)();
        int result;
        uint32_t state;
    } steps[] = {
        {"client opens", [] { return NicLoopOpen(NIC_LO0, 0); }, 0, LOOP_OPEN},
        {"second open is busy", [] { return NicLoopOpen(NIC_LO0, 0); }, -1, LOOP_OPEN},
        {"client writes the request", [] { return int(NicLoopClientWrite(NIC_LO0, "GET /x \r\n\r\n", 11)); }, 11,
         LOOP_OPEN},
        {"server reads it", [] { return int(NicChanRead(NIC_LO0, nullptr, 100)); }, 11, LOOP_OPEN},
        {"server answers",
         [] {
             NicChanWrite(NIC_LO0, "OK\r\n", 4);
             return int(NicChanTxFree(NIC_LO0));
         },
         4091, LOOP_OPEN},
        {"server completes",
         [] {
             NicChanClose(NIC_LO0);
             return NicChanIsOpen(NIC_LO0);
         },
         0, LOOP_COMPLETE},
        {"not done while bytes remain", [] { return NicLoopIsDone(NIC_LO0); }, 0, LOOP_COMPLETE},
        {"client reads them",
         [] {
             char b[8];
             return int(NicLoopClientRead(NIC_LO0, b, 8));
         },
         4, LOOP_COMPLETE},
        {"then done", [] { return NicLoopIsDone(NIC_LO0); }, 1, LOOP_CONSUMED},
        {"client closes",
         [] {
             NicLoopClientClose(NIC_LO0);
             return 0;
         },
         0, LOOP_FREE},
        {"opens again", [] { return NicLoopOpen(NIC_LO0, 1); }, 0, LOOP_OPEN},
        {"gives up while open",
         [] {
             NicLoopClientClose(NIC_LO0);
             return 0;
         },
         0, LOOP_CLIENT_CLOSED},
        {"server sees it gone", [] { return NicChanIsGone(NIC_LO0); }, 1, LOOP_FREE},
        {"open, then released",
         [] {
             NicLoopOpen(NIC_LO0, 1);
             NicLoopRelease(NIC_LO0);
             return 0;
         },
         0, LOOP_FREE},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(s.op(), s.result) << s.what;
        EXPECT_EQ(lo->state.load(), s.state) << s.what;
    }
    EXPECT_EQ(lo->showSecrets.load(), 1);

    // A completed answer nobody consumed blocks the next open for 2500 ms.
    ASSERT_EQ(NicLoopOpen(NIC_VLO0, 1), 0);
    NicChanClose(NIC_VLO0);
    advanceClockMs(2500);
    EXPECT_EQ(NicLoopOpen(NIC_VLO0, 1), -1);
    EXPECT_FALSE(log.contains("cvl0se"));
    advanceClockMs(1);
    EXPECT_EQ(NicLoopOpen(NIC_VLO0, 1), 0);
    EXPECT_TRUE(log.contains("cvl0se\n"));
    EXPECT_FALSE(log.contains("cl0se"));
}

namespace {

std::map<std::string, int> lookups;
bool resolverFails = false;

int countingResolver(const char *name, qIpAddress *out, int, char *errbuf)
{
    lookups[name]++;
    if (resolverFails) {
        snprintf(errbuf, 256, "test says no");
        return -1;
    }
    *out = ipv4(10, 0, uint8_t(strlen(name)), uint8_t(lookups[name]));
    return 1;
}

} // namespace

TEST_F(NicChanTest, DnsCacheAgesAndFallbacks)
{
    installLogContext();
    LogCapture log;
    freezeClock();
    lookups.clear();
    resolverFails = false;
    NicSetResolverForTest(countingResolver);
    qIpAddress a{};
    const uint64_t unit = 65536;

    // Literals need no lookup; hexadecimal-looking names are names.
    EXPECT_EQ(NicDnsResolve("  10.1.2.3  ", &a), 1);
    EXPECT_EQ(a.bytes[15], 3);
    EXPECT_EQ(NicDnsResolve("[::1]", &a), 1);
    EXPECT_EQ(a.bytes[15], 1);
    EXPECT_EQ(NicDnsResolve("cafe", &a), 1);
    EXPECT_EQ(lookups["cafe"], 1);
    EXPECT_TRUE(lookups.count("10.1.2.3") == 0);

    // Younger than 10 units: from the cache; older: looked up again.
    EXPECT_EQ(NicDnsResolve("hub.example", &a), 1);
    advanceClockMs(9 * unit);
    EXPECT_EQ(NicDnsResolve("hub.example", &a), 1);
    EXPECT_EQ(lookups["hub.example"], 1);
    advanceClockMs(unit);
    EXPECT_EQ(NicDnsResolve("hub.example", &a), 1);
    EXPECT_EQ(lookups["hub.example"], 2);
    EXPECT_EQ(a.bytes[15], 2);

    // A failed refresh keeps the older address.
    advanceClockMs(10 * unit);
    resolverFails = true;
    EXPECT_EQ(NicDnsResolve("hub.example", &a), 1);
    EXPECT_EQ(a.bytes[15], 2);
    EXPECT_TRUE(log.contains("Unable to resolve hub.example [test says no]\n"));
    EXPECT_EQ(NicDnsResolve("never.example", &a), -1);
    resolverFails = false;

    // Names over 56 characters bypass the cache, whole.
    std::string longName = std::string(60, 'a') + ".example";
    EXPECT_EQ(NicDnsResolve(longName.c_str(), &a), 1);
    EXPECT_EQ(NicDnsResolve(longName.c_str(), &a), 1);
    EXPECT_EQ(lookups[longName], 2);
    EXPECT_EQ(lookups.count(longName.substr(0, 56)), 0u);

    // Four entries: a fifth name replaces the oldest one.
    NicChanInit();
    lookups.clear();
    const char *names[] = {"a.example", "b.example", "c.example", "d.example"};
    for (const char *n : names) {
        NicDnsResolve(n, &a);
        advanceClockMs(unit);
    }
    NicDnsResolve("e.example", &a);
    NicDnsResolve("b.example", &a);
    NicDnsResolve("a.example", &a);
    EXPECT_EQ(lookups["b.example"], 1) << "still cached";
    EXPECT_EQ(lookups["a.example"], 2) << "the oldest was replaced";
}

TEST_F(NicChanTest, ReadsAgainAtOnceOnlyWhenThePreviousReadWasTaken)
{
    freezeClock(); // every pass falls in the same millisecond
    PairChannel ch;
    ASSERT_TRUE(sendText(ch.peer, "first"));
    ch.pass(OS_POLL_READ);
    ASSERT_EQ(NicChanRxAvail(ch.n), 5);
    ASSERT_TRUE(sendText(ch.peer, "second"));
    ch.pass(OS_POLL_READ);
    EXPECT_EQ(NicChanRxAvail(ch.n), 5) << "still unconsumed: paced";
    char buf[16];
    ASSERT_EQ(NicChanRead(ch.n, buf, sizeof buf), 5);
    ch.pass(OS_POLL_READ);
    ASSERT_EQ(NicChanRead(ch.n, buf, sizeof buf), 6) << "taken: read again in the same millisecond";
    EXPECT_EQ(std::string(buf, 6), "second");
}

namespace {

// An outgoing channel (NicChanConnect) to a listener of our own, with the
// far end accepted.
struct OutgoingChannel {
    int n = -1;
    int peer = -1;
    int listener = -1;
    OutgoingChannel()
    {
        uint16_t port = freePort();
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(listener, 1) != 0)
            return;
        n = NicChanConnect("127.0.0.1", port, 0);
        peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~OutgoingChannel()
    {
        close(peer);
        close(listener);
    }
    int pass(unsigned events)
    {
        NicChan *c = NicChanLock(n);
        int fd = c && c->socket ? c->socket->fd : -1;
        NicChanUnlock(c);
        OsPollSet set;
        osPollClear(&set);
        osPollAdd(&set, fd, events);
        osPollWait(&set, 200);
        return NicChanService(&set);
    }
};

} // namespace

TEST_F(NicChanTest, IoWakesOnlyTheThreadThatOwnsTheChannel)
{
    struct Case {
        const char *what;
        bool outgoing;
        bool callbackRunning;
        const char *woken;
    } cases[] = {
        {"accepted channel", false, false, "main"},
        {"accepted channel while a callback runs", false, true, "main callback"},
        {"the callback client's outgoing channel", true, false, "callback"},
    };
    for (const Case &c : cases) {
        NicChanInit();
        WakeEvents wakes;
        NicSetCallbackRunning(c.callbackRunning);
        PairChannel accepted;
        OutgoingChannel outgoing;
        ASSERT_GE(outgoing.n, 0);
        int n = c.outgoing ? outgoing.n : accepted.n;
        int peer = c.outgoing ? outgoing.peer : accepted.peer;
        auto pass = [&](unsigned events) { return c.outgoing ? outgoing.pass(events) : accepted.pass(events); };

        pass(OS_POLL_WRITE);
        EXPECT_EQ(wakes.taken(), "") << c.what << ": writable with nothing to send";
        ASSERT_TRUE(sendText(peer, "GET"));
        pass(OS_POLL_READ);
        EXPECT_EQ(wakes.taken(), c.woken) << c.what << ": bytes read";
        NicChanWrite(n, "reply", 5);
        NicChanFlush(n);
        pass(OS_POLL_WRITE);
        EXPECT_EQ(wakes.taken(), c.woken) << c.what << ": room made in the send FIFO";
        EXPECT_EQ(readFor(peer, 5, 1000), "reply") << c.what;
    }
}

// lo0's client is the callback thread, its server the main thread: each
// side wakes the other for what it may be waiting for, rather than leaving
// it to its next turn. vlo0's client is the main thread itself: no wake.
TEST_F(NicChanTest, LoopbackSidesWakeEachOther)
{
    struct Step {
        const char *what;
        void (*op)(int n);
        const char *woken;
    } steps[] = {
        {"client opens", [](int n) { NicLoopOpen(n, 0); }, ""},
        {"client writes the request", [](int n) { NicLoopClientWrite(n, "GET /x \r\n\r\n", 11); }, "main"},
        {"server reads it (room for a forwarded body)", [](int n) { NicChanRead(n, nullptr, 100); }, "callback"},
        {"server writes a piece", [](int n) { NicChanWrite(n, "OK\r\n\r\n", 6); }, "callback"},
        {"server writes a whole piece", [](int n) { NicChanWriteWhole(n, "{}", 2); }, "callback"},
        {"a piece that does not fit is dropped",
         [](int n) {
             static const std::string big(NIC_LOOP_REPLY_SIZE, 'x');
             NicChanWrite(n, big.data(), uint16_t(big.size()));
         },
         ""},
        {"client reads (room for the rest)",
         [](int n) {
             char b[4];
             NicLoopClientRead(n, b, 4);
         },
         "main"},
        {"server completes", [](int n) { NicChanClose(n); }, "callback"},
        {"a second close changes nothing", [](int n) { NicChanClose(n); }, ""},
        {"client reads the rest of a completed answer",
         [](int n) {
             char b[8];
             NicLoopClientRead(n, b, 8);
         },
         ""},
        {"client takes it as done and closes",
         [](int n) {
             NicLoopIsDone(n);
             NicLoopClientClose(n);
         },
         ""},
        {"client opens again", [](int n) { NicLoopOpen(n, 0); }, ""},
        {"client gives up while the server answers", [](int n) { NicLoopClientClose(n); }, "main"},
        {"server sees it gone", [](int n) { NicChanIsGone(n); }, "callback"},
    };
    for (int n : {NIC_LO0, NIC_VLO0}) {
        NicChanInit();
        WakeEvents wakes;
        for (const Step &s : steps) {
            s.op(n);
            EXPECT_EQ(wakes.taken(), n == NIC_LO0 ? s.woken : "") << (n == NIC_LO0 ? "lo0: " : "vlo0: ") << s.what;
        }
        EXPECT_EQ(NicLoop(n)->state.load(), LOOP_FREE);
    }
}

TEST_F(NicChanTest, OutputOfAClosedChannelIsSentWithoutWakingItsFormerOwner)
{
    WakeEvents wakes;
    PairChannel ch;
    NicChanWrite(ch.n, "last words", 10);
    NicChanClose(ch.n);
    ch.pass(OS_POLL_WRITE);
    EXPECT_EQ(readFor(ch.peer, 10, 1000), "last words");
    EXPECT_EQ(wakes.taken(), "");
}

namespace {

// Reads exactly n bytes (or what came within ms).
std::string readExactly(int fd, size_t n, int ms)
{
    std::string out;
    char buf[4096];
    for (int waited = 0; out.size() < n && waited < ms; waited++) {
        size_t ask = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t got = recv(fd, buf, ask, MSG_DONTWAIT);
        if (got > 0)
            out.append(buf, size_t(got));
        else
            usleep(1000);
    }
    return out;
}

// Numbered bytes, so that a byte out of place shows.
std::string numbered(size_t n, char tag)
{
    std::string out;
    while (out.size() < n)
        out += std::string(1, tag) + std::to_string(out.size() % 1000) + ",";
    out.resize(n);
    return out;
}

} // namespace

// The last output of a closed channel leaves on the owner's thread as far
// as the socket takes it; the rest is the network thread's, and the peer
// gets every byte in order, then the end of the stream.
TEST_F(NicChanTest, PartlyDirectLastOutputKeepsByteOrder)
{
    PairChannel ch;
    size_t filled = fillSocket(ch.ours);
    ASSERT_GT(filled, 0u);
    std::string last = numbered(1000, 'a'); // kept back: 280 bytes stay free
    NicChanWrite(ch.n, last.data(), uint16_t(last.size()));
    EXPECT_EQ(ch.pending(), 0);
    // Some room, likely less than all of it.
    EXPECT_EQ(readExactly(ch.peer, 700, 1000).size(), 700u);
    NicChanClose(ch.n);
    EXPECT_EQ(ch.pending(), ch.held()) << "what the socket did not take waits, released";

    std::string got;
    size_t want = filled - 700 + last.size();
    for (int i = 0; i < 200 && got.size() < want; i++) {
        ch.pass(OS_POLL_WRITE);
        got += readExactly(ch.peer, want - got.size(), 20);
    }
    ASSERT_EQ(got.size(), want);
    EXPECT_EQ(got.substr(filled - 700), last);
    EXPECT_EQ(ch.held(), 0);
    ch.pass(OS_POLL_WRITE);
    EXPECT_TRUE(waitClosed(ch.peer, 1000));
}

// A stream's flush for a reader that waits on each line: the owner's thread
// sends what the socket takes without a service pass, wakes itself only
// when it said it has more to write, and leaves what the socket does not
// take (and everything after it) to the network thread, in order.
TEST_F(NicChanTest, FlushNowSendsAtOnceAndLeavesTheRestInOrder)
{
    WakeEvents wakes;
    PairChannel ch;
    NicChanWrite(ch.n, "line 1\n", 7);
    NicChanFlushNow(ch.n, false);
    EXPECT_EQ(readFor(ch.peer, 7, 1000), "line 1\n");
    EXPECT_EQ(ch.pending(), 0);
    EXPECT_EQ(wakes.taken(), "") << "nothing more to write";
    NicChanWrite(ch.n, "line 2\n", 7);
    NicChanFlushNow(ch.n, true);
    EXPECT_EQ(readFor(ch.peer, 7, 1000), "line 2\n");
    EXPECT_EQ(wakes.taken(), "main") << "the room is news for a writer with more";

    size_t filled = fillSocket(ch.ours);
    std::string first = numbered(600, 'a'), second = numbered(300, 'b');
    NicChanWrite(ch.n, first.data(), uint16_t(first.size()));
    NicChanFlushNow(ch.n, true);
    EXPECT_GT(ch.held(), 0);
    EXPECT_EQ(ch.pending(), ch.held()) << "a full socket: released for the network thread";
    EXPECT_EQ(wakes.taken(), "");
    NicChanWrite(ch.n, second.data(), uint16_t(second.size()));
    NicChanFlushNow(ch.n, true);
    EXPECT_EQ(ch.pending(), ch.held()) << "nothing jumps ahead of output still waiting";
    std::string got;
    for (int i = 0; i < 200 && got.size() < filled + 900; i++) {
        ch.pass(OS_POLL_WRITE);
        got += readExactly(ch.peer, filled + 900 - got.size(), 20);
    }
    ASSERT_EQ(got.size(), filled + 900);
    EXPECT_EQ(got.substr(filled), first + second);
    EXPECT_EQ(wakes.taken(), "main") << "the network thread's send made the room";

    close(ch.peer);
    ch.peer = -1;
    NicChanWrite(ch.n, "gone", 4);
    NicChanFlushNow(ch.n, false);
    EXPECT_EQ(ch.pending(), 4) << "a failed send is the network thread's to find";
    ch.pass(OS_POLL_WRITE);
    EXPECT_EQ(NicChanIsOpen(ch.n), 0);
}

// A finished answer on a connection that stays open leaves on the owner's
// thread as far as the socket takes it, unless an earlier release still
// waits for the network thread; the rest is released for the network
// thread, and the peer gets every byte in order on a connection still open.
TEST_F(NicChanTest, FinishedAnswerLeavesOnTheOwnersThreadInOrder)
{
    enum Sent { NONE, ALL, SOME_OR_NONE };
    struct Case {
        const char *what;
        bool fill;        // the socket takes nothing at first
        size_t drain;     // filler bytes the peer reads before the answer ends
        uint16_t earlier; // bytes written (and so released) before the answer
        Sent owner;       // what the owner's thread sends at the end
    } cases[] = {
        {"socket with room", false, 0, 0, ALL},
        {"socket full", true, 0, 0, NONE},
        {"socket with part room", true, 700, 0, SOME_OR_NONE},
        {"an earlier release still waits", false, 0, 1100, NONE},
    };
    for (const Case &c : cases) {
        NicChanInit();
        PairChannel ch;
        size_t filled = c.fill ? fillSocket(ch.ours) : 0;
        std::string earlier = numbered(c.earlier, 'e');
        std::string answer = numbered(150, 'a');
        if (c.earlier) {
            NicChanWrite(ch.n, earlier.data(), c.earlier);
            NicChanFlush(ch.n); // released for the network thread
        }
        NicChanWrite(ch.n, answer.data(), uint16_t(answer.size()));
        ASSERT_EQ(readExactly(ch.peer, c.drain, 1000).size(), c.drain) << c.what;
        uint16_t before = ch.held();
        NicChanFlushNow(ch.n, false);
        if (c.owner == ALL) {
            EXPECT_EQ(ch.held(), 0) << c.what << ": sent on the owner's thread";
        } else if (c.owner == NONE) {
            EXPECT_EQ(ch.held(), before) << c.what << ": nothing sent on the owner's thread";
        }
        EXPECT_EQ(ch.pending(), ch.held()) << c.what << ": what is left is released";

        std::string got;
        size_t want = filled - c.drain + earlier.size() + answer.size();
        for (int i = 0; i < 200 && got.size() < want; i++) {
            if (ch.pending())
                ch.pass(OS_POLL_WRITE);
            got += readExactly(ch.peer, want - got.size(), 20);
        }
        ASSERT_EQ(got.size(), want) << c.what;
        EXPECT_EQ(got.substr(filled - c.drain), earlier + answer) << c.what;
        EXPECT_EQ(ch.held(), 0) << c.what;
        EXPECT_EQ(NicChanIsOpen(ch.n), 1) << c.what << ": kept for the next request";
    }
}

// A direct send that fails changes nothing at once: the network thread's
// own send meets the error, drops the socket, and the closed channel is
// freed, as for any broken connection.
TEST_F(NicChanTest, DirectSendFailureIsFoundByTheNetworkThread)
{
    PairChannel ch;
    close(ch.peer);
    ch.peer = -1;
    NicChanWrite(ch.n, "nobody there", 12);
    NicChanClose(ch.n);
    EXPECT_EQ(ch.pending(), 12);
    ch.pass(OS_POLL_WRITE);
    EXPECT_EQ(NicChanRxAvail(ch.n), 0); // refreshes: closing and gone is closed
    NicChanTableLock();
    NicChanPurge();
    NicChanTableUnlock();
    EXPECT_EQ(NicChanLock(ch.n), nullptr);
}

// Closing a plain channel ends it for the peer on the owner's thread: the
// last output and the end of stream arrive without a service pass; the
// channel lingers until the peer closes too, then is freed.
TEST_F(NicChanTest, ClosedPlainChannelEndsForThePeerAtOnceThenLingers)
{
    struct Case {
        const char *what;
        const char *last;
    } cases[] = {
        {"with output left", "last words"},
        {"with nothing left to send", ""},
    };
    for (const Case &c : cases) {
        NicChanInit();
        PairChannel ch;
        ASSERT_TRUE(sendText(ch.peer, "unread request bytes"));
        ch.pass(OS_POLL_READ);
        uint16_t len = uint16_t(strlen(c.last));
        if (len)
            NicChanWrite(ch.n, c.last, len);
        NicChanClose(ch.n);
        EXPECT_EQ(readFor(ch.peer, len, 1000), c.last) << c.what;
        EXPECT_TRUE(waitClosed(ch.peer, 1000)) << c.what << ": the peer reads the end of stream";
        EXPECT_EQ(NicChanRxAvail(ch.n), 0) << c.what << ": what it had sent is dropped";
        ASSERT_NE(NicChanLock(ch.n), nullptr) << c.what << ": lingering";
        NicChanUnlock(&nicChans[ch.n]);
        close(ch.peer);
        ch.peer = -1;
        ch.pass(OS_POLL_READ);
        NicChanTableLock();
        NicChanPurge();
        NicChanTableUnlock();
        EXPECT_EQ(NicChanLock(ch.n), nullptr) << c.what << ": freed once the peer closed";
    }
}

namespace {

// A server-role TLS channel as the network thread accepts one, over a socket
// pair whose other end is a client session driven by the test.
struct TlsPair {
    int n = -1;
    int clientFd = -1;
    qTlsSession *client = nullptr;
    int clientRc = Q_TLS_WANT_READ;
    TlsPair()
    {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
        char err[Q_ERRMSG_SIZE];
        qTlsSession *server = qTlsSessionCreate(fds[0], true, nullptr);
        if (qTlsHandshakeStart(server, err) != 0)
            ADD_FAILURE() << err;
        qIpAddress p = ipv4(10, 0, 0, 9);
        NicChanTableLock();
        n = nicAllocHandshaking(new qSocket{1, Q_INVALID_SOCKET, server}, &p, qTickMs());
        NicChanTableUnlock();
        clientFd = fds[1];
        client = qTlsSessionCreate(clientFd, false, nullptr);
        if (qTlsHandshakeStart(client, err) != 0)
            ADD_FAILURE() << err;
        clientRc = qTlsHandshakeStep(client, err); // the client's hello
    }
    ~TlsPair() { qTlsSessionClose(client); }
    int serverFd() const { return nicChans[n].socket->tls->socket; }
    // True when the server has answered since the last look; the client
    // then takes its next step.
    bool answered()
    {
        OsPollSet set;
        osPollClear(&set);
        osPollAdd(&set, clientFd, OS_POLL_READ);
        if (osPollWait(&set, 0) <= 0)
            return false;
        char err[Q_ERRMSG_SIZE];
        if (clientRc > 0)
            clientRc = qTlsHandshakeStep(client, err);
        return true;
    }
};

} // namespace

// However many handshakes are ready, one service pass takes one step of
// one of them, in channel order round the table, and every one completes.
TEST_F(NicChanTest, OneHandshakeStepPerPassInTurnAndNoneStarves)
{
    installLogContext();
    TlsFixture fx = tlsFixture();
    char err[Q_ERRMSG_SIZE] = "";
    ASSERT_EQ(qTlsLoadCredentials(fx.cert.c_str(), fx.key.c_str(), err), 0) << err;
    setenv("SSL_CERT_FILE", fx.cert.c_str(), 1); // self-signed, its own anchor
    constexpr int PAIRS = 3;
    std::vector<std::unique_ptr<TlsPair>> pairs;
    for (int i = 0; i < PAIRS; i++)
        pairs.push_back(std::make_unique<TlsPair>());
    std::vector<int> stepped;
    for (int pass = 0; pass < 8 * PAIRS; pass++) {
        bool allOpen = true;
        for (auto &p : pairs)
            allOpen = allOpen && NicChanIsOpen(p->n);
        if (allOpen)
            break;
        OsPollSet set;
        osPollClear(&set);
        for (auto &p : pairs)
            osPollAdd(&set, p->serverFd(), OS_POLL_READ | OS_POLL_WRITE);
        osPollWait(&set, 200);
        NicChanService(&set);
        // Whose client got an answer: that server had the pass's step.
        int answered = 0;
        for (int i = 0; i < PAIRS; i++) {
            if (pairs[size_t(i)]->answered()) {
                stepped.push_back(i);
                answered++;
            }
        }
        EXPECT_LE(answered, 1) << "pass " << pass;
    }
    for (int i = 0; i < PAIRS; i++) {
        EXPECT_EQ(NicChanIsOpen(pairs[size_t(i)]->n), 1) << "handshake " << i;
        EXPECT_EQ(pairs[size_t(i)]->clientRc, 0) << "client " << i;
    }
    // Hello answered for each in turn, then each finished in turn.
    EXPECT_EQ(stepped, (std::vector<int>{0, 1, 2, 0, 1, 2}));
    unsetenv("SSL_CERT_FILE");
}

// Bytes in memory (a stored file's pages) leave straight from it, after
// the answer's head in the FIFO, copied or by reference: in order, and what
// a full socket did not take never reaches the next channel's socket.
TEST_F(NicChanTest, SpansLeaveInOrderAndWhatAFullSocketLeftReachesNoOtherChannel)
{
    constexpr size_t PAGES = 48, PAGE = 4096;
    std::unique_ptr<uint8_t, decltype(&free)> memory(static_cast<uint8_t *>(aligned_alloc(PAGE, 2 * PAGES * PAGE)),
                                                     &free);
    for (size_t i = 0; i < 2 * PAGES * PAGE; i++)
        memory.get()[i] = uint8_t(i * 7 + i / 4093);
    // A chain's spans: each page's bytes behind its link word.
    auto spansOf = [&](size_t firstPage, std::string *content) {
        std::vector<iovec> spans;
        for (size_t p = firstPage; p < firstPage + PAGES; p++) {
            uint8_t *at = memory.get() + p * PAGE + 2;
            spans.push_back(iovec{at, PAGE - 2});
            content->append(reinterpret_cast<char *>(at), PAGE - 2);
        }
        return spans;
    };
    for (bool byReference : {false, true}) {
        SCOPED_TRACE(byReference ? "by reference" : "copied");
        PairChannel a, b;
        int small = 16384;
        setsockopt(a.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        std::string aWant = "head", bWant;
        std::vector<iovec> aSpans = spansOf(0, &aWant), bSpans = spansOf(PAGES, &bWant);
        NicChanWrite(a.n, "head", 4);
        int sent = NicChanSendSpans(a.n, aSpans.data(), int(aSpans.size()), byReference);
        ASSERT_GT(sent, 0);
        ASSERT_LT(size_t(sent), aWant.size() - 4) << "the socket is full";
        EXPECT_EQ(NicChanSendSpans(b.n, bSpans.data(), int(bSpans.size()), byReference), int(bWant.size()));
        EXPECT_EQ(readExactly(b.peer, bWant.size(), 2000), bWant);
        EXPECT_EQ(readExactly(b.peer, 1, 50), "") << "nothing of a's";
        // The rest of a's, from where the socket stood, as it takes it.
        std::string got = readExactly(a.peer, 4 + size_t(sent), 2000);
        size_t done = size_t(sent);
        while (done < aWant.size() - 4) {
            std::vector<iovec> rest;
            for (size_t skip = done; const iovec &s : aSpans) {
                if (skip >= s.iov_len) {
                    skip -= s.iov_len;
                    continue;
                }
                rest.push_back(iovec{static_cast<uint8_t *>(s.iov_base) + skip, s.iov_len - skip});
                skip = 0;
            }
            int n = NicChanSendSpans(a.n, rest.data(), int(rest.size()), byReference);
            ASSERT_GE(n, 0);
            done += size_t(n);
            got += readExactly(a.peer, size_t(n), 2000);
        }
        EXPECT_EQ(got, aWant);
        NicChanClose(a.n);
        NicChanClose(b.n);
    }
}
