// The telegram writer builds the inputs of many tests, so it is checked against telegrams written
// out by hand here.
#include "tests/support/TelegramBytes.h"

#include <gtest/gtest.h>

namespace kedtest {
namespace {

TEST(TelegramBytes, BuildsKnownTelegrams) {
    EXPECT_EQ(HexBytes("05 00 0C 02 02 00 0C"), MakeTelegram(0x020C, 2));
    EXPECT_EQ(HexBytes("06 00 0C 82 02 00 00 8C"), MakeConfirmation(MakeTelegram(0x020C, 2), {0x00}));
    EXPECT_EQ(HexBytes("09 00 41 02 03 00 0F 00 00 00 4F"), MakeTelegram(0x0241, 3, {0x0F, 0, 0, 0}));
    EXPECT_EQ("05 00 01 02 01 00 02", ToHex(MakeTelegram(0x0201, 1)));
}

TEST(TelegramBytes, LengthPastOneByteFillsItsHighByte) {
    // 300 data bytes: length 305 = 0x0131; check byte 03 ^ 02 ^ 02 ^ 00 over code and id.
    const Bytes t = MakeTelegram(0x0203, 2, Bytes(300, 0x00));
    ASSERT_EQ(307u, t.size());
    EXPECT_EQ(HexBytes("31 01 03 02 02 00"), Bytes(t.begin(), t.begin() + 6));
    EXPECT_EQ(0x03, t.back());
    EXPECT_EQ(305u, TelegramLength(t));
}

TEST(TelegramBytes, ReadsTheFieldsOfAKnownTelegram) {
    const Bytes t = HexBytes("09 00 41 82 03 00 0F 00 00 00 CF");
    EXPECT_EQ(9u, TelegramLength(t));
    EXPECT_EQ(0x8241, TelegramCode(t));
    EXPECT_EQ(3, TelegramMsgId(t));
    EXPECT_EQ(HexBytes("0F 00 00 00"), TelegramData(t));
    EXPECT_EQ(0xCF, TelegramCheckByte(t));
    EXPECT_EQ(0u, TelegramLength(Bytes{0x05}));
    EXPECT_TRUE(TelegramData(HexBytes("05 00 0C 02 02 00")).empty());
}

}  // namespace
}  // namespace kedtest
