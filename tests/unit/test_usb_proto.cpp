// The stream protocol against the protocol's own bytes: the reset and start
// handshake and its version rules, the guessed reset with acknowledgements,
// packet numbering, outgoing stream assembly and the receive dispatch.
#include "device_rig.h"
#include "usb_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

using namespace usbtest;

namespace {

// A device answering through a scripted peer, with its record listed.
struct PeerDevice {
    // Members are built in declaration order, so the scripted peer is already in place when
    // deviceFor looks the serial up. Swapping the two fields would turn that order round.
    PeerDevice(UsbLibrary &lib, const std::string &serial, ScriptedPeer::Handler handler)
        : peer(lib.folder, serial, std::move(handler)), dev(lib.deviceFor(serial))
    {
        EXPECT_NE(dev, nullptr);
    }
    // The I/O thread works on dev->hid, so it is stopped before the record is freed. The peer is a
    // member and goes after this body, which means the thread has ended before its other side
    // disappears.
    ~PeerDevice()
    {
        if (dev) {
            qHidStopIO(&dev->hid);
            qUSBDeviceFree(dev);
        }
    }
    int reset()
    {
        err[0] = 0;
        return qUSBResetDevice(dev, err);
    }
    ScriptedPeer peer;
    qUSBDevice *dev;
    char err[Q_ERRMSG_SIZE] = "";
};

// Fills the one %s of fmt with the serial. Text beyond 511 characters would be cut by snprintf.
std::string format(const char *fmt, const std::string &serial)
{
    char buf[512];
    snprintf(buf, sizeof buf, fmt, serial.c_str());
    return buf;
}

// regex_match needs the whole text to fit the pattern, so a stray prefix or suffix fails the
// check. The patterns use \d+ for the number in the error's tail, which keeps them independent of
// its value.
bool matches(const char *text, const char *pattern) { return std::regex_match(text, std::regex(pattern)); }

// The library's clock runs factor times the real pace while it lives, and
// on at the real pace after (it never goes back): a wait of seconds passes
// in a fraction, measured in the library's own milliseconds.
struct FastClock {
    explicit FastClock(uint64_t factor) { devtest::runClockFast(factor); }
    ~FastClock() { devtest::runClockFast(1); }
};

} // namespace

TEST(UsbHandshake, ResetAndStartSendTheProtocolsBytes)
{
    UsbLibrary lib;
    // In byte 0 the upper five bits are the stream type and the lower three the packet number. In
    // byte 1 the upper six bits are the data size and the lower two the packet kind, 1 for
    // configuration. So 0B F9 is type 1, number 3, size 62, configuration.
    PeerDevice d(lib, "HANDSHK1-00001", answeringPeer("00 F9 09 02 00 00 01", "0B F9 00 00"));
    ASSERT_EQ(d.reset(), 0) << d.err;
    auto sent = d.peer.received();
    ASSERT_EQ(sent.size(), 2u);
    // The reset carries the version low byte first, 09 02 for 0x0209. In the start packet the
    // fourth byte is the acknowledgement delay asked for, 0 here as no reset had to be guessed.
    EXPECT_EQ(hex(sent[0]), hex(packet("00 F9 09 02 01")));
    EXPECT_EQ(hex(sent[1]), hex(packet("08 F9 01 00")));
    for (int size : d.peer.reportSizes())
        EXPECT_EQ(size, 65) << "every write is a 65-byte report with report id 0";
    EXPECT_EQ(d.dev->hid.protocolVersion, 0x0209);
    // The number comes from the start reply: 0x0B & 7 is 3. The first data packet after it has to
    // be number 4.
    EXPECT_EQ(d.dev->lastPacketNumber, 3);
    EXPECT_EQ(d.dev->ackDelay, 0);
    EXPECT_EQ(d.dev->hid.interfaceNumber, 0);
    EXPECT_NE(d.dev->hid.io, nullptr) << "the I/O thread keeps running after a start";
    EXPECT_EQ(countLogged("Activate USB pkt ack"), 0);
}

