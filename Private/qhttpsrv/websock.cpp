#include "qhttpsrv/websock.h"

#include "httpsupport/httpauth.h"
#include "httpsupport/httpreq.h"
#include "oslib/hublog.h"
#include "oslib/hubutil.h"
#include "qapi/qapi.h"
#include "qapi/qbytes.h"
#include "qapi/qdigest.h"

#include <atomic>
#include <cstring>

namespace {

// The one pending outgoing frame, shared by every writer of every
// WebSocket channel: consecutive writes to one sub-stream pack into full
// frames, and a write by another owner sends it first.
struct WsOutFrame {
    uint16_t pendingLen;
    StrymHandle owner; // its byte 2 is the stream-header byte to send
    uint8_t payload[WS_FRAME_DATA];
};

WsOutFrame outFrame{0, STRYM_NONE, {}};

std::atomic<const uint8_t *> callbackHa1{nullptr};

// What a frame on the wire may take: the 2 header bytes, a 4-byte key and
// the largest payload.
constexpr uint16_t WS_WIRE_MAX = 2 + 4 + WS_MAX_PAYLOAD;
// Bytes of a frame header the reader looks at before deciding.
constexpr uint16_t WS_HEAD_PEEK = 6;
// Room for a close answer (88 82, key, status).
constexpr uint16_t WS_CLOSE_ROOM = 8;

bool isTcp(int n) { return n >= 0 && n < NIC_CHAN_COUNT; }

bool isWs(int n) { return isTcp(n) && (StrymWsChan(n).wsFlags & WS_F_WEBSOCKET); }

bool isClient(int n) { return StrymWsChan(n).wsFlags & WS_F_CLIENT; }

bool isClosing(int n) { return StrymWsChan(n).wsFlags & WS_F_CLOSING; }

// The hub's close frame is out: it sends nothing more.
bool closeSent(int n) { return StrymWsChan(n).wsFlags & WS_F_CLOSE_SENT; }

uint16_t overhead(int n) { return isClient(n) ? WS_OVERHEAD_CLIENT : WS_OVERHEAD_SERVER; }

// The client role's masking key, from one PRNG value.
void makeKey(uint8_t key[4])
{
    uint32_t m = PrngNext();
    key[0] = uint8_t(m >> 24);
    key[1] = uint8_t(m);
    key[2] = uint8_t(m >> 8);
    key[3] = uint8_t(m >> 16);
}

// Writes one frame (opcode, payload) to channel n in one piece, masked in
// the client role. The caller has checked the room.
void writeRawFrame(int n, uint8_t opcode, const uint8_t *payload, uint16_t len)
{
    uint8_t wire[WS_WIRE_MAX];
    uint16_t k = 0;
    wire[k++] = opcode;
    if (isClient(n)) {
        wire[k++] = uint8_t(WS_LEN_MASKED | len);
        uint8_t *key = wire + k;
        makeKey(key);
        k += 4;
        memcpy(wire + k, payload, len);
        WsMask(wire + k, len, key);
    } else {
        wire[k++] = uint8_t(len);
        memcpy(wire + k, payload, len);
    }
    NicChanWrite(n, wire, uint16_t(k + len));
}

// Ends the connection of channel n from the hub's side: closing, so that
// nothing more is read or written and its slots end.
void abandon(int n)
{
    StrymWsChan(n).wsFlags |= WS_F_CLOSING;
    NicChanClose(n);
}

// Sends the pending frame, even an empty one (an end-of-stream frame
// carries only its stream-header byte), and empties it.
void sendPending()
{
    StrymHandle owner = outFrame.owner;
    uint16_t len = outFrame.pendingLen;
    outFrame.pendingLen = 0;
    outFrame.owner = STRYM_NONE;
    int n = StrymChannel(owner);
    if (owner == STRYM_NONE || !isWs(n) || isClosing(n) || closeSent(n))
        return;
    uint16_t need = uint16_t(overhead(n) + len);
    uint16_t room = NicChanTxFree(n);
    if (room < need) {
        LogPrintf("Sy%u<%u\n", unsigned(room), unsigned(need));
        // Part of a frame would corrupt the stream and dropping it would
        // lose stream bytes without a trace: the connection ends instead.
        abandon(n);
        return;
    }
    uint8_t payload[1 + WS_FRAME_DATA];
    payload[0] = StrymByte2(owner);
    memcpy(payload + 1, outFrame.payload, len);
    writeRawFrame(n, WS_OP_BINARY_FINAL, payload, uint16_t(len + 1));
}

void flushIfOwned(StrymHandle h)
{
    StrymLockGuard guard;
    if (outFrame.pendingLen > 0 && outFrame.owner == h)
        sendPending();
}

void flushChannelFrame(int n)
{
    StrymLockGuard guard;
    if (outFrame.pendingLen > 0 && StrymChannel(outFrame.owner) == n)
        sendPending();
    // The connection ends: every sub-stream's buffer is freed with it (the
    // slots holding its sub-streams are orphaned by the HTTP server).
    if (isTcp(n))
        for (int t = 0; t < 4; t++)
            StrymBufRelease(StrymMake(n, t, STRYM_KIND_DATA));
}

uint16_t txFree(StrymHandle h)
{
    StrymLockGuard guard;
    int n = StrymChannel(h);
    if (!isWs(n) || isClosing(n) || closeSent(n))
        return 0;
    uint32_t room = NicChanTxFree(n);
    uint32_t e = overhead(n);
    uint32_t fits = 0;
    if (outFrame.pendingLen > 0 && StrymChannel(outFrame.owner) == n) {
        if (room <= e + outFrame.pendingLen)
            return 0;
        room -= e + outFrame.pendingLen;
        if (outFrame.owner == h) {
            uint32_t inFrame = WS_FRAME_DATA - outFrame.pendingLen;
            if (inFrame > room)
                inFrame = room;
            fits += inFrame;
            room -= inFrame;
        }
    }
    uint32_t whole = WS_FRAME_DATA + e;
    fits += room / whole * WS_FRAME_DATA;
    uint32_t rest = room % whole;
    if (rest > e)
        fits += rest - e;
    return uint16_t(fits < 0xFFFF ? fits : 0xFFFF);
}

void write(StrymHandle h, const void *data, uint16_t len)
{
    StrymLockGuard guard;
    int n = StrymChannel(h);
    if (!isWs(n) || isClosing(n))
        return;
    if (outFrame.pendingLen > 0 && outFrame.owner != h)
        sendPending();
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        outFrame.owner = h;
        uint16_t take = uint16_t(WS_FRAME_DATA - outFrame.pendingLen);
        if (take > len)
            take = len;
        memcpy(outFrame.payload + outFrame.pendingLen, p, take);
        outFrame.pendingLen = uint16_t(outFrame.pendingLen + take);
        p += take;
        len = uint16_t(len - take);
        if (outFrame.pendingLen == WS_FRAME_DATA) {
            sendPending();
            if (isClosing(n))
                return;
        }
    }
}

