#include "client/KedLinkMsg.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Converts each char to its unsigned value, so a check byte such as 0x8C compares as 0x8C even
// where char is signed. The iterator range also keeps zero bytes, which a C string would end at.
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Telegrams built from fields, with the bytes they must travel as (hand-computed).
struct SBuildCase {
    const char* m_sName;
    unsigned short m_nCmdCode;
    // Signed, although it travels as two plain bytes: -32768 goes out as 00 80.
    short m_nMsgID;
    Bytes m_anData;
    // The last byte must be the check byte, because the build test compares back() with GetCRC().
    Bytes m_anWire;
};

// Layout of the expected bytes: length, command code and message ID, two bytes each with the low
// byte first, then the data and one check byte. The length counts what follows it, so it is 5 plus
// the data size: four data bytes give 9. The check byte is the XOR of the bytes between length and
// check byte; for WriteDigital15 that is 41 ^ 02 ^ 03 ^ 00 ^ 0F ^ 00 ^ 00 ^ 00 = 4F.
const SBuildCase kBuildCases[] = {
    {"CanRestartRequest", 0x020C, 2, {}, {0x05, 0x00, 0x0C, 0x02, 0x02, 0x00, 0x0C}},
    {"CanRestartConfirmation", 0x820C, 2, {0x00}, {0x06, 0x00, 0x0C, 0x82, 0x02, 0x00, 0x00, 0x8C}},
    {"WriteDigital15",
     0x0241,
     3,
     {0x0F, 0x00, 0x00, 0x00},
     {0x09, 0x00, 0x41, 0x02, 0x03, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x4F}},
    {"AllZero", 0x0000, 0, {0x00, 0x00}, {0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"NegativeId",
     0x0203,
     -32768,
     {0x23, 0x01, 0x00, 0x00, 0x00, 0x11, 0x22},
     {0x0C, 0x00, 0x03, 0x02, 0x00, 0x80, 0x23, 0x01, 0x00, 0x00, 0x00, 0x11, 0x22, 0x90}},
};

class CKedLinkMsgBuildTest : public ::testing::TestWithParam<SBuildCase> {};

TEST_P(CKedLinkMsgBuildTest, SerialisesToWireBytes) {
    const SBuildCase& sCase = GetParam();
    const CKedLinkMsg oMsg(sCase.m_nCmdCode, sCase.m_nMsgID, sCase.m_anData.data(),
                           static_cast<unsigned short>(sCase.m_anData.size()));
    EXPECT_EQ(sCase.m_anWire, ToBytes(oMsg.GetMessageData()));
    EXPECT_TRUE(oMsg.IsValid());
    EXPECT_TRUE(oMsg.IsCRCValid());
    EXPECT_EQ(sCase.m_anWire.back(), oMsg.GetCRC());

    // The allocation-free form writes the same bytes and refuses a buffer one byte short.
    std::vector<std::uint8_t> anBuffer(sCase.m_anWire.size());
    EXPECT_EQ(0u, oMsg.GetMessageData(anBuffer.data(), anBuffer.size() - 1));
    // Fatal on a mismatch, since comparing the contents means little when the write did not fill
    // the buffer.
    ASSERT_EQ(anBuffer.size(), oMsg.GetMessageData(anBuffer.data(), anBuffer.size()));
    EXPECT_EQ(sCase.m_anWire, anBuffer);

    // The moving constructor gives the same telegram.
    const CKedLinkMsg oMoved(sCase.m_nCmdCode, sCase.m_nMsgID,
                             std::string(sCase.m_anData.begin(), sCase.m_anData.end()));
    EXPECT_EQ(sCase.m_anWire, ToBytes(oMoved.GetMessageData()));
}

TEST_P(CKedLinkMsgBuildTest, ParsesWireBytesBack) {
    const SBuildCase& sCase = GetParam();
    CKedLinkMsg oMsg;
    // SetMessage from a buffer reports success as a bool; the field checks below make sense only
    // after it accepted the bytes.
    ASSERT_TRUE(oMsg.SetMessage(sCase.m_anWire.data(), static_cast<unsigned short>(sCase.m_anWire.size())));
    EXPECT_EQ(sCase.m_nCmdCode, oMsg.GetCmdCode());
    EXPECT_EQ(sCase.m_nMsgID, oMsg.GetMsgID());
    EXPECT_EQ(sCase.m_anData, ToBytes(oMsg.GetData()));
    EXPECT_TRUE(oMsg.IsCRCValid());
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, CKedLinkMsgBuildTest, ::testing::ValuesIn(kBuildCases), kedtest::SCaseName());

TEST(CKedLinkMsgTest, DefaultIsEmptyTelegram) {
    const CKedLinkMsg oMsg;
    EXPECT_EQ(0, oMsg.GetCmdCode());
    EXPECT_EQ(0, oMsg.GetMsgID());
    EXPECT_TRUE(oMsg.GetData().empty());
    // Command code (2), message ID (2) and check byte (1) count even without data, so 5 is the
    // smallest length a built telegram has.
    EXPECT_EQ(5, oMsg.GetLength());
    EXPECT_EQ(0, oMsg.GetCRC());
    EXPECT_TRUE(oMsg.IsValid());
    EXPECT_EQ((Bytes{0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), ToBytes(oMsg.GetMessageData()));
}

// The smallest telegram has 7 bytes: 2 for the length field and the 5 it counts. Here the check
// byte is 0C ^ 82 ^ 02 ^ 00 = 8C.
TEST(CKedLinkMsgTest, SevenByteConfirmationWithoutData) {
    const Bytes anWire = {0x05, 0x00, 0x0C, 0x82, 0x02, 0x00, 0x8C};
    CKedLinkMsg oMsg;
    ASSERT_TRUE(oMsg.SetMessage(anWire.data(), static_cast<unsigned short>(anWire.size())));
    EXPECT_TRUE(oMsg.IsConfirmation());
    EXPECT_TRUE(oMsg.GetData().empty());
    EXPECT_TRUE(oMsg.IsCRCValid());
}

TEST(CKedLinkMsgTest, ShortBufferGivesEmptyTelegramWhateverItsContent) {
    const Bytes anWire = {0x04, 0x00, 0x0C, 0x82, 0x02, 0x8C};
    // Stops at 6, which is both the size of anWire and one byte less than the smallest telegram.
    for (unsigned short n = 0; n <= 6; ++n) {
        // Starts with non-zero fields and three data bytes, so the zeros expected below prove that
        // the failed parse cleared the old content.
        CKedLinkMsg oMsg(0x0203, 7, anWire.data(), 3);
        EXPECT_FALSE(oMsg.SetMessage(anWire.data(), n)) << n;
        EXPECT_EQ(0, oMsg.GetCmdCode());
        EXPECT_EQ(0, oMsg.GetMsgID());
        EXPECT_TRUE(oMsg.GetData().empty());
        EXPECT_EQ(5, oMsg.GetLength());
        EXPECT_EQ(0, oMsg.GetCRC());
    }
}

TEST(CKedLinkMsgTest, WrongLengthFieldIsInvalidButFieldsAreFilled) {
    // Length field 9 on an 8-byte buffer.
    const Bytes anWire = {0x09, 0x00, 0x0C, 0x82, 0x02, 0x00, 0xAA, 0x26};
    // Six is the length that fits this buffer (8 - 2). The check byte 0x26 is right for the
    // content, 0C ^ 82 ^ 02 ^ 00 ^ AA, so only the length field makes the message invalid.
    const CKedLinkMsg oMsg(anWire.data(), static_cast<unsigned short>(anWire.size()));
    EXPECT_FALSE(oMsg.IsValid());
    EXPECT_EQ(9, oMsg.GetLength());
    EXPECT_EQ(0x820C, oMsg.GetCmdCode());
    EXPECT_EQ(2, oMsg.GetMsgID());
    EXPECT_EQ((Bytes{0xAA}), ToBytes(oMsg.GetData()));
    EXPECT_EQ(0x26, oMsg.GetCRC());
    CKedLinkMsg oParsed;
    EXPECT_FALSE(oParsed.SetMessage(anWire.data(), static_cast<unsigned short>(anWire.size())));
}

// The content would give check byte 0x26 and length 6, but the telegram carries 0x55 and 9.
// Getting the same bytes back shows that a parsed message keeps what it received.
TEST(CKedLinkMsgTest, SerialisesStoredLengthAndCheckByteNotRecomputedOnes) {
    const Bytes anWire = {0x09, 0x00, 0x0C, 0x82, 0x02, 0x00, 0xAA, 0x55};
    const CKedLinkMsg oMsg(anWire.data(), static_cast<unsigned short>(anWire.size()));
    EXPECT_FALSE(oMsg.IsCRCValid());
    EXPECT_EQ(anWire, ToBytes(oMsg.GetMessageData()));
}

TEST(CKedLinkMsgTest, NullDataPointerWithLengthGivesNoData) {
    // With a null pointer the stated 12 bytes must not count: the length stays 5 instead of
    // becoming 17.
    const CKedLinkMsg oMsg(0x0203, 1, nullptr, 12);
    EXPECT_TRUE(oMsg.GetData().empty());
    EXPECT_EQ(5, oMsg.GetLength());
    const std::uint8_t anData[] = {1, 2};
    CKedLinkMsg oOther(0x0203, 1, anData, 2);
    // Unlike the buffer form, SetMessage from fields returns the check byte. The pointer is valid
    // here and the length is 0, so the two earlier data bytes must go.
    EXPECT_EQ(0x00, oOther.SetMessage(0x0203, 1, anData, 0));  // 03 ^ 02 ^ 01 ^ 00
    EXPECT_TRUE(oOther.GetData().empty());
    EXPECT_EQ(5, oOther.GetLength());
}

// The size has to come from the length argument, as a scan for a terminator would stop at the
// first byte. Three data bytes give length 5 + 3 = 8.
TEST(CKedLinkMsgTest, DataMayContainZeroBytes) {
    const std::uint8_t anData[] = {0x00, 0x41, 0x00};
    const CKedLinkMsg oMsg(0x0203, 0, anData, 3);
    EXPECT_EQ(3u, oMsg.GetData().size());
    EXPECT_EQ(8, oMsg.GetLength());
}

// The top bit of the command code (0x8000) marks a confirmation: 0x820C confirms 0x020C. 0x7FFF
// has all the other bits set and still is none.
TEST(CKedLinkMsgTest, ConfirmationBitBoundary) {
    EXPECT_TRUE(CKedLinkMsg(0x8000, 0, nullptr, 0).IsConfirmation());
    EXPECT_TRUE(CKedLinkMsg(0xFFFF, 0, nullptr, 0).IsConfirmation());
    EXPECT_FALSE(CKedLinkMsg(0x7FFF, 0, nullptr, 0).IsConfirmation());
}

TEST(CKedLinkMsgTest, MessageIdFFFFReadsMinusOne) {
    const Bytes anWire = {0x05, 0x00, 0x03, 0x02, 0xFF, 0xFF, 0x01};
    const CKedLinkMsg oMsg(anWire.data(), static_cast<unsigned short>(anWire.size()));
    EXPECT_EQ(-1, oMsg.GetMsgID());
    EXPECT_TRUE(oMsg.IsCRCValid());
}

TEST(CKedLinkMsgTest, CopiesAreIndependent) {
    const std::uint8_t anData[] = {0x11, 0x22};
    CKedLinkMsg oOriginal(0x0203, 4, anData, 2);
    const CKedLinkMsg oCopy(oOriginal);
    // Changes the original after the copy was made; shared data would show up in oCopy.
    oOriginal.SetMessage(0x0204, 5, nullptr, 0);
    EXPECT_EQ(0x0203, oCopy.GetCmdCode());
    EXPECT_EQ((Bytes{0x11, 0x22}), ToBytes(oCopy.GetData()));
}

// The argument's type picks the number of bytes, hence the casts and suffixes: -1 gives four
// bytes, -1LL eight.
TEST(CKedLinkMsgTest, ToCharIsLittleEndian) {
    EXPECT_EQ((Bytes{0x0F, 0x00, 0x00, 0x00}), ToBytes(CKedLinkMsg::ToChar(15u)));
    EXPECT_EQ((Bytes{0xFE, 0xFF}), ToBytes(CKedLinkMsg::ToChar(static_cast<short>(-2))));
    EXPECT_EQ((Bytes{0x34, 0x12}), ToBytes(CKedLinkMsg::ToChar(static_cast<unsigned short>(0x1234))));
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFF}), ToBytes(CKedLinkMsg::ToChar(-1)));
    EXPECT_EQ((Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}),
              ToBytes(CKedLinkMsg::ToChar(0x0102030405060708ULL)));
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), ToBytes(CKedLinkMsg::ToChar(-1LL)));
}

