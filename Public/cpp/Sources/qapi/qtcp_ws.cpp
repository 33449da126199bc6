// The WebSocket client to hubs: the upgrade, client masking, signed
// authentication, the channel-0 request queue with its flow control, and
// the thread of a WebSocket hub.
#include "qapi/qhub.h"
#include "qapi/qlimits.h"

#include "platform/os_random.h"
#include "platform/os_thread.h"
#include "qapi/qbytes.h"
#include "qapi/qdigest.h"
#include "qapi/testseams.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

const char *const TAG = "qtcp";

// An accept value this long or longer is refused before any trimming; a genuine one is
// Q_WS_ACCEPT_LEN characters, so the margin is for surrounding blanks.
constexpr int ACCEPT_MAX = 80;
// Bounds the upgrade reply up to its blank line. upgradeReply sizes its stack buffer from it, so
// the two must change together.
constexpr uint16_t UPGRADE_HEAD_MAX = 2043;
// Bytes of a long channel-0 request sent before the first count comes back. A request no longer
// than this skips flow control altogether.
constexpr uint32_t FIRST_BURST = 2108;
// Ceiling, in bytes, on what may be unacknowledged on channel 0, however high the measured
// throughput is.
constexpr uint32_t WINDOW_MAX = 262144;
// Stands in for the round trip, in milliseconds, from runConnection until authResult has measured
// one.
constexpr uint32_t INITIAL_ROUND_TRIP = 30;
constexpr uint32_t INITIAL_REMOTE_BUFFER = 262144;
// Length of the hello and authentication messages: command, version, two flag bytes, a four-byte
// nonce and twenty bytes holding the serial or the signature (1 + 1 + 2 + 4 + 20).
constexpr int META_LEN = 28;

uint32_t random32()
{
    uint32_t r = 0;
    if (osRandomBytes(&r, sizeof r) != 0)
        r = uint32_t(qTickMs() * 2654435761u);
    return r;
}

bool isWsHub(const qHub *hub) { return hub->protocol == Q_PROTO_WS || hub->protocol == Q_PROTO_WSS; }

// Null unless a test installs a hook. It is atomic because the test may set it while the hub's
// thread is reading it.
std::atomic<void (*)(qHubRequest *)> pickHook{nullptr};

// Called between choosing a request and acting on it, with the request's lock still held, so a
// hook can test what an owner manages to do in that gap.
void picked(qHubRequest *req)
{
    if (auto hook = pickHook.load())
        hook(req);
}

// The first request of the channel's queue that match accepts (looked at
// with its lock held), returned with its lock still held: a caller that
// ends and frees a request must take that lock first, so what the hub's
// thread picked stays alive until it lets go. Null when none matches.
// Owners take a request's lock before its channel's (to queue or unqueue
// it), so here request locks are only tried; when one is held the channel
// lock is let go and the walk starts again a moment later. Nobody holds a
// queued request's lock for long (every wait lets it go).
qHubRequest *lockFirst(qWsChannel &ch, bool (*match)(const qHubRequest *), bool *empty = nullptr)
{
    for (;;) {
        bool busy = false;
        {
            qLockGuard g(ch.lock);
            // Written on each walk, so the caller gets the state seen by the last one. It tells a
            // queue with nothing in it from one where no request matched.
            if (empty)
                *empty = ch.first == nullptr;
            for (qHubRequest *r = ch.first; r; r = r->next) {
                if (!qLockTryEnter(&r->lock)) {
                    busy = true;
                    break;
                }
                // Returning drops the channel lock through the guard but leaves the request's lock
                // taken; the caller has to let it go.
                if (match(r))
                    return r;
                qLockLeave(&r->lock);
            }
        }
        // No match counts only if the walk reached the end of the queue. After a held request the
        // rest was not looked at, so the walk has to be repeated.
        if (!busy)
            return nullptr;
        osSleepMs(uint32_t(HELD_REQUEST_RETRY_MS));
    }
}

// The request a frame of the channel is for: the first one whose channel
// is not closed.
bool isOpen(const qHubRequest *r) { return r->channelState != Q_HUB_CHAN_CLOSED; }
// Stricter than isOpen: a request whose sending side has ended may still receive data, but it no
// longer matches here.
bool isSending(const qHubRequest *r) { return r->channelState == Q_HUB_CHAN_OPEN; }

// Gives an empty string when the hub has no user, which the callers take as an anonymous
// connection.
void textOfUser(const qHub *hub, char *user, size_t n)
{
    user[0] = 0;
    if (hub->wsUser >= 0)
        qHashCopyTextZ(hub->wsUser, user, n);
}

} // namespace

void qWsSetPickHookForTest(void (*hook)(qHubRequest *req)) { pickHook.store(hook); }

// ---------------------------------------------------------------- key and accept

int qWsMakeKey(const char *requestLine, int length, char *out)
{
    uint8_t seed[2];
    uint32_t r = random32();
    seed[0] = uint8_t(r);
    seed[1] = uint8_t(r >> 8);
    qMd5Context md5;
    qMd5Start(&md5);
    qMd5Feed(&md5, seed, 2);
    qMd5Feed(&md5, requestLine, size_t(length));
    uint8_t digest[16];
    qMd5Finish(&md5, digest);
    size_t n = Base64Encode(digest, 16, out, 25);
    out[n] = 0;
    return int(n);
}

