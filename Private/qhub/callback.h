// The callback engine: pushes the hub's values to the server named by the
// network function's callbackUrl, on a schedule and on change, as an HTTP(S)
// request, a WebSocket connection that the server then drives as if it had
// connected to the hub, or (through the MQTT hooks below) as MQTT
// publications.
//
// One resumable state machine, callbackStep, run by the callback thread
// again and again while it reports progress; every step does a bounded
// amount of work and, apart from opening the connection, never blocks.
//
// Threads: callbackStep runs on the callback thread only. The main thread
// sets CBF_PENDING (value changes; the main loop then wakes the callback
// thread once for the new mark), reads the state (its
// wait times) and, through the functions marked "main thread" below, starts,
// aborts or watches a callback (the test page). The watcher fields are guarded by
// cbState.lock; lock order: StrymLock, then cbState.lock (the HTTP server
// holds the stream lock when a page starts, aborts or lets go of its
// watch), then channel locks. Every stream operation of the engine on its
// own connection and on lo0 is made under StrymLock.
#pragma once

#include "httpsupport/attrs.h"
#include "httpsupport/strym.h"
#include "oslib/hub_limits.h"
#include "qapi/qdigest.h"
#include "qapi/qutil.h"
#include "qhub/hubinit.h"
#include "qhub/notify.h"

#include <atomic>
#include <cstdint>

struct HttpReq;

// ---------------------------------------------------------------- states

enum CallbackStateId : int32_t {
    CB_START = 0,             // waits for a due callback, checks URL and readiness, prepares
    CB_JZON_PREPASS = 1,      // asks each device's firmware release through lo0 (encoder hook)
    CB_CONNECT = 2,           // splits host, port and path; opens the connection
    CB_WAIT_CONNECT = 3,      // waits for the connection
    CB_MQTT_CONNECT = 4,      // MQTT hooks
    CB_HTTP_METHOD = 5,       // writes the method and a blank, continues as CB_HTTP_TARGET
    CB_MQTT_CONNACK = 6,      // MQTT hooks
    CB_MQTT_PUBLISH = 7,      // MQTT hooks; ends when the broker closes
    CB_HTTP_TARGET = 8,       // writes the request target
    CB_HTTP_HOST = 9,         // writes "Host: " and the host
    CB_WS_UPGRADE = 10,       // writes the WebSocket upgrade headers
    CB_HTTP_HEADERS = 11,     // writes the fixed headers
    CB_HTTP_AUTH = 12,        // writes the Authorization header
    CB_BODY = 13,             // writes a built body, or starts a streamed one (encoder hook)
    CB_API_BODY = 14,         // streamed body (encoder hook)
    CB_PADDING = 15,          // streamed body padding (encoder hook)
    CB_WS_REPLY_HEADERS = 16, // reads the headers of a 101 reply
    CB_REPLY_STATUS = 17,     // reads the status line
    CB_REPLY_HEADERS = 18,    // reads the reply headers
    CB_AUTH_CHALLENGE = 19,   // reads a 401 challenge
    CB_REDIRECT = 20,         // reads a 30x Location
    CB_REPLY_BODY = 21,       // reads the body (reply hooks) until the server closes
    CB_WS_DRAIN = 22,         // drops the rest of the upgrade reply
    CB_WS_HANDOVER = 23,      // hands the connection to the HTTP server
    CB_WS_ACTIVE = 24,        // the HTTP server owns the connection until it closes
    CB_REPLY_CHUNKED = 25,    // reads a chunked body (reply hooks)
    CB_REPLY_COMMAND = 26,    // forwards a command request through lo0 (reply hooks)
    CB_ERROR = 27,            // logs the error, closes
    CB_IDLE = 28,             // scheduler: waits for the minimum delay
};

// Bits of the flags word, callbackStateFlags.
enum CallbackFlagBits : uint32_t {
    CBF_PENDING = 0x01,     // a value changed or a device sent a notice (notification stream)
    CBF_ERROR = 0x02,       // the last callback failed: retry 5 s after it
    CBF_TEST = 0x04,        // a test callback is due at the maximum delay
    CBF_MEASURE = 0x08,     // the counted writer counts instead of sending
    CBF_API_STRING = 0x10,  // streamed body: the current item is sent as an escaped JSON string
    CBF_API_BASE64 = 0x20,  // streamed body: the current item is sent as Base64
    CBF_WS_ACCEPT_OK = 0x40 // the upgrade reply carried a correct Sec-WebSocket-Accept
};

