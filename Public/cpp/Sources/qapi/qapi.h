// The library context: all of the library's state in one record reached
// through qApiCtx, its start and stop, the callback slots through which it
// hands events to the host, and the entry points the host's loop drives.
//
// Lock order across the library: deviceListLock (the refresh, the stop),
// eventLock (the service pass, and the refresh after deviceListLock; the
// host's loop and qApiPumpEvents only try it for their service pass), then
// registrationLock, then one USB device's own lock, and under those the
// short locks, taken one at a time: the packet queues (under the I/O
// thread's session lock, qpkt_hid.cpp) and FIFOs, interfaceListLock,
// deviceSlotLock, the hash and page locks (which nest only as qhash.h
// orders them). The callback-slot locks (deviceCallbackLock,
// functionCallbackLock) are held while a host callback runs. The host's
// callbacks run under these locks, so the host calls the library only with
// none of the locks held that its callbacks take. The hub client's locks
// come after registrationLock (qhub.h).
#pragma once

#include "qapi/qtcp.h"
#include "qapi/qutil.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef int16_t qHashRef; // reference of an interned text; -1 none
typedef uint8_t qDeviceIndex;
typedef int qDeviceHandle;   // the device serial's qHashRef
typedef int qFunctionHandle; // serial ref low 16 bits, function id ref high 16 bits

enum : uint32_t {
    Q_DETECT_USB = 1,
    Q_DISCOVER_HUBS = 2,
    Q_GUESS_RESET = 4,
};

struct qNotificationRecord;
struct qUSBDevice;
struct qHub;
struct qHubRequest;
struct qHidInterface;
struct OsHidBackend;

typedef void (*qLogCallback)(const char *line, int length);
typedef void (*qRawNotificationCallback)(const qNotificationRecord *record);
typedef void (*qRawTimedReportCallback)(qDeviceHandle device, const uint8_t *data, int length);
typedef void (*qDeviceLogCallback)(qDeviceHandle device, const char *line);
typedef void (*qDeviceCallback)(qDeviceHandle device);
typedef void (*qBeaconCallback)(qDeviceHandle device, int beacon);
typedef void (*qFunctionValueCallback)(qFunctionHandle function, const char *value);
typedef void (*qTimedReportCallback)(qFunctionHandle function, double timeSec, const uint8_t *data, int length,
                                     double durationSec);
typedef void (*qHubDiscoveredCallback)(const char *serial, const char *url);
typedef void (*qUsbActivityHook)();

constexpr int Q_MAX_HUBS = 32;

// The device index that stands for "unknown" (compact notifications, child
// maps, a hub's index on its own bus).
constexpr uint8_t Q_DEVICE_INDEX_UNKNOWN = 255;

// A decoded device notification as onRawNotification receives it. Every
// byte past what the device sent reads zero, so fixed offsets never leave
// the record; text fields are zero-padded and have no terminator when they
// are full.
//
// Full form (first byte 0x40..0x7F): the device's own layout. serial of the
// device concerned, type, then by type: text (a name or function id; in
// type 8 text[19], byte 40, is the base type), data (a logical name, a
// value, the beacon in data[0]), and for type 8 the function index.
//
// Compact form (first byte 0x80 and up): head = 0x80 | value kind << 4 |
// function index, the device index of the device concerned, and the value
// bytes.
struct qNotificationRecord {
    union {
        uint8_t bytes[64];
        struct {
            char serial[20];
            uint8_t type;
            char text[20];
            uint8_t data[20];
            uint8_t functionIndex;
        } full;
        struct {
            uint8_t head;
            uint8_t deviceIndex;
            uint8_t value[6];
        } compact;
    };
};
static_assert(sizeof(qNotificationRecord) == 64, "a notification record is one packet's worth");
static_assert(offsetof(qNotificationRecord, full.type) == 20 && offsetof(qNotificationRecord, full.text) == 21 &&
                  offsetof(qNotificationRecord, full.data) == 41 &&
                  offsetof(qNotificationRecord, full.functionIndex) == 61,
              "the full form keeps the device's offsets");

// Kinds of qRequestHandle.
enum : uint8_t {
    Q_REQUEST_CLOSED = 0,
    Q_REQUEST_USB = 1,
    Q_REQUEST_HUB = 5, // through a network hub (the hub client's own object)
};

