// The TLS wrapper: mbedtls behind a few operations. One random generator,
// one private key and one own-certificate chain serve the whole process;
// the HTTPS key and its self-signed certificate are generated when missing.
// Sessions run on the program's own non-blocking sockets, in the server
// role (accepted HTTPS connections) or the client role (outgoing HTTPS,
// secure WebSocket and MQTT), where the server's certificate is verified
// against the CA bundle ($SSL_CERT_FILE, else the system's bundle) and the
// host name, which is also sent as SNI; a host given as an IP address is
// matched against the certificate's iPAddress entries instead (no SNI).
//
// TLS errors read "qssl:<line>:" and mbedtls's text; the result is QERR_TLS.
#pragma once

#include "qapi/qtcp.h"

#include <cstdint>

struct mbedtls_ssl_context;
struct mbedtls_ssl_config;
struct mbedtls_x509_crt;

enum : uint32_t {
    Q_TLS_PEER_CLOSED = 1, // the peer has closed the session
    Q_TLS_SERVER = 2,      // server role (set before the handshake)
    Q_TLS_ESTABLISHED = 4, // the handshake completed
};

// Results of a handshake step besides 0 (done) and QERR_TLS.
enum {
    Q_TLS_WANT_READ = 1,
    Q_TLS_WANT_WRITE = 2,
};

// Bound of a blocking handshake (qTlsHandshake) and of a server-role
// handshake driven step by step by the network server.
constexpr uint32_t Q_TLS_HANDSHAKE_TIMEOUT_MS = 10000;

// One TLS connection; made by qTlsSessionCreate, freed by qTlsSessionClose
// (or qSocketClose of the qSocket holding it).
struct qTlsSession {
    qSocketFd socket;
    uint32_t flags;
    mbedtls_ssl_context *ssl; // made at the handshake's start
    mbedtls_ssl_config *config;
    uint32_t pendingWrite; // length of a record mbedtls still holds after want-write
    char hostName[256];    // client role: the name verified and sent as SNI
};

// Starts the random generator (entropy pool: the system's random source
// and the high-resolution counter) and clears key and chains. 0, or QERR_TLS
// (line 306). Called by the library's start.
int qTlsStartup(char *errbuf);
// Frees everything qTlsStartup and qTlsLoadCredentials made. No session may
// be in use. Called by the library's stop.
void qTlsStop();

// 1 when nothing exists at path (so a key or certificate is to be
// generated), 0 when something does, even if it cannot be read: an
// unreadable key is an error at loading, never a reason to replace it.
int qTlsFileMissing(const char *path);

// Generates an RSA 4096 key (exponent 65537) and writes it as PKCS#1 PEM,
// atomically (temporary file in the same folder, fsync, rename) with mode
// 0600. Refuses to replace an existing file. 0, QERR_IO (file), QERR_TLS.
int qTlsGenerateKeyFile(const char *path, char *errbuf);

// Writes a self-signed certificate for the key at keyPath: subject = issuer
// "C=CH,ST=Some-State,O=Tessaline", SHA-256, valid 365 days from now, CA
// basic constraint (critical), subject key identifier, and a
// subjectAltName with the machine's host name (when it has one that can
// stand as a DNS name), "localhost", 127.0.0.1 and ::1, so that clients
// that check host names accept it once trusted. Written atomically.
// 0, QERR_IO (file), QERR_TLS.
int qTlsGenerateCertFile(const char *keyPath, const char *certPath, char *errbuf);

// Loads the server's certificate chain and private key; a null path drops
// what was loaded for it. 0 or QERR_TLS ("Private key file does not exist!",
// "SSL certificate file does not exist!", or the parse error).
int qTlsLoadCredentials(const char *certPath, const char *keyPath, char *errbuf);

// A new session on a connected socket (the socket stays the caller's until
// the session is closed). hostName: client role only (null: none).
qTlsSession *qTlsSessionCreate(qSocketFd socket, bool serverRole, const char *hostName);
// Best-effort close-notify, closes the socket, frees the session. Null ok.
void qTlsSessionClose(qTlsSession *session);

// Prepares the contexts of a handshake (no I/O). 0 or QERR_TLS.
int qTlsHandshakeStart(qTlsSession *session, char *errbuf);
// Runs the handshake as far as the socket allows without waiting: 0 done
// (and the peer's certificate accepted), Q_TLS_WANT_READ / Q_TLS_WANT_WRITE
// (call again when the socket is ready), or QERR_TLS with the contexts
// released (the socket and the record stay with the caller).
int qTlsHandshakeStep(qTlsSession *session, char *errbuf);
// Start and steps, waiting for the socket between steps; gives up after
// Q_TLS_HANDSHAKE_TIMEOUT_MS. 0 or QERR_TLS.
int qTlsHandshake(qTlsSession *session, char *errbuf);

// Writes application data without waiting: the bytes taken (> 0), 0 when
// the socket takes nothing now (call again later with the same bytes
// first), or QERR_TLS.
int qTlsSend(qTlsSession *session, const void *data, uint32_t len, char *errbuf);

// One TLS read: the bytes (> 0), 0 nothing yet, QERR_END_OF_DATA when the
// peer closed (sets Q_TLS_PEER_CLOSED), or QERR_TLS.
int qTlsRecv(qTlsSession *session, void *buf, uint32_t size, char *errbuf);

// Whether a certificate names host when host is an IP literal (IPv4,
// IPv6, IPv6 in brackets): 1 when one of its subjectAltName iPAddress
// entries holds that address (or, for a certificate without any
// subjectAltName, its common name is the address's text), 0 when not,
// -1 when host is not an IP literal. The client role checks an address
// this way; names are left to mbedtls.
int qTlsCertMatchesIp(const mbedtls_x509_crt *crt, const char *host);

// Non-zero when the session holds received bytes not yet delivered.
int qTlsPending(const qTlsSession *session);

// Writes "qssl:<line>:" and mbedtls's text for code; returns QERR_TLS.
int qTlsFormatError(int line, int code, char *errbuf);
// mbedtls's code for a TLS operation that timed out, for callers that
// bound a handshake themselves (checked against mbedtls's header).
constexpr int Q_TLS_ERR_TIMEOUT = -0x6800;

// Transport hooks given to mbedtls for each session (context: the session).
int qTlsSendCallback(void *session, const unsigned char *data, size_t len);
int qTlsRecvCallback(void *session, unsigned char *buf, size_t size);
