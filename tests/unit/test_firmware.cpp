// Firmware files and bootloader packets: every header check with its text,
// the CPU names, the zone walk's refusals, and the page-address form as
// golden bytes on both sides (the programmer and the simulator's own
// bootloader, written apart).
#include "host/qprog.h"
#include "qfirmupd/zqb.h"
#include "sim_boot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Stores the value low byte first, the order of the 32-bit fields in a firmware file: 0x1000
// becomes 00 10 00 00. The vector must already hold at least four bytes from the given offset,
// since nothing is grown here.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A revision-6 file with the given flash zones (address, length).
std::vector<uint8_t> file6(const std::vector<std::pair<uint32_t, uint32_t>> &zones, uint8_t romCount = 0)
{
    std::vector<uint8_t> f(144, 0);
    // Four letters are copied without their terminator. The text fields below rely on the zero
    // fill for theirs: "BOOTSIM1" takes 8 of its 20 bytes and the rest stay zero.
    memcpy(f.data(), "ZQB", 4);
    f[4] = 6;
    memcpy(f.data() + 6, "BOOTSIM1", 8);
    memcpy(f.data() + 26, "MSP432E401Y", 11);
    // Below the 45344 that the "too recent" case puts here, so an unedited file passes even when
    // the flags do not skip that check.
    memcpy(f.data() + 112, "45000", 5);
    uint32_t total = 0;
    for (auto &z : zones) {
        // Kept as an index, not a pointer, because the resize on the next line may move the
        // buffer.
        size_t at = f.size();
        f.resize(at + 8 + z.second, 0xAB);
        put32(f, at, z.first);
        put32(f, at + 4, z.second);
        // The declared total includes the 8-byte address and length in front of the data, so one
        // zone of 100 bytes counts as 108.
        total += 8 + z.second;
    }
    f[134] = romCount;
    f[135] = uint8_t(zones.size() - romCount);
    put32(f, 136, 0);
    put32(f, 140, total);
    return f;
}

// Returns only the message's fixed part, cut before the " (qprog:" suffix, so the table can
// compare exact texts. When the suffix is absent, find gives npos and substr keeps the whole
// string, which is how success yields "". The return code goes out through rc.
std::string check(const std::vector<uint8_t> &f, unsigned flags, int *rc)
{
    char err[256] = "";
    *rc = qprogValidateHeader(f.data(), uint32_t(f.size()), flags, err);
    std::string s = err;
    return s.substr(0, s.find(" (qprog:"));
}

TEST(FirmwareFile, HeaderChecksGiveTheirTexts)
{
    struct Case {
        const char *what;
        // The lambdas capture nothing, so they convert to plain function pointers. Each edit
        // spoils one thing in a file that is otherwise accepted. The serial, product, release and
        // tools edits fill the whole field, which leaves no terminating zero inside it.
        void (*edit)(std::vector<uint8_t> &);
        // With 1 the revision limit is skipped, as the 99999 case shows, but a tools field with no
        // end is still refused.
        unsigned flags;
        int code;
        const char *text;
    };
    const Case cases[] = {
        {"good", [](std::vector<uint8_t> &) {}, 0, 0, ""},
        {"magic", [](std::vector<uint8_t> &f) { f[2] = 'C'; }, 0, -2, "Not a valid .zqb file"},
        {"serial", [](std::vector<uint8_t> &f) { memset(f.data() + 6, 'S', 20); }, 0, -2, "Invalid serial"},
        {"product", [](std::vector<uint8_t> &f) { memset(f.data() + 46, 'P', 28); }, 0, -2, "Invalid product name"},
        {"release", [](std::vector<uint8_t> &f) { memset(f.data() + 74, 'R', 22); }, 0, -2,
         "Invalid firmware revision"},
        {"tools", [](std::vector<uint8_t> &f) { memset(f.data() + 112, '9', 20); }, 1, -2,
         "Invalid programming tools revision or corrupt file"},
        {"too recent", [](std::vector<uint8_t> &f) { memcpy(f.data() + 112, "45344", 5); }, 0, -5,
         "This firmware is too recent, please upgrade your Nodeharbor or Tessaline library"},
        {"too recent, skipped", [](std::vector<uint8_t> &f) { memcpy(f.data() + 112, "99999", 5); }, 1, 0, ""},
        {"rom zones", [](std::vector<uint8_t> &f) { f[134] = 17; }, 0, -2, "Too many ROM zones in .zqb file"},
        {"flash zones", [](std::vector<uint8_t> &f) { f[135] = 5; }, 0, -2, "Too many FLASH zones in .zqb file"},
        {"revision", [](std::vector<uint8_t> &f) { f[4] = 7; }, 0, -2,
         "Unsupported file format, please upgrade your Nodeharbor or Tessaline library"},
        {"rev 5 size",
         [](std::vector<uint8_t> &f) {
             f[4] = 5;
             // The file under test is 144 + 8 + 100 = 252 bytes long, so a declared size of 1
             // cannot agree with it.
             put32(f, 124, 1);
         },
         0, -2, "Incorrect file size or corrupt file"},
        {"rev 4 zones",
         [](std::vector<uint8_t> &f) {
             f[4] = 4;
             // Revision 4 is given its zone count at offset 96, as a 32-bit value; 17 is over the
             // limit, as it is for the ROM count at 134.
             put32(f, 96, 17);
         },
         0, -2, "Too many zones in .zqb file"},
    };
    for (const Case &c : cases) {
        // Built anew for each case, so one edit cannot hide or cause the failure of the next.
        std::vector<uint8_t> f = file6({{0, 100}});
        c.edit(f);
        int rc;
        EXPECT_EQ(check(f, c.flags, &rc), c.text) << c.what;
        EXPECT_EQ(rc, c.code) << c.what;
    }
}

