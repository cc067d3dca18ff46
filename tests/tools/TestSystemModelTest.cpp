// The simulated test-system units: I/O and power value rows, and the communication unit with its
// file transfer, configuration store and activation.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/CaseName.h"
#include "tests/support/TelegramBytes.h"
#include "tests/tools/ModelProbe.h"
#include "tools/gateway-sim/TestSystemComModel.h"
#include "tools/gateway-sim/TestSystemValueModel.h"

namespace {

using kedsim::ByteVector;
using kedsimtest::CModelProbe;
using kedtest::HexBytes;

// I/O (0x0B) and power (0x0C) units answer the same commands under their own codes.
class CTestSystemValueTest : public ::testing::TestWithParam<uint8_t> {
protected:
    // Puts the unit's code in the high byte, so command 0x11 becomes 0x0B11 for unit 11 and 0x0C11
    // for unit 12.
    uint16_t Code(const uint8_t nCmd) const { return static_cast<uint16_t>((GetParam() << 8) | nCmd); }
    // The 4 is the number of values in the row; each takes two bytes, which is why a full read
    // returns eight bytes after the result.
    kedsim::CTestSystemValueModel m_oModel{GetParam(), 0, 4};
    CModelProbe m_oProbe{m_oModel};
};

TEST_P(CTestSystemValueTest, RowReadsBackWhatWasSet) {
    EXPECT_EQ(HexBytes("00  00 00 00 00 00 00 00 00"), m_oProbe.Confirm(Code(0x11)));
    // Values travel low byte first, so 34 12 is 0x1234. Three values are given and the fourth
    // keeps its zero.
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(Code(0x10), HexBytes("01 00 FF FF 34 12")));
    EXPECT_EQ(HexBytes("00  01 00 FF FF 34 12 00 00"), m_oProbe.Confirm(Code(0x11)));
    // Count 0 changes nothing; a shorter row sets only its first values.
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(Code(0x10)));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(Code(0x10), HexBytes("07 00")));
    EXPECT_EQ(HexBytes("00  07 00 FF FF 34 12 00 00"), m_oProbe.Confirm(Code(0x11)));
}

TEST_P(CTestSystemValueTest, BadRowsChangeNothing) {
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(Code(0x10), HexBytes("01 00")));
    // The row is checked before it is stored: the complete value 02 00 in front of the stray byte
    // must not replace the 01 00 set above.
    EXPECT_EQ(HexBytes("FF"), m_oProbe.Confirm(Code(0x10), HexBytes("02 00 03")));                       // odd
    EXPECT_EQ(HexBytes("FF"), m_oProbe.Confirm(Code(0x10), HexBytes("02 00 03 00 04 00 05 00 06 00")));  // 5 of 4
    EXPECT_EQ(HexBytes("00  01 00 00 00 00 00 00 00"), m_oProbe.Confirm(Code(0x11)));
    // A restart clears the row, unlike the configuration store of the communication unit.
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(Code(0x0C)));  // restart
    EXPECT_EQ(HexBytes("00  00 00 00 00 00 00 00 00"), m_oProbe.Confirm(Code(0x11)));
}

INSTANTIATE_TEST_SUITE_P(Units, CTestSystemValueTest, ::testing::Values(11, 12),
                         [](const auto& oInfo) { return oInfo.param == 11 ? "Io" : "Pwr"; });

constexpr uint16_t kSetConfig = 0x0D05;
constexpr uint16_t kGetConfig = 0x0D06;
constexpr uint16_t kIsConfigAvailable = 0x0DD2;
constexpr uint16_t kSendFileFirst = 0x0DD3;
constexpr uint16_t kSendFileNext = 0x0DD4;
constexpr uint16_t kInstallConfig = 0x0DD5;

// The file "a.bin" holding the 9 bytes 123456789, whose CRC-32 is 0xCBF43926.
const char* const kCrc = "26 39 F4 CB";
// CRC and file size are 32-bit values, low byte first, followed by a name with its length in
// front: 05 and then "a.bin". File data may follow directly in the same block.
const char* const kFileHeader = "26 39 F4 CB  09 00 00 00  05 61 2E 62 69 6E";
const char* const kCfgName = "03 63 66 67";  // "cfg"

// Lets a telegram be put together from shared pieces such as the header and from literal bytes;
// the pieces are appended in order with nothing between them.
ByteVector Join(std::initializer_list<const char*> asHex) {
    ByteVector ao;
    for (const char* s : asHex) {
        const ByteVector aoPart = HexBytes(s);
        ao.insert(ao.end(), aoPart.begin(), aoPart.end());
    }
    return ao;
}

