// The hub's start as a device of its own: class names of its functions,
// the hub in the white and yellow pages with its functions indexed by
// their place in the chain, the callback delays' defaults in their units,
// a settings file that cannot take the command line's ports, and changes
// of its names announced in the notification stream.
#include "api_support.h"

#include "host/hubmain.h"
#include "httpsupport/apitree.h"
#include "qhub/callback.h"
#include "qhub/hubinit.h"
#include "qhub/notify.h"

#include <unistd.h>

using namespace apitest;
using qhashtest::text;

namespace {

class HubInit : public ApiHub {
protected:
    void SetUp() override
    {
        ApiHub::SetUp();
        qLockCreate(&ctx->registrationLock);
        ProgramOptions.httpPort = 4444;
        ProgramOptions.httpsPort = 4443;
        SettingsInit();
    }
    void TearDown() override
    {
        notifyHooks.ownModule = {};
        qLockDelete(&ctx->registrationLock);
        ApiHub::TearDown();
    }
    // What the notification ring received since the last call.
    std::string newLines()
    {
        uint32_t total = notificationTotal();
        std::string out(total - seen, '\0');
        uint16_t used = qFifoUsedBytes(notificationRing());
        qFifoPeek(notificationRing(), out.data(), uint16_t(out.size()), uint16_t(used - out.size()));
        seen = total;
        return out;
    }
    uint32_t seen = 0;
};

const char HUB[] = "NODEHBR2-0123456789";

std::string className(const char *id)
{
    char out[HUB_CLASS_NAME_MAX + 1];
    hubFunctionClassName(id, out);
    return out;
}

} // namespace

