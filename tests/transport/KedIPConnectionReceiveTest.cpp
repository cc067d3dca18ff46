// The TCP receive path: framing on real segments, protocol telegrams from the peer, link loss.
#include "transport/KedIPConnection.h"

#include <gtest/gtest.h>

#include <poll.h>

#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace kedtest;

// The length field is two bytes, low byte first, and does not count itself. 05 00 0C 02 02 00 0C
// therefore says 5 and takes 7 bytes on the wire: code 0x020C, id 2 and the closing check byte, an
// XOR over the bytes after the length (0C^02^02^00 = 0C).
constexpr uint8_t kPrefix = 2;

class CReceiveTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_EQ(CKedIPConnection::RESULT_OK, m_oConnection.ConnectReq("127.0.0.1", m_oPeer.Port(), 2000, kPrefix,
                                                                        CKedIPBase::PROTOCOL_TCP, "", GetParam()));
        ASSERT_TRUE(m_oPeer.WaitForAccepted(1, 2000));
    }
    // Sends one segment and waits until the reading thread has taken it off the socket, so the
    // next segment cannot be coalesced with it.
    void SendSegment(const Bytes& ao) {
        ASSERT_TRUE(m_oPeer.Send(ao));
        ASSERT_TRUE(WaitUntil([&] { return UnreadBytes(m_oConnection.GetSocket()) == 0; }, 2000));
    }

    // The peer is declared first and so destroyed last. The connection's destructor may still run
    // a disconnect handshake, which needs a peer that answers.
    CScriptedPeer m_oPeer;
    CRecordingConnection m_oConnection;
};

TEST_P(CReceiveTest, TwoTelegramsInOneSegmentGiveTwoIndications) {
    // Both telegrams go out in a single send of 8 + 11 bytes. The reader has to cut them by their
    // length fields, 6 + 2 and 9 + 2, and keep the rest of a read for the next telegram.
    const Bytes aoFirst = HexBytes("06 00 0C 82 02 00 00 8C");
    const Bytes aoSecond = HexBytes("09 00 41 02 03 00 0F 00 00 00 4F");
    Bytes aoBoth = aoFirst;
    aoBoth.insert(aoBoth.end(), aoSecond.begin(), aoSecond.end());
    ASSERT_TRUE(m_oPeer.Send(aoBoth));
    ASSERT_TRUE(m_oConnection.WaitForData(2, 2000));
    EXPECT_EQ((std::vector<Bytes>{aoFirst, aoSecond}), m_oConnection.Data());
}

TEST_P(CReceiveTest, OneTelegramInThreeSegmentsGivesOneIndication) {
    const Bytes ao = HexBytes("09 00 41 02 03 00 0F 00 00 00 4F");
    SendSegment(Bytes(ao.begin(), ao.begin() + 1));  // ends after the first length byte
    // Bytes 1 to 4 complete the length field (9, so 11 bytes in all) and bring the code and half
    // of the id. With 5 of 11 bytes taken off the socket, nothing may be indicated yet.
    SendSegment(Bytes(ao.begin() + 1, ao.begin() + 5));
    EXPECT_TRUE(m_oConnection.Data().empty());
    SendSegment(Bytes(ao.begin() + 5, ao.end()));
    ASSERT_TRUE(m_oConnection.WaitForData(1, 2000));
    EXPECT_EQ(std::vector<Bytes>{ao}, m_oConnection.Data());
}

// What a connection's owner has heard once ConnectReq returned: with the connection protocol the
// handshake's confirmation came in a receive of its own, whose end and the caller's ConnectInd(true)
// may come in either order.
bool IsConnectedEvents(const std::string& sEvents, bool bConnectionProtocol) {
    return bConnectionProtocol ? sEvents == "[]u" || sEvents == "[u]" : sEvents == "u";
}

