// The attribute dictionary's lookups, path resolution, and the
// dropping of the optional functions with what it does to the offsets of
// the persisted settings.
#include "httpsupport/apitree.h"
#include "httpsupport/attrs.h"
#include "httpsupport/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// The one-byte name hash, written apart from the dictionary's builder.
uint8_t referenceHash(const char *s)
{
    uint8_t h = uint8_t(s[0]);
    for (const char *p = s + 1; *p; p++)
        h = uint8_t(((h << 1) | (h >> 7)) ^ uint8_t(*p));
    return h;
}

std::string nameOf(uint16_t id)
{
    char name[32] = "";
    DictAttrName(id, name);
    return name;
}

} // namespace

// Clients, the settings file and the renderer reach attributes by name:
// every attribute a class shows must be found again by its name, with the
// type and writable bit of its id's entry, and its stored hash must be
// the name's hash. A builder fault (a shifted position, a wrong hash, an
// entry pointing at another name) breaks one of these round trips.
TEST(AttrDictionary, EveryAttributeOfEveryClassIsFoundAgainByItsName)
{
    bool listed[ATTR_ID_MAX + 1] = {};
    for (int c = 0; c < ATTR_CLASS_COUNT; c++) {
        uint16_t pos = AttrDictClassPos[c];
        uint16_t count = DictClassAttr(pos, DICT_NONE);
        EXPECT_GT(count, 0) << "class " << c;
        std::set<std::string> names;
        for (uint16_t n = 0; n < count; n++) {
            uint16_t id = DictClassAttr(pos, n);
            ASSERT_GE(id, 1) << "class " << c << " attribute " << n;
            ASSERT_LE(id, ATTR_ID_MAX) << "class " << c << " attribute " << n;
            listed[id] = true;
            char name[32] = "";
            uint16_t typeAndRights = DictAttrName(id, name);
            SCOPED_TRACE(std::string(name) + " (id " + std::to_string(id) + ") of class " + std::to_string(c));
            EXPECT_TRUE(names.insert(name).second) << "a name shown twice by one class";
            uint16_t type = 0;
            EXPECT_EQ(DictFindAttr(pos, name, &type), id);
            EXPECT_EQ(type, typeAndRights & ~DICT_WRITABLE);
            EXPECT_NE(type, 0);
            EXPECT_EQ(AttrDict[pos + 1 + count + n], referenceHash(name)); // the stored hash
            // The entry of id k sits at (k + 41) * 3: name position with
            // the writable bit, then the type code.
            const uint8_t *e = AttrDict + (id + 41) * 3;
            EXPECT_STREQ(reinterpret_cast<const char *>(AttrDict + ((e[0] | e[1] << 8) & 0x7FFF)), name);
            EXPECT_EQ((e[1] & 0x80) != 0, (typeAndRights & DICT_WRITABLE) != 0);
            EXPECT_EQ(e[2], type);
        }
    }
    for (uint16_t id = 1; id <= ATTR_ID_MAX; id++)
        EXPECT_TRUE(listed[id]) << "attribute " << id << " (" << nameOf(id) << ") belongs to no class";
    // Ids sharing a name share its stored text.
    for (uint16_t a = 1; a <= ATTR_ID_MAX; a++)
        for (uint16_t b = uint16_t(a + 1); b <= ATTR_ID_MAX; b++)
            if (nameOf(a) == nameOf(b)) {
                EXPECT_EQ(DictAttrNameText(a), DictAttrNameText(b)) << nameOf(a);
            }
}

// What the pages hold comes from the devices, and what identifies the hub
// or measures it is its own: clients may write neither.
TEST(AttrDictionary, WhatClientsMayNotChangeIsReadOnly)
{
    for (int c : {int(ATTR_CLASS_WHITE_PAGE), int(ATTR_CLASS_YELLOW_PAGE)}) {
        uint16_t pos = AttrDictClassPos[c];
        for (uint16_t n = 0; n < DictClassAttr(pos, DICT_NONE); n++) {
            uint16_t id = DictClassAttr(pos, n);
            EXPECT_FALSE(DictAttrName(id, nullptr) & DICT_WRITABLE) << nameOf(id) << " of class " << c;
        }
    }
    const struct {
        int cls;
        const char *name;
        bool writable;
    } own[] = {
        {ATTR_CLASS_MODULE, "productName", false},     {ATTR_CLASS_MODULE, "serialNumber", false},
        {ATTR_CLASS_MODULE, "firmwareRelease", false}, {ATTR_CLASS_MODULE, "upTime", false},
        {ATTR_CLASS_MODULE, "logicalName", true},      {ATTR_CLASS_MODULE, "persistentSettings", true},
        {ATTR_CLASS_NETWORK, "readiness", false},      {ATTR_CLASS_NETWORK, "macAddress", false},
        {ATTR_CLASS_NETWORK, "ipAddress", false},      {ATTR_CLASS_NETWORK, "adminPassword", true},
        {ATTR_CLASS_NETWORK, "callbackUrl", true},     {ATTR_CLASS_FILES, "filesCount", false},
        {ATTR_CLASS_FILES, "freeSpace", false},        {ATTR_CLASS_OSCONTROL, "shutdownCountdown", true},
    };
    for (const auto &o : own) {
        uint16_t id = DictFindAttr(AttrDictClassPos[o.cls], o.name, nullptr);
        ASSERT_NE(id, DICT_NONE) << o.name;
        EXPECT_EQ((DictAttrName(id, nullptr) & DICT_WRITABLE) != 0, o.writable) << o.name;
    }
}

