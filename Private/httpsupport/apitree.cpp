#include "httpsupport/apitree.h"

#include "httpsupport/attrs.h"

#include <array>
#include <cstdio>
#include <cstring>

// Raised here by the own attributes, emitted by the notification stream
// above: defined in this layer so that the /api tree links on its own.
std::atomic<uint8_t> pendingOwnNotifications{0};

// ---------------------------------------------------------------- dictionary

namespace {

struct AttrDef {
    const char *name;
    bool writable;
    uint8_t type;
};

// Index = id - 1.
constexpr AttrDef ATTR_DEFS[ATTR_ID_MAX] = {
    {"productName", false, 1},        {"serialNumber", false, 1},       {"logicalName", true, 1},
    {"productId", false, 2},          {"productRelease", false, 2},     {"firmwareRelease", false, 1},
    {"persistentSettings", true, 3},  {"luminosity", true, 4},          {"beacon", true, 5},
    {"upTime", false, 6},             {"usbCurrent", false, 7},         {"rebootCountdown", true, 8},
    {"userVar", true, 8},             {"logicalName", true, 1},         {"advertisedValue", true, 9},
    {"shutdownCountdown", true, 10},  {"logicalName", true, 1},         {"readiness", false, 11},
    {"macAddress", false, 12},        {"ipAddress", false, 13},         {"subnetMask", false, 13},
    {"router", false, 13},            {"ipConfig", true, 14},           {"primaryDNS", true, 13},
    {"secondaryDNS", true, 13},       {"ntpServer", true, 13},          {"userPassword", true, 15},
    {"adminPassword", true, 16},      {"httpPort", true, 10},           {"httpsPort", true, 10},
    {"defaultPage", true, 1},         {"discoverable", true, 17},       {"wwwWatchdogDelay", true, 10},
    {"callbackUrl", true, 1},         {"callbackMethod", true, 18},     {"callbackEncoding", true, 19},
    {"callbackCredentials", true, 20}, {"callbackInitialDelay", true, 10}, {"callbackSchedule", true, 21},
    {"callbackMinDelay", true, 10},   {"callbackMaxDelay", true, 10},   {"poeCurrent", false, 7},
    {"filesCount", false, 10},        {"freeSpace", false, 10},         {"serialNumber", false, 22},
    {"logicalName", false, 22},       {"productName", false, 22},       {"productId", false, 2},
    {"networkUrl", false, 23},        {"beacon", false, 5},             {"index", false, 8},
    {"baseType", false, 24},          {"hardwareId", false, 25},        {"advertisedValue", false, 26},
};

constexpr uint8_t CLASS_MODULE[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
constexpr uint8_t CLASS_OSCONTROL[] = {14, 15, 16};
constexpr uint8_t CLASS_NETWORK[] = {17, 15, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                     30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42};
constexpr uint8_t CLASS_FILES[] = {14, 15, 43, 44};
constexpr uint8_t CLASS_WHITE_PAGE[] = {45, 46, 47, 48, 49, 50, 51};
constexpr uint8_t CLASS_YELLOW_PAGE[] = {52, 53, 46, 54, 51};

struct ClassDef {
    const uint8_t *ids;
    uint8_t count;
};
constexpr ClassDef CLASS_DEFS[ATTR_CLASS_COUNT] = {
    {CLASS_MODULE, sizeof CLASS_MODULE},         {CLASS_OSCONTROL, sizeof CLASS_OSCONTROL},
    {CLASS_NETWORK, sizeof CLASS_NETWORK},       {CLASS_FILES, sizeof CLASS_FILES},
    {CLASS_WHITE_PAGE, sizeof CLASS_WHITE_PAGE}, {CLASS_YELLOW_PAGE, sizeof CLASS_YELLOW_PAGE},
};

// A name ends at the first character that cannot be part of one.
constexpr bool nameChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

constexpr uint8_t nameHash(const char *s)
{
    uint8_t h = uint8_t(s[0]);
    if (!nameChar(s[0]))
        return h;
    for (int i = 1; nameChar(s[i]); i++)
        h = uint8_t(uint8_t(h << 1 | h >> 7) ^ uint8_t(s[i]));
    return h;
}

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
    return a[i] == b[i];
}

// The id whose name is stored for id k: the first with the same name.
constexpr int firstWithName(int k)
{
    for (int j = 0; j < k; j++)
        if (cEq(ATTR_DEFS[j].name, ATTR_DEFS[k].name))
            return j;
    return k;
}

constexpr size_t ENTRIES_POS = (1 + 41) * 3;
constexpr size_t NAMES_POS = (ATTR_ID_MAX + 41) * 3 + 3;

constexpr size_t dictSize()
{
    size_t n = NAMES_POS;
    for (int k = 0; k < ATTR_ID_MAX; k++)
        if (firstWithName(k) == k)
            n += cLen(ATTR_DEFS[k].name) + 1;
    return n;
}

constexpr std::array<uint16_t, ATTR_CLASS_COUNT> classPositions()
{
    std::array<uint16_t, ATTR_CLASS_COUNT> pos{};
    uint16_t p = 0;
    for (size_t c = 0; c < ATTR_CLASS_COUNT; c++) {
        pos[c] = p;
        p = uint16_t(p + 1 + 2 * CLASS_DEFS[c].count);
    }
    return pos;
}

constexpr std::array<uint8_t, dictSize()> buildDict()
{
    std::array<uint8_t, dictSize()> d{};
    std::array<uint16_t, ATTR_CLASS_COUNT> pos = classPositions();
    for (size_t c = 0; c < ATTR_CLASS_COUNT; c++) {
        const ClassDef &cd = CLASS_DEFS[c];
        d[pos[c]] = cd.count;
        for (size_t i = 0; i < cd.count; i++) {
            d[size_t(pos[c]) + 1 + i] = cd.ids[i];
            d[size_t(pos[c]) + 1 + cd.count + i] = nameHash(ATTR_DEFS[size_t(cd.ids[i]) - 1].name);
        }
    }
    std::array<uint16_t, ATTR_ID_MAX> namePos{};
    size_t p = NAMES_POS;
    for (size_t k = 0; k < ATTR_ID_MAX; k++) {
        size_t f = size_t(firstWithName(int(k)));
        if (f != k) {
            namePos[k] = namePos[f];
            continue;
        }
        namePos[k] = uint16_t(p);
        for (const char *s = ATTR_DEFS[k].name; *s; s++)
            d[p++] = uint8_t(*s);
        d[p++] = 0;
    }
    for (size_t k = 0; k < ATTR_ID_MAX; k++) {
        size_t e = (k + 1 + 41) * 3;
        uint16_t w = uint16_t(namePos[k] | (ATTR_DEFS[k].writable ? 0x8000 : 0));
        d[e] = uint8_t(w);
        d[e + 1] = uint8_t(w >> 8);
        d[e + 2] = ATTR_DEFS[k].type;
    }
    return d;
}

constexpr std::array<uint8_t, dictSize()> DICT = buildDict();
constexpr std::array<uint16_t, ATTR_CLASS_COUNT> CLASS_POS = classPositions();
static_assert(CLASS_POS[1] == 27 && CLASS_POS[2] == 34 && CLASS_POS[3] == 89 && CLASS_POS[4] == 98 &&
              CLASS_POS[5] == 113);
static_assert(CLASS_POS[5] + 1 + 2 * 5 <= ENTRIES_POS);

const uint8_t *dictEntry(uint16_t id) { return DICT.data() + size_t(id + 41) * 3; }
const char *dictName(uint16_t id)
{
    const uint8_t *e = dictEntry(id);
    return reinterpret_cast<const char *>(DICT.data() + ((e[0] | e[1] << 8) & 0x7FFF));
}

} // namespace

