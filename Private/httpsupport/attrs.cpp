#include "httpsupport/attrs.h"

#include "hubinfo.h"
#include "httpsupport/format.h"
#include "qapi/qhash.h"
#include "hublog.h"
#include "oslib/nic_os.h"
#include "qapi/qapi.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

static_assert(offsetof(ModuleAttrs, p) == sizeof(AttrBlock));
static_assert(offsetof(OsControlAttrs, p) == sizeof(AttrBlock));
static_assert(offsetof(NetworkAttrs, p) == sizeof(AttrBlock));
static_assert(offsetof(FilesAttrs, p) == sizeof(AttrBlock));

// The offsets are those of the whole chain (module, files, network,
// osControl); SettingsInit recomputes them for the functions kept.
ModuleAttrs moduleAttrs = {{ATTR_CLASS_MODULE, 0}, {}, 0, 0, 0, 0};
FilesAttrs filesAttrs = {{ATTR_CLASS_FILES, 24}, {}, {}};
NetworkAttrs networkAttrs = {{ATTR_CLASS_NETWORK, 44}, {}, {}, {}, {0}, {0}, 0};
OsControlAttrs osControlAttrs = {{ATTR_CLASS_OSCONTROL, 408}, {}, {}};
AttrBlock whitePageEntryBlock = {ATTR_CLASS_WHITE_PAGE, 0};
AttrBlock yellowPageEntryBlock = {ATTR_CLASS_YELLOW_PAGE, 0};

NetStateRecord NetState;
const char hubProductName[] = HUB_PRODUCT_NAME;
char hubFirmwareRelease[22] = HUB_BUILD_NUMBER;
uint16_t advertisedKindMask = 0;
AttrHooks attrHooks = {};
std::atomic<uint8_t> rebootSecondsLeft{0};
std::atomic<uint16_t> osShutdownSecondsLeft{0};
std::atomic<uint16_t> watchdogSecondsLeft{0};
std::atomic<uint16_t> wwwWatchdogDelay{0};
PersistHooks persistHooks = {};