// The owner hears of every receive, so that it can hand on at its end what the receive brought.
TEST_P(CReceiveTest, EveryReceiveIsBracketedForTheOwner) {
    ASSERT_TRUE(WaitUntil([&] { return IsConnectedEvents(m_oConnection.Events(), GetParam()); }, 2000))
        << m_oConnection.Events();
    const std::string sBefore = m_oConnection.Events();
    const Bytes ao = HexBytes("09 00 41 02 03 00 0F 00 00 00 4F");
    SendSegment(Bytes(ao.begin(), ao.begin() + 1));  // completes no message
    ASSERT_TRUE(m_oConnection.WaitForEvents(sBefore + "[]", 2000)) << m_oConnection.Events();
    Bytes aoRest(ao.begin() + 1, ao.end());
    aoRest.insert(aoRest.end(), ao.begin(), ao.end());
    SendSegment(aoRest);  // completes two
    EXPECT_TRUE(m_oConnection.WaitForEvents(sBefore + "[][dd]", 2000)) << m_oConnection.Events();
}

TEST_P(CReceiveTest, LengthFieldZeroGivesTwoByteMessage) {
    // A length of 0 means the telegram ends right after its prefix, so 2 + 0 = 2 bytes are
    // indicated. The valid telegram behind it shows that the reader moved on by exactly those two
    // bytes and is still aligned.
    ASSERT_TRUE(m_oPeer.Send(HexBytes("00 00 05 00 0C 02 02 00 0C")));
    ASSERT_TRUE(m_oConnection.WaitForData(2, 2000));
    EXPECT_EQ((std::vector<Bytes>{HexBytes("00 00"), HexBytes("05 00 0C 02 02 00 0C")}), m_oConnection.Data());
}

TEST_P(CReceiveTest, OversizedLengthFieldBreaksTheLink) {
    const char* const asHex[] = {"FE FF", "FF FF"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(asHex[i]);
        if (i > 0) {
            ASSERT_EQ(CKedIPConnection::RESULT_OK, m_oConnection.ConnectReq("127.0.0.1", m_oPeer.Port(), 2000, kPrefix,
                                                                            CKedIPBase::PROTOCOL_TCP, "", GetParam()));
            ASSERT_TRUE(m_oPeer.WaitForAccepted(i + 1, 2000));
        }
        ASSERT_TRUE(m_oPeer.Send(HexBytes(std::string(asHex[i]) + " 01 02 03")));
        ASSERT_TRUE(m_oConnection.WaitForConnectInds(2 * i + 2, 2000));
        EXPECT_FALSE(m_oConnection.ConnectInds().back());
        EXPECT_TRUE(WaitUntil([&] { return m_oConnection.GetState() == CKedIPBase::STATE_DISCONNECTED; }, 2000));
        EXPECT_TRUE(m_oConnection.Data().empty());
    }
}

TEST_P(CReceiveTest, PeerCloseRunsLinkDownOnce) {
    m_oPeer.CloseClient();
    ASSERT_TRUE(m_oConnection.WaitForConnectInds(2, 2000));
    // The state is polled because the down indication may be seen by the test before the state has
    // changed.
    EXPECT_TRUE(WaitUntil([&] { return m_oConnection.GetState() == CKedIPBase::STATE_DISCONNECTED; }, 2000));
    // This wait is meant to run out: a third indication within 200 ms would mean that link-down
    // ran twice for one loss.
    EXPECT_FALSE(m_oConnection.WaitForConnectInds(3, 200));
    EXPECT_EQ((std::vector<bool>{true, false}), m_oConnection.ConnectInds());
    EXPECT_EQ(-1, m_oConnection.GetSocket());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutProtocol, CReceiveTest, ::testing::Bool(),
                         [](const auto& oInfo) { return oInfo.param ? "Protocol" : "Plain"; });

TEST(CKedIPConnectionReceiveTest, ResetByPeerRunsLinkDownOnce) {
    const int nListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s = LoopbackAddress(0);
    ::bind(nListen, reinterpret_cast<sockaddr*>(&s), sizeof(s));
    ::listen(nListen, 4);
    CRecordingConnection o;
    ASSERT_EQ(CKedIPConnection::RESULT_OK,
              o.ConnectReq("127.0.0.1", BoundPort(nListen), 2000, kPrefix, CKedIPBase::PROTOCOL_TCP, "", false));
    const int nPeer = ::accept(nListen, nullptr, nullptr);
    const linger sLinger{1, 0};  // close with RST: the reader's receive fails
    ::setsockopt(nPeer, SOL_SOCKET, SO_LINGER, &sLinger, sizeof(sLinger));
    ::close(nPeer);
    ASSERT_TRUE(o.WaitForConnectInds(2, 2000));
    EXPECT_FALSE(o.WaitForConnectInds(3, 200));
    EXPECT_EQ((std::vector<bool>{true, false}), o.ConnectInds());
    EXPECT_TRUE(WaitUntil([&] { return o.GetState() == CKedIPBase::STATE_DISCONNECTED; }, 2000));
    ::close(nListen);
}

