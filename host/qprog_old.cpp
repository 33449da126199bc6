// The blocking update of the command line (-f): the file in memory, one
// listing to find the device, every reply waited for in turn.
#include "host/qprog.h"

#include "qapi/qbytes.h"
#include "qapi/qutil.h"
#include "qfirmupd/zqb.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char TAG[] = "qprog";
constexpr const char TAG_OLD[] = "qprog_old";

struct CliImage {
    const uint8_t *data;
    uint32_t size;
};

int readImage(void *ctx, uint32_t offset, void *buf, uint32_t len)
{
    const CliImage *img = static_cast<const CliImage *>(ctx);
    // The sum is taken in 64 bits because a 32-bit one could wrap: offset 0xFFFFFFF0 with len 0x20
    // would give 0x10 and pass the test.
    if (uint64_t(offset) + len > img->size)
        return -1;
    memcpy(buf, img->data + offset, len);
    return 0;
}

struct ZoneTable {
    ZqbZone zones[ZQB_ZONES_MAX];
    int count;
};

// Drops what the device sends until it has been quiet for a moment: a
// bootloader that a host left mid-exchange (a hub killed while it
// programmed) still sends what that host had asked for.
int cliDrainStale(qprogDevice *dev)
{
    int dropped = 0;
    // The limit bounds the whole drain, so a device that keeps on sending cannot hold the update
    // here. Otherwise the loop ends at the first receive that brings no packet, be it silence or
    // an error.
    uint64_t limit = qTickMs() + CLI_REPLY_MS;
    qBootPacket p{};
    while (qTickMs() < limit && qprogRecvWithin(&dev->hid, &p, BOOT_RESYNC_QUIET_MS, nullptr) == 0)
        dropped++;
    return dropped;
}

// GetInfo; resync (the session's first) also passes over what the device
// sent before and replies that do not answer GetInfo.
int cliGetInfo(qprogDevice *dev, uint32_t ms, char *err, bool resync = false)
{
    char cause[Q_ERRMSG_SIZE] = "";
    int drained = resync ? cliDrainStale(dev) : 0, skipped = 0;
    qBootPacket p{};
    p.data[0] = BOOT_GETINFO << 5;
    int rc = qprogSend(&dev->hid, &p, cause);
    // The time-out starts after the send and covers all the receives together: with ms at 1000 and
    // a stray reply after 300, the next receive gets 700.
    uint64_t deadline = qTickMs() + ms;
    while (rc == 0) {
        uint64_t now = qTickMs();
        // Tested only once a reply has been passed over, so the first receive is tried whatever ms
        // is. Without this exit, a device that keeps sending other packets could hold the loop
        // past the deadline.
        if (skipped && now >= deadline) {
            rc = QERR_AT(QERR_IO, cause, "Invalid Prog packet", TAG); // it only ever answered otherwise
            break;
        }
        rc = qprogRecvWithin(&dev->hid, &p, uint32_t(deadline > now ? deadline - now : 0), cause);
        if (rc != 0 || !resync || qprogIsInfoReply(&p))
            break;
        skipped++;
    }
    if (drained + skipped)
        dbglogf(TAG, __LINE__, "drop %d stale pkt before GetInfo\n", drained + skipped);
    if (rc == QERR_TIMED_OUT && skipped)
        rc = QERR_AT(QERR_IO, cause, "Invalid Prog packet", TAG);
    // This decodes into dev->info again on every call, so a reference to it held by a caller, such
    // as info in cliErase, sees the latest reply.
    if (rc == 0 && qprogDecodeInfo(&p, BootCpuOrder::FamilyInByte5, &dev->info) < 0)
        rc = QERR_AT(QERR_IO, cause, "Invalid Prog packet", TAG);
    if (rc < 0)
        return qErrorWithDetail(rc, err, "Unable to get device infos", cause);
    return dev->info.pageCount == 0 ? 0 : 1;
}

