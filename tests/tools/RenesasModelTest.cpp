// The simulated Renesas target: boot mode, ID check, page flash with erase, verify and version.
#include "tools/gateway-sim/RenesasModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/CaseName.h"
#include "tests/support/TelegramBytes.h"
#include "tests/tools/ModelProbe.h"

namespace {

using kedsim::ByteVector;
using kedsimtest::CModelProbe;
using kedtest::HexBytes;

// Request codes; page and block numbers in their data are 16 bits, low byte first.
constexpr uint16_t kInit = 0x0920;
constexpr uint16_t kCheckId = 0x0921;
constexpr uint16_t kSetBaudrate = 0x0922;
constexpr uint16_t kReadPage = 0x0923;
constexpr uint16_t kEraseAll = 0x0924;
constexpr uint16_t kWritePage = 0x0925;
constexpr uint16_t kGetVersion = 0x0926;
constexpr uint16_t kComplete = 0x0927;
constexpr uint16_t kVerifyCheck = 0x0928;
constexpr uint16_t kBlockErase = 0x0929;

// Must stay equal to m_anId in Params(), or Unlock fails.
const char* const kId = "01 02 03 04 05 06 07";

// Sets nothing but the ID; the gate table and the block tests depend on the default flash layout.
kedsim::SRenesasParams Params() {
    kedsim::SRenesasParams s;
    s.m_anId = {{1, 2, 3, 4, 5, 6, 7}};
    return s;  // 256 pages in 16 blocks of 16 pages
}

// Page address and 256 data bytes: 00 01 02 ... FF.
ByteVector WritePageRequest(const uint16_t nPage) {
    // The page number takes two bytes, so data byte n stands at index n + 2 of the request.
    ByteVector ao{static_cast<uint8_t>(nPage & 0xFF), static_cast<uint8_t>(nPage >> 8)};
    for (int i = 0; i < 256; ++i)
        ao.push_back(static_cast<uint8_t>(i));
    return ao;
}

// Result byte 0, then the fields.
ByteVector Confirmed(const ByteVector& aoFields) {
    // The vector starts as all zeros and the copy begins at index 1, which leaves the result byte
    // 0 in front.
    ByteVector ao(1 + aoFields.size(), 0x00);
    std::copy(aoFields.begin(), aoFields.end(), ao.begin() + 1);
    return ao;
}

class CRenesasModelTest : public ::testing::Test {
protected:
    // The order matters: before kInit the ID check itself is answered with 20. A failed ASSERT
    // leaves this helper, not the test that called it.
    void Unlock() {
        ASSERT_EQ(HexBytes("00"), m_oProbe.Confirm(kInit));
        ASSERT_EQ(HexBytes("00"), m_oProbe.Confirm(kCheckId, HexBytes(kId)));
    }
    kedsim::CRenesasModel m_oModel{0, Params()};
    CModelProbe m_oProbe{m_oModel};
};

// Which commands a target in each state refuses, and with what.
struct SGateCase {
    // One command sent after an optional init and an optional ID check, with its expected answer.
    const char* m_sName;
    bool m_bInit;
    const char* m_sCheckId;  // null: no ID check
    uint16_t m_nCode;
    const char* m_sData;
    const char* m_sAnswer;
};
// 20 means the target is not in boot mode, 21 that the ID has not been accepted, 22 a block
// outside the flash, FF a bad parameter. Numbers start at 0, so page 00 01 (256) and block 10 00
// (16) are the first ones outside. Version and baudrate need the init but no ID. In WrongId the
// right ID is accepted after a wrong one, so a failed check can be repeated.
const SGateCase kGateCases[] = {
    {"ReadBeforeInitTimesOut", false, nullptr, kReadPage, "00 00", "20"},
    {"VersionBeforeInitTimesOut", false, nullptr, kGetVersion, "", "20"},
    {"CheckIdBeforeInitTimesOut", false, nullptr, kCheckId, kId, "20"},
    {"ReadWithoutIdCheck", true, nullptr, kReadPage, "00 00", "21"},
    {"EraseWithoutIdCheck", true, nullptr, kEraseAll, "", "21"},
    {"VerifyWithoutIdCheck", true, nullptr, kVerifyCheck, "00 00 00 00", "21"},
    {"WrongId", true, "01 02 03 04 05 06 00", kCheckId, kId, "00"},
    {"ReadAfterAWrongId", true, "01 02 03 04 05 06 00", kReadPage, "00 00", "21"},
    {"ShortId", true, nullptr, kCheckId, "01 02 03", "FF"},
    {"VersionWithoutIdCheck", true, nullptr, kGetVersion, "", "00 56 45 52 2E 32 2E 30 31"},  // VER.2.01
    {"BaudrateIndex4", true, nullptr, kSetBaudrate, "04", "00"},
    {"BaudrateIndex5", true, nullptr, kSetBaudrate, "05", "FF"},
    {"PageBeyondTheFlash", true, kId, kReadPage, "00 01", "FF"},
    {"BlockBeyondTheFlash", true, kId, kBlockErase, "10 00", "22"},
    {"WriteOfAShortPage", true, kId, kWritePage, "00 00 11 22", "FF"},
    {"VerifyEndBeforeStart", true, kId, kVerifyCheck, "02 00 01 00", "FF"},
    {"VerifyBeyondTheFlash", true, kId, kVerifyCheck, "00 00 00 01", "FF"},
};

class CRenesasGateTest : public CRenesasModelTest, public ::testing::WithParamInterface<SGateCase> {};

// Brings the target into the state of the case, then sends the command under test.
TEST_P(CRenesasGateTest, Answers) {
    const SGateCase& sCase = GetParam();
    if (sCase.m_bInit) {
        ASSERT_EQ(HexBytes("00"), m_oProbe.Confirm(kInit));
    }
    if (sCase.m_sCheckId != nullptr) {
        // The setup step has its own expected answer: a wrong ID must be refused with 21 here,
        // before the case goes on.
        const bool bRight = HexBytes(sCase.m_sCheckId) == HexBytes(kId);
        ASSERT_EQ(HexBytes(bRight ? "00" : "21"), m_oProbe.Confirm(kCheckId, HexBytes(sCase.m_sCheckId)));
    }
    EXPECT_EQ(HexBytes(sCase.m_sAnswer), m_oProbe.Confirm(sCase.m_nCode, HexBytes(sCase.m_sData)));
}

INSTANTIATE_TEST_SUITE_P(States, CRenesasGateTest, ::testing::ValuesIn(kGateCases), kedtest::SCaseName());

TEST_F(CRenesasModelTest, PageNeedsErasingBeforeItIsWrittenAgain) {
    Unlock();
    EXPECT_EQ(Confirmed(ByteVector(256, 0xFF)), m_oProbe.Confirm(kReadPage, HexBytes("03 00")));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kWritePage, WritePageRequest(3)));
    const ByteVector aoWritten = m_oProbe.Confirm(kReadPage, HexBytes("03 00"));
    const ByteVector aoPage = WritePageRequest(3);
    // Skips the two page number bytes of the request to get the data alone.
    EXPECT_EQ(Confirmed(ByteVector(aoPage.begin() + 2, aoPage.end())), aoWritten);
    // Not erased: refused, the page stays.
    ByteVector aoOther = WritePageRequest(3);
    // Data byte 0 is 00 already, so the pages differ in data byte 1 alone, 01 becoming 00. That
    // change merely clears a bit and is still refused with 23: the page has to be erased first,
    // whatever the new data is.
    aoOther[2] = 0x00;
    aoOther[3] = 0x00;
    EXPECT_EQ(HexBytes("23"), m_oProbe.Confirm(kWritePage, aoOther));
    EXPECT_EQ(aoWritten, m_oProbe.Confirm(kReadPage, HexBytes("03 00")));
    // Block 0 holds pages 0 to 15.
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kBlockErase, HexBytes("00 00")));
    EXPECT_EQ(Confirmed(ByteVector(256, 0xFF)), m_oProbe.Confirm(kReadPage, HexBytes("03 00")));
    // The very request that was refused above now succeeds.
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kWritePage, aoOther));
}

