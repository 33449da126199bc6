// The WebSocket layer over any frames a peer sends once the connection is
// upgraded: the first byte picks the piece size, the drain per turn and
// which passwords are set; a stand-in /api tree answers the sub-streams'
// requests and the notification stream runs. Whatever arrives, the hub
// never sends part of a frame, and once the peer goes away no slot, buffer
// or sub-stream is left behind.
#include "httpsupport/format.h"
#include "httpsupport/httpauth.h"
#include "httpsupport/httpreq.h"
#include "qhttpsrv/websock.h"
#include "hublog.h"
#include "qapi/qapi.h"
#include "qapi/qdigest.h"
#include "qhub/notify.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Node {
    int unused;
} node;

CredentialHash userPassword, adminPassword;

uint16_t resolve(const char *path, ApiNode **out, uint16_t *attr)
{
    *attr = 0xFFFF;
    *out = strncmp(path, "api", 3) == 0 ? reinterpret_cast<ApiNode *>(&node) : nullptr;
    return *out ? 0xFF01 : 0xFF00;
}

int apply(HttpReq *req, char *)
{
    if (req->formPhase == 0)
        return 0;
    char field[64];
    return ReqReadFormField(req, '&', field, sizeof field);
}

int render(HttpReq *req, char *) { return ReqPrintf(req, "{\"n\":%U}", 7u) & REQ_NO_ROOM_BIT ? 2 : 0; }

void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (!freopen("/dev/null", "w", stdout))
        abort();
    strcpy(hubSerialNumber, "NODEHBR2-0123456789");
    LogInit();
    userPassword.length = adminPassword.length = 16;
    qDigestHA1(userPassword.hash, "user", "u", hubSerialNumber);
    qDigestHA1(adminPassword.hash, "admin", "a", hubSerialNumber);
}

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
    setUp();
    if (size == 0)
        return 0;
    NicChanInit();
    HttpServerInit();
    httpHooks = HttpServerHooks{};
    httpHooks.apiResolvePath = resolve;
    httpHooks.apiApplyQuery = apply;
    httpHooks.apiRenderPage = render;
    hubNotifyInit();
    hubNotifyInstallHttpHooks();
    WsInstall();
    HttpAuthLink((data[0] & 1) ? &userPassword : nullptr, (data[0] & 2) ? &adminPassword : nullptr);

    size_t piece = ((data[0] >> 2) & 0x0F) * 8 + 1;
    size_t drain = (data[0] >> 6) ? size_t(data[0] >> 6) * 150 : 0xFFFF;
    data++;
    size--;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    qIpAddress peer = qIpFromV4(0xC0A80114);
    NicChanTableLock();
    int n = NicChanAlloc(new qSocket{0, fds[0], nullptr}, &peer);
    NicChanTableUnlock();

    static const char UPGRADE[] = "GET /not.zqb HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::string input(UPGRADE);
    input.append(reinterpret_cast<const char *>(data), size);
    std::string out;
    bool upgraded = false;
    size_t fed = 0;
    for (int turn = 0; turn < 3000 && (fed < input.size() || turn < 1500); turn++) {
        NicChan *c = NicChanLock(n);
        if (!c)
            break;
        uint16_t room = qFifoFreeSpace(&c->rxFifo);
        size_t k = input.size() - fed < piece ? input.size() - fed : piece;
        // The frames start once the upgrade is answered.
        if (fed >= sizeof UPGRADE - 1 && !upgraded)
            k = 0;
        if (k > room)
            k = room;
        qFifoPut(&c->rxFifo, input.data() + fed, uint16_t(k));
        fed += k;
        uint8_t buf[2048];
        uint16_t got = qFifoTake(&c->txFifo, buf, uint16_t(drain < sizeof buf ? drain : sizeof buf));
        c->txPending = 0;
        bool closing = c->state != NIC_OPEN;
        NicChanUnlock(c);
        out.append(reinterpret_cast<char *>(buf), got);
        if (!upgraded) {
            size_t end = out.find("\r\n\r\n");
            if (end != std::string::npos) {
                upgraded = true;
                out.erase(0, end + 4);
            }
        }
        if (upgraded)
            checkFrames(out);
        if (closing)
            break;
        HttpServerPoll();
    }
    // The peer goes away: every slot, buffer and sub-stream is let go.
    if (NicChan *c = NicChanLock(n)) {
        c->flags |= NIC_F_SOCKET_GONE;
        NicChanUnlock(c);
    }
    for (int i = 0; i < 4; i++)
        HttpServerPoll();
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
        if (httpReqs[i].handle.load() != STRYM_NONE || httpReqs[i].streamHandle.load() != STRYM_NONE)
            abort();
    for (const StrymBuf &b : strymBufs)
        if (b.fifo.buffer)
            abort();
    close(fds[1]);
    return 0;
}
