// Threads. There is no way to kill a thread: a thread that must stop is
// told to by its owner and joined with a bound; one that does not stop in
// time is detached, and whatever it may still touch must be left alive.
#pragma once

#include <cstdint>

struct OsThread;

typedef void (*OsThreadRoutine)(void *arg);

// Starts routine(arg) on a new thread. Returns null when the system could
// not create the thread (errno tells why).
OsThread *osThreadCreate(OsThreadRoutine routine, void *arg);

// Waits up to timeoutMs (OS_WAIT_INFINITE: no limit) for the routine to
// return. Returns true and frees the handle when it did; returns false and
// leaves the handle valid when the time ran out.
bool osThreadJoin(OsThread *thread, uint32_t timeoutMs);

// Gives up the handle: the thread runs on and cleans up after itself.
void osThreadDetach(OsThread *thread);

// True when the routine has returned (the handle stays valid).
bool osThreadEnded(OsThread *thread);

// Sleeps the calling thread for ms milliseconds of monotonic time.
void osSleepMs(uint32_t ms);

// The calling thread's number in the logs: 1 for the first thread that
// asks, then 2, 3... in the order of first use; a thread keeps its number
// and numbers are never reused within the process.
int osThreadNumber();
