/*
 * Carries reports between host sockets and the simulated devices. Public calls change the slots
 * under mutex_ and write a byte to a pipe; the polling thread builds its poll set from the slots
 * under the same lock, sleeps without it, then locks again and checks what is still there. A
 * host's report goes from the socket through the fromHost pacer into the device; the device's
 * output goes through the toHost pacer to the newest connection. Each pass accepts and reads
 * first, then ticks and sends, so an answer can leave in the pass that read its question.
 */
#include "sim_hub.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace usbsim {

namespace {

// Longest sleep of the polling thread, in microseconds. It bounds the gap between device ticks to
// about 10 ms when no socket stirs.
constexpr uint64_t POLL_US = 10000;
constexpr size_t TRACE_RECORDS_MAX = size_t(1) << 22; // about 200 MiB; later reports are not kept

// Says what the poll entry of the same index stands for. It names the slot by serial, not by
// pointer, because slots can go while the thread sleeps unlocked; fd then tells whether the slot
// still uses that socket.
struct Watch {
    std::string serial;
    int fd;
    bool listener;
};

// One report from the host, and in *arrivalUs when it reached the socket
// (the kernel's receive stamp, moved to the monotonic clock); *arrivalUs
// stays as it was when the kernel gave no stamp.
ssize_t receiveReport(int fd, uint8_t *buf, size_t size, uint64_t *arrivalUs)
{
    iovec iov = {buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // With MSG_TRUNC the result is the full length of the report even when buf took less of it, so
    // n can exceed size and callers must clamp it before reading buf.
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n <= 0)
        return n;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        timespec stamp, real, mono;
        memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        clock_gettime(CLOCK_REALTIME, &real);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        // The stamp is wall-clock time, so its age is measured on that clock and then taken off
        // the monotonic one. Across a second's edge the parts still add up: now 11.000100000 and
        // stamp 10.999900000 give 1000000000 - 999800000 = 200000 ns, or 200 us.
        int64_t ageNs = (int64_t(real.tv_sec) - int64_t(stamp.tv_sec)) * 1000000000 + (real.tv_nsec - stamp.tv_nsec);
        uint64_t monoUs = uint64_t(mono.tv_sec) * 1000000 + uint64_t(mono.tv_nsec / 1000);
        // A wall clock set back after the stamp gives a negative age, which counts as 0.
        uint64_t ageUs = ageNs > 0 ? uint64_t(ageNs / 1000) : 0;
        // Keeps the unsigned subtraction from wrapping; otherwise the caller's value stands.
        if (ageUs < monoUs)
            *arrivalUs = monoUs - ageUs;
    }
    return n;
}

} // namespace

uint64_t monotonicMs() { return monotonicUs() / 1000; }

// This clock does not jump when the date is set, which the pacers' comparisons rely on. Devices
// get the same time divided by 1000, fractions dropped.
uint64_t monotonicUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec / 1000);
}

Hub::Hub(std::string folder, LogFn log) : folder_(std::move(folder)), log_(std::move(log)) {}

Hub::~Hub() { stop(); }

// The serial is appended outside head, so its length is not cut by the buffer. Vid 0x12ab, pid 7,
// release 0x100, mi 1, port 3 and serial A1 give 12ab-0007-0100-01-3-A1: hex fields padded, the
// port in decimal.
std::string Hub::socketName(const Config &c)
{
    char head[64];
    snprintf(head, sizeof head, "%04x-%04x-%04x-%02x-%u-", c.vid, c.pid, c.release, c.mi, c.port);
    return head + c.serial;
}

// Mostly called with mutex_ held, so the log function must not call back into hub methods that
// take the lock.
void Hub::logLine(const std::string &line)
{
    if (log_)
        log_(line);
}

