// The hub's limits in one place: the sizes of its fixed tables, FIFOs and
// buffers, and its time limits (time-outs, deadlines, periods, poll
// intervals, back-offs), each with its reason and where its value comes
// from:
//   fixed    - the hub's documented behaviour: clients, tests and the
//              stored settings count on it; change it only with them;
//   peer     - the habit of a peer the hub meets (browsers, curl, brokers,
//              file systems, TCP stacks);
//   measured - what was measured, and on what;
//   chosen   - a bound of our own, with what it guards against.
// The relations between them are checked at compile time: change a limit
// here, and the checks tell which others must follow.
//
// The device library (Public/cpp/Sources/qapi) is a layer below and cannot
// see this file: its time limits (USB transport, hub requests, WebSocket
// client, SSDP client) have their own home in qapi/qlimits.h, in the same
// form, but for the few that are part of its interface (qhub.h, qssl.h,
// qusb_proto.h). Its own tables (hash entries, device indexes) stay in qapi/qhash.h;
// the checks below that name them keep the hub's limits in step with them.
// The platform layer's OS_WAIT_INFINITE (platform/os_event.h) is a marker,
// not a limit.
#pragma once

#include "qapi/qhash.h"

#include <cstdint>

// ---------------------------------------------------------------- channels
constexpr int NIC_CHAN_COUNT = 19;      // TCP channels 0..18
constexpr int NIC_VLO0 = 19;            // the settings file's internal requests
constexpr int NIC_LO0 = 20;             // the callback client's requests
constexpr uint8_t NIC_NO_CHANNEL = 254; // fixed: the handle byte of "no channel"
// A channel's receive and send FIFOs (fixed: a request line that outgrows
// its stream buffer is searched on into the receive FIFO, up to 192 + 384
// bytes away).
constexpr uint16_t NIC_RX_FIFO_SIZE = 384;
// A whole answer of the hub's own pages (the web image's, stored
// compressed, are at most 6 kB as sent) or of a file of nearly 16 kB
// leaves in one send, and a longer body in sends of this much: no peer
// sees the size, only the system calls and thread hand-overs per answer.
// 19 channels hold 304 KiB, touched only as far as answers filled them.
constexpr uint16_t NIC_TX_FIFO_SIZE = 16384;
// Spans of memory one direct send hands the kernel at most (a stored
// file's pages, 4 kB each, so 256 kB: more than a socket takes at once).
constexpr int NIC_SEND_SPANS_MAX = 64;
// Most bytes moved by one socket read (fixed: the channel layer's piece,
// a little less than half the receive FIFO, so that a read never waits for
// the FIFO to be emptied whole; the request machine's searches count on
// no more arriving at once).
constexpr uint16_t NIC_IO_PIECE = 508;
// The loopback channels' request and reply FIFOs (fixed): one internal
// request line, and an answer of a settings or callback step.
constexpr uint16_t NIC_LOOP_REQUEST_SIZE = 192;
constexpr uint16_t NIC_LOOP_REPLY_SIZE = 4095;
// Listening sockets besides the RPC ones (fixed): HTTP and HTTPS, on IPv4
// and IPv6.
constexpr int NIC_MAX_LISTENERS = 4;
// Connections taken from the listeners' backlogs while no channel or request
// slot is free for them, so that a crowd that fills the backlog cannot make
// the kernel drop a newcomer's SYN (its client would retry after 1, 3, 7 s):
// the hub then chooses whom to serve next (another address first) and,
// when full, whom to cut. One descriptor each. Chosen: about 2.5 times the
// 19 channels, so that a crowd as large as every channel still leaves room
// beside it for the newcomers of a few other addresses; measured with
// bench/abuse.sh (64 newcomers beside crowds of up to 1000), well within a
// process's descriptors.
constexpr int NIC_LOBBY_SIZE = 48;
// The kernel's listen backlog of each listener (chosen): the lobby takes
// every connection at once, so the accepted ones only bridge the moments
// between the network thread's turns; deep enough for a burst of
// reconnecting clients in one turn, where a SYN the kernel drops waits a
// second or more to be sent again. It also bounds the connections the
// kernel holds back for their first bytes (LISTEN_DEFER_S): beyond it the
// kernel answers with SYN cookies, and a silent one comes at once.
constexpr int LISTEN_BACKLOG = 1024;
// How long the kernel holds back a connection to the HTTPS port whose
// client has sent nothing yet (TCP_DEFER_ACCEPT, whole seconds; the kernel
// rounds it to its SYN-ACK retries): a silent one then reaches the lobby
// about this much later, one whose hello comes sooner at once.
constexpr int LISTEN_DEFER_S = 1;
// A TLS handshake whose client has sent nothing for this long gives way to
// a connection in the lobby, as an idle request head does.
constexpr uint32_t NIC_HANDSHAKE_GIVE_WAY_MS = 1000;

