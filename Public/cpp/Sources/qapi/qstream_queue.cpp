/*
 * Passes packets between threads as a linked list of heap-allocated copies guarded by one lock. A
 * push appends at the tail; a pop detaches the head, whose node then belongs to the popper. Both
 * bring the count, the events and the ready flag in line with the list before they leave the lock.
 * A stored error overrides the list: packets still waiting can no longer be popped and stay until
 * the release frees them.
 */
#include "qapi/qstream_queue.h"

#include <cstring>

namespace {

// The caller holds the lock, so that code and text belong to the same error.
int storedError(qPacketQueue *queue, char *errbuf)
{
    if (errbuf)
        qStrCopy(errbuf, Q_ERRMSG_SIZE, queue->errorText);
    return queue->errorCode;
}

} // namespace

void qPacketQueueSetup(qPacketQueue *queue, int32_t limit)
{
    memset(static_cast<void *>(queue), 0, sizeof *queue);
    queue->limit = limit;
    qLockCreate(&queue->lock);
    queue->notEmpty = osEventCreate(true, false);
    queue->empty = osEventCreate(true, false);
    queue->room = osEventCreate(true, true);
}

void qPacketQueueRelease(qPacketQueue *queue)
{
    qLockEnter(&queue->lock);
    qPacketNode *node = queue->head;
    while (node) {
        qPacketNode *next = node->next;
        delete node;
        node = next;
    }
    queue->head = queue->tail = nullptr;
    qLockLeave(&queue->lock);
    qLockDelete(&queue->lock);
    osEventDestroy(queue->notEmpty);
    osEventDestroy(queue->empty);
    osEventDestroy(queue->room);
    memset(static_cast<void *>(queue), 0xCA, sizeof *queue);
}

int qPacketQueuePush(qPacketQueue *queue, const qUSBPacket *packet, char *errbuf)
{
    qLockEnter(&queue->lock);
    int rc = 0;
    if (queue->errorCode) {
        rc = storedError(queue, errbuf);
    } else {
        auto *node = new qPacketNode;
        node->packet = *packet;
        node->next = nullptr;
        if (queue->tail)
            queue->tail->next = node;
        else
            queue->head = node;
        queue->tail = node;
        if (queue->count++ == 0)
            osEventReset(queue->empty);
        // With limit 3 the third push clears room, and the pop that brings the count back to 2
        // sets it again. With limit 0 the count is at least 1 here, so room stays set.
        if (queue->count == queue->limit)
            osEventReset(queue->room);
        queue->pushed++;
    }
    queue->ready.store(true, std::memory_order_release);
    osEventSet(queue->notEmpty);
    qLockLeave(&queue->lock);
    return rc;
}

int qPacketQueuePop(qPacketQueue *queue, qPacketNode **node, char *errbuf)
{
    *node = nullptr;
    qLockEnter(&queue->lock);
    int rc = 0;
    if (queue->errorCode) {
        rc = storedError(queue, errbuf);
    } else if (queue->head) {
        qPacketNode *n = queue->head;
        queue->head = n->next;
        if (!queue->head)
            queue->tail = nullptr;
        n->next = nullptr;
        queue->popped++;
        if (--queue->count == 0) {
            // A manual-reset event stays set until it is cleared, so the pop that empties the list
            // has to do it.
            osEventReset(queue->notEmpty);
            osEventSet(queue->empty);
        }
        if (queue->count == queue->limit - 1)
            osEventSet(queue->room);
        *node = n;
        queue->ready.store(queue->head != nullptr, std::memory_order_release);
    }
    qLockLeave(&queue->lock);
    return rc;
}

void qPacketQueueSetError(qPacketQueue *queue, int code, const char *text)
{
    qLockEnter(&queue->lock);
    // A null or overlong text does not lose the error: the code is stored with an empty text.
    if (!text || qStrCopy(queue->errorText, sizeof queue->errorText, text) != 0)
        queue->errorText[0] = 0;
    queue->errorCode = code;
    queue->ready.store(true, std::memory_order_release);
    osEventSet(queue->notEmpty);
    osEventSet(queue->empty);
    osEventSet(queue->room);
    qLockLeave(&queue->lock);
}

int qPacketQueueError(qPacketQueue *queue)
{
    qLockEnter(&queue->lock);
    int code = queue->errorCode;
    qLockLeave(&queue->lock);
    return code;
}

void qPacketNodeFree(qPacketNode *node) { delete node; }
