// The hub client's readers: the notification-stream reader against the
// hub's own writer (random records and timed reports, and a few rows worked
// out by hand), the info.json reader, the full and the compact /api.json
// readers against documents captured from our hub, and the WebSocket
// accept check.
#include "qapi/qhub.h"
#include "qhub/notify.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Guards logLines, which captureLog, logCount and SetUp touch. SetUp empties the list before the
// API starts, so every count in a test starts from that test's own log. The timed list is not
// emptied there; a test that reads it clears it first.
std::mutex logMutex;
std::vector<std::string> logLines;
struct Timed {
    qFunctionHandle f;
    double t;
    std::vector<uint8_t> data;
    double duration;
};
std::vector<Timed> timed;

// The line comes with a length, and the copy takes exactly that many bytes instead of looking for
// a terminator.
void captureLog(const char *line, int length)
{
    std::lock_guard<std::mutex> g(logMutex);
    logLines.emplace_back(line, size_t(length));
}

// Counts lines, not occurrences: a line that holds the text twice still adds one. Tests compare
// with exactly 1 to show that a message was logged and not repeated.
int logCount(const std::string &text)
{
    std::lock_guard<std::mutex> g(logMutex);
    int n = 0;
    for (const std::string &l : logLines)
        n += l.find(text) != std::string::npos;
    return n;
}

void captureTimed(qFunctionHandle f, double t, const uint8_t *data, int length, double duration)
{
    timed.push_back({f, t, std::vector<uint8_t>(data, data + length), duration});
}

// The readers take a whole HTTP reply, so a minimal header is put in front of the captured body. A
// file that cannot be opened gives an empty body here, not an error.
std::string fixture(const char *name)
{
    std::ifstream in(std::string(NODEHARBOR_SOURCE_DIR) + "/tests/fixtures/hubclient/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + s.str();
}

// Builds a qHub by hand, with no connection behind it. Tests push bytes into its FIFO or hand it
// complete replies, then look at the result in the hub's fields, the white and yellow pages, the
// captured log and the timed reports.
class HubClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(logMutex);
            logLines.clear();
        }
        qStrCopy(hubSerialNumber, sizeof hubSerialNumber, "NODEHBR2-0123456789");
        char err[Q_ERRMSG_SIZE];
        ASSERT_EQ(qApiStartup(0, err), 0) << err;
        qApiCtx.load()->onLog = captureLog;
        qApiCtx.load()->onTimedReport = captureTimed;
        hub = new qHub{};
        hub->location = qHashParseUrl("ws://10.9.0.1:4444", 0, err);
        // No hub index is mapped until device() or a parsed document maps it, which is what makes
        // a line for an unmapped device testable.
        for (auto &m : hub->deviceMap)
            m.store(Q_DEVICE_INDEX_UNKNOWN);
        // The hub was zero-initialized and 0 can be a real descriptor, so both ends are marked
        // invalid explicitly.
        hub->wakeup[0] = hub->wakeup[1] = Q_INVALID_SOCKET;
        hub->urlText = new char[32];
        qStrCopy(hub->urlText, 32, "ws://10.9.0.1:4444");
        hub->urlRedacted = new char[32];
        qStrCopy(hub->urlRedacted, 32, "ws://10.9.0.1:4444");
        hub->ownSerial = Q_REF_NONE;
        qFifoSetup(&hub->notifFifo, hub->notifBuffer, Q_HUB_NOTIF_FIFO_SIZE);
        qLockCreate(&hub->lock);
        // seen starts at 0 in each test, so written() needs the writer's running total to start
        // from there as well.
        hubNotifyInit();
    }
    void TearDown() override
    {
        // The hub goes first, while the API it was set up on is still running.
        qHubDestroy(hub);
        qApiTeardown();
    }
    // A device at index d (also the hub's index d) with function f.
    qHashRef device(int d, const char *serial, int f = -1, const char *id = "sensor1")
    {
        qHashRef s = qHashInternString(serial);
        EXPECT_GE(qWhitePagesRegister(d, s, -1, -1, 0, hub->location, -1), 0);
        hub->deviceMap[d].store(uint8_t(d));
        if (f >= 0)
            qYellowPagesRegister(qHashInternString("Sensor"), s, qHashInternString(id), -1, 0, f, nullptr);
        return s;
    }
    // Puts the bytes in the FIFO in one piece and decodes one notification per call until the
    // reader reports no more. The text must fit in the free space and in 16 bits, or the assertion
    // stops this helper, though not the calling test.
    void feed(const std::string &bytes)
    {
        ASSERT_EQ(qFifoPut(&hub->notifFifo, bytes.data(), uint16_t(bytes.size())), bytes.size());
        while (qHubDecodeNotification(hub) == 1) {
        }
    }
    // Everything the hub's writer has put in its ring, taken once.
    std::string written()
    {
        // The ring is peeked, not drained, so older bytes stay in front of the new ones. The new
        // text is the last n bytes: with 30 bytes used and 10 new, reading starts at offset 20.
        // This holds only while n is no larger than what the ring still has, so call it after each
        // small batch.
        uint32_t total = notificationTotal();
        uint32_t n = total - seen;
        std::string out(n, '\0');
        uint16_t used = qFifoUsedBytes(notificationRing());
        qFifoPeek(notificationRing(), out.data(), uint16_t(n), uint16_t(used - n));
        seen = total;
        return out;
    }
    qHub *hub = nullptr;
    uint32_t seen = 0;
};

