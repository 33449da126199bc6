/*
 * Takes a firmware image from an upload into the flash, checks it, and then lets one request at a
 * time program a device from it or read it back. All of this shares the one FirmwareUpdate record:
 * state says what may happen next, and owner and mode say which request holds the image. An upload
 * runs through firmUploadStart, repeated firmUploadReceive calls and firmUploadEnd; only a
 * complete image that passes checkStoredImage becomes FIRM_VALID_DEVICE. The page functions are
 * called again and again, keep their phase in bodyLength, and return REQ_STEP_AGAIN instead of
 * waiting. firmwareInit must run first, as it creates the lock and registers the pages and upload
 * hooks.
 */
#include "qfirmupd/firmupd.h"

#include "httpsupport/format.h"
#include "httpsupport/multipart.h"
#include "oslib/hublog.h"
#include "oslib/qflash.h"
#include "qapi/qapi.h"
#include "qapi/qjson.h"
#include "qapi/qpkt_hid.h"
#include "qhttpsrv/specialpages.h"

#include <cstdio>
#include <cstring>

FirmwareUpdateRecord FirmwareUpdate;

namespace {

constexpr const char TAG[] = "qprog";
// Largest piece handed to the parser, and read back at once.
constexpr uint16_t FIRM_PIECE = 64;
// The first pages the upload start erases itself (one Flash_erase).
constexpr uint16_t FIRM_FIRST_ERASE_PAGES = uint16_t(FLASH_ERASE_SIZE / FLASH_PAGE_SIZE);
// bodyLength of the pages: the first call, then their phases.
constexpr int32_t FIRST_CALL = -1;
// The phases must stay above FIRST_CALL and in this order: flashEnd takes any value from
// PHASE_FLASHING up as a programming that has begun.
constexpr int32_t PHASE_FLASHING = 1;
constexpr int32_t PHASE_CLOSING = 2;
constexpr int32_t PHASE_READBACK = 3;
// Parse errors (logged "FUP: %04X").
constexpr uint16_t FUP_BAD_MAGIC = 1;
constexpr uint16_t FUP_BAD_REVISION = 2;
constexpr uint16_t FUP_FLASH_ERROR = 3;
// Room the bootloader list needs per serial and around them.
constexpr uint16_t LIST_ROOM_PER_SERIAL = 23;
constexpr uint16_t LIST_ROOM_BASE = 24;

// Null until firmSetProgrammer is called; flashBody then answers that programming is not
// available.
const FirmProgrammer *programmer = nullptr;

// The caller holds the record's lock. A longer text is cut to the message field and still ends in
// a zero.
void setMessageLocked(const char *text) { snprintf(FirmwareUpdate.message, FIRM_MESSAGE_SIZE, "%s", text); }

// The unsigned difference survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 is 32 ms. A
// time still 5 ms ahead gives -5.
int32_t sinceMs(uint32_t then) { return int32_t(uint32_t(qTickMs()) - then); }

bool flashBusy() { return Flash_ready() == 0; }

// ---------------------------------------------------------------- parser

// Stores bytes of the file at position pos onward in the flash, in pieces
// that stay inside their page. 0, or -1 when the flash refused a write.
int storeBytes(uint32_t pos, const uint8_t *data, uint32_t len)
{
    while (len > 0) {
        uint32_t page = pos / FLASH_PAGE_SIZE, offset = pos % FLASH_PAGE_SIZE;
        // The first run ends at the page border: 64 bytes starting 10 bytes before the border go
        // out as 10 and then 54.
        uint32_t n = FLASH_PAGE_SIZE - offset;
        if (n > len)
            n = len;
        // The flash counts 16-bit words, so an odd n would also take the byte after it. Callers
        // therefore pass an even length and add a pad byte to a last odd one.
        if (Flash_write(uint16_t(page), uint16_t(offset), data, (n + 1) / 2) < 0)
            return -1;
        pos += n;
        data += n;
        len -= n;
    }
    return 0;
}

// Gives firmFlashRead the shape zqbWalkZones calls; the context argument is not needed.
int readFromFlash(void *, uint32_t offset, void *buf, uint32_t len) { return firmFlashRead(offset, buf, len); }

// The stored image is complete: its header checked, its zones walked.
void checkStoredImage()
{
    // The header is read back from the flash instead of taken from the record, so the check covers
    // what was really stored.
    uint8_t header[ZQB_HEADER_MAX];
    char err[Q_ERRMSG_SIZE] = "";
    firmFlashRead(0, header, ZQB_HEADER_MAX);
    int rc = qprogValidateHeader(header, FirmwareUpdate.imageSize, FirmwareUpdate.skipToolsCheck & 1u, err);
    if (rc == 0) {
        // Only the verdict and the error text of the walk are used; the zones themselves are
        // dropped on return.
        ZqbZone zones[ZQB_ZONES_MAX];
        int count;
        rc = zqbWalkZones(header, FirmwareUpdate.imageSize, readFromFlash, nullptr, zones, &count, err);
    }
    // Taken only for the result, so the lock is free while the zones are walked.
    qLockGuard g(FirmwareUpdate.lock);
    if (rc == 0) {
        FirmwareUpdate.state = FIRM_VALID_DEVICE;
    } else {
        setMessageLocked(err);
        FirmwareUpdate.state = FIRM_INVALID;
    }
}

// One piece of the file (len bytes; pad: one more byte written to the
// flash to complete the last word, not part of the file). 0 or an error.
uint16_t firmUploadParse(const uint8_t *data, uint32_t len, bool pad)
{
    FirmwareUpdateRecord &f = FirmwareUpdate;
    // Position of this piece in the file. received moves on at once, even if the piece is then
    // refused, while imageSize below counts only stored bytes.
    uint32_t at = f.received;
    f.received += len;
    f.progress = uint16_t(f.expected ? uint64_t(f.received) * 100 / f.expected : 0);
    // The header copy first: the flash gets it once it is whole.
    uint32_t headerPart = 0;
    if (at < ZQB_HEADER_MAX) {
        // If 20 header bytes are still missing and 64 arrive, 20 complete the header and the other
        // 44 go to the flash further down.
        headerPart = ZQB_HEADER_MAX - at < len ? ZQB_HEADER_MAX - at : len;
        memcpy(f.header + at, data, headerPart);
        if (at + headerPart == ZQB_HEADER_MAX) {
            // Four bytes are compared, so the zero after the three letters must be there too. This
            // and the layout check come before the first write, so a refused header does not reach
            // the flash.
            if (memcmp(f.header, "ZQB", 4) != 0) {
                qLockGuard g(f.lock);
                setMessageLocked("Invalid firmware image");
                return FUP_BAD_MAGIC;
            }
            ZqbLayout layout;
            if (zqbLayout(f.header, &layout) < 0) {
                qLockGuard g(f.lock);
                setMessageLocked("Unsupported version");
                return FUP_BAD_REVISION;
            }
            // From here on the size the header declares is the goal: firmUploadReceive takes the
            // image as complete when imageSize equals it.
            f.expected = layout.totalSize;
            uint8_t flash[ZQB_HEADER_MAX];
            if (Flash_read(0, 0, flash, ZQB_HEADER_MAX / 2) < 0)
                goto flashError;
            // Erased flash reads as 0xFF. A word that is not erased is only logged; the write goes
            // on.
            for (uint32_t i = 0; i < ZQB_HEADER_MAX; i += 2)
                if (flash[i] != 0xFF || flash[i + 1] != 0xFF)
                    LogPrintf("Flash_write to non-cleared word at 0x%x:0x%d+0x%x\n", 0u, 0, i);
            if (storeBytes(0, f.header, ZQB_HEADER_MAX) < 0)
                goto flashError;
            f.imageSize += ZQB_HEADER_MAX;
        }
    }
    if (len > headerPart) {
        uint32_t n = len - headerPart;
        // The copy makes room for the pad byte behind the data. The body part is at most
        // FIRM_PIECE bytes because the caller reads no more at once.
        uint8_t piece[FIRM_PIECE + 2];
        memcpy(piece, data + headerPart, n);
        if (pad)
            piece[n] = 0xFF;
        if (storeBytes(at + headerPart, piece, n + (pad ? 1 : 0)) < 0)
            goto flashError;
        // The pad byte is left out, so that an image of odd length still matches the declared size
        // exactly.
        f.imageSize += n;
    }
    return 0;
flashError : {
    // A more exact message that is already set is kept. The braces end the lock before the log
    // line is written.
    qLockGuard g(f.lock);
    if (!f.message[0])
        setMessageLocked("Flash error");
}
    LogPrintf("Flash error@%08X\n", f.received);
    return FUP_FLASH_ERROR;
}

// ---------------------------------------------------------------- pages

// The serial a flash.json query names (the last s= counts), or "".
const char *flashSerial(const HttpReq *req)
{
    const char *serial = "";
    size_t at = 0;
    for (ReqQueryItem q; ReqQueryNext(req->text, HTTP_TEXT_SIZE, &at, &q);)
        if (strcmp(q.name, "s") == 0)
            serial = q.value;
    return serial;
}

// The programming of a device has ended (under the lock): the header
// names the file's own target again.
void restoreFileSerialLocked()
{
    memcpy(FirmwareUpdate.header + ZQB_SERIAL_AT, FirmwareUpdate.fileSerial, ZQB_SERIAL_SIZE);
}

// The programming of a device has ended (under the lock, before the
// header's serial is restored): how it went is kept for the state page.
// Only the programmer's last step gives 100.
void keepLastFlashLocked()
{
    FirmwareUpdateRecord &f = FirmwareUpdate;
    auto &last = f.lastFlash;
    // onImage stays true until the next upload starts, so the state page can tell whether this
    // result belongs to the image now stored.
    last.set = last.onImage = true;
    last.ok = f.progress >= 100;
    last.progress = f.progress;
    qStrCopyN(last.serial, sizeof last.serial, reinterpret_cast<const char *>(f.header + ZQB_SERIAL_AT),
              FIRM_TARGET_SERIAL_MAX);
    memcpy(last.message, f.message, sizeof last.message);
    last.message[sizeof last.message - 1] = 0;
}

// Gives the stored image back when req holds it in mode: it stays valid
// for the next request.
void releaseImage(HttpReq *req, uint32_t mode)
{
    FirmwareUpdateRecord &f = FirmwareUpdate;
    qLockGuard g(f.lock);
    // Makes a second call harmless: the body function releases the image when it finishes, and the
    // end hook then finds another owner or none. A request that has lost the image changes
    // nothing.
    if (f.owner == req && f.mode == mode) {
        if (mode == FIRM_MODE_FLASH) {
            keepLastFlashLocked();
            restoreFileSerialLocked();
        }
        f.state = FIRM_VALID_DEVICE;
        f.owner = nullptr;
    }
}

// flash.json: the query, then the programming log while req owns it.
int flashBody(HttpReq *req)
{
    FirmwareUpdateRecord &f = FirmwareUpdate;
    // firmFlashPage answers lists, states and refusals completely by itself. Only
    // FIRM_FLASH_STARTED means that it has opened the "logs" array and claimed the image for req.
    if (req->bodyLength == FIRST_CALL) {
        int rc = firmFlashPage(req);
        if (rc != FIRM_FLASH_STARTED)
            return rc;
        {
            qLockGuard g(f.lock);
            f.progress = 0;
            // The deadline starts as the time allowed for finding the device; firmStateJson
            // declares a timeout only when FIRM_FLASH_TIMEOUT_MS more have passed.
            f.deadline = uint32_t(qTickMs()) + FIRM_FIND_DEVICE_MS;
            f.state = FIRM_FLASHING;
        }
        req->bodyLength = PHASE_FLASHING;
    }
    if (req->bodyLength == PHASE_FLASHING) {
        {
            qLockGuard g(f.lock);
            // Checked again on each call, because the lock is not held between calls.
            if (f.owner != req || f.mode != FIRM_MODE_FLASH)
                return REQ_STEP_DONE;
        }
        // One step per call, made without the lock; 1 means there is more to do.
        if (programmer && programmer->step() == 1)
            return REQ_STEP_AGAIN;
        if (!programmer) {
            firmSetMessage("Firmware programming is not available on this hub");
            f.step = FLASH_DONE;
        }
        // Set before the last line is printed: if that finds no room, the next call tries the line
        // again without another programmer step.
        req->bodyLength = PHASE_CLOSING;
    }
    char message[2 * FIRM_MESSAGE_SIZE];
    uint16_t progress;
    {
        qLockGuard g(f.lock);
        firmJsonEscape(f.message, message, sizeof message);
        progress = f.progress;
    }
    // Closes the array and the object that firmFlashPage opened, with the final message as the
    // last log entry.
    if (ReqPrintf(req, "\"%s\"], \"progress\":%d}", static_cast<const char *>(message), progress) & REQ_NO_ROOM_BIT)
        return REQ_STEP_AGAIN;
    releaseImage(req, FIRM_MODE_FLASH);
    return REQ_STEP_DONE;
}

// Cleans up after a programming whose page did not finish. After a normal end releaseImage has
// already cleared the owner, and this returns early. The programmer's disconnect step runs while
// req still owns the image, so no other request can claim it meanwhile.
void flashEnd(HttpReq *req)
{
    FirmwareUpdateRecord &f = FirmwareUpdate;
    bool owned;
    {
        qLockGuard g(f.lock);
        owned = f.owner == req && f.mode == FIRM_MODE_FLASH && req->bodyLength >= PHASE_FLASHING;
    }
    if (!owned)
        return;
    if (f.step.load() != FLASH_DONE && programmer) {
        // The client went away: the device is left cleanly.
        f.step = FLASH_DISCONNECT;
        programmer->step();
    }
    f.step = FLASH_DONE;
    qLockGuard g(f.lock);
    // The lock was given up during the disconnect step, so the ownership is tested anew.
    if (f.owner == req) {
        if (req->bodyLength == PHASE_CLOSING && f.state == FIRM_FLASHING)
            f.state = FIRM_VALID_DEVICE; // the programming had ended: only the last line was lost
        // The result must be kept first, since it takes the device's serial from the header field
        // that the next call overwrites.
        keepLastFlashLocked();
        restoreFileSerialLocked();
        f.owner = nullptr;
    }
}

// firmware.zqb: the stored image read back.
int readBackBody(HttpReq *req)
{
    FirmwareUpdateRecord &f = FirmwareUpdate;
    if (req->bodyLength == FIRST_CALL) {
        qLockGuard g(f.lock);
        uint32_t s = f.state;
        if (s == FIRM_EMPTY || s == FIRM_INVALID)
            return REQ_STEP_DONE;
        if (s != FIRM_VALID_DEVICE)
            return REQ_STEP_AGAIN;
        // While locked, an upload is refused and the state page waits, so the image cannot change
        // under the reader.
        f.state = FIRM_LOCKED;
        f.mode = FIRM_MODE_READBACK;
        f.owner = req;
        req->resume = 0;
        req->bodyLength = PHASE_READBACK;
    }
    StrymHandle h = req->handle.load();
    // resume is the position in the image and survives between calls. An image of 1000 bytes goes
    // out as 15 pieces of 64 and one of 40.
    while (req->resume < f.imageSize) {
        if (flashBusy())
            return REQ_STEP_AGAIN;
        uint32_t left = f.imageSize - uint32_t(req->resume);
        uint16_t n = left < FIRM_PIECE ? uint16_t(left) : FIRM_PIECE;
        // The room is tested before the flash is read, so a piece is written whole or tried again
        // from the same position.
        if (StrymTxFree(h) < n)
            return REQ_STEP_AGAIN;
        uint8_t piece[FIRM_PIECE];
        if (firmFlashRead(uint32_t(req->resume), piece, n) < 0)
            break;
        StrymWrite(h, piece, n);
        req->resume += n;
    }
    releaseImage(req, FIRM_MODE_READBACK);
    return REQ_STEP_DONE;
}

// Frees the image when the client left in the middle; after a complete read-back it finds nothing
// to release.
void readBackEnd(HttpReq *req) { releaseImage(req, FIRM_MODE_READBACK); }

// ---------------------------------------------------------------- upload hooks

int uploadStart(HttpReq *req) { return firmUploadStart(req); }

// Turns the count from firmUploadReceive into the upload layer's result. 0xFFFF is its failure
// mark and must not be passed on as a byte count.
UploadTakeResult uploadTake(HttpReq *req, uint16_t avail, bool last, uint16_t *consumed)
{
    bool ended = false;
    uint16_t n = firmUploadReceive(req, avail, last, &ended);
    if (n == 0xFFFF) {
        *consumed = 0;
        return UPLOAD_TAKE_FAILED;
    }
    *consumed = n;
    return ended ? UPLOAD_TAKE_COMPLETE : UPLOAD_TAKE_MORE;
}

int uploadReport(HttpReq *req) { return firmStateJson(req, true); }

const UploadFirmware uploadHooks = {uploadStart, uploadTake, uploadReport, firmUploadEnd};

} // namespace

