#include "protocol/KedLinkErrors.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct SMsgCase {
    int m_nCode;
    const char* m_sText;
};

std::string CaseName(int nCode) {
    char acName[24];
    std::snprintf(acName, sizeof(acName), "Code_%08X", static_cast<unsigned int>(nCode));
    return acName;
}

// Every row of the published text table, typed in from the table itself.
const SMsgCase kTableRows[] = {
    {0x00000000, "no error"},
    {0x00020000, "TCP/IP socket error"},
    {0x00030000, "Not connected to TCP/IP partner"},
    {0x00040000, "TCP/IP timeout occured"},
    {0x00050000, "TCP/IP request not allowed now, stack is intializing"},
    {0x00060000, "TCP/IP stack is not initialized"},
    {0x000A0000, "KedLink TCP/IP telegram has invalid CRC"},
    {0x000B0000, "KedLink TCP/IP telegram is not confirmed by partner"},
    {0x000C0000, "KedLink TCP/IP telegram confirmation is invalid"},
    {0x00900000, "Device handle is invalid"},
    {0x00910000, "Device type invalid (handle is connected device type, which does not support called function"},
    {0x00920000, "Invalid function parameter"},
    {0x00000001, "Open failed, maximum number of connections reached"},
    {0x00000002, "Read/write request to internal eeprom failed"},
    {0x000000FF, "KedLink command failed"},
    {0x00000120, "I2C NACK (No Acknowledge)"},
    {0x00000121, "I2C timeout occured (no response)"},
    {0x00000125, "I2C Acknowledge Polling timeout occured"},
    {0x00000220, "CAN NACK (No Acknowledge)"},
    {0x00000221, "CAN transmit error"},
    {0x00000222, "CAN buffer overflow"},
    {0x00000223, "CAN lost arbitration"},
    {0x00000224, "CAN no valid baudrate"},
    {0x000002FC, "CANOpen block timeout"},
    {0x000002FD, "CANOpen NACK (No Acknowledge)"},
    {0x000002FE, "CANOpen mode not switched on"},
    {0x00000320, "SPI inconsistent telegram data"},
    {0x00000321, "SPI error while sending"},
    {0x00000330, "SPI sequence unknown command op code"},
    {0x00000331, "SPI sequence timeout"},
    {0x00000920, "Renesas timeout"},
    {0x00000921, "Renesas invalid ID"},
    {0x00000922, "Renesas failed erase the flash"},
    {0x00000923, "Renesas program the page failed"},
    {0x00000A20, "Display wrong bitmap size x"},
    {0x00000A21, "Display wrong bitmap size y"},
    {0x00000A22, "Display wrong bitmap size data"},
    {0x00000D20, "File could not be opened"},
    {0x00000D21, "File transfer did not complete successfully"},
    {0x00000D22, "File CRC mismatch"},
    {0x00000D23, "Requested configuration is already active"},
    {0x00000D24, "Could not stop configuration"},
    {0x00000D25, "Could not start configuration"},
    {0x00000E20, "File could not be opened"},
    {0x00000E21, "A transfer currently is in progress"},
    {0x00000E22, "SetConfig failed to initialize target"},
    {0x00000E23, "SetConfig failed to read Flash or Page size"},
    {0x00000E24, "EraseBlock not supported"},
    {0x00000E25, "Failed to erase target"},
    {0x00000E26, "Failed to read data from target"},
};

class CTableRowTest : public ::testing::TestWithParam<SMsgCase> {};

TEST_P(CTableRowTest, GivesItsText) { EXPECT_EQ(GetParam().m_sText, KedLinkErrorMsg(GetParam().m_nCode)); }

INSTANTIATE_TEST_SUITE_P(Rows, CTableRowTest, ::testing::ValuesIn(kTableRows),
                         [](const auto& oInfo) { return CaseName(oInfo.param.m_nCode); });

TEST(KedLinkErrorMsg, TableHasFiftyRows) { EXPECT_EQ(50u, sizeof(kTableRows) / sizeof(kTableRows[0])); }

// Codes outside the table: the device part falls away first, then the unknown-code text.
const SMsgCase kFallbackCases[] = {
    {0x00000201, "Open failed, maximum number of connections reached"},  // CAN client, generic result 1
    {0x000002FF, "KedLink command failed"},
    {0x00000D02, "Read/write request to internal eeprom failed"},
    {0x000C0200, "KedLink TCP/IP telegram confirmation is invalid"},  // empty confirmation on CAN
    {0x00020200, "TCP/IP socket error"},
    {0x00000120, "I2C NACK (No Acknowledge)"},  // I2C's own text, not CAN's 0x220
    {0x00000B20, "Unknown error code: 32"},     // 0x20 without a device means nothing
    {0x00000099, "Unknown error code: 153"},
    {0x00000299, "Unknown error code: 153"},
    {0x00070000, "Unknown error code: 458752"},
    {0x00012345, "Unknown error code: 65605"},   // 0x10045 after the device part is cleared
    {0x00020001, "Unknown error code: 131073"},  // library code plus a result byte: no row
    {-1, "Unknown error code: -65281"},
    {static_cast<int>(0x80000000u), "Unknown error code: -2147483648"},
    {static_cast<int>(0x8000FF00u), "Unknown error code: -2147483648"},
};