// ---------------------------------------------------------------- UDP slots
// UDP sockets for the SSDP announcer, and the send and receive buffer of
// each (fixed): a datagram of an Ethernet frame at most.
constexpr int NIC_UDP_SLOTS = 6;
constexpr uint32_t NIC_UDP_BUFFER = 1536;
constexpr uint8_t NIC_UDP_NONE = 255; // "no UDP slot"

// ---------------------------------------------------------------- stream buffers
// Receive buffers bound to a (channel, sub-stream) pair (fixed): one per
// request slot, each a request line's worth.
constexpr int STRYM_BUF_COUNT = 20;
constexpr uint16_t STRYM_BUF_SIZE = 192;

// ---------------------------------------------------------------- HTTP request slots
// Request slots (fixed): 0 serves vlo0 (the settings file), 1 serves lo0
// (the callback client), 2-19 the TCP connections.
constexpr int HTTP_SLOT_COUNT = 20;
constexpr int HTTP_VLO0_SLOT = 0;
constexpr int HTTP_LO0_SLOT = 1;
constexpr int HTTP_FIRST_TCP_SLOT = 2;
// A slot's text (fixed: the rebuilt request line, then a device's kept
// reply lines) and its extra text (an upload's boundary, a WebSocket key).
constexpr int HTTP_TEXT_SIZE = 200;
constexpr int HTTP_EXTRA_SIZE = 128;
// A captured device answer (VXI-11): at most 8191 bytes and a NUL. The
// longest answer such devices give is a whole api.json ("?"): 5,151 bytes
// for 16 relay functions with their unit and state texts, about 6.3 KB for
// 20; the rest is margin. A longer one is never handed over cut: its
// VXI-11 read fails with "I/O error". One per request slot, as a
// connection waits for one answer at a time: 20 slots take 160 KB.
constexpr int HTTP_CAPTURE_SIZE = 8192;
// Longest rest of a request line after the method (to its CR). Fixed:
// the slot's 200-byte text less its CR LF; one more character is "414".
constexpr uint16_t HTTP_LINE_MAX = 198;
// Slots of 2-19 that clients staying for long may hold at once: streams,
// uploads, WebSocket connections and their sub-streams. The others stay
// for requests that end. Chosen: two thirds of the 18, enough for a few
// pages open in browsers (each holds a stream or a WebSocket) and an
// upload, while 6 slots stay for the requests of everyone else.
constexpr int HTTP_HOLDER_SLOTS = 12;
// Slots of 2-19 that those clients and VXI-11 connections holding links
// (which keep their slot for as long as the link lives, hours for a lab
// script) may hold together: one slot always stays for requests that end,
// so that a newcomer is always answered, if only with a refusal (503, or
// "out of resources" for a link), and no working session is ever cut.
constexpr int HTTP_LONG_HELD_SLOTS = HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT - 1;

// ---------------------------------------------------------------- VXI-11
// Links one connection may hold at once (instrument software opens one or
// two per connection): more answer "out of resources".
constexpr int VXI_LINKS_PER_CONNECTION = 16;
// Longest message gathered from a link's device_write records, line ends
// included: a longer one could not become a request path in the request
// text, so it is refused at its END.
constexpr int VXI_MESSAGE_MAX = HTTP_TEXT_SIZE;
// The maximum receive size create_link announces. Peer: clients use it
// only to cut a message into records, and pyvisa-py marks END on every
// record of a message of up to 1024 bytes; at 1024 each of its messages
// comes in one record, or in records of which only the last has END, so
// END ends a message for every client. Any message the hub takes
// (VXI_MESSAGE_MAX) fits one record; a record of more data is refused in
// words, its bytes dropped as they come.
constexpr uint32_t VXI_MAX_RECV_SIZE = 1024;
// Fragments an ONC-RPC record may come in (RFC 5531 record marking;
// chosen: clients send one, a few at most; with their marks the record
// stays within the receive buffer).
constexpr int VXI_RECORD_FRAGMENTS = 8;

