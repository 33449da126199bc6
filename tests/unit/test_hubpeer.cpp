// The hub client against scripted peers: a loopback socket on which the
// test plays the hub byte by byte, so that the client's own bytes (header
// filtering, frames, masks, pacing, close answers) and its reactions to a
// hub's (401s, chunks, receive counts, asynchronous closes) are seen
// exactly, and the peer counts the connections the client makes.
#include "platform/os_clock.h"
#include "platform/testseams.h"
#include "qapi/qdigest.h"
#include "qapi/qhub.h"
#include "qapi/testseams.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int IO_MS = 10000;
using Bytes = std::vector<uint8_t>;

bool waitUntil(const std::function<bool()> &cond, int ms = IO_MS)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// ---------------------------------------------------------------- sockets

int listenLoopback(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
        return -1;
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

int acceptOne(int lfd, int ms = IO_MS)
{
    if (!readable(lfd, ms))
        return -1;
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

void sendAll(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return;
        p += k;
        n -= size_t(k);
    }
}
void sendAll(int fd, const std::string &s) { sendAll(fd, s.data(), s.size()); }

// Exactly n bytes (fewer when the client closes or goes quiet too long).
std::string readN(int fd, size_t n)
{
    std::string out;
    while (out.size() < n && readable(fd, IO_MS)) {
        char buf[4096];
        ssize_t k = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (k <= 0)
            break;
        out.append(buf, size_t(k));
    }
    return out;
}

// Up to and including the blank line.
std::string readHead(int fd)
{
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
        std::string c = readN(fd, 1);
        if (c.empty())
            break;
        out += c;
    }
    return out;
}

// Everything until the client closes its side.
std::string readToEnd(int fd)
{
    std::string out;
    for (;;) {
        std::string c = readN(fd, 4096);
        if (c.empty())
            return out;
        out += c;
    }
}

std::string headerValue(const std::string &head, const std::string &name)
{
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

// ---------------------------------------------------------------- WebSocket frames

struct Frame {
    uint8_t op = 0;
    Bytes payload; // unmasked
    bool masked = false;
};

// One frame of the client. False when none came.
bool readFrame(int fd, Frame *f)
{
    std::string h = readN(fd, 2);
    if (h.size() < 2)
        return false;
    f->op = uint8_t(h[0]);
    f->masked = (uint8_t(h[1]) & 0x80) != 0;
    size_t len = uint8_t(h[1]) & 0x7F;
    std::string mask = f->masked ? readN(fd, 4) : std::string(4, '\0');
    std::string body = readN(fd, len);
    if (mask.size() < 4 || body.size() < len)
        return false;
    f->payload.resize(len);
    for (size_t i = 0; i < len; i++)
        f->payload[i] = uint8_t(body[i] ^ mask[i & 3]);
    return true;
}

// A hub's frame: binary, final, unmasked; payload = stream byte + data.
void sendFrame(int fd, uint8_t type, uint8_t chan, const Bytes &data)
{
    Bytes f{0x82, uint8_t(data.size() + 1), uint8_t(type << 3 | chan)};
    f.insert(f.end(), data.begin(), data.end());
    sendAll(fd, f.data(), f.size());
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes meta(uint8_t subtype, std::initializer_list<uint8_t> head, size_t total)
{
    Bytes m(total > head.size() + 1 ? total : head.size() + 1, 0);
    m[0] = subtype;
    std::copy(head.begin(), head.end(), m.begin() + 1);
    m.resize(total, 0);
    return m;
}

void le32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// ---------------------------------------------------------------- recorded callbacks

std::mutex logMutex;
std::vector<std::string> logLines;
std::vector<std::string> removals;
std::atomic<int> configChanges{0};
std::vector<std::string> arrivals;

void clearRecords()
{
    std::lock_guard<std::mutex> g(logMutex);
    logLines.clear();
    removals.clear();
    configChanges = 0;
    arrivals.clear();
}
void recordConfigChange(qDeviceHandle) { configChanges++; }
void recordLogLine(qDeviceHandle, const char *line)
{
    std::lock_guard<std::mutex> g(logMutex);
    logLines.push_back(line);
}
std::vector<std::string> loggedLines()
{
    std::lock_guard<std::mutex> g(logMutex);
    return logLines;
}
void recordRemoval(qDeviceHandle h)
{
    char serial[32];
    qHashCopyTextZ(qHashRef(h), serial, 29);
    std::lock_guard<std::mutex> g(logMutex);
    removals.push_back(serial);
}
void recordArrival(qDeviceHandle h)
{
    char serial[32];
    qHashCopyTextZ(qHashRef(h), serial, 29);
    std::lock_guard<std::mutex> g(logMutex);
    arrivals.push_back(serial);
}
std::vector<std::string> arrived()
{
    std::lock_guard<std::mutex> g(logMutex);
    return arrivals;
}

// ---------------------------------------------------------------- fixture

class HubPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        qStrCopy(hubSerialNumber, sizeof hubSerialNumber, "NODEHBR2-00000000ab");
        clearRecords();
        ASSERT_EQ(qApiStartup(0, err), 0) << err;
        lfd = listenLoopback(&port);
        ASSERT_GE(lfd, 0);
    }
    void TearDown() override
    {
        for (int fd : openFds)
            close(fd);
        qApiTeardown();
        close(lfd);
        qWsSetPickHookForTest(nullptr);
        qHubSetOwnThreadConnectForTest(0);
    }
    std::string url(const std::string &scheme, const std::string &credentials = "")
    {
        return scheme + "://" + credentials + "127.0.0.1:" + std::to_string(port);
    }
    qHub *addHub(const std::string &u)
    {
        EXPECT_EQ(qApiAddHub(u.c_str(), err), 0) << err;
        return qApiCtx.load()->hubs[0];
    }
    int keep(int fd)
    {
        openFds.push_back(fd);
        return fd;
    }
    int hubState(qHub *hub) { return hub->state.load(); }
    // Begins an exchange of req that does not wait for an earlier one
    // (error text in err).
    int begin(qHubRequest *req, const std::string &request, uint32_t timeoutMs, qHubCompletion completion = nullptr,
              void *context = nullptr)
    {
        return qHubRequestBegin(req, 0, reinterpret_cast<const uint8_t *>(request.data()), int(request.size()),
                                timeoutMs, completion, context, err);
    }
    std::string lastError()
    {
        char u[Q_HUB_URL_MAX + 1], e[Q_ERRMSG_SIZE] = {};
        int state, code;
        qApiHubInfo(0, u, &state, &code, e);
        return e;
    }

    // Plays a hub's upgrade and authentication on the next connection:
    // version 2, the given buffer value, an unsigned result with the given
    // flags. Returns the connection.
    int wsHandshake(uint16_t buffer = 0x4000, uint16_t resultFlags = 0)
    {
        int fd = acceptOne(lfd);
        EXPECT_GE(fd, 0) << "the client did not connect";
        if (fd < 0)
            return -1;
        keep(fd);
        std::string head = readHead(fd);
        std::string key = headerValue(head, "Sec-WebSocket-Key");
        char accept[Q_WS_ACCEPT_LEN + 1];
        qWsAcceptValue(key.c_str(), key.size(), accept);
        sendAll(fd, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: ") +
                        accept + "\r\n\r\n");
        Bytes hello = meta(4, {2, uint8_t(buffer), uint8_t(buffer >> 8)}, 28);
        le32(hello, 4, 0x12345678);
        memcpy(hello.data() + 8, "NODEHBR2-00000000cd", 19);
        sendFrame(fd, Q_WS_META, 0, hello);
        Frame answer;
        EXPECT_TRUE(readFrame(fd, &answer));
        EXPECT_EQ(answer.payload.size(), 29u);
        EXPECT_EQ(answer.payload[0], Q_WS_META << 3);
        EXPECT_EQ(answer.payload[1], 5);
        sendFrame(fd, Q_WS_META, 0, meta(5, {2, uint8_t(resultFlags), uint8_t(resultFlags >> 8)}, 28));
        return fd;
    }
    // The whole reply of a request that is not asynchronous: taken until
    // its status is no longer 0.
    std::string takeAll(qHubRequest *req, int *status)
    {
        std::string out;
        *status = 0;
        waitUntil([&] {
            uint8_t buf[512];
            int n;
            while ((n = qHubRequestTakeReply(req, buf, sizeof buf)) > 0)
                out.append(reinterpret_cast<char *>(buf), size_t(n));
            *status = qHubRequestStatus(req, err);
            return *status != 0;
        });
        return out;
    }

    // A request for the device's description through the library, as a
    // user of the library begins one.
    int deviceRequest(qRequestHandle *handle, qHub *hub, const char *serial, uint32_t timeoutMs,
                      qUSBCompletion completion = nullptr)
    {
        const char line[] = "GET /api/module.json ";
        return qApiHubRequest(handle, hub, qHashLookupString(serial), reinterpret_cast<const uint8_t *>(line),
                              int(strlen(line)), timeoutMs, completion, nullptr, err);
    }
    // A device behind hub (its index 3 there), as an enumeration of the
    // hub registers it. Its library index.
    int deviceBehind(qHub *hub, const char *serial)
    {
        // The hub's own module first: a device's path is found through it.
        qHashRef own = qHashInternString("NODEHBR2-00000000cd");
        if (qWhitePagesIndexOf(own) < 0)
            qApiDeviceAppeared(hub, Q_DEVICE_INDEX_UNKNOWN, own, Q_REF_NONE, qHashInternString("Hub"), 1, hub->location,
                               0);
        std::string path = std::string("/bySerial/") + serial + "/api";
        qApiDeviceAppeared(hub, 3, qHashInternString(serial), qHashInternString("dev"), qHashInternString("Sensor"), 42,
                           qHashSubUrl(hub->location, path.c_str()), 0);
        int index = qWhitePagesIndexOf(qHashLookupString(serial));
        EXPECT_GE(index, 0);
        EXPECT_EQ(hub->deviceMap[3].load(), uint8_t(index));
        return index;
    }
    // The device's log is followed: the hub's log notices for it ('w' on
    // the stream, for the device at index 3 there) make its pull pending.
    void followLog(int index)
    {
        qApiContext *ctx = qApiCtx.load();
        qLockGuard g(ctx->deviceSlotLock);
        ctx->deviceSlots[index].flags |= Q_SLOT_LOG_WANTED;
    }
    uint32_t logFlags(int index)
    {
        qApiContext *ctx = qApiCtx.load();
        qLockGuard g(ctx->deviceSlotLock);
        return ctx->deviceSlots[index].flags;
    }
    // Neither pending nor running: a later notice may pull again.
    bool logIdle(int index) { return (logFlags(index) & (Q_SLOT_LOG_PENDING | Q_SLOT_LOG_RUNNING)) == 0; }
    int32_t logPosition(int index)
    {
        qApiContext *ctx = qApiCtx.load();
        qLockGuard g(ctx->deviceSlotLock);
        return ctx->deviceSlots[index].logPosition;
    }

    char err[Q_ERRMSG_SIZE] = {};
    int lfd = -1;
    uint16_t port = 0;
    std::vector<int> openFds;
};

