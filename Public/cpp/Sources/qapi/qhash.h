// The string hash table, its block storage, hub URL records, and the white
// pages (devices) and yellow pages (functions) built from those blocks.
//
// Every short text about devices is interned once and then travels as a
// 16-bit qHashRef: two texts are equal exactly when their references are.
// Unused overflow entries of the same table are cut into 16-byte blocks
// (qBlockRef) of which the pages are made; other modules walk those lists
// directly, so the block layouts below are part of the interface.
//
// Lock order: qWhitePagesLock, then qYellowPagesLock, then the block-list
// lock, then the hash lock; the context's deviceSlotLock is taken inside
// qWhitePagesLock. The text operations (copy, length, pointer) take no lock:
// an entry is written once, before its reference is handed out.
#pragma once

#include "qapi/qapi.h"
#include "qapi/qutil.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// ================================================================ hash table

constexpr int Q_HASH_ENTRIES = 8192;
constexpr int Q_HASH_BUCKETS = 256;
constexpr int Q_HASH_TEXT_MAX = 28; // longest text; a 28-character text has no terminator

// References the set-up gives the fixed texts; other modules compare against
// these constants.
constexpr qHashRef Q_REF_EMPTY = 255;       // ""
constexpr qHashRef Q_REF_MODULE_CLASS = 32; // "Module", the class of every module function
constexpr qHashRef Q_REF_MODULE_ID = 163;   // "module", its function id
constexpr qHashRef Q_REF_HUBPORT = 214;     // "HubPort"
constexpr qHashRef Q_REF_SENSOR = 1;        // "Sensor"
constexpr qHashRef Q_REF_NONE = -1;

struct qHashEntry {
    uint16_t key;               // folded first sum << 8 | bucket
    uint16_t next;              // bucket: 0 unused; 0xFFFF end of chain; else next entry of the bucket
    char text[Q_HASH_TEXT_MAX]; // zero-padded
};
static_assert(sizeof(qHashEntry) == 32);

// The hub's own serial, interned by qHashSetup.
extern std::atomic<qHashRef> qHubSerialRef;

// Sets up the table and the pages. Called once by the library start
// (qApiStartup, before anything else of the library runs, before qApiCtx is
// published): creates the four locks, interns "", "Module", "module",
// "HubPort", "Sensor" (receiving 255, 32, 163, 214, 1) and hubSerialNumber
// (into qHubSerialRef), clears the page tables and creates the "Module"
// category (number 0). A later call (the library started again in the same
// process) keeps every interned text, so references held anywhere stay
// valid; only the pages start empty again (their blocks are recycled).
void qHashSetup();

// Deletes the four locks made by qHashSetup (library stop). The table and
// its texts stay; until the next qHashSetup only one thread may use them.
void qHashFreeLocks();

// Key of a text of n <= 28 bytes (the table's hash): high byte the folded
// first sum, low byte the bucket.
uint16_t qHashKey(const void *text, int n);

// Reference of the text (length 0..28; need not be terminated, may hold zero
// bytes), adding it when absent unless lookupOnly. Returns -1 when absent in
// lookup-only mode, when the table is full (logged once), or for a null text
// or a length outside 0..28. "ab" and "ab\0" are different texts: intern
// with strnlen-bounded lengths.
qHashRef qHashInternBytes(const void *text, int length, int lookupOnly);
// qHashInternBytes of a terminated string cut to 28 characters (null: -1).
qHashRef qHashInternString(const char *text);
// Same, looking up only: -1 when absent.
qHashRef qHashLookupString(const char *text);

// Copies min(length, 28) bytes of the text into buf, without a terminator.
// An invalid reference copies zero bytes of that count (and is logged).
void qHashCopyText(qHashRef ref, char *buf, size_t length);
// qHashCopyText, then a zero into buf[length - 1]; nothing for length 0.
void qHashCopyTextZ(qHashRef ref, char *buf, size_t length);
// Characters of the text, 0..28 (0 for an invalid reference).
int qHashTextLength(qHashRef ref);
// The 28 text bytes inside the table; NOT terminated when 28 long, so never
// strlen it. An invalid reference gives 28 zero bytes.
const char *qHashTextPointer(qHashRef ref);
// True when ref names an interned entry.
bool qHashRefValid(qHashRef ref);

// ================================================================ blocks

// Number of a 16-byte block: block k is bytes 16k..16k+15 of the table, so
// entry i holds blocks 2i and 2i+1. Blocks come only from overflow entries
// (numbers 512..16383); 0 is none.
typedef uint16_t qBlockRef;
constexpr qBlockRef Q_BLOCK_NONE = 0;