// callbackUrlScheme results.
enum CallbackScheme : int {
    CB_SCHEME_NONE = -1,
    CB_SCHEME_HTTP = 0,
    CB_SCHEME_HTTPS = 1,
    CB_SCHEME_WS = 2,
    CB_SCHEME_WSS = 3,
    CB_SCHEME_TCP = 4,  // MQTT
    CB_SCHEME_TCPS = 5, // MQTT over TLS
    CB_SCHEME_BARE = 6, // no known prefix: host[:port]/path over plain HTTP
};

// authMode values.
enum CallbackAuthMode : uint8_t {
    CB_AUTH_NONE = 0,
    CB_AUTH_BASIC = 1,
    CB_AUTH_DIGEST = 2,
    CB_AUTH_DIGEST_QOP = 3, // digest with qop "auth"
    CB_AUTH_SIGNATURE = 4,  // MD5 signature of a streamed body (encoder)
};

// callbackMethod values (the setting's enumeration order, as stored in the
// settings file and shown by /api).
enum CallbackMethod : uint8_t {
    CB_METHOD_POST = 0,
    CB_METHOD_GET = 1,
    CB_METHOD_PUT = 2,
};

// callbackEncoding values (the setting's enumeration order).
enum CallbackEncodingId : uint8_t {
    CB_ENC_FORM = 0,
    CB_ENC_JSON = 1,
    CB_ENC_JSON_ARRAY = 2,
    CB_ENC_CSV = 3,
    CB_ENC_TESSA_API = 4,
    CB_ENC_JSON_NUM = 5,
    CB_ENC_EMONCMS = 6,
    CB_ENC_AZURE = 7,
    CB_ENC_INFLUXDB = 8,
    CB_ENC_MQTT = 9,
    CB_ENC_TESSA_API_JZON = 10,
    CB_ENC_PRTG = 11,
    CB_ENC_INFLUXDB_V2 = 12,
};
constexpr int CB_ENCODING_COUNT = 13;
inline bool callbackIsApiEncoding(int e) { return e == CB_ENC_TESSA_API || e == CB_ENC_TESSA_API_JZON; }

// ---------------------------------------------------------------- settings snapshot

// Characters of a plain password that the settings file keeps (the stored
// form's 16 bytes); a password sent as text (Basic, MQTT, a token) is cut
// to them, before and after a restart alike. Digest sends its HA1, made
// from the whole password.
constexpr size_t CALLBACK_STORED_PASSWORD = 16;

// The callback settings as the engine uses them: copied from the network
// function under callbackSettingsLock (attrs.h) at the start of every step,
// so a change on the main thread is never seen half-made.
struct CallbackSettings {
    char url[CALLBACK_URL_SIZE];
    uint8_t method;   // CallbackMethod, as set
    uint8_t encoding; // CallbackEncodingId
    char user[CALLBACK_USER_SIZE];
    CredentialHash stored;                  // the stored secret (length 0: none)
    char plainSecret[CALLBACK_SECRET_SIZE]; // the volatile plain secret ("" none)
    uint32_t minDelaySec;                   // raised from 0 to 1
    uint32_t maxDelaySec;
    uint16_t scheduleWord; // bit 14 "every", low 14 bits the offset in the maximum delay's unit
    uint16_t maxDelayWord; // the maximum delay's unit word (bit 14 minutes, bit 15 hours)
    uint32_t targetSerial; // networkAttrs.callbackTargetSerial: changes of URL, encoding, credentials
};

// The error of a callback whose credentials the server refused.
inline constexpr char CB_TEXT_CREDENTIALS_REFUSED[] = "incorrect user/password";

// How long the engine waits before the next try after the server refused
// the credentials refusals times in a row (1 or more): the first wait is
// the longer of CB_AUTH_BACKOFF_FIRST_SEC and the minimum delay, and each
// further refusal doubles it, up to the maximum delay (never below the
// minimum delay).
uint32_t callbackAuthBackoffSec(uint32_t refusals, uint32_t minDelaySec, uint32_t maxDelaySec);

