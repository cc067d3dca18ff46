// The simulated I2C port and its 24-series EEPROM, driven with request bytes as an I2C client
// sends them.
#include "tools/gateway-sim/I2cModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "tests/support/CaseName.h"
#include "tests/support/TelegramBytes.h"
#include "tests/tools/ModelProbe.h"

namespace {

using kedsim::ByteVector;
using kedsim::CI2cModel;
using kedsim::SEepromParams;
using kedsimtest::CModelProbe;
using kedtest::HexBytes;

// Request codes as the client puts them in the telegram; the probe expects the confirmation under
// the same code with bit 15 set, so kRead 0x0110 is answered by 0x8110.
constexpr uint16_t kReset = 0x0104;
constexpr uint16_t kSetBaudrate = 0x0107;
constexpr uint16_t kGetBaudrate = 0x0108;
constexpr uint16_t kRead = 0x0110;
constexpr uint16_t kWrite = 0x0111;
constexpr uint16_t kReadEeprom = 0x0112;
constexpr uint16_t kWriteEeprom = 0x0113;
constexpr uint16_t kSequence = 0x0114;
constexpr uint16_t kRawStart = 0x0115;
constexpr uint16_t kRawSend = 0x0116;
constexpr uint16_t kRawGet = 0x0117;
constexpr uint16_t kRawStop = 0x0118;
constexpr uint16_t kPollAck = 0x0119;

// Builds parameters the model can be constructed from. The page size is not set here;
// CompleteEepromParams has to accept the rest as it stands. The check is EXPECT_TRUE because
// ASSERT macros cannot be used in a function that returns a value, so a refusal is recorded and
// the parameters are still returned.
SEepromParams Eeprom(const uint32_t nSizeBytes, const uint16_t nType, const uint8_t nChip,
                     const uint32_t nBusyPolls = 0) {
    SEepromParams s;
    s.m_nSizeBytes = nSizeBytes;
    s.m_nType = nType;
    s.m_nChip = nChip;
    s.m_nBusyPolls = nBusyPolls;
    std::string sError;
    EXPECT_TRUE(kedsim::CompleteEepromParams(s, sError)) << sError;
    return s;
}

// A 24C02 (256 bytes, one offset byte, 8-byte pages) at slave address 0xA0.
class CI2cModelTest : public ::testing::Test {
protected:
    // The default argument lets plain TEST_F cases construct the fixture without parameters, while
    // a derived fixture can pass a different part.
    explicit CI2cModelTest(const SEepromParams& sParams = Eeprom(256, 0x0008, 0)) : m_oModel(0, sParams) {}
    CI2cModel m_oModel;
    // Declared after m_oModel on purpose: members are initialized in declaration order, and the
    // probe keeps a reference to the model.
    CModelProbe m_oProbe{m_oModel};
};

TEST_F(CI2cModelTest, EepromKeepsWhatWasWritten) {
    // Request layout: slave address word (low byte first), offset byte count, four offset bytes
    // with the most significant first, then the data. With a count of 1 the last of the four,
    // 0x10, is the offset.
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kWriteEeprom, HexBytes("A0 00  01  00 00 00 10  11 22 33")));
    EXPECT_EQ(HexBytes("00 11 22 33"), m_oProbe.Confirm(kReadEeprom, HexBytes("A0 00  01  00 00 00 10  03 00")));
    // Erased bytes around it.
    EXPECT_EQ(HexBytes("00 FF 11 22 33 FF"), m_oProbe.Confirm(kReadEeprom, HexBytes("A0 00  01  00 00 00 0F  05 00")));
}

TEST_F(CI2cModelTest, PageWriteWrapsWithinItsPage) {
    // Four bytes at offset 6 of an 8-byte page: 6, 7, then 0 and 1 of the same page.
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kWriteEeprom, HexBytes("A0 00  01  00 00 00 06  01 02 03 04")));
    // The answer lists words 0 to 7 after the result byte: 03 04 wrapped to words 0 and 1, words 2
    // to 5 are still erased, and 01 02 sit at 6 and 7. Nothing spilled into word 8 of the next
    // page, which is why the data shows up at the start.
    EXPECT_EQ(HexBytes("00 03 04 FF FF FF FF 01 02"),
              m_oProbe.Confirm(kReadEeprom, HexBytes("A0 00  01  00 00 00 00  08 00")));
}

