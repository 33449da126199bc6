// The hub's notification lines: every line form written from the library's
// raw records and timed reports, checked as exact text and read back with a
// decoder that follows the stream reader's rules; the ring's overwrite and
// a client's resynchronisation to a line start.
#include "platform/testseams.h"
#include "qhash_fixture.h"
#include "qhub/callback.h"
#include "qhub/mqtt.h"
#include "qhub/notify.h"

#include <random>
#include <string>
#include <vector>

using namespace qhashtest;

namespace {

// Shared base of the tests here. Each test starts from a freshly initialised ring, cleared
// callback flags, the CB_START state and no MQTT change marks, so what it then reads back comes
// from its own calls.
class Notify : public HashFixture {
protected:
    void SetUp() override
    {
        HashFixture::SetUp();
        hubNotifyInit();
        callbackStateFlags = 0;
        callbackSetState(CB_START);
        mqttClearChanges();
    }
    // Everything written since the last call.
    std::string take()
    {
        // The total counts every byte written and the ring keeps the newest ones, so the n new
        // bytes sit at the end of the used part, at offset used - n. This holds only while fewer
        // bytes than the ring keeps were written since the last call. With nothing new, n is 0 and
        // the result is empty.
        uint32_t total = notificationTotal();
        uint32_t n = total - seen;
        std::string out(n, '\0');
        uint16_t used = qFifoUsedBytes(notificationRing());
        qFifoPeek(notificationRing(), out.data(), uint16_t(n), uint16_t(used - n));
        seen = total;
        return out;
    }
    // Registers the serial in the white pages at a chosen index, because notices and timed reports
    // name a device by its hash and the line needs the index. Index 130 is used by the tests to
    // exercise bit 7.
    void addDevice(const char *serial, int index)
    {
        qHashRef s = ref(serial);
        ASSERT_GE(qWhitePagesRegister(index, s, -1, -1, 0, qHashLocalUrl(uint16_t(s)), -1), 0);
    }
    // Starts at 0 to match the count after hubNotifyInit in SetUp. Only take() moves it.
    uint32_t seen = 0;
};

// Builds a compact record: bit 7 of the head marks the form, bits 4 to 6 hold the kind and bits 0
// to 3 the function. Kind 2 with function 4 gives 0x80 | 0x20 | 0x04 = 0xA4. Value bytes past the
// sixth are dropped, and missing ones stay zero.
qNotificationRecord compact(int kind, int f, int d, std::vector<uint8_t> v)
{
    qNotificationRecord r = {};
    r.compact.head = uint8_t(0x80 | kind << 4 | f);
    r.compact.deviceIndex = uint8_t(d);
    for (size_t i = 0; i < v.size() && i < 6; i++)
        r.compact.value[i] = v[i];
    return r;
}

// Builds a full record. Texts are copied up to 20 bytes, so a text of exactly 20 fills its field
// and has no terminator. For type 8 the last text byte carries byte40 instead, which leaves at
// most 19 characters for the text.
qNotificationRecord full(int type, const char *serial, const char *text, const char *data, int fi = 0, int byte40 = 0)
{
    qNotificationRecord r = {};
    memcpy(r.full.serial, serial, strnlen(serial, 20));
    r.full.type = uint8_t(type);
    memcpy(r.full.text, text, strnlen(text, 20));
    memcpy(r.full.data, data, strnlen(data, 20));
    r.full.functionIndex = uint8_t(fi);
    if (type == 8)
        r.full.text[19] = char(byte40);
    return r;
}

std::vector<uint8_t> bytes(const char *s) { return std::vector<uint8_t>(s, s + strlen(s)); }

// ---- a reader of the lines, written from the stream reader's rules

struct Decoded {
    char letter = 0;
    // A field stays at -1 when the line form does not tell it: x, z, v and t lines leave the kind
    // unset.
    int device = -1, function = -1, kind = -1;
    std::vector<uint8_t> value;
    std::string text;
};

// Needs a whole line, with its LF, of at least four characters: letter, device, function, LF.
// Anything between the function and the LF is the value, whose form depends on the letter.
Decoded decodeShort(const std::string &line)
{
    Decoded d;
    d.letter = line[0];
    // The cast undoes the sign of char: device 63 is sent as 0x80, and 0x80 - 0x41 gives 63 again
    // whether char is signed or not.
    d.device = uint8_t(line[1] - 'A');
    // The function character also carries bit 7 of the device index, as 0x40. In "yCs12.5" the C
    // gives 2 and s is 0x73, so f is 0x43: function 3 on device 2 + 128 = 130. Bit 6 of the index
    // has no place in either character.
    int f = line[2] - '0';
    if (f & 0x40)
        d.device += 128;
    d.function = f & ~0x40;
    std::string rest = line.substr(3, line.size() - 4); // without the LF
    if (d.letter == 'y') {
        d.kind = 0;
        d.text = rest;
    } else if (d.letter == 'u') {
        // The first packed character holds six value bits, and its 0x40 bit tells raw bytes (kind
        // 1) from a typed value (kind 2). Six more characters of seven bits make 6 + 42 = 48 bits,
        // exactly six bytes. Only this first group is decoded.
        int c0 = uint8_t(rest[0]) - 32;
        d.kind = (c0 & 0x40) ? 1 : 2;
        uint16_t acc = uint16_t(c0 & 0x3F);
        d.value.assign(6, 0);
        for (int j = 0; j < 6 && size_t(j + 1) < rest.size(); j++) {
            // Each round adds seven bits and takes eight, so the shift falls from 5 to 0. For
            // "`@@80*&" the accumulator starts at 0; the first @ adds 32, and 32 >> 5 is 1; the
            // second gives 32 * 128 + 32 = 4128, and 4128 >> 4 is 258, cut to 2. Bits already used
            // overflow or are cut off by the casts.
            acc = uint16_t(acc * 128 + (uint8_t(rest[size_t(j) + 1]) - 32));
            d.value[size_t(j)] = uint8_t(acc >> (5 - j));
        }
    } else if (d.letter == 'x' || d.letter == 'z' || d.letter == 'v') {
        for (size_t i = 0; i + 1 < rest.size(); i += 2)
            d.value.push_back(uint8_t(std::stoi(rest.substr(i, 2), nullptr, 16)));
    }
    return d;
}

// Long line fields: type, serial, then the comma-separated fields.
std::vector<std::string> decodeLong(const std::string &line)
{
    // Stays empty for a line without the QN01 prefix. The last field ends at the end of the text,
    // and empty fields are kept, so a missing name still counts as a field and later ones keep
    // their places.
    std::vector<std::string> out;
    if (line.compare(0, 4, "QN01") != 0)
        return out;
    out.push_back(line.substr(4, 1));
    std::string rest = line.substr(5, line.size() - 6);
    size_t p = 0;
    while (true) {
        size_t c = rest.find(',', p);
        out.push_back(rest.substr(p, c == std::string::npos ? std::string::npos : c - p));
        if (c == std::string::npos)
            break;
        p = c + 1;
    }
    return out;
}

// Fixes the exact characters of each compact form. Device 64 is written just like device 0, and
// device 192 like device 128, because bit 6 is lost.
TEST_F(Notify, CompactValuesGiveTheirShortLines)
{
    struct Case {
        const char *what;
        qNotificationRecord rec;
        const char *line;
    } cases[] = {
        {"text value", compact(0, 3, 2, bytes("12.5")), "yC312.5\n"},
        {"text value, device with bit 7", compact(0, 3, 130, bytes("12.5")), "yCs12.5\n"},
        {"function 15 ('?'), six characters at most", compact(0, 15, 0, bytes("123456")), "yA?123456\n"},
        {"device 63 (character 0x80)", compact(0, 0, 63, bytes("1")),
         "y\x80"
         "01\n"},
        {"device 64 loses bit 6", compact(0, 1, 64, bytes("1")), "yA11\n"},
        {"device 192", compact(0, 1, 192, bytes("1")), "yAq1\n"},
        {"raw bytes, all zero", compact(1, 0, 0, {0, 0, 0, 0, 0, 0}), "uA0`      \n"},
        {"raw bytes 1..6", compact(1, 0, 0, {1, 2, 3, 4, 5, 6}), "uA0`@@80*&\n"},
        {"typed value, no bytes: one whole group", compact(2, 4, 0, {0}), "uA4       \n"},
        {"no value", compact(3, 5, 1, {}), "tB5\n"},
        {"kinds 4-7 write nothing", compact(5, 5, 1, {1}), ""},
    };
    for (const Case &c : cases) {
        callbackStateFlags = 0;
        hubRawNotificationCallback(&c.rec);
        EXPECT_EQ(take(), c.line) << c.what;
        // The callback is marked pending for every compact record here, even for the kind that
        // writes no line.
        EXPECT_EQ(callbackStateFlags.load(), CBF_PENDING) << c.what;
    }
}

// Round trip through the packed form: random raw bytes first, then typed values of several
// lengths. The fixed seed makes a failure repeatable.
TEST_F(Notify, PackedValuesReadBackAsTheyWereSent)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 500; round++) {
        std::vector<uint8_t> v(6);
        for (auto &b : v)
            b = uint8_t(rng());
        // Bit 6 of the device index cannot be sent, so it is cleared here; otherwise the
        // comparison of d would fail for half of the indices.
        int f = int(rng() % 16), d = int(rng() % 256) & ~0x40;
        qNotificationRecord r = compact(1, f, d, v);
        hubRawNotificationCallback(&r);
        std::string line = take();
        // Letter, device, function, seven packed characters and the LF: 3 + 7 + 1 = 11.
        ASSERT_EQ(line.size(), 11u);
        Decoded out = decodeShort(line);
        EXPECT_EQ(out.kind, 1);
        EXPECT_EQ(out.device, d);
        EXPECT_EQ(out.function, f);
        EXPECT_EQ(out.value, v) << line;
    }
    // Typed values: the type byte and its value bytes come back in order.
    struct Typed {
        std::vector<uint8_t> v;
        size_t packedChars; // after the device and function characters
    } typed[] = {
        {{3, 0x11, 0x22, 0x33}, 7},
        {{7, 0x11, 0x00, 0x33}, 7},
        {{8, 1, 2, 3, 4}, 7},
        {{6, 1, 2, 3, 4, 5}, 15}, // seven bytes (type and six) take two groups
    };
    for (const Typed &t : typed) {
        qNotificationRecord r = compact(2, 9, 5, t.v);
        hubRawNotificationCallback(&r);
        std::string line = take();
        ASSERT_EQ(line.size(), 3 + t.packedChars + 1);
        Decoded out = decodeShort(line);
        EXPECT_EQ(out.kind, 2);
        // The decoder yields six bytes at most, so only those are compared; a second group is
        // checked by the line's length alone.
        size_t n = std::min<size_t>(t.v.size(), 6);
        for (size_t i = 0; i < n; i++)
            EXPECT_EQ(out.value[i], t.v[i]) << line;
    }
}

