// Requests to a device on its request channel, through the library against
// a simulated device: the packets a request becomes, one request at a time,
// the close handshake and what follows when the device does not answer it,
// the library's own requests (the simple-form rewrite, asynchronous
// completion) and the device-log pull built on them.
#include "device_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace devtest;
using usbtest::allLogged;
using usbtest::countLogged;
using usbtest::packet;

namespace {

// The pointer leads into the string itself, so it is good only as long as the string. A temporary
// made from a literal lives until the end of the call it is passed to.
const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// A packet of one stream of the host (packet number 0), padded when the
// stream leaves room for the padding header.
Bytes dataPacket(uint8_t header0, const std::string &data)
{
    // Byte 0 is the stream's header, byte 1 its length shifted left by two, and the data starts at
    // byte 2, so data may be at most 62 bytes long.
    Bytes p(64, 0);
    p[0] = header0;
    p[1] = uint8_t(data.size() << 2);
    memcpy(p.data() + 2, data.data(), data.size());
    size_t end = 2 + data.size();
    // The padding header takes two bytes, the first of them zero, and its length counts what
    // follows it. Six bytes of data end at 8, which gives (64 - 8 - 2) << 2 = 54 << 2 = 0xd8 in
    // byte 9. Data of 62 bytes fills the packet and gets no padding header.
    if (end <= 62)
        p[end + 1] = uint8_t((64 - end - 2) << 2);
    return p;
}

// Reads until the device has closed its side and everything was taken.
std::string readReply(qRequestHandle *h, char *err)
{
    std::string reply;
    // The deadline keeps a device that never closes from hanging the test. When it passes, the
    // caller gets what has come so far and its own checks have to fail.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        uint8_t buf[1024];
        int n = qUSBReadReply(h, buf, sizeof buf, err);
        if (n < 0) {
            ADD_FAILURE() << err;
            break;
        }
        // A read of 0 bytes only means that nothing is there yet. The bytes are added before the
        // end is checked, so a last piece that comes together with the device's close is not lost.
        reply.append(reinterpret_cast<char *>(buf), size_t(n));
        int ended = qUSBReplyEnded(h, err);
        if (ended != 0) {
            EXPECT_EQ(ended, 1) << err;
            break;
        }
        osSleepMs(2);
    }
    return reply;
}

struct Completion {
    int calls = 0;
    std::string reply;
};

// Copies the reply at once, so the test does not depend on the library's buffer after the call.
// The count shows a completion that comes twice.
void completed(void *context, const uint8_t *reply, int length)
{
    auto *c = static_cast<Completion *>(context);
    c->calls++;
    c->reply.assign(reinterpret_cast<const char *>(reply), size_t(length));
}

} // namespace

TEST(DeviceRequests, RequestTravelsIn62ByteStreamsAndTheReplyComesBack)
{
    DeviceRig rig;
    const std::string serial = "SIMREQ01-00001";
    rig.plugAndStart(serial);
    // Lets the traffic of the start settle, since the packets are counted from here on.
    rig.pumpFor(200);

    qRequestHandle h;
    ASSERT_EQ(qUSBStartRequest(&h, serial.c_str(), rig.err), 0) << rig.err;
    EXPECT_EQ(h.kind, Q_REQUEST_USB);
    std::string request = "GET /big.txt?size=5&pad=";
    // The fixed start has 24 characters and the end 5, so 101 letters of padding make 130 bytes.
    // That is 62 + 62 + 6: two full packets and a short one, which covers both forms that
    // dataPacket builds.
    request += std::string(130 - request.size() - 5, 'x') + " \r\n\r\n";
    ASSERT_EQ(request.size(), 130u);
    size_t before = rig.hostPackets(serial).size();
    EXPECT_EQ(qUSBSendRequest(&h, u8(request), int(request.size()), rig.err), 130) << rig.err;
    ASSERT_TRUE(usbtest::waitUntil([&] { return rig.simLogged(serial + " request GET /big.txt"); }));
    std::vector<Bytes> sent = rig.hostPackets(serial);
    ASSERT_EQ(sent.size(), before + 3);
    EXPECT_EQ(sent[before], dataPacket(0x08, request.substr(0, 62)));
    EXPECT_EQ(sent[before + 1], dataPacket(0x08, request.substr(62, 62)));
    EXPECT_EQ(sent[before + 2], dataPacket(0x08, request.substr(124)));
    // The same packet spelled out, as a check that does not rest on dataPacket: 08, then 6 << 2 =
    // 18, the last six bytes of the request, and the padding header 00 d8.
    EXPECT_EQ(usbtest::hex(sent[before + 2]).substr(0, 20), "081878200d0a0d0a00d8");

    std::string reply = readReply(&h, rig.err);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 9), "\r\n\r\n01234");

    // The device has ended its side after the reply, so the request can take no more data.
    EXPECT_EQ(qUSBSendRequest(&h, u8("more"), 4, rig.err), QERR_IO);
    EXPECT_TRUE(taggedText(rig.err, "Connection closed")) << rig.err;

    // The device closed first: the host's close goes out and nobody waits.
    before = rig.hostPackets(serial).size();
    EXPECT_EQ(qUSBClose(&h, rig.err), 0) << rig.err;
    ASSERT_TRUE(usbtest::waitUntil([&] { return rig.hostPackets(serial).size() == before + 1; }));
    sent = rig.hostPackets(serial);
    // A close is a stream without data: 10 00, then a padding header for the 60 bytes left, 60 <<
    // 2 = F0.
    EXPECT_EQ(sent.back(), packet("10 00 00 F0"));
    EXPECT_EQ(rig.ioState(serial), Q_IO_IDLE);
    EXPECT_EQ(h.kind, Q_REQUEST_CLOSED);

    // Closing a closed handle succeeds and sends nothing to wait for; the log line is its only
    // trace here.
    EXPECT_EQ(qUSBClose(&h, rig.err), 0);
    EXPECT_EQ(countLogged("qUsb double-close"), 1);
}