TEST(FirmwareFile, CpuNamesAndDeviceMatch)
{
    // For the PIC parts the low byte is the family letter and the next byte the model. Model
    // numbers belong to their family: 8 is known under 'A' but not under 'B'. An unknown model
    // still names the family, while an id of no known family gets the bare text.
    EXPECT_STREQ(qprogCpuName('A' | 8u << 8), "PIC24FJ128DA206");
    EXPECT_STREQ(qprogCpuName('A' | 15u << 8), "PIC24FJ256DA110");
    EXPECT_STREQ(qprogCpuName('A' | 3u << 8), "Unknown CPU model(family PIC24FJ256DA210)");
    EXPECT_STREQ(qprogCpuName('B' | 7u << 8), "PIC24FJ64GB002");
    EXPECT_STREQ(qprogCpuName('B' | 8u << 8), "Unknown CPU model(family PIC24FJ64GB004)");
    EXPECT_STREQ(qprogCpuName(0x1000014D), "MSP432E401Y");
    EXPECT_STREQ(qprogCpuName(0x2000014D), "Unknown CPU model");
    std::vector<uint8_t> f = file6({{0, 10}});
    char err[256];
    uint32_t msp = 0x1000014D, pic = 'A' | 8u << 8;
    // The file holds only "BOOTSIM1", so the device's longer serial has to match on its beginning.
    EXPECT_EQ(qprogMatchDevice(f.data(), uint32_t(f.size()), "BOOTSIM1-00001", 0, &msp, err), 0);
    EXPECT_EQ(qprogMatchDevice(f.data(), uint32_t(f.size()), "BOOTSIM2-00001", 0, &msp, err), -2);
    // rfind with position 0 can only match at the start, so this is a prefix test; what follows
    // "(qprog:" is left open.
    EXPECT_EQ(std::string(err).rfind("This ZQB file is not designed for your device (qprog:", 0), 0u);
    // With no serial to compare, the CPU alone must refuse the file: it names an MSP432E401Y and
    // the id is a PIC24's.
    EXPECT_EQ(qprogMatchDevice(f.data(), uint32_t(f.size()), nullptr, 0, &pic, err), -2);
}

// The read callback handed to the zone walk, with the vector as its context. A read past the end
// copies nothing and returns -1.
int readVector(void *ctx, uint32_t offset, void *buf, uint32_t len)
{
    auto *v = static_cast<std::vector<uint8_t> *>(ctx);
    // Added in 64 bits, as a 32-bit sum could wrap: 0xFFFFFFF0 + 0x20 would come out as 0x10 and
    // pass.
    if (uint64_t(offset) + len > v->size())
        return -1;
    memcpy(buf, v->data() + offset, len);
    return 0;
}

