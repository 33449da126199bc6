/*
 * Takes termination signals synchronously on a dedicated thread and passes each to the handler as
 * an event; the blocking call must come before any thread starts, because threads inherit the
 * signal mask.
 */
#include "platform/os_console.h"

#include "platform/os_thread.h"

#include <csignal>
#include <pthread.h>

namespace {

sigset_t consoleSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void consoleThread(void *arg)
{
    auto handler = reinterpret_cast<void (*)(int)>(arg);
    sigset_t set = consoleSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        handler(sig == SIGHUP ? OS_CONSOLE_CLOSE : OS_CONSOLE_CTRL_C);
    }
}

} // namespace

void osConsoleBlockSignals()
{
    sigset_t set = consoleSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int osConsoleControlStart(void (*handler)(int event))
{
    OsThread *t = osThreadCreate(consoleThread, reinterpret_cast<void *>(handler));
    if (!t)
        return -1;
    // The thread loops without end, so nobody could join it.
    osThreadDetach(t);
    return 0;
}