// A hub record for request objects driven by the test itself (no thread).
struct HttpHubRecord {
    qHub hub{};
    explicit HttpHubRecord(uint16_t port, const char *user = nullptr, const char *password = nullptr)
    {
        std::string u = "http://127.0.0.1:" + std::to_string(port);
        char e[Q_ERRMSG_SIZE];
        hub.location = qHashParseUrl(u.c_str(), 0, e);
        hub.protocol = Q_PROTO_HTTP;
        hub.port = port;
        hub.wakeup[0] = hub.wakeup[1] = Q_INVALID_SOCKET;
        qLockCreate(&hub.lock);
        if (user) {
            qStrReplace(&hub.user, user);
            qStrReplace(&hub.password, password);
        }
    }
    ~HttpHubRecord()
    {
        delete[] hub.user;
        delete[] hub.password;
        delete[] hub.realm;
        delete[] hub.nonce;
        delete[] hub.opaque;
        qLockDelete(&hub.lock);
    }
};

// Runs one HTTP exchange of req to its end from the test's thread.
int driveHttp(qHubRequest *req, std::string *reply)
{
    char e[Q_ERRMSG_SIZE];
    int status = 0;
    waitUntil([&] {
        qHubRequest *one[1] = {req};
        bool open;
        {
            qLockGuard g(req->lock);
            open = req->socket != nullptr;
        }
        if (open)
            qTcpMultiSelectReq(one, 1, nullptr, e);
        uint8_t buf[512];
        int n;
        while ((n = qHubRequestTakeReply(req, buf, sizeof buf)) > 0)
            reply->append(reinterpret_cast<char *>(buf), size_t(n));
        status = qHubRequestStatus(req, e);
        return status != 0;
    });
    return status;
}

