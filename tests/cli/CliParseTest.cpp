// The command line against the real command table: what each accepted line asks for, and the
// usage error (status 1, message and hint on stderr) or help (status 0 on stdout) of the others.
// Nothing here contacts a gateway: every check runs before a device is opened.
#include "cli/CliCommands.h"
#include "cli/CliEeprom.h"
#include "cli/CliParse.h"
#include "tests/support/CaseName.h"
#include "tests/support/MemoryStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace kedcli;

// Runs ParseArguments on argument lists, without the program's name, against the table
// CommandTable returns. The result is kRun when a command should be carried out, or otherwise the
// exit status: 0 after help, 1 after a usage error; kRun is negative so that it cannot be taken
// for either. A large table checks this outcome together with the command, device type and output.
// The later tests look at the values left in SInvocation and call the helpers for numbers, hex
// bytes and EEPROM types directly.
constexpr int kRun = -1;

// One row describes one of three outcomes, and m_nStatus says which of the other fields count.
// Rows for help and usage errors leave the command empty and the device type 0, and neither is
// compared.
struct SParseCase {
    const char* m_sName;
    std::vector<std::string> m_asArgs;
    int m_nStatus;           // kRun, 0 (help) or 1 (usage error)
    const char* m_sCommand;  // kRun: the command chosen
    // Some rows give a KEDLINK_DEVICE constant and others a bare number for the same family.
    // Together they pin the values: CAN is 2, Renesas is 9 and aWire is 14, so renumbering a
    // constant fails the rows with the number.
    uint8_t m_nDeviceType;   // kRun: the family's device type
    // Only a part of the output, so that wording around it may change without touching the row.
    const char* m_sText;     // 0: in stdout, 1: in stderr; kRun: ""
};