// Pages 15 and 16 lie on either side of the border between blocks 0 and 1, so an erase that is off
// by one page shows up.
TEST_F(CRenesasModelTest, BlockEraseLeavesTheOtherBlocks) {
    Unlock();
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kWritePage, WritePageRequest(15)));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kWritePage, WritePageRequest(16)));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kBlockErase, HexBytes("01 00")));  // pages 16 to 31
    // Index 2 is data byte 1, behind the result byte. It was written as 01 and would read FF if
    // erased; page 15 has kept it.
    EXPECT_EQ(0x01, m_oProbe.Confirm(kReadPage, HexBytes("0F 00")).at(2));
    EXPECT_EQ(0xFF, m_oProbe.Confirm(kReadPage, HexBytes("10 00")).at(2));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kEraseAll));
    EXPECT_EQ(0xFF, m_oProbe.Confirm(kReadPage, HexBytes("0F 00")).at(2));
}

// The request holds the first and the last page, both included, so 5 to 5 sums one page. The sum
// comes back low byte first.
TEST_F(CRenesasModelTest, CheckValueIsTheSumOfTheBytes) {
    Unlock();
    // Erased: 256 x 0xFF = 0xFF00 per page; two pages 0x1FE00, of which 16 bits: 0xFE00.
    EXPECT_EQ(HexBytes("00 00 FF"), m_oProbe.Confirm(kVerifyCheck, HexBytes("05 00 05 00")));
    EXPECT_EQ(HexBytes("00 00 FE"), m_oProbe.Confirm(kVerifyCheck, HexBytes("05 00 06 00")));
    // 0 + 1 + ... + 255 = 0x7F80.
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kWritePage, WritePageRequest(5)));
    EXPECT_EQ(HexBytes("00 80 7F"), m_oProbe.Confirm(kVerifyCheck, HexBytes("05 00 05 00")));
    // The written page 5 and the erased page 6: 0x7F80 + 0xFF00 = 0x17E80, of which 16 bits
    // remain: 0x7E80.
    EXPECT_EQ(HexBytes("00 80 7E"), m_oProbe.Confirm(kVerifyCheck, HexBytes("05 00 06 00")));
}