TEST(DeviceRequests, OneRequestAtATime)
{
    DeviceRig rig;
    const std::string serial = "SIMBUSY1-00001";
    rig.plugAndStart(serial, "name=busy");
    // The logical name may become known later than the serial, so the lookup by name has to
    // succeed before a request can use it.
    ASSERT_TRUE(rig.pumpUntil([&] { return qUSBFindDevice("busy", Q_FIND_BY_NAME) != nullptr; }));

    qRequestHandle first, second;
    ASSERT_EQ(qUSBStartRequest(&first, "busy", rig.err), 0) << "by logical name: " << rig.err;
    // The name and the serial lead to the same device, so the second request meets the first one.
    EXPECT_EQ(qUSBStartRequest(&second, serial.c_str(), rig.err), QERR_BUSY);
    EXPECT_TRUE(taggedText(rig.err, "Device busy")) << rig.err;

    // The library's own requests wait for the device, running the event
    // pump, and give up after 2000 ms.
    runClockFast(50);
    qRequestHandle own;
    std::string request = "GET /api.json \r\n\r\n";
    EXPECT_EQ(qApiUsbRequest(&own, DeviceRig::ref(serial), u8(request), int(request.size()), nullptr, nullptr, rig.err),
              QERR_BUSY);

    EXPECT_EQ(qUSBClose(&first, rig.err), 0) << rig.err;
    ASSERT_EQ(qUSBStartRequest(&second, serial.c_str(), rig.err), 0) << rig.err;
    // The device now has a request open through the second handle. The first handle must not be
    // able to write into it, though both name the same device.
    EXPECT_EQ(qUSBSendRequest(&first, u8("x"), 1, rig.err), QERR_NO_DEVICE) << "a stale handle reaches nothing";
    EXPECT_TRUE(taggedText(rig.err, "Device not found")) << rig.err;
    EXPECT_EQ(qUSBClose(&second, rig.err), 0) << rig.err;
    EXPECT_EQ(qUSBStartRequest(&second, "NOSUCHDV-00001", rig.err), QERR_NO_DEVICE);
}

