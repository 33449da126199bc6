#include "host/qprog.h"

#include "httpsupport/format.h"
#include "oslib/qflash.h"
#include "qapi/qbytes.h"
#include "qapi/qutil.h"
#include "qfirmupd/firmupd.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char TAG[] = "qprog";

const char *const STEP_NAMES[] = {"FLASH_FIND_DEV",   "FLASH_CONNECT",
                                  "FLASH_GET_INFO",   "FLASH_VALIDATE_ZQB",
                                  "FLASH_ERASE",      "FLASH_WAIT_ERASE",
                                  "FLASH_DOFLASH",    "FLASH_GET_INFO_BFOR_REBOOT",
                                  "FLASH_REBOOT",     "FLASH_REBOOT_VALIDATE",
                                  "FLASH_AUTOFLASH",  "FLASH_SUCCEEDED",
                                  "FLASH_DISCONNECT", "FLASH_DONE"};

// Where a zone stands in DOFLASH. The older bootloader goes NEXT,
// PROGRAM, AWAIT_REPLY (its block acknowledgement); the newer one NEXT,
// PROGRAM, VERIFY_REQUEST, AWAIT_REPLY (the read-back of the page).
enum ZoneState : uint32_t {
    ZONE_NEXT = 0,           // read the next zone's header, or end programming
    ZONE_PROGRAM = 1,        // send program packets
    ZONE_VERIFY_REQUEST = 2, // newer: ask for the page just written
    ZONE_AWAIT_REPLY = 3,    // older: the block's acknowledgement; newer: verify replies
};

// Progress (0-100) by phase: the bootloader found 2, the image checked 3,
// the newer erase 3-21 (by erased pages), programming up to 96 (by the
// image's read position: the older bootloader 4-96, the newer one, whose
// erase took the part below, 20-96), the reboot 95, the device gone from
// its bootloader 98, done 100. The image size bounds the read position,
// so a phase never passes its top.
constexpr uint16_t PROGRESS_FOUND = 2;
constexpr uint16_t PROGRESS_CHECKED = 3;
constexpr uint16_t PROGRESS_ERASE_SPAN = 18;
constexpr uint16_t PROGRESS_OLDER_BASE = 4, PROGRESS_OLDER_SPAN = 92;
constexpr uint16_t PROGRESS_NEWER_BASE = 20, PROGRESS_NEWER_SPAN = 76;
constexpr uint16_t PROGRESS_REBOOT = 95;
constexpr uint16_t PROGRESS_LEFT_BOOTLOADER = 98;
constexpr uint16_t PROGRESS_DONE = 100;

// The older bootloader's erase is not confirmed: the wait is the erase-time
// base of its GetInfo reply, 32 units a millisecond, and a margin
// (OLDER_ERASE_MARGIN_MS), since nothing tells when the erase has ended.
constexpr uint32_t OLDER_ERASE_BASE_UNITS_PER_MS = 32;
// An older instruction word is 24 bits, stored as 3 bytes in the image.
constexpr uint32_t BOOT_OLDER_INSTRUCTION_BYTES = 3;

// The web programmer's working state (main thread only).
struct WebProgrammer {
    qprogDevice dev;
    bool ioStarted;
    int subStep;
    uint64_t deadline;
    uint64_t timer;
    bool timerSet;
    uint64_t lastWaitLog;
    uint32_t readPos;
    ZoneState zoneState;
    uint16_t zoneCounter;
    uint16_t romZones, flashZones;
    uint32_t zoneAddress, zoneLength, zoneEnd;
    uint32_t remaining;                     // older: instructions; newer: bytes of the zone left
    uint32_t sent;                          // newer: bytes of the block sent; older: instructions of the block
    qprogReadBack readBack;                 // newer: the block's read-back
    uint8_t blockBytes[BOOT_PAGE_SIZE_MAX]; // newer: the block as the image has it
    uint8_t lastWords;                      // newer: words of the last program packet
    uint16_t erasePage;
    uint64_t quietUntil;    // GetInfo: the device counts as quiet from then on
    uint32_t staleDropped;  // GetInfo: packets that did not answer it
    bool answeredOtherwise; // GetInfo: a reply of another type came after the request
};

WebProgrammer web;

const FirmProgrammer webProgrammer = {qprogFlashStep};

void setDeadline(uint32_t ms)
{
    web.deadline = qTickMs() + ms;
    FirmwareUpdate.deadline = uint32_t(web.deadline);
}
bool pastDeadline() { return qTickMs() >= web.deadline; }

// The message and a line of the client's answer.
void qprogLog(const char *text)
{
    FirmwareUpdateRecord &f = FirmwareUpdate;
    qLockGuard g(f.lock);
    snprintf(f.message, FIRM_MESSAGE_SIZE, "%s", text);
    if (f.owner) {
        char line[2 * FIRM_MESSAGE_SIZE];
        firmJsonEscape(text, line, sizeof line);
        ReqPrintf(f.owner, "\"%s\",", static_cast<const char *>(line));
        StrymFlush(f.owner->handle.load());
    }
}

