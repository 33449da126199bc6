// The library's base: locks, the ring buffer, thread start, bounded
// strings, error codes and texts, the debug log, the millisecond clock and
// two value-to-text helpers. Everything else stands on these.
#pragma once

#include "platform/os_event.h"
#include "platform/os_lock.h"
#include "platform/os_thread.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

// ---------------------------------------------------------------- locks
// A lock lives on the heap and is held through this pointer, so records
// holding one can be copied or moved without moving the lock itself.
typedef OsCritSec *qLock;

// Creates the lock *lock points to (any previous value is overwritten).
void qLockCreate(qLock *lock);
// Deletes and clears it; a null lock is ignored. It must not be held.
void qLockDelete(qLock *lock);
// Enters / leaves; recursive for the owner.
void qLockEnter(qLock *lock);
void qLockLeave(qLock *lock);
// Takes the lock when free or owned by the caller; false at once otherwise.
bool qLockTryEnter(qLock *lock);
// True when the calling thread holds the lock (a null lock: false).
bool qLockHeldByCaller(const qLock *lock);

// Holds a lock for a scope. A lock not created yet, or already deleted, is
// skipped: the hash table and the pages are used before their set-up and
// after their stop, when only one thread is left.
class qLockGuard {
public:
    explicit qLockGuard(qLock &lock) : lock_(lock ? &lock : nullptr)
    {
        if (lock_)
            qLockEnter(lock_);
    }
    ~qLockGuard()
    {
        if (lock_)
            qLockLeave(lock_);
    }
    qLockGuard(const qLockGuard &) = delete;
    qLockGuard &operator=(const qLockGuard &) = delete;

private:
    qLock *lock_;
};

// The value of a hexadecimal digit of either case, or -1.
inline int qHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// ---------------------------------------------------------------- error codes
enum {
    QERR_OK = 0,
    QERR_NOT_STARTED = -1,
    QERR_BAD_ARGUMENT = -2,
    QERR_UNSUPPORTED = -3,
    QERR_NO_DEVICE = -4,
    QERR_VERSION = -5,
    QERR_BUSY = -6,
    QERR_TIMED_OUT = -7,
    QERR_IO = -8,
    QERR_END_OF_DATA = -9,
    QERR_NO_RESOURCE = -10,
    QERR_IN_USE = -11,
    QERR_DENIED = -12,
    QERR_CLOCK_UNSET = -13,
    QERR_NO_FILE = -14,
    QERR_TLS = -15,
};

// Size of the callers' error buffers.
constexpr size_t Q_ERRMSG_SIZE = 256;

// The table text of an error code; "Unknown error" for codes not listed.
const char *qApiErrorText(int code);

// Writes an error text into errbuf (Q_ERRMSG_SIZE bytes, or null for none)
// and returns code. A null text means the table text of code. With a file
// tag the text reads "<text> (<tag>:<line>)"; without one, the text alone
// (a text that does not fit leaves errbuf empty).
int qApiFormatError(int code, char *errbuf, const char *text, const char *tag, int line);

// Reports code with "<text> (<tag>:<line>)" at the calling line.
#define QERR_AT(code, errbuf, text, tag) qApiFormatError((code), (errbuf), (text), (tag), __LINE__)

// Writes "<message>:<detail>" into errbuf (as much of detail as fits) and
// returns code; a null errbuf does nothing else.
int qErrorWithDetail(int code, char *errbuf, const char *message, const char *detail);

// ---------------------------------------------------------------- debug log
// Formats "[<thread>]<tag>:% 4d: " and the message, and hands the line to
// the started library's onLog callback. Returns the line's length, or -1
// when it did not fit in 2047 characters and was dropped. No newline is
// added.
int dbglogf(const char *tag, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));

// A consistency check that logs "ASSERT FAILED:<tag>:<line>\n" and goes on.
#define QASSERT(tag, cond)                                                                                             \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            dbglogf((tag), __LINE__, "ASSERT FAILED:%s:%d\n", (tag), __LINE__);                                        \
    } while (0)

// ---------------------------------------------------------------- clock
// Milliseconds since 1970-01-01 UTC: the wall clock's value at the first
// call, then advanced by the monotonic counter (later wall-clock changes do
// not move it). Always > 0.
uint64_t qTickMs();

// ---------------------------------------------------------------- FIFO
// A ring buffer over a caller-owned buffer. All lengths, offsets and
// results are 16-bit; a full FIFO has used == size (no slot stays empty).
struct qFifo {
    uint16_t size;
    uint16_t used;
    uint8_t *buffer;
    uint8_t *readPos;
    uint8_t *writePos;
    qLock lock;
};

