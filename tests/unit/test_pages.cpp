// The white and yellow pages: registration, removal through holds and the
// deferred purge, device indexes, categories, published values, and walks
// from a second thread under the pages' locks.
#include "platform/os_thread.h"
#include "qhash_fixture.h"

#include <atomic>
#include <functional>
#include <map>

using namespace qhashtest;

namespace {

// Registers devices and functions through the public calls, then checks result codes, list order
// and raw blocks. White pages form one list of device blocks; yellow pages form a list of
// categories, each heading its own list of function entries. The lists end at reference 0 and are
// followed with qHashBlockAdvance. Removal takes two steps: a page is marked, and the release that
// brings the hold count to zero purges it from both pages. The last test repeats this while a
// second thread walks the lists.
class Pages : public HashFixture {
protected:
    // A USB-style device: reached through its own local-device record.
    int addDevice(const char *serial, int index = -1, const char *name = nullptr)
    {
        // A name, product or beacon of -1 and a product id of 0 mean "not given". Calling this
        // again for a known device therefore returns 0 unless a different name is passed, and a
        // new device returns 3.
        qHashRef s = ref(serial);
        return qWhitePagesRegister(index, s, name ? ref(name) : -1, -1, 0, qHashLocalUrl(uint16_t(s)), -1);
    }
    int addFunction(const char *serial, const char *cls, const char *fid, int baseType, int index,
                    const uint8_t *value = nullptr, const char *name = nullptr)
    {
        // Returns 1 when the entry is new or its name or value changed, otherwise 0. A null value
        // leaves the stored one as it is.
        return qYellowPagesRegister(ref(cls), ref(serial), ref(fid), name ? ref(name) : -1, baseType, index, value);
    }
    void removeDevice(const char *serial)
    {
        // The mark is made under a hold, so the purge runs in the release below. The device is
        // gone on return only if the caller keeps no hold of its own. The expected 1 also requires
        // a known device that is not yet marked.
        qWhitePagesHold();
        EXPECT_EQ(qWhitePagesMarkRemoved(ref(serial)), 1);
        qWhitePagesRelease();
    }
    int indexOf(const char *serial) { return qWhitePagesIndexOf(ref(serial)); }
    qBlockRef pageOf(const char *serial)
    {
        // Blocks store serials in 16 bits, so the reference is narrowed before comparing. The 0
        // returned for no match is the same value that ends the list.
        for (qBlockRef r = qWhitePagesFirst(); r; r = qHashBlockAdvance(r, 1))
            if (qHashBlock(r)->wp.serial == uint16_t(ref(serial)))
                return r;
        return 0;
    }
    // Serials of the white pages in list order.
    std::vector<std::string> whiteList()
    {
        std::vector<std::string> out;
        for (qBlockRef r = qWhitePagesFirst(); r; r = qHashBlockAdvance(r, 1))
            out.push_back(text(qHashRef(qHashBlock(r)->wp.serial)));
        return out;
    }
    // "Class:serial/fid" of every yellow page, categories in list order.
    std::vector<std::string> yellowList()
    {
        // A category gives a line such as "Temperature#1", where the number is its info byte. Each
        // of its entries follows, indented by two spaces, as in "  DEV-B/temperature".
        std::vector<std::string> out;
        for (qBlockRef c = qYellowCategoriesFirst(); c; c = qHashBlockAdvance(c, 1)) {
            const qBlock *cat = qHashBlock(c);
            out.push_back(text(qHashRef(cat->cat.functionClass)) + "#" + std::to_string(cat->info));
            for (qBlockRef e = cat->cat.first; e; e = qHashBlockAdvance(e, 1)) {
                const qBlock *p = qHashBlock(e);
                out.push_back("  " + text(qHashRef(p->yp.serial)) + "/" + text(qHashRef(p->yp.functionId)));
            }
        }
        return out;
    }
    qHashRef slotSerial(int index)
    {
        // The slot table has its own lock, separate from those of the pages. An empty slot reads
        // 255. The index is used unchecked, so it must lie within the table.
        qLockEnter(&ctx->deviceSlotLock);
        qHashRef s = ctx->deviceSlots[index].serial;
        qLockLeave(&ctx->deviceSlotLock);
        return s;
    }
};

// Published values are six bytes wide: short text such as "12.5" or "13", filled up with zeros.
const uint8_t V1[6] = {'1', '2', '.', '5', 0, 0};
const uint8_t V2[6] = {'1', '3', 0, 0, 0, 0};

} // namespace

TEST_F(Pages, IndexesAreTheLowestFreeAndReusedAfterThePurge)
{
    // The result is a bit mask, 1 for the name and 2 for the beacon; a new device reports both,
    // hence 3.
    EXPECT_EQ(addDevice("DEV-A"), 3);
    EXPECT_EQ(addDevice("DEV-B"), 3);
    EXPECT_EQ(addDevice("DEV-C"), 3);
    EXPECT_EQ(indexOf("DEV-A"), 0);
    EXPECT_EQ(indexOf("DEV-B"), 1);
    EXPECT_EQ(indexOf("DEV-C"), 2);
    EXPECT_EQ(slotSerial(1), ref("DEV-B"));

    ctx->deviceSlots[0].flags = 7; // a stale log pull on the old holder
    removeDevice("DEV-A");
    removeDevice("DEV-B");
    EXPECT_EQ(indexOf("DEV-A"), -1);
    EXPECT_EQ(slotSerial(0), 255);
    EXPECT_EQ(slotSerial(1), 255);
    EXPECT_EQ(whiteList(), (std::vector<std::string>{"DEV-C"}));

    // Indexes 0 and 1 are free again and DEV-C still holds 2, so the three newcomers get 0, 1 and
    // 3. List order does not follow the index: pages are appended, which puts DEV-D behind DEV-C.
    EXPECT_EQ(addDevice("DEV-D"), 3);
    EXPECT_EQ(addDevice("DEV-E"), 3);
    EXPECT_EQ(addDevice("DEV-F"), 3);
    EXPECT_EQ(indexOf("DEV-D"), 0);
    EXPECT_EQ(indexOf("DEV-E"), 1);
    EXPECT_EQ(indexOf("DEV-F"), 3);
    EXPECT_EQ(slotSerial(0), ref("DEV-D"));
    EXPECT_EQ(ctx->deviceSlots[0].flags, 0u); // the slot starts afresh
    EXPECT_EQ(whiteList(), (std::vector<std::string>{"DEV-C", "DEV-D", "DEV-E", "DEV-F"}));
}

