// Saving images in the three forms, round trips through the files, and the display text.
// Expected record lines and dump lines are worked out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "image/KedLinkHexfile.h"
#include "tests/image/HexfileTestSupport.h"
#include "tests/runtime/AllocationCounter.h"
#include "tests/support/CaseName.h"

namespace kedimagetest {
namespace {

// Adds the blocks in the order given, without sorting or merging them. A failed ASSERT_TRUE leaves
// this helper alone: the test is marked as failed but goes on with the blocks added so far.
void AddBlocks(CKedLinkHexfile& oImage, const Blocks& asBlocks) {
    for (const SBlock& sBlock : asBlocks) {
        ASSERT_TRUE(oImage.AddMemoryBlock(sBlock.m_nAddress, sBlock.m_anBytes.data(),
                                          static_cast<uint32_t>(sBlock.m_anBytes.size())));
    }
}

struct SSaveCase {
    const char* m_sName;
    Blocks m_asBlocks;
    CKedLinkHexfile::EType m_eType;
    // The whole contents of the saved file. A std::string because binary output may hold a NUL:
    // the bytes 01 00 FF are given with an explicit length of 3, while a plain C string would end
    // after 01.
    std::string m_sExpected;
};

// Intel check bytes are the two's complement of the record's byte sum: 02+01+00+00+01+02 = 06
// gives FA. Motorola uses the ones' complement: 05+01+00+01+02 = 09 gives F6. Sixteen bytes at
// 0xFFF8 are split 8 + 8, with an extended address record between them, because the Intel offset
// has 16 bits. Two bytes at 0xFFFF reach 0x10000, so the S-record takes the 3-byte address form S2
// although its start would fit S1.
const SSaveCase kSaveCases[] = {
    {"IntelTwoBytes", {{0x100, {0x01, 0x02}}}, eIntel, ":020100000102FA\n:00000001FF\n"},
    {"IntelUpperAddress",
     {{0x08000000, {0x01, 0x02, 0x03, 0x04}}},
     eIntel,
     ":020000040800F2\n:0400000001020304F2\n:00000001FF\n"},
    {"IntelSixteenBytesPerRecord",
     {{0, Sequence(0, 0x13)}},
     eIntel,
     ":10000000000102030405060708090A0B0C0D0E0F78\n:0400100010111213A6\n:00000001FF\n"},
    {"IntelRecordsStopAtA64KiBBoundary",
     {{0xFFF8, Sequence(0, 0x0F)}},
     eIntel,
     ":08FFF8000001020304050607E5\n:020000040001F9\n:0800000008090A0B0C0D0E0F9C\n:00000001FF\n"},
    {"IntelBackToUpperZero",
     {{0x10000, {0xAA}}, {0, {0xBB}}},
     eIntel,
     ":020000040001F9\n:01000000AA55\n:020000040000FA\n:01000000BB44\n:00000001FF\n"},
    {"IntelEmptyImage", {}, eIntel, ":00000001FF\n"},
    {"MotorolaTwoBytes", {{0x100, {0x01, 0x02}}}, eMotorola, "S10501000102F6\n"},
    {"MotorolaSixteenBytesPerRecord",
     {{0, Sequence(0, 0x10)}},
     eMotorola,
     "S1130000000102030405060708090A0B0C0D0E0F74\nS104001010DB\n"},
    {"MotorolaS2", {{0x10000, {0x01, 0x02}}}, eMotorola, "S2060100000102F5\n"},
    {"MotorolaS3", {{0x01000000, {0xAA}}}, eMotorola, "S30601000000AA4E\n"},
    {"MotorolaRecordReachingBeyond16Bits", {{0xFFFF, {0x01, 0x02}}}, eMotorola, "S20600FFFF0102F8\n"},
    {"MotorolaEmptyImage", {}, eMotorola, ""},
    {"BinaryOneBlockAtZero", {{0, {0x01, 0x00, 0xFF}}}, eBinary, std::string("\x01\x00\xFF", 3)},
    {"AutoSavesAsBinary", {{0, {0x41, 0x42}}}, eAuto, "AB"},
    {"BinaryEmptyImage", {}, eBinary, ""},
};

class CSaveTest : public CHexfileTest, public ::testing::WithParamInterface<SSaveCase> {};

TEST_P(CSaveTest, WritesTheRecords) {
    const SSaveCase& sCase = GetParam();
    AddBlocks(m_oImage, sCase.m_asBlocks);
    const std::string sFile = m_oDir.File("out");
    ASSERT_EQ(0u, m_oImage.SaveFile(sFile.c_str(), sCase.m_eType)) << m_oImage.GetErrorMessage();
    EXPECT_EQ(sCase.m_sExpected, kedtest::CTempDir::Read(sFile));
    // A successful save makes the target the image's file name; the failing saves further down
    // leave the earlier name in place.
    EXPECT_EQ(sFile, m_oImage.GetFilename());
    EXPECT_EQ("", m_oImage.GetErrorMessage());
}

INSTANTIATE_TEST_SUITE_P(Images, CSaveTest, ::testing::ValuesIn(kSaveCases), kedtest::SCaseName());

// A binary file has no addresses: only an image of one block at 0 can become one. The file that
// was there stays as it was.
struct SRefusedCase {
    const char* m_sName;
    Blocks m_asBlocks;
};

// Each row breaks a condition of the binary form: the number of blocks or the start address. The
// last row has both blocks at 0, so it is refused for the count alone, which also shows that
// AddMemoryBlock does not merge blocks.
const SRefusedCase kRefusedCases[] = {
    {"TwoBlocks", {{0, {1}}, {2, {3}}}},
    {"NotAtZero", {{0x100, {1, 2}}}},
    {"TwoBlocksAtZero", {{0, {1}}, {0, {2}}}},
};

class CBinarySaveRefusedTest : public CHexfileTest, public ::testing::WithParamInterface<SRefusedCase> {};

TEST_P(CBinarySaveRefusedTest, FailsAndLeavesTheFile) {
    AddBlocks(m_oImage, GetParam().m_asBlocks);
    // A known name and an existing file are set up first, so that a refused save which had already
    // changed either of them would show below.
    m_oImage.SetFilename("before.hex");
    const std::string sFile = m_oDir.Write("out.bin", "old contents");
    EXPECT_EQ(0x81u, m_oImage.SaveFile(sFile.c_str(), eBinary));
    EXPECT_EQ("File " + sFile +
                  " could not be saved.\n\nData could not be saved in binary format because of StartAddress != 0 OR "
                  "multiple blocks in hex data.\n\n",
              m_oImage.GetErrorMessage());
    EXPECT_EQ("old contents", kedtest::CTempDir::Read(sFile));
    EXPECT_EQ("before.hex", m_oImage.GetFilename());

    // The stream variant reports the same refusal with its own code, 0x94 instead of SaveFile's
    // 0x81, and must not have written a byte before noticing it.
    std::ostringstream oStream;
    EXPECT_EQ(0x94u, m_oImage.SaveAsFileBinary(oStream));
    EXPECT_EQ("", oStream.str());
}

INSTANTIATE_TEST_SUITE_P(Images, CBinarySaveRefusedTest, ::testing::ValuesIn(kRefusedCases), kedtest::SCaseName());

TEST_F(CHexfileTest, SaveToAFileThatCannotBeOpened) {
    m_oImage.SetFilename("before.hex");
    const std::string sFile = m_oDir.File("no-such-dir/out.hex");
    // 0x80 stands for a target that cannot be opened, here because its directory is missing; 0x81
    // is the result once the file was open but could not be saved.
    EXPECT_EQ(0x80u, m_oImage.SaveFile(sFile.c_str(), eIntel));
    EXPECT_EQ("File " + sFile + " could not be opened.\n\n", m_oImage.GetErrorMessage());
    EXPECT_EQ("before.hex", m_oImage.GetFilename());
}

TEST_F(CHexfileTest, SaveThatCannotBeWrittenFails) {
    if (!std::ifstream("/dev/full").is_open()) {
        GTEST_SKIP() << "no /dev/full";
    }
    // One block at 0, so that the binary form is not refused for its layout and fails on the write
    // itself. /dev/full opens normally and rejects the written data; with as little as 256 bytes
    // the error may not appear before buffered output is flushed.
    ASSERT_TRUE(m_oImage.AddMemoryBlock(0, Sequence(0, 255).data(), 256));
    for (const auto eType : {eIntel, eMotorola, eBinary}) {
        EXPECT_EQ(0x81u, m_oImage.SaveFile("/dev/full", eType));
        EXPECT_EQ("File /dev/full could not be saved.\n\n", m_oImage.GetErrorMessage());
    }
}

TEST_F(CHexfileTest, SaveWithoutNameDoesNothing) {
    m_oImage.SetFilename("before.hex");
    // A null name counts as success, so a caller cannot tell from the result that nothing was
    // saved.
    EXPECT_EQ(0u, m_oImage.SaveFile(nullptr, eIntel));
    EXPECT_EQ("before.hex", m_oImage.GetFilename());
}

// ---- round trips ----------------------------------------------------------------------------

// Saves asBlocks as eType, loads the file into a new image as the first line says and compares.
void ExpectRoundTrip(const kedtest::CTempDir& oDir, const Blocks& asBlocks, const CKedLinkHexfile::EType eType) {
    CKedLinkHexfile oImage;
    AddBlocks(oImage, asBlocks);
    const std::string sFile = oDir.File("round.trip");
    ASSERT_EQ(0u, oImage.SaveFile(sFile.c_str(), eType)) << oImage.GetErrorMessage();
    CKedLinkHexfile oLoaded;
    // Loading with eAuto makes the round trip cover type detection too: the saved file's first
    // line has to lead back to the form it was written in.
    EXPECT_EQ(0u, oLoaded.LoadFile(sFile.c_str(), eAuto)) << oLoaded.GetErrorMessage();
    // Compares the block lists exactly, order and borders included. A hex load joins adjacent
    // bytes and sorts by address, so asBlocks must be ascending with at least one free address
    // between neighbours.
    EXPECT_EQ(asBlocks, BlocksOf(oLoaded));
}

// Blocks that cross 64 KiB boundaries in the middle of a 16-byte record, lie above 16 MiB (S3
// records) and reach the last address.
const Blocks kAwkwardBlocks = {
    {0x0000FFF3, Sequence(0, 40)}, {0x0001FFFE, Sequence(100, 117)}, {0x00FFFFF9, Sequence(1, 20)},
    {0x01000100, Sequence(7, 9)},  {0x7FFEFFF0, Sequence(0, 255)},   {0xFFFFFFE0, Sequence(0x20, 0x3F)},
};

class CRoundTripTest : public CHexfileTest, public ::testing::WithParamInterface<CKedLinkHexfile::EType> {};

TEST_P(CRoundTripTest, GivesTheSameBytesAtTheSameAddresses) { ExpectRoundTrip(m_oDir, kAwkwardBlocks, GetParam()); }

TEST_P(CRoundTripTest, RandomImagesComeBackUnchanged) {
    const char* const sSeed = std::getenv("KED_TEST_SEED");
    const unsigned int nSeed =
        sSeed != nullptr ? static_cast<unsigned int>(std::strtoul(sSeed, nullptr, 0)) : std::random_device{}();
    // Puts the seed into each failure message; setting the variable to that value repeats the run.
    // Base 0 in strtoul accepts decimal and 0x notation.
    SCOPED_TRACE("KED_TEST_SEED=" + std::to_string(nSeed));
    std::mt19937 oRandom(nSeed);
    Blocks asBlocks;
    // 64 bits wide because the last step may carry the address beyond 0xFFFFFFFF; a 32-bit value
    // would wrap to a low address and the loop would go on with overlapping blocks.
    uint64_t nAddress = oRandom() % 0x20000;
    // The limit leaves 64 KiB below the end of the address space, more than the 300 bytes a block
    // can have, so no generated block is refused.
    while (asBlocks.size() < 40 && nAddress < 0xFFFF0000u) {
        Bytes anBytes(1 + oRandom() % 300);
        for (unsigned char& nByte : anBytes) {
            nByte = static_cast<unsigned char>(oRandom());
        }
        asBlocks.push_back({static_cast<uint32_t>(nAddress), anBytes});
        // The 1 keeps a free address between blocks: 4 bytes at 0x10 put the next block at 0x15 or
        // higher. Without it two blocks could touch and come back as one. The step is either
        // short, below 256 bytes, or up to 64 MiB, which mixes neighbours with far jumps.
        nAddress += anBytes.size() + 1 + oRandom() % (oRandom() % 2 == 0 ? 0x100 : 0x4000000);
    }
    ExpectRoundTrip(m_oDir, asBlocks, GetParam());
}

// Binary is left out because it can hold nothing but a single block at 0.
INSTANTIATE_TEST_SUITE_P(Forms, CRoundTripTest, ::testing::Values(eIntel, eMotorola),
                         [](const auto& oInfo) { return oInfo.param == eIntel ? "Intel" : "Motorola"; });

TEST_F(CHexfileTest, IntelRecordsNeverCrossA64KiBBoundary) {
    AddBlocks(m_oImage, kAwkwardBlocks);
    const std::string sFile = m_oDir.File("awkward.hex");
    ASSERT_EQ(0u, m_oImage.SaveFile(sFile.c_str(), eIntel));
    std::ifstream oStream(sFile);
    std::string sLine;
    int nDataRecords = 0;
    while (std::getline(oStream, sLine)) {
        ASSERT_GE(sLine.size(), 11u);
        // After the colon come two digits of byte count, four of offset and two of record type,
        // hence the positions 1, 3 and 7. Type 00 is data; other records carry no image bytes.
        if (sLine.compare(7, 2, "00") == 0) {
            const unsigned long nCount = std::stoul(sLine.substr(1, 2), nullptr, 16);
            const unsigned long nOffset = std::stoul(sLine.substr(3, 4), nullptr, 16);
            // Equality is allowed: 8 bytes at offset FFF8 end exactly at 0x10000 without crossing
            // it.
            EXPECT_LE(nOffset + nCount, 0x10000u) << sLine;
            ++nDataRecords;
        }
    }
    // Keeps the test from passing on an empty loop. The blocks hold 370 bytes, which at 16 per
    // record need at least 24 data records.
    EXPECT_GT(nDataRecords, 20);
}

// The first byte is 0, neither ':' nor 'S', so eAuto takes the file as binary. The 256 values
// include NUL, carriage return and line feed, which have to come back untouched.
TEST_F(CHexfileTest, BinaryRoundTrip) { ExpectRoundTrip(m_oDir, {{0, Sequence(0, 255)}}, eBinary); }

// ---- display text ---------------------------------------------------------------------------

// 0: 41 42 01 FF, 4-5 without data, 6: 7F 20; the highest address is 7.
class CPrintDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Bytes anLow = {0x41, 0x42, 0x01, 0xFF};
        const Bytes anHigh = {0x7F, 0x20};
        ASSERT_TRUE(m_oImage.AddMemoryBlock(0, anLow.data(), 4));
        ASSERT_TRUE(m_oImage.AddMemoryBlock(6, anHigh.data(), 2));
    }
    // The dump in a buffer of exactly the size the image says it needs.
    std::string Dump(const unsigned int nBytesPerLine, const uint32_t nFirst, const uint32_t nLast) const {
        std::vector<char> acBuffer(m_oImage.GetPrintDumpSize(nBytesPerLine, nFirst, nLast), 'x');
        EXPECT_TRUE(m_oImage.GetPrintDump(acBuffer.data(), acBuffer.size(), nBytesPerLine, nFirst, nLast));
        // The terminating NUL must fall on the buffer's last byte, which proves the announced size
        // is neither too large nor too small. An empty range still needs a size of 1.
        EXPECT_EQ('\0', acBuffer.back());
        return std::string(acBuffer.data());
    }
    CKedLinkHexfile m_oImage;
};

