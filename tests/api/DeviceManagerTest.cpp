#include "api/DeviceManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "client/KedLinkClientCANDll.h"
#include "tests/fakes/LoopbackPeer.h"

namespace {

using kedtest::CScriptedPeer;

constexpr int kTimeoutMs = 2000;
constexpr uint8_t kCAN = 2;
constexpr uint8_t kTCP = 1;

int Open(int* pnHandle, const std::string& sAddress, uint8_t nType = kCAN, uint8_t nPort = 0) {
    return CDeviceManager::OpenDevice(pnHandle, sAddress.c_str(), kTimeoutMs, nType, nPort, kTCP, true);
}

TEST(DeviceManagerTest, FailedConnectUsesUpItsNumber) {
    const auto poPeer = kedtest::StartPeerOnOwnAddress(5001);
    ASSERT_TRUE(poPeer);
    int nFirst = 0;
    ASSERT_EQ(0, Open(&nFirst, poPeer->Address()));
    int nSecond = 0;
    EXPECT_NE(0, Open(&nSecond, kedtest::SilentLoopbackAddress()));
    EXPECT_EQ(-1, nSecond);
    int nThird = 0;
    ASSERT_EQ(0, Open(&nThird, poPeer->Address()));
    EXPECT_EQ(nFirst + 2, nThird);
    EXPECT_NE(nullptr, CDeviceManager::GetDevice(nFirst));
    EXPECT_EQ(nullptr, CDeviceManager::GetDevice(nFirst + 1));
    EXPECT_EQ(0, CDeviceManager::CloseDevice(nFirst));
    EXPECT_EQ(0, CDeviceManager::CloseDevice(nThird));
}

TEST(DeviceManagerTest, PortAbove99IsRefusedWithoutDrawingANumber) {
    int nBefore = 0;
    ASSERT_EQ(0x910000, Open(&nBefore, "127.0.0.1", 4));
    int nHandle = 4711;
    EXPECT_EQ(0x920000, Open(&nHandle, "127.0.0.1", kCAN, 100));
    EXPECT_EQ(4711, nHandle);
    int nAfter = 0;
    ASSERT_EQ(0x910000, Open(&nAfter, "127.0.0.1", 4));
    EXPECT_EQ(nBefore + 1, nAfter);
}

// Every type without a client class: the number is drawn and stored, nothing is filed. I2C, SPI,
// Renesas, the test-system families and aWire have no client classes yet.
TEST(DeviceManagerTest, TypesWithoutClientAreRefusedAndFileNothing) {
    const uint8_t anTypes[] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 127, 255};
    int nPrevious = 0;
    for (const uint8_t nType : anTypes) {
        SCOPED_TRACE("device type " + std::to_string(nType));
        int nHandle = -7;
        EXPECT_EQ(0x910000, Open(&nHandle, "127.0.0.1", nType));
        EXPECT_GT(nHandle, 0);
        if (nPrevious != 0) {
            EXPECT_EQ(nPrevious + 1, nHandle);
        }
        nPrevious = nHandle;
        EXPECT_EQ(nullptr, CDeviceManager::GetDevice(nHandle));
        EXPECT_EQ(0x900000, CDeviceManager::CloseDevice(nHandle));
    }
}

TEST(DeviceManagerTest, CanPortTwoConnectsToTcpPort5201) {
    const auto poPeer = kedtest::StartPeerOnOwnAddress(5201);
    ASSERT_TRUE(poPeer);
    int nHandle = 0;
    ASSERT_EQ(0, Open(&nHandle, poPeer->Address(), kCAN, 2));
    EXPECT_EQ(1u, poPeer->AcceptedCount());
    const CDevice* const poDevice = CDeviceManager::GetDevice(nHandle);
    ASSERT_NE(nullptr, poDevice);
    EXPECT_EQ(5201, poDevice->m_nPort);
    EXPECT_EQ(poPeer->Address(), poDevice->m_sIPAddress);
    EXPECT_EQ(nHandle, poDevice->m_nHandle);
    EXPECT_EQ(kCAN, poDevice->m_nDeviceType);
    EXPECT_TRUE(poDevice->m_bDeleteClient);
    ASSERT_NE(nullptr, poDevice->m_poClient);
    EXPECT_EQ(3, poDevice->m_poClient->GetConnectState());
    EXPECT_EQ(0, CDeviceManager::CloseDevice(nHandle));
    EXPECT_TRUE(poPeer->WaitForClientClosed(kTimeoutMs));
}

TEST(DeviceManagerTest, CloseTwiceAndCloseOfMinusOne) {
    const auto poPeer = kedtest::StartPeerOnOwnAddress(5001);
    ASSERT_TRUE(poPeer);
    int nHandle = 0;
    ASSERT_EQ(0, Open(&nHandle, poPeer->Address()));
    EXPECT_EQ(0, CDeviceManager::CloseDevice(nHandle));
    EXPECT_EQ(0x900000, CDeviceManager::CloseDevice(nHandle));
    EXPECT_EQ(0x900000, CDeviceManager::CloseDevice(-1));
    EXPECT_EQ(nullptr, CDeviceManager::GetDevice(nHandle));
}

