// Packet queues: order, the three events, and errors that stick.
#include "qapi/qstream_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The queue does not look into packets, so byte 0 can serve as a plain mark to check the order by.
qUSBPacket numbered(uint8_t n)
{
    qUSBPacket p{};
    p.data[0] = n;
    return p;
}

} // namespace

TEST(PacketQueue, KeepsOrderAndDrivesBothEvents)
{
    qPacketQueue q;
    qPacketQueueSetup(&q);
    EXPECT_FALSE(osEventWait(q.notEmpty, 0));
    // A new queue holds nothing and still does not signal empty. That event comes with the pop
    // that takes the last packet, or with a stored error.
    EXPECT_FALSE(osEventWait(q.empty, 0));
    for (uint8_t n = 1; n <= 3; n++) {
        qUSBPacket p = numbered(n);
        ASSERT_EQ(qPacketQueuePush(&q, &p, nullptr), 0);
    }
    EXPECT_TRUE(osEventWait(q.notEmpty, 0));
    EXPECT_FALSE(osEventWait(q.empty, 0));
    EXPECT_EQ(q.count, 3);
    for (uint8_t n = 1; n <= 3; n++) {
        qPacketNode *node = nullptr;
        ASSERT_EQ(qPacketQueuePop(&q, &node, nullptr), 0);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->packet.data[0], n);
        qPacketNodeFree(node);
        EXPECT_EQ(osEventWait(q.notEmpty, 0), n < 3) << "after pop " << int(n);
    }
    EXPECT_TRUE(osEventWait(q.empty, 0));
    // Starts from a non-null value to prove that popping an empty queue writes null and still
    // returns 0.
    qPacketNode *none = reinterpret_cast<qPacketNode *>(1);
    EXPECT_EQ(qPacketQueuePop(&q, &none, nullptr), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(q.pushed, 3u);
    EXPECT_EQ(q.popped, 3u);
    qUSBPacket again = numbered(9);
    qPacketQueuePush(&q, &again, nullptr);
    EXPECT_FALSE(osEventWait(q.empty, 0)) << "a push into an empty queue clears the empty event";
    qPacketQueueRelease(&q);
}

TEST(PacketQueue, StoredErrorSticksAndStillWakes)
{
    qPacketQueue q;
    qPacketQueueSetup(&q);
    qUSBPacket p = numbered(1);
    qPacketQueuePush(&q, &p, nullptr);
    // Cleared by hand, so that a later signal can only come from the calls that follow and not
    // from the first push.
    osEventReset(q.notEmpty);
    qPacketQueueSetError(&q, -8, "device gone");
    EXPECT_TRUE(osEventWait(q.empty, 0));
    // The second round shows that reporting the error does not use it up: push and pop fail again
    // with the same code and text.
    for (int round = 0; round < 2; round++) {
        osEventReset(q.notEmpty);
        char err[Q_ERRMSG_SIZE] = "";
        EXPECT_EQ(qPacketQueuePush(&q, &p, err), -8);
        EXPECT_STREQ(err, "device gone");
        EXPECT_TRUE(osEventWait(q.notEmpty, 0)) << "a refused push wakes the reader all the same";
        qPacketNode *node = reinterpret_cast<qPacketNode *>(1);
        err[0] = 0;
        EXPECT_EQ(qPacketQueuePop(&q, &node, err), -8);
        EXPECT_EQ(node, nullptr);
        EXPECT_STREQ(err, "device gone");
    }
    EXPECT_EQ(q.count, 1) << "the queued packet stays until release";
    // A later error replaces the stored one, code and text alike.
    qPacketQueueSetError(&q, -4, std::string(300, 'x').c_str());
    char err[Q_ERRMSG_SIZE] = "stale";
    qPacketNode *node = nullptr;
    EXPECT_EQ(qPacketQueuePop(&q, &node, err), -4);
    EXPECT_STREQ(err, "") << "a text too long for the record is stored empty";
    qPacketQueueRelease(&q);
    // Release overwrites the whole record with 0xCA, so the queue must be set up again before it
    // is used.
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&q);
    for (size_t i = 0; i < sizeof q; i++)
        ASSERT_EQ(raw[i], 0xCA) << "byte " << i;
}

TEST(PacketQueue, RoomIsSetExactlyWhileFewerThanTheLimitWait)
{
    // Senders may push past the limit between their look and their push:
    // room must stay clear until the count is under the limit again, and
    // a stored error sets it so that no sender waits on a dead queue.
    constexpr int LIMIT = 3;
    qPacketQueue q;
    qPacketQueueSetup(&q, LIMIT);
    qUSBPacket p = numbered(1);
    // Climbs past the limit to 4 and comes back. At 3 on the way down room must still be clear, at
    // 2 it is set, and the final 3 clears it again. Neighbouring values differ by one, since each
    // step is a single push or pop.
    const int counts[] = {1, 2, 3, 4, 3, 2, 3};
    for (int want : counts) {
        if (want > q.count) {
            ASSERT_EQ(qPacketQueuePush(&q, &p, nullptr), 0);
        } else {
            qPacketNode *node = nullptr;
            ASSERT_EQ(qPacketQueuePop(&q, &node, nullptr), 0);
            qPacketNodeFree(node);
        }
        ASSERT_EQ(q.count, want);
        EXPECT_EQ(osEventWait(q.room, 0), want < LIMIT) << "at " << want << " queued";
    }
    // Three packets are waiting, so room is clear at this point and the error alone sets it.
    qPacketQueueSetError(&q, -8, "device gone");
    EXPECT_TRUE(osEventWait(q.room, 0));
    qPacketQueueRelease(&q);
}
