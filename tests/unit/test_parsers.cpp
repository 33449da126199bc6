// The attribute value readers and credential hashes: tables of texts and
// the values they give (garbage and partial texts included), address
// round trips against Python's ipaddress, and the hub identity.
#include "addr_samples.h"
#include "httpsupport/parsers.h"
#include "pyref.h"
#include "qapi/qapi.h"
#include "qapi/qdigest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

// Returns a std::string, so the text is copied out of the local buffer before that buffer goes
// away.
std::string ipText(const qIpAddress &a)
{
    char buf[Q_IP_TEXT_SIZE];
    qIpToText(&a, buf);
    return buf;
}

// The digest comes from the hub's own qMd5, so tests that compare with it prove which text gets
// hashed rather than that the MD5 is right. The HubIdentity test compares with Python's hashlib
// instead.
std::string md5Hex(const std::string &s)
{
    uint8_t d[16];
    qMd5(s.data(), s.size(), d);
    return pyref::hex(d, 16);
}

// A hub with a known serial number and local id.
class Parsers : public ::testing::Test {
protected:
    // Both globals feed the results below: the serial number is the realm of password hashes and,
    // with HubLocalId[0], makes the scrambling key, while the local id fills in default addresses.
    // They are set again before each test because the HubIdentity test overwrites HubLocalId. The
    // serial has 19 characters and takes 20 bytes with its zero.
    void SetUp() override
    {
        strcpy(hubSerialNumber, "NODEHBR2-0123456789");
        const uint8_t id[4] = {0x11, 0x22, 0x33, 0x44};
        memcpy(HubLocalId, id, 4);
    }
};

// The display form of a stored hash, as the formatter prints it.
std::string displayForm(const uint8_t hash[16])
{
    uint8_t scrambled[16];
    ScrambleHash(hash, 16, scrambled);
    // 16 bytes encode to 24 characters: five groups of three bytes give 20, and the last byte
    // gives two more plus "==". The 25th place is for the zero.
    char text[25];
    // The encoder's return value, the length written, is the index at which the text is ended.
    text[Base64Encode(scrambled, 16, text, 24)] = 0;
    return text;
}

} // namespace

TEST_F(Parsers, NumbersTable)
{
    // A lower-case x switches to hex but keeps the value read so far, so "12x3" is 12 * 16 + 3 =
    // 195, and "0x1F" is 0, then 1, then 31. An upper-case X just ends the number. Values wrap at
    // 32 bits, so 4294967296 gives 0 and 4294967295 read as signed gives -1. Only ParseInt takes a
    // minus sign, and a space may follow the sign but not come before the number.
    struct Case {
        const char *text;
        uint32_t u;
        int32_t i;
    } cases[] = {
        {"12abc", 12, 12},    {"0x", 0, 0},          {"0xff", 255, 255},
        {"0x1F", 31, 31},     {"0XFF", 0, 0},        {"", 0, 0},
        {"abc", 0, 0},        {"- 5", 0, -5},        {"-17", 0, -17},
        {"-x", 0, 0},         {"  5", 0, 0},         {"4294967295", 4294967295u, -1},
        {"4294967296", 0, 0}, {"8080/", 8080, 8080}, {"12x3", 195, 195},
        {"-0x10", 0, -16},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ParseUint(c.text), c.u) << c.text;
        EXPECT_EQ(ParseInt(c.text), c.i) << c.text;
    }
    // A missing attribute value reads as zero, the same as an empty one.
    EXPECT_EQ(ParseUint(nullptr), 0u);
}

