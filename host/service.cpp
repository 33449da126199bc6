/*
 * Runs the hub as a system service and sets up or removes the service's unit. serviceInstall turns
 * the program path and an argument string into a unit, writes and enables it, and asks the service
 * manager to start it. serviceMain hooks the stop event, runs hubMainLoop and reports its outcome,
 * while serviceLoopTurn, idle until serviceMain has set service mode, reports readiness and feeds
 * the manager's watchdog. State changes share one lock with their reports; failed reports are
 * recorded and logged later. Apart from this, osShutdown powers the machine down from a thread of
 * its own.
 */
#include "host/service.h"

#include "host/hubmain.h"
#include "host/options.h"
#include "oslib/hubinfo.h"
#include "oslib/hublog.h"
#include "oslib/hubutil.h"
#include "oslib/nic_os.h"
#include "platform/os_console.h"
#include "platform/os_error.h"
#include "platform/os_lock.h"
#include "platform/os_service.h"
#include "platform/os_spawn.h"
#include "platform/os_thread.h"
#include "qapi/qutil.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char *SERVICE_DESCRIPTION =
    "The Nodeharbor is a toolbox for Tessaline USB devices. It will allow you to\n"
    " - configure and test Tessaline devices\n"
    " - remotely control Tessaline devices through network\n"
    " - control Tessaline devices with languages which do not allow a direct access to USB devices, such as "
    "Javascript and PHP.";
constexpr size_t EVENT_TEXT_SIZE = 80;

// ---------------------------------------------------------------- install

void printFlushed(const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
}

