// The network-hub client: devices that sit behind another hub on the
// network (HTTP, secure HTTP, WebSocket or secure WebSocket) appear in the
// white and yellow pages like USB devices.
//
// - request objects (qtcp_hubreq.cpp): one exchange at a time with a hub,
//   over its own TCP/TLS connection (kept after a "&." keep-alive answer) or
//   queued on channel 0 of the hub's WebSocket;
// - the WebSocket client (qtcp_ws.cpp): upgrade, masking, signed
//   authentication, request queue with flow control, the hub's thread;
// - hub records and registration (qapi_hub.cpp): qApiAddHub, enumeration,
//   reconnection with back-off, removal;
// - the notification-stream decoder and the HTTP hub's thread
//   (qapi_hubnotify.cpp);
// - the description readers (qapi_hubdesc.cpp): info.json, /api.json in the
//   full and the compact positional (JZON) form.
//
// Everything a hub sends is untrusted: every reply and line is bounded
// (Q_HUB_REPLY_MAX, the FIFOs, the line buffer) and a hub that breaks the
// rules is marked with its error, never trusted further.
//
// Lock order: deviceListLock, eventLock, registrationLock (registration
// and unregistration, which waits for the hub's thread), then a request's
// lock, then its channel's lock (queueing, unqueueing, the flow-control
// counts), then the hub's lock (digest state, last error, the asynchronous
// id). Under a channel lock a request's lock is only tried, never waited
// for: the hub's thread walks a queue that way and keeps the lock of the
// request it picked until it is done with it, so a caller cannot end and
// free that request meanwhile (ending takes the request's lock first).
// Every field of a request is read and written under the request's lock.
// The context's requestLock (its table of device request objects) comes
// before a request's lock: the HTTP hub's thread locks the objects it
// collects under it (the pending check only tries them). A completion
// run by that thread may still begin another device's request, which
// takes requestLock: the collection is on the same thread. Forgetting a
// device's request object of an HTTP hub waits for the pass of the hub's
// thread that may hold it (qHubWaitWatchPass), without requestLock but
// under deviceListLock (the refresh) or registrationLock (the removal):
// what runs in that pass (the completions of the reads) waits for
// neither.
// The context's hubTableLock is a leaf (see the record's lifetime below).
// The SSDP listener registers and unregisters hubs under registrationLock
// alone: the library's stop joins that listener while it holds
// deviceListLock and eventLock, so the unregistration only ever tries
// eventLock.
#pragma once

#include "qapi/qapi.h"
#include "qapi/qhash.h"
#include "qapi/qjson.h"
#include "qapi/qsocket.h"
#include "qapi/qutil.h"

#include <atomic>
#include <cstdint>

// ---------------------------------------------------------------- sizes
constexpr uint32_t Q_HUB_REPLY_INITIAL = 1500;
// No reply of a hub is larger (a few /api.json of a full hub); more is a
// misbehaving hub, whose exchange fails instead of growing without bound.
constexpr uint32_t Q_HUB_REPLY_MAX = 4u << 20;
constexpr uint32_t Q_HUB_INFO_MAX = 64u << 10;
constexpr uint32_t Q_HUB_API_BUFFER_MIN = 2048;
constexpr uint16_t Q_HUB_NOTIF_FIFO_SIZE = 1024;
constexpr uint16_t Q_WS_RX_FIFO_SIZE = 2048;
constexpr int Q_WS_FRAME_SIZE = 2048;
constexpr int Q_WS_CHANNELS = 4;
constexpr int Q_WS_MAX_PIECE = 124;
constexpr int Q_WS_QUEUE_MAX = 18;
constexpr int Q_WS_ASYNC_FIRST = 48;
constexpr int Q_WS_ASYNC_LAST = 126;
constexpr int Q_HUB_URL_MAX = 255;
constexpr int Q_HUB_LINE_SIZE = 128;
// A hub that has sent keep-alives and then says nothing this long is gone:
// its connection is dropped and reopened.
constexpr uint64_t Q_HUB_SILENCE_MS = 6144;

