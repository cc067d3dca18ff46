// The handle table's trace texts, received by a UDP trace client on loopback that activates only
// the level under test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "api/DeviceManager.h"
#include "api/LoopbackPeer.h"
#include "trace/TraceServer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kTimeoutMs = 2000;
constexpr uint8_t kLevelError = 0x02;
constexpr uint8_t kLevelInfo = 0x10;

// Activate request: length, type 0x0001, counter 0, the level bits, the bitmasks of categories 0 to
// 3 (all on), and the XOR of every byte before it.
Bytes ActivateRequest(uint8_t nLevels)
{
    constexpr uint8_t kCategories = 4;
    const size_t nData = 2 + 4 * kCategories + 1;
    Bytes anBytes = {static_cast<uint8_t>(nData + 4), 0x00, 0x01, 0x00, 0x00, 0x00, nLevels, kCategories};
    anBytes.insert(anBytes.end(), 4 * kCategories, 0xFF);
    uint8_t nCrc = 0;
    for (const uint8_t nByte : anBytes)
        nCrc ^= nByte;
    anBytes.push_back(nCrc);
    return anBytes;
}

// A get-categories request; its reply (type 0x8002) tells that every earlier request was served.
const Bytes kGetCategoriesRequest = {0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};

class CTraceReceiver {
public:
    CTraceReceiver()
    {
        m_nSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sAddress{};
        sAddress.sin_family = AF_INET;
        sAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_nSocket >= 0) ::bind(m_nSocket, reinterpret_cast<sockaddr*>(&sAddress), sizeof sAddress);
    }
    ~CTraceReceiver()
    {
        if (m_nSocket >= 0) ::close(m_nSocket);
    }
    CTraceReceiver(const CTraceReceiver&) = delete;
    CTraceReceiver& operator=(const CTraceReceiver&) = delete;

    void Send(const Bytes& anDatagram) const
    {
        sockaddr_in sServer{};
        sServer.sin_family = AF_INET;
        sServer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sServer.sin_port = htons(CTraceServer::GetServerUdpPort());
        ::sendto(m_nSocket, anDatagram.data(), anDatagram.size(), 0, reinterpret_cast<const sockaddr*>(&sServer),
                 sizeof sServer);
    }
    // Every datagram's bytes as text, until one contains sText or nothing more arrives.
    bool ReceiveText(const std::string& sText)
    {
        for (;;) {
            pollfd sPoll{m_nSocket, POLLIN, 0};
            if (::poll(&sPoll, 1, kTimeoutMs) != 1) return false;
            char acBuffer[70000];
            const ssize_t nReceived = ::recv(m_nSocket, acBuffer, sizeof acBuffer, 0);
            if (nReceived < 0) return false;
            if (std::string(acBuffer, static_cast<size_t>(nReceived)).find(sText) != std::string::npos) return true;
        }
    }
    bool Activate(uint8_t nLevels)
    {
        Send(ActivateRequest(nLevels));
        Send(kGetCategoriesRequest);
        for (;;) {
            pollfd sPoll{m_nSocket, POLLIN, 0};
            if (::poll(&sPoll, 1, kTimeoutMs) != 1) return false;
            uint8_t anBuffer[70000];
            const ssize_t nReceived = ::recv(m_nSocket, anBuffer, sizeof anBuffer, 0);
            if (nReceived >= 4 && anBuffer[2] == 0x02 && anBuffer[3] == 0x80) return true;
        }
    }

private:
    int m_nSocket = -1;
};

class CDeviceManagerTraceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, CTraceServer::Init(0)); }
    void TearDown() override { static_cast<void>(CTraceServer::Disable()); }

    CTraceReceiver m_oReceiver;
};

TEST_F(CDeviceManagerTraceTest, FailedConnectTracesItsResultAtLevelTwo)
{
    ASSERT_TRUE(m_oReceiver.Activate(kLevelError));
    int nHandle = 0;
    const int nResult =
        CDeviceManager::OpenDevice(&nHandle, kedtest::SilentLoopbackAddress().c_str(), kTimeoutMs, 2, 0, 1, true);
    ASSERT_NE(0, nResult);
    std::ostringstream oExpected;
    oExpected << "OpenDevice failed: RC =" << std::hex << nResult;  // for example "...RC =20000"
    EXPECT_TRUE(m_oReceiver.ReceiveText(oExpected.str())) << oExpected.str();
}

TEST_F(CDeviceManagerTraceTest, AllocationAndCloseAreTracedAtLevelSixteen)
{
    const auto poPeer = kedtest::StartPeerOnOwnAddress(5001);
    ASSERT_TRUE(poPeer);
    ASSERT_TRUE(m_oReceiver.Activate(kLevelInfo));
    int nHandle = 0;
    ASSERT_EQ(0, CDeviceManager::OpenDevice(&nHandle, poPeer->Address().c_str(), kTimeoutMs, 2, 0, 1, true));
    std::ostringstream oHandle;
    oHandle << "Device handle 0x" << std::hex << nHandle;
    EXPECT_TRUE(m_oReceiver.ReceiveText(oHandle.str() + " is allocted."));
    EXPECT_EQ(0, CDeviceManager::CloseDevice(nHandle));
    EXPECT_TRUE(m_oReceiver.ReceiveText(oHandle.str() + " is closed."));
}

}  // namespace
