/*
 * Simulates a USB device that speaks in 64-byte packets holding several small streams, and serves
 * HTTP-like requests over them. Host packets enter through hostPacket and change state or queue
 * output; tick does what depends on time, and nextOutput hands out one packet per call. A request
 * runs through channel_: Idle, Receiving, Replying, DeviceClosed, and back to Idle when the host
 * closes. Data flows only after a reset and a start from the host. Ordinary output waits in
 * streams_, while handshake replies and bootloader packets go through raw_, which is sent first.
 * With a bootloader configured, host packets go to that alone.
 */
#include "sim_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace usbsim {

namespace {

constexpr int PACKET = 64;
// A packet less the two bytes of one stream header.
constexpr int MAX_STREAM = 62;
// The host walks a packet's streams only while more than a header's bytes
// are left: a header at byte 62, even an empty close, is never read.
constexpr int WALK_END = PACKET - 2;
// A POST's body is complete once the host has paused this long after its
// last bytes; before the first byte of a body the pause may be the host's
// own slowness (a sanitizer build) rather than an empty body, so it is
// given longer.
constexpr uint64_t POST_IDLE_MS = 100;
constexpr uint64_t POST_FIRST_BYTE_MS = 1000;
constexpr int MAX_RETRANSMISSIONS = 20;
constexpr size_t MAX_BIG_REPLY = 1 << 20;

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Writes exactly width bytes: shorter text is filled up with zeros and longer text is cut. Text
// that fills the field has no zero behind it, so callers that need one cut the text first or add
// to the width.
void putText(std::vector<uint8_t> *out, const std::string &text, size_t width)
{
    for (size_t i = 0; i < width; i++)
        out->push_back(i < text.size() ? uint8_t(text[i]) : 0);
}

void putU16(std::vector<uint8_t> *out, unsigned v)
{
    out->push_back(uint8_t(v));
    out->push_back(uint8_t(v >> 8));
}

void putU32(std::vector<uint8_t> *out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out->push_back(uint8_t(v >> (8 * i)));
}

// Undoes query encoding: "a+b%41" becomes "a bA".
std::string urlDecode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            char hex[3] = {s[i + 1], s[i + 2], 0};
            char *end = nullptr;
            long v = strtol(hex, &end, 16);
            // Both characters must have been read as hex; "%4g" stops after one, and its percent
            // sign is kept as plain text. A percent sign with fewer than two characters behind it
            // is kept as well.
            if (end == hex + 2) {
                out += char(v);
                i += 2;
            } else {
                out += s[i];
            }
        } else {
            out += s[i];
        }
    }
    return out;
}

// Decides whether jsonObject writes a value bare or in quotes: "-12.5" goes bare, while "A", an
// empty text and a lone "-" are quoted.
bool isNumber(const std::string &s)
{
    if (s.empty())
        return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size())
        return false;
    for (; i < s.size(); i++)
        if ((s[i] < '0' || s[i] > '9') && s[i] != '.')
            return false;
    return true;
}

std::string jsonString(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        // The cast matters where char is signed: a byte such as 0xE9 would be negative, count as a
        // control character and be escaped. It passes through unchanged instead.
        if (uint8_t(c) < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", unsigned(uint8_t(c)));
            out += esc;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string jsonObject(const Attributes &attrs)
{
    std::string out = "{";
    for (size_t i = 0; i < attrs.size(); i++) {
        if (i)
            out += ",";
        out += jsonString(attrs[i].first) + ":" +
               (isNumber(attrs[i].second) ? attrs[i].second : jsonString(attrs[i].second));
    }
    return out + "}";
}

const char *reasonOf(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    default:
        return "Not Found";
    }
}

} // namespace

