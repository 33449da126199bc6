// The network server running in-process on its own thread, inside a
// private network namespace (so the fixed ports 111 and 4445 are free),
// with test code standing in for the HTTP server: it takes new channels,
// echoes what they receive and closes them when their peer has gone.
#include "net_support.h"
#include "oslib/nic_os.h"
#include "oslib/testseams.h"
#include "platform/os_event.h"
#include "qapi/qssl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/tcp.h> // tcp_info with its segment counts
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace nettest;

namespace {

constexpr uint16_t HTTP = 4444;
constexpr uint16_t HTTPS = 4443;

std::atomic<int> slotsBusy{0};
std::atomic<int> slotLimit{1000};

int slotHook() { return std::max(0, slotLimit.load() - slotsBusy.load()); }

// Stands in for the HTTP server on its own thread. Commands in the data:
// "CLOSE" answers "bye" and closes, "QUIT" closes with nothing to send,
// "FLOOD" writes to the channel for as long as it takes bytes, "PEER"
// answers the peer address recorded for the channel.
class EchoServer {
public:
    EchoServer()
    {
        // As in the hub, the event lives as long as the process: a running
        // server loop may still set it after the echo server is gone.
        static OsEvent *const wake = osEventCreate(false, false);
        wake_ = wake;
        NicSetWakeEvents(wake_, nullptr);
        thread_ = std::thread([this] { loop(); });
    }
    ~EchoServer()
    {
        halt();
        NicSetWakeEvents(nullptr, nullptr);
    }
    // Stops serving.
    void halt()
    {
        if (!thread_.joinable())
            return;
        stop_.store(true);
        osEventSet(wake_);
        thread_.join();
    }
    int taken() const { return taken_.load(); }

private:
    void loop()
    {
        bool active[NIC_CHAN_COUNT] = {};
        bool flood[NIC_CHAN_COUNT] = {};
        while (!stop_.load()) {
            // A slot is counted busy before its channel is taken, as the
            // HTTP server does, so the network thread never sees both free.
            for (;;) {
                slotsBusy++;
                int n = NicChanTakeNext();
                if (n < 0) {
                    slotsBusy--;
                    break;
                }
                active[n] = true;
                flood[n] = false;
                taken_++;
            }
            for (int n = 0; n < NIC_CHAN_COUNT; n++) {
                if (!active[n])
                    continue;
                // A client that ended its data and has nothing left to
                // echo is done, like one that is gone.
                if (NicChanIsGone(n) || (NicChanPeerEnded(n) && NicChanRxAvail(n) == 0)) {
                    NicChanClose(n);
                    active[n] = false;
                    slotsBusy--;
                    NicServerWake(); // a slot is free again
                    continue;
                }
                if (flood[n]) {
                    static const std::string chunk(1000, 'f');
                    while (NicChanTxFree(n) >= chunk.size())
                        NicChanWrite(n, chunk.data(), uint16_t(chunk.size()));
                    NicChanFlush(n);
                    NicChanRead(n, nullptr, 1000);
                    continue;
                }
                uint16_t avail = NicChanRxAvail(n);
                uint16_t room = NicChanTxFree(n);
                if (!avail || !room)
                    continue;
                char buf[256];
                uint16_t want = std::min<uint16_t>(std::min(avail, room), sizeof buf);
                uint16_t got = NicChanRead(n, buf, want);
                std::string text(buf, got);
                if (text.find("CLOSE") != std::string::npos) {
                    NicChanWrite(n, "bye", 3);
                    NicChanClose(n);
                    active[n] = false;
                    slotsBusy--;
                } else if (text.find("QUIT") != std::string::npos) {
                    NicChanClose(n);
                    active[n] = false;
                    slotsBusy--;
                } else if (text.find("FLOOD") != std::string::npos) {
                    flood[n] = true;
                } else if (text.find("SERVED") != std::string::npos) {
                    NicChanSetServed(n, true); // a stream, say: no crowd's
                    NicChanWrite(n, "served", 6);
                    NicChanFlush(n);
                } else if (text.find("PEER") != std::string::npos) {
                    NicChan *c = NicChanLock(n);
                    char peer[64];
                    snprintf(peer, sizeof peer, "%02x%02x:%u.%u.%u.%u rcvbuf>0:%d", c->peer.bytes[10],
                             c->peer.bytes[11], c->peer.bytes[12], c->peer.bytes[13], c->peer.bytes[14],
                             c->peer.bytes[15], NicRcvBufSize(c->socket) > 0);
                    NicChanUnlock(c);
                    NicChanWrite(n, peer, uint16_t(strlen(peer)));
                    NicChanFlush(n);
                } else {
                    NicChanWrite(n, buf, got);
                    NicChanFlush(n);
                }
            }
            osEventWait(wake_, 20);
        }
    }

