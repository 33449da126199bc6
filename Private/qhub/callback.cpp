// The callback engine's record, scheduler, connection handling, error path
// and the dispatch of callbackStep. The HTTP and WebSocket exchange states
// are in cbhttp.cpp; the bodies are built by the installed encoders.
#include "qhub/callback.h"

#include "httpsupport/httpreq.h"
#include "oslib/hub_limits.h"
#include "oslib/hublog.h"
#include "oslib/nic_os.h"
#include "platform/os_clock.h"
#include "qhttpsrv/websock.h"
#include "qhub/cbhttp.h"
#include "qhub/cbring.h"
#include "qhub/cbstate.h"
#include "qhub/lo0client.h"

#include <cctype>
#include <cstring>

CallbackState cbState;
CallbackBodyBuffer callbackBody;
CallbackReplyHooks callbackReplyHooks;
CallbackMqttHooks callbackMqttHooks;
std::atomic<uint32_t> callbackStateFlags{0};

namespace {

// The engine's state: written only by callbackSetState (and reset by
// callbackInit), read anywhere through callbackGetState. It starts as an
// engine at rest until callbackInit runs.
std::atomic<int> engineState{CB_START};

// When the last callback ran (callbackLastRunSec); hubInit, the engine and
// the test page write it from the main and the callback thread.
std::atomic<uint32_t> lastRunSec{0};

const CallbackEncoder *encoders[CB_ENCODING_COUNT];

// Requests of the main thread (test page), taken at the engine's next step.
std::atomic<int> abortRequested{0};
std::atomic<int> startRequested{0};

// The stored form of a plain secret that the main thread is to keep in the
// settings (so that the settings file has it after a restart).
struct StoredFormRequest {
    std::atomic<int> due;
    char user[CALLBACK_USER_SIZE];
    CredentialHash stored;
};
StoredFormRequest storedForm;
std::atomic<int> mqttEncodingDue{0};

// Why the last connection attempt failed ("" none; a refused certificate
// is said behind the error on the test page too), and the last reason the
// log said, for the settings it was said under: a refusal that stays the
// same is said once, not at every try 5 s apart. Callback thread only.
char connectReason[Q_ERRMSG_SIZE + CB_WORK_BUFFER_SIZE / 4 + 48];
bool certificateRefused;
char loggedReason[sizeof connectReason];
uint32_t loggedReasonTarget;

// The wait after refused credentials (callbackFailAuth): refusals in a
// row, when the next try may come (wall-clock seconds) and the settings it
// holds for (a change of URL, encoding or credentials ends it). refusedNow:
// the failing callback is such a refusal (the error step then says when
// the next try comes). Callback thread only.
struct AuthBackoff {
    uint32_t refusals;
    uint32_t retryAtSec;
    uint32_t targetSerial;
    bool refusedNow;
};
AuthBackoff authBackoff;

constexpr uint16_t METHOD_ROOM = 32;
constexpr uint16_t MQTT_CONNECT_ROOM = 64;

struct SchemeEntry {
    const char *prefix;
    uint16_t defaultPort;
    bool secure;
};
constexpr SchemeEntry SCHEMES[] = {
    {"http://", 80, false}, {"https://", 443, true}, {"ws://", 80, false},
    {"wss://", 443, true},  {"tcp://", 1883, false}, {"tcps://", 8883, true},
};
constexpr int SCHEME_COUNT = int(sizeof SCHEMES / sizeof SCHEMES[0]);

uint32_t nowMs() { return uint32_t(qTickMs()); }

int32_t sinceLastRun() { return int32_t(callbackNowSec() - lastRunSec.load()); }

bool stateIsExchange(int s) { return s >= CB_CONNECT && s <= CB_REPLY_COMMAND; }

void setNetFlag(uint8_t bit, bool on)
{
    if (on)
        NetState.flags.fetch_or(bit);
    else
        NetState.flags.fetch_and(uint8_t(~bit));
}

void takeSnapshot()
{
    CallbackSettings &c = cbState.cfg;
    {
        CallbackSettingsGuard guard;
        const NetworkPersist &p = networkAttrs.p;
        memcpy(c.url, p.callbackUrl, sizeof c.url);
        c.method = p.callbackMethod;
        c.encoding = p.callbackEncoding;
        memcpy(c.user, p.callbackUser, sizeof c.user);
        c.stored = p.callbackHash;
        memcpy(c.plainSecret, networkAttrs.callbackSecret, sizeof c.plainSecret);
        c.minDelaySec = networkAttrs.callbackMinDelaySec.load();
        c.maxDelaySec = networkAttrs.callbackMaxDelaySec.load();
        c.scheduleWord = p.scheduleWord2;
        c.maxDelayWord = uint16_t(p.scheduleWords01 >> 16);
        c.targetSerial = networkAttrs.callbackTargetSerial;
    }
    c.url[CALLBACK_URL_SIZE - 1] = 0;
    c.user[CALLBACK_USER_SIZE - 1] = 0;
    c.plainSecret[CALLBACK_SECRET_SIZE - 1] = 0;
    if (c.stored.length > 16)
        c.stored.length = 16;
    if (c.minDelaySec == 0)
        c.minDelaySec = 1;
    if (c.encoding >= CB_ENCODING_COUNT)
        c.encoding = CB_ENC_JSON;
    int scheme = callbackUrlSchemeOf(c.url);
    if (scheme == CB_SCHEME_TCP || scheme == CB_SCHEME_TCPS)
        c.encoding = CB_ENC_MQTT;
}

// A request slot of the HTTP server still holds channel n (a handed-over
// WebSocket connection): the slot closes it or lets it go. Under StrymLock.
bool slotHoldsChannel(int n)
{
    for (int i = HTTP_FIRST_TCP_SLOT; i < HTTP_SLOT_COUNT; i++) {
        StrymHandle a = httpReqs[i].handle.load();
        StrymHandle b = httpReqs[i].streamHandle.load();
        if ((a != STRYM_NONE && StrymChannel(a) == n) || (b != STRYM_NONE && StrymChannel(b) == n))
            return true;
    }
    return false;
}

// CB_WS_ACTIVE, the handed-over connection has ended: true when the engine is
// done with it. It closes the channel only once no request slot holds it:
// freeing it under a slot would leave the slot a number that a new
// connection may take.
bool endHandedOver()
{
    if (callbackOwnsChannel()) {
        StrymLockGuard guard;
        if (slotHoldsChannel(StrymChannel(cbState.channel)))
            return false;
    }
    callbackCloseChannel();
    return true;
}

// ---------------------------------------------------------------- WebSocket hand-over

// The meta handle of an upgraded connection waiting for its request slot
// (callbackPostHandOver), or STRYM_NONE.
std::atomic<StrymHandle> handOverDue{STRYM_NONE};

// Main thread: the hand-over the engine asked for. Under StrymLock and the
// record's lock, which the engine holds for every step in CB_WS_HANDOVER:
// it either still waits on that connection, or has left it (failed,
// aborted) and the post is dropped.
void takeHandOver()
{
    StrymHandle meta = handOverDue.load();
    if (meta == STRYM_NONE)
        return;
    StrymLockGuard sguard;
    qLockGuard guard(cbState.lock);
    if (callbackGetState() != CB_WS_HANDOVER || StrymChannel(cbState.channel) != StrymChannel(meta)) {
        handOverDue.store(STRYM_NONE);
        return;
    }
    if (!ReqSlotAvailable(meta))
        return; // the next turn tries again
    WsSetFlags(StrymChannel(meta), WS_F_WEBSOCKET | WS_F_CLIENT);
    if (ReqAlloc(meta) != 0)
        return;
    handOverDue.store(STRYM_NONE);
    cbState.channel = meta;
    cbState.wsCloseSentMs = 0;
    callbackSetState(CB_WS_ACTIVE);
    cbState.watcher = nullptr;
    callbackLogConnected();
}

// CB_WS_ACTIVE, the hub ends the connection (the URL was emptied or
// changed, the test page aborts): a close frame, then the server's answer
// is awaited (the WebSocket layer then marks the channel closing, and the
// prologue lets it go); a server that does not answer within
// WS_CLOSE_WAIT_MS is not waited for. True when the frame went out now.
bool closeHandedOver()
{
    if (!callbackOwnsChannel())
        return false;
    int n = StrymChannel(cbState.channel);
    if (cbState.wsCloseSentMs == 0) {
        WsCloseResult r = WsBeginClose(n);
        if (r == WS_CLOSE_NO_ROOM)
            return false; // again at the next step
        if (r == WS_CLOSE_NONE) {
            WsSetClosing(n); // no handshake to make: it ends now
            return true;
        }
        cbState.wsCloseSentMs = nowMs() | 1;
        return true;
    }
    if (nowMs() - cbState.wsCloseSentMs > WS_CLOSE_WAIT_MS)
        WsSetClosing(n);
    return false;
}

// ---------------------------------------------------------------- prologue

// Runs before the work of CB_JZON_PREPASS and of CB_MQTT_CONNACK to
// CB_REPLY_COMMAND.
void prologue(int *progress)
{
    int s = callbackGetState();
    StrymHandle h = cbState.channel;
    // A channel number that now carries another connection reads as closed,
    // and the engine leaves it alone.
    bool ours = callbackOwnsChannel();
    bool open = false;
    uint16_t avail = 0;
    if (ours) {
        StrymLockGuard guard;
        open = StrymIsOpen(h) != 0;
        if (!open)
            avail = StrymRxAvail(StrymMake(StrymChannel(h), 0, STRYM_KIND_PLAIN));
    }
    if (s == CB_JZON_PREPASS)
        open = true; // no connection yet: only the abort checks apply
    if (!open) {
        if (s == CB_WS_ACTIVE) {
            if (endHandedOver()) {
                *progress = 1;
                callbackSetState(CB_IDLE);
            }
            return;
        }
        if (s != CB_REPLY_COMMAND && avail == 0) {
            *progress = 1;
            if (s == CB_MQTT_PUBLISH || s == CB_REPLY_BODY || s == CB_REPLY_CHUNKED) {
                callbackCloseChannel();
                callbackSetState(CB_IDLE);
            } else {
                callbackFail("closed by server", false);
            }
            return;
        }
    }
    bool abort = abortRequested.exchange(0) != 0;
    if (s == CB_WS_ACTIVE && cbState.wsCloseSentMs != 0) {
        // Ending already: the server's answer is awaited.
        closeHandedOver();
        return;
    }
    if (cbState.cfg.url[0] == 0 || abort) {
        cbState.errorText = "user abort";
        cbState.workBuffer[0] = 0;
        *progress = 1;
        if (s == CB_WS_ACTIVE)
            closeHandedOver();
        else
            callbackSetState(CB_ERROR);
    }
}

// A broker connection lasts until the broker ends it, its keep-alive
// holding it up, and a handed-over WebSocket connection until the server
// ends it: one started for a URL, encoding or credentials changed since is
// ended here, without an error, and the next callback (after the minimum
// delay) goes where the settings now say. An emptied URL is left to the
// prologue ("user abort"). True when the step has nothing more to do.
bool endOutdatedConnection()
{
    if (cbState.cfg.targetSerial == cbState.startTargetSerial || cbState.cfg.url[0] == 0)
        return false;
    int s = callbackGetState();
    if (s == CB_WS_ACTIVE) {
        // The HTTP server owns it: once the close is answered it reads as
        // closed, and the prologue lets it go once no request slot holds it.
        closeHandedOver();
        callbackStateFlags.fetch_or(CBF_PENDING);
        return false;
    }
    if (s != CB_MQTT_CONNECT && s != CB_MQTT_CONNACK && s != CB_MQTT_PUBLISH)
        return false;
    callbackCloseChannel();
    callbackStateFlags.fetch_or(CBF_PENDING);
    callbackSetState(CB_IDLE);
    return true;
}

// ---------------------------------------------------------------- scheduler and start

// A start asked by the test page: its watcher takes over, the callback is
// due now.
bool takeStartRequest()
{
    if (!startRequested.exchange(0))
        return false;
    callbackStateFlags.fetch_and(~uint32_t(CBF_TEST));
    callbackStateFlags.fetch_or(CBF_PENDING);
    callbackAlignLastRun(cbState.cfg.maxDelaySec);
    return true;
}

void takePendingWatcher()
{
    qLockGuard guard(cbState.lock);
    cbState.watcher = cbState.pendingWatcher;
    cbState.watcherWantsSent = cbState.pendingWantsSent;
    cbState.pendingWatcher = nullptr;
    cbState.pendingWantsSent = 0;
}

// The watcher of the callback that ended is let go; a page waiting for the
// next callback keeps its place until that one starts.
void releaseEndedWatcher()
{
    qLockGuard guard(cbState.lock);
    if (!cbState.watcher)
        return;
    cbState.watcher = nullptr;
    // The page ends at the main loop's next turn: now, not a wait later.
    NicWakeMainThread();
}

// True while the wait after refused credentials lasts. Changed settings end
// it: the user may have mended them.
bool authBackoffHolds()
{
    AuthBackoff &b = authBackoff;
    if (b.refusals == 0)
        return false;
    if (b.targetSerial != cbState.cfg.targetSerial) {
        b.refusals = 0;
        return false;
    }
    return int32_t(callbackNowSec() - b.retryAtSec) < 0;
}

// The error step of a refusal: the next wait, said once in the log.
void noteAuthRefused()
{
    AuthBackoff &b = authBackoff;
    b.refusedNow = false;
    if (b.targetSerial != cbState.cfg.targetSerial)
        b.refusals = 0;
    if (b.refusals < 0xFFFF)
        b.refusals++;
    b.targetSerial = cbState.cfg.targetSerial;
    uint32_t wait = callbackAuthBackoffSec(b.refusals, cbState.cfg.minDelaySec, cbState.cfg.maxDelaySec);
    b.retryAtSec = callbackNowSec() + wait;
    LogTimeOfDay();
    LogPrintf("Callback: %s refused the credentials; next try in %u s, unless they are changed\n",
              cbState.connectedHost[0] ? cbState.connectedHost : "the server", unsigned(wait));
}

// CB_IDLE: true when the engine moved on to CB_START.
bool stepIdle()
{
    releaseEndedWatcher();
    if (takeStartRequest()) {
        takePendingWatcher();
        callbackStateFlags.fetch_and(~uint32_t(CBF_ERROR));
        cbState.authRetries = 0;
        callbackSetState(CB_START);
        return true;
    }
    if (authBackoffHolds())
        return false;
    uint32_t flags = callbackStateFlags.load();
    if (flags & CBF_ERROR) {
        if (sinceLastRun() < int32_t(ERROR_RETRY_SEC))
            return false;
        callbackStateFlags.fetch_and(~uint32_t(CBF_ERROR));
        callbackStateFlags.fetch_or(CBF_PENDING);
    } else if (sinceLastRun() < int32_t(cbState.cfg.minDelaySec)) {
        return false;
    }
    takePendingWatcher();
    cbState.authRetries = 0;
    callbackSetState(CB_START);
    return true;
}

bool callbackDue()
{
    uint32_t flags = callbackStateFlags.load();
    if ((flags & CBF_PENDING) && !(flags & CBF_TEST))
        return true;
    return sinceLastRun() > int32_t(cbState.cfg.maxDelaySec);
}

bool schemeIsMqtt(int scheme) { return scheme == CB_SCHEME_TCP || scheme == CB_SCHEME_TCPS; }

// The encoder a callback of this scheme and encoding needs; null (with
// *needed false) when it needs none: MQTT to a broker, and an API encoding
// over WebSocket (no body is sent). MQTT stays stored when only the URL
// moves from a broker to another scheme: no request carries it, so such a
// callback needs an encoder it cannot have, and fails before it connects
// rather than after half a request.
const CallbackEncoder *encoderFor(int scheme, int encoding, bool *needed)
{
    *needed = true;
    if (encoding == CB_ENC_MQTT) {
        *needed = !schemeIsMqtt(scheme);
        return nullptr;
    }
    const CallbackEncoder *e = encoders[encoding];
    if ((scheme == CB_SCHEME_WS || scheme == CB_SCHEME_WSS) && callbackIsApiEncoding(encoding))
        *needed = false;
    return e;
}

// Why a callback of this scheme cannot use the stored encoding, and the
// one that fits: the encoding stays as the user (or a broker URL) left it
// until the user sets it again.
const char *misfitText(int scheme, int encoding)
{
    if (encoding != CB_ENC_MQTT)
        return "unsupported encoding";
    if (scheme == CB_SCHEME_WS || scheme == CB_SCHEME_WSS)
        return "unsupported encoding: MQTT needs a tcp:// or tcps:// URL; for this URL set the encoding "
               "to TESSA_API (or another one)";
    return "unsupported encoding: MQTT needs a tcp:// or tcps:// URL; for this URL set the encoding to "
           "JSON (or another one)";
}

void stepStart()
{
    if (takeStartRequest()) {
        takePendingWatcher();
        callbackStateFlags.fetch_and(~uint32_t(CBF_ERROR));
    } else if (callbackStateFlags.load() & CBF_ERROR) {
        // A settings change asked for a new try after the error wait: the
        // scheduler counts it from now.
        callbackSetState(CB_IDLE);
        return;
    }
    if (!callbackDue())
        return;
    int scheme = callbackUrlScheme();
    if (scheme == CB_SCHEME_NONE) {
        setNetFlag(NETSTATE_CALLBACK_CONFIGURED, false);
        return;
    }
    // The stored setting is the main thread's: it checks and changes it
    // under the settings lock (callbackMainTurn).
    if (schemeIsMqtt(scheme))
        mqttEncodingDue.store(1);
    setNetFlag(NETSTATE_CALLBACK_CONFIGURED, true);
    if (!callbackNetworkReady())
        return;
    cbState.scheme = scheme;
    int encoding = cbState.cfg.encoding;
    bool needed;
    const CallbackEncoder *enc = encoderFor(scheme, encoding, &needed);
    bool mqtt = encoding == CB_ENC_MQTT;
    if ((needed && !enc) || (mqtt && !callbackMqttHooks.connectStep)) {
        callbackStateFlags.fetch_and(~uint32_t(CBF_PENDING | CBF_TEST));
        callbackFail(misfitText(scheme, encoding), true);
        return;
    }
    if (enc && enc->build) {
        callbackStateFlags.fetch_and(~uint32_t(CBF_PENDING));
        callbackBody.length = 0;
        enc->build(&callbackBody, &cbState.cfg);
        if (callbackBody.length > CB_BODY_SIZE)
            callbackBody.length = CB_BODY_SIZE;
    }
    callbackStateFlags.fetch_and(~uint32_t(CBF_TEST));
    int prefix = callbackSchemePrefixLength(scheme);
    qStrCopyN(cbState.workBuffer, CB_WORK_BUFFER_SIZE, cbState.cfg.url + prefix, CB_WORK_BUFFER_SIZE - 1);
    cbState.stepTimer = nowMs();
    cbState.counter = 0;
    connectReason[0] = 0;
    cbState.redirects = 0;
    cbState.errorText = nullptr;
    cbState.startTargetSerial = cbState.cfg.targetSerial;
    if (enc && enc->needsPrepass && enc->prepassStep && enc->needsPrepass()) {
        cbState.itemIndex = 0;
        cbState.pos = 0;
        callbackSetState(CB_JZON_PREPASS);
    } else {
        callbackSetState(CB_CONNECT);
    }
}

// ---------------------------------------------------------------- connection

// Splits workBuffer "host[:port]/path": false when no '/' follows the host.
bool splitUrl()
{
    char *w = cbState.workBuffer;
    bool bracket = false;
    int colon = 0;
    int slash = -1;
    for (int i = 0; i < CB_WORK_BUFFER_SIZE - 1 && w[i]; i++) {
        char c = w[i];
        if (c == '[' && i == 0)
            bracket = true;
        else if (c == ']')
            bracket = false;
        else if (c == ':' && !bracket && colon == 0)
            colon = i;
        else if (c == '/') {
            slash = i;
            break;
        }
    }
    if (slash < 0)
        return false;
    if (colon > slash)
        colon = 0;
    cbState.pos = uint16_t(colon);
    cbState.pathPos = slash;
    w[slash] = 0;
    if (colon)
        w[colon] = 0;
    return true;
}

void restoreUrl()
{
    if (cbState.pos)
        cbState.workBuffer[cbState.pos] = ':';
    if (cbState.pathPos > 0 && cbState.workBuffer[cbState.pathPos] == 0)
        cbState.workBuffer[cbState.pathPos] = '/';
}

// A digest of the credentials as the user gave them (the plain secret when
// there is one, else the stored form): the stored form the engine makes of
// a plain secret leaves it as it was.
void credentialsDigest(uint8_t out[16])
{
    const CallbackSettings &c = cbState.cfg;
    qMd5Context md5;
    qMd5Start(&md5);
    qMd5Feed(&md5, c.user, strnlen(c.user, CALLBACK_USER_SIZE) + 1);
    if (c.plainSecret[0]) {
        qMd5Feed(&md5, "p", 1);
        qMd5Feed(&md5, c.plainSecret, strnlen(c.plainSecret, CALLBACK_SECRET_SIZE));
    } else {
        qMd5Feed(&md5, "s", 1);
        qMd5Feed(&md5, &c.stored, sizeof c.stored);
    }
    qMd5Finish(&md5, out);
    memset(&md5, 0, sizeof md5);
}

// Everything learnt from a challenge goes: the next request carries no
// credentials until a server asks for them.
void forgetAuth()
{
    cbState.authMode = CB_AUTH_NONE;
    memset(cbState.realm, 0, sizeof cbState.realm);
    memset(cbState.nonce, 0, sizeof cbState.nonce);
    memset(cbState.opaque, 0, sizeof cbState.opaque);
    cbState.hasOpaque = 0;
    cbState.digestCount = 0;
    cbState.authServer[0] = 0;
    memset(cbState.authCredentials, 0, sizeof cbState.authCredentials);
}

void chooseAuthMode()
{
    const CallbackSettings &c = cbState.cfg;
    if (callbackIsApiEncoding(c.encoding) && strcmp(c.user, "md5") == 0 && c.stored.length == 16) {
        cbState.authMode = CB_AUTH_SIGNATURE;
        qMd5Start(&cbState.signContext);
        return;
    }
    if (cbState.authMode == CB_AUTH_SIGNATURE)
        cbState.authMode = CB_AUTH_NONE;
    if (c.user[0] == 0) {
        forgetAuth();
        return;
    }
    // A challenge answered once is answered again on the next connection,
    // but only to the server that asked and with the credentials that
    // answered it.
    uint8_t digest[16];
    credentialsDigest(digest);
    bool same = strcmp(cbState.authServer, cbState.connectServer) == 0 &&
                memcmp(digest, cbState.authCredentials, sizeof digest) == 0;
    memset(digest, 0, sizeof digest);
    if (!same)
        forgetAuth();
}

// "<scheme>://<host>:<port>" of a connection: the host in lower case (names
// are compared without case), the port as connected to.
void noteConnectServer(int scheme, const char *host, uint16_t port)
{
    char lower[CB_SERVER_KEY_SIZE];
    size_t n = 0;
    for (; host[n] && n < sizeof lower - 1; n++)
        lower[n] = char(tolower(uint8_t(host[n])));
    lower[n] = 0;
    qStrFormat(cbState.connectServer, sizeof cbState.connectServer, "%d://%s:%u", scheme, lower, unsigned(port));
}

// Says why connecting to host:port failed (err, the channel layer's text:
// the TLS wrapper's for a refused certificate), in the log once while it
// stays the same for the same settings, and behind the error on the test
// page.
void noteConnectReason(const char *host, uint16_t port, const char *err)
{
    // The wrapper ends each of its lines with '\n': one log line here.
    char text[Q_ERRMSG_SIZE];
    size_t k = 0;
    for (size_t i = 0; err[i] && k < sizeof text - 3; i++) {
        if (err[i] != '\n') {
            text[k++] = err[i];
        } else if (err[i + 1]) {
            text[k++] = ';';
            text[k++] = ' ';
        }
    }
    text[k] = 0;
    bool v6 = strchr(host, ':') != nullptr;
    const char *open = v6 ? "[" : "", *close = v6 ? "]" : "";
    certificateRefused = strncmp(text, "SSL:", 4) == 0;
    if (certificateRefused)
        qStrFormat(connectReason, sizeof connectReason, "the certificate of %s%s%s:%u was refused: %s", open, host,
                   close, unsigned(port), text);
    else
        qStrFormat(connectReason, sizeof connectReason, "connecting to %s%s%s:%u: %s", open, host, close,
                   unsigned(port), text);
    if (loggedReasonTarget == cbState.cfg.targetSerial && strcmp(loggedReason, connectReason) == 0)
        return;
    qStrCopy(loggedReason, sizeof loggedReason, connectReason);
    loggedReasonTarget = cbState.cfg.targetSerial;
    LogTimeOfDay();
    LogStr("Callback: ");
    LogText(connectReason, strlen(connectReason));
    LogStr("\n");
}

// When the first try of the present connection began: every address of
// every try counts against the connect time-out from it. Callback thread.
uint32_t connectBeganMs;

StrymHandle openChannel(const char *host, uint16_t port, bool secure)
{
    {
        StrymLockGuard guard;
        if (StrymBufsExhausted()) {
            LogStr("WS: no more strym buff for StrymConnect\n");
            return STRYM_NONE;
        }
    }
    // Connecting resolves the name and runs the TLS handshake: no lock held.
    char err[Q_ERRMSG_SIZE];
    uint32_t spent = nowMs() - connectBeganMs;
    uint32_t budget = spent < CONNECT_TIMEOUT_MS ? CONNECT_TIMEOUT_MS - spent : 1;
    int n = NicChanConnect(host, port, secure ? 1 : 0, err, budget);
    if (n >= 0 && err[0])
        noteConnectReason(host, port, err);
    if (n < 0)
        return STRYM_NONE;
    StrymLockGuard guard;
    StrymHandle h = StrymAlloc(n);
    if (h == STRYM_NONE)
        NicChanClose(n);
    return h;
}

void stepConnect()
{
    uint32_t wait = CONNECT_BACKOFF_BASE_MS + CONNECT_BACKOFF_STEP_MS * cbState.counter;
    if (nowMs() - cbState.stepTimer < wait)
        return;
    cbState.stepTimer = nowMs();
    if (cbState.counter == 0)
        connectBeganMs = cbState.stepTimer;
    int scheme = cbState.scheme;
    bool secure = scheme == CB_SCHEME_HTTPS || scheme == CB_SCHEME_WSS || scheme == CB_SCHEME_TCPS;
    // A broker listens on MQTT's own ports, not on HTTP's.
    uint16_t port = scheme >= 0 && scheme < SCHEME_COUNT ? SCHEMES[scheme].defaultPort : 80;
    if (!splitUrl()) {
        callbackFail("bad URL", false);
        return;
    }
    char *w = cbState.workBuffer;
    if (cbState.pos && w[cbState.pos + 1]) {
        uint32_t p = ParseUint(w + cbState.pos + 1);
        if (p > 0 && p <= 0xFFFF)
            port = uint16_t(p);
    }
    // The Host header keeps an IPv6 literal's brackets; the lookup does not.
    char host[CB_WORK_BUFFER_SIZE];
    const char *h = w;
    size_t len = strlen(w);
    if (w[0] == '[' && len >= 2 && w[len - 1] == ']') {
        h = w + 1;
        len -= 2;
    }
    memcpy(host, h, len);
    host[len] = 0;
    noteConnectServer(scheme, host, port);
    chooseAuthMode();
    cbState.authSent = 0;
    bool v6 = strchr(host, ':') != nullptr;
    qStrFormat(cbState.connectedHost, sizeof cbState.connectedHost, "%s%s%s:%u", v6 ? "[" : "", host, v6 ? "]" : "",
               unsigned(port));
    cbState.channel = openChannel(host, port, secure);
    cbState.channelSerial = cbState.channel == STRYM_NONE ? 0 : NicChanSerial(StrymChannel(cbState.channel));
    callbackSetState(CB_WAIT_CONNECT);
}

void stepWaitConnect()
{
    StrymHandle h = cbState.channel;
    int closed, open;
    {
        StrymLockGuard guard;
        closed = StrymIsClosed(h);
        open = StrymIsOpen(h);
    }
    if (h == STRYM_NONE || closed) {
        // counter counts the retries: the first try and four more.
        if (cbState.counter + 1 >= CONNECT_ATTEMPTS) {
            callbackFailConnect();
            return;
        }
        callbackCloseChannel();
        restoreUrl();
        cbState.stepTimer = nowMs();
        cbState.counter++;
        callbackSetState(CB_CONNECT);
        return;
    }
    // A refused, unanswered, unresolved or failed secure connection never
    // opens: waiting out the connect time-out would only keep the failure
    // (and a watching test page) back for 20 s.
    if (!open && callbackOwnsChannel() && NicChanConnectFailed(StrymChannel(h))) {
        callbackFailConnect();
        return;
    }
    if (open) {
        // A refusal that comes back after this is news again.
        loggedReason[0] = 0;
        callbackStateFlags.fetch_and(~uint32_t(CBF_WS_ACCEPT_OK));
        cbState.counter = 0;
        callbackSetState(schemeIsMqtt(cbState.scheme) ? CB_MQTT_CONNECT : CB_HTTP_METHOD);
        return;
    }
    if (nowMs() - cbState.stepTimer > CONNECT_TIMEOUT_MS)
        callbackFailConnect();
}

// CB_MQTT_CONNECT and CB_HTTP_METHOD: room to write on the new connection;
// false while there is none (after 20000 ms "failed to connect"). A
// connection the server closed or reset after accepting it ends the
// callback at once: no request can go out on it, and waiting for room would
// only run out the time-out.
bool roomToStart(uint16_t need)
{
    bool open;
    uint16_t room = 0;
    {
        StrymLockGuard guard;
        open = StrymIsOpen(cbState.channel) != 0;
        if (open)
            room = StrymTxFree(cbState.channel);
    }
    if (!open) {
        callbackFail("closed by server", false);
        return false;
    }
    if (room < need) {
        if (nowMs() - cbState.stepTimer > CONNECT_TIMEOUT_MS)
            callbackFailConnect();
        return false;
    }
    return true;
}

// The stored setting as a method: a value the setting cannot hold (a
// settings file edited by hand) is sent as POST, as it always was.
CallbackMethod methodOf(uint8_t setting)
{
    return setting == CB_METHOD_GET ? CB_METHOD_GET : setting == CB_METHOD_PUT ? CB_METHOD_PUT : CB_METHOD_POST;
}

// CB_HTTP_METHOD: the method and a blank; true when CB_HTTP_TARGET follows
// in this step.
bool stepMethod()
{
    if (!roomToStart(METHOD_ROOM))
        return false;
    callbackLogConnected();
    restoreUrl();
    callbackSetState(CB_HTTP_TARGET);
    cbState.stepTimer = nowMs();
    CallbackMethod method = methodOf(cbState.cfg.method);
    // The streamed encodings always carry a body: GET is sent as POST.
    if (callbackIsApiEncoding(cbState.cfg.encoding) && method == CB_METHOD_GET)
        method = CB_METHOD_POST;
    // An upgrade is a GET, or no WebSocket server takes it.
    bool ws = cbState.scheme == CB_SCHEME_WS || cbState.scheme == CB_SCHEME_WSS;
    if (ws && callbackIsApiEncoding(cbState.cfg.encoding))
        method = CB_METHOD_GET;
    cbState.method = method;
    cbState.methodText = method == CB_METHOD_GET ? "GET" : method == CB_METHOD_PUT ? "PUT" : "POST";
    bodyWriteText(cbState.methodText);
    bodyWrite(" ", 1);
    return true;
}

// CB_MQTT_CONNECT: MQTT CONNECT once the channel is writable (same connect rule).
int stepMqttConnect()
{
    if (!roomToStart(MQTT_CONNECT_ROOM))
        return 0;
    return callbackMqttHooks.connectStep();
}

// ---------------------------------------------------------------- error

void stepError()
{
    if (cbState.errorText) {
        cbHttpFlushSent();
        LogTimeOfDay();
        LogStr("Callback: ");
        LogText(cbState.errorText, strlen(cbState.errorText));
        bool watching;
        {
            qLockGuard guard(cbState.lock);
            watching = cbState.watcher != nullptr;
        }
        if (cbState.workBuffer[0] == 0 && callbackOwnsChannel()) {
            uint16_t max = watching ? CB_WORK_BUFFER_SIZE - 1 : 32;
            StrymLockGuard guard;
            uint16_t n =
                StrymRead(StrymMake(StrymChannel(cbState.channel), 0, STRYM_KIND_PLAIN), cbState.workBuffer, max);
            cbState.workBuffer[n] = 0;
        }
        cbState.workBuffer[CB_WORK_BUFFER_SIZE - 1] = 0;
        if (cbState.workBuffer[0]) {
            // What the server sent is shown without its line ends, so that
            // one error stays one log line.
            char shown[CB_WORK_BUFFER_SIZE];
            size_t k = 0;
            for (size_t i = 0; cbState.workBuffer[i] && k < sizeof shown - 1; i++) {
                unsigned char c = uint8_t(cbState.workBuffer[i]);
                shown[k++] = (c < 0x20 || c == 0x7F) ? ' ' : char(c);
            }
            shown[k] = 0;
            LogPrintf("%c[%s]", ' ', shown);
        }
        LogStr("\n");
        if (authBackoff.refusedNow)
            noteAuthRefused();
        StrymLockGuard sguard;
        qLockGuard guard(cbState.lock);
        if (HttpReq *w = cbState.watcher) {
            char line[CB_WORK_BUFFER_SIZE];
            qStrFormat(line, sizeof line, "\r\nERROR: %s\r\n", cbState.errorText);
            callbackWatcherPut(line, uint16_t(strlen(line)));
            if (cbState.workBuffer[0])
                callbackWatcherPut(cbState.workBuffer, uint16_t(strlen(cbState.workBuffer)));
            if (connectReason[0] && certificateRefused) {
                qStrFormat(line, sizeof line, "\r\n%s", connectReason);
                callbackWatcherPut(line, uint16_t(strlen(line)));
            }
            (void)w;
        }
    }
    connectReason[0] = 0;
    certificateRefused = false;
    callbackCloseChannel();
    // Whatever the encoding: a reply command's request may hold lo0 too,
    // and a callback that ended in it must not leave lo0 busy for ever.
    lo0Close();
    // A body that failed while it was measured leaves nothing counted for
    // the next callback, whatever its encoding.
    callbackStateFlags.fetch_and(~uint32_t(CBF_MEASURE | CBF_API_STRING | CBF_API_BASE64));
    callbackStateFlags.fetch_or(CBF_PENDING);
    cbState.errorText = nullptr;
    callbackSetState(CB_IDLE);
}

// ---------------------------------------------------------------- dispatch

int runState(int *progress)
{
    switch (callbackGetState()) {
    case CB_START:
        stepStart();
        break;
    case CB_JZON_PREPASS: {
        const CallbackEncoder *e = encoders[cbState.cfg.encoding];
        if (e && e->prepassStep)
            *progress |= e->prepassStep();
        else
            callbackSetState(CB_CONNECT);
        break;
    }
    case CB_CONNECT:
        stepConnect();
        break;
    case CB_WAIT_CONNECT:
        stepWaitConnect();
        break;
    case CB_MQTT_CONNECT:
        *progress |= stepMqttConnect();
        break;
    case CB_HTTP_METHOD:
        if (stepMethod())
            *progress |= cbHttpStep();
        break;
    case CB_MQTT_CONNACK:
        if (callbackMqttHooks.connackStep)
            *progress |= callbackMqttHooks.connackStep();
        break;
    case CB_MQTT_PUBLISH:
        if (callbackMqttHooks.publishStep) {
            int r = callbackMqttHooks.publishStep();
            if (r == CB_STEP_IDLE)
                return CB_STEP_IDLE;
            *progress |= r;
        }
        break;
    case CB_ERROR:
        stepError();
        break;
    case CB_IDLE:
        if (stepIdle())
            stepStart();
        break;
    default:
        *progress |= cbHttpStep();
        break;
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------- interface

void callbackInit()
{
    qLock lock = cbState.lock;
    memset(static_cast<void *>(&cbState), 0, sizeof cbState);
    connectReason[0] = 0;
    certificateRefused = false;
    loggedReason[0] = 0;
    loggedReasonTarget = 0;
    authBackoff = AuthBackoff{};
    cbState.lock = lock;
    if (!cbState.lock)
        qLockCreate(&cbState.lock);
    cbState.channel = STRYM_NONE;
    cbState.chunkRemaining = -1;
    cbState.bodyRemaining = -1;
    cbState.startTargetSerial = networkAttrs.callbackTargetSerial;
    callbackBody.length = 0;
    abortRequested = 0;
    startRequested = 0;
    storedForm.due = 0;
    mqttEncodingDue = 0;
    valueRingInit();
    notifyHooks.valueRingPush = valueRingNotifyPush;
    attrHooks.callbackMethodChanged = [] { callbackStateFlags.fetch_or(CBF_ERROR); };
    callbackStateFlags.store(0);
    // A reset, not a state change: lastRun is hubInit's to set.
    engineState.store(CB_IDLE);
    NicSetCallbackRunning(false);
}

namespace {

// One step of the engine from state start: 1 when it made progress.
int engineStep(int start)
{
    if (endOutdatedConnection())
        return 1;
    int progress = 0;
    if (start == CB_JZON_PREPASS || (start >= CB_MQTT_CONNACK && start <= CB_REPLY_COMMAND)) {
        prologue(&progress);
    } else if (start >= CB_CONNECT && start <= CB_HTTP_METHOD && abortRequested.exchange(0)) {
        callbackFail("user abort", false);
        progress = 1;
    }
    if (runState(&progress) == CB_STEP_IDLE)
        return 0;
    return callbackGetState() != start ? 1 : progress;
}

} // namespace

int callbackStep()
{
    takeSnapshot();
    int start = callbackGetState();
    if (start == CB_WS_HANDOVER) {
        // The main thread may be handing the connection over: a step that
        // fails or aborts it must not come in between.
        StrymLockGuard sguard;
        qLockGuard guard(cbState.lock);
        return engineStep(start);
    }
    return engineStep(start);
}

uint32_t callbackWaitMs()
{
    int s = callbackGetState();
    if (callbackStateIsActive(s))
        return SHORT_WAIT_MS;
    if (s == CB_CONNECT) {
        uint32_t wait = CONNECT_BACKOFF_BASE_MS + CONNECT_BACKOFF_STEP_MS * cbState.counter;
        uint32_t gone = nowMs() - cbState.stepTimer;
        if (gone < wait && wait - gone < LONG_WAIT_MS)
            return wait - gone;
    }
    return LONG_WAIT_MS;
}

void callbackAlignLastRun(uint32_t periodSec)
{
    const CallbackSettings &c = cbState.cfg;
    if (!(c.scheduleWord & 0x4000) || periodSec == 0)
        return;
    uint32_t offset = c.scheduleWord & 0x3FFF;
    if (c.maxDelayWord & 0x4000)
        offset *= 60;
    if (c.maxDelayWord & 0x8000)
        offset *= 3600;
    uint32_t last = lastRunSec.load();
    lastRunSec.store(offset + ((last - offset) / periodSec) * periodSec);
}

// Acquire: the main thread's hand-over writes the record's channel before
// it makes the state CB_WS_ACTIVE, and the engine reads that channel once
// it sees the new state.
int callbackGetState() { return engineState.load(std::memory_order_acquire); }

bool callbackStateIsActive(int state)
{
    return state == CB_JZON_PREPASS || state == CB_MQTT_CONNACK ||
           (state >= CB_HTTP_TARGET && state <= CB_REPLY_COMMAND);
}

void callbackSetState(int state)
{
    engineState.store(state);
    // lastRun is read only by the scheduler (CB_IDLE) and the due test
    // (CB_START): the states of an exchange leave it alone.
    if (state == CB_IDLE) {
        lastRunSec.store(callbackNowSec());
        callbackAlignLastRun(cbState.cfg.minDelaySec);
    } else if (state == CB_START) {
        callbackAlignLastRun(cbState.cfg.maxDelaySec);
    }
    NicSetCallbackRunning(state != CB_IDLE && state != CB_START);
}

int callbackUrlSchemeOf(const char *url)
{
    if (!url || !url[0])
        return CB_SCHEME_NONE;
    for (int i = 0; i < SCHEME_COUNT; i++)
        if (strncmp(url, SCHEMES[i].prefix, strlen(SCHEMES[i].prefix)) == 0)
            return i;
    return CB_SCHEME_BARE;
}

int callbackUrlScheme() { return callbackUrlSchemeOf(cbState.cfg.url); }

int callbackSchemePrefixLength(int scheme)
{
    return scheme >= 0 && scheme < SCHEME_COUNT ? int(strlen(SCHEMES[scheme].prefix)) : 0;
}

uint32_t callbackNowSec() { return uint32_t(osWallClockMs() / 1000); }

uint32_t callbackLastRunSec() { return lastRunSec.load(); }

void callbackSetLastRunSec(uint32_t sec) { lastRunSec.store(sec); }

bool callbackNetworkReady() { return NetStateReadiness() >= 3 && NetStateReadiness2() >= 3; }

bool callbackOwnsChannel()
{
    StrymHandle h = cbState.channel;
    return h != STRYM_NONE && cbState.channelSerial != 0 && NicChanSerial(StrymChannel(h)) == cbState.channelSerial;
}

void callbackCloseChannel()
{
    StrymHandle h = cbState.channel;
    uint32_t serial = cbState.channelSerial;
    cbState.channel = STRYM_NONE;
    cbState.channelSerial = 0;
    if (h == STRYM_NONE)
        return;
    int n = StrymChannel(h);
    StrymLockGuard guard;
    // Checked again under the channel's lock as it closes: between the two
    // the number may have passed to a new connection.
    if (NicChanSerial(n) != serial)
        return;
    StrymBufRelease(StrymMake(n, 0, STRYM_KIND_PLAIN));
    NicChanCloseSerial(n, serial);
}

void callbackFail(const char *text, bool setErrorFlag, bool clearWork)
{
    cbState.errorText = text;
    if (clearWork)
        cbState.workBuffer[0] = 0;
    if (setErrorFlag)
        callbackStateFlags.fetch_or(CBF_ERROR);
    callbackSetState(CB_ERROR);
}

void callbackFailAuth(const char *text, bool clearWork)
{
    authBackoff.refusedNow = true;
    callbackFail(text, false, clearWork);
}

void callbackAuthAccepted() { authBackoff.refusals = 0; }

uint32_t callbackAuthBackoffSec(uint32_t refusals, uint32_t minDelaySec, uint32_t maxDelaySec)
{
    uint64_t wait = minDelaySec > CB_AUTH_BACKOFF_FIRST_SEC ? minDelaySec : CB_AUTH_BACKOFF_FIRST_SEC;
    for (uint32_t i = 1; i < refusals && wait < maxDelaySec; i++)
        wait *= 2;
    uint32_t cap = maxDelaySec > minDelaySec ? maxDelaySec : minDelaySec;
    return wait < cap ? uint32_t(wait) : cap;
}

void callbackFailConnect()
{
    setNetFlag(NETSTATE_CALLBACK_CONNECTED, false);
    // workBuffer is kept: it holds the host (its port separator and path
    // cut off), which the error step logs and shows behind the text.
    callbackFail("failed to connect", true, false);
}

uint16_t callbackWatcherPut(const char *text, uint16_t len)
{
    // The stream lock first: the HTTP server holds it when it asks for
    // the watcher (start, abort, release).
    StrymLockGuard sguard;
    qLockGuard guard(cbState.lock);
    HttpReq *w = cbState.watcher;
    if (!w || len == 0)
        return 0;
    StrymHandle h = w->handle.load();
    if (h == STRYM_NONE || StrymTxFree(h) < len)
        return 0;
    StrymWrite(h, text, len);
    StrymFlush(h);
    return len;
}

bool callbackWatcherWantsSent()
{
    qLockGuard guard(cbState.lock);
    return cbState.watcher != nullptr && cbState.watcherWantsSent != 0;
}

uint16_t callbackWatcherRoom()
{
    StrymLockGuard sguard;
    qLockGuard guard(cbState.lock);
    HttpReq *w = cbState.watcher;
    if (!w)
        return 0xFFFF;
    StrymHandle h = w->handle.load();
    return h == STRYM_NONE ? 0 : StrymTxFree(h);
}

void callbackLogConnected()
{
    if (NetState.flags.load() & NETSTATE_CALLBACK_CONNECTED)
        return;
    LogTimeOfDay();
    LogStr("Callback connected\n");
    setNetFlag(NETSTATE_CALLBACK_CONNECTED, true);
}

void callbackSetEncoder(int encoding, const CallbackEncoder *encoder)
{
    if (encoding >= 0 && encoding < CB_ENCODING_COUNT)
        encoders[encoding] = encoder;
}

const CallbackEncoder *callbackGetEncoder(int encoding)
{
    return encoding >= 0 && encoding < CB_ENCODING_COUNT ? encoders[encoding] : nullptr;
}

// ---- test page (main thread)

int callbackStartWatched(HttpReq *req, bool sent)
{
    int s = callbackGetState();
    if (s != CB_START && s != CB_IDLE)
        return -1;
    char url[CALLBACK_URL_SIZE];
    {
        CallbackSettingsGuard guard;
        memcpy(url, networkAttrs.p.callbackUrl, sizeof url);
    }
    url[CALLBACK_URL_SIZE - 1] = 0;
    if (callbackUrlSchemeOf(url) == CB_SCHEME_NONE)
        return 1;
    if (!callbackNetworkReady())
        return 2;
    {
        qLockGuard guard(cbState.lock);
        cbState.pendingWatcher = req;
        cbState.pendingWantsSent = sent ? 1 : 0;
    }
    startRequested.store(1);
    NicWakeCallbackThread();
    return 0;
}

void callbackAbortFor(HttpReq *req, bool sent)
{
    {
        qLockGuard guard(cbState.lock);
        cbState.pendingWatcher = req;
        cbState.pendingWantsSent = sent ? 1 : 0;
    }
    if (stateIsExchange(callbackGetState())) {
        abortRequested.store(1);
        NicWakeCallbackThread();
    }
}

void callbackDeferTest()
{
    callbackStateFlags.fetch_or(CBF_TEST);
    lastRunSec.store(callbackNowSec() + uint32_t(TEST_DEFER_SEC) - networkAttrs.callbackMaxDelaySec.load());
}

void callbackReleaseWatcher(HttpReq *req)
{
    qLockGuard guard(cbState.lock);
    if (cbState.watcher == req)
        cbState.watcher = nullptr;
    if (cbState.pendingWatcher == req)
        cbState.pendingWatcher = nullptr;
}

int callbackIsWatching(const HttpReq *req)
{
    qLockGuard guard(cbState.lock);
    return (cbState.watcher == req || cbState.pendingWatcher == req) ? 1 : 0;
}

// ---- stored form of a plain secret

void callbackKeepStoredForm(const CredentialHash *stored)
{
    if (storedForm.due.load())
        return;
    memcpy(storedForm.user, cbState.cfg.user, sizeof storedForm.user);
    storedForm.stored = *stored;
    storedForm.due.store(1);
}

void callbackMainTurn()
{
    takeHandOver();
    if (mqttEncodingDue.exchange(0)) {
        CallbackSettingsGuard guard;
        if (networkAttrs.p.callbackEncoding != CB_ENC_MQTT)
            networkAttrs.p.callbackEncoding = CB_ENC_MQTT;
    }
    if (!storedForm.due.load())
        return;
    {
        CallbackSettingsGuard guard;
        NetworkPersist &p = networkAttrs.p;
        // Only for the credentials it was made from: a change since then wins.
        if (p.callbackHash.length == 0 && strncmp(p.callbackUser, storedForm.user, CALLBACK_USER_SIZE) == 0)
            p.callbackHash = storedForm.stored;
    }
    memset(&storedForm.stored, 0, sizeof storedForm.stored);
    storedForm.due.store(0);
}

// ---- writers of the record for the engine's modules (cbstate.h)

void callbackNoteProgress() { cbState.stepTimer = nowMs(); }

void callbackNoteReplyStatus()
{
    cbState.chunkRemaining = -1;
    cbState.bodyRemaining = -1;
    cbState.stepTimer = nowMs();
    cbState.replyTimer = cbState.stepTimer;
}

void callbackSetCounter(uint32_t value) { cbState.counter = value; }

void callbackCountMeasured(uint32_t n) { cbState.counter += n; }

void callbackCountSent(uint32_t n) { cbState.counter -= n; }

void callbackSetPos(uint16_t pos) { cbState.pos = pos; }

void callbackSetBodyStarted(bool started) { cbState.bodyStarted = started ? 1 : 0; }

void callbackSetAnnouncedLength(uint32_t length) { cbState.announcedLength = length; }

void callbackSetWsKey(const char *key, uint16_t length)
{
    uint16_t n = length < CB_WS_KEY_SIZE - 1 ? length : uint16_t(CB_WS_KEY_SIZE - 1);
    memcpy(cbState.wsKey, key, n);
    cbState.wsKey[n] = 0;
    cbState.wsKeyLength = n;
}

void callbackSetWork(const char *text, size_t n)
{
    if (n > CB_WORK_BUFFER_SIZE - 1)
        n = CB_WORK_BUFFER_SIZE - 1;
    memmove(cbState.workBuffer, text, n);
    cbState.workBuffer[n] = 0;
}

int callbackCountAuthReply()
{
    int before = cbState.authRetries;
    if (cbState.authRetries < 255)
        cbState.authRetries++;
    return before;
}

void callbackTakeChallenge(uint8_t mode, const char *realm, const char *nonce, const char *opaque)
{
    qStrCopyN(cbState.realm, CB_REALM_SIZE, realm, CB_REALM_SIZE - 1);
    if (mode != CB_AUTH_BASIC) {
        const char *nv = nonce ? nonce : "";
        // A new nonce starts its count again.
        if (strncmp(cbState.nonce, nv, CB_NONCE_SIZE - 1) != 0)
            cbState.digestCount = 0;
        qStrCopyN(cbState.nonce, CB_NONCE_SIZE, nv, CB_NONCE_SIZE - 1);
        cbState.hasOpaque = opaque ? 1 : 0;
        qStrCopyN(cbState.opaque, CB_OPAQUE_SIZE, opaque ? opaque : "", CB_OPAQUE_SIZE - 1);
    }
    cbState.authMode = mode;
    // Learnt from the server of this connection, for these credentials.
    qStrCopy(cbState.authServer, sizeof cbState.authServer, cbState.connectServer);
    credentialsDigest(cbState.authCredentials);
}

void callbackNoteAuthSent() { cbState.authSent = 1; }

void callbackSetDigestCount(uint32_t count) { cbState.digestCount = count; }

void callbackSignStart() { qMd5Start(&cbState.signContext); }

void callbackSignFeed(const void *data, size_t n) { qMd5Feed(&cbState.signContext, data, n); }

void callbackSignFinish() { qMd5Finish(&cbState.signContext, cbState.signDigest); }

int callbackCountRedirect()
{
    if (cbState.redirects < 255)
        cbState.redirects++;
    return cbState.redirects;
}

void callbackRedirectTo(const char *target)
{
    callbackSetWork(target, strnlen(target, CB_WORK_BUFFER_SIZE - 1));
    cbState.counter = 0;
    cbState.stepTimer = nowMs();
}

void callbackNoteChunked() { cbState.chunkRemaining = 0; }

void callbackNoteBodyLength(uint32_t length)
{
    cbState.bodyRemaining = int32_t(length > 0x7FFFFFFF ? 0x7FFFFFFF : length);
}

void callbackStartChunk(uint32_t size) { cbState.chunkRemaining = int32_t(size > 0x7FFFFFFF ? 0x7FFFFFFF : size); }

void callbackChunkConsumed(uint32_t n)
{
    if (cbState.chunkRemaining > 0)
        cbState.chunkRemaining -= int32_t(n);
    else if (cbState.chunkRemaining < 0 && cbState.bodyRemaining > 0)
        cbState.bodyRemaining -= int32_t(n) < cbState.bodyRemaining ? int32_t(n) : cbState.bodyRemaining;
}

void callbackSetForwardRemaining(uint32_t bytes) { cbState.forwardRemaining = bytes; }

void callbackSetItemIndex(uint16_t index) { cbState.itemIndex = index; }

void callbackSetItemKey(uint16_t key) { cbState.itemKey = key; }

int callbackOpenLo0(const char **error) { return lo0Open(&cbState.lo0Handle, error); }

void callbackDropChannel() { cbState.channel = STRYM_NONE; }

void callbackPostHandOver(StrymHandle meta)
{
    handOverDue.store(meta);
    NicWakeMainThread();
}

void callbackDropWatcher() { releaseEndedWatcher(); }
