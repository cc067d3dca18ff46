// The bridge as a service meets it: standard descriptors that arrive closed, an output that
// nobody reads.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/bridge/BridgeFixture.h"
#include "tests/fakes/WaitUntil.h"

namespace {

using kedtest::Bytes;
using kedtest::CBridgeMainLoopTest;
using kedtest::CCanSocket;
using kedtest::Frame;
using kedtest::HexBytes;
using kedtest::kInterface;
using kedtest::kWaitMs;
using kedtest::SChildStdio;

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

INSTANTIATE_TEST_SUITE_P(Closed, CBridgeClosedDescriptorTest, ::testing::ValuesIn(kClosedCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.m_sName); });

// ---- an output that nobody reads -----------------------------------------------------------------

struct SUnreadCase {
    const char* m_sName;
    bool m_bStderrToo;  // standard error into the same unread pipe
};

const SUnreadCase kUnreadCases[] = {{"Stdout", false}, {"StdoutAndStderr", true}};

class CBridgeUnreadOutputTest : public CBridgeMainLoopTest, public ::testing::WithParamInterface<SUnreadCase> {};

TEST_P(CBridgeUnreadOutputTest, FramesAndTheStopGoOn) {
    CPipe oPipe;
    ASSERT_GE(oPipe.ReadEnd(), 0);
    // One page: a few counters lines fill it.
    const int nCapacity = ::fcntl(oPipe.WriteEnd(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(nCapacity, 0);
    SChildStdio sStdio;
    sStdio.m_anFds[1] = oPipe.WriteEnd();
    if (GetParam().m_bStderrToo) {
        sStdio.m_anFds[2] = oPipe.WriteEnd();
    }
    CCanSocket oBus;
    ASSERT_TRUE(oBus.Open(kInterface));
    StartPeer();
    StartBridge({kInterface, "-i", m_poPeer->Address()}, sStdio);
    oPipe.CloseWriteEnd();
    ASSERT_TRUE(m_poPeer->WaitForCode(0x020D, kWaitMs));

    // Counters lines until the pipe cannot take another one, and one more request.
    constexpr int kLongestCountersLine = 200;
    for (int nAsked = 0; oPipe.Pending() <= nCapacity - kLongestCountersLine; ++nAsked) {
        ASSERT_LT(nAsked, nCapacity) << oPipe.Pending() << " bytes in the pipe";
        const int nBefore = oPipe.Pending();
        ASSERT_TRUE(m_oBridge.Signal(SIGUSR1));
        ASSERT_TRUE(kedtest::WaitUntil([&] { return oPipe.Pending() > nBefore; }, kWaitMs));
    }
    ASSERT_TRUE(m_oBridge.Signal(SIGUSR1));

    // The main loop still forwards.
    ASSERT_TRUE(m_oVcan.Inject(kInterface, Frame(0x321, {0x01})));
    EXPECT_TRUE(WaitForWrite("21 03 00 00 00 01"));
    // 300 frames that SocketCAN refuses, one error line each, more than the output may hold; the
    // good frame behind them shows that the reading thread got through them all.
    constexpr size_t kRefused = 300;
    Bytes aoBurst;
    for (size_t i = 0; i < kRefused; ++i) {
        const Bytes aoOne = kedtest::MakeTelegram(0x0203, 0, HexBytes("23 01 00 00 00 01 02 03 04 05 06 07 08 09"));
        aoBurst.insert(aoBurst.end(), aoOne.begin(), aoOne.end());
    }
    const Bytes aoGood = kedtest::MakeTelegram(0x0203, 0, HexBytes("AA 07 00 00 00 FF"));
    aoBurst.insert(aoBurst.end(), aoGood.begin(), aoGood.end());
    ASSERT_TRUE(m_poPeer->Send(aoBurst));
    can_frame sFrame{};
    ASSERT_TRUE(oBus.ReceiveId(0x7AA, sFrame, kWaitMs));

    // A reader at last: what was queued comes out, then how many lines were lost.
    const std::string kDropped = "+++ error: ";
    const std::string kDroppedEnd = " lines of output dropped, nobody read them in time\n";
    std::string sAll;
    EXPECT_TRUE(kedtest::WaitUntil(
        [&] {
            oPipe.ReadSome(10);
            sAll = oPipe.m_sRead + m_oBridge.Stderr();
            return sAll.find(kDroppedEnd) != std::string::npos;
        },
        kWaitMs))
        << sAll;
    const size_t nEnd = sAll.find(kDroppedEnd);
    const size_t nStart = sAll.rfind(kDropped, nEnd);
    ASSERT_NE(std::string::npos, nStart);
    const long nDropped = std::strtol(sAll.c_str() + nStart + kDropped.size(), nullptr, 10);
    size_t nWritten = 0;
    for (size_t nPos = sAll.find("Error CAN transmit socket:"); nPos != std::string::npos;
         nPos = sAll.find("Error CAN transmit socket:", nPos + 1)) {
        ++nWritten;
    }
    EXPECT_GT(nDropped, 0);
    EXPECT_GE(nWritten + static_cast<size_t>(nDropped), kRefused) << sAll;

    ASSERT_TRUE(m_oBridge.Signal(SIGTERM));
    EXPECT_EQ(0, m_oBridge.WaitForExit(kWaitMs));
    EXPECT_TRUE(m_poPeer->WaitForCode(0x0202, kWaitMs));
}

TEST_P(CBridgeUnreadOutputTest, StopEndsTheProcessWhileTheOutputIsBlocked) {
    CPipe oPipe;
    ASSERT_GE(oPipe.ReadEnd(), 0);
    const int nCapacity = ::fcntl(oPipe.WriteEnd(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(nCapacity, 0);
    SChildStdio sStdio;
    sStdio.m_anFds[1] = oPipe.WriteEnd();
    if (GetParam().m_bStderrToo) {
        sStdio.m_anFds[2] = oPipe.WriteEnd();
    }
    StartPeer();
    StartBridge({kInterface, "-i", m_poPeer->Address()}, sStdio);
    oPipe.CloseWriteEnd();
    ASSERT_TRUE(m_poPeer->WaitForCode(0x020D, kWaitMs));
    // A page of the 9-byte frames' error lines: the pipe is full and the writer blocked in it.
    Bytes aoBurst;
    for (int i = 0; i < 200; ++i) {
        const Bytes aoOne = kedtest::MakeTelegram(0x0203, 0, HexBytes("23 01 00 00 00 01 02 03 04 05 06 07 08 09"));
        aoBurst.insert(aoBurst.end(), aoOne.begin(), aoOne.end());
    }
    ASSERT_TRUE(m_poPeer->Send(aoBurst));
    ASSERT_TRUE(kedtest::WaitUntil([&] { return oPipe.Pending() >= nCapacity - 64; }, kWaitMs)) << oPipe.Pending();
    // The device is closed with its handshake and the process ends, the pipe still unread.
    ASSERT_TRUE(m_oBridge.Signal(SIGTERM));
    EXPECT_EQ(0, m_oBridge.WaitForExit(kWaitMs));
    EXPECT_TRUE(m_poPeer->WaitForCode(0x0202, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Unread, CBridgeUnreadOutputTest, ::testing::ValuesIn(kUnreadCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.m_sName); });

}  // namespace
