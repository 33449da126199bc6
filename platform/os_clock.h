// The two clocks: a monotonic millisecond counter for time-outs and the
// wall clock for dates. Tests replace either (platform/testseams.h) to
// exercise time-outs without sleeping.
#pragma once

#include <cstdint>

// Milliseconds of a monotonic counter with an arbitrary origin; never goes
// back, unaffected by changes of the wall clock.
uint64_t osMonotonicMs();

// Milliseconds since 1970-01-01 00:00 UTC, as the system clock says now.
int64_t osWallClockMs();
