// Simulated devices offered to the hub as Unix sockets in one folder: each
// plugged device listens on a SOCK_SEQPACKET socket named
// <vid>-<pid>-<rel>-<mi>-<port>-<serial>; the hub connects to open it,
// sends 65-byte output reports (report id 0 first) and receives 64-byte
// input reports. Unplugging closes the connections and removes the socket.
// One thread polls every socket and drives the devices' clocks; every
// packet in either direction is logged. A paced link's frames follow the
// moments its reports could pass, not the thread's wake-ups (sim_link.h).
#pragma once

#include "sim_device.h"
#include "sim_link.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbsim {

class Hub {
public:
    Hub(std::string folder, LogFn log);
    ~Hub();
    Hub(const Hub &) = delete;
    Hub &operator=(const Hub &) = delete;

    // Starts the polling thread. False with *error set when it cannot.
    bool start(std::string *error);
    // Stops the thread and unplugs every device.
    void stop();

    const std::string &folder() const { return folder_; }

    // Each returns an empty text on success, else what went wrong.
    std::string plug(const Config &config);
    std::string unplug(const std::string &serial);
    // Unplugs and plugs again at another port (a fresh device state).
    std::string move(const std::string &serial, unsigned port);
    // Runs fn on the device under the hub's lock, then wakes the thread.
    std::string withDevice(const std::string &serial, const std::function<void(Device &)> &fn);
    // One line per device: serial, socket path, connections, "started",
    // the link's pace and the reports each way ("rx=N tx=N").
    std::vector<std::string> describe();

    // The memory of a device in firmware-update mode, or of the last one of
    // that serial that left (rebooted, vanished, unplugged). False when
    // there is none.
    bool bootMemory(const std::string &serial, std::vector<uint8_t> *memory);

    // The socket name of a device with this configuration.
    static std::string socketName(const Config &config);

    // Records every report the links carry (when it passed, the frame it
    // took, since when it could pass, device, direction) in memory, up to
    // a few million; writeTrace puts them in a file (see README.md).
    void traceReports(bool on);
    bool writeTrace(const std::string &path);

private:
    struct Slot {
        std::unique_ptr<Device> device;
        std::string path;
        int listenFd = -1;
        std::vector<int> connections; // the newest one receives our packets
        std::vector<Packet> pending;  // packets the socket did not take yet
        LinkPacer toHost, fromHost;
        uint64_t txCount = 0, rxCount = 0; // reports sent and taken
        uint64_t outputSinceUs = 0;        // the device's unsent output could go from then on (0 none known)
    };

    struct TraceRecord {
        uint64_t us, frameUs, arrivalUs; // passed, its frame, could pass from
        std::string serial;
        char dir;
        uint8_t first;
    };
    void trace(const Slot &slot, char dir, uint64_t nowUs, uint64_t frameUs, uint64_t arrivalUs, uint8_t first);
    void loop();
    void closeSlot(Slot &slot);
    void service(Slot &slot, uint64_t nowUs);
    // Sends what the device has and the link's frames allow by nowUs, as
    // output that could go from readyUs on.
    void sendDue(Slot &slot, uint64_t nowUs, uint64_t readyUs);
    void readFrom(Slot &slot, int fd, uint64_t nowUs, bool hungUp);
    void wake();
    void logLine(const std::string &line);

    std::string folder_;
    LogFn log_;
    std::mutex mutex_;
    std::map<std::string, Slot> slots_;
    std::map<std::string, std::vector<uint8_t>> departedMemory_;
    int wakePipe_[2] = {-1, -1};
    bool stopping_ = false;
    bool tracing_ = false;
    std::vector<TraceRecord> trace_;
    std::thread thread_;
};

uint64_t monotonicMs();
uint64_t monotonicUs();

} // namespace usbsim