void firmSetProgrammer(const FirmProgrammer *p) { programmer = p; }

// Resets the record before the pages and hooks are registered, so the first request finds it
// complete. The lock is created only once; a repeated call keeps it.
void firmwareInit()
{
    FirmwareUpdateRecord &f = FirmwareUpdate;
    if (!f.lock)
        qLockCreate(&f.lock);
    f.state = FIRM_EMPTY;
    f.mode = 0;
    f.owner = nullptr;
    f.imageSize = 0;
    memset(f.header, 0, sizeof f.header);
    f.skipToolsCheck = QPROG_SKIP_TOOLS_CHECK;
    f.progress = 0;
    f.step = FLASH_DONE;
    f.deadline = 0;
    f.message[0] = 0;
    f.received = f.expected = 0;
    f.erasePage = 0;
    f.lastFlash = {};
    SpecialPageRegister(PAGE_FLASH, flashBody, flashEnd);
    SpecialPageRegister(PAGE_FIRMWARE, readBackBody, readBackEnd);
    UploadSetFirmware(&uploadHooks);
}

void firmSetMessage(const char *text)
{
    qLockGuard g(FirmwareUpdate.lock);
    setMessageLocked(text);
}

// One byte of size is held back for the closing zero. Returns the escaped length without it; with
// size 0 nothing is written.
uint32_t firmJsonEscape(const char *text, char *out, uint32_t size)
{
    if (size == 0)
        return 0;
    size_t n = qJsonEscape(out, 0, size - 1, text, strlen(text), QJS_ESC_LT);
    out[n] = 0;
    return uint32_t(n);
}

