// Any bytes as RPC records on a connection that starts with a record mark:
// the first input byte picks the piece size in which the rest arrives and
// whether passwords are set. Whatever arrives, the reader stays inside the
// slot's buffers, answers whole replies only, and no slot is left holding a
// closed channel.
#include "http_rig.h"
#include "qapi/qhash.h"
#include "qhub/routing.h"
#include "qhub/vxi11.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

CredentialHash none;

void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fuzzrig::quietStart();
    qHashSetup();
    proxySlotsReset();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    const fuzzrig::Passwords &passwords = fuzzrig::testPasswords();
    if (size == 0)
        return 0;
    NicChanInit();
    HttpServerInit();
    httpHooks = HttpServerHooks{};
    vxiInstallHttpHooks();
    switch (data[0] >> 6) {
    case 1:
        HttpAuthLink(&passwords.user, &none);
        break;
    case 2:
        HttpAuthLink(&none, &passwords.admin);
        break;
    default:
        HttpAuthLink(&none, &none);
    }
    size_t piece = (data[0] & 0x3F) + 1;
    data++;
    size--;
    std::string input = std::string("\x80", 1) + std::string(reinterpret_cast<const char *>(data), size);

    fuzzrig::Client client = fuzzrig::openClient();
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(input.data());

    std::string replies;
    size_t fed = 0;
    for (int turn = 0; turn < 2000 && (fed < input.size() || turn < 1000); turn++) {
        if (!fuzzrig::clientTurn(client, bytes, input.size(), &fed, piece, 0xFFFF, &replies))
            break;
        HttpServerPoll();
    }
    // Every reply is one whole record of an accepted call, until bytes that
    // are no record got an HTTP answer.
    size_t at = 0;
    while (at < replies.size()) {
        const uint8_t *r = reinterpret_cast<const uint8_t *>(replies.data() + at);
        if (!(r[0] & 0x80))
            break;
        if (replies.size() - at < 28)
            abort();
        uint32_t mark = uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
        size_t length = mark & 0x7FFFFFFFu;
        if (length < 24 || length > 28 + 12 + VXI_READ_PIECE || replies.size() - at < 4 + length)
            abort();
        at += 4 + length;
    }
    fuzzrig::clientLeaves(client, 1);
    fuzzrig::requireSlotsFree();
    close(client.peerFd);
    return 0;
}