class CTestSystemComTest : public ::testing::Test {
protected:
    // The default argument lets the plain fixture be built without parameters, while a derived
    // fixture can pass its own store limits.
    explicit CTestSystemComTest(const kedsim::STestSystemParams& sParams = kedsim::STestSystemParams())
        : m_oModel(0, sParams) {}
    kedsim::CTestSystemComModel m_oModel;
    CModelProbe m_oProbe{m_oModel};
};

TEST(CFileCrcTest, KnownValues) {
    const std::string sText = "123456789";
    EXPECT_EQ(0xCBF43926u, kedsim::FileCrc32(reinterpret_cast<const uint8_t*>(sText.data()), sText.size()));
    // No bytes give CRC 0, and the null pointer is allowed with length 0. The empty-file test
    // relies on this value.
    EXPECT_EQ(0u, kedsim::FileCrc32(nullptr, 0));
}

// Walks through the full order: send the file, install it under a configuration name, then
// activate that name. Each stage is checked to have no effect on the next one, so a configuration
// can be available without being active.
TEST_F(CTestSystemComTest, TransferInstallAndActivate) {
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kGetConfig));
    // The request succeeds even for an unknown name; the second byte says not available and the
    // CRC is zero.
    EXPECT_EQ(HexBytes("00 00 00 00 00 00"), m_oProbe.Confirm(kIsConfigAvailable, HexBytes(kCfgName)));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kSendFileFirst, Join({kFileHeader, "31 32 33 34 35 36 37 38 39"})));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kInstallConfig, Join({kCrc, kCfgName, "05 61 2E 62 69 6E"})));
    EXPECT_EQ(Join({"00 01", kCrc}), m_oProbe.Confirm(kIsConfigAvailable, HexBytes(kCfgName)));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kGetConfig));  // installed, not active yet
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kSetConfig, HexBytes(kCfgName)));
    EXPECT_EQ(HexBytes("00 63 66 67"), m_oProbe.Confirm(kGetConfig));
    // Activating the configuration that is already active is answered with 23, not 00.
    EXPECT_EQ(HexBytes("23"), m_oProbe.Confirm(kSetConfig, HexBytes(kCfgName)));
    // The name is "none", which was not installed, hence 25.
    EXPECT_EQ(HexBytes("25"), m_oProbe.Confirm(kSetConfig, HexBytes("04 6E 6F 6E 65")));
    // Stored in the unit: a restart keeps it.
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(0x0D0C));
    EXPECT_EQ(Join({"00 01", kCrc}), m_oProbe.Confirm(kIsConfigAvailable, HexBytes(kCfgName)));
}

struct STransferCase {
    const char* m_sName;
    // Command and payload of each telegram, in sending order; at least one is needed because the
    // test reads the last one separately.
    std::vector<std::pair<uint16_t, ByteVector>> m_asBlocks;
    const char* m_sLastAnswer;  // every block before the last answers 0x21
    bool m_bStored;             // a.bin can be installed afterwards
};
// The file is complete once the announced 9 bytes are there, and only then is the CRC compared, so
// CrcMismatch gets 21 for its first block and 22 for its last. Ten bytes exceed the size and give
// FF. In NewFirstDropsTheOldTransfer the second first block starts again at 4 bytes, and 4 + 5 = 9
// completes it; had the old 4 been kept, the total would be 13.
const STransferCase kTransferCases[] = {
    {"ThreeBlocks",
     {{kSendFileFirst, Join({kFileHeader, "31 32 33 34"})},
      {kSendFileNext, HexBytes("35 36 37")},
      {kSendFileNext, HexBytes("38 39")}},
     "00",
     true},
    {"EmptyBlocksBetween",
     {{kSendFileFirst, HexBytes(kFileHeader)},
      {kSendFileNext, {}},
      {kSendFileNext, HexBytes("31 32 33 34 35 36 37 38 39")}},
     "00",
     true},
    {"CrcMismatch",
     {{kSendFileFirst, Join({"00 00 00 00  09 00 00 00  05 61 2E 62 69 6E  31 32 33 34"})},
      {kSendFileNext, HexBytes("35 36 37 38 39")}},
     "22",
     false},
    {"MoreThanAnnounced", {{kSendFileFirst, Join({kFileHeader, "31 32 33 34 35 36 37 38 39 30"})}}, "FF", false},
    {"StillShort", {{kSendFileFirst, Join({kFileHeader, "31 32 33"})}}, "21", false},
    {"NextWithoutFirst", {{kSendFileNext, HexBytes("31 32 33")}}, "FF", false},
    {"NoBaseName", {{kSendFileFirst, HexBytes("26 39 F4 CB  09 00 00 00  00  31")}}, "20", false},
    {"NameCutShort", {{kSendFileFirst, HexBytes("26 39 F4 CB  09 00 00 00  05 61 2E")}}, "FF", false},
    {"NewFirstDropsTheOldTransfer",
     {{kSendFileFirst, Join({kFileHeader, "31 32 33 34"})},
      {kSendFileFirst, Join({kFileHeader, "31 32 33 34"})},
      {kSendFileNext, HexBytes("35 36 37 38 39")}},
     "00",
     true},
};

