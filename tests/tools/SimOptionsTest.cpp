// The simulator's command line: which ports and model parameters it gives, and what it refuses.
#include "tests/support/CaseName.h"
#include "tools/gateway-sim/SimOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SCommandLineCase {
    const char* m_sName;
    std::vector<const char*> m_asArgs;  // after the program name
    int m_nStatus;                      // -1: the simulator runs
    const char* m_sPorts;               // device type:port of each port, in order
};
const SCommandLineCase kCommandLines[] = {
    {"NothingIsCanPort0", {}, -1, "2:0"},
    {"CanPorts", {"1:gw1", "-"}, -1, "2:1,2:0"},
    {"FamilyPortAlone", {"--i2c=0"}, -1, "1:0"},
    {"EveryFamily",
     {"--i2c=1", "--spi=2", "--renesas=3", "--testsys-io=4", "--testsys-pwr=5", "--testsys-com=6", "--awire=7",
      "0:gw0"},
     -1,
     "1:1,3:2,9:3,11:4,12:5,13:6,14:7,2:0"},
    {"SamePortNumberInTwoFamilies", {"--i2c=0", "--spi=0", "0:-"}, -1, "1:0,3:0,2:0"},
    {"FamilyPortTwice", {"--i2c=0", "--i2c=0"}, 1, ""},
    {"FamilyPort100", {"--awire=100"}, 1, ""},
    {"FamilyPortNotANumber", {"--spi=x"}, 1, ""},
    {"CanPortTwice", {"0:gw0", "-"}, 1, ""},
    {"Eeprom24C16", {"--eeprom-size=2048", "--eeprom-type=0x308", "--i2c=0"}, -1, "1:0"},
    {"EepromTooLargeForItsType", {"--eeprom-size=512", "--i2c=0"}, 1, ""},
    {"EepromSizeNotAPowerOfTwo", {"--eeprom-size=300", "--i2c=0"}, 1, ""},
    {"EepromChip8", {"--eeprom-chip=8", "--i2c=0"}, 1, ""},
    {"SpiFlashTooSmall", {"--spi-flash=1024", "--spi=0"}, 1, ""},
    {"RenesasId", {"--renesas-id=0102030405060A", "--renesas=0"}, -1, "9:0"},
    {"RenesasIdThirteenDigits", {"--renesas-id=0102030405060", "--renesas=0"}, 1, ""},
    {"RenesasIdNotHex", {"--renesas-id=01020304050G07", "--renesas=0"}, 1, ""},
    {"RenesasBlocksNotWhole", {"--renesas-pages=100", "--renesas-block=16", "--renesas=0"}, 1, ""},
    {"TestSystemValues0", {"--testsys-values=0", "--testsys-io=0"}, 1, ""},
    {"AWireGeometry", {"--awire-flash=65536", "--awire-block=1024", "--awire-page=128", "--awire=0"}, -1, "14:0"},
    {"AWireBlockNotWholePages", {"--awire-block=1000", "--awire=0"}, 1, ""},
    // Parsed only, never listened on: a documentation address (RFC 5737) is refused.
    {"NotLoopback", {"-i", "192.0.2.1"}, 1, ""},
    {"Help", {"--help"}, 0, ""},
    {"UnknownOption", {"--bogus"}, 1, ""},
};

class CSimOptionsTest : public ::testing::TestWithParam<SCommandLineCase> {};

TEST_P(CSimOptionsTest, PortsOrRefusal) {
    std::vector<std::string> asArgs{"/usr/bin/kedlink-gateway-sim"};
    for (const char* s : GetParam().m_asArgs)
        asArgs.emplace_back(s);
    // The pointers lead into the strings of asArgs, so they are taken only once that vector is
    // complete; adding to it later could move the strings and leave them dangling.
    std::vector<char*> apArgv;
    for (std::string& s : asArgs)
        apArgv.push_back(&s[0]);
    // As in main(), the array ends with a null pointer that the argument count leaves out, hence
    // size() - 1 below.
    apArgv.push_back(nullptr);
    kedsim::SSimOptions sOptions;
    ASSERT_EQ(GetParam().m_nStatus,
              kedsim::ParseCommandLine(static_cast<int>(apArgv.size() - 1), apArgv.data(), sOptions));
    // The directory part is cut off, and the name has to be set even when the command line is
    // refused or asks for help.
    EXPECT_EQ("kedlink-gateway-sim", sOptions.m_sProgram);
    if (GetParam().m_nStatus != -1)
        return;
    std::string sPorts;
    // Builds the same form as the table, such as "1:0,3:0,2:0" for I2C, SPI and CAN, each with
    // port number 0.
    for (const kedsim::SPortConfig& s : sOptions.m_asPorts)
        sPorts += (sPorts.empty() ? "" : ",") + std::to_string(s.m_nDeviceType) + ":" + std::to_string(s.m_nPort);
    EXPECT_EQ(GetParam().m_sPorts, sPorts);
}

INSTANTIATE_TEST_SUITE_P(Lines, CSimOptionsTest, ::testing::ValuesIn(kCommandLines), kedtest::SCaseName());

// --awire-page comes after --awire=0 and still has to apply to it, so parameters are handed to the
// ports only when the whole line is known.
TEST(CSimOptionsValueTest, ParametersReachEveryPortAndFaultsBecomeCommands) {
    std::vector<std::string> asArgs{"kedlink-gateway-sim",
                                    "-i",
                                    "127.0.0.9",
                                    "--awire=0",
                                    "--awire-page=256",
                                    "--awire-fail=0x1000",
                                    "--renesas-id=0102030405060A",
                                    "--renesas=1",
                                    "--result=0x0925:0x23"};
    std::vector<char*> apArgv;
    for (std::string& s : asArgs)
        apArgv.push_back(&s[0]);
    apArgv.push_back(nullptr);
    kedsim::SSimOptions sOptions;
    ASSERT_EQ(-1, kedsim::ParseCommandLine(static_cast<int>(apArgv.size() - 1), apArgv.data(), sOptions));
    ASSERT_EQ(2u, sOptions.m_asPorts.size());
    // Both ports are checked for both families' values: the aWire port carries the Renesas ID too,
    // and the Renesas port the aWire page size.
    for (const kedsim::SPortConfig& s : sOptions.m_asPorts) {
        EXPECT_EQ("127.0.0.9", s.m_sAddress);
        EXPECT_EQ(256u, s.m_sParams.m_sAWire.m_nPageBytes);
        // The last of the seven ID bytes, from the final digits 0A.
        EXPECT_EQ(0x0A, s.m_sParams.m_sRenesas.m_anId[6]);
    }
    // Fault options become control command lines, in the order given; the colon in 0x0925:0x23
    // turns into a space. The extra parentheses keep the macro from splitting the list at its
    // comma.
    EXPECT_EQ((std::vector<std::string>{"awire-fail 0x1000", "result 0x0925 0x23"}), sOptions.m_asFaultCommands);
}

}  // namespace
