// The interface list and the SSDP search client of the TCP layer.
#include "qapi/qapi.h"
#include "qapi/qlimits.h"
#include "qapi/qtcp.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <strings.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Finds hubs on the local network over SSDP and keeps a cache of those that answered, calling a
// hook as they are seen, move or lapse. qSsdpBegin lists the IPv4 interfaces, opens sockets for
// each, launches the listener thread and sends the first search. The thread passes each datagram
// to qSsdpParseMessage, which hands valid announcements to qSsdpRemember, and runs qSsdpExpire
// between reads. Socket slots and qNetInterfaces share one index, so the list is filled before the
// sockets are opened. qSsdpEnd has to stop the thread before it frees sockets and cache.
qNetInterfaceList qNetInterfaces{};

namespace {

const char *const TAG = "qtcp";
constexpr const char *SSDP_GROUP = "239.255.255.250";
constexpr uint16_t SSDP_PORT = 1900;
constexpr size_t FIELD_MAX = 47; // uuid and URL texts of a cache entry
constexpr char HTTP_SCHEME[] = "http://";
constexpr char HTTPS_SCHEME[] = "https://";
constexpr char SECURE_HUB_SCHEME[] = "wss://";

const char SEARCH_TEXT[] =
    "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nMAN:\"ssdp:discover\"\r\nMX:5\r\nST:" Q_SSDP_HUB_URN
    "\r\n\r\n";

// The destination needs FIELD_MAX + 1 bytes: a text of 60 characters is cut to 47 and then
// terminated.
void copyField(char *dst, std::string_view src)
{
    size_t n = src.size() < FIELD_MAX ? src.size() : FIELD_MAX;
    memcpy(dst, src.data(), n);
    dst[n] = 0;
}

// Compares header names without regard to case. The lengths are checked first because a view has
// no terminator and a mere prefix must not match.
bool sameName(std::string_view a, const char *b)
{
    return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

bool isHex(char c) { return qHexDigit(c) >= 0; }

// Walks every slot rather than interfaceCount, so a half-finished opening is released too. Slots
// are reset to invalid so that a second call closes nothing twice.
void closeSockets(qSsdpClient *c)
{
    for (int i = 0; i < Q_MAX_NET_INTERFACES; i++) {
        if (c->searchSockets[i] >= 0)
            close(c->searchSockets[i]);
        if (c->listenSockets[i] >= 0)
            close(c->listenSockets[i]);
        c->searchSockets[i] = Q_INVALID_SOCKET;
        c->listenSockets[i] = Q_INVALID_SOCKET;
    }
    c->interfaceCount = 0;
}

// The address is expected in network byte order, the port in host order.
sockaddr_in ipv4(uint32_t addressNet, uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addressNet;
    sin.sin_port = htons(port);
    return sin;
}

qSocketFd udpSocket()
{
    qSocketFd fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    // Each interface binds its own listening socket to the same port on the wildcard address;
    // without address reuse the second bind would fail.
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        // close may overwrite errno, and callers report the errno of the failed option.
        int err = errno;
        close(fd);
        errno = err;
        return Q_INVALID_SOCKET;
    }
    return fd;
}

// Opens the two sockets of interface i; 0, or the errno of the failure.
int openInterfaceSockets(qSsdpClient *c, int i)
{
    uint32_t addr = qNetInterfaces.list[i].address;
    qSocketFd s = udpSocket();
    if (s < 0)
        return errno;
    // Port 0 lets the system pick a free port, and answers to a search come back to it. Binding to
    // the interface address and setting the multicast interface make the search leave through this
    // interface.
    sockaddr_in local = ipv4(addr, 0);
    in_addr ifAddr{addr};
    if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr) != 0) {
        int err = errno;
        close(s);
        return err;
    }
    // Stored before the second socket is opened, so that closeSockets finds it when a later step
    // fails.
    c->searchSockets[i] = s;
    qSocketFd l = udpSocket();
    if (l < 0)
        return errno;
    sockaddr_in any = ipv4(htonl(INADDR_ANY), SSDP_PORT);
    if (bind(l, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        int err = errno;
        close(l);
        return err;
    }
    ip_mreq mreq{};
    inet_pton(AF_INET, SSDP_GROUP, &mreq.imr_multiaddr);
    mreq.imr_interface.s_addr = addr;
    if (setsockopt(l, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        char text[Q_ERRMSG_SIZE];
        qTcpFormatError(TAG, __LINE__, errno, text);
        dbglogf(TAG, __LINE__, "Unable to add multicast membership for SSDP %s\n", text);
        close(l);
        // A refused membership isn't fatal: the listening slot stays invalid, and the interface
        // can still search and receive direct answers.
        return 0;
    }
    c->listenSockets[i] = l;
    return 0;
}

} // namespace