// Covers the differences between long lines: type 5 cuts its value to six characters, type 8 adds
// the function index in decimal and one more number, and some types give no line at all. An empty
// text still leaves its comma.
TEST_F(Notify, FullRecordsGiveTheirLongLines)
{
    struct Case {
        const char *what;
        qNotificationRecord rec;
        const char *line;
    } cases[] = {
        {"name and beacon", full(0, "RELAYLO1-12345", "kitchen", "\x01"), "QN010RELAYLO1-12345,kitchen,1\n"},
        {"name, no beacon", full(0, "RELAYLO1-12345", "", ""), "QN010RELAYLO1-12345,,0\n"},
        {"child plugged", full(2, "NODEHBR2-0123456789", "LIGHTMK1-1", "\x01"),
         "QN012NODEHBR2-0123456789,LIGHTMK1-1,1\n"},
        {"function value text", full(4, "S1", "temperature", "21.5 and more text"),
         "QN014S1,temperature,21.5 and more text\n"},
        {"short value cut to six", full(5, "S1", "temperature", "21.5678"), "QN015S1,temperature,21.567\n"},
        {"description, two-digit index", full(8, "S1", "temperature", "outside", 12, 1),
         "QN018S1,temperature,outside,12,1\n"},
        {"description, one-digit index", full(8, "S1", "relay1", "", 3, 0), "QN018S1,relay1,,3,0\n"},
        {"types 1, 3, 6 write nothing", full(3, "S1", "x", "y"), ""},
    };
    for (const Case &c : cases) {
        hubRawNotificationCallback(&c.rec);
        EXPECT_EQ(take(), c.line) << c.what;
    }
    qNotificationRecord t9 = full(9, "S1", "Nodeharbor", "");
    // Data bytes 8 and 9 are printed as one 16-bit number in hex, low byte first in the record:
    // 0x34, 0xAB becomes AB34.
    t9.full.data[8] = 0x34;
    t9.full.data[9] = 0xAB;
    hubRawNotificationCallback(&t9);
    EXPECT_EQ(take(), "QN019S1,Nodeharbor,AB34\n");
    EXPECT_EQ(callbackStateFlags.load(), 0u) << "long lines mark no callback";

    // Checks the test's own field splitter against a known line.
    std::vector<std::string> f = decodeLong("QN018S1,temperature,outside,12,1\n");
    EXPECT_EQ(f, (std::vector<std::string>{"8", "S1", "temperature", "outside", "12", "1"}));
}

