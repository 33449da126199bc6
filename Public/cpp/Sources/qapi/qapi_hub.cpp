// Hub records and registration: qApiAddHub / qApiRemoveHub, the record's
// creation (with "auto" through info.json), enumeration of a hub's
// devices, reconnection back-off and the SSDP hook.
#include "qapi/qhub.h"
#include "qapi/qlimits.h"

#include "platform/os_thread.h"
#include "qapi/qpkt_hid.h"
#include "qapi/qstream_list.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

const char *const TAG = "qapi";

qApiContext *ctx() { return qApiCtx.load(); }

// The URL without its user and password, for messages and callers.
char *redact(const char *url)
{
    const char *scheme = strstr(url, "://");
    const char *hostStart = scheme ? scheme + 3 : url;
    const char *slash = strchr(hostStart, '/');
    const char *at = strchr(hostStart, '@');
    if (at && slash && at > slash)
        at = nullptr;
    size_t n = strlen(url);
    auto *out = new char[n + 1];
    if (!at) {
        memcpy(out, url, n + 1);
        return out;
    }
    size_t head = size_t(hostStart - url);
    memcpy(out, url, head);
    strcpy(out + head, at + 1);
    return out;
}

// An error text as one log line: the certificate check lists each of its
// findings on a line of its own.
void joinLines(const char *text, char *out, size_t size)
{
    size_t n = 0;
    bool cut = false;
    for (const char *p = text; *p && n + 3 < size; p++) {
        if (*p == '\n' || *p == '\r') {
            cut = true;
            continue;
        }
        if (cut && n > 0) {
            out[n++] = ';';
            out[n++] = ' ';
        }
        cut = false;
        out[n++] = *p;
    }
    out[n] = 0;
}

// One TLS connection to a secure protocol that info.json offers, before
// the hub is set on it: QERR_TLS when the hub's certificate is refused (the
// reason in errbuf), else 0 (a hub that cannot be reached at all is left
// to the hub's thread to report, as for any protocol).
int probeSecure(qHub *hub, uint16_t port, char *errbuf)
{
    char host[Q_URL_HOST_SIZE] = {};
    qIpAddress addrs[Q_TCP_RESOLVE_MAX];
    int count = qHubAddress(hub, addrs, host, errbuf, Q_TCP_RESOLVE_MAX);
    if (count < 0)
        return 0;
    qSocket *s = nullptr;
    int rc = qSocketOpenAny(&s, addrs, count, port, 1, PROBE_CONNECT_MS, PROBE_CONNECT_MS, host, errbuf);
    qSocketClose(s);
    return rc == QERR_TLS ? QERR_TLS : 0;
}

bool secureProtocol(int protocol) { return protocol == Q_PROTO_HTTPS || protocol == Q_PROTO_WSS; }

int hubThreadStart(qHub *hub, char *errbuf)
{
    qThreadRoutine routine;
    if (hub->protocol == Q_PROTO_WS || hub->protocol == Q_PROTO_WSS)
        routine = qHubWsThread;
    else if (hub->protocol == Q_PROTO_HTTP || hub->protocol == Q_PROTO_HTTPS)
        routine = qHubHttpThread;
    else
        return QERR_AT(QERR_UNSUPPORTED, errbuf, "Unsupported hub proto", TAG);
    if (qThreadLaunch(&hub->thread, routine, hub) != 1)
        return QERR_AT(QERR_IO, errbuf, "Unable to start helper thread", TAG);
    return 0;
}

// Every device the pages place on the hub at location goes, with its
// request object.
void forgetDevicesAt(qHashedUrl location)
{
    qHashRef serials[Q_LIST_BY_HUB_MAX];
    int n = qWhitePagesListByHub(location, serials);
    for (int i = 0; i < n; i++)
        qApiForgetDevice(serials[i]);
}

// What an enumeration still put at a retired hub's location after its
// unregistration had forgotten its devices. A hub of the same host that
// has been registered since owns that location now: its devices stay.
void forgetLeftovers(const qHub *hub)
{
    qApiContext *c = ctx();
    if (!c)
        return;
    {
        qLockGuard g(c->hubTableLock);
        for (const qHub *h : c->hubs)
            if (h && qHashUrlsShareHost(h->location, hub->location))
                return;
    }
    forgetDevicesAt(hub->location);
}

} // namespace

const char *qHubProtocolName(int protocol)
{
    static const char *const names[] = {"Legacy", "Auto", "HTTP", "WebSocket", "Secure HTTP", "Secure WebSocket"};
    return protocol >= 0 && protocol <= 5 ? names[protocol] : "Unknown";
}

