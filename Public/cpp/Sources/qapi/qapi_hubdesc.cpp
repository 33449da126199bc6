// The readers of a hub's own descriptions: info.json (serial and offered
// protocols) and /api.json in the full form and in the compact positional
// form (JZON), which is read side by side with the last full document.
// Both walk the streaming tokenizer with one token of look-ahead; nothing
// of the documents is kept but the reference document itself.
#include "qapi/qhub.h"
#include "qapi/qlimits.h"

#include "qapi/qstream_notify.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const TAG = "qapi";

// fetchOnce doubles its buffer when fewer free bytes than this are left, so a take can always ask
// for at least 255 bytes.
constexpr uint32_t FREE_MIN = 256;
constexpr size_t TEXT_MAX = 256; // longer string values are cut: no member read here needs more

// T_END stands for any tokenizer result that is neither a token nor an error, so a document cut
// short shows up as T_END and one with broken syntax as T_ERROR. The readers use that difference
// to pick their message.
enum TokKind {
    T_END,
    T_ERROR,
    T_OPEN_OBJ,
    T_CLOSE_OBJ,
    T_OPEN_LIST,
    T_CLOSE_LIST,
    T_KEY,
    T_STRING,
    T_SCALAR,
    T_CODE,
    T_REASON
};

struct Tok {
    // A default token is an end token; fail(Tok{}) and bad(Tok{}) lean on this to report missing
    // data.
    TokKind kind = T_END;
    std::string text;
};

// Tokens of one document, strings joined from their pieces.
class Cursor {
public:
    // With http set the tokenizer starts at the status line, so the first tokens are the code and
    // the reason; otherwise it starts straight at the JSON body.
    Cursor(const char *data, size_t length, bool http)
    {
        qJsonStart(&t_, http ? QJS_HTTP_BEGIN : QJS_BODY_BEGIN, data, length);
    }
    Tok next()
    {
        // The first piece's own "more" mark is not looked at. What follows is joined only while it
        // is a string token in the QJS_TEXT_MORE state, which keeps two neighbouring strings of a
        // list apart; a token that does not belong stays in the look-ahead for the next call.
        Tok tok = take();
        if (tok.kind == T_STRING) {
            while (peek().kind == T_STRING && more_) {
                // Pieces past the limit are still consumed, just not stored, or the next call
                // would return the tail of this string as a value of its own. With 250 characters
                // held, a piece of 20 adds 6.
                if (tok.text.size() < TEXT_MAX)
                    tok.text += peeked_.text.substr(0, TEXT_MAX - tok.text.size());
                havePeek_ = false;
            }
        }
        return tok;
    }
    // Drops the rest of a value whose first token was tok.
    bool skipRest(const Tok &tok)
    {
        // Strings, scalars, keys and closing tokens have nothing left to drop, so the call
        // succeeds without reading on.
        if (tok.kind != T_OPEN_OBJ && tok.kind != T_OPEN_LIST)
            return tok.kind != T_END && tok.kind != T_ERROR;
        // The opening token is already taken, hence the start at 1. For [{}] the depth goes 1, 2
        // at "{", 1 at "}" and 0 at "]". Braces and brackets share one counter.
        int depth = 1;
        while (depth > 0) {
            Tok x = next();
            if (x.kind == T_END || x.kind == T_ERROR)
                return false;
            if (x.kind == T_OPEN_OBJ || x.kind == T_OPEN_LIST)
                depth++;
            else if (x.kind == T_CLOSE_OBJ || x.kind == T_CLOSE_LIST)
                depth--;
        }
        return true;
    }
    bool skipValue() { return skipRest(next()); }

private:
    // Reads one token ahead at most and keeps it, with its "more" mark, until take() hands it out
    // or next() joins it.
    Tok peek()
    {
        if (!havePeek_) {
            bool wasMore = false;
            peeked_ = raw(&wasMore);
            more_ = wasMore;
            havePeek_ = true;
        }
        return peeked_;
    }
    Tok take()
    {
        if (havePeek_) {
            havePeek_ = false;
            return peeked_;
        }
        bool unused;
        return raw(&unused);
    }
    // Turns one tokenizer step into a Tok. isMore is set only for a string piece in the
    // QJS_TEXT_MORE state.
    Tok raw(bool *isMore)
    {
        Tok tok;
        *isMore = false;
        int r = qJsonNextToken(&t_);
        if (r == QJS_ERROR) {
            tok.kind = T_ERROR;
            return tok;
        }
        if (r != QJS_TOKEN) {
            tok.kind = T_END;
            return tok;
        }
        // strnlen bounds the copy to the token buffer, even if no terminator is found in it.
        tok.text.assign(t_.token, strnlen(t_.token, sizeof t_.token));
        switch (t_.state) {
        case QJS_HTTP_CODE:
            tok.kind = T_CODE;
            break;
        case QJS_HTTP_REASON:
            tok.kind = T_REASON;
            break;
        case QJS_OBJECT:
            // Opening and closing share one tokenizer state, so the text of the token tells them
            // apart.
            tok.kind = tok.text == "{" ? T_OPEN_OBJ : T_CLOSE_OBJ;
            break;
        case QJS_LIST:
            tok.kind = tok.text == "[" ? T_OPEN_LIST : T_CLOSE_LIST;
            break;
        case QJS_KEY:
            tok.kind = T_KEY;
            break;
        case QJS_TEXT:
            tok.kind = T_STRING;
            break;
        case QJS_TEXT_MORE:
            tok.kind = T_STRING;
            *isMore = true;
            break;
        default:
            // Every state not named above lands here, so numbers and bare words reach the readers
            // as plain text.
            tok.kind = T_SCALAR;
            break;
        }
        return tok;
    }