// kWrite carries raw bus bytes without an offset field, so the part itself takes the first byte as
// its offset. The answer is the result and a 16-bit count of the bytes taken, low byte first,
// offset byte included.
TEST_F(CI2cModelTest, WriteSetsThePointerThatReadContinuesFrom) {
    // Offset byte 0x10 and two data bytes: three bytes taken.
    EXPECT_EQ(HexBytes("00 03 00"), m_oProbe.Confirm(kWrite, HexBytes("A0 00  10 AA BB")));
    // An offset without data programs nothing and just moves the pointer back to 0x10; after the
    // write above it no longer stood there.
    EXPECT_EQ(HexBytes("00 01 00"), m_oProbe.Confirm(kWrite, HexBytes("A0 00  10")));
    EXPECT_EQ(HexBytes("00 AA BB"), m_oProbe.Confirm(kRead, HexBytes("A0 00  02 00")));
    // Continues at 0x12, behind the two bytes just read, and finds it erased. The address is given
    // as A1 here and as A0 in the read before: the read request takes it with or without the read
    // bit.
    EXPECT_EQ(HexBytes("00 FF"), m_oProbe.Confirm(kRead, HexBytes("A1 00  01 00")));
}

// One request sent to a fresh 24C02 at 0xA0, with its complete expected answer.
struct SNackCase {
    const char* m_sName;
    uint16_t m_nCode;
    const char* m_sData;
    const char* m_sAnswer;
};
// Two kinds of refusal: 20 when no slave acknowledges the address, FF when the request itself is
// malformed. The part answers at A0 alone, so A2 is absent, and so are the word 0x01A0 and address
// 0x50. The offset count cases do name the present slave A0, yet 0 and 5 give FF. ShortRead ends
// before its byte count.
const SNackCase kNackCases[] = {
    {"Read", kRead, "A2 00  04 00", "20"},
    {"Write", kWrite, "A2 00  00 11", "20"},
    {"ReadEeprom", kReadEeprom, "A2 00  01  00 00 00 00  04 00", "20"},
    {"WriteEeprom", kWriteEeprom, "A2 00  01  00 00 00 00  11", "20"},
    {"WriteEepromPollAck", kPollAck, "A2 00  05 00  01  00 00 00 00  11", "20"},
    {"TenBitAddressWord", kRead, "A0 01  04 00", "20"},
    {"OtherDeviceFamily", kRead, "50 00  04 00", "20"},
    {"OffsetCountFive", kReadEeprom, "A0 00  05  00 00 00 00  04 00", "FF"},
    {"OffsetCountZero", kWriteEeprom, "A0 00  00  00 00 00 00  11", "FF"},
    {"ShortRead", kRead, "A0 00", "FF"},
};

class CI2cNackTest : public CI2cModelTest, public ::testing::WithParamInterface<SNackCase> {};

// The answer is compared as a whole, so a refusal must consist of the result byte alone, without a
// count or data behind it.
TEST_P(CI2cNackTest, AbsentSlaveOrBadRequest) {
    EXPECT_EQ(HexBytes(GetParam().m_sAnswer), m_oProbe.Confirm(GetParam().m_nCode, HexBytes(GetParam().m_sData)));
}

INSTANTIATE_TEST_SUITE_P(Requests, CI2cNackTest, ::testing::ValuesIn(kNackCases), kedtest::SCaseName());

