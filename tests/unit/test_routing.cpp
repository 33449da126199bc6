// Device request routing against simulated devices: slots given on
// arrival (with the arrival and removal lines of the notification stream),
// device paths, a request through a slot with its reply read line by line,
// one request per device, and a removal while a request is open that must
// not let the old request reach the device that takes the slot next.
#include "device_rig.h"
#include "qhub/notify.h"
#include "qhub/routing.h"

#include <gtest/gtest.h>

#include <string>

using namespace devtest;

namespace {

// Drives the proxy slots with simulated devices. A plugged device reaches a slot through the
// arrival callback, a path then finds that slot, and opening it gives a ticket that the write,
// pump, read and close calls take along with the slot number. The ticket ties a call to one
// request, so a slot that has changed hands does not answer its old owner. Slots and the
// notification ring are global and are set up again for each test, and the rig has to be pumped
// for a device to make progress. The generation test calls the arrival and removal callbacks
// itself, with no device plugged in.
class Routing : public ::testing::Test {
protected:
    void SetUp() override
    {
        rig = std::make_unique<DeviceRig>();
        // The ring and the slots are made ready before the callbacks are registered, so no arrival
        // can land in what the test before left.
        hubNotifyInit();
        proxySlotsReset();
        qApiSetRawNotificationCallback(hubRawNotificationCallback);
        qApiSetDeviceArrivalCallback(hubDeviceArrivalCallback);
        qApiSetDeviceRemovalCallback(hubDeviceRemovalCallback);
    }
    void TearDown() override { rig.reset(); }