// ---------------------------------------------------------------- stream reader

TEST_F(HubClient, CompactValuesRoundTripThroughTheHubsWriter)
{
    // A fixed seed gives the same records on every run, so a failing round can be repeated.
    std::mt19937 rng(7);
    // Bit 6 of a device index is not carried by the lines: the indexes
    // that round trip are 0-63 and 128-191.
    std::vector<int> indexes = {0, 1, 37, 63, 128, 150, 191};
    for (int d : indexes)
        for (int f = 0; f < 3; f++) {
            char serial[20], id[20];
            snprintf(serial, sizeof serial, "DEV%03d-00001", d);
            snprintf(id, sizeof id, "sensor%d", f + 1);
            device(d, serial, f, id);
        }
    for (int round = 0; round < 300; round++) {
        int d = indexes[rng() % indexes.size()];
        int f = int(rng() % 3);
        int kind = int(rng() % 3);
        qNotificationRecord r = {};
        // Bit 7 is set, the kind sits in bits 4 and 5 and the function number below them: kind 2
        // of function 1 gives 0x80 | 0x20 | 0x01 = 0xA1.
        r.compact.head = uint8_t(0x80 | kind << 4 | f);
        r.compact.deviceIndex = uint8_t(d);
        // Kind 0 is text, so its bytes stay within 0x21 to 0x7E, which leaves out zero, space and
        // line end. The other kinds may hold any byte.
        for (uint8_t &b : r.compact.value)
            b = kind == 0 ? uint8_t(0x21 + rng() % 94) : uint8_t(rng());
        if (kind == 2)
            r.compact.value[0] = uint8_t(rng() % 6); // a type whose length the writer knows
        hubRawNotificationCallback(&r);
        std::string line = written();
        feed(line);
        uint8_t info = 0, value[6] = {};
        ASSERT_EQ(qYellowPagesGet(d, f, nullptr, nullptr, nullptr, nullptr, &info, value), 0);
        EXPECT_EQ(info >> 4, kind) << line;
        // For kind 2 the first byte also tells how many bytes follow, so only those are compared:
        // a first byte of 3 means 4 bytes, and the largest, 5, means all 6. Bytes past that length
        // are not checked.
        int compare = kind == 2 ? 1 + r.compact.value[0] : 6;
        for (int j = 0; j < compare; j++)
            ASSERT_EQ(value[j], r.compact.value[j]) << "byte " << j << " of " << line;
    }
}

