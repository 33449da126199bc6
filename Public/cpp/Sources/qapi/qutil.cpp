/*
 * Wraps the platform layer's locks, events, threads and clocks, and builds the error, log, ring
 * buffer and text helpers on top. Error texts and log lines go through the bounded string
 * functions, and the result of qStrFormatV decides whether a log line is sent or dropped. The
 * locked ring buffer functions share the private fifoWrite, fifoCopyOut and fifoDrop, which check
 * nothing themselves, so each caller settles room and length first. Thread start is a handshake:
 * qThreadLaunch blocks until the new routine calls qThreadSignalStarted. The clock has one
 * process-wide base, taken by the first qTickMs call.
 */
#include "qapi/qutil.h"

#include "platform/os_clock.h"
#include "qapi/qapi.h"
#include "qapi/qbytes.h"
#include "qapi/qdigest.h"
#include "qapi/testseams.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// ---------------------------------------------------------------- locks

void qLockCreate(qLock *lock) { *lock = osCritSecNew(); }

void qLockDelete(qLock *lock)
{
    // The pointer is cleared so that a later qLockGuard skips the lock and qLockHeldByCaller
    // answers false.
    osCritSecDelete(*lock);
    *lock = nullptr;
}

void qLockEnter(qLock *lock) { osCritSecEnter(*lock); }

void qLockLeave(qLock *lock) { osCritSecLeave(*lock); }

bool qLockTryEnter(qLock *lock) { return osCritSecTryEnter(*lock); }

bool qLockHeldByCaller(const qLock *lock) { return *lock && osCritSecHeldByCaller(*lock); }

// ---------------------------------------------------------------- errors

const char *qApiErrorText(int code)
{
    // Indexed by the negated code, so the order must follow the QERR_ values: QERR_TIMED_OUT is -7
    // and finds texts[7], "Timeout". A new code needs a text here and a wider range check below.
    static const char *const texts[] = {
        "Success",
        "API not initialized",
        "Invalid argument",
        "Not supported",
        "Device not found",
        "Version mismatch",
        "Device busy",
        "Timeout",
        "I/O error",
        "No more data",
        "Resource exhausted",
        "Double access to the same device",
        "Unauthorized access",
        "Real-time clock has not been initialized",
        "File is not found",
        "Error with SSL/TLS",
    };
    if (code > 0 || code < -15)
        return "Unknown error";
    return texts[-code];
}

int qApiFormatError(int code, char *errbuf, const char *text, const char *tag, int line)
{
    if (!errbuf)
        return code;
    if (!text)
        text = qApiErrorText(code);
    // A tagged text that is too long stays in errbuf cut short, because qStrFormat keeps what
    // vsnprintf wrote; qStrCopy would empty the buffer instead.
    if (tag)
        qStrFormat(errbuf, Q_ERRMSG_SIZE, "%s (%s:%d)", text, tag, line);
    else
        qStrCopy(errbuf, Q_ERRMSG_SIZE, text);
    return code;
}

int qErrorWithDetail(int code, char *errbuf, const char *message, const char *detail)
{
    if (!errbuf)
        return code;
    // A null message, or one of 256 characters or more, leaves an empty text, and the result then
    // starts with the colon.
    if (message)
        qStrCopy(errbuf, Q_ERRMSG_SIZE, message);
    else
        errbuf[0] = 0;
    size_t len = strnlen(errbuf, Q_ERRMSG_SIZE);
    // The colon needs a byte for itself and one for the zero; a 255-character message gets neither
    // colon nor detail.
    if (Q_ERRMSG_SIZE - len >= 2) {
        errbuf[len++] = ':';
        errbuf[len] = 0;
    }
    // The limit cuts detail to the space left, since qStrAppendN rejects a text that does not fit.
    // After an 11-character message and the colon, len is 12 and up to 243 characters follow,
    // which with the zero byte makes 256.
    if (detail)
        qStrAppendN(errbuf, Q_ERRMSG_SIZE, detail, Q_ERRMSG_SIZE - 1 - len);
    return code;
}

// ---------------------------------------------------------------- debug log

int dbglogf(const char *tag, int line, const char *format, ...)
{
    char buf[2048];
    int prefix = snprintf(buf, sizeof buf, "[%d]%s:% 4d: ", osThreadNumber(), tag, line);
    // snprintf returns the length the whole prefix would have had, which a long tag can push past
    // the buffer. The bound keeps the size given to qStrFormatV from wrapping and leaves at least
    // 21 bytes for the message.
    if (prefix < 0 || prefix > 2027)
        return -1;
    va_list args;
    va_start(args, format);
    int rc = qStrFormatV(buf + prefix, sizeof buf - size_t(prefix), format, args);
    va_end(args);
    if (rc < 0)
        return -1;
    int len = prefix + rc;
    // The context and the callback are each loaded once into a local, so the pointer tested is the
    // pointer used even if another thread changes it meanwhile.
    qApiContext *ctx = qApiCtx.load();
    if (ctx) {
        if (qLogCallback onLog = ctx->onLog.load())
            onLog(buf, len);
    }
    // The length is returned even when there was no context or callback to take the line.
    return len;
}

