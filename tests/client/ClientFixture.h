// A device client connected (with the connection protocol) and opened against a scripted
// gateway peer on loopback, whose answers each test can script per command code: the CAN
// client, or the client of any other family.
#pragma once

#include "client/KedLinkClientCANDll.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kedclienttest {

using kedtest::Bytes;
using kedtest::HexBytes;

constexpr unsigned int kClientTimeoutMs = 2000;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Connects oClient to oPeer with the connection protocol. A client's own time-out also bounds its
// connect and handshake, and the short ones some tests need can miss on a loaded machine, so a
// failed attempt is tried again until a deadline of its own. Returns the last attempt's code.
inline int ConnectRetrying(CKedLinkClient& oClient, const kedtest::CScriptedPeer& oPeer) {
    int nResult = -1;
    kedtest::WaitUntil(
        [&] {
            nResult = oClient.Connect(oPeer.Address(), oPeer.Port(), CKedLinkClient::kProtocolTcp, true);
            return nResult == 0;
        },
        20000);
    return nResult;
}

// Answers the connection protocol and every request with result 0, except CAN writes;
// requests whose code has a scripted answer get that one instead (data block as given;
// an empty vector means no answer at all).
class CScriptedAnswers {
public:
    void Set(uint16_t nCode, std::vector<Bytes> aoDataBlocks) {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        m_aoAnswers[nCode] = std::move(aoDataBlocks);
    }
    void Set(uint16_t nCode, const Bytes& aoDataBlock) { Set(nCode, std::vector<Bytes>{aoDataBlock}); }
    void Silence(uint16_t nCode) { Set(nCode, std::vector<Bytes>{}); }

    std::vector<Bytes> operator()(const Bytes& aoTelegram) {
        const uint16_t nCode = kedtest::TelegramCode(aoTelegram);
        {
            const std::lock_guard<std::mutex> oLock(m_oMutex);
            const auto it = m_aoAnswers.find(nCode);
            if (it != m_aoAnswers.end()) {
                std::vector<Bytes> aoReplies;
                for (const Bytes& aoData : it->second) {
                    aoReplies.push_back(kedtest::MakeConfirmation(aoTelegram, aoData));
                }
                return aoReplies;
            }
        }
        return kedtest::CScriptedPeer::AnswerEverything(aoTelegram);
    }

private:
    std::mutex m_oMutex;  // guards m_aoAnswers
    std::map<uint16_t, std::vector<Bytes>> m_aoAnswers;
};

// The peer and its answers; the client lives in the derived fixture, so the peer outlives it
// (a client disconnects on destruction).
class CScriptedPeerTest : public ::testing::Test {
protected:
    CScriptedPeerTest() {
        m_oPeer.SetHandler([this](const Bytes& aoTelegram) { return m_oAnswers(aoTelegram); });
    }

    // Connects oClient to the peer; the caller opens it and then calls ClearReceived.
    void Connect(CKedLinkClient& oClient) {
        ASSERT_TRUE(m_oPeer.IsListening());
        ASSERT_EQ(0, oClient.Connect(m_oPeer.Address(), m_oPeer.Port(), CKedLinkClient::kProtocolTcp, true));
    }

    // The data block of the one request with this code that the peer received.
    Bytes RequestData(uint16_t nCode) {
        const std::vector<Bytes> aoRequests = m_oPeer.ReceivedWithCode(nCode);
        EXPECT_EQ(1u, aoRequests.size()) << "requests with code 0x" << std::hex << nCode;
        return aoRequests.empty() ? Bytes() : kedtest::TelegramData(aoRequests.back());
    }

    kedtest::CScriptedPeer m_oPeer;
    CScriptedAnswers m_oAnswers;
};

class CConnectedClientTest : public CScriptedPeerTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Connect(m_oClient));
        ASSERT_EQ(0, m_oClient.Open(false, false));
        m_oPeer.ClearReceived();
    }

    // Open's SetConfig took message id 2.
    static constexpr uint16_t kFirstRequestId = 3;
    CKedLinkClientCANDll m_oClient{1, static_cast<int>(kClientTimeoutMs)};
};

// A client of another family, constructed with the time-out alone and opened with the base
// Open (message ids restart at 2, so a test's first request has id 2).
template <typename TClient>
class CConnectedFamilyTest : public CScriptedPeerTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Connect(m_oClient));
        ASSERT_EQ(0, m_oClient.Open());
        m_oPeer.ClearReceived();
    }

    static constexpr uint16_t kFirstRequestId = 2;
    TClient m_oClient{kClientTimeoutMs};
};

}  // namespace kedclienttest
