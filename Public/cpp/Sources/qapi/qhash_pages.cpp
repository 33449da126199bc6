// The white pages (one block per known device) and the yellow pages (one
// category block per function class, one block per function), with the
// device indexes and each device's function-index chain.
#include "qapi/qhash.h"

#include <cstring>

qLock qWhitePagesLock;
qLock qYellowPagesLock;

namespace {

constexpr const char *TAG = "qhash";
constexpr uint16_t NONE16 = 0xFFFF;
constexpr uint16_t EMPTY = uint16_t(Q_REF_EMPTY);
constexpr int MAX_HOLDS = 128;
constexpr int FUNCTION_INDEXES = 16;
constexpr uint8_t INDEX_UNKNOWN = 0x0F;
// No list can be longer than the number of blocks; a walk that gets that
// far is going round a broken link.
constexpr int MAX_WALK = 2 * Q_HASH_ENTRIES;

struct PagesState {
    qBlockRef whiteHead;    // devices in order of first registration
    qBlockRef categoryHead; // "Module" first
    qBlockRef pageByIndex[Q_DEVICE_INDEXES];
    qBlockRef chainByIndex[Q_DEVICE_INDEXES]; // first qFunctionIndexBlock
    uint8_t indexUsed[Q_DEVICE_INDEXES / 8];
    int freeHint; // lowest index that may be free
    uint8_t nextCategory;
    // These two live as long as the process, across library restarts.
    int32_t holdCount;
    int32_t purgePending;
};
PagesState pg;

void assertFailed(int line) { dbglogf(TAG, line, "ASSERT FAILED:%s:%d\n", TAG, line); }

// The block when it has that type, else null.
qBlock *typed(qBlockRef ref, uint8_t type)
{
    qBlock *b = qHashBlock(ref);
    return b && b->type == type ? b : nullptr;
}

bool isYellowPage(const qBlock *b) { return b && (b->type == Q_BLOCK_FUNCTION || b->type == Q_BLOCK_SENSOR); }

bool indexInUse(int i) { return pg.indexUsed[i >> 3] & (1u << (i & 7)); }
void setIndexUsed(int i, bool used)
{
    if (used)
        pg.indexUsed[i >> 3] |= uint8_t(1u << (i & 7));
    else
        pg.indexUsed[i >> 3] &= uint8_t(~(1u << (i & 7)));
}

// How a walk of a block list ended.
enum class WalkEnd {
    STOPPED,  // fn asked to stop
    END,      // the list's last link
    MISFIT,   // a block the list cannot hold
    TOO_LONG, // more blocks than any list has: a link going round
};

// Calls fn(ref, block) for each block of the list from head in order
// until fn returns true; the walk ends at a block that fits rejects (or a
// link to no block), and the caller decides whether that is reported. fn
// may free or unlink the block it is given: its link is read before the
// call. Under the list's pages lock.
template <class Fits, class Fn> WalkEnd walkBlocks(qBlockRef head, Fits fits, Fn fn)
{
    qBlockRef ref = head;
    for (int steps = 0; ref; steps++) {
        if (steps >= MAX_WALK)
            return WalkEnd::TOO_LONG;
        qBlock *b = qHashBlock(ref);
        if (!fits(b))
            return WalkEnd::MISFIT;
        qBlockRef next = b->next;
        if (fn(ref, b))
            return WalkEnd::STOPPED;
        ref = next;
    }
    return WalkEnd::END;
}

auto ofType(uint8_t type)
{
    return [type](const qBlock *b) { return b && b->type == type; };
}

bool anyBlock(const qBlock *b) { return b != nullptr; }

// A walk of a list of one block type: a block of another type ends it
// and is reported.
template <class Fn> void eachBlockOfType(qBlockRef head, uint8_t type, Fn fn)
{
    if (walkBlocks(head, ofType(type), fn) == WalkEnd::MISFIT)
        assertFailed(__LINE__);
}

template <class Fn> void eachWhitePage(Fn fn) { eachBlockOfType(pg.whiteHead, Q_BLOCK_WHITE_PAGE, fn); }

template <class Fn> void eachCategory(Fn fn) { eachBlockOfType(pg.categoryHead, Q_BLOCK_CATEGORY, fn); }

// The yellow pages of a category, of either kind.
template <class Fn> void eachEntry(qBlock *category, Fn fn)
{
    if (walkBlocks(category->cat.first, isYellowPage, fn) == WalkEnd::MISFIT)
        assertFailed(__LINE__);
}

qBlock *findWhitePage(uint16_t serial, qBlockRef *refOut = nullptr)
{
    qBlock *found = nullptr;
    eachWhitePage([&](qBlockRef ref, qBlock *b) {
        if (b->wp.serial != serial)
            return false;
        found = b;
        if (refOut)
            *refOut = ref;
        return true;
    });
    return found;
}

// Appends a block at the end of the list that starts at *head.
void appendToList(qBlockRef *head, qBlockRef ref)
{
    if (!*head) {
        *head = ref;
        return;
    }
    WalkEnd end = walkBlocks(*head, anyBlock, [ref](qBlockRef, qBlock *b) {
        if (b->next)
            return false;
        b->next = ref;
        return true;
    });
    // Only a broken link keeps the walk from the last block.
    if (end != WalkEnd::STOPPED)
        assertFailed(__LINE__);
}

// Frees a device's function-index chain. Under both page locks.
void freeChain(int index)
{
    qBlockRef head = pg.chainByIndex[index];
    pg.chainByIndex[index] = 0;
    // The walk has taken each block's link before it is freed.
    eachBlockOfType(head, Q_BLOCK_FUNCTION_INDEX, [](qBlockRef ref, qBlock *) {
        qHashFreeBlock(ref);
        return false;
    });
}

// Puts a yellow page into the device's function-index slot, growing the
// chain as needed. Under both page locks.
void linkFunctionIndex(int deviceIndex, qBlockRef page, int functionIndex)
{
    qBlockRef *link = &pg.chainByIndex[deviceIndex];
    qBlock *b = nullptr;
    for (int k = 0; k <= functionIndex / 6; k++) {
        if (!*link) {
            qBlockRef fresh = qHashAllocBlock();
            if (!fresh)
                return;
            qBlock *nb = qHashBlock(fresh);
            nb->info = 0;
            nb->type = Q_BLOCK_FUNCTION_INDEX;
            nb->next = 0;
            memset(nb->fib.slot, 0, sizeof nb->fib.slot);
            *link = fresh;
        }
        b = typed(*link, Q_BLOCK_FUNCTION_INDEX);
        if (!b) {
            assertFailed(__LINE__);
            return;
        }
        link = &b->next;
    }
    b->fib.slot[functionIndex % 6] = page;
}

// The yellow page in a device's function-index slot, or null.
qBlock *pageAtIndex(int deviceIndex, int functionIndex)
{
    if (deviceIndex < 0 || deviceIndex >= Q_DEVICE_INDEXES || functionIndex < 0 || functionIndex >= FUNCTION_INDEXES)
        return nullptr;
    // A chain too short or broken before the slot's block has no page there.
    int blocksBefore = functionIndex / 6;
    qBlock *b = nullptr;
    walkBlocks(pg.chainByIndex[deviceIndex], ofType(Q_BLOCK_FUNCTION_INDEX), [&](qBlockRef, qBlock *fib) {
        if (blocksBefore-- > 0)
            return false;
        b = fib;
        return true;
    });
    if (!b)
        return nullptr;
    qBlock *page = qHashBlock(b->fib.slot[functionIndex % 6]);
    return isYellowPage(page) ? page : nullptr;
}

// A device's functions may have been named before the device had a white
// page (its function names can come before its logical name); they get
// their slots once it has one. Under both page locks.
void relinkFunctions(uint16_t serial, int deviceIndex)
{
    eachCategory([&](qBlockRef, qBlock *cat) {
        eachEntry(cat, [&](qBlockRef ref, qBlock *e) {
            int fi = e->info & 0x0F;
            if (e->yp.serial == serial && fi != INDEX_UNKNOWN)
                linkFunctionIndex(deviceIndex, ref, fi);
            return false;
        });
        return false;
    });
}

void setDeviceSlot(int index, uint16_t serial, bool fresh)
{
    qApiContext *ctx = qApiCtx.load();
    if (!ctx)
        return;
    qLockGuard s(ctx->deviceSlotLock);
    if (fresh)
        ctx->deviceSlots[index] = qDeviceSlot{};
    ctx->deviceSlots[index].serial = qHashRef(serial);
}

int whiteIndexOf(uint16_t serial)
{
    qBlock *b = findWhitePage(serial);
    return b ? b->info : -1;
}

// Gives every page block back (a restart of the library).
void recyclePages()
{
    eachWhitePage([](qBlockRef ref, qBlock *) {
        qHashFreeBlock(ref);
        return false;
    });
    for (int i = 0; i < Q_DEVICE_INDEXES; i++)
        freeChain(i);
    eachCategory([](qBlockRef ref, qBlock *cat) {
        eachEntry(cat, [](qBlockRef e, qBlock *) {
            qHashFreeBlock(e);
            return false;
        });
        qHashFreeBlock(ref);
        return false;
    });
}

} // namespace

