// The service manager on Linux, systemd: unit files, systemctl, and the
// notification protocol a service speaks to its manager (datagrams of
// "NAME=value" lines on the AF_UNIX socket named by NOTIFY_SOCKET).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Where unit files go; NODEHARBOR_UNIT_DIR, when set and not empty, names
// another folder (for tests).
constexpr const char *OS_SERVICE_UNIT_DIR = "/etc/systemd/system";
constexpr const char *OS_SERVICE_UNIT_DIR_ENV = "NODEHARBOR_UNIT_DIR";
// The manager's control program; NODEHARBOR_SYSTEMCTL, when set and not
// empty, names another program (for tests).
constexpr const char *OS_SERVICE_SYSTEMCTL = "/usr/bin/systemctl";
constexpr const char *OS_SERVICE_SYSTEMCTL_ENV = "NODEHARBOR_SYSTEMCTL";

// ---------------------------------------------------------------- unit files

// What a unit file says. Every text is one line (no control bytes).
struct OsServiceUnit {
    std::string description;              // Description=
    std::vector<std::string> comment;     // comment lines at the top
    std::vector<std::string> command;     // ExecStart=; [0] is an absolute path
    std::vector<std::string> environment; // Environment= entries "NAME=value"
    std::string stateDirectory;           // StateDirectory= (mode 0700); empty: none
    uint32_t stopTimeoutMs = 0;           // TimeoutStopSec=
};

// Where a word stands on a command line: the manager expands specifiers
// ('%') in every word but variables ('$') only in the arguments, and takes
// "$$" for '$' only there.
enum class OsCommandWord { Program, Argument };

// One word of a command line as the manager reads it back: plain when it
// holds only safe characters, else in double quotes with '\' and '"'
// escaped; '%' is doubled either way and '$' in an argument, so that the
// manager expands no specifier or variable in it. Bytes below 0x20 and
// 0x7F cannot be written: returns false for them (*out is then unchanged).
bool osServiceCommandWord(std::string_view word, OsCommandWord place, std::string *out);

// The text of a unit of Type=notify that the manager restarts after a
// clean exit (Restart=on-success) and that starts with the system
// (WantedBy=multi-user.target). Returns false, leaving *text unchanged,
// when a text holds a byte that a unit line cannot carry or the program
// path is not absolute.
bool osServiceUnitText(const OsServiceUnit &unit, std::string *text);

// The unit folder in use (see OS_SERVICE_UNIT_DIR_ENV).
std::string osServiceUnitDir();
// The path of the unit file of name ("name.service" in the unit folder).
std::string osServiceUnitPath(const char *name);

// 0 when the unit folder is a folder this process may write into; -1 with
// errno set otherwise.
int osServiceManagerOpen();
// True when the unit file of name exists.
bool osServiceUnitExists(const char *name);
// Writes the unit file of name whole (mode 0644, replaced in one rename).
// Returns 0, or -1 with errno set (an old file stays as it was).
int osServiceWriteUnit(const char *name, const std::string &text);
// Removes the unit file of name. Returns 0, or -1 with errno set.
int osServiceRemoveUnit(const char *name);

// Runs "systemctl <verb> name.service" (without a name for verbs such as
// "daemon-reload": name null) and waits for it. Returns 0 with its exit
// status in *exitStatus, or -1 with errno set when it could not be run.
int osServiceControl(const char *verb, const char *name, int *exitStatus);

// The path of the running program into *path. Returns 0, or -1 with errno.
int osServiceProgramPath(std::string *path);

// ---------------------------------------------------------------- notifications

// Takes NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID from the environment
// and removes them from it, so that programs this process starts do not
// speak for it. Call once, before any other thread exists.
void osServiceNotifyInit();

// True when the manager gave a notification socket.
bool osServiceNotifyEnabled();

// Sends state (one or more "NAME=value" lines) as one datagram to the
// manager. Returns 0 when sent or when there is no manager to tell; -1 with
// errno set when the socket named by NOTIFY_SOCKET does not take it.
// Safe from any thread.
int osServiceNotify(const char *state);

// The watchdog period in microseconds the manager asked of this process,
// 0 when none (not asked, not a number, or WATCHDOG_PID names another
// process).
uint64_t osServiceWatchdogUsec();

// ---------------------------------------------------------------- system log

// Writes one error message to the system log under ident.
void osSyslogError(const char *ident, const char *text);