// The major byte decides about refusal and the minor byte about the hints. Against 0x0209, major 3
// is refused and major 1 passes without a hint, 0x020A logs newer and 0x0206 logs older. 0x0207
// logs older just when the guessed-reset flag is set.
TEST(UsbHandshake, ProtocolVersionMatrix)
{
    struct Case {
        const char *versionBytes; // reset reply bytes 2-3
        uint32_t detectFlags;
        int rc;
        const char *logLine; // with %s for the serial; null: neither version line
    } cases[] = {
        {"08 02", 0, 0, nullptr},
        {"09 02", 0, 0, nullptr},
        {"07 02", 0, 0, nullptr},
        {"07 02", Q_GUESS_RESET, 0, "Device %s is using an older protocol, consider upgrading the device firmware\n"},
        {"06 02", 0, 0, "Device %s is using an older protocol, consider upgrading the device firmware\n"},
        {"0A 02", 0, 0, "Device %s is using a newer protocol, consider upgrading your Tessaline library\n"},
        {"FF 01", 0, 0, nullptr},
        {"00 03", 0, QERR_VERSION,
         "Tessaline library is too old (using 0x209, need 0x300) to handle device %s, please upgrade your Tessaline "
         "library\n"},
    };
    UsbLibrary lib;
    int n = 0;
    for (const Case &c : cases) {
        // A serial of its own for each case keeps the log counts apart, because the log goes on
        // growing while this one library lives.
        std::string serial = "VERSION" + std::to_string(n++) + "-00001";
        // Set afresh in each round, so the guessed-reset flag of one case does not leak into the
        // next.
        lib.ctx->detectFlags = Q_DETECT_USB | c.detectFlags;
        std::string reply = std::string("00 F9 ") + c.versionBytes + " 00 00 01";
        PeerDevice d(lib, serial, answeringPeer(reply.c_str()));
        EXPECT_EQ(d.reset(), c.rc) << c.versionBytes << ": " << d.err;
        std::string older = format("Device %s is using an older", serial);
        std::string newer = format("Device %s is using a newer", serial);
        if (c.logLine) {
            EXPECT_EQ(countLogged(format(c.logLine, serial)), 1) << c.versionBytes;
        } else {
            EXPECT_EQ(countLogged(older) + countLogged(newer), 0) << c.versionBytes;
        }
        if (c.rc == 0) {
            // The text lists the low byte first. For "0A 02", strtoul stops at the blank and gives
            // 0x0A, and the two characters from position 3 give 0x02, which makes 0x020A.
            uint16_t version = uint16_t(strtoul(std::string(c.versionBytes).substr(3, 2).c_str(), nullptr, 16) << 8 |
                                        strtoul(c.versionBytes, nullptr, 16));
            EXPECT_EQ(d.dev->hid.protocolVersion, version);
        } else {
            EXPECT_TRUE(matches(d.err, R"(Library is too old to handle this device \(qstream:\d+\))")) << d.err;
            EXPECT_EQ(countLogged(format("Closing partially opened device %s\n", serial)), 1);
            EXPECT_EQ(d.dev->hid.io, nullptr) << "a failed start leaves the I/O thread stopped";
            EXPECT_EQ(d.peer.receivedCount(), 1u) << "no START after a refused version";
        }
    }
}

// Changes one part of the handshake at a time. A last reset byte of 2, or a start reply whose
// third byte is 1, refuses the device. A 1 in the sixth reset byte, or a size byte of 0x11 (4 data
// bytes, kind 1), just logs a failed assertion and the start goes on.
TEST(UsbHandshake, ReplyFaults)
{
    struct Case {
        const char *resetReply;
        const char *startReply;
        int rc;
        const char *error; // pattern of the error text, null when started
        const char *logged;
    } cases[] = {
        {"00 F9 09 02 00 00 02", "08 F9 00 00", QERR_VERSION,
         R"(Multiples USB interface are no more supported \(qstream:\d+\))", "Closing partially opened device"},
        {"00 F9 09 02 00 01 01", "08 F9 00 00", 0, nullptr, "ASSERT FAILED:qstream:"},
        {"00 11 09 02 00 00 01", "08 F9 00 00", 0, nullptr, "ASSERT FAILED:qpkt_win:"}, // claims 4 data bytes
        {"00 F9 09 02 00 00 01", "08 F9 01 00", QERR_VERSION,
         R"(Device has not been started correctly \(qstream:\d+\))", "Closing partially opened device"},
    };
    UsbLibrary lib;
    int n = 0;
    for (const Case &c : cases) {
        std::string serial = "REPLYFLT" + std::to_string(n++) + "-0001";
        // Two cases log the same closing text into one log, so each case checks for a growth of
        // one and not for a total.
        int before = countLogged(c.logged);
        PeerDevice d(lib, serial, answeringPeer(c.resetReply, c.startReply));
        EXPECT_EQ(d.reset(), c.rc) << c.resetReply << " / " << c.startReply;
        if (c.error) {
            EXPECT_TRUE(matches(d.err, c.error)) << d.err;
        }
        EXPECT_EQ(countLogged(c.logged), before + 1) << c.logged;
    }
}