TEST(CKedLinkMsgTest, FromCharTakesEveryByteUnsigned) {
    const std::uint8_t an15[] = {0x0F, 0x00, 0x00, 0x00};
    unsigned int nU32 = 0;
    CKedLinkMsg::FromChar(nU32, an15);
    EXPECT_EQ(15u, nU32);

    // The bytes are all 0x80 or above, so a sign-extended one would show: 0x80 widened as a signed
    // char would set the upper bits of the 32-bit result, which must be 0xA090FF80. The narrower
    // reads use the first bytes of the same buffer.
    const std::uint8_t anHigh[] = {0x80, 0xFF, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
    unsigned short nU16 = 0;
    CKedLinkMsg::FromChar(nU16, anHigh);
    EXPECT_EQ(0xFF80, nU16);
    short nS16 = 0;
    CKedLinkMsg::FromChar(nS16, anHigh);
    EXPECT_EQ(-128, nS16);
    int nS32 = 0;
    CKedLinkMsg::FromChar(nS32, anHigh);
    EXPECT_EQ(static_cast<int>(0xA090FF80u), nS32);
    unsigned long long nU64 = 0;
    CKedLinkMsg::FromChar(nU64, anHigh);
    EXPECT_EQ(0xE0D0C0B0A090FF80ULL, nU64);
    long long nS64 = 0;
    CKedLinkMsg::FromChar(nS64, anHigh);
    EXPECT_EQ(static_cast<long long>(0xE0D0C0B0A090FF80ULL), nS64);
}

}  // namespace
