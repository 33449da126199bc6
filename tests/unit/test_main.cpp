// The unit tests' main: every test runs in the one process after the ones
// before it, so the listener below puts back after each test what a test may
// leave behind in the modules' file-level records: the clock seam, the
// library context, and the records listed in restoreModuleRecords, each
// through its module's one reset (the layers' testseams.h).
#include "httpsupport/httpreq.h"
#include "httpsupport/testseams.h"
#include "net_support.h"
#include "oslib/testseams.h"
#include "platform/os_thread.h"
#include "qapi/qapi.h"
#include "qapi/testseams.h"
#include "qfs/osfile.h"
#include "qhub/notify.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Many tests talk to servers of their own on 127.0.0.1 and wait for them
// without a bound of their own: where the loopback interface is down (a
// network namespace whose lo was never brought up) they would wait for
// ever. Whether a connection to 127.0.0.1 can be made; else why not.
bool loopbackUsable(char *why, size_t size)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int err = 0;
    if (l < 0 || c < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        err = errno;
    else if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS)
        err = errno;
    if (err == 0) {
        pollfd p{c, POLLOUT, 0};
        socklen_t elen = sizeof err;
        if (poll(&p, 1, 5000) != 1)
            err = ETIMEDOUT;
        else
            getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &elen);
    }
    if (err != 0)
        snprintf(why, size, "%s", strerror(err));
    if (l >= 0)
        close(l);
    if (c >= 0)
        close(c);
    return err == 0;
}

void restoreModuleRecords()
{
    nettest::resetClock();
    ClockResetForTest();
    qTickResetForTest();
    // A test that stopped early (a failed assertion) skips its own stop.
    // Only a context of qApiStartup's can be stopped; the stand-ins the
    // fixtures publish are theirs to free and are only unpublished.
    qApiContext *ctx = qApiCtx.load();
    if (ctx && ctx->usbEvent && ctx->requestLock && ctx->hubTableLock)
        qApiRelease();
    qApiCtx.store(nullptr);
    qHashResetForTest();
    qTcpSetSendTimeoutForTest(0);
    LogResetForTest();
    NicServerResetForTest();
    // The hook tables upper layers fill in start empty.
    httpHooks = HttpServerHooks{};
    notifyHooks = NotifyHooks{};
    ApiTreeResetForTest();
    OwnAttrsResetForTest();
    SpecialPagesResetForTest();
    // The web roots a fixture named are its own strings, freed with it.
    OsFileInit(nullptr, 0, nullptr);
    SettingsFileResetForTest();
    FsResetForTest();
    FlashResetForTest();
    OsFileSetSettleTimeForTest(OSFILE_SETTLE_NS);
}

class RestoreAfterEachTest : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &) override { restoreModuleRecords(); }
};

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // The main thread takes its log number first, as the program's does:
    // the threads a test starts come after it whatever ran before.
    osThreadNumber();
    char why[128];
    if (!GTEST_FLAG_GET(list_tests) && !loopbackUsable(why, sizeof why)) {
        fprintf(stderr,
                "unit_tests: 127.0.0.1 cannot be reached (%s): the tests need the loopback interface up "
                "(ip link set lo up)\n",
                why);
        return 1;
    }
    testing::UnitTest::GetInstance()->listeners().Append(new RestoreAfterEachTest);
    return RUN_ALL_TESTS();
}
