// The library's transport and stream protocol against the device
// simulator, both in this process: listing, reset and start, the clock,
// readiness, one request, and the simulator's faults as the host sees them.
#include "usb_test_support.h"

#include "sim_control.h"
#include "sim_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

using namespace usbtest;

namespace {

// One notification as the library handed it over. For the compact form the serial stays empty and
// type is -1, so a compact entry cannot be traced back to its device.
struct Seen {
    std::string serial;
    int type; // full form: the type byte; compact: -1
    int size;
    Bytes data;
};
// Shared by the whole process: the SimRig constructor empties it, so every test counts from zero,
// and two rigs alive at once would mix their entries.
std::vector<Seen> seen; // filled on the test's own thread by the dispatch

// A first byte from 0x40 to 0x7F, unless compactOnly is set, marks the full form: a serial field
// of 20 bytes, then the type at byte 20. strnlen stops at 20 because a serial filling the field
// has no terminating zero. The bytes are copied, so an entry does not depend on the caller's
// buffer.
void recordNotification(qUSBDevice *, const uint8_t *data, int size, bool compactOnly)
{
    bool full = !compactOnly && data[0] >= 0x40 && data[0] < 0x80;
    seen.push_back(
        {full ? std::string(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), 20))
              : "",
         full ? data[20] : -1, size, Bytes(data, data + size)});
}
const qStreamConsumers recorder = {recordNotification, nullptr};

// A negative type ignores the serial, since compact entries carry none: countSeen(serial, -1)
// counts the compact notifications of all devices, which is exact only while a single device is
// plugged.
int countSeen(const std::string &serial, int type)
{
    int n = 0;
    for (auto &s : seen)
        if (s.type == type && (type < 0 || s.serial == serial))
            n++;
    return n;
}

class SimRig {
public:
    SimRig()
        : hub(lib.folder, [this](const std::string &l) {
              std::lock_guard<std::mutex> g(mutex);
              simLog.push_back(l);
          })
    {
        std::string err;
        EXPECT_TRUE(hub.start(&err)) << err;
        seen.clear();
        qStreamSetConsumers(&recorder);
    }
    ~SimRig()
    {
        // The recorder is detached first, then each device's I/O is stopped before its record is
        // freed, because the I/O state is part of that record. The hub stops last, so the
        // simulated ends outlive the host's.
        qStreamSetConsumers(nullptr);
        for (qUSBDevice *d : devices) {
            qHidStopIO(&d->hid);
            qUSBDeviceFree(d);
        }
        hub.stop();
    }

    // Only for commands whose whole answer is "ok". "list" answers "ok" followed by more lines and
    // "quit" answers "bye", so both would fail here.
    void command(const std::string &line) { EXPECT_EQ(usbsim::runCommand(hub, line), "ok") << line; }

    // Plugs a device of the maker and gives its record.
    qUSBDevice *plug(const std::string &serial, const std::string &extra = "")
    {
        char vid[16];
        snprintf(vid, sizeof vid, "0x%04x", Q_USB_VENDOR_ID);
        command("plug serial=" + serial + " vid=" + vid + " " + extra);
        qUSBDevice *d = lib.deviceFor(serial);
        // ASSERT_NE cannot be used in a function that returns a value, so a missing device is
        // reported here and returned as null. Callers must check for it before going on.
        EXPECT_NE(d, nullptr) << serial << " not listed";
        if (d)
            devices.push_back(d);
        return d;
    }

