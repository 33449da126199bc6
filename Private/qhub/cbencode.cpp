/*
 * Lays out the published values of the yellow pages as one callback body in the encoding the
 * settings choose, and percent-encodes text for URLs. callbackInstallBodyEncoders registers a
 * table entry per built encoding; each entry leads to buildFromSettings, which takes a snapshot of
 * settings, address and clock and hands it to callbackBuildBody. That function walks categories
 * and entries, and for each one readEntry copies the data out, filterEntry decides whether it is
 * sent, and writeItem formats it in a scratch buffer before it joins the body. The white-pages
 * lock is held for the whole walk, while the yellow-pages lock is taken inside it for short reads,
 * and this order must be kept.
 */
#include "qhub/cbencode.h"

#include "httpsupport/attrs.h"
#include "httpsupport/format.h"
#include "oslib/hublog.h"
#include "platform/os_clock.h"
#include "qapi/qaddr.h"
#include "qapi/qhash.h"
#include "qapi/qjson.h"
#include "qapi/qutil.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

// Longest text of a value (qAdvertisedValueToText writes at most 16).
constexpr int VALUE_TEXT_SIZE = 32;
// A device's name (logical name or serial) and a function's names.
constexpr int NAME_SIZE = 29;
// Room for one item: separator, key (escaped), value (escaped), framing.
constexpr size_t ITEM_SIZE = 512;
// A wall clock at or above this is a set clock (EMONCMS sends it then).
constexpr uint32_t SET_CLOCK_SECONDS = 1u << 30;

// Host names of outside data services that expect the JSON timestamp in
// milliseconds, matched after the URL's first seven characters. None is
// known to need it yet.
const char *const MILLISECOND_HOSTS[] = {nullptr};

constexpr const char *CRLF = "\r\n";

// One yellow-page entry as the builder uses it.
struct Entry {
    // Sensor blocks bypass the class rules in filterEntry; a function's value depends on its class
    // there.
    bool sensor;
    bool hasValue; // a function or sensor block (else no value)
    char className[NAME_SIZE];
    char deviceName[NAME_SIZE];
    char functionId[NAME_SIZE];
    char logicalName[NAME_SIZE]; // "" when none
    // filterEntry may shorten this text in place, so it must run before writeItem.
    char value[VALUE_TEXT_SIZE];
};

// A growing text inside a fixed buffer; append keeps it terminated and
// stops at the end.
struct Text {
    char *buf;
    size_t size;
    size_t len = 0;
    // Stays set once a piece has been refused; nothing clears it, so a new Text is made for each
    // item.
    bool overflow = false;
    Text(char *b, size_t s) : buf(b), size(s) { buf[0] = 0; }
    void add(const char *s, size_t n)
    {
        // One byte stays free for the terminator, so a size of 512 takes at most 511 characters. A
        // piece that does not fit is dropped whole, yet a later, shorter one may still go in, so
        // len alone cannot show that text is missing and the flag has to be checked.
        if (len + n >= size) {
            overflow = true;
            return;
        }
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = 0;
    }
    void add(const char *s) { add(s, strlen(s)); }
    void add(char c) { add(&c, 1); }
};

