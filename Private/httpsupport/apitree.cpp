/*
 * Answers three kinds of lookup over static data: attribute ids and names in the constant byte
 * dictionary, own functions in a linked chain, and URL paths in a tree of nodes. Resolving a path
 * walks the tree to a node, takes the dictionary position of that node's class and searches the
 * class for the remaining text. The function nodes are linked twice, by next and child for the
 * tree and by nextOwn for the chain, so dropping one must unlink it from both. Changes are
 * recorded as node flags plus bits in pendingOwnNotifications.
 */
#include "httpsupport/apitree.h"

#include "httpsupport/attrs.h"
#include "httpsupport/testseams.h"
#include "qapi/qbytes.h"

#include <cstdio>
#include <cstring>

// Raised here by the own attributes, emitted by the notification stream
// above: defined in this layer so that the /api tree links on its own.
std::atomic<uint8_t> pendingOwnNotifications{0};

// ---------------------------------------------------------------- dictionary

namespace {

const uint8_t *dictEntry(uint16_t id) { return AttrDict + DictEntryPos(id); }
const char *dictName(uint16_t id)
{
    const uint8_t *e = dictEntry(id);
    return reinterpret_cast<const char *>(AttrDict + (le16(e) & 0x7FFF));
}

} // namespace

uint16_t DictClassAttr(uint16_t position, uint16_t n)
{
    if (position >= AttrDictSize)
        return 0;
    uint8_t count = AttrDict[position];
    if (n == 0xFFFF)
        return count;
    // Ids start at 1, so the 0 returned for an n past the end cannot be mistaken for an attribute.
    return n < count ? AttrDict[size_t(position) + 1 + n] : 0;
}

