/*
 * Checks how CDeviceManager hands out handle numbers, files opened devices under them and takes
 * them out again on close. Most tests open through the Open helper against a scripted peer on a
 * loopback address, inspect the entry with GetDevice and then close it. The numbers come from one
 * counter that outlives a single test, so a handle is compared with one drawn earlier in the same
 * test, not with a fixed value. A device type without a client class moves that counter without
 * any connection, which lets a test read its position.
 */
#include "api/DeviceManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "client/KedLinkClientAWire.h"
#include "client/KedLinkClientCANDll.h"
#include "client/KedLinkClientI2C.h"
#include "client/KedLinkClientRenesas.h"
#include "client/KedLinkClientSPI.h"
#include "client/KedLinkClientTestSystemCOM.h"
#include "client/KedLinkClientTestSystemIO.h"
#include "client/KedLinkClientTestSystemPWR.h"
#include "protocol/KedLinkDevices.h"
#include "protocol/KedLinkStates.h"
#include "tests/support/CaseName.h"
#include "tests/support/LoopbackPeer.h"

namespace {

using kedtest::CScriptedPeer;

constexpr int kTimeoutMs = 2000;
constexpr uint8_t kCAN = KEDLINK_DEVICE_CAN;
constexpr uint8_t kTCP = 1;

// nPort is the device's port index, not the TCP port, which comes out as 4999 + type + 100 *
// index: CAN, type 2, at index 0 connects to 5001.
int Open(int* pnHandle, const std::string& sAddress, uint8_t nType = kCAN, uint8_t nPort = 0) {
    return CDeviceManager::OpenDevice(pnHandle, sAddress.c_str(), kTimeoutMs, nType, nPort, kTCP, true);
}

// The number is drawn before the connect is tried, and a failure does not give it back. If the
// first open gets 10, the silent address uses up 11 and the third open gets 12.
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

// Type 4 has no client class, so opening it fails but still takes a number; the two such calls
// read the counter before and after the refused port. A difference of 1 means that port 100 took
// none.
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

// Every type without a client class: the number is drawn and stored, nothing is filed.
TEST(DeviceManagerTest, TypesWithoutClientAreRefusedAndFileNothing) {
    const uint8_t anTypes[] = {0, 4, 5, 6, 7, 8, 10, 15, 127, 255};
    int nPrevious = 0;
    for (const uint8_t nType : anTypes) {
        SCOPED_TRACE("device type " + std::to_string(nType));
        // Starts negative, so a positive value afterwards can only have been written by the call,
        // although the call failed.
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
    // The manager created this client itself and so has to delete it; SetDevice clears the same
    // flag for a client brought by the caller.
    EXPECT_TRUE(poDevice->m_bDeleteClient);
    ASSERT_NE(nullptr, poDevice->m_poClient);
    EXPECT_EQ(KEDLINK_STATE_CONNECTED, poDevice->m_poClient->GetConnectState());
    EXPECT_EQ(0, CDeviceManager::CloseDevice(nHandle));
    // The peer notices the end of the connection on its own thread, so this waits instead of
    // checking at once.
    EXPECT_TRUE(poPeer->WaitForClientClosed(kTimeoutMs));
}

// One row per family and port. The expected port and code are literals, so a mistake in the
// library's calculation cannot repeat itself here.
struct SFamilyCase {
    const char* m_sName;
    uint8_t m_nType;
    uint8_t m_nPort;
    uint16_t m_nTcpPort;      // 4999 + type + 100 * port, worked out by hand
    uint16_t m_nRestartCode;  // the common restart command under the family's type
    bool (*m_pfIsClientClass)(CKedLinkClient*);
};

// dynamic_cast yields null for a client of another class and for a null pointer, so both give
// false.
template <typename TClient>
bool IsA(CKedLinkClient* poClient) {
    return dynamic_cast<TClient*>(poClient) != nullptr;
}

class CDeviceFamilyTest : public ::testing::TestWithParam<SFamilyCase> {};

// For SPI, type 3, at port 7 the TCP port is 4999 + 3 + 700 = 5702 and the restart code is 0x030C,
// with the type in the high byte and the command 0x0C in the low byte. The peer listens on that
// one port, so a wrong calculation already fails at the open.
TEST_P(CDeviceFamilyTest, OpensItsClientOnItsPort) {
    const SFamilyCase& sCase = GetParam();
    const auto poPeer = kedtest::StartPeerOnOwnAddress(sCase.m_nTcpPort);
    ASSERT_TRUE(poPeer);
    poPeer->SetHandler(&CScriptedPeer::AnswerEverything);
    int nHandle = 0;
    ASSERT_EQ(0, Open(&nHandle, poPeer->Address(), sCase.m_nType, sCase.m_nPort));
    EXPECT_EQ(1u, poPeer->AcceptedCount());
    CDevice* const poDevice = CDeviceManager::GetDevice(nHandle);
    ASSERT_NE(nullptr, poDevice);
    EXPECT_EQ(sCase.m_nTcpPort, poDevice->m_nPort);
    EXPECT_EQ(sCase.m_nType, poDevice->m_nDeviceType);
    ASSERT_NE(nullptr, poDevice->m_poClient);
    EXPECT_TRUE(sCase.m_pfIsClientClass(poDevice->m_poClient));
    EXPECT_EQ(KEDLINK_STATE_CONNECTED, poDevice->m_poClient->GetConnectState());
    // Requests of the client travel over this connection with the family's type in their code.
    poPeer->ClearReceived();
    EXPECT_EQ(0, poDevice->m_poClient->Restart());
    ASSERT_EQ(1u, poPeer->Received().size());
    EXPECT_EQ(sCase.m_nRestartCode, kedtest::TelegramCode(poPeer->Received()[0]));
    EXPECT_EQ(0, CDeviceManager::CloseDevice(nHandle));
    EXPECT_TRUE(poPeer->WaitForClientClosed(kTimeoutMs));
}

// CAN has its own test above. Port 99 in the TestSystemCOM row is the highest index accepted and
// gives 4999 + 13 + 9900 = 14912.
INSTANTIATE_TEST_SUITE_P(
    Families, CDeviceFamilyTest,
    ::testing::Values(
        SFamilyCase{"I2C", KEDLINK_DEVICE_I2C, 0, 5000, 0x010C, &IsA<CKedLinkClientI2C>},
        SFamilyCase{"I2CPort3", KEDLINK_DEVICE_I2C, 3, 5300, 0x010C, &IsA<CKedLinkClientI2C>},
        SFamilyCase{"SPI", KEDLINK_DEVICE_SPI, 0, 5002, 0x030C, &IsA<CKedLinkClientSPI>},
        SFamilyCase{"SPIPort7", KEDLINK_DEVICE_SPI, 7, 5702, 0x030C, &IsA<CKedLinkClientSPI>},
        SFamilyCase{"Renesas", KEDLINK_DEVICE_RENESAS, 1, 5108, 0x090C, &IsA<CKedLinkClientRenesas>},
        SFamilyCase{"TestSystemIO", KEDLINK_DEVICE_TESTSYSTEM_IO, 0, 5010, 0x0B0C, &IsA<CKedLinkClientTestSystemIO>},
        SFamilyCase{"TestSystemPWR", KEDLINK_DEVICE_TESTSYSTEM_PWR, 3, 5311, 0x0C0C, &IsA<CKedLinkClientTestSystemPWR>},
        SFamilyCase{"TestSystemCOM", KEDLINK_DEVICE_TESTSYSTEM_COM, 99, 14912, 0x0D0C,
                    &IsA<CKedLinkClientTestSystemCOM>},
        SFamilyCase{"AWire", KEDLINK_DEVICE_AWIRE, 2, 5213, 0x0E0C, &IsA<CKedLinkClientAWire>}),
    kedtest::SCaseName());

// A closed handle is treated like one never drawn, and -1, the value a failed connect leaves
// behind, is refused the same way.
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
    // nBefore + 1 is the number the failed open drew; it is known only through the probe above,
    // because the caller got -1.
    EXPECT_EQ(nullptr, CDeviceManager::GetDevice(nBefore + 1));
}

TEST(DeviceManagerTest, NullPointersAreRefused) {
    EXPECT_EQ(0x920000, CDeviceManager::OpenDevice(nullptr, "127.0.0.1", kTimeoutMs, kCAN, 0, kTCP, true));
    int nHandle = 5;
    EXPECT_EQ(0x920000, CDeviceManager::OpenDevice(&nHandle, nullptr, kTimeoutMs, kCAN, 0, kTCP, true));
    EXPECT_EQ(5, nHandle);
}

// Once filed, the heap entries belong to the table, so the test never deletes them. The client
// stays with the caller, here as a stack object that closing must leave alone.
TEST(DeviceManagerTest, SetDeviceEntryIsRemovedWithoutDestroyingItsClient) {
    CKedLinkClientCANDll oClient(0, kTimeoutMs);
    CDevice* const poDevice = new CDevice();
    poDevice->m_poClient = &oClient;
    // Deliberately the wrong value: SetDevice has to clear it, or the close would delete a stack
    // object.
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
    EXPECT_EQ(KEDLINK_STATE_DISCONNECTED, oClient.GetConnectState());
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
    // Each of the three closes sends a disconnect telegram, 0x0202, which the peer may record only
    // after CloseAllDevices has returned; hence the wait for a count of 3.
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
    // Each thread writes only its own element here and in aanHandles, so neither vector needs a
    // lock.
    std::vector<int> anFailures(kThreads, 0);
    std::vector<std::thread> aoThreads;
    for (size_t t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while the threads run; the rest is captured by
        // reference and lives until the joins below.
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
    // The set drops duplicates, so 8 threads with 4 rounds give 32 entries only if every open
    // succeeded and no number was handed out twice.
    std::set<int> oAll;
    for (size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, anFailures[t]) << "thread " << t;
        oAll.insert(aanHandles[t].begin(), aanHandles[t].end());
    }
    EXPECT_EQ(kThreads * kRounds, oAll.size());
}

}  // namespace
