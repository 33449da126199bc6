// Finds network hubs with the library's own SSDP client and prints the
// first one as "hub <serial> <url>". Exits 0 when one was found, 1 when
// none answered within the time-out (first argument, seconds; default 10).
#include "qapi/qapi.h"
#include "qapi/qtcp.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<bool> found{false};

void onHub(const char *serial, const char *url)
{
    if (!url || found.exchange(true))
        return;
    printf("hub %s %s\n", serial, url);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 10;
    char err[Q_ERRMSG_SIZE] = "";
    if (qApiStartup(Q_DISCOVER_HUBS, err) < 0) {
        fprintf(stderr, "start failed: %s\n", err);
        return 2;
    }
    qApiSetHubDiscoveredCallback(onHub);
    // The start's own search may have been answered before the callback
    // was set: ask again.
    qSsdpSendSearch(&qApiCtx.load()->ssdp, err);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!found.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool ok = found.load();
    fflush(stdout);
    _exit(ok ? 0 : 1);
}
