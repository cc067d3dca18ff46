// The received-frame queue under kedlink's python-can interface: its bound and drop count, the
// descriptor that is readable exactly while a frame waits, the copy of a frame, the wake-up on
// close, order across threads, and frame times on the host's clock.
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "python/src/PyFrameQueue.h"
#include "tests/support/CaseName.h"

namespace {

// The zero timeout makes poll report the state of this instant without blocking. It takes nothing
// from the queue, so it can stand between a push and a pop without changing either.
bool Readable(const CPyFrameQueue& oQueue) {
    pollfd sPoll{oQueue.GetDescriptor(), POLLIN, 0};
    return poll(&sPoll, 1, 0) == 1;
}

// Seconds since 1970 as a double. At today's values, between 2^30 and 2^31, a double steps by
// about 0.24 microseconds, so comparisons finer than a microsecond mean little.
double HostNow() {
    timespec s{};
    clock_gettime(CLOCK_REALTIME, &s);
    return static_cast<double>(s.tv_sec) + static_cast<double>(s.tv_nsec) * 1e-9;
}

// The number serves as identifier and as payload, with no flags and a zero time. The data pointer
// refers to this call's own parameter, which is gone on return, so the queue must copy the bytes
// during Push.
void PushNumbered(CPyFrameQueue& oQueue, const uint32_t nNumber) {
    oQueue.Push(nNumber, reinterpret_cast<const char*>(&nNumber), sizeof(nNumber), 0, 0, 0);
}

// What is not kept must show up in the drop count. With capacity 2 and 5 pushes, frames 0 and 1
// stay, 2 to 4 are refused and GetDropped() gives 3.
struct SBoundCase {
    const char* m_sName;
    std::size_t m_nCapacity;
    uint32_t m_nPushed;
    uint32_t m_nKept;
};
const SBoundCase kBoundCases[] = {
    {"WithinCapacity", 4, 3, 3},
    {"ExactlyFull", 4, 4, 4},
    {"BeyondCapacityDropsTheNewest", 2, 5, 2},
    {"CapacityZeroHoldsOne", 0, 2, 1},
};

class CPyFrameQueueBoundTest : public ::testing::TestWithParam<SBoundCase> {};

// Frames are numbered from 0, so popping 0, 1, ... proves that a full queue refuses the new frame
// instead of overwriting an old one. The descriptor must stay readable after a refused push too,
// since older frames still wait.
TEST_P(CPyFrameQueueBoundTest, KeepsTheOldestAndCountsTheRest) {
    const SBoundCase& s = GetParam();
    CPyFrameQueue oQueue(s.m_nCapacity);
    EXPECT_FALSE(Readable(oQueue));
    for (uint32_t n = 0; n < s.m_nPushed; ++n) {
        PushNumbered(oQueue, n);
        EXPECT_TRUE(Readable(oQueue)) << "after push " << n;
    }
    EXPECT_EQ(s.m_nPushed - s.m_nKept, oQueue.GetDropped());
    SPyFrame sFrame;
    for (uint32_t n = 0; n < s.m_nKept; ++n) {
        ASSERT_TRUE(Readable(oQueue)) << "before pop " << n;
        ASSERT_TRUE(oQueue.Pop(sFrame));
        EXPECT_EQ(n, sFrame.m_nId);
    }
    EXPECT_FALSE(oQueue.Pop(sFrame));
    EXPECT_FALSE(Readable(oQueue)) << "an empty queue must not wake asyncio";
}

INSTANTIATE_TEST_SUITE_P(Bounds, CPyFrameQueueBoundTest, ::testing::ValuesIn(kBoundCases), kedtest::SCaseName());

struct SCopyCase {
    const char* m_sName;
    int m_nLength;
    int m_nFlags;
    uint8_t m_nExpectedLength;
};
// Lengths outside 0 to 64 are clamped, not rejected: 70 arrives as 64 bytes and -5 as an empty
// frame.
const SCopyCase kCopyCases[] = {
    {"Empty", 0, 0, 0},
    {"Classic", 8, 0x01, 8},
    {"RemoteFlagKept", 3, 0x02, 3},
    {"LongestIndication", 64, 0, 64},
    {"BeyondTheSlotCut", 70, 0, 64},
    {"NegativeLengthEmpty", -5, 0, 0},
};

class CPyFrameQueueCopyTest : public ::testing::TestWithParam<SCopyCase> {};

TEST_P(CPyFrameQueueCopyTest, CopiesIdentifierFlagsAndData) {
    const SCopyCase& s = GetParam();
    // 80 bytes cover the longest length pushed, 70, so even that case describes memory that
    // exists. The pattern runs from 0xA0 to 0xEF without a zero, so it differs everywhere from the
    // buffer once that is cleared.
    std::vector<char> acData(80);
    for (std::size_t i = 0; i < acData.size(); ++i) {
        acData[i] = static_cast<char>(0xA0 + i);
    }
    CPyFrameQueue oQueue(4);
    oQueue.Push(0x18FF0001, acData.data(), s.m_nLength, s.m_nFlags, 0, 0);
    acData.assign(acData.size(), 0);  // the queue holds its own copy
    SPyFrame sFrame;
    ASSERT_TRUE(oQueue.Pop(sFrame));
    EXPECT_EQ(0x18FF0001u, sFrame.m_nId);
    EXPECT_EQ(s.m_nFlags, sFrame.m_nFlags);
    ASSERT_EQ(s.m_nExpectedLength, sFrame.m_nLength);
    for (std::size_t i = 0; i < sFrame.m_nLength; ++i) {
        EXPECT_EQ(static_cast<uint8_t>(0xA0 + i), sFrame.m_anData[i]) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, CPyFrameQueueCopyTest, ::testing::ValuesIn(kCopyCases), kedtest::SCaseName());

TEST(CPyFrameQueueTest, CloseWakesAWaiterAndDropsLaterFrames) {
    CPyFrameQueue oQueue(4);
    CPyFrameQueue::EWait eWoken = CPyFrameQueue::eTimeout;
    // The close may come before or after the thread enters Wait; the result must be eClosed either
    // way. The value is read only after the join, which orders the two threads.
    std::thread oWaiter([&] { eWoken = oQueue.Wait(-1); });
    oQueue.Close();
    oWaiter.join();
    EXPECT_EQ(CPyFrameQueue::eClosed, eWoken);
    PushNumbered(oQueue, 1);
    EXPECT_EQ(1u, oQueue.GetDropped());
    EXPECT_TRUE(Readable(oQueue)) << "a closed queue keeps its waiters awake";
    EXPECT_EQ(CPyFrameQueue::eClosed, oQueue.Wait(0));
}

TEST(CPyFrameQueueTest, FramesFromAnotherThreadArriveInOrder) {
    constexpr uint32_t kFrames = 100000;
    // Room for all frames at once: however far the reader lags, nothing may be dropped, so a gap
    // in the numbers is an error of the queue.
    CPyFrameQueue oQueue(kFrames);
    std::thread oPusher([&] {
        for (uint32_t n = 0; n < kFrames; ++n) {
            PushNumbered(oQueue, n);
        }
    });
    uint32_t nNext = 0;
    while (nNext < kFrames) {
        SPyFrame sFrame;
        if (oQueue.Pop(sFrame)) {
            ASSERT_EQ(nNext, sFrame.m_nId);
            ++nNext;
        } else {
            // Waiting comes only after a failed Pop, and a push between the two must still end the
            // wait with eReady.
            ASSERT_EQ(CPyFrameQueue::eReady, oQueue.Wait(20000)) << "after frame " << nNext;
        }
    }
    oPusher.join();
    EXPECT_EQ(0u, oQueue.GetDropped());
}

// A gateway clock set anywhere: each frame's time lies between its push and its pop on the host's
// clock, whether it carries the gateway's stamp (flags bit 2) or not.
class CPyFrameQueueClockTest : public ::testing::TestWithParam<double> {};

TEST_P(CPyFrameQueueClockTest, FrameTimesAreOnTheHostClock) {
    CPyFrameQueue oQueue(4);
    for (int nFrame = 0; nFrame < 20; ++nFrame) {
        // Even frames carry the gateway's stamp and odd ones do not, so both ways to a time
        // alternate on one queue.
        const int nFlags = nFrame % 2 == 0 ? 0x04 : 0;
        const double dBefore = HostNow();
        const double dGateway = dBefore + GetParam();
        const auto nSeconds = static_cast<int>(dGateway);
        const auto nMicroseconds = static_cast<int>((dGateway - nSeconds) * 1e6);
        oQueue.Push(1, nullptr, 0, nFlags, nSeconds, nMicroseconds);
        SPyFrame sFrame;
        ASSERT_TRUE(oQueue.Pop(sFrame));
        const double dAfter = HostNow();
        // Cutting the stamp to whole microseconds can put it up to one microsecond before the
        // push, hence the tolerance on this side alone.
        EXPECT_LE(dBefore - 1e-6, sFrame.m_dTimestamp) << "frame " << nFrame;
        EXPECT_GE(dAfter, sFrame.m_dTimestamp) << "frame " << nFrame;
    }
}

// Offsets of the gateway's clock in seconds: equal, about 11.6 days behind, an hour ahead and a
// millisecond ahead.
INSTANTIATE_TEST_SUITE_P(GatewayClocks, CPyFrameQueueClockTest, ::testing::Values(0.0, -1e6, 3600.0, 1e-3),
                         [](const auto& oInfo) { return "Case" + std::to_string(oInfo.index); });

}  // namespace