bool sameClass(const char *a, const char *b) { return strcmp(a, b) == 0; }
bool sameClassNoCase(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

bool isJsonForm(uint8_t enc)
{
    return enc == CB_ENC_JSON || enc == CB_ENC_JSON_ARRAY || enc == CB_ENC_AZURE || enc == CB_ENC_JSON_NUM ||
           enc == CB_ENC_EMONCMS;
}
// These three share the default branches of writeHeader and writeItem, where timestamp and values
// are quoted strings.
bool isTextJson(uint8_t enc) { return enc == CB_ENC_JSON || enc == CB_ENC_JSON_ARRAY || enc == CB_ENC_AZURE; }
bool isInflux(uint8_t enc) { return enc == CB_ENC_INFLUXDB || enc == CB_ENC_INFLUXDB_V2; }
// Encodings that carry numbers only.
bool isNumericOnly(uint8_t enc)
{
    return enc == CB_ENC_JSON_NUM || enc == CB_ENC_EMONCMS || isInflux(enc) || enc == CB_ENC_PRTG;
}
bool hasBuiltBody(uint8_t enc)
{
    // Must agree with the BUILT list: an encoding registered there but refused here would send an
    // empty body.
    return enc != CB_ENC_TESSA_API && enc != CB_ENC_TESSA_API_JZON && enc != CB_ENC_MQTT && enc < CB_ENCODING_COUNT;
}

// JSON string content: quote, backslash and control bytes escaped.
void addJsonEscaped(Text &t, const char *s)
{
    for (; *s; ++s) {
        char form[QJS_ESCAPE_MAX];
        // Each escape is added as one piece, so a full buffer never leaves half an escape behind.
        t.add(form, qJsonEscapeByte(uint8_t(*s), 0, form));
    }
}

// Line-protocol key: ',', ' ' and '=' would end the key, so they are
// escaped with a backslash.
void addInfluxKey(Text &t, const char *s)
{
    for (; *s; ++s) {
        if (*s == ',' || *s == ' ' || *s == '=')
            t.add('\\');
        t.add(*s);
    }
}

void addUrlEncoded(Text &t, const char *s)
{
    // Names have at most 28 characters and values at most 31, so even a fully escaped text (93
    // bytes) fits these 182. One byte is held back because callbackUrlEncode does not terminate
    // its output.
    char tmp[3 * NAME_SIZE * 2 + 8];
    size_t n = callbackUrlEncode(tmp, 0, sizeof tmp - 1, s);
    tmp[n] = 0;
    t.add(tmp, n);
}

// The entry's value as the encoding filters it; false when it is left
// out.
bool filterEntry(uint8_t enc, Entry &e)
{
    if (!e.hasValue)
        return false;
    // Sensor and AnButton values pass unchanged. Among the other functions, numeric-only encodings
    // accept just Cellular and Wireless, and only when the text starts with a digit; CSV applies
    // that digit test to these two classes as well but keeps the text of other functions.
    if (!e.sensor && !sameClass(e.className, "AnButton")) {
        bool radio = sameClass(e.className, "Cellular") || sameClass(e.className, "Wireless");
        if (!radio) {
            if (isNumericOnly(enc))
                return false;
        } else if (isNumericOnly(enc) || enc == CB_ENC_CSV) {
            if (!isdigit(static_cast<unsigned char>(e.value[0])))
                return false;
            size_t n = strlen(e.value);
            // Lengths 2 to 4 cover "0%" to "100%". The sign is cut off in place, so "85%" goes out
            // as the number 85.
            if (n >= 2 && n <= 4 && e.value[n - 1] == '%')
                e.value[n - 1] = 0;
        }
    }
    return e.value[0] != 0;
}

bool categorySkipped(uint8_t enc, const char *cls)
{
    if (sameClassNoCase(cls, "Files") || sameClassNoCase(cls, "Network"))
        return true;
    // CSV leaves out two more classes. The comparison ignores case, unlike the class tests in
    // filterEntry and writeItem.
    return enc == CB_ENC_CSV && (sameClassNoCase(cls, "HubPort") || sameClassNoCase(cls, "DataLogger"));
}

void writeKey(Text &t, uint8_t enc, const Entry &e, bool useLogicalName)
{
    // A logical name replaces the whole key; without one the key is built from device name and
    // function id, joined by a character that depends on the encoding.
    if (useLogicalName) {
        if (enc == CB_ENC_FORM)
            addUrlEncoded(t, e.logicalName);
        else if (isInflux(enc))
            addInfluxKey(t, e.logicalName);
        else if (enc == CB_ENC_CSV)
            t.add(e.logicalName);
        else
            addJsonEscaped(t, e.logicalName);
        return;
    }
    if (enc == CB_ENC_FORM) {
        addUrlEncoded(t, e.deviceName);
        // This is '#' already escaped, added directly because addUrlEncoded would turn its percent
        // sign into "%25".
        t.add("%23");
        addUrlEncoded(t, e.functionId);
    } else if (isInflux(enc)) {
        addInfluxKey(t, e.deviceName);
        t.add('_');
        addInfluxKey(t, e.functionId);
    } else if (enc == CB_ENC_CSV) {
        t.add(e.deviceName);
        t.add('.');
        t.add(e.functionId);
    } else {
        addJsonEscaped(t, e.deviceName);
        t.add('.');
        addJsonEscaped(t, e.functionId);
    }
}

// One item (without separator) into t.
void writeItem(Text &t, const CallbackBodyInputs &in, const Entry &e)
{
    uint8_t enc = in.encoding;
    // With GET the body becomes part of the request line, which a line break would end, so items
    // get none there.
    bool crlf = in.method != CB_METHOD_GET;
    bool hubPort = sameClass(e.className, "HubPort");
    // A HubPort's logical name serves as its value in the encodings listed below, so its key is
    // always the device name and function id.
    bool useLogicalName = e.logicalName[0] && !hubPort;
    const char *value = e.value;
    if (hubPort && e.logicalName[0] && (enc == CB_ENC_FORM || isJsonForm(enc) || enc == CB_ENC_PRTG))
        value = e.logicalName;
    switch (enc) {
    case CB_ENC_FORM:
        writeKey(t, enc, e, useLogicalName);
        t.add('=');
        // Only letters and digits stay plain here: a value of 21.5 is sent as "21%2e5".
        addUrlEncoded(t, value);
        // Form fields are joined by '&' alone, so this returns before the line break at the end;
        // the line-protocol case does the same, since all its fields share one line.
        return;
    case CB_ENC_CSV:
        writeKey(t, enc, e, useLogicalName);
        t.add(',');
        t.add(value);
        break;
    case CB_ENC_INFLUXDB:
    case CB_ENC_INFLUXDB_V2:
        writeKey(t, enc, e, useLogicalName);
        t.add('=');
        t.add(value);
        return;
    case CB_ENC_PRTG:
        t.add("{\"channel\":\"");
        writeKey(t, enc, e, useLogicalName);
        t.add("\",\"value\":\"");
        addJsonEscaped(t, value);
        t.add("\",\"float\":\"1\",\"DecimalMode\":\"All\"}");
        break;
    case CB_ENC_JSON_NUM:
    case CB_ENC_EMONCMS:
        t.add('"');
        writeKey(t, enc, e, useLogicalName);
        t.add("\":");
        t.add(value);
        break;
    default: // the text JSON forms
        t.add('"');
        writeKey(t, enc, e, useLogicalName);
        t.add("\":\"");
        addJsonEscaped(t, value);
        t.add('"');
        break;
    }
    if (crlf)
        t.add(CRLF);
}

bool urlWantsMilliseconds(const char *url)
{
    if (!url || strlen(url) <= 7)
        return false;
    for (const char *const *h = MILLISECOND_HOSTS; *h; ++h)
        if (strncasecmp(url + 7, *h, strlen(*h)) == 0)
            return true;
    return false;
}

void writeHeader(Text &t, const CallbackBodyInputs &in)
{
    bool crlf = in.method != CB_METHOD_GET;
    char ts[24];
    U32ToText(in.timeSeconds, ts);
    // Three zeros appended to the text multiply the seconds by 1000 without 64-bit arithmetic:
    // 1700000000 becomes 1700000000000, whose 13 digits fit the buffer.
    if ((in.encoding == CB_ENC_JSON_NUM || isTextJson(in.encoding)) && urlWantsMilliseconds(in.url))
        qStrAppend(ts, sizeof ts, "000");
    switch (in.encoding) {
    case CB_ENC_FORM:
        t.add("timestamp=");
        t.add(ts);
        t.add("&network=");
        t.add(in.networkName);
        // The header ends with its own '&', because the first item is written without a separator.
        t.add('&');
        return;
    case CB_ENC_JSON_NUM:
        t.add("{\"timestamp\":");
        t.add(ts);
        t.add(',');
        if (crlf)
            t.add(CRLF);
        return;
    case CB_ENC_EMONCMS:
        // The limit is 1073741824 seconds, a moment in January 2004; a clock that was never set
        // and counts up from zero stays below it, and the time field is then omitted.
        if (in.timeSeconds >= SET_CLOCK_SECONDS) {
            t.add("&time=");
            t.add(ts);
        }
        t.add("&json={");
        return;
    case CB_ENC_CSV:
        if (crlf) {
            t.add("timestamp,");
            t.add(ts);
            t.add("\r\n");
        }
        return;
    case CB_ENC_INFLUXDB:
    case CB_ENC_INFLUXDB_V2:
        t.add("tessaline,name=");
        addInfluxKey(t, in.networkName);
        t.add(",ip=");
        t.add(in.hubAddress);
        // In the line protocol a space ends the tags and starts the fields. The items follow as
        // key=value pairs joined by commas, and writeEnd adds a second space and the time.
        t.add(' ');
        return;
    case CB_ENC_PRTG:
        t.add("{\"prtg\":{\"result\":[\r\n");
        return;
    default:
        t.add("{\"timestamp\":\"");
        t.add(ts);
        t.add("\",");
        if (crlf)
            t.add(CRLF);
        t.add("\"network\":\"");
        addJsonEscaped(t, in.networkName);
        t.add("\",");
        if (crlf)
            t.add(CRLF);
        return;
    }
}

const char *separator(const CallbackBodyInputs &in)
{
    if (in.encoding == CB_ENC_FORM)
        return "&";
    if (in.encoding == CB_ENC_CSV)
        return in.method == CB_METHOD_GET ? "," : "";
    return ",";
}

// The end text; empty says whether no item was written.
void writeEnd(Text &t, const CallbackBodyInputs &in, bool empty)
{
    switch (in.encoding) {
    case CB_ENC_JSON:
    case CB_ENC_JSON_ARRAY:
    case CB_ENC_AZURE:
    case CB_ENC_JSON_NUM:
        // The opening brace belongs to the header, which is written only together with a first
        // item. Without items the end text must therefore supply both braces; PRTG does likewise
        // with its longer frame.
        t.add(empty ? "{}" : "}");
        return;
    case CB_ENC_PRTG:
        t.add(empty ? "{\"prtg\":{\"result\":[]}}" : "]}}");
        return;
    case CB_ENC_INFLUXDB:
    case CB_ENC_INFLUXDB_V2:
        if (!empty) {
            char ts[16];
            U32ToText(in.timeSeconds, ts);
            t.add(' ');
            t.add(ts);
        }
        return;
    default:
        return;
    }
}

// Reads entry number k of category c (both counted from the list heads)
// under the yellow-pages lock; false when there is none. The device name
// needs the white pages, whose lock comes first.
bool readEntry(qBlockRef category, int k, Entry &e)
{
    // The block is copied under the yellow-pages lock and turned into texts after its release,
    // which keeps the lock short. Each call walks again from the head of the list to position k,
    // so no block pointer is carried from one entry to the next.
    qBlockRef page = Q_BLOCK_NONE;
    qYellowPage yp{};
    uint8_t info = 0;
    {
        qLockGuard g(qYellowPagesLock);
        const qBlock *cat = qHashBlock(category);
        if (!cat || cat->type != Q_BLOCK_CATEGORY)
            return false;
        qHashCopyTextZ(static_cast<qHashRef>(cat->cat.functionClass), e.className, sizeof e.className);
        page = qHashBlockAdvance(cat->cat.first, k);
        const qBlock *b = qHashBlock(page);
        if (!b)
            return false;
        e.sensor = b->type == Q_BLOCK_SENSOR;
        // Other block types still return true with hasValue unset, so the caller skips them and
        // goes on; false would end the category.
        e.hasValue = b->type == Q_BLOCK_SENSOR || b->type == Q_BLOCK_FUNCTION;
        yp = b->yp;
        info = b->info;
    }
    e.value[0] = 0;
    if (e.hasValue)
        qAdvertisedValueToText(info, yp.value, e.value);
    qHashCopyTextZ(static_cast<qHashRef>(yp.functionId), e.functionId, sizeof e.functionId);
    e.logicalName[0] = 0;
    // Either reference value means that there is no logical name, and the empty text then makes
    // writeItem build the key from device and function.
    if (yp.logicalName != uint16_t(Q_REF_NONE) && yp.logicalName != Q_REF_EMPTY)
        qHashCopyTextZ(static_cast<qHashRef>(yp.logicalName), e.logicalName, sizeof e.logicalName);
    char serial[20] = "", name[20] = "";
    // The name is chosen in order: the logical name from the white pages, the serial found there,
    // and last the text behind the serial's own reference.
    if (qWhitePagesGetDevice(static_cast<qHashRef>(yp.serial), nullptr, nullptr, serial, name, nullptr) == 0 && name[0])
        qStrCopy(e.deviceName, sizeof e.deviceName, name);
    else if (serial[0])
        qStrCopy(e.deviceName, sizeof e.deviceName, serial);
    else
        qHashCopyTextZ(static_cast<qHashRef>(yp.serial), e.deviceName, sizeof e.deviceName);
    return true;
}

// The category after c (Q_BLOCK_NONE at the end), under the lock.
qBlockRef nextCategory(qBlockRef c)
{
    qLockGuard g(qYellowPagesLock);
    return qHashBlockAdvance(c, 1);
}

// Longest end text of any encoding.
constexpr size_t END_RESERVE = 24;

} // namespace

