/*
 * Checks the header of a .zqb firmware image, matches it to a device and splits its body into
 * zones. zqbLayout reduces the three supported header revisions to one ZqbLayout, from which both
 * qprogValidateHeader and zqbWalkZones start. qprogMatchDevice validates the header before
 * comparing serial and CPU name. zqbWalkZones repeats the size and zone-count checks itself, so it
 * does not depend on an earlier validation. Nothing is kept between calls: the caller supplies the
 * header bytes, the reader and the output buffers.
 */
#include "qfirmupd/zqb.h"

#include "qapi/qbytes.h"
#include "qapi/qutil.h"

#include <cstring>
#include <strings.h>

namespace {

constexpr const char TAG[] = "qprog";

// A field without a zero byte inside its width would let string functions run on into the next
// field.
bool terminated(const uint8_t *header, uint32_t at, uint32_t width) { return memchr(header + at, 0, width) != nullptr; }

// Decimal value of a text (digits only up to its end), saturating.
uint64_t decimal(const char *text)
{
    uint64_t v = 0;
    // "123" goes 1, 12, 123; a text without leading digits gives 0. Once v passes 10^12 it stays
    // put, so a long digit string cannot wrap round to a small number.
    for (; *text >= '0' && *text <= '9'; text++)
        v = v > 1000000000000ull ? v : v * 10 + uint64_t(*text - '0');
    return v;
}

// The terminator is checked even when the flag skips the comparison. An empty revision passes, and
// one equal to QPROG_TOOLS_BUILD is still accepted.
int toolsCheck(const uint8_t *header, uint32_t at, unsigned flags, char *errbuf)
{
    if (!terminated(header, at, ZQB_TOOLS_SIZE))
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid programming tools revision or corrupt file", TAG);
    const char *tools = reinterpret_cast<const char *>(header + at);
    if (!(flags & QPROG_SKIP_TOOLS_CHECK) && tools[0] && decimal(tools) > decimal(QPROG_TOOLS_BUILD))
        return QERR_AT(QERR_VERSION, errbuf,
                       "This firmware is too recent, please upgrade your Nodeharbor or Tessaline library", TAG);
    return 0;
}

struct NamedModel {
    uint8_t model;
    const char *name;
};

// Model codes are unique only within a family: 11 and 15 appear in both tables, so the family has
// to pick the table first.
const NamedModel FAMILY_A[] = {
    {8, "PIC24FJ128DA206"},  {9, "PIC24FJ128DA106"},  {10, "PIC24FJ128DA210"}, {11, "PIC24FJ128DA110"},
    {12, "PIC24FJ256DA206"}, {13, "PIC24FJ256DA106"}, {14, "PIC24FJ256DA210"}, {15, "PIC24FJ256DA110"},
};
const NamedModel FAMILY_B[] = {
    {3, "PIC24FJ32GB002"},
    {7, "PIC24FJ64GB002"},
    {11, "PIC24FJ32GB004"},
    {15, "PIC24FJ64GB004"},
};

template <size_t N> const char *lookup(const NamedModel (&table)[N], uint8_t model, const char *unknown)
{
    for (const NamedModel &m : table)
        if (m.model == model)
            return m.name;
    return unknown;
}

} // namespace

// Copies up to the first zero, the field width or size - 1 characters, whichever comes first:
// width 8 and size 5 give at most 4 characters and the terminator. size must be at least 1, since
// the terminator is always written.
void zqbField(const uint8_t *header, uint32_t at, uint32_t width, char *out, uint32_t size)
{
    uint32_t n = 0;
    while (n < width && n + 1 < size && header[at + n])
        n++;
    memcpy(out, header + at, n);
    out[n] = 0;
}

