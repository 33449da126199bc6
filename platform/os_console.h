// Console control on Linux: SIGINT and SIGTERM arrive as Ctrl+C, SIGHUP as
// the console being closed. The signals are blocked in every thread and
// taken by one thread with sigwait, so the handler runs as ordinary code
// on that thread (it may lock, log and start threads).
#pragma once

enum OsConsoleEvent {
    OS_CONSOLE_CTRL_C = 0,
    OS_CONSOLE_CLOSE = 2,
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
// thread it starts afterwards) and ignores SIGPIPE. Call first in main,
// before any thread exists.
void osConsoleBlockSignals();

// Starts the thread that waits for the blocked signals and calls
// handler(event) for each. Returns 0, or -1 when the thread could not be
// started. The thread ends with the process.
int osConsoleControlStart(void (*handler)(int event));