// ---------------------------------------------------------------- clock

namespace {

// Where qTickMs counts from: taken at its first call (again after
// qTickResetForTest). Each word is atomic for the readers on other threads.
struct TickBase {
    std::atomic<int64_t> wallMs{0};
    std::atomic<uint64_t> monoMs{0};
    // Stored last with release order: a thread that reads true with acquire order also sees the
    // wallMs and monoMs stored before it.
    std::atomic<bool> taken{false};
    std::mutex takeMutex;
};
TickBase tickBase;

} // namespace

uint64_t qTickMs()
{
    // The wall clock is read once; from then on only the monotonic counter
    // moves the value, so setting the system time never makes it jump.
    if (!tickBase.taken.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(tickBase.takeMutex);
        // Several threads can find taken false at once; the second test, under the mutex, makes
        // the later ones keep the base the first one took.
        if (!tickBase.taken.load(std::memory_order_relaxed)) {
            // The base is cut to a whole second, so 1700000000789 becomes 1700000000000. A result
            // of zero or less is replaced by 1, which keeps the returned time above 0.
            int64_t wallMs = osWallClockMs() / 1000 * 1000;
            tickBase.wallMs.store(wallMs <= 0 ? 1 : wallMs, std::memory_order_relaxed);
            tickBase.monoMs.store(osMonotonicMs(), std::memory_order_relaxed);
            tickBase.taken.store(true, std::memory_order_release);
        }
    }
    return uint64_t(tickBase.wallMs.load(std::memory_order_relaxed)) +
           (osMonotonicMs() - tickBase.monoMs.load(std::memory_order_relaxed));
}

