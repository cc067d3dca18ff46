// The kedlink program as a user runs it, against what it must not trust: a scripted gateway whose
// answers are short or end a transfer early, special files in place of regular ones, images the
// reader lets pass, closed standard descriptors, and SIGINT while it waits. Every run is bounded
// by a deadline far beyond what the program needs and far below what the fault would cost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/CliCommands.h"
#include "cli/CliInterrupt.h"
#include "tests/bridge/BridgeProcess.h"
#include "tests/support/CaseName.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TempDir.h"

namespace kedclitest {
namespace {

using kedtest::Bytes;
using kedtest::CBridgeProcess;
using kedtest::CScriptedPeer;

const std::string kKedlink = KED_KEDLINK;
// A run that ends as it should takes well under a second; the faults took a minute or for ever.
constexpr int kDeadlineMs = 30000;
// The gateway time-out of the runs that wait: SIGINT must not have to wait it out.
const std::string kLongTimeout = "60000";

// The TCP port of port 0 of a family.
uint16_t PortOf(const uint8_t nDeviceType) { return static_cast<uint16_t>(4999 + nDeviceType); }
constexpr uint8_t kI2C = 1;
// The connection protocol's requests as an I2C client sends them (the device type in the code).
constexpr uint16_t kConnectRequest = 0x0101;
constexpr uint16_t kDisconnectRequest = 0x0102;
constexpr uint8_t kCAN = 2;
constexpr uint8_t kSPI = 3;
constexpr uint8_t kTestSystemIO = 11;
constexpr uint8_t kTestSystemCOM = 13;
constexpr uint8_t kAWire = 14;

// A gateway that answers the connection protocol, then each request whose code is in the map
// with that data block (result byte first), and every other request with the result byte 0,
// unless bOthers is false: those stay unanswered.
CScriptedPeer::Handler Answers(std::map<uint16_t, std::string> asData, const bool bOthers = true) {
    return [asData, bOthers](const Bytes& aoTelegram) {
        std::vector<Bytes> aoReplies = CScriptedPeer::AnswerConnectionProtocol(aoTelegram);
        const uint16_t nCode = kedtest::TelegramCode(aoTelegram);
        if (!aoReplies.empty() || (nCode & 0x8000) != 0) {
            return aoReplies;
        }
        const auto it = asData.find(nCode);
        if (it != asData.end()) {
            return std::vector<Bytes>{kedtest::MakeConfirmation(aoTelegram, kedtest::HexBytes(it->second))};
        }
        if (bOthers) {
            return std::vector<Bytes>{kedtest::MakeConfirmation(aoTelegram, {0x00})};
        }
        return std::vector<Bytes>{};
    };
}

// A gateway that accepts the connection and answers nothing at all.
std::vector<Bytes> Silent(const Bytes&) { return {}; }

std::string Repeat(const std::string& sHex, const std::size_t nCount) {
    std::string s;
    for (std::size_t i = 0; i < nCount; ++i) {
        s += sHex;
    }
    return s;
}

// The files the cases name: "@name" in an argument stands for the path of the file made here.
class CFiles : public kedtest::CTempDir {
public:
    CFiles() {
        Write("100.bin", std::string(100, 'c'));
        Write("70000.bin", std::string(70000, 'c'));
        Write("good.hex", ":0400000001020304F2\n:00000001FF\n");
        ::mkfifo(File("fifo").c_str(), 0600);
        Sparse("1g.bin", 1LL << 30);
    }
    void Sparse(const std::string& sName, const long long nSizeBytes) const {
        const int nFd = ::open(File(sName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(nFd, 0);
        EXPECT_EQ(0, ::ftruncate(nFd, static_cast<off_t>(nSizeBytes)));
        ::close(nFd);
    }
    std::vector<std::string> Resolve(const std::vector<std::string>& asArgs) const {
        std::vector<std::string> as;
        for (const std::string& s : asArgs) {
            as.push_back(s.size() > 1 && s[0] == '@' ? File(s.substr(1)) : s);
        }
        return as;
    }
};

struct SRun {
    int m_nStatus = -1;
    std::string m_sOut;
    std::string m_sErr;
};

// Runs kedlink with the arguments after "-i sAddress"; sRedirect, when given, is applied by a
// shell that then becomes kedlink ("exec ... >&-").
SRun RunKedlink(const std::string& sAddress, const std::vector<std::string>& asArgs,
                const std::string& sRedirect = std::string()) {
    std::vector<std::string> asAll = {"-i", sAddress};
    asAll.insert(asAll.end(), asArgs.begin(), asArgs.end());
    SRun sRun;
    if (sRedirect.empty()) {
        sRun.m_nStatus = CBridgeProcess::Run(kKedlink, asAll, sRun.m_sOut, sRun.m_sErr, kDeadlineMs);
    } else {
        asAll.insert(asAll.begin(), {"-c", "exec \"$0\" \"$@\" " + sRedirect, kKedlink});
        sRun.m_nStatus = CBridgeProcess::Run("/bin/sh", asAll, sRun.m_sOut, sRun.m_sErr, kDeadlineMs);
    }
    return sRun;
}

class CKedlinkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_oFiles.Path().empty()); }

