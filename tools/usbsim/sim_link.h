// The pace of a simulated device's link. A full-speed USB HID device moves
// at most one 64-byte report per 1 ms frame in each direction on its
// interrupt endpoints; the socket between the hub and the simulator moves
// them as fast as both sides can. A LinkPacer per direction holds the
// socket to the device's pace, so that throughput and latency measured
// against the simulator mean something for real hardware.
#pragma once

#include <algorithm>
#include <cstdint>

namespace usbsim {

// One report per 1 ms frame: the full-speed interrupt endpoint.
constexpr uint64_t FULL_SPEED_FRAME_US = 1000;

// The frames run on the device's own clock, as a host controller's do,
// whenever the simulator's thread gets round to them. A report takes the
// next free frame if it could pass (it reached the socket, or the device
// had it) before that frame was over: a thread that wakes late passes at
// once every report whose frame came while it slept (the kernel would have
// queued them for the reader), and a host that writes late misses only the
// frames it was late for. After a pause of a whole frame or more the frames
// start again from the report that ends it. Frames are never closer than
// one period: any span of T microseconds from a frame on holds at most
// T / period + 1 frames.
class LinkPacer {
public:
    // periodUs 0: no limit, every report passes at once.
    explicit LinkPacer(uint64_t periodUs = 0) : periodUs_(periodUs) {}

    uint64_t periodUs() const { return periodUs_; }
    bool limited() const { return periodUs_ != 0; }

    // True when a report that could pass by nowUs has a frame by then.
    bool ready(uint64_t nowUs) const { return !limited() || nowUs >= nextUs_; }

    // Microseconds from nowUs until the next frame; 0 when one is free now.
    uint64_t waitUs(uint64_t nowUs) const { return ready(nowUs) ? 0 : nextUs_ - nowUs; }

    // The start of the next free frame.
    uint64_t nextUs() const { return nextUs_; }

    // Records that a report passed which could have passed from readyUs on
    // (at most the time ready() was asked for); returns the start of the
    // frame it took: the next free one, or readyUs itself after a pause.
    uint64_t take(uint64_t readyUs)
    {
        if (!limited())
            return readyUs;
        uint64_t frame = readyUs < nextUs_ + periodUs_ ? nextUs_ : readyUs;
        nextUs_ = frame + periodUs_;
        return frame;
    }

private:
    uint64_t periodUs_;
    uint64_t nextUs_ = 0;
};

// How long the simulator may sleep before a device sends again: until the
// link's next frame, or 0 when the device has something to send and its
// frame has begun (also one that began after its last pass looked, which
// would otherwise wait for maxUs), else maxUs.
inline uint64_t sendWaitUs(const LinkPacer &toHost, bool hasOutput, uint64_t nowUs, uint64_t maxUs)
{
    if (!toHost.ready(nowUs))
        return std::min(maxUs, toHost.waitUs(nowUs));
    return hasOutput ? 0 : maxUs;
}

} // namespace usbsim
