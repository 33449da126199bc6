/*
 * Holds the hub's own settings and live values, and the constant tables that say how each
 * attribute is read, stored, parsed and shown. A client's text enters through AttrSetFromText,
 * which finds the id in the dictionary, has AttrParse turn the text into an AttrValue and passes
 * that to AttrSet for the row's setter. Reading runs the other way, from AttrGet to AttrFormat.
 * The dictionary bytes are computed from the same tables at compile time, so row order matters and
 * is asserted. Setters write the global blocks directly and signal through notification bits,
 * hooks and callbackTargetSerial; callback settings are stored under their own lock.
 */
#include "httpsupport/attrs.h"

#include "httpsupport/format.h"
#include "httpsupport/httpreq.h"
#include "httpsupport/render.h"
#include "httpsupport/testseams.h"
#include "oslib/hubinfo.h"
#include "oslib/hublog.h"
#include "oslib/hubutil.h"
#include "oslib/nic_os.h"
#include "qapi/qapi.h"
#include "qapi/qbytes.h"
#include "qapi/qhash.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

// AttrBlockBytes finds the persistent bytes by stepping sizeof(AttrBlock) past the start of a
// block, so any padding between the header and p would make it point at the wrong bytes.
static_assert(offsetof(ModuleAttrs, p) == sizeof(AttrBlock));
static_assert(offsetof(OsControlAttrs, p) == sizeof(AttrBlock));
static_assert(offsetof(NetworkAttrs, p) == sizeof(AttrBlock));
static_assert(offsetof(FilesAttrs, p) == sizeof(AttrBlock));

namespace {

// The own blocks as the program starts with them: their definitions below
// and OwnAttrsResetForTest both take them from here. The offsets are those
// of the whole chain (module, files, network, osControl); SettingsInit
// recomputes them for the functions kept.
constexpr ModuleAttrs MODULE_AT_START = {{ATTR_CLASS_MODULE, 0}, {}, 0, 0, 0, 0};
// Each offset is the sum of the persistent sizes before it in the chain: module takes 24 bytes,
// files the 20 from 24 to 44, and network the 364 from 44 to 408.
constexpr FilesAttrs FILES_AT_START = {{ATTR_CLASS_FILES, 24}, {}, {}};
constexpr OsControlAttrs OSCONTROL_AT_START = {{ATTR_CLASS_OSCONTROL, 408}, {}, {}};
constexpr AttrBlock WHITE_PAGE_AT_START = {ATTR_CLASS_WHITE_PAGE, 0};
constexpr AttrBlock YELLOW_PAGE_AT_START = {ATTR_CLASS_YELLOW_PAGE, 0};
// The network block holds atomics, which cannot be copied: it is built
// from a value made in place.
constexpr NetworkAttrs networkAtStart() { return {{ATTR_CLASS_NETWORK, 44}, {}, {}, {}, 0, {0}, {0}, 0}; }

} // namespace

ModuleAttrs moduleAttrs = MODULE_AT_START;
FilesAttrs filesAttrs = FILES_AT_START;
// The returned value initialises the object directly, with no copy or move, which is what lets a
// struct with atomic members be built this way.
NetworkAttrs networkAttrs = networkAtStart();
OsControlAttrs osControlAttrs = OSCONTROL_AT_START;
AttrBlock whitePageEntryBlock = WHITE_PAGE_AT_START;
AttrBlock yellowPageEntryBlock = YELLOW_PAGE_AT_START;

NetStateRecord NetState;
const char hubProductName[] = HUB_PRODUCT_NAME;
// The build number and its terminating zero must fit in 22 bytes; a longer literal does not
// compile.
const char hubFirmwareRelease[22] = HUB_BUILD_NUMBER;
// One bit per class id, read by getAdvertisedValue to choose between kind 16 and kind 32. With no
// bit set, a node that carries API_VALUE_KIND reports 32.
const uint16_t advertisedKindMask = 0;
// Every hook may stay null: the code here tests each pointer before calling it. Without the files
// hooks, for example, filesCount and freeSpace read as 0.
AttrHooks attrHooks = {};
PersistHooks persistHooks = {};