    bool simLogged(const std::string &text)
    {
        std::lock_guard<std::mutex> g(mutex);
        for (auto &l : simLog)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Dispatches until done() holds; 0, 1 when the time ran out, or the
    // dispatch's error.
    int dispatchUntil(qUSBDevice *d, const std::function<bool()> &done, int ms = 10000)
    {
        uint64_t end = qTickMs() + uint64_t(ms);
        // done() is tested before the clock, so a condition that already holds gives 0 even when
        // no time is left. Each dispatch gets a deadline 50 ms ahead, after which both are tested
        // again; the total may therefore overrun ms slightly.
        while (!done()) {
            if (qTickMs() >= end)
                return 1;
            int rc = qPacketDispatchReceive(d, qTickMs() + 50, err);
            if (rc != 0)
                return rc;
        }
        return 0;
    }

    // Takes what the device sends until it has been quiet for a while.
    void settle(qUSBDevice *d)
    {
        // Repeats windows of 300 ms until one adds nothing to seen. A notification 250 ms into the
        // first window thus causes a second one. Request text does not count as activity, and a
        // failed ASSERT leaves only this method, not the test.
        size_t before;
        do {
            before = seen.size();
            uint64_t end = qTickMs() + 300;
            while (qTickMs() < end)
                ASSERT_EQ(qPacketDispatchReceive(d, qTickMs() + 50, err), 0) << err;
        } while (seen.size() != before);
    }

    int sendRequest(qUSBDevice *d, const std::string &text)
    {
        d->streamState = Q_STREAM_OPENED;
        // The text goes straight to its final place, two bytes past the fill mark, leaving room
        // for the stream header. It must fit what remains of the packet: with nothing queued, the
        // 25 bytes of "GET /api/module.json \r\n\r\n" take bytes 2 to 26.
        memcpy(d->txPacket + d->txFill + 2, text.data(), text.size());
        int rc = qUSBPutStream(d, TCP_DATA, int(text.size()), err);
        if (rc == 0)
            rc = qUSBFlushTx(d, err);
        d->streamState = Q_STREAM_DATA_SENT;
        return rc;
    }

    std::string rxText(qUSBDevice *d)
    {
        char buf[Q_USB_RX_FIFO_SIZE];
        uint16_t n = qFifoPeek(&d->rxFifo, buf, sizeof buf, 0);
        return std::string(buf, n);
    }

    // The order of the members matters: the hub is built from lib.folder and its callback uses
    // mutex and simLog, so these three must be constructed before it and destroyed after it.
    UsbLibrary lib;
    std::mutex mutex;
    std::vector<std::string> simLog;
    usbsim::Hub hub;
    std::vector<qUSBDevice *> devices;
    char err[Q_ERRMSG_SIZE] = "";
};

} // namespace

TEST(UsbWithSimulator, StartsTheDeviceAndServesARequest)
{
    SimRig rig;
    const std::string serial = "SIMDEV01-00001";
    qUSBDevice *dev = rig.plug(serial, "name=lab");
    ASSERT_NE(dev, nullptr);
    rig.command("func serial=" + serial + " id=temperature1 value=21.5");
    EXPECT_EQ(countLogged("Using simulated USB devices in " + rig.lib.folder), 1);

    ASSERT_EQ(qUSBResetDevice(dev, rig.err), 0) << rig.err;
    EXPECT_TRUE(rig.simLogged(serial + " rx " + hex(packet("00 F9 09 02 01"))));
    // The last byte is the acknowledgement delay: 00 here asks for none, while the guessed reset
    // below sends 32 hex, which is 50.
    EXPECT_TRUE(rig.simLogged(serial + " rx " + hex(packet("08 F9 01 00"))));
    qUSBResetPacketState(dev);

    int64_t now = 1700000000000LL + 123;
    ASSERT_EQ(qUSBPutClock(dev, now, rig.err), 1);
    ASSERT_EQ(qUSBFlushTx(dev, rig.err), 0) << rig.err;
    // 123 ms went in and .120 is logged: the fraction of a second travels in steps coarser than a
    // millisecond.
    ASSERT_TRUE(waitUntil([&] { return rig.simLogged(serial + " clock 1700000000.120"); }));

    ASSERT_EQ(rig.dispatchUntil(dev, [&] { return countSeen(serial, 6) == 1; }), 0) << rig.err;
    rig.settle(dev);
    EXPECT_EQ(countSeen(serial, 1), 1) << "product name";
    EXPECT_EQ(countSeen(serial, 3), 1) << "firmware";
    EXPECT_EQ(countSeen(serial, 0), 1) << "logical name";
    EXPECT_EQ(countSeen(serial, 8), 1) << "function name";
    EXPECT_EQ(countSeen(serial, -1), 1) << "the function's value";

    ASSERT_EQ(rig.sendRequest(dev, "GET /api/module.json \r\n\r\n"), 0) << rig.err;
    ASSERT_EQ(rig.dispatchUntil(
                  dev, [&] { return dev->streamState == Q_STREAM_DEVICE_CLOSED; }, 5000),
              0)
        << rig.err;
    std::string reply = rig.rxText(dev);
    // rfind with position 0 can match only at the very start, so this checks a prefix.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\"serialNumber\":\"" + serial + "\""), std::string::npos);
    EXPECT_NE(reply.find("\"logicalName\":\"lab\""), std::string::npos);
    EXPECT_TRUE(rig.simLogged(serial + " request GET /api/module.json"));

    // The host closes after the device did: the device stays quiet.
    dev->streamState = Q_STREAM_CLOSED;
    qUSBPutStream(dev, TCP_CLOSE, 0, rig.err);
    ASSERT_EQ(qUSBFlushTx(dev, rig.err), 0);
    ASSERT_TRUE(waitUntil([&] { return rig.simLogged(serial + " close from host"); }));
    // Means something only after the wait above: once the host's close is logged, an answer to it
    // would have had its chance to show.
    EXPECT_FALSE(rig.simLogged("answered"));
}

