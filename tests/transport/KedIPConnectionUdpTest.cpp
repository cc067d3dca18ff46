// The UDP client path against a raw UDP peer on loopback.
#include "transport/KedIPConnection.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace kedtest;

class CUdpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_nPeer = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in s = LoopbackAddress(0);
        ASSERT_EQ(0, ::bind(m_nPeer, reinterpret_cast<sockaddr*>(&s), sizeof(s)));
        timeval sTimeout{2, 0};
        ::setsockopt(m_nPeer, SOL_SOCKET, SO_RCVTIMEO, &sTimeout, sizeof(sTimeout));
        std::thread oAnswer([this] {
            const Bytes ao = Receive();
            if (ao == HexBytes("05 00 01 02 01 00 02")) {
                SendToClient(HexBytes("06 00 01 82 01 00 00 82"));
            }
        });
        const int nResult =
            m_oClient.ConnectReq("127.0.0.1", BoundPort(m_nPeer), 2000, 2, CKedIPBase::PROTOCOL_UDP, "", true);
        oAnswer.join();
        ASSERT_EQ(CKedIPConnection::RESULT_OK, nResult);
    }
    void TearDown() override { ::close(m_nPeer); }

    // Stores the sender in m_sClient as a side effect, so it has to succeed once before
    // SendToClient has a target. Empty means timeout, error or an empty datagram.
    Bytes Receive() {
        unsigned char ac[2048];
        socklen_t nLen = sizeof(m_sClient);
        const ssize_t n = ::recvfrom(m_nPeer, ac, sizeof(ac), 0, reinterpret_cast<sockaddr*>(&m_sClient), &nLen);
        return n > 0 ? Bytes(ac, ac + n) : Bytes();
    }
    void SendToClient(const Bytes& ao) {
        ::sendto(m_nPeer, ao.data(), ao.size(), 0, reinterpret_cast<const sockaddr*>(&m_sClient), sizeof(m_sClient));
    }

    int m_nPeer = -1;
    sockaddr_in m_sClient{};
    CRecordingConnection m_oClient;
};

TEST_F(CUdpClientTest, ConnectsWithHandshake) {
    EXPECT_EQ(CKedIPBase::STATE_CONNECTED, m_oClient.GetState());
    EXPECT_EQ(std::vector<bool>{true}, m_oClient.ConnectInds());
}

TEST_F(CUdpClientTest, DatagramsAreCutIntoMessages) {
    SendToClient(HexBytes("05 00"));                 // fewer than 3 bytes: ignored
    SendToClient(HexBytes("09 00 41 02 03 00 0F"));  // first message longer than the datagram
    // Length fields 5 and 6 leave out their own two bytes, so the 15 bytes split into 7 and 8.
    SendToClient(HexBytes("05 00 0C 02 02 00 0C 06 00 0C 82 02 00 00 8C"));
    SendToClient(HexBytes("05 00 40 02 02 00 40 FF"));  // a dangling byte after a whole message
    ASSERT_TRUE(m_oClient.WaitForData(3, 2000));
    EXPECT_FALSE(m_oClient.WaitForData(4, 200));
    EXPECT_EQ((std::vector<Bytes>{HexBytes("05 00 0C 02 02 00 0C"), HexBytes("06 00 0C 82 02 00 00 8C"),
                                  HexBytes("05 00 40 02 02 00 40")}),
              m_oClient.Data());
}

TEST_F(CUdpClientTest, SendsEachTelegramAsOneDatagram) {
    const Bytes ao = HexBytes("09 00 41 02 03 00 0F 00 00 00 4F");
    ASSERT_EQ(CKedIPConnection::RESULT_OK, m_oClient.DataReq(ao.data(), static_cast<uint16_t>(ao.size()), 1000));
    EXPECT_EQ(ao, Receive());
}

TEST_F(CUdpClientTest, DisconnectRequestFromPeerEndsTheLink) {
    SendToClient(HexBytes("05 00 02 02 00 00 00"));
    EXPECT_EQ(HexBytes("06 00 02 82 00 00 00 80"), Receive());
    ASSERT_TRUE(m_oClient.WaitForConnectInds(2, 2000));
    EXPECT_TRUE(WaitUntil([&] { return m_oClient.GetState() == CKedIPBase::STATE_DISCONNECTED; }, 2000));
}

}  // namespace
