// The USB HID transport: finds the maker's devices among the HID
// interfaces, keeps one process at a time in charge of them, and runs one
// I/O thread per started interface that writes queued packets as output
// reports and reads input reports into a queue. The operating system part
// sits behind os_hid.h (hidraw, or simulated devices when the environment
// variable NODEHARBOR_USB_SIM names a folder); the queues, the thread's
// loop and its time limits here are the same for both.
//
// Messages carry the file tag "qpkt_win".
#pragma once

#include "qapi/qstream_queue.h"
#include "qapi/qutil.h"

#include <cstdint>

#ifndef NODEHARBOR_USB_VENDOR_ID
#define NODEHARBOR_USB_VENDOR_ID 0xF055
#endif
// The maker's USB vendor identifier (a build setting).
constexpr uint16_t Q_USB_VENDOR_ID = NODEHARBOR_USB_VENDOR_ID;

// Product ids of a device waiting in firmware-update (bootloader) mode.
constexpr uint16_t Q_USB_BOOTLOADER_PID_MAX = 2;

struct qApiContext;
struct qUSBDevice;
struct qHidIoSession; // the running I/O thread's own record
struct OsHidBackend;
struct OsHidWaker;

// One HID interface of a device. Identity fields first; the rest is the
// I/O session, valid between qHidStartIO and qHidStopIO. Copy records with
// qHidCopyInterface, never with memcpy while a session runs.
struct qHidInterface {
    uint16_t vendor;
    uint16_t product;         // 1 and 2: bootloader mode
    uint16_t interfaceNumber; // "MI_" field, 0 for single-interface devices
    uint16_t protocolVersion; // reported by the device at reset
    char serial[40];
    qPacketQueue rxQueue; // packets received from the device
    qPacketQueue txQueue; // packets waiting to be written
    char path[512];
    qThreadRecord ioThread;
    OsHidWaker *sendEvent; // set by senders when packets were queued
    qHidIoSession *io;     // null while stopped
    // Counts what reached rxQueue (packets and stored errors), bumped after
    // the queue took it: who saw the count and then an empty queue learns
    // of anything later by the count alone. Not copied with the record.
    std::atomic<uint32_t> rxArrivals;
};

inline void qHidNoteArrival(qHidInterface *hid) { hid->rxArrivals.fetch_add(1, std::memory_order_release); }

// Transport start, step 7 of the library start when USB detection is
// asked for: takes the single-instance guard ("qapi", or one derived from
// the simulation folder) and chooses the backend. 0, or -11 "Another
// process is already using qAPI".
int qHidStartup(qApiContext *ctx, char *errbuf);
// Transport stop, the last step of releasing the USB devices: frees the
// interface cache and its lock, the backend, and gives the guard back. All
// I/O threads must be stopped.
void qHidRelease(qApiContext *ctx);
// Test seam: replaces the backend chosen at start (takes ownership).
void qHidUseBackend(qApiContext *ctx, OsHidBackend *backend);

// The present interfaces with the maker's vendor id, serials read (or
// taken from the previous listing for paths seen then). The caller frees
// the array with qHidFreeInterfaces. 0 or -8.
int qHidListInterfaces(qHidInterface **interfaces, int *count, char *errbuf);
void qHidFreeInterfaces(qHidInterface *interfaces);

// Cuts a hardware id ("HID\VID_F055&PID_0042&REV_0100&MI_00") into its
// numbers; absent or malformed fields give 0. Returns 0, or -2 for nulls.
int qHidParseInstancePath(const char *text, uint16_t *vendor, uint16_t *product, uint16_t *release,
                          uint16_t *interfaceNumber);
// 1 when the device holds one interface at the path of iface, else 0.
int qHidSamePath(const qUSBDevice *device, const qHidInterface *iface);
// Copies the identity of src into dst and clears dst's I/O part; dst must
// not have a running session.
void qHidCopyInterface(qHidInterface *dst, const qHidInterface *src);

// Sets up both queues and starts the I/O thread. 0 or -8 "Unable to start
// USB IO thread". A thread that cannot open the device ends at once; that
// shows as a time-out of the first send.
int qHidStartIO(qHidInterface *hid, char *errbuf);
// Tells the thread to stop and waits up to 3 s; a thread that does not
// stop is left behind (it then touches nothing of hid). Releases both
// queues. Nothing happens when no session runs.
void qHidStopIO(qHidInterface *hid);

// At most this many packets wait in txQueue: a sender that finds it full
// waits for the I/O thread to write them, so that a device that takes its
// packets slowly holds its sender back as a synchronous write would.
constexpr int Q_USB_TX_QUEUE_MAX = 8;

// Queues one packet and waits for it to be written (as qUSBWaitSent); then
// sets usbEvent and calls onUsbActivity. 0, a stored queue error, or -7
// "Unable to send packet to the device". For exchanges whose next step
// needs the write done (the reset and start handshake, the firmware
// programmer).
int qUSBSendPacket(qHidInterface *hid, const qUSBPacket *packet, char *errbuf);
// Queues one packet behind those already queued and returns without
// waiting for its write: the I/O thread writes them in order. Waits only
// while Q_USB_TX_QUEUE_MAX packets wait already, for room: as long as the
// device takes packets, however slowly, and -7 "Unable to send packet to
// the device" once it took none for 5000 ms. A write that fails, a device
// that takes no packet for 5000 ms, and an I/O thread that ended store -7
// with that text in both queues, so the sender learns it at its next push
// or pop (a pop of rxQueue: the dispatch of the reply). 0, a stored queue
// error, or -7.
int qUSBQueuePacket(qHidInterface *hid, const qUSBPacket *packet, char *errbuf);
// Waits until every queued packet is written, as long as the device takes
// them: -7 "Unable to send packet to the device" comes once it took none
// for 5000 ms (from the I/O thread; from the wait itself after at most
// twice that). 0, a stored queue error, or -7.
int qUSBWaitSent(qHidInterface *hid, char *errbuf);
// Waits up to seconds for a configuration packet of confType, dropping
// every other packet. 0 with *packet filled, a stored error, or -7.
int qUSBWaitConfigPacket(qHidInterface *hid, int confType, qUSBPacket *packet, int seconds, char *errbuf);
