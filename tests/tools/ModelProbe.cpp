/*
 * Frames a request, hands it directly to the model and checks the first reply before its data is
 * passed on. Confirm works through Send, and both advance one message id counter, so a reply has
 * to echo the id of its own request.
 */
#include "tests/tools/ModelProbe.h"

#include <gtest/gtest.h>

#include "tests/support/TelegramBytes.h"

namespace kedsimtest {

ByteVector CheckedData(const ByteVector& aoTelegram, const uint16_t nCode, const uint16_t nMsgId) {
    // EXPECT does not leave the function, so the plain test below keeps the field checks off a
    // short telegram.
    EXPECT_GE(aoTelegram.size(), 7u);
    if (aoTelegram.size() < 7)
        return {};
    EXPECT_EQ(aoTelegram.size() - 2, kedtest::TelegramLength(aoTelegram));
    EXPECT_EQ(nCode, kedtest::TelegramCode(aoTelegram));
    EXPECT_EQ(nMsgId, kedtest::TelegramMsgId(aoTelegram));
    EXPECT_EQ(kedtest::TelegramCheckByte(aoTelegram), aoTelegram.back());
    return kedtest::TelegramData(aoTelegram);
}

std::vector<ByteVector> CModelProbe::Send(const uint16_t nCode, const ByteVector& aoData) {
    const ByteVector aoRequest = kedtest::MakeTelegram(nCode, m_nMsgId++, aoData);
    return m_oModel.HandleTelegram(aoRequest.data(), aoRequest.size(), kedsim::SLinkContext()).m_aoReplies;
}

ByteVector CModelProbe::Confirm(const uint16_t nCode, const ByteVector& aoData) {
    // Taken before Send, which advances the counter.
    const uint16_t nMsgId = m_nMsgId;
    std::vector<ByteVector> aoReplies = Send(nCode, aoData);
    m_aoFollowing.clear();
    EXPECT_FALSE(aoReplies.empty()) << "no answer to 0x" << std::hex << nCode;
    if (aoReplies.empty())
        return {};
    m_aoFollowing.assign(aoReplies.begin() + 1, aoReplies.end());
    return CheckedData(aoReplies[0], static_cast<uint16_t>(nCode | 0x8000), nMsgId);
}

}  // namespace kedsimtest
