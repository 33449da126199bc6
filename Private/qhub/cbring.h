// The value ring and the counted writer of the callback client.
//
// The value ring hands timed-report values (average, minimum, maximum) from
// the main thread (the notification code, only while the engine publishes
// over MQTT) to the MQTT publisher on the callback thread: a byte ring of
// 6-byte records that may straddle its end; a full ring overwrites its
// oldest records instead of blocking the USB event handling.
//   byte 0   device index
//   byte 1   function index in bits 0-3; kind in bits 4-5 (0 average or
//            single value, 0x10 minimum, 0x20 maximum)
//   byte 2-5 value, signed 32-bit little-endian, in thousandths
// One producer (main thread), one consumer (callback thread); every access
// takes the ring's lock. The consumer takes whole records only, copied and
// dropped under one lock hold.
//
// The counted writer is the one path by which the engine's HTTP states and
// the body encoders write to the callback connection; with CBF_MEASURE set
// it sends nothing and only counts (cbState.counter grows), so that a
// streamed body can be measured before its length is announced. Callback
// thread only; it takes StrymLock around each stream operation.
#pragma once

#include "oslib/hub_limits.h"

#include <cstdint>

// Record kinds (byte 1, bits 4-5).
enum : uint8_t {
    VRING_KIND_VALUE = 0x00,
    VRING_KIND_MIN = 0x10,
    VRING_KIND_MAX = 0x20,
};

struct ValueRecord {
    uint8_t deviceIndex;
    uint8_t functionByte; // function index | kind
    int32_t value;
};

// Creates the ring's lock (once) and empties the ring.
void valueRingInit();
// Empties the ring (positions and fill 0), under its lock.
void valueRingReset();
// Computes the value of a report piece and appends its record. raw = the
// bytes read little-endian (length 1-4). Kind 0: raw sign-extended from the
// top bit of its last byte; minimum: base - raw; maximum: base + raw.
// Returns the value.
int32_t valueRingPushReport(uint8_t deviceIndex, uint8_t functionIndex, uint8_t kind, int32_t base,
                            const uint8_t *bytes, int length);
// Fill in bytes.
uint16_t valueRingCount();
// Copies the oldest whole record and removes it, under one lock hold: 1,
// or 0 when the ring holds fewer than 6 bytes.
int valueRingTake(ValueRecord *out);

// The hook of the notification code (notifyHooks.valueRingPush) is set to the
// ring by callbackInit.
void valueRingNotifyPush(int deviceIndex, int functionIndex, int kind, uint32_t base, const uint8_t *bytes, int count,
                         uint32_t *result);

// ---------------------------------------------------------------- counted writer

// 0xFFFF while CBF_MEASURE, else the free transmit room of the callback
// channel.
uint16_t bodyRoom();
// While CBF_MEASURE, counter += length; else writes the bytes (all of
// them: callers check bodyRoom first) and counter -= length.
void bodyWrite(const void *bytes, uint16_t length);
// Text form of bodyWrite.
void bodyWriteText(const char *text);
// Nothing while CBF_MEASURE; otherwise sends what was written: for a
// WebSocket handle the pending frame when it is this handle's, for a plain
// handle a channel flush.
void bodyFlush();