// With no zero byte in the fields, only their 20-byte size can end the copy. Each control byte
// becomes one '?', so the field keeps its length and a line feed from a device cannot start a
// false line. The X in the index must not show up in a type 4 line.
TEST_F(Notify, DeviceTextsCannotBreakOrOverrunALine)
{
    // Full 20-byte fields without a terminator, and control bytes.
    qNotificationRecord r = {};
    memset(r.full.serial, 'S', 20);
    r.full.type = 4;
    memset(r.full.text, 'T', 20);
    r.full.text[3] = '\n';
    memset(r.full.data, 'D', 20);
    r.full.data[0] = '\r';
    r.full.functionIndex = 'X';
    hubRawNotificationCallback(&r);
    std::string line = take();
    EXPECT_EQ(line,
              "QN014" + std::string(20, 'S') + ",TTT?" + std::string(16, 'T') + ",?" + std::string(19, 'D') + "\n");
    qNotificationRecord v = compact(0, 1, 0, {'1', '\n', '2', 0x1B, '3', '4'});
    hubRawNotificationCallback(&v);
    EXPECT_EQ(take(), "yA11?2?34\n");
}

// Types 7 and 10 give a short line with function 0, so they need the device's index. For index 130
// the function character is '0' + 0x40, which is 'p'. An unregistered serial gives no line and
// marks no callback.
TEST_F(Notify, LogAndConfigNoticesOnlyForKnownDevices)
{
    addDevice("DEVA", 0);
    addDevice("DEVB", 130);
    struct Case {
        int type;
        const char *serial;
        const char *line;
    } cases[] = {
        {7, "DEVA", "wA0\n"},
        {10, "DEVA", "sA0\n"},
        {7, "DEVB", "wCp\n"},
        {10, "NOPE", ""},
    };
    for (const Case &c : cases) {
        callbackStateFlags = 0;
        qNotificationRecord r = full(c.type, c.serial, "", "");
        hubRawNotificationCallback(&r);
        EXPECT_EQ(take(), c.line) << c.serial;
        EXPECT_EQ(callbackStateFlags.load(), *c.line ? CBF_PENDING : 0u) << c.serial;
    }
    qNotificationRecord bad = {};
    // A first byte below 0x80 is no compact record, and this one is refused: nothing is written,
    // and exactly one assertion is logged in the whole test.
    bad.bytes[0] = 0x20;
    hubRawNotificationCallback(&bad);
    EXPECT_EQ(take(), "");
    EXPECT_EQ(logCount("ASSERT FAILED:Private/qhub:"), 1);
}