TEST(AttrDictionary, AGivenNameEndsWhereANameCannotGoOn)
{
    uint16_t module = AttrDictClassPos[ATTR_CLASS_MODULE];
    struct {
        const char *text;
        uint16_t id;
    } cases[] = {
        {"logicalName=abc", 3},     {"logicalName.json", 3},   {"logicalName", 3},
        {"logicalName/x", 3},       {"logicalNam", DICT_NONE}, {"logicalNameX", DICT_NONE},
        {"LogicalName", DICT_NONE}, {"", DICT_NONE},           {"userVar", 13},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DictFindAttr(module, c.text, nullptr), c.id) << c.text;
    // The same name resolves to each class's own id.
    EXPECT_EQ(DictFindAttr(AttrDictClassPos[ATTR_CLASS_OSCONTROL], "logicalName", nullptr), 14);
    EXPECT_EQ(DictFindAttr(AttrDictClassPos[ATTR_CLASS_NETWORK], "logicalName", nullptr), 17);
    EXPECT_EQ(DictFindAttr(AttrDictClassPos[ATTR_CLASS_WHITE_PAGE], "logicalName", nullptr), 46);
}

TEST(AttrDictionary, AnIdOutsideTheTableIsReported)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(DictAttrName(0, nullptr), 0);
    EXPECT_EQ(DictAttrName(55, nullptr), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ASSERT FAILED:"), std::string::npos) << out;
    EXPECT_EQ(DictAttrNameText(55), nullptr);
}

TEST(ApiTree, PathsResolveToNodesAndAttributes)
{
    struct Case {
        const char *path;
        uint16_t result;
        ApiNode *node;
        uint16_t attr;
    } cases[] = {
        {"api/module/logicalName", 0x0001, &apiModuleNode, 3},
        {"api/module.json", 0xFF01, &apiModuleNode, 0xFFFF},
        {"api", 0xFF01, &apiRootNode, 0xFFFF},
        {"api.json", 0xFF01, &apiRootNode, 0xFFFF},
        {"api//network///httpPort", 0x0001, &apiNetworkNode, 29},
        {"api/network/httpPort.json", 0x0001, &apiNetworkNode, 29},
        {"api/mod", 0xFF00, nullptr, 0xFFFF},
        {"api/modules", 0xFF00, nullptr, 0xFFFF},
        {"api/network/nosuch", 0xFF01, &apiNetworkNode, 0xFFFF},
        {"api/osControl/logicalName", 0x0001, &apiOsControlNode, 14},
        {"api/files/logicalName", 0x0001, &apiFilesNode, 14},
        {"api/services/whitePages", 0xFF01, &apiWhitePagesNode, 0xFFFF},
        {"api/services/whitePages/serialNumber", 0x0001, &apiWhitePagesNode, 45},
        {"api/services/yellowPages.json", 0xFF01, &apiYellowPagesNode, 0xFFFF},
        {"api/services/nothing", 0xFF00, nullptr, 0xFFFF},
        {"byName", 0xFF01, &apiByNameNode, 0xFFFF},
        {"bySerial/XYZ", 0xFF00, nullptr, 0xFFFF},
        {"index.html", 0xFF00, nullptr, 0xFFFF},
        {"", 0xFF00, nullptr, 0xFFFF},
    };
    for (const Case &c : cases) {
        ApiNode *node = reinterpret_cast<ApiNode *>(1);
        uint16_t attr = 0;
        EXPECT_EQ(ApiResolvePath(c.path, &node, &attr), c.result) << c.path;
        EXPECT_EQ(node, c.node) << c.path;
        EXPECT_EQ(attr, c.attr) << c.path;
    }
    EXPECT_EQ(ApiResolveInFolder(&apiRootNode, "network"), &apiNetworkNode);
    EXPECT_EQ(ApiResolveInFolder(&apiRootNode, "services/whitePages"), &apiWhitePagesNode);
    EXPECT_EQ(ApiResolveInFolder(&apiRootNode, "net"), nullptr);
    EXPECT_EQ(ApiResolveInFolder(&apiModuleNode, "network"), nullptr);
}

