// The client engine: sending and waiting, the confirmation table, result codes.
#include "tests/client/ClientFixture.h"
#include "tests/support/CaseName.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

namespace kedclienttest {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Whole milliseconds, cut off and not rounded, so 299.9 ms counts as 299. The steady clock never
// jumps back, which the lower bounds below rely on.
long long ElapsedMs(const steady_clock::time_point oStart) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - oStart).count();
}

// A CAN client that reports each telegram the reading thread has delivered to it.
class CObservedClient : public CKedLinkClientCAN {
public:
    using CKedLinkClientCAN::CKedLinkClientCAN;
    // Detaches here and not later, because m_oMutex and m_oChanged are already destroyed when the
    // base destructor runs, and DataInd uses both.
    ~CObservedClient() override { DetachDelivery(); }

    // Runs the engine's own handling first and counts afterwards. Once WaitDelivered(n) returns
    // true, the engine has therefore finished with n telegrams, and the base call does not run
    // under m_oMutex.
    void DataInd(const unsigned char* pData, unsigned short nLength) override {
        CKedLinkClientCAN::DataInd(pData, nLength);
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        ++m_nDelivered;
        m_oChanged.notify_all();
    }
    // nCount is a total since construction, as the counter is never reset. Telegrams that came
    // before the call count too, so it may return at once; false means the time ran out.
    bool WaitDelivered(size_t nCount, int nTimeoutMs) {
        std::unique_lock<std::mutex> oLock(m_oMutex);
        return m_oChanged.wait_for(oLock, milliseconds(nTimeoutMs), [&] { return m_nDelivered >= nCount; });
    }

private:
    std::mutex m_oMutex;  // guards m_nDelivered
    std::condition_variable m_oChanged;
    size_t m_nDelivered = 0;
};

class CEngineTest : public ::testing::Test {
protected:
    // The handler is in place before the client connects, so even the first telegram is answered
    // from m_oAnswers. Tests can change those answers later without setting a new handler.
    void SetUp() override {
        ASSERT_TRUE(m_oPeer.IsListening());
        m_oPeer.SetHandler([this](const Bytes& aoTelegram) { return m_oAnswers(aoTelegram); });
        ConnectClient(m_poClient, kClientTimeoutMs);
    }
    // Replaces whatever poClient held with a connected and opened client. It returns void because
    // the ASSERT macros need that; two tests use it to get a second client with a shorter
    // time-out.
    void ConnectClient(std::unique_ptr<CObservedClient>& poClient, unsigned int nTimeoutMs) {
        poClient = std::make_unique<CObservedClient>(nTimeoutMs);
        ASSERT_EQ(0, ConnectRetrying(*poClient, m_oPeer));
        ASSERT_EQ(0, poClient->Open());
    }
    // A restart request with a chosen message id; the engine sends it as it is.
    static CKedLinkMsg Request(short nMsgID) { return CKedLinkMsg(0x020C, nMsgID, nullptr, 0); }

    kedtest::CScriptedPeer m_oPeer;
    CScriptedAnswers m_oAnswers;
    // Declared last and so destroyed first: the client is gone before the answers and the peer it
    // talks to.
    std::unique_ptr<CObservedClient> m_poClient;
};

TEST_F(CEngineTest, ConfirmationThatArrivedBeforeTheWaitIsFoundAtOnce) {
    ASSERT_EQ(0, m_poClient->SendMsg(Request(100)));
    // This SendMsg form does not wait, so the test does it here. Without this line the look-up
    // below could run before the reading thread has stored the confirmation.
    ASSERT_TRUE(m_poClient->WaitDelivered(1, 5000));
    // 2 to the power of 31 counts as "do not wait", so a hit proves that the table is searched
    // before any waiting.
    const unsigned int nNoWait = 0x80000000u;
    const std::unique_ptr<CKedLinkMsg> poMsg(m_poClient->WaitForMsg(100, &nNoWait));
    ASSERT_TRUE(poMsg);
    // The confirmation code is the request code with the top bit set: 0x020C becomes 0x820C.
    EXPECT_EQ(0x820C, poMsg->GetCmdCode());
    EXPECT_EQ(HexBytes("00"), ToBytes(poMsg->GetData()));
}

