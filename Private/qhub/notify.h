// The hub's notification stream: one 8192-byte ring of text lines that
// every change the hub learns about is written into, and the serving of
// those lines to each stream client from its own absolute position.
//
// All writers and the server run on the main thread; the ring has its own
// lock so that positions read from other threads stay consistent.
#pragma once

#include "httpsupport/httpreq.h"
#include "oslib/hub_limits.h"
#include "qapi/qapi.h"

#include <atomic>
#include <cstdint>

// Room a client needs for its greeting ("QN01@" + 10 digits + "\n\n" and slack).
constexpr uint16_t NOTIF_GREETING_ROOM = 19;

// notifFlags of a stream client.
enum : uint8_t {
    NOTIF_F_GREETED = 1,
    NOTIF_F_LIMITED = 2,
};

// Empties the ring and sets the total to 0 (hub start-up; tests).
void hubNotifyInit();
// Bytes ever written into the ring (wraps at 2^32).
uint32_t notificationTotal();
// The ring itself (set up on first use). Its lock guards the contents and
// the total together: take it around notifStreamWindow and reads that must
// agree with it.
qFifo *notificationRing();

// The library's raw callbacks.
void hubRawNotificationCallback(const qNotificationRecord *record);
void hubTimedReportCallback(qDeviceHandle device, const uint8_t *data, int length);
void hubTimedReportV2Callback(qDeviceHandle device, const uint8_t *data, int length);

// Ring offset (*offset) and count of the whole lines to send to a client,
// at most n bytes; moves an overwritten client forward (and clears its
// greeting flag). Caller holds the ring lock.
uint16_t notifStreamWindow(HttpReq *client, uint16_t n, uint16_t *offset);
// Same, taking the ring lock itself; the offset is dropped.
uint16_t notifStreamWindowLocked(HttpReq *client, uint16_t n);
// One turn of a stream client: REQ_STEP_AGAIN keep serving, REQ_STEP_DONE
// the stream is complete.
int notifStreamServe(HttpReq *client);

// Notifications of the hub's own module: 1 when a record was pushed, 0 for
// an unsupported kind.
int hubNotifyOwnModule(int kind);
// Pushes the changes marked in the hub's own functions; returns 0.
int hubNotifyOwnFunctions();

// The bits of the hub's own notifications still to emit
// (pendingOwnNotifications, apitree.h) are raised by the code of its
// attributes: 0x01 name and beacon, 0x02 product name, 0x04 kind 9, 0x08
// firmware, 0x10 log, 0x20 function changes, 0x80 configuration.
// One main-loop pass over them in their fixed order (0x01, 0x02, 0x08,
// 0x04, 0x20, 0x10, 0x80); a push that is refused keeps its bit and stops
// the pass. push (null: hubNotifyOwnModule) is the seam for tests.
void hubPushOwnNotifications(int (*push)(int kind) = nullptr);

// ---------------------------------------------------------------- seams
// What the stream needs from the callback engine and the hub's own module,
// which live elsewhere. The engine's flags word (callbackStateFlags) and
// state are in callback.h, its per-device change bitmaps in mqtt.h.

// One of the hub's own functions as the change walk sees it.
enum OwnFunctionFlags : uint8_t {
    OWN_BASE_TYPE = 0x03,           // bits 0-1: the base type, a qYellowKind
    OWN_DESCRIPTION_CHANGED = 0x10, // its logical name or id changed
    OWN_VALUE_CHANGED = 0x20,
    OWN_BINARY_VALUE = 0x40,
};

struct OwnFunctionView {
    const char *functionId; // empty: the node is skipped
    const char *logicalName;
    uint8_t flags;    // OwnFunctionFlags
    bool binaryKind1; // the class's bit in the per-class value-kind mask
    uint8_t value[6]; // the published value
};

struct OwnModuleAccess {
    const char *(*logicalName)();
    int (*beacon)();
    const char *(*firmware)();
    int (*functionCount)();
    // Fills the view of the node at that chain position; false past the end.
    bool (*function)(int index, OwnFunctionView *view);
    void (*clearFlags)(int index, uint8_t bits);
    // Registers the node again in the yellow pages.
    void (*registerFunction)(int index);
};

// What other modules plug in; the defaults (all null) describe an idle
// engine and a module without functions.
struct NotifyHooks {
    // The callback engine's value ring, fed by timed reports while it
    // publishes (its state, callbackGetState, is CB_MQTT_PUBLISH).
    void (*valueRingPush)(int deviceIndex, int functionIndex, int kind, uint32_t base, const uint8_t *bytes, int count,
                          uint32_t *result);
    OwnModuleAccess ownModule;
};
extern NotifyHooks notifyHooks;

// Installs the stream's hooks in the HTTP server (and the special pages'
// dispatcher, whose not.zqb body waits while the stream step serves it).
void hubNotifyInstallHttpHooks();