// Without -f the command decides the family: info gives CAN and eeprom gives I2C, while flash is
// refused until a family is named. The limit rows sit just past an edge. Offset 250 plus 7 bytes
// ends at 257 in a chip of 256, 127 plus 2 ends at 129 in one of 128, and a u32le at 0xfffffffe
// would need two bytes above 4 GiB. A block size of 4096 is 16 pages of 256 bytes, whereas 1000 is
// no whole number of pages.
const SParseCase kCases[] = {
    {"Info", {"-i", "127.0.0.1", "info"}, kRun, "info", KEDLINK_DEVICE_CAN, ""},
    {"GlobalsAfterTheCommand", {"info", "-i", "127.0.0.1", "-f", "i2c"}, kRun, "info", KEDLINK_DEVICE_I2C, ""},
    {"LongGlobalsWithAttachedValues",
     {"--ipaddress=127.0.0.1", "--family=awire", "status"},
     kRun,
     "status",
     KEDLINK_DEVICE_AWIRE,
     ""},
    {"TestSystemFamilyForDio",
     {"-i", "h", "-f", "testsys-pwr", "dio", "read"},
     kRun,
     "dio read",
     KEDLINK_DEVICE_TESTSYSTEM_PWR,
     ""},
    {"CanSetBitrate", {"-i", "h", "can", "set", "--bitrate", "500000"}, kRun, "can set", KEDLINK_DEVICE_CAN, ""},
    {"CanSetShortSwitches",
     {"-i", "h", "can", "set", "-t", "on", "-s0", "-d", "1"},
     kRun,
     "can set",
     KEDLINK_DEVICE_CAN,
     ""},
    {"OptionsEndAtDoubleDash", {"-i", "h", "aio", "write", "--", "5"}, kRun, "aio write", KEDLINK_DEVICE_CAN, ""},
    {"EepromIsI2c", {"-i", "h", "eeprom", "read", "--length", "16"}, kRun, "eeprom read", KEDLINK_DEVICE_I2C, ""},
    {"EepromWriteHexData",
     {"-i", "h", "eeprom", "write", "--data", "0a 1b:2c"},
     kRun,
     "eeprom write",
     KEDLINK_DEVICE_I2C,
     ""},
    {"ConfigInstall",
     {"-i", "h", "testsys", "config", "install", "main", "cfg.bin"},
     kRun,
     "testsys config install",
     13,
     ""},
    {"IoSetValues",
     {"-i", "h", "testsys", "io", "set", "1", "0xffff"},
     kRun,
     "testsys io set",
     KEDLINK_DEVICE_TESTSYSTEM_IO,
     ""},

    {"FlashRenesas",
     {"-i", "h", "-f", "renesas", "flash", "a.hex", "--id", "00112233445566"},
     kRun,
     "flash",
     KEDLINK_DEVICE_RENESAS,
     ""},
    {"FlashAWire",
     {"-i", "h", "flash", "--verify-only", "a.hex", "-f", "awire", "--block-size", "4096"},
     kRun,
     "flash",
     14,
     ""},
    {"FlashRenesasBlocks",
     {"-i", "h", "-f", "renesas", "flash", "a.hex", "--block-size", "4096"},
     kRun,
     "flash",
     9,
     ""},
    {"FlashEveryNewOption",
     {"-i", "h", "-f", "awire", "flash", "a.bin", "--format", "bin", "--offset", "0x8000", "--erase", "none",
      "--skip-unchanged", "--dry-run", "--set", "0x7F00:u32le:12345", "--set", "0x10:u8:0xff"},
     kRun,
     "flash",
     14,
     ""},
    {"FlashRead",
     {"-i", "h", "-f", "renesas", "flash", "read", "--start", "0x100", "-l", "256", "-o", "x.hex", "--id", "00"},
     kRun,
     "flash read",
     9,
     ""},
    // A word after the command's first option is an argument: an image named "read".
    {"FlashOfAnImageNamedRead", {"-i", "h", "-f", "awire", "flash", "--force", "read"}, kRun, "flash", 14, ""},
    {"SpiTransfer", {"-i", "h", "spi", "transfer", "--data", "9f00", "-l", "4"}, kRun, "spi transfer", 3, ""},
    {"CanFilterSetSixteenWords",
     {"-i", "h", "can", "filter", "set", "1",  "2",  "3",  "4",  "5",         "6",
      "7",  "8", "9",   "10",     "11",  "12", "13", "14", "15", "0xffffffff"},
     kRun,
     "can filter set",
     2,
     ""},
    {"CanopenSdoWrite",
     {"-i", "h", "canopen", "sdo", "write", "127", "0x2000", "0", "0xffffffff"},
     kRun,
     "canopen sdo write",
     2,
     ""},
    {"CanopenNmtByName", {"-i", "h", "canopen", "nmt", "0", "reset-comm"}, kRun, "canopen nmt", 2, ""},
    {"BatchNeedsNoAddress", {"batch", "jobs.txt", "-j", "64"}, kRun, "batch", 2, ""},

    {"ProgramHelp", {"--help"}, 0, "", 0, "Usage: kedlink -i <address>"},
    {"HelpNeedsNoAddress", {"can", "set", "-h"}, 0, "", 0, "--bitrate=<bit/s>"},
    {"GroupHelp",
     {"testsys", "--help"},
     0,
     "",
     0,
     "Usage: kedlink -i <address> [-p <port>] testsys config install <name> <file>"},
    {"Version", {"--version"}, 0, "", 0, "kedlink "},

    {"NoCommand", {"-i", "h"}, 1, "", 0, "kedlink: no command given\nTry 'kedlink --help' for more information.\n"},
    {"NoAddress", {"info"}, 1, "", 0, "kedlink: no gateway address: give -i <address>\nTry 'kedlink info --help'"},
    {"UnknownCommand", {"-i", "h", "frob"}, 1, "", 0, "unknown command 'frob'"},
    {"GroupWithoutSubcommand", {"-i", "h", "can"}, 1, "", 0, "'can' needs a subcommand: show, set"},
    {"UnknownSubcommand", {"-i", "h", "can", "frob"}, 1, "", 0, "unknown command 'can frob'"},
    {"PortAbove99", {"-i", "h", "-p", "100", "info"}, 1, "", 0, "-p '100': not a number from 0 to 99"},
    {"PortWithTrailingCharacters", {"-i", "h", "-p", "1x", "info"}, 1, "", 0, "not a number"},
    {"NegativePortIsAnOption", {"-i", "h", "info", "-p", "-1"}, 1, "", 0, "not a number"},
    {"TimeoutZero", {"-i", "h", "--timeout", "0", "info"}, 1, "", 0, "--timeout '0': not a number from 1"},
    {"UnknownFamily", {"-i", "h", "-f", "usb", "info"}, 1, "", 0, "-f 'usb': not a family (can, i2c, spi,"},
    {"CanCommandOnI2c",
     {"-i", "h", "-f", "i2c", "can", "show"},
     1,
     "",
     0,
     "'can show' does not work on the i2c family (only can)"},
    {"EepromOnCan", {"-i", "h", "-f", "can", "eeprom", "read", "-l", "1"}, 1, "", 0, "(only i2c)"},
    {"CanSetWithoutSettings", {"-i", "h", "can", "set"}, 1, "", 0, "needs at least one of --bitrate"},
    {"SwitchOfTwo",
     {"-i", "h", "can", "set", "--termination", "2"},
     1,
     "",
     0,
     "--termination '2': not 0, 1, on or off"},
    {"BitrateAboveThirtyTwoBits", {"-i", "h", "can", "set", "-b", "0x100000000"}, 1, "", 0, "not a number from 1"},
    {"CommandOptionBeforeTheCommand",
     {"-i", "h", "--bitrate", "1", "can", "set"},
     1,
     "",
     0,
     "unknown option '--bitrate' (a command's options follow the command)"},
    {"OptionOfAnotherCommand", {"-i", "h", "info", "--bitrate", "1"}, 1, "", 0, "unknown option '--bitrate'"},
    {"FlagWithValue", {"-i", "h", "info", "--json=1"}, 1, "", 0, "--json takes no value"},
    {"MissingValue", {"info", "-i"}, 1, "", 0, "-i needs a value <address>"},
    {"EmptyAddress", {"-i", "", "info"}, 1, "", 0, "-i: the value is empty"},
    {"MissingArgument", {"-i", "h", "dio", "write"}, 1, "", 0, "'dio write' needs <bits>"},
    {"ExtraArgument", {"-i", "h", "dio", "write", "1", "2"}, 1, "", 0, "'dio write': unexpected argument '2'"},
    {"BitsAboveThirtyTwo", {"-i", "h", "dio", "write", "0x1ffffffff"}, 1, "", 0, "from 0 to 0xffffffff"},
    {"IoValueAbove16Bits", {"-i", "h", "testsys", "io", "set", "65536"}, 1, "", 0, "'65536': a value is a number"},
    {"EepromReadWithoutLength", {"-i", "h", "eeprom", "read"}, 1, "", 0, "needs --length <bytes>"},
    {"EepromReadBeyondTheChip",
     {"-i", "h", "eeprom", "read", "-t", "24c02", "-o", "250", "-l", "7"},
     1,
     "",
     0,
     "offset 250 and 7 bytes reach beyond the chip's 256 bytes"},
    {"EepromReadBeyondWhatTheTypeWordAddresses",
     {"-i", "h", "eeprom", "read", "-t", "16", "-o", "0xffff", "-l", "2"},
     1,
     "",
     0,
     "offset 65535 and 2 bytes reach beyond the type word's 65536 bytes"},
    {"EepromUnknownChip", {"-i", "h", "eeprom", "read", "-t", "24c03", "-l", "1"}, 1, "", 0, "--type '24c03'"},
    {"EepromUnknownTypeWord", {"-i", "h", "eeprom", "read", "-t", "0x9999", "-l", "1"}, 1, "", 0, "--type '0x9999'"},
    {"EepromWriteTwoSources",
     {"-i", "h", "eeprom", "write", "--data", "00", "--input", "f"},
     1,
     "",
     0,
     "needs either --input <file> or --data <hex>"},
    {"EepromWriteNoSource", {"-i", "h", "eeprom", "write"}, 1, "", 0, "needs either"},
    {"EepromWriteOddHex", {"-i", "h", "eeprom", "write", "--data", "0a1"}, 1, "", 0, "--data: not hex bytes"},
    {"EepromWriteBeyondTheChip",
     {"-i", "h", "eeprom", "write", "-t", "24c01", "-o", "127", "--data", "0102"},
     1,
     "",
     0,
     "reach beyond the chip's 128 bytes"},
    {"FlashWithoutFamily", {"-i", "h", "flash", "a.hex"}, 1, "", 0, "'flash' needs -f renesas or -f awire"},
    {"FlashOnCan", {"-i", "h", "-f", "can", "flash", "a.hex"}, 1, "", 0, "(only renesas, awire)"},
    {"FlashWithoutImage", {"-i", "h", "-f", "awire", "flash"}, 1, "", 0, "'flash' needs <image>"},
    {"FlashIdOfEightBytes",
     {"-i", "h", "-f", "renesas", "flash", "a.hex", "--id", "0011223344556677"},
     1,
     "",
     0,
     "--id '0011223344556677': 1 to 7 bytes"},
    {"FlashIdOnAWire",
     {"-i", "h", "-f", "awire", "flash", "a.hex", "--id", "00"},
     1,
     "",
     0,
     "--id is an option of -f renesas"},
    {"FlashBlockSizeOfPartPagesOnRenesas",
     {"-i", "h", "-f", "renesas", "flash", "a.hex", "--block-size", "1000"},
     1,
     "",
     0,
     "a Renesas erase block is whole pages of 256 bytes"},
    {"FlashEraseModeUnknown",
     {"-i", "h", "-f", "awire", "flash", "a.hex", "--erase", "some"},
     1,
     "",
     0,
     "--erase 'some': not all, touched or none"},
    {"FlashOffsetOfAHexImage",
     {"-i", "h", "-f", "awire", "flash", "a.hex", "--format", "ihex", "--offset", "0x100"},
     1,
     "",
     0,
     "--offset places a binary image"},
    {"FlashFormatUnknown",
     {"-i", "h", "-f", "awire", "flash", "a", "--format", "elf"},
     1,
     "",
     0,
     "--format 'elf': not ihex, srec or bin"},
    {"FlashSetTypeUnknown",
     {"-i", "h", "-f", "awire", "flash", "a", "--set", "0x10:u24:1"},
     1,
     "",
     0,
     "no type 'u24' (u8, u16le, u16be, u32le, u32be)"},
    {"FlashSetValueTooLarge",
     {"-i", "h", "-f", "awire", "flash", "a", "--set", "0x10:u16le:65536"},
     1,
     "",
     0,
     "the value '65536' is no number that fits u16le"},
    {"FlashSetBeyondTheAddressSpace",
     {"-i", "h", "-f", "awire", "flash", "a", "--set", "0xfffffffe:u32le:1"},
     1,
     "",
     0,
     "leaves room for u32le below 4 GiB"},
    {"FlashSetWithoutValue",
     {"-i", "h", "-f", "awire", "flash", "a", "--set", "0x10:u8"},
     1,
     "",
     0,
     "not ADDR:TYPE:VALUE"},
    {"FlashSkipUnchangedWithEraseAll",
     {"-i", "h", "-f", "awire", "flash", "a", "--skip-unchanged", "--erase", "all"},
     1,
     "",
     0,
     "choose one"},
    {"FlashVerifyOnlyDryRun",
     {"-i", "h", "-f", "awire", "flash", "a", "--verify-only", "--dry-run"},
     1,
     "",
     0,
     "--dry-run does not go with it"},
    {"FlashReadNeedsLengthAndOutput",
     {"-i", "h", "-f", "awire", "flash", "read", "-o", "x.hex"},
     1,
     "",
     0,
     "'flash read' needs --length <bytes> and -o <file>"},
    {"FlashReadTakesNoArgument",
     {"-i", "h", "-f", "awire", "flash", "read", "-l", "4", "-o", "x", "y"},
     1,
     "",
     0,
     "'flash read': unexpected argument 'y'"},
    {"SpiTransferTwoSources",
     {"-i", "h", "spi", "transfer", "--data", "00", "--input", "f"},
     1,
     "",
     0,
     "'spi transfer' needs either --data <hex> or --input <file>"},
    {"SpiTransferOddHex", {"-i", "h", "spi", "transfer", "--data", "9f0"}, 1, "", 0, "--data: not hex bytes"},
    {"SpiTransferBeyondOneTelegram",
     {"-i", "h", "spi", "transfer", "-D", "00", "-l", "65528"},
     1,
     "",
     0,
     "-l '65528': not a number from 1 to 65527"},
    {"CanFilterSetSeventeenWords",
     {"-i", "h", "can", "filter", "set", "1",  "2",  "3",  "4",  "5",  "6",
      "7",  "8", "9",   "10",     "11",  "12", "13", "14", "15", "16", "17"},
     1,
     "",
     0,
     "unexpected argument '17'"},
    {"CanFilterWordAbove32Bits",
     {"-i", "h", "can", "filter", "set", "0x100000000"},
     1,
     "",
     0,
     "'0x100000000': a filter word is a number"},
    {"CanopenSdoReadNodeZero",
     {"-i", "h", "canopen", "sdo", "read", "0", "0x1018", "1"},
     1,
     "",
     0,
     "'0': a node id is a number from 1 to 127"},
    {"CanopenSdoReadIndexAbove16Bits",
     {"-i", "h", "canopen", "sdo", "read", "5", "0x10000", "1"},
     1,
     "",
     0,
     "an object index is a number from 0 to 0xffff"},
    {"CanopenNmtUnknownCommand",
     {"-i", "h", "canopen", "nmt", "5", "frob"},
     1,
     "",
     0,
     "'frob': the NMT command is start, stop, preop, reset, reset-comm or a number"},
    {"CanopenOnSpi", {"-i", "h", "-f", "spi", "canopen", "sync"}, 1, "", 0, "(only can)"},
    {"BatchOfMoreThan64", {"batch", "jobs.txt", "-j", "65"}, 1, "", 0, "-j '65': not a number from 1 to 64"},
    {"BatchWithoutFile", {"batch"}, 1, "", 0, "'batch' needs <file>"},
    {"ConfigNameOf256Bytes",
     {"-i", "h", "testsys", "config", "activate", std::string(256, 'n')},
     1,
     "",
     0,
     "the configuration name has more than 255 bytes"},
};