constexpr uint16_t Q_FIFO_NOT_FOUND = 0xFFFF;

// Empty FIFO over buffer[0..size), with a new lock.
void qFifoSetup(qFifo *fifo, uint8_t *buffer, uint16_t size);
// Deletes the FIFO's lock (the owner frees the buffer).
void qFifoCleanup(qFifo *fifo);
void qFifoClear(qFifo *fifo);
// All or nothing: returns len, or 0 (nothing written) when it does not fit.
uint16_t qFifoPutUnlocked(qFifo *fifo, const void *data, uint16_t len);
uint16_t qFifoPut(qFifo *fifo, const void *data, uint16_t len);
// Removes up to len oldest bytes into dst (null: discards); returns count.
uint16_t qFifoTakeUnlocked(qFifo *fifo, void *dst, uint16_t len);
uint16_t qFifoTake(qFifo *fifo, void *dst, uint16_t len);
// Makes room by dropping the oldest bytes, then writes all len bytes; a
// len above size writes nothing. Adds what was written to *total.
uint16_t qFifoPutOverwrite(qFifo *fifo, const void *data, uint16_t len, uint32_t *total);
// Copies up to len bytes starting offset bytes after the oldest, removing
// nothing; null dst only counts. 0 when offset > used.
uint16_t qFifoPeek(qFifo *fifo, void *dst, uint16_t len, uint16_t offset);
// Finds pattern at or after offset, within limit bytes (0: to the end);
// fold compares letters 'A'..'z' without bit 5. Returns the offset from the
// oldest byte or Q_FIFO_NOT_FOUND. A restart after a partial match begins
// at the mismatching byte.
uint16_t qFifoFindUnlocked(qFifo *fifo, const void *pattern, uint16_t patternLen, uint16_t offset, uint16_t limit,
                           bool fold);
uint16_t qFifoFind(qFifo *fifo, const void *pattern, uint16_t patternLen, uint16_t offset, uint16_t limit, bool fold);
uint16_t qFifoUsedBytes(qFifo *fifo);
uint16_t qFifoFreeSpace(qFifo *fifo);

// ---------------------------------------------------------------- threads
enum {
    Q_THREAD_NOT_STARTED = 0,
    Q_THREAD_RUNNING = 1,
    Q_THREAD_STOP_REQUESTED = 2,
    Q_THREAD_ENDED = 3,
};

struct qThreadRecord {
    void *data;
    OsEvent *startEvent;
    std::atomic<int> state;
    OsThread *handle;
};

typedef void (*qThreadRoutine)(qThreadRecord *record);

// Starts routine(record) and waits until it calls qThreadSignalStarted.
// Returns 1 when started, 0 when the record is already running, -1 when it
// was stopped or ended before, or the thread could not be created.
int qThreadLaunch(qThreadRecord *record, qThreadRoutine routine, void *data);
// Called by a routine when its set-up is done (successful or not): sets the
// state to running and releases qThreadLaunch.
void qThreadSignalStarted(qThreadRecord *record);

// ---------------------------------------------------------------- bounded strings
// All return 0 (or a length) on success and QERR_BAD_ARGUMENT on failure;
// none writes beyond dstSize.
int qStrCopy(char *dst, size_t dstSize, const char *src);
int qStrCopyN(char *dst, size_t dstSize, const char *src, size_t n);
int qStrAppend(char *dst, size_t dstSize, const char *src);
int qStrAppendN(char *dst, size_t dstSize, const char *src, size_t n);
int qStrFormat(char *dst, size_t dstSize, const char *format, ...) __attribute__((format(printf, 3, 4)));
int qStrFormatV(char *dst, size_t dstSize, const char *format, va_list args);

// Whether text begins with prefix: the one prefix test of the library and
// the hub. The C-string form stops at text's end without reading past it.
bool qStrStartsWith(const char *text, const char *prefix);
inline bool qStrStartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}
// The same with the letters A-Z and a-z compared without case (HTTP header
// names and words); other bytes exactly.
bool qStrStartsWithNoCase(std::string_view text, std::string_view prefix);

// ---------------------------------------------------------------- value texts
// Exactly n lower-case hex digits of value's low 4n bits, then a zero byte.
void qFormatHexFixed(uint32_t value, char *buf, int n);
// The text of a function's 6-byte published value into out (>= 16 bytes).
void qAdvertisedValueToText(uint8_t encoding, const uint8_t value[6], char *out);
