#include "ssdp/ssdp.h"

#include "httpsupport/attrs.h"
#include "httpsupport/format.h"
#include "httpsupport/strym.h"
#include "oslib/hub_limits.h"
#include "oslib/hublog.h"
#include "oslib/hubutil.h"
#include "oslib/nic_os.h"
#include "qapi/qapi.h"
#include "qapi/qtcp.h"
#include "qhttpsrv/specialpages.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

SsdpState ssdp;

namespace {

// Socket-error line numbers of the multicast set-up.
constexpr int LINE_MEMBERSHIP = 1901;
constexpr int LINE_MULTICAST_IF = 1902;
constexpr size_t SERIAL_PREFIX = 9; // "NODEHBR2-"
constexpr size_t UDN_TAIL_DIGITS = 10;
constexpr int XML_STEPS = 12;
constexpr char XML_MODEL_TAIL[] = "EN/nodeharbor.php";
constexpr char PRODUCT_NAME[] = "Nodeharbor";

uint16_t now16() { return uint16_t(qTickMs()); }

const char *typeText(int type)
{
    switch (type) {
    case SSDP_TYPE_ROOT:
        return "upnp:rootdevice";
    case SSDP_TYPE_UDN:
        return ssdp.udn;
    default:
        return SSDP_DEVICE_URN;
    }
}

// ---------------------------------------------------------------- writing

void putAddress(uint32_t hostOrder)
{
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", hostOrder >> 24, (hostOrder >> 16) & 0xFF, (hostOrder >> 8) & 0xFF,
             hostOrder & 0xFF);
    NicUdpPutStr(text);
}

// The address a peer at sender (host order) reaches the hub on: that of the
// first interface whose subnet holds it, else the first interface's.
uint32_t localAddressFor(uint32_t sender)
{
    for (int i = 0; i < qNetInterfaces.count; i++) {
        uint32_t address = ntohl(qNetInterfaces.list[i].address);
        uint32_t mask = ntohl(qNetInterfaces.list[i].mask);
        if (((address ^ sender) & mask) == 0)
            return address;
    }
    return qNetInterfaces.count > 0 ? ntohl(qNetInterfaces.list[0].address) : ntohl(ssdp.config.interfaceAddress);
}

// The LOCATION line naming the hub at address (host order).
void ssdpPutLocation(uint32_t address)
{
    NicUdpPutStr(ssdp.config.https ? "LOCATION: https://" : "LOCATION: http://");
    putAddress(address);
    char port[16];
    snprintf(port, sizeof port, ":%u", unsigned(ssdp.config.port));
    NicUdpPutStr(port);
    NicUdpPutStr("/ssdp.xml\r\n");
}

void ssdpPutTypeAndUsn(bool notify, int type)
{
    NicUdpPutStr(notify ? "NT: " : "ST: ");
    NicUdpPutStr(typeText(type));
    NicUdpPutStr("\r\nUSN: ");
    NicUdpPutStr(ssdp.udn);
    if (type != SSDP_TYPE_UDN) {
        NicUdpPutStr("::");
        NicUdpPutStr(typeText(type));
    }
    NicUdpPutStr("\r\n");
}