// ---------------------------------------------------------------- device request slots
// Relayed data moves in pieces of at most this much each way, so that one
// request never holds the main loop (fixed: the slot's 200-byte text, the
// unit the relay reads a device's reply lines in).
constexpr uint16_t RELAY_PIECE = 200;
// One slot per device that can be plugged at once (fixed: 128), with its
// to-device and from-device FIFOs (fixed: 256 bytes take a relayed
// request line and its headers).
constexpr int PROXY_SLOTS = 128;
constexpr uint16_t PROXY_TX_SIZE = 256;
constexpr uint16_t PROXY_RX_SIZE = 512;
// The buffer of one send to, or read from, a device in a pump pass
// (chosen: larger than either FIFO, so one call moves all that it holds).
constexpr int PROXY_PUMP_MAX = 1024;
// A relayed request whose device failed before any of the answer went out
// waits this long to learn whether the device left (404) or stays to be
// started again (503) (chosen: the device-list update that tells runs once
// a second, and a loaded hub may be a turn late).
constexpr uint32_t RELAY_GONE_WAIT_MS = 3000;

// ---------------------------------------------------------------- file slots
// A file's body is read and written in pieces of this much (on the main
// thread's stack): half the send FIFO, so that every other piece leaves in
// a send of the FIFO's whole content.
constexpr uint16_t OSFILE_BODY_PIECE = 8192;
// Bytes of one file's body written in one step, at most, before the other
// request slots' turn: a fast reader of a long file would otherwise keep
// the main loop to itself.
constexpr uint32_t OSFILE_BODY_TURN = 131072;

// ---------------------------------------------------------------- notification stream
// The one ring of notification lines all stream clients follow (fixed).
constexpr uint16_t NOTIF_RING_SIZE = 8192;
// A client that fell behind resumes at the first line start within this
// many bytes of the ring's end (fixed: half the ring, the newest lines,
// with room for the client to catch up before it falls behind again).
constexpr uint16_t NOTIF_RESYNC_BYTES = 4096;
// Bytes sent to one client in one turn, at most (fixed: one slow client
// never holds the main loop; a turn's lines fit a TCP send at once).
constexpr uint16_t NOTIF_TURN_MAX = 2000;

// ---------------------------------------------------------------- callback client
// The engine's line, header and packet buffer, which holds the URL
// without its scheme while connecting (fixed: the stored URL is at most
// 127 characters, a server's header line is kept up to its end here).
constexpr uint16_t CB_WORK_BUFFER_SIZE = 512;
// A built callback body (fixed: the shared buffer's 8 KiB less its u16
// length; a piece that would pass the end is cut there).
constexpr uint16_t CB_BODY_SIZE = 8190;
constexpr int CB_REALM_SIZE = 65;  // 64 characters and a NUL
constexpr int CB_NONCE_SIZE = 65;  // a server's nonce: 64 characters and a NUL
constexpr int CB_OPAQUE_SIZE = 33; // its opaque: 32 characters and a NUL
constexpr int CB_WS_KEY_SIZE = 25; // 24 Base64 characters and a NUL
// Timed reports waiting for an MQTT callback (fixed: the rest of the
// shared buffer after the 512-byte change map; not a multiple of the
// record, so records straddle the end).
constexpr uint16_t VALUE_RING_SIZE = 7678;
constexpr uint16_t VALUE_RECORD_SIZE = 6; // fixed: device index, function and kind, four value bytes
// Most bytes of a built body written in one engine step, within the
// channel's room (fixed: the engine's piece). The callback thread runs
// steps back to back while they make progress, so the size bounds a
// step's share and a GET body's copy on that thread's stack, not the
// rate.
constexpr uint16_t CB_BODY_PIECE = 384;
// Redirects one callback follows before it fails (chosen: a loop of
// redirects ends; real servers redirect once or twice).
constexpr int CB_MAX_REDIRECTS = 5;
// The server a callback connection goes to, as "<scheme>://<host>:<port>":
// what a learnt authorization is kept for (the host is at most a quarter
// of the work buffer, a port five digits).
constexpr int CB_SERVER_KEY_SIZE = CB_WORK_BUFFER_SIZE / 4 + 16;