// ---------------------------------------------------------------- the record

// The running callback's record. The callback thread alone writes it
// (callbackInit aside, before the thread starts): callback.cpp directly,
// the engine's other modules through the writers of cbstate.h. Any module
// of the engine reads it directly. The exceptions are said at the field:
// watcher and pendingWatcher, which the main thread writes too, are guarded
// by lock. Where a field means different things in different states, each
// meaning is given with its states.
struct CallbackState {
    // The outgoing connection: a plain handle from CB_CONNECT on; in
    // CB_WS_ACTIVE the meta handle of the HTTP server's request slot that
    // owns it. STRYM_NONE when there is none.
    StrymHandle channel;
    // NicChanSerial of that connection when it was made: its channel number
    // may pass to another connection once the HTTP server has closed it.
    uint32_t channelSerial;
    // Low 32 bits of qTickMs at the last progress; the time-outs of every
    // state count from it. CB_CONNECT: when the last try began (the back-off
    // counts from it).
    uint32_t stepTimer;
    qLock lock; // guards watcher and pendingWatcher (lock order: see the top of this file)
    // The test-page request shown this callback's progress; null none.
    // Written by the main thread (start, abort, release) and the callback
    // thread (a callback starts or ends, the hand-over, MQTT); under lock.
    HttpReq *watcher;
    // A test-page request waiting for the next callback; null none. Under lock.
    HttpReq *pendingWatcher;
    // The watcher, and the pending one, want to see what each request sent
    // and the status line of its reply (callbackWatcherWantsSent). Under lock.
    uint8_t watcherWantsSent;
    uint8_t pendingWantsSent;
    // The failing step's message from the failure until CB_ERROR has logged
    // it ("user abort", "failed to connect", ...); null otherwise.
    const char *errorText;
    // "POST", "GET" or "PUT": the method sent (set in CB_HTTP_METHOD).
    const char *methodText;
    // CB_START to CB_WAIT_CONNECT: the URL after its scheme, "host[:port]/path",
    // split in place by CB_CONNECT (':' and '/' zeroed), whole again before
    // a retry and in CB_HTTP_METHOD. The request states: that URL, the host
    // before pathPos and the target from it. The reply states: the status
    // line or the last header line read (after its "\r\n"). CB_REDIRECT: the
    // new target. CB_ERROR: what is shown behind the error text; empty: the
    // error step reads what the server sent.
    char workBuffer[CB_WORK_BUFFER_SIZE];
    // Index in workBuffer of the '/' that begins the URL path (set in CB_CONNECT).
    int32_t pathPos;
    // CB_REPLY_COMMAND: reply bytes still to forward into lo0.
    uint32_t forwardRemaining;
    // CB_CONNECT, CB_WAIT_CONNECT: retries made (the back-off grows with it).
    // A streamed body's measuring pass (CBF_MEASURE): bytes counted; its
    // sending pass (CB_BODY to CB_PADDING): bytes of announcedLength still to
    // send. The MQTT states: 2 once CONNECT is out (not read).
    uint32_t counter;
    // Content-Length of a streamed body, found by its measuring pass.
    uint32_t announcedLength;
    // Nonce count of digest authentication with qop (reset by a new nonce).
    uint32_t digestCount;
    // CB_JZON_PREPASS: white-pages index of the device asked. CB_API_BODY:
    // white-pages index of the current device.
    uint16_t itemIndex;
    // CB_JZON_PREPASS: serial reference of the device asked. CB_API_BODY:
    // the cbdata list's cursor.
    uint16_t itemKey;
    // The reply's body: bytes left of the current chunk (0: a chunk-size
    // line comes next); -1 when not chunked. Set -1 by the status line.
    int32_t chunkRemaining;
    // A reply whose body has a Content-Length (and is not chunked): its
    // bytes still to read; -1 when it has none (read until the close).
    // Set -1 by the status line.
    int32_t bodyRemaining;
    // CB_CONNECT to CB_HTTP_METHOD: index in workBuffer of the ':' before the
    // port (0: none). CB_HTTP_TARGET to CB_BODY: bytes of the built body
    // written. Set 0 at the reply's body and for the pre-pass (not read there).
    uint16_t pos;
    uint8_t authMode;          // CallbackAuthMode: from the last challenge; chosen again in CB_CONNECT
    uint8_t authRetries;       // 401 replies since the engine last left CB_IDLE
    uint8_t redirects;         // redirects followed in this callback
    uint8_t authSent;          // the request on this connection carried an Authorization line
    char realm[CB_REALM_SIZE]; // realm of the last challenge
    char nonce[CB_NONCE_SIZE]; // nonce of the last digest challenge
    uint8_t hasOpaque;         // 1 when that challenge carried an opaque value
    char opaque[CB_OPAQUE_SIZE];
    qMd5Context signContext;    // CB_AUTH_SIGNATURE: MD5 of the streamed body sent so far
    uint8_t signDigest[16];     // CB_AUTH_SIGNATURE: the finished signature
    char wsKey[CB_WS_KEY_SIZE]; // Sec-WebSocket-Key of the upgrade request (CB_WS_UPGRADE on)
    uint16_t wsKeyLength;
    uint16_t lo0Handle;  // the handle lo0Open gave the last request on lo0
    int32_t scheme;      // CallbackScheme of the running callback (set in CB_START)
    uint8_t method;      // CallbackMethod: the method sent (set in CB_HTTP_METHOD)
    uint8_t bodyStarted; // CB_BODY: a built body's opening ("\r\n", "[") is written
    // qTickMs when the status line arrived: bounds the whole reply.
    uint32_t replyTimer;
    // host[:port] of the current connection (set in CB_CONNECT).
    char connectedHost[CB_WORK_BUFFER_SIZE / 4];
    // The server of the current connection, "<scheme>://<host>:<port>"
    // (host in lower case, the port as used: set in CB_CONNECT).
    char connectServer[CB_SERVER_KEY_SIZE];
    // What the learnt authorization (authMode, realm, nonce, opaque,
    // digestCount) belongs to: the server that challenged and a digest of
    // the credentials that answered. A connection to another server, or
    // other credentials, starts without it: a password goes only where it
    // was asked for.
    char authServer[CB_SERVER_KEY_SIZE];
    uint8_t authCredentials[16];
    // This step's settings snapshot, taken at the start of every step.
    CallbackSettings cfg;
    // CB_WS_ACTIVE: when the hub's close frame went out (low 32 bits of
    // qTickMs, never 0); 0 while none was sent.
    uint32_t wsCloseSentMs;
    // cfg.targetSerial when the running callback started: a connection that
    // lasts (MQTT, a handed-over WebSocket) ends when the two differ.
    uint32_t startTargetSerial;
};