class CFallbackTest : public ::testing::TestWithParam<SMsgCase> {};

TEST_P(CFallbackTest, GivesFallbackText) { EXPECT_EQ(GetParam().m_sText, KedLinkErrorMsg(GetParam().m_nCode)); }

INSTANTIATE_TEST_SUITE_P(Cases, CFallbackTest, ::testing::ValuesIn(kFallbackCases),
                         [](const auto& oInfo) { return CaseName(oInfo.param.m_nCode); });

struct SCopyCase {
    const char* m_sName;
    int m_nCode;
    int m_nSize;
    bool m_bNullBuffer;
    int m_nExpectedResult;
    const char* m_sExpectedText;  // nullptr: nothing may be written
};

const SCopyCase kCopyCases[] = {
    {"CutToFive", 0, 5, false, 5, "no e"},
    {"ExactFit", 0, 9, false, 9, "no error"},
    {"RoomToSpare", 0, 64, false, 9, "no error"},
    {"SizeOneGivesEmptyText", 0x40000, 1, false, 1, ""},
    {"SizeZeroWritesNothing", 0, 0, false, 0, nullptr},
    {"NegativeSizeWritesNothing", 0, -3, false, 0, nullptr},
    {"NullBufferWritesNothing", 0, 64, true, 0, nullptr},
    {"UnknownCodeText", -1, 64, false, 27, "Unknown error code: -65281"},
    {"UnknownCodeCut", 0x99, 10, false, 10, "Unknown e"},
    {"DeviceFallbackText", 0x2FF, 64, false, 23, "KedLink command failed"},
};

class CCopyTest : public ::testing::TestWithParam<SCopyCase> {};

TEST_P(CCopyTest, CopiesWithinTheBuffer) {
    const SCopyCase& sCase = GetParam();
    char acBuffer[80];
    std::memset(acBuffer, 'X', sizeof(acBuffer));
    const int nResult = KedLinkCopyErrorText(sCase.m_nCode, sCase.m_bNullBuffer ? nullptr : acBuffer, sCase.m_nSize);
    EXPECT_EQ(sCase.m_nExpectedResult, nResult);
    if (sCase.m_sExpectedText == nullptr) {
        EXPECT_EQ('X', acBuffer[0]);
        return;
    }
    EXPECT_STREQ(sCase.m_sExpectedText, acBuffer);
    // Nothing beyond the returned count is touched.
    for (size_t i = static_cast<size_t>(nResult); i < sizeof(acBuffer); ++i) {
        ASSERT_EQ('X', acBuffer[i]) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CCopyTest, ::testing::ValuesIn(kCopyCases), kedtest::SCaseName());

struct SDeviceCase {
    int m_nType;
    const char* m_sName;
};

const SDeviceCase kDeviceCases[] = {
    {-1, "KedLink ???"},    {0, "KedLink ???"},
    {1, "KedLink I2C"},     {2, "KedLink CAN"},
    {3, "KedLink SPI"},     {4, "KedLink RS232"},
    {5, "KedLink DIO"},     {6, "KedLink Audio"},
    {7, "KedLink AD"},      {8, "KedLink Universal Programmer"},
    {9, "KedLink Renesas"}, {10, "KedLink ???"},
    {11, "KedLink ???"},    {12, "KedLink ???"},
    {13, "KedLink ???"},    {14, "KedLink ???"},
    {128, "KedLink ???"},
};

class CDeviceNameTest : public ::testing::TestWithParam<SDeviceCase> {};

TEST_P(CDeviceNameTest, GivesDisplayName) { EXPECT_EQ(GetParam().m_sName, KedLinkDeviceName(GetParam().m_nType)); }

INSTANTIATE_TEST_SUITE_P(Types, CDeviceNameTest, ::testing::ValuesIn(kDeviceCases),
                         [](const auto& oInfo) { return "Type" + std::to_string(oInfo.index); });

TEST(EKedLinkDevice, ValuesOfTheDeviceFamilies) {
    EXPECT_EQ(1, KEDLINK_DEVICE_I2C);
    EXPECT_EQ(2, KEDLINK_DEVICE_CAN);
    EXPECT_EQ(3, KEDLINK_DEVICE_SPI);
    EXPECT_EQ(9, KEDLINK_DEVICE_RENESAS);
    EXPECT_EQ(11, KEDLINK_DEVICE_TESTSYSTEM_IO);
    EXPECT_EQ(12, KEDLINK_DEVICE_TESTSYSTEM_PWR);
    EXPECT_EQ(13, KEDLINK_DEVICE_TESTSYSTEM_COM);
    EXPECT_EQ(14, KEDLINK_DEVICE_AWIRE);
}

}  // namespace