// ---------------------------------------------------------------- set-up

void qPagesSetup(bool again)
{
    if (!qWhitePagesLock)
        qLockCreate(&qWhitePagesLock);
    if (!qYellowPagesLock)
        qLockCreate(&qYellowPagesLock);
    if (again)
        recyclePages();
    pg.whiteHead = 0;
    pg.categoryHead = 0;
    memset(pg.pageByIndex, 0, sizeof pg.pageByIndex);
    memset(pg.chainByIndex, 0, sizeof pg.chainByIndex);
    memset(pg.indexUsed, 0, sizeof pg.indexUsed);
    pg.freeHint = 0;
    pg.nextCategory = 1;

    qBlockRef ref = qHashAllocBlock();
    if (qBlock *b = qHashBlock(ref)) {
        b->info = 0;
        b->type = Q_BLOCK_CATEGORY;
        b->next = 0;
        b->cat = qYellowCategory{uint16_t(Q_REF_MODULE_CLASS), 0, {}};
        pg.categoryHead = ref;
    }
}

void qPagesResetForTest() { pg = PagesState{}; }

void qPagesFreeLocks()
{
    qLockDelete(&qYellowPagesLock);
    qLockDelete(&qWhitePagesLock);
}

qBlockRef qWhitePagesFirst() { return pg.whiteHead; }