bool Hub::start(std::string *error)
{
    // A second start while the thread runs changes nothing. After stop() the thread is no longer
    // joinable and a new start makes a fresh pipe.
    if (thread_.joinable())
        return true;
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    stopping_ = false;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void Hub::stop()
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        // Cuts the thread's sleep short; it sees stopping_ once it has the lock. mutex_ must be
        // free during the join, since the thread needs it to get that far.
        wake();
        thread_.join();
    }
    std::lock_guard<std::mutex> g(mutex_);
    for (auto &entry : slots_)
        closeSlot(entry.second);
    slots_.clear();
    // Closed after the join, as the thread polls and reads this pipe until it ends. The -1 makes a
    // later wake() do nothing.
    for (int &fd : wakePipe_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void Hub::wake()
{
    if (wakePipe_[1] >= 0) {
        char b = 1;
        ssize_t rc = write(wakePipe_[1], &b, 1);
        (void)rc; // a full pipe wakes the thread all the same
    }
}

std::string Hub::plug(const Config &config)
{
    if (config.serial.empty())
        return "a serial number is needed";
    std::string path = folder_ + "/" + socketName(config);
    sockaddr_un addr{};
    // An equal length is refused too: the copy below adds the terminating zero, which needs its
    // own byte.
    if (path.size() >= sizeof addr.sun_path)
        return "socket path too long: " + path;
    std::lock_guard<std::mutex> g(mutex_);
    // Checked before the unlink below, so that a second plug of a serial cannot remove the socket
    // file of the device already there.
    if (slots_.count(config.serial))
        return "already plugged: " + config.serial;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("socket: ") + strerror(errno);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // bind fails when the name exists, as it does if an earlier run ended without removing its
    // socket.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        // Taken before close(), which may change errno.
        std::string err = strerror(errno);
        close(fd);
        return "bind " + path + ": " + err;
    }
    Slot slot;
    slot.device = std::make_unique<Device>(
        config, [this](const std::string &line) { logLine(line); }, monotonicMs());
    slot.path = path;
    slot.listenFd = fd;
    slot.toHost = LinkPacer(config.linkPeriodUs);
    slot.fromHost = LinkPacer(config.linkPeriodUs);
    slots_.emplace(config.serial, std::move(slot));
    logLine(config.serial + " plugged as " + socketName(config));
    wake();
    return {};
}

// Call with mutex_ held, and erase the slot afterwards. The bootloader's memory is copied out
// first because it goes with the device; the copy outlives the slot and even stop(), and
// bootMemory() falls back on it.
void Hub::closeSlot(Slot &slot)
{
    if (slot.device && slot.device->bootloader())
        departedMemory_[slot.device->config().serial] = slot.device->bootloader()->memory();
    for (int fd : slot.connections)
        close(fd);
    slot.connections.clear();
    if (slot.listenFd >= 0)
        close(slot.listenFd);
    slot.listenFd = -1;
    unlink(slot.path.c_str());
}

std::string Hub::unplug(const std::string &serial)
{
    std::lock_guard<std::mutex> g(mutex_);
    auto it = slots_.find(serial);
    if (it == slots_.end())
        return "no such device: " + serial;
    closeSlot(it->second);
    slots_.erase(it);
    logLine(serial + " unplugged");
    wake();
    return {};
}

std::string Hub::move(const std::string &serial, unsigned port)
{
    Config config;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = slots_.find(serial);
        if (it == slots_.end())
            return "no such device: " + serial;
        // Copied, since unplug() destroys the device that owns it. The lock is released here
        // because unplug() and plug() each take it themselves; if plug() then fails, the device
        // stays unplugged.
        config = it->second.device->config();
    }
    std::string err = unplug(serial);
    if (!err.empty())
        return err;
    config.port = port;
    return plug(config);
}

std::string Hub::withDevice(const std::string &serial, const std::function<void(Device &)> &fn)
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = slots_.find(serial);
        if (it == slots_.end())
            return "no such device: " + serial;
        // fn runs with mutex_ held: it must not call hub methods that lock, and the polling thread
        // waits until it returns.
        fn(*it->second.device);
    }
    wake();
    return {};
}

bool Hub::bootMemory(const std::string &serial, std::vector<uint8_t> *memory)
{
    std::lock_guard<std::mutex> g(mutex_);
    auto it = slots_.find(serial);
    // A plugged device in this mode wins over the kept copy; one that is plugged but not in it
    // still yields the memory its serial last left behind.
    if (it != slots_.end() && it->second.device->bootloader()) {
        *memory = it->second.device->bootloader()->memory();
        return true;
    }
    auto gone = departedMemory_.find(serial);
    if (gone == departedMemory_.end())
        return false;
    *memory = gone->second;
    return true;
}

std::vector<std::string> Hub::describe()
{
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::string> out;
    for (auto &entry : slots_) {
        const Slot &s = entry.second;
        std::string link = s.toHost.limited() ? std::to_string(s.toHost.periodUs()) + "us" : "unlimited";
        out.push_back(entry.first + " " + s.path + " connections=" + std::to_string(s.connections.size()) +
                      (s.device->started() ? " started" : "") + " link=" + link + " rx=" + std::to_string(s.rxCount) +
                      " tx=" + std::to_string(s.txCount));
    }
    return out;
}

// Turning tracing off keeps the records, and turning it on again adds to them. The room for 2^20
// records is made up front so that growing the vector does not disturb the timing early on.
void Hub::traceReports(bool on)
{
    std::lock_guard<std::mutex> g(mutex_);
    tracing_ = on;
    if (on)
        trace_.reserve(1 << 20);
}

void Hub::trace(const Slot &slot, char dir, uint64_t nowUs, uint64_t frameUs, uint64_t arrivalUs, uint8_t first)
{
    if (tracing_ && trace_.size() < TRACE_RECORDS_MAX)
        trace_.push_back({nowUs, frameUs, arrivalUs, slot.device->config().serial, dir, first});
}