// The addressing variants: the slave address and offset bytes a client works out for a type
// land on the word they name; a whole read of the part from its first word shows where.
struct SAddressCase {
    // One part and one word in it, described twice: as the address and offset bytes of a request
    // and as the plain index m_nWord.
    const char* m_sName;
    uint32_t m_nSizeBytes;
    uint16_t m_nType;
    uint8_t m_nChip;
    uint8_t m_nSlave;       // as the client computes it for the offset
    const char* m_sOffset;  // offset byte count and 4 offset bytes
    uint8_t m_nBase;        // slave address of offset 0
    uint32_t m_nWord;
};
// The low byte of the type is the number of offset bits sent as offset bytes; the high byte tells
// how further bits go into the slave address. Type 0x0108, chip 1: the base is A4, and word 0x1FF
// has bit 8 set, which adds 02, giving slave A6 with offset FF. Type 0x0610, chip 1: the base is
// A2, and the two upper bits of 0x30000 add 0C, giving AE. In type 0x0510 the one extra bit adds
// 08, so word 0x10000 is reached through A8.
const SAddressCase kAddressCases[] = {
    {"Type8Chip3", 256, 0x0008, 3, 0xA6, "01 00 00 00 42", 0xA6, 0x42},
    {"Type108Chip1", 512, 0x0108, 1, 0xA6, "01 00 00 01 FF", 0xA4, 0x1FF},
    {"Type208Chip1", 1024, 0x0208, 1, 0xAE, "01 00 00 03 AB", 0xA8, 0x3AB},
    {"Type308", 2048, 0x0308, 0, 0xAE, "01 00 00 07 FF", 0xA0, 0x7FF},
    {"Type16Chip5", 8192, 0x0010, 5, 0xAA, "02 00 00 12 34", 0xAA, 0x1234},
    {"Type510", 131072, 0x0510, 0, 0xA8, "02 00 01 00 00", 0xA0, 0x10000},
    {"Type610Chip1", 262144, 0x0610, 1, 0xAE, "02 00 03 00 00", 0xA2, 0x30000},
};

class CI2cAddressTest : public ::testing::TestWithParam<SAddressCase> {};

// Writes one marker byte through the computed address, then reads the part from word 0 by another
// route and looks for the marker, so an addressing error cannot cancel itself out between write
// and read.
TEST_P(CI2cAddressTest, OffsetLandsOnItsWord) {
    const SAddressCase& sCase = GetParam();
    CI2cModel oModel(0, Eeprom(sCase.m_nSizeBytes, sCase.m_nType, sCase.m_nChip));
    CModelProbe oProbe(oModel);
    ByteVector aoWrite{sCase.m_nSlave, 0x00};
    const ByteVector aoOffset = HexBytes(sCase.m_sOffset);
    // m_sOffset already has the form that kWriteEeprom expects after the address word: the count
    // and four bytes.
    aoWrite.insert(aoWrite.end(), aoOffset.begin(), aoOffset.end());
    aoWrite.push_back(0x5A);
    ASSERT_EQ(HexBytes("00"), oProbe.Confirm(kWriteEeprom, aoWrite));

    // Word 0 from the base address, then current-address reads through the whole part.
    ByteVector aoSetZero{sCase.m_nBase, 0x00, 0x00};
    // The number of zeros must match the offset bytes of the part. A second zero sent to a part
    // with one offset byte would be data and would program word 0.
    if (aoOffset[0] == 2)
        aoSetZero.push_back(0x00);
    // Just the result byte is compared, because the count of bytes taken is 1 or 2 depending on
    // the part.
    ASSERT_EQ(0x00, oProbe.Confirm(kWrite, aoSetZero).at(0));
    ByteVector aoImage;
    // Reads continue at the pointer the last one left, so the 262144-byte part takes 8 rounds of
    // 32768 bytes. A 256-byte part is done after one round, in which the pointer wraps and the
    // content repeats 128 times.
    while (aoImage.size() < sCase.m_nSizeBytes) {
        const ByteVector aoPart = oProbe.Confirm(kRead, {sCase.m_nBase, 0x00, 0x00, 0x80});  // 32768 bytes
        // Has to be an ASSERT: a refused read brings no data, so the image would not grow and the
        // loop would not end.
        ASSERT_EQ(0x00, aoPart.at(0));
        aoImage.insert(aoImage.end(), aoPart.begin() + 1, aoPart.end());
    }
    // Drops the repeats of a small part; otherwise the marker would be counted once per repeat.
    aoImage.resize(sCase.m_nSizeBytes);
    // Exactly one marker is required before its place is compared, since the search below reports
    // the first one and would miss a second.
    ASSERT_EQ(1, std::count(aoImage.begin(), aoImage.end(), 0x5A));
    EXPECT_EQ(sCase.m_nWord, static_cast<uint32_t>(std::find(aoImage.begin(), aoImage.end(), 0x5A) - aoImage.begin()));
}

INSTANTIATE_TEST_SUITE_P(Variants, CI2cAddressTest, ::testing::ValuesIn(kAddressCases), kedtest::SCaseName());