TEST_F(HubClient, TimedReportsRoundTripWithTheirTimeReference)
{
    qHashRef s = device(5, "TIMED001-00001", 3, "genericSensor1");
    std::mt19937 rng(11);
    for (int version = 1; version <= 2; version++) {
        for (int round = 0; round < 50; round++) {
            timed.clear();
            int k = int(1 + rng() % 6);
            bool z = version == 1 && (rng() & 1);
            // The low four bits are the function, 3, and the next three hold the data length less
            // one. Version 1 also uses bit 7 as a flag: 4 bytes with the flag set give 0x30 | 0x80
            // | 3 = 0xB3.
            uint8_t entry[16] = {uint8_t((version == 1 ? (k - 1) << 4 | (z ? 0x80 : 0) : (k - 1) << 4) | 3)};
            for (int j = 1; j <= k; j++)
                entry[j] = uint8_t(rng());
            if (version == 1)
                hubTimedReportCallback(qDeviceHandle(s), entry, k + 1);
            else
                hubTimedReportV2Callback(qDeviceHandle(s), entry, k + 1);
            feed(written());
            ASSERT_EQ(timed.size(), 1u);
            // The reader puts a byte in front of the data that tells the form: 2 for version 2,
            // and for version 1 the flag from bit 7 of the head, as 1 or 0.
            std::vector<uint8_t> want = {uint8_t(version == 2 ? 2 : z ? 1 : 0)};
            want.insert(want.end(), entry + 1, entry + 1 + k);
            EXPECT_EQ(timed[0].data, want);
        }
    }
    // A time reference: 7 bytes (version 1) sets seconds and milliseconds
    // as the USB decoder reads them; 8 bytes of version 2 with byte 6 =
    // 0x15 give a duration of (5 << 8 | byte 7) * 1000 ms.
    const uint8_t v1ref[] = {0x5F, 0x10, 0x00, 0x00, 0x00, 0x07, 0x00};
    hubTimedReportCallback(qDeviceHandle(s), v1ref, 7);
    // The seconds are 0x20 = 32, and 0x0A = 10 gives 40 ms here, against 10 ms in a version 1
    // reference, hence 32.040 below.
    const uint8_t v2ref[] = {0x6F, 0x20, 0x00, 0x00, 0x00, 0x0A, 0x15, 0x02};
    const uint8_t value[] = {0x03, 0x42};
    timed.clear();
    // The reference and this report are still together in the ring and are fed in one go, so the
    // reader must apply the first before it delivers the second.
    hubTimedReportCallback(qDeviceHandle(s), value, 2);
    feed(written());
    ASSERT_EQ(timed.size(), 1u);
    EXPECT_DOUBLE_EQ(timed[0].t, 16.007);
    EXPECT_DOUBLE_EQ(timed[0].duration, 0.0);
    hubTimedReportV2Callback(qDeviceHandle(s), v2ref, 8);
    timed.clear();
    hubTimedReportV2Callback(qDeviceHandle(s), value, 2);
    feed(written());
    ASSERT_EQ(timed.size(), 1u);
    EXPECT_DOUBLE_EQ(timed[0].t, 32.040);
    // 5 << 8 | 2 is 1282, in seconds.
    EXPECT_DOUBLE_EQ(timed[0].duration, double(5 << 8 | 2));
}

