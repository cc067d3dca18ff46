// What flash works out before it touches a target: whether the image fits (the first image byte
// outside, not the first address outside), which blocks are erased in each mode, what is written
// when units are unchanged, and how the comparison reads a target (one read per window, the first
// difference with its page). Expected values are worked out by hand from the geometries below.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/CliFlashPlan.h"
#include "cli/CliFlashTarget.h"
#include "cli/CliFlashVerify.h"
#include "tests/support/CaseName.h"
#include "tests/support/MemoryStream.h"

namespace kedclitest {
namespace {

using kedcli::CheckFit;
using kedcli::EEraseMode;
using kedcli::EUnit;
using kedcli::SAddressRange;
using kedcli::SFit;
using kedcli::SFlashPlan;
using kedcli::SImageRange;
using kedcli::STargetGeometry;

// An aWire-like target: 256 KiB in blocks of 4 KiB, pages of 512 bytes, no whole-flash erase.
STargetGeometry AWire() {
    STargetGeometry s;
    s.m_sFamily = "awire";
    s.m_sName = "AT32UC3B0256";
    s.m_nFlashBytes = 0x40000;
    s.m_nAddressLimit = 0x10000000;
    s.m_nBlockBytes = 0x1000;
    s.m_nPageBytes = 512;
    return s;
}

// A Renesas-like target: no size told, a whole-flash erase, no blocks unless given.
STargetGeometry Renesas(const uint64_t nBlockBytes = 0) {
    STargetGeometry s;
    s.m_sFamily = "renesas";
    s.m_nAddressLimit = 0x1000000;
    s.m_sLimitText = "address 0xffffff, the last page a Renesas target has";
    s.m_nBlockBytes = nBlockBytes;
    s.m_bChipErase = true;
    return s;
}

STargetGeometry RenesasThatRefused() {
    STargetGeometry s = Renesas();
    s.m_nFlashBytes = 0x10000;
    s.m_bSizeFromAnswer = true;
    s.m_sRefusal = "the target refuses a read of page 0x100";
    return s;
}

// ---- the range check ----------------------------------------------------------------------

struct SFitCase {
    const char* m_sName;
    STargetGeometry m_sGeometry;
    std::vector<SAddressRange> m_asImage;
    bool m_bFits;
    uint64_t m_nFirstOutside;
    int m_nStatus;
    std::string m_sMessage;  // a part of the message
};

class CFitTest : public ::testing::TestWithParam<SFitCase> {};

TEST_P(CFitTest, NamesTheFirstImageByteOutside) {
    const SFitCase& sCase = GetParam();
    const SFit sFit = CheckFit("'fw.hex'", sCase.m_asImage, sCase.m_sGeometry);
    EXPECT_EQ(sCase.m_bFits, sFit.m_bFits);
    if (!sCase.m_bFits) {
        EXPECT_EQ(sCase.m_nFirstOutside, sFit.m_nFirstOutside);
        EXPECT_EQ(sCase.m_nStatus, sFit.m_nStatus);
        EXPECT_NE(std::string::npos, sFit.m_sMessage.find(sCase.m_sMessage)) << sFit.m_sMessage;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, CFitTest,
    ::testing::Values(
        SFitCase{"EndsAtTheFlashsEnd", AWire(), {{0x3FF00, 0x40000}}, true, 0, 0, ""},
        SFitCase{"CrossesTheFlashsEnd",
                 AWire(),
                 {{0x3FF00, 0x40100}},
                 false,
                 0x40000,
                 1,
                 "'fw.hex' does not fit: 0x00040000 lies outside the target's flash 0x00000000-0x0003ffff "
                 "(AT32UC3B0256)"},
        // The gap after the first range is no part of the image.
        SFitCase{"SparseImageBeyondTheFlash",
                 AWire(),
                 {{0x100, 0x200}, {0x50000, 0x50010}},
                 false,
                 0x50000,
                 1,
                 "0x00050000 lies outside"},
        SFitCase{"TargetRefusedARead",
                 RenesasThatRefused(),
                 {{0xFFF0, 0x10010}},
                 false,
                 0x10000,
                 3,
                 "0x00010000 lies outside the target's flash 0x00000000-0x0000ffff; the target refuses a read"},
        SFitCase{"BeyondWhatTheFamilyAddresses",
                 Renesas(),
                 {{0xFFFF00, 0x1000100}},
                 false,
                 0x1000000,
                 1,
                 "lies beyond address 0xffffff, the last page a Renesas target has"}),
    kedtest::SCaseName());

// ---- the plan -------------------------------------------------------------------------------

// Image ranges over a buffer of zero bytes (the plan looks at addresses only).
class CImage {
public:
    explicit CImage(const std::vector<SAddressRange>& asRanges) {
        for (const SAddressRange& s : asRanges) {
            m_aanBytes.emplace_back(s.m_nEnd - s.m_nStart, 0);
            m_asRanges.push_back({s.m_nStart, s.m_nEnd, m_aanBytes.back().data()});
        }
    }
    const std::vector<SImageRange>& Ranges() const { return m_asRanges; }

private:
    std::vector<std::vector<uint8_t>> m_aanBytes;
    std::vector<SImageRange> m_asRanges;
};

struct SPlanCase {
    const char* m_sName;
    STargetGeometry m_sGeometry;
    EEraseMode m_eMode;
    std::vector<SAddressRange> m_asImage;
    std::vector<uint64_t> m_anUnchanged;  // numbers of the units found unchanged
    int m_nStatus;                        // -1: planned
    EUnit m_eUnit;
    bool m_bEraseChip;
    std::vector<uint64_t> m_anEraseBlocks;
    uint64_t m_nWriteBytes;
    std::size_t m_nUnits;
};

class CPlanTest : public ::testing::TestWithParam<SPlanCase> {
protected:
    kedtest::CMemoryStream m_oOut;
    kedtest::CMemoryStream m_oErr;
    kedcli::SInvocation m_sInvocation;
};

TEST_P(CPlanTest, ErasesAndWritesWhatTheModeAndTheTargetSay) {
    const SPlanCase& sCase = GetParam();
    const CImage oImage(sCase.m_asImage);
    const kedcli::SRunContext sContext{m_sInvocation, m_oOut.File(), m_oErr.File(), false};
    SFlashPlan sPlan;
    ASSERT_EQ(sCase.m_nStatus, kedcli::PlanUnits(sContext, sCase.m_sGeometry, sCase.m_eMode, oImage.Ranges(), sPlan))
        << m_oErr.Text();
    if (sCase.m_nStatus >= 0) {
        EXPECT_NE("", m_oErr.Text());
        return;
    }
    for (kedcli::SFlashUnit& sUnit : sPlan.m_asUnits) {
        for (const uint64_t n : sCase.m_anUnchanged) {
            sUnit.m_bUnchanged = sUnit.m_bUnchanged || sUnit.m_nNumber == n;
        }
    }
    kedcli::FinishPlan(sCase.m_sGeometry, oImage.Ranges(), sPlan);
    EXPECT_EQ(sCase.m_eUnit, sPlan.m_eUnit);
    EXPECT_EQ(sCase.m_bEraseChip, sPlan.m_bEraseChip);
    EXPECT_EQ(sCase.m_anEraseBlocks, sPlan.m_anEraseBlocks);
    EXPECT_EQ(sCase.m_nWriteBytes, sPlan.m_nWriteBytes);
    EXPECT_EQ(sCase.m_nUnits, sPlan.m_asUnits.size());
    EXPECT_EQ(sCase.m_anUnchanged.size(), sPlan.m_nSkipped);
}

const SPlanCase kPlanCases[] = {
    // 0x1F00-0x20FF touches blocks 1 and 2 of 4 KiB.
    {"TouchedBlocks",
     AWire(),
     EEraseMode::eTouched,
     {{0x1F00, 0x2100}},
     {},
     -1,
     EUnit::eBlock,
     false,
     {1, 2},
     0x200,
     2},
    {"TouchedBlocksOfASparseImage",
     AWire(),
     EEraseMode::eTouched,
     {{0x10, 0x20}, {0x30, 0x40}, {0x5000, 0x5001}},
     {},
     -1,
     EUnit::eBlock,
     false,
     {0, 5},
     0x21,
     2},
    {"UnchangedBlockIsNeitherErasedNorWritten",
     AWire(),
     EEraseMode::eTouched,
     {{0x1F00, 0x2100}},
     {1},
     -1,
     EUnit::eBlock,
     false,
     {2},
     0x100,
     2},
    {"EveryBlockUnchanged",
     AWire(),
     EEraseMode::eTouched,
     {{0x1F00, 0x2100}},
     {1, 2},
     -1,
     EUnit::eBlock,
     false,
     {},
     0,
     2},
    // 64 blocks of the 256 KiB flash, each erased on its own.
    {"AllWithoutAWholeFlashErase",
     AWire(),
     EEraseMode::eAll,
     {{0x1F00, 0x2100}},
     {},
     -1,
     EUnit::eBlock,
     false,
     [] {
         std::vector<uint64_t> an;
         for (uint64_t n = 0; n < 64; ++n) {
             an.push_back(n);
         }
         return an;
     }(),
     0x200,
     2},
    // Pages of 512 bytes: 0x1F00-0x20FF touches pages 0xF and 0x10.
    {"NoneComparesPages", AWire(), EEraseMode::eNone, {{0x1F00, 0x2100}}, {0xF}, -1, EUnit::ePage, false, {}, 0x100, 2},
    {"TouchedWithoutKnownBlocksIsTheWholeFlash",
     Renesas(),
     EEraseMode::eTouched,
     {{0x1F0, 0x5D8}},
     {},
     -1,
     EUnit::eFlash,
     true,
     {},
     1000,
     1},
    {"WholeFlashHoldingTheImage",
     Renesas(),
     EEraseMode::eTouched,
     {{0x1F0, 0x5D8}},
     {0},
     -1,
     EUnit::eFlash,
     false,
     {},
     0,
     1},
    {"TouchedRenesasBlocks",
     Renesas(0x1000),
     EEraseMode::eTouched,
     {{0x1F0, 0x5D8}, {0x3000, 0x3001}},
     {},
     -1,
     EUnit::eBlock,
     false,
     {0, 3},
     1001,
     2},
    {"AllRenesasBlocksIsTheWholeFlash",
     Renesas(0x1000),
     EEraseMode::eAll,
     {{0x1F0, 0x5D8}},
     {},
     -1,
     EUnit::eFlash,
     true,
     {},
     1000,
     1},
    {"NoBlocksAndNoWholeFlashErase",
     [] {
         STargetGeometry s = AWire();
         s.m_nBlockBytes = 0;
         return s;
     }(),
     EEraseMode::eTouched,
     {{0x1F00, 0x2100}},
     {},
     1,
     EUnit::eBlock,
     false,
     {},
     0,
     0},
};

INSTANTIATE_TEST_SUITE_P(Modes, CPlanTest, ::testing::ValuesIn(kPlanCases), kedtest::SCaseName());

// ---- the comparison -------------------------------------------------------------------------

// A target in memory that counts its reads.
class CMemoryTarget : public kedcli::CFlashTarget {
public:
    CMemoryTarget(const uint32_t nWindowBytes, const uint32_t nAlignBytes)
        : m_nWindowBytes(nWindowBytes), m_nAlignBytes(nAlignBytes), m_anFlash(0x10000, 0xFF) {}

    STargetGeometry Limits(const kedcli::SInvocation&) const override { return STargetGeometry(); }
    int Open(const kedcli::SRunContext&) override { return -1; }
    int ReadGeometry(const kedcli::SRunContext&, uint64_t, STargetGeometry&) override { return -1; }
    uint32_t ReadWindowBytes() const override { return m_nWindowBytes; }
    uint32_t ReadAlignBytes() const override { return m_nAlignBytes; }
    int Read(const uint64_t nAddress, const uint32_t nLenBytes, uint8_t* const pBuffer) override {
        EXPECT_LE(nLenBytes, m_nWindowBytes);
        EXPECT_EQ(0u, nAddress % m_nAlignBytes);
        ++m_nReads;
        std::copy_n(m_anFlash.begin() + static_cast<std::ptrdiff_t>(nAddress), nLenBytes, pBuffer);
        return 0;
    }
    int EraseBlock(uint64_t) override { return 0; }
    int EraseChip() override { return 0; }
    int Write(const kedcli::SRunContext&, const SFlashPlan&, kedcli::CProgress&, bool&) override { return -1; }
    bool WriteVerifies() const override { return false; }
    int Finish(const kedcli::SRunContext&) override { return -1; }

    const uint32_t m_nWindowBytes;
    const uint32_t m_nAlignBytes;
    std::vector<uint8_t> m_anFlash;
    int m_nReads = 0;
};

struct SCompareCase {
    const char* m_sName;
    uint32_t m_nWindowBytes;
    uint32_t m_nAlignBytes;
    std::vector<SAddressRange> m_asImage;  // the image's bytes are 0xFF, as the erased target
    std::vector<uint64_t> m_anPlanted;     // addresses the target holds 0x00 at
    int m_nReads;
    bool m_bEqual;
    uint64_t m_nAddress;  // of the first difference
    uint64_t m_nDiffering;
    SAddressRange m_sPage;
};

class CCompareTest : public ::testing::TestWithParam<SCompareCase> {
protected:
    kedtest::CMemoryStream m_oOut;
    kedtest::CMemoryStream m_oErr;
    kedcli::SInvocation m_sInvocation;
};

TEST_P(CCompareTest, ReadsByWindowAndFindsTheFirstDifference) {
    const SCompareCase& sCase = GetParam();
    CMemoryTarget oTarget(sCase.m_nWindowBytes, sCase.m_nAlignBytes);
    for (const uint64_t n : sCase.m_anPlanted) {
        oTarget.m_anFlash[n] = 0x00;
    }
    std::vector<std::vector<uint8_t>> aanBytes;
    std::vector<SImageRange> asImage;
    for (const SAddressRange& s : sCase.m_asImage) {
        aanBytes.emplace_back(s.m_nEnd - s.m_nStart, 0xFF);
    }
    for (std::size_t i = 0; i < sCase.m_asImage.size(); ++i) {
        asImage.push_back({sCase.m_asImage[i].m_nStart, sCase.m_asImage[i].m_nEnd, aanBytes[i].data()});
    }
    const kedcli::SRunContext sContext{m_sInvocation, m_oOut.File(), m_oErr.File(), false};
    uint64_t nDone = 0;
    bool bEqual = true;
    kedcli::SMismatch sMismatch;
    EXPECT_EQ(-1, kedcli::CompareRanges(sContext, oTarget, asImage, 256, nullptr, nDone, bEqual, sMismatch));
    EXPECT_EQ(sCase.m_nReads, oTarget.m_nReads);
    ASSERT_EQ(sCase.m_bEqual, bEqual);
    if (!bEqual) {
        EXPECT_EQ(sCase.m_nAddress, sMismatch.m_nAddress);
        EXPECT_EQ(0xFF, sMismatch.m_nExpected);
        EXPECT_EQ(0x00, sMismatch.m_nRead);
        EXPECT_EQ(sCase.m_nDiffering, sMismatch.m_nDiffering);
        EXPECT_EQ(sCase.m_sPage.m_nStart, sMismatch.m_sPage.m_nStart);
        EXPECT_EQ(sCase.m_sPage.m_nEnd, sMismatch.m_sPage.m_nEnd);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, CCompareTest,
    ::testing::Values(
        // Three ranges in page 0x100 and one in page 0x300: one read per page.
        SCompareCase{"PageWindows",
                     256,
                     256,
                     {{0x110, 0x120}, {0x140, 0x150}, {0x1F0, 0x200}, {0x300, 0x310}},
                     {},
                     2,
                     true,
                     0,
                     0,
                     {}},
        // A range over four pages is read page by page.
        SCompareCase{"RangeOverPages", 256, 256, {{0x1F0, 0x410}}, {}, 4, true, 0, 0, {}},
        // Up to 32 KiB in one read, gaps included: a sparse image in few requests.
        SCompareCase{"WideWindow", 32768, 1, {{0x10, 0x20}, {0x4000, 0x4010}, {0x9000, 0x9001}}, {}, 2, true, 0, 0, {}},
        // Planted bytes outside the image's ranges count for nothing.
        SCompareCase{"DifferencesOutsideTheImage", 256, 256, {{0x110, 0x120}}, {0x100, 0x121}, 1, true, 0, 0, {}},
        // Three differences in page 0x200, one of them outside the image, and one in the next page.
        SCompareCase{"FirstDifferenceAndItsPage",
                     256,
                     256,
                     {{0x200, 0x280}, {0x290, 0x400}},
                     {0x234, 0x235, 0x285, 0x2FF, 0x300},
                     1,
                     false,
                     0x234,
                     3,
                     {0x200, 0x300}},
        // The page around a difference, as far as the window read it (from 0x250 on).
        SCompareCase{"PageCutByTheWindow",
                     32768,
                     1,
                     {{0x250, 0x2000}},
                     {0x260, 0x2F0, 0x320},
                     1,
                     false,
                     0x260,
                     2,
                     {0x250, 0x300}}),
    kedtest::SCaseName());

// --skip-unchanged's comparison: a unit that differs is not read further; the comparison goes on
// at the next unit (units of 4 KiB over 16 KiB of image, differences in units 0 and 2).
TEST(CCompareUnitsTest, PassesOverTheRestOfAUnitThatDiffers) {
    for (const uint32_t nWindowBytes : {256u, 32768u}) {
        CMemoryTarget oTarget(nWindowBytes, nWindowBytes == 256 ? 256 : 1);
        oTarget.m_anFlash[0x10] = 0x00;
        oTarget.m_anFlash[0x2100] = 0x00;
        std::vector<uint8_t> anImage(0x4000, 0xFF);
        const std::vector<SImageRange> asImage = {{0, 0x4000, anImage.data()}};
        std::vector<uint64_t> anDiffering;
        const auto fnChanged = [&anDiffering](const uint64_t nAddress) {
            anDiffering.push_back(nAddress);
            return (nAddress / 0x1000 + 1) * 0x1000;
        };
        kedtest::CMemoryStream oOut;
        kedtest::CMemoryStream oErr;
        const kedcli::SInvocation sInvocation;
        const kedcli::SRunContext sContext{sInvocation, oOut.File(), oErr.File(), false};
        uint64_t nDone = 0;
        bool bEqual = true;
        kedcli::SMismatch sMismatch;
        EXPECT_EQ(-1,
                  kedcli::CompareRanges(sContext, oTarget, asImage, 256, nullptr, nDone, bEqual, sMismatch, fnChanged));
        EXPECT_FALSE(bEqual);
        EXPECT_EQ((std::vector<uint64_t>{0x10, 0x2100}), anDiffering);
        EXPECT_EQ(0x4000u, nDone);
        // Pages: 1 of unit 0, 16 of unit 1, 2 of unit 2, 16 of unit 3; or one window of 16 KiB.
        EXPECT_EQ(nWindowBytes == 256 ? 35 : 1, oTarget.m_nReads) << nWindowBytes;
    }
}

// ---- the --set values --------------------------------------------------------------------------

struct SPatchCase {
    const char* m_sText;
    uint64_t m_nAddress;
    std::vector<uint8_t> m_anBytes;
};

class CPatchTest : public ::testing::TestWithParam<SPatchCase> {};

TEST_P(CPatchTest, GivesTheBytesInTheTypesOrder) {
    kedcli::SPatch sPatch;
    std::string sError;
    ASSERT_TRUE(kedcli::ParsePatch(GetParam().m_sText, sPatch, sError)) << sError;
    EXPECT_EQ(GetParam().m_nAddress, sPatch.m_nAddress);
    EXPECT_EQ(GetParam().m_anBytes, sPatch.m_anBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Types, CPatchTest,
    ::testing::Values(SPatchCase{"0x7F00:u32le:12345", 0x7F00, {0x39, 0x30, 0x00, 0x00}},
                      SPatchCase{"0x7F00:u32be:0x11223344", 0x7F00, {0x11, 0x22, 0x33, 0x44}},
                      SPatchCase{"16:u16le:0xBEEF", 16, {0xEF, 0xBE}}, SPatchCase{"16:u16be:0xBEEF", 16, {0xBE, 0xEF}},
                      SPatchCase{"0xfffffffc:u32le:0xffffffff", 0xFFFFFFFC, {0xFF, 0xFF, 0xFF, 0xFF}},
                      SPatchCase{"0:u8:255", 0, {0xFF}}));

}  // namespace
}  // namespace kedclitest
