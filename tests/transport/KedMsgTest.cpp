/*
 * Checks the byte layout and parsing rules of CKedMsg with hand-worked telegrams. The layout is a
 * little-endian length that counts what follows it, then command code, message ID, optional data
 * and one check byte, the XOR of the bytes between length and check byte. The parameterised cases
 * build a message from fields, compare its bytes with the table, then parse those same bytes back.
 * The single tests cover the edges: short buffers, a wrong length field, missing data, reuse of an
 * object and integer conversion.
 */
#include "transport/KedMsg.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/CaseName.h"
#include "tests/support/ScriptedPeer.h"

namespace {

using kedtest::Bytes;
using kedtest::HexBytes;

Bytes Serialised(const CKedMsg& o) {
    std::string s;
    o.GetMessageData(s);
    return Bytes(s.begin(), s.end());
}

// m_sData and m_sExpected are hex text for HexBytes; an empty m_sData means a message without
// data.
struct SBuildCase {
    const char* m_sName;
    uint16_t m_nCmdCode;
    uint16_t m_nMsgID;
    const char* m_sData;
    const char* m_sExpected;  // hand-calculated / worked examples
};

// Worked example for CanRequest32BitValue: 4 data bytes give length 5 + 4 = 9, and
// 41^02^03^00^0F^00^00^00 = 4F is the check byte. The length bytes stay out of the XOR.
const SBuildCase kBuildCases[] = {
    {"CanRequestNoData", 0x020C, 2, "", "05 00 0C 02 02 00 0C"},
    {"CanConfirmation", 0x820C, 2, "00", "06 00 0C 82 02 00 00 8C"},
    {"CanRequest32BitValue", 0x0241, 3, "0F 00 00 00", "09 00 41 02 03 00 0F 00 00 00 4F"},
    {"ConnectRequestPrefix2", 0x0201, 1, "", "05 00 01 02 01 00 02"},
    {"AliveRequest5000", 0x020D, 0, "88 13 00 00", "09 00 0D 02 00 00 88 13 00 00 94"},
    {"AliveConfirmation", 0x820D, 0, "00", "06 00 0D 82 00 00 00 8F"},
    {"ConnectRefusal", 0x8201, 1, "FF", "06 00 01 82 01 00 FF 7D"},
    {"AllZero", 0x0000, 0, "", "05 00 00 00 00 00 00"},
};

class CKedMsgBuildTest : public ::testing::TestWithParam<SBuildCase> {};

TEST_P(CKedMsgBuildTest, SerialisesAsOnTheWire) {
    const SBuildCase& s = GetParam();
    const Bytes aoData = HexBytes(s.m_sData);
    // An empty vector's data() may or may not be null, so nullptr is passed explicitly to keep the
    // no-data case the same everywhere.
    const CKedMsg o(s.m_nCmdCode, s.m_nMsgID, aoData.empty() ? nullptr : aoData.data(),
                    static_cast<uint16_t>(aoData.size()));
    EXPECT_EQ(HexBytes(s.m_sExpected), Serialised(o));
    EXPECT_TRUE(o.IsValid());
    EXPECT_TRUE(o.IsCRCValid());

    CKedMsg oParsed;
    const Bytes aoWire = HexBytes(s.m_sExpected);
    EXPECT_TRUE(oParsed.SetMessage(aoWire.data(), static_cast<uint16_t>(aoWire.size())));
    EXPECT_EQ(s.m_nCmdCode, oParsed.GetCmdCode());
    EXPECT_EQ(s.m_nMsgID, oParsed.GetMsgID());
    EXPECT_EQ(std::string(aoData.begin(), aoData.end()), oParsed.GetData());
    EXPECT_TRUE(oParsed.IsCRCValid());
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, CKedMsgBuildTest, ::testing::ValuesIn(kBuildCases), kedtest::SCaseName());

TEST(CKedMsgTest, SevenByteConfirmationParsesWithoutData) {
    // Seven bytes is the smallest whole message: 2 length, 2 command, 2 ID, 1 check byte
    // (0C^82^02^00 = 8C).
    const Bytes ao = HexBytes("05 00 0C 82 02 00 8C");
    const CKedMsg o(ao.data(), static_cast<uint16_t>(ao.size()));
    EXPECT_TRUE(o.IsValid());
    EXPECT_TRUE(o.IsConfirmation());
    EXPECT_TRUE(o.GetData().empty());
    EXPECT_TRUE(o.IsCRCValid());
}

TEST(CKedMsgTest, ShortBufferGivesEmptyMessage) {
    for (const char* sHex : {"", "05", "05 00 0C 82 02 00"}) {
        const Bytes ao = HexBytes(sHex);
        // Starts from non-zero fields, so the zeros expected below prove that a failed parse
        // clears the old content.
        CKedMsg o(0x1234, 7, nullptr, 0);
        EXPECT_FALSE(o.SetMessage(ao.empty() ? nullptr : ao.data(), static_cast<uint16_t>(ao.size()))) << sHex;
        EXPECT_EQ(0, o.GetCmdCode());
        EXPECT_EQ(0, o.GetMsgID());
        EXPECT_EQ(5, o.GetLength());
        EXPECT_EQ(0, o.GetCRC());
        EXPECT_TRUE(o.GetData().empty());
    }
}

TEST(CKedMsgTest, WrongLengthFieldParsesButIsInvalid) {
    const Bytes ao = HexBytes("09 00 41 02 03 00 0F 00 4F");  // 9 bytes, length field says 11
    CKedMsg o;
    EXPECT_FALSE(o.SetMessage(ao.data(), static_cast<uint16_t>(ao.size())));
    EXPECT_EQ(0x0241, o.GetCmdCode());
    EXPECT_EQ(3, o.GetMsgID());
    // Data is cut by the buffer size, 9 - 7 = 2 bytes, not by the length field. The explicit count
    // keeps the trailing zero byte in the string.
    EXPECT_EQ(std::string("\x0F\x00", 2), o.GetData());
    EXPECT_EQ(0x4F, o.GetCRC());
    EXPECT_EQ(9, o.GetLength());
}

TEST(CKedMsgTest, DefaultMessageIsInvalid) {
    const CKedMsg o;
    EXPECT_FALSE(o.IsValid());
    // Length 0 sets an unfilled message apart from a built one without data, whose length is 5.
    EXPECT_EQ(0, o.GetLength());
}

TEST(CKedMsgTest, DataNeedsPointerAndLength) {
    const unsigned char ac[] = {1, 2, 3};
    const CKedMsg oNoPointer(0x020D, 0, nullptr, 3);
    const CKedMsg oNoLength(0x020D, 0, ac, 0);
    for (const CKedMsg* po : {&oNoPointer, &oNoLength}) {
        EXPECT_TRUE(po->GetData().empty());
        EXPECT_EQ(5, po->GetLength());
        // Only the command contributes: 0D^02 = 0F, so the three bytes were left out of the check
        // byte too.
        EXPECT_EQ(0x0F, po->GetCRC());
    }
}

TEST(CKedMsgTest, SetMessageFromFieldsEmptiesOldData) {
    const unsigned char ac[] = {1, 2, 3};
    CKedMsg o(0x020D, 0, ac, 3);
    o.SetMessage(0x0201, 1, nullptr, 0);
    EXPECT_EQ(HexBytes("05 00 01 02 01 00 02"), Serialised(o));
}

TEST(CKedMsgTest, ConfirmationBit) {
    // Bit 15 of the command code alone decides; 0x8000 and 0x7FFF are the values on either side of
    // it.
    EXPECT_TRUE(CKedMsg(0x8000, 0, nullptr, 0).IsConfirmation());
    EXPECT_TRUE(CKedMsg(0xFFFF, 0, nullptr, 0).IsConfirmation());
    EXPECT_FALSE(CKedMsg(0x7FFF, 0, nullptr, 0).IsConfirmation());
}

TEST(CKedMsgTest, LittleEndianConversions) {
    EXPECT_EQ(std::string("\xFE\xFF", 2), CKedMsg::ToChar(static_cast<int16_t>(-2)));
    EXPECT_EQ(std::string("\x0F\x00\x00\x00", 4), CKedMsg::ToChar(static_cast<uint32_t>(15)));
    EXPECT_EQ(std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8),
              CKedMsg::ToChar(static_cast<int64_t>(0x0102030405060708LL)));

    const unsigned char ac[] = {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A};
    // The target's type sets how many bytes are read: four of ac here, all eight for n64 below.
    int32_t n32 = 0;
    CKedMsg::FromChar(n32, ac);
    EXPECT_EQ(0x12345678, n32);
    int16_t n16 = 0;
    const unsigned char acMinus2[] = {0xFE, 0xFF};
    CKedMsg::FromChar(n16, acMinus2);
    EXPECT_EQ(-2, n16);
    uint64_t n64 = 0;
    CKedMsg::FromChar(n64, ac);
    EXPECT_EQ(0x9ABCDEF012345678ULL, n64);
}

}  // namespace
