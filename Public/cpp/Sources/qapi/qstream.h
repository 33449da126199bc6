// The USB stream protocol on top of the HID transport: the reset and start
// handshake with its protocol-version rules, numbering and acknowledgement
// of received packets, assembly of outgoing streams into packets, and the
// dispatch that walks received streams and hands each to its consumer.
// It works on a device's qUSBDevice record, defined here together with the
// device description qDeviceInfo; the device list, the request channel
// and the notification decoding build on the same record.
//
// Messages carry the file tag "qstream".
#pragma once

#include "qapi/qapi.h"
#include "qapi/qpkt_hid.h"
#include "qapi/qusb_proto.h"
#include "qapi/qutil.h"

#include <atomic>
#include <cstdint>

// presence
enum : int32_t {
    Q_PRESENCE_ABSENT = 0,
    Q_PRESENCE_PLUGGED = 1,
    Q_PRESENCE_DISABLED = 2,
};

// pendingAction
enum : int32_t {
    Q_ACTION_NONE = 0,
    Q_ACTION_PLUG = 1,
    Q_ACTION_UNPLUG = 2,
    Q_ACTION_RESTART = 3,
};

// ioState: who owns the device's I/O.
enum : int32_t {
    Q_IO_UNAVAILABLE = 0,
    Q_IO_IDLE = 1,
    Q_IO_REQUEST_OPEN = 2,
    Q_IO_IN_CALL = 3,
    Q_IO_SERVICE_BUSY = 4,
    Q_IO_ERROR = 5,
};

// streamState: the request channel.
enum : int32_t {
    Q_STREAM_CLOSED = 0,
    Q_STREAM_OPENED = 1,
    Q_STREAM_DATA_SENT = 2,
    Q_STREAM_DEVICE_CLOSED = 3,
    Q_STREAM_CLOSING = 4,
};

// flags
enum : uint32_t {
    Q_USBDEV_GUESS_RESET = 1,       // set after a start failed with -7
    Q_USBDEV_DUPLICATE_LOGGED = 2,  // a second interface with the serial was reported
    Q_USBDEV_CHILD_FORM_LOGGED = 4, // the child form of compact values was reported
    Q_USBDEV_BACKOFF_LOGGED = 8,    // the back-off of its failing starts was reported
};

// startStage: where a start made in the background stands.
enum : int32_t {
    Q_START_NONE = 0,      // no start under way
    Q_START_HANDSHAKE = 1, // the start thread runs the handshake
    Q_START_SHAKEN = 2,    // the thread has ended: its result waits for the main thread
    Q_START_READY = 3,     // each pass looks for the stream-ready notification, never waiting
};

struct OsThread;

// requestFlags
enum : uint32_t {
    Q_REQUEST_REPLY_ENDED = 1,
};

constexpr uint16_t Q_USB_RX_FIFO_SIZE = 8192;
constexpr uint8_t Q_RX_POSITION_NONE = 255;

// One device of the maker ever seen on USB during the run. The device
// lock guards presence, ioState, errorText, the request fields and the
// identity; the packet and stream state belong to whoever holds the I/O
// (ioState 3 or 4, or the device-list update with ioState 0).
//
// The identity lock also guards presence, deviceNumber and the identity,
// for the lookups that walk the device list (qUSBFindDevice,
// qApiDescribeDevice): they run under the lock of the device whose packets
// are being dispatched, so taking every other device's lock there would
// nest device locks in both orders. Nothing is taken under the identity
// lock. Writers of these fields hold it, and the device lock too, except a
// notification's update of a device other than its sender; readers hold
// either. Every writer runs on the main thread. The serial is set before
// the record joins the list and never changes.
struct qUSBDevice {
    qLock lock;
    qLock identityLock;
    int32_t deviceNumber;
    int32_t presence;
    int32_t pendingAction;
    int32_t ioState;
    char errorText[Q_ERRMSG_SIZE];
    uint32_t failedStarts;
    uint64_t retryAt;
    uint32_t flags;
    uint32_t requestFlags;
    uint64_t requestDeadline;
    int32_t requestNumber;
    qUSBCompletion completion;
    void *completionContext;
    int32_t streamState;
    qDeviceInfo identity;
    uint32_t lastUtcSent;
    // Packet state: the received packet being walked and the offset of its
    // next stream (Q_RX_POSITION_NONE: none), the outgoing packet being
    // assembled in txBuffer and its fill, the last accepted packet number,
    // and the acknowledgement delay (ms; 0 means no acknowledgements).
    qPacketNode *rxPacket;
    uint8_t rxPosition;
    uint8_t *txPacket;
    uint8_t txFill;
    uint8_t txBuffer[USB_PACKET_SIZE];
    uint8_t lastPacketNumber;
    int32_t ackDelay;
    qHidInterface hid;
    // Set by the service pass, under lock, when it found the idle device
    // with nothing to walk: then the pass passes it by without its lock
    // while hid.rxArrivals still reads quietArrivals and the wall clock's
    // second is in [quietFromS, quietUntilS) (no clock due). Whoever takes
    // the device out of idle in a way the pass must see clears it.
    std::atomic<bool> serviceQuiet;
    std::atomic<uint32_t> quietArrivals;
    std::atomic<uint32_t> quietFromS;
    std::atomic<uint32_t> quietUntilS;
    // Beside hid.rxArrivals and the quiet mark: a pass that passes a device
    // by reads one cache line of it.
    qUSBDevice *next;
    qFifo rxFifo;      // request-channel bytes, over a buffer of the record's own
    uint8_t *childMap; // 256 entries, Q_DEVICE_INDEX_UNKNOWN when unknown
    // The interface a plugged device was found at after it moved to another
    // path; taken over by the restart, once the I/O thread is stopped.
    qHidInterface *movedTo;
    // A start in the background (qUSBSetBackgroundStarts). The stage moves
    // the record between the main thread and the start thread: the thread
    // owns the session's packets in stage 1 only and hands its result in
    // startRc, startResetLater and startError; ioState stays 0 meanwhile,
    // so that nobody else touches the device.
    std::atomic<int32_t> startStage;
    OsThread *startThread;
    int32_t startAction; // Q_ACTION_PLUG or Q_ACTION_RESTART
    int32_t startAttempt;
    int32_t startRc;
    bool startResetLater;
    uint64_t readyDeadline;
    char startError[Q_ERRMSG_SIZE];
};