TEST_F(Parsers, ScheduleTable)
{
    // A time word holds the count in its low 14 bits and the unit in the top two: none for
    // seconds, 0x4000 for minutes, 0x8000 for hours, so 5m is 0x4005. Without a '/' the second
    // word repeats the first, but a '/' with nothing after it gives 0. In w2, 0x4000 marks "every"
    // and the low bits hold the number after '+', so "+15" gives 0x400F. A count too big for 14
    // bits loses its high bits: 20000 becomes 3616.
    struct Case {
        const char *text;
        uint16_t w0, w1, w2;
    } cases[] = {
        {"every 5m/1h", 0x4005, 0x8001, 0x4000},
        {"after 30", 30, 30, 0},
        {"every 5m+2", 0x4005, 0x4005, 0x4002},
        {"after 3s/600s", 3, 600, 0},
        {"every 10s/1h+15", 10, 0x8001, 0x400F},
        {"after 20000", 20000 & 0x3FFF, 20000 & 0x3FFF, 0},
        {"every", 0, 0, 0x4000},
        {"", 0, 0, 0},
        {"after 5m/", 0x4005, 0, 0},
        {"xyz 7h junk", 0x8007, 0x8007, 0},
    };
    for (const auto &c : cases) {
        // Starting with all bits set shows up any field the parser leaves unwritten, above all
        // where 0 is expected.
        ScheduleRecord r{0xFFFFFFFF, 0xFFFF};
        EXPECT_EQ(ParseSchedule(c.text, &r), &r);
        // The first word sits in the low half of words01 and the second in the high half.
        EXPECT_EQ(r.words01 & 0xFFFF, c.w0) << c.text;
        EXPECT_EQ(r.words01 >> 16, c.w1) << c.text;
        EXPECT_EQ(r.word2, c.w2) << c.text;
    }
}

TEST_F(Parsers, EnumTable)
{
    static const char *const methods[] = {"POST", "GET", "PUT"};
    static const char *const encodings[] = {"FORM",           "JSON",    "JSON_ARRAY", "CSV",      "TESSA_API",
                                            "JSON_NUM",       "EMONCMS", "AZURE",      "INFLUXDB", "MQTT",
                                            "TESSA_API_JZON", "PRTG",    "INFLUXDB_V2"};
    // The count comes first and has to match its array, since it also bounds the numeric texts:
    // "2" is accepted for three methods and "3" is not.
    const EnumTable methodTable{3, methods}, encodingTable{13, encodings};
    // Names match whole and in either case, so "influxdb_v2" gives 12 and does not stop at
    // INFLUXDB, 8. A number in range is taken as the index itself, in decimal or hex. Anything
    // else gives 0, which is also the index of the first name, so a caller can't tell an unknown
    // method from POST.
    struct Case {
        const EnumTable *table;
        const char *text;
        int value;
    } cases[] = {
        {&methodTable, "get", 1},
        {&methodTable, "PUT", 2},
        {&methodTable, "7", 0},
        {&methodTable, "2", 2},
        {&methodTable, "3", 0},
        {&methodTable, "DELETE", 0},
        {&methodTable, "", 0},
        {&encodingTable, "influxdb_v2", 12},
        {&encodingTable, "INFLUXDB", 8},
        {&encodingTable, "JSON_ARRAY", 2},
        {&encodingTable, "json", 1},
        {&encodingTable, "tessa_api_jzon", 10},
        {&encodingTable, "TESSA_API", 4},
        {&encodingTable, "0x0c", 12},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ParseEnum(c.text, c.table), c.value) << c.text;
}

TEST_F(Parsers, IPv4Table)
{
    struct Case {
        const char *text;
        const char *address;
        size_t used; // characters taken
    } cases[] = {
        {"192.168.1.10", "192.168.1.10", 12},
        {"10.1", "0.0.10.1", 4},
        {"10", "0.0.0.10", 2},
        {"1.2.3.4.5", "1.2.3.4", 7},
        {"1.300.0.1", "2.44.0.1", 9}, // 300 carries into the part before it
        {"0x7f.0.0.1", "127.0.0.1", 10},
        {"1.2.", "0.0.1.2", 3},
        {"1..2", "0.0.0.1", 1},
        {"", "0.0.0.0", 0},
        {"abc", "0.0.0.0", 0},
        {"8.8.8.8:53", "8.8.8.8", 7},
    };
    for (const auto &c : cases) {
        qIpAddress a;
        // The filler would show in the text if the parser left part of the 16 bytes alone, such as
        // the prefix that marks an IPv4 address.
        memset(&a, 0xAA, sizeof a);
        const char *end = ParseIPv4(c.text, &a);
        EXPECT_EQ(ipText(a), c.address) << c.text;
        // The returned pointer is where reading stopped, so its distance from the start is the
        // number of characters taken.
        EXPECT_EQ(size_t(end - c.text), c.used) << c.text;
    }
}

