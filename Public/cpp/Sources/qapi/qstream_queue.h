// Thread-safe queues of USB packets: one carries what a device sent from
// its I/O thread to the protocol code, one what the protocol code wants
// written. An error stored in a queue is sticky: from then on every push
// and pop returns it, until the queue is set up again, so whoever touches
// the device next learns that its I/O broke.
#pragma once

#include "qapi/qusb_proto.h"
#include "qapi/qutil.h"

#include <atomic>
#include <cstdint>

struct qPacketNode {
    qUSBPacket packet;
    qPacketNode *next;
};

struct qPacketQueue {
    qPacketNode *head;
    qPacketNode *tail;
    int32_t count;
    uint64_t pushed; // totals, for diagnostics
    uint64_t popped;
    int32_t errorCode; // 0: none
    char errorText[Q_ERRMSG_SIZE];
    int32_t limit; // 0: none
    qLock lock;
    OsEvent *notEmpty; // manual reset
    OsEvent *empty;    // manual reset
    OsEvent *room;     // manual reset: set while fewer than limit wait
    // A packet or the error waits: written under lock, read without it by
    // a consumer that only wants to know whether a pop is worth its locks.
    std::atomic<bool> ready;
};

// Zeroes the record and creates its lock and events (notEmpty and empty
// not set, room set). limit (0: none) is the count at which room clears:
// the queue itself never refuses a push, its senders wait on room.
void qPacketQueueSetup(qPacketQueue *queue, int32_t limit = 0);
// Frees every node, the lock and the events, then fills the record with
// 0xCA so that a use after release shows.
void qPacketQueueRelease(qPacketQueue *queue);
// With a stored error: copies its text to errbuf (may be null) and
// returns its code. Else appends a copy of packet and returns 0. Sets
// notEmpty either way.
int qPacketQueuePush(qPacketQueue *queue, const qUSBPacket *packet, char *errbuf);
// With a stored error: *node = null, text to errbuf, returns the code.
// Else *node = the oldest node (the caller owns it now: qPacketNodeFree)
// or null when empty, and returns 0.
int qPacketQueuePop(qPacketQueue *queue, qPacketNode **node, char *errbuf);
// Stores the error (a text of 256 characters or more is stored empty) and
// sets every event.
void qPacketQueueSetError(qPacketQueue *queue, int code, const char *text);
// The stored error code, 0 when none.
int qPacketQueueError(qPacketQueue *queue);
// Whether a pop would give a packet or the error (a hint: a push may follow
// at once).
inline bool qPacketQueueReady(const qPacketQueue *queue) { return queue->ready.load(std::memory_order_acquire); }
void qPacketNodeFree(qPacketNode *node);
