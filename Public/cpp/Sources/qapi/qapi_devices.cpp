// Device registration (the only way into and out of the white and yellow
// pages, with the device callbacks), timed-report emission, the device-log
// pull and the library's own requests to devices.
#include "qapi/qapi.h"
#include "qapi/qlimits.h"

#include "qapi/qhash.h"
#include "qapi/qhub.h"
#include "qapi/qstream_list.h"
#include "qapi/qstream_request.h"

#include <climits>
#include <cstring>
#include <string>

namespace {

const char *const TAG = "qapi";

constexpr int MAX_POSITION_DIGITS = 511;
constexpr int MIN_REWRITTEN_REQUEST = 10;
constexpr int MAX_REWRITTEN_REQUEST = 512;
const char SIMPLE_TAIL[] = "&. \r\n\r\n"; // a request for the simple reply form
const char PLAIN_TAIL[] = " \r\n\r\n";

void deviceCallback(std::atomic<qDeviceCallback> qApiContext::*slot, qHashRef serial)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    qDeviceCallback cb = (ctx->*slot).load();
    if (!cb)
        return;
    qLockGuard g(ctx->deviceCallbackLock);
    cb(serial);
}

bool isNetworkLocation(qHashRef location)
{
    qUrlKind kind = qHashDecodeUrl(location, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return kind == Q_URL_IPV4 || kind == Q_URL_HOST_NAME;
}

void registerModule(qHashRef serial, qHashRef logicalName)
{
    qYellowPagesRegister(Q_REF_MODULE_CLASS, serial, Q_REF_MODULE_ID, logicalName, Q_YP_FUNCTION, -1, nullptr);
}

// ------------------------------------------------------------ network hubs

qHashRef hubUrl(const qHub *hub) { return hub ? hub->location : Q_REF_NONE; }

void hubMapIndex(qHub *hub, int hubIndex, qHashRef serial)
{
    int local = qWhitePagesIndexOf(serial);
    if (hub && hubIndex >= 0 && hubIndex < Q_DEVICE_INDEX_UNKNOWN && local >= 0)
        hub->deviceMap[hubIndex].store(uint8_t(local));
}

// Ends and frees a device's request object taken out of the table, then
// gives back the reference it held on its hub (after the object is gone:
// the last reference frees the hub).
void dropHubRequest(qHubRequest *req)
{
    qHub *hub = req->hub;
    // The hub's thread may be waiting on it: it is freed only once it is not.
    qHubWaitWatchPass(hub);
    qHubRequestEnd(req);
    qHubRequestDestroy(req);
    qHubRelease(hub);
}

void forgetHubRequest(qApiContext *ctx, int deviceIndex)
{
    qHubRequest *req;
    {
        qLockGuard g(ctx->requestLock);
        req = ctx->hubRequests[deviceIndex];
        ctx->hubRequests[deviceIndex] = nullptr;
    }
    if (req)
        dropHubRequest(req);
}

int notReachable(const qHub *hub, char *errbuf)
{
    char text[Q_ERRMSG_SIZE];
    qStrFormat(text, sizeof text, "hub %s is not reachable", hub->urlRedacted);
    return QERR_AT(QERR_IO, errbuf, text, TAG);
}

// The completion of a device-log pull through a hub. A pull that failed,
// or whose reply was not a log, is not left marked as running: that would
// stop every later pull of the device. It is not retried at once either
// (a hub that keeps failing would get a request per turn); the device's
// next log notice starts it again.
void hubLogDone(void *context, const uint8_t *reply, int length, int error, const char *)
{
    if (error == 0)
        qDeviceLogReceived(context, reply, length);
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    auto *slot = static_cast<qDeviceSlot *>(context);
    qLockGuard g(ctx->deviceSlotLock);
    slot->flags &= ~(Q_SLOT_LOG_PENDING | Q_SLOT_LOG_RUNNING);
}

int hubBegin(qRequestHandle *handle, qHub *hub, qHashRef serial, const uint8_t *request, int length, uint32_t timeoutMs,
             qHubCompletion completion, void *context, char *errbuf);

int hubLogRequest(qHub *hub, const char *request, int length, void *slot, char *errbuf)
{
    qRequestHandle handle{};
    auto *s = static_cast<qDeviceSlot *>(slot);
    return hubBegin(&handle, hub, s->serial, reinterpret_cast<const uint8_t *>(request), length, HUB_LOG_TIMEOUT_MS,
                    hubLogDone, slot, errbuf);
}

// A caller's completion of the USB form, called from the hub's.
struct UsbCompletionAdapter {
    qUSBCompletion completion;
    void *context;
};

void adaptCompletion(void *context, const uint8_t *reply, int length, int error, const char *)
{
    auto *a = static_cast<UsbCompletionAdapter *>(context);
    a->completion(a->context, reply, error == 0 ? length : 0);
    delete a;
}

} // namespace