TEST(DeviceRequests, CloseWaitsForTheDevicesAnswerAndRestartsASilentDevice)
{
    struct Case {
        int silent;
        int rc;
        int ioState;
    } cases[] = {{0, 0, Q_IO_IDLE}, {1, QERR_IO, Q_IO_ERROR}};
    DeviceRig rig;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.silent ? "silent device" : "answering device");
        // Each case gets a device of its own, so the error state that one case leaves behind
        // cannot reach another.
        std::string serial = "SIMCLOS" + std::to_string(c.silent) + "-00001";
        rig.plugAndStart(serial);
        rig.sim("fault serial=" + serial + " no-close-answer=" + std::to_string(c.silent));
        qRequestHandle h;
        ASSERT_EQ(qUSBStartRequest(&h, serial.c_str(), rig.err), 0) << rig.err;
        // A request the device is still reading: its side stays open.
        ASSERT_EQ(qUSBSendRequest(&h, u8("GET /api.json"), 13, rig.err), 13) << rig.err;

        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(qUSBClose(&h, rig.err), c.rc) << rig.err;
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(usbtest::waitUntil([&] { return rig.simLogged(serial + " close from host"); }));
        EXPECT_EQ(rig.hostPackets(serial).back(), packet("10 00 00 F0"));
        EXPECT_EQ(rig.ioState(serial), c.ioState);
        if (!c.silent) {
            EXPECT_TRUE(rig.simLogged(serial + " close from host, answered"));
            continue;
        }
        // The library counts the wait in whole-millisecond ticks: a wait of
        // 100 ticks can take a fraction of a millisecond less.
        EXPECT_GE(waited, std::chrono::milliseconds(100 - 1));
        EXPECT_STREQ(rig.err, "qUSBClose without device ack");
        EXPECT_EQ(countLogged("Error " + serial + "(3) : qUSBClose without device ack\n"), 1) << allLogged();
        EXPECT_EQ(countLogged("qUSBClose without device ack\n"), 2) << "that line and the close's own";
        // The device stays in its error state and refuses new requests with the text of the
        // failure, until the refresh below restarts it.
        EXPECT_EQ(qUSBStartRequest(&h, serial.c_str(), rig.err), QERR_IO);
        EXPECT_STREQ(rig.err, "qUSBClose without device ack");

        // Starting the device may already have reset it, so only the increase counts.
        int resets = rig.simCount(serial + " reset (");
        rig.refresh();
        EXPECT_EQ(rig.simCount(serial + " reset ("), resets + 1) << "restarted";
        EXPECT_EQ(rig.ioState(serial), Q_IO_IDLE);
        // A restart is not a new arrival: the plugged line stays single, and the checks after the
        // loop find one arrival for each of the two devices and no removal.
        EXPECT_EQ(countLogged("Device " + serial + " plugged\n"), 1);
    }
    EXPECT_EQ(snapshot(&Recorded::arrivals).size(), 2u);
    EXPECT_TRUE(snapshot(&Recorded::removals).empty());
}

TEST(DeviceRequests, LibraryRequestForTheSimpleFormIsRewritten)
{
    DeviceRig rig;
    const std::string serial = "SIMSIMP1-00001";
    rig.plugAndStart(serial);
    rig.pumpFor(100);
    // The "&." before the space asks for the simple form. The library drops these two characters
    // before it sends, so the 31 bytes given become 29, and the returned count is that of the
    // bytes sent.
    std::string request = "GET /api/module.json?x=1&. \r\n\r\n";
    qRequestHandle h;
    size_t before = rig.hostPackets(serial).size();
    EXPECT_EQ(qApiUsbRequest(&h, DeviceRig::ref(serial), u8(request), int(request.size()), nullptr, nullptr, rig.err),
              int(request.size()) - 2)
        << rig.err;
    ASSERT_TRUE(usbtest::waitUntil([&] { return rig.hostPackets(serial).size() == before + 1; }));
    std::vector<Bytes> sent = rig.hostPackets(serial);
    EXPECT_EQ(sent.back(), dataPacket(0x08, "GET /api/module.json?x=1 \r\n\r\n"));
    // The length byte follows the rewritten text: 29 << 2 = 0x74.
    EXPECT_EQ(usbtest::hex(sent.back()).substr(0, 4), "0874");
    std::string reply = readReply(&h, rig.err);
    EXPECT_NE(reply.find("\"serialNumber\":\"" + serial + "\""), std::string::npos) << reply;
    EXPECT_EQ(qUSBClose(&h, rig.err), 0) << rig.err;
}