// WebSocket stream types (first payload byte >> 3).
enum : uint8_t {
    Q_WS_TCP_DATA = 1,
    Q_WS_TCP_CLOSE = 2,
    Q_WS_META = 5,
    Q_WS_NOTIF = 8,
    Q_WS_TCP_ASYNCCLOSE = 9,
};

// Hub states.
enum : int32_t {
    Q_HUB_DISCONNECTED = 0,
    Q_HUB_CONNECTING = 1,
    Q_HUB_CONNECTED = 2,
    Q_HUB_STOP_REQUESTED = 3,
    Q_HUB_STOPPED = 4,
};

// WebSocket states.
enum : int32_t {
    Q_WS_CLOSED = 0,
    Q_WS_UPGRADE_SENT = 1,
    Q_WS_UPGRADED = 2,
    Q_WS_AUTHENTICATING = 3,
    Q_WS_READY = 4,
};

// Request flags.
enum : int32_t {
    Q_HREQ_KEEPALIVE = 1,
    Q_HREQ_OPEN = 2,
};

struct qHub;

// Completion: reply bytes from the read position, 0 and an empty text for
// a normal end, else the error code and its text.
typedef void (*qHubCompletion)(void *context, const uint8_t *reply, int length, int error, const char *errtext);

// ---------------------------------------------------------------- request object

// Where a WebSocket exchange's channel stands: open when queued, this side
// ended once its close went out while the hub had not ended yet, closed
// when the hub's close arrived (or the exchange never started).
enum qHubChannelState : int32_t {
    Q_HUB_CHAN_CLOSED = 0,
    Q_HUB_CHAN_OPEN = 1,
    Q_HUB_CHAN_THIS_SIDE_ENDED = 3,
};

struct qHubRequest {
    qHub *hub;
    qLock lock;
    OsEvent *idle; // manual reset, set while no exchange is open
    char *requestText;
    uint32_t requestCapacity;
    uint8_t *body;
    uint32_t bodyCapacity;
    uint32_t bodyLength;
    uint8_t *reply;
    uint32_t replyCapacity;
    uint32_t replyLength;
    int32_t readPosition; // -1 until the head of the reply is classified
    int32_t digestRetries;
    int32_t error; // 0 running, QERR_END_OF_DATA ended, else failed
    char errorText[Q_ERRMSG_SIZE];
    uint64_t startTime, lastWrite, lastRead;
    uint64_t timeoutMs; // 0 none
    int32_t flags;      // Q_HREQ_*
    int32_t protocol;
    qHubCompletion completion;
    void *context;
    qSocket *socket;
    qSocket *keptSocket;
    // WebSocket hubs
    int32_t channelState; // qHubChannelState
    int32_t closePending;
    int32_t channel;
    int32_t asyncId;
    qHubRequest *next;
    uint8_t *sendBuffer;
    int32_t sendLength;
    int32_t sent;
    uint64_t firstSend, lastSend;
};

// ---------------------------------------------------------------- hub record
struct qWsChannel {
    uint32_t ackCount;
    uint64_t ackTime;
    uint32_t sampleCount;
    uint64_t sampleTime;
    qLock lock;
    qHubRequest *first;
};

struct qHubProto {
    int32_t protocol;
    int32_t port;
};

