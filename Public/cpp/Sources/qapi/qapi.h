// The library context: all of the library's state in one record reached
// through qApiCtx, its start and stop, the callback slots through which it
// hands events to the host, and the entry points the host's loop drives.
#pragma once

#include "qtcp.h"
#include "qutil.h"

#include <atomic>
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

struct qDeviceSlot {
    qHashRef serial; // 255 (the empty text) when no device holds the index
    uint32_t flags;  // bit 0 log wanted, bit 1 log pending, bit 2 log pull running
    int32_t logPosition;
    uint64_t timeRefMs;
    uint64_t durationMs;
};

struct qApiContext {
    qLock deviceListLock;
    qLock eventLock;
    OsEvent *usbEvent;
    std::atomic<qUsbActivityHook> onUsbActivity;
    qLock deviceSlotLock;
    qDeviceSlot deviceSlots[256];
    qLock registrationLock;
    std::atomic<uint32_t> detectFlags;
    int32_t nextDeviceNumber;
    qUSBDevice *usbDevices;
    qLock requestLock;
    int32_t requestCounter;
    qHub *hubs[Q_MAX_HUBS];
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
// Stops the library; nothing happens when it is not started.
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
void qApiSetBeaconChangeCallback(qBeaconCallback cb);
void qApiSetDeviceConfigChangeCallback(qDeviceCallback cb);
void qApiSetDeviceRemovalCallback(qDeviceCallback cb);
void qApiSetFunctionValueCallback(qFunctionValueCallback cb);
void qApiSetTimedReportCallback(qTimedReportCallback cb);
void qApiSetHubDiscoveredCallback(qHubDiscoveredCallback cb);
// Stored directly into a started context, without a lock.
void qApiSetUsbActivityHook(qUsbActivityHook hook);

// One device-list update; without force it gives up (0) when another update
// runs. Returns 0 or the first error.
int qApiRefreshDevices(bool force, char *errbuf);
// One event-handling pass unless another thread runs one; 0, or -1 when the
// library is not started.
int qApiPumpEvents(char *errbuf);
// "2.0.45343" and "May 28 2021 12:10:13"; returns 0x200.
int qApiVersionInfo(const char **version, const char **date);
// 0, -1 not started, -2 bad handle or null info, -4 unknown device.
int qApiDescribeDevice(qDeviceHandle device, qDeviceInfo *info);