// Takes a snapshot of what a build needs besides the pages. The returned texts point into static
// buffers that the next call overwrites, so a result must be used up before another is requested.
// Name and URL buffers are one byte longer than the copied length to hold a terminator.
CallbackBodyInputs callbackBodyInputsOf(const CallbackSettings *cfg)
{
    static char address[Q_IP_TEXT_SIZE];
    static char name[ATTR_NAME_SIZE + 1];
    static char url[CALLBACK_URL_SIZE + 1];
    qIpToText(&NetState.address, address);
    qStrCopyN(name, sizeof name, networkAttrs.p.networkName, ATTR_NAME_SIZE);
    qStrCopyN(url, sizeof url, cfg->url, CALLBACK_URL_SIZE);
    CallbackBodyInputs in{};
    in.encoding = cfg->encoding;
    in.method = cfg->method;
    in.timeSeconds = uint32_t(osWallClockMs() / 1000);
    in.networkName = name;
    in.hubAddress = address;
    in.url = url;
    return in;
}

void callbackBodyReset() { callbackBody.length = 0; }

namespace {

bool keptAsIs(uint8_t c, UrlKeep keep)
{
    // Keeps 0x21 to 0x7E, the percent sign included; blanks, control bytes and bytes from 0x7F up
    // are escaped.
    if (keep == URL_KEEP_VISIBLE)
        return c > 0x20 && c < 0x7F;
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum)
        return true;
    switch (keep) {
    case URL_KEEP_UNRESERVED:
        return c == '.' || c == '-' || c == '_';
    case URL_KEEP_QUERY_ENCODED:
        // The text may already hold escapes: "%20" stays as it is instead of becoming "%2520".
        if (c == '%')
            return true;
        [[fallthrough]];
    case URL_KEEP_QUERY:
        // strchr also finds the terminator of its list, so without the zero test a zero byte would
        // count as plain.
        return c != 0 && strchr("-._~!$&'()*+,;=:@/?", c) != nullptr;
    default:
        return false;
    }
}

} // namespace

