// The hub's log: one function for the server and the host program. Each
// new line gets "[%Y-%m-%d %H:%M:%S] (%02x) " (local time, thread number);
// text goes to standard output, to the -g trace file and, bare, to the
// 32768-byte LogRing that logs.txt serves. Output is written with no lock of
// the log held.
#pragma once

#include "qapi/qutil.h"

#include <cstddef>
#include <cstdint>

constexpr uint16_t LOG_RING_SIZE = 32768;

// The ring of recent log text, without prefixes.
struct LogRingRecord {
    qFifo fifo;     // 32768 bytes on the heap
    uint32_t total; // every byte ever appended
};

extern LogRingRecord *LogRing;

// Creates the log line lock and LogRing. Call once before the first message.
void LogInit();
// Takes LogRing out under the line lock and frees it with its FIFO lock. The
// line lock stays: threads that are never stopped may log until the end.
void LogCleanup();
// Sets the trace file (-g); null for none. The text is copied.
void LogSetTraceFile(const char *path);

// A thread that takes a channel lock calls Begin, and End when it leaves it
// (they nest): meanwhile its lines go to the ring at once but wait for
// standard output and the trace file, which the next writer holding no
// channel lock writes, in the order logged (this thread itself at its last
// End). No thread waits for output under a channel lock.
void LogDeferOutputBegin();
void LogDeferOutputEnd();
// Writes the lines still waiting, unless this thread holds a channel lock
// or another thread is writing (before the process ends, never waiting).
void LogFlush();

// printf-style; at most 2047 characters per message.
void LogPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Logs exactly len bytes (at most 2047).
void LogText(const char *text, size_t len);
// Logs a NUL-terminated text (at most 2047 characters).
void LogStr(const char *text);
void LogHex8(uint8_t byte);
void LogHex32(uint32_t word);
// The present UTC time of day as "hh:mm:ss ".
void LogTimeOfDay();

// Copies the ring's bytes from absolute position pos (counted like total)
// into dst; returns how many were copied (what is older than the ring holds
// is gone).
size_t LogRingRead(uint32_t pos, char *dst, size_t len);