int loadZones(const uint8_t *file, uint32_t size, ZoneTable *table, qprogDevice *dev, char *err)
{
    if (size < ZQB_HEADER_MAX)
        return QERR_AT(QERR_BAD_ARGUMENT, err, "Incorrect file size or corrupt file", TAG);
    uint32_t cpu = dev->info.cpuId;
    int rc = qprogMatchDevice(file, size, nullptr, 0, &cpu, err);
    if (rc < 0)
        return rc;
    CliImage img{file, size};
    rc = zqbWalkZones(file, size, readImage, &img, table->zones, &table->count, err);
    // Every zone is checked while the device is still unerased; the first refusal ends the loop
    // and its code is returned.
    for (int i = 0; rc == 0 && i < table->count; i++)
        rc = qprogCheckZone(&dev->info, table->zones[i].rom, table->zones[i].address, table->zones[i].length, err,
                            TAG_OLD);
    return rc;
}

// Takes one verify reply into r: 0 with the byte address it starts at and
// the bytes it carries, or an error (its verification error tagged tag).
int recvVerify(qprogDevice *dev, qBootPacket *r, uint32_t *at, uint32_t *n, char *err, const char *tag)
{
    char cause[Q_ERRMSG_SIZE] = "";
    int rc = qprogRecvWithin(&dev->hid, r, CLI_REPLY_MS, cause);
    if (rc < 0)
        return qErrorWithDetail(rc, err, "Unable to get verification packet", cause);
    if ((r->data[0] >> 5) != BOOT_VERIFY) {
        dbglogf(TAG, __LINE__, "Invalid verif pkt\n");
        return QERR_AT(QERR_IO, err, "Block verification failed", tag);
    }
    *at = qprogDecodeAddress(r->data + 1, dev->info.pageSize);
    *n = 2u * (r->data[0] & 0x1Fu);
    return 0;
}

// Collects verify replies for the page at address into page (pageSize
// bytes): 0, or an error.
int readPage(qprogDevice *dev, uint32_t address, uint8_t *page, char *err)
{
    const qBootInfo &info = dev->info;
    uint32_t covered = 0;
    // covered is the end of the latest reply within the page, not a sum of bytes. With 1024-byte
    // pages, a reply at offset 1020 carrying 2 words brings it to 1024 and ends the loop.
    while (covered < info.pageSize) {
        qBootPacket r{};
        uint32_t at = 0, n = 0;
        int rc = recvVerify(dev, &r, &at, &n, err, TAG);
        if (rc < 0)
            return rc;
        if (at / info.pageSize != address / info.pageSize)
            break;
        uint32_t off = at % info.pageSize;
        // A count of 31 announces 62 bytes, but only 60 fit after the 4-byte head, hence the bound
        // on 4 + i. The bound on off + i keeps a reply that runs over the page's end inside the
        // buffer.
        for (uint32_t i = 0; i < n && off + i < info.pageSize && 4 + i < 64; i++)
            page[off + i] = r.data[4 + i];
        covered = off + n;
    }
    return 0;
}