namespace {

const char *const PERSIST_NAMES[] = {"LOADED", "SAVED", "MODIFIED"};
const char *const READINESS_NAMES[] = {"DOWN", "EXISTS", "LINKED", "LAN_OK", "WWW_OK"};
const char *const METHOD_NAMES[] = {"POST", "GET", "PUT"};
const char *const ENCODING_NAMES[] = {"FORM",     "JSON", "JSON_ARRAY",     "CSV",  "TESSA_API",
                                      "JSON_NUM", "EMONCMS", "AZURE",       "INFLUXDB", "MQTT",
                                      "TESSA_API_JZON", "PRTG", "INFLUXDB_V2"};
const char *const BASE_TYPE_NAMES[] = {"FUNCTION", "SENSOR"};

const char MASKED[] = "*****";

bool nameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Keeps at most max name characters of text in field (size bytes, the
// rest zero-filled).
void storeFilteredName(char *field, size_t size, const char *text, size_t max)
{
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
    for (const uint8_t *p = reinterpret_cast<const uint8_t *>(text); *p && n < max; p++)
        if (*p >= 0x20 && *p != 0x7F)
            field[n++] = char(*p);
    return n;
}

// True/false texts: "1", a first letter T or Y, or "ON" give 1; a first
// letter X gives 255; anything else 0.
uint32_t parseBool(const char *text)
{
    char c = text[0];
    if (strcmp(text, "1") == 0 || c == 'T' || c == 't' || c == 'Y' || c == 'y')
        return 1;
    if ((c == 'O' || c == 'o') && (text[1] == 'N' || text[1] == 'n'))
        return 1;
    if (c == 'X' || c == 'x')
        return 255;
    return 0;
}

uint16_t scheduleWord(int n)
{
    return n == 0 ? uint16_t(networkAttrs.p.scheduleWords01) : uint16_t(networkAttrs.p.scheduleWords01 >> 16);
}

void setScheduleWord(int n, uint16_t w)
{
    uint32_t words = networkAttrs.p.scheduleWords01;
    if (n == 0)
        words = (words & 0xFFFF0000u) | w;
    else
        words = (words & 0xFFFFu) | uint32_t(w) << 16;
    networkAttrs.p.scheduleWords01 = words;
}

uint32_t wordSeconds(uint16_t w)
{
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
    uint32_t m = (s + 30) / 60;
    uint32_t h = m >= 60 ? m / 60 : 0;
    if ((w & SCHEDULE_HOURS) && s == h * 3600)
        return uint16_t((h > most ? most : h) | SCHEDULE_HOURS);
    if (((w & (SCHEDULE_MINUTES | SCHEDULE_HOURS)) && s == m * 60) || s >= 16384) {
        if (m > most) {
            uint32_t hh = (s + 1800) / 3600;
            return uint16_t((hh > most ? most : hh) | SCHEDULE_HOURS);
        }
        return uint16_t(m | SCHEDULE_MINUTES);
    }
    return uint16_t(s & SCHEDULE_VALUE_MASK);
}

void networkChanged()
{
    if (attrHooks.networkChanged)
        attrHooks.networkChanged(qTickMs());
}

uint8_t *valueBytesOf(AttrBlock *block)
{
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
    memcpy(out->scratch, field, ATTR_NAME_SIZE);
    out->scratch[ATTR_NAME_SIZE] = 0;
    out->a.text = out->scratch;
}

bool addressKnown()
{
    return (NetState.flags.load() & NETSTATE_ADDRESS_KNOWN) || NetStateReadiness() > 1;
}

} // namespace

const EnumTable persistStateNames = {3, PERSIST_NAMES};
const EnumTable readinessNames = {5, READINESS_NAMES};
const EnumTable callbackMethodNames = {3, METHOD_NAMES};
const EnumTable callbackEncodingNames = {13, ENCODING_NAMES};
const EnumTable baseTypeNames = {2, BASE_TYPE_NAMES};

int16_t NetStateReadiness() { return NicNetReadiness(); }
int16_t NetStateReadiness2() { return NicNetReadiness2(); }

void NetStateSetInterface(uint32_t address, uint32_t mask)
{
    NetState.address = qIpFromV4(address);
    NetState.mask = qIpFromV4(mask);
    NetState.flags |= NETSTATE_ADDRESS_KNOWN;
}

// ---------------------------------------------------------------- parse

int AttrParse(const char *text, AttrValue *out, int parseType)
{
    memset(out, 0, sizeof *out);
    switch (parseType + 1) {
    case ATYPE_TEXT:
    case ATYPE_ADV_VALUE:
        out->a.text = text;
        return 0;
    case ATYPE_PERSIST_STATE:
        out->a.u = uint32_t(ParseEnum(text, &persistStateNames));
        return 0;
    case ATYPE_PERCENT: {
        // Clamped before the byte is taken, so that 300 reads as 100, not 44.
        uint32_t v = ParseUint(text);
        out->a.u = v > 100 ? 100 : v;
        return 0;
    }
    case ATYPE_ONOFF:
    case ATYPE_BOOL:
        out->a.u = parseBool(text);
        return 0;
    case ATYPE_INT:
    case ATYPE_UINT:
        out->a.i = ParseInt(text);
        return 0;
    case ATYPE_IP:
        ParseIPv6(text, &out->a.ip);
        return 0;
    case ATYPE_IP_CONFIG: {
        IpConfig c;
        ParseIpConfig(text, &c);
        out->a.ip = c.address;
        out->b.ip = c.router;
        out->word = uint32_t(c.prefix) | uint32_t(c.flags) << 8;
        return 0;
    }
    case ATYPE_USER_PASSWORD:
    case ATYPE_ADMIN_PASSWORD:
        if (strcmp(text, MASKED) == 0)
            return -1;
        out->b.ptr = SetPasswordHash(parseType + 1 == ATYPE_USER_PASSWORD ? "user" : "admin", text);
        return 0;
    case ATYPE_CB_METHOD:
        out->a.u = uint32_t(ParseEnum(text, &callbackMethodNames));
        return 0;
    case ATYPE_CB_ENCODING:
        out->a.u = uint32_t(ParseEnum(text, &callbackEncodingNames));
        return 0;
    case ATYPE_CB_CREDENTIALS: {
        const char *colon = strchr(text, ':');
        if (colon && strcmp(colon + 1, MASKED) == 0)
            return -1;
        CallbackCredentials cc;
        ParseCallbackCredentials(text, &cc);
        out->a.text = text;
        out->b.ptr = cc.hash;
        out->word = cc.userLength;
        return 0;
    }
    case ATYPE_CB_SCHEDULE: {
        ScheduleRecord r;
        ParseSchedule(text, &r);
        out->a.u = r.words01;
        out->word = r.word2;
        return 0;
    }
    default:
        return -1;
    }
}

// ---------------------------------------------------------------- store

void CbDelaysToSeconds()
{
    networkAttrs.callbackMinDelaySec = wordSeconds(scheduleWord(0));
    networkAttrs.callbackMaxDelaySec = wordSeconds(scheduleWord(1));
}

void HubSetNetworkName(const char *text)
{
    storeFilteredName(networkAttrs.p.networkName, ATTR_NAME_SIZE, *text ? text : hubSerialNumber, NETWORK_NAME_MAX);
    apiNetworkNode.flags |= API_MODIFIED;
    pendingOwnNotifications |= OWN_NOTIFY_FUNCTIONS;
    networkChanged();
}

namespace {

qLock callbackSettingsLock;
std::once_flag callbackSettingsOnce;

bool isCallbackAttr(uint16_t id)
{
    switch (id) {
    case ATTR_CALLBACK_URL:
    case ATTR_CALLBACK_METHOD:
    case ATTR_CALLBACK_ENCODING:
    case ATTR_CALLBACK_CREDENTIALS:
    case ATTR_CALLBACK_INITIAL_DELAY:
    case ATTR_CALLBACK_SCHEDULE:
    case ATTR_CALLBACK_MIN_DELAY:
    case ATTR_CALLBACK_MAX_DELAY:
        return true;
    default:
        return false;
    }
}

// Where the host of a callback URL begins: after a known scheme prefix,
// else after the first seven characters.
size_t urlHostStart(const char *url)
{
    static const char *const PREFIXES[] = {"http://", "https://", "ws://", "wss://", "tcp://", "tcps://"};
    for (const char *p : PREFIXES)
        if (strncmp(url, p, strlen(p)) == 0)
            return strlen(p);
    return 7;
}

void attrSet(AttrBlock *block, uint16_t id, const AttrValue *v);

} // namespace

void CallbackSettingsLockEnter()
{
    std::call_once(callbackSettingsOnce, [] { qLockCreate(&callbackSettingsLock); });
    qLockEnter(&callbackSettingsLock);
}

void CallbackSettingsLockLeave() { qLockLeave(&callbackSettingsLock); }

void AttrSet(AttrBlock *block, uint16_t id, const AttrValue *v)
{
    if (!isCallbackAttr(id)) {
        attrSet(block, id, v);
        return;
    }
    CallbackSettingsGuard guard;
    attrSet(block, id, v);
}

namespace {

void attrSet(AttrBlock *block, uint16_t id, const AttrValue *v)
{
    NetworkPersist &net = networkAttrs.p;
    switch (id) {
    case ATTR_MODULE_LOGICAL_NAME:
        storeFilteredName(moduleAttrs.p.logicalName, ATTR_NAME_SIZE, v->a.text, ATTR_NAME_SIZE);
        pendingOwnNotifications |= OWN_NOTIFY_MODULE;
        break;
    case ATTR_PERSISTENT_SETTINGS:
        if (v->a.u == 0) {
            if (persistHooks.restore)
                persistHooks.restore();
            moduleAttrs.persistState = 0;
        } else if (v->a.u == 1) {
            if (persistHooks.commit)
                persistHooks.commit();
            moduleAttrs.persistState = 1;
        } else {
            pendingOwnNotifications |= OWN_NOTIFY_SETTINGS_CMD;
        }
        break;
    case ATTR_LUMINOSITY:
        moduleAttrs.p.luminosity = uint8_t(v->a.u > 100 ? 100 : v->a.u);
        break;
    case ATTR_BEACON:
        moduleAttrs.beacon = uint8_t(v->a.u);
        pendingOwnNotifications |= OWN_NOTIFY_MODULE;
        break;
    case ATTR_REBOOT_COUNTDOWN: {
        int64_t s = v->a.i;
        if (s < 0) {
            s = -s;
            if (s > 1000)
                s -= 1000;
        }
        // A countdown that does not fit the byte is held at its largest
        // value rather than wrapped (256 would otherwise mean "no reboot").
        rebootSecondsLeft = uint8_t(s > 255 ? 255 : s);
        break;
    }
    case ATTR_USER_VAR:
        moduleAttrs.userVar = v->a.i;
        break;
    case ATTR_LOGICAL_NAME:
        if (char *field = ownNameField(block); field && block != &moduleAttrs.hdr) {
            storeFilteredName(field, ATTR_NAME_SIZE, v->a.text, ATTR_NAME_SIZE);
            ApiMarkModified(block);
        }
        break;
    case ATTR_ADVERTISED_VALUE:
        if (block->classId < 16) {
            uint16_t bit = uint16_t(1u << block->classId);
            if (strcmp(v->a.text, "SILENT") == 0)
                moduleAttrs.p.hiddenMask |= bit;
            else
                moduleAttrs.p.hiddenMask &= uint16_t(~bit);
        }
        break;
    case ATTR_SHUTDOWN_COUNTDOWN:
        osShutdownSecondsLeft = uint16_t(v->a.u);
        break;
    case ATTR_NETWORK_LOGICAL_NAME:
        HubSetNetworkName(v->a.text);
        break;
    case ATTR_IP_CONFIG:
        net.ipConfig.address = v->a.ip;
        net.ipConfig.router = v->b.ip;
        net.ipConfig.prefix = uint8_t(v->word);
        net.ipConfig.flags = uint8_t(v->word >> 8);
        memset(net.ipConfig.unused, 0, sizeof net.ipConfig.unused);
        networkChanged();
        break;
    case ATTR_PRIMARY_DNS:
        net.primaryDns = v->a.ip;
        networkChanged();
        break;
    case ATTR_SECONDARY_DNS:
        net.secondaryDns = v->a.ip;
        networkChanged();
        break;
    case ATTR_NTP_SERVER:
        net.ntpServer = v->a.ip;
        break;
    case ATTR_USER_PASSWORD:
        memcpy(&net.userPassword, v->b.ptr, sizeof(CredentialHash));
        break;
    case ATTR_ADMIN_PASSWORD:
        memcpy(&net.adminPassword, v->b.ptr, sizeof(CredentialHash));
        break;
    case ATTR_HTTP_PORT:
        net.httpPort = uint16_t(v->a.u) ? uint16_t(v->a.u) : 80;
        break;
    case ATTR_HTTPS_PORT:
        net.httpsPort = uint16_t(v->a.u) ? uint16_t(v->a.u) : 443;
        break;
    case ATTR_DEFAULT_PAGE:
        storePrintable(net.defaultPage, DEFAULT_PAGE_SIZE, v->a.text, DEFAULT_PAGE_SIZE - 1);
        break;
    case ATTR_DISCOVERABLE: {
        uint8_t was = net.notDiscoverable;
        net.notDiscoverable = v->a.u == 0 ? 1 : 0;
        // A hub that becomes discoverable announces itself at once.
        if (was && !net.notDiscoverable)
            networkChanged();
        break;
    }
    case ATTR_WWW_WATCHDOG_DELAY:
        net.wwwWatchdogDelay = uint16_t(v->a.u);
        wwwWatchdogDelay = net.wwwWatchdogDelay;
        break;
    case ATTR_CALLBACK_URL: {
        // Room is kept for the '/' that may be appended.
        size_t n = storePrintable(net.callbackUrl, CALLBACK_URL_SIZE, v->a.text, CALLBACK_URL_SIZE - 2);
        size_t host = urlHostStart(net.callbackUrl);
        if (n > 0 && (n <= host || !strchr(net.callbackUrl + host, '/')))
            net.callbackUrl[n] = '/';
        break;
    }
    case ATTR_CALLBACK_METHOD:
        net.callbackMethod = uint8_t(v->a.u);
        if (attrHooks.callbackMethodChanged)
            attrHooks.callbackMethodChanged();
        break;
    case ATTR_CALLBACK_ENCODING:
        net.callbackEncoding = uint8_t(v->a.u);
        if (attrHooks.callbackEncodingChanged)
            attrHooks.callbackEncodingChanged();
        break;
    case ATTR_CALLBACK_CREDENTIALS: {
        const char *text = v->a.text;
        char user[CALLBACK_USER_SIZE] = {};
        size_t len = v->word < CALLBACK_USER_SIZE ? v->word : CALLBACK_USER_SIZE - 1;
        memcpy(user, text, len);
        user[len] = 0;
        storePrintable(net.callbackUser, CALLBACK_USER_SIZE, user, CALLBACK_USER_SIZE - 1);
        memcpy(&net.callbackHash, v->b.ptr, sizeof(CredentialHash));
        memset(networkAttrs.callbackSecret, 0, CALLBACK_SECRET_SIZE);
        const char *colon = strchr(text, ':');
        if (net.callbackHash.length == 0 && colon)
            qStrCopyN(networkAttrs.callbackSecret, CALLBACK_SECRET_SIZE, colon + 1, CALLBACK_SECRET_SIZE - 1);
        break;
    }
    case ATTR_CALLBACK_INITIAL_DELAY:
        net.callbackInitialDelay = uint16_t(v->a.u);
        break;
    case ATTR_CALLBACK_SCHEDULE:
        if ((v->a.u >> 16) & SCHEDULE_VALUE_MASK) {
            net.scheduleWords01 = v->a.u;
            net.scheduleWord2 = uint16_t(v->word);
        }
        CbDelaysToSeconds();
        break;
    case ATTR_CALLBACK_MIN_DELAY:
    case ATTR_CALLBACK_MAX_DELAY: {
        uint32_t s = v->a.u;
        if (s == 0)
            break;
        int n = id == ATTR_CALLBACK_MIN_DELAY ? 0 : 1;
        setScheduleWord(n, delayWord(s, scheduleWord(n)));
        CbDelaysToSeconds();
        break;
    }
    default:
        break;
    }
}

} // namespace

// ---------------------------------------------------------------- read

int AttrGet(const ApiNode *node, uint16_t index, AttrValue *out)
{
    memset(out, 0, sizeof *out);
    uint16_t id = uint16_t(index + 1);
    const NetworkPersist &net = networkAttrs.p;
    AttrBlock *block = node ? node->block : nullptr;
    switch (id) {
    case ATTR_PRODUCT_NAME:
        out->a.text = hubProductName;
        break;
    case ATTR_SERIAL_NUMBER:
        out->a.text = hubSerialNumber;
        break;
    case ATTR_MODULE_LOGICAL_NAME:
        boundedText(out, moduleAttrs.p.logicalName);
        break;
    case ATTR_PRODUCT_ID:
        out->a.u = 0;
        break;
    case ATTR_PRODUCT_RELEASE:
        out->a.u = 1;
        break;
    case ATTR_FIRMWARE_RELEASE:
        out->a.text = hubFirmwareRelease;
        break;
    case ATTR_PERSISTENT_SETTINGS:
        out->a.u = persistHooks.compare && persistHooks.compare(1) ? 2 : moduleAttrs.persistState;
        break;
    case ATTR_LUMINOSITY:
        out->a.u = moduleAttrs.p.luminosity;
        break;
    case ATTR_BEACON:
        out->a.u = moduleAttrs.beacon;
        break;
    case ATTR_UP_TIME:
        // Milliseconds since the hub started (the epoch-based tick would
        // read as some 50 years).
        out->a.u = uint32_t(ClockMs());
        break;
    case ATTR_USB_CURRENT:
        out->a.u = moduleAttrs.usbCurrent;
        break;
    case ATTR_REBOOT_COUNTDOWN:
        out->a.i = rebootSecondsLeft.load();
        break;
    case ATTR_USER_VAR:
        out->a.i = moduleAttrs.userVar;
        break;
    case ATTR_LOGICAL_NAME: {
        char *field = block ? ownNameField(block) : nullptr;
        if (field)
            boundedText(out, field);
        else
            out->a.text = "";
        break;
    }
    case ATTR_ADVERTISED_VALUE: {
        uint8_t *value = block ? valueBytesOf(block) : nullptr;
        if (!value) {
            out->a.text = "";
            out->word = ADV_PLAIN_TEXT;
            break;
        }
        if (block->classId < 16 && (moduleAttrs.p.hiddenMask & (1u << block->classId))) {
            out->a.text = "SILENT";
            out->word = ADV_PLAIN_TEXT;
            break;
        }
        out->a.ptr = value;
        if (node->flags & API_VALUE_KIND)
            out->word = (advertisedKindMask & (1u << block->classId)) ? 16 : 32;
        else
            out->word = 0;
        break;
    }
    case ATTR_SHUTDOWN_COUNTDOWN:
        out->a.u = osShutdownSecondsLeft.load();
        break;
    case ATTR_NETWORK_LOGICAL_NAME:
        boundedText(out, net.networkName);
        break;
    case ATTR_READINESS: {
        int16_t r = NetStateReadiness();
        out->a.u = r > 0 ? uint32_t(r) : 0;
        break;
    }
    case ATTR_MAC_ADDRESS:
        out->a.ptr = NetState.mac;
        break;
    case ATTR_IP_ADDRESS:
    case ATTR_SUBNET_MASK:
    case ATTR_ROUTER:
        if (!addressKnown())
            out->a.ip = qIpFromV4(0);
        else
            out->a.ip = id == ATTR_IP_ADDRESS ? NetState.address : id == ATTR_SUBNET_MASK ? NetState.mask
                                                                                       : NetState.router;
        break;
    case ATTR_IP_CONFIG:
        out->a.ip = net.ipConfig.address;
        out->b.ip = net.ipConfig.router;
        out->word = uint32_t(net.ipConfig.prefix) | uint32_t(net.ipConfig.flags) << 8;
        break;
    case ATTR_PRIMARY_DNS:
        out->a.ip = net.primaryDns;
        break;
    case ATTR_SECONDARY_DNS:
        out->a.ip = net.secondaryDns;
        break;
    case ATTR_NTP_SERVER:
        out->a.ip = net.ntpServer;
        break;
    case ATTR_USER_PASSWORD:
        out->b.ptr = &net.userPassword;
        break;
    case ATTR_ADMIN_PASSWORD:
        out->b.ptr = &net.adminPassword;
        break;
    case ATTR_HTTP_PORT:
        out->a.u = net.httpPort;
        break;
    case ATTR_HTTPS_PORT:
        out->a.u = net.httpsPort;
        break;
    case ATTR_DEFAULT_PAGE:
        out->a.text = net.defaultPage;
        break;
    case ATTR_DISCOVERABLE:
        out->a.u = net.notDiscoverable == 0 ? 1 : 0;
        break;
    case ATTR_WWW_WATCHDOG_DELAY:
        out->a.u = net.wwwWatchdogDelay;
        break;
    case ATTR_CALLBACK_URL:
        out->a.text = net.callbackUrl;
        break;
    case ATTR_CALLBACK_METHOD:
        out->a.u = net.callbackMethod;
        break;
    case ATTR_CALLBACK_ENCODING:
        out->a.u = net.callbackEncoding;
        break;
    case ATTR_CALLBACK_CREDENTIALS:
        out->a.text = net.callbackUser;
        out->b.ptr = &net.callbackHash;
        break;
    case ATTR_CALLBACK_INITIAL_DELAY:
        out->a.u = net.callbackInitialDelay;
        break;
    case ATTR_CALLBACK_SCHEDULE:
        out->a.u = net.scheduleWords01;
        out->word = net.scheduleWord2;
        break;
    case ATTR_CALLBACK_MIN_DELAY:
        out->a.u = networkAttrs.callbackMinDelaySec.load();
        break;
    case ATTR_CALLBACK_MAX_DELAY:
        out->a.u = networkAttrs.callbackMaxDelaySec.load();
        break;
    case ATTR_POE_CURRENT:
        out->a.u = networkAttrs.poeCurrent;
        break;
    case ATTR_FILES_COUNT:
        out->a.u = attrHooks.filesCount ? attrHooks.filesCount() : 0;
        break;
    case ATTR_FREE_SPACE:
        out->a.u = attrHooks.filesFreePages ? attrHooks.filesFreePages() * 4096u : 0;
        break;
    default:
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- start-up

void AttrsAfterRestore()
{
    CbDelaysToSeconds();
    wwwWatchdogDelay = networkAttrs.p.wwwWatchdogDelay;
}

void OwnAttrsApplyDefaults()
{
    NetworkPersist &net = networkAttrs.p;
    if (moduleAttrs.p.luminosityInit == 0) {
        moduleAttrs.p.luminosity = 50;
        moduleAttrs.p.luminosityInit = 1;
    }
    if (net.ipConfig.prefix == 0 && !(net.ipConfig.flags & IPCONFIG_DHCP))
        ParseIpConfig("D", &net.ipConfig);
    if (net.networkName[0] == 0)
        HubSetNetworkName("");
    if (net.callbackInitialDelay == 0)
        net.callbackInitialDelay = 3;
    wwwWatchdogDelay = net.wwwWatchdogDelay;
    uint16_t w0 = scheduleWord(0), w1 = scheduleWord(1);
    if ((w0 & SCHEDULE_VALUE_MASK) == 0)
        setScheduleWord(0, uint16_t(w0 | 3));
    if ((w1 & SCHEDULE_VALUE_MASK) == 0)
        setScheduleWord(1, uint16_t(w1 | 600));
    CbDelaysToSeconds();
    apiNetworkNode.flags |= API_MODIFIED;
    pendingOwnNotifications |= OWN_NOTIFY_FUNCTIONS;
    FilesRefreshValue();
    net.notDiscoverable = 1;
}

void OwnAttrsSetPorts(uint16_t httpPort, uint16_t httpsPort)
{
    networkAttrs.p.httpPort = httpPort;
    networkAttrs.p.httpsPort = httpsPort;
}

// ---------------------------------------------------------------- format

namespace {

inline bool dataForm(int outType) { return outType == 0 || outType == 2 || outType == 3; }

uint16_t result(int rc) { return rc < 0 ? REQ_NO_ROOM : 0; }
uint16_t result16(uint16_t rc) { return (rc & REQ_NO_ROOM_BIT) ? REQ_NO_ROOM : 0; }

const EnumTable *enumOf(uint16_t type)
{
    switch (type) {
    case ATYPE_PERSIST_STATE:
        return &persistStateNames;
    case ATYPE_READINESS:
        return &readinessNames;
    case ATYPE_CB_METHOD:
        return &callbackMethodNames;
    case ATYPE_CB_ENCODING:
        return &callbackEncodingNames;
    default:
        return &baseTypeNames;
    }
}

// A text in the display forms: HTML and XML escaped, the text form in
// double quotes.
uint16_t displayText(HttpReq *req, const char *text, int outType)
{
    if (outType == 5)
        return result(ReqPutJsonStr(req, text, 0, 0));
    return result16(ReqPrintf(req, "%q", text));
}

} // namespace

uint16_t AttrFormat(HttpReq *req, uint16_t type, const AttrValue *v, int outType)
{
    bool data = dataForm(outType);
    int quote = data ? 1 : 0;
    switch (type) {
    case ATYPE_TEXT:
        if (data)
            return result(ReqPutJsonStr(req, v->a.text, 0, '\\'));
        return displayText(req, v->a.text, outType);
    case ATYPE_HEX16:
        if (outType == 0 || outType == 3)
            return result16(ReqPrintf(req, "%D", int32_t(v->a.u)));
        return result16(ReqPrintf(req, "0x%04x", v->a.u));
    case ATYPE_PERSIST_STATE:
    case ATYPE_READINESS:
    case ATYPE_CB_METHOD:
    case ATYPE_CB_ENCODING:
    case ATYPE_BASE_TYPE: {
        if (data)
            return result16(ReqPrintf(req, "%D", int32_t(v->a.u)));
        const EnumTable *t = enumOf(type);
        return result16(ReqPuts(req, t->names[v->a.u < t->count ? v->a.u : 0], 0));
    }
    case ATYPE_PERCENT:
        if (data)
            return result16(ReqPrintf(req, "%D", int32_t(v->a.u)));
        return result16(ReqPrintf(req, "%u%%", v->a.u));
    case ATYPE_ONOFF:
        if (data)
            return result16(ReqPrintf(req, "%D", int32_t(v->a.u)));
        return result16(ReqPuts(req, v->a.u ? "ON" : "OFF", 0));
    case ATYPE_MILLIS:
        if (data)
            return result16(ReqPrintf(req, "%U", v->a.u));
        return result16(ReqPrintf(req, "%U.%03u [s]", v->a.u / 1000, v->a.u % 1000));
    case ATYPE_MILLIAMPS:
        if (data)
            return result16(ReqPrintf(req, "%D", int32_t(v->a.u)));
        return result16(ReqPrintf(req, "%U [mA]", v->a.u));
    case ATYPE_INT:
    case ATYPE_UINT:
        return result16(ReqPrintf(req, "%D", v->a.i));
    case ATYPE_ADV_VALUE:
    case ATYPE_YP_VALUE: {
        char text[16] = "";
        if (v->word == ADV_PLAIN_TEXT)
            qStrCopy(text, sizeof text, v->a.text ? v->a.text : "");
        else if (v->a.ptr)
            qAdvertisedValueToText(uint8_t(v->word), static_cast<const uint8_t *>(v->a.ptr), text);
        if (outType == 1 || outType == 4)
            return result16(ReqPrintf(req, "%q", static_cast<const char *>(text)));
        return result(ReqPutJsonStr(req, text, 0, '\\'));
    }
    case ATYPE_MAC: {
        const uint8_t *m = static_cast<const uint8_t *>(v->a.ptr);
        return result16(ReqPrintfQuoted(req, quote, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                                        m[5]));
    }
    case ATYPE_IP:
        return result(ReqPutIp(req, quote, &v->a.ip));
    case ATYPE_IP_CONFIG: {
        uint8_t prefix = uint8_t(v->word), flags = uint8_t(v->word >> 8);
        return result16(ReqPrintfQuoted(req, quote, "%s%s:%P/%d/%P", (flags & IPCONFIG_DHCP) ? "DHCP" : "STATIC",
                                        (flags & IPCONFIG_IPV6) ? "v6" : "", &v->a.ip, int(prefix), &v->b.ip));
    }
    case ATYPE_USER_PASSWORD:
    case ATYPE_ADMIN_PASSWORD:
        return result16(ReqPrintfQuoted(req, quote, "%y", static_cast<const CredentialHash *>(v->b.ptr)));
    case ATYPE_BOOL:
        if (data)
            return result16(ReqPrintf(req, "%D", int32_t(v->a.u)));
        return result16(ReqPuts(req, v->a.u ? "TRUE" : "FALSE", 0));
    case ATYPE_CB_CREDENTIALS:
        return result16(ReqPrintfQuoted(req, quote, "%s:%y", v->a.text, static_cast<const CredentialHash *>(v->b.ptr)));
    case ATYPE_CB_SCHEDULE: {
        ScheduleRecord r = {v->a.u, uint16_t(v->word)};
        return result16(ReqPutSchedule(req, quote, &r));
    }
    case ATYPE_HASHED_TEXT: {
        if (outType == 1 || outType == 4)
            return result16(ReqPrintf(req, "%h", int(v->a.u)));
        char text[Q_HASH_TEXT_MAX + 1];
        qHashCopyTextZ(qHashRef(v->a.u), text, sizeof text);
        return result(ReqPutJsonStr(req, text, Q_HASH_TEXT_MAX, data ? '\\' : 0));
    }
    case ATYPE_DEVICE_URL:
        if (data)
            return result16(ReqPrintfQuoted(req, 1, "%a", int(v->a.u), int(v->word)));
        if (outType == 1)
            return result16(ReqPrintf(req, "<a href='%a'>Browse REST API</a>", int(v->a.u), int(v->word)));
        return result16(ReqPrintf(req, "%a", int(v->a.u), int(v->word)));
    case ATYPE_HARDWARE_ID:
        return result16(ReqPrintfQuoted(req, quote, "%h.%h", int(v->a.u), int(v->word)));
    default:
        return 0;
    }
}
