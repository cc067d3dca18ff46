#include "runtime/libKedMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/RuntimeTestUtil.h"
#include "tests/support/CaseName.h"

namespace {

using kedtest::NowMs;
using kedtest::WaitUntil;

// Holds a mutex on its own thread until told to let go.
class CHolder {
public:
    // Returns once the thread reports that it holds the mutex, so a caller's next Lock() meets a
    // held mutex. Lock and unlock both happen on that one thread.
    explicit CHolder(CKedMutex& oMutex)
        : m_oThread([this, &oMutex] {
              EXPECT_TRUE(oMutex.Lock(KED_WAIT_INFINITE));
              m_bHolding = true;
              while (!m_bRelease) {
                  std::this_thread::yield();
              }
              EXPECT_TRUE(oMutex.Unlock());
          }) {
        EXPECT_TRUE(WaitUntil([this] { return m_bHolding.load(); }));
    }
    ~CHolder() {
        // Must come before the join: the thread spins until it sees this flag and would otherwise
        // never end.
        m_bRelease = true;
        m_oThread.join();
    }
    void Release() { m_bRelease = true; }

private:
    std::atomic<bool> m_bHolding{false};
    std::atomic<bool> m_bRelease{false};
    // Declared last because members are initialised in declaration order and the thread body uses
    // both flags as soon as it starts.
    std::thread m_oThread;
};

struct SLockCase {
    const char* m_sName;
    uint32_t m_nTimeoutMs;
    bool m_bHeldByOther;
    bool m_bExpected;
    long long m_nMinElapsedMs;
    long long m_nMaxElapsedMs;
};

// A free mutex is expected at once whatever the timeout. The held 150 ms case must use up its
// timeout, with 1 ms of tolerance, hence 149.
const SLockCase kLockCases[] = {
    {"FreeZero", 0, false, true, 0, 1000},
    {"FreeTimed", 100, false, true, 0, 1000},
    {"FreeInfinite", KED_WAIT_INFINITE, false, true, 0, 1000},
    {"HeldZeroFailsAtOnce", 0, true, false, 0, 1000},
    {"HeldTimedFailsAfterTimeout", 150, true, false, 149, 5000},
};

class CKedMutexLockTest : public ::testing::TestWithParam<SLockCase> {};

TEST_P(CKedMutexLockTest, LockResultAndDuration) {
    const SLockCase& sCase = GetParam();
    CKedMutex oMutex;
    // Declared after the mutex, so it is destroyed first: the holder unlocks and is joined while
    // the mutex still exists.
    std::unique_ptr<CHolder> poHolder;
    if (sCase.m_bHeldByOther) {
        poHolder = std::make_unique<CHolder>(oMutex);
    }
    // Taken after the holder has the lock, so the start of its thread is not counted.
    const long long nStart = NowMs();
    const bool bLocked = oMutex.Lock(sCase.m_nTimeoutMs);
    const long long nElapsed = NowMs() - nStart;
    EXPECT_EQ(sCase.m_bExpected, bLocked);
    EXPECT_GE(nElapsed, sCase.m_nMinElapsedMs);
    EXPECT_LE(nElapsed, sCase.m_nMaxElapsedMs);
    if (bLocked) {
        EXPECT_TRUE(oMutex.Unlock());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CKedMutexLockTest, ::testing::ValuesIn(kLockCases), kedtest::SCaseName());

TEST(CKedMutex, InfiniteLockBlocksUntilReleased) {
    CKedMutex oMutex;
    CHolder oHolder(oMutex);
    std::atomic<bool> bLocked{false};
    std::thread oWaiter([&] {
        EXPECT_TRUE(oMutex.Lock(KED_WAIT_INFINITE));
        bLocked = true;
        EXPECT_TRUE(oMutex.Unlock());
    });
    // Not a synchronisation: the waiter must still be blocked however long we look.
    EXPECT_FALSE(WaitUntil([&] { return bLocked.load(); }, 50));
    // Needed before the join below, since the waiter can finish only after the holder has
    // unlocked.
    oHolder.Release();
    EXPECT_TRUE(WaitUntil([&] { return bLocked.load(); }));
    oWaiter.join();
}

TEST(CKedMutex, ScopedLockReleasesAtScopeEnd) {
    CKedMutex oMutex;
    {
        CKedMutexLock oLock(oMutex);
        EXPECT_TRUE(oLock.IsLocked());
        // Tried from another thread, so the result does not depend on how a mutex treats a second
        // lock by its own holder. The join keeps the attempt inside the scope.
        std::thread oOther([&] { EXPECT_FALSE(oMutex.Lock(0)); });
        oOther.join();
    }
    std::thread oOther([&] {
        EXPECT_TRUE(oMutex.Lock(0));
        EXPECT_TRUE(oMutex.Unlock());
    });
    oOther.join();
}

// ---- CKedEvent ----

TEST(CKedEvent, PollConsumesPendingSignal) {
    CKedEvent oEvent;
    EXPECT_FALSE(oEvent.Wait(0));
    oEvent.Signal();
    EXPECT_TRUE(oEvent.Wait(0));
    EXPECT_FALSE(oEvent.Wait(0));
}

class CKedEventPendingTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CKedEventPendingTest, SignalBeforeWaitReturnsAtOnce) {
    CKedEvent oEvent;
    oEvent.Signal();
    const long long nStart = NowMs();
    EXPECT_TRUE(oEvent.Wait(GetParam()));
    EXPECT_LT(NowMs() - nStart, 2500);  // well below the 5 s and the endless wait
    // Whatever the timeout was, the successful wait has used up the signal.
    EXPECT_FALSE(oEvent.Wait(0));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, CKedEventPendingTest, ::testing::Values(0u, 10u, 5000u, KED_WAIT_INFINITE),
                         [](const ::testing::TestParamInfo<uint32_t>& oInfo) {
                             return oInfo.param == KED_WAIT_INFINITE ? std::string("Infinite")
                                                                     : std::to_string(oInfo.param) + "Ms";
                         });

TEST(CKedEvent, ResetClearsPendingSignal) {
    CKedEvent oEvent;
    oEvent.Signal();
    oEvent.Reset();
    EXPECT_FALSE(oEvent.Wait(0));
}

TEST(CKedEvent, TimedWaitWithoutSignalTimesOut) {
    CKedEvent oEvent;
    const long long nStart = NowMs();
    EXPECT_FALSE(oEvent.Wait(120));
    const long long nElapsed = NowMs() - nStart;
    EXPECT_GE(nElapsed, 119);
    EXPECT_LT(nElapsed, 5000);
}

TEST(CKedEvent, SignalWakesTimedWaiter) {
    CKedEvent oEvent;
    // Zero means that the waiter has not published its id yet, so the condition below tests for
    // that before asking whether it is blocked.
    std::atomic<long> nTid{0};
    std::atomic<int> nResult{-1};
    std::thread oWaiter([&] {
        nTid = kedtest::CurrentTid();
        nResult = oEvent.Wait(20000) ? 1 : 0;
    });
    ASSERT_TRUE(WaitUntil([&] { return nTid != 0 && kedtest::IsThreadBlocked(nTid); }));
    // A waiter that slept through the signal would return after 20 s with result 0, failing both
    // checks.
    const long long nStart = NowMs();
    oEvent.Signal();
    oWaiter.join();
    EXPECT_EQ(1, nResult);
    EXPECT_LT(NowMs() - nStart, 5000);
}

TEST(CKedEvent, OneSignalReleasesEveryWaiterAndEndsCleared) {
    CKedEvent oEvent;
    constexpr int kWaiters = 2;
    std::atomic<long> anTids[kWaiters] = {};
    std::atomic<int> nReturnedTrue{0};
    std::vector<std::thread> aoWaiters;
    for (int i = 0; i < kWaiters; ++i) {
        // The index is captured by value, because the loop changes it while the threads start.
        aoWaiters.emplace_back([&, i] {
            anTids[i] = kedtest::CurrentTid();
            if (oEvent.Wait(KED_WAIT_INFINITE)) {
                ++nReturnedTrue;
            }
        });
    }
    // Both threads must be inside Wait() before the single Signal(), or the test would not show
    // that one signal frees them together.
    for (int i = 0; i < kWaiters; ++i) {
        ASSERT_TRUE(WaitUntil([&] { return anTids[i] != 0 && kedtest::IsThreadBlocked(anTids[i]); }));
    }
    oEvent.Signal();
    for (std::thread& oWaiter : aoWaiters) {
        oWaiter.join();
    }
    EXPECT_EQ(kWaiters, nReturnedTrue);
    EXPECT_FALSE(oEvent.Wait(0));
}

TEST(CKedEventMulti, LowestSignalledIndexWinsOthersStayPending) {
    CKedEvent aoEvents[3];
    aoEvents[1].Signal();
    aoEvents[2].Signal();
    const std::vector<CKedEvent*> apoEvents = {&aoEvents[0], &aoEvents[1], &aoEvents[2]};
    // The result is the position in the list. Events 1 and 2 are both pending; 1 is returned and
    // used up, 2 keeps its signal.
    EXPECT_EQ(1, CKedEvent::Wait(apoEvents, 0));
    EXPECT_FALSE(aoEvents[1].Wait(0));
    EXPECT_TRUE(aoEvents[2].Wait(0));
}

TEST(CKedEventMulti, EmptyListTimesOutAfterDeadline) {
    const long long nStart = NowMs();
    // With nothing to wait for, the call still lasts the full 80 ms before it reports the timeout
    // as -1.
    EXPECT_EQ(-1, CKedEvent::Wait(std::vector<CKedEvent*>{}, 80));
    const long long nElapsed = NowMs() - nStart;
    EXPECT_GE(nElapsed, 79);
    EXPECT_LT(nElapsed, 5000);
}

TEST(CKedEventMulti, ReturnsEventSignalledLaterFromAnotherThread) {
    CKedEvent aoEvents[2];
    const std::vector<CKedEvent*> apoEvents = {&aoEvents[0], &aoEvents[1]};
    // Starts at -2 to stay distinct from -1, the timeout result.
    std::atomic<int> nIndex{-2};
    std::thread oWaiter([&] { nIndex = CKedEvent::Wait(apoEvents, 20000); });
    // Sent without checking that the waiter is blocked: before or during the wait, the answer must
    // be 1.
    aoEvents[1].Signal();
    oWaiter.join();
    EXPECT_EQ(1, nIndex);
    EXPECT_FALSE(aoEvents[1].Wait(0));
}

}  // namespace
