// Byte layouts of the trace telegrams, checked against hand-assembled datagrams.
#include "tests/support/CaseName.h"
#include "trace/TraceTelegram.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the data part, without the six header bytes, into a vector so that EXPECT_EQ can compare
// and print it. A telegram without data gives an empty vector.
Bytes DataOf(const CTraceTelegram& oTelegram) {
    const uint8_t* pData = oTelegram.GetData();
    return Bytes(pData, pData + oTelegram.GetDataLen());
}

// ---- parsing a received datagram -----------------------------------------------------------------

struct SParseCase {
    const char* m_sName;
    Bytes m_anReceived;
    // Type, counter and data are what the accessors must return after parsing, not the raw fields
    // of the datagram.
    uint16_t m_nType;
    uint16_t m_nCounter;
    Bytes m_anData;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SParseCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

// A datagram starts with three little-endian 16-bit fields: length, type and counter. The length
// counts type, counter and data, so 0x05 means one data byte. Six bytes or fewer leave the
// telegram empty, with type and counter 0 whatever arrived. From seven bytes on, the header is
// kept and the data is the smaller of length - 4 and received - 6: length 0x10 claims 12 data
// bytes, but 8 received bytes yield 2. A length below 4 yields none.
const SParseCase kParseCases[] = {
    {"Nothing", {}, 0, 0, {}},
    {"SixBytesAreEmpty", {0x05, 0x00, 0x02, 0x00, 0x03, 0x00}, 0, 0, {}},
    {"SevenBytes", {0x05, 0x00, 0x02, 0x00, 0x03, 0x00, 0xAA}, 0x0002, 0x0003, {0xAA}},
    {"LengthFieldBelowFour", {0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB}, 0x0002, 0, {}},
    {"LengthFieldBeyondReceived", {0x10, 0x00, 0x01, 0x80, 0x34, 0x12, 0xAA, 0xBB}, 0x8001, 0x1234, {0xAA, 0xBB}},
    {"LengthFieldShorterThanReceived", {0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}, 0x0002, 0, {0xAA}},
};

class CTraceTelegramParseTest : public ::testing::TestWithParam<SParseCase> {};

TEST_P(CTraceTelegramParseTest, TakesHeaderAndClampedData) {
    const SParseCase& sCase = GetParam();
    // For the case "Nothing" data() may be a null pointer, so the constructor has to accept null
    // together with size 0.
    const CTraceTelegram oTelegram(sCase.m_anReceived.data(), sCase.m_anReceived.size());
    EXPECT_EQ(sCase.m_nType, oTelegram.GetType());
    EXPECT_EQ(sCase.m_nCounter, oTelegram.GetCounter());
    EXPECT_EQ(sCase.m_anData, DataOf(oTelegram));
}

INSTANTIATE_TEST_SUITE_P(Received, CTraceTelegramParseTest, ::testing::ValuesIn(kParseCases), kedtest::SCaseName());

// ---- trace message -------------------------------------------------------------------------------

TEST(CTraceMessageTelegramTest, OneCharFileTwoCharTextIsThirtyByteDatagram) {
    // The fields before the texts take 17 bytes. Each text then has its own 16-bit length in front
    // of it and no terminator, so the position of the message text depends on the length of the
    // file name.
    CTraceMessageTelegram oTelegram;
    oTelegram.SetCounter(0x0005);
    oTelegram.SetTimeStamp(0x11223344, 0x000A0B0C);
    oTelegram.SetLevel(0x04);
    oTelegram.SetCategory(0x03);
    oTelegram.SetBitmask(0xFFFFFFFF);
    oTelegram.SetExtra(0x07);
    oTelegram.SetLine(0x0102);
    oTelegram.SetFileName(1, "a");
    oTelegram.SetMessageText(2, "bc");
    const Bytes anExpected = {
        0x1C, 0x00, 0x01, 0x40, 0x05, 0x00,  // length 28, type 0x4001, counter 5
        0x44, 0x33, 0x22, 0x11,              // seconds
        0x0C, 0x0B, 0x0A, 0x00,              // microseconds
        0x04, 0x03,                          // level, category
        0xFF, 0xFF, 0xFF, 0xFF,              // bitmask
        0x07,                                // extra
        0x02, 0x01,                          // line 258
        0x01, 0x00, 'a',                     // F = 1
        0x02, 0x00, 'b',  'c',               // T = 2
    };
    // 17 fixed bytes + (2 + 1) for the file name + (2 + 2) for the text = 24. Adding 4 gives the
    // length field 28, and adding the 6 header bytes gives the 30-byte datagram.
    EXPECT_EQ(24u, oTelegram.GetDataLen());
    EXPECT_EQ(anExpected, oTelegram.GetDatagram());
}

TEST(CTraceMessageTelegramTest, NullOrZeroLengthClearsTexts) {
    CTraceMessageTelegram oTelegram;
    // Both texts are filled first, so the empty results below can come only from the clearing
    // calls.
    oTelegram.SetFileName(3, "abc");
    oTelegram.SetMessageText(3, "xyz");
    oTelegram.SetFileName(0, "abc");
    // With a null pointer the length 5 must be ignored, otherwise the setter would read through
    // null.
    oTelegram.SetMessageText(5, nullptr);
    EXPECT_EQ("", oTelegram.GetFileName());
    EXPECT_EQ("", oTelegram.GetMessageText());
    // The two length fields stay in the data with value 0: 17 + 2 + 2 = 21.
    EXPECT_EQ(21u, oTelegram.GetDataLen());
}

TEST(CTraceMessageTelegramTest, TextsBeyondLengthFieldAreCutTextFirst) {
    const std::string sLong(65535, 'x');
    CTraceMessageTelegram oTelegram;
    oTelegram.SetFileName(1000, sLong.data());
    // The text asks for 65535 characters, but only 65531 - 21 - 1000 = 64510 still fit. The file
    // name keeps its full 1000.
    oTelegram.SetMessageText(65535, sLong.data());
    // The length field (data + 4) tops out at 65535: 65531 data bytes = 21 fixed + 1000 + 64510.
    ASSERT_EQ(65531u, oTelegram.GetDataLen());
    const Bytes anDatagram = oTelegram.GetDatagram();
    // The datagram is larger than its length field says by the two bytes of that field itself:
    // 65535 + 2.
    ASSERT_EQ(65537u, anDatagram.size());
    EXPECT_EQ(0xFF, anDatagram[0]);
    EXPECT_EQ(0xFF, anDatagram[1]);
    EXPECT_EQ(1000u, anDatagram[6 + 17] | (anDatagram[6 + 18] << 8));
    // 6 header bytes, 17 fixed bytes, the 2-byte file name length and 1000 name characters precede
    // the length of the text.
    const size_t nTextLenAt = 6 + 19 + 1000;
    EXPECT_EQ(64510u, anDatagram[nTextLenAt] | (anDatagram[nTextLenAt + 1] << 8));
}

// ---- activate request ----------------------------------------------------------------------------

struct SActivateCase {
    const char* m_sName;
    Bytes m_anReceived;
    uint8_t m_nLevel;
    // Number of bitmasks that can be read, which may be lower than the count declared in the
    // second data byte.
    unsigned m_nCount;
    std::vector<uint32_t> m_anBitmasks;  // the first m_nCount, then one that must read 0
    // The CRC byte as found in the data, at offset 2 + 4 * declared count, with that count capped
    // at 32. It is 0 when the offset lies outside the data.
    uint8_t m_nCrc;
    // The XOR over header and data without the last data byte. An intact request has the same
    // value in m_nCrc.
    uint8_t m_nCalculated;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SActivateCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

Bytes MaximalRequest() {
    // Declares 40 bitmasks and carries 32 (all 0 but the last, 0x80000000) and a CRC byte.
    Bytes anBytes = {0x87, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x28};
    // 8 is the header plus level and count, and 128 is 32 bitmasks of 4 bytes. The eight bytes
    // already set are kept.
    anBytes.resize(8 + 128, 0x00);
    // Bitmask 31 starts at 8 + 124 = 132. Its fourth byte is the most significant one, so 0x80
    // there reads as 0x80000000.
    anBytes[8 + 4 * 31 + 3] = 0x80;
    // 87 ^ 01 (type) ^ 01 ^ 28 ^ 80 = 2F
    anBytes.push_back(0x2F);
    return anBytes;
}

// In "Example" the four FF bytes and the two 01 bytes cancel out, leaving 0B ^ 1F = 14. The last
// case has an empty bitmask list because MaximalRequestReadsLastBitmaskOnly reads its values.
const SActivateCase kActivateCases[] = {
    {"Example",
     {0x0B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1F, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x14},
     0x1F,
     1,
     {0xFFFFFFFF, 0},
     0x14,
     0x14},
    // Declares 3 bitmasks, carries 2 (0x00000001, 0x00000008) and one more byte. The CRC byte
    // would sit at data offset 14, outside the 11 data bytes: 0. Calculated:
    // 0F ^ 01 ^ 04 ^ 03 ^ 01 ^ 08 = 00 (the last byte 0x55 is left out).
    {"DeclaresThreeCarriesTwo",
     {0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x03, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x55},
     0x04,
     2,
     {0x00000001, 0x00000008, 0},
     0x00,
     0x00},
    // Five data bytes: too few for a level; 09 ^ 01 ^ 1F ^ 01 ^ AA ^ BB = 07.
    {"FiveDataBytes", {0x09, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1F, 0x01, 0xAA, 0xBB, 0xCC}, 0x00, 0, {0}, 0x00, 0x07},
    // The length field claims 32 bytes, 13 arrived: the data is the example's, and so is the CRC,
    // which covers the length of what was received (0x0B).
    {"LengthFieldBeyondReceived",
     {0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1F, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x14},
     0x1F,
     1,
     {0xFFFFFFFF, 0},
     0x14,
     0x14},
    // Counter bytes count too: 0B ^ 01 ^ 34 ^ 12 ^ 1F ^ 01 = 32.
    {"CounterInCrc",
     {0x0B, 0x00, 0x01, 0x00, 0x34, 0x12, 0x1F, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x32},
     0x1F,
     1,
     {0xFFFFFFFF, 0},
     0x32,
     0x32},
    {"CountCappedAt32", MaximalRequest(), 0x01, 32, {}, 0x2F, 0x2F},
};

class CTraceActivateReqTest : public ::testing::TestWithParam<SActivateCase> {};

TEST_P(CTraceActivateReqTest, AccessorsStayInsideData) {
    const SActivateCase& sCase = GetParam();
    // The inner telegram is a temporary that is gone after this statement, so the request must not
    // depend on it when the accessors run.
    const CTraceActivateReqTelegram oRequest(CTraceTelegram(sCase.m_anReceived.data(), sCase.m_anReceived.size()));
    EXPECT_EQ(sCase.m_nLevel, oRequest.GetTraceLevel());
    ASSERT_EQ(sCase.m_nCount, oRequest.GetBitmaskCount());
    // The lists run one entry past the count, so the last pass checks that an index equal to the
    // count gives 0.
    for (size_t i = 0; i < sCase.m_anBitmasks.size(); ++i) {
        EXPECT_EQ(sCase.m_anBitmasks[i], oRequest.GetFilterBitmask(static_cast<unsigned>(i))) << "bitmask " << i;
    }
    EXPECT_EQ(sCase.m_nCrc, oRequest.GetCrc());
    EXPECT_EQ(sCase.m_nCalculated, oRequest.CalcCrc() & 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Received, CTraceActivateReqTest, ::testing::ValuesIn(kActivateCases), kedtest::SCaseName());

TEST(CTraceActivateReqTest, MaximalRequestReadsLastBitmaskOnly) {
    const Bytes anBytes = MaximalRequest();
    const CTraceActivateReqTelegram oRequest(CTraceTelegram(anBytes.data(), anBytes.size()));
    EXPECT_EQ(0u, oRequest.GetFilterBitmask(30));
    EXPECT_EQ(0x80000000u, oRequest.GetFilterBitmask(31));
    // Index 32 is below the declared 40 but beyond the cap. The CRC byte 0x2F sits at that place
    // in the data, so an unchecked read would not give 0.
    EXPECT_EQ(0u, oRequest.GetFilterBitmask(32));
}

// ---- get-categories reply ------------------------------------------------------------------------

TEST(CTraceGetCategoriesCnfTest, NamesZeroAndThreeGiveFourEntries) {
    CTraceGetCategoriesCnfTelegram oReply;
    oReply.SetCounter(0x0102);
    ASSERT_EQ(0, oReply.SetCategoryName(0, 2, "ab"));
    ASSERT_EQ(0, oReply.SetCategoryName(3, 3, "xyz"));
    // The count is the highest named index plus one. Entries 1 and 2 were never set and still take
    // a zero length byte each: 1 + 3 + 1 + 1 + 4 = 10 data bytes.
    EXPECT_EQ(4u, oReply.GetCategoriesCount());
    EXPECT_EQ(10u, oReply.GetDataLen());
    const Bytes anExpected = {0x0E, 0x00, 0x02, 0x80, 0x02, 0x01,  // length 14, type 0x8002, counter
                              0x04,                                // C
                              0x02, 'a',  'b',  0x00, 0x00, 0x03, 'x', 'y', 'z'};
    EXPECT_EQ(anExpected, oReply.GetDatagram());
}

TEST(CTraceGetCategoriesCnfTest, LongNamesAreCutAndEmptyOnesCleared) {
    CTraceGetCategoriesCnfTelegram oReply;
    const std::string sLong(40, 'n');
    // Valid indexes are 0 to 31. The rejected call must leave the reply unchanged.
    EXPECT_EQ(-1, oReply.SetCategoryName(32, 1, "x"));
    ASSERT_EQ(0, oReply.SetCategoryName(31, 40, sLong.data()));
    EXPECT_EQ(32u, oReply.GetCategoriesCount());
    // The count byte, 32 length bytes and the 32 characters left of the 40 passed in.
    EXPECT_EQ(1u + 32u + 32u, oReply.GetDataLen());
    const Bytes anData = DataOf(oReply);
    EXPECT_EQ(32u, anData[32]);  // entry 31: after C and 31 empty entries
    // Clearing the only name drops the count from 32 to 0, since empty entries after the last name
    // are not sent.
    ASSERT_EQ(0, oReply.SetCategoryName(31, 0, sLong.data()));
    EXPECT_EQ(0u, oReply.GetCategoriesCount());
    EXPECT_EQ(Bytes{0x00}, DataOf(oReply));
}

// ---- the telegrams this server never sends -------------------------------------------------------

TEST(CTraceActivateCnfTest, ReturnCodeStartsAtFF) {
    CTraceActivateCnfTelegram oConfirmation;
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ((Bytes{0x05, 0x00, 0x01, 0x80, 0x00, 0x00, 0xFF}), oConfirmation.GetDatagram());
    oConfirmation.SetReturnCode(0x00);
    EXPECT_EQ(Bytes{0x00}, DataOf(oConfirmation));
}

TEST(CStatusReqTest, ReadsExactlyFiveDataBytes) {
    const Bytes anFive = {0x09, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07, 0x78, 0x56, 0x34, 0x12};
    const CStatusReqTelegram oRequest(CTraceTelegram(anFive.data(), anFive.size()));
    EXPECT_EQ(0x07, oRequest.GetCategory());
    EXPECT_EQ(0x12345678u, oRequest.GetFilterBitmask());
    // The category byte 0x07 is present here, yet it must read as 0: one missing bitmask byte
    // makes both fields unavailable.
    const Bytes anFour = {0x08, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07, 0x78, 0x56, 0x34};
    const CStatusReqTelegram oShort(CTraceTelegram(anFour.data(), anFour.size()));
    EXPECT_EQ(0, oShort.GetCategory());
    EXPECT_EQ(0u, oShort.GetFilterBitmask());
}

TEST(CStatusCnfTest, NameAndValueFollowFixedFields) {
    CStatusCnfTelegram oConfirmation;
    oConfirmation.SetName(2, "nm");
    oConfirmation.SetValue(1, "v");
    // Nothing but name and value is set, so the 17 bytes of fixed fields must all be 0.
    Bytes anExpected(17, 0x00);
    anExpected.insert(anExpected.end(), {0x02, 0x00, 'n', 'm', 0x01, 0x00, 'v'});
    EXPECT_EQ(anExpected, DataOf(oConfirmation));
    EXPECT_EQ(0x8003, oConfirmation.GetType());
}

// ---- copy, assignment, swap ----------------------------------------------------------------------

TEST(CTraceTelegramTest, CopyOfSubclassCarriesItsBytes) {
    CTraceGetCategoriesCnfTelegram oReply;
    oReply.SetCounter(7);
    ASSERT_EQ(0, oReply.SetCategoryName(1, 1, "z"));
    const Bytes anExpected = {0x08, 0x00, 0x02, 0x80, 0x07, 0x00, 0x02, 0x00, 0x01, 'z'};

    // Copying into the base type must keep the whole content, so the bytes cannot live in members
    // of the subclass.
    const CTraceTelegram oCopy(oReply);
    EXPECT_EQ(anExpected, oCopy.GetDatagram());

    CTraceTelegram oAssigned;
    oAssigned = oReply;
    EXPECT_EQ(anExpected, oAssigned.GetDatagram());

    const Bytes anOther = {0x05, 0x00, 0x02, 0x00, 0x09, 0x00, 0xAA};
    CTraceTelegram oSwapped(anOther.data(), anOther.size());
    // Both sides are checked afterwards, and they differ in length, so a swap that moves bytes but
    // not sizes would fail.
    oSwapped.Swap(oAssigned);
    EXPECT_EQ(anExpected, oSwapped.GetDatagram());
    EXPECT_EQ(anOther, oAssigned.GetDatagram());
}

}  // namespace