    qJsonTokenizer t_;
    Tok peeked_;
    // True while peeked_ holds a token not yet handed out; more_ has a meaning only for that
    // token.
    bool havePeek_ = false;
    bool more_ = false;
};

// ---------------------------------------------------------------- entries

struct WhiteEntry {
    std::string serial, logicalName, productName, networkUrl;
    // An entry without an index member keeps the unknown index and gets no slot in the hub's
    // deviceMap.
    int productId = 0, beacon = 0, index = Q_DEVICE_INDEX_UNKNOWN;
};

struct YellowEntry {
    std::string functionClass, hardwareId, logicalName, value;
    // The default 0xFF fails the "below 16" tests in handOverYellow, so an entry without an index
    // is registered with -1.
    int baseType = 0, index = 0xFF;
};

// The order matters as well as the names: OrderCheck compares a full document with it, and
// JzonReader::whitePages reads v[0] to v[6] by the same positions. A change here has to be made
// there too.
const char *const WHITE_MEMBERS[] = {"serialNumber", "logicalName", "productName", "productId",
                                     "networkUrl",   "beacon",      "index"};
// Same contract as the white list: JzonReader::yellowPages takes v[0] to v[4] in this order.
const char *const YELLOW_MEMBERS[] = {"baseType", "hardwareId", "logicalName", "advertisedValue", "index"};
// Must equal the length of WHITE_MEMBERS, since OrderCheck indexes the names up to this count and
// a JZON entry with another number of values is refused.
constexpr int WHITE_COUNT = 7;
constexpr int YELLOW_COUNT = 5;

// Interns at most the first 19 bytes, so a 25-byte name is stored under its first 19. Callers
// treat a negative result as failure.
qHashRef internCut(const std::string &text)
{
    return qHashInternBytes(text.data(), int(std::min<size_t>(text.size(), 19)), 0);
}

// Text that does not start with a number gives 0, as does the empty text that scalar() returns for
// a nested value.
int number(const std::string &text) { return atoi(text.c_str()); }

// Takes one finished white page entry into the shared tables. Both readers call it as soon as an
// entry closes, so an error later in the document does not undo the entries before it.
void handOverWhite(qHub *hub, qHubEntryList *known, const WhiteEntry &e)
{
    // An over-long serial is refused here because internCut would shorten it and file the device
    // under a different serial.
    if (e.serial.empty() || e.serial.size() > 19)
        return;
    qHashRef serial = internCut(e.serial);
    if (serial < 0)
        return;
    // The entry whose networkUrl is exactly "/api" describes the hub itself.
    if (e.networkUrl == "/api")
        hub->ownSerial.store(serial);
    qHashedUrl location = qHashSubUrl(hub->location, e.networkUrl.c_str());
    // If the sub-URL cannot be hashed, the device is filed under the hub's own location.
    if (location < 0)
        location = hub->location;
    bool wasKnown = false;
    for (int i = 0; i < known->count; i++)
        if (known->serials[i] == serial) {
            // Clearing the slot marks the device as seen. Serials still in the list after the
            // parse were not in the reply. A second entry with the same serial no longer finds its
            // slot and takes the "appeared" path.
            known->serials[i] = Q_REF_NONE;
            wasKnown = true;
        }
    qHashRef name = internCut(e.logicalName);
    // Negative or too large indexes become the unknown index, which keeps the deviceMap access
    // below in range.
    int index = e.index >= 0 && e.index < Q_DEVICE_INDEX_UNKNOWN ? e.index : Q_DEVICE_INDEX_UNKNOWN;
    // Product name and id are passed on only for a device not in the known list; an update carries
    // just the name, location and beacon.
    if (wasKnown)
        qApiDeviceUpdated(hub, index, serial, name, location, e.beacon);
    else
        qApiDeviceAppeared(hub, index, serial, name, internCut(e.productName), uint16_t(e.productId), location,
                           e.beacon);
    // Looked up after the calls above, so that a device they have just registered can be found.
    // deviceMap translates the hub's index into this local one, and it stays untouched if either
    // index is missing.
    int local = qWhitePagesIndexOf(serial);
    if (index != Q_DEVICE_INDEX_UNKNOWN && local >= 0)
        hub->deviceMap[index].store(uint8_t(local));
}

