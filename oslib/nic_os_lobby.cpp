// The lobby: connections taken from the listeners' backlogs while no channel
// or request slot is free for them, and the choice of who gets the next one.
// The network thread's alone.
#include "oslib/nic_os_internal.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace {

struct LobbyEntry {
    qSocketFd fd;
    bool secure;
    int8_t ready;     // 1 its first request (or TLS hello) is whole, 0 not yet
    qIpAddress peer;  // as accept gave it
    qIpAddress crowd; // the machine it is counted under (nicCrowdOf)
    uint64_t order;   // admission order: lower came first
    uint64_t peekedAt;
};

LobbyEntry lobby[NIC_LOBBY_SIZE];
int lobbyCount = 0;
uint64_t admitted = 0;

bool sameMachine(const qIpAddress &a, const qIpAddress &b) { return memcmp(a.bytes, b.bytes, 16) == 0; }

// Whether the RPC record that starts the n bytes in buf has come whole:
// fragments up to the one marked last, each behind its 4-byte mark (bit 31
// the last fragment, bits 0-30 its length). A connection holding only a
// mark is a request still coming, as a head without its blank line is.
bool recordWhole(const uint8_t *buf, size_t n)
{
    size_t at = 0;
    while (at + 4 <= n) {
        uint32_t mark =
            uint32_t(buf[at]) << 24 | uint32_t(buf[at + 1]) << 16 | uint32_t(buf[at + 2]) << 8 | buf[at + 3];
        uint64_t end = at + 4 + uint64_t(mark & 0x7FFFFFFF);
        if (end > n)
            return false;
        if (mark & 0x80000000)
            return true;
        at = size_t(end);
    }
    return false;
}

// Whether what a client sent so far is a whole first request: a request
// head up to its blank line (or a line without a protocol version, the
// simple form), a whole RPC record, a whole TLS record of its hello, or
// more than a head of any sense holds. 1 whole, 0 not yet, -1 gone.
int firstRequestWhole(qSocketFd fd, bool secure)
{
    uint8_t buf[1024];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
        return -1;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (size_t(n) == sizeof buf)
        return 1;
    if (secure) {
        // Not a handshake record at all: it fails at its first step.
        if (buf[0] != 0x16)
            return 1;
        return n >= 5 && n >= 5 + ((buf[3] << 8) | buf[4]) ? 1 : 0;
    }
    if (buf[0] & 0x80)
        return recordWhole(buf, size_t(n)) ? 1 : 0;
    const char *text = reinterpret_cast<const char *>(buf);
    if (memmem(text, size_t(n), "\r\n\r\n", 4) || memmem(text, size_t(n), "\n\n", 2))
        return 1;
    const void *eol = memchr(text, '\n', size_t(n));
    return eol && !memmem(text, size_t(static_cast<const char *>(eol) - text), " HTTP/", 6) ? 1 : 0;
}

void cut(qSocketFd fd)
{
    nicResetOnClose(fd);
    close(fd);
}

void removeAt(int i) { lobby[i] = lobby[--lobbyCount]; }

// Looks again at what each entry not yet judged whole has sent (once a
// millisecond at most); an entry whose client left is closed.
void refresh(uint64_t now)
{
    for (int i = 0; i < lobbyCount;) {
        LobbyEntry &e = lobby[i];
        if (!e.ready && e.peekedAt != now) {
            e.peekedAt = now;
            int whole = firstRequestWhole(e.fd, e.secure);
            if (whole < 0) {
                close(e.fd);
                removeAt(i);
                continue;
            }
            e.ready = int8_t(whole);
        }
        i++;
    }
}

// The machines of the channels in use (taken, or in their handshake) that
// count against them: not those their owner serves for long (a stream, a
// WebSocket, a VXI-11 link), which are no crowd's.
struct ChanPeers {
    int count;
    qIpAddress peers[NIC_CHAN_COUNT];
};

void chanPeers(ChanPeers *out)
{
    out->count = 0;
    for (int n = 0; n < NIC_CHAN_COUNT; n++) {
        if (NicChan *c = NicChanLock(n)) {
            if (c->state != NIC_CLOSED && !(c->flags & NIC_F_SERVED))
                out->peers[out->count++] = c->crowd;
            NicChanUnlock(c);
        }
    }
}

