/*
 * Wraps the platform's socket calls so that results come back as return codes, with optional error
 * text. A hub's host goes through qHubResolveAddress, which answers from the cache or asks the
 * resolver; an address from that list goes to qTcpConnect, and the non-blocking descriptor it
 * yields serves the send and receive functions. A connection kept for later passes qTcpStillUsable
 * first, which may close it. State shared between threads is the hub cache, guarded by
 * hubCacheLock, and the atomic send time-out; the last I/O errno is kept per thread.
 */
#include "qapi/qtcp.h"
#include "qapi/qlimits.h"

#include "platform/os_error.h"
#include "qapi/testseams.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const TAG = "qtcp";

// Lines named in this module's error texts; callers and logs know them.
enum : int {
    // Fixed numbers keep the error texts stable when code moves, unlike the __LINE__ values that
    // go only to the log.
    LINE_WAKE_STARTED = 358,
    LINE_WAKE_SOCKET = 363,
    LINE_WAKE_BIND = 374,
    LINE_WAKE_NAME = 377,
    LINE_WAKE_SENDER = 381,
    LINE_WAKE_CONNECT = 384,
    LINE_WAKE_SIGNAL = 392,
    LINE_WAKE_DRAIN = 401,
    LINE_RESOLVE = 429,
    LINE_CONNECT_SOCKET = 592,
    LINE_CONNECT_WAIT = 632,
    LINE_CONNECT_REFUSED = 638,
    LINE_CONNECT_TIMEOUT = 642,
    LINE_SEND = 803,
    LINE_SEND_WAIT = 827,
    LINE_SEND_TIMEOUT = 830,
    LINE_NO_MORE_DATA = 844,
    LINE_READ_FAILED = 855,
};

constexpr uint32_t SNDBUF_MIN = 262144;
constexpr int HUB_CACHE_SIZE = 16;
// A lookup with this value as its location would match free entries as if they were stored hubs.
constexpr uint16_t HUB_CACHE_FREE = 0xFFFF;

// Relaxed access is enough: no other data is published through this value.
std::atomic<uint32_t> sendTimeoutMs{SEND_DEFAULT_MS};

int errnoForm(int code, char *errbuf, const char *text, int line, int err)
{
    if (errbuf)
        qStrFormat(errbuf, Q_ERRMSG_SIZE, "%s (%s:%d / errno=%d)", text, TAG, line, err);
    return code;
}

// Ignores negative descriptors, so error paths can close a socket that was never opened.
void closeFd(qSocketFd fd)
{
    if (fd >= 0)
        close(fd);
}

// Fills ss and returns the length that fits the chosen family, which connect needs. The address
// bytes are already in network order and are copied as they are; only the port is converted.
socklen_t toSockaddr(const qIpAddress *a, uint16_t port, sockaddr_storage *ss)
{
    memset(ss, 0, sizeof *ss);
    if (qIpIsMappedV4(a)) {
        auto *sin = reinterpret_cast<sockaddr_in *>(ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        memcpy(&sin->sin_addr, a->bytes + 12, 4);
        return sizeof *sin;
    }
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    memcpy(&sin6->sin6_addr, a->bytes, 16);
    return sizeof *sin6;
}

// getaddrinfo's list in order: its IPv6 and IPv4 addresses, each once (the
// list repeats an address for every socket type), at most max. The count.
int listAddresses(const addrinfo *list, qIpAddress *out, int max)
{
    int n = 0;
    for (const addrinfo *ai = list; ai && n < max; ai = ai->ai_next) {
        // Starts all zero, so an IPv4 address needs only bytes 10 to 15 set to become
        // ::ffff:a.b.c.d, and both families compare as 16 bytes.
        qIpAddress a{};
        if (ai->ai_family == AF_INET6 && ai->ai_addr) {
            memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr, 16);
        } else if (ai->ai_family == AF_INET && ai->ai_addr) {
            a.bytes[10] = a.bytes[11] = 0xFF;
            memcpy(a.bytes + 12, &reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr, 4);
        } else {
            continue;
        }
        bool seen = false;
        for (int k = 0; k < n && !seen; k++)
            seen = memcmp(out[k].bytes, a.bytes, 16) == 0;
        if (!seen)
            out[n++] = a;
    }
    return n;
}