TEST(UsbWithSimulator, GuessedResetRunsWithAcknowledgements)
{
    SimRig rig;
    const std::string serial = "SIMACK01-00001";
    qUSBDevice *dev = rig.plug(serial);
    ASSERT_NE(dev, nullptr);
    rig.command("fault serial=" + serial + " ignore-reset=1");
    rig.command("func serial=" + serial + " id=relay1 value=A");
    dev->flags |= Q_USBDEV_GUESS_RESET;
    ASSERT_EQ(qUSBResetDevice(dev, rig.err), 0) << rig.err;
    EXPECT_EQ(dev->ackDelay, 50);
    EXPECT_TRUE(rig.simLogged(serial + " reset ignored"));
    EXPECT_TRUE(rig.simLogged(serial + " rx " + hex(packet("08 F9 01 32"))));
    qUSBResetPacketState(dev);
    ASSERT_EQ(rig.dispatchUntil(dev, [&] { return countSeen(serial, 6) == 1; }), 0) << rig.err;
    EXPECT_TRUE(waitUntil([&] { return rig.simLogged(serial + " ack "); }));

    // A new value while the host does not read: the device repeats its
    // unacknowledged packet; the repetitions are dropped, each notification
    // arrives once.
    rig.settle(dev);
    rig.command("value serial=" + serial + " id=relay1 value=B");
    EXPECT_TRUE(waitUntil([&] { return rig.simLogged(serial + " retransmit packet"); }));
    rig.settle(dev);
    EXPECT_EQ(countSeen(serial, 0), 1);
    EXPECT_EQ(countSeen(serial, 8), 1);
    // One for value A and one for value B. Had a retransmitted packet been delivered again, this
    // count or one of those above would be higher.
    EXPECT_EQ(countSeen(serial, -1), 2);
}

