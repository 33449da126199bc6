// HID interfaces of the maker's devices, from one of two backends behind
// this one header: Linux hidraw for real devices (found through sysfs), or
// simulated devices that a simulator offers as Unix sockets in a folder.
// Above this layer the USB transport is the same for both: it lists
// interfaces, reads their serial numbers, and moves 65-byte output reports
// and 64-byte input reports through an open device that it can poll.
#pragma once

#include <cstddef>
#include <cstdint>

// One HID interface as a backend lists it. hardwareId reads like
// "HID\VID_F055&PID_0042&REV_0100&MI_00"; path names the interface for
// opening and for recognising it again at the next listing.
struct OsHidEntry {
    char hardwareId[128];
    char path[512];
    bool installed; // usable: the device node exists
};

struct OsHidBackend;
struct OsHidDevice;
struct OsHidWaker;

// Operations of a backend. All but list work on one interface path.
struct OsHidBackendOps {
    // Fills a new[]-allocated array (free with osHidFreeEntries). Returns
    // 0, or a positive errno when the backend cannot list at all; a backend
    // with nothing to list gives 0 entries.
    int (*list)(OsHidBackend *backend, OsHidEntry **entries, int *count);
    // Copies the interface's serial number (always terminated). Returns 0,
    // OS_HID_NO_DEVICE when the interface cannot be reached any more, or a
    // positive errno when the serial is not readable yet.
    int (*readSerial)(OsHidBackend *backend, const char *path, char *serial, size_t size);
    // Opens the interface non-blocking. Returns a file descriptor that polls
    // readable when a report can be read, or -errno.
    int (*open)(OsHidBackend *backend, const char *path);
    // Writes one output report (report id, then 64 bytes). Returns 1 when
    // written, 0 when the device cannot take it now, or -errno.
    int (*write)(OsHidBackend *backend, int fd, const uint8_t report[65]);
    // Reads one input report. Returns 1 with the 64 packet bytes, 0 when
    // none is waiting, or -errno (-EPIPE when the device went away,
    // -EMSGSIZE for a report of the wrong size).
    int (*read)(OsHidBackend *backend, int fd, uint8_t packet[64]);
};

// readSerial's answer when the interface cannot be opened or found.
constexpr int OS_HID_NO_DEVICE = -1;

// The hidraw backend over sysRoot (normally "/sys") and devRoot (normally
// "/dev"); tests point both at a fake tree. Never null.
OsHidBackend *osHidHidrawCreate(const char *sysRoot, const char *devRoot);
// The simulated backend over the sockets in folder. Never null.
OsHidBackend *osHidSimulatedCreate(const char *folder);
// A backend made of the caller's operations (tests); ops and context must
// outlive it.
OsHidBackend *osHidCustomCreate(const OsHidBackendOps *ops, void *context);
// The context given to osHidCustomCreate (null for the built-in backends).
void *osHidCustomContext(OsHidBackend *backend);
// Frees a backend; no device opened through it may remain open.
void osHidBackendDestroy(OsHidBackend *backend);

// Lists the backend's interfaces (see OsHidBackendOps::list).
int osHidList(OsHidBackend *backend, OsHidEntry **entries, int *count);
void osHidFreeEntries(OsHidEntry *entries);
// See OsHidBackendOps::readSerial.
int osHidReadSerial(OsHidBackend *backend, const char *path, char *serial, size_t size);

// Opens an interface. Returns null with *err set to a positive errno.
OsHidDevice *osHidOpen(OsHidBackend *backend, const char *path, int *err);
// Closes it; null is ignored.
void osHidClose(OsHidDevice *device);
// See OsHidBackendOps::write and ::read.
int osHidWrite(OsHidDevice *device, const uint8_t report[65]);
int osHidRead(OsHidDevice *device, uint8_t packet[64]);

// What osHidWait saw.
enum : int {
    OS_HID_READABLE = 1, // a report is waiting, or the device hung up (read tells which)
    OS_HID_WRITABLE = 2, // only reported when asked for
    OS_HID_WOKEN = 4,    // the waker was set (and is now clear again)
};

// Waits up to timeoutMs (OS_WAIT_INFINITE: no limit) for the device to
// become readable (or writable, when wantWrite) or for the waker to be set.
// Returns a mask of OS_HID_*, 0 on time-out, or -1 with errno set when the
// wait itself failed.
int osHidWait(OsHidDevice *device, OsHidWaker *waker, bool wantWrite, uint32_t timeoutMs);

// An auto-reset event that osHidWait can wait on together with a device.
// Create never returns null; set may be called from any thread.
OsHidWaker *osHidWakerCreate();
void osHidWakerSet(OsHidWaker *waker);
void osHidWakerDestroy(OsHidWaker *waker);
