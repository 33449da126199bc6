// The library's lock order is at the top of qapi.h.
#include "qapi/qapi.h"
#include "qapi/qlimits.h"

#include "qapi/qhash.h"
#include "qapi/qhub.h"
#include "qapi/qpkt_hid.h"
#include "qapi/qssl.h"
#include "qapi/qstream_list.h"
#include "qapi/qstream_notify.h"
#include "qapi/qtcp.h"

#include <cstdlib>
#include <cstring>
#include <new>

std::atomic<qApiContext *> qApiCtx{nullptr};
char hubSerialNumber[20];

namespace {

const char TAG[] = "qapi";

// Matches the qLockCreate calls in qApiStartup one for one; a lock added there needs its deletion
// here, since both the failed start and the teardown free the context through this.
void freeLocks(qApiContext *ctx)
{
    qLockDelete(&ctx->deviceListLock);
    qLockDelete(&ctx->eventLock);
    qLockDelete(&ctx->registrationLock);
    qLockDelete(&ctx->requestLock);
    qLockDelete(&ctx->deviceCallbackLock);
    qLockDelete(&ctx->functionCallbackLock);
    qLockDelete(&ctx->deviceSlotLock);
    qLockDelete(&ctx->hubTableLock);
}

void freeContext(qApiContext *ctx)
{
    freeLocks(ctx);
    delete ctx;
}

// Undoes the start steps before the TLS layer: the USB transport, the
// hash-table locks, the context.
void stopAfterFailedStart(qApiContext *ctx)
{
    if (ctx->detectFlags & Q_DETECT_USB)
        qHidRelease(ctx);
    qHashFreeLocks();
    freeContext(ctx);
}

} // namespace

// Builds the context privately and publishes it in the last step, so a start that fails halfway
// leaves qApiCtx null and can be tried again. Each failure exit undoes just the steps already
// done, which is why the exits differ; a new step needs its undo in every exit after it.
int qApiStartup(uint32_t flags, char *errbuf)
{
    if (qApiCtx.load())
        return QERR_AT(QERR_BUSY, errbuf, "Api already started", TAG);
    // A runtime whose number conversion is broken would corrupt every value
    // the devices report.
    if (strtod("1", nullptr) != 1.0)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid architecture", TAG);

    // The braces zero the whole record, so the callback slots, the hub table and the device list
    // start out null.
    auto *ctx = new qApiContext{};
    ctx->detectFlags = flags;
    ctx->instanceGuard = -1;
    qLockCreate(&ctx->deviceListLock);
    qLockCreate(&ctx->eventLock);
    qLockCreate(&ctx->registrationLock);
    qLockCreate(&ctx->requestLock);
    qLockCreate(&ctx->deviceCallbackLock);
    qLockCreate(&ctx->functionCallbackLock);
    qLockCreate(&ctx->deviceSlotLock);
    qLockCreate(&ctx->hubTableLock);

    // Zeroed slots would name text reference 0; Q_REF_EMPTY marks an index that no device holds.
    for (qDeviceSlot &slot : ctx->deviceSlots)
        slot.serial = Q_REF_EMPTY;
    qHashSetup();

    ctx->usbDevices = nullptr;
    ctx->nextDeviceNumber = 1;

    if (flags & Q_DETECT_USB) {
        int rc = qHidStartup(ctx, errbuf);
        if (rc < 0) {
            // stopAfterFailedStart does not fit here: with Q_DETECT_USB set it would also release
            // the transport, whose start has just failed.
            qHashFreeLocks();
            freeContext(ctx);
            return rc;
        }
    }

    qUSBInstallDecoders();

    // Sockets need no start on this platform.
    qHubAddressCacheReset();
    int rc = qTlsStartup(errbuf);
    if (rc < 0) {
        stopAfterFailedStart(ctx);
        return rc;
    }
    ctx->usbEvent = osEventCreate(false, false);
    if (flags & Q_DISCOVER_HUBS) {
        // The caller gets QERR_IO whatever negative code the listener's start returned. The TLS
        // layer and the event go first, then the earlier steps.
        if (qSsdpBegin(&ctx->ssdp, qSsdpHubHook, errbuf) < 0) {
            qTlsStop();
            osEventDestroy(ctx->usbEvent);
            stopAfterFailedStart(ctx);
            return QERR_IO;
        }
    }
    // From here on other threads can reach the context, so everything they use must be set up
    // above this line.
    qApiCtx.store(ctx);
    return 0;
}

