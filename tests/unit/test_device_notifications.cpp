// What devices report on their own, sent by a simulated device as the
// protocol's own bytes and decoded by the library: timed reports of both
// versions, compact values of child devices, and the full-form notices
// with their effects on the pages and callbacks.
#include "device_rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace devtest;
using usbtest::allLogged;
using usbtest::countLogged;

namespace {

// Builds a text field of fixed width: shorter text is filled with zero bytes, longer text is cut.
// hexOf("25.5", 6) is 32352e350000; text that fills the whole width has no terminator.
std::string hexOf(const std::string &text, size_t width)
{
    Bytes b(width, 0);
    memcpy(b.data(), text.data(), std::min(width, text.size()));
    return usbtest::hex(b);
}

// Reads a function's current value from the yellow pages. The zeroed buffer has room for six
// characters and a terminator, so the values used in these tests stay within six.
std::string valueOf(int deviceIndex, int functionIndex)
{
    uint8_t value[7] = {};
    if (qYellowPagesGet(deviceIndex, functionIndex, nullptr, nullptr, nullptr, nullptr, nullptr, value) != 0)
        return "(none)";
    return reinterpret_cast<char *>(value);
}

// A started device with one sensor function at index 0.
int startWithSensor(DeviceRig &rig, const std::string &serial, const std::string &value = "1")
{
    rig.plugAndStart(serial);
    rig.sim("func serial=" + serial + " id=temperature1 base=1 value=" + value);
    rig.sim("value serial=" + serial + " id=temperature1 value=" + value);
    int index = DeviceRig::indexOf(serial);
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. The wait makes each test start from a known value.
    EXPECT_TRUE(rig.pumpUntil([&] { return valueOf(index, 0) == value; }));
    return index;
}

} // namespace

TEST(DeviceNotifications, TimedReportsReachTheRawAndDecodedCallbacks)
{
    // One decoded report as the callback should get it: the data bytes in hex with their leading
    // header byte, then time and duration, both in seconds.
    struct Entry {
        const char *data;
        double time;
        double duration;
    };
    // Bits 4 to 6 of a header byte hold one less than the number of bytes after it: 4f is followed
    // by five, 10 by two, and 30 claims four where only two are left. In version 2 the fifth time
    // byte counts units of 4 ms, so 1e is 30 x 4 = 120 ms; the top two bits of c0 add 3 ms, and 15
    // 02 gives the duration 0x502 in seconds.
    struct Case {
        const char *what;
        int type;
        const char *hex;
        std::vector<Entry> entries;
    } cases[] = {
        // 1700000000 s is 00 F1 53 65.
        {"version 1: milliseconds unscaled, byte 0 becomes bit 7 of the header",
         4,
         "4f00f153657b 103412 907856",
         {{"003412", 1700000000.123, 0}, {"017856", 1700000000.123, 0}}},
        {"version 2 with a duration in seconds (0x502 x 1000 ms)",
         6,
         "6f00f153651e1502 103412",
         {{"023412", 1700000000.120, 1282}}},
        {"version 2 with 3 ms more and a duration in ms",
         6,
         "6f00f153651ec064 10aa55",
         {{"02aa55", 1700000000.123, 0.1}}},
        {"version 2 time reference of 6 bytes: no duration", 6, "4f00f153651e 103412", {{"023412", 1700000000.120, 0}}},
        {"entries of a function nobody named are skipped",
         6,
         "4f00f153651e 153412 103412",
         {{"023412", 1700000000.120, 0}}},
        {"an entry that runs past the stream ends the walk", 6, "4f00f153651e 303412", {}},
        {"a time reference too short to read ends the walk", 4, "2f00f1 103412", {}},
    };
    DeviceRig rig;
    const std::string serial = "SIMTIME1-00001";
    int index = startWithSensor(rig, serial);
    ASSERT_GE(index, 0);
    // The handle packs the device's reference into the low 16 bits and the function's into the
    // high 16: references 5 and 9 would give 0x00090005. The uint16_t casts keep a sign extension
    // out of the other half.
    qFunctionHandle sensor =
        int(uint32_t(uint16_t(DeviceRig::ref(serial))) | uint32_t(uint16_t(DeviceRig::ref("temperature1"))) << 16);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        recorded().clear();
        rig.sim("stream serial=" + serial + " type=" + std::to_string(c.type) + " hex=\"" + c.hex + "\"");
        auto raw = c.type == 4 ? &Recorded::timedV1 : &Recorded::timedV2;
        // The raw callback is also expected for streams that decode to no entries, so it is the
        // one event that all cases can wait for.
        ASSERT_TRUE(rig.pumpUntil([&] { return snapshot(raw).size() == 1; }));
        Bytes sent;
        usbsim::fromHex(c.hex, &sent);
        EXPECT_EQ(snapshot(raw)[0].first, serial);
        EXPECT_EQ(snapshot(raw)[0].second, sent) << "the raw callback gets the stream as sent";
        std::vector<Recorded::Timed> timed = snapshot(&Recorded::timed);
        ASSERT_EQ(timed.size(), c.entries.size());
        for (size_t i = 0; i < timed.size(); i++) {
            EXPECT_EQ(timed[i].function, sensor);
            EXPECT_EQ(usbtest::hex(timed[i].data), c.entries[i].data);
            EXPECT_DOUBLE_EQ(timed[i].time, c.entries[i].time);
            EXPECT_DOUBLE_EQ(timed[i].duration, c.entries[i].duration);
        }
    }
}

