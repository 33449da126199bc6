// The attribute dictionary against its table, path resolution, and the
// dropping of the optional functions with what it does to the offsets of
// the persisted settings.
#include "httpsupport/apitree.h"
#include "httpsupport/attrs.h"
#include "httpsupport/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct DictRow {
    uint16_t cls;
    uint16_t id;
    const char *name;
    bool writable;
    uint16_t type;
};

// Every class in descriptor order.
const DictRow ROWS[] = {
    {0, 1, "productName", false, 1},
    {0, 2, "serialNumber", false, 1},
    {0, 3, "logicalName", true, 1},
    {0, 4, "productId", false, 2},
    {0, 5, "productRelease", false, 2},
    {0, 6, "firmwareRelease", false, 1},
    {0, 7, "persistentSettings", true, 3},
    {0, 8, "luminosity", true, 4},
    {0, 9, "beacon", true, 5},
    {0, 10, "upTime", false, 6},
    {0, 11, "usbCurrent", false, 7},
    {0, 12, "rebootCountdown", true, 8},
    {0, 13, "userVar", true, 8},
    {1, 14, "logicalName", true, 1},
    {1, 15, "advertisedValue", true, 9},
    {1, 16, "shutdownCountdown", true, 10},
    {2, 17, "logicalName", true, 1},
    {2, 15, "advertisedValue", true, 9},
    {2, 18, "readiness", false, 11},
    {2, 19, "macAddress", false, 12},
    {2, 20, "ipAddress", false, 13},
    {2, 21, "subnetMask", false, 13},
    {2, 22, "router", false, 13},
    {2, 23, "ipConfig", true, 14},
    {2, 24, "primaryDNS", true, 13},
    {2, 25, "secondaryDNS", true, 13},
    {2, 26, "ntpServer", true, 13},
    {2, 27, "userPassword", true, 15},
    {2, 28, "adminPassword", true, 16},
    {2, 29, "httpPort", true, 10},
    {2, 30, "httpsPort", true, 10},
    {2, 31, "defaultPage", true, 1},
    {2, 32, "discoverable", true, 17},
    {2, 33, "wwwWatchdogDelay", true, 10},
    {2, 34, "callbackUrl", true, 1},
    {2, 35, "callbackMethod", true, 18},
    {2, 36, "callbackEncoding", true, 19},
    {2, 37, "callbackCredentials", true, 20},
    {2, 38, "callbackInitialDelay", true, 10},
    {2, 39, "callbackSchedule", true, 21},
    {2, 40, "callbackMinDelay", true, 10},
    {2, 41, "callbackMaxDelay", true, 10},
    {2, 42, "poeCurrent", false, 7},
    {3, 14, "logicalName", true, 1},
    {3, 15, "advertisedValue", true, 9},
    {3, 43, "filesCount", false, 10},
    {3, 44, "freeSpace", false, 10},
    {4, 45, "serialNumber", false, 22},
    {4, 46, "logicalName", false, 22},
    {4, 47, "productName", false, 22},
    {4, 48, "productId", false, 2},
    {4, 49, "networkUrl", false, 23},
    {4, 50, "beacon", false, 5},
    {4, 51, "index", false, 8},
    {5, 52, "baseType", false, 24},
    {5, 53, "hardwareId", false, 25},
    {5, 46, "logicalName", false, 22},
    {5, 54, "advertisedValue", false, 26},
    {5, 51, "index", false, 8},
};

uint8_t referenceHash(const char *s)
{
    uint8_t h = uint8_t(s[0]);
    for (const char *p = s + 1; *p; p++)
        h = uint8_t(((h << 1) | (h >> 7)) ^ uint8_t(*p));
    return h;
}

} // namespace

TEST(AttrDictionary, EveryClassHoldsItsAttributesInOrderWithNamesTypesAndHashes)
{
    const uint16_t positions[] = {0, 27, 34, 89, 98, 113};
    for (int c = 0; c < ATTR_CLASS_COUNT; c++)
        EXPECT_EQ(AttrDictClassPos[c], positions[c]);
    uint16_t seen[ATTR_CLASS_COUNT] = {};
    for (const DictRow &r : ROWS) {
        SCOPED_TRACE(std::string(r.name) + " of class " + std::to_string(r.cls));
        uint16_t pos = AttrDictClassPos[r.cls];
        uint16_t n = seen[r.cls]++;
        ASSERT_EQ(DictClassAttr(pos, n), r.id);
        uint16_t count = DictClassAttr(pos, 0xFFFF);
        EXPECT_EQ(AttrDict[pos + 1 + count + n], referenceHash(r.name)); // the stored hash
        uint16_t type = 0;
        EXPECT_EQ(DictFindAttr(pos, r.name, &type), r.id);
        EXPECT_EQ(type, r.type);
        char name[32] = "";
        EXPECT_EQ(DictAttrName(r.id, name), uint16_t(r.type | (r.writable ? DICT_WRITABLE : 0)));
        EXPECT_STREQ(name, r.name);
        // The entry of id k sits at (k + 41) * 3 and points at the name.
        const uint8_t *e = AttrDict + (r.id + 41) * 3;
        EXPECT_STREQ(reinterpret_cast<const char *>(AttrDict + ((e[0] | e[1] << 8) & 0x7FFF)), r.name);
        EXPECT_EQ((e[1] & 0x80) != 0, r.writable);
    }
    for (int c = 0; c < ATTR_CLASS_COUNT; c++)
        EXPECT_EQ(DictClassAttr(AttrDictClassPos[c], 0xFFFF), seen[c]);
    // Ids sharing a name share its stored text.
    EXPECT_EQ(DictAttrNameText(3), DictAttrNameText(14));
    EXPECT_EQ(DictAttrNameText(14), DictAttrNameText(46));
    EXPECT_EQ(DictAttrNameText(2), DictAttrNameText(45));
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