TEST_F(Pages, ReRegisteringReportsOnlyWhatChanged)
{
    qHashRef s = ref("DEV-A");
    qHashedUrl loc = qHashLocalUrl(uint16_t(s));
    ASSERT_EQ(qWhitePagesRegister(-1, s, ref("kitchen"), ref("Thermo"), 42, loc, 1), 3);
    // The steps build on each other, starting from name "kitchen" and beacon 1, so their order
    // matters. Passing -1 leaves a field alone, while 255 clears the name. "name and beacon"
    // changes both and gives 1 + 2 = 3; its beacon of 5 is read back below as 1.
    const struct {
        const char *what;
        int index;
        qHashRef name;
        int beacon;
        int result;
    } steps[] = {
        {"same again", 7, ref("kitchen"), 1, 0}, {"name not given", -1, -1, -1, 0},
        {"new name", -1, ref("cellar"), -1, 1},  {"beacon off", -1, -1, 0, 2},
        {"beacon off again", -1, -1, 0, 0},      {"name and beacon", -1, ref("attic"), 5, 3},
        {"name cleared", -1, 255, -1, 1},
    };
    for (const auto &st : steps)
        EXPECT_EQ(qWhitePagesRegister(st.index, s, st.name, -1, 0, loc, st.beacon), st.result) << st.what;
    EXPECT_EQ(qWhitePagesIndexOf(s), 0); // the index argument is ignored for a known device

    uint16_t pid = 0;
    char pname[28], serial[20], lname[20];
    int beacon = -1;
    ASSERT_EQ(qWhitePagesGetDevice(s, &pid, pname, serial, lname, &beacon), 0);
    EXPECT_EQ(pid, 42); // product id 0 and name -1 keep what was stored
    EXPECT_STREQ(pname, "Thermo");
    EXPECT_STREQ(serial, "DEV-A");
    EXPECT_STREQ(lname, "");
    EXPECT_EQ(beacon, 1);
    EXPECT_EQ(qWhitePagesGetDevice(ref("nobody"), nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(Pages, RemovalWaitsForTheLastHold)
{
    ASSERT_EQ(addDevice("DEV-A"), 3);
    ASSERT_EQ(addDevice("DEV-B"), 3);
    addFunction("DEV-A", "Temperature", "temperature", 1, 7, V1);
    addFunction("DEV-A", "Relay", "relay1", 0, 15);
    addFunction("DEV-B", "Temperature", "temperature", 1, 0);
    addFunction("DEV-A", "Module", "module", 0, -1);
    // Taken after the last name and page exist, so that registering DEV-A again later can be
    // compared with it. A block lost in the purge would have to be replaced from the free entries
    // and lower the count.
    int entriesBefore = qHashFreeEntries();

    qWhitePagesHold(); // a reader keeps block references
    // With two holds the first release leaves one, so the marked device has to stay readable. Only
    // the second release reaches zero and purges.
    qWhitePagesHold();
    EXPECT_EQ(qWhitePagesMarkRemoved(ref("DEV-A")), 1);
    EXPECT_EQ(qWhitePagesMarkRemoved(ref("DEV-A")), 0); // reported once
    EXPECT_EQ(qWhitePagesMarkRemoved(ref("nobody")), -1);
    qWhitePagesRelease();
    // Still readable, marked, in both pages.
    EXPECT_EQ(indexOf("DEV-A"), 0);
    EXPECT_EQ(qHashBlock(pageOf("DEV-A"))->wp.flags & Q_WP_REMOVAL_PENDING, Q_WP_REMOVAL_PENDING);
    qHashRef fid = -1;
    EXPECT_EQ(qYellowPagesGet(0, 7, nullptr, nullptr, &fid, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(fid, ref("temperature"));
    qWhitePagesRelease();

    EXPECT_EQ(indexOf("DEV-A"), -1);
    EXPECT_EQ(qYellowPagesGet(0, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(whiteList(), (std::vector<std::string>{"DEV-B"}));
    // Module leads although it was registered last here, and its category stays listed with no
    // entries. The entry of DEV-B survives in the same chain from which that of DEV-A was taken.
    EXPECT_EQ(yellowList(), (std::vector<std::string>{"Module#0", "Temperature#1", "  DEV-B/temperature",
                                                      "Relay#2"})); // categories stay

    // Every block came back: the same device again takes no new entry.
    ASSERT_EQ(addDevice("DEV-A"), 3);
    addFunction("DEV-A", "Temperature", "temperature", 1, 7, V1);
    addFunction("DEV-A", "Relay", "relay1", 0, 15);
    addFunction("DEV-A", "Module", "module", 0, -1);
    EXPECT_EQ(qHashFreeEntries(), entriesBefore);
    EXPECT_EQ(indexOf("DEV-A"), 0);
}

TEST_F(Pages, RegisteringAgainRevivesADeviceMarkedRemoved)
{
    ASSERT_EQ(addDevice("DEV-A"), 3);
    // The device is marked and registered again inside one hold, so the release that would have
    // purged it finds the mark cleared.
    qWhitePagesHold();
    qWhitePagesMarkRemoved(ref("DEV-A"));
    EXPECT_EQ(addDevice("DEV-A"), 0); // beacon -1: kept, removal cleared
    qWhitePagesRelease();
    EXPECT_EQ(indexOf("DEV-A"), 0);
    EXPECT_EQ(qHashBlock(pageOf("DEV-A"))->wp.flags, 0);
    // The pending purge was spent; a later removal still works.
    removeDevice("DEV-A");
    EXPECT_EQ(indexOf("DEV-A"), -1);
}

TEST_F(Pages, UnbalancedHoldsAreReported)
{
    ASSERT_EQ(addDevice("DEV-A"), 3);
    // A release without a hold is reported and leaves the count at zero, so the hold and release
    // pair in removeDevice still reaches zero and purges.
    qWhitePagesRelease(); // no hold
    EXPECT_EQ(logCount("ASSERT FAILED:qhash:"), 1);
    removeDevice("DEV-A"); // the count did not go below zero
    EXPECT_EQ(indexOf("DEV-A"), -1);

    // The 129 holds add a single report, bringing the total to 2, yet they all count. After 128
    // releases one hold remains and DEV-B is still listed; one more release removes it.
    for (int i = 0; i < 129; i++)
        qWhitePagesHold();
    EXPECT_EQ(logCount("ASSERT FAILED:qhash:"), 2);
    ASSERT_EQ(addDevice("DEV-B"), 3);
    qWhitePagesMarkRemoved(ref("DEV-B"));
    for (int i = 0; i < 128; i++)
        qWhitePagesRelease();
    EXPECT_EQ(indexOf("DEV-B"), 0); // the 129th hold was counted
    qWhitePagesRelease();
    EXPECT_EQ(indexOf("DEV-B"), -1);
}

// A link that leads to no block ends every walk over it with a report,
// and no walk goes past it: what lies behind stays out of reach, also for
// appending and the purge.
TEST_F(Pages, ABrokenLinkEndsTheWalksOverIt)
{
    ASSERT_EQ(addDevice("DEV-A"), 3);
    ASSERT_EQ(addDevice("DEV-B"), 3);
    EXPECT_EQ(addFunction("DEV-A", "Led", "led1", 0, 7), 1);
    EXPECT_EQ(addFunction("DEV-B", "Led", "led2", 0, 1), 1);
    constexpr qBlockRef NO_BLOCK = 0xFFFE;
    qBlock *a = qHashBlock(pageOf("DEV-A"));
    ASSERT_NE(a, nullptr);
    // DEV-A is the first page, so this cuts off DEV-B: its block still exists, but no walk from
    // the head can reach it.
    a->next = NO_BLOCK;

    // The steps share the damaged list and run in order. The last one removes DEV-A, the page
    // carrying the bad link, so it has to stay last.
    struct Step {
        const char *what;
        std::function<void()> run;
        int reports; // "ASSERT FAILED" lines it adds
    } steps[] = {
        {"a lookup behind the link finds nothing", [&] { EXPECT_EQ(indexOf("DEV-B"), -1); }, 1},
        {"a lookup before it still finds its page", [&] { EXPECT_EQ(indexOf("DEV-A"), 0); }, 0},
        {"appending cannot reach the end (the lookup, then the append)", [&] { addDevice("DEV-C"); }, 2},
        {"the purge frees the page before the link, then stops at it",
         [&] {
             // Marking finds DEV-A before the bad link and reports nothing. The one report comes
             // from the purge in the release, which frees that page and then meets the link.
             qWhitePagesHold();
             EXPECT_EQ(qWhitePagesMarkRemoved(ref("DEV-A")), 1);
             qWhitePagesRelease();
         },
         1},
    };
    for (const Step &st : steps) {
        // The log count grows through the whole test, so each step is judged by the difference it
        // makes.
        int before = logCount("ASSERT FAILED:qhash:");
        st.run();
        int added = logCount("ASSERT FAILED:qhash:") - before;
        EXPECT_EQ(added, st.reports) << st.what;
    }
    EXPECT_EQ(indexOf("DEV-A"), -1);
    EXPECT_EQ(qYellowPagesGet(0, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(Pages, IndexLimitsAndRefusals)
{
    // 255 means "unknown" in compact notifications: only 0..254 are given.
    char serial[20];
    // Automatic indexes are handed out from the lowest up, so DEV-000 gets 0 and DEV-254 gets 254,
    // which uses up the range.
    for (int i = 0; i < 255; i++) {
        snprintf(serial, sizeof serial, "DEV-%03d", i);
        ASSERT_EQ(addDevice(serial), 3) << i;
    }
    EXPECT_EQ(indexOf("DEV-254"), 254);
    EXPECT_EQ(addDevice("ONE-TOO-MANY"), QERR_NO_RESOURCE);
    EXPECT_EQ(indexOf("ONE-TOO-MANY"), -1);
    EXPECT_EQ(logCount("no free device index for ONE-TOO-MANY"), 1);
    EXPECT_EQ(addDevice("DEV-007"), 0); // known devices still update

    // Frees index 100, so the refusals that follow are due to the index asked for and not to a
    // full range. It is also the slot that EXPLICIT gets in the end.
    removeDevice("DEV-100");
    EXPECT_EQ(addDevice("EXPLICIT", 255), QERR_BAD_ARGUMENT);
    // Only -1 asks for an automatic index; other negative values are refused like 255.
    EXPECT_EQ(addDevice("EXPLICIT", -2), QERR_BAD_ARGUMENT);
    EXPECT_EQ(addDevice("EXPLICIT", 7), QERR_IN_USE);
    EXPECT_EQ(indexOf("DEV-007"), 7); // the holder is untouched
    EXPECT_EQ(slotSerial(7), ref("DEV-007"));
    EXPECT_EQ(addDevice("EXPLICIT", 100), 3);
    EXPECT_EQ(indexOf("EXPLICIT"), 100);

    // A serial of -1 is refused before anything is stored, since a page cannot exist without one.
    EXPECT_EQ(qWhitePagesRegister(-1, -1, -1, -1, 0, qHashLocalUrl(1), 0), QERR_BAD_ARGUMENT);
}

TEST_F(Pages, AnExplicitIndexLeavesTheHintAlone)
{
    // With 0 and 5 taken explicitly, the automatic devices get 1, 2, 3 and 4, and DEV-E skips to
    // 6. If an explicit index moved the starting point of the search, DEV-A would land on 6
    // instead of 1.
    EXPECT_EQ(addDevice("HUB", 0), 3); // the hub's own device takes 0
    EXPECT_EQ(addDevice("FAR", 5), 3);
    EXPECT_EQ(addDevice("DEV-A"), 3);
    EXPECT_EQ(indexOf("DEV-A"), 1);
    for (const char *s : {"DEV-B", "DEV-C", "DEV-D", "DEV-E"})
        addDevice(s);
    EXPECT_EQ(indexOf("DEV-D"), 4);
    EXPECT_EQ(indexOf("DEV-E"), 6);
}

TEST_F(Pages, FunctionIndexesReachTheirYellowPages)
{
    ASSERT_EQ(addDevice("DEV-A", -1, "kitchen"), 3);
    EXPECT_EQ(addFunction("DEV-A", "Temperature", "temperature", 1, 7, nullptr, "t-out"), 1);
    EXPECT_EQ(addFunction("DEV-A", "Led", "led1", 0, 0), 1);
    EXPECT_EQ(addFunction("DEV-A", "Led", "led2", 0, 12), 1);

    // The outputs start with values the call must replace. The 9 in value, for one, has to become
    // 0, because the function was registered without a value.
    qHashRef serial = -1, dname = -1, fid = -1, fname = -1;
    uint8_t info = 0, value[6] = {9};
    ASSERT_EQ(qYellowPagesGet(0, 7, &serial, &dname, &fid, &fname, &info, value), 0);
    EXPECT_EQ(serial, ref("DEV-A"));
    EXPECT_EQ(dname, ref("kitchen"));
    EXPECT_EQ(fid, ref("temperature"));
    EXPECT_EQ(fname, ref("t-out"));
    // The low four bits of the info byte hold the function index, here 7; the bits above them
    // describe how the value is encoded.
    EXPECT_EQ(info, 0x07);
    EXPECT_EQ(value[0], 0);
    EXPECT_EQ(qYellowPagesGet(0, 0, nullptr, nullptr, &fid, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(fid, ref("led1"));
    EXPECT_EQ(qYellowPagesGet(0, 12, nullptr, nullptr, &fid, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(fid, ref("led2"));

    // An empty slot or a missing function: the device's name still comes.
    dname = -1;
    EXPECT_EQ(qYellowPagesGet(0, 6, nullptr, &dname, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(dname, ref("kitchen"));
    // Function 16 and -1 lie outside the slots 0 to 15, and slot 15 is valid but empty. Device 1
    // is not registered and 255 means unknown. Device 256 would turn into device 0 if it were cut
    // to eight bits.
    const int missing[][2] = {{0, 16}, {0, -1}, {0, 15}, {1, 0}, {255, 0}, {-1, 0}, {256, 0}};
    for (const auto &m : missing)
        EXPECT_EQ(qYellowPagesGet(m[0], m[1], nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1)
            << m[0] << "/" << m[1];

    // A new index moves the function to the new slot; the old one is
    // overwritten only when another function takes it.
    addFunction("DEV-A", "Led", "led1", 0, 3);
    EXPECT_EQ(qYellowPagesGet(0, 3, nullptr, nullptr, &fid, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(fid, ref("led1"));
}

TEST_F(Pages, ModuleEntriesTakeNoIndexOrValue)
{
    ASSERT_EQ(addDevice("DEV-A"), 3);
    EXPECT_EQ(addFunction("DEV-A", "Module", "module", 0, 3, V1, "kitchen"), 1);
    // The value differs from the first call but a module entry stores none, so nothing has changed
    // and the result is 0.
    EXPECT_EQ(addFunction("DEV-A", "Module", "module", 0, 3, V2, "kitchen"), 0);
    EXPECT_EQ(qYellowPagesGet(0, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    const qBlock *module = qHashBlock(qYellowCategoriesFirst());
    const qBlock *entry = qHashBlock(module->cat.first);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, Q_BLOCK_FUNCTION);
    // Function index 15 in the low bits means "no index" here; the 3 passed in was ignored.
    EXPECT_EQ(entry->info, 0x0F);
    EXPECT_EQ(entry->yp.logicalName, uint16_t(ref("kitchen")));
    EXPECT_EQ(memcmp(entry->yp.value, "\0\0\0\0\0\0", 6), 0);
    // A handle packs the serial's reference into the low 16 bits and the function id's reference
    // into the high 16. 163 is the reference of "module".
    EXPECT_EQ(qYellowPageHandle(entry), int(uint16_t(ref("DEV-A")) | 163 << 16));
}

TEST_F(Pages, CategoriesAndEntriesKeepTheOrderOfFirstRegistration)
{
    addDevice("DEV-A");
    addDevice("DEV-B");
    addFunction("DEV-B", "Temperature", "temperature", 1, 1);
    addFunction("DEV-A", "Relay", "relay1", 0, 1);
    addFunction("DEV-A", "Temperature", "temperature", 1, 2);
    addFunction("DEV-A", "Module", "module", 0, -1);
    addFunction("DEV-B", "Module", "module", 0, -1);
    addFunction("DEV-B", "Temperature", "temperature", 1, 1); // again: no new entry
    EXPECT_EQ(yellowList(),
              (std::vector<std::string>{"Module#0", "  DEV-A/module", "  DEV-B/module", "Temperature#1",
                                        "  DEV-B/temperature", "  DEV-A/temperature", "Relay#2", "  DEV-A/relay1"}));

    // Module always heads the category list, even before a module is registered, so one advance
    // reaches Temperature and a second reaches Relay.
    qBlockRef temp = qHashBlockAdvance(qYellowCategoriesFirst(), 1);
    qBlockRef entry = qHashBlock(temp)->cat.first;
    EXPECT_EQ(qYellowPageKind(entry), 1);
    EXPECT_EQ(qHashBlock(entry)->type, Q_BLOCK_SENSOR);
    qBlockRef relay = qHashBlock(qHashBlockAdvance(temp, 1))->cat.first;
    EXPECT_EQ(qYellowPageKind(relay), 0);
    // Only function entries have a kind: 1 for a sensor, 0 for another function. A category block
    // and reference 0 both give -1.
    EXPECT_EQ(qYellowPageKind(temp), -1);
    EXPECT_EQ(qYellowPageKind(0), -1);

    int size = -1;
    EXPECT_EQ(qYellowPagesListFunctions(-1, &size), 0);
    // The size is in bytes, four per handle, and module entries are left out. Two temperatures and
    // one relay make 12; DEV-A alone has one of each, which makes 8.
    EXPECT_EQ(size, 12);
    EXPECT_EQ(qYellowPagesListFunctions(ref("DEV-A"), &size), 0);
    EXPECT_EQ(size, 8);
}

TEST_F(Pages, RegisteringReportsNewEntriesNamesAndValues)
{
    addDevice("DEV-A");
    // The rows build on each other. The "name" row passes V1 again so that only the name differs,
    // and the row after it shows that a null value does not count as a change.
    const struct {
        const char *what;
        const char *name;
        const uint8_t *value;
        int result;
    } steps[] = {
        {"new", nullptr, nullptr, 1},      {"nothing new", nullptr, nullptr, 0}, {"value", nullptr, V1, 1},
        {"same value", nullptr, V1, 0},    {"name", "outside", V1, 1},           {"same name", "outside", nullptr, 0},
        {"other value", "outside", V2, 1},
    };
    for (const auto &st : steps)
        EXPECT_EQ(addFunction("DEV-A", "Temperature", "temperature", 1, 2, st.value, st.name), st.result) << st.what;
    uint8_t value[6];
    ASSERT_EQ(qYellowPagesGet(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, value), 0);
    EXPECT_EQ(memcmp(value, V2, 6), 0);
    // A missing class, a missing serial and an unusable function reference are turned down with 0,
    // the same result as "nothing changed". The list still has Module, Temperature and its one
    // entry.
    EXPECT_EQ(qYellowPagesRegister(-1, ref("DEV-A"), ref("x"), -1, 0, 0, nullptr), 0);
    EXPECT_EQ(qYellowPagesRegister(ref("X"), -1, ref("x"), -1, 0, 0, nullptr), 0);
    EXPECT_EQ(qYellowPagesRegister(ref("X"), ref("DEV-A"), 9000, -1, 0, 0, nullptr), 0);
    EXPECT_EQ(yellowList().size(), 3u); // nothing was created for those
}

TEST_F(Pages, CompactValuesUpdateTheFunctionAtTheirIndex)
{
    addDevice("DEV-A");
    addFunction("DEV-A", "Temperature", "temperature", 1, 3);
    qFunctionHandle h = 0;
    const uint8_t info = 0x20 | 3; // typed value, function 3
    const uint8_t typed[6] = {7, 0x2A, 0, 0, 0, 0};
    EXPECT_EQ(qYellowPagesUpdateValue(0, info, typed, &h), 1);
    // The function reference is widened to unsigned 32 bits before the shift, because a reference
    // of 0x8000 or more shifted as a signed int would overflow.
    EXPECT_EQ(h, int(uint16_t(ref("DEV-A")) | uint32_t(uint16_t(ref("temperature"))) << 16));
    EXPECT_EQ(qYellowPagesUpdateValue(0, info, typed, nullptr), 0);
    // The bytes are the same, but the info byte goes from 0x23 to 0x03. The encoding is part of
    // the value, so this counts as a change.
    EXPECT_EQ(qYellowPagesUpdateValue(0, 0x00 | 3, typed, nullptr), 1); // only the encoding changed
    h = 0;
    EXPECT_EQ(qYellowPagesUpdateValue(0, 3, nullptr, &h), 0); // no value: handle only
    EXPECT_NE(h, 0);
    uint8_t got = 0, value[6];
    ASSERT_EQ(qYellowPagesGet(0, 3, nullptr, nullptr, nullptr, nullptr, &got, value), 0);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(memcmp(value, typed, 6), 0);

    EXPECT_EQ(qYellowPagesUpdateValue(0, 4, typed, &h), 0); // no function at 4
    EXPECT_EQ(qYellowPagesUpdateValue(1, 3, typed, &h), 0); // no device 1
    EXPECT_EQ(qYellowPagesUpdateValue(255, 3, typed, &h), 0);
    EXPECT_EQ(qYellowPagesUpdateValue(-5, 3, typed, &h), 0);
    // DEV-B gets index 1, so the request refused above for want of a device now fails for want of
    // a function.
    addDevice("DEV-B"); // a device without functions has no chain
    EXPECT_EQ(qYellowPagesUpdateValue(1, 3, typed, &h), 0);
}

TEST_F(Pages, FunctionsNamedBeforeTheirDeviceGetTheirSlots)
{
    // Function names can arrive before the logical name that makes the
    // device's white page.
    addFunction("DEV-A", "Temperature", "temperature", 1, 4);
    addFunction("DEV-A", "Relay", "relay1", 0, 9);
    addFunction("DEV-A", "Led", "led1", 0, -1); // index never given
    // Making the white page links the entries already present into the new device's slots, so
    // updates by index 4 and 9 find them.
    ASSERT_EQ(addDevice("DEV-A"), 3);
    EXPECT_EQ(qYellowPagesUpdateValue(0, 4, V1, nullptr), 1);
    EXPECT_EQ(qYellowPagesUpdateValue(0, 9, V1, nullptr), 1);
    // led1 has no index, which must not be mistaken for index 15, so slot 15 stays empty.
    EXPECT_EQ(qYellowPagesUpdateValue(0, 15, V1, nullptr), 0);
}

TEST_F(Pages, AValueBeforeTheNameTakesTheKindFromTheName)
{
    addDevice("DEV-A");
    addFunction("DEV-A", "Temperature", "temperature", -1, -1, V1); // value notice
    // The reference is fetched once and used after each later call: the entry changes its kind in
    // place and is not replaced by a new block.
    qBlockRef entry = qHashBlock(qHashBlockAdvance(qYellowCategoriesFirst(), 1))->cat.first;
    EXPECT_EQ(qYellowPageKind(entry), 0);
    addFunction("DEV-A", "Temperature", "temperature", 1, 2); // the name, a sensor
    EXPECT_EQ(qYellowPageKind(entry), 1);
    addFunction("DEV-A", "Temperature", "temperature", -1, -1, V2); // kind kept
    EXPECT_EQ(qYellowPageKind(entry), 1);
}

TEST_F(Pages, AFunctionWithoutIndexDoesNotTakeSlot15)
{
    addDevice("DEV-A");
    addFunction("DEV-A", "Relay", "relay15", 0, 15);
    // "No index" is kept as 15 in the info byte, the same number as relay15's real index. Neither
    // this entry nor the next may overwrite the slot that relay15 holds.
    addFunction("DEV-A", "Led", "led1", 0, -1);
    addFunction("DEV-A", "Temperature", "temperature", -1, -1, V1);
    qHashRef fid = -1;
    ASSERT_EQ(qYellowPagesGet(0, 15, nullptr, nullptr, &fid, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(fid, ref("relay15"));
}

TEST_F(Pages, ResolvingNamesAndSerials)
{
    addDevice("DEV-A", -1, "pump");
    addDevice("DEV-B", -1, "pump");
    addDevice("DEV-C", -1, "DEV-A"); // named like another's serial
    addDevice("DEV-D");
    EXPECT_EQ(qWhitePagesResolve(ref("pump")), ref("DEV-B"));  // the later one
    // DEV-C comes later in the list and bears this name, yet the match on a serial takes
    // precedence over any match on a name.
    EXPECT_EQ(qWhitePagesResolve(ref("DEV-A")), ref("DEV-A")); // a serial wins
    EXPECT_EQ(qWhitePagesResolve(ref("DEV-D")), ref("DEV-D"));
    EXPECT_EQ(qWhitePagesResolve(ref("nothing")), -1);
    // 255 stands for "no name", so it must not match DEV-D, which has none.
    EXPECT_EQ(qWhitePagesResolve(255), -1); // no name is no name
    EXPECT_EQ(qWhitePagesResolve(-1), -1);
}

TEST_F(Pages, FieldsOfAWhitePage)
{
    qHashRef s = ref("DEV-A");
    qHashedUrl loc = qHashLocalUrl(uint16_t(s));
    ASSERT_EQ(qWhitePagesRegister(3, s, ref("kitchen"), ref("Thermo"), 42, loc, 1), 3);
    qBlockRef page = pageOf("DEV-A");
    // Selectors 0 to 6 read the stored fields, with the location cut to 16 bits. Selector 7 names
    // no field and gives 255, as does a reference to something other than a white page.
    const uint16_t expected[] = {
        uint16_t(s), uint16_t(ref("kitchen")), uint16_t(ref("Thermo")), 42, uint16_t(loc), 1, 3, 255};
    for (int sel = 0; sel < 8; sel++)
        EXPECT_EQ(qWhitePageField(page, sel), expected[sel]) << sel;
    EXPECT_EQ(qWhitePageField(qYellowCategoriesFirst(), 0), 255);
    EXPECT_EQ(qWhitePageField(0, 0), 255);
    EXPECT_EQ(qWhitePagesLocationOf(s), uint16_t(loc));
    EXPECT_EQ(qWhitePagesLocationOf(ref("nobody")), 0xFFFF);

    char buf[20] = "untouched";
    qWhitePageSerial(page, buf);
    EXPECT_STREQ(buf, "DEV-A");
    qWhitePageLogicalName(page, buf);
    EXPECT_STREQ(buf, "kitchen");
    qWhitePageSerial(qYellowCategoriesFirst(), buf);
    EXPECT_STREQ(buf, "kitchen"); // not a white page: nothing written
    qHashRef name = -1;
    EXPECT_EQ(qWhitePageSerialAndName(page, nullptr, &name), 0);
    EXPECT_EQ(name, ref("kitchen"));
    // Reference 1 is not a white page, so the call fails with -1.
    EXPECT_EQ(qWhitePageSerialAndName(1, buf, &name), -1);

    // A serial of 20 characters keeps 19 in the 20-byte buffers.
    qHashRef longSerial = ref("ABCDEFGHIJKLMNOPQRSTUVWX");
    ASSERT_EQ(qWhitePagesRegister(-1, longSerial, -1, -1, 0, qHashLocalUrl(uint16_t(longSerial)), 0), 3);
    qWhitePageSerial(pageOf("ABCDEFGHIJKLMNOPQRSTUVWX"), buf);
    // S is the nineteenth letter; the twentieth byte of the buffer holds the terminator.
    EXPECT_STREQ(buf, "ABCDEFGHIJKLMNOPQRS");
}

TEST_F(Pages, RootUrlsAndDevicesOfAHub)
{
    // The hub itself, one USB device, and a network hub with a device
    // below it.
    qHashRef hubSerial = qHubSerialRef;
    ASSERT_EQ(qWhitePagesRegister(0, hubSerial, -1, -1, 0, qHashLocalUrl(0xFFFF), 0), 3);
    ASSERT_EQ(addDevice("USB-1"), 3);
    qHashedUrl far = qHashParseUrl("http://far.lan:4444", 0, nullptr);
    qHashRef farSerial = ref("FARHUB-1");
    ASSERT_EQ(qWhitePagesRegister(-1, farSerial, -1, -1, 0, far, 0), 3);
    qHashRef below = ref("BELOW-1");
    // The location lies below the address of the network hub, so the root of this device is
    // FARHUB-1 and its path is "/bySerial/BELOW-1/", without the trailing "api".
    ASSERT_EQ(qWhitePagesRegister(-1, below, -1, -1, 0, qHashSubUrl(far, "/bySerial/BELOW-1/api"), 0), 3);
    qHashRef orphan = ref("ORPHAN-1");
    qHashedUrl nowhere = qHashParseUrl("http://gone.lan", 0, nullptr);
    // No white page is registered at the address this device hangs from, so its root cannot be
    // found and the result is -1.
    ASSERT_EQ(qWhitePagesRegister(-1, orphan, -1, -1, 0, qHashSubUrl(nowhere, "ORPHAN-1"), 0), 3);

    const struct {
        qHashRef serial;
        int result;
        const char *root;
        const char *path;
    } cases[] = {
        {hubSerial, 0, "NODEHBR2-0123456789", "/"},
        {ref("USB-1"), 0, "USB-1", "/"},
        {farSerial, 0, "FARHUB-1", "/"},
        {below, 0, "FARHUB-1", "/bySerial/BELOW-1/"},
        {orphan, -1, "", ""},
        {ref("unknown"), -1, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(text(c.serial));
        char root[20] = "", path[Q_ROOT_PATH_SIZE] = "";
        EXPECT_EQ(qWhitePagesRootUrl(c.serial, root, path), c.result);
        EXPECT_STREQ(root, c.root);
        EXPECT_STREQ(path, c.path);
    }

    qHashRef out[Q_LIST_BY_HUB_MAX];
    ASSERT_EQ(qWhitePagesListByHub(far, out), 2);
    EXPECT_EQ(out[0], farSerial);
    EXPECT_EQ(out[1], below);
    // Only the hub itself counts here: USB-1 is reached through a local record of its own, not
    // through the hub's address.
    EXPECT_EQ(qWhitePagesListByHub(qHashLocalUrl(0xFFFF), out), 1);
    EXPECT_EQ(qWhitePagesListByHub(-1, out), 0);
}

TEST_F(Pages, ListByHubStopsAtItsArray)
{
    qHashedUrl far = qHashParseUrl("http://far.lan", 0, nullptr);
    char serial[20];
    for (int i = 0; i < 140; i++) {
        snprintf(serial, sizeof serial, "B-%03d", i);
        ASSERT_EQ(qWhitePagesRegister(-1, ref(serial), -1, -1, 0, qHashSubUrl(far, serial), 0), 3);
    }
    // The extra element is a guard. Its 1234 would change if the call wrote past the
    // Q_LIST_BY_HUB_MAX entries it is allowed to fill.
    qHashRef out[Q_LIST_BY_HUB_MAX + 1];
    out[Q_LIST_BY_HUB_MAX] = 1234;
    EXPECT_EQ(qWhitePagesListByHub(far, out), Q_LIST_BY_HUB_MAX);
    EXPECT_EQ(out[Q_LIST_BY_HUB_MAX], 1234);
    EXPECT_EQ(out[127], ref("B-127"));
    // The count alone cannot tell a full list from one cut short; the optional flag does.
    bool more = false;
    EXPECT_EQ(qWhitePagesListByHub(far, out, &more), Q_LIST_BY_HUB_MAX);
    EXPECT_TRUE(more);
}

TEST_F(Pages, AFullTableRefusesNewDevicesAndFunctions)
{
    ASSERT_EQ(addDevice("DEV-A"), 3);
    // These references must exist before the table is filled, because creating a new one
    // afterwards fails.
    qHashRef late = ref("DEV-LATE");
    qHashedUrl lateLoc = qHashLocalUrl(uint16_t(late));
    qHashRef cls = ref("Late"), fid = ref("late1");
    for (int n = 0; ref(("fill" + std::to_string(n)).c_str()) >= 0; n++) {
    }
    // Names no longer fit at this point, but single blocks may still be free. This takes them
    // until the allocator returns 0.
    while (qHashAllocBlock()) {
    }
    EXPECT_EQ(qWhitePagesRegister(-1, late, -1, -1, 0, lateLoc, 0), QERR_NO_RESOURCE);
    EXPECT_EQ(qWhitePagesIndexOf(late), -1);
    // A function that finds no room gives 0, not an error code as a device does.
    EXPECT_EQ(qYellowPagesRegister(cls, late, fid, -1, 0, 1, nullptr), 0);
    EXPECT_EQ(qYellowPagesRegister(ref("Module"), ref("DEV-A"), 163, -1, 0, -1, nullptr), 0);
    EXPECT_EQ(addDevice("DEV-A"), 0); // known devices still update

    // A purge gives blocks back, and registration works again.
    removeDevice("DEV-A");
    EXPECT_EQ(qWhitePagesRegister(-1, late, -1, -1, 0, lateLoc, 0), 3);
}

// ---------------------------------------------------------------- threads

namespace {

// Shared by the test and its thread, hence the atomics. The thread only counts what is wrong, and
// the test checks the count after the join.
struct Walker {
    std::atomic<bool> stop{false};
    std::atomic<int> walks{0};
    std::atomic<int> bad{0};
};

// What another thread does: whole walks under the locks, white first.
void walkRoutine(void *arg)
{
    auto *w = static_cast<Walker *>(arg);
    while (!w->stop.load()) {
        // Held until the yellow walk is done as well, so both lists stay still for the whole pass.
        // Code that needs both locks must take them in this order, or two threads could each wait
        // for the other.
        qLockEnter(&qWhitePagesLock);
        int devices = 0;
        for (qBlockRef r = qWhitePagesFirst(); r; r = qHashBlockAdvance(r, 1)) {
            const qBlock *b = qHashBlock(r);
            if (!b || b->type != Q_BLOCK_WHITE_PAGE || qHashTextLength(qHashRef(b->wp.serial)) == 0)
                w->bad++;
            char buf[20];
            qWhitePageSerialAndName(r, buf, nullptr);
            devices++;
        }
        qLockEnter(&qYellowPagesLock);
        for (qBlockRef c = qYellowCategoriesFirst(); c; c = qHashBlockAdvance(c, 1)) {
            const qBlock *cat = qHashBlock(c);
            if (!cat || cat->type != Q_BLOCK_CATEGORY)
                w->bad++;
            for (qBlockRef e = cat->cat.first; e; e = qHashBlockAdvance(e, 1)) {
                const qBlock *p = qHashBlock(e);
                if (!p || (p->type != Q_BLOCK_FUNCTION && p->type != Q_BLOCK_SENSOR))
                    w->bad++;
                char value[16];
                // The text is not used. The call makes the reader touch the value bytes of entries
                // that the other thread registers and purges.
                qAdvertisedValueToText(p->info, p->yp.value, value);
            }
        }
        qLockLeave(&qYellowPagesLock);
        qLockLeave(&qWhitePagesLock);
        // Single-call readers take the locks themselves.
        qYellowPagesGet(0, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        qWhitePagesResolve(qHashLookupString("pump"));
        w->walks++;
        (void)devices;
    }
}

} // namespace

TEST_F(Pages, WalksFromAnotherThreadSeeWholeLists)
{
    // Lives on the test's stack, so the thread must be joined before the test returns.
    Walker w;
    OsThread *th = osThreadCreate(walkRoutine, &w);
    ASSERT_NE(th, nullptr);
    char serial[20], fid[20];
    // Serials repeat every 20 rounds and only the odd devices stay, so at most 20 * 4 + 4 = 84
    // devices exist at once, well below the 255 indexes.
    for (int round = 0; round < 200; round++) {
        for (int d = 0; d < 8; d++) {
            snprintf(serial, sizeof serial, "R%03d-D%d", round % 20, d);
            addDevice(serial, -1, d % 2 ? "pump" : nullptr);
            for (int f = 0; f < 4; f++) {
                snprintf(fid, sizeof fid, "sensor%d", f);
                uint8_t v[6] = {uint8_t('0' + round % 10), 0, 0, 0, 0, 0};
                addFunction(serial, "Sensor", fid, 1, f, v);
            }
            addFunction(serial, "Module", "module", 0, -1);
            qYellowPagesUpdateValue(qWhitePagesIndexOf(ref(serial)), 2, nullptr, nullptr);
        }
        // The four even devices are marked under one hold and purged together at the release,
        // while the other thread may be waiting to walk.
        qWhitePagesHold();
        for (int d = 0; d < 8; d += 2) {
            snprintf(serial, sizeof serial, "R%03d-D%d", round % 20, d);
            qWhitePagesMarkRemoved(ref(serial));
        }
        qWhitePagesRelease();
    }
    // Waits for at least ten full walks, since a count of zero bad blocks would mean nothing if
    // the thread had hardly run.
    while (w.walks.load() < 10)
        osSleepMs(1);
    w.stop = true;
    ASSERT_TRUE(osThreadJoin(th, OS_WAIT_INFINITE));
    EXPECT_EQ(w.bad.load(), 0);
    EXPECT_EQ(logCount("ASSERT FAILED"), 0);
}
