// What the request machine does with the request headers it recognises,
// HTTP digest authentication (RFC 2617/7616, qop "auth", MD5) against the
// user and admin passwords, the rights each request gets and needs, and the
// header block in front of every local answer and relayed device reply,
// with the status and content-type tables.
//
// The hub keeps no state per client: each request carries its own
// Authorization header, and a nonce carries its creation time and the
// client's address, sealed with a secret drawn at start-up, so nothing is
// stored between the challenge and the answer.
#pragma once

#include "httpsupport/httpreq.h"
#include "httpsupport/parsers.h"

#include <cstdint>

// ---------------------------------------------------------------- tables

constexpr int HTTP_STATUS_COUNT = 9;
constexpr int HTTP_CONTENT_TYPES = 14; // with a Content-Type value: 0-13

// The status-line text of a status index ("200 OK", "404 Not found", ...);
// "400 Bad Request" for an index outside the table.
const char *HttpStatusText(int status);
// The Content-Type value of a content-type index 0-13, null otherwise.
const char *HttpContentTypeValue(int contentType);
// The content type of an extension (without its '.', any case), first
// match of the table; HTTP_CT_NONE when none.
int HttpContentTypeOfExtension(const char *extension);

// ---------------------------------------------------------------- credentials

// The HA1 (MD5 of account ":" realm ":" password, the realm being the hub's
// serial number) of the user and the admin password, or null when that
// password is not set. They read the two records given to HttpAuthLink.
const uint8_t *HttpAuthUserHa1();
const uint8_t *HttpAuthAdminHa1();
// Links the stored password records (the network function's attributes);
// a record is set when its length is 16. Null: no such password. Until
// linked neither password is set. Main thread, at start-up.
void HttpAuthLink(const CredentialHash *userPassword, const CredentialHash *adminPassword);

// Draws the per-process nonce secret. Called by HttpServerInit.
void HttpAuthInit();

// ---------------------------------------------------------------- headers

// Indexes of the recognised request headers, in table order.
enum HttpHeaderIndex : int {
    HTTP_HDR_CONTENT_LENGTH = 0,
    HTTP_HDR_AUTHORIZATION = 1,
    HTTP_HDR_CONNECTION = 2,
    HTTP_HDR_IF_NONE_MATCH = 3,
    HTTP_HDR_WEBSOCKET_KEY = 4,
    HTTP_HDR_CONTENT_TYPE = 5,
    HTTP_HDR_EXPECT = 6,
    HTTP_HDR_COUNT = 7,
};

// The header's name without its colon, for index 0-6.
const char *HttpHeaderName(int index);

// Handles one recognised header line whose value starts valueOffset bytes
// into the receive data (the line is still unread): REQ_STEP_DONE, or
// REQ_STEP_AGAIN not now (the line stays for a later turn). The caller
// consumes the line.
int ReqHandleHeader(HttpReq *req, int index, uint16_t valueOffset);

// Writes the 32-character nonce (and a NUL) for the request's client.
void DigestMakeNonce(const HttpReq *req, char out[33]);
enum NonceCheck : int {
    NONCE_FOREIGN = -1, // malformed, or not made for this client by this process
    NONCE_EXPIRED = 0,  // older than 2 hours
    NONCE_VALID = 1,
};
NonceCheck DigestCheckNonce(const HttpReq *req, const char *nonce);
// Checks an Authorization value (the text after "Authorization: ", up to
// its end or CR; modified in place) and sets the rights flags it proves.
void DigestCheckAuth(HttpReq *req, char *value);
// Handles an If-None-Match value: status 304 when it names the open
// file's tag.
void ReqCheckEtag(HttpReq *req, const char *value);
// The body length to announce, 0 when unknown; clears keep-alive where no
// length can be given.
uint32_t ReqContentLength(HttpReq *req);

// State 4: the rights check (channels 0-18). Sets 401 when credentials are
// required and not proven.
void ReqCheckRights(HttpReq *req);
// After the rights check: a request that passed every check and asked for
// it ("Expect: 100-continue") gets "100 Continue" now, so that a client to
// be refused keeps its body. Without room for it (an earlier answer still
// filling the channel) it is left out: the client then sends its body
// after its own short wait.
void ReqSendContinueIfDue(HttpReq *req);
// State 7: writes the response header when the stream has room for all of
// it. REQ_STEP_DONE when written (the state moved on), REQ_STEP_AGAIN to
// call again later.
int ReqWriteResponseHeader(HttpReq *req);
