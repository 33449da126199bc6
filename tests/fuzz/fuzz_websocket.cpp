// The WebSocket layer over any frames a peer sends once the connection is
// upgraded: the first byte picks the piece size, the drain per turn and
// which passwords are set; a stand-in /api tree answers the sub-streams'
// requests and the notification stream runs. Whatever arrives, the hub
// never sends part of a frame, and once the peer goes away no slot, buffer
// or sub-stream is left behind.
#include "http_rig.h"
#include "qhttpsrv/websock.h"
#include "qhub/notify.h"

namespace {

// Checks that the hub's output is whole frames (server role: unmasked,
// 7-bit lengths) and drops them.
void checkFrames(std::string &out)
{
    for (;;) {
        if (out.size() < 2)
            return;
        size_t len = uint8_t(out[1]);
        if (len & 0x80 || len > 125)
            abort();
        if (out.size() < 2 + len)
            return;
        out.erase(0, 2 + len);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzzrig::Passwords &passwords = fuzzrig::testPasswords();
    if (size == 0)
        return 0;
    NicChanInit();
    HttpServerInit();
    httpHooks = HttpServerHooks{};
    fuzzrig::installStandInApi();
    hubNotifyInit();
    hubNotifyInstallHttpHooks();
    WsInstall();
    HttpAuthLink((data[0] & 1) ? &passwords.user : nullptr, (data[0] & 2) ? &passwords.admin : nullptr);

    size_t piece = ((data[0] >> 2) & 0x0F) * 8 + 1;
    size_t drain = (data[0] >> 6) ? size_t(data[0] >> 6) * 150 : 0xFFFF;
    data++;
    size--;
    fuzzrig::Client client = fuzzrig::openClient();

    static const char UPGRADE[] = "GET /not.zqb HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::string input(UPGRADE);
    input.append(reinterpret_cast<const char *>(data), size);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(input.data());
    std::string out;
    bool upgraded = false;
    size_t fed = 0;
    for (int turn = 0; turn < 3000 && (fed < input.size() || turn < 1500); turn++) {
        // The frames start once the upgrade is answered.
        size_t limit = upgraded ? input.size() : sizeof UPGRADE - 1;
        bool open = fuzzrig::clientTurn(client, bytes, limit, &fed, piece, drain, &out);
        if (!upgraded) {
            size_t end = out.find("\r\n\r\n");
            if (end != std::string::npos) {
                upgraded = true;
                out.erase(0, end + 4);
            }
        }
        if (upgraded)
            checkFrames(out);
        if (!open)
            break;
        HttpServerPoll();
    }
    // The peer goes away: every slot, buffer and sub-stream is let go.
    fuzzrig::clientLeaves(client, 4);
    fuzzrig::requireSlotsFree();
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
        if (httpReqs[i].streamHandle.load() != STRYM_NONE)
            abort();
    for (const StrymBuf &b : StrymGetTables().bufs)
        if (b.fifo.buffer)
            abort();
    close(client.peerFd);
    return 0;
}