// One hub's addresses. The fields belong together: an entry is filled outside the cache and then
// assigned whole under the lock.
struct HubAddressEntry {
    uint16_t key;
    qTcpAddressList list;
    // qTickMs when the lookup finished, not when it began.
    uint64_t stamp;
};

// Guards hubCache. It is not held during a lookup, so a slow resolver does not block threads whose
// hub is cached.
std::mutex hubCacheLock;
constexpr HubAddressEntry FREE_ENTRY = {HUB_CACHE_FREE, {0, {}}, 0};
HubAddressEntry hubCache[HUB_CACHE_SIZE] = {
    FREE_ENTRY, FREE_ENTRY, FREE_ENTRY, FREE_ENTRY, FREE_ENTRY, FREE_ENTRY, FREE_ENTRY, FREE_ENTRY,
    FREE_ENTRY, FREE_ENTRY, FREE_ENTRY, FREE_ENTRY, FREE_ENTRY, FREE_ENTRY, FREE_ENTRY, FREE_ENTRY,
};
// The initializer names sixteen entries. With a larger size the rest would be zero-filled, and key
// 0 does not mean free.
static_assert(HUB_CACHE_SIZE == 16, "every entry starts free");

// The caller holds hubCacheLock.
void freeHubCache()
{
    for (HubAddressEntry &e : hubCache)
        e = FREE_ENTRY;
}

// Waits until fd is writable: 1 writable, 0 time-out, -1 poll failure.
int waitWritable(qSocketFd fd, uint32_t timeoutMs)
{
    OsPollSet set;
    osPollClear(&set);
    osPollAdd(&set, fd, OS_POLL_WRITE);
    int n = osPollWait(&set, int(timeoutMs));
    if (n < 0)
        return -1;
    // A descriptor reported ready but not writable also gives 0, so callers treat it as a
    // time-out.
    return n > 0 && osPollWritable(&set, fd) ? 1 : 0;
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

} // namespace

// ---------------------------------------------------------------- error texts

int qTcpFormatError(const char *tag, int line, int code, char *errbuf)
{
    if (!errbuf)
        return QERR_IO;
    char text[200];
    osErrorText(code, text, sizeof text);
    size_t len = strlen(text);
    // Strips from the end, however many line breaks there are, so the message stays on one line.
    while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n'))
        text[--len] = 0;
    int n = snprintf(errbuf, Q_ERRMSG_SIZE, "%s:%d:tcp(%d):%s", tag, line, code, text);
    (void)n; // a long system text is cut at the buffer's end
    return QERR_IO;
}

int qTcpLogError(int line, int code)
{
    char buf[Q_ERRMSG_SIZE];
    qTcpFormatError(TAG, line, code, buf);
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    dbglogf(TAG, line, "%s", buf);
    return QERR_IO;
}

// ---------------------------------------------------------------- wake-up pair

