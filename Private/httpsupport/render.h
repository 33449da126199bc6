// Replies of the /api tree and the assignments clients send to it. The
// renderer writes a node in one of six forms (0 JSON, 1 HTML edit page,
// 2 JSON with unquoted names, 3 compact JSON arrays, 4 XML, 5 text) piece
// by piece, each piece all or nothing, and keeps its whole state between
// calls in the request's 64-bit resume word, so a reply of any size goes
// out through a channel with little room, turn after turn, byte for byte
// the same as when written at once.
//
// Resume word: bits 0-2 the phase of the innermost level that stopped,
// bits 3-5 the number of levels saved, then one position code per level
// from the outermost inward, told apart by its lowest set bit: bit 0, a
// 3-bit position (4 bits in all); bit 1, 10 bits (12); bit 2, 5 bits (8);
// bit 3, 16 bits (20). A 10-bit code's position starts at bit 2, so bit 1
// decides before bit 2 does. 0: nothing written yet; 7: only the end of
// the page is left.
//
// Threads: main thread. White-page fields are read under the white-pages
// lock and yellow-page fields under the yellow-pages lock, one attribute
// at a time; list links are followed without a lock.
#pragma once

#include "httpsupport/apitree.h"

#include <cstdint>

struct HttpReq;

constexpr int API_NAME_BUFFER = 200;

// The six forms a node is rendered in. Their values are the indexes of the
// content types the replies go out as (HttpContentType), so a request's
// content type picks its form.
enum ApiOutForm : int {
    API_OUT_JSON = 0,
    API_OUT_HTML = 1,        // the edit page
    API_OUT_JSON_BARE = 2,   // JSON with unquoted names
    API_OUT_JSON_ARRAYS = 3, // compact JSON: arrays instead of objects
    API_OUT_XML = 4,
    API_OUT_TEXT = 5,
};

// What ApiRender returns when it stopped for lack of room: its state is
// in *resume and it is called again with it.
constexpr int API_RENDER_STOPPED = 255;

// Applies the assignments of the decoded query in text (FORM_QUERY), or
// with FORM_NAME or FORM_VALUE reads one form field of the body (name, then
// value) and applies it: REQ_STEP_MOVED when the field is not complete yet
// (called again when more bytes came), REQ_STEP_DONE done.
int ApiApplyQuery(HttpReq *req, char *text);

// Writes attribute id (type code type) of node in outType: for a function
// node entry is 0; for whitePages and ypEntry it is the block of the white
// or yellow page. The writer's result (bit 15: call again), or 0 when the
// attribute is not one of the node's.
uint16_t ApiGetListAttr(HttpReq *req, ApiNode *node, uint16_t entry, uint16_t id, uint16_t type, int outType);

// Renders node (entry 0) in outType from phase with the nested position
// word (the resume word without its phase): 0 when the node is complete,
// API_RENDER_STOPPED when it stopped for lack of room with its state in
// *resume.
int ApiRender(HttpReq *req, int outType, ApiNode *node, uint16_t entry, int phase, uint64_t nested, uint64_t *resume,
              char *name);

// The body of an /api reply for the request's node (and attribute):
// REQ_STEP_DONE complete, REQ_STEP_AGAIN call again.
int ApiRenderPage(HttpReq *req, char *name);

// Plugs the /api tree into the HTTP server (path resolution, query,
// rendering, the default page) and links the stored passwords to the
// digest check. After HttpServerInit, before the first poll.
void ApiServerInstall();