// A peer on its own thread that reads the head of each connection (kept
// for heads()) and then serves it with serve(fd, index); the connection is
// closed after it, unless serve returns true (then it stays open until the
// peer goes).
class PeerThread {
public:
    PeerThread(int lfd, std::function<bool(int fd, int index)> serve)
        : thread_([this, lfd, serve] {
              for (int i = 0; !stop_; i++) {
                  int fd = -1;
                  while (!stop_ && fd < 0)
                      fd = readable(lfd, 20) ? accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
                  if (fd < 0)
                      return;
                  connections++;
                  std::string head = readHead(fd);
                  {
                      std::lock_guard<std::mutex> g(headsLock_);
                      heads_.push_back(head);
                  }
                  if (serve(fd, i))
                      kept_.push_back(fd);
                  else
                      close(fd);
              }
          })
    {
    }
    ~PeerThread()
    {
        stop_ = true;
        thread_.join();
        for (int fd : kept_)
            close(fd);
    }
    std::atomic<int> connections{0};
    std::vector<std::string> heads()
    {
        std::lock_guard<std::mutex> g(headsLock_);
        return heads_;
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<int> kept_;
    std::mutex headsLock_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

struct AsyncDone {
    std::mutex m;
    std::vector<std::string> replies;
    std::vector<int> errors;
    std::vector<std::string> texts;
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return errors.size();
    }
};
void recordAsync(void *context, const uint8_t *reply, int length, int error, const char *errtext)
{
    auto *d = static_cast<AsyncDone *>(context);
    std::lock_guard<std::mutex> g(d->m);
    d->replies.emplace_back(reinterpret_cast<const char *>(reply), size_t(length));
    d->errors.push_back(error);
    d->texts.emplace_back(errtext ? errtext : "");
}

// ================================================================ request objects

TEST_F(HubPeer, HttpRequestsCarryOnlyTheirContentTypeHeader)
{
    struct Case {
        const char *request;
        const char *wire;
    } cases[] = {
        {"POST /api/x HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nCookie: a=b\r\n\r\n{\"v\":1}",
         "POST /api/x HTTP/1.1\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"v\":1}"},
        {"GET /api.json HTTP/1.1\r\nHost: h\r\nCookie: a=b\r\n\r\n",
         "GET /api.json HTTP/1.1\r\nConnection: close\r\n\r\n"},
        // "&. ": keep-alive asked; the head ends with one CR LF more.
        {"GET /api/module.json&. ", "GET /api/module.json&. \r\n\r\n"},
    };
    HttpHubRecord rec(port);
    for (const Case &c : cases) {
        qHubRequest *req = qHubRequestCreate(&rec.hub);
        ASSERT_EQ(begin(req, c.request, 5000), 0) << err;
        int fd = keep(acceptOne(lfd));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(readN(fd, strlen(c.wire)), c.wire) << c.request;
        EXPECT_FALSE(readable(fd, 50)) << "bytes after the request: " << c.request;
        sendAll(fd, "HTTP/1.1 200 OK\r\n\r\ndone");
        shutdown(fd, SHUT_WR);
        std::string reply;
        EXPECT_EQ(driveHttp(req, &reply), 1) << err;
        EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\n\r\ndone");
        qHubRequestEnd(req);
        qHubRequestDestroy(req);
    }
}

TEST_F(HubPeer, FifthUnauthorizedAnswerEndsTheExchange)
{
    PeerThread peer(lfd, [&](int fd, int index) {
        sendAll(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"hubrealm\", qop=\"auth\", "
                    "nonce=\"n" +
                        std::to_string(index) + "\", opaque=\"op\"\r\nContent-Length: 0\r\n\r\n");
        readToEnd(fd); // the client closes before it retries
        return false;
    });
    HttpHubRecord rec(port, "admin", "wrong");
    qHubRequest *req = qHubRequestCreate(&rec.hub);
    const char line[] = "GET /api.json HTTP/1.1";
    ASSERT_EQ(begin(req, line, 20000), 0) << err;
    std::string reply;
    char status[Q_ERRMSG_SIZE];
    EXPECT_EQ(driveHttp(req, &reply), QERR_DENIED);
    EXPECT_EQ(qHubRequestStatus(req, status), QERR_DENIED);
    EXPECT_EQ(std::string(status).rfind("Access denied, authorization required (qtcp:", 0), 0u) << status;
    EXPECT_NE(std::string(req->errorText).find("Unauthorized access"), std::string::npos) << req->errorText;
    qHubRequestEnd(req);
    qHubRequestDestroy(req);
    EXPECT_EQ(peer.connections.load(), 5);
    std::vector<std::string> heads = peer.heads();
    ASSERT_EQ(heads.size(), 5u);
    EXPECT_EQ(heads[0].find("Authorization"), std::string::npos);
    for (size_t i = 1; i < heads.size(); i++) {
        // Each retry answers the challenge it was given.
        EXPECT_NE(heads[i].find("Authorization: Digest username=\"admin\""), std::string::npos) << heads[i];
        EXPECT_NE(heads[i].find("nonce=\"n" + std::to_string(i - 1) + "\""), std::string::npos) << heads[i];
        EXPECT_NE(heads[i].find("realm=\"hubrealm\""), std::string::npos) << heads[i];
    }
}

TEST_F(HubPeer, SimpleGetJoinsAChunkedReply)
{
    PeerThread peer(lfd, [&](int fd, int) {
        // Three chunks, written in pieces that cut through them.
        for (const char *piece :
             {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
              "10\r\n{\"serialNu",
              "mber\":\r\n10\r\n\"NODEHBR2-00", "0001\r\n2\r\n\"}\r\n0\r\n\r\n"})
            sendAll(fd, piece);
        return false;
    });
    char *reply = nullptr;
    int n = qHttpGetSimple("127.0.0.1", port, "/info.json", &reply, Q_HUB_INFO_MAX, err);
    ASSERT_GT(n, 0) << err;
    std::string got(reply, size_t(n));
    delete[] reply;
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "{\"serialNumber\":\"NODEHBR2-000001\"}");
    EXPECT_EQ(peer.heads(), std::vector<std::string>{"GET /info.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                                                     "close\r\nAccept-Encoding:\r\nUser-Agent: Tessaline\r\n\r\n"});
}

TEST_F(HubPeer, OpenExchangesOfAnHttpHubArePending)
{
    // An exchange open on a device's request object, with a completion or
    // without one: either keeps an unregistration waiting.
    HttpHubRecord rec(port);
    qApiContext *ctx = qApiCtx.load();
    auto done = [](void *, const uint8_t *, int, int, const char *) {};
    for (bool withCompletion : {false, true}) {
        qHubRequest *req = qHubRequestCreate(&rec.hub);
        {
            qLockGuard g(ctx->requestLock);
            ctx->hubRequests[7] = req;
        }
        EXPECT_EQ(qHubHasPendingRequests(&rec.hub), 0);
        const char line[] = "GET /api/module.json HTTP/1.1";
        ASSERT_EQ(begin(req, line, 0, withCompletion ? +done : nullptr), 0) << err;
        EXPECT_EQ(qHubHasPendingRequests(&rec.hub), 1) << "completion " << withCompletion;
        qHubRequestEnd(req);
        EXPECT_EQ(qHubHasPendingRequests(&rec.hub), 0);
        {
            qLockGuard g(ctx->requestLock);
            ctx->hubRequests[7] = nullptr;
        }
        qHubRequestDestroy(req);
        close(acceptOne(lfd));
    }
}

TEST_F(HubPeer, AnHttpExchangeEndedBeforeTheHubEndsItFailsItsCompletion)
{
    // The hub closing its connection ends an exchange normally; the library
    // ending it first (its device forgotten) leaves it without its whole
    // reply, which its completion must not take for one.
    struct Case {
        bool hubEnds;
        int error;
        const char *text;
    } cases[] = {
        {true, 0, ""},
        {false, QERR_NO_DEVICE, "Device not found (qtcp:"},
    };
    HttpHubRecord rec(port);
    for (const Case &c : cases) {
        AsyncDone done;
        qHubRequest *req = qHubRequestCreate(&rec.hub);
        ASSERT_EQ(begin(req, "GET /api/module.json HTTP/1.1", 5000, recordAsync, &done), 0) << err;
        int fd = keep(acceptOne(lfd));
        ASSERT_GE(fd, 0);
        readHead(fd);
        const std::string reply = "HTTP/1.1 200 OK\r\n\r\n{\"part\":";
        sendAll(fd, reply);
        if (c.hubEnds)
            shutdown(fd, SHUT_WR);
        // The reads of the hub's thread, played here.
        EXPECT_TRUE(waitUntil([&] {
            qHubRequest *one[1] = {req};
            char e[Q_ERRMSG_SIZE];
            bool open;
            {
                qLockGuard g(req->lock);
                open = req->socket != nullptr;
            }
            if (open)
                qTcpMultiSelectReq(one, 1, nullptr, e);
            qLockGuard g(req->lock);
            return c.hubEnds ? done.count() == 1 : req->replyLength == reply.size();
        }));
        qHubRequestEnd(req);
        qHubRequestDestroy(req);
        ASSERT_EQ(done.count(), 1u) << "the completion runs once";
        EXPECT_EQ(done.errors[0], c.error) << "hub ends: " << c.hubEnds;
        EXPECT_EQ(done.texts[0].rfind(c.text, 0), 0u) << done.texts[0];
        if (c.hubEnds) {
            EXPECT_EQ(done.replies[0], reply);
        }
    }
}

// ================================================================ WebSocket client

TEST_F(HubPeer, LargeRequestsWaitForTheHubsReceiveCount)
{
    qHub *hub = addHub(url("ws"));
    int fd = wsHandshake();
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
    const std::string head = "POST /upload.html HTTP/1.1\r\n\r\n";
    for (size_t total : {size_t(2108), size_t(2109)}) {
        std::string request = head + std::string(total - head.size(), 'x');
        qHubRequest *req = qHubRequestCreate(hub);
        ASSERT_EQ(begin(req, request, 20000), 0) << err;
        // The first burst: 17 full pieces.
        std::string got;
        Frame f;
        while (got.size() < 2108 && readFrame(fd, &f)) {
            ASSERT_EQ(f.op, 0x82);
            ASSERT_TRUE(f.masked);
            ASSERT_EQ(f.payload[0], Q_WS_TCP_DATA << 3);
            ASSERT_EQ(f.payload.size(), 125u);
            got.append(f.payload.begin() + 1, f.payload.end());
        }
        ASSERT_EQ(got.size(), 2108u);
        if (total > 2108) {
            // Nothing more until the hub says what it has taken in.
            EXPECT_FALSE(readable(fd, 300)) << "sent past the first burst without a receive count";
            Bytes count = meta(7, {0}, 6);
            le32(count, 2, 2108);
            sendFrame(fd, Q_WS_META, 0, count);
            ASSERT_TRUE(readFrame(fd, &f));
            ASSERT_EQ(f.payload.size(), 2u);
            got.append(f.payload.begin() + 1, f.payload.end());
        }
        EXPECT_EQ(got, request);
        sendFrame(fd, Q_WS_TCP_DATA, 0, text("HTTP/1.1 200 OK\r\n\r\nstored"));
        sendFrame(fd, Q_WS_TCP_CLOSE, 0, {});
        // The hub's end is answered with this side's.
        ASSERT_TRUE(readFrame(fd, &f));
        EXPECT_EQ(f.payload, Bytes{Q_WS_TCP_CLOSE << 3});
        int status;
        EXPECT_EQ(takeAll(req, &status), "HTTP/1.1 200 OK\r\n\r\nstored");
        EXPECT_EQ(status, 1) << err;
        qHubRequestEnd(req);
        qHubRequestDestroy(req);
    }
}

TEST_F(HubPeer, AsynchronousRequestsCloseWithTheirIdWhichWraps)
{
    qHub *hub = addHub(url("ws"));
    int fd = wsHandshake();
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
    AsyncDone done;
    // Ids 48 to 126, then 48 again; the first requests also show how the
    // last piece carries the id: with it, or a full piece and then the id
    // alone.
    const int rounds = 81;
    for (int i = 0; i < rounds; i++) {
        // What goes out is the line and its blank line.
        size_t wire = i == 0 ? 124 : i == 1 ? 200 : 20;
        std::string request = "GET /r" + std::to_string(i) + " ";
        request += std::string(wire - 4 - request.size(), 'q');
        qHubRequest *req = qHubRequestCreate(hub); // the library's from Begin on
        ASSERT_EQ(begin(req, request, 20000, recordAsync, &done), 0) << err;
        std::string got;
        std::vector<size_t> pieces;
        Frame f;
        int id = -1;
        while (id < 0 && readFrame(fd, &f)) {
            int type = f.payload[0] >> 3;
            pieces.push_back(f.payload.size() - 1);
            if (type == Q_WS_TCP_ASYNCCLOSE) {
                id = f.payload.back();
                got.append(f.payload.begin() + 1, f.payload.end() - 1);
            } else {
                ASSERT_EQ(type, Q_WS_TCP_DATA);
                got.append(f.payload.begin() + 1, f.payload.end());
            }
        }
        // A GET goes with its blank line.
        EXPECT_EQ(got, request + "\r\n\r\n");
        EXPECT_EQ(id, 48 + i % 79) << i;
        if (i == 0)
            EXPECT_EQ(pieces, (std::vector<size_t>{124, 1})) << "a full piece, then the id alone";
        else if (i == 1)
            EXPECT_EQ(pieces, (std::vector<size_t>{124, 76 + 1})) << "the last piece with the id";
        else
            EXPECT_EQ(pieces, (std::vector<size_t>{20 + 1}));
        Bytes answer = text("OK\r\n\r\n#" + std::to_string(i));
        answer.push_back(uint8_t(id));
        sendFrame(fd, Q_WS_TCP_ASYNCCLOSE, 0, answer);
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> g(done.m);
            return done.replies.size() == size_t(i + 1);
        }));
    }
    std::lock_guard<std::mutex> g(done.m);
    for (int i = 0; i < rounds; i++) {
        EXPECT_EQ(done.replies[size_t(i)], "OK\r\n\r\n#" + std::to_string(i));
        EXPECT_EQ(done.errors[size_t(i)], 0);
    }
    EXPECT_EQ(qHubHasPendingRequests(hub), 0);
}