TEST_F(CEngineTest, SecondConfirmationWithTheSameIdReplacesTheFirst) {
    m_oAnswers.Set(0x020C, std::vector<Bytes>{HexBytes("00 01"), HexBytes("00 02")});
    ASSERT_EQ(0, m_poClient->SendMsg(Request(100)));
    // Both must have arrived, otherwise GetMsg could take out the first one before the second has
    // replaced it.
    ASSERT_TRUE(m_poClient->WaitDelivered(2, 5000));
    const std::unique_ptr<CKedLinkMsg> poMsg(m_poClient->GetMsg(100));
    ASSERT_TRUE(poMsg);
    EXPECT_EQ(HexBytes("00 02"), ToBytes(poMsg->GetData()));
    // GetMsg removes what it returns. An empty second look-up shows that the first confirmation
    // was overwritten and not queued behind the other.
    EXPECT_EQ(nullptr, m_poClient->GetMsg(100));
}

TEST_F(CEngineTest, OtherConfirmationsWakeTheWaiterWhoWaitsOnlyTheRest) {
    m_oAnswers.Silence(0x020C);
    // Confirmations for other ids every 40 ms for as long as the waiter waits (at most 10 s). A
    // waiter that restarted its 300 ms on each wake-up would wait until they stop.
    std::atomic<bool> bWaiterDone{false};
    std::atomic<bool> bNoiseRanOut{false};
    std::atomic<size_t> nNoise{0};
    // The thread uses the locals above by reference and must be joined before they go. No ASSERT
    // may stand between here and the join, since leaving the function with a joinable thread ends
    // the process.
    std::thread oNoise([&] {
        const auto tEnd = steady_clock::now() + std::chrono::seconds(10);
        while (!bWaiterDone.load()) {
            if (steady_clock::now() >= tEnd) {
                bNoiseRanOut = true;
                return;
            }
            // The ids start at 1000 and never meet the awaited 100. At one telegram every 40 ms, a
            // wait of 300 ms is disturbed about seven times.
            m_oPeer.Send(kedtest::MakeTelegram(0x820C, static_cast<uint16_t>(1000 + nNoise.load()), HexBytes("00")));
            ++nNoise;
            std::this_thread::sleep_for(milliseconds(40));  // pacing the noise, not syncing
        }
    });
    CKedLinkMsg* poConfirmation = nullptr;
    const unsigned int nTimeoutMs = 300;
    const auto oStart = steady_clock::now();
    const int nResult = m_poClient->SendMsg(Request(100), poConfirmation, &nTimeoutMs);
    const long long nElapsedMs = ElapsedMs(oStart);
    // Set after the time is taken, so that stopping the noise does not count as waiting. After the
    // join nNoise no longer changes.
    bWaiterDone = true;
    oNoise.join();
    EXPECT_EQ(0x40000, nResult);
    EXPECT_EQ(nullptr, poConfirmation);
    // The 10 ms below the time-out leave room for the cut-off milliseconds and for clock steps.
    EXPECT_GE(nElapsedMs, 290);
    EXPECT_FALSE(bNoiseRanOut.load()) << "the waiter waited as long as confirmations kept coming";
    // Request 100 gets no answer, so only noise is counted here. The check shows that the
    // disturbing telegrams really reached this client.
    EXPECT_TRUE(m_poClient->WaitDelivered(nNoise.load(), 5000));
}

TEST_F(CEngineTest, TimeOutZeroLooksOnceAndReportsTimeOut) {
    m_oAnswers.Silence(0x020C);
    CKedLinkMsg* poConfirmation = nullptr;
    const unsigned int nTimeoutMs = 0;
    const auto oStart = steady_clock::now();
    EXPECT_EQ(0x40000, m_poClient->SendMsg(Request(100), poConfirmation, &nTimeoutMs));
    // The client's own time-out is 2000 ms, so a zero mistaken for "use the default" would go over
    // this limit.
    EXPECT_LT(ElapsedMs(oStart), 1000);
    EXPECT_EQ(nullptr, poConfirmation);
}

