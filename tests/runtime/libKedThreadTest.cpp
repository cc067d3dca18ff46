#include "runtime/libKedThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/runtime/RuntimeTestUtil.h"
#include "tests/support/CaseName.h"

namespace {

using kedtest::NowMs;
using kedtest::WaitUntil;

// Runs until terminated, counting its runs; records what the owner cannot see from outside.
class CLoopThread : public CKedThread {
public:
    explicit CLoopThread(uint32_t nStackSize = 0) : CKedThread(nStackSize) {}
    // Called here and not left to the base class: by the time a base destructor runs, the members
    // that Run() uses are already destroyed.
    ~CLoopThread() override { Terminate(); }

    std::atomic<bool> m_bInitialized{false};
    std::atomic<int> m_nRuns{0};
    std::atomic<bool> m_bRunReturned{false};
    // -1 until Run() has left its loop, then 1 if a second query still saw the request and 0 if it
    // did not.
    std::atomic<int> m_nSecondRequestCheck{-1};

protected:
    void Initialize() override { m_bInitialized = true; }
    void Run() override {
        // Reset on entry, so that after a restart a true value can come only from the latest run.
        m_bRunReturned = false;
        ++m_nRuns;
        // The query that answers true also uses up the request, which is why the loop ends on it
        // and the next query is expected to be false.
        while (!IsTerminationRequested()) {
            Sleep(0, 1);
        }
        m_nSecondRequestCheck = IsTerminationRequested() ? 1 : 0;
        // Set last: whoever sees it true also finds the result of the second query stored.
        m_bRunReturned = true;
    }
};

// Returns from Run() at once.
class COneShotThread : public CKedThread {
public:
    explicit COneShotThread(uint32_t nStackSize = 0) : CKedThread(nStackSize) {}
    ~COneShotThread() override { Terminate(); }
    std::atomic<int> m_nRuns{0};

protected:
    void Run() override { ++m_nRuns; }
};

// Only polls the state and does not terminate the thread, so the restart tests can call Start()
// straight after a run that nobody has ended with Terminate().
bool WaitFinished(const CKedThread& oThread) {
    return WaitUntil([&] { return oThread.GetState() == CKedThread::STATE_FINISHED; });
}

TEST(CKedThread, StartReturnsAfterInitializeAndThreadRuns) {
    CLoopThread oThread;
    EXPECT_EQ(CKedThread::STATE_CREATED, oThread.GetState());
    ASSERT_TRUE(oThread.Start());
    // Checked without waiting: Initialize() has to be complete when Start() returns. Run() may or
    // may not have begun by then, so two states are accepted below.
    EXPECT_TRUE(oThread.m_bInitialized);
    const int nState = oThread.GetState();
    EXPECT_TRUE(nState == CKedThread::STATE_STARTING || nState == CKedThread::STATE_RUNNING) << nState;
    EXPECT_TRUE(WaitUntil([&] { return oThread.IsRunning(); }));
}

TEST(CKedThread, StartWhileRunningIsRefused) {
    CLoopThread oThread;
    ASSERT_TRUE(oThread.Start());
    // Refused twice, first straight after the start, when the thread may not have reached Run(),
    // and again once it is known to be running.
    EXPECT_FALSE(oThread.Start());
    ASSERT_TRUE(WaitUntil([&] { return oThread.IsRunning(); }));
    EXPECT_FALSE(oThread.Start());
    EXPECT_TRUE(oThread.Terminate());
    EXPECT_EQ(1, oThread.m_nRuns);
}

TEST(CKedThread, TerminateReturnsOnlyAfterRunReturned) {
    CLoopThread oThread;
    ASSERT_TRUE(oThread.Start());
    // May come before the new thread has entered Run(). The request must survive until then,
    // because m_bRunReturned becomes true only at the end of Run().
    EXPECT_TRUE(oThread.Terminate());
    EXPECT_TRUE(oThread.m_bRunReturned);
    EXPECT_EQ(CKedThread::STATE_FINISHED, oThread.GetState());
}

TEST(CKedThread, TerminationRequestIsSeenOnce) {
    CLoopThread oThread;
    ASSERT_TRUE(oThread.Start());
    ASSERT_TRUE(oThread.Terminate());
    EXPECT_EQ(0, oThread.m_nSecondRequestCheck);
    // The join clears the request, so a stale one does not end the next run at once.
    EXPECT_FALSE(oThread.IsTerminationRequested());
}

TEST(CKedThread, TerminateNeverStartedDoesNothing) {
    CLoopThread oThread;
    // Ending a thread that was never started counts as success and leaves the state at created,
    // not finished.
    EXPECT_TRUE(oThread.Terminate());
    EXPECT_EQ(CKedThread::STATE_CREATED, oThread.GetState());
    EXPECT_EQ(0, oThread.m_nRuns);
}

TEST(CKedThread, RestartAfterRunReturnedCreatesNewThread) {
    COneShotThread oThread;
    ASSERT_TRUE(oThread.Start());
    ASSERT_TRUE(WaitFinished(oThread));
    ASSERT_TRUE(oThread.Start());
    ASSERT_TRUE(WaitFinished(oThread));
    EXPECT_EQ(2, oThread.m_nRuns);
}

TEST(CKedThread, RestartAfterTerminateWorks) {
    CLoopThread oThread;
    ASSERT_TRUE(oThread.Start());
    ASSERT_TRUE(oThread.Terminate());
    ASSERT_TRUE(oThread.Start());
    // The count shows that Run() was entered a second time; the state alone could not tell the
    // runs apart.
    EXPECT_TRUE(WaitUntil([&] { return oThread.m_nRuns == 2 && oThread.IsRunning(); }));
    EXPECT_TRUE(oThread.Terminate());
    EXPECT_TRUE(oThread.m_bRunReturned);
}

// Reads the Linux status file word by word until the size key, then takes the number after it,
// which is in KiB. Gives -1 if the file cannot be read or has no such key.
long VirtualMemoryKiB() {
    std::ifstream oStatus("/proc/self/status");
    std::string sKey;
    while (oStatus >> sKey) {
        if (sKey == "VmSize:") {
            long nKiB = 0;
            oStatus >> nKiB;
            return nKiB;
        }
    }
    return -1;
}

// Every restart used to leave the finished thread unjoined: its stack stayed mapped for good.
TEST(CKedThread, RestartsJoinThePreviousThread) {
    constexpr uint32_t kStackBytes = 16u * 1024u * 1024u;
    constexpr int kRestarts = 64;  // 1 GiB of stacks if none were joined
    COneShotThread oThread(kStackBytes);
    ASSERT_TRUE(oThread.Start());
    ASSERT_TRUE(WaitFinished(oThread));
    // Measured after one complete run, so the first stack and any one-time allocations are already
    // in the baseline.
    const long nBeforeKiB = VirtualMemoryKiB();
    for (int i = 0; i < kRestarts; ++i) {
        ASSERT_TRUE(oThread.Start());
        ASSERT_TRUE(WaitFinished(oThread));
    }
    const long nGrowthKiB = VirtualMemoryKiB() - nBeforeKiB;
    // The limit is 8 stacks, 131072 KiB, which leaves room for cached stacks. 64 unjoined ones
    // would add 1048576 KiB.
    EXPECT_LT(nGrowthKiB, 8L * 16L * 1024L) << "KiB of address space kept by finished threads";
    EXPECT_EQ(kRestarts + 1, oThread.m_nRuns);
}

// Joining itself would deadlock; the call is refused and the owner still ends the thread later.
class CSelfTerminatingThread : public CKedThread {
public:
    ~CSelfTerminatingThread() override { Terminate(); }
    std::atomic<int> m_nSelfResult{-1};

protected:
    // Stores 0 when the call is refused; -1 would mean that it never returned.
    void Run() override { m_nSelfResult = Terminate() ? 1 : 0; }
};

TEST(CKedThread, TerminateFromOwnThreadIsRefused) {
    CSelfTerminatingThread oThread;
    ASSERT_TRUE(oThread.Start());
    // Run() has to come to its normal end after the refusal, and the owner's Terminate() below
    // must still succeed.
    ASSERT_TRUE(WaitFinished(oThread));
    EXPECT_EQ(0, oThread.m_nSelfResult);
    EXPECT_TRUE(oThread.Terminate());
}

class CThrowingThread : public CKedThread {
public:
    ~CThrowingThread() override { Terminate(); }

protected:
    // An exception that leaves a thread's function ends the whole process in C++, so the base
    // class has to catch this one around Run().
    void Run() override { throw std::runtime_error("boom"); }
};

TEST(CKedThread, ExceptionInRunEndsThreadNotProcess) {
    CThrowingThread oThread;
    EXPECT_FALSE(oThread.EndedByException());
    ASSERT_TRUE(oThread.Start());
    ASSERT_TRUE(WaitFinished(oThread));
    // An ending by exception still counts as a successful termination; the flag is what tells the
    // two apart.
    EXPECT_TRUE(oThread.Terminate());
    EXPECT_TRUE(oThread.EndedByException());
}

// Records the thread's name and stack size as seen from inside.
class CIntrospectThread : public CKedThread {
public:
    explicit CIntrospectThread(uint32_t nStackSize = 0) : CKedThread(nStackSize) {}
    ~CIntrospectThread() override { Terminate(); }
    // Longer than the 16 bytes that Linux keeps for a thread name, so a cut name is not the work
    // of this buffer.
    char m_sName[32] = {};
    size_t m_nStackSize = 0;

protected:
    void Run() override {
        pthread_getname_np(pthread_self(), m_sName, sizeof(m_sName));
        pthread_attr_t sAttr;
        // On success the attributes own memory and must be destroyed. On failure the size stays 0,
        // which the stack size test would report.
        if (pthread_getattr_np(pthread_self(), &sAttr) == 0) {
            pthread_attr_getstacksize(&sAttr, &m_nStackSize);
            pthread_attr_destroy(&sAttr);
        }
    }
};

struct SNameCase {
    const char* m_sName;
    const char* m_sThreadName;
    const char* m_sExpected;
};

// Linux allows 15 characters plus the terminating zero. The 19-character name must therefore
// arrive as its first 15 and not be rejected as a whole.
const SNameCase kNameCases[] = {
    {"Short", "ked-reader", "ked-reader"},
    {"FifteenKept", "123456789012345", "123456789012345"},
    {"LongerCut", "1234567890123456789", "123456789012345"},
};

class CKedThreadNameTest : public ::testing::TestWithParam<SNameCase> {};

TEST_P(CKedThreadNameTest, NameIsSetInTheNewThread) {
    CIntrospectThread oThread;
    // Has to precede Start(), since Run() reads the name back as soon as it begins.
    oThread.SetThreadName(GetParam().m_sThreadName);
    ASSERT_TRUE(oThread.Start());
    ASSERT_TRUE(oThread.Terminate());  // joined: the members are now safe to read
    EXPECT_STREQ(GetParam().m_sExpected, oThread.m_sName);
}

INSTANTIATE_TEST_SUITE_P(Cases, CKedThreadNameTest, ::testing::ValuesIn(kNameCases), kedtest::SCaseName());

TEST(CKedThread, StackSizeIsApplied) {
    // Above the usual 8 MiB default; glibc may hand out a larger cached stack, never a smaller one.
    constexpr uint32_t kStackBytes = 12u * 1024u * 1024u;
    CIntrospectThread oThread(kStackBytes);
    ASSERT_TRUE(oThread.Start());
    ASSERT_TRUE(oThread.Terminate());
    EXPECT_GE(oThread.m_nStackSize, kStackBytes);
}

struct SSleepCase {
    const char* m_sName;
    long m_nSeconds;
    long m_nMilliseconds;
    long long m_nExpectedMs;
};

// Both parts add up: 1 s and 500 ms make 1500 ms. A total of -5 ms is expected to return without
// sleeping.
const SSleepCase kSleepCases[] = {
    {"MillisecondsOnly", 0, 40, 40},
    {"SecondsAndMilliseconds", 1, 500, 1500},
    {"NegativeTotalDoesNotSleep", 0, -5, 0},
};

class CKedThreadSleepTest : public ::testing::TestWithParam<SSleepCase> {};

TEST_P(CKedThreadSleepTest, SleepsTheTotal) {
    const SSleepCase& sCase = GetParam();
    const long long nStart = NowMs();
    CKedThread::Sleep(sCase.m_nSeconds, sCase.m_nMilliseconds);
    const long long nElapsed = NowMs() - nStart;
    EXPECT_GE(nElapsed, sCase.m_nExpectedMs);
    EXPECT_LT(nElapsed, sCase.m_nExpectedMs + 1000);
}

INSTANTIATE_TEST_SUITE_P(Cases, CKedThreadSleepTest, ::testing::ValuesIn(kSleepCases), kedtest::SCaseName());

// Turns a pair into one signed number, so that two times compare directly: -3 s and -250000000 ns
// give -3250000000. The cast comes before the multiplication, which would overflow where long has
// 32 bits.
long long ToNs(long nSeconds, long nNanoseconds) {
    return static_cast<long long>(nSeconds) * 1000000000LL + nNanoseconds;
}

struct SGetTimeCase {
    const char* m_sName;
    long m_nAddSeconds;
    long m_nAddNanoseconds;
};

const SGetTimeCase kGetTimeCases[] = {
    {"Nothing", 0, 0},
    {"CarryOneSecond", 0, 1500000000L},
    {"SecondsAndCarry", 2, 2999999000L},
    {"NegativeOffset", -3, -250000000L},
};

class CKedThreadGetTimeTest : public ::testing::TestWithParam<SGetTimeCase> {};

TEST_P(CKedThreadGetTimeTest, IsNowPlusOffsetNormalised) {
    const SGetTimeCase& sCase = GetParam();
    long nBeforeS = 0, nBeforeNs = 0, nS = 0, nNs = 0, nAfterS = 0, nAfterNs = 0;
    // The tested call sits between two plain readings, so its result less the offset must lie
    // between them. This holds as long as the clock is not set back meanwhile.
    CKedThread::GetTimeCurrent(nBeforeS, nBeforeNs);
    CKedThread::GetTime(nS, nNs, sCase.m_nAddSeconds, sCase.m_nAddNanoseconds);
    CKedThread::GetTimeCurrent(nAfterS, nAfterNs);
    const long long nOffset = ToNs(sCase.m_nAddSeconds, sCase.m_nAddNanoseconds);
    EXPECT_GE(ToNs(nS, nNs), ToNs(nBeforeS, nBeforeNs) + nOffset);
    EXPECT_LE(ToNs(nS, nNs), ToNs(nAfterS, nAfterNs) + nOffset);
    EXPECT_LT(nNs, 1000000000L);
    // A negative fraction is accepted, because a negative offset can leave one: 100 ms on the
    // clock less 250 ms may come out as -150 ms.
    EXPECT_GT(nNs, -1000000000L);
    EXPECT_EQ(0, nNs % 1000);  // whole microseconds of the clock plus a whole-microsecond offset
}

INSTANTIATE_TEST_SUITE_P(Cases, CKedThreadGetTimeTest, ::testing::ValuesIn(kGetTimeCases), kedtest::SCaseName());

TEST(CKedThread, GetTimeCarryExample) {
    // 1.5 s of nanoseconds on top of a clock reading: the integer second grows by one or two
    // (two when the clock's own fraction was at least half a second), the fraction stays below 1 s.
    long nNowS = 0, nNowNs = 0, nS = 0, nNs = 0;
    CKedThread::GetTimeCurrent(nNowS, nNowNs);
    CKedThread::GetTime(nS, nNs, 0, 1500000000L);
    // A fraction of 0.2 s gives 1.7 s and carries 1; 0.7 s gives 2.2 s and carries 2. One more is
    // allowed below, as the clock moves on between the two readings.
    const long nExpectedCarry = (nNowNs + 1500000000L) / 1000000000L;
    EXPECT_GE(nS - nNowS, nExpectedCarry);
    EXPECT_LE(nS - nNowS, nExpectedCarry + 1);
    EXPECT_GE(nNs, 0);
    EXPECT_LT(nNs, 1000000000L);
}

TEST(CKedThread, GetTimeCurrentHasMicrosecondResolutionInNanoseconds) {
    long nS = 0, nNs = 0;
    CKedThread::GetTimeCurrent(nS, nNs);
    // Holds for seconds counted from the Unix epoch; a clock that counts from system start would
    // be far below.
    EXPECT_GT(nS, 1600000000L);
    EXPECT_GE(nNs, 0);
    EXPECT_LT(nNs, 1000000000L);
    EXPECT_EQ(0, nNs % 1000);
}

}  // namespace
