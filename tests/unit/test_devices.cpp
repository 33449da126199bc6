// Devices online: the library started with USB detection over simulated
// devices, driven as the host's main loop drives it. Plugging, the names
// and values a device reports, unplugging, the restart of a device whose
// session broke, and the disabling of a device that does not start.
#include "device_rig.h"
#include "platform/testseams.h"

#include "qapi/qstream_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

using namespace devtest;
using usbtest::allLogged;
using usbtest::countLogged;
using usbtest::packet;

namespace {

Bytes fullRecord(const std::string &serial, uint8_t type, const std::string &text, uint8_t data0)
{
    Bytes b(64, 0);
    memcpy(b.data(), serial.data(), serial.size());
    b[20] = type;
    memcpy(b.data() + 21, text.data(), text.size());
    b[41] = data0;
    return b;
}

Bytes bytesOf(const qNotificationRecord &rec) { return Bytes(rec.bytes, rec.bytes + sizeof rec.bytes); }

std::string valueOf(int deviceIndex, int functionIndex, std::string *functionId = nullptr,
                    std::string *functionName = nullptr)
{
    qHashRef serial, fid, fname, dname;
    uint8_t info, value[7] = {};
    if (qYellowPagesGet(deviceIndex, functionIndex, &serial, &dname, &fid, &fname, &info, value) != 0)
        return "(none)";
    if (functionId)
        *functionId = refText(fid);
    if (functionName)
        *functionName = refText(fname);
    return reinterpret_cast<char *>(value);
}

std::string logicalNameOf(const std::string &serial)
{
    char name[20] = "";
    if (qWhitePagesGetDevice(DeviceRig::ref(serial), nullptr, nullptr, nullptr, name, nullptr) != 0)
        return "(unknown)";
    return name;
}

} // namespace

TEST(Devices, PluggedDeviceIsStartedRegisteredAndDescribed)
{
    DeviceRig rig;
    testClock().wallMs = 1700000000123; // 0x6553F100 s, 123 ms
    osClockSetTestHooks(nullptr, pinnedWall);
    const std::string serial = "SIMPLUG1-00001";
    rig.sim("plug serial=" + serial + " name=bench product=SimSensor firmware=20042");
    rig.sim("func serial=" + serial + " id=temperature1 value=21.5 base=1");
    rig.refresh();
    EXPECT_EQ(countLogged("Device " + serial + " plugged\n"), 1) << allLogged();
    EXPECT_EQ(snapshot(&Recorded::arrivals), std::vector<std::string>{serial});

    // Reset, start, then the time packet: UTC seconds little-endian and
    // the milliseconds divided by 4.
    ASSERT_TRUE(usbtest::waitUntil([&] { return rig.hostPackets(serial).size() >= 3; }));
    std::vector<Bytes> sent = rig.hostPackets(serial);
    EXPECT_EQ(sent[0], packet("00 F9 09 02 01"));
    EXPECT_EQ(sent[1], packet("08 F9 01 00"));
    EXPECT_EQ(sent[2], packet("28 18 01 00 F1 53 65 1E 00 D8"));

    int index = DeviceRig::indexOf(serial);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(rig.pumpUntil([&] { return valueOf(index, 0) == "21.5"; })) << valueOf(index, 0);
    std::string fid;
    valueOf(index, 0, &fid);
    EXPECT_EQ(fid, "temperature1");
    EXPECT_EQ(logicalNameOf(serial), "bench");
    EXPECT_GE(DeviceRig::ref("Temperature"), 0) << "the function's class";

    qDeviceInfo info;
    ASSERT_EQ(qApiDescribeDevice(DeviceRig::ref(serial), &info), 0);
    EXPECT_EQ(info.vendorId, Q_USB_VENDOR_ID);
    EXPECT_EQ(info.deviceId, 0x42);
    EXPECT_EQ(info.interfaceCount, 1);
    EXPECT_STREQ(info.productName, "SimSensor");
    EXPECT_STREQ(info.serial, serial.c_str());
    EXPECT_STREQ(info.logicalName, "bench");
    EXPECT_STREQ(info.firmware, "20042");
    EXPECT_STREQ(info.manufacturer, "");

    // What the host's notification stream is built from, byte for byte:
    // the logical name in the device's own layout, the value in the
    // compact form with the device's index.
    bool sawName = false, sawValue = false;
    for (const qNotificationRecord &rec : snapshot(&Recorded::notes)) {
        if (bytesOf(rec) == fullRecord(serial, 0, "bench", 0))
            sawName = true;
        Bytes compact(64, 0);
        Bytes head = {0x80, uint8_t(index), '2', '1', '.', '5'};
        std::copy(head.begin(), head.end(), compact.begin());
        if (bytesOf(rec) == compact)
            sawValue = true;
    }
    EXPECT_TRUE(sawName);
    EXPECT_TRUE(sawValue);
}