// Takes one finished function entry into the yellow pages and reports its value to the callback if
// it changed.
void handOverYellow(const YellowEntry &e)
{
    // The hardware id is split at its first dot: "ABC123.relay1" gives serial "ABC123" and
    // function "relay1". Ids with no dot, or with nothing before or after it, are dropped.
    size_t dot = e.hardwareId.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= e.hardwareId.size())
        return;
    std::string serial = e.hardwareId.substr(0, dot);
    std::string id = e.hardwareId.substr(dot + 1);
    qHashRef serialRef = internCut(serial), idRef = internCut(id), classRef = internCut(e.functionClass);
    if (serialRef < 0 || idRef < 0 || classRef < 0)
        return;
    // Six bytes padded with zeros and without a terminator: "ON" becomes 'O', 'N' and four zeros.
    // The padding lets memcmp compare the whole array further down.
    uint8_t value[6] = {};
    memcpy(value, e.value.data(), std::min<size_t>(e.value.size(), 6));
    // The old value has to be read before the register call below replaces it, or no change could
    // be seen. When the device is not found or the index is 16 or more, had stays false and the
    // value counts as new.
    int device = qWhitePagesIndexOf(serialRef);
    uint8_t before[6] = {};
    bool had = device >= 0 && e.index < 16 &&
               qYellowPagesGet(device, e.index, nullptr, nullptr, nullptr, nullptr, nullptr, before) == 0;
    // Entries of the module class are registered without a value and do not reach the callback.
    bool isModule = classRef == Q_REF_MODULE_CLASS;
    if (!qYellowPagesRegister(classRef, serialRef, idRef, internCut(e.logicalName), e.baseType,
                              e.index < 16 ? e.index : -1, isModule ? nullptr : value))
        return;
    if (isModule || (had && memcmp(before, value, 6) == 0))
        return;
    qApiContext *c = qApiCtx.load();
    if (!c)
        return;
    if (qFunctionValueCallback cb = c->onFunctionValue.load()) {
        // One byte more than the value, so the text stays terminated when all six bytes are used.
        char text[7] = {};
        memcpy(text, value, 6);
        // The callback runs with this lock held, so calls made from here do not overlap.
        qLockGuard g(c->functionCallbackLock);
        // The handle packs the serial's reference into the low 16 bits and the function id's into
        // the high 16: references 5 and 7 give 7 * 65536 + 5 = 458757.
        cb(int(uint32_t(uint16_t(serialRef)) | uint32_t(uint16_t(idRef)) << 16), text);
    }
}

// Tracks the member order of an entry (the JZON form depends on it).
struct OrderCheck {
    const char *const *names;
    int count;
    // Number of names matched in order so far, which is also the position the next known member
    // must have.
    int seen = 0;
    bool broken = false;
    void member(const std::string &key)
    {
        // A known member has to sit exactly at the next expected position. In a white entry,
        // productName (2) right after serialNumber (seen is 1) breaks the order; a repeated member
        // does too, as its position lies below seen.
        int pos = -1;
        for (int i = 0; i < count; i++)
            if (key == names[i])
                pos = i;
        if (pos < 0) {
            // An unknown member breaks the order only while known ones are still to come.
            if (seen < count)
                broken = true;
        } else if (pos != seen) {
            broken = true;
        } else {
            seen++;
        }
    }
};

void storeFirmware(qHub *hub, const std::string &value)
{
    // A release too long to store is kept as empty, not cut. The empty text makes qHubFetchApi ask
    // for the full form, where a cut one would name a wrong release in the fw parameter.
    if (value.size() > 21)
        hub->firmwareRelease[0] = 0;
    else
        qStrCopy(hub->firmwareRelease, sizeof hub->firmwareRelease, value.c_str());
}

// ---------------------------------------------------------------- full form

class JsonReader {
public:
    JsonReader(qHub *hub, qHubEntryList *known, Cursor &c) : hub_(hub), known_(known), c_(c) {}

