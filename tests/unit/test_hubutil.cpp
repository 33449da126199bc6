/*
 * Checks the CRC step, the pseudo-random generator and the millisecond clock of hubutil.
 */
#include "oslib/hubutil.h"
#include "platform/os_thread.h"

#include <gtest/gtest.h>

TEST(HubUtil, Crc32PrngAndClock)
{
    const char digits[] = "123456789";
    // The caller supplies both seed and final inversion.
    EXPECT_EQ(~Crc32Update(0xFFFFFFFFu, digits, 9), 0xCBF43926u);
    EXPECT_EQ(Crc32Update(0x1234u, digits, 0), 0x1234u);
    uint32_t a = PrngNext(), b = PrngNext(), c = PrngNext();
    EXPECT_FALSE(a == b && b == c);
    uint64_t t0 = ClockMs();
    osSleepMs(3);
    EXPECT_GE(ClockMs(), t0 + 2);
}
