// The tokenizer over any bytes: it must stay inside its windows, keep its
// record within bounds, and give the same tokens however the input is cut
// into windows. Byte 0 chooses the start state and the cuts.
#include "qapi/qjson.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Result {
    std::vector<std::string> tokens;
    int last = QJS_NEED_INPUT;
};

void check(bool ok)
{
    if (!ok)
        abort();
}

Result run(const uint8_t *data, size_t size, int state, const std::vector<size_t> &cuts)
{
    Result r;
    qJsonTokenizer t;
    size_t from = 0;
    for (size_t w = 0; w <= cuts.size(); w++) {
        size_t to = w < cuts.size() ? cuts[w] : size;
        // Each window in a buffer of exactly its size.
        std::unique_ptr<char[]> window(new char[to - from + 1]);
        memcpy(window.get(), data + from, to - from);
        const char *begin = window.get(), *end = begin + (to - from);
        if (w == 0)
            qJsonStart(&t, state, begin, size_t(end - begin));
        else
            qJsonSetWindow(&t, begin, size_t(end - begin));
        for (;;) {
            int res = qJsonNextToken(&t);
            check(t.src >= begin && t.src <= end);
            check(t.depth <= QJS_MAX_DEPTH && t.tokenLen < QJS_TOKEN_SIZE);
            check(memchr(t.token, 0, QJS_TOKEN_SIZE) != nullptr);
            if (res == QJS_TOKEN) {
                r.tokens.push_back(std::to_string(t.state) + ":" + std::string(t.token, t.tokenLen));
                // Skip the value of members whose name begins with 's'.
                if (t.state == QJS_KEY && t.token[0] == 's')
                    t.skipCount++;
                continue;
            }
            check(res >= 0 && res <= 3);
            r.last = res;
            break;
        }
        if (r.last == QJS_ERROR) {
            check(qJsonNextToken(&t) == QJS_ERROR);
            break;
        }
        from = to;
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t control = data[0];
    data++;
    size--;
    int state = control & 1 ? QJS_HTTP_BEGIN : QJS_BODY_BEGIN;
    Result whole = run(data, size, state, {});
    std::vector<size_t> cuts;
    uint32_t seed = control * 2654435761u + 1;
    for (size_t pos = 0;;) {
        seed = seed * 1103515245u + 12345u;
        pos += 1 + (seed >> 16) % ((control >> 1) + 1);
        if (pos >= size)
            break;
        cuts.push_back(pos);
    }
    Result split = run(data, size, state, cuts);
    check(whole.tokens == split.tokens && whole.last == split.last);
    return 0;
}