TEST(DeviceNotifications, ChildDeviceValuesArriveThroughItsParent)
{
    DeviceRig rig;
    const std::string parent = "SIMPARNT-00001", child = "SIMCHILD-00001";
    rig.plugAndStart(parent);
    int childIndex = startWithSensor(rig, child, "idle");
    ASSERT_GE(childIndex, 0);
    auto plugChild = [&](int plugged) {
        rig.sim("notify serial=" + parent + " type=2 hex=" + hexOf(child, 20) + (plugged ? "01" : "00") + "03");
    };
    // Head 0x80: child form, kind 0 (text), function 0; then the child's
    // index on the parent (3) and the value.
    auto childValue = [&](const std::string &text) {
        rig.sim("stream serial=" + parent + " type=7 hex=8003" + usbtest::hex(Bytes(text.begin(), text.end())));
    };

    childValue("lost"); // before the parent said which child is at 3
    plugChild(1);
    childValue("ON");
    ASSERT_TRUE(rig.pumpUntil([&] { return valueOf(childIndex, 0) == "ON"; })) << valueOf(childIndex, 0);
    childValue("OFF");
    ASSERT_TRUE(rig.pumpUntil([&] { return valueOf(childIndex, 0) == "OFF"; }));
    // Three values in this form have been sent by now, the lost one included.
    EXPECT_EQ(countLogged("ASSERT FAILED:qstream:"), 1) << "the unusual form is reported once: " << allLogged();

    // The forwarded record keeps the layout that was sent, except that the parent's index 3 gives
    // way to the child's own index; the rest of the 64 bytes must be zero.
    Bytes expected(64, 0);
    expected[0] = 0x80;
    expected[1] = uint8_t(childIndex);
    memcpy(expected.data() + 2, "OFF", 3);
    bool seen = false;
    for (const qNotificationRecord &rec : snapshot(&Recorded::notes))
        seen = seen || Bytes(rec.bytes, rec.bytes + 64) == expected;
    EXPECT_TRUE(seen) << "the compact record names the child's own index";

    // Once the child left, the parent's values for index 3 go nowhere.
    plugChild(0);
    childValue("STALE");
    // That nothing changes cannot be waited for as a condition, so the pump runs for a fixed time.
    rig.pumpFor(300);
    EXPECT_EQ(valueOf(childIndex, 0), "OFF");
}

TEST(DeviceNotifications, FullFormNoticesAndTheirEffects)
{
    DeviceRig rig;
    const std::string serial = "SIMNOTE1-00001";
    int index = startWithSensor(rig, serial, "5");
    ASSERT_GE(index, 0);
    // Lets notices from the start pass, so that they are not counted for the first case.
    rig.pumpFor(200);
    qHashRef ref = DeviceRig::ref(serial);
    struct Case {
        const char *what;
        std::string command;
        bool forwarded; // handed to onRawNotification
        // Polled by pumpUntil, so it may run many times and must only look, not change anything.
        std::function<bool()> effect;
    } cases[] = {
        {"a product name changes the description and calls nothing",
         "notify serial=" + serial + " type=1 hex=" + hexOf("Renamed", 8), false,
         [&] {
             qDeviceInfo info;
             return qApiDescribeDevice(ref, &info) == 0 && std::string(info.productName) == "Renamed";
         }},
        {"a full-form value updates the function",
         "notify serial=" + serial + " type=5 hex=" + hexOf("temperature1", 20) + hexOf("25.5", 6), true,
         [&] { return valueOf(index, 0) == "25.5"; }},
        {"a new logical name calls onDeviceChange", "name serial=" + serial + " name=renamed", true,
         [&] { return snapshot(&Recorded::changes) == std::vector<std::string>{serial}; }},
        {"a configuration change calls onDeviceConfigChange", "notify serial=" + serial + " type=10", true,
         [&] { return snapshot(&Recorded::configChanges) == std::vector<std::string>{serial}; }},
        {"a notice for a device that is not plugged is dropped",
         "stream serial=" + serial + " type=3 hex=" + hexOf("NOSUCHDV-00001", 20) + "00" + hexOf("x", 21), false,
         [&] { return countLogged("drop Notification 0 for NOSUCHDV-00001 received (device missing)\n") == 1; }},
        {"a compact value of kind 3 is not forwarded", "stream serial=" + serial + " type=7 hex=303939", false,
         [&] { return valueOf(index, 0) == "25.5"; }},
        {"a compact value of kind 0 is", "stream serial=" + serial + " type=3 hex=00323700", true,
         [&] { return valueOf(index, 0) == "27"; }},
    };
    // The order matters: the kind 3 case expects the 25.5 left by the full-form value, and the
    // kind 0 case then replaces it.
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        recorded().clear();
        rig.sim(c.command);
        EXPECT_TRUE(rig.pumpUntil(c.effect, 2000));
        // An effect can hold before its notice arrives, as with kind 3, so the pump runs on before
        // the records are counted; this also catches a second record.
        rig.pumpFor(100);
        EXPECT_EQ(snapshot(&Recorded::notes).size(), c.forwarded ? 1u : 0u);
    }
}