extern CallbackState cbState;

// The engine's flags word (CallbackFlagBits): the callback thread runs the
// engine while the main thread marks changes, hence an atomic.
extern std::atomic<uint32_t> callbackStateFlags;

// ---------------------------------------------------------------- engine

// Zeroes the record, creates the lock, state CB_IDLE, no channel. hubInit,
// once, before the callback thread starts (also tests).
void callbackInit();

// One step: non-zero when the state changed or data moved (call again at
// once), 0 when the engine waits.
int callbackStep();

// The current state (any thread).
int callbackGetState();

// The states in which the engine waits on the server or lo0 and wants to
// be looked at again soon: the callback thread's and the main loop's short
// waits. Any thread.
bool callbackStateIsActive(int state);

// How long the callback thread may sleep after a step that reported no
// progress (a wake-up event ends it sooner): 100 ms in the states that
// wait for the server or lo0, 500 ms in the others, but in the connect
// state only until its back-off has passed, so that each try comes when
// the back-off says (the first 50 ms after the start) and not at the next
// 500 ms turn. Callback thread.
uint32_t callbackWaitMs();

// The one way to change the engine's state: the state is callback.cpp's
// own, every state change of every module goes through here, and only the
// callback thread makes them (callbackInit aside). Besides storing it:
// - entering CB_IDLE sets lastRun to now, aligned to the minimum delay;
// - entering CB_START aligns lastRun to the maximum delay (the due test
//   of CB_START measures from it);
// - every other state leaves lastRun alone (alignment uses the schedule's
//   "every" bit and offset, callbackAlignLastRun);
// - the network server is told whether a callback is under way (any state
//   but CB_START and CB_IDLE), so that it wakes the callback thread for the
//   hub's own channels too.
void callbackSetState(int state);

