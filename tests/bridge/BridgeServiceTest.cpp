// The bridge as a service meets it: standard descriptors that arrive closed, an output that
// nobody reads, systemd's notifications and journal, and a metrics file for monitoring.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/BridgeFixture.h"
#include "tests/support/CaseName.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace kedbridgetest {
namespace {

// A pipe of the test's own; the write end goes to the child, the read end stays here.
class CPipe {
public:
    CPipe() {
        if (::pipe2(m_anFds, O_CLOEXEC) != 0) {
            m_anFds[0] = m_anFds[1] = -1;
        }
    }
    ~CPipe() {
        for (const int nFd : m_anFds) {
            if (nFd >= 0) {
                ::close(nFd);
            }
        }
    }
    CPipe(const CPipe&) = delete;
    CPipe& operator=(const CPipe&) = delete;

    int ReadEnd() const { return m_anFds[0]; }
    int WriteEnd() const { return m_anFds[1]; }
    void CloseWriteEnd() {
        ::close(m_anFds[1]);
        m_anFds[1] = -1;
    }
    // Bytes written and not yet read.
    int Pending() const {
        int nBytes = 0;
        return ::ioctl(m_anFds[0], FIONREAD, &nBytes) == 0 ? nBytes : -1;
    }
    // Reads what is there, appending to m_sRead; waits up to nTimeoutMs for the first byte.
    void ReadSome(int nTimeoutMs) {
        pollfd sPoll{m_anFds[0], POLLIN, 0};
        if (::poll(&sPoll, 1, nTimeoutMs) <= 0) {
            return;
        }
        char acBuffer[4096];
        const ssize_t nRead = ::read(m_anFds[0], acBuffer, sizeof acBuffer);
        if (nRead > 0) {
            m_sRead.append(acBuffer, static_cast<size_t>(nRead));
        }
    }
    std::string m_sRead;

private:
    int m_anFds[2] = {-1, -1};
};

// ---- standard descriptors that arrive closed ----------------------------------------------------

struct SClosedCase {
    const char* m_sName;
    std::vector<int> m_anClosed;
};

const SClosedCase kClosedCases[] = {
    {"Stdout", {1}},  // kedlink-bridge ... >&-
    // The CAN socket would take 0 and the gateway's TCP socket 1: the established line went into
    // the gateway's stream and took the next telegrams with it.
    {"AllThree", {0, 1, 2}},
};

class CBridgeClosedDescriptorTest : public CBridgeMainLoopTest, public ::testing::WithParamInterface<SClosedCase> {};

TEST_P(CBridgeClosedDescriptorTest, OutputNeverReachesTheSockets) {
    SChildStdio sStdio;
    for (const int nFd : GetParam().m_anClosed) {
        sStdio.m_anFds[nFd] = SChildStdio::kClosed;
    }
    CCanSocket oBus;
    ASSERT_TRUE(oBus.Open(kInterface));
    StartPeer();
    StartBridge({kInterface, "-i", m_poPeer->Address()}, sStdio);
    ASSERT_TRUE(m_poPeer->WaitForCode(0x020D, kWaitMs)) << m_oBridge.Stderr();
    // Both ways still work: a frame from SocketCAN arrives as the gateway's next telegram, and one
    // from the gateway is the only frame on the bus besides it.
    ASSERT_TRUE(m_oVcan.Inject(kInterface, Frame(0x321, {0x01})));
    EXPECT_TRUE(WaitForWrite("21 03 00 00 00 01"));
    ASSERT_TRUE(m_poPeer->Send(kedtest::MakeTelegram(0x0203, 0, HexBytes("22 03 00 00 00 02"))));
    can_frame sFrame{};
    EXPECT_TRUE(oBus.ReceiveId(0x322, sFrame, kWaitMs));
    for (const Bytes& aoTelegram : m_poPeer->Received()) {
        EXPECT_EQ(0x02, kedtest::TelegramCode(aoTelegram) >> 8)
            << "not a CAN telegram: " << aoTelegram.size() << " bytes";
    }
    ASSERT_TRUE(m_oBridge.Signal(SIGTERM));
    EXPECT_EQ(0, m_oBridge.WaitForExit(kWaitMs));
    EXPECT_TRUE(m_poPeer->WaitForCode(0x0202, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Closed, CBridgeClosedDescriptorTest, ::testing::ValuesIn(kClosedCases), kedtest::SCaseName());

// ---- an output that nobody reads -----------------------------------------------------------------

struct SUnreadCase {
    const char* m_sName;
    bool m_bStderrToo;  // standard error into the same unread pipe
};

const SUnreadCase kUnreadCases[] = {{"Stdout", false}, {"StdoutAndStderr", true}};

class CBridgeUnreadOutputTest : public CBridgeMainLoopTest, public ::testing::WithParamInterface<SUnreadCase> {
protected:
    // Starts the bridge with its standard output (and standard error, as the case says) into
    // m_oPipe, whose write end only the bridge keeps, and waits until the bridge is connected.
    void StartIntoTheUnreadPipe() {
        ASSERT_GE(m_oPipe.ReadEnd(), 0);
        // One page: a few counters lines fill it.
        m_nCapacity = ::fcntl(m_oPipe.WriteEnd(), F_SETPIPE_SZ, 4096);
        ASSERT_GT(m_nCapacity, 0);
        SChildStdio sStdio;
        sStdio.m_anFds[1] = m_oPipe.WriteEnd();
        if (GetParam().m_bStderrToo) {
            sStdio.m_anFds[2] = m_oPipe.WriteEnd();
        }
        StartPeer();
        StartBridge({kInterface, "-i", m_poPeer->Address()}, sStdio);
        m_oPipe.CloseWriteEnd();
        ASSERT_TRUE(m_poPeer->WaitForCode(0x020D, kWaitMs));
    }

    CPipe m_oPipe;
    int m_nCapacity = 0;
};

// nCount CAN telegrams of 9 data bytes in one block: SocketCAN refuses each of these frames, and
// the bridge writes an error line for each.
Bytes RefusedFrames(size_t nCount) {
    Bytes aoBurst;
    for (size_t i = 0; i < nCount; ++i) {
        const Bytes aoOne = kedtest::MakeTelegram(0x0203, 0, HexBytes("23 01 00 00 00 01 02 03 04 05 06 07 08 09"));
        aoBurst.insert(aoBurst.end(), aoOne.begin(), aoOne.end());
    }
    return aoBurst;
}

TEST_P(CBridgeUnreadOutputTest, FramesAndTheStopGoOn) {
    CCanSocket oBus;
    ASSERT_TRUE(oBus.Open(kInterface));
    ASSERT_NO_FATAL_FAILURE(StartIntoTheUnreadPipe());

    // Counters lines until the pipe cannot take another one, and one more request.
    constexpr int kLongestCountersLine = 200;
    for (int nAsked = 0; m_oPipe.Pending() <= m_nCapacity - kLongestCountersLine; ++nAsked) {
        ASSERT_LT(nAsked, m_nCapacity) << m_oPipe.Pending() << " bytes in the pipe";
        const int nBefore = m_oPipe.Pending();
        ASSERT_TRUE(m_oBridge.Signal(SIGUSR1));
        ASSERT_TRUE(kedtest::WaitUntil([&] { return m_oPipe.Pending() > nBefore; }, kWaitMs));
    }
    ASSERT_TRUE(m_oBridge.Signal(SIGUSR1));

    // The main loop still forwards.
    ASSERT_TRUE(m_oVcan.Inject(kInterface, Frame(0x321, {0x01})));
    EXPECT_TRUE(WaitForWrite("21 03 00 00 00 01"));
    // 300 frames that SocketCAN refuses, one error line each, more than the output may hold; the
    // good frame behind them shows that the reading thread got through them all.
    constexpr size_t kRefused = 300;
    Bytes aoBurst = RefusedFrames(kRefused);
    const Bytes aoGood = kedtest::MakeTelegram(0x0203, 0, HexBytes("AA 07 00 00 00 FF"));
    aoBurst.insert(aoBurst.end(), aoGood.begin(), aoGood.end());
    ASSERT_TRUE(m_poPeer->Send(aoBurst));
    can_frame sFrame{};
    ASSERT_TRUE(oBus.ReceiveId(0x7AA, sFrame, kWaitMs));

    // A reader at last: what was queued comes out, then how many lines were lost. The lines of the
    // frames written together with the good one may still be on their way (the bridge writes a
    // read's frames first and then tells which of them were refused), and each later loss is
    // reported on its own: what was written and what was reported lost add up to every refusal.
    const std::string kDropped = "+++ error: ";
    const std::string kDroppedEnd = " lines of output dropped, nobody read them in time\n";
    std::string sAll;
    long nDropped = 0;
    size_t nWritten = 0;
    const auto fCount = [&] {
        m_oPipe.ReadSome(10);
        sAll = m_oPipe.m_sRead + m_oBridge.Stderr();
        nDropped = 0;
        for (size_t nEnd = sAll.find(kDroppedEnd); nEnd != std::string::npos; nEnd = sAll.find(kDroppedEnd, nEnd + 1)) {
            const size_t nStart = sAll.rfind(kDropped, nEnd);
            if (nStart != std::string::npos) {
                nDropped += std::strtol(sAll.c_str() + nStart + kDropped.size(), nullptr, 10);
            }
        }
        nWritten = 0;
        for (size_t nPos = sAll.find("Error CAN transmit socket:"); nPos != std::string::npos;
             nPos = sAll.find("Error CAN transmit socket:", nPos + 1)) {
            ++nWritten;
        }
        return nDropped > 0 && nWritten + static_cast<size_t>(nDropped) >= kRefused;
    };
    EXPECT_TRUE(kedtest::WaitUntil(fCount, kWaitMs)) << sAll;
    EXPECT_GT(nDropped, 0);
    EXPECT_GE(nWritten + static_cast<size_t>(nDropped), kRefused) << sAll;

    ASSERT_TRUE(m_oBridge.Signal(SIGTERM));
    EXPECT_EQ(0, m_oBridge.WaitForExit(kWaitMs));
    EXPECT_TRUE(m_poPeer->WaitForCode(0x0202, kWaitMs));
}

TEST_P(CBridgeUnreadOutputTest, StopEndsTheProcessWhileTheOutputIsBlocked) {
    ASSERT_NO_FATAL_FAILURE(StartIntoTheUnreadPipe());
    // A page of the 9-byte frames' error lines: the pipe is full and the writer blocked in it.
    ASSERT_TRUE(m_poPeer->Send(RefusedFrames(200)));
    ASSERT_TRUE(kedtest::WaitUntil([&] { return m_oPipe.Pending() >= m_nCapacity - 64; }, kWaitMs))
        << m_oPipe.Pending();
    // The device is closed with its handshake and the process ends, the pipe still unread.
    ASSERT_TRUE(m_oBridge.Signal(SIGTERM));
    EXPECT_EQ(0, m_oBridge.WaitForExit(kWaitMs));
    EXPECT_TRUE(m_poPeer->WaitForCode(0x0202, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Unread, CBridgeUnreadOutputTest, ::testing::ValuesIn(kUnreadCases), kedtest::SCaseName());

// ---- systemd's notifications -------------------------------------------------------------------

// A unix datagram socket of the test's own, as systemd's notification socket: it keeps every
// message the bridge sends.
class CNotifySocket {
public:
    explicit CNotifySocket(const std::string& sPath) : m_sPath(sPath) {
        m_nFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sAddress{};
        sAddress.sun_family = AF_UNIX;
        std::strncpy(sAddress.sun_path, sPath.c_str(), sizeof sAddress.sun_path - 1);
        if (m_nFd < 0 || ::bind(m_nFd, reinterpret_cast<sockaddr*>(&sAddress), sizeof sAddress) != 0) {
            return;
        }
        m_oReader = std::thread([this] { Read(); });
    }
    ~CNotifySocket() {
        m_bStop = true;
        if (m_oReader.joinable()) {
            m_oReader.join();
        }
        if (m_nFd >= 0) {
            ::close(m_nFd);
        }
    }
    CNotifySocket(const CNotifySocket&) = delete;
    CNotifySocket& operator=(const CNotifySocket&) = delete;

    bool IsOpen() const { return m_oReader.joinable(); }
    const std::string& Path() const { return m_sPath; }
    // Messages so far that contain sText.
    size_t Count(const std::string& sText) {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        size_t nCount = 0;
        for (const std::string& sMessage : m_asMessages) {
            nCount += sMessage.find(sText) != std::string::npos ? 1u : 0u;
        }
        return nCount;
    }
    bool WaitFor(const std::string& sText, size_t nCount = 1, int nTimeoutMs = kWaitMs) {
        return kedtest::WaitUntil([&] { return Count(sText) >= nCount; }, nTimeoutMs);
    }
    std::string All() {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        std::string sAll;
        for (const std::string& sMessage : m_asMessages) {
            sAll += "[" + sMessage + "]\n";
        }
        return sAll;
    }

private:
    void Read() {
        char acBuffer[4096];
        while (!m_bStop) {
            pollfd sPoll{m_nFd, POLLIN, 0};
            if (::poll(&sPoll, 1, 20) <= 0) {
                continue;
            }
            const ssize_t nRead = ::recv(m_nFd, acBuffer, sizeof acBuffer, 0);
            if (nRead > 0) {
                const std::lock_guard<std::mutex> oLock(m_oMutex);
                m_asMessages.emplace_back(acBuffer, static_cast<size_t>(nRead));
            }
        }
    }

    std::string m_sPath;
    int m_nFd = -1;
    std::atomic<bool> m_bStop{false};
    std::thread m_oReader;
    std::mutex m_oMutex;  // guards m_asMessages
    std::vector<std::string> m_asMessages;
};

// The state letter of a process in /proc (R, S, T for stopped, ...).
char ProcessState(pid_t nPid) {
    std::ifstream oStat("/proc/" + std::to_string(nPid) + "/stat");
    std::string sStat((std::istreambuf_iterator<char>(oStat)), std::istreambuf_iterator<char>());
    const size_t nParen = sStat.rfind(')');
    return nParen != std::string::npos && nParen + 2 < sStat.size() ? sStat[nParen + 2] : '?';
}

TEST_F(CBridgeMainLoopTest, TellsSystemdItIsReadyAliveAndStopping) {
    kedtest::CTempDir oDir;
    ASSERT_FALSE(oDir.Path().empty());
    CNotifySocket oNotify(oDir.File("notify"));
    ASSERT_TRUE(oNotify.IsOpen());
    StartPeer();
    SChildStdio sStdio;
    sStdio.m_bOwnSession = true;  // it is stopped with SIGSTOP below
    // A watchdog of 2 s. The bridge feeds it from its loop, whose passes are at most a second
    // apart on an idle bus (the receive's wait).
    StartBridge({kInterface, "-i", m_poPeer->Address()}, sStdio,
                {"NOTIFY_SOCKET=" + oNotify.Path(), "WATCHDOG_USEC=2000000"});
    EXPECT_TRUE(oNotify.WaitFor("READY=1\nSTATUS=SocketCAN kcan0 up; connecting to " + m_poPeer->Address() + " port 0"))
        << oNotify.All();
    EXPECT_TRUE(oNotify.WaitFor("STATUS=connected to " + m_poPeer->Address() + " port 0; to_gateway=0 "))
        << oNotify.All();
    ASSERT_TRUE(oNotify.WaitFor("WATCHDOG=1", 3)) << oNotify.All();

    // Stopped, the loop feeds nothing: 2.5 s hold two of its passes and more.
    ASSERT_TRUE(m_oBridge.Signal(SIGSTOP));
    ASSERT_TRUE(kedtest::WaitUntil([&] { return ProcessState(m_oBridge.Pid()) == 'T'; }, kWaitMs));
    const size_t nBefore = oNotify.Count("WATCHDOG=1");
    EXPECT_FALSE(kedtest::WaitUntil([&] { return oNotify.Count("WATCHDOG=1") > nBefore; }, 2500)) << oNotify.All();
    ASSERT_TRUE(m_oBridge.Signal(SIGCONT));
    EXPECT_TRUE(oNotify.WaitFor("WATCHDOG=1", nBefore + 2)) << oNotify.All();

    // The status follows the link.
    m_poPeer->CloseClient();
    EXPECT_TRUE(oNotify.WaitFor("STATUS=connecting to " + m_poPeer->Address())) << oNotify.All();
    ASSERT_TRUE(m_oBridge.Signal(SIGTERM));
    EXPECT_TRUE(oNotify.WaitFor("STOPPING=1")) << oNotify.All();
    EXPECT_EQ(0, m_oBridge.WaitForExit(kWaitMs));
}

// ---- the journal ---------------------------------------------------------------------------------

struct SJournalCase {
    const char* m_sName;
    bool m_bJournal;  // JOURNAL_STREAM names the bridge's stream (else another file)
};

const SJournalCase kJournalCases[] = {{"UnderSystemd", true}, {"RedirectedElsewhere", false}};

class CBridgeJournalTest : public CBridgeMainLoopTest, public ::testing::WithParamInterface<SJournalCase> {};

TEST_P(CBridgeJournalTest, LinesCarryTheirPriorityOnlyInTheJournal) {
    CPipe oPipe;
    ASSERT_GE(oPipe.ReadEnd(), 0);
    struct stat sStat {};
    ASSERT_EQ(0, ::fstat(GetParam().m_bJournal ? oPipe.WriteEnd() : STDIN_FILENO, &sStat));
    SChildStdio sStdio;
    sStdio.m_anFds[1] = sStdio.m_anFds[2] = oPipe.WriteEnd();
    StartPeer();
    StartBridge({kInterface, "-i", m_poPeer->Address()}, sStdio,
                {"JOURNAL_STREAM=" + std::to_string(sStat.st_dev) + ":" + std::to_string(sStat.st_ino)});
    oPipe.CloseWriteEnd();
    const std::string kLost = "+++ error: connection to KedLink CAN lost, reconnecting\n";
    const auto Has = [&](const std::string& sText) {
        return kedtest::WaitUntil(
            [&] {
                oPipe.ReadSome(10);
                return oPipe.m_sRead.find(sText) != std::string::npos;
            },
            kWaitMs);
    };
    ASSERT_TRUE(Has(kEstablished)) << oPipe.m_sRead;
    m_poPeer->CloseClient();
    ASSERT_TRUE(Has(kLost)) << oPipe.m_sRead;
    ASSERT_TRUE(m_oBridge.Signal(SIGTERM));
    ASSERT_TRUE(Has("+++ counters: ")) << oPipe.m_sRead;
    EXPECT_EQ(0, m_oBridge.WaitForExit(kWaitMs));
    oPipe.ReadSome(10);

    // Error lines are errors (3), the link's news are notices (5), the rest information (6).
    for (const std::string& sLine : std::vector<std::string>{"<6>Hardware=kcan0...OK!\n", "<5>" + kEstablished,
                                                             "<3>" + kLost, "<6>+++ counters: "}) {
        const std::string sExpected = GetParam().m_bJournal ? sLine : sLine.substr(3);
        EXPECT_NE(std::string::npos, oPipe.m_sRead.find(sExpected)) << sExpected << " in\n" << oPipe.m_sRead;
    }
    std::istringstream oLines(oPipe.m_sRead);
    for (std::string sLine; std::getline(oLines, sLine);) {
        EXPECT_EQ(GetParam().m_bJournal, sLine.rfind("<", 0) == 0) << sLine;
    }
}

INSTANTIATE_TEST_SUITE_P(Journal, CBridgeJournalTest, ::testing::ValuesIn(kJournalCases), kedtest::SCaseName());

// ---- the metrics file ----------------------------------------------------------------------------

// One metrics file in the text format, read by the rules a scraper applies: every sample belongs to
// a family announced with # HELP and # TYPE, counters end in _total, every line ends. Samples are
// keyed by name and the labels that are not the common ones ("name" or "name{cause=...}").
struct SMetrics {
    bool m_bValid = false;
    std::string m_sError;
    std::map<std::string, std::string> m_asSamples;
    std::set<std::string> m_asCommonLabels;  // the text of the labels every sample carries
};

SMetrics ParseMetrics(const std::string& sText) {
    SMetrics sOut;
    if (sText.empty() || sText.back() != '\n') {
        sOut.m_sError = "the text does not end with a line end";
        return sOut;
    }
    std::map<std::string, std::string> asTypes;
    std::set<std::string> asHelp;
    std::istringstream oLines(sText);
    for (std::string sLine; std::getline(oLines, sLine);) {
        std::istringstream oWords(sLine);
        std::string sFirst, sKind, sName, sRest;
        oWords >> sFirst;
        if (sFirst == "#") {
            oWords >> sKind >> sName >> sRest;
            if (sKind == "HELP" && !sRest.empty()) {
                asHelp.insert(sName);
            } else if (sKind == "TYPE" && (sRest == "counter" || sRest == "gauge") && asHelp.count(sName) == 1) {
                asTypes[sName] = sRest;
            } else {
                sOut.m_sError = "bad comment line: " + sLine;
                return sOut;
            }
            continue;
        }
        const size_t nBrace = sLine.find('{');
        const size_t nClose = sLine.find("} ");
        if (nBrace == std::string::npos || nClose == std::string::npos || nClose < nBrace) {
            sOut.m_sError = "bad sample line: " + sLine;
            return sOut;
        }
        const std::string sFamily = sLine.substr(0, nBrace);
        const auto oType = asTypes.find(sFamily);
        const bool bCounter = sFamily.size() > 6 && sFamily.compare(sFamily.size() - 6, 6, "_total") == 0;
        if (oType == asTypes.end() || (oType->second == "counter") != bCounter) {
            sOut.m_sError = "sample without its family, or a counter not named _total: " + sLine;
            return sOut;
        }
        std::string sLabels = sLine.substr(nBrace + 1, nClose - nBrace - 1);
        std::string sOwn;
        const size_t nCause = sLabels.find(",cause=");
        if (nCause != std::string::npos) {
            sOwn = "{" + sLabels.substr(nCause + 1) + "}";
            sLabels.erase(nCause);
        }
        sOut.m_asCommonLabels.insert(sLabels);
        sOut.m_asSamples[sFamily + sOwn] = sLine.substr(nClose + 2);
    }
    sOut.m_bValid = true;
    return sOut;
}

TEST_F(CBridgeMainLoopTest, MetricsFileHoldsTheCountersAndIsReplacedWhole) {
    kedtest::CTempDir oDir;
    ASSERT_FALSE(oDir.Path().empty());
    const std::string sPath = oDir.File("kedlink-bridge.prom");
    StartConnected({"--metrics-file", sPath});
    // Three frames to the gateway, two from it and one SocketCAN refuses.
    for (const canid_t nId : {0x101u, 0x102u, 0x103u}) {
        ASSERT_TRUE(m_oVcan.Inject(kInterface, Frame(nId, {0x01})));
    }
    for (const char* sData : {"11 02 00 00 00 01", "12 02 00 00 00 02", "13 02 00 00 00 01 02 03 04 05 06 07 08 09"}) {
        ASSERT_TRUE(m_poPeer->Send(kedtest::MakeTelegram(0x0203, 0, HexBytes(sData))));
    }
    const std::string sCounts =
        "to_gateway=3 to_socketcan=2 dropped_disconnected=0 refused_write=0 refused_transmit=1 reconnects=0";
    ASSERT_TRUE(WaitForCounters(CountersLine(sCounts))) << m_oBridge.Stdout();

    // The same numbers in the file, once it has been written after them.
    const std::map<std::string, std::string> kExpected = {
        {"kedlink_bridge_frames_to_gateway_total", "3"},
        {"kedlink_bridge_frames_to_socketcan_total", "2"},
        {"kedlink_bridge_frames_dropped_total{cause=\"disconnected\"}", "0"},
        {"kedlink_bridge_frames_dropped_total{cause=\"refused_write\"}", "0"},
        {"kedlink_bridge_frames_dropped_total{cause=\"refused_transmit\"}", "1"},
        {"kedlink_bridge_reconnects_total", "0"},
        {"kedlink_bridge_connect_failures_total", "0"},
        {"kedlink_bridge_link_up", "1"},
        {"kedlink_bridge_last_error_code", "0"},
        {"kedlink_bridge_output_lines_dropped_total", "0"},
    };
    SMetrics sMetrics;
    const auto Matches = [&] {
        sMetrics = ParseMetrics(kedtest::CTempDir::Read(sPath));
        if (!sMetrics.m_bValid) {
            return false;
        }
        for (const auto& [sKey, sValue] : kExpected) {
            const auto oFound = sMetrics.m_asSamples.find(sKey);
            if (oFound == sMetrics.m_asSamples.end() || oFound->second != sValue) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(kedtest::WaitUntil(Matches, kWaitMs)) << sMetrics.m_sError << "\n" << kedtest::CTempDir::Read(sPath);
    EXPECT_EQ(kExpected.size() + 1, sMetrics.m_asSamples.size());  // and the link state's age
    EXPECT_EQ((std::set<std::string>{"interface=\"kcan0\",gateway=\"" + m_poPeer->Address() + "\",canport=\"0\""}),
              sMetrics.m_asCommonLabels);
    // Prometheus' own checker, where it is installed (Debian's prometheus package).
    // scripts/deps takes it out of Debian's prometheus package into the tree's tool cache.
    for (const char* sPromtool : {KED_PROMTOOL, "/usr/bin/promtool"}) {
        if (::access(sPromtool, X_OK) != 0) {
            continue;
        }
        std::string sOut, sErr;
        EXPECT_EQ(0, kedtest::CBridgeProcess::Run(
                         "/bin/sh", {"-c", "exec \"$0\" check metrics <\"$1\"", sPromtool, sPath}, sOut, sErr))
            << sOut << sErr;
        break;
    }

    // Read as often as possible while it is replaced twice: every read is a whole file.
    struct stat sStat {};
    ASSERT_EQ(0, ::stat(sPath.c_str(), &sStat));
    std::set<ino_t> anInodes = {sStat.st_ino};
    size_t nReads = 0;
    ASSERT_TRUE(kedtest::WaitUntil(
        [&] {
            for (int i = 0; i < 20; ++i, ++nReads) {
                const SMetrics sRead = ParseMetrics(kedtest::CTempDir::Read(sPath));
                EXPECT_TRUE(sRead.m_bValid && sRead.m_asSamples.size() == kExpected.size() + 1)
                    << "read " << nReads << ": " << sRead.m_sError;
                if (::stat(sPath.c_str(), &sStat) == 0) {
                    anInodes.insert(sStat.st_ino);
                }
            }
            return anInodes.size() >= 3;
        },
        kWaitMs))
        << anInodes.size() << " versions of the file seen";
    EXPECT_FALSE(HasFailure()) << nReads << " reads";

    // The run's end writes it a last time; no temporary file stays behind.
    ASSERT_TRUE(m_oBridge.Signal(SIGTERM));
    EXPECT_EQ(0, m_oBridge.WaitForExit(kWaitMs));
    sMetrics = ParseMetrics(kedtest::CTempDir::Read(sPath));
    EXPECT_EQ("0", sMetrics.m_asSamples["kedlink_bridge_link_up"]);
    EXPECT_NE(0, ::access((sPath + ".tmp").c_str(), F_OK));
}

TEST_F(CBridgeMainLoopTest, MetricsFileThatCannotBeWrittenIsReportedAndForwardingGoesOn) {
    StartConnected({"--metrics-file", "/nonexistent-kedlink-dir/bridge.prom"});
    EXPECT_TRUE(m_oBridge.WaitForStderr(
        "+++ error: cannot write metrics file /nonexistent-kedlink-dir/bridge.prom: No such file or directory\n",
        kWaitMs))
        << m_oBridge.Stderr();
    ASSERT_TRUE(m_oVcan.Inject(kInterface, Frame(0x321, {0x01})));
    EXPECT_TRUE(WaitForWrite("21 03 00 00 00 01"));
    ASSERT_TRUE(m_oBridge.Signal(SIGTERM));
    EXPECT_EQ(0, m_oBridge.WaitForExit(kWaitMs));
    // Once per run of failures, not once per second.
    EXPECT_EQ(1u, m_oBridge.CountInStderr("cannot write metrics file"));
}

}  // namespace
}  // namespace kedbridgetest