// An older bootloader gets one erase command without an address; a newer one is first asked for a
// page, then erased in runs of pages. In both cases an answer to GetInfo is taken as the sign that
// an erase is over.
int cliErase(qprogDevice *dev, char *err)
{
    const qBootInfo &info = dev->info;
    char cause[Q_ERRMSG_SIZE] = "";
    qBootPacket p{};
    if (info.pageCount == 0) {
        p.data[0] = BOOT_ERASE << 5;
        int rc = qprogSend(&dev->hid, &p, cause);
        // The wait grows with the erase-time base the device reported: an eraseBase of 64000 gives
        // 64000 / 64 + 1000 = 2000 ms.
        if (rc == 0)
            rc = cliGetInfo(dev, info.eraseBase / 64 + 1000, cause);
        return rc < 0 ? qErrorWithDetail(rc, err, "Unable to blank the device (timeout)", cause) : 0;
    }
    p.data[0] = 0x9E; // verify, 30 words: the first page of the flash-zone area
    putLe16(p.data + 2, uint16_t(info.flashBasePage & 0x3FFFu));
    int rc = qprogSend(&dev->hid, &p, cause);
    if (rc < 0) {
        dbglogf(TAG, __LINE__, "Unable to read first page of flash\n");
        return qErrorWithDetail(rc, err, "Unable to read flash", cause);
    }
    static uint8_t page[BOOT_PAGE_SIZE_MAX];
    // The buffer is static and would otherwise still hold the page of an earlier call; 0xFF is the
    // value the blank test below looks for.
    memset(page, 0xFF, sizeof page);
    rc = readPage(dev, uint32_t(info.flashBasePage) * info.pageSize, page, err);
    if (rc < 0)
        return rc;
    bool blank = true;
    for (uint32_t i = 0; i < info.pageSize; i++)
        blank = blank && page[i] == 0xFF;
    // This one page decides for the whole device: when it is blank, no erase is sent.
    // cliProgramNew still compares each block it writes.
    if (blank)
        return 0;
    uint16_t block = qprogEraseBlock(&info);
    // first is 32 bits wide so that adding block near the top of a 16-bit page count cannot wrap
    // round and restart the loop.
    for (uint32_t first = info.romBasePage; first < info.pageCount; first += block) {
        // The last run is cut to the pages that are left: from page 8 of 100 in runs of 16, the
        // sixth starts at 88 and takes 12.
        uint32_t n = info.pageCount - first < block ? info.pageCount - first : block;
        qBootPacket e{};
        qprogErasePacket(uint16_t(first), uint16_t(n), &e);
        rc = qprogSend(&dev->hid, &e, cause);
        if (rc == 0)
            rc = cliGetInfo(dev, CLI_ERASE_REPLY_MS, cause);
        if (rc < 0)
            return qErrorWithDetail(rc, err, "Unable to blank the device (timeout)", cause);
    }
    return 0;
}

// Sends one zone block by block, with one acknowledgement awaited per block, not per packet.
// Progress is counted in instructions, and scaled by units for device addresses or by bytes for
// file offsets.
int cliProgramOld(qprogDevice *dev, const uint8_t *file, const ZqbZone &z, char *err)
{
    const qBootInfo &info = dev->info;
    char family = char(info.cpuId & 0xFF);
    bool pic = family == 'A' || family == 'B';
    // Both layouts fill the 60 bytes after the packet head: 20 instructions of 3 bytes or 15 of 4.
    uint32_t units = pic ? 2 : 4, bytes = pic ? 3 : 4, perPacket = pic ? 20 : 15;
    // A zero block size is refused first, as it would divide by zero here. With 64 instructions of
    // 2 units per block, the address has to be a multiple of 128.
    if (info.blockSize == 0 || z.address % (units * info.blockSize) != 0)
        return QERR_AT(QERR_BAD_ARGUMENT, err, "Prog block not on a boundary", TAG_OLD);
    uint32_t instructions = z.length / bytes;
    if (instructions < info.blockSize)
        return QERR_AT(QERR_BAD_ARGUMENT, err, "Prog block too small", TAG_OLD);
    uint32_t done = 0;
    while (done < instructions) {
        uint32_t blockAddress = z.address + done * units;
        if (info.endOfMemory != 0 && blockAddress >= info.endOfMemory)
            break; // beyond the end of program memory: not written
        uint32_t inBlock = 0;
        while (inBlock < info.blockSize && done < instructions) {
            uint32_t n = instructions - done < perPacket ? instructions - done : perPacket;
            // A packet may not straddle two blocks, as the acknowledgement is awaited at the
            // block's end: a block of 64 with 20 per packet goes out as 20, 20, 20 and 4.
            if (n > info.blockSize - inBlock)
                n = info.blockSize - inBlock;
            qBootPacket p{};
            qprogOlderProgramHead(n, blockAddress, &p);
            memcpy(p.data + 4, file + z.dataOffset + done * bytes, n * bytes);
            if (qprogSend(&dev->hid, &p, nullptr) != 0)
                return QERR_AT(QERR_IO, err, "Transmit failed", TAG_OLD);
            done += n;
            inBlock += n;
        }
        qBootPacket r{};
        if (qprogRecvWithin(&dev->hid, &r, CLI_REPLY_MS, nullptr) != 0)
            return QERR_AT(QERR_TIMED_OUT, err, "Timeout", TAG_OLD);
        if ((r.data[0] >> 5) != BOOT_PROGRAM)
            return QERR_AT(QERR_IO, err, "Block verification failed", TAG_OLD);
    }
    return 0;
}

