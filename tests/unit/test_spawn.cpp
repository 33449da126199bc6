// Running a program without a shell.
#include "platform/os_spawn.h"

#include <gtest/gtest.h>

#include <cerrno>

// Runs real programs through osRunProgram: one that starts returns 0 and reports its exit status,
// or 128 plus the signal number, so SIGTERM gives 143.
TEST(PlatformSpawn, ReportsExitStatusSignalAndStartFailure)
{
    struct Case {
        std::vector<const char *> argv;
        int rc, status;
    } cases[] = {
        {{"/bin/true", nullptr}, 0, 0},
        {{"/bin/sh", "-c", "exit 3", nullptr}, 0, 3},
        {{"/bin/sh", "-c", "kill -TERM $$", nullptr}, 0, 128 + 15},
    };
    for (const Case &c : cases) {
        int status = -100;
        EXPECT_EQ(osRunProgram(c.argv.data(), &status), c.rc) << c.argv[0];
        EXPECT_EQ(status, c.status) << c.argv.back();
    }
    const char *missing[] = {"/nonexistent/program", nullptr};
    // A start failure must leave this value untouched, so -100 has to survive the call.
    int status = -100;
    errno = 0;
    EXPECT_EQ(osRunProgram(missing, &status), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(status, -100);
}
