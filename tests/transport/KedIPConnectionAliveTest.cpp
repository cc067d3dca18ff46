// Keep-alive on loopback with a 200 ms interval (50 ms ticks). What matters is the tick on which
// something happens, not the millisecond: lower bounds hold however late a thread runs, so they
// are exact; a loaded machine stretches ticks, so upper bounds only catch a link that is never
// supervised, and the tick itself is pinned by what was sent before it (see
// SilentPeerIsDeclaredDeadOnTheFifthTick).
#include "transport/KedIPConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace kedtest;

constexpr uint8_t kPrefix = 2;
constexpr uint32_t kIntervalMs = 200;
const Bytes kAliveRequest200 = HexBytes("09 00 0D 02 00 00 C8 00 00 00 C7");
const Bytes kAliveRequest0 = HexBytes("09 00 0D 02 00 00 00 00 00 00 0F");
const Bytes kAliveConfirmation = HexBytes("06 00 0D 82 00 00 00 8F");
// Sent right after SetAlive returns: an alive request that precedes it on the stream was sent by
// SetAlive itself, at once, rather than by the alive thread on a later tick.
const Bytes kMarker = HexBytes("05 00 08 02 07 00 0F");
// Upper bound for a stretch of a few ticks under a loaded, sanitized build.
constexpr int64_t kFewTicksAtMostMs = 2000;

// Every telegram the peer receives, with its arrival time; the handler answers through oAnswer.
class CTimedPeer {
public:
    using Answer = std::function<std::vector<Bytes>(const Bytes&)>;
    explicit CTimedPeer(Answer oAnswer = CScriptedPeer::AnswerConnectionProtocol) : m_oAnswer(std::move(oAnswer)) {
        m_oPeer.SetHandler([this](const Bytes& t) {
            {
                const std::lock_guard<std::mutex> oLock(m_oMutex);
                m_aoLog.push_back({Clock::now(), t});
            }
            return m_oAnswer(t);
        });
    }
    struct SEntry {
        Clock::time_point m_tAt;
        Bytes m_aoTelegram;
    };
    std::vector<SEntry> WithCode(uint16_t nCode) const {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        std::vector<SEntry> ao;
        for (const SEntry& s : m_aoLog) {
            if (TelegramCode(s.m_aoTelegram) == nCode) {
                ao.push_back(s);
            }
        }
        return ao;
    }
    bool WaitForCount(uint16_t nCode, size_t nCount, int nTimeoutMs) const {
        return WaitUntil([&] { return WithCode(nCode).size() >= nCount; }, nTimeoutMs);
    }
    CScriptedPeer& Peer() { return m_oPeer; }

private:
    Answer m_oAnswer;
    mutable std::mutex m_oMutex;
    std::vector<SEntry> m_aoLog;
    CScriptedPeer m_oPeer;  // last: its thread stops before the log goes away
};

int64_t MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

std::vector<Bytes> AnswerConnectOnly(const Bytes& t) {
    if (TelegramCode(t) == 0x0201) {
        return {MakeConfirmation(t, {0x00})};
    }
    return {};
}

class CAliveTest : public ::testing::Test {
protected:
    void Connect(CTimedPeer& oPeer) {
        m_poConnection = std::make_unique<CRecordingConnection>();
        ASSERT_EQ(CKedIPConnection::RESULT_OK, m_poConnection->ConnectReq("127.0.0.1", oPeer.Peer().Port(), 2000,
                                                                          kPrefix, CKedIPBase::PROTOCOL_TCP, "", true));
    }
    std::unique_ptr<CRecordingConnection> m_poConnection;
};

// Where the first telegram with this code stands among all that the peer received.
size_t IndexOf(const CScriptedPeer& oPeer, uint16_t nCode) {
    const std::vector<Bytes> aoAll = oPeer.Received();
    for (size_t i = 0; i < aoAll.size(); ++i) {
        if (TelegramCode(aoAll[i]) == nCode) {
            return i;
        }
    }
    return aoAll.size();
}