// Appends n bytes of data from position on, escaping what keep does not allow, and stops before
// the first byte whose whole form would pass size. With size 3, "a#" yields "a": the escape needs
// three bytes and only two are left. taken, if given, receives the number of input bytes used, so
// a caller can continue from there. No terminator is written.
size_t callbackPercentEncode(char *buf, size_t position, size_t size, const char *data, size_t n, UrlKeep keep,
                             size_t *taken)
{
    static const char HEX[] = "0123456789abcdef";
    size_t i = 0;
    for (; i < n; i++) {
        uint8_t c = uint8_t(data[i]);
        bool plain = keptAsIs(c, keep);
        if (position + (plain ? 1 : 3) > size)
            break;
        if (plain) {
            buf[position++] = char(c);
        } else {
            buf[position++] = '%';
            buf[position++] = HEX[c >> 4];
            buf[position++] = HEX[c & 15];
        }
    }
    if (taken)
        *taken = i;
    return position;
}

size_t callbackUrlEncode(char *buf, size_t position, size_t size, const char *text)
{
    return callbackPercentEncode(buf, position, size, text, strlen(text), URL_KEEP_ALNUM);
}

// Builds the whole body in a local buffer and copies it out at the end; until then out->length is
// 0. Encodings without a built body leave it at 0.
void callbackBuildBody(CallbackBodyBuffer *out, const CallbackBodyInputs &in)
{
    out->length = 0;
    if (!hasBuiltBody(in.encoding))
        return;
    // The extra byte holds the terminator of Text, so the body itself can reach CB_BODY_SIZE.
    char data[CB_BODY_SIZE + 1];
    Text body(data, sizeof data);
    // The longest end text, PRTG's empty frame, has 22 characters. With 24 kept free, writeEnd
    // always fits, which is why body.overflow is not checked.
    size_t limit = CB_BODY_SIZE - END_RESERVE;
    bool empty = true, cut = false;
    char itemBuf[ITEM_SIZE];
    qLockGuard white(qWhitePagesLock);
    qBlockRef first = qYellowCategoriesFirst();
    // Starting with the successor of the first category passes over that one, which holds the
    // modules.
    for (qBlockRef c = nextCategory(first); c != Q_BLOCK_NONE; c = nextCategory(c)) {
        Entry e{};
        for (int k = 0; readEntry(c, k, e); ++k) {
            // The class belongs to the category, so its first entry already settles that the whole
            // category is left out.
            if (categorySkipped(in.encoding, e.className))
                break;
            if (!filterEntry(in.encoding, e))
                continue;
            Text item(itemBuf, sizeof itemBuf);
            // Header and first item are formatted as one piece. If that piece is refused, empty
            // stays true and the next entry tries again with the header, so the body never starts
            // with a separator or holds a header alone.
            if (empty)
                writeHeader(item, in);
            else
                item.add(separator(in));
            writeItem(item, in, e);
            if (item.overflow || body.len + item.len > limit) {
                cut = true;
                // The walk goes on after a refused item, since a shorter one may still fit.
                continue;
            }
            body.add(item.buf, item.len);
            empty = false;
        }
    }
    writeEnd(body, in, empty);
    memcpy(out->data, data, body.len);
    out->length = uint16_t(body.len);
    if (cut)
        LogStr("Callback: body too long, values left out\n");
}