uint16_t DictFindAttr(uint16_t position, const char *name, uint16_t *type)
{
    if (position >= AttrDictSize || !name)
        return DICT_NONE;
    uint8_t count = AttrDict[position];
    // Comparing the one-byte hash first skips names whose hash differs without touching their
    // text; two names can share a hash, so the characters are still compared below.
    uint8_t h = DictNameHash(name);
    for (size_t i = 0; i < count; i++) {
        if (AttrDict[size_t(position) + 1 + count + i] != h)
            continue;
        uint16_t id = AttrDict[size_t(position) + 1 + i];
        const char *stored = dictName(id);
        size_t j = 0;
        while (stored[j] && stored[j] == name[j])
            j++;
        // Both ends must agree: for the stored name beacon, the text beacon.json matches because
        // '.' ends a name, while beacons goes on with a name character and does not.
        if (stored[j] == 0 && !DictNameChar(name[j])) {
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
    // Bit 15 of the little-endian word sits in its second byte as 0x80. The module's logicalName,
    // type 1 and writable, gives 0x4001.
    return uint16_t(e[2] | ((e[1] & 0x80) ? DICT_WRITABLE : 0));
}

const char *DictAttrNameText(uint16_t id) { return id >= 1 && id <= ATTR_ID_MAX ? dictName(id) : nullptr; }

// ---------------------------------------------------------------- tree

namespace {
constexpr uint16_t persist(uint16_t bytes) { return uint16_t(bytes << API_PERSIST_SHIFT); }
ApiNode devEntryNode = {nullptr, "devEntry", API_FOLDER, nullptr, &apiByNameNode, {.none = nullptr}};
} // namespace

ApiNode apiRootNode = {&apiByNameNode, "api", API_FOLDER, nullptr, nullptr, {.child = &apiModuleNode}};
ApiNode apiModuleNode = {&apiOsControlNode, "module",     persist(sizeof(ModulePersist)),
                         &apiFilesNode,     &apiRootNode, {.block = &moduleAttrs.hdr}};
ApiNode apiOsControlNode = {&apiNetworkNode, "osControl",  persist(sizeof(NamePersist)),
                            nullptr,         &apiRootNode, {.block = &osControlAttrs.hdr}};
ApiNode apiNetworkNode = {&apiFilesNode,     "network",    persist(sizeof(NetworkPersist)),
                          &apiOsControlNode, &apiRootNode, {.block = &networkAttrs.hdr}};
ApiNode apiFilesNode = {&apiServicesNode, "files",      persist(sizeof(NamePersist)),
                        &apiNetworkNode,  &apiRootNode, {.block = &filesAttrs.hdr}};
ApiNode apiServicesNode = {nullptr, "services", API_FOLDER, nullptr, &apiRootNode, {.child = &apiWhitePagesNode}};
ApiNode apiWhitePagesNode = {
    &apiYellowPagesNode, "whitePages", API_LIST, nullptr, &apiServicesNode, {.block = &whitePageEntryBlock}};
ApiNode apiYellowPagesNode = {nullptr, "yellowPages",    API_FOLDER | API_LIST,
                              nullptr, &apiServicesNode, {.child = &apiYpEntryNode}};
ApiNode apiYpEntryNode = {nullptr, "ypEntry", 0, nullptr, &apiYellowPagesNode, {.block = &yellowPageEntryBlock}};
ApiNode apiByNameNode = {&apiBySerialNode, "byName", API_FOLDER | API_LIST, nullptr, nullptr, {.child = &devEntryNode}};
ApiNode apiBySerialNode = {nullptr, "bySerial", API_FOLDER | API_LIST, nullptr, nullptr, {.none = nullptr}};

namespace {
// The tree as the program starts with it, for ApiTreeResetForTest.
ApiNode *const treeNodes[] = {&devEntryNode,       &apiRootNode,    &apiModuleNode,   &apiOsControlNode,
                              &apiNetworkNode,     &apiFilesNode,   &apiServicesNode, &apiWhitePagesNode,
                              &apiYellowPagesNode, &apiYpEntryNode, &apiByNameNode,   &apiBySerialNode};
constexpr size_t TREE_NODES = sizeof treeNodes / sizeof treeNodes[0];
// Must list the nodes in the same order as treeNodes, since the reset copies by index. The copies
// hold the links too, so a reset also puts back functions that were removed.
const ApiNode initialTree[TREE_NODES] = {devEntryNode,       apiRootNode,    apiModuleNode,   apiOsControlNode,
                                         apiNetworkNode,     apiFilesNode,   apiServicesNode, apiWhitePagesNode,
                                         apiYellowPagesNode, apiYpEntryNode, apiByNameNode,   apiBySerialNode};
} // namespace

void ApiTreeResetForTest()
{
    for (size_t i = 0; i < TREE_NODES; i++)
        *treeNodes[i] = initialTree[i];
    pendingOwnNotifications = 0;
}

bool ApiIsFunction(const ApiNode *node)
{
    // Folders must be ruled out before block is read, because child shares its storage. ypEntry
    // has neither flag, so the class id test is what excludes it.
    return node && !(node->flags & (API_FOLDER | API_LIST)) && node->block && node->block->classId <= ATTR_CLASS_FILES;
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
    // A plain list passes here although ApiIsFunction refuses it: whitePages has no folder flag
    // and gets position 98, the class of its entries.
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
        // The character after the name must end the path part, so networkX does not match network.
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
            // There is no way back up: once a folder's name has matched, the search fails if none
            // of its children match, whatever siblings follow the folder.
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
    // With api/network/callbackUrl the text left is callbackUrl and its id is 34, so the high byte
    // is 0 and the result is 0x0001.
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
    // A function dropped from the chain is not found, so it raises no notification.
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
    // The text buffer is zero-filled, so the bytes after the digits compare equal to the padding
    // stored last time; a count of 7 is one digit followed by zeros.
    if (memcmp(text, filesAttrs.value, ADV_VALUE_SIZE) == 0)
        return 0;
    // While files is hidden the stored value stays as it was, and the difference is picked up by
    // the first call after it is shown again.
    if (moduleAttrs.p.hiddenMask & (1u << ATTR_CLASS_FILES))
        return 0;
    memcpy(filesAttrs.value, text, ADV_VALUE_SIZE);
    // Clearing the kind bit makes getAdvertisedValue report kind 0 for these bytes.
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
        // Working on the address of the link lets the first and later entries be unlinked alike.
        // An id that was already removed is not found, and the call still returns 0.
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