TEST(UsbHandshake, DataPacketsBeforeTheResetReplyAreDropped)
{
    UsbLibrary lib;
    // Two data packets, numbers 3 and 4, arrive ahead of the reset reply, as if left from an
    // earlier session. The handshake has to discard and count them instead of checking their
    // numbers or taking one for the reply.
    PeerDevice d(lib, "STALEDEV-00001", [](const Bytes &p, ScriptedPeer &peer) {
        if (p[0] == 0x00 && p[1] == 0xF9) {
            peer.send(packet("0B 00 00 F8"));
            peer.send(packet("0C 00 00 F8"));
            peer.send(packet("00 F9 09 02 00 00 01"));
        } else if (p[0] == 0x08 && p[1] == 0xF9) {
            peer.send(packet("08 F9 00 00"));
        }
    });
    ASSERT_EQ(d.reset(), 0) << d.err;
    EXPECT_EQ(countLogged("drop 2 pkt on iface 0\n"), 1);
}

TEST(UsbHandshake, SilentDeviceIsRefusedAfterFiveSeconds)
{
    UsbLibrary lib;
    PeerDevice d(lib, "SILENTDV-00001", nullptr);
    // At five times the pace the 5000 library milliseconds pass in about one real second. The
    // object is declared after the device, so the clock is back at the real pace before the device
    // is torn down.
    FastClock fast(5);
    uint64_t start = qTickMs();
    EXPECT_EQ(d.reset(), QERR_TIMED_OUT);
    EXPECT_GE(qTickMs() - start, 5000u);
    EXPECT_TRUE(matches(d.err, R"(Device does not respond to reset \(qstream:\d+\))")) << d.err;
    // One packet means that the reset was not repeated and that no start followed it.
    EXPECT_EQ(d.peer.receivedCount(), 1u);
    EXPECT_EQ(countLogged("Closing partially opened device SILENTDV-00001\n"), 1);
    EXPECT_EQ(d.dev->hid.io, nullptr);
}

TEST(UsbHandshake, GuessedResetStartsWithAcknowledgements)
{
    UsbLibrary lib;
    PeerDevice d(lib, "GUESSDEV-00001", [](const Bytes &p, ScriptedPeer &peer) {
        if (p[0] == 0x08 && p[1] == 0xF9)
            peer.send(packet("0A F9 00 32")); // the reset itself goes unanswered
    });
    // With this flag a missing reset reply is no failure: after at least 1000 library milliseconds
    // the start is sent all the same, and the version is taken to be 0x0209. Without the flag the
    // same silence ends in a timeout.
    d.dev->flags |= Q_USBDEV_GUESS_RESET;
    // Slow enough that the start's reply comes well inside its wait.
    FastClock fast(2);
    uint64_t start = qTickMs();
    ASSERT_EQ(d.reset(), 0) << d.err;
    EXPECT_GE(qTickMs() - start, 1000u);
    EXPECT_TRUE(lib.ctx->detectFlags.load() & Q_GUESS_RESET);
    EXPECT_EQ(countLogged("Guess USB reset packet\n"), 1);
    EXPECT_EQ(countLogged("Activate USB pkt ack (50ms)\n"), 1);
    EXPECT_EQ(d.dev->hid.protocolVersion, 0x0209);
    // The delay comes from the fourth byte of the start reply, 0x32 or 50 ms, and the packet
    // number from 0x0A & 7, which is 2.
    EXPECT_EQ(d.dev->ackDelay, 50);
    EXPECT_EQ(d.dev->lastPacketNumber, 2);
    auto sent = d.peer.received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(hex(sent[1]), hex(packet("08 F9 01 32")));

    // Every popped packet is acknowledged at once, a configuration packet
    // included; the acknowledgement names the packet's number.
    d.peer.send(packet("0B 00 00 F8"));
    // This configuration packet has number 2 between the data packets 3 and 4. It is acknowledged
    // but takes no part in the numbering, otherwise 4 would not be accepted after it.
    d.peer.send(packet("0A F9 00 32"));
    d.peer.send(packet("0C 00 00 F8"));
    char err[Q_ERRMSG_SIZE];
    qPacketNode *node = nullptr;
    ASSERT_EQ(qUSBNextPacket(d.dev, &node, qTickMs() + 2000, err), 0) << err;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->packet.data[0], 0x0B);
    qPacketNodeFree(node);
    ASSERT_EQ(qUSBNextPacket(d.dev, &node, qTickMs() + 2000, err), 0) << err;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->packet.data[0], 0x0C);
    qPacketNodeFree(node);
    // Five packets are the reset, the start and three acknowledgements. The last ones go out
    // through the I/O thread, so the test has to wait for them before comparing.
    ASSERT_TRUE(waitUntil([&] { return d.peer.receivedCount() == 5; }));
    sent = d.peer.received();
    // 28 08 is a META stream (type 5) of 2 bytes: 03 and the acknowledged number. The rest is
    // padding, 00 E8 for 58 bytes, and 2 + 2 + 2 + 58 fills the 64. The numbers come in popping
    // order: 3, 2, 4.
    EXPECT_EQ(hex(sent[2]), hex(packet("28 08 03 03 00 E8")));
    EXPECT_EQ(hex(sent[3]), hex(packet("28 08 03 02 00 E8")));
    EXPECT_EQ(hex(sent[4]), hex(packet("28 08 03 04 00 E8")));

    // Once one reset had to be guessed, every later start asks for
    // acknowledgements, even of a device that answers its reset.
    PeerDevice later(lib, "LATERDEV-00001", answeringPeer("00 F9 09 02 00 00 01", "08 F9 00 14"));
    ASSERT_EQ(later.reset(), 0) << later.err;
    // The host asks for 0x32, 50 ms, but the delay kept is the one in the reply, 0x14 or 20 ms.
    EXPECT_EQ(hex(later.peer.received()[1]), hex(packet("08 F9 01 32")));
    EXPECT_EQ(later.dev->ackDelay, 20) << "the device grants the delay";
}

