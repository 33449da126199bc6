// Helpers shared by the network tests: a private network namespace, the
// captured log, a library context that prints the debug log, a temporary
// folder, a TLS fixture key made once per build tree, small socket
// peers, and the wake events of the channel layer.
#pragma once

#include "platform/os_event.h"
#include "qapi/qaddr.h"

#include <cstdint>
#include <string>

namespace nettest {

// Moves the calling process into a fresh network namespace with loopback
// up (fixed ports are then free). False when that is not allowed.
bool enterFreshNetns();

// Redirects standard output (where the hub's log and the library's debug
// log go in these tests) into a file for the rest of the test.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() const;
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    // Waits up to ms for needle to appear.
    bool waitFor(const std::string &needle, int ms) const;

private:
    int savedFd_;
    std::string path_;
};

// Publishes a library context whose onLog prints to standard output.
void installLogContext();

// A folder removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Paths of an HTTPS key and certificate made by the wrapper once per build
// tree and reused (RSA 4096 generation is slow). Starts the TLS wrapper.
struct TlsFixture {
    std::string key;
    std::string cert;
};
TlsFixture tlsFixture();

// A program started in the background (standard output and error to
// logFile, or discarded); killed and reaped with the object.
class Process {
public:
    Process(const std::string &shellCommand, const std::string &logFile = "/dev/null");
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

private:
    int pid_;
};

// Waits until something listens on 127.0.0.1:port (a probe connection is
// made and closed). False after ms.
bool waitListening(uint16_t port, int ms);

// A throwaway CA (ca.pem), a server certificate it signs for "localhost"
// (srv.pem, srv.key), and a self-signed one that nothing trusts (self.pem,
// self.key); EC keys, quick to make.
struct TestPki {
    TempDir dir;
    TestPki();
    std::string file(const char *name) const { return dir.file(name); }
};

// Runs a shell command; returns its exit status and standard output.
int run(const std::string &command, std::string *out = nullptr);
// A file's content ("" when it cannot be read).
std::string readFile(const std::string &path);

qIpAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
qIpAddress ipv6Loopback();

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();

// Blocking helpers for plain test peers.
int connectTcp(const char *address, uint16_t port);
// Reads until want bytes arrived or ms passed; returns what was read.
std::string readFor(int fd, size_t want, int ms);
bool sendText(int fd, const std::string &text);
// True when the peer closed (or reset) within ms.
bool waitClosed(int fd, int ms);

// A UDP socket of its own on 127.0.0.1 (an ephemeral port).
struct UdpPeer {
    int fd;
    uint16_t port;
    UdpPeer();
    ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;
    // The next datagram within ms (0: only one already there), or "".
    std::string receive(int ms);
    // Sends data to 127.0.0.1:toPort.
    void sendTo(uint16_t toPort, const std::string &data);
};

// Shifts the monotonic clock (and so qTickMs) seen by the code under test;
// after freezeClock it moves only when advanced (never freeze it while a
// server loop runs: its read pacing needs a moving clock).
void advanceClockMs(uint64_t ms);
void freezeClock();
void resetClock();

// The main-loop and callback wake events, installed in the channel layer
// for the object's life (with "a callback runs" false again at its end).
struct WakeEvents {
    OsEvent *main;
    OsEvent *callback;
    WakeEvents();
    ~WakeEvents();
    WakeEvents(const WakeEvents &) = delete;
    WakeEvents &operator=(const WakeEvents &) = delete;
    // Which were set since the last look ("main", "callback", both or "").
    std::string taken();
};

} // namespace nettest
