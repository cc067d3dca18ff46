// A simulated CAN port in loop-back mode, driven by the library's own TCP connection as a host.
#include "tools/gateway-sim/SimPort.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/TelegramBytes.h"
#include "transport/KedIPConnection.h"

namespace {

using kedsim::ByteVector;
using kedtest::MakeTelegram;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(5);

// A host link that records what arrives.
class CHostLink : public CKedIPConnection {
public:
    ~CHostLink() override { StopConnection(); }

    void ConnectInd(bool bConnected) override {
        std::lock_guard<std::mutex> oLock(m_oMutex);
        if (!bConnected)
            ++m_nDowns;
        m_oCv.notify_all();
    }
    void DataInd(const unsigned char* pData, uint16_t nLength) override {
        std::lock_guard<std::mutex> oLock(m_oMutex);
        m_aoReceived.emplace_back(pData, pData + nLength);
        m_oCv.notify_all();
    }
    // The next received telegram, or an empty vector after the deadline.
    ByteVector Next(std::chrono::milliseconds nTimeout = std::chrono::duration_cast<milliseconds>(kDeadline)) {
        std::unique_lock<std::mutex> oLock(m_oMutex);
        if (!m_oCv.wait_for(oLock, nTimeout, [this] { return !m_aoReceived.empty(); }))
            return {};
        ByteVector ao = std::move(m_aoReceived.front());
        m_aoReceived.pop_front();
        return ao;
    }
    bool WaitDown(std::chrono::milliseconds nTimeout) {
        std::unique_lock<std::mutex> oLock(m_oMutex);
        return m_oCv.wait_for(oLock, nTimeout, [this] { return m_nDowns > 0; });
    }
    int Send(const ByteVector& ao) { return DataReq(ao.data(), static_cast<uint16_t>(ao.size()), 1000); }

private:
    std::mutex m_oMutex;  // guards the two below
    std::condition_variable m_oCv;
    std::deque<ByteVector> m_aoReceived;
    int m_nDowns = 0;
};

// A loopback address of this test's own: several test runs (of other worktrees too) may serve
// port 5001 at the same time, each on its own 127.x.y.z.
std::string TestAddress(unsigned int nAttempt) {
    const ::testing::TestInfo* const pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
    const size_t nHash = std::hash<std::string>()(std::string(pInfo->test_suite_name()) + "." + pInfo->name() + "." +
                                                  std::to_string(getpid()) + "." + std::to_string(nAttempt));
    return "127." + std::to_string((nHash >> 16) % 100 + 100) + "." + std::to_string((nHash >> 8) % 250 + 1) + "." +
           std::to_string(nHash % 250 + 1);
}

class CSimPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sConfig.m_nMaxConnections = 1;
        std::string sError;
        for (unsigned int nAttempt = 0; nAttempt < 10; ++nAttempt) {
            m_sConfig.m_sAddress = TestAddress(nAttempt);
            m_poPort = std::make_unique<kedsim::CSimPort>(m_sConfig);
            if (m_poPort->Start(sError))
                return;
        }
        FAIL() << sError;
    }
    int Connect(CHostLink& oLink) {
        return oLink.ConnectReq(m_sConfig.m_sAddress, m_poPort->TcpPort(), 2000, m_sConfig.m_nDeviceType,
                                CKedIPBase::PROTOCOL_TCP, "", true);
    }
    // A link that has just ended on the host side still counts on the simulator's until it sees
    // the close: connects are refused (7) for that moment, so they are tried again until the
    // deadline. Returns the last attempt's code.
    int ConnectOnceTheEndedLinkIsGone(CHostLink& oLink) {
        int nCode = 0;
        for (const auto tEnd = steady_clock::now() + kDeadline; steady_clock::now() < tEnd;) {
            nCode = Connect(oLink);
            if (nCode != 7)
                break;
        }
        return nCode;
    }
    kedsim::SPortConfig m_sConfig;
    std::unique_ptr<kedsim::CSimPort> m_poPort;
};