void qHubSetError(qHub *hub, int code, const char *text)
{
    qLockGuard g(hub->lock);
    hub->lastError = code;
    qStrCopy(hub->lastErrorText, sizeof hub->lastErrorText, text ? text : "");
}

bool qHubOnOwnThread(const qHub *hub)
{
    int own = hub->ioThread.load();
    return own != 0 && own == osThreadNumber();
}

void qHubRetain(qHub *hub) { hub->refs.fetch_add(1); }

void qHubRelease(qHub *hub)
{
    if (!hub || hub->refs.fetch_sub(1) != 1)
        return;
    if (hub->retired.load())
        forgetLeftovers(hub);
    qHubDestroy(hub);
}

bool qHubRetired(const qHub *hub) { return hub->retired.load(); }

void qHubBackOff(qHub *hub)
{
    uint64_t delay = FIRST_DELAY_MS << std::min(hub->reconnectCount, 5);
    hub->reconnectDelay = delay > MAX_DELAY_MS ? MAX_DELAY_MS : delay;
    hub->reconnectCount++;
}

// ---------------------------------------------------------------- create / destroy

qHub *qHubCreate(const char *url, char *errbuf)
{
    char perr[Q_ERRMSG_SIZE] = {};
    qHashedUrl location = qHashParseUrl(url, 0, perr);
    if (location < 0) {
        QERR_AT(QERR_BAD_ARGUMENT, errbuf, perr[0] ? perr : "Invalid argument", TAG);
        return nullptr;
    }
    auto *hub = new qHub{};
    hub->refs.store(1);
    hub->location = location;
    for (auto &m : hub->deviceMap)
        m.store(Q_DEVICE_INDEX_UNKNOWN);
    hub->wakeup[0] = hub->wakeup[1] = Q_INVALID_SOCKET;
    hub->urlText = new char[strlen(url) + 1];
    strcpy(hub->urlText, url);
    hub->urlRedacted = redact(url);
    hub->ownSerial.store(Q_REF_NONE);
    hub->apiBufferSize = Q_HUB_API_BUFFER_MIN;
    hub->wsUser = hub->wsPassword = Q_REF_NONE;
    hub->reconnectDelay = FIRST_DELAY_MS;
    char host[Q_URL_HOST_SIZE] = {};
    uint16_t port = 0;
    int protocol = 0;
    qHashRef user = Q_REF_NONE, password = Q_REF_NONE, sub = Q_REF_NONE;
    qHashDecodeUrl(location, host, &port, &protocol, &user, &password, &sub);
    hub->protocol = protocol;
    hub->port = port;
    if (protocol == Q_PROTO_AUTO) {
        char path[64];
        char subText[32] = {};
        if (sub >= 0 && sub != Q_REF_EMPTY)
            qHashCopyTextZ(sub, subText, sizeof subText);
        qStrFormat(path, sizeof path, "%s%s/info.json", subText[0] ? "/" : "", subText);
        char *reply = nullptr;
        int n = qHttpGetSimple(host, port, path, &reply, Q_HUB_INFO_MAX, errbuf);
        if (n < 0) {
            qHubDestroy(hub);
            return nullptr;
        }
        char perr2[Q_ERRMSG_SIZE];
        if (qHubParseInfoJson(hub, reply, n, perr2) < 0) {
            dbglogf(TAG, __LINE__, "Warning: unable to parse info.json (%s)\n", perr2);
            hub->protocol = 0;
        }
        delete[] reply;
    }
    if (hub->infoSerial[0] && protocol == Q_PROTO_AUTO) {
        bool taken = false;
        for (; hub->nextProtocol < 4 && !taken; hub->nextProtocol++) {
            const qHubProto &p = hub->offered[hub->nextProtocol];
            if (p.protocol >= Q_PROTO_HTTP && p.protocol <= Q_PROTO_WSS) {
                // The choice rests on the plain answer anyway: a secure
                // protocol whose certificate is refused gives way to the
                // next one offered.
                char why[Q_ERRMSG_SIZE] = {};
                if (secureProtocol(p.protocol) && probeSecure(hub, uint16_t(p.port), why) == QERR_TLS) {
                    char reason[Q_ERRMSG_SIZE];
                    joinLines(why, reason, sizeof reason);
                    dbglogf(TAG, __LINE__, "Skip proto %s port %d of hub %s (%s)\n", qHubProtocolName(p.protocol),
                            p.port, hub->urlRedacted, reason);
                    continue;
                }
                dbglogf(TAG, __LINE__, "Hub %s will use %s proto on port %d\n", hub->urlRedacted,
                        qHubProtocolName(p.protocol), p.port);
                hub->protocol = p.protocol;
                hub->port = uint16_t(p.port);
                taken = true;
            } else if (p.protocol != 0 || p.port != 0) {
                dbglogf(TAG, __LINE__, "Skip proto %s port %d\n", qHubProtocolName(p.protocol), p.port);
            }
        }
        if (!taken) {
            QERR_AT(QERR_UNSUPPORTED, errbuf, "No more proto in info.json", TAG);
            qHubDestroy(hub);
            return nullptr;
        }
    } else if (hub->protocol == 0 || hub->protocol == Q_PROTO_AUTO) {
        hub->protocol = Q_PROTO_WS;
    } else if (hub->protocol < Q_PROTO_HTTP || hub->protocol > Q_PROTO_WSS) {
        QERR_AT(QERR_UNSUPPORTED, errbuf, "Not supported", TAG);
        qHubDestroy(hub);
        return nullptr;
    }
    qFifoSetup(&hub->notifFifo, hub->notifBuffer, Q_HUB_NOTIF_FIFO_SIZE);
    qLockCreate(&hub->lock);
    if (hub->protocol == Q_PROTO_WS || hub->protocol == Q_PROTO_WSS) {
        hub->nextAsyncId = Q_WS_ASYNC_FIRST;
        qFifoSetup(&hub->wsRx, hub->wsRxBuffer, Q_WS_RX_FIFO_SIZE);
        for (qWsChannel &ch : hub->channels)
            qLockCreate(&ch.lock);
        hub->lastReceive = qTickMs();
    } else {
        char text[32];
        if (user >= 0 && user != Q_REF_EMPTY) {
            qHashCopyTextZ(user, text, sizeof text);
            qStrReplace(&hub->user, text);
            qHashCopyTextZ(password >= 0 ? password : Q_REF_EMPTY, text, sizeof text);
            qStrReplace(&hub->password, text);
        }
        hub->lastNotifData = qTickMs();
    }
    return hub;
}