enum : uint8_t {
    Q_BLOCK_FREE = 0,
    Q_BLOCK_WHITE_PAGE = 0xF0,
    Q_BLOCK_CATEGORY = 0xF1,
    Q_BLOCK_FUNCTION_INDEX = 0xF2,
    Q_BLOCK_FUNCTION = 0xF3, // qYellowPage of a function
    Q_BLOCK_SENSOR = 0xF4,   // qYellowPage of a sensor
};

// Payloads (12 bytes) of the block kinds. All texts are qHashRef as u16.
struct qWhitePage {
    uint16_t serial;
    uint16_t logicalName; // 255 until set
    uint16_t productName; // 255 until set
    uint16_t productId;   // 0 until set
    uint16_t location;    // qHashedUrl through which the device is reached
    uint16_t flags;       // Q_WP_BEACON, Q_WP_REMOVAL_PENDING
};
constexpr uint16_t Q_WP_BEACON = 1;
constexpr uint16_t Q_WP_REMOVAL_PENDING = 2;

struct qYellowCategory {
    uint16_t functionClass; // e.g. "Module" = 32
    uint16_t first;         // first qYellowPage of the category, 0 none
    uint16_t unused[4];
};

struct qYellowPage {
    uint16_t serial;
    uint16_t functionId;  // e.g. "module" = 163
    uint16_t logicalName; // 255 until set
    uint8_t value[6];     // published value as stored; zero until set
};

struct qFunctionIndexBlock {
    uint16_t slot[6]; // k-th block of a device: slot i is function index 6k + i
};

// One block: info, type, next, payload. info is the device index of a white
// page, the number of a category, or of a yellow page the function index in
// the low 4 bits (15 = not known) and the encoding of the last compact
// value in the high 4 bits.
struct qBlock {
    uint8_t info;
    uint8_t type;
    uint16_t next; // next block of the same list, 0 = end; in a free block the next free block
    union {
        qWhitePage wp;
        qYellowCategory cat;
        qYellowPage yp;
        qFunctionIndexBlock fib;
        uint16_t words[6];
    };
};
static_assert(sizeof(qBlock) == 16);

// The block inside the table, or null for a number outside 512..16383.
qBlock *qHashBlock(qBlockRef ref);
// A block with type 0 and next 0 (info and payload as they were); 0 when
// the table is full.
qBlockRef qHashAllocBlock();
// Gives a block back: info and type cleared, linked at the head of the
// free list.
void qHashFreeBlock(qBlockRef ref);
// Follows next count times, stopping early at 0.
qBlockRef qHashBlockAdvance(qBlockRef ref, int count);

// Overflow entries still unused (texts and blocks share them).
int qHashFreeEntries();

// ================================================================ URL records

// A hub location as fourteen u16, interned as a 28-byte text. Text fields
// are qHashRef, -1 none.
struct qUrlFields {
    uint16_t host;     // first label of the host name, or a whole IPv4 literal
    uint16_t domain;   // the rest after the first dot, or the whole name without a dot
    uint16_t port;     // port number; in a local-device record a 16-bit key
    uint16_t protocol; // Q_PROTO_*
    uint16_t user;
    uint16_t password;
    uint16_t subdomain; // first path segment of the hub URL
    uint16_t path[7];   // parts of a path below the hub, -1 after the last
};
static_assert(sizeof(qUrlFields) == 28);

enum : uint16_t {
    Q_PROTO_NONE = 0,
    Q_PROTO_AUTO = 1,
    Q_PROTO_HTTP = 2,
    Q_PROTO_WS = 3,
    Q_PROTO_HTTPS = 4,
    Q_PROTO_WSS = 5,
};

// The qHashRef of an interned qUrlFields; equal values are the same location.
typedef qHashRef qHashedUrl;

// Size of qHashDecodeUrl's host buffer.
constexpr size_t Q_URL_HOST_SIZE = 58;

