// The platform layer's test seams: what only tests call, to stand in for a
// facility or to put a module's file-level record back between tests that
// share one process. Included by tests and by the files that define these,
// never by the program's own code.
#pragma once

#include <cstdint>

// Replaces the monotonic clock and/or the wall clock of platform/os_clock.h
// (null restores the system's), so that time-outs are tested without
// sleeping.
void osClockSetTestHooks(uint64_t (*monotonicMs)(), int64_t (*wallClockMs)());
