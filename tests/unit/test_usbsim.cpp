// The device simulator on its own: what it answers to the host's literal
// packets, how it numbers, acknowledges and closes, and its commands.
#include "sim_control.h"
#include "sim_device.h"
#include "sim_hub.h"
#include "sim_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using usbsim::Config;
using usbsim::Device;
using usbsim::Packet;

namespace {

Packet bytes(const std::string &hexText)
{
    std::vector<uint8_t> b;
    EXPECT_TRUE(usbsim::fromHex(hexText, &b)) << hexText;
    b.resize(64, 0);
    return b;
}

std::string hexOf(const Packet &p) { return usbsim::toHex(p.data(), p.size()); }

std::string hexText(const std::string &s)
{
    return usbsim::toHex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

std::string serialField(const std::string &serial)
{
    return hexText(serial) + std::string(2 * (20 - serial.size()), '0');
}

std::vector<Packet> drain(Device &d, uint64_t now)
{
    std::vector<Packet> out;
    Packet p;
    while (d.nextOutput(&p, now))
        out.push_back(p);
    return out;
}

struct SimFixture {
    explicit SimFixture(Config c = Config())
    {
        if (c.serial.empty())
            c.serial = "TESTMOD1-000001";
        device = std::make_unique<Device>(
            c, [this](const std::string &l) { log.push_back(l); }, 0);
    }
    // RESET and START; returns the start reply and what came with it.
    std::vector<Packet> start(const char *startHex = "08 F9 01 00")
    {
        device->hostPacket(bytes("00 F9 09 02 01").data(), now);
        drain(*device, now);
        device->hostPacket(bytes(startHex).data(), now);
        return drain(*device, now);
    }
    // Everything the device has to say now and once it is ready.
    std::vector<Packet> settle()
    {
        now += 10;
        device->tick(now);
        return drain(*device, now);
    }
    bool logged(const std::string &text) const
    {
        for (auto &l : log)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::unique_ptr<Device> device;
    std::vector<std::string> log;
    uint64_t now = 1000;
};

// The request-channel text and close count of a run of packets.
struct Reply {
    std::string text;
    int closes = 0;
    std::vector<int> numbers;
};

Reply readReply(const std::vector<Packet> &packets)
{
    Reply r;
    for (const Packet &p : packets) {
        r.numbers.push_back(p[0] & 7);
        // As the host walks a packet: a header starts only where at least
        // one byte would follow it, so nothing at byte 62 is ever read.
        for (int pos = 0; pos < 62;) {
            int type = p[size_t(pos)] >> 3, size = p[size_t(pos) + 1] >> 2;
            if (type == 0)
                break;
            if (type == 1 || type == 2)
                r.text.append(reinterpret_cast<const char *>(p.data() + pos + 2), size_t(size));
            if (type == 2)
                r.closes++;
            pos += 2 + size;
        }
    }
    return r;
}

Packet hostRequest(const std::string &text)
{
    // One TCP_DATA stream of up to 62 bytes, then padding.
    Packet p(64, 0);
    p[0] = 0x08;
    p[1] = uint8_t(text.size() << 2);
    std::copy(text.begin(), text.end(), p.begin() + 2);
    size_t pos = 2 + text.size();
    if (64 - pos >= 2)
        p[pos + 1] = uint8_t((64 - pos - 2) << 2);
    return p;
}

} // namespace

TEST(SimDevice, AnswersResetAndStartInTheProtocolsBytes)
{
    Config c;
    c.version = 0x0208;
    c.startNumber = 3;
    c.readyDelayMs = 1000;
    SimFixture f(c);
    f.device->hostPacket(bytes("00 F9 09 02 01").data(), f.now);
    auto out = drain(*f.device, f.now);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hexOf(out[0]), hexOf(bytes("00 F9 08 02 00 00 01")));
    f.device->hostPacket(bytes("08 F9 01 00").data(), f.now);
    out = drain(*f.device, f.now);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(hexOf(out[0]), hexOf(bytes("0B F9 00 00")));
    // Product name, then firmware with the USB ids; readiness later.
    std::string serial = serialField("TESTMOD1-000001");
    EXPECT_EQ(hexOf(out[1]), hexOf(bytes("1C 7C " + serial + "01" + hexText("SimModule") + "00 00 74")));
    EXPECT_EQ(hexOf(out[2]),
              hexOf(bytes("1D BC " + serial + "03" + hexText("10001") + std::string(34, '0') + "55 F0 42 00 00 34")));
    f.device->tick(f.now + 999);
    EXPECT_TRUE(drain(*f.device, f.now + 999).empty());
    f.device->tick(f.now + 1000);
    out = drain(*f.device, f.now + 1000);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(hexOf(out[0]), hexOf(bytes("1E 54 " + serial + "06 00 9C"))) << "stream-ready, then padding";
}

TEST(SimDevice, ServesOneRequestAndClosesExactlyOnce)
{
    SimFixture f;
    f.start();
    f.settle();
    f.device->hostPacket(hostRequest("GET /api/module.json?x=1 \r\n\r\n").data(), f.now);
    EXPECT_EQ(hexOf(hostRequest("GET /api/module.json?x=1 \r\n\r\n")).substr(0, 4), "0874");
    Reply r = readReply(f.settle());
    EXPECT_EQ(r.text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.text;
    EXPECT_NE(r.text.find("\"serialNumber\":\"TESTMOD1-000001\""), std::string::npos);
    size_t body = r.text.find("\r\n\r\n") + 4;
    EXPECT_NE(r.text.find("Content-Length: " + std::to_string(r.text.size() - body) + "\r\n"), std::string::npos);
    EXPECT_EQ(r.closes, 1);
    for (size_t i = 1; i < r.numbers.size(); i++)
        EXPECT_EQ(r.numbers[i], (r.numbers[i - 1] + 1) & 7);
    EXPECT_TRUE(f.logged("request GET /api/module.json?x=1"));

    // The host's close after the device closed is not answered...
    f.device->hostPacket(bytes("10 00 00 F0").data(), f.now);
    EXPECT_EQ(readReply(f.settle()).closes, 0);
    // ...one while the device's side is open is, once.
    f.device->hostPacket(hostRequest("GET /api").data(), f.now);
    f.device->hostPacket(bytes("10 00 00 F0").data(), f.now);
    EXPECT_EQ(readReply(f.settle()).closes, 1);
    f.device->hostPacket(bytes("10 00 00 F0").data(), f.now);
    EXPECT_EQ(readReply(f.settle()).closes, 0) << "a close with nothing open is ignored";

    f.device->hostPacket(hostRequest("GET /api/nothing.json \r\n\r\n").data(), f.now);
    r = readReply(f.settle());
    EXPECT_EQ(r.text.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << r.text;
}

TEST(SimDevice, EveryReplyLengthEndsWithACloseTheHostReads)
{
    // 62 lengths in a row put the reply's last byte, and so its empty close
    // header, at every offset of the last packet, byte 62 among them.
    SimFixture f;
    f.start();
    f.settle();
    for (int size = 100; size < 162; size++) {
        std::string target = "/big.txt?size=" + std::to_string(size);
        f.device->hostPacket(hostRequest("GET " + target + " \r\n\r\n").data(), f.now);
        Reply r = readReply(f.settle());
        EXPECT_EQ(r.closes, 1) << target;
        size_t body = r.text.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << target;
        EXPECT_EQ(r.text.size() - body - 4, size_t(size)) << target;
        f.device->hostPacket(bytes("10 00 00 F0").data(), f.now);
        f.settle();
    }
}

TEST(SimDevice, PathsNamingNoObjectOrAttributeAnswer404)
{
    Config c;
    c.functions.push_back({"temperature1", "outside", 1, 1, "21.5", false, "", "", ""});
    SimFixture f(c);
    f.start();
    f.settle();
    struct Case {
        const char *target;
        const char *status;
    } cases[] = {
        {"/api//x/y", "404"},
        {"/api//x", "404"},
        {"/api/nothing/x", "404"},
        {"/api/module/nothing", "404"},
        {"/api/temperature1/x", "404"},
        {"/api//?a=b", "200"},
        {"/api/temperature1/logicalName", "200"},
    };
    for (const Case &k : cases) {
        f.device->hostPacket(hostRequest(std::string("GET ") + k.target + " \r\n\r\n").data(), f.now);
        Reply r = readReply(f.settle());
        EXPECT_EQ(r.text.substr(0, 12), std::string("HTTP/1.1 ") + k.status) << k.target;
        EXPECT_EQ(r.closes, 1) << k.target;
        f.device->hostPacket(bytes("10 00 00 F0").data(), f.now);
        f.settle();
    }
}

TEST(SimDevice, CloseFaultsAndSimpleReplies)
{
    Config c;
    c.simpleReplies = true;
    c.faults.answerEveryClose = true;
    SimFixture f(c);
    f.start();
    f.settle();
    f.device->hostPacket(hostRequest("GET /api/module/serialNumber \r\n\r\n").data(), f.now);
    Reply r = readReply(f.settle());
    EXPECT_EQ(r.text, "OK\r\nContent-Type: text/plain\r\n\r\nTESTMOD1-000001");
    f.device->hostPacket(bytes("10 00 00 F0").data(), f.now);
    EXPECT_EQ(readReply(f.settle()).closes, 1) << "answered although already closed";

    f.device->config().faults.answerEveryClose = false;
    f.device->config().faults.noCloseAnswer = true;
    f.device->hostPacket(hostRequest("GET /api").data(), f.now);
    f.device->hostPacket(bytes("10 00 00 F0").data(), f.now);
    EXPECT_EQ(readReply(f.settle()).closes, 0);
}

TEST(SimDevice, AcknowledgementModeRetransmitsUntilAcknowledged)
{
    Config c;
    c.startNumber = 1;
    SimFixture f(c);
    f.device->hostPacket(bytes("00 F9 09 02 01").data(), f.now);
    drain(*f.device, f.now);
    f.device->hostPacket(bytes("08 F9 01 32").data(), f.now);
    Packet p;
    ASSERT_TRUE(f.device->nextOutput(&p, f.now)); // start reply
    ASSERT_TRUE(f.device->nextOutput(&p, f.now));
    EXPECT_EQ(p[0] & 7, 2);
    Packet again;
    EXPECT_FALSE(f.device->nextOutput(&again, f.now + 49));
    ASSERT_TRUE(f.device->nextOutput(&again, f.now + 50));
    EXPECT_EQ(hexOf(again), hexOf(p)) << "the same packet with the same number";
    EXPECT_TRUE(f.logged("retransmit packet 2"));
    f.device->hostPacket(bytes("28 08 03 01 00 E8").data(), f.now); // not the one in flight
    EXPECT_FALSE(f.device->nextOutput(&again, f.now + 60));
    f.device->hostPacket(bytes("28 08 03 02 00 E8").data(), f.now);
    ASSERT_TRUE(f.device->nextOutput(&again, f.now + 60));
    EXPECT_EQ(again[0] & 7, 3);
}

TEST(SimDevice, NumberingFaultsAndWrap)
{
    Config c;
    c.startNumber = 6;
    c.faults.duplicate = 1;
    SimFixture f(c);
    auto out = f.start();
    ASSERT_EQ(out.size(), 4u); // start reply, product twice, firmware
    EXPECT_EQ(hexOf(out[1]), hexOf(out[2])) << "sent twice";
    EXPECT_EQ(out[1][0] & 7, 7);
    EXPECT_EQ(out[3][0] & 7, 0) << "after 7 comes 0";
    out = f.settle();
    ASSERT_FALSE(out.empty());
    int previous = out.back()[0] & 7;
    f.device->config().faults.skip = 1;
    f.device->notifyLogicalName();
    f.device->notifyLogicalName();
    out = f.settle();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0][0] & 7, (previous + 2) & 7);
    EXPECT_EQ(out[1][0] & 7, (previous + 3) & 7);
    EXPECT_TRUE(f.logged("packet number skipped"));
}

TEST(SimDevice, IgnoredResetsAndBadHostStreams)
{
    Config c;
    c.faults.ignoreReset = 1;
    SimFixture f(c);
    f.device->hostPacket(bytes("00 F9 09 02 01").data(), f.now);
    EXPECT_TRUE(drain(*f.device, f.now).empty());
    f.device->hostPacket(bytes("00 F9 09 02 01").data(), f.now);
    EXPECT_EQ(drain(*f.device, f.now).size(), 1u);
    f.device->hostPacket(bytes("08 F9 01 00").data(), f.now);
    f.settle();
    f.device->hostPacket(bytes("08 FC").data(), f.now); // claims 63 bytes
    EXPECT_TRUE(f.logged("host stream runs past the packet end"));
    f.device->hostPacket(bytes("28 18 01 00 F1 53 65 7D 00 D8").data(), f.now);
    EXPECT_EQ(f.device->clockSeconds(), 1700000000u);
}

TEST(SimControl, CommandsDriveTheDevicesSockets)
{
    std::string word;
    std::map<std::string, std::string> args;
    ASSERT_TRUE(usbsim::parseCommand("plug serial=A name=\"two words\" port=2", &word, &args));
    EXPECT_EQ(word, "plug");
    EXPECT_EQ(args["name"], "two words");
    EXPECT_FALSE(usbsim::parseCommand("plug serial", &word, &args));
    EXPECT_FALSE(usbsim::parseCommand("plug name=\"open", &word, &args));

    char tmpl[] = "/tmp/nhsimctl.XXXXXX";
    std::string folder = mkdtemp(tmpl);
    std::vector<std::string> log;
    {
        usbsim::Hub hub(folder, nullptr);
        std::string err;
        ASSERT_TRUE(hub.start(&err)) << err;
        EXPECT_EQ(usbsim::runCommand(hub, "plug serial=CTRLDEV1-00001 pid=0x42 port=3 version=0x0209"), "ok");
        struct stat st;
        EXPECT_EQ(stat((folder + "/f055-0042-0100-00-3-CTRLDEV1-00001").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(usbsim::runCommand(hub, "plug serial=CTRLDEV1-00001"), "error already plugged: CTRLDEV1-00001");
        EXPECT_EQ(usbsim::runCommand(hub, "fault serial=CTRLDEV1-00001 skip=x"), "error not a number: skip=x");
        EXPECT_EQ(usbsim::runCommand(hub, "fault serial=CTRLDEV1-00001 colour=1"), "error unknown argument colour");
        EXPECT_EQ(usbsim::runCommand(hub, "fault serial=NOPE skip=1"), "error no such device: NOPE");
        EXPECT_EQ(usbsim::runCommand(hub, "func serial=CTRLDEV1-00001 id=temperature1 value=21.5 timed=1"), "ok");
        EXPECT_EQ(usbsim::runCommand(hub, "packet serial=CTRLDEV1-00001 hex=zz"), "error malformed hex=");
        EXPECT_EQ(usbsim::runCommand(hub, "bogus"), "error unknown command bogus");
        EXPECT_EQ(usbsim::runCommand(hub, "move serial=CTRLDEV1-00001 port=4"), "ok");
        EXPECT_NE(stat((folder + "/f055-0042-0100-00-3-CTRLDEV1-00001").c_str(), &st), 0);
        EXPECT_EQ(stat((folder + "/f055-0042-0100-00-4-CTRLDEV1-00001").c_str(), &st), 0);
        std::string list = usbsim::runCommand(hub, "list");
        EXPECT_EQ(list.rfind("ok\nCTRLDEV1-00001 ", 0), 0u) << list;
        EXPECT_EQ(usbsim::runCommand(hub, "unplug serial=CTRLDEV1-00001"), "ok");
        EXPECT_NE(stat((folder + "/f055-0042-0100-00-4-CTRLDEV1-00001").c_str(), &st), 0);
        EXPECT_EQ(usbsim::runCommand(hub, "quit"), "bye");
    }
    rmdir(folder.c_str());
}

// The pace on a made-up clock. With reports waiting all the time, a caller
// that asks often, one that wakes up to a frame late and one that sleeps
// for several frames all get exactly one report per elapsed frame, in
// frames one period apart: a late wake-up passes the reports whose frames
// came meanwhile and loses none. A report that comes during a free frame
// takes it; one that comes after a pause of a frame or more starts the
// frames again from its own moment, never an earlier one.
TEST(SimLink, PacerKeepsTheFrameClockWhateverTheCallerWakes)
{
    const uint64_t F = usbsim::FULL_SPEED_FRAME_US;
    usbsim::LinkPacer unlimited;
    for (uint64_t t = 0; t < 10; t++) {
        EXPECT_TRUE(unlimited.ready(t));
        EXPECT_EQ(unlimited.take(t), t);
    }

    struct Case {
        const char *name;
        uint64_t stepUs;   // how often the caller asks
        uint64_t jitterUs; // how late each wake-up may be, pseudo-randomly
    };
    const Case cases[] = {{"eager", 50, 0}, {"late", 200, 900}, {"sleepy", 1000, 3000}, {"stalled", 9000, 5000}};
    for (const Case &c : cases) {
        usbsim::LinkPacer pacer(F);
        const uint64_t start = 1000; // the backlog is there from here on
        uint64_t passed = 0;
        uint32_t seed = 12345;
        for (uint64_t t = start; t < 1000000;) {
            while (pacer.ready(t)) {
                ASSERT_EQ(pacer.take(start), start + passed * F) << c.name << " at " << t;
                passed++;
            }
            ASSERT_EQ(passed, (t - start) / F + 1) << c.name << ": the frames up to " << t;
            EXPECT_GT(pacer.waitUs(t), 0u);
            EXPECT_LE(pacer.waitUs(t), F);
            seed = seed * 1103515245u + 12345u;
            t += c.stepUs + (c.jitterUs ? (seed >> 8) % c.jitterUs : 0);
        }
    }

    // After a pause: the frame of the report's own moment, then one period.
    usbsim::LinkPacer pacer(F);
    EXPECT_EQ(pacer.take(5000), 5000u);
    EXPECT_FALSE(pacer.ready(5999));
    EXPECT_EQ(pacer.waitUs(5400), 600u);
    EXPECT_TRUE(pacer.ready(9000));
    EXPECT_EQ(pacer.take(8700), 8700u) << "came after the link idled: its own moment";
    EXPECT_EQ(pacer.take(8800), 9700u) << "came while a frame was in use: the next one";
    EXPECT_EQ(pacer.take(10900), 10700u) << "came during the next free frame: that one";
    EXPECT_EQ(pacer.take(12700), 12700u) << "came a whole frame after the free one began";
}

// The simulator's sleep: a device with something to send whose frame has
// begun, even one that began just after its last pass, goes on at once
// instead of waiting for the poll's time-out (which once held a full-speed
// reply for 10 ms every few hundred requests).
TEST(SimLink, ADeviceWithOutputWhoseFrameBeganDoesNotWaitForTheTimeOut)
{
    const uint64_t F = usbsim::FULL_SPEED_FRAME_US, MAX = 10000;
    usbsim::LinkPacer pacer(F);
    pacer.take(5000); // the next frame begins at 6000
    struct Case {
        uint64_t nowUs;
        bool output;
        uint64_t wait;
    } cases[] = {{5400, true, 600}, {5400, false, 600}, {6000, true, 0}, {6020, true, 0}, {6020, false, MAX}};
    for (const Case &c : cases)
        EXPECT_EQ(usbsim::sendWaitUs(pacer, c.output, c.nowUs, MAX), c.wait) << c.nowUs << " " << c.output;
    usbsim::LinkPacer unlimited;
    EXPECT_EQ(usbsim::sendWaitUs(unlimited, true, 0, MAX), 0u);
    EXPECT_EQ(usbsim::sendWaitUs(unlimited, false, 0, MAX), MAX);
}

namespace {

uint64_t counterOf(const std::string &line, const std::string &key)
{
    size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? ~0ull : std::stoull(line.substr(at + key.size() + 2));
}

int connectTo(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

} // namespace

// The simulator's sockets at full-speed pace, counted against the clock:
// by any moment after the reports were queued, no more have passed either
// way than the frames elapsed plus two. Only an upper bound is checked, so
// a slow or busy machine cannot make it fail.
TEST(SimLink, FullSpeedDeviceSocketHoldsThePace)
{
    char tmpl[] = "/tmp/nhsimlink.XXXXXX";
    std::string folder = mkdtemp(tmpl);
    const std::string serial = "LINKDEV1-00001";
    {
        usbsim::Hub hub(folder, nullptr);
        std::string err;
        ASSERT_TRUE(hub.start(&err)) << err;
        EXPECT_EQ(usbsim::runCommand(hub, "plug serial=X link=usb3"), "error link= takes fs or none");
        ASSERT_EQ(usbsim::runCommand(hub, "plug serial=" + serial + " link=fs"), "ok");
        EXPECT_NE(usbsim::runCommand(hub, "list").find(" link=1000us rx=0 tx=0"), std::string::npos);
        int fd = connectTo(folder + "/f055-0042-0100-00-1-" + serial);
        ASSERT_GE(fd, 0);
        timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (int i = 0; i < 50 && counterOf(hub.describe()[0], "connections") == 0; i++)
            usleep(10000);

        const int REPORTS = 150;
        uint64_t t0 = usbsim::monotonicUs();
        hub.withDevice(serial, [&](usbsim::Device &d) {
            for (int i = 0; i < REPORTS; i++)
                d.queueRawPacket(Packet(64, uint8_t(i)));
        });
        for (int got = 1; got <= REPORTS; got++) {
            uint8_t buf[128];
            ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 64) << "report " << got;
            uint64_t elapsed = usbsim::monotonicUs() - t0;
            ASSERT_LE(uint64_t(got), elapsed / usbsim::FULL_SPEED_FRAME_US + 2) << "after " << elapsed << " us";
        }

        // Towards the device: the host writes ahead into the socket, the
        // device takes one report per frame (padding only, which it ignores).
        t0 = usbsim::monotonicUs();
        uint8_t report[65] = {};
        for (int i = 0; i < REPORTS; i++)
            ASSERT_EQ(send(fd, report, sizeof report, MSG_NOSIGNAL), 65);
        uint64_t rx = 0;
        while (rx < uint64_t(REPORTS)) {
            rx = counterOf(hub.describe()[0], "rx");
            uint64_t elapsed = usbsim::monotonicUs() - t0;
            ASSERT_LE(rx, elapsed / usbsim::FULL_SPEED_FRAME_US + 2) << "after " << elapsed << " us";
            ASSERT_LT(elapsed, 20000000u) << "the device stopped reading at " << rx;
            usleep(2000);
        }
        EXPECT_EQ(counterOf(hub.describe()[0], "tx"), uint64_t(REPORTS));
        close(fd);
    }
    rmdir(folder.c_str());
}