// Lets asynchronous requests finish, then takes the three outer locks in the library's order and
// holds them while the parts are dismantled, so no refresh or service pass that needs them runs in
// between.
void qApiTeardown()
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    // Asynchronous requests still open get their replies first (each ends
    // by its own 2000 ms deadline at the latest); each registered hub waits
    // for its own requests in flight when it is unregistered.
    uint64_t start = qTickMs();
    while (qUSBHasAsyncPending() && qTickMs() - start < TEARDOWN_ASYNC_WAIT_MS) {
        // Only tried, so that a thread holding the lock cannot keep this loop waiting past its
        // time limit. The wait runs before deviceListLock is taken.
        if (qLockTryEnter(&ctx->eventLock)) {
            qUSBServiceDevices();
            qLockLeave(&ctx->eventLock);
        }
        osSleepMs(TEARDOWN_PASS_MS);
    }
    qLockEnter(&ctx->deviceListLock);
    qLockEnter(&ctx->eventLock);
    // The SSDP listener may be registering a hub: it is stopped before
    // the registration lock is taken.
    qSsdpEnd(&ctx->ssdp);
    qLockEnter(&ctx->registrationLock);
    qHubUnregisterAll();
    if (ctx->detectFlags & Q_DETECT_USB)
        qUSBReleaseAll(); // the devices, then the transport
    qHashFreeLocks();
    qTlsStop();
    osEventDestroy(ctx->usbEvent);
    ctx->usbEvent = nullptr;
    // Cleared while the locks are still held; entry points that load the pointer afterwards find
    // null and return.
    qApiCtx.store(nullptr);
    qLockLeave(&ctx->registrationLock);
    qLockLeave(&ctx->eventLock);
    qLockLeave(&ctx->deviceListLock);
    // The locks are members of the context, so they have to be left before it is deleted.
    freeContext(ctx);
}

void qApiRelease() { qApiTeardown(); }

namespace {

// Starts the library with no flags when needed; returns the context or null.
qApiContext *contextForSetter()
{
    // A setter may be the first call into the library. Flags 0 leave out USB detection and hub
    // discovery, and a qApiStartup that follows is refused as already started until the library is
    // stopped. The error text is dropped: a failed start shows only as a null context.
    if (!qApiCtx.load()) {
        char err[Q_ERRMSG_SIZE];
        qApiStartup(0, err);
    }
    return qApiCtx.load();
}

// One body serves every callback type: slot is a pointer to the atomic member, and cb must convert
// to the type it holds. A null cb empties the slot.
template <typename Slot, typename Fn> void storeCallback(Slot qApiContext::*slot, Fn cb)
{
    qApiContext *ctx = contextForSetter();
    if (!ctx)
        return;
    qLockEnter(&ctx->registrationLock);
    (ctx->*slot).store(cb);
    qLockLeave(&ctx->registrationLock);
}

} // namespace

void qApiSetLogCallback(qLogCallback cb) { storeCallback(&qApiContext::onLog, cb); }
void qApiSetRawNotificationCallback(qRawNotificationCallback cb) { storeCallback(&qApiContext::onRawNotification, cb); }
void qApiSetRawTimedReportCallback(qRawTimedReportCallback cb) { storeCallback(&qApiContext::onRawTimedReport, cb); }
void qApiSetRawTimedReportV2Callback(qRawTimedReportCallback cb)
{
    storeCallback(&qApiContext::onRawTimedReportV2, cb);
}
void qApiSetDeviceLogCallback(qDeviceLogCallback cb) { storeCallback(&qApiContext::onDeviceLog, cb); }
void qApiSetDeviceArrivalCallback(qDeviceCallback cb) { storeCallback(&qApiContext::onDeviceArrival, cb); }
void qApiSetDeviceChangeCallback(qDeviceCallback cb) { storeCallback(&qApiContext::onDeviceChange, cb); }
void qApiSetBeaconChangeCallback(qBeaconCallback cb) { storeCallback(&qApiContext::onBeaconChange, cb); }
void qApiSetDeviceConfigChangeCallback(qDeviceCallback cb) { storeCallback(&qApiContext::onDeviceConfigChange, cb); }
void qApiSetDeviceRemovalCallback(qDeviceCallback cb) { storeCallback(&qApiContext::onDeviceRemoval, cb); }
void qApiSetFunctionValueCallback(qFunctionValueCallback cb) { storeCallback(&qApiContext::onFunctionValue, cb); }
void qApiSetTimedReportCallback(qTimedReportCallback cb) { storeCallback(&qApiContext::onTimedReport, cb); }
void qApiSetHubDiscoveredCallback(qHubDiscoveredCallback cb) { storeCallback(&qApiContext::onHubDiscovered, cb); }

// Unlike the other setters this does not start the library: a hook given while it is stopped is
// dropped. Each start makes a new context, so the hook has to be set again after it.
void qApiSetUsbActivityHook(qUsbActivityHook hook)
{
    if (qApiContext *ctx = qApiCtx.load())
        ctx->onUsbActivity.store(hook);
}