// ------------------------------------------------------------ registration

int qHubOwnsDevice(qHashRef knownLocation, const qHub *hub, qHashRef newLocation)
{
    if (!isNetworkLocation(newLocation))
        return 0;
    if (!isNetworkLocation(knownLocation))
        return 1;
    return knownLocation != newLocation && newLocation == hubUrl(hub) ? 1 : 0;
}

qHub *qApiFindHub(qHashRef location)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return nullptr;
    qLockGuard g(ctx->hubTableLock);
    for (qHub *hub : ctx->hubs) {
        qHashRef url = hub ? hubUrl(hub) : Q_REF_NONE;
        if (url >= 0 && qHashUrlsShareHost(url, location)) {
            qHubRetain(hub);
            return hub;
        }
    }
    return nullptr;
}

void qApiForgetHubRequests(qHub *hub)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx || !hub)
        return;
    qHubRequest *taken[Q_DEVICE_INDEXES];
    int n = 0;
    {
        qLockGuard g(ctx->requestLock);
        for (qHubRequest *&r : ctx->hubRequests)
            if (r && r->hub == hub) {
                taken[n++] = r;
                r = nullptr;
            }
    }
    for (int i = 0; i < n; i++)
        dropHubRequest(taken[i]);
}

void qApiDeviceAppeared(qHub *hub, int hubIndex, qHashRef serial, qHashRef logicalName, qHashRef productName,
                        uint16_t productId, qHashRef location, int beacon)
{
    if (!qApiCtx.load())
        return;
    // A hub being removed brings no device: its removal forgets them.
    if (hub && qHubRetired(hub))
        return;
    uint16_t known = qWhitePagesLocationOf(serial);
    if (known != 0xFFFF && qHubOwnsDevice(qHashRef(known), hub, location))
        qApiDeviceGone(serial);
    int rc = qWhitePagesRegister(-1, serial, logicalName, productName, productId, location, beacon);
    if (rc < 0) {
        dbglogf(TAG, __LINE__, "Device %.28s cannot be registered (%d)\n", qHashTextPointer(serial), rc);
        return;
    }
    registerModule(serial, logicalName);
    if (hub && hubIndex != Q_DEVICE_INDEX_UNKNOWN)
        hubMapIndex(hub, hubIndex, serial);
    deviceCallback(&qApiContext::onDeviceArrival, serial);
}

void qApiDeviceUpdated(qHub *hub, int hubIndex, qHashRef serial, qHashRef logicalName, qHashRef location, int beacon)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx || (hub && qHubRetired(hub)))
        return;
    uint16_t known = qWhitePagesLocationOf(serial);
    if (known != 0xFFFF && qHubOwnsDevice(qHashRef(known), hub, location))
        return;
    int rc = qWhitePagesRegister(-1, serial, logicalName, Q_REF_NONE, 0, location, beacon);
    if (rc < 0)
        return;
    if (rc & Q_WP_REG_NAME) {
        registerModule(serial, logicalName);
        if (hub && hubIndex != Q_DEVICE_INDEX_UNKNOWN)
            hubMapIndex(hub, hubIndex, serial);
        deviceCallback(&qApiContext::onDeviceChange, serial);
    }
    if (rc & Q_WP_REG_BEACON) {
        if (qBeaconCallback cb = ctx->onBeaconChange.load()) {
            qLockGuard g(ctx->functionCallbackLock);
            cb(serial, beacon > 0 ? 1 : 0);
        }
    }
}

void qApiDeviceGone(qHashRef serial)
{
    if (!qApiCtx.load() || serial < 0)
        return;
    qWhitePagesHold();
    if (qWhitePagesMarkRemoved(serial) == Q_WP_MARK_DONE)
        deviceCallback(&qApiContext::onDeviceRemoval, serial);
    qWhitePagesRelease();
}