// Leaving boot mode also drops the accepted ID, so the test unlocks again before it reads.
TEST_F(CRenesasModelTest, CompleteEndsBootModeAndFlashStays) {
    Unlock();
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kWritePage, WritePageRequest(0)));
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(kComplete));
    EXPECT_EQ(HexBytes("20"), m_oProbe.Confirm(kReadPage, HexBytes("00 00")));
    Unlock();
    // Index 8 is data byte 7, written as 07 before boot mode ended.
    EXPECT_EQ(0x07, m_oProbe.Confirm(kReadPage, HexBytes("00 00")).at(8));
    // A gateway restart ends boot mode too.
    EXPECT_EQ(HexBytes("00"), m_oProbe.Confirm(0x090C));
    EXPECT_EQ(HexBytes("20"), m_oProbe.Confirm(kReadPage, HexBytes("00 00")));
}

// Starts from the default parameters, which must be valid, and puts each bad value right before
// trying the next, so a refusal comes from the value just set.
TEST(CRenesasParamTest, PagesAreWholeBlocks) {
    std::string sError;
    kedsim::SRenesasParams s;
    EXPECT_TRUE(kedsim::CheckRenesasParams(s, sError));
    s.m_nBlockPages = 24;  // 256 pages are not a whole number of 24-page blocks
    EXPECT_FALSE(kedsim::CheckRenesasParams(s, sError));
    s.m_nBlockPages = 16;
    // One page more than a 16-bit page number can name, and not a whole number of 16-page blocks
    // either.
    s.m_nPages = 65537;
    EXPECT_FALSE(kedsim::CheckRenesasParams(s, sError));
    s.m_nPages = 256;
    // A version text of 65 characters is refused, with the page numbers valid again.
    s.m_sVersion = std::string(65, 'x');
    EXPECT_FALSE(kedsim::CheckRenesasParams(s, sError));
}

}  // namespace
