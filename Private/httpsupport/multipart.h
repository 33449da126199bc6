// Multipart bodies (multipart/form-data, RFC 7578). The Content-Type header
// of an upload and of a relayed request names the boundary that separates
// the parts; a relayed request passes that header on to its device.
//
// A POST to upload.html is read part by part as it streams in, never
// buffering a whole part: a part named "logs.txt" is copied into the log, a
// part named "firmware" goes to the firmware update (refused while the hub
// has none), "firmwareConf" is refused, and a part of any other name
// becomes a file of that name through the file sink. The answer's header
// ("200 OK", "Connection: close") is written before the body is read, so
// its end says the answer is whole: to a network client the body goes out
// in chunks (Transfer-Encoding: chunked) whose last, empty one comes only
// once every part's outcome is known and said, and to an HTTP/1.0 client
// it ends with the line "End of the upload's answer". An answer without
// its end was cut off (a hub that died), whatever its lines say. A whole
// answer names every part it did not store; one without lines stored all.
//
// Main thread only, like the rest of the request machine.
#pragma once

#include "httpsupport/httpreq.h"

#include <cstdint>

constexpr int MULTIPART_BOUNDARY_MAX = 123;
// Longest part name kept (a longer one makes the part unnamed).
constexpr int MULTIPART_NAME_MAX = 199;
// Part data goes to its file in pieces of at most this many bytes, even
// until the part's last byte (the emulated flash is written in 16-bit words).
constexpr uint16_t MULTIPART_PIECE = 32;
// Longest start of a part header line looked at: the rest of a longer
// line is passed over (a name that goes on beyond it is refused).
constexpr uint16_t MULTIPART_LINE_MAX = 576;

// mpState of an upload.
enum : uint8_t {
    MP_DATA = 1,
    MP_BOUNDARY = 2,
    MP_HEADERS = 3,
    MP_HEADER_REST = 4, // passing over the rest of a part header line too long to look at whole
    MP_REPORT = 5,      // the upload ended early: its answer says what was stored
    MP_END = 6,         // the outcome is known and said: the answer's end mark
};
// partKind of an upload.
enum : uint8_t {
    MP_PART_FILE = 0,
    MP_PART_FIRMWARE = 1,
    MP_PART_FIRMWARE_REPORT = 2, // the firmware part is in: its result goes to the client
    MP_PART_FIRMWARE_FAILED = 3, // the firmware upload failed: its result, then the end
    MP_PART_LOG = 6,
};

// What a file sink's calls answer besides a slot or a count of bytes.
// Negative, so that neither is taken for one; the file slots answer their
// commit in the same words, so the sink hands it on as it is.
enum UploadSinkResult : int {
    UPLOAD_SINK_DONE = 0,
    UPLOAD_SINK_REFUSED = -1,  // cannot be stored (or committed): the file is given up
    UPLOAD_SINK_AGAIN = -2,    // not now: call again on a later turn, nothing changed yet
    UPLOAD_SINK_LOST_OLD = -3, // refused, and the older file of the name is deleted already
    UPLOAD_SINK_NOT_KEPT = -4, // committed and visible, but its copy on disk could not be written
    // refused: other files written at the same time, with less still to
    // come, took the room (the file alone might fit): nothing of it stays
    UPLOAD_SINK_NO_ROOM = -5,
};

