// Device request routing: one ProxySlot per plugged device, through which
// the HTTP server (and VXI-11) sends a request to the device and reads its
// reply. A slot is found from a request path ("bySerial/<serial>" or
// "byName/<name>"), opened (a request stream to the device), pumped, and
// closed again.
//
// Every open hands out a ticket that names that one request; the pump,
// reads and close take it back, so that a caller whose device was removed
// while its request was open can never reach the request of the device
// that took the slot next: its calls see an ended request.
#pragma once

#include "oslib/hub_limits.h"
#include "qapi/qapi.h"

#include <cstdint>

constexpr uint16_t PROXY_NONE = 0xFFFF;

enum ProxySlotState : uint32_t {
    PROXY_ABSENT = 0,
    PROXY_IDLE = 1,
    PROXY_BUSY = 2,
    PROXY_CLOSING = 4,
};

struct ProxySlot {
    uint32_t deviceKey; // the device's serial qHashRef
    uint32_t state;     // ProxySlotState
    qRequestHandle request;
    qLock lock;
    qFifo toDevice;
    qFifo fromDevice;
    uint8_t toDeviceBuffer[PROXY_TX_SIZE];
    uint8_t fromDeviceBuffer[PROXY_RX_SIZE];
    uint32_t ticket; // the open request's ticket (0 none)
    // A request left open when its device was removed, closed by its owner.
    qRequestHandle orphan;
    uint32_t orphanTicket;
    // Counts the devices that took the slot (from 1; 0 names none): whoever
    // keeps a slot number across requests (a VXI-11 link) keeps it with
    // this, to tell its device from a later one. 64 bits never wrap, so no
    // number of arrivals brings an old device's count back.
    uint64_t generation;
};

extern ProxySlot *proxySlots[PROXY_SLOTS];

// Clears the table (hub start-up; tests). Records already allocated stay
// allocated and are reused.
void proxySlotsReset();
// Whether bySerial paths ending in .html or .js may be served from the
// extra web roots (set when the command line gives any).
void proxySetWebRoots(bool present);

// The library's callbacks.
void hubDeviceArrivalCallback(qDeviceHandle serial);
void hubDeviceRemovalCallback(qDeviceHandle serial);

// Slot of a device path (after its leading '/'), with *rest just past the
// name; PROXY_NONE when the path names no present device.
uint16_t proxySlotFromUrl(const char *path, char **rest);
// Slot of a present device by serial or by logical name, or PROXY_NONE.
uint16_t proxySlotFind(const char *name, int length, bool bySerial);

enum ProxyOpenResult : int {
    PROXY_OPENED = 0,           // the request is open, *ticket set
    PROXY_OPEN_BUSY = 1,        // the device serves another request: ask again
    PROXY_OPEN_FAILED = 2,      // no such device any more
    PROXY_OPEN_UNAVAILABLE = 3, // the device is there but cannot serve: starting again, or in error
};
ProxyOpenResult proxySlotOpen(uint16_t slot, uint32_t *ticket);
// Closes the request of that ticket; nothing for another ticket.
void proxySlotClose(uint16_t slot, uint32_t ticket);
// Free bytes of the to-device FIFO (0 for a stale ticket).
uint16_t proxySlotTxFree(uint16_t slot, uint32_t ticket);
// All or nothing: count, or 0.
int proxySlotWrite(uint16_t slot, uint32_t ticket, const void *bytes, uint16_t count);
// Takes up to n reply bytes.
int proxySlotRead(uint16_t slot, uint32_t ticket, void *dst, uint16_t n);
// Takes the next reply line with its CR LF (cut to n), or 0 when no whole
// line is there.
int proxySlotReadLine(uint16_t slot, uint32_t ticket, void *dst, uint16_t n);
// Moves bytes both ways.
enum ProxyPumpResult : int {
    PROXY_PUMP_GONE = -2,   // the device left: no request is open for the ticket any more
    PROXY_PUMP_FAILED = -1, // an I/O error (logged)
    PROXY_PUMP_ENDED = 0,   // the reply is complete
    PROXY_PUMP_MORE = 1,    // more is to come
};
ProxyPumpResult proxySlotPump(uint16_t slot, uint32_t ticket);
// The serial of the slot's device (20 bytes; empty for none).
void proxySlotSerial(uint16_t slot, char *out20);
// The slot's generation while it holds a device, 0 when it holds none.
uint64_t proxySlotGeneration(uint16_t slot);
// Whether the ticket still names the slot's open request.
bool proxySlotTicketValid(uint16_t slot, uint32_t ticket);