void qHubDestroy(qHub *hub)
{
    if (!hub)
        return;
    qWakeUpSocketClose(hub->wakeup);
    if (hub->notifRequest) {
        qHubRequestEnd(hub->notifRequest);
        qHubRequestDestroy(hub->notifRequest);
    }
    for (qWsChannel &ch : hub->channels)
        qLockDelete(&ch.lock);
    if (hub->wsRx.lock)
        qFifoCleanup(&hub->wsRx);
    if (hub->notifFifo.lock)
        qFifoCleanup(&hub->notifFifo);
    qSocketClose(hub->wsSocket);
    qLockDelete(&hub->lock);
    delete[] hub->realm;
    delete[] hub->nonce;
    delete[] hub->opaque;
    if (hub->password)
        memset(hub->password, 0, strlen(hub->password));
    delete[] hub->user;
    delete[] hub->password;
    delete[] hub->reference;
    delete[] hub->urlText;
    delete[] hub->urlRedacted;
    delete hub;
}

// ---------------------------------------------------------------- registration

int qApiAddHub(const char *url, char *errbuf)
{
    if (!url)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid argument", TAG);
    if (!ctx()) {
        char e[Q_ERRMSG_SIZE];
        qApiStartup(0, e);
    }
    qApiContext *c = ctx();
    if (!c)
        return QERR_AT(QERR_NOT_STARTED, errbuf, "API not initialized", TAG);
    if (strcasecmp(url, "usb") == 0) {
        qLockGuard g(c->registrationLock);
        if (c->detectFlags & Q_DETECT_USB)
            return 0;
        int rc = qHidStartup(c, errbuf);
        if (rc < 0)
            return rc;
        c->detectFlags |= Q_DETECT_USB;
        return 0;
    }
    if (strcasecmp(url, "net") == 0) {
        qLockGuard g(c->registrationLock);
        if (c->detectFlags & Q_DISCOVER_HUBS)
            return 0;
        c->detectFlags |= Q_DISCOVER_HUBS;
        int rc = qSsdpBegin(&c->ssdp, qSsdpHubHook, errbuf);
        if (rc < 0)
            c->detectFlags &= ~Q_DISCOVER_HUBS;
        return rc;
    }
    // Refused rather than cut: a shortened URL would name another hub, or none.
    if (strlen(url) > size_t(Q_HUB_URL_MAX))
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Hub URL too long", TAG);
    qHub *hub = qHubCreate(url, errbuf);
    if (!hub)
        return QERR_BAD_ARGUMENT;
    qLockGuard g(c->registrationLock);
    int free = -1;
    for (int i = 0; i < Q_MAX_HUBS; i++) {
        qHub *h = c->hubs[i];
        if (h && qHashUrlsShareHost(h->location, hub->location)) {
            qHubDestroy(hub);
            return 0;
        }
        if (!h && free < 0)
            free = i;
    }
    if (free < 0) {
        qHubDestroy(hub);
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Too many network hub registered", TAG);
    }
    // The slot is published only once the thread runs: a record that
    // fails here was never seen by a reader, so it can be freed at once.
    int rc = qWakeUpSocketOpen(hub->wakeup, errbuf);
    if (rc >= 0)
        rc = hubThreadStart(hub, errbuf);
    if (rc < 0) {
        qHubDestroy(hub);
        return rc;
    }
    {
        qLockGuard t(c->hubTableLock);
        c->hubs[free] = hub; // the creator's reference becomes the slot's
    }
    qWakeUpSocketSignal(hub->wakeup, 1, nullptr);
    return 0;
}