namespace {

// Holds the reboot, shutdown and watchdog numbers outside the attribute blocks, so they are not
// part of the persistent bytes. Other code reaches the record through OwnCountdowns.
OwnCountdownsRecord countdowns;

// In this and the following name arrays the position of a name is the stored number, and also the
// number clients see in the data forms. New names belong at the end; inserting one would change
// the meaning of values already saved.
const char *const PERSIST_NAMES[] = {"LOADED", "SAVED", "MODIFIED"};
const char *const READINESS_NAMES[NIC_READINESS_LEVELS] = {"DOWN", "EXISTS", "LINKED", "LAN_OK", "WWW_OK"};
const char *const METHOD_NAMES[] = {"POST", "GET", "PUT"};
const char *const ENCODING_NAMES[] = {"FORM",           "JSON",    "JSON_ARRAY", "CSV",      "TESSA_API",
                                      "JSON_NUM",       "EMONCMS", "AZURE",      "INFLUXDB", "MQTT",
                                      "TESSA_API_JZON", "PRTG",    "INFLUXDB_V2"};
const char *const BASE_TYPE_NAMES[] = {"FUNCTION", "SENSOR"};

// The text that stands for a credential which is not shown. A client that sends it back unchanged
// must not overwrite the real one, so the parsers refuse it.
const char MASKED[] = "*****";

// Wider than DictNameChar by the '-', because this one filters names chosen by users and not
// attribute names in a path.
bool nameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Keeps at most max name characters of text in field (size bytes, the
// rest zero-filled).
void storeFilteredName(char *field, size_t size, const char *text, size_t max)
{
    // Clearing first leaves the rest of the field zero, so fields can be compared as bytes. Where
    // max equals size, as setModuleName passes it, a full field has no terminating zero, and
    // getters go through boundedText for that reason. The text "my hub!" is kept as "myhub".
    memset(field, 0, size);
    size_t n = 0;
    for (const char *p = text; *p && n < max; p++)
        if (nameChar(*p))
            field[n++] = *p;
}

// Copies at most max characters of text into field (size > max bytes),
// dropping control characters: these texts end up in header lines.
size_t storePrintable(char *field, size_t size, const char *text, size_t max)
{
    memset(field, 0, size);
    size_t n = 0;
    // Reading the text as unsigned bytes keeps those of 0x80 and above, such as UTF-8 sequences;
    // as signed chars they would be negative and fail the test against 0x20.
    for (const uint8_t *p = reinterpret_cast<const uint8_t *>(text); *p && n < max; p++)
        if (*p >= 0x20 && *p != 0x7F)
            field[n++] = char(*p);
    // The count of characters stored, which is smaller than the length of the text when some were
    // dropped or the limit was reached.
    return n;
}

// True/false texts: "1", a first letter T or Y, or "ON" give 1; a first
// letter X gives 255; anything else 0.
uint32_t parseBool(const char *text)
{
    char c = text[0];
    // Only the exact text "1" counts as a number here, so "10" gives 0, while for words the first
    // letter is enough and "true", "T" and "yes" all give 1.
    if (strcmp(text, "1") == 0 || c == 'T' || c == 't' || c == 'Y' || c == 'y')
        return 1;
    // Two letters are needed to tell ON from OFF. The second is read only when the first is an O,
    // so an empty text is not read past its end.
    if ((c == 'O' || c == 'o') && (text[1] == 'N' || text[1] == 'n'))
        return 1;
    if (c == 'X' || c == 'x')
        return 255;
    return 0;
}

uint16_t scheduleWord(int n)
{
    // Word 0, the minimum delay, is the low half and word 1, the maximum, the high half. With
    // 0x02580003 stored, word 0 is 3 and word 1 is 0x0258, which is 600. Any n other than 0
    // selects word 1.
    return n == 0 ? uint16_t(networkAttrs.p.scheduleWords01) : uint16_t(networkAttrs.p.scheduleWords01 >> 16);
}

void setScheduleWord(int n, uint16_t w)
{
    // Both halves are put together in a local first, so the half that is not being set is carried
    // over and the setting is written once.
    uint32_t words = networkAttrs.p.scheduleWords01;
    if (n == 0)
        words = (words & 0xFFFF0000u) | w;
    else
        words = (words & 0xFFFFu) | uint32_t(w) << 16;
    networkAttrs.p.scheduleWords01 = words;
}

uint32_t wordSeconds(uint16_t w)
{
    // A word carries its unit in flag bits beside the value: 5 with the minutes flag is 300
    // seconds, 2 with the hours flag is 7200, and a value with neither flag is already in seconds.
    // The minutes flag wins if both are set.
    uint32_t v = w & SCHEDULE_VALUE_MASK;
    if (w & SCHEDULE_MINUTES)
        return v * 60;
    if (w & SCHEDULE_HOURS)
        return v * 3600;
    return v;
}

// A delay of s seconds into interval word w, keeping the unit the word has
// when s can be said in it. Values too large for 14 bits of minutes are
// said in hours (capped), not wrapped.
uint16_t delayWord(uint32_t s, uint16_t w)
{
    const uint32_t most = SCHEDULE_VALUE_MASK;
    // Minutes are rounded to the nearest and hours are whole hours of those minutes. Both are
    // compared with s again below, so the rounding shows only for delays too long to be kept in
    // seconds.
    uint32_t m = (s + 30) / 60;
    uint32_t h = m >= 60 ? m / 60 : 0;
    // 7200 seconds into a word in hours gives h = 2, and 2 * 3600 matches exactly, so the unit
    // stays hours. 5400 seconds gives h = 1, which does not match, and falls through to 90
    // minutes.
    if ((w & SCHEDULE_HOURS) && s == h * 3600)
        return uint16_t((h > most ? most : h) | SCHEDULE_HOURS);
    // From 16384 on, a delay no longer fits the 14 value bits as seconds and must change unit even
    // when that is not exact: 20000 seconds becomes 333 minutes.
    if (((w & (SCHEDULE_MINUTES | SCHEDULE_HOURS)) && s == m * 60) || s >= 16384) {
        // 1000000 seconds would be 16667 minutes, above the 16383 that fit, so it is stored as 278
        // hours, rounded to the nearest hour.
        if (m > most) {
            uint32_t hh = (s + 1800) / 3600;
            return uint16_t((hh > most ? most : hh) | SCHEDULE_HOURS);
        }
        return uint16_t(m | SCHEDULE_MINUTES);
    }
    // Reached only with s below 16384, so the mask cuts nothing off. 90 seconds into a word in
    // minutes ends here, since 2 minutes would not be exact.
    return uint16_t(s & SCHEDULE_VALUE_MASK);
}

void networkChanged()
{
    if (attrHooks.networkChanged)
        attrHooks.networkChanged(qTickMs());
}

uint8_t *valueBytesOf(AttrBlock *block)
{
    // Blocks are told apart by address, not by class id. Module and the two page entry blocks give
    // null, which the callers read as having no advertised value.
    if (block == &osControlAttrs.hdr)
        return osControlAttrs.value;
    if (block == &networkAttrs.hdr)
        return networkAttrs.value;
    if (block == &filesAttrs.hdr)
        return filesAttrs.value;
    return nullptr;
}

char *ownNameField(AttrBlock *block)
{
    // The network block is absent because its name has an attribute id and setter of its own.
    // Module is listed for reading; setOwnName leaves it out on the writing side.
    if (block == &osControlAttrs.hdr)
        return osControlAttrs.p.logicalName;
    if (block == &filesAttrs.hdr)
        return filesAttrs.p.logicalName;
    if (block == &moduleAttrs.hdr)
        return moduleAttrs.p.logicalName;
    return nullptr;
}

void boundedText(AttrValue *out, const char *field)
{
    // The stored field may fill all its bytes without a terminating zero, so it is copied and
    // closed here. The text then points into *out itself: it lives as long as *out, and a copied
    // AttrValue would still point into the first one.
    memcpy(out->scratch, field, ATTR_NAME_SIZE);
    out->scratch[ATTR_NAME_SIZE] = 0;
    out->a.text = out->scratch;
}

bool addressKnown()
{
    // Either sign is enough: an address set through NetStateSetInterface, or an interface whose
    // readiness has gone beyond EXISTS.
    return (NetState.flags.load() & NETSTATE_ADDRESS_KNOWN) || NetStateReadiness() > NIC_READY_EXISTS;
}

// Where the host of a callback URL begins: after a known scheme prefix,
// else after the first seven characters.
size_t urlHostStart(const char *url)
{
    static const char *const PREFIXES[] = {"http://", "https://", "ws://", "wss://", "tcp://", "tcps://"};
    for (const char *p : PREFIXES)
        if (strncmp(url, p, strlen(p)) == 0)
            return strlen(p);
    // This may lie beyond the end of a short text, so the caller must compare it with the length
    // before looking there.
    return 7;
}

} // namespace

OwnCountdownsRecord &OwnCountdowns() { return countdowns; }

// The counts in these tables are written by hand and must equal the array lengths: formatEnum uses
// them as the bound for its index into the names.
const EnumTable persistStateNames = {3, PERSIST_NAMES};
const EnumTable readinessNames = {NIC_READINESS_LEVELS, READINESS_NAMES};
const EnumTable callbackMethodNames = {3, METHOD_NAMES};
const EnumTable callbackEncodingNames = {13, ENCODING_NAMES};
const EnumTable baseTypeNames = {2, BASE_TYPE_NAMES};

int16_t NetStateReadiness() { return NicNetReadiness(); }
int16_t NetStateReadiness2() { return NicNetReadiness2(); }

void NetStateSetInterface(uint32_t address, uint32_t mask)
{
    NetState.address = qIpFromV4(address);
    NetState.mask = qIpFromV4(mask);
    // Raised after both addresses are stored, because addressKnown lets the getters show them as
    // soon as it sees this flag.
    NetState.flags |= NETSTATE_ADDRESS_KNOWN;
}

void CbDelaysToSeconds()
{
    // The seconds are a copy derived from the schedule words. Whatever changes the words must call
    // this afterwards, or the callbackMinDelay and callbackMaxDelay attributes go on showing the
    // old delays.
    networkAttrs.callbackMinDelaySec = wordSeconds(scheduleWord(0));
    networkAttrs.callbackMaxDelaySec = wordSeconds(scheduleWord(1));
}

void HubSetNetworkName(const char *text)
{
    // An empty text stands for the default name, the serial number; OwnAttrsApplyDefaults relies
    // on this for a hub that has no name yet.
    storeFilteredName(networkAttrs.p.networkName, ATTR_NAME_SIZE, *text ? text : hubSerialNumber, NETWORK_NAME_MAX);
    // The network node can be flagged directly, without the search ApiMarkModified makes, because
    // apiRemoveOwnFunction refuses to take it out of the chain.
    apiNetworkNode.flags |= API_MODIFIED;
    pendingOwnNotifications |= OWN_NOTIFY_FUNCTIONS;
    networkChanged();
}

namespace {

qLock callbackSettingsLock;
std::once_flag callbackSettingsOnce;

} // namespace

void CallbackSettingsLockEnter()
{
    // The lock is created by whichever caller comes first, and call_once makes others arriving at
    // the same time wait until it exists. No start-up step has to run before the first use.
    std::call_once(callbackSettingsOnce, [] { qLockCreate(&callbackSettingsLock); });
    qLockEnter(&callbackSettingsLock);
}

void CallbackSettingsLockLeave() { qLockLeave(&callbackSettingsLock); }

namespace {

// Builds a record again in place from the value start() makes: records
// with atomics cannot be assigned. Nothing else may use the record
// meanwhile.
template <class Record, class Start> void startAgain(Record &record, Start start)
{
    // Between these two lines the record does not exist as an object, so a thread reading it then
    // would see neither the old value nor the new one. The start value comes as a function so that
    // it can be built directly in the storage.
    record.~Record();
    new (&record) Record(start());
}

} // namespace

void OwnAttrsResetForTest()
{
    // Covers the blocks, the network state, the hooks and the countdowns. The node flags, the
    // links and the pending notification bits are put back by ApiTreeResetForTest.
    moduleAttrs = MODULE_AT_START;
    filesAttrs = FILES_AT_START;
    osControlAttrs = OSCONTROL_AT_START;
    {
        // The callback settings are read under this lock, so the network block is torn down and
        // rebuilt while holding it. The inner braces release it before the rest is reset.
        CallbackSettingsGuard guard;
        startAgain(networkAttrs, networkAtStart);
    }
    whitePageEntryBlock = WHITE_PAGE_AT_START;
    yellowPageEntryBlock = YELLOW_PAGE_AT_START;
    startAgain(NetState, [] { return NetStateRecord{}; });
    attrHooks = {};
    persistHooks = {};
    startAgain(countdowns, [] { return OwnCountdownsRecord{}; });
}

// ---------------------------------------------------------------- parse and format, by type

namespace {

// Parsers: the typed value of a client's text; 0, or -1 when the text is
// refused (the masked form of a credential).
int parseText(const char *text, AttrValue *out)
{
    // The text is not copied, so it must stay unchanged until AttrSet has stored the value.
    out->a.text = text;
    return 0;
}

int parseEnum(const char *text, const EnumTable &names, AttrValue *out)
{
    // No text is refused here: an unknown name is stored as whatever number ParseEnum gives for
    // it.
    out->a.u = uint32_t(ParseEnum(text, &names));
    return 0;
}

int parsePersistState(const char *text, AttrValue *out) { return parseEnum(text, persistStateNames, out); }
int parseCallbackMethod(const char *text, AttrValue *out) { return parseEnum(text, callbackMethodNames, out); }
int parseCallbackEncoding(const char *text, AttrValue *out) { return parseEnum(text, callbackEncodingNames, out); }

int parsePercent(const char *text, AttrValue *out)
{
    // Clamped before the byte is taken, so that 300 reads as 100, not 44.
    uint32_t v = ParseUint(text);
    out->a.u = v > 100 ? 100 : v;
    return 0;
}

int parseTrueFalse(const char *text, AttrValue *out)
{
    out->a.u = parseBool(text);
    return 0;
}

int parseInteger(const char *text, AttrValue *out)
{
    out->a.i = ParseInt(text);
    return 0;
}

int parseIp(const char *text, AttrValue *out)
{
    ParseIPv6(text, &out->a.ip);
    return 0;
}

int parseIpConfig(const char *text, AttrValue *out)
{
    IpConfig c;
    ParseIpConfig(text, &c);
    out->a.ip = c.address;
    out->b.ip = c.router;
    // Packs two bytes into the word, the prefix length in bits 0 to 7 and the flags in bits 8 to
    // 15. setIpConfig and formatIpConfig unpack it in the same way, and getIpConfig builds it
    // alike.
    out->word = uint32_t(c.prefix) | uint32_t(c.flags) << 8;
    return 0;
}

int parsePassword(const char *account, const char *text, AttrValue *out)
{
    // With -1 AttrSetFromText never reaches the setter, so the stored hash stays as it is.
    if (strcmp(text, MASKED) == 0)
        return -1;
    // The account name takes part in making the hash, so the two wrappers below must pass the
    // account their attribute belongs to.
    out->b.ptr = SetPasswordHash(account, text);
    return 0;
}

int parseUserPassword(const char *text, AttrValue *out) { return parsePassword("user", text, out); }
int parseAdminPassword(const char *text, AttrValue *out) { return parsePassword("admin", text, out); }

int parseCredentials(const char *text, AttrValue *out)
{
    // The first colon separates user and secret, so a secret may itself contain colons and a user
    // name may not. "bob:*****" is refused as a whole, which means the user name cannot be changed
    // while sending the masked secret.
    const char *colon = strchr(text, ':');
    if (colon && strcmp(colon + 1, MASKED) == 0)
        return -1;
    CallbackCredentials cc;
    ParseCallbackCredentials(text, &cc);
    out->a.text = text;
    out->b.ptr = cc.hash;
    // The text still holds user and secret together, so the setter needs this length to know where
    // the user name ends.
    out->word = cc.userLength;
    return 0;
}

int parseSchedule(const char *text, AttrValue *out)
{
    ScheduleRecord r;
    ParseSchedule(text, &r);
    // The first two schedule words travel together in a and the third in word; the getter, the
    // setter and formatSchedule all use this split.
    out->a.u = r.words01;
    out->word = r.word2;
    return 0;
}

// Writers: the value in form; 0, or REQ_NO_ROOM with nothing written. The
// data forms are the three JSON ones; quoted values are quoted in the data
// forms only.
inline bool dataForm(ApiOutForm form)
{
    return form == API_OUT_JSON || form == API_OUT_JSON_BARE || form == API_OUT_JSON_ARRAYS;
}

// The request writers report a full buffer in two ways, a negative int or a bit in a 16-bit
// result. These two helpers turn both into REQ_NO_ROOM, and any other result, such as a length,
// into 0.
uint16_t result(int rc) { return rc < 0 ? REQ_NO_ROOM : 0; }
uint16_t result16(uint16_t rc) { return (rc & REQ_NO_ROOM_BIT) ? REQ_NO_ROOM : 0; }
// The value is printed as a signed 32-bit number, whatever member the getter filled it through.
uint16_t number(HttpReq *req, const AttrValue *v) { return result16(ReqPrintf(req, "%D", int32_t(v->a.u))); }

// A text in the display forms: HTML and XML escaped, the text form in
// double quotes.
uint16_t displayText(HttpReq *req, const char *text, ApiOutForm form)
{
    if (form == API_OUT_TEXT)
        return result(ReqPutJsonStr(req, text, 0, 0));
    return result16(ReqPrintf(req, "%q", text));
}

uint16_t formatText(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    if (dataForm(form))
        return result(ReqPutJsonStr(req, v->a.text, 0, '\\'));
    return displayText(req, v->a.text, form);
}

uint16_t formatHex16(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    // The number is decimal in the forms tested here and four hex digits elsewhere: a
    // productRelease of 1 is written as 1 or as 0x0001.
    if (form == API_OUT_JSON || form == API_OUT_JSON_ARRAYS)
        return number(req, v);
    return result16(ReqPrintf(req, "0x%04x", v->a.u));
}

// An enumeration: its number in the data forms, else its name (a value
// outside the table shows the first name).
uint16_t formatEnum(HttpReq *req, const AttrValue *v, ApiOutForm form, const EnumTable &names)
{
    if (dataForm(form))
        return number(req, v);
    // The bound matters because the callback method and encoding are stored as plain bytes that
    // may hold any number; encoding 2 shows JSON_ARRAY, and 40 falls back to FORM.
    return result16(ReqPuts(req, names.names[v->a.u < names.count ? v->a.u : 0], 0));
}

uint16_t formatPersistState(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    return formatEnum(req, v, form, persistStateNames);
}
uint16_t formatReadiness(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    return formatEnum(req, v, form, readinessNames);
}
uint16_t formatCallbackMethod(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    return formatEnum(req, v, form, callbackMethodNames);
}
uint16_t formatCallbackEncoding(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    return formatEnum(req, v, form, callbackEncodingNames);
}
uint16_t formatBaseType(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    return formatEnum(req, v, form, baseTypeNames);
}

uint16_t formatPercent(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    if (dataForm(form))
        return number(req, v);
    return result16(ReqPrintf(req, "%u%%", v->a.u));
}

uint16_t formatOnOff(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    if (dataForm(form))
        return number(req, v);
    return result16(ReqPuts(req, v->a.u ? "ON" : "OFF", 0));
}

uint16_t formatMillis(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    if (dataForm(form))
        return result16(ReqPrintf(req, "%U", v->a.u));
    // The remainder is padded to three digits, without which 5 ms would read as 0.5: 12345 is
    // shown as 12.345 [s] and 5 as 0.005 [s].
    return result16(ReqPrintf(req, "%U.%03u [s]", v->a.u / 1000, v->a.u % 1000));
}

uint16_t formatMilliamps(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    if (dataForm(form))
        return number(req, v);
    return result16(ReqPrintf(req, "%U [mA]", v->a.u));
}

uint16_t formatInteger(HttpReq *req, const AttrValue *v, ApiOutForm) { return result16(ReqPrintf(req, "%D", v->a.i)); }

// An advertised value: the 6 bytes as their published text with the
// value kind in the word, or a plain text ("SILENT").
uint16_t formatAdvertised(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    char text[16] = "";
    // The word has two uses: ADV_PLAIN_TEXT says that a holds a text, and any other value is the
    // kind handed to the conversion. The buffer starts empty, so a null pointer comes out as an
    // empty text.
    if (v->word == ADV_PLAIN_TEXT)
        qStrCopy(text, sizeof text, v->a.text ? v->a.text : "");
    else if (v->a.ptr)
        qAdvertisedValueToText(uint8_t(v->word), static_cast<const uint8_t *>(v->a.ptr), text);
    if (form == API_OUT_HTML || form == API_OUT_XML)
        return result16(ReqPrintf(req, "%q", static_cast<const char *>(text)));
    return result(ReqPutJsonStr(req, text, 0, '\\'));
}

uint16_t formatMac(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    // There is no null test, so a must point at six bytes; getMacAddress points it at the address
    // in NetState.
    const uint8_t *m = static_cast<const uint8_t *>(v->a.ptr);
    return result16(ReqPrintfQuoted(req, dataForm(form) ? 1 : 0, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2],
                                    m[3], m[4], m[5]));
}

uint16_t formatIp(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    return result(ReqPutIp(req, dataForm(form) ? 1 : 0, &v->a.ip));
}

uint16_t formatIpConfig(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    uint8_t prefix = uint8_t(v->word), flags = uint8_t(v->word >> 8);
    // The result reads like STATIC:address/24/router or DHCPv6:address/64/router, with the mode
    // and the optional v6 joined from two flags.
    return result16(ReqPrintfQuoted(req, dataForm(form) ? 1 : 0, "%s%s:%P/%d/%P",
                                    (flags & IPCONFIG_DHCP) ? "DHCP" : "STATIC", (flags & IPCONFIG_IPV6) ? "v6" : "",
                                    &v->a.ip, int(prefix), &v->b.ip));
}

uint16_t formatPassword(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    return result16(ReqPrintfQuoted(req, dataForm(form) ? 1 : 0, "%y", static_cast<const CredentialHash *>(v->b.ptr)));
}

uint16_t formatBool(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    if (dataForm(form))
        return number(req, v);
    return result16(ReqPuts(req, v->a.u ? "TRUE" : "FALSE", 0));
}

uint16_t formatCredentials(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    // The secret is passed to the writer as its hash record only; the plain callbackSecret is not
    // part of the value.
    return result16(ReqPrintfQuoted(req, dataForm(form) ? 1 : 0, "%s:%y", v->a.text,
                                    static_cast<const CredentialHash *>(v->b.ptr)));
}

uint16_t formatSchedule(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    ScheduleRecord r = {v->a.u, uint16_t(v->word)};
    return result16(ReqPutSchedule(req, dataForm(form) ? 1 : 0, &r));
}

uint16_t formatHashedText(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    if (form == 1 || form == 4)
        return result16(ReqPrintf(req, "%h", int(v->a.u)));
    char text[Q_HASH_TEXT_MAX + 1];
    qHashCopyTextZ(qHashRef(v->a.u), text, sizeof text);
    return result(ReqPutJsonStr(req, text, Q_HASH_TEXT_MAX, dataForm(form) ? '\\' : 0));
}

uint16_t formatDeviceUrl(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    if (dataForm(form))
        return result16(ReqPrintfQuoted(req, 1, "%a", int(v->a.u), int(v->word)));
    if (form == 1)
        return result16(ReqPrintf(req, "<a href='%a'>Browse REST API</a>", int(v->a.u), int(v->word)));
    return result16(ReqPrintf(req, "%a", int(v->a.u), int(v->word)));
}

uint16_t formatHardwareId(HttpReq *req, const AttrValue *v, ApiOutForm form)
{
    return result16(ReqPrintfQuoted(req, dataForm(form) ? 1 : 0, "%h.%h", int(v->a.u), int(v->word)));
}

// How each type code is parsed and written. A type without a parser
// cannot be set.
struct AttrTypeDesc {
    AttrType type;
    int (*parse)(const char *text, AttrValue *out); // null: no parser
    // Required in each row: typeTableInOrder fails the build on a null one, which is why
    // AttrFormat calls it without a test.
    uint16_t (*format)(HttpReq *req, const AttrValue *v, ApiOutForm form);
};

// Index = type code - 1.
constexpr AttrTypeDesc TYPE_TABLE[] = {
    {ATYPE_TEXT, parseText, formatText},
    {ATYPE_HEX16, nullptr, formatHex16},
    {ATYPE_PERSIST_STATE, parsePersistState, formatPersistState},
    {ATYPE_PERCENT, parsePercent, formatPercent},
    {ATYPE_ONOFF, parseTrueFalse, formatOnOff},
    {ATYPE_MILLIS, nullptr, formatMillis},
    {ATYPE_MILLIAMPS, nullptr, formatMilliamps},
    {ATYPE_INT, parseInteger, formatInteger},
    {ATYPE_ADV_VALUE, parseText, formatAdvertised},
    {ATYPE_UINT, parseInteger, formatInteger},
    {ATYPE_READINESS, nullptr, formatReadiness},
    {ATYPE_MAC, nullptr, formatMac},
    {ATYPE_IP, parseIp, formatIp},
    {ATYPE_IP_CONFIG, parseIpConfig, formatIpConfig},
    {ATYPE_USER_PASSWORD, parseUserPassword, formatPassword},
    {ATYPE_ADMIN_PASSWORD, parseAdminPassword, formatPassword},
    {ATYPE_BOOL, parseTrueFalse, formatBool},
    {ATYPE_CB_METHOD, parseCallbackMethod, formatCallbackMethod},
    {ATYPE_CB_ENCODING, parseCallbackEncoding, formatCallbackEncoding},
    {ATYPE_CB_CREDENTIALS, parseCredentials, formatCredentials},
    {ATYPE_CB_SCHEDULE, parseSchedule, formatSchedule},
    {ATYPE_HASHED_TEXT, nullptr, formatHashedText},
    {ATYPE_DEVICE_URL, nullptr, formatDeviceUrl},
    {ATYPE_BASE_TYPE, nullptr, formatBaseType},
    {ATYPE_HARDWARE_ID, nullptr, formatHardwareId},
    {ATYPE_YP_VALUE, nullptr, formatAdvertised},
};
constexpr size_t TYPE_COUNT = sizeof TYPE_TABLE / sizeof TYPE_TABLE[0];
// The highest type code must equal the number of rows, 26, so a new type needs both a code at the
// end of the enum and a row here.
static_assert(TYPE_COUNT == ATYPE_YP_VALUE);

constexpr bool typeTableInOrder()
{
    for (size_t i = 0; i < TYPE_COUNT; i++) {
        const AttrTypeDesc &t = TYPE_TABLE[i];
        // typeDesc finds a row by its position, so a row out of place would silently treat one
        // type as another, for example an IP address as a MAC. Checking at compile time turns that
        // into a build error.
        if (size_t(t.type) != i + 1 || !t.format)
            return false;
        // The /api and the settings file parse only the settable types.
        if (t.parse && t.type > ATYPE_SETTABLE_MAX)
            return false;
    }
    return true;
}
static_assert(typeTableInOrder(), "one row per type code, in order");

constexpr const AttrTypeDesc *typeDesc(int type)
{
    // A code of 0 or above 26 gives null, which AttrParse and AttrFormat must test before using
    // the row.
    return type >= 1 && size_t(type) <= TYPE_COUNT ? &TYPE_TABLE[type - 1] : nullptr;
}

// ---------------------------------------------------------------- get and set, by attribute

// Getters fill a zeroed value; node is the function read (for the
// attributes that several functions share).

// module
void getProductName(const ApiNode *, AttrValue *out) { out->a.text = hubProductName; }
void getSerialNumber(const ApiNode *, AttrValue *out) { out->a.text = hubSerialNumber; }
void getModuleName(const ApiNode *, AttrValue *out) { boundedText(out, moduleAttrs.p.logicalName); }
void getProductId(const ApiNode *, AttrValue *out) { out->a.u = 0; }
void getProductRelease(const ApiNode *, AttrValue *out) { out->a.u = 1; }
void getFirmwareRelease(const ApiNode *, AttrValue *out) { out->a.text = hubFirmwareRelease; }
void getPersistentSettings(const ApiNode *, AttrValue *out)
{
    // A difference reported by the compare hook wins over the recorded state, so settings changed
    // since the last load or save read as MODIFIED without any setter having to note it.
    out->a.u = persistHooks.compare && persistHooks.compare(1) ? uint8_t(PERSIST_MODIFIED) : moduleAttrs.persistState;
}
void getLuminosity(const ApiNode *, AttrValue *out) { out->a.u = moduleAttrs.p.luminosity; }
void getBeacon(const ApiNode *, AttrValue *out) { out->a.u = moduleAttrs.beacon; }
// Milliseconds since the hub started (the epoch-based tick would read as
// some 50 years).
void getUpTime(const ApiNode *, AttrValue *out) { out->a.u = uint32_t(ClockMs()); }
void getUsbCurrent(const ApiNode *, AttrValue *out) { out->a.u = moduleAttrs.usbCurrent; }
void getRebootCountdown(const ApiNode *, AttrValue *out) { out->a.i = countdowns.rebootSecondsLeft.load(); }
void getUserVar(const ApiNode *, AttrValue *out) { out->a.i = moduleAttrs.userVar; }

// osControl and files; the advertised value also network's
void getOwnName(const ApiNode *node, AttrValue *out)
{
    // Attribute id 14 is shared, so the node decides whose name is read. A node without a name
    // field gives an empty text rather than a null pointer, which the text writers would otherwise
    // be handed.
    AttrBlock *block = node ? node->block : nullptr;
    char *field = block ? ownNameField(block) : nullptr;
    if (field)
        boundedText(out, field);
    else
        out->a.text = "";
}

void getAdvertisedValue(const ApiNode *node, AttrValue *out)
{
    AttrBlock *block = node ? node->block : nullptr;
    uint8_t *value = block ? valueBytesOf(block) : nullptr;
    if (!value) {
        out->a.text = "";
        out->word = ADV_PLAIN_TEXT;
        return;
    }
    // hiddenMask has one bit per class id in 16 bits, hence the limit before the shift. Hiding
    // files, class 3, sets 0x0008, and its value then reads SILENT while the stored bytes are
    // kept.
    if (block->classId < 16 && (moduleAttrs.p.hiddenMask & (1u << block->classId))) {
        out->a.text = "SILENT";
        out->word = ADV_PLAIN_TEXT;
        return;
    }
    // Points at the live bytes in the block, not at a copy, so the value must be formatted before
    // the block changes.
    out->a.ptr = value;
    if (node->flags & API_VALUE_KIND)
        out->word = (advertisedKindMask & (1u << block->classId)) ? 16 : 32;
    else
        out->word = 0;
}

void getShutdownCountdown(const ApiNode *, AttrValue *out) { out->a.u = countdowns.osShutdownSecondsLeft.load(); }
void getFilesCount(const ApiNode *, AttrValue *out) { out->a.u = attrHooks.filesCount ? attrHooks.filesCount() : 0; }
void getFreeSpace(const ApiNode *, AttrValue *out)
{
    // Free space is counted in pages of 4096 bytes: 10 free pages read as 40960.
    out->a.u = attrHooks.filesFreePages ? attrHooks.filesFreePages() * 4096u : 0;
}

// network
NetworkPersist &netStored() { return networkAttrs.p; }
void getNetworkName(const ApiNode *, AttrValue *out) { boundedText(out, netStored().networkName); }
void getReadiness(const ApiNode *, AttrValue *out)
{
    int16_t r = NetStateReadiness();
    // Levels below DOWN are shown as DOWN; a negative one would otherwise turn into a huge
    // unsigned number.
    out->a.u = r > NIC_READY_DOWN ? uint32_t(r) : uint32_t(NIC_READY_DOWN);
}
void getMacAddress(const ApiNode *, AttrValue *out) { out->a.ptr = NetState.mac; }
// The interface's addresses read as 0.0.0.0 until the address is known.
void netStateAddress(const qIpAddress &address, AttrValue *out) { out->a.ip = addressKnown() ? address : qIpFromV4(0); }
void getIpAddress(const ApiNode *, AttrValue *out) { netStateAddress(NetState.address, out); }
void getSubnetMask(const ApiNode *, AttrValue *out) { netStateAddress(NetState.mask, out); }
void getRouter(const ApiNode *, AttrValue *out) { netStateAddress(NetState.router, out); }
void getIpConfig(const ApiNode *, AttrValue *out)
{
    out->a.ip = netStored().ipConfig.address;
    out->b.ip = netStored().ipConfig.router;
    out->word = uint32_t(netStored().ipConfig.prefix) | uint32_t(netStored().ipConfig.flags) << 8;
}
void getPrimaryDns(const ApiNode *, AttrValue *out) { out->a.ip = netStored().primaryDns; }
void getSecondaryDns(const ApiNode *, AttrValue *out) { out->a.ip = netStored().secondaryDns; }
void getNtpServer(const ApiNode *, AttrValue *out) { out->a.ip = netStored().ntpServer; }
// This and the admin getter below hand out a pointer to the stored hash record, so a reader sees
// later changes to it.
void getUserPassword(const ApiNode *, AttrValue *out) { out->b.ptr = &netStored().userPassword; }
void getAdminPassword(const ApiNode *, AttrValue *out) { out->b.ptr = &netStored().adminPassword; }
void getHttpPort(const ApiNode *, AttrValue *out) { out->a.u = netStored().httpPort; }
void getHttpsPort(const ApiNode *, AttrValue *out) { out->a.u = netStored().httpsPort; }
void getDefaultPage(const ApiNode *, AttrValue *out) { out->a.text = netStored().defaultPage; }
// The setting is stored inverted, as notDiscoverable, so both this getter and setDiscoverable must
// flip it.
void getDiscoverable(const ApiNode *, AttrValue *out) { out->a.u = netStored().notDiscoverable == 0 ? 1 : 0; }
void getWwwWatchdogDelay(const ApiNode *, AttrValue *out) { out->a.u = netStored().wwwWatchdogDelay; }
void getCallbackUrl(const ApiNode *, AttrValue *out) { out->a.text = netStored().callbackUrl; }
void getCallbackMethod(const ApiNode *, AttrValue *out) { out->a.u = netStored().callbackMethod; }
void getCallbackEncoding(const ApiNode *, AttrValue *out) { out->a.u = netStored().callbackEncoding; }
void getCallbackCredentials(const ApiNode *, AttrValue *out)
{
    out->a.text = netStored().callbackUser;
    out->b.ptr = &netStored().callbackHash;
}
void getCallbackInitialDelay(const ApiNode *, AttrValue *out) { out->a.u = netStored().callbackInitialDelay; }
void getCallbackSchedule(const ApiNode *, AttrValue *out)
{
    out->a.u = netStored().scheduleWords01;
    out->word = netStored().scheduleWord2;
}
// The seconds come from the derived copies, so they are right only after CbDelaysToSeconds has run
// on the current schedule words.
void getCallbackMinDelay(const ApiNode *, AttrValue *out) { out->a.u = networkAttrs.callbackMinDelaySec.load(); }
void getCallbackMaxDelay(const ApiNode *, AttrValue *out) { out->a.u = networkAttrs.callbackMaxDelaySec.load(); }
void getPoeCurrent(const ApiNode *, AttrValue *out) { out->a.u = networkAttrs.poeCurrent; }

// Setters store a parsed value with its side effects; block is the
// function written (for the attributes that several functions share).

// module
void setModuleName(AttrBlock *, const AttrValue *v)
{
    storeFilteredName(moduleAttrs.p.logicalName, ATTR_NAME_SIZE, v->a.text, ATTR_NAME_SIZE);
    // A name change of the module has a bit of its own; it does not go through ApiMarkModified as
    // the names of osControl and files do.
    pendingOwnNotifications |= OWN_NOTIFY_MODULE;
}

void setPersistentSettings(AttrBlock *, const AttrValue *v)
{
    // The attribute doubles as a command: LOADED restores the saved settings, SAVED writes them,
    // and any other value is left to the main loop through a notification bit. The state is
    // recorded after the hook returns, and also when there is no hook.
    if (v->a.u == PERSIST_LOADED) {
        if (persistHooks.restore)
            persistHooks.restore();
        moduleAttrs.persistState = PERSIST_LOADED;
    } else if (v->a.u == PERSIST_SAVED) {
        if (persistHooks.commit)
            persistHooks.commit();
        moduleAttrs.persistState = PERSIST_SAVED;
    } else {
        pendingOwnNotifications |= OWN_NOTIFY_SETTINGS_CMD;
    }
}

// The bound is repeated here because AttrSet can be given a value that did not come from
// parsePercent.
void setLuminosity(AttrBlock *, const AttrValue *v) { moduleAttrs.p.luminosity = uint8_t(v->a.u > 100 ? 100 : v->a.u); }

void setBeacon(AttrBlock *, const AttrValue *v)
{
    moduleAttrs.beacon = uint8_t(v->a.u);
    pendingOwnNotifications |= OWN_NOTIFY_MODULE;
}

void setRebootCountdown(AttrBlock *, const AttrValue *v)
{
    // Taken into 64 bits so that the most negative 32-bit number can be negated. Negative input
    // counts by its size, less 1000 when above that: -30 gives 30 and -1005 gives 5.
    int64_t s = v->a.i;
    if (s < 0) {
        s = -s;
        if (s > 1000)
            s -= 1000;
    }
    // A countdown that does not fit the byte is held at its largest
    // value rather than wrapped (256 would otherwise mean "no reboot").
    countdowns.rebootSecondsLeft = uint8_t(s > 255 ? 255 : s);
}

void setUserVar(AttrBlock *, const AttrValue *v) { moduleAttrs.userVar = v->a.i; }

// osControl and files; the advertised value also network's
void setOwnName(AttrBlock *block, const AttrValue *v)
{
    // The module has its own name attribute and notification bit, so its block is ignored here
    // even though ownNameField knows it.
    if (char *field = ownNameField(block); field && block != &moduleAttrs.hdr) {
        storeFilteredName(field, ATTR_NAME_SIZE, v->a.text, ATTR_NAME_SIZE);
        ApiMarkModified(block);
    }
}

void setAdvertisedValue(AttrBlock *block, const AttrValue *v)
{
    // What clients write is not the value itself but whether it is shown: SILENT sets the hidden
    // bit of the class, and any other text clears it. The text is otherwise dropped.
    if (block->classId < 16) {
        uint16_t bit = uint16_t(1u << block->classId);
        if (strcmp(v->a.text, "SILENT") == 0)
            moduleAttrs.p.hiddenMask |= bit;
        else
            moduleAttrs.p.hiddenMask &= uint16_t(~bit);
    }
}

void setShutdownCountdown(AttrBlock *, const AttrValue *v) { countdowns.osShutdownSecondsLeft = uint16_t(v->a.u); }

// network
void setNetworkName(AttrBlock *, const AttrValue *v) { HubSetNetworkName(v->a.text); }

void setIpConfig(AttrBlock *, const AttrValue *v)
{
    NetworkPersist &n = netStored();
    n.ipConfig.address = v->a.ip;
    n.ipConfig.router = v->b.ip;
    n.ipConfig.prefix = uint8_t(v->word);
    n.ipConfig.flags = uint8_t(v->word >> 8);
    // Cleared so that the bytes of the stored record depend only on the four fields set above.
    memset(n.ipConfig.unused, 0, sizeof n.ipConfig.unused);
    // Called last, so the hook finds the complete new configuration and not a new address with the
    // old router.
    networkChanged();
}

void setPrimaryDns(AttrBlock *, const AttrValue *v)
{
    netStored().primaryDns = v->a.ip;
    networkChanged();
}

void setSecondaryDns(AttrBlock *, const AttrValue *v)
{
    netStored().secondaryDns = v->a.ip;
    networkChanged();
}

void setNtpServer(AttrBlock *, const AttrValue *v) { netStored().ntpServer = v->a.ip; }

void setUserPassword(AttrBlock *, const AttrValue *v)
{
    // The whole hash record is copied, so the one the value points at need not outlive the call.
    memcpy(&netStored().userPassword, v->b.ptr, sizeof(CredentialHash));
}

void setAdminPassword(AttrBlock *, const AttrValue *v)
{
    memcpy(&netStored().adminPassword, v->b.ptr, sizeof(CredentialHash));
}

// The cut to 16 bits comes before the test for zero, so 0 and 65536 both give the default port 80,
// while 8080 is kept.
void setHttpPort(AttrBlock *, const AttrValue *v) { netStored().httpPort = uint16_t(v->a.u) ? uint16_t(v->a.u) : 80; }
void setHttpsPort(AttrBlock *, const AttrValue *v)
{
    netStored().httpsPort = uint16_t(v->a.u) ? uint16_t(v->a.u) : 443;
}

// A page the hub does not serve is refused (the setting keeps its value):
// the hub's root would otherwise end on a 404.
void setDefaultPage(AttrBlock *, const AttrValue *v)
{
    char page[DEFAULT_PAGE_SIZE];
    // The page is filtered into a local first, so the text that is checked is exactly the one that
    // is stored, and a refused page leaves the setting untouched.
    storePrintable(page, DEFAULT_PAGE_SIZE, v->a.text, DEFAULT_PAGE_SIZE - 1);
    if (ReqServesPage(page))
        memcpy(netStored().defaultPage, page, DEFAULT_PAGE_SIZE);
}

void setDiscoverable(AttrBlock *, const AttrValue *v)
{
    uint8_t was = netStored().notDiscoverable;
    netStored().notDiscoverable = v->a.u == 0 ? 1 : 0;
    // A hub that becomes discoverable announces itself at once, and one
    // that stops being so says goodbye at once.
    if (was != netStored().notDiscoverable)
        networkChanged();
}

void setWwwWatchdogDelay(AttrBlock *, const AttrValue *v)
{
    netStored().wwwWatchdogDelay = uint16_t(v->a.u);
    // The watchdog delay exists twice, as a setting and in the countdown record. AttrsAfterRestore
    // and OwnAttrsApplyDefaults copy it as well, since they change or follow changes to the
    // setting.
    countdowns.wwwWatchdogDelay = netStored().wwwWatchdogDelay;
}

// The callback settings: their rows have them written under the callback
// settings lock (ACCESS_WRITE_LOCKED), as the engine copies them under it.
// A write of the value already set (a settings page saves every field)
// changes no target.
void callbackTargetChangedIf(bool changed)
{
    // The serial only has to differ from the one a reader remembered, so it is counted up and
    // nothing about the change itself is recorded.
    if (changed)
        networkAttrs.callbackTargetSerial++;
}

void setCallbackUrl(AttrBlock *, const AttrValue *v)
{
    char *url = netStored().callbackUrl;
    // One character more than is kept, so that a longer URL is known as
    // such: it is refused whole rather than kept cut, which would send the
    // callbacks somewhere else or fail them later.
    char fresh[CALLBACK_URL_SIZE + 1];
    size_t n = storePrintable(fresh, sizeof fresh, v->a.text, CALLBACK_URL_SIZE);
    size_t host = urlHostStart(fresh);
    bool slash = n > 0 && (n <= host || !strchr(fresh + host, '/'));
    // One byte must remain for the terminating zero, and the added slash counts towards the limit.
    if (n + (slash ? 1 : 0) > CALLBACK_URL_SIZE - 1) {
        // n stopped at the size of the local buffer, so the length for the message is counted
        // again over the whole text, by the same rule storePrintable uses to keep characters.
        size_t all = 0;
        for (const uint8_t *p = reinterpret_cast<const uint8_t *>(v->a.text); *p; p++)
            all += *p >= 0x20 && *p != 0x7F;
        LogPrintf("callbackUrl not changed: the URL has %u characters%s, at most %u are kept\n",
                  unsigned(all + (slash ? 1 : 0)), slash ? " with the '/' it needs after its host" : "",
                  unsigned(CALLBACK_URL_SIZE - 1));
        return;
    }
    if (slash)
        fresh[n] = '/';
    // Both buffers are filled with zeros behind the text, so comparing the full field tells
    // whether the URL differs. It must happen before the copy.
    bool changed = memcmp(url, fresh, CALLBACK_URL_SIZE) != 0;
    memcpy(url, fresh, CALLBACK_URL_SIZE);
    callbackTargetChangedIf(changed);
}

void setCallbackMethod(AttrBlock *, const AttrValue *v)
{
    netStored().callbackMethod = uint8_t(v->a.u);
    // Through AttrSet this hook, like the one for the encoding, runs while the callback settings
    // lock is still held.
    if (attrHooks.callbackMethodChanged)
        attrHooks.callbackMethodChanged();
}

void setCallbackEncoding(AttrBlock *, const AttrValue *v)
{
    // Must come before the store, since it compares the new encoding with the one still in place.
    callbackTargetChangedIf(netStored().callbackEncoding != uint8_t(v->a.u));
    netStored().callbackEncoding = uint8_t(v->a.u);
    if (attrHooks.callbackEncodingChanged)
        attrHooks.callbackEncodingChanged();
}

void setCallbackCredentials(AttrBlock *, const AttrValue *v)
{
    NetworkPersist &n = netStored();
    // The user, the hash and the secret are each saved before being overwritten, because only
    // afterwards can the new filtered values be compared with the old ones.
    char wasUser[CALLBACK_USER_SIZE];
    memcpy(wasUser, n.callbackUser, sizeof wasUser);
    const CredentialHash wasHash = n.callbackHash;
    char wasSecret[CALLBACK_SECRET_SIZE];
    memcpy(wasSecret, networkAttrs.callbackSecret, sizeof wasSecret);
    const char *text = v->a.text;
    char user[CALLBACK_USER_SIZE] = {};
    // A user name longer than the field is cut, leaving room for the terminating zero.
    size_t len = v->word < CALLBACK_USER_SIZE ? v->word : CALLBACK_USER_SIZE - 1;
    memcpy(user, text, len);
    user[len] = 0;
    // The user part was copied out first because storePrintable stops at a zero and not at the
    // colon; given the whole text it would store the secret as part of the name.
    storePrintable(n.callbackUser, CALLBACK_USER_SIZE, user, CALLBACK_USER_SIZE - 1);
    memcpy(&n.callbackHash, v->b.ptr, sizeof(CredentialHash));
    memset(networkAttrs.callbackSecret, 0, CALLBACK_SECRET_SIZE);
    const char *colon = strchr(text, ':');
    // The plain secret is kept only when the parsed hash record has length 0 and the text has a
    // colon. It lies outside the persistent part of the block; in other cases the field stays
    // cleared.
    if (n.callbackHash.length == 0 && colon)
        qStrCopyN(networkAttrs.callbackSecret, CALLBACK_SECRET_SIZE, colon + 1, CALLBACK_SECRET_SIZE - 1);
    callbackTargetChangedIf(memcmp(wasUser, n.callbackUser, sizeof wasUser) != 0 ||
                            memcmp(&wasHash, &n.callbackHash, sizeof wasHash) != 0 ||
                            memcmp(wasSecret, networkAttrs.callbackSecret, sizeof wasSecret) != 0);
    memset(wasSecret, 0, sizeof wasSecret);
}

void setCallbackInitialDelay(AttrBlock *, const AttrValue *v) { netStored().callbackInitialDelay = uint16_t(v->a.u); }

void setCallbackSchedule(AttrBlock *, const AttrValue *v)
{
    // The high half is the maximum delay. A schedule in which its value is 0 is ignored and the
    // old words stay, so the derived seconds below come out unchanged.
    if ((v->a.u >> 16) & SCHEDULE_VALUE_MASK) {
        netStored().scheduleWords01 = v->a.u;
        netStored().scheduleWord2 = uint16_t(v->word);
    }
    CbDelaysToSeconds();
}

// Seconds into schedule word n (0 the minimum, 1 the maximum); 0 is
// ignored.
void setCallbackDelay(int n, const AttrValue *v)
{
    uint32_t s = v->a.u;
    if (s == 0)
        return;
    // The present word is passed in for its unit: with 5 minutes stored, 600 seconds becomes 10
    // minutes, while 90 seconds is stored as seconds.
    setScheduleWord(n, delayWord(s, scheduleWord(n)));
    CbDelaysToSeconds();
}

void setCallbackMinDelay(AttrBlock *, const AttrValue *v) { setCallbackDelay(0, v); }
void setCallbackMaxDelay(AttrBlock *, const AttrValue *v) { setCallbackDelay(1, v); }

// ---------------------------------------------------------------- the attribute table

// Who may write an attribute: nobody, clients, or clients with the value
// stored under the callback settings lock (the callback engine's settings).
enum AttrAccess : uint8_t { ACCESS_READ, ACCESS_WRITE, ACCESS_WRITE_LOCKED };

// One row per attribute id: its name (several ids share one), whether
// clients may write it, its type code, how it is read and how it is
// stored. A row without a getter is read by its list's renderer (the
// white- and yellow-page entries); a read-only row has no setter.
struct AttrDesc {
    AttrId id;
    const char *name;
    AttrAccess access;
    AttrType type;
    // Null makes AttrGet return -1, which marks an attribute that has no value of the hub's own to
    // read.
    void (*get)(const ApiNode *node, AttrValue *out);
    void (*set)(AttrBlock *block, const AttrValue *v);
};

// Index = id - 1.
constexpr AttrDesc ATTR_TABLE[] = {
    // module
    {ATTR_PRODUCT_NAME, "productName", ACCESS_READ, ATYPE_TEXT, getProductName, nullptr},
    {ATTR_SERIAL_NUMBER, "serialNumber", ACCESS_READ, ATYPE_TEXT, getSerialNumber, nullptr},
    {ATTR_MODULE_LOGICAL_NAME, "logicalName", ACCESS_WRITE, ATYPE_TEXT, getModuleName, setModuleName},
    {ATTR_PRODUCT_ID, "productId", ACCESS_READ, ATYPE_HEX16, getProductId, nullptr},
    {ATTR_PRODUCT_RELEASE, "productRelease", ACCESS_READ, ATYPE_HEX16, getProductRelease, nullptr},
    {ATTR_FIRMWARE_RELEASE, "firmwareRelease", ACCESS_READ, ATYPE_TEXT, getFirmwareRelease, nullptr},
    {ATTR_PERSISTENT_SETTINGS, "persistentSettings", ACCESS_WRITE, ATYPE_PERSIST_STATE, getPersistentSettings,
     setPersistentSettings},
    {ATTR_LUMINOSITY, "luminosity", ACCESS_WRITE, ATYPE_PERCENT, getLuminosity, setLuminosity},
    {ATTR_BEACON, "beacon", ACCESS_WRITE, ATYPE_ONOFF, getBeacon, setBeacon},
    {ATTR_UP_TIME, "upTime", ACCESS_READ, ATYPE_MILLIS, getUpTime, nullptr},
    {ATTR_USB_CURRENT, "usbCurrent", ACCESS_READ, ATYPE_MILLIAMPS, getUsbCurrent, nullptr},
    {ATTR_REBOOT_COUNTDOWN, "rebootCountdown", ACCESS_WRITE, ATYPE_INT, getRebootCountdown, setRebootCountdown},
    {ATTR_USER_VAR, "userVar", ACCESS_WRITE, ATYPE_INT, getUserVar, setUserVar},
    // osControl, files
    {ATTR_LOGICAL_NAME, "logicalName", ACCESS_WRITE, ATYPE_TEXT, getOwnName, setOwnName},
    {ATTR_ADVERTISED_VALUE, "advertisedValue", ACCESS_WRITE, ATYPE_ADV_VALUE, getAdvertisedValue, setAdvertisedValue},
    {ATTR_SHUTDOWN_COUNTDOWN, "shutdownCountdown", ACCESS_WRITE, ATYPE_UINT, getShutdownCountdown,
     setShutdownCountdown},
    // network
    {ATTR_NETWORK_LOGICAL_NAME, "logicalName", ACCESS_WRITE, ATYPE_TEXT, getNetworkName, setNetworkName},
    {ATTR_READINESS, "readiness", ACCESS_READ, ATYPE_READINESS, getReadiness, nullptr},
    {ATTR_MAC_ADDRESS, "macAddress", ACCESS_READ, ATYPE_MAC, getMacAddress, nullptr},
    {ATTR_IP_ADDRESS, "ipAddress", ACCESS_READ, ATYPE_IP, getIpAddress, nullptr},
    {ATTR_SUBNET_MASK, "subnetMask", ACCESS_READ, ATYPE_IP, getSubnetMask, nullptr},
    {ATTR_ROUTER, "router", ACCESS_READ, ATYPE_IP, getRouter, nullptr},
    {ATTR_IP_CONFIG, "ipConfig", ACCESS_WRITE, ATYPE_IP_CONFIG, getIpConfig, setIpConfig},
    {ATTR_PRIMARY_DNS, "primaryDNS", ACCESS_WRITE, ATYPE_IP, getPrimaryDns, setPrimaryDns},
    {ATTR_SECONDARY_DNS, "secondaryDNS", ACCESS_WRITE, ATYPE_IP, getSecondaryDns, setSecondaryDns},
    {ATTR_NTP_SERVER, "ntpServer", ACCESS_WRITE, ATYPE_IP, getNtpServer, setNtpServer},
    {ATTR_USER_PASSWORD, "userPassword", ACCESS_WRITE, ATYPE_USER_PASSWORD, getUserPassword, setUserPassword},
    {ATTR_ADMIN_PASSWORD, "adminPassword", ACCESS_WRITE, ATYPE_ADMIN_PASSWORD, getAdminPassword, setAdminPassword},
    {ATTR_HTTP_PORT, "httpPort", ACCESS_WRITE, ATYPE_UINT, getHttpPort, setHttpPort},
    {ATTR_HTTPS_PORT, "httpsPort", ACCESS_WRITE, ATYPE_UINT, getHttpsPort, setHttpsPort},
    {ATTR_DEFAULT_PAGE, "defaultPage", ACCESS_WRITE, ATYPE_TEXT, getDefaultPage, setDefaultPage},
    {ATTR_DISCOVERABLE, "discoverable", ACCESS_WRITE, ATYPE_BOOL, getDiscoverable, setDiscoverable},
    {ATTR_WWW_WATCHDOG_DELAY, "wwwWatchdogDelay", ACCESS_WRITE, ATYPE_UINT, getWwwWatchdogDelay, setWwwWatchdogDelay},
    {ATTR_CALLBACK_URL, "callbackUrl", ACCESS_WRITE_LOCKED, ATYPE_TEXT, getCallbackUrl, setCallbackUrl},
    {ATTR_CALLBACK_METHOD, "callbackMethod", ACCESS_WRITE_LOCKED, ATYPE_CB_METHOD, getCallbackMethod,
     setCallbackMethod},
    {ATTR_CALLBACK_ENCODING, "callbackEncoding", ACCESS_WRITE_LOCKED, ATYPE_CB_ENCODING, getCallbackEncoding,
     setCallbackEncoding},
    {ATTR_CALLBACK_CREDENTIALS, "callbackCredentials", ACCESS_WRITE_LOCKED, ATYPE_CB_CREDENTIALS,
     getCallbackCredentials, setCallbackCredentials},
    {ATTR_CALLBACK_INITIAL_DELAY, "callbackInitialDelay", ACCESS_WRITE_LOCKED, ATYPE_UINT, getCallbackInitialDelay,
     setCallbackInitialDelay},
    {ATTR_CALLBACK_SCHEDULE, "callbackSchedule", ACCESS_WRITE_LOCKED, ATYPE_CB_SCHEDULE, getCallbackSchedule,
     setCallbackSchedule},
    {ATTR_CALLBACK_MIN_DELAY, "callbackMinDelay", ACCESS_WRITE_LOCKED, ATYPE_UINT, getCallbackMinDelay,
     setCallbackMinDelay},
    {ATTR_CALLBACK_MAX_DELAY, "callbackMaxDelay", ACCESS_WRITE_LOCKED, ATYPE_UINT, getCallbackMaxDelay,
     setCallbackMaxDelay},
    {ATTR_POE_CURRENT, "poeCurrent", ACCESS_READ, ATYPE_MILLIAMPS, getPoeCurrent, nullptr},
    // files
    {ATTR_FILES_COUNT, "filesCount", ACCESS_READ, ATYPE_UINT, getFilesCount, nullptr},
    {ATTR_FREE_SPACE, "freeSpace", ACCESS_READ, ATYPE_UINT, getFreeSpace, nullptr},
    // white-page entries (read by the renderer from the pages)
    {ATTR_WP_SERIAL_NUMBER, "serialNumber", ACCESS_READ, ATYPE_HASHED_TEXT, nullptr, nullptr},
    {ATTR_ENTRY_LOGICAL_NAME, "logicalName", ACCESS_READ, ATYPE_HASHED_TEXT, nullptr, nullptr},
    {ATTR_WP_PRODUCT_NAME, "productName", ACCESS_READ, ATYPE_HASHED_TEXT, nullptr, nullptr},
    {ATTR_WP_PRODUCT_ID, "productId", ACCESS_READ, ATYPE_HEX16, nullptr, nullptr},
    {ATTR_WP_NETWORK_URL, "networkUrl", ACCESS_READ, ATYPE_DEVICE_URL, nullptr, nullptr},
    {ATTR_WP_BEACON, "beacon", ACCESS_READ, ATYPE_ONOFF, nullptr, nullptr},
    {ATTR_ENTRY_INDEX, "index", ACCESS_READ, ATYPE_INT, nullptr, nullptr},
    // yellow-page entries
    {ATTR_YP_BASE_TYPE, "baseType", ACCESS_READ, ATYPE_BASE_TYPE, nullptr, nullptr},
    {ATTR_YP_HARDWARE_ID, "hardwareId", ACCESS_READ, ATYPE_HARDWARE_ID, nullptr, nullptr},
    {ATTR_YP_ADVERTISED_VALUE, "advertisedValue", ACCESS_READ, ATYPE_YP_VALUE, nullptr, nullptr},
};
// Without this a missing row would leave the last id pointing past the end of the table.
static_assert(sizeof ATTR_TABLE / sizeof ATTR_TABLE[0] == ATTR_ID_MAX);

constexpr bool attrTableInOrder()
{
    for (size_t k = 0; k < ATTR_ID_MAX; k++) {
        const AttrDesc &d = ATTR_TABLE[k];
        if (size_t(d.id) != k + 1)
            return false;
        // Clients write exactly what is stored, and only types that parse.
        bool writable = d.access != ACCESS_READ;
        // A type outside the table has no row, and reading parse through the null pointer is not
        // allowed in a constant expression, so a wrong type code stops the build too.
        if (writable != (d.set != nullptr) || (writable && !typeDesc(d.type)->parse))
            return false;
    }
    return true;
}
static_assert(attrTableInOrder(), "one row per attribute id, in order; writable rows have a setter");

constexpr const AttrDesc *attrDesc(uint16_t id) { return id >= 1 && id <= ATTR_ID_MAX ? &ATTR_TABLE[id - 1] : nullptr; }

// ---------------------------------------------------------------- the dictionary

// Which attributes each class of function has, in the order they are
// shown.
constexpr uint8_t CLASS_MODULE[] = {
    ATTR_PRODUCT_NAME,    ATTR_SERIAL_NUMBER,    ATTR_MODULE_LOGICAL_NAME, ATTR_PRODUCT_ID,
    ATTR_PRODUCT_RELEASE, ATTR_FIRMWARE_RELEASE, ATTR_PERSISTENT_SETTINGS, ATTR_LUMINOSITY,
    ATTR_BEACON,          ATTR_UP_TIME,          ATTR_USB_CURRENT,         ATTR_REBOOT_COUNTDOWN,
    ATTR_USER_VAR};
constexpr uint8_t CLASS_OSCONTROL[] = {ATTR_LOGICAL_NAME, ATTR_ADVERTISED_VALUE, ATTR_SHUTDOWN_COUNTDOWN};
// Network shares the advertised value, id 15, with osControl and files, but its logicalName is id
// 17 with a getter and setter of its own. A lookup by name therefore has to start from the class.
constexpr uint8_t CLASS_NETWORK[] = {ATTR_NETWORK_LOGICAL_NAME,
                                     ATTR_ADVERTISED_VALUE,
                                     ATTR_READINESS,
                                     ATTR_MAC_ADDRESS,
                                     ATTR_IP_ADDRESS,
                                     ATTR_SUBNET_MASK,
                                     ATTR_ROUTER,
                                     ATTR_IP_CONFIG,
                                     ATTR_PRIMARY_DNS,
                                     ATTR_SECONDARY_DNS,
                                     ATTR_NTP_SERVER,
                                     ATTR_USER_PASSWORD,
                                     ATTR_ADMIN_PASSWORD,
                                     ATTR_HTTP_PORT,
                                     ATTR_HTTPS_PORT,
                                     ATTR_DEFAULT_PAGE,
                                     ATTR_DISCOVERABLE,
                                     ATTR_WWW_WATCHDOG_DELAY,
                                     ATTR_CALLBACK_URL,
                                     ATTR_CALLBACK_METHOD,
                                     ATTR_CALLBACK_ENCODING,
                                     ATTR_CALLBACK_CREDENTIALS,
                                     ATTR_CALLBACK_INITIAL_DELAY,
                                     ATTR_CALLBACK_SCHEDULE,
                                     ATTR_CALLBACK_MIN_DELAY,
                                     ATTR_CALLBACK_MAX_DELAY,
                                     ATTR_POE_CURRENT};
constexpr uint8_t CLASS_FILES[] = {ATTR_LOGICAL_NAME, ATTR_ADVERTISED_VALUE, ATTR_FILES_COUNT, ATTR_FREE_SPACE};
constexpr uint8_t CLASS_WHITE_PAGE[] = {ATTR_WP_SERIAL_NUMBER, ATTR_ENTRY_LOGICAL_NAME, ATTR_WP_PRODUCT_NAME,
                                        ATTR_WP_PRODUCT_ID,    ATTR_WP_NETWORK_URL,     ATTR_WP_BEACON,
                                        ATTR_ENTRY_INDEX};
// The entry name and the index are the same ids as in the white pages, 46 and 51, so a renderer of
// either list meets the same numbers.
constexpr uint8_t CLASS_YELLOW_PAGE[] = {ATTR_YP_BASE_TYPE, ATTR_YP_HARDWARE_ID, ATTR_ENTRY_LOGICAL_NAME,
                                         ATTR_YP_ADVERTISED_VALUE, ATTR_ENTRY_INDEX};

struct ClassDef {
    const uint8_t *ids;
    // The table below fills this with sizeof, which equals the number of ids only because each id
    // is stored in one byte. The descriptor also gives the count a single byte.
    uint8_t count;
};
// Indexed by class id, so the rows must follow the order of AttrClass; nodes find their attributes
// through this number.
constexpr ClassDef CLASS_DEFS[ATTR_CLASS_COUNT] = {
    {CLASS_MODULE, sizeof CLASS_MODULE},         {CLASS_OSCONTROL, sizeof CLASS_OSCONTROL},
    {CLASS_NETWORK, sizeof CLASS_NETWORK},       {CLASS_FILES, sizeof CLASS_FILES},
    {CLASS_WHITE_PAGE, sizeof CLASS_WHITE_PAGE}, {CLASS_YELLOW_PAGE, sizeof CLASS_YELLOW_PAGE},
};

constexpr size_t cLen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

constexpr bool cEq(const char *a, const char *b)
{
    size_t i = 0;
    for (; a[i] && a[i] == b[i]; i++) {
    }
    // The loop ends at the first difference or at the end of a. Comparing once more covers a name
    // that is the beginning of the other: its zero meets a letter and the two are unequal.
    return a[i] == b[i];
}

// The row whose name is stored for row k: the first with the same name.
constexpr size_t firstWithName(size_t k)
{
    // logicalName appears in the rows of ids 3, 14, 17 and 46; each of the later ones leads back
    // to the row of id 3, so the text is stored once.
    for (size_t j = 0; j < k; j++)
        if (cEq(ATTR_TABLE[j].name, ATTR_TABLE[k].name))
            return j;
    return k;
}

// The names start right behind the last three-byte entry: (54 + 41) * 3 + 3 = 288.
constexpr size_t NAMES_POS = DictEntryPos(ATTR_ID_MAX) + 3;

constexpr size_t dictSize()
{
    size_t n = NAMES_POS;
    // This count must follow the same rule as the writing loop in buildDict, one copy of each
    // distinct name plus its zero, as it fixes the size of the array that loop fills.
    for (size_t k = 0; k < ATTR_ID_MAX; k++)
        if (firstWithName(k) == k)
            n += cLen(ATTR_TABLE[k].name) + 1;
    return n;
}

constexpr std::array<uint16_t, ATTR_CLASS_COUNT> classPositions()
{
    std::array<uint16_t, ATTR_CLASS_COUNT> pos{};
    uint16_t p = 0;
    for (size_t c = 0; c < ATTR_CLASS_COUNT; c++) {
        pos[c] = p;
        // A descriptor takes one count byte, then an id and a hash for each attribute. Module has
        // 13 attributes, 1 + 26 = 27 bytes, so osControl starts at 27, and with 3 attributes it
        // ends where network starts, at 34.
        p = uint16_t(p + 1 + 2 * CLASS_DEFS[c].count);
    }
    return pos;
}

constexpr std::array<uint8_t, dictSize()> buildDict()
{
    // Starts as all zeros, so the two bytes between the last descriptor, which ends at 124, and
    // the first entry at 126 have a defined value.
    std::array<uint8_t, dictSize()> d{};
    std::array<uint16_t, ATTR_CLASS_COUNT> pos = classPositions();
    for (size_t c = 0; c < ATTR_CLASS_COUNT; c++) {
        const ClassDef &cd = CLASS_DEFS[c];
        d[pos[c]] = cd.count;
        for (size_t i = 0; i < cd.count; i++) {
            d[size_t(pos[c]) + 1 + i] = cd.ids[i];
            // Hashes lie in the same order as the ids, count bytes further on, so DictFindAttr can
            // go from a matching hash to its id by the index. DictNameHash is shared with the
            // lookup, so the two sides agree.
            d[size_t(pos[c]) + 1 + cd.count + i] = DictNameHash(ATTR_TABLE[size_t(cd.ids[i]) - 1].name);
        }
    }
    std::array<uint16_t, ATTR_ID_MAX> namePos{};
    size_t p = NAMES_POS;
    for (size_t k = 0; k < ATTR_ID_MAX; k++) {
        size_t f = firstWithName(k);
        if (f != k) {
            // The first row with a name comes before every later one with the same name, so its
            // position is already known here.
            namePos[k] = namePos[f];
            continue;
        }
        namePos[k] = uint16_t(p);
        for (const char *s = ATTR_TABLE[k].name; *s; s++)
            d[p++] = uint8_t(*s);
        d[p++] = 0;
    }
    for (size_t k = 0; k < ATTR_ID_MAX; k++) {
        size_t e = DictEntryPos(uint16_t(k + 1));
        // The position uses bits 0 to 14 and bit 15 says writable. For id 3 the name follows
        // productName and serialNumber at 288 + 12 + 13 = 313, so the word is 0x8139, stored at
        // 132 as 0x39, 0x81, with type code 1 behind it.
        uint16_t w = uint16_t(namePos[k] | (ATTR_TABLE[k].access != ACCESS_READ ? 0x8000 : 0));
        putLe16(&d[e], w);
        d[e + 2] = uint8_t(ATTR_TABLE[k].type);
    }
    return d;
}

constexpr std::array<uint8_t, dictSize()> DICT = buildDict();
constexpr std::array<uint16_t, ATTR_CLASS_COUNT> CLASS_POS = classPositions();
// Fixes where each descriptor starts. Adding an attribute to a class moves the classes after it,
// and these numbers must then be changed along with it.
static_assert(CLASS_POS[1] == 27 && CLASS_POS[2] == 34 && CLASS_POS[3] == 89 && CLASS_POS[4] == 98 &&
              CLASS_POS[5] == 113);
// The entries sit at fixed places from 126 on. The yellow-page descriptor, 1 + 2 * 5 bytes from
// 113, ends at 124; descriptors that grew past 126 would be overwritten by the entries. The 5 is
// the attribute count of that class and has to follow it.
static_assert(CLASS_POS[5] + 1 + 2 * 5 <= DictEntryPos(1));

} // namespace