// Sequences over a part that holds AA BB CC at 0x10.
struct SSequenceCase {
    // One kSequence request against the prepared part, with its whole answer.
    const char* m_sName;
    const char* m_sRequest;  // capacity, then the steps
    const char* m_sAnswer;   // result, status (steps done), bytes read
};
// The capacity is 16 bits, low byte first. A step has four header bytes, the slave address first
// and a byte count in the last two; a write step is followed by that many bytes, a read step by
// none. Capacity 1 cuts AA BB to AA, but both steps still count as done. A3 and A4 address absent
// slaves: the result is 20, and the status counts the steps before the refusal, 1 and 0. An empty
// list of steps succeeds.
const SSequenceCase kSequenceCases[] = {
    {"OffsetThenRead", "03 00  A0 00 01 00 10  A1 00 02 00", "00 02 00 AA BB"},
    {"CapacityCutsTheBytes", "01 00  A0 00 01 00 10  A1 00 02 00", "00 02 00 AA"},
    {"TwoReadSteps", "03 00  A0 00 01 00 10  A1 00 01 00  A1 00 02 00", "00 03 00 AA BB CC"},
    {"NackAtSecondStep", "02 00  A0 00 01 00 10  A3 00 02 00", "20 01 00"},
    {"NackAtFirstStep", "02 00  A4 00 01 00 10", "20 00 00"},
    {"StepCutShort", "02 00  A0 00 05 00 10", "FF"},
    {"HeaderCutShort", "02 00  A0 00 05", "FF"},
    {"NoSteps", "00 00", "00 00 00"},
};

class CI2cSequenceTest : public CI2cModelTest, public ::testing::WithParamInterface<SSequenceCase> {};

TEST_P(CI2cSequenceTest, OneTransferWithRepeatedStarts) {
    // Prepares the content the table relies on; an ASSERT, because without it the expected bytes
    // mean nothing.
    ASSERT_EQ(HexBytes("00"), m_oProbe.Confirm(kWriteEeprom, HexBytes("A0 00  01  00 00 00 10  AA BB CC")));
    EXPECT_EQ(HexBytes(GetParam().m_sAnswer), m_oProbe.Confirm(kSequence, HexBytes(GetParam().m_sRequest)));
}

INSTANTIATE_TEST_SUITE_P(Steps, CI2cSequenceTest, ::testing::ValuesIn(kSequenceCases), kedtest::SCaseName());

TEST_F(CI2cModelTest, SequenceProgramsOnlyAtItsStop) {
    // A repeated START discards the page data of the step before it, as a real part does.
    EXPECT_EQ(HexBytes("00 02 00"), m_oProbe.Confirm(kSequence, HexBytes("00 00  A0 00 02 00 20 77  A0 00 01 00 30")));
    EXPECT_EQ(HexBytes("00 FF"), m_oProbe.Confirm(kReadEeprom, HexBytes("A0 00  01  00 00 00 20  01 00")));
    // The same write step as before, now the last one, so the stop follows it directly and 77 is
    // programmed.
    EXPECT_EQ(HexBytes("00 01 00"), m_oProbe.Confirm(kSequence, HexBytes("00 00  A0 00 02 00 20 77")));
    EXPECT_EQ(HexBytes("00 77"), m_oProbe.Confirm(kReadEeprom, HexBytes("A0 00  01  00 00 00 20  01 00")));
}

// A part that refuses 3 address attempts after each programming (its write cycle).
class CI2cBusyTest : public CI2cModelTest {
protected:
    // Same 24C02 as the base fixture; the 3 is the number of refused attempts.
    CI2cBusyTest() : CI2cModelTest(Eeprom(256, 0x0008, 0, 3)) {}
};

// Polling value -> answer of WriteEEPromPollAck.
class CI2cPollTest : public CI2cBusyTest, public ::testing::WithParamInterface<std::pair<uint16_t, const char*>> {};

// The write itself is confirmed at once; the write cycle shows in the requests after it. Refusals
// are counted in attempts and not in time, so exactly three reads get 20 and the fourth succeeds.
TEST_F(CI2cBusyTest, AddressRefusedDuringTheWriteCycle) {
    ASSERT_EQ(HexBytes("00"), m_oProbe.Confirm(kWriteEeprom, HexBytes("A0 00  01  00 00 00 00  42")));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(HexBytes("20"), m_oProbe.Confirm(kReadEeprom, HexBytes("A0 00  01  00 00 00 00  01 00")));
    EXPECT_EQ(HexBytes("00 42"), m_oProbe.Confirm(kReadEeprom, HexBytes("A0 00  01  00 00 00 00  01 00")));
}