struct SDumpCase {
    const char* m_sName;
    unsigned int m_nBytesPerLine;
    uint32_t m_nFirst;
    uint32_t m_nLast;
    std::string m_sExpected;
};

// A line starts at the requested address, not at a multiple of the line length: 8 per line from
// address 2 begins with 01. Bytes without data show as -- and as a blank in the text column,
// unprintable ones as a dot. Places after the last address are filled with blanks, so the text
// column stays aligned.
const SDumpCase kDumpCases[] = {
    {"FourPerLine", 4, 0, 7, " 41 42 01 FF AB..\n -- -- 7F 20   . \n"},
    {"ClippedToTheHighestAddress", 4, 0, 0xFFFFFFFF, " 41 42 01 FF AB..\n -- -- 7F 20   . \n"},
    {"BlankBeforeEveryEighth", 10, 0, 7, " 41 42 01 FF -- -- 7F 20        AB..  .   \n"},
    {"PartOfTheRange", 8, 2, 5, " 01 FF -- --             ..      \n"},
    {"OneLinePerAddress", 1, 5, 6,
     " -- "
     " \n 7F .\n"},
    {"StartAboveTheHighestAddress", 4, 8, 20, ""},
    {"LastBeforeFirst", 4, 5, 4, ""},
};

class CPrintDumpCaseTest : public CPrintDumpTest, public ::testing::WithParamInterface<SDumpCase> {};