TEST_F(Parsers, IPv6Table)
{
    // Groups missing at the end are zero, so "1:2:3" reads as 1:2:3::. A trailing single colon is
    // counted as taken, unlike the trailing dot in the IPv4 table. Reading stops at the first
    // character that doesn't fit, such as '%' or a ninth group, and a text that can't start an
    // address, like "[::1]", takes nothing and gives "::". A bare dotted address is stored in the
    // mapped form.
    struct Case {
        const char *text;
        const char *address;
        size_t used;
    } cases[] = {
        {"::1", "::1", 3},
        {"fe80::1:2", "fe80::1:2", 9},
        {"::ffff:10.0.0.1", "10.0.0.1", 15},
        {"10.0.0.1", "10.0.0.1", 8},
        {"0:0:0:0:0:ffff:1.2.3.4", "1.2.3.4", 22},
        {"::", "::", 2},
        {"1::", "1::", 3},
        {"1:2:3", "1:2:3::", 5},
        {"1:2:", "1:2::", 4},
        {"FD00:DB8::1:0:0:1", "fd00:db8::1:0:0:1", 17},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 15},
        {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8", 15},
        {"::1.2.3.4", "::1", 3}, // only the ::ffff: form embeds IPv4
        {"1:ffff:1.2.3.4", "1:ffff:1::", 8},
        {"fe80::1%eth0", "fe80::1", 7},
        {"[::1]", "::", 0},
        {"", "::", 0},
        {"xyz", "::", 0},
        {"12345::1", "2345::1", 8}, // a group keeps its last four digits
    };
    for (const auto &c : cases) {
        qIpAddress a;
        memset(&a, 0xAA, sizeof a);
        const char *end = ParseIPv6(c.text, &a);
        EXPECT_EQ(ipText(a), c.address) << c.text;
        EXPECT_EQ(size_t(end - c.text), c.used) << c.text;
    }
}

TEST_F(Parsers, IPv6ReadsWhatPythonAndQIpToTextWrite)
{
    // Python prints random addresses in its compressed, exploded and (for
    // mapped ones) dotted forms; each parses back to the same 16 bytes, and
    // so does our own text.
    std::vector<qIpAddress> addresses = sampleIpv6Addresses(9, 2000);
    std::string input = hexLines(addresses);
    std::vector<std::string> ref =
        pyref::lines(pyref::run("import sys, ipaddress\n"
                                "for line in sys.stdin:\n"
                                "    a = ipaddress.IPv6Address(bytes.fromhex(line.strip()))\n"
                                "    forms = [a.compressed, a.exploded, a.compressed.upper()]\n"
                                "    if a.ipv4_mapped is not None:\n"
                                "        forms += ['::ffff:' + str(a.ipv4_mapped), str(a.ipv4_mapped)]\n"
                                "    print(' '.join(forms))\n",
                                input));
    // The loop below indexes ref by address, so a failed or short Python run has to stop the test
    // here.
    ASSERT_EQ(ref.size(), addresses.size());
    for (size_t i = 0; i < addresses.size(); i++) {
        std::vector<std::string> forms;
        std::string own = ipText(addresses[i]);
        forms.push_back(own);
        // Splits the line at its spaces. The last form has no space after it, so the end of the
        // line stands in for one, and start then moves past the size and ends the loop.
        for (size_t start = 0; start < ref[i].size();) {
            size_t sp = ref[i].find(' ', start);
            if (sp == std::string::npos)
                sp = ref[i].size();
            forms.push_back(ref[i].substr(start, sp - start));
            start = sp + 1;
        }
        for (const auto &f : forms) {
            qIpAddress back;
            const char *end = ParseIPv6(f.c_str(), &back);
            EXPECT_EQ(pyref::hex(back.bytes, 16), pyref::hex(addresses[i].bytes, 16)) << f;
            // The whole form must be consumed. Equal bytes alone would not show that the parser
            // stopped early, for example before trailing zero groups.
            EXPECT_EQ(*end, 0) << f;
        }
    }
}