// Reads back the block just written (length bytes at start, expected
// their image) and compares it: 0, or an error. A bootloader answers with
// one reply per piece up to the page's end, so more replies than the page
// has bytes can only come from one that repeats itself.
int cliReadBack(qprogDevice *dev, uint32_t start, uint32_t length, const uint8_t *expected, char *err)
{
    const qBootInfo &info = dev->info;
    qprogReadBack rb{};
    qprogReadBackStart(&rb, start, length, info.pageSize, expected);
    for (uint32_t replies = 0; replies < info.pageSize; replies++) {
        char cause[Q_ERRMSG_SIZE] = "";
        qBootPacket r{};
        int rc = qprogRecvWithin(&dev->hid, &r, CLI_REPLY_MS, cause);
        if (rc < 0)
            return qErrorWithDetail(rc, err, "Unable to get verification packet", cause);
        uint32_t failedAt = 0;
        switch (qprogReadBackReply(&rb, &r, info.pageSize, &failedAt)) {
        case READBACK_MORE:
            continue;
        case READBACK_WHOLE:
            return 0;
        case READBACK_NOT_VERIFY:
            dbglogf(TAG, __LINE__, "Invalid verif pkt\n");
            return QERR_AT(QERR_IO, err, "Block verification failed", TAG_OLD);
        default:
            dbglogf(TAG, __LINE__, "Flash verification failed at %x\n", failedAt);
            return QERR_AT(QERR_IO, err, "Flash verification failed", TAG_OLD);
        }
    }
    return QERR_AT(QERR_IO, err, "Block verification failed", TAG_OLD);
}

// Writes at most one page at a time: program packets, then a verify request, then the comparison
// in cliReadBack. No reply is awaited for the program packets themselves, so a piece that was not
// written comes to light in the comparison.
int cliProgramNew(qprogDevice *dev, const uint8_t *file, const ZoneTable &table, char *err)
{
    const qBootInfo &info = dev->info;
    for (int zi = 0; zi < table.count; zi++) {
        const ZqbZone &z = table.zones[zi];
        uint32_t address = qprogMapNewer(&info, z.rom, z.address);
        if (address % 4 != 0 || z.length % 2 != 0) {
            dbglogf(TAG, __LINE__, "Prog block not on a word boundary (%d+%d)\n", int(address), int(z.length));
            return QERR_AT(QERR_BAD_ARGUMENT, err, "Prog block not on a word boundary", TAG_OLD);
        }
        uint32_t done = 0;
        uint32_t flashArea = uint32_t(info.flashBasePage) * info.pageSize;
        while (done < z.length) {
            uint32_t start = address + done;
            // A rom zone stops where the flash area begins, so it cannot overwrite the pages
            // there. The remainder is left out without an error.
            if (z.rom && start >= flashArea)
                break;
            // Blocks end at page borders because a read-back runs to the end of one page. With
            // 1024-byte pages, start 1500 is at offset 476, so the block takes at most 548 bytes:
            // nine pieces of 60 and one of 8.
            uint32_t toPageEnd = info.pageSize - start % info.pageSize;
            uint32_t block = z.length - done < toPageEnd ? z.length - done : toPageEnd;
            uint32_t sent = 0;
            uint8_t words = 0;
            while (sent < block) {
                uint32_t n = block - sent < uint32_t(BOOT_NEWER_PIECE) ? block - sent : uint32_t(BOOT_NEWER_PIECE);
                qBootPacket p{};
                words = uint8_t((n + 1) / 2);
                p.data[0] = uint8_t((BOOT_PROGRAM << 5) | words);
                qprogEncodeAddress(start + sent, info.pageSize, p.data + 1);
                memcpy(p.data + 4, file + z.dataOffset + done + sent, n);
                if (qprogSend(&dev->hid, &p, nullptr) != 0)
                    return QERR_AT(QERR_IO, err, "Unable to send prog pkt", TAG_OLD);
                sent += n;
            }
            qBootPacket v{};
            // words still holds the count of the last piece sent, 4 for the 8 bytes in the example
            // above.
            v.data[0] = uint8_t((BOOT_VERIFY << 5) | words);
            qprogEncodeAddress(start, info.pageSize, v.data + 1);
            char cause[Q_ERRMSG_SIZE] = "";
            int rc = qprogSend(&dev->hid, &v, cause);
            if (rc < 0) {
                dbglogf(TAG, __LINE__, "Unable to send verif pkt\n");
                return qErrorWithDetail(rc, err, "Unable to blank the device", cause);
            }
            // The next page goes out only after this one has matched; a failure ends the update
            // with the device partly written.
            rc = cliReadBack(dev, start, block, file + z.dataOffset + done, err);
            if (rc < 0)
                return rc;
            done += block;
        }
    }
    return 0;
}

