// The hub's own /api tree: the lookups in the constant attribute
// dictionary (which attributes each class of function has, with their
// names, types and whether clients may write them; its bytes are built in
// attrs.cpp from the attribute table), the static tree of nodes with the
// attribute blocks hung on the function nodes, the chain of the hub's own
// functions, and the resolution of a URL path to a node and an attribute.
//
// Threads: the tree, the dictionary and the blocks belong to the main
// thread (request handling, settings, own notifications); no lock guards
// them.
#pragma once

#include <atomic>
#include <cstdint>

// ---------------------------------------------------------------- dictionary

// Class ids, in the order of the class table.
enum AttrClass : uint16_t {
    ATTR_CLASS_MODULE = 0,
    ATTR_CLASS_OSCONTROL = 1,
    ATTR_CLASS_NETWORK = 2,
    ATTR_CLASS_FILES = 3,
    ATTR_CLASS_WHITE_PAGE = 4,
    ATTR_CLASS_YELLOW_PAGE = 5,
    ATTR_CLASS_COUNT = 6,
};

// Attribute ids (1 to 54). Ids shared by several classes keep one name.
enum AttrId : uint16_t {
    ATTR_PRODUCT_NAME = 1,
    ATTR_SERIAL_NUMBER = 2,
    ATTR_MODULE_LOGICAL_NAME = 3,
    ATTR_PRODUCT_ID = 4,
    ATTR_PRODUCT_RELEASE = 5,
    ATTR_FIRMWARE_RELEASE = 6,
    ATTR_PERSISTENT_SETTINGS = 7,
    ATTR_LUMINOSITY = 8,
    ATTR_BEACON = 9,
    ATTR_UP_TIME = 10,
    ATTR_USB_CURRENT = 11,
    ATTR_REBOOT_COUNTDOWN = 12,
    ATTR_USER_VAR = 13,
    ATTR_LOGICAL_NAME = 14, // osControl and files
    ATTR_ADVERTISED_VALUE = 15,
    ATTR_SHUTDOWN_COUNTDOWN = 16,
    ATTR_NETWORK_LOGICAL_NAME = 17,
    ATTR_READINESS = 18,
    ATTR_MAC_ADDRESS = 19,
    ATTR_IP_ADDRESS = 20,
    ATTR_SUBNET_MASK = 21,
    ATTR_ROUTER = 22,
    ATTR_IP_CONFIG = 23,
    ATTR_PRIMARY_DNS = 24,
    ATTR_SECONDARY_DNS = 25,
    ATTR_NTP_SERVER = 26,
    ATTR_USER_PASSWORD = 27,
    ATTR_ADMIN_PASSWORD = 28,
    ATTR_HTTP_PORT = 29,
    ATTR_HTTPS_PORT = 30,
    ATTR_DEFAULT_PAGE = 31,
    ATTR_DISCOVERABLE = 32,
    ATTR_WWW_WATCHDOG_DELAY = 33,
    ATTR_CALLBACK_URL = 34,
    ATTR_CALLBACK_METHOD = 35,
    ATTR_CALLBACK_ENCODING = 36,
    ATTR_CALLBACK_CREDENTIALS = 37,
    ATTR_CALLBACK_INITIAL_DELAY = 38,
    ATTR_CALLBACK_SCHEDULE = 39,
    ATTR_CALLBACK_MIN_DELAY = 40,
    ATTR_CALLBACK_MAX_DELAY = 41,
    ATTR_POE_CURRENT = 42,
    ATTR_FILES_COUNT = 43,
    ATTR_FREE_SPACE = 44,
    ATTR_WP_SERIAL_NUMBER = 45,
    ATTR_ENTRY_LOGICAL_NAME = 46, // white- and yellow-page entries
    ATTR_WP_PRODUCT_NAME = 47,
    ATTR_WP_PRODUCT_ID = 48,
    ATTR_WP_NETWORK_URL = 49,
    ATTR_WP_BEACON = 50,
    ATTR_ENTRY_INDEX = 51, // white- and yellow-page entries
    ATTR_YP_BASE_TYPE = 52,
    ATTR_YP_HARDWARE_ID = 53,
    ATTR_YP_ADVERTISED_VALUE = 54,
    ATTR_ID_MAX = 54,
};