// GoogleTest finds this overload through the namespace of SParseCase, so it must stay in the same
// one. Without it a failing row would be shown as a dump of the struct's bytes instead of its
// name.
void PrintTo(const SParseCase& sCase, std::ostream* pStream) { *pStream << sCase.m_sName; }

// GoogleTest builds a new fixture for each row, so the streams and the invocation start fresh and
// nothing carries over from the row before.
class CParseTest : public ::testing::TestWithParam<SParseCase> {
protected:
    // Output and errors are captured apart, so that a test can also show that the other stream
    // stayed silent.
    kedtest::CMemoryStream m_oOut;
    kedtest::CMemoryStream m_oErr;
    SInvocation m_sInvocation;
};

TEST_P(CParseTest, AcceptsOrExplains) {
    const SParseCase& sCase = GetParam();
    // The captured error text is added to a failure here, because for a line refused by mistake it
    // gives the parser's own reason.
    ASSERT_EQ(sCase.m_nStatus,
              ParseArguments(sCase.m_asArgs, CommandTable(), m_sInvocation, m_oOut.File(), m_oErr.File()))
        << m_oErr.Text();
    if (sCase.m_nStatus == kRun) {
        // Has to end the test on failure, since the next line reads through the pointer.
        ASSERT_NE(nullptr, m_sInvocation.m_psCommand);
        EXPECT_STREQ(sCase.m_sCommand, m_sInvocation.m_psCommand->m_sName);
        EXPECT_EQ(sCase.m_nDeviceType, m_sInvocation.m_nDeviceType);
        // An accepted line prints nothing at all. Joining both texts checks the two streams in one
        // comparison.
        EXPECT_EQ("", m_oOut.Text() + m_oErr.Text());
        return;
    }
    // Help is a result and belongs on stdout; a usage error belongs on stderr.
    const std::string sText = sCase.m_nStatus == 0 ? m_oOut.Text() : m_oErr.Text();
    EXPECT_NE(std::string::npos, sText.find(sCase.m_sText)) << sText;
    // The stream not chosen above must be empty. This holds because no usage error in the table
    // comes with a valid --json, which would put an error object on stdout as well.
    EXPECT_EQ("", sCase.m_nStatus == 0 ? m_oErr.Text() : m_oOut.Text());
    if (sCase.m_nStatus == 1) {
        // The leading line feed demands that the hint starts a line of its own after the message.
        // The text stops after the program's name because the hint may go on with the command, as
        // in 'kedlink info --help', or directly with --help.
        EXPECT_NE(std::string::npos, sText.find("\nTry 'kedlink ")) << sText;
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLines, CParseTest, ::testing::ValuesIn(kCases), kedtest::SCaseName());

// For tests that look at single values after a parse, where a row of SParseCase would have no
// field for them.
class CParseValuesTest : public ::testing::Test {
protected:
    // Parses into the fixture's own invocation and streams and clears none of them. A test that
    // calls it twice must reset m_sInvocation in between, or values of the first line could pass
    // for results of the second.
    int Parse(const std::vector<std::string>& asArgs) {
        return ParseArguments(asArgs, CommandTable(), m_sInvocation, m_oOut.File(), m_oErr.File());
    }

    kedtest::CMemoryStream m_oOut;
    kedtest::CMemoryStream m_oErr;
    SInvocation m_sInvocation;
};

TEST_F(CParseValuesTest, GlobalValuesAndTheirDefaults) {
    ASSERT_EQ(kRun, Parse({"-i", "127.0.0.2", "info"}));
    EXPECT_EQ("127.0.0.2", m_sInvocation.m_sAddress);
    // No port was given, so this and the timeout of 5000 ms below are the defaults.
    EXPECT_EQ(0u, m_sInvocation.m_nPort);
    EXPECT_EQ(5000u, m_sInvocation.m_nTimeoutMs);
    EXPECT_FALSE(m_sInvocation.m_bJson);
    EXPECT_FALSE(m_sInvocation.m_bQuiet);

    SInvocation sOther;
    // Puts back the default state before the second line, so that the address and defaults seen so
    // far cannot help it pass.
    m_sInvocation = sOther;
    // Mixes the forms an option may take: a value attached to the short name, one after an equals
    // sign and one in the next argument. The port is given as 7 and then as 99, and the later one
    // must win.
    ASSERT_EQ(kRun, Parse({"info", "-p7", "--timeout=250", "--json", "-q", "-i", "h", "-p", "99"}));
    EXPECT_EQ(99u, m_sInvocation.m_nPort) << "the last of a repeated option counts";
    EXPECT_EQ(250u, m_sInvocation.m_nTimeoutMs);
    EXPECT_TRUE(m_sInvocation.m_bJson);
    EXPECT_TRUE(m_sInvocation.m_bQuiet);
}

TEST_F(CParseValuesTest, GlobalOptionsGivenAreKeptToPassOn) {
    ASSERT_EQ(kRun,
              Parse({"-i", "127.0.0.2", "--json", "batch", "-p3", "jobs", "--timeout", "250", "-q", "-f", "i2c"}));
    // Short options come back in their long form with the value attached, so -p3 becomes --port=3
    // and -q becomes --quiet. They are collected from both sides of the command word. The --json
    // of the line is not among them, and neither is the argument jobs.
    EXPECT_EQ(
        (std::vector<std::string>{"--ipaddress=127.0.0.2", "--port=3", "--timeout=250", "--quiet", "--family=i2c"}),
        m_sInvocation.m_asGlobalArgs);
}

TEST_F(CParseValuesTest, UsageErrorUnderJsonIsAnObjectOnStdoutToo) {
    // The --json stands before the faulty option here, so it has already been read when the port
    // is refused.
    ASSERT_EQ(1, Parse({"--json", "-i", "h", "-p", "100", "info"}));
    // The object holds the bare reason and repeats the exit status. The program's name in front of
    // the message is part of the stderr text only.
    EXPECT_EQ("{\"error\":\"-p '100': not a number from 0 to 99\",\"status\":1}\n", m_oOut.Text());
    EXPECT_NE(std::string::npos, m_oErr.Text().find("kedlink: -p '100'")) << m_oErr.Text();
}

TEST_F(CParseValuesTest, CommandOptionsAsNumbersSwitchesAndTexts) {
    ASSERT_EQ(kRun, Parse({"-i", "h", "can", "set", "--bitrate=0x7A120", "-t", "on", "--highspeed", "off"}));
    // 0x7A120 is 500000, so this also shows that upper-case hex digits are taken.
    EXPECT_EQ(500000u, m_sInvocation.Number("bitrate", 0));
    EXPECT_EQ(1u, m_sInvocation.Number("termination", 0));
    EXPECT_EQ(0u, m_sInvocation.Number("highspeed", 1));
    EXPECT_FALSE(m_sInvocation.Has("timestamps"));
    // For an option that was not given, Number returns the caller's fallback.
    EXPECT_EQ(7u, m_sInvocation.Number("timestamps", 7));
    // Text returns the word as typed, although Number reads the same option as 1.
    EXPECT_EQ("on", m_sInvocation.Text("termination"));
}

TEST_F(CParseValuesTest, RepeatedOptionKeepsEveryValueInOrder) {
    ASSERT_EQ(kRun, Parse({"-i", "h", "-f", "awire", "flash", "a", "--set", "1:u8:1", "--set=2:u8:2"}));
    // Texts returns each value in the order given, while Text returns only the last. Code that
    // handles a repeatable option such as --set must use Texts, or it would drop 1:u8:1 here.
    EXPECT_EQ((std::vector<std::string>{"1:u8:1", "2:u8:2"}), m_sInvocation.Texts("set"));
    EXPECT_EQ("2:u8:2", m_sInvocation.Text("set"));
    // An option that was not given yields an empty list, not an error.
    EXPECT_TRUE(m_sInvocation.Texts("offset").empty());
}

TEST_F(CParseValuesTest, PositionalArgumentsInOrder) {
    ASSERT_EQ(kRun, Parse({"-i", "h", "testsys", "config", "install", "main", "--", "-cfg.bin"}));
    // After the double dash a word that begins with a dash is an argument. The double dash itself
    // is not kept, so the list has two entries and not three.
    EXPECT_EQ((std::vector<std::string>{"main", "-cfg.bin"}), m_sInvocation.m_asArgs);
}

// m_nValue counts only when m_bValid is true; the refused rows hold 0 there and the test does not
// compare it.
struct SNumberCase {
    const char* m_sName;
    const char* m_sText;
    uint64_t m_nMax;
    bool m_bValid;
    uint64_t m_nValue;
};

class CParseNumberTest : public ::testing::TestWithParam<SNumberCase> {};

TEST_P(CParseNumberTest, DecimalOrHexWithinTheLimit) {
    // A start value that no row expects as its result, so that a refused text which still wrote to
    // the output is noticed.
    uint64_t n = 12345;
    ASSERT_EQ(GetParam().m_bValid, ParseNumber(GetParam().m_sText, GetParam().m_nMax, n));
    // On success the output is the number; on failure it must still be the start value. Callers
    // can therefore set a default first and keep it when the text is refused.
    EXPECT_EQ(GetParam().m_bValid ? GetParam().m_nValue : 12345u, n);
}

// A leading zero does not mean octal: "010" is 10, not 8. Overflow is one above the largest 64-bit
// value, which would wrap round to 0 and then pass any limit, so it has to be caught while the
// digits are read. The limit of 0 with the digit 5 covers a range check that subtracts the digit
// from the limit, which would wrap in unsigned arithmetic. Signs, blanks and trailing letters are
// refused, unlike with strtoull, which skips leading blanks and accepts a sign.
INSTANTIATE_TEST_SUITE_P(
    Numbers, CParseNumberTest,
    ::testing::Values(SNumberCase{"Decimal", "500000", 0xFFFFFFFF, true, 500000},
                      SNumberCase{"Hex", "0x7a120", 0xFFFFFFFF, true, 500000},
                      SNumberCase{"UpperHex", "0XFF", 255, true, 255}, SNumberCase{"Zero", "0", 0, true, 0},
                      SNumberCase{"LeadingZeroIsDecimal", "010", 99, true, 10},
                      SNumberCase{"AtTheLimit", "99", 99, true, 99}, SNumberCase{"AboveTheLimit", "100", 99, false, 0},
                      SNumberCase{"DigitAboveAZeroLimit", "5", 0, false, 0},
                      SNumberCase{"Largest", "18446744073709551615", UINT64_MAX, true, UINT64_MAX},
                      SNumberCase{"Overflow", "18446744073709551616", UINT64_MAX, false, 0},
                      SNumberCase{"Empty", "", 10, false, 0}, SNumberCase{"HexPrefixOnly", "0x", 10, false, 0},
                      SNumberCase{"Negative", "-1", 10, false, 0}, SNumberCase{"Plus", "+1", 10, false, 0},
                      SNumberCase{"Blank", " 1", 10, false, 0}, SNumberCase{"Trailing", "1k", 10000, false, 0},
                      SNumberCase{"BadHexDigit", "0x1g", 1000, false, 0}),
    kedtest::SCaseName());

// For a refused text m_anBytes is left empty and not compared, so an empty list alone does not
// mean a refusal: the row Empty is valid and has no bytes either.
struct SHexCase {
    const char* m_sName;
    const char* m_sText;
    bool m_bValid;
    std::vector<uint8_t> m_anBytes;
};

class CParseHexBytesTest : public ::testing::TestWithParam<SHexCase> {};

TEST_P(CParseHexBytesTest, PairsOfDigitsWithSeparatorsBetween) {
    // Starts with a byte that no valid row gives as its result. A valid text must replace it
    // rather than append to it, even when the text is empty, and a refused one must leave it
    // alone.
    std::vector<uint8_t> an{0x99};
    ASSERT_EQ(GetParam().m_bValid, ParseHexBytes(GetParam().m_sText, an));
    EXPECT_EQ(GetParam().m_bValid ? GetParam().m_anBytes : std::vector<uint8_t>{0x99}, an);
}

// Blanks, colons, commas and dashes may stand between bytes and blanks also at the ends, but
// nothing may split a pair: "0a 1b" is two bytes and "0 a" is refused. An odd count is refused
// instead of being padded, and a 0x prefix fails because x is no hex digit.
INSTANTIATE_TEST_SUITE_P(Texts, CParseHexBytesTest,
                         ::testing::Values(SHexCase{"Packed", "0a1BfF", true, {0x0a, 0x1b, 0xff}},
                                           SHexCase{
                                               "Separated", " 0a 1b:2c,3d-4e\t", true, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e}},
                                           SHexCase{"Empty", "", true, {}}, SHexCase{"OddCount", "0a1", false, {}},
                                           SHexCase{"SplitPair", "0 a", false, {}}, SHexCase{"NotHex", "0g", false, {}},
                                           SHexCase{"Prefix", "0x0a", false, {}}),
                         kedtest::SCaseName());