TEST_F(CEngineTest, TimeOutsOf2To31MsOrMoreDoNotWait) {
    m_oAnswers.Silence(0x020C);
    // Both values have the top bit set and are negative when read as signed 32-bit numbers
    // (-2147483648 and -1). The second is often used for "wait forever", which it does not mean
    // here.
    for (const unsigned int nTimeoutMs : {0x80000000u, 0xFFFFFFFFu}) {
        CKedLinkMsg* poConfirmation = nullptr;
        const auto oStart = steady_clock::now();
        EXPECT_EQ(0x40000, m_poClient->SendMsg(Request(100), poConfirmation, &nTimeoutMs));
        EXPECT_LT(ElapsedMs(oStart), 1000);
        EXPECT_EQ(nullptr, poConfirmation);
    }
}

TEST_F(CEngineTest, DefaultTimeOutIsTheClients) {
    std::unique_ptr<CObservedClient> poClient;
    ConnectClient(poClient, 200);
    m_oAnswers.Silence(0x020C);
    const auto oStart = steady_clock::now();
    EXPECT_EQ(0x40000, poClient->Restart());
    const long long nElapsedMs = ElapsedMs(oStart);
    EXPECT_GE(nElapsedMs, 190);
    // The limit lies below the 2000 ms of the fixture's client, so the 200 ms given to this
    // client's constructor must be what counted.
    EXPECT_LT(nElapsedMs, 1500);
}

TEST_F(CEngineTest, StaleConfirmationsAreDeletedAtTheEndOfAWait) {
    // Time-out 50 ms: confirmations older than 0 s, the present moment, are stale.
    std::unique_ptr<CObservedClient> poClient;
    ConnectClient(poClient, 50);
    // Nobody asked for 500 and 501, so they stay in the table until something removes them.
    m_oPeer.Send(kedtest::MakeTelegram(0x820C, 500, HexBytes("00")));
    m_oPeer.Send(kedtest::MakeTelegram(0x820C, 501, HexBytes("00")));
    ASSERT_TRUE(poClient->WaitDelivered(2, 5000));
    // Any wait ends with the clean-up; wait until the stamps lie in the past (at least one
    // wait comes after that, however late this thread runs).
    const unsigned int nNoWait = 0x80000000u;
    const auto oStart = steady_clock::now();
    // Id 7 was never sent, so each round finds nothing and only triggers the clean-up.
    do {
        EXPECT_EQ(nullptr, poClient->WaitForMsg(7, &nNoWait));
    } while (ElapsedMs(oStart) < 20);
    EXPECT_EQ(nullptr, poClient->GetMsg(500));
    EXPECT_EQ(nullptr, poClient->GetMsg(501));
}

TEST_F(CEngineTest, YoungConfirmationsSurviveTheCleanUp) {
    // Time-out 2000 ms: confirmations are kept for 20 s.
    m_oPeer.Send(kedtest::MakeTelegram(0x820C, 500, HexBytes("00")));
    ASSERT_TRUE(m_poClient->WaitDelivered(1, 5000));
    const unsigned int nTimeoutMs = 0;
    // Triggers the same clean-up as in the test before; here the entry for 500 must still be there
    // afterwards.
    EXPECT_EQ(nullptr, m_poClient->WaitForMsg(7, &nTimeoutMs));
    const std::unique_ptr<CKedLinkMsg> poMsg(m_poClient->GetMsg(500));
    EXPECT_TRUE(poMsg);
}

// Replies that fail one of the engine's checks, and the code each gives.
struct SBadReplyCase {
    const char* m_sName;
    std::function<Bytes(const Bytes&)> m_oReply;
    int m_nExpected;
    // Code the handed-over message must show. For a reply with a wrong code this is the wrong code
    // itself, as the engine passes it on unchanged.
    uint16_t m_nExpectedCode;
};

