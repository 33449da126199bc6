// hubclient: follows network hubs through the device-access library alone
// and prints one line per event on standard output:
//   arrival <serial> <logicalName or ->
//   change <serial> <logicalName or ->
//   removal <serial>
//   value <serial>.<functionId> <value>
//   hub <url> <state> <last error or ->
//   discovered <serial> <url>
//   error <text of a failed device-list refresh>
// The library's own log goes to standard error.
#include "qapi/qapi.h"
#include "qapi/qhash.h"
#include "qapi/qhub.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <strings.h>
#include <unistd.h>

namespace {

// One refresh turn is slept in steps, 1000 / 50 = 20 of them, so that a stop request is noticed
// within about 50 ms instead of a whole second.
constexpr int TURN_MS = 1000;
constexpr int STEP_MS = 50;

std::atomic<bool> stopAsked{false};
// Guards both output streams and the discovered list. It is not recursive: code that holds it must
// not call line(), which takes it again.
std::mutex outLock;

const char USAGE[] = "usage: hubclient [--seconds N] URL...\n"
                     "  Registers each URL with the library (ws://, wss://, http://, https://,\n"
                     "  auto://, a host[:port] without scheme for WebSocket, \"net\" to discover\n"
                     "  hubs by SSDP, \"usb\" for local devices; user:password@ before the host\n"
                     "  authenticates), refreshes the device list every second and prints one\n"
                     "  line per event:\n"
                     "    arrival <serial> <logicalName or ->\n"
                     "    change <serial> <logicalName or ->\n"
                     "    removal <serial>\n"
                     "    value <serial>.<functionId> <value>\n"
                     "    hub <url> <state> <last error or ->\n"
                     "    discovered <serial> <url>         (a hub found by SSDP)\n"
                     "    error <text>                      (a refresh that failed, once per text)\n"
                     "  state is disconnected, connecting, connected, stopping or stopped.\n"
                     "  With \"net\" the library is started with hub discovery.\n"
                     "  Ends after N seconds (default: at Ctrl+C) with status 0; status 1 with\n"
                     "  the library's error when a URL cannot be registered.\n";

void line(const std::string &text)
{
    std::lock_guard<std::mutex> g(outLock);
    fputs(text.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

std::string serialText(qHashRef ref)
{
    char buf[32] = {};
    qHashCopyTextZ(ref, buf, 20);
    return buf;
}

// The "-" stands in both for a failed lookup and for an empty name, so arrival and change lines
// keep the same number of fields.
std::string nameOf(qHashRef serial)
{
    char name[20] = {};
    if (qWhitePagesGetDevice(serial, nullptr, nullptr, nullptr, name, nullptr) != 0 || !name[0])
        return "-";
    return name;
}

void onArrival(qDeviceHandle d) { line("arrival " + serialText(qHashRef(d)) + " " + nameOf(qHashRef(d))); }
void onChange(qDeviceHandle d) { line("change " + serialText(qHashRef(d)) + " " + nameOf(qHashRef(d))); }
void onRemoval(qDeviceHandle d) { line("removal " + serialText(qHashRef(d))); }

void onValue(qFunctionHandle f, const char *value)
{
    // A function handle packs two hash references: the low 16 bits are the device serial, the high
    // 16 bits the function id. For example 0x00120034 gives serial 0x0034 and id 0x0012.
    auto serial = qHashRef(uint32_t(f) & 0xFFFF);
    auto id = qHashRef(uint32_t(f) >> 16);
    line("value " + serialText(serial) + "." + serialText(id) + " " + (value ? value : ""));
}

// The text is written by its length, and a line break is added only where the text lacks one.
// Sharing outLock with line() keeps log text from landing inside an event line when both streams
// go to one terminal.
void onLog(const char *text, int length)
{
    std::lock_guard<std::mutex> g(outLock);
    fwrite(text, 1, size_t(length), stderr);
    if (length > 0 && text[length - 1] != '\n')
        fputc('\n', stderr);
    fflush(stderr);
}

// A hub is seen again at every announcement: each serial and URL once.
std::vector<std::string> discovered;

void onDiscovered(const char *serial, const char *url)
{
    std::string text = std::string(serial ? serial : "-") + " " + (url ? url : "-");
    {
        // Search and insertion happen under one lock, so two calls with the same hub cannot both
        // find it new. The block ends before line() is called, because line() locks the same mutex
        // and would deadlock.
        std::lock_guard<std::mutex> g(outLock);
        for (const std::string &d : discovered)
            if (d == text)
                return;
        discovered.push_back(text);
    }
    line("discovered " + text);
}

// Only stores a flag that the main loop polls; stdio and mutexes must not be used inside a signal
// handler.
void onSignal(int) { stopAsked.store(true); }

const char *stateName(int state)
{
    static const char *const names[] = {"disconnected", "connecting", "connected", "stopping", "stopped"};
    // The bounds must follow the table above: five names, so states 0 to 4.
    return state >= 0 && state <= 4 ? names[state] : "unknown";
}

// What was last printed for one hub slot. While used is false the other fields count for nothing,
// and the next hub in the slot is printed whatever its values.
struct Seen {
    bool used = false;
    std::string url;
    int state = -1;
    std::string error;
};

// An error text as one field of a line: the library's texts may hold line
// breaks (a certificate check lists each of its findings on a line of its
// own), which are joined with "; ". "-" for none.
std::string oneLine(const char *text)
{
    std::string out;
    // Set by a line break and acted on only when a further character arrives. A run of breaks thus
    // gives one separator, and leading or trailing breaks give none: "a\r\nb\n" becomes "a; b".
    bool cut = false;
    for (const char *p = text; *p; p++) {
        if (*p == '\n' || *p == '\r') {
            cut = true;
            continue;
        }
        if (cut && !out.empty())
            out += "; ";
        cut = false;
        out += *p;
    }
    return out.empty() ? "-" : out;
}

// Prints a hub line for every hub whose state or error changed.
void reportHubs(std::vector<Seen> &seen)
{
    for (int slot = 0; slot < Q_MAX_HUBS; slot++) {
        char url[Q_HUB_URL_MAX + 1] = {};
        char error[Q_ERRMSG_SIZE] = {};
        int state = 0, code = 0;
        if (!qApiHubInfo(slot, url, &state, &code, error)) {
            // An empty slot prints nothing, but forgetting its hub makes a later one print even
            // with the same URL, state and error.
            seen[size_t(slot)].used = false;
            continue;
        }
        Seen &s = seen[size_t(slot)];
        std::string err = oneLine(error);
        if (s.used && s.url == url && s.state == state && s.error == err)
            continue;
        s = Seen{true, url, state, err};
        line(std::string("hub ") + url + " " + stateName(state) + " " + err);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Negative means no time limit. With 0 the loop body never runs: hubs are reported once and
    // the library is torn down.
    long seconds = -1;
    std::vector<const char *> urls;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
            fputs(USAGE, stdout);
            return 0;
        }
        if (!strcmp(argv[i], "--seconds")) {
            char *end = nullptr;
            seconds = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : -1;
            // With no argument after the option, end stays null. Otherwise it must stop at the
            // terminator, so "5x" is refused, as is "-3".
            if (i + 1 >= argc || !end || *end || seconds < 0) {
                fputs(USAGE, stderr);
                return 1;
            }
            i++;
            continue;
        }
        urls.push_back(argv[i]);
    }
    if (urls.empty()) {
        fputs(USAGE, stderr);
        return 1;
    }
    // A write to a closed pipe or socket then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // "net" is the start's own discovery, as a program that looks for hubs
    // from the first moment starts the library.
    uint32_t flags = 0;
    std::vector<const char *> hubs;
    for (const char *url : urls) {
        if (strcasecmp(url, "net") == 0)
            flags |= Q_DISCOVER_HUBS;
        else
            hubs.push_back(url);
    }
    char err[Q_ERRMSG_SIZE] = {};
    if (qApiStartup(flags, err) < 0) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    // The callbacks are set before any hub is added, so that the first events of a hub already
    // find their receiver.
    qApiSetLogCallback(onLog);
    qApiSetHubDiscoveredCallback(onDiscovered);
    qApiSetDeviceArrivalCallback(onArrival);
    qApiSetDeviceChangeCallback(onChange);
    qApiSetDeviceRemovalCallback(onRemoval);
    qApiSetFunctionValueCallback(onValue);
    for (const char *url : hubs) {
        if (qApiAddHub(url, err) < 0) {
            fprintf(stderr, "%s\n", err);
            // _exit does not flush stdio buffers, so this has to come first.
            fflush(stdout);
            _exit(1); // the library's threads end with the process
        }
    }
    // One entry per slot: reportHubs() indexes it up to Q_MAX_HUBS - 1 without a check.
    std::vector<Seen> seen(Q_MAX_HUBS);
    std::string lastRefreshError;
    long elapsedMs = 0;
    while (!stopAsked.load() && (seconds < 0 || elapsedMs < seconds * 1000)) {
        err[0] = 0;
        if (qApiRefreshDevices(true, err) < 0) {
            std::string text = oneLine(err);
            // A lasting failure is printed once. Success clears the remembered text, so the same
            // error after a recovery is printed again: fail, fail, success, fail gives two lines.
            if (text != lastRefreshError)
                line("error " + text);
            lastRefreshError = text;
        } else {
            lastRefreshError.clear();
        }
        qApiPumpEvents(err);
        reportHubs(seen);
        for (int t = 0; t < TURN_MS && !stopAsked.load(); t += STEP_MS) {
            usleep(STEP_MS * 1000);
            // Counts only the time slept, not that spent refreshing: "--seconds 2" ends after 40
            // steps, however long the refreshes between them took.
            elapsedMs += STEP_MS;
            if (seconds >= 0 && elapsedMs >= seconds * 1000)
                break;
        }
    }
    // Catches state changes from the last sleep, while the library is still running.
    reportHubs(seen);
    qApiTeardown();
    return 0;
}
