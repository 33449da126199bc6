// The device library's time limits in one place, each with its reason and
// where its value comes from, in the words of oslib/hub_limits.h (fixed:
// the library's documented behaviour; peer: a peer's habit; chosen: a
// bound of our own). The hub's own limits live there, a layer above.
//
// Included by the library's sources only: the names are those of the
// modules that use them, short and file-like, and would clash with the
// hub's. The limits that are part of an interface stay in its header
// (Q_HUB_SILENCE_MS in qhub.h, Q_TLS_HANDSHAKE_TIMEOUT_MS in qssl.h,
// USB_GUESSED_ACK_DELAY in qusb_proto.h). One name, one value: a limit
// two modules need with different values has a name for each.
#pragma once

#include <cstdint>
#include <ctime>

// ---------------------------------------------------------------- library context (qapi.cpp)
// At the library's stop, asynchronous requests still pending are served
// for at most this long (fixed), a pass every TEARDOWN_PASS_MS (fixed).
constexpr uint64_t TEARDOWN_ASYNC_WAIT_MS = 1000000;
constexpr uint32_t TEARDOWN_PASS_MS = 50;

// ---------------------------------------------------------------- USB HID transport (qpkt_hid.cpp)
// A packet the device does not take within this is "Unable to send packet
// to the device" (fixed).
constexpr uint32_t SEND_WAIT_MS = 5000;
// The give-up time of a packet the device does not take runs on the
// monotonic clock, which tests run fast: the thread looks at it again at
// least this often while it waits (chosen).
constexpr uint32_t STUCK_LOOK_MS = 1000;
// Stopping an I/O thread: polled for this long, then given this grace
// before it is left behind (fixed: a stop ends within about 3 s).
constexpr uint32_t STOP_POLL_MS = 2000;
constexpr uint32_t STOP_GRACE_MS = 1000;
// A serial number the device does not give at once is asked again this
// often (fixed: 16 retries, 17 ms apart).
constexpr uint32_t SERIAL_RETRY_MS = 17;
// How long received reports that carry reply data only may wait before the
// library's user is told of them (onUsbActivity), when they come at a
// device's frame pace: the rest of a reply, and its end, follow a frame
// later each, and one wake-up then serves them all. Anything else
// (usbPacketIsOnlyReplyData) is told at once, and so are reports that come
// faster (a wait would only keep the reader from working on them while the
// rest arrives) and REPLY_DATA_HOLD_MAX reports, whatever their pace
// (peer: a full-speed USB device's 1 ms frames).
constexpr uint32_t REPLY_DATA_HOLD_MS = 2;

// ---------------------------------------------------------------- USB packet and stream protocol (qstream*.cpp)
// The reset reply is waited for this long, or GUESSED_RESET_WAIT_S once a
// reset had to be guessed; the start reply START_WAIT_S (fixed).
constexpr int RESET_WAIT_S = 5;
constexpr int GUESSED_RESET_WAIT_S = 1;
constexpr int START_WAIT_S = 5;
// The longest single wait for the next packet of a dispatch, so that its
// deadline is looked at again (chosen).
constexpr uint64_t NEXT_PACKET_SLICE_MS = 100;
// A started device must report it is ready within this (fixed: "device did
// not respond for 10 secs"); a failed start is retried RETRY_DELAY_MS
// later (fixed).
constexpr uint64_t READY_WAIT_MS = 10000;
constexpr uint64_t RETRY_DELAY_MS = 1000;
// A device whose starts keep failing is started again after a wait that
// doubles from RETRY_DELAY_MS with each failure, up to this (chosen: a
// stuck device costs a start thread once a minute at most, and one that
// recovers is back within a minute).
constexpr uint64_t START_BACKOFF_MAX_MS = 60000;
// The PC's time goes to a device again at most this often (fixed).
constexpr uint32_t CLOCK_REPEAT_S = 60;
// An asynchronous device request is completed after this with what it
// has, when the device never closes its side (fixed).
constexpr uint64_t REQUEST_DEADLINE_MS = 2000;
// A busy device is asked to stop FORCE_STOP_ROUNDS times, this long apart
// (fixed: about 5200 ms in all).
constexpr int FORCE_STOP_ROUNDS = 52;
constexpr uint32_t FORCE_STOP_SLEEP_MS = 100;
// A request's close waits this long for the device's acknowledgement
// (fixed) (qstream_request.cpp).
constexpr uint64_t DEVICE_CLOSE_ACK_WAIT_MS = 100;

// ---------------------------------------------------------------- library requests (qapi_devices.cpp)
// A hub's log fetch, and the wait for a previous request on the same
// object to end (fixed).
constexpr uint32_t HUB_LOG_TIMEOUT_MS = 600000;
constexpr int HUB_BEGIN_WAIT_MS = 40000;
// A busy device is asked again, the event pump run meanwhile, for this
// long (fixed).
constexpr uint64_t DEVICE_BUSY_RETRY_MS = 2000;

// ---------------------------------------------------------------- sockets (qtcp.cpp)
// A connect without a time-out of its own, and a send on a full socket
// (fixed: 60 s, "Timeout during TCP write").
constexpr uint32_t CONNECT_DEFAULT_MS = 20000;
constexpr uint32_t SEND_DEFAULT_MS = 60000;
// A resolved hub address is served from the cache this long (fixed).
constexpr uint64_t HUB_ADDRESS_VALID_MS = 600000;