TEST(CKedIPConnectionReceiveTest, PeerDisconnectRequestIsConfirmedThenLinkGoesDown) {
    CScriptedPeer oPeer;
    CRecordingConnection o;
    ASSERT_EQ(CKedIPConnection::RESULT_OK,
              o.ConnectReq("127.0.0.1", oPeer.Port(), 2000, kPrefix, CKedIPBase::PROTOCOL_TCP, "", true));
    ASSERT_TRUE(oPeer.WaitForTelegrams(1, 2000));
    ASSERT_TRUE(oPeer.Send(HexBytes("05 00 02 02 07 00 07")));  // disconnect request, id 7
    ASSERT_TRUE(o.WaitForConnectInds(2, 2000));
    EXPECT_EQ((std::vector<bool>{true, false}), o.ConnectInds());
    ASSERT_TRUE(oPeer.WaitForTelegrams(2, 2000));
    // 0x8202, id 7, result 0: CRC 02^82^07^00^00 = 0x87
    EXPECT_EQ(HexBytes("06 00 02 82 07 00 00 87"), oPeer.Received()[1]);
    EXPECT_TRUE(WaitUntil([&] { return o.GetState() == CKedIPBase::STATE_DISCONNECTED; }, 2000));
}

// A message that ends the link does not end the receive for the owner: the end still comes.
TEST(CKedIPConnectionReceiveTest, ReceiveEndsAlsoWhenAMessageEndedTheLink) {
    CScriptedPeer oPeer;
    CRecordingConnection o;
    ASSERT_EQ(1, o.ConnectReq("127.0.0.1", oPeer.Port(), 2000, kPrefix, CKedIPBase::PROTOCOL_TCP, "", true));
    ASSERT_TRUE(oPeer.WaitForTelegrams(1, 2000));
    ASSERT_TRUE(WaitUntil([&] { return IsConnectedEvents(o.Events(), true); }, 2000)) << o.Events();
    const std::string sBefore = o.Events();
    ASSERT_TRUE(oPeer.Send(HexBytes("09 00 41 02 03 00 0F 00 00 00 4F  05 00 02 02 07 00 07")));
    EXPECT_TRUE(o.WaitForEvents(sBefore + "[dx]", 2000)) << o.Events();
}

TEST(CKedIPConnectionReceiveTest, BrokenProtocolTelegramsAreDroppedSilently) {
    CScriptedPeer oPeer;
    CRecordingConnection o;
    ASSERT_EQ(CKedIPConnection::RESULT_OK,
              o.ConnectReq("127.0.0.1", oPeer.Port(), 2000, kPrefix, CKedIPBase::PROTOCOL_TCP, "", true));
    ASSERT_TRUE(oPeer.WaitForTelegrams(1, 2000));
    // A disconnect request and an alive request with wrong CRCs are dropped without an answer;
    // then an alive confirmation (consumed) and a gateway telegram (indicated).
    ASSERT_TRUE(oPeer.Send(HexBytes("05 00 02 02 07 00 08")));
    ASSERT_TRUE(oPeer.Send(HexBytes("09 00 0D 02 00 00 C8 00 00 00 00")));
    ASSERT_TRUE(oPeer.Send(HexBytes("06 00 0D 82 00 00 00 8F")));
    ASSERT_TRUE(oPeer.Send(HexBytes("05 00 0C 02 02 00 0C")));
    ASSERT_TRUE(o.WaitForData(1, 2000));
    EXPECT_EQ(std::vector<Bytes>{HexBytes("05 00 0C 02 02 00 0C")}, o.Data());
    EXPECT_EQ(CKedIPBase::STATE_CONNECTED, o.GetState());
    EXPECT_EQ(1u, oPeer.Received().size());  // nothing was answered
}

}  // namespace
