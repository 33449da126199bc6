#include "oslib/hublog.h"

#include "oslib/testseams.h"
#include "platform/os_clock.h"
#include "platform/os_error.h"
#include "platform/os_thread.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

LogRingRecord *LogRing = nullptr;

namespace {

qLock logLineLock = nullptr;
int lastWriter = 0;    // thread whose line is still open; guarded by logLineLock
std::string traceFile; // guarded by logLineLock
// Lines, with their prefixes, not yet on standard output and in the trace
// file, in the order they were logged; guarded by logLineLock. Nothing waits
// for output under logLineLock: lines are written after it is left.
std::string pendingOutput;
std::atomic<bool> outputPending{false};
// Held while the pending lines are written, so that two writers keep their
// order; nothing but logLineLock is taken inside it.
qLock outputLock = nullptr;
// Channel locks this thread holds (LogDeferOutputBegin/End): while any, its
// lines wait for the first writer that holds none.
thread_local int deferDepth = 0;

void formatPrefix(char *buf, size_t size)
{
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    size_t n = strftime(buf, size, "[%Y-%m-%d %H:%M:%S] ", &local);
    snprintf(buf + n, size - n, "(%02x) ", osThreadNumber());
}

void appendToTrace(const std::string &path, const std::string &text)
{
    if (path.empty())
        return;
    FILE *f = fopen(path.c_str(), "a");
    if (!f) {
        char err[128], prefix[96];
        formatPrefix(prefix, sizeof prefix);
        printf("%sUnable to save log to file %s (%s)\n", prefix, path.c_str(), osErrorText(errno, err, sizeof err));
        return;
    }
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Writes what is pending, unless this thread holds a channel lock: then
// the next writer that holds none does. unlessBusy: not while another
// thread writes (it takes the rest), so that an exit never waits for it.
void writePendingOutput(bool unlessBusy = false)
{
    if (deferDepth > 0 || !outputPending.load() || !outputLock)
        return;
    if (unlessBusy) {
        if (!qLockTryEnter(&outputLock))
            return;
    } else {
        qLockEnter(&outputLock);
    }
    for (;;) {
        std::string text, path;
        qLockEnter(&logLineLock);
        text.swap(pendingOutput);
        path = traceFile;
        outputPending.store(false);
        qLockLeave(&logLineLock);
        if (text.empty())
            break;
        appendToTrace(path, text);
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
    }
    qLockLeave(&outputLock);
}

void appendToRing(const char *text, size_t len)
{
    if (!LogRing)
        return;
    qFifoPutOverwrite(&LogRing->fifo, text, uint16_t(len), &LogRing->total);
}

void logBytes(const char *text, size_t len)
{
    if (len == 0)
        return;
    if (len > 2047)
        len = 2047;
    char prefix[96];
    formatPrefix(prefix, sizeof prefix);
    int me = osThreadNumber();
    if (!logLineLock)
        return;
    qLockEnter(&logLineLock);
    char full[128];
    if (lastWriter == me)
        full[0] = 0;
    else if (lastWriter != 0)
        snprintf(full, sizeof full, "\n%s[...] ", prefix);
    else
        snprintf(full, sizeof full, "%s", prefix);
    appendToRing(text, len);
    pendingOutput.append(full);
    pendingOutput.append(text, len);
    outputPending.store(true);
    char last = text[len - 1];
    lastWriter = (last == '\n' || last == '\r') ? 0 : me;
    qLockLeave(&logLineLock);
    writePendingOutput();
}

} // namespace

void LogInit()
{
    if (!logLineLock) {
        qLockCreate(&logLineLock);
        qLockCreate(&outputLock);
    }
    qLockEnter(&logLineLock);
    if (!LogRing) {
        auto *ring = new LogRingRecord{};
        qFifoSetup(&ring->fifo, new uint8_t[LOG_RING_SIZE], LOG_RING_SIZE);
        ring->total = 0;
        LogRing = ring;
    }
    qLockLeave(&logLineLock);
}

void LogCleanup()
{
    if (!logLineLock)
        return;
    writePendingOutput();
    qLockEnter(&logLineLock);
    LogRingRecord *ring = LogRing;
    LogRing = nullptr;
    qLockLeave(&logLineLock);
    if (ring) {
        qFifoCleanup(&ring->fifo);
        delete[] ring->fifo.buffer;
        delete ring;
    }
    // The line lock stays: threads that are never stopped (the network
    // server) may still log until the process ends.
}

void LogResetForTest()
{
    LogCleanup();
    if (!logLineLock)
        return;
    qLockEnter(&logLineLock);
    lastWriter = 0;
    traceFile.clear();
    pendingOutput.clear();
    outputPending.store(false);
    qLockLeave(&logLineLock);
}

void LogSetTraceFile(const char *path)
{
    if (!logLineLock)
        return;
    writePendingOutput(); // lines logged before go where they were meant to
    qLockEnter(&logLineLock);
    traceFile = path ? path : "";
    qLockLeave(&logLineLock);
}

void LogPrintf(const char *format, ...)
{
    char buf[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n <= 0)
        return;
    logBytes(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

void LogText(const char *text, size_t len) { logBytes(text, len); }

void LogDeferOutputBegin() { deferDepth++; }

void LogDeferOutputEnd()
{
    if (--deferDepth == 0)
        writePendingOutput();
}

void LogFlush() { writePendingOutput(true); }

void LogStr(const char *text) { logBytes(text, strnlen(text, 2047)); }

void LogHex8(uint8_t byte)
{
    static const char hex[] = "0123456789ABCDEF";
    LogPrintf("%c", hex[byte >> 4]);
    LogPrintf("%c", hex[byte & 15]);
}

void LogHex32(uint32_t word)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        LogHex8(uint8_t(word >> shift));
}

void LogTimeOfDay()
{
    long secs = long(osWallClockMs() / 1000 % 86400);
    long parts[3] = {secs / 3600, secs / 60 % 60, secs % 60};
    for (int i = 0; i < 3; i++) {
        if (parts[i] < 10)
            LogPrintf("0");
        LogPrintf("%ld", parts[i]);
        LogPrintf(i < 2 ? ":" : " ");
    }
}

size_t LogRingRead(uint32_t pos, char *dst, size_t len)
{
    if (!logLineLock)
        return 0;
    qLockEnter(&logLineLock);
    size_t n = 0;
    if (LogRing) {
        qFifo *fifo = &LogRing->fifo;
        qLockEnter(&fifo->lock);
        uint32_t oldest = LogRing->total - fifo->used;
        if (pos < oldest)
            pos = oldest;
        uint32_t offset = pos - oldest;
        if (offset <= fifo->used) {
            uint16_t want = uint16_t(len < 65535 ? len : 65535);
            n = qFifoPeek(fifo, dst, want, uint16_t(offset));
        }
        qLockLeave(&fifo->lock);
    }
    qLockLeave(&logLineLock);
    return n;
}