// ------------------------------------------------------------ numbering

namespace {

// A device record whose receive queue the test fills by hand.
struct QueueDevice {
    // With no library running, a bare context is installed first so that messages reach
    // captureLog, and the log starts empty for each such device. With a library running, its
    // context and log are left alone.
    QueueDevice()
    {
        if (!qApiCtx.load()) {
            clearLog();
            logOnly = new qApiContext();
            logOnly->onLog = captureLog;
            qApiCtx.store(logOnly);
        }
        dev = qUSBDeviceCreate();
        qStrCopy(dev->hid.serial, sizeof dev->hid.serial, "QUEUEDEV-00001");
        qPacketQueueSetup(&dev->hid.rxQueue);
        qPacketQueueSetup(&dev->hid.txQueue);
    }
    // The packet state goes first, while the device and its queues still exist. The context goes
    // last and is unhooked from qApiCtx before it is deleted, so the global does not point at
    // freed memory.
    ~QueueDevice()
    {
        qUSBResetPacketState(dev);
        qPacketQueueRelease(&dev->hid.rxQueue);
        qPacketQueueRelease(&dev->hid.txQueue);
        qUSBDeviceFree(dev);
        if (logOnly) {
            qApiCtx.store(nullptr);
            delete logOnly;
        }
    }
    // Puts the packet straight into the receive queue, so the numbering code can be tested without
    // a peer or an I/O thread.
    void push(const Bytes &p)
    {
        qUSBPacket pk = usbPacket(p);
        qPacketQueuePush(&dev->hid.rxQueue, &pk, nullptr);
    }
    // The byte 0 of the next packet, -1 for none, or the error code - 100.
    int next(uint64_t deadline = 0)
    {
        qPacketNode *node = nullptr;
        err[0] = 0;
        int rc = qUSBNextPacket(dev, &node, deadline, err);
        if (rc != 0)
            return rc - 100;
        if (!node)
            return -1;
        int b0 = node->packet.data[0];
        qPacketNodeFree(node);
        return b0;
    }
    qUSBDevice *dev;
    qApiContext *logOnly = nullptr; // for the log, when no library runs
    char err[Q_ERRMSG_SIZE] = "";
};

// An empty data stream whose number sits in the low three bits: 5 gives 0x08 | 5, which is 0x0D. n
// must stay within 0 to 7, as a larger value would change the stream type.
Bytes numbered(int n)
{
    Bytes p = packet("08 00 00 F8");
    p[0] = uint8_t(0x08 | n);
    return p;
}

} // namespace

// A packet is accepted when its number is the last one plus 1, modulo 8, so 0 follows 7. A number
// equal to the last accepted one is dropped quietly, however often it comes. With 3 as the last, 5
// means that 4 is missing and ends in an error.
TEST(UsbNumbering, RepeatsAreDroppedAndGapsAreFatal)
{
    struct Case {
        const char *name;
        uint8_t last;
        std::vector<int> numbers;
        std::vector<int> expected; // accepted numbers, then -1 for none or the error - 100
    } cases[] = {
        {"repeat dropped", 2, {3, 3, 4}, {3, 4, -1}},
        {"seven wraps to zero", 7, {0, 1}, {0, 1, -1}},
        {"gap", 3, {5}, {QERR_IO - 100}},
        {"repeat of the last accepted", 4, {4, 4, 5}, {5, -1}},
    };
    for (const Case &c : cases) {
        QueueDevice q;
        q.dev->lastPacketNumber = c.last;
        for (int n : c.numbers)
            q.push(numbered(n));
        for (int want : c.expected) {
            int got = q.next();
            // An accepted packet comes back as its first byte, so the mask removes the type: 0x0B
            // & 7 is 3. Negative results are compared as they are.
            EXPECT_EQ(got < 0 ? got : got & 7, want) << c.name;
        }
        if (c.expected.back() == QERR_IO - 100) {
            EXPECT_TRUE(matches(q.err, R"(Missing Packet \(qstream:\d+\))")) << q.err;
        }
    }
}