TEST_F(CAliveTest, SetAliveSendsAtOnceThenEveryThirdQuietTick) {
    CTimedPeer oPeer;
    Connect(oPeer);
    EXPECT_EQ(CKedIPConnection::RESULT_OK, m_poConnection->SetAlive(kIntervalMs));
    ASSERT_EQ(CKedIPConnection::RESULT_OK,
              m_poConnection->DataReq(kMarker.data(), static_cast<uint16_t>(kMarker.size()), 1000));
    EXPECT_EQ(CKedIPConnection::ALIVE_ACTIVE, m_poConnection->GetAliveMode());
    ASSERT_TRUE(oPeer.WaitForCount(0x020D, 6, 10000));
    const auto aoAlive = oPeer.WithCode(0x020D);
    EXPECT_EQ(kAliveRequest200, aoAlive[0].m_aoTelegram);
    EXPECT_LT(IndexOf(oPeer.Peer(), 0x020D), IndexOf(oPeer.Peer(), 0x0208));
    for (size_t i = 1; i < 6; ++i) {
        const int64_t nGap = MsBetween(aoAlive[i - 1].m_tAt, aoAlive[i].m_tAt);
        // Three ticks of 50 ms; the first gap may be two, when the new alive thread's first tick
        // comes right after SetAlive rather than one tick later.
        EXPECT_GE(nGap, i == 1 ? 90 : 120) << "request " << i;
        EXPECT_LE(nGap, kFewTicksAtMostMs) << "request " << i;
    }
    EXPECT_EQ(CKedIPBase::STATE_CONNECTED, m_poConnection->GetState());
    EXPECT_EQ(std::vector<bool>{true}, m_poConnection->ConnectInds());
}

TEST_F(CAliveTest, TrafficBothWaysEveryTwoTicksSuppressesAliveRequests) {
    CTimedPeer oPeer([](const Bytes& t) -> std::vector<Bytes> {
        if (TelegramCode(t) == 0x0240) {
            return {MakeConfirmation(t, {0x00})};
        }
        return CScriptedPeer::AnswerConnectionProtocol(t);
    });
    Connect(oPeer);
    ASSERT_EQ(CKedIPConnection::RESULT_OK, m_poConnection->SetAlive(kIntervalMs));
    const Bytes aoRequest = MakeTelegram(0x0240, 5);
    const Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(900);
    int nSent = 0;
    while (Clock::now() < tEnd) {
        ASSERT_EQ(CKedIPConnection::RESULT_OK,
                  m_poConnection->DataReq(aoRequest.data(), static_cast<uint16_t>(aoRequest.size()), 500));
        ++nSent;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));  // pacing the traffic, not syncing
    }
    ASSERT_TRUE(m_poConnection->WaitForData(static_cast<size_t>(nSent), 2000));
    EXPECT_EQ(1u, oPeer.WithCode(0x020D).size());  // only the one SetAlive sends at once
    EXPECT_EQ(CKedIPBase::STATE_CONNECTED, m_poConnection->GetState());
}

TEST_F(CAliveTest, SilentPeerIsDeclaredDeadOnTheFifthTick) {
    CTimedPeer oPeer(AnswerConnectOnly);
    Connect(oPeer);
    const Clock::time_point t0 = Clock::now();
    ASSERT_EQ(CKedIPConnection::RESULT_OK, m_poConnection->SetAlive(kIntervalMs));
    ASSERT_EQ(CKedIPConnection::RESULT_OK,
              m_poConnection->DataReq(kMarker.data(), static_cast<uint16_t>(kMarker.size()), 1000));
    ASSERT_TRUE(oPeer.WaitForCount(0x0202, 1, 10000));
    const auto aoDisconnect = oPeer.WithCode(0x0202);
    const int64_t nDeadAt = MsBetween(t0, aoDisconnect[0].m_tAt);
    EXPECT_GE(nDeadAt, 200);  // five ticks
    EXPECT_LE(nDeadAt, kFewTicksAtMostMs);
    // At once, then on the third and fourth silent ticks: the disconnect follows exactly these
    // three, which pins it to the fifth tick however long the ticks took.
    const auto aoAlive = oPeer.WithCode(0x020D);
    ASSERT_EQ(3u, aoAlive.size());
    EXPECT_LT(IndexOf(oPeer.Peer(), 0x020D), IndexOf(oPeer.Peer(), 0x0208));
    EXPECT_GE(MsBetween(aoAlive[0].m_tAt, aoAlive[2].m_tAt), 100);
    ASSERT_TRUE(m_poConnection->WaitForConnectInds(2, 5000));
    const int64_t nDownAfter = MsBetween(aoDisconnect[0].m_tAt, m_poConnection->LastConnectIndTime());
    EXPECT_GE(nDownAfter, 900);   // DisconnectReq(1000) waited for a confirmation,
    EXPECT_LE(nDownAfter, 1900);  // and only once
    EXPECT_EQ((std::vector<bool>{true, false}), m_poConnection->ConnectInds());
    EXPECT_TRUE(WaitUntil([&] { return m_poConnection->GetState() == CKedIPBase::STATE_DISCONNECTED; }, 2000));
    EXPECT_TRUE(WaitUntil([&] { return m_poConnection->GetAliveMode() == CKedIPConnection::ALIVE_OFF; }, 1000));
}

