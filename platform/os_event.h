// Events in the two flavours the hub's threads rely on: auto-reset (one
// waiter is released and the event clears itself) and manual-reset (stays
// set until reset, releases every waiter).
#pragma once

#include <cstdint>

struct OsEvent;

// Wait without limit.
constexpr uint32_t OS_WAIT_INFINITE = 0xFFFFFFFFu;

// Creates an event. manualReset false gives an auto-reset event. Never null.
OsEvent *osEventCreate(bool manualReset, bool initiallySet);

// Destroys an event; null is ignored. No thread may still wait on it.
void osEventDestroy(OsEvent *ev);

// Sets the event: an auto-reset event releases one waiter (or the next one
// to wait), a manual-reset event releases all until osEventReset. The
// released thread does not wait for the setter to return, and it may
// destroy the event as soon as its wait has returned.
void osEventSet(OsEvent *ev);

// Clears the event.
void osEventReset(OsEvent *ev);

// Waits up to timeoutMs milliseconds (OS_WAIT_INFINITE: no limit, 0: just
// test). Returns true when the event was set (an auto-reset event is
// cleared by this wait), false on time-out. Time-outs run on the monotonic
// system clock, not on the test clock seam.
bool osEventWait(OsEvent *ev, uint32_t timeoutMs);
