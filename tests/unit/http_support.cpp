/*
 * Drives the HTTP server from a test with no network in between. Client allocates a channel, puts
 * request bytes straight into its receive FIFO and takes replies out of its send FIFO, while talk
 * and feedWhilePolling run HttpServerPoll between those steps. The fake hooks answer for the api
 * tree, recording applied queries in apiCalls and rendering apiBody. resetServer clears the shared
 * state and the hooks, so it comes first, then installFakeApi, then the clients.
 */
#include "http_support.h"

#include "httpsupport/format.h"
#include "oslib/hublog.h"
#include "oslib/testseams.h"
#include "qapi/qapi.h"
#include "qapi/qdigest.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace httptest {

std::vector<ApiCall> apiCalls;
std::string apiBody = "{\"ok\":1}";

namespace {

struct FakeNode {
    int unused;
} fakeNode;

// Kept outside fakeApply because a name and its value may be read in different calls. One buffer
// serves all requests, so forms must be posted one at a time.
char formName[200];

uint16_t fakeResolve(const char *path, ApiNode **node, uint16_t *attrId)
{
    *attrId = 0xFFFF;
    // The fourth character must end the name: "api", "api/x" and "api.json" match, "apix" does
    // not.
    if (strncmp(path, "api", 3) == 0 && (path[3] == 0 || path[3] == '/' || path[3] == '.')) {
        *node = reinterpret_cast<ApiNode *>(&fakeNode);
        return 0xFF01;
    }
    *node = nullptr;
    return 0xFF00;
}

// Walks NUL-terminated strings laid end to end, taking them as name and value in turn: "a", "1",
// "b", "2" becomes "a=1&b=2". An empty string ends the list wherever it stands.
std::string joinList(const char *list)
{
    std::string out;
    bool name = true;
    for (const char *p = list; *p; p += strlen(p) + 1) {
        if (!out.empty())
            out += name ? "&" : "=";
        out += p;
        name = !name;
    }
    return out;
}

int fakeApply(HttpReq *req, char *text)
{
    if (req->formPhase == FORM_QUERY) {
        apiCalls.push_back({joinList(text), req->flags});
        return 0;
    }
    // A return of 1 from either read leaves formPhase alone, so the next call resumes at the name
    // or the value it was on.
    if (req->formPhase == FORM_NAME) {
        if (ReqReadFormField(req, '=', formName, sizeof formName) == 1)
            return 1;
        req->formPhase = FORM_VALUE;
    }
    char value[200];
    if (ReqReadFormField(req, '&', value, sizeof value) == 1)
        return 1;
    req->formPhase = FORM_NAME;
    apiCalls.push_back({std::string(formName) + "=" + value, req->flags});
    return 0;
}

// Writes apiBody in pieces as room allows, resuming at req->resume.
int fakeRender(HttpReq *req, char *)
{
    while (req->resume < apiBody.size()) {
        uint16_t room = StrymTxFree(req->handle.load());
        if (room == 0)
            return 2;
        std::string piece = apiBody.substr(size_t(req->resume), room < 100 ? room : 100);
        // resume moves on only once a piece is accepted, so a refused piece is tried again from
        // its first byte. With ample room a 250-byte body goes out as 100, 100 and 50 bytes.
        if (ReqPutStr(req, piece.c_str()) & REQ_NO_ROOM_BIT)
            return 2;
        req->resume += piece.size();
    }
    return 0;
}

} // namespace

void installFakeApi()
{
    httpHooks.apiResolvePath = fakeResolve;
    httpHooks.apiApplyQuery = fakeApply;
    httpHooks.apiRenderPage = fakeRender;
}

namespace {

// What each client's kernel holds unacknowledged, by descriptor: the
// filler of the socket pair is the test's, not a client's.
std::mutex heldLock;
std::map<int, int> heldInKernel;

int heldFor(int fd)
{
    std::lock_guard<std::mutex> guard(heldLock);
    auto it = heldInKernel.find(fd);
    return it == heldInKernel.end() ? 0 : it->second;
}

} // namespace