    // Expects the status code 200, an optional reason, then one object. Entries are handed over
    // during the walk, so a failure result does not mean that nothing was changed.
    int run(char *errbuf)
    {
        Tok code = c_.next();
        if (code.kind != T_CODE || code.text != "200")
            return QERR_AT(QERR_IO, errbuf, "Invalid json data", TAG);
        Tok t = c_.next();
        if (t.kind == T_REASON)
            t = c_.next();
        if (t.kind != T_OPEN_OBJ)
            return QERR_AT(QERR_IO, errbuf, t.kind == T_END ? "Invalid json data (missing data)" : "Invalid json data",
                           TAG);
        if (!object([this](const std::string &key) { return top(key); }))
            return QERR_AT(QERR_IO, errbuf, missing_ ? "Invalid json data (missing data)" : "Invalid json data", TAG);
        // JZON values are recognised by position alone, so a hub whose full document lists members
        // in another order cannot be read that way. This is decided only once the whole document
        // has been read.
        if (outOfOrder_)
            qHubDisableJzon(hub_);
        return 0;
    }

private:
    // Reads members up to the object's end; each key goes to fn, which
    // reads (or skips) its value. False on a syntax problem or early end.
    template <typename Fn> bool object(Fn fn)
    {
        for (;;) {
            Tok k = c_.next();
            if (k.kind == T_CLOSE_OBJ)
                return true;
            if (k.kind != T_KEY)
                return fail(k);
            // No fail() here: the function that read the value has already recorded the reason.
            if (!fn(k.text))
                return false;
        }
    }
    // Notes whether the document simply stopped, which run() turns into the "missing data"
    // message, and returns false so that callers can return it directly.
    bool fail(const Tok &t)
    {
        missing_ = t.kind == T_END;
        return false;
    }
    bool scalar(std::string *out)
    {
        Tok v = c_.next();
        if (v.kind == T_STRING || v.kind == T_SCALAR) {
            *out = v.text;
            return true;
        }
        // An object or list where a plain value is expected is no error: it is skipped and counts
        // as an empty value.
        if (v.kind == T_OPEN_OBJ || v.kind == T_OPEN_LIST) {
            out->clear();
            return c_.skipRest(v) || fail(Tok{});
        }
        return fail(v);
    }
    bool skip()
    {
        Tok v = c_.next();
        // Passes on the value's first token, so missing_ is set only if the document ended before
        // the value began.
        return c_.skipRest(v) || fail(v);
    }
    bool top(const std::string &key)
    {
        // The three sections that are read; a section that is not an object is skipped without an
        // error.
        if (key == "module" || key == "network" || key == "services") {
            Tok t = c_.next();
            if (t.kind != T_OPEN_OBJ)
                return c_.skipRest(t) || fail(t);
            if (key == "module")
                return object([this](const std::string &k) {
                    std::string v;
                    if (k != "firmwareRelease")
                        return skip();
                    if (!scalar(&v))
                        return false;
                    storeFirmware(hub_, v);
                    return true;
                });
            if (key == "network")
                return object([this](const std::string &k) {
                    std::string v;
                    if (k != "adminPassword")
                        return skip();
                    if (!scalar(&v))
                        return false;
                    // Only the fact that a password is set is kept; an empty value means none.
                    hub_->adminPasswordSet = v.empty() ? 0 : 1;
                    return true;
                });
            return object([this](const std::string &k) { return services(k); });
        }
        return skip();
    }
    bool services(const std::string &key)
    {
        if (key == "whitePages")
            return objectList([this] {
                WhiteEntry w;
                OrderCheck order{WHITE_MEMBERS, WHITE_COUNT};
                if (!object([&](const std::string &k) { return whiteMember(k, w, order); }))
                    return false;
                // One misordered entry is enough to mark the whole document.
                outOfOrder_ |= order.broken;
                handOverWhite(hub_, known_, w);
                return true;
            });
        if (key == "yellowPages") {
            Tok t = c_.next();
            if (t.kind != T_OPEN_OBJ)
                return c_.skipRest(t) || fail(t);
            return object([this](const std::string &cls) { return yellowClass(cls); });
        }
        return skip();
    }
    bool whiteMember(const std::string &k, WhiteEntry &w, OrderCheck &order)
    {
        // Called before unknown members are sorted out, because they count for the order as well.
        order.member(k);
        std::string v;
        bool known = false;
        for (const char *n : WHITE_MEMBERS)
            known |= k == n;
        if (!known)
            return skip();
        if (!scalar(&v))
            return false;
        // The filter above leaves only the names of WHITE_MEMBERS, so the final else can only be
        // "index". A name added to the list needs its own branch here.
        if (k == "serialNumber")
            w.serial = v;
        else if (k == "logicalName")
            w.logicalName = v;
        else if (k == "productName")
            w.productName = v;
        else if (k == "productId")
            w.productId = number(v);
        else if (k == "networkUrl")
            w.networkUrl = v;
        else if (k == "beacon")
            w.beacon = number(v);
        else
            w.index = number(v);
        return true;
    }
    // Walks a list of objects, calling `each` once the opening of each object
    // is taken; other items of the list are skipped. False on a broken
    // document or when `each` fails.
    template <class F> bool objectList(F each)
    {
        Tok t = c_.next();
        // A value that is no list is skipped and counts as an empty list.
        if (t.kind != T_OPEN_LIST)
            return c_.skipRest(t) || fail(t);
        for (;;) {
            Tok e = c_.next();
            if (e.kind == T_CLOSE_LIST)
                return true;
            if (e.kind != T_OPEN_OBJ) {
                if (!c_.skipRest(e))
                    return fail(e);
                continue;
            }
            if (!each())
                return false;
        }
    }
    // In the yellow pages each key is a function class and its value the list of that class's
    // functions.
    bool yellowClass(const std::string &cls)
    {
        return objectList([&] {
            YellowEntry y;
            y.functionClass = cls;
            OrderCheck order{YELLOW_MEMBERS, YELLOW_COUNT};
            if (!object([&](const std::string &k) {
                    order.member(k);
                    std::string v;
                    bool known = false;
                    for (const char *n : YELLOW_MEMBERS)
                        known |= k == n;
                    if (!known)
                        return skip();
                    if (!scalar(&v))
                        return false;
                    if (k == "baseType")
                        y.baseType = number(v);
                    else if (k == "hardwareId")
                        y.hardwareId = v;
                    else if (k == "logicalName")
                        y.logicalName = v;
                    else if (k == "advertisedValue")
                        y.value = v.substr(0, 6);
                    else
                        y.index = number(v);
                    return true;
                }))
                return false;
            outOfOrder_ |= order.broken;
            handOverYellow(y);
            return true;
        });
    }

