// Multipart bodies (multipart/form-data). The Content-Type header of an
// upload and of a relayed request names the boundary that separates the
// parts; a relayed request passes that header on to its device.
#pragma once

#include "httpsupport/httpreq.h"

#include <cstdint>

constexpr int MULTIPART_BOUNDARY_MAX = 123;

// The Content-Type header, its value up to the line's end: 0, or 2 not
// now (the line stays for a later turn). For a relayed
// request the device gets its request line at once, then
// "\r\nContent-Type: multipart/form-data; boundary=" and the boundary, and
// text is emptied so that only the final "\r\n\r\n" follows. extra becomes
// "\r\n--" and the boundary (relayed requests only, so far). A boundary of more than 123 characters is
// refused with 400; a relayed head that can never fit the device's buffer
// with 414.
int ReqParseBoundary(HttpReq *req, const char *value);