qBlockRef qYellowCategoriesFirst() { return pg.categoryHead; }

// ---------------------------------------------------------------- white pages

int qWhitePagesRegister(int deviceIndex, qHashRef serial, qHashRef logicalName, qHashRef productName,
                        uint16_t productId, qHashedUrl location, int beacon)
{
    if (!qHashRefValid(serial)) {
        assertFailed(__LINE__);
        return QERR_BAD_ARGUMENT;
    }
    qLockGuard w(qWhitePagesLock);
    if (location == -1)
        assertFailed(__LINE__);
    uint16_t ser = uint16_t(serial);
    qBlock *b = findWhitePage(ser);
    int result = 0;
    if (!b) {
        // Index 255 stands for "unknown" in compact notifications, so it is
        // never handed out; an explicit index already in use is refused
        // rather than shared, since the purge of either device would
        // clear the other's tables.
        if (deviceIndex == -1) {
            deviceIndex = pg.freeHint;
            if (deviceIndex >= Q_DEVICE_INDEX_LIMIT) {
                dbglogf(TAG, __LINE__, "no free device index for %.28s\n", qHashTextPointer(serial));
                return QERR_NO_RESOURCE;
            }
        } else if (deviceIndex < 0 || deviceIndex >= Q_DEVICE_INDEX_LIMIT) {
            assertFailed(__LINE__);
            return QERR_BAD_ARGUMENT;
        } else if (indexInUse(deviceIndex)) {
            assertFailed(__LINE__);
            return QERR_IN_USE;
        }
        qBlockRef ref = qHashAllocBlock();
        b = qHashBlock(ref);
        if (!b)
            return QERR_NO_RESOURCE;
        setIndexUsed(deviceIndex, true);
        if (deviceIndex == pg.freeHint) {
            while (pg.freeHint < Q_DEVICE_INDEX_LIMIT && indexInUse(pg.freeHint))
                pg.freeHint++;
        }
        setDeviceSlot(deviceIndex, ser, true);
        pg.pageByIndex[deviceIndex] = ref;
        b->info = uint8_t(deviceIndex);
        b->type = Q_BLOCK_WHITE_PAGE;
        b->next = 0;
        b->wp = qWhitePage{ser, EMPTY, EMPTY, 0, uint16_t(location), 0};
        appendToList(&pg.whiteHead, ref);
        {
            qLockGuard y(qYellowPagesLock);
            relinkFunctions(ser, deviceIndex);
        }
        result = Q_WP_REG_NEW;
    }
    if (logicalName != -1 && b->wp.logicalName != uint16_t(logicalName)) {
        b->wp.logicalName = uint16_t(logicalName);
        result |= Q_WP_REG_NAME;
    }
    if (productName != -1)
        b->wp.productName = uint16_t(productName);
    if (productId != 0)
        b->wp.productId = productId;
    b->wp.location = uint16_t(location);
    if (beacon >= 0) {
        uint16_t bit = beacon > 0 ? Q_WP_BEACON : 0;
        if ((b->wp.flags & Q_WP_BEACON) != bit) {
            b->wp.flags = uint16_t((b->wp.flags & ~Q_WP_BEACON) | bit);
            result |= Q_WP_REG_BEACON;
        }
    }
    b->wp.flags &= uint16_t(~Q_WP_REMOVAL_PENDING);
    return result;
}

