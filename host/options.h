// The command line: ProgramOptions, the record the whole program reads for
// its ports, listeners, files and modes, and the parse that fills it.
#pragma once

#include <cstdint>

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
    PATH_SETTINGS = 8,   // -c
    PATH_TEMPLATE = 9,   // -T
    PATH_CONTAINER = 10, // -F
    PATH_C_TEXT = 11,    // -C
    PATH_HTTPS_KEY = 12, // -k
    PATH_HTTPS_CERT = 13, // -s
    PATH_COUNT = 14,
};

struct ProgramOptionsRecord {
    uint32_t flags;
    uint16_t httpPort;
    uint16_t httpsPort;
    uint32_t webRootCount;
    const char *paths[PATH_COUNT];
    uint32_t interfaceAddress; // -n, network byte order; 0 = all
    char hostName[256];        // filled at start-up
};

extern ProgramOptionsRecord ProgramOptions;
// The -g trace file, null when not given.
extern const char *logFilePath;
// True when -o / -F were given (osControl / files functions kept).
extern bool optOsControlWanted;
extern bool optFilesWanted;

// Parses the process arguments into ProgramOptions. Returns 1 when the
// program is to run; every other outcome ends the process inside it.
int parseCommandLine(int argc, char **argv);