// ================================================================ time limits
// ---------------------------------------------------------------- channels and network server
// How long a closed plain connection keeps reading (and dropping) what its
// peer still sends. Peer: a TCP stack answers unread bytes at a close with
// a reset, which destroys the answer before a client that sent more than
// was read (curl with a refused body, a browser's pipelined request) has
// read it; two seconds cover any round trip on the hub's networks.
constexpr uint64_t NIC_LINGER_MS = 2000;
// A loopback channel's answer that its client has not taken is dropped
// this long after it completed, and the channel freed (fixed).
constexpr uint32_t NIC_LOOP_DEADLINE_MS = 2500;
// A resolved name is used from the cache while younger than this many age
// units of 65536 ms (about 11 minutes), then looked up again (fixed).
constexpr uint16_t DNS_FRESH_AGE = 10;
// The network server's longest wait in poll when nothing wakes it (fixed:
// one second; a stop and the readiness checks are seen within it).
constexpr int TURN_WAIT_MS = 1000;
// The pause after a failed poll before the next turn (chosen: a lasting
// failure must not flood the log nor spin a core).
constexpr uint32_t NIC_SELECT_RETRY_MS = 100;
// An outgoing connection's attempt at one address of its name, before the
// next address is tried (chosen: a refused connect answers at once, and an
// address that never answers must leave time for the others within the
// callback's CONNECT_TIMEOUT_MS).
constexpr uint32_t CONNECT_TRY_MS = 1000;

// ---------------------------------------------------------------- callback thread
// Engine steps the callback thread runs in one wake-up while they report
// progress (chosen: a whole callback takes some tens of steps; a step that
// kept reporting progress without end must not keep the thread from its
// wait and the stop check).
constexpr int CALLBACK_STEPS_PER_WAKE = 256;

// ---------------------------------------------------------------- emulated flash
// An erase keeps the flash busy while its age is at most this (fixed: what
// the hub's storage and firmware steps wait for).
constexpr uint16_t FLASH_BUSY_MS = 5;

// ---------------------------------------------------------------- relations
// The loopbacks follow the TCP channels; "no channel" is none of them.
static_assert(NIC_VLO0 == NIC_CHAN_COUNT && NIC_LO0 == NIC_VLO0 + 1);
static_assert(NIC_NO_CHANNEL > NIC_LO0);
// Request slots 2..19 take TCP connections: a free slot always finds a
// channel, and the two loopback slots come first.
static_assert(HTTP_VLO0_SLOT == 0 && HTTP_LO0_SLOT == 1 && HTTP_FIRST_TCP_SLOT == 2);
static_assert(HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT <= NIC_CHAN_COUNT);
// Long-lived holders leave room for other clients.
static_assert(HTTP_HOLDER_SLOTS > 0 && HTTP_HOLDER_SLOTS < HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT);
static_assert(HTTP_HOLDER_SLOTS <= HTTP_LONG_HELD_SLOTS &&
              HTTP_LONG_HELD_SLOTS < HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT);
static_assert(VXI_MAX_RECV_SIZE >= uint32_t(VXI_MESSAGE_MAX));
// Every request slot can hold a stream buffer.
static_assert(STRYM_BUF_COUNT >= HTTP_SLOT_COUNT);
// A request line and its terminator fit the slot's text.
static_assert(HTTP_LINE_MAX + 2 <= HTTP_TEXT_SIZE);
// A read piece fits the receive FIFO's staging buffer, which is as large
// as the send FIFO (a send takes the FIFO's whole content at once).
static_assert(NIC_IO_PIECE <= NIC_TX_FIFO_SIZE);
// Two body pieces fill the send FIFO.
static_assert(2 * OSFILE_BODY_PIECE == NIC_TX_FIFO_SIZE);
// "No UDP slot" is none of them.
static_assert(NIC_UDP_NONE >= NIC_UDP_SLOTS);
// No more device request slots than device indexes; a slot's to-device
// FIFO holds a whole relayed request line with its blank line.
static_assert(PROXY_SLOTS <= Q_DEVICE_INDEXES);
static_assert(PROXY_TX_SIZE >= HTTP_TEXT_SIZE + 4);
// Catching up and one turn's share stay inside the notification ring.
static_assert(NOTIF_RESYNC_BYTES < NOTIF_RING_SIZE && NOTIF_TURN_MAX < NOTIF_RING_SIZE);
// A work-buffer read and its NUL fit the buffer.
static_assert(CB_WORK_BUFFER_SIZE > 2 && CB_BODY_PIECE < CB_WORK_BUFFER_SIZE);