const uint8_t *const AttrDict = DICT.data();
const uint16_t AttrDictSize = uint16_t(DICT.size());
const uint16_t AttrDictClassPos[ATTR_CLASS_COUNT] = {CLASS_POS[0], CLASS_POS[1], CLASS_POS[2],
                                                     CLASS_POS[3], CLASS_POS[4], CLASS_POS[5]};

// ---------------------------------------------------------------- the four operations

int AttrParse(const char *text, AttrValue *out, int parseType)
{
    memset(out, 0, sizeof *out);
    // parseType is the type code less one, so AttrSetFromText subtracts 1 and this adds it back.
    // -1 therefore means code 0 and is refused, as is a type without a parser.
    const AttrTypeDesc *t = typeDesc(parseType + 1);
    return t && t->parse ? t->parse(text, out) : -1;
}

void AttrSet(AttrBlock *block, uint16_t id, const AttrValue *value)
{
    const AttrDesc *d = attrDesc(id);
    // Unknown and read-only ids are dropped without a word to the caller.
    if (!d || !d->set)
        return;
    if (d->access != ACCESS_WRITE_LOCKED) {
        d->set(block, value);
        return;
    }
    // The guard holds the lock until the function returns, so the setter runs entirely under it
    // and a reader taking the lock cannot copy half a change.
    CallbackSettingsGuard guard;
    d->set(block, value);
}

