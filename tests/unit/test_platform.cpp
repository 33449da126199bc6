// The platform layer: the behaviours the rest of the hub leans on.
#include "platform/os_clock.h"
#include "platform/os_event.h"
#include "platform/os_host.h"
#include "platform/os_instance.h"
#include "platform/os_lock.h"
#include "platform/os_thread.h"
#include "platform/testseams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Carries the lock to the helper thread and the answer back. The plain bool is enough because it
// is read only after the join.
struct TryFromOtherThread {
    OsCritSec *cs;
    bool took;
};

// Gives the lock back at once, on the thread that took it, so the probe leaves the lock as it
// found it.
void tryEnterRoutine(void *arg)
{
    auto *t = static_cast<TryFromOtherThread *>(arg);
    t->took = osCritSecTryEnter(t->cs);
    if (t->took)
        osCritSecLeave(t->cs);
}

// The probe needs a second thread, because the owner's own try succeeds on a recursive lock. The
// join has no time limit since the thread uses t on this stack frame.
bool otherThreadCanTake(OsCritSec *cs)
{
    TryFromOtherThread t{cs, false};
    OsThread *th = osThreadCreate(tryEnterRoutine, &t);
    EXPECT_NE(th, nullptr);
    EXPECT_TRUE(osThreadJoin(th, OS_WAIT_INFINITE));
    return t.took;
}

} // namespace

TEST(PlatformLock, IsRecursiveAndTryLockFailsOnlyForOtherThreads)
{
    OsCritSec *cs = osCritSecNew();
    osCritSecEnter(cs);
    EXPECT_TRUE(osCritSecTryEnter(cs)); // owner re-enters
    // The lock is now held three times, so it takes three leaves before another thread can have
    // it.
    osCritSecEnter(cs);
    EXPECT_FALSE(otherThreadCanTake(cs));
    osCritSecLeave(cs);
    osCritSecLeave(cs);
    EXPECT_FALSE(otherThreadCanTake(cs)); // still held once
    osCritSecLeave(cs);
    EXPECT_TRUE(otherThreadCanTake(cs));
    osCritSecDelete(cs);
}

TEST(PlatformEvent, AutoResetReleasesOneWaitManualStaysSet)
{
    // The first argument chooses manual reset and the second whether the event starts set. A
    // timeout of 0 only looks at the state and doesn't sleep.
    OsEvent *autoEv = osEventCreate(false, false);
    EXPECT_FALSE(osEventWait(autoEv, 0));
    osEventSet(autoEv);
    EXPECT_TRUE(osEventWait(autoEv, 0));
    EXPECT_FALSE(osEventWait(autoEv, 10)); // cleared by the first wait
    osEventDestroy(autoEv);

    OsEvent *manual = osEventCreate(true, true);
    EXPECT_TRUE(osEventWait(manual, 0));
    EXPECT_TRUE(osEventWait(manual, 0));
    osEventReset(manual);
    EXPECT_FALSE(osEventWait(manual, 0));
    osEventDestroy(manual);
}

namespace {

// The pause gives the waiter time to fall asleep first, so the wake-up path is used. If the set
// came first the wait would still succeed, because the event stays set until a wait takes it.
void setLater(void *arg)
{
    osSleepMs(20);
    osEventSet(static_cast<OsEvent *>(arg));
}

void blockOn(void *arg) { osEventWait(static_cast<OsEvent *>(arg), OS_WAIT_INFINITE); }

} // namespace

TEST(PlatformEvent, WaitWakesWhenAnotherThreadSets)
{
    OsEvent *ev = osEventCreate(false, false);
    OsThread *th = osThreadCreate(setLater, ev);
    ASSERT_NE(th, nullptr);
    EXPECT_TRUE(osEventWait(ev, OS_WAIT_INFINITE));
    // The join comes before the destroy, so the setter is done with the event by then.
    EXPECT_TRUE(osThreadJoin(th, OS_WAIT_INFINITE));
    osEventDestroy(ev);
}

namespace {

// The rounds must be filled in before the thread starts. Each side counts its own timeouts, so the
// counters need no locking, and this one is read after the join.
struct PingPong {
    OsEvent *ping = osEventCreate(false, false);
    OsEvent *pong = osEventCreate(false, false);
    int rounds = 0;
    int missed = 0;
    // Destroys the events the thread uses, so the thread has to be joined before this object goes
    // out of scope.
    ~PingPong()
    {
        osEventDestroy(ping);
        osEventDestroy(pong);
    }
};

void answerPings(void *arg)
{
    auto *p = static_cast<PingPong *>(arg);
    for (int i = 0; i < p->rounds; i++) {
        if (!osEventWait(p->ping, 5000))
            p->missed++;
        // Answers even after a timeout, so one lost ping is counted and doesn't also hold up the
        // other side.
        osEventSet(p->pong);
    }
}

void setNow(void *arg) { osEventSet(static_cast<OsEvent *>(arg)); }

} // namespace