TEST_P(CPrintDumpCaseTest, MatchesTheHandWrittenLines) {
    const SDumpCase& sCase = GetParam();
    EXPECT_EQ(sCase.m_sExpected, Dump(sCase.m_nBytesPerLine, sCase.m_nFirst, sCase.m_nLast));
}

INSTANTIATE_TEST_SUITE_P(Ranges, CPrintDumpCaseTest, ::testing::ValuesIn(kDumpCases), kedtest::SCaseName());

TEST_F(CPrintDumpTest, WholeImageByDefault) {
    char acBuffer[64] = {};
    ASSERT_TRUE(m_oImage.GetPrintDump(acBuffer, sizeof(acBuffer), 8));
    EXPECT_STREQ(" 41 42 01 FF -- -- 7F 20 AB..  . \n", acBuffer);
}

TEST_F(CPrintDumpTest, LineSizesIncludeTheLineEnd) {
    // One blank stands before the text and another before each further group of eight bytes: 10
    // per line would need 40 + 2 + 1 = 43.
    EXPECT_EQ(67u, CKedLinkHexfile::GetNumberOfBytesNeedForLine(16));  // 16 x 4 + 2 blanks + 1
    EXPECT_EQ(34u, CKedLinkHexfile::GetNumberOfBytesNeedForLine(8));
    EXPECT_EQ(6u, CKedLinkHexfile::GetNumberOfBytesNeedForLine(1));
    EXPECT_EQ(2u * 18 + 1, m_oImage.GetPrintDumpSize(4, 0, 7));
}

