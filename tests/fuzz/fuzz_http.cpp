// The request machine over any bytes from a client: the first byte picks
// the piece size in which the rest arrives and how much of the answer the
// client drains per turn; both passwords are set and a stand-in /api tree
// answers, so the digest reader, the rights and the header writer all run.
// Whatever arrives, no slot may be left holding a closed channel.
#include "http_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzzrig::Passwords &passwords = fuzzrig::testPasswords();
    if (size == 0)
        return 0;
    NicChanInit();
    HttpServerInit();
    httpHooks = HttpServerHooks{};
    fuzzrig::installStandInApi();
    HttpAuthLink(&passwords.user, &passwords.admin);

    size_t piece = (data[0] & 0x3F) + 1;
    size_t drain = (data[0] >> 6) ? size_t(data[0] >> 6) * 100 : 0xFFFF;
    data++;
    size--;
    fuzzrig::Client client = fuzzrig::openClient();

    size_t fed = 0;
    for (int turn = 0; turn < 4000 && (fed < size || turn < 2000); turn++) {
        if (!fuzzrig::clientTurn(client, data, size, &fed, piece, drain, nullptr))
            break;
        HttpServerPoll();
    }
    // The peer goes away: every slot lets go of it.
    fuzzrig::clientLeaves(client, 1);
    fuzzrig::requireSlotsFree();
    close(client.peerFd);
    return 0;
}