void qHubUnregister(qHashedUrl location)
{
    qApiContext *c = ctx();
    if (!c)
        return;
    int slot = -1;
    for (int i = 0; i < Q_MAX_HUBS; i++)
        if (c->hubs[i] && qHashUrlsShareHost(c->hubs[i]->location, location))
            slot = i;
    if (slot < 0)
        return;
    qHub *hub = c->hubs[slot];
    // From here on the hub begins no device request and registers no
    // device; the requests in flight are let finish.
    hub->retired.store(true);
    uint64_t start = qTickMs();
    while (qHubHasPendingRequests(hub) && qTickMs() - start < UNREGISTER_WAIT_MS) {
        if (qLockTryEnter(&c->eventLock)) {
            qUSBServiceDevices();
            qLockLeave(&c->eventLock);
        }
        osSleepMs(50);
    }
    hub->state.store(Q_HUB_STOP_REQUESTED);
    int expected = Q_THREAD_RUNNING;
    hub->thread.state.compare_exchange_strong(expected, Q_THREAD_STOP_REQUESTED);
    qWakeUpSocketSignal(hub->wakeup, 1, nullptr);
    bool joined = true;
    if (hub->thread.handle) {
        uint64_t waited = qTickMs() - start;
        uint32_t left = waited < UNREGISTER_WAIT_MS ? uint32_t(UNREGISTER_WAIT_MS - waited) : 0;
        joined = osThreadJoin(hub->thread.handle, left + EXTRA_JOIN_MS);
        if (!joined) {
            // The thread may still use the record: it is left, never freed.
            osThreadDetach(hub->thread.handle);
            dbglogf(TAG, __LINE__, "hub %s thread did not stop\n", hub->urlRedacted);
        }
        hub->thread.handle = nullptr;
    }
    {
        qLockGuard t(c->hubTableLock);
        c->hubs[slot] = nullptr;
    }
    // The devices' request objects point at the hub: they are ended and
    // freed while the slot's reference still keeps it.
    forgetDevicesAt(hub->location);
    qApiForgetHubRequests(hub);
    // Another holder (an enumeration in progress) may keep the record a
    // little longer; it frees it when it lets go.
    if (joined)
        qHubRelease(hub);
}

namespace {

// Ends USB detection: the plugged devices are unplugged (reported removed),
// the records and the transport are released and the single-instance guard
// is given back, so that "usb" can be registered again. The main loop's
// device-list update and service pass are kept out while it runs.
void releaseUsb(qApiContext *c)
{
    qLockGuard list(c->deviceListLock);
    qLockGuard events(c->eventLock);
    qLockGuard g(c->registrationLock);
    if (!(c->detectFlags & Q_DETECT_USB))
        return;
    qUSBUnplugAll();
    qUSBReleaseAll();
    c->detectFlags &= ~Q_DETECT_USB;
}

} // namespace

void qApiRemoveHub(const char *url)
{
    qApiContext *c = ctx();
    if (!c || !url)
        return;
    if (strcasecmp(url, "usb") == 0) {
        releaseUsb(c);
        return;
    }
    if (strcasecmp(url, "net") == 0) {
        qLockGuard g(c->registrationLock);
        c->detectFlags &= ~Q_DISCOVER_HUBS;
        return;
    }
    qHashedUrl location = qHashParseUrl(url, 1, nullptr);
    if (location < 0)
        return;
    qLockGuard g(c->registrationLock);
    qHubUnregister(location);
}