namespace {

void buildFromSettings(CallbackBodyBuffer *body, const CallbackSettings *cfg)
{
    // The encoding comes from the settings at build time, not from the table entry that led here,
    // which is why one function can serve all entries.
    callbackBuildBody(body, callbackBodyInputsOf(cfg));
}

// One encoder per built encoding: only the Content-Type and the brackets
// differ.
const CallbackEncoder ENCODERS[] = {
    {"x-www-form-urlencoded", buildFromSettings, false, nullptr, nullptr, nullptr}, // FORM
    {"json", buildFromSettings, false, nullptr, nullptr, nullptr},                  // JSON
    {"json", buildFromSettings, true, nullptr, nullptr, nullptr},                   // JSON_ARRAY
    {"csv", buildFromSettings, false, nullptr, nullptr, nullptr},                   // CSV and INFLUXDB
};
// A new built encoding needs a place here, in hasBuiltBody and, if its Content-Type differs, in
// encoderFor.
const uint8_t BUILT[] = {CB_ENC_FORM,    CB_ENC_JSON,  CB_ENC_JSON_ARRAY, CB_ENC_CSV,  CB_ENC_JSON_NUM,
                         CB_ENC_EMONCMS, CB_ENC_AZURE, CB_ENC_INFLUXDB,   CB_ENC_PRTG, CB_ENC_INFLUXDB_V2};

// Picks entries by index, so the order of ENCODERS must not change without these numbers.
const CallbackEncoder *encoderFor(uint8_t enc)
{
    if (enc == CB_ENC_FORM)
        return &ENCODERS[0];
    if (enc == CB_ENC_JSON_ARRAY)
        return &ENCODERS[2];
    if (enc == CB_ENC_CSV || enc == CB_ENC_INFLUXDB)
        return &ENCODERS[3];
    return &ENCODERS[1];
}

} // namespace

void callbackInstallBodyEncoders()
{
    // The registered pointers refer to the constant table, which lives as long as the program.
    for (uint8_t enc : BUILT)
        callbackSetEncoder(enc, encoderFor(enc));
}