TEST_F(HubPeer, AsynchronousRequestsFailWhenTheConnectionEnds)
{
    qHub *hub = addHub(url("ws"));
    int fd = wsHandshake();
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
    AsyncDone done;
    const char line[] = "GET /api/module.json ";
    qHubRequest *req = qHubRequestCreate(hub);
    ASSERT_EQ(begin(req, line, 20000, recordAsync, &done), 0) << err;
    Frame f;
    ASSERT_TRUE(readFrame(fd, &f));
    // A wrong signature ends the connection; the request learns it.
    sendFrame(fd, Q_WS_TCP_ASYNCCLOSE, 0, Bytes{'O', 'K', 47});
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(done.m);
        return !done.replies.empty();
    }));
    std::lock_guard<std::mutex> g(done.m);
    EXPECT_EQ(done.errors[0], QERR_IO);
    EXPECT_NE(lastError().find("WS: Incorrect async-close signature on tcpChan 0"), std::string::npos) << lastError();
    EXPECT_EQ(qHubHasPendingRequests(hub), 0);
}

// A completion that stays inside until the test has looked at the hub's
// pending requests from its own thread, as a caller it tells would. The
// records are static: the hub's thread may still be leaving one when the
// test ends.
struct HeldCompletion {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, looked = false;
    int error = 1;
};
void holdCompletion(void *context, const uint8_t *, int, int error, const char *)
{
    auto *h = static_cast<HeldCompletion *>(context);
    std::unique_lock<std::mutex> g(h->m);
    h->inside = true;
    h->error = error;
    h->cv.notify_all();
    h->cv.wait_for(g, std::chrono::milliseconds(IO_MS), [&] { return h->looked; });
}

TEST_F(HubPeer, AnAsynchronousRequestIsNoLongerPendingOnceItsCompletionRuns)
{
    // Its close with the right id, or a wrong one, which ends the connection
    // and fails the request.
    struct Case {
        bool rightId;
        int error;
    } cases[] = {{true, 0}, {false, QERR_IO}};
    static HeldCompletion held[2];
    qHub *hub = addHub(url("ws"));
    int fd = wsHandshake();
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
    for (size_t i = 0; i < 2; i++) {
        const Case &c = cases[i];
        HeldCompletion &h = held[i];
        {
            std::lock_guard<std::mutex> g(h.m);
            h.inside = h.looked = false;
        }
        qHubRequest *req = qHubRequestCreate(hub); // the library's from Begin on
        ASSERT_EQ(begin(req, "GET /api/module.json ", 20000, holdCompletion, &h), 0) << err;
        Frame f;
        do
            ASSERT_TRUE(readFrame(fd, &f));
        while (f.payload[0] >> 3 != Q_WS_TCP_ASYNCCLOSE);
        uint8_t id = f.payload.back();
        sendFrame(fd, Q_WS_TCP_ASYNCCLOSE, 0, Bytes{'O', 'K', uint8_t(c.rightId ? id : id - 1)});
        std::unique_lock<std::mutex> g(h.m);
        ASSERT_TRUE(h.cv.wait_for(g, std::chrono::milliseconds(IO_MS), [&] { return h.inside; }));
        EXPECT_EQ(h.error, c.error);
        EXPECT_EQ(qHubHasPendingRequests(hub), 0) << "right id " << c.rightId;
        h.looked = true;
        h.cv.notify_all();
    }
}