TEST_F(CSimPortTest, HostConnectsAndGetsItsWrittenFramesBack) {
    CHostLink oHost;
    ASSERT_EQ(1, Connect(oHost));
    ASSERT_EQ(1, oHost.Send(MakeTelegram(0x0203, 2, {0x23, 0x01, 0x00, 0x00, 0x01, 0xAA, 0xBB})));
    EXPECT_EQ((ByteVector{0x0C, 0x00, 0x03, 0x02, 0x00, 0x00, 0x23, 0x01, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0x33}),
              oHost.Next());
    // A restart request with message id 2 is confirmed with result 0.
    ASSERT_EQ(1, oHost.Send({0x05, 0x00, 0x0C, 0x02, 0x02, 0x00, 0x0C}));
    EXPECT_EQ((ByteVector{0x06, 0x00, 0x0C, 0x82, 0x02, 0x00, 0x00, 0x8C}), oHost.Next());
    EXPECT_EQ(1, oHost.DisconnectReq(1000));
}

struct SRefuseCase {
    const char* m_sName;
    uint8_t m_nResult;
    int m_nExpectedCode;  // of ConnectReq
};
const SRefuseCase kRefusals[] = {{"LimitReached", 0x01, 7}, {"Refused", 0xFF, 3}};

class CSimPortRefuseTest : public CSimPortTest, public ::testing::WithParamInterface<SRefuseCase> {};

TEST_P(CSimPortRefuseTest, ConnectReqReportsTheResult) {
    m_poPort->Model().SetConnectResult(GetParam().m_nResult);
    CHostLink oHost;
    EXPECT_EQ(GetParam().m_nExpectedCode, Connect(oHost));
    m_poPort->Model().SetConnectResult(0);
    CHostLink oSecond;
    EXPECT_EQ(1, ConnectOnceTheEndedLinkIsGone(oSecond));
}

INSTANTIATE_TEST_SUITE_P(Results, CSimPortRefuseTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& oInfo) { return std::string(oInfo.param.m_sName); });

TEST_F(CSimPortTest, SecondHostBeyondTheLimitIsRefusedUntilTheFirstLeaves) {
    CHostLink oFirst;
    ASSERT_EQ(1, Connect(oFirst));
    CHostLink oSecond;
    EXPECT_EQ(7, Connect(oSecond));
    EXPECT_EQ(1, oFirst.DisconnectReq(1000));
    CHostLink oThird;
    EXPECT_EQ(1, ConnectOnceTheEndedLinkIsGone(oThird));
}

TEST_F(CSimPortTest, UnansweredAliveRequestsLetTheHostDeclareTheLinkDead) {
    m_poPort->Model().SetNoAlive(true);
    CHostLink oHost;
    ASSERT_EQ(1, Connect(oHost));
    ASSERT_EQ(1, oHost.SetAlive(200));  // ticks of 50 ms: dead after five silent ticks
    EXPECT_TRUE(oHost.WaitDown(std::chrono::duration_cast<milliseconds>(kDeadline)));
}

TEST_F(CSimPortTest, AnsweredAliveRequestsKeepAQuietLinkUp) {
    CHostLink oHost;
    ASSERT_EQ(1, Connect(oHost));
    ASSERT_EQ(1, oHost.SetAlive(200));
    // Ten dead-link periods without other traffic.
    EXPECT_FALSE(oHost.WaitDown(milliseconds(2500)));
    EXPECT_EQ(CKedIPBase::STATE_CONNECTED, oHost.GetState());
}

TEST_F(CSimPortTest, LinkDroppedAfterItsNthTelegram) {
    kedsim::SLinkFaults sFaults;
    sFaults.m_nDropAfter = 3;  // connect request and two commands
    m_poPort->SetLinkFaults(sFaults);
    CHostLink oHost;
    ASSERT_EQ(1, Connect(oHost));
    ASSERT_EQ(1, oHost.Send(MakeTelegram(0x0208, 2)));
    EXPECT_FALSE(oHost.Next().empty());
    EXPECT_FALSE(oHost.WaitDown(milliseconds(200)));
    ASSERT_EQ(1, oHost.Send(MakeTelegram(0x0208, 3)));
    EXPECT_FALSE(oHost.Next().empty());
    EXPECT_TRUE(oHost.WaitDown(std::chrono::duration_cast<milliseconds>(kDeadline)));
}

