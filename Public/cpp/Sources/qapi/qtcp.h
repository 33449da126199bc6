// The library's TCP layer: socket-error texts, the wake-up pair that
// interrupts a thread blocked in poll, name resolution with the hub-address
// cache, a non-blocking connect with a time-out, sends and receives. Also
// the interface list and the SSDP search client. The qSocket object that
// hides whether a connection is plain TCP or TLS sits above this and the
// TLS wrapper, in qsocket.h.
//
// Error texts go into an optional 256-byte buffer (null: no text) in one of
// three forms: "<text> (qtcp:<line>)", "<text> (qtcp:<line> / errno=<n>)",
// or the socket-error form "<tag>:<line>:tcp(<n>):<system text>".
#pragma once

#include "platform/os_poll.h"
#include "qapi/qaddr.h"
#include "qapi/qutil.h"

#include <cstdint>

typedef int qSocketFd;
constexpr qSocketFd Q_INVALID_SOCKET = -1;

// ---------------------------------------------------------------- error texts

// Writes "<tag>:<line>:tcp(<code>):" and the system's text for errno value
// code (trailing CR/LF removed) into errbuf; returns QERR_IO.
int qTcpFormatError(const char *tag, int line, int code, char *errbuf);

// The same text with the tag "qtcp", logged through dbglogf; returns QERR_IO.
int qTcpLogError(int line, int code);

// ---------------------------------------------------------------- wake-up pair
// pair[0] is a UDP socket bound to 127.0.0.1 (the one a poll watches);
// pair[1] is connected to it. Both are Q_INVALID_SOCKET while not open.

// Opens the pair. 0; QERR_BAD_ARGUMENT "WakeUpSocket already Started" when
// either socket is already valid (the open pair is left alone); QERR_IO with
// the socket-error form when a socket call fails (nothing stays open).
int qWakeUpSocketOpen(qSocketFd pair[2], char *errbuf);
// Receives one byte from pair[0]: its value 0..255, or QERR_IO.
int qWakeUpSocketDrain(qSocketFd pair[2], char *errbuf);
// Sends one byte on pair[1] (from any thread): 0, or QERR_IO.
int qWakeUpSocketSignal(qSocketFd pair[2], uint8_t byte, char *errbuf);
// Closes both sockets and marks them invalid.
void qWakeUpSocketClose(qSocketFd pair[2]);

// ---------------------------------------------------------------- resolution

// Addresses of one name that a connection tries in turn, at most: a name
// lists an address or two per family (Debian's localhost: ::1, then
// 127.0.0.1), each once per socket type.
constexpr int Q_TCP_RESOLVE_MAX = 8;

// The addresses of one name as a cache keeps them (the hub-address cache
// here, the network server's DNS cache): count of them in resolver order.
struct qTcpAddressList {
    uint8_t count;
    qIpAddress addresses[Q_TCP_RESOLVE_MAX];
};
// Stores the n (0 to Q_TCP_RESOLVE_MAX) addresses of from into list.
void qTcpAddressListSet(qTcpAddressList *list, const qIpAddress *from, int n);
// Copies at most max of list's addresses into out: their count.
int qTcpAddressListCopy(const qTcpAddressList *list, qIpAddress *out, int max);

// Resolves host (any family): the first IPv6 or IPv4 entry the resolver
// lists wins (IPv4 as ::ffff:a.b.c.d). 1 resolved, -1 not ("Unable to
// resolve host name" in the errno form when the lookup itself fails).
int qTcpResolve(const char *host, qIpAddress *out, char *errbuf);
// Every IPv6 and IPv4 address the resolver lists for host, in its order,
// each once, at most max of them (1 to Q_TCP_RESOLVE_MAX) into out: their
// count, or -1 as qTcpResolve. A connection tries them in turn, so that a
// server listening on one family only is still reached.
int qTcpResolveAll(const char *host, qIpAddress *out, int max, char *errbuf);

// Marks every entry of the hub-address cache free (library start).
void qHubAddressCacheReset();

// Resolves a hub's host through the 16-entry cache: an address resolved at
// most 600000 ms ago (qTickMs) is served from the cache, an older one is
// resolved again in place. location is the hub's location key (0xFFFF is
// not a valid key), host the host text of that location. Every address of
// the name is kept, and at most max of them (1 to Q_TCP_RESOLVE_MAX) go to
// out, in the resolver's order: their count, or -1 as qTcpResolve. The
// resolution runs without the cache lock held.
int qHubResolveAddress(uint16_t location, const char *host, qIpAddress *out, char *errbuf, int max = 1);

// ---------------------------------------------------------------- TCP

// Connects to addr:port (IPv4 when addr is ::ffff:a.b.c.d, else IPv6),
// waiting at most timeoutMs (0: 20000 ms). 0 with the non-blocking,
// no-delay socket in *out; QERR_IO ("Unable to connect to server") with
// *out = Q_INVALID_SOCKET when refused, failed or timed out.
int qTcpConnect(qSocketFd *out, const qIpAddress *addr, uint16_t port, uint32_t timeoutMs, char *errbuf);