__attribute__((format(printf, 1, 2))) void printCode(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

// The manager's output goes to the same terminal: ours comes first.
int control(const char *verb, const char *name, int *failure)
{
    fflush(stdout);
    int status = 0;
    // Two kinds of failure end up in one number: errno when the call itself failed, otherwise the
    // non-zero status the verb came back with.
    if (osServiceControl(verb, name, &status) != 0) {
        *failure = errno;
        return -1;
    }
    *failure = status;
    return status == 0 ? 0 : -1;
}

void controlIgnoringResult(const char *verb, const char *name)
{
    int failure;
    control(verb, name, &failure);
}

std::vector<std::string> descriptionLines()
{
    std::vector<std::string> lines;
    const char *p = SERVICE_DESCRIPTION;
    while (*p) {
        const char *end = strchr(p, '\n');
        if (!end)
            end = p + strlen(p);
        lines.emplace_back(p, size_t(end - p));
        p = *end ? end + 1 : end;
    }
    return lines;
}

int removeService()
{
    // The results of stop and disable are ignored, as a service that is already stopped or
    // disabled can still be removed; removing the unit is what decides.
    controlIgnoringResult("stop", SERVICE_NAME);
    controlIgnoringResult("disable", SERVICE_NAME);
    if (osServiceRemoveUnit(SERVICE_NAME) != 0) {
        printCode("DeleteService failed (%d)\n", errno);
        return QERR_IO;
    }
    controlIgnoringResult("daemon-reload", nullptr);
    printFlushed("Service successfully uninstalled\n");
    return 0;
}

// Writes and enables the unit; a unit that cannot be enabled is taken away
// again, so that the next attempt starts afresh.
int createService(const std::string &program, const char *args)
{
    std::string text;
    if (!serviceUnitText(program, args, hubStopTimeoutMs(), &text)) {
        printCode("CreateService failed (%d)\n", EINVAL);
        return QERR_IO;
    }
    if (osServiceWriteUnit(SERVICE_NAME, text) != 0) {
        printCode("CreateService failed (%d)\n", errno);
        return QERR_IO;
    }
    int failure = 0;
    if (control("enable", SERVICE_NAME, &failure) != 0) {
        osServiceRemoveUnit(SERVICE_NAME);
        printCode("CreateService failed (%d)\n", failure);
        return QERR_IO;
    }
    return 0;
}

// ---------------------------------------------------------------- service state

enum ServiceState { START_PENDING, RUNNING, STOP_PENDING, STOPPED };

// The state and its report to the manager change together, so that the
// manager never hears "ready" after "stopping".
OsCritSec *const stateLock = osCritSecNew();
std::atomic<bool> serviceMode{false};
std::atomic<int> serviceState{START_PENDING};
std::atomic<int> notifyFailure{0};
std::atomic<bool> notifyFailureLogged{false};
std::atomic<bool> listenerFailureReported{false};
uint64_t nextWatchdogPingMs = 0; // main thread only

void notify(const char *state)
{
    if (osServiceNotify(state) != 0) {
        int expected = 0;
        // Only the first failure is kept, as later ones find a value other than 0. EIO stands in
        // for an errno of 0, which would read as no failure.
        notifyFailure.compare_exchange_strong(expected, errno ? errno : EIO);
    }
}

// A manager that cannot be told is no reason to stop serving: said once.
void logNotifyFailure()
{
    int err = notifyFailure.load();
    // The exchange lets one caller through even if several get here. It is not reached, and so not
    // used up, while there is no failure.
    if (err == 0 || notifyFailureLogged.exchange(true))
        return;
    char sys[128];
    LogPrintf("Service manager notification failed (%d:%s), the hub runs on without it\n", err,
              osErrorText(err, sys, sizeof sys));
}

std::string servingStatus()
{
    char text[160];
    const ProgramOptionsRecord &o = ProgramOptions;
    std::string http = (o.flags & OPT_HTTP) ? "HTTP on port " + std::to_string(o.httpPort) : "";
    std::string https = (o.flags & OPT_HTTPS) ? "HTTPS on port " + std::to_string(o.httpsPort) : "";
    // With both servers on, the status reads for example "Serving HTTP on port 80, HTTPS on port
    // 443"; with one, the comma is left out.
    snprintf(text, sizeof text, "READY=1\nSTATUS=Serving %s%s%s", http.c_str(),
             !http.empty() && !https.empty() ? ", " : "", https.c_str());
    return text;
}

// Callers hold stateLock, so that reports go out in the order of the state changes.
void reportState(int state)
{
    switch (state) {
    case START_PENDING:
        notify("STATUS=Starting");
        break;
    case RUNNING:
        notify(servingStatus().c_str());
        break;
    case STOP_PENDING:
        notify("STOPPING=1\nSTATUS=Stopping");
        break;
    case STOPPED:
        notify("STATUS=Stopped");
        break;
    }
}

void setState(int state)
{
    osCritSecEnter(stateLock);
    serviceState = state;
    reportState(state);
    osCritSecLeave(stateLock);
}

void reportReadyOnce()
{
    osCritSecEnter(stateLock);
    // Tested and changed under the lock: if a stop came in since the caller looked, the state is
    // STOP_PENDING and must not go back to RUNNING.
    if (serviceState.load() == START_PENDING) {
        serviceState = RUNNING;
        reportState(RUNNING);
    }
    osCritSecLeave(stateLock);
}

uint32_t feedWatchdog(uint32_t w)
{
    uint64_t usec = osServiceWatchdogUsec();
    if (usec == 0)
        return w;
    // Half the watchdog time, in ms: 30000000 microseconds give a ping every 15000 ms. The minimum
    // of 1 keeps a time below 2000 from giving a period of 0.
    uint64_t periodMs = std::max<uint64_t>(usec / 2000, 1);
    uint64_t now = ClockMs();
    if (now >= nextWatchdogPingMs) {
        notify("WATCHDOG=1");
        nextWatchdogPingMs = now + periodMs;
    }
    // Shortens the caller's wait so that it is back by the next ping. The difference is above 0,
    // since a ping that was due has just been moved on.
    return uint32_t(std::min<uint64_t>(w, nextWatchdogPingMs - now));
}

// ---------------------------------------------------------------- OS shutdown

const char *shutdownProgram()
{
    const char *p = getenv(SHUTDOWN_PROGRAM_ENV);
    return p && *p ? p : SHUTDOWN_PROGRAM;
}

void shutdownThread(void *)
{
    // The delay runs on this thread, so osShutdown returns without waiting for it.
    osSleepMs(SHUTDOWN_DELAY_MS);
    osShutdownNow();
}

// Reads one word: plain up to a blank, or in double quotes with \" \\ and
// \xHH escapes.
bool nextWord(const char **text, std::string *word)
{
    const char *p = *text;
    word->clear();
    if (*p != '"') {
        while (*p && *p != ' ')
            *word += *p++;
        *text = p;
        return true;
    }
    p++;
    while (*p && *p != '"') {
        if (*p != '\\') {
            *word += *p++;
            continue;
        }
        p++;
        if (*p == '"' || *p == '\\') {
            *word += *p++;
        } else if (*p == 'x' && qHexDigit(p[1]) >= 0 && qHexDigit(p[2]) >= 0) {
            *word += char(qHexDigit(p[1]) * 16 + qHexDigit(p[2]));
            p += 3;
        } else {
            // Any other escape refuses the word: a quoted C:\temp fails at \t and needs a doubled
            // backslash. *text is then left where it was.
            return false;
        }
    }
    // The closing quote has to be there and be followed by a blank or the end, so "a"b is refused
    // rather than split in two.
    if (*p != '"' || (p[1] && p[1] != ' '))
        return false;
    *text = p + 1;
    return true;
}

} // namespace

