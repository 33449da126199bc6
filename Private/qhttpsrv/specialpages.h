// The bodies of the hub's special pages (selected by the page code that
// ReqLookupPage gave); the files of the web interface (page 0-19) are
// written by the file slots' own body writer.
//
// One dispatcher, SpecialPageBody, serves them all. The pages this module
// writes itself are logs.txt, info.json, ping.txt and xdbg.txt. The other pages belong to the modules that own their
// subject (notification stream, file listing, firmware update, callbacks, SSDP description, uploads): each owner
// registers its body and its clean-up at install time with SpecialPageRegister. Until an owner registers, its page
// answers as that subject does in its empty state (no files, no firmware uploaded, no callback URL, ...).
//
// Every body writer is resumable: it writes what fits now, keeps its
// place in the slot (resume, bodyLength) and answers REQ_STEP_AGAIN (call
// again), REQ_STEP_DONE (finished) or REQ_STEP_MOVED (it moved the slot to
// another state).
//
// Threads: main thread only (the HTTP server's poll). The log ring is read
// under its own lock.
#pragma once

#include "httpsupport/httpreq.h"
#include "oslib/hub_limits.h"

#include <cstdint>

// Longest piece a body writer copies at once.
constexpr uint16_t SPECIAL_PIECE = 64;
// Room below which logs.txt does not start its "[...]" line.
constexpr uint16_t LOGS_SKIP_ROOM = 6;
// Longest host text that ping.txt repeats.
constexpr int PING_HOST_MAX = 64;

// The action a flash.json query names ("list", "state" or "flash"; the
// last recognised one counts), or null when it names none.
const char *SpecialPageFlashAction(const HttpReq *req);

// A page's body writer (a ReqStepResult, as above) and its end-of-request
// clean-up (may be null).
using SpecialBodyFn = int (*)(HttpReq *req);
using SpecialEndFn = void (*)(HttpReq *req);

// Sets the owner of a special page code (128-254): its body writer replaces
// the built-in one (null keeps it: upload.html's built-in body hands the
// slot to the multipart reader, whose owner only needs the clean-up), and
// end (or null) runs when the request ends. Registering again replaces the
// earlier owner. Also installs the dispatcher (SpecialPagesInstall). Call
// at start-up on the main thread.
void SpecialPageRegister(uint8_t page, SpecialBodyFn body, SpecialEndFn end);

// Installs SpecialPageBody and ReqEnd as httpHooks.specialPageBody and
// httpHooks.reqEnd. Idempotent.
void SpecialPagesInstall();

// The body of the slot's page: dispatch by page code. A slot without a
// page (255) is an internal error ("ASSERT FAILED" on standard output);
// it answers REQ_STEP_DONE.
int SpecialPageBody(HttpReq *req);

// The info.json body, line by line through resume: REQ_STEP_DONE, or
// REQ_STEP_AGAIN (no room: the next call goes on where it stopped).
int WriteInfoJson(HttpReq *req);

// End-of-request clean-up by page code (the owner's end, closing an open
// file); sets page to 255.
void ReqEnd(HttpReq *req);
