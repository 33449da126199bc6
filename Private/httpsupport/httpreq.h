// The hub's HTTP server: 20 request slots driven by one poll that the main
// loop calls once per turn. Each slot runs a resumable state machine that
// never blocks: a state makes progress with what its stream offers now or
// returns, and is resumed on a later turn. Slot 0 is bound to vlo0 (the
// settings file's internal requests), slot 1 to lo0 (the callback client's
// requests); slots 2-19 serve TCP connections and WebSocket sub-streams.
//
// The pages that other modules own (the /api tree, special pages and
// files, uploads, the device relay, the notification stream, VXI-11) plug
// in through httpHooks; a hook left null makes its pages answer as an
// unknown path does (404).
//
// Threads: the poll, every state and every claim run on the main thread
// (the callback thread posts its WebSocket hand-over to the main loop,
// which claims the slot). Claims and resets still run under StrymLock
// (claimSlot and ReqReset check it): the callback thread looks at the
// slots' handles under it to tell when its handed-over connection is let
// go, and a claim sets up stream state that it reads under that lock. The
// network-server thread reads only the slots' handle words (atomics) to
// decide whether a connection can be accepted.
#pragma once

#include "httpsupport/strym.h"
#include "oslib/hub_limits.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct ApiNode; // a node of the /api tree (the tree's module)

enum HttpReqState : int32_t {
    REQ_NEW = 0,
    REQ_LINE = 1,
    REQ_HEADERS = 2,
    REQ_LOOKUP = 3,
    REQ_RIGHTS = 4,
    REQ_WS_HANDOVER = 5,
    REQ_QUERY = 6,
    REQ_HEADER_OUT = 7,
    REQ_BODY = 8,
    REQ_CLOSE = 9,
    REQ_MULTIPART = 10,
    REQ_DEVICE_OPEN = 11,
    REQ_DEVICE_REPLY = 12,
    REQ_RELAY = 13,
};

// Index into the status table (httpauth.h). While the request line is
// parsed it holds the method: 0 GET, 1 POST.
enum HttpStatus : int32_t {
    HTTP_ST_GET = 0,
    HTTP_ST_POST = 1,
    HTTP_ST_BAD_REQUEST = 2,
    HTTP_ST_NOT_FOUND = 3,
    HTTP_ST_BAD_URI = 4,
    HTTP_ST_UNAVAILABLE = 5,
    HTTP_ST_FOUND = 6,
    HTTP_ST_NOT_MODIFIED = 7,
    HTTP_ST_UNAUTHORIZED = 8,
};

// Index into the content-type table (httpauth.h); 0-5 double as the
// renderer's output forms.
enum HttpContentType : int32_t {
    HTTP_CT_JSON = 0,
    HTTP_CT_HTML = 1,
    HTTP_CT_JS = 2,
    HTTP_CT_JSON_ARRAY = 3,
    HTTP_CT_XML = 4,
    HTTP_CT_TXT = 5,
    HTTP_CT_PNG = 6,
    HTTP_CT_GIF = 7,
    HTTP_CT_CSS = 8,
    HTTP_CT_CSV = 9,
    HTTP_CT_JPG = 10,
    HTTP_CT_SVG = 11,
    HTTP_CT_ZQB = 12, // bytes as x-user-defined text: firmware files, the binary notification stream
    HTTP_CT_BIN = 13,
    HTTP_CT_NONE = 14,  // no extension, unknown extension: no Content-Type
    HTTP_CT_TERSE = 15, // a request ending "&.": no body, short answer
};
// Whether a content type is one of the renderer's output forms (JSON to
// text), which a request's type picks.
constexpr bool HttpCtIsRenderForm(int32_t contentType)
{
    return contentType >= HTTP_CT_JSON && contentType <= HTTP_CT_TXT;
}

