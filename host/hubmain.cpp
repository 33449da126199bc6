#include "host/hubmain.h"

#include "host/options.h"
#include "host/qprog.h"
#include "host/service.h"
#include "httpsupport/attrs.h"
#include "httpsupport/httpreq.h"
#include "httpsupport/multipart.h"
#include "httpsupport/parsers.h"
#include "httpsupport/render.h"
#include "httpsupport/settings.h"
#include "httpsupport/settingsfile.h"
#include "oslib/httposstub.h"
#include "oslib/hub_limits.h"
#include "oslib/hubinfo.h"
#include "oslib/hublog.h"
#include "oslib/hubutil.h"
#include "oslib/nic_os.h"
#include "oslib/qflash.h"
#include "platform/os_console.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_host.h"
#include "platform/os_process.h"
#include "platform/os_thread.h"
#include "qapi/qapi.h"
#include "qapi/qssl.h"
#include "qapi/qstream_list.h"
#include "qapi/qtcp.h"
#include "qfirmupd/firmupd.h"
#include "qfs/osfile.h"
#include "qfs/qfs.h"
#include "qfs/storage.h"
#include "qfs/uploadsink.h"
#include "qfs/usertar.h"
#include "qhttpsrv/specialpages.h"
#include "qhttpsrv/websock.h"
#include "qhub/callback.h"
#include "qhub/hubinit.h"
#include "qhub/notify.h"
#include "qhub/relay.h"
#include "qhub/routing.h"
#include "qhub/vxi11.h"
#include "ssdp/ssdp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The stop request and the threads' lives. The main, callback, network-server
// and control-handler threads and the stop watchdog all read them.
struct HubRunState {
    // Set by a stop request; ends the main loop and the callback thread.
    std::atomic<uint32_t> stopRequested{0};
    // How long an orderly stop may take before the process is ended.
    std::atomic<uint32_t> stopTimeoutMs{DEFAULT_STOP_TIMEOUT_MS};
    // Stop requests still allowed before the next one ends the process at once.
    std::atomic<int> ctrlCCount{1};
    std::atomic<uint32_t> callbackThreadRunning{0};
    std::atomic<uint32_t> serverThreadRunning{0};
    // Set when the network-server thread has returned (its listeners failed).
    std::atomic<uint32_t> serverThreadEnded{0};
    // Set with a stop request that ends a start which cannot serve: the
    // main loop then ends with a failure after its teardown.
    std::atomic<uint32_t> startFailed{0};
};
HubRunState runState;

const char ASTERISKS[] = "********************************************************************************\n";

// The wake-up events live as long as the process: USB I/O threads left
// behind may set them until the very end.
OsEvent *const mainWakeEvent = osEventCreate(false, false);
OsEvent *const callbackWakeEvent = osEventCreate(false, false);

uint64_t lastSecondMs = 0;

// The network-server thread, joined at the stop (main's alone).
OsThread *serverThreadHandle = nullptr;

bool quiet() { return ProgramOptions.flags & OPT_QUIET; }

void consoleHandler(int event)
{
    if (event == OS_CONSOLE_CTRL_C || event == OS_CONSOLE_CLOSE)
        consoleStopRequest();
}

void stopWatchdogThread(void *)
{
    osSleepMs(runState.stopTimeoutMs.load());
    LogFlush(); // lines a thread left for others to write
    osExitProcess(1);
}

// The callback engine's state sets the loop's wait while a callback runs.
int callbackEngineState() { return callbackGetState(); }
// The loop does not sleep while a device is programmed (only while its
// steps run: a client that left does not keep it spinning).
int firmwareUploadState()
{
    uint32_t s = FirmwareUpdate.state.load();
    return s == FIRM_FLASHING && FirmwareUpdate.step.load() == FLASH_DONE ? 0 : int(s);
}
// A stamp older than the busy time is cleared here too: otherwise the
// last erase of a format or deletion would keep the loop on its short wait
// until the next flash access.
uint16_t flashBusyStamp()
{
    Flash_clearStaleBusy();
    return Flash_busyStamp();
}
int networkReadiness() { return NicNetReadiness(); }

void callbackThread(void *)
{
    runState.callbackThreadRunning = 1;
    while (!runState.stopRequested.load()) {
        // The callback engine's steps run here while they report more work.
        // Bounded, so that a step that keeps reporting progress cannot
        // keep the thread from its wait (and the stop check) for ever.
        for (int i = 0; i < CALLBACK_STEPS_PER_WAKE && !runState.stopRequested.load() && callbackStep() != 0; i++) {
        }
        osEventWait(callbackWakeEvent, callbackWaitMs());
    }
    runState.callbackThreadRunning = 0;
}

