// The base layer's test seams (oslib/ and the log and utilities beside
// it): what only tests call, to stand in for the resolver or the server
// thread, or to put a module's file-level record back between tests that
// share one process (as a fresh process has it). Included by tests and by
// the files that define these, never by the program's own code.
#pragma once

#include "oslib/nic_os.h"

// The next ClockMs call counts from 0 again, as the first one of a
// process does.
void ClockResetForTest();

// Clears the flash's busy stamp, as a fresh process has none: every test
// restarts the millisecond clock, so an erase stamped near the start of
// one test would read as still under way in the next one, whose frozen
// clock never moves past it.
void FlashResetForTest();

// Drops the log ring, the trace file and the open line, as a fresh
// process has none (LogInit makes a new ring).
void LogResetForTest();

// Replaces the system's name lookup of NicResolve (null restores it).
void NicSetResolverForTest(NicResolverFn resolver);

// Replaces the kernel's count of a socket's unacknowledged bytes that
// NicChanGetPace asks for (null restores it): tests whose sockets stand
// in for the network thread have a send queue that is theirs, not the
// client's.
typedef int (*NicUnsentFn)(int fd);
void NicSetUnsentProbeForTest(NicUnsentFn probe);

// Sets NicServerConnectionWaiting's word as the server thread would.
void NicServerSetConnectionWaitingForTest(bool waiting);

// Forgets what was handed to the network server from outside its loop: the
// wake events, the callback engine's running flag, the request-slot hook,
// the resolver and a waiting connection.
void NicServerResetForTest();
