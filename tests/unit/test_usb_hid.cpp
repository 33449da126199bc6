// The HID transport: hardware ids, the listing with its serial cache and
// retries, hidraw discovery over a fake sysfs tree, the single-instance
// guard, and the I/O thread's error and stop rules.
#include "device_rig.h"
#include "net_support.h"
#include "usb_test_support.h"

#include "platform/os_hid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace usbtest;

TEST(HidInstancePath, CutsHardwareIdsIntoNumbers)
{
    struct Case {
        const char *text;
        uint16_t vendor, product, release, mi;
    } cases[] = {
        {"HID\\VID_F055&PID_0042&REV_0100&MI_00", 0xF055, 0x0042, 0x0100, 0},
        {"hid\\vid_f055&pid_0002&rev_0001&mi_03", 0xF055, 0x0002, 0x0001, 3},
        {"HID\\VID_F055&PID_00G2", 0xF055, 0, 0, 0},       // a bad digit gives 0
        {"HID\\VID_F0&PID_1234", 0, 0x1234, 0, 0},         // too few digits
        {"VID_ABCD?PID_0001&MI_01", 0xABCD, 0x0001, 0, 1}, // '?' ends the first token
        {"USB\\PID_0001\\VID_0002", 0x0002, 0x0001, 0, 0}, // any order
        {"", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        uint16_t v = 9, p = 9, r = 9, m = 9;
        EXPECT_EQ(qHidParseInstancePath(c.text, &v, &p, &r, &m), 0);
        EXPECT_EQ(v, c.vendor) << c.text;
        EXPECT_EQ(p, c.product) << c.text;
        EXPECT_EQ(r, c.release) << c.text;
        EXPECT_EQ(m, c.mi) << c.text;
    }
    uint16_t x;
    EXPECT_EQ(qHidParseInstancePath(nullptr, &x, &x, &x, &x), QERR_BAD_ARGUMENT);
}

// ------------------------------------------------------------ listing

namespace {

// A backend whose interfaces and serial answers the test lays out.
struct FakeInterfaces {
    struct Item {
        std::string hardwareId;
        std::string path;
        bool installed;
        int serialResult; // 0: answer serial; else the failure to report
        std::string serial;
    };
    std::vector<Item> items;
    std::map<std::string, int> serialCalls;
};

int fakeList(OsHidBackend *b, OsHidEntry **entries, int *count)
{
    auto *f = static_cast<FakeInterfaces *>(osHidCustomContext(b));
    *entries = new OsHidEntry[f->items.size()]();
    for (size_t i = 0; i < f->items.size(); i++) {
        snprintf((*entries)[i].hardwareId, sizeof(*entries)[i].hardwareId, "%s", f->items[i].hardwareId.c_str());
        snprintf((*entries)[i].path, sizeof(*entries)[i].path, "%s", f->items[i].path.c_str());
        (*entries)[i].installed = f->items[i].installed;
    }
    *count = int(f->items.size());
    return 0;
}

int fakeSerial(OsHidBackend *b, const char *path, char *serial, size_t size)
{
    auto *f = static_cast<FakeInterfaces *>(osHidCustomContext(b));
    f->serialCalls[path]++;
    for (auto &i : f->items) {
        if (i.path == path) {
            if (i.serialResult == 0)
                snprintf(serial, size, "%s", i.serial.c_str());
            return i.serialResult;
        }
    }
    return OS_HID_NO_DEVICE;
}

int noOpen(OsHidBackend *, const char *) { return -ENODEV; }
int noWrite(OsHidBackend *, int, const uint8_t *) { return -EIO; }
int noRead(OsHidBackend *, int, uint8_t *) { return -EIO; }

const OsHidBackendOps fakeOps = {fakeList, fakeSerial, noOpen, noWrite, noRead};

std::set<std::string> listedSerials(std::vector<std::string> *productsOut = nullptr)
{
    qHidInterface *list = nullptr;
    int count = -1;
    char err[Q_ERRMSG_SIZE] = "";
    EXPECT_EQ(qHidListInterfaces(&list, &count, err), 0) << err;
    std::set<std::string> out;
    for (int i = 0; i < count; i++) {
        out.insert(list[i].serial);
        if (productsOut)
            productsOut->push_back(std::string(list[i].serial) + ":" + std::to_string(list[i].product));
    }
    qHidFreeInterfaces(list);
    return out;
}

} // namespace

TEST(HidListing, KeepsTheMakersInstalledInterfacesAndCachesSerials)
{
    UsbLibrary lib;
    ASSERT_EQ(lib.startRc, 0) << lib.startError;
    FakeInterfaces fake;
    const char *vid = "HID\\VID_F055&PID_0042&REV_0100&MI_00";
    fake.items = {
        {vid, "/p/ok", true, 0, "GOODDEV1-00001"},
        {"HID\\VID_046D&PID_C31C&REV_0100&MI_00", "/p/keyboard", true, 0, "KBD"},
        {vid, "/p/notinstalled", false, 0, "NOTINST1-00001"},
        {"HID\\VID_F055&PID_0002&REV_0100&MI_00", "/p/boot", true, 0, "BOOTDEV1-00001"},
        {vid, "/p/silent", true, EAGAIN, ""},
        {vid, "/p/gone", true, OS_HID_NO_DEVICE, ""},
        {vid, "/p/comma", true, 0, "BAD,SERIAL"},
        {vid, "/p/lowfirst", true, 0, "1ABC"},
        {vid, "/p/long", true, 0, "LONGSERIAL-0123456789"}, // 21 characters
    };
    // More than the first array holds, so that it has to grow.
    for (int i = 0; i < 12; i++)
        fake.items.push_back({vid, "/p/many" + std::to_string(i), true, 0, "MANYDEV1-" + std::to_string(10000 + i)});
    qHidUseBackend(lib.ctx, osHidCustomCreate(&fakeOps, &fake));

    std::vector<std::string> products;
    std::set<std::string> first = listedSerials(&products);
    EXPECT_TRUE(first.count("GOODDEV1-00001"));
    EXPECT_TRUE(first.count("BOOTDEV1-00001")) << "bootloader-mode devices are listed";
    EXPECT_EQ(first.size(), 14u) << "keyboard, not installed, unreadable and unusable serials are left out";
    EXPECT_EQ(countLogged("Unable to get serial for /p/silent (11), retrying ("), 16);
    for (int left = 15; left >= 0; left--)
        EXPECT_EQ(countLogged("retrying (" + std::to_string(left) + ")\n"), 1) << left;
    EXPECT_EQ(countLogged("Unable to get serial for /p/silent (11), giving up\n"), 1);
    EXPECT_EQ(countLogged("Unable to open device /p/gone to get serial\n"), 1);
    EXPECT_EQ(countLogged("Unusable serial number on /p/comma"), 1);
    EXPECT_EQ(countLogged("Unusable serial number on /p/lowfirst"), 1);
    EXPECT_EQ(countLogged("Unusable serial number on /p/long"), 1);
    EXPECT_EQ(fake.serialCalls["/p/silent"], 17);

    std::set<std::string> second = listedSerials();
    EXPECT_EQ(second, first);
    EXPECT_EQ(fake.serialCalls["/p/ok"], 1) << "a path seen before keeps its serial without asking the device";
    EXPECT_EQ(fake.serialCalls["/p/many11"], 1);
    EXPECT_EQ(fake.serialCalls["/p/silent"], 34) << "an unreadable serial is tried again at the next listing";

    fake.items[0].path = "/p/ok-other-port";
    fake.items[0].serial = "GOODDEV1-00001";
    listedSerials();
    EXPECT_EQ(fake.serialCalls["/p/ok-other-port"], 1);
}

// ------------------------------------------------------------ hidraw over a fake sysfs

namespace {

class FakeSysfs {
public:
    FakeSysfs()
    {
        char tmpl[] = "/tmp/nhsysfs.XXXXXX";
        root = mkdtemp(tmpl);
        sys = root + "/sys";
        dev = root + "/dev";
        mkdirs(sys + "/class/hidraw");
        mkdirs(dev);
    }
    ~FakeSysfs()
    {
        std::string cmd = "rm -rf '" + root + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // A HID device below a USB interface, with its hidraw node. Returns the
    // HID device's folder.
    std::string add(const std::string &node, const std::string &usbDev, const std::string &hidName,
                    const std::string &uevent, const char *mi, const char *bcd, bool makeNode)
    {
        std::string usb = sys + "/devices/pci0000:00/usb1/" + usbDev;
        std::string iface = usb + "/" + usbDev + ":1.0";
        std::string hid = iface + "/" + hidName;
        mkdirs(hid + "/hidraw/" + node);
        write(usb + "/bcdDevice", bcd);
        write(iface + "/bInterfaceNumber", mi);
        write(hid + "/uevent", uevent);
        symlink("../../", (hid + "/hidraw/" + node + "/device").c_str());
        symlink(
            ("../../devices/pci0000:00/usb1/" + usbDev + "/" + usbDev + ":1.0/" + hidName + "/hidraw/" + node).c_str(),
            (sys + "/class/hidraw/" + node).c_str());
        if (makeNode) {
            EXPECT_EQ(mkfifo((dev + "/" + node).c_str(), 0600), 0);
        }
        return hid;
    }

    std::string root, sys, dev;

private:
    static void mkdirs(const std::string &path)
    {
        std::string cmd = "mkdir -p '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    static void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
};

std::string realPath(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : "";
}

} // namespace

TEST(HidrawBackend, FindsInterfacesThroughSysfs)
{
    FakeSysfs fs;
    std::string maker = fs.add("hidraw0", "1-1", "0003:F055:0042.0001",
                               "DRIVER=hid-generic\nHID_ID=0003:0000F055:00000042\nHID_NAME=Maker\n"
                               "HID_PHYS=usb-0000:00:14.0-1/input0\nHID_UNIQ=HIDRAW01-00001\n",
                               "00\n", "0102\n", true);
    fs.add("hidraw1", "1-2", "0003:046D:C31C.0002", "HID_ID=0003:0000046D:0000C31C\nHID_UNIQ=\n", "01\n", "4900\n",
           true);
    fs.add("hidraw2", "1-3", "0005:F055:0042.0003", "HID_ID=0005:0000F055:00000042\nHID_UNIQ=BT\n", "00\n", "0100\n",
           true);
    std::string noNode = fs.add("hidraw3", "1-4", "0003:F055:0002.0004",
                                "HID_ID=0003:0000F055:00000002\nHID_UNIQ=BOOT0001-00001\n", "00\n", "0001\n", false);

    OsHidBackend *b = osHidHidrawCreate(fs.sys.c_str(), fs.dev.c_str());
    OsHidEntry *entries = nullptr;
    int count = 0;
    ASSERT_EQ(osHidList(b, &entries, &count), 0);
    std::map<std::string, OsHidEntry> byPath;
    for (int i = 0; i < count; i++)
        byPath[entries[i].path] = entries[i];
    osHidFreeEntries(entries);
    ASSERT_EQ(byPath.size(), 3u) << "the Bluetooth HID device is not on USB";
    const OsHidEntry &m = byPath[realPath(maker)];
    EXPECT_STREQ(m.hardwareId, "HID\\VID_F055&PID_0042&REV_0102&MI_00");
    EXPECT_TRUE(m.installed);
    EXPECT_FALSE(byPath[realPath(noNode)].installed) << "no device node: not installed";

    char serial[40];
    EXPECT_EQ(osHidReadSerial(b, m.path, serial, sizeof serial), 0);
    EXPECT_STREQ(serial, "HIDRAW01-00001");
    std::string keyboard;
    for (auto &e : byPath)
        if (strstr(e.second.hardwareId, "046D"))
            keyboard = e.first;
    EXPECT_EQ(osHidReadSerial(b, keyboard.c_str(), serial, sizeof serial), ENODATA);
    EXPECT_EQ(osHidReadSerial(b, (fs.root + "/nothing").c_str(), serial, sizeof serial), OS_HID_NO_DEVICE);

    // The node is a FIFO here, so a report written comes back as input:
    // the 65-byte write with report id 0 reads back as the 64-byte packet.
    int err = 0;
    OsHidDevice *d = osHidOpen(b, m.path, &err);
    ASSERT_NE(d, nullptr) << strerror(err);
    uint8_t report[65] = {0};
    for (int i = 1; i < 65; i++)
        report[i] = uint8_t(i);
    EXPECT_EQ(osHidWrite(d, report), 1);
    EXPECT_EQ(osHidWait(d, nullptr, false, 1000) & OS_HID_READABLE, OS_HID_READABLE);
    uint8_t packetIn[64];
    EXPECT_EQ(osHidRead(d, packetIn), 1);
    EXPECT_EQ(memcmp(packetIn, report + 1, 64), 0);
    EXPECT_EQ(osHidRead(d, packetIn), 0);
    osHidClose(d);
    EXPECT_EQ(osHidOpen(b, noNode.c_str(), &err), nullptr);
    osHidBackendDestroy(b);

    // And through the library's listing.
    UsbLibrary lib;
    qHidUseBackend(lib.ctx, osHidHidrawCreate(fs.sys.c_str(), fs.dev.c_str()));
    qHidInterface *list = nullptr;
    char errbuf[Q_ERRMSG_SIZE];
    ASSERT_EQ(qHidListInterfaces(&list, &count, errbuf), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0].serial, "HIDRAW01-00001");
    EXPECT_EQ(list[0].vendor, 0xF055);
    EXPECT_EQ(list[0].product, 0x0042);
    EXPECT_EQ(list[0].interfaceNumber, 0);
    qHidFreeInterfaces(list);
}

TEST(HidrawBackend, NoHidrawSupportMeansNoDevices)
{
    OsHidBackend *b = osHidHidrawCreate("/nonexistent-sys", "/nonexistent-dev");
    OsHidEntry *entries = nullptr;
    int count = -1;
    EXPECT_EQ(osHidList(b, &entries, &count), 0);
    EXPECT_EQ(count, 0);
    osHidBackendDestroy(b);
}

// ------------------------------------------------------------ single-instance guard

namespace {

// Starts the transport in a child process; returns what it answered (or
// 99 when the child did not run to the end).
int startInChild(const char *simFolder, std::string *text)
{
    int pipeFd[2];
    EXPECT_EQ(pipe(pipeFd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFd[0]);
        setenv("NODEHARBOR_USB_SIM", simFolder, 1);
        auto *ctx = new qApiContext();
        char err[Q_ERRMSG_SIZE] = "";
        int rc = qHidStartup(ctx, err);
        ssize_t w = write(pipeFd[1], err, strlen(err));
        (void)w;
        _exit(rc < 0 ? -rc : 0);
    }
    close(pipeFd[1]);
    char buf[Q_ERRMSG_SIZE] = "";
    ssize_t n = read(pipeFd[0], buf, sizeof buf - 1);
    close(pipeFd[0]);
    *text = n > 0 ? std::string(buf, size_t(n)) : "";
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? -WEXITSTATUS(status) : 99;
}

} // namespace

TEST(HidGuard, SecondProcessOnTheSameDevicesIsRefused)
{
    UsbLibrary lib;
    ASSERT_EQ(lib.startRc, 0) << lib.startError;
    std::string text;
    EXPECT_EQ(startInChild(lib.folder.c_str(), &text), QERR_IN_USE);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(Another process is already using qAPI \(qpkt_win:\d+\))")))
        << text;
    // The same folder named another way is the same set of devices.
    EXPECT_EQ(startInChild((lib.folder + "/.").c_str(), &text), QERR_IN_USE);

    char other[] = "/tmp/nhusb-other.XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    EXPECT_EQ(startInChild(other, &text), 0) << "another folder of simulated devices has its own guard: " << text;
    rmdir(other);
}

// ------------------------------------------------------------ I/O thread

TEST(HidIo, WritesReportsWithReportIdZeroAndQueuesWhatArrives)
{
    UsbLibrary lib;
    ScriptedPeer peer(lib.folder, "IODEVICE-00001");
    qUSBDevice *dev = lib.deviceFor("IODEVICE-00001");
    ASSERT_NE(dev, nullptr);
    char err[Q_ERRMSG_SIZE] = "";
    ASSERT_EQ(qHidStartIO(&dev->hid, err), 0) << err;
    static std::atomic<int> hooks{0};
    lib.ctx->onUsbActivity = [] { hooks++; };
    for (int i = 0; i < 3; i++) {
        qUSBPacket p = usbPacket(packet("08 04 41"));
        p.data[3] = uint8_t(i);
        EXPECT_EQ(qUSBSendPacket(&dev->hid, &p, err), 0) << err;
    }
    ASSERT_TRUE(waitUntil([&] { return peer.receivedCount() == 3; }));
    for (int size : peer.reportSizes())
        EXPECT_EQ(size, 65);
    EXPECT_EQ(peer.received()[2], packet("08 04 41 02"));
    EXPECT_GE(hooks.load(), 3);

    int activity = hooks.load();
    peer.send(packet("09 08 01 02"));
    ASSERT_TRUE(waitUntil([&] { return queuedCount(&dev->hid.rxQueue) == 1; }));
    // The I/O thread queues the packet first and tells of it after.
    EXPECT_TRUE(osEventWait(lib.ctx->usbEvent, 2000));
    EXPECT_TRUE(waitUntil([&] { return hooks.load() > activity; }));
    qPacketNode *node = nullptr;
    EXPECT_EQ(qPacketQueuePop(&dev->hid.rxQueue, &node, err), 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Bytes(node->packet.data, node->packet.data + 64), packet("09 08 01 02"));
    qPacketNodeFree(node);
    lib.ctx->onUsbActivity = nullptr;
    qHidStopIO(&dev->hid);
    EXPECT_EQ(dev->hid.io, nullptr);
    qUSBDeviceFree(dev);
}

TEST(HidIo, DeviceThatGoesAwayLeavesAnErrorInTheReceiveQueue)
{
    UsbLibrary lib;
    auto peer = std::make_unique<ScriptedPeer>(lib.folder, "GONEDEV1-00001");
    qUSBDevice *dev = lib.deviceFor("GONEDEV1-00001");
    ASSERT_NE(dev, nullptr);
    char err[Q_ERRMSG_SIZE] = "";
    ASSERT_EQ(qHidStartIO(&dev->hid, err), 0);
    ASSERT_TRUE(peer->waitConnected());
    peer->sendRaw(Bytes(10, 0x55)); // a report of the wrong size: the connection is reopened
    ASSERT_TRUE(waitUntil([&] { return countLogged("USB read from GONEDEV1-00001 failed (Message too long)") == 1; }));
    peer->unplug();
    ASSERT_TRUE(waitUntil([&] { return qPacketQueueError(&dev->hid.rxQueue) != 0; }));
    qPacketNode *node = nullptr;
    EXPECT_EQ(qPacketQueuePop(&dev->hid.rxQueue, &node, err), QERR_IO);
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(GONEDEV1-00001:0\(qpkt_win:\d+\): \(\d+\).+)"))) << err;
    EXPECT_TRUE(waitUntil([&] { return dev->hid.ioThread.state.load() == Q_THREAD_ENDED; }));
    EXPECT_EQ(queuedCount(&dev->hid.rxQueue), 0) << "the malformed report never reached the queue";
    qHidStopIO(&dev->hid);
    qUSBDeviceFree(dev);
}

TEST(HidIo, DeviceGoneBeforeItsThreadOpensItFailsSendsAtOnce)
{
    UsbLibrary lib;
    auto peer = std::make_unique<ScriptedPeer>(lib.folder, "GONEDEV2-00001");
    qUSBDevice *dev = lib.deviceFor("GONEDEV2-00001");
    ASSERT_NE(dev, nullptr);
    peer->unplug();
    char err[Q_ERRMSG_SIZE] = "";
    ASSERT_EQ(qHidStartIO(&dev->hid, err), 0) << err;
    qUSBPacket p = usbPacket(packet("00 f9 09 02 01"));
    // The open's failure, not a send that waited for nothing.
    EXPECT_EQ(qUSBSendPacket(&dev->hid, &p, err), QERR_IO);
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(GONEDEV2-00001:0\(qpkt_win:\d+\): \(\d+\).+)"))) << err;
    qHidStopIO(&dev->hid);
    qUSBDeviceFree(dev);
}

TEST(HidIo, SendTimesOutWhenTheDeviceStopsReading)
{
    UsbLibrary lib;
    ScriptedPeer peer(lib.folder, "DEAFDEV1-00001");
    qUSBDevice *dev = lib.deviceFor("DEAFDEV1-00001");
    ASSERT_NE(dev, nullptr);
    char err[Q_ERRMSG_SIZE] = "";
    ASSERT_EQ(qHidStartIO(&dev->hid, err), 0);
    ASSERT_TRUE(peer.waitConnected());
    peer.setReading(false);
    int rc = 0, sent = 0;
    // The library's clock runs fast: its 5 s pass in about one real second.
    devtest::runClockFast(20);
    uint64_t start = osMonotonicMs();
    while (sent < 500) {
        qUSBPacket p = usbPacket(packet("08 04 41"));
        rc = qUSBSendPacket(&dev->hid, &p, err);
        if (rc != 0)
            break;
        sent++;
    }
    uint64_t waited = osMonotonicMs() - start;
    devtest::runClockFast(1);
    EXPECT_EQ(rc, QERR_TIMED_OUT);
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(Unable to send packet to the device \(qstream:\d+\))"))) << err;
    EXPECT_GE(waited, 5000u);
    EXPECT_LT(sent, 500);
    peer.setReading(true);
    qHidStopIO(&dev->hid);
    qUSBDeviceFree(dev);
}

namespace {

// A backend whose writes hang until the test lets them go, to stand for a
// device that does not let go of its writer.
struct StuckDevice {
    int peerFd = -1;
    std::atomic<int> writes{0};
    std::atomic<bool> writeReturned{false};
    std::mutex lock;
    std::condition_variable released;
    bool letGo = false;
    void release()
    {
        std::lock_guard<std::mutex> g(lock);
        letGo = true;
        released.notify_all();
    }
    // As new, for a test run again in the same process.
    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        peerFd = -1;
        writes = 0;
        writeReturned = false;
        letGo = false;
    }
};
StuckDevice stuck;

int stuckOpen(OsHidBackend *, const char *)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return -errno;
    stuck.peerFd = sv[1];
    return sv[0];
}
int stuckWrite(OsHidBackend *, int, const uint8_t *)
{
    stuck.writes++;
    std::unique_lock<std::mutex> g(stuck.lock);
    stuck.released.wait(g, [] { return stuck.letGo; });
    stuck.writeReturned = true;
    return 1;
}
int stuckRead(OsHidBackend *, int fd, uint8_t *out)
{
    ssize_t n = recv(fd, out, 64, MSG_DONTWAIT);
    return n == 64 ? 1 : 0;
}
const OsHidBackendOps stuckOps = {fakeList, fakeSerial, stuckOpen, stuckWrite, stuckRead};

} // namespace