TEST_F(HubPeer, AnHttpExchangeWhoseCompletionRunsIsPendingWithoutWaitingForIt)
{
    // The completion runs under the request's lock and may begin another
    // device's request (requestLock): the pending check, which holds
    // requestLock, must not wait for that lock meanwhile.
    static HeldCompletion held;
    {
        std::lock_guard<std::mutex> g(held.m);
        held.inside = held.looked = false;
    }
    HttpHubRecord rec(port);
    qApiContext *ctx = qApiCtx.load();
    qHubRequest *req = qHubRequestCreate(&rec.hub);
    {
        qLockGuard g(ctx->requestLock);
        ctx->hubRequests[7] = req;
    }
    ASSERT_EQ(begin(req, "GET /api/module.json HTTP/1.1", 5000, holdCompletion, &held), 0) << err;
    int fd = keep(acceptOne(lfd));
    ASSERT_GE(fd, 0);
    readHead(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\n\r\n{}");
    shutdown(fd, SHUT_WR);
    // The reads of the hub's thread, played on a thread of their own.
    std::thread reads([&] {
        for (int i = 0; i < 1000; i++) {
            {
                std::lock_guard<std::mutex> g(held.m);
                if (held.inside)
                    return;
            }
            qHubRequest *one[1] = {req};
            char e[Q_ERRMSG_SIZE];
            qTcpMultiSelectReq(one, 1, nullptr, e);
        }
    });
    {
        std::unique_lock<std::mutex> g(held.m);
        EXPECT_TRUE(held.cv.wait_for(g, std::chrono::milliseconds(IO_MS), [&] { return held.inside; }));
    }
    // Were it waiting, it would return only once the completion gave up.
    EXPECT_EQ(qHubHasPendingRequests(&rec.hub), 1) << "a request in its completion is still open";
    {
        std::lock_guard<std::mutex> g(held.m);
        held.looked = true;
        held.cv.notify_all();
    }
    reads.join();
    EXPECT_EQ(held.error, 0);
    EXPECT_EQ(qHubHasPendingRequests(&rec.hub), 0);
    {
        qLockGuard g(ctx->requestLock);
        ctx->hubRequests[7] = nullptr;
    }
    qHubRequestEnd(req);
    qHubRequestDestroy(req);
}

TEST_F(HubPeer, FragmentsAreJoinedButAFragmentedMetaIsDropped)
{
    qHub *hub = addHub(url("ws"));
    int fd = wsHandshake();
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
    const char line[] = "GET /api/module.json HTTP/1.1";
    qHubRequest *req = qHubRequestCreate(hub);
    ASSERT_EQ(begin(req, line, 20000), 0) << err;
    Frame f;
    ASSERT_TRUE(readFrame(fd, &f));
    auto fragment = [&](uint8_t first, const Bytes &payload) {
        Bytes frame{first, uint8_t(payload.size())};
        frame.insert(frame.end(), payload.begin(), payload.end());
        sendAll(fd, frame.data(), frame.size());
    };
    // A META message cut in two: its first part is dropped, so the frame
    // that ends the series is read alone, as the data it is.
    fragment(0x02, meta(Q_WS_META << 3, {7, 0, 0xFF, 0xFF, 0xFF, 0x7F}, 7));
    fragment(0x82, Bytes{Q_WS_TCP_DATA << 3, 'O', 'K', '\r', '\n'});
    // A data message in three parts is joined.
    fragment(0x02, Bytes{Q_WS_TCP_DATA << 3, 'o', 'n', 'e', ' '});
    fragment(0x02, text("two "));
    fragment(0x82, text("three"));
    sendFrame(fd, Q_WS_TCP_CLOSE, 0, {});
    int status;
    EXPECT_EQ(takeAll(req, &status), "OK\r\none two three");
    EXPECT_EQ(status, 1) << err;
    qHubRequestEnd(req);
    qHubRequestDestroy(req);
}

TEST_F(HubPeer, HubsCloseIsAnsweredAndTheHubReconnected)
{
    qHub *hub = addHub(url("ws"));
    int fd = wsHandshake();
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
    const uint8_t close1000[] = {0x88, 0x02, 0x03, 0xE8};
    sendAll(fd, close1000, sizeof close1000);
    std::string answer = readN(fd, 8);
    ASSERT_EQ(answer.size(), 8u);
    EXPECT_EQ(uint8_t(answer[0]), 0x88);
    EXPECT_EQ(uint8_t(answer[1]), 0x82);
    EXPECT_EQ(uint8_t(answer[6] ^ answer[2]), 0x03);
    EXPECT_EQ(uint8_t(answer[7] ^ answer[3]), 0xE8);
    EXPECT_EQ(readToEnd(fd), "") << "the client closes after its answer";
    EXPECT_NE(lastError().find("WebSocket connection close received"), std::string::npos) << lastError();
    // A close is no refusal: the client comes back.
    wsHandshake();
    EXPECT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
}

TEST_F(HubPeer, RefusedCredentialsAreNotRetried)
{
    // The hub has no password for admin and grants no admin rights: an
    // unsigned result to a client that came with credentials.
    qHub *hub = addHub(url("ws", "admin:secret@"));
    int fd = wsHandshake(0x4000, 0);
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_STOPPED; }));
    EXPECT_NE(lastError().find("Authentication as admin failed"), std::string::npos) << lastError();
    EXPECT_EQ(readToEnd(fd), "");
    // The thread has ended: nobody is left to connect again.
    EXPECT_FALSE(readable(lfd, 0));
}

TEST_F(HubPeer, RefusedDigestIsNotRetriedBeyondItsFourAnswers)
{
    PeerThread peer(lfd, [&](int fd, int index) {
        sendAll(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", qop=\"auth\", nonce=\"x" +
                        std::to_string(index) + "\"\r\n\r\n");
        readToEnd(fd);
        return false;
    });
    qHub *hub = addHub(url("http", "admin:wrong@"));
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_STOPPED; }));
    EXPECT_NE(lastError().find("Access denied"), std::string::npos) << lastError();
    EXPECT_EQ(peer.connections.load(), 5);
}

// A caller on its own thread that ends and frees a request as soon as the
// hub's thread has picked it (the seam holds the thread there a moment):
// it must not get to do so before the thread is done with the request.
struct PickWatch {
    std::atomic<qHubRequest *> target{nullptr};
    std::atomic<bool> picked{false};
    std::atomic<bool> freed{false};
    std::atomic<bool> freedWhilePicked{false};
};
std::atomic<PickWatch *> pickWatch{nullptr};
void holdPicked(qHubRequest *req)
{
    PickWatch *w = pickWatch.load();
    if (!w || req != w->target.load() || w->picked.exchange(true))
        return;
    waitUntil([&] { return w->freed.load(); }, 300);
    w->freedWhilePicked = w->freed.load();
}

TEST_F(HubPeer, ARequestBeingSentCannotBeFreedUnderTheHubsThread)
{
    qHub *hub = addHub(url("ws"));
    int fd = wsHandshake();
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
    PickWatch watch;
    pickWatch = &watch;
    qWsSetPickHookForTest(holdPicked);
    qHubRequest *req = qHubRequestCreate(hub);
    watch.target = req;
    std::thread caller([&] {
        waitUntil([&] { return watch.picked.load(); });
        qHubRequestEnd(req);
        qHubRequestDestroy(req);
        watch.freed = true;
    });
    EXPECT_EQ(begin(req, "GET /api/module.json ", 20000), 0) << err;
    // The hub's side: the request, then this side's end, answered.
    Frame f;
    EXPECT_TRUE(readFrame(fd, &f));
    EXPECT_EQ(std::string(f.payload.begin() + 1, f.payload.end()), "GET /api/module.json \r\n\r\n");
    EXPECT_TRUE(readFrame(fd, &f));
    EXPECT_EQ(f.payload, Bytes{Q_WS_TCP_CLOSE << 3});
    sendFrame(fd, Q_WS_TCP_CLOSE, 0, {});
    caller.join();
    qWsSetPickHookForTest(nullptr);
    pickWatch = nullptr;
    EXPECT_TRUE(watch.picked.load());
    EXPECT_FALSE(watch.freedWhilePicked.load()) << "the caller freed the request the hub's thread was sending";
}