const SBadReplyCase kBadReplies[] = {
    {"WrongCheckByte",
     [](const Bytes& aoRequest) {
         Bytes aoReply = kedtest::MakeConfirmation(aoRequest, HexBytes("00"));
         // Flips one bit of the last byte, the check byte. Code, id and data stay right, so no
         // other check can be the one that fails.
         aoReply.back() ^= 0x01;
         return aoReply;
     },
     0xA0000, 0x820C},
    {"WrongCode",
     [](const Bytes& aoRequest) {
         // Keeps the request's message id, so the waiter still finds the reply and only the code
         // check can object.
         return kedtest::MakeTelegram(0x8299, kedtest::TelegramMsgId(aoRequest), HexBytes("00"));
     },
     0xB0000, 0x8299},
};

class CBadReplyTest : public CEngineTest, public ::testing::WithParamInterface<SBadReplyCase> {};

TEST_P(CBadReplyTest, ReportsTheCheckAndStillHandsTheConfirmationOver) {
    const SBadReplyCase& sCase = GetParam();
    // Takes the place of the handler from SetUp. Only 0x020C gets the bad reply; other requests
    // are answered normally.
    m_oPeer.SetHandler([&sCase](const Bytes& aoTelegram) -> std::vector<Bytes> {
        if (kedtest::TelegramCode(aoTelegram) == 0x020C) {
            return {sCase.m_oReply(aoTelegram)};
        }
        return kedtest::CScriptedPeer::AnswerEverything(aoTelegram);
    });
    CKedLinkMsg* poConfirmation = nullptr;
    EXPECT_EQ(sCase.m_nExpected, m_poClient->SendMsg(Request(100), poConfirmation, nullptr));
    // A failed check still hands over an object that the caller must delete, so it is owned before
    // the next ASSERT can leave the function.
    const std::unique_ptr<CKedLinkMsg> poOwned(poConfirmation);
    ASSERT_TRUE(poOwned);
    EXPECT_EQ(sCase.m_nExpectedCode, poOwned->GetCmdCode());
    // Commands report the same code.
    EXPECT_EQ(sCase.m_nExpected, m_poClient->Restart());
}

INSTANTIATE_TEST_SUITE_P(Checks, CBadReplyTest, ::testing::ValuesIn(kBadReplies), kedtest::SCaseName());

TEST_F(CEngineTest, CopyFormFillsTheConfirmationObject) {
    m_oAnswers.Set(0x020C, HexBytes("00 AB"));
    CKedLinkMsg oConfirmation;
    ASSERT_EQ(0, m_poClient->SendMsg(Request(100), oConfirmation, nullptr));
    EXPECT_EQ(0x820C, oConfirmation.GetCmdCode());
    EXPECT_EQ(100, oConfirmation.GetMsgID());
    EXPECT_EQ(HexBytes("00 AB"), ToBytes(oConfirmation.GetData()));
    EXPECT_TRUE(oConfirmation.IsCRCValid());
}

TEST_F(CEngineTest, ResultByteZeroWithoutFieldsIsSuccess) {
    m_oAnswers.Set(0x0208, HexBytes("00"));
    // The nines are marks: a field missing from the confirmation must leave its variable as it
    // was, even though the call succeeds.
    unsigned int nBaud = 9;
    unsigned char nMode = 9;
    bool b1 = true, b2 = true, b3 = true;
    EXPECT_EQ(0, m_poClient->GetGlobals(nBaud, nMode, b1, b2, b3));
    EXPECT_EQ(9u, nBaud);
}

TEST_F(CEngineTest, IndicationsTheClientDoesNotTakeAreDeleted) {
    // A plain CAN client takes no frame; the telegram must not leak (ASan checks).
    m_oPeer.Send(kedtest::MakeTelegram(0x0203, 0, HexBytes("23 01 00 00 00 AA")));
    ASSERT_TRUE(m_poClient->WaitDelivered(1, 5000));
    // A normal exchange afterwards shows that the unwanted telegram did not stop the reading
    // thread.
    EXPECT_EQ(0, m_poClient->Restart());
}

