// Requests to a USB device on its request channel: the host writes the
// request as TCP_DATA streams, the device answers with TCP_DATA streams
// and ends its reply with TCP_CLOSE. A device serves one request at a
// time.
//
// Who may touch a device's packets is settled by its ioState (qstream.h):
// every operation here enters with the request open (2), works holding
// the device (3) and leaves it open again (2); the service pass acts only
// on idle devices (1, taking 4) and a device-list update takes the device
// away (0). The claims below move ioState under the device lock; the lock
// is never held while packets move.
//
// All operations take an error buffer and return a negative error code
// with its text ("%s (qstream:%d)") on failure. A dispatch or send failure
// puts the device in error (ioState 5): every later operation answers -8
// with the stored text until the next device-list update restarts it.
#pragma once

#include "qapi/qapi.h"
#include "qapi/qstream.h"

#include <cstdint>

// Opens a request on the device with that serial, or else that logical
// name. 0; -4 "Device not found" / "This device is not available"; -6
// "Device busy" while another request is open; -8 with the stored text of
// a device in error.
int qUSBStartRequest(qRequestHandle *handle, const char *serialOrName, char *errbuf);
// Writes the bytes as TCP_DATA streams (62 per packet, the last packet
// padded). The number written, or -8 "Connection closed" once the device
// has closed its side.
int qUSBSendRequest(qRequestHandle *handle, const uint8_t *bytes, int length, char *errbuf);
// Takes up to maximum reply bytes (0 when none is there yet).
int qUSBReadReply(qRequestHandle *handle, uint8_t *buffer, int maximum, char *errbuf);
// 1 when the device has closed its side and every reply byte was read,
// else 0.
int qUSBReplyEnded(qRequestHandle *handle, char *errbuf);
// Closes the request: sends the host's TCP_CLOSE when data was sent or the
// device closed, and when the device has not closed yet waits up to 100 ms
// for its TCP_CLOSE (a device that stays silent is put in error, so that
// the next device-list update restarts it). A second close logs
// "qUsb double-close" and answers 0.
int qUSBClose(qRequestHandle *handle, char *errbuf);

// The device whose current request has that number (a plugged device or
// not), or null.
qUSBDevice *qUSBFindDeviceByRequest(int32_t requestNumber);

// Claims, each under the device lock. The texts are those of a refused
// claim; a device in error answers its stored text (or "I/O error").
// devClaimIO: request open (2) -> in a call (3), for the handle of the
// current request only ("Invalid  IO Handle").
int devClaimIO(qUSBDevice *device, const qRequestHandle *handle, char *errbuf);
// The same for the service pass completing an asynchronous request (the
// request must have a completion).
int devClaimAsyncIO(qUSBDevice *device, char *errbuf);
// In a call (3) -> request open (2).
int devYieldIO(qUSBDevice *device, char *errbuf);
// In a call (3) -> idle (1): the request is over.
int devStopIO(qUSBDevice *device, char *errbuf);
// Takes the device away from whoever uses it: while ioState is 3 or 4 (for
// at most about 5200 ms) stores -4 "Device need to be stopped" in its
// receive queue so that the user gives up, then sets ioState 0. Returns
// holding the device lock.
void devForceStop(qUSBDevice *device);
// Puts the device in error with that text (logged), unless the service
// pass is dispatching (4).
void devSetError(qUSBDevice *device, const char *text);