// An entry starts with a head byte: function in the low four bits, value length less one above it.
// 0x23 is function 3 with 2 + 1 = 3 bytes. In v1 the length has three bits and bit 7 selects the
// letter z; in v2 it has four, so 0xF2 is function 2 with 16 bytes. The entry 0x33 announces four
// bytes but has one, so it gives no line.
TEST_F(Notify, TimedReportsGiveOneLinePerEntry)
{
    addDevice("DEVA", 0);
    addDevice("DEVB", 130);
    qHashRef a = ref("DEVA"), b = ref("DEVB");
    struct Case {
        const char *what;
        bool v2;
        qHashRef dev;
        std::vector<uint8_t> data;
        const char *lines;
    } cases[] = {
        {"v1 entry", false, a, {0x23, 1, 2, 3}, "xA3010203\n"},
        {"v1 with bit 7", false, a, {0xA3, 1, 2, 3}, "zA3010203\n"},
        {"two entries", false, b, {0x01, 0xff, 0x12, 0xab, 0xcd}, "xCqff\nxCrabcd\n"},
        {"v2 long entry",
         true,
         a,
         {0xF2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         "vA20102030405060708090a0b0c0d0e0f10\n"},
        {"truncated entry stops the walk", false, a, {0x00, 9, 0x33, 1}, "xA009\n"},
        {"unknown device", false, ref("NOPE"), {0x00, 9}, ""},
    };
    for (const Case &c : cases) {
        if (c.v2)
            hubTimedReportV2Callback(c.dev, c.data.data(), int(c.data.size()));
        else
            hubTimedReportCallback(c.dev, c.data.data(), int(c.data.size()));
        std::string got = take();
        EXPECT_EQ(got, c.lines) << c.what;
    }
    // An empty report with a null pointer must write nothing.
    hubTimedReportCallback(a, nullptr, 0);
    EXPECT_EQ(take(), "");
    EXPECT_EQ(callbackStateFlags.load(), 0u);
    Decoded d = decodeShort("xCrabcd\n");
    EXPECT_EQ(d.device, 130);
    EXPECT_EQ(d.function, 2);
    EXPECT_EQ(d.value, (std::vector<uint8_t>{0xab, 0xcd}));
}

// A value arriving in the CB_MQTT_PUBLISH state sets the bit of its function in the device's mask:
// function 4 gives 0x10. In CB_START the later value of function 5 leaves the mask as it was.
TEST_F(Notify, MqttPublishingMarksChangedFunctions)
{
    callbackSetState(CB_MQTT_PUBLISH);
    qNotificationRecord r = compact(0, 4, 9, bytes("1"));
    hubRawNotificationCallback(&r);
    EXPECT_EQ(mqttChangedFunctions(9), 1u << 4);
    callbackSetState(CB_START);
    r = compact(0, 5, 9, bytes("1"));
    hubRawNotificationCallback(&r);
    EXPECT_EQ(mqttChangedFunctions(9), 1u << 4);
}

// The return value tells whether the kind was handled, not whether a line was written: kinds 1 and
// 3 return 1 and write nothing.
TEST_F(Notify, OwnModuleKinds)
{
    struct Case {
        int kind;
        int pushed;
        std::string line;
    } cases[] = {
        {1, 1, ""},
        {2, 0, ""},
        {3, 1, ""},
        {4, 0, ""},
        {8, 0, ""},
        {11, 0, ""},
        {9, 1, std::string("QN019") + "NODEHBR2-0123456789" + ",Nodeharbor,0000\n"},
        {0, 1, std::string("QN010") + "NODEHBR2-0123456789" + ",,0\n"},
        {7, 1, "wA0\n"},
        {10, 1, "sA0\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hubNotifyOwnModule(c.kind), c.pushed) << c.kind;
        EXPECT_EQ(take(), c.line) << c.kind;
    }
    // The w and s lines above carry 'A' because the module's own serial has index 0.
    EXPECT_EQ(qWhitePagesIndexOf(ref("NODEHBR2-0123456789")), 0);
}

// ---- the ring and a client's window

TEST_F(Notify, OverwrittenClientResumesAtALineStart)
{
    HttpReq client{};
    client.notifPosition = 0;
    client.notifFlags = NOTIF_F_GREETED;
    // 30-byte lines until the ring has wrapped more than once.
    for (int i = 0; i < 700; i++) {
        char text[8];
        snprintf(text, sizeof text, "%04d", i % 10000);
        qNotificationRecord r = full(4, "SERIAL-ABCDEF", "fid", text);
        hubRawNotificationCallback(&r);
    }
    uint32_t total = notificationTotal();
    ASSERT_GT(total, uint32_t(NOTIF_RING_SIZE) * 2);
    // The lock is held across notifStreamWindow, which works on the ring directly; the calls of
    // notifStreamWindowLocked further down are made without it.
    qLockEnter(&notificationRing()->lock);
    uint16_t offset = 0;
    uint16_t n = notifStreamWindow(&client, 2000, &offset);
    qLockLeave(&notificationRing()->lock);
    EXPECT_EQ(client.notifFlags & NOTIF_F_GREETED, 0) << "greeted again";
    uint16_t used = qFifoUsedBytes(notificationRing());
    EXPECT_GE(offset, used - NOTIF_RESYNC_BYTES);
    // Positions count from the first byte ever written, offsets from the oldest byte still in the
    // ring. That byte has position total - used, so the two must differ by exactly this.
    EXPECT_EQ(client.notifPosition, total - used + offset);
    char first[6] = {};
    qFifoPeek(notificationRing(), first, 5, offset);
    EXPECT_STREQ(first, "QN014");
    ASSERT_GT(n, 0);
    char last = 0;
    qFifoPeek(notificationRing(), &last, 1, uint16_t(offset + n - 1));
    EXPECT_EQ(last, '\n') << "only whole lines";
    EXPECT_LE(n, 2000);

    // An up-to-date client gets exactly the new line; a window too small
    // for it gets nothing.
    client.notifPosition = notificationTotal();
    client.notifFlags = NOTIF_F_GREETED;
    qNotificationRecord r = compact(0, 1, 1, bytes("42"));
    hubRawNotificationCallback(&r);
    // The new line "yB142\n" has six bytes. A window of 3 yields 0 instead of part of a line.
    EXPECT_EQ(notifStreamWindowLocked(&client, 3), 0);
    EXPECT_EQ(notifStreamWindowLocked(&client, 100), 6);
    EXPECT_EQ(client.notifFlags, NOTIF_F_GREETED);
}

} // namespace

// ---- serving a client over the lo0 loopback channel

#include "httpsupport/strym.h"
#include "oslib/nic_os.h"
#include "platform/os_clock.h"
#include "platform/os_event.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Never set back between tests, so tests may only rely on how far they advance it, not on its
// value.
std::atomic<uint64_t> fakeNow{1000000};
uint64_t fakeMonotonic() { return fakeNow.load(); }

// Adds a loopback channel and a stream on it to the notification fixture, so the bytes a client
// would receive can be read back. The clock is replaced to make the keep-alive testable without
// waiting.
class NotifyServe : public Notify {
protected:
    static constexpr int LO0 = 20;
    void SetUp() override
    {
        Notify::SetUp();
        qLockCreate(&ctx->eventLock);
        osClockSetTestHooks(fakeMonotonic, nullptr);
        NicChanInit();
        StrymInit();
        ASSERT_EQ(NicLoopOpen(LO0, 0), 0);
        client.streamHandle = StrymMake(LO0, 0, STRYM_KIND_PLAIN);
        // Starts the client at the end of the ring, with nothing to catch up on. Its flags are
        // zero, so the first turn greets it.
        client.notifPosition = notificationTotal();
    }
    void TearDown() override
    {
        NicLoopRelease(LO0);
        // The hooks are global and must be removed, or later tests would run on the frozen clock.
        osClockSetTestHooks(nullptr, nullptr);
        qLockDelete(&ctx->eventLock);
        Notify::TearDown();
    }
    // Reads until the channel is empty. What it returns is consumed, so it also serves to throw
    // away earlier output.
    std::string received()
    {
        std::string out;
        char buf[512];
        uint16_t n;
        while ((n = NicLoopClientRead(LO0, buf, sizeof buf)) > 0)
            out.append(buf, n);
        return out;
    }
    // Sends a text value from device 1, which gives "yB", the function digit, the text and an LF.
    // Texts are limited to six characters by the compact record.
    void value(const char *text, int f = 1)
    {
        qNotificationRecord r = compact(0, f, 1, bytes(text));
        hubRawNotificationCallback(&r);
    }
    HttpReq client{};
};

TEST_F(NotifyServe, GreetingLinesAndKeepAlive)
{
    value("1");
    uint32_t start = notificationTotal();
    // The first value lies before the client's position and must not be sent; the greeting names
    // the position where the stream begins.
    client.notifPosition = start;
    EXPECT_EQ(notifStreamServe(&client), 2);
    EXPECT_EQ(received(), "QN01@" + std::to_string(start) + "\n\n");
    value("2.5");
    value("3");
    EXPECT_EQ(notifStreamServe(&client), 2);
    EXPECT_EQ(received(), "yB12.5\nyB13\n");
    EXPECT_EQ(client.notifPosition, notificationTotal());

    // Silence: a bare line feed once four units of 1024 ms have passed.
    fakeNow += 3 * 1024;
    EXPECT_EQ(notifStreamServe(&client), 2);
    EXPECT_EQ(received(), "");
    fakeNow += 1024;
    EXPECT_EQ(notifStreamServe(&client), 2);
    EXPECT_EQ(received(), "\n");
    EXPECT_EQ(notifStreamServe(&client), 2);
    EXPECT_EQ(received(), "");
}

TEST_F(NotifyServe, ClientBehindTheRingIsGreetedAgainAtALineStart)
{
    client.notifPosition = notificationTotal();
    // Uses up the first greeting, so the one found later can only come from falling behind.
    EXPECT_EQ(notifStreamServe(&client), 2);
    received();
    for (int i = 0; i < 3000; i++) { // about twice the ring
        char t[8];
        snprintf(t, sizeof t, "%d", i);
        value(t);
    }
    ASSERT_GT(notificationTotal() - client.notifPosition, uint32_t(NOTIF_RING_SIZE));
    EXPECT_EQ(notifStreamServe(&client), 2);
    std::string got = received();
    ASSERT_EQ(got.compare(0, 5, "QN01@"), 0) << got.substr(0, 40);
    size_t blank = got.find("\n\n");
    ASSERT_NE(blank, std::string::npos);
    // The digits between "QN01@" and the blank line are the new position. It must lie within the
    // last NOTIF_RESYNC_BYTES, and the text after the blank line must begin and end at line
    // borders.
    uint32_t pos = uint32_t(std::stoul(got.substr(5, blank - 5)));
    EXPECT_GE(pos, notificationTotal() - NOTIF_RESYNC_BYTES);
    std::string lines = got.substr(blank + 2);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], 'y');
    EXPECT_EQ(lines.back(), '\n');
    EXPECT_LE(lines.size(), NOTIF_TURN_MAX);
}

