// The confirmation table against a peer that confirms what nobody asked for: what a client keeps
// stays bounded in number and bytes, and stale confirmations go without any wait running.
#include "tests/client/ClientFixture.h"
#include "tests/support/CaseName.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/WaitUntil.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kedclienttest {
namespace {

using kedtest::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A restart confirmation (code 0x820C) for an id that was never requested.
Bytes Unsolicited(const uint16_t nMsgID, const std::size_t nDataBytes) {
    return kedtest::MakeTelegram(0x820C, nMsgID, Bytes(nDataBytes, 0x00));
}

class CHostilePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_oPeer.IsListening());
        m_oPeer.SetHandler([this](const Bytes& aoTelegram) { return m_oAnswers(aoTelegram); });
    }
    std::unique_ptr<CKedLinkClientCAN> Connect(const unsigned int nTimeoutMs) {
        auto poClient = std::make_unique<CKedLinkClientCAN>(nTimeoutMs);
        EXPECT_EQ(0, poClient->Connect(m_oPeer.Address(), m_oPeer.Port(), CKedLinkClient::kProtocolTcp, true));
        EXPECT_EQ(0, poClient->Open());
        return poClient;
    }

    kedtest::CScriptedPeer m_oPeer;  // outlives the clients
    CScriptedAnswers m_oAnswers;
};

struct SFloodCase {
    const char* m_sName;
    uint16_t m_nCount;
    std::size_t m_nDataBytes;
    std::size_t m_nKept;  // of the flood, worked out by hand
};

// The restart confirmation that ends each flood is stored too before it is taken: beside 255
// small ones it pushes one more out of 256 entries; its 8 bytes still fit beside 17 large ones
// (1048576 / 60007 = 17.47, and 17 x 60007 + 8 = 1020127).
const SFloodCase kFloods[] = {
    {"ManySmall", 600, 1, 255},
    {"FewLarge", 40, 60000, 17},
};

class CFloodTest : public CHostilePeerTest, public ::testing::WithParamInterface<SFloodCase> {};

TEST_P(CFloodTest, KeepsOnlyTheNewestWithinTheBounds) {
    const SFloodCase& sCase = GetParam();
    const std::unique_ptr<CKedLinkClientCAN> poClient = Connect(kClientTimeoutMs);
    const uint16_t nFirst = 1000;
    for (uint16_t i = 0; i < sCase.m_nCount; ++i) {
        ASSERT_TRUE(m_oPeer.Send(Unsolicited(static_cast<uint16_t>(nFirst + i), sCase.m_nDataBytes)));
    }
    // The restart's confirmation follows the flood on the stream: once it is in, all of it is.
    ASSERT_EQ(0, poClient->Restart());

    EXPECT_EQ(sCase.m_nKept, poClient->GetStoredCount());
    EXPECT_LE(poClient->GetStoredBytes(), CKedLinkClient::kMaxStoredConfirmationBytes);
    const uint16_t nLast = static_cast<uint16_t>(nFirst + sCase.m_nCount - 1);
    const uint16_t nOldestKept = static_cast<uint16_t>(nLast + 1 - sCase.m_nKept);
    const std::unique_ptr<CKedLinkMsg> poDropped(poClient->GetMsg(static_cast<short>(nOldestKept - 1)));
    EXPECT_FALSE(poDropped);
    const std::unique_ptr<CKedLinkMsg> poOldest(poClient->GetMsg(static_cast<short>(nOldestKept)));
    EXPECT_TRUE(poOldest);
    const std::unique_ptr<CKedLinkMsg> poNewest(poClient->GetMsg(static_cast<short>(nLast)));
    ASSERT_TRUE(poNewest);
    EXPECT_EQ(sCase.m_nDataBytes, poNewest->GetData().size());
}

INSTANTIATE_TEST_SUITE_P(Floods, CFloodTest, ::testing::ValuesIn(kFloods), kedtest::SCaseName());

TEST_F(CHostilePeerTest, StaleConfirmationGoesWhenTheNextIsStored) {
    // Time-out 50 ms: every confirmation older than the present moment is stale. No wait runs.
    const std::unique_ptr<CKedLinkClientCAN> poClient = Connect(50);
    ASSERT_TRUE(m_oPeer.Send(Unsolicited(500, 1)));  // 8 bytes
    ASSERT_TRUE(WaitUntil([&] { return poClient->GetStoredBytes() == 8; }, 5000));
    // Stamps have millisecond steps: let the next one be later.
    const auto oStored = steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return steady_clock::now() - oStored >= milliseconds(3); }, 1000));
    ASSERT_TRUE(m_oPeer.Send(Unsolicited(501, 10)));  // 17 bytes
    EXPECT_TRUE(WaitUntil([&] { return poClient->GetStoredBytes() == 17; }, 5000));
    EXPECT_EQ(1u, poClient->GetStoredCount());
    const std::unique_ptr<CKedLinkMsg> poKept(poClient->GetMsg(501));
    EXPECT_TRUE(poKept);
    EXPECT_EQ(0u, poClient->GetStoredBytes());
}

TEST_F(CHostilePeerTest, YoungConfirmationsStayUntilTaken) {
    const std::unique_ptr<CKedLinkClientCAN> poClient = Connect(kClientTimeoutMs);  // kept for 20 s
    for (uint16_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(m_oPeer.Send(Unsolicited(static_cast<uint16_t>(700 + i), 3)));
    }
    ASSERT_EQ(0, poClient->Restart());
    EXPECT_EQ(10u, poClient->GetStoredCount());
    EXPECT_EQ(100u, poClient->GetStoredBytes());
}

// A peer that answers one request and, along with it, the next one before it was sent (result
// 0x33, which would read as error 0x233). The next request gets the answer to itself.
TEST_F(CHostilePeerTest, ConfirmationThatCameBeforeItsRequestIsNotItsAnswer) {
    m_oPeer.SetHandler([](const Bytes& aoTelegram) {
        std::vector<Bytes> aoReplies = kedtest::CScriptedPeer::AnswerEverything(aoTelegram);
        if (kedtest::TelegramCode(aoTelegram) == 0x020C) {
            const uint16_t nNext = static_cast<uint16_t>(kedtest::TelegramMsgId(aoTelegram) + 1);
            aoReplies.push_back(kedtest::MakeTelegram(0x820C, nNext, Bytes{0x33}));
        }
        return aoReplies;
    });
    const std::unique_ptr<CKedLinkClientCAN> poClient = Connect(kClientTimeoutMs);
    ASSERT_EQ(0, poClient->Restart());
    // The early one is in the table once the first answer is: both came in one reply.
    ASSERT_TRUE(WaitUntil([&] { return poClient->GetStoredCount() == 1; }, 5000));
    EXPECT_EQ(0, poClient->Restart());
}

}  // namespace
}  // namespace kedclienttest
