// Delivery of CAN and CANopen indications to callbacks and queues. Most cases hand the
// telegram bytes to DataInd directly, as the reading thread does; one case takes the
// whole road from the gateway peer.
#include "tests/client/ClientFixture.h"
#include "tests/support/CaseName.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace kedclienttest {
namespace {

// What the callbacks saw. They are plain C function pointers, so they report here.
struct SCall {
    // Names the callback that filled the record, such as "CAN", "PDO" or "SYNC". Fields a callback
    // has no value for keep their zero defaults, so the meaning of the generic fields below
    // depends on this one.
    std::string m_sKind;
    unsigned int m_nIdentifier = 0;
    Bytes m_aoData;
    int m_nLength = 0;
    int m_nFlags = 0;
    int m_nHandle = 0;
    int m_nSeconds = 0;
    int m_nMicroseconds = 0;
    unsigned int m_nA = 0;  // node id, SYNC byte, byte 0 ...
    unsigned int m_nB = 0;  // PDO type, error code, state, byte 1 ...
    unsigned int m_nC = 0;  // error register
};

// Collects callback records across threads. In the direct cases the test thread adds and reads
// them itself; in the connected cases the reading thread adds while the test thread waits, which
// is why access goes through the mutex.
class CRecorder {
public:
    void Add(SCall sCall) {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        m_asCalls.push_back(std::move(sCall));
        m_oChanged.notify_all();
    }
    // Returns a copy made under the lock, so a test can inspect it while the reading thread goes
    // on adding records.
    std::vector<SCall> Calls() {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        return m_asCalls;
    }
    // Waits until at least nCount records exist in total since the last Clear, not nCount new
    // ones. The predicate is tested before the first wait, so records that came earlier count at
    // once, and spurious wakeups do no harm. Returns false when the time runs out first.
    bool WaitCalls(size_t nCount, int nTimeoutMs) {
        std::unique_lock<std::mutex> oLock(m_oMutex);
        return m_oChanged.wait_for(oLock, std::chrono::milliseconds(nTimeoutMs),
                                   [&] { return m_asCalls.size() >= nCount; });
    }
    void Clear() {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        m_asCalls.clear();
    }

private:
    std::mutex m_oMutex;  // guards m_asCalls
    std::condition_variable m_oChanged;
    std::vector<SCall> m_asCalls;
};

// One recorder serves the whole test program, so records would leak from one test into the next if
// the fixtures did not clear it before they start.
CRecorder g_oRecorder;

// Takes the bytes out of the caller's buffer, so a record does not depend on that buffer after the
// callback has returned. A count of 0 gives an empty vector.
Bytes Copy(const void* p, size_t n) {
    const auto* pBytes = static_cast<const uint8_t*>(p);
    return Bytes(pBytes, pBytes + n);
}

// Copies exactly as many bytes as the client reports. A length larger than the telegram would
// therefore make this callback read past the buffer, where AddressSanitizer can see it. The length
// must not be negative, as the cast would turn it into a huge count. The time fields stay 0, since
// this callback form carries no time.
void OnFrame(unsigned int nId, const char* pData, int nLength, int nFlags, int nHandle) {
    SCall s;
    s.m_sKind = "CAN";
    s.m_nIdentifier = nId;
    s.m_aoData = Copy(pData, static_cast<size_t>(nLength));
    s.m_nLength = nLength;
    s.m_nFlags = nFlags;
    s.m_nHandle = nHandle;
    g_oRecorder.Add(s);
}

void OnFrameEx(unsigned int nId, const char* pData, int nLength, int nFlags, int nHandle, int nSeconds,
               int nMicroseconds) {
    SCall s;
    s.m_sKind = "CANEx";
    s.m_nIdentifier = nId;
    s.m_aoData = Copy(pData, static_cast<size_t>(nLength));
    s.m_nLength = nLength;
    s.m_nFlags = nFlags;
    s.m_nHandle = nHandle;
    s.m_nSeconds = nSeconds;
    s.m_nMicroseconds = nMicroseconds;
    g_oRecorder.Add(s);
}

// Node and type go into the generic fields m_nA and m_nB. The data is copied for the full reported
// length, which may exceed 8, so that the tests can tell a clamped length from an unclamped one.
void OnPDO(unsigned char nNode, unsigned char nType, unsigned char nLength, const char* pData, int nHandle,
           int nSeconds, int nMicroseconds) {
    SCall s;
    s.m_sKind = "PDO";
    s.m_nA = nNode;
    s.m_nB = nType;
    s.m_nLength = nLength;
    s.m_aoData = Copy(pData, nLength);
    s.m_nHandle = nHandle;
    s.m_nSeconds = nSeconds;
    s.m_nMicroseconds = nMicroseconds;
    g_oRecorder.Add(s);
}

void OnSYNC(unsigned char nByte, int nHandle, int nSeconds, int nMicroseconds) {
    SCall s;
    s.m_sKind = "SYNC";
    s.m_nA = nByte;
    s.m_nHandle = nHandle;
    s.m_nSeconds = nSeconds;
    s.m_nMicroseconds = nMicroseconds;
    g_oRecorder.Add(s);
}

// The manufacturer bytes come without a length: the callback relies on pManufacturer pointing at
// five readable bytes. m_nLength therefore stays 0 for this kind.
void OnEMCY(unsigned char nNode, unsigned short nErrorCode, unsigned char nErrorRegister,
            const unsigned char* pManufacturer, int nHandle, int nSeconds, int nMicroseconds) {
    SCall s;
    s.m_sKind = "EMCY";
    s.m_nA = nNode;
    s.m_nB = nErrorCode;
    s.m_nC = nErrorRegister;
    s.m_aoData = Copy(pManufacturer, 5);
    s.m_nHandle = nHandle;
    s.m_nSeconds = nSeconds;
    s.m_nMicroseconds = nMicroseconds;
    g_oRecorder.Add(s);
}

void OnGUARD(unsigned char nNode, unsigned char nState, int nHandle, int nSeconds, int nMicroseconds) {
    SCall s;
    s.m_sKind = "GUARD";
    s.m_nA = nNode;
    s.m_nB = nState;
    s.m_nHandle = nHandle;
    s.m_nSeconds = nSeconds;
    s.m_nMicroseconds = nMicroseconds;
    g_oRecorder.Add(s);
}

// The identifier arrives as a signed int here and is stored unsigned, like that of the CAN
// callbacks. The two leading bytes are kept apart in m_nA and m_nB, so that a test can compare
// them with the identifier they overlap.
void OnUndefined(int nId, unsigned char nByte0, unsigned char nByte1, unsigned char nLength, const char* pData,
                 int nHandle, int nSeconds, int nMicroseconds) {
    SCall s;
    s.m_sKind = "UNDEFINED";
    s.m_nIdentifier = static_cast<unsigned int>(nId);
    s.m_nA = nByte0;
    s.m_nB = nByte1;
    s.m_nLength = nLength;
    s.m_aoData = Copy(pData, nLength);
    s.m_nHandle = nHandle;
    s.m_nSeconds = nSeconds;
    s.m_nMicroseconds = nMicroseconds;
    g_oRecorder.Add(s);
}

// Given to the client's constructor and expected back as the handle argument of its callbacks.
constexpr int kHandle = 7;

// Base for the cases without a connection. GoogleTest builds a new fixture object for each test,
// so each one starts with a client that has no callbacks set and queueing off; only the global
// recorder has to be cleared by hand.
class CDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override { g_oRecorder.Clear(); }
    // Runs DataInd on the test's own thread, so callbacks and queue entries are complete when it
    // returns and no waiting is needed. The length is narrowed to 16 bits, so a telegram must stay
    // below 65536 bytes; the largest data block used here has 263.
    void Deliver(const Bytes& aoTelegram) {
        m_oClient.DataInd(aoTelegram.data(), static_cast<unsigned short>(aoTelegram.size()));
    }
    void Deliver(uint16_t nCode, const std::string& sHexData) {
        Deliver(kedtest::MakeTelegram(nCode, 0, HexBytes(sHexData)));
    }
    void SetAllCANopenCallbacks() { m_oClient.CANopenSetCallback(&OnPDO, &OnSYNC, &OnEMCY, &OnGUARD, &OnUndefined); }