void serverThread(void *)
{
    runState.serverThreadRunning = 1;
    struct Listener {
        uint32_t need;
        bool tls;
        uint16_t kind;
    } const listeners[] = {
        {OPT_HTTP | OPT_IPV4, false, 0},
        {OPT_HTTP | OPT_IPV6, false, NIC_LISTEN_IPV6},
        {OPT_HTTPS | OPT_IPV4, true, NIC_LISTEN_TLS},
        {OPT_HTTPS | OPT_IPV6, true, NIC_LISTEN_TLS | NIC_LISTEN_IPV6},
    };
    int count = 0;
    for (const Listener &l : listeners) {
        if ((ProgramOptions.flags & l.need) != l.need)
            continue;
        nicListenSpecs[count++] = {nullptr, l.tls ? ProgramOptions.httpsPort : ProgramOptions.httpPort, l.kind};
    }
    if (NicServerLoop(count) < 0) {
        // The loop has closed what it opened: a hub that went on would
        // serve nothing while a service manager saw it running. The stop is
        // the orderly one, and its status tells the failure.
        LogPrintf("The listeners could not be opened: the hub cannot serve and stops\n");
        runState.startFailed = 1;
        runState.serverThreadRunning = 0;
        runState.serverThreadEnded = 1;
        hubRequestStop();
        return;
    }
    runState.serverThreadRunning = 0;
    runState.serverThreadEnded = 1;
}

// Generates a missing key or certificate when both paths are set. Only a
// path where nothing exists counts as missing: an existing key that cannot
// be read fails at loading instead of being replaced.
int prepareHttpsCredentials(char *libErr)
{
    const char *key = ProgramOptions.paths[PATH_HTTPS_KEY];
    const char *cert = ProgramOptions.paths[PATH_HTTPS_CERT];
    if (!key || !cert)
        return 0;
    if (qTlsFileMissing(key)) {
        LogPrintf("HTTPS: Generate new private key (%s).\n", key);
        int rc = qTlsGenerateKeyFile(key, libErr);
        if (rc < 0)
            return rc;
    }
    if (qTlsFileMissing(cert)) {
        LogPrintf("HTTPS: Generate new SSL certificate (%s).\n", cert);
        int rc = qTlsGenerateCertFile(key, cert, libErr);
        if (rc < 0)
            return rc;
    }
    return 0;
}

void runOnceASecondWork()
{
    char err[Q_ERRMSG_SIZE];
    if (qApiRefreshDevices(false, err) < 0)
        LogPrintf("%s", err);
    OwnCountdownsRecord &countdowns = OwnCountdowns();
    uint8_t reboot = countdowns.rebootSecondsLeft.load();
    if (reboot != 0) {
        countdowns.rebootSecondsLeft = --reboot;
        if (reboot == 0)
            HubReboot();
    }
    uint16_t shutdown = countdowns.osShutdownSecondsLeft.load();
    if (shutdown != 0) {
        countdowns.osShutdownSecondsLeft = --shutdown;
        if (shutdown == 0) {
            LogStr("Initiating OS shutdown\n");
            osShutdown();
        }
    }
    if (countdowns.wwwWatchdogDelay.load() != 0 && watchdogTick(networkReadiness()))
        HubReboot();
}

void pumpLibraryEvents()
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx || !qLockTryEnter(&ctx->eventLock))
        return;
    qUSBServiceDevices();
    qLockLeave(&ctx->eventLock);
}

int startThreads()
{
    OsThread *cb = osThreadCreate(callbackThread, nullptr);
    if (!cb) {
        LogStr("Hub callback thread creation failed");
        return -1;
    }
    osThreadDetach(cb);
    OsThread *srv = osThreadCreate(serverThread, nullptr);
    if (!srv) {
        LogStr("thread creation failed");
        return -1;
    }
    serverThreadHandle = srv;
    return 0;
}

// Ends the network-server thread and waits for it: its TLS handshakes use
// the key, chain and random generator that the library's teardown frees.
// A loop turn lasts at most a poll's wait and one handshake step; the
// stop watchdog bounds the wait.
void stopServerThread()
{
    if (!serverThreadHandle)
        return;
    // Asked again each look: a loop that was only starting clears the
    // request as it begins.
    do
        NicServerStop();
    while (!osThreadJoin(serverThreadHandle, SERVER_STOP_LOOK_MS));
    serverThreadHandle = nullptr;
}

