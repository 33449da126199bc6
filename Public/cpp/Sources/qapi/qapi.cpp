#include "qapi.h"

#include "qpkt_hid.h"
#include "qssl.h"
#include "qtcp.h"
#include "qhash.h"

#include <cstdlib>
#include <cstring>
#include <new>

std::atomic<qApiContext *> qApiCtx{nullptr};
char hubSerialNumber[20];

namespace {

const char TAG[] = "qapi";

void freeLocks(qApiContext *ctx)
{
    qLockDelete(&ctx->deviceListLock);
    qLockDelete(&ctx->eventLock);
    qLockDelete(&ctx->registrationLock);
    qLockDelete(&ctx->requestLock);
    qLockDelete(&ctx->deviceCallbackLock);
    qLockDelete(&ctx->functionCallbackLock);
    qLockDelete(&ctx->deviceSlotLock);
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

// Discovered hubs go to the host's callback; registering them as network
// hubs is the hub client's job, which this program does not run.
void reportDiscoveredHub(qSsdpHubEntry *entry, const char *url, const char *previousUrl)
{
    (void)previousUrl;
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    if (qHubDiscoveredCallback cb = ctx->onHubDiscovered.load())
        cb(entry->serial, url);
}

} // namespace

int qApiStartup(uint32_t flags, char *errbuf)
{
    if (qApiCtx.load())
        return QERR_AT(QERR_BUSY, errbuf, "Api already started", TAG);
    // A runtime whose number conversion is broken would corrupt every value
    // the devices report.
    if (strtod("1", nullptr) != 1.0)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid architecture", TAG);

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

    for (qDeviceSlot &slot : ctx->deviceSlots)
        slot.serial = Q_REF_EMPTY;
    qHashSetup();

    ctx->usbDevices = nullptr;
    ctx->nextDeviceNumber = 1;

    if (flags & Q_DETECT_USB) {
        int rc = qHidStartup(ctx, errbuf);
        if (rc < 0) {
            qHashFreeLocks();
            freeContext(ctx);
            return rc;
        }
    }

    // Sockets need no start on this platform.
    qHubAddressCacheReset();
    int rc = qTlsStartup(errbuf);
    if (rc < 0) {
        stopAfterFailedStart(ctx);
        return rc;
    }
    ctx->usbEvent = osEventCreate(false, false);
    if (flags & Q_DISCOVER_HUBS) {
        if (qSsdpBegin(&ctx->ssdp, reportDiscoveredHub, errbuf) < 0) {
            qTlsStop();
            osEventDestroy(ctx->usbEvent);
            stopAfterFailedStart(ctx);
            return QERR_IO;
        }
    }
    qApiCtx.store(ctx);
    return 0;
}

void qApiTeardown()
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    // Pending asynchronous USB requests and hub requests are completed here
    // by service passes every 50 ms, for at most 1000 s (issue 5).
    qLockEnter(&ctx->deviceListLock);
    qLockEnter(&ctx->eventLock);
    qLockEnter(&ctx->registrationLock);
    if (ctx->detectFlags & Q_DETECT_USB) {
        // The USB devices are released here (issue 5), then the transport.
        qHidRelease(ctx);
    }
    qSsdpEnd(&ctx->ssdp);
    // Registered network hubs are unregistered here; this program registers
    // none.
    qHashFreeLocks();
    qTlsStop();
    osEventDestroy(ctx->usbEvent);
    ctx->usbEvent = nullptr;
    qApiCtx.store(nullptr);
    qLockLeave(&ctx->registrationLock);
    qLockLeave(&ctx->eventLock);
    qLockLeave(&ctx->deviceListLock);
    freeContext(ctx);
}

void qApiRelease() { qApiTeardown(); }

namespace {

// Starts the library with no flags when needed; returns the context or null.
qApiContext *contextForSetter()
{
    if (!qApiCtx.load()) {
        char err[Q_ERRMSG_SIZE];
        qApiStartup(0, err);
    }
    return qApiCtx.load();
}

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
void qApiSetRawTimedReportV2Callback(qRawTimedReportCallback cb) { storeCallback(&qApiContext::onRawTimedReportV2, cb); }
void qApiSetDeviceLogCallback(qDeviceLogCallback cb) { storeCallback(&qApiContext::onDeviceLog, cb); }
void qApiSetDeviceArrivalCallback(qDeviceCallback cb) { storeCallback(&qApiContext::onDeviceArrival, cb); }
void qApiSetDeviceChangeCallback(qDeviceCallback cb) { storeCallback(&qApiContext::onDeviceChange, cb); }
void qApiSetBeaconChangeCallback(qBeaconCallback cb) { storeCallback(&qApiContext::onBeaconChange, cb); }
void qApiSetDeviceConfigChangeCallback(qDeviceCallback cb) { storeCallback(&qApiContext::onDeviceConfigChange, cb); }
void qApiSetDeviceRemovalCallback(qDeviceCallback cb) { storeCallback(&qApiContext::onDeviceRemoval, cb); }
void qApiSetFunctionValueCallback(qFunctionValueCallback cb) { storeCallback(&qApiContext::onFunctionValue, cb); }
void qApiSetTimedReportCallback(qTimedReportCallback cb) { storeCallback(&qApiContext::onTimedReport, cb); }
void qApiSetHubDiscoveredCallback(qHubDiscoveredCallback cb) { storeCallback(&qApiContext::onHubDiscovered, cb); }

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
    qLockEnter(&ctx->eventLock);
    int result = 0;
    // The USB device-list merge runs here (issue 5), then the enumeration of
    // registered network hubs.
    qLockLeave(&ctx->eventLock);
    qLockLeave(&ctx->deviceListLock);
    return result;
}

int qApiPumpEvents(char *errbuf)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return QERR_AT(QERR_NOT_STARTED, errbuf, "API not initialized", TAG);
    if (!qLockTryEnter(&ctx->eventLock))
        return 0;
    // One USB service pass runs here (issue 5).
    qLockLeave(&ctx->eventLock);
    return 0;
}

int qApiVersionInfo(const char **version, const char **date)
{
    if (version)
        *version = "2.0.45343";
    if (date)
        *date = "May 28 2021 12:10:13";
    return 0x200;
}

int qApiDescribeDevice(qDeviceHandle device, qDeviceInfo *info)
{
    if (!qApiCtx.load())
        return QERR_NOT_STARTED;
    if (device < 0 || !info)
        return QERR_BAD_ARGUMENT;
    // The USB device records and the white pages answer here (issues 3 and
    // 5); until they exist no device is known.
    return QERR_NO_DEVICE;
}
