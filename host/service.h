// Running the hub as a system service: install and uninstall (-i, -u), the
// service entry (-d) with its stop handling and its reports to the service
// manager, and the OS shutdown that osControl's countdown asks for.
#pragma once

#include "oslib/hub_limits.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr const char *SERVICE_NAME = "qNodeharbor";
constexpr const char *SERVICE_DISPLAY_NAME = "Tessaline Node Harbor";
// The program path and the argument string together may not be longer.
constexpr size_t SERVICE_COMMAND_LINE_MAX = 259;
// The service's settings folder ($APPDATA of the service).
constexpr const char *SERVICE_STATE_FOLDER = "/var/lib/qNodeharbor";
// The user-files container of a service installed without -F: beside its
// settings file in SERVICE_STATE_FOLDER, so that uploaded files outlive a
// restart.
constexpr const char *SERVICE_DEFAULT_CONTAINER = "/var/lib/qNodeharbor/Tessaline/NodeharborV2/.nodeharbor.tar";

// The shutdown program; NODEHARBOR_SHUTDOWN, when set and not empty, names
// another (for tests).
constexpr const char *SHUTDOWN_PROGRAM = "/usr/sbin/shutdown";
constexpr const char *SHUTDOWN_PROGRAM_ENV = "NODEHARBOR_SHUTDOWN";
constexpr const char *SHUTDOWN_MESSAGE = "The Node harbor is shutting down your computer";

// Installs (install = 1) the service with the given argument string and
// starts it, or (install = 0) stops and removes it. args is the service's
// command line after the program path, made of blank-separated words that
// begin with a blank; a word holding a blank, a quote, a backslash or a
// control byte is written in double quotes with C escapes (\" \\ \xHH).
// Prints its own messages. Returns 0 when done, QERR_IO when not.
int serviceInstall(int install, const char *args);

// The service entry of -d: takes the manager's notification socket, stops
// on SIGTERM/SIGINT, reports start, readiness, stop and the end, and runs
// the hub. Returns the process's exit code. Call before any thread exists.
int serviceMain();

// The service control handler: OS_CONSOLE_CTRL_C (stop) starts an orderly
// stop bounded by the stop watchdog, every time it comes; any other event
// only reports the present state again.
void serviceCtrlHandler(int event);

// Called by the main loop after each turn with the wait it chose; reports
// readiness once the listeners are up and keeps the manager's watchdog
// fed. Returns the wait to use (never longer than w). Does nothing outside
// service mode.
uint32_t serviceLoopTurn(uint32_t w);

// Asks the system to power off, after SHUTDOWN_DELAY_MS, on a thread of its
// own; failures are logged and the hub keeps running.
void osShutdown();

// ---- pieces kept apart so that they can be checked on their own

// Splits an argument string of the form serviceInstall takes into words.
// Returns false for an unterminated quote or a bad escape.
bool serviceSplitArgs(const char *args, std::vector<std::string> *words);

// The unit file's text for the program path and argument string, with the
// given stop time-out of the hub. Returns false when a word cannot be
// written into a unit (control bytes, a path that is not absolute).
bool serviceUnitText(const std::string &program, const char *args, uint32_t stopTimeoutMs, std::string *text);

// Runs the shutdown program with its argument vector and logs the outcome;
// returns 0 when it ran and ended with status 0.
int osShutdownNow();