int firmUploadStart(HttpReq *req)
{
    FirmwareUpdateRecord &f = FirmwareUpdate;
    qLockGuard g(f.lock);
    uint32_t s = f.state;
    // Only a state in which nobody uses the image allows a new one; the stored image is given up
    // from here on.
    if (s != FIRM_EMPTY && s != FIRM_VALID_DEVICE && s != FIRM_INVALID) {
        LogStr("fw busy\n");
        return -1;
    }
    // Tested before anything is changed, so the repeated call starts from the same state.
    if (flashBusy())
        return REQ_STEP_AGAIN;
    f.state = FIRM_UPLOADING;
    f.imageSize = 0;
    f.owner = req;
    Flash_erase(0);
    f.message[0] = 0;
    // Page 0 onward is erased by the call above. firmUploadReceive erases the rest block by block
    // from this page before it takes any data.
    f.erasePage = FIRM_FIRST_ERASE_PAGES;
    f.received = 0;
    // Twice the largest image is a goal that imageSize cannot reach, so the image does not count
    // as complete before its header is known, and progress stays at 50 or below until then.
    f.expected = 2 * FIRM_IMAGE_MAX;
    f.progress = 0;
    f.lastFlash.onImage = false;
    return REQ_STEP_DONE;
}

// Takes up to avail bytes from the request's stream and returns how many. 0 can mean that the
// flash is busy or being erased, with the bytes still waiting in the stream; 0xFFFF means that the
// upload failed and has been ended.
uint16_t firmUploadReceive(HttpReq *req, uint16_t avail, bool last, bool *ended)
{
    FirmwareUpdateRecord &f = FirmwareUpdate;
    *ended = false;
    if (flashBusy())
        return 0;
    // One erase per call, and the data waits until all are started. 0 can mark the end because the
    // block at page 0 was already erased by firmUploadStart.
    if (f.erasePage != 0) {
        Flash_erase(f.erasePage);
        f.erasePage = uint16_t(f.erasePage + FIRM_FIRST_ERASE_PAGES);
        if (f.erasePage >= FIRM_ERASE_END_PAGE)
            f.erasePage = 0;
        return 0;
    }
    StrymHandle h = req->handle.load();
    // Bytes that cannot belong to the image land here: after a failure, beyond the size limit, or
    // after the image was complete. With avail 0 nothing is marked as failed, so a complete image
    // stays valid when the end arrives separately.
    if (f.state != FIRM_UPLOADING || f.imageSize == FIRM_IMAGE_FAILED ||
        uint64_t(f.imageSize) + avail > FIRM_IMAGE_MAX) {
        if (f.imageSize != FIRM_IMAGE_FAILED && avail > 0) {
            // This mark makes firmUploadEnd turn even an image already found valid into
            // FIRM_INVALID.
            f.imageSize = FIRM_IMAGE_FAILED;
            qLockGuard g(f.lock);
            if (f.state == FIRM_UPLOADING)
                setMessageLocked("Firmware too large");
            else if (f.state == FIRM_VALID_DEVICE)
                // More bytes than the header declares.
                QERR_AT(QERR_BAD_ARGUMENT, f.message, "Incorrect file size or corrupt file", TAG);
        }
        // Read and thrown away, so that the rest of the request body drains.
        uint16_t dropped = StrymRead(h, nullptr, avail);
        if (last) {
            firmUploadEnd(req);
            *ended = true;
        }
        return dropped;
    }
    uint16_t done = 0;
    while (done < avail) {
        uint16_t n = uint16_t(avail - done) < FIRM_PIECE ? uint16_t(avail - done) : FIRM_PIECE;
        bool pad = false;
        // The flash takes whole words. With 65 bytes available, 64 are taken and 1 is left: it is
        // padded if it is the last of the file, else it stays in the stream for the next call.
        if (n & 1) {
            if (n > 1)
                n--;
            else if (last)
                pad = true;
            else
                break; // a single odd byte waits for its partner
        }
        uint8_t piece[FIRM_PIECE];
        n = StrymRead(h, piece, n);
        done = uint16_t(done + n);
        uint16_t rc = firmUploadParse(piece, n, pad);
        // Runs once, when the stored bytes reach the declared size, and moves the state on from
        // FIRM_UPLOADING.
        if (rc == 0 && f.imageSize > ZQB_HEADER_MAX && f.imageSize == f.expected)
            checkStoredImage();
        if (rc != 0) {
            LogPrintf("FUP: %04X\n", unsigned(rc));
            // The message was set by the parser, so firmUploadEnd keeps it and only sets the state
            // to invalid.
            f.imageSize = FIRM_IMAGE_FAILED;
            firmUploadEnd(req);
            return 0xFFFF;
        }
        if (f.state != FIRM_UPLOADING)
            break; // checked: what follows is too much
    }
    // Bytes left behind by the loop hold the end back: the next call takes them and finishes the
    // upload there.
    if (last && done == avail) {
        firmUploadEnd(req);
        *ended = true;
    }
    return done;
}