// Sends a META message on tcpchan 0 of channel n when the stream has room
// for it: true when sent.
bool sendMeta(int n, const uint8_t *msg, uint16_t len)
{
    StrymHandle meta = StrymMake(n, 0, WS_TYPE_META);
    if (txFree(meta) < len)
        return false;
    write(meta, msg, len);
    if (outFrame.pendingLen > 0 && outFrame.owner == meta)
        sendPending();
    NicChanFlush(n);
    return true;
}

// ---------------------------------------------------------------- tcpchan ends

// Request sub-streams: tcpchan 0-3 (a StrymBuf index each in WsChan);
// 4-7 never carry a request.
constexpr int WS_REQUEST_TCPCHANS = 4;

// Where a request sub-stream's state lives: its channel's record and its
// tcpchan's bit in the four masks.
struct SubStream {
    int n;
    int t;
    WsChan *w;
    uint8_t bit;
};

// The sub-stream a handle names, or false for a loopback or tcpchan 4-7.
bool subStreamOf(StrymHandle h, SubStream *s)
{
    s->n = StrymChannel(h);
    s->t = StrymTcpchan(h);
    if (!isTcp(s->n) || s->t >= WS_REQUEST_TCPCHANS)
        return false;
    s->w = &StrymWsChan(s->n);
    s->bit = uint8_t(1u << s->t);
    return true;
}

