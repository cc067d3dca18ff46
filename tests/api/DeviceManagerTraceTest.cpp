// The handle table's trace texts, received by a UDP trace client on loopback that activates only
// the level under test.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/DeviceManager.h"
#include "protocol/KedLinkDevices.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TraceClient.h"
#include "trace/TraceServer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kTimeoutMs = 2000;
constexpr uint8_t kLevelError = 0x02;
constexpr uint8_t kLevelInfo = 0x10;

// A trace client that activates categories 0 to 3 (every bit) for the levels under test.
class CTraceReceiver {
public:
    bool Activate(uint8_t nLevels) const {
        return m_oClient.Activate(nLevels, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
    }
    // Every datagram's bytes as text, until one contains sText or nothing more arrives.
    bool ReceiveText(const std::string& sText) const {
        while (const std::optional<Bytes> anDatagram = m_oClient.Receive(kTimeoutMs)) {
            if (std::string(anDatagram->begin(), anDatagram->end()).find(sText) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    kedtest::CTraceClient m_oClient;
};

class CDeviceManagerTraceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, CTraceServer::Init(0)); }
    void TearDown() override { static_cast<void>(CTraceServer::Disable()); }

    CTraceReceiver m_oReceiver;
};

TEST_F(CDeviceManagerTraceTest, FailedConnectTracesItsResultAtLevelTwo) {
    ASSERT_TRUE(m_oReceiver.Activate(kLevelError));
    int nHandle = 0;
    const int nResult = CDeviceManager::OpenDevice(&nHandle, kedtest::SilentLoopbackAddress().c_str(), kTimeoutMs,
                                                   KEDLINK_DEVICE_CAN, 0, 1, true);
    ASSERT_NE(0, nResult);
    std::ostringstream oExpected;
    oExpected << "OpenDevice failed: RC =" << std::hex << nResult;  // for example "...RC =20000"
    EXPECT_TRUE(m_oReceiver.ReceiveText(oExpected.str())) << oExpected.str();
}

TEST_F(CDeviceManagerTraceTest, AllocationAndCloseAreTracedAtLevelSixteen) {
    const auto poPeer = kedtest::StartPeerOnOwnAddress(5001);
    ASSERT_TRUE(poPeer);
    ASSERT_TRUE(m_oReceiver.Activate(kLevelInfo));
    int nHandle = 0;
    ASSERT_EQ(
        0, CDeviceManager::OpenDevice(&nHandle, poPeer->Address().c_str(), kTimeoutMs, KEDLINK_DEVICE_CAN, 0, 1, true));
    std::ostringstream oHandle;
    oHandle << "Device handle 0x" << std::hex << nHandle;
    EXPECT_TRUE(m_oReceiver.ReceiveText(oHandle.str() + " is allocted."));
    EXPECT_EQ(0, CDeviceManager::CloseDevice(nHandle));
    EXPECT_TRUE(m_oReceiver.ReceiveText(oHandle.str() + " is closed."));
}

}  // namespace
