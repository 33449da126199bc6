// The callback client's built bodies: the published values of every
// function in the yellow pages, laid out as the callbackEncoding setting
// asks (form fields, JSON, CSV, line protocol, monitoring result objects),
// plus the framing that the sending state adds around them.
//
// The body is built once per callback, on the callback thread, into one
// static buffer (cbBody) and later copied to the connection piece by
// piece. The two API encodings and MQTT build no body here.
//
// Threads: the builder runs on the callback thread and reads the pages
// under the white- and yellow-pages locks; the setter of callbackEncoding
// (main thread) empties the buffer with callbackBodyReset.
#pragma once

#include <cstddef>
#include <cstdint>

// Values of the callbackEncoding setting (the names are its enumeration
// texts).
enum CallbackEncoding : uint8_t {
    CB_ENC_FORM = 0,
    CB_ENC_JSON = 1,
    CB_ENC_JSON_ARRAY = 2,
    CB_ENC_CSV = 3,
    CB_ENC_TESSA_API = 4,
    CB_ENC_JSON_NUM = 5,
    CB_ENC_EMONCMS = 6,
    CB_ENC_AZURE = 7,
    CB_ENC_INFLUXDB = 8,
    CB_ENC_MQTT = 9,
    CB_ENC_TESSA_API_JZON = 10,
    CB_ENC_PRTG = 11,
    CB_ENC_INFLUXDB_V2 = 12,
};
constexpr int CB_ENC_COUNT = 13;

// Values of the callbackMethod setting.
enum CallbackMethod : uint8_t { CB_METHOD_POST = 0, CB_METHOD_GET = 1, CB_METHOD_PUT = 2 };

// Longest built body.
constexpr uint16_t CB_BODY_MAX = 8190;
// Longest piece the sending state copies at once, and the room it needs
// before it writes anything.
constexpr uint16_t CB_BODY_PIECE = 384;
constexpr uint16_t CB_BODY_MIN_ROOM = 32;

// The built body: length and bytes (not terminated).
struct CallbackBody {
    uint16_t length;
    char data[CB_BODY_MAX];
};
extern CallbackBody cbBody;

// What a build depends on besides the pages; callbackBodyInputsNow fills it
// from the settings and the clocks.
struct CallbackBodyInputs {
    uint8_t encoding;       // CallbackEncoding
    uint8_t method;         // CallbackMethod
    uint32_t timeSeconds;   // wall clock, seconds since 1970
    const char *networkName;
    const char *hubAddress; // the hub's address as text (line protocol)
    const char *url;        // callbackUrl (selects the millisecond timestamp)
};

// The inputs as the hub stands: networkAttrs, NetState's address and the
// wall clock. The texts point into static storage that stays valid until
// the next call.
CallbackBodyInputs callbackBodyInputsNow();

// Fills cbBody from the yellow pages as the encoding lays it out. Whole
// items that would not fit the buffer with the encoding's end are left out
// (logged once per build); the end is always written, so the body stays
// well-formed. Encodings without a built body (the API forms, MQTT) give
// an empty body.
void callbackBuildBody(const CallbackBodyInputs &in);

// Empties the built body (the encoding changed).
void callbackBodyReset();

// Appends text with every byte other than 0-9, A-Z and a-z written as '%'
// and two lower-case hexadecimal digits, within buf[0..size); returns the
// new position (at most size; an escape that does not fit whole is not
// written).
size_t callbackUrlEncode(char *buf, size_t position, size_t size, const char *text);

// The Content-Type suffix after "application/" for an encoding
// ("x-www-form-urlencoded", "csv", "json").
const char *callbackContentType(uint8_t encoding);

// The bytes the sending state puts on the wire for the built body, which
// is what Content-Length must announce: the body plus, for JSON_ARRAY, its
// opening and closing brackets. (POST and PUT only; with GET the body is
// the query and no length is sent.)
uint32_t callbackBodyWireLength(uint8_t encoding);

// The sending of the built body, one call per step of the sending state.
// pos is the state's position (0 at the start, kept between calls); room
// is the connection's free transmit space; write sends bytes. Returns 0
// when nothing could be written (room too small), 1 when bytes went out
// and the body is not complete, 2 when the body and its framing are
// complete (for GET " HTTP/1.1\r\n" included, with its leading "]" for
// JSON_ARRAY).
struct CallbackBodyWriter {
    uint16_t (*room)(void *ctx);
    void (*write)(void *ctx, const void *data, uint16_t length);
    void *ctx;
};
int callbackSendBody(uint8_t encoding, uint8_t method, uint32_t *pos, const CallbackBodyWriter &out);
