// The simulated SPI port and its 25-series serial flash, in full duplex and in sequences.
#include "tools/gateway-sim/SpiModel.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/CaseName.h"
#include "tests/support/TelegramBytes.h"
#include "tests/tools/ModelProbe.h"

namespace {

using kedsim::ByteVector;
using kedsimtest::CModelProbe;
using kedtest::HexBytes;

// Sends hex-coded requests to a simulated SPI port through a probe and compares the whole
// confirmation, whose first byte is the result code. Single data requests each act as one
// chip-select frame on the flash, while sequence requests pack several steps into one telegram. A
// fresh model is built for each test, so flash content, write enable and port settings carry over
// between requests of one test but not between tests. Many expectations therefore depend on the
// requests before them.
constexpr uint16_t kDataReq = 0x0303;
constexpr uint16_t kSetGlobals = 0x0307;
constexpr uint16_t kGetGlobals = 0x0308;
constexpr uint16_t kSequence = 0x0314;

// A flash of 64 KiB (identification EF 40 10).
class CSpiModelTest : public ::testing::Test {
protected:
    kedsim::CSpiModel m_oModel{0, kedsim::SSpiFlashParams()};
    // Declared after the model because members are initialised in declaration order and the probe
    // is built from the model.
    CModelProbe m_oProbe{m_oModel};
};

// Chip-select frames one after the other: sent bytes, answered bytes.
struct SFrameCase {
    // The answer column leaves out the leading result byte, which the test body adds.
    const char* m_sName;
    std::vector<std::pair<const char*, const char*>> m_asFrames;
};
// The frames of a case build on each other. Programming can only clear bits, so F0 followed by 0F
// at one address leaves F0 & 0F = 00. Four bytes programmed from 0x00FE fill 0x00FE and 0x00FF,
// then wrap to 0x0000 and 0x0001 of the same 256-byte page. An erase at 0x1FFF also clears 0x1000,
// as both lie in one 4 KiB sector. A program uses up the write enable, so status reads 02 before
// it and 00 after it.
const SFrameCase kFrameCases[] = {
    {"Identification", {{"9F 00 00 00", "FF EF 40 10"}, {"9F 00", "FF EF"}}},
    {"ErasedReadsFF", {{"03 00 12 34 00 00", "FF FF FF FF FF FF"}}},
    {"ProgramNeedsWriteEnable",
     {{"02 00 01 00 AA BB", "FF FF FF FF FF FF"},
      {"03 00 01 00 00 00", "FF FF FF FF FF FF"},
      {"06", "FF"},
      {"05 00 00", "FF 02 02"},
      {"02 00 01 00 AA BB", "FF FF FF FF FF FF"},
      {"05 00", "FF 00"},
      {"03 00 01 00 00 00 00", "FF FF FF FF AA BB FF"},
      {"0B 00 01 00 00 00 00", "FF FF FF FF FF AA BB"}}},
    {"ProgrammingOnlyClearsBits",
     {{"06", "FF"},
      {"02 00 00 10 F0", "FF FF FF FF FF"},
      {"06", "FF"},
      {"02 00 00 10 0F", "FF FF FF FF FF"},
      {"03 00 00 10 00", "FF FF FF FF 00"}}},
    {"ProgramWrapsWithinThePage",
     {{"06", "FF"},
      {"02 00 00 FE 01 02 03 04", "FF FF FF FF FF FF FF FF"},
      {"03 00 00 FE 00 00 00 00", "FF FF FF FF 01 02 FF FF"},
      {"03 00 00 00 00 00", "FF FF FF FF 03 04"}}},
    {"SectorEraseNeedsWriteEnable",
     {{"06", "FF"},
      {"02 00 10 00 55", "FF FF FF FF FF"},
      {"20 00 10 00", "FF FF FF FF"},
      {"03 00 10 00 00", "FF FF FF FF 55"},
      {"06", "FF"},
      {"20 00 1F FF", "FF FF FF FF"},
      {"03 00 10 00 00", "FF FF FF FF FF"}}},
    {"ChipErase",
     {{"06", "FF"},
      {"02 00 80 00 12", "FF FF FF FF FF"},
      {"06", "FF"},
      {"C7", "FF"},
      {"03 00 80 00 00", "FF FF FF FF FF"}}},
    {"AddressWrapsAtTheEnd",
     {{"06", "FF"}, {"02 00 00 00 66", "FF FF FF FF FF"}, {"03 00 FF FF 00 00", "FF FF FF FF FF 66"}}},
    {"UnknownCommandAnswersFF", {{"AB 00 00", "FF FF FF"}}},
};

class CSpiFrameTest : public CSpiModelTest, public ::testing::WithParamInterface<SFrameCase> {};

TEST_P(CSpiFrameTest, FullDuplexFrames) {
    for (const auto& sFrame : GetParam().m_asFrames) {
        // A refused flash command is still a successful transfer: the port answers 00 and the
        // flash just keeps its content.
        ByteVector aoExpected{0x00};
        const ByteVector aoAnswer = HexBytes(sFrame.second);
        aoExpected.insert(aoExpected.end(), aoAnswer.begin(), aoAnswer.end());
        EXPECT_EQ(kedtest::ToHex(aoExpected), kedtest::ToHex(m_oProbe.Confirm(kDataReq, HexBytes(sFrame.first))))
            << "frame " << sFrame.first;
    }
}

INSTANTIATE_TEST_SUITE_P(Flash, CSpiFrameTest, ::testing::ValuesIn(kFrameCases), kedtest::SCaseName());

struct SSequenceCase {
    const char* m_sName;
    // Steps follow each other without a separator. 01 is a transfer with a 16-bit length, low byte
    // first; 02 has a write length and a read length and returns only the bytes read; 03 polls
    // with a command, mask, wanted value and 16-bit limit.
    const char* m_sSequence;
    const char* m_sAnswer;  // result byte and result bytes
};
// In PollUntilReady the status is 02 and the mask 01, so 02 & 01 = 00 matches at once; the poll
// adds no result byte. PollTimesOut waits for bit 02 without a write enable, so it ends with 31.
const SSequenceCase kSequenceCases[] = {
    {"Transfer", "01 04 00 9F 00 00 00", "00 FF EF 40 10"},
    {"WriteThenRead", "02 01 00 02 00 9F", "00 EF 40"},
    {"ProgramAndReadBack", "01 01 00 06  01 06 00 02 00 10 00 AB CD  02 04 00 02 00 03 00 10 00",
     "00 FF FF FF FF FF FF FF AB CD"},
    {"PollUntilReady", "01 01 00 06  03 05 01 00 05 00  02 02 00 01 00 05 00", "00 FF 02"},
    {"PollTimesOut", "03 05 02 02 03 00", "31"},
    {"UnknownOpCode", "01 01 00 06  07", "30"},
    {"TransferCutShort", "01 05 00 9F", "20"},
    {"PollCutShort", "03 05 02", "20"},
    {"Empty", "", "00"},
};

class CSpiSequenceTest : public CSpiModelTest, public ::testing::WithParamInterface<SSequenceCase> {};

TEST_P(CSpiSequenceTest, StepsAndResultBytes) {
    EXPECT_EQ(kedtest::ToHex(HexBytes(GetParam().m_sAnswer)),
              kedtest::ToHex(m_oProbe.Confirm(kSequence, HexBytes(GetParam().m_sSequence))));
}

INSTANTIATE_TEST_SUITE_P(Sequences, CSpiSequenceTest, ::testing::ValuesIn(kSequenceCases), kedtest::SCaseName());

TEST_F(CSpiModelTest, BadSequenceTouchesNothing) {
    // Write enable, then an unknown op code: checked as a whole, the enable never ran.
    EXPECT_EQ(HexBytes("30"), m_oProbe.Confirm(kSequence, HexBytes("01 01 00 06  07")));
    // Status 00 proves that the valid first step was not carried out either.
    EXPECT_EQ(HexBytes("00 FF 00"), m_oProbe.Confirm(kDataReq, HexBytes("05 00")));
    // A poll that times out keeps what the steps before it did.
    EXPECT_EQ(HexBytes("31"), m_oProbe.Confirm(kSequence, HexBytes("01 01 00 06  03 05 02 00 02 00")));
    // The poll wanted bit 02 clear while the enable had set it, so it could not succeed; the bit
    // is still set here.
    EXPECT_EQ(HexBytes("00 FF 02"), m_oProbe.Confirm(kDataReq, HexBytes("05 00")));
}

TEST_F(CSpiModelTest, GlobalsReadBackUntilARestart) {
    // The clock comes first, low byte first: 40 42 0F 00 is 0x000F4240, or 1000000 Hz.
    EXPECT_EQ(HexBytes("00 40 42 0F 00 00 00 00"), m_oProbe.Confirm(kGetGlobals));                // 1 MHz
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kSetGlobals, HexBytes("80 84 1E 00  33 35 03")));  // 2 MHz
    EXPECT_EQ(HexBytes("00 80 84 1E 00 33 35 03"), m_oProbe.Confirm(kGetGlobals));
    EXPECT_EQ(HexBytes("FF"), m_oProbe.Confirm(kSetGlobals, HexBytes("80 84 1E 00  33 35 04")));  // mode 4
    EXPECT_EQ(HexBytes("FF"), m_oProbe.Confirm(kSetGlobals, HexBytes("00 00 00 00  33 35 00")));  // 0 Hz
    // One byte short of the seven expected, which gives 20 rather than the FF of a bad value.
    EXPECT_EQ(HexBytes("20"), m_oProbe.Confirm(kSetGlobals, HexBytes("80 84 1E 00  33")));
    // None of the three refused requests may leave a partial change behind.
    EXPECT_EQ(HexBytes("00 80 84 1E 00 33 35 03"), m_oProbe.Confirm(kGetGlobals));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(0x030C));
    EXPECT_EQ(HexBytes("00 40 42 0F 00 00 00 00"), m_oProbe.Confirm(kGetGlobals));
}

