// Shared by the USB tests: a started library context over a folder of
// simulated devices, a captured debug log, literal packets, and a
// scripted device peer that answers with bytes a test spells out (so the
// host's reactions are checked against the protocol's own bytes, not
// against the simulator's encoder).
#pragma once

#include "platform/os_hid.h"
#include "qapi/qapi.h"
#include "qapi/qpkt_hid.h"
#include "qapi/qstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace usbtest {

using Bytes = std::vector<uint8_t>;

// "00 F9 09 02 01" -> those bytes, zero-padded to 64.
inline Bytes packet(const char *hex)
{
    Bytes out;
    int high = -1;
    for (const char *p = hex; *p; p++) {
        if (*p == ' ')
            continue;
        int v = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    out.resize(64, 0);
    return out;
}

inline std::string hex(const Bytes &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

inline qUSBPacket usbPacket(const Bytes &b)
{
    qUSBPacket p{};
    memcpy(p.data, b.data(), b.size() < 64 ? b.size() : 64);
    return p;
}

// ------------------------------------------------------------ log capture

struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
};

inline LogCapture &logCapture()
{
    static LogCapture capture;
    return capture;
}

inline void captureLog(const char *line, int length)
{
    std::lock_guard<std::mutex> g(logCapture().mutex);
    logCapture().lines.emplace_back(line, size_t(length));
}

inline void clearLog()
{
    std::lock_guard<std::mutex> g(logCapture().mutex);
    logCapture().lines.clear();
}

inline int countLogged(const std::string &text)
{
    std::lock_guard<std::mutex> g(logCapture().mutex);
    int n = 0;
    for (auto &l : logCapture().lines)
        if (l.find(text) != std::string::npos)
            n++;
    return n;
}

inline std::string allLogged()
{
    std::lock_guard<std::mutex> g(logCapture().mutex);
    std::string s;
    for (auto &l : logCapture().lines)
        s += l;
    return s;
}

inline int queuedCount(qPacketQueue *q)
{
    qLockEnter(&q->lock);
    int n = q->count;
    qLockLeave(&q->lock);
    return n;
}

inline bool waitUntil(const std::function<bool()> &cond, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// ------------------------------------------------------------ library context

// What the library start does for USB, without the parts of the start
// that other modules own: a context with its locks and usbEvent, the
// transport started over a fresh folder of simulated devices, published.
class UsbLibrary {
public:
    UsbLibrary()
    {
        clearLog();
        char tmpl[] = "/tmp/nhusb.XXXXXX";
        folder = mkdtemp(tmpl);
        setenv("NODEHARBOR_USB_SIM", folder.c_str(), 1);
        ctx = new qApiContext();
        qLockCreate(&ctx->deviceListLock);
        qLockCreate(&ctx->eventLock);
        qLockCreate(&ctx->registrationLock);
        ctx->detectFlags = Q_DETECT_USB;
        ctx->onLog = captureLog;
        ctx->instanceGuard = -1;
        char err[Q_ERRMSG_SIZE] = "";
        startRc = qHidStartup(ctx, err);
        startError = err;
        ctx->usbEvent = osEventCreate(false, false);
        qApiCtx.store(ctx);
    }
    ~UsbLibrary()
    {
        qApiCtx.store(nullptr);
        if (startRc == 0)
            qHidRelease(ctx);
        osEventDestroy(ctx->usbEvent);
        qLockDelete(&ctx->deviceListLock);
        qLockDelete(&ctx->eventLock);
        qLockDelete(&ctx->registrationLock);
        delete ctx;
        std::string cmd = "rm -rf '" + folder + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << folder;
    }
    UsbLibrary(const UsbLibrary &) = delete;
    UsbLibrary &operator=(const UsbLibrary &) = delete;

    // A device record for the first listed interface with this serial.
    qUSBDevice *deviceFor(const std::string &serial)
    {
        qHidInterface *list = nullptr;
        int count = 0;
        char err[Q_ERRMSG_SIZE] = "";
        if (qHidListInterfaces(&list, &count, err) != 0)
            return nullptr;
        qUSBDevice *dev = nullptr;
        for (int i = 0; i < count && !dev; i++) {
            if (serial == list[i].serial) {
                dev = qUSBDeviceCreate();
                qHidCopyInterface(&dev->hid, &list[i]);
                dev->identity.interfaceCount = 1;
                qStrCopy(dev->identity.serial, sizeof dev->identity.serial, list[i].serial);
            }
        }
        qHidFreeInterfaces(list);
        return dev;
    }

    qApiContext *ctx;
    std::string folder;
    int startRc;
    std::string startError;
};

// ------------------------------------------------------------ scripted peer

// A device socket whose answers the test writes: it records every packet
// the host sends and calls onPacket for each, from its own thread.
class ScriptedPeer {
public:
    using Handler = std::function<void(const Bytes &packet, ScriptedPeer &peer)>;

    ScriptedPeer(const std::string &folder, const std::string &serial, Handler handler = nullptr,
                 const char *ids = nullptr)
        : handler_(std::move(handler))
    {
        char defaultIds[32];
        snprintf(defaultIds, sizeof defaultIds, "%04x-0042-0100-00-1", Q_USB_VENDOR_ID);
        path = folder + "/" + (ids ? ids : defaultIds) + "-" + serial;
        listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listenFd_, 4) != 0)
            ADD_FAILURE() << "peer socket: " << strerror(errno);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer()
    {
        stop_ = true;
        thread_.join();
        hangUp();
        unlink(path.c_str());
    }

    // Sends one 64-byte input report (thread-safe).
    void send(const Bytes &packet)
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (conn_ >= 0 && ::send(conn_, packet.data(), 64, MSG_NOSIGNAL) != 64)
            ADD_FAILURE() << "peer send: " << strerror(errno);
    }
    void sendRaw(const Bytes &bytes)
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (conn_ >= 0)
            ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Closes the connection and removes the socket: the device is gone.
    // The peer thread closes its own sockets: closed from here, a socket
    // could go from under its poll or recv, and a new socket could take
    // the same number before that thread sees it.
    void unplug()
    {
        unlink(path.c_str());
        hangUpWanted_ = true;
        if (!waitUntil([this] { return !hangUpWanted_; }))
            ADD_FAILURE() << "peer thread did not hang up";
    }
    void setReading(bool reading) { reading_ = reading; }
    bool waitConnected()
    {
        return waitUntil([this] {
            std::lock_guard<std::mutex> g(mutex_);
            return conn_ >= 0;
        });
    }

    std::vector<Bytes> received()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return packets_;
    }
    size_t receivedCount()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return packets_.size();
    }
    std::vector<int> reportSizes()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return sizes_;
    }

    std::string path;

