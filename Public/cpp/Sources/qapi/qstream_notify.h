// What devices report on their own: notification streams (a device's
// logical name and beacon, its product name and firmware, function names
// and values, readiness, pending logs, configuration changes, the devices
// plugged behind it) in the full and the compact form, and timed reports
// (periodic measurements, versions 1 and 2). The decoders update the
// device's record and the white and yellow pages, and hand records to the
// raw and decoded callbacks of the library context.
//
// Device input is not trusted: each stream is copied into a zero-filled
// record before any field is read, every text field is cut to its width,
// and a timed-report entry that runs past the stream ends the walk.
//
// Messages carry the file tag "qstream".
#pragma once

#include "qapi/qstream.h"

#include <cstdint>

// A DEVICE_NOTIFICATION (compactOnly false) or DEVICE_NOTIFICATION_V2
// stream of size bytes received from device (size above 62 is cut).
void qUSBDecodeNotification(qUSBDevice *device, const uint8_t *data, int size, bool compactOnly);
// A TIMED_REPORT (version 1) or TIMED_REPORT_V2 (version 2) stream.
void qUSBDecodeTimedReport(qUSBDevice *device, const uint8_t *data, int size, int version);
void qUSBDecodeTimedReportV2(qUSBDevice *device, const uint8_t *data, int size);
// Makes the dispatch hand these streams to the decoders above (done by
// the library start).
void qUSBInstallDecoders();

// Registers what a notification says of a function: its class, name, base
// type (0 function, 1 sensor, other: keep), index (0..15, other: keep) and
// 6-byte value (or null), and calls onFunctionValue when that changed it.
// Texts are terminated; an empty function id is ignored.
void qApiFunctionNotice(const char *serial, const char *functionId, const char *logicalName, int baseType,
                        int functionIndex, const uint8_t *value6);
// Stores a compact value of the device with that index (kind byte: value
// kind in bits 4-6, function index in bits 0-3) and calls onFunctionValue
// with its text when it changed.
void qApiCompactValueNotice(int deviceIndex, uint8_t kind, const uint8_t *value6);

// The class of a function id: first character with bit 5 cleared, the rest
// as it is (19 characters in all), trailing characters up to '9' removed
// ("temperature2" gives "Temperature"). out holds 20 bytes.
void qFunctionClassOf(const char *functionId, char *out);