// A failed reboot is logged and nothing more: the firmware is written by then, so the update still
// counts as done.
void cliReboot(qprogDevice *dev, uint16_t value)
{
    qBootPacket p{};
    qprogRebootPacket(value, &p);
    char err[Q_ERRMSG_SIZE] = "";
    if (qprogSend(&dev->hid, &p, err) != 0)
        dbglogf("qprog_old", __LINE__, "Reboot cmd has generated an error:%s", err);
}

int findDevice(const char *serial, qprogDevice *dev, char *err)
{
    char cause[Q_ERRMSG_SIZE] = "";
    int rc = qprogFindBootloader(serial, &dev->hid, cause);
    if (rc < 0)
        return qErrorWithDetail(rc, err, "Unable to open the device by serial", cause);
    return rc == 1 ? 0 : QERR_AT(QERR_NO_DEVICE, err, "Device not found", TAG);
}

// The order matters. GetInfo comes first because the later steps work from dev->info. The file is
// then checked in full before cliErase, so an unsuitable one is refused while the present firmware
// is still there.
int program(qprogDevice *dev, const qprogUpdateRequest *request, char *err)
{
    int generation = cliGetInfo(dev, CLI_REPLY_MS, err, true);
    if (generation < 0)
        return generation;
    ZoneTable table{};
    int rc = loadZones(request->image, request->size, &table, dev, err);
    if (rc < 0)
        return rc;
    rc = cliErase(dev, err);
    if (rc < 0)
        return rc;
    if (generation == 0) {
        for (int i = 0; i < table.count; i++) {
            if (!table.zones[i].rom)
                continue; // the older bootloader takes program memory only
            char cause[Q_ERRMSG_SIZE] = "";
            rc = cliProgramOld(dev, request->image, table.zones[i], cause);
            if (rc < 0) {
                // The cause is cut to what the message leaves room for.
                static const char FAILED[] = "Flash failed (try to blank device before) : ";
                // sizeof FAILED counts the terminating null, so the prefix, the cut cause and one
                // null take at most Q_ERRMSG_SIZE bytes.
                snprintf(err, Q_ERRMSG_SIZE, "%s%.*s", FAILED, int(Q_ERRMSG_SIZE - sizeof FAILED), cause);
                return rc;
            }
        }
        cliReboot(dev, 0);
        return 0;
    }
    rc = cliProgramNew(dev, request->image, table, err);
    if (rc < 0)
        return rc;
    cliReboot(dev, BOOT_RUN_VALUE);
    return 0;
}

} // namespace

int qprogUpdateDevice(const qprogUpdateRequest *request, char *errbuf)
{
    // Being static, it is shared by all calls, so two updates must not run at once; the info of a
    // previous run is cleared before use.
    static qprogDevice dev;
    dev.info = qBootInfo{};
    int rc = findDevice(request->serial, &dev, errbuf);
    if (rc < 0)
        return rc;
    rc = qHidStartIO(&dev.hid, errbuf);
    if (rc < 0)
        return rc;
    rc = program(&dev, request, errbuf);
    // Once I/O has started it is stopped on success and failure alike; rc keeps the result of
    // program.
    qHidStopIO(&dev.hid);
    return rc;
}