void teardown()
{
    // A container write under way is finished: the stop watchdog bounds
    // the whole stop, this wait a part of it.
    if (!TarWriterStop(CONTAINER_WRITE_WAIT_MS))
        LogStr("The User container file's last write did not end in time\n");
    LogStr("Close open HTTP request\n");
    uint64_t start = ClockMs();
    while (runState.callbackThreadRunning.load() && ClockMs() - start < CALLBACK_STOP_WAIT_MS)
        osSleepMs(CALLBACK_STOP_POLL_MS);
    stopServerThread();
    LogStr("Release USB ports\n");
    // A callback thread still in a step may still use the library's TLS
    // state and sockets: they are left to the process's end, not freed
    // under it.
    if (runState.callbackThreadRunning.load())
        LogStr("The callback thread did not end in time: the library is left as it is until the process ends\n");
    else
        qApiTeardown();
    LogCleanup();
}

} // namespace

uint32_t hubStopTimeoutMs() { return runState.stopTimeoutMs.load(); }

bool hubServerThreadEnded() { return runState.serverThreadEnded.load() != 0; }

uint32_t parseStopTimeout(const char *text, uint32_t current)
{
    if (!text)
        return current;
    char *end = nullptr;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (end == text || errno == ERANGE)
        return current;
    return value < current ? uint32_t(value) : current;
}

uint32_t chooseWaitMs(uint16_t flashBusyStamp, uint16_t tick16, int callbackState, int uploadState)
{
    // While an erase is busy the loop looks again as it ends, but never
    // sooner than FLASH_WAIT_FLOOR_MS; a working callback engine is stepped
    // every CALLBACK_WORKING_MS, an idle hub every IDLE_MS; a firmware
    // being written waits for nothing.
    uint32_t w;
    if (flashBusyStamp != 0) {
        uint16_t d = uint16_t(tick16 - flashBusyStamp);
        int left = FLASH_BUSY_MS - int(d);
        w = uint32_t(left <= FLASH_WAIT_FLOOR_MS ? FLASH_WAIT_FLOOR_MS : left);
    } else {
        w = callbackStateIsActive(callbackState) ? CALLBACK_WORKING_MS : IDLE_MS;
    }
    if (uploadState == FIRM_FLASHING)
        w = 0;
    return w;
}

uint32_t mainLoopWaitMs(bool deleting)
{
    uint32_t w = chooseWaitMs(flashBusyStamp(), uint16_t(qTickMs()), callbackEngineState(), firmwareUploadState());
    if (deleting)
        w = std::min(w, uint32_t(FLASH_BUSY_MS + 1));
    // Devices waiting for their start are started in the next turn.
    if (qApiDeviceStartsPending())
        w = 0;
    return w;
}

bool watchdogTick(int readiness)
{
    OwnCountdownsRecord &countdowns = OwnCountdowns();
    if (readiness == NIC_READY_WWW_OK) {
        countdowns.watchdogSecondsLeft = countdowns.wwwWatchdogDelay.load();
        return false;
    }
    if (readiness < NIC_READY_DOWN || readiness == NIC_READY_LAN_OK)
        return false;
    uint16_t left = uint16_t(countdowns.watchdogSecondsLeft.load() - 1);
    countdowns.watchdogSecondsLeft = left;
    if (left == 30) {
        LogStr(readiness < NIC_READY_LINKED ? "Link" : "LAN");
        LogStr(" down: reboot in 30[s] if not fixed\n");
    }
    return left == 0;
}

bool onceASecondDue(uint64_t nowMs, uint64_t *lastMs)
{
    uint64_t elapsed = nowMs - *lastMs;
    if (elapsed < ONCE_A_SECOND_MS)
        return false;
    if (elapsed > CATCH_UP_LIMIT_MS)
        *lastMs = nowMs;
    else
        *lastMs += ONCE_A_SECOND_MS;
    return true;
}

void mainUsbActivityCallback()
{
    osEventSet(mainWakeEvent);
    // The callback thread has nothing to do with a device's packets unless
    // a callback is under way.
    if (NicCallbackRunning())
        osEventSet(callbackWakeEvent);
}

// A device's change marks a callback due (CBF_PENDING) without waking the
// callback thread, which would see it only at its next 500 ms turn. The
// main loop, which made the mark, wakes it once for each new mark: the
// callback then leaves after the connect back-off, and while nothing
// changes nothing wakes the thread.
bool callbackMarkSeen = false;

