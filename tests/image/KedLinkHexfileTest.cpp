// Loading images: the records of both hex forms, binary detection, broken input, the per-load
// addresses and byte access. Expected bytes and check sums are worked out by hand.
#include "image/KedLinkHexfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/image/HexfileTestSupport.h"
#include "tests/runtime/AllocationCounter.h"
#include "tests/support/CaseName.h"
#include "tests/support/TraceClient.h"
#include "trace/TraceServer.h"

namespace kedimagetest {
namespace {

const Bytes k1234 = {0x01, 0x02, 0x03, 0x04};
// A data record for address 0; its sum 04+01+02+03+04 = 0E gives the check byte F2. Many cases put
// it after a broken or an address record, to see whether reading goes on and which base address
// applies.
const std::string kIntel1234 = ":0400000001020304F2\n";

struct SLoadCase {
    const char* m_sName;
    std::string m_sContent;
    CKedLinkHexfile::EType m_eType;
    // What LoadFile returns: 0x90 for an invalid record type, 0x91 for a malformed line, 0x92 for
    // a wrong Intel check byte.
    unsigned int m_nResult;
    // The image after the load, also for a failing one: bytes of good lines stay, and so do those
    // of an Intel line whose check byte alone is wrong.
    Blocks m_asBlocks;
    CKedLinkHexfile::EType m_eDetected;
};

// An extended linear address is shifted by 16 bits (0800 gives 0x08000000), an extended segment
// address by 4 (1000 gives 0x10000). A record that would run past 0xFFFFFFFF is dropped whole
// instead of wrapping to address 0. A missing or non-hex digit reads as 0, so G4 counts as 04 and
// the check byte still fits. A wrong S-record check byte does not fail the load, unlike an Intel
// one.
const SLoadCase kLoadCases[] = {
    // Intel HEX records.
    {"IntelData", kIntel1234, eAuto, 0, {{0, k1234}}, eIntel},
    {"IntelChecksumFailureKeepsTheBytes", ":0400000001020304F3\n", eAuto, 0x92, {{0, k1234}}, eIntel},
    {"IntelLowerCaseDigits", ":0400000001020304f2\n", eAuto, 0, {{0, k1234}}, eIntel},
    {"IntelCarriageReturnLineFeed", ":0400000001020304F2\r\n", eAuto, 0, {{0, k1234}}, eIntel},
    {"IntelLastLineWithoutLineFeed", ":0400000001020304F2", eAuto, 0, {{0, k1234}}, eIntel},
    {"IntelExtendedLinearAddress", ":020000040800F2\n" + kIntel1234, eAuto, 0, {{0x08000000, k1234}}, eIntel},
    {"IntelExtendedSegmentAddress", ":020000021000EC\n" + kIntel1234, eAuto, 0, {{0x10000, k1234}}, eIntel},
    {"IntelRecordType3", ":0400000300000000F9\n", eAuto, 0x90, {}, eIntel},
    {"IntelRecordType6", ":0400000600000000F6\n", eAuto, 0x90, {}, eIntel},
    {"IntelStartLinearAddress", ":0400000500000000F7\n" + kIntel1234, eAuto, 0, {{0, k1234}}, eIntel},
    {"IntelEndOfFile", kIntel1234 + ":00000001FF\n", eAuto, 0, {{0, k1234}}, eIntel},
    {"OverlappingRecordsKeepTheLaterByte",
     kIntel1234 + ":0100010055A9\n",
     eAuto,
     0,
     {{0, {0x01, 0x55, 0x03, 0x04}}},
     eIntel},
    {"TwoRangesGiveTwoBlocks",
     ":10003000303132333435363738393A3B3C3D3E3F48\n:10001000101112131415161718191A1B1C1D1E1F68\n",
     eAuto,
     0,
     {{0x10, Sequence(0x10, 0x1F)}, {0x30, Sequence(0x30, 0x3F)}},
     eIntel},
    {"AdjacentRecordsInAnyOrderGiveOneBlock",
     ":0400100010111213A6\n:10000000000102030405060708090A0B0C0D0E0F78\n",
     eAuto,
     0,
     {{0, Sequence(0, 0x13)}},
     eIntel},
    {"BlankAndCommentLinesAreSkipped", "\n" + kIntel1234 + "\n   \r\n;comment\n", eIntel, 0, {{0, k1234}}, eIntel},
    // Motorola S-records.
    {"S1", "S107010001020304ED\n", eAuto, 0, {{0x100, k1234}}, eMotorola},
    {"S1CheckByteIsNotVerified", "S10701000102030400\n", eAuto, 0, {{0x100, k1234}}, eMotorola},
    {"S2", "S20801000001020304EC\n", eAuto, 0, {{0x10000, k1234}}, eMotorola},
    {"S3", "S3090800000001020304E4\n", eAuto, 0, {{0x08000000, k1234}}, eMotorola},
    {"S0AndS9AreIgnored", "S00600004844521B\nS107010001020304ED\nS9030000FC\n", eAuto, 0, {{0x100, k1234}}, eMotorola},
    {"S5IsNotSupportedButAccepted", "S5030001FB\n", eAuto, 0, {}, eMotorola},
    {"S4IsAnInvalidType", "S4030000FC\n", eAuto, 0x90, {}, eMotorola},
    {"S6IsAnInvalidType", "S6030000FC\n", eAuto, 0x90, {}, eMotorola},
    // Binary detection and explicit types.
    {"FirstLineEmptyMeansBinary", "\n:0400", eAuto, 0, {{0, {'\n', ':', '0', '4', '0', '0'}}}, eBinary},
    {"OtherFirstCharacterMeansBinary",
     "\x7F"
     "ELF\n",
     eAuto,
     0,
     {{0, {0x7F, 'E', 'L', 'F', '\n'}}},
     eBinary},
    {"HexLoadedAsBinary", "S1", eBinary, 0, {{0, {'S', '1'}}}, eBinary},
    {"SRecordsReadAsIntel", "S107010001020304ED\n", eIntel, 0x91, {}, eIntel},
    // Broken lines: an error, the bytes of the good lines, never a read beyond the line.
    {"ByteCountBeyondTheLine", ":10000000010203\n" + kIntel1234, eAuto, 0x91, {{0, k1234}}, eIntel},
    {"IntelLineTooShort", ":000000\n", eAuto, 0x91, {}, eIntel},
    {"ExtendedAddressWithByteCountZero", ":00000004FC\n" + kIntel1234, eAuto, 0x91, {{0, k1234}}, eIntel},
    {"ExtendedAddressWithByteCountOne", ":0100000408F3\n" + kIntel1234, eAuto, 0x91, {{0, k1234}}, eIntel},
    {"StartAddressWithByteCountTwo", ":020000050000F9\n", eAuto, 0x91, {}, eIntel},
    {"NonHexDigitsCountAsZero", ":04000000010203G4F2\n", eAuto, 0, {{0, k1234}}, eIntel},
    {"OddNumberOfDigits", ":0400000001020304F\n", eAuto, 0x92, {{0, k1234}}, eIntel},
    {"IntelBytesBeyondTheAddressSpace",
     ":02000004FFFFFC\n:10FFF800000102030405060708090A0B0C0D0E0F71\n" + kIntel1234,
     eAuto,
     0x91,
     {{0xFFFF0000, k1234}},
     eIntel},
    {"IntelLastAddressOfTheSpace", ":02000004FFFFFC\n:01FFFF00AB56\n", eAuto, 0, {{0xFFFFFFFF, {0xAB}}}, eIntel},
    {"S1ByteCountBeyondTheLine", "S1FF0100\nS107010001020304ED\n", eAuto, 0x91, {{0x100, k1234}}, eMotorola},
    {"S1ByteCountBelowTheAddress", "S1020100FC\n", eAuto, 0x91, {}, eMotorola},
    {"S3ByteCountBelowTheAddress", "S30408000000F3\n", eAuto, 0x91, {}, eMotorola},
    {"S1WithoutData", "S1030100FB\n", eAuto, 0, {}, eMotorola},
    {"S3BytesBeyondTheAddressSpace", "S307FFFFFFFF0102FA\n", eAuto, 0x91, {}, eMotorola},
    {"SRecordLineTooShort", "S1030\n", eAuto, 0x91, {}, eMotorola},
    {"NulInsideALine",
     std::string(":040000000\0"
                 "020304F2\n",
                 20) +
         ":0400100010111213A6\n",
     eAuto,
     0x92,
     {{0, {0x00, 0x02, 0x03, 0x04}}, {0x10, {0x10, 0x11, 0x12, 0x13}}},
     eIntel},
};

class CLoadTest : public CHexfileTest, public ::testing::WithParamInterface<SLoadCase> {};

TEST_P(CLoadTest, GivesResultAndBlocks) {
    const SLoadCase& sCase = GetParam();
    testing::internal::CaptureStdout();  // checksum failures are also printed
    EXPECT_EQ(sCase.m_nResult, Load(sCase.m_sContent, sCase.m_eType));
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(sCase.m_asBlocks, BlocksOf(m_oImage));
    // The type is settled before the records are judged, so it is also set when the load fails.
    EXPECT_EQ(sCase.m_eDetected, m_oImage.GetType());
    EXPECT_EQ(m_sFile, m_oImage.GetFilename());
    // Ties message and result together: a message exists exactly when the result is not 0, so
    // lines that are merely ignored, such as S5, must not leave one.
    EXPECT_EQ(sCase.m_nResult == 0, m_oImage.GetErrorMessage().empty()) << m_oImage.GetErrorMessage();
}

INSTANTIATE_TEST_SUITE_P(Files, CLoadTest, ::testing::ValuesIn(kLoadCases), kedtest::SCaseName());

// What a load lets pass and tells as a warning: each kind once, with the first line that shows it
// as the parser had it (the NUL in place of the line feed shown as '.').
struct SWarningCase {
    const char* m_sName;
    std::string m_sContent;
    CKedLinkHexfile::EType m_eType;
    // The expected warnings in the order reported, each with its quoted line; empty means that the
    // load had nothing to tell.
    std::vector<std::pair<CKedLinkHexfile::EWarning, std::string>> m_asWarnings;
};

// Reported for Intel files alone in these cases: S-records without a closing S9 load without a
// warning. As the lack of a record has no line to quote, the text stays empty.
constexpr auto eNoEnd = CKedLinkHexfile::eWarningNoEndRecord;
// For files whose first character made eAuto choose binary although records follow, as after a
// byte order mark or blank lines. A caller who asks for binary gets no such warning.
constexpr auto eAsBinary = CKedLinkHexfile::eWarningTextAsBinary;
constexpr auto eCheckByte = CKedLinkHexfile::eWarningCheckByte;
constexpr auto eNonHex = CKedLinkHexfile::eWarningNonHexDigit;
const std::string kIntelEnd = ":00000001FF\n";

// Two S-records with wrong check bytes give one warning that quotes the first of them. The file of
// a line feed, two control bytes and a colon shows that a colon somewhere in the data does not
// make it look like records.
const SWarningCase kWarningCases[] = {
    {"IntelWithItsEndRecord", kIntel1234 + kIntelEnd, eAuto, {}},
    {"IntelWithoutAnEndRecord", kIntel1234, eAuto, {{eNoEnd, ""}}},
    {"ByteOrderMarkBeforeIntel", "\xEF\xBB\xBF" + kIntel1234 + kIntelEnd, eAuto, {{eAsBinary, ":0400000001020304F2."}}},
    {"BlankLinesBeforeSRecords", "\n\r\n  \nS107010001020304ED\n", eAuto, {{eAsBinary, "S107010001020304ED."}}},
    {"BinaryThatBeginsWithALineFeed", "\n\x01\x02:", eAuto, {}},
    {"BinaryAsTheCallerAsked", "\n" + kIntel1234, eBinary, {}},
    {"SRecordWithItsCheckByte", "S107010001020304ED\n", eAuto, {}},
    {"SRecordWithAWrongCheckByte",
     "S10701000102030400\nS10701000102030401\n",
     eAuto,
     {{eCheckByte, "S10701000102030400."}}},
    // G reads as 0, which the check byte F1 then matches.
    {"SRecordWithANonHexDigit", "S10701000102030GF1\n", eAuto, {{eNonHex, "S10701000102030GF1."}}},
    {"IntelWithANonHexDigit", ":04000000010203G4F2\n" + kIntelEnd, eAuto, {{eNonHex, ":04000000010203G4F2."}}},
};

class CLoadWarningTest : public CHexfileTest, public ::testing::WithParamInterface<SWarningCase> {};

TEST_P(CLoadWarningTest, LoadsAsPrescribedAndTellsWhatItLetPass) {
    const SWarningCase& sCase = GetParam();
    // Warnings never turn into a failure here: each case must return 0, so a caller has to ask for
    // them separately.
    EXPECT_EQ(0u, Load(sCase.m_sContent, sCase.m_eType));
    // Copied into pairs of kind and line, because the table holds no line numbers; those are
    // checked by CLoadLineTest.
    std::vector<std::pair<CKedLinkHexfile::EWarning, std::string>> asWarnings;
    for (const CKedLinkHexfile::SLoadWarning& sWarning : m_oImage.GetLoadWarnings()) {
        asWarnings.emplace_back(sWarning.m_eWarning, sWarning.m_sLine);
    }
    EXPECT_EQ(sCase.m_asWarnings, asWarnings);
    // The next load starts afresh.
    EXPECT_EQ(0u, Load(kIntel1234 + kIntelEnd, eAuto));
    EXPECT_TRUE(m_oImage.GetLoadWarnings().empty());
}

INSTANTIATE_TEST_SUITE_P(Files, CLoadWarningTest, ::testing::ValuesIn(kWarningCases), kedtest::SCaseName());

// Where a load went wrong, by line number (the first line is 1): the first broken line with its
// own result, how many lines were broken, and the line of each warning. The load's result stays
// that of the last broken line.
struct SLineCase {
    const char* m_sName;
    std::string m_sContent;
    unsigned int m_nResult;       // of the load
    unsigned int m_nFirstResult;  // of the first broken line; 0: none broken
    // Line number of that first broken line, or 0 when none was broken.
    std::size_t m_nFirstLine;
    std::size_t m_nBroken;
    // Kind and line number of each warning; 0 stands for a warning that belongs to no line.
    std::vector<std::pair<CKedLinkHexfile::EWarning, std::size_t>> m_asWarningLines;
};

const SLineCase kLineCases[] = {
    {"Whole", kIntel1234 + kIntelEnd, 0, 0, 0, 0, {}},
    {"ChecksumInTheThirdLine", kIntel1234 + kIntel1234 + ":0400000001020304F3\n" + kIntelEnd, 0x92, 0x92, 3, 1, {}},
    // The last broken line decides the load's result, the first one is kept for the message.
    {"FormatThenChecksum", kIntel1234 + "xyz\n" + ":0400000001020304F3\n" + kIntelEnd, 0x92, 0x91, 2, 2, {}},
    {"RecordTypeInTheFirstLine", ":0400000300000000F9\n" + kIntelEnd, 0x90, 0x90, 1, 1, {}},
    {"BlankAndCommentLinesCount", kIntel1234 + "\n;comment\n:0400000001020304F3\n" + kIntelEnd, 0x92, 0x92, 4, 1, {}},
    {"OverlongLineEndsTheReading",
     kIntel1234 + ":" + std::string(1100, '0') + "\n" + kIntelEnd,
     0x91,
     0x91,
     2,
     1,
     {{eNoEnd, 0}}},
    {"WarningsTellTheirLine",
     "S107010001020304ED\nS10701000102030400\nS10701000102030GF1\n",
     0,
     0,
     0,
     0,
     {{eCheckByte, 2}, {eNonHex, 3}}},
    {"RecordsAfterBlankLinesTellTheirLine", "\n\r\nS107010001020304ED\n", 0, 0, 0, 0, {{eAsBinary, 3}}},
    {"NoEndRecordHasNoLine", kIntel1234, 0, 0, 0, 0, {{eNoEnd, 0}}},
};

class CLoadLineTest : public CHexfileTest, public ::testing::WithParamInterface<SLineCase> {};

TEST_P(CLoadLineTest, TellsTheLineOfTheFirstFailureAndOfEachWarning) {
    const SLineCase& sCase = GetParam();
    testing::internal::CaptureStdout();  // checksum failures are also printed
    EXPECT_EQ(sCase.m_nResult, Load(sCase.m_sContent, eAuto));
    (void)testing::internal::GetCapturedStdout();
    // The first failure is kept apart from the load's result, which can come from a later line.
    const CKedLinkHexfile::SLineFailure& sFailure = m_oImage.GetFirstLineFailure();
    EXPECT_EQ(sCase.m_nFirstResult, sFailure.m_nResult);
    EXPECT_EQ(sCase.m_nFirstLine, sFailure.m_nLine);
    EXPECT_EQ(sCase.m_nBroken, m_oImage.GetBrokenLineCount());
    std::vector<std::pair<CKedLinkHexfile::EWarning, std::size_t>> asWarningLines;
    for (const CKedLinkHexfile::SLoadWarning& sWarning : m_oImage.GetLoadWarnings()) {
        asWarningLines.emplace_back(sWarning.m_eWarning, sWarning.m_nLine);
    }
    EXPECT_EQ(sCase.m_asWarningLines, asWarningLines);
    // The next load starts afresh.
    EXPECT_EQ(0u, Load(kIntel1234 + kIntelEnd, eAuto));
    // A load without broken lines must reset both values; otherwise they would point into the
    // previous file.
    EXPECT_EQ(0u, m_oImage.GetFirstLineFailure().m_nLine);
    EXPECT_EQ(0u, m_oImage.GetBrokenLineCount());
}

INSTANTIATE_TEST_SUITE_P(Files, CLoadLineTest, ::testing::ValuesIn(kLineCases), kedtest::SCaseName());

TEST_F(CHexfileTest, BinaryFromAFifoIsReadThroughItsOneOpen) {
    const std::string sFifo = m_oDir.File("image.fifo");
    // Opening a FIFO blocks until the other end is opened too. Therefore the writer needs its own
    // thread: writing first on this one would wait forever for the reader.
    ASSERT_EQ(0, ::mkfifo(sFifo.c_str(), 0600));
    // The writer gives its bytes once and goes: a second open would wait for another writer.
    std::thread oWriter([&sFifo] {
        std::ofstream oFifo(sFifo, std::ios::binary);
        oFifo << "\x7F"
                 "ELF\n...";
    });
    EXPECT_EQ(0u, m_oImage.LoadFile(sFifo.c_str(), eAuto));
    oWriter.join();
    // A FIFO's status counts no bytes, and the binary image holds what the status counts.
    EXPECT_EQ(eBinary, m_oImage.GetType());
    // One block of no bytes, yet the load returned 0; the empty file case further down gives 0x93
    // instead.
    EXPECT_EQ((Blocks{{0, {}}}), BlocksOf(m_oImage));
}

TEST_F(CHexfileTest, ChecksumFailureMessageAsksToIgnoreAndIsPrinted) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(0x92u, Load(":0400000001020304F3\n", eAuto));
    // The dot after F3 is the line's end as the parser holds it, and the final line feed belongs
    // to the message. The same text appears in GetErrorMessage, framed by the file name and the
    // question.
    EXPECT_EQ("Invalid checksum in data line: :0400000001020304F3.\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ("File <" + m_sFile +
                  ">: checksum error.\n\nInvalid checksum in data line: :0400000001020304F3.\nIgnore error? ",
              m_oImage.GetErrorMessage());
}

// Both orders are tried, so neither kind of error can outrank the other: the later line sets
// result and text. A good line after it does not clear the failure. The text for a format error
// ends in a question to ignore it, the one for a record type error does not.
TEST_F(CHexfileTest, LastFailingLineDecides) {
    ASSERT_EQ(0x91u, Load(":0400000300000000F9\n:0100\n" + kIntel1234, eAuto));
    EXPECT_EQ("File <" + m_sFile + ">: checksum error.\n\nInvalid format in data line: :0100.\nIgnore error? ",
              m_oImage.GetErrorMessage());
    ASSERT_EQ(0x90u, Load(":0100\n:0400000300000000F9\n", eAuto));
    EXPECT_EQ("File <" + m_sFile + ">: could not be opened.\n\nInvalid record type in data line: :0400000300000000F9.",
              m_oImage.GetErrorMessage());
}

TEST_F(CHexfileTest, SRecordLengthMessage) {
    // The count FF announces 255 bytes where two follow. The file has no line feed, so the quoted
    // line has no dot at its end.
    ASSERT_EQ(0x91u, Load("S1FF0100", eAuto));
    EXPECT_EQ("File <" + m_sFile +
                  ">: checksum error.\n\nInvalid format in data line (line length): S1FF0100\nIgnore error? ",
              m_oImage.GetErrorMessage());
}

TEST_F(CHexfileTest, MissingFileCannotBeOpened) {
    const std::string sMissing = m_oDir.File("missing.hex");
    EXPECT_EQ(0x80u, m_oImage.LoadFile(sMissing.c_str(), eAuto));
    EXPECT_EQ("File <" + sMissing + "> could not be opened.", m_oImage.GetErrorMessage());
    // A failed load still takes over the name, whereas a failed save keeps the old one.
    EXPECT_EQ(sMissing, m_oImage.GetFilename());
}

TEST_F(CHexfileTest, NullNameDoesNothing) {
    ASSERT_EQ(0u, Load(kIntel1234, eAuto));
    EXPECT_EQ(0u, m_oImage.LoadFile(nullptr, eAuto));
    // Name and blocks both stay from the load before, though the null name returns 0 like a
    // successful one.
    EXPECT_EQ(m_sFile, m_oImage.GetFilename());
    EXPECT_EQ(1u, m_oImage.GetMemoryBlocks().size());
}

// An empty file holds no data whatever type it is loaded as; nothing is appended.
class CEmptyFileTest : public CHexfileTest, public ::testing::WithParamInterface<CKedLinkHexfile::EType> {};

TEST_P(CEmptyFileTest, HoldsNoData) {
    // A block from before the load shows that an empty file leaves the image alone, even for the
    // hex types, which otherwise replace its blocks.
    ASSERT_TRUE(m_oImage.AddMemoryBlock(0x20, k1234.data(), 4));
    EXPECT_EQ(0x93u, Load("", GetParam()));
    EXPECT_EQ("File <" + m_sFile + ">: could not be opened.\n\nEingabe " + m_sFile + " enthaelt keine Daten.",
              m_oImage.GetErrorMessage());
    EXPECT_EQ((Blocks{{0x20, k1234}}), BlocksOf(m_oImage));
}

// The names are built from the numeric enum values, so renumbering EType renames these tests.
INSTANTIATE_TEST_SUITE_P(Types, CEmptyFileTest, ::testing::Values(eAuto, eIntel, eMotorola, eBinary),
                         [](const auto& oInfo) { return "Type" + std::to_string(oInfo.param); });

TEST_F(CHexfileTest, BinaryLoadOfAnEmptyFileAppendsAnEmptyBlock) {
    ASSERT_TRUE(m_oImage.AddMemoryBlock(0x20, k1234.data(), 4));
    const std::string sEmpty = m_oDir.Write("empty.bin", "");
    // LoadFileBinary called directly differs from LoadFile here: an empty file is no error and
    // adds a block without bytes at address 0.
    EXPECT_EQ(0u, m_oImage.LoadFileBinary(sEmpty.c_str()));
    EXPECT_EQ((Blocks{{0x20, k1234}, {0, {}}}), BlocksOf(m_oImage));
    // The highest address is still that of 4 bytes at 0x20; the empty block has no last address
    // and must not count.
    EXPECT_EQ(0x23u, m_oImage.GetMaxAddress());
    EXPECT_EQ(0x80u, m_oImage.LoadFileBinary(m_oDir.File("missing").c_str()));
}

TEST_F(CHexfileTest, BinaryLoadAppendsHexLoadReplaces) {
    ASSERT_EQ(0u, Load(kIntel1234 + ":0400100010111213A6\n", eAuto));
    ASSERT_EQ(2u, m_oImage.GetMemoryBlocks().size());
    // A binary load puts its bytes into a further block at 0, although the first block covers the
    // same addresses. It ends at 2, so the highest address remains 0x13.
    ASSERT_EQ(0u, Load("\x01\x02\x03", eAuto, "image.bin"));
    EXPECT_EQ((Blocks{{0, k1234}, {0x10, {0x10, 0x11, 0x12, 0x13}}, {0, {1, 2, 3}}}), BlocksOf(m_oImage));
    EXPECT_EQ(0x13u, m_oImage.GetMaxAddress());
    // A hex load discards all three earlier blocks, the binary one included.
    ASSERT_EQ(0u, Load("S107010001020304ED\n", eAuto));
    EXPECT_EQ((Blocks{{0x100, k1234}}), BlocksOf(m_oImage));
}

TEST_F(CHexfileTest, LineOf1023CharactersIsRead) {
    // The record has 19 characters and is filled up with blanks to 1023, the longest line that is
    // read whole. Blanks after the check byte are not an error.
    const std::string sPadded = ":0400000001020304F2" + std::string(1023 - 19, ' ') + "\n";
    ASSERT_EQ(1024u, sPadded.size());
    EXPECT_EQ(0u, Load(sPadded + ":0400100010111213A6\n", eAuto));
    EXPECT_EQ((Blocks{{0, k1234}, {0x10, {0x10, 0x11, 0x12, 0x13}}}), BlocksOf(m_oImage));
}

TEST_F(CHexfileTest, LineOf1024CharactersEndsTheReadingWithAnError) {
    const std::string sRecord = ":0400000001020304F2";
    const std::string sLong = sRecord + std::string(1024 - 19, ' ');
    EXPECT_EQ(0x91u, Load(sLong + "\n:0400100010111213A6\n", eAuto));
    // The record at the start of the overlong line is still evaluated and its bytes are kept, but
    // the good record in the next line is not reached.
    EXPECT_EQ((Blocks{{0, k1234}}), BlocksOf(m_oImage));
    // Quotes the 1023 characters that were read. No dot follows, because the line feed was not
    // among them.
    EXPECT_EQ("File <" + m_sFile + ">: checksum error.\n\nInvalid format in data line: " + sLong.substr(0, 1023) +
                  "\nIgnore error? ",
              m_oImage.GetErrorMessage());
}

// Every byte value in every position of a line: whatever the result, no crash and no read
// beyond the line (the sanitizer builds watch).
TEST_F(CHexfileTest, ArbitraryBytesGiveErrorsNotCrashes) {
    for (const char cStart : {':', 'S'}) {
        std::string sContent;
        for (int nLine = 0; nLine < 64; ++nLine) {
            sContent += cStart;
            // The character after the start mark varies between digits, so the S lines include
            // valid types such as S1 and S3 and get past the type check into the parsing of count
            // and address.
            sContent += static_cast<char>(nLine % 2 == 0 ? '1' + nLine % 4 : '0' + nLine % 10);
            for (int i = 0; i < nLine * 3; ++i) {
                sContent += static_cast<char>((nLine * 131 + i * 17) % 256);
            }
            sContent += '\n';
        }
        testing::internal::CaptureStdout();
        (void)Load(sContent, eAuto);
        (void)testing::internal::GetCapturedStdout();
        // The file's first character decides the type, and no later line may change it, however
        // broken.
        EXPECT_EQ(cStart == ':' ? eIntel : eMotorola, m_oImage.GetType());
    }
}

// ---- addresses per load ---------------------------------------------------------------------

TEST_F(CHexfileTest, LowestExtendedAddressIsTheMinimum) {
    // The higher base comes first, so a minimum taken from the first address record would be
    // wrong.
    ASSERT_EQ(0u, Load(":020000040800F2\n" + kIntel1234 + ":020000040001F9\n" + kIntel1234, eAuto));
    EXPECT_EQ(0x10000u, m_oImage.GetMinAddress());
    EXPECT_EQ(0x08000003u, m_oImage.GetMaxAddress());
}

TEST_F(CHexfileTest, SameFileGivesTheSameImageWhateverWasLoadedBefore) {
    const std::string sHigh = m_oDir.Write("high.hex", ":020000040800F2\n" + kIntel1234);
    const std::string sLow = m_oDir.Write("low.hex", ":020000040001F9\n" + kIntel1234);
    const std::string sPlain = m_oDir.Write("plain.hex", kIntel1234);

    // Reference result from an object that has loaded nothing before; the later objects are
    // measured against it.
    CKedLinkHexfile oFresh;
    ASSERT_EQ(0u, oFresh.LoadFile(sHigh.c_str(), eAuto));
    EXPECT_EQ(0x08000000u, oFresh.GetMinAddress());

    // Another object's load must not change what this one makes of the same file.
    CKedLinkHexfile oOther;
    ASSERT_EQ(0u, oOther.LoadFile(sLow.c_str(), eAuto));
    CKedLinkHexfile oSecond;
    ASSERT_EQ(0u, oSecond.LoadFile(sHigh.c_str(), eAuto));
    EXPECT_EQ(0x08000000u, oSecond.GetMinAddress());

    // Nor must this object's own earlier load.
    ASSERT_EQ(0u, oSecond.LoadFile(sPlain.c_str(), eAuto));
    CKedLinkHexfile oPlain;
    ASSERT_EQ(0u, oPlain.LoadFile(sPlain.c_str(), eAuto));
    EXPECT_EQ(oPlain.GetMinAddress(), oSecond.GetMinAddress());
    EXPECT_EQ(3u, oSecond.GetMaxAddress());
    // A byte of the previous image that the plain file does not contain: it must read as 0, as an
    // address without data does, and not keep its old value.
    EXPECT_EQ(0u, oSecond.GetDataByte(0x08000000));
    char acSecond[256] = {};
    char acPlain[256] = {};
    ASSERT_TRUE(oSecond.GetPrintDump(acSecond, sizeof(acSecond), 16));
    ASSERT_TRUE(oPlain.GetPrintDump(acPlain, sizeof(acPlain), 16));
    EXPECT_STREQ(acPlain, acSecond);
}

// ---- memory ---------------------------------------------------------------------------------

TEST_F(CHexfileTest, MemoryFollowsTheBytesNotTheAddressRange) {
    const std::string sSparse =
        m_oDir.Write("sparse.hex", kIntel1234 + ":020000047FFF7C\n" + kIntel1234 + ":02000004FFFFFC\n:01FFFF00AB56\n");
    const long long nBefore = AllocatedBytesOnThisThread();
    ASSERT_EQ(0u, m_oImage.LoadFile(sSparse.c_str(), eAuto));
    // Nine bytes lie spread over the whole 4 GiB address space. Storage laid out by address range,
    // even as a coarse table, would show against this limit.
    EXPECT_LT(AllocatedBytesOnThisThread() - nBefore, 256 * 1024);
    EXPECT_EQ((Blocks{{0, k1234}, {0x7FFF0000, k1234}, {0xFFFFFFFF, {0xAB}}}), BlocksOf(m_oImage));
}

TEST_F(CHexfileTest, MemoryOfADenseImageIsAFewTimesItsBytes) {
    constexpr uint32_t kImageBytes = 1u << 20;
    CKedLinkHexfile oSource;
    Bytes anBytes(kImageBytes);
    for (uint32_t i = 0; i < kImageBytes; ++i) {
        // The bytes repeat after 256 steps and take each value once in between, so bytes stored at
        // a shifted place would show in the comparison.
        anBytes[i] = static_cast<unsigned char>(i * 7);
    }
    ASSERT_TRUE(oSource.AddMemoryBlock(0x10000, anBytes.data(), kImageBytes));
    const std::string sFile = m_oDir.File("dense.hex");
    ASSERT_EQ(0u, oSource.SaveFile(sFile.c_str(), eIntel));

    const long long nBefore = AllocatedBytesOnThisThread();
    ASSERT_EQ(0u, m_oImage.LoadFile(sFile.c_str(), eAuto));
    // The source image is built and saved before counting starts, so this covers the load alone:
    // up to 8 bytes allocated per image byte, with the Intel text itself being more than twice as
    // long as the data.
    EXPECT_LT(AllocatedBytesOnThisThread() - nBefore, 8LL * kImageBytes);
    EXPECT_EQ((Blocks{{0x10000, anBytes}}), BlocksOf(m_oImage));
}

// ---- traces ---------------------------------------------------------------------------------

TEST_F(CHexfileTest, TracesTheLoadToATraceClient) {
    ASSERT_EQ(0, CTraceServer::Init(0));
    // Its destructor disables the trace server also when an ASSERT leaves the test early;
    // otherwise the server would stay on for the tests after it. Being declared before oClient, it
    // is destroyed after it.
    struct SDisable {
        ~SDisable() { (void)CTraceServer::Disable(); }
    } sDisable;
    kedtest::CTraceClient oClient;
    ASSERT_TRUE(oClient.Activate(0x1F, {0, 0, 0, 0xFFFFFFFF}));

    ASSERT_EQ(0u, Load("S00600004844521B\nS5030001FB\nS107010001020304ED\n", eAuto, "traced.s19"));
    (void)Load("", eAuto, "empty.hex");
    std::vector<std::string> asTexts;
    for (const kedtest::Bytes& anDatagram : oClient.MessagesUntilServed()) {
        asTexts.push_back(kedtest::TraceMessageText(anDatagram).value_or("?"));
    }
    const std::string sTraced = m_oDir.File("traced.s19");
    const std::string sEmpty = m_oDir.File("empty.hex");
    // S0 and S5 are told apart in the trace though neither fails the load, and the S1 line leaves
    // no message. The empty file gives its message twice and no loading message before it; a
    // change to the number or order of trace calls breaks this list.
    const std::vector<std::string> asExpected = {
        "Datei " + sTraced + " wird geladen. ",
        "start reading input lines.",
        "Ignored S-record format: S00600004844521B",
        "Not supported S-record format: S5030001FB",
        "reading input lines completed.",
        "input lines converted to internal data structure.",
        "internal byte map is destructed.",
        "Eingabe " + sEmpty + " enthaelt keine Daten.",
        "Eingabe " + sEmpty + " enthaelt keine Daten.",
    };
    EXPECT_EQ(asExpected, asTexts);
}

// ---- single bytes and blocks ----------------------------------------------------------------

TEST(KedLinkHexfileBytes, FirstBlockThatHoldsTheAddressWins) {
    CKedLinkHexfile oImage;
    const Bytes anFirst = {0x11, 0x12, 0x13};
    const Bytes anSecond = {0x21, 0x22, 0x23, 0x24};
    ASSERT_TRUE(oImage.AddMemoryBlock(0x100, anFirst.data(), 3));
    ASSERT_TRUE(oImage.AddMemoryBlock(0x101, anSecond.data(), 4));
    EXPECT_EQ(0x104u, oImage.GetMaxAddress());
    // Address 0x101 lies in both blocks, and the one added first answers. 0x104 lies in the second
    // alone, so the search goes on when the first does not match.
    EXPECT_EQ(0x12, oImage.GetDataByte(0x101));
    EXPECT_EQ(0x24, oImage.GetDataByte(0x104));
    EXPECT_EQ(0, oImage.GetDataByte(0xFF));
    EXPECT_EQ(0, oImage.GetDataByte(0x105));

    oImage.SetDataByte(0x102, 0x99);
    EXPECT_EQ(0x99, oImage.GetDataByte(0x102));
    // Address 0x102 is index 1 of the second block. Its byte keeps 22, so a write changes the
    // first matching block and leaves a hidden byte beneath it as it was.
    EXPECT_EQ(0x22, oImage.GetMemoryBlocks()[1]->m_pData[1]);
    // Counts stored bytes, 3 + 4, not distinct addresses: the two overlapping ones are counted
    // twice.
    EXPECT_EQ(7u, oImage.GetTotalBytes());
}

TEST(KedLinkHexfileBytes, ByteOutsideEveryBlockGetsABlockOfItsOwn) {
    CKedLinkHexfile oImage;
    ASSERT_TRUE(oImage.AddMemoryBlock(0x100, k1234.data(), 4));
    oImage.SetDataByte(0x80, 0x5A);
    // The new one-byte block goes to the end of the list although its address is lower; blocks are
    // not kept sorted by address.
    EXPECT_EQ((Blocks{{0x100, k1234}, {0x80, {0x5A}}}), BlocksOf(oImage));
    EXPECT_EQ(0x80u, oImage.GetMinAddress());
    EXPECT_EQ(0x103u, oImage.GetMaxAddress());
    oImage.SetDataByte(0x2000, 0xA5);
    EXPECT_EQ(0x2000u, oImage.GetMaxAddress());
    EXPECT_EQ(0xA5, oImage.GetDataByte(0x2000));
}

TEST(KedLinkHexfileBytes, RecalcMinMaxIgnoresEmptyBlocks) {
    CKedLinkHexfile oImage;
    oImage.RecalcMinMax();
    EXPECT_EQ(0u, oImage.GetMaxAddress());
    // The empty block sits at 0, below the real data, so counting it would pull the minimum down
    // from 0x300.
    ASSERT_TRUE(oImage.AddMemoryBlock(new CKedLinkHexfile::SMemoryBlock(0, nullptr, 0)));
    ASSERT_TRUE(oImage.AddMemoryBlock(0x300, k1234.data(), 4));
    oImage.RecalcMinMax();
    EXPECT_EQ(0x300u, oImage.GetMinAddress());
    EXPECT_EQ(0x303u, oImage.GetMaxAddress());
    oImage.ClearMemoryBlocks();
    EXPECT_TRUE(oImage.GetMemoryBlocks().empty());
    oImage.RecalcMinMax();
    // Without blocks the maximum returns to 0 but the minimum keeps its last value, so it means
    // something only while the image holds data.
    EXPECT_EQ(0x300u, oImage.GetMinAddress());
    EXPECT_EQ(0u, oImage.GetMaxAddress());
}

TEST(KedLinkHexfileBytes, BlockBeyondTheAddressSpaceIsRefused) {
    CKedLinkHexfile oImage;
    // Four bytes from 0xFFFFFFFE would need two addresses beyond the space. From 0xFFFFFFFC they
    // end exactly at 0xFFFFFFFF, which is allowed although the address after the last byte no
    // longer fits 32 bits.
    EXPECT_FALSE(oImage.AddMemoryBlock(0xFFFFFFFE, k1234.data(), 4));
    EXPECT_FALSE(oImage.AddMemoryBlock(nullptr));
    EXPECT_TRUE(oImage.AddMemoryBlock(0xFFFFFFFC, k1234.data(), 4));
    EXPECT_EQ(0xFFFFFFFFu, oImage.GetMaxAddress());
    EXPECT_EQ(0x04, oImage.GetDataByte(0xFFFFFFFF));
}

TEST(KedLinkHexfileBytes, BlocksCompareSizeAndBytesNotAddress) {
    const CKedLinkHexfile::SMemoryBlock sA(0x100, k1234.data(), 4);
    const CKedLinkHexfile::SMemoryBlock sB(0x200, k1234.data(), 4);
    // A null source with a size gives a block of that many zeros. It shares address and size with
    // sA, so the inequality can come from the bytes alone.
    const CKedLinkHexfile::SMemoryBlock sZeros(0x100, nullptr, 4);
    EXPECT_TRUE(sA == sB);
    EXPECT_TRUE(sA != sZeros);
    EXPECT_EQ(0, sZeros.m_pData[3]);
    EXPECT_TRUE(CKedLinkHexfile::SMemoryBlock() == CKedLinkHexfile::SMemoryBlock(5, nullptr, 0));
}

struct SSizeCase {
    int m_nBytes;
    const char* m_sText;
};

class CSizeStringTest : public ::testing::TestWithParam<SSizeCase> {};

TEST_P(CSizeStringTest, KbyteForWholeKibibytes) {
    EXPECT_EQ(GetParam().m_sText, CKedLinkHexfile::GetSizeString(GetParam().m_nBytes));
}

// Zero is a multiple of 1024 and therefore prints as "0 kbyte", while 1025 falls back to bytes
// instead of being rounded.
INSTANTIATE_TEST_SUITE_P(Sizes, CSizeStringTest,
                         ::testing::Values(SSizeCase{2048, "2 kbyte"}, SSizeCase{1000, "1000 byte"},
                                           SSizeCase{0, "0 kbyte"}, SSizeCase{1024, "1 kbyte"},
                                           SSizeCase{1025, "1025 byte"}, SSizeCase{1, "1 byte"}),
                         [](const auto& oInfo) { return "Bytes" + std::to_string(oInfo.param.m_nBytes); });

// The only test that takes names from the process-wide counter: it starts at 1 in a fresh
// process and goes on counting when the test is repeated.
TEST(KedLinkHexfileName, NullNameCountsTemporaryNames) {
    CKedLinkHexfile oImage;
    oImage.SetFilename(nullptr);
    const std::string sFirst = oImage.GetFilename();
    ASSERT_EQ(0u, sFirst.rfind("tmp", 0)) << sFirst;
    const int nFirst = std::atoi(sFirst.c_str() + 3);
    // Building the name again from the parsed number rules out leading zeros or characters after
    // it, which atoi would have passed over.
    EXPECT_EQ("tmp" + std::to_string(nFirst), sFirst);
    EXPECT_EQ(0, (nFirst - 1) % 2) << "two names per run of this test, the first run starts at tmp1";
    CKedLinkHexfile oOther;
    oOther.SetFilename(nullptr);
    EXPECT_EQ("tmp" + std::to_string(nFirst + 1), oOther.GetFilename());
    oImage.SetFilename("fw.hex");
    EXPECT_EQ("fw.hex", oImage.GetFilename());
}

// ---- one line on its own --------------------------------------------------------------------

TEST(KedLinkHexfileLine, IntelLineIntoAMapOfItsOwn) {
    CKedLinkHexfile oImage;
    CKedLinkHexfile::CByteMap oMap;
    unsigned int nBase = 0;
    // The length 16 includes a trailing NUL, the form in which a line arrives when its line feed
    // was replaced; the calls below pass lines without one, and both are accepted.
    EXPECT_EQ(0u, oImage.AnalizeLineIntel(std::string(":020000040800F2\0", 16), oMap, nBase));
    EXPECT_EQ(0x08000000u, nBase);
    // The base address lives in the caller's nBase and carries over from call to call, so this
    // record's bytes land at 0x08000000.
    EXPECT_EQ(0u, oImage.AnalizeLineIntel(":0400000001020304F2", oMap, nBase));
    // S-records carry full addresses: the bytes go to 0x100 in the same map, whatever the Intel
    // base is.
    EXPECT_EQ(0u, oImage.AnalizeLineMotorola("S107010001020304ED", oMap));
    CKedLinkHexfile::MemoryBlockVector aoBlocks;
    oMap.ToMemoryBlocks(aoBlocks);
    ASSERT_EQ(2u, aoBlocks.size());
    // The map gives its blocks in address order, although the bytes for 0x08000000 were put in
    // first.
    EXPECT_EQ(0x100u, aoBlocks[0]->m_nAddress);
    EXPECT_EQ(0x08000000u, aoBlocks[1]->m_nAddress);
    EXPECT_EQ(0x08000003u, oImage.GetMaxAddress());
    oMap.Clear();
    EXPECT_TRUE(oMap.IsEmpty());
    // The vector still holds two blocks from before, so ending up empty shows that ToMemoryBlocks
    // replaces its contents and does not append.
    oMap.ToMemoryBlocks(aoBlocks);
    EXPECT_TRUE(aoBlocks.empty());
}

}  // namespace
}  // namespace kedimagetest
