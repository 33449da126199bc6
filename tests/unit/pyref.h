// Runs Debian's python3 as an independent reference: the script reads the
// given input on stdin and its stdout comes back. Used by differential
// tests against hashlib, base64 and ipaddress.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace pyref {

inline std::string writeTemp(const std::string &content, const char *suffix)
{
    std::string path = std::string("/tmp/nh_pyref_XXXXXX") + suffix;
    std::vector<char> name(path.begin(), path.end());
    name.push_back(0);
    int fd = mkstemps(name.data(), int(strlen(suffix)));
    if (fd < 0)
        return "";
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n <= 0)
            break;
        off += size_t(n);
    }
    close(fd);
    return name.data();
}

// Output of `/usr/bin/python3 script < input`; fails the test when python
// does not exit with 0.
inline std::string run(const std::string &script, const std::string &input)
{
    std::string scriptPath = writeTemp(script, ".py");
    std::string inputPath = writeTemp(input, ".in");
    std::string cmd = "/usr/bin/python3 " + scriptPath + " < " + inputPath;
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        int status = pclose(f);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python failed:\n" << script;
    } else {
        ADD_FAILURE() << "popen failed";
    }
    unlink(scriptPath.c_str());
    unlink(inputPath.c_str());
    return out;
}

inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

inline std::string hex(const void *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const std::string &s) { return hex(s.data(), s.size()); }

// Random byte strings whose lengths cross the 55/56/63/64 (and 119/120)
// padding boundaries of MD5 and SHA-1.
inline std::vector<std::string> randomMessages(unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; n++)
        lengths.push_back(n);
    for (size_t n : {255, 256, 257, 511, 512, 1000, 4095, 4096, 10000})
        lengths.push_back(n);
    for (size_t n : lengths) {
        std::string s(n, '\0');
        for (auto &c : s)
            c = char(rng());
        out.push_back(s);
    }
    return out;
}

} // namespace pyref
