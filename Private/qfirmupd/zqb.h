// The device firmware file (".zqb"): its header, the checks of a file
// against the program and a target device, and the walk over its zones.
// Pure functions over bytes: used by the upload (the image in the
// emulated flash), the web programmer and the command-line update (the
// file in memory).
//
// Layout (little-endian, texts zero-terminated in fixed fields): magic
// "ZQB\0" at 0, u16 revision at 4, serial[20] at 6, CPU name[20] at 26,
// product[28] at 46, firmware release[22] at 74. Revision 4: u32 zone count
// at 96, u32 data size at 100, header 104 bytes. Revision 5: tools build[20]
// at 96, zone count at 120, data size at 124, header 128. Revision 6: tools
// build[20] at 112, u8 ROM zone count at 134, u8 flash zone count at 135,
// u32 ROM bytes at 136, u32 flash bytes at 140, header 144. Zones follow
// back to back as {u32 address, u32 length, data}; revision 6 puts its ROM
// zones first.
//
// Error texts use the library's form "%s (qprog:%d)".
#pragma once

#include <cstdint>

constexpr uint32_t ZQB_HEADER_MAX = 144;
constexpr uint32_t ZQB_HEADER_V4 = 104;
constexpr uint32_t ZQB_HEADER_V5 = 128;
constexpr uint32_t ZQB_HEADER_V6 = 144;
constexpr uint32_t ZQB_ZONE_HEAD = 8;
constexpr int ZQB_ROM_ZONES_MAX = 16;
constexpr int ZQB_FLASH_ZONES_MAX = 4;
constexpr int ZQB_ZONES_MAX = ZQB_ROM_ZONES_MAX + ZQB_FLASH_ZONES_MAX;
// Field places.
constexpr uint32_t ZQB_SERIAL_AT = 6, ZQB_SERIAL_SIZE = 20;
constexpr uint32_t ZQB_CPU_AT = 26, ZQB_CPU_SIZE = 20;
constexpr uint32_t ZQB_PRODUCT_AT = 46, ZQB_PRODUCT_SIZE = 28;
constexpr uint32_t ZQB_RELEASE_AT = 74, ZQB_RELEASE_SIZE = 22;
constexpr uint32_t ZQB_TOOLS_SIZE = 20;
// The programming-tools build of this program: files made by newer tools
// are refused where the tools check applies.
constexpr const char *QPROG_TOOLS_BUILD = "45343";
// Flag of the checks: bit 0 skips the tools-build check.
constexpr unsigned QPROG_SKIP_TOOLS_CHECK = 1;

// What the header says about the file's structure.
struct ZqbLayout {
    uint16_t revision;
    uint32_t headerSize;
    uint32_t romZones;   // revisions 4 and 5: every zone
    uint32_t flashZones; // revision 6 only
    uint32_t totalSize;  // the file size the header declares
};

// Reads the structure fields of a header of at least 144 bytes. 0, or -1
// for an unknown revision (layout left zero but the revision).
int zqbLayout(const uint8_t *header, ZqbLayout *layout);

// Checks the header (magic, text fields, tools build unless flags has
// QPROG_SKIP_TOOLS_CHECK, zone counts, the size for revisions 4 and 5)
// against a file of fileSize bytes. 0; -2 invalid; -5 made by newer tools;
// the text in errbuf (may be null).
int qprogValidateHeader(const uint8_t *header, uint32_t fileSize, unsigned flags, char *errbuf);

// The CPU name of a bootloader's 32-bit CPU identifier (low byte the family
// letter, second byte the model). Never null.
const char *qprogCpuName(uint32_t cpuId);

// The header check, then: with serial, its first 8 characters must equal
// those of the header's serial; with cpuId, the CPU name must equal the
// header's, ignoring case. 0 or -2 with the text.
int qprogMatchDevice(const uint8_t *header, uint32_t fileSize, const char *serial, unsigned flags,
                     const uint32_t *cpuId, char *errbuf);

// One zone of a file: where its data lies in the file.
struct ZqbZone {
    uint32_t address;
    uint32_t length;
    uint32_t dataOffset; // offset of the first data byte in the file
    bool rom;
};

// Reads len bytes at offset of the file into buf: 0, or -1.
using ZqbReadFn = int (*)(void *context, uint32_t offset, void *buf, uint32_t len);

// Walks the zones of a file whose header passed the header check: every
// zone header and its data must lie inside the file, the zones must fill
// the data exactly (revision 6: each part matches its declared byte count
// and 144 + both counts is the file size). Fills zones (up to
// ZQB_ZONES_MAX) and *count. 0, or -2 "Incorrect file size or corrupt file".
int zqbWalkZones(const uint8_t *header, uint32_t fileSize, ZqbReadFn read, void *context, ZqbZone *zones, int *count,
                 char *errbuf);

// A text field of the header as a string (at most size - 1 characters).
void zqbField(const uint8_t *header, uint32_t at, uint32_t width, char *out, uint32_t size);
