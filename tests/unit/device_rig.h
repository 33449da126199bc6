// The whole library started with USB detection over a folder of simulated
// devices, with the simulator running in this process: tests plug devices
// with simulator commands and drive the library as the host's main loop
// does (device-list updates, event pumps). Every callback the library can
// call is recorded. A fast test clock makes the library's time-outs pass
// without waiting for them.
#pragma once

#include "platform/testseams.h"
#include "usb_test_support.h"

#include "platform/os_clock.h"
#include "qapi/qapi.h"
#include "qapi/qhash.h"
#include "qapi/qstream_list.h"
#include "qapi/qstream_request.h"
#include "sim_control.h"
#include "sim_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace devtest {

using usbtest::Bytes;

inline std::string refText(qHashRef ref)
{
    char text[32];
    qHashCopyTextZ(ref, text, 29);
    return text;
}

// ------------------------------------------------------------ test clock
// The monotonic clock runs at the real pace times a factor, never backwards;
// the wall clock can be pinned.
struct TestClock {
    // Guards lastReal, fake and factor, which have to change together; wallMs is atomic and is
    // read without it.
    std::mutex mutex;
    uint64_t lastReal = 0;
    uint64_t fake = 0;
    uint64_t factor = 1;
    std::atomic<int64_t> wallMs{0}; // 0: the real wall clock
};

inline TestClock &testClock()
{
    // One clock for the whole process, since the hooks are plain functions with no context
    // argument; its time and factor carry over from one rig to the next.
    static TestClock clock;
    return clock;
}

inline uint64_t realMonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec / 1000000);
}

inline uint64_t fastMonotonic()
{
    TestClock &c = testClock();
    std::lock_guard<std::mutex> g(c.mutex);
    // The real time is read under the lock. Read before it, two threads could store lastReal out
    // of order, and the unsigned difference below would wrap to a huge jump.
    uint64_t real = realMonotonicMs();
    // Only the real time since the last call is scaled: at factor 100, 5 ms of real time add 500
    // ms. Earlier fake time stays as it was, so changing the factor never moves the clock back.
    c.fake += (real - c.lastReal) * c.factor;
    c.lastReal = real;
    return c.fake;
}

