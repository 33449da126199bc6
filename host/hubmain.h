// The program's spine: entry, start-up in its fixed order, the main loop
// with its once-a-second work, the callback and network-server threads,
// the stop request with its watchdog, and teardown.
#pragma once

#include <cstddef>
#include <cstdint>

// How long an orderly stop may take before the process is ended (20 s, or
// less when WaitToKillServiceTimeout says so).
uint32_t hubStopTimeoutMs();
// True once the network-server thread has returned (its listeners failed).
bool hubServerThreadEnded();

// The countdowns of the hub's own module, which the once-a-second work
// runs, are declared with its attributes (httpsupport/attrs.h).

// Runs the program with the process's command line; returns the exit code.
int hubProgramMain(int argc, char **argv);

// Console path: control handler, hubMainLoop. 0 after an orderly stop,
// -1 when start-up failed (the process then exits with status 1).
int runHub();

// Start-up, main loop, teardown. 0 after an orderly stop, -1 when start-up
// failed (the failure is on stderr or in the log), also after the orderly
// stop that follows listeners which could not be opened.
int hubMainLoop();

// One turn of main-loop work.
int hubPeriodicTask();

// The library's onUsbActivity hook and onLog callback.
void mainUsbActivityCallback();
void mainLogCallback(const char *text, int length);

// A Ctrl+C or console close: the first starts an orderly stop bounded by
// the stop watchdog, the next ends the process at once with exit code 1.
void consoleStopRequest();

// Starts an orderly stop: sets the stop request and starts a stop watchdog that
// ends the process with exit code 1 after hubStopTimeoutMs (when the watchdog
// cannot be started, the process ends at once with exit code 1).
void hubRequestStop();

// The start-up failure banner on standard error.
void apiInitFailedBanner(int code, const char *text);

// ---- pieces kept apart so that they can be checked on their own

// The stop time-out from the WaitToKillServiceTimeout text (null: missing;
// not a number: missing): the smaller of it and current.
uint32_t parseStopTimeout(const char *text, uint32_t current);

// The main loop's wait in ms from the flash busy stamp (0 idle), the low 16
// bits of the tick, the callback engine state and the firmware upload state.
uint32_t chooseWaitMs(uint16_t flashBusyStamp, uint16_t tick16, int callbackState, int uploadState);
// The main loop's wait now, before the SSDP announcer's turn; deleting: the
// file slots still have pages of dropped files to erase.
uint32_t mainLoopWaitMs(bool deleting);

// The network watchdog's step for readiness r; returns true when the hub
// must reboot. Logs the 30-second warning.
bool watchdogTick(int readiness);

// The once-a-second schedule: returns true when the work is due at nowMs,
// and moves *lastMs on by the catch-up rule.
bool onceASecondDue(uint64_t nowMs, uint64_t *lastMs);
