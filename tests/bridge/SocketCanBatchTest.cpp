// The adapter's batched write with a scripted sendmmsg in place of the system's (this executable
// compiles the adapter with KED_SOCKETCAN_SENDMMSG): partial sends and frames refused in the
// middle of a batch, which no bus produces on demand. The socket itself is a real one on the
// virtual CAN (or kernel vcan), so that can_init and can_start run as they do in the bridge.
#include "bridge/socket_can.h"

#include "tests/support/CaseName.h"
#include "tests/support/VirtualCanHub.h"

#include <gtest/gtest.h>

#include <linux/can.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

// What the scripted sendmmsg does on each call, in order: n > 0 takes up to n messages, 0 takes
// all it is given, -e refuses with errno e. A call beyond the script takes all. Every message it
// takes is recorded by its can_id, as it would have gone on the bus.
namespace {
std::vector<int> g_anScript;
size_t g_nNextStep = 0;
std::vector<canid_t> g_anWritten;
}  // namespace

int kedtest_scripted_sendmmsg(int /*nFd*/, mmsghdr* psMessages, unsigned int nCount, int /*nFlags*/) {
    const int nStep = g_nNextStep < g_anScript.size() ? g_anScript[g_nNextStep] : 0;
    ++g_nNextStep;
    if (nStep < 0) {
        errno = -nStep;
        return -1;
    }
    const unsigned int nTaken =
        nStep == 0 || static_cast<unsigned int>(nStep) > nCount ? nCount : static_cast<unsigned int>(nStep);
    for (unsigned int i = 0; i < nTaken; ++i) {
        can_frame sFrame{};
        std::memcpy(&sFrame, psMessages[i].msg_hdr.msg_iov[0].iov_base, sizeof(sFrame));
        g_anWritten.push_back(sFrame.can_id);
        psMessages[i].msg_len = sizeof(sFrame);
    }
    return static_cast<int>(nTaken);
}

namespace {

constexpr const char* kInterface = "kedbat0";
constexpr int kOk = 0;
constexpr int kBusy = -20;       // SocketCAN: USR - transmitter busy
constexpr int kParameter = -93;  // SocketCAN: USR - illegal parameter

struct SBatchCase {
    const char* m_sName;
    std::vector<uint8_t> m_anDlcs;  // one frame each, identifiers 1, 2, 3, ...
    std::vector<int> m_anScript;
    std::vector<int> m_anResults;
    std::vector<canid_t> m_anWritten;
    bool m_bTxErrorAfter;
};

const SBatchCase kCases[] = {
    {"OneCallTakesThemAll", {8, 8, 8, 8, 8}, {}, {kOk, kOk, kOk, kOk, kOk}, {1, 2, 3, 4, 5}, false},
    {"PartialSendGoesOnWithTheRest", {8, 8, 8, 8, 8}, {2, 1, 0}, {kOk, kOk, kOk, kOk, kOk}, {1, 2, 3, 4, 5}, false},
    {"FrameRefusedInTheMiddleIsLostAlone",
     {8, 8, 8, 8, 8},
     {2, -EAGAIN, 0},
     {kOk, kOk, kBusy, kOk, kOk},
     {1, 2, 4, 5},
     false},
    {"FrameRefusedAtTheEndLeavesTheErrorBit", {1, 2, 3}, {2, -ENOBUFS}, {kOk, kOk, kBusy}, {1, 2}, true},
    {"EveryFrameRefused", {0, 0}, {-ENOBUFS, -EAGAIN}, {kBusy, kBusy}, {}, true},
    {"DlcAboveEightIsRefusedAndNotWritten", {8, 9, 0}, {}, {kOk, kParameter, kOk}, {1, 3}, false},
};

void PrintTo(const SBatchCase& sCase, std::ostream* poStream) { *poStream << sCase.m_sName; }

class CSocketCanBatchTest : public ::testing::TestWithParam<SBatchCase> {
protected:
    void SetUp() override {
        KED_VCAN_START_OR_SKIP(m_oVcan);
        ASSERT_TRUE(m_oVcan.UseInThisProcess()) << m_oVcan.Error();
        const _can_param_t sParams{kInterface, PF_CAN, SOCK_RAW, CAN_RAW};
        ASSERT_EQ(0, can_init(-1, &sParams)) << std::strerror(errno);
        g_anScript.clear();
        g_nNextStep = 0;
        g_anWritten.clear();
    }
    void TearDown() override { can_exit(); }