// The header must be readable up to its revision's last field, byte 143 for revision 6. For an
// unknown revision the result is -1, with the revision filled in and the rest zero. Revisions 4
// and 5 leave flashZones at 0.
int zqbLayout(const uint8_t *h, ZqbLayout *l)
{
    *l = ZqbLayout{};
    l->revision = le16(h + 4);
    switch (l->revision) {
    case 4:
        l->headerSize = ZQB_HEADER_V4;
        l->romZones = le32(h + 96);
        l->totalSize = ZQB_HEADER_V4 + le32(h + 100);
        return 0;
    case 5:
        l->headerSize = ZQB_HEADER_V5;
        l->romZones = le32(h + 120);
        l->totalSize = ZQB_HEADER_V5 + le32(h + 124);
        return 0;
    case 6:
        l->headerSize = ZQB_HEADER_V6;
        l->romZones = h[134];
        l->flashZones = h[135];
        l->totalSize = ZQB_HEADER_V6 + le32(h + 136) + le32(h + 140);
        return 0;
    default:
        return -1;
    }
}

int qprogValidateHeader(const uint8_t *h, uint32_t fileSize, unsigned flags, char *errbuf)
{
    // Four bytes are compared, so the zero after the letters is part of the signature.
    if (memcmp(h, "ZQB", 4) != 0)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Not a valid .zqb file", TAG);
    if (!terminated(h, ZQB_SERIAL_AT, ZQB_SERIAL_SIZE))
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid serial", TAG);
    if (!terminated(h, ZQB_PRODUCT_AT, ZQB_PRODUCT_SIZE))
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid product name", TAG);
    if (!terminated(h, ZQB_RELEASE_AT, ZQB_RELEASE_SIZE))
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Invalid firmware revision", TAG);
    ZqbLayout l;
    // The result can be ignored because the revision is set even on failure and the default case
    // below rejects it.
    zqbLayout(h, &l);
    int rc;
    switch (l.revision) {
    case 4:
        if (l.romZones > uint32_t(ZQB_ROM_ZONES_MAX))
            return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Too many zones in .zqb file", TAG);
        // Summed in 64 bits so that a huge declared length cannot wrap round to the real file
        // size.
        if (uint64_t(fileSize) != uint64_t(ZQB_HEADER_V4) + le32(h + 100))
            return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Incorrect file size or corrupt file", TAG);
        return 0;
    case 5:
        if ((rc = toolsCheck(h, 96, flags, errbuf)) < 0)
            return rc;
        if (l.romZones > uint32_t(ZQB_ROM_ZONES_MAX))
            return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Too many zones in .zqb file", TAG);
        if (uint64_t(fileSize) != uint64_t(ZQB_HEADER_V5) + le32(h + 124))
            return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Incorrect file size or corrupt file", TAG);
        return 0;
    case 6:
        if ((rc = toolsCheck(h, 112, flags, errbuf)) < 0)
            return rc;
        if (l.romZones > uint32_t(ZQB_ROM_ZONES_MAX))
            return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Too many ROM zones in .zqb file", TAG);
        if (l.flashZones > uint32_t(ZQB_FLASH_ZONES_MAX))
            return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Too many FLASH zones in .zqb file", TAG);
        return 0;
    default:
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf,
                       "Unsupported file format, please upgrade your Nodeharbor or Tessaline library", TAG);
    }
}

const char *qprogCpuName(uint32_t cpuId)
{
    // The low byte is the family letter, the next one the model: 0x0E41 is 'A' with model 14,
    // PIC24FJ256DA210. The top byte counts only when neither family matches.
    uint8_t family = uint8_t(cpuId), model = uint8_t(cpuId >> 8);
    if (family == 'A')
        return lookup(FAMILY_A, model, "Unknown CPU model(family PIC24FJ256DA210)");
    if (family == 'B')
        return lookup(FAMILY_B, model, "Unknown CPU model(family PIC24FJ64GB004)");
    if ((cpuId >> 24) == 0x10)
        return "MSP432E401Y";
    return "Unknown CPU model";
}

