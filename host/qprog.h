// Programming a device's firmware through its bootloader (the device seen
// in firmware-update mode: a HID interface with product id 2 or less).
//
// Two users: the web programmer (qprogFlashStep), driven by flash.json one
// short step per server turn from the image the upload stored in the
// emulated flash; and the blocking update of the command line's -f
// (qprogUpdateDevice, qprog_old.cpp), from a file in memory.
//
// Bootloader packets are 64 bytes, byte 0 = type << 5 | count: 1 reboot,
// 2 erase, 3 program, 4 verify, 5 GetInfo (and the older generation's
// reply), 6 the newer generation's GetInfo reply. The older generation
// (page count 0 in its reply) takes 24-bit instruction words in blocks it
// acknowledges; the newer one takes bytes by pages, each page read back
// and compared.
//
// Threads: the main thread; the device's packets travel through its own
// I/O thread.
#pragma once

#include "oslib/hub_limits.h"
#include "qapi/qpkt_hid.h"

#include <cstdint>

typedef void (*qprogProgressCallback)(void *user, int percent, const char *message);

struct qprogUpdateRequest {
    const char *deviceName; // null: the device is chosen by serial
    const char *serial;
    const uint8_t *image; // the firmware file in memory
    uint32_t size;
    qprogProgressCallback progress; // null: no progress reports
    void *progressUser;
};

// Updates the device. Returns 0, or a negative code with its text in
// errbuf (Q_ERRMSG_SIZE bytes); QERR_NO_DEVICE when the serial is not
// present in firmware-update mode.
int qprogUpdateDevice(const qprogUpdateRequest *request, char *errbuf);

// ---------------------------------------------------------------- shared

enum : uint8_t {
    BOOT_REBOOT = 1,
    BOOT_ERASE = 2,
    BOOT_PROGRAM = 3,
    BOOT_VERIFY = 4,
    BOOT_GETINFO = 5,
    BOOT_INFO_NEWER = 6,
};
constexpr int BOOT_OLDER_PER_PACKET = 20; // 3-byte instructions per older program packet
constexpr int BOOT_NEWER_PIECE = 60;      // bytes per newer program packet
constexpr uint16_t BOOT_PAGE_SIZE_MAX = 4096;
// The value the newer bootloader wants with its reboot-and-run command.
constexpr uint16_t BOOT_RUN_VALUE = 0x5AA5;

// The decoded GetInfo reply.
struct qBootInfo {
    uint32_t blockSize; // older: instructions per acknowledged block
    uint32_t spare0;
    uint32_t eraseBase;   // older: erase-time base
    uint32_t endOfMemory; // end of program memory, address units
    uint32_t cpuId;       // low byte family letter, second byte model
    uint32_t spare1, spare2;
    uint16_t eraseUnit; // 22, 23: erase blocks of 16 pages, else 128
    uint16_t pageSize;
    uint16_t pageCount; // 0: older bootloader
    uint16_t romBasePage;
    uint16_t flashBasePage;
};

struct qprogDevice {
    qHidInterface hid;
    qBootInfo info;
};

struct qBootPacket {
    uint8_t data[64];
};

// How the CPU identifier of an older GetInfo reply is read: the web
// programmer takes the u32 at 4 as stored (family byte 4, model byte 5),
// the command line family byte 5 and model byte 4.
enum class BootCpuOrder { AsStored, FamilyInByte5 };

// Decodes a GetInfo reply of type 5 or 6 into info: 0, or -1 for another
// type or a newer reply with an unusable page size.
int qprogDecodeInfo(const qBootPacket *reply, BootCpuOrder order, qBootInfo *info);
// The page-address form of a byte address (bytes 1-3 of a packet) and back.
void qprogEncodeAddress(uint32_t address, uint16_t pageSize, uint8_t *out3);
uint32_t qprogDecodeAddress(const uint8_t *in3, uint16_t pageSize);
// The first erased page and pages per erase packet of a newer bootloader.
uint16_t qprogEraseBlock(const qBootInfo *info);
// Where a zone of the file lands in a newer bootloader's memory.
uint32_t qprogMapNewer(const qBootInfo *info, bool rom, uint32_t address);
// Checks a zone against the device's memory before anything is erased: 0,
// or -2 "Firmware zone outside the device's memory" (tag given).
int qprogCheckZone(const qBootInfo *info, bool rom, uint32_t address, uint32_t length, char *errbuf, const char *tag);

// Looks for the bootloader interface (product id 2 or less) of serial:
// 1 found, copied into *hid when hid is not null; 0 absent; or the
// listing's error.
int qprogFindBootloader(const char *serial, qHidInterface *hid, char *errbuf);
// The erase command for count pages from page first (newer bootloader).
void qprogErasePacket(uint16_t first, uint16_t count, qBootPacket *packet);
// The reboot command: value 0 just reboots, BOOT_RUN_VALUE reboots and runs.
void qprogRebootPacket(uint16_t value, qBootPacket *packet);
// The header of an older program packet: count instructions at address.
void qprogOlderProgramHead(uint32_t count, uint32_t address, qBootPacket *packet);

// A newer bootloader's read-back of one block: asked for with a verify
// request at the block's start, it answers with replies up to the end of
// that page. Both programmers judge the replies with qprogReadBackReply,
// so that a block counts as written only when every byte of it was read
// back and matched.
struct qprogReadBack {
    uint32_t blockStart, blockEnd; // device addresses of the bytes written
    uint32_t pageEnd;              // where the replies end
    uint32_t next;                 // the block is read back and matched up to here
    const uint8_t *expected;       // the block's bytes, blockEnd - blockStart of them
};
enum qprogReadBackResult {
    READBACK_MORE = 0,        // more replies to come for this page
    READBACK_WHOLE = 1,       // every byte of the block read back and matched
    READBACK_NOT_VERIFY = -1, // the reply is not a verify reply
    READBACK_DIFFERS = -2,    // a byte differs or was never read back (*failedAt)
};
// Starts the read-back of the block [start, start + length), whose bytes
// expected holds (kept by the caller until the read-back ends).
void qprogReadBackStart(qprogReadBack *rb, uint32_t start, uint32_t length, uint16_t pageSize, const uint8_t *expected);
// Judges one reply; *failedAt is the first address that differs or was
// not read back (on READBACK_DIFFERS).
int qprogReadBackReply(qprogReadBack *rb, const qBootPacket *reply, uint16_t pageSize, uint32_t *failedAt);

// Waits up to ms for a packet from the device: 0 with *packet, -7 none,
// or the receive queue's error.
int qprogRecvWithin(qHidInterface *hid, qBootPacket *packet, uint32_t ms, char *errbuf);
// True for a GetInfo answer of either generation.
bool qprogIsInfoReply(const qBootPacket *packet);
// Queues a packet and waits up to 5000 ms for it to be written: 0, or the
// error.
int qprogSend(qHidInterface *hid, const qBootPacket *packet, char *errbuf);

// ---------------------------------------------------------------- web

// One step of the web programming: 1 going on, 0 ended (the message in the
// firmware-update record says how).
int qprogFlashStep();
// Plugs the web programmer into flash.json (at start-up).
void qprogInstall();