    // Frames with identifiers 1, 2, ... and the given lengths, their time stamps set to a value
    // the adapter never writes.
    static std::vector<_can_msg_t> Frames(const std::vector<uint8_t>& anDlcs) {
        std::vector<_can_msg_t> asMsgs(anDlcs.size());
        for (size_t i = 0; i < anDlcs.size(); ++i) {
            asMsgs[i].id = static_cast<uint32_t>(i + 1);
            asMsgs[i].dlc = anDlcs[i];
            asMsgs[i].timestamp = timeval{7, 7};
        }
        return asMsgs;
    }

    kedtest::CVirtualCanHub m_oVcan{{kInterface}};
};

TEST_P(CSocketCanBatchTest, EachFrameComesOffAsASingleWriteWould) {
    const SBatchCase& sCase = GetParam();
    ASSERT_EQ(0, can_start(-1));
    g_anScript = sCase.m_anScript;
    std::vector<_can_msg_t> asMsgs = Frames(sCase.m_anDlcs);
    std::vector<int> anResults(asMsgs.size(), 1);
    const int nWritten = can_transmit_batch(asMsgs.data(), static_cast<int>(asMsgs.size()), anResults.data());
    EXPECT_EQ(sCase.m_anResults, anResults);
    EXPECT_EQ(sCase.m_anWritten, g_anWritten);
    EXPECT_EQ(static_cast<int>(sCase.m_anWritten.size()), nWritten);
    EXPECT_EQ(sCase.m_bTxErrorAfter, (can_get_state() & SOCKETCAN_STATE_TX_ERROR) != 0);
    // A written frame gets the time stamp can_transmit gives (nothing read yet: 0); a refused one
    // keeps its own.
    for (size_t i = 0; i < asMsgs.size(); ++i) {
        const long nExpected = anResults[i] == kOk ? 0 : 7;
        EXPECT_EQ(nExpected, asMsgs[i].timestamp.tv_sec) << "frame " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CSocketCanBatchTest, ::testing::ValuesIn(kCases), kedtest::SCaseName());

// Frames beyond one system call's worth leave in their order, over as many calls as it takes.
TEST_F(CSocketCanBatchTest, ManyFramesLeaveInOrder) {
    ASSERT_EQ(0, can_start(-1));
    g_anScript = {100, 7};
    std::vector<_can_msg_t> asMsgs = Frames(std::vector<uint8_t>(1000, 8));
    std::vector<int> anResults(asMsgs.size(), 1);
    EXPECT_EQ(1000, can_transmit_batch(asMsgs.data(), 1000, anResults.data()));
    EXPECT_EQ(std::vector<int>(1000, kOk), anResults);
    ASSERT_EQ(1000u, g_anWritten.size());
    for (size_t i = 0; i < g_anWritten.size(); ++i) {
        ASSERT_EQ(i + 1, g_anWritten[i]);
    }
}

// Refusals that concern the whole adapter come back for every frame, as can_transmit gives them.
TEST_F(CSocketCanBatchTest, AdapterNotReadyRefusesEveryFrame) {
    std::vector<_can_msg_t> asMsgs = Frames({1, 2});
    std::vector<int> anResults(2, 1);
    EXPECT_EQ(0, can_transmit_batch(asMsgs.data(), 2, anResults.data()));
    EXPECT_EQ((std::vector<int>{-9, -9}), anResults);  // not started
    EXPECT_EQ(0, can_transmit_batch(nullptr, 2, anResults.data()));
    EXPECT_EQ((std::vector<int>{-9, -9}), anResults);  // the state is checked before the records
    ASSERT_EQ(0, can_start(-1));
    EXPECT_EQ(0, can_transmit_batch(nullptr, 2, anResults.data()));
    EXPECT_EQ((std::vector<int>{-94, -94}), anResults);
    EXPECT_EQ(-94, can_transmit_batch(asMsgs.data(), 2, nullptr));
    can_exit();
    EXPECT_EQ(0, can_transmit_batch(asMsgs.data(), 2, anResults.data()));
    EXPECT_EQ((std::vector<int>{-95, -95}), anResults);
    EXPECT_TRUE(g_anWritten.empty());
}

}  // namespace
