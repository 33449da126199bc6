// The SSDP search client: serial numbers from uuids, message parsing, the
// hub cache with its lifetimes, and discovery over multicast between the
// two ends of a veth pair inside a private network namespace.
#include "net_support.h"
#include "qapi/qapi.h"
#include "qapi/qhub.h"
#include "qapi/qtcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace nettest;

namespace {

// Exercises the SSDP client from serial derivation up to discovery through the public API. The
// fixture's tests hand it messages or addresses, and its hook turns every report into a HookCall
// on a shared, locked list, which takeCalls empties so that each check sees only new reports. The
// two multicast tests play the hub themselves on one end of a veth pair: they wait for the search,
// answer its sender and poll until the result shows up. Both need a private network namespace and
// are skipped without one.
struct HookCall {
    std::string serial;
    std::string url;  // "-" for none
    std::string prev; // "-" for none
};

// The multicast test polls the list while the client reports on its own, so calls is touched only
// under this lock.
std::mutex callsLock;
std::vector<HookCall> calls;

// Copies the strings, so a record stays valid after the entry changes or is deleted. A null url
// becomes "-", because a std::string cannot be built from a null pointer.
void recordHook(qSsdpHubEntry *entry, const char *url, const char *previousUrl)
{
    std::lock_guard<std::mutex> guard(callsLock);
    calls.push_back({entry->serial, url ? url : "-", previousUrl ? previousUrl : "-"});
}

// The swap leaves the shared list empty, so every call returns just the reports since the previous
// one. Calling it also serves to discard old reports.
std::vector<HookCall> takeCalls()
{
    std::lock_guard<std::mutex> guard(callsLock);
    std::vector<HookCall> out;
    out.swap(calls);
    return out;
}

const char OWN_UUID[] = "4E4F4445-4842-5232-COFF-EE0a1b2c3d4e";

// Builds one message from a start line, which must bring its own CRLF, and the headers whose
// argument is not empty. An empty argument therefore tests a missing header, not a header with an
// empty value.
std::string reply(const std::string &first, const std::string &location, const std::string &usn,
                  const std::string &cache)
{
    std::string m = first;
    if (!cache.empty())
        m += "CACHE-CONTROL: " + cache + "\r\n";
    if (!location.empty())
        m += "LOCATION: " + location + "\r\n";
    if (!usn.empty())
        m += "USN: " + usn + "\r\n";
    return m + "\r\n";
}

// The literals join at compile time, so Q_SSDP_HUB_URN has to be a string literal.
std::string hubUsn(const char *uuid) { return std::string("uuid:") + uuid + "::" Q_SSDP_HUB_URN; }

class SsdpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        takeCalls();
        // Zeroing makes every cache slot null, which TearDown relies on when it deletes them all.
        // The hook has to be set afterwards or it would be wiped.
        memset(static_cast<void *>(&client_), 0, sizeof client_);
        client_.hook = recordHook;
    }
    void TearDown() override
    {
        // The test owns the client, so it frees the cached entries here, also after an ASSERT has
        // left the test early. Deleting an empty slot's null is harmless.
        for (qSsdpHubEntry *&e : client_.cache) {
            delete e;
            e = nullptr;
        }
        // Undoes a freezeClock, so the next test does not start with a stopped clock.
        resetClock();
    }
    qSsdpClient client_;
};

} // namespace

// The leading hex digits of the uuid spell the serial's prefix in ASCII: 4E4F4445-4842-5232 gives
// NODEHBR2. The digits after EE become the number. NODEHBR serials keep all ten, while for
// VURAHGG1 the zeros are cut down to five digits, so 0000012345 gives 12345 and 0000000042 gives
// 00042.
TEST(SsdpSerial, FromUuid)
{
    struct Case {
        const char *uuid;
        const char *serial; // null: none
    } cases[] = {
        {OWN_UUID, "NODEHBR2-0a1b2c3d4e"},
        {"4e4f4445-4842-5232-COFF-EE000000000f", "NODEHBR2-000000000f"}, // leading zeros are digits of the serial
        {"4E4F4445-4842-5230-COFF-EE0000012345", "NODEHBR0-0000012345"},
        {"56555241-4847-4731-COFF-EE0000012345", "VURAHGG1-12345"},
        {"56555241-4847-4731-COFF-EE0000000042", "VURAHGG1-00042"},
        {"56555241-4847-4731-0000-000000000042", nullptr},   // no -COFF-EE
        {"4E4F4445", nullptr},                               // too short
        {"ZZ4F4445-4842-5232-COFF-EE1", nullptr},            // not hexadecimal
        {"00112233-4842-5232-COFF-EE1", nullptr},            // not a printable serial
        {"4E4F4445-4842-5232-COFF-EE0a1b2c3d4e5f", nullptr}, // more digits than a serial holds
    };
    for (const Case &c : cases) {
        qSsdpHubEntry e{};
        int rc = qSsdpSerialFromUuid(c.uuid, &e);
        // For a rejected uuid only the return code is checked; nothing is expected of the entry's
        // contents.
        if (!c.serial) {
            EXPECT_EQ(rc, -1) << c.uuid;
            continue;
        }
        EXPECT_EQ(rc, 0) << c.uuid;
        EXPECT_STREQ(e.serial, c.serial) << c.uuid;
    }
}

