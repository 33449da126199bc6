// The pace of a simulated device's link. A full-speed USB HID device moves
// at most one 64-byte report per 1 ms frame in each direction on its
// interrupt endpoints; the socket between the hub and the simulator moves
// them as fast as both sides can. A LinkPacer per direction holds the
// socket to the device's pace, so that throughput and latency measured
// against the simulator mean something for real hardware.
#pragma once

#include <cstdint>

namespace usbsim {

// One report per 1 ms frame: the full-speed interrupt endpoint.
constexpr uint64_t FULL_SPEED_FRAME_US = 1000;

class LinkPacer {
public:
    // periodUs 0: no limit, every report passes at once.
    explicit LinkPacer(uint64_t periodUs = 0) : periodUs_(periodUs) {}

    uint64_t periodUs() const { return periodUs_; }
    bool limited() const { return periodUs_ != 0; }

    // True when a report may pass at nowUs.
    bool ready(uint64_t nowUs) const { return !limited() || nowUs >= nextUs_; }

    // Microseconds from nowUs until a report may pass; 0 when one may now.
    uint64_t waitUs(uint64_t nowUs) const { return ready(nowUs) ? 0 : nextUs_ - nowUs; }

    // Records that a report passed at nowUs (which ready() allowed). A
    // report taken less than one period after its frame keeps the frame
    // schedule, so a late wake-up does not lose the frame; after a longer
    // pause the schedule starts again from now. Either way any window of
    // T microseconds sees at most T / period + 2 reports.
    void take(uint64_t nowUs)
    {
        if (!limited())
            return;
        nextUs_ = (nowUs - nextUs_ < periodUs_ ? nextUs_ : nowUs) + periodUs_;
    }

private:
    uint64_t periodUs_;
    uint64_t nextUs_ = 0;
};

} // namespace usbsim
