// A simulated CAN port in loop-back mode, driven by the library's own TCP connection as a host.
#include "tools/gateway-sim/SimPort.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CaseName.h"
#include "tests/support/TelegramBytes.h"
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

INSTANTIATE_TEST_SUITE_P(Results, CSimPortRefuseTest, ::testing::ValuesIn(kRefusals), kedtest::SCaseName());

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

// A host that sees the port's bytes as they come, telegrams or not: a plain TCP socket.
class CRawHost {
public:
    CRawHost(const std::string& sAddress, uint16_t nPort) : m_nFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in sAddr{};
        sAddr.sin_family = AF_INET;
        sAddr.sin_port = htons(nPort);
        ::inet_pton(AF_INET, sAddress.c_str(), &sAddr.sin_addr);
        m_bConnected = ::connect(m_nFd, reinterpret_cast<const sockaddr*>(&sAddr), sizeof sAddr) == 0;
    }
    ~CRawHost() { ::close(m_nFd); }
    bool Connected() const { return m_bConnected; }
    bool Send(const ByteVector& ao) const {
        return ::send(m_nFd, ao.data(), ao.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ao.size());
    }
    // Up to nBytes, or what came before the peer closed or the time ran out.
    ByteVector Read(size_t nBytes, milliseconds nTimeout = std::chrono::duration_cast<milliseconds>(kDeadline)) {
        ByteVector ao;
        const auto tEnd = steady_clock::now() + nTimeout;
        while (ao.size() < nBytes && steady_clock::now() < tEnd) {
            pollfd sPoll{m_nFd, POLLIN, 0};
            if (::poll(&sPoll, 1, 20) <= 0)
                continue;
            uint8_t acBuffer[4096];
            const ssize_t n = ::recv(m_nFd, acBuffer, std::min(sizeof acBuffer, nBytes - ao.size()), 0);
            if (n <= 0) {
                m_bClosed = n == 0;
                break;
            }
            ao.insert(ao.end(), acBuffer, acBuffer + n);
        }
        return ao;
    }
    bool Closed() const { return m_bClosed; }

private:
    int m_nFd;
    bool m_bConnected = false;
    bool m_bClosed = false;
};

class CSimPortRawTest : public CSimPortTest {
protected:
    // A raw host the port has taken among its links.
    std::unique_ptr<CRawHost> ConnectRaw() {
        auto poHost = std::make_unique<CRawHost>(m_sConfig.m_sAddress, m_poPort->TcpPort());
        EXPECT_TRUE(poHost->Connected());
        const auto tEnd = steady_clock::now() + kDeadline;
        while (m_poPort->StatusText().find("links=1 ") == std::string::npos && steady_clock::now() < tEnd)
            std::this_thread::sleep_for(milliseconds(5));
        EXPECT_NE(std::string::npos, m_poPort->StatusText().find("links=1 "));
        return poHost;
    }
};

// One-shot faults and the bytes a host gets from them, worked out by hand from the telegram layout.
struct SActionCase {
    const char* m_sName;
    std::function<int(kedsim::CSimPort&)> m_oAction;
    const char* m_sBytes;
    bool m_bClosed;  // the port closes the link after them
};
const SActionCase kActions[] = {
    // The worked example of an alive request with 5000 ms.
    {"AliveRequest", [](kedsim::CSimPort& o) { return o.SendAliveRequest(5000); }, "09 00 0D 02 00 00 88 13 00 00 94",
     false},
    // A status confirmation whose length field says 0xFFFF.
    {"LengthFFFF", [](kedsim::CSimPort& o) { return o.SendLengthFFFF(); }, "FF FF 0A 82 FF 7F 78 78 78 78 78 78 78 78",
     false},
    // The first 10 of the 20 bytes of the indication of frame 7CC#0102030405060708, then the end.
    {"Cut", [](kedsim::CSimPort& o) { return o.CutLinks(); }, "12 00 03 02 00 00 CC 07 00 00", true},
    // Status confirmations 0x4000 and 0x4001 with result 0 and two bytes of their counter.
    {"Confirmations", [](kedsim::CSimPort& o) { return o.FloodConfirmations(2, 3); },
     "08 00 0A 82 00 40 00 00 00 C8 08 00 0A 82 01 40 00 01 01 C9", false},
    // Indications of frame 321 with the counters 0 and 1 in four data bytes.
    {"Frames", [](kedsim::CSimPort& o) { return o.FloodFrames(2, 0x321); },
     "0E 00 03 02 00 00 21 03 00 00 00 00 00 00 00 23 0E 00 03 02 00 00 21 03 00 00 00 01 00 00 00 22", false},
};

