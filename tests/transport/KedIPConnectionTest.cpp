// Connect, send and disconnect of CKedIPConnection against loopback peers.
#include "transport/KedIPConnection.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/CaseName.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace kedtest;

// Passed to each connect in this file, and no test here varies it or checks its effect.
constexpr uint8_t kPrefix = 2;
// Layout of a telegram, low byte first: length 0x0005 counting the bytes after the length field,
// code 0x0201, id 0x0001, no data, and a check byte that is the XOR of code and id: 01^02^01^00 =
// 02. Seven bytes in all.
const Bytes kConnectRequest = HexBytes("05 00 01 02 01 00 02");
// Code 0x0202 with id 0 rather than a running number. The check byte is 02^02^00^00 = 00, so the
// last zero is the checksum and not padding.
const Bytes kDisconnectRequest = HexBytes("05 00 02 02 00 00 00");

// Connects over TCP with an empty connect text. bProtocol chooses whether the connect request and
// its confirmation are exchanged after the TCP connect; without it the link counts as up as soon
// as TCP is connected. Tests that need another text, host or protocol call ConnectReq themselves.
int Connect(CKedIPConnection& o, const CScriptedPeer& oPeer, bool bProtocol, uint32_t nTimeoutMs = 2000) {
    return o.ConnectReq(oPeer.Address(), oPeer.Port(), nTimeoutMs, kPrefix, CKedIPBase::PROTOCOL_TCP, "", bProtocol);
}

// A listener with backlog 0 whose queue is full: further SYNs are dropped, so a connect stays
// pending until its time-out (a silent host on loopback).
class CSilentHost {
public:
    // The order matters: the port must be known before the fillers can connect, and the fillers
    // must have taken the queue before a test connects, or that test's connect would succeed.
    CSilentHost() {
        m_nListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in s = LoopbackAddress(0);
        ::bind(m_nListen, reinterpret_cast<sockaddr*>(&s), sizeof(s));
        ::listen(m_nListen, 0);
        // The listener is bound to port 0, so the kernel picks a free port and the number can be
        // asked for only after the bind.
        m_nPort = BoundPort(m_nListen);
        // Linux still queues one finished connection at backlog 0, and nobody accepts it here.
        // More than one filler is used so that the queue is full whichever of them gets in first.
        for (int& nFd : m_anFillers) {
            // Non-blocking, because a filler whose SYN is dropped would otherwise hold up the
            // constructor. For the same reason the result of connect is ignored: an attempt still
            // in progress is a normal outcome.
            nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in sTo = LoopbackAddress(m_nPort);
            (void)::connect(nFd, reinterpret_cast<sockaddr*>(&sTo), sizeof(sTo));
        }
    }
    // The fillers stay open for the whole life of the host, since they are what keeps the queue
    // full.
    ~CSilentHost() {
        for (const int nFd : m_anFillers) {
            ::close(nFd);
        }
        ::close(m_nListen);
    }
    uint16_t Port() const { return m_nPort; }

private:
    int m_nListen = -1;
    int m_anFillers[3] = {-1, -1, -1};
    uint16_t m_nPort = 0;
};

TEST(CKedIPConnectionTest, DefaultConnectionIsDisconnectedTcp) {
    CRecordingConnection o;
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, o.GetState());
    EXPECT_EQ(CKedIPBase::PROTOCOL_TCP, o.GetProtocol());
    EXPECT_EQ(-1, o.GetSocket());
}

// With the connection protocol off there is no confirmation to wait for, so the single up
// indication is already recorded when ConnectReq returns. A second ConnectReq on a link that is up
// is refused with RESULT_NOT_ALLOWED and must not disturb it.
TEST(CKedIPConnectionTest, ConnectWithoutProtocolReportsUpAtOnce) {
    CScriptedPeer oPeer;
    CRecordingConnection o;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, Connect(o, oPeer, false));
    EXPECT_EQ(CKedIPBase::STATE_CONNECTED, o.GetState());
    EXPECT_EQ(std::vector<bool>{true}, o.ConnectInds());
    EXPECT_EQ("127.0.0.1", o.GetPeerAddressText());
    EXPECT_EQ(oPeer.Port(), o.GetPort());
    EXPECT_EQ(CKedIPConnection::RESULT_NOT_ALLOWED,
              o.ConnectReq("127.0.0.1", oPeer.Port(), 100, kPrefix, CKedIPBase::PROTOCOL_TCP, "", false));
}