TEST(FirmwareFile, ZoneWalkKeepsEveryZoneInsideTheFile)
{
    std::vector<uint8_t> good = file6({{0, 100}, {0x1000, 7}});
    ZqbZone zones[ZQB_ZONES_MAX];
    int count;
    char err[256];
    ASSERT_EQ(zqbWalkZones(good.data(), uint32_t(good.size()), readVector, &good, zones, &count, err), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(zones[1].address, 0x1000u);
    // File header, then the whole first zone (8 + 100), then the second zone's own 8-byte address
    // and length: its data starts at 260.
    EXPECT_EQ(zones[1].dataOffset, 144u + 108u + 8u);
    struct Bad {
        const char *what;
        void (*edit)(std::vector<uint8_t> &);
    };
    // Offset 148 is the first zone's length and 140 the declared flash total, 108 + 15 = 123 in
    // the good file. With the length cut to 50, the second zone's header would be read at 144 + 8
    // + 50 = 202, in the middle of the first zone's 0xAB filler.
    const Bad bad[] = {
        {"zone longer than the file", [](std::vector<uint8_t> &f) { put32(f, 148, 0xFFFFFFF0); }},
        {"declared total above the zones", [](std::vector<uint8_t> &f) { put32(f, 140, 200); }},
        {"rom total without rom zones",
         [](std::vector<uint8_t> &f) {
             put32(f, 136, 8);
             put32(f, 140, 107);
         }},
        {"fewer bytes than the zones", [](std::vector<uint8_t> &f) { f.resize(f.size() - 1); }},
        {"zones end early", [](std::vector<uint8_t> &f) { put32(f, 148, 50); }},
    };
    for (const Bad &b : bad) {
        std::vector<uint8_t> f = good;
        b.edit(f);
        // The reader gets the edited copy, not the good file, so its bounds agree with the size
        // passed in.
        EXPECT_EQ(zqbWalkZones(f.data(), uint32_t(f.size()), readVector, &f, zones, &count, err), -2) << b.what;
    }
}

TEST(BootPackets, PageAddressFormGoldenBytesOnBothSides)
{
    struct Case {
        uint32_t address;
        uint16_t pageSize;
        uint8_t bytes[3];
    };
    // Byte 0 carries address bits 2-9, byte 1 the page number, and the top of byte 2 address bits
    // 10-11. For 0x20ffc the offset 0xffc / 4 is 0x3ff: ff in byte 0, and the two bits left over
    // give c0.
    const Case cases[] = {
        {0x00000, 4096, {0x00, 0x00, 0x00}},
        {0x20000, 4096, {0x00, 0x20, 0x00}}, // page 32
        {0x20ffc, 4096, {0xff, 0x20, 0xc0}}, // last word of page 32: offset bits 10-11 on top
        {0x2103c, 4096, {0x0f, 0x21, 0x00}},
        {0x00c04, 1024, {0x01, 0x03, 0xc0}}, // page 3 of 1 KB: bits 10-11 are the page's
    };
    for (const Case &c : cases) {
        uint8_t ours[3], theirs[3];
        qprogEncodeAddress(c.address, c.pageSize, ours);
        usbsim::Bootloader::encodeAddress(c.address, c.pageSize, theirs);
        // Each side is held to the fixed bytes and not to the other, so the same mistake in both
        // encoders would still show.
        EXPECT_EQ(0, memcmp(ours, c.bytes, 3)) << std::hex << c.address;
        EXPECT_EQ(0, memcmp(theirs, c.bytes, 3)) << std::hex << c.address;
        EXPECT_EQ(qprogDecodeAddress(c.bytes, c.pageSize), c.address);
        EXPECT_EQ(usbsim::Bootloader::decodeAddress(c.bytes, c.pageSize), c.address);
    }
}

// A block of 100 bytes at 0x20010 of a 1 KB page, read back in replies of
// at most 60 bytes from the block's start to the page's end: a block
// counts as written only when every byte of it came back as written.
TEST(BootPackets, ReadBackCountsABlockOnlyWhenEveryByteMatched)
{
    constexpr uint16_t PAGE = 1024;
    constexpr uint32_t START = 0x20010, LENGTH = 100, PAGE_END = 0x20400;
    uint8_t image[LENGTH];
    // Since 7 is odd, the 100 values all differ, so a piece compared at the wrong offset cannot
    // match. None of them is 0xFF, the filler used outside the block.
    for (uint32_t i = 0; i < LENGTH; i++)
        image[i] = uint8_t(i * 7 + 1);
    struct Reply {
        uint32_t at, bytes;
        int flip; // offset in the block of a byte read back inverted, or -1
    };
    // Replies that cover [from, PAGE_END) in pieces of 60, but for the
    // changes each case makes.
    auto cover = [](uint32_t from) {
        std::vector<Reply> r;
        // From START to PAGE_END is 1008 bytes: sixteen replies of 60 and a last one of 48. The
        // second reply straddles the block's end, with 40 bytes of the block and 20 after it.
        for (uint32_t a = from; a < PAGE_END; a += 60)
            r.push_back({a, PAGE_END - a < 60 ? PAGE_END - a : 60, -1});
        return r;
    };
    struct Case {
        const char *what;
        std::vector<Reply> replies;
        int result;
        uint32_t failedAt;
    };
    std::vector<Reply> flipped = cover(START), gap = cover(START), early = cover(START);
    // Reply 1 covers block offsets 60-119. The flip has to lie within its own reply, or no byte
    // would be inverted.
    flipped[1].flip = 70;
    gap.erase(gap.begin() + 1); // bytes 60-99 of the block never read back
    early.resize(1);
    early.push_back({PAGE_END - 4, 4, -1}); // the page's end, nothing between
    std::vector<Reply> repeated = cover(START);
    // The first 60 bytes arrive twice. That must not be reported as a difference, and the block
    // still comes out whole.
    repeated.insert(repeated.begin() + 1, repeated[0]);
    const Case cases[] = {
        {"every byte back as written", cover(START), READBACK_WHOLE, 0},
        {"a byte back inverted", flipped, READBACK_DIFFERS, START + 70},
        {"a piece skipped", gap, READBACK_DIFFERS, START + 60},
        {"the page's end before the block's", early, READBACK_DIFFERS, START + 60},
        {"a reply sent twice", repeated, READBACK_WHOLE, 0},
    };
    for (const Case &c : cases) {
        qprogReadBack rb{};
        qprogReadBackStart(&rb, START, LENGTH, PAGE, image);
        int result = READBACK_MORE;
        uint32_t failedAt = 0;
        // Stops at the first final answer, so later replies are not fed in. If the replies run out
        // first, the result stays READBACK_MORE, which no case expects.
        for (size_t i = 0; i < c.replies.size() && result == READBACK_MORE; i++) {
            const Reply &r = c.replies[i];
            qBootPacket p{};
            // The packet type sits in the top three bits and the length, in 2-byte units, in the
            // low five. A reply must therefore be even and at most 62 bytes; 60 gives 30.
            p.data[0] = uint8_t((BOOT_VERIFY << 5) | (r.bytes / 2));
            qprogEncodeAddress(r.at, PAGE, p.data + 1);
            for (uint32_t k = 0; k < r.bytes; k++) {
                uint32_t a = r.at + k;
                bool inBlock = a >= START && a < START + LENGTH;
                p.data[4 + k] = inBlock ? image[a - START] : 0xFF;
                // The inBlock test comes first, so the subtraction cannot wrap below START, and a
                // flip of -1 matches no byte.
                if (inBlock && int(a - START) == r.flip)
                    p.data[4 + k] = uint8_t(~p.data[4 + k]);
            }
            result = qprogReadBackReply(&rb, &p, PAGE, &failedAt);
        }
        EXPECT_EQ(result, c.result) << c.what;
        if (c.result == READBACK_DIFFERS) {
            EXPECT_EQ(failedAt, c.failedAt) << c.what;
        }
    }
    qprogReadBack rb{};
    qprogReadBackStart(&rb, START, LENGTH, PAGE, image);
    qBootPacket other{};
    // A packet of another type gets its own result, so a caller can tell a stray reply from a
    // failed comparison.
    other.data[0] = BOOT_PROGRAM << 5;
    uint32_t failedAt = 0;
    EXPECT_EQ(qprogReadBackReply(&rb, &other, PAGE, &failedAt), READBACK_NOT_VERIFY);
}

TEST(BootPackets, GetInfoRepliesOfBothGenerations)
{
    qBootPacket older{}, newer{};
    // Bytes 4 and 5 hold the family 'A' and model 8. Bytes 12 and 13, low byte first, are 0x0c80,
    // the erase base of 3200.
    const uint8_t o[] = {0xA0, 0, 32, 0, 'A', 8, 0, 0, 0, 0x80, 0, 0, 0x80, 0x0c, 0, 0};
    memcpy(older.data, o, sizeof o);
    qBootInfo info;
    ASSERT_EQ(qprogDecodeInfo(&older, BootCpuOrder::AsStored, &info), 0);
    EXPECT_STREQ(qprogCpuName(info.cpuId), "PIC24FJ128DA206");
    EXPECT_EQ(info.pageCount, 0);
    EXPECT_EQ(info.blockSize, 32u);
    EXPECT_EQ(info.eraseBase, 3200u);
    // The command line reads the family from byte 5: this device then
    // does not match.
    ASSERT_EQ(qprogDecodeInfo(&older, BootCpuOrder::FamilyInByte5, &info), 0);
    EXPECT_STRNE(qprogCpuName(info.cpuId), "PIC24FJ128DA206");
    const uint8_t n[] = {0xC0, 0, 32, 0, 0x01, 0x4D, 0x00, 0x10};
    memcpy(newer.data, n, sizeof n);
    newer.data[26] = 22;
    // High byte of the page size; the low byte at 28 stays zero from the initializer.
    newer.data[29] = 0x10; // 4096
    newer.data[30] = 64;
    newer.data[34] = 32;
    ASSERT_EQ(qprogDecodeInfo(&newer, BootCpuOrder::AsStored, &info), 0);
    EXPECT_STREQ(qprogCpuName(info.cpuId), "MSP432E401Y");
    EXPECT_EQ(info.pageSize, 4096);
    EXPECT_EQ(info.flashBasePage, 32);
    EXPECT_EQ(qprogEraseBlock(&info), 16);
    EXPECT_EQ(qprogMapNewer(&info, true, 0x100), 0x180u);
    // With the flag false the flash base is added: 32 pages of 4096 are 0x20000, plus 0x100. With
    // it true, the result stays below that base.
    EXPECT_EQ(qprogMapNewer(&info, false, 0x100), 0x20100u);
    char err[256];
    // A zone may end exactly on the limit: page 31 plus one page ends at 32 * 4096. Two bytes more
    // are refused.
    EXPECT_EQ(qprogCheckZone(&info, false, 31 * 4096, 4096, err, "qprog"), 0);
    EXPECT_EQ(qprogCheckZone(&info, false, 31 * 4096, 4098, err, "qprog"), -2);
    newer.data[29] = 0x20; // 8192: beyond what the address form names
    EXPECT_EQ(qprogDecodeInfo(&newer, BootCpuOrder::AsStored, &info), -1);
}

} // namespace