// ---------------------------------------------------------------- HTTP server
// A request slot in a waiting state (request line, headers, WebSocket
// authentication, device busy or replying, relay, form fields) is given up
// this long after its last progress (fixed).
constexpr uint32_t HTTP_REQUEST_TIMEOUT_MS = 45000;
// A kept connection waiting for its next request is closed after this
// (fixed; a client that sends it after 7999 ms is served).
constexpr uint32_t HTTP_IDLE_TIMEOUT_MS = 8000;
// The whole head (request line and headers) from its first byte. Peer:
// slow-header clients (slowhttptest) trickle header lines to hold a slot;
// the head gets in all what the request line alone gets.
constexpr uint32_t HTTP_HEAD_TIMEOUT_MS = 45000;
// While a connection waits for a slot, a client sending its body or reading
// its answer slower than HTTP_MIN_PACE bytes a second, so that it lags
// HTTP_PACE_LAG_MS behind that pace, gives way: the slowest first. Peer:
// slowhttptest's slow bodies and slow readers; a browser on the slowest
// link the hub serves keeps far above this pace.
constexpr uint32_t HTTP_MIN_PACE = 1024;
constexpr uint32_t HTTP_PACE_LAG_MS = 1000;
// A connection idle this long for its head or its next request may be
// closed to make room for one waiting in the lobby while every slot is
// held (chosen: long enough for a client's next request on a round trip,
// short enough that a new client is answered within seconds).
constexpr uint32_t RECLAIM_IDLE_MS = 1000;
// A digest nonce is valid while younger than this (fixed: two hours; the
// unsigned difference is compared with "below").
constexpr uint32_t NONCE_LIFETIME_MS = 7200001;
// The settings file's internal request over vlo0 is given up after this
// (chosen: what a request slot waits for progress, so that a settings step
// waits no longer on a stuck request than a client's request would).
constexpr uint32_t LOOPBACK_TIMEOUT_MS = 45000;
// How long the answer of an upload that ended early may wait for room in
// the send FIFO (chosen: a client that stopped reading is not waited for).
constexpr uint32_t REPORT_WAIT_MS = 5000;
// ping.txt: how long the page lasts and the step between its lines (fixed).
constexpr uint32_t PING_DURATION_MS = 1500;
constexpr uint32_t PING_STEP_MS = 1000;

// ---------------------------------------------------------------- storage
// A disk file's tag (and a small file's bytes) are kept for later opens
// only once it has been unchanged this long. Peer: file systems whose
// change times are coarse (FAT's two seconds, a network share's second)
// would otherwise hide a write made within the same tick.
constexpr int64_t OSFILE_SETTLE_NS = 3'000'000'000;
// Copies kept aside of a file the user owns that the hub could not read
// whole (the container's ".bak", the settings file's ".unreadable"), each
// left for the user: a new start that meets another such file adds one,
// never writes over an older one. Nine is more than anyone leaves lying
// before looking; past it the file is not rewritten at all (logged).
constexpr int KEPT_ASIDE_COPIES_MAX = 9;

// ---------------------------------------------------------------- notification stream
// A quiet stream gets an empty line after this many ticks of 1024 ms
// (fixed). Peer: the web pages take 15 s of silence as a lost stream and
// open it again; and a client behind a dead connection is only found by a
// send failing.
constexpr uint8_t NOTIF_KEEPALIVE_TICKS = 4;