void setStep(int32_t step) { FirmwareUpdate.step = step; }

int sendCommand(uint8_t type, int32_t next)
{
    qBootPacket p{};
    p.data[0] = uint8_t(type << 5);
    if (qprogSend(&web.dev.hid, &p, nullptr) != 0)
        return -1;
    setStep(next);
    return 1;
}

int recvReply(qBootPacket *p) { return qprogRecvWithin(&web.dev.hid, p, RECV_POLL_MS, nullptr); }

// The target serial of the flash request (the header copy's serial).
const char *targetSerial() { return reinterpret_cast<const char *>(FirmwareUpdate.header + ZQB_SERIAL_AT); }

// True when a bootloader interface of the target serial is present
// (copied into dev when given).
bool findBootloader(qprogDevice *dev)
{
    return qprogFindBootloader(targetSerial(), dev ? &dev->hid : nullptr, nullptr) == 1;
}

// GetInfo in sub-steps. A session's first one resynchronises with the
// bootloader: a device left by a host that went away mid-exchange (killed,
// say) still sends what that host asked for, the rest of a page's verify
// replies or a block's acknowledgement, and none of it answers our
// request. So the first GetInfo waits until the device has been quiet for
// a moment and passes over replies that are not GetInfo answers.
enum GetInfoSubStep { GI_START = 0, GI_DRAIN, GI_SEND, GI_WAIT };

// Drops what the device has sent so far: true once it has been quiet for
// BOOT_RESYNC_QUIET_MS (or the GetInfo deadline has come).
bool drainStale()
{
    qBootPacket p{};
    uint64_t now = qTickMs();
    while (qprogRecvWithin(&web.dev.hid, &p, 0, nullptr) == 0) {
        web.staleDropped++;
        web.quietUntil = now + BOOT_RESYNC_QUIET_MS;
    }
    return now >= web.quietUntil || pastDeadline();
}

int getInfo(bool resync)
{
    qBootPacket p{};
    switch (web.subStep) {
    case GI_START:
        setDeadline(GETINFO_WAIT_MS);
        web.staleDropped = 0;
        web.answeredOtherwise = false;
        web.quietUntil = qTickMs() + BOOT_RESYNC_QUIET_MS;
        web.subStep = resync ? GI_DRAIN : GI_SEND;
        return 0;
    case GI_DRAIN:
        if (!drainStale())
            return 0;
        web.subStep = GI_SEND;
        [[fallthrough]];
    case GI_SEND:
        p.data[0] = BOOT_GETINFO << 5;
        if (qprogSend(&web.dev.hid, &p, nullptr) != 0) {
            if (!pastDeadline())
                return 0;
            firmSetMessage("Cannot send GetInfo");
            return -1;
        }
        setDeadline(GETINFO_WAIT_MS);
        web.subStep = GI_WAIT;
        [[fallthrough]];
    default:
        if (recvReply(&p) != 0) {
            if (!pastDeadline())
                return 0;
            // A device that only ever said something else did answer, wrongly.
            firmSetMessage(web.answeredOtherwise ? "Invalid prog pkt" : "Cannot recv GetInfo");
            return -1;
        }
        if (resync && !qprogIsInfoReply(&p)) {
            web.staleDropped++; // one a turn: the server keeps serving meanwhile
            web.answeredOtherwise = true;
            if (!pastDeadline())
                return 0;
            firmSetMessage("Invalid prog pkt");
            return -1;
        }
        if (web.staleDropped)
            dbglogf(TAG, __LINE__, "drop %d stale pkt before GetInfo\n", int(web.staleDropped));
        if (qprogDecodeInfo(&p, BootCpuOrder::AsStored, &web.dev.info) < 0) {
            firmSetMessage("Invalid prog pkt");
            return -1;
        }
        qprogLog("Device info retrieved");
        web.subStep = 0;
        return 1;
    }
}

uint32_t imageSize() { return FirmwareUpdate.imageSize ? FirmwareUpdate.imageSize : 1; }

int readZoneHeader()
{
    uint8_t head[ZQB_ZONE_HEAD];
    if (firmFlashRead(web.readPos, head, ZQB_ZONE_HEAD) < 0)
        return -1;
    web.zoneAddress = le32(head);
    web.zoneLength = le32(head + 4);
    web.readPos += ZQB_ZONE_HEAD;
    web.zoneEnd = web.readPos + web.zoneLength;
    return 0;
}