// Covers both ways to name an EEPROM: a chip name, whose page and size are its own, and a bare
// type word, whose size is worked out from the word. Rows with m_bValid false hold zeros that are
// not compared.
struct STypeCase {
    const char* m_sName;
    const char* m_sText;
    bool m_bValid;
    // The low byte holds the number of offset bits sent as offset bytes, 8 or 16, and the next
    // bits the number carried in the slave address. So 0x308 is 8 + 3 = 11 bits, or 2048 bytes,
    // and 0x110 is 16 + 1 = 17 bits, or 131072 bytes. The decimal text 16 is the word 0x010.
    uint16_t m_nType;
    // A bare word does not tell the page, so it gets a small one: 8 bytes with one offset byte and
    // 32 with two. That is why the word 0x110 gives 32 although the 24c1024 with the same word has
    // pages of 256.
    unsigned int m_nPageBytes;
    // For a chip name this is the chip's real size, which can be less than its type word
    // addresses: the 24c256 has 32768 bytes, but its word 0x010 given alone stands for 65536.
    // Range checks on reads and writes are thus tighter with a chip name.
    uint32_t m_nSizeBytes;
};

class CEepromTypeTest : public ::testing::TestWithParam<STypeCase> {};

TEST_P(CEepromTypeTest, ChipNamesAndTypeWords) {
    uint16_t nType = 0;
    unsigned int nPageBytes = 0;
    uint32_t nSizeBytes = 0;
    // The three outputs are set together from one text, so they are passed as separate variables
    // and compared one by one below.
    ASSERT_EQ(GetParam().m_bValid, ParseEepromType(GetParam().m_sText, nType, nPageBytes, nSizeBytes));
    // A refused type ends the test here; what the outputs hold after a refusal is not part of what
    // is checked.
    if (!GetParam().m_bValid)
        return;
    EXPECT_EQ(GetParam().m_nType, nType);
    EXPECT_EQ(GetParam().m_nPageBytes, nPageBytes);
    EXPECT_EQ(GetParam().m_nSizeBytes, nSizeBytes);
}