// ---------------------------------------------------------------- callbacks
// Every wait of a callback exchange on room, on lo0 or on the peer: fixed,
// 20 s, whatever the encoding.
// The connection, its retries included ("failed to connect").
constexpr uint32_t CONNECT_TIMEOUT_MS = 20000;
// Connection attempts, and the wait before each: BASE + STEP x the
// attempts so far (fixed: 50, 550, 1050, 1550, 2050 ms).
constexpr uint32_t CONNECT_ATTEMPTS = 5;
constexpr uint32_t CONNECT_BACKOFF_BASE_MS = 50;
constexpr uint32_t CONNECT_BACKOFF_STEP_MS = 500;
// The request's lines and body ("timeout writing ...").
constexpr uint32_t WRITE_TIMEOUT_MS = 20000;
// The status line (fixed: 40 s, "timeout waiting for reply"): a server
// may think before it answers.
constexpr uint32_t STATUS_TIMEOUT_MS = 40000;
// Each header line and body piece of the reply ("timeout reading ...").
constexpr uint32_t READ_TIMEOUT_MS = 20000;
// The whole reply after its status line (chosen: a server that sends
// headers or a body without end is cut off here, "reply too long").
constexpr uint32_t REPLY_LIMIT_MS = 60000;
// A wait on lo0 or on room on the connection in the API encodings (fixed).
constexpr uint32_t CB_API_TIMEOUT_MS = 20000;
// An item's whole answer in the API encodings (chosen: a page that never
// ends cannot hold the callback).
constexpr uint32_t ITEM_LIMIT_MS = 60000;
// A reply command whose answer is not complete this long after the request
// (and its forwarded body) went to the hub's server ends with "localhost
// timeout"; a forwarded body that stalls this long, with "timeout reading
// body" (fixed, as every wait of the exchange).
constexpr uint32_t CB_COMMAND_TIMEOUT_MS = 20000;
// The whole reply, the commands it runs included, is over within this from
// its status line ("reply too long"; chosen, as REPLY_LIMIT_MS).
constexpr uint32_t CB_REPLY_LIMIT_MS = 60000;
// How long the test page's status line waits for the report of what was
// sent to reach the page (chosen: the report is written in the same turns).
constexpr uint32_t SENT_WAIT_MS = 2000;
// A failed callback is retried this long after it (fixed).
constexpr uint32_t ERROR_RETRY_SEC = 5;
// After refused credentials the next try waits this long, then twice as
// long each time the credentials are refused again (up to the maximum
// delay): servers that lock an account after a few failures are not
// hammered (chosen: the minimum delay after an error).
constexpr uint32_t CB_AUTH_BACKOFF_FIRST_SEC = 5;
// The test page's deferred callback is due this long ahead (fixed).
constexpr int32_t TEST_DEFER_SEC = 10;
// The callback thread's wait between steps while an exchange is under way,
// and while it is idle (fixed); the main loop's own two waits are
// CALLBACK_WORKING_MS and IDLE_MS below.
constexpr uint32_t SHORT_WAIT_MS = 100;
constexpr uint32_t LONG_WAIT_MS = 500;
// How long a handed-over WebSocket connection that the hub ends waits for
// the server to answer its close frame before it is closed anyway (chosen:
// a server answers a close at once; one that does not must not hold the
// next callback).
constexpr uint32_t WS_CLOSE_WAIT_MS = 5000;

// ---------------------------------------------------------------- VXI-11
// The main loop's shortest wait while a VXI-11 read or write waits for its
// deadline (chosen: never a busy loop, should a time-out not be served at
// once).
constexpr uint32_t VXI_WAIT_FLOOR_MS = 5;

// ---------------------------------------------------------------- MQTT
// The keep-alive the CONNECT packet announces (fixed: 60 s).
constexpr uint16_t MQTT_KEEP_ALIVE_S = 60;
// A PINGREQ goes out after this long without output. Peer: a broker
// (mosquitto) drops a client silent for 1.5 x the keep-alive, and a
// quiet hub has nothing else to send; half the keep-alive leaves room.
constexpr uint32_t MQTT_PING_AFTER_MS = 30000;
// CONNACK, and room for a publication (fixed: every wait of the exchange).
constexpr uint32_t MQTT_TIMEOUT_MS = 20000;

// ---------------------------------------------------------------- SSDP
// A NOTIFY series is sent again this often (fixed: ten seconds before the
// max-age=1800 the announcements carry runs out).
constexpr uint32_t SSDP_RENEW_MS = 1790000;
// The gap between two NOTIFY messages of a series (fixed).
constexpr uint16_t SSDP_NOTIFY_GAP_MS = 100;
// Nothing wakes the main loop for a datagram: while discoverable it looks
// at the socket at least this often (chosen: a search's answer is due
// within MX seconds, at least one).
constexpr uint32_t SSDP_POLL_MS = 200;
// An M-SEARCH answer waits a random delay below MX x MX_DELAY_UNIT_MS,
// with MX held to MX_MIN..MX_MAX (fixed; peer: control points send MX 1
// to 5 and wait that many seconds for answers).
constexpr int MX_MIN = 1;
constexpr int MX_MAX = 5;
constexpr uint32_t MX_DELAY_UNIT_MS = 500;