TEST(Devices, NamesBeforeOrAfterTheWhitePageFillThePages)
{
    // 0: names after stream-ready (the device is known by then); 1: names
    // before it, during the start; 2: function names before it, the
    // logical name after: functions named while the device has no white
    // page still get their index.
    DeviceRig rig;
    for (int order = 0; order <= 2; order++) {
        SCOPED_TRACE("names-first=" + std::to_string(order));
        std::string serial = "SIMORD0" + std::to_string(order) + "-00001";
        std::string name = "lab" + std::to_string(order);
        rig.sim("plug serial=" + serial + " name=" + name + " names-first=" + std::to_string(order));
        rig.sim("func serial=" + serial + " id=relay1 value=A");
        rig.sim("func serial=" + serial + " id=temperature2 name=t2 base=1 value=20.1");
        rig.refresh();
        int index = DeviceRig::indexOf(serial);
        ASSERT_GE(index, 0);
        ASSERT_TRUE(rig.pumpUntil([&] { return valueOf(index, 0) == "A" && valueOf(index, 1) == "20.1"; }))
            << valueOf(index, 0) << " " << valueOf(index, 1);
        std::string fid, fname;
        valueOf(index, 1, &fid, &fname);
        EXPECT_EQ(fid, "temperature2");
        EXPECT_EQ(fname, "t2");
        EXPECT_EQ(logicalNameOf(serial), name);

        rig.sim("value serial=" + serial + " id=temperature2 value=22.5");
        EXPECT_TRUE(rig.pumpUntil([&] { return valueOf(index, 1) == "22.5"; })) << valueOf(index, 1);
    }
    EXPECT_EQ(snapshot(&Recorded::arrivals).size(), 3u);
}

TEST(Devices, UnpluggedDeviceIsReportedOnceAndPurged)
{
    DeviceRig rig;
    const std::string serial = "SIMGONE1-00001";
    rig.sim("plug serial=" + serial);
    rig.sim("func serial=" + serial + " id=relay1 value=B");
    rig.refresh();
    int index = DeviceRig::indexOf(serial);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(rig.pumpUntil([&] { return valueOf(index, 0) == "B"; }));

    rig.sim("unplug serial=" + serial);
    rig.refresh();
    EXPECT_EQ(countLogged("Device " + serial + " unplugged\n"), 1) << allLogged();
    EXPECT_EQ(snapshot(&Recorded::removals), std::vector<std::string>{serial});
    EXPECT_EQ(DeviceRig::indexOf(serial), -1) << "purged from the white pages";
    EXPECT_EQ(valueOf(index, 0), "(none)") << "and its functions from the yellow pages";
    EXPECT_EQ(rig.presence(serial), Q_PRESENCE_ABSENT);
    EXPECT_EQ(qUSBFindDevice(serial.c_str(), Q_FIND_BY_SERIAL), nullptr);

    qApiDeviceGone(DeviceRig::ref(serial));
    EXPECT_EQ(snapshot(&Recorded::removals).size(), 1u) << "a second report changes nothing";

    // Plugged again: a new start and a new arrival.
    rig.sim("plug serial=" + serial);
    rig.refresh();
    EXPECT_EQ(countLogged("Device " + serial + " plugged\n"), 2);
    EXPECT_EQ(snapshot(&Recorded::arrivals).size(), 2u);
}

TEST(Devices, BrokenSessionIsRestartedWithoutANewArrival)
{
    DeviceRig rig;
    const std::string serial = "SIMSKIP1-00001";
    rig.plugAndStart(serial, "name=before");
    rig.pumpUntil([&] { return logicalNameOf(serial) == "before"; });
    rig.sim("fault serial=" + serial + " skip=1");
    rig.sim("name serial=" + serial + " name=after");
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.ioState(serial) == Q_IO_ERROR; }));
    EXPECT_EQ(countLogged("qPacketDispatchReceive error:Missing Packet (qstream:"), 1) << allLogged();
    EXPECT_EQ(countLogged("Error from idle " + serial + "(4) : Missing Packet"), 1);

    int resets = rig.simCount(serial + " reset (");
    rig.refresh();
    EXPECT_EQ(rig.simCount(serial + " reset ("), resets + 1);
    EXPECT_EQ(rig.ioState(serial), Q_IO_IDLE);
    EXPECT_EQ(countLogged("Device " + serial + " plugged\n"), 1);
    EXPECT_EQ(snapshot(&Recorded::arrivals).size(), 1u);
    EXPECT_TRUE(snapshot(&Recorded::removals).empty());
    EXPECT_TRUE(rig.pumpUntil([&] { return logicalNameOf(serial) == "after"; }));

    // A healthy session is left alone by the next update.
    rig.refresh();
    EXPECT_EQ(rig.simCount(serial + " reset ("), resets + 1);
}

