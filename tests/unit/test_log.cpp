// The hub log: prefixes and the continuation rule across threads, the
// trace file, the ring, and the utilities beside it.
#include "hublog.h"

#include "platform/os_event.h"
#include "platform/os_thread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces each "[date time] (nn) " prefix with "<nn>".
std::string maskPrefixes(const std::string &text)
{
    static const std::regex prefix(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \(([0-9a-f]{2})\) )");
    return std::regex_replace(text, prefix, "<$1>");
}

struct TraceFixture : ::testing::Test {
    std::string path = "/tmp/nhlogtest-" + std::to_string(getpid()) + ".log";
    void SetUp() override
    {
        unlink(path.c_str());
        LogInit();
        LogSetTraceFile(path.c_str());
    }
    void TearDown() override
    {
        LogSetTraceFile(nullptr);
        unlink(path.c_str());
    }
};

struct Step {
    OsEvent *go;
    OsEvent *done;
    const char *text;
    int writer = 0; // the number of the thread that logged it
};

void logOnSignal(void *arg)
{
    auto *steps = static_cast<Step *>(arg);
    for (Step *s = steps; s->text; s++) {
        osEventWait(s->go, OS_WAIT_INFINITE);
        s->writer = osThreadNumber();
        LogStr(s->text);
        osEventSet(s->done);
    }
}

} // namespace

TEST_F(TraceFixture, ThreadsContinuingAndInterruptingLines)
{
    // Thread A logs "abc", thread B logs "x\n", then A logs "def\n": B marks
    // its interruption, and A's next line, after B closed its own, is plain.
    OsEvent *go = osEventCreate(false, false), *done = osEventCreate(false, false);
    Step other[] = {{go, done, "x\n"}, {nullptr, nullptr, nullptr}};
    int me = osThreadNumber();
    OsThread *b = osThreadCreate(logOnSignal, other);
    LogStr("abc");
    osEventSet(go);
    osEventWait(done, OS_WAIT_INFINITE);
    LogStr("def\n");
    ASSERT_TRUE(osThreadJoin(b, OS_WAIT_INFINITE));
    LogStr("12");
    LogStr("34\n");
    LogStr(""); // nothing, and the open-line state stays as it was
    char mine[3], theirs[3];
    snprintf(mine, sizeof mine, "%02x", me);
    snprintf(theirs, sizeof theirs, "%02x", other[0].writer);
    std::string expect =
        std::string("<") + mine + ">abc\n<" + theirs + ">[...] x\n<" + mine + ">def\n<" + mine + ">1234\n";
    EXPECT_EQ(maskPrefixes(readFile(path)), expect);
    osEventDestroy(go);
    osEventDestroy(done);
}

TEST_F(TraceFixture, RingKeepsNewestBytesAndTotal)
{
    std::string chunk(1000, 'a');
    uint32_t start = LogRing->total;
    for (int i = 0; i < 40; i++) {
        chunk[0] = char('A' + i % 26);
        chunk.back() = '\n';
        LogText(chunk.data(), chunk.size());
    }
    EXPECT_EQ(LogRing->total - start, 40000u);
    EXPECT_EQ(LogRing->fifo.used, LOG_RING_SIZE);
    std::string tail(100, 0);
    size_t n = LogRingRead(LogRing->total - 1000, tail.data(), tail.size());
    ASSERT_EQ(n, 100u);
    EXPECT_EQ(tail[0], char('A' + 39 % 26));
    // Asking for bytes older than the ring gives the oldest it still has.
    std::string old(10, 0);
    EXPECT_EQ(LogRingRead(0, old.data(), old.size()), 10u);
}

TEST(Log, UnwritableTracePathReportsOnStdoutEachTime)
{
    LogInit();
    LogSetTraceFile("/nonexistent-dir/trace.log");
    testing::internal::CaptureStdout();
    LogStr("one\n");
    LogStr("two\n");
    std::string out = maskPrefixes(testing::internal::GetCapturedStdout());
    EXPECT_NE(out.find("Unable to save log to file /nonexistent-dir/trace.log (No such file or directory)\n<"),
              std::string::npos)
        << out;
    size_t first = out.find("Unable to save");
    EXPECT_NE(out.find("Unable to save", first + 1), std::string::npos);
    EXPECT_NE(out.find("one\n"), std::string::npos);
}

TEST(Log, HexAndTimeOfDayJoinOnOneLine)
{
    LogInit();
    testing::internal::CaptureStdout();
    LogHex8(0x3C);
    LogHex32(0x0123ABCD);
    LogStr("\n");
    LogTimeOfDay();
    LogStr("\n");
    std::string out = maskPrefixes(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^<..>3C0123ABCD\n<..>\d\d:\d\d:\d\d \n$)"))) << out;
}