TEST_F(Parsers, IpConfigTable)
{
    struct Case {
        const char *text;
        const char *address, *router;
        int prefix, flags;
    } cases[] = {
        {"STATIC:192.168.1.10/24/192.168.1.1", "192.168.1.10", "192.168.1.1", 24, 0},
        {"DHCP:0.0.0.0/16/169.254.0.1", "0.0.0.0", "169.254.0.1", 16, IPCONFIG_DHCP},
        {"STATIC:10.0.0.5", "10.0.0.5", "10.0.0.1", 24, 0},
        {"STATIC:10.0.0.5/", "10.0.0.5", "10.0.0.1", 24, 0},
        {"STATIC:10.0.0.5/7/10.0.0.9", "10.0.0.5", "10.0.0.1", 24, 0},  // below 8: no prefix
        {"STATIC:10.0.0.5/33/10.0.0.9", "10.0.0.5", "10.0.0.1", 24, 0}, // above 32 for IPv4
        {"STATIC:10.0.0.5/8", "10.0.0.5", "0.0.0.0", 8, 0},             // no router given
        {"STATICv6:fd00::5", "fd00::5", "fd00::1", 64, IPCONFIG_IPV6},
        {"STATIC:fd00::5/48/fd00::fe", "fd00::5", "fd00::fe", 48, IPCONFIG_IPV6}, // IPv6 from the address
        {"STATIC:fd00:1:2:3:4:5:6:7/200", "fd00:1:2:3:4:5:6:7", "fd00:1:2:3::1", 64, IPCONFIG_IPV6},
        {"D", "169.254.34.17", "169.254.0.1", 16, IPCONFIG_DHCP},
        {"DHCP:", "169.254.34.17", "169.254.0.1", 16, IPCONFIG_DHCP},
        {"", "169.254.34.17", "169.254.0.1", 16, 0},
        {"DHCP6", "fd54:6573:7361::4433:2211", "fd54:6573:7361::1", 64, IPCONFIG_DHCP | IPCONFIG_IPV6},
        {"STATIC:garbage", "::", "::1", 64, IPCONFIG_IPV6}, // not a mapped address, so IPv6
        {"STATIC:1.2.3.4/24/", "1.2.3.4", "::", 24, 0},
        {"STATIC:1.2.3.4:24", "1.2.3.4", "0.0.0.0", 24, 0}, // any separator; no '/' for a router
    };
    for (const auto &c : cases) {
        IpConfig cfg;
        // Shows up fields left unwritten, as the router or flags could be on the paths that fall
        // back to defaults.
        memset(&cfg, 0xAA, sizeof cfg);
        ParseIpConfig(c.text, &cfg);
        EXPECT_EQ(ipText(cfg.address), c.address) << c.text;
        EXPECT_EQ(ipText(cfg.router), c.router) << c.text;
        EXPECT_EQ(cfg.prefix, c.prefix) << c.text;
        EXPECT_EQ(cfg.flags, c.flags) << c.text;
    }
    // Two addresses of 16 bytes leave four bytes for everything else, so a new or wider field that
    // changes the layout fails here.
    EXPECT_EQ(sizeof(IpConfig), 36u);
}

TEST_F(Parsers, PasswordHashes)
{
    // A password gives the digest HA1 with the serial number as realm.
    const CredentialHash *h = SetPasswordHash("admin", "s3cret");
    EXPECT_EQ(h->length, 16);
    EXPECT_EQ(pyref::hex(h->hash, 16), md5Hex("admin:NODEHBR2-0123456789:s3cret"));
    // The user name is part of the hashed text, so the same password gives a different hash for
    // each user.
    EXPECT_EQ(pyref::hex(SetPasswordHash("user", "s3cret")->hash, 16), md5Hex("user:NODEHBR2-0123456789:s3cret"));

    // The displayed form is 22 alphabet characters and "==", and writing it
    // back restores the hash exactly.
    std::mt19937 rng(1);
    // The 22 characters carry 132 bits for a hash of 128, so the low four bits of the last one are
    // zero in a real displayed form.
    std::regex form("^[A-Za-z0-9+/]{22}==$");
    for (int i = 0; i < 200; i++) {
        uint8_t hash[16];
        for (auto &b : hash)
            b = uint8_t(rng());
        std::string shown = displayForm(hash);
        EXPECT_TRUE(std::regex_match(shown, form)) << shown;
        // The text goes in through the password argument. Its form alone tells SetPasswordHash to
        // decode and unscramble it instead of hashing it.
        h = SetPasswordHash("admin", shown.c_str());
        EXPECT_EQ(h->length, 16);
        EXPECT_EQ(memcmp(h->hash, hash, 16), 0) << shown;
    }

    // Texts of 24 characters that are not the displayed form are passwords.
    for (const char *pw : {"correcthorsebatterystapl", "aaaaaaaaaaaaaaaaaaaaaaaa", "abcdefghijklmnopqrstuv=x",
                           "abcdefghijklmnopqrstuB==" /* unused bits set */}) {
        // Three of these texts lack the closing "==". The fourth has it, but its 22nd character,
        // B, has the value 1, so one of the four unused bits is set, which encoding 16 bytes can't
        // produce.
        h = SetPasswordHash("admin", pw);
        EXPECT_EQ(h->length, 16) << pw;
        EXPECT_EQ(pyref::hex(h->hash, 16), md5Hex(std::string("admin:NODEHBR2-0123456789:") + pw)) << pw;
    }

    // An empty password means no credential, shown by length 0 and a zeroed hash, and is not
    // hashed as an empty string.
    h = SetPasswordHash("admin", "");
    EXPECT_EQ(h->length, 0);
    EXPECT_EQ(pyref::hex(h->hash, 16), std::string(32, '0'));
}