// The restart resets port settings, but the flash keeps its bytes like the real non-volatile part.
TEST_F(CSpiModelTest, FlashContentOutlastsARestart) {
    EXPECT_EQ(0x00, m_oProbe.Confirm(kDataReq, HexBytes("06")).at(0));
    EXPECT_EQ(0x00, m_oProbe.Confirm(kDataReq, HexBytes("02 00 00 00 42")).at(0));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(0x030C));
    EXPECT_EQ(HexBytes("00 FF FF FF FF 42"), m_oProbe.Confirm(kDataReq, HexBytes("03 00 00 00 00")));
}

TEST(CSpiFlashParamTest, SizeIsAPowerOfTwoFrom4KiBTo16MiB) {
    std::string sError;
    for (const uint32_t nSize : {4096u, 65536u, 16777216u})
        EXPECT_TRUE(kedsim::CheckSpiFlashParams(kedsim::SSpiFlashParams{nSize}, sError)) << nSize;
    // Each value breaks the rule differently: zero, a power of two below 4 KiB, one less than a
    // power of two, and 32 MiB, which is more than the three address bytes can reach.
    for (const uint32_t nSize : {0u, 2048u, 65535u, 33554432u})
        EXPECT_FALSE(kedsim::CheckSpiFlashParams(kedsim::SSpiFlashParams{nSize}, sError)) << nSize;
}

}  // namespace
