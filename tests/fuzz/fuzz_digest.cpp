// The digest challenge reader and the auth-param reader over any bytes, in
// buffers of exactly the input's size: every value must lie inside the
// buffer and be terminated there, and a failed read must change nothing.
// The found values then go through the header writer, and the input
// through the lenient Base64 decoder.
#include "qapi/qdigest.h"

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

// A value found in the buffer lies inside it and is terminated there.
void checkInside(const char *value, const char *begin, const char *end)
{
    if (!value)
        return;
    check(value >= begin && value < end);
    check(memchr(value, 0, size_t(end - value)) != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    memcpy(buf.get(), data, size);
    char *begin = buf.get(), *end = begin + size;
    char *scheme, *realm, *qop, *nonce, *opaque;
    int r = qParseDigestChallenge(begin, size, &scheme, &realm, &qop, &nonce, &opaque);
    check(r == 0 || r == -1);
    // A failed read leaves the reply as it was.
    if (r != 0)
        check(memcmp(begin, data, size) == 0);
    if (r == 0) {
        // The empty text the reader hands out for absent values is its own.
        check(realm[0] != 0);
        for (const char *v : {scheme, realm, qop, nonce, opaque})
            if (v && *v)
                checkInside(v, begin, end);
        check(strlen(realm) <= Q_DIGEST_MAX_VALUE);
        qDigestQopHasAuth(qop);
        uint8_t ha1[16] = {1, 2, 3};
        char line[600];
        uint32_t counter = 0;
        int n = qBuildDigestHeader(line, sizeof line, "user", realm, ha1, nonce ? nonce : "", opaque, &counter, "GET",
                                   "/api");
        check(n == -1 || (n > 0 && size_t(n) == strlen(line) && size_t(n) < sizeof line));
    }

    memcpy(buf.get(), data, size);
    char *pos = begin, *name, *value;
    for (int guard = 0; qAuthParamNext(&pos, end, &name, &value); guard++) {
        check(guard <= int(size));
        check(pos >= begin && pos <= end);
        checkInside(name, begin, end);
        checkInside(value, begin, end);
        if (value)
            check(strlen(value) <= Q_DIGEST_MAX_VALUE);
    }

    uint8_t out[64];
    size_t outSize = size ? data[0] % sizeof out : 0;
    check(Base64Decode(reinterpret_cast<const char *>(data), size, out, outSize) <= outSize);
    return 0;
}