// The peer has no handler of its own here, so its default answers confirm the connect request.
// That confirmation ends the wait inside ConnectReq and must not reach the owner as data.
TEST(CKedIPConnectionTest, ConnectHandshakeSendsConnectRequest) {
    CScriptedPeer oPeer;
    CRecordingConnection o;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, Connect(o, oPeer, true));
    ASSERT_TRUE(oPeer.WaitForTelegrams(1, 2000));
    EXPECT_EQ(kConnectRequest, oPeer.Received()[0]);
    EXPECT_EQ(std::vector<bool>{true}, o.ConnectInds());
    EXPECT_TRUE(o.Data().empty());  // the confirmation is consumed, not indicated
}

// The text goes into the data part without a terminator or a length of its own: the length field
// grows from 5 to 7, and the two characters enter the checksum.
TEST(CKedIPConnectionTest, ConnectTextTravelsInTheRequest) {
    CScriptedPeer oPeer;
    CRecordingConnection o;
    ASSERT_EQ(CKedIPConnection::RESULT_OK,
              o.ConnectReq("127.0.0.1", oPeer.Port(), 2000, kPrefix, CKedIPBase::PROTOCOL_TCP, "AB", true));
    ASSERT_TRUE(oPeer.WaitForTelegrams(1, 2000));
    // 0x0201, id 1, data "AB": CRC 01^02^01^00^41^42 = 0x01
    EXPECT_EQ(HexBytes("07 00 01 02 01 00 41 42 01"), oPeer.Received()[0]);
}

struct SRefusalCase {
    const char* m_sName;
    // An int rather than a byte, so that -1 lies outside the possible answers 0 to 255 and can
    // stand for silence.
    int m_nResultByte;  // -1: the peer does not answer
    int m_nExpected;
};

// Result byte 1 has a code of its own, 7. The other non-zero bytes tried, 0xFF and 0x42, both give
// 3, so an unfamiliar refusal is treated like a plain one. Silence gives 4, which lets a caller
// tell a refusal from a peer that never answered.
const SRefusalCase kRefusalCases[] = {
    {"LimitReached", 1, 7},
    {"Refused", 0xFF, 3},
    {"OtherResult", 0x42, 3},
    {"NoAnswer", -1, 4},
};

class CKedIPConnectRefusalTest : public ::testing::TestWithParam<SRefusalCase> {};

// TCP itself connects in each of these cases and the handshake then fails. The owner hears one
// down indication with no up before it, the socket is closed on this side, and the peer sees that
// close.
TEST_P(CKedIPConnectRefusalTest, LeavesStateOneAfterOneDownIndication) {
    const SRefusalCase& s = GetParam();
    CScriptedPeer oPeer;
    oPeer.SetHandler([&s](const Bytes& t) -> std::vector<Bytes> {
        // The case "NoAnswer" falls through to the empty list: the request is received, but
        // nothing goes back.
        if (TelegramCode(t) == 0x0201 && s.m_nResultByte >= 0) {
            return {MakeConfirmation(t, {static_cast<uint8_t>(s.m_nResultByte)})};
        }
        return {};
    });
    CRecordingConnection o;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(s.m_nExpected, Connect(o, oPeer, true, 400));
    // Silence must use up the whole 400 ms. The bound is 390 to leave 10 ms for clock and timer
    // rounding. The answered cases have no lower bound.
    if (s.m_nResultByte < 0) {
        EXPECT_GE(MsSince(t0), 390);
    }
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, o.GetState());
    EXPECT_EQ(-1, o.GetSocket());
    EXPECT_EQ(std::vector<bool>{false}, o.ConnectInds());
    EXPECT_TRUE(oPeer.WaitForClientClosed(2000));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CKedIPConnectRefusalTest, ::testing::ValuesIn(kRefusalCases), kedtest::SCaseName());

// A listener that accepts one connection and closes it at once, before anything is read (a gateway
// that is restarting, say).
class CAcceptAndClose {
public:
    CAcceptAndClose() {
        m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in s = LoopbackAddress(0);
        ::bind(m_nListen, reinterpret_cast<sockaddr*>(&s), sizeof(s));
        ::listen(m_nListen, 4);
        m_nPort = BoundPort(m_nListen);
        // Started last in the constructor, when the listener and the port are set, because the
        // thread uses m_nListen at once. It serves a single connection and then ends.
        m_oThread = std::thread([this] {
            const int nFd = ::accept(m_nListen, nullptr, nullptr);
            if (nFd >= 0) {
                ::close(nFd);
            }
        });
    }
    ~CAcceptAndClose() {
        ::shutdown(m_nListen, SHUT_RDWR);  // wakes an accept that is still waiting
        // The join comes before the close, so that the descriptor stays valid while the thread may
        // still be inside accept. If no client ever came, the shutdown above is what lets this
        // join return.
        m_oThread.join();
        ::close(m_nListen);
    }
    uint16_t Port() const { return m_nPort; }

private:
    int m_nListen = -1;
    uint16_t m_nPort = 0;
    std::thread m_oThread;
};