TEST_F(Parsers, ScramblingMatchesAnIndependentComputation)
{
    // Python builds the key (HubLocalId[0] minus each serial character)
    // and chains the blocks of 12 and 4 on its own.
    uint8_t hash[16];
    // A fixed pattern of distinct bytes that wraps past 255, so swapped or skipped bytes change
    // the result.
    for (int i = 0; i < 16; i++)
        hash[i] = uint8_t(i * 37 + 5);
    // Each output byte becomes the key byte for the next block. The first key byte is 0x11 - 0x4E
    // = 0xC3, which with hash byte 0x05 gives 0xC6. Byte 12 of the hash, 0xC1, is then mixed with
    // that 0xC6 and gives 0x07.
    std::string out = pyref::run("import sys, base64\n"
                                 "h = bytes.fromhex(sys.stdin.read().strip())\n"
                                 "key = [(0x11 - ord(c)) & 255 for c in 'NODEHBR2-0123456789'[:12]]\n"
                                 "out = []\n"
                                 "for block in (h[:12], h[12:]):\n"
                                 "    for i, b in enumerate(block):\n"
                                 "        key[i] ^= b\n"
                                 "        out.append(key[i])\n"
                                 "print(base64.b64encode(bytes(out)).decode())\n",
                                 pyref::hex(hash, 16));
    EXPECT_EQ(displayForm(hash) + "\n", out);
    uint8_t scrambled[16];
    ScrambleHash(hash, 16, scrambled);
    // Unscrambling works in place, while scrambling writes to a separate buffer.
    UnscrambleHash(scrambled);
    EXPECT_EQ(memcmp(scrambled, hash, 16), 0);
}

TEST_F(Parsers, CallbackCredentials)
{
    uint8_t stored[16];
    for (int i = 0; i < 16; i++)
        stored[i] = uint8_t(200 - i);
    std::string shown = displayForm(stored);
    // The text splits at its first colon, and the user part is cut to 31 characters. An empty user
    // or exactly "md5" gives the plain MD5 of the password, and "ws" gives the digest HA1. Other
    // users get no hash from a plain password, but a displayed form is turned back into the stored
    // hash. An empty password gives none, even after "md5:".
    struct Case {
        std::string text;
        size_t userLength;
        std::string hash; // hex, "" for none
    } cases[] = {
        {"user", 0, ""},
        {"bob:secret", 3, ""},
        {"md5:secret", 3, md5Hex("secret")},
        {":secret", 0, md5Hex("secret")},
        {"ws:secret", 2, md5Hex("ws:NODEHBR2-0123456789:secret")},
        {"bob:" + shown, 3, pyref::hex(stored, 16)},
        {"md5:correcthorsebatterystapl", 3, md5Hex("correcthorsebatterystapl")},
        {"md5:", 3, ""},
        {":", 0, ""},
        {std::string(40, 'u') + ":x", 31, ""},
        {"a:b:c", 1, ""},
        {"MD5:secret", 3, ""},
    };
    for (const auto &c : cases) {
        CallbackCredentials cred;
        ParseCallbackCredentials(c.text.c_str(), &cred);
        // The user is a pointer into the caller's text, not a copy. It is not ended by a zero, so
        // it has to be read with userLength and only while the text lives.
        EXPECT_EQ(cred.user, c.text.c_str()) << c.text;
        EXPECT_EQ(cred.userLength, c.userLength) << c.text;
        // Even without a usable password there is a hash object, with length 0. The assertion
        // stops the test before the pointer is followed.
        ASSERT_NE(cred.hash, nullptr);
        EXPECT_EQ(cred.hash->length, c.hash.empty() ? 0 : 16) << c.text;
        EXPECT_EQ(pyref::hex(cred.hash->hash, 16), c.hash.empty() ? std::string(32, '0') : c.hash) << c.text;
    }
}

