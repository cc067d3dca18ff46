// The I2C client against the scripted gateway peer: every request byte for byte, the decoding
// of full, short and failed confirmations, the step form of a sequence, the EEPROM address
// arithmetic and the request traces with their levels.
#include "client/KedLinkClientI2C.h"
#include "tests/client/FamilyCases.h"

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace kedclienttest {
namespace {

using CI2C = CKedLinkClientI2C;
using CI2CTest = CConnectedFamilyTest<CI2C>;

// ---- requests, byte for byte, and their traces --------------------------------------------

char kThreeBytes[] = {1, 2, 3};
// Not const because a step of a sequence holds one pointer member both for data to write and for a
// buffer to fill.
char kFourBytes[] = {0x11, 0x22, 0x33, 0x44};

// The peer listens on 127.0.0.1, the address that follows each trace text.
const SFamilyCommandCase<CI2C> kCommandCases[] = {
    {"Reset", [](CI2C& o) { return o.Reset(); }, 0x0104, "", 8, "RESET requested to 127.0.0.1"},
    {"SetBaudrate100IsKHz", [](CI2C& o) { return o.SetBaudrate(100); }, 0x0107, "A0 86 01 00"},
    {"SetBaudrate400IsKHz", [](CI2C& o) { return o.SetBaudrate(400); }, 0x0107, "80 1A 06 00", 4,
     "SET GLOBALS requested to 127.0.0.1,Baudrate=400000"},
    {"SetBaudrate50IsHz", [](CI2C& o) { return o.SetBaudrate(50); }, 0x0107, "32 00 00 00"},
    {"SetBaudrate100000", [](CI2C& o) { return o.SetBaudrate(100000); }, 0x0107, "A0 86 01 00"},
    {"GetBaudrate",
     [](CI2C& o) {
         unsigned int nBaudrate = 0;
         return o.GetBaudrate(nBaudrate);
     },
     0x0108, "", 4, "GET GLOBALS requested to 127.0.0.1"},
    {"Read",
     [](CI2C& o) {
         char acBuffer[10];
         unsigned short nRead = 0;
         return o.Read(0x01A1, acBuffer, 10, nRead);
     },
     0x0110, "A1 01 0A 00", 8, "READ requested to 127.0.0.1,slave address=0x1a1"},
    {"Write",
     [](CI2C& o) {
         unsigned short nWritten = 0;
         return o.Write(0x01A0, kThreeBytes, 3, nWritten);
     },
     0x0111, "A0 01 01 02 03", 8, "WRITE requested to 127.0.0.1,slave address=0x1a0"},
    {"RAWStart", [](CI2C& o) { return o.RAWStart(); }, 0x0115, "", 8, "RAW_START requested to 127.0.0.1"},
    {"RAWSendFirstArgumentFirst", [](CI2C& o) { return o.RAWSend(0x12, 0x34); }, 0x0116, "12 34", 8,
     "RAW_SEND requested to 127.0.0.1"},
    {"RAWGet",
     [](CI2C& o) {
         unsigned char nValue = 0;
         return o.RAWGet(0x55, nValue);
     },
     0x0117, "55", 8, "RAW_GET requested to 127.0.0.1"},
    {"RAWStop", [](CI2C& o) { return o.RAWStop(); }, 0x0118, "", 8, "RAW_STOP requested to 127.0.0.1"},
    {"WriteSequenceBytes",
     [](CI2C& o) {
         char acResult[4];
         unsigned short nRead = 0;
         unsigned short nStatus = 0;
         return o.WriteSequence(kFourBytes, 4, acResult, 4, nRead, nStatus);
     },
     0x0114, "04 00 11 22 33 44"},
    // Capacity 5 (2 + 3 read bytes), then 8 + 4 + 4 sequence bytes.
    {"WriteSequenceSteps",
     [](CI2C& o) {
         char acFirst[2];
         char acSecond[3];
         const CKedLinkClientI2C::I2CCommand asSteps[] = {
             {0x00A0, 4, kFourBytes}, {0x00A1, 2, acFirst}, {0x00A1, 3, acSecond}};
         unsigned short nStatus = 0;
         return o.WriteSequence(asSteps, 3, nStatus);
     },
     0x0114, "05 00 A0 00 04 00 11 22 33 44 A1 00 02 00 A1 00 03 00", 8, "SEQUENCE requested to 127.0.0.1"},
    // No steps: capacity 0 and no sequence bytes.
    {"WriteSequenceNoSteps",
     [](CI2C& o) {
         unsigned short nStatus = 0;
         return o.WriteSequence(nullptr, 0, nStatus);
     },
     0x0114, "00 00"},
    // Type 8 (n 8, m 0), chip 3: 0xA6, one offset byte, the offset cut to 8 bits.
    {"ReadEEPromOneOffsetByte",
     [](CI2C& o) {
         char acBuffer[16];
         unsigned short nRead = 0;
         return o.ReadEEProm(3, 0x1234, 8, acBuffer, 16, nRead);
     },
     0x0112, "A6 00 01 00 00 00 34 10 00", 8, "READ EEPROM requested to 127.0.0.1,chip address=3,slave address=0xa6"},
    // Type 0x308 (n 8, m 3), offset 0x7FF, chip ignored: 0xAE, one offset byte, 00 00 07 FF.
    {"ReadEEPromThreeBitsInTheAddress",
     [](CI2C& o) {
         char acBuffer[1];
         unsigned short nRead = 0;
         return o.ReadEEProm(5, 0x7FF, 0x308, acBuffer, 1, nRead);
     },
     0x0112, "AE 00 01 00 00 07 FF 01 00"},
    // Type 0x510 (n 16, m 1), offset 0x10000: 0xA8, two offset bytes; of chip 12 only the low two
    // bits count, and they are 0.
    {"WriteEEPromTwoOffsetBytes", [](CI2C& o) { return o.WriteEEProm(12, 0x10000, 0x510, kThreeBytes, 3); }, 0x0113,
     "A8 00 02 00 01 00 00 01 02 03", 8, "WRITE EEPROM requested to 127.0.0.1,chip address=12,slave address=0xa8"},
    // Type 0x108 (n 8, m 1), chip 1, offset 0x1FF: 0xA6; the polling value before the offset.
    {"WriteEEPromPollAck", [](CI2C& o) { return o.WriteEEPromPollAck(1, 0x1FF, 0x108, kThreeBytes, 2, 0x0304); },
     0x0119, "A6 00 04 03 01 00 00 01 FF 01 02", 8,
     "WRITE EEPROM requested to 127.0.0.1,chip address=1,slave address=0xa6"},
    {"WriteDigitalCarriesTheI2CType", [](CI2C& o) { return o.WriteDigital(15); }, 0x0141, "0F 00 00 00"},
};

using CI2CRequestTest = CFamilyRequestTest<CI2C>;
TEST_P(CI2CRequestTest, SendsTheDataBlockUnderItsCode) { Check(); }
INSTANTIATE_TEST_SUITE_P(Commands, CI2CRequestTest, ::testing::ValuesIn(kCommandCases), SCaseName());

using CI2CTraceTest = CFamilyTraceTest<CI2C>;
TEST_P(CI2CTraceTest, TracesItsTextAtItsLevel) { Check(); }
INSTANTIATE_TEST_SUITE_P(Commands, CI2CTraceTest, ::testing::ValuesIn(Traced(kCommandCases)), SCaseName());

// The remembered clock follows confirmed changes only: 100000 before any request, 400000 after a
// successful Open(400), and still 400000 after an Open(50) that the peer answers with an error.
TEST_F(CI2CTest, OpenSetsTheClockAndRemembersIt) {
    EXPECT_EQ(100000u, m_oClient.GetBaudrateCache());
    ASSERT_EQ(0, m_oClient.Open(400));
    ASSERT_EQ(1u, m_oPeer.Received().size());
    // The whole telegram is compared and not just its data, so the message id 2 is pinned too.
    // Using more or fewer ids before this call would break the test.
    EXPECT_EQ(kedtest::ToHex(kedtest::MakeTelegram(0x0107, 2, HexBytes("80 1A 06 00"))),
              kedtest::ToHex(m_oPeer.Received()[0]));
    EXPECT_EQ(400000u, m_oClient.GetBaudrateCache());
    // From here on the peer answers the clock request with result byte 0x21, which the client
    // reports as 0x100 + 0x21 = 0x121.
    m_oAnswers.Set(0x0107, HexBytes("21"));
    EXPECT_EQ(0x121, m_oClient.Open(50));
    EXPECT_EQ(400000u, m_oClient.GetBaudrateCache());
}

// Bad arguments are refused before anything is sent.
TEST_F(CI2CTest, MissingDataIsRefusedUnsent) {
    // Starts at 7 so that a count set to 0 can be told from one that was never touched.
    unsigned short nCount = 7;
    EXPECT_EQ(0x920000, m_oClient.Write(0xA0, nullptr, 2, nCount));
    EXPECT_EQ(0x920000, m_oClient.WriteEEProm(0, 0, 8, nullptr, 1));
    EXPECT_EQ(0x920000, m_oClient.WriteEEPromPollAck(0, 0, 8, nullptr, 1, 0));
    unsigned short nStatus = 7;
    EXPECT_EQ(0x920000, m_oClient.WriteSequence(nullptr, 4, nullptr, 0, nCount, nStatus));
    // After the refusals the count is 0, while the status keeps its 7, as checked below. A caller
    // can't read the status after a refusal as if it came from the gateway.
    EXPECT_EQ(0, nCount);
    // A write step that announces one byte but has no data. The call after it passes no step array
    // at all with a count of 1, and both end in the same 0x920000.
    const CKedLinkClientI2C::I2CCommand asNoData[] = {{0x00A0, 1, nullptr}};
    EXPECT_EQ(0x920000, m_oClient.WriteSequence(asNoData, 1, nStatus));
    EXPECT_EQ(0x920000, m_oClient.WriteSequence(nullptr, 1, nStatus));
    EXPECT_EQ(7, nStatus);
    // A write of nothing is a request like any other.
    EXPECT_EQ(0, m_oClient.Write(0xA0, nullptr, 0, nCount));
    // The accepted Write has waited for its confirmation, and telegrams keep their order on the
    // stream. Had a refused call sent something, it would already be in this list.
    ASSERT_EQ(1u, m_oPeer.Received().size());
    EXPECT_EQ(HexBytes("A0 00"), RequestData(0x0111));
}

// Read steps of more than 65535 bytes in all would need a capacity that the 16-bit field wraps.
TEST_F(CI2CTest, StepSequenceReadingMoreThanTheCapacityFieldHoldsIsRefused) {
    // 40000 + 40000 = 80000, which a 16-bit field would turn into 80000 - 65536 = 14464. Both
    // steps may share one buffer, since the test never looks at what is read.
    std::vector<char> acBig(40000);
    const CKedLinkClientI2C::I2CCommand asSteps[] = {{0x00A1, 40000, acBig.data()}, {0x00A1, 40000, acBig.data()}};
    unsigned short nStatus = 0;
    EXPECT_EQ(0x920000, m_oClient.WriteSequence(asSteps, 2, nStatus));
    // 40000 + 25535 = 65535 is the largest total that the field can hold, so this one has to be
    // sent.
    const CKedLinkClientI2C::I2CCommand asLargest[] = {{0x00A1, 40000, acBig.data()}, {0x00A1, 25535, acBig.data()}};
    EXPECT_EQ(0, m_oClient.WriteSequence(asLargest, 2, nStatus));
    ASSERT_EQ(1u, m_oPeer.Received().size());
    // Capacity 65535 is FF FF, 40000 = 0x9C40 is 40 9C, and 25535 = 0x63BF is BF 63.
    EXPECT_EQ(HexBytes("FF FF A1 00 40 9C A1 00 BF 63"), RequestData(0x0114));
}

// ---- confirmations ---------------------------------------------------------------------

Bytes Buffer(const char* p, size_t n) { return Bytes(p, p + n); }

// 16 data bytes 00..0F, and the same with two bytes EE EF before them.
constexpr char kSixteen[] = "00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
// With the result byte this makes 19 bytes against 17 in kSixteen. For a read of 16 the client
// tells the two layouts apart by that length alone, taking the data from byte 3 here and from byte
// 1 there.
constexpr char kSixteenAfterTwo[] = "00 EE EF 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";

// Reads 16 bytes into a buffer of 17 filled with 0x55. The last byte is a guard, so sBuffer has to
// list all 17 bytes, ending in 55 unless the read ran over. The count starts at 99 to show whether
// it was set.
void ExpectEEPromRead(CI2C& o, int nResult, unsigned short nRead, const char* sBuffer) {
    char acBuffer[17];
    std::memset(acBuffer, 0x55, sizeof acBuffer);
    unsigned short nCount = 99;
    EXPECT_EQ(nResult, o.ReadEEProm(0, 0, 8, acBuffer, 16, nCount));
    EXPECT_EQ(nRead, nCount);
    EXPECT_EQ(HexBytes(sBuffer), Buffer(acBuffer, sizeof acBuffer));
}

// Each row holds the test name, the request code, the confirmation's data in hex and the call with
// its checks. The first confirmation byte is the result: 00 gives 0, any other value here is added
// to 0x100 (20 gives 0x120), and a confirmation without data gives 0xC0100.
const SFamilyDecodeCase<CI2C> kDecodeCases[] = {
    {"GetBaudrate", 0x0108, "00 80 1A 06 00",
     [](CI2C& o) {
         // The four bytes after the result are the clock, low byte first: 80 1A 06 00 = 0x00061A80
         // = 400000. On success it also replaces the remembered clock.
         unsigned int nBaudrate = 0;
         EXPECT_EQ(0, o.GetBaudrate(nBaudrate));
         EXPECT_EQ(400000u, nBaudrate);
         EXPECT_EQ(400000u, o.GetBaudrateCache());
     }},
    {"GetBaudrateDecodedOnFailureButNotKept", 0x0108, "20 80 1A 06 00",
     [](CI2C& o) {
         // The caller still gets the value that came with the error, but the remembered clock
         // stays at its initial 100000.
         unsigned int nBaudrate = 0;
         EXPECT_EQ(0x120, o.GetBaudrate(nBaudrate));
         EXPECT_EQ(400000u, nBaudrate);
         EXPECT_EQ(100000u, o.GetBaudrateCache());
     }},
    {"GetBaudrateShortLeavesTheClock", 0x0108, "00 80 1A 06",
     [](CI2C& o) {
         // Three of the four clock bytes are not decoded in part. The call returns the 0 of the
         // result byte, so a caller can recognise the missing value only by its own variable being
         // unchanged.
         unsigned int nBaudrate = 7;
         EXPECT_EQ(0, o.GetBaudrate(nBaudrate));
         EXPECT_EQ(7u, nBaudrate);
         EXPECT_EQ(100000u, o.GetBaudrateCache());
     }},
    {"GetBaudrateOnlyAResultByte", 0x0108, "21",
     [](CI2C& o) {
         unsigned int nBaudrate = 7;
         EXPECT_EQ(0x121, o.GetBaudrate(nBaudrate));
         EXPECT_EQ(7u, nBaudrate);
     }},
    {"SetBaudrateFailureKeepsTheClock", 0x0107, "20",
     [](CI2C& o) {
         EXPECT_EQ(0x120, o.SetBaudrate(400));
         EXPECT_EQ(100000u, o.GetBaudrateCache());
     }},
    {"ReadOfTenGivesTheFourSent", 0x0110, "00 A1 A2 A3 A4",
     [](CI2C& o) {
         // The count reports what arrived and not what was asked for; the six bytes behind the
         // data keep their 0x55.
         char acBuffer[10];
         std::memset(acBuffer, 0x55, sizeof acBuffer);
         unsigned short nRead = 99;
         EXPECT_EQ(0, o.Read(0xA1, acBuffer, 10, nRead));
         EXPECT_EQ(4, nRead);
         EXPECT_EQ(HexBytes("A1 A2 A3 A4 55 55 55 55 55 55"), Buffer(acBuffer, sizeof acBuffer));
     }},
    {"ReadCopiesNoMoreThanAskedFor", 0x0110, "00 A1 A2 A3 A4",
     [](CI2C& o) {
         // Four bytes arrive but two were asked for. The array is larger than the size passed in,
         // so a copy beyond that size would show in the last two bytes.
         char acBuffer[4];
         std::memset(acBuffer, 0x55, sizeof acBuffer);
         unsigned short nRead = 99;
         EXPECT_EQ(0, o.Read(0xA1, acBuffer, 2, nRead));
         EXPECT_EQ(2, nRead);
         EXPECT_EQ(HexBytes("A1 A2 55 55"), Buffer(acBuffer, sizeof acBuffer));
     }},
    {"ReadNackStillCopies", 0x0110, "20 A1",
     [](CI2C& o) {
         // An error result does not suppress the data: the one byte sent along is copied and
         // counted.
         char acBuffer[2] = {0x55, 0x55};
         unsigned short nRead = 99;
         EXPECT_EQ(0x120, o.Read(0xA1, acBuffer, 2, nRead));
         EXPECT_EQ(1, nRead);
         EXPECT_EQ(HexBytes("A1 55"), Buffer(acBuffer, sizeof acBuffer));
     }},
    {"ReadEmptyConfirmationCopiesNothing", 0x0110, "",
     [](CI2C& o) {
         char acBuffer[2] = {0x55, 0x55};
         unsigned short nRead = 99;
         EXPECT_EQ(0xC0100, o.Read(0xA1, acBuffer, 2, nRead));
         EXPECT_EQ(0, nRead);
         EXPECT_EQ(HexBytes("55 55"), Buffer(acBuffer, sizeof acBuffer));
     }},
    {"ReadIntoNoBufferCountsNothing", 0x0110, "00 A1 A2",
     [](CI2C& o) {
         // Two bytes arrive, but the count says how many were stored for the caller, so without a
         // buffer it is 0.
         unsigned short nRead = 99;
         EXPECT_EQ(0, o.Read(0xA1, nullptr, 2, nRead));
         EXPECT_EQ(0, nRead);
     }},
    {"WriteCount", 0x0111, "00 03 00",
     [](CI2C& o) {
         unsigned short nWritten = 99;
         EXPECT_EQ(0, o.Write(0xA0, kThreeBytes, 3, nWritten));
         EXPECT_EQ(3, nWritten);
     }},
    {"WriteCountOnNack", 0x0111, "20 01 00",
     [](CI2C& o) {
         // The number of bytes written is decoded on an error as well, which tells the caller how
         // far the write got: 1 of 3.
         unsigned short nWritten = 99;
         EXPECT_EQ(0x120, o.Write(0xA0, kThreeBytes, 3, nWritten));
         EXPECT_EQ(1, nWritten);
     }},
    {"WriteShortLeavesTheCount", 0x0111, "00 03",
     [](CI2C& o) {
         // The count needs two bytes and only one came. Unlike Read, which starts its count from
         // 0, Write leaves the caller's 99 in place and returns 0.
         unsigned short nWritten = 99;
         EXPECT_EQ(0, o.Write(0xA0, kThreeBytes, 3, nWritten));
         EXPECT_EQ(99, nWritten);
     }},
    {"RAWGet", 0x0117, "00 5A",
     [](CI2C& o) {
         unsigned char nValue = 0;
         EXPECT_EQ(0, o.RAWGet(1, nValue));
         EXPECT_EQ(0x5A, nValue);
     }},
    {"RAWGetNackLeavesTheByte", 0x0117, "20 5A",
     [](CI2C& o) {
         // RAWGet hands over its byte only on success, whereas Read and GetBaudrate also pass on
         // what comes with an error.
         unsigned char nValue = 7;
         EXPECT_EQ(0x120, o.RAWGet(1, nValue));
         EXPECT_EQ(7, nValue);
     }},
    {"RAWGetWithoutByte", 0x0117, "00",
     [](CI2C& o) {
         // Success without a byte returns 0 and leaves the caller's variable alone, so callers
         // should give it a known value first.
         unsigned char nValue = 7;
         EXPECT_EQ(0, o.RAWGet(1, nValue));
         EXPECT_EQ(7, nValue);
     }},
    {"ResetAckPollingTimeOut", 0x0104, "25", [](CI2C& o) { EXPECT_EQ(0x125, o.Reset()); }},
    {"SequenceStatusAndBytesUpToTheCapacity", 0x0114, "00 34 12 B0 B1 B2",
     [](CI2C& o) {
         // Behind the result byte stand the 16-bit status, low byte first (34 12 = 0x1234), and
         // then the bytes read. Three arrive for a capacity of 2, so B2 is dropped and the third
         // array element stays 0x55.
         char acResult[3] = {0x55, 0x55, 0x55};
         unsigned short nRead = 99;
         unsigned short nStatus = 0;
         EXPECT_EQ(0, o.WriteSequence(kFourBytes, 4, acResult, 2, nRead, nStatus));
         EXPECT_EQ(0x1234, nStatus);
         EXPECT_EQ(2, nRead);
         EXPECT_EQ(HexBytes("B0 B1 55"), Buffer(acResult, sizeof acResult));
     }},
    {"SequenceNackStillDecoded", 0x0114, "20 34 12 B0",
     [](CI2C& o) {
         char acResult[2] = {0x55, 0x55};
         unsigned short nRead = 99;
         unsigned short nStatus = 0;
         EXPECT_EQ(0x120, o.WriteSequence(kFourBytes, 4, acResult, 2, nRead, nStatus));
         EXPECT_EQ(0x1234, nStatus);
         EXPECT_EQ(1, nRead);
         EXPECT_EQ(HexBytes("B0 55"), Buffer(acResult, sizeof acResult));
     }},
    {"SequenceTwoBytesNoStatusNothingCopied", 0x0114, "21 34",
     [](CI2C& o) {
         // One byte is only half a status. It is neither decoded nor taken for read data, so the
         // status keeps its 7 and the count is 0.
         char acResult[2] = {0x55, 0x55};
         unsigned short nRead = 99;
         unsigned short nStatus = 7;
         EXPECT_EQ(0x121, o.WriteSequence(kFourBytes, 4, acResult, 2, nRead, nStatus));
         EXPECT_EQ(7, nStatus);
         EXPECT_EQ(0, nRead);
         EXPECT_EQ(HexBytes("55 55"), Buffer(acResult, sizeof acResult));
     }},
    {"SequenceEmptyConfirmation", 0x0114, "",
     [](CI2C& o) {
         // The count is set to 0 even when the confirmation is empty, but the status is left as it
         // was.
         char acResult[2] = {0x55, 0x55};
         unsigned short nRead = 99;
         unsigned short nStatus = 7;
         EXPECT_EQ(0xC0100, o.WriteSequence(kFourBytes, 4, acResult, 2, nRead, nStatus));
         EXPECT_EQ(7, nStatus);
         EXPECT_EQ(0, nRead);
     }},
    {"ReadEEPromDataAfterTwoBytes", 0x0112, kSixteenAfterTwo,
     [](CI2C& o) { ExpectEEPromRead(o, 0, 16, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 55"); }},
    {"ReadEEPromDataFromByteOne", 0x0112, kSixteen,
     [](CI2C& o) { ExpectEEPromRead(o, 0, 16, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 55"); }},
    {"ReadEEPromOneByteMoreFromByteOne", 0x0112, "00 EE 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
     [](CI2C& o) { ExpectEEPromRead(o, 0, 16, "EE 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 55"); }},
    {"ReadEEPromFewerBytes", 0x0112, "00 A0 A1",
     [](CI2C& o) { ExpectEEPromRead(o, 0, 2, "A0 A1 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55"); }},
    {"ReadEEPromNackStillCopies", 0x0112, "20 A0",
     [](CI2C& o) { ExpectEEPromRead(o, 0x120, 1, "A0 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55"); }},
    {"ReadEEPromEmptyConfirmation", 0x0112, "",
     [](CI2C& o) { ExpectEEPromRead(o, 0xC0100, 0, "55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55"); }},
};

using CI2CDecodeTest = CFamilyDecodeTest<CI2C>;
TEST_P(CI2CDecodeTest, DecodesWhatTheConfirmationHolds) { Check(); }
INSTANTIATE_TEST_SUITE_P(Confirmations, CI2CDecodeTest, ::testing::ValuesIn(kDecodeCases), SCaseName());

// ReadEEProm sets its count once a confirmation has arrived, even an empty one; without a
// confirmation the caller's value stays. Read sets its count to 0 in both cases.
TEST_F(CI2CTest, ReadEEPromKeepsTheCountWhenNoConfirmationComes) {
    m_oAnswers.Silence(0x0112);
    // A client of its own with a short time-out, because both reads below have to wait it out in
    // full.
    CKedLinkClientI2C oClient(200);
    ASSERT_EQ(0, oClient.Connect(m_oPeer.Address(), m_oPeer.Port(), CKedLinkClient::kProtocolTcp, true));
    ASSERT_EQ(0, oClient.Open());
    char acBuffer[4];
    unsigned short nRead = 99;
    EXPECT_EQ(0x40000, oClient.ReadEEProm(0, 0, 8, acBuffer, 4, nRead));
    EXPECT_EQ(99, nRead);
    // Read starts from 0 whatever happens.
    m_oAnswers.Silence(0x0110);
    // nRead still holds 99 from the call before, so the 0 checked next can only come from Read.
    EXPECT_EQ(0x40000, oClient.Read(0xA1, acBuffer, 4, nRead));
    EXPECT_EQ(0, nRead);
}

// ---- the step form of a sequence ---------------------------------------------------------

struct SStepCase {
    // In each confirmation the result byte 00 and the status bytes 01 02 come first; the bytes to
    // hand out to the read steps begin at B0.
    const char* m_sName;
    const char* m_sConfirmation;
    const char* m_sFirst;   // the 2-byte read step's buffer afterwards
    const char* m_sSecond;  // the 3-byte read step's buffer afterwards
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would print the struct as raw bytes.
void PrintTo(const SStepCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CI2CStepTest : public CI2CTest, public ::testing::WithParamInterface<SStepCase> {};

TEST_P(CI2CStepTest, ReadStepsAreFilledInOrder) {
    const SStepCase& sCase = GetParam();
    m_oAnswers.Set(0x0114, HexBytes(sCase.m_sConfirmation));
    // 0x55 marks the bytes that no confirmation reached, as none of the confirmations contains
    // that value.
    char acFirst[2] = {0x55, 0x55};
    char acSecond[3] = {0x55, 0x55, 0x55};
    char acWritten[4] = {0x11, 0x22, 0x33, 0x44};
    const CKedLinkClientI2C::I2CCommand asSteps[] = {
        {0x00A0, 4, acWritten}, {0x00A1, 2, acFirst}, {0x00A1, 3, acSecond}};
    unsigned short nStatus = 0;
    // The call succeeds whether the confirmation holds fewer or more bytes than the steps asked
    // for. The gap shows only in the buffers.
    ASSERT_EQ(0, m_oClient.WriteSequence(asSteps, 3, nStatus));
    EXPECT_EQ(0x0201, nStatus);
    EXPECT_EQ(HexBytes(sCase.m_sFirst), Buffer(acFirst, sizeof acFirst));
    EXPECT_EQ(HexBytes(sCase.m_sSecond), Buffer(acSecond, sizeof acSecond));
    EXPECT_EQ(HexBytes("11 22 33 44"), Buffer(acWritten, sizeof acWritten));  // a write step is not filled
}

// A step is filled completely before the next one gets anything: of B0 B1 B2 the first step takes
// two and the second one, leaving B2 55 55. What exceeds the five bytes asked for, B5 B6, is
// dropped.
INSTANTIATE_TEST_SUITE_P(Shapes, CI2CStepTest,
                         ::testing::Values(SStepCase{"AllFiveBytes", "00 01 02 B0 B1 B2 B3 B4", "B0 B1", "B2 B3 B4"},
                                           SStepCase{"ThreeBytes", "00 01 02 B0 B1 B2", "B0 B1", "B2 55 55"},
                                           SStepCase{"OneByte", "00 01 02 B0", "B0 55", "55 55 55"},
                                           SStepCase{"MoreThanTheCapacity", "00 01 02 B0 B1 B2 B3 B4 B5 B6", "B0 B1",
                                                     "B2 B3 B4"}),
                         SCaseName());

// ---- EEPROM slave address and offset bytes ------------------------------------------------

struct SAddressCase {
    const char* m_sName;
    // At most the low three bits count: chip 9 acts as chip 1 and gives 0xA2. Offset bits placed
    // in the slave address take room away from them.
    unsigned short m_nChip;
    unsigned int m_nOffset;
    // The low byte holds n, the offset bits sent as offset bytes; the 0x300 bits hold m, the
    // further offset bits put into the slave address. With 0x400 these go above the chip bits
    // instead of below: offset bit 16 under 0x510 adds 8 (0xA8), while offset bit 8 under 0x108
    // adds 2.
    unsigned short m_nType;
    unsigned short m_nSlaveAddress;
    // High byte first, unlike the other numbers in a request.
    const char* m_sOffset;  // the 4 offset bytes
};

void PrintTo(const SAddressCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

// Worked by hand from the addressing variants; the last group pins the results chosen for
// types whose shifts would otherwise be negative or 32 bits wide.
const SAddressCase kAddressCases[] = {
    {"Type8Chip3", 3, 0x1234, 0x008, 0xA6, "00 00 00 34"},
    {"Type108Chip1", 1, 0x1FF, 0x108, 0xA6, "00 00 01 FF"},
    {"Type510Chip0", 0, 0x10000, 0x510, 0xA8, "00 01 00 00"},
    {"Type308ChipIgnored", 7, 0x7FF, 0x308, 0xAE, "00 00 07 FF"},
    {"Type208Chip1", 1, 0x100, 0x208, 0xAA, "00 00 01 00"},
    {"Type610Chip1", 1, 0x10000, 0x610, 0xA6, "00 01 00 00"},
    {"Type0Chip9UsesThreeChipBits", 9, 0xFFFF, 0x008, 0xA2, "00 00 00 FF"},
    {"MoreThanSixteenOffsetBits", 0, 0x01FFFFFF, 0x118, 0xA2, "01 FF FF FF"},
    {"NoOffsetBitsAddressBitsMoveUp", 0, 0x1, 0x100, 0xA2, "00 00 00 01"},
    {"NoOffsetBitsVariant500", 0, 0x1, 0x500, 0xA8, "00 00 00 01"},
    {"OneOffsetBitVariant600", 1, 0x7, 0x601, 0xAE, "00 00 00 07"},
    {"NoOffsetBitsAtAll", 2, 0xFFFFFFFF, 0x000, 0xA4, "00 00 00 00"},
    {"ThirtyOneBitsMasked", 0, 0xFFFFFFFF, 0x01F, 0xA0, "7F FF FF FF"},
    {"ThirtyTwoBitsKeepAll", 0, 0xDEADBEEF, 0x11F, 0xA2, "DE AD BE EF"},
    {"MaximalTypeKeepsAll", 0, 0xDEADBEEF, 0x3FF, 0xAA, "DE AD BE EF"},
};

// The two functions are static and need no connection, so this fixture starts neither a peer nor a
// client.
class CEEPromAddressTest : public ::testing::TestWithParam<SAddressCase> {};

TEST_P(CEEPromAddressTest, SlaveAddressAndOffsetBytes) {
    const SAddressCase& sCase = GetParam();
    EXPECT_EQ(sCase.m_nSlaveAddress,
              CKedLinkClientI2C::GetEEPROMSlaveAddress(sCase.m_nChip, sCase.m_nOffset, sCase.m_nType));
    // The offset keeps n + m bits, including those already in the slave address. Type 0x108 keeps
    // 9 bits, so 0x1FF stays 01 FF although its bit 8 also went into 0xA6; type 0x008 cuts 0x1234
    // to 34.
    EXPECT_EQ(HexBytes(sCase.m_sOffset), ToBytes(CKedLinkClientI2C::ToOffset(sCase.m_nOffset, sCase.m_nType)));
}

INSTANTIATE_TEST_SUITE_P(Variants, CEEPromAddressTest, ::testing::ValuesIn(kAddressCases), SCaseName());

}  // namespace
}  // namespace kedclienttest