// Settles the result and gives the image up. A state still at FIRM_UPLOADING means that the image
// never became complete, which counts as truncated unless a message already tells more. The owner
// test makes a repeated call do nothing.
void firmUploadEnd(HttpReq *req)
{
    FirmwareUpdateRecord &f = FirmwareUpdate;
    qLockGuard g(f.lock);
    if (f.owner != req)
        return;
    if (f.state == FIRM_UPLOADING) {
        if (!f.message[0])
            setMessageLocked("Truncated firmware");
        f.state = FIRM_INVALID;
    } else if (f.imageSize == FIRM_IMAGE_FAILED && f.state == FIRM_VALID_DEVICE) {
        f.state = FIRM_INVALID;
    }
    if (f.state == FIRM_INVALID)
        LogPrintf("FIRM: %s\n", f.message);
    f.owner = nullptr;
}

namespace {

// The last programming as the state page's member "lastFlash" (with its
// leading comma), or "" before the first one (under the lock).
void lastFlashJson(char *out, size_t size)
{
    const auto &last = FirmwareUpdate.lastFlash;
    // Leaves out untouched, so the caller's buffer must already hold an empty string.
    if (!last.set)
        return;
    char serial[4 * FIRM_TARGET_SERIAL_MAX + 4], message[2 * FIRM_MESSAGE_SIZE];
    firmJsonEscape(last.serial, serial, sizeof serial);
    firmJsonEscape(last.message, message, sizeof message);
    snprintf(out, size,
             ",\"lastFlash\":{\"serial\":\"%s\",\"ok\":%s,\"thisImage\":%s,\"progress\":%u,\"message\":\"%s\"}", serial,
             last.ok ? "true" : "false", last.onImage ? "true" : "false", unsigned(last.progress), message);
}

} // namespace

