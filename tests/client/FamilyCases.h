// Table rows for the command tests of a device family, and the checks that run them against a
// client connected to the scripted peer: CConnectedFamilyTest by default, CConnectedClientTest for
// the CAN client (the fixture names the message id of the first request).
#pragma once

#include "tests/client/ClientFixture.h"
#include "tests/client/TraceSink.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace kedclienttest {

// A command: the data block its request must carry (hex) and, where the row gives one, the one
// request text it traces, at exactly the level bit m_nLevel. The request suite runs every row,
// the trace suite the rows with a text (Traced).
template <typename TClient>
struct SFamilyCommandCase {
    const char* m_sName;
    std::function<int(TClient&)> m_oCall;
    uint16_t m_nCode;
    std::string m_sData;
    uint8_t m_nLevel = 0;
    std::string m_sText = {};
};

// A command run against a scripted confirmation (hex data block); the check sees the result and
// the outputs.
template <typename TClient>
struct SFamilyDecodeCase {
    const char* m_sName;
    uint16_t m_nCode;
    std::string m_sConfirmation;
    std::function<void(TClient&)> m_oCheck;
};

// Names the cases in test output instead of dumping their bytes.
template <typename TClient>
void PrintTo(const SFamilyCommandCase<TClient>& sCase, std::ostream* pStream) {
    *pStream << sCase.m_sName;
}
template <typename TClient>
void PrintTo(const SFamilyDecodeCase<TClient>& sCase, std::ostream* pStream) {
    *pStream << sCase.m_sName;
}

// The rows of a command table that give a trace text.
template <typename TCases>
auto Traced(const TCases& asCases) {
    std::vector<std::decay_t<decltype(*std::begin(asCases))>> asTraced;
    for (const auto& sCase : asCases) {
        if (!sCase.m_sText.empty()) {
            asTraced.push_back(sCase);
        }
    }
    return asTraced;
}

using kedtest::SCaseName;

// nCount copies of one hex byte, for the long data blocks of the tables.
inline std::string RepeatHex(const char* sByte, std::size_t nCount) {
    std::string sHex;
    for (std::size_t i = 0; i < nCount; ++i) {
        sHex += sByte;
        sHex += ' ';
    }
    return sHex;
}

template <typename TClient, typename TFixture = CConnectedFamilyTest<TClient>>
class CFamilyRequestTest : public TFixture, public ::testing::WithParamInterface<SFamilyCommandCase<TClient>> {
protected:
    // The request is the only telegram, with the case's code, the first message id after Open
    // and the case's data block.
    void Check() {
        const SFamilyCommandCase<TClient>& sCase = this->GetParam();
        ASSERT_EQ(0, sCase.m_oCall(this->m_oClient));
        // A command that does not wait for its confirmation may return before the peer has its request.
        ASSERT_TRUE(this->m_oPeer.WaitForTelegrams(1, 10000));
        const std::vector<Bytes> aoReceived = this->m_oPeer.Received();
        ASSERT_EQ(1u, aoReceived.size());
        EXPECT_EQ(
            kedtest::ToHex(kedtest::MakeTelegram(sCase.m_nCode, TFixture::kFirstRequestId, HexBytes(sCase.m_sData))),
            kedtest::ToHex(aoReceived[0]));
    }
};

template <typename TClient, typename TFixture = CConnectedFamilyTest<TClient>>
class CFamilyDecodeTest : public TFixture, public ::testing::WithParamInterface<SFamilyDecodeCase<TClient>> {
protected:
    void Check() {
        const SFamilyDecodeCase<TClient>& sCase = this->GetParam();
        this->m_oAnswers.Set(sCase.m_nCode, HexBytes(sCase.m_sConfirmation));
        sCase.m_oCheck(this->m_oClient);
    }
};

template <typename TClient, typename TFixture = CConnectedFamilyTest<TClient>>
class CFamilyTraceTest : public TFixture, public ::testing::WithParamInterface<SFamilyCommandCase<TClient>> {
protected:
    // With only the case's level active, the text arrives exactly once: a text traced at any
    // other level would not arrive at all.
    void Check() {
        const SFamilyCommandCase<TClient>& sCase = this->GetParam();
        CTraceSink oSink(sCase.m_nLevel);
        ASSERT_TRUE(oSink.IsActive());
        EXPECT_EQ(0, sCase.m_oCall(this->m_oClient));
        EXPECT_EQ(1u, oSink.Count(sCase.m_sText, 1, 3000)) << ::testing::PrintToString(oSink.Texts());
    }
};

}  // namespace kedclienttest