TEST(UsbNumbering, GapLogsTheQueueState)
{
    QueueDevice q;
    q.dev->lastPacketNumber = 3;
    q.push(numbered(5));
    q.push(numbered(6));
    q.push(numbered(0));
    // Packet 5 is popped where 4 was due. That leaves 6 and 0 queued, with 3 pushed and 1 popped.
    // In the dump, entry 1 counts from zero: it holds 0, while 7 should follow 6.
    EXPECT_EQ(q.next(), QERR_IO - 100);
    EXPECT_EQ(countLogged("PKTs: 2pkts (3 in / 1 out)\n"), 1);
    EXPECT_EQ(countLogged("PKTs: start "), 1);
    EXPECT_EQ(countLogged("PKTs: invalid pkt 1 (no=0 should be 7\n"), 1);
    // The queued count agrees with the counters, 3 - 1 = 2, so this complaint must not appear.
    EXPECT_EQ(countLogged("PKTs: invalid pkt count"), 0);
}

TEST(UsbNumbering, EleventhConfigurationPacketInOneCallEndsTheSession)
{
    // Tries both sides of the limit. Ten configuration packets are skipped and the data packet
    // behind them is returned, the eleventh gives the error. As they leave the last number at 0,
    // number 1 is still the one due.
    for (int configs : {10, 11}) {
        QueueDevice q;
        q.dev->lastPacketNumber = 0;
        for (int i = 0; i < configs; i++)
            q.push(packet("08 F9 00 00"));
        q.push(numbered(1));
        int got = q.next();
        if (configs == 10) {
            EXPECT_EQ(got, 0x09);
        } else {
            EXPECT_EQ(got, QERR_IO - 100);
            EXPECT_TRUE(matches(q.err, R"(Too many packets dropped \(qstream:\d+\))")) << q.err;
            EXPECT_EQ(countLogged("Too many packets dropped, disable QUEUEDEV-00001\n"), 1);
        }
    }
}

TEST(UsbNumbering, WaitsForAPacketUntilTheDeadline)
{
    QueueDevice q;
    q.dev->lastPacketNumber = 0;
    EXPECT_EQ(q.next(qTickMs() + 30), -1);
    // The push comes from another thread while next is already waiting, so the wait has to end
    // through the queue and not by its deadline. The join comes after the wait, since joining
    // first would leave nothing to wait for.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        q.push(numbered(1));
    });
    EXPECT_EQ(q.next(qTickMs() + 3000), 0x09);
    later.join();
}

// ------------------------------------------------------------ outgoing streams