TEST_F(CEngineTest, SendingWithoutConnectionGivesNotConnected) {
    // Never connected, so both the plain send and a complete command must fail with the same code.
    CKedLinkClientCAN oClient(500);
    EXPECT_EQ(KEDLINK_STATE_DISCONNECTED, oClient.GetConnectState());
    EXPECT_EQ(0x30000, oClient.SendMsg(Request(5)));
    EXPECT_EQ(0x30000, oClient.Restart());
}

TEST_F(CEngineTest, CloseEndsTheConnectionAndAllowsAnotherConnect) {
    EXPECT_EQ(KEDLINK_STATE_CONNECTED, m_poClient->GetConnectState());
    EXPECT_EQ(0, m_poClient->Close());
    EXPECT_EQ(KEDLINK_STATE_DISCONNECTED, m_poClient->GetConnectState());
    // The same object connects again, and the Restart below needs a working answer path, so
    // sending and reading both run on the new connection.
    EXPECT_EQ(0, m_poClient->Connect(m_oPeer.Address(), m_oPeer.Port(), CKedLinkClient::kProtocolTcp, true));
    EXPECT_EQ(0, m_poClient->Restart());
}

TEST(CEngineConnectTest, PortZeroMeansTheDevicePort) {
    // 4999 + device type 2; on an address of its own so that nothing else owns the port.
    kedtest::CScriptedPeer oPeer("127.0.61.1", 5001);
    if (!oPeer.IsListening()) {
        GTEST_SKIP() << "127.0.61.1:5001 is taken";
    }
    CKedLinkClientCAN oClient(2000);
    ASSERT_EQ(0, oClient.Connect("127.0.61.1", 0, CKedLinkClient::kProtocolTcp, true));
    EXPECT_EQ(1u, oPeer.AcceptedCount());
}

TEST(CEngineConnectTest, RefusedConnectionIsATransportCode) {
    CKedLinkClientCAN oClient(1000);
    // Nothing listens there: the transport's socket error (2) or not-connected (3).
    const int nResult = oClient.Connect("127.0.61.2", 1, CKedLinkClient::kProtocolTcp, true);
    EXPECT_TRUE(nResult == 0x20000 || nResult == 0x30000) << std::hex << nResult;
}

TEST(CEngineCodesTest, TransportResultsConvert) {
    // Results 2 to 6 move up by 16 bits, for example 3 to 0x30000. Success, 1, becomes 0, and the
    // 7 beyond them gives 1.
    const std::pair<int, int> kCases[] = {{1, 0},       {2, 0x20000}, {3, 0x30000}, {4, 0x40000},
                                          {5, 0x50000}, {6, 0x60000}, {7, 1}};
    for (const auto& oCase : kCases) {
        EXPECT_EQ(oCase.second, CKedLinkClient::ConvertTCPRetCode(oCase.first)) << oCase.first;
    }
}

TEST(CEngineCodesTest, ConfirmationResultCarriesTheDevicePart) {
    CKedLinkClientCAN oClient(100);
    // Only the first data byte counts. Zero gives plain 0; any other value is added to this
    // client's device part 0x200, so 0x20 gives 0x220 and "FF 00" gives 0x2FF. Without any byte
    // the confirmation itself is invalid.
    const std::pair<const char*, int> kCases[] = {
        {"", 0xC0200}, {"00", 0}, {"00 05", 0}, {"20", 0x220}, {"FF 00", 0x2FF}};
    for (const auto& oCase : kCases) {
        const Bytes aoData = HexBytes(oCase.first);
        const CKedLinkMsg oConfirmation(0x820C, 2, aoData.data(), static_cast<unsigned short>(aoData.size()));
        EXPECT_EQ(oCase.second, oClient.GetCnfRetCode(oConfirmation)) << oCase.first;
    }
    EXPECT_EQ("KedLink TCP/IP telegram confirmation is invalid", CKedLinkClient::GetErrorMsg(0xC0200));
    EXPECT_EQ("CAN NACK (No Acknowledge)", CKedLinkClient::GetErrorMsg(0x220));
}

}  // namespace
}  // namespace kedclienttest
