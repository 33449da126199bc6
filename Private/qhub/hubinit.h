// The hub as a device of its own, and its settings at start: once, on the
// main thread, after the storage, the channels and the HTTP server are up
// and before the interface list, SSDP and the first device-list update.
//
// hubInit clears the device request slots and the callback engine's
// state, puts the hub in the white pages (device index 0) with its module
// and own functions in the yellow pages, starts the notification ring,
// hands the library its callbacks, applies the defaults, loads the
// settings file through the loopback, lets the command line's ports win,
// commits, and makes the first callback due callbackInitialDelay seconds
// after start.
#pragma once

#include "httpsupport/apitree.h"

#include <atomic>
#include <cstdint>

constexpr int HUB_CLASS_NAME_MAX = 19;

// The class of one of the hub's functions from its id: the first
// character with bit 0x20 cleared, the rest of the id, at most 19
// characters, then trailing characters up to '9' (digits and what comes
// before them) removed. "network" gives "Network", "temperature2"
// "Temperature". out holds HUB_CLASS_NAME_MAX + 1 bytes.
void hubFunctionClassName(const char *functionId, char *out);

// Registers one of the hub's own functions in the yellow pages under its
// class, with the logical name from its block, its base type (flags & 3)
// and index as its function index. The result of qYellowPagesRegister.
int hubRegisterFunction(const ApiNode *node, int index);

// The start-up described above; the ports are the command line's, which
// win over the settings file. No result: a library that cannot be
// started leaves the callbacks unregistered, a missing settings file
// leaves the defaults.
void hubInit(uint16_t httpPort, uint16_t httpsPort);