    OsEvent *wake_;
    std::atomic<bool> stop_{false};
    std::atomic<int> taken_{0};
    std::thread thread_;
};

const qIpAddress ANY{};

class NicServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!enterFreshNetns())
            GTEST_SKIP() << "needs a network namespace (root)";
        installLogContext();
        log_ = std::make_unique<LogCapture>();
        NicChanInit();
        slotsBusy.store(0);
        slotLimit.store(1000);
        NicSetRequestSlotFreeHook(slotHook);
    }
    void TearDown() override
    {
        // The echo server stops sending wake-up bytes before the loop closes
        // its pair.
        if (echo_)
            echo_->halt();
        if (loop_.joinable()) {
            NicServerStop();
            loop_.join();
        }
        echo_.reset();
        NicSetRequestSlotFreeHook(nullptr);
        resetClock();
        log_.reset();
    }
    // Starts the loop over the given listeners; waits until they are up.
    bool start(std::vector<NicListenSpec> specs)
    {
        for (size_t i = 0; i < specs.size(); i++)
            nicListenSpecs[i] = specs[i];
        result_.store(1);
        loop_ = std::thread([this, count = int(specs.size())] { result_.store(NicServerLoop(count)); });
        for (int i = 0; i < 300 && NicNetReadiness() != 3 && result_.load() == 1; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return NicNetReadiness() == 3;
    }
    void startEcho() { echo_ = std::make_unique<EchoServer>(); }
    // The loop over 4444 and 4443 (the test key and certificate) with the
    // echo server.
    bool startPlainAndTls()
    {
        TlsFixture fx = tlsFixture();
        char err[256] = "";
        if (qTlsLoadCredentials(fx.cert.c_str(), fx.key.c_str(), err) != 0) {
            ADD_FAILURE() << err;
            return false;
        }
        if (!start({{&ANY, HTTP, 0}, {&ANY, HTTPS, NIC_LISTEN_TLS}}))
            return false;
        startEcho();
        return true;
    }
    const LogCapture &log() const { return *log_; }

    // Sends text on a new connection and returns what comes back.
    static std::string roundTrip(const char *address, uint16_t port, const std::string &text, int ms = 2000)
    {
        int fd = connectTcp(address, port);
        if (fd < 0)
            return "<no connection>";
        sendText(fd, text);
        std::string got = readFor(fd, text.size(), ms);
        close(fd);
        return got;
    }

    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<EchoServer> echo_;
    std::thread loop_;
    std::atomic<int> result_{1};
};

} // namespace

TEST_F(NicServerTest, ListenersInOrderWithTheirTextsThenReady)
{
    EXPECT_EQ(NicNetReadiness(), 0);
    ASSERT_TRUE(start({{&ANY, HTTP, 0}, {&ANY, HTTP, NIC_LISTEN_IPV6}, {nullptr, HTTPS, NIC_LISTEN_TLS}}));
    EXPECT_EQ(NicNetReadiness2(), 3);
    std::string text = log().text();
    size_t a = text.find("Listening port 4444 (IPv4 / non secure)\n");
    size_t b = text.find("Listening port 4444 (IPv6 / non secure)\n");
    size_t c = text.find("Listening port 4443 (IPv4 / secure)\n");
    size_t d = text.find("Port mapper server is listening port 111\n");
    size_t e = text.find("VXI-11 server is listening port 4445\n");
    ASSERT_NE(e, std::string::npos) << text;
    EXPECT_TRUE(a < b && b < c && c < d && d < e) << text;

    startEcho();
    for (uint16_t port : {HTTP, NIC_PORTMAP_PORT, NIC_VXI_PORT})
        EXPECT_EQ(roundTrip("127.0.0.1", port, "hello"), "hello") << port;
    EXPECT_EQ(roundTrip("::1", HTTP, "over six"), "over six");
    // IPv4 peers are recorded; IPv6 peers read as ::ffff:0.0.0.0.
    EXPECT_EQ(roundTrip("127.0.0.1", HTTP, "PEER", 2000).substr(0, 14), "ffff:127.0.0.1");
    EXPECT_EQ(roundTrip("::1", HTTP, "PEER", 2000).substr(0, 12), "ffff:0.0.0.0");
    EXPECT_NE(roundTrip("127.0.0.1", HTTP, "PEER", 2000).find("rcvbuf>0:1"), std::string::npos);
    EXPECT_EQ(NicRcvBufSize(nullptr), 0u);
    EXPECT_TRUE(log().contains("ASSERT FAILED:qtcp:1086"));
}

