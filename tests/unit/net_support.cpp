/*
 * Gives the network tests control of their surroundings: standard output, the monotonic clock,
 * temporary files, child processes, certificates and loopback sockets. The classes acquire a
 * resource in the constructor and give it back in the destructor, so a test's scope decides how
 * long it lasts. Library log lines go through printLog to standard output, which LogCapture points
 * at a file that text and waitFor read back. The clock functions share two atomics behind one
 * hook, which stays installed until resetClock.
 */
#include "net_support.h"

#include "oslib/hublog.h"
#include "oslib/nic_os.h"
#include "platform/os_clock.h"
#include "platform/testseams.h"
#include "qapi/qapi.h"
#include "qapi/qssl.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nettest {

namespace {

std::atomic<uint64_t> clockOffset{0};
// Zero means not frozen; otherwise the millisecond reading at which time stands still.
std::atomic<uint64_t> frozenAt{0};

uint64_t systemMonotonic()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345.
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint64_t shiftedMonotonic()
{
    uint64_t frozen = frozenAt.load();
    // The offset applies to a frozen clock as well: frozen at 5000 and advanced by 250, it reads
    // 5250.
    return (frozen ? frozen : systemMonotonic()) + clockOffset.load();
}

void printLog(const char *line, int length)
{
    fwrite(line, 1, size_t(length), stdout);
    fflush(stdout);
}

} // namespace

bool enterFreshNetns()
{
    // unshare moves the calling thread, and threads or children started later inherit the
    // namespace, so call this before starting any thread.
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    return run("ip link set lo up") == 0;
}

LogCapture::LogCapture()
{
    LogInit();
    char tmpl[] = "/tmp/nettest-log-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    // Text buffered so far belongs to the old output and must leave before descriptor 1 is
    // switched.
    fflush(stdout);
    savedFd_ = dup(1);
    dup2(fd, 1);
    close(fd);
}

LogCapture::~LogCapture()
{
    // The last buffered lines must reach the file before descriptor 1 points back at the old
    // output, or they would be missing from the captured text.
    fflush(stdout);
    dup2(savedFd_, 1);
    close(savedFd_);
    // Shown with the test's output, so that a failure comes with its log.
    std::string captured = readFile(path_);
    fwrite(captured.data(), 1, captured.size(), stdout);
    fflush(stdout);
    unlink(path_.c_str());
}

std::string LogCapture::text() const
{
    // Without the flush, lines still in the stdio buffer would not be in the file yet.
    fflush(stdout);
    return readFile(path_);
}