struct qHub {
    qHashedUrl location;
    char infoSerial[20];
    qHubProto offered[4];
    int32_t nextProtocol;
    std::atomic<int32_t> adminGranted;
    std::atomic<int32_t> keepAliveSeen;
    int32_t adminPasswordSet;
    std::atomic<qHashRef> ownSerial;
    qSocketFd wakeup[2];
    qThreadRecord thread;
    char *urlText;     // as registered
    char *urlRedacted; // the same without credentials, for logs and callers
    int32_t protocol;
    uint16_t port;
    std::atomic<int32_t> state;
    qFifo notifFifo;
    uint8_t notifBuffer[Q_HUB_NOTIF_FIFO_SIZE];
    int32_t reconnectCount;
    uint32_t streamPosition;
    uint64_t lastAttempt;
    uint64_t reconnectDelay;
    std::atomic<uint64_t> nextEnumeration;
    std::atomic<uint8_t> deviceMap[256]; // the hub's device index -> library index, 0xFF none
    int32_t lastError;
    char lastErrorText[Q_ERRMSG_SIZE];
    qLock lock;
    std::atomic<uint32_t> flags; // bit 0 JZON disabled
    uint32_t apiBufferSize;
    char firmwareRelease[22];
    uint8_t *reference;
    uint32_t referenceLength;
    qHubRequest *notifRequest;
    uint64_t lastNotifData;
    char *user; // HTTP hubs: from the URL, or null
    char *password;
    char *realm, *nonce, *opaque;
    uint8_t ha1[16];
    uint32_t nonceCount;
    // WebSocket
    std::atomic<int32_t> wsState;
    char wsKey[25];
    int32_t wsKeyLength;
    int32_t remoteVersion;
    uint32_t remoteNonce;
    uint32_t ownNonce;
    qHashRef wsUser, wsPassword;
    int32_t nextAsyncId;
    qSocket *wsSocket;
    qFifo wsRx;
    uint8_t wsRxBuffer[Q_WS_RX_FIFO_SIZE];
    uint8_t frame[Q_WS_FRAME_SIZE];
    int32_t frameLength; // fragment bytes held
    uint64_t connectTime, lastReceive, authStart;
    uint64_t nextSendTime;
    uint32_t roundTrip;
    uint32_t remoteBuffer;
    uint32_t throughput;
    qWsChannel channels[Q_WS_CHANNELS];
    int32_t everConnected;
    // The log number (osThreadNumber) of the hub's own thread, 0 before it
    // runs: requests it starts itself must never wait for its own I/O.
    std::atomic<int> ioThread;
    // 1 when a device of the hub may have a log pull to start: set where a
    // pull becomes pending (the stream's log notices) or could not start.
    std::atomic<int32_t> logPullsDue;
    // HTTP hubs: odd while the hub's thread holds the device requests it
    // collected to wait on (one pass: the collection, one wait, the reads).
    std::atomic<uint32_t> watchPass;
    // References held on the record (qHubRetain), and whether its
    // unregistration has begun.
    std::atomic<int32_t> refs;
    std::atomic<bool> retired;
};

constexpr uint32_t Q_HUB_FLAG_NO_JZON = 1;

// ================================================================ request objects

// A new request for hub: protocol copied, 1500-byte reply, idle event set.
qHubRequest *qHubRequestCreate(qHub *hub);
// Opens an exchange. waitLimitMs > 0 waits that long for a previous one to
// end ("last TCP request is not finished" -7), else "Device busy" -6. GET:
// the request line alone ("&. " at its end asks for keep-alive); others
// are split at the blank line into head and body. 0 open, or the start's
// code.
int qHubRequestBegin(qHubRequest *req, int waitLimitMs, const uint8_t *request, int length, uint32_t timeoutMs,
                     qHubCompletion completion, void *context, char *errbuf);
