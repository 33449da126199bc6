// Any datagram into the SSDP client's reader, and any text as a uuid: the
// cache entries and the hook's texts stay terminated and inside their
// fields, whatever arrives.
#include "qapi/qtcp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

void hook(qSsdpHubEntry *entry, const char *url, const char *previousUrl)
{
    check(memchr(entry->serial, 0, sizeof entry->serial) != nullptr);
    check(memchr(entry->uuid, 0, sizeof entry->uuid) != nullptr);
    check(memchr(entry->url, 0, sizeof entry->url) != nullptr);
    check(!url || strlen(url) < sizeof entry->url);
    check(!previousUrl || strlen(previousUrl) < sizeof entry->url);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static qSsdpClient *client = [] {
        auto *c = new qSsdpClient{};
        c->hook = hook;
        return c;
    }();
    // The listener hands over at most this much, zero-terminated.
    size_t n = size < size_t(Q_SSDP_DATAGRAM_MAX) ? size : size_t(Q_SSDP_DATAGRAM_MAX);
    std::unique_ptr<char[]> buf(new char[n + 1]);
    memcpy(buf.get(), data, n);
    buf[n] = 0;
    qSsdpParseMessage(client, buf.get(), int(n));
    qSsdpHubEntry entry{};
    if (qSsdpSerialFromUuid(buf.get(), &entry) == 0)
        check(strlen(entry.serial) < sizeof entry.serial);
    // Keep the cache from filling up for good: it ignores new hubs when full.
    for (qSsdpHubEntry *&e : client->cache) {
        if (e && (uint8_t(e->uuid[0]) & 1)) {
            delete e;
            e = nullptr;
        }
    }
    return 0;
}
