// Requests of the common, CAN port and CANopen commands byte for byte, and the decoding of
// their confirmations, against the scripted gateway peer.
#include "tests/client/ClientFixture.h"
#include "tests/client/FamilyCases.h"
#include "tests/support/CaseName.h"
#include "tests/support/ScopedTimeZone.h"

#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

namespace kedclienttest {
namespace {

using CCAN = CKedLinkClientCAN;

// ---- requests, byte for byte ----------------------------------------------------------

const char kAA_BB[] = {static_cast<char>(0xAA), static_cast<char>(0xBB)};
const char k01_02_03[] = {1, 2, 3};

// An entry pairs a call with the command code and the data bytes it must produce; length, code,
// message id and trailing byte of the telegram are not part of the string. Numbers go out least
// significant byte first, so 1000000 = 0x000F4240 becomes 40 42 0F 00. In SetGlobals the mode byte
// precedes the baud rate, although the call passes the baud rate first.
const SFamilyCommandCase<CCAN> kCommandCases[] = {
    {"SetGlobals", [](CCAN& o) { return o.SetGlobals(1000000, 0, false, true, false); }, 0x0207,
     "00 40 42 0F 00 00 01 00"},
    {"SetZCardParameterSendsEndTwice", [](CCAN& o) { return o.SetZCardParameter(5, 0x0100, 0x01FF); }, 0x0251,
     "05 00 01 FF 01 FF 01"},
    {"CANopenSendNMT", [](CCAN& o) { return o.CANopenSendNMT(5, 1); }, 0x0263, "05 01"},
    {"CANopenSendTIME", [](CCAN& o) { return o.CANopenSendTIME(0x1234, 1000); }, 0x0265, "34 12 E8 03 00 00"},
    {"CANopenSendSDORead",
     [](CCAN& o) {
         // The outputs exist only to satisfy the signature, since this table is about what is
         // sent. The time-out travels as 16 bits: 500 = 0x01F4 gives F4 01, right after index 18
         // 10 and subindex 01.
         unsigned char nStatus = 0;
         unsigned int nValue = 0;
         return o.CANopenSendSDORead(5, 0x1018, 1, 500, nStatus, nValue);
     },
     0x0268, "05 18 10 01 F4 01"},
    {"CANopenSendSDOWrite",
     [](CCAN& o) {
         unsigned char nStatus = 0;
         unsigned int nValue = 0;
         // The two numbers differ in width on the wire: the time-out 100 takes two bytes (64 00),
         // the value 1000 takes four (E8 03 00 00).
         return o.CANopenSendSDOWrite(5, 0x23, 0x1017, 0, 100, 1000, nStatus, nValue);
     },
     0x0269, "05 23 17 10 00 64 00 E8 03 00 00"},
    {"CANopenSendSDOReadBlock",
     [](CCAN& o) {
         unsigned char nStatus = 0;
         unsigned short nLength = 0;
         unsigned char anBuffer[4];
         // The buffer size of 4 does not show up in the expected data: it limits the copy on the
         // client's side and is not told to the gateway.
         return o.CANopenSendSDOReadBlock(5, 0x1008, 0, 200, sizeof anBuffer, nStatus, nLength, anBuffer);
     },
     0x026A, "05 08 10 00 C8 00"},
    {"CANopenSendSDOWriteBlock",
     [](CCAN& o) {
         unsigned char nStatus = 0;
         unsigned int nValue = 0;
         // The length 3 is not sent as a field. The three data bytes simply follow the time-out,
         // so the receiver has to derive their number from the telegram's length.
         return o.CANopenSendSDOWriteBlock(5, 0x1008, 0, 200, 3, k01_02_03, nStatus, nValue);
     },
     0x026B, "05 08 10 00 C8 00 01 02 03"},
    {"CANopenSendPDO", [](CCAN& o) { return o.CANopenSendPDO(3, 0x81, 2, kAA_BB); }, 0x0267, "03 81 AA BB"},
    {"CANopenSendSYNC", [](CCAN& o) { return o.CANopenSendSYNC(); }, 0x0264, ""},
    {"CANopenSetConfig", [](CCAN& o) { return o.CANopenSetConfig(1); }, 0x0260, "01"},
    {"CANopenSetSYNCMode", [](CCAN& o) { return o.CANopenSetSYNCMode(1000); }, 0x0262, "E8 03"},
    {"SetConfig", [](CCAN& o) { return o.SetConfig(true, false); }, 0x0205, "01 00"},
    {"SetTime",
     [](CCAN& o) {
         timeval oTime{};
         // Four different bytes make a swapped byte order visible; seconds and microseconds each
         // go out as 32 bits, whatever the width of timeval's fields on the platform.
         oTime.tv_sec = 0x01020304;
         oTime.tv_usec = 5;
         return o.SetTime(oTime);
     },
     0x020B, "04 03 02 01 05 00 00 00"},
    {"SetPowerRelais", [](CCAN& o) { return o.SetPowerRelais(true); }, 0x0223, "01"},
    {"SetActivePowerSupplies", [](CCAN& o) { return o.SetActivePowerSupplies(0x12345678); }, 0x0224, "78 56 34 12"},
    {"WriteDigital", [](CCAN& o) { return o.WriteDigital(15); }, 0x0241, "0F 00 00 00"},
    {"WriteAnalogThreeValues",
     [](CCAN& o) {
         // The values are sent back to back without a count. 0x0A0B0C0D proves the byte order, and
         // 0xFFFFFFFF that all 32 bits survive.
         const unsigned int anValues[] = {1, 0x0A0B0C0D, 0xFFFFFFFF};
         return o.WriteAnalog(anValues, 3);
     },
     0x0243, "01 00 00 00 0D 0C 0B 0A FF FF FF FF"},
    {"WriteAnalogNone", [](CCAN& o) { return o.WriteAnalog(nullptr, 0); }, 0x0243, ""},
    {"Restart", [](CCAN& o) { return o.Restart(); }, 0x020C, ""},
    {"Info", [](CCAN& o) { return o.Info(nullptr); }, 0x0209, ""},
    {"GetGlobals",
     [](CCAN& o) {
         unsigned int nBaud = 0;
         unsigned char nMode = 0;
         bool b1 = false, b2 = false, b3 = false;
         return o.GetGlobals(nBaud, nMode, b1, b2, b3);
     },
     0x0208, ""},
};

using CRequestBytesTest = CFamilyRequestTest<CCAN, CConnectedClientTest>;
// Runs once for each entry of kCommandCases, so a new command needs only a new entry there.
TEST_P(CRequestBytesTest, SendsPayloadWithCommandCodeAndNextId) { Check(); }
INSTANTIATE_TEST_SUITE_P(Commands, CRequestBytesTest, ::testing::ValuesIn(kCommandCases), SCaseName());

// Taken apart: 09 00 is the number of bytes after the length field, 41 02 the code 0x0241, 03 00
// the message id, 0F 00 00 00 the data. The last byte is the XOR of everything between length and
// itself: 41 ^ 02 ^ 03 ^ 0F = 4F.
TEST_F(CConnectedClientTest, WriteDigitalWithMessageId3IsTheWorkedExample) {
    ASSERT_EQ(0, m_oClient.BaseWriteDigital(15));
    // This has to be an ASSERT: with an empty list the index on the next line would be out of
    // range.
    ASSERT_EQ(1u, m_oPeer.Received().size());
    EXPECT_EQ("09 00 41 02 03 00 0F 00 00 00 4F", kedtest::ToHex(m_oPeer.Received()[0]));
}

TEST_F(CConnectedClientTest, SetFilterSendsSixteenWordsLeastSignificantFirst) {
    CKedLinkClientCAN::SConfigFilter sFilter;
    std::string sExpected;
    for (unsigned int i = 0; i < 16; ++i) {
        // Odd words get 0x11 in their top byte, so both ends of a word are checked: word 3 is
        // 0x11000003 and must be sent as 03 00 00 11, word 2 as 02 00 00 00.
        sFilter.m_anFilter[i] = 0x11000000u * (i % 2) + i;
        // One word takes 12 characters with its trailing blank, plus the terminating zero, so 16
        // are enough.
        char acWord[16];
        std::snprintf(acWord, sizeof acWord, "%02X 00 00 %02X ", i, (i % 2) * 0x11);
        sExpected += acWord;
    }
    ASSERT_EQ(0, m_oClient.SetFilter(sFilter));
    EXPECT_EQ(HexBytes(sExpected), RequestData(0x0220));
}

TEST_F(CConnectedClientTest, WriteWithoutConfirmationDoesNotWaitAndReturnsHostTime) {
    // The peer never answers a CAN write: a waiting Write would end in 0x40000.
    const char anData[] = {0x11, 0x22};
    // Starting at -1 makes an output that Write leaves alone fail the range checks below.
    int nSeconds = -1;
    int nMicroseconds = -1;
    // Read before the write, so the returned seconds can only be equal or slightly later; the
    // tolerance of 2 seconds below absorbs the delay.
    const time_t nBefore = ::time(nullptr);
    ASSERT_EQ(0, m_oClient.Write(0x123, anData, 2, 0, &nSeconds, &nMicroseconds));
    // Write returns without an answer, so the telegram may still be on its way; looking at the
    // peer's list without this wait would be a race.
    ASSERT_TRUE(m_oPeer.WaitForCode(0x0203, 2000));
    // The data are the 32-bit identifier 0x123, the fourth argument 0 as one byte, then the
    // payload. The payload length 2 is not sent.
    EXPECT_EQ(HexBytes("23 01 00 00 00 11 22"), RequestData(0x0203));

    // Local wall-clock seconds since 1970.
    tm sLocal{};
    ::localtime_r(&nBefore, &sLocal);
    // tm_gmtoff is the zone's offset east of UTC in seconds, daylight saving included. At two
    // hours east the expected value is nBefore + 7200.
    const long long nExpected = static_cast<long long>(nBefore) + sLocal.tm_gmtoff;
    EXPECT_NEAR(static_cast<double>(nExpected), static_cast<double>(nSeconds), 2.0);
    EXPECT_GE(nMicroseconds, 0);
    EXPECT_LT(nMicroseconds, 1000000);
    EXPECT_EQ(0, nMicroseconds % 1000);  // the host clock is read to the millisecond

    // Null time pointers are fine.
    EXPECT_EQ(0, m_oClient.Write(0x18FF0001, nullptr, 0, 1, nullptr, nullptr));
    // The second telegram is also unconfirmed and needs its own wait. With no payload the data end
    // after the fourth argument: 01 00 FF 18, then 01.
    ASSERT_TRUE(m_oPeer.WaitForTelegrams(2, 2000));
    EXPECT_EQ(HexBytes("01 00 FF 18 01"), kedtest::TelegramData(m_oPeer.Received()[1]));
}

// The host time of an unconfirmed write in the process's zone, given as a POSIX TZ rule (the
// offset is west positive; ",0/0,J365/25" keeps daylight-saving time all year).
struct SWriteZoneCase {
    const char* m_sName;
    // Its sign is the opposite of m_nHoursEast: "AAA-2" lies two hours east, "AAA5" five hours
    // west.
    const char* m_sTz;
    // The whole shift from UTC, daylight saving included. For "AAA-1BBB" it is 2: one hour of
    // standard time plus the one hour that POSIX adds when the rule names no daylight offset.
    int m_nHoursEast;
};

const SWriteZoneCase kWriteZoneCases[] = {
    {"Utc", "UTC0", 0},
    {"TwoHoursEast", "AAA-2", 2},
    {"FiveHoursWest", "AAA5", -5},
    {"CentralEuropeInSummer", "AAA-1BBB,0/0,J365/25", 2},
};

// Milliseconds since 1970 in UTC. Dropping the microseconds matters: write times are whole
// milliseconds too, and a finer clock could put the moment before a write later than the time that
// write reports.
long long ClockMs() {
    timeval sNow{};
    gettimeofday(&sNow, nullptr);
    return static_cast<long long>(sNow.tv_sec) * 1000 + sNow.tv_usec / 1000;
}

// Returns once the clock has reached its next second: a write's zone is looked up once per
// second, so a zone set within this second reaches the writes only from the next one on.
void AwaitNextClockSecond() {
    // Polls until the second differs, which takes up to about one second. Comparing for equality
    // also ends the loop if the clock is set back meanwhile.
    const long long nSecond = ClockMs() / 1000;
    while (ClockMs() / 1000 == nSecond) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class CWriteZoneTest : public CConnectedClientTest, public ::testing::WithParamInterface<SWriteZoneCase> {
private:
    // Destroyed last: the tests that follow in this process write in the restored zone.
    struct SRestoredZoneInEffect {
        // Members are destroyed in reverse order of declaration: m_oZone goes first and puts the
        // zone back, then this destructor waits until writes pick it up. Declaring the two the
        // other way round would wait before the zone is restored.
        ~SRestoredZoneInEffect() { AwaitNextClockSecond(); }
    } m_sRestoredZoneInEffect;
    kedtest::CScopedTimeZone m_oZone;  // the process's zone again after the test
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// SWriteZoneCase; without it the parameter would be printed as raw bytes.
void PrintTo(const SWriteZoneCase& sCase, std::ostream* pOut) { *pOut << sCase.m_sName; }

TEST_P(CWriteZoneTest, UnconfirmedWriteReturnsTheClockInTheProcessZone) {
    const SWriteZoneCase& sCase = GetParam();
    kedtest::CScopedTimeZone::Use(sCase.m_sTz);
    // Has to come after Use. The fixture or an earlier test may have made the client look up the
    // old zone in the current second, and the writes below would then still use it.
    AwaitNextClockSecond();
    // 3600000 ms are one hour, so five hours west gives -18000000. The LL suffix makes the product
    // 64 bits wide.
    const long long nShiftMs = sCase.m_nHoursEast * 3600000LL;
    // The first write of a second looks the zone up, the next one in that second reuses it.
    for (int nWrite = 0; nWrite < 2; ++nWrite) {
        int nSeconds = -1;
        int nMicroseconds = -1;
        // The two clock readings enclose the write, so the check needs no tolerance: the reported
        // time less the zone's shift must lie between them, both ends included.
        const long long nBefore = ClockMs();
        ASSERT_EQ(0, m_oClient.Write(0x123, nullptr, 0, 0, &nSeconds, &nMicroseconds));
        const long long nAfter = ClockMs();
        EXPECT_EQ(0, nMicroseconds % 1000);
        // Joins the two outputs into milliseconds, the unit of ClockMs. The division loses
        // nothing, because the microseconds were just checked to be a multiple of 1000.
        const long long nWriteMs = static_cast<long long>(nSeconds) * 1000 + nMicroseconds / 1000;
        EXPECT_LE(nBefore + nShiftMs, nWriteMs) << "write " << nWrite;
        EXPECT_GE(nAfter + nShiftMs, nWriteMs) << "write " << nWrite;
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, CWriteZoneTest, ::testing::ValuesIn(kWriteZoneCases), SCaseName());

// The fixture has already opened the client, so the first command carries id 3. Opening again
// sends a telegram with the SetConfig code 0x0205 and id 2, and the next command is back at 3.
TEST_F(CConnectedClientTest, OpenRestartsMessageIdsAtTwo) {
    ASSERT_EQ(0, m_oClient.Restart());
    ASSERT_EQ(0, m_oClient.Open(true, false));
    ASSERT_EQ(0, m_oClient.Restart());
    const std::vector<Bytes> aoReceived = m_oPeer.Received();
    // Exactly three telegrams: what the fixture exchanged while opening is not in the list, and
    // the second Open contributes one.
    ASSERT_EQ(3u, aoReceived.size());
    EXPECT_EQ(3, kedtest::TelegramMsgId(aoReceived[0]));
    EXPECT_EQ(0x0205, kedtest::TelegramCode(aoReceived[1]));
    EXPECT_EQ(2, kedtest::TelegramMsgId(aoReceived[1]));
    EXPECT_EQ(3, kedtest::TelegramMsgId(aoReceived[2]));
}

// The id is a signed 16-bit counter. TelegramMsgId is compared with the raw pattern here, so
// -32768 appears as 0x8000 and -32767 as 0x8001.
TEST_F(CConnectedClientTest, MessageIdsWrapFrom32767ToMinus32768) {
    // Unconfirmed writes take ids without waiting; ids 3 .. 32767, then 0x8000, 0x8001.
    const int nWrites = 32767 - 3 + 1 + 2;
    for (int i = 0; i < nWrites; ++i) {
        ASSERT_EQ(0, m_oClient.Write(i, nullptr, 0, 0, nullptr, nullptr));
    }
    ASSERT_TRUE(m_oPeer.WaitForTelegrams(static_cast<size_t>(nWrites), 10000));
    const std::vector<Bytes> aoReceived = m_oPeer.Received();
    // Index 0 holds id 3, so index nWrites - 3 = 32764 holds id 32767, the last one before the
    // sign changes.
    EXPECT_EQ(32767, kedtest::TelegramMsgId(aoReceived[static_cast<size_t>(nWrites) - 3]));
    EXPECT_EQ(0x8000, kedtest::TelegramMsgId(aoReceived[static_cast<size_t>(nWrites) - 2]));
    EXPECT_EQ(0x8001, kedtest::TelegramMsgId(aoReceived[static_cast<size_t>(nWrites) - 1]));
}

TEST_F(CConnectedClientTest, SdoCommandsWaitTwiceTheirOwnTimeOut) {
    // Leaves the SDO read unanswered, so the call can end only through its own time-out, reported
    // as 0x40000.
    m_oAnswers.Silence(0x0268);
    unsigned char nStatus = 0;
    unsigned int nValue = 0;
    // The steady clock is used because a change of the system time must not distort the
    // measurement.
    const auto oStart = std::chrono::steady_clock::now();
    EXPECT_EQ(0x40000, m_oClient.CANopenSendSDORead(5, 0x1018, 1, 500, nStatus, nValue));
    const auto nElapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - oStart).count();
    // 1000 ms, not the client's 2000 ms.
    EXPECT_GE(nElapsedMs, 990);
    EXPECT_LT(nElapsedMs, 1900);
}

TEST_F(CConnectedClientTest, ConfirmDataFollowsSetConfigAndGetConfig) {
    EXPECT_FALSE(m_oClient.GetConfirmData());
    // 24 is a failing result byte. The client returns such a byte added to 0x200, hence 0x224 on
    // the next line.
    m_oAnswers.Set(0x0205, HexBytes("24"));
    EXPECT_EQ(0x224, m_oClient.SetConfig(true, false));
    EXPECT_FALSE(m_oClient.GetConfirmData());  // a failed SetConfig changes nothing
    m_oAnswers.Set(0x0206, HexBytes("00 01 00"));
    // Both flags start as the opposite of what the answer 01 00 must set, so an output left
    // untouched would be noticed.
    bool bConfirm = false;
    bool bMonitor = true;
    ASSERT_EQ(0, m_oClient.GetConfig(bConfirm, bMonitor));
    EXPECT_TRUE(bConfirm);
    EXPECT_FALSE(bMonitor);
    EXPECT_TRUE(m_oClient.GetConfirmData());

    // Now Write waits for its confirmation and reports the gateway's time stamp.
    m_oAnswers.Set(0x0203, HexBytes("00 10 00 00 00 20 00 00 00"));
    // The answer carries 0x10 = 16 seconds and 0x20 = 32 microseconds. The host's clock could not
    // give these: its seconds are far larger and its microseconds are multiples of 1000.
    int nSeconds = 0;
    int nMicroseconds = 0;
    EXPECT_EQ(0, m_oClient.Write(0x123, nullptr, 0, 0, &nSeconds, &nMicroseconds));
    EXPECT_EQ(16, nSeconds);
    EXPECT_EQ(32, nMicroseconds);
}

TEST_F(CConnectedClientTest, TelegramTooLongForItsLengthFieldIsRefused) {
    // 6 fixed bytes + 65530 data bytes exceed the 65528 that a 16-bit length can frame.
    const std::string sData(65530, 'x');
    // 9 marks the outputs as untouched: the refusal happens before there is an answer to decode.
    unsigned char nStatus = 9;
    unsigned int nValue = 9;
    // 65530 still fits the unsigned short parameter, but 65530 + 6 = 65536 would wrap to 0 in 16
    // bits, so the size has to be checked before it is narrowed.
    EXPECT_EQ(0x920000, m_oClient.CANopenSendSDOWriteBlock(5, 0x1008, 0, 200, 65530, sData.data(), nStatus, nValue));
    EXPECT_EQ(9, nStatus);
    // Nothing left: the next request is the only telegram the peer sees.
    ASSERT_EQ(0, m_oClient.Restart());
    // The refused block must not leave a partial telegram in the stream, as the peer would then
    // misread whatever follows.
    ASSERT_EQ(1u, m_oPeer.Received().size());
    EXPECT_EQ(0x020C, kedtest::TelegramCode(m_oPeer.Received()[0]));
    // The largest block that fits goes out whole.
    const std::string sLargest(65528 - 6, 'y');
    // 65528 - 6 = 65522 data bytes is the largest block; together with the fixed bytes it fills
    // the limit exactly.
    EXPECT_EQ(0, m_oClient.CANopenSendSDOWriteBlock(5, 0x1008, 0, 200, static_cast<unsigned short>(sLargest.size()),
                                                    sLargest.data(), nStatus, nValue));
    ASSERT_TRUE(m_oPeer.WaitForCode(0x026B, 2000));
    // The 7 extra bytes are length, code and message id at two bytes each and the one trailing
    // byte, 65535 bytes in all.
    EXPECT_EQ(65528u + 7u, m_oPeer.ReceivedWithCode(0x026B)[0].size());
}

TEST_F(CConnectedClientTest, StartAliveSendsNoTelegramOfItsOwn) {
    EXPECT_EQ(0, m_oClient.StartAlive(5));
    // The connection's alive request (code 0x020D, interval 5000 ms) is the only telegram.
    ASSERT_TRUE(m_oPeer.WaitForCode(0x020D, 2000));
    const std::vector<Bytes> aoReceived = m_oPeer.Received();
    ASSERT_EQ(1u, aoReceived.size());
    // The argument 5 is in seconds and the telegram carries milliseconds: 5000 = 0x1388, sent as
    // four bytes.
    EXPECT_EQ(HexBytes("88 13 00 00"), kedtest::TelegramData(aoReceived[0]));
}

// ---- confirmations, decoded field by field --------------------------------------------

const SFamilyDecodeCase<CCAN> kDecodeCases[] = {
    {"GetGlobalsSixBytesClearsTheBools", 0x0208, "00 03 40 42 0F 00",
     [](CCAN& o) {
         // The confirmation starts with the result byte, then mode 03 and the baud rate. Six bytes
         // are the minimum; flags that are not sent become false, which is why they start out
         // true.
         unsigned int nBaud = 7;
         unsigned char nMode = 7;
         bool bTerm = true, bHigh = true, bStamp = true;
         EXPECT_EQ(0, o.GetGlobals(nBaud, nMode, bTerm, bHigh, bStamp));
         EXPECT_EQ(1000000u, nBaud);
         EXPECT_EQ(3, nMode);
         EXPECT_FALSE(bTerm);
         EXPECT_FALSE(bHigh);
         EXPECT_FALSE(bStamp);
     }},
    {"GetGlobalsAllFields", 0x0208, "00 03 40 42 0F 00 01 02 01",
     [](CCAN& o) {
         unsigned int nBaud = 7;
         unsigned char nMode = 7;
         // The first and third flag start false and the second true, so all three must really be
         // written. The second byte is 02 and still gives false.
         bool bTerm = false, bHigh = true, bStamp = false;
         EXPECT_EQ(0, o.GetGlobals(nBaud, nMode, bTerm, bHigh, bStamp));
         EXPECT_TRUE(bTerm);
         EXPECT_FALSE(bHigh);  // only the byte 1 means true
         EXPECT_TRUE(bStamp);
     }},
    {"GetGlobalsFiveBytesWritesNothing", 0x0208, "00 03 40 42 0F",
     [](CCAN& o) {
         // One byte of the baud rate is missing. The mode did arrive, but it is not written
         // either: the fixed part is taken whole or not at all, and the call still returns 0.
         unsigned int nBaud = 7;
         unsigned char nMode = 7;
         bool bTerm = true, bHigh = true, bStamp = true;
         EXPECT_EQ(0, o.GetGlobals(nBaud, nMode, bTerm, bHigh, bStamp));
         EXPECT_EQ(7u, nBaud);
         EXPECT_EQ(7, nMode);
         EXPECT_TRUE(bTerm && bHigh && bStamp);
     }},
    {"GetGlobalsNoBaudrate", 0x0208, "24 03 40 42 0F 00 01 01 01",
     [](CCAN& o) {
         // A complete answer follows the failing result byte 24, yet none of it may reach the
         // outputs.
         unsigned int nBaud = 7;
         unsigned char nMode = 7;
         bool bTerm = false, bHigh = false, bStamp = false;
         EXPECT_EQ(0x224, o.GetGlobals(nBaud, nMode, bTerm, bHigh, bStamp));
         EXPECT_EQ(7u, nBaud);
         EXPECT_FALSE(bTerm || bHigh || bStamp);
     }},
    {"GetFilter64BytesLeavesFilter", 0x0221,
     "00 01000000 02000000 03000000 04000000 05000000 06000000 07000000 08000000"
     " 09000000 0A000000 0B000000 0C000000 0D000000 0E000000 0F000000 100000",
     [](CCAN& o) {
         CKedLinkClientCAN::SConfigFilter sFilter;
         // A full answer is 1 + 16 * 4 = 65 bytes and this one is a byte short. The pattern EE
         // shows that even the 15 complete words are not copied.
         std::memset(&sFilter, 0xEE, sizeof sFilter);
         EXPECT_EQ(0, o.GetFilter(sFilter));
         for (const unsigned int nWord : sFilter.m_anFilter) {
             EXPECT_EQ(0xEEEEEEEEu, nWord);
         }
     }},
    {"GetFilter65Bytes", 0x0221,
     "00 01000000 02000000 03000000 04000000 05000000 06000000 07000000 08000000"
     " 09000000 0A000000 0B000000 0C000000 0D000000 0E000000 0F000000 10000080",
     [](CCAN& o) {
         CKedLinkClientCAN::SConfigFilter sFilter{};
         EXPECT_EQ(0, o.GetFilter(sFilter));
         EXPECT_EQ(1u, sFilter.m_anFilter[0]);
         EXPECT_EQ(9u, sFilter.m_anFilter[8]);
         EXPECT_EQ(0x80000010u, sFilter.m_anFilter[15]);
     }},
    {"GetZCardParameter", 0x0252, "00 05 80 01 FF 01",
     [](CCAN& o) {
         // The start and end values are 16 bits each, 80 01 being 0x0180. The end comes once here,
         // although the request that sets it carries it twice.
         unsigned char nInterval = 0;
         unsigned short nStart = 0, nEnd = 0;
         EXPECT_EQ(0, o.GetZCardParameter(nInterval, nStart, nEnd));
         EXPECT_EQ(5, nInterval);
         EXPECT_EQ(0x0180, nStart);
         EXPECT_EQ(0x01FF, nEnd);
     }},
    {"GetZCardParameterTooShort", 0x0252, "00 05 80 01 FF",
     [](CCAN& o) {
         unsigned char nInterval = 9;
         unsigned short nStart = 9, nEnd = 9;
         EXPECT_EQ(0, o.GetZCardParameter(nInterval, nStart, nEnd));
         EXPECT_EQ(9, nInterval);
         EXPECT_EQ(9, nStart);
         EXPECT_EQ(9, nEnd);
     }},
    {"GetTime", 0x020E, "00 01 10 00 00 00 20 00 00 00",
     [](CCAN& o) {
         bool bFlag = false;
         timeval oTime{};
         EXPECT_EQ(0, o.GetTime(bFlag, oTime));
         EXPECT_TRUE(bFlag);
         EXPECT_EQ(16, oTime.tv_sec);
         EXPECT_EQ(32, oTime.tv_usec);
     }},
    {"ReadAnalogCapacityTwoOfFour", 0x0242, "00 11111111 01000000 02000000 03000000 04000000",
     [](CCAN& o) {
         unsigned int nValue = 0;
         unsigned int anValues[3] = {9, 9, 9};
         // nCount goes in as the capacity and comes back as the number of values the gateway sent.
         // Here 2 goes in and 4 comes out, but only two entries are written, so a caller must not
         // read nCount entries without comparing with its own capacity.
         unsigned short nCount = 2;
         EXPECT_EQ(0, o.ReadAnalog(nValue, anValues, nCount));
         EXPECT_EQ(0x11111111u, nValue);
         EXPECT_EQ(4, nCount);
         EXPECT_EQ(1u, anValues[0]);
         EXPECT_EQ(2u, anValues[1]);
         EXPECT_EQ(9u, anValues[2]);
     }},
    {"ReadAnalogOddLengthIgnoresLeftover", 0x0242, "00 11111111 01000000 0203",
     [](CCAN& o) {
         // After the result byte and the first word six bytes remain: one whole value and two
         // bytes that are dropped, 6 / 4 = 1.
         unsigned int nValue = 0;
         unsigned int anValues[4] = {};
         unsigned short nCount = 4;
         EXPECT_EQ(0, o.ReadAnalog(nValue, anValues, nCount));
         EXPECT_EQ(1, nCount);
         EXPECT_EQ(1u, anValues[0]);
     }},
    {"ReadAnalogCapacityZero", 0x0242, "00 11111111 01000000 02000000",
     [](CCAN& o) {
         unsigned int nValue = 0;
         // With capacity 0 the array may be null, and the returned count tells how large it would
         // have to be.
         unsigned short nCount = 0;
         EXPECT_EQ(0, o.ReadAnalog(nValue, nullptr, nCount));
         EXPECT_EQ(2, nCount);
     }},
    {"ReadAnalogFourBytesCountZero", 0x0242, "00 111111",
     [](CCAN& o) {
         // The leading word lacks a byte, so nValue keeps its 5; the count is still reset to 0, so
         // a caller does not take its own capacity for received values.
         unsigned int nValue = 5;
         unsigned short nCount = 3;
         EXPECT_EQ(0, o.ReadAnalog(nValue, nullptr, nCount));
         EXPECT_EQ(0, nCount);
         EXPECT_EQ(5u, nValue);
     }},
    {"ReadAnalogFailureCountZero", 0x0242, "FF 11111111 01000000",
     [](CCAN& o) {
         // On failure the count drops to 0 as well, even though a value follows in the answer.
         unsigned int nValue = 5;
         unsigned short nCount = 3;
         EXPECT_EQ(0x2FF, o.ReadAnalog(nValue, nullptr, nCount));
         EXPECT_EQ(0, nCount);
         EXPECT_EQ(5u, nValue);
     }},
    {"Info25BytesCopiesTwenty", 0x0209, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19",
     [](CCAN& o) {
         // 25 bytes follow the result byte and m_anInfo takes the first 20; the rest must not run
         // past the array.
         SKedLinkDeviceInfo sInfo;
         std::memset(&sInfo, 0xEE, sizeof sInfo);
         EXPECT_EQ(0, o.Info(&sInfo));
         for (unsigned int i = 0; i < 20; ++i) {
             EXPECT_EQ(i + 1, sInfo.m_anInfo[i]);
         }
     }},
    {"Info4BytesKeepsZerosAndDeviceType", 0x0209, "00 0A 0B 0C 0D",
     [](CCAN& o) {
         SKedLinkDeviceInfo sInfo;
         std::memset(&sInfo, 0xEE, sizeof sInfo);
         EXPECT_EQ(0, o.Info(&sInfo));
         // The EE pattern is gone from the bytes the answer did not supply, so Info fills those
         // itself: zeros, except for the 2 at index 18.
         const unsigned char anExpected[20] = {0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0};
         EXPECT_EQ(0, std::memcmp(anExpected, sInfo.m_anInfo, 20));
     }},
    {"StatusOnlyResultByteLeavesText", 0x020A, "00",
     [](CCAN& o) {
         std::string sStatus = "old";
         EXPECT_EQ(0, o.Status(sStatus));
         EXPECT_EQ("old", sStatus);
     }},
    {"StatusTextWithZeroByte", 0x020A, "00 4F 4B 00 21",
     [](CCAN& o) {
         std::string sStatus = "old";
         EXPECT_EQ(0, o.Status(sStatus));
         // The explicit length 4 is needed because the constructor would otherwise stop at the
         // embedded zero and expect just "OK".
         EXPECT_EQ(std::string("OK\0!", 4), sStatus);
     }},
    {"ReadDigital", 0x0240, "00 01 00 00 00 02 00 00 80",
     [](CCAN& o) {
         unsigned int nFirst = 0, nSecond = 0;
         EXPECT_EQ(0, o.ReadDigital(nFirst, nSecond));
         EXPECT_EQ(1u, nFirst);
         EXPECT_EQ(0x80000002u, nSecond);
     }},
    {"ReadDigitalDecodesWhateverTheResult", 0x0240, "20 01 00 00 00 02 00 00 00",
     [](CCAN& o) {
         // Unlike GetGlobals, this command fills its outputs even when the result byte reports a
         // failure, as long as both values came.
         unsigned int nFirst = 0, nSecond = 0;
         EXPECT_EQ(0x220, o.ReadDigital(nFirst, nSecond));
         EXPECT_EQ(1u, nFirst);
         EXPECT_EQ(2u, nSecond);
     }},
    {"ReadDigitalShortReportsItsResultByte", 0x0240, "21 01 00",
     [](CCAN& o) {
         unsigned int nFirst = 7, nSecond = 7;
         EXPECT_EQ(0x221, o.ReadDigital(nFirst, nSecond));
         EXPECT_EQ(7u, nFirst);
         EXPECT_EQ(7u, nSecond);
     }},
    {"ReadDigitalShortSuccessWritesNothing", 0x0240, "00 01 00",
     [](CCAN& o) {
         // The return value 0 alone does not prove that anything was read; the form with
         // bReceived, tested next, makes the difference visible.
         unsigned int nFirst = 7, nSecond = 7;
         EXPECT_EQ(0, o.ReadDigital(nFirst, nSecond));
         EXPECT_EQ(7u, nFirst);
     }},
    {"ReadDigitalTellsThatBothValuesCame", 0x0240, "00 01 00 00 00 02 00 00 80",
     [](CCAN& o) {
         unsigned int nFirst = 0, nSecond = 0;
         bool bReceived = false;
         EXPECT_EQ(0, o.BaseReadDigital(nFirst, nSecond, bReceived));
         EXPECT_TRUE(bReceived);
         EXPECT_EQ(0x80000002u, nSecond);
     }},
    {"ReadDigitalShortSuccessTellsThatNoneCame", 0x0240, "00 01 00 00 00 02 00 00",
     [](CCAN& o) {
         // The first value is complete and only the last byte of the second is missing, yet
         // neither is written.
         unsigned int nFirst = 7, nSecond = 7;
         bool bReceived = true;
         EXPECT_EQ(0, o.BaseReadDigital(nFirst, nSecond, bReceived));
         EXPECT_FALSE(bReceived);
         EXPECT_EQ(7u, nFirst);
         EXPECT_EQ(7u, nSecond);
     }},
    {"RestartEmptyConfirmation", 0x020C, "", [](CCAN& o) { EXPECT_EQ(0xC0200, o.Restart()); }},
    {"RestartNack", 0x020C, "20", [](CCAN& o) { EXPECT_EQ(0x220, o.Restart()); }},
    {"CANopenGetConfigOnlyResultByte", 0x0261, "00",
     [](CCAN& o) {
         unsigned char nMode = 9;
         EXPECT_EQ(0, o.CANopenGetConfig(nMode));
         EXPECT_EQ(9, nMode);
     }},
    {"CANopenGetConfig", 0x0261, "00 02",
     [](CCAN& o) {
         unsigned char nMode = 9;
         EXPECT_EQ(0, o.CANopenGetConfig(nMode));
         EXPECT_EQ(2, nMode);
     }},
    {"SdoWriteBlockStatusAndValue", 0x026B, "00 04 78 56 34 12",
     [](CCAN& o) {
         unsigned char nStatus = 0;
         unsigned int nValue = 0;
         EXPECT_EQ(0, o.CANopenSendSDOWriteBlock(1, 0x2000, 0, 100, 0, nullptr, nStatus, nValue));
         EXPECT_EQ(4, nStatus);
         EXPECT_EQ(0x12345678u, nValue);
     }},
    {"SdoReadNack", 0x0268, "FD 04 78 56 34 12",
     [](CCAN& o) {
         // The status and value bytes after a failing result byte are ignored, unlike in
         // ReadDigital.
         unsigned char nStatus = 9;
         unsigned int nValue = 9;
         EXPECT_EQ(0x2FD, o.CANopenSendSDORead(1, 0x2000, 0, 100, nStatus, nValue));
         EXPECT_EQ(9, nStatus);
         EXPECT_EQ(9u, nValue);
     }},
    // The forms that tell what came: a short answer cannot pass for the gateway's zeros.
    {"SdoReadNackTellsNothingCame", 0x0268, "FD 04 78 56 34 12",
     [](CCAN& o) {
         // nAnswerBytes counts the status and value bytes that were decoded, not those that
         // arrived: five follow here, but the failure makes it 0.
         unsigned char nStatus = 9, nAnswerBytes = 9;
         unsigned int nValue = 9;
         EXPECT_EQ(0x2FD, o.CANopenSendSDORead(1, 0x2000, 0, 100, nStatus, nValue, nAnswerBytes));
         EXPECT_EQ(0, nAnswerBytes);
     }},
    {"SdoWriteStatusAlone", 0x0269, "00 05",
     [](CCAN& o) {
         // Status and value are decoded independently: a lone status byte is delivered with a
         // count of 1, and the value keeps its 9.
         unsigned char nStatus = 9, nAnswerBytes = 9;
         unsigned int nResult = 9;
         EXPECT_EQ(0, o.CANopenSendSDOWrite(1, 0, 0x2000, 0, 100, 7, nStatus, nResult, nAnswerBytes));
         EXPECT_EQ(1, nAnswerBytes);
         EXPECT_EQ(5, nStatus);
         EXPECT_EQ(9u, nResult);
     }},
    {"SdoWriteOnlyTheResultByte", 0x0269, "00",
     [](CCAN& o) {
         unsigned char nStatus = 9, nAnswerBytes = 9;
         unsigned int nResult = 9;
         EXPECT_EQ(0, o.CANopenSendSDOWrite(1, 0, 0x2000, 0, 100, 7, nStatus, nResult, nAnswerBytes));
         EXPECT_EQ(0, nAnswerBytes);
         EXPECT_EQ(9, nStatus);
     }},
    {"CANopenGetConfigTellsTheModeCame", 0x0261, "00 00",
     [](CCAN& o) {
         // The mode that arrives is 0, so only bReceived separates it from a mode that was not
         // sent.
         unsigned char nMode = 9;
         bool bReceived = false;
         EXPECT_EQ(0, o.CANopenGetConfig(nMode, bReceived));
         EXPECT_TRUE(bReceived);
         EXPECT_EQ(0, nMode);
     }},
    {"CANopenGetConfigTellsTheModeDidNotCome", 0x0261, "00",
     [](CCAN& o) {
         unsigned char nMode = 9;
         bool bReceived = true;
         EXPECT_EQ(0, o.CANopenGetConfig(nMode, bReceived));
         EXPECT_FALSE(bReceived);
         EXPECT_EQ(9, nMode);
     }},
    {"GetFilterTellsTheWordsCame", 0x0221,
     "00 01010101 01010101 01010101 01010101 01010101 01010101"
     " 01010101 01010101 01010101 01010101 01010101 01010101 01010101 01010101 01010101 01010101",
     [](CCAN& o) {
         CKedLinkClientCAN::SConfigFilter sFilter{};
         bool bReceived = false;
         EXPECT_EQ(0, o.GetFilter(sFilter, bReceived));
         EXPECT_TRUE(bReceived);
         EXPECT_EQ(0x01010101u, sFilter.m_anFilter[15]);
     }},
    {"GetFilterTellsTheWordsDidNotCome", 0x0221,
     "00 01010101 01010101 01010101 01010101 01010101 01010101"
     " 01010101 01010101 01010101 01010101 01010101 01010101 01010101 01010101 01010101 010101",
     [](CCAN& o) {
         CKedLinkClientCAN::SConfigFilter sFilter{};
         bool bReceived = true;
         EXPECT_EQ(0, o.GetFilter(sFilter, bReceived));
         EXPECT_FALSE(bReceived);
         EXPECT_EQ(0u, sFilter.m_anFilter[0]);
     }},
    {"GetGlobalsTellsTheSettingsCame", 0x0208, "00 01 20A10700",
     [](CCAN& o) {
         unsigned int nBitrate = 9;
         unsigned char nMode = 9;
         // 20 A1 07 00 is 0x0007A120 = 500000. The answer ends there, and that already counts as
         // received: the flags are optional and become false.
         bool bTermination = true, bHighSpeed = true, bTimestamps = true, bReceived = false;
         EXPECT_EQ(0, o.GetGlobals(nBitrate, nMode, bTermination, bHighSpeed, bTimestamps, bReceived));
         EXPECT_TRUE(bReceived);
         EXPECT_EQ(500000u, nBitrate);
         EXPECT_EQ(1, nMode);
         EXPECT_FALSE(bTermination);
     }},
    {"GetGlobalsTellsTheSettingsDidNotCome", 0x0208, "00 01 20A107",
     [](CCAN& o) {
         unsigned int nBitrate = 9;
         unsigned char nMode = 9;
         bool bTermination = true, bHighSpeed = true, bTimestamps = true, bReceived = true;
         EXPECT_EQ(0, o.GetGlobals(nBitrate, nMode, bTermination, bHighSpeed, bTimestamps, bReceived));
         EXPECT_FALSE(bReceived);
         EXPECT_EQ(9u, nBitrate);
         EXPECT_TRUE(bTermination);
     }},
    {"GetConfigTellsTheFlagsCame", 0x0206, "00 01 00",
     [](CCAN& o) {
         bool bConfirmData = false, bMonitor = true, bReceived = false;
         EXPECT_EQ(0, o.GetConfig(bConfirmData, bMonitor, bReceived));
         EXPECT_TRUE(bReceived);
         EXPECT_TRUE(bConfirmData);
         EXPECT_FALSE(bMonitor);
     }},
    {"GetConfigTellsTheFlagsDidNotCome", 0x0206, "00 01",
     [](CCAN& o) {
         // The first flag arrived as 01 but stays false, because both flags are needed before
         // either is taken.
         bool bConfirmData = false, bMonitor = true, bReceived = true;
         EXPECT_EQ(0, o.GetConfig(bConfirmData, bMonitor, bReceived));
         EXPECT_FALSE(bReceived);
         EXPECT_FALSE(bConfirmData);
         EXPECT_TRUE(bMonitor);
     }},
    {"GetTimeTellsTheTimeCame", 0x020E, "00 01 10000000 20000000",
     [](CCAN& o) {
         bool bFlag = false, bReceived = false;
         timeval sTime{9, 9};
         EXPECT_EQ(0, o.GetTime(bFlag, sTime, bReceived));
         EXPECT_TRUE(bReceived);
         EXPECT_EQ(16, sTime.tv_sec);
         EXPECT_EQ(32, sTime.tv_usec);
     }},
    {"GetTimeTellsTheTimeDidNotCome", 0x020E, "00 01 10000000 200000",
     [](CCAN& o) {
         bool bFlag = false, bReceived = true;
         timeval sTime{9, 9};
         EXPECT_EQ(0, o.GetTime(bFlag, sTime, bReceived));
         EXPECT_FALSE(bReceived);
         EXPECT_EQ(9, sTime.tv_sec);
     }},
    {"ReadAnalogTellsTheCountCame", 0x0242, "00 04000000",
     [](CCAN& o) {
         // bReceived refers to the leading word, not to the values after it: it is true here
         // although the count is 0.
         unsigned int nValue = 9;
         unsigned short nCount = 3;
         bool bReceived = false;
         EXPECT_EQ(0, o.ReadAnalog(nValue, nullptr, nCount, bReceived));
         EXPECT_TRUE(bReceived);
         EXPECT_EQ(4u, nValue);
         EXPECT_EQ(0, nCount);
     }},
    {"ReadAnalogTellsTheCountDidNotCome", 0x0242, "00",
     [](CCAN& o) {
         unsigned int nValue = 9;
         unsigned short nCount = 3;
         bool bReceived = true;
         EXPECT_EQ(0, o.ReadAnalog(nValue, nullptr, nCount, bReceived));
         EXPECT_FALSE(bReceived);
         EXPECT_EQ(9u, nValue);
     }},
};

using CDecodeTest = CFamilyDecodeTest<CCAN, CConnectedClientTest>;
TEST_P(CDecodeTest, DecodesOnlyPresentFields) { Check(); }
INSTANTIATE_TEST_SUITE_P(Confirmations, CDecodeTest, ::testing::ValuesIn(kDecodeCases), SCaseName());

// SDO value assembly from 3 to 6 bytes (1 to 4 value bytes present).
struct SSdoValueCase {
    const char* m_sName;
    const char* m_sConfirmation;
    // False when the answer stops after the status byte; the value passed in must then survive.
    bool m_bValueWritten;
    unsigned int m_nValue;
    unsigned char m_nAnswerBytes;  // what the form that tells reports: status and value bytes
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SSdoValueCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

class CSdoValueTest : public CConnectedClientTest, public ::testing::WithParamInterface<SSdoValueCase> {};

TEST_P(CSdoValueTest, AssemblesPresentBytes) {
    // The same answer goes through both forms of the SDO read, which have to agree on the value.
    const SSdoValueCase& sCase = GetParam();
    m_oAnswers.Set(0x0268, HexBytes(sCase.m_sConfirmation));
    unsigned char nStatus = 0;
    // A pattern none of the cases sends, so an unwritten value cannot be mistaken for a decoded
    // one.
    unsigned int nValue = 0xDEADBEEF;
    ASSERT_EQ(0, m_oClient.CANopenSendSDORead(5, 0x1018, 1, 500, nStatus, nValue));
    EXPECT_EQ(4, nStatus);
    EXPECT_EQ(sCase.m_bValueWritten ? sCase.m_nValue : 0xDEADBEEFu, nValue);
    unsigned char nAnswerBytes = 0xEE;
    // Reset, because the value left by the first read would otherwise hide a second read that
    // writes nothing.
    nValue = 0xDEADBEEF;
    ASSERT_EQ(0, m_oClient.CANopenSendSDORead(5, 0x1018, 1, 500, nStatus, nValue, nAnswerBytes));
    EXPECT_EQ(sCase.m_nAnswerBytes, nAnswerBytes);
    EXPECT_EQ(sCase.m_bValueWritten ? sCase.m_nValue : 0xDEADBEEFu, nValue);
}

// Value bytes are put together from the lowest up and missing ones count as zero: 11 22 gives
// 0x2211 and an answer count of 3, one status and two value bytes. The count stops at 5, so a
// surplus byte is neither decoded nor reported.
INSTANTIATE_TEST_SUITE_P(Lengths, CSdoValueTest,
                         ::testing::Values(SSdoValueCase{"NoValueByte", "00 04", false, 0, 1},
                                           SSdoValueCase{"OneValueByte", "00 04 FF", true, 0xFF, 2},
                                           SSdoValueCase{"TwoValueBytes", "00 04 11 22", true, 0x2211, 3},
                                           SSdoValueCase{"ThreeValueBytes", "00 04 11 22 33", true, 0x332211, 4},
                                           SSdoValueCase{"FourValueBytes", "00 04 78 56 34 12", true, 0x12345678, 5},
                                           SSdoValueCase{"ByteBeyondFourIgnored", "00 04 78 56 34 12 99", true,
                                                         0x12345678, 5}),
                         SCaseName());

struct SBlockCase {
    const char* m_sName;
    unsigned short m_nBufferSize;
    // The number of bytes copied, that is the smaller of the buffer size and the 3 bytes the peer
    // sends. A shortened block reports 2, not 3, unlike ReadAnalog, which returns the full count.
    unsigned short m_nLength;
    // The whole ten-byte buffer after the call, including the EE bytes that must stay untouched.
    const char* m_sBuffer;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SBlockCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

class CSdoBlockReadTest : public CConnectedClientTest, public ::testing::WithParamInterface<SBlockCase> {};

TEST_P(CSdoBlockReadTest, CopiesAsMuchAsTheBufferTakes) {
    const SBlockCase& sCase = GetParam();
    m_oAnswers.Set(0x026A, HexBytes("00 07 AA BB CC"));
    unsigned char nStatus = 0;
    unsigned short nLength = 0;
    // Larger than the size announced in the first case, so a copy that goes too far lands in the
    // EE bytes and shows up in the comparison.
    unsigned char anBuffer[10];
    std::memset(anBuffer, 0xEE, sizeof anBuffer);
    ASSERT_EQ(0, m_oClient.CANopenSendSDOReadBlock(5, 0x1008, 0, 200, sCase.m_nBufferSize, nStatus, nLength, anBuffer));
    EXPECT_EQ(7, nStatus);
    EXPECT_EQ(sCase.m_nLength, nLength);
    EXPECT_EQ(HexBytes(sCase.m_sBuffer), Bytes(anBuffer, anBuffer + sizeof anBuffer));
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, CSdoBlockReadTest,
                         ::testing::Values(SBlockCase{"BufferShorterThanBlock", 2, 2, "AA BB EE EE EE EE EE EE EE EE"},
                                           SBlockCase{"BufferLongerThanBlock", 10, 3, "AA BB CC EE EE EE EE EE EE EE"}),
                         SCaseName());

TEST_F(CConnectedClientTest, PowerStatusGroupsRespectSmallMaxima) {
    // counts 2, 3, 1; value1 -2, value2 0x1234, value3 0x5678, flag byte 03;
    // group 1: 0x0102 0x0304; group 2: 01 00 01; group 3: 01.
    m_oAnswers.Set(0x0222, HexBytes("00 02 03 01 FE FF 34 12 78 56 03 02 01 04 03 01 00 01 01"));
    unsigned char nCount1 = 0, nCount2 = 0, nCount3 = 0;
    short nValue1 = 0;
    unsigned short nValue2 = 0, nValue3 = 0;
    bool bFlag = false;
    unsigned short anList1[2] = {9, 9};
    // The first two entries start as the opposite of what must arrive, and the third is false
    // although the block holds 01 for it, so a write beyond the maximum is seen.
    bool abList2[3] = {false, true, false};
    bool abList3[1] = {false};
    // The maxima 1, 2 and 0 limit only what is stored. The groups are found by the gateway's
    // counts: group 2 starts after both 16-bit entries at byte 11 + 2 * 2 = 15, even though just
    // one of them is kept.
    ASSERT_EQ(0, m_oClient.GetPowerStatus(1, nCount1, 2, nCount2, 0, nCount3, nValue1, nValue2, nValue3, bFlag, anList1,
                                          abList2, abList3));
    // The counts come back as sent, not cut to the maxima, so a caller has to take the smaller of
    // the two before reading a list.
    EXPECT_EQ(2, nCount1);
    EXPECT_EQ(3, nCount2);
    EXPECT_EQ(1, nCount3);
    EXPECT_EQ(-2, nValue1);
    EXPECT_EQ(0x1234, nValue2);
    EXPECT_EQ(0x5678, nValue3);
    EXPECT_TRUE(bFlag);
    EXPECT_EQ(0x0102, anList1[0]);
    EXPECT_EQ(9, anList1[1]);  // beyond max1
    EXPECT_TRUE(abList2[0]);
    EXPECT_FALSE(abList2[1]);
    EXPECT_FALSE(abList2[2]);  // beyond max2, untouched
    EXPECT_FALSE(abList3[0]);  // max3 is 0
}

TEST_F(CConnectedClientTest, PowerStatusReadsOnlyEntriesInsideTheBlock) {
    // The counts claim 4 + 4 + 4 entries, but only two 16-bit entries follow.
    m_oAnswers.Set(0x0222, HexBytes("00 04 04 04 00 00 00 00 00 00 00 05 00 06 00"));
    unsigned char nCount1 = 0, nCount2 = 0, nCount3 = 0;
    short nValue1 = 1;
    unsigned short nValue2 = 1, nValue3 = 1;
    bool bFlag = true;
    unsigned short anList1[4] = {9, 9, 9, 9};
    bool abList2[4] = {true, true, true, true};
    // By the claimed counts group 1 would cover bytes 11 to 18 and group 2 would start at 19, but
    // the block ends after 15 bytes. Two entries are read, the rest keep their values, and the
    // third list is null despite its maximum of 4.
    ASSERT_EQ(0, m_oClient.GetPowerStatus(4, nCount1, 4, nCount2, 4, nCount3, nValue1, nValue2, nValue3, bFlag, anList1,
                                          abList2, nullptr));
    EXPECT_EQ(4, nCount1);
    EXPECT_FALSE(bFlag);
    EXPECT_EQ(5, anList1[0]);
    EXPECT_EQ(6, anList1[1]);
    EXPECT_EQ(9, anList1[2]);
    EXPECT_TRUE(abList2[0]);
}

TEST_F(CConnectedClientTest, PowerStatusTwelveBytesWritesNothing) {
    // The answer breaks off inside its first 16-bit entry. Counts, values and flag byte are all
    // there, but at twelve bytes not even these are delivered, and the call still returns 0.
    m_oAnswers.Set(0x0222, HexBytes("00 01 01 01 FE FF 34 12 78 56 03 02"));
    unsigned char nCount1 = 9, nCount2 = 9, nCount3 = 9;
    short nValue1 = 9;
    unsigned short nValue2 = 9, nValue3 = 9;
    bool bFlag = false;
    ASSERT_EQ(0, m_oClient.GetPowerStatus(0, nCount1, 0, nCount2, 0, nCount3, nValue1, nValue2, nValue3, bFlag, nullptr,
                                          nullptr, nullptr));
    EXPECT_EQ(9, nCount1);
    EXPECT_EQ(9, nValue1);
    EXPECT_FALSE(bFlag);
}

}  // namespace
}  // namespace kedclienttest