namespace {

// The older bootloader as a host that went away mid-block leaves it: 20 of
// a 32-instruction block at 0 taken, then a new host erases and programs
// the same block from its start.
TEST(SimBootloader, EraseStartsTheBlockBeingFilledAfresh)
{
    usbsim::BootConfig config;
    config.generation = usbsim::BootGeneration::Older;
    config.blockSize = 32;
    // Declared before the bootloader, whose send callback holds a reference to it.
    std::vector<std::vector<uint8_t>> sent;
    usbsim::Bootloader boot(
        config, [&](const std::vector<uint8_t> &p) { sent.push_back(p); }, [](const std::string &) {});
    auto program = [&](uint8_t count, uint8_t fill) {
        // Type 3 in the top bits, the instruction count in the low five, and address 0 every time.
        // An instruction takes 3 bytes, so 20 of them fill the packet (4 + 60 = 64) and a
        // 32-instruction block needs two packets.
        uint8_t p[64] = {uint8_t(0x60 | count), 0, 0, 0};
        memset(p + 4, fill, 3u * count);
        boot.hostPacket(p);
    };
    program(20, 0x11);
    const uint8_t erase[64] = {0x40};
    boot.hostPacket(erase);
    program(20, 0x22);
    // Had the erase kept the 20 instructions taken earlier, these 20 would make 40, past the 32 of
    // a block, and an acknowledgement would already be out.
    EXPECT_TRUE(sent.empty()) << "a block is acknowledged only once full";
    program(12, 0x33);
    // 20 + 12 fill the block exactly. This must stop the test on failure, because sent[0] is read
    // below.
    ASSERT_EQ(sent.size(), 1u);
    const uint8_t ack[] = {0x60, 0x00, 64, 0x00}; // type 3, next address 64
    EXPECT_EQ(0, memcmp(sent[0].data(), ack, sizeof ack));
    const std::vector<uint8_t> &m = boot.memory();
    EXPECT_EQ(m[0], 0x22);
    // The second packet also named address 0, yet its data lands after the first 20 instructions:
    // the place within a block follows from what has been taken so far.
    EXPECT_EQ(m[20 * 3], 0x33);
    // The first byte after the block is still in the erased state, so nothing spilled over.
    EXPECT_EQ(m[32 * 3], 0xFF);
}

} // namespace
