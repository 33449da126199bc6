// UDP slots: datagram sockets on port 1900 with a send and a receive
// buffer, built up and read byte by byte by the SSDP announcer.
#include "oslib/nic_os_internal.h"

#include "oslib/hublog.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Guards the slots, the selection and the bind address. It stays null until NicUdpInit creates it,
// so NicUdpInit has to run before the other calls.
qLock udpLock = nullptr;
NicUdpSlot udpSlots[NIC_UDP_SLOTS];
// Shared by all callers, and the lock is released between calls, so a select and the reads or
// writes that follow it must not be interleaved with another thread's select.
NicUdpSlot *selected = nullptr;
uint32_t udpBindAddress = 0; // network order; 0 any

// The selected slot, or null after reporting the missing selection.
NicUdpSlot *current(int line)
{
    if (!selected)
        nicAssertFailed(line);
    return selected;
}

void clearSlot(NicUdpSlot *s)
{
    memset(static_cast<void *>(s), 0, sizeof *s);
    // Zero is a valid descriptor, so the cleared field needs its own invalid value.
    s->socket = Q_INVALID_SOCKET;
}

// When the slot holds no datagram, takes one that waits on its socket.
void receiveWaiting(NicUdpSlot *s)
{
    // Unread bytes block a new receive; later datagrams wait in the kernel's queue until the
    // buffer is read out or discarded.
    if (!s->inUse || s->rxCount > 0)
        return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_TRUNC gives the datagram's real length: one that does not fit the
    // buffer is dropped whole rather than read cut.
    ssize_t n = recvfrom(s->socket, s->rxData, NIC_UDP_BUFFER, MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr *>(&from), &len);
    // An empty datagram (n is 0) is consumed too, but leaves the slot as if nothing had come.
    if (n <= 0 || size_t(n) > NIC_UDP_BUFFER)
        return;
    s->rxCount = uint32_t(n);
    s->rxOffset = 0;
    s->rxFromAddress = from.sin_addr.s_addr;
    s->rxFromPort = ntohs(from.sin_port);
}

} // namespace

void NicUdpInit(uint32_t bindAddress)
{
    if (!udpLock)
        qLockCreate(&udpLock);
    qLockGuard guard(udpLock);
    for (NicUdpSlot &s : udpSlots) {
        if (s.inUse && s.socket >= 0)
            close(s.socket);
        clearSlot(&s);
    }
    selected = nullptr;
    udpBindAddress = bindAddress;
}

uint8_t NicUdpOpen()
{
    qLockGuard guard(udpLock);
    LogPrintf("UDP opend with %d interfaces\n", qNetInterfaces.count);
    int i = 0;
    while (i < NIC_UDP_SLOTS && udpSlots[i].inUse)
        i++;
    if (i == NIC_UDP_SLOTS) {
        LogPrintf("No more UDP socket available\n");
        return NIC_UDP_NONE;
    }
    NicUdpSlot *s = &udpSlots[i];
    clearSlot(s);
    s->inUse = 1;
    qSocketFd fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        // Logged before any cleanup, here and below, because close() may change errno.
        NicLogSockError(NIC_LINE_UDP_SOCKET, errno);
        clearSlot(s);
        return NIC_UDP_NONE;
    }
    int one = 1;
    // Has to precede bind(), which would otherwise refuse a second slot on the same address and
    // port.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        NicLogSockError(NIC_LINE_UDP_REUSE, errno);
        close(fd);
        clearSlot(s);
        return NIC_UDP_NONE;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // Already in network order, so unlike the port it is not converted.
    sin.sin_addr.s_addr = udpBindAddress;
    sin.sin_port = htons(NIC_UDP_PORT);
    LogPrintf("bind socket %d %X:%d\n", fd, udpBindAddress, NIC_UDP_PORT);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        NicLogSockError(NIC_LINE_UDP_BIND, errno);
        close(fd);
        clearSlot(s);
        return NIC_UDP_NONE;
    }
    s->socket = fd;
    s->destAddress = 0;
    s->destPort = NIC_UDP_PORT;
    // Reached only on success; a failed open does not move the selection.
    selected = s;
    return uint8_t(i);
}

