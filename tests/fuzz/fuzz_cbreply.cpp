// The reply parser over any reply body: byte 0 chooses the size of the
// pieces the rest arrives in. Fed whole and in pieces (continuing after
// each command, as the engine does once it has carried one out), it must
// give the same commands and leave the same reply cache and cbdata list;
// a command ends right after a line feed, a request never passes its
// buffer and is marked too long exactly when it would not fit lo0's
// request FIFO, the stores stay within their bounds, and only keys the
// hub already knew are stored.
#include "qapi/qapi.h"
#include "qapi/qhash.h"
#include "qhub/cbreply.h"
#include "quiet_start.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

const char *const KNOWN_KEYS[] = {"known", "NODEHBR2-0123456789", "firmwareRelease"};
qHashRef knownRefs[sizeof KNOWN_KEYS / sizeof KNOWN_KEYS[0]];

void setUp()
{
    if (!fuzzrig::quietStart())
        return;
    qHashSetup();
    for (size_t i = 0; i < sizeof KNOWN_KEYS / sizeof KNOWN_KEYS[0]; i++)
        knownRefs[i] = qHashInternString(KNOWN_KEYS[i]);
}

// The texts interned before the run, and the empty text the table always
// holds.
bool known(qHashRef key)
{
    if (key == qHashInternBytes("", 0, 1))
        return true;
    for (qHashRef k : knownRefs)
        if (k == key)
            return true;
    return false;
}

struct Outcome {
    std::vector<std::string> commands;
    std::string cbdata;
    std::vector<std::string> cache;
    int rerunCount = 0;
    bool frozen = false;
};

std::string describe(const CbReplyCommand &cmd)
{
    return std::to_string(cmd.action) + "|" + std::string(cmd.request, cmd.requestLength) + "|" +
           std::to_string(cmd.forwardLength) + "|" + (cmd.tooLong ? "long" : "fits");
}

void checkCommand(const CbReplyCommand &cmd, const uint8_t *piece, size_t used)
{
    check(used > 0 && piece[used - 1] == '\n');
    check(cmd.action == CB_REPLY_RERUN || cmd.action == CB_REPLY_REQUEST);
    if (cmd.action == CB_REPLY_REQUEST) {
        check(cmd.requestLength <= sizeof cmd.request);
        if (cmd.requestLength > CB_COMMAND_REQUEST_MAX)
            check(cmd.tooLong);
        if (!cmd.tooLong)
            check(cmd.requestLength >= 4 && memcmp(cmd.request + cmd.requestLength - 4, "\r\n\r\n", 4) == 0);
    }
}

Outcome run(const uint8_t *data, size_t size, size_t pieceSize)
{
    replyCacheClear();
    cbDataClear();
    CbReplyParser parser;
    cbReplyParserReset(&parser);
    Outcome out;
    size_t at = 0;
    while (at < size) {
        size_t n = size - at < pieceSize ? size - at : pieceSize;
        CbReplyCommand cmd{};
        size_t used = cbReplyFeed(&parser, reinterpret_cast<const char *>(data + at), n, &cmd);
        check(used <= n);
        if (cmd.action != CB_REPLY_NONE) {
            checkCommand(cmd, data + at, used);
            out.commands.push_back(describe(cmd));
        } else {
            check(used == n);
        }
        check(parser.length <= CB_REPLY_LINE_MAX);
        check(cbDataLength() <= CBDATA_MAX + 3);
        check(replyCacheCount() >= 0 && replyCacheCount() <= REPLY_CACHE_ROWS);
        at += used;
    }
    char text[CBDATA_MAX + 8];
    uint16_t len = cbDataCopy(0, text, sizeof text);
    out.cbdata.assign(text, len);
    for (int i = 0;; i++) {
        ReplyCacheRow row{};
        if (!replyCacheRow(i, &row))
            break;
        check(row.length <= REPLY_CACHE_DATA);
        check(known(row.key));
        out.cache.push_back(std::to_string(row.key) + "=" + std::string(row.data, row.length));
    }
    out.rerunCount = replyCacheRerunCount();
    out.frozen = replyCacheFrozen();
    // Walking the list gives items that fit and ends.
    char item[64];
    uint16_t cursor = 0;
    for (int guard = 0; cbDataNext(&cursor, item, sizeof item); guard++) {
        check(guard <= int(CBDATA_MAX));
        check(strlen(item) < sizeof item);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    if (size < 1)
        return 0;
    size_t pieceSize = 1 + data[0] % 97;
    Outcome whole = run(data + 1, size - 1, size);
    Outcome pieces = run(data + 1, size - 1, pieceSize);
    check(whole.commands == pieces.commands);
    check(whole.cbdata == pieces.cbdata);
    check(whole.cache == pieces.cache);
    check(whole.rerunCount == pieces.rerunCount && whole.frozen == pieces.frozen);
    return 0;
}