qWhitePageMark qWhitePagesMarkRemoved(qHashRef serial)
{
    if (serial < 0)
        return Q_WP_MARK_UNKNOWN;
    qLockGuard w(qWhitePagesLock);
    qBlock *b = findWhitePage(uint16_t(serial));
    if (!b)
        return Q_WP_MARK_UNKNOWN;
    if (b->wp.flags & Q_WP_REMOVAL_PENDING)
        return Q_WP_MARK_ALREADY;
    b->wp.flags |= Q_WP_REMOVAL_PENDING;
    pg.purgePending = 1;
    return Q_WP_MARK_DONE;
}

void qWhitePagesHold()
{
    qLockGuard w(qWhitePagesLock);
    if (pg.holdCount >= MAX_HOLDS)
        assertFailed(__LINE__);
    pg.holdCount++;
}

void qWhitePagesRelease()
{
    qLockGuard w(qWhitePagesLock);
    if (pg.holdCount <= 0) {
        assertFailed(__LINE__);
        return;
    }
    if (--pg.holdCount == 0 && pg.purgePending) {
        pg.purgePending = 0;
        qWhitePagesPurge();
    }
}

void qWhitePagesPurge()
{
    qLockGuard w(qWhitePagesLock);
    qBlockRef prev = 0;
    eachWhitePage([&](qBlockRef ref, qBlock *b) {
        qBlockRef next = b->next;
        if (!(b->wp.flags & Q_WP_REMOVAL_PENDING)) {
            prev = ref;
            return false;
        }
        uint16_t serial = b->wp.serial;
        int index = b->info;
        {
            qLockGuard y(qYellowPagesLock);
            eachCategory([&](qBlockRef, qBlock *cat) {
                qBlockRef *link = &cat->cat.first;
                eachEntry(cat, [&](qBlockRef e, qBlock *page) {
                    if (page->yp.serial == serial) {
                        *link = page->next;
                        qHashFreeBlock(e);
                    } else {
                        link = &page->next;
                    }
                    return false;
                });
                return false;
            });
            if (pg.pageByIndex[index] == ref)
                freeChain(index);
            else
                assertFailed(__LINE__);
        }
        if (prev)
            qHashBlock(prev)->next = next;
        else
            pg.whiteHead = next;
        if (pg.pageByIndex[index] == ref) {
            pg.pageByIndex[index] = 0;
            if (index < pg.freeHint)
                pg.freeHint = index;
            setIndexUsed(index, false);
            setDeviceSlot(index, EMPTY, false);
        }
        qHashFreeBlock(ref);
        return false;
    });
}

