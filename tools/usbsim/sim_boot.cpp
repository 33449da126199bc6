/*
 * Plays the device's end of a firmware update: it takes host packets, changes an in-memory flash
 * image and hands replies to a callback. The constructor sizes and blanks the image; hostPacket
 * then picks a handler by the top three bits of a packet's first byte and by the generation.
 * Programming of both generations ends in store, which applies the flash rule and the corruption
 * fault. A reboot or the vanish fault sets leaving_, after which hostPacket ignores what arrives.
 * The image is sized once while erase indexes it by config_, so the page geometry must not grow
 * after construction.
 */
#include "sim_boot.h"

#include <cstdio>
#include <utility>

namespace usbsim {

namespace {

constexpr int PACKET = 64;
constexpr uint8_t TYPE_REBOOT = 1, TYPE_ERASE = 2, TYPE_PROGRAM = 3, TYPE_VERIFY = 4, TYPE_GETINFO = 5,
                  TYPE_INFO_NEWER = 6;
constexpr int NEWER_WORDS_MAX = 30;
// Defaults: a 'A' family model 8 for the older generation, a CPU whose
// identifier's top byte is 0x10 for the newer one.
constexpr uint32_t OLDER_CPU = 'A' | (8u << 8);
constexpr uint32_t NEWER_CPU = 'M' | (1u << 8) | (0x1000u << 16);

uint16_t u16At(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

void putU16(std::vector<uint8_t> &p, size_t at, uint32_t v)
{
    p[at] = uint8_t(v);
    p[at + 1] = uint8_t(v >> 8);
}

void putU32(std::vector<uint8_t> &p, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; i++)
        p[at + i] = uint8_t(v >> (8 * i));
}

std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

} // namespace

Bootloader::Bootloader(BootConfig config, Send send, Log log)
    : config_(config), send_(std::move(send)), log_(std::move(log))
{
    // Families 'A' and 'B' count two address units and three stored bytes per instruction: 0x8000
    // units are 16384 instructions and 49152 bytes. Other families use four of each, so there the
    // size equals the address range.
    size_t size;
    if (config_.generation == BootGeneration::Older) {
        uint32_t units = pic() ? 2 : 4, bytes = pic() ? 3 : 4;
        size = size_t(config_.endOfMemory / units) * bytes;
    } else {
        size = size_t(config_.pageCount) * config_.pageSize;
    }
    memory_.assign(size, 0xFF);
}

uint32_t Bootloader::cpuId() const
{
    if (config_.cpuId)
        return config_.cpuId;
    return config_.generation == BootGeneration::Older ? OLDER_CPU : NEWER_CPU;
}

bool Bootloader::pic() const
{
    char family = char(cpuId() & 0xFF);
    return family == 'A' || family == 'B';
}

void Bootloader::fill(uint8_t value) { memory_.assign(memory_.size(), value); }

// Packs a byte address into three bytes: bits 2-9 first, then a 16-bit word with the page number
// in its low 14 bits and address bits 10-11 on top. With 4096-byte pages 0x5678 gives 0x9E and the
// word 0x4005: page 5, upper bits 1. Bits 0 and 1 are lost, so addresses must be multiples of
// four.
void Bootloader::encodeAddress(uint32_t address, uint16_t pageSize, uint8_t *out)
{
    out[0] = uint8_t(address >> 2);
    uint16_t v = uint16_t(((address / pageSize) & 0x3FFF) | (((address >> 10) & 3) << 14));
    out[1] = uint8_t(v);
    out[2] = uint8_t(v >> 8);
}

uint32_t Bootloader::decodeAddress(const uint8_t *in, uint16_t pageSize)
{
    uint16_t v = u16At(in + 1);
    // The modulo drops address bits that already count in the page number when pages are small.
    // With 1024-byte pages 0x1404 arrives as page 5, low byte 1 and upper bits 1: 257 * 4 = 1028,
    // which leaves offset 4.
    uint32_t inPage = ((uint32_t(v >> 14) << 8) + in[0]) * 4 % pageSize;
    return uint32_t(pageSize) * (v & 0x3FFF) + inPage;
}

void Bootloader::store(uint32_t at, uint8_t value)
{
    if (at >= memory_.size())
        return;
    if (faults_.corruptAt >= 0 && uint32_t(faults_.corruptAt) == at)
        value = uint8_t(~value);
    memory_[at] &= value; // NOR flash: a write only clears bits
}

void Bootloader::hostPacket(const uint8_t *p)
{
    if (leaving_ || faults_.mute)
        return;
    switch (p[0] >> 5) {
    case TYPE_GETINFO:
        getInfo();
        break;
    case TYPE_ERASE:
        erase(p);
        break;
    case TYPE_PROGRAM:
        if (config_.generation == BootGeneration::Older)
            programOlder(p);
        else
            programNewer(p);
        // Packets are counted only while the fault is set, and the one that reaches the limit is
        // still stored. A limit of 0 therefore acts like 1.
        if (faults_.vanishAfter >= 0 && ++programPackets_ >= faults_.vanishAfter) {
            log_("boot vanished");
            leaving_ = true;
        }
        break;
    case TYPE_VERIFY:
        if (config_.generation == BootGeneration::Newer)
            verify(p);
        break;
    case TYPE_REBOOT:
        reboot(p);
        break;
    default:
        log_("boot packet of unknown type " + std::to_string(p[0] >> 5));
    }
}

void Bootloader::getInfo()
{
    std::vector<uint8_t> r(PACKET, 0);
    uint32_t cpu = cpuId();
    putU16(r, 2, config_.blockSize);
    putU32(r, 8, config_.endOfMemory);
    putU32(r, 12, config_.eraseBase);
    if (config_.generation == BootGeneration::Older) {
        r[0] = TYPE_GETINFO << 5;
        putU32(r, 4, cpu);
        if (config_.familyInByte5)
            std::swap(r[4], r[5]);
    } else {
        r[0] = TYPE_INFO_NEWER << 5;
        r[4] = uint8_t(cpu >> 8);
        r[5] = uint8_t(cpu);
        putU16(r, 6, cpu >> 16);
        putU16(r, 26, config_.eraseUnit);
        putU16(r, 28, config_.pageSize);
        putU16(r, 30, config_.pageCount);
        putU16(r, 32, config_.romBasePage);
        putU16(r, 34, config_.flashBasePage);
    }
    log_("boot getinfo");
    send_(r);
}

void Bootloader::erase(const uint8_t *p)
{
    if (faults_.refuseErase) {
        log_("boot erase refused");
        return;
    }
    // An erase begins a new programming run: a block a host left half
    // filled (it went away mid-block) is not taken up by the next one.
    blockAddress_ = 0xFFFFFFFF;
    blockFilled_ = 0;
    if (config_.generation == BootGeneration::Older) {
        fill(0xFF);
        log_("boot erase all");
        return;
    }
    // First page and page count, both little-endian: 32 and 2 blank bytes 131072 to 139263 with
    // 4096-byte pages. Pages beyond pageCount are skipped without an error.
    uint32_t first = u16At(p + 2) & 0x3FFFu, count = u16At(p + 4);
    for (uint32_t page = first; page < first + count && page < config_.pageCount; page++)
        for (uint32_t i = 0; i < config_.pageSize; i++)
            memory_[size_t(page) * config_.pageSize + i] = 0xFF;
    log_("boot erase pages " + std::to_string(first) + "+" + std::to_string(count));
}

void Bootloader::programOlder(const uint8_t *p)
{
    uint32_t units = pic() ? 2 : 4, bytes = pic() ? 3 : 4, perPacket = pic() ? 20 : 15;
    uint32_t address = (uint32_t(p[1]) << 16) | u16At(p + 2);
    uint32_t n = p[0] & 0x1Fu;
    if (n > perPacket)
        n = perPacket;
    // The packets of one block repeat the block's start address, and blockFilled_ tells where the
    // next instructions go. 0xFFFFFFFF marks no open block; a 24-bit packet address cannot equal
    // it.
    if (address != blockAddress_) {
        blockAddress_ = address;
        blockFilled_ = 0;
    }
    for (uint32_t k = 0; k < n; k++) {
        uint32_t at = (blockAddress_ / units + blockFilled_ + k) * bytes;
        for (uint32_t b = 0; b < bytes; b++)
            store(at + b, p[4 + k * bytes + b]);
    }
    blockFilled_ += n;
    // A block is written once it is full; a short packet ends it early
    // (the last block of a zone).
    if (blockFilled_ >= config_.blockSize || n < perPacket) {
        // Example for a three-byte family and blocks of 32: packets of 20 and 12 instructions at
        // 0x400 fill the block, and the reply names 0x400 + 32 * 2 = 0x440.
        uint32_t next = blockAddress_ + blockFilled_ * units;
        std::vector<uint8_t> r(PACKET, 0);
        r[0] = TYPE_PROGRAM << 5;
        r[1] = uint8_t(next >> 16);
        putU16(r, 2, next & 0xFFFF);
        log_("boot block " + hex(blockAddress_) + " written, next " + hex(next));
        blockAddress_ = 0xFFFFFFFF;
        blockFilled_ = 0;
        send_(r);
    }
}

void Bootloader::programNewer(const uint8_t *p)
{
    uint32_t words = p[0] & 0x1Fu;
    if (words > NEWER_WORDS_MAX)
        words = NEWER_WORDS_MAX;
    uint32_t address = decodeAddress(p + 1, config_.pageSize);
    for (uint32_t i = 0; i < words * 2; i++)
        store(address + i, p[4 + i]);
}

// Reads back from the given address to the end of its page, in packets of up to 60 bytes. A whole
// 4096-byte page takes 68 full packets and one of 16 bytes. Steps of 60 keep the address a
// multiple of four, as encodeAddress needs.
void Bootloader::verify(const uint8_t *p)
{
    uint32_t address = decodeAddress(p + 1, config_.pageSize);
    uint32_t pageEnd = (address / config_.pageSize + 1) * config_.pageSize;
    log_("boot verify " + hex(address));
    while (address < pageEnd) {
        uint32_t n = pageEnd - address;
        if (n > NEWER_WORDS_MAX * 2)
            n = NEWER_WORDS_MAX * 2;
        std::vector<uint8_t> r(PACKET, 0);
        r[0] = uint8_t((TYPE_VERIFY << 5) | (n / 2));
        encodeAddress(address, config_.pageSize, &r[1]);
        for (uint32_t i = 0; i < n; i++)
            r[4 + i] = address + i < memory_.size() ? memory_[address + i] : 0xFF;
        send_(r);
        address += n;
    }
}

void Bootloader::reboot(const uint8_t *p)
{
    log_("boot reboot value=" + hex(u16At(p + 4)));
    if (faults_.stayAfterReboot)
        return;
    leaving_ = true;
}

} // namespace usbsim