struct SClosingPeerCase {
    const char* m_sName;
    bool m_bReadsTheRequest;  // false: closes at accept; true: once the connect request is in
};

const SClosingPeerCase kClosingPeerCases[] = {
    {"AtAccept", false},
    {"OnTheConnectRequest", true},
};

// Covers two moments of the close: right after the accept, where it may come before the connect
// request is even sent, and after the request has arrived, when the client is waiting for the
// confirmation. Both must look the same to the caller.
class CKedIPConnectClosingPeerTest : public ::testing::TestWithParam<SClosingPeerCase> {};

// The close ends the attempt with "not connected" instead of the time-out's code after the whole
// time-out (30 s here, which a regression would wait out).
TEST_P(CKedIPConnectClosingPeerTest, EndsTheHandshakeAtOnceWithNotConnected) {
    constexpr uint32_t kTimeoutMs = 30000;
    CRecordingConnection o;
    int nResult = 0;
    // Each peer lives only inside its branch, while the connection is declared outside and
    // outlives it. The checks below therefore run on a connection whose peer is already gone.
    if (GetParam().m_bReadsTheRequest) {
        CScriptedPeer oPeer;
        // The peer closes from within its own handler, so the close follows the request directly,
        // and the empty list means no confirmation is sent.
        oPeer.SetHandler([&oPeer](const Bytes&) {
            oPeer.CloseClient();
            return std::vector<Bytes>{};
        });
        nResult = Connect(o, oPeer, true, kTimeoutMs);
    } else {
        CAcceptAndClose oPeer;
        nResult = o.ConnectReq("127.0.0.1", oPeer.Port(), kTimeoutMs, kPrefix, CKedIPBase::PROTOCOL_TCP, "", true);
    }
    EXPECT_EQ(CKedIPConnection::RESULT_NOT_CONNECTED, nResult);
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, o.GetState());
    EXPECT_EQ(-1, o.GetSocket());
    EXPECT_EQ(std::vector<bool>{false}, o.ConnectInds());
}

INSTANTIATE_TEST_SUITE_P(Peers, CKedIPConnectClosingPeerTest, ::testing::ValuesIn(kClosingPeerCases),
                         kedtest::SCaseName());

// The value 3 is cast into the enum to reach the branch for a protocol the connection does not
// know. It must fail with a result code and leave the state untouched.
TEST(CKedIPConnectionTest, UnknownProtocolGivesSocketError) {
    CRecordingConnection o;
    EXPECT_EQ(CKedIPConnection::RESULT_SOCKET_ERROR,
              o.ConnectReq("127.0.0.1", 1, 100, kPrefix, static_cast<CKedIPBase::EProtocol>(3), "", false));
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, o.GetState());
}

// The name fails before there is any socket to connect, so the owner gets no indication at all.
// This differs from a refused handshake, which ends with one down indication.
TEST(CKedIPConnectionTest, UnresolvableNameFailsAtOnce) {
    CRecordingConnection o;
    const Clock::time_point t0 = Clock::now();
    // An empty label is rejected by the resolver itself, so no name server is asked.
    EXPECT_EQ(CKedIPConnection::RESULT_NOT_CONNECTED,
              o.ConnectReq("bad..name", 5001, 3000, kPrefix, CKedIPBase::PROTOCOL_TCP, "", true));
    EXPECT_LT(MsSince(t0), 2000);  // not the 3 s time-out
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, o.GetState());
    EXPECT_TRUE(o.ConnectInds().empty());
}

// On loopback a port without a listener answers the SYN with a reset, so the attempt fails at
// once. The result differs from that of a silent host, which is RESULT_NOT_CONNECTED.
TEST(CKedIPConnectionTest, PortWithoutListenerGivesSocketError) {
    CRecordingConnection o;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(CKedIPConnection::RESULT_SOCKET_ERROR,
              o.ConnectReq("127.0.0.1", UnusedPort(), 3000, kPrefix, CKedIPBase::PROTOCOL_TCP, "", true));
    EXPECT_LT(MsSince(t0), 2000);  // not the 3 s time-out
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, o.GetState());
    EXPECT_EQ(-1, o.GetSocket());
}

