// The two callback pages of the hub's server:
//   testcb.txt  starts a callback at once and shows its progress (the
//               server's reply, the error, or that an MQTT or WebSocket
//               connection stays open); with a query beginning with 'w'
//               it defers a test callback 10 s ahead and answers empty.
//   cbdata.txt  the cbdata list of the last callback's reply: in square
//               brackets for JSON_ARRAY and the API encodings (and for
//               JSON with a query item n above 0), as it is with "{}" when
//               empty for JSON, raw otherwise.
//
// Threads: main thread (the HTTP server's poll); the engine is reached
// through its test-page functions (callback.h).
#pragma once

#include "httpsupport/httpreq.h"

// Body writers (REQ_STEP_DONE done, REQ_STEP_AGAIN call again) and the end
// of a testcb.txt request.
int callbackTestPage(HttpReq *req);
int callbackDataPage(HttpReq *req);
void callbackTestPageEnd(HttpReq *req);

// Registers both pages with the special-page dispatcher. Start-up, main
// thread.
void callbackPagesInstall();