void qHubUnregisterAll()
{
    qApiContext *c = ctx();
    if (!c)
        return;
    for (qHub *h : c->hubs)
        if (h)
            qHubUnregister(h->location);
}

// ---------------------------------------------------------------- enumeration

int qHubEnumerate(qHub *hub, bool force, char *errbuf)
{
    if (qHubRetired(hub))
        return 0;
    uint64_t now = qTickMs();
    bool connected = hub->state.load() == Q_HUB_CONNECTED;
    if (!force && connected && now < hub->nextEnumeration.load())
        return 0;
    if (!force && !connected && now < hub->nextEnumeration.load())
        return 0;
    qHubEntryList known{};
    bool more = false;
    known.count = qWhitePagesListByHub(hub->location, known.serials, &more);
    // A full list is still a list of them all: only more than it holds is
    // too many.
    if (more)
        return QERR_AT(QERR_IO, errbuf, "too many device on this Net hub", TAG);
    if (connected) {
        char err[Q_ERRMSG_SIZE] = {};
        if (qHubFetchApi(hub, &known, err) < 0) {
            dbglogf(TAG, __LINE__, "error with hub %s : %s\n", hub->urlRedacted, err);
            // What was not read is not known to be gone.
            known.count = 0;
        }
        // Removed meanwhile: its devices are forgotten by the removal, and
        // the location may already belong to a hub registered again.
        if (qHubRetired(hub))
            return 0;
    }
    for (int i = 0; i < known.count; i++)
        if (known.serials[i] >= 0)
            qApiForgetDevice(known.serials[i]);
    hub->nextEnumeration.store(qTickMs() + (connected ? ENUM_PERIOD_MS : ENUM_RETRY_MS));
    return 0;
}

int qHubEnumerateAll(char *errbuf)
{
    qApiContext *c = ctx();
    if (!c)
        return 0;
    // A removal on another thread (the SSDP listener's) does not wait for
    // this: the references keep each record until its enumeration ends.
    qHub *hubs[Q_MAX_HUBS] = {};
    {
        qLockGuard g(c->hubTableLock);
        for (int i = 0; i < Q_MAX_HUBS; i++)
            if ((hubs[i] = c->hubs[i]) != nullptr)
                qHubRetain(hubs[i]);
    }
    int result = 0;
    for (qHub *h : hubs)
        if (h) {
            char err[Q_ERRMSG_SIZE] = {};
            int rc = qHubEnumerate(h, false, err);
            if (rc < 0 && result == 0) {
                result = rc;
                char host[Q_URL_HOST_SIZE] = {};
                qHashDecodeUrl(h->location, host, nullptr, nullptr, nullptr, nullptr, nullptr);
                if (errbuf)
                    qStrFormat(errbuf, Q_ERRMSG_SIZE, "Enumeration failed for %s:%d (%s)", host, int(h->port), err);
            }
            qHubRelease(h);
        }
    return result;
}

void qSsdpHubHook(qSsdpHubEntry *entry, const char *url, const char *previousUrl)
{
    qSsdpHubFound(entry->serial, url, previousUrl);
}

void qSsdpHubFound(const char *serial, const char *url, const char *previousUrl)
{
    qApiContext *c = ctx();
    if (!c || !url)
        return;
    if (qHubDiscoveredCallback cb = c->onHubDiscovered.load()) {
        qLockGuard g(c->deviceCallbackLock);
        cb(serial, url);
    }
    if (!(c->detectFlags & Q_DISCOVER_HUBS))
        return;
    if (previousUrl)
        qApiRemoveHub(previousUrl);
    char err[Q_ERRMSG_SIZE];
    if (qApiAddHub(url, err) < 0)
        dbglogf(TAG, __LINE__, "error with hub %s : %s\n", url, err);
}

int qApiHubInfo(int slot, char *url, int *state, int *errorCode, char *errorText)
{
    qApiContext *c = ctx();
    if (!c || slot < 0 || slot >= Q_MAX_HUBS)
        return 0;
    qHub *h;
    {
        qLockGuard g(c->hubTableLock);
        if ((h = c->hubs[slot]) != nullptr)
            qHubRetain(h);
    }
    if (!h)
        return 0;
    if (url)
        qStrCopy(url, Q_HUB_URL_MAX + 1, h->urlRedacted);
    if (state)
        *state = h->state.load();
    {
        qLockGuard hg(h->lock);
        if (errorCode)
            *errorCode = h->lastError;
        if (errorText)
            qStrCopy(errorText, Q_ERRMSG_SIZE, h->lastErrorText);
    }
    qHubRelease(h);
    return 1;
}
