// A small set of sockets to wait on with poll(): at most 64 entries, one
// entry per descriptor (adding a descriptor again merges the events), so
// descriptor values of any size are safe (unlike a select bitmap).
#pragma once

#include <cstdint>

constexpr int OS_POLL_MAX = 64;

enum : unsigned {
    OS_POLL_READ = 1,
    OS_POLL_WRITE = 2,
};

struct OsPollEntry {
    int fd;
    unsigned wanted; // OS_POLL_READ / OS_POLL_WRITE asked for
    unsigned ready;  // after a wait: OS_POLL_READ / OS_POLL_WRITE reported
    unsigned failed; // after a wait: 1 when the system reported an error or hang-up
};

struct OsPollSet {
    int count;
    OsPollEntry entries[OS_POLL_MAX];
};

// Empties the set.
void osPollClear(OsPollSet *set);

// Adds fd with the given events (merged with those of an entry for the same
// fd). Returns 1 when the fd is in the set afterwards, 0 when the set is
// full (64 other descriptors) or fd is negative.
int osPollAdd(OsPollSet *set, int fd, unsigned events);

// True when fd is in the set (with any events).
bool osPollHas(const OsPollSet *set, int fd);

// Waits up to timeoutMs (negative: no limit) until one entry is ready.
// An interrupted wait is resumed with the time that is left. Returns the
// number of ready entries, 0 on time-out, -1 with errno set on failure.
int osPollWait(OsPollSet *set, int timeoutMs);

// After a wait: fd was asked for reading and can be read without waiting
// (data, end of stream, an error or a hang-up: the read reports which).
bool osPollReadable(const OsPollSet *set, int fd);

// After a wait: fd was asked for writing and a send would not wait (room,
// or an error the send will report).
bool osPollWritable(const OsPollSet *set, int fd);

// After a wait: the system reported an error or hang-up on fd.
bool osPollFailed(const OsPollSet *set, int fd);
