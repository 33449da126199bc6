// libFuzzer target: whatever a hub sends on its notification stream, the
// reader stays inside its FIFO and line buffer, and ends every call either
// having consumed something or asking for more. Two devices behind the hub
// are known, at the hub's indexes 0 and 130, with functions 0 to 3.
//
// Input: the stream bytes, handed to the FIFO in pieces of at most 200.
#include "hubclient_rig.h"
#include "qapi/qstream_notify.h"

#include <cstddef>
#include <cstdint>

namespace {

qHub *hub;

void setUp()
{
    hub = hubrig::makeHub();
    const char *serials[] = {"FUZZHUB1-00001", "FUZZHUB2-00002"};
    const int indexes[] = {0, 130};
    for (int i = 0; i < 2; i++) {
        qHashRef s = qHashInternString(serials[i]);
        qApiDeviceAppeared(hub, indexes[i], s, Q_REF_EMPTY, Q_REF_EMPTY, 0x42, hub->location, 0);
        int local = qWhitePagesIndexOf(s);
        hub->deviceMap[indexes[i]].store(uint8_t(local));
        const char *ids[] = {"temperature1", "relay1", "led1", "genericSensor1"};
        for (int f = 0; f < 4; f++)
            qApiFunctionNotice(serials[i], ids[f], "", f & 1, f, nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setUp(), true);
    (void)ready;
    qFifoClear(&hub->notifFifo);
    size_t at = 0;
    while (at < size) {
        size_t n = size - at > 200 ? 200 : size - at;
        uint16_t put = qFifoPut(&hub->notifFifo, data + at, uint16_t(n));
        for (int guard = 0; qHubDecodeNotification(hub) == 1; guard++)
            if (guard > 4096)
                __builtin_trap(); // a call that consumes nothing must not say it did
        if (put == 0)
            qFifoClear(&hub->notifFifo);
        at += n;
    }
    return 0;
}