// Multicasts leave by the interface of address (network order; 0: the
// one the routing table picks). A network without a default route has no
// route for the group: a send that names no interface fails there.
void multicastOutOf(uint32_t address)
{
    in_addr out{};
    out.s_addr = address;
    if (setsockopt(NicUdpSocket(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0)
        NicLogSockError(LINE_MULTICAST_IF, errno);
}

// One NOTIFY ssdp:byebye of type out of the interface of address (network
// order, 0 none known).
void byebyeOutOf(uint32_t address, int type)
{
    multicastOutOf(address);
    NicUdpPutStr("NOTIFY * HTTP/1.1\r\n");
    NicUdpPutStr("HOST: ");
    NicUdpPutStr("239.255.255.250:1900\r\n");
    ssdpPutTypeAndUsn(true, type);
    NicUdpPutStr("NTS: ssdp:byebye\r\n");
    NicUdpPutStr("\r\n");
    NicUdpSetDest(htonl(SSDP_GROUP), SSDP_PORT);
    NicUdpSend();
    NicUdpDiscard();
}

// One NOTIFY of the pending type out of the interface of address (network
// order, 0 none known), whose LOCATION names that address.
void notifyOutOf(uint32_t address)
{
    multicastOutOf(address);
    NicUdpPutStr("NOTIFY * HTTP/1.1\r\n");
    NicUdpPutStr("HOST: ");
    NicUdpPutStr("239.255.255.250:1900\r\n");
    NicUdpPutStr("CACHE-CONTROL: max-age=1800\r\n");
    ssdpPutLocation(address != 0 ? ntohl(address) : localAddressFor(0));
    ssdpPutTypeAndUsn(true, ssdp.notifyType);
    NicUdpPutStr("NTS: ssdp:alive\r\n");
    NicUdpPutStr("SERVER: VURAVO/1.0 UPnP/1.0 Nodeharbor/1.0\r\n");
    NicUdpPutStr("\r\n");
    NicUdpSetDest(htonl(SSDP_GROUP), SSDP_PORT);
    NicUdpSend();
    // The slot keeps a sent datagram: the next message starts empty.
    NicUdpDiscard();
}

// Each NOTIFY goes out of every multicast interface, naming that
// interface's own address: a peer on each of the hub's networks learns an
// address it can reach.
bool sendNotify()
{
    if (ssdp.notifyType == SSDP_TYPE_NONE || uint16_t(now16() - ssdp.lastNotifyMs) <= SSDP_NOTIFY_GAP_MS)
        return false;
    if (NicUdpSelectTx(ssdp.slot) < SSDP_SEND_ROOM)
        return true;
    int sent = 0;
    for (int i = 0; i < qNetInterfaces.count; i++) {
        if (qNetInterfaces.list[i].flags & Q_NETIF_MULTICAST) {
            notifyOutOf(qNetInterfaces.list[i].address);
            sent++;
        }
    }
    if (sent == 0)
        notifyOutOf(qNetInterfaces.count > 0 ? qNetInterfaces.list[0].address : ssdp.config.interfaceAddress);
    ssdp.announced = 1;
    ssdp.lastNotifyMs = now16();
    if (ssdp.notifyType < SSDP_TYPE_URN) {
        ssdp.notifyType++;
    } else if (ssdp.notifyRepeats > 0) {
        ssdp.notifyRepeats--;
        ssdp.notifyType = SSDP_TYPE_ROOT;
    } else {
        ssdp.notifyType = SSDP_TYPE_NONE;
    }
    return true;
}

void sendAnswer()
{
    uint16_t now = now16();
    SsdpReply *r = nullptr;
    for (SsdpReply &slot : ssdp.replies) {
        if (slot.type >= SSDP_TYPE_ROOT && slot.type <= SSDP_TYPE_URN && uint16_t(now - slot.time) >= slot.delay) {
            r = &slot;
            break;
        }
    }
    if (!r || NicUdpSelectTx(ssdp.slot) < SSDP_SEND_ROOM)
        return;
    NicUdpPutStr("HTTP/1.1 200 OK\r\n");
    NicUdpPutStr("SERVER: VURAVO/1.0,UPnP/1.0,Nodeharbor/1.0\r\n");
    NicUdpPutStr("CACHE-CONTROL: max-age=1800\r\n");
    // The asker's own subnet names the address it can reach.
    ssdpPutLocation(localAddressFor(r->address));
    ssdpPutTypeAndUsn(false, r->type);
    NicUdpPutStr("EXT:\r\n\r\n");
    NicUdpSetDest(htonl(r->address), r->port);
    NicUdpSend();
    NicUdpDiscard();
    // ssdp:all: the next type at once; after the last, the whole answer
    // again after the delay.
    if (r->allTypes && r->type < SSDP_TYPE_URN) {
        r->type++;
        return;
    }
    if (--r->answersLeft > 0) {
        r->time = now;
        if (r->allTypes)
            r->type = SSDP_TYPE_ROOT;
    } else {
        *r = SsdpReply{};
    }
}

// ---------------------------------------------------------------- reading

// The search target's type, or 0 when the hub does not answer it.
int searchType(const char *st, size_t n)
{
    auto is = [&](const char *text) { return strlen(text) == n && memcmp(st, text, n) == 0; };
    if (is("ssdp:all"))
        return SSDP_TYPE_ALL;
    if (is("upnp:rootdevice"))
        return SSDP_TYPE_ROOT;
    if (is(ssdp.udn))
        return SSDP_TYPE_UDN;
    if (is(SSDP_DEVICE_URN))
        return SSDP_TYPE_URN;
    return SSDP_TYPE_NONE;
}

struct SearchHeaders {
    const char *st = nullptr;
    size_t stLength = 0;
    int mx = -1;
};

// Reads the header lines after the request line; false when a line is
// malformed.
bool readHeaders(const char *p, const char *end, SearchHeaders *out)
{
    while (p < end) {
        const char *eol = static_cast<const char *>(memmem(p, size_t(end - p), "\r\n", 2));
        if (!eol)
            eol = end;
        if (eol == p)
            return true; // the empty line ends the headers
        const char *colon = static_cast<const char *>(memchr(p, ':', size_t(eol - p)));
        if (!colon)
            return false;
        size_t nameLength = size_t(colon - p);
        const char *value = colon + 1;
        if (nameLength == 2 && strncasecmp(p, "ST", 2) == 0) {
            if (value < eol && *value == ' ')
                value++;
            out->st = value;
            out->stLength = size_t(eol - value);
        } else if (nameLength == 2 && strncasecmp(p, "MX", 2) == 0) {
            // A value that is no number reads as 0, which the answer's
            // delay lifts to the shortest wait: the asker is still answered.
            while (value < eol && *value == ' ')
                value++;
            int mx = 0;
            for (; value < eol && *value >= '0' && *value <= '9'; value++)
                if (mx < 1000)
                    mx = mx * 10 + (*value - '0');
            out->mx = mx;
        }
        p = eol + 2;
    }
    return true;
}

void takeReplySlot(int type, int mx, uint32_t address, uint16_t port, uint16_t nowMs, SsdpReply *r)
{
    if (mx < MX_MIN)
        mx = MX_MIN;
    if (mx > MX_MAX)
        mx = MX_MAX;
    r->type = type == SSDP_TYPE_ALL ? SSDP_TYPE_ROOT : type;
    r->allTypes = type == SSDP_TYPE_ALL ? 1 : 0;
    r->time = nowMs;
    r->answersLeft = SSDP_ANSWERS;
    r->delay = uint16_t(PrngNext() % 65535u % (uint32_t(mx) * MX_DELAY_UNIT_MS));
    r->address = address;
    r->port = port;
}

void ssdpHandleSearch()
{
    uint32_t held = NicUdpSelectRx(ssdp.slot);
    if (held == 0)
        return;
    char data[SSDP_SEARCH_MAX];
    uint32_t n = NicUdpRead(data, sizeof data);
    uint32_t address = 0;
    uint16_t port = 0;
    NicUdpRxSender(&address, &port);
    // Whatever it held, the datagram is done with: a kept one would block
    // the slot's receiving for good.
    NicUdpDiscard();
    ssdpHandleDatagram(data, n, ntohl(address), port, now16());
}

// ---------------------------------------------------------------- ssdp.xml

// One piece of the description; REQ_NO_ROOM when it does not fit now.
uint16_t xmlStep(HttpReq *req, int step)
{
    const char *name = networkAttrs.p.networkName;
    switch (step) {
    case 0:
        return ReqPrintf(req, "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><%s", "specVersion>");
    case 1:
        return ReqPrintf(req, "<major>1</major><minor>0</minor></%s<device><%s%s", "specVersion>", "deviceType>",
                         SSDP_DEVICE_URN);
    case 2:
        return ReqPrintf(req, "</%s<%s%s%s", "deviceType>", "friendlyName>", "Nodeharbor on ", name);
    case 3:
        return ReqPrintf(req, "</%s<%s%s", "friendlyName>", "manufacturer>", "Tessaline");
    case 4:
        return ReqPrintf(req, "</%s<%s%s", "manufacturer>", "manufacturerURL>", SSDP_MAKER_URL);
    case 5:
        return ReqPrintf(req, "</%s<%s%s", "manufacturerURL>", "modelName>", PRODUCT_NAME);
    case 6:
        return ReqPrintf(req, "</%s<%s%s", "modelName>", "modelURL>", SSDP_MAKER_URL);
    case 7: {
        StrymHandle h = req->handle.load();
        if (StrymTxFree(h) <= sizeof XML_MODEL_TAIL - 2)
            return REQ_NO_ROOM;
        StrymWrite(h, XML_MODEL_TAIL, uint16_t(sizeof XML_MODEL_TAIL - 1));
        return uint16_t(sizeof XML_MODEL_TAIL - 1);
    }
    case 8:
        return ReqPrintf(req, "</%s<%s%s", "modelURL>", "serialNumber>", static_cast<const char *>(hubSerialNumber));
    case 9:
        return ReqPrintf(req, "</%s<%s%s", "serialNumber>", "UDN>", static_cast<const char *>(ssdp.udn));
    case 10:
        return ReqPrintf(req, "</%s<%s%s", "UDN>", "presentationURL>", "/</");
    default:
        return ReqPrintf(req, "%s</device></root>", "presentationURL>");
    }
}

int ssdpXmlBody(HttpReq *req) { return ssdpXmlPage(req) ? REQ_STEP_AGAIN : REQ_STEP_DONE; }

// ---------------------------------------------------------------- socket

// Joins the SSDP group on the -n interface, else on every interface listed
// (any interface when none is): a search may come from any of the hub's
// subnets.
void joinGroup(int fd)
{
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(SSDP_GROUP);
    if (ssdp.config.interfaceAddress != 0) {
        m.imr_interface.s_addr =
            qNetInterfaces.count > 0 ? qNetInterfaces.list[0].address : ssdp.config.interfaceAddress;
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
            NicLogSockError(LINE_MEMBERSHIP, errno);
        return;
    }
    if (qNetInterfaces.count == 0) {
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
            NicLogSockError(LINE_MEMBERSHIP, errno);
        return;
    }
    for (int i = 0; i < qNetInterfaces.count; i++) {
        m.imr_interface.s_addr = qNetInterfaces.list[i].address;
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
            NicLogSockError(LINE_MEMBERSHIP, errno);
    }
}

bool openSocket()
{
    uint8_t slot = NicUdpOpen();
    if (slot == NIC_UDP_NONE) {
        LogStr("SSDP: Can't open SSPD UDP-Socket\n");
        return false;
    }
    ssdp.slot = slot;
    ssdp.socketOpen = 1;
    NicUdpSelectTx(slot);
    joinGroup(NicUdpSocket());
    ssdpStartNotify();
    return true;
}

} // namespace

void ssdpMakeUdn(const char *serial, char *out, size_t size)
{
    char head[8] = {};
    size_t len = strnlen(serial, 19);
    memcpy(head, serial, len < 8 ? len : 8);
    const char *tail = len > SERIAL_PREFIX ? serial + SERIAL_PREFIX : "";
    size_t tailLength = strlen(tail);
    char padded[UDN_TAIL_DIGITS + 1];
    size_t zeros = tailLength < UDN_TAIL_DIGITS ? UDN_TAIL_DIGITS - tailLength : 0;
    memset(padded, '0', zeros);
    snprintf(padded + zeros, sizeof padded - zeros, "%s", tail);
    auto b = [&](int i) { return unsigned(uint8_t(head[i])); };
    snprintf(out, size, "uuid:%02X%02X%02X%02X-%02X%02X-%02X%02X-COFF-EE%s", b(0), b(1), b(2), b(3), b(4), b(5), b(6),
             b(7), padded);
}

void ssdpInit(const SsdpConfig &config)
{
    ssdp = SsdpState{};
    ssdp.config = config;
    ssdpMakeUdn(hubSerialNumber, ssdp.udn, sizeof ssdp.udn);
    ssdp.slot = NIC_UDP_NONE;
    ssdp.socketOpen = 0;
    if (!networkAttrs.p.notDiscoverable)
        ssdpStartNotify();
}

void ssdpInstallHooks()
{
    attrHooks.networkChanged = ssdpNetworkChanged;
    SpecialPageRegister(PAGE_SSDP, ssdpXmlBody, nullptr);
}

void ssdpNetworkChanged(uint64_t nowMs)
{
    (void)nowMs;
    if (networkAttrs.p.notDiscoverable)
        ssdpByebye();
    else
        ssdpStartNotify();
}

void ssdpByebye()
{
    for (SsdpReply &r : ssdp.replies)
        r = SsdpReply{};
    ssdp.notifyType = SSDP_TYPE_NONE;
    if (!ssdp.socketOpen || ssdp.slot == NIC_UDP_NONE || !ssdp.announced)
        return;
    ssdp.announced = 0;
    // As many passes as an alive series makes, back to back: nothing steps
    // the announcer after this.
    for (int pass = 0; pass <= SSDP_NOTIFY_REPEATS; pass++) {
        for (int type = SSDP_TYPE_ROOT; type <= SSDP_TYPE_URN; type++) {
            if (NicUdpSelectTx(ssdp.slot) < SSDP_SEND_ROOM)
                return;
            int sent = 0;
            for (int i = 0; i < qNetInterfaces.count; i++) {
                if (qNetInterfaces.list[i].flags & Q_NETIF_MULTICAST) {
                    byebyeOutOf(qNetInterfaces.list[i].address, type);
                    sent++;
                }
            }
            if (sent == 0)
                byebyeOutOf(qNetInterfaces.count > 0 ? qNetInterfaces.list[0].address : ssdp.config.interfaceAddress,
                            type);
        }
    }
}

void ssdpStop()
{
    if (!networkAttrs.p.notDiscoverable)
        ssdpByebye();
}

void ssdpStartNotify()
{
    if (ssdp.notifyType != SSDP_TYPE_NONE)
        return;
    uint64_t now = qTickMs();
    ssdp.notifyType = SSDP_TYPE_ROOT;
    ssdp.notifyRepeats = SSDP_NOTIFY_REPEATS;
    ssdp.lastNotifyMs = uint16_t(now);
    ssdp.seriesStartMs = uint32_t(now);
}

void ssdpStep()
{
    if (!ssdp.socketOpen || ssdp.slot == NIC_UDP_NONE) {
        openSocket();
        return;
    }
    if (uint32_t(qTickMs()) - ssdp.seriesStartMs > SSDP_RENEW_MS)
        ssdpStartNotify();
    ssdpHandleSearch();
    ssdpSend();
}

void ssdpSend()
{
    if (!sendNotify())
        sendAnswer();
}

uint32_t ssdpWaitMs()
{
    if (!ssdp.socketOpen)
        return SSDP_POLL_MS;
    uint32_t wait = SSDP_POLL_MS;
    uint16_t now = now16();
    if (ssdp.notifyType != SSDP_TYPE_NONE) {
        uint16_t since = uint16_t(now - ssdp.lastNotifyMs);
        wait = since > SSDP_NOTIFY_GAP_MS ? 0 : uint32_t(SSDP_NOTIFY_GAP_MS + 1 - since);
    }
    for (const SsdpReply &r : ssdp.replies) {
        if (r.type == SSDP_TYPE_NONE)
            continue;
        uint16_t since = uint16_t(now - r.time);
        uint32_t left = since >= r.delay ? 0 : uint32_t(r.delay - since);
        if (left < wait)
            wait = left;
    }
    return wait;
}

int ssdpHandleDatagram(const char *data, size_t n, uint32_t address, uint16_t port, uint16_t nowMs)
{
    if (n < 8 || memcmp(data, "M-SEARCH", 8) != 0)
        return 0;
    const char *end = data + n;
    const char *p = static_cast<const char *>(memmem(data, n, "\r\n", 2));
    if (!p)
        return 0;
    SearchHeaders h;
    if (!readHeaders(p + 2, end, &h) || !h.st || h.mx < 0)
        return 0;
    int type = searchType(h.st, h.stLength);
    if (type == SSDP_TYPE_NONE)
        return 0;
    for (SsdpReply &r : ssdp.replies) {
        if (r.type == SSDP_TYPE_NONE) {
            takeReplySlot(type, h.mx, address, port, nowMs, &r);
            return 1;
        }
    }
    return 0;
}

int ssdpXmlPage(HttpReq *req)
{
    while (req->resume < XML_STEPS) {
        if (xmlStep(req, int(req->resume)) & REQ_NO_ROOM_BIT)
            return 1;
        req->resume++;
    }
    return 0;
}