// One open request stream to a device (zeroed when a request is opened).
// A USB request is known by its number, which no other request of the run
// shares; it stays in the handle after the close.
struct qRequestHandle {
    uint8_t kind;
    union {
        int32_t requestNumber;   // Q_REQUEST_USB
        qHubRequest *hubRequest; // Q_REQUEST_HUB
    };
};

// Completion of an asynchronous request: the reply bytes received (all of
// them, in one piece) when the device closed its side or the request's
// deadline passed.
typedef void (*qUSBCompletion)(void *context, const uint8_t *reply, int length);

// A device's description (120 bytes).
struct qDeviceInfo {
    uint16_t vendorId;
    uint16_t deviceId; // USB product id
    uint16_t release;
    uint16_t interfaceCount;
    char manufacturer[20];
    char productName[28];
    char serial[20];
    char logicalName[20];
    char firmware[22];
    uint8_t beacon;
};
static_assert(sizeof(qDeviceInfo) == 120, "qDeviceInfo is a fixed 120-byte record");

// qDeviceSlot::flags
constexpr uint32_t Q_SLOT_LOG_WANTED = 1;  // the device's log is followed
constexpr uint32_t Q_SLOT_LOG_PENDING = 2; // it has news not pulled yet
constexpr uint32_t Q_SLOT_LOG_RUNNING = 4; // a pull is on its way

struct qDeviceSlot {
    qHashRef serial; // 255 (the empty text) when no device holds the index
    uint32_t flags;  // Q_SLOT_LOG_*
    int32_t logPosition;
    uint64_t timeRefMs;
    uint64_t durationMs;
};

// Request numbers remembered with their device: more than the requests
// that can be open at once (one per device, 128).
constexpr int Q_REQUEST_DEVICE_HINTS = 256;

struct qApiContext {
    qLock deviceListLock;
    qLock eventLock;
    OsEvent *usbEvent;
    std::atomic<qUsbActivityHook> onUsbActivity;
    qLock deviceSlotLock;
    qDeviceSlot deviceSlots[256];
    // Set (after the flags, under deviceSlotLock) when a local device's log
    // has news or a pull of it failed: until then the service pass and the
    // request ends skip the pull, which would cost white-pages walks per
    // device and turn to learn that no log is wanted.
    std::atomic<bool> logPullsDue;
    qLock registrationLock;
    std::atomic<uint32_t> detectFlags;
    int32_t nextDeviceNumber;
    // New records are published at the head once complete and their next
    // link never changes, so a walk needs no lock.
    std::atomic<qUSBDevice *> usbDevices;
    qLock requestLock;
    int32_t requestCounter;
    // The device of each recent request number (by its low bits), so that
    // the steps of a relayed request find their device without walking
    // every device's lock. A hint: the device's own number is checked.
    std::atomic<qUSBDevice *> requestDevices[Q_REQUEST_DEVICE_HINTS];
    // Guards the hub slots for the readers that take a reference on a hub
    // (qhub.h): a leaf lock, held only to read or write a slot and count
    // the reference. Slots are written under registrationLock and this.
    qLock hubTableLock;
    qHub *hubs[Q_MAX_HUBS];
    // Each object holds a reference on its hub while it exists.
    qHubRequest *hubRequests[256];
    std::atomic<qRawNotificationCallback> onRawNotification;
    std::atomic<qRawTimedReportCallback> onRawTimedReport;
    std::atomic<qRawTimedReportCallback> onRawTimedReportV2;
    qLock deviceCallbackLock;
    qLock functionCallbackLock;
    qSsdpClient ssdp;
    std::atomic<qLogCallback> onLog;
    std::atomic<qDeviceLogCallback> onDeviceLog;
    std::atomic<qDeviceCallback> onDeviceArrival;
    std::atomic<qDeviceCallback> onDeviceChange;
    std::atomic<qBeaconCallback> onBeaconChange;
    std::atomic<qDeviceCallback> onDeviceConfigChange;
    std::atomic<qDeviceCallback> onDeviceRemoval;
    std::atomic<qFunctionValueCallback> onFunctionValue;
    std::atomic<qTimedReportCallback> onTimedReport;
    std::atomic<qHubDiscoveredCallback> onHubDiscovered;
    // USB transport state (qpkt_hid): the single-instance guard, the HID
    // backend, and the interfaces of the previous listing, whose serials
    // are not read again while their paths stay the same.
    int instanceGuard;
    qLock interfaceListLock;
    qHidInterface *interfaceCache; // identities only
    int interfaceCacheCount;
    OsHidBackend *hidBackend;
    char hidSimFolder[256];         // empty for real devices
    std::atomic<bool> hidAnnounced; // the backend line was logged
};

