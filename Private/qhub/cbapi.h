// The API body of the callback client: the hub's whole /api tree and those
// of all its devices, fetched one after the other from the hub's own HTTP
// server through lo0 and relayed to the callback server, followed by the
// files the server asked for (the cbdata list) and, with the "md5"
// credentials, an MD5 signature.
//
// The body is never held in memory, so it is produced twice: the first
// pass (CBF_MEASURE, set by the engine) only counts its bytes; the headers
// then announce L = count + count/8 + 256, and the second pass fetches
// everything again (values may have changed) and pads the body with blanks
// to exactly L bytes. A second pass that would pass L fails the callback
// ("api body too long") before the announced length is exceeded: the
// server never receives more, or a body that claims to be whole.
//
// The body, for a hub with one device:
//   {"serial":"<hub serial>","/api.json<fw>":\r\n<the hub's API>
//   \n,"/bySerial/<serial>/api.json<fw>":\r\n<the device's API>
//   \n,"<cbdata text>":...            (as JSON, a JSON string, or "64#" Base64)
//   \n,"sign":"<32 hex digits>"}      (signature mode; otherwise "}")
//   <blanks up to L>
// where <fw> is "?fw=" and the firmware release the reply cache holds for
// the device (none when it holds none; no "serial" key and no hints while
// the cache is frozen). The receiver checks a signature by putting the
// hexadecimal form of the stored secret in place of the 32 digits and
// computing MD5 over the whole body, blanks included.
//
// TESSA_API_JZON first runs a pre-pass (while the reply cache is empty, not
// frozen and no "#!" is pending) that asks every device's firmware release
// into the reply cache, so that the body can ask for the compact form.
//
// Threads: the callback thread only (the engine's steps); lo0 is served by
// the main thread between the steps.
#pragma once

#include "qhub/callback.h"

#include <cstddef>
#include <cstdint>

// Longest end text: a closing quote, "\n,\"sign\":\"", 32 digits, "\"}".
constexpr size_t CB_API_END_MAX = 45;
// Room the body states wait for before writing.
constexpr uint16_t CB_API_ROOM_MIN = 60;
// Longest firmware release the pre-pass keeps (a reply cache row).
constexpr size_t CB_API_PREPASS_MAX = 21;

// The length announced for a measured body of count bytes.
uint32_t callbackApiAnnounced(uint32_t count);

// How a cbdata text is embedded.
enum CbItemKind : int {
    CB_ITEM_JSON = 0,   // as JSON (".json")
    CB_ITEM_STRING = 1, // as a JSON string ("/api" followed by '.', '/' or the end, or ".txt")
    CB_ITEM_BASE64 = 2, // as a "64#" Base64 string
};
CbItemKind callbackApiItemKind(const char *text);

// Installs the encoders of TESSA_API and TESSA_API_JZON into the engine
// (callbackSetEncoder). Before the callback thread starts.
void callbackInstallApiEncoders();
