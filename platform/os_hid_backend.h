// What the HID backends share inside the platform layer; not for callers
// outside it (they use os_hid.h).
#pragma once

#include "platform/os_hid.h"

#include <vector>

struct OsHidBackend {
    const OsHidBackendOps *ops;
    void *context;   // custom backends
    char root[256];  // hidraw: the sysfs root; simulated: the folder
    char root2[256]; // hidraw: the device-node folder
};

// Allocates a backend record with both roots copied (null: empty).
OsHidBackend *osHidBackendNew(const OsHidBackendOps *ops, const char *root, const char *root2);

// Writes the entry's hardware id, "HID\VID_vvvv&PID_pppp&REV_rrrr&MI_mm"
// (upper-case hexadecimal), from the interface's numbers.
void osHidSetHardwareId(OsHidEntry *entry, unsigned vendor, unsigned product, unsigned release, unsigned mi);

// Ends a backend's list call: the entries found as a new array in *entries
// (freed by osHidFreeEntries) and their count in *count, both left as they
// are when none was found. 0.
int osHidHandOutEntries(const std::vector<OsHidEntry> &found, OsHidEntry **entries, int *count);