TEST(Devices, DeviceThatDoesNotStartIsDisabledUntilItMoves)
{
    struct Case {
        const char *fault;
        int retriesLater; // starts failed with -8 before the one that disables
        const char *reason;
    } cases[] = {
        {"never-ready=1", 0, "Negotiation failed (device did not respond for 10 secs"},
        {"start-status=3", 5, "Device has not been started correctly"},
    };
    DeviceRig rig;
    runClockFast(50); // the 10 s readiness wait and the retry delays (1 s doubling)
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        std::string serial = "SIMOFF0" + std::to_string(n++) + "-00001";
        rig.sim("plug serial=" + serial);
        rig.sim("fault serial=" + serial + " " + c.fault);
        for (int i = 0; i < 100 && rig.presence(serial) != Q_PRESENCE_DISABLED; i++) {
            osSleepMs(30); // past the retry time
            rig.refresh();
        }
        EXPECT_EQ(rig.presence(serial), Q_PRESENCE_DISABLED);
        EXPECT_EQ(countLogged("Unable to start the device " + serial + " correctly ("), c.retriesLater) << allLogged();
        for (int k = 0; k < c.retriesLater; k++)
            EXPECT_EQ(countLogged("). retry later (" + std::to_string(k) + ")\n"), 1);
        EXPECT_EQ(countLogged("Device " + serial + " keeps failing its start: its retries back off"),
                  c.retriesLater > 1 ? 1 : 0)
            << "said once";
        EXPECT_EQ(countLogged("Disable device " + serial + " (reason:" + c.reason + " (qstream:"), 1);
        EXPECT_EQ(rig.hub.describe().size(), size_t(n));

        int resets = rig.simCount(serial + " reset (");
        osSleepMs(30);
        rig.refresh();
        EXPECT_EQ(rig.simCount(serial + " reset ("), resets) << "stays disabled at the same port";

        rig.sim("fault serial=" + serial + " never-ready=0 start-status=0");
        rig.sim("move serial=" + serial + " port=2");
        rig.refresh();
        EXPECT_EQ(rig.presence(serial), Q_PRESENCE_PLUGGED) << "started again at another port";
        EXPECT_EQ(countLogged("Device " + serial + " plugged\n"), 1);
    }
    EXPECT_EQ(snapshot(&Recorded::arrivals).size(), 2u);
}

TEST(Devices, DeviceKnownOnlyFromThePagesAndOneTakenOverByAHub)
{
    DeviceRig rig;
    const std::string serial = "SIMPAGE1-00001";
    rig.plugAndStart(serial, "name=first");
    qHashRef ref = DeviceRig::ref(serial);
    qHashRef name = qHashInternString("remote");
    char err[Q_ERRMSG_SIZE];
    qHashRef hubLocation = qHashParseUrl("http://192.168.1.2:4444", 0, err);
    ASSERT_GE(hubLocation, 0) << err;

    // Reported again, now at a network location: first gone, then arrived.
    qApiDeviceAppeared(nullptr, Q_DEVICE_INDEX_UNKNOWN, ref, name, qHashInternString("Remote"), 77, hubLocation, 1);
    EXPECT_EQ(snapshot(&Recorded::removals), std::vector<std::string>{serial});
    EXPECT_EQ(snapshot(&Recorded::arrivals), (std::vector<std::string>{serial, serial}));
    EXPECT_EQ(qWhitePagesLocationOf(ref), uint16_t(hubLocation));
    // The same report again changes nothing.
    qApiDeviceAppeared(nullptr, Q_DEVICE_INDEX_UNKNOWN, ref, name, Q_REF_NONE, 0, hubLocation, 1);
    EXPECT_EQ(snapshot(&Recorded::removals).size(), 1u);

    // A device known only from the pages is described from them.
    qHashRef remote = qHashInternString("NETDEV01-00001");
    qApiDeviceAppeared(nullptr, 4, remote, name, qHashInternString("Remote"), 77, hubLocation, 1);
    qDeviceInfo info;
    ASSERT_EQ(qApiDescribeDevice(remote, &info), 0);
    EXPECT_STREQ(info.manufacturer, "Tessaline");
    EXPECT_EQ(info.vendorId, Q_USB_VENDOR_ID);
    EXPECT_EQ(info.deviceId, 77);
    EXPECT_STREQ(info.serial, "NETDEV01-00001");
    EXPECT_STREQ(info.productName, "Remote");
    EXPECT_STREQ(info.logicalName, "remote");
    EXPECT_STREQ(info.firmware, "");
    EXPECT_EQ(info.beacon, 1);
    EXPECT_EQ(qApiDescribeDevice(qHashInternString("NOSUCHDV-00001"), &info), QERR_NO_DEVICE);

    // A request to it needs its hub: without a registered hub the device
    // cannot be reached.
    qRequestHandle h;
    EXPECT_EQ(qApiHubRequest(&h, nullptr, remote, reinterpret_cast<const uint8_t *>("GET / \r\n\r\n"), 10, 1000,
                             nullptr, nullptr, err),
              QERR_NO_DEVICE);
    EXPECT_EQ(qApiHubRequest(&h, nullptr, qHashInternString("NOSUCHDV-00001"), nullptr, 0, 1000, nullptr, nullptr, err),
              QERR_NO_DEVICE);
    EXPECT_TRUE(taggedText(err, "Device not found", "qapi")) << err;
}