// Returns 1 only if the trimmed header value equals, byte for byte, the one computed from our own
// key; anything else gives 0. The value need not be null-terminated, since only length bounds it.
int qWsCheckAccept(const char *accept, int length, const char *key, int keyLength)
{
    if (length >= ACCEPT_MAX) {
        dbglogf(TAG, __LINE__, "Bad WebSocket header (%d)\n", length);
        return 0;
    }
    while (length > 0 && (accept[0] == ' ' || accept[0] == '\t')) {
        accept++;
        length--;
    }
    while (length > 0 && (accept[length - 1] == ' ' || accept[length - 1] == '\r' || accept[length - 1] == '\t'))
        length--;
    if (keyLength < 0)
        return 0;
    char expected[Q_WS_ACCEPT_LEN + 1];
    size_t n = qWsAcceptValue(key, size_t(keyLength), expected);
    return n == Q_WS_ACCEPT_LEN && size_t(length) == n && memcmp(expected, accept, n) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------- frames out

int qWsWriteFrame(qHub *hub, int type, int channel, const uint8_t *data, int length, char *errbuf)
{
    QASSERT(TAG, length >= 0 && length <= Q_WS_MAX_PIECE);
    if (length < 0 || length > Q_WS_MAX_PIECE)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid argument", TAG);
    if (!hub->wsSocket)
        return QERR_AT(QERR_IO, errbuf, "not connected", TAG);
    // Two header bytes, four mask bytes and the stream byte come before the data, hence the 7 here
    // and in the write below.
    uint8_t frame[Q_WS_MAX_PIECE + 7];
    uint32_t r = random32();
    uint8_t mask[4] = {uint8_t(r >> 16), uint8_t(r >> 24), uint8_t(r), uint8_t(r >> 8)};
    // 0x82 marks a final binary frame. The next byte carries the mask bit, which WebSocket
    // requires of a client, and the length including the stream byte. That length must stay within
    // 125, the largest that fits without an extended length field.
    frame[0] = 0x82;
    frame[1] = uint8_t(0x80 | (length + 1));
    memcpy(frame + 2, mask, 4);
    // The type takes the upper five bits and the channel the lower three: type 2 on channel 1
    // gives 0x11 before masking.
    frame[6] = uint8_t((type << 3 | (channel & 7)) ^ mask[0]);
    // The stream byte was payload byte 0 and used mask[0], so data[0] is payload byte 1 and starts
    // with mask[1].
    for (int i = 0; i < length; i++)
        frame[7 + i] = uint8_t(data[i] ^ mask[(i + 1) & 3]);
    int rc = qHubSocketWriteAll(hub->wsSocket, frame, uint32_t(length + 7), errbuf);
    return rc < 0 ? rc : 0;
}

// Adds received bytes to the request's reply; frameForRequest calls it with the request's lock
// held. A reply that would grow too large puts an error in the request and drops the new bytes,
// while the connection goes on.
void qWsAppendReply(qHubRequest *req, const uint8_t *data, int length)
{
    // Set even for an empty frame, so a close without data also counts as activity.
    req->lastRead = qTickMs();
    if (length <= 0)
        return;
    // The extra byte keeps one spare place behind the data, so the reply never fills its buffer
    // completely.
    uint32_t need = req->replyLength + uint32_t(length) + 1;
    if (need > Q_HUB_REPLY_MAX) {
        req->error = QERR_NO_RESOURCE;
        qApiFormatError(QERR_NO_RESOURCE, req->errorText, "Reply too large", TAG, __LINE__);
        return;
    }
    if (need > req->replyCapacity) {
        // Doubling starts from the present capacity, which must therefore not be zero. With 1024
        // bytes and a need of 3000 it goes to 2048, then 4096.
        uint32_t cap = req->replyCapacity;
        while (cap < need)
            cap *= 2;
        auto *n = new uint8_t[cap];
        memcpy(n, req->reply, req->replyLength);
        delete[] req->reply;
        req->reply = n;
        req->replyCapacity = cap;
    }
    memcpy(req->reply + req->replyLength, data, size_t(length));
    req->replyLength += uint32_t(length);
    // A negative position means nothing has arrived yet; the first data moves it to the start of
    // the reply.
    if (req->readPosition < 0)
        req->readPosition = 0;
}

// ---------------------------------------------------------------- frames in

namespace {

// Handles the hub's answer to our authentication message. Returning 0 without reaching the end
// means the message was ignored; a negative code ends the connection. Only the full path makes the
// hub connected, which is what lets qWsPumpRequests send.
int authResult(qHub *hub, const uint8_t *m, int n, char *errbuf)
{
    if (hub->wsState.load() != Q_WS_AUTHENTICATING || n < META_LEN || m[1] == 0)
        return 0;
    uint64_t now = qTickMs();
    // Measured from our message in hello to this answer. The added 1 keeps it above zero even when
    // both fall in the same millisecond.
    hub->roundTrip = uint32_t(now + 1 - hub->authStart);
    // Initial throughput is the remote buffer divided by the round trip, so a tiny time would
    // inflate it. A 1500-byte buffer at 2 ms would give 750000 bytes/s; with the floor of 7 it
    // gives 214285.
    if (hub->remoteBuffer < 2048 && hub->roundTrip < 7)
        hub->roundTrip = 7;
    uint16_t flags = le16(m + 2);
    hub->adminGranted.store((flags & 2) ? 1 : 0);
    char user[32];
    textOfUser(hub, user, sizeof user);
    char text[Q_ERRMSG_SIZE];
    // Bit 0 says the answer carries a signature. Without it a connection that named a user is
    // refused, while an anonymous one goes on.
    if (!(flags & 1)) {
        if (user[0]) {
            if (strcmp(user, "admin") == 0 && !(flags & 2))
                qStrFormat(text, sizeof text, "Authentication as %s failed", user);
            else
                qStrFormat(text, sizeof text, "Authentication error : hub has no password for %s", user);
            if (errbuf)
                qStrCopy(errbuf, Q_ERRMSG_SIZE, text);
            return QERR_DENIED;
        }
    } else {
        char pw[32] = {};
        if (hub->wsPassword >= 0)
            qHashCopyTextZ(hub->wsPassword, pw, sizeof pw);
        char serial[20];
        qStrCopy(serial, sizeof serial, hub->infoSerial);
        uint8_t ha1[16];
        qDigestHA1(ha1, user, pw, serial);
        // The hub signs the nonce we sent in hello, so a match shows that it knows the same
        // password. The received signature goes in as the third argument to be compared; hello
        // passes a buffer as the fourth to have one written.
        if (qHubAuthSignature(hub->ownNonce, ha1, m + 8, nullptr) != 1) {
            qStrFormat(text, sizeof text, "Authentication as %s failed", user);
            return QERR_AT(QERR_DENIED, errbuf, text, TAG);
        }
    }
    hub->wsState.store(Q_WS_READY);
    // Backing off starts afresh only after a successful authentication, not after a mere socket
    // connection, so a hub that accepts and then drops us is still retried with a delay.
    hub->reconnectCount = 0;
    hub->reconnectDelay = RECONNECT_DELAY_MS;
    hub->state.store(Q_HUB_CONNECTED);
    hub->nextEnumeration.store(0);
    return 0;
}

// Takes the hub's greeting (version, buffer size, nonce and serial) and answers with our own nonce
// and, if there are credentials, a signature. It leaves the connection in the authenticating
// state, the only one in which authResult accepts an answer.
int hello(qHub *hub, const uint8_t *m, int n, char *errbuf)
{
    if (n < META_LEN || m[1] == 0)
        return 0;
    hub->remoteVersion = m[1];
    hub->remoteNonce = le32(m + 4);
    // Zero means the hub stated no size; the value set by runConnection then stays.
    if (uint16_t b = le16(m + 2))
        hub->remoteBuffer = b;
    // Only 19 bytes are copied into the zeroed 20, so the serial is terminated whatever the hub
    // sent.
    char serial[20] = {};
    memcpy(serial, m + 8, 19);
    qStrCopy(hub->infoSerial, sizeof hub->infoSerial, serial);
    hub->ownNonce = random32();
    // Set before the reply is written, together with the start time, so that both are in place
    // when the answer is handled.
    hub->wsState.store(Q_WS_AUTHENTICATING);
    hub->authStart = qTickMs();
    uint8_t reply[META_LEN + 1] = {};
    reply[0] = uint8_t(Q_WS_META << 3);
    uint8_t *r = reply + 1;
    r[0] = 5;
    // Answers with version 1 to a hub of version 1, otherwise with 2, the highest spoken here.
    r[1] = hub->remoteVersion < 2 ? 1 : 2;
    char user[32];
    textOfUser(hub, user, sizeof user);
    // Without both a user and a password the flags, nonce and signature stay zero, which makes
    // this an anonymous request.
    if (user[0] && hub->wsPassword >= 0) {
        char pw[32] = {};
        qHashCopyTextZ(hub->wsPassword, pw, sizeof pw);
        uint8_t ha1[16];
        qDigestHA1(ha1, user, pw, serial);
        putLe16(r + 2, 1);
        putLe32(r + 4, hub->ownNonce);
        qHubAuthSignature(hub->remoteNonce, ha1, nullptr, r + 8);
        memset(pw, 0, sizeof pw);
    }
    return qWsWriteFrame(hub, Q_WS_META, 0, reply + 1, META_LEN, errbuf);
}

// Handles the hub's running count of bytes received on a channel. It moves the acknowledgement
// that sendRequest computes its allowance from, and now and then refreshes the throughput
// estimate.
void receiveCount(qHub *hub, const uint8_t *m, int n)
{
    if (n < 6)
        return;
    qWsChannel &ch = hub->channels[m[1] & 3];
    uint32_t count = le32(m + 2);
    uint64_t now = qTickMs();
    // A count is of use only while a request is still sending, so without one it is dropped. The
    // request's lock is held throughout and taken before the channel's, the same order as owners
    // use.
    qHubRequest *open = lockFirst(ch, isSending);
    if (!open)
        return;
    qLockGuard g(ch.lock);
    // A first count, or one that has not grown, fails this test and sets a new baseline below
    // instead of producing a rate from unrelated figures.
    if (ch.ackTime && count > ch.ackCount) {
        ch.ackCount = count;
        ch.ackTime = now;
        // A sample needs at least 500 ms, and either a full second or 65536 new bytes, so short
        // bursts do not distort the rate. 65536 bytes in 500 ms give 131072 bytes/s.
        if (now - ch.sampleTime >= 500 && (now - ch.sampleTime >= 1000 || count >= ch.sampleCount + 65536)) {
            double rate = double(count - ch.sampleCount) * 1000.0 / double(now - ch.sampleTime);
            hub->throughput = uint32_t(rate * 0.3 + double(hub->throughput) * 0.8);
            ch.sampleCount = count;
            ch.sampleTime = now;
        }
    } else {
        ch.ackCount = ch.sampleCount = count;
        ch.ackTime = ch.sampleTime = now;
    }
    qLockLeave(&open->lock);
}

// Dispatches a control message on its first byte. Unknown commands and messages too short to read
// are ignored; a negative code makes runConnection end the connection.
int meta(qHub *hub, const uint8_t *m, int n, char *errbuf)
{
    if (n < 1)
        return 0;
    switch (m[0]) {
    case 4:
        return hello(hub, m, n, errbuf);
    case 5:
        return authResult(hub, m, n, errbuf);
    case 6: {
        if (n < 4)
            return 0;
        uint16_t code = le16(m + 2);
        // Refusal gets its own code because qHubWsThread stops the hub for good on it, whereas the
        // other codes lead to a delay and a new attempt.
        if (code == 401)
            return QERR_AT(QERR_DENIED, errbuf, "Unauthorized access", TAG);
        char text[64];
        qStrFormat(text, sizeof text, "Remote hub closed connection with error %d", int(code));
        return QERR_AT(QERR_IO, errbuf, text, TAG);
    }
    case 7:
        receiveCount(hub, m, n);
        return 0;
    default:
        return 0;
    }
}

// A frame of the hub for req, whose lock is held; the lock is let go here.
int frameForRequest(qHub *hub, int type, int chan, qHubRequest *req, const uint8_t *data, int n, char *errbuf)
{
    char text[Q_ERRMSG_SIZE];
    if (type == Q_WS_TCP_ASYNCCLOSE) {
        // The last byte of an asynchronous close repeats the request's id. A mismatch means both
        // sides disagree on which request is being answered, so the connection is given up rather
        // than handing the reply to the wrong request.
        if (n < 1 || data[n - 1] != req->asyncId) {
            qStrFormat(text, sizeof text, "WS: Incorrect async-close signature on tcpChan %d %p (%d:%d)", chan,
                       static_cast<void *>(req), n > 0 ? data[n - 1] : -1, req->asyncId);
            qLockLeave(&req->lock);
            return QERR_AT(QERR_IO, errbuf, text, TAG);
        }
        req->channelState = Q_HUB_CHAN_CLOSED;
        // The id byte is not part of the reply, hence n - 1.
        qWsAppendReply(req, data, n - 1);
        // Off its queue before its completion runs: whoever the completion
        // tells that the request is over finds nothing of it pending.
        qHubRequestUnqueueWs(req);
        qHubRequestCloseWs(req);
        req->flags &= ~Q_HREQ_OPEN;
        // The lock lives in the request, so it has to be released before the request is destroyed.
        qLockLeave(&req->lock);
        osEventSet(req->idle);
        qHubRequestDestroy(req);
        return 0;
    }
    if (type == Q_WS_TCP_CLOSE) {
        if (req->asyncId) {
            qStrFormat(text, sizeof text,
                       "WS: Synchronous close received instead of async-%d close for tcpchan %d (%p)", req->asyncId,
                       chan, static_cast<void *>(req));
            qLockLeave(&req->lock);
            return QERR_AT(QERR_IO, errbuf, text, TAG);
        }
        // Our side had not ended yet, so the close is answered with one of our own. Clearing
        // closePending keeps the pump from sending a second. A failed write is only logged, since
        // the request is complete from the hub's side anyway.
        if (req->channelState == Q_HUB_CHAN_OPEN) {
            char err[Q_ERRMSG_SIZE];
            int rc = qWsWriteFrame(hub, Q_WS_TCP_CLOSE, chan, nullptr, 0, err);
            if (rc < 0)
                dbglogf(TAG, __LINE__, "WS: req(%s:%p) unable to ack remote close (%d/%s)\n", hub->urlRedacted,
                        static_cast<void *>(req), rc, err);
            req->closePending = 0;
        }
        req->channelState = Q_HUB_CHAN_CLOSED;
    }
    // A close frame may carry the last bytes of the reply, so its data is appended as well, and
    // before the waiting owner is woken.
    qWsAppendReply(req, data, n);
    if (type == Q_WS_TCP_CLOSE)
        osEventSet(req->idle);
    qLockLeave(&req->lock);
    return 0;
}

// Finds the request a TCP frame belongs to and passes it on with its lock held. A frame carries no
// request id, so the order of the queue decides. One that fits no open request is an error that
// ends the connection.
int tcpFrame(qHub *hub, int type, int chan, const uint8_t *data, int n, char *errbuf)
{
    const char *name = type == Q_WS_TCP_DATA ? "TCP" : type == Q_WS_TCP_CLOSE ? "TCP_CLOSE" : "TCP_ASYNCCLOSE";
    char text[Q_ERRMSG_SIZE];
    // The stream byte has room for channels 0 to 7, but only four exist; this keeps the index
    // below in range.
    if (chan > 3) {
        qStrFormat(text, sizeof text, "WS: Unexpected frame for tcpChan %d (%s)", chan, name);
        return QERR_AT(QERR_IO, errbuf, text, TAG);
    }
    bool empty;
    qHubRequest *req = lockFirst(hub->channels[chan], isOpen, &empty);
    if (!req) {
        qStrFormat(text, sizeof text, "WS: Drop frame for closed tcpChan %d (%s%s)", chan, name, empty ? "/empty" : "");
        return QERR_AT(QERR_IO, errbuf, text, TAG);
    }
    picked(req);
    return frameForRequest(hub, type, chan, req, data, n, errbuf);
}

} // namespace

// Takes one complete payload, already unmasked and joined from its fragments, and routes it by
// stream type. An unknown type is logged and skipped, so it does not cost the connection.
int qWsHandleFrame(qHub *hub, const uint8_t *payload, int length, char *errbuf)
{
    if (length < 1)
        return 0;
    // The reverse of the packing in qWsWriteFrame: 0x1A gives type 3 and channel 2.
    int type = payload[0] >> 3;
    int chan = payload[0] & 7;
    const uint8_t *data = payload + 1;
    int n = length - 1;
    switch (type) {
    case 0:
        return 0;
    case Q_WS_TCP_DATA:
    case Q_WS_TCP_CLOSE:
    case Q_WS_TCP_ASYNCCLOSE:
        return tcpFrame(hub, type, chan, data, n, errbuf);
    case Q_WS_NOTIF:
        // The reader drains the FIFO after each frame, so a frame of ours
        // always fits; one that does not (a peer's long fragment series)
        // is dropped whole.
        if (n > 0)
            qFifoPut(&hub->notifFifo, data, uint16_t(n));
        while (qHubDecodeNotification(hub) == 1) {
        }
        return 0;
    case Q_WS_META:
        return meta(hub, data, n, errbuf);
    default:
        dbglogf(TAG, __LINE__, "Invalid WS stream type (%d)\n", type);
        return 0;
    }
}

// ---------------------------------------------------------------- pump

namespace {

// Sends what flow control allows of one request. 1 when it is sent
// completely (walk the channel again), 0 when held back, negative on error.
int sendRequest(qHub *hub, int c, qHubRequest *req, char *errbuf)
{
    qWsChannel &ch = hub->channels[c];
    uint64_t now = qTickMs();
    // The pump holds this lock already, so it is entered twice by the same thread and has to be a
    // re-entrant one.
    qLockGuard rg(req->lock);
    uint32_t sent = uint32_t(req->sent), total = uint32_t(req->sendLength);
    uint32_t limit = total;
    // Only long requests on channel 0 to a hub of version 2 or later are paced. In other cases
    // limit stays at total and everything goes out in one call.
    if (c == 0 && total > FIRST_BURST && hub->remoteVersion >= 2) {
        qLockGuard cg(ch.lock);
        // A new request restarts the count and guesses the throughput as one remote buffer per
        // round trip: 60000 bytes at 30 ms give 2000000 bytes/s.
        if (sent == 0) {
            ch.ackCount = 0;
            ch.ackTime = 0;
            hub->throughput = uint32_t(uint64_t(hub->remoteBuffer) * 1000 / std::max<uint32_t>(hub->roundTrip, 1));
            limit = FIRST_BURST;
        } else if (ch.ackTime == 0) {
            limit = 0;
        } else {
            int64_t unacked = int64_t(sent) - int64_t(ch.ackCount);
            int64_t tp = hub->throughput;
            // Credit is what the hub should have consumed since its last count, plus two seconds
            // of throughput and 1024 bytes, less what is unacknowledged. At 10000 bytes/s, 50 ms
            // after a count and with 21500 bytes unacknowledged: 500 + 20000 + 1024 - 21500 = 24.
            int64_t allowance = tp * int64_t(now - ch.ackTime) / 1000 + 2 * tp + 1024 - unacked;
            if (allowance + unacked > int64_t(WINDOW_MAX))
                allowance = int64_t(WINDOW_MAX) - unacked;
            if (allowance < 64) {
                // Too little credit for a worthwhile frame, so this works out when enough will
                // have built up. With the 24 above and 10000 bytes/s, (128000 - 24000) / 10000
                // gives 10 ms.
                int64_t wait = tp > 0 ? (128000 - allowance * 1000) / tp : 100;
                hub->nextSendTime = now + uint64_t(std::max<int64_t>(2, wait));
                limit = 0;
            } else {
                // Rounded down to whole pieces, so that a round does not end in a short frame. A
                // credit below one piece is used as it is.
                if (allowance > Q_WS_MAX_PIECE)
                    allowance -= allowance % Q_WS_MAX_PIECE;
                limit = uint32_t(std::min<int64_t>(int64_t(total), int64_t(sent) + allowance));
            }
        }
    }
    uint32_t before = sent;
    while (sent < limit) {
        uint32_t piece = std::min<uint32_t>(limit - sent, Q_WS_MAX_PIECE);
        bool last = sent + piece == total;
        if (sent == 0)
            req->firstSend = now;
        int rc;
        // The id of an asynchronous request closes its data. If the last piece leaves a byte free,
        // id and data share the closing frame; a full piece goes out as plain data and the id
        // follows in a frame of its own.
        if (last && req->asyncId && piece < uint32_t(Q_WS_MAX_PIECE)) {
            uint8_t buf[Q_WS_MAX_PIECE];
            memcpy(buf, req->sendBuffer + sent, piece);
            buf[piece] = uint8_t(req->asyncId);
            rc = qWsWriteFrame(hub, Q_WS_TCP_ASYNCCLOSE, c, buf, int(piece + 1), errbuf);
        } else {
            rc = qWsWriteFrame(hub, Q_WS_TCP_DATA, c, req->sendBuffer + sent, int(piece), errbuf);
            if (rc >= 0 && last && req->asyncId) {
                uint8_t id = uint8_t(req->asyncId);
                rc = qWsWriteFrame(hub, Q_WS_TCP_ASYNCCLOSE, c, &id, 1, errbuf);
            }
        }
        if (rc < 0) {
            req->error = rc;
            if (errbuf && strlen(errbuf) < 256)
                qStrCopy(req->errorText, sizeof req->errorText, errbuf);
            // Wakes whoever waits on the request, so that the error is seen now and not at a
            // timeout.
            osEventSet(req->idle);
            return rc;
        }
        req->lastSend = qTickMs();
        req->lastWrite = req->lastSend;
        sent += piece;
        // Stored after each piece, so the next round goes on from the last one written.
        req->sent = int32_t(sent);
    }
    if (sent >= total)
        return 1;
    uint32_t round = sent - before;
    // Spreads rounds over time at the estimated rate: 10000 bytes at 100000 bytes/s mean a pause
    // of 100 ms. If nothing was sent, a later time already set above is kept.
    if (round > 0 && hub->throughput > 0)
        hub->nextSendTime = now + std::max<uint64_t>(2, uint64_t(round) * 1000 / hub->throughput);
    else if (hub->nextSendTime <= now)
        hub->nextSendTime = now + 100;
    return 0;
}

} // namespace

// Sends what is due on each channel in turn, until its queue has nothing to send, flow control
// holds it back or a request is busy. Returns 0, or the negative code of a failed write.
// runConnection reads nextSendTime afterwards to decide how long to wait.
int qWsPumpRequests(qHub *hub, char *errbuf)
{
    if (hub->state.load() != Q_HUB_CONNECTED)
        return 0;
    // One time serves the whole hub, so a pause set for channel 0 also delays the other channels.
    if (hub->nextSendTime && qTickMs() < hub->nextSendTime)
        return 0;
    hub->nextSendTime = 0;
    for (int c = 0; c < Q_WS_CHANNELS; c++) {
        // Limits the steps on one channel per call, so a busy one cannot keep the thread from the
        // other channels and from reading.
        for (int guard = 0; guard < 64; guard++) {
            qHubRequest *todo = nullptr;
            bool close = false;
            bool busy = false;
            {
                qLockGuard g(hub->channels[c].lock);
                for (qHubRequest *r = hub->channels[c].first; r; r = r->next) {
                    // A request's owner takes its lock before the channel's
                    // (to queue it): here the request is only tried, so the
                    // two orders cannot deadlock. One held by its owner is
                    // looked at again in a moment, keeping the order. The
                    // one chosen keeps its lock until the pump is done with
                    // it, so that its owner cannot end and free it meanwhile.
                    if (!qLockTryEnter(&r->lock)) {
                        busy = true;
                        break;
                    }
                    bool stop = true;
                    // A pending close goes first, even if the request still has bytes to send.
                    if (r->closePending) {
                        todo = r;
                        close = true;
                    } else if (r->sent < r->sendLength && r->channelState == Q_HUB_CHAN_OPEN) {
                        todo = r;
                    } else {
                        // Decides whether the walk may pass a request with nothing to send. Closed
                        // ones are passed, and so are asynchronous ones awaiting their reply,
                        // which lets several be under way at once. An open synchronous request
                        // holds back all behind it until it is closed.
                        stop = !r->asyncId && r->channelState != Q_HUB_CHAN_CLOSED;
                    }
                    if (todo)
                        break;
                    qLockLeave(&r->lock);
                    if (stop)
                        break;
                }
            }
            // Makes the thread come back soon for the held request, unless an earlier channel has
            // already set a time.
            if (busy && !hub->nextSendTime)
                hub->nextSendTime = qTickMs() + HELD_REQUEST_RETRY_MS;
            if (!todo)
                break;
            picked(todo);
            if (close) {
                char err[Q_ERRMSG_SIZE];
                int rc = qWsWriteFrame(hub, Q_WS_TCP_CLOSE, c, nullptr, 0, err);
                if (rc < 0)
                    dbglogf(TAG, __LINE__, "req(%s:%p) unable to ack remote close (%d/%s)\n", hub->urlRedacted,
                            static_cast<void *>(todo), rc, err);
                todo->closePending = 0;
                // If the hub has not closed yet, only our side ends and its close is still
                // awaited. Otherwise this was the second half, so the request is over and its
                // owner is woken.
                if (todo->channelState == Q_HUB_CHAN_OPEN) {
                    todo->channelState = Q_HUB_CHAN_THIS_SIDE_ENDED;
                } else {
                    todo->channelState = Q_HUB_CHAN_CLOSED;
                    osEventSet(todo->idle);
                }
                qLockLeave(&todo->lock);
                continue;
            }
            int rc = sendRequest(hub, c, todo, errbuf);
            qLockLeave(&todo->lock);
            if (rc < 0)
                return rc;
            // Held back by flow control: later requests of this channel must not overtake it, so
            // go on to the next channel.
            if (rc == 0)
                break;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- connection

int qWsConnect(qHub *hub, char *errbuf)
{
    hub->nextAsyncId = Q_WS_ASYNC_FIRST;
    hub->wsState.store(Q_WS_CLOSED);
    hub->remoteVersion = 0;
    hub->remoteNonce = hub->ownNonce = 0;
    hub->connectTime = hub->authStart = hub->nextSendTime = 0;
    hub->roundTrip = hub->remoteBuffer = hub->throughput = 0;
    hub->wsSocket = nullptr;
    if (!isWsHub(hub))
        return QERR_AT(QERR_IO, errbuf, "not a WebSocket url", TAG);
    char host[Q_URL_HOST_SIZE] = {};
    qIpAddress addrs[Q_TCP_RESOLVE_MAX];
    int count = qHubAddress(hub, addrs, host, errbuf, Q_TCP_RESOLVE_MAX);
    if (count < 0)
        return count;
    int rc;
    qHashRef sub = Q_REF_NONE;
    qHashDecodeUrl(hub->location, nullptr, nullptr, nullptr, &hub->wsUser, &hub->wsPassword, &sub);
    char line[64];
    char subText[32] = {};
    if (sub >= 0 && sub != Q_REF_EMPTY)
        qHashCopyTextZ(sub, subText, sizeof subText);
    // With a sub-path of "abc" this gives "GET /abc/not.zqb", without one "GET /not.zqb". The same
    // text goes into the key and starts the request.
    qStrFormat(line, sizeof line, "GET %s%s/not.zqb", subText[0] ? "/" : "", subText);
    hub->connectTime = qTickMs();
    rc = qSocketOpenAny(&hub->wsSocket, addrs, count, hub->port, hub->protocol == Q_PROTO_WSS ? 1 : 0,
                        CONNECT_TIMEOUT_MS, CONNECT_TIMEOUT_MS, host, errbuf);
    if (rc < 0) {
        hub->wsSocket = nullptr;
        return rc;
    }
    hub->wsKeyLength = qWsMakeKey(line, int(strlen(line)), hub->wsKey);
    char request[512];
    qStrFormat(request, sizeof request,
               "%s HTTP/1.1\r\nSec-WebSocket-Version: 13\r\nUser-Agent: Tessaline\r\nSec-WebSocket-Key: "
               "%s\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n",
               line, hub->wsKey);
    rc = qHubSocketWriteAll(hub->wsSocket, request, uint32_t(strlen(request)), errbuf);
    if (rc < 0) {
        qSocketClose(hub->wsSocket);
        hub->wsSocket = nullptr;
        return rc;
    }
    return 0;
}

namespace {

// The upgrade reply: 0 done (ws state 2), 1 wait for more, negative code.
int upgradeReply(qHub *hub, char *errbuf)
{
    qFifo *rx = &hub->wsRx;
    uint16_t end = qFifoFind(rx, "\r\n\r\n", 4, 0, 0, false);
    if (end == Q_FIFO_NOT_FOUND) {
        if (qTickMs() - hub->connectTime > UPGRADE_LIMIT_MS)
            return QERR_AT(QERR_TIMED_OUT, errbuf, "Timeout", TAG);
        if (qFifoUsedBytes(rx) > UPGRADE_HEAD_MAX) {
            // Asking for a stop keeps the thread from trying again: a peer that answers like this
            // is not expected to do better next time. The timeout above does not, so it leads to a
            // retry.
            hub->state.store(Q_HUB_STOP_REQUESTED);
            return QERR_AT(QERR_IO, errbuf, "Bad reply header", TAG);
        }
        return 1;
    }
    if (end > UPGRADE_HEAD_MAX) {
        hub->state.store(Q_HUB_STOP_REQUESTED);
        return QERR_AT(QERR_IO, errbuf, "Bad reply header", TAG);
    }
    // Room for the longest head accepted, the four bytes of the blank line and a terminator.
    char head[UPGRADE_HEAD_MAX + 5];
    // Takes no more than the head and its blank line. Frames that came in the same read stay in
    // the FIFO for the loop in qWsProcessInput.
    uint16_t n = qFifoTake(rx, head, uint16_t(end + 4));
    head[n] = 0;
    if (strncmp(head, "HTTP/1.1 ", 9) != 0) {
        hub->state.store(Q_HUB_STOP_REQUESTED);
        return QERR_AT(QERR_IO, errbuf, "Bad reply header", TAG);
    }
    if (strncmp(head + 9, "101", 3) != 0) {
        hub->state.store(Q_HUB_STOP_REQUESTED);
        return QERR_AT(QERR_UNSUPPORTED, errbuf, "hub does not support WebSocket", TAG);
    }
    bool accepted = false;
    // p stands on the line break before the next header line. The walk ends at the blank line,
    // where another '\r' follows directly.
    for (char *p = strstr(head, "\r\n"); p && p[2] != '\r' && p[2] != 0;) {
        char *lineStart = p + 2;
        char *eol = strstr(lineStart, "\r\n");
        if (!eol)
            break;
        int len = int(eol - lineStart);
        if (len > 22 && strncasecmp(lineStart, "Sec-WebSocket-Accept: ", 22) == 0) {
            if (!qWsCheckAccept(lineStart + 22, len - 22, hub->wsKey, hub->wsKeyLength)) {
                hub->state.store(Q_HUB_STOP_REQUESTED);
                return QERR_AT(QERR_IO, errbuf, "hub does not use same WebSocket protocol", TAG);
            }
            accepted = true;
        }
        p = eol;
    }
    // A 101 without the accept header does not prove that the peer understood the upgrade.
    if (!accepted) {
        hub->state.store(Q_HUB_STOP_REQUESTED);
        return QERR_AT(QERR_IO, errbuf, "Invalid WebSocket header", TAG);
    }
    hub->wsState.store(Q_WS_UPGRADED);
    // Drops any fragment left from an earlier connection, which would otherwise be joined to the
    // first frame of this one.
    hub->frameLength = 0;
    return 0;
}

int closeReceived(qHub *hub, char *errbuf)
{
    uint32_t r = random32();
    uint8_t mask[4] = {uint8_t(r >> 16), uint8_t(r >> 24), uint8_t(r), uint8_t(r >> 8)};
    // A final close frame with a masked two-byte body, 0x03E8, which is status 1000 for a normal
    // closure. The result of the write is ignored, since the connection ends either way.
    uint8_t frame[8] = {
        0x88, 0x82, mask[0], mask[1], mask[2], mask[3], uint8_t(0x03 ^ mask[0]), uint8_t(0xE8 ^ mask[1])};
    if (hub->wsSocket)
        qHubSocketWriteAll(hub->wsSocket, frame, sizeof frame, nullptr);
    hub->wsState.store(Q_WS_CLOSED);
    return QERR_AT(QERR_END_OF_DATA, errbuf, "WebSocket connection close received", TAG);
}

} // namespace

// Consumes the complete frames in the receive FIFO and leaves a partial one there for the next
// call. Returns 0 when more input is needed, or a negative code when the connection has to end.
int qWsProcessInput(qHub *hub, char *errbuf)
{
    qFifo *rx = &hub->wsRx;
    if (hub->wsState.load() == Q_WS_UPGRADE_SENT) {
        int rc = upgradeReply(hub, errbuf);
        if (rc != 0)
            return rc < 0 ? rc : 0;
    }
    for (;;) {
        uint8_t h[7];
        // Only looks at the header; nothing is consumed until the whole frame has arrived. A
        // masked frame of 100 bytes waits for 106.
        uint16_t got = qFifoPeek(rx, h, 7, 0);
        if (got < 2)
            return 0;
        int len = h[1] & 0x7F;
        // The values 126 and 127 announce an extended length, which this client does not take.
        if (len > 125)
            return QERR_AT(QERR_IO, errbuf, "Unsupported long WebSocket frame", TAG);
        bool masked = h[1] & 0x80;
        int headLen = masked ? 6 : 2;
        if (qFifoUsedBytes(rx) < uint16_t(len + headLen))
            return 0;
        // 0x02 is a binary fragment with more to follow, 0x82 a final one. Both are added to
        // hub->frame, and the final one hands over the whole.
        if (h[0] == 0x02 || h[0] == 0x82) {
            qFifoTake(rx, nullptr, uint16_t(headLen));
            if (hub->frameLength + len > Q_WS_FRAME_SIZE) {
                hub->frameLength = 0;
                return QERR_AT(QERR_IO, errbuf, "Unsupported long WebSocket frame", TAG);
            }
            uint8_t *p = hub->frame + hub->frameLength;
            qFifoTake(rx, p, uint16_t(len));
            if (masked)
                for (int i = 0; i < len; i++)
                    p[i] = uint8_t(p[i] ^ h[2 + (i & 3)]);
            // A fragment starting a control message is dropped by not advancing frameLength; the
            // next fragment then overwrites it.
            if (h[0] == 0x02) {
                if (len > 0 && hub->frameLength == 0 && (p[0] >> 3) == Q_WS_META)
                    dbglogf(TAG, __LINE__, "Warning:fragmented META\n");
                else
                    hub->frameLength += len;
                continue;
            }
            int total = hub->frameLength + len;
            // Reset before the frame is handled, so an error return leaves no old bytes behind.
            hub->frameLength = 0;
            if (hub->state.load() == Q_HUB_CONNECTED)
                qHubStartLogPulls(hub);
            int rc = qWsHandleFrame(hub, hub->frame, total, errbuf);
            if (rc < 0)
                return rc;
            continue;
        }
        if (h[0] == 0x88) {
            qFifoTake(rx, nullptr, uint16_t(len + headLen));
            return closeReceived(hub, errbuf);
        }
        // Other frames are removed whole, so that the next header is read from the right place.
        dbglogf(TAG, __LINE__, "unhandled packet:%x%x\n", h[0], h[1]);
        qFifoTake(rx, nullptr, uint16_t(len + headLen));
    }
}

// Waits for input, a wake-up or the time limit, then moves what has arrived into the receive FIFO.
// Returns the bytes read, 0 if there were none, or a negative code.
int qWsWait(qHub *hub, uint32_t waitMs, char *errbuf)
{
    if (!hub->wsSocket)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid argument", TAG);
    OsPollSet set;
    osPollClear(&set);
    if (hub->wakeup[0] != Q_INVALID_SOCKET)
        osPollAdd(&set, hub->wakeup[0], OS_POLL_READ);
    qSocketAddToSet(hub->wsSocket, &set, OS_POLL_READ);
    // The TLS layer may hold bytes it has already taken off the socket. The poll cannot see those,
    // so it must not sleep while some are pending.
    bool pending = hub->wsSocket->secure && qTlsPending(hub->wsSocket->tls);
    if (osPollWait(&set, pending ? 0 : int(waitMs)) < 0)
        return qTcpFormatError(TAG, __LINE__, errno, errbuf);
    if (hub->wakeup[0] != Q_INVALID_SOCKET && osPollReadable(&set, hub->wakeup[0]))
        qWakeUpSocketDrain(hub->wakeup, nullptr);
    // A failed socket is read as well, so that the read reports the error.
    if (!(qSocketIsSet(hub->wsSocket, &set) || osPollFailed(&set, qSocketDescriptor(hub->wsSocket))))
        return 0;
    // Never reads more than the FIFO can take, so no received byte is lost between the two.
    uint16_t room = qFifoFreeSpace(&hub->wsRx);
    if (room == 0)
        return 0;
    uint8_t buf[Q_WS_RX_FIFO_SIZE];
    int n = qSocketRead(hub->wsSocket, buf, std::min<uint32_t>(room, sizeof buf), errbuf);
    if (n > 0)
        qFifoPut(&hub->wsRx, buf, uint16_t(n));
    return n;
}

// ---------------------------------------------------------------- thread

namespace {

bool asked(qHub *hub) { return hub->thread.state.load() == Q_THREAD_RUNNING; }
bool stopped(qHub *hub) { return hub->state.load() >= Q_HUB_STOP_REQUESTED; }

// Every open request of the four channels ends: with an error code, or
// without one (the hub went silent and the connection is reopened). An
// asynchronous request belongs to the library and would otherwise stay in
// its queue for good, its completion never called: it fails (with the
// code, or as a lost connection), runs its completion and is freed.
void endAllRequests(qHub *hub, int code, const char *text)
{
    // A request already ended (and not asynchronous) is left alone: its
    // owner may end and free it at any time. Each one handled stops
    // matching, so every walk finds the next one.
    auto toEnd = [](const qHubRequest *r) {
        return r->channelState != Q_HUB_CHAN_CLOSED || r->closePending || r->asyncId != 0;
    };
    for (qWsChannel &ch : hub->channels) {
        while (qHubRequest *r = lockFirst(ch, toEnd)) {
            picked(r);
            // A request with an async id has no waiting owner, so it is completed and freed here.
            // Others are only marked and woken, and their owner frees them.
            bool owned = r->asyncId != 0;
            r->channelState = Q_HUB_CHAN_CLOSED;
            r->closePending = 0;
            if (code) {
                r->error = code;
                qStrCopy(r->errorText, sizeof r->errorText, text);
            } else if (owned) {
                r->error = QERR_IO;
                qApiFormatError(QERR_IO, r->errorText, "Connection to hub lost", TAG, __LINE__);
            }
            if (owned) {
                qHubRequestUnqueueWs(r); // before its completion, as above
                qHubRequestCloseWs(r);
                r->flags &= ~Q_HREQ_OPEN;
            }
            qLockLeave(&r->lock);
            osEventSet(r->idle);
            if (owned)
                qHubRequestDestroy(r);
        }
    }
}

// Waits out the reconnection delay after a failed attempt, in steps of
// 100 ms at most; a byte on the wake-up pair (unregistration) cuts a step
// short.
void waitBeforeRetry(qHub *hub)
{
    // A count of zero means the last connection was authenticated or nothing has failed yet, so
    // the next attempt starts at once.
    while (hub->reconnectCount > 0 && asked(hub) && !stopped(hub)) {
        uint64_t elapsed = qTickMs() - hub->lastAttempt;
        if (elapsed >= hub->reconnectDelay)
            return;
        uint32_t step = uint32_t(std::min<uint64_t>(RETRY_STEP_MS, hub->reconnectDelay - elapsed));
        if (hub->wakeup[0] == Q_INVALID_SOCKET) {
            osSleepMs(step);
            continue;
        }
        OsPollSet set;
        osPollClear(&set);
        osPollAdd(&set, hub->wakeup[0], OS_POLL_READ);
        if (osPollWait(&set, int(step)) > 0)
            qWakeUpSocketDrain(hub->wakeup, nullptr);
    }
}

// The lock is let go before returning, so the answer holds only for that moment.
bool anyOpenRequest(qHub *hub)
{
    for (qWsChannel &ch : hub->channels) {
        if (qHubRequest *r = lockFirst(ch, isOpen)) {
            qLockLeave(&r->lock);
            return true;
        }
    }
    return false;
}

// One connection from the upgrade to its end: 0 silence (reopen at once),
// else the code that ended it (text in errbuf).
int runConnection(qHub *hub, char *errbuf)
{
    hub->state.store(Q_HUB_CONNECTING);
    hub->authStart = 0;
    hub->wsState.store(Q_WS_UPGRADE_SENT);
    hub->roundTrip = INITIAL_ROUND_TRIP;
    hub->remoteBuffer = INITIAL_REMOTE_BUFFER;
    hub->lastReceive = qTickMs();
    for (;;) {
        // A stop is put off while requests are open, so those under way can still finish.
        if ((!asked(hub) || stopped(hub)) && !anyOpenRequest(hub))
            return QERR_END_OF_DATA;
        uint64_t now = qTickMs();
        // A send that is due already (the thread came back late) is not
        // left for the default wait.
        uint32_t wait = WAIT_DEFAULT_MS;
        if (hub->nextSendTime)
            wait = hub->nextSendTime > now ? uint32_t(std::min<uint64_t>(hub->nextSendTime - now, WAIT_DEFAULT_MS)) : 0;
        int rc = qWsWait(hub, wait, errbuf);
        if (rc > 0) {
            hub->lastReceive = qTickMs();
            rc = qWsProcessInput(hub, errbuf);
        } else if (rc == 0 && hub->keepAliveSeen.load() && qTickMs() - hub->lastReceive > Q_HUB_SILENCE_MS) {
            endAllRequests(hub, 0, "");
            return 0;
        }
        if (rc < 0)
            return rc;
        if (hub->state.load() == Q_HUB_CONNECTED) {
            rc = qWsPumpRequests(hub, errbuf);
            if (rc < 0)
                return rc;
        }
    }
}

void closeConnection(qHub *hub)
{
    qSocketClose(hub->wsSocket);
    hub->wsSocket = nullptr;
    qFifoClear(&hub->wsRx);
    hub->wsState.store(Q_WS_CLOSED);
    // Only a connected or connecting hub becomes disconnected. The exchange leaves a stop request
    // in place even if it arrives at this very moment; a plain store would lose it and the thread
    // would reconnect.
    int expected = Q_HUB_CONNECTED;
    if (!hub->state.compare_exchange_strong(expected, Q_HUB_DISCONNECTED)) {
        expected = Q_HUB_CONNECTING;
        hub->state.compare_exchange_strong(expected, Q_HUB_DISCONNECTED);
    }
}

} // namespace

// The hub's thread: it connects, runs the connection to its end, and repeats after a delay until a
// stop is asked for or the hub refuses access. Leaving the loop for whatever reason fails the
// requests still queued.
void qHubWsThread(qThreadRecord *record)
{
    auto *hub = static_cast<qHub *>(record->data);
    hub->ioThread.store(osThreadNumber());
    qThreadSignalStarted(record);
    char err[Q_ERRMSG_SIZE];
    while (asked(hub) && !stopped(hub)) {
        waitBeforeRetry(hub);
        // The wait may have ended because of a stop, so this is checked again before a new socket
        // is opened.
        if (!asked(hub) || stopped(hub))
            break;
        err[0] = 0;
        int rc = qWsConnect(hub, err);
        hub->lastAttempt = qTickMs();
        if (rc < 0) {
            qHubSetError(hub, rc, err);
            if (!hub->everConnected)
                break; // the first attempt decides whether the hub is there at all
            qHubBackOff(hub);
            continue;
        }
        hub->everConnected = 1;
        err[0] = 0;
        rc = runConnection(hub, err);
        // The end of data during a stop is the normal way out. The same code without a stop means
        // the hub closed the connection, and that counts as a failure.
        if (rc < 0 && !(rc == QERR_END_OF_DATA && (!asked(hub) || stopped(hub)))) {
            qHubSetError(hub, rc, err);
            endAllRequests(hub, rc, err);
            if (rc == QERR_DENIED)
                hub->state.store(Q_HUB_STOP_REQUESTED);
            else if (!stopped(hub))
                qHubBackOff(hub);
            dbglogf("qapi", __LINE__, "Disconnected from network hub %s (%s)\n", hub->urlRedacted, err);
        }
        closeConnection(hub);
    }
    // Nothing carries a request any more: whatever is still queued fails
    // now instead of waiting for a connection that will not come.
    char text[Q_ERRMSG_SIZE];
    qApiFormatError(QERR_IO, text, "Hub is not ready (WebSocket)", TAG, __LINE__);
    endAllRequests(hub, QERR_IO, text);
    hub->state.store(Q_HUB_STOPPED);
    // Comes last, after the hub is marked stopped, so whoever sees the thread ended also finds the
    // hub in its final state.
    record->state.store(Q_THREAD_ENDED);
}
