// The request machine over any bytes from a client: the first byte picks
// the piece size in which the rest arrives and how much of the answer the
// client drains per turn; both passwords are set and a stand-in /api tree
// answers, so the digest reader, the rights and the header writer all run.
// Whatever arrives, no slot may be left holding a closed channel.
#include "httpsupport/format.h"
#include "httpsupport/httpauth.h"
#include "httpsupport/httpreq.h"
#include "hublog.h"
#include "qapi/qapi.h"
#include "qapi/qdigest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    HttpAuthLink(&userPassword, &adminPassword);

    size_t piece = (data[0] & 0x3F) + 1;
    size_t drain = (data[0] >> 6) ? size_t(data[0] >> 6) * 100 : 0xFFFF;
    data++;
    size--;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    qIpAddress peer = qIpFromV4(0xC0A80114);
    NicChanTableLock();
    int n = NicChanAlloc(new qSocket{0, fds[0], nullptr}, &peer);
    NicChanTableUnlock();

    size_t fed = 0;
    for (int turn = 0; turn < 4000 && (fed < size || turn < 2000); turn++) {
        if (NicChan *c = NicChanLock(n)) {
            uint16_t room = qFifoFreeSpace(&c->rxFifo);
            size_t k = size - fed < piece ? size - fed : piece;
            if (k > room)
                k = room;
            qFifoPut(&c->rxFifo, data + fed, uint16_t(k));
            fed += k;
            uint8_t out[2048];
            qFifoTake(&c->txFifo, out, uint16_t(drain < sizeof out ? drain : sizeof out));
            c->txPending = 0;
            bool closing = c->state != NIC_OPEN;
            NicChanUnlock(c);
            if (closing)
                break;
        } else {
            break;
        }
        HttpServerPoll();
    }
    // The peer goes away: every slot lets go of it.
    if (NicChan *c = NicChanLock(n)) {
        c->flags |= NIC_F_SOCKET_GONE;
        NicChanUnlock(c);
    }
    HttpServerPoll();
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
        if (httpReqs[i].handle.load() != STRYM_NONE)
            abort();
    close(fds[1]);
    return 0;
}