    // Peeks from offset 0 and takes nothing out, so the same lines can be searched for again on a
    // later round.
    std::string ring()
    {
        std::string out(qFifoUsedBytes(notificationRing()), '\0');
        qFifoPeek(notificationRing(), out.data(), uint16_t(out.size()), 0);
        return out;
    }
    // PROXY_NONE when the path leads to no device. Paths are given without a leading '/'.
    uint16_t slotOf(const std::string &path)
    {
        char *rest = nullptr;
        return proxySlotFromUrl(path.c_str(), &rest);
    }
    // The device counts as gone once its removal line is in the ring. A failed ASSERT leaves only
    // this helper, and the test that called it goes on.
    void unplug(const std::string &serial)
    {
        rig->sim("unplug serial=" + serial);
        ASSERT_TRUE(rig->pumpUntil([&] {
            rig->refresh();
            // The comma before the serial and the line feed at the end tie the match to one whole
            // field and to the 0 of a removal.
            return ring().find("," + serial + ",0\n") != std::string::npos;
        }));
    }
    // Pumps the slot until the reply is complete; the reply bytes.
    std::string runRequest(uint16_t slot, uint32_t ticket, const std::string &request)
    {
        // The request must go in with one write, as nothing here sends a remainder.
        EXPECT_EQ(proxySlotWrite(slot, ticket, request.data(), uint16_t(request.size())), int(request.size()));
        std::string reply;
        bool done = rig->pumpUntil([&] {
            ProxyPumpResult rc = proxySlotPump(slot, ticket);
            char buf[256];
            int n;
            // Drained before the result is looked at: the pump that reports the end may have
            // brought the last bytes, and they would be missing from the reply.
            while ((n = proxySlotRead(slot, ticket, buf, sizeof buf)) > 0)
                reply.append(buf, size_t(n));
            return rc == PROXY_PUMP_ENDED;
        });
        EXPECT_TRUE(done) << reply;
        return reply;
    }
    std::unique_ptr<DeviceRig> rig;
};

TEST_F(Routing, ArrivalGivesASlotThatPathsFind)
{
    const std::string serial = "SIMROUT1-00001";
    rig->plugAndStart(serial, "name=bench");
    // Waits for the name and not just for the slot, because the byName row below needs it.
    ASSERT_TRUE(rig->pumpUntil([&] { return slotOf("byName/bench") != PROXY_NONE; }));
    EXPECT_NE(ring().find("QN012NODEHBR2-0000000000," + serial + ",1\n"), std::string::npos) << ring();
    uint16_t slot = slotOf("bySerial/" + serial + "/api.json");
    ASSERT_EQ(slot, 0);
    // The rows without a slot show that names and serials are not mixed up, that the prefix must
    // match up to its '/', and that a longer text is not cut down to a serial it starts with.
    struct Case {
        std::string path;
        uint16_t slot;
        std::string rest;
    } cases[] = {
        {"bySerial/" + serial + "/api.json", 0, "/api.json"},
        {"bySerial/" + serial, 0, ""},
        {"byName/bench/api/module.json?x=1", 0, "/api/module.json?x=1"},
        {"bySerial/bench/api.json", PROXY_NONE, ""},
        {"byName/" + serial + "/api.json", PROXY_NONE, ""},
        {"bySerialX/" + serial + "/api.json", PROXY_NONE, ""},
        {"bySerial" + serial, PROXY_NONE, ""},
        {"bySerial/NOSUCHDV-00001/api.json", PROXY_NONE, ""},
        {"bySerial/" + serial + "-much-too-long/api", PROXY_NONE, ""},
        {"api.json", PROXY_NONE, ""},
    };
    for (const Case &c : cases) {
        char *rest = nullptr;
        EXPECT_EQ(proxySlotFromUrl(c.path.c_str(), &rest), c.slot) << c.path;
        // Without a slot, rest may still be the null it started as, and a string must not be built
        // from that.
        if (c.slot != PROXY_NONE) {
            EXPECT_EQ(std::string(rest), c.rest) << c.path;
        }
    }
}

TEST_F(Routing, RequestThroughASlotOneAtATime)
{
    const std::string serial = "SIMROUT2-00001";
    rig->plugAndStart(serial);
    rig->pumpFor(200);
    uint16_t slot = slotOf("bySerial/" + serial);
    ASSERT_NE(slot, PROXY_NONE);
    uint32_t ticket = 0, other = 0;
    ASSERT_EQ(proxySlotOpen(slot, &ticket), PROXY_OPENED);
    EXPECT_EQ(proxySlotOpen(slot, &other), PROXY_OPEN_BUSY) << "busy while the first is open";
    EXPECT_EQ(proxySlots[slot]->state, uint32_t(PROXY_BUSY));

    // The plain form a device gets: no HTTP version, just a space after the path, then CR LF
    // twice.
    std::string request = "GET /big.txt?size=700 \r\n\r\n";
    ASSERT_EQ(proxySlotWrite(slot, ticket, request.data(), uint16_t(request.size())), int(request.size()));
    // The header lines come one at a time with their CR LF.
    std::string status;
    ASSERT_TRUE(rig->pumpUntil([&] {
        proxySlotPump(slot, ticket);
        char line[64];
        int n = proxySlotReadLine(slot, ticket, line, sizeof line);
        // Stays empty on each round until a whole line has come, since the line read then gives 0.
        status.assign(line, size_t(n));
        return n > 0;
    }));
    EXPECT_EQ(status, "HTTP/1.1 200 OK\r\n");
    std::string rest;
    ASSERT_TRUE(rig->pumpUntil([&] {
        // The plain read goes on where the line read stopped, so rest collects the remaining
        // header lines and the body together.
        ProxyPumpResult rc = proxySlotPump(slot, ticket);
        char buf[100];
        int n;
        while ((n = proxySlotRead(slot, ticket, buf, sizeof buf)) > 0)
            rest.append(buf, size_t(n));
        return rc == PROXY_PUMP_ENDED;
    }));
    // The body is the last 700 bytes, so counting back from the end finds its first byte without
    // parsing the header.
    EXPECT_EQ(rest.substr(rest.size() - 700, 10), "0123456789") << rest.substr(0, 80);

    proxySlotClose(slot, ticket);
    EXPECT_EQ(proxySlots[slot]->state, uint32_t(PROXY_IDLE));
    ASSERT_EQ(proxySlotOpen(slot, &other), PROXY_OPENED);
    // A new open gives a new ticket, or the closed request's owner could still act on this one.
    EXPECT_NE(other, ticket);
    proxySlotClose(slot, other);
    // PROXY_NONE fails and does not read as busy, as there is no request whose end could be waited
    // for.
    EXPECT_EQ(proxySlotOpen(PROXY_NONE, &other), PROXY_OPEN_FAILED);
}

TEST_F(Routing, ReadLineTakesWholeLinesOnly)
{
    const std::string serial = "SIMROUT3-00001";
    rig->plugAndStart(serial);
    rig->pumpFor(100);
    uint16_t slot = slotOf("bySerial/" + serial);
    uint32_t ticket = 0;
    // No request is sent; the slot is opened only to get a ticket the line read accepts.
    ASSERT_EQ(proxySlotOpen(slot, &ticket), PROXY_OPENED);
    struct Case {
        const char *what;
        std::string fifo;
        // The buffer size the function is told. In the row that cuts, 30 bytes are waiting, 10 are
        // taken and 20 stay for the next read.
        uint16_t n;
        std::string line;
        // A try that finds no line takes nothing: "abc\ndef" leaves all 7 bytes.
        size_t left;
    } cases[] = {
        {"CR CR LF", "\r\r\nX", 64, "\r\r\n", 1},
        {"a lone LF is no line", "abc\ndef", 64, "", 7},
        {"cut to the caller's buffer", std::string(28, 'h') + "\r\n", 10, std::string(10, 'h'), 20},
        {"one byte", "\r", 64, "", 1},
    };
    // Filled by hand in place of the device, so that exactly the bytes of the row are waiting.
    qFifo *f = &proxySlots[slot]->fromDevice;
    for (const Case &c : cases) {
        qFifoClear(f);
        qFifoPut(f, c.fifo.data(), uint16_t(c.fifo.size()));
        char out[64];
        int n = proxySlotReadLine(slot, ticket, out, c.n);
        EXPECT_EQ(std::string(out, size_t(n)), c.line) << c.what;
        EXPECT_EQ(qFifoUsedBytes(f), c.left) << c.what;
    }
    // The last row leaves its CR behind, which must not pass for a reply.
    qFifoClear(f);
    proxySlotClose(slot, ticket);
}

TEST_F(Routing, RemovedDevicesRequestCannotReachTheNextDevice)
{
    const std::string first = "SIMROUT4-00001", second = "SIMROUT5-00001";
    rig->plugAndStart(first);
    rig->pumpFor(100);
    uint16_t slot = slotOf("bySerial/" + first);
    ASSERT_EQ(slot, 0);
    uint32_t old = 0;
    ASSERT_EQ(proxySlotOpen(slot, &old), PROXY_OPENED);

    unplug(first);
    EXPECT_EQ(proxySlots[slot]->state, uint32_t(PROXY_ABSENT));
    EXPECT_EQ(slotOf("bySerial/" + first), PROXY_NONE);
    EXPECT_EQ(proxySlotPump(slot, old), PROXY_PUMP_GONE) << "the old request reads as its device gone";

    rig->plugAndStart(second);
    rig->pumpFor(100);
    // The rest of the test depends on this: the old ticket now goes with a slot number that leads
    // to another device.
    ASSERT_EQ(slotOf("bySerial/" + second), slot) << "the freed slot is reused";
    uint32_t fresh = 0;
    ASSERT_EQ(proxySlotOpen(slot, &fresh), PROXY_OPENED);
    // The old owner's calls reach nothing of the new request.
    EXPECT_EQ(proxySlotTxFree(slot, old), 0);
    EXPECT_EQ(proxySlotWrite(slot, old, "GET /x \r\n\r\n", 11), 0);
    EXPECT_EQ(proxySlotPump(slot, old), PROXY_PUMP_GONE);
    // The slot remembers the ticket of the request that lost its device until the owner closes it.
    EXPECT_EQ(proxySlots[slot]->orphanTicket, old);
    // The old owner still has to close its request, and that may clear only the orphan mark. A
    // close that went by slot number alone would end the new owner's request.
    proxySlotClose(slot, old);
    EXPECT_EQ(proxySlots[slot]->orphanTicket, 0u) << "the orphaned request was closed by its owner";
    EXPECT_EQ(proxySlots[slot]->state, uint32_t(PROXY_BUSY));
    EXPECT_TRUE(proxySlotTicketValid(slot, fresh));

    // A full exchange shows that the refused write left no bytes in front of the new request.
    std::string reply = runRequest(slot, fresh, "GET /big.txt?size=5 \r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    proxySlotClose(slot, fresh);
    EXPECT_EQ(proxySlots[slot]->state, uint32_t(PROXY_IDLE));
}

// A device on a flaky cable comes and goes all day into the same slot:
// the slot's count of arrivals must never come back to an old device's,
// or a link kept from then would reach the device there now.
TEST_F(Routing, ASlotsGenerationNeverComesBack)
{
    qHashRef serial = qHashInternBytes("SIMROUT6-00001", 14, 0);
    ASSERT_GE(serial, 0);
    hubDeviceArrivalCallback(qDeviceHandle(serial));
    ASSERT_NE(proxySlots[0], nullptr);
    uint64_t first = proxySlotGeneration(0);
    ASSERT_NE(first, 0u);
    uint64_t last = first;
    for (int i = 0; i < 1100; i++) {
        hubDeviceRemovalCallback(qDeviceHandle(serial));
        EXPECT_EQ(proxySlotGeneration(0), 0u) << "an empty slot names no device";
        hubDeviceArrivalCallback(qDeviceHandle(serial));
        uint64_t now = proxySlotGeneration(0);
        // Greater and not merely different: a count that only grows cannot come back to an earlier
        // device's value. The message says i + 2 because the first arrival came before the loop.
        ASSERT_GT(now, last) << "arrival " << i + 2;
        last = now;
    }
    EXPECT_NE(last, first);
}

} // namespace

#include "qfs/osfile.h"

#include <fstream>

namespace {

TEST_F(Routing, WebRootPagesAreServedInsteadOfTheDevice)
{
    const std::string serial = "SIMROUT6-00001";
    rig->plugAndStart(serial);
    rig->pumpFor(100);
    char tmpl[] = "/tmp/nhroot.XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::ofstream(root + "/index.html") << "<html></html>";
    // Static, like the array below, so that the path stays valid after the test returns if the
    // file layer still points to it.
    static std::string rootText;
    rootText = root;
    static const char *roots[] = {rootText.c_str()};
    OsFileInit(roots, 1, nullptr), OsFileInstallHttpHooks();
    struct Case {
        bool webRoots;
        std::string file;
        // False when the page comes from the web root. The path then gives PROXY_NONE although the
        // device is plugged in.
        bool device;
    } cases[] = {
        {false, "/index.html", true},
        {true, "/index.html", false},
        {true, "/missing.html", true},
        {true, "/api.json", true},
    };
    for (const Case &c : cases) {
        // The switch is not tied to a slot or a rig, so it is turned off again after the loop for
        // the tests that follow.
        proxySetWebRoots(c.webRoots);
        uint16_t slot = slotOf("bySerial/" + serial + c.file);
        EXPECT_EQ(slot != PROXY_NONE, c.device) << c.webRoots << c.file;
    }
    proxySetWebRoots(false);
    std::string cmd = "rm -rf '" + root + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

} // namespace