TEST(HidIo, StoppingAThreadThatDoesNotReactGivesUpOnItAfterItsGraceTime)
{
    stuck.reset();
    UsbLibrary lib;
    FakeInterfaces none;
    qHidUseBackend(lib.ctx, osHidCustomCreate(&stuckOps, &none));
    qHidInterface hid{};
    qStrCopy(hid.serial, sizeof hid.serial, "STUCKDEV-00001");
    qStrCopy(hid.path, sizeof hid.path, "/stuck");
    char err[Q_ERRMSG_SIZE] = "";
    ASSERT_EQ(qHidStartIO(&hid, err), 0) << err;
    qUSBPacket p = usbPacket(packet("08 04 41"));
    qPacketQueuePush(&hid.txQueue, &p, nullptr);
    osHidWakerSet(hid.sendEvent);
    ASSERT_TRUE(waitUntil([] { return stuck.writes.load() == 1; }));
    auto start = std::chrono::steady_clock::now();
    qHidStopIO(&hid);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The stop waited its grace time, then returned while the thread was
    // still inside the hanging write: it gave up on it rather than wait.
    EXPECT_GE(seconds, 2.9);
    EXPECT_FALSE(stuck.writeReturned.load());
    EXPECT_EQ(countLogged("USB IO thread of STUCKDEV-00001 does not stop, left behind"), 1);
    EXPECT_EQ(hid.io, nullptr);
    // Once the write lets go, the thread that was left behind finishes on
    // its own and cleans up after itself without touching the interface.
    stuck.release();
    EXPECT_TRUE(waitUntil([] { return countLogged("USB IO thread of STUCKDEV-00001 ended late") == 1; }, 10000));
    close(stuck.peerFd);
}