    CKedLinkClientCANDll m_oClient{kHandle, 1000};
};

// Data block of a stamped frame, numbers in little-endian order: identifier 01 00 FF 18 =
// 0x18FF0001, flags 05, eight data bytes, seconds E8 03 00 00 = 1000, microseconds 90 D0 03 00 =
// 250000. Bit 0x04 in the flags goes with the eight bytes of time at the end.
const char kTimeStampedFrame[] = "01 00 FF 18 05 01 02 03 04 05 06 07 08 E8 03 00 00 90 D0 03 00";

// Without a callback and with no queue limit set, indications go nowhere. The polling calls report
// an empty queue with -1, and they accept null for the output pointers a caller does not want.
TEST_F(CDeliveryTest, DefaultStateDropsEverything) {
    Deliver(0x0203, "23 01 00 00 01 AA BB");
    Deliver(0x0267, "01 02 01 AA");
    EXPECT_EQ(-1, m_oClient.CANGetMessage(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, m_oClient.CANopenGetPDO(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, m_oClient.CANopenGetSYNC(nullptr));
    EXPECT_EQ(-1, m_oClient.CANopenGetEMCY(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, m_oClient.CANopenGetGUARD(nullptr, nullptr));
    EXPECT_EQ(-1, m_oClient.CANopenGetUndefined(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(g_oRecorder.Calls().empty());
}

TEST_F(CDeliveryTest, UnstampedFrameExample) {
    m_oClient.SetCallbackEx(&OnFrameEx);
    // A complete telegram, spelled out instead of built by the helper. 0C 00 is 12, the number of
    // bytes behind the length field; 03 02 is code 0x0203; the data block starts at 23 01 00 00.
    // The closing 33 is the XOR of the bytes between the length field and itself. Flags 01 lack
    // bit 0x04, so AA BB is all data and the time is reported as 0.
    Deliver(HexBytes("0C 00 03 02 00 00 23 01 00 00 01 AA BB 33"));
    const std::vector<SCall> asCalls = g_oRecorder.Calls();
    ASSERT_EQ(1u, asCalls.size());
    EXPECT_EQ("CANEx", asCalls[0].m_sKind);
    EXPECT_EQ(0x123u, asCalls[0].m_nIdentifier);
    EXPECT_EQ(1, asCalls[0].m_nFlags);
    EXPECT_EQ(2, asCalls[0].m_nLength);
    EXPECT_EQ(HexBytes("AA BB"), asCalls[0].m_aoData);
    EXPECT_EQ(kHandle, asCalls[0].m_nHandle);
    EXPECT_EQ(0, asCalls[0].m_nSeconds);
    EXPECT_EQ(0, asCalls[0].m_nMicroseconds);
}

TEST_F(CDeliveryTest, TimeStampedFrameExample) {
    m_oClient.SetCallbackEx(&OnFrameEx);
    Deliver(0x0203, kTimeStampedFrame);
    const std::vector<SCall> asCalls = g_oRecorder.Calls();
    ASSERT_EQ(1u, asCalls.size());
    EXPECT_EQ(0x18FF0001u, asCalls[0].m_nIdentifier);
    EXPECT_EQ(5, asCalls[0].m_nFlags);
    EXPECT_EQ(HexBytes("01 02 03 04 05 06 07 08"), asCalls[0].m_aoData);
    EXPECT_EQ(1000, asCalls[0].m_nSeconds);
    EXPECT_EQ(250000, asCalls[0].m_nMicroseconds);
}

// Queues a stamped and an unstamped frame and polls them in order of arrival. The return value is
// the number of entries left after the one just taken, hence 1 and then 0.
TEST_F(CDeliveryTest, PolledFramesDecodeAsTheCallbacksDo) {
    m_oClient.SetMaxSizePerQueue(10);
    Deliver(0x0203, kTimeStampedFrame);
    Deliver(0x0203, "23 01 00 00 81 AA BB");
    int nId = 0, nFlags = 0, nSeconds = -1, nMicroseconds = -1;
    unsigned char nLength = 0;
    char acData[64] = {};
    EXPECT_EQ(1, m_oClient.CANGetMessage(&nId, acData, &nLength, &nFlags, &nSeconds, &nMicroseconds));
    EXPECT_EQ(0x18FF0001, nId);
    EXPECT_EQ(8, nLength);
    EXPECT_EQ(5, nFlags);
    EXPECT_EQ(HexBytes("01 02 03 04 05 06 07 08"), Copy(acData, 8));
    EXPECT_EQ(1000, nSeconds);
    EXPECT_EQ(250000, nMicroseconds);
    // The polled flags byte reads signed.
    EXPECT_EQ(0, m_oClient.CANGetMessage(&nId, acData, &nLength, &nFlags, &nSeconds, &nMicroseconds));
    // The flags byte 0x81 is 129; read as a signed byte it becomes 129 - 256 = -127. The time is
    // overwritten with 0 for this unstamped frame, so the values of the first poll do not linger.
    EXPECT_EQ(-127, nFlags);
    EXPECT_EQ(2, nLength);
    EXPECT_EQ(0, nSeconds);
}

// Counterpart to the polled case: the same flags byte 0x81 reaches the callback as 129, not as
// -127. Callers that move from one way to the other must expect this difference.
TEST_F(CDeliveryTest, CallbackFlagsAreUnsigned) {
    m_oClient.SetCallback(&OnFrame);
    Deliver(0x0203, "23 01 00 00 81 AA");
    ASSERT_EQ(1u, g_oRecorder.Calls().size());
    EXPECT_EQ(0x81, g_oRecorder.Calls()[0].m_nFlags);
}

// Frame data blocks that must be dropped, and ones just inside the limits.
struct SFrameLengthCase {
    const char* m_sName;
    // Size of the whole data block: 5 fixed bytes (identifier and flags), then the frame data,
    // then 8 bytes of time if the frame is stamped.
    size_t m_nBlockBytes;
    unsigned char m_nFlags;
    bool m_bDelivered;
    int m_nLength;
};

// The limit of 64 applies to the frame data once the fixed fields and the time are taken off. A
// stamped block of 77 bytes gives 77 - 5 - 8 = 64 and passes, while 78 gives 65 and is dropped.
// With flag 4 but only 7 bytes behind the fixed fields there is no room for the time; such a frame
// is still delivered, with length 0.
const SFrameLengthCase kFrameLengths[] = {
    {"NoData", 5, 0, true, 0},
    {"SixtyFourBytes", 5 + 64, 0, true, 64},
    {"SixtyFiveBytes", 5 + 65, 0, false, 0},
    {"SixtyFourBytesStamped", 5 + 64 + 8, 4, true, 64},
    {"SixtyFiveBytesStamped", 5 + 65 + 8, 4, false, 0},
    // 258 bytes of frame data; taken modulo 256 it would pass as 2 bytes.
    {"TwoHundredFiftyEightBytes", 263, 0, false, 0},
    {"ShorterThanTheFixedFields", 3, 0, false, 0},
    {"StampedButShorterThanTheStamp", 5 + 7, 4, true, 0},
};

class CFrameLengthTest : public CDeliveryTest, public ::testing::WithParamInterface<SFrameLengthCase> {};

// Feeds the same block twice, first with a callback and then with a queue, since both ways must
// apply the same length rule.
TEST_P(CFrameLengthTest, DeliversOnlyFramesUpTo64Bytes) {
    const SFrameLengthCase& sCase = GetParam();
    m_oClient.SetCallback(&OnFrame);
    Bytes aoBlock(sCase.m_nBlockBytes, 0x5A);
    // The three-byte case has no room for identifier and flags, so it stays pure filler; writing
    // the header there would run past the vector.
    if (aoBlock.size() >= 5) {
        aoBlock[0] = 0x21;
        aoBlock[1] = aoBlock[2] = aoBlock[3] = 0;
        aoBlock[4] = sCase.m_nFlags;
    }
    Deliver(kedtest::MakeTelegram(0x0203, 0, aoBlock));
    const std::vector<SCall> asCalls = g_oRecorder.Calls();
    ASSERT_EQ(sCase.m_bDelivered ? 1u : 0u, asCalls.size());
    if (sCase.m_bDelivered) {
        EXPECT_EQ(sCase.m_nLength, asCalls[0].m_nLength);
    }
    // Nor is a dropped frame queued.
    m_oClient.SetCallback(nullptr);
    m_oClient.SetMaxSizePerQueue(5);
    Deliver(kedtest::MakeTelegram(0x0203, 0, aoBlock));
    // The queue was empty before this telegram, so taking its one entry leaves 0, and -1 means
    // nothing was queued.
    EXPECT_EQ(sCase.m_bDelivered ? 0 : -1,
              m_oClient.CANGetMessage(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Lengths, CFrameLengthTest, ::testing::ValuesIn(kFrameLengths), kedtest::SCaseName());

// With a limit of 2, frames 1 and 2 stay and frame 3 is refused: the queue keeps its oldest
// entries and does not make room for new ones.
TEST_F(CDeliveryTest, QueueLimitDropsTheNewest) {
    m_oClient.SetMaxSizePerQueue(2);
    Deliver(0x0203, "01 00 00 00 00");
    Deliver(0x0203, "02 00 00 00 00");
    Deliver(0x0203, "03 00 00 00 00");
    int nId = 0;
    EXPECT_EQ(1, m_oClient.CANGetMessage(&nId, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, nId);
    EXPECT_EQ(0, m_oClient.CANGetMessage(&nId, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(2, nId);
    EXPECT_EQ(-1, m_oClient.CANGetMessage(&nId, nullptr, nullptr, nullptr, nullptr, nullptr));
    // A poll on an empty queue leaves the outputs untouched, so nId still holds the 2 of the poll
    // before. Callers must look at the return value before they use the outputs.
    EXPECT_EQ(2, nId);
}

// Lowering the limit does not trim the queue. Three entries stay under a limit of 2, and new ones
// are refused until polling has brought the count below the limit.
TEST_F(CDeliveryTest, LoweredLimitKeepsEntriesAndDropsNewOnesUntilBelow) {
    m_oClient.SetMaxSizePerQueue(3);
    for (int i = 0; i < 3; ++i) {
        Deliver(0x0264, "01");
    }
    m_oClient.SetMaxSizePerQueue(2);
    Deliver(0x0264, "02");  // dropped: 3 >= 2
    unsigned char nByte = 0;
    EXPECT_EQ(2, m_oClient.CANopenGetSYNC(&nByte));
    EXPECT_EQ(1, m_oClient.CANopenGetSYNC(&nByte));
    Deliver(0x0264, "03");  // 1 < 2: queued
    // Takes the last of the three old entries. What remains is the 03, which shows that the 02 was
    // refused and not merely delayed.
    EXPECT_EQ(1, m_oClient.CANopenGetSYNC(&nByte));
    EXPECT_EQ(1, nByte);
    EXPECT_EQ(0, m_oClient.CANopenGetSYNC(&nByte));
    EXPECT_EQ(3, nByte);
}

// Puts one entry into each of the six queues first, so the -1 results below prove that a limit of
// 0 discards what is already there. The frame sent afterwards shows that nothing new is queued
// either.
TEST_F(CDeliveryTest, LimitZeroSwitchesQueueingOffAndEmptiesEveryQueue) {
    m_oClient.SetMaxSizePerQueue(10);
    Deliver(0x0203, "01 00 00 00 00");
    Deliver(0x0267, "01 02 01 AA");
    Deliver(0x0264, "01");
    Deliver(0x0266, "05 10 81 11 01 02 03 04 05");
    Deliver(0x026C, "05 7F");
    Deliver(0x026D, "01 00 00 00 00");
    m_oClient.SetMaxSizePerQueue(0);
    Deliver(0x0203, "01 00 00 00 00");
    EXPECT_EQ(-1, m_oClient.CANGetMessage(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, m_oClient.CANopenGetPDO(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, m_oClient.CANopenGetSYNC(nullptr));
    EXPECT_EQ(-1, m_oClient.CANopenGetEMCY(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, m_oClient.CANopenGetGUARD(nullptr, nullptr));
    EXPECT_EQ(-1, m_oClient.CANopenGetUndefined(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

// The two CAN callback forms exclude each other: setting one replaces the other, in both
// directions. Each frame therefore gives one record, not two.
TEST_F(CDeliveryTest, SetCallbackAfterSetCallbackExCallsOnlyTheFiveArgumentOne) {
    m_oClient.SetCallbackEx(&OnFrameEx);
    m_oClient.SetCallback(&OnFrame);
    Deliver(0x0203, "23 01 00 00 00 AA");
    m_oClient.SetCallbackEx(&OnFrameEx);
    Deliver(0x0203, "23 01 00 00 00 AA");
    const std::vector<SCall> asCalls = g_oRecorder.Calls();
    ASSERT_EQ(2u, asCalls.size());
    EXPECT_EQ("CAN", asCalls[0].m_sKind);
    EXPECT_EQ("CANEx", asCalls[1].m_sKind);
}

// A frame handed to a callback is not queued as well, even with queueing on. Tests that want to
// reach the queue must therefore remove the callback first.
TEST_F(CDeliveryTest, CallbacksWinOverQueues) {
    m_oClient.SetMaxSizePerQueue(10);
    m_oClient.SetCallback(&OnFrame);
    Deliver(0x0203, "23 01 00 00 00 AA");
    EXPECT_EQ(1u, g_oRecorder.Calls().size());
    EXPECT_EQ(-1, m_oClient.CANGetMessage(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

// The length byte 0C announces 12 data bytes, and 12 are present. The callback gets them all,
// while the queued entry is cut to 8.
TEST_F(CDeliveryTest, PdoLengthAsReceivedToTheCallbackAndClampedWhenPolled) {
    const char kPDO[] = "05 81 0C 01 02 03 04 05 06 07 08 09 0A 0B 0C";
    SetAllCANopenCallbacks();
    Deliver(0x0267, kPDO);
    ASSERT_EQ(1u, g_oRecorder.Calls().size());
    // Copied by value because Calls() returns a temporary vector; a reference to its element would
    // dangle after this statement.
    const SCall sCall = g_oRecorder.Calls()[0];
    EXPECT_EQ("PDO", sCall.m_sKind);
    EXPECT_EQ(5u, sCall.m_nA);
    EXPECT_EQ(0x81u, sCall.m_nB);
    EXPECT_EQ(12, sCall.m_nLength);
    EXPECT_EQ(HexBytes("01 02 03 04 05 06 07 08 09 0A 0B 0C"), sCall.m_aoData);
    EXPECT_EQ(0, sCall.m_nSeconds);

    m_oClient.CANopenSetCallback(nullptr, nullptr, nullptr, nullptr, nullptr);
    m_oClient.SetMaxSizePerQueue(10);
    Deliver(0x0267, kPDO);
    unsigned char nNode = 0, nType = 0, nLength = 0;
    char acData[12] = {};
    EXPECT_EQ(0, m_oClient.CANopenGetPDO(&nNode, &nType, &nLength, acData));
    EXPECT_EQ(5, nNode);
    EXPECT_EQ(0x81, nType);
    EXPECT_EQ(8, nLength);
    // The buffer is larger than the clamped length and starts zeroed, so the four zeros at the end
    // show that polling writes no more than 8 bytes.
    EXPECT_EQ(HexBytes("01 02 03 04 05 06 07 08 00 00 00 00"), Copy(acData, 12));
}

// The length byte claims 12 but only two data bytes follow. The length handed on is what is really
// there, so the callback's copy stays inside the telegram.
TEST_F(CDeliveryTest, PdoLengthByteBeyondTheTelegramNeverReadsPastIt) {
    SetAllCANopenCallbacks();
    Deliver(0x0267, "05 81 0C 01 02");
    ASSERT_EQ(1u, g_oRecorder.Calls().size());
    EXPECT_EQ(2, g_oRecorder.Calls()[0].m_nLength);
}

TEST_F(CDeliveryTest, EmcyExample) {
    SetAllCANopenCallbacks();
    // Layout of the data block: node 05, error code 10 81 in little-endian order = 0x8110, error
    // register 11, then the five manufacturer bytes.
    Deliver(0x0266, "05 10 81 11 01 02 03 04 05");
    ASSERT_EQ(1u, g_oRecorder.Calls().size());
    const SCall sCall = g_oRecorder.Calls()[0];
    EXPECT_EQ("EMCY", sCall.m_sKind);
    EXPECT_EQ(5u, sCall.m_nA);
    EXPECT_EQ(0x8110u, sCall.m_nB);
    EXPECT_EQ(0x11u, sCall.m_nC);
    EXPECT_EQ(HexBytes("01 02 03 04 05"), sCall.m_aoData);
    EXPECT_EQ(kHandle, sCall.m_nHandle);

    m_oClient.CANopenSetCallback(nullptr, nullptr, nullptr, nullptr, nullptr);
    m_oClient.SetMaxSizePerQueue(10);
    Deliver(0x0266, "05 10 81 11 01 02 03 04 05");
    unsigned char nNode = 0, nRegister = 0;
    unsigned short nError = 0;
    unsigned char anManufacturer[5] = {};
    EXPECT_EQ(0, m_oClient.CANopenGetEMCY(&nNode, &nError, &nRegister, anManufacturer));
    EXPECT_EQ(5, nNode);
    EXPECT_EQ(0x8110, nError);
    EXPECT_EQ(0x11, nRegister);
    EXPECT_EQ(HexBytes("01 02 03 04 05"), Copy(anManufacturer, 5));
}

TEST_F(CDeliveryTest, SyncGuardAndUndefined) {
    SetAllCANopenCallbacks();
    Deliver(0x0264, "2A");
    Deliver(0x026C, "05 7F");
    // 15 bytes with flags 04: after 5 fixed bytes and 8 bytes of time, 2 data bytes remain. The
    // identifier 81 01 00 00 is 0x181, and its two low bytes are also reported separately.
    Deliver(0x026D, "81 01 00 00 04 0A 0B E8 03 00 00 90 D0 03 00");
    const std::vector<SCall> asCalls = g_oRecorder.Calls();
    ASSERT_EQ(3u, asCalls.size());
    EXPECT_EQ("SYNC", asCalls[0].m_sKind);
    EXPECT_EQ(0x2Au, asCalls[0].m_nA);
    EXPECT_EQ("GUARD", asCalls[1].m_sKind);
    EXPECT_EQ(5u, asCalls[1].m_nA);
    EXPECT_EQ(0x7Fu, asCalls[1].m_nB);
    EXPECT_EQ("UNDEFINED", asCalls[2].m_sKind);
    EXPECT_EQ(0x181u, asCalls[2].m_nIdentifier);
    EXPECT_EQ(0x81u, asCalls[2].m_nA);  // bytes 0 and 1 of the data block
    EXPECT_EQ(0x01u, asCalls[2].m_nB);
    EXPECT_EQ(2, asCalls[2].m_nLength);
    EXPECT_EQ(HexBytes("0A 0B"), asCalls[2].m_aoData);
    EXPECT_EQ(1000, asCalls[2].m_nSeconds);
    EXPECT_EQ(250000, asCalls[2].m_nMicroseconds);

    m_oClient.CANopenSetCallback(nullptr, nullptr, nullptr, nullptr, nullptr);
    m_oClient.SetMaxSizePerQueue(10);
    Deliver(0x026C, "05 7F");
    // Flags 00, so there is no time and 14 - 5 = 9 data bytes remain, one more than a queued entry
    // holds. The ninth byte of acData must stay 0.
    Deliver(0x026D, "81 01 00 00 00 01 02 03 04 05 06 07 08 09");
    unsigned char nNode = 0, nState = 0;
    EXPECT_EQ(0, m_oClient.CANopenGetGUARD(&nNode, &nState));
    EXPECT_EQ(5, nNode);
    EXPECT_EQ(0x7F, nState);
    int nId = 0, nSeconds = -1, nMicroseconds = -1;
    unsigned char nByte0 = 0, nByte1 = 0, nLength = 0;
    char acData[9] = {};
    EXPECT_EQ(0, m_oClient.CANopenGetUndefined(&nId, &nByte0, &nByte1, &nLength, acData, &nSeconds, &nMicroseconds));
    EXPECT_EQ(0x181, nId);
    EXPECT_EQ(8, nLength);  // nine data bytes, clamped
    EXPECT_EQ(HexBytes("01 02 03 04 05 06 07 08 00"), Copy(acData, 9));
    EXPECT_EQ(0, nSeconds);
}

// CANopen indications shorter than their fixed fields are dropped, never read past.
struct STooShortCase {
    const char* m_sName;
    uint16_t m_nCode;
    const char* m_sData;
};

class CTooShortTest : public CDeliveryTest, public ::testing::WithParamInterface<STooShortCase> {};

// Runs each telegram through both ways. The callbacks have to be removed in between, because while
// they are set the queues would stay empty whatever the length check did.
TEST_P(CTooShortTest, DroppedWithoutCallbackOrQueueEntry) {
    const STooShortCase& sCase = GetParam();
    SetAllCANopenCallbacks();
    Deliver(sCase.m_nCode, sCase.m_sData);
    EXPECT_TRUE(g_oRecorder.Calls().empty());
    m_oClient.CANopenSetCallback(nullptr, nullptr, nullptr, nullptr, nullptr);
    m_oClient.SetMaxSizePerQueue(10);
    Deliver(sCase.m_nCode, sCase.m_sData);
    EXPECT_EQ(-1, m_oClient.CANopenGetPDO(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, m_oClient.CANopenGetSYNC(nullptr));
    EXPECT_EQ(-1, m_oClient.CANopenGetEMCY(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, m_oClient.CANopenGetGUARD(nullptr, nullptr));
    EXPECT_EQ(-1, m_oClient.CANopenGetUndefined(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CTooShortTest,
                         ::testing::Values(STooShortCase{"PDO", 0x0267, "05 81"}, STooShortCase{"SYNC", 0x0264, ""},
                                           STooShortCase{"EMCY", 0x0266, "05 10 81 11 01 02 03 04"},
                                           STooShortCase{"GUARD", 0x026C, "05"},
                                           STooShortCase{"UNDEFINED", 0x026D, "81 01 00 00"}),
                         kedtest::SCaseName());

// The data would make a valid CAN frame and callbacks are set, so only the indication code can be
// the reason that nothing is reported.
TEST_F(CDeliveryTest, OtherIndicationCodesAreIgnored) {
    m_oClient.SetCallback(&OnFrame);
    SetAllCANopenCallbacks();
    m_oClient.SetMaxSizePerQueue(10);
    Deliver(0x0265, "23 01 00 00 00 AA");
    Deliver(0x0299, "23 01 00 00 00 AA");
    EXPECT_TRUE(g_oRecorder.Calls().empty());
}

// Sends from a thread of its own while it lives: fSendOnce runs again and again until it returns
// false or the flood is destroyed, which stops and joins the thread on every way out of a test.
class CFlood {
public:
    // The thread starts inside the constructor and owns its copy of fSendOnce. Whatever that
    // function captures by reference must outlive the flood, so declare a flood after the objects
    // it uses.
    explicit CFlood(std::function<bool()> fSendOnce)
        : m_oThread([this, fSendOnce = std::move(fSendOnce)] {
              while (!m_bStop.load() && fSendOnce()) {
              }
          }) {}
    ~CFlood() {
        // The flag must be set before the join; otherwise the join would wait for as long as
        // sending succeeds.
        m_bStop.store(true);
        m_oThread.join();
    }
    // The running thread holds a pointer to this object, so it must stay where it was built.
    CFlood(const CFlood&) = delete;
    CFlood& operator=(const CFlood&) = delete;

private:
    std::atomic<bool> m_bStop{false};  // declared before the thread that reads it
    std::thread m_oThread;
};

// The whole road: gateway indication -> reading thread -> callback, and a client that is
// destroyed while frames keep arriving (the reading thread must never run into a
// half-destroyed client: ASan and TSan check).
class CDeliveryOnReadingThreadTest : public CConnectedClientTest {
protected:
    // Clears before the base class sets up the connection, so no record that comes in over the new
    // connection can be lost.
    void SetUp() override {
        g_oRecorder.Clear();
        CConnectedClientTest::SetUp();
    }
};

TEST_F(CDeliveryOnReadingThreadTest, FrameFromTheGatewayReachesTheCallback) {
    m_oClient.SetCallbackEx(&OnFrameEx);
    ASSERT_TRUE(m_oPeer.Send(kedtest::MakeTelegram(0x0203, 0, HexBytes(kTimeStampedFrame))));
    // The callback runs on another thread, so the test has to wait for it. Stopping here on a
    // timeout also keeps the lines below from indexing an empty vector.
    ASSERT_TRUE(g_oRecorder.WaitCalls(1, 5000));
    EXPECT_EQ(0x18FF0001u, g_oRecorder.Calls()[0].m_nIdentifier);
    EXPECT_EQ(1, g_oRecorder.Calls()[0].m_nHandle);
}

// Uses a request and its confirmation as a barrier instead of a sleep. Of the three frames the
// limit of 2 keeps the first two, so the polls give 1, 0 and -1.
TEST_F(CDeliveryOnReadingThreadTest, ConfirmationBehindFramesMeansTheyWereDelivered) {
    m_oClient.SetMaxSizePerQueue(2);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(m_oPeer.Send(kedtest::MakeTelegram(0x0203, 0, Bytes{static_cast<uint8_t>(i), 0, 0, 0, 0})));
    }
    // The reading thread delivers in order: once the restart's confirmation is in, so are the frames.
    ASSERT_EQ(0, m_oClient.Restart());
    EXPECT_EQ(1, m_oClient.CANGetMessage(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, m_oClient.CANGetMessage(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, m_oClient.CANGetMessage(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

// Repeats connect, flood and destroy three times against one peer. The recorder is cleared here
// because this test has no fixture to do it.
TEST(CDeliveryShutdownTest, DestroyingTheClientWhileFramesArriveIsSafe) {
    kedtest::CScriptedPeer oPeer;
    ASSERT_TRUE(oPeer.IsListening());
    oPeer.SetHandler(&kedtest::CScriptedPeer::AnswerEverything);
    g_oRecorder.Clear();
    for (int nRound = 0; nRound < 3; ++nRound) {
        auto poClient = std::make_unique<CKedLinkClientCANDll>(nRound, 1000);
        ASSERT_EQ(0, poClient->Connect(oPeer.Address(), oPeer.Port(), CKedLinkClient::kProtocolTcp, true));
        poClient->SetCallback(&OnFrame);
        poClient->SetMaxSizePerQueue(5);
        const Bytes aoFrame = kedtest::MakeTelegram(0x0203, 0, HexBytes("23 01 00 00 00 01 02 03 04 05 06 07 08"));
        const CFlood oFlood([&oPeer, &aoFrame] { return oPeer.Send(aoFrame); });
        // Makes sure the callback has been running before the client goes. If this fails, the
        // flood, declared last, is stopped and joined before the frame and the client are
        // destroyed.
        ASSERT_TRUE(g_oRecorder.WaitCalls(static_cast<size_t>(nRound + 1) * 10, 5000));
        // The flood is still alive at this point, as it ends only with the loop body, so the
        // client is torn down while the peer goes on sending.
        poClient.reset();
    }
}

TEST_F(CDeliveryOnReadingThreadTest, CallbacksAndQueueingMayChangeWhileFramesArrive) {
    // The reading thread reads the callback pointers and the queueing flag while this thread
    // sets them: ThreadSanitizer reports it unless they are atomics.
    const Bytes aoFrame = kedtest::MakeTelegram(0x0203, 0, HexBytes("23 01 00 00 00 01 02"));
    const Bytes aoSync = kedtest::MakeTelegram(0x0264, 0, HexBytes("01"));
    // A frame and a SYNC alternate; if either send fails, the function returns false and the flood
    // ends by itself.
    const CFlood oFlood([this, &aoFrame, &aoSync] { return m_oPeer.Send(aoFrame) && m_oPeer.Send(aoSync); });
    for (int i = 0; i < 2000; ++i) {
        // Cycles through the plain callback, the extended callback together with a SYNC callback,
        // queueing without a CAN callback, and queueing off. Each state is set 500 times while
        // telegrams keep coming in.
        switch (i % 4) {
            case 0: m_oClient.SetCallback(&OnFrame); break;
            case 1:
                m_oClient.SetCallbackEx(&OnFrameEx);
                m_oClient.CANopenSetCallback(nullptr, &OnSYNC, nullptr, nullptr, nullptr);
                break;
            case 2:
                m_oClient.SetCallback(nullptr);
                m_oClient.SetMaxSizePerQueue(3);
                break;
            default:
                m_oClient.SetMaxSizePerQueue(0);
                m_oClient.CANopenSetCallback(nullptr, nullptr, nullptr, nullptr, nullptr);
                break;
        }
        // Polling competes with the reading thread for the queue. The result is ignored, because
        // whether an entry is present depends on timing.
        static_cast<void>(m_oClient.CANGetMessage(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    }
    // The last pass of the loop leaves queueing off and the CANopen callbacks cleared. Setting the
    // CAN callback again and waiting for a further record shows that delivery still works after
    // all the switching.
    m_oClient.SetCallback(&OnFrame);
    const size_t nBefore = g_oRecorder.Calls().size();
    EXPECT_TRUE(g_oRecorder.WaitCalls(nBefore + 1, 5000));
}

}  // namespace
}  // namespace kedclienttest