    // A peer on port 0 of the family on an address of its own.
    CScriptedPeer& Peer(const uint8_t nDeviceType, CScriptedPeer::Handler oHandler) {
        m_poPeer = kedtest::StartPeerOnOwnAddress(PortOf(nDeviceType));
        EXPECT_NE(nullptr, m_poPeer);
        if (m_poPeer == nullptr) {
            throw std::runtime_error("no loopback address for the peer");
        }
        m_poPeer->SetHandler(std::move(oHandler));
        return *m_poPeer;
    }

    CFiles m_oFiles;
    std::unique_ptr<CScriptedPeer> m_poPeer;
};

// ---- answers the tool must not take for more than they are ----------------------------------

struct SPeerCase {
    const char* m_sName;
    uint8_t m_nDeviceType;
    std::map<uint16_t, std::string> m_asAnswers;
    std::vector<std::string> m_asArgs;
    int m_nStatus;
    std::string m_sError;  // a part of standard error; "" for none
};

// The aWire configuration: block size 1, page size 256, no name.
const std::string kBlockSizeOne = "00 00000000 01000000 00010000 00000000 00";

const SPeerCase kPeerCases[] = {
    {"DioReadWholeAnswer", kCAN, {{0x0240, "00 01000000 02000000"}}, {"dio", "read"}, 0, ""},
    {"DioReadOnlyTheResultByte", kCAN, {{0x0240, "00"}}, {"dio", "read"}, 3, "holds no digital values"},
    {"AioReadOnlyTheResultByte", kCAN, {{0x0242, "00"}}, {"aio", "read"}, 3, "holds no analog values"},
    {"AioReadChannelCountWithoutValues", kCAN, {{0x0242, "00 00000000"}}, {"aio", "read"}, 0, ""},
    {"EepromReadShortAnswer",
     kI2C,
     {{0x0112, "00 AA"}},
     {"eeprom", "read", "-l", "4", "-o", "0x10"},
     3,
     "kedlink: the gateway's answer holds 1 of 4 bytes read at offset 0x10\n"},
    {"SpiTransferShortAnswer", kSPI, {{0x0303, "00 AA"}}, {"spi", "transfer", "-D", "0102"}, 3, "holds 1 of 2 bytes"},
    {"SdoReadStatusWithoutValue",
     kCAN,
     {{0x0268, "00 00"}},
     {"canopen", "sdo", "read", "5", "0x1018", "1"},
     3,
     "node 5 0x1018:01: the gateway's answer holds no value"},
    {"SdoWriteWithoutStatus",
     kCAN,
     {{0x0269, "00"}},
     {"canopen", "sdo", "write", "5", "0x2000", "0", "7"},
     3,
     "holds no SDO status"},
    {"CanopenModeWithoutMode", kCAN, {{0x0261, "00"}}, {"canopen", "mode"}, 3, "holds no CANopen mode"},
    {"CanShowWhole",
     kCAN,
     {{0x0208, "00 00 20A10700 01 00 00"},
      {0x0206, "00 00 01"},
      {0x0221, "00" + Repeat("00000000", 16)},
      {0x020E, "00 01 10000000 20000000"}},
     {"can", "show"},
     0,
     ""},
    {"CanShowShortSettings", kCAN, {}, {"can", "show"}, 3, "holds no bus settings"},
    {"CanShowShortConfiguration",
     kCAN,
     {{0x0208, "00 00 20A10700"}},
     {"can", "show"},
     3,
     "holds no port configuration"},
    {"CanShowShortTime",
     kCAN,
     {{0x0208, "00 00 20A10700"}, {0x0206, "00 00 01"}, {0x0221, "00" + Repeat("00000000", 16)}, {0x020E, "00 01"}},
     {"can", "show"},
     3,
     "holds no time"},
    // What the command line leaves out keeps the port's value: a short answer stops the set.
    {"CanSetOfShortSettings", kCAN, {{0x0208, "00 00"}}, {"can", "set", "-t", "1"}, 3, "holds no bus settings"},
    {"CanFilterShowShort", kCAN, {{0x0221, "00"}}, {"can", "filter", "show"}, 3, "holds no filter table"},
    // A word left out keeps the port's: the table is read first, so a short one stops the write.
    {"CanFilterSetOfAShortTable", kCAN, {{0x0221, "00 01"}}, {"can", "filter", "set", "1"}, 3, "no filter table"},
    {"IoGetWholeRowByDefault", kTestSystemIO, {{0x0B11, "00 0100 0200"}}, {"testsys", "io", "get"}, 0, ""},
    {"IoGetOfAnEmptyRow", kTestSystemIO, {{0x0B11, "00"}}, {"testsys", "io", "get"}, 3, "holds no values"},
    {"IoGetWholeAnswer", kTestSystemIO, {{0x0B11, "00 0100 0200 0300"}}, {"testsys", "io", "get", "-n", "3"}, 0, ""},
    {"IoGetTwoOfThreeValues",
     kTestSystemIO,
     {{0x0B11, "00 0100 0200"}},
     {"testsys", "io", "get", "-n", "3"},
     3,
     "holds 2 of 3 values"},
    {"ConfigInstallWhole",
     kTestSystemCOM,
     {{0x0DD2, "00 00"}, {0x0DD3, "00"}},
     {"testsys", "config", "install", "main", "@100.bin"},
     0,
     ""},
    {"ConfigInstallEndedAfterTheSecondBlock",
     kTestSystemCOM,
     {{0x0DD2, "00 00"}, {0x0DD3, "21"}, {0x0DD4, "00"}},
     {"testsys", "config", "install", "main", "@70000.bin"},
     3,
     "after 65536 of 70000 bytes"},
    {"ConfigInstallEndedAfterTheFirstBlock",
     kTestSystemCOM,
     {{0x0DD2, "00 00"}, {0x0DD3, "00"}},
     {"testsys", "config", "install", "main", "@70000.bin"},
     3,
     "configuration main: the unit ended the transfer after 32768 of 70000 bytes"},
    // Refused after the configuration, before one block number is listed or a byte of the file read.
    {"AWireTargetWithBlockSizeOne",
     kAWire,
     {{0x0E06, kBlockSizeOne}},
     {"-f", "awire", "flash", "@1g.bin"},
     1,
     "lies beyond erase block 0xffff of the target"},
};

class CKedlinkPeerTest : public CKedlinkTest, public ::testing::WithParamInterface<SPeerCase> {};

TEST_P(CKedlinkPeerTest, ReportsWhatTheAnswersHold) {
    const SPeerCase& sCase = GetParam();
    CScriptedPeer& oPeer = Peer(sCase.m_nDeviceType, Answers(sCase.m_asAnswers));
    const SRun sRun = RunKedlink(oPeer.Address(), m_oFiles.Resolve(sCase.m_asArgs));
    EXPECT_EQ(sCase.m_nStatus, sRun.m_nStatus) << sRun.m_sErr;
    EXPECT_NE(std::string::npos, sRun.m_sErr.find(sCase.m_sError)) << sRun.m_sErr;
    EXPECT_EQ(sCase.m_nStatus == 0, sRun.m_sErr.empty()) << sRun.m_sErr;
    if (sCase.m_nStatus != 0) {
        EXPECT_EQ(std::string::npos, sRun.m_sOut.find("installed")) << sRun.m_sOut;
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, CKedlinkPeerTest, ::testing::ValuesIn(kPeerCases), kedtest::SCaseName());

// ---- a gateway that cannot be reached ------------------------------------------------------

TEST_F(CKedlinkTest, ConnectFailureNamesAddressPortAndReason) {
    const std::string sAddress = kedtest::SilentLoopbackAddress();
    const std::string sLine = "cannot connect to " + sAddress + ":5110: Connection refused (0x20000)";
    const SRun sText = RunKedlink(sAddress, {"-p", "1", "-f", "testsys-io", "info"});
    EXPECT_EQ(2, sText.m_nStatus);
    EXPECT_EQ("kedlink: " + sLine + "\n", sText.m_sErr);
    EXPECT_EQ("", sText.m_sOut);
    // Under --json the same as one object on stdout, for the script that reads it.
    const SRun sJson = RunKedlink(sAddress, {"-p", "1", "-f", "testsys-io", "info", "--json"});
    EXPECT_EQ(2, sJson.m_nStatus);
    EXPECT_EQ("kedlink: " + sLine + "\n", sJson.m_sErr);
    EXPECT_EQ("{\"error\":\"" + sLine + "\",\"status\":2,\"code\":131072}\n", sJson.m_sOut);
}

// ---- files that are no regular files, or too large for the target ---------------------------

struct SFileCase {
    const char* m_sName;
    std::vector<std::string> m_asArgs;
    std::string m_sRedirect;
    std::string m_sError;
};

const SFileCase kFileCases[] = {
    {"ConfigInstallFromADevice",
     {"testsys", "config", "install", "x", "/dev/zero"},
     "",
     "'/dev/zero' is a character device, not a regular file"},
    {"ConfigInstallFromAFifo", {"testsys", "config", "install", "x", "@fifo"}, "", "is a FIFO, not a regular file"},
    {"FlashFromAFifo", {"-f", "renesas", "flash", "@fifo"}, "", "is a FIFO, not a regular file"},
    {"FlashFromADirectory", {"-f", "awire", "flash", "/tmp"}, "", "'/tmp' is a directory, not a regular file"},
    {"FlashFromStandardInput", {"-f", "renesas", "flash", "-"}, "", "'-' (standard input) cannot be used here"},
    {"EepromWriteFromAFifo", {"eeprom", "write", "-I", "@fifo"}, "", "is a FIFO, not a regular file"},
    {"EepromReadIntoAFifo", {"eeprom", "read", "-l", "4", "-O", "@fifo"}, "", "is a FIFO, not a regular file"},
    // At most 16 MiB + 1 byte of an input that does not end.
    {"EepromWriteFromEndlessInput", {"eeprom", "write", "-I", "-"}, "</dev/zero", "'-' holds more than 16 MiB"},
    {"RenesasImageBeyondTheTarget",
     {"-f", "renesas", "flash", "@1g.bin"},
     "",
     "0x01000000 lies beyond address 0xffffff, the last page a Renesas target has"},
    {"AWireBlockSizeOptionOne",
     {"-f", "awire", "flash", "@1g.bin", "--block-size", "1"},
     "",
     "lies beyond erase block 0xffff of the target"},
};

class CKedlinkFileTest : public CKedlinkTest, public ::testing::WithParamInterface<SFileCase> {};

TEST_P(CKedlinkFileTest, IsRefusedBeforeAnythingIsSent) {
    const SFileCase& sCase = GetParam();
    // Nobody listens there: a run that tried to connect would end with status 2.
    const SRun sRun = RunKedlink(kedtest::SilentLoopbackAddress(), m_oFiles.Resolve(sCase.m_asArgs), sCase.m_sRedirect);
    EXPECT_EQ(1, sRun.m_nStatus) << sRun.m_sErr;
    EXPECT_NE(std::string::npos, sRun.m_sErr.find(sCase.m_sError)) << sRun.m_sErr;
}

INSTANTIATE_TEST_SUITE_P(Files, CKedlinkFileTest, ::testing::ValuesIn(kFileCases), kedtest::SCaseName());

// ---- images the reader takes with a warning -------------------------------------------------

struct SImageCase {
    const char* m_sName;
    std::string m_sContent;
    bool m_bForce;
    int m_nStatus;         // 2: passed the checks and tried to reach the (absent) gateway
    std::string m_sError;  // a part of standard error
};

const std::string kEnd = ":00000001FF\n";
const std::string kRecord = ":0400000001020304F2\n";

const SImageCase kImageCases[] = {
    {"WholeIntelFile", kRecord + kEnd, false, 2, "cannot connect to "},
    {"NoEndRecord", kRecord, false, 1, "has no end-of-file record"},
    {"NoEndRecordForced", kRecord, true, 2, "kedlink: warning: "},
    {"ByteOrderMark", "\xEF\xBB\xBF" + kRecord + kEnd, false, 1, "byte-order mark or blank lines"},
    {"LeadingBlankLine", "\n" + kRecord + kEnd, false, 1, "so it reads as a binary image: :0400000001020304F2"},
    {"WrongSRecordCheckByte", "S10701000102030400\n", false, 1, "wrong check byte: S10701000102030400"},
    {"NonHexDigit", "S10701000102030GF1\n", false, 1, "no hex digit"},
    {"RefusalNamesTheWayOut", kRecord, false, 1, "refused; --force programs it as read"},
    {"WarningNamesItsLine", "S107010001020304ED\nS10701000102030400\n", false, 1,
     "image:2: an S-record with a wrong check byte"},
    // The file and the line of the first broken record, in English.
    {"ChecksumMismatchInItsLine", kRecord + kRecord + ":0400000001020304F3\n" + kEnd, false, 1,
     "/image:3: checksum mismatch: :0400000001020304F3\n"},
    {"FormatErrorIsNoChecksumError", kRecord + "0400000001020304F2\n" + kEnd, false, 1,
     "/image:2: format error: not an Intel HEX record: 0400000001020304F2; if it is a binary image"},
    {"LaterBrokenLinesAreCounted", kRecord + ":04\n:0400000300000000F9\n" + kEnd, false, 1,
     "image:2: format error: not an Intel HEX record: :04 (and 1 more broken line)"},
    {"EmptyFile", "", false, 1, "/image' is empty: there is nothing to program\n"},
};

class CKedlinkImageTest : public CKedlinkTest, public ::testing::WithParamInterface<SImageCase> {};

TEST_P(CKedlinkImageTest, IsRefusedUnlessForced) {
    const SImageCase& sCase = GetParam();
    std::vector<std::string> asArgs = {"-f", "renesas", "flash", m_oFiles.Write("image", sCase.m_sContent)};
    if (sCase.m_bForce) {
        asArgs.push_back("--force");
    }
    const SRun sRun = RunKedlink(kedtest::SilentLoopbackAddress(), asArgs);
    EXPECT_EQ(sCase.m_nStatus, sRun.m_nStatus) << sRun.m_sErr;
    EXPECT_NE(std::string::npos, sRun.m_sErr.find(sCase.m_sError)) << sRun.m_sErr;
}

INSTANTIATE_TEST_SUITE_P(Images, CKedlinkImageTest, ::testing::ValuesIn(kImageCases), kedtest::SCaseName());

// Under --json a refusal is one JSON object on stdout too, beside the line on stderr.
TEST_F(CKedlinkTest, ImageRefusedUnderJsonIsAnObject) {
    const std::string sImage = m_oFiles.Write("bad.hex", kRecord + ":0400000001020304F3\n" + kEnd);
    const SRun sRun = RunKedlink(kedtest::SilentLoopbackAddress(), {"--json", "-f", "awire", "flash", sImage});
    EXPECT_EQ(1, sRun.m_nStatus);
    EXPECT_EQ("{\"error\":\"" + sImage + ":2: checksum mismatch: :0400000001020304F3\",\"status\":1}\n", sRun.m_sOut);
    EXPECT_EQ("kedlink: " + sImage + ":2: checksum mismatch: :0400000001020304F3\n", sRun.m_sErr);
}

// ---- closed standard descriptors ------------------------------------------------------------

struct SClosedCase {
    const char* m_sName;
    std::string m_sRedirect;
    std::map<uint16_t, std::string> m_asAnswers;
    std::vector<std::string> m_asArgs;
    int m_nStatus;
};

const SClosedCase kClosedCases[] = {
    // The progress lines are printed while the device is open.
    {"StdoutWithProgress", ">&-", {}, {"--timeout", "2000", "eeprom", "write", "--data", "aabb"}, 0},
    // The error line is printed before the device is closed.
    {"StderrWithAnError", "2>&-", {{0x0141, "FF"}}, {"--timeout", "2000", "-f", "i2c", "dio", "write", "1"}, 3},
};

class CKedlinkClosedTest : public CKedlinkTest, public ::testing::WithParamInterface<SClosedCase> {};

TEST_P(CKedlinkClosedTest, WritesNothingIntoTheGatewaysStream) {
    const SClosedCase& sCase = GetParam();
    CScriptedPeer& oPeer = Peer(kI2C, Answers(sCase.m_asAnswers));
    const SRun sRun = RunKedlink(oPeer.Address(), sCase.m_asArgs, sCase.m_sRedirect);
    EXPECT_EQ(sCase.m_nStatus, sRun.m_nStatus) << sRun.m_sErr;
    // Text in the stream would have swallowed the disconnect request as part of a "telegram".
    EXPECT_TRUE(oPeer.WaitForCode(kDisconnectRequest, kDeadlineMs));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, CKedlinkClosedTest, ::testing::ValuesIn(kClosedCases), kedtest::SCaseName());

// ---- SIGINT while a step waits --------------------------------------------------------------

struct SInterruptCase {
    const char* m_sName;
    bool m_bAnswers;  // false: not even the connect request is answered
    std::map<uint16_t, std::string> m_asAnswers;
    std::vector<std::string> m_asArgs;
    std::string m_sRedirect;
    uint16_t m_nWaitFor;   // the request under way when SIGINT comes
    std::size_t m_nCount;  // how many of them
};

const std::string k256Bytes = "00" + Repeat("AA", 256);

const SInterruptCase kInterruptCases[] = {
    {"Connect", false, {}, {"status"}, "", kConnectRequest, 1},
    {"WaitingExchange", true, {}, {"status"}, "", 0x010A, 1},
    {"VerifyRead", true, {{0x0119, "00"}}, {"eeprom", "write", "--data", "aabb", "--verify"}, "", 0x0112, 1},
    // 128 KiB as a dump (about 600 KB of text) into a FIFO that a descriptor holds open and nobody
    // reads: the program blocks in its output once the reads are done.
    {"BlockedStdout",
     true,
     {{0x0112, k256Bytes}},
     {"eeprom", "read", "-t", "24c1024", "-l", "131072"},
     "3<>\"$KED_FIFO\" >\"$KED_FIFO\"",
     0x0112,
     512},
};

class CKedlinkInterruptTest : public CKedlinkTest, public ::testing::WithParamInterface<SInterruptCase> {};

TEST_P(CKedlinkInterruptTest, EndsWith130AndClosesTheDevice) {
    const SInterruptCase& sCase = GetParam();
    CScriptedPeer& oPeer = Peer(kI2C, sCase.m_bAnswers ? Answers(sCase.m_asAnswers, false) : &Silent);
    std::vector<std::string> asArgs = {"-c",
                                       "exec \"$0\" \"$@\" " + sCase.m_sRedirect,
                                       kKedlink,
                                       "-i",
                                       oPeer.Address(),
                                       "--timeout",
                                       kLongTimeout,
                                       "-f",
                                       "i2c"};
    asArgs.insert(asArgs.end(), sCase.m_asArgs.begin(), sCase.m_asArgs.end());
    CBridgeProcess oProcess;
    ASSERT_TRUE(oProcess.Start("/bin/sh", asArgs, {"KED_FIFO=" + m_oFiles.File("fifo")}));
    ASSERT_TRUE(oPeer.WaitFor(
        [&sCase](const std::vector<Bytes>& aoReceived) {
            std::size_t n = 0;
            for (const Bytes& aoTelegram : aoReceived) {
                n += kedtest::TelegramCode(aoTelegram) == sCase.m_nWaitFor ? 1u : 0u;
            }
            return n >= sCase.m_nCount;
        },
        kDeadlineMs));
    ASSERT_TRUE(oProcess.Signal(SIGINT));
    EXPECT_EQ(130, oProcess.WaitForExit(kDeadlineMs)) << oProcess.Stderr();
    EXPECT_EQ("kedlink: interrupted\n", oProcess.Stderr());
    EXPECT_TRUE(oPeer.WaitForClientClosed(kDeadlineMs));
}

INSTANTIATE_TEST_SUITE_P(Steps, CKedlinkInterruptTest, ::testing::ValuesIn(kInterruptCases), kedtest::SCaseName());

// timeout(1) passes SIGINT on twice, to its child and to the child's process group. A batch, whose
// own way out waits for its jobs, takes that as one request: its jobs still report their results
// and the batch its summary, instead of the watcher ending it at once (CliInterruptTest has the
// rule itself).
TEST_F(CKedlinkTest, TheSameSigintDeliveredTwiceStillLetsTheBatchReport) {
    // Slow reads, so that the job is still reading when the signals come, and a slow disconnect,
    // so that the job's way out outlasts the gap between them.
    CScriptedPeer& oPeer = Peer(kI2C, [oAnswer = Answers({{0x0112, k256Bytes}}, false)](const Bytes& aoTelegram) {
        const bool bDisconnect = kedtest::TelegramCode(aoTelegram) == kDisconnectRequest;
        std::this_thread::sleep_for(std::chrono::milliseconds(bDisconnect ? 300 : 5));
        return oAnswer(aoTelegram);
    });
    const std::string sJobs = m_oFiles.File("jobs.txt");
    {
        std::FILE* const pFile = std::fopen(sJobs.c_str(), "w");
        ASSERT_NE(nullptr, pFile);
        std::fputs("-f i2c eeprom read -t 24c1024 -l 131072\n", pFile);
        std::fclose(pFile);
    }
    CBridgeProcess oProcess;
    ASSERT_TRUE(oProcess.Start(kKedlink, {"-i", oPeer.Address(), "--timeout", kLongTimeout, "--json", "batch", sJobs}));
    ASSERT_TRUE(oPeer.WaitFor(
        [](const std::vector<Bytes>& aoReceived) {
            return std::count_if(aoReceived.begin(), aoReceived.end(), [](const Bytes& aoTelegram) {
                       return kedtest::TelegramCode(aoTelegram) == 0x0112;
                   }) >= 8;
        },
        kDeadlineMs));
    ASSERT_TRUE(oProcess.Signal(SIGINT));
    // Long enough for the watcher to have taken the first one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(oProcess.Signal(SIGINT));
    EXPECT_EQ(130, oProcess.WaitForExit(kDeadlineMs)) << oProcess.Stderr();
    EXPECT_EQ("kedlink: interrupted\n", oProcess.Stderr());
    const std::string sOut = oProcess.Stdout();
    EXPECT_EQ("{\"event\":\"done\",\"jobs\":1,\"failed\":1,\"status\":130}\n",
              sOut.substr(sOut.rfind('\n', sOut.size() - 2) + 1))
        << sOut;
    EXPECT_TRUE(oPeer.WaitForCode(kDisconnectRequest, kDeadlineMs));
}

// ---- failures of the host -------------------------------------------------------------------

struct SHostFailureCase {
    const char* m_sName;
    int (*m_pfnRun)(kedcli::SRunContext&);
    std::string m_sError;
};

const SHostFailureCase kHostFailureCases[] = {
    {"OutOfMemory", [](kedcli::SRunContext&) -> int { throw std::bad_alloc(); }, "kedlink: out of memory\n"},
    {"OtherException", [](kedcli::SRunContext&) -> int { throw std::runtime_error("no thread"); },
     "kedlink: no thread\n"},
};

class CKedlinkHostFailureTest : public ::testing::TestWithParam<SHostFailureCase> {};

TEST_P(CKedlinkHostFailureTest, IsNeverTheGatewaysFault) {
    kedcli::SCommandSpec sCommand{"test", "", "", {}, 0, 0, {}, nullptr, GetParam().m_pfnRun};
    kedcli::SInvocation sInvocation;
    sInvocation.m_psCommand = &sCommand;
    testing::internal::CaptureStderr();
    const int nStatus = kedcli::Run(sInvocation);
    EXPECT_EQ(GetParam().m_sError, testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, nStatus);
}

INSTANTIATE_TEST_SUITE_P(Exceptions, CKedlinkHostFailureTest, ::testing::ValuesIn(kHostFailureCases),
                         kedtest::SCaseName());

}  // namespace
}  // namespace kedclitest
