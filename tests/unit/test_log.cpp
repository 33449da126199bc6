// The hub log: prefixes and the continuation rule across threads, the
// trace file, the ring, output held back under channel locks, and the
// utilities beside it.
#include "oslib/hublog.h"

#include "oslib/nic_os.h"
#include "platform/os_event.h"
#include "platform/os_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

namespace {

// Standard output through a pipe the test reads; with full set, the pipe
// is filled first, so that the next write to it waits.
struct StdoutPipe {
    int fds[2] = {-1, -1};
    int saved = -1;
    explicit StdoutPipe(bool full)
    {
        fflush(stdout);
        EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
        if (full) {
            char filler[512];
            memset(filler, '.', sizeof filler);
            while (write(fds[1], filler, sizeof filler) > 0) {
            }
        }
        fcntl(fds[1], F_SETFL, 0); // writers wait from now on
        saved = dup(1);
        dup2(fds[1], 1);
    }
    // Reads until text has come, for up to 10 s; what came.
    std::string readUntil(const std::string &text)
    {
        std::string got;
        for (int i = 0; i < 1000 && got.find(text) == std::string::npos; i++) {
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0)
                got.append(buf, size_t(n));
            else
                usleep(10000);
        }
        return got;
    }
    ~StdoutPipe()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(fds[0]);
        close(fds[1]);
    }
};

struct LockedLogger {
    std::atomic<bool> logged{false};
    OsEvent *release = osEventCreate(false, false);
    const char *text;
    ~LockedLogger() { osEventDestroy(release); }
};

// Logs a line while holding a channel lock, then leaves the lock when told.
void logUnderChannelLock(void *arg)
{
    auto *l = static_cast<LockedLogger *>(arg);
    NicChanTableLock();
    LogStr(l->text);
    l->logged = true;
    osEventWait(l->release, 10000);
    NicChanTableUnlock();
}

bool waitFor(const std::atomic<bool> &flag, int ms)
{
    for (int i = 0; i < ms / 10 && !flag.load(); i++)
        usleep(10000);
    return flag.load();
}

} // namespace

TEST(Log, AWriterUnderAChannelLockNeverWaitsForStandardOutput)
{
    LogInit();
    NicChanInit();
    LockedLogger l;
    l.text = "logged under the lock\n";
    bool logged, inRing = false, joined;
    std::string got;
    {
        // Checked once standard output is back: a failure's report would
        // wait for the full pipe too.
        StdoutPipe out(true);
        OsThread *t = osThreadCreate(logUnderChannelLock, &l);
        // The line is in the ring at once, while standard output takes nothing.
        logged = waitFor(l.logged, 3000);
        if (logged) { // else the ring's lock is held by the waiting writer
            std::string ring(LOG_RING_SIZE, 0);
            ring.resize(LogRingRead(0, ring.data(), ring.size()));
            inRing = ring.find("logged under the lock\n") != std::string::npos;
        }
        osEventSet(l.release);
        // Once the lock is left the line goes out, as soon as the reader
        // makes room.
        got = out.readUntil("logged under the lock\n");
        joined = osThreadJoin(t, 10000);
    }
    EXPECT_TRUE(logged) << "the log waited for standard output under a channel lock";
    EXPECT_TRUE(!logged || inRing);
    EXPECT_TRUE(std::regex_search(maskPrefixes(got), std::regex(R"(<..>logged under the lock\n)"))) << got;
    EXPECT_TRUE(joined);
}

TEST_F(TraceFixture, LinesHeldBackUnderAChannelLockKeepTheirOrder)
{
    // A line logged under a channel lock comes out before a later line of a
    // thread without one, even while the lock is still held, and before the
    // holder's own next line; in the trace file and on standard output alike.
    NicChanInit();
    LockedLogger l;
    l.text = "first\n";
    std::string got;
    bool logged, joined;
    {
        StdoutPipe out(false);
        OsThread *t = osThreadCreate(logUnderChannelLock, &l);
        logged = waitFor(l.logged, 3000);
        LogStr("second\n");
        got = out.readUntil("second\n");
        osEventSet(l.release);
        joined = osThreadJoin(t, 10000);
        LogStr("third\n");
        got += out.readUntil("third\n");
    }
    EXPECT_TRUE(logged && joined);
    std::regex order(R"(^<..>first\n<..>second\n<..>third\n$)");
    EXPECT_TRUE(std::regex_search(maskPrefixes(got), order)) << got;
    EXPECT_TRUE(std::regex_search(maskPrefixes(readFile(path)), order)) << readFile(path);
}
