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

namespace {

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
    OsFileSetSettleTime(OSFILE_SETTLE_NS);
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
    testing::UnitTest::GetInstance()->listeners().Append(new RestoreAfterEachTest);
    return RUN_ALL_TESTS();
}