// The time-out must also bound the TCP connect, not just the handshake after it. The window runs
// from 290 ms, 10 ms under the time-out for rounding, to 2 s, which leaves room for a loaded
// machine but is far below the kernel's own connect time-out.
TEST(CKedIPConnectionTest, SilentHostTimesOutWithNotConnected) {
    CSilentHost oHost;
    CRecordingConnection o;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(CKedIPConnection::RESULT_NOT_CONNECTED,
              o.ConnectReq("127.0.0.1", oHost.Port(), 300, kPrefix, CKedIPBase::PROTOCOL_TCP, "", true));
    EXPECT_GE(MsSince(t0), 290);
    EXPECT_LT(MsSince(t0), 2000);
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, o.GetState());
}

// What a failed connect leaves for its caller: the system's reason, or none where the result says
// all (the peer refused, or the attempt succeeded), per thread.
enum class ETarget { eNoListener, eSilentHost, eBadName, ePeer };

// The error number and the resolver's error are kept apart, because the two number ranges mean
// different things. A name that cannot be resolved therefore has m_nErrno 0 but still has a text.
struct SConnectFailureCase {
    const char* m_sName;
    ETarget m_eTarget;
    int m_nResult;
    int m_nErrno;
    const char* m_sText;  // as glibc words it
};

// Results as numbers: 1 is success, 2 a socket error, 3 not connected and 7 a peer at its limit.
// The last two rows share the target ePeer and differ in the answer the peer is told to give.
const SConnectFailureCase kConnectFailureCases[] = {
    {"NoListener", ETarget::eNoListener, 2, ECONNREFUSED, "Connection refused"},
    {"SilentHost", ETarget::eSilentHost, 3, ETIMEDOUT, "Connection timed out"},
    {"NameTheResolverRefuses", ETarget::eBadName, 3, 0, "Name or service not known"},
    {"PeerAtItsLimit", ETarget::ePeer, 7, 0, ""},
    {"Accepted", ETarget::ePeer, 1, 0, ""},
};

class CKedIPConnectFailureTest : public ::testing::TestWithParam<SConnectFailureCase> {};

// The failure record is read through a static method, without the connection object, so it belongs
// to the calling thread and its latest attempt. It has to be fetched on the thread that called
// ConnectReq, before that thread tries again.
TEST_P(CKedIPConnectFailureTest, KeepsTheSystemsReasonForTheCaller) {
    const SConnectFailureCase& sCase = GetParam();
    CSilentHost oSilent;
    CScriptedPeer oPeer;
    // The answer is derived from the expected result: 7 makes the peer send result byte 1,
    // anything else sends 0. For the rows "PeerAtItsLimit" and "Accepted" this gives 7 and 1; the
    // other rows never reach this peer.
    oPeer.SetHandler([&sCase](const Bytes& t) -> std::vector<Bytes> {
        return {MakeConfirmation(t, {static_cast<uint8_t>(sCase.m_nResult == 7 ? 1 : 0)})};
    });
    const std::string sHost = sCase.m_eTarget == ETarget::eBadName ? "bad..name" : "127.0.0.1";
    const uint16_t nPort = sCase.m_eTarget == ETarget::eNoListener   ? UnusedPort()
                           : sCase.m_eTarget == ETarget::eSilentHost ? oSilent.Port()
                                                                     : oPeer.Port();
    CRecordingConnection o;
    // A failure of another attempt before must not show through.
    (void)o.ConnectReq("127.0.0.1", UnusedPort(), 300, kPrefix, CKedIPBase::PROTOCOL_TCP, "", true);
    // The attempt just above left "connection refused" behind. The rows that expect error number 0
    // thus prove that a new attempt clears the old reason, also when it succeeds.
    ASSERT_EQ(sCase.m_nResult, o.ConnectReq(sHost, nPort, 300, kPrefix, CKedIPBase::PROTOCOL_TCP, "", true));
    const CKedIPConnection::SConnectFailure sFailure = CKedIPConnection::LastConnectFailure();
    EXPECT_EQ(sCase.m_nErrno, sFailure.m_nErrno);
    // Compares two truth values: the resolver's error must be set for the bad name and must be
    // zero for every other target.
    EXPECT_EQ(sCase.m_eTarget == ETarget::eBadName, sFailure.m_nResolverError != 0);
    EXPECT_EQ(sCase.m_sText, CKedIPConnection::ConnectFailureText(sFailure));
    // Another thread's attempts are its own.
    CKedIPConnection::SConnectFailure sOther{-1, -1};
    // The other thread has made no attempt, so it must see zeros. The record starts at -1 in both
    // fields so that zeros can only come from the call and not from the initial value.
    std::thread([&sOther] { sOther = CKedIPConnection::LastConnectFailure(); }).join();
    EXPECT_EQ(0, sOther.m_nErrno);
    EXPECT_EQ(0, sOther.m_nResolverError);
}

