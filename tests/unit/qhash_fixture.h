// A started-enough library for the hash table and the pages: a context
// with its device-slot lock and a log callback that keeps what the library
// logs, then the table's set-up.
#pragma once

#include "qapi/qapi.h"
#include "qapi/qhash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace qhashtest {

inline std::mutex logMutex;
inline std::vector<std::string> logLines;

inline void captureLog(const char *line, int length)
{
    std::lock_guard<std::mutex> g(logMutex);
    logLines.emplace_back(line, size_t(length));
}

// Lines logged so far that contain text.
inline int logCount(const std::string &text)
{
    std::lock_guard<std::mutex> g(logMutex);
    int n = 0;
    for (const std::string &l : logLines)
        n += l.find(text) != std::string::npos;
    return n;
}

inline std::string text(qHashRef ref) { return std::string(qHashTextPointer(ref), size_t(qHashTextLength(ref))); }

inline qHashRef ref(const char *s) { return qHashInternString(s); }

class HashFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(logMutex);
            logLines.clear();
        }
        ctx = new qApiContext{};
        qLockCreate(&ctx->deviceSlotLock);
        ctx->onLog = captureLog;
        qApiCtx = ctx;
        qStrCopy(hubSerialNumber, sizeof hubSerialNumber, "NODEHBR2-0123456789");
        qHashSetup();
    }
    void TearDown() override
    {
        qApiCtx = nullptr;
        qHashFreeLocks();
        qLockDelete(&ctx->deviceSlotLock);
        delete ctx;
    }
    qApiContext *ctx = nullptr;
};

} // namespace qhashtest