int qWakeUpSocketOpen(qSocketFd pair[2], char *errbuf)
{
    // The caller must set both to Q_INVALID_SOCKET before the first open. A zero-filled pair is
    // refused, because 0 is a valid descriptor number.
    if (pair[0] != Q_INVALID_SOCKET || pair[1] != Q_INVALID_SOCKET)
        return qApiFormatError(QERR_BAD_ARGUMENT, errbuf, "WakeUpSocket already Started", TAG, LINE_WAKE_STARTED);
    // Doubles as the failure flag: it stays 0 while every step succeeds, and otherwise names the
    // step that failed.
    int line = 0;
    int err = 0;
    qSocketFd rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    qSocketFd tx = Q_INVALID_SOCKET;
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    int one = 1;
    if (rx < 0) {
        line = LINE_WAKE_SOCKET;
    } else if (setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        line = LINE_WAKE_SOCKET;
    } else {
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port. getsockname then writes that port into sin,
        // which the sender connects to.
        sin.sin_port = 0;
        if (bind(rx, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
            line = LINE_WAKE_BIND;
        else if (getsockname(rx, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
            line = LINE_WAKE_NAME;
        else if ((tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0)
            line = LINE_WAKE_SENDER;
        else if (connect(tx, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
            line = LINE_WAKE_CONNECT;
    }
    if (line) {
        // Saved before the closes, which may overwrite errno.
        err = errno;
        closeFd(rx);
        closeFd(tx);
        return qTcpFormatError(TAG, line, err, errbuf);
    }
    pair[0] = rx;
    pair[1] = tx;
    return 0;
}

int qWakeUpSocketDrain(qSocketFd pair[2], char *errbuf)
{
    uint8_t byte = 0;
    // Takes one datagram, so several signals need as many drains. With nothing queued this fails
    // at once, giving QERR_IO rather than a wait.
    ssize_t n = recv(pair[0], &byte, 1, MSG_DONTWAIT);
    if (n < 0)
        return qTcpFormatError(TAG, LINE_WAKE_DRAIN, errno, errbuf);
    return byte;
}

int qWakeUpSocketSignal(qSocketFd pair[2], uint8_t byte, char *errbuf)
{
    if (send(pair[1], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        return qTcpFormatError(TAG, LINE_WAKE_SIGNAL, errno, errbuf);
    return 0;
}

void qWakeUpSocketClose(qSocketFd pair[2])
{
    closeFd(pair[0]);
    closeFd(pair[1]);
    // Lets the pair be opened again and makes a second close harmless.
    pair[0] = pair[1] = Q_INVALID_SOCKET;
}

// ---------------------------------------------------------------- resolution

int qTcpResolve(const char *host, qIpAddress *out, char *errbuf) { return qTcpResolveAll(host, out, 1, errbuf); }

int qTcpResolveAll(const char *host, qIpAddress *out, int max, char *errbuf)
{
    // Zeroed hints ask for any family and any socket type, which is why an address can come back
    // several times.
    addrinfo hints{};
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    // EAI_SYSTEM means the reason is in errno; otherwise the resolver's own code is printed after
    // "errno=".
    if (rc != 0)
        return errnoForm(-1, errbuf, "Unable to resolve host name", LINE_RESOLVE, rc == EAI_SYSTEM ? errno : rc);
    // Clamps max, so 0 becomes 1 and 20 becomes 8; out must have room for at least one address.
    int n = listAddresses(list, out, max < 1 ? 1 : max > Q_TCP_RESOLVE_MAX ? Q_TCP_RESOLVE_MAX : max);
    freeaddrinfo(list);
    // A successful lookup without an IPv6 or IPv4 address gives -1 and leaves errbuf untouched.
    return n > 0 ? n : -1;
}

void qTcpAddressListSet(qTcpAddressList *list, const qIpAddress *from, int n)
{
    n = n < 0 ? 0 : n > Q_TCP_RESOLVE_MAX ? Q_TCP_RESOLVE_MAX : n;
    for (int k = 0; k < n; k++)
        list->addresses[k] = from[k];
    list->count = uint8_t(n);
}

int qTcpAddressListCopy(const qTcpAddressList *list, qIpAddress *out, int max)
{
    int n = list->count < max ? list->count : max;
    for (int k = 0; k < n; k++)
        out[k] = list->addresses[k];
    return n;
}

void qHubAddressCacheReset()
{
    std::lock_guard<std::mutex> guard(hubCacheLock);
    freeHubCache();
}

int qHubResolveAddress(uint16_t location, const char *host, qIpAddress *out, char *errbuf, int max)
{
    max = max < 1 ? 1 : max > Q_TCP_RESOLVE_MAX ? Q_TCP_RESOLVE_MAX : max;
    {
        std::lock_guard<std::mutex> guard(hubCacheLock);
        for (HubAddressEntry &e : hubCache) {
            if (e.key == location) {
                // An age of exactly HUB_ADDRESS_VALID_MS still counts as valid; one millisecond
                // more leads to a new lookup.
                if (qTickMs() - e.stamp <= HUB_ADDRESS_VALID_MS)
                    return qTcpAddressListCopy(&e.list, out, max);
                break;
            }
        }
    }
    HubAddressEntry fresh{};
    // Fetches the full list whatever max is, so a later call with a larger max can be served from
    // the same entry.
    int n = qTcpResolveAll(host, fresh.list.addresses, Q_TCP_RESOLVE_MAX, errbuf);
    // A failed lookup leaves the cache unchanged, and an expired entry is not used as a fallback.
    if (n < 1)
        return -1;
    fresh.key = location;
    fresh.list.count = uint8_t(n);
    fresh.stamp = qTickMs();
    // The entry is chosen again after the lookup: another thread may have
    // stored this hub in the meantime.
    std::lock_guard<std::mutex> guard(hubCacheLock);
    // An entry with the same key wins over a free one, even one found earlier, which keeps each
    // key in the cache at most once.
    HubAddressEntry *slot = nullptr;
    for (HubAddressEntry &e : hubCache) {
        if (e.key == location) {
            slot = &e;
            break;
        }
        if (!slot && e.key == HUB_CACHE_FREE)
            slot = &e;
    }
    // With all sixteen entries held by other hubs the result is returned but not cached. Expired
    // entries keep their place until their own hub is resolved again or the cache is reset.
    if (slot)
        *slot = fresh;
    return qTcpAddressListCopy(&fresh.list, out, max);
}

// ---------------------------------------------------------------- TCP

int qTcpConnect(qSocketFd *out, const qIpAddress *addr, uint16_t port, uint32_t timeoutMs, char *errbuf)
{
    *out = Q_INVALID_SOCKET;
    sockaddr_storage ss;
    socklen_t salen = toSockaddr(addr, port, &ss);
    // Non-blocking from the start, so connect returns at once and the wait below can be limited;
    // the later sends rely on this mode too.
    qSocketFd fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return errnoForm(QERR_IO, errbuf, "Error at socket()", LINE_CONNECT_SOCKET, errno);
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), salen) != 0) {
        // A refusal or an unreachable network can be known at once; only an
        // attempt in progress is worth waiting for.
        if (errno != EINPROGRESS) {
            closeFd(fd);
            return qApiFormatError(QERR_IO, errbuf, "Unable to connect to server", TAG, LINE_CONNECT_REFUSED);
        }
        OsPollSet set;
        osPollClear(&set);
        osPollAdd(&set, fd, OS_POLL_READ | OS_POLL_WRITE);
        int n = osPollWait(&set, int(timeoutMs ? timeoutMs : CONNECT_DEFAULT_MS));
        if (n < 0) {
            // Keeps the poll's errno from being overwritten by the close.
            int err = errno;
            closeFd(fd);
            return errnoForm(QERR_IO, errbuf, "Unable to connect to server", LINE_CONNECT_WAIT, err);
        }
        if (n == 0) {
            closeFd(fd);
            return qApiFormatError(QERR_IO, errbuf, "Unable to connect to server", TAG, LINE_CONNECT_TIMEOUT);
        }
        // Linux reports a failed attempt as ready, with the reason in SO_ERROR.
        int soError = 0;
        socklen_t len = sizeof soError;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0 || !osPollWritable(&set, fd)) {
            closeFd(fd);
            return qApiFormatError(QERR_IO, errbuf, "Unable to connect to server", TAG, LINE_CONNECT_REFUSED);
        }
    }
    int one = 1;
    // Sends small requests without holding them back to be merged. A failure is only logged, since
    // the connection still works.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        dbglogf(TAG, __LINE__, "SetSockOpt TCP_NODELAY failed %d", errno);
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0) {
        // Only ever raises the buffer: a size of 87040 leads to a request for 262144, while 400000
        // is left alone. Failures here are logged and do not fail the connect.
        dbglogf(TAG, __LINE__, "getsockopt: unable to get tcp buffer size");
    } else if (uint32_t(size) < SNDBUF_MIN) {
        int want = int(SNDBUF_MIN);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want) != 0)
            dbglogf(TAG, __LINE__, "SetSockOpt SO_SNDBUF %d failed %d", want, errno);
    }
    *out = fd;
    return 0;
}

// Takes over the descriptor unless it returns 1: after any other result the caller must forget fd
// and not close it again.
int qTcpStillUsable(qSocketFd fd)
{
    OsPollSet set;
    osPollClear(&set);
    osPollAdd(&set, fd, OS_POLL_READ | OS_POLL_WRITE);
    int n = osPollWait(&set, 0);
    int result = QERR_IO;
    // Readability is tested before writability because a connection the peer has closed can still
    // look writable; the end of the stream shows up as readable.
    if (n < 0) {
        result = QERR_IO;
    } else if (osPollReadable(&set, fd)) {
        uint8_t buf[128];
        ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Bytes that arrive while no request is open belong to no reply, so the connection is
        // given up and they are dropped.
        result = got == 0 ? QERR_END_OF_DATA : got < 0 ? QERR_IO : QERR_IN_USE;
    } else if (osPollWritable(&set, fd) && !osPollFailed(&set, fd)) {
        return 1;
    }
    closeFd(fd);
    return result;
}

int qTcpSendAll(qSocketFd fd, const void *data, uint32_t len, char *errbuf)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t left = len;
    while (left > 0) {
        // Has no MSG_DONTWAIT, so the time-out below takes effect only if fd is non-blocking.
        ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A full socket is no error and falls through to the wait.
        if (n < 0 && !wouldBlock(errno))
            return qTcpFormatError(TAG, LINE_SEND, errno, errbuf);
        if (n > 0) {
            // If 60000 of 100000 bytes are taken, p moves on by 60000 and the next round offers
            // the remaining 40000.
            p += n;
            left -= uint32_t(n);
        }
        // A full socket is waited for, not retried in a spin.
        int w = waitWritable(fd, sendTimeoutMs.load(std::memory_order_relaxed));
        // Each round waits anew, so a slow peer that keeps taking data can stretch the whole call
        // well beyond one time-out.
        if (w < 0)
            return qTcpFormatError(TAG, LINE_SEND_WAIT, errno, errbuf);
        if (w == 0)
            return qApiFormatError(QERR_TIMED_OUT, errbuf, "Timeout during TCP write", TAG, LINE_SEND_TIMEOUT);
    }
    return int(len);
}

namespace {
// The errno of this thread's last failed send or receive.
thread_local int lastIoErrno = 0;
} // namespace

// Meaningful only straight after a QERR_IO from qTcpSendSome or qTcpRecv: success does not clear
// the value, and qTcpSendAll does not record its errors here.
bool qTcpLastErrorWasPeerReset() { return lastIoErrno == ECONNRESET || lastIoErrno == EPIPE; }

int qTcpSendSome(qSocketFd fd, const void *data, uint32_t len, char *errbuf, bool more)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    uint32_t sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, p + sent, len - sent, flags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Ends the loop with the count so far; the caller offers the rest again once the
            // socket is writable.
            if (wouldBlock(errno))
                break;
            // Kept in the variable because formatting may change errno. Bytes already taken in
            // this call are not reported when it fails.
            lastIoErrno = errno;
            return qTcpFormatError(TAG, LINE_SEND, lastIoErrno, errbuf);
        }
        sent += uint32_t(n);
    }
    return int(sent);
}

int qTcpRecv(qSocketFd fd, void *buf, uint32_t size, char *errbuf)
{
    // A zero-size receive would return 0 and be mistaken for the peer's close.
    if (size == 0)
        return 0;
    ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
    if (n > 0)
        return int(n);
    if (n == 0)
        return qApiFormatError(QERR_END_OF_DATA, errbuf, "No more data", TAG, LINE_NO_MORE_DATA);
    // An interrupted receive looks like an empty one; the caller simply tries again later.
    if (wouldBlock(errno) || errno == EINTR)
        return 0;
    lastIoErrno = errno;
    return errnoForm(QERR_IO, errbuf, "read failed", LINE_READ_FAILED, lastIoErrno);
}

void qTcpSetSendTimeoutForTest(uint32_t ms)
{
    // A value of 0 restores the default. qTcpSendAll loads the value before each wait, so a change
    // also reaches sends already running.
    sendTimeoutMs.store(ms ? ms : SEND_DEFAULT_MS, std::memory_order_relaxed);
}