// Where the files of an upload go. Every call is on the main thread. A file
// becomes visible only at commit: until then an older file of the same name
// stays as it was, and an aborted file leaves nothing behind.
struct UploadSink {
    // Starts a file: its slot (0 or more); UPLOAD_SINK_AGAIN to be called
    // again on a later turn (busy, or an old file of the name is being
    // removed: *place keeps the sink's progress between calls, 0 at the
    // first); UPLOAD_SINK_REFUSED when it cannot be stored (full, a name
    // that cannot be written).
    int (*create)(const char *name, uint16_t *place);
    // Appends up to len bytes: the count taken, fewer while the sink makes
    // room (call again with the rest on a later turn), UPLOAD_SINK_AGAIN
    // when it took none for that reason; UPLOAD_SINK_REFUSED when they
    // cannot be stored, UPLOAD_SINK_LOST_OLD when they cannot be stored
    // although the older file of the name was deleted to make room for
    // them (it is gone). rest: at most this many bytes of the file, these
    // included, are still to come (UPLOAD_REST_UNKNOWN when the request did
    // not say); the sink gives up the older file for room only when the
    // rest is sure to fit then. UPLOAD_SINK_NO_ROOM: refused, files
    // written at the same time with less still to come keep the room.
    int (*write)(int slot, const uint8_t *data, uint16_t len, uint64_t rest);
    // Makes the file visible in place of any older one and frees its slot:
    // UPLOAD_SINK_DONE, UPLOAD_SINK_REFUSED when it failed (the slot is
    // freed too), UPLOAD_SINK_NOT_KEPT when it is visible but will not
    // outlive a restart (its copy on disk could not be written),
    // UPLOAD_SINK_NO_ROOM when it gave up its room to files that finish
    // sooner (freed too), or UPLOAD_SINK_AGAIN (nothing changed yet).
    UploadSinkResult (*commit)(int slot);
    // Drops an unfinished file and frees its slot.
    void (*abort)(int slot);
    // Why create refused name, in a few words for the client (null, or
    // the pointer null: it does not say).
    const char *(*refusal)(const char *name);
    // Why a file stored as name would never be what a request for that
    // name gets ("the hub serves that name itself"), or null (also the
    // pointer): such a part is refused before create, in those words.
    const char *(*servedAhead)(const char *name);
};
constexpr uint64_t UPLOAD_REST_UNKNOWN = UINT64_MAX;

// What the firmware update says of the part after taking bytes of it.
enum UploadTakeResult : int {
    UPLOAD_TAKE_FAILED = -1,  // a fatal error: the upload is over, the request ends
    UPLOAD_TAKE_MORE = 0,     // not complete: offer it what is left (it took none while it waits)
    UPLOAD_TAKE_COMPLETE = 1, // the part is complete
};

// Where the firmware part of an upload goes (the firmware update, a higher
// layer). Every call is on the main thread.
struct UploadFirmware {
    // The part begins: REQ_STEP_DONE taken, REQ_STEP_AGAIN call again later
    // (flash busy), -1 refused (an upload or programming runs): the request
    // ends.
    int (*start)(HttpReq *req);
    // Takes up to avail bytes of the part from the request's stream (last:
    // the part ends after them), *consumed the count taken.
    UploadTakeResult (*take)(HttpReq *req, uint16_t avail, bool last, uint16_t *consumed);
    // Writes the upload's result to the client: REQ_STEP_DONE, or
    // REQ_STEP_AGAIN call again.
    int (*report)(HttpReq *req);
    // The request ends while its firmware part was not complete.
    void (*end)(HttpReq *req);
};
// Sets the firmware hooks (null: firmware parts are answered with an error
// text). Before the first poll, or in tests.
void UploadSetFirmware(const UploadFirmware *firmware);

// Sets the file sink (null: none, file parts are answered with an error
// text). Before the first poll, or in tests.
void UploadSetSink(const UploadSink *sink);

// The Content-Type header, its value up to the line's end: REQ_STEP_DONE,
// or REQ_STEP_AGAIN not now (the line stays for a later turn). The boundary may be quoted and
// followed by other parameters. For upload.html extra becomes "\r\n--" and
// the boundary. For a relayed request the device gets its request line at
// once, then "\r\nContent-Type: multipart/form-data; boundary=" and the
// boundary as received, and text is emptied so that only the final
// "\r\n\r\n" follows. A boundary of more than 123 characters is refused
// with 400 ("Bad boundary"); a relayed head that can never fit the
// device's buffer with 414.
int ReqParseBoundary(HttpReq *req, const char *value);

// State 10, the upload's body: REQ_STEP_DONE finished (the request
// closes), REQ_STEP_AGAIN call again on a later turn.
int ReqMultipartStep(HttpReq *req);

// Installs upload.html in the HTTP server: the boundary reader, the body
// step, the page's body (moving it to state 10) and its end-of-request
// clean-up (an unfinished file is aborted), chained in front of whatever
// serves the other pages.
void UploadInstallHttpHooks();