INSTANTIATE_TEST_SUITE_P(Targets, CKedIPConnectFailureTest, ::testing::ValuesIn(kConnectFailureCases),
                         kedtest::SCaseName());

// Pins the two refusals apart: with no link at all DataReq says RESULT_NOT_CONNECTED, while an
// attempt under way gives RESULT_NOT_ALLOWED to sending, disconnecting and closing alike.
TEST(CKedIPConnectionTest, DataReqRefusedWhileDisconnectedOrConnecting) {
    CRecordingConnection o;
    // A complete telegram: code 0x0240, id 5, no data, check byte 40^02^05^00 = 47.
    const unsigned char ac[] = {0x05, 0x00, 0x40, 0x02, 0x05, 0x00, 0x47};
    EXPECT_EQ(CKedIPConnection::RESULT_NOT_CONNECTED, o.DataReq(ac, sizeof(ac), 100));

    CSilentHost oHost;
    // The silent host keeps this connect pending for its full second, and that is the time the
    // three calls below have to meet STATE_CONNECTING. The thread uses the connection and the host
    // by reference, so it is joined before either is destroyed.
    std::thread oConnecting(
        [&] { (void)o.ConnectReq("127.0.0.1", oHost.Port(), 1000, kPrefix, CKedIPBase::PROTOCOL_TCP, "", false); });
    ASSERT_TRUE(WaitUntil([&] { return o.GetState() == CKedIPBase::STATE_CONNECTING; }, 2000));
    EXPECT_EQ(CKedIPConnection::RESULT_NOT_ALLOWED, o.DataReq(ac, sizeof(ac), 100));
    EXPECT_EQ(CKedIPConnection::RESULT_NOT_ALLOWED, o.DisconnectReq(100));
    EXPECT_EQ(CKedIPConnection::RESULT_NOT_ALLOWED, o.CloseConnection());
    oConnecting.join();
}

// A length of 0 is accepted with a valid pointer and with null. The real telegram sent last serves
// as a marker: TCP keeps the order, so if it is the only thing the peer received, the two empty
// calls put nothing on the wire.
TEST(CKedIPConnectionTest, EmptyDataReqSucceedsWithoutSending) {
    CScriptedPeer oPeer;
    CRecordingConnection o;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, Connect(o, oPeer, false));
    const unsigned char ac[] = {0x05, 0x00, 0x40, 0x02, 0x05, 0x00, 0x47};
    EXPECT_EQ(CKedIPConnection::RESULT_OK, o.DataReq(ac, 0, 100));
    EXPECT_EQ(CKedIPConnection::RESULT_OK, o.DataReq(nullptr, 0, 100));
    EXPECT_EQ(CKedIPConnection::RESULT_OK, o.DataReq(ac, sizeof(ac), 1000));
    ASSERT_TRUE(oPeer.WaitForTelegrams(1, 2000));
    EXPECT_EQ(std::vector<Bytes>{Bytes(ac, ac + sizeof(ac))}, oPeer.Received());
}

// Without the protocol nothing is sent before the close, which the peer's empty list confirms.
// Once the link is down, both ways of ending it are refused instead of giving a second down
// indication.
TEST(CKedIPConnectionTest, DisconnectWithoutProtocolClosesAtOnce) {
    CScriptedPeer oPeer;
    CRecordingConnection o;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, Connect(o, oPeer, false));
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(CKedIPConnection::RESULT_OK, o.DisconnectReq(2000));
    EXPECT_LT(MsSince(t0), 1500);  // no wait for a confirmation of 2 s
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, o.GetState());
    EXPECT_EQ((std::vector<bool>{true, false}), o.ConnectInds());
    EXPECT_TRUE(oPeer.WaitForClientClosed(2000));
    EXPECT_TRUE(oPeer.Received().empty());
    EXPECT_EQ(CKedIPConnection::RESULT_NOT_ALLOWED, o.DisconnectReq(100));
    EXPECT_EQ(CKedIPConnection::RESULT_NOT_ALLOWED, o.CloseConnection());
}

