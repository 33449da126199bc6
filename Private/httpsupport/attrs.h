// The attributes of the hub's own functions (module, network, files and,
// with remote shutdown enabled, osControl): their storage blocks, the
// parse of client text into typed values by type code, the store with its
// side effects, the read by attribute id, and the text of a typed value in
// each output form. attrs.cpp holds one table row per attribute (name,
// writable, type, getter, setter), from which the dictionary's bytes are
// built at compile time, and one row per type code (parser, writer):
// adding an attribute is its row, its place in its class's list and its
// setter.
//
// Threads: main thread only. The callback engine reads the network
// settings that concern it from its own thread: the delays in seconds are
// atomics; the rest it reads as the settings stand.
#pragma once

#include "httpsupport/apitree.h"
#include "httpsupport/parsers.h"
#include "qapi/qaddr.h"

#include <atomic>
#include <cstdint>

struct HttpReq;

// ---------------------------------------------------------------- blocks

constexpr int ATTR_NAME_SIZE = 20; // logical names; a 20-character name has no zero
constexpr int NETWORK_NAME_MAX = 15;
constexpr int CALLBACK_URL_SIZE = 128;
constexpr int CALLBACK_USER_SIZE = 32;
constexpr int CALLBACK_SECRET_SIZE = 32;
constexpr int DEFAULT_PAGE_SIZE = 32;
constexpr int ADV_VALUE_SIZE = 6;
constexpr uint32_t ADV_PLAIN_TEXT = 0xFFFF;

#pragma pack(push, 1)
struct ModulePersist {
    char logicalName[ATTR_NAME_SIZE];
    uint16_t hiddenMask;    // bit n: the advertised value of class n is hidden
    uint8_t luminosity;     // 0-100
    uint8_t luminosityInit; // 1 once the hub initialisation set the default
};

struct NamePersist {
    char logicalName[ATTR_NAME_SIZE];
};