enum HttpReqFlags : uint16_t {
    REQ_F_NO_CACHE = 0x0001,
    REQ_F_SIMPLE = 0x0002,    // no protocol version: "OK\r\n" instead of a status line
    REQ_F_MULTIPART = 0x0004, // inside a named part of an upload
    REQ_F_CAPTURE = 0x0008,   // the device's answer is kept in capture, not sent (VXI-11); in state 0: VXI-11's turn
    REQ_F_HTTP10 = 0x0010,
    REQ_F_WRITE = 0x0020,           // the request asks to write
    REQ_F_USER = 0x0040,            // user rights
    REQ_F_ADMIN = 0x0060,           // both bits: admin rights
    REQ_F_KEEPALIVE = 0x0080,       // length-delimited answer, connection kept
    REQ_F_UPGRADE = 0x0100,         // WebSocket upgrade asked (valid Sec-WebSocket-Key)
    REQ_F_KEEP_STREAM = 0x0200,     // closing the slot does not close its stream handle
    REQ_F_GZIP = 0x0400,            // "Content-Encoding: gzip"
    REQ_F_CLIENT_CLOSE = 0x0800,    // the client sent "Connection: close"
    REQ_F_HEAD = 0x1000,            // a HEAD request: served as a GET, the header without the body
    REQ_F_EXPECT_CONTINUE = 0x2000, // "Expect: 100-continue": the leave to send the body is due
    REQ_F_HOLDERS_FULL = 0x4000,    // refused (503): every slot long-lived clients may hold is taken
};

enum HttpPage : uint8_t {
    // 0-19: an open file slot
    PAGE_FILE_LAST = 19,
    PAGE_LOGS = 128,
    PAGE_UPLOAD = 129,
    PAGE_FLASH = 130,
    PAGE_FIRMWARE = 131,
    PAGE_NOTIF = 132,
    PAGE_PING = 136,
    PAGE_TESTCB = 137,
    PAGE_CBDATA = 138,
    PAGE_FILES = 141,
    PAGE_SSDP = 142,
    PAGE_XDBG = 151,
    PAGE_INFO = 155,
    PAGE_NONE = 255,
};

enum : uint8_t {
    REQ_DEVICE_OPENED = 0,
    REQ_DEVICE_BUSY = 1,
    REQ_DEVICE_NONE = 2,
};

// Where the query setter is: the URL's query, then a POST body's fields,
// each read as its name and then its value.
enum ReqFormPhase : uint8_t {
    FORM_QUERY = 0,
    FORM_NAME = 1,
    FORM_VALUE = 2,
};

// One request slot.
struct HttpReq {
    int32_t state;
    std::atomic<StrymHandle> handle;       // the request's stream; -1 = slot free
    std::atomic<StrymHandle> streamHandle; // notification stream served by this slot; -1 none
    uint32_t notifPosition;                // absolute position of the stream client
    uint16_t notifBudget;                  // bytes left of a length-limited stream (0 unlimited)
    uint8_t notifFlags;
    uint8_t notifLastSend; // time of the last stream output, 1024-ms units
    int32_t status;        // HttpStatus
    int32_t contentType;   // HttpContentType; the renderer's output form
    ApiNode *node;         // /api node of the path, or null
    ApiNode *curNode;      // node the query setter addresses ("ctx")
    uint64_t resume;       // body writers' resume word; a POST's remaining Content-Length
    uint32_t deadline;     // low 32 bits of qTickMs; in state 0 when waiting began (0 unset)
    uint32_t headSince;    // low 32 bits of qTickMs at the request's first byte
    bool closeAfterAnswer; // the connection ends after this answer (room for a waiting one)
    bool displaced;        // too slow while a connection waited: cut, no lingering close
    uint32_t claims;       // connections the slot has taken: which one a reclaim chose
    // The client's pace (bytes of its body or of its answer against
    // HTTP_MIN_PACE): the time its progress has paid for, and the channel's
    // counters at the last look.
    uint32_t paceMark;
    uint32_t paceRx;
    uint32_t paceTx;             // bytes of its answers its client has acknowledged
    uint32_t paceUnsent;         // its answers' bytes the kernel still held at the last look
    uint32_t paceKernelAt;       // when the kernel was last asked
    int32_t bodyLength;          // body length when known, -1; the query length in states 1-3
    char text[HTTP_TEXT_SIZE];   // request line, path, query, device reply lines, RPC record
    uint8_t page;                // HttpPage or file slot
    uint16_t attrId;             // attribute of the path, 0xFFFF none
    uint16_t flags;              // HttpReqFlags
    uint8_t formPhase;           // ReqFormPhase; FORM_QUERY at each request
    uint8_t deviceOpen;          // REQ_DEVICE_*
    int16_t proxySlot;           // device request slot of a relayed request, -1 none
    uint32_t proxyTicket;        // the device request's ticket (valid while deviceOpen is 0)
    uint64_t proxyGeneration;    // proxySlotGeneration the slot must still have (0 any)
    bool replyStarted;           // the device's first reply line has been read
    char *rest;                  // path after the device prefix, inside text
    char extra[HTTP_EXTRA_SIZE]; // multipart boundary line, or the WebSocket accept value
    // upload.html: the part reader's place (multipart.h). The file slot and
    // the page of an old file being removed are separate words.
    uint8_t mpState;                 // 1 part data, 2 boundary expected, 3 part headers
    uint8_t partKind;                // 0 a file, 1 firmware, 6 logs.txt
    int16_t uploadFile;              // the file sink's slot, -1 none
    uint16_t uploadPage;             // the sink's place while it removes an old file (0 none)
    uint64_t bodyLeft;               // Content-Length given (upload.html: body not yet read), or REQ_BODY_UNKNOWN
    uint8_t ha2[16];                 // digest HA2: MD5 of method ":" URI
    char capture[HTTP_CAPTURE_SIZE]; // the captured answer of a REQ_F_CAPTURE request
    uint16_t captureLength;          // bytes in capture, before its NUL
    uint16_t captureTaken;           // bytes of capture its reader has taken
    bool captureCut;                 // the answer went on past what capture holds
    bool captureWaiting;             // a whole captured answer waits for its reader
    // The answer's body goes out in chunks (Transfer-Encoding: chunked):
    // every write of the formatter is one chunk, and the page writes the
    // last, empty one once its answer is complete (ReqPutLastChunk), so
    // that a connection cut before it never reads as a whole answer.
    bool chunked;
};