// The one context; null while the library is stopped. Published last at
// start, cleared last at stop.
extern std::atomic<qApiContext *> qApiCtx;

// The hub's own serial number (at most 19 characters), written by the host
// before the start and interned at start.
extern char hubSerialNumber[20];

// Starts the library. flags: Q_DETECT_USB, Q_DISCOVER_HUBS. Returns 0 or an
// error code with its text in errbuf ("Api already started" -6 when it
// runs already).
int qApiStartup(uint32_t flags, char *errbuf);
// Stops the library; nothing happens when it is not started. It frees the
// TLS state (qTlsStop): the caller's threads that step TLS sessions (the
// hub's network thread) must have ended.
void qApiRelease();
void qApiTeardown();

// Callback setters: start the library with no flags when it is not started;
// do nothing when it still is not; else store under registrationLock.
void qApiSetLogCallback(qLogCallback cb);
void qApiSetRawNotificationCallback(qRawNotificationCallback cb);
void qApiSetRawTimedReportCallback(qRawTimedReportCallback cb);
void qApiSetRawTimedReportV2Callback(qRawTimedReportCallback cb);
void qApiSetDeviceLogCallback(qDeviceLogCallback cb);
void qApiSetDeviceArrivalCallback(qDeviceCallback cb);
void qApiSetDeviceChangeCallback(qDeviceCallback cb);
// Part of the library's published interface for programs that watch
// beacons; the hub itself reads the beacon from the white pages and sets
// none, so onBeaconChange stays empty there.
void qApiSetBeaconChangeCallback(qBeaconCallback cb);
void qApiSetDeviceConfigChangeCallback(qDeviceCallback cb);
void qApiSetDeviceRemovalCallback(qDeviceCallback cb);
void qApiSetFunctionValueCallback(qFunctionValueCallback cb);
void qApiSetTimedReportCallback(qTimedReportCallback cb);
void qApiSetHubDiscoveredCallback(qHubDiscoveredCallback cb);
// Stored directly into a started context, without a lock. Called (with
// usbEvent set) from a USB I/O thread once per batch of received reports:
// at once when one of them is anything but reply data, else after at most
// a few milliseconds, when more of the reply or its end has come; and on
// the sender's thread after each packet that qUSBSendPacket waited for
// (packets queued without waiting, as the request channel's, call nothing).
void qApiSetUsbActivityHook(qUsbActivityHook hook);

// One device-list update; without force it gives up (0) when another update
// runs. Returns 0 or the first error. With a start budget, it starts the
// arriving devices only for that long (see qApiStartPendingDevices).
int qApiRefreshDevices(bool force, char *errbuf);
// How long a device-list update, or qApiStartPendingDevices, may spend
// starting arriving devices before it leaves the others for the next call
// (at least one device a call); 0, the default, starts them all at once.
// A caller that serves others between calls (the hub's main loop) sets it.
void qApiSetDeviceStartBudget(uint32_t ms);
// True while devices of the last update wait for their start.
bool qApiDeviceStartsPending();
// Starts more of the waiting devices, for the budget's time, and steps on
// the starts under way in the background; gives up at once when a
// device-list update runs. True while more wait.
bool qApiStartPendingDevices();
// Starts a device's handshake on a thread of the device's own, so that
// the waits for its answers (reset, start, readiness) never hold up the
// caller: each update and qApiStartPendingDevices steps such starts on. A
// caller that serves others between calls (the hub's main loop) sets it;
// off by default (an update returns with the devices started).
void qApiSetDeviceStartsInBackground(bool on);
// True while a background start is under way: qApiStartPendingDevices is
// due at each wake-up of the USB activity hook.
bool qApiDeviceStartsUnderWay();
// One event-handling pass unless another thread runs one; 0, or -1 when the
// library is not started.
int qApiPumpEvents(char *errbuf);
// "2.0.45343" and "May 28 2021 12:10:13"; returns 0x200.
int qApiVersionInfo(const char **version, const char **date);
// 0, -1 not started, -2 bad handle or null info, -4 unknown device.
int qApiDescribeDevice(qDeviceHandle device, qDeviceInfo *info);

