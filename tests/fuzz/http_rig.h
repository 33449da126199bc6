// What the fuzz targets that drive the request machine in process share: a
// quiet start, the test passwords, a stand-in /api tree, and one client
// connection whose bytes arrive in pieces while its answer is drained.
#pragma once

#include "httpsupport/format.h"
#include "httpsupport/httpauth.h"
#include "httpsupport/httpreq.h"
#include "oslib/hublog.h"
#include "qapi/qapi.h"
#include "qapi/qdigest.h"
#include "quiet_start.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace fuzzrig {

// The passwords "u" of user and "a" of admin, made once after the quiet
// start (they are salted with its serial).
struct Passwords {
    CredentialHash user, admin;
};

inline const Passwords &testPasswords()
{
    static const Passwords made = [] {
        quietStart();
        Passwords p{};
        p.user.length = p.admin.length = 16;
        qDigestHA1(p.user.hash, "user", "u", hubSerialNumber);
        qDigestHA1(p.admin.hash, "admin", "a", hubSerialNumber);
        return p;
    }();
    return made;
}

// A stand-in /api tree: every path under "api" is one node whose form
// fields are read and whose page is a short JSON object.
struct StandInNode {
    int unused;
};
inline StandInNode standInNode;

inline uint16_t standInResolve(const char *path, ApiNode **out, uint16_t *attr)
{
    *attr = 0xFFFF;
    *out = strncmp(path, "api", 3) == 0 ? reinterpret_cast<ApiNode *>(&standInNode) : nullptr;
    return *out ? 0xFF01 : 0xFF00;
}

inline int standInApply(HttpReq *req, char *)
{
    if (req->formPhase == FORM_QUERY)
        return 0;
    char field[64];
    return ReqReadFormField(req, '&', field, sizeof field);
}

inline int standInRender(HttpReq *req, char *) { return ReqPrintf(req, "{\"n\":%U}", 7u) & REQ_NO_ROOM_BIT ? 2 : 0; }

inline void installStandInApi()
{
    httpHooks.apiResolvePath = standInResolve;
    httpHooks.apiApplyQuery = standInApply;
    httpHooks.apiRenderPage = standInRender;
}

// A client connection from 192.168.1.20: its channel and the client's end
// of the socket pair.
struct Client {
    int channel;
    int peerFd;
};

inline Client openClient()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    // The rig stands in for the network thread through the FIFOs: a socket
    // that takes nothing keeps every answer in the send FIFO, where the
    // turns read it (the server's thread would otherwise send the end of
    // an answer, or a closed connection's last output, itself).
    static const char filler[4096] = {};
    while (send(fds[0], filler, sizeof filler, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    qIpAddress peer = qIpFromV4(0xC0A80114);
    NicChanTableLock();
    int n = NicChanAlloc(new qSocket{0, fds[0], nullptr}, &peer);
    NicChanTableUnlock();
    return Client{n, fds[1]};
}

// One turn of the client: up to piece bytes of input (those before limit,
// as far as the receive FIFO has room) arrive, and up to drain bytes of the
// answer are taken (appended to out when it is given). False when the
// channel is gone or no longer open.
inline bool clientTurn(const Client &client, const uint8_t *input, size_t limit, size_t *fed, size_t piece,
                       size_t drain, std::string *out)
{
    NicChan *c = NicChanLock(client.channel);
    if (!c)
        return false;
    uint16_t room = qFifoFreeSpace(&c->rxFifo);
    size_t k = limit - *fed < piece ? limit - *fed : piece;
    if (k > room)
        k = room;
    qFifoPut(&c->rxFifo, input + *fed, uint16_t(k));
    *fed += k;
    uint8_t buf[2048];
    uint16_t got = qFifoTake(&c->txFifo, buf, uint16_t(drain < sizeof buf ? drain : sizeof buf));
    c->txPending = 0;
    bool open = c->state == NIC_OPEN;
    NicChanUnlock(c);
    if (out)
        out->append(reinterpret_cast<char *>(buf), got);
    return open;
}

// The client goes away; the server then gets polls turns to let go of it.
inline void clientLeaves(const Client &client, int polls)
{
    if (NicChan *c = NicChanLock(client.channel)) {
        c->flags |= NIC_F_SOCKET_GONE;
        NicChanUnlock(c);
    }
    for (int i = 0; i < polls; i++)
        HttpServerPoll();
}

// No request slot may still hold a connection.
inline void requireSlotsFree()
{
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++)
        if (httpReqs[i].handle.load() != STRYM_NONE)
            abort();
}

} // namespace fuzzrig