void qApiForgetDevice(qHashRef serial)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    int index = qWhitePagesIndexOf(serial);
    if (index >= 0)
        forgetHubRequest(ctx, index);
    qApiDeviceGone(serial);
}

void qApiEmitTimedReport(qFunctionHandle function, uint64_t timeRefMs, uint64_t durationMs, const uint8_t *data,
                         int length)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    qTimedReportCallback cb = ctx->onTimedReport.load();
    if (!cb)
        return;
    qLockGuard g(ctx->functionCallbackLock);
    cb(function, double(timeRefMs) / 1000.0, data, length, double(durationMs) / 1000.0);
}

// ------------------------------------------------------------ device-log pull

int qDeviceLogPull(int deviceIndex)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return QERR_NOT_STARTED;
    if (deviceIndex < 0 || deviceIndex >= Q_DEVICE_INDEXES)
        return QERR_BAD_ARGUMENT;
    qDeviceSlot *slot = &ctx->deviceSlots[deviceIndex];
    bool claimed = false;
    int32_t position;
    qHashRef serial;
    {
        qLockGuard g(ctx->deviceSlotLock);
        if ((slot->flags & (Q_SLOT_LOG_WANTED | Q_SLOT_LOG_PENDING | Q_SLOT_LOG_RUNNING)) ==
            (Q_SLOT_LOG_WANTED | Q_SLOT_LOG_PENDING)) {
            slot->flags |= Q_SLOT_LOG_RUNNING;
            claimed = true;
        }
        position = slot->logPosition;
        serial = slot->serial;
    }
    if (!claimed || serial < 0 || serial == Q_REF_EMPTY)
        return 0;
    char err[Q_ERRMSG_SIZE];
    char root[20];
    char path[Q_ROOT_PATH_SIZE];
    if (qWhitePagesRootUrl(serial, root, path) != 0) {
        // The pull stays marked as running: the slot is cleared when its
        // index is given to a device again.
        QERR_AT(QERR_NO_DEVICE, err, "Device not found", TAG);
        dbglogf(TAG, __LINE__, "%s\n", err);
        return QERR_NO_DEVICE;
    }
    char request[Q_ROOT_PATH_SIZE + 64];
    qStrFormat(request, sizeof request, "GET %slogs.txt?pos=%d \r\n\r\n", path, int(position));
    int length = int(strlen(request));
    qHashRef location = qHashRef(qWhitePagesLocationOf(serial));
    int rc;
    if (!isNetworkLocation(location)) {
        qRequestHandle handle{};
        rc = qApiUsbRequest(&handle, qHashInternString(root), reinterpret_cast<const uint8_t *>(request), length,
                            qDeviceLogReceived, slot, err);
    } else if (qHub *hub = qApiFindHub(location)) {
        rc = hubLogRequest(hub, request, length, slot, err);
        qHubRelease(hub);
    } else {
        rc = QERR_AT(QERR_NO_DEVICE, err, "Device not found", TAG);
    }
    if (rc < 0) {
        qLockGuard g(ctx->deviceSlotLock);
        slot->flags &= ~Q_SLOT_LOG_RUNNING;
        if (!isNetworkLocation(location))
            ctx->logPullsDue.store(true);
        return rc;
    }
    return 0;
}

int qDeviceLogPullBySerial(const char *serialOrName)
{
    if (!qApiCtx.load())
        return QERR_NOT_STARTED;
    if (!serialOrName)
        return QERR_BAD_ARGUMENT;
    qHashRef ref = qHashLookupString(serialOrName);
    qHashRef serial = ref >= 0 ? qWhitePagesResolve(ref) : Q_REF_NONE;
    int index = serial >= 0 ? qWhitePagesIndexOf(serial) : -1;
    if (index < 0)
        return QERR_NO_DEVICE;
    return qDeviceLogPull(index);
}

bool qDeviceLogPullsDue()
{
    qApiContext *ctx = qApiCtx.load();
    return ctx && ctx->logPullsDue.load();
}

void qDeviceLogReviewDue()
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    constexpr uint32_t mask = Q_SLOT_LOG_WANTED | Q_SLOT_LOG_PENDING | Q_SLOT_LOG_RUNNING;
    qLockGuard g(ctx->deviceSlotLock);
    bool due = false;
    for (const qDeviceSlot &slot : ctx->deviceSlots)
        due = due || (slot.flags & mask) == (Q_SLOT_LOG_WANTED | Q_SLOT_LOG_PENDING);
    ctx->logPullsDue.store(due);
}

