/*
 * Sends each piece of log text to the standard output, to an optional trace file and to a ring in
 * memory. The public writers all end in logBytes, which holds logLineLock over the three outputs
 * so that they see the same order. LogInit must come first, since text logged before the lock
 * exists is dropped. The ring gets the bare text without time and thread prefix, and LogRingRead
 * reads it by position in the whole stream.
 */
#include "hublog.h"

#include "oslib/testseams.h"
#include "platform/os_clock.h"
#include "platform/os_error.h"
#include "platform/os_thread.h"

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

void formatPrefix(char *buf, size_t size)
{
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    size_t n = strftime(buf, size, "[%Y-%m-%d %H:%M:%S] ", &local);
    snprintf(buf + n, size - n, "(%02x) ", osThreadNumber());
}

// Opens and closes the file for each piece. A failure is printed straight to the standard output,
// because LogPrintf would come back here.
void appendToTrace(const char *prefix, const char *text, size_t len)
{
    if (traceFile.empty())
        return;
    FILE *f = fopen(traceFile.c_str(), "a");
    if (!f) {
        char err[128];
        printf("%sUnable to save log to file %s (%s)\n", prefix, traceFile.c_str(),
               osErrorText(errno, err, sizeof err));
        return;
    }
    fputs(prefix, f);
    fwrite(text, 1, len, f);
    fclose(f);
}

void appendToRing(const char *text, size_t len)
{
    if (!LogRing)
        return;
    qFifoPutOverwrite(&LogRing->fifo, text, uint16_t(len), &LogRing->total);
}

// Writes a prefix only where a line starts. If thread 3 logs "abc" without a line end and thread 5
// then logs "x", the output breaks the line and shows thread 5's prefix, "[...]" and "x". Only the
// last byte decides whether the line is still open.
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
    appendToTrace(full, text, len);
    appendToRing(text, len);
    fputs(full, stdout);
    fwrite(text, 1, len, stdout);
    fflush(stdout);
    char last = text[len - 1];
    lastWriter = (last == '\n' || last == '\r') ? 0 : me;
    qLockLeave(&logLineLock);
}

} // namespace

void LogInit()
{
    if (!logLineLock)
        qLockCreate(&logLineLock);
    qLockEnter(&logLineLock);
    if (!LogRing) {
        auto *ring = new LogRingRecord{};
        qFifoSetup(&ring->fifo, new uint8_t[LOG_RING_SIZE], LOG_RING_SIZE);
        ring->total = 0;
        LogRing = ring;
    }
    qLockLeave(&logLineLock);
}

// The pointer is taken out under the lock, so later writers find no ring, and the memory is freed
// after that.
void LogCleanup()
{
    if (!logLineLock)
        return;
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
    qLockLeave(&logLineLock);
}

void LogSetTraceFile(const char *path)
{
    if (!logLineLock)
        return;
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
    // vsnprintf returns the length the full text needs, so a longer text is cut to the 2047 bytes
    // that are in buf.
    logBytes(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

void LogText(const char *text, size_t len) { logBytes(text, len); }

void LogStr(const char *text) { logBytes(text, strnlen(text, 2047)); }

// The digits are two separate pieces: the second gets no prefix, but another thread's text can
// fall between them.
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

// No time zone is applied. 3723 seconds into the day gives "01:02:03 ".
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

// pos counts bytes since the ring was made. With total 5000 and 1000 bytes held, the oldest is
// 4000: pos 3000 is moved up to 4000, pos 4200 reads from offset 200, and pos 6000 lies past the
// end and gives 0.
size_t LogRingRead(uint32_t pos, char *dst, size_t len)
{
    if (!logLineLock)
        return 0;
    qLockEnter(&logLineLock);
    size_t n = 0;
    if (LogRing) {
        qFifo *fifo = &LogRing->fifo;
        // Held over both the arithmetic and the copy, so that used and total still fit the bytes
        // read.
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