// Types and pages of the common parts, from their data sheets: one offset byte up to 24C16 with
// the upper offset bits in the slave address, two from 24C32, the 17th bit of 24C1024 in the address.
INSTANTIATE_TEST_SUITE_P(Parts, CEepromTypeTest,
                         ::testing::Values(STypeCase{"Chip24c02", "24c02", true, 0x008, 8, 256},
                                           STypeCase{"Chip24c16UpperCase", "24C16", true, 0x308, 16, 2048},
                                           STypeCase{"Chip24c256", "24c256", true, 0x010, 64, 32768},
                                           STypeCase{"Chip24c1024", "24c1024", true, 0x110, 256, 131072},
                                           // A word's size is what its offset bits address.
                                           STypeCase{"OneOffsetByteWord", "0x208", true, 0x208, 8, 1024},
                                           STypeCase{"TwoOffsetBytesWord", "16", true, 0x010, 32, 65536},
                                           STypeCase{"WordOf24c1024", "0x110", true, 0x110, 32, 131072},
                                           STypeCase{"WordAbove16Bits", "0x10000", false, 0, 0, 0},
                                           STypeCase{"WordWithUnknownBits", "0x9999", false, 0, 0, 0},
                                           STypeCase{"WordWithBit11", "0x808", false, 0, 0, 0},
                                           STypeCase{"WordWithoutOffsetBits", "0x100", false, 0, 0, 0},
                                           STypeCase{"WordWithMoreOffsetBitsThanTwoBytes", "17", false, 0, 0, 0},
                                           STypeCase{"UnknownChip", "24c03", false, 0, 0, 0}),
                         kedtest::SCaseName());

}  // namespace