bool Hub::writeTrace(const std::string &path)
{
    std::lock_guard<std::mutex> g(mutex_);
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    for (const TraceRecord &r : trace_)
        fprintf(f, "%llu %llu %llu %s %c %02x\n", (unsigned long long)r.us, (unsigned long long)r.frameUs,
                (unsigned long long)r.arrivalUs, r.serial.c_str(), r.dir, r.first);
    // fclose writes out what is still buffered, so an error at that point also makes the result
    // false.
    return fclose(f) == 0;
}

// nowUs stays fixed for the whole call while each take() moves the next frame on, which ends the
// loop. With a 1000 us period, next frame 5000 and nowUs 7300, three reports that arrived by 5000
// take frames 5000, 6000 and 7000; the next is then 8000, so a fourth stays in the socket.
void Hub::readFrom(Slot &slot, int fd, uint64_t nowUs, bool hungUp)
{
    // A host that has gone needs no pacing: what it left is read at once.
    while (hungUp || slot.fromHost.ready(nowUs)) {
        uint8_t buf[128];
        uint64_t arrivalUs = nowUs;
        ssize_t n = receiveReport(fd, buf, sizeof buf, &arrivalUs);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            n = 0; // treat as hung up
        }
        const std::string &serial = slot.device->config().serial;
        if (n == 0) {
            close(fd);
            slot.connections.erase(std::remove(slot.connections.begin(), slot.connections.end(), fd),
                                   slot.connections.end());
            logLine(serial + " host closed its connection");
            return;
        }
        // A report is the id byte 0 and 64 bytes of data. Others are logged and dropped without
        // using a frame; the log is clamped to buf because n may be larger.
        if (n != 65 || buf[0] != 0) {
            logLine(serial + " bad report of " + std::to_string(n) +
                    " bytes: " + toHex(buf, size_t(std::min<ssize_t>(n, ssize_t(sizeof buf)))));
            continue;
        }
        uint64_t frame = slot.fromHost.take(arrivalUs);
        trace(slot, 'r', nowUs, frame, arrivalUs, buf[1]);
        slot.rxCount++;
        logLine(serial + " rx " + toHex(buf + 1, 64));
        // Asked before the packet goes in: output that was already waiting keeps its own moment
        // and is not given this packet's frame.
        bool had = slot.device->hasOutput();
        slot.device->hostPacket(buf + 1, nowUs / 1000);
        // What the packet makes the device say can go from its frame on.
        if (!had && !slot.outputSinceUs && slot.device->hasOutput())
            slot.outputSinceUs = frame;
    }
}

void Hub::service(Slot &slot, uint64_t nowUs)
{
    Device &dev = *slot.device;
    // Ticks come before the connection check, so a device's clock runs on with no host; its output
    // then stays in the device.
    dev.tick(nowUs / 1000);
    if (slot.connections.empty()) {
        slot.outputSinceUs = 0;
        return;
    }
    // Output the host's packets caused can go from their frames on, output
    // the device made up by itself from now.
    uint64_t readyUs = slot.outputSinceUs ? slot.outputSinceUs : nowUs;
    sendDue(slot, nowUs, readyUs);
    // What is left keeps its moment for the next pass. Using that pass's time instead would count
    // the thread's delay as the device's and lose frames.
    slot.outputSinceUs = !slot.pending.empty() || dev.hasOutput() ? readyUs : 0;
}

