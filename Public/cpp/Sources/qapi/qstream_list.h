// The list of the maker's USB devices: one qUSBDevice for every device seen
// during the run, merged with each enumeration (plug, unplug, restart,
// disable), the start of a device with its retries and time packet, and
// the service pass that the host's main loop runs under the event lock:
// it dispatches what idle devices sent, keeps their clocks set and
// completes asynchronous requests.
//
// The merge and the service pass run on the host's main thread (with
// background starts, the start's handshake on a thread of its own); callbacks
// (arrival, removal, notifications) are called from them with their locks
// held. Messages carry the file tag "qstream".
#pragma once

#include "qapi/qstream.h"

// qUSBFindDevice modes.
enum : int {
    Q_FIND_BY_SERIAL = 1,
    Q_FIND_BY_NAME = 2,
};

// Enumerates the interfaces and merges them into the list, then applies
// the actions. Called under deviceListLock and eventLock. 0, or the
// enumeration's error.
int qUSBRefreshDeviceList(char *errbuf);
// Applies the pending actions of the last merge (under registrationLock).
// Starts (plugs and restarts) stop once they have taken the start budget:
// the devices not yet started keep their action for the next call.
void qUSBApplyEnumeration();
// How long one application of the actions may spend starting devices
// before it leaves the rest for the next (at least one start a call); 0,
// the default, is no bound.
void qUSBSetStartBudget(uint32_t ms);
// True while starts of the last merge wait for the next application.
bool qUSBStartsPending();
// Off (the default): a start runs whole in the application that begins
// it. On: its handshake runs on a thread of the device's own and each
// application steps it on (the wait for the device's readiness, the
// next attempt, its end), never waiting for the device; the device stays
// unavailable (ioState 0) until then, and its action waits.
void qUSBSetBackgroundStarts(bool on);
// True while a background start is under way: the applications that step
// it are due (the start thread's end and the device's packets call
// onUsbActivity).
bool qUSBStartsUnderWay();
// Starts a device whose lock the caller holds (ioState 0): reset and start
// handshake, time packet, and the wait for its readiness, in up to four
// attempts. 0 with the device idle (ioState 1); -7 when the device did not
// become ready within 10 s; -8 after four failed attempts (the last text in
// errbuf). The I/O thread is stopped after every failure.
int StartDevice(qUSBDevice *device, char *errbuf);
// A device that is not absent whose serial (mode Q_FIND_BY_SERIAL) or,
// failing that, whose logical name (Q_FIND_BY_NAME) equals text; null when
// none or for an empty text.
qUSBDevice *qUSBFindDevice(const char *text, int mode);
// One service pass over the plugged devices; returns 0.
int qUSBServiceDevices();
// 1 when a plugged device has an asynchronous request open, else 0.
int qUSBHasAsyncPending();
// Marks every plugged device for unplugging and every other one for no
// action, then applies the actions: the plugged devices are stopped and
// reported gone. Under registrationLock (and the list and event locks).
void qUSBUnplugAll();
// Frees every record (plugged devices are stopped and reported gone) and
// then the USB transport state. At the library stop, under its locks.
void qUSBReleaseAll();
