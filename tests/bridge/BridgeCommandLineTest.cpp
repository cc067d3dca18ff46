// The bridge's command line: echo lines, errors, usage and exit statuses, run as a real process.
// Every case but the empty command line names a loopback gateway, and no case gets as far as a
// gateway connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/bridge/BridgeProcess.h"
#include "tests/support/CaseName.h"

namespace {

// Runs the real bridge binary once for each table row and compares exit status, standard output
// and the end of standard error with what the row expects. Rows with status 240 get through the
// command line and end at an interface that does not exist; the others end while the arguments are
// handled. A separate test follows that failing start through the banner and its build date. Each
// run is a process of its own, so the rows share no state and their order does not matter.
const std::string kUsage =
    "Usage: kedlink-bridge <interface> [<options>]\n"
    "Options:\n"
    " -i, --ipaddress=<ipaddress>                  ip address of the KedLink CAN (default=192.168.1.254)\n"
    " -b, --baudrate=<baudrate>                    bit timing in bps (default=1000000=1MBit)\n"
    " -p, --canport=<canport>                      can port of the KedLink CAN (default=0)\n"
    " -t, --termination=<0/1>                      Termination (default=0=Off)\n"
    " -s, --highspeed=<0/1>                        High speed mode (default=0=Off)\n"
    " -d, --timestamp=<0/1>                        Timestamp in messages (default=0=Off)\n"
    " -h, --help                                   display this help and exit\n"
    "     --version                                show version information and exit\n";

// An interface name that exists nowhere: cases that pass the command line end at the adapter.
constexpr const char* kNoInterface = "kedtest-none0";
// Starts after the newline that ends the banner, so the start test puts "\n" in front of it before
// comparing.
const std::string kNoInterfaceEnd = std::string("Hardware=") + kNoInterface + "...FAILED!\n";

// One run of the bridge and its expected outcome. The test body also compares m_sName with three
// fixed names, so renaming one of those rows changes which checks apply to it.
struct SCommandLineCase {
    const char* m_sName;
    std::vector<std::string> m_asArguments;
    // The status as the parent process sees it, 0 to 255: a bridge result of -10000 arrives as
    // 240, since -10000 + 40 * 256 = 240.
    int m_nStatus;
    std::string m_sStdout;  // the whole standard output, or its start when m_bStdoutPrefix
    // Set for the rows that get past the command line: a banner with a build date follows their
    // echo lines, and that cannot be written down in a table.
    bool m_bStdoutPrefix;
    // An empty string matches any ending, so rows that leave it empty do not check standard error
    // at all.
    std::string m_sStderrEnd;  // the end of the standard error
};

// Must stand after kUsage: both are built at run time, in the order of their definition, and the
// rows copy its text. Echo lines are expected in the order of the options, up to the first refused
// value: BaudrateZero shows no IP line although -i follows, while CanPortBeyondAByte shows its
// port before the error. Baud rates may be decimal, hexadecimal or octal, so 0x7A120 and 01720440
// both echo as 500000.
const SCommandLineCase kCases[] = {
    {"NoArguments", {}, 1, "", false, "+++ error: no interface given\n" + kUsage},
    {"TwoInterfaces",
     {"-i", "127.0.0.1", "can0", "can1"},
     1,
     "****IP:127.0.0.1****\n",
     false,
     "+++ error: too many arguments\n" + kUsage},
    {"BaudrateZero", {"-b", "0", "can0", "-i", "127.0.0.1"}, 1, "**** ERROR: Baudrate invalid:0\n", false, ""},
    {"BaudrateWithoutDigits",
     {"-b", "abc", "can0", "-i", "127.0.0.1"},
     1,
     "**** ERROR: Baudrate invalid:abc\n",
     false,
     ""},
    {"BaudrateOutOfRange",
     {"-b", "0x7FFFFFFFFFFFFFFFFF", "can0", "-i", "127.0.0.1"},
     1,
     "**** ERROR: Baudrate invalid:0x7FFFFFFFFFFFFFFFFF\n",
     false,
     ""},
    // Refused rather than reinterpreted: trailing characters, and values outside the unsigned 32 bits.
    {"BaudrateWithTrailingCharacters",
     {"-b", "500k", "can0", "-i", "127.0.0.1"},
     1,
     "**** ERROR: Baudrate invalid:500k\n",
     false,
     ""},
    {"BaudrateWithTrailingSpace",
     {"-b", "500000 ", "can0", "-i", "127.0.0.1"},
     1,
     "**** ERROR: Baudrate invalid:500000 \n",
     false,
     ""},
    {"BaudrateBeyond32Bits",
     {"-b", "99999999999", "can0", "-i", "127.0.0.1"},
     1,
     "**** ERROR: Baudrate invalid:99999999999\n",
     false,
     ""},
    {"BaudrateOneBeyond32Bits",
     {"-b", "0x100000000", "can0", "-i", "127.0.0.1"},
     1,
     "**** ERROR: Baudrate invalid:0x100000000\n",
     false,
     ""},
    {"BaudrateNegative",
     {"-b", "-500000", "can0", "-i", "127.0.0.1"},
     1,
     "**** ERROR: Baudrate invalid:-500000\n",
     false,
     ""},
    // The largest 32-bit value is taken; the echo line shows it as the signed number it always did.
    {"BaudrateLargest32Bits",
     {"-b", "4294967295", "-i", "127.0.0.1", kNoInterface},
     240,
     "****Baudrate:4294967295 -1****\n",
     true,
     ""},
    {"OctalBaudrate",
     {"-b", "01720440", "-i", "127.0.0.1", kNoInterface},
     240,
     "****Baudrate:01720440 500000****\n",
     true,
     ""},
    // The CAN port travels as one byte: a port outside it would open another port.
    {"CanPortBeyondAByte",
     {"-p", "300", "can0", "-i", "127.0.0.1"},
     1,
     "****Port:300****\n**** ERROR: CAN port invalid:300\n",
     false,
     ""},
    {"CanPortNegative",
     {"-p", "-1", "can0", "-i", "127.0.0.1"},
     1,
     "****Port:-1****\n**** ERROR: CAN port invalid:-1\n",
     false,
     ""},
    {"CanPortBeyondLong",
     {"-p", "99999999999999999999", "can0", "-i", "127.0.0.1"},
     1,
     "****Port:99999999999999999999****\n**** ERROR: CAN port invalid:99999999999999999999\n",
     false,
     ""},
    {"CanPortLargestByte", {"-p", "255", "-i", "127.0.0.1", kNoInterface}, 240, "****Port:255****\n", true, ""},
    {"HexBaudrateThenLongAddress",
     {"-b", "0x7A120", "-i", "127.100.100.1000", "can0"},
     1,
     "****Baudrate:0x7A120 500000****\n****IP:127.100.100.1000****\n**** ERROR: IP-Address invalid\n",
     false,
     ""},
    {"AddressOf15Characters", {"-i", "127.100.100.100", kNoInterface}, 240, "****IP:127.100.100.100****\n", true, ""},
    {"DashVIsNoOption", {"-v", "can0", "-i", "127.0.0.1"}, 1, "", false, kUsage},
    {"Version", {"--version", "-i", "127.0.0.1"}, 0, "Version:0.2.0\n", false, ""},
    {"VersionBeforeAnythingElse", {"--version", "can0", "can1", "-i", "127.0.0.1"}, 0, "Version:0.2.0\n", false, ""},
    {"Help", {"-h", "-i", "127.0.0.1"}, 1, "", false, kUsage},
    {"LongHelp", {"--help", "can0", "-i", "127.0.0.1"}, 1, "", false, kUsage},
    {"DashX", {"-x", "1", "can0", "-i", "127.0.0.1"}, 1, "", false, kUsage},
    {"MissingArgument", {"-i", "127.0.0.1", "can0", "--baudrate"}, 1, "****IP:127.0.0.1****\n", false, kUsage},
    {"UnknownOption", {"-q", "can0", "-i", "127.0.0.1"}, 1, "", false, kUsage},
    {"OptionsAfterTheInterface",
     {kNoInterface, "-p", "1", "-t", "1", "-s", "0", "-d", "7", "--ipaddress=127.0.0.2"},
     240,
     "****Port:1****\n****Termination:1****\n****HighSpeed:0****\n****Date/Time:7****\n****IP:127.0.0.2****\n",
     true,
     ""},
};

// googletest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const SCommandLineCase& sCase, std::ostream* poStream) { *poStream << sCase.m_sName; }

// Needs no set-up: what a row depends on is in its parameter.
class CBridgeCommandLineTest : public ::testing::TestWithParam<SCommandLineCase> {};

// Runs the row's arguments, then checks status, standard output and standard error in turn. The
// EXPECT checks go on after a failure, so one run can show several differences.
TEST_P(CBridgeCommandLineTest, EchoesErrorsAndStatus) {
    const SCommandLineCase& sCase = GetParam();
    std::string sStdout;
    std::string sStderr;
    const int nStatus = kedtest::CBridgeProcess::Run(KED_BRIDGE, sCase.m_asArguments, sStdout, sStderr);
    EXPECT_EQ(sCase.m_nStatus, nStatus) << sStdout << sStderr;
    if (sCase.m_bStdoutPrefix) {
        // rfind with position 0 can match only at the start, which makes this a starts-with test.
        EXPECT_EQ(0u, sStdout.rfind(sCase.m_sStdout, 0)) << sStdout;
        // The prefix alone would also accept a value that is echoed and then refused, such as
        // "****Port:255****" followed by an error line.
        EXPECT_EQ(std::string::npos, sStdout.find("ERROR")) << sStdout;
    } else {
        EXPECT_EQ(sCase.m_sStdout, sStdout);
    }
    // Has to stop the test here: with a shorter standard error the subtraction below would wrap
    // around and substr would throw.
    ASSERT_GE(sStderr.size(), sCase.m_sStderrEnd.size()) << sStderr;
    EXPECT_EQ(sCase.m_sStderrEnd, sStderr.substr(sStderr.size() - sCase.m_sStderrEnd.size())) << sStderr;
    // The check above accepts any text before the usage. The three rows named here may have a
    // diagnostic there; the remaining rows that expect just kUsage may not. The std::string
    // conversion makes the comparison one of characters instead of pointers.
    if (sCase.m_sStderrEnd == kUsage && sCase.m_sName != std::string("UnknownOption") &&
        sCase.m_sName != std::string("MissingArgument") && sCase.m_sName != std::string("DashVIsNoOption")) {
        EXPECT_EQ(kUsage, sStderr);  // -h and -x: the usage alone, no diagnostic before it
    }
}

// googletest needs the generated names to be unique and made of letters, digits and underscores,
// which matters when a row is added.
INSTANTIATE_TEST_SUITE_P(Table, CBridgeCommandLineTest, ::testing::ValuesIn(kCases), kedtest::SCaseName());

// "Jan  9 2015": month abbreviation, day padded with a space to two characters, year.
bool IsBuildDate(const std::string& sDate) {
    // The English abbreviations that the standard __DATE__ macro uses.
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    bool bMonth = false;
    // On a string shorter than three characters compare takes what is there and finds no match, so
    // this may run before the length is checked.
    for (const char* sMonth : kMonths)
        bMonth = bMonth || sDate.compare(0, 3, sMonth) == 0;
    // Indexes without a range check, so its calls have to stay behind the size test in the
    // expression below.
    const auto IsDigit = [&](size_t i) { return sDate[i] >= '0' && sDate[i] <= '9'; };
    // The size comes first so that the indexing after it stays within the string. In "Jan  9 2015"
    // index 4 is the padding space, 5 the day's last digit and 7 to 10 the year. Only the form is
    // checked, not whether the month has such a day.
    return sDate.size() == 11 && bMonth && sDate[3] == ' ' &&
           (sDate[4] == ' ' || (sDate[4] >= '1' && sDate[4] <= '3')) && IsDigit(5) && sDate[6] == ' ' && IsDigit(7) &&
           IsDigit(8) && IsDigit(9) && IsDigit(10);
}

// An interface that does not exist: banner, "Hardware=...FAILED!", perror's line and status 240
// (-10000 modulo 256).
TEST(CBridgeStartTest, MissingInterfaceFailsWithTheSystemError) {
    std::string sStdout;
    std::string sStderr;
    EXPECT_EQ(240, kedtest::CBridgeProcess::Run(KED_BRIDGE, {"-i", "127.0.0.1", kNoInterface}, sStdout, sStderr));
    const std::string sHead =
        "****IP:127.0.0.1****\n"
        "kedlink-bridge (Connection between SocketCAN and KedLink CAN), version 0.2.0 of ";
    const std::string sTail = "\n" + kNoInterfaceEnd;
    // 11 is the length of the build date. The exact total rules out extra output and keeps the
    // substr calls below in range.
    ASSERT_EQ(sHead.size() + 11 + sTail.size(), sStdout.size()) << sStdout;
    EXPECT_EQ(sHead, sStdout.substr(0, sHead.size()));
    EXPECT_EQ(sTail, sStdout.substr(sHead.size() + 11));
    // The date changes with each build, so its form is compared, not its value.
    EXPECT_TRUE(IsBuildDate(sStdout.substr(sHead.size(), 11))) << sStdout;
    EXPECT_EQ(0u, sStderr.rfind("+++ error: ", 0)) << sStderr;
    // The system's wording is left open; being longer than the bare prefix and newline means that
    // some message stands between them.
    EXPECT_GT(sStderr.size(), std::string("+++ error: \n").size()) << sStderr;
    EXPECT_EQ('\n', sStderr.back());
}

}  // namespace
