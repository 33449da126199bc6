// The device side of the USB protocol, one simulated device, independent of
// how its packets travel: the adapter (sim_hub) feeds it the host's packets
// and sends what it produces. Written from the protocol's description on
// its own: it shares no code or header with the hub's packet code, so a
// misreading on one side cannot hide behind the same misreading on the
// other.
#pragma once

#include "sim_boot.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usbsim {

using Packet = std::vector<uint8_t>; // always 64 bytes
using LogFn = std::function<void(const std::string &line)>;

// Stream types and the values the device cares about.
enum : uint8_t {
    ST_PADDING = 0,
    ST_TCP_DATA = 1,
    ST_TCP_CLOSE = 2,
    ST_NOTIFICATION = 3,
    ST_TIMED_REPORT = 4,
    ST_META = 5,
    ST_TIMED_REPORT_V2 = 6,
    ST_NOTIFICATION_V2 = 7,
};

struct Function {
    std::string id; // e.g. temperature1
    std::string logicalName;
    uint8_t baseType = 0;
    uint8_t index = 0;  // function index on the device, 0..14
    std::string value;  // published value, at most 6 characters
    bool timed = false; // part of the periodic timed reports
    std::string unit;   // the unit its value is in ("" none), as its /api shows it
    // A relay's two states by what they mean (its "stateA" and "stateB";
    // "" when the device does not say).
    std::string stateA, stateB;
};

// A relay (function id "relay<n>") has a state A or B, its published value.
bool isRelay(const Function &f);

// Deliberate misbehaviour, to see how the host copes.
struct Faults {
    int ignoreReset = 0;           // RESETs to leave unanswered; -1 every one
    uint8_t resetByte5 = 0;        // byte 5 of the reset reply
    uint8_t interfaces = 1;        // byte 6 of the reset reply
    uint8_t startStatus = 0;       // byte 2 of the start reply
    int grantDelay = -1;           // ack delay granted; -1 echoes the request
    bool neverReady = false;       // no stream-ready notification
    int duplicate = 0;             // the next n data packets are sent twice
    int skip = 0;                  // the next n data packets skip a number
    bool stopReading = false;      // the adapter stops reading host packets
    int disconnectAfter = -1;      // the next reply: unplug after n data streams
    int shortBody = 0;             // the next reply: n bytes fewer than its Content-Length says
    bool answerEveryClose = false; // answer a host close even after our own
    bool noCloseAnswer = false;    // never answer a host close
};

struct Config {
    std::string serial;
    uint16_t vid = 0xF055;
    uint16_t pid = 0x0042;
    uint16_t release = 0x0100;
    uint8_t mi = 0;
    unsigned port = 1;
    uint16_t version = 0x0209;
    std::string product = "SimModule";
    std::string logicalName;
    std::string firmware = "10001";
    uint8_t beacon = 0;
    // persistentSettings: 0 as started, 1 saved, 2 a name changed since.
    uint8_t persistent = 0;
    uint8_t startNumber = 0;    // packet number in the start reply
    bool simpleReplies = false; // "OK\r\n" instead of an HTTP status line
    // When the names come: 0 after stream-ready; 1 logical and function
    // names before it; 2 only the function names before it (the logical
    // name after), so that functions are named before the host knows the
    // device.
    int namesFirst = 0;
    int readyDelayMs = 0;
    int timedPeriodMs = 0; // periodic timed reports; 0 none
    // Microseconds per report on the link, each direction; 0 unlimited,
    // FULL_SPEED_FRAME_US for a full-speed HID device.
    uint64_t linkPeriodUs = 0;
    std::vector<Function> functions;
    std::string deviceLog;   // lines, each ending "\n"; served as /logs.txt
    std::string extraHeader; // one more header line in HTTP replies ("" none)
    Faults faults;
    // Firmware-update mode: a bootloader of this generation answers the
    // host instead of the normal protocol (None: a normal device).
    BootConfig boot;
};

std::string toHex(const uint8_t *data, size_t size);
std::string escapeText(const std::string &text);
// Hex digits (blanks allowed between bytes) to bytes; false when malformed.
bool fromHex(const std::string &text, std::vector<uint8_t> *bytes);

class Device {
public:
    Device(Config config, LogFn log, uint64_t nowMs);