// Every set reaches the thread waiting for it, however the two threads'
// steps interleave: a lost hand-over would show as a wait that times out.
TEST(PlatformEvent, HandOversBetweenThreadsAreNeverLost)
{
    PingPong p;
    p.rounds = 20000;
    OsThread *th = osThreadCreate(answerPings, &p);
    ASSERT_NE(th, nullptr);
    int missed = 0;
    // At most one ping and one pong are outstanding at a time, so two sets can't merge into one
    // and each must match exactly one wait.
    for (int i = 0; i < p.rounds; i++) {
        osEventSet(p.ping);
        if (!osEventWait(p.pong, 5000))
            missed++;
    }
    EXPECT_TRUE(osThreadJoin(th, OS_WAIT_INFINITE));
    EXPECT_EQ(missed + p.missed, 0);
    EXPECT_FALSE(osEventWait(p.ping, 0)) << "one set releases one wait";
    EXPECT_FALSE(osEventWait(p.pong, 0));
}

namespace {

// The counter is atomic because several threads add to it while the test thread polls it.
struct Sleepers {
    OsEvent *ev = osEventCreate(false, false);
    std::atomic<int> released{0};
    ~Sleepers() { osEventDestroy(ev); }
};

void sleepOnce(void *arg)
{
    auto *s = static_cast<Sleepers *>(arg);
    // Only a wait that was really released counts. One that times out after ten seconds leaves the
    // number short.
    if (osEventWait(s->ev, 10000))
        s->released++;
}

} // namespace

// Several threads asleep on one auto-reset event: each set releases one of
// them and leaves the others asleep, and no set is lost between them (a
// wake-up given to a thread that was not yet asleep, or spent on one that
// then finds the event taken, would leave a sleeper for good).
TEST(PlatformEvent, EachAutoResetSetReleasesOneOfSeveralSleepers)
{
    constexpr int COUNT = 4;
    Sleepers s;
    OsThread *threads[COUNT];
    for (OsThread *&t : threads) {
        t = osThreadCreate(sleepOnce, &s);
        ASSERT_NE(t, nullptr);
    }
    // The next set waits until the last one has been used. Two sets on an auto-reset event that is
    // still set would count as one and leave a sleeper behind.
    for (int k = 1; k <= COUNT; k++) {
        osEventSet(s.ev);
        // Polls in steps of 1 ms, up to 5000 of them, so a slow machine passes and a lost wake-up
        // still ends in a failure.
        for (int i = 0; i < 5000 && s.released.load() < k; i++)
            osSleepMs(1);
        ASSERT_EQ(s.released.load(), k) << "set " << k;
        EXPECT_FALSE(osEventWait(s.ev, 0)) << "taken by the thread it released";
    }
    for (OsThread *t : threads)
        EXPECT_TRUE(osThreadJoin(t, 5000));
}

TEST(PlatformEvent, ManualSetReleasesEveryWaiter)
{
    OsEvent *gate = osEventCreate(true, false);
    OsThread *waiters[4];
    for (OsThread *&t : waiters) {
        t = osThreadCreate(blockOn, gate);
        ASSERT_NE(t, nullptr);
    }
    // It doesn't matter whether the waiters are asleep yet: a manual event stays set, so a thread
    // that arrives late passes straight through.
    osEventSet(gate);
    for (OsThread *t : waiters)
        EXPECT_TRUE(osThreadJoin(t, 5000));
    EXPECT_TRUE(osEventWait(gate, 0)) << "still set";
    osEventDestroy(gate);
}

// A thread's start event is destroyed as soon as its wait returns, while
// the setter may still be inside the set: the setter must not touch the
// event after it has released the waiter (the sanitizer build reports it).
// The waiter either sleeps, released by the setter's wake-up call, or
// keeps looking, released by the setter's first step alone.
TEST(PlatformEvent, AWaiterMayDestroyTheEventAsSoonAsItsWaitReturns)
{
    for (int i = 0; i < 600; i++) {
        // Even rounds sleep in the wait and odd rounds spin on a zero timeout, 300 of each.
        bool sleeps = i % 2 == 0;
        OsEvent *ev = osEventCreate(false, false);
        OsThread *th = osThreadCreate(setNow, ev);
        ASSERT_NE(th, nullptr);
        if (sleeps)
            EXPECT_TRUE(osEventWait(ev, OS_WAIT_INFINITE));
        else
            while (!osEventWait(ev, 0)) {
            }
        // The destroy comes before the join on purpose. Joining first would let the setter finish
        // and hide the overlap this test is about.
        osEventDestroy(ev);
        EXPECT_TRUE(osThreadJoin(th, OS_WAIT_INFINITE));
    }
}