// ---------------------------------------------------------------- interfaces

int qNetListInterfaces(uint32_t address)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return qTcpLogError(__LINE__, errno), -1;
    int count = 0;
    for (ifaddrs *ifa = list; ifa && count < Q_MAX_NET_INTERFACES; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK))
            continue;
        uint32_t addr = reinterpret_cast<sockaddr_in *>(ifa->ifa_addr)->sin_addr.s_addr;
        if (address && addr != address)
            continue;
        qNetInterface &n = qNetInterfaces.list[count++];
        n.flags = (ifa->ifa_flags & IFF_MULTICAST) ? uint32_t(Q_NETIF_MULTICAST) : 0u;
        n.address = addr;
        n.mask = ifa->ifa_netmask ? reinterpret_cast<sockaddr_in *>(ifa->ifa_netmask)->sin_addr.s_addr : 0;
    }
    freeifaddrs(list);
    qNetInterfaces.count = count;
    return count;
}

// ---------------------------------------------------------------- SSDP client

int qSsdpBegin(qSsdpClient *c, qSsdpHook hook, char *errbuf)
{
    if (c->started)
        return 0;
    bool running = c->thread.state.load() == Q_THREAD_RUNNING;
    if (!running) {
        c->thread.data = nullptr;
        c->thread.startEvent = nullptr;
        c->thread.handle = nullptr;
        c->thread.state.store(Q_THREAD_NOT_STARTED);
        memset(c->cache, 0, sizeof c->cache);
    }
    c->hook = hook;
    // All slots are made invalid first, because closeSockets would otherwise take a leftover
    // value, even 0, for an open descriptor.
    for (int i = 0; i < Q_MAX_NET_INTERFACES; i++)
        c->searchSockets[i] = c->listenSockets[i] = Q_INVALID_SOCKET;
    int count = qNetListInterfaces(0);
    c->interfaceCount = count > 0 ? count : 0;
    for (int i = 0; i < c->interfaceCount; i++) {
        int err = openInterfaceSockets(c, i);
        if (err) {
            closeSockets(c);
            return qTcpFormatError(TAG, __LINE__, err, errbuf);
        }
    }
    // The sockets must be open by now, since the thread polls them from its first round.
    if (!running && qThreadLaunch(&c->thread, qSsdpListenThread, c) < 0) {
        closeSockets(c);
        return qApiFormatError(QERR_IO, errbuf, "Unable to start helper thread", TAG, __LINE__);
    }
    c->started = 1;
    return qSsdpSendSearch(c, errbuf) < 0 ? QERR_IO : 0;
}

// Sends one search per interface that has a search socket and stops at the first failure, leaving
// later interfaces unsearched. It doesn't wait: answers are picked up by the listener thread.
int qSsdpSendSearch(qSsdpClient *c, char *errbuf)
{
    sockaddr_in group = ipv4(0, SSDP_PORT);
    inet_pton(AF_INET, SSDP_GROUP, &group.sin_addr);
    for (int i = 0; i < c->interfaceCount; i++) {
        if (c->searchSockets[i] < 0)
            continue;
        // The size is reduced by one to keep the terminating null out of the datagram.
        if (sendto(c->searchSockets[i], SEARCH_TEXT, sizeof SEARCH_TEXT - 1, MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr *>(&group), sizeof group) < 0)
            return qTcpFormatError(TAG, __LINE__, errno, errbuf);
    }
    return 0;
}

// Loops until the state is no longer running, which is how qSsdpEnd asks it to stop. The wait has
// a time limit so that a stop request and lapsed entries are noticed on a silent network.
void qSsdpListenThread(qThreadRecord *record)
{
    auto *c = static_cast<qSsdpClient *>(record->data);
    qThreadSignalStarted(record);
    char buf[Q_SSDP_DATAGRAM_MAX + 1];
    while (record->state.load() == Q_THREAD_RUNNING) {
        OsPollSet set;
        osPollClear(&set);
        for (int i = 0; i < c->interfaceCount; i++) {
            osPollAdd(&set, c->searchSockets[i], OS_POLL_READ);
            osPollAdd(&set, c->listenSockets[i], OS_POLL_READ);
        }
        int n = osPollWait(&set, LISTEN_WAIT_MS);
        if (n < 0) {
            qTcpLogError(__LINE__, errno);
            break;
        }
        if (!qApiCtx.load())
            continue;
        qSsdpExpire(c);
        for (int i = 0; i < set.count; i++) {
            int fd = set.entries[i].fd;
            if (!osPollReadable(&set, fd))
                continue;
            // Longer datagrams are cut: no SSDP message of interest is that long.
            ssize_t got = recv(fd, buf, Q_SSDP_DATAGRAM_MAX, MSG_DONTWAIT);
            if (got <= 0)
                continue;
            // The buffer has one byte more than recv may fill, so this index is in range even for
            // a full datagram.
            buf[got] = 0;
            qSsdpParseMessage(c, buf, int(got));
        }
    }
    record->state.store(Q_THREAD_ENDED);
}