    qHub *hub_;
    qHubEntryList *known_;
    Cursor &c_;
    bool missing_ = false;
    bool outOfOrder_ = false;
};

// ---------------------------------------------------------------- JZON

class JzonReader {
public:
    JzonReader(qHub *hub, qHubEntryList *known, Cursor &ref, Cursor &rep)
        : hub_(hub), known_(known), ref_(ref), rep_(rep)
    {
    }

    // Walks two complete HTTP replies in step: the reference supplies the member names, the reply
    // only the values. Both must start with code 200.
    int run(char *errbuf)
    {
        for (Cursor *c : {&ref_, &rep_}) {
            Tok code = c->next();
            if (code.kind != T_CODE || code.text != "200")
                return QERR_AT(QERR_IO, errbuf, "Invalid jzon data", TAG);
        }
        Tok a = afterReason(ref_), b = afterReason(rep_);
        // An object in the reference appears as a list in the reply, hence the different opening
        // tokens.
        if (a.kind != T_OPEN_OBJ || b.kind != T_OPEN_LIST)
            return QERR_AT(QERR_IO, errbuf, b.kind == T_END ? "Invalid jzon data (missing data)" : "Invalid jzon data",
                           TAG);
        if (!zipObject("", errbuf)) {
            // The page readers write a message of their own. The general one is used only if
            // errbuf is still empty, which is why qHubParseApiJzon clears it first.
            if (errbuf && !errbuf[0])
                QERR_AT(QERR_IO, errbuf, missing_ ? "Invalid jzon data (missing data)" : "Invalid jzon data", TAG);
            return QERR_IO;
        }
        return 0;
    }

private:
    static Tok afterReason(Cursor &c)
    {
        Tok t = c.next();
        return t.kind == T_REASON ? c.next() : t;
    }
    bool bad(const Tok &t)
    {
        missing_ = t.kind == T_END;
        return false;
    }
    // The reference is just past "{", the reply past "[".
    bool zipObject(const std::string &section, char *errbuf)
    {
        // Each key of the reference consumes one value of the reply. With
        // {"module":{"firmwareRelease":"1"}} and [["2"]], "{" pairs with "[" twice, then "1" with
        // "2", and "2" is stored.
        for (;;) {
            Tok k = ref_.next();
            if (k.kind == T_CLOSE_OBJ) {
                // Both sides must end together; a reply with values left over is refused.
                Tok e = rep_.next();
                return e.kind == T_CLOSE_LIST || bad(e);
            }
            if (k.kind != T_KEY)
                return bad(k);
            // The number of devices may differ from the reference, so the pages are not paired:
            // the reference's value is skipped and the reply's is read by its own fixed positions.
            if (section == "services" && k.text == "whitePages") {
                if (!ref_.skipValue())
                    return bad(Tok{});
                if (!whitePages(errbuf))
                    return false;
                continue;
            }
            if (section == "services" && k.text == "yellowPages") {
                if (!ref_.skipValue())
                    return bad(Tok{});
                if (!yellowPages(errbuf))
                    return false;
                continue;
            }
            // At the top level the key becomes the section; deeper levels keep that outermost
            // name.
            if (!zipValue(section.empty() ? k.text : section, k.text, errbuf))
                return false;
        }
    }
    bool zipValue(const std::string &section, const std::string &key, char *errbuf)
    {
        Tok a = ref_.next(), b = rep_.next();
        if (a.kind == T_OPEN_OBJ) {
            if (b.kind != T_OPEN_LIST)
                return bad(b);
            return zipObject(section, errbuf);
        }
        if (a.kind == T_OPEN_LIST) {
            // Lists are skipped on each side separately, so their lengths may differ.
            if (b.kind != T_OPEN_LIST)
                return bad(b);
            return (ref_.skipRest(a) && rep_.skipRest(b)) || bad(Tok{});
        }
        if ((a.kind != T_STRING && a.kind != T_SCALAR) || (b.kind != T_STRING && b.kind != T_SCALAR))
            return bad(a.kind == T_END ? a : b);
        // The reference's value a is dropped: it dates from the last full document, and only the
        // reply is current.
        if (section == "module" && key == "firmwareRelease")
            storeFirmware(hub_, b.text);
        else if (section == "network" && key == "adminPassword")
            hub_->adminPasswordSet = b.text.empty() ? 0 : 1;
        return true;
    }
    // An array of values into out (up to max, more are skipped); the reply
    // is just past "[". False on anything but scalars.
    bool values(std::string *out, int max, int *count)
    {
        *count = 0;
        for (;;) {
            Tok v = rep_.next();
            if (v.kind == T_CLOSE_LIST)
                return true;
            if (v.kind != T_STRING && v.kind != T_SCALAR)
                return false;
            // Counting goes on past max, so the caller can refuse an entry with too many values as
            // well as one with too few.
            if (*count < max)
                out[*count] = v.text;
            (*count)++;
        }
    }
    bool whitePages(char *errbuf)
    {
        Tok t = rep_.next();
        // The comma operator writes the message and then returns false, leaving the error code to
        // run().
        if (t.kind != T_OPEN_LIST)
            return QERR_AT(QERR_IO, errbuf, "Unknown token in white pages", TAG), false;
        for (;;) {
            Tok e = rep_.next();
            if (e.kind == T_CLOSE_LIST)
                return true;
            std::string v[WHITE_COUNT];
            int n;
            if (e.kind != T_OPEN_LIST || !values(v, WHITE_COUNT, &n) || n != WHITE_COUNT)
                return QERR_AT(QERR_IO, errbuf, "Unknown token in white pages", TAG), false;
            WhiteEntry w;
            // Positions follow WHITE_MEMBERS.
            w.serial = v[0];
            w.logicalName = v[1];
            w.productName = v[2];
            w.productId = number(v[3]);
            w.networkUrl = v[4];
            w.beacon = number(v[5]);
            w.index = number(v[6]);
            handOverWhite(hub_, known_, w);
        }
    }
    bool yellowPages(char *errbuf)
    {
        Tok t = rep_.next();
        // The yellow pages stay an object even in the compact form, because the class names are
        // needed as keys; the entries below them are positional.
        if (t.kind != T_OPEN_OBJ)
            return QERR_AT(QERR_IO, errbuf, "Unknown token in yellow pages", TAG), false;
        for (;;) {
            Tok cls = rep_.next();
            if (cls.kind == T_CLOSE_OBJ)
                return true;
            Tok open = rep_.next();
            if (cls.kind != T_KEY || open.kind != T_OPEN_LIST)
                return QERR_AT(QERR_IO, errbuf, "Unknown token in yellow pages", TAG), false;
            for (;;) {
                Tok e = rep_.next();
                if (e.kind == T_CLOSE_LIST)
                    break;
                std::string v[YELLOW_COUNT];
                int n;
                if (e.kind != T_OPEN_LIST || !values(v, YELLOW_COUNT, &n) || n != YELLOW_COUNT)
                    return QERR_AT(QERR_IO, errbuf, "Unknown token in yellow pages", TAG), false;
                YellowEntry y;
                y.functionClass = cls.text;
                // Positions follow YELLOW_MEMBERS; the class comes from the enclosing key.
                y.baseType = number(v[0]);
                y.hardwareId = v[1];
                y.logicalName = v[2];
                y.value = v[3].substr(0, 6);
                y.index = number(v[4]);
                handOverYellow(y);
            }
        }
    }