TEST(UsbOutgoing, StreamsArePackedPaddedAndFlushed)
{
    UsbLibrary lib;
    PeerDevice d(lib, "OUTGOING-00001", nullptr);
    char err[Q_ERRMSG_SIZE];
    // Starts the I/O thread without a handshake, which is enough for sending: the peer just
    // records what arrives.
    ASSERT_EQ(qHidStartIO(&d.dev->hid, err), 0);
    qUSBDevice *dev = d.dev;
    // Fills the buffer with 0xEE so that a tail without a padding header would show in the
    // comparisons below. It is called with txFill at 0, because it would also wipe streams already
    // collected.
    auto stale = [&] { memset(dev->txBuffer, 0xEE, sizeof dev->txBuffer); };
    // The caller writes the payload before it calls qUSBPutStream, two bytes past the fill level,
    // where the stream's header will go in front of it.
    auto data = [&](int size, uint8_t first) {
        for (int i = 0; i < size; i++)
            dev->txPacket[dev->txFill + 2 + i] = uint8_t(first + i);
    };
    std::string bytes62, bytes20;
    for (int i = 0; i < 62; i++)
        bytes62 += hex({uint8_t(0x20 + i)});
    for (int i = 0; i < 20; i++)
        bytes20 += hex({uint8_t(0x41 + i)});

    stale();
    data(62, 0x20);
    ASSERT_EQ(qUSBPutStream(dev, TCP_DATA, 62, err), 0) << err;
    EXPECT_EQ(dev->txFill, 0) << "a full packet goes out at once";

    stale();
    data(20, 0x41);
    ASSERT_EQ(qUSBPutStream(dev, TCP_DATA, 20, err), 0);
    EXPECT_EQ(dev->txFill, 22);
    ASSERT_EQ(qUSBFlushTx(dev, err), 0) << err;

    stale();
    // The 1 returned says that the clock stream was written.
    EXPECT_EQ(qUSBPutClock(dev, 1700000000500LL, err), 1);
    ASSERT_EQ(qUSBFlushTx(dev, err), 0);

    stale();
    data(5, 0x61);
    qUSBPutStream(dev, TCP_DATA, 5, err);
    qUSBPutStream(dev, TCP_CLOSE, 0, err);
    ASSERT_EQ(qUSBFlushTx(dev, err), 0);

    EXPECT_EQ(qUSBFlushTx(dev, err), 0) << "nothing to send";

    ASSERT_TRUE(waitUntil([&] { return d.peer.receivedCount() == 4; }));
    auto sent = d.peer.received();
    // 62 bytes and their header fill the 64 exactly, so the size byte is 62 << 2, 0xF8, and no
    // padding header follows.
    EXPECT_EQ(hex(sent[0]), "08f8" + bytes62);
    EXPECT_EQ(hex(sent[1]), hex(packet(("08 50" + bytes20 + "00 A0").c_str())));
    // After the type byte 01 come the seconds, 1700000000 or 0x6553F100, low byte first. The last
    // byte is the milliseconds divided by 4: 500 / 4 is 125, 0x7D.
    EXPECT_EQ(hex(sent[2]), hex(packet("28 18 01 00 F1 53 65 7D 00 D8")));
    // Both streams share one packet: 7 bytes of data stream, 2 for the empty close, 2 for the
    // padding header and 53 of padding (0xD4 >> 2) make 64.
    EXPECT_EQ(hex(sent[3]), hex(packet("08 14 61 62 63 64 65 10 00 00 D4")));

    // The fill level is set by hand to reach the limits: 50 + 2 + 20 is 72, too much for a packet
    // of 64. The clock needs 8, so it fits at 50 (58) but not at 57 (65).
    dev->txFill = 50;
    EXPECT_EQ(qUSBPutStream(dev, TCP_DATA, 20, err), QERR_IO);
    EXPECT_TRUE(matches(err, R"(buffer overrun \(qstream:\d+\))")) << err;
    EXPECT_EQ(countLogged("Buffer overrun detected on (OUTGOING-00001)\n"), 1);
    EXPECT_EQ(countLogged("unable to append data proto=1 (50 + 2 + 20 <= 64) (OUTGOING-00001)\n"), 1);
    EXPECT_EQ(qUSBPutClock(dev, 1700000000500LL, err), 1) << "a clock of 8 bytes still fits after 50";
    dev->txFill = 57;
    EXPECT_EQ(qUSBPutClock(dev, 1700000000500LL, err), 0) << "no room: nothing written";
    dev->txFill = 0;
}

// ------------------------------------------------------------ dispatch

namespace {

struct Consumed {
    char kind; // 'n' notification, 't' timed report
    int size;
    int flag; // compactOnly, or the version
    Bytes data;
};
// Filled by the consumer callbacks, so a test has to clear it before it dispatches anything.
std::vector<Consumed> consumed;

void onNotification(qUSBDevice *, const uint8_t *data, int size, bool compactOnly)
{
    // Copies 64 bytes whatever size says, so the tests can look at what lies behind the stream.
    // This relies on the dispatcher passing a buffer of at least 64 bytes.
    consumed.push_back({'n', size, compactOnly ? 1 : 0, Bytes(data, data + 64)});
}

void onTimedReport(qUSBDevice *, const uint8_t *data, int size, int version)
{
    consumed.push_back({'t', size, version, Bytes(data, data + 64)});
}

const qStreamConsumers testConsumers = {onNotification, onTimedReport};

// Peeks, so the bytes stay in the FIFO and a check does not change its fill level.
std::string fifoText(qUSBDevice *dev)
{
    char buf[Q_USB_RX_FIFO_SIZE];
    uint16_t n = qFifoPeek(&dev->rxFifo, buf, sizeof buf, 0);
    return std::string(buf, n);
}

} // namespace