TEST_F(HubPeer, PendingRequestsAndReceiveCountsReadRequestsUnderTheirLocks)
{
    // A caller asks whether the hub has requests in flight while the hub's
    // thread ends them and reads the hub's receive counts while callers
    // end them: every look at a request's fields is under its lock (the
    // thread sanitizer build sees any that is not).
    qHub *hub = addHub(url("ws"));
    int fd = wsHandshake();
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
    std::atomic<bool> stop{false};
    std::atomic<int> seenPending{0};
    std::thread poller([&] {
        while (!stop.load()) {
            if (qHubHasPendingRequests(hub))
                seenPending++;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 10; i++) {
        std::string line = "GET /r" + std::to_string(i) + " ";
        qHubRequest *req = qHubRequestCreate(hub);
        ASSERT_EQ(begin(req, line, 20000), 0) << err;
        Frame f;
        ASSERT_TRUE(readFrame(fd, &f));
        Bytes count = meta(7, {0}, 6);
        le32(count, 2, uint32_t(f.payload.size() - 1));
        sendFrame(fd, Q_WS_META, 0, count);
        sendFrame(fd, Q_WS_TCP_DATA, 0, text("OK\r\n\r\n#" + std::to_string(i)));
        sendFrame(fd, Q_WS_TCP_CLOSE, 0, {});
        ASSERT_TRUE(readFrame(fd, &f));
        EXPECT_EQ(f.payload, Bytes{Q_WS_TCP_CLOSE << 3});
        int status;
        EXPECT_EQ(takeAll(req, &status), "OK\r\n\r\n#" + std::to_string(i));
        EXPECT_EQ(status, 1) << err;
        // A late count, read while the caller ends its request.
        sendFrame(fd, Q_WS_META, 0, count);
        qHubRequestEnd(req);
        qHubRequestDestroy(req);
    }
    stop = true;
    poller.join();
    EXPECT_GT(seenPending.load(), 0);
    EXPECT_EQ(qHubHasPendingRequests(hub), 0);
}

// ================================================================ device-log pulls

TEST_F(HubPeer, PendingLogPullStartsWithTheNextFrame)
{
    qApiSetDeviceLogCallback(recordLogLine);
    qHub *hub = addHub(url("ws"));
    int fd = wsHandshake();
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
    int index = deviceBehind(hub, "PEERDEV1-00001");
    struct Pull {
        int position;
        const char *log;
        std::vector<std::string> lines;
    } pulls[] = {
        {0, "first\nsecond\n\r\n@42", {"first", "second"}},
        // The second pull asks from where the first ended, on an object
        // of its own (the first one is gone with its close).
        {42, "third\n\r\n@57", {"first", "second", "third"}},
    };
    followLog(index);
    for (const Pull &p : pulls) {
        // The hub's log notice; the pull starts with the frame after it.
        sendFrame(fd, Q_WS_NOTIF, 0, text("wD0\n"));
        sendFrame(fd, 0, 0, {});
        Frame f;
        ASSERT_TRUE(readFrame(fd, &f));
        ASSERT_EQ(f.payload[0], Q_WS_TCP_ASYNCCLOSE << 3);
        std::string request(f.payload.begin() + 1, f.payload.end() - 1);
        EXPECT_EQ(request, "GET /bySerial/PEERDEV1-00001/logs.txt?pos=" + std::to_string(p.position) + " \r\n\r\n");
        Bytes answer = text(std::string("OK\r\n\r\n") + p.log);
        answer.push_back(f.payload.back());
        sendFrame(fd, Q_WS_TCP_ASYNCCLOSE, 0, answer);
        ASSERT_TRUE(waitUntil([&] { return loggedLines().size() == p.lines.size(); }));
        EXPECT_EQ(loggedLines(), p.lines);
        EXPECT_TRUE(waitUntil([&] { return logIdle(index); }));
    }
    EXPECT_EQ(logPosition(index), 57);
}

TEST_F(HubPeer, PendingLogPullStartsOnTheHttpThreadsTurn)
{
    qApiSetDeviceLogCallback(recordLogLine);
    std::atomic<int> stream{-1};
    PeerThread peer(lfd, [&](int fd, int index) {
        if (index == 0) {
            // Known before the hub can see the answer: the test writes to it
            // once the hub is connected.
            stream = fd;
            sendAll(fd, "HTTP/1.1 200 OK\r\n\r\n"); // the notification stream, held open
            return true;
        }
        sendAll(fd, index == 1 ? "OK\r\n\r\nbooted\n\r\n@7" : "HTTP/1.1 404 Not Found\r\n\r\n");
        return false;
    });
    qHub *hub = addHub(url("http"));
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
    int index = deviceBehind(hub, "PEERDEV1-00002");
    followLog(index);
    sendAll(stream, "wD0\n");
    ASSERT_TRUE(waitUntil([&] { return loggedLines().size() == 1; }));
    EXPECT_EQ(loggedLines()[0], "booted");
    EXPECT_TRUE(waitUntil([&] { return logPosition(index) == 7 && logIdle(index); }));
    // A pull the device does not answer with its log is not left running:
    // the next notice pulls again.
    sendAll(stream, "wD0\n");
    EXPECT_TRUE(waitUntil([&] { return peer.connections.load() == 3 && logIdle(index); }));
    sendAll(stream, "wD0\n");
    EXPECT_TRUE(waitUntil([&] { return peer.connections.load() == 4; }));
    std::vector<std::string> heads = peer.heads();
    ASSERT_GE(heads.size(), 3u);
    EXPECT_EQ(heads[1], "GET /bySerial/PEERDEV1-00002/logs.txt?pos=0 \r\nConnection: close\r\n\r\n");
    EXPECT_EQ(heads[2], "GET /bySerial/PEERDEV1-00002/logs.txt?pos=7 \r\nConnection: close\r\n\r\n");
}

TEST_F(HubPeer, APullThatCouldNotStartIsTriedAgainOnALaterTurn)
{
    qApiSetDeviceLogCallback(recordLogLine);
    qApiSetDeviceConfigChangeCallback(recordConfigChange);
    std::atomic<int> stream{-1};
    PeerThread peer(lfd, [&](int fd, int index) {
        if (index == 0) {
            // Known before the hub can see the answer: the test writes to it
            // once the hub is connected.
            stream = fd;
            sendAll(fd, "HTTP/1.1 200 OK\r\n\r\n");
            return true;
        }
        if (index == 1)
            return true; // the device's own exchange, left running
        sendAll(fd, "OK\r\n\r\nlater\n\r\n@9");
        return false;
    });
    qHub *hub = addHub(url("http"));
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
    int index = deviceBehind(hub, "PEERDEV1-00005");
    followLog(index);
    // The device's request object is busy with an exchange of a caller.
    qRequestHandle handle{};
    ASSERT_EQ(deviceRequest(&handle, hub, "PEERDEV1-00005", 5000), 0) << err;
    ASSERT_TRUE(waitUntil([&] { return peer.connections.load() == 2; }));
    // The log notice, then a configuration notice on each of two turns: the
    // second is read on the turn that tried the pull (and found the object
    // busy).
    sendAll(stream, "wD0\nsD0\n");
    ASSERT_TRUE(waitUntil([&] { return configChanges.load() == 1; }));
    sendAll(stream, "sD0\n");
    ASSERT_TRUE(waitUntil([&] { return configChanges.load() == 2; }));
    EXPECT_EQ(peer.connections.load(), 2);
    // Once the caller is done the pull goes out, with no new notice.
    qHubRequestEnd(handle.hubRequest);
    qWakeUpSocketSignal(hub->wakeup, 1, nullptr);
    ASSERT_TRUE(waitUntil([&] { return loggedLines().size() == 1; }));
    EXPECT_EQ(loggedLines()[0], "later");
    EXPECT_EQ(peer.heads().back(), "GET /bySerial/PEERDEV1-00005/logs.txt?pos=0 \r\nConnection: close\r\n\r\n");
}

TEST_F(HubPeer, APullsConnectDoesNotHoldTheHubsThreadForTheWholeRequest)
{
    // The pull may take 600 s; its connect on the hub's thread, which also
    // reads the hub's stream, is bounded (here by the seam, to 500 ms).
    qHubSetOwnThreadConnectForTest(500);
    qApiSetDeviceConfigChangeCallback(recordConfigChange);
    qHub *hub = addHub(url("http"));
    int stream = keep(acceptOne(lfd));
    ASSERT_GE(stream, 0);
    readHead(stream);
    sendAll(stream, "HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
    // From now on the hub drops the SYNs of new connections: its backlog
    // holds one connection, which is taken by one that nobody accepts.
    ASSERT_EQ(listen(lfd, 0), 0);
    int filler = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int index = deviceBehind(hub, "PEERDEV1-00004");
    followLog(index);
    // The log notice; the pull's connect starts on the next turn, and the
    // notice sent after the first one is read only once it is over.
    sendAll(stream, "wD0\nsD0\n");
    ASSERT_TRUE(waitUntil([&] { return configChanges.load() == 1; }));
    sendAll(stream, "sD0\n");
    EXPECT_TRUE(waitUntil([&] { return configChanges.load() == 2; }))
        << "the hub's thread is still waiting for the pull's connection";
    EXPECT_EQ(hubState(hub), Q_HUB_CONNECTED);
}

// ================================================================ removal

std::atomic<int> deviceReplies{0};
std::atomic<int> deviceReplyLength{-1};
void recordDeviceReply(void *, const uint8_t *, int length)
{
    deviceReplyLength = length;
    deviceReplies++;
}

TEST_F(HubPeer, AForgottenDeviceIsNotFreedUnderTheHttpThreadsWait)
{
    // The hub's thread waits on a device's open exchange (it has a
    // completion); the enumeration forgets the device meanwhile. Its
    // request object goes only once the thread has let go of it.
    deviceReplies = 0;
    deviceReplyLength = -1;
    qApiSetDeviceConfigChangeCallback(recordConfigChange);
    std::atomic<int> stream{-1};
    PeerThread peer(lfd, [&](int fd, int index) {
        if (index == 0) {
            // Known before the hub can see the answer: the test writes to it
            // once the hub is connected.
            stream = fd;
            sendAll(fd, "HTTP/1.1 200 OK\r\n\r\n");
        }
        return true; // the device's exchange is never answered
    });
    qHub *hub = addHub(url("http"));
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
    int index = deviceBehind(hub, "PEERDEV1-00006");
    qRequestHandle handle{};
    ASSERT_EQ(deviceRequest(&handle, hub, "PEERDEV1-00006", 60000, recordDeviceReply), 0) << err;
    ASSERT_TRUE(waitUntil([&] { return peer.connections.load() == 2; }));
    // Two turns of the thread go by: the one after them waits on the
    // exchange when the device is forgotten.
    sendAll(stream, "sD0\n");
    ASSERT_TRUE(waitUntil([&] { return configChanges.load() == 1; }));
    sendAll(stream, "sD0\n");
    ASSERT_TRUE(waitUntil([&] { return configChanges.load() == 2; }));
    qApiForgetDevice(qHashLookupString("PEERDEV1-00006"));
    EXPECT_EQ(qApiCtx.load()->hubRequests[index], nullptr);
    EXPECT_EQ(deviceReplies.load(), 1) << "the exchange's completion runs once, as a failure";
    EXPECT_EQ(deviceReplyLength.load(), 0);
    // The thread goes on with the hub's stream.
    sendAll(stream, "sD0\n");
    EXPECT_TRUE(waitUntil([&] { return configChanges.load() == 3; }));
}

TEST_F(HubPeer, RemovedHubsDevicesGoBeforeTheHub)
{
    qApiSetDeviceRemovalCallback(recordRemoval);
    std::string u = url("ws");
    qHub *hub = addHub(u);
    int fd = wsHandshake();
    ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; }));
    int index = deviceBehind(hub, "PEERDEV1-00003");
    // A request through the device's own request object, answered.
    qRequestHandle handle{};
    ASSERT_EQ(deviceRequest(&handle, hub, "PEERDEV1-00003", 5000), 0) << err;
    Frame f;
    ASSERT_TRUE(readFrame(fd, &f));
    sendFrame(fd, Q_WS_TCP_DATA, 0, text("OK\r\n\r\n{}"));
    sendFrame(fd, Q_WS_TCP_CLOSE, 0, {});
    int status;
    EXPECT_EQ(takeAll(handle.hubRequest, &status), "OK\r\n\r\n{}");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(qApiCtx.load()->hubRequests[index], handle.hubRequest);
    // The device's request object refers to the hub: it must go first.
    qApiRemoveHub(u.c_str());
    EXPECT_EQ(qApiCtx.load()->hubs[0], nullptr);
    EXPECT_EQ(qApiCtx.load()->hubRequests[index], nullptr);
    std::lock_guard<std::mutex> g(logMutex);
    std::sort(removals.begin(), removals.end());
    EXPECT_EQ(removals, (std::vector<std::string>{"NODEHBR2-00000000cd", "PEERDEV1-00003"}));
}