TEST(HubIdentity, SerialAndLocalIdFromTheHostName)
{
    // Covers the empty name and one with bytes outside ASCII, which must be hashed as they stand.
    const char *hosts[] = {"", "localhost", "build-box.example.org", "h\xc3\xb6st"};
    std::string input;
    for (const char *h : hosts)
        input += pyref::hex(std::string(h)) + "\n";
    // The empty host name gives an empty hex line. Python drops the x again, and also the piece
    // after the last newline, which leaves one line per host.
    input = "x" + input; // never an empty first line
    std::vector<std::string> ref = pyref::lines(pyref::run("import sys, hashlib\n"
                                                           "data = sys.stdin.read()[1:]\n"
                                                           "for line in data.split('\\n')[:-1]:\n"
                                                           "    d = hashlib.md5(bytes.fromhex(line)).digest()\n"
                                                           "    print('NODEHBR2-' + d[:5].hex(), d[5:9].hex())\n",
                                                           input));
    ASSERT_EQ(ref.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        char serial[20];
        // With the filler in place, a length of 19 proves that the function wrote the ending zero
        // itself. The nine characters of "NODEHBR2-" and five digest bytes in hex make 19.
        memset(serial, '#', sizeof serial);
        HubSerialFromHostName(hosts[i], serial);
        EXPECT_EQ(strlen(serial), 19u);
        uint8_t id[4];
        HubLocalIdFromHostName(hosts[i], id);
        // The serial uses digest bytes 0 to 4 and the local id bytes 5 to 8, so the two share
        // none.
        EXPECT_EQ(std::string(serial) + " " + pyref::hex(id, 4), ref[i]);
    }
    // This form stores the id in the global HubLocalId, which must match what the function with an
    // output buffer gives for the same name.
    HubLocalIdSet("localhost");
    uint8_t id[4];
    HubLocalIdFromHostName("localhost", id);
    EXPECT_EQ(memcmp(HubLocalId, id, 4), 0);
}

TEST_F(Parsers, GarbageStaysInsideItsText)
{
    // Random bytes, each text in a buffer of exactly its size with its
    // zero: no parser reads past it (ASan watches) and none crashes.
    std::mt19937 rng(17);
    // Made of the characters the parsers act on (digits, x, separators, unit letters, the letters
    // of STATIC) plus bytes 0x01 and 0xFF, so random texts get past the first check more often
    // than plain noise would.
    const std::string pool = "0123456789abcdefxX:./+-= \x01\xff%emhsDSTATIC6v[]";
    static const char *const names[] = {"A", "BB", "CCC"};
    const EnumTable table{3, names};
    for (int i = 0; i < 5000; i++) {
        // The size is 1 to 48 bytes with the zero included, so the empty text comes up too. A
        // vector puts the zero at the very end of its elements, where a read beyond it can be
        // noticed.
        std::vector<char> text(rng() % 48 + 1);
        for (size_t j = 0; j + 1 < text.size(); j++)
            text[j] = pool[rng() % pool.size()];
        text.back() = 0;
        const char *t = text.data();
        ParseUint(t);
        ParseInt(t);
        ScheduleRecord s;
        ParseSchedule(t, &s);
        ParseEnum(t, &table);
        qIpAddress a;
        // The end pointer may reach the zero but not pass it.
        EXPECT_LE(ParseIPv4(t, &a), t + strlen(t));
        EXPECT_LE(ParseIPv6(t, &a), t + strlen(t));
        IpConfig cfg;
        ParseIpConfig(t, &cfg);
        SetPasswordHash("user", t);
        CallbackCredentials cred;
        ParseCallbackCredentials(t, &cred);
        EXPECT_LE(cred.userLength, 31);
    }
}
