// Address text: the printed forms, and agreement with Python's ipaddress
// over many random addresses (inet_ntop is no reference: it prints
// ::1.2.3.4 and ::ffff:0.0.0.0 where the hub prints ::102:304 and 0.0.0.0).
#include "addr_samples.h"
#include "pyref.h"
#include "qapi/qaddr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds an address from 16-bit groups in the order they are written, high byte first: 0xc0a8
// becomes the bytes c0 and a8. Groups left out at the end stay zero, so an empty list is "::". The
// list may hold at most eight groups, since nothing stops the loop at the 16th byte.
qIpAddress fromGroups(std::initializer_list<uint16_t> groups)
{
    qIpAddress a{};
    int i = 0;
    for (uint16_t g : groups) {
        a.bytes[2 * i] = uint8_t(g >> 8);
        a.bytes[2 * i + 1] = uint8_t(g);
        i++;
    }
    return a;
}

std::string text(const qIpAddress &a)
{
    char buf[Q_IP_TEXT_SIZE];
    // With '#' in each byte beforehand, the zero checked at end must have been written by
    // qIpToText.
    memset(buf, '#', sizeof buf);
    char *end = qIpToText(&a, buf);
    EXPECT_EQ(*end, 0);
    // The returned pointer has to be the terminator itself, with no earlier zero in the text;
    // callers append from there.
    EXPECT_EQ(size_t(end - buf), strlen(buf));
    return buf;
}

} // namespace

TEST(AddrText, Table)
{
    struct Case {
        const char *name;
        qIpAddress address;
        const char *text;
        int unspecified;
    } cases[] = {
        {"mapped IPv4 prints dotted", fromGroups({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x010a}), "192.168.1.10", 0},
        {"mapped 0.0.0.0", fromGroups({0, 0, 0, 0, 0, 0xffff, 0, 0}), "0.0.0.0", 1},
        {"all zeros", fromGroups({}), "::", 1},
        {"loopback", fromGroups({0, 0, 0, 0, 0, 0, 0, 1}), "::1", 0},
        {"link-local", fromGroups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "fe80::1", 0},
        {"run to the end", fromGroups({1, 0, 0, 0, 0, 0, 0, 0}), "1::", 0},
        {"a single zero group is written", fromGroups({1, 0, 2, 3, 4, 5, 6, 7}), "1:0:2:3:4:5:6:7", 0},
        {"longer of two runs", fromGroups({0xfd00, 0xdb8, 0, 0, 1, 0, 0, 1}), "fd00:db8::1:0:0:1", 0},
        {"first of equal runs", fromGroups({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4", 0},
        {"later run longer", fromGroups({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3", 0},
        {"0xffff after a non-zero group is IPv6", fromGroups({0, 0, 0, 0, 1, 0xffff, 0xa00, 1}), "::1:ffff:a00:1", 0},
        {"IPv4-compatible stays hex", fromGroups({0, 0, 0, 0, 0, 0, 0x102, 0x304}), "::102:304", 0},
        {"no zero groups, hex without leading zeros", fromGroups({0x2001, 0xdb8, 0xa, 0xbc, 0xdef, 0xffff, 0x10, 0x1}),
         "2001:db8:a:bc:def:ffff:10:1", 0},
        {"longest possible text", fromGroups({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(text(c.address), c.text) << c.name;
        EXPECT_EQ(qIpIsUnspecified(&c.address), c.unspecified) << c.name;
    }
}

TEST(AddrText, DecimalAndV4Helpers)
{
    // The values sit where the number of digits changes, up to the largest uint16_t; its five
    // digits and the zero fit in the 8 bytes.
    struct Case {
        uint16_t value;
        const char *text;
    } cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {999, "999"}, {1000, "1000"}, {65535, "65535"}};
    for (const auto &c : cases) {
        char buf[8];
        char *end = qU16ToDecimal(c.value, buf);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(end, buf + strlen(c.text));
    }
    // Chaining: each call continues at the zero of the last one.
    char buf[16];
    // p is left at buf + 2, on the zero after "80"; the slash replaces that zero and "443" starts
    // behind it.
    char *p = qU16ToDecimal(80, buf);
    *p++ = '/';
    qU16ToDecimal(443, p);
    EXPECT_STREQ(buf, "80/443");

    // The 32-bit form has the first number in its top byte: 0x7F is 127. It is stored as a mapped
    // address, so it must survive the way back through qIpToV4.
    qIpAddress a = qIpFromV4(0x7F000001);
    EXPECT_EQ(text(a), "127.0.0.1");
    EXPECT_EQ(qIpIsMappedV4(&a), 1);
    EXPECT_EQ(qIpToV4(&a), 0x7F000001u);
    qIpAddress v6 = fromGroups({0xfe80, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(qIpIsMappedV4(&v6), 0);
}

TEST(AddrText, MatchesPythonIpaddress)
{
    std::vector<qIpAddress> addresses = sampleIpv6Addresses(11, 3000);
    std::string input = hexLines(addresses);
    // The script prints the dotted form for a mapped address and the compressed form for the
    // others, one line per address, which is the choice qIpToText makes.
    std::vector<std::string> ref =
        pyref::lines(pyref::run("import sys, ipaddress\n"
                                "for line in sys.stdin:\n"
                                "    b = bytes.fromhex(line.strip())\n"
                                "    a = ipaddress.IPv6Address(b)\n"
                                "    print(str(a.ipv4_mapped) if a.ipv4_mapped is not None else a.compressed)\n",
                                input));
    // This has to stop the test: the loop indexes ref by the number of addresses, and a Python run
    // that failed would leave it shorter.
    ASSERT_EQ(ref.size(), addresses.size());
    for (size_t i = 0; i < addresses.size(); i++)
        EXPECT_EQ(text(addresses[i]), ref[i]) << pyref::hex(addresses[i].bytes, 16);
}