void wakeCallbackOnChange()
{
    bool marked = (callbackStateFlags.load(std::memory_order_relaxed) & CBF_PENDING) != 0;
    if (marked && !callbackMarkSeen)
        osEventSet(callbackWakeEvent);
    callbackMarkSeen = marked;
}

void mainLogCallback(const char *text, int length)
{
    (void)length;
    LogStr(text);
}

void consoleStopRequest()
{
    int old = runState.ctrlCCount.fetch_sub(1);
    if (old <= 0) {
        LogFlush();
        osExitProcess(1);
    }
    hubRequestStop();
}

void hubRequestStop()
{
    runState.stopRequested = 1;
    OsThread *watchdog = osThreadCreate(stopWatchdogThread, nullptr);
    if (!watchdog) {
        LogStr("thread creation failed");
        LogFlush();
        osExitProcess(1);
    }
    osThreadDetach(watchdog);
}

void apiInitFailedBanner(int code, const char *text)
{
    if (!quiet())
        fprintf(stderr, "%s\n", ASTERISKS);
    fprintf(stderr, "Tessaline API initialization failed :\n\n%s\n\n", text);
    if (code == QERR_TLS)
        fputs("Make sure HTTPS port, SSL certificate and private key \nare set correctly (options -P -s and -k).\n",
              stderr);
    else
        fputs("Make sure there is no other process using\nlocal Tessaline devices\n", stderr);
    if (!quiet()) {
        fprintf(stderr, "\n%s", ASTERISKS);
        fflush(stderr);
        osSleepMs(ERROR_PAUSE_MS);
    }
    fflush(stderr);
}

static bool hubDiscoverable() { return networkAttrs.p.notDiscoverable == 0; }

// LOCATION names the plain HTTP listener when there is one, else the
// HTTPS listener.
static SsdpConfig ssdpConfigFromOptions()
{
    SsdpConfig c{};
    c.interfaceAddress = ProgramOptions.interfaceAddress;
    bool http = (ProgramOptions.flags & OPT_HTTP) && ProgramOptions.httpPort != 0;
    c.https = !http;
    c.port = http ? ProgramOptions.httpPort : ProgramOptions.httpsPort;
    return c;
}

int hubPeriodicTask()
{
    if (onceASecondDue(ClockMs(), &lastSecondMs))
        runOnceASecondWork();
    else if (qApiDeviceStartsPending() || qApiDeviceStartsUnderWay())
        qApiStartPendingDevices();
    if (hubDiscoverable())
        ssdpStep();
    pumpLibraryEvents();
    hubPushOwnNotifications();
    callbackMainTurn();
    HttpServerPoll();
    return 0;
}