void qDeviceLogReceived(void *context, const uint8_t *reply, int length)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx || !reply || length < 4 || reply[0] != 'O' || reply[1] != 'K')
        return;
    qDeviceLogCallback cb = ctx->onDeviceLog.load();
    auto *slot = static_cast<qDeviceSlot *>(context);
    if (!cb || slot < ctx->deviceSlots || slot >= ctx->deviceSlots + Q_DEVICE_INDEXES)
        return;
    const char *text = reinterpret_cast<const char *>(reply);
    int body = length;
    for (int i = 0; i + 4 <= length; i++) {
        if (memcmp(text + i, "\r\n\r\n", 4) == 0) {
            body = i + 4;
            break;
        }
    }
    int at = -1;
    for (int i = length - 1; i >= body; i--) {
        if (text[i] == '@') {
            at = i;
            break;
        }
    }
    if (at < 0)
        return;
    long long position = 0;
    for (int i = at + 1, digits = 0; i < length && digits < MAX_POSITION_DIGITS; i++, digits++) {
        if (text[i] < '0' || text[i] > '9')
            break;
        position = position * 10 + (text[i] - '0');
        if (position > INT_MAX)
            position = INT_MAX; // a device's log is never that long
    }
    qHashRef serial;
    {
        qLockGuard g(ctx->deviceSlotLock);
        slot->logPosition = int32_t(position);
        serial = slot->serial;
    }
    int end = at - 2;
    for (int start = body, i = body; i < end; i++) {
        if (text[i] != '\n')
            continue;
        std::string line(text + start, size_t(i - start));
        cb(serial, line.c_str());
        start = i + 1;
    }
    qLockGuard g(ctx->deviceSlotLock);
    slot->flags &= ~(Q_SLOT_LOG_PENDING | Q_SLOT_LOG_RUNNING);
}

// ------------------------------------------------------------ requests

int qApiUsbRequest(qRequestHandle *handle, qHashRef serial, const uint8_t *request, int length,
                   qUSBCompletion completion, void *context, char *errbuf)
{
    if (!qApiCtx.load())
        return QERR_AT(QERR_NOT_STARTED, errbuf, "API not initialized", TAG);
    if (!handle || !request || length <= 0)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid argument", TAG);
    if (!qHashRefValid(serial))
        return QERR_AT(QERR_NO_DEVICE, errbuf, "Device not found", TAG);
    char text[20];
    qHashCopyTextZ(serial, text, sizeof text);

    uint64_t giveUp = qTickMs() + DEVICE_BUSY_RETRY_MS;
    int rc;
    for (;;) {
        rc = qUSBStartRequest(handle, text, errbuf);
        if (rc != QERR_BUSY || qTickMs() >= giveUp)
            break;
        // The request before may be an asynchronous one that the event
        // pump completes.
        qApiPumpEvents(nullptr);
        osSleepMs(1);
    }
    if (rc < 0)
        return rc;

    const uint8_t *bytes = request;
    uint8_t rewritten[MAX_REWRITTEN_REQUEST];
    const int tail = int(sizeof SIMPLE_TAIL - 1);
    if (length >= MIN_REWRITTEN_REQUEST && length <= MAX_REWRITTEN_REQUEST &&
        memcmp(request + length - tail, SIMPLE_TAIL, size_t(tail)) == 0) {
        memcpy(rewritten, request, size_t(length - tail));
        memcpy(rewritten + length - tail, PLAIN_TAIL, sizeof PLAIN_TAIL - 1);
        length -= tail - int(sizeof PLAIN_TAIL - 1);
        bytes = rewritten;
    }
    char scratch[Q_ERRMSG_SIZE];
    int written = qUSBSendRequest(handle, bytes, length, errbuf);
    if (written < 0) {
        qUSBClose(handle, scratch);
        return written;
    }
    if (!completion)
        return written;

    qUSBDevice *dev = qUSBFindDeviceByRequest(handle->requestNumber);
    if (!dev) {
        rc = QERR_AT(QERR_NO_DEVICE, errbuf, "Device not found", "qstream");
        qUSBClose(handle, scratch);
        return rc;
    }
    rc = devClaimIO(dev, handle, errbuf);
    if (rc < 0)
        return rc;
    qLockEnter(&dev->lock);
    dev->completion = completion;
    dev->completionContext = context;
    qLockLeave(&dev->lock);
    rc = devYieldIO(dev, errbuf);
    return rc < 0 ? rc : 0;
}