TEST_F(HubClient, HandWrittenLines)
{
    device(0, "HANDDEV1-00001", 1);
    device(130, "HANDDEV2-00002", 2);
    // In "y" and "u" lines the second character is the device, counted from 'A', and the third the
    // function digit. A "u" line then carries seven characters of 7 bits, each offset by 32: 49
    // bits, one for the kind and 48 for six raw bytes.
    struct Row {
        const char *line;
        int device, function, kind;
        std::vector<uint8_t> value;
    } rows[] = {
        {"yA1abc\n", 0, 1, 0, {'a', 'b', 'c', 0, 0, 0}},
        // c0 = 96 - 32 = 64: kind 1, six raw bytes.
        {"uA1`      \n", 0, 1, 1, {0, 0, 0, 0, 0, 0}},
        // c0 = 64 - 32 = 32: kind 2, and its bit 5 is the first byte's top bit.
        {"uA1@      \n", 0, 1, 2, {0x80, 0, 0, 0, 0, 0}},
        // c0 = 0x7F - 32 = 0x5F: kind 1, the first byte's top six bits
        // 011111; '(' (8 = 0001000) ends it with 00 (0x7C) and starts the
        // second byte with 01000 (0x40).
        {"uA1\x7f(     \n", 0, 1, 1, {0x7C, 0x40, 0, 0, 0, 0}},
        // Device 130: character 'C' (2), function '2' + 0x40 = 'r'.
        {"yCr7.25\n", 130, 2, 0, {'7', '.', '2', '5', 0, 0}},
    };
    for (const Row &r : rows) {
        feed(r.line);
        uint8_t info = 0, value[6] = {};
        ASSERT_EQ(qYellowPagesGet(r.device, r.function, nullptr, nullptr, nullptr, nullptr, &info, value), 0);
        EXPECT_EQ(info >> 4, r.kind) << r.line;
        EXPECT_EQ(std::vector<uint8_t>(value, value + 6), r.value) << r.line;
    }
    // An unmapped device changes nothing but is counted in the position.
    uint32_t before = hub->streamPosition;
    // 'Z' is device index 25, which no device() call has mapped. The line is 7 bytes with its line
    // end.
    feed("yZ1zzz\n");
    EXPECT_EQ(hub->streamPosition, before + 7);
}

TEST_F(HubClient, PositionKeepAliveAndBadInput)
{
    // An "@" line sets the position outright, and its own bytes are not added. The empty line
    // after it is the keep-alive, and it leaves the position alone too.
    feed("QN01@1234\n\n");
    EXPECT_EQ(hub->streamPosition, 1234u);
    EXPECT_EQ(hub->keepAliveSeen.load(), 1);
    hub->keepAliveSeen = 0;
    // The second line is 24 bytes with its line end and counts in full although its serial number
    // is unknown. Neither line may pass for a keep-alive.
    feed("QN01@77\nQN010UNKNOWN1-00001,x,0\n");
    EXPECT_EQ(hub->streamPosition, 77u + 24u);
    EXPECT_EQ(hub->keepAliveSeen.load(), 0);

    // A long line that is no "QN01" line, one with an escape byte, and a
    // short line over 128 bytes are dropped; the next good line is read.
    qHashRef s = device(3, "BADLINES-00001", 0);
    // The literal is split after \x1b because 'a' and 'b' are hex digits and would otherwise
    // become part of the escape.
    feed("XYZ\nyD0\x1b"
         "ab\n");
    // 3 + 200 + 1 = 204 bytes, the length the log message must show.
    std::string longShort = "yD0" + std::string(200, 'q') + "\n";
    feed(longShort);
    EXPECT_EQ(logCount("Drop invalid short notification (too long :204)"), 1);
    feed("yD0ok\n");
    uint8_t value[6] = {};
    ASSERT_EQ(qYellowPagesGet(3, 0, nullptr, nullptr, nullptr, nullptr, nullptr, value), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(value), 2), "ok");
    (void)s;

    // 1024 bytes without a line end clear the FIFO.
    feed(std::string(1024, 'Q'));
    EXPECT_EQ(logCount("Too many invalid notifications, clearing buffer"), 1);
    EXPECT_EQ(qFifoUsedBytes(&hub->notifFifo), 0);
}

TEST_F(HubClient, ChildUnpluggedIsForgottenAtOnce)
{
    qHashRef child = device(4, "CHILD001-00001");
    // Set far ahead, so the 0 checked below can only come from the reader asking for a new
    // enumeration at once.
    hub->nextEnumeration = qTickMs() + 100000;
    feed("QN012NODEHBR2-0123456789,CHILD001-00001,0\n");
    EXPECT_EQ(hub->nextEnumeration.load(), 0u);
    EXPECT_EQ(qWhitePagesIndexOf(child), -1);
}

