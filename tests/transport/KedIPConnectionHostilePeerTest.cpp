// Keep-alive against peers that abuse the alive request: one that asks for an infinite answer
// time-out and stops reading, and one that tries to switch the supervising side's dead-link
// detection off (interval 0) or stretch it to days (0xFFFFFFFF) and then falls silent.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "tests/support/CaseName.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/WaitUntil.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/KedIPConnection.h"

namespace {

using namespace kedtest;

constexpr uint8_t kPrefix = 2;

Bytes AliveRequest(uint16_t nMsgID, uint32_t nIntervalMs) {
    return MakeTelegram(0x020D, nMsgID,
                        {static_cast<uint8_t>(nIntervalMs), static_cast<uint8_t>(nIntervalMs >> 8),
                         static_cast<uint8_t>(nIntervalMs >> 16), static_cast<uint8_t>(nIntervalMs >> 24)});
}

// A raw loopback listener with the smallest receive buffer, so that a client's answers fill the
// path at once when it stops reading.
class CStallingPeer {
public:
    CStallingPeer() {
        m_nListen = ::socket(AF_INET, SOCK_STREAM, 0);
        const int nSmall = 1;
        ::setsockopt(m_nListen, SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof(nSmall));
        sockaddr_in s = LoopbackAddress(0);
        ::bind(m_nListen, reinterpret_cast<sockaddr*>(&s), sizeof(s));
        ::listen(m_nListen, 1);
    }
    ~CStallingPeer() {
        if (m_nClient >= 0) {
            ::close(m_nClient);
        }
        ::close(m_nListen);
    }
    uint16_t Port() const { return BoundPort(m_nListen); }
    // Accepts the client and confirms its connect request with result 0.
    bool AcceptAndConfirm() {
        m_nClient = ::accept(m_nListen, nullptr, nullptr);
        const Bytes aoRequest = ReceiveRaw(m_nClient, 7, 5000);
        if (aoRequest.size() != 7 || TelegramCode(aoRequest) != 0x0201) {
            return false;
        }
        SendRaw(m_nClient, MakeConfirmation(aoRequest, {0x00}));
        return true;
    }
    int Client() const { return m_nClient; }

private:
    int m_nListen = -1;
    int m_nClient = -1;
};

TEST(CHostileAlivePeerTest, AnswerToAnInfiniteIntervalTimesOutLikeAnyOtherSend) {
    CStallingPeer oPeer;
    CRecordingConnection oConnection;
    // The connection's own sends time out after 300 ms.
    auto oConnected = std::async(std::launch::async, [&] {
        return oConnection.ConnectReq("127.0.0.1", oPeer.Port(), 300, kPrefix, CKedIPBase::PROTOCOL_TCP, "", true);
    });
    ASSERT_TRUE(oPeer.AcceptAndConfirm());
    ASSERT_EQ(CKedIPConnection::RESULT_OK, oConnected.get());
    const int nSmall = 1;
    ASSERT_EQ(0, ::setsockopt(oConnection.GetSocket(), SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof(nSmall)));

    // Far more answers than both small buffers hold; the peer reads none of them.
    Bytes aoFlood;
    for (uint16_t i = 0; i < 2000; ++i) {
        const Bytes aoRequest = AliveRequest(i, 0xFFFFFFFFu);
        aoFlood.insert(aoFlood.end(), aoRequest.begin(), aoRequest.end());
    }
    SendRaw(oPeer.Client(), aoFlood);

    // Bound: the reading thread gives up on the stuck answer after 300 ms and closes the link.
    ASSERT_TRUE(oConnection.WaitForConnectInds(2, 10000));
    EXPECT_EQ((std::vector<bool>{true, false}), oConnection.ConnectInds());
    EXPECT_TRUE(WaitUntil([&] { return oConnection.GetState() == CKedIPBase::STATE_DISCONNECTED; }, 5000));
}

struct SHostileIntervalCase {
    const char* m_sName;
    uint32_t m_nIntervalMs;
};

const SHostileIntervalCase kHostileIntervals[] = {
    {"Zero", 0},
    {"Infinite", 0xFFFFFFFFu},
};

class CHostileIntervalTest : public ::testing::TestWithParam<SHostileIntervalCase> {};

TEST_P(CHostileIntervalTest, SupervisingSideKeepsItsIntervalAndDeclaresTheSilentPeerDead) {
    std::atomic<bool> bSilent{false};
    CScriptedPeer oPeer;
    oPeer.SetHandler([&bSilent](const Bytes& t) {
        return bSilent.load() ? std::vector<Bytes>{} : CScriptedPeer::AnswerConnectionProtocol(t);
    });
    CRecordingConnection oConnection;
    ASSERT_EQ(CKedIPConnection::RESULT_OK,
              oConnection.ConnectReq("127.0.0.1", oPeer.Port(), 2000, kPrefix, CKedIPBase::PROTOCOL_TCP, "", true));
    ASSERT_EQ(CKedIPConnection::RESULT_OK, oConnection.SetAlive(200));  // ticks of 50 ms

    bSilent.store(true);
    ASSERT_TRUE(oPeer.Send(AliveRequest(7, GetParam().m_nIntervalMs)));
    ASSERT_TRUE(oPeer.WaitForCode(0x820D, 5000));
    EXPECT_EQ(HexBytes("06 00 0D 82 07 00 00 88"), oPeer.ReceivedWithCode(0x820D).front());
    EXPECT_EQ(CKedIPConnection::ALIVE_ACTIVE, oConnection.GetAliveMode());
    EXPECT_EQ(200u, oConnection.GetAliveInterval());

    // Five silent ticks are 250 ms; before, the link stayed up as long as the peer liked.
    EXPECT_TRUE(oPeer.WaitForCode(0x0202, 5000));
    ASSERT_TRUE(oConnection.WaitForConnectInds(2, 5000));
    EXPECT_EQ((std::vector<bool>{true, false}), oConnection.ConnectInds());
}

INSTANTIATE_TEST_SUITE_P(Intervals, CHostileIntervalTest, ::testing::ValuesIn(kHostileIntervals), kedtest::SCaseName());

}  // namespace