int validate()
{
    uint8_t header[ZQB_HEADER_MAX];
    char err[Q_ERRMSG_SIZE] = "";
    uint32_t size = FirmwareUpdate.imageSize;
    firmFlashRead(0, header, ZQB_HEADER_MAX);
    uint32_t cpu = web.dev.info.cpuId;
    int rc = qprogMatchDevice(header, size, targetSerial(), FirmwareUpdate.skipToolsCheck & 1u, &cpu, err);
    ZqbZone zones[ZQB_ZONES_MAX];
    int count = 0;
    if (rc == 0)
        rc = zqbWalkZones(
            header, size, [](void *, uint32_t o, void *b, uint32_t l) { return firmFlashRead(o, b, l); }, nullptr,
            zones, &count, err);
    for (int i = 0; rc == 0 && i < count; i++)
        rc = qprogCheckZone(&web.dev.info, zones[i].rom, zones[i].address, zones[i].length, err, TAG);
    if (rc < 0) {
        firmSetMessage(err);
        return -1;
    }
    ZqbLayout layout;
    zqbLayout(header, &layout);
    web.readPos = layout.headerSize;
    web.romZones = uint16_t(layout.romZones);
    web.flashZones = uint16_t(layout.flashZones);
    web.zoneCounter = 0;
    FirmwareUpdate.progress = PROGRESS_CHECKED;
    web.erasePage = web.dev.info.romBasePage;
    return 0;
}

// Progress along a programming phase, by the image's read position.
uint16_t programProgress(uint16_t base, uint16_t span)
{
    return uint16_t(uint64_t(web.readPos) * span / imageSize() + base);
}

// ---- older bootloader

// Instructions in the next program packet: never past the block's end, as
// the bootloader acknowledges each block and every packet names the block
// it fills (a block of 32 goes as 20 + 12).
uint32_t olderPacketCount(uint32_t remaining, uint32_t sentInBlock, uint32_t blockSize)
{
    uint32_t n = remaining < BOOT_OLDER_PER_PACKET ? remaining : BOOT_OLDER_PER_PACKET;
    uint32_t room = blockSize > sentInBlock ? blockSize - sentInBlock : 0;
    return n < room ? n : room;
}

// ZONE_NEXT: the next zone, or the GetInfo before the reboot once every
// zone is written.
int olderNextZone()
{
    const qBootInfo &info = web.dev.info;
    if (web.zoneCounter == web.romZones + web.flashZones) {
        setStep(FLASH_GET_INFO_BFOR_REBOOT);
        web.subStep = 0;
        return 0;
    }
    if (readZoneHeader() < 0)
        return -1;
    qprogLog("Flash zone");
    // An instruction spans two addresses and the bootloader takes whole
    // blocks: a zone must begin on one.
    if (info.blockSize == 0 || web.zoneAddress % (2 * info.blockSize) != 0) {
        firmSetMessage("ProgAlign");
        return -1;
    }
    web.sent = 0;
    web.remaining = web.zoneLength / BOOT_OLDER_INSTRUCTION_BYTES;
    if (web.remaining < info.blockSize) {
        firmSetMessage("ProgSmall");
        return -1;
    }
    web.zoneState = ZONE_PROGRAM;
    return 0;
}

// ZONE_PROGRAM: one program packet; a full block (or the zone's last one)
// then waits for its acknowledgement.
int olderProgramPacket()
{
    const qBootInfo &info = web.dev.info;
    qBootPacket p{};
    char err[Q_ERRMSG_SIZE] = "";
    uint32_t n = olderPacketCount(web.remaining, web.sent, info.blockSize);
    uint32_t bytes = BOOT_OLDER_INSTRUCTION_BYTES * n;
    qprogOlderProgramHead(n, web.zoneAddress, &p);
    if (firmFlashRead(web.readPos, p.data + 4, bytes) < 0)
        return -1;
    if (qprogSend(&web.dev.hid, &p, err) != 0) {
        char text[Q_ERRMSG_SIZE + 16];
        snprintf(text, sizeof text, "%s (%s)", "ProgPkt", err);
        firmSetMessage(text);
        return -1;
    }
    web.readPos += bytes;
    web.remaining -= n;
    web.sent += n;
    FirmwareUpdate.progress = programProgress(PROGRESS_OLDER_BASE, PROGRESS_OLDER_SPAN);
    if (web.sent == info.blockSize || web.remaining == 0) {
        web.zoneState = ZONE_AWAIT_REPLY;
        setDeadline(REPLY_WAIT_MS);
    }
    return 0;
}