TEST_F(NicServerTest, PortsInUseGiveTheBindTexts)
{
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(NIC_PORTMAP_PORT);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    listen(blocker, 1);

    // The portmapper port is taken: logged in one line with the reason and
    // what it costs, never said to listen, and the rest serves.
    ASSERT_TRUE(start({{&ANY, HTTP, 0}}));
    std::string text = log().text();
    EXPECT_NE(text.find("Cannot bind portmapper socket: nic_os:624:tcp(98):Address already in use (another program "
                        "holds port 111, such as rpcbind: VXI-11 clients will not find the hub's devices)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Port mapper server is listening port 111\n"), std::string::npos) << text;
    EXPECT_NE(text.find("VXI-11 server is listening port 4445\n"), std::string::npos) << text;
    startEcho();
    EXPECT_EQ(roundTrip("127.0.0.1", HTTP, "still serving"), "still serving");
    echo_.reset(); // no more wake-up bytes while the loop closes its pair
    NicServerStop();
    loop_.join();
    close(blocker);

    // An HTTP port taken by another program ends the server, not ready.
    NicChanInit();
    int http = socket(AF_INET, SOCK_STREAM, 0);
    sin.sin_port = htons(HTTP);
    ASSERT_EQ(bind(http, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    listen(http, 1);
    EXPECT_FALSE(start({{&ANY, HTTP, 0}}));
    loop_.join();
    EXPECT_EQ(result_.load(), -1);
    EXPECT_EQ(NicServerListenersOpened(), 0);
    EXPECT_EQ(NicNetReadiness(), 0);
    EXPECT_TRUE(log().contains("Cannot bind socket to HTTP port\n"));
    EXPECT_TRUE(log().contains("Unable to open http socket: nic_os:624:tcp(98):Address already in use\n"));
    close(http);
}

namespace {

// One step of a TLS client's dialogue: a line to send (none when empty),
// then the text its output must show before the next step.
struct TlsStep {
    std::string send;
    std::string awaited;
};

// Runs openssl s_client on the TLS port with the options given (its
// diagnostics join its output unless the options silence them) through
// the steps, waiting up to 15 s for each step's text, then closes its
// input and returns the whole output. Waiting for the answers, not for
// fixed times, keeps the dialogue right on a slow machine.
std::string tlsClientDialogue(const std::string &options, const std::vector<TlsStep> &steps)
{
    TempDir dir;
    std::string script = "d=" + dir.path() +
                         "; mkfifo $d/in || exit 1\n"
                         "timeout 60 openssl s_client -connect 127.0.0.1:4443 " +
                         options +
                         " <$d/in >$d/out 2>&1 &\n"
                         "exec 3>$d/in\n"
                         "seen() { i=0; until grep -qF -- \"$1\" $d/out; do\n"
                         "  i=$((i + 1)); [ $i -le 300 ] || return 1; sleep 0.05; done; }\n";
    for (const TlsStep &step : steps) {
        if (!step.send.empty())
            script += "printf '%s\\n' '" + step.send + "' >&3\n";
        script += "seen '" + step.awaited + "' || echo 'never saw: " + step.awaited.substr(0, 40) + "' >&2\n";
    }
    script += "exec 3>&-\nwait\ncat $d/out\n";
    std::string out;
    run(script, &out);
    return out;
}

} // namespace

namespace {

// Channels that hold a connection.
int chansInUse()
{
    int count = 0;
    for (int n = 0; n < NIC_CHAN_COUNT; n++)
        count += nicChans[n].state.load() != NIC_FREE;
    return count;
}

} // namespace

TEST_F(NicServerTest, TlsHandshakesNeverHoldUpOtherConnections)
{
    ASSERT_TRUE(startPlainAndTls());

    // A client that opens the TLS port and says nothing (the kernel holds
    // it back for LISTEN_DEFER_S first).
    int idle = connectTcp("127.0.0.1", HTTPS);
    ASSERT_GE(idle, 0);
    for (int i = 0; i < 600 && chansInUse() < 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(chansInUse(), 1) << "the silent one in its handshake";
    EXPECT_EQ(roundTrip("127.0.0.1", HTTP, "plain while idle"), "plain while idle");

    // Bytes that are no TLS handshake: logged and dropped.
    int junk = connectTcp("127.0.0.1", HTTPS);
    sendText(junk, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(waitClosed(junk, 3000));
    close(junk);
    EXPECT_TRUE(log().waitFor("Unable to accept new connection (-15:qssl:422:", 2000));

    // A real client, with one short line and one longer than the receive
    // FIFO (the rest of the record waits inside the session, not in the
    // socket, and must not wait for the next turn's time-out).
    std::string longLine(3000, 'L');
    std::string out = tlsClientDialogue("-quiet -no_ign_eof", {{"hello-tls", "hello-tls"}, {longLine, longLine}});
    EXPECT_NE(out.find("hello-tls\n"), std::string::npos) << out.substr(0, 200);
    EXPECT_NE(out.find(longLine + "\n"), std::string::npos) << out.size();
    std::string brief = tlsClientDialogue("-brief", {{"", "Protocol version"}});
    EXPECT_NE(brief.find("Protocol version: TLSv1.2"), std::string::npos) << brief;

    // The silent client is dropped once its handshake time is over.
    advanceClockMs(Q_TLS_HANDSHAKE_TIMEOUT_MS + 1000);
    EXPECT_TRUE(waitClosed(idle, 3000));
    close(idle);
    EXPECT_TRUE(log().waitFor("Unable to accept new connection (-15:qssl:422:SSL - The operation timed out)", 2000));
}

// Connections that end before the HTTP server takes them (port probes, wrk
// reconnecting) must not hold their channels: more of them than there are
// channels, and the next real client is still served.
namespace {

// A connection to 127.0.0.1 from source (another address of the loopback:
// another machine, as far as the server can tell).
int connectFrom(const char *source, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// While every slot is held, waiting connections are taken into the lobby
// at once and the next free slot goes to the one that should have it, not
// to the first that came: an address that holds no connection before one
// that holds some, and a whole request before one still coming.
TEST_F(NicServerTest, TheNextFreeSlotGoesToAWholeRequestAndToAnotherAddressFirst)
{
    ASSERT_TRUE(start({{&ANY, HTTP, 0}}));
    startEcho();
    slotLimit.store(2);
    int holders[2];
    for (int &h : holders) {
        h = connectTcp("127.0.0.1", HTTP);
        ASSERT_EQ((sendText(h, "held"), readFor(h, 4, 2000)), "held");
    }
    std::vector<int> crowd;
    for (int i = 0; i < 6; i++) {
        crowd.push_back(connectTcp("127.0.0.1", HTTP));
        sendText(crowd.back(), "GET / HTTP/1.1\r\n"); // a head still coming
    }
    int whole = connectTcp("127.0.0.1", HTTP);
    sendText(whole, "GET / HTTP/1.1\r\n\r\n");
    int other = connectFrom("127.0.0.2", HTTP);
    ASSERT_GE(other, 0);
    sendText(other, "GET / HTTP/1.1\r\n");
    EXPECT_EQ(readFor(other, 1, 300), "") << "no slot free yet";
    EXPECT_TRUE(NicServerConnectionWaiting());
    const std::pair<int, int> turns[] = {{holders[0], other}, {holders[1], whole}};
    for (auto [leaving, next] : turns) {
        sendText(leaving, "QUIT");
        EXPECT_EQ(readFor(next, 1, 2000).substr(0, 1), "G");
        for (int c : crowd)
            EXPECT_EQ(readFor(c, 1, 50), "") << "a crowd's older head came first";
        close(leaving);
    }
    for (int c : crowd)
        close(c);
    close(whole);
    close(other);
}

namespace {

// A connection to [::1]:port from source, an IPv6 address of the loopback.
int connectFrom6(const char *source, uint16_t port)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 from{}, to{};
    from.sin6_family = to.sin6_family = AF_INET6;
    inet_pton(AF_INET6, source, &from.sin6_addr);
    inet_pton(AF_INET6, "::1", &to.sin6_addr);
    to.sin6_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Holders: connections that each hold a channel (one per slot of the limit),
// sending what and awaiting its answer; the crowd: older connections of the
// busy machine, each sending its text; then the newcomer, sending whole.
// When the first holder leaves, the newcomer is served before the crowd.
struct Holder {
    std::function<int()> open;
    std::string what; // "held" echoed, or "SERVED"
};

void expectNewcomerFirst(const std::vector<Holder> &holders, const std::function<int()> &openCrowd,
                         const std::string &crowdSends, const std::function<int()> &openNewcomer,
                         const std::string &newcomerSends)
{
    slotLimit.store(int(holders.size()));
    std::vector<int> held;
    for (const Holder &h : holders) {
        held.push_back(h.open());
        ASSERT_GE(held.back(), 0);
        sendText(held.back(), h.what);
        ASSERT_EQ(readFor(held.back(), 4, 2000).substr(0, 4), h.what == "SERVED" ? "serv" : "held");
    }
    std::vector<int> crowd;
    for (int i = 0; i < 4; i++) {
        crowd.push_back(openCrowd());
        ASSERT_GE(crowd.back(), 0);
        sendText(crowd.back(), crowdSends);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // they came first
    int next = openNewcomer();
    ASSERT_GE(next, 0);
    sendText(next, newcomerSends);
    EXPECT_EQ(readFor(next, 1, 300), "") << "no slot free yet";
    sendText(held[0], "QUIT");
    EXPECT_EQ(readFor(next, newcomerSends.size(), 2000), newcomerSends);
    for (int c : crowd)
        EXPECT_EQ(readFor(c, 1, 50), "") << "a crowd's connection came first";
    for (int fd : held)
        close(fd);
    for (int fd : crowd)
        close(fd);
    close(next);
}

} // namespace

// The machine a connection comes from is what the lobby counts: an IPv6
// peer by its /64 prefix (not every IPv6 peer as one), and not the
// connections it is served for long (streams, WebSockets, VXI-11 links). A
// record mark alone is a request still coming, as a head without its end.
TEST_F(NicServerTest, TheNextFreeSlotGoesToTheMachineThatHoldsFewestAndToWholeRecords)
{
    const qIpAddress any6{};
    ASSERT_TRUE(start({{&ANY, HTTP, 0}, {&any6, HTTP, NIC_LISTEN_IPV6}}));
    startEcho();
    ASSERT_EQ(run("ip -6 addr add fd00::2/128 dev lo nodad"), 0);
    auto v4 = [](const char *from) { return [from] { return connectFrom(from, HTTP); }; };
    auto v6 = [](const char *from) { return [from] { return connectFrom6(from, HTTP); }; };
    const std::string whole = "GET / HTTP/1.1\r\n\r\n";
    {
        SCOPED_TRACE("another IPv6 machine");
        expectNewcomerFirst({{v6("::1"), "held"}, {v6("::1"), "held"}}, v6("::1"), whole, v6("fd00::2"), whole);
    }
    {
        SCOPED_TRACE("an address whose other connections are served for long");
        expectNewcomerFirst({{v4("127.0.0.1"), "held"},
                             {v4("127.0.0.1"), "held"},
                             {v4("127.0.0.2"), "SERVED"},
                             {v4("127.0.0.2"), "SERVED"},
                             {v4("127.0.0.2"), "SERVED"}},
                            v4("127.0.0.1"), whole, v4("127.0.0.2"), whole);
    }
    {
        SCOPED_TRACE("record marks alone on the VXI-11 port beside a whole record");
        auto vxi = [] { return connectTcp("127.0.0.1", 4445); };
        using namespace std::string_literals;
        expectNewcomerFirst({{vxi, "held"}}, vxi, "\x80\x00\x01\x00"s, vxi, "\x80\x00\x00\x04ping"s);
    }
}

// A full lobby makes room for each newcomer by cutting, with a reset, the
// oldest connection still silent of the address that holds the most: never
// a newcomer of another address, nor one whose request came whole.
TEST_F(NicServerTest, AFullLobbyCutsTheOldestSilentConnectionOfTheBusiestAddress)
{
    slotLimit.store(0); // nobody gets a channel: everyone waits in the lobby
    ASSERT_TRUE(start({{&ANY, HTTP, 0}}));
    std::vector<int> crowd;
    for (int i = 0; i < NIC_LOBBY_SIZE; i++)
        crowd.push_back(connectTcp("127.0.0.1", HTTP));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int whole = connectTcp("127.0.0.1", HTTP);
    sendText(whole, "GET / HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int other = connectFrom("127.0.0.2", HTTP);
    ASSERT_GE(other, 0);
    EXPECT_TRUE(waitClosed(crowd[0], 2000)) << "the oldest silent one made room";
    EXPECT_TRUE(waitClosed(crowd[1], 2000)) << "and the next oldest";
    for (size_t i = 2; i < crowd.size(); i++)
        EXPECT_FALSE(waitClosed(crowd[i], i + 1 == crowd.size() ? 300 : 0)) << i;
    startEcho();
    slotLimit.store(1000);
    NicServerWake();
    sendText(other, "other");
    EXPECT_EQ(readFor(other, 5, 3000), "other");
    EXPECT_EQ(readFor(whole, 3, 3000).substr(0, 3), "GET");
    for (int fd : crowd)
        close(fd);
    close(whole);
    close(other);
}

// A TLS handshake whose client says nothing gives way to a connection that
// waits for a slot once it has waited a second, the longest waiting first,
// without a line in the log; before that second it keeps its place.
TEST_F(NicServerTest, SilentHandshakesGiveWayToAWaitingConnection)
{
    ASSERT_TRUE(startPlainAndTls());
    slotLimit.store(2);
    // The silent one comes after LISTEN_DEFER_S (the kernel holds it
    // back); the second sends the start of a hello record, and comes at
    // once.
    int first = connectTcp("127.0.0.1", HTTPS);
    for (int i = 0; i < 600 && chansInUse() < 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    advanceClockMs(100);
    int second = connectTcp("127.0.0.1", HTTPS);
    sendText(second, std::string("\x16\x03\x01\x02\x00\x01", 6));
    for (int i = 0; i < 300 && chansInUse() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(chansInUse(), 2) << "both in their handshakes, every slot spoken for";
    int plain = connectTcp("127.0.0.1", HTTP);
    sendText(plain, "waiting");
    advanceClockMs(NIC_HANDSHAKE_GIVE_WAY_MS - 200); // the first has waited 0.9 s
    NicServerWake();
    EXPECT_EQ(readFor(plain, 7, 300), "");
    advanceClockMs(100);
    NicServerWake();
    EXPECT_EQ(readFor(plain, 7, 2000), "waiting");
    EXPECT_TRUE(waitClosed(first, 2000)) << "the longest waiting gave way";
    EXPECT_FALSE(waitClosed(second, 300));
    EXPECT_FALSE(log().contains("Unable to accept new connection"));
    for (int fd : {first, second, plain})
        close(fd);
}

// Connections that end once accepted, before any owner took them.
TEST_F(NicServerTest, ConnectionsGoneBeforeBeingTakenFreeTheirChannels)
{
    ASSERT_TRUE(start({{&ANY, HTTP, 0}}));
    std::vector<int> fds;
    for (int i = 0; i < NIC_CHAN_COUNT; i++) {
        fds.push_back(connectTcp("127.0.0.1", HTTP));
        ASSERT_GE(fds.back(), 0);
    }
    for (int i = 0; i < 500 && chansInUse() < NIC_CHAN_COUNT; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(chansInUse(), NIC_CHAN_COUNT) << "every connection accepted";
    for (int fd : fds)
        close(fd);
    for (int i = 0; i < 3; i++) {
        int fd = connectTcp("127.0.0.1", HTTP); // waits in the lobby
        ASSERT_GE(fd, 0);
        close(fd);
    }
    auto gone = [] {
        int count = 0;
        for (int n = 0; n < NIC_CHAN_COUNT; n++) {
            // Closed by the network thread itself, or left for the owner.
            NicChan *c = NicChanLock(n);
            count += !c || c->state == NIC_CLOSED || (c->flags & (NIC_F_SOCKET_GONE | NIC_F_PEER_EOF));
            NicChanUnlock(c);
        }
        return count;
    };
    for (int i = 0; i < 500 && gone() < NIC_CHAN_COUNT; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(gone(), NIC_CHAN_COUNT) << "no channel holds a live connection";
    // Plain connections that never sent a byte need no owner to end them:
    // the network thread frees their channels itself, the lobby's too.
    for (int i = 0; i < 500 && chansInUse() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(chansInUse(), 0) << "channels left for an owner to free";
    startEcho();
    EXPECT_EQ(roundTrip("127.0.0.1", HTTP, "after the probes", 5000), "after the probes");
}

// A connection that has sent nothing costs its owner no wake-up; its first
// bytes wake the owner at once, and the connection is there to take.
TEST_F(NicServerTest, ASilentConnectionWakesItsOwnerWithItsFirstBytes)
{
    static OsEvent *const wake = osEventCreate(false, false); // outlives the loop
    NicSetWakeEvents(wake, nullptr);
    ASSERT_TRUE(start({{&ANY, HTTP, 0}}));
    int fd = connectTcp("127.0.0.1", HTTP);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 500 && chansInUse() < 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(chansInUse(), 1) << "accepted";
    EXPECT_FALSE(osEventWait(wake, 100)) << "woken for a connection that sent nothing";
    ASSERT_TRUE(sendText(fd, "late"));
    EXPECT_TRUE(osEventWait(wake, 2000)) << "not woken by the first bytes";
    int n = NicChanTakeNext();
    ASSERT_GE(n, 0);
    for (int i = 0; i < 200 && NicChanRxAvail(n) < 4; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(NicChanRxAvail(n), 4);
    NicChanClose(n);
    close(fd);
    NicSetWakeEvents(nullptr, nullptr);
}

// A connection that is over before it is accepted (a port probe, a client's
// spare connection closed unused) is closed by the network thread itself:
// no owner ever sees it, and it holds no channel.
TEST_F(NicServerTest, ConnectionsOverBeforeTheirAcceptNeverHoldAChannel)
{
    slotLimit.store(0); // nothing is accepted yet
    ASSERT_TRUE(start({{&ANY, HTTP, 0}}));
    for (int i = 0; i < NIC_CHAN_COUNT + 3; i++) {
        int fd = connectTcp("127.0.0.1", HTTP);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    int live = connectTcp("127.0.0.1", HTTP);
    ASSERT_TRUE(sendText(live, "hello"));
    slotLimit.store(1000);
    NicServerWake();
    auto heard = [] {
        for (int n = 0; n < NIC_CHAN_COUNT; n++)
            if (NicChanRxAvail(n) == 5)
                return n;
        return -1;
    };
    for (int i = 0; i < 500 && heard() < 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(heard(), 0) << "the live connection behind the ended ones is accepted and read";
    for (int i = 0; i < 500 && chansInUse() > 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(chansInUse(), 1) << "no ended connection holds a channel, and none was ever taken";
    close(live);
}

TEST_F(NicServerTest, FullSlotsOrChannelsKeepTheNextConnectionWaiting)
{
    struct Case {
        const char *what;
        int slotLimit;
        int fill;
    } cases[] = {
        {"all request slots 2-19 busy", 18, 18},
        {"all 19 channels taken", 1000, NIC_CHAN_COUNT},
    };
    ASSERT_TRUE(start({{&ANY, HTTP, 0}}));
    for (const Case &c : cases) {
        startEcho();
        slotLimit.store(c.slotLimit);
        std::vector<int> idle;
        for (int i = 0; i < c.fill; i++)
            idle.push_back(connectTcp("127.0.0.1", HTTP));
        for (int i = 0; i < 300 && slotsBusy.load() < c.fill; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(slotsBusy.load(), c.fill) << c.what;
        if (c.fill == NIC_CHAN_COUNT) {
            EXPECT_EQ(NicChanConnect("127.0.0.1", HTTP, 0), -1) << c.what;
        }

        EXPECT_FALSE(NicServerConnectionWaiting()) << c.what << ": nobody waits yet";
        int next = connectTcp("127.0.0.1", HTTP); // held in the lobby
        ASSERT_GE(next, 0);
        sendText(next, "waiting");
        EXPECT_EQ(readFor(next, 7, 1500), "") << c.what;
        // The HTTP server is told, so that it can make room.
        EXPECT_TRUE(NicServerConnectionWaiting()) << c.what;
        close(idle[0]);
        EXPECT_EQ(readFor(next, 7, 3000), "waiting") << c.what;
        EXPECT_FALSE(NicServerConnectionWaiting()) << c.what << ": taken";
        close(next);
        for (size_t i = 1; i < idle.size(); i++)
            close(idle[i]);
        for (int i = 0; i < 300 && slotsBusy.load() > 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        echo_.reset();
    }
}

// A burst of waiting connections is taken in one turn, but never more than
// the request slots free can serve (a connection without a slot would be
// closed unanswered); the rest wait in the lobby and are served in turn.
TEST_F(NicServerTest, ABurstTakesNoMoreConnectionsThanSlotsAreFree)
{
    slotLimit.store(0);
    ASSERT_TRUE(start({{&ANY, HTTP, 0}}));
    std::vector<int> fds;
    for (int i = 0; i < 5; i++) {
        fds.push_back(connectTcp("127.0.0.1", HTTP));
        ASSERT_GE(fds.back(), 0);
        ASSERT_TRUE(sendText(fds.back(), "ping" + std::to_string(i)));
    }
    slotLimit.store(2);
    NicServerWake();
    for (int i = 0; i < 500 && chansInUse() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Not taken by anyone yet, they fill the two slots: the three others
    // wait, also once these are taken. (Given time to be accepted, none is.)
    for (int i = 0; i < 300 && chansInUse() <= 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(chansInUse(), 2);
    startEcho();
    EXPECT_EQ(readFor(fds[0], 5, 3000), "ping0");
    EXPECT_EQ(readFor(fds[1], 5, 3000), "ping1");
    EXPECT_EQ(chansInUse(), 2) << "no slot is free for the three others";
    slotLimit.store(1000);
    NicServerWake();
    for (int i = 2; i < 5; i++)
        EXPECT_EQ(readFor(fds[size_t(i)], 5, 3000), "ping" + std::to_string(i)) << i;
    for (int fd : fds)
        close(fd);
}

TEST_F(NicServerTest, ClosingSendsWhatIsPendingAndSlowReadersHoldUpNobody)
{
    ASSERT_TRUE(start({{&ANY, HTTP, 0}}));
    startEcho();
    int a = connectTcp("127.0.0.1", HTTP);
    sendText(a, "CLOSE");
    EXPECT_EQ(readFor(a, 3, 2000), "bye");
    EXPECT_TRUE(waitClosed(a, 2000));
    close(a);
    int b = connectTcp("127.0.0.1", HTTP);
    sendText(b, "QUIT");
    EXPECT_TRUE(waitClosed(b, 2000));
    close(b);

    // A peer that never reads fills its socket; the server goes on serving.
    int slow = connectTcp("127.0.0.1", HTTP);
    int small = 4096;
    setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sendText(slow, "FLOOD");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(roundTrip("127.0.0.1", HTTP, "others go on"), "others go on");
    close(slow);
}

namespace {

// The flags of channel n, 0 when it is free.
uint16_t chanFlags(int n)
{
    NicChan *c = NicChanLock(n);
    uint16_t flags = c ? c->flags : 0;
    NicChanUnlock(c);
    return flags;
}

// Waits up to ms for what() to hold.
template <typename Pred> bool awaitTrue(Pred what, int ms)
{
    for (int i = 0; i < ms && !what(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return what();
}

} // namespace

// An answer that leaves on the owner's thread brings the network thread no
// turn, so a kept connection must stay in its wait for reading after a
// read, even while that read is not yet taken: only once a read has been
// skipped for the pacing does the socket leave the wait (for the rest of
// the millisecond). The clock stands still, so the pacing never ends by
// itself.
TEST_F(NicServerTest, AKeptConnectionIsWaitedOnForItsNextRequestUntilAReadIsPaced)
{
    freezeClock();
    ASSERT_TRUE(start({{&ANY, HTTP, 0}}));
    int fd = connectTcp("127.0.0.1", HTTP);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, "first"));
    int n = -1;
    ASSERT_TRUE(awaitTrue([&] { return n >= 0 || (n = NicChanTakeNext()) >= 0; }, 2000));
    ASSERT_TRUE(awaitTrue([&] { return NicChanRxAvail(n) == 5; }, 2000));
    EXPECT_TRUE(awaitTrue([&] { return (chanFlags(n) & NIC_F_READ_WAITED) != 0; }, 2000))
        << "read in this millisecond, not taken, nothing more: still waited on";

    ASSERT_TRUE(sendText(fd, "second"));
    EXPECT_TRUE(
        awaitTrue([&] { return (chanFlags(n) & (NIC_F_READ_PACED | NIC_F_READ_WAITED)) == NIC_F_READ_PACED; }, 2000))
        << "more came before the first read was taken: left out of the wait";
    EXPECT_EQ(NicChanRxAvail(n), 5);

    char buf[16];
    ASSERT_EQ(NicChanRead(n, buf, sizeof buf), 5);
    ASSERT_TRUE(awaitTrue([&] { return NicChanRxAvail(n) == 6; }, 2000)) << "taken: read again at once";
    ASSERT_EQ(NicChanRead(n, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "second");

    // The answer leaves on this thread; the next request is read.
    NicChanWrite(n, "answer", 6);
    NicChanFlushNow(n, false);
    EXPECT_EQ(readFor(fd, 6, 2000), "answer");
    ASSERT_TRUE(sendText(fd, "third"));
    EXPECT_TRUE(awaitTrue([&] { return NicChanRxAvail(n) == 5; }, 2000));
    NicChanClose(n);
    EXPECT_TRUE(waitClosed(fd, 2000));
    close(fd);
}

namespace {

// TCP_NODELAY of the socket behind channel n (-1 when it has none).
int chanNoDelay(int n)
{
    NicChan *c = NicChanLock(n);
    int fd = c && c->socket ? qSocketDescriptor(c->socket) : -1;
    int on = -1;
    socklen_t len = sizeof on;
    if (fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0)
        on = -1;
    NicChanUnlock(c);
    return on;
}

// The segments a client socket has received so far.
uint32_t segmentsIn(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    return info.tcpi_segs_in;
}

} // namespace

// Answers leave without waiting for a full segment on every connection,
// plain or TLS, from its accept on: the option comes from the listener,
// not from a call per connection.
TEST_F(NicServerTest, AcceptedConnectionsNeverWaitToFillASegment)
{
    TlsFixture fx = tlsFixture();
    char err[256] = "";
    ASSERT_EQ(qTlsLoadCredentials(fx.cert.c_str(), fx.key.c_str(), err), 0) << err;
    ASSERT_TRUE(start({{&ANY, HTTP, 0}, {&ANY, HTTPS, NIC_LISTEN_TLS}}));
    startEcho(); // takes the plain one, and closes it once its client has gone
    for (uint16_t port : {HTTP, HTTPS}) {
        int fd = connectTcp("127.0.0.1", port); // says nothing: not read yet
        ASSERT_GE(fd, 0);
        int n = -1;
        ASSERT_TRUE(awaitTrue(
            [&] {
                for (int k = 0; k < NIC_CHAN_COUNT && n < 0; k++)
                    if (chanNoDelay(k) >= 0)
                        n = k;
                return n >= 0;
            },
            2000))
            << port;
        EXPECT_EQ(chanNoDelay(n), 1) << port;
        close(fd);
        // Its socket is closed (the channel itself is purged at the loop's
        // next turn), so the next round finds only the next connection.
        ASSERT_TRUE(awaitTrue([n] { return chanNoDelay(n) < 0; }, 3000)) << port;
    }
}

// The last answer of a connection its owner closes reaches the peer whole
// and with the end of the stream in the same segment; one to a peer that
// had ended its data already (closed by the network thread, not by the
// owner) still arrives whole and ends the stream.
TEST_F(NicServerTest, TheLastAnswerOfAClosedConnectionIsNeverHeldBack)
{
    ASSERT_TRUE(start({{&ANY, HTTP, 0}}));
    startEcho();
    {
        int fd = connectTcp("127.0.0.1", HTTP);
        ASSERT_TRUE(sendText(fd, "CLOSE"));
        EXPECT_EQ(readFor(fd, 3, 2000), "bye");
        EXPECT_TRUE(waitClosed(fd, 2000));
        // The handshake's answer, the acknowledgement of the request (kept
        // apart or not), then one segment with the answer and the end.
        EXPECT_LE(segmentsIn(fd), 3u) << "the answer and the end came apart";
        close(fd);
    }
    {
        int fd = connectTcp("127.0.0.1", HTTP);
        ASSERT_TRUE(sendText(fd, "CLOSE"));
        shutdown(fd, SHUT_WR); // the peer ends its data before the answer
        EXPECT_EQ(readFor(fd, 3, 2000), "bye");
        EXPECT_TRUE(waitClosed(fd, 2000));
        close(fd);
    }
}

namespace {

// A listening socket on 127.0.0.1:port; -1 when it cannot be had.
int listenOnLoopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// A name with several addresses: the resolver's order, each tried in turn
// until one takes the connection.
std::vector<qIpAddress> listedAddresses;
int listingResolver(const char *, qIpAddress *out, int max, char *)
{
    int n = 0;
    for (const qIpAddress &a : listedAddresses)
        if (n < max)
            out[n++] = a;
    return n;
}

} // namespace

TEST_F(NicServerTest, AnOutgoingConnectionTriesEachAddressOfTheNameInTurn)
{
    ASSERT_TRUE(start({{&ANY, HTTP, 0}}));
    int lfd = listenOnLoopback(5003);
    ASSERT_GE(lfd, 0);
    NicSetResolverForTest(listingResolver);
    // 127.0.0.2 and 127.0.0.3 refuse: nothing listens there.
    const qIpAddress listening = ipv4(127, 0, 0, 1), refusing = ipv4(127, 0, 0, 2), other = ipv4(127, 0, 0, 3);
    struct Case {
        const char *name;
        std::vector<qIpAddress> addresses;
        bool opens;
    } cases[] = {
        {"refused-first.example", {refusing, listening}, true},
        {"good-first.example", {listening, refusing}, true},
        {"third.example", {refusing, other, listening}, true},
        {"none-listens.example", {refusing, other}, false},
    };
    for (const Case &c : cases) {
        listedAddresses = c.addresses;
        size_t logged = log().text().size();
        int n = NicChanConnect(c.name, 5003, 0);
        ASSERT_GE(n, 0) << c.name;
        EXPECT_EQ(NicChanIsOpen(n), c.opens ? 1 : 0) << c.name;
        EXPECT_EQ(NicChanConnectFailed(n), c.opens ? 0 : 1) << c.name;
        // Only a connection that fails says so, once: the last address's failure.
        std::string said = log().text().substr(logged);
        size_t first = said.find("Unable to connect to server");
        EXPECT_EQ(first == std::string::npos, c.opens) << c.name << ": " << said;
        if (!c.opens) {
            EXPECT_EQ(said.find("Unable to connect to server", first + 1), std::string::npos) << said;
        }
        if (c.opens) {
            int peer = accept(lfd, nullptr, nullptr);
            EXPECT_GE(peer, 0) << c.name;
            close(peer);
        }
        NicChanClose(n);
    }
    NicSetResolverForTest(nullptr);
    close(lfd);
}

TEST_F(NicServerTest, OutgoingConnectionsPlainAndVerifiedTls)
{
    ASSERT_TRUE(start({{&ANY, HTTP, 0}}));
    // A peer of our own for the plain case.
    int lfd = listenOnLoopback(5000);
    ASSERT_GE(lfd, 0);
    int n = NicChanConnect("127.0.0.1", 5000, 0);
    ASSERT_GE(n, 0);
    EXPECT_EQ(NicChanIsOpen(n), 1);
    EXPECT_EQ(NicChanConnectFailed(n), 0);
    int peer = accept(lfd, nullptr, nullptr);
    NicChanWrite(n, "out", 3);
    NicChanFlush(n);
    EXPECT_EQ(readFor(peer, 3, 2000), "out");
    sendText(peer, "in");
    char buf[8];
    uint16_t got = 0;
    for (int i = 0; i < 200 && got == 0; i++, usleep(10000))
        got = NicChanRead(n, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, got), "in");
    NicChanClose(n);
    EXPECT_TRUE(waitClosed(peer, 2000));
    close(peer);
    close(lfd);

    // Failures leave a connecting channel whose socket is gone, and say so
    // to the owner at once.
    struct Case {
        const char *host;
        uint16_t port;
        const char *logged;
    } failing[] = {
        {"127.0.0.1", 5001, "Unable to connect to server (qtcp:638)\n"},
        {"no-such-host.invalid", 80, "Unable to resolve no-such-host.invalid ["},
    };
    for (const Case &c : failing) {
        n = NicChanConnect(c.host, c.port, 0);
        ASSERT_GE(n, 0) << c.host;
        EXPECT_EQ(NicChanIsOpen(n), 0) << c.host;
        EXPECT_EQ(NicChanIsGone(n), 0) << c.host;
        EXPECT_EQ(NicChanConnectFailed(n), 1) << c.host;
        EXPECT_TRUE(log().contains(c.logged)) << c.host;
        NicChanClose(n);
        EXPECT_EQ(NicChanLock(n), nullptr) << c.host;
    }

    // TLS: verified against the bundle and the host name.
    ASSERT_EQ(qTlsStartup(nullptr), 0);
    TestPki pki;
    setenv("SSL_CERT_FILE", pki.file("ca.pem").c_str(), 1);
    Process trusted("openssl s_server -accept 4601 -cert " + pki.file("srv.pem") + " -key " + pki.file("srv.key") +
                    " -rev");
    Process untrusted("openssl s_server -accept 4602 -cert " + pki.file("self.pem") + " -key " + pki.file("self.key") +
                      " -rev");
    ASSERT_TRUE(waitListening(4601, 5000));
    ASSERT_TRUE(waitListening(4602, 5000));
    n = NicChanConnect("localhost", 4601, 1);
    ASSERT_GE(n, 0);
    EXPECT_EQ(NicChanIsOpen(n), 1);
    NicChanWrite(n, "abc\n", 4);
    NicChanFlush(n);
    std::string back;
    for (int i = 0; i < 300 && back.size() < 4; i++, usleep(10000)) {
        got = NicChanRead(n, buf, sizeof buf);
        back.append(buf, got);
    }
    EXPECT_EQ(back, "cba\n");
    NicChanClose(n);
    n = NicChanConnect("localhost", 4602, 1);
    EXPECT_EQ(NicChanIsOpen(n), 0);
    EXPECT_EQ(NicChanConnectFailed(n), 1);
    EXPECT_TRUE(log().contains("SSL:The certificate is not correctly signed by the trusted CA"));
    NicChanClose(n);
    unsetenv("SSL_CERT_FILE");
}