// The disconnect request is the second telegram, at index 1, because the connect request came
// first. The state is already disconnected when DisconnectReq returns.
TEST(CKedIPConnectionTest, DisconnectHandshakeWithAnsweringPeer) {
    CScriptedPeer oPeer;
    CRecordingConnection o;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, Connect(o, oPeer, true));
    EXPECT_EQ(CKedIPConnection::RESULT_OK, o.DisconnectReq(2000));
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, o.GetState());
    EXPECT_EQ((std::vector<bool>{true, false}), o.ConnectInds());
    ASSERT_TRUE(oPeer.WaitForTelegrams(2, 2000));
    EXPECT_EQ(kDisconnectRequest, oPeer.Received()[1]);
}

// A refusal by the peer changes the result but not the outcome: the link is closed all the same.
TEST(CKedIPConnectionTest, DisconnectAnsweredWithNonZeroResultIsSocketError) {
    CScriptedPeer oPeer;
    oPeer.SetHandler([](const Bytes& t) -> std::vector<Bytes> {
        if (TelegramCode(t) == 0x0202) {
            return {MakeConfirmation(t, {0x01})};
        }
        return CScriptedPeer::AnswerConnectionProtocol(t);
    });
    CRecordingConnection o;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, Connect(o, oPeer, true));
    EXPECT_EQ(CKedIPConnection::RESULT_SOCKET_ERROR, o.DisconnectReq(2000));
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, o.GetState());
}

TEST(CKedIPConnectionTest, DisconnectWithSilentPeerTimesOutAndStillCloses) {
    CScriptedPeer oPeer;
    // Answers the connect request so that the link comes up, then stays silent, so the disconnect
    // request has to run into its time-out.
    oPeer.SetHandler([](const Bytes& t) -> std::vector<Bytes> {
        if (TelegramCode(t) == 0x0201) {
            return {MakeConfirmation(t, {0x00})};
        }
        return {};
    });
    CRecordingConnection o;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, Connect(o, oPeer, true));
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(CKedIPConnection::RESULT_TIMEOUT, o.DisconnectReq(300));
    EXPECT_GE(MsSince(t0), 290);
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, o.GetState());
    EXPECT_EQ((std::vector<bool>{true, false}), o.ConnectInds());
    EXPECT_TRUE(oPeer.WaitForClientClosed(2000));
}

// A gateway that closes its side on the disconnect request instead of confirming it: no
// confirmation can come any more, and the caller learns that at once, not after its time-out.
TEST(CKedIPConnectionTest, DisconnectEndsAtOnceWhenThePeerClosesInsteadOfConfirming) {
    // The handler only withholds the confirmation. The close comes from a thread of the test,
    // which waits until the request has been recorded.
    CScriptedPeer oPeer;
    oPeer.SetHandler([](const Bytes& t) -> std::vector<Bytes> {
        if (TelegramCode(t) == 0x0202) {
            return {};
        }
        return CScriptedPeer::AnswerConnectionProtocol(t);
    });
    CRecordingConnection o;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, Connect(o, oPeer, true));
    // The wait is limited to 5 s, so the join below returns even if no disconnect request is ever
    // sent.
    std::thread oCloser([&oPeer] {
        if (oPeer.WaitForCode(0x0202, 5000)) {
            oPeer.CloseClient();
        }
    });
    const Clock::time_point t0 = Clock::now();
    // The result is the same as for a silent peer, so the elapsed time is what tells the cases
    // apart: under 10 s although the time-out is 20 s.
    EXPECT_EQ(CKedIPConnection::RESULT_TIMEOUT, o.DisconnectReq(20000));
    EXPECT_LT(MsSince(t0), 10000);
    oCloser.join();
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, o.GetState());
    EXPECT_EQ((std::vector<bool>{true, false}), o.ConnectInds());
}

// The peer is declared outside the inner block so that it outlives the connection and can record
// what the destructor sends.
TEST(CKedIPConnectionTest, DestructorDisconnectsWithHandshake) {
    CScriptedPeer oPeer;
    {
        CRecordingConnection o;
        ASSERT_EQ(CKedIPConnection::RESULT_OK, Connect(o, oPeer, true));
    }
    ASSERT_TRUE(oPeer.WaitForTelegrams(2, 2000));
    EXPECT_EQ(kDisconnectRequest, oPeer.Received()[1]);
    EXPECT_TRUE(oPeer.WaitForClientClosed(2000));
}