TEST_F(CAliveTest, SetAliveZeroTellsThePeerAndStops) {
    CTimedPeer oPeer;
    Connect(oPeer);
    ASSERT_EQ(CKedIPConnection::RESULT_OK, m_poConnection->SetAlive(kIntervalMs));
    ASSERT_TRUE(oPeer.WaitForCount(0x020D, 1, 2000));
    EXPECT_EQ(CKedIPConnection::RESULT_OK, m_poConnection->SetAlive(0));
    EXPECT_EQ(CKedIPConnection::ALIVE_OFF, m_poConnection->GetAliveMode());
    ASSERT_TRUE(oPeer.WaitForCount(0x020D, 2, 2000));
    const size_t nCount = oPeer.WithCode(0x020D).size();
    EXPECT_EQ(kAliveRequest0, oPeer.WithCode(0x020D).back().m_aoTelegram);
    EXPECT_FALSE(oPeer.WaitForCount(0x020D, nCount + 1, 400));  // eight ticks without a request
    EXPECT_EQ(CKedIPBase::STATE_CONNECTED, m_poConnection->GetState());
}

TEST_F(CAliveTest, SetAliveNeedsAConnection) {
    CRecordingConnection o;
    EXPECT_EQ(CKedIPConnection::RESULT_NOT_CONNECTED, o.SetAlive(kIntervalMs));
    EXPECT_EQ(CKedIPConnection::ALIVE_OFF, o.GetAliveMode());
}

TEST_F(CAliveTest, PassiveSideAnswersAndFollowsTheRequestedInterval) {
    struct SCase {
        const char* m_sRequest;
        const char* m_sAnswer;
        int m_nMode;
        uint32_t m_nInterval;
    };
    const SCase kCases[] = {
        {"09 00 0D 02 00 00 D0 07 00 00 D8", "06 00 0D 82 00 00 00 8F", CKedIPConnection::ALIVE_PASSIVE, 2000},
        {"07 00 0D 02 00 00 D0 07 D8", "06 00 0D 82 00 00 FF 70", CKedIPConnection::ALIVE_PASSIVE, 2000},
        {"09 00 0D 02 05 00 00 00 00 00 0A", "06 00 0D 82 05 00 00 8A", CKedIPConnection::ALIVE_OFF, 0},
    };
    CTimedPeer oPeer;
    Connect(oPeer);
    size_t nAnswers = 0;
    for (const SCase& s : kCases) {
        SCOPED_TRACE(s.m_sRequest);
        ASSERT_TRUE(oPeer.Peer().Send(HexBytes(s.m_sRequest)));
        ASSERT_TRUE(oPeer.WaitForCount(0x820D, ++nAnswers, 2000));
        EXPECT_EQ(HexBytes(s.m_sAnswer), oPeer.WithCode(0x820D).back().m_aoTelegram);
        EXPECT_EQ(s.m_nMode, m_poConnection->GetAliveMode());
        EXPECT_EQ(s.m_nInterval, m_poConnection->GetAliveInterval());
    }
    EXPECT_TRUE(oPeer.WithCode(0x020D).empty());  // the passive side never asks
    EXPECT_TRUE(m_poConnection->Data().empty());
}