TEST_F(SsdpTest, ParsesRepliesAndAnnouncementsOfHubsOnly)
{
    std::string ok = "HTTP/1.1 200 OK\r\n";
    std::string notify = "NOTIFY * HTTP/1.1\r\n";
    struct Case {
        const char *what;
        std::string message;
        const char *url; // null: ignored
        uint64_t lifetimeMs;
    } cases[] = {
        {"search reply", reply(ok, "http://10.0.0.5:4444/ssdp.xml", hubUsn(OWN_UUID), "max-age=1800"), "10.0.0.5:4444",
         1800000},
        {"announcement without scheme",
         reply(notify, "10.0.0.6:80/x", hubUsn("4E4F4445-4842-5232-COFF-EE0000000001"), "max-age=60"), "10.0.0.6:80",
         60000},
        {"max-age=0 keeps 1800 s",
         reply(ok, "http://10.0.0.7:4444/", hubUsn("4E4F4445-4842-5232-COFF-EE0000000002"), "max-age=0"),
         "10.0.0.7:4444", 1800000},
        // A hub serving only HTTPS: followed over the secure WebSocket of
        // the announced port, not taken for a host named "https:".
        {"https location",
         reply(notify, "https://10.0.0.12:4443/ssdp.xml", hubUsn("4E4F4445-4842-5232-COFF-EE0000000006"),
               "max-age=1800"),
         "wss://10.0.0.12:4443", 1800000},
        {"https location by name",
         reply(ok, "https://hub-7.lab:4443/ssdp.xml", hubUsn("4E4F4445-4842-5232-COFF-EE0000000007"), "max-age=1800"),
         "wss://hub-7.lab:4443", 1800000},
        {"no CACHE-CONTROL", reply(ok, "http://10.0.0.8/", hubUsn("4E4F4445-4842-5232-COFF-EE0000000003"), ""), nullptr,
         0},
        {"another device type",
         reply(notify, "http://10.0.0.9/", "uuid:4E4F4445-4842-5232-COFF-EE0000000004::urn:other:device:X:1",
               "max-age=9"),
         nullptr, 0},
        {"a search, not a reply", reply("M-SEARCH * HTTP/1.1\r\n", "http://10.0.0.10/", hubUsn(OWN_UUID), "max-age=9"),
         nullptr, 0},
        {"USN without a type", reply(ok, "http://10.0.0.11/", "uuid:4E4F4445-4842-5232-COFF-EE0000000005", "max-age=9"),
         nullptr, 0},
        {"junk lines and no end", ok + "garbage without colon\r\n" + std::string(1400, 'j'), nullptr, 0},
    };
    // All rows share one client, so the cache grows from row to row. Each accepted row needs a
    // uuid not accepted before, otherwise its report could carry a previous url and the "-" check
    // would fail.
    for (const Case &c : cases) {
        qSsdpParseMessage(&client_, c.message.data(), int(c.message.size()));
        std::vector<HookCall> got = takeCalls();
        if (!c.url) {
            EXPECT_TRUE(got.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].url, c.url) << c.what;
        EXPECT_EQ(got[0].prev, "-") << c.what;
    }
    // Slots fill in the order hubs are accepted, so these are the first three rows. Seconds are
    // stored as milliseconds: max-age=60 becomes 60000, while max-age=0 is stored as 1800000.
    EXPECT_EQ(client_.cache[0]->lifetimeMs, 1800000u);
    EXPECT_EQ(client_.cache[1]->lifetimeMs, 60000u);
    EXPECT_EQ(client_.cache[2]->lifetimeMs, 1800000u);
}