// Aligns lastRun with the period in seconds when the "every" bit is set.
void callbackAlignLastRun(uint32_t periodSec);

// The scheme of the snapshot's URL (CallbackScheme).
int callbackUrlScheme();
// The scheme of a URL text.
int callbackUrlSchemeOf(const char *url);
// Length of the scheme prefix of that scheme (0 for bare and none).
int callbackSchemePrefixLength(int scheme);

// Wall-clock seconds (the scheduler's clock); follows the clock test seam.
uint32_t callbackNowSec();
// When the last callback ran, in wall-clock seconds of callbackNowSec:
// written by the engine, hubInit (so that the first callback is due
// callbackInitialDelay seconds after start) and the test page.
uint32_t callbackLastRunSec();
void callbackSetLastRunSec(uint32_t sec);

// Both network readiness words are 3 or more.
bool callbackNetworkReady();

// NetState flag bits kept by the engine.
enum : uint8_t {
    NETSTATE_CALLBACK_CONFIGURED = 0x10,
    NETSTATE_CALLBACK_CONNECTED = 0x20,
};

// Ends the callback with errorText set: state CB_ERROR (the error step logs
// "Callback: " and the text, closes, and schedules the next one). With
// setErrorFlag the next try comes 5 s later. workBuffer[0] is cleared
// first when clearWork is set (nothing of it is logged).
void callbackFail(const char *text, bool setErrorFlag, bool clearWork = true);

// The server refused the credentials (a 401 that cannot be answered, a
// broker's CONNACK refusing them): fails with text, and the next try
// waits longer each time (callbackAuthBackoffSec) until a callback
// succeeds or the URL, encoding or credentials change. The error step
// says in the log when the next try comes. clearWork as for callbackFail.
void callbackFailAuth(const char *text, bool clearWork = true);
// The server took the callback (a 2xx or 101 reply, a CONNACK accepting
// the connection): the wait after refused credentials is back to normal.
void callbackAuthAccepted();

// "failed to connect": CBF_ERROR set, the callback-connected bit cleared.
// Only while workBuffer holds the host being connected to (CB_WAIT_CONNECT,
// CB_MQTT_CONNECT, CB_HTTP_METHOD):
// the error step shows it behind the text.
void callbackFailConnect();

// The engine's channel still carries the connection the engine made (its
// number can pass to a new connection once the HTTP server, which owns a
// handed-over WebSocket connection, has closed it). False without a channel.
bool callbackOwnsChannel();
// Closes the engine's connection, whatever its handle's kind, when the
// channel still carries it; the channel becomes STRYM_NONE either way.
void callbackCloseChannel();

// Writes to the watcher (the test page), under StrymLock and then
// cbState.lock: nothing when there is none. The bytes written (0 when none or no room).
uint16_t callbackWatcherPut(const char *text, uint16_t len);
// The free room of the watcher's stream; 0xFFFF when there is no watcher.
uint16_t callbackWatcherRoom();
// The watcher asked to see what was sent: each request's method, URL and
// body before the status line of its reply, every status line marked.
bool callbackWatcherWantsSent();

// ---- test page (main thread)
// A callback now, reported to req: 0 started, 1 "Bad URL" (no URL), 2 "No
// net" (not ready). Only while the engine is idle (CB_START or CB_IDLE);
// -1 otherwise. With sent, req is also shown what each request sent.
int callbackStartWatched(HttpReq *req, bool sent = false);
// Aborts the running callback ("user abort") at the engine's next step;
// req becomes the pending watcher and sees the next callback.
void callbackAbortFor(HttpReq *req, bool sent = false);
// Defers a test callback 10 s ahead (CBF_TEST, lastRun = now + 10 - max).
void callbackDeferTest();
// The request ended: clears watcher and pendingWatcher where they are req.
void callbackReleaseWatcher(HttpReq *req);
// 1 while req is the watcher or the pending watcher.
int callbackIsWatching(const HttpReq *req);

