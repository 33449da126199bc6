// Any bytes as RPC records on a connection that starts with a record mark:
// the first input byte picks the piece size in which the rest arrives and
// whether passwords are set. Whatever arrives, the reader stays inside the
// slot's buffers, answers whole replies only, and no slot is left holding a
// closed channel.
#include "httpsupport/httpauth.h"
#include "httpsupport/httpreq.h"
#include "hublog.h"
#include "qapi/qapi.h"
#include "qapi/qdigest.h"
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

CredentialHash userPassword, adminPassword, none;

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
    qHashSetup();
    proxySlotsReset();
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
    vxiInstallHttpHooks();
    switch (data[0] >> 6) {
    case 1:
        HttpAuthLink(&userPassword, &none);
        break;
    case 2:
        HttpAuthLink(&none, &adminPassword);
        break;
    default:
        HttpAuthLink(&none, &none);
    }
    size_t piece = (data[0] & 0x3F) + 1;
    data++;
    size--;
    std::string input = std::string("\x80", 1) + std::string(reinterpret_cast<const char *>(data), size);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    qIpAddress peer = qIpFromV4(0xC0A80114);
    NicChanTableLock();
    int n = NicChanAlloc(new qSocket{0, fds[0], nullptr}, &peer);
    NicChanTableUnlock();

    std::string replies;
    size_t fed = 0;
    for (int turn = 0; turn < 2000 && (fed < input.size() || turn < 1000); turn++) {
        NicChan *c = NicChanLock(n);
        if (!c)
            break;
        uint16_t room = qFifoFreeSpace(&c->rxFifo);
        size_t k = input.size() - fed < piece ? input.size() - fed : piece;
        if (k > room)
            k = room;
        qFifoPut(&c->rxFifo, input.data() + fed, uint16_t(k));
        fed += k;
        uint8_t out[2048];
        uint16_t got = qFifoTake(&c->txFifo, out, sizeof out);
        replies.append(reinterpret_cast<char *>(out), got);
        c->txPending = 0;
        bool closing = c->state != NIC_OPEN;
        NicChanUnlock(c);
        if (closing)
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
        if (replies.size() - at < 32)
            abort();
        uint32_t mark = uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
        size_t length = mark & 0x7FFFFFFFu;
        if (length < 28 || length > 28 + 12 + HTTP_CAPTURE_SIZE || replies.size() - at < 4 + length)
            abort();
        at += 4 + length;
    }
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