TEST(Devices, TimePacketOnlyWithASetClockAndAtMostOnceAMinute)
{
    DeviceRig rig;
    osClockSetTestHooks(nullptr, pinnedWall);
    testClock().wallMs = 1374769649000; // before the devices' earliest date
    const std::string serial = "SIMCLOK1-00001";
    rig.plugAndStart(serial);
    rig.pumpFor(100);
    EXPECT_EQ(rig.simCount(serial + " clock "), 0);

    struct Step {
        int64_t wallMs;
        int clocks; // time packets sent so far
    } steps[] = {
        {1700000000000, 1}, // set: one at the next pass
        {1700000059000, 1}, // 59 s later: none
        {1700000060004, 2}, // a minute later: one more
        {1600000000000, 3}, // set back: one at once
        {1600000000500, 3},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.wallMs);
        testClock().wallMs = s.wallMs;
        rig.pumpFor(100);
        EXPECT_EQ(rig.simCount(serial + " clock "), s.clocks);
    }
    EXPECT_EQ(rig.simCount(serial + " clock 1700000060.004"), 1);
    EXPECT_EQ(rig.simCount(serial + " clock 1600000000.000"), 1);
}

// With a start budget (the hub's main loop sets one), a crowd of arriving
// devices is started a few a call: each update or continuation starts at
// least one and stops once the budget is spent, the others keep their
// start for the next call, and in the end every device is up, once.
TEST(Devices, AStartBudgetStartsArrivingDevicesAFewACall)
{
    DeviceRig rig;
    struct BudgetGuard {
        BudgetGuard() { qApiSetDeviceStartBudget(1); }
        ~BudgetGuard() { qApiSetDeviceStartBudget(0); }
    } budget;
    const int count = 4;
    auto serial = [](int i) { return "SIMCROWD-0000" + std::to_string(i); };
    auto started = [&] {
        int n = 0;
        for (int i = 0; i < count; i++)
            n += countLogged("Device " + serial(i) + " plugged\n");
        return n;
    };
    // Each start takes longer than the budget: one a call.
    for (int i = 0; i < count; i++)
        rig.sim("plug serial=" + serial(i) + " ready-delay=20");
    rig.refresh();
    EXPECT_EQ(started(), 1) << allLogged();
    for (int call = 2; call <= count; call++) {
        EXPECT_TRUE(qApiDeviceStartsPending());
        EXPECT_EQ(qApiStartPendingDevices(), call < count);
        EXPECT_EQ(started(), call) << allLogged();
    }
    EXPECT_FALSE(qApiDeviceStartsPending());
    EXPECT_FALSE(qApiStartPendingDevices()) << "nothing left";
    rig.refresh();
    EXPECT_EQ(started(), count) << "each once";
    EXPECT_EQ(snapshot(&Recorded::arrivals).size(), size_t(count));
    EXPECT_EQ(countLogged("Unable to start"), 0) << allLogged();
}