// The budget covers the greeting, the lines and the padding together. After the 8-byte greeting
// and two 5-byte lines, a budget of 100 has 82 left; one more value each turn brings it to 77, 72
// and 67, which is under the limit of 68. A budget of 89 has 71 left, one byte too few for the
// long line.
TEST_F(NotifyServe, LengthLimitedStreamEndsExactlyAtItsBudget)
{
    struct Case {
        const char *what;
        uint16_t budget;
        bool longLine; // a 72-byte line follows the short ones
    } cases[] = {
        {"padding once 68 or fewer bytes are left", 100, false},
        {"padding when the next line (72 bytes) does not fit in 71", 89, true},
    };
    for (const Case &c : cases) {
        hubNotifyInit();
        client.notifPosition = 0;
        client.notifFlags = NOTIF_F_LIMITED;
        client.notifBudget = c.budget;
        received();
        value("1"); // 5 bytes
        value("2");
        if (c.longLine) {
            qNotificationRecord r =
                full(8, "SERIAL-0123456789ABC", "function-id-0123456", "logical-name-0123456", 12, 1);
            hubRawNotificationCallback(&r);
        }
        int rc = 2;
        // Result 2 means the stream goes on, 0 that it has ended. The turn limit keeps a stream
        // that does not end from hanging the test.
        for (int turn = 0; turn < 5 && rc == 2; turn++) {
            rc = notifStreamServe(&client);
            if (rc == 2 && !c.longLine)
                value("3");
        }
        EXPECT_EQ(rc, 0) << c.what;
        std::string got = received();
        EXPECT_EQ(got.size(), c.budget) << c.what;
        EXPECT_EQ(got.compare(0, 10, "QN01@0\n\nyB"), 0) << c.what;
        size_t end = got.find_last_not_of('\n');
        // Of the line feeds after the last visible character, one ends that line; the rest are
        // padding, and there must be at least one.
        EXPECT_GT(got.size() - end - 2, 0u) << "padded: " << c.what;
        EXPECT_EQ(got.find("QN018"), std::string::npos) << c.what;
    }
}