const uint8_t *const AttrDict = DICT.data();
const uint16_t AttrDictSize = uint16_t(DICT.size());
const uint16_t AttrDictClassPos[ATTR_CLASS_COUNT] = {CLASS_POS[0], CLASS_POS[1], CLASS_POS[2],
                                                     CLASS_POS[3], CLASS_POS[4], CLASS_POS[5]};

uint8_t DictNameHash(const char *name) { return nameHash(name); }

uint16_t DictClassAttr(uint16_t position, uint16_t n)
{
    if (position >= DICT.size())
        return 0;
    uint8_t count = DICT[position];
    if (n == 0xFFFF)
        return count;
    return n < count ? DICT[size_t(position) + 1 + n] : 0;
}

uint16_t DictFindAttr(uint16_t position, const char *name, uint16_t *type)
{
    if (position >= DICT.size() || !name)
        return DICT_NONE;
    uint8_t count = DICT[position];
    uint8_t h = nameHash(name);
    for (size_t i = 0; i < count; i++) {
        if (DICT[size_t(position) + 1 + count + i] != h)
            continue;
        uint16_t id = DICT[size_t(position) + 1 + i];
        const char *stored = dictName(id);
        size_t j = 0;
        while (stored[j] && stored[j] == name[j])
            j++;
        if (stored[j] == 0 && !nameChar(name[j])) {
            if (type)
                *type = dictEntry(id)[2];
            return id;
        }
    }
    return DICT_NONE;
}