// ---------------------------------------------------------------- firmware
// flash.json: the device search time, and how long after the current
// step's deadline the state page gives a programming up (fixed).
constexpr uint32_t FIRM_FIND_DEVICE_MS = 4000;
constexpr uint32_t FIRM_FLASH_TIMEOUT_MS = 59000;
// The web programmer's waits (fixed): a GetInfo send and its reply; a
// block's acknowledgement and a verify reply; the newer bootloader's erase
// confirmation (programming starts anyway after it); the device leaving
// the bootloader after the reboot.
constexpr uint32_t GETINFO_WAIT_MS = 10000;
constexpr uint32_t REPLY_WAIT_MS = 4000;
constexpr uint32_t ERASE_CONFIRM_MS = 2000;
constexpr uint32_t LEAVE_BOOTLOADER_MS = 20000;
// The older bootloader's erase is not confirmed: its erase-time base
// (32 units a millisecond) and this margin are waited out (fixed).
constexpr uint32_t OLDER_ERASE_MARGIN_MS = 1000;
// One look for a reply in a programming step (chosen: the step returns to
// the main loop soon, so the hub keeps serving while it programs).
constexpr uint32_t RECV_POLL_MS = 10;
// The "waiting" log line of a long wait, at most this often (chosen: the
// log shows the wait without filling).
constexpr uint32_t WAIT_LOG_EVERY_MS = 1000;
// How long a bootloader must stay silent before a session's first request
// (chosen: the rest of what a host that went away had asked for, a page's
// verify replies or a block's acknowledgement, comes back to back; a tenth
// of a second of silence means it has all come).
constexpr uint32_t BOOT_RESYNC_QUIET_MS = 100;
// The blocking -f update's reply waits (fixed): a reply, and a GetInfo
// reply after a newer erase packet.
constexpr uint32_t CLI_REPLY_MS = 1000;
constexpr uint32_t CLI_ERASE_REPLY_MS = 2000;

// ---------------------------------------------------------------- host and main loop
// Time one turn of the main loop spends starting arriving devices (a
// device's handshake holds the loop: on a full-speed link about 6 ms): the
// others wait for the next turns, which come at once, and the answers of
// the turns between wait at most about this long (measured: 128
// full-speed devices arriving held answers up to 60 ms).
constexpr uint32_t HUB_DEVICE_START_TURN_MS = 20;

// The main loop's wait for its next turn when nothing wakes it (fixed):
// while a callback is under way, and while the hub is idle.
constexpr uint32_t CALLBACK_WORKING_MS = 50;
constexpr uint32_t IDLE_MS = 1000;
// While an erase is busy the loop looks again as the busy time ends, but
// never sooner than this (fixed).
constexpr int FLASH_WAIT_FLOOR_MS = 3;
// The once-a-second work: its period, and a lag beyond which the loop
// starts afresh instead of catching up turn by turn (fixed: after a
// suspend the work runs once, a lag of a few seconds is caught up).
constexpr uint64_t ONCE_A_SECOND_MS = 1000;
constexpr uint64_t CATCH_UP_LIMIT_MS = 5000;
// The stop watchdog's time-out unless WaitToKillServiceTimeout lowers it
// (fixed).
constexpr uint32_t DEFAULT_STOP_TIMEOUT_MS = 20000;
// At the stop: a container write under way is waited for this long
// (chosen: the write of a large container ends well within it, and the
// stop watchdog bounds the whole stop anyway).
constexpr uint32_t CONTAINER_WRITE_WAIT_MS = 10000;
// At the stop: the callback thread is waited for, looking this often, at
// most this long (fixed).
constexpr uint32_t CALLBACK_STOP_POLL_MS = 500;
constexpr uint64_t CALLBACK_STOP_WAIT_MS = 20000;
// At the stop: the network-server thread is asked to end and looked at
// this often until it has (chosen: its turn ends within a poll's wait and
// one handshake step; the stop watchdog bounds the wait).
constexpr uint32_t SERVER_STOP_LOOK_MS = 100;
// A start that fails before the loop (no host name, the device library
// not starting) keeps its framed message on the screen this long, unless
// quiet (fixed).
constexpr uint32_t ERROR_PAUSE_MS = 10000;
// How much longer than the hub's own stop time-out the service manager
// waits before it kills the process (chosen: the hub's watchdog ends it
// first, with its own exit code and log line).
constexpr uint32_t SERVICE_STOP_MARGIN_MS = 5000;
// How often the main loop looks for the listeners while the service is not
// yet ready (chosen: readiness is reported soon after they are up).
constexpr uint32_t READY_POLL_MS = 50;
// The warning users get before the OS shutdown that osControl asks for
// (fixed: three seconds).
constexpr uint32_t SHUTDOWN_DELAY_MS = 3000;