TEST(HubFunctionClass, FromTheFunctionId)
{
    const struct {
        const char *id, *cls;
    } cases[] = {
        {"network", "Network"},
        {"osControl", "OsControl"},
        {"files", "Files"},
        {"module", "Module"},
        {"temperature2", "Temperature"},
        {"voltage12", "Voltage"},
        {"relay-2", "Relay"},                            // punctuation before the digits goes too
        {"a23bc", "A23bc"},                              // only trailing ones
        {"abcdefghijklmnopq12345", "Abcdefghijklmnopq"}, // cut to 19 first, then the digits
        {"abcdefghijklmnopqrstuvwxyz", "Abcdefghijklmnopqrs"},
        {"Network", "Network"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(className(c.id), c.cls) << c.id;
}

TEST_F(HubInit, HubIsDeviceZeroWithItsFunctionsByChainPosition)
{
    const struct {
        const char *drop[2];
        std::vector<std::pair<const char *, const char *>> functions; // by index from 1: id, class
    } cases[] = {
        {{}, {{"files", "Files"}, {"network", "Network"}, {"osControl", "OsControl"}}},
        {{"files", "osControl"}, {{"network", "Network"}}},
    };
    for (const auto &c : cases) {
        for (const char *f : c.drop)
            if (f) {
                ASSERT_EQ(apiRemoveOwnFunction(f), 0);
            }
        qHashSetup();
        SettingsInit();
        hubInit(ProgramOptions.httpPort, ProgramOptions.httpsPort);

        qBlockRef page = qWhitePagesFirst();
        ASSERT_NE(page, 0);
        EXPECT_EQ(qWhitePageField(page, 6), 0) << "device index";
        EXPECT_EQ(text(qHashRef(qWhitePageField(page, 0))), HUB);
        EXPECT_EQ(text(qHashRef(qWhitePageField(page, 2))), "Nodeharbor");
        EXPECT_EQ(qWhitePageField(page, 3), 0) << "product id";
        EXPECT_EQ(qWhitePageField(page, 4), uint16_t(qHashLocalUrl(0xFFFF)));
        EXPECT_EQ(qWhitePageField(page, 5), 0) << "beacon";

        // The module first, in the category that stays first.
        const qBlock *module = qHashBlock(qYellowCategoriesFirst());
        ASSERT_TRUE(module);
        EXPECT_EQ(text(qHashRef(module->cat.functionClass)), "Module");
        const qBlock *entry = qHashBlock(module->cat.first);
        ASSERT_TRUE(entry);
        EXPECT_EQ(text(qHashRef(entry->yp.serial)), HUB);
        EXPECT_EQ(text(qHashRef(entry->yp.functionId)), "module");

        int index = 1;
        for (const auto &[id, cls] : c.functions) {
            qHashRef serial = -1, functionId = -1;
            ASSERT_EQ(qYellowPagesGet(0, index, &serial, nullptr, &functionId, nullptr, nullptr, nullptr), 0) << id;
            EXPECT_EQ(text(serial), HUB);
            EXPECT_EQ(text(functionId), id) << "index " << index;
            bool found = false;
            for (qBlockRef cat = qYellowCategoriesFirst(); cat; cat = qHashBlockAdvance(cat, 1))
                if (text(qHashRef(qHashBlock(cat)->cat.functionClass)) == cls)
                    found = text(qHashRef(qHashBlock(qHashBlock(cat)->cat.first)->yp.functionId)) == id;
            EXPECT_TRUE(found) << cls;
            index++;
        }
        EXPECT_NE(qYellowPagesGet(0, index, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    }
}

TEST_F(HubInit, CallbackDelaysGetDefaultsInTheirUnits)
{
    constexpr uint16_t MIN = SCHEDULE_MINUTES, HOUR = SCHEDULE_HOURS;
    const struct {
        uint16_t w0, w1; // as the settings stand before
        uint16_t want0, want1;
        uint32_t minSec, maxSec;
    } cases[] = {
        {0, 0, 3, 600, 3, 600},
        {uint16_t(2 | MIN), 0, uint16_t(2 | MIN), 600, 120, 600},
        {MIN, HOUR, uint16_t(3 | MIN), uint16_t(600 | HOUR), 180, 600 * 3600},
        {45, uint16_t(2 | HOUR), 45, uint16_t(2 | HOUR), 45, 7200},
    };
    for (const auto &c : cases) {
        unlink(settingsPath.c_str()); // a first start each time
        SettingsInit();
        networkAttrs.p.scheduleWords01 = uint32_t(c.w0) | uint32_t(c.w1) << 16;
        hubInit(ProgramOptions.httpPort, ProgramOptions.httpsPort);
        EXPECT_EQ(networkAttrs.p.scheduleWords01, uint32_t(c.want0) | uint32_t(c.want1) << 16) << c.w0;
        EXPECT_EQ(networkAttrs.callbackMinDelaySec.load(), c.minSec) << c.w0;
        EXPECT_EQ(networkAttrs.callbackMaxDelaySec.load(), c.maxSec) << c.w0;
        // The first callback is due callbackInitialDelay (3 s) after start.
        EXPECT_TRUE(callbackStateFlags.load() & CBF_PENDING);
        // Wall-clock seconds: a second may pass between the two readings.
        uint32_t due = callbackLastRunSec() + (c.minSec ? c.minSec : 1);
        uint32_t now = callbackNowSec() + 3;
        EXPECT_TRUE(due == now || due + 1 == now) << c.w0;
    }
}

TEST_F(HubInit, FirstStartDefaults)
{
    hubInit(ProgramOptions.httpPort, ProgramOptions.httpsPort);
    EXPECT_EQ(attr("module", "luminosity"), "50");
    EXPECT_EQ(attr("network", "logicalName"), "\"NODEHBR2-012345\"");
    EXPECT_EQ(attr("network", "ipConfig").substr(0, 6), "\"DHCP:");
    EXPECT_EQ(attr("network", "callbackInitialDelay"), "3");
    EXPECT_EQ(attr("network", "discoverable"), "0");
    EXPECT_EQ(callbackGetState(), CB_IDLE);
    // A luminosity the user set to 0 stays 0 at the next start.
    get("api/module.json?luminosity=0");
    SettingsCommit();
    SettingsInit();
    hubInit(ProgramOptions.httpPort, ProgramOptions.httpsPort);
    EXPECT_EQ(attr("module", "luminosity"), "0");
}

TEST_F(HubInit, SettingsFileCannotOverrideTheCommandLinePorts)
{
    writeFile(settingsPath, "{\"network\":{\"httpPort\":8080,\"httpsPort\":8443,\"discoverable\":1,"
                            "\"wwwWatchdogDelay\":90,\"callbackMinDelay\":120}}");
    ProgramOptions.httpPort = 5000;
    ProgramOptions.httpsPort = 0;
    hubInit(ProgramOptions.httpPort, ProgramOptions.httpsPort);
    EXPECT_EQ(attr("network", "httpPort"), "5000");
    EXPECT_EQ(attr("network", "httpsPort"), "0");
    EXPECT_EQ(attr("network", "discoverable"), "1");
    EXPECT_EQ(networkAttrs.callbackMinDelaySec.load(), 120u);
    // The watchdog counts down from the delay of the file.
    EXPECT_EQ(OwnCountdowns().watchdogSecondsLeft.load(), 90);
    // What was committed is what the file now holds.
    EXPECT_NE(readFile(settingsPath).find("\"httpPort\":5000"), std::string::npos);
}

TEST_F(HubInit, NameChangesOfTheHubAreAnnounced)
{
    hubInit(ProgramOptions.httpPort, ProgramOptions.httpsPort);
    hubPushOwnNotifications();
    // The defaults: the files value (index 1) and the network name (index 2).
    EXPECT_EQ(newLines(), std::string("yA10\nQN018") + HUB + ",network,NODEHBR2-012345,2,0\n");
    uint8_t value[6] = {};
    ASSERT_EQ(qYellowPagesGet(0, 1, nullptr, nullptr, nullptr, nullptr, nullptr, value), 0);
    EXPECT_EQ(value[0], '0');

    ASSERT_TRUE(get("api/module.json?logicalName=bench&beacon=1"));
    hubPushOwnNotifications();
    EXPECT_EQ(newLines(), std::string("QN010") + HUB + ",bench,1\n");
    qBlockRef page = qWhitePagesFirst();
    EXPECT_EQ(text(qHashRef(qWhitePageField(page, 1))), "bench");
    EXPECT_EQ(qWhitePageField(page, 5), 1);

    ASSERT_TRUE(get("api/network.json?logicalName=lan1"));
    hubPushOwnNotifications();
    EXPECT_EQ(newLines(), std::string("QN018") + HUB + ",network,lan1,2,0\n");
    qHashRef name = -1;
    ASSERT_EQ(qYellowPagesGet(0, 2, nullptr, nullptr, nullptr, &name, nullptr, nullptr), 0);
    EXPECT_EQ(text(name), "lan1");
    hubPushOwnNotifications();
    EXPECT_EQ(newLines(), "");
}