// ---------------------------------------------------------------- device registration
// Devices enter and leave the white and yellow pages only through these,
// which also call the device callbacks. Names are qHashRef; hub null and
// index Q_DEVICE_INDEX_UNKNOWN for a USB device.

// A device appeared: registered in the white pages with a new index and
// its "module" function in the yellow pages, then onDeviceArrival. A
// device the white pages refuse (no index left, table full) is logged and
// gets neither registration nor arrival.
void qApiDeviceAppeared(qHub *hub, int hubIndex, qHashRef serial, qHashRef logicalName, qHashRef productName,
                        uint16_t productId, qHashRef location, int beacon);
// A device's logical name or beacon may have changed: its white page is
// updated (registered when new); a new name re-registers the "module"
// function and calls onDeviceChange, a new beacon onBeaconChange.
void qApiDeviceUpdated(qHub *hub, int hubIndex, qHashRef serial, qHashRef logicalName, qHashRef location, int beacon);
// A device went away: marked removed, onDeviceRemoval once, and purged
// from both pages as soon as no walk holds them.
void qApiDeviceGone(qHashRef serial);
// As qApiDeviceGone, after giving up the device's hub request object.
void qApiForgetDevice(qHashRef serial);
// 1 when a device known at knownLocation and now reported at newLocation
// by hub is to be taken over by that hub (reported gone first), else 0.
// Never for a USB device.
int qHubOwnsDevice(qHashRef knownLocation, const qHub *hub, qHashRef newLocation);
// The registered hub reached at that location (same host, domain and
// port) with a reference that the caller gives back (qHubRelease), or
// null. The hub's record stays valid while the reference is held, even
// when the hub is removed meanwhile.
qHub *qApiFindHub(qHashRef location);
// Ends and frees every device's request object that goes through hub
// (its unregistration), giving back their references.
void qApiForgetHubRequests(qHub *hub);

// Hands one decoded timed-report entry to onTimedReport (under
// functionCallbackLock), with the times in seconds.
void qApiEmitTimedReport(qFunctionHandle function, uint64_t timeRefMs, uint64_t durationMs, const uint8_t *data,
                         int length);

// Device-log pull: when the device's slot wants a log, has one pending and
// no pull runs, asks the device for it ("GET <root>logs.txt?pos=N").
// 0 (also when there is nothing to do) or an error code.
int qDeviceLogPull(int deviceIndex);
// The same for a device named by serial or logical name (not interned);
// -4 for an unknown device.
int qDeviceLogPullBySerial(const char *serialOrName);
// Whether a local device may have a pull to start (a cheap test for the
// callers of qDeviceLogPullBySerial that run for every device).
bool qDeviceLogPullsDue();
// After a pass that pulled: keeps the mark only while a slot still has a
// pull to start (its device was busy, or the pull failed).
void qDeviceLogReviewDue();
// Completion of a pull: hands each line of an "OK" reply to onDeviceLog
// and keeps the position that follows the reply's last '@'.
void qDeviceLogReceived(void *slot, const uint8_t *reply, int length);

// A request to a USB device. Opens it (waiting up to 2000 ms, running the
// event pump, while the device is busy), writes the request (a request of
// 10 to 512 bytes ending "&. \r\n\r\n" ends " \r\n\r\n" instead), and then
// either returns the number of bytes written (no completion: the caller
// reads and closes) or 0 with the completion installed, which the service
// pass calls with the reply. Negative error codes with their text.
int qApiUsbRequest(qRequestHandle *handle, qHashRef serial, const uint8_t *request, int length,
                   qUSBCompletion completion, void *context, char *errbuf);
// A request to a device behind a network hub. The caller holds a
// reference on hub (qApiFindHub), or is the registration's own user of
// it (the hub's thread). "Device not found" (-4) for a device without a
// white page, "hub %s is not reachable" (-8) for a hub that is not
// connected or has been removed; otherwise the device's request object
// on that hub is begun (qHubRequestBegin).
int qApiHubRequest(qRequestHandle *handle, qHub *hub, qHashRef serial, const uint8_t *request, int length,
                   uint32_t timeoutMs, qUSBCompletion completion, void *context, char *errbuf);
