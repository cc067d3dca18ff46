// The CAN port under kedlink's python-can interface, without Python, against the simulator (so
// that the sanitizer builds see its threads): frames both ways through the loop-back gateway, the
// supervisor's reconnections while frames flow, a shutdown that wakes a waiting thread, and the
// open of a gateway nobody serves; and against a scripted gateway, answers too short for what they
// were asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "protocol/KedLinkErrors.h"
#include "protocol/KedLinkStates.h"
#include "python/src/PyCanBus.h"
#include "python/src/PyError.h"
#include "tests/e2e/GatewaySim.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TelegramBytes.h"

namespace {

using Clock = std::chrono::steady_clock;
using kedtest::Bytes;
using kedtest::CScriptedPeer;

// Generous: only a failing test waits this long (a TSan build on a loaded machine is slow).
constexpr int kDeadlineMs = 20000;

SPyCanSettings LoopBackSettings(const std::string& sAddress) {
    SPyCanSettings s;
    s.m_sAddress = sAddress;
    s.m_nTimeoutMs = 5000;
    s.m_nKeepAliveS = 1;
    s.m_onBitrate = 250000;
    return s;
}

// The next frame within the deadline; false when none came.
bool NextFrame(CPyCanBus& oBus, SPyFrame& sFrame) {
    const auto tDeadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (!oBus.Queue().Pop(sFrame)) {
        if (Clock::now() > tDeadline || oBus.Queue().Wait(kDeadlineMs) == CPyFrameQueue::eClosed) {
            return false;
        }
    }
    return true;
}

class CPyCanBusTest : public ::testing::Test {
protected:
    kede2e::CGatewaySim m_oSim;
};

TEST_F(CPyCanBusTest, FramesSentComeBackWithTheirFields) {
    ASSERT_TRUE(m_oSim.Start({}, {"-"}));
    CPyCanBus oBus(LoopBackSettings(m_oSim.Address()));
    EXPECT_EQ(250000u, oBus.ReadGlobals().m_nBitrate);
    const char acData[] = {0x11, 0x22, 0x33};
    oBus.Send(0x1ABCDEF0, 0x01, acData, 3, 1000);
    oBus.Send(0x7FF, 0x02, acData, 2, -1);
    SPyFrame sFrame;
    ASSERT_TRUE(NextFrame(oBus, sFrame));
    EXPECT_EQ(0x1ABCDEF0u, sFrame.m_nId);
    EXPECT_EQ(0x01, sFrame.m_nFlags);
    ASSERT_EQ(3, sFrame.m_nLength);
    EXPECT_EQ(0x33, sFrame.m_anData[2]);
    ASSERT_TRUE(NextFrame(oBus, sFrame));
    EXPECT_EQ(0x7FFu, sFrame.m_nId);
    EXPECT_EQ(0x02, sFrame.m_nFlags);
    EXPECT_EQ(2, sFrame.m_nLength);
}

// The simulator closes every link after its 40th telegram: the supervisor opens the port again
// and again while one thread sends and another takes the frames that come back.
TEST_F(CPyCanBusTest, ReconnectsWhileFramesFlow) {
    ASSERT_TRUE(m_oSim.Start({}, {"-", "--drop-after=40"}));
    CPyCanBus oBus(LoopBackSettings(m_oSim.Address()));
    std::atomic<bool> bStop{false};
    std::atomic<unsigned long long> nReceived{0};
    std::thread oSender([&] {
        const char acData[] = {1, 2, 3, 4};
        while (!bStop.load()) {
            try {
                oBus.Send(0x123, 0, acData, sizeof(acData), 200);
            } catch (const CPyKedError&) {
                std::this_thread::yield();  // the link is down until the supervisor reopens it
            }
        }
    });
    std::thread oTaker([&] {
        SPyFrame sFrame;
        while (oBus.Queue().Wait(-1) != CPyFrameQueue::eClosed) {
            while (oBus.Queue().Pop(sFrame)) {
                ++nReceived;
            }
        }
    });
    const auto tDeadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (oBus.GetReconnects() < 3 && Clock::now() < tDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bStop = true;
    oSender.join();
    oBus.Shutdown();
    oTaker.join();
    EXPECT_GE(oBus.GetReconnects(), 3u);
    EXPECT_GT(nReceived.load(), 0u);
    EXPECT_EQ(static_cast<int>(KEDLINK_STATE_DISCONNECTED), oBus.GetConnectState());
}

TEST_F(CPyCanBusTest, ShutdownWakesAWaitingThreadAndRefusesSends) {
    ASSERT_TRUE(m_oSim.Start({}, {"-"}));
    CPyCanBus oBus(LoopBackSettings(m_oSim.Address()));
    CPyFrameQueue::EWait eWoken = CPyFrameQueue::eTimeout;
    std::thread oWaiter([&] { eWoken = oBus.Queue().Wait(-1); });
    oBus.Shutdown();
    oWaiter.join();
    EXPECT_EQ(CPyFrameQueue::eClosed, eWoken);
    try {
        oBus.Send(0x1, 0, nullptr, 0, -1);
        FAIL() << "a send after the shutdown went through";
    } catch (const CPyKedError& oError) {
        EXPECT_EQ(KEDLINK_ERR_NOT_CONNECTED, oError.Code());
    }
    oBus.Shutdown();
}

TEST_F(CPyCanBusTest, AnAddressNobodyServesFailsTheOpen) {
    std::random_device oRandom;
    SPyCanSettings s =
        LoopBackSettings("127.201." + std::to_string(oRandom() % 250 + 1) + "." + std::to_string(oRandom() % 250 + 1));
    try {
        CPyCanBus oBus(s);
        FAIL() << "the open succeeded";
    } catch (const CPyKedError& oError) {
        EXPECT_EQ(CPyKedError::eOpening, oError.Context());
        EXPECT_NE(KEDLINK_OK, oError.Code());
    }
}

// A gateway that confirms the settings and the clock with their result byte alone: nothing of them
// is made up, and the settings a configure() leaves out are not taken from such an answer.
TEST(CPyCanBusShortAnswerTest, SettingsAndClockNotSentAreNeverMadeUp) {
    const std::unique_ptr<CScriptedPeer> poPeer = kedtest::StartPeerOnOwnAddress(5001);
    ASSERT_NE(nullptr, poPeer);
    poPeer->SetHandler([](const Bytes& aoTelegram) {
        std::vector<Bytes> aoReplies = CScriptedPeer::AnswerConnectionProtocol(aoTelegram);
        if (aoReplies.empty() && (kedtest::TelegramCode(aoTelegram) & 0x8000) == 0) {
            aoReplies.push_back(kedtest::MakeConfirmation(aoTelegram, {0x00}));
        }
        return aoReplies;
    });
    SPyCanSettings s;
    s.m_sAddress = poPeer->Address();
    s.m_nTimeoutMs = 5000;
    CPyCanBus oBus(s);
    const auto ExpectShortAnswer = [](const auto& oCall) {
        try {
            oCall();
            ADD_FAILURE() << "an answer without its fields passed";
        } catch (const CPyKedError& oError) {
            EXPECT_EQ(KEDLINK_ERR_CONFIRMATION_INVALID | 0x200, oError.Code());
        }
    };
    ExpectShortAnswer([&] { oBus.ReadGlobals(); });
    ExpectShortAnswer([&] { oBus.GetGatewayTime(); });
    ExpectShortAnswer([&] { oBus.Configure(std::nullopt, std::nullopt, true, std::nullopt, std::nullopt); });
    EXPECT_TRUE(poPeer->ReceivedWithCode(0x0207).empty()) << "settings were set from an answer without them";
}

}  // namespace