// Type codes: how a value is parsed and shown.
enum AttrType : uint16_t {
    ATYPE_TEXT = 1,
    ATYPE_HEX16 = 2,
    ATYPE_PERSIST_STATE = 3,
    ATYPE_PERCENT = 4,
    ATYPE_ONOFF = 5,
    ATYPE_MILLIS = 6,
    ATYPE_MILLIAMPS = 7,
    ATYPE_INT = 8,
    ATYPE_ADV_VALUE = 9,
    ATYPE_UINT = 10,
    ATYPE_READINESS = 11,
    ATYPE_MAC = 12,
    ATYPE_IP = 13,
    ATYPE_IP_CONFIG = 14,
    ATYPE_USER_PASSWORD = 15,
    ATYPE_ADMIN_PASSWORD = 16,
    ATYPE_BOOL = 17,
    ATYPE_CB_METHOD = 18,
    ATYPE_CB_ENCODING = 19,
    ATYPE_CB_CREDENTIALS = 20,
    ATYPE_CB_SCHEDULE = 21,
    ATYPE_HASHED_TEXT = 22,
    ATYPE_DEVICE_URL = 23,
    ATYPE_BASE_TYPE = 24,
    ATYPE_HARDWARE_ID = 25,
    ATYPE_YP_VALUE = 26,
    ATYPE_SETTABLE_MAX = 21, // types 1..21 have a parser and may be set
};

constexpr uint16_t DICT_WRITABLE = 0x4000; // added to DictAttrName's type
constexpr uint16_t DICT_NONE = 0xFFFF;

// The constant byte table (in read-only data, built at compile time from
// the attribute table in attrs.cpp) and the position of each class
// descriptor in it. A descriptor is a count n, n attribute ids and their n
// name hashes; the entry of id k at DictEntryPos(k) is a little-endian word
// (bits 0-14 the position of the NUL-terminated name, bit 15 writable) and
// the type code.
extern const uint8_t *const AttrDict;
extern const uint16_t AttrDictSize;
extern const uint16_t AttrDictClassPos[ATTR_CLASS_COUNT];

// With n = 0xFFFF the attribute count of the class descriptor at position,
// else the id of its n-th attribute.
uint16_t DictClassAttr(uint16_t position, uint16_t n);
// The id of the attribute of that class whose name equals name (which ends
// at the first character that is not a letter, a digit or '_', so a
// trailing ".json" or "=value" is not part of it), with its type code in
// *type (may be null); DICT_NONE when there is none.
uint16_t DictFindAttr(uint16_t position, const char *name, uint16_t *type);
// Copies the name of attribute id into buf (at least 32 bytes) when buf is
// given; returns its type code plus DICT_WRITABLE when clients may write
// it. An id outside 1..54 prints "ASSERT FAILED:<file>:<line>" on standard
// output and returns 0.
uint16_t DictAttrName(uint16_t id, char *buf);
// The stored name of attribute id (null outside 1..54).
const char *DictAttrNameText(uint16_t id);
// A name ends at the first character that cannot be part of one.
constexpr bool DictNameChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
// The one-byte hash of a name as the dictionary stores it: its first
// character, then for each further name character c the hash rotated left
// by one bit, XOR c.
constexpr uint8_t DictNameHash(const char *name)
{
    uint8_t h = uint8_t(name[0]);
    if (!DictNameChar(name[0]))
        return h;
    for (int i = 1; DictNameChar(name[i]); i++)
        h = uint8_t(uint8_t(h << 1 | h >> 7) ^ uint8_t(name[i]));
    return h;
}
// Where the three-byte entry of attribute id lies in AttrDict.
constexpr uint16_t DictEntryPos(uint16_t id) { return uint16_t((id + 41) * 3); }

// ---------------------------------------------------------------- tree

enum ApiNodeFlags : uint16_t {
    API_BASE_TYPE = 0x03,     // bits 0-1: the base type, a qYellowKind (function or sensor)
    API_FOLDER = 0x04,        // children are nodes
    API_LIST = 0x08,          // entries come from the white or yellow pages
    API_MODIFIED = 0x10,      // configuration modified
    API_VALUE_CHANGED = 0x20, // advertised value changed
    API_VALUE_KIND = 0x40,    // the advertised value carries a value kind
    API_PERSIST_SHIFT = 7,    // bits 7-15: count of persistent bytes
};