// ------------------------------------------------------------ queued sends

TEST(HidIo, QueuedSendsReachTheDeviceInOrderAndDoNotWakeTheSender)
{
    UsbLibrary lib;
    ScriptedPeer peer(lib.folder, "QUEUEDEV-00001");
    qUSBDevice *dev = lib.deviceFor("QUEUEDEV-00001");
    ASSERT_NE(dev, nullptr);
    char err[Q_ERRMSG_SIZE] = "";
    ASSERT_EQ(qHidStartIO(&dev->hid, err), 0) << err;
    ASSERT_TRUE(peer.waitConnected());
    static std::atomic<int> hooks{0};
    hooks = 0;
    lib.ctx->onUsbActivity = [] { hooks++; };
    // Far more than the queue holds: the sender is held back at its limit
    // and goes on as the I/O thread writes, losing and reordering nothing.
    constexpr int COUNT = 5 * Q_USB_TX_QUEUE_MAX;
    for (int i = 0; i < COUNT; i++) {
        qUSBPacket p = usbPacket(packet("08 08 51"));
        p.data[3] = uint8_t(i);
        ASSERT_EQ(qUSBQueuePacket(&dev->hid, &p, err), 0) << err;
        EXPECT_LE(queuedCount(&dev->hid.txQueue), Q_USB_TX_QUEUE_MAX);
    }
    EXPECT_EQ(qUSBWaitSent(&dev->hid, err), 0) << err;
    EXPECT_EQ(queuedCount(&dev->hid.txQueue), 0);
    EXPECT_EQ(hooks.load(), 0) << "a queued packet does not wake the library's user";
    ASSERT_TRUE(waitUntil([&] { return peer.receivedCount() == size_t(COUNT); }));
    auto got = peer.received();
    for (int i = 0; i < COUNT; i++)
        EXPECT_EQ(got[size_t(i)][3], uint8_t(i)) << "packet " << i;
    lib.ctx->onUsbActivity = nullptr;
    qHidStopIO(&dev->hid);
    qUSBDeviceFree(dev);
}