void AttrSetFromText(ApiNode *node, const char *name, const char *text)
{
    uint16_t type = 0;
    uint16_t id = DictFindAttr(ApiNodeClassPos(node), name, &type);
    // Types above 21 have no parser. Whether the attribute may be written is not tested here:
    // ipAddress is of a type that parses, gets through, and is then dropped by AttrSet because its
    // row has no setter.
    if (id == DICT_NONE || type < 1 || type > ATYPE_SETTABLE_MAX)
        return;
    AttrValue v;
    // A refused text, such as a masked password, ends here and the stored value is kept.
    if (AttrParse(text, &v, type - 1) == 0)
        AttrSet(node->block, id, &v);
}

int AttrGet(const ApiNode *node, uint16_t index, AttrValue *out)
{
    // Cleared before the id is checked, so the caller finds a zeroed value even when -1 is
    // returned, and getters need to fill only the members they use.
    memset(out, 0, sizeof *out);
    // The index counts from 0 and ids from 1. An index of 0xFFFF wraps to id 0, which has no row.
    const AttrDesc *d = attrDesc(uint16_t(index + 1));
    if (!d || !d->get)
        return -1;
    d->get(node, out);
    return 0;
}

uint16_t AttrFormat(HttpReq *req, uint16_t type, const AttrValue *value, int outType)
{
    const AttrTypeDesc *t = typeDesc(type);
    // An unknown type writes nothing and still returns 0, the same result as success.
    return t ? t->format(req, value, ApiOutForm(outType)) : 0;
}