// ZONE_AWAIT_REPLY: the acknowledgement names where the next block goes.
int olderAwaitAck()
{
    qBootPacket p{};
    if (recvReply(&p) != 0) {
        if (!pastDeadline())
            return 0;
        firmSetMessage("ProgPkt (Timeout)");
        return -1;
    }
    if ((p.data[0] >> 5) != BOOT_PROGRAM) {
        firmSetMessage("ProgReply");
        return -1;
    }
    web.zoneAddress = (uint32_t(p.data[1]) << 16) | le16(p.data + 2);
    web.sent = 0;
    if (web.remaining == 0) {
        web.readPos = web.zoneEnd; // a length that is no multiple of 3 keeps the next zone in place
        web.zoneCounter++;
        web.zoneState = ZONE_NEXT;
    } else {
        web.zoneState = ZONE_PROGRAM;
    }
    return 0;
}

int programOld()
{
    switch (web.zoneState) {
    case ZONE_NEXT:
        return olderNextZone();
    case ZONE_PROGRAM:
        return olderProgramPacket();
    default:
        return olderAwaitAck();
    }
}

// ---- newer bootloader

bool romPartAboveFlashArea()
{
    const qBootInfo &info = web.dev.info;
    return web.zoneCounter < web.romZones && web.zoneAddress >= uint32_t(info.flashBasePage) * info.pageSize;
}

void nextZone()
{
    web.readPos = web.zoneEnd;
    web.zoneCounter++;
    web.zoneState = ZONE_NEXT;
}

// ZONE_NEXT: the next zone, mapped into the device's memory, or the
// reboot-and-run once every zone is written.
int newerNextZone()
{
    const qBootInfo &info = web.dev.info;
    if (web.zoneCounter == web.romZones + web.flashZones) {
        setStep(FLASH_AUTOFLASH);
        return 0;
    }
    uint32_t at = web.readPos;
    if (readZoneHeader() < 0)
        return -1;
    web.zoneAddress = qprogMapNewer(&info, web.zoneCounter < web.romZones, web.zoneAddress);
    char text[96];
    snprintf(text, sizeof text, "Flash zone %d:%x : %x(%x)", int(web.zoneCounter), at, web.zoneAddress, web.zoneLength);
    qprogLog(text);
    // Whole words, and the page-address form carries 4-byte units.
    if (web.zoneAddress % 4 != 0 || web.zoneLength % 2 != 0) {
        dbglogf(TAG, __LINE__, "Prog block not on a word boundary (%d+%d)\n", int(web.zoneAddress),
                int(web.zoneLength));
        firmSetMessage("Prog block not on a word boundary");
        return -1;
    }
    web.remaining = web.zoneLength;
    web.sent = 0;
    if (web.remaining)
        web.zoneState = ZONE_PROGRAM;
    else
        nextZone();
    return 0;
}

// ZONE_PROGRAM: one piece of the page being written; at the page's end
// (or the zone's) the page is read back. The read position goes back to
// the page's start, for the comparison.
int newerProgramPiece()
{
    const qBootInfo &info = web.dev.info;
    if (romPartAboveFlashArea()) {
        nextZone();
        return 0;
    }
    uint32_t address = web.zoneAddress + web.sent;
    uint32_t toPageEnd = info.pageSize - address % info.pageSize;
    uint32_t bytes = BOOT_NEWER_PIECE;
    if (bytes > toPageEnd)
        bytes = toPageEnd;
    if (bytes > web.remaining - web.sent)
        bytes = web.remaining - web.sent;
    qBootPacket p{};
    web.lastWords = uint8_t((bytes + 1) / 2);
    p.data[0] = uint8_t((BOOT_PROGRAM << 5) | web.lastWords);
    qprogEncodeAddress(address, info.pageSize, p.data + 1);
    if (firmFlashRead(web.readPos, p.data + 4, bytes) < 0)
        return -1;
    if (qprogSend(&web.dev.hid, &p, nullptr) != 0) {
        dbglogf(TAG, __LINE__, "Unable to send prog pkt\n");
        firmSetMessage("Unable to send prog pkt");
        return -1;
    }
    web.readPos += bytes;
    web.sent += bytes;
    if (bytes == toPageEnd || web.sent == web.remaining) {
        web.readPos -= web.sent;
        web.zoneState = ZONE_VERIFY_REQUEST;
    }
    return 0;
}

// ZONE_VERIFY_REQUEST: asks for the block just written; the bootloader
// answers with replies up to the end of its page.
int newerVerifyRequest()
{
    const qBootInfo &info = web.dev.info;
    qBootPacket p{};
    p.data[0] = uint8_t((BOOT_VERIFY << 5) | web.lastWords);
    qprogEncodeAddress(web.zoneAddress, info.pageSize, p.data + 1);
    if (qprogSend(&web.dev.hid, &p, nullptr) != 0) {
        dbglogf(TAG, __LINE__, "Unable to send verif pkt\n");
        firmSetMessage("Unable to send verif pkt");
        return -1;
    }
    if (firmFlashRead(web.readPos, web.blockBytes, web.sent) < 0)
        return -1;
    qprogReadBackStart(&web.readBack, web.zoneAddress, web.sent, info.pageSize, web.blockBytes);
    web.zoneState = ZONE_AWAIT_REPLY;
    setDeadline(REPLY_WAIT_MS);
    return 0;
}