private:
    void hangUp()
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (conn_ >= 0)
            close(conn_);
        conn_ = -1;
        if (listenFd_ >= 0)
            close(listenFd_);
        listenFd_ = -1;
    }

    void run()
    {
        while (!stop_) {
            if (hangUpWanted_) {
                hangUp();
                hangUpWanted_ = false;
            }
            pollfd fds[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> g(mutex_);
                fds[0].fd = listenFd_;
                fds[1].fd = reading_ ? conn_ : -1;
            }
            if (poll(fds, 2, 10) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int c = accept4(fds[0].fd, nullptr, nullptr, SOCK_CLOEXEC);
                std::lock_guard<std::mutex> g(mutex_);
                if (c >= 0) {
                    if (conn_ >= 0)
                        close(conn_);
                    conn_ = c;
                }
            }
            if (fds[1].revents & POLLIN) {
                uint8_t buf[128];
                ssize_t n = recv(fds[1].fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
                if (n <= 0)
                    continue;
                Bytes p(buf + 1, buf + 65);
                {
                    std::lock_guard<std::mutex> g(mutex_);
                    sizes_.push_back(int(n));
                    if (buf[0] != 0)
                        sizes_.back() = -1; // a report id other than 0
                    packets_.push_back(p);
                }
                if (handler_)
                    handler_(p, *this);
            }
        }
    }

    Handler handler_;
    int listenFd_ = -1;
    int conn_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> reading_{true};
    std::atomic<bool> hangUpWanted_{false};
    std::mutex mutex_;
    std::vector<Bytes> packets_;
    std::vector<int> sizes_;
    std::thread thread_;
};

// The reset and start replies a well-behaved device gives, in the
// protocol's own bytes.
inline ScriptedPeer::Handler answeringPeer(const char *resetReply = "00 F9 09 02 00 00 01",
                                           const char *startReply = "0B F9 00 00")
{
    std::string reset = resetReply, start = startReply;
    return [reset, start](const Bytes &p, ScriptedPeer &peer) {
        if ((p[1] & 3) != 1)
            return;
        if (p[0] >> 3 == 0)
            peer.send(packet(reset.c_str()));
        else if (p[0] >> 3 == 1)
            peer.send(packet(start.c_str()));
    };
}

} // namespace usbtest