TEST_F(CSimPortTest, ConfirmationsHeldBackByTheDelay) {
    kedsim::SLinkFaults sFaults;
    sFaults.m_nDelayMs = 300;
    CHostLink oHost;
    ASSERT_EQ(1, Connect(oHost));
    m_poPort->SetLinkFaults(sFaults);
    const auto tStart = steady_clock::now();
    ASSERT_EQ(1, oHost.Send(MakeTelegram(0x0208, 2)));
    EXPECT_FALSE(oHost.Next().empty());
    EXPECT_GE(steady_clock::now() - tStart, milliseconds(300));
}

TEST_F(CSimPortTest, DropAndMalformedOnCommand) {
    CHostLink oHost;
    ASSERT_EQ(1, Connect(oHost));
    EXPECT_EQ(1, m_poPort->SendMalformed(true));
    const ByteVector ao = oHost.Next();
    ASSERT_GE(ao.size(), 7u);
    EXPECT_NE(kedtest::TelegramCheckByte(ao), ao.back());
    EXPECT_EQ(1, m_poPort->DropAllLinks());
    EXPECT_TRUE(oHost.WaitDown(std::chrono::duration_cast<milliseconds>(kDeadline)));
}

TEST_F(CSimPortTest, InjectedFrameCarriesTheTimeStampWhenOn) {
    CHostLink oHost;
    ASSERT_EQ(1, Connect(oHost));
    ASSERT_EQ(1, oHost.Send(MakeTelegram(0x0207, 2, {0x00, 0x40, 0x42, 0x0F, 0x00, 0x00, 0x00, 0x01})));
    const ByteVector aoCnf = oHost.Next();
    ASSERT_EQ(8u, aoCnf.size());
    EXPECT_EQ(0x00, aoCnf[6]);
    kedsim::SCanFrame sFrame;
    sFrame.m_nId = 0x18FF0001;
    sFrame.m_nFlags = kedsim::kFlagExtended;
    sFrame.m_aoData = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(1, m_poPort->InjectFrame(sFrame));
    const ByteVector aoInd = oHost.Next();
    ASSERT_EQ(7u + 21u, aoInd.size());
    EXPECT_EQ((ByteVector{0x03, 0x02, 0x00, 0x00, 0x01, 0x00, 0xFF, 0x18, 0x05}),
              ByteVector(aoInd.begin() + 2, aoInd.begin() + 11));
}

// An aWire port: its own TCP port and connection prefix, indications after the confirmation.
class CSimAWirePortTest : public CSimPortTest {
protected:
    CSimAWirePortTest() { m_sConfig.m_nDeviceType = kedsim::kDeviceTypeAWire; }
};

TEST_F(CSimAWirePortTest, BlockWriteConfirmedThenReportedDone) {
    EXPECT_EQ(5013, m_poPort->TcpPort());
    CHostLink oHost;
    ASSERT_EQ(1, Connect(oHost));
    // WriteBlock, message id 2: offset 0x1000, 4 bytes.
    ASSERT_EQ(1, oHost.Send(MakeTelegram(0x0EE0, 2, {0x00, 0x10, 0x00, 0x00, 0x04, 0x00, 0x11, 0x22, 0x33, 0x44})));
    EXPECT_EQ((ByteVector{0x06, 0x00, 0xE0, 0x8E, 0x02, 0x00, 0x00, 0x6C}), oHost.Next());
    // Write status indication: block 2, done, 4 bytes.
    EXPECT_EQ((ByteVector{0x0A, 0x00, 0xE1, 0x0E, 0x00, 0x00, 0x02, 0x00, 0x00, 0x04, 0x00, 0xE9}), oHost.Next());
    // A second host beyond the limit of 1 is refused by the aWire port's own connect answer.
    CHostLink oSecond;
    EXPECT_EQ(7, Connect(oSecond));
    EXPECT_EQ(1, oHost.DisconnectReq(1000));
}

}  // namespace