TEST(PlatformThread, BoundedJoinReportsAThreadThatDoesNotStop)
{
    OsEvent *gate = osEventCreate(true, false);
    OsThread *th = osThreadCreate(blockOn, gate);
    ASSERT_NE(th, nullptr);
    // A join that times out leaves the thread handle usable, so the same thread can be asked about
    // and joined again below.
    EXPECT_FALSE(osThreadJoin(th, 20));
    EXPECT_FALSE(osThreadEnded(th));
    osEventSet(gate);
    EXPECT_TRUE(osThreadJoin(th, OS_WAIT_INFINITE));
    osEventDestroy(gate);
}

namespace {

void recordNumber(void *arg) { *static_cast<int *>(arg) = osThreadNumber(); }

} // namespace

TEST(PlatformThread, NumbersAreStablePerThreadAndNeverShared)
{
    int mine = osThreadNumber();
    // Numbers start at 1, so the zeros in a and b below can't be mistaken for real ones.
    EXPECT_GE(mine, 1);
    EXPECT_EQ(osThreadNumber(), mine);
    int a = 0, b = 0;
    OsThread *ta = osThreadCreate(recordNumber, &a);
    // The first thread has ended before the second starts. If numbers were reused after a thread
    // ends, b could equal a, and the last check rules that out.
    ASSERT_TRUE(osThreadJoin(ta, OS_WAIT_INFINITE));
    OsThread *tb = osThreadCreate(recordNumber, &b);
    ASSERT_TRUE(osThreadJoin(tb, OS_WAIT_INFINITE));
    EXPECT_NE(a, mine);
    EXPECT_NE(b, mine);
    EXPECT_GT(b, a);
}

namespace {

// Atomic, so a thread that reads the clock through the hook may run while a test changes the time.
std::atomic<uint64_t> fakeMono{0};
uint64_t fakeMonotonic() { return fakeMono.load(); }
int64_t fakeWall() { return 1234567890123; }

} // namespace

TEST(PlatformClock, TestHooksReplaceAndRestoreBothClocks)
{
    uint64_t before = osMonotonicMs();
    fakeMono = 42;
    osClockSetTestHooks(fakeMonotonic, fakeWall);
    EXPECT_EQ(osMonotonicMs(), 42u);
    EXPECT_EQ(osWallClockMs(), 1234567890123);
    // Null hooks bring the real clocks back. The fake wall time, 1234567890123, is below the limit
    // checked next, so a hook left in place would fail there.
    osClockSetTestHooks(nullptr, nullptr);
    EXPECT_GE(osMonotonicMs(), before);
    EXPECT_GT(osWallClockMs(), int64_t(1600000000000));
}

TEST(PlatformInstance, SecondClaimFailsUntilFirstIsReleased)
{
    // The process id keeps test runs at the same time from claiming each other's name.
    std::string name = "nodeharbor-test-" + std::to_string(getpid());
    int first = osInstanceGuardAcquire(name.c_str());
    ASSERT_GE(first, 0);
    // Cleared first, so the EADDRINUSE below must come from the failed claim. A second claim fails
    // even within the same process.
    errno = 0;
    EXPECT_EQ(osInstanceGuardAcquire(name.c_str()), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    osInstanceGuardRelease(first);
    int again = osInstanceGuardAcquire(name.c_str());
    EXPECT_GE(again, 0);
    osInstanceGuardRelease(again);
}

TEST(PlatformHost, SettingsFolderFollowsAppDataThenXdgThenHome)
{
    // A null means the variable is unset and "" that it is set but empty; both fall through to the
    // next one. APPDATA and XDG_CONFIG_HOME are used as they stand, while HOME gets "/.config"
    // added.
    struct Case {
        const char *appData, *xdg, *home, *expect;
    } cases[] = {
        {"/a/app", "/x/cfg", "/h", "/a/app"},
        {"", "/x/cfg", "/h", "/x/cfg"},
        {nullptr, "", "/h", "/h/.config"},
        {nullptr, nullptr, nullptr, ""},
    };
    auto setOrUnset = [](const char *name, const char *value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    for (const Case &c : cases) {
        setOrUnset("APPDATA", c.appData);
        setOrUnset("XDG_CONFIG_HOME", c.xdg);
        setOrUnset("HOME", c.home);
        char buf[256];
        int rc = osSettingsFolder(buf, sizeof buf);
        // With no folder to offer, the call returns -1 and still leaves an empty string in the
        // buffer.
        EXPECT_EQ(rc, *c.expect ? 0 : -1) << c.expect;
        EXPECT_STREQ(buf, c.expect);
    }
}

TEST(PlatformHost, MakeFoldersCreatesPrivateParents)
{
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/nhfoldersXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Neither "one" nor "two" exists yet, so the parent has to be created as well.
    std::string deep = std::string(tmpl) + "/one/two";
    ASSERT_EQ(osMakeFolders(deep.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must give access to the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(osMakeFolders(deep.c_str()), 0); // exists already
    std::string cmd = std::string("rm -rf ") + tmpl;
    EXPECT_EQ(system(cmd.c_str()), 0);
}