// Accepts search answers and NOTIFY announcements, and drops a message unless it has LOCATION, USN
// and CACHE-CONTROL and its USN ends in the hub URN. The views point into the message, so the
// texts are copied before they are passed on.
void qSsdpParseMessage(qSsdpClient *c, const char *message, int length)
{
    if (length <= 0)
        return;
    // Text after an embedded null is ignored.
    std::string_view text(message, strnlen(message, size_t(length)));
    std::string_view first;
    if (qStrStartsWith(text, "HTTP/1.1 200 OK\r\n"))
        first = "HTTP/1.1 200 OK\r\n";
    else if (qStrStartsWith(text, "NOTIFY * HTTP/1.1\r\n"))
        first = "NOTIFY * HTTP/1.1\r\n";
    else
        return;
    std::string_view location, usn, cache;
    bool haveLocation = false, haveUsn = false, haveCache = false;
    size_t pos = first.size();
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // A last line without a line break is still read; the empty line checked next ends the
        // headers. If a header is repeated, the last one wins.
        pos = end == std::string_view::npos ? text.size() : end + 2;
        if (line.empty())
            break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ')
            value.remove_prefix(1);
        if (sameName(name, "LOCATION"))
            location = value, haveLocation = true;
        else if (sameName(name, "USN"))
            usn = value, haveUsn = true;
        else if (sameName(name, "CACHE-CONTROL"))
            cache = value, haveCache = true;
    }
    if (!haveLocation || !haveUsn || !haveCache)
        return;
    // The USN has the form 'uuid:X::URN': X lies between the first colon and the next double
    // colon, and the rest must equal the URN exactly.
    size_t colon = usn.find(':');
    if (colon == std::string_view::npos)
        return;
    size_t sep = usn.find("::", colon + 1);
    if (sep == std::string_view::npos || usn.substr(sep + 2) != Q_SSDP_HUB_URN)
        return;
    std::string_view uuid = usn.substr(colon + 1, sep - colon - 1);
    // A hub that serves only HTTPS announces an https:// description: it is
    // followed over the secure WebSocket on that port, as a plain one is
    // over the WebSocket of its 'host:port'.
    bool secure = qStrStartsWith(location, HTTPS_SCHEME);
    if (secure)
        location.remove_prefix(strlen(HTTPS_SCHEME));
    else if (qStrStartsWith(location, HTTP_SCHEME))
        location.remove_prefix(strlen(HTTP_SCHEME));
    location = location.substr(0, location.find('/'));
    int lifetime = 0;
    size_t eq = cache.find('=');
    if (eq != std::string_view::npos) {
        // 'max-age=1800' gives 1800. The bound stops the loop at nine significant digits, at most
        // 999999999, which fits an int. With no digit right after '=' the result is 0, and
        // qSsdpRemember uses its default.
        for (size_t i = eq + 1; i < cache.size() && cache[i] >= '0' && cache[i] <= '9' && lifetime < 100000000; i++)
            lifetime = lifetime * 10 + (cache[i] - '0');
    }
    char uuidText[FIELD_MAX + 1];
    char urlText[FIELD_MAX + 1];
    copyField(uuidText, uuid);
    if (secure) {
        char hostPort[FIELD_MAX + 1];
        copyField(hostPort, location);
        qStrFormat(urlText, sizeof urlText, "%s%s", SECURE_HUB_SCHEME, hostPort);
    } else {
        copyField(urlText, location);
    }
    qSsdpRemember(c, uuidText, urlText, lifetime);
}

// Refreshes the entry with this uuid or creates one. The hook gets the new and old URL when the
// address changed, and a null old URL for a new hub or a repeated sighting.
void qSsdpRemember(qSsdpClient *c, const char *uuid, const char *url, int lifetimeSec)
{
    if (lifetimeSec < 1)
        lifetimeSec = DEFAULT_LIFETIME_S;
    uint64_t now = qTickMs();
    qSsdpHubEntry **freePlace = nullptr;
    for (qSsdpHubEntry *&e : c->cache) {
        if (!e) {
            // The first gap is only noted, as the same uuid may still follow in a later slot.
            if (!freePlace)
                freePlace = &e;
            continue;
        }
        if (strncmp(e->uuid, uuid, FIELD_MAX) != 0)
            continue;
        e->lastSeen = now;
        e->lifetimeMs = uint64_t(lifetimeSec) * 1000u;
        if (strncmp(e->url, url, FIELD_MAX) != 0) {
            // The old URL is copied because the entry is overwritten before the hook runs; the
            // hook may use that copy only during the call.
            char old[FIELD_MAX + 1];
            memcpy(old, e->url, sizeof old);
            copyField(e->url, url);
            if (c->hook)
                c->hook(e, e->url, old);
        } else if (c->hook) {
            c->hook(e, e->url, nullptr);
        }
        return;
    }
    // With no free slot a new hub is ignored. Lapsed entries keep their slots until qSsdpEnd.
    if (!freePlace)
        return;
    auto *e = new qSsdpHubEntry{};
    copyField(e->uuid, uuid);
    // The entry enters the cache only once its serial could be derived, so cached entries always
    // have one.
    if (qSsdpSerialFromUuid(e->uuid, e) != 0) {
        delete e;
        return;
    }
    copyField(e->url, url);
    e->lastSeen = now;
    e->lifetimeMs = uint64_t(lifetimeSec) * 1000u;
    *freePlace = e;
    if (c->hook)
        c->hook(e, e->url, nullptr);
}