inline int64_t pinnedWall()
{
    // Zero means not pinned, so the epoch itself cannot be pinned.
    int64_t pinned = testClock().wallMs.load();
    if (pinned)
        return pinned;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Makes the library's time run factor times faster from now on.
inline void runClockFast(uint64_t factor)
{
    TestClock &c = testClock();
    {
        std::lock_guard<std::mutex> g(c.mutex);
        // A fake time of 0 marks a clock not started yet. Both values then begin at the real time;
        // otherwise the first difference would cover everything since the monotonic clock's own
        // start, times the factor.
        if (c.fake == 0)
            c.fake = c.lastReal = realMonotonicMs();
    }
    // Books the time passed so far at the old factor. With 10 ms since the last reading, a change
    // from 1 to 100 would otherwise add 1000 ms instead of 10. The lock is released around this
    // call because fastMonotonic takes the same non-recursive mutex.
    fastMonotonic();
    {
        std::lock_guard<std::mutex> g(c.mutex);
        c.factor = factor;
    }
    osClockSetTestHooks(fastMonotonic, pinnedWall);
}

// ------------------------------------------------------------ recorded callbacks

struct Recorded {
    // Held by each recording callback, by clear() and by snapshot(); a test that reads a list
    // directly has to take it too.
    std::mutex mutex;
    std::vector<std::string> arrivals;
    std::vector<std::string> removals;
    std::vector<std::string> changes;
    std::vector<qNotificationRecord> notes;
    std::vector<std::pair<std::string, Bytes>> timedV1, timedV2;
    struct Timed {
        qFunctionHandle function;
        double time;
        Bytes data;
        double duration;
    };
    std::vector<Timed> timed;
    std::vector<std::pair<qFunctionHandle, std::string>> values;
    std::vector<std::string> deviceLog;
    std::vector<std::string> configChanges;

    void clear()
    {
        std::lock_guard<std::mutex> g(mutex);
        arrivals.clear();
        removals.clear();
        changes.clear();
        notes.clear();
        timedV1.clear();
        timedV2.clear();
        timed.clear();
        values.clear();
        deviceLog.clear();
        configChanges.clear();
    }
};

// A single process-wide recorder, because the library's callbacks are plain function pointers. It
// outlives each rig, so DeviceRig clears it on construction.
inline Recorded &recorded()
{
    static Recorded r;
    return r;
}

// This callback and the other device ones turn the handle into text when called, so a test
// compares serials and needs no lookup later.
inline void onArrival(qDeviceHandle h)
{
    std::lock_guard<std::mutex> g(recorded().mutex);
    recorded().arrivals.push_back(refText(qHashRef(h)));
}
inline void onRemoval(qDeviceHandle h)
{
    std::lock_guard<std::mutex> g(recorded().mutex);
    recorded().removals.push_back(refText(qHashRef(h)));
}
inline void onChange(qDeviceHandle h)
{
    std::lock_guard<std::mutex> g(recorded().mutex);
    recorded().changes.push_back(refText(qHashRef(h)));
}
inline void onConfigChange(qDeviceHandle h)
{
    std::lock_guard<std::mutex> g(recorded().mutex);
    recorded().configChanges.push_back(refText(qHashRef(h)));
}
inline void onRawNotification(const qNotificationRecord *rec)
{
    std::lock_guard<std::mutex> g(recorded().mutex);
    // Stores a copy of the record, so the list doesn't depend on the pointer after the callback
    // returns.
    recorded().notes.push_back(*rec);
}
inline void onTimedV1(qDeviceHandle h, const uint8_t *data, int length)
{
    std::lock_guard<std::mutex> g(recorded().mutex);
    recorded().timedV1.emplace_back(refText(qHashRef(h)), Bytes(data, data + length));
}
inline void onTimedV2(qDeviceHandle h, const uint8_t *data, int length)
{
    std::lock_guard<std::mutex> g(recorded().mutex);
    recorded().timedV2.emplace_back(refText(qHashRef(h)), Bytes(data, data + length));
}
inline void onTimed(qFunctionHandle f, double time, const uint8_t *data, int length, double duration)
{
    std::lock_guard<std::mutex> g(recorded().mutex);
    recorded().timed.push_back({f, time, Bytes(data, data + length), duration});
}
inline void onValue(qFunctionHandle f, const char *value)
{
    std::lock_guard<std::mutex> g(recorded().mutex);
    // Building a std::string from a null pointer is undefined, so a null value is recorded as the
    // text "(null)".
    recorded().values.emplace_back(f, value ? value : "(null)");
}
inline void onDeviceLog(qDeviceHandle, const char *line)
{
    std::lock_guard<std::mutex> g(recorded().mutex);
    recorded().deviceLog.push_back(line);
}

// Copies a whole list under the lock, as in snapshot(&Recorded::arrivals), so a test can walk it
// while callbacks go on adding. Calling it with the mutex already held would deadlock.
template <class T> T snapshot(T Recorded::*field)
{
    std::lock_guard<std::mutex> g(recorded().mutex);
    return recorded().*field;
}

inline std::string noteSerial(const qNotificationRecord &rec)
{
    // The length is bounded by the field size, so a serial that fills the field without a
    // terminator is not read past its end.
    return std::string(rec.full.serial, strnlen(rec.full.serial, sizeof rec.full.serial));
}

// ------------------------------------------------------------ the rig

class DeviceRig {
public:
    // The lambda handed to hub captures this and appends to simLog_ under simMutex_, so the rig
    // must stay at one address; copying is deleted below.
    explicit DeviceRig(bool allCallbacks = true)
        : folder_(makeFolder()), hub(folder_, [this](const std::string &line) {
              std::lock_guard<std::mutex> g(simMutex_);
              simLog_.push_back(line);
          })
    {
        usbtest::clearLog();
        recorded().clear();
        // The folder is put in the environment before the simulator and the library start.
        setenv("NODEHARBOR_USB_SIM", folder_.c_str(), 1);
        std::string error;
        // These checks are EXPECT because gtest's ASSERT returns from the function, which a
        // constructor does not allow; a failed start is reported and the set-up goes on.
        EXPECT_TRUE(hub.start(&error)) << error;
        strcpy(hubSerialNumber, "NODEHBR2-0000000000");
        EXPECT_EQ(qApiStartup(Q_DETECT_USB, err), 0) << err;
        qApiSetLogCallback(usbtest::captureLog);
        qApiSetRawNotificationCallback(onRawNotification);
        qApiSetRawTimedReportCallback(onTimedV1);
        qApiSetRawTimedReportV2Callback(onTimedV2);
        qApiSetDeviceArrivalCallback(onArrival);
        qApiSetDeviceRemovalCallback(onRemoval);
        // With false, the change, config change, timed report, value and device log callbacks are
        // not set here, so their lists in Recorded stay empty.
        if (allCallbacks) {
            qApiSetDeviceChangeCallback(onChange);
            qApiSetDeviceConfigChangeCallback(onConfigChange);
            qApiSetTimedReportCallback(onTimed);
            qApiSetFunctionValueCallback(onValue);
            qApiSetDeviceLogCallback(onDeviceLog);
        }
    }
    ~DeviceRig()
    {
        // The library is released first, then the simulator stopped, and only then is the folder
        // they work over deleted.
        qApiRelease();
        hub.stop();
        std::string cmd = "rm -rf '" + folder_ + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << folder_;
        unsetenv("NODEHARBOR_USB_SIM");
    }
    DeviceRig(const DeviceRig &) = delete;
    DeviceRig &operator=(const DeviceRig &) = delete;

    // Any answer other than "ok" fails the test, with the command shown in the message.
    void sim(const std::string &line) { EXPECT_EQ(usbsim::runCommand(hub, line), "ok") << line; }

    // One forced device-list update, as the host's once-a-second one.
    int refresh()
    {
        int rc = qApiRefreshDevices(true, err);
        EXPECT_EQ(rc, 0) << err;
        return rc;
    }

    // Runs event pumps (the host's main loop) until done() or the time is up.
    bool pumpUntil(const std::function<bool()> &done, int ms = 5000)
    {
        return usbtest::waitUntil(
            [&] {
                // Each poll pumps once before it asks done(), so the condition sees what that pump
                // delivered.
                qApiPumpEvents(err);
                return done();
            },
            ms);
    }
    void pumpFor(int ms)
    {
        // The condition is never true, so the pumping runs until the time is up, and the false
        // result is ignored.
        pumpUntil([] { return false; }, ms);
    }

    // Plugs a simulated device and runs the device-list update that starts
    // it; the device is then idle.
    void plugAndStart(const std::string &serial, const std::string &extra = "")
    {
        sim("plug serial=" + serial + " " + extra);
        refresh();
        // Counts over everything logged since the log was last cleared, which the constructor
        // does. Starting the same serial a second time in one rig would find 2 lines and fail
        // unless the test clears the log in between.
        EXPECT_EQ(usbtest::countLogged("Device " + serial + " plugged\n"), 1) << usbtest::allLogged();
    }

    bool simLogged(const std::string &text)
    {
        std::lock_guard<std::mutex> g(simMutex_);
        for (auto &l : simLog_)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Counts matching lines, not occurrences: a line holding the text twice adds 1.
    int simCount(const std::string &text)
    {
        std::lock_guard<std::mutex> g(simMutex_);
        int n = 0;
        for (auto &l : simLog_)
            if (l.find(text) != std::string::npos)
                n++;
        return n;
    }
    // The packets the device received, in order.
    std::vector<Bytes> hostPackets(const std::string &serial)
    {
        std::vector<Bytes> out;
        std::lock_guard<std::mutex> g(simMutex_);
        const std::string head = serial + " rx ";
        for (auto &l : simLog_) {
            // Searching backwards from position 0 can match only at the start of the line. For
            // serial TEMPER01-12345 only lines beginning "TEMPER01-12345 rx " are kept, and what
            // follows that prefix is read as hex.
            if (l.rfind(head, 0) != 0)
                continue;
            Bytes p;
            usbsim::fromHex(l.substr(head.size()), &p);
            out.push_back(p);
        }
        return out;
    }

    qUSBDevice *device(const std::string &serial) { return qUSBFindDevice(serial.c_str(), Q_FIND_BY_SERIAL); }
    int ioState(const std::string &serial)
    {
        qUSBDevice *d = device(serial);
        if (!d)
            return -1;
        // The state is read under the device's own lock; -1, returned earlier, means the device
        // was not found.
        qLockEnter(&d->lock);
        int s = d->ioState;
        qLockLeave(&d->lock);
        return s;
    }
    int presence(const std::string &serial)
    {
        // Walks the library's device list itself rather than using qUSBFindDevice, and returns -1
        // when no entry has the serial. It needs a started library, as the context is used without
        // a null check.
        qApiContext *ctx = qApiCtx.load();
        for (qUSBDevice *d = ctx->usbDevices.load(); d; d = d->next)
            if (serial == d->identity.serial)
                return d->presence;
        return -1;
    }
    static qHashRef ref(const std::string &text) { return qHashLookupString(text.c_str()); }
    static int indexOf(const std::string &serial) { return qWhitePagesIndexOf(ref(serial)); }

    const std::string &folder() const { return folder_; }

private:
    static std::string makeFolder()
    {
        // A writable array, since mkdtemp replaces the XXXXXX in place.
        char tmpl[] = "/tmp/nhdev.XXXXXX";
        return mkdtemp(tmpl);
    }

    std::string folder_;
    std::mutex simMutex_;
    std::vector<std::string> simLog_;

public:
    // Declared after folder_, simMutex_ and simLog_ on purpose: members are built in order of
    // declaration and destroyed in reverse, so the log lambda's mutex and list exist for the
    // simulator's whole life. Moving it up would break that.
    usbsim::Hub hub;
    char err[Q_ERRMSG_SIZE] = "";
};

// "text (qstream:123)": the text with its source tag.
inline bool taggedText(const char *buffer, const std::string &text, const char *tag = "qstream")
{
    std::string s = buffer;
    std::string head = text + " (" + tag + ":";
    // At least one character must stand between the colon and the closing bracket. For text "T"
    // the head "T (qstream:" has 11 characters: "T (qstream:)" has 12 and is refused, "T
    // (qstream:1)" has 13 and passes. The characters are not checked to be digits.
    return s.rfind(head, 0) == 0 && s.size() > head.size() + 1 && s.back() == ')';
}

} // namespace devtest
