// The relay of a client's HTTP request to a USB device addressed as
// /bySerial/<serial>/... or /byName/<name>/...: the request slot opens a
// request on the device's ProxySlot (state 11), sends the device its request
// line in the plain form devices read, reads and filters the device's reply
// header (state 12), lets the header writer put the hub's own header in
// front of the kept lines, and moves the body both ways (state 13). Every
// step moves at most 200 bytes so that one request never holds the main
// loop.
//
// Threads: main thread only, like the rest of the request machine.
#pragma once

#include "httpsupport/httpreq.h"

#include <cstddef>
#include <cstdint>

// Plugs the relay into the HTTP server's hooks.
void RelayInstallHttpHooks();

// One turn of a relayed request in state 11, 12 or 13, or in state 7 before
// its request has gone to the device: REQ_STEP_DONE the request moved on,
// REQ_STEP_AGAIN wait.
int RelayStep(HttpReq *req);

// A device serves one request at a time, and the requests that find it
// busy take it in the order they came: true while another request slot in
// state 11 waits for req's device since before req (the earlier request
// deadline, the lower slot on a tie), so that req leaves the device to it.
// Without the order, whichever waiter the server's pass reached first
// after each release won, and one later in the pass could wait until its
// deadline. The relay's close of a device request steps that oldest waiter
// at once, so that the device does not wait for the next pass.
bool RelayEarlierWaiter(const HttpReq *req);

// The line a device gets for a request: "GET " or "POST ", then rest (path,
// query, trailing blank). A rest that names a device behind the addressed
// one gets the client's first path segment (clientPath's "/bySerial" or
// "/byName") in front. Writes into out (size bytes, NUL-terminated) and
// returns its length, or -1 when it does not fit.
int RelayBuildRequestLine(bool post, const char *clientPath, const char *rest, char *out, size_t size);

// What the reply-header filter does with one line of the device's reply.
enum RelayLineAction : int {
    RELAY_LINE_DROP = 0,
    RELAY_LINE_KEEP = 1,
    RELAY_LINE_END = 2, // the empty line: kept, the header is complete
};

// Judges one reply line (with its CR LF, length n; first: the reply's first
// line). May set req->status (a device status other than 2xx), clear
// REQ_F_NO_CACHE (a gzip body) or set req->bodyLength (the device's
// Content-Length).
int RelayFilterReplyLine(HttpReq *req, const char *line, size_t n, bool first);
