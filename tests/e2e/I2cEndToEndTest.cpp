// The I2C client through the handle table against the simulator's 24-series EEPROM: regions
// written page by page (as the part needs them) across page and slave-address boundaries and read
// back in one go, in the addressing variants the simulator is started with, and slaves that do
// not answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/KedLinkClientI2C.h"
#include "tests/e2e/FamilyFixture.h"
#include "tests/support/CaseName.h"

namespace kede2e {
namespace {

const SSimPort kI2cPort{"i2c", KEDLINK_DEVICE_I2C, 0};

constexpr unsigned short kPollingValue = 10;

struct SEepromCase {
    const char* m_sName;
    unsigned int m_nSizeBytes;
    unsigned short m_nType;  // the addressing variant, as the client's type word
    unsigned short m_nChip;
    unsigned int m_nPageBytes;
    unsigned int m_nBusyPolls;  // > 0: written with WriteEEPromPollAck
    unsigned int m_nOffset;     // the region written; one byte before and after it stays erased
    unsigned int m_nLenBytes;
};

const SEepromCase kEepromCases[] = {
    // 24C02 at chip pins 3 (slave address 0xA6), 8-byte pages.
    {"C02ChipPinsAcrossPages", 256, 0x008, 3, 8, 0, 0x1D, 20},
    // 24C08: chip pin A2 in address bit 3 and offset bits 8-9 in bits 2-1 (0xA8 up to 0xAE).
    {"C08ChipPinAndOffsetBits", 1024, 0x208, 1, 16, 0, 0x1F8, 0x110},
    // The same part with chip pin A0 in bit 1 and offset bits 8-9 in bits 3-2 (0xA2 up to 0xAE).
    {"C08OffsetBitsAboveChipPin", 1024, 0x608, 1, 16, 0, 0x2F0, 0x120},
    // 24C16: offset bits 8-10 in the slave address, so the region spans 0xA0 and 0xA2.
    {"C16OffsetBitsInAddress", 2048, 0x308, 0, 16, 0, 0x0F5, 40},
    // 128 KiB with offset bit 16 in address bit 1 and chip pins in bits 3-2.
    {"C1MBitSixteenInBit1", 131072, 0x110, 2, 256, 0, 0xFFC0, 160},
    // 128 KiB with offset bit 16 in address bit 3 and chip pins in bits 2-1.
    {"C1025BitSixteenInBit3", 131072, 0x510, 1, 128, 0, 0xFFA0, 200},
    // 24C64 (two offset bytes) busy for three address polls after each page.
    {"C64PollsAcknowledge", 8192, 0x010, 7, 32, 3, 0x3F0, 100},
};

class CI2cEepromTest : public CFamilyTest, public ::testing::WithParamInterface<SEepromCase> {};

TEST_P(CI2cEepromTest, RegionWrittenPageByPageReadsBack) {
    const SEepromCase& sCase = GetParam();
    CKedLinkClientI2C* const poI2c = StartWithDevice<CKedLinkClientI2C>(
        kI2cPort,
        {"--eeprom-size=" + std::to_string(sCase.m_nSizeBytes), "--eeprom-type=" + std::to_string(sCase.m_nType),
         "--eeprom-chip=" + std::to_string(sCase.m_nChip), "--eeprom-page=" + std::to_string(sCase.m_nPageBytes),
         "--eeprom-busy=" + std::to_string(sCase.m_nBusyPolls)});
    ASSERT_NE(nullptr, poI2c);
    ASSERT_EQ(0, poI2c->Open(400));
    unsigned int nClockHz = 0;
    ASSERT_EQ(0, poI2c->GetBaudrate(nClockHz));
    EXPECT_EQ(400000u, nClockHz);

    const ByteVector aoData = PatternBytes(sCase.m_nLenBytes, sCase.m_nType);
    const char* const pData = reinterpret_cast<const char*>(aoData.data());
    for (unsigned int nDone = 0; nDone < sCase.m_nLenBytes;) {
        const unsigned int nOffset = sCase.m_nOffset + nDone;
        const unsigned int nToPageEnd = sCase.m_nPageBytes - nOffset % sCase.m_nPageBytes;
        const unsigned short nLen = static_cast<unsigned short>(std::min(nToPageEnd, sCase.m_nLenBytes - nDone));
        const int nResult =
            sCase.m_nBusyPolls > 0
                ? poI2c->WriteEEPromPollAck(sCase.m_nChip, nOffset, sCase.m_nType, pData + nDone, nLen, kPollingValue)
                : poI2c->WriteEEProm(sCase.m_nChip, nOffset, sCase.m_nType, pData + nDone, nLen);
        ASSERT_EQ(0, nResult) << "page write at 0x" << std::hex << nOffset;
        nDone += nLen;
    }

    // One read over the whole region and the erased byte on either side of it.
    std::vector<char> acRead(sCase.m_nLenBytes + 2, 0);
    unsigned short nRead = 0;
    ASSERT_EQ(0, poI2c->ReadEEProm(sCase.m_nChip, sCase.m_nOffset - 1, sCase.m_nType, acRead.data(),
                                   static_cast<unsigned short>(acRead.size()), nRead));
    ASSERT_EQ(acRead.size(), nRead);
    ByteVector aoExpected{0xFF};
    aoExpected.insert(aoExpected.end(), aoData.begin(), aoData.end());
    aoExpected.push_back(0xFF);
    EXPECT_EQ(aoExpected, ByteVector(acRead.begin(), acRead.end()));
}

INSTANTIATE_TEST_SUITE_P(Variants, CI2cEepromTest, ::testing::ValuesIn(kEepromCases), kedtest::SCaseName());

class CI2cBusTest : public CFamilyTest {};

// A 24C02 at chip pins 3 answers at 0xA6 only: a random read (the offset byte written, then a
// read) finds what WriteEEProm stored, as two commands and as one sequence of two steps; every
// other slave address gets NACK (0x120).
TEST_F(CI2cBusTest, OnlyThePresentSlaveAcknowledges) {
    CKedLinkClientI2C* const poI2c =
        StartWithDevice<CKedLinkClientI2C>(kI2cPort, {"--eeprom-size=256", "--eeprom-type=8", "--eeprom-chip=3"});
    ASSERT_NE(nullptr, poI2c);
    ASSERT_EQ(0, poI2c->Open(100));

    ASSERT_EQ(0, poI2c->WriteEEProm(3, 0x40, 8, "KED!", 4));
    unsigned short nWritten = 0;
    ASSERT_EQ(0, poI2c->Write(0xA6, "\x40", 1, nWritten));
    EXPECT_EQ(1, nWritten);
    char acRead[4] = {};
    unsigned short nRead = 0;
    ASSERT_EQ(0, poI2c->Read(0xA6, acRead, sizeof acRead, nRead));
    ASSERT_EQ(4, nRead);
    EXPECT_EQ("KED!", std::string(acRead, sizeof acRead));
    char acOffset[] = {0x41};
    char acSequenceRead[3] = {};
    const CKedLinkClientI2C::I2CCommand asRandomRead[] = {{0xA6, 1, acOffset}, {0xA7, 3, acSequenceRead}};
    unsigned short nStepsDone = 0;
    ASSERT_EQ(0, poI2c->WriteSequence(asRandomRead, 2, nStepsDone));
    EXPECT_EQ(2, nStepsDone);
    EXPECT_EQ("ED!", std::string(acSequenceRead, sizeof acSequenceRead));

    const CKedLinkClientI2C::I2CCommand asAbsent[] = {{0xA0, 1, acOffset}, {0xA1, 3, acSequenceRead}};
    EXPECT_EQ(0x120, poI2c->WriteSequence(asAbsent, 2, nStepsDone));
    EXPECT_EQ(0, nStepsDone);
    EXPECT_EQ(0x120, poI2c->Read(0x90, acRead, sizeof acRead, nRead));
    EXPECT_EQ(0, nRead);
    EXPECT_EQ(0x120, poI2c->Write(0xA0, "\x40", 1, nWritten));
    EXPECT_EQ(0x120, poI2c->WriteEEProm(5, 0x40, 8, "XXXX", 4));
    EXPECT_EQ(0x120, poI2c->ReadEEProm(5, 0x40, 8, acRead, sizeof acRead, nRead));
    EXPECT_EQ(0, nRead);
    // The refused write changed nothing.
    ASSERT_EQ(0, poI2c->ReadEEProm(3, 0x40, 8, acRead, sizeof acRead, nRead));
    EXPECT_EQ("KED!", std::string(acRead, sizeof acRead));
}

}  // namespace
}  // namespace kede2e
