// The accepting side: server container, accepted connections and the UDP server connection.
#include "transport/KedIPServerContainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace kedtest;

// Forms the high byte of the connect request's command code 0x0201, seen on the wire as 01 02.
constexpr uint8_t kPrefix = 2;

// Makes the end of an accepted connection visible to the test. The counter belongs to the
// container, so the container's members have to outlive the connections that refer to them.
class CCountedConnection : public CRecordingConnection {
public:
    CCountedConnection(CKedIPServerContainer* po, uint8_t nPrefix, EProtocol e, int nFd, std::atomic<int>& nDestroyed)
        : CRecordingConnection(po, nPrefix, e, nFd, true), m_nDestroyed(nDestroyed) {}
    ~CCountedConnection() override {
        // Stops here, while the object is still whole, although the base destructor stops again.
        // Counting afterwards means that a raised counter implies StopConnection has returned.
        StopConnection();
        ++m_nDestroyed;
    }

private:
    std::atomic<int>& m_nDestroyed;
};

// Container whose factory methods build recording connections, so that a test can look at the
// server side of a link. It keeps plain pointers for inspection and deletes none of them; deletion
// is left to the container base.
class CTestContainer : public CKedIPServerContainer {
public:
    CTestContainer(int nMax, uint16_t nPort, bool bWithUdp, const std::string& sAddress = "127.0.0.1")
        : CKedIPServerContainer(kPrefix, nMax, nPort, bWithUdp, sAddress) {}
    // Shutdown has to run in this destructor: the counter, the mutex and the pointer list are
    // destroyed before the base class destructor runs, and connections ending later would
    // increment a counter that is gone.
    ~CTestContainer() override { Shutdown(); }

    // Factory for accepted sockets. Returning null while m_bRefuse is set makes the container turn
    // the client away; nothing is logged then, so CreatedCount tells a refusal here from one made
    // later by the connection itself.
    CKedIPConnection* CreateNewClass(CKedIPBase::EProtocol e, int nFd) override {
        if (m_bRefuse.load()) {
            return nullptr;
        }
        CCountedConnection* po = new CCountedConnection(this, GetPrefix(), e, nFd, m_nDestroyed);
        // Accepting and the test's own look-ups may happen on different threads, so the list is
        // locked. The connection is built before the lock is taken, which keeps the locked part to
        // the push.
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        m_apoCreated.push_back(po);
        return po;
    }
    // Has to return a CRecordingConnection, because Udp() casts the container's pointer down to
    // that type without a check.
    CKedIPConnection* CreateUdpServer(uint16_t nPort) override {
        return new CRecordingConnection(GetPrefix(), nPort, true, GetLocalAddress());
    }
    // Null stays null through the cast, so the fixture can test the result before using it.
    CRecordingConnection* Udp() const { return static_cast<CRecordingConnection*>(GetUdpServer()); }
    // Counts connections ever created. Entries are not taken out when a connection is destroyed,
    // so the number does not fall.
    size_t CreatedCount() const {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        return m_apoCreated.size();
    }
    // Valid only while the container still holds it.
    CCountedConnection* Created(size_t i) const {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        // An index past the end throws from at(), so most callers assert CreatedCount first.
        return m_apoCreated.at(i);
    }

    std::atomic<bool> m_bRefuse{false};
    std::atomic<int> m_nDestroyed{0};

private:
    mutable std::mutex m_oMutex;
    std::vector<CCountedConnection*> m_apoCreated;
};

// Connects with the matching prefix and an empty connect text. The result is 1 on success; the
// tests below also expect 7 at the connection limit and 3 for a refused text.
int ConnectClient(CKedIPConnection& o, uint16_t nPort, const char* sHost = "127.0.0.1") {
    return o.ConnectReq(sHost, nPort, 2000, kPrefix, CKedIPBase::PROTOCOL_TCP, "", true);
}

