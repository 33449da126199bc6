// The command line: ProgramOptions, the record the whole program reads for
// its ports, listeners, files and modes, and the parse that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum ProgramFlags : uint32_t {
    OPT_SERVICE = 0x01, // -d: run as a service
    OPT_QUIET = 0x02,   // -y: start-up failures without frame and pause
    OPT_IPV4 = 0x10,
    OPT_IPV6 = 0x20,
    OPT_HTTP = 0x40,
    OPT_HTTPS = 0x80,
};

enum ProgramPathIndex {
    PATH_WEB_ROOT_FIRST = 0, // 0..7 extra web roots (-r)
    PATH_WEB_ROOT_MAX = 8,
    PATH_SETTINGS = 8,    // -c
    PATH_TEMPLATE = 9,    // -T
    PATH_CONTAINER = 10,  // -F
    PATH_C_TEXT = 11,     // -C
    PATH_HTTPS_KEY = 12,  // -k
    PATH_HTTPS_CERT = 13, // -s
    PATH_COUNT = 14,
};

constexpr uint16_t DEFAULT_HTTP_PORT = 4444;
constexpr uint16_t DEFAULT_HTTPS_PORT = 4443;

struct ProgramOptionsRecord {
    uint32_t flags;
    uint16_t httpPort;
    uint16_t httpsPort;
    uint32_t webRootCount;
    const char *paths[PATH_COUNT];
    uint32_t interfaceAddress; // -n, network byte order; 0 = all
    char hostName[256];        // filled at start-up
    const char *traceFile;     // -g, null when not given
    bool osControlWanted;      // -o: the osControl functions are kept
    bool filesWanted;          // -F: the files functions are kept
};

extern ProgramOptionsRecord ProgramOptions;

// Parses the process arguments into ProgramOptions. Returns 1 when the
// program is to run; every other outcome ends the process inside it.
int parseCommandLine(int argc, char **argv);

// ---------------------------------------------------------------- the parse in two halves
// parseCommandLine = parseCommandLineOutcome, then runCommandLineAction,
// then printing and ending the process unless the program is to run.

enum class CommandLineAction {
    Run,       // fill the default paths and start the hub
    Exit,      // print out and end with exitCode
    Flash,     // -f serial file
    Install,   // -i
    Uninstall, // -u
    UdevRule,  // --install_udev_rule
};

struct CommandLineOutcome {
    CommandLineAction action = CommandLineAction::Exit;
    int exitCode = 0;
    std::string out; // for standard output, before the action runs
    const char *flashSerial = nullptr;
    const char *flashFile = nullptr;
    std::string serviceArgs;      // Install: the service's argument string
    std::string serviceArgsError; // Install: why the string cannot be used
    std::string serviceNote;      // Install: printed after the string (what the service will lack)
};

// The option loop: resets ProgramOptions, fills it from argv and says what
// is to be done. Prints nothing and changes nothing outside that record;
// the -r texts are cut in place, and the path pointers point into argv.
CommandLineOutcome parseCommandLineOutcome(int argc, char **argv);

constexpr int COMMAND_LINE_RUN = -1;

// Prints outcome.out and carries out the action: the library start for -f,
// the service, the udev rule, dropping the functions that were not asked
// for and, for a run, the default paths. Returns COMMAND_LINE_RUN when the
// hub is to start, else the process's exit code. Never ends the process.
int runCommandLineAction(const CommandLineOutcome &outcome);

// ---------------------------------------------------------------- pieces
// The usage text of -h.
std::string usageText();
// Prints the usage text and ends the process with exit code 0.
[[noreturn]] void printUsage();

// The full path of a settings file: in the folder Tessaline/NodeharborV2 of
// the per-user settings folder (created with mode 0700 when missing), or,
// for the old location, directly in the settings folder. Writes it into
// buf (1024 bytes) and returns true; false when there is no settings folder
// or the path does not fit (buf then holds no path).
bool settingsFilePathInto(char *buf, const char *name, bool oldLocation);
// The same as a new 1024-byte heap text, never freed. Without a settings
// folder it prints the message that asks for -c and ends the process with
// exit code 1.
char *settingsFilePath(const char *name, bool oldLocation);

// Joins rel to the folder in dir (dirSize bytes): '/' separates, "." is
// skipped, ".." removes dir's last component. Returns the new length, or
// -1 (dir unchanged) when dir, a separator and rel do not fit.
int pathJoinClimbing(char *dir, size_t dirSize, const char *rel);
// path when it begins with '/', else path joined to the working folder; path
// itself when the working folder cannot be read or the result is too long.
std::string serviceAbsolutePath(const char *path);
// The argument string of the installed service, from the options parsed
// (traceFile = the -g path, interfaceText = the -n text; null when not
// given). Without -F the service is given the default container, when the
// string stays within room characters with it (room: what the service's
// command line leaves beside the program path); else it goes without, and
// *filesDropped (when given) is set. Returns an empty text when the string
// can be used, else why not.
std::string buildServiceArgs(const ProgramOptionsRecord &options, const char *traceFile, const char *interfaceText,
                             std::string *args, size_t room = SIZE_MAX, bool *filesDropped = nullptr);

// Dotted IPv4 text (parts in decimal, or hexadecimal after "0x") as the
// 32-bit address in network byte order; a bad text gives what was read.
uint32_t parseIPv4Text(const char *text);