void verifyFailedAt(uint32_t address)
{
    dbglogf(TAG, __LINE__, "Flash verification failed at %x (%x:%x)\n", address, address / web.dev.info.pageSize,
            address);
    firmSetMessage("Flash verification failed");
}

// The block is written and read back whole: on with the zone's rest, or
// the next zone.
void newerBlockDone()
{
    web.readPos += web.sent;
    FirmwareUpdate.progress = programProgress(PROGRESS_NEWER_BASE, PROGRESS_NEWER_SPAN);
    web.zoneAddress += web.sent;
    web.remaining -= web.sent;
    web.sent = 0;
    if (web.remaining == 0 || romPartAboveFlashArea())
        nextZone();
    else
        web.zoneState = ZONE_PROGRAM;
}

// ZONE_AWAIT_REPLY: one verify reply; the block is done with the reply
// that reaches its page's end, provided every byte of it was read back.
int newerVerifyReply()
{
    qBootPacket p{};
    if (recvReply(&p) != 0) {
        if (!pastDeadline())
            return 0;
        firmSetMessage("Device did not respond to verif pkt");
        return -1;
    }
    uint32_t failedAt = 0;
    switch (qprogReadBackReply(&web.readBack, &p, web.dev.info.pageSize, &failedAt)) {
    case READBACK_NOT_VERIFY:
        dbglogf(TAG, __LINE__, "Invalid verif pkt\n");
        firmSetMessage("Invalid verif pkt");
        return -1;
    case READBACK_DIFFERS:
        verifyFailedAt(failedAt);
        return -1;
    case READBACK_WHOLE:
        newerBlockDone();
        return 0;
    default:
        return 0;
    }
}

int programNew()
{
    switch (web.zoneState) {
    case ZONE_NEXT:
        return newerNextZone();
    case ZONE_PROGRAM:
        return newerProgramPiece();
    case ZONE_VERIFY_REQUEST:
        return newerVerifyRequest();
    default:
        return newerVerifyReply();
    }
}

void stopDevice()
{
    if (web.ioStarted)
        qHidStopIO(&web.dev.hid);
    web.ioStarted = false;
}

// ---- the steps: each answers qprogFlashStep's result (1 going on, 0
// ended) and moves FirmwareUpdate.step on

int stepConnect()
{
    if (qHidStartIO(&web.dev.hid, nullptr) != 0) {
        firmSetMessage("Unable to open connection to the device");
        return 0;
    }
    web.ioStarted = true;
    qprogLog("Device connected");
    setStep(FLASH_GET_INFO);
    web.subStep = 0;
    return 1;
}

int stepFindDevice()
{
    FirmwareUpdateRecord &f = FirmwareUpdate;
    uint64_t now = qTickMs();
    // Said once a second while waiting, not on every turn.
    if (web.lastWaitLog == 0 || now - web.lastWaitLog >= WAIT_LOG_EVERY_MS) {
        web.lastWaitLog = now;
        qprogLog("Wait for device");
    }
    if (!findBootloader(&web.dev)) {
        if (int32_t(uint32_t(now) - f.deadline) < 0)
            return 1;
        firmSetMessage("device not present");
        return 0;
    }
    f.progress = PROGRESS_FOUND;
    qprogLog("Device detected");
    setStep(FLASH_CONNECT);
    return stepConnect();
}

int stepGetInfo()
{
    int rc = getInfo(true);
    FirmwareUpdate.progress = PROGRESS_FOUND;
    if (rc < 0)
        setStep(FLASH_DISCONNECT);
    else if (rc == 1)
        setStep(FLASH_VALIDATE_ZQB);
    return 1;
}

int stepValidate()
{
    setStep(validate() < 0 ? FLASH_DISCONNECT : FLASH_ERASE);
    return 1;
}

// Sends the next erase: the newer bootloader's by blocks of pages from the
// erase page, the older one's all at once.
int stepErase()
{
    web.zoneState = ZONE_NEXT;
    web.subStep = 0;
    web.timerSet = false;
    int rc;
    const qBootInfo &info = web.dev.info;
    if (info.pageCount != 0) {
        uint16_t block = qprogEraseBlock(&info);
        uint16_t left = uint16_t(info.pageCount > web.erasePage ? info.pageCount - web.erasePage : 0);
        uint16_t n = block < left ? block : left;
        qBootPacket p{};
        qprogErasePacket(web.erasePage, n, &p);
        rc = qprogSend(&web.dev.hid, &p, nullptr) == 0 ? 1 : -1;
        web.erasePage = uint16_t(web.erasePage + n);
        if (rc == 1)
            setStep(FLASH_WAIT_ERASE);
    } else {
        rc = sendCommand(BOOT_ERASE, FLASH_WAIT_ERASE);
    }
    if (rc < 0) {
        firmSetMessage("Unable to blank flash");
        setStep(FLASH_DISCONNECT);
    }
    return 1;
}