// Reports each lapse once, with a null new URL. A lifetime of 0 marks an entry as already
// reported; it stays cached, and the next announcement gives it a lifetime again.
void qSsdpExpire(qSsdpClient *c)
{
    uint64_t now = qTickMs();
    for (qSsdpHubEntry *e : c->cache) {
        if (!e || !e->lifetimeMs || now - e->lastSeen <= e->lifetimeMs)
            continue;
        e->lifetimeMs = 0;
        if (c->hook)
            c->hook(e, nullptr, e->url);
    }
}

// Builds the serial as eight characters decoded from hex pairs, a dash and a padded number. A uuid
// starting '4e4f4445-4842-5231' gives 'NODEHBR1'. Returns -1 and leaves the entry untouched if the
// uuid doesn't fit.
int qSsdpSerialFromUuid(const char *uuid, qSsdpHubEntry *entry)
{
    // Offsets of the hex pairs, skipping the dashes at 8 and 13. The last pair ends at offset 17,
    // hence the minimum length of 18.
    static const int pairs[8] = {0, 2, 4, 6, 9, 11, 14, 16};
    size_t len = strnlen(uuid, 64);
    if (len < 18)
        return -1;
    char serial[20];
    for (int i = 0; i < 8; i++) {
        int hi = qHexDigit(uuid[pairs[i]]);
        int lo = qHexDigit(uuid[pairs[i] + 1]);
        // A bad hex digit becomes -1, so the range check below rejects it too.
        int byte = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
        if (byte < 0x21 || byte > 0x7E) // only printable serial texts
            return -1;
        serial[i] = char(byte);
    }
    serial[8] = '-';
    const char *mark = strstr(uuid, "-COFF-EE");
    if (!mark)
        return -1;
    const char *digits = mark + 8;
    size_t n = 0;
    while (isHex(digits[n]))
        n++;
    // The hub's own serials carry ten hexadecimal digits, kept as they are
    // (they may begin with 0); the maker's other hubs use decimal numbers
    // padded to five.
    bool ownKind = strncmp(serial, "NODEHBR", 7) == 0;
    size_t width = ownKind ? 10 : 5;
    // Zeros are stripped before the length check, so '00000123' shrinks to '123' and is padded
    // back to '00123'.
    if (!ownKind)
        while (n > 0 && digits[0] == '0')
            digits++, n--;
    // Eight characters, the dash, ten digits and the terminator fill the 20 bytes of serial
    // exactly.
    if (n > 10)
        return -1;
    size_t pad = n < width ? width - n : 0;
    memset(serial + 9, '0', pad);
    memcpy(serial + 9 + pad, digits, n);
    serial[9 + pad + n] = 0;
    memcpy(entry->serial, serial, sizeof serial);
    return 0;
}

// Stops the thread first, then closes the sockets and deletes the cached entries, so entry
// pointers given to the hook are invalid afterwards.
void qSsdpEnd(qSsdpClient *c)
{
    if (!c->started)
        return;
    c->started = 0;
    bool joined = true;
    if (c->thread.handle) {
        int expected = Q_THREAD_RUNNING;
        // Changes the state only if it is still running, so a thread that has already ended keeps
        // its ended state.
        c->thread.state.compare_exchange_strong(expected, Q_THREAD_STOP_REQUESTED);
        joined = osThreadJoin(c->thread.handle, STOP_JOIN_MS);
        if (!joined) {
            // The thread may still read the sockets and the cache: leave both.
            osThreadDetach(c->thread.handle);
            dbglogf(TAG, __LINE__, "SSDP listener did not stop\n");
        }
        c->thread.handle = nullptr;
        c->thread.state.store(Q_THREAD_NOT_STARTED);
    }
    if (!joined)
        return;
    closeSockets(c);
    for (qSsdpHubEntry *&e : c->cache) {
        delete e;
        e = nullptr;
    }
}