TEST(CKedIPServerContainerTest, StartListeningTwiceKeepsOneServer) {
    CTestContainer oContainer(4, 0, false);
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, oContainer.GetServerState());
    oContainer.StartListening();
    const uint16_t nPort = oContainer.GetPort();
    ASSERT_NE(0, nPort);
    EXPECT_EQ(CKedIPBase::STATE_UDP_SERVER_WAITING, oContainer.GetServerState());
    oContainer.StartListening();
    EXPECT_EQ(nPort, oContainer.GetPort());
    EXPECT_EQ(CKedIPBase::STATE_UDP_SERVER_WAITING, oContainer.GetServerState());
    CRecordingConnection oClient;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, ConnectClient(oClient, nPort));
    EXPECT_EQ(1, oContainer.CountActiveTCPConnections());
    EXPECT_EQ(1u, oContainer.CreatedCount());
}

TEST(CKedIPServerContainerTest, AcceptedConnectionKnowsItsPeer) {
    CTestContainer oContainer(4, 0, false);
    oContainer.StartListening();
    CRecordingConnection oClient;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, ConnectClient(oClient, oContainer.GetPort()));
    ASSERT_EQ(1u, oContainer.CreatedCount());
    CCountedConnection* poServerSide = oContainer.Created(0);
    EXPECT_EQ(CKedIPBase::STATE_CONNECTED, poServerSide->GetState());
    EXPECT_EQ("127.0.0.1", poServerSide->GetPeerAddressText());
    EXPECT_EQ("127.0.0.1", poServerSide->GetHost());
    sockaddr_in sLocal{};
    socklen_t nLen = sizeof(sLocal);
    ::getsockname(oClient.GetSocket(), reinterpret_cast<sockaddr*>(&sLocal), &nLen);
    EXPECT_EQ(ntohs(sLocal.sin_port), poServerSide->GetPort());
    EXPECT_EQ(std::vector<bool>{true}, poServerSide->ConnectInds());

    const Bytes aoTelegram = HexBytes("05 00 0C 02 02 00 0C");
    ASSERT_EQ(CKedIPConnection::RESULT_OK,
              oClient.DataReq(aoTelegram.data(), static_cast<uint16_t>(aoTelegram.size()), 1000));
    ASSERT_TRUE(poServerSide->WaitForData(1, 2000));
    EXPECT_EQ(std::vector<Bytes>{aoTelegram}, poServerSide->Data());
}

TEST(CKedIPServerContainerTest, ConnectionLimitRefusesTheSecondClientUntilTheFirstLeaves) {
    CTestContainer oContainer(1, 0, false);
    oContainer.StartListening();
    CRecordingConnection oFirst;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, ConnectClient(oFirst, oContainer.GetPort()));

    CRecordingConnection oSecond;
    EXPECT_EQ(CKedIPConnection::RESULT_LIMIT_REACHED, ConnectClient(oSecond, oContainer.GetPort()));
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, oSecond.GetState());
    EXPECT_EQ(std::vector<bool>{false}, oSecond.ConnectInds());
    EXPECT_TRUE(WaitUntil([&] { return oContainer.CountActiveTCPConnections() == 1; }, 2000));

    ASSERT_EQ(CKedIPConnection::RESULT_OK, oFirst.DisconnectReq(1000));
    EXPECT_TRUE(WaitUntil([&] { return oContainer.CountActiveTCPConnections() == 0; }, 2000));
    CRecordingConnection oThird;
    EXPECT_EQ(CKedIPConnection::RESULT_OK, ConnectClient(oThird, oContainer.GetPort()));
    EXPECT_EQ(1, oContainer.CountActiveTCPConnections());
}