// Header of every attribute block; the function's persistent bytes follow
// it directly, then its volatile fields.
struct AttrBlock {
    uint16_t classId;
    uint16_t offset; // of the persistent bytes in the persisted copy
};

struct ApiNode {
    ApiNode *next; // next sibling
    const char *name;
    uint16_t flags;
    ApiNode *nextOwn; // next of the hub's own functions
    ApiNode *parent;
    union {
        ApiNode *child;   // folders and lists of categories
        AttrBlock *block; // functions and entry classes
        void *none;
    };
};

// The nodes other modules address directly.
extern ApiNode apiRootNode; // "api"; its siblings are byName and bySerial
extern ApiNode apiModuleNode;
extern ApiNode apiOsControlNode;
extern ApiNode apiNetworkNode;
extern ApiNode apiFilesNode;
extern ApiNode apiServicesNode;
extern ApiNode apiWhitePagesNode;
extern ApiNode apiYellowPagesNode;
extern ApiNode apiYpEntryNode;
extern ApiNode apiByNameNode;
extern ApiNode apiBySerialNode;

// The first of the hub's own functions (module, the fixed head of the
// chain module, files, network, osControl; walks see only what is linked).
inline ApiNode *ApiOwnFunctions() { return &apiModuleNode; }
inline uint16_t ApiPersistCount(const ApiNode *node) { return uint16_t(node->flags >> API_PERSIST_SHIFT); }
// The persistent bytes of a block.
inline uint8_t *AttrBlockBytes(AttrBlock *block) { return reinterpret_cast<uint8_t *>(block) + sizeof(AttrBlock); }
// A node whose block is a function of the hub (not a folder, list or entry
// class).
bool ApiIsFunction(const ApiNode *node);
// The own function whose block this is (null when none is linked).
ApiNode *ApiOwnNodeOfBlock(const AttrBlock *block);
// The own function of that name (null when none is linked).
ApiNode *ApiFindOwnFunction(const char *name);
// The dictionary position of a node's class (a function or an entry class).
uint16_t ApiNodeClassPos(const ApiNode *node);

// Bits of the hub's own notifications still to emit (consumed by the main
// loop): 0x01 module, 0x02, 0x04, 0x08, 0x10, 0x20 a function changed, 0x80
// a persistentSettings command.
extern std::atomic<uint8_t> pendingOwnNotifications;
enum : uint8_t {
    OWN_NOTIFY_MODULE = 0x01,
    OWN_NOTIFY_FUNCTIONS = 0x20,
    OWN_NOTIFY_SETTINGS_CMD = 0x80,
};

constexpr uint16_t API_NO_NODE = 0xFF00;
constexpr uint16_t API_NODE_ONLY = 0xFF01;
constexpr uint16_t API_NODE_ATTR = 0x0001;

// Resolves path (without the leading '/': "api/network/callbackUrl",
// "api/module.json"). API_NO_NODE with *node null when no node matches;
// API_NODE_ONLY with *attr 0xFFFF when nothing is left of the path; else
// low byte 1, high byte that of DictFindAttr's result, and the attribute id
// (0xFFFF for a name the node's class does not have) in *attr.
uint16_t ApiResolvePath(const char *path, ApiNode **node, uint16_t *attr);
// Resolves path against the children of folder by the same rules (the
// "ctx" item of a query); null when nothing matches.
ApiNode *ApiResolveInFolder(ApiNode *folder, const char *path);

// Marks the own function whose block this is as modified and raises
// OWN_NOTIFY_FUNCTIONS.
void ApiMarkModified(const AttrBlock *block);
// Brings the advertised value of the files function up to date with its
// file count. Returns 1 when it changed.
int FilesRefreshValue();

// Removes the function with this id from the hub's /api tree and from the
// chain of the hub's own functions (dropping one of the optional functions,
// osControl or files, before start-up when the command line does not ask
// for it). Returns 0 when it is gone, a negative code when the tree does
// not have the expected shape.
int apiRemoveOwnFunction(const char *functionId);
