// The library context: start, stop, setters and entry points.
#include "qapi/qapi.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(LibraryContext, StartTwiceFailsAndLeavesTheRunningLibrary)
{
    char err[Q_ERRMSG_SIZE];
    ASSERT_EQ(qApiStartup(0, err), 0);
    qApiContext *ctx = qApiCtx.load();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->nextDeviceNumber, 1);
    // The refused start must neither replace nor free the running context, so the pointer taken
    // before it is compared again after it.
    EXPECT_EQ(qApiStartup(0, err), QERR_BUSY);
    EXPECT_NE(strstr(err, "Api already started (qapi:"), nullptr);
    EXPECT_EQ(qApiCtx.load(), ctx);
    qApiRelease();
    EXPECT_EQ(qApiCtx.load(), nullptr);
    qApiRelease(); // not started: nothing happens
}

namespace {
// Only its address matters: the test compares it with the pointer that the context stores.
void onArrival(qDeviceHandle) {}
} // namespace

TEST(LibraryContext, SetterStartsTheLibraryWithoutUsb)
{
    // The setter has to create the context itself, so none may be left over from an earlier test.
    // The zero detect flags then show that this start asked for no device detection.
    ASSERT_EQ(qApiCtx.load(), nullptr);
    qApiSetDeviceArrivalCallback(onArrival);
    qApiContext *ctx = qApiCtx.load();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->detectFlags.load(), 0u);
    EXPECT_EQ(ctx->onDeviceArrival.load(), &onArrival);
    qApiRelease();
}

TEST(LibraryContext, EntryPointsWhenStopped)
{
    char err[Q_ERRMSG_SIZE];
    EXPECT_EQ(qApiRefreshDevices(false, err), QERR_NOT_STARTED);
    EXPECT_NE(strstr(err, "API not initialized (qapi:"), nullptr);
    EXPECT_EQ(qApiPumpEvents(err), QERR_NOT_STARTED);
    qDeviceInfo info;
    EXPECT_EQ(qApiDescribeDevice(1, &info), QERR_NOT_STARTED);
}

namespace {

// Shared by the test and the holder thread. The test owns both events and may destroy them only
// after the thread is joined.
struct HoldLock {
    qLock *lock;
    OsEvent *held;
    OsEvent *release;
};

void holder(void *arg)
{
    auto *h = static_cast<HoldLock *>(arg);
    qLockEnter(h->lock);
    osEventSet(h->held);
    osEventWait(h->release, OS_WAIT_INFINITE);
    qLockLeave(h->lock);
}

} // namespace

TEST(LibraryContext, RefreshWithoutForceGivesUpWhileAnotherUpdateRuns)
{
    char err[Q_ERRMSG_SIZE];
    ASSERT_EQ(qApiStartup(0, err), 0);
    qApiContext *ctx = qApiCtx.load();
    HoldLock h{&ctx->deviceListLock, osEventCreate(true, false), osEventCreate(true, false)};
    OsThread *t = osThreadCreate(holder, &h);
    // Until the holder reports that it has the lock, the refresh could take it first and never
    // meet the busy case.
    ASSERT_TRUE(osEventWait(h.held, 5000));
    EXPECT_EQ(qApiRefreshDevices(false, err), 0); // returns at once
    EXPECT_EQ(qApiPumpEvents(err), 0);
    osEventSet(h.release);
    // After the join the lock is free again, so the forced refresh below has no rival, and nobody
    // uses the two events any more.
    ASSERT_TRUE(osThreadJoin(t, OS_WAIT_INFINITE));
    EXPECT_EQ(qApiRefreshDevices(true, err), 0);
    osEventDestroy(h.held);
    osEventDestroy(h.release);
    qApiRelease();
}

TEST(LibraryContext, VersionAndDescribeArguments)
{
    const char *version = nullptr, *date = nullptr;
    EXPECT_EQ(qApiVersionInfo(&version, &date), 0x200);
    EXPECT_STREQ(version, "2.0.45343");
    EXPECT_STREQ(date, "May 28 2021 12:10:13");
    char err[Q_ERRMSG_SIZE];
    ASSERT_EQ(qApiStartup(0, err), 0);
    qDeviceInfo info;
    // Arguments are checked before the device is looked up: reference 1 has no device either, yet
    // the null output gives QERR_BAD_ARGUMENT. Reference 7 passes the checks and fails in the
    // lookup.
    EXPECT_EQ(qApiDescribeDevice(-1, &info), QERR_BAD_ARGUMENT);
    EXPECT_EQ(qApiDescribeDevice(1, nullptr), QERR_BAD_ARGUMENT);
    EXPECT_EQ(qApiDescribeDevice(7, &info), QERR_NO_DEVICE);
    qApiRelease();
}

#include "qapi/qhash.h"

TEST(LibraryContext, StartInternsTheHubSerialAndEmptiesDeviceSlots)
{
    // The serial has to be in place before the start, which is when it is interned.
    strcpy(hubSerialNumber, "NODEHBR2-0123456789");
    char err[Q_ERRMSG_SIZE];
    ASSERT_EQ(qApiStartup(0, err), 0);
    qApiContext *ctx = qApiCtx.load();
    for (const qDeviceSlot &slot : ctx->deviceSlots)
        ASSERT_EQ(slot.serial, Q_REF_EMPTY);
    qHashRef ref = qHubSerialRef.load();
    ASSERT_GE(ref, 0);
    char text[32];
    qHashCopyTextZ(ref, text, sizeof text);
    EXPECT_STREQ(text, "NODEHBR2-0123456789");
    qApiRelease();
    // A second start in the same process keeps references valid.
    ASSERT_EQ(qApiStartup(0, err), 0);
    EXPECT_EQ(qHubSerialRef.load(), ref);
    qApiRelease();
}