int firmStateJson(HttpReq *req, bool html)
{
    FirmwareUpdateRecord &f = FirmwareUpdate;
    qLockGuard g(f.lock);
    uint32_t s = f.state;
    // A read-back runs; the answer waits until the image is released.
    if (s == FIRM_LOCKED)
        return REQ_STEP_AGAIN;
    // The difference is negative until the deadline is reached. The timeout takes effect only when
    // a state request comes by here.
    if (s == FIRM_FLASHING && sinceMs(f.deadline) >= int32_t(FIRM_FLASH_TIMEOUT_MS)) {
        setMessageLocked("flash timeout");
        LogPrintf("%s\n", f.message);
        f.state = s = FIRM_INVALID;
    }
    const char *name = "invalid";
    const char *message = f.message;
    char firmware[4 * ZQB_SERIAL_SIZE] = "", product[4 * ZQB_PRODUCT_SIZE] = "";
    int32_t size = 0;
    uint16_t progress = 0;
    switch (s) {
    case FIRM_EMPTY:
        name = "empty";
        message = "No firmware uploaded";
        break;
    case FIRM_UPLOADING:
        name = "uploading";
        message = "Upload in progress";
        progress = f.progress;
        break;
    case FIRM_VALID_DEVICE: {
        // The product name is read from the flash, which must not be busy for that.
        if (flashBusy())
            return REQ_STEP_AGAIN;
        uint8_t header[ZQB_HEADER_MAX];
        firmFlashRead(0, header, ZQB_HEADER_MAX);
        char text[ZQB_PRODUCT_SIZE + 1];
        zqbField(f.header, ZQB_SERIAL_AT, ZQB_SERIAL_SIZE, text, sizeof text);
        firmJsonEscape(text, firmware, sizeof firmware);
        zqbField(header, ZQB_PRODUCT_AT, ZQB_PRODUCT_SIZE, text, sizeof text);
        firmJsonEscape(text, product, sizeof product);
        name = "valid";
        size = int32_t(f.imageSize);
        message = "ok";
        // A failed programming of this image stopped short of 100: 100
        // would read as a device flashed.
        progress = f.lastFlash.onImage && !f.lastFlash.ok ? f.lastFlash.progress : 100;
        break;
    }
    case FIRM_FLASHING:
        name = "flashing";
        message = "Flash in progress";
        progress = f.progress;
        break;
    default:
        break;
    }
    const char *fw = firmware, *pr = product;
    // Sized from lastFlashJson's own text plus its two escaped strings, so a change to that format
    // must be made here as well.
    char last
        [sizeof ",\"lastFlash\":{\"serial\":\"\",\"ok\":false,\"thisImage\":false,\"progress\":100,\"message\":\"\"}" +
         4 * FIRM_TARGET_SERIAL_MAX + 4 + 2 * FIRM_MESSAGE_SIZE] = "";
    lastFlashJson(last, sizeof last);
    uint16_t rc;
    // The html form is the upload's report: it calls done() in the parent window and carries
    // neither progress nor lastFlash.
    if (html)
        rc = ReqPrintf(req,
                       "<HTML><SCRIPT>window.parent.done({\"state\":\"%s\",\"firmware\":\"%s\",\"size\":%D,"
                       "\"product\":\"%s\",\"message\":\"%q\"});</SCRIPT></HTML>",
                       name, fw, size, pr, message);
    else
        rc = ReqPrintf(req,
                       "{\"state\":\"%s\",\"firmware\":\"%s\",\"size\":%D,\"product\":\"%s\",\"message\":\"%q\","
                       "\"progress\":%d%s}",
                       name, fw, size, pr, message, progress, static_cast<const char *>(last));
    return (rc & REQ_NO_ROOM_BIT) ? REQ_STEP_AGAIN : REQ_STEP_DONE;
}