// The pending acknowledgement bytes share their word with the nonce: they
// mean something only once the connection is established.
uint8_t pendingAck(const WsChan &w, int t)
{
    return w.wsState == WS_ST_READY || w.wsState == WS_ST_COUNT_DUE ? w.ack[t] : 0;
}

void closeSub(StrymHandle h)
{
    StrymLockGuard guard;
    SubStream s;
    if (!subStreamOf(h, &s) || !(s.w->open & s.bit))
        return;
    WsChan &w = *s.w;
    int t = s.t;
    uint8_t bit = s.bit;
    w.closeRequested |= bit;
    if (outFrame.pendingLen > 0 && outFrame.owner == h) {
        // The end rides on the frame that carries the last data.
        if (pendingAck(w, t) == 0) {
            outFrame.owner = StrymWithKind(h, WS_TYPE_TCP_CLOSE);
            w.closeSent |= bit;
        } else if (outFrame.pendingLen < WS_FRAME_DATA) {
            outFrame.payload[outFrame.pendingLen++] = w.ack[t];
            outFrame.owner = StrymWithKind(h, WS_TYPE_TCP_ASYNCCLOSE);
            w.closeSent |= bit;
            w.peerClosed |= bit;
            w.ack[t] = 0;
        }
        sendPending();
    }
    WsSendStreamEnd(h);
}

} // namespace

void WsMask(uint8_t *data, uint16_t len, const uint8_t key[4])
{
    for (uint16_t i = 0; i < len; i++)
        data[i] ^= key[i & 3];
}

void WsFlushFrame()
{
    StrymLockGuard guard;
    if (outFrame.pendingLen > 0)
        sendPending();
}

void WsSendStreamEnd(StrymHandle h)
{
    StrymLockGuard guard;
    SubStream s;
    if (!subStreamOf(h, &s))
        return;
    WsChan &w = *s.w;
    int n = s.n;
    int t = s.t;
    uint8_t bit = s.bit;
    if ((w.closeRequested & bit) && !(w.closeSent & bit)) {
        if (outFrame.pendingLen > 0)
            sendPending();
        if (!isWs(n) || isClosing(n))
            return;
        uint8_t ack = pendingAck(w, t);
        if (NicChanTxFree(n) < overhead(n) + (ack ? 1 : 0))
            return; // the pump tries again
        if (ack) {
            outFrame.payload[0] = ack;
            outFrame.pendingLen = 1;
            outFrame.owner = StrymMake(n, t, WS_TYPE_TCP_ASYNCCLOSE);
            w.peerClosed |= bit;
            w.ack[t] = 0;
        } else {
            outFrame.pendingLen = 0;
            outFrame.owner = StrymMake(n, t, WS_TYPE_TCP_CLOSE);
        }
        sendPending();
        w.closeSent |= bit;
        NicChanFlush(n);
    }
    if ((w.closeSent & bit) && (w.peerClosed & bit)) {
        uint8_t keep = uint8_t(~bit);
        w.open &= keep;
        w.closeRequested &= keep;
        w.closeSent &= keep;
        w.peerClosed &= keep;
    }
}

int WsGetState(int channel)
{
    if (!isWs(channel))
        return WS_ST_DEAD;
    return StrymWsChan(channel).wsState;
}

bool WsEstablished(int channel)
{
    int state = WsGetState(channel);
    return state == WS_ST_READY || state == WS_ST_COUNT_DUE;
}