// ---------------------------------------------------------------- info.json

TEST_F(HubClient, InfoJson)
{
    // The rows go from the outside in: no HTTP reply, a wrong status, a wrong top-level type, then
    // wrong members. 70000 is a number but does not fit in a 16-bit port.
    struct Row {
        const char *reply;
        int rc;
        const char *error;
    } rows[] = {
        {"", QERR_IO, "Invalid HTML response"},
        {"HTTP/1.1 404 Not Found\r\n\r\n", QERR_UNSUPPORTED, "Hub does not implement info.json"},
        {"HTTP/1.1 200 OK\r\n\r\n[1]", QERR_BAD_ARGUMENT, "Not a JSON struct"},
        {"HTTP/1.1 200 OK\r\n\r\n{\"serialNumber\":5}", QERR_BAD_ARGUMENT, "Invalid serialNumber in info.json file"},
        {"HTTP/1.1 200 OK\r\n\r\n{\"port\":4444}", QERR_BAD_ARGUMENT,
         "Invalid info.json file (port should be an object"},
        {"HTTP/1.1 200 OK\r\n\r\n{\"port\":{\"ws\":\"x\"}}", QERR_BAD_ARGUMENT, "Invalid port in info.json file"},
        {"HTTP/1.1 200 OK\r\n\r\n{\"port\":{\"ws\":70000}}", QERR_BAD_ARGUMENT, "Invalid port in info.json file"},
    };
    for (const Row &r : rows) {
        char err[Q_ERRMSG_SIZE] = {};
        EXPECT_EQ(qHubParseInfoJson(hub, r.reply, int(strlen(r.reply)), err), r.rc) << r.reply;
        // Looks for a part of the text, so the reader may add more around it.
        EXPECT_NE(std::string(err).find(r.error), std::string::npos) << err;
    }
    // Five port members: the first four count; unknown ones are logged.
    const char *five = "HTTP/1.1 200 OK\r\n\r\n{\"serialNumber\":\"NODEHBR2-00000000aa\",\"port\":"
                       "{\"gopher\":70,\"wss\":4443,\"ws\":4444,\"http\":4444,\"https\":4443}}";
    char err[Q_ERRMSG_SIZE] = {};
    ASSERT_EQ(qHubParseInfoJson(hub, five, int(strlen(five)), err), 0) << err;
    EXPECT_STREQ(hub->infoSerial, "NODEHBR2-00000000aa");
    // The unknown protocol keeps its slot, with protocol 0, and the later ones do not move up.
    // "http" is therefore in slot 3 and "https", the fifth, finds no place.
    EXPECT_EQ(hub->offered[0].protocol, 0);
    EXPECT_EQ(hub->offered[1].protocol, Q_PROTO_WSS);
    EXPECT_EQ(hub->offered[3].protocol, Q_PROTO_HTTP);
    EXPECT_EQ(hub->offered[3].port, 4444);
    EXPECT_EQ(logCount("Unknown proto found in info.json (gopher)"), 1);
}

// ---------------------------------------------------------------- /api.json

struct PagesView {
    std::vector<std::string> white, yellow;
    bool operator==(const PagesView &o) const { return white == o.white && yellow == o.yellow; }
};

PagesView pages()
{
    PagesView v;
    for (qBlockRef b = qWhitePagesFirst(); b; b = qHashBlock(b)->next) {
        const qBlock *blk = qHashBlock(b);
        // Devices waiting for removal are still in the list but no longer count as present.
        if (blk->wp.flags & Q_WP_REMOVAL_PENDING)
            continue;
        char serial[20], name[20];
        qWhitePageSerial(b, serial);
        qWhitePageLogicalName(b, name);
        v.white.push_back(std::string(serial) + "/" + name + "/" + std::to_string(blk->wp.productId) + "/" +
                          std::to_string(blk->wp.location));
        int d = blk->info;
        for (int f = 0; f < 16; f++) {
            qHashRef id = -1, fname = -1;
            // One byte more than the six a value can have, so the text ends in a zero even when
            // all six are used.
            uint8_t value[7] = {};
            if (qYellowPagesGet(d, f, nullptr, nullptr, &id, &fname, nullptr, value) == 0)
                v.yellow.push_back(std::string(serial) + "." + qHashTextPointer(id) + "=" +
                                   reinterpret_cast<char *>(value));
        }
    }
    return v;
}