// Parses a hub URL ([scheme://][user:password@]host[:port][/subdomain...])
// and interns its record (lookupOnly passed on: -1 when absent). -1 on a
// parse error, with the message ("missing authentication parameter",
// "username too long", "password too long", "subdomain too long",
// "invalid port", "hostname too long", "domain name too long") copied into
// errbuf (Q_ERRMSG_SIZE bytes, or null).
qHashedUrl qHashParseUrl(const char *url, int lookupOnly, char *errbuf);
// Fills record->path from a path text: leading '/' skipped, segments
// "bySerial" and "api" skipped, at most seven parts (each cut to 28
// characters). 0 on success; -1 when a part is absent in lookup-only mode,
// when text is left after seven parts in lookup-only mode, or when the
// table is full.
int qHashUrlPath(qUrlFields *record, const char *path, int lookupOnly);
// The URL with its path fields replaced by those of path, interned; -1 when
// the path fails or url is invalid.
qHashedUrl qHashSubUrl(qHashedUrl url, const char *path);
// Reads a record into *out; false (and *out all -1) for an invalid ref.
bool qHashUrlFields(qHashedUrl url, qUrlFields *out);
// What a location names, as qHashDecodeUrl finds it.
enum qUrlKind : int {
    Q_URL_INVALID = -1,  // no URL record
    Q_URL_NO_HOST = 0,   // neither host nor domain: host "", port 0
    Q_URL_IPV4 = 1,      // an IPv4 literal: host text in at most 16 bytes
    Q_URL_HOST_NAME = 2, // "host.domain", or domain alone, in Q_URL_HOST_SIZE bytes
};
// Decodes a location; every output may be null. Protocol, user, password
// and subdomain are copied for every kind but Q_URL_INVALID.
qUrlKind qHashDecodeUrl(qHashedUrl url, char *host, uint16_t *port, int *protocol, qHashRef *user, qHashRef *password,
                        qHashRef *subdomain);
// 1 when both records have equal domain, host and port, else 0.
int qHashUrlsShareHost(qHashedUrl a, qHashedUrl b);
// The local-device record with that key (the device's own serial ref, or
// 0xFFFF for the hub itself), added when absent.
qHashedUrl qHashLocalUrl(uint16_t key);

// ================================================================ white pages

constexpr int Q_DEVICE_INDEXES = 256;
// Indexes handed out: 255 means "unknown" in compact notifications and
// child maps, so no device gets it.
constexpr int Q_DEVICE_INDEX_LIMIT = 255;
constexpr int Q_LIST_BY_HUB_MAX = 128;
constexpr size_t Q_ROOT_PATH_SIZE = 507;

// Walks of the lists from a thread other than the main thread hold these
// for their whole length (white first when both). Created by qHashSetup,
// deleted (and null) after qHashFreeLocks: take them only while the
// library runs. The page functions themselves run unguarded when they are
// null, for the single thread that is left after the stop.
extern qLock qWhitePagesLock;
extern qLock qYellowPagesLock;

// Heads of the lists (read under the matching lock): white pages in order
// of first registration; categories with "Module" first.
qBlockRef qWhitePagesFirst();
qBlockRef qYellowCategoriesFirst();

// Adds the device when its serial is unknown (index -1: the lowest free
// index), else updates it (the index argument is then ignored). Logical
// name and product name change when not -1, product id when not 0; the
// location is always stored. beacon < 0 keeps, 0 clears, > 0 sets. The
// removal-pending bit is cleared. Returns the Q_WP_REG_* bits of what
// changed; negative when refused: QERR_BAD_ARGUMENT for a -1 serial or an
// index outside 0..254, QERR_IN_USE for an explicit index already in use,
// QERR_NO_RESOURCE when no index or block is free. Test rc < 0 before the
// bits.
enum : int {
    Q_WP_REG_NAME = 1,                              // the logical name changed
    Q_WP_REG_BEACON = 2,                            // the beacon changed
    Q_WP_REG_NEW = Q_WP_REG_NAME | Q_WP_REG_BEACON, // a new device
};
int qWhitePagesRegister(int deviceIndex, qHashRef serial, qHashRef logicalName, qHashRef productName,
                        uint16_t productId, qHashedUrl location, int beacon);
// Marks a known device removed and sets the purge-pending flag; it stays in
// both pages until the last hold is released. Call between qWhitePagesHold
// and qWhitePagesRelease.
enum qWhitePageMark : int {
    Q_WP_MARK_UNKNOWN = -1, // the serial is unknown
    Q_WP_MARK_ALREADY = 0,  // it was marked already
    Q_WP_MARK_DONE = 1,     // this call marked it
};
qWhitePageMark qWhitePagesMarkRemoved(qHashRef serial);
// Holds the pages against purging; the release that brings the count to 0
// with a purge pending runs qWhitePagesPurge.
void qWhitePagesHold();
void qWhitePagesRelease();
// Removes every device marked removed, with its functions, function-index
// blocks and index (normally run by qWhitePagesRelease).
void qWhitePagesPurge();

