// Any datagram into the SSDP announcer's search reader: it reads inside the
// datagram only, takes at most the four reply slots, and every slot it
// takes holds an answerable type, two answers and a delay below 2500 ms.
#include "qapi/qapi.h"
#include "ssdp/ssdp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        strcpy(hubSerialNumber, "NODEHBR2-0123456789");
        return true;
    }();
    (void)ready;
    if (size > SSDP_SEARCH_MAX)
        size = SSDP_SEARCH_MAX;
    // An exact-size copy, so that a read past the datagram is caught.
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    memcpy(copy.get(), data, size);
    ssdpInit({0, 4444, false});
    int taken = 0;
    for (int i = 0; i < SSDP_REPLY_SLOTS + 1; i++)
        taken += ssdpHandleDatagram(copy.get(), size, 0x0A000002, 1900, 0);
    if (taken != 0 && taken != SSDP_REPLY_SLOTS)
        abort();
    for (const SsdpReply &r : ssdp.replies) {
        if (r.type == SSDP_TYPE_NONE)
            continue;
        if (r.type > SSDP_TYPE_URN || r.answersLeft != SSDP_ANSWERS || r.delay >= 2500)
            abort();
    }
    return 0;
}