// The request is that of kWriteEeprom with a 16-bit polling value inserted after the slave
// address.
TEST_P(CI2cPollTest, AcknowledgePollingWaitsOutTheWriteCycle) {
    // The polling value goes low byte first. The casts are required, as a braced list does not
    // accept the narrowing from int.
    ByteVector aoRequest{0xA0, 0x00, static_cast<uint8_t>(GetParam().first & 0xFF),
                         static_cast<uint8_t>(GetParam().first >> 8)};
    const ByteVector aoRest = HexBytes("01  00 00 00 00  42");
    aoRequest.insert(aoRequest.end(), aoRest.begin(), aoRest.end());
    EXPECT_EQ(HexBytes(GetParam().second), m_oProbe.Confirm(kPollAck, aoRequest));
}

// The values lie on both sides of the 3 refusals: 3 polls are all refused and give 25, while the
// fourth of 4 is acknowledged. A value of 0 gives 00 as well, so it does not count as running out
// of polls. The pair has no name field, hence the lambda.
INSTANTIATE_TEST_SUITE_P(Polls, CI2cPollTest,
                         ::testing::Values(std::make_pair(uint16_t{0}, "00"), std::make_pair(uint16_t{3}, "25"),
                                           std::make_pair(uint16_t{4}, "00")),
                         [](const auto& oInfo) { return "Polls" + std::to_string(oInfo.param.first); });

// Bus conditions one request at a time: request code, data, answer.
struct SRawStep {
    // kRawSend data is the byte to send and a flag that asks for its acknowledge to be checked.
    uint16_t m_nCode;
    const char* m_sData;
    const char* m_sAnswer;
};
// The steps share one model, so the bus condition left by one request is what the next one meets.
struct SRawCase {
    const char* m_sName;
    std::vector<SRawStep> m_asSteps;
    const char* m_sWordZero;  // the byte at word 0 afterwards
};
// A missing acknowledge is reported only where the check flag is 01: A2 with flag 00 gives 00
// although no slave is there. In RandomRead the second start comes without a stop, and the pointer
// set to word 0 survives it, so A1 reads 5A and then the erased word 1. An FF answer of one byte
// is a refusal, whereas 00 FF is a successful read of FF. A stop without a start is accepted.
const SRawCase kRawCases[] = {
    {"WriteProgrammedAtStop",
     {{kRawStart, "", "00"},
      {kRawSend, "A0 01", "00"},
      {kRawSend, "00 01", "00"},
      {kRawSend, "5A 01", "00"},
      {kRawStop, "", "00"}},
     "5A"},
    {"RandomRead",
     {{kWriteEeprom, "A0 00  01  00 00 00 00  5A", "00"},
      {kRawStart, "", "00"},
      {kRawSend, "A0 01", "00"},
      {kRawSend, "00 01", "00"},
      {kRawGet, "00", "FF"},  // selected for writing, not reading
      {kRawStart, "", "00"},
      {kRawSend, "A1 01", "00"},
      {kRawGet, "00", "00 5A"},
      {kRawGet, "01", "00 FF"},
      {kRawStop, "", "00"}},
     "5A"},
    {"AbsentSlaveNackWhenChecked",
     {{kRawStart, "", "00"},
      {kRawSend, "A2 01", "20"},
      {kRawStart, "", "00"},
      {kRawSend, "A2 00", "00"},
      {kRawSend, "11 00", "00"},
      {kRawSend, "11 01", "20"},
      {kRawStop, "", "00"}},
     "FF"},
    {"NothingWithoutStart", {{kRawSend, "A0 01", "FF"}, {kRawGet, "00", "FF"}, {kRawStop, "", "00"}}, "FF"},
    {"BusResetDiscardsTheWrite",
     {{kRawStart, "", "00"},
      {kRawSend, "A0 01", "00"},
      {kRawSend, "00 01", "00"},
      {kRawSend, "77 01", "00"},
      {kReset, "", "00"},
      {kRawSend, "00 01", "FF"}},  // the START is gone
     "FF"},
};

class CI2cRawTest : public CI2cModelTest, public ::testing::WithParamInterface<SRawCase> {};