TEST(UsbWithSimulator, RepeatedPacketIsDroppedSkippedNumberIsFatal)
{
    SimRig rig;
    const std::string serial = "SIMNUM01-00001";
    qUSBDevice *dev = rig.plug(serial);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(qUSBResetDevice(dev, rig.err), 0) << rig.err;
    qUSBResetPacketState(dev);
    rig.settle(dev);
    // The starting count, so the checks below measure only what each renaming adds.
    int names = countSeen(serial, 0);

    rig.command("fault serial=" + serial + " duplicate=1");
    rig.command("name serial=" + serial + " name=first");
    ASSERT_TRUE(waitUntil([&] { return rig.simLogged(serial + " packet sent twice"); }));
    rig.settle(dev);
    EXPECT_EQ(countSeen(serial, 0), names + 1);

    rig.command("fault serial=" + serial + " skip=1");
    rig.command("name serial=" + serial + " name=second");
    // The condition never holds, so only an error or the time limit ends the loop. Running out of
    // time gives 1, which keeps a silent device apart from the expected failure.
    EXPECT_EQ(rig.dispatchUntil(
                  dev, [] { return false; }, 3000),
              QERR_IO);
    // The number in brackets is matched as any digits, so edits that move the line in qstream do
    // not break the test.
    EXPECT_TRUE(std::regex_match(rig.err, std::regex(R"(Missing Packet \(qstream:\d+\))"))) << rig.err;
    EXPECT_EQ(countSeen(serial, 0), names + 1);
}

TEST(UsbWithSimulator, DeviceUnpluggedInTheMiddleOfAReply)
{
    SimRig rig;
    const std::string serial = "SIMGONE1-00001";
    qUSBDevice *dev = rig.plug(serial);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(qUSBResetDevice(dev, rig.err), 0) << rig.err;
    qUSBResetPacketState(dev);
    rig.settle(dev);
    rig.command("fault serial=" + serial + " disconnect-after=1");
    ASSERT_EQ(rig.sendRequest(dev, "GET /big.txt?size=500 \r\n\r\n"), 0) << rig.err;
    EXPECT_EQ(rig.dispatchUntil(
                  dev, [] { return false; }, 5000),
              QERR_IO);
    EXPECT_TRUE(std::regex_match(rig.err, std::regex(serial + R"(:0\(qpkt_win:\d+\): \(\d+\).+)"))) << rig.err;
    EXPECT_EQ(dev->streamState, Q_STREAM_DATA_SENT) << "the device never closed its side";
    // A 64-byte packet less its two-byte stream header carries at most 62 bytes of text.
    EXPECT_LE(rig.rxText(dev).size(), 62u) << "at most the one chunk sent before (a stored error hides what is queued)";
    // The simulator closes the connection first, then removes the socket
    // and says so: on a loaded machine the hub can see the end before that.
    int count = -1;
    // Up to 200 rounds with 10 ms of sleep each, about two seconds, ending early once the list is
    // empty and the log line is there.
    for (int i = 0; i < 200; i++) {
        qHidInterface *list = nullptr;
        ASSERT_EQ(qHidListInterfaces(&list, &count, rig.err), 0);
        qHidFreeInterfaces(list);
        if (count == 0 && rig.simLogged(serial + " unplugged"))
            break;
        osSleepMs(10);
    }
    EXPECT_TRUE(rig.simLogged(serial + " unplugged"));
    EXPECT_EQ(count, 0);
}

TEST(UsbWithSimulator, RefusedStarts)
{
    struct Case {
        const char *fault;
        int rc;
        const char *error;
    } cases[] = {
        {"version=0x0300", QERR_VERSION, "Library is too old to handle this device"},
        {"interfaces=2", QERR_VERSION, "Multiples USB interface are no more supported"},
        {"start-status=3", QERR_VERSION, "Device has not been started correctly"},
    };
    SimRig rig;
    int n = 0;
    for (const Case &c : cases) {
        // Each case gets its own serial, SIMBAD00 to SIMBAD02, because earlier devices stay
        // plugged until the rig goes and a serial already in use is refused.
        std::string serial = "SIMBAD0" + std::to_string(n++) + "-00001";
        qUSBDevice *dev = rig.plug(serial);
        ASSERT_NE(dev, nullptr);
        rig.command("fault serial=" + serial + " " + c.fault);
        EXPECT_EQ(qUSBResetDevice(dev, rig.err), c.rc) << c.fault;
        EXPECT_EQ(std::string(rig.err).rfind(c.error, 0), 0u) << rig.err;
        // A refused start must leave no I/O open behind it, whichever check refused it.
        EXPECT_EQ(dev->hid.io, nullptr);
    }
}