extern HttpReq httpReqs[HTTP_SLOT_COUNT];
// bodyLeft of a request whose body length was not announced.
constexpr uint64_t REQ_BODY_UNKNOWN = UINT64_MAX;

inline int ReqSlotIndex(const HttpReq *req) { return int(req - httpReqs); }
inline bool ReqHasAdminRights(const HttpReq *req) { return (req->flags & REQ_F_ADMIN) == REQ_F_ADMIN; }
inline bool ReqIsPost(const HttpReq *req) { return req->status == HTTP_ST_POST; }

// ---------------------------------------------------------------- hooks

// Results of the resumable writers and steps that plug in below, unless
// a hook says otherwise.
enum ReqStepResult : int {
    REQ_STEP_DONE = 0,  // finished
    REQ_STEP_MOVED = 1, // moved the request to another state
    REQ_STEP_AGAIN = 2, // call again later
};

// What other modules plug in. Set at start-up before the first poll, on the
// main thread. Results are ReqStepResult unless said.
struct HttpServerHooks {
    // ---- the /api tree
    // Resolves a path without its leading '/' ("api/module.json"):
    // API_NO_NODE no node (*node null); API_NODE_ONLY a node and no
    // attribute (*attrId 0xFFFF); low byte 1 otherwise (*attrId the
    // attribute, 0xFFFF when the rest names none).
    uint16_t (*apiResolvePath)(const char *path, ApiNode **node, uint16_t *attrId);
    // Applies the decoded query in text (FORM_QUERY; called once, after
    // the answer's header is written). For a POST with a body the server
    // then sets FORM_NAME and calls again while resume (the body bytes
    // left) is not 0: each call reads and applies form fields through
    // ReqReadFormField, keeping its place in formPhase. 1 a field is not
    // complete yet (REQ_STEP_MOVED: called again when bytes arrive),
    // REQ_STEP_AGAIN call again, REQ_STEP_DONE done.
    int (*apiApplyQuery)(HttpReq *req, char *text);
    // Writes the body of an /api answer: REQ_STEP_DONE or REQ_STEP_AGAIN.
    int (*apiRenderPage)(HttpReq *req, char *nameBuffer);

    // ---- special pages and files
    // The body of a special page (page code 128 or more). Null: special
    // pages are unknown.
    int (*specialPageBody)(HttpReq *req);
    // The body of an open file (page 0-19).
    int (*fileBody)(HttpReq *req);
    // End-of-request clean-up by page code (closes an open file).
    void (*reqEnd)(HttpReq *req);
    // File slots: open for reading (slot 0-19, 255 none), close, size, tag
    // (the entity tag), and the filesystem flags (8: a gzip member stored
    // without its first 8 bytes).
    uint8_t (*fileOpen)(const char *name);
    void (*fileClose)(uint8_t slot);
    uint32_t (*fileSize)(uint8_t slot);
    uint32_t (*fileTag)(uint8_t slot);
    uint8_t (*fileFsState)(uint8_t slot);
    // 1 when the emulated flash is ready, 0 while it is busy.
    int (*flashReady)();