TEST_F(HubPeer, AHubsFailedEnumerationIsTheRefreshsResult)
{
    uint16_t port2 = 0;
    int lfd2 = listenLoopback(&port2);
    ASSERT_GE(lfd2, 0);
    keep(lfd2);
    addHub(url("ws"));
    std::string second = "ws://127.0.0.1:" + std::to_string(port2);
    ASSERT_EQ(qApiAddHub(second.c_str(), err), 0) << err;
    qHub *hub = qApiCtx.load()->hubs[1];
    ASSERT_NE(hub, nullptr);
    // More devices at the second hub than an enumeration can list.
    for (int i = 0; i < Q_LIST_BY_HUB_MAX + 1; i++) {
        char serial[20];
        snprintf(serial, sizeof serial, "ENUMDEV1-%05d", i);
        std::string path = std::string("/bySerial/") + serial + "/api";
        qApiDeviceAppeared(hub, Q_DEVICE_INDEX_UNKNOWN, qHashInternString(serial), Q_REF_NONE,
                           qHashInternString("Sensor"), 42, qHashSubUrl(hub->location, path.c_str()), 0);
    }
    err[0] = 0;
    EXPECT_EQ(qApiRefreshDevices(true, err), QERR_IO);
    std::string want =
        "Enumeration failed for 127.0.0.1:" + std::to_string(port2) + " (too many device on this Net hub (qapi:";
    EXPECT_EQ(std::string(err).substr(0, want.size()), want) << err;
    EXPECT_EQ(std::string(err).back(), ')') << err;
}

// The full /api.json of our hub (a module and two devices behind it), as
// the hub answers it.
std::string apiReply()
{
    std::ifstream in(std::string(NODEHARBOR_SOURCE_DIR) + "/tests/fixtures/hubclient/api.json");
    std::stringstream s;
    s << in.rdbuf();
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + s.str();
}

int devicesAt(qHashedUrl location)
{
    qHashRef serials[Q_LIST_BY_HUB_MAX];
    return qWhitePagesListByHub(location, serials);
}

// A hub may hold as many devices as the list takes: only one more is too
// many for its enumeration.
TEST_F(HubPeer, AnEnumerationTakesAsManyDevicesAsTheListHolds)
{
    uint16_t port = 0;
    int lfd = listenLoopback(&port);
    ASSERT_GE(lfd, 0);
    keep(lfd);
    std::string location = "ws://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(qApiAddHub(location.c_str(), err), 0) << err;
    qHub *hub = qApiCtx.load()->hubs[0];
    ASSERT_NE(hub, nullptr);
    const struct {
        int devices;
        bool tooMany;
    } cases[] = {
        {Q_LIST_BY_HUB_MAX - 1, false},
        {Q_LIST_BY_HUB_MAX, false},
        {Q_LIST_BY_HUB_MAX + 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.devices);
        for (int i = 0; i < c.devices; i++) {
            char serial[20];
            snprintf(serial, sizeof serial, "BOUNDRY1-%05d", i);
            std::string path = std::string("/bySerial/") + serial + "/api";
            qApiDeviceAppeared(hub, Q_DEVICE_INDEX_UNKNOWN, qHashInternString(serial), Q_REF_NONE,
                               qHashInternString("Sensor"), 42, qHashSubUrl(hub->location, path.c_str()), 0);
        }
        ASSERT_EQ(devicesAt(hub->location), std::min(c.devices, Q_LIST_BY_HUB_MAX));
        err[0] = 0;
        int rc = qHubEnumerate(hub, true, err);
        if (c.tooMany) {
            EXPECT_EQ(rc, QERR_IO);
            EXPECT_NE(std::string(err).find("too many device on this Net hub"), std::string::npos) << err;
        } else {
            EXPECT_EQ(rc, 0) << err;
            EXPECT_EQ(devicesAt(hub->location), 0); // a hub not connected keeps none of them
        }
    }
}