TEST(CKedIPServerContainerTest, UnacceptableConnectTextIsRefused) {
    CTestContainer oContainer(4, 0, false);
    oContainer.StartListening();
    CRecordingConnection oClient;
    EXPECT_EQ(CKedIPConnection::RESULT_NOT_CONNECTED,
              oClient.ConnectReq("127.0.0.1", oContainer.GetPort(), 2000, kPrefix, CKedIPBase::PROTOCOL_TCP,
                                 "refuse me", true));
    EXPECT_EQ(std::vector<bool>{false}, oClient.ConnectInds());
    ASSERT_EQ(1u, oContainer.CreatedCount());
    EXPECT_TRUE(WaitUntil([&] { return oContainer.CountActiveTCPConnections() == 0; }, 2000));
}

TEST(CKedIPServerContainerTest, ClosedClientIsRemovedOnceItsReaderEnded) {
    CTestContainer oContainer(4, 0, false);
    oContainer.StartListening();
    CRecordingConnection oClient;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, ConnectClient(oClient, oContainer.GetPort()));
    ASSERT_EQ(1u, oContainer.CreatedCount());
    EXPECT_EQ(0, oContainer.m_nDestroyed.load());
    ASSERT_EQ(CKedIPConnection::RESULT_OK, oClient.CloseConnection());  // no handshake: the server side sees the close
    EXPECT_TRUE(WaitUntil(
        [&] {
            (void)oContainer.CountActiveTCPConnections();
            return oContainer.m_nDestroyed.load() == 1;
        },
        2000));
    EXPECT_FALSE(oContainer.IsConnectionLimitExceeded());
}

TEST(CKedIPServerContainerTest, RemoveClientBySocketOnlyTakesFinishedConnections) {
    CTestContainer oContainer(4, 0, false);
    oContainer.StartListening();
    CRecordingConnection oClient;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, ConnectClient(oClient, oContainer.GetPort()));
    const int nServerSocket = oContainer.Created(0)->GetSocket();
    EXPECT_FALSE(oContainer.RemoveClient(nServerSocket));  // its reading thread still runs
    EXPECT_EQ(0, oContainer.m_nDestroyed.load());
    EXPECT_EQ(1, oContainer.CountActiveTCPConnections());
}

// Hands the container a socket that cannot be set up as TCP and checks that the failure leaves
// neither a positive indication nor a counted connection behind. AddClient still returns true.
TEST(CKedIPServerContainerTest, ClientWhoseSetUpFailedIsNotToldItIsConnected) {
    CTestContainer oContainer(4, 0, false);
    int anPair[2];
    // The container takes over anPair[0] and closes it; the test keeps anPair[1] and has to close
    // that end itself.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, anPair));
    // TCP socket options cannot be applied to a local socket: the accepting constructor fails.
    EXPECT_TRUE(oContainer.AddClient(CKedIPBase::PROTOCOL_TCP, anPair[0]));
    ASSERT_EQ(1u, oContainer.CreatedCount());
    // Both looks at Created(0) have to come before CountActiveTCPConnections. Once that call has
    // removed the finished connection, the pointer refers to a deleted object.
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, oContainer.Created(0)->GetState());
    EXPECT_TRUE(oContainer.Created(0)->ConnectInds().empty());
    EXPECT_EQ(0, oContainer.CountActiveTCPConnections());
    EXPECT_EQ(1, oContainer.m_nDestroyed.load());  // closed and without a reader: removed at once
    // The far end reads end-of-stream once anPair[0] has been closed, which proves that the
    // descriptor was not leaked.
    bool bClosed = false;
    (void)ReceiveRaw(anPair[1], 16, 1000, &bClosed);
    EXPECT_TRUE(bClosed);
    ::close(anPair[1]);
}