// For example, -a "b c" "" gives three words, the last one empty; blanks alone give none. On
// false, words holds what was read before the bad word.
bool serviceSplitArgs(const char *args, std::vector<std::string> *words)
{
    words->clear();
    const char *p = args;
    for (;;) {
        while (*p == ' ')
            p++;
        if (!*p)
            return true;
        std::string word;
        if (!nextWord(&p, &word))
            return false;
        words->push_back(word);
    }
}

bool serviceUnitText(const std::string &program, const char *args, uint32_t stopTimeout, std::string *text)
{
    OsServiceUnit unit;
    unit.description = SERVICE_DISPLAY_NAME;
    unit.comment = descriptionLines();
    unit.command.push_back(program);
    std::vector<std::string> words;
    if (!serviceSplitArgs(args, &words))
        return false;
    unit.command.insert(unit.command.end(), words.begin(), words.end());
    // The service keeps its settings in a folder of its own, as a system
    // service does, and stops within the same time-out as the manager's.
    unit.environment.push_back(std::string("APPDATA=") + SERVICE_STATE_FOLDER);
    unit.environment.push_back("WaitToKillServiceTimeout=" + std::to_string(stopTimeout));
    unit.stateDirectory = SERVICE_NAME;
    // The manager's time-out is the hub's own plus a margin, so that a stop still within the hub's
    // time is not cut off.
    unit.stopTimeoutMs = stopTimeout + SERVICE_STOP_MARGIN_MS;
    return osServiceUnitText(unit, text);
}

int serviceInstall(int install, const char *args)
{
    std::string program;
    if (osServiceProgramPath(&program) != 0) {
        printCode("Cannot install service (%d)\n", errno);
        return QERR_IO;
    }
    // args has to be non-null even for a removal, since it is measured before install is looked
    // at.
    if (program.size() + strlen(args) > SERVICE_COMMAND_LINE_MAX) {
        printFlushed("Too many arguments for services please contact " HUB_SUPPORT_EMAIL "\n");
        return QERR_IO;
    }
    if (osServiceManagerOpen() != 0) {
        printCode("OpenSCManager failed (%d)\n", errno);
        return QERR_IO;
    }
    bool exists = osServiceUnitExists(SERVICE_NAME);
    if (!install) {
        if (!exists) {
            printFlushed("unable to open Nodeharbor service\n");
            return QERR_IO;
        }
        return removeService();
    }
    // An installed unit is left as it is, so new args have no effect until it has been removed;
    // the service is merely started.
    if (exists) {
        printFlushed("Service allready installed\n");
    } else {
        if (createService(program, args) != 0)
            return QERR_IO;
        printFlushed("Service successfully installed\n");
    }
    // A start that fails does not change the result, which tells of the installation alone.
    controlIgnoringResult("start", SERVICE_NAME);
    return 0;
}

