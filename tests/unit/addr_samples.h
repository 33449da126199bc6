// Random IPv6 addresses for the differential tests against Python's
// ipaddress: biased towards zero groups so that zero runs of every length
// and position occur, with an IPv4-mapped address every seventh.
#pragma once

#include "pyref.h"
#include "qapi/qaddr.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

inline std::vector<qIpAddress> sampleIpv6Addresses(unsigned seed, int count)
{
    std::mt19937 rng(seed);
    std::vector<qIpAddress> addresses;
    for (int i = 0; i < count; i++) {
        qIpAddress a{};
        int zeroBias = int(rng() % 4);
        for (int g = 0; g < 8; g++) {
            uint16_t v = int(rng() % 4) < zeroBias ? 0 : uint16_t(rng() >> (rng() % 16));
            a.bytes[2 * g] = uint8_t(v >> 8);
            a.bytes[2 * g + 1] = uint8_t(v);
        }
        if (i % 7 == 0) {
            memset(a.bytes, 0, 10);
            a.bytes[10] = a.bytes[11] = 0xff;
        }
        addresses.push_back(a);
    }
    return addresses;
}

// One line of 32 hex digits per address: the input of the Python side.
inline std::string hexLines(const std::vector<qIpAddress> &addresses)
{
    std::string input;
    for (const auto &a : addresses)
        input += pyref::hex(a.bytes, 16) + "\n";
    return input;
}