TEST(CKedIPServerContainerTest, RefusedClientGetsOneConfirmationThenClose) {
    CTestContainer oContainer(4, 0, false);
    // Set before listening starts, so the first accepted socket already meets the refusal.
    oContainer.m_bRefuse.store(true);
    oContainer.StartListening();
    const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s = LoopbackAddress(oContainer.GetPort());
    ASSERT_EQ(0, ::connect(nFd, reinterpret_cast<sockaddr*>(&s), sizeof(s)));
    bool bClosed = false;
    // Asks for 64 bytes although 8 are expected. With a limit of 8 the loop would stop at the last
    // byte and not get as far as seeing the close.
    const Bytes aoReceived = ReceiveRaw(nFd, 64, 2000, &bClosed);
    // The client has sent nothing, yet gets confirmation 0x8201 with message ID 1 and data FF. The
    // last byte is the XOR of what follows the length field: 01 ^ 82 ^ 01 ^ FF = 7D.
    EXPECT_EQ(HexBytes("06 00 01 82 01 00 FF 7D"), aoReceived);
    EXPECT_TRUE(bClosed);
    ::close(nFd);
}

TEST(CKedIPServerContainerTest, SamePortOnTwoLoopbackAddresses) {
    CTestContainer oFirst(4, 0, false, "127.0.0.1");
    oFirst.StartListening();
    const uint16_t nPort = oFirst.GetPort();
    CTestContainer oSecond(4, nPort, false, "127.0.0.2");
    oSecond.StartListening();
    ASSERT_EQ(CKedIPBase::STATE_UDP_SERVER_WAITING, oSecond.GetServerState());
    CRecordingConnection oToFirst;
    CRecordingConnection oToSecond;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, ConnectClient(oToFirst, nPort, "127.0.0.1"));
    ASSERT_EQ(CKedIPConnection::RESULT_OK, ConnectClient(oToSecond, nPort, "127.0.0.2"));
    EXPECT_EQ(1u, oFirst.CreatedCount());
    EXPECT_EQ(1u, oSecond.CreatedCount());
    EXPECT_EQ("127.0.0.2", oToSecond.GetPeerAddressText());
}

TEST(CKedIPServerContainerTest, PortInUseLeavesServerClosed) {
    CTestContainer oFirst(4, 0, false);
    oFirst.StartListening();
    CTestContainer oSecond(4, oFirst.GetPort(), false);
    oSecond.StartListening();
    // The outcome of StartListening is read from the server state, which stays disconnected when
    // the bind fails.
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, oSecond.GetServerState());
}

// --- UDP server connection ------------------------------------------------------------------

class CUdpSender {
public:
    explicit CUdpSender(uint16_t nServerPort) : m_sServer(LoopbackAddress(nServerPort)) {
        m_nFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Binding at once, instead of letting the first send do it, makes Port() valid from
        // construction.
        sockaddr_in s = LoopbackAddress(0);
        ::bind(m_nFd, reinterpret_cast<sockaddr*>(&s), sizeof(s));
    }
    ~CUdpSender() { ::close(m_nFd); }
    void Send(const Bytes& ao) {
        ::sendto(m_nFd, ao.data(), ao.size(), 0, reinterpret_cast<const sockaddr*>(&m_sServer), sizeof(m_sServer));
    }
    Bytes Receive(int nTimeoutMs) {
        // Splits milliseconds into seconds and microseconds: 2000 becomes {2, 0} and 250 would
        // become {0, 250000}. Zero must not be passed, since a zero SO_RCVTIMEO means waiting
        // without limit.
        timeval sTimeout{nTimeoutMs / 1000, (nTimeoutMs % 1000) * 1000};
        ::setsockopt(m_nFd, SOL_SOCKET, SO_RCVTIMEO, &sTimeout, sizeof(sTimeout));
        unsigned char ac[2048];
        const ssize_t n = ::recv(m_nFd, ac, sizeof(ac), 0);
        return n > 0 ? Bytes(ac, ac + n) : Bytes();
    }
    uint16_t Port() const { return BoundPort(m_nFd); }

private:
    sockaddr_in m_sServer;
    int m_nFd = -1;
};

// Starts a container with its UDP server enabled for each test. A failed assertion in SetUp skips
// the test body, so Udp() can dereference the pointer there without checking.
class CUdpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_oContainer.StartListening();
        ASSERT_NE(nullptr, m_oContainer.Udp());
        ASSERT_EQ(CKedIPBase::STATE_UDP_SERVER_WAITING, m_oContainer.Udp()->GetState());
        ASSERT_TRUE(m_oContainer.Udp()->IsReadThreadActive());
    }
    CRecordingConnection& Udp() { return *m_oContainer.Udp(); }

    CTestContainer m_oContainer{4, 0, true};
};