// The steps use EXPECT, so a wrong answer does not end the run; the message names the request,
// since the table line alone would not tell which step failed.
TEST_P(CI2cRawTest, StepByStep) {
    for (const SRawStep& sStep : GetParam().m_asSteps) {
        EXPECT_EQ(HexBytes(sStep.m_sAnswer), m_oProbe.Confirm(sStep.m_nCode, HexBytes(sStep.m_sData)))
            << "request 0x" << std::hex << sStep.m_nCode << " " << sStep.m_sData;
    }
    // The final read is a complete transfer of its own, so it also shows that the port still works
    // after the raw steps.
    ByteVector aoExpected = HexBytes("00");
    aoExpected.push_back(HexBytes(GetParam().m_sWordZero).at(0));
    EXPECT_EQ(aoExpected, m_oProbe.Confirm(kReadEeprom, HexBytes("A0 00  01  00 00 00 00  01 00")));
}

INSTANTIATE_TEST_SUITE_P(Raw, CI2cRawTest, ::testing::ValuesIn(kRawCases), kedtest::SCaseName());

// The rate is a 32-bit number in Hz, low byte first: A0 86 01 00 is 0x000186A0.
TEST_F(CI2cModelTest, BaudrateStoredInHzUntilARestart) {
    EXPECT_EQ(HexBytes("00 A0 86 01 00"), m_oProbe.Confirm(kGetBaudrate));               // 100000
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kSetBaudrate, HexBytes("80 1A 06 00")));  // 400000
    EXPECT_EQ(HexBytes("00 80 1A 06 00"), m_oProbe.Confirm(kGetBaudrate));
    EXPECT_EQ(HexBytes("FF"), m_oProbe.Confirm(kSetBaudrate, HexBytes("32 00 00 00")));  // 50 Hz
    // The refused 50 Hz must not have replaced the rate set before it.
    EXPECT_EQ(HexBytes("00 80 1A 06 00"), m_oProbe.Confirm(kGetBaudrate));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(0x010C));  // restart
    EXPECT_EQ(HexBytes("00 A0 86 01 00"), m_oProbe.Confirm(kGetBaudrate));
}

// The counterpart of the baudrate test: a restart resets the port settings but leaves the memory
// of the part alone.
TEST_F(CI2cModelTest, EepromContentOutlastsARestart) {
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kWriteEeprom, HexBytes("A0 00  01  00 00 00 00  42")));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(0x010C));
    EXPECT_EQ(HexBytes("00 42"), m_oProbe.Confirm(kReadEeprom, HexBytes("A0 00  01  00 00 00 00  01 00")));
}

// Parameters as a user could give them, and whether they describe a possible part.
struct SParamCase {
    const char* m_sName;
    uint32_t m_nSizeBytes;
    uint16_t m_nType;
    uint16_t m_nPageBytes;
    bool m_bValid;
};
// The size must fit the address bits of the type: 0x0308 has 8 offset bits and 3 more in the slave
// address, 11 together, which reaches 2048 bytes. A page size of 0 is accepted. Page 512 is
// refused although it is a power of two and smaller than the part; 3 is no power of two.
const SParamCase kParamCases[] = {
    {"Type8Size256", 256, 0x0008, 0, true},
    {"Type8Size512", 512, 0x0008, 0, false},  // beyond what one offset byte reaches
    {"Type308Size2048", 2048, 0x0308, 0, true},
    {"NotAPowerOfTwo", 300, 0x0010, 0, false},
    {"TwelveOffsetBits", 4096, 0x000C, 0, false},
    {"VariantBeyondBit10", 256, 0x0808, 0, false},
    {"PageOf512", 65536, 0x0010, 512, false},
    {"PageOf3", 65536, 0x0010, 3, false},
};

class CI2cParamTest : public ::testing::TestWithParam<SParamCase> {};

// Also ties the error text to the result: it stays empty for valid parameters and is filled for
// refused ones.
TEST_P(CI2cParamTest, CheckedBeforeUse) {
    SEepromParams s;
    s.m_nSizeBytes = GetParam().m_nSizeBytes;
    s.m_nType = GetParam().m_nType;
    s.m_nPageBytes = GetParam().m_nPageBytes;
    std::string sError;
    EXPECT_EQ(GetParam().m_bValid, kedsim::CompleteEepromParams(s, sError)) << sError;
    EXPECT_EQ(GetParam().m_bValid, sError.empty());
}

INSTANTIATE_TEST_SUITE_P(Params, CI2cParamTest, ::testing::ValuesIn(kParamCases), kedtest::SCaseName());

}  // namespace