namespace {

std::vector<std::string> chainOf(ApiNode *first, bool own)
{
    std::vector<std::string> out;
    for (ApiNode *n = first; n; n = own ? n->nextOwn : n->next)
        out.push_back(n->name);
    return out;
}

} // namespace

TEST(ApiTree, DroppingAFunctionUnlinksItFromTheTreeAndTheChainAndMovesTheOffsets)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(chainOf(apiRootNode.child, false), (V{"module", "osControl", "network", "files", "services"}));
    EXPECT_EQ(chainOf(ApiOwnFunctions(), true), (V{"module", "files", "network", "osControl"}));
    SettingsInit();
    EXPECT_EQ(moduleAttrs.hdr.offset, 0);
    EXPECT_EQ(filesAttrs.hdr.offset, 24);
    EXPECT_EQ(networkAttrs.hdr.offset, 44);
    EXPECT_EQ(osControlAttrs.hdr.offset, 408);

    EXPECT_EQ(apiRemoveOwnFunction("osControl"), 0);
    EXPECT_EQ(apiRemoveOwnFunction("osControl"), 0); // already gone
    ApiNode *node = nullptr;
    uint16_t attr = 0;
    EXPECT_EQ(ApiResolvePath("api/osControl", &node, &attr), API_NO_NODE);
    EXPECT_EQ(chainOf(ApiOwnFunctions(), true), (V{"module", "files", "network"}));
    EXPECT_EQ(apiRemoveOwnFunction("files"), 0);
    EXPECT_EQ(chainOf(apiRootNode.child, false), (V{"module", "network", "services"}));
    EXPECT_EQ(chainOf(ApiOwnFunctions(), true), (V{"module", "network"}));
    EXPECT_EQ(apiRemoveOwnFunction("network"), -1);
    EXPECT_EQ(apiRemoveOwnFunction("module"), -1);
    SettingsInit();
    EXPECT_EQ(networkAttrs.hdr.offset, 24);
    EXPECT_EQ(ApiFindOwnFunction("files"), nullptr);
}

TEST(ApiTree, MarkingAFunctionModifiedRaisesItsFlagAndTheNotification)
{
    pendingOwnNotifications = 0;
    apiNetworkNode.flags &= uint16_t(~API_MODIFIED);
    ApiMarkModified(&networkAttrs.hdr);
    EXPECT_TRUE(apiNetworkNode.flags & API_MODIFIED);
    EXPECT_EQ(pendingOwnNotifications.load(), OWN_NOTIFY_FUNCTIONS);
    pendingOwnNotifications = 0;
    ApiMarkModified(&whitePageEntryBlock); // no own function
    EXPECT_EQ(pendingOwnNotifications.load(), 0);
}

namespace {
uint32_t fakeFiles = 0;
uint32_t filesCountHook() { return fakeFiles; }
} // namespace

TEST(ApiTree, TheFilesValueFollowsTheFileCountUnlessHidden)
{
    attrHooks.filesCount = filesCountHook;
    fakeFiles = 12;
    apiFilesNode.flags |= API_VALUE_KIND;
    pendingOwnNotifications = 0;
    EXPECT_EQ(FilesRefreshValue(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(filesAttrs.value), 2), "12");
    EXPECT_TRUE(apiFilesNode.flags & API_VALUE_CHANGED);
    EXPECT_FALSE(apiFilesNode.flags & API_VALUE_KIND);
    EXPECT_EQ(pendingOwnNotifications.load(), OWN_NOTIFY_FUNCTIONS);
    EXPECT_EQ(FilesRefreshValue(), 0); // unchanged
    moduleAttrs.p.hiddenMask = 1u << ATTR_CLASS_FILES;
    fakeFiles = 7;
    EXPECT_EQ(FilesRefreshValue(), 0);
    EXPECT_EQ(filesAttrs.value[0], '1');
    moduleAttrs.p.hiddenMask = 0;
    attrHooks = AttrHooks{};
}