// Handles the first call of flash.json. "list" and "state" are answered without a claim; any other
// action asks for programming, which needs a valid image that nobody holds. The lock is kept from
// the state test to the claim, so two requests cannot both get the image.
int firmFlashPage(HttpReq *req)
{
    const char *action = SpecialPageFlashAction(req);
    if (!action)
        return REQ_STEP_DONE;
    if (strcmp(action, "list") == 0)
        return firmBootloaderList(req);
    if (strcmp(action, "state") == 0)
        return firmStateJson(req, false);
    FirmwareUpdateRecord &f = FirmwareUpdate;
    qLockGuard g(f.lock);
    switch (f.state.load()) {
    case FIRM_EMPTY:
        return ReqPutOrWait(req, "{\"logs\":[\"No firmware uploaded\"]}");
    case FIRM_INVALID:
        return ReqPutOrWait(req, "{\"logs\":[\"Invalid firmware image\"]}");
    case FIRM_VALID_DEVICE:
        break;
    default:
        return REQ_STEP_AGAIN; // an upload, read-back or programming runs: wait for it
    }
    // Sent before the claim: if there is no room, nothing has changed and the request simply tries
    // again.
    if (ReqPutOrWait(req, "{\"logs\":[") != REQ_STEP_DONE)
        return REQ_STEP_AGAIN;
    f.mode = FIRM_MODE_FLASH;
    f.owner = req;
    f.step = FLASH_FIND_DEV;
    // The file's own serial is saved, and the field then carries the target device's serial until
    // restoreFileSerialLocked. Only the copy in the record changes, not the image in the flash.
    memcpy(f.fileSerial, f.header + ZQB_SERIAL_AT, ZQB_SERIAL_SIZE);
    memset(f.header + ZQB_SERIAL_AT, 0, ZQB_SERIAL_SIZE);
    strncpy(reinterpret_cast<char *>(f.header + ZQB_SERIAL_AT), flashSerial(req), FIRM_TARGET_SERIAL_MAX);
    return FIRM_FLASH_STARTED;
}

