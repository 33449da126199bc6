/*
 * Runs an MQTT publisher as three steps of the callback engine: connectStep sends CONNECT,
 * connackStep waits for the answer, and publishStep then repeats until the connection ends. Values
 * come in two ways: timed-report records taken from the value ring, and bits in changeMap, whose
 * values are read from the yellow pages only when they are sent. Both pass through publish, which
 * builds a whole packet on the stack and hands it to the body buffer only when all of it fits.
 * When it does not fit, the record stays held or the bit stays set, and a later step tries again.
 * The packet builders and parsers further down touch no shared state.
 */
#include "qhub/mqtt.h"

#include "httpsupport/format.h"
#include "oslib/hublog.h"
#include "qapi/qhash.h"
#include "qapi/qutil.h"
#include "qhub/callback.h"
#include "qhub/cbhttp.h"
#include "qhub/cbring.h"
#include "qhub/cbstate.h"

#include <atomic>
#include <cstring>

namespace {

// Each length byte carries 7 bits, so four of them reach 128 to the fourth power, less one.
constexpr uint32_t MQTT_MAX_REMAINING = 268435455; // four length bytes
// Size of the peek window for the broker's answer. A CONNACK claiming more than this could never
// be seen whole, so mqttConnackResult refuses it once the window is full.
constexpr size_t CONNACK_MAX = 32;
constexpr int FUNCTION_BITS = 16;

// Per device, the functions whose value changed since they were last
// published: set by the main thread, taken by the callback thread.
std::atomic<uint16_t> changeMap[Q_DEVICE_INDEXES];

// High byte first, as MQTT wants it: 300 becomes 0x01 0x2C. Callers check that v is at most
// 0xFFFF, since higher bits are dropped here.
void put16(uint8_t *p, size_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Fixed header and remaining length before a body of bodyLength bytes;
// 0 when the packet does not fit.
size_t putHeader(uint8_t *buf, size_t size, uint8_t type, size_t bodyLength)
{
    uint8_t len[4];
    // The length goes into a scratch array first because its size decides where the body starts.
    // bodyLength is also tested itself below, since the cast would cut a larger size_t to 32 bits:
    // 4294967306 would be encoded as 10.
    size_t n = mqttEncodeLength(uint32_t(bodyLength), len);
    if (n == 0 || bodyLength > MQTT_MAX_REMAINING || 1 + n + bodyLength > size)
        return 0;
    buf[0] = type;
    memcpy(buf + 1, len, n);
    return 1 + n;
}

// ---------------------------------------------------------------- publisher state

struct Publisher {
    char root[MQTT_ROOT_MAX + 1];
    size_t rootLength;
    int nextDevice;  // where the changed-values round resumes
    bool recordHeld; // a ring record taken but not yet published
    ValueRecord held;
    uint32_t skipRemaining; // bytes of an incoming packet still to drop
    // Time of the last PUBLISH or PINGREQ put into the body; the next ping is counted from it.
    uint32_t lastOutputMs;
    // Means something only while waitingForRoom is set.
    uint32_t roomWaitSinceMs;
    bool waitingForRoom;
};
// Outlives a single connection: connectStep sets the root and connackStep resets the rest before
// publishing starts.
Publisher pub;

uint32_t nowMs() { return uint32_t(qTickMs()); }
// The unsigned difference survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms. True
// only when strictly more than ms have passed.
bool elapsed(uint32_t since, uint32_t ms) { return int32_t(nowMs() - since) > int32_t(ms); }

// The password text of the callback credentials: what the stored form
// keeps of the plain secret while the hub has it (as HTTP's Basic
// authorization does), else the stored secret's bytes up to its first zero
// byte (at most 16). A plain secret is turned into the stored form first,
// so that the settings file keeps it: the plain one is gone after a
// restart, and the broker sees the same password then.
size_t passwordOf(const CallbackSettings &cfg, const char **text)
{
    if (cfg.plainSecret[0]) {
        callbackKeepPlainAsStored();
        *text = cfg.plainSecret;
        // strnlen keeps the scan inside the array even if the secret fills it without a zero.
        size_t n = strnlen(cfg.plainSecret, sizeof cfg.plainSecret);
        return n < CALLBACK_STORED_PASSWORD ? n : CALLBACK_STORED_PASSWORD;
    }
    *text = reinterpret_cast<const char *>(cfg.stored.hash);
    // No stored secret gives length 0, and the CONNECT then carries no password field.
    return cfg.stored.length ? strnlen(*text, sizeof cfg.stored.hash) : 0;
}

// Device and function names of a function, false when it is gone.
bool functionNames(int device, int function, char *deviceName, char *functionName, uint8_t *info, uint8_t *value6)
{
    qHashRef serial = -1, devName = -1, fid = -1, fName = -1;
    if (qYellowPagesGet(device, function, &serial, &devName, &fid, &fName, info, value6) != 0)
        return false;
    // A missing or empty logical name falls back to the serial, and below to the function id, so a
    // topic level is not left blank for want of a name.
    qHashRef d = (devName >= 0 && devName != Q_REF_EMPTY) ? devName : serial;
    qHashRef f = (fName >= 0 && fName != Q_REF_EMPTY) ? fName : fid;
    qHashCopyTextZ(d, deviceName, MQTT_NAME_MAX + 1);
    qHashCopyTextZ(f, functionName, MQTT_NAME_MAX + 1);
    return true;
}

// WRITTEN means the caller may move on, which includes a packet that was dropped; only NO_ROOM
// asks for the same value again.
enum WriteResult { WRITTEN, NO_ROOM };

WriteResult publish(const char *device, const char *function, const char *suffix, const char *payload)
{
    // 508 + 54 + 16 = 578 bytes; the longest topic needs 569: root, added slash, two names with a
    // slash between, a four-character suffix and the terminator.
    char topic[MQTT_ROOT_MAX + 2 * MQTT_NAME_MAX + 16];
    size_t tl = mqttTopic(topic, sizeof topic, pub.root, pub.rootLength, device, function, suffix);
    uint8_t packet[MQTT_PACKET_MAX];
    // A packet that cannot be built would fail the same way on each retry, so it is reported as
    // written rather than blocking what comes after it.
    size_t n = mqttBuildPublish(packet, sizeof packet, topic, tl, payload, strlen(payload));
    if (n == 0)
        return WRITTEN; // cannot be built: dropped
    // All or nothing: a partly written packet would make the broker read the following bytes as
    // the rest of it.
    if (bodyRoom() < n)
        return NO_ROOM;
    bodyWrite(packet, uint16_t(n));
    pub.lastOutputMs = nowMs();
    return WRITTEN;
}

// Publishes the timed-report records of the value ring.
WriteResult publishRing(int &progress)
{
    for (;;) {
        // Taking a record removes it from the ring, so it is kept in pub.held until it is dealt
        // with. After NO_ROOM the next call skips the take and publishes the held one first.
        if (!pub.recordHeld) {
            if (!valueRingTake(&pub.held))
                return WRITTEN;
            pub.recordHeld = true;
        }
        char device[MQTT_NAME_MAX + 1], function[MQTT_NAME_MAX + 1];
        uint8_t info = 0, value6[6];
        // The low four bits are the function index and the bits of 0x30 the kind: 0x23 is function
        // 3 with kind 0x20.
        int fn = pub.held.functionByte & 0x0F;
        if (functionNames(pub.held.deviceIndex, fn, device, function, &info, value6)) {
            char text[24];
            MilliToText(pub.held.value, text, 16, 1);
            uint8_t kind = pub.held.functionByte & 0x30;
            const char *suffix = kind == VRING_KIND_MIN ? "/min" : kind == VRING_KIND_MAX ? "/max" : "/avg";
            if (publish(device, function, suffix, text) == NO_ROOM)
                return NO_ROOM;
            progress = 1;
        }
        // Also reached when the function has left the yellow pages: its record is dropped unsent.
        pub.recordHeld = false;
    }
}

// Publishes the functions whose bit is set in the change map.
WriteResult publishChanges(int &progress)
{
    // Starts at the device where the last round ran out of room, then wraps: from 3 the order is
    // 3, 4 and so on to the last index, then 0, 1, 2. Always starting at 0 would let busy low
    // indexes hold back the others.
    for (int k = 0; k < Q_DEVICE_INDEXES; ++k) {
        int d = (pub.nextDevice + k) % Q_DEVICE_INDEXES;
        uint16_t bits = changeMap[d].load(std::memory_order_relaxed);
        for (int i = 0; bits && i < FUNCTION_BITS; ++i) {
            uint16_t bit = uint16_t(1u << i);
            if (!(bits & bit))
                continue;
            char device[MQTT_NAME_MAX + 1], function[MQTT_NAME_MAX + 1], text[32];
            uint8_t info = 0, value6[6];
            if (functionNames(d, i, device, function, &info, value6)) {
                qAdvertisedValueToText(info, value6, text);
                if (text[0] && publish(device, function, "", text) == NO_ROOM) {
                    // The bit stays set, so this function is tried again first; functions of this
                    // device already sent have had theirs cleared.
                    pub.nextDevice = d;
                    return NO_ROOM;
                }
                progress = 1;
            }
            // A function that is gone or has no text loses its bit too, or it would be tried again
            // in every step. Only this one bit is taken out, leaving the marks of the device's
            // other functions.
            changeMap[d].fetch_and(uint16_t(~bit), std::memory_order_relaxed);
            bits = uint16_t(bits & ~bit);
        }
    }
    return WRITTEN;
}

// Every function the pages hold is published once after connecting.
void armChangeMap()
{
    mqttClearChanges();
    for (int d = 0; d < Q_DEVICE_INDEXES; ++d) {
        uint16_t bits = 0;
        // With null for every output the call only tests whether the function exists.
        for (int i = 0; i < FUNCTION_BITS; ++i)
            if (qYellowPagesGet(d, i, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0)
                bits = uint16_t(bits | (1u << i));
        changeMap[d].store(bits, std::memory_order_relaxed);
    }
}

// Reads and drops what the broker sends (PINGRESP or anything else); false
// when the stream cannot be MQTT (the engine has been failed).
bool drainIncoming(int &progress)
{
    // At most eight rounds a step, so a broker that keeps sending cannot hold up publishing. The
    // lock is taken anew in each round.
    for (int guard = 0; guard < 8; ++guard) {
        StrymLockGuard g;
        uint16_t avail = StrymRxAvail(cbState.channel);
        if (avail == 0)
            return true;
        if (pub.skipRemaining) {
            // The cast is reached only when skipRemaining is no more than avail, so it fits 16
            // bits.
            uint16_t n = avail < pub.skipRemaining ? avail : uint16_t(pub.skipRemaining);
            StrymRead(cbState.channel, nullptr, n);
            pub.skipRemaining -= n;
            progress = 1;
            continue;
        }
        uint8_t head[5];
        // Only peeked, so an incomplete header stays in the stream for the next step. Five bytes
        // are the type and the longest length field.
        uint16_t got = StrymPeek(cbState.channel, head, sizeof head, 0);
        size_t hs = 0;
        uint32_t remaining = 0;
        int rc = mqttDecodeHeader(head, got, &hs, &remaining);
        if (rc == 0)
            return true;
        if (rc < 0) {
            callbackFail("Unsupported MQTT packet", false, false);
            return false;
        }
        // The header was not consumed, so it is counted in: a PINGRESP of two bytes gives 2 + 0 to
        // drop in the next round.
        pub.skipRemaining = uint32_t(hs) + remaining;
    }
    return true;
}

// ---------------------------------------------------------------- the three states

int connectStep()
{
    const CallbackSettings &cfg = cbState.cfg;
    // The values found in the URL point into cfg.url and have no terminator of their own, hence
    // the separate lengths.
    const char *cid = hubSerialNumber, *root = nullptr, *password = nullptr;
    size_t cidLength = strlen(hubSerialNumber), rootLength = 0;
    mqttQueryParam(cfg.url, "cid=", &cid, &cidLength);
    if (!mqttQueryParam(cfg.url, "root=", &root, &rootLength))
        rootLength = 0;
    if (rootLength > MQTT_ROOT_MAX)
        rootLength = MQTT_ROOT_MAX;
    // memcpy needs a valid pointer even for zero bytes, so a missing root is replaced by an empty
    // string.
    memcpy(pub.root, root ? root : "", rootLength);
    pub.root[rootLength] = 0;
    pub.rootLength = rootLength;
    size_t passwordLength = passwordOf(cfg, &password);
    uint8_t packet[MQTT_PACKET_MAX];
    size_t n =
        mqttBuildConnect(packet, sizeof packet, cid, cidLength, cfg.user, password, passwordLength, MQTT_KEEP_ALIVE_S);
    // For instance a client id too long for MQTT_PACKET_MAX.
    if (n == 0) {
        callbackFail("bad URL", false);
        return 1;
    }
    // Returning 0 leaves the state as it is: the next step builds the packet anew and tries again
    // until the timeout.
    if (bodyRoom() < n) {
        if (elapsed(cbState.stepTimer, MQTT_TIMEOUT_MS))
            callbackFailConnect();
        return 0;
    }
    callbackLogConnected();
    bodyWrite(packet, uint16_t(n));
    bodyFlush();
    callbackNoteProgress();
    callbackSetCounter(2);
    callbackSetState(CB_MQTT_CONNACK);
    return 1;
}

int connackStep()
{
    uint8_t answer[CONNACK_MAX];
    uint16_t got;
    {
        StrymLockGuard g;
        // Peeked, because an answer may arrive in pieces and mqttConnackResult has to see it from
        // its first byte.
        got = StrymPeek(cbState.channel, answer, sizeof answer, 0);
    }
    const char *error = nullptr;
    int rc = mqttConnackResult(answer, got, &error);
    if (rc == 0) {
        if (elapsed(cbState.stepTimer, MQTT_TIMEOUT_MS))
            callbackFail("timeout reading header", false);
        return 0;
    }
    if (rc < 0) {
        // The answer is taken (at most CONNACK_MAX bytes): the error is its
        // text alone, with nothing of the answer behind it.
        {
            StrymLockGuard g;
            StrymRead(cbState.channel, nullptr, got);
        }
        // This compares addresses, not text: it relies on mqttConnackResult handing out this same
        // constant. A copy of the text would take the other branch.
        if (error == CB_TEXT_CREDENTIALS_REFUSED)
            callbackFailAuth(error);
        else
            callbackFail(error, false);
        return 1;
    }
    {
        StrymLockGuard g;
        // Takes just the CONNACK, 2 + 2 = 4 bytes; whatever the broker sent behind it is left for
        // drainIncoming.
        StrymRead(cbState.channel, nullptr, uint16_t(2 + answer[1]));
    }
    callbackAuthAccepted();
    armChangeMap();
    valueRingReset();
    pub.nextDevice = 0;
    pub.recordHeld = false;
    // A remainder from the previous connection would swallow the first bytes of this one.
    pub.skipRemaining = 0;
    pub.waitingForRoom = false;
    pub.lastOutputMs = nowMs();
    callbackNoteProgress();
    callbackSetState(CB_MQTT_PUBLISH);
    callbackDropWatcher();
    return 1;
}

// Reading comes first, then ring records, then changed values, which are not tried while a ring
// record waits for room. Returns 1 after progress or a broken stream, 0 when there was nothing to
// do, and CB_STEP_IDLE while waiting for room.
int publishStep()
{
    int progress = 0;
    if (!drainIncoming(progress))
        return 1;
    WriteResult r = publishRing(progress);
    if (r == WRITTEN)
        r = publishChanges(progress);
    // A ping goes out only when nothing is left waiting, and only if both of its bytes fit.
    if (r == WRITTEN && elapsed(pub.lastOutputMs, MQTT_PING_AFTER_MS) && bodyRoom() >= 2) {
        const uint8_t ping[2] = {MQTT_PINGREQ, 0};
        bodyWrite(ping, 2);
        pub.lastOutputMs = nowMs();
        progress = 1;
    }
    // Flushed even when the round stopped for lack of room, since that is what lets the body
    // empty.
    bodyFlush();
    if (r == WRITTEN) {
        pub.waitingForRoom = false;
        return progress;
    }
    // The clock starts with the first step that stops short and is cleared by a step that gets
    // everything out.
    if (!pub.waitingForRoom) {
        pub.waitingForRoom = true;
        pub.roomWaitSinceMs = nowMs();
    } else if (elapsed(pub.roomWaitSinceMs, MQTT_TIMEOUT_MS)) {
        callbackFail("timeout writing body", true);
    }
    return CB_STEP_IDLE;
}

} // namespace

// Function 3 sets bit 0x0008. Marking twice before the publisher gets there sends one message,
// with the value the pages hold by then. The indexes are not checked, so callers must keep to the
// ranges in the header.
void mqttMarkChanged(int deviceIndex, int functionIndex)
{
    changeMap[deviceIndex].fetch_or(uint16_t(1u << functionIndex), std::memory_order_relaxed);
}

uint16_t mqttChangedFunctions(int deviceIndex) { return changeMap[deviceIndex].load(std::memory_order_relaxed); }

void mqttClearChanges()
{
    for (auto &w : changeMap)
        w.store(0, std::memory_order_relaxed);
}

size_t mqttEncodeLength(uint32_t length, uint8_t *out)
{
    if (length > MQTT_MAX_REMAINING)
        return 0;
    size_t n = 0;
    // The low seven bits go first, with 0x80 meaning that more follow: 300 is 44 + 2 * 128 and
    // gives 0xAC 0x02. The loop body runs once even for 0, which needs one byte.
    do {
        uint8_t b = uint8_t(length % 128);
        length /= 128;
        out[n++] = uint8_t(length ? b | 0x80 : b);
    } while (length);
    return n;
}

int mqttDecodeHeader(const uint8_t *data, size_t n, size_t *headerSize, uint32_t *remaining)
{
    uint32_t value = 0, scale = 1;
    // data[0], the packet type, is not looked at. For 0x30 0xAC 0x02 the value is 44 + 2 * 128 =
    // 300 and the header size 3. Malformed is reported only once a fourth length byte still asks
    // for more.
    for (size_t i = 1; i < 5; ++i) {
        if (i >= n)
            return 0;
        value += uint32_t(data[i] & 0x7F) * scale;
        if (!(data[i] & 0x80)) {
            *headerSize = i + 1;
            *remaining = value;
            return 1;
        }
        scale *= 128;
    }
    return -1;
}

size_t mqttBuildConnect(uint8_t *buf, size_t size, const char *clientId, size_t clientIdLength, const char *user,
                        const char *password, size_t passwordLength, uint16_t keepAliveS)
{
    size_t userLength = user ? strlen(user) : 0;
    bool withUser = userLength > 0, withPassword = withUser && password && passwordLength > 0;
    if (clientIdLength > 0xFFFF || userLength > 0xFFFF || passwordLength > 0xFFFF)
        return 0;
    // 10 is the seven protocol bytes, the flags and the keep-alive. An 8-character id without a
    // user gives 10 + 2 + 8 = 20. The sum must match what is written below, because putHeader's
    // check against size is the only bounds check.
    size_t body = 10 + 2 + clientIdLength + (withUser ? 2 + userLength : 0) + (withPassword ? 2 + passwordLength : 0);
    size_t p = putHeader(buf, size, MQTT_CONNECT, body);
    if (p == 0)
        return 0;
    static const uint8_t PROTOCOL[] = {0, 4, 'M', 'Q', 'T', 'T', 4};
    memcpy(buf + p, PROTOCOL, sizeof PROTOCOL);
    p += sizeof PROTOCOL;
    // With user and password the flags are 0xC2. They have to agree with the fields appended
    // below, which the broker reads in the order id, user, password.
    buf[p++] = uint8_t(MQTT_FLAG_CLEAN | (withUser ? MQTT_FLAG_USER : 0) | (withPassword ? MQTT_FLAG_PASSWORD : 0));
    put16(buf + p, keepAliveS);
    p += 2;
    put16(buf + p, clientIdLength);
    memcpy(buf + p + 2, clientId, clientIdLength);
    p += 2 + clientIdLength;
    if (withUser) {
        put16(buf + p, userLength);
        memcpy(buf + p + 2, user, userLength);
        p += 2 + userLength;
    }
    if (withPassword) {
        put16(buf + p, passwordLength);
        memcpy(buf + p + 2, password, passwordLength);
        p += 2 + passwordLength;
    }
    return p;
}

size_t mqttBuildPublish(uint8_t *buf, size_t size, const char *topic, size_t topicLength, const char *payload,
                        size_t payloadLength)
{
    if (topicLength > 0xFFFF)
        return 0;
    // QoS 0 has no packet id, so the payload follows the topic directly and runs to the packet's
    // end: topic "a/b" with "21.5" is a body of 2 + 3 + 4 = 9, a packet of 11.
    size_t p = putHeader(buf, size, MQTT_PUBLISH_RETAINED, 2 + topicLength + payloadLength);
    if (p == 0)
        return 0;
    put16(buf + p, topicLength);
    memcpy(buf + p + 2, topic, topicLength);
    p += 2 + topicLength;
    memcpy(buf + p, payload, payloadLength);
    return p + payloadLength;
}

bool mqttQueryParam(const char *url, const char *name, const char **value, size_t *length)
{
    const char *q = strchr(url, '?');
    if (!q)
        return false;
    size_t nameLength = strlen(name);
    for (const char *item = q + 1; *item;) {
        const char *end = strchr(item, '&');
        if (!end)
            end = item + strlen(item);
        // Compared only at the start of an item, so "xcid=1" does not match "cid=". The length
        // test keeps memcmp within the item. The first match wins, and "root=" alone is found with
        // length 0.
        if (size_t(end - item) >= nameLength && memcmp(item, name, nameLength) == 0) {
            *value = item + nameLength;
            *length = size_t(end - *value);
            return true;
        }
        item = *end ? end + 1 : end;
    }
    return false;
}

size_t mqttTopic(char *out, size_t size, const char *root, size_t rootLength, const char *device, const char *function,
                 const char *suffix)
{
    size_t n = 0;
    // Cuts what does not fit and keeps one byte for the terminator, so size must be at least 1.
    auto add = [&](const char *s, size_t len) {
        if (n + len >= size)
            len = size - 1 - n;
        memcpy(out + n, s, len);
        n += len;
    };
    if (rootLength) {
        add(root, rootLength);
        // Both "home" and "home/" lead to "home/device/function".
        if (root[rootLength - 1] != '/')
            add("/", 1);
    }
    add(device, strnlen(device, MQTT_NAME_MAX));
    add("/", 1);
    add(function, strnlen(function, MQTT_NAME_MAX));
    add(suffix, strlen(suffix));
    out[n] = 0;
    return n;
}

int mqttConnackResult(const uint8_t *data, size_t n, const char **error)
{
    if (n < 2)
        return 0;
    // Any other packet is known as wrong from its first byte: the rest of
    // the length it claims is not waited for.
    if (data[0] != MQTT_CONNACK) {
        *error = "Unsupported MQTT packet";
        return -1;
    }
    // A claimed length of 40 needs 42 bytes, more than the 32 ever peeked: waiting would end only
    // in the timeout, so it is refused.
    if (n < size_t(2) + data[1])
        return n >= CONNACK_MAX ? (*error = "Unsupported MQTT packet", -1) : 0;
    // data[3] is the return code. It is read only after data[1] is known to be 2, which with the
    // test above guarantees four bytes.
    if (data[0] == MQTT_CONNACK && data[1] == 2 && data[3] == 0)
        return 1;
    if (data[0] == MQTT_CONNACK && data[1] == 2 && (data[3] == 4 || data[3] == 5))
        *error = CB_TEXT_CREDENTIALS_REFUSED;
    else
        *error = "Unsupported MQTT packet";
    return -1;
}

// The steps have internal linkage, so these pointers are how the engine reaches them.
void callbackInstallMqtt()
{
    callbackMqttHooks.connectStep = connectStep;
    callbackMqttHooks.connackStep = connackStep;
    callbackMqttHooks.publishStep = publishStep;
}
