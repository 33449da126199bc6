// The callback client's built bodies: the published values of every
// function in the yellow pages, laid out as the callbackEncoding setting
// asks (form fields, JSON, CSV, line protocol, monitoring result objects).
//
// The body is built once per callback, on the callback thread, into the
// engine's buffer (callbackBody, callback.h), which the engine then sends
// piece by piece (inside "[" and "]" for JSON_ARRAY). The two API
// encodings and MQTT build no body here.
//
// Threads: the builder runs on the callback thread and reads the pages
// under the white- and yellow-pages locks; the setter of callbackEncoding
// (main thread) empties the buffer with callbackBodyReset.
#pragma once

#include "qhub/callback.h"

#include <cstddef>
#include <cstdint>

// What a build depends on besides the pages; callbackBodyInputsOf fills it
// from the settings and the clocks.
struct CallbackBodyInputs {
    uint8_t encoding;     // CallbackEncoding
    uint8_t method;       // CallbackMethod
    uint32_t timeSeconds; // wall clock, seconds since 1970
    const char *networkName;
    const char *hubAddress; // the hub's address as text (line protocol)
    const char *url;        // callbackUrl (selects the millisecond timestamp)
};

// The inputs of the engine's settings snapshot, the network name, NetState's
// address and the wall clock. The texts point into static storage that
// stays valid until the next call (callback thread).
CallbackBodyInputs callbackBodyInputsOf(const CallbackSettings *cfg);

// Fills body from the yellow pages as the encoding lays it out. Whole
// items that would not fit the buffer with the encoding's end are left out
// (logged once per build); the end is always written, so the body stays
// well-formed. Encodings without a built body (the API forms, MQTT) give
// an empty body.
void callbackBuildBody(CallbackBodyBuffer *body, const CallbackBodyInputs &in);

// Empties the built body (the encoding changed).
void callbackBodyReset();

// The bytes a percent-encoding leaves as they are; every other byte is
// written as '%' and two lower-case hexadecimal digits.
enum UrlKeep : uint8_t {
    URL_KEEP_ALNUM,      // 0-9, A-Z, a-z: form fields and URL parts of a body
    URL_KEEP_UNRESERVED, // those and '.', '-', '_': a query value
    URL_KEEP_VISIBLE,    // 0x21 to 0x7E: a request target kept on one line
    // The bytes a query may hold as they are (RFC 3986: unreserved,
    // sub-delims, ':', '@', '/', '?'), for text put into a GET's query;
    // '%' is encoded too, as the text holds no escapes of its own.
    URL_KEEP_QUERY,
    // Those and '%': for a query text that is percent-encoded already.
    URL_KEEP_QUERY_ENCODED,
};

// Appends data[0..n) percent-encoded as keep says within buf[0..size);
// stops before the first byte whose form does not fit whole. Returns the
// new position (at most size); *taken (when given) is the count of data
// bytes written, n when all of them fit.
size_t callbackPercentEncode(char *buf, size_t position, size_t size, const char *data, size_t n, UrlKeep keep,
                             size_t *taken = nullptr);

// callbackPercentEncode of the text with URL_KEEP_ALNUM.
size_t callbackUrlEncode(char *buf, size_t position, size_t size, const char *text);

// Installs the encoders of every built encoding into the engine
// (callbackSetEncoder). Before the callback thread starts.
void callbackInstallBodyEncoders();