// ---------------------------------------------------------------- start-up

void AttrsAfterRestore()
{
    // Under the callback settings lock (SettingsRestore holds it).
    callbackTargetChangedIf(true);
    // A restore replaces the persistent bytes behind the setters' backs, so the values derived
    // from them, the delays in seconds and the watchdog copy, have to be made again here.
    CbDelaysToSeconds();
    countdowns.wwwWatchdogDelay = networkAttrs.p.wwwWatchdogDelay;
}

void OwnAttrsApplyDefaults()
{
    NetworkPersist &net = networkAttrs.p;
    // The separate mark tells a luminosity never set from one the user has set to 0, which must
    // survive a restart.
    if (moduleAttrs.p.luminosityInit == 0) {
        moduleAttrs.p.luminosity = 50;
        moduleAttrs.p.luminosityInit = 1;
    }
    // A prefix of 0 without the DHCP flag is taken as no configuration at all; a static one with a
    // prefix, or DHCP, is left alone.
    if (net.ipConfig.prefix == 0 && !(net.ipConfig.flags & IPCONFIG_DHCP))
        ParseIpConfig("D", &net.ipConfig);
    if (net.networkName[0] == 0)
        HubSetNetworkName("");
    if (net.callbackInitialDelay == 0)
        net.callbackInitialDelay = 3;
    countdowns.wwwWatchdogDelay = net.wwwWatchdogDelay;
    // The value bits are known to be 0 when a default is put in, so the OR sets the number and
    // keeps the unit flags. A word with no unit becomes 3 seconds for the minimum and 600 for the
    // maximum.
    uint16_t w0 = scheduleWord(0), w1 = scheduleWord(1);
    if ((w0 & SCHEDULE_VALUE_MASK) == 0)
        setScheduleWord(0, uint16_t(w0 | 3));
    if ((w1 & SCHEDULE_VALUE_MASK) == 0)
        setScheduleWord(1, uint16_t(w1 | 600));
    // Has to follow the defaults above, so that the seconds include words that were just filled
    // in.
    CbDelaysToSeconds();
    apiNetworkNode.flags |= API_MODIFIED;
    pendingOwnNotifications |= OWN_NOTIFY_FUNCTIONS;
    // Gives the files function its first advertised value, unless files is hidden or the count is
    // already the one stored.
    FilesRefreshValue();
    net.notDiscoverable = 1;
}

void OwnAttrsSetPorts(uint16_t httpPort, uint16_t httpsPort)
{
    // Stores the ports as given: the fallback to 80 and 443 is in the attribute setters, so a 0
    // passed here stays 0.
    networkAttrs.p.httpPort = httpPort;
    networkAttrs.p.httpsPort = httpsPort;
}
