/*
 * Puts connect, poll, read, write and close for plain TCP and TLS connections behind one object.
 * Opening first gets a TCP connection and then, if asked, runs the TLS handshake over it; the
 * secure field set there decides which layer the later calls go to. The descriptor has one holder,
 * either the object itself or its TLS session, and closing follows the same split.
 */
#include "qapi/qsocket.h"

#include <cstring>

#include <unistd.h>

namespace {

const char *const TAG = "qtcp";

// Lines named in this module's error texts; callers and logs know them.
enum {
    LINE_TLS_CLOSED = 640,
    LINE_TLS_CLOSED_EMPTY = 661,
};

void closeFd(qSocketFd fd)
{
    if (fd >= 0)
        close(fd);
}

} // namespace

// ---------------------------------------------------------------- qSocket

int qSocketOpen(qSocket **out, const qIpAddress *addr, uint16_t port, int secure, uint32_t timeoutMs,
                const char *hostName, char *errbuf)
{
    return qSocketOpenAny(out, addr, 1, port, secure, timeoutMs, 0, hostName, errbuf);
}

int qSocketOpenAny(qSocket **out, const qIpAddress *addrs, int count, uint16_t port, int secure, uint32_t timeoutMs,
                   uint32_t budgetMs, const char *hostName, char *errbuf)
{
    *out = nullptr;
    qSocketFd fd = Q_INVALID_SOCKET;
    // Stands as the result when the loop tries no address, as with a count of 0.
    int rc = qApiFormatError(QERR_IO, errbuf, "Unable to connect to server", TAG, __LINE__);
    uint64_t start = qTickMs();
    for (int i = 0; i < count; i++) {
        uint32_t wait = timeoutMs;
        if (budgetMs) {
            uint64_t spent = qTickMs() - start;
            if (spent >= budgetMs)
                break;
            // With timeoutMs 5000 and budgetMs 8000, a first address that uses up 5000 ms leaves
            // the second 3000. The check above keeps the subtraction from wrapping below zero.
            if (wait == 0 || budgetMs - spent < wait)
                wait = uint32_t(budgetMs - spent);
        }
        rc = qTcpConnect(&fd, &addrs[i], port, wait, errbuf);
        if (rc == 0)
            break;
    }
    if (rc != 0)
        return rc;
    auto *s = new qSocket{0, Q_INVALID_SOCKET, nullptr};
    if (!secure) {
        s->fd = fd;
        *out = s;
        return 0;
    }
    // From here the session owns fd, so closing the session on a failed handshake also closes the
    // socket, and s->fd stays invalid.
    qTlsSession *tls = qTlsSessionCreate(fd, false, hostName);
    rc = qTlsHandshake(tls, errbuf);
    if (rc != 0) {
        qTlsSessionClose(tls);
        delete s;
        return rc;
    }
    s->secure = 1;
    s->tls = tls;
    *out = s;
    return 0;
}

void qSocketClose(qSocket *s)
{
    if (!s)
        return;
    if (s->secure)
        qTlsSessionClose(s->tls);
    else
        closeFd(s->fd);
    delete s;
}

qSocketFd qSocketDescriptor(const qSocket *s)
{
    if (!s)
        return Q_INVALID_SOCKET;
    return s->secure ? s->tls->socket : s->fd;
}

int qSocketAddToSet(qSocket *s, OsPollSet *set, unsigned events)
{
    QASSERT(TAG, s != nullptr);
    if (!s)
        return 0;
    return osPollAdd(set, qSocketDescriptor(s), events);
}

int qSocketIsSet(qSocket *s, const OsPollSet *set)
{
    QASSERT(TAG, s != nullptr);
    if (!s)
        return 0;
    if (s->secure && qTlsPending(s->tls))
        return 1;
    return osPollReadable(set, qSocketDescriptor(s)) ? 1 : 0;
}

int qSocketRead(qSocket *s, void *buf, uint32_t size, char *errbuf)
{
    QASSERT(TAG, s != nullptr);
    if (!s)
        return QERR_BAD_ARGUMENT;
    if (!s->secure)
        return qTcpRecv(s->fd, buf, size, errbuf);
    qTlsSession *tls = s->tls;
    if (tls->flags & Q_TLS_PEER_CLOSED)
        return qApiFormatError(QERR_END_OF_DATA, errbuf, "No more data", "qssl", LINE_TLS_CLOSED);
    uint8_t *p = static_cast<uint8_t *>(buf);
    uint32_t sum = 0;
    // One qTlsRecv hands over at most one record's data, so the loop goes on until buf is full or
    // nothing more is ready: 60 bytes and then 0 give 60.
    while (sum < size) {
        int n = qTlsRecv(tls, p + sum, size - sum, errbuf);
        if (n > 0) {
            sum += uint32_t(n);
            continue;
        }
        if (n == 0 || n == QERR_END_OF_DATA)
            break; // nothing more now, or the peer's close (flag set)
        return n;
    }
    // If bytes came before the close they are returned now, and the flag makes the next call
    // report the end.
    if (sum == 0 && (tls->flags & Q_TLS_PEER_CLOSED))
        return qApiFormatError(QERR_END_OF_DATA, errbuf, "No more data", "qssl", LINE_TLS_CLOSED_EMPTY);
    return int(sum);
}

int qSocketWrite(qSocket *s, const void *data, uint32_t len, char *errbuf)
{
    QASSERT(TAG, s != nullptr);
    if (!s)
        return QERR_BAD_ARGUMENT;
    if (!s->secure)
        return qTcpSendAll(s->fd, data, len, errbuf);
    // After a 0 the caller must offer the same bytes again, because the session remembers only
    // their length.
    return qTlsSend(s->tls, data, len, errbuf);
}