TEST(DeviceManagerTest, ConnectFailureLeavesMinusOneAndNothingFiled) {
    int nBefore = 0;
    ASSERT_EQ(0x910000, Open(&nBefore, "127.0.0.1", 4));
    int nHandle = 0;
    const int nResult = Open(&nHandle, kedtest::SilentLoopbackAddress());
    EXPECT_TRUE(nResult == 0x20000 || nResult == 0x30000) << std::hex << nResult;
    EXPECT_EQ(-1, nHandle);
    EXPECT_EQ(nullptr, CDeviceManager::GetDevice(nBefore + 1));
}

TEST(DeviceManagerTest, NullPointersAreRefused) {
    EXPECT_EQ(0x920000, CDeviceManager::OpenDevice(nullptr, "127.0.0.1", kTimeoutMs, kCAN, 0, kTCP, true));
    int nHandle = 5;
    EXPECT_EQ(0x920000, CDeviceManager::OpenDevice(&nHandle, nullptr, kTimeoutMs, kCAN, 0, kTCP, true));
    EXPECT_EQ(5, nHandle);
}

TEST(DeviceManagerTest, SetDeviceEntryIsRemovedWithoutDestroyingItsClient) {
    CKedLinkClientCANDll oClient(0, kTimeoutMs);
    CDevice* const poDevice = new CDevice();
    poDevice->m_poClient = &oClient;
    poDevice->m_bDeleteClient = true;
    int nFirst = 0;
    CDeviceManager::SetDevice(&nFirst, poDevice);
    EXPECT_EQ(poDevice, CDeviceManager::GetDevice(nFirst));
    EXPECT_EQ(nFirst, poDevice->m_nHandle);
    EXPECT_FALSE(poDevice->m_bDeleteClient);

    CDevice* const poEmpty = new CDevice();
    int nSecond = 0;
    CDeviceManager::SetDevice(&nSecond, poEmpty);
    EXPECT_EQ(nFirst + 1, nSecond);

    EXPECT_EQ(0, CDeviceManager::CloseDevice(nFirst));
    EXPECT_EQ(0, CDeviceManager::CloseDevice(nSecond));
    EXPECT_EQ(nullptr, CDeviceManager::GetDevice(nFirst));
    // The client (a stack object here) survived the close: a destroyed one would fail under ASan.
    EXPECT_EQ(1, oClient.GetConnectState());
}

TEST(DeviceManagerTest, CloseAllDevicesEmptiesTheTable) {
    const auto poPeer = kedtest::StartPeerOnOwnAddress(5001);
    ASSERT_TRUE(poPeer);
    int anHandles[3] = {};
    for (int& nHandle : anHandles)
        ASSERT_EQ(0, Open(&nHandle, poPeer->Address()));
    CDeviceManager::CloseAllDevices();
    for (const int nHandle : anHandles)
        EXPECT_EQ(nullptr, CDeviceManager::GetDevice(nHandle));
    EXPECT_TRUE(poPeer->WaitFor(
        [](const std::vector<kedtest::Bytes>& aoReceived) {
            return std::count_if(aoReceived.begin(), aoReceived.end(),
                                 [](const kedtest::Bytes& t) { return kedtest::TelegramCode(t) == 0x0202; }) == 3;
        },
        kTimeoutMs));
}

// Eight threads open, look up and close against one peer at once; run under ThreadSanitizer.
TEST(DeviceManagerTest, HandleOperationsFromEightThreads) {
    const auto poPeer = kedtest::StartPeerOnOwnAddress(5001);
    ASSERT_TRUE(poPeer);
    constexpr size_t kThreads = 8;
    constexpr int kRounds = 4;
    std::vector<std::vector<int>> aanHandles(kThreads);
    std::vector<int> anFailures(kThreads, 0);
    std::vector<std::thread> aoThreads;
    for (size_t t = 0; t < kThreads; ++t) {
        aoThreads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                int nHandle = 0;
                if (Open(&nHandle, poPeer->Address()) != 0) {
                    ++anFailures[t];
                    continue;
                }
                aanHandles[t].push_back(nHandle);
                const CDevice* const poDevice = CDeviceManager::GetDevice(nHandle);
                if (poDevice == nullptr || poDevice->m_nHandle != nHandle)
                    ++anFailures[t];
                if (CDeviceManager::CloseDevice(nHandle) != 0)
                    ++anFailures[t];
            }
        });
    }
    for (std::thread& oThread : aoThreads)
        oThread.join();
    std::set<int> oAll;
    for (size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, anFailures[t]) << "thread " << t;
        oAll.insert(aanHandles[t].begin(), aanHandles[t].end());
    }
    EXPECT_EQ(kThreads * kRounds, oAll.size());
}

}  // namespace