TEST_F(CUdpServerTest, ConnectRequestBindsThePeer) {
    CUdpSender oPeer(m_oContainer.GetPort());
    oPeer.Send(HexBytes("05 00 01 02 01 00 02"));
    EXPECT_EQ(HexBytes("06 00 01 82 01 00 00 82"), oPeer.Receive(2000));
    EXPECT_EQ(CKedIPBase::STATE_CONNECTED, Udp().GetState());
    EXPECT_EQ(std::vector<bool>{true}, Udp().ConnectInds());
    EXPECT_EQ(oPeer.Port(), Udp().GetPort());
    EXPECT_EQ("127.0.0.1", Udp().GetHost());

    const Bytes aoToPeer = HexBytes("05 00 0C 02 02 00 0C");
    ASSERT_EQ(CKedIPConnection::RESULT_OK,
              Udp().DataReq(aoToPeer.data(), static_cast<uint16_t>(aoToPeer.size()), 1000));
    EXPECT_EQ(aoToPeer, oPeer.Receive(2000));
    EXPECT_EQ(0, m_oContainer.CountActiveTCPConnections());  // the UDP server is not counted
}

// Mixes datagrams from the bound peer and a stranger. Command 0x020C passes from either of them,
// while 0x0240 passes from the peer alone.
TEST_F(CUdpServerTest, OnlyThePeerIsHeardExceptForTheRestartRequest) {
    CUdpSender oPeer(m_oContainer.GetPort());
    CUdpSender oStranger(m_oContainer.GetPort());
    const Bytes aoRestart = HexBytes("05 00 0C 02 02 00 0C");
    oStranger.Send(aoRestart);  // heard even in state 5
    ASSERT_TRUE(Udp().WaitForData(1, 2000));

    oPeer.Send(HexBytes("05 00 01 02 01 00 02"));
    ASSERT_FALSE(oPeer.Receive(2000).empty());
    // Same command as the peer's telegram but message ID 1 instead of 2, so the recorded bytes
    // reveal whose telegram came through.
    const Bytes aoFromStranger = HexBytes("05 00 40 02 01 00 43");
    const Bytes aoFromPeer = HexBytes("05 00 40 02 02 00 40");
    oStranger.Send(aoFromStranger);
    oPeer.Send(HexBytes("05 00"));                 // fewer than 3 bytes: ignored
    oPeer.Send(HexBytes("09 00 41 02 03 00 0F"));  // claims more than it holds: dropped
    oPeer.Send(Bytes());                           // empty: ignored, the server lives on
    oPeer.Send(aoFromPeer);
    oStranger.Send(aoRestart);
    // Three are expected: both restart requests and the peer's telegram. The connect request is
    // handled inside the connection and does not reach DataInd.
    ASSERT_TRUE(Udp().WaitForData(3, 2000));
    EXPECT_FALSE(Udp().WaitForData(4, 200));
    EXPECT_EQ((std::vector<Bytes>{aoRestart, aoFromPeer, aoRestart}), Udp().Data());
    // Receiving an empty datagram returns 0, the value that means end-of-stream on TCP, so a
    // reader treating both alike would have stopped.
    EXPECT_TRUE(Udp().IsReadThreadActive());
}

TEST_F(CUdpServerTest, TwoMessagesInOneDatagram) {
    CUdpSender oPeer(m_oContainer.GetPort());
    oPeer.Send(HexBytes("05 00 01 02 01 00 02"));
    ASSERT_FALSE(oPeer.Receive(2000).empty());
    // Seven bytes for length field 5, then eight for length field 6; each message is indicated on
    // its own.
    oPeer.Send(HexBytes("05 00 40 02 02 00 40 06 00 0C 82 02 00 00 8C"));
    ASSERT_TRUE(Udp().WaitForData(2, 2000));
    EXPECT_EQ((std::vector<Bytes>{HexBytes("05 00 40 02 02 00 40"), HexBytes("06 00 0C 82 02 00 00 8C")}),
              Udp().Data());
}