    const Config &config() const { return config_; }
    Config &config() { return config_; }

    // One packet from the host (the 64 bytes after the report id).
    void hostPacket(const uint8_t *packet, uint64_t nowMs);
    // Time passes: retransmissions, readiness, timed reports, POST replies.
    void tick(uint64_t nowMs);
    // The next packet to send now, if any.
    bool nextOutput(Packet *packet, uint64_t nowMs);
    // True when nextOutput has a packet now (a retransmission's timer aside).
    bool hasOutput() const
    {
        return !repeats_.empty() || !raw_.empty() || (started_ && !(ackDelay_ > 0 && inFlight_) && !streams_.empty());
    }
    // True once a fault asked for the device to go away and all it had to
    // send before is out.
    bool wantsUnplug() const
    {
        return (unplugRequested_ || (boot_ && boot_->leaving())) && streams_.empty() && raw_.empty();
    }
    // The bootloader of a device in firmware-update mode, else null.
    Bootloader *bootloader() { return boot_.get(); }

    bool started() const { return started_; }
    uint32_t clockSeconds() const { return clockSeconds_; }

    // What the control interface and tests make the device say.
    void queueStream(uint8_t type, const std::vector<uint8_t> &data);
    void queueRawPacket(const Packet &packet);
    void notifyFull(uint8_t type, const std::vector<uint8_t> &fields);
    void notifyLogicalName();
    void notifyProduct();
    void notifyFirmware();
    void notifyFunction(const Function &f);
    void notifyValue(const Function &f, bool fullForm);
    // Appends a line to the device log and says a log is pending (type 7).
    void addLogLine(const std::string &line);
    void sendTimedReport(int version, uint64_t nowMs);
    Function *findFunction(const std::string &id);

private:
    struct Stream {
        uint8_t type;
        std::vector<uint8_t> data;
    };
    enum class Channel { Idle, Receiving, Replying, DeviceClosed };

    void configPacket(const uint8_t *p, uint64_t nowMs);
    void streamPacket(const uint8_t *p, uint64_t nowMs);
    void hostData(const uint8_t *data, int size, uint64_t nowMs);
    void hostClose(const uint8_t *data, int size, uint64_t nowMs);
    void hostMeta(const uint8_t *data, int size);
    void tryServe(uint64_t nowMs, bool idle);
    void queueData(const std::string &text);
    void serve(const std::string &method, const std::string &target, const std::string &body, uint64_t nowMs);
    void queueReply(int status, const std::string &contentType, const std::string &body);
    void queueReplyText(const std::string &text);
    std::string apiObject(const std::string &name, bool *found, uint64_t nowMs);
    bool setAttribute(const std::string &object, const std::string &attr, const std::string &value);
    void announceReady(uint64_t nowMs);
    void announceNames();
    Packet buildDataPacket();
    void log(const std::string &text) const;

    Config config_;
    LogFn log_;
    std::unique_ptr<Bootloader> boot_;
    uint64_t pluggedAt_;
    bool started_ = false;
    uint8_t number_ = 0; // number of the last data packet sent
    int ackDelay_ = 0;
    bool readySent_ = false;
    uint64_t readyAt_ = 0;
    uint64_t nextTimedAt_ = 0;
    uint32_t clockSeconds_ = 0;
    std::deque<Packet> raw_;     // configuration replies and raw packets, sent first
    std::deque<Stream> streams_; // streams waiting to be packed
    std::deque<Packet> repeats_; // duplicates to send (fault)
    // Acknowledgement mode: one data packet in flight at a time.
    bool inFlight_ = false;
    Packet inFlightPacket_;
    uint64_t inFlightSentAt_ = 0;
    int retransmissions_ = 0;
    // Request channel.
    Channel channel_ = Channel::Idle;
    // How long a pause ends a POST's body.
    uint64_t postIdleMs() const;
    std::string request_;
    int slowPeriodMs_ = 0; // /slow.txt: a line every period until the host closes (0 none)
    uint64_t slowNextAt_ = 0;
    unsigned slowCount_ = 0;
    bool postHeadAnswered_ = false; // a POST's reply header went out; its body is still coming
    uint64_t lastDataAt_ = 0;
    bool unplugRequested_ = false;
};

} // namespace usbsim