namespace {

// A device over the read end of a pipe: never writable, readable when the
// test writes a byte. Writes answer writeResult and are recorded; a read
// that finds the byte can be held until the test lets it go.
struct PipeDevice {
    int writeResult = 1;
    int credits = -1; // writes taken before the device is full (-1: any number)
    bool holdReads = false;
    int writeEnd = -1;
    std::mutex lock;
    std::condition_variable changed;
    bool inRead = false;
    bool readReleased = false;
    std::vector<Bytes> written;
    int writes = 0;

    void releaseRead()
    {
        std::lock_guard<std::mutex> g(lock);
        readReleased = true;
        changed.notify_all();
    }
    bool reading()
    {
        std::lock_guard<std::mutex> g(lock);
        return inRead;
    }
    ~PipeDevice()
    {
        if (writeEnd >= 0)
            close(writeEnd);
    }
};

PipeDevice &pipeOf(OsHidBackend *b) { return *static_cast<PipeDevice *>(osHidCustomContext(b)); }

int pipeOpen(OsHidBackend *b, const char *)
{
    PipeDevice &d = pipeOf(b);
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return -errno;
    std::lock_guard<std::mutex> g(d.lock);
    if (d.writeEnd >= 0)
        close(d.writeEnd); // a reopen: the earlier read end is closed already
    d.writeEnd = fds[1];
    return fds[0];
}
int pipeWrite(OsHidBackend *b, int, const uint8_t *report)
{
    PipeDevice &d = pipeOf(b);
    std::lock_guard<std::mutex> g(d.lock);
    d.writes++;
    if (d.writeResult == 1 && d.credits == 0)
        return 0;
    if (d.writeResult == 1 && d.credits > 0)
        d.credits--;
    if (d.writeResult == 1)
        d.written.emplace_back(report + 1, report + 65);
    return d.writeResult;
}
int pipeRead(OsHidBackend *b, int fd, uint8_t *)
{
    PipeDevice &d = pipeOf(b);
    uint8_t byte;
    if (read(fd, &byte, 1) != 1 || !d.holdReads)
        return 0;
    std::unique_lock<std::mutex> g(d.lock);
    d.inRead = true;
    d.changed.wait(g, [&] { return d.readReleased; });
    return 0;
}
int pipeList(OsHidBackend *, OsHidEntry **entries, int *count)
{
    *entries = nullptr;
    *count = 0;
    return 0;
}
int pipeSerial(OsHidBackend *, const char *, char *, size_t) { return OS_HID_NO_DEVICE; }
const OsHidBackendOps pipeOps = {pipeList, pipeSerial, pipeOpen, pipeWrite, pipeRead};

void startPipeIo(UsbLibrary &lib, PipeDevice &device, qHidInterface *hid)
{
    qHidUseBackend(lib.ctx, osHidCustomCreate(&pipeOps, &device));
    qStrCopy(hid->serial, sizeof hid->serial, "PIPEDEV1-00001");
    qStrCopy(hid->path, sizeof hid->path, "/pipe");
    char err[Q_ERRMSG_SIZE] = "";
    ASSERT_EQ(qHidStartIO(hid, err), 0) << err;
}

} // namespace

