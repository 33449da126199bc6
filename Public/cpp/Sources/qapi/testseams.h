// The library's test seams: what only tests call, to shorten a bound, to
// step in at a given moment, or to put a module's file-level record back
// between tests that share one process (as a fresh process has it).
// Included by tests and by the files that define these, never by the
// library's own code or its users.
#pragma once

#include <cstdint>

struct qHubRequest;

// The next qTickMs call takes its base again, as the first one of a
// process does.
void qTickResetForTest();

// Makes the next qHashSetup empty the table as the first one of a process
// does. Only while no module holds a reference into it.
void qHashResetForTest();

// The bound of each wait in qTcpSendAll (0: the default 60000 ms).
void qTcpSetSendTimeoutForTest(uint32_t ms);

// The bound of a connect on a hub's own thread (0: the default 20000 ms).
void qHubSetOwnThreadConnectForTest(uint32_t ms);

// Called on a WebSocket hub's thread with each request it has just picked
// from a channel queue to work on (a frame for it, a send, its end), the
// request's lock held; null (the default) none.
void qWsSetPickHookForTest(void (*hook)(qHubRequest *req));