// Several threads send large telegrams at once through a small send buffer, so that sends are
// partial; the peer must still cut exactly the telegrams that were sent.
TEST(CKedIPConnectionTest, ConcurrentSendersNeverInterleaveTelegrams) {
    CScriptedPeer oPeer;
    oPeer.SetHandler([](const Bytes&) { return std::vector<Bytes>{}; });
    CRecordingConnection o;
    ASSERT_EQ(CKedIPConnection::RESULT_OK, Connect(o, oPeer, false));
    const int nSmall = 4096;
    // Linux doubles the requested size, but the longer telegrams, up to about 17 kB, still do not
    // fit in one piece. Such a send has to continue in several steps, which is where another
    // thread could slip in.
    ASSERT_EQ(0, ::setsockopt(o.GetSocket(), SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof(nSmall)));

    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::atomic<int> nFailures{0};
    std::vector<std::thread> aoThreads;
    for (int nThread = 0; nThread < kThreads; ++nThread) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // are already running.
        aoThreads.emplace_back([&, nThread] {
            for (int i = 0; i < kPerThread; ++i) {
                // Length and fill byte both follow from thread and round. Thread 3 in round 24
                // sends 3000 + 12000 + 2328 = 17328 bytes filled with 3 * 16 + 8 = 56. The fill
                // repeats after 16 rounds, but the round itself is stored in byte 1.
                Bytes aoData(3000 + static_cast<size_t>(nThread * 4000 + i * 97),
                             static_cast<uint8_t>(nThread * 16 + i % 16));
                aoData[0] = static_cast<uint8_t>(nThread);
                aoData[1] = static_cast<uint8_t>(i);
                const Bytes aoTelegram = MakeTelegram(0x0240, static_cast<uint16_t>(i), aoData);
                if (o.DataReq(aoTelegram.data(), static_cast<uint16_t>(aoTelegram.size()), 5000) != 1) {
                    // Failures are counted in an atomic and checked after the join, so the sending
                    // threads share nothing else that they write.
                    ++nFailures;
                }
            }
        });
    }
    for (std::thread& oThread : aoThreads) {
        oThread.join();
    }
    EXPECT_EQ(0, nFailures.load());
    ASSERT_TRUE(oPeer.WaitForTelegrams(kThreads * kPerThread, 5000));
    const std::vector<Bytes> aoReceived = oPeer.Received();
    ASSERT_EQ(static_cast<size_t>(kThreads * kPerThread), aoReceived.size());
    // Telegrams of different threads may arrive in any order, so each one is judged by the thread
    // and round it carries rather than by its position.
    for (const Bytes& t : aoReceived) {
        const Bytes aoData = TelegramData(t);
        ASSERT_GE(aoData.size(), 3000u);
        const int nThread = aoData[0];
        const int i = aoData[1];
        ASSERT_LT(nThread, kThreads);
        // Building the telegram again from its data checks length field, code, id and checksum in
        // one comparison.
        EXPECT_EQ(MakeTelegram(0x0240, static_cast<uint16_t>(i), aoData), t);
        EXPECT_EQ(3000u + static_cast<size_t>(nThread * 4000 + i * 97), aoData.size());
        // Starts at 2 because the first two bytes hold the thread and the round instead of the
        // fill.
        for (size_t n = 2; n < aoData.size(); ++n) {
            if (aoData[n] != static_cast<uint8_t>(nThread * 16 + i % 16)) {
                FAIL() << "telegram " << nThread << "/" << i << " corrupted at byte " << n;
            }
        }
    }
}

// Reconnecting right after a close, many times, between two peers: every link delivers what its
// peer sends, and no reading thread of an earlier link takes a later one down.
TEST(CKedIPConnectionTest, QuickReconnectsKeepEachLinkToItsOwnReader) {
    // One connection object is reused for all rounds, so its recorded data and indications add up
    // over the links: round i must add the entry at index i.
    CScriptedPeer oPeerA;
    CScriptedPeer oPeerB;
    CRecordingConnection o;
    constexpr int kRounds = 8;
    // Accepted connections counted per peer. Round 2, for instance, waits for the second accept of
    // the first peer, so the telegram goes out on the new link and not on the one just closed.
    size_t anAccepted[2] = {0, 0};
    std::vector<bool> abExpected;
    for (int i = 0; i < kRounds; ++i) {
        CScriptedPeer& oPeer = (i % 2 == 0) ? oPeerA : oPeerB;
        ASSERT_EQ(CKedIPConnection::RESULT_OK, Connect(o, oPeer, false)) << "round " << i;
        ASSERT_TRUE(oPeer.WaitForAccepted(++anAccepted[i % 2], 2000));
        ASSERT_TRUE(oPeer.Send(MakeTelegram(0x0203, static_cast<uint16_t>(i))));
        ASSERT_TRUE(o.WaitForData(static_cast<size_t>(i + 1), 2000)) << "round " << i;
        EXPECT_EQ(MakeTelegram(0x0203, static_cast<uint16_t>(i)), o.Data()[static_cast<size_t>(i)]);
        abExpected.push_back(true);
        // The last link stays open, since a reader left over from an earlier round needs a live
        // link it could wrongly take down. Eight rounds give 8 up and 7 down indications, and a
        // sixteenth must not come.
        if (i + 1 < kRounds) {
            ASSERT_EQ(CKedIPConnection::RESULT_OK, o.CloseConnection());
            abExpected.push_back(false);
        }
    }
    // Longer than one wait slice of a reading thread: an old reader would have woken by now.
    EXPECT_FALSE(o.WaitForConnectInds(abExpected.size() + 1, 1300));
    EXPECT_EQ(abExpected, o.ConnectInds());
    EXPECT_EQ(CKedIPBase::STATE_CONNECTED, o.GetState());
    // Round 7, the last, is odd, so the open link belongs to the second peer. This telegram is the
    // ninth and shows that the link still delivers.
    ASSERT_TRUE(oPeerB.Send(MakeTelegram(0x0203, 99)));
    EXPECT_TRUE(o.WaitForData(kRounds + 1, 2000));
}

