// What the HID backends share inside the platform layer; not for callers
// outside it (they use os_hid.h).
#pragma once

#include "platform/os_hid.h"

struct OsHidBackend {
    const OsHidBackendOps *ops;
    void *context;   // custom backends
    char root[256];  // hidraw: the sysfs root; simulated: the folder
    char root2[256]; // hidraw: the device-node folder
};

// Allocates a backend record with both roots copied (null: empty).
OsHidBackend *osHidBackendNew(const OsHidBackendOps *ops, const char *root, const char *root2);