// While the stream is opened or data was sent, both the data and the bytes carried by the close
// reach the FIFO, and the device counts as having closed. In the other states the bytes are
// dropped, and the close matters just for a stream being closed, which becomes closed.
TEST(UsbDispatch, RequestChannelFollowsTheStreamState)
{
    struct Case {
        int32_t state;
        const char *fifo;
        int32_t after;
    } cases[] = {
        {Q_STREAM_CLOSED, "", Q_STREAM_CLOSED},
        {Q_STREAM_OPENED, "ABCDEF", Q_STREAM_DEVICE_CLOSED},
        {Q_STREAM_DATA_SENT, "ABCDEF", Q_STREAM_DEVICE_CLOSED},
        {Q_STREAM_DEVICE_CLOSED, "", Q_STREAM_DEVICE_CLOSED},
        {Q_STREAM_CLOSING, "", Q_STREAM_CLOSED},
    };
    for (const Case &c : cases) {
        QueueDevice q;
        q.dev->lastPacketNumber = 0;
        q.dev->streamState = c.state;
        q.push(packet("09 14 41 42 43 44 45 10 04 46 00 D0")); // TCP_DATA "ABCDE", TCP_CLOSE "F"
        char err[Q_ERRMSG_SIZE];
        EXPECT_EQ(qPacketDispatchReceive(q.dev, 0, err), 0) << err;
        EXPECT_EQ(fifoText(q.dev), c.fifo) << "state " << c.state;
        EXPECT_EQ(q.dev->streamState, c.after) << "state " << c.state;
        EXPECT_EQ(q.dev->rxPacket, nullptr) << "the walked packet is freed";
    }
}

TEST(UsbDispatch, StreamsWaitWhileTheReceiveFifoIsFull)
{
    qStreamSetConsumers(&testConsumers);
    consumed.clear();
    QueueDevice q;
    q.dev->lastPacketNumber = 0;
    q.dev->streamState = Q_STREAM_OPENED;
    std::string filler(8180, 'x');
    // Leaves exactly 12 bytes free, the size of the data stream pushed next, to test the edge of
    // the rule.
    ASSERT_EQ(qFifoPut(&q.dev->rxFifo, filler.data(), uint16_t(filler.size())), 8180);
    q.push(packet("09 30 30 31 32 33 34 35 36 37 38 39 61 62 00 C0")); // TCP_DATA of 12 bytes
    q.push(packet("1A 00 00 F0"));                                     // an empty notification after it
    char err[Q_ERRMSG_SIZE];
    EXPECT_EQ(qPacketDispatchReceive(q.dev, 0, err), 0);
    EXPECT_EQ(qFifoUsedBytes(&q.dev->rxFifo), 8180) << "free space 12 is not larger than 12: the stream waits";
    EXPECT_NE(q.dev->rxPacket, nullptr);
    EXPECT_EQ(q.dev->rxPosition, 0);
    EXPECT_TRUE(consumed.empty()) << "a full request channel holds notifications back too";
    EXPECT_EQ(qPacketDispatchReceive(q.dev, 0, err), 0);
    EXPECT_EQ(qFifoUsedBytes(&q.dev->rxFifo), 8180) << "still waiting";
    // Taking one byte makes 13 free, more than 12, so the data goes in: 8179 + 12 is 8191. One
    // byte is then free, too little for the 48 bytes of padding behind it.
    qFifoTake(&q.dev->rxFifo, nullptr, 1);
    EXPECT_EQ(qPacketDispatchReceive(q.dev, 0, err), 0);
    EXPECT_EQ(qFifoUsedBytes(&q.dev->rxFifo), 8191);
    EXPECT_TRUE(consumed.empty()) << "the padding behind the data waits as well";
    // Now 101 bytes are free, so the padding passes, the walked packet is released and the
    // notification in the next packet gets its turn.
    qFifoTake(&q.dev->rxFifo, nullptr, 100);
    EXPECT_EQ(qPacketDispatchReceive(q.dev, 0, err), 0);
    EXPECT_EQ(consumed.size(), 1u);
    EXPECT_EQ(q.dev->rxPacket, nullptr);
    qStreamSetConsumers(nullptr);
}