TEST_F(SsdpTest, UrlChangesAndExpiryAreReportedOnce)
{
    // With the clock frozen, time passes only through advanceClockMs, which makes the
    // one-millisecond boundary below exact.
    freezeClock();
    qSsdpRemember(&client_, OWN_UUID, "10.0.0.1:4444", 10);
    qSsdpRemember(&client_, OWN_UUID, "10.0.0.1:4444", 10);
    qSsdpRemember(&client_, OWN_UUID, "10.0.0.2:4444", 10);
    std::vector<HookCall> got = takeCalls();
    // Repeating the same address still calls the hook, but with no previous url. Only the third
    // call, with a different address, carries the old one.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].serial, "NODEHBR2-0a1b2c3d4e");
    EXPECT_EQ(got[1].url + " " + got[1].prev, "10.0.0.1:4444 -");
    EXPECT_EQ(got[2].url + " " + got[2].prev, "10.0.0.2:4444 10.0.0.1:4444");

    // The lifetime was given as 10 seconds. At 10000 ms the entry must survive, and at 10001 ms it
    // must expire.
    advanceClockMs(10000);
    qSsdpExpire(&client_);
    EXPECT_TRUE(takeCalls().empty()) << "exactly the lifetime: still there";
    advanceClockMs(1);
    qSsdpExpire(&client_);
    // The second pass must find nothing left to report, hence the single call expected below.
    qSsdpExpire(&client_);
    got = takeCalls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].url + " " + got[0].prev, "- 10.0.0.2:4444");

    // A full cache ignores further hubs.
    for (int i = 1; i < Q_SSDP_CACHE_SIZE; i++) {
        char uuid[64];
        // Padding to ten digits makes each uuid well formed and its serial distinct: 7 gives
        // NODEHBR2-0000000007.
        snprintf(uuid, sizeof uuid, "4E4F4445-4842-5232-COFF-EE%010d", i);
        qSsdpRemember(&client_, uuid, "10.1.1.1:1", 100);
    }
    // The loop adds one hub fewer than the cache holds, and the next one must already be ignored.
    // So the expired hub is expected to keep its slot.
    EXPECT_EQ(takeCalls().size(), size_t(Q_SSDP_CACHE_SIZE - 1));
    qSsdpRemember(&client_, "4E4F4445-4842-5232-COFF-EE9999999999", "10.1.1.1:1", 100);
    EXPECT_TRUE(takeCalls().empty());
}