uint16_t qWhitePageField(qBlockRef page, int selector)
{
    qLockGuard w(qWhitePagesLock);
    const qBlock *b = typed(page, Q_BLOCK_WHITE_PAGE);
    if (!b)
        return Q_WPF_NONE;
    switch (selector) {
    case Q_WPF_SERIAL:
        return b->wp.serial;
    case Q_WPF_LOGICAL_NAME:
        return b->wp.logicalName;
    case Q_WPF_PRODUCT_NAME:
        return b->wp.productName;
    case Q_WPF_PRODUCT_ID:
        return b->wp.productId;
    case Q_WPF_LOCATION:
        return b->wp.location;
    case Q_WPF_BEACON:
        return b->wp.flags & Q_WP_BEACON;
    case Q_WPF_DEVICE_INDEX:
        return b->info;
    default:
        return Q_WPF_NONE;
    }
}

int qWhitePageSerialAndName(qBlockRef page, char *buf20, qHashRef *logicalName)
{
    const qBlock *b = typed(page, Q_BLOCK_WHITE_PAGE);
    if (!b)
        return -1;
    if (buf20)
        qHashCopyTextZ(qHashRef(b->wp.serial), buf20, 20);
    if (logicalName)
        *logicalName = qHashRef(b->wp.logicalName);
    return 0;
}

void qWhitePageSerial(qBlockRef page, char *buf20)
{
    qLockGuard w(qWhitePagesLock);
    qWhitePageSerialAndName(page, buf20, nullptr);
}

void qWhitePageLogicalName(qBlockRef page, char *buf20)
{
    qLockGuard w(qWhitePagesLock);
    const qBlock *b = typed(page, Q_BLOCK_WHITE_PAGE);
    if (b && buf20)
        qHashCopyTextZ(qHashRef(b->wp.logicalName), buf20, 20);
}

int qWhitePagesIndexOf(qHashRef serial)
{
    if (serial < 0)
        return -1;
    qLockGuard w(qWhitePagesLock);
    return whiteIndexOf(uint16_t(serial));
}

qHashRef qWhitePagesResolve(qHashRef serialOrName)
{
    if (serialOrName < 0)
        return -1;
    uint16_t ref = uint16_t(serialOrName);
    qLockGuard w(qWhitePagesLock);
    int found = -1;
    eachWhitePage([&](qBlockRef, qBlock *b) {
        if (b->wp.serial == ref) {
            found = ref;
            return true;
        }
        // The empty text is every unnamed device's name, not a name.
        if (ref != EMPTY && b->wp.logicalName == ref)
            found = b->wp.serial;
        return false;
    });
    return qHashRef(found);
}

int qWhitePagesListByHub(qHashedUrl hubUrl, qHashRef *out, bool *more)
{
    if (more)
        *more = false;
    if (!out || !qHashRefValid(hubUrl))
        return 0;
    qLockGuard w(qWhitePagesLock);
    int n = 0;
    eachWhitePage([&](qBlockRef, qBlock *b) {
        if (!qHashUrlsShareHost(qHashedUrl(b->wp.location), hubUrl))
            return false;
        if (n == Q_LIST_BY_HUB_MAX) {
            if (more)
                *more = true;
            return true;
        }
        out[n++] = qHashRef(b->wp.serial);
        return false;
    });
    return n;
}

uint16_t qWhitePagesLocationOf(qHashRef serial)
{
    if (serial < 0)
        return NONE16;
    qLockGuard w(qWhitePagesLock);
    const qBlock *b = findWhitePage(uint16_t(serial));
    return b ? b->wp.location : NONE16;
}