int qApiHubRequest(qRequestHandle *handle, qHub *hub, qHashRef serial, const uint8_t *request, int length,
                   uint32_t timeoutMs, qUSBCompletion completion, void *context, char *errbuf)
{
    if (!completion)
        return hubBegin(handle, hub, serial, request, length, timeoutMs, nullptr, nullptr, errbuf);
    auto *a = new UsbCompletionAdapter{completion, context};
    int rc = hubBegin(handle, hub, serial, request, length, timeoutMs, adaptCompletion, a, errbuf);
    if (rc < 0)
        delete a;
    return rc;
}

namespace {

int hubBegin(qRequestHandle *handle, qHub *hub, qHashRef serial, const uint8_t *request, int length, uint32_t timeoutMs,
             qHubCompletion completion, void *context, char *errbuf)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return QERR_AT(QERR_NOT_STARTED, errbuf, "API not initialized", TAG);
    int index = qWhitePagesIndexOf(serial);
    if (index < 0 || !hub)
        return QERR_AT(QERR_NO_DEVICE, errbuf, "Device not found", TAG);
    if (completion && hub->adminPasswordSet && !hub->adminGranted.load() && !(hub->user && !strcmp(hub->user, "admin")))
        return QERR_AT(QERR_DENIED, errbuf, "Access denied: admin credentials required", TAG);
    if (hub->state.load() != Q_HUB_CONNECTED || qHubRetired(hub))
        return notReachable(hub, errbuf);
    // An asynchronous request on a WebSocket hub is freed by the hub's
    // thread when the hub ends it: it gets an object of its own, never the
    // device's, which would be left pointing at freed memory.
    bool owned = completion && (hub->protocol == Q_PROTO_WS || hub->protocol == Q_PROTO_WSS);
    qHubRequest *req = nullptr;
    qHubRequest *stale = nullptr;
    bool removed = false;
    if (owned) {
        req = qHubRequestCreate(hub);
    } else {
        qLockGuard g(ctx->requestLock);
        // Checked again under the lock the removal's sweep of the table
        // takes: an object made for a removed hub after the sweep would
        // keep its record for good.
        removed = qHubRetired(hub);
        req = ctx->hubRequests[index];
        // The index belonged to a device of another hub before.
        if (req && req->hub != hub) {
            stale = req;
            req = nullptr;
            ctx->hubRequests[index] = nullptr;
        }
        if (!req && !removed) {
            req = qHubRequestCreate(hub);
            qHubRetain(hub);
            ctx->hubRequests[index] = req;
        }
    }
    if (stale)
        dropHubRequest(stale);
    if (removed)
        return notReachable(hub, errbuf);
    // A device's path on the hub: the request line names it below its
    // root there ("/bySerial/<serial>" for a device behind the hub).
    char root[20], path[Q_ROOT_PATH_SIZE];
    std::string line(reinterpret_cast<const char *>(request), size_t(length));
    if (qWhitePagesRootUrl(serial, root, path) == 0 && line.compare(0, 4, "GET ") == 0 && strcmp(path, "/") != 0 &&
        line.compare(4, strlen(path), path) != 0) {
        std::string p(path);
        if (!p.empty() && p.back() == '/')
            p.pop_back();
        line.insert(4, p);
    }
    // The hub's own thread (a log pull) cannot wait for an exchange that
    // only it drives.
    int waitLimit = qHubOnOwnThread(hub) ? 0 : HUB_BEGIN_WAIT_MS;
    int rc = qHubRequestBegin(req, waitLimit, reinterpret_cast<const uint8_t *>(line.data()), int(line.size()),
                              timeoutMs, completion, context, errbuf);
    if (rc < 0) {
        if (owned)
            qHubRequestDestroy(req);
        return rc;
    }
    handle->kind = Q_REQUEST_HUB;
    // From here on the hub's thread may free an owned request at any time.
    handle->hubRequest = owned ? nullptr : req;
    return 0;
}

} // namespace