class CSimPortActionTest : public CSimPortRawTest, public ::testing::WithParamInterface<SActionCase> {};

TEST_P(CSimPortActionTest, HostGetsTheBytes) {
    const SActionCase& sCase = GetParam();
    const std::unique_ptr<CRawHost> poHost = ConnectRaw();
    EXPECT_EQ(1, sCase.m_oAction(*m_poPort));
    const ByteVector aoExpected = kedtest::HexBytes(sCase.m_sBytes);
    EXPECT_EQ(sCase.m_sBytes, kedtest::ToHex(poHost->Read(aoExpected.size())));
    if (sCase.m_bClosed) {
        EXPECT_TRUE(poHost->Read(1).empty());
        EXPECT_TRUE(poHost->Closed());
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, CSimPortActionTest, ::testing::ValuesIn(kActions), kedtest::SCaseName());

TEST_F(CSimPortRawTest, GarbageOfOneSeedIsTheSameEachTime) {
    const std::unique_ptr<CRawHost> poHost = ConnectRaw();
    ASSERT_EQ(1, m_poPort->SendGarbage(64, 7));
    ASSERT_EQ(1, m_poPort->SendGarbage(64, 7));
    ASSERT_EQ(1, m_poPort->SendGarbage(64, 8));
    const ByteVector ao = poHost->Read(192);
    ASSERT_EQ(192u, ao.size());
    EXPECT_EQ(ByteVector(ao.begin(), ao.begin() + 64), ByteVector(ao.begin() + 64, ao.begin() + 128));
    EXPECT_NE(ByteVector(ao.begin(), ao.begin() + 64), ByteVector(ao.begin() + 128, ao.end()));
}

TEST_F(CSimPortRawTest, TrickleSendsOnlyItsBytes) {
    kedsim::SLinkFaults sFaults;
    sFaults.m_nTrickleMs = 5;
    m_poPort->SetLinkFaults(sFaults);
    const std::unique_ptr<CRawHost> poHost = ConnectRaw();
    // A restart request is not answered: what comes is the start of a status confirmation of 200
    // data bytes (length 205), byte by byte.
    ASSERT_TRUE(poHost->Send({0x05, 0x00, 0x0C, 0x02, 0x02, 0x00, 0x0C}));
    EXPECT_EQ("CD 00 0A 82 FE 7F 78 78 78 78", kedtest::ToHex(poHost->Read(10)));
    m_poPort->SetLinkFaults(kedsim::SLinkFaults());
    ASSERT_TRUE(poHost->Send(MakeTelegram(0x020C, 3)));
    // The trickle has ended: the next request is answered (after any trickled byte still on its way).
    const ByteVector aoAnswer{0x06, 0x00, 0x0C, 0x82, 0x03, 0x00, 0x00, 0x8D};
    ByteVector ao = poHost->Read(aoAnswer.size());
    while (ao.size() == aoAnswer.size() && ao != aoAnswer && ao[0] == 0x78) {
        ao.erase(ao.begin());
        const ByteVector aoMore = poHost->Read(1);
        ao.insert(ao.end(), aoMore.begin(), aoMore.end());
    }
    EXPECT_EQ(kedtest::ToHex(aoAnswer), kedtest::ToHex(ao));
}

TEST_F(CSimPortTest, WrongCheckBytesOnEveryAnswer) {
    CHostLink oHost;
    ASSERT_EQ(1, Connect(oHost));
    kedsim::SLinkFaults sFaults;
    sFaults.m_bWrongCheck = true;
    m_poPort->SetLinkFaults(sFaults);
    ASSERT_EQ(1, oHost.Send({0x05, 0x00, 0x0C, 0x02, 0x02, 0x00, 0x0C}));
    // The restart's confirmation, its check byte 8C turned into D6.
    EXPECT_EQ((ByteVector{0x06, 0x00, 0x0C, 0x82, 0x02, 0x00, 0x00, 0xD6}), oHost.Next());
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