void Hub::sendDue(Slot &slot, uint64_t nowUs, uint64_t readyUs)
{
    Device &dev = *slot.device;
    // Needs at least one connection, which service() has checked.
    int fd = slot.connections.back();
    // Gives 1 when sent, 0 when the socket is full or the call was interrupted and the packet
    // should be tried again, -1 when the connection is broken. MSG_NOSIGNAL turns a vanished host
    // into an error instead of a SIGPIPE that would end the process.
    auto sendOne = [&](const Packet &p) -> int {
        ssize_t n = send(fd, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == ssize_t(p.size())) {
            // The frame is taken after the send succeeds, so a refused packet uses none. With a
            // 1000 us period, next frame 3000, readyUs 5200 and nowUs 7300, the packets take 5200
            // (a new start after the pause), 6200 and 7200, then 8200 is not yet due.
            uint64_t frame = slot.toHost.take(readyUs);
            trace(slot, 't', nowUs, frame, readyUs, p[0]);
            slot.txCount++;
            logLine(dev.config().serial + " tx " + toHex(p.data(), p.size()));
            return 1;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        return -1;
    };
    // Goes before new output to keep the order. pending holds at most one packet, because the loop
    // below runs once it is empty and returns after adding one.
    while (!slot.pending.empty()) {
        if (!slot.toHost.ready(nowUs))
            return;
        int rc = sendOne(slot.pending.front());
        if (rc <= 0)
            return; // a broken connection shows as hang-up at the next poll
        slot.pending.erase(slot.pending.begin());
    }
    Packet p;
    // ready() must be asked first: nextOutput() hands the packet over, and without a frame there
    // would be nowhere to send it.
    while (slot.toHost.ready(nowUs) && dev.nextOutput(&p, nowUs / 1000)) {
        int rc = sendOne(p);
        if (rc == 0)
            slot.pending.push_back(p);
        if (rc <= 0)
            return;
    }
}

void Hub::loop()
{
    // The frames are the device's clock: wake for them without the
    // default 50 us of timer slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Watch> watches;
        uint64_t waitUs = POLL_US;
        {
            std::lock_guard<std::mutex> g(mutex_);
            uint64_t before = monotonicUs();
            if (stopping_)
                return;
            // Entry 0 is the wake pipe; the loop over results starts at 1 for that reason.
            fds.push_back({wakePipe_[0], POLLIN, 0});
            watches.push_back({"", wakePipe_[0], false});
            for (auto &entry : slots_) {
                Slot &s = entry.second;
                fds.push_back({s.listenFd, POLLIN, 0});
                watches.push_back({entry.first, s.listenFd, true});
                bool reading = !s.device->config().faults.stopReading;
                // A pending packet is passed as no output because POLLOUT does the waking for it;
                // a wait of 0 would spin while the socket is full.
                if (!s.connections.empty())
                    waitUs = std::min(
                        waitUs, sendWaitUs(s.toHost, s.pending.empty() && s.device->hasOutput(), before, POLL_US));
                // Reports already waiting would make ppoll return at once, so POLLIN is left out
                // until the frame starts and the sleep is cut to that moment: next frame 8000 and
                // before 7300 give 700 us.
                if (reading && !s.fromHost.ready(before)) {
                    reading = false;
                    waitUs = std::min(waitUs, s.fromHost.waitUs(before));
                }
                bool sending = !s.pending.empty() && s.toHost.ready(before);
                for (int fd : s.connections) {
                    short events = short((reading ? POLLIN : 0) | (sending ? POLLOUT : 0));
                    fds.push_back({fd, events, 0});
                    watches.push_back({entry.first, fd, false});
                }
            }
        }
        timespec timeout = {time_t(waitUs / 1000000), long(waitUs % 1000000) * 1000};
        // Runs unlocked so that other threads can change the slots. The result is not needed:
        // after a timeout or a signal revents are 0 and the pass just ticks and sends.
        ppoll(fds.data(), fds.size(), &timeout, nullptr);
        std::lock_guard<std::mutex> g(mutex_);
        if (stopping_)
            return;
        char drain[64];
        // The pipe is non-blocking, so this ends when it is empty; bytes left in it would end the
        // next sleep at once.
        while (read(wakePipe_[0], drain, sizeof drain) > 0) {
        }
        uint64_t now = monotonicUs();
        for (size_t i = 1; i < fds.size(); i++) {
            if (!fds[i].revents)
                continue;
            auto it = slots_.find(watches[i].serial);
            if (it == slots_.end())
                continue;
            Slot &s = it->second;
            if (watches[i].listener) {
                // The serial was unplugged and plugged again during the sleep. If the new listener
                // got the same number, accept4 on a non-blocking socket with no caller simply
                // fails.
                if (s.listenFd != watches[i].fd)
                    continue;
                int c = accept4(s.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (c >= 0) {
                    int on = 1; // receive stamps: when each report reached the socket
                    setsockopt(c, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
                    s.connections.push_back(c);
                    // A packet held for an earlier connection must not reach the new host.
                    s.pending.clear();
                    logLine(watches[i].serial + " host connected");
                }
                continue;
            }
            if (std::find(s.connections.begin(), s.connections.end(), watches[i].fd) == s.connections.end())
                continue;
            bool reading = !s.device->config().faults.stopReading;
            // poll reports these even when no events were asked for. They are handled under
            // stopReading too, since a dead connection left open would end every sleep at once.
            bool hungUp = fds[i].revents & (POLLHUP | POLLERR);
            if (reading || hungUp)
                readFrom(s, watches[i].fd, now, hungUp);
        }
        // Collected first, because erasing inside the loop would invalidate its iterator.
        // service() runs before the question, so output that is due can still go out.
        std::vector<std::string> leaving;
        for (auto &entry : slots_) {
            service(entry.second, now);
            if (entry.second.device->wantsUnplug())
                leaving.push_back(entry.first);
        }
        for (const std::string &serial : leaving) {
            closeSlot(slots_[serial]);
            slots_.erase(serial);
            logLine(serial + " unplugged");
        }
    }
}

} // namespace usbsim