class CTestSystemTransferTest : public CTestSystemComTest, public ::testing::WithParamInterface<STransferCase> {};

TEST_P(CTestSystemTransferTest, MoreDataUntilTheSizeThenTheCrc) {
    const auto& asBlocks = GetParam().m_asBlocks;
    // Stops before the last block, whose answer differs from case to case.
    for (size_t i = 0; i + 1 < asBlocks.size(); ++i)
        EXPECT_EQ(HexBytes("21"), m_oProbe.Confirm(asBlocks[i].first, asBlocks[i].second)) << "block " << i;
    EXPECT_EQ(HexBytes(GetParam().m_sLastAnswer), m_oProbe.Confirm(asBlocks.back().first, asBlocks.back().second));
    // The install request doubles as a check of what was stored: 20 means that no file of that
    // name exists. After CrcMismatch this shows that the rejected data was not kept, since a
    // stored file with another CRC would give 22.
    EXPECT_EQ(HexBytes(GetParam().m_bStored ? "00" : "20"),
              m_oProbe.Confirm(kInstallConfig, Join({kCrc, kCfgName, "05 61 2E 62 69 6E"})));
}

INSTANTIATE_TEST_SUITE_P(Blocks, CTestSystemTransferTest, ::testing::ValuesIn(kTransferCases), kedtest::SCaseName());

// With size 0 the transfer is complete at once, so the first block gets 00 instead of 21. The CRC
// of no bytes is 0, which matches the header.
TEST_F(CTestSystemComTest, EmptyFileArrivesWithItsFirstBlock) {
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kSendFileFirst, HexBytes("00 00 00 00  00 00 00 00  01 65")));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kInstallConfig, HexBytes("00 00 00 00  01 45  01 65")));
}

TEST_F(CTestSystemComTest, InstallNeedsTheFileWithThatCrc) {
    // Asserted, because the answers below only tell the causes apart if the file is really there.
    ASSERT_EQ(HexBytes("00"), m_oProbe.Confirm(kSendFileFirst, Join({kFileHeader, "31 32 33 34 35 36 37 38 39"})));
    // The file exists but the first CRC byte is 27 instead of 26, giving 22.
    EXPECT_EQ(HexBytes("22"), m_oProbe.Confirm(kInstallConfig, Join({"27 39 F4 CB", kCfgName, "05 61 2E 62 69 6E"})));
    // This asks for "b.bin", which was not sent, giving 20.
    EXPECT_EQ(HexBytes("20"), m_oProbe.Confirm(kInstallConfig, Join({kCrc, kCfgName, "05 62 2E 62 69 6E"})));
    // The name announces 5 characters but only 2 follow, so the request is malformed and gets FF.
    EXPECT_EQ(HexBytes("FF"), m_oProbe.Confirm(kInstallConfig, Join({kCrc, kCfgName, "05 61 2E"})));
    // None of the three failed requests may leave an entry under the configuration name.
    EXPECT_EQ(HexBytes("00 00 00 00 00 00"), m_oProbe.Confirm(kIsConfigAvailable, HexBytes(kCfgName)));
}

class CTestSystemSmallStoreTest : public CTestSystemComTest {
protected:
    // The second value, 12, is the store size in bytes that the test below works against.
    CTestSystemSmallStoreTest() : CTestSystemComTest(kedsim::STestSystemParams{16, 12}) {}
};

TEST_F(CTestSystemSmallStoreTest, FileThatDoesNotFitIsRefusedAtItsFirstBlock) {
    // 9 bytes fit a store of 12; a second file of 9 does not, a replacement of the first does.
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kSendFileFirst, Join({kFileHeader, "31 32 33 34 35 36 37 38 39"})));
    // The announced size counts, not the data so far: 9 + 9 = 18 exceeds 12, although this block
    // brings a single byte.
    EXPECT_EQ(HexBytes("20"), m_oProbe.Confirm(kSendFileFirst, HexBytes("26 39 F4 CB  09 00 00 00  01 62  31")));
    // The old "a.bin" is not counted against its own replacement, so 9 bytes fit and the unit asks
    // for more.
    EXPECT_EQ(HexBytes("21"), m_oProbe.Confirm(kSendFileFirst, Join({kFileHeader, "31"})));
    // The largest 32-bit size must not slip through by overflow: 9 + 0xFFFFFFFF would wrap to 8 in
    // 32 bits and seem to fit.
    EXPECT_EQ(HexBytes("20"), m_oProbe.Confirm(kSendFileFirst, HexBytes("00 00 00 00  FF FF FF FF  01 63")));
}

}  // namespace