void qTickResetForTest()
{
    std::lock_guard<std::mutex> guard(tickBase.takeMutex);
    // The old base values stay in place until the next qTickMs call finds the flag false and takes
    // new ones.
    tickBase.taken.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------- FIFO

void qFifoSetup(qFifo *fifo, uint8_t *buffer, uint16_t size)
{
    fifo->size = size;
    // The two positions are equal both when the FIFO is empty and when it is full, so only used
    // tells these states apart.
    fifo->used = 0;
    fifo->buffer = buffer;
    fifo->readPos = buffer;
    fifo->writePos = buffer;
    // This overwrites the lock pointer, so a FIFO already set up needs qFifoCleanup before it is
    // set up again.
    qLockCreate(&fifo->lock);
}

void qFifoCleanup(qFifo *fifo) { qLockDelete(&fifo->lock); }

void qFifoClear(qFifo *fifo)
{
    qLockEnter(&fifo->lock);
    fifo->used = 0;
    fifo->readPos = fifo->buffer;
    fifo->writePos = fifo->buffer;
    qLockLeave(&fifo->lock);
}

namespace {

uint8_t *fifoEnd(qFifo *fifo) { return fifo->buffer + fifo->size; }

// Copies len bytes in at the write position; the caller checked the room.
void fifoWrite(qFifo *fifo, const uint8_t *src, uint16_t len)
{
    // The copy is split at the buffer's end. With size 8, writePos at 6 and len 5, two bytes go to
    // 6 and 7 and three to 0..2; the new position is 11 - 8 = 3.
    size_t first = size_t(fifoEnd(fifo) - fifo->writePos);
    if (first > len)
        first = len;
    if (first)
        memcpy(fifo->writePos, src, first);
    if (len > first)
        memcpy(fifo->buffer, src + first, len - first);
    size_t pos = size_t(fifo->writePos - fifo->buffer) + len;
    // One subtraction is enough, because the old position is below size and len is at most size.
    if (pos >= fifo->size)
        pos -= fifo->size;
    fifo->writePos = fifo->buffer + pos;
    fifo->used = uint16_t(fifo->used + len);
}

// Copies len bytes that start offset bytes after the oldest; the caller
// checked that they are there.
void fifoCopyOut(const qFifo *fifo, uint8_t *dst, uint16_t offset, uint16_t len)
{
    // The start may itself lie past the wrap: with size 8, readPos at 6 and offset 3 it is 9 - 8 =
    // 1.
    size_t start = size_t(fifo->readPos - fifo->buffer) + offset;
    if (start >= fifo->size)
        start -= fifo->size;
    size_t first = fifo->size - start;
    if (first > len)
        first = len;
    if (first)
        memcpy(dst, fifo->buffer + start, first);
    if (len > first)
        memcpy(dst + first, fifo->buffer, len - first);
}

// Forgets the n oldest bytes by moving readPos. n must not exceed used, or the 16-bit count would
// wrap.
void fifoDrop(qFifo *fifo, uint16_t n)
{
    size_t pos = size_t(fifo->readPos - fifo->buffer) + n;
    if (pos >= fifo->size)
        pos -= fifo->size;
    fifo->readPos = fifo->buffer + pos;
    fifo->used = uint16_t(fifo->used - n);
}

} // namespace

// The caller must hold the lock or be the FIFO's sole user. A len of 0 also returns 0, so that
// result alone does not prove the FIFO was full.
uint16_t qFifoPutUnlocked(qFifo *fifo, const void *data, uint16_t len)
{
    if (uint16_t(fifo->size - fifo->used) < len)
        return 0;
    fifoWrite(fifo, static_cast<const uint8_t *>(data), len);
    return len;
}

uint16_t qFifoPut(qFifo *fifo, const void *data, uint16_t len)
{
    qLockGuard guard(fifo->lock);
    return qFifoPutUnlocked(fifo, data, len);
}

uint16_t qFifoTakeUnlocked(qFifo *fifo, void *dst, uint16_t len)
{
    uint16_t n = len < fifo->used ? len : fifo->used;
    // The copy has to come before fifoDrop, which moves the readPos it starts from.
    if (dst)
        fifoCopyOut(fifo, static_cast<uint8_t *>(dst), 0, n);
    fifoDrop(fifo, n);
    return n;
}

uint16_t qFifoTake(qFifo *fifo, void *dst, uint16_t len)
{
    qLockGuard guard(fifo->lock);
    return qFifoTakeUnlocked(fifo, dst, len);
}

uint16_t qFifoPutOverwrite(qFifo *fifo, const void *data, uint16_t len, uint32_t *total)
{
    qLockGuard guard(fifo->lock);
    // Refused before anything is dropped, so an oversized write leaves the old content intact.
    if (len > fifo->size)
        return 0;
    uint16_t room = uint16_t(fifo->size - fifo->used);
    if (room < len) {
        // Only the shortfall is dropped: with size 8, used 6 and len 5 there is room for 2, so 3
        // old bytes go and the FIFO ends full.
        uint16_t drop = uint16_t(len - room);
        fifoDrop(fifo, drop < fifo->used ? drop : fifo->used);
    }
    fifoWrite(fifo, static_cast<const uint8_t *>(data), len);
    if (total)
        *total += len;
    return len;
}

uint16_t qFifoPeek(qFifo *fifo, void *dst, uint16_t len, uint16_t offset)
{
    qLockGuard guard(fifo->lock);
    // Without this test the subtraction below would wrap to a large count. An offset equal to used
    // passes and yields 0 bytes.
    if (offset > fifo->used)
        return 0;
    uint16_t avail = uint16_t(fifo->used - offset);
    uint16_t n = len < avail ? len : avail;
    if (dst)
        fifoCopyOut(fifo, static_cast<uint8_t *>(dst), offset, n);
    return n;
}

uint16_t qFifoFindUnlocked(qFifo *fifo, const void *pattern, uint16_t patternLen, uint16_t offset, uint16_t limit,
                           bool fold)
{
    const uint8_t *p = static_cast<const uint8_t *>(pattern);
    // The sum is wider than 16 bits, so a large offset plus patternLen cannot wrap and pass the
    // test.
    if (uint32_t(offset) + patternLen > fifo->used)
        return Q_FIFO_NOT_FOUND;
    // n counts the bytes still to be examined, so the whole match must lie within limit, not just
    // its first byte.
    uint16_t n = limit;
    if (n == 0 || n > fifo->used - offset)
        n = uint16_t(fifo->used - offset);
    size_t pos = size_t(fifo->readPos - fifo->buffer) + offset;
    if (pos >= fifo->size)
        pos -= fifo->size;
    uint16_t at = offset;
    uint16_t candidate = Q_FIFO_NOT_FOUND;
    uint16_t c = 0;
    auto same = [fold](uint8_t a, uint8_t b) {
        // The six characters between 'Z' and 'a' pass the range test too, but clearing bit 5 makes
        // none of them equal to another byte in the range.
        if (fold && a >= 'A' && a <= 'z' && b >= 'A' && b <= 'z')
            return (a & ~0x20) == (b & ~0x20);
        return a == b;
    };
    while (n > 0 && c < patternLen) {
        uint8_t byte = fifo->buffer[pos];
        if (same(byte, p[c])) {
            if (c == 0)
                candidate = at;
            c++;
        } else if (c > 0) {
            // Position and n stay as they are. Searching "ab" in "aab", the second 'a' fails
            // against 'b', is then taken as a new start, and the result is 1. With c at 0 the next
            // round matches or advances, so the loop still ends.
            c = 0;
            continue; // the same byte is compared again with the pattern's start
        }
        n--;
        at++;
        if (++pos >= fifo->size)
            pos = 0;
    }
    // An empty pattern skips the loop and returns the initial candidate, Q_FIFO_NOT_FOUND.
    return c == patternLen ? candidate : Q_FIFO_NOT_FOUND;
}

uint16_t qFifoFind(qFifo *fifo, const void *pattern, uint16_t patternLen, uint16_t offset, uint16_t limit, bool fold)
{
    qLockGuard guard(fifo->lock);
    return qFifoFindUnlocked(fifo, pattern, patternLen, offset, limit, fold);
}

uint16_t qFifoUsedBytes(qFifo *fifo)
{
    qLockGuard guard(fifo->lock);
    // The count is a snapshot; another thread can change it as soon as the guard releases the
    // lock.
    return fifo->used;
}

uint16_t qFifoFreeSpace(qFifo *fifo)
{
    qLockGuard guard(fifo->lock);
    return uint16_t(fifo->size - fifo->used);
}

// ---------------------------------------------------------------- threads

namespace {

// Carries two values through the single argument of osThreadCreate. It is on the heap and belongs
// to the new thread once creation succeeds.
struct LaunchArgs {
    qThreadRecord *record;
    qThreadRoutine routine;
};

void launchTrampoline(void *arg)
{
    LaunchArgs args = *static_cast<LaunchArgs *>(arg);
    // Freed before the routine runs, since the routine may last as long as the thread; the local
    // copy serves from here.
    delete static_cast<LaunchArgs *>(arg);
    args.routine(args.record);
}

} // namespace

int qThreadLaunch(qThreadRecord *record, qThreadRoutine routine, void *data)
{
    int state = record->state.load();
    if (state == Q_THREAD_RUNNING)
        return 0;
    if (state != Q_THREAD_NOT_STARTED)
        return -1;
    record->data = data;
    // The event must exist before the thread does, because the routine may signal it at once.
    record->startEvent = osEventCreate(false, false);
    auto *args = new LaunchArgs{record, routine};
    OsThread *t = osThreadCreate(launchTrampoline, args);
    // No thread took over args, so it is freed here. The state is still Q_THREAD_NOT_STARTED,
    // which lets the caller try again.
    if (!t) {
        delete args;
        osEventDestroy(record->startEvent);
        record->startEvent = nullptr;
        return -1;
    }
    record->handle = t;
    // There is no timeout: a routine that returns without calling qThreadSignalStarted, even after
    // a failed set-up, would block the launcher forever.
    osEventWait(record->startEvent, OS_WAIT_INFINITE);
    osEventDestroy(record->startEvent);
    record->startEvent = nullptr;
    return 1;
}

void qThreadSignalStarted(qThreadRecord *record)
{
    // The state is set before the event, so the launcher never returns while the record still
    // reads as not started. Call this once per launch, as the launcher then destroys the event.
    record->state.store(Q_THREAD_RUNNING);
    osEventSet(record->startEvent);
}

// ---------------------------------------------------------------- strings

int qStrCopy(char *dst, size_t dstSize, const char *src)
{
    if (!dst || !src || dstSize == 0)
        return QERR_BAD_ARGUMENT;
    return qStrCopyN(dst, dstSize, src, strlen(src));
}

int qStrCopyN(char *dst, size_t dstSize, const char *src, size_t n)
{
    if (!dst || !src || dstSize == 0)
        return QERR_BAD_ARGUMENT;
    // Cutting at n is intended and succeeds; a text too long for dst fails and empties it. With
    // dstSize 4, "abc" fits and "abcd" does not.
    size_t len = strnlen(src, n);
    if (len >= dstSize) {
        dst[0] = 0;
        return QERR_BAD_ARGUMENT;
    }
    // memmove allows src to overlap dst.
    memmove(dst, src, len);
    dst[len] = 0;
    return 0;
}

// dstSize serves as the read limit because a text that long could not fit anyway.
int qStrAppend(char *dst, size_t dstSize, const char *src) { return qStrAppendN(dst, dstSize, src, dstSize); }

int qStrAppendN(char *dst, size_t dstSize, const char *src, size_t n)
{
    if (!dst || !src)
        return QERR_BAD_ARGUMENT;
    size_t present = strnlen(dst, dstSize);
    // Catches a dst with no zero byte within dstSize, and a dstSize of 0. Failures here leave dst
    // unchanged, unlike those of qStrCopyN.
    if (present >= dstSize)
        return QERR_BAD_ARGUMENT;
    size_t len = strnlen(src, n);
    if (present + len >= dstSize)
        return QERR_BAD_ARGUMENT;
    memmove(dst + present, src, len);
    dst[present + len] = 0;
    return 0;
}

int qStrFormat(char *dst, size_t dstSize, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = qStrFormatV(dst, dstSize, format, args);
    va_end(args);
    return rc;
}

int qStrFormatV(char *dst, size_t dstSize, const char *format, va_list args)
{
    if (!dst || dstSize == 0 || !format)
        return QERR_BAD_ARGUMENT;
    int n = vsnprintf(dst, dstSize, format, args);
    if (n < 0) {
        dst[0] = 0;
        return QERR_BAD_ARGUMENT;
    }
    // vsnprintf reports the full length it wanted, so this detects a cut text. The cut,
    // zero-terminated part stays in dst.
    if (size_t(n) >= dstSize)
        return QERR_BAD_ARGUMENT;
    return n;
}

bool qStrStartsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool qStrStartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    // Works on ASCII values alone, so the result does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    for (size_t i = 0; i < prefix.size(); i++)
        if (lower(text[i]) != lower(prefix[i]))
            return false;
    return true;
}