TEST(CKedIPConnectionTest, SendTimeoutClosesTheLink) {
    // A peer that never reads: the send buffer fills and a send cannot finish in time.
    const int nListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s = LoopbackAddress(0);
    ::bind(nListen, reinterpret_cast<sockaddr*>(&s), sizeof(s));
    ::listen(nListen, 4);
    // Set on the listener before the client connects, because an accepted socket inherits its
    // receive buffer size and the window is settled during the connect.
    const int nSmall = 4096;
    ::setsockopt(nListen, SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof(nSmall));
    CRecordingConnection o;
    ASSERT_EQ(CKedIPConnection::RESULT_OK,
              o.ConnectReq("127.0.0.1", BoundPort(nListen), 2000, kPrefix, CKedIPBase::PROTOCOL_TCP, "", false));
    ::setsockopt(o.GetSocket(), SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof(nSmall));
    const int nPeer = ::accept(nListen, nullptr, nullptr);
    // 60000 data bytes plus 7 for length, code, id and checksum make 60007, which still fits the
    // 16-bit length of DataReq.
    const Bytes aoBig = MakeTelegram(0x0240, 1, Bytes(60000, 0x55));
    int nResult = CKedIPConnection::RESULT_OK;
    const Clock::time_point t0 = Clock::now();
    // The first sends may succeed while the buffers take them in. The loop stops at the first
    // result that is not RESULT_OK, and the limit of 100 keeps it finite if none ever times out.
    for (int i = 0; i < 100 && nResult == CKedIPConnection::RESULT_OK; ++i) {
        nResult = o.DataReq(aoBig.data(), static_cast<uint16_t>(aoBig.size()), 200);
    }
    EXPECT_EQ(CKedIPConnection::RESULT_TIMEOUT, nResult);
    EXPECT_LT(MsSince(t0), 3000);
    // A send cut off by its time-out may have left part of a telegram on the wire, after which the
    // peer could not find the next boundary. The link therefore goes down and the owner is told
    // once.
    EXPECT_EQ(CKedIPBase::STATE_DISCONNECTED, o.GetState());
    EXPECT_EQ((std::vector<bool>{true, false}), o.ConnectInds());
    ::close(nPeer);
    ::close(nListen);
}

TEST(CKedIPConnectionTest, SetSocketOptionsFailsOnNonTcpSocket) {
    int anPair[2];
    // A Unix domain socket is a valid descriptor that knows no TCP options, so setting them fails
    // without any network.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, anPair));
    EXPECT_EQ(CKedIPConnection::RESULT_SOCKET_ERROR, CKedIPConnection::SetSocketOptions(anPair[0]));
    ::close(anPair[0]);
    ::close(anPair[1]);
    const int nTcp = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(CKedIPConnection::RESULT_OK, CKedIPConnection::SetSocketOptions(nTcp));
    // Starts at 0 so that a failing getsockopt cannot pass for the expected value. The option is
    // the idle time in seconds before the first keep-alive probe.
    int nIdle = 0;
    socklen_t nLen = sizeof(nIdle);
    ::getsockopt(nTcp, IPPROTO_TCP, TCP_KEEPIDLE, &nIdle, &nLen);
    EXPECT_EQ(5, nIdle);
    ::close(nTcp);
}

}  // namespace