// Before reusing a kept connection: 1 when it is writable and nothing is
// waiting (the socket stays open). Otherwise the socket is closed and the
// result is QERR_END_OF_DATA (peer closed), QERR_IN_USE (unexpected bytes
// were waiting) or QERR_IO.
int qTcpStillUsable(qSocketFd fd);

// Sends every byte, waiting (at most 60 s each time) for the socket to
// take more. Returns len; QERR_TIMED_OUT "Timeout during TCP write";
// QERR_IO with the socket-error form. A len of 0 returns 0 at once.
int qTcpSendAll(qSocketFd fd, const void *data, uint32_t len, char *errbuf);

// Sends what the socket takes now without waiting: the count (0 when the
// socket is full), or QERR_IO with the socket-error form. With more, the
// kernel may keep a short last segment back (MSG_MORE) until the next send
// without it, a shutdown or a close.
int qTcpSendSome(qSocketFd fd, const void *data, uint32_t len, char *errbuf, bool more = false);

// One receive without waiting: the count (> 0); 0 when nothing is waiting;
// QERR_END_OF_DATA "No more data" when the peer closed; QERR_IO "read
// failed" (errno form).
int qTcpRecv(qSocketFd fd, void *buf, uint32_t size, char *errbuf);

// True when the last QERR_IO of qTcpSendSome or qTcpRecv on this thread
// came from the peer's reset or from a connection the peer had already
// closed (ECONNRESET, EPIPE): the peer went away, nothing failed here.
bool qTcpLastErrorWasPeerReset();

// ---------------------------------------------------------------- interfaces

constexpr int Q_MAX_NET_INTERFACES = 8;

enum : uint32_t {
    Q_NETIF_MULTICAST = 1,
};

struct qNetInterface {
    uint32_t flags;   // Q_NETIF_MULTICAST
    uint32_t address; // IPv4, network order
    uint32_t mask;    // network order
};

struct qNetInterfaceList {
    qNetInterface list[Q_MAX_NET_INTERFACES];
    int count;
};

// Filled at start-up by the calling thread; not guarded.
extern qNetInterfaceList qNetInterfaces;

// Refills qNetInterfaces with the IPv4 interfaces that are up and not
// loopback (at most 8); a non-zero address (network order) keeps only the
// interface with that address. The count, or -1 when the system's list
// cannot be read (logged in the socket-error form).
int qNetListInterfaces(uint32_t address);

// ---------------------------------------------------------------- SSDP client

// The UPnP device type of the maker's network hubs: searched for by the
// client and announced by the hub's own SSDP announcer.
#define Q_SSDP_HUB_URN "urn:tessaline-com:device:Hub:1"

constexpr int Q_SSDP_CACHE_SIZE = 64;
constexpr int Q_SSDP_DATAGRAM_MAX = 1535;

struct qSsdpHubEntry {
    char serial[20];
    char uuid[48];
    char url[48];        // host:port, or wss://host:port for a hub announced over https
    uint64_t lastSeen;   // qTickMs
    uint64_t lifetimeMs; // 0: expired
};

// Called with (entry, url, null) for a new hub or one seen again at the same
// URL, (entry, newUrl, oldUrl) when its URL changed, (entry, null, oldUrl)
// when it expired. Runs on the listener thread.
typedef void (*qSsdpHook)(qSsdpHubEntry *entry, const char *url, const char *previousUrl);

struct qSsdpClient {
    int started;
    qSsdpHook hook;
    int interfaceCount;
    qSocketFd searchSockets[Q_MAX_NET_INTERFACES];
    qSocketFd listenSockets[Q_MAX_NET_INTERFACES]; // Q_INVALID_SOCKET when the membership failed
    qThreadRecord thread;
    qSsdpHubEntry *cache[Q_SSDP_CACHE_SIZE];
};

// Starts discovery on every interface: sockets, listener thread, first
// search. 0 (also when already started), or QERR_IO with a text.
int qSsdpBegin(qSsdpClient *client, qSsdpHook hook, char *errbuf);
// Sends the search on every interface: 0, or QERR_IO (socket-error form).
int qSsdpSendSearch(qSsdpClient *client, char *errbuf);
// The listener loop (runs while the record's state is running).
void qSsdpListenThread(qThreadRecord *record);
// Reads one received datagram (length bytes; no terminator needed).
void qSsdpParseMessage(qSsdpClient *client, const char *message, int length);
// Updates the cache with a hub seen now and calls the hook.
void qSsdpRemember(qSsdpClient *client, const char *uuid, const char *url, int lifetimeSec);
// Reports and marks the entries whose lifetime has passed (listener turn).
void qSsdpExpire(qSsdpClient *client);
// 0 with the serial number in entry->serial, or -1 when uuid yields none.
int qSsdpSerialFromUuid(const char *uuid, qSsdpHubEntry *entry);
// Stops the listener (bounded join), closes the sockets and frees the
// cache; a client never started is left as it is.
void qSsdpEnd(qSsdpClient *client);
