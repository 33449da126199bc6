// Real devices through Linux hidraw. sysfs tells what each /dev/hidrawN
// is: <sys>/class/hidraw/hidrawN/device is the HID device, whose uevent
// holds HID_ID (bus, vendor, product) and HID_UNIQ (the serial number);
// its parent is the USB interface (bInterfaceNumber) and the parent of
// that the USB device (bcdDevice).
//
// The path of an interface is the HID device's own sysfs folder. The
// kernel gives every plug a new HID device, so a serial remembered for a
// path can never belong to another device that later took the same
// /dev/hidrawN.
#include "platform/os_hid_backend.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned HID_BUS_USB = 0x0003;

// The value of "KEY=" in a uevent file, or empty. False when the file
// cannot be read.
bool ueventValue(const std::string &file, const char *key, std::string *value)
{
    value->clear();
    FILE *f = fopen(file.c_str(), "re");
    if (!f)
        return false;
    char line[512];
    size_t keyLen = strlen(key);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, key, keyLen) == 0 && line[keyLen] == '=') {
            char *v = line + keyLen + 1;
            v[strcspn(v, "\r\n")] = 0;
            *value = v;
            break;
        }
    }
    fclose(f);
    return true;
}

// A sysfs attribute holding a hexadecimal number ("00\n", "0100\n"); 0
// when missing or not a number.
unsigned hexAttribute(const std::string &file)
{
    FILE *f = fopen(file.c_str(), "re");
    if (!f)
        return 0;
    char text[32] = {};
    unsigned value = 0;
    if (fgets(text, sizeof text, f)) {
        char *end = nullptr;
        unsigned long v = strtoul(text, &end, 16);
        if (end != text && (*end == 0 || *end == '\n') && v <= 0xFFFF)
            value = unsigned(v);
    }
    fclose(f);
    return value;
}

std::string parentOf(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool parseHidId(const std::string &text, unsigned *bus, unsigned *vendor, unsigned *product)
{
    // "0003:0000F055:00000042"
    char extra;
    return sscanf(text.c_str(), "%x:%x:%x%c", bus, vendor, product, &extra) == 3;
}

int hidrawList(OsHidBackend *b, OsHidEntry **entries, int *count)
{
    std::string classDir = std::string(b->root) + "/class/hidraw";
    DIR *dir = opendir(classDir.c_str());
    if (!dir)
        return 0; // no hidraw support loaded: simply no devices
    std::vector<OsHidEntry> found;
    while (dirent *e = readdir(dir)) {
        if (strncmp(e->d_name, "hidraw", 6) != 0)
            continue;
        std::string link = classDir + "/" + e->d_name + "/device";
        char real[PATH_MAX];
        if (!realpath(link.c_str(), real))
            continue;
        std::string hidDev = real;
        std::string id;
        unsigned bus = 0, vendor = 0, product = 0;
        if (!ueventValue(hidDev + "/uevent", "HID_ID", &id) || !parseHidId(id, &bus, &vendor, &product))
            continue;
        if (bus != HID_BUS_USB || vendor > 0xFFFF || product > 0xFFFF)
            continue;
        std::string usbInterface = parentOf(hidDev);
        unsigned mi = hexAttribute(usbInterface + "/bInterfaceNumber");
        unsigned release = hexAttribute(parentOf(usbInterface) + "/bcdDevice");
        OsHidEntry entry{};
        osHidSetHardwareId(&entry, vendor, product, release, mi & 0xFF);
        if (hidDev.size() >= sizeof entry.path)
            continue;
        memcpy(entry.path, hidDev.c_str(), hidDev.size() + 1);
        std::string node = std::string(b->root2) + "/" + e->d_name;
        entry.installed = access(node.c_str(), F_OK) == 0;
        found.push_back(entry);
    }
    closedir(dir);
    return osHidHandOutEntries(found, entries, count);
}

int hidrawReadSerial(OsHidBackend *, const char *path, char *serial, size_t size)
{
    std::string uniq;
    if (!ueventValue(std::string(path) + "/uevent", "HID_UNIQ", &uniq))
        return OS_HID_NO_DEVICE;
    if (uniq.empty())
        return ENODATA;
    snprintf(serial, size, "%s", uniq.c_str());
    return 0;
}

// The hidrawN name below the HID device's folder.
bool hidrawNodeName(const char *path, std::string *name)
{
    std::string sub = std::string(path) + "/hidraw";
    DIR *dir = opendir(sub.c_str());
    if (!dir)
        return false;
    bool ok = false;
    while (dirent *e = readdir(dir)) {
        if (strncmp(e->d_name, "hidraw", 6) == 0) {
            *name = e->d_name;
            ok = true;
            break;
        }
    }
    closedir(dir);
    return ok;
}

int hidrawOpen(OsHidBackend *b, const char *path)
{
    std::string name;
    if (!hidrawNodeName(path, &name))
        return -ENODEV;
    std::string node = std::string(b->root2) + "/" + name;
    int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

int hidrawWrite(OsHidBackend *, int fd, const uint8_t report[65])
{
    ssize_t n = write(fd, report, 65);
    if (n == 65)
        return 1;
    if (n < 0)
        return errno == EAGAIN ? 0 : -errno;
    return -EIO;
}

int hidrawRead(OsHidBackend *, int fd, uint8_t packet[64])
{
    for (;;) {
        uint8_t buf[65];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR ? 0 : -errno;
        if (n == 0)
            return -EPIPE;
        // Devices without numbered reports give 64 bytes; a leading report
        // id 0 is accepted too. Reports of other sizes are not ours: skip.
        if (n == 64) {
            memcpy(packet, buf, 64);
            return 1;
        }
        if (n == 65 && buf[0] == 0) {
            memcpy(packet, buf + 1, 64);
            return 1;
        }
    }
}

const OsHidBackendOps hidrawOps = {hidrawList, hidrawReadSerial, hidrawOpen, hidrawWrite, hidrawRead};

} // namespace

OsHidBackend *osHidHidrawCreate(const char *sysRoot, const char *devRoot)
{
    return osHidBackendNew(&hidrawOps, sysRoot, devRoot);
}