uint16_t DictAttrName(uint16_t id, char *buf)
{
    if (id < 1 || id > ATTR_ID_MAX) {
        printf("ASSERT FAILED:%s:%d\n", __FILE__, __LINE__);
        fflush(stdout);
        return 0;
    }
    const uint8_t *e = dictEntry(id);
    if (buf)
        strcpy(buf, dictName(id));
    return uint16_t(e[2] | ((e[1] & 0x80) ? DICT_WRITABLE : 0));
}

const char *DictAttrNameText(uint16_t id) { return id >= 1 && id <= ATTR_ID_MAX ? dictName(id) : nullptr; }

// ---------------------------------------------------------------- tree

namespace {
constexpr uint16_t persist(uint16_t bytes) { return uint16_t(bytes << API_PERSIST_SHIFT); }
ApiNode devEntryNode = {nullptr, "devEntry", API_FOLDER, nullptr, &apiByNameNode, {.none = nullptr}};
} // namespace

ApiNode apiRootNode = {&apiByNameNode, "api", API_FOLDER, nullptr, nullptr, {.child = &apiModuleNode}};
ApiNode apiModuleNode = {&apiOsControlNode, "module",      persist(sizeof(ModulePersist)),
                         &apiFilesNode,     &apiRootNode, {.block = &moduleAttrs.hdr}};
ApiNode apiOsControlNode = {&apiNetworkNode, "osControl",  persist(sizeof(NamePersist)),
                            nullptr,         &apiRootNode, {.block = &osControlAttrs.hdr}};
ApiNode apiNetworkNode = {&apiFilesNode,      "network",    persist(sizeof(NetworkPersist)),
                          &apiOsControlNode, &apiRootNode, {.block = &networkAttrs.hdr}};
ApiNode apiFilesNode = {&apiServicesNode, "files",      persist(sizeof(NamePersist)),
                        &apiNetworkNode,  &apiRootNode, {.block = &filesAttrs.hdr}};
ApiNode apiServicesNode = {nullptr, "services", API_FOLDER, nullptr, &apiRootNode, {.child = &apiWhitePagesNode}};
ApiNode apiWhitePagesNode = {&apiYellowPagesNode, "whitePages",     API_LIST,
                             nullptr,             &apiServicesNode, {.block = &whitePageEntryBlock}};
ApiNode apiYellowPagesNode = {nullptr, "yellowPages", API_FOLDER | API_LIST, nullptr, &apiServicesNode,
                              {.child = &apiYpEntryNode}};
ApiNode apiYpEntryNode = {nullptr, "ypEntry", 0, nullptr, &apiYellowPagesNode, {.block = &yellowPageEntryBlock}};
ApiNode apiByNameNode = {&apiBySerialNode, "byName", API_FOLDER | API_LIST, nullptr, nullptr,
                         {.child = &devEntryNode}};
ApiNode apiBySerialNode = {nullptr, "bySerial", API_FOLDER | API_LIST, nullptr, nullptr, {.none = nullptr}};

bool ApiIsFunction(const ApiNode *node)
{
    return node && !(node->flags & (API_FOLDER | API_LIST)) && node->block &&
           node->block->classId <= ATTR_CLASS_FILES;
}

ApiNode *ApiOwnNodeOfBlock(const AttrBlock *block)
{
    for (ApiNode *n = ApiOwnFunctions(); n; n = n->nextOwn)
        if (n->block == block)
            return n;
    return nullptr;
}