    // ---- multipart upload (page upload.html)
    // The Content-Type header of upload.html and of relayed requests, its
    // value up to the line's end: REQ_STEP_DONE, or REQ_STEP_AGAIN not now
    // (the line stays).
    int (*parseBoundary)(HttpReq *req, const char *value);
    // A relayed request's head up to its boundary (the request line, then
    // the multipart Content-Type header with boundary, n bytes) into its
    // device request: REQ_STEP_DONE (status set when refused), or
    // REQ_STEP_AGAIN no room yet.
    int (*relayBoundaryHead)(HttpReq *req, const char *boundary, size_t n);
    // State 10: REQ_STEP_DONE finished, anything else call again.
    int (*multipartStep)(HttpReq *req);

    // ---- the device relay
    // Whether path (without its leading '/') names a device; the device
    // request slot and *rest (the rest of the path, inside path), or -1.
    int (*proxySlotFromUrl)(const char *path, char **rest);
    // States 11, 12 and 13, and the sending of the request in state 7 (a
    // relayed request whose rest is still text): REQ_STEP_DONE the request
    // moved to another state, REQ_STEP_AGAIN wait.
    int (*relayStep)(HttpReq *req);
    void (*proxySlotClose)(int16_t slot, uint32_t ticket);

    // ---- the notification stream
    // One turn of a stream client: REQ_STEP_AGAIN keep serving,
    // REQ_STEP_DONE complete.
    int (*notifStreamServe)(HttpReq *req);
    // The stream's current total (absolute position of its end).
    uint32_t (*notifTotal)();
    // Bytes from the client's position to send, at most max (under the
    // stream's lock).
    uint16_t (*notifWindow)(HttpReq *req, uint16_t max);

    // ---- VXI-11 and the portmapper (a record starting with 0x80, or 0x00
    // for the first of several fragments)
    // 0 waiting or answered, negative refused, positive: a device request
    // was put into text/rest with proxySlot set.
    int (*vxiRpcDispatch)(HttpReq *req);
    // Whether the slot's connection holds a VXI-11 link that still reaches
    // its device: it has no idle limit and never gives way to a newcomer.
    bool (*vxiHoldsLink)(const HttpReq *req);

    // ---- callback test page
    // testcb.txt with a query starting 'w': clears the watch mark.
    void (*callbackWatchClear)();

    // ---- settings
    // The defaultPage setting ("" or null: index.html).
    const char *(*defaultPage)();
};

extern HttpServerHooks httpHooks;

// ---------------------------------------------------------------- server

// Before the first poll: slots 0 and 1 bound to vlo0 and lo0, the stream
// records cleared, the other handles none, the network server's slot hook
// set.
void HttpServerInit();
// One turn: takes new connections, then steps every slot once.
void HttpServerPoll();
// One turn of a single slot only (the settings file's internal request on
// vlo0 while a client request is in the middle of a step). Nested calls for
// the same slot do nothing. 1 when it stepped, 0 when refused.
int HttpServerPollSlot(int slot);

// Claims a slot of 2-19 for a handle: 0, or -1 when none is free. A
// WebSocket handle first takes the slot serving its connection's
// notification stream; a kind-5 handle is preset to serve that stream.
// A WebSocket sub-stream that would take a slot of its own beyond
// HTTP_HOLDER_SLOTS finds none. Takes StrymLock.
int ReqAlloc(StrymHandle handle);
// 1 when ReqAlloc would succeed for the handle.
int ReqSlotAvailable(StrymHandle handle);
// Hands the notification stream the slot serves (a WebSocket connection's)
// to a free slot of 2-19, so that the slot's own request can become a
// stream client too: 0, or -1 when no slot is free or long-lived clients
// hold HTTP_HOLDER_SLOTS already.
int ReqMoveStream(HttpReq *req);
// Back to idle (state 0); the handle is kept. Caller holds StrymLock.
void ReqReset(HttpReq *req);
// Closes the slot's stream: a TCP-channel or WebSocket handle is cleared
// from the slot and closed; a loopback handle is closed and stays.
void ReqCloseConn(HttpReq *req);
// With close set closes the handle; a kind-5 or kind-8 handle also turns
// every other slot's handle on its channel into an orphan (kind 2).
void ReqCloseStrym(StrymHandle handle, int close);
// Offset of the first CR in the request's receive data, or 0xFFFF.
uint16_t ReqFindCr(HttpReq *req);