    qHub *hub_;
    qHubEntryList *known_;
    Cursor &ref_;
    Cursor &rep_;
    bool missing_ = false;
};

} // namespace

// ---------------------------------------------------------------- info.json

int qHubParseInfoJson(qHub *hub, const char *reply, int length, char *errbuf)
{
    Cursor c(reply, size_t(length), true);
    Tok code = c.next();
    if (code.kind != T_CODE)
        return QERR_AT(QERR_IO, errbuf, "Invalid HTML response", TAG);
    // Any other status gets its own error code, so the caller can tell a hub without info.json
    // from a broken reply.
    if (code.text != "200")
        return QERR_AT(QERR_UNSUPPORTED, errbuf, "Hub does not implement info.json", TAG);
    Tok t = c.next();
    if (t.kind != T_REASON)
        return QERR_AT(QERR_IO, errbuf, "Invalid HTML response", TAG);
    t = c.next();
    if (t.kind != T_OPEN_OBJ)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Not a JSON struct", TAG);
    for (;;) {
        // The first token that is not a key ends the walk with success, be it the closing brace or
        // the end of the data; what was read until then stays in the hub.
        Tok k = c.next();
        if (k.kind != T_KEY)
            return 0;
        if (k.text == "serialNumber") {
            Tok v = c.next();
            if (v.kind != T_STRING)
                return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid serialNumber in info.json file", TAG);
            // A serial longer than 19 characters is stored as empty, not cut.
            if (v.text.size() <= 19)
                qStrCopy(hub->infoSerial, sizeof hub->infoSerial, v.text.c_str());
            else
                hub->infoSerial[0] = 0;
        } else if (k.text == "port") {
            Tok v = c.next();
            if (v.kind != T_OPEN_OBJ)
                return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid info.json file (port should be an object", TAG);
            for (int i = 0;; i++) {
                Tok name = c.next();
                if (name.kind != T_KEY)
                    break;
                Tok port = c.next();
                // Negative ports and those above 65535, such as 70000, fail the whole call. The
                // test comes before the limit of four, so later ports are checked too.
                if (port.kind != T_SCALAR || port.text.empty() || port.text[0] == '-' || number(port.text) > 65535)
                    return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid port in info.json file", TAG);
                // offered takes the first four protocols; further ones are read but not stored.
                if (i >= 4)
                    continue;
                int proto = name.text == "http"    ? Q_PROTO_HTTP
                            : name.text == "ws"    ? Q_PROTO_WS
                            : name.text == "https" ? Q_PROTO_HTTPS
                            : name.text == "wss"   ? Q_PROTO_WSS
                                                   : 0;
                // An unknown protocol is logged and still takes its slot, with protocol 0.
                if (!proto)
                    dbglogf(TAG, __LINE__, "Unknown proto found in info.json (%s)\n", name.text.c_str());
                hub->offered[i] = {proto, number(port.text)};
            }
        } else if (!c.skipValue()) {
            return 0;
        }
    }
}

// ---------------------------------------------------------------- /api.json

void qHubDisableJzon(qHub *hub)
{
    // fetch_or returns the flags as they were, so the message is logged only by the call that
    // really sets the flag.
    if (hub->flags.fetch_or(Q_HUB_FLAG_NO_JZON) & Q_HUB_FLAG_NO_JZON)
        return;
    dbglogf(TAG, __LINE__, "Disable JZON encoding for hub %s\n", hub->urlRedacted);
}

int qHubParseApiJson(qHub *hub, qHubEntryList *known, const char *reply, uint32_t length, char *errbuf)
{
    Cursor c(reply, length, true);
    JsonReader r(hub, known, c);
    return r.run(errbuf);
}

int qHubParseApiJzon(qHub *hub, qHubEntryList *known, const char *reference, uint32_t referenceLength,
                     const char *reply, uint32_t length, char *errbuf)
{
    Cursor ref(reference, referenceLength, true);
    Cursor rep(reply, length, true);
    // JzonReader::run takes a non-empty errbuf as a message already written, so old text must not
    // be left in it.
    if (errbuf)
        errbuf[0] = 0;
    JzonReader r(hub, known, ref, rep);
    return r.run(errbuf);
}

namespace {

// One hook for every hub; atomic, so it can be replaced while another thread fetches.
std::atomic<qHubApiReplyHook> apiReplyHook{nullptr};

// One exchange for /api.json into *out (heap, caller frees). The length or
// a negative code.
int fetchOnce(qHub *hub, const char *request, uint8_t **out, char *errbuf)
{
    *out = nullptr;
    qHubRequest *req = qHubRequestCreate(hub);
    int rc = qHubRequestBegin(req, WAIT_LIMIT_MS, reinterpret_cast<const uint8_t *>(request), int(strlen(request)),
                              FETCH_TIMEOUT_MS, nullptr, nullptr, errbuf);
    if (rc < 0) {
        qHubRequestUnqueueWs(req);
        qHubRequestDestroy(req);
        return rc;
    }
    // Starts with the size that an earlier reply needed, so a hub with a large document does not
    // go through the doubling each time.
    uint32_t size = std::max(hub->apiBufferSize, Q_HUB_API_BUFFER_MIN);
    auto *buf = new uint8_t[size];
    uint32_t used = 0;
    bool ws = hub->protocol == Q_PROTO_WS || hub->protocol == Q_PROTO_WSS;
    uint64_t start = qTickMs();
    int status = 0;
    while (qTickMs() - start < FETCH_WAIT_MS) {
        if (ws) {
            // Waits at most a second per round, so that the overall time limit is checked
            // regularly.
            osEventWait(req->idle, 1000);
        } else {
            qHubRequest *one[1] = {req};
            bool open;
            {
                // The lock covers only the look at the socket and is released before the wait
                // below.
                qLockGuard g(req->lock);
                open = req->socket != nullptr;
            }
            if (open && qTcpMultiSelectReq(one, 1, nullptr, errbuf) < 0)
                break;
        }
        for (;;) {
            // With size 1024 and 800 bytes used, 224 are free, which is less than 256: the buffer
            // grows to 2048 and the next take may bring up to 1247 bytes.
            if (size - used < FREE_MIN) {
                if (size * 2 > Q_HUB_REPLY_MAX) {
                    status = QERR_AT(QERR_NO_RESOURCE, errbuf, "Reply too large", TAG);
                    break;
                }
                auto *bigger = new uint8_t[size * 2];
                memcpy(bigger, buf, used);
                delete[] buf;
                buf = bigger;
                size *= 2;
                hub->apiBufferSize = size;
            }
            // One byte is held back for the terminator written at the end.
            int n = qHubRequestTakeReply(req, buf + used, int(size - used - 1));
            if (n <= 0)
                break;
            used += uint32_t(n);
        }
        if (status < 0)
            break;
        // Zero means the exchange is still running, a negative value that it failed, and a
        // positive one that it is complete.
        status = qHubRequestStatus(req, errbuf);
        if (status != 0)
            break;
    }
    qHubRequestEnd(req);
    qHubRequestDestroy(req);
    // A status still at zero here means the loop ended without a result.
    if (status == 0)
        status = QERR_AT(QERR_TIMED_OUT, errbuf, "Hub enumeration timeout", TAG);
    if (status < 0) {
        delete[] buf;
        return status;
    }
    // The terminator is not part of the returned length.
    buf[used] = 0;
    *out = buf;
    return int(used);
}

} // namespace

void qHubSetApiReplyHook(qHubApiReplyHook hook) { apiReplyHook.store(hook); }

// Fetches and parses the hub's description, in the compact form where possible. If a compact reply
// cannot be read, the second pass asks for the full form; a failed exchange or a bad full document
// returns at once.
int qHubFetchApi(qHub *hub, qHubEntryList *known, char *errbuf)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        // JZON needs a known release, a reference document to read the reply against, and a hub
        // for which it was not disabled.
        bool jzon = hub->firmwareRelease[0] && hub->reference && !(hub->flags.load() & Q_HUB_FLAG_NO_JZON);
        char request[96];
        // storeFirmware keeps at most 21 characters, so the longest request is 43 and fits easily.
        if (jzon)
            qStrFormat(request, sizeof request, "GET /api.json?fw=%s \r\n\r\n", hub->firmwareRelease);
        else
            qStrCopy(request, sizeof request, "GET /api.json \r\n\r\n");
        uint8_t *reply;
        int n = fetchOnce(hub, request, &reply, errbuf);
        if (n < 0)
            return n;
        // Called after the reply has arrived and before it is parsed.
        if (qHubApiReplyHook hook = apiReplyHook.load())
            hook(hub);
        const char *text = reinterpret_cast<const char *>(reply);
        int rc;
        if (!jzon) {
            rc = qHubParseApiJson(hub, known, text, uint32_t(n), errbuf);
            if (rc == 0) {
                // The reply is not freed but becomes the new reference, now owned by the hub. The
                // parse has just stored the release from this same document, so the two belong
                // together.
                delete[] hub->reference;
                hub->reference = reply;
                hub->referenceLength = uint32_t(n);
                return 0;
            }
            // Release and reference are dropped together, so the next fetch starts again with the
            // full form.
            hub->firmwareRelease[0] = 0;
            delete[] hub->reference;
            hub->reference = nullptr;
            delete[] reply;
            return rc;
        }
        rc = qHubParseApiJzon(hub, known, reinterpret_cast<const char *>(hub->reference), hub->referenceLength, text,
                              uint32_t(n), errbuf);
        // The reader has copied what it needs, and the reference stays the last full document, so
        // the compact reply can go.
        delete[] reply;
        if (rc == 0)
            return 0;
        hub->firmwareRelease[0] = 0;
        delete[] hub->reference;
        hub->reference = nullptr;
        // Sets the flag for later fetches as well; with the reference gone too, the next pass asks
        // for the full form.
        qHubDisableJzon(hub);
    }
    return QERR_AT(QERR_IO, errbuf, "Invalid jzon data", TAG);
}