namespace {

// Returns the address in network byte order, ready for s_addr and for comparison with the
// interface list. The text must be a valid dotted address.
uint32_t addr(const char *text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Two interfaces, 10.99.0.1 and 10.99.0.2, joined by a veth pair.
bool makeVethPair()
{
    // The && chain stops at the first command that fails, so 0 means both ends exist, have
    // addresses and are up.
    return run("ip link add v0 type veth peer name v1 && ip addr add 10.99.0.1/24 dev v0 && "
               "ip addr add 10.99.0.2/24 dev v1 && ip link set v0 up && ip link set v1 up 2>&1") == 0;
}

} // namespace

namespace {

// A hub's side: joined to the SSDP group on the second interface.
int hubSideOfSsdp()
{
    int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Must come before bind. It lets this socket share port 1900 with the client, which has to
    // hear the group's announcements on the same port.
    setsockopt(peer, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = addr("239.255.255.250");
    // Names the interface to join on; otherwise the kernel would choose one from its routes.
    mreq.imr_interface.s_addr = addr("10.99.0.2");
    if (bind(peer, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
        setsockopt(peer, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        close(peer);
        return -1;
    }
    return peer;
}

// Waits for the client's search on the hub's side; from: its sender.
bool searchSeen(int peer, sockaddr_in *from)
{
    const std::string search =
        "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nMAN:\"ssdp:discover\"\r\nMX:5\r\nST:" Q_SSDP_HUB_URN
        "\r\n\r\n";
    // Up to 20 waits of 200 ms, about four seconds. A datagram with other contents uses up one
    // round.
    for (int i = 0; i < 20; i++) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[2048];
        // recvfrom overwrites the length, so it is set again for every datagram.
        socklen_t len = sizeof *from;
        ssize_t n = recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), &len);
        if (n > 0 && std::string(buf, size_t(n)) == search)
            return true;
    }
    return false;
}

} // namespace

TEST_F(SsdpTest, DiscoversAHubOverMulticast)
{
    if (!enterFreshNetns())
        GTEST_SKIP() << "needs a network namespace (root)";
    if (!makeVethPair())
        GTEST_SKIP() << "veth links are not available here";
    installLogContext();
    LogCapture log;

    // A nonzero argument lists just the interface with that address, so one that nobody has gives
    // 0; zero lists them all.
    EXPECT_EQ(qNetListInterfaces(addr("10.99.0.9")), 0);
    ASSERT_EQ(qNetListInterfaces(addr("10.99.0.2")), 1);
    EXPECT_EQ(qNetInterfaces.list[0].address, addr("10.99.0.2"));
    EXPECT_EQ(qNetInterfaces.list[0].mask, addr("255.255.255.0"));
    EXPECT_EQ(qNetInterfaces.list[0].flags & Q_NETIF_MULTICAST, uint32_t(Q_NETIF_MULTICAST));
    ASSERT_EQ(qNetListInterfaces(0), 2) << "loopback is left out";

    // The hub joins the group before the client starts, or the first search could go out unheard.
    int peer = hubSideOfSsdp();
    ASSERT_GE(peer, 0);

    char err[256] = "";
    // Clears the fixture's hook, so reports can only arrive if qSsdpBegin installs the one it is
    // given.
    client_.hook = nullptr;
    ASSERT_EQ(qSsdpBegin(&client_, recordHook, err), 0) << err;

    sockaddr_in from{};
    ASSERT_TRUE(searchSeen(peer, &from)) << "the search, byte for byte";

    // The answer goes back to the searching socket; an announcement with a
    // new address follows on the group.
    std::string answer =
        reply("HTTP/1.1 200 OK\r\n", "http://10.99.0.2:4444/ssdp.xml", hubUsn(OWN_UUID), "max-age=100");
    sendto(peer, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    in_addr ifAddr{addr("10.99.0.2")};
    // Sends the announcement out of the hub's interface instead of leaving the choice to the
    // routing table.
    setsockopt(peer, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    group.sin_addr.s_addr = addr("239.255.255.250");
    // Gives the client time to handle the answer first. In the other order the first report would
    // be port 5555 and the checks below would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string notify =
        reply("NOTIFY * HTTP/1.1\r\n", "http://10.99.0.2:5555/ssdp.xml", hubUsn(OWN_UUID), "max-age=100");
    sendto(peer, notify.data(), notify.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group);

    std::vector<HookCall> got;
    // Polls for at most about three seconds. Each batch is appended, since takeCalls has already
    // removed it from the shared list.
    for (int i = 0; i < 100; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::vector<HookCall> more = takeCalls();
        got.insert(got.end(), more.begin(), more.end());
        bool moved = false;
        for (const HookCall &c : got)
            moved = moved || c.prev == "10.99.0.2:4444";
        if (moved)
            break;
    }
    // Ends the client before the checks, because a failing ASSERT returns at once and would leave
    // it running.
    qSsdpEnd(&client_);
    close(peer);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].serial, "NODEHBR2-0a1b2c3d4e");
    EXPECT_EQ(got[0].url + " " + got[0].prev, "10.99.0.2:4444 -");
    bool moved = false;
    for (const HookCall &c : got)
        moved = moved || (c.url == "10.99.0.2:5555" && c.prev == "10.99.0.2:4444");
    EXPECT_TRUE(moved) << "the new address reported with the old one";
}

namespace {

std::mutex foundLock;
std::vector<std::string> found;

// The API callback passes plain strings instead of a cache entry, so it has its own list and lock.
// Each record reads "serial url".
void recordFound(const char *serial, const char *url)
{
    std::lock_guard<std::mutex> guard(foundLock);
    found.push_back(std::string(serial) + " " + (url ? url : "-"));
}

} // namespace

TEST(SsdpDiscovery, AStartWithDiscoveryRegistersTheHubsItFinds)
{
    if (!enterFreshNetns())
        GTEST_SKIP() << "needs a network namespace (root)";
    if (!makeVethPair())
        GTEST_SKIP() << "veth links are not available here";
    int peer = hubSideOfSsdp();
    ASSERT_GE(peer, 0);
    qApiCtx.store(nullptr); // another test's stand-in context, if any
    char err[256] = "";
    ASSERT_EQ(qApiStartup(Q_DISCOVER_HUBS, err), 0) << err;
    // Setting the callback after startup misses nothing, because the hub stays silent until its
    // answer is sent below.
    qApiSetHubDiscoveredCallback(recordFound);
    sockaddr_in from{};
    ASSERT_TRUE(searchSeen(peer, &from));
    std::string answer =
        reply("HTTP/1.1 200 OK\r\n", "http://10.99.0.2:4444/ssdp.xml", hubUsn(OWN_UUID), "max-age=100");
    sendto(peer, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    char url[Q_HUB_URL_MAX + 1] = {};
    bool registered = false;
    // Waits up to about four seconds for the first hub to appear. The same call fills in url,
    // which is compared afterwards.
    for (int i = 0; i < 200 && !registered; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        registered = qApiHubInfo(0, url, nullptr, nullptr, nullptr) == 1;
    }
    EXPECT_TRUE(registered) << "the hub found is followed";
    EXPECT_STREQ(url, "10.99.0.2:4444");
    {
        // The inner scope releases the lock before the teardown, so a callback still running then
        // would not be blocked on it.
        std::lock_guard<std::mutex> guard(foundLock);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found[0], "NODEHBR2-0a1b2c3d4e 10.99.0.2:4444");
    }
    qApiTeardown();
    close(peer);
}
