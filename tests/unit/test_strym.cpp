// Stream handles over real channel records: buffer binding and release, the
// receive side of a plain channel (buffer, then the channel FIFO behind it),
// and the loopbacks.
#include "http_support.h"
#include "httpsupport/strym.h"
#include "oslib/hublog.h"

#include <gtest/gtest.h>

#include <string>

using namespace httptest;

namespace {

class StrymTest : public ::testing::Test {
protected:
    // The channel records and buffer tables are global. Setting them up anew gives each test an
    // empty pool, which is why the tests can expect exact buffer numbers and a firstFree of 0.
    void SetUp() override
    {
        LogInit();
        NicChanInit();
        StrymInit();
    }
};

// Puts bytes into a channel's receive FIFO as the network thread would.
void arrive(int n, const std::string &bytes)
{
    NicChan *c = NicChanLock(n);
    ASSERT_NE(c, nullptr);
    // qFifoPut reports how many bytes it took, so this fails when the bytes do not all fit.
    // Callers must split longer input and make room in between.
    ASSERT_EQ(qFifoPut(&c->rxFifo, bytes.data(), uint16_t(bytes.size())), bytes.size());
    NicChanUnlock(c);
}

} // namespace

// Four sub-streams on each of five channels use up the 20 buffers. Being handed out in order,
// channel 3's sub-stream 2 gets 2 * 5 + 3 = 13.
TEST_F(StrymTest, BuffersAreTakenLowestFirstAndTheTwentyFirstAllocFails)
{
    for (int t = 0; t < 4; t++)
        for (int n = 0; n < 5; n++)
            ASSERT_EQ(StrymBufAttach(StrymMake(n, t, STRYM_KIND_DATA)), t * 5 + n);
    EXPECT_EQ(StrymGetTables().firstFree, STRYM_BUF_COUNT);
    // A released buffer in the middle is the next one taken.
    StrymBufRelease(StrymMake(3, 0, STRYM_KIND_DATA));
    // Channel 3's sub-stream 0 held buffer 3 and channel 2's sub-stream 1 held 7. Giving back 7
    // after 3 must leave firstFree at the lower one; once 3 is taken again, it moves on to 7.
    StrymBufRelease(StrymMake(2, 1, STRYM_KIND_DATA));
    EXPECT_EQ(StrymGetTables().firstFree, 3);
    EXPECT_EQ(StrymBufAttach(StrymMake(10, 0, STRYM_KIND_DATA)), 3);
    EXPECT_EQ(StrymGetTables().firstFree, 7);
    EXPECT_EQ(StrymBufAttach(StrymMake(11, 0, STRYM_KIND_DATA)), 7);

    std::string before = logText();
    EXPECT_EQ(StrymAlloc(12), STRYM_NONE);
    EXPECT_EQ(logText().substr(before.size()), "WS: no more strym buff for StrymAlloc\n");
    EXPECT_EQ(StrymBufAttach(StrymMake(12, 0, STRYM_KIND_DATA)), STRYM_NO_BUF);
    // A failed attach must leave the sub-stream unbound, or later calls would work on a buffer
    // that belongs to another stream.
    EXPECT_EQ(StrymWsChan(12).bufIndex[0], STRYM_NO_BUF);
}

// Without a buffer, reading and peeking give 0 bytes and a search finds nothing. A loopback's
// handle is its own number and takes nothing from the pool.
TEST_F(StrymTest, SubStreamsFourToSevenAndLoopbacksHaveNoBuffer)
{
    StrymHandle h = StrymMake(4, 5, STRYM_KIND_DATA);
    EXPECT_EQ(StrymBufAttach(h), STRYM_NO_BUF);
    char buf[8];
    EXPECT_EQ(StrymRead(h, buf, 8), 0);
    EXPECT_EQ(StrymPeek(h, buf, 8, 0), 0);
    EXPECT_EQ(StrymFindByte(h, 'x', 0, 0), STRYM_NOT_FOUND);
    EXPECT_EQ(StrymAlloc(NIC_VLO0), NIC_VLO0);
    EXPECT_EQ(StrymGetTables().firstFree, 0);
    EXPECT_EQ(StrymIsOpen(STRYM_NONE), 0);
    EXPECT_EQ(StrymIsClosed(STRYM_NONE), 1);
    // Closing the empty handle must be harmless, since callers may hold STRYM_NONE after a failed
    // StrymAlloc.
    StrymClose(STRYM_NONE);
}

