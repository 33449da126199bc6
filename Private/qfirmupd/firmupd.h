// The firmware update's shared record, the upload of a firmware file into
// the emulated flash, and the pages around it: flash.json (the devices
// waiting in firmware-update mode, the upload state, starting the
// programming of a device) and firmware.zqb (the stored image read back).
//
// The image is streamed into the firmware area of the emulated flash (from
// offset 0; pages 0-511 are erased before the first byte is taken) as the
// multipart part "firmware" of upload.html arrives; its header is checked
// once exactly the size it declares has arrived. The programming itself
// belongs to the host program, which plugs its step in with
// firmSetProgrammer.
//
// Threads: main thread (the HTTP server's steps). The lock serialises the
// state, mode, owner and message against the programmer's message writes;
// the parser's counters are touched only by the owning request's steps.
#pragma once

#include "httpsupport/httpreq.h"
#include "oslib/hub_limits.h"
#include "qapi/qutil.h"

#include <atomic>
#include <cstdint>

#include "qfirmupd/zqb.h"

enum FirmUploadState : uint32_t {
    FIRM_EMPTY = 0, // nothing uploaded since start-up
    FIRM_UPLOADING = 1,
    FIRM_LOCKED = 2, // the image is being read back
    FIRM_VALID_DEVICE = 4,
    FIRM_FLASHING = 5,
    FIRM_INVALID = 6, // the last upload or programming failed; the message says why
};

// The programming steps (names used in the log).
enum FlashStep : int32_t {
    FLASH_FIND_DEV = 0,
    FLASH_CONNECT = 1,
    FLASH_GET_INFO = 2,
    FLASH_VALIDATE_ZQB = 3,
    FLASH_ERASE = 4,
    FLASH_WAIT_ERASE = 5,
    FLASH_DOFLASH = 6,
    FLASH_GET_INFO_BFOR_REBOOT = 7,
    FLASH_REBOOT = 8,
    FLASH_REBOOT_VALIDATE = 9,
    FLASH_AUTOFLASH = 10,
    FLASH_SUCCEEDED = 11,
    FLASH_DISCONNECT = 12,
    FLASH_DONE = 13,
};

// Flasher modes.
constexpr uint32_t FIRM_MODE_FLASH = 3;    // a device is programmed from flash.json
constexpr uint32_t FIRM_MODE_READBACK = 4; // firmware.zqb reads the image back

constexpr uint32_t FIRM_IMAGE_FAILED = 0xFFFFFFFF; // image size of a failed upload
constexpr uint32_t FIRM_IMAGE_MAX = 0x100000;      // largest image taken
constexpr uint32_t FIRM_ERASE_END_PAGE = 512;      // the firmware area: flash pages 0-511
constexpr uint32_t FIRM_MESSAGE_SIZE = 256;
constexpr uint32_t FIRM_TARGET_SERIAL_MAX = 19;
// The bootloader list shows at most this many serials.
constexpr int FIRM_LIST_MAX = 4;

struct FirmwareUpdateRecord {
    std::atomic<uint32_t> state; // FirmUploadState
    uint32_t mode;               // FIRM_MODE_*, while owned
    HttpReq *owner;              // the request owning the upload, read-back or programming
    qLock lock;
    uint32_t imageSize;             // bytes stored; FIRM_IMAGE_FAILED
    uint8_t header[ZQB_HEADER_MAX]; // the file's first bytes; serial = the target of a flash request
    // The file's own serial field while a flash request has put its target
    // there: it comes back when the programming ends, so that the state
    // names the devices the image is for, not the last one tried.
    uint8_t fileSerial[ZQB_SERIAL_SIZE];
    uint16_t skipToolsCheck;   // bit 0
    uint16_t progress;         // 0-100
    std::atomic<int32_t> step; // FlashStep
    uint32_t deadline;         // low 32 bits of qTickMs: the current step's deadline
    char message[FIRM_MESSAGE_SIZE];
    // The upload parser (owning request only).
    uint32_t received;  // bytes of the file taken
    uint32_t expected;  // the file size: the header's once it arrived
    uint16_t erasePage; // next page of the firmware area to erase, 0 when done
    // How the last programming ended, kept while the hub runs (the state
    // page shows it; the page that started it may be long gone). onImage:
    // it programmed the image stored now, whose progress is then where it
    // stopped, not the upload's 100.
    struct {
        bool set;
        bool onImage;
        bool ok;
        uint16_t progress;
        char serial[FIRM_TARGET_SERIAL_MAX + 1];
        char message[FIRM_MESSAGE_SIZE];
    } lastFlash;
};

extern FirmwareUpdateRecord FirmwareUpdate;

// The programmer of the host program: one step of programming (1 going
// on, 0 ended, the message saying how).
struct FirmProgrammer {
    int (*step)();
};
void firmSetProgrammer(const FirmProgrammer *programmer);

// Start-up (main thread, once): the record zeroed with its lock, the step
// FLASH_DONE, the tools check skipped; flash.json and firmware.zqb
// registered with the page dispatcher and the firmware part of uploads
// handed here.
void firmwareInit();

// Sets the message (cut at 255 characters), under the lock.
void firmSetMessage(const char *text);

// The upload (called by the multipart reader through its hooks).
// Starts an upload for req: REQ_STEP_DONE started, REQ_STEP_AGAIN try
// again later (flash busy), -1 refused ("fw busy" logged: an upload,
// read-back or programming runs).
int firmUploadStart(HttpReq *req);
// Takes up to avail bytes of the part from req's stream (last: the part
// ends after them). Returns the bytes consumed, or 0xFFFF after a fatal
// parse error (the upload is ended invalid). *ended is set once the last
// call has ended the upload.
uint16_t firmUploadReceive(HttpReq *req, uint16_t avail, bool last, bool *ended);
// Ends the upload of req (also when its request ends early): unfinished
// or failed becomes FIRM_INVALID, logged "FIRM: <message>". The owner is
// cleared when it is req.
void firmUploadEnd(HttpReq *req);

// The upload state: html false the JSON form of flash.json?a=state, true
// the upload answer ("<HTML><SCRIPT>window.parent.done({...})...").
// REQ_STEP_DONE written, REQ_STEP_AGAIN call again.
int firmStateJson(HttpReq *req, bool html);
// The flash.json query (a=list|state|flash, s=serial): REQ_STEP_DONE done,
// FIRM_FLASH_STARTED the programming of a device started for req,
// REQ_STEP_AGAIN call again.
constexpr int FIRM_FLASH_STARTED = 1;
int firmFlashPage(HttpReq *req);
// The answer to a=list: REQ_STEP_DONE or REQ_STEP_AGAIN.
int firmBootloaderList(HttpReq *req);
// Copies len bytes of the stored image at offset into buf. 0, or -1 when
// the range passes the end of the flash.
int firmFlashRead(uint32_t offset, void *buf, uint32_t len);

// Writes text as the inside of a JSON string ('"', '\\', control bytes
// and '<' escaped) into out, cut to fit size. Its length.
uint32_t firmJsonEscape(const char *text, char *out, uint32_t size);