TEST(UsbDispatch, HandsStreamsToTheirConsumersAndSkipsTheRest)
{
    qStreamSetConsumers(&testConsumers);
    consumed.clear();
    QueueDevice q;
    // The packet starts with 0x1F, type 3 and number 7, so 6 must be the last number accepted.
    q.dev->lastPacketNumber = 6;
    // 14 characters and 6 zero bytes make a field of 20. With the byte 06 behind it the
    // notification has 21 bytes, as its size byte 0x54 >> 2 says.
    std::string serial =
        hex(Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', '-', '1', '2', '3', '4', '5'}) + std::string(12, '0');
    q.push(packet(("1F 54 " + serial +
                   "06"              // full notification, stream-ready
                   " 38 0C 03 31 32" // compact V2
                   " 60 04 FF"       // type 12: unknown
                   " 28 08 03 01"    // META
                   " 20 0C 23 01 02" // timed report v1
                   " 30 08 AA BB"    // timed report v2
                   " 00 48")         // padding to the end
                      .c_str()));
    char err[Q_ERRMSG_SIZE];
    ASSERT_EQ(qPacketDispatchReceive(q.dev, 0, err), 0) << err;
    // Four of the streams have a consumer. The unknown type is logged and skipped by its size, so
    // the streams behind it are still found, and META and padding reach no consumer.
    ASSERT_EQ(consumed.size(), 4u);
    EXPECT_EQ(consumed[0].kind, 'n');
    EXPECT_EQ(consumed[0].size, 21);
    EXPECT_EQ(consumed[0].flag, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(consumed[0].data.data())), "ABCDEFGH-12345");
    EXPECT_EQ(consumed[0].data[20], 6);
    EXPECT_EQ(consumed[1].kind, 'n');
    EXPECT_EQ(consumed[1].size, 3);
    EXPECT_EQ(consumed[1].flag, 1);
    EXPECT_EQ(consumed[2].kind, 't');
    EXPECT_EQ(consumed[2].flag, 1);
    EXPECT_EQ(consumed[3].kind, 't');
    EXPECT_EQ(consumed[3].flag, 2);
    EXPECT_EQ(hex(consumed[3].data), hex(packet("AA BB"))) << "consumers see zeros past the stream";
    EXPECT_EQ(countLogged("Stream of unknown type 12 from QUEUEDEV-00001 skipped"), 1);
    EXPECT_EQ(q.dev->lastPacketNumber, 7);
    qStreamSetConsumers(nullptr);
}

TEST(UsbDispatch, StreamPastThePacketEndIsCutAtTheEnd)
{
    QueueDevice q;
    q.dev->lastPacketNumber = 0;
    q.dev->streamState = Q_STREAM_OPENED;
    // 0xFC >> 2 is 63, but only 62 bytes remain after the header. The loop fills these with
    // letters so that the cut shows in the text.
    Bytes p = packet("09 FC"); // TCP_DATA claiming 63 bytes
    for (int i = 2; i < 64; i++)
        p[size_t(i)] = uint8_t('a' + i % 26);
    q.push(p);
    // Number 2 is accepted and its data is appended, so a cut stream neither ends the session nor
    // upsets the numbering: 62 + 2 bytes are in the FIFO.
    Bytes tail = packet("0A 08 21 21 00 E8"); // then "!!"
    q.push(tail);
    char err[Q_ERRMSG_SIZE];
    ASSERT_EQ(qPacketDispatchReceive(q.dev, 0, err), 0) << err;
    EXPECT_EQ(countLogged("ASSERT FAILED:qstream:"), 1);
    EXPECT_EQ(countLogged("Stream of 63 bytes from QUEUEDEV-00001 cut to 62 at the packet end"), 1);
    std::string text = fifoText(q.dev);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(62), "!!");
    EXPECT_EQ(text.substr(0, 62), std::string(reinterpret_cast<const char *>(p.data() + 2), 62));
}

TEST(UsbDispatch, NumberingErrorsEndTheDispatch)
{
    QueueDevice q;
    q.dev->lastPacketNumber = 0;
    q.push(numbered(2));
    char err[Q_ERRMSG_SIZE];
    EXPECT_EQ(qPacketDispatchReceive(q.dev, 0, err), QERR_IO);
    EXPECT_TRUE(matches(err, R"(Missing Packet \(qstream:\d+\))")) << err;
    // The offending packet was already taken from the queue, so a second call finds it empty and
    // reports no error.
    EXPECT_EQ(qPacketDispatchReceive(q.dev, 0, err), 0) << "nothing more queued";
}

// What the I/O thread may keep from the main loop for a moment (reply data
// whose rest is on its way) and what it tells of at once.
TEST(UsbPacketKinds, OnlyPlainReplyDataMayWait)
{
    struct Case {
        const char *what;
        const char *hex;
        bool mayWait;
    } cases[] = {
        {"reply data, then padding", "09 08 01 02", true},
        {"two data streams", "09 08 01 02 08 08 03 04", true},
        {"data and the reply's end", "09 08 01 02 10 00", false},
        {"the reply's end alone", "11 00", false},
        {"a notification", "19 08 41 42", false},
        {"data and a notification", "09 08 01 02 18 08 41 42", false},
        {"a timed report", "21 08 00 00", false},
        {"a META stream", "29 08 03 01", false},
        {"a configuration packet", "08 f9 00 32", false},
        {"padding only", "01 00", false},
        {"data running past the packet", "09 fc 01", false},
    };
    for (const Case &c : cases) {
        qUSBPacket p = usbPacket(packet(c.hex));
        // True needs at least one data stream and nothing else but padding. A configuration packet
        // shares type 1 with data, so the low bits of its second byte must be looked at too, and a
        // stream claiming more than the packet holds gives false.
        EXPECT_EQ(usbPacketIsOnlyReplyData(p.data), c.mayWait) << c.what;
    }
}