int qprogMatchDevice(const uint8_t *h, uint32_t fileSize, const char *serial, unsigned flags, const uint32_t *cpuId,
                     char *errbuf)
{
    int rc = qprogValidateHeader(h, fileSize, flags, errbuf);
    if (rc < 0)
        return rc;
    // Only the first 8 characters have to agree. A null serial skips this test, as a null cpuId
    // skips the next one.
    if (serial && strncmp(reinterpret_cast<const char *>(h + ZQB_SERIAL_AT), serial, 8) != 0)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "This ZQB file is not designed for your device", TAG);
    if (cpuId) {
        // The CPU field's terminator was not checked by the validation, so the buffer has room for
        // a full-width name plus a zero.
        char cpu[ZQB_CPU_SIZE + 1];
        zqbField(h, ZQB_CPU_AT, ZQB_CPU_SIZE, cpu, sizeof cpu);
        if (strcasecmp(cpu, qprogCpuName(*cpuId)) != 0)
            return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "This ZQB file is not designed for your device", TAG);
    }
    return 0;
}

// zones must have room for all ROM and flash zones the limits allow. After an error, count tells
// how many zones were stored before it.
int zqbWalkZones(const uint8_t *h, uint32_t fileSize, ZqbReadFn read, void *context, ZqbZone *zones, int *count,
                 char *errbuf)
{
    *count = 0;
    ZqbLayout l;
    // Revision 6 is summed again in 64 bits because its part sizes could wrap: 0xFFFFFFFF and 1
    // add up to 0 in 32 bits.
    if (zqbLayout(h, &l) < 0 || l.romZones > uint32_t(ZQB_ROM_ZONES_MAX) ||
        l.flashZones > uint32_t(ZQB_FLASH_ZONES_MAX) || uint64_t(l.totalSize) != fileSize ||
        (l.revision == 6 && uint64_t(ZQB_HEADER_V6) + le32(h + 136) + le32(h + 140) != fileSize))
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Incorrect file size or corrupt file", TAG);
    uint64_t at = l.headerSize;
    // Where each part must end: revision 6 keeps its ROM and flash zones
    // in parts of declared size; the older ones have one part.
    uint64_t romEnd = l.revision == 6 ? at + le32(h + 136) : fileSize;
    uint32_t total = l.romZones + l.flashZones;
    // Without ROM zones the loop never compares against romEnd, so a non-empty ROM part has to be
    // refused here.
    if (l.revision == 6 && l.romZones == 0 && romEnd != at)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Incorrect file size or corrupt file", TAG);
    for (uint32_t i = 0; i < total; i++) {
        bool rom = i < l.romZones;
        uint64_t partEnd = rom ? romEnd : fileSize;
        uint8_t head[ZQB_ZONE_HEAD];
        // The bound is tested before the read, so a zone head is never fetched from beyond its
        // part.
        if (at + ZQB_ZONE_HEAD > partEnd || read(context, uint32_t(at), head, ZQB_ZONE_HEAD) < 0)
            return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Incorrect file size or corrupt file", TAG);
        ZqbZone z{le32(head), le32(head + 4), uint32_t(at + ZQB_ZONE_HEAD), rom};
        if (uint64_t(z.dataOffset) + z.length > partEnd)
            return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Incorrect file size or corrupt file", TAG);
        zones[(*count)++] = z;
        at = uint64_t(z.dataOffset) + z.length;
        // The last ROM zone must end exactly where the ROM part does, as the first flash zone is
        // read from there.
        if (rom && i + 1 == l.romZones && at != romEnd)
            return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Incorrect file size or corrupt file", TAG);
    }
    // Bytes left after the last zone are refused; with no zones at all, the file must be just the
    // header.
    if (at != fileSize)
        return QERR_AT(QERR_BAD_ARGUMENT, errbuf, "Incorrect file size or corrupt file", TAG);
    return 0;
}
