// The HTTP server in process: a channel whose socket is never serviced,
// fed with raw request bytes and drained k bytes per poll, a frozen clock,
// a stand-in /api tree and the real disk-file pages over a folder.
#pragma once

#include "httpsupport/httpauth.h"
#include "httpsupport/httpreq.h"
#include "net_support.h"

#include <functional>
#include <string>
#include <vector>

namespace httptest {

// What the stand-in /api tree saw: one entry per applied query or form
// field round, the rights of the request that applied it.
struct ApiCall {
    std::string query; // the decoded name/value list joined with '&' and '='
    uint16_t flags;
};
extern std::vector<ApiCall> apiCalls;
// Body the stand-in tree renders for every node.
extern std::string apiBody;

// Installs the stand-in /api tree: every path starting "api" is a node.
void installFakeApi();

// A TCP channel taken by the server at the next poll. Bytes given to send
// go into its receive FIFO as room allows, one piece per poll.
class Client {
public:
    explicit Client(qIpAddress peer = nettest::ipv4(192, 168, 1, 20));
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    int channel() const { return n_; }
    void send(const std::string &bytes) { pending_ += bytes; }
    // Moves pending bytes into the channel (as many as fit).
    void feed();
    // Takes up to k bytes of the server's output (0: all there is).
    std::string take(size_t k = 0);
    // The server has closed the channel (or freed it).
    bool closedByServer() const;
    // The peer goes away: the socket is marked gone.
    void hangUp();
    // The peer shuts its sending side once what was sent is fed: the
    // channel's end of data, its socket kept for the answer.
    void halfClose();
    size_t pendingInput() const { return pending_.size(); }
    // The kernel holds this many of the bytes taken so far unacknowledged
    // (a client that reads slowly): what the server asks of the kernel.
    void holdInKernel(int bytes);
    // The server dropped the socket at once (cut, no lingering close).
    bool socketDropped() const;

private:
    int n_ = -1;
    int fd_ = -1;
    int peerFd_ = -1;
    std::string pending_;
};

// Polls until the server closed the connection or nothing moved for idle
// consecutive polls; at most k output bytes are taken per poll (0: all).
std::string talk(Client &c, const std::string &request, size_t k = 0, int idle = 4);

// Sends rest from another thread (then ends the client's side when
// halfClose) while this one polls the server, until
// polls have run after the bytes were fed, or done() says enough. The races
// between the network thread adding bytes and the server reading them are a
// few instructions wide: tests call this over many rounds.
void feedWhilePolling(Client &c, const std::string &rest, int polls, const std::function<bool()> &done = nullptr,
                      bool halfClose = false);

// Everything the log ring holds.
std::string logText();

// Fresh server state: channels, log, stream records, slots, hooks (all
// null), no passwords, the serial "NODEHBR2-0123456789", a frozen clock.
void resetServer();

// A stored credential for account and password under the test serial.
CredentialHash credential(const char *account, const char *password);

} // namespace httptest