// The first turn of an erase wait starts its timer; the newer bootloader
// answers the GetInfo sent then once its erase is done.
int waitEraseStart()
{
    if (web.dev.info.pageCount != 0) {
        qBootPacket p{};
        p.data[0] = BOOT_GETINFO << 5;
        if (qprogSend(&web.dev.hid, &p, nullptr) != 0)
            return 1;
    }
    web.timer = qTickMs();
    web.timerSet = true;
    FirmwareUpdate.deadline = uint32_t(web.timer + ERASE_CONFIRM_MS);
    return 1;
}

// Newer: the GetInfo answer confirms the erase. Without one in time the
// programming starts anyway, and the read-back of each page shows whether
// it took.
int waitEraseNewer()
{
    const qBootInfo &info = web.dev.info;
    qBootPacket p{};
    if (recvReply(&p) != 0) {
        if (qTickMs() - web.timer < ERASE_CONFIRM_MS)
            return 1;
        firmSetMessage("Timeout blanking flash");
        setStep(FLASH_DOFLASH);
    } else {
        FirmwareUpdate.progress =
            uint16_t(uint32_t(web.erasePage) * PROGRESS_ERASE_SPAN / info.pageCount + PROGRESS_CHECKED);
        qprogLog("Erasing flash");
        setStep(web.erasePage < info.pageCount ? FLASH_ERASE : FLASH_DOFLASH);
    }
    web.subStep = 0;
    return 1;
}

// Older: the erase is not confirmed; its time comes from the GetInfo.
int waitEraseOlder()
{
    uint64_t wait = web.dev.info.eraseBase / OLDER_ERASE_BASE_UNITS_PER_MS + OLDER_ERASE_MARGIN_MS;
    FirmwareUpdate.deadline = uint32_t(web.timer + wait);
    if (qTickMs() - web.timer < wait)
        return 1;
    setStep(FLASH_DOFLASH);
    web.subStep = 0;
    return 1;
}

int stepWaitErase()
{
    if (!web.timerSet)
        return waitEraseStart();
    return web.dev.info.pageCount != 0 ? waitEraseNewer() : waitEraseOlder();
}

int stepProgram()
{
    FirmwareUpdate.deadline = uint32_t(qTickMs());
    int rc = web.dev.info.pageCount != 0 ? programNew() : programOld();
    if (rc < 0)
        setStep(FLASH_DISCONNECT);
    return 1;
}

int stepInfoBeforeReboot()
{
    int rc = getInfo(false);
    if (rc < 0) {
        firmSetMessage("Last communication before reboot failed");
        setStep(FLASH_DISCONNECT);
    } else if (rc == 1) {
        setStep(FLASH_REBOOT);
    }
    return 1;
}

// Whether the command went out or not, the device's leaving its
// bootloader is what tells.
int stepReboot()
{
    FirmwareUpdate.progress = PROGRESS_REBOOT;
    sendCommand(BOOT_REBOOT, FLASH_REBOOT_VALIDATE);
    setStep(FLASH_REBOOT_VALIDATE);
    setDeadline(LEAVE_BOOTLOADER_MS);
    return 1;
}

int stepRebootValidate()
{
    if (findBootloader(nullptr)) {
        if (!pastDeadline())
            return 1;
        // Twice on purpose: the flash.json answer's protocol has this step
        // line two times before its final line.
        qprogLog("Device still in bootloader");
        qprogLog("Device still in bootloader");
        setStep(FLASH_DISCONNECT);
        return 1;
    }
    FirmwareUpdate.progress = PROGRESS_LEFT_BOOTLOADER;
    setStep(FLASH_SUCCEEDED);
    return 1;
}

// The newer bootloader is told to run the firmware; it leaves without an
// answer, so the send's result tells nothing.
int stepAutoflash()
{
    FirmwareUpdate.progress = PROGRESS_LEFT_BOOTLOADER;
    qBootPacket p{};
    qprogRebootPacket(BOOT_RUN_VALUE, &p);
    qprogSend(&web.dev.hid, &p, nullptr);
    setStep(FLASH_SUCCEEDED);
    return 1;
}

int stepDisconnect()
{
    stopDevice();
    setStep(FLASH_DONE);
    return 0;
}

int stepSucceeded()
{
    firmSetMessage("Flash succeeded");
    FirmwareUpdate.progress = PROGRESS_DONE;
    return stepDisconnect();
}