// 1 ended normally, 0 running, negative failed (text in errbuf).
int qHubRequestStatus(qHubRequest *req, char *errbuf);
// Hands out up to size reply bytes (null buffer: discards); 0 none waiting.
int qHubRequestTakeReply(qHubRequest *req, uint8_t *buffer, int size);
// Ends an open exchange (its connection or channel closed); reusable after.
void qHubRequestEnd(qHubRequest *req);
void qHubRequestDestroy(qHubRequest *req);
// 1 when requests of the hub are still in flight.
int qHubHasPendingRequests(qHub *hub);
// Sends the exchange on its kept connection or a new one. The connect
// waits the exchange's time-out (20 s when 0), but on the hub's own thread
// never more than 20 s: that thread serves the whole hub.
int qHubRequestStartHttp(qHubRequest *req, uint32_t timeoutMs, char *errbuf);
void qHubRequestComplete(qHubRequest *req, bool keepConnection);
// One wait (1 s at most) over the open HTTP requests and the wake-up
// socket, then their reads. 0, or -2 / -8 with text.
int qTcpMultiSelectReq(qHubRequest **reqs, int count, qSocketFd *wakeup, char *errbuf);
int qHubRequestQueueWs(qHubRequest *req, uint32_t timeoutMs, char *errbuf);
// Request lock held by the caller.
void qHubRequestCloseWs(qHubRequest *req);
void qHubRequestUnqueueWs(qHubRequest *req);
int qHubRequestCheckTimeout(qHubRequest *req, char *errbuf);
// Blocking GET with a 20 s deadline; chunked bodies are joined. The reply
// length with the heap reply in *out (caller frees with delete[]), or a
// negative code. maxLength bounds the reply.
int qHttpGetSimple(const char *host, uint16_t port, const char *path, char **out, uint32_t maxLength, char *errbuf);
// Replaces a heap text by a heap copy of text (null: empty).
void qStrReplace(char **target, const char *text);
// The hub's addresses: an IPv4 literal directly, a host name through the
// hub-address cache (at most max of its addresses, in the resolver's
// order: a connection tries them in turn). host (Q_URL_HOST_SIZE bytes)
// gets the host text. Their count (1 or more), or -8 ("not an IP hub"
// when the location has no host).
int qHubAddress(qHub *hub, qIpAddress *out, char *host, char *errbuf, int max);
// Writes every byte on a plain or TLS connection (TLS: waiting for the
// socket between records, 60 s at most each time). len, or the code.
int qHubSocketWriteAll(qSocket *s, const void *data, uint32_t len, char *errbuf);

// ================================================================ WebSocket client

// Base64(MD5(2 random bytes + request line)) into out (25 bytes); 24.
int qWsMakeKey(const char *requestLine, int length, char *out);
// 1 when accept (length characters, blanks and CR around it ignored) is
// exactly Base64(SHA-1(key + GUID)).
int qWsCheckAccept(const char *accept, int length, const char *key, int keyLength);
int qWsWriteFrame(qHub *hub, int type, int channel, const uint8_t *data, int length, char *errbuf);
void qWsAppendReply(qHubRequest *req, const uint8_t *data, int length);
int qWsHandleFrame(qHub *hub, const uint8_t *payload, int length, char *errbuf);
int qWsPumpRequests(qHub *hub, char *errbuf);
int qWsConnect(qHub *hub, char *errbuf);
// Reads frames out of the receive FIFO while whole ones are there, and the
// upgrade reply before that. 0, or the code that ends the connection.
int qWsProcessInput(qHub *hub, char *errbuf);
int qWsWait(qHub *hub, uint32_t waitMs, char *errbuf);
void qHubWsThread(qThreadRecord *record);

// ================================================================ hub records
//
// Lifetime. Outside the registration lock a hub record is used only by a
// holder of a reference, and the one that gives back the last reference
// frees it:
// - the hub's slot holds one from qApiAddHub to the unregistration. It
//   also covers the hub's own thread (its I/O, the notification decoding,
//   the log pulls it starts): the unregistration joins the thread before
//   it gives the slot's reference back, and a thread that does not stop
//   keeps the record for good (it is never freed under it);
// - the device-list refresh holds one on each hub while it enumerates it;
// - a caller of qApiFindHub (a device-log pull) holds one for its call;
// - each device's request object (the context's hubRequests) holds one
//   while it exists. The hub's other request objects (its notification
//   request, an enumeration's fetch, an asynchronous WebSocket request)
//   live within the life of one of the holders above.
// A reference is taken from a slot under the context's hubTableLock (a
// leaf: nothing is locked and nothing waited for under it), or from one
// already held. The unregistration marks the record retired before it
// stops the thread: a retired hub is not enumerated, registers no device
// and begins no device request; the last release of a retired record
// forgets what a reader still put at its location meanwhile, unless a hub
// of the same host has been registered since. So removing a hub never
// waits for its other holders, and the same URL can be registered again
// at once (a new record).

// Takes one more reference on a hub the caller already holds one on.
void qHubRetain(qHub *hub);
// Gives one back; the last frees the record (qHubDestroy). Null is ignored.
void qHubRelease(qHub *hub);
// True once the hub's unregistration has begun.
bool qHubRetired(const qHub *hub);