TEST(DeviceRequests, AsynchronousRequestIsCompletedByTheServicePass)
{
    DeviceRig rig;
    const std::string serial = "SIMASYN1-00001";
    rig.plugAndStart(serial);
    rig.pumpFor(100);

    Completion done;
    qRequestHandle h;
    std::string request = "GET /api/module.json \r\n\r\n";
    // With a completion function the call returns 0 instead of a byte count, and the library reads
    // the reply and closes the request. The handle is then of no use for reading.
    ASSERT_EQ(qApiUsbRequest(&h, DeviceRig::ref(serial), u8(request), int(request.size()), completed, &done, rig.err),
              0)
        << rig.err;
    EXPECT_EQ(qUSBReadReply(&h, nullptr, 0, rig.err), QERR_BAD_ARGUMENT);
    EXPECT_TRUE(taggedText(rig.err, "Operation not supported on async IO")) << rig.err;
    EXPECT_EQ(qUSBHasAsyncPending(), 1);
    ASSERT_TRUE(rig.pumpUntil([&] { return done.calls == 1; }));
    EXPECT_EQ(done.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << done.reply;
    EXPECT_NE(done.reply.find("\"serialNumber\":\"" + serial + "\""), std::string::npos);
    EXPECT_EQ(rig.ioState(serial), Q_IO_IDLE);
    EXPECT_EQ(qUSBHasAsyncPending(), 0);
    // The test never closes this request itself, so the close the device sees comes from the
    // library.
    EXPECT_TRUE(usbtest::waitUntil([&] { return rig.simLogged(serial + " close from host"); }));

    // A device that never ends its reply: completed at the deadline with
    // what came so far (nothing here).
    runClockFast(50);
    // The text has no blank line at its end, so the device goes on waiting for the rest of the
    // request and sends no reply.
    ASSERT_EQ(qApiUsbRequest(&h, DeviceRig::ref(serial), u8("GET /api.json"), 13, completed, &done, rig.err), 0);
    ASSERT_TRUE(rig.pumpUntil([&] { return done.calls == 2; }, 3000));
    EXPECT_EQ(done.reply, "");
    EXPECT_EQ(countLogged("Last async request did not complete ("), 1) << allLogged();
    EXPECT_EQ(rig.ioState(serial), Q_IO_IDLE);

    // The library's stop gives a request still open its completion first.
    ASSERT_EQ(qApiUsbRequest(&h, DeviceRig::ref(serial), u8("GET /api.json"), 13, completed, &done, rig.err), 0);
    // The completion writes into done, which is destroyed before rig, so it has to run here while
    // done still exists.
    qApiRelease();
    EXPECT_EQ(done.calls, 3);
    EXPECT_EQ(qApiCtx.load(), nullptr);
}

TEST(DeviceRequests, DeviceLogIsPulledWhenWantedAndPending)
{
    DeviceRig rig;
    const std::string serial = "SIMLOG01-00001";
    rig.plugAndStart(serial);
    int index = DeviceRig::indexOf(serial);
    ASSERT_GE(index, 0);
    qApiContext *ctx = qApiCtx.load();
    // Reads the flags under the slot lock, because the library changes them too.
    auto slotFlags = [&] {
        qLockEnter(&ctx->deviceSlotLock);
        uint32_t f = ctx->deviceSlots[index].flags;
        qLockLeave(&ctx->deviceSlotLock);
        return f;
    };

    // Pending without being wanted: nothing is asked.
    rig.sim("log serial=" + serial + " line=unasked");
    // Gives a pull that should not happen the time to show itself.
    rig.pumpFor(200);
    EXPECT_FALSE(rig.simLogged(serial + " request GET /logs.txt"));

    qLockEnter(&ctx->deviceSlotLock);
    ctx->deviceSlots[index].flags |= 1; // wanted
    qLockLeave(&ctx->deviceSlotLock);
    rig.sim("log serial=" + serial + " line=\"first event\"");
    ASSERT_TRUE(rig.pumpUntil([&] { return snapshot(&Recorded::deviceLog).size() == 2; }));
    EXPECT_TRUE(rig.simLogged(serial + " request GET /logs.txt?pos=0"));
    // The line logged before the log was wanted comes too, since the first pull starts at position
    // 0.
    EXPECT_EQ(snapshot(&Recorded::deviceLog), (std::vector<std::string>{"unasked", "first event"}));
    // The position counts bytes with their line feeds: "unasked" takes 8 and "first event" 12,
    // together 20. The next pull asks from there, so lines already delivered do not come again.
    EXPECT_EQ(ctx->deviceSlots[index].logPosition, 20);
    // Only the wanted bit is left once the pull is finished. The test waits for this because the
    // lines can be delivered before the pending mark is cleared.
    EXPECT_TRUE(rig.pumpUntil([&] { return slotFlags() == 1; })) << slotFlags();

    rig.sim("log serial=" + serial + " line=second");
    ASSERT_TRUE(rig.pumpUntil([&] { return snapshot(&Recorded::deviceLog).size() == 3; }));
    EXPECT_TRUE(rig.simLogged(serial + " request GET /logs.txt?pos=20"));
    EXPECT_EQ(snapshot(&Recorded::deviceLog).back(), "second");
}
