// The JSON body of a callback: the published values of the functions in the
// yellow pages as one object of texts, with the time and the network name.
#include "qhub/cbhttp.h"

#include "httpsupport/attrs.h"
#include "platform/os_clock.h"
#include "qapi/qhash.h"

#include <cstring>
#include <strings.h>

namespace {

constexpr int CB_NAME_CHARS = 28;
constexpr int VALUE_TEXT = 17;

// Appends to the body, whole pieces only: a piece that would not leave room
// for the closing text is dropped, so the body stays well-formed.
struct BodyWriter {
    CallbackBodyBuffer *body;
    uint16_t reserve; // bytes kept free for the end
    bool cut;

    bool fits(size_t n) const { return size_t(body->length) + n + reserve <= CB_BODY_SIZE; }
    void raw(const char *text, size_t n)
    {
        memcpy(body->data + body->length, text, n);
        body->length = uint16_t(body->length + n);
    }
};

// A JSON string's inside: quote, backslash and control bytes escaped.
size_t jsonEscape(const char *text, char *out, size_t size)
{
    size_t k = 0;
    for (const char *p = text; *p && k + 7 < size; p++) {
        unsigned char c = uint8_t(*p);
        if (c == '"' || c == '\\') {
            out[k++] = '\\';
            out[k++] = char(c);
        } else if (c < 0x20) {
            static const char HEX[] = "0123456789abcdef";
            out[k++] = '\\';
            out[k++] = 'u';
            out[k++] = '0';
            out[k++] = '0';
            out[k++] = HEX[c >> 4];
            out[k++] = HEX[c & 15];
        } else {
            out[k++] = char(c);
        }
    }
    out[k] = 0;
    return k;
}

bool validName(qHashRef ref) { return ref >= 0 && ref != 255 && qHashRefValid(ref) && qHashTextLength(ref) > 0; }

void textOf(qHashRef ref, char *out)
{
    if (!qHashRefValid(ref)) {
        out[0] = 0;
        return;
    }
    qHashCopyText(ref, out, CB_NAME_CHARS);
    out[qHashTextLength(ref)] = 0;
}

// The device's logical name, or its serial when it has none.
void deviceName(qHashRef serial, char *out)
{
    char serial20[20] = {}, logical20[20] = {};
    if (qWhitePagesGetDevice(serial, nullptr, nullptr, serial20, logical20, nullptr) == 0 && logical20[0]) {
        qStrCopyN(out, CB_NAME_CHARS + 1, logical20, 19);
        return;
    }
    textOf(serial, out);
}

struct Entry {
    char key[2 * CB_NAME_CHARS + 2];
    char value[CB_NAME_CHARS + 1];
};

// The key and value of a yellow-page entry of the class; false when the
// entry is left out (no value).
bool readEntry(const qBlock *b, const char *className, Entry *e)
{
    if (b->type != Q_BLOCK_FUNCTION && b->type != Q_BLOCK_SENSOR)
        return false;
    char value[VALUE_TEXT] = {};
    qAdvertisedValueToText(uint8_t(b->info >> 4), b->yp.value, value);
    if (!value[0])
        return false;
    bool hubPort = strcasecmp(className, "HubPort") == 0;
    qHashRef logical = qHashRef(b->yp.logicalName);
    char logicalText[CB_NAME_CHARS + 1] = {};
    if (validName(logical))
        textOf(logical, logicalText);
    if (logicalText[0] && !hubPort) {
        qStrCopyN(e->key, sizeof e->key, logicalText, CB_NAME_CHARS);
    } else {
        char dev[CB_NAME_CHARS + 1], fid[CB_NAME_CHARS + 1];
        deviceName(qHashRef(b->yp.serial), dev);
        textOf(qHashRef(b->yp.functionId), fid);
        qStrFormat(e->key, sizeof e->key, "%s.%s", dev, fid);
    }
    qStrCopyN(e->value, sizeof e->value, hubPort && logicalText[0] ? logicalText : value, CB_NAME_CHARS);
    return true;
}

bool skippedClass(const char *className)
{
    return strcasecmp(className, "Files") == 0 || strcasecmp(className, "Network") == 0;
}

void buildJson(CallbackBodyBuffer *body, const CallbackSettings *cfg)
{
    const char *crlf = cfg->method == 1 ? "" : "\r\n";
    BodyWriter w{body, 1, false};
    body->length = 0;
    bool any = false;
    char header[128];
    char network[2 * ATTR_NAME_SIZE + 8];
    char name[ATTR_NAME_SIZE + 1] = {};
    memcpy(name, networkAttrs.p.networkName, ATTR_NAME_SIZE);
    jsonEscape(name, network, sizeof network);
    qStrFormat(header, sizeof header, "{\"timestamp\":\"%u\",%s\"network\":\"%s\",%s",
               unsigned(osWallClockMs() / 1000), crlf, network, crlf);
    qLockGuard white(qWhitePagesLock);
    qLockGuard yellow(qYellowPagesLock);
    qBlockRef cat = qYellowCategoriesFirst();
    // The first category is the modules.
    if (const qBlock *c = qHashBlock(cat))
        cat = c->next;
    for (; cat != Q_BLOCK_NONE; cat = qHashBlock(cat) ? qHashBlock(cat)->next : Q_BLOCK_NONE) {
        const qBlock *c = qHashBlock(cat);
        if (!c || c->type != Q_BLOCK_CATEGORY)
            break;
        char className[CB_NAME_CHARS + 1];
        textOf(qHashRef(c->cat.functionClass), className);
        if (skippedClass(className))
            continue;
        for (qBlockRef e = c->cat.first; e != Q_BLOCK_NONE;) {
            const qBlock *b = qHashBlock(e);
            if (!b)
                break;
            e = b->next;
            Entry entry;
            if (!readEntry(b, className, &entry))
                continue;
            char item[4 * sizeof entry.key + 16];
            char key[2 * sizeof entry.key], value[2 * sizeof entry.value];
            jsonEscape(entry.key, key, sizeof key);
            jsonEscape(entry.value, value, sizeof value);
            int n = qStrFormat(item, sizeof item, "%s\"%s\":\"%s\"%s", any ? "," : "", key, value, crlf);
            size_t extra = any ? 0 : strlen(header);
            if (n <= 0 || !w.fits(size_t(n) + extra)) {
                w.cut = true;
                continue;
            }
            if (!any)
                w.raw(header, strlen(header));
            w.raw(item, size_t(n));
            any = true;
        }
    }
    if (!any)
        w.raw("{", 1);
    w.raw("}", 1);
}

const CallbackEncoder JSON_ENCODER = {"json", buildJson, false, nullptr, nullptr, nullptr};

} // namespace

const CallbackEncoder *cbJsonEncoder() { return &JSON_ENCODER; }