const char *qHubProtocolName(int protocol);
// "usb", "net" or a hub URL. 0 registered (or already), negative with text.
int qApiAddHub(const char *url, char *errbuf);
void qApiRemoveHub(const char *url);
// A new record, with one reference (the caller's), or null with text.
qHub *qHubCreate(const char *url, char *errbuf);
// Frees the record at once, whatever its references: for its creator and
// for the last release.
void qHubDestroy(qHub *hub);
// Under registrationLock: stops the hub's thread, forgets its devices and
// their request objects, and gives the slot's reference back.
void qHubUnregister(qHashedUrl location);
// The caller holds a reference on hub. A retired hub is left alone.
int qHubEnumerate(qHub *hub, bool force, char *errbuf);
void qSsdpHubFound(const char *serial, const char *url, const char *previousUrl);
// The SSDP client's hook of the library (a start with Q_DISCOVER_HUBS and
// "net" alike): qSsdpHubFound with the entry's serial.
void qSsdpHubHook(qSsdpHubEntry *entry, const char *url, const char *previousUrl);
// Every registered hub: unregistered (library stop).
void qHubUnregisterAll();
// Enumerates every registered hub (the device-list refresh), each under a
// reference of its own. 0, or the first hub's failure with
// "Enumeration failed for <host>:<port> (<the hub's error>)" in errbuf;
// later failures are left out.
int qHubEnumerateAll(char *errbuf);
// True on the hub's own thread. That thread drives every exchange of the
// hub, so what it starts must not wait for an exchange (or a queue slot)
// that only it can finish.
bool qHubOnOwnThread(const qHub *hub);
// Starts the device-log pulls that are pending for the devices in the
// hub's device map (its thread calls it on each turn and frame). It looks
// at the devices only when the hub's logPullsDue mark is set.
void qHubStartLogPulls(qHub *hub);
// Stores the hub's last error (code and text) under its lock.
void qHubSetError(qHub *hub, int code, const char *text);
// Grows the reconnection count and delay after a failed attempt.
void qHubBackOff(qHub *hub);

// What a caller may know of a registered hub. 1 with the fields filled
// when slot (0..31) holds a hub, else 0. It does not wait for a
// registration or removal in progress. url: the URL without credentials
// (Q_HUB_URL_MAX + 1 bytes), error text Q_ERRMSG_SIZE bytes.
int qApiHubInfo(int slot, char *url, int *state, int *errorCode, char *errorText);

// ================================================================ notification stream

// 1 when it consumed something (call again), 0 when it needs more bytes.
int qHubDecodeNotification(qHub *hub);
void qHubNameBeaconNotice(qHub *hub, const char *serial, const char *logicalName, int beacon);
void qHubHttpThread(qThreadRecord *record);
// Before a device's request object of an HTTP hub is ended and freed: waits
// until the hub's thread has ended the pass in which it may hold it (the
// removal from the library's table keeps it out of the next one), cutting
// the pass's wait short. At once on the hub's own thread, for a WebSocket
// hub, or when no pass is running.
void qHubWaitWatchPass(qHub *hub);

// ================================================================ description readers

// The list of a hub's known devices an /api.json reading strikes off.
struct qHubEntryList {
    qHashRef serials[Q_LIST_BY_HUB_MAX];
    int count;
};

int qHubParseInfoJson(qHub *hub, const char *reply, int length, char *errbuf);
int qHubFetchApi(qHub *hub, qHubEntryList *known, char *errbuf);
// Test seam: when set, called on the refreshing thread with each hub whose
// /api.json reply has just arrived, before it is read. Null: none.
typedef void (*qHubApiReplyHook)(qHub *hub);
void qHubSetApiReplyHook(qHubApiReplyHook hook);
// Reads a full /api.json reply (HTTP head included). 0, or -8 with text.
int qHubParseApiJson(qHub *hub, qHubEntryList *known, const char *reply, uint32_t length, char *errbuf);
// Reads a JZON reply against the reference document. 0, or -8 with text.
int qHubParseApiJzon(qHub *hub, qHubEntryList *known, const char *reference, uint32_t referenceLength,
                     const char *reply, uint32_t length, char *errbuf);
void qHubDisableJzon(qHub *hub);