StrymWsRights WsGetRights(StrymHandle h)
{
    if (h == STRYM_NONE)
        return STRYM_WS_NO_HANDLE;
    if (StrymIsPlain(h))
        return STRYM_WS_NO_RIGHTS;
    int n = StrymChannel(h);
    if (!WsEstablished(n))
        return STRYM_WS_NO_RIGHTS;
    return (StrymWsChan(n).wsFlags & WS_F_ADMIN) ? STRYM_WS_ADMIN : STRYM_WS_USER;
}

void WsSetFlags(int channel, uint8_t flags)
{
    if (!isTcp(channel))
        return;
    StrymLockGuard guard;
    StrymWsChan(channel).wsFlags = flags;
    if (flags & WS_F_WEBSOCKET)
        StrymWsChan(channel).wsState = WS_ST_ANNOUNCE;
}

void WsSetClosing(int channel)
{
    if (!isTcp(channel))
        return;
    StrymLockGuard guard;
    StrymWsChan(channel).wsFlags |= WS_F_CLOSING;
}

WsCloseResult WsBeginClose(int channel)
{
    if (!isTcp(channel))
        return WS_CLOSE_NONE;
    StrymLockGuard guard;
    if (!isWs(channel) || isClosing(channel))
        return WS_CLOSE_NONE;
    if (closeSent(channel))
        return WS_CLOSE_SENT;
    // What was written before the close goes out before it.
    if (outFrame.pendingLen > 0 && StrymChannel(outFrame.owner) == channel)
        sendPending();
    if (isClosing(channel))
        return WS_CLOSE_NONE;
    if (NicChanTxFree(channel) < WS_CLOSE_ROOM)
        return WS_CLOSE_NO_ROOM;
    uint8_t code[2] = {uint8_t(WS_CLOSE_NORMAL >> 8), uint8_t(WS_CLOSE_NORMAL & 0xFF)};
    writeRawFrame(channel, WS_OP_CLOSE, code, 2);
    NicChanFlush(channel);
    StrymWsChan(channel).wsFlags |= WS_F_CLOSE_SENT;
    return WS_CLOSE_SENT;
}

void WsSetCallbackHa1(const uint8_t *ha1) { callbackHa1.store(ha1); }

// ---------------------------------------------------------------- the pump