struct NetworkPersist {
    char networkName[ATTR_NAME_SIZE];
    IpConfig ipConfig;
    qIpAddress primaryDns;
    qIpAddress secondaryDns;
    qIpAddress ntpServer;
    CredentialHash adminPassword;
    CredentialHash userPassword;
    uint16_t wwwWatchdogDelay;
    uint8_t notDiscoverable;
    char callbackUrl[CALLBACK_URL_SIZE];
    uint8_t callbackMethod;
    uint8_t callbackEncoding;
    char callbackUser[CALLBACK_USER_SIZE];
    CredentialHash callbackHash;
    uint32_t scheduleWords01; // word 0 low, word 1 high
    uint16_t scheduleWord2;
    uint16_t callbackInitialDelay;
    uint16_t httpPort;
    uint16_t httpsPort;
    char defaultPage[DEFAULT_PAGE_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(ModulePersist) == 24);
static_assert(sizeof(NamePersist) == 20);
static_assert(sizeof(NetworkPersist) == 364);

// The module's persistentSettings value, in the order of persistStateNames.
enum PersistState : uint8_t {
    PERSIST_LOADED = 0,
    PERSIST_SAVED = 1,
    PERSIST_MODIFIED = 2,
};

struct ModuleAttrs {
    AttrBlock hdr;
    ModulePersist p;
    uint8_t beacon;
    uint8_t persistState; // PersistState: LOADED or SAVED (MODIFIED is computed)
    uint16_t usbCurrent;
    int32_t userVar;
};

struct OsControlAttrs {
    AttrBlock hdr;
    NamePersist p;
    uint8_t value[ADV_VALUE_SIZE];
};

struct NetworkAttrs {
    AttrBlock hdr;
    NetworkPersist p;
    uint8_t value[ADV_VALUE_SIZE];
    char callbackSecret[CALLBACK_SECRET_SIZE]; // plain secret, never persisted
    // Counts the changes of where and how callbacks go (URL, encoding,
    // credentials; a restore of the settings counts as one), under the
    // callback settings lock: a connection that lasts, made before a
    // change, is ended by the callback engine. The engine's own writes
    // (the MQTT encoding, a secret's stored form) do not count.
    uint32_t callbackTargetSerial;
    std::atomic<uint32_t> callbackMinDelaySec;
    std::atomic<uint32_t> callbackMaxDelaySec;
    uint16_t poeCurrent;
};

struct FilesAttrs {
    AttrBlock hdr;
    NamePersist p;
    uint8_t value[ADV_VALUE_SIZE];
};

extern ModuleAttrs moduleAttrs;
extern OsControlAttrs osControlAttrs;
extern NetworkAttrs networkAttrs;
// Guards the network function's callback settings (URL, method, encoding,
// credentials and plain secret, schedule words) against the callback
// engine's snapshot on its own thread: the setters and the restore of the
// settings write them under it, the engine copies them under it. Created
// on first use (recursive). It may be taken under StrymLock (a request's
// attribute write); under it only the reply stores' lock (an encoding
// change clears them) and the log's are taken.
void CallbackSettingsLockEnter();
void CallbackSettingsLockLeave();
struct CallbackSettingsGuard {
    CallbackSettingsGuard() { CallbackSettingsLockEnter(); }
    ~CallbackSettingsGuard() { CallbackSettingsLockLeave(); }
    CallbackSettingsGuard(const CallbackSettingsGuard &) = delete;
    CallbackSettingsGuard &operator=(const CallbackSettingsGuard &) = delete;
};
extern FilesAttrs filesAttrs;
extern AttrBlock whitePageEntryBlock;
extern AttrBlock yellowPageEntryBlock;

// The network function's runtime state. The two readiness words are kept
// by the network server (NicNetReadiness, NicNetReadiness2); the address
// and mask come from the single interface found at start-up.
struct NetStateRecord {
    uint8_t mac[6]; // nothing sets it
    qIpAddress address;
    qIpAddress mask;
    qIpAddress router;
    std::atomic<uint8_t> flags; // NETSTATE_ADDRESS_KNOWN; the other bits are the callback engine's
};
extern NetStateRecord NetState;
enum : uint8_t { NETSTATE_ADDRESS_KNOWN = 0x04 };
int16_t NetStateReadiness();
int16_t NetStateReadiness2();
// Address and mask (host-order IPv4) of the one interface found at start-up.
void NetStateSetInterface(uint32_t address, uint32_t mask);

// Texts outside the blocks.
extern const char hubProductName[];
extern const char hubFirmwareRelease[22];
// Bit n set: an advertised value of class n carries kind 16, clear: 32
// (only for nodes whose flags have API_VALUE_KIND).
extern const uint16_t advertisedKindMask;

// The countdowns of the hub's own module: set here by their attributes,
// run down by the host program's once-a-second work (other threads read
// them, hence atomics).
struct OwnCountdownsRecord {
    std::atomic<uint8_t> rebootSecondsLeft{0};
    std::atomic<uint16_t> osShutdownSecondsLeft{0};
    std::atomic<uint16_t> watchdogSecondsLeft{0};
    // The network's wwwWatchdogDelay in force (0: no network watchdog).
    std::atomic<uint16_t> wwwWatchdogDelay{0};
};
OwnCountdownsRecord &OwnCountdowns();

// What other modules do when an attribute changes; each may be null.
struct AttrHooks {
    void (*networkChanged)(uint64_t nowMs); // SSDP: announce the new address or name
    void (*callbackMethodChanged)();        // callback engine: error flag, next try in 5 s
    void (*callbackEncodingChanged)();      // callback engine: body and reply cache reset
    uint32_t (*filesCount)();               // flash filesystem: files held
    uint32_t (*filesFreePages)();           // flash filesystem: free 4096-byte pages
};
extern AttrHooks attrHooks;

// The persistent settings under the attributes, filled in by SettingsInit
// (they sit above the attributes and call into them). Until then nothing
// is saved or restored and nothing reads as modified.
struct PersistHooks {
    int (*compare)(int update); // SettingsCompare
    void (*commit)();           // SettingsCommit
    void (*restore)();          // SettingsRestore
};
extern PersistHooks persistHooks;

// ---------------------------------------------------------------- enumerations

extern const EnumTable persistStateNames; // LOADED, SAVED, MODIFIED
extern const EnumTable readinessNames;    // DOWN .. WWW_OK
extern const EnumTable callbackMethodNames;
extern const EnumTable callbackEncodingNames;
extern const EnumTable baseTypeNames; // FUNCTION, SENSOR

// ---------------------------------------------------------------- typed values

struct AttrValue {
    union {
        uint32_t u;
        int32_t i;
        const char *text;
        const void *ptr;
        qIpAddress ip;
    } a;
    union {
        const void *ptr;
        qIpAddress ip;
    } b;
    // Texts: unused. Advertised values: the value kind (0, 16, 32), or
    // ADV_PLAIN_TEXT when a.text is a plain text ("SILENT"). Interned texts
    // and device URLs: the second reference.
    uint32_t word;
    char scratch[ATTR_NAME_SIZE + 1]; // a bounded copy of a text that may lack its zero
};

// Typed value from client text for parse type = type code - 1. 0, or -1
// for a type without a parser and for the masked text "*****" of a
// credential (writing back what a masked view showed changes nothing).
int AttrParse(const char *text, AttrValue *out, int parseType);
// Stores attribute id of block with its side effects; ids that are not
// stored are ignored.
void AttrSet(AttrBlock *block, uint16_t id, const AttrValue *value);
// Sets node's attribute called name from client text, parsed by the
// attribute's type; nothing for a name the node's class lacks, a type
// that cannot be set or text that does not parse.
void AttrSetFromText(ApiNode *node, const char *name, const char *text);
// Reads attribute index + 1 of node; 0 (indexes 0 to 43), -1 otherwise.
int AttrGet(const ApiNode *node, uint16_t index, AttrValue *out);
// Writes value of type code in output type (an ApiOutForm) into the
// request's stream: 0, or bit 15 set when nothing was written for lack of
// room.
uint16_t AttrFormat(HttpReq *req, uint16_t type, const AttrValue *value, int outType);

// Recomputes the delays in seconds from schedule words 0 and 1.
void CbDelaysToSeconds();
// Sets the network name from at most 15 letters, digits, '-' and '_' of
// text, or of hubSerialNumber when text is empty.
void HubSetNetworkName(const char *text);

// The settings were replaced wholesale (restore): recompute what is
// derived from them.
void AttrsAfterRestore();

// The parts of the hub initialisation that set attribute defaults: the
// luminosity default (50, once), DHCP when no ipConfig, the network name
// from the serial, callbackInitialDelay 3 when 0, the callback delays (a
// word whose value is 0 gets 3 for the minimum and 600 for the maximum,
// its unit bits kept; then the delays in seconds), the network function
// marked changed, the files value, and the not-discoverable flag set (only
// a settings file that sets discoverable makes the hub announce itself).
// The watchdog countdown is left to the caller: it starts from the delay
// the settings file sets.
void OwnAttrsApplyDefaults();
// The command line's ports win over the stored ones.
void OwnAttrsSetPorts(uint16_t httpPort, uint16_t httpsPort);