// What the window below does, set by the test before it opens it.
std::string windowUrl;
bool windowAddsAgain = false;
std::atomic<int> windowCalls{0};

// Holds the enumeration between the arrival of a hub's /api.json and its
// reading, while another thread removes the hub (and registers the same
// URL again), as the SSDP listener does when a hub's URL changes.
void removeInTheWindow(qHub *)
{
    windowCalls++;
    std::thread remover([] {
        qApiRemoveHub(windowUrl.c_str());
        char e[Q_ERRMSG_SIZE];
        if (windowAddsAgain) {
            EXPECT_EQ(qApiAddHub(windowUrl.c_str(), e), 0) << e;
        }
    });
    remover.join();
}

TEST_F(HubPeer, HubRemovedWhileItIsEnumeratedOutlivesTheEnumeration)
{
    qApiSetDeviceArrivalCallback(recordArrival);
    // The hub, connection after connection: every /api.json request gets
    // the whole document, in pieces, then the hub's end.
    const std::string reply = apiReply();
    std::atomic<bool> peerDone{false};
    std::thread peer([&] {
        while (!peerDone) {
            if (!readable(lfd, 20))
                continue;
            int fd = wsHandshake();
            std::string request;
            Frame f;
            while (fd >= 0 && !peerDone) {
                if (!readable(fd, 20))
                    continue;
                if (!readFrame(fd, &f))
                    break; // the client went
                if (f.payload.empty() || f.payload[0] != Q_WS_TCP_DATA << 3)
                    continue;
                request.append(f.payload.begin() + 1, f.payload.end());
                if (request.find("\r\n\r\n") == std::string::npos)
                    continue;
                request.clear();
                for (size_t at = 0; at < reply.size(); at += Q_WS_MAX_PIECE)
                    sendFrame(fd, Q_WS_TCP_DATA, 0, text(reply.substr(at, Q_WS_MAX_PIECE)));
                sendFrame(fd, Q_WS_TCP_CLOSE, 0, {});
            }
        }
    });
    const std::string u = url("ws");
    struct Case {
        const char *what;
        bool addsAgain;
    } cases[] = {{"removed", false}, {"removed and registered again at once", true}};
    for (const Case &c : cases) {
        qHub *hub = addHub(u);
        ASSERT_NE(hub, nullptr);
        ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; })) << c.what;
        qHashedUrl location = hub->location;
        clearRecords();
        windowUrl = u;
        windowAddsAgain = c.addsAgain;
        windowCalls = 0;
        qHubSetApiReplyHook(removeInTheWindow);
        EXPECT_EQ(qApiRefreshDevices(true, err), 0) << err;
        qHubSetApiReplyHook(nullptr);
        EXPECT_EQ(windowCalls.load(), 1) << c.what;
        // The removed hub's reply brings nothing: its devices would stay
        // in the pages for good, on a hub nobody enumerates.
        EXPECT_EQ(arrived(), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(devicesAt(location), 0) << c.what;
        if (!c.addsAgain) {
            EXPECT_EQ(qApiCtx.load()->hubs[0], nullptr);
            addHub(u);
        }
        // The same URL works again at once: a new record, connected,
        // enumerated, and its devices kept.
        hub = qApiCtx.load()->hubs[0];
        ASSERT_NE(hub, nullptr) << c.what;
        ASSERT_TRUE(waitUntil([&] { return hubState(hub) == Q_HUB_CONNECTED; })) << c.what;
        EXPECT_EQ(qApiRefreshDevices(true, err), 0) << err;
        EXPECT_EQ(arrived().size(), 3u) << c.what;
        EXPECT_EQ(devicesAt(location), 3) << c.what;
        qApiRemoveHub(u.c_str());
        EXPECT_EQ(devicesAt(location), 0) << c.what;
    }
    peerDone = true;
    peer.join();
}

// ================================================================ reconnection

// A clock that moves only when the test moves it, and tells the test when
// the library has looked at it since.
std::atomic<uint64_t> steppedNow{1000000};
std::atomic<int> libraryLooks{0};
thread_local bool onTestThread = false;
uint64_t steppedClock()
{
    if (!onTestThread)
        libraryLooks++;
    return steppedNow.load();
}

class HubPeerClock : public HubPeer {
protected:
    void SetUp() override
    {
        onTestThread = true;
        // From the real clock's value: the library's clock base may have
        // been taken from it already.
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        steppedNow = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec / 1000000);
        osClockSetTestHooks(steppedClock, nullptr);
        HubPeer::SetUp();
    }
    void TearDown() override
    {
        HubPeer::TearDown();
        osClockSetTestHooks(nullptr, nullptr);
    }
};

TEST_F(HubPeerClock, AnExchangePastItsLimitEndsWithItsCompletion)
{
    // A silent hub: nothing comes for longer than the exchange may take.
    // Its completion learns it, and its connection is let go, at once.
    HttpHubRecord rec(port);
    AsyncDone done;
    qHubRequest *req = qHubRequestCreate(&rec.hub);
    ASSERT_EQ(begin(req, "GET /logs.txt?pos=0 HTTP/1.1", 1000, recordAsync, &done), 0) << err;
    int fd = keep(acceptOne(lfd));
    ASSERT_GE(fd, 0);
    readHead(fd);
    steppedNow += 6000;
    qHubRequest *one[1] = {req};
    EXPECT_EQ(qTcpMultiSelectReq(one, 1, nullptr, err), 0) << err;
    ASSERT_EQ(done.count(), 1u);
    EXPECT_EQ(done.errors[0], QERR_TIMED_OUT);
    EXPECT_NE(done.texts[0].find("TCP request took too long (6000ms)"), std::string::npos) << done.texts[0];
    EXPECT_EQ(readToEnd(fd), "") << "the connection is closed";
    qHubRequestEnd(req);
    qHubRequestDestroy(req);
}

TEST_F(HubPeerClock, ReconnectionsBackOffToEightSeconds)
{
    // Each connection is taken and dropped at once: every attempt after the
    // first one fails, and the client waits longer before each.
    qHub *hub = addHub(url("ws"));
    std::vector<uint64_t> attempts;
    const uint64_t step = 20;
    const size_t wanted = 8;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (attempts.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        if (readable(lfd, 0)) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            attempts.push_back(steppedNow.load());
            close(fd);
            continue;
        }
        if (libraryLooks.exchange(0) > 0) {
            // The library has seen the time: move it and let its wait see it.
            steppedNow += step;
            qWakeUpSocketSignal(hub->wakeup, 1, nullptr);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    ASSERT_EQ(attempts.size(), wanted);
    const uint64_t delays[] = {500, 1000, 2000, 4000, 8000, 8000, 8000};
    for (size_t i = 1; i < attempts.size(); i++) {
        uint64_t gap = attempts[i] - attempts[i - 1];
        // An attempt is seen at most one step after it was made.
        EXPECT_GE(gap + step, delays[i - 1]) << "attempt " << i;
        EXPECT_LE(gap, delays[i - 1] + 300) << "attempt " << i;
    }
}

} // namespace