// Connections a machine holds: channels, and with lobbyToo its entries
// here as well.
int held(const ChanPeers &chans, const qIpAddress &crowd, bool lobbyToo)
{
    int count = 0;
    for (int k = 0; k < chans.count; k++)
        count += sameMachine(chans.peers[k], crowd);
    if (lobbyToo)
        for (int i = 0; i < lobbyCount; i++)
            count += sameMachine(lobby[i].crowd, crowd);
    return count;
}

// Whether entry e goes before entry p, the addresses holding he and hp:
// to be taken next, of the address holding the fewest, whole before still
// coming, the oldest; to be given up (worst), of the address holding the
// most, still coming before whole, the oldest.
bool goesBefore(const LobbyEntry &e, int he, const LobbyEntry &p, int hp, bool worst)
{
    if (he != hp)
        return worst ? he > hp : he < hp;
    if (e.ready != p.ready)
        return worst ? e.ready < p.ready : e.ready > p.ready;
    return e.order < p.order;
}

// The entry to take next, or (worst) the one to give up when the lobby is
// full; an address holds its channels, and for the one to give up its
// entries here too.
int chooseEntry(bool worst)
{
    ChanPeers chans;
    chanPeers(&chans);
    int pick = -1, pickHeld = 0;
    for (int i = 0; i < lobbyCount; i++) {
        int h = held(chans, lobby[i].crowd, worst);
        if (pick < 0 || goesBefore(lobby[i], h, lobby[pick], pickHeld, worst)) {
            pick = i;
            pickHeld = h;
        }
    }
    return pick;
}

bool readyNow(const NicReadyHandshakes *ready, int n)
{
    for (int i = 0; i < ready->count; i++)
        if (ready->chans[i] == n)
            return true;
    return false;
}

int oldest()
{
    int pick = 0;
    for (int i = 1; i < lobbyCount; i++)
        if (lobby[i].order < lobby[pick].order)
            pick = i;
    return pick;
}

} // namespace

qIpAddress nicCrowdOf(const qIpAddress *peer)
{
    qIpAddress crowd = *peer;
    if (!qIpIsMappedV4(peer))
        memset(crowd.bytes + 8, 0, 8);
    return crowd;
}

void nicLobbyAdmit(qSocketFd fd, const qIpAddress *peer, bool secure, uint64_t now)
{
    if (lobbyCount == NIC_LOBBY_SIZE) {
        refresh(now);
        if (lobbyCount == NIC_LOBBY_SIZE) {
            int out = chooseEntry(true);
            cut(lobby[out].fd);
            removeAt(out);
        }
    }
    lobby[lobbyCount++] = LobbyEntry{fd, secure, 0, *peer, nicCrowdOf(peer), ++admitted, 0};
}

int nicLobbyCount() { return lobbyCount; }

bool nicLobbyTake(NicLobbyTaken *out, bool choose, uint64_t now)
{
    if (choose)
        refresh(now);
    if (lobbyCount == 0)
        return false;
    int i = choose ? chooseEntry(false) : oldest();
    out->fd = lobby[i].fd;
    out->secure = lobby[i].secure;
    out->peer = lobby[i].peer;
    out->crowd = lobby[i].crowd;
    removeAt(i);
    return true;
}

void nicLobbyClear()
{
    for (int i = 0; i < lobbyCount; i++)
        close(lobby[i].fd);
    lobbyCount = 0;
}

int nicGiveWayStalledHandshakes(int wanted, const NicReadyHandshakes *ready, uint64_t now)
{
    int dropped = 0;
    while (dropped < wanted) {
        // The one whose client has kept it waiting longest; one whose bytes
        // wait for this thread's step is not kept waiting by its client.
        int pick = -1;
        uint64_t oldest = now;
        for (int n = 0; n < NIC_CHAN_COUNT; n++) {
            if (readyNow(ready, n))
                continue;
            if (NicChan *c = NicChanLock(n)) {
                if ((c->flags & NIC_F_TLS_ACCEPT) && c->socket && !(c->flags & NIC_F_SOCKET_GONE) &&
                    now - c->handshakeStepAt >= NIC_HANDSHAKE_GIVE_WAY_MS && c->handshakeStepAt < oldest) {
                    pick = n;
                    oldest = c->handshakeStepAt;
                }
                NicChanUnlock(c);
            }
        }
        if (pick < 0)
            break;
        if (NicChan *c = NicChanLock(pick)) {
            nicResetOnClose(qSocketDescriptor(c->socket));
            nicCloseHandshake(c);
            NicChanUnlock(c);
        }
        dropped++;
    }
    return dropped;
}