int hubMainLoop()
{
    char libErr[Q_ERRMSG_SIZE] = "";
    if (osGetHostName(ProgramOptions.hostName, sizeof ProgramOptions.hostName) != 0) {
        if (!quiet())
            fprintf(stderr, "%s\n", ASTERISKS);
        fprintf(stderr, "Unable to get host name (v%s)\n", HUB_BUILD_NUMBER);
        if (!quiet()) {
            fprintf(stderr, "\n%s", ASTERISKS);
            fflush(stderr);
            osSleepMs(ERROR_PAUSE_MS);
        }
        return -1;
    }
    HubSerialFromHostName(ProgramOptions.hostName, hubSerialNumber);
    HubLocalIdSet(ProgramOptions.hostName);
    LogInit();
    LogSetTraceFile(ProgramOptions.traceFile);
    LogPrintf("Tessaline %s %s Beta (dated %s)\n", HUB_PRODUCT_NAME, HUB_VERSION, HUB_BUILD_DATE);
    LogPrintf("Serial is %s\n", hubSerialNumber);

    int rc = qApiStartup(Q_DETECT_USB, libErr);
    if (rc < 0) {
        apiInitFailedBanner(rc, libErr);
        return -1;
    }
    qApiSetLogCallback(mainLogCallback);

    rc = prepareHttpsCredentials(libErr);
    if (rc < 0) {
        apiInitFailedBanner(rc, libErr);
        return -1;
    }
    if (!qApiCtx.load()) {
        qApiFormatError(QERR_NOT_STARTED, libErr, "API not initialized", "qapi", __LINE__);
        apiInitFailedBanner(QERR_NOT_STARTED, libErr);
        return -1;
    }
    rc = qTlsLoadCredentials(ProgramOptions.paths[PATH_HTTPS_CERT], ProgramOptions.paths[PATH_HTTPS_KEY], libErr);
    if (rc < 0) {
        apiInitFailedBanner(rc, libErr);
        return -1;
    }
    // Storage: the emulated flash with the web image, the file slots over
    // the web roots, the flash filesystem, the user-files container, then
    // the persisted settings.
    HubOsInit(HubStorageOptions{&ProgramOptions.paths[PATH_WEB_ROOT_FIRST], int(ProgramOptions.webRootCount),
                                ProgramOptions.paths[PATH_CONTAINER]});
    // Later container writes are made off the main thread, which its
    // event wakes when one is done (an answer may wait for it).
    if (ProgramOptions.paths[PATH_CONTAINER] && *ProgramOptions.paths[PATH_CONTAINER])
        TarWriterStart(mainWakeEvent);
    NicChanInit();
    HttpServerInit();
    WsInstall();
    ApiServerInstall();
    SpecialPagesInstall();
    OsFileInstallHttpHooks();
    proxySetWebRoots(ProgramOptions.webRootCount > 0);
    hubNotifyInstallHttpHooks();
    RelayInstallHttpHooks();
    vxiInstallHttpHooks();
    ssdpInstallHooks();
    // Files of uploads go to the flash filesystem.
    UploadInstallHttpHooks();
    UploadSetSink(UploadSinkFlash());
    firmwareInit();
    qprogInstall();
    settingsFilePaths = {ProgramOptions.paths[PATH_SETTINGS], ProgramOptions.paths[PATH_TEMPLATE]};
    hubInit(ProgramOptions.httpPort, ProgramOptions.httpsPort);
    LogPrintf("NetworkName is %.20s\n", networkAttrs.p.networkName);
    LogPrintf("LogicalName is %.20s\n", moduleAttrs.p.logicalName[0] ? moduleAttrs.p.logicalName : "not set");
    if (qNetListInterfaces(ProgramOptions.interfaceAddress) == 1)
        NetStateSetInterface(ntohl(qNetInterfaces.list[0].address), ntohl(qNetInterfaces.list[0].mask));
    // Bound to any address even with -n: Linux delivers multicast only to
    // sockets bound to the group or to any address. The announcer keeps
    // to the -n interface through its membership and multicast interface.
    NicUdpInit(0);
    ssdpInit(ssdpConfigFromOptions());

    // Many devices plugged at start are started a few a turn, the first of
    // them here, the others once the loop serves clients.
    qApiSetDeviceStartBudget(HUB_DEVICE_START_TURN_MS);
    // A device that does not answer its start holds up only itself.
    qApiSetDeviceStartsInBackground(true);
    if (qApiRefreshDevices(false, libErr) < 0) {
        char err[512];
        snprintf(err, sizeof err, "Unable to get device list (%s)\n", libErr);
        LogStr(err);
        return -1;
    }
    qApiSetUsbActivityHook(mainUsbActivityCallback);
    NicSetWakeEvents(mainWakeEvent, callbackWakeEvent);
    if (startThreads() < 0)
        return -1;
    if (ProgramOptions.osControlWanted)
        LogStr("Remote shutdown through osControl is enabled\n");

    lastSecondMs = 0;
    while (!runState.stopRequested.load()) {
        hubPeriodicTask();
        wakeCallbackOnChange();
        // Pages of replaced and dropped upload files are erased one a turn.
        uint32_t w = mainLoopWaitMs(OsFilePoll() != 0);
        if (hubDiscoverable())
            w = std::min(w, ssdpWaitMs());
        w = vxiWaitMs(w);
        osEventWait(mainWakeEvent, serviceLoopTurn(w));
    }
    ssdpStop();
    teardown();
    return runState.startFailed.load() ? -1 : 0;
}

int runHub()
{
    if (osConsoleControlStart(consoleHandler) != 0) {
        int err = errno;
        char sys[128];
        fprintf(stdout, "%s (%d:%s)\n", "Unable to start console control", err, osErrorText(err, sys, sizeof sys));
        return -1;
    }
    return hubMainLoop();
}

int hubProgramMain(int argc, char **argv)
{
    osConsoleBlockSignals();
    runState.stopTimeoutMs = parseStopTimeout(getenv("WaitToKillServiceTimeout"), runState.stopTimeoutMs.load());
    parseCommandLine(argc, argv);
    if (ProgramOptions.flags & OPT_SERVICE)
        return serviceMain();
    return runHub() == 0 ? 0 : 1;
}