namespace {

// ---- state actions

void announce(int n)
{
    WsChan &w = StrymWsChan(n);
    uint8_t msg[WS_META_ANNOUNCE_LEN] = {WS_META_ANNOUNCE, WS_META_VERSION};
    uint32_t nonce = uint32_t(qTickMs()) ^ PrngNext();
    uint32_t rcv = 0;
    if (NicChan *c = NicChanLock(n)) {
        if (c->socket)
            rcv = NicRcvBufSize(c->socket) / 16;
        NicChanUnlock(c);
    }
    putLe16(msg + 2, uint16_t(rcv < 0xFFFF ? rcv : 0xFFFF));
    putLe32(msg + 4, nonce);
    size_t len = strlen(hubSerialNumber);
    if (len < 20)
        memcpy(msg + 8, hubSerialNumber, len);
    if (!sendMeta(n, msg, sizeof msg))
        return;
    w.nonce = nonce;
    w.wsState = WS_ST_WAIT_AUTH;
}

const uint8_t *acceptedHa1(uint8_t state)
{
    switch (state) {
    case WS_ST_OK_ADMIN:
        return HttpAuthAdminHa1();
    case WS_ST_OK_USER:
        return HttpAuthUserHa1();
    case WS_ST_OK_CALLBACK:
        return callbackHa1.load();
    default:
        return nullptr;
    }
}

void answerAuth(int n)
{
    WsChan &w = StrymWsChan(n);
    uint8_t msg[WS_META_AUTH_LEN] = {WS_META_AUTH, w.peerVersion};
    uint16_t flags = (w.wsFlags & WS_F_ADMIN) ? WS_AUTH_ADMIN : 0;
    if (w.wsState != WS_ST_OK_OPEN) {
        const uint8_t *ha1 = acceptedHa1(w.wsState);
        if (ha1) {
            flags |= WS_AUTH_SIGNED;
            qHubAuthSignature(w.nonce, ha1, nullptr, msg + 8);
        }
    }
    putLe16(msg + 2, flags);
    if (!sendMeta(n, msg, sizeof msg))
        return;
    w.wsState = WS_ST_READY;
    w.nonce = 0;
}

void sendStreamEnds(int n)
{
    WsChan &w = StrymWsChan(n);
    for (int t = 0; t < WS_REQUEST_TCPCHANS; t++) {
        uint8_t bit = uint8_t(1u << t);
        if ((w.closeRequested & bit) && !(w.closeSent & bit))
            WsSendStreamEnd(StrymMake(n, t, STRYM_KIND_DATA));
    }
}

void sendReceiveCount(int n)
{
    WsChan &w = StrymWsChan(n);
    if ((w.open & 1) && !(w.closeRequested & 1)) {
        uint8_t idx = w.bufIndex[0];
        uint32_t received = idx < STRYM_BUF_COUNT ? StrymGetTables().bufs[idx].received : 0;
        uint8_t msg[WS_META_RECEIVED_LEN] = {WS_META_RECEIVED, 0};
        putLe32(msg + 2, received);
        if (!sendMeta(n, msg, sizeof msg))
            return;
    }
    w.wsState = WS_ST_READY;
}

void sendError(int n)
{
    WsChan &w = StrymWsChan(n);
    uint8_t msg[WS_META_ERROR_LEN] = {WS_META_ERROR, 0};
    putLe16(msg + 2, w.errorCode);
    if (!sendMeta(n, msg, sizeof msg))
        return;
    w.wsState = WS_ST_DEAD;
}

void stateActions(int n)
{
    switch (StrymWsChan(n).wsState) {
    case WS_ST_ANNOUNCE:
        announce(n);
        break;
    case WS_ST_OK_ADMIN:
    case WS_ST_OK_USER:
    case WS_ST_OK_CALLBACK:
    case WS_ST_OK_OPEN:
        answerAuth(n);
        break;
    case WS_ST_COUNT_DUE:
        sendReceiveCount(n);
        if (StrymWsChan(n).wsState == WS_ST_READY)
            sendStreamEnds(n);
        break;
    case WS_ST_READY:
        sendStreamEnds(n);
        break;
    case WS_ST_ERROR_DUE:
        sendError(n);
        break;
    default:
        break;
    }
}

// ---- authentication

void fail(WsChan &w, uint16_t code)
{
    w.errorCode = code;
    w.wsState = WS_ST_ERROR_DUE;
}

bool signedWith(const uint8_t *msg, uint32_t hubNonce, const uint8_t *ha1)
{
    return ha1 && (le16(msg + 2) & WS_AUTH_SIGNED) && qHubAuthSignature(hubNonce, ha1, msg + 8, nullptr) == 1;
}

// A 28-byte META message in the state waiting for it.
void authenticate(int n, const uint8_t *msg)
{
    WsChan &w = StrymWsChan(n);
    if (msg[0] != WS_META_AUTH || msg[1] > WS_META_VERSION) {
        fail(w, WS_ERR_BAD_AUTH);
        return;
    }
    w.peerVersion = msg[1];
    uint32_t hubNonce = w.nonce;
    uint32_t peerNonce = le32(msg + 4);
    const uint8_t *admin = HttpAuthAdminHa1();
    const uint8_t *user = HttpAuthUserHa1();
    if (admin) {
        if (signedWith(msg, hubNonce, admin)) {
            w.nonce = peerNonce;
            w.wsState = WS_ST_OK_ADMIN;
            w.wsFlags |= WS_F_ADMIN;
            return;
        }
        w.wsFlags &= uint8_t(~WS_F_ADMIN);
    } else {
        w.wsFlags |= WS_F_ADMIN;
    }
    if (user && signedWith(msg, hubNonce, user)) {
        w.nonce = peerNonce;
        w.wsState = WS_ST_OK_USER;
        return;
    }
    const uint8_t *cb = callbackHa1.load();
    if (isClient(n) && cb) {
        if (signedWith(msg, hubNonce, cb)) {
            w.nonce = peerNonce;
            w.wsState = WS_ST_OK_CALLBACK;
        } else {
            fail(w, WS_ERR_UNAUTHORIZED);
        }
        return;
    }
    if (!user) {
        w.nonce = peerNonce;
        w.wsState = WS_ST_OK_OPEN;
    } else {
        fail(w, WS_ERR_UNAUTHORIZED);
    }
}

// ---- frames

enum FrameResult { FRAME_CONSUMED, FRAME_WAIT };

// A frame that waits is looked at again at every pump: its reason is
// logged once, not at each look.
enum WaitReason : uint8_t { WAIT_NONE, WAIT_SLOT, WAIT_BUF, WAIT_PREVIOUS };
uint8_t waitLogged[NIC_CHAN_COUNT];

// Whether a wait for this reason is new on channel n (and is to be logged).
bool waitIsNew(int n, WaitReason why)
{
    if (waitLogged[n] == why)
        return false;
    waitLogged[n] = why;
    return true;
}

// Opens tcpchan t for a new exchange: false (the frame waits) when no
// request slot or no buffer is free.
bool openTcpchan(int n, int t)
{
    WsChan &w = StrymWsChan(n);
    StrymHandle h = StrymMake(n, t, STRYM_KIND_DATA);
    if (!ReqSlotAvailable(h)) {
        if (waitIsNew(n, WAIT_SLOT))
            LogPrintf("WS: no more accept slot from tcpchan %d\n", t);
        return false;
    }
    StrymBufRelease(h);
    if (StrymBufsExhausted()) {
        if (waitIsNew(n, WAIT_BUF))
            LogPrintf("WS: no more strym buff for tcpchan %d\n", t);
        return false;
    }
    uint8_t bit = uint8_t(1u << t);
    uint8_t keep = uint8_t(~bit);
    w.closeRequested &= keep;
    w.closeSent &= keep;
    w.peerClosed &= keep;
    w.open |= bit;
    StrymBufAttach(h);
    ReqAlloc(h);
    return true;
}

// A data frame's payload after its stream-header byte, of type 1, 2 or 9
// for tcpchan t.
FrameResult tcpData(int n, int t, int type, const uint8_t *data, uint16_t len)
{
    WsChan &w = StrymWsChan(n);
    uint8_t bit = uint8_t(1u << t);
    if (w.open & bit) {
        if (w.peerClosed & bit) {
            if (waitIsNew(n, WAIT_PREVIOUS))
                LogPrintf("WS: Cannot accept tcpchan %d, prev request not completed\n", t);
            return FRAME_WAIT;
        }
        if (pendingAck(w, t))
            return FRAME_WAIT;
    } else if (!openTcpchan(n, t)) {
        return FRAME_WAIT;
    }
    uint8_t ackByte = 0;
    if (type == WS_TYPE_TCP_ASYNCCLOSE && len > 0) {
        ackByte = data[len - 1];
        len--;
    }
    uint8_t idx = w.bufIndex[t];
    if (idx >= STRYM_BUF_COUNT) {
        if (len > 0)
            LogPrintf("[WS%d:drop %d data bytes]\n", t, int(len));
    } else {
        StrymBuf &b = StrymGetTables().bufs[idx];
        if (qFifoFreeSpace(&b.fifo) < len)
            return FRAME_WAIT;
        uint32_t before = b.received;
        b.received += len;
        if (((before ^ b.received) & WS_RECEIVED_STEP) && t == 0 && w.peerVersion >= 2 && w.wsState == WS_ST_READY)
            w.wsState = WS_ST_COUNT_DUE;
        if (len > 0)
            qFifoPut(&b.fifo, data, len);
    }
    StrymHandle h = StrymMake(n, t, STRYM_KIND_DATA);
    if (type == WS_TYPE_TCP_ASYNCCLOSE) {
        if (ackByte) {
            w.ack[t] = ackByte;
            // The hub's end went out before the id came: a second end frame
            // returns it, so that the peer's exchange completes.
            w.closeSent &= uint8_t(~bit);
        } else {
            w.peerClosed |= bit; // an end without an id is a plain end
        }
        WsSendStreamEnd(h);
    } else if (type == WS_TYPE_TCP_CLOSE) {
        // The peer has ended its direction; the reply still goes out (its
        // client reads on until the hub's end).
        w.peerClosed |= bit;
        WsSendStreamEnd(h);
    }
    return FRAME_CONSUMED;
}

// Answers a close (status 1000) or ends on an oversized frame (1009), and
// stops reading: true when sent, false when there is no room yet.
bool sendClose(int n, uint16_t status)
{
    if (NicChanTxFree(n) < WS_CLOSE_ROOM)
        return false;
    uint8_t code[2] = {uint8_t(status >> 8), uint8_t(status)};
    writeRawFrame(n, WS_OP_CLOSE, code, 2);
    NicChanFlush(n);
    StrymWsChan(n).wsFlags |= WS_F_CLOSING;
    return true;
}

// The stream-header byte and the type of a binary or continuation frame,
// and what the fragment flag becomes once it is consumed. False: the frame
// is dropped.
struct DataView {
    uint8_t header;
    int type;
    const uint8_t *data;
    uint16_t len;
    bool fragmentAfter;
    uint8_t fragHeaderAfter;
};

bool viewData(const WsChan &w, uint8_t opcode, const uint8_t *payload, uint16_t len, DataView *v)
{
    bool inFragment = w.wsFlags & WS_F_FRAGMENT;
    bool final = opcode & 0x80;
    v->fragmentAfter = inFragment;
    v->fragHeaderAfter = w.fragHeader;
    if ((opcode & 0x0F) == 0) {
        // A continuation carries no stream-header byte of its own.
        v->header = w.fragHeader;
        v->data = payload;
        v->len = len;
        v->fragmentAfter = !final;
        v->type = v->header >> 3;
        if (!final && v->type == WS_TYPE_TCP_CLOSE)
            v->type = WS_TYPE_TCP_DATA;
        return true;
    }
    if (len == 0)
        return false;
    v->header = payload[0];
    v->data = payload + 1;
    v->len = uint16_t(len - 1);
    v->type = v->header >> 3;
    if (!final) {
        if (v->type == WS_TYPE_META)
            return false;
        v->fragmentAfter = true;
        v->fragHeaderAfter = v->header;
        if (v->type == WS_TYPE_TCP_CLOSE)
            v->type = WS_TYPE_TCP_DATA;
    }
    return true;
}

bool authAnswerDue(uint8_t state)
{
    return state == WS_ST_OK_ADMIN || state == WS_ST_OK_USER || state == WS_ST_OK_CALLBACK || state == WS_ST_OK_OPEN;
}

FrameResult dataFrame(int n, uint8_t opcode, const uint8_t *payload, uint16_t len)
{
    WsChan &w = StrymWsChan(n);
    DataView v;
    if (!viewData(w, opcode, payload, len, &v))
        return FRAME_CONSUMED;
    FrameResult r = FRAME_CONSUMED;
    int t = v.header & 7;
    if (w.wsState >= WS_ST_ERROR_DUE) {
        // Refused: nothing more happens on the connection.
    } else if (v.type == WS_TYPE_META) {
        if (w.wsState == WS_ST_WAIT_AUTH && v.len == WS_META_AUTH_LEN)
            authenticate(n, v.data);
    } else if ((v.type == WS_TYPE_TCP_DATA || v.type == WS_TYPE_TCP_CLOSE || v.type == WS_TYPE_TCP_ASYNCCLOSE) &&
               t < 4) {
        // A request right behind the authentication waits for the hub's
        // answer to it: until then the nonce word holds the peer's nonce
        // that the answer signs, which the request's acknowledgement byte
        // would overwrite (and the answer would then wipe that byte).
        r = authAnswerDue(w.wsState) ? FRAME_WAIT : tcpData(n, t, v.type, v.data, v.len);
    }
    if (r == FRAME_CONSUMED) {
        if (v.fragmentAfter)
            w.wsFlags |= WS_F_FRAGMENT;
        else
            w.wsFlags &= uint8_t(~WS_F_FRAGMENT);
        w.fragHeader = v.fragHeaderAfter;
    }
    return r;
}

// Reads every complete frame the channel's receive FIFO holds.
void readFrames(int n)
{
    while (!isClosing(n)) {
        uint16_t avail = NicChanRxAvail(n);
        if (avail < 2)
            return;
        uint8_t head[WS_HEAD_PEEK];
        uint16_t got = NicChanPeek(n, head, uint16_t(avail < WS_HEAD_PEEK ? avail : WS_HEAD_PEEK), 0);
        uint16_t len = head[1] & 0x7F;
        bool masked = head[1] & WS_LEN_MASKED;
        if (len > WS_MAX_PAYLOAD) {
            // Longer frames are not supported: their rest would read as
            // frames, so the connection ends with "message too big".
            if (sendClose(n, WS_CLOSE_TOO_BIG))
                NicChanRead(n, nullptr, 0xFFFF);
            return;
        }
        uint16_t headLen = masked ? 6 : 2;
        if (avail < headLen + len || got < headLen)
            return;
        uint8_t frame[WS_WIRE_MAX];
        NicChanPeek(n, frame, uint16_t(headLen + len), 0);
        uint8_t *payload = frame + headLen;
        if (masked)
            WsMask(payload, len, frame + 2);
        uint8_t opcode = head[0];
        bool inFragment = StrymWsChan(n).wsFlags & WS_F_FRAGMENT;
        FrameResult r = FRAME_CONSUMED;
        if (opcode == WS_OP_BINARY_FINAL || opcode == WS_OP_BINARY_FIRST || (inFragment && (opcode & 0x7F) == 0)) {
            r = dataFrame(n, opcode, payload, len);
        } else if (opcode == WS_OP_CLOSE && closeSent(n)) {
            // The answer to the hub's own close: the handshake is over.
            StrymWsChan(n).wsFlags |= WS_F_CLOSING;
        } else if (closeSent(n)) {
            // Nothing more is taken after the hub's close.
        } else if (opcode == WS_OP_CLOSE) {
            if (!sendClose(n, WS_CLOSE_NORMAL))
                return;
        } else if (opcode == WS_OP_PING) {
            // Keep-alive of standard clients: the pong carries the ping's
            // payload.
            if (NicChanTxFree(n) < headLen + len + 4)
                return;
            writeRawFrame(n, WS_OP_PONG, payload, len);
            NicChanFlush(n);
        } else if (opcode != WS_OP_PONG) {
            LogPrintf("WS:%02X%02X\n", head[0], head[1]);
        }
        if (r == FRAME_WAIT)
            return;
        waitLogged[n] = WAIT_NONE;
        NicChanRead(n, nullptr, uint16_t(headLen + len));
    }
}

void pump(StrymHandle h)
{
    StrymLockGuard guard;
    int n = StrymChannel(h);
    if (!isWs(n))
        return;
    if (!isClosing(n) && !closeSent(n))
        stateActions(n);
    readFrames(n);
    // What the frames made due (an authentication answer, a receive count,
    // an end frame) goes out now rather than at the next turn.
    if (!isClosing(n) && !closeSent(n)) {
        bool answering = authAnswerDue(StrymWsChan(n).wsState);
        stateActions(n);
        // The frames that waited for that answer are taken now.
        if (answering && WsEstablished(n)) {
            readFrames(n);
            if (!isClosing(n) && !closeSent(n))
                stateActions(n);
        }
    }
}

void flushFrame(StrymHandle h) { flushIfOwned(h); }

const StrymWsOps WS_OPS = {
    pump, txFree, write, flushFrame, flushChannelFrame, closeSub, WsEstablished, WsGetRights,
};

} // namespace

void WsInstall() { StrymSetWsOps(&WS_OPS); }
