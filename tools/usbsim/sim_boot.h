// The firmware-update mode of a simulated device: its bootloader, of one of
// the two generations, with the memory it programs. Written from the
// bootloader's packet tables on its own, like the rest of the simulator:
// nothing is shared with the hub's programmer.
//
// Packets (byte 0 = type << 5 | count): 1 reboot, 2 erase, 3 program,
// 4 verify, 5 GetInfo. The older generation answers GetInfo with type 5,
// programs 24-bit instruction words in blocks it acknowledges (type 3 with
// the next address) and erases everything at once. The newer one answers
// with type 6 (page geometry included), erases page ranges, takes byte
// data by page-address and reads pages back with type-4 replies.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace usbsim {

enum class BootGeneration { None = 0, Older = 1, Newer = 2 };

struct BootConfig {
    BootGeneration generation = BootGeneration::None;
    // Older: instructions per acknowledged block. Newer: reported only.
    uint16_t blockSize = 32;
    // CPU identifier: low byte the family letter, second byte the model,
    // upper half the rest. 0 picks the generation's default.
    uint32_t cpuId = 0;
    // Older generation: where the family letter goes in the GetInfo reply.
    // false: byte 4 family, byte 5 model (as stored); true: byte 5 family,
    // byte 4 model.
    bool familyInByte5 = false;
    uint32_t endOfMemory = 0x8000; // older: end of program memory, address units
    uint32_t eraseBase = 3200;     // erase-time base
    // Newer generation geometry.
    uint16_t eraseUnit = 22;
    uint16_t pageSize = 4096;
    uint16_t pageCount = 64;
    uint16_t romBasePage = 0;
    uint16_t flashBasePage = 32;
};

// Misbehaviour of the bootloader, for the hub's failure paths.
struct BootFaults {
    bool refuseErase = false;     // erase packets change nothing
    int64_t corruptAt = -1;       // this memory byte is stored inverted when written
    int vanishAfter = -1;         // unplug after this many program packets
    bool mute = false;            // never answer anything
    bool stayAfterReboot = false; // a reboot leaves the device in its bootloader
};

class Bootloader {
public:
    using Send = std::function<void(const std::vector<uint8_t> &packet)>;
    using Log = std::function<void(const std::string &line)>;

    Bootloader(BootConfig config, Send send, Log log);

    BootConfig &config() { return config_; }
    BootFaults &faults() { return faults_; }
    const std::vector<uint8_t> &memory() const { return memory_; }
    // Sets every byte of the memory (a device that already holds firmware).
    void fill(uint8_t value);

    // One packet from the host.
    void hostPacket(const uint8_t *p);
    // True once the device is to leave (rebooted or vanished).
    bool leaving() const { return leaving_; }

    // The page-address form of a byte address and back.
    static void encodeAddress(uint32_t address, uint16_t pageSize, uint8_t *out3);
    static uint32_t decodeAddress(const uint8_t *in3, uint16_t pageSize);

private:
    void getInfo();
    void erase(const uint8_t *p);
    void programOlder(const uint8_t *p);
    void programNewer(const uint8_t *p);
    void verify(const uint8_t *p);
    void reboot(const uint8_t *p);
    void store(uint32_t at, uint8_t value);
    uint32_t cpuId() const;
    bool pic() const;

    BootConfig config_;
    BootFaults faults_;
    Send send_;
    Log log_;
    std::vector<uint8_t> memory_;
    bool leaving_ = false;
    int programPackets_ = 0;
    // Older generation: the block being filled.
    uint32_t blockAddress_ = 0xFFFFFFFF;
    uint32_t blockFilled_ = 0;
};

} // namespace usbsim