// ---------------------------------------------------------------- hub requests (qtcp_hubreq.cpp)
// A request waits for a previous one in steps of this (fixed).
constexpr int WAIT_STEP_MS = 100;
// An exchange times out only when no byte moved for more than this and its
// own time-out has passed (fixed).
constexpr uint64_t IDLE_BEFORE_TIMEOUT_MS = 4999;
// The hub thread's own connects (fixed, as every connect's default).
constexpr uint32_t DEFAULT_CONNECT_MS = 20000;
// The longest select of a hub's requests when none is pending, so that a
// stop is seen (chosen).
constexpr int SELECT_WAIT_MS = 1000;
// A simple GET from connect to its last byte (fixed).
constexpr uint64_t SIMPLE_GET_DEADLINE_MS = 20000;
// A TLS write on a full socket (fixed: as a plain send, 60 s).
constexpr uint32_t TLS_WRITE_WAIT_MS = 60000;
// A WebSocket exchange's close waits this long for the hub's end (fixed).
constexpr uint64_t HUB_CLOSE_ACK_WAIT_MS = 5000;

// ---------------------------------------------------------------- WebSocket client to hubs (qtcp_ws.cpp)
// The connect, and the upgrade's reply ("Timeout", fixed).
constexpr uint32_t CONNECT_TIMEOUT_MS = 1000;
constexpr uint64_t UPGRADE_LIMIT_MS = 10000;
// The thread's longest wait when nothing is due (chosen: a stop and the
// flow-control clock are looked at this often).
constexpr uint32_t WAIT_DEFAULT_MS = 1000;
// The reconnection delay after a success, and the step in which its wait
// looks for a stop (fixed: 500 ms doubling per failure up to MAX_DELAY_MS).
constexpr uint64_t RECONNECT_DELAY_MS = 500;
constexpr uint64_t RETRY_STEP_MS = 100;
// The pump's next look at a request its owner held (chosen: soon, it is
// held only for a moment).
constexpr uint64_t HELD_REQUEST_RETRY_MS = 2;

// ---------------------------------------------------------------- hub records (qapi_hub.cpp)
// A connected hub is enumerated this often, one that is not connected
// ENUM_RETRY_MS later (fixed).
constexpr uint64_t ENUM_PERIOD_MS = 10000;
constexpr uint64_t ENUM_RETRY_MS = 500;
// Unregistering: requests in flight are waited for this long, then the
// thread is given EXTRA_JOIN_MS more (fixed).
constexpr uint64_t UNREGISTER_WAIT_MS = 20000;
constexpr uint32_t EXTRA_JOIN_MS = 1000;
// The reconnection back-off: first delay, doubling up to this (fixed:
// 500, 1000, 2000, 4000, 8000, 8000 ms).
constexpr uint64_t FIRST_DELAY_MS = 500;
constexpr uint64_t MAX_DELAY_MS = 8000;
// A probe's connect, as the WebSocket thread's own (fixed).
constexpr uint32_t PROBE_CONNECT_MS = 1000;

// ---------------------------------------------------------------- hub streams and descriptions (qapi_hubnotify.cpp,
// qapi_hubdesc.cpp) The notification request's wait for a previous request (fixed).
constexpr int NOTIF_WAIT_LIMIT_MS = 40000;
// A description fetch: the wait for a previous request, the exchange's
// time-out, and the wait for its end ("Hub enumeration timeout") (fixed).
constexpr int WAIT_LIMIT_MS = 40000;
constexpr uint32_t FETCH_TIMEOUT_MS = 20000;
constexpr uint64_t FETCH_WAIT_MS = 10000;

// ---------------------------------------------------------------- SSDP client (qtcp_ssdp.cpp)
// A hub's announcement without max-age lives this long (peer: the max-age
// UPnP devices announce, 1800 s).
constexpr int DEFAULT_LIFETIME_S = 1800;
// The discovery thread's longest wait, so that a stop is seen (fixed: its
// stop is polled for 1000 ms); the join of a thread that was asked to stop
// (chosen).
constexpr int LISTEN_WAIT_MS = 1000;
constexpr uint32_t STOP_JOIN_MS = 3000;

// ---------------------------------------------------------------- TLS (qssl.cpp)
// The hub's self-signed certificate is valid a year from its making
// (fixed).
constexpr time_t CERT_VALIDITY_S = 31536000;

// ---------------------------------------------------------------- relations
// Inner waits end before the outer ones they live in.
static_assert(STOP_GRACE_MS < STOP_POLL_MS && STUCK_LOOK_MS < SEND_WAIT_MS);
static_assert(NEXT_PACKET_SLICE_MS < REQUEST_DEADLINE_MS && RETRY_DELAY_MS < READY_WAIT_MS);
static_assert(RETRY_DELAY_MS < START_BACKOFF_MAX_MS);
static_assert(IDLE_BEFORE_TIMEOUT_MS < SIMPLE_GET_DEADLINE_MS);
static_assert(RETRY_STEP_MS < RECONNECT_DELAY_MS && FIRST_DELAY_MS <= MAX_DELAY_MS);
static_assert(TEARDOWN_PASS_MS < TEARDOWN_ASYNC_WAIT_MS && EXTRA_JOIN_MS < UNREGISTER_WAIT_MS);
// Limits said to be "as" another are the same.
static_assert(PROBE_CONNECT_MS == CONNECT_TIMEOUT_MS && DEFAULT_CONNECT_MS == CONNECT_DEFAULT_MS);
static_assert(TLS_WRITE_WAIT_MS == SEND_DEFAULT_MS);
