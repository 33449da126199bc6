// libFuzzer target: the description readers over any reply. Byte 0 picks
// the reader: 0 info.json, 1 /api.json in the full form, 2 the compact form
// read against a fixed full document, 3 the compact form against the input
// itself cut in two at byte 1. Replies are handed over in buffers of
// exactly their size.
#include "hubclient_rig.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

qHub *hub;

const char REFERENCE[] =
    "HTTP/1.1 200 OK\r\n\r\n{\"module\":{\"serialNumber\":\"NODEHBR2-0000000001\",\"firmwareRelease\":\"45343\"},"
    "\"network\":{\"adminPassword\":\"\"},\"services\":{\"whitePages\":[{\"serialNumber\":\"NODEHBR2-0000000001\","
    "\"logicalName\":\"\",\"productName\":\"Nodeharbor\",\"productId\":0,\"networkUrl\":\"/api\",\"beacon\":0,"
    "\"index\":0}],\"yellowPages\":{\"Network\":[{\"baseType\":0,\"hardwareId\":\"NODEHBR2-0000000001.network\","
    "\"logicalName\":\"x\",\"advertisedValue\":\"\",\"index\":1}]}}}";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (hub = hubrig::makeHub(), true);
    (void)ready;
    if (size < 1)
        return 0;
    std::vector<char> reply(data + 1, data + size);
    char err[Q_ERRMSG_SIZE];
    qHubEntryList known{};
    switch (data[0] & 3) {
    case 0:
        qHubParseInfoJson(hub, reply.data(), int(reply.size()), err);
        break;
    case 1:
        qHubParseApiJson(hub, &known, reply.data(), uint32_t(reply.size()), err);
        break;
    case 2:
        qHubParseApiJzon(hub, &known, REFERENCE, uint32_t(sizeof REFERENCE - 1), reply.data(), uint32_t(reply.size()),
                         err);
        break;
    default: {
        size_t cut = reply.empty() ? 0 : size_t(uint8_t(reply[0])) * reply.size() / 256;
        std::vector<char> ref(reply.begin(), reply.begin() + long(cut));
        std::vector<char> rest(reply.begin() + long(cut), reply.end());
        qHubParseApiJzon(hub, &known, ref.data(), uint32_t(ref.size()), rest.data(), uint32_t(rest.size()), err);
        break;
    }
    }
    return 0;
}