TEST_F(NotifyServe, NoGreetingWithoutRoomForIt)
{
    StrymHandle h = client.streamHandle.load();
    // Leaves the channel one byte short of the room a greeting needs. The turn must then write
    // nothing and keep the client, and the greeting follows once the channel has been read empty.
    std::string fill(StrymTxFree(h) - (NOTIF_GREETING_ROOM - 1), 'f');
    StrymWrite(h, fill.data(), uint16_t(fill.size()));
    value("1");
    EXPECT_EQ(notifStreamServe(&client), 2);
    EXPECT_EQ(received(), fill);
    EXPECT_EQ(notifStreamServe(&client), 2);
    EXPECT_EQ(received().compare(0, 5, "QN01@"), 0);
}

// Over a TCP connection the main thread sends the lines itself, at most a
// turn's share (NOTIF_TURN_MAX) at a time. A burst of three shares goes
// out over several turns, each brought by the wake event that the previous
// turn's send set (the main loop's only way to a next turn), and every line
// arrives once, in order.
TEST_F(NotifyServe, ABurstLargerThanTheChannelReachesATcpClientWholeAndInOrder)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    NicChanTableLock();
    // The channel table must be locked while a channel is allocated.
    int n = NicChanAlloc(new qSocket{0, fds[0], nullptr}, nullptr);
    NicChanTableUnlock();
    ASSERT_GE(n, 0);
    OsEvent *mainWake = osEventCreate(false, false);
    NicSetWakeEvents(mainWake, nullptr);
    client.streamHandle = StrymMake(n, 0, STRYM_KIND_PLAIN);
    client.notifPosition = notificationTotal();
    EXPECT_EQ(notifStreamServe(&client), 2);
    std::string expected = "QN01@" + std::to_string(client.notifPosition) + "\n\n";
    // 600 lines of ten bytes fill at least three turns, yet the ring is larger than all of them.
    // No line is overwritten, so the client is not greeted a second time and the expected text
    // stays one unbroken run.
    static_assert(3 * NOTIF_TURN_MAX <= 6000 && 6100 < NOTIF_RING_SIZE);
    for (int i = 0; i < 600; i++) { // 6000 bytes: three turns' share
        std::string v = std::to_string(100000 + i);
        value(v.c_str());
        expected += "yB1" + v + "\n";
    }
    int turns = 0;
    do {
        EXPECT_EQ(notifStreamServe(&client), 2);
        // The network thread's turn: sends what was released to it.
        OsPollSet set;
        osPollClear(&set);
        osPollAdd(&set, fds[0], OS_POLL_WRITE);
        osPollWait(&set, 200);
        NicChanService(&set);
    } while (osEventWait(mainWake, 0) && ++turns < 100);
    EXPECT_EQ(client.notifPosition, notificationTotal()) << "a turn was missing after " << turns;
    EXPECT_GE(turns, 2);
    std::string got;
    char buf[4096];
    ssize_t k;
    while ((k = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got.append(buf, size_t(k));
    EXPECT_EQ(got, expected);
    // The wake event is detached before it is destroyed, so that no channel code can set a dead
    // event.
    NicSetWakeEvents(nullptr, nullptr);
    osEventDestroy(mainWake);
    close(fds[1]);
}

} // namespace