// A zero-filled record with its lock and an empty 8192-byte rxFifo (over a
// new buffer, with its own lock), the packet state reset. Never null.
qUSBDevice *qUSBDeviceCreate();
// Frees the record, its locks, rxFifo and childMap; its I/O must be stopped.
void qUSBDeviceFree(qUSBDevice *device);
// Stores presence under the identity lock; the caller holds the device lock.
void qUSBSetPresence(qUSBDevice *device, int32_t presence);
// The packet state after a successful start: no received packet, nothing
// being assembled.
void qUSBResetPacketState(qUSBDevice *device);

// Starts the device's I/O thread and runs the reset and start handshake.
// 0 with the thread running, or an error code with it stopped.
int qUSBResetDevice(qUSBDevice *device, char *errbuf);
// The next in-sequence data packet (*packet, owned by the caller), or
// *packet null when deadline (qTickMs time) passes first. 0 or an error.
int qUSBNextPacket(qUSBDevice *device, qPacketNode **packet, uint64_t deadline, char *errbuf);
// Appends a stream header for size data bytes the caller already wrote at
// txPacket + txFill + 2; sends the packet when it is full. 0 or -8.
int qUSBPutStream(qUSBDevice *device, uint8_t type, int size, char *errbuf);
// Pads the packet being assembled and queues it for the I/O thread
// (qUSBQueuePacket: it does not wait for the write); nothing to do when
// empty. 0, or the queue's error.
int qUSBFlushTx(qUSBDevice *device, char *errbuf);
// Appends a META_CLOCK stream for utcMs (milliseconds since 1970) when the
// packet has room for it. 1 written, 0 no room, or an error of a send.
int qUSBPutClock(qUSBDevice *device, int64_t utcMs, char *errbuf);
// Walks received streams and hands each to its consumer; waits for a first
// packet until deadline, takes further ones only when already queued.
// 0 or an error code (fatal for the device's session).
int qPacketDispatchReceive(qUSBDevice *device, uint64_t deadline, char *errbuf);
// Whether qPacketDispatchReceive with a past deadline has anything to walk
// (a packet in hand or queued, or the queue's error). The device lock is
// held and its I/O runs.
bool qPacketDispatchPending(const qUSBDevice *device);

// Consumers of the streams that the dispatch does not handle itself. The
// data handed over is a zero-filled 64-byte copy, of which size bytes came
// from the device, so that decoders reading fixed offsets stay inside it.
struct qStreamConsumers {
    // DEVICE_NOTIFICATION (compactOnly false) and DEVICE_NOTIFICATION_V2.
    void (*notification)(qUSBDevice *device, const uint8_t *data, int size, bool compactOnly);
    // TIMED_REPORT (version 1) and TIMED_REPORT_V2 (version 2).
    void (*timedReport)(qUSBDevice *device, const uint8_t *data, int size, int version);
};
// Installs the consumers (copied; null or null members: such streams are
// skipped).
void qStreamSetConsumers(const qStreamConsumers *consumers);
