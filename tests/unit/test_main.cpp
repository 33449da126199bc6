// The unit tests' main: every test runs in the one process after the ones
// before it, so the listener below puts back after each test what a test may
// leave behind in the modules' file-level records: the clock seam, the
// library context, and the records listed in restoreModuleRecords.
#include "httpsupport/apitree.h"
#include "httpsupport/attrs.h"
#include "hublog.h"
#include "hubutil.h"
#include "net_support.h"
#include "qapi/qapi.h"
#include "qapi/qhash.h"
#include "qapi/qutil.h"
#include "qfs/osfile.h"
#include "qhttpsrv/specialpages.h"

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
    LogResetForTest();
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
    testing::UnitTest::GetInstance()->listeners().Append(new RestoreAfterEachTest);
    return RUN_ALL_TESTS();
}