void forgetAll()
{
    // The serials are collected first, because removing devices while walking the list would
    // change it under the loop.
    std::vector<qHashRef> serials;
    for (qBlockRef b = qWhitePagesFirst(); b; b = qHashBlock(b)->next)
        serials.push_back(qHashRef(qHashBlock(b)->wp.serial));
    for (qHashRef s : serials)
        qApiDeviceGone(s);
    qWhitePagesPurge();
}

TEST_F(HubClient, FullAndCompactFormsGiveTheSamePages)
{
    std::string full = fixture("api.json"), jzon = fixture("api.jzon");
    qHubEntryList known{};
    char err[Q_ERRMSG_SIZE] = {};
    ASSERT_EQ(qHubParseApiJson(hub, &known, full.data(), uint32_t(full.size()), err), 0) << err;
    EXPECT_STREQ(hub->firmwareRelease, "45343");
    EXPECT_EQ(qHashTextLength(hub->ownSerial.load()), 19);
    PagesView a = pages();
    ASSERT_EQ(a.white.size(), 3u);
    EXPECT_GE(a.yellow.size(), 2u);
    EXPECT_EQ(hub->flags.load() & Q_HUB_FLAG_NO_JZON, 0u);

    // With the pages empty, what is compared next can only come from the compact reply.
    forgetAll();
    ASSERT_EQ(pages().white.size(), 0u);
    // The full reply goes in along with the compact one, as the reference that gives the compact
    // values their member names.
    ASSERT_EQ(
        qHubParseApiJzon(hub, &known, full.data(), uint32_t(full.size()), jzon.data(), uint32_t(jzon.size()), err), 0)
        << err;
    EXPECT_EQ(pages(), a);

    // A compact reply that does not fit the reference fails with the
    // reader's text (the fetch then falls back to the full form).
    for (const char *bad : {"HTTP/1.1 200 OK\r\n\r\n{}", "HTTP/1.1 200 OK\r\n\r\n[[1],[2],[[[\"x\"]],{}]]",
                            "HTTP/1.1 200 OK\r\n\r\n[[\"a\"],[\"b\"]"}) {
        err[0] = 0;
        EXPECT_EQ(qHubParseApiJzon(hub, &known, full.data(), uint32_t(full.size()), bad, uint32_t(strlen(bad)), err),
                  QERR_IO)
            << bad;
        EXPECT_NE(std::string(err).find("jzon"), std::string::npos) << err;
    }
}