std::string toHex(const uint8_t *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Blanks and colons are skipped wherever they stand, so "0a:1B", "0a1b" and "0 a 1 b" all give two
// bytes. An odd number of digits fails at the end, when one is still waiting in high. After a
// failure *bytes holds what was read so far.
bool fromHex(const std::string &text, std::vector<uint8_t> *bytes)
{
    bytes->clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':')
            continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        if (high < 0) {
            high = v;
        } else {
            bytes->push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return high < 0;
}

Device::Device(Config config, LogFn log, uint64_t nowMs)
    : config_(std::move(config)), log_(std::move(log)), pluggedAt_(nowMs)
{
    // The bootloader gets its own copy of the settings, so later changes must go through its
    // config(). Its callbacks keep this device's address, so the device must not be moved or
    // copied while boot_ exists. Replies go to raw_ because that queue is sent without a start
    // packet.
    if (config_.boot.generation != BootGeneration::None)
        boot_ = std::make_unique<Bootloader>(
            config_.boot, [this](const std::vector<uint8_t> &p) { raw_.push_back(p); },
            [this](const std::string &line) { this->log(line); });
}

void Device::log(const std::string &text) const
{
    if (log_)
        log_(config_.serial + " " + text);
}

// ------------------------------------------------------------ host packets

void Device::hostPacket(const uint8_t *p, uint64_t nowMs)
{
    if (boot_) {
        boot_->hostPacket(p);
        return;
    }
    // The low two bits of the second byte tell the packet kinds apart; 0xF9, as in the handshake,
    // gives 1. The upper six bits are a size.
    if ((p[1] & 3) == 1)
        configPacket(p, nowMs);
    else
        streamPacket(p, nowMs);
}

// Handles the two steps of the handshake: type 0 resets and type 1 starts. Unexpected bytes are
// logged, but the step is carried out all the same.
void Device::configPacket(const uint8_t *p, uint64_t nowMs)
{
    int type = p[0] >> 3;
    if (type == 0) {
        if (p[1] != 0xF9 || p[2] != 0x09 || p[3] != 0x02 || p[4] != 0x01)
            log("reset with unexpected bytes " + toHex(p, 5));
        // A positive count is used up by one per reset, and a negative one ignores every reset
        // until the setting is changed.
        if (config_.faults.ignoreReset != 0) {
            if (config_.faults.ignoreReset > 0)
                config_.faults.ignoreReset--;
            log("reset ignored");
            return;
        }
        // Drops what belongs to the old connection, including queued packets and a half-received
        // request. The reply must be queued after raw_ is cleared, or it would be lost. readySent_
        // is cleared so that the next start announces the device afresh.
        started_ = false;
        readySent_ = false;
        streams_.clear();
        raw_.clear();
        repeats_.clear();
        inFlight_ = false;
        channel_ = Channel::Idle;
        request_.clear();
        Packet reply(PACKET, 0);
        reply[0] = 0x00;
        reply[1] = 0xF9;
        reply[2] = uint8_t(config_.version);
        reply[3] = uint8_t(config_.version >> 8);
        reply[5] = config_.faults.resetByte5;
        reply[6] = config_.faults.interfaces;
        raw_.push_back(reply);
        char text[64];
        snprintf(text, sizeof text, "reset (version 0x%04x)", config_.version);
        log(text);
        return;
    }
    if (type == 1) {
        if (p[1] != 0xF9 || p[2] != 0x01)
            log("start with unexpected bytes " + toHex(p, 4));
        int requested = p[3];
        // A negative setting grants what the host asked for. A granted delay of 0 turns
        // acknowledgement off, and nextOutput then sends without waiting.
        int granted = config_.faults.grantDelay < 0 ? requested : config_.faults.grantDelay;
        // The number is raised before it is used, so the first data packet carries the start
        // number plus one: 7 leads to 0.
        number_ = uint8_t(config_.startNumber & 7);
        Packet reply(PACKET, 0);
        reply[0] = uint8_t(0x08 | number_);
        reply[1] = 0xF9;
        reply[2] = config_.faults.startStatus;
        reply[3] = uint8_t(granted);
        raw_.push_back(reply);
        // A non-zero status refuses the start: the reply still goes out, but no data flows and
        // nothing is announced.
        started_ = config_.faults.startStatus == 0;
        ackDelay_ = granted;
        inFlight_ = false;
        char text[64];
        snprintf(text, sizeof text, "start (ack delay %d ms asked, %d granted)", requested, granted);
        log(text);
        if (!started_)
            return;
        notifyProduct();
        notifyFirmware();
        // Setting 1 sends the logical name and the functions before the ready notification, 2
        // sends just the functions first, and otherwise all names follow in announceReady.
        if (config_.namesFirst == 1) {
            announceNames();
        } else if (config_.namesFirst == 2) {
            for (const Function &f : config_.functions)
                notifyFunction(f);
        }
        readyAt_ = nowMs + uint64_t(config_.readyDelayMs);
        nextTimedAt_ = nowMs + uint64_t(config_.timedPeriodMs);
        return;
    }
    log("configuration packet of unknown type " + std::to_string(type) + " ignored");
}

// Walks the streams in a packet. Each has a two-byte header, with the type in the upper five bits
// of the first byte and the size in the upper six of the second. A step is at least two bytes, so
// even empty streams cannot stall the loop.
void Device::streamPacket(const uint8_t *p, uint64_t nowMs)
{
    if (!started_) {
        log("data packet before start ignored");
        return;
    }
    int pos = 0;
    while (pos + 2 <= PACKET) {
        int type = p[pos] >> 3;
        int size = p[pos + 1] >> 2;
        if (type == ST_PADDING)
            break;
        // The size field reaches 63, more than the packet may have left. Without this check the
        // handlers would read past its end; streams before the bad one have already been handled.
        if (pos + 2 + size > PACKET) {
            log("host stream runs past the packet end: " + toHex(p, PACKET));
            break;
        }
        const uint8_t *data = p + pos + 2;
        switch (type) {
        case ST_TCP_DATA:
            hostData(data, size, nowMs);
            break;
        case ST_TCP_CLOSE:
            hostClose(data, size, nowMs);
            break;
        case ST_META:
            hostMeta(data, size);
            break;
        default:
            log("host stream of type " + std::to_string(type) + " ignored");
            break;
        }
        pos += 2 + size;
    }
}

// The first data on an idle channel opens a request, and later data is appended until tryServe
// finds it complete. Once the device is replying or has closed, data is dropped until the host's
// close returns the channel to Idle.
void Device::hostData(const uint8_t *data, int size, uint64_t nowMs)
{
    if (channel_ == Channel::Idle) {
        channel_ = Channel::Receiving;
        request_.clear();
        postHeadAnswered_ = false;
    }
    if (channel_ != Channel::Receiving) {
        log("request data after the reply was sent, dropped");
        return;
    }
    request_.append(reinterpret_cast<const char *>(data), size_t(size));
    lastDataAt_ = nowMs;
    tryServe(nowMs, false);
}

void Device::hostClose(const uint8_t *data, int size, uint64_t nowMs)
{
    // Data that comes with the close is handled first, as it may complete the request. If that
    // sends a whole reply, the device's side is closed by now and the test below must see it.
    if (size > 0)
        hostData(data, size, nowMs);
    // The device owes a close as long as it has not sent one itself. After a normal reply
    // queueReplyText has queued it already, so the host's close gets no second answer unless the
    // fault asks for it.
    bool ownSideOpen = channel_ == Channel::Receiving || channel_ == Channel::Replying;
    bool answer = ownSideOpen ? !config_.faults.noCloseAnswer : config_.faults.answerEveryClose;
    channel_ = Channel::Idle;
    request_.clear();
    postHeadAnswered_ = false;
    if (answer) {
        queueStream(ST_TCP_CLOSE, {});
        log(ownSideOpen ? "close from host, answered" : "close from host, answered although already closed");
    } else {
        log(ownSideOpen ? "close from host, not answered" : "close from host");
    }
}

void Device::hostMeta(const uint8_t *data, int size)
{
    if (size < 1) {
        log("empty META stream ignored");
        return;
    }
    if (data[0] == 1 && size >= 6) {
        // Seconds arrive little-endian and the fraction in units of 4 ms: a sixth byte of 125 is
        // logged as .500. The top byte is widened before the shift, which would overflow a signed
        // int from 0x80 on.
        clockSeconds_ = uint32_t(data[1] | data[2] << 8 | data[3] << 16 | uint32_t(data[4]) << 24);
        char text[64];
        snprintf(text, sizeof text, "clock %u.%03u", clockSeconds_, unsigned(data[5]) * 4);
        log(text);
        return;
    }
    if (data[0] == 3 && size >= 2) {
        int n = data[1];
        // Only the number of the packet in flight releases it. A late or repeated ack is logged
        // and changes nothing.
        if (inFlight_ && (inFlightPacket_[0] & 7) == n) {
            inFlight_ = false;
            log("ack " + std::to_string(n));
        } else {
            log("ack " + std::to_string(n) + " for no packet in flight");
        }
        return;
    }
    log("META stream " + toHex(data, size_t(size)) + " ignored");
}

// ------------------------------------------------------------ requests

uint64_t Device::postIdleMs() const
{
    size_t end = request_.find("\r\n\r\n");
    bool bodyStarted = end != std::string::npos && request_.size() > end + 4;
    // The longer wait applies once the header reply is out and no body byte has come; from the
    // first one on the shorter pause ends the body.
    return postHeadAnswered_ && !bodyStarted ? POST_FIRST_BYTE_MS : POST_IDLE_MS;
}

// Called with idle false for each piece of data and with true by tick after a pause. Nothing
// happens until the blank line ending the header is there. A request other than POST is then
// served at once, while a POST needs a second, idle call to end its body.
void Device::tryServe(uint64_t nowMs, bool idle)
{
    if (channel_ != Channel::Receiving)
        return;
    size_t end = request_.find("\r\n\r\n");
    if (end == std::string::npos)
        return;
    std::string line = request_.substr(0, request_.find("\r\n"));
    size_t sp1 = line.find(' ');
    std::string method = line.substr(0, sp1);
    std::string target;
    if (sp1 != std::string::npos) {
        size_t sp2 = line.find(' ', sp1 + 1);
        // From "GET /api.json HTTP/1.1" this takes "/api.json". Without a second blank the target
        // is the rest of the line, and without a first one it stays empty.
        target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    }
    if (method == "POST") {
        // A POST body has no length on this channel: the device answers
        // with its reply header at once (the host sends the body only after
        // it), then takes the body as complete once the host has paused,
        // and echoes it as the reply's body.
        if (!postHeadAnswered_) {
            log("request " + method + " " + target);
            log("request head " + escapeText(request_.substr(0, end + 4)));
            // Keeps later data from sending the header reply again. The channel stays in
            // Receiving, so hostData goes on collecting the body; queueData is used because
            // queueReplyText would close the channel.
            postHeadAnswered_ = true;
            queueData(config_.simpleReplies ? "OK\r\nContent-Type: text/plain\r\n\r\n"
                                            : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
        }
        if (!idle)
            return;
        // Valid for an empty body too: the start position then equals the length, for which substr
        // gives an empty text. The reply is in that case just a close.
        std::string body = request_.substr(end + 4);
        log("request body " + std::to_string(body.size()) + " bytes");
        postHeadAnswered_ = false;
        channel_ = Channel::Replying;
        queueReplyText(body);
        return;
    }
    log("request head " + escapeText(request_.substr(0, end + 4)));
    serve(method, target, request_.substr(end + 4), nowMs);
}

// Request text as one printable line: CR, LF, backslash and bytes outside
// 0x20-0x7E as C escapes.
std::string escapeText(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\' || c == '"')
            out += std::string("\\") + char(c);
        else if (c < 0x20 || c > 0x7E) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += char(c);
    }
    return out + "\"";
}

Attributes moduleAttributes(const Config &c, uint64_t upMs)
{
    char pid[16], rel[16];
    snprintf(pid, sizeof pid, "%u", c.pid);
    snprintf(rel, sizeof rel, "%u", c.release);
    return {{"productName", c.product},
            {"serialNumber", c.serial},
            {"logicalName", c.logicalName},
            {"productId", pid},
            {"productRelease", rel},
            {"firmwareRelease", c.firmware},
            {"persistentSettings", std::to_string(c.persistent)},
            {"luminosity", "50"},
            {"beacon", std::to_string(c.beacon)},
            {"upTime", std::to_string(upMs)},
            {"usbCurrent", "25"},
            {"rebootCountdown", "0"},
            {"userVar", "0"}};
}

// Goes by the start of the id: "relay1" matches, "myrelay" does not.
bool isRelay(const Function &f) { return f.id.rfind("relay", 0) == 0; }

Attributes functionAttributes(const Function &f)
{
    Attributes out = {{"logicalName", f.logicalName}, {"advertisedValue", f.value}};
    if (!f.unit.empty())
        out.push_back({"unit", f.unit});
    // A relay shows its value a second time as "state", so setting either attribute changes both.
    if (isRelay(f)) {
        out.push_back({"state", f.value});
        if (!f.stateA.empty() || !f.stateB.empty()) {
            out.push_back({"stateA", f.stateA});
            out.push_back({"stateB", f.stateB});
        }
    }
    out.push_back({"baseType", std::to_string(f.baseType)});
    out.push_back({"functionIndex", std::to_string(f.index)});
    return out;
}

// An empty name gives the module and all functions in one object, and a name gives just that part.
// *found is false only for a name that is neither "module" nor a known function.
std::string Device::apiObject(const std::string &name, bool *found, uint64_t nowMs)
{
    *found = true;
    if (name.empty()) {
        std::string out = "{\"module\":" + jsonObject(moduleAttributes(config_, nowMs - pluggedAt_));
        for (const Function &f : config_.functions)
            out += "," + jsonString(f.id) + ":" + jsonObject(functionAttributes(f));
        return out + "}";
    }
    if (name == "module")
        return jsonObject(moduleAttributes(config_, nowMs - pluggedAt_));
    if (Function *f = findFunction(name))
        return jsonObject(functionAttributes(*f));
    *found = false;
    return {};
}

// Changes one attribute and queues the matching notification, so the host learns of changes made
// by request. It returns false, with nothing changed, for an unknown object or attribute or a
// value that is not accepted. Setting a logical name puts persistentSettings to 2, and writing 1
// to that attribute sets it back to 1.
bool Device::setAttribute(const std::string &object, const std::string &attr, const std::string &value)
{
    if (object == "module") {
        if (attr == "logicalName") {
            config_.logicalName = value.substr(0, 19);
            config_.persistent = 2;
            notifyLogicalName();
            return true;
        }
        if (attr == "beacon") {
            config_.beacon = value == "1" ? 1 : 0;
            notifyLogicalName();
            return true;
        }
        if (attr == "persistentSettings" && value == "1") {
            config_.persistent = 1;
            return true;
        }
        return false;
    }
    Function *f = findFunction(object);
    if (!f)
        return false;
    if (attr == "logicalName") {
        f->logicalName = value.substr(0, 19);
        config_.persistent = 2;
        notifyFunction(*f);
        return true;
    }
    if (attr == "advertisedValue") {
        f->value = value.substr(0, 6);
        notifyValue(*f, false);
        return true;
    }
    if (attr == "state" && isRelay(*f) && (value == "A" || value == "B")) {
        f->value = value;
        notifyValue(*f, false);
        return true;
    }
    return false;
}

void Device::serve(const std::string &method, const std::string &target, const std::string &body, uint64_t nowMs)
{
    (void)body;
    log("request " + method + " " + target);
    // Set before anything is queued, so request data arriving from now on is dropped and tick does
    // not try to serve the request again.
    channel_ = Channel::Replying;
    std::string path = target, query;
    size_t q = target.find('?');
    if (q != std::string::npos) {
        path = target.substr(0, q);
        query = target.substr(q + 1);
    }
    if (path == "/big.txt") {
        size_t size = 0;
        // A size that is not a number reads as 0, and one above MAX_BIG_REPLY is cut to it. The
        // text repeats the ten digits, so a gap or a repeated piece shows: size=12 gives
        // 012345678901.
        if (query.rfind("size=", 0) == 0)
            size = std::min<size_t>(strtoul(query.c_str() + 5, nullptr, 10), MAX_BIG_REPLY);
        std::string text(size, '0');
        for (size_t i = 0; i < size; i++)
            text[i] = char('0' + i % 10);
        queueReply(200, "text/plain", text);
        return;
    }
    if (path == "/slow.txt") {
        // A reply without an end: a line every period until the host
        // closes the request.
        long period = query.rfind("period=", 0) == 0 ? strtol(query.c_str() + 7, nullptr, 10) : 500;
        // The upper limit keeps the value within an int; the lower one stops a period of 0, which
        // tick takes as no slow reply running, and caps the rate of lines.
        slowPeriodMs_ = int(std::clamp(period, 10L, 60000L));
        slowNextAt_ = nowMs + uint64_t(slowPeriodMs_);
        slowCount_ = 0;
        queueData(config_.simpleReplies ? "OK\r\n\r\n" : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
        return;
    }
    if (path == "/logs.txt") {
        // The simple reply form: the log from the asked position, then the
        // position to ask for next behind an at sign.
        size_t from = 0;
        // The position is limited to the log's length, because substr throws beyond it. With ten
        // bytes in the log pos=4 returns the last six and "@10", and pos=99 returns none and
        // "@10".
        if (query.rfind("pos=", 0) == 0)
            from = std::min<size_t>(strtoul(query.c_str() + 4, nullptr, 10), config_.deviceLog.size());
        queueReplyText("OK\r\n\r\n" + config_.deviceLog.substr(from) + "\r\n@" +
                       std::to_string(config_.deviceLog.size()));
        return;
    }
    if (path == "/api.json" || path == "/api" || path == "/api/") {
        bool found;
        queueReply(200, "application/json", apiObject("", &found, nowMs));
        return;
    }
    if (path.rfind("/api/", 0) == 0) {
        std::string rest = path.substr(5);
        std::string object = rest, attr;
        size_t slash = rest.find('/');
        if (slash != std::string::npos) {
            object = rest.substr(0, slash);
            attr = rest.substr(slash + 1);
        }
        if (object.size() > 5 && object.compare(object.size() - 5, 5, ".json") == 0)
            object.resize(object.size() - 5);
        // Changes are made before the reply is built, so "/api/relay1/state?state=B" already
        // answers B. Pairs without '=' are skipped, and a refused change does not alter the
        // reply's status.
        size_t pos = 0;
        while (pos < query.size()) {
            size_t amp = query.find('&', pos);
            std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
            size_t eq = pair.find('=');
            if (eq != std::string::npos)
                setAttribute(object, urlDecode(pair.substr(0, eq)), urlDecode(pair.substr(eq + 1)));
            if (amp == std::string::npos)
                break;
            pos = amp + 1;
        }
        bool found;
        std::string json = apiObject(object, &found, nowMs);
        // An attribute needs a named object: "/api//x" names none.
        Function *f = object == "module" ? nullptr : findFunction(object);
        if (!found || (!attr.empty() && object != "module" && !f)) {
            queueReply(404, "text/plain", "not found\r\n");
            return;
        }
        if (!attr.empty()) {
            Attributes attrs = f ? functionAttributes(*f) : moduleAttributes(config_, nowMs - pluggedAt_);
            for (auto &a : attrs) {
                if (a.first == attr) {
                    queueReply(200, "text/plain", a.second);
                    return;
                }
            }
            queueReply(404, "text/plain", "not found\r\n");
            return;
        }
        queueReply(200, "application/json", json);
        return;
    }
    queueReply(404, "text/plain", "not found\r\n");
}

// The simple form has neither a length nor the extra header, and the short-body fault does not
// touch it.
void Device::queueReply(int status, const std::string &contentType, const std::string &body)
{
    std::string text;
    if (config_.simpleReplies) {
        text = "OK\r\nContent-Type: " + contentType + "\r\n\r\n" + body;
    } else {
        char head[160];
        snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n", status,
                 reasonOf(status), contentType.c_str(), body.size());
        text = head;
        if (!config_.extraHeader.empty())
            text += config_.extraHeader + "\r\n";
        // Cuts the end off the body while Content-Length keeps the full size: with 100 bytes and a
        // fault of 30 the header says 100 and 70 follow. The limit keeps the subtraction below
        // from wrapping, and the fault is spent after one reply.
        size_t cut = std::min<size_t>(size_t(config_.faults.shortBody), body.size());
        config_.faults.shortBody = 0;
        text += "\r\n" + body.substr(0, body.size() - cut);
    }
    queueReplyText(text);
}

void Device::queueData(const std::string &text)
{
    for (size_t pos = 0; pos < text.size(); pos += MAX_STREAM) {
        std::string part = text.substr(pos, MAX_STREAM);
        queueStream(ST_TCP_DATA, std::vector<uint8_t>(part.begin(), part.end()));
    }
}

// Sends text as the last part of a reply and closes the device's side. The close is a separate
// empty stream even if the last piece has room.
void Device::queueReplyText(const std::string &text)
{
    int limit = config_.faults.disconnectAfter;
    config_.faults.disconnectAfter = -1;
    int chunks = 0;
    for (size_t pos = 0; pos < text.size(); pos += MAX_STREAM) {
        // Tested before each piece, so the fault strikes only if more was to come. For 150 bytes
        // in three pieces a limit of 2 stops after 124 bytes, and a limit of 3 lets the reply end
        // normally. No close is queued when it strikes.
        if (limit >= 0 && chunks == limit) {
            log("unplugging in the middle of the reply");
            unplugRequested_ = true;
            channel_ = Channel::DeviceClosed;
            return;
        }
        std::string part = text.substr(pos, MAX_STREAM);
        queueStream(ST_TCP_DATA, std::vector<uint8_t>(part.begin(), part.end()));
        chunks++;
    }
    queueStream(ST_TCP_CLOSE, {});
    channel_ = Channel::DeviceClosed;
}

// ------------------------------------------------------------ notifications

void Device::queueStream(uint8_t type, const std::vector<uint8_t> &data)
{
    Stream s{type, data};
    // buildDataPacket never splits a stream, so a longer one would not fit into any packet and
    // would block the queue for good.
    if (s.data.size() > MAX_STREAM) {
        log("stream of " + std::to_string(s.data.size()) + " bytes cut to 62");
        s.data.resize(MAX_STREAM);
    }
    streams_.push_back(std::move(s));
}

void Device::queueRawPacket(const Packet &packet)
{
    Packet p = packet;
    p.resize(PACKET, 0);
    raw_.push_back(p);
}

// Puts the serial, in 20 bytes, and the notification type in front of the fields, which leaves 41
// bytes for them.
void Device::notifyFull(uint8_t type, const std::vector<uint8_t> &fields)
{
    std::vector<uint8_t> data;
    putText(&data, config_.serial, 20);
    data.push_back(type);
    data.insert(data.end(), fields.begin(), fields.end());
    queueStream(ST_NOTIFICATION, data);
}

void Device::notifyLogicalName()
{
    std::vector<uint8_t> f;
    putText(&f, config_.logicalName, 20);
    f.push_back(config_.beacon);
    notifyFull(0, f);
}

void Device::notifyProduct()
{
    std::vector<uint8_t> f;
    // This field is as long as its text plus a zero byte: a five-letter name takes six bytes. The
    // limit of 27 applies to the text and the width alike.
    putText(&f, config_.product.substr(0, 27), std::min<size_t>(config_.product.size(), 27) + 1);
    notifyFull(1, f);
}

void Device::notifyFirmware()
{
    std::vector<uint8_t> f;
    putText(&f, config_.firmware.substr(0, 21), 22);
    putU16(&f, config_.vid);
    putU16(&f, config_.pid);
    notifyFull(3, f);
}

void Device::notifyFunction(const Function &fn)
{
    std::vector<uint8_t> f;
    // The id gets 19 bytes and not 20, since these fields add up to 41 and so fill the stream to
    // its last byte.
    putText(&f, fn.id.substr(0, 19), 19);
    f.push_back(fn.baseType);
    putText(&f, fn.logicalName, 20);
    f.push_back(fn.index);
    notifyFull(8, f);
}

void Device::notifyValue(const Function &fn, bool fullForm)
{
    if (fullForm) {
        std::vector<uint8_t> f;
        putText(&f, fn.id, 20);
        putText(&f, fn.value, 6);
        notifyFull(5, f);
        return;
    }
    std::vector<uint8_t> data;
    // The compact form names the function by its index alone and does not pad the text: index 2
    // with value "B" is 02 42. Two functions with the same index cannot be told apart by it.
    data.push_back(uint8_t(fn.index & 15)); // kind 0: text
    for (size_t i = 0; i < fn.value.size() && i < 6; i++)
        data.push_back(uint8_t(fn.value[i]));
    queueStream(ST_NOTIFICATION_V2, data);
}

void Device::sendTimedReport(int version, uint64_t nowMs)
{
    (void)nowMs;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint32_t seconds = uint32_t(ts.tv_sec);
    unsigned ms = unsigned(ts.tv_nsec / 1000000);
    std::vector<uint8_t> data;
    if (version == 1) {
        data.push_back(0x4F); // time reference, 6 bytes
        putU32(&data, seconds);
        data.push_back(uint8_t(ms > 255 ? 255 : ms));
    } else {
        unsigned period = unsigned(config_.timedPeriodMs > 0 ? config_.timedPeriodMs : 1000);
        uint8_t flags = 0;
        // The duration has twelve bits, so periods above 4095 ms are sent in whole seconds: 10000
        // becomes 10 with the flag set.
        if (period > 0xFFF) {
            period /= 1000;
            flags = 0x10; // the duration counts in seconds
        }
        data.push_back(0x6F); // time reference, 8 bytes
        putU32(&data, seconds);
        data.push_back(uint8_t(ms / 4));
        // Carries what the byte before cannot: the milliseconds' remainder in the top two bits and
        // the upper four bits of the period. 999 ms is sent as 249 and 3.
        data.push_back(uint8_t(flags | (ms % 4) << 6 | ((period >> 8) & 0x0F)));
        data.push_back(uint8_t(period));
    }
    for (const Function &f : config_.functions) {
        // An entry takes three bytes, and functions that no longer fit are left out; queueStream
        // would otherwise cut one in the middle.
        if (!f.timed || data.size() + 3 > MAX_STREAM)
            continue;
        // Values travel as signed hundredths: "21.5" becomes 2150, sent as 66 08. The clamp keeps
        // larger ones from wrapping to the other sign, so 400 is sent as 32767. Text that is not a
        // number counts as 0.
        long v = lround(atof(f.value.c_str()) * 100);
        v = std::clamp(v, -32768L, 32767L);
        data.push_back(uint8_t(0x10 | (f.index & 15))); // two data bytes in both versions
        putU16(&data, unsigned(v) & 0xFFFF);
    }
    queueStream(version == 1 ? ST_TIMED_REPORT : ST_TIMED_REPORT_V2, data);
}

void Device::addLogLine(const std::string &line)
{
    // The log only grows here, which keeps positions handed out by /logs.txt valid.
    config_.deviceLog += line + "\n";
    notifyFull(7, {});
}

// The pointer leads into config_.functions and is lost when a function is added. With equal ids
// the first one wins.
Function *Device::findFunction(const std::string &id)
{
    for (Function &f : config_.functions)
        if (f.id == id)
            return &f;
    return nullptr;
}

void Device::announceNames()
{
    notifyLogicalName();
    for (const Function &f : config_.functions)
        notifyFunction(f);
}

void Device::announceReady(uint64_t nowMs)
{
    (void)nowMs;
    // Set even when the fault withholds the notification, so tick does not come back here each
    // time. Timed reports start then as well, but the names and values below are not sent.
    readySent_ = true;
    if (config_.faults.neverReady) {
        log("stream-ready withheld");
        return;
    }
    notifyFull(6, {});
    if (config_.namesFirst == 0)
        announceNames();
    else if (config_.namesFirst == 2)
        notifyLogicalName();
    for (const Function &f : config_.functions)
        if (!f.value.empty())
            notifyValue(f, false);
}

// ------------------------------------------------------------ time and output

void Device::tick(uint64_t nowMs)
{
    if (started_ && !readySent_ && nowMs >= readyAt_)
        announceReady(nowMs);
    if (started_ && readySent_ && config_.timedPeriodMs > 0 && nowMs >= nextTimedAt_) {
        sendTimedReport(2, nowMs);
        // Counted from now and not from the time that was due, so a late call leads to one report
        // and not to a burst.
        nextTimedAt_ = nowMs + uint64_t(config_.timedPeriodMs);
    }
    if (channel_ == Channel::Receiving && nowMs - lastDataAt_ >= postIdleMs())
        tryServe(nowMs, true);
    // Ends the endless reply once the host has closed the request or reset the device. It comes
    // before the next line is queued, so none is sent on a closed channel.
    if (slowPeriodMs_ > 0 && channel_ != Channel::Replying)
        slowPeriodMs_ = 0;
    if (slowPeriodMs_ > 0 && nowMs >= slowNextAt_) {
        queueData("tick " + std::to_string(++slowCount_) + "\r\n");
        slowNextAt_ = nowMs + uint64_t(slowPeriodMs_);
    }
}

// Fills one packet with as many waiting streams as fit, in their order. Streams with 10, 20 and 40
// data bytes take 12, 22 and 42 with their headers, so the first two go and the third waits. The
// caller makes sure that one is waiting; any stream fits into an empty packet, so each call takes
// at least one.
Packet Device::buildDataPacket()
{
    int step = 1;
    if (config_.faults.skip > 0) {
        config_.faults.skip--;
        step = 2;
        log("packet number skipped");
    }
    // Three bits, so 7 is followed by 0. With the skip fault the number moves by two, say from 3
    // to 5, and the host sees a gap.
    number_ = uint8_t((number_ + step) & 7);
    Packet p(PACKET, 0);
    int pos = 0;
    while (!streams_.empty()) {
        const Stream &s = streams_.front();
        int need = 2 + int(s.data.size());
        if (pos >= WALK_END || pos + need > PACKET)
            break;
        // Only the packet's first header carries the number; in later ones these bits are 0.
        p[size_t(pos)] = uint8_t(s.type << 3 | (pos == 0 ? number_ : 0));
        p[size_t(pos) + 1] = uint8_t(s.data.size() << 2);
        std::copy(s.data.begin(), s.data.end(), p.begin() + pos + 2);
        pos += need;
        streams_.pop_front();
    }
    // Covers the rest with one padding stream: after 34 used bytes its size is 28. A single byte
    // left over has no room for a header and stays 0.
    if (PACKET - pos >= 2) {
        p[size_t(pos)] = 0; // STREAM_PADDING; never the first header here
        p[size_t(pos) + 1] = uint8_t((PACKET - pos - 2) << 2);
    }
    return p;
}

// Gives the next packet to send, or false when there is none for now. Repeats come first, so a
// duplicate directly follows its original. Raw packets come next, before the check for a start,
// because handshake replies and bootloader packets must go out without one.
bool Device::nextOutput(Packet *packet, uint64_t nowMs)
{
    if (!repeats_.empty()) {
        *packet = repeats_.front();
        repeats_.pop_front();
        return true;
    }
    if (!raw_.empty()) {
        *packet = raw_.front();
        raw_.pop_front();
        return true;
    }
    if (!started_)
        return false;
    // At most one data packet waits for an ack, and new streams stay queued meanwhile. After each
    // granted delay the same packet goes out again under the same number. When the retransmissions
    // are used up it is dropped, and this call goes on to the next packet.
    if (ackDelay_ > 0 && inFlight_) {
        if (nowMs - inFlightSentAt_ < uint64_t(ackDelay_))
            return false;
        if (retransmissions_ >= MAX_RETRANSMISSIONS) {
            log("no ack for packet " + std::to_string(inFlightPacket_[0] & 7) + ", given up");
            inFlight_ = false;
        } else {
            retransmissions_++;
            inFlightSentAt_ = nowMs;
            log("retransmit packet " + std::to_string(inFlightPacket_[0] & 7));
            *packet = inFlightPacket_;
            return true;
        }
    }
    if (streams_.empty())
        return false;
    Packet p = buildDataPacket();
    if (ackDelay_ > 0) {
        inFlight_ = true;
        inFlightPacket_ = p;
        inFlightSentAt_ = nowMs;
        retransmissions_ = 0;
    }
    // Affects new packets only; a retransmission returns further up and does not use up the count.
    if (config_.faults.duplicate > 0) {
        config_.faults.duplicate--;
        repeats_.push_back(p);
        log("packet sent twice");
    }
    *packet = p;
    return true;
}

} // namespace usbsim