// Selectors of qWhitePageField.
enum qWhitePageSelector : int {
    Q_WPF_SERIAL = 0,
    Q_WPF_LOGICAL_NAME = 1,
    Q_WPF_PRODUCT_NAME = 2,
    Q_WPF_PRODUCT_ID = 3,
    Q_WPF_LOCATION = 4,
    Q_WPF_BEACON = 5, // 0 or 1
    Q_WPF_DEVICE_INDEX = 6,
};
// What qWhitePageField gives for a block that is no white page or an
// unknown selector.
constexpr uint16_t Q_WPF_NONE = 255;
// A field of a white page, or Q_WPF_NONE.
uint16_t qWhitePageField(qBlockRef page, int selector);
// Serial / logical name text into a 20-byte buffer (at most 19 characters);
// nothing is written when the block is no white page.
void qWhitePageSerial(qBlockRef page, char *buf20);
void qWhitePageLogicalName(qBlockRef page, char *buf20);
// As above without the lock, for callers holding it; either output may be
// null. 0, or -1 when the block is no white page.
int qWhitePageSerialAndName(qBlockRef page, char *buf20, qHashRef *logicalName);
// Device index of a serial, -1 when unknown.
int qWhitePagesIndexOf(qHashRef serial);
// The serial of the device with that serial, else of the last device in
// list order with that logical name; -1 when neither.
qHashRef qWhitePagesResolve(qHashRef serialOrName);
// Serials of the devices whose location shares host, domain and port with
// the given hub URL, in list order, into out (Q_LIST_BY_HUB_MAX entries);
// returns how many were written (at most Q_LIST_BY_HUB_MAX). *more, when
// given, tells whether further devices share it beyond those written.
int qWhitePagesListByHub(qHashedUrl hubUrl, qHashRef *out, bool *more = nullptr);
// Location of a device, 0xFFFF when unknown.
uint16_t qWhitePagesLocationOf(qHashRef serial);
// Serial of the device through which it is reached (20-byte buffer or
// null) and its path there ("/" or "/bySerial/<part>/..." in
// Q_ROOT_PATH_SIZE bytes or null). 0, or -1 when the device or its hub is
// unknown.
int qWhitePagesRootUrl(qHashRef serial, char *serial20, char *path507);
// Identity of a device; every output may be null; texts end with a zero at
// their last byte (product name 28 bytes, serial and logical name 20).
// 0, or -1 when unknown.
int qWhitePagesGetDevice(qHashRef serial, uint16_t *productId, char *productName28, char *serial20, char *logicalName20,
                         int *beacon);

// ================================================================ yellow pages

// The kind of a yellow page (qYellowPageKind), and the baseType that
// qYellowPagesRegister takes.
enum qYellowKind : int {
    Q_YP_NO_PAGE = -1, // the block is no yellow page
    Q_YP_FUNCTION = 0,
    Q_YP_SENSOR = 1,
};
// Registers a function of a device under its class. baseType Q_YP_SENSOR
// makes a sensor, Q_YP_FUNCTION a function, any other value keeps an
// existing entry's kind (new entries become functions). A functionIndex 0..15 is stored, another
// keeps the stored one. Module entries take no index and no value. Returns
// 1 when the entry is new or its logical name or value changed, else 0
// (also when refused for a -1 class, serial or function id).
int qYellowPagesRegister(qHashRef functionClass, qHashRef serial, qHashRef functionId, qHashRef logicalName,
                         int baseType, int functionIndex, const uint8_t *value6);
// Stores a compact value: info's low 4 bits select the function of the
// device; with a value the whole info byte becomes the entry's info. The
// function's handle goes to *handle when given. 1 when value or info
// changed, else 0 (also for an unknown device or function).
int qYellowPagesUpdateValue(int deviceIndex, uint8_t info, const uint8_t *value6, qFunctionHandle *handle);
// Reads the function with that index of a device; every output may be
// null. 0 when found, -1 otherwise (the device's logical name is written as
// soon as the device exists).
int qYellowPagesGet(int deviceIndex, int functionIndex, qHashRef *serial, qHashRef *deviceLogicalName,
                    qHashRef *functionId, qHashRef *functionLogicalName, uint8_t *info, uint8_t *value6);
qYellowKind qYellowPageKind(qBlockRef block);
// *size = 4 bytes per function of the device (serial -1: of every device),
// module functions excepted. Returns 0 (no handles are copied).
int qYellowPagesListFunctions(qHashRef serial, int *size);
// Handle of a yellow page: serial low, function id high 16 bits.
inline qFunctionHandle qYellowPageHandle(const qBlock *page)
{
    return int(uint32_t(page->yp.serial) | uint32_t(page->yp.functionId) << 16);
}
