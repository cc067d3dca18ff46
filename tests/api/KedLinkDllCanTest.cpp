/*
 * Exercises the C functions of the CAN interface, first with handles that lead to no usable CAN
 * client and then against a scripted gateway on loopback. The first part files entries directly
 * through CDeviceManager::SetDevice and checks return codes and untouched outputs. The second
 * opens real connections with CANOpenDevice, sets the gateway's answers per request code, and
 * compares the telegram bytes sent and the values copied back. Callbacks are plain functions
 * called on another thread, so they record into globals that the tests read under a mutex. The
 * rest covers error texts, the version string and use from several threads.
 */
#include "api/KedLinkDllCan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/DeviceManager.h"
#include "client/KedLinkClient.h"
#include "tests/support/CaseName.h"
#include "tests/support/LoopbackPeer.h"

namespace {

using kedtest::Bytes;
using kedtest::CScriptedPeer;
using kedtest::HexBytes;

constexpr int kTimeoutMs = 2000;
// The result codes are written out here, so a code changed in the library makes these tests fail.
constexpr int kInvalidHandle = 0x900000;
constexpr int kInvalidDeviceType = 0x910000;
constexpr int kInvalidParameter = 0x920000;

// ---- The handle rules, for every function that takes a handle ------------------------------------

// Every output of every call below points into one of these; filled with 0xA5 before the call, so
// any write shows up as a difference.
struct SOutputs {
    uint32_t an32[8];
    uint16_t an16[8];
    uint8_t an8[24];
    int anInt[24];
    uint32_t anFilter[16];
    uint32_t anList[4];
    uint16_t an16List[4];
    // CANGetPowerStatus fills two lists from this one array: elements 0 and 1 for the first, 2 and
    // 3 for the second, matching the maximum of 2 passed for each.
    int anIntList[4];
    char sData[64];
    uint8_t abBuffer[8];
    uint8_t abManufacturer[5];
};

// Wraps functions with different parameter lists behind one signature, so a single loop can run
// them all with the same handle.
struct SCall {
    const char* m_sName;
    std::function<int(int, SOutputs&)> m_oCall;
};

// A function that takes a handle is covered by the rules only once it has a row here. CANGetTime
// and CANCloseDevice are left out because they behave differently: the first writes its outputs
// even for a refused handle, the second does not look at the client's family. Each has its own
// test below.
const std::vector<SCall>& AllHandleCalls() {
    static const std::vector<SCall> kCalls = {
        {"CANDeviceConnectState", [](int h, SOutputs&) { return CANDeviceConnectState(h); }},
        {"CANStartAlive", [](int h, SOutputs&) { return CANStartAlive(h, 5); }},
        {"CANSetGlobals", [](int h, SOutputs&) { return CANSetGlobals(h, 1000000, 0, 1, 0, 1); }},
        {"CANGetGlobals",
         [](int h, SOutputs& o) {
             return CANGetGlobals(h, &o.an32[0], &o.an8[0], &o.anInt[0], &o.anInt[1], &o.anInt[2]);
         }},
        {"CANSetFilter", [](int h, SOutputs& o) { return CANSetFilter(h, o.anFilter); }},
        {"CANGetFilter", [](int h, SOutputs& o) { return CANGetFilter(h, o.anFilter); }},
        {"CANSetTime", [](int h, SOutputs&) { return CANSetTime(h, 1, 2); }},
        {"CANGetPowerStatus",
         [](int h, SOutputs& o) {
             return CANGetPowerStatus(h, 2, &o.an8[1], 2, &o.an8[2], 2, &o.an8[3], &o.an16[0], &o.an16[1], &o.an16[2],
                                      &o.anInt[3], o.an16List, o.anIntList, o.anIntList + 2);
         }},
        {"CANSetPowerRelais", [](int h, SOutputs&) { return CANSetPowerRelais(h, 1); }},
        {"CANSetActivePowerSupplies", [](int h, SOutputs&) { return CANSetActivePowerSupplies(h, 3); }},
        {"CANWrite", [](int h, SOutputs& o) { return CANWrite(h, 0x123, o.sData, 2, 0); }},
        {"CANWriteEx",
         [](int h, SOutputs& o) { return CANWriteEx(h, 0x123, o.sData, 2, 0, &o.anInt[4], &o.anInt[5]); }},
        {"CANSetCallback", [](int h, SOutputs&) { return CANSetCallback(h, nullptr); }},
        {"CANSetCallbackEx", [](int h, SOutputs&) { return CANSetCallbackEx(h, nullptr); }},
        {"CANSetBatchEndCallback", [](int h, SOutputs&) { return CANSetBatchEndCallback(h, nullptr); }},
        {"CANSetMaxSizePerQueue", [](int h, SOutputs&) { return CANSetMaxSizePerQueue(h, 10); }},
        {"CANGetMessage",
         [](int h, SOutputs& o) {
             return CANGetMessage(h, &o.anInt[6], &o.anInt[7], o.sData, &o.an8[4], &o.anInt[8], &o.anInt[9],
                                  &o.anInt[10]);
         }},
        {"CANopenSetConfig", [](int h, SOutputs&) { return CANopenSetConfig(h, 1); }},
        {"CANopenGetConfig", [](int h, SOutputs& o) { return CANopenGetConfig(h, &o.an8[5]); }},
        {"CANopenSetSYNCMode", [](int h, SOutputs&) { return CANopenSetSYNCMode(h, 100); }},
        {"CANopenSendNMT", [](int h, SOutputs&) { return CANopenSendNMT(h, 5, 1); }},
        {"CANopenSendSYNC", [](int h, SOutputs&) { return CANopenSendSYNC(h); }},
        {"CANopenSendTIME", [](int h, SOutputs&) { return CANopenSendTIME(h, 0x1234, 1000); }},
        {"CANopenSendPDO", [](int h, SOutputs& o) { return CANopenSendPDO(h, 1, 2, 2, o.sData); }},
        {"CANopenSendSDORead",
         [](int h, SOutputs& o) { return CANopenSendSDORead(h, 5, 0x1018, 1, 500, &o.an8[6], &o.an32[1]); }},
        {"CANopenSendSDOWrite",
         [](int h, SOutputs& o) { return CANopenSendSDOWrite(h, 5, 1, 0x1018, 1, 500, 7, &o.an8[7], &o.an32[2]); }},
        {"CANopenSendSDOReadBlock",
         [](int h, SOutputs& o) {
             // The maximum length of 8 is the size of abBuffer, so the call is never offered more
             // room than there is.
             return CANopenSendSDOReadBlock(h, 5, 0x1018, 1, 500, 8, &o.an8[8], &o.an32[3], o.abBuffer);
         }},
        {"CANopenSendSDOWriteBlock",
         [](int h, SOutputs& o) {
             return CANopenSendSDOWriteBlock(h, 5, 0x1018, 1, 500, 2, o.sData, &o.an8[9], &o.an32[4]);
         }},
        {"CANopenSetCallback",
         [](int h, SOutputs&) { return CANopenSetCallback(h, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"CANopenGetPDO",
         [](int h, SOutputs& o) {
             return CANopenGetPDO(h, &o.anInt[11], &o.an8[10], &o.an8[11], &o.an8[12], o.sData);
         }},
        {"CANopenGetSYNC", [](int h, SOutputs& o) { return CANopenGetSYNC(h, &o.anInt[12], &o.an8[13]); }},
        {"CANopenGetEMCY",
         [](int h, SOutputs& o) {
             return CANopenGetEMCY(h, &o.anInt[13], &o.an8[14], &o.an16[3], &o.an8[15], o.abManufacturer);
         }},
        {"CANopenGetGUARD",
         [](int h, SOutputs& o) { return CANopenGetGUARD(h, &o.anInt[14], &o.an8[16], &o.an8[17]); }},
        {"CANopenGetUndefined",
         [](int h, SOutputs& o) {
             return CANopenGetUndefined(h, &o.anInt[15], &o.anInt[16], &o.an8[18], &o.an8[19], &o.an8[20], o.sData,
                                        &o.anInt[17], &o.anInt[18]);
         }},
        {"CANReadDigital", [](int h, SOutputs& o) { return CANReadDigital(h, &o.an32[5], &o.an32[6]); }},
        {"CANWriteDigital", [](int h, SOutputs&) { return CANWriteDigital(h, 0x0F); }},
        {"CANReadAnalog", [](int h, SOutputs& o) { return CANReadAnalog(h, &o.an32[7], o.anList, &o.an16[4]); }},
        {"CANWriteAnalog", [](int h, SOutputs& o) { return CANWriteAnalog(h, o.anList, 2); }},
    };
    return kCalls;
}

// How the handle under test is made, and what every call must then return.
struct SRuleCase {
    const char* m_sName;
    // One code for every row of AllHandleCalls, since the handle is judged before anything
    // specific to the function.
    int m_nExpected;
    // Files an entry (or not) and returns the handle; the entry's client, if any, goes to the fixture.
    std::function<int(std::unique_ptr<CKedLinkClient>&)> m_oMakeHandle;
};

// GoogleTest finds this overload through the parameter's namespace and uses it in messages;
// without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const SRuleCase& sCase, std::ostream* poStream) { *poStream << sCase.m_sName; }

// Files a heap entry, which then belongs to the table, and returns its handle. The client stays
// with the caller, because SetDevice clears the entry's delete flag; it may be null.
int FileEntry(CKedLinkClient* poClient) {
    CDevice* const poDevice = new CDevice();
    poDevice->m_poClient = poClient;
    int nHandle = -1;
    CDeviceManager::SetDevice(&nHandle, poDevice);
    return nHandle;
}

// The four states a handle can be in without leading to a CAN client. 0x7FFF0000 lies far above
// the numbers a counter that goes up by one reaches in a test run. An entry without a client
// yields 0 although nothing was done, so a 0 alone does not tell a caller that outputs were
// filled.
const SRuleCase kRuleCases[] = {
    {"UnknownHandle", kInvalidHandle, [](std::unique_ptr<CKedLinkClient>&) { return 0x7FFF0000; }},
    {"MinusOne", kInvalidHandle, [](std::unique_ptr<CKedLinkClient>&) { return -1; }},
    {"EntryWithoutClient", 0, [](std::unique_ptr<CKedLinkClient>&) { return FileEntry(nullptr); }},
    {"ClientOfAnotherFamily", kInvalidDeviceType,
     [](std::unique_ptr<CKedLinkClient>& poClient) {
         // Created with the I2C type and never connected: the lookup by handle succeeds, and the
         // call is then refused because of the family.
         poClient = std::make_unique<CKedLinkClient>(KEDLINK_DEVICE_I2C, 1000);
         return FileEntry(poClient.get());
     }},
};

// Builds the handle for one rule case and closes it afterwards. GoogleTest runs TearDown before
// the fixture's members are destroyed, so the entry is gone before the client it points to.
class CHandleRuleTest : public ::testing::TestWithParam<SRuleCase> {
protected:
    void SetUp() override { m_nHandle = GetParam().m_oMakeHandle(m_poClient); }
    // The result is ignored because the handle may never have been filed, or the test may have
    // closed it already.
    void TearDown() override { static_cast<void>(CDeviceManager::CloseDevice(m_nHandle)); }

    std::unique_ptr<CKedLinkClient> m_poClient;  // outlives the entry, which does not own it
    int m_nHandle = -1;
};

TEST_P(CHandleRuleTest, EveryFunctionGivesTheRuleAndWritesNothing) {
    SOutputs sUntouched;
    std::memset(&sUntouched, 0xA5, sizeof sUntouched);
    for (const SCall& sCall : AllHandleCalls()) {
        SCOPED_TRACE(sCall.m_sName);
        // A fresh copy for each call, so a write is reported under the function that made it and
        // does not carry over to the next one.
        SOutputs sOutputs = sUntouched;
        EXPECT_EQ(GetParam().m_nExpected, sCall.m_oCall(m_nHandle, sOutputs));
        // Compares the whole block and not just the outputs passed in, so a write beyond an output
        // into a neighbouring one is noticed too.
        EXPECT_EQ(0, std::memcmp(&sUntouched, &sOutputs, sizeof sOutputs));
    }
}

// Unlike the functions in AllHandleCalls, CANGetTime clears its outputs even when it refuses the
// handle. Starting them at 7 shows that the zeros were really written.
TEST_P(CHandleRuleTest, GetTimeAlwaysWritesZeros) {
    int nFlag = 7;
    long nSeconds = 7;
    long nMicroseconds = 7;
    EXPECT_EQ(GetParam().m_nExpected, CANGetTime(m_nHandle, &nFlag, &nSeconds, &nMicroseconds));
    EXPECT_EQ(0, nFlag);
    EXPECT_EQ(0, nSeconds);
    EXPECT_EQ(0, nMicroseconds);
}

TEST_P(CHandleRuleTest, CloseClosesWhateverIsFiled) {
    // Closing ignores the family, so only an unknown handle is an error: 0x900000 stays 0x900000,
    // while the cases that expect 0 or 0x910000 elsewhere expect 0 here.
    const int nExpected = GetParam().m_nExpected == kInvalidHandle ? kInvalidHandle : 0;
    EXPECT_EQ(nExpected, CANCloseDevice(m_nHandle));
    EXPECT_EQ(nullptr, CDeviceManager::GetDevice(m_nHandle));
}

// Four cases with three tests each give twelve runs, each with a handle of its own.
INSTANTIATE_TEST_SUITE_P(Rules, CHandleRuleTest, ::testing::ValuesIn(kRuleCases), kedtest::SCaseName());

// ---- Against a scripted gateway ------------------------------------------------------------------

class CApiPeerTest : public ::testing::Test {
protected:
    // The peer listens on 5001, the TCP port of a CAN device at port 0. The handler is in place
    // before a test opens the device, so it sees the connect telegrams as well.
    void SetUp() override {
        m_poPeer = kedtest::StartPeerOnOwnAddress(5001);
        ASSERT_TRUE(m_poPeer);
        m_poPeer->SetHandler([this](const Bytes& aoTelegram) { return Answer(aoTelegram); });
    }
    void TearDown() override {
        // -1 means there is nothing to close: not opened yet, reset by a failed open, or closed by
        // the test, which then sets it to -1 itself.
        if (m_nHandle != -1)
            static_cast<void>(CANCloseDevice(m_nHandle));
    }

    // The confirmation data the peer gives to requests with this code from now on.
    void SetAnswer(uint16_t nCode, const std::string& sHexData) {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        // The first data byte is the gateway's status. 00 means success and the values follow;
        // another value comes back from the API added to 0x200, so "24" turns into 0x224 and "FF"
        // into 0x2FF.
        m_aoAnswers[nCode] = HexBytes(sHexData);
    }
    // Gives the stored answer for the telegram's code if a test has set one, else the standard
    // answer. The lock covers only the lookup and the copy of the data, since SetAnswer may change
    // the map from the test's thread meanwhile.
    std::vector<Bytes> Answer(const Bytes& aoTelegram) {
        {
            const std::lock_guard<std::mutex> oLock(m_oMutex);
            const auto it = m_aoAnswers.find(kedtest::TelegramCode(aoTelegram));
            if (it != m_aoAnswers.end())
                return {kedtest::MakeConfirmation(aoTelegram, it->second)};
        }
        return CScriptedPeer::AnswerEverything(aoTelegram);
    }
    void Open() { ASSERT_EQ(0, CANOpenDevice(&m_nHandle, 0, 1, 0, m_poPeer->Address().c_str(), kTimeoutMs)); }
    // Returns empty data if no such telegram has arrived, since calling back() on an empty vector
    // is undefined; a comparison with expected bytes then simply fails.
    Bytes LastData(uint16_t nCode) const {
        const std::vector<Bytes> aoTelegrams = m_poPeer->ReceivedWithCode(nCode);
        return aoTelegrams.empty() ? Bytes{} : kedtest::TelegramData(aoTelegrams.back());
    }

    std::unique_ptr<CScriptedPeer> m_poPeer;
    int m_nHandle = -1;
    std::mutex m_oMutex;  // guards m_aoAnswers (the handler runs on the peer's thread)
    std::map<uint16_t, Bytes> m_aoAnswers;
};

// Opening takes two exchanges, the connect 0x0201 and then the configuration 0x0205. The open
// waits for the answer to the second, so the list is complete on return and needs no further
// waiting.
TEST_F(CApiPeerTest, OpenConnectsAndSendsSetConfig) {
    Open();
    EXPECT_GT(m_nHandle, 0);
    const std::vector<Bytes> aoReceived = m_poPeer->Received();
    ASSERT_EQ(2u, aoReceived.size());
    EXPECT_EQ(0x0201, kedtest::TelegramCode(aoReceived[0]));
    EXPECT_EQ(0x0205, kedtest::TelegramCode(aoReceived[1]));
    EXPECT_EQ(2, kedtest::TelegramMsgId(aoReceived[1]));
    EXPECT_EQ(HexBytes("00 01"), kedtest::TelegramData(aoReceived[1]));
    EXPECT_EQ(KEDLINKCAN_STATE_CONNECTED, CANDeviceConnectState(m_nHandle));
}

// The connection is already up when the configuration is refused, so the open has to undo it: it
// closes the device, replaces the 5 by -1 and passes on status FF as 0x2FF.
TEST_F(CApiPeerTest, FailedSetConfigClosesTheDevice) {
    SetAnswer(0x0205, "FF");
    m_nHandle = 5;
    EXPECT_EQ(0x2FF, CANOpenDevice(&m_nHandle, 1, 1, 0, m_poPeer->Address().c_str(), kTimeoutMs));
    EXPECT_EQ(-1, m_nHandle);
    EXPECT_TRUE(m_poPeer->WaitForClientClosed(kTimeoutMs));
}

TEST_F(CApiPeerTest, CloseDisconnectsThenTheHandleIsUnknown) {
    Open();
    EXPECT_EQ(0, CANCloseDevice(m_nHandle));
    // The disconnect telegram is recorded on the peer's thread, possibly after the close has
    // returned.
    EXPECT_TRUE(m_poPeer->WaitForCode(0x0202, kTimeoutMs));
    EXPECT_EQ(kInvalidHandle, CANCloseDevice(m_nHandle));
    EXPECT_EQ(kInvalidHandle, CANDeviceConnectState(m_nHandle));
    EXPECT_EQ(kInvalidHandle, CANWrite(m_nHandle, 1, "", 0, 0));
    m_nHandle = -1;
}

TEST_F(CApiPeerTest, PortAbove99IsAnInvalidParameter) {
    int nHandle = 33;
    EXPECT_EQ(kInvalidParameter, CANOpenDevice(&nHandle, 0, 1, 100, m_poPeer->Address().c_str(), kTimeoutMs));
    EXPECT_EQ(33, nHandle);
    EXPECT_EQ(kInvalidParameter, CANOpenDevice(&nHandle, 0, 1, 0, nullptr, kTimeoutMs));
    EXPECT_EQ(kInvalidParameter, CANOpenDevice(nullptr, 0, 1, 0, m_poPeer->Address().c_str(), kTimeoutMs));
    // All three calls were refused before a connection was tried, so the peer saw none.
    EXPECT_EQ(0u, m_poPeer->AcceptedCount());
}

TEST(CApiTest, OpenWithNothingListeningFailsWithinTheTimeout) {
    const std::string sAddress = kedtest::SilentLoopbackAddress();
    int nHandle = 12;
    const auto oStart = std::chrono::steady_clock::now();
    EXPECT_NE(0, CANOpenDevice(&nHandle, 0, 1, 0, sAddress.c_str(), 5000));
    // Allows 500 ms on top of the timeout of 5000 ms for scheduling. The limit is an upper one
    // only, as a refused connect may fail much sooner.
    EXPECT_LT(std::chrono::steady_clock::now() - oStart, std::chrono::milliseconds(5500));
    EXPECT_EQ(-1, nHandle);
}

TEST_F(CApiPeerTest, WriteExSendsTheFrameWithoutWaiting) {
    Open();
    int nSeconds = 0;
    // Starts outside the valid range of 0 to 999999, so the checks below also prove that the value
    // was written.
    int nMicroseconds = -1;
    const char acData[] = {0x11, 0x22};
    EXPECT_EQ(0, CANWriteEx(m_nHandle, 0x123, acData, 2, 3, &nSeconds, &nMicroseconds));
    // A written frame is not confirmed, so the call may return before the peer has read it.
    ASSERT_TRUE(m_poPeer->WaitForCode(0x0203, kTimeoutMs));
    // The identifier 0x123 goes out as four bytes, lowest first, followed by the flags byte 03 and
    // the two data bytes.
    EXPECT_EQ(HexBytes("23 01 00 00 03 11 22"), LastData(0x0203));
    EXPECT_GT(nSeconds, 0);
    EXPECT_GE(nMicroseconds, 0);
    EXPECT_LT(nMicroseconds, 1000000);
    EXPECT_EQ(kInvalidParameter, CANWrite(m_nHandle, 0x123, nullptr, 2, 0));
}

TEST_F(CApiPeerTest, SetGlobalsSendsTheSettings) {
    Open();
    EXPECT_EQ(0, CANSetGlobals(m_nHandle, 1000000, 0, 0, 7, 0));
    // The mode byte comes first, then 1000000 = 0x000F4240 with its lowest byte first, then three
    // flags. The 7 passed as a flag goes out as 01, because any nonzero flag is sent as 1.
    EXPECT_EQ(HexBytes("00 40 42 0F 00 00 01 00"), LastData(0x0207));
}

TEST_F(CApiPeerTest, GetGlobalsCopiesTheResultsAfterTheCall) {
    Open();
    // After the status 00 come mode 5, the baud rate 20 A1 07 00 = 0x0007A120 = 500000, and the
    // flags 1, 0, 1.
    SetAnswer(0x0208, "00 05 20 A1 07 00 01 00 01");
    uint32_t nBaudrate = 1;
    uint8_t nMode = 9;
    int anFlags[3] = {7, 7, 7};
    EXPECT_EQ(0, CANGetGlobals(m_nHandle, &nBaudrate, &nMode, &anFlags[0], &anFlags[1], &anFlags[2]));
    EXPECT_EQ(500000u, nBaudrate);
    EXPECT_EQ(5, nMode);
    EXPECT_EQ(1, anFlags[0]);
    EXPECT_EQ(0, anFlags[1]);
    EXPECT_EQ(1, anFlags[2]);

    // A failed call produced no value: 0 is copied, and the passed-through mode keeps its value.
    SetAnswer(0x0208, "24");
    EXPECT_EQ(0x224, CANGetGlobals(m_nHandle, &nBaudrate, &nMode, &anFlags[0], &anFlags[1], &anFlags[2]));
    EXPECT_EQ(0u, nBaudrate);
    EXPECT_EQ(5, nMode);
    EXPECT_EQ(0, anFlags[0]);
    EXPECT_EQ(0, anFlags[2]);
    EXPECT_EQ(kInvalidParameter, CANGetGlobals(m_nHandle, &nBaudrate, nullptr, &anFlags[0], &anFlags[1], &anFlags[2]));
}

TEST_F(CApiPeerTest, GetTimeAndSdoReadCopyTheirResults) {
    Open();
    // Status 00, flag 1, then two four-byte numbers with the lowest byte first: 0x10 = 16 seconds
    // and 0x20 = 32 microseconds.
    SetAnswer(0x020E, "00 01 10 00 00 00 20 00 00 00");
    int nFlag = 0;
    long nSeconds = 0;
    long nMicroseconds = 0;
    EXPECT_EQ(0, CANGetTime(m_nHandle, &nFlag, &nSeconds, &nMicroseconds));
    EXPECT_EQ(1, nFlag);
    EXPECT_EQ(16, nSeconds);
    EXPECT_EQ(32, nMicroseconds);

    SetAnswer(0x0268, "00 04 78 56 34 12");
    uint8_t nStatus = 0;
    uint32_t nValue = 0;
    EXPECT_EQ(0, CANopenSendSDORead(m_nHandle, 5, 0x1018, 1, 500, &nStatus, &nValue));
    // Node 5, index 0x1018 as 18 10, subindex 1 and the timeout 500 = 0x01F4 as F4 01.
    EXPECT_EQ(HexBytes("05 18 10 01 F4 01"), LastData(0x0268));
    EXPECT_EQ(4, nStatus);
    EXPECT_EQ(0x12345678u, nValue);

    // The gateway sends three bytes of block data but the call below allows only two. CC is
    // dropped, the length is reported as 2, and abBuffer[2] keeps its initial 0.
    SetAnswer(0x026A, "00 07 AA BB CC");
    uint32_t nLength = 0;
    uint8_t abBuffer[4] = {};
    EXPECT_EQ(0, CANopenSendSDOReadBlock(m_nHandle, 5, 0x1018, 1, 500, 2, &nStatus, &nLength, abBuffer));
    EXPECT_EQ(7, nStatus);
    EXPECT_EQ(2u, nLength);
    EXPECT_EQ(0xAA, abBuffer[0]);
    EXPECT_EQ(0xBB, abBuffer[1]);
    EXPECT_EQ(0x00, abBuffer[2]);
}

TEST_F(CApiPeerTest, PowerStatusListsComeBackAsZeroOrOne) {
    Open();
    // counts 1, 2, 1; value1 -2; value2 0x0102; value3 0x0304; flag 1; list1 0x0506; list2 01 00; list3 01
    SetAnswer(0x0222, "00 01 02 01 FE FF 02 01 04 03 01 06 05 01 00 01");
    uint8_t anCounts[3] = {};
    uint16_t anValues[3] = {};
    int nFlag = 0;
    uint16_t anList1[2] = {0, 0};
    // The 7s tell an element that was overwritten with 0 from one that was left alone.
    int anList2[3] = {7, 7, 7};
    int anList3[1] = {7};
    EXPECT_EQ(0, CANGetPowerStatus(m_nHandle, 2, &anCounts[0], 3, &anCounts[1], 1, &anCounts[2], &anValues[0],
                                   &anValues[1], &anValues[2], &nFlag, anList1, anList2, anList3));
    EXPECT_EQ(1, anCounts[0]);
    EXPECT_EQ(2, anCounts[1]);
    EXPECT_EQ(1, anCounts[2]);
    // The gateway's -2 arrives as FE FF and keeps its bit pattern in the unsigned output: 0xFFFE.
    EXPECT_EQ(0xFFFE, anValues[0]);
    EXPECT_EQ(0x0102, anValues[1]);
    EXPECT_EQ(0x0304, anValues[2]);
    EXPECT_EQ(1, nFlag);
    EXPECT_EQ(0x0506, anList1[0]);
    EXPECT_EQ(1, anList2[0]);
    EXPECT_EQ(0, anList2[1]);
    EXPECT_EQ(0, anList2[2]);  // all max2 entries are copied, also those the gateway did not send
    EXPECT_EQ(1, anList3[0]);
}

TEST_F(CApiPeerTest, ReadAnalogWritesTheValueOnlyOnSuccess) {
    Open();
    SetAnswer(0x0242, "00 01 00 00 00 02 00 00 00 03 00 00 00");
    uint32_t nValue = 0;
    uint32_t anList[4] = {};
    // Works in both directions: the room in anList on the way in, the number of values received on
    // the way out. Here 4 goes in and 2 comes back.
    uint16_t nCount = 4;
    EXPECT_EQ(0, CANReadAnalog(m_nHandle, &nValue, anList, &nCount));
    EXPECT_EQ(1u, nValue);
    EXPECT_EQ(2, nCount);
    EXPECT_EQ(2u, anList[0]);
    EXPECT_EQ(3u, anList[1]);

    SetAnswer(0x0242, "FF");
    nValue = 99;
    nCount = 4;
    // On failure the two outputs differ: the value keeps its 99, while the count is set to 0 so
    // that no list entry passes as valid.
    EXPECT_EQ(0x2FF, CANReadAnalog(m_nHandle, &nValue, anList, &nCount));
    EXPECT_EQ(99u, nValue);
    EXPECT_EQ(0, nCount);
    EXPECT_EQ(kInvalidParameter, CANReadAnalog(m_nHandle, &nValue, anList, nullptr));
    EXPECT_EQ(kInvalidParameter, CANReadDigital(m_nHandle, &nValue, nullptr));
}

TEST_F(CApiPeerTest, GetMessageWithoutCountPointerStillTakesTheFrame) {
    Open();
    EXPECT_EQ(0, CANSetMaxSizePerQueue(m_nHandle, 10));
    // An unrequested frame from the bus: identifier 0x123, flags 1, data AA BB.
    ASSERT_TRUE(m_poPeer->Send(kedtest::MakeTelegram(0x0203, 0, HexBytes("23 01 00 00 01 AA BB"))));
    // The confirmation travels behind the indication, so once it is in the frame is queued.
    EXPECT_EQ(0, CANSetGlobals(m_nHandle, 1000000, 0, 0, 0, 0));

    int nIdentifier = 0;
    char acData[64] = {};
    uint8_t nLength = 0;
    int nFlags = 0;
    int nSeconds = -1;
    int nMicroseconds = -1;
    // Every output pointer is optional. Leaving out the count must not turn the call into a mere
    // query: the frame is still delivered and removed from the queue.
    EXPECT_EQ(0, CANGetMessage(m_nHandle, nullptr, &nIdentifier, acData, &nLength, &nFlags, &nSeconds, &nMicroseconds));
    EXPECT_EQ(0x123, nIdentifier);
    EXPECT_EQ(2, nLength);
    EXPECT_EQ(1, nFlags);
    EXPECT_EQ(static_cast<char>(0xAA), acData[0]);
    EXPECT_EQ(static_cast<char>(0xBB), acData[1]);
    EXPECT_EQ(0, nSeconds);
    int nAvailable = 5;
    // The previous call took the only frame. An empty queue is reported through the count as -1,
    // not 0, while the call itself still returns 0.
    EXPECT_EQ(0, CANGetMessage(m_nHandle, &nAvailable, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, nAvailable);
}

// Passes frames from the callback's thread to the waiting test; the mutex guards the vector.
struct SReceivedFrame {
    std::mutex m_oMutex;
    std::condition_variable m_oArrived;
    std::vector<std::vector<int>> m_aanFrames;  // identifier, length, flags, handle, data...
};
SReceivedFrame gsReceived;

void RecordFrame(uint32_t nIdentifier, const char* pData, int nLength, int nFlags, int nHandle, int, int) {
    std::vector<int> anFrame = {static_cast<int>(nIdentifier), nLength, nFlags, nHandle};
    // The cast keeps bytes from 0x80 upwards positive where char is signed: 0xAA is recorded as
    // 170 and not as -86.
    for (int i = 0; i < nLength; ++i)
        anFrame.push_back(static_cast<uint8_t>(pData[i]));
    const std::lock_guard<std::mutex> oLock(gsReceived.m_oMutex);
    gsReceived.m_aanFrames.push_back(anFrame);
    gsReceived.m_oArrived.notify_all();
}

TEST_F(CApiPeerTest, CallbackExReceivesFramesOnTheReadingThread) {
    {
        // The record outlives the test (the callback is a plain function): start it empty.
        const std::lock_guard<std::mutex> oLock(gsReceived.m_oMutex);
        gsReceived.m_aanFrames.clear();
    }
    Open();
    EXPECT_EQ(0, CANSetCallbackEx(m_nHandle, RecordFrame));
    ASSERT_TRUE(m_poPeer->Send(kedtest::MakeTelegram(0x0203, 0, HexBytes("01 00 FF 18 01 01 02"))));
    // wait_for checks its condition first, so a frame that came in before this point is not
    // missed. The lock is released at the end of the test body, before TearDown closes the device,
    // so the close cannot meet a callback blocked on it.
    std::unique_lock<std::mutex> oLock(gsReceived.m_oMutex);
    ASSERT_TRUE(
        gsReceived.m_oArrived.wait_for(oLock, std::chrono::seconds(5), [] { return !gsReceived.m_aanFrames.empty(); }));
    // The first four bytes, 01 00 FF 18, form the identifier 0x18FF0001. The length of 2 counts
    // only the data behind the flags byte.
    EXPECT_EQ((std::vector<int>{0x18FF0001, 2, 1, m_nHandle, 1, 2}), gsReceived.m_aanFrames[0]);
}

// What a receiver that collects frames sees: every frame (its identifier) and every end of a read
// (-1), in the order they came.
struct SBatchLog {
    std::mutex m_oMutex;
    std::condition_variable m_oChanged;
    std::vector<int> m_anEvents;
};
SBatchLog gsBatchLog;
// Cannot be mistaken for a frame, as the identifiers sent in this test run from 1 to 150.
constexpr int kEndOfRead = -1;

// Appends to the same list under the same mutex as LogEndOfRead, so the list keeps the order in
// which the library made the two kinds of call.
void LogFrame(uint32_t nIdentifier, const char*, int, int, int, int, int) {
    const std::lock_guard<std::mutex> oLock(gsBatchLog.m_oMutex);
    gsBatchLog.m_anEvents.push_back(static_cast<int>(nIdentifier));
    gsBatchLog.m_oChanged.notify_all();
}

void LogEndOfRead(int) {
    const std::lock_guard<std::mutex> oLock(gsBatchLog.m_oMutex);
    gsBatchLog.m_anEvents.push_back(kEndOfRead);
    gsBatchLog.m_oChanged.notify_all();
}

// Frames with identifiers nFirst, nFirst + 1, ... in one send of the gateway.
Bytes FramesInOneSend(int nFirst, int nCount) {
    Bytes aoAll;
    for (int i = nFirst; i < nFirst + nCount; ++i) {
        // Only the low two identifier bytes are filled, which is enough up to 65535: 300 becomes
        // 2C 01 00 00. A flags byte of 0 and one data byte follow.
        const Bytes aoFrame =
            kedtest::MakeTelegram(0x0203, 0, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0, 0, 0, 0x5A});
        aoAll.insert(aoAll.end(), aoFrame.begin(), aoFrame.end());
    }
    return aoAll;
}

// However the stream is cut into reads, every frame is followed by an end of its read before the
// library waits for more data, and no end comes without a frame before it: a receiver that hands
// its frames on at each end never keeps one waiting.
TEST_F(CApiPeerTest, EveryReadWithFramesEndsWithTheBatchEndCallback) {
    {
        const std::lock_guard<std::mutex> oLock(gsBatchLog.m_oMutex);
        gsBatchLog.m_anEvents.clear();
    }
    Open();
    EXPECT_EQ(0, CANSetBatchEndCallback(m_nHandle, LogEndOfRead));
    EXPECT_EQ(0, CANSetCallbackEx(m_nHandle, LogFrame));
    // A confirmation alone brings no frame and so no end.
    EXPECT_EQ(0, CANSetGlobals(m_nHandle, 1000000, 0, 0, 0, 0));
    constexpr int kSends = 3;
    constexpr int kPerSend = 50;
    // The sends carry the identifiers 1 to 50, 51 to 100 and 101 to 150. TCP keeps no send
    // boundaries, so the number of reads, and with it the number of ends, is not fixed.
    for (int n = 0; n < kSends; ++n) {
        ASSERT_TRUE(m_poPeer->Send(FramesInOneSend(1 + n * kPerSend, kPerSend)));
    }
    // Holds once the log closes with frame 150 and an end behind it. wait_for calls it with the
    // mutex held; the size check keeps the access to the last but one element in range.
    const auto fLastFrameEnded = [] {
        const std::vector<int>& an = gsBatchLog.m_anEvents;
        return an.size() >= 2 && an.back() == kEndOfRead && an[an.size() - 2] == kSends * kPerSend;
    };
    std::unique_lock<std::mutex> oLock(gsBatchLog.m_oMutex);
    ASSERT_TRUE(gsBatchLog.m_oChanged.wait_for(oLock, std::chrono::seconds(5), fLastFrameEnded));
    int nNext = 1;
    // Starts as false, so an end logged before the first frame, for instance for the confirmation
    // above, counts as an error.
    bool bFrameSinceEnd = false;
    for (const int nEvent : gsBatchLog.m_anEvents) {
        if (nEvent == kEndOfRead) {
            EXPECT_TRUE(bFrameSinceEnd) << "an end without a frame before it";
            bFrameSinceEnd = false;
        } else {
            // A lost, repeated or reordered frame shows up here, because the identifiers must come
            // as 1, 2, 3 and so on across all reads.
            EXPECT_EQ(nNext++, nEvent);
            bFrameSinceEnd = true;
        }
    }
    EXPECT_EQ(kSends * kPerSend + 1, nNext);
}

// The restart goes through a temporary device without the connection protocol; that device must
// not stay filed, since the caller never learns its handle.
TEST_F(CApiPeerTest, RestartClosesItsTemporaryDevice) {
    // RS232 has no client class, so this open fails but reveals the counter. The temporary device
    // of the restart then gets nBefore + 1, the number looked up below.
    int nBefore = 0;
    ASSERT_EQ(kInvalidDeviceType,
              CDeviceManager::OpenDevice(&nBefore, "127.0.0.1", kTimeoutMs, KEDLINK_DEVICE_RS232, 0, 1, false));
    EXPECT_EQ(0, CANRestart(m_poPeer->Address().c_str(), kTimeoutMs));
    EXPECT_EQ(nullptr, CDeviceManager::GetDevice(nBefore + 1));
    EXPECT_TRUE(m_poPeer->WaitForClientClosed(kTimeoutMs));
    const std::vector<Bytes> aoReceived = m_poPeer->Received();
    ASSERT_FALSE(aoReceived.empty());
    EXPECT_EQ(0x020C, kedtest::TelegramCode(aoReceived[0]));
    EXPECT_TRUE(m_poPeer->ReceivedWithCode(0x0201).empty());
}

TEST(CApiTest, RestartWithNothingListeningFails) {
    EXPECT_NE(0, CANRestart(kedtest::SilentLoopbackAddress().c_str(), kTimeoutMs));
}

struct SErrorTextCase {
    const char* m_sName;
    int m_nCode;
    int m_nSize;
    // The return value counts the terminating zero: "Device handle is invalid" has 24 characters
    // and gives 25.
    int m_nExpected;
    const char* m_sText;  // null: the buffer stays untouched
};
// With a size of 7 the text is cut to the six characters of "Device" plus the terminator, which
// makes 7. Sizes of zero and below write nothing and return 0.
const SErrorTextCase kErrorTextCases[] = {
    {"Whole", 0x900000, 200, 25, "Device handle is invalid"},
    {"CutToSizeMinusOne", 0x900000, 7, 7, "Device"},
    {"SizeZero", 0x900000, 0, 0, nullptr},
    {"SizeNegative", 0x900000, -3, 0, nullptr},
    {"DevicePartFallback", 0x2FF, 200, 23, "KedLink command failed"},
};
void PrintTo(const SErrorTextCase& sCase, std::ostream* poStream) { *poStream << sCase.m_sName; }

class CErrorMessageTest : public ::testing::TestWithParam<SErrorTextCase> {};

TEST_P(CErrorMessageTest, CopiesTheText) {
    const SErrorTextCase& sCase = GetParam();
    char acBuffer[200];
    // The fill makes a write visible in the cases that expect none, where the first character must
    // still be x.
    std::memset(acBuffer, 'x', sizeof acBuffer);
    EXPECT_EQ(sCase.m_nExpected, CANErrorMessage(sCase.m_nCode, acBuffer, sCase.m_nSize));
    if (sCase.m_sText != nullptr)
        EXPECT_STREQ(sCase.m_sText, acBuffer);
    else
        EXPECT_EQ('x', acBuffer[0]);
}
INSTANTIATE_TEST_SUITE_P(Texts, CErrorMessageTest, ::testing::ValuesIn(kErrorTextCases), kedtest::SCaseName());

TEST(CApiTest, ErrorMessageIntoNullBufferWritesNothing) { EXPECT_EQ(0, CANErrorMessage(0, nullptr, 200)); }

// The text is compared in full, so a new version number has to be entered here as well.
TEST(CApiTest, VersionText) { EXPECT_STREQ("Kedlink CAN DLL V1.11-2.12", gsDLLVersionString); }

// Eight threads open, write, query and close through the C interface at once (ThreadSanitizer).
TEST_F(CApiPeerTest, EightThreadsOpenWriteAndClose) {
    constexpr size_t kThreads = 8;
    constexpr size_t kRounds = 3;
    // One counter per thread, so no lock is needed; the test reads them after the joins.
    std::vector<int> anFailures(kThreads, 0);
    std::vector<std::thread> aoThreads;
    const std::string sAddress = m_poPeer->Address();
    for (size_t t = 0; t < kThreads; ++t) {
        aoThreads.emplace_back([&, t] {
            for (size_t r = 0; r < kRounds; ++r) {
                int nHandle = -1;
                if (CANOpenDevice(&nHandle, 0, 1, 0, sAddress.c_str(), kTimeoutMs) != 0) {
                    ++anFailures[t];
                    continue;
                }
                // Identifier and data byte are both the thread's number, so the frames of
                // different threads differ.
                const char acData[1] = {static_cast<char>(t)};
                if (CANWrite(nHandle, static_cast<int>(t), acData, 1, 0) != 0)
                    ++anFailures[t];
                if (CANDeviceConnectState(nHandle) != KEDLINKCAN_STATE_CONNECTED)
                    ++anFailures[t];
                if (CANCloseDevice(nHandle) != 0)
                    ++anFailures[t];
            }
        });
    }
    for (std::thread& oThread : aoThreads)
        oThread.join();
    for (size_t t = 0; t < kThreads; ++t)
        EXPECT_EQ(0, anFailures[t]) << "thread " << t;
    // Writes are not confirmed, so the last frames may still be on their way after the joins. The
    // test waits until the peer has recorded all 8 * 3 = 24 of them.
    EXPECT_TRUE(m_poPeer->WaitFor(
        [&](const std::vector<Bytes>& aoReceived) {
            size_t nWrites = 0;
            for (const Bytes& t : aoReceived)
                nWrites += kedtest::TelegramCode(t) == 0x0203 ? 1u : 0u;
            return nWrites == kThreads * kRounds;
        },
        kTimeoutMs));
}

}  // namespace