// Decodes in place: %XX (either case) to its byte, '+' to a blank, '&'
// and '=' to NUL; a '%' with fewer than two characters left ends the text.
// The result ends with three NULs: "a=1&b=2" reads as "a", "1", "b", "2", "".
// The buffer needs two bytes of room beyond the text's NUL.
void UrlDecodeArgs(char *text);
// The same within a buffer of size bytes (the closing NULs that do not fit
// are left out).
void UrlDecodeArgs(char *text, size_t size);

// One name and its value in a decoded query.
struct ReqQueryItem {
    const char *name;
    const char *value;
};
// Reads a decoded query (UrlDecodeArgs's names and values, the list ending
// at an empty name) in text of size bytes, item after item: *at is where
// the next item starts (0 at first). True with *item filled and *at moved
// past it; false at the end of the list, or when the item's value does not
// end inside the text.
bool ReqQueryNext(const char *text, size_t size, size_t *at, ReqQueryItem *item);
// The value of the first item named exactly name in a request's decoded
// query (text of HTTP_TEXT_SIZE bytes), or null.
const char *ReqQueryValue(const char *text, const char *name);
// Sets REQ_F_WRITE unless every item of the raw query is read-only (abs,
// ctx, dir, fw, hub, len, pos, rnd, scr, url, logUrl followed by '=', and
// "a=l..."). An item url=devlist_... is read-only.
void ReqClassifyQuery(HttpReq *req, const char *query);
// Reads one form field of a POST body up to separator (or a CR, or the end
// of the body) into buffer (size bytes; the excess of a longer field is
// dropped), decoded: 0 done, 1 wait for more bytes.
int ReqReadFormField(HttpReq *req, char separator, char *buffer, int size);
// Whether the hub answers a GET of name itself (leading slashes skipped;
// "" is the index page): a node of the /api tree, a special page or a
// file it can open. True when the hooks to tell are not installed.
bool ReqServesPage(const char *name);
// Sets page for a path without its leading '/': special page code, file
// slot, or PAGE_NONE. Always 0.
int ReqLookupPage(HttpReq *req, const char *name);
// Whether a request for name (a path without its leading '/') gets one of
// the hub's own answers ahead of any stored file of that name: a special
// page or a node of the /api tree (before the hooks are installed, the
// tree itself). A file stored under such a name could never be fetched.
bool ReqNameServedByHub(const char *name);

// Slots of 2-19 held by clients that stay for long (see HTTP_HOLDER_SLOTS),
// but the one given (null: none). Caller holds StrymLock.
int ReqHolderCount(const HttpReq *except);
// The low 32 bits of qTickMs, the clock of the slots' deadlines.
uint32_t HttpNow();
// Sets the deadline HTTP_REQUEST_TIMEOUT_MS from now (progress was made).
void ReqRenewDeadline(HttpReq *req);
// 1 when the deadline has passed (now - deadline as a signed difference is
// 0 or more).
int ReqPastDeadline(const HttpReq *req);
// Whether the end of a kept answer may still leave from the calling thread
// in this poll (StrymFlushNow), counting it when so: the first of a poll
// is sent at once, the others go to the network thread.
bool ReqTakeDirectAnswer();
// True when the receive side of h cannot take more: its buffer, and for a
// plain TCP handle the channel FIFO behind it, are full.
bool ReqRxFull(StrymHandle h);
// Appends n bytes of a captured answer (REQ_F_CAPTURE) to req->capture,
// as many as fit (captureCut set when some did not); the text stays
// NUL-terminated. Nothing of a captured answer goes to the connection: its
// client reads another protocol there.
void ReqCaptureAppend(HttpReq *req, const void *bytes, size_t n);
// Empties the captured answer: nothing waits, nothing was taken.
void ReqCaptureClear(HttpReq *req);