// ---------------------------------------------------------------- value texts

void qFormatHexFixed(uint32_t value, char *buf, int n)
{
    static const char digits[] = "0123456789abcdef";
    // Digits are filled from the right, so 0x1a2b with n = 3 gives "a2b" and with n = 6 "001a2b".
    // buf needs n + 1 bytes.
    for (int i = n - 1; i >= 0; i--) {
        buf[i] = digits[value & 0xF];
        value >>= 4;
    }
    buf[n] = 0;
}

namespace {

// Removes trailing zeros after a decimal point, then a point left last.
void trimDecimals(char *text)
{
    // Without a point the zeros are significant: "100" must stay, while "1.500" becomes "1.5" and
    // "2.000" becomes "2".
    if (!strchr(text, '.'))
        return;
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == '0')
        text[--len] = 0;
    if (len > 0 && text[len - 1] == '.')
        text[--len] = 0;
}

// Stops at the first zero byte or after max bytes, so out needs max + 1 bytes.
void bytesAsText(const uint8_t *bytes, size_t max, char *out)
{
    size_t i = 0;
    for (; i < max && bytes[i]; i++)
        out[i] = char(bytes[i]);
    out[i] = 0;
}

} // namespace

void qAdvertisedValueToText(uint8_t encoding, const uint8_t value[6], char *out)
{
    // Bits 6-4 of encoding choose the form: 1 is all six bytes in hex, 2 a type byte followed by
    // five data bytes, and other values plain text.
    int kind = (encoding >> 4) & 7;
    out[0] = 0;
    if (kind == 1) {
        qHexEncode(out, value, 6, true);
        return;
    }
    if (kind != 2) {
        bytesAsText(value, 6, out);
        return;
    }
    uint8_t type = value[0];
    const uint8_t *data = value + 1;
    char tmp[64];
    if (type == 0) {
        bytesAsText(data, 5, out);
    } else if (type <= 6) {
        // Types 1 to 6 act as the number of bytes to show, capped at the five present.
        qHexEncode(out, data, type < 5 ? type : 5, true);
    } else if (type == 7) {
        snprintf(out, 16, "%d", int32_t(le32(data)));
    } else if (type == 8) {
        float f;
        uint32_t bits = le32(data);
        // Copying the bits reads them as a float without breaking the aliasing rules.
        memcpy(&f, &bits, sizeof f);
        snprintf(tmp, sizeof tmp, "%.6f", double(f));
        trimDecimals(tmp);
        // A large float can need far more than the 16 bytes out must have; such a value leaves out
        // as the empty text set at the top.
        if (strlen(tmp) <= 15)
            strcpy(out, tmp);
    } else if (type == 9) {
        // The integer holds thousandths: 1500 gives "1.500", then "1.5". The longest result,
        // "-2147483.648", has 12 characters and fits out.
        snprintf(tmp, 16, "%.3f", int32_t(le32(data)) / 1000.0);
        trimDecimals(tmp);
        strcpy(out, tmp);
    } else {
        strcpy(out, "?");
    }
}