void serviceCtrlHandler(int event)
{
    if (event == OS_CONSOLE_CTRL_C) {
        // The state changes before the stop is requested, so a loop turn still running can no
        // longer report ready.
        setState(STOP_PENDING);
        hubRequestStop();
        return;
    }
    osCritSecEnter(stateLock);
    reportState(serviceState.load());
    osCritSecLeave(stateLock);
}

int serviceMain()
{
    osServiceNotifyInit();
    // Set before the main loop starts, as serviceLoopTurn does nothing without it.
    serviceMode = true;
    if (osConsoleControlStart(serviceCtrlHandler) != 0) {
        int err = errno;
        char sys[128];
        printf("%s (%d:%s)\n", "Unable to register Service handler", err, osErrorText(err, sys, sizeof sys));
        fflush(stdout);
        char event[EVENT_TEXT_SIZE];
        snprintf(event, sizeof event, "%s failed with %d", "RegisterServiceCtrlHandler", err);
        osSyslogError(SERVICE_NAME, event);
        return 1;
    }
    setState(START_PENDING);
    int rc = hubMainLoop();
    if (rc == 0) {
        setState(STOPPED);
    } else {
        // Done by hand instead of through setState, which would report a plain Stopped.
        osCritSecEnter(stateLock);
        serviceState = STOPPED;
        notify("STATUS=Start-up failed");
        osCritSecLeave(stateLock);
    }
    // The loop is over, so a failure from the last reports is logged here or not at all.
    logNotifyFailure();
    return rc == 0 ? 0 : 1;
}

uint32_t serviceLoopTurn(uint32_t w)
{
    if (!serviceMode.load())
        return w;
    logNotifyFailure();
    if (serviceState.load() == START_PENDING) {
        if (NicNetReadiness() >= NIC_READY_LAN_OK) {
            reportReadyOnce();
        } else if (hubServerThreadEnded()) {
            // Said once; the state stays START_PENDING, so this does not tell the manager that the
            // service is ready.
            if (!listenerFailureReported.exchange(true))
                notify("STATUS=The listeners could not be opened, see the log");
        } else {
            // A shorter wait, so that readiness is noticed soon even when the caller would sleep
            // for long.
            w = std::min(w, READY_POLL_MS);
        }
    }
    return feedWatchdog(w);
}

void osShutdown()
{
    // Whether the shutdown program lets us is its own decision (root, or
    // the policy of the session manager); without root it may refuse.
    if (geteuid() != 0)
        LogStr("Shutdown: problem setting privileges\n");
    LogStr("Shutdown in progress\n");
    OsThread *t = osThreadCreate(shutdownThread, nullptr);
    if (!t) {
        LogPrintf("Shutdown: failed with code %08X\n", unsigned(errno));
        return;
    }
    // Nobody joins the thread; a failure of the shutdown itself is logged by osShutdownNow.
    osThreadDetach(t);
}

int osShutdownNow()
{
    const char *argv[] = {shutdownProgram(), "-P", "now", SHUTDOWN_MESSAGE, nullptr};
    int status = 0;
    unsigned code;
    // As in control, errno and the program's status share one code, here the one in the log.
    if (osRunProgram(argv, &status) != 0)
        code = unsigned(errno);
    else if (status != 0)
        code = unsigned(status);
    else
        return 0;
    LogPrintf("Shutdown: failed with code %08X\n", code);
    return -1;
}