int runStep(int32_t step)
{
    switch (step) {
    case FLASH_FIND_DEV:
        return stepFindDevice();
    case FLASH_CONNECT:
        return stepConnect();
    case FLASH_GET_INFO:
        return stepGetInfo();
    case FLASH_VALIDATE_ZQB:
        return stepValidate();
    case FLASH_ERASE:
        return stepErase();
    case FLASH_WAIT_ERASE:
        return stepWaitErase();
    case FLASH_DOFLASH:
        return stepProgram();
    case FLASH_GET_INFO_BFOR_REBOOT:
        return stepInfoBeforeReboot();
    case FLASH_REBOOT:
        return stepReboot();
    case FLASH_REBOOT_VALIDATE:
        return stepRebootValidate();
    case FLASH_AUTOFLASH:
        return stepAutoflash();
    case FLASH_SUCCEEDED:
        return stepSucceeded();
    case FLASH_DISCONNECT:
        return stepDisconnect();
    default:
        return 0;
    }
}

} // namespace

// ---------------------------------------------------------------- shared

int qprogDecodeInfo(const qBootPacket *reply, BootCpuOrder order, qBootInfo *info)
{
    const uint8_t *d = reply->data;
    int type = d[0] >> 5;
    if (type != BOOT_GETINFO && type != BOOT_INFO_NEWER)
        return -1;
    *info = qBootInfo{};
    info->blockSize = le16(d + 2);
    info->endOfMemory = le32(d + 8);
    info->eraseBase = le32(d + 12);
    info->spare0 = le32(d + 16);
    info->spare1 = le32(d + 20);
    info->spare2 = le16(d + 24);
    if (type == BOOT_GETINFO && order == BootCpuOrder::AsStored)
        info->cpuId = le32(d + 4);
    else
        info->cpuId = uint32_t(d[5]) | uint32_t(d[4]) << 8 | uint32_t(le16(d + 6)) << 16;
    if (type == BOOT_GETINFO) {
        info->eraseUnit = info->pageSize = info->romBasePage = info->flashBasePage = 0xFFFF;
        info->pageCount = 0;
        return 0;
    }
    info->eraseUnit = le16(d + 26);
    info->pageSize = le16(d + 28);
    info->pageCount = le16(d + 30);
    info->romBasePage = le16(d + 32);
    info->flashBasePage = le16(d + 34);
    // The page-address form cannot name pages larger than this.
    if (info->pageCount != 0 && (info->pageSize == 0 || info->pageSize % 4 != 0 || info->pageSize > BOOT_PAGE_SIZE_MAX))
        return -1;
    return 0;
}

void qprogEncodeAddress(uint32_t address, uint16_t pageSize, uint8_t *out)
{
    out[0] = uint8_t(address >> 2);
    putLe16(out + 1, uint16_t(((address / pageSize) & 0x3FFFu) | (((address >> 10) & 3u) << 14)));
}

uint32_t qprogDecodeAddress(const uint8_t *in, uint16_t pageSize)
{
    uint16_t v = le16(in + 1);
    // The offset bits above bit 9 are those of the address: with pages
    // smaller than 4096 bytes they overlap the page number.
    uint32_t inPage = ((uint32_t(v >> 14) << 8) + in[0]) * 4 % pageSize;
    return uint32_t(pageSize) * (v & 0x3FFFu) + inPage;
}

uint16_t qprogEraseBlock(const qBootInfo *info) { return info->eraseUnit == 22 || info->eraseUnit == 23 ? 16 : 128; }

uint32_t qprogMapNewer(const qBootInfo *info, bool rom, uint32_t address)
{
    if (rom)
        return uint32_t(info->romBasePage) * info->pageSize + uint32_t(uint64_t(address) * 3 / 2);
    return uint32_t(info->flashBasePage) * info->pageSize + address;
}

int qprogCheckZone(const qBootInfo *info, bool rom, uint32_t address, uint32_t length, char *errbuf, const char *tag)
{
    bool outside;
    if (info->pageCount == 0) {
        outside = info->endOfMemory != 0 && address >= info->endOfMemory;
    } else {
        uint64_t end = uint64_t(info->pageCount) * info->pageSize;
        uint64_t start = rom ? uint64_t(info->romBasePage) * info->pageSize + uint64_t(address) * 3 / 2
                             : uint64_t(info->flashBasePage) * info->pageSize + address;
        outside = rom ? start >= end : start + length > end;
    }
    if (outside)
        return qApiFormatError(QERR_BAD_ARGUMENT, errbuf, "Firmware zone outside the device's memory", tag, __LINE__);
    return 0;
}

void qprogReadBackStart(qprogReadBack *rb, uint32_t start, uint32_t length, uint16_t pageSize, const uint8_t *expected)
{
    rb->blockStart = start;
    rb->blockEnd = start + length;
    rb->pageEnd = (start / pageSize + 1) * pageSize;
    rb->next = start;
    rb->expected = expected;
}