int firmBootloaderList(HttpReq *req)
{
    char err[Q_ERRMSG_SIZE];
    qApiContext *ctx = qApiCtx.load();
    if (!ctx) {
        // The error text itself becomes the page's answer.
        QERR_AT(QERR_NOT_STARTED, err, "API not initialized", "qapi");
        return ReqPutOrWait(req, err);
    }
    if (!(ctx->detectFlags.load() & Q_DETECT_USB)) {
        QERR_AT(QERR_BAD_ARGUMENT, err, "You must init the qAPI with Q_DETECT_USB flag", "qapi");
        return ReqPutOrWait(req, err);
    }
    qHidInterface *list = nullptr;
    int n = 0;
    if (qHidListInterfaces(&list, &n, err) < 0)
        return ReqPutOrWait(req, err);
    int count = 0;
    char kept[FIRM_LIST_MAX][3 * FIRM_TARGET_SERIAL_MAX + 8];
    for (int i = 0; i < n; i++) {
        if (list[i].product > Q_USB_BOOTLOADER_PID_MAX)
            continue;
        // Serials beyond FIRM_LIST_MAX are not kept but still counted, so "total" can be larger
        // than the list.
        if (count < FIRM_LIST_MAX) {
            char serial[FIRM_TARGET_SERIAL_MAX + 1];
            qStrCopyN(serial, sizeof serial, list[i].serial, FIRM_TARGET_SERIAL_MAX);
            firmJsonEscape(serial, kept[count], sizeof kept[count]);
        }
        count++;
    }
    qHidFreeInterfaces(list);
    // Room is asked for in advance: 2 devices need 46 + 24 bytes plus 12 for each of the
    // FIRM_LIST_MAX places. If it is missing, the next call lists the devices afresh.
    if (StrymTxFree(req->handle.load()) <
        uint32_t(count) * LIST_ROOM_PER_SERIAL + LIST_ROOM_BASE + 2 * 6 * FIRM_LIST_MAX)
        return REQ_STEP_AGAIN;
    char body[64 + FIRM_LIST_MAX * sizeof kept[0]];
    int len = snprintf(body, sizeof body, "{\"total\":%d, \"list\":[", count);
    int shown = count < FIRM_LIST_MAX ? count : FIRM_LIST_MAX;
    // Goes from the last kept serial to the first; each is followed by a comma except the final
    // one, which gets a space.
    for (int i = shown - 1; i >= 0; i--)
        len += snprintf(body + len, sizeof body - size_t(len), "\"%s\"%c", kept[i], i > 0 ? ',' : ' ');
    snprintf(body + len, sizeof body - size_t(len), "]}");
    return ReqPutOrWait(req, body);
}