namespace {

// The push function has only the kind as its argument, so the record of calls and the kind to
// refuse are kept outside it. A refuseKind of -1 refuses nothing.
std::vector<int> pushedKinds;
int refuseKind = -1;
int recordingPush(int kind)
{
    pushedKinds.push_back(kind);
    return kind == refuseKind ? 0 : 1;
}

TEST_F(Notify, OwnNotificationsRunInTheirOrderAndStopAtARefusal)
{
    pushedKinds.clear();
    refuseKind = 9;
    pendingOwnNotifications = 0xFF & ~0x40;
    hubPushOwnNotifications(recordingPush);
    // Kinds run in a fixed order that is not numeric. Kind 9 is refused, so the run stops there:
    // the bits of 0, 1 and 3 are cleared, and 0xBF becomes 0xB4, with the bit of the refused kind
    // still set for the next run.
    EXPECT_EQ(pushedKinds, (std::vector<int>{0, 1, 3, 9}));
    EXPECT_EQ(pendingOwnNotifications.load(), 0x04 | 0x20 | 0x10 | 0x80);
    pushedKinds.clear();
    refuseKind = -1;
    hubPushOwnNotifications(recordingPush);
    // The second run starts with the refused kind. Three pushes clear four bits, so not each bit
    // has a push of its own.
    EXPECT_EQ(pushedKinds, (std::vector<int>{9, 7, 10}));
    EXPECT_EQ(pendingOwnNotifications.load(), 0);
}

} // namespace