TEST(HidIo, AQueuedPacketThatCannotBeWrittenReachesTheSenderAndTheReader)
{
    // What the sender once learned by waiting for its write, it now learns
    // at its next push or at the next pop of the reply: -7 with the text it
    // always had, for a device that takes nothing for the send time (the
    // clock is moved on instead of waiting) and for a failed write.
    struct Case {
        const char *what;
        int writeResult;
        const char *logged;
    } cases[] = {
        {"a device that takes nothing", 0, nullptr},
        {"a write that fails, also on the reopened device", -EPIPE, "USB write to PIPEDEV1-00001 failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UsbLibrary lib;
        PipeDevice device;
        device.writeResult = c.writeResult;
        qHidInterface hid{};
        startPipeIo(lib, device, &hid);
        char err[Q_ERRMSG_SIZE] = "";
        qUSBPacket p = usbPacket(packet("08 04 41"));
        EXPECT_EQ(qUSBQueuePacket(&hid, &p, err), 0) << "queued without waiting for its write";
        ASSERT_TRUE(waitUntil([&] {
            if (c.writeResult == 0) {
                nettest::advanceClockMs(5000);
                osHidWakerSet(hid.sendEvent); // the thread looks at its clock again
            }
            return qPacketQueueError(&hid.rxQueue) != 0;
        }));
        qPacketNode *node = nullptr;
        EXPECT_EQ(qPacketQueuePop(&hid.rxQueue, &node, err), QERR_TIMED_OUT);
        EXPECT_TRUE(std::regex_match(err, std::regex(R"(Unable to send packet to the device \(qstream:\d+\))"))) << err;
        err[0] = 0;
        EXPECT_EQ(qUSBQueuePacket(&hid, &p, err), QERR_TIMED_OUT);
        EXPECT_TRUE(std::regex_match(err, std::regex(R"(Unable to send packet to the device \(qstream:\d+\))"))) << err;
        if (c.logged) {
            EXPECT_EQ(countLogged(c.logged), 1) << allLogged();
        }
        qHidStopIO(&hid);
        nettest::resetClock();
    }
}

TEST(HidIo, PacketsQueuedBeforeAStopAreStillWritten)
{
    // The thread is held inside a read while packets are queued and the
    // stop is asked for: it leaves its loop without another turn, and what
    // its senders queued (a request's close, say) must still go out.
    UsbLibrary lib;
    PipeDevice device;
    device.holdReads = true;
    qHidInterface hid{};
    startPipeIo(lib, device, &hid);
    {
        std::lock_guard<std::mutex> g(device.lock);
        ASSERT_EQ(write(device.writeEnd, "r", 1), 1);
    }
    ASSERT_TRUE(waitUntil([&] { return device.reading(); }));
    char err[Q_ERRMSG_SIZE] = "";
    for (int i = 0; i < 3; i++) {
        qUSBPacket p = usbPacket(packet("10 00 00 F0"));
        p.data[5] = uint8_t(i);
        ASSERT_EQ(qUSBQueuePacket(&hid, &p, err), 0) << err;
    }
    std::thread stopper([&] { qHidStopIO(&hid); });
    ASSERT_TRUE(waitUntil([&] { return hid.ioThread.state.load() != Q_THREAD_RUNNING; }));
    device.releaseRead();
    stopper.join();
    std::lock_guard<std::mutex> g(device.lock);
    ASSERT_EQ(device.written.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(device.written[size_t(i)][5], uint8_t(i));
}

TEST(HidIo, ASlowDeviceThatKeepsTakingPacketsHoldsItsSenderBackWithoutFailingIt)
{
    // The device takes one packet every 0.7 s: eight queued packets need
    // longer than the send time, yet the device never goes the send time
    // without taking one, so neither the wait for room nor the wait for
    // all to be written may fail.
    constexpr int PACE_MS = 700;
    UsbLibrary lib;
    PipeDevice device;
    device.credits = 0;
    qHidInterface hid{};
    startPipeIo(lib, device, &hid);
    char err[Q_ERRMSG_SIZE] = "";
    for (int i = 0; i < Q_USB_TX_QUEUE_MAX; i++) {
        qUSBPacket p = usbPacket(packet("08 04 41"));
        p.data[3] = uint8_t(i);
        ASSERT_EQ(qUSBQueuePacket(&hid, &p, err), 0) << err;
    }
    // The pacer's wait is the device's pace; it ends at once when the test
    // is done rather than after one more pace.
    std::mutex paceLock;
    std::condition_variable paceStop;
    bool done = false;
    std::thread pacer([&] {
        std::unique_lock<std::mutex> pg(paceLock);
        while (!paceStop.wait_for(pg, std::chrono::milliseconds(PACE_MS), [&] { return done; })) {
            {
                std::lock_guard<std::mutex> g(device.lock);
                device.credits++;
            }
            osHidWakerSet(hid.sendEvent); // the device is writable again
        }
    });
    qUSBPacket last = usbPacket(packet("08 04 41"));
    last.data[3] = Q_USB_TX_QUEUE_MAX;
    EXPECT_EQ(qUSBQueuePacket(&hid, &last, err), 0) << err;
    {
        std::lock_guard<std::mutex> g(device.lock);
        EXPECT_LE(device.written.size(), size_t(Q_USB_TX_QUEUE_MAX / 2))
            << "the sender goes on once there is room, not once the queue has drained";
    }
    EXPECT_EQ(qUSBWaitSent(&hid, err), 0) << err;
    EXPECT_EQ(queuedCount(&hid.txQueue), 0);
    {
        std::lock_guard<std::mutex> pg(paceLock);
        done = true;
    }
    paceStop.notify_all();
    pacer.join();
    EXPECT_EQ(qPacketQueueError(&hid.rxQueue), 0);
    qHidStopIO(&hid);
    std::lock_guard<std::mutex> g(device.lock);
    ASSERT_EQ(device.written.size(), size_t(Q_USB_TX_QUEUE_MAX + 1));
    for (int i = 0; i <= Q_USB_TX_QUEUE_MAX; i++)
        EXPECT_EQ(device.written[size_t(i)][3], uint8_t(i));
}

namespace {

// Spins (or yields) until txQueue is empty; false after 5 s.
bool waitForEmpty(qHidInterface *hid, bool yield)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (queuedCount(&hid->txQueue) != 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        if (yield)
            std::this_thread::yield();
    }
    return true;
}

} // namespace

TEST(HidIo, APacketQueuedWhileTheThreadIsBusyOrAsleepIsAlwaysWritten)
{
    // Senders set the waker only while the I/O thread waits: a packet
    // queued while it is still busy with the one before must be found
    // before it waits again. The sender queues the next packet the moment
    // the queue is empty, that is while the thread is on its way from its
    // write to its wait (spinning or yielding, every other round), and now
    // and then only after the thread is asleep.
    // A lost wake-up leaves a packet unwritten and the wait for it fails.
    constexpr int ROUNDS = 20000;
    UsbLibrary lib;
    PipeDevice device;
    qHidInterface hid{};
    startPipeIo(lib, device, &hid);
    char err[Q_ERRMSG_SIZE] = "";
    for (int round = 0; round < ROUNDS; round++) {
        if (round % 64 == 0) {
            ASSERT_EQ(qUSBWaitSent(&hid, err), 0) << "round " << round << ": " << err;
        } else {
            ASSERT_TRUE(waitForEmpty(&hid, round % 2 == 1)) << "round " << round << ": a packet was left unwritten";
        }
        qUSBPacket p = usbPacket(packet("08 04 41"));
        p.data[3] = uint8_t(round >> 8);
        p.data[4] = uint8_t(round);
        ASSERT_EQ(qUSBQueuePacket(&hid, &p, err), 0) << err;
    }
    ASSERT_EQ(qUSBWaitSent(&hid, err), 0) << err;
    qHidStopIO(&hid);
    std::lock_guard<std::mutex> g(device.lock);
    ASSERT_EQ(device.written.size(), size_t(ROUNDS));
    for (int i = 0; i < ROUNDS; i++)
        ASSERT_EQ(device.written[size_t(i)][3] << 8 | device.written[size_t(i)][4], i & 0xFFFF) << "packet " << i;
}