ApiNode *ApiFindOwnFunction(const char *name)
{
    for (ApiNode *n = ApiOwnFunctions(); n; n = n->nextOwn)
        if (strcmp(n->name, name) == 0)
            return n;
    return nullptr;
}

uint16_t ApiNodeClassPos(const ApiNode *node)
{
    if (!node || (node->flags & API_FOLDER) || !node->block || node->block->classId >= ATTR_CLASS_COUNT)
        return DICT_NONE;
    return AttrDictClassPos[node->block->classId];
}

namespace {

// Matches p against start and its siblings, descending into folders, by
// the resolution rules; the node found (or null) and the text left in *rest.
ApiNode *resolveFrom(ApiNode *n, const char *p, const char **rest)
{
    while (n) {
        size_t len = strlen(n->name);
        if (strncmp(p, n->name, len) != 0 || (p[len] != 0 && p[len] != '.' && p[len] != '/')) {
            n = n->next;
            continue;
        }
        p += len;
        if (*p == '.')
            while (*p && *p != '/')
                p++;
        while (*p == '/')
            p++;
        if ((n->flags & API_FOLDER) && *p) {
            n = n->child;
            continue;
        }
        *rest = p;
        return n;
    }
    *rest = p;
    return nullptr;
}

} // namespace

uint16_t ApiResolvePath(const char *path, ApiNode **node, uint16_t *attr)
{
    const char *rest = path;
    ApiNode *n = resolveFrom(&apiRootNode, path, &rest);
    *node = n;
    *attr = DICT_NONE;
    if (!n)
        return API_NO_NODE;
    if (!*rest)
        return API_NODE_ONLY;
    uint16_t id = DictFindAttr(ApiNodeClassPos(n), rest, nullptr);
    *attr = id;
    return uint16_t((id & 0xFF00) | API_NODE_ATTR);
}

ApiNode *ApiResolveInFolder(ApiNode *folder, const char *path)
{
    if (!folder || !(folder->flags & API_FOLDER))
        return nullptr;
    const char *rest = path;
    return resolveFrom(folder->child, path, &rest);
}

void ApiMarkModified(const AttrBlock *block)
{
    ApiNode *n = ApiOwnNodeOfBlock(block);
    if (!n)
        return;
    n->flags |= API_MODIFIED;
    pendingOwnNotifications |= OWN_NOTIFY_FUNCTIONS;
}

int FilesRefreshValue()
{
    AttrValue v;
    AttrGet(&apiFilesNode, ATTR_FILES_COUNT - 1, &v);
    char text[16] = {};
    snprintf(text, sizeof text, "%u", v.a.u);
    if (memcmp(text, filesAttrs.value, ADV_VALUE_SIZE) == 0)
        return 0;
    if (moduleAttrs.p.hiddenMask & (1u << ATTR_CLASS_FILES))
        return 0;
    memcpy(filesAttrs.value, text, ADV_VALUE_SIZE);
    apiFilesNode.flags = uint16_t((apiFilesNode.flags | API_VALUE_CHANGED) & ~API_VALUE_KIND);
    pendingOwnNotifications |= OWN_NOTIFY_FUNCTIONS;
    return 1;
}

// ---------------------------------------------------------------- dropping optional functions

int apiRemoveOwnFunction(const char *functionId)
{
    ApiNode *target = nullptr;
    if (strcmp(functionId, "osControl") == 0)
        target = &apiOsControlNode;
    else if (strcmp(functionId, "files") == 0)
        target = &apiFilesNode;
    else
        return -1;
    // Out of the children of api.
    for (ApiNode **link = &apiRootNode.child; *link; link = &(*link)->next) {
        if (*link == target) {
            *link = target->next;
            break;
        }
    }
    // Out of the chain of own functions (module is its fixed head).
    for (ApiNode **link = &apiModuleNode.nextOwn; *link; link = &(*link)->nextOwn) {
        if (*link == target) {
            *link = target->nextOwn;
            break;
        }
    }
    // The rest of the tree must still be in its place.
    if (apiRootNode.child != &apiModuleNode || !ApiFindOwnFunction("network"))
        return -1;
    return 0;
}