int qprogReadBackReply(qprogReadBack *rb, const qBootPacket *reply, uint16_t pageSize, uint32_t *failedAt)
{
    if ((reply->data[0] >> 5) != BOOT_VERIFY)
        return READBACK_NOT_VERIFY;
    uint32_t count = 2u * (reply->data[0] & 0x1Fu);
    if (count > BOOT_NEWER_PIECE)
        count = BOOT_NEWER_PIECE;
    uint32_t at = qprogDecodeAddress(reply->data + 1, pageSize);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t a = at + i;
        if (a < rb->blockStart || a >= rb->blockEnd)
            continue;
        if (reply->data[4 + i] != rb->expected[a - rb->blockStart]) {
            *failedAt = a;
            return READBACK_DIFFERS;
        }
    }
    // Only replies that join what was read back before extend it: a gap
    // the bootloader skipped leaves bytes that nobody compared.
    if (at <= rb->next && at + count > rb->next)
        rb->next = at + count < rb->blockEnd ? at + count : rb->blockEnd;
    if (at + count < rb->pageEnd)
        return READBACK_MORE;
    if (rb->next < rb->blockEnd) {
        *failedAt = rb->next;
        return READBACK_DIFFERS;
    }
    return READBACK_WHOLE;
}

int qprogFindBootloader(const char *serial, qHidInterface *hid, char *errbuf)
{
    qHidInterface *list = nullptr;
    int n = 0;
    int rc = qHidListInterfaces(&list, &n, errbuf);
    if (rc < 0)
        return rc;
    int found = 0;
    for (int i = 0; i < n && !found; i++) {
        if (list[i].product <= Q_USB_BOOTLOADER_PID_MAX && strcmp(list[i].serial, serial) == 0) {
            found = 1;
            if (hid)
                qHidCopyInterface(hid, &list[i]);
        }
    }
    qHidFreeInterfaces(list);
    return found;
}

void qprogErasePacket(uint16_t first, uint16_t count, qBootPacket *packet)
{
    *packet = qBootPacket{};
    packet->data[0] = BOOT_ERASE << 5;
    putLe16(packet->data + 2, uint16_t(first & 0x3FFFu));
    putLe16(packet->data + 4, count);
}

void qprogRebootPacket(uint16_t value, qBootPacket *packet)
{
    *packet = qBootPacket{};
    packet->data[0] = BOOT_REBOOT << 5;
    putLe16(packet->data + 4, value);
}

void qprogOlderProgramHead(uint32_t count, uint32_t address, qBootPacket *packet)
{
    packet->data[0] = uint8_t((BOOT_PROGRAM << 5) | count);
    packet->data[1] = uint8_t(address >> 16);
    putLe16(packet->data + 2, uint16_t(address));
}

int qprogRecvWithin(qHidInterface *hid, qBootPacket *packet, uint32_t ms, char *errbuf)
{
    uint64_t deadline = qTickMs() + ms;
    for (;;) {
        qPacketNode *node = nullptr;
        int rc = qPacketQueuePop(&hid->rxQueue, &node, errbuf);
        if (rc != 0)
            return rc;
        if (node) {
            memcpy(packet->data, node->packet.data, sizeof packet->data);
            qPacketNodeFree(node);
            return 0;
        }
        uint64_t now = qTickMs();
        if (now >= deadline)
            return QERR_AT(QERR_TIMED_OUT, errbuf, "Timeout", TAG);
        osEventWait(hid->rxQueue.notEmpty, uint32_t(deadline - now));
    }
}

bool qprogIsInfoReply(const qBootPacket *packet)
{
    int type = packet->data[0] >> 5;
    return type == BOOT_GETINFO || type == BOOT_INFO_NEWER;
}

int qprogSend(qHidInterface *hid, const qBootPacket *packet, char *errbuf)
{
    qUSBPacket p;
    memcpy(p.data, packet->data, sizeof p.data);
    return qUSBSendPacket(hid, &p, errbuf);
}

// ---------------------------------------------------------------- web

int qprogFlashStep()
{
    int32_t step = FirmwareUpdate.step.load();
    if (step != FLASH_FIND_DEV && step != FLASH_DONE && Flash_ready() == 0)
        return 1;
    int rc = runStep(step);
    int32_t now = FirmwareUpdate.step.load();
    if (now != step)
        dbglogf(TAG, __LINE__, "state %s ->%s\n", STEP_NAMES[step], STEP_NAMES[now]);
    if (now == FLASH_DONE || rc == 0) {
        web.lastWaitLog = 0;
        return 0;
    }
    return 1;
}

void qprogInstall()
{
    web.ioStarted = false;
    web.lastWaitLog = 0;
    firmSetProgrammer(&webProgrammer);
}