TEST_F(HubClient, MemberOrderAndFieldRules)
{
    // The names come before the serial numbers they belong to and the index comes last, so the
    // reader cannot rely on having seen the serial number first.
    const char *doc = "HTTP/1.1 200 OK\r\n\r\n{\"module\":{\"firmwareRelease\":\"1234567890123456789012\"},"
                      "\"services\":{\"whitePages\":[{\"logicalName\":\"early\",\"serialNumber\":\"ORDER001-00001\","
                      "\"productName\":\"P\",\"productId\":7,\"networkUrl\":\"/bySerial/ORDER001-00001/api\","
                      "\"beacon\":1,\"index\":3}],\"yellowPages\":{\"Sensor\":[{\"baseType\":1,\"hardwareId\":"
                      "\"ORDER001-00001.a.b\",\"logicalName\":\"n\",\"advertisedValue\":\"12345678\",\"index\":2}]}}}";
    qHubEntryList known{};
    char err[Q_ERRMSG_SIZE] = {};
    ASSERT_EQ(qHubParseApiJson(hub, &known, doc, uint32_t(strlen(doc)), err), 0) << err;
    // A firmware release of 22 characters is not kept: the next fetch asks
    // for the full form again.
    EXPECT_STREQ(hub->firmwareRelease, "");
    EXPECT_EQ(hub->flags.load() & Q_HUB_FLAG_NO_JZON, Q_HUB_FLAG_NO_JZON);
    EXPECT_EQ(logCount("Disable JZON encoding for hub ws://10.9.0.1:4444"), 1);
    qHashRef serial = qHashLookupString("ORDER001-00001");
    int d = qWhitePagesIndexOf(serial);
    ASSERT_GE(d, 0);
    // The document's index 3 is the hub's own numbering; the map must lead from it to the local
    // index d, which may differ.
    EXPECT_EQ(hub->deviceMap[3].load(), d);
    char name[20] = {};
    int beacon = 0;
    qWhitePagesGetDevice(serial, nullptr, nullptr, nullptr, name, &beacon);
    EXPECT_STREQ(name, "early");
    EXPECT_EQ(beacon, 1);
    qHashRef id = -1;
    uint8_t value[7] = {};
    ASSERT_EQ(qYellowPagesGet(d, 2, nullptr, nullptr, &id, nullptr, nullptr, value), 0);
    // The serial number ends at the first dot, and the function id keeps the second one.
    EXPECT_EQ(std::string(qHashTextPointer(id), size_t(qHashTextLength(id))), "a.b");
    // The eight characters of the document are cut to the six a value holds.
    EXPECT_STREQ(reinterpret_cast<char *>(value), "123456");

    // Reading it again keeps JZON disabled and logs nothing more.
    ASSERT_EQ(qHubParseApiJson(hub, &known, doc, uint32_t(strlen(doc)), err), 0);
    EXPECT_EQ(logCount("Disable JZON encoding"), 1);

    for (const char *bad :
         {"HTTP/1.1 500 Oops\r\n\r\n{}", "HTTP/1.1 200 OK\r\n\r\n[1]", "HTTP/1.1 200 OK\r\n\r\n{\"a\":"}) {
        EXPECT_EQ(qHubParseApiJson(hub, &known, bad, uint32_t(strlen(bad)), err), QERR_IO) << bad;
        EXPECT_NE(std::string(err).find("Invalid json data"), std::string::npos) << err;
    }
}

// ---------------------------------------------------------------- WebSocket

TEST(HubClientWs, AcceptMustMatchExactly)
{
    const char *key = "dGhlIHNhbXBsZSBub25jZQ==";
    const char *good = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    // The accept value is the Base64 text of a 20-byte SHA-1 digest, hence 28 characters.
    EXPECT_EQ(qWsCheckAccept(good, 28, key, 24), 1);
    // A space before and a carriage return after, as left over from a header line, are ignored: 1
    // + 28 + 1 = 30.
    EXPECT_EQ(qWsCheckAccept(" s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r", 30, key, 24), 1);
    EXPECT_EQ(qWsCheckAccept("s3p", 3, key, 24), 0);
    // 'o' and 'p' differ only in a bit that Base64 padding leaves unused, so both texts can decode
    // to the same 20 bytes. The result 0 shows that the text itself must match.
    EXPECT_EQ(qWsCheckAccept("s3pPLMBiTxaQ9kYGzzhZRbK+xOp=", 28, key, 24), 0);
    std::string huge(80, 'A');
    EXPECT_EQ(qWsCheckAccept(huge.c_str(), 80, key, 24), 0);
    // 16 bytes in Base64 take 24 characters, plus the terminator.
    char k1[25], k2[25];
    EXPECT_EQ(qWsMakeKey("GET /not.zqb", 12, k1), 24);
    EXPECT_EQ(qWsMakeKey("GET /not.zqb", 12, k2), 24);
    EXPECT_EQ(strlen(k1), 24u);
}

} // namespace