int qApiRefreshDevices(bool force, char *errbuf)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return QERR_AT(QERR_NOT_STARTED, errbuf, "API not initialized", TAG);
    if (force)
        qLockEnter(&ctx->deviceListLock);
    else if (!qLockTryEnter(&ctx->deviceListLock))
        return 0;
    // Waited for even without force: once the device list is ours, the update goes through, and no
    // service pass runs during it.
    qLockEnter(&ctx->eventLock);
    int result = 0;
    if (ctx->detectFlags & Q_DETECT_USB)
        result = qUSBRefreshDeviceList(errbuf);
    // Every hub is enumerated; the first failure is reported when the USB
    // step had none of its own.
    char hubErr[Q_ERRMSG_SIZE] = {};
    // The hubs write into a buffer of their own, so their failure cannot overwrite the USB step's
    // message. With USB at 0 and hubs at -8 the result is -8 and the hub text; with USB at -4 it
    // stays -4.
    int hubResult = qHubEnumerateAll(hubErr);
    if (result == 0 && hubResult < 0) {
        result = hubResult;
        if (errbuf)
            qStrCopy(errbuf, Q_ERRMSG_SIZE, hubErr);
    }
    qLockLeave(&ctx->eventLock);
    qLockLeave(&ctx->deviceListLock);
    return result;
}

void qApiSetDeviceStartBudget(uint32_t ms) { qUSBSetStartBudget(ms); }

bool qApiDeviceStartsPending() { return qUSBStartsPending(); }

void qApiSetDeviceStartsInBackground(bool on) { qUSBSetBackgroundStarts(on); }

bool qApiDeviceStartsUnderWay() { return qUSBStartsUnderWay(); }

bool qApiStartPendingDevices()
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx || (!qUSBStartsPending() && !qUSBStartsUnderWay()))
        return false;
    // Another update holds the list, so the answer is true: devices may still wait, and the caller
    // should come back.
    if (!qLockTryEnter(&ctx->deviceListLock))
        return true;
    // The locks of an update, in its order: the actions are the rest of one.
    qLockEnter(&ctx->eventLock);
    qLockEnter(&ctx->registrationLock);
    qUSBApplyEnumeration();
    qLockLeave(&ctx->registrationLock);
    qLockLeave(&ctx->eventLock);
    qLockLeave(&ctx->deviceListLock);
    // Counts waiting devices only. When just background starts remain this is false, and
    // qApiDeviceStartsUnderWay tells of them.
    return qUSBStartsPending();
}

int qApiPumpEvents(char *errbuf)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return QERR_AT(QERR_NOT_STARTED, errbuf, "API not initialized", TAG);
    // A 0 from here does not say whether a pass ran, as a busy lock gives the same result.
    if (!qLockTryEnter(&ctx->eventLock))
        return 0;
    qUSBServiceDevices();
    qLockLeave(&ctx->eventLock);
    return 0;
}

int qApiVersionInfo(const char **version, const char **date)
{
    // Either pointer may be null. The texts are string literals, so the caller must not free them.
    if (version)
        *version = "2.0.45343";
    if (date)
        *date = "May 28 2021 12:10:13";
    return 0x200;
}

// Looks for a local USB device first and copies its identity; otherwise it fills the record from
// the white pages, with fixed values for what they do not supply.
int qApiDescribeDevice(qDeviceHandle device, qDeviceInfo *info)
{
    if (!qApiCtx.load())
        return QERR_NOT_STARTED;
    if (device < 0 || !info)
        return QERR_BAD_ARGUMENT;
    qHashRef serial = qHashRef(device);
    // The cast above narrows to 16 bits, so the range test must come first: handle 65541 would
    // otherwise pass as reference 5.
    if (device > INT16_MAX || !qHashRefValid(serial))
        return QERR_NO_DEVICE;
    *info = qDeviceInfo{};
    qHashCopyTextZ(serial, info->serial, sizeof info->serial);
    if (qUSBDevice *dev = qUSBFindDevice(info->serial, Q_FIND_BY_SERIAL | Q_FIND_BY_NAME)) {
        qLockEnter(&dev->identityLock);
        int32_t number = dev->deviceNumber;
        *info = dev->identity;
        // Released before the walk, which takes each record's lock in turn and may meet this same
        // device again. The identity copied so far stands when no record carries the number, or
        // the number is 0.
        qLockLeave(&dev->identityLock);
        // The record that carries the device's number (a device is known
        // by one number for as long as it stays plugged).
        for (qUSBDevice *d = qApiCtx.load()->usbDevices.load(); d && number != 0; d = d->next) {
            qLockEnter(&d->identityLock);
            bool same = d->deviceNumber == number;
            if (same)
                *info = d->identity;
            qLockLeave(&d->identityLock);
            if (same)
                break;
        }
        return 0;
    }
    uint16_t productId = 0;
    int beacon = 0;
    if (qWhitePagesGetDevice(serial, &productId, info->productName, info->serial, info->logicalName, &beacon) != 0)
        return QERR_NO_DEVICE;
    info->vendorId = Q_USB_VENDOR_ID;
    info->deviceId = productId;
    info->release = 0;
    info->interfaceCount = 1;
    qStrCopy(info->manufacturer, sizeof info->manufacturer, "Tessaline");
    info->firmware[0] = 0;
    // Reduced to 0 or 1 before the narrowing, so a value such as 256 does not turn into 0.
    info->beacon = uint8_t(beacon ? 1 : 0);
    return 0;
}