// With starts in the background (the hub's main loop), a device that does
// not answer its start holds up neither the updates nor the calls that
// step the start, nor the devices beside it; its start ends as a start
// made at once would (retried, then given up and tried again later), and
// a restart keeps the device's arrival.
TEST(Devices, BackgroundStartsHoldUpNobody)
{
    DeviceRig rig;
    struct BackgroundGuard {
        BackgroundGuard() { qApiSetDeviceStartsInBackground(true); }
        ~BackgroundGuard() { qApiSetDeviceStartsInBackground(false); }
    } background;
    runClockFast(20); // the 5 s answer waits, the retry delays
    const std::string healthy = "SIMBACK1-00001", stuck = "SIMBACK2-00001";
    auto slowest = std::chrono::milliseconds(0);
    // The main loop's calls, each timed.
    auto turn = [&] {
        auto t0 = std::chrono::steady_clock::now();
        qApiStartPendingDevices();
        qApiPumpEvents(rig.err);
        slowest = std::max(
            slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    };
    auto turnsUntil = [&](const std::function<bool()> &done, int ms) {
        return usbtest::waitUntil(
            [&] {
                turn();
                return done();
            },
            ms);
    };

    rig.sim("plug serial=" + healthy);
    rig.refresh();
    ASSERT_TRUE(turnsUntil([&] { return rig.ioState(healthy) == Q_IO_IDLE; }, 5000)) << allLogged();
    EXPECT_EQ(countLogged("Device " + healthy + " plugged\n"), 1);

    rig.sim("plug serial=" + stuck);
    rig.sim("fault serial=" + stuck + " stop-reading=1");
    auto t0 = std::chrono::steady_clock::now();
    rig.refresh();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500)) << "the update does not wait";
    EXPECT_TRUE(qApiDeviceStartsUnderWay());
    EXPECT_EQ(rig.presence(stuck), Q_PRESENCE_PLUGGED);
    EXPECT_EQ(rig.ioState(stuck), Q_IO_UNAVAILABLE) << "nobody else touches it while it starts";
    qRequestHandle h{};
    EXPECT_EQ(qUSBStartRequest(&h, stuck.c_str(), rig.err), QERR_NO_DEVICE);
    EXPECT_EQ(std::string(rig.err).rfind("This device is not available", 0), 0u) << rig.err;

    // Its attempts wait for the device's answers on its own thread.
    ASSERT_TRUE(turnsUntil([&] { return !qApiDeviceStartsUnderWay(); }, 20000)) << allLogged();
    EXPECT_GE(countLogged("Closing partially opened device " + stuck + "\n"), 1) << allLogged();
    EXPECT_EQ(rig.ioState(healthy), Q_IO_IDLE) << "the healthy device went on";
    EXPECT_LT(slowest, std::chrono::milliseconds(500)) << "no call waited for the stuck device";

    // A device that refuses every attempt is given up as at once, to be
    // tried again later.
    const std::string refusing = "SIMBACK3-00001";
    rig.sim("plug serial=" + refusing);
    rig.sim("fault serial=" + refusing + " start-status=3");
    rig.refresh();
    ASSERT_TRUE(turnsUntil([&] { return !qApiDeviceStartsUnderWay(); }, 20000)) << allLogged();
    EXPECT_EQ(countLogged("Closing partially opened device " + refusing + "\n"), 4) << allLogged();
    EXPECT_EQ(countLogged("Unable to start the device " + refusing + " correctly (Device has not been started"), 1);
    EXPECT_EQ(rig.presence(refusing), Q_PRESENCE_ABSENT);

    // Once it answers, a later update starts it.
    rig.sim("fault serial=" + stuck + " stop-reading=0");
    ASSERT_TRUE(turnsUntil(
        [&] {
            rig.refresh();
            return rig.ioState(stuck) == Q_IO_IDLE;
        },
        20000))
        << allLogged();
    EXPECT_EQ(countLogged("Device " + stuck + " plugged\n"), 1);

    // A broken session is restarted in the background: no new arrival.
    rig.sim("fault serial=" + stuck + " skip=1");
    rig.sim("name serial=" + stuck + " name=after");
    ASSERT_TRUE(turnsUntil([&] { return rig.ioState(stuck) == Q_IO_ERROR; }, 5000));
    rig.refresh();
    EXPECT_TRUE(qApiDeviceStartsUnderWay());
    ASSERT_TRUE(turnsUntil([&] { return rig.ioState(stuck) == Q_IO_IDLE; }, 5000)) << allLogged();
    EXPECT_EQ(snapshot(&Recorded::arrivals).size(), 2u);
    EXPECT_TRUE(snapshot(&Recorded::removals).empty());
    EXPECT_LT(slowest, std::chrono::milliseconds(500));
}
