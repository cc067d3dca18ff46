// Exit statuses of library codes and the one-line error report.
#include "cli/CliStatus.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kedcli;

struct SStatusCase {
    // Serves as the gtest case name, so it must be unique within its table and hold only letters,
    // digits or underscores.
    const char* m_sName;
    int m_nCode;
    int m_nStatus;
};

// Bits 8 to 15 carry the device family and must not sway the status: 0x1 and 0x201 both give
// kExitGateway, 0xFF and 0x2FF both kExitDevice. Among the small codes the low byte decides, so
// 0x1 and 0x2 part ways. A negative code counts as a gateway failure, not as success.
const SStatusCase kStatusCases[] = {
    {"Success", 0, kExitOk},
    {"SocketError", 0x20000, kExitGateway},
    {"NotConnected", 0x30000, kExitGateway},
    {"Timeout", 0x40000, kExitGateway},
    {"BadCheckByte", 0xA0000, kExitGateway},
    {"NotConfirmed", 0xB0000, kExitGateway},
    {"EmptyConfirmationOfACanClient", 0xC0200, kExitGateway},
    {"ConnectionLimit", 0x1, kExitGateway},
    {"ConnectionLimitOfACanClient", 0x201, kExitGateway},
    {"InvalidHandle", 0x900000, kExitUsage},
    {"InvalidDeviceType", 0x910000, kExitUsage},
    {"InvalidParameter", 0x920000, kExitUsage},
    {"TooManySplitRequestsOfAnSpiClient", 0x930300, kExitUsage},
    {"RenesasInvalidId", 0x921, kExitDevice},
    {"CanNoValidBaudrate", 0x224, kExitDevice},
    {"I2cNack", 0x120, kExitDevice},
    {"CommandFailed", 0xFF, kExitDevice},
    {"CommandFailedOfACanClient", 0x2FF, kExitDevice},
    {"InternalEeprom", 0x2, kExitDevice},
    {"ComCrcMismatch", 0xD22, kExitDevice},
    {"AWireTransferInProgress", 0xE21, kExitDevice},
    {"NegativeCode", -1, kExitGateway},
};

class CExitStatusTest : public ::testing::TestWithParam<SStatusCase> {};

TEST_P(CExitStatusTest, MapsTheCodeToItsStatus) {
    EXPECT_EQ(GetParam().m_nStatus, ExitStatusForCode(GetParam().m_nCode));
}

INSTANTIATE_TEST_SUITE_P(Codes, CExitStatusTest, ::testing::ValuesIn(kStatusCases), kedtest::SCaseName());

struct SLineCase {
    const char* m_sName;
    int m_nCode;
    // An empty context drops out together with its colon, leaving the library text right after the
    // program name.
    const char* m_sContext;
    const char* m_sLine;
};

// The text and the hex number can show different values. For -1 the hex part keeps all 32 bits,
// 0xffffffff, while the library text has bits 8 to 15 cleared: 0xffff00ff, which is -65281 as a
// signed number.
const SLineCase kLineCases[] = {
    {"RenesasInvalidId", 0x921, "", "kedlink: Renesas invalid ID (0x921)"},
    {"NotConnected", 0x30000, "", "kedlink: Not connected to TCP/IP partner (0x30000)"},
    {"WithContext", 0xFF, "verification failed at 0x00000010",
     "kedlink: verification failed at 0x00000010: KedLink command failed (0xff)"},
    {"NegativeCodeAsItsThirtyTwoBits", -1, "", "kedlink: Unknown error code: -65281 (0xffffffff)"},
};

class CErrorLineTest : public ::testing::TestWithParam<SLineCase> {};

TEST_P(CErrorLineTest, IsTheLibraryTextAndTheCodeInHex) {
    // The expected line has no newline at its end.
    EXPECT_EQ(GetParam().m_sLine, ErrorLine(GetParam().m_nCode, GetParam().m_sContext));
}

INSTANTIATE_TEST_SUITE_P(Codes, CErrorLineTest, ::testing::ValuesIn(kLineCases), kedtest::SCaseName());

}  // namespace
