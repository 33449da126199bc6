// The simulated device over any bytes from the host. The first byte picks
// the form: either the rest is cut into raw 64-byte host packets, or it is
// request text sent on the request channel in pieces of the size the byte
// names, with time passing between pieces; its other bits choose simple
// replies, acknowledgement mode and a final close. Whatever arrives, the
// device must answer without crashing and keep its reply queue bounded.
#include "sim_device.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using usbsim::Config;
using usbsim::Device;
using usbsim::Packet;

namespace {

constexpr size_t PACKET = 64;
constexpr size_t MAX_PIECE = 62;
constexpr int MAX_OUTPUT_PER_TURN = 20000;

void drain(Device &d, uint64_t now)
{
    Packet p;
    for (int i = 0; i < MAX_OUTPUT_PER_TURN && d.nextOutput(&p, now); i++)
        if (p.size() != PACKET)
            abort();
}

void send(Device &d, const uint8_t *bytes, size_t n, uint64_t *now)
{
    uint8_t p[PACKET] = {0};
    memcpy(p, bytes, std::min(n, PACKET));
    d.hostPacket(p, *now);
    *now += 7;
    d.tick(*now);
    drain(d, *now);
}

// One request-channel stream (TCP data, or close when close is set) of at
// most 62 bytes, then padding.
void sendStream(Device &d, const uint8_t *bytes, size_t n, bool close, uint64_t *now)
{
    uint8_t p[PACKET] = {0};
    p[0] = close ? 0x10 : 0x08;
    p[1] = uint8_t(n << 2);
    if (n > 0)
        memcpy(p + 2, bytes, n);
    size_t pos = 2 + n;
    if (PACKET - pos >= 2)
        p[pos + 1] = uint8_t((PACKET - pos - 2) << 2);
    send(d, p, PACKET, now);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    Config c;
    c.serial = "FUZZSIM1-000001";
    c.simpleReplies = mode & 0x02;
    c.functions.push_back({"temperature1", "outside", 1, 1, "21.5", true});
    c.functions.push_back({"relay1", "", 2, 2, "A", false});
    Device d(
        c, [](const std::string &) {}, 0);
    uint64_t now = 1000;
    // Reset, then start with or without acknowledgement mode.
    const uint8_t reset[] = {0x00, 0xF9, 0x09, 0x02, 0x01};
    const uint8_t start[] = {0x08, 0xF9, 0x01, uint8_t(mode & 0x04 ? 20 : 0)};
    send(d, reset, sizeof reset, &now);
    send(d, start, sizeof start, &now);
    now += 1000;
    d.tick(now);
    drain(d, now);

    if (mode & 0x01) {
        for (size_t pos = 0; pos < size; pos += PACKET)
            send(d, data + pos, std::min(PACKET, size - pos), &now);
    } else {
        size_t piece = (mode >> 3) % MAX_PIECE + 1;
        for (size_t pos = 0; pos < size; pos += piece)
            sendStream(d, data + pos, std::min(piece, size - pos), false, &now);
        if (mode & 0x80)
            sendStream(d, nullptr, 0, true, &now);
    }
    // Let POST bodies end and slow replies tick, then drain.
    for (int i = 0; i < 4; i++) {
        now += 600;
        d.tick(now);
        drain(d, now);
    }
    return 0;
}