int firmFlashRead(uint32_t offset, void *buf, uint32_t len)
{
    // The sum is made in 64 bits, so a large offset cannot wrap around and pass.
    if (uint64_t(offset) + len > FLASH_SIZE)
        return -1;
    Flash_clearStaleBusy();
    uint8_t *out = static_cast<uint8_t *>(buf);
    // Whole words, in runs that stay inside a page.
    uint32_t pos = offset & ~1u, end = offset + len;
    // Offset 3 with len 4 reads the words covering bytes 2 to 7 and copies only bytes 3 to 6, so
    // callers may ask for odd positions and lengths.
    while (pos < end) {
        uint32_t page = pos / FLASH_PAGE_SIZE, inPage = pos % FLASH_PAGE_SIZE;
        uint32_t runEnd = (page + 1) * FLASH_PAGE_SIZE;
        // The last run ends at the request's end, rounded up to a whole word, instead of at the
        // page border.
        if (runEnd > ((end + 1) & ~1u))
            runEnd = (end + 1) & ~1u;
        uint8_t words[FLASH_PAGE_SIZE];
        uint32_t bytes = runEnd - pos;
        if (Flash_read(uint16_t(page), uint16_t(inPage), words, bytes / 2) < 0)
            return -1;
        for (uint32_t i = 0; i < bytes; i++) {
            uint32_t at = pos + i;
            if (at >= offset && at < end)
                out[at - offset] = words[i];
        }
        pos = runEnd;
    }
    return 0;
}
