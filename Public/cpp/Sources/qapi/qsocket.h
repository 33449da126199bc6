// A connection that is either plain TCP or wrapped in a TLS session, behind
// one set of operations. It sits above both the TCP layer and the TLS
// wrapper, so neither of them needs the other.
//
// Error texts as in qtcp.h and qssl.h.
#pragma once

#include "qapi/qssl.h"
#include "qapi/qtcp.h"

#include <cstdint>

// A connection, plain or TLS. Heap object, owned by whoever opened it and
// freed by qSocketClose.
struct qSocket {
    int32_t secure;   // 0 plain TCP, 1 TLS
    qSocketFd fd;     // the socket when plain
    qTlsSession *tls; // the session (holding the socket) when secure
};

// ---------------------------------------------------------------- qSocket

// Opens a connection (qTcpConnect, then for secure the client-role TLS
// handshake, verifying the server against hostName). 0 and the new object
// in *out; the failing step's code with nothing allocated.
int qSocketOpen(qSocket **out, const qIpAddress *addr, uint16_t port, int secure, uint32_t timeoutMs,
                const char *hostName, char *errbuf);

// The same for the first of count addresses (one name's, qTcpResolveAll)
// that takes the connection: each is tried in turn, waiting at most
// timeoutMs for it, while budgetMs (0: none) leaves time; an address that
// refuses or does not answer gives way to the next. A failed TLS handshake
// ends the tries: the server was reached and said no. The code and text of
// the last failure.
int qSocketOpenAny(qSocket **out, const qIpAddress *addrs, int count, uint16_t port, int secure, uint32_t timeoutMs,
                   uint32_t budgetMs, const char *hostName, char *errbuf);

// Closes and frees everything the object holds; null is ignored.
void qSocketClose(qSocket *s);

// The descriptor (the session's socket for TLS); Q_INVALID_SOCKET for null.
qSocketFd qSocketDescriptor(const qSocket *s);

// Adds the descriptor to set for events; 1 in the set, 0 set full.
int qSocketAddToSet(qSocket *s, OsPollSet *set, unsigned events);

// Non-zero when s is readable after a wait on set: a TLS session's
// received but undelivered bytes count even when the socket is not ready.
int qSocketIsSet(qSocket *s, const OsPollSet *set);

// Reads what is there: plain as qTcpRecv; TLS: the bytes read (> 0), 0
// nothing yet, QERR_END_OF_DATA once the peer has closed the session (the
// bytes before its close come first), QERR_TLS on a TLS error.
int qSocketRead(qSocket *s, void *buf, uint32_t size, char *errbuf);

// Plain: qTcpSendAll; TLS: qTlsSend (which may take fewer bytes, or 0).
int qSocketWrite(qSocket *s, const void *data, uint32_t len, char *errbuf);
