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

// Creates an event that lives as long as the process (never destroyed),
// such as a thread's wake-up event. Its setters release the waiter only
// once they have let go of the event's own lock: a waiter released under
// it wakes only to wait for that lock, a second wake-up for every set.
// An event that may be destroyed cannot do that (a waiter could see it
// set, return and destroy it before the setter has released it). Never null.
OsEvent *osEventCreateLasting(bool manualReset, bool initiallySet);

// Destroys an event; null is ignored. No thread may still wait on it. An
// event made by osEventCreateLasting is never destroyed.
void osEventDestroy(OsEvent *ev);

// Sets the event: an auto-reset event releases one waiter (or the next one
// to wait), a manual-reset event releases all until osEventReset.
void osEventSet(OsEvent *ev);

// Clears the event.
void osEventReset(OsEvent *ev);

// Waits up to timeoutMs milliseconds (OS_WAIT_INFINITE: no limit, 0: just
// test). Returns true when the event was set (an auto-reset event is
// cleared by this wait), false on time-out. Time-outs run on the monotonic
// system clock, not on the test clock seam.
bool osEventWait(OsEvent *ev, uint32_t timeoutMs);