Client::Client(qIpAddress peer)
{
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
    NicSetUnsentProbeForTest(heldFor);
    fd_ = fds[0];
    peerFd_ = fds[1];
    // The test stands in for the network thread and the peer, through the
    // FIFOs. A socket that takes nothing keeps every reply in the send FIFO
    // (the server's thread would otherwise send a closed connection's last
    // output itself).
    std::string filler(4096, 'f');
    while (::send(fds[0], filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    NicChanTableLock();
    n_ = NicChanAlloc(new qSocket{0, fds[0], nullptr}, &peer);
    NicChanTableUnlock();
}

Client::~Client()
{
    // Descriptor numbers are reused, so an entry left behind would give a later client this one's
    // held bytes.
    holdInKernel(0);
    if (peerFd_ >= 0)
        close(peerFd_);
}

void Client::feed()
{
    if (pending_.empty())
        return;
    NicChan *c = NicChanLock(n_);
    if (!c)
        return;
    uint16_t room = qFifoFreeSpace(&c->rxFifo);
    // room is 16 bits wide, so the smaller of the two fits the casts below. The remainder stays in
    // pending_ for the next feed.
    size_t k = pending_.size() < room ? pending_.size() : room;
    qFifoPut(&c->rxFifo, pending_.data(), uint16_t(k));
    c->rxCount += uint32_t(k);
    NicChanUnlock(c);
    pending_.erase(0, k);
}

std::string Client::take(size_t k)
{
    NicChan *c = NicChanLock(n_);
    if (!c)
        return "";
    uint16_t used = qFifoUsedBytes(&c->txFifo);
    // With 50 bytes queued, k = 20 takes 20, while k = 0 or k = 80 takes all 50.
    uint16_t want = uint16_t(k && k < used ? k : used);
    std::string out(want, '\0');
    qFifoTake(&c->txFifo, out.data(), want);
    c->txCount += want;
    // txPending may not exceed what is left in the FIFO: with 50 queued and pending, taking 20
    // lowers it to 30.
    if (c->txPending > qFifoUsedBytes(&c->txFifo))
        c->txPending = qFifoUsedBytes(&c->txFifo);
    NicChanUnlock(c);
    return out;
}

bool Client::closedByServer() const
{
    NicChan *c = NicChanLock(n_);
    if (!c)
        return true;
    bool closed = c->state == NIC_CLOSING || c->state == NIC_CLOSED;
    NicChanUnlock(c);
    return closed;
}

void Client::holdInKernel(int bytes)
{
    std::lock_guard<std::mutex> guard(heldLock);
    if (bytes)
        heldInKernel[fd_] = bytes;
    else
        heldInKernel.erase(fd_);
}

bool Client::socketDropped() const
{
    NicChan *c = NicChanLock(n_);
    bool dropped = !c || (c->flags & NIC_F_SOCKET_GONE);
    NicChanUnlock(c);
    return dropped;
}

void Client::hangUp()
{
    NicChan *c = NicChanLock(n_);
    if (c)
        c->flags |= NIC_F_SOCKET_GONE;
    NicChanUnlock(c);
}

// Sets the flag without waiting for bytes still in pending_, so feed has to come first.
void Client::halfClose()
{
    NicChan *c = NicChanLock(n_);
    if (c)
        c->flags |= NIC_F_PEER_EOF;
    NicChanUnlock(c);
}

void feedWhilePolling(Client &c, const std::string &rest, int polls, const std::function<bool()> &done, bool halfClose)
{
    std::atomic<bool> fed{false};
    // This thread changes c's unguarded pending_, so done must not call send, feed or
    // pendingInput. feed runs once, so rest arrives whole only if it fits the FIFO's free room.
    std::thread peer([&c, &fed, &rest, halfClose] {
        c.send(rest);
        c.feed();
        if (halfClose)
            c.halfClose();
        // Set last, so that the polls counted from here on find both the data and the end mark in
        // place.
        fed = true;
    });
    for (int pollsAfter = 0; pollsAfter < polls && !(done && done());) {
        // Read before the poll: one that began before the feed had finished is not counted, even
        // if the bytes came in during it.
        bool wasFed = fed;
        HttpServerPoll();
        pollsAfter += wasFed;
    }
    peer.join();
}

std::string talk(Client &c, const std::string &request, size_t k, int idle)
{
    c.send(request);
    std::string out;
    int quiet = 0;
    for (int round = 0; round < 100000 && quiet < idle; round++) {
        size_t before = c.pendingInput();
        c.feed();
        HttpServerPoll();
        std::string got = c.take(k);
        out += got;
        // Accepted input counts as progress too, so a long upload with no reply yet does not use
        // up the idle count.
        bool moved = !got.empty() || c.pendingInput() != before;
        if (c.closedByServer()) {
            // The reply's tail may still be in the send FIFO after the close; it is drained in
            // steps of k until a take comes back empty.
            for (std::string rest; !(rest = c.take(k)).empty();)
                out += rest;
            break;
        }
        quiet = moved ? 0 : quiet + 1;
    }
    return out;
}

std::string logText()
{
    if (!LogRing)
        return "";
    std::string out(LOG_RING_SIZE, '\0');
    out.resize(LogRingRead(0, out.data(), out.size()));
    return out;
}

void resetServer()
{
    nettest::freezeClock();
    LogInit();
    NicChanInit();
    // Drops hooks set earlier, hence installFakeApi has to be called again after each reset.
    httpHooks = HttpServerHooks{};
    HttpAuthLink(nullptr, nullptr);
    StrymSetWsOps(nullptr);
    strcpy(hubSerialNumber, "NODEHBR2-0123456789");
    HttpServerInit();
    apiCalls.clear();
    apiBody = "{\"ok\":1}";
}

CredentialHash credential(const char *account, const char *password)
{
    CredentialHash c{};
    c.length = 16;
    // The serial goes into the hash as it stands now, so resetServer must have set it before.
    qDigestHA1(c.hash, account, password, hubSerialNumber);
    return c;
}

} // namespace httptest