int qWhitePagesRootUrl(qHashRef serial, char *serial20, char *path507)
{
    if (serial < 0)
        return -1;
    qLockGuard w(qWhitePagesLock);
    const qBlock *b = findWhitePage(uint16_t(serial));
    if (!b)
        return -1;
    qUrlFields rec;
    qHashUrlFields(qHashedUrl(b->wp.location), &rec);
    bool below = rec.path[0] != NONE16;
    qHashRef root = serial;
    if (rec.host == NONE16 && rec.domain == NONE16) {
        if (qHashRefValid(qHashRef(rec.port)))
            root = qHashRef(rec.port);
    } else if (below) {
        qUrlFields hub = rec;
        for (uint16_t &part : hub.path)
            part = NONE16;
        qHashedUrl hubLoc = qHashInternBytes(&hub, int(sizeof hub), 1);
        if (hubLoc < 0)
            return -1;
        root = -1;
        eachWhitePage([&](qBlockRef, qBlock *d) {
            if (d->wp.location != uint16_t(hubLoc))
                return false;
            root = qHashRef(d->wp.serial);
            return true;
        });
        if (root < 0)
            return -1;
    }
    if (serial20)
        qHashCopyTextZ(root, serial20, 20);
    if (path507) {
        size_t pos = 0;
        const char *lead = below ? "/bySerial/" : "/";
        pos = strlen(lead);
        memcpy(path507, lead, pos);
        for (uint16_t part : rec.path) {
            if (part == NONE16)
                break;
            size_t n = strnlen(qHashTextPointer(qHashRef(part)), 19);
            if (pos + n + 1 >= Q_ROOT_PATH_SIZE)
                break;
            memcpy(path507 + pos, qHashTextPointer(qHashRef(part)), n);
            pos += n;
            path507[pos++] = '/';
        }
        path507[pos] = 0;
    }
    return 0;
}

int qWhitePagesGetDevice(qHashRef serial, uint16_t *productId, char *productName28, char *serial20, char *logicalName20,
                         int *beacon)
{
    if (serial < 0)
        return -1;
    qLockGuard w(qWhitePagesLock);
    const qBlock *b = findWhitePage(uint16_t(serial));
    if (!b)
        return -1;
    if (productId)
        *productId = b->wp.productId;
    if (productName28)
        qHashCopyTextZ(qHashRef(b->wp.productName), productName28, 28);
    if (serial20)
        qHashCopyTextZ(qHashRef(b->wp.serial), serial20, 20);
    if (logicalName20)
        qHashCopyTextZ(qHashRef(b->wp.logicalName), logicalName20, 20);
    if (beacon)
        *beacon = b->wp.flags & Q_WP_BEACON;
    return 0;
}

// ---------------------------------------------------------------- yellow pages

int qYellowPagesRegister(qHashRef functionClass, qHashRef serial, qHashRef functionId, qHashRef logicalName,
                         int baseType, int functionIndex, const uint8_t *value6)
{
    if (!qHashRefValid(functionClass) || !qHashRefValid(serial) || !qHashRefValid(functionId)) {
        assertFailed(__LINE__);
        return 0;
    }
    uint16_t cls = uint16_t(functionClass), ser = uint16_t(serial), fid = uint16_t(functionId);
    // The white-pages lock is held throughout so that the device's index
    // and its chain cannot change under the registration.
    qLockGuard w(qWhitePagesLock);
    int deviceIndex = whiteIndexOf(ser);
    qLockGuard y(qYellowPagesLock);

    qBlock *cat = nullptr;
    eachCategory([&](qBlockRef, qBlock *c) {
        if (c->cat.functionClass != cls)
            return false;
        cat = c;
        return true;
    });
    if (!cat) {
        qBlockRef ref = qHashAllocBlock();
        cat = qHashBlock(ref);
        if (!cat)
            return 0;
        cat->info = pg.nextCategory++;
        cat->type = Q_BLOCK_CATEGORY;
        cat->next = 0;
        cat->cat = qYellowCategory{cls, 0, {}};
        appendToList(&pg.categoryHead, ref);
    }

    int result = 0;
    qBlock *page = nullptr;
    qBlockRef pageRef = 0;
    eachEntry(cat, [&](qBlockRef ref, qBlock *e) {
        if (e->yp.serial != ser || e->yp.functionId != fid)
            return false;
        page = e;
        pageRef = ref;
        return true;
    });
    if (!page) {
        pageRef = qHashAllocBlock();
        page = qHashBlock(pageRef);
        if (!page)
            return 0;
        page->info = INDEX_UNKNOWN;
        page->type = baseType == Q_YP_SENSOR ? Q_BLOCK_SENSOR : Q_BLOCK_FUNCTION;
        page->next = 0;
        page->yp = qYellowPage{ser, fid, EMPTY, {}};
        appendToList(&cat->cat.first, pageRef);
        result = 1;
    } else if (baseType == Q_YP_FUNCTION || baseType == Q_YP_SENSOR) {
        // A value can arrive before the function's name; the name then
        // brings the kind.
        page->type = baseType == Q_YP_SENSOR ? Q_BLOCK_SENSOR : Q_BLOCK_FUNCTION;
    }
    if (logicalName != -1 && page->yp.logicalName != uint16_t(logicalName)) {
        page->yp.logicalName = uint16_t(logicalName);
        result = 1;
    }
    if (cls == uint16_t(Q_REF_MODULE_CLASS))
        return result;

    bool indexGiven = functionIndex >= 0 && functionIndex < FUNCTION_INDEXES;
    if (indexGiven)
        page->info = uint8_t((page->info & 0xF0) | functionIndex);
    else
        functionIndex = page->info & 0x0F;
    // A function whose index was never given must not take slot 15 from
    // the function that really has it.
    if (deviceIndex >= 0 && (indexGiven || functionIndex != INDEX_UNKNOWN))
        linkFunctionIndex(deviceIndex, pageRef, functionIndex);

    if (value6 && memcmp(page->yp.value, value6, 6) != 0) {
        memcpy(page->yp.value, value6, 6);
        result = 1;
    }
    return result;
}