TEST_F(CUdpServerTest, RefusedConnectTextReturnsToWaiting) {
    CUdpSender oPeer(m_oContainer.GetPort());
    const std::string sText = "refuse me";
    // The nine characters give a length field of 2 + 2 + 9 + 1 = 14, or 16 bytes on the wire.
    oPeer.Send(MakeTelegram(0x0201, 1, Bytes(sText.begin(), sText.end())));
    EXPECT_EQ(HexBytes("06 00 01 82 01 00 FF 7D"), oPeer.Receive(2000));
    EXPECT_TRUE(WaitUntil([&] { return Udp().GetState() == CKedIPBase::STATE_UDP_SERVER_WAITING; }, 2000));
    // Unlike the refused TCP client, which sees a single false, the UDP server reports true and
    // then false.
    EXPECT_EQ((std::vector<bool>{true, false}), Udp().ConnectInds());
}

TEST_F(CUdpServerTest, PeerDisconnectReturnsToWaiting) {
    CUdpSender oPeer(m_oContainer.GetPort());
    oPeer.Send(HexBytes("05 00 01 02 01 00 02"));
    ASSERT_FALSE(oPeer.Receive(2000).empty());
    oPeer.Send(HexBytes("05 00 02 02 00 00 00"));
    EXPECT_EQ(HexBytes("06 00 02 82 00 00 00 80"), oPeer.Receive(2000));
    EXPECT_TRUE(WaitUntil([&] { return Udp().GetState() == CKedIPBase::STATE_UDP_SERVER_WAITING; }, 2000));
    EXPECT_NE(-1, Udp().GetSocket());
    const Bytes aoTelegram = HexBytes("05 00 0C 02 02 00 0C");
    EXPECT_EQ(CKedIPConnection::RESULT_NOT_ALLOWED,
              Udp().DataReq(aoTelegram.data(), static_cast<uint16_t>(aoTelegram.size()), 100));
}

TEST_F(CUdpServerTest, UdpClientConnectionTalksToTheUdpServer) {
    CRecordingConnection oClient;
    ASSERT_EQ(
        1, oClient.ConnectReq("127.0.0.1", m_oContainer.GetPort(), 2000, kPrefix, CKedIPBase::PROTOCOL_UDP, "", true));
    EXPECT_EQ(CKedIPBase::PROTOCOL_UDP, oClient.GetProtocol());
    EXPECT_EQ(CKedIPBase::STATE_CONNECTED, Udp().GetState());
    const Bytes aoUp = HexBytes("09 00 41 02 03 00 0F 00 00 00 4F");
    ASSERT_EQ(CKedIPConnection::RESULT_OK, oClient.DataReq(aoUp.data(), static_cast<uint16_t>(aoUp.size()), 1000));
    ASSERT_TRUE(Udp().WaitForData(1, 2000));
    EXPECT_EQ(std::vector<Bytes>{aoUp}, Udp().Data());
    const Bytes aoDown = HexBytes("06 00 0C 82 02 00 00 8C");
    ASSERT_EQ(CKedIPConnection::RESULT_OK, Udp().DataReq(aoDown.data(), static_cast<uint16_t>(aoDown.size()), 1000));
    ASSERT_TRUE(oClient.WaitForData(1, 2000));
    EXPECT_EQ(std::vector<Bytes>{aoDown}, oClient.Data());
    EXPECT_EQ(CKedIPConnection::RESULT_OK, oClient.DisconnectReq(1000));
    EXPECT_TRUE(WaitUntil([&] { return Udp().GetState() == CKedIPBase::STATE_UDP_SERVER_WAITING; }, 2000));
}

}  // namespace