// ---------------------------------------------------------------- time relations
// Deadlines and ages kept in the low 16 bits of the millisecond clock are
// compared as 16-bit differences: they must stay below half its range.
static_assert(NIC_LOOP_DEADLINE_MS < 32768 && FLASH_BUSY_MS < 32768);
// A kept connection is dropped sooner than a waiting request, and the
// reclaim looks at connections before the idle time-out frees them anyway.
static_assert(RECLAIM_IDLE_MS < HTTP_IDLE_TIMEOUT_MS && HTTP_IDLE_TIMEOUT_MS < HTTP_REQUEST_TIMEOUT_MS);
// A pace lag is told long before the slot's own time-out.
static_assert(HTTP_PACE_LAG_MS < HTTP_REQUEST_TIMEOUT_MS);
// The settings file's wait is not shorter than the slot's own.
static_assert(HTTP_REQUEST_TIMEOUT_MS <= LOOPBACK_TIMEOUT_MS);
// ping.txt writes at least its first line and one more.
static_assert(PING_STEP_MS < PING_DURATION_MS);
// A callback's waits for one step end before the whole reply's limit, and
// a retried connection still starts within the connect time-out.
static_assert(READ_TIMEOUT_MS < REPLY_LIMIT_MS && WRITE_TIMEOUT_MS < REPLY_LIMIT_MS);
static_assert(CB_API_TIMEOUT_MS < ITEM_LIMIT_MS && CB_COMMAND_TIMEOUT_MS < CB_REPLY_LIMIT_MS);
static_assert(CONNECT_BACKOFF_BASE_MS + (CONNECT_ATTEMPTS - 1) * CONNECT_BACKOFF_STEP_MS < CONNECT_TIMEOUT_MS);
static_assert(SHORT_WAIT_MS < LONG_WAIT_MS);
// The test page's status line waits for the report less than for the line.
static_assert(SENT_WAIT_MS < STATUS_TIMEOUT_MS);
// A ping goes out before the broker's keep-alive runs out.
static_assert(MQTT_PING_AFTER_MS < uint32_t(MQTT_KEEP_ALIVE_S) * 1000);
// SSDP renews its announcements before their max-age (1800 s) ends; a
// search's answer is sent within the MX seconds asked for, and its delay
// fits the 16-bit time of a reply slot.
static_assert(SSDP_RENEW_MS < 1800u * 1000u);
static_assert(MX_DELAY_UNIT_MS < 1000 && MX_MAX * MX_DELAY_UNIT_MS < 32768);
static_assert(SSDP_POLL_MS < MX_MIN * 1000);
// A programming step's look for a reply, and the quiet a bootloader keeps
// before a session starts, are shorter than any reply wait.
static_assert(RECV_POLL_MS < BOOT_RESYNC_QUIET_MS && BOOT_RESYNC_QUIET_MS < CLI_REPLY_MS);
static_assert(CLI_REPLY_MS <= REPLY_WAIT_MS && REPLY_WAIT_MS <= GETINFO_WAIT_MS);
// The main loop's waits: a working callback is stepped more often than an
// idle hub, and a busy flash is looked at again within its busy time.
static_assert(CALLBACK_WORKING_MS < IDLE_MS && FLASH_WAIT_FLOOR_MS <= FLASH_BUSY_MS);
static_assert(ONCE_A_SECOND_MS < CATCH_UP_LIMIT_MS);
// The stop: the container's write is a part of it, the manager's kill
// comes after the hub's own watchdog.
static_assert(CONTAINER_WRITE_WAIT_MS < DEFAULT_STOP_TIMEOUT_MS && SERVICE_STOP_MARGIN_MS > 0);
static_assert(CALLBACK_STOP_POLL_MS < CALLBACK_STOP_WAIT_MS);