TEST_F(StrymTest, PlainChannelReadsPastItsBufferIntoTheChannelFifo)
{
    Client client;
    StrymHandle h = StrymAlloc(client.channel());
    ASSERT_EQ(h, client.channel());
    // 500 bytes and a line feed: 192 fit the buffer, the rest waits in the
    // channel FIFO.
    std::string line = std::string(250, 'a') + "x" + std::string(249, 'b') + "\n";
    arrive(client.channel(), line.substr(0, NIC_RX_FIFO_SIZE));
    // This call also matters for what it does: it moves 192 bytes into the buffer, which makes
    // room in the channel FIFO for the second arrival.
    EXPECT_EQ(StrymRxAvail(h), STRYM_BUF_SIZE);
    arrive(client.channel(), line.substr(NIC_RX_FIFO_SIZE));
    EXPECT_EQ(StrymRxFree(h), 0);

    // Positions count from the start of the buffer on into the FIFO: 'x' at 250 is the FIFO's byte
    // 58. A last argument of 0 means no limit; 200 covers positions 0 to 199, and 251 is the
    // smallest limit that still reaches 'x'.
    EXPECT_EQ(StrymFindByte(h, '\n', 0, 0), 500);
    EXPECT_EQ(StrymFindByte(h, 'x', 0, 0), 250);
    EXPECT_EQ(StrymFindByte(h, 'x', 0, 200), STRYM_NOT_FOUND) << "the limit counts through the FIFO";
    EXPECT_EQ(StrymFindByte(h, 'x', 0, 251), 250);
    EXPECT_EQ(StrymFindByte(h, 'x', 260, 0), STRYM_NOT_FOUND);
    EXPECT_EQ(StrymFind(h, "x", 1, 0, 0, false), 250);
    EXPECT_EQ(StrymFind(h, "ab", 2, 0, 0, false), STRYM_NOT_FOUND) << "two-byte patterns see the buffer only";
    EXPECT_EQ(StrymFind(h, "AA", 2, 0, 0, true), 0);

    char peek[12];
    // This peek crosses the seam: positions 190 and 191 come from the buffer, the other ten from
    // the FIFO. Peeking consumes nothing, so the read below still starts at position 0.
    ASSERT_EQ(StrymPeek(h, peek, 12, 190), 12);
    EXPECT_EQ(std::string(peek, 12), "aaaaaaaaaaaa");
    ASSERT_EQ(StrymPeek(h, peek, 3, 249), 3);
    EXPECT_EQ(std::string(peek, 3), "axb");

    // A null destination throws the bytes away: 192 from the buffer and 108 from the FIFO. That
    // leaves 501 - 300 = 201 bytes, 200 times 'b' and the line feed.
    EXPECT_EQ(StrymRead(h, nullptr, 300), 300) << "discarding reports the count";
    char rest[201];
    ASSERT_EQ(StrymRead(h, rest, 201), 201);
    EXPECT_EQ(std::string(rest, 201), std::string(200, 'b') + "\n");
    EXPECT_EQ(StrymRxAvail(h), 0);
}

TEST_F(StrymTest, CloseReleasesTheBufferAndClosesTheChannel)
{
    Client client;
    StrymHandle h = StrymAlloc(client.channel());
    EXPECT_EQ(StrymIsOpen(h), 1);
    EXPECT_EQ(StrymIsClosed(h), 0);
    StrymClose(h);
    EXPECT_EQ(StrymGetTables().firstFree, 0);
    EXPECT_EQ(StrymWsChan(client.channel()).bufIndex[0], STRYM_NO_BUF);
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(StrymIsClosed(h), 1);
}

TEST_F(StrymTest, OrphanAndMetaHandlesOfAChannel)
{
    Client client;
    int n = client.channel();
    StrymAlloc(n);
    StrymWsChan(n).wsFlags = WS_F_WEBSOCKET;
    // open and peerClosed hold one bit for each sub-stream; 0x02 is the bit of sub-stream 1.
    StrymWsChan(n).open = 0x02;
    StrymHandle sub = StrymMake(n, 1, STRYM_KIND_DATA);
    EXPECT_EQ(StrymIsOpen(sub), 1);
    EXPECT_EQ(StrymIsClosed(sub), 0);
    StrymWsChan(n).peerClosed = 0x02;
    EXPECT_EQ(StrymIsOpen(sub), 1) << "a half-closed exchange is open and closed at once";
    EXPECT_EQ(StrymIsClosed(sub), 1);
    // Changing the kind keeps channel and sub-stream, yet the orphan counts as closed although the
    // open bit is still set.
    StrymHandle orphan = StrymWithKind(sub, STRYM_KIND_ORPHAN);
    EXPECT_EQ(StrymIsOpen(orphan), 0);
    EXPECT_EQ(StrymIsClosed(orphan), 1);
    // The meta handle follows the channel's flags and not the open bits: bit 0 is clear here and
    // it is open all the same, until WS_F_CLOSING is set.
    StrymHandle meta = StrymMake(n, 0, STRYM_KIND_META);
    EXPECT_EQ(StrymByte2(meta), 0x28);
    EXPECT_EQ(StrymIsOpen(meta), 1);
    StrymWsChan(n).wsFlags |= WS_F_CLOSING;
    EXPECT_EQ(StrymIsOpen(meta), 0);
    EXPECT_EQ(StrymIsClosed(meta), 1);
}

TEST_F(StrymTest, LoopbackHandlesUseTheRequestAndReplyFifos)
{
    ASSERT_EQ(NicLoopOpen(NIC_VLO0, 1), 0);
    StrymHandle h = StrymAlloc(NIC_VLO0);
    NicLoopClientWrite(NIC_VLO0, "GET /x \r\n\r\n", 11);
    EXPECT_EQ(StrymRxAvail(h), 11);
    EXPECT_EQ(StrymRxFree(h), NIC_LOOP_REQUEST_SIZE - 11);
    // "GET /x " takes positions 0 to 6 and the CR 7, so the first line feed is at 8.
    EXPECT_EQ(StrymFindByte(h, '\n', 0, 0), 8);
    EXPECT_EQ(StrymTxFree(h), NIC_LOOP_REPLY_SIZE);
    StrymWrite(h, "OK\r\n", 4);
    char buf[8];
    EXPECT_EQ(NicLoopClientRead(NIC_VLO0, buf, 8), 4);
    EXPECT_EQ(StrymIsOpen(h), 1);
    // Both ends must let go: the client's close only marks the loopback, and the server's
    // StrymCloseChan then frees it for the next use.
    Vlo0Close();
    EXPECT_EQ(NicLoop(NIC_VLO0)->state.load(), LOOP_CLIENT_CLOSED);
    StrymCloseChan(h);
    EXPECT_EQ(NicLoop(NIC_VLO0)->state.load(), LOOP_FREE);
}