bool LogCapture::waitFor(const std::string &needle, int ms) const
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The text is looked at before the deadline, so even ms = 0 gets one check.
    while (!contains(needle)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void installLogContext()
{
    // Static, because the published pointer is used after this function has returned. The handler
    // is stored before the context is published, so no reader finds it without one.
    static qApiContext ctx;
    ctx.onLog.store(printLog);
    qApiCtx.store(&ctx);
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/nettest-XXXXXX";
    path_ = mkdtemp(tmpl);
}

TempDir::~TempDir()
{
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TlsFixture tlsFixture()
{
    qTlsStartup(nullptr);
    std::string dir = std::string(NODEHARBOR_BINARY_DIR) + "/test-fixtures/tls";
    std::filesystem::create_directories(dir);
    TlsFixture f{dir + "/key.pem", dir + "/cert.pem"};
    // Several test processes may ask at once: the first one makes the pair.
    int lock = open((dir + "/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    flock(lock, LOCK_EX);
    // Checked under the lock, so a process that waited finds the finished pair and reuses it. If
    // either file is missing both are made anew, since the certificate belongs to its key.
    if (qTlsFileMissing(f.cert.c_str()) || qTlsFileMissing(f.key.c_str())) {
        unlink(f.key.c_str());
        unlink(f.cert.c_str());
        char err[256];
        // The certificate is attempted only after the key succeeded. A failure is printed and the
        // paths are returned all the same.
        if (qTlsGenerateKeyFile(f.key.c_str(), err) != 0 ||
            qTlsGenerateCertFile(f.key.c_str(), f.cert.c_str(), err) != 0)
            fprintf(stderr, "fixture key: %s\n", err);
    }
    flock(lock, LOCK_UN);
    close(lock);
    return f;
}

Process::Process(const std::string &shellCommand, const std::string &logFile)
{
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        setpgid(0, 0);
        // exec makes the shell turn into the program, so pid_ is the program itself and the
        // destructor's kill reaches it. The command must therefore be a single one: after "a; b"
        // the shell would be gone before b.
        execl("/bin/sh", "sh", "-c", ("exec " + shellCommand).c_str(), static_cast<char *>(nullptr));
        // Reached when execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent, which would otherwise run or print twice.
        _exit(127);
    }
}

Process::~Process()
{
    // A failed fork leaves -1 here, and kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

bool waitListening(uint16_t port, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        int fd = connectTcp("127.0.0.1", port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        // A refused connection returns at once, so the pause keeps the loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}

TestPki::TestPki()
{
    std::string d = dir.path();
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The steps are chained with &&, so the first failure ends the script and gives a nonzero
    // status. Both server certificates name localhost, but self.pem is not signed by the CA.
    std::string script = "cd " + d + " && openssl req -x509" + ec +
                         "-keyout ca.key -out ca.pem -subj /CN=TestCA -days 2 && openssl req" + ec +
                         "-keyout srv.key -out srv.csr -subj /CN=localhost && printf "
                         "'subjectAltName=DNS:localhost\\n' > ext && openssl x509 -req -in srv.csr -CA ca.pem "
                         "-CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext && openssl req -x509" +
                         ec + "-keyout self.key -out self.pem -subj /CN=localhost -days 2";
    // The parentheses make the redirection cover the whole chain, not just its last command.
    if (run("(" + script + ") >/dev/null 2>&1") != 0)
        fprintf(stderr, "test PKI: openssl failed in %s\n", d.c_str());
}

int run(const std::string &command, std::string *out)
{
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    // Read to the end before pclose, so that a command with much output does not block on a full
    // pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = pclose(p);
    if (out)
        *out = text;
    // A command ended by a signal has no exit status and gives -1, as a failed popen does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

qIpAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    qIpAddress x{};
    x.bytes[10] = x.bytes[11] = 0xFF;
    x.bytes[12] = a;
    x.bytes[13] = b;
    x.bytes[14] = c;
    x.bytes[15] = d;
    return x;
}

qIpAddress ipv6Loopback()
{
    qIpAddress x{};
    x.bytes[15] = 1;
    return x;
}

// A socket of the given type bound to 127.0.0.1 on an ephemeral port, and
// that port.
static int boundToLoopback(int type, uint16_t *port)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, which makes the kernel choose one; getsockname then tells
    // which.
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

UdpPeer::UdpPeer() { fd = boundToLoopback(SOCK_DGRAM | SOCK_CLOEXEC, &port); }

UdpPeer::~UdpPeer() { close(fd); }

std::string UdpPeer::receive(int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return "";
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // An empty datagram looks the same as a timeout, and one longer than the buffer is cut to 2048
    // bytes.
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

void UdpPeer::sendTo(uint16_t toPort, const std::string &data)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(toPort);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

uint16_t freePort()
{
    uint16_t port = 0;
    close(boundToLoopback(SOCK_STREAM, &port));
    return port;
}

int connectTcp(const char *address, uint16_t port)
{
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    if (strchr(address, ':')) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &s6->sin6_addr);
        len = sizeof *s6;
        family = AF_INET6;
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        inet_pton(AF_INET, address, &s4->sin_addr);
        len = sizeof *s4;
        family = AF_INET;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The deadline is fixed at the start, so data trickling in does not extend it. The result may
// exceed want, as each recv takes up to 4096 bytes, and is shorter after a timeout, a close or an
// error.
std::string readFor(int fd, size_t want, int ms)
{
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

bool sendText(int fd, const std::string &text)
{
    // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that
    // ends the test process.
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

bool waitClosed(int fd, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            return false;
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Data that arrives is read and discarded, because the end of the stream shows only behind
        // it. EAGAIN means nothing was there after all, so the wait goes on.
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return true;
    }
}

void advanceClockMs(uint64_t ms)
{
    // Advances add up, and they work on a running clock too, since the hook is installed here as
    // well.
    clockOffset.fetch_add(ms);
    osClockSetTestHooks(shiftedMonotonic, nullptr);
}

void freezeClock()
{
    // The offset is kept: after an advance of 500, freezing at 10000 reads 10500.
    frozenAt.store(systemMonotonic());
    osClockSetTestHooks(shiftedMonotonic, nullptr);
}

void resetClock()
{
    frozenAt.store(0);
    clockOffset.store(0);
    osClockSetTestHooks(nullptr, nullptr);
}

WakeEvents::WakeEvents() : main(osEventCreate(false, false)), callback(osEventCreate(false, false))
{
    NicSetWakeEvents(main, callback);
}

WakeEvents::~WakeEvents()
{
    // Taken out of the channel layer before they are destroyed, so that it is not left with
    // pointers to dead events.
    NicSetWakeEvents(nullptr, nullptr);
    NicSetCallbackRunning(false);
    osEventDestroy(main);
    osEventDestroy(callback);
}

std::string WakeEvents::taken()
{
    std::string out;
    if (osEventWait(main, 0))
        out += "main";
    // Looked at even when main was set, so both can be reported, in a fixed order: "main
    // callback".
    if (osEventWait(callback, 0))
        out += out.empty() ? "callback" : " callback";
    return out;
}

} // namespace nettest