int qYellowPagesUpdateValue(int deviceIndex, uint8_t info, const uint8_t *value6, qFunctionHandle *handle)
{
    if (deviceIndex < 0 || deviceIndex >= Q_DEVICE_INDEXES)
        return 0;
    qLockGuard w(qWhitePagesLock);
    if (!pg.pageByIndex[deviceIndex])
        return 0;
    qLockGuard y(qYellowPagesLock);
    qBlock *page = pageAtIndex(deviceIndex, info & 0x0F);
    if (!page)
        return 0;
    int changed = 0;
    if (value6) {
        if (memcmp(page->yp.value, value6, 6) != 0 || page->info != info)
            changed = 1;
        memcpy(page->yp.value, value6, 6);
        page->info = info;
    }
    if (handle)
        *handle = qYellowPageHandle(page);
    return changed;
}

int qYellowPagesGet(int deviceIndex, int functionIndex, qHashRef *serial, qHashRef *deviceLogicalName,
                    qHashRef *functionId, qHashRef *functionLogicalName, uint8_t *info, uint8_t *value6)
{
    if (deviceIndex < 0 || deviceIndex >= Q_DEVICE_INDEXES)
        return -1;
    qLockGuard w(qWhitePagesLock);
    const qBlock *device = typed(pg.pageByIndex[deviceIndex], Q_BLOCK_WHITE_PAGE);
    if (!device)
        return -1;
    if (deviceLogicalName)
        *deviceLogicalName = qHashRef(device->wp.logicalName);
    qLockGuard y(qYellowPagesLock);
    const qBlock *page = pageAtIndex(deviceIndex, functionIndex);
    if (!page)
        return -1;
    if (serial)
        *serial = qHashRef(page->yp.serial);
    if (functionId)
        *functionId = qHashRef(page->yp.functionId);
    if (functionLogicalName)
        *functionLogicalName = qHashRef(page->yp.logicalName);
    if (info)
        *info = page->info;
    if (value6)
        memcpy(value6, page->yp.value, 6);
    return 0;
}

qYellowKind qYellowPageKind(qBlockRef block)
{
    qLockGuard y(qYellowPagesLock);
    const qBlock *b = qHashBlock(block);
    if (!isYellowPage(b))
        return Q_YP_NO_PAGE;
    return b->type == Q_BLOCK_SENSOR ? Q_YP_SENSOR : Q_YP_FUNCTION;
}

int qYellowPagesListFunctions(qHashRef serial, int *size)
{
    qLockGuard y(qYellowPagesLock);
    int count = 0;
    eachCategory([&](qBlockRef, qBlock *cat) {
        if (cat->cat.functionClass == uint16_t(Q_REF_MODULE_CLASS))
            return false;
        eachEntry(cat, [&](qBlockRef, qBlock *e) {
            if (serial == -1 || e->yp.serial == uint16_t(serial))
                count++;
            return false;
        });
        return false;
    });
    if (size)
        *size = 4 * count;
    return 0;
}
