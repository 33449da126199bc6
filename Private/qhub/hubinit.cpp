#include "qhub/hubinit.h"

#include "qhub/cbapi.h"
#include "qhub/cbencode.h"
#include "qhub/cbpages.h"
#include "qhub/cbreply.h"
#include "qhub/mqtt.h"

#include "httpsupport/attrs.h"
#include "httpsupport/settings.h"
#include "httpsupport/settingsfile.h"
#include "oslib/hubinfo.h"
#include "qapi/qapi.h"
#include "qapi/qhash.h"
#include "qhub/callback.h"
#include "qhub/notify.h"
#include "qhub/routing.h"

#include <cstring>

namespace {

// The hub's serial as the library interned it at its start.
qHashRef hubSerialRef()
{
    qHashRef ref = qHubSerialRef.load();
    return ref >= 0 ? ref : qHashInternString(hubSerialNumber);
}

// A logical name field holds 20 characters and no zero when it is full.
qHashRef internName(const char *field) { return qHashInternBytes(field, int(strnlen(field, ATTR_NAME_SIZE)), 0); }

bool registrable(const ApiNode *n) { return n->block && !(n->flags & (API_FOLDER | API_LIST)); }

ApiNode *ownNodeAt(int index)
{
    ApiNode *n = ApiOwnFunctions();
    for (int i = 0; n && i < index; i++)
        n = n->nextOwn;
    return n;
}

// The published value that follows a function's persistent bytes; the
// module publishes none.
const uint8_t *publishedValue(const ApiNode *n)
{
    switch (n->block->classId) {
    case ATTR_CLASS_OSCONTROL:
        return osControlAttrs.value;
    case ATTR_CLASS_NETWORK:
        return networkAttrs.value;
    case ATTR_CLASS_FILES:
        return filesAttrs.value;
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------- the own module as notifications see it

char moduleNameText[ATTR_NAME_SIZE + 1];
char functionNameText[ATTR_NAME_SIZE + 1];

const char *ownLogicalName()
{
    memcpy(moduleNameText, moduleAttrs.p.logicalName, ATTR_NAME_SIZE);
    moduleNameText[ATTR_NAME_SIZE] = 0;
    return moduleNameText;
}

int ownBeacon() { return moduleAttrs.beacon; }

const char *ownFirmware() { return hubFirmwareRelease; }

int ownFunctionCount()
{
    int count = 0;
    for (ApiNode *n = ApiOwnFunctions(); n; n = n->nextOwn)
        count++;
    return count;
}

bool ownFunction(int index, OwnFunctionView *view)
{
    ApiNode *n = ownNodeAt(index);
    if (!n)
        return false;
    *view = {};
    if (!registrable(n))
        return true; // walked past, nothing to announce
    view->functionId = n->name;
    memcpy(functionNameText, AttrBlockBytes(n->block), ATTR_NAME_SIZE);
    functionNameText[ATTR_NAME_SIZE] = 0;
    view->logicalName = functionNameText;
    view->flags = uint8_t(n->flags & (API_MODIFIED | API_VALUE_CHANGED | API_VALUE_KIND | 3));
    view->binaryKind1 = (advertisedKindMask >> n->block->classId) & 1;
    if (const uint8_t *v = publishedValue(n))
        memcpy(view->value, v, sizeof view->value);
    return true;
}

void ownClearFlags(int index, uint8_t bits)
{
    if (ApiNode *n = ownNodeAt(index))
        n->flags = uint16_t(n->flags & ~uint16_t(bits));
}

void ownRegisterFunction(int index)
{
    ApiNode *n = ownNodeAt(index);
    if (n && registrable(n))
        hubRegisterFunction(n, index);
}

void registerOwnDevice()
{
    qHashRef serial = hubSerialRef();
    qWhitePagesRegister(0, serial, internName(moduleAttrs.p.logicalName), qHashInternString(HUB_PRODUCT_NAME), 0,
                        qHashLocalUrl(0xFFFF), 0);
    qYellowPagesRegister(Q_REF_MODULE_CLASS, serial, Q_REF_MODULE_ID, internName(moduleAttrs.p.logicalName), 0, -1,
                         nullptr);
    // A function's index is its place in the chain, every node counted.
    int index = 0;
    for (ApiNode *n = ApiOwnFunctions(); n; n = n->nextOwn, index++)
        if (registrable(n))
            hubRegisterFunction(n, index);
}

} // namespace

void hubFunctionClassName(const char *functionId, char *out)
{
    size_t n = 0;
    while (n < HUB_CLASS_NAME_MAX && functionId[n]) {
        out[n] = functionId[n];
        n++;
    }
    if (n > 0)
        out[0] = char(uint8_t(out[0]) & ~0x20);
    while (n > 0 && uint8_t(out[n - 1]) <= '9')
        n--;
    out[n] = 0;
}

int hubRegisterFunction(const ApiNode *node, int index)
{
    char className[HUB_CLASS_NAME_MAX + 1];
    hubFunctionClassName(node->name, className);
    qHashRef logicalName = internName(reinterpret_cast<const char *>(AttrBlockBytes(node->block)));
    qHashRef functionId = qHashInternString(node->name);
    qHashRef functionClass = qHashInternString(className);
    return qYellowPagesRegister(functionClass, hubSerialRef(), functionId, logicalName, node->flags & API_BASE_TYPE,
                                index, nullptr);
}

void hubInit(uint16_t httpPort, uint16_t httpsPort)
{
    proxySlotsReset();
    // The callback engine starts idle: zeroed, its scheduler waiting, no
    // channel.
    callbackInit();
    callbackInstallBodyEncoders();
    callbackInstallApiEncoders();
    callbackInstallReplyHooks();
    callbackInstallMqtt();
    callbackPagesInstall();
    replyCacheClear();
    cbDataClear();
    // A new encoding starts with no body, cache or cbdata of the old one.
    attrHooks.callbackEncodingChanged = [] {
        callbackBodyReset();
        replyCacheClear();
        cbDataClear();
    };
    callbackSetLastRunSec(0);

    notifyHooks.ownModule = {ownLogicalName, ownBeacon,     ownFirmware,        ownFunctionCount,
                             ownFunction,    ownClearFlags, ownRegisterFunction};
    registerOwnDevice();
    hubNotifyInit();

    qApiSetDeviceArrivalCallback(hubDeviceArrivalCallback);
    qApiSetDeviceRemovalCallback(hubDeviceRemovalCallback);
    qApiSetRawNotificationCallback(hubRawNotificationCallback);
    qApiSetRawTimedReportCallback(hubTimedReportCallback);
    qApiSetRawTimedReportV2Callback(hubTimedReportV2Callback);

    // Defaults for what is unset, the files value, and not discoverable
    // unless the settings file says so.
    OwnAttrsApplyDefaults();
    SettingsFileLoad();
    // The countdown starts from the delay the file set, not from the one
    // before it.
    OwnCountdowns().watchdogSecondsLeft = OwnCountdowns().wwwWatchdogDelay.load();
    OwnAttrsSetPorts(httpPort, httpsPort);
    SettingsCommit();

    callbackStateFlags.fetch_or(CBF_PENDING);
    uint32_t minDelay = networkAttrs.callbackMinDelaySec.load();
    callbackSetLastRunSec(callbackNowSec() + networkAttrs.p.callbackInitialDelay - (minDelay ? minDelay : 1));
}