TEST_F(CPrintDumpTest, TooSmallABufferOrNoBytesPerLineGivesNothing) {
    // One byte less than needed. The dump must refuse as a whole: it stores an empty string and
    // leaves the rest of the buffer alone.
    std::vector<char> acBuffer(m_oImage.GetPrintDumpSize(4, 0, 7) - 1, 'x');
    EXPECT_FALSE(m_oImage.GetPrintDump(acBuffer.data(), acBuffer.size(), 4, 0, 7));
    EXPECT_EQ('\0', acBuffer[0]);
    EXPECT_EQ('x', acBuffer[1]);
    char acSmall[8] = {'x'};
    EXPECT_FALSE(m_oImage.GetPrintDump(acSmall, sizeof(acSmall), 0));
    EXPECT_EQ('\0', acSmall[0]);
    EXPECT_FALSE(m_oImage.GetPrintDump(nullptr, 100, 4));
}

TEST(KedLinkHexfilePrintDump, LargeRangeAllocatesLittleBesideTheBuffer) {
    CKedLinkHexfile oImage;
    const Bytes anBytes = Sequence(0x30, 0x39);
    ASSERT_TRUE(oImage.AddMemoryBlock(0x100000, anBytes.data(), 10));
    std::vector<char> acBuffer(oImage.GetPrintDumpSize(16, 0, 0x100009));
    const long long nBefore = AllocatedBytesOnThisThread();
    ASSERT_TRUE(oImage.GetPrintDump(acBuffer.data(), acBuffer.size(), 16));
    // The buffer takes over 4 MB and was allocated before the count began, so a second copy of the
    // text inside GetPrintDump would exceed this limit by far.
    EXPECT_LT(AllocatedBytesOnThisThread() - nBefore, 64 * 1024);
    const std::string sText(acBuffer.data());
    // Without a range the dump starts at 0, not at the first block: 0x100009 / 16 is 0x10000,
    // which makes 0x10001 lines.
    EXPECT_EQ(0x10001u * 67, sText.size());
    EXPECT_EQ(" 30 31 32 33 34 35 36 37  38 39                   0123456789      \n", sText.substr(0x10000 * 67));
}

}  // namespace
}  // namespace kedimagetest