// Main thread, once per main-loop turn: applies what the engine asked of
// the settings (the stored form of a plain secret) so that the settings
// file keeps it.
void callbackMainTurn();

// ---------------------------------------------------------------- seams for the other encodings, replies and MQTT

// The built body (encodings other than the streamed ones): filled in
// CB_START by the encoder's build, sent by CB_BODY.
struct CallbackBodyBuffer {
    uint16_t length;
    char data[CB_BODY_SIZE];
};
extern CallbackBodyBuffer callbackBody;

// One body encoding. The engine looks the encoder up by callbackEncoding
// when a callback starts; an encoding without an encoder fails the
// callback with "unsupported encoding".
struct CallbackEncoder {
    // Content-Type suffix after "application/" ("json", "csv", ...).
    const char *contentType;
    // Built encodings: fills body (length and bytes, at most CB_BODY_SIZE)
    // from the pages, in CB_START. For GET the body becomes the query.
    // Null for streamed encodings.
    void (*build)(CallbackBodyBuffer *body, const CallbackSettings *cfg);
    // Built encodings: the body is sent inside "[" and "]" (the announced
    // length counts them).
    bool bracketed;
    // Streamed encodings: one step of CB_BODY, CB_API_BODY or CB_PADDING
    // (the engine has set CBF_MEASURE in CB_HTTP_HOST for the measuring
    // pass). Writes only through the counted writer (cbring.h), reads lo0
    // through lo0client.h, moves on with callbackSetState / callbackFail,
    // and returns progress (non-zero when data moved). Headers are written
    // again by the engine when the step goes back to CB_HTTP_HEADERS with
    // announcedLength set; the padding step ends in CB_REPLY_STATUS.
    int (*streamStep)();
    // Optional pre-pass (CB_JZON_PREPASS): needsPrepass is asked in
    // CB_START; prepassStep runs the state and returns to CB_START when
    // done. Both null: none.
    bool (*needsPrepass)();
    int (*prepassStep)();
};
// Installs the encoder of an encoding (null removes it). Before the
// callback thread starts. cbencode installs every built one (callbackInstallBodyEncoders).
void callbackSetEncoder(int encoding, const CallbackEncoder *encoder);
const CallbackEncoder *callbackGetEncoder(int encoding);

// What handles the reply body. Until set, the body is read, shown to the
// watcher and dropped.
struct CallbackReplyHooks {
    // CB_REPLY_BODY / CB_REPLY_CHUNKED: consumes at most n readable body
    // bytes of cbState.channel (echoing them to the watcher) and runs the
    // commands among them; may move the engine to CB_REPLY_COMMAND,
    // CB_START or CB_ERROR. Returns the bytes consumed.
    uint16_t (*parse)(uint16_t n);
    // One step of CB_REPLY_COMMAND; returns progress. It goes back to
    // CB_REPLY_BODY or CB_REPLY_CHUNKED (cbState.chunkRemaining >= 0) when
    // done. Chunk-size lines met meanwhile are read with callbackReadChunkSize.
    int (*commandStep)();
    // A 2xx status line arrived (the cbdata list is emptied).
    void (*successStatus)();
};
extern CallbackReplyHooks callbackReplyHooks;

// Reads a chunk-size line at the read position of the channel (the CRLF
// that ended the previous chunk or the headers, the hexadecimal size, the
// line end): 1 with *size set, 0 while the line is incomplete, -1 on a line
// that is not a chunk size.
int callbackReadChunkSize(uint32_t *size);

// The MQTT transport (tcp:// and tcps:// URLs). Each step returns progress;
// CB_STEP_IDLE makes callbackStep return 0 whatever happened (no room for
// the next publication). Until set, such a callback fails with
// "unsupported encoding".
constexpr int CB_STEP_IDLE = -1;
struct CallbackMqttHooks {
    int (*connectStep)(); // CB_MQTT_CONNECT: channel open and writable
    int (*connackStep)(); // CB_MQTT_CONNACK
    int (*publishStep)(); // CB_MQTT_PUBLISH
};
extern CallbackMqttHooks callbackMqttHooks;

// The first of the connect-ish states to find the channel writable: logs
// the time of day and "Callback connected" once and sets the NetState bit.
void callbackLogConnected();
