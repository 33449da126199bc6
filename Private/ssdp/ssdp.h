// The SSDP announcer: while the hub is discoverable it announces itself on
// the local network as a UPnP root device (NOTIFY ssdp:alive series for
// three notification types on 239.255.255.250:1900, renewed every
// 1790000 ms; each message out of every multicast interface, naming that
// interface's address), answers M-SEARCH requests received on its UDP slot (each
// twice, after a random delay below MX seconds, from four reply slots), and
// writes the device description that LOCATION points to (ssdp.xml).
//
// Threads: main thread only (the main loop's SSDP step, the HTTP server's
// body of ssdp.xml, the attribute hook).
#pragma once

#include "httpsupport/httpreq.h"
#include "oslib/hubinfo.h"
#include "qapi/qtcp.h"

#include <cstddef>
#include <cstdint>

// The maker's UPnP device type for its hubs; the library's SSDP client
// searches for and accepts exactly this type.
#define SSDP_DEVICE_URN Q_SSDP_HUB_URN
#define SSDP_MAKER_URL "https://" HUB_MAKER_WEB_SITE "/"

constexpr size_t SSDP_UDN_SIZE = 48; // at most 47 characters
constexpr int SSDP_REPLY_SLOTS = 4;
constexpr uint32_t SSDP_GROUP = 0xEFFFFFFA; // 239.255.255.250, host order
constexpr uint16_t SSDP_PORT = 1900;
constexpr uint32_t SSDP_SEND_ROOM = 384;   // free send buffer a message needs
constexpr uint32_t SSDP_SEARCH_MAX = 1536; // an M-SEARCH is read whole
constexpr uint8_t SSDP_ANSWERS = 2;
constexpr uint16_t SSDP_NOTIFY_REPEATS = 2;

enum SsdpType : int32_t {
    SSDP_TYPE_NONE = 0,
    SSDP_TYPE_ROOT = 1,
    SSDP_TYPE_UDN = 2,
    SSDP_TYPE_URN = 3,
    SSDP_TYPE_ALL = 4, // a search for ssdp:all: answered once per type
};

struct SsdpReply {
    uint32_t address; // sender IPv4, host order
    uint16_t port;
    uint16_t time;  // low 16 bits of qTickMs: the request or the last answer
    uint16_t delay; // ms
    uint8_t answersLeft;
    int32_t type;     // SsdpType of the next answer; 0 = slot free
    uint8_t allTypes; // ssdp:all: each answer is one per type, root first
};

// Where LOCATION points: the HTTP port, or the HTTPS port with https://
// when plain HTTP is off; and the -n address (network order, 0 none).
struct SsdpConfig {
    uint32_t interfaceAddress;
    uint16_t port;
    bool https;
};

// The announcer's state, visible for tests.
struct SsdpState {
    char udn[SSDP_UDN_SIZE];
    uint8_t slot; // NicUdpSlot, 255 none
    uint8_t socketOpen;
    int32_t notifyType; // 0 none pending, else the type to send next
    uint16_t notifyRepeats;
    uint16_t lastNotifyMs;
    uint32_t seriesStartMs;
    uint8_t announced; // an ssdp:alive went out since the last byebye
    SsdpReply replies[SSDP_REPLY_SLOTS];
    SsdpConfig config;
};
extern SsdpState ssdp;

// Once at start-up, after the settings are loaded and the UDP slots are
// set up: builds the UDN from hubSerialNumber, clears the state and starts
// a NOTIFY series when the hub is discoverable.
void ssdpInit(const SsdpConfig &config);
// Plugs ssdp.xml into the HTTP server's special pages and the network
// hook of the /api attributes into the announcer.
void ssdpInstallHooks();
// One main-loop turn while the hub is discoverable: opens and joins the
// socket when needed, renews the series, reads one datagram, sends one
// message.
void ssdpStep();
// The longest the main loop may wait before the next SSDP step is due
// (called while discoverable).
uint32_t ssdpWaitMs();
// A network setting changed (name, address, discoverable): announce again,
// or, when the hub is no longer discoverable, say goodbye (ssdpByebye).
void ssdpNetworkChanged(uint64_t nowMs);
// The hub stops announcing: the ssdp:byebye series, to the targets of the
// alive series, so that control points forget it now rather than after
// its max-age. Nothing when nothing was announced. Pending answers and
// series are dropped.
void ssdpByebye();
// The hub stops: ssdpByebye while discoverable.
void ssdpStop();

// The body of ssdp.xml: 1 when the channel lacks room (call again), 0 done.
int ssdpXmlPage(HttpReq *req);

// The UDN of a hub serial ("NODEHBR2-" and ten hex digits) into out.
void ssdpMakeUdn(const char *serial, char *out, size_t size);

// Reads one datagram (n bytes). An M-SEARCH for one of the accepted search
// targets from address:port (host order) takes a free reply slot; anything
// else is ignored. 1 when a reply slot was taken.
int ssdpHandleDatagram(const char *data, size_t n, uint32_t address, uint16_t port, uint16_t nowMs);

// Internal steps, for tests.
void ssdpStartNotify();
void ssdpSend();