// Selects a slot and returns its unread byte count. This is the only call that fetches a datagram,
// so a reader must come back here for the next one. An out-of-range slot returns 0 and keeps the
// old selection.
uint32_t NicUdpSelectRx(uint8_t slot)
{
    qLockGuard guard(udpLock);
    if (slot >= NIC_UDP_SLOTS)
        return 0;
    selected = &udpSlots[slot];
    receiveWaiting(selected);
    return selected->inUse ? selected->rxCount : 0;
}

uint32_t NicUdpRead(void *dst, uint32_t len)
{
    qLockGuard guard(udpLock);
    NicUdpSlot *s = current(__LINE__);
    if (!s || !s->inUse)
        return 0;
    // With 300 bytes waiting, a read of 200 returns 200 and leaves 100 at offset 200; the next
    // read of 200 returns 100.
    uint32_t n = len < s->rxCount ? len : s->rxCount;
    memcpy(dst, s->rxData + s->rxOffset, n);
    s->rxOffset += n;
    s->rxCount -= n;
    return n;
}

// Empties both directions at once: unread input and any unsent output.
void NicUdpDiscard()
{
    qLockGuard guard(udpLock);
    NicUdpSlot *s = current(__LINE__);
    if (!s || !s->inUse)
        return;
    s->rxCount = s->rxOffset = 0;
    s->txCount = s->txOffset = 0;
}

// Returns the room left in the send buffer; bytes already queued stay.
uint32_t NicUdpSelectTx(uint8_t slot)
{
    qLockGuard guard(udpLock);
    if (slot >= NIC_UDP_SLOTS)
        return 0;
    selected = &udpSlots[slot];
    return selected->inUse ? NIC_UDP_BUFFER - selected->txCount : 0;
}

int NicUdpPutByte(uint8_t byte)
{
    qLockGuard guard(udpLock);
    NicUdpSlot *s = current(__LINE__);
    if (!s || !s->inUse || s->txCount >= NIC_UDP_BUFFER)
        return 0;
    // Offset and count grow together and are reset together, so the check on the count also bounds
    // the offset.
    s->txData[s->txOffset++] = byte;
    s->txCount++;
    return 1;
}

// Returns the first character not copied, which is the terminator when all fitted. With 10 bytes
// free, a text of 14 characters yields text + 10, from where the caller can go on later.
const char *NicUdpPutStr(const char *text)
{
    qLockGuard guard(udpLock);
    NicUdpSlot *s = current(__LINE__);
    if (!s || !s->inUse)
        return text;
    size_t room = NIC_UDP_BUFFER - s->txCount;
    size_t len = strnlen(text, room);
    memcpy(s->txData + s->txOffset, text, len);
    s->txOffset += uint32_t(len);
    s->txCount += uint32_t(len);
    return text + len;
}

// Takes the address in network order and the port in host order; both hold until changed here or
// the slot is cleared.
void NicUdpSetDest(uint32_t address, uint16_t port)
{
    qLockGuard guard(udpLock);
    NicUdpSlot *s = current(__LINE__);
    if (!s || !s->inUse)
        return;
    s->destAddress = address;
    s->destPort = port;
}

// Sends the buffer as one datagram without blocking. The buffer is kept, so another call repeats
// the same bytes until NicUdpDiscard empties it.
void NicUdpSend()
{
    qLockGuard guard(udpLock);
    NicUdpSlot *s = current(__LINE__);
    if (!s || !s->inUse || s->txCount == 0)
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = s->destAddress;
    to.sin_port = htons(s->destPort);
    if (sendto(s->socket, s->txData, s->txCount, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to),
               sizeof to) < 0)
        NicLogSockError(NIC_LINE_UDP_SEND, errno);
}

// The slot keeps ownership of the descriptor; NicUdpInit closes it.
qSocketFd NicUdpSocket()
{
    qLockGuard guard(udpLock);
    NicUdpSlot *s = current(__LINE__);
    return s && s->inUse ? s->socket : Q_INVALID_SOCKET;
}

// Reports the sender of the last datagram taken in, even after its bytes were read or discarded.
// Both values are 0 without an open slot.
void NicUdpRxSender(uint32_t *address, uint16_t *port)
{
    qLockGuard guard(udpLock);
    NicUdpSlot *s = current(__LINE__);
    bool open = s && s->inUse;
    *address = open ? s->rxFromAddress : 0;
    *port = open ? s->rxFromPort : 0;
}