TEST_F(CAliveTest, PassiveSupervisionClosesASilentLink) {
    CTimedPeer oPeer(AnswerConnectOnly);
    Connect(oPeer);
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(oPeer.Peer().Send(kAliveRequest200));
    ASSERT_TRUE(oPeer.WaitForCount(0x0202, 1, 10000));
    const int64_t nDeadAt = MsBetween(t0, oPeer.WithCode(0x0202)[0].m_tAt);
    EXPECT_GE(nDeadAt, 200);
    EXPECT_LE(nDeadAt, kFewTicksAtMostMs);
    EXPECT_EQ(1u, oPeer.WithCode(0x820D).size());
    EXPECT_TRUE(oPeer.WithCode(0x020D).empty());
    ASSERT_TRUE(m_poConnection->WaitForConnectInds(2, 3000));
    EXPECT_TRUE(WaitUntil([&] { return m_poConnection->GetState() == CKedIPBase::STATE_DISCONNECTED; }, 2000));
}

TEST_F(CAliveTest, AfterADropAReconnectionHasNoSupervision) {
    CTimedPeer oPeer;
    Connect(oPeer);
    ASSERT_EQ(CKedIPConnection::RESULT_OK, m_poConnection->SetAlive(kIntervalMs));
    ASSERT_TRUE(oPeer.WaitForCount(0x020D, 1, 2000));
    oPeer.Peer().CloseClient();
    ASSERT_TRUE(m_poConnection->WaitForConnectInds(2, 2000));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return m_poConnection->GetAliveMode() == CKedIPConnection::ALIVE_OFF &&
                   m_poConnection->GetAliveInterval() == 0u;
        },
        5000));
    EXPECT_EQ(0u, m_poConnection->GetAliveInterval());

    const size_t nBefore = oPeer.WithCode(0x020D).size();
    ASSERT_EQ(CKedIPConnection::RESULT_OK, m_poConnection->ConnectReq("127.0.0.1", oPeer.Peer().Port(), 2000, kPrefix,
                                                                      CKedIPBase::PROTOCOL_TCP, "", true));
    EXPECT_FALSE(oPeer.WaitForCount(0x020D, nBefore + 1, 500));  // ten ticks, no request
    EXPECT_EQ(CKedIPConnection::ALIVE_OFF, m_poConnection->GetAliveMode());
    EXPECT_EQ(CKedIPBase::STATE_CONNECTED, m_poConnection->GetState());
}

// Passive supervision: the peer answers the dead-link disconnect request with an alive request of
// interval 0, so the reading thread deletes the alive thread while that thread waits inside
// DisconnectReq: the join lasts until that wait gives up (about 1000 ms), and nothing deadlocks.
// (A side that called SetAlive itself ignores the peer's interval, so this is the passive side's.)
TEST_F(CAliveTest, StoppingSupervisionFromTheReaderWaitsOutTheDisconnect) {
    CTimedPeer oPeer([](const Bytes& t) -> std::vector<Bytes> {
        if (TelegramCode(t) == 0x0202) {
            return {kAliveRequest0};
        }
        return AnswerConnectOnly(t);
    });
    Connect(oPeer);
    ASSERT_TRUE(oPeer.Peer().Send(kAliveRequest200));
    ASSERT_TRUE(oPeer.WaitForCount(0x0202, 1, 2000));
    ASSERT_TRUE(m_poConnection->WaitForConnectInds(2, 3000));
    const int64_t nDownAfter = MsBetween(oPeer.WithCode(0x0202)[0].m_tAt, m_poConnection->LastConnectIndTime());
    EXPECT_GE(nDownAfter, 900);
    EXPECT_LE(nDownAfter, 1900);
    EXPECT_EQ(CKedIPConnection::ALIVE_OFF, m_poConnection->GetAliveMode());
    // Both threads have ended or are ending: the destructor does not hang on either.
    const Clock::time_point tDestroy = Clock::now();
    m_poConnection.reset();
    EXPECT_LT(MsSince(tDestroy), 5000);
}

}  // namespace
