// The two clocks, with one seam for tests: a monotonic millisecond counter
// for time-outs and the wall clock for dates. Tests replace either to
// exercise time-outs without sleeping.
#pragma once

#include <cstdint>

// Milliseconds of a monotonic counter with an arbitrary origin; never goes
// back, unaffected by changes of the wall clock.
uint64_t osMonotonicMs();

// Milliseconds since 1970-01-01 00:00 UTC, as the system clock says now.
int64_t osWallClockMs();

// Test seam: replaces the monotonic clock and/or the wall clock (null
// restores the system's). Not for production code paths.
void osClockSetTestHooks(uint64_t (*monotonicMs)(), int64_t (*wallClockMs)());
