// The bridge's main loop as a real process: on a virtual CAN bus on one side and a scripted gateway
// peer on a loopback address on the other.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/BridgeFixture.h"
#include "tests/support/CaseName.h"

namespace kedbridgetest {
namespace {

// Runs the bridge between a virtual CAN bus and a scripted gateway and watches it from outside:
// the telegrams the peer receives, the frames on the bus and the bridge's own output. Frames enter
// through Inject on the bus side or Send on the gateway side and must come out on the other side.
// Tests that need a link call StartConnected first, which returns once the bridge has reported the
// connection. SIGUSR1 makes the bridge print its counters, which show what was forwarded, dropped
// or refused, and SIGINT, SIGHUP or SIGTERM ends it with status 0.
TEST_F(CBridgeMainLoopTest, OpenSequenceConfiguresTheGateway) {
    StartConnected({"-b", "500000", "-t", "1", "-s", "0", "-d", "1"});
    EXPECT_NE(std::string::npos, m_oBridge.Stdout().find(std::string("Hardware=") + kInterface + "...OK!\n"));
    EXPECT_TRUE(m_oBridge.WaitForStderr("\nPress ^C to abort.\n\n", kWaitMs));
    // 0x020D is the last of the four telegrams compared below; without this wait the received list
    // could still be incomplete.
    ASSERT_TRUE(m_poPeer->WaitForCode(0x020D, kWaitMs));
    std::vector<uint16_t> anCodes;
    for (const Bytes& t : m_poPeer->Received())
        anCodes.push_back(kedtest::TelegramCode(t));
    // Guards begin() + 4 below. Only the first four codes are compared, so later telegrams do not
    // disturb the test.
    ASSERT_GE(anCodes.size(), 4u);
    EXPECT_EQ((std::vector<uint16_t>{0x0201, 0x0205, 0x0207, 0x020D}),
              std::vector<uint16_t>(anCodes.begin(), anCodes.begin() + 4));
    EXPECT_EQ(HexBytes("00 01"), kedtest::TelegramData(m_poPeer->ReceivedWithCode(0x0205).at(0)));
    // The bytes 20 A1 07 00 are 500000 (0x7A120), low byte first; the closing 01 00 01 agrees with
    // -t 1 -s 0 -d 1.
    EXPECT_EQ(HexBytes("00 20 A1 07 00 01 00 01"), kedtest::TelegramData(m_poPeer->ReceivedWithCode(0x0207).at(0)));
    // 88 13 00 00 is 0x1388, or 5000, low byte first.
    EXPECT_EQ(HexBytes("88 13 00 00"), kedtest::TelegramData(m_poPeer->ReceivedWithCode(0x020D).at(0)));
    ASSERT_TRUE(m_oBridge.Signal(SIGTERM));
    EXPECT_EQ(0, m_oBridge.WaitForExit(kWaitMs));
    // A stop has to send 0x0202 to the gateway, not merely drop the connection.
    EXPECT_TRUE(m_poPeer->WaitForCode(0x0202, kWaitMs));
}

// A 0x0203 data block holds the identifier in four bytes, low byte first, then a flag byte and the
// data. The flag byte has bit 0 for an extended and bit 1 for a remote frame, so 0x123 with both
// SocketCAN flags becomes 23 01 00 00 03, with the flags gone from the identifier itself.
TEST_F(CBridgeMainLoopTest, FramesFromSocketCanReachTheGatewayWithTheirFlags) {
    StartConnected();
    ASSERT_TRUE(m_oVcan.Inject(kInterface, Frame(0x123 | CAN_EFF_FLAG | CAN_RTR_FLAG, {})));
    EXPECT_TRUE(WaitForWrite("23 01 00 00 03"));
    ASSERT_TRUE(m_oVcan.Inject(kInterface, Frame(0x456, {0xAA, 0xBB})));
    EXPECT_TRUE(WaitForWrite("56 04 00 00 00 AA BB"));
    ASSERT_TRUE(m_oVcan.Inject(kInterface, Frame(0x18FF0001 | CAN_EFF_FLAG, {1, 2, 3, 4, 5, 6, 7, 8})));
    EXPECT_TRUE(WaitForWrite("01 00 FF 18 01 01 02 03 04 05 06 07 08"));
    // Error frames never reach the gateway.
    ASSERT_TRUE(m_oVcan.Inject(kInterface, Frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {0, 0, 0, 0, 0, 0, 0, 0})));
    // Serves as a marker behind the error frame: once it has arrived, a forwarded error frame
    // would have arrived before it and would show in the count of four below.
    ASSERT_TRUE(m_oVcan.Inject(kInterface, Frame(0x7FF, {})));
    EXPECT_TRUE(WaitForWrite("FF 07 00 00 00"));
    EXPECT_EQ(4u, m_poPeer->ReceivedWithCode(0x0203).size());
    // SIGUSR1: the four frames, and the error frame counted nowhere.
    EXPECT_TRUE(
        WaitForCounters(CountersLine("to_gateway=4 to_socketcan=0 dropped_disconnected=0 refused_write=0 "
                                     "refused_transmit=0 reconnects=0")))
        << m_oBridge.Stdout();
}

// One telegram from the gateway and the SocketCAN frame it must turn into.
struct SGatewayFrameCase {
    const char* m_sName;
    std::string m_sIndication;  // data block of the 0x0203 indication
    canid_t m_nCanId;           // as the bridge writes it to SocketCAN
    // Its size is also the expected can_dlc; it is empty for remote frames.
    std::vector<uint8_t> m_anData;
};

// The reverse of the mapping towards the gateway: flag bit 0 becomes CAN_EFF_FLAG and bit 1
// CAN_RTR_FLAG. The time-stamped block has 16 bytes, of which 5 are identifier and flags and the
// last 8 the stamp, so just 3 may reach the bus as data.
const SGatewayFrameCase kGatewayFrames[] = {
    {"Standard", "23 01 00 00 00 11 22", 0x123, {0x11, 0x22}},
    {"Extended", "23 01 00 00 01 11 22", 0x123 | CAN_EFF_FLAG, {0x11, 0x22}},
    {"Remote", "23 01 00 00 02", 0x123 | CAN_RTR_FLAG, {}},
    {"ExtendedRemote", "01 00 FF 18 03", 0x18FF0001 | CAN_EFF_FLAG | CAN_RTR_FLAG, {}},
    // Bit 2: a gateway time stamp (1000 s, 250000 us) follows the data; the bridge ignores the bit.
    {"TimeStamped", "01 00 FF 18 05 01 02 03 E8 03 00 00 90 D0 03 00", 0x18FF0001 | CAN_EFF_FLAG, {1, 2, 3}},
};

void PrintTo(const SGatewayFrameCase& sCase, std::ostream* poStream) { *poStream << sCase.m_sName; }

// Uses WithParamInterface because the fixture already derives from ::testing::Test; TestWithParam
// would bring in a second Test base.
class CBridgeGatewayFrameTest : public CBridgeMainLoopTest, public ::testing::WithParamInterface<SGatewayFrameCase> {};

TEST_P(CBridgeGatewayFrameTest, ReachesSocketCanWithItsFlags) {
    const SGatewayFrameCase& sCase = GetParam();
    CCanSocket oSocket;
    // Bound before the frame is sent, since a raw CAN socket receives only what passes after it is
    // bound.
    ASSERT_TRUE(oSocket.Open(kInterface));
    StartConnected();
    ASSERT_TRUE(m_poPeer->Send(kedtest::MakeTelegram(0x0203, 0, HexBytes(sCase.m_sIndication))));
    can_frame sFrame{};
    // ReceiveId compares the whole can_id, flag bits included, so a frame with wrong flags is
    // skipped and shows up here as a timeout.
    ASSERT_TRUE(oSocket.ReceiveId(sCase.m_nCanId, sFrame, kWaitMs)) << m_oBridge.Stdout();
    ASSERT_EQ(sCase.m_anData.size(), sFrame.can_dlc);
    EXPECT_EQ(sCase.m_anData, std::vector<uint8_t>(sFrame.data, sFrame.data + sFrame.can_dlc));
}

INSTANTIATE_TEST_SUITE_P(Frames, CBridgeGatewayFrameTest, ::testing::ValuesIn(kGatewayFrames), kedtest::SCaseName());

TEST_F(CBridgeMainLoopTest, GatewayFrameLongerThanEightBytesIsRefusedByTheAdapter) {
    StartConnected();
    // The block is 14 bytes: 5 of identifier and flags and 9 of data, one more than a classic CAN
    // frame can hold.
    ASSERT_TRUE(
        m_poPeer->Send(kedtest::MakeTelegram(0x0203, 0, HexBytes("23 01 00 00 00 01 02 03 04 05 06 07 08 09"))));
    EXPECT_TRUE(m_oBridge.WaitForStdout("Error CAN transmit socket:SocketCAN: USR - illegal parameter\n", kWaitMs))
        << m_oBridge.Stdout();
    // A valid frame after the refused one shows that the refusal does not stop the forwarding.
    ASSERT_TRUE(m_poPeer->Send(kedtest::MakeTelegram(0x0203, 0, HexBytes("23 01 00 00 00 11"))));
    // The refused frame is counted; the counters close the run's output.
    ASSERT_TRUE(
        WaitForCounters(CountersLine("to_gateway=0 to_socketcan=1 dropped_disconnected=0 refused_write=0 "
                                     "refused_transmit=1 reconnects=0")))
        << m_oBridge.Stdout();
    ASSERT_TRUE(m_oBridge.Signal(SIGTERM));
    EXPECT_EQ(0, m_oBridge.WaitForExit(kWaitMs));
    const std::string sEnd = CountersLine(
        "to_gateway=0 to_socketcan=1 dropped_disconnected=0 refused_write=0 refused_transmit=1 reconnects=0");
    // Read after the exit, so that the output is complete when its end is compared.
    const std::string sStdout = m_oBridge.Stdout();
    ASSERT_GE(sStdout.size(), sEnd.size());
    EXPECT_EQ(sEnd, sStdout.substr(sStdout.size() - sEnd.size())) << sStdout;
}

TEST_F(CBridgeMainLoopTest, LostLinkIsReportedAndReconnected) {
    StartConnected();
    // Lets the open sequence finish first, so that the cut hits an established link and not one
    // still being configured.
    ASSERT_TRUE(m_poPeer->WaitForCode(0x020D, kWaitMs));
    m_poPeer->CloseClient();
    EXPECT_TRUE(m_oBridge.WaitForStderr("+++ error: connection to KedLink CAN lost, reconnecting\n", kWaitMs))
        << m_oBridge.Stderr();
    EXPECT_TRUE(m_oBridge.WaitFor(
        [](const std::string& sOut, const std::string&) {
            // The second search starts one character after the first match, so it needs another
            // established line.
            const size_t nFirst = sOut.find(kEstablished);
            return nFirst != std::string::npos && sOut.find(kEstablished, nFirst + 1) != std::string::npos;
        },
        kWaitMs))
        << m_oBridge.Stdout();
    // One connection from the start and one from the reconnect; more would mean needless attempts.
    EXPECT_EQ(2u, m_poPeer->AcceptedCount());
    // The second established line is followed by the outage: "<seconds, one decimal> s", and
    // nothing was sent meanwhile.
    const std::string kOutage = kEstablished + "+++ link to KedLink CAN was down ";
    ASSERT_TRUE(m_oBridge.WaitFor(
        [&](const std::string& sOut, const std::string&) {
            const size_t nFound = sOut.find(kOutage);
            // Waits for the newline as well, because the output may arrive in pieces and the line
            // is taken apart below.
            return nFound != std::string::npos && sOut.find('\n', nFound + kOutage.size()) != std::string::npos;
        },
        kWaitMs))
        << m_oBridge.Stdout();
    const std::string sStdout = m_oBridge.Stdout();
    const size_t nAt = sStdout.find(kOutage);
    // The rest of the outage line with its newline, for instance "1.5 s, frames dropped meanwhile:
    // 0\n".
    const std::string sRest =
        sStdout.substr(nAt + kOutage.size(), sStdout.find('\n', nAt + kOutage.size()) - nAt - kOutage.size() + 1);
    const size_t nDot = sRest.find('.');
    ASSERT_NE(std::string::npos, nDot) << sRest;
    EXPECT_GT(nDot, 0u) << sRest;
    EXPECT_EQ(std::string::npos, sRest.substr(0, nDot).find_first_not_of("0123456789")) << sRest;
    // The duration differs from run to run, so only its form is checked. nDot + 2 skips the dot
    // and one decimal: in "1.5 s, ..." the dot is at 1 and the comparison starts at 3, the space.
    EXPECT_EQ(" s, frames dropped meanwhile: 0\n", sRest.substr(nDot + 2)) << sRest;
    // The new device carries frames again.
    ASSERT_TRUE(m_oVcan.Inject(kInterface, Frame(0x321, {0x01})));
    EXPECT_TRUE(WaitForWrite("21 03 00 00 00 01"));
    // The counters run on across the reconnect; they are not those of a single connection.
    EXPECT_TRUE(
        WaitForCounters(CountersLine("to_gateway=1 to_socketcan=0 dropped_disconnected=0 refused_write=0 "
                                     "refused_transmit=0 reconnects=1")))
        << m_oBridge.Stdout();
}

TEST_F(CBridgeMainLoopTest, CanPortOneAfterTheInterfaceUsesTcpPort5101) {
    // The peer listens on 5101 alone, so a bridge that used the port for CAN port 0, 5001, would
    // find nobody there.
    StartPeer(5101);
    StartBridge({kInterface, "-p", "1", "-i", m_poPeer->Address()});
    EXPECT_TRUE(m_oBridge.WaitForStdout(kEstablished, kWaitMs)) << m_oBridge.Stderr();
    EXPECT_EQ(1u, m_poPeer->AcceptedCount());
}

// 100 fits in a byte and so passes the command line; it is refused only when the device is opened.
// The peer is there to show that no connection is even tried.
TEST_F(CBridgeMainLoopTest, CanPort100RetriesWithInvalidParameter) {
    StartPeer();
    StartBridge({kInterface, "-p", "100", "-i", m_poPeer->Address()});
    // Both lines as one text, so they must follow each other directly; finding the text twice
    // proves a retry.
    const std::string kFailure =
        "KedLink Error:Invalid function parameter\n+++ error: could not establish connection to KedLink CAN\n";
    EXPECT_TRUE(m_oBridge.WaitFor(
        [&](const std::string&, const std::string& sErr) {
            const size_t nFirst = sErr.find(kFailure);
            return nFirst != std::string::npos && sErr.find(kFailure, nFirst + 1) != std::string::npos;
        },
        kWaitMs))
        << m_oBridge.Stderr();
    EXPECT_EQ(0u, m_poPeer->AcceptedCount());
    // SocketCAN frames keep being read (and dropped, and counted) meanwhile.
    ASSERT_TRUE(m_oVcan.Inject(kInterface, Frame(0x100, {0x01})));
    ASSERT_TRUE(m_oVcan.Inject(kInterface, Frame(0x101, {0x02})));
    EXPECT_TRUE(
        WaitForCounters(CountersLine("to_gateway=0 to_socketcan=0 dropped_disconnected=2 refused_write=0 "
                                     "refused_transmit=0 reconnects=0",
                                     "0x920000 (Invalid function parameter)")))
        << m_oBridge.Stdout();
    // The stop must also work while the bridge has no link and keeps retrying.
    ASSERT_TRUE(m_oBridge.Signal(SIGINT));
    EXPECT_EQ(0, m_oBridge.WaitForExit(kWaitMs));
}

TEST_F(CBridgeMainLoopTest, UnreachableGatewayIsRetried) {
    // No peer is started here, so each attempt to connect fails.
    StartBridge({kInterface, "-i", kedtest::SilentLoopbackAddress()});
    EXPECT_TRUE(m_oBridge.WaitFor(
        [](const std::string&, const std::string& sErr) {
            const std::string kLine = "+++ error: could not establish connection to KedLink CAN\n";
            const size_t nFirst = sErr.find(kLine);
            // Just the start of the TCP/IP message is matched, which leaves open how the
            // connection failed.
            return nFirst != std::string::npos && sErr.find(kLine, nFirst + 1) != std::string::npos &&
                   sErr.find("KedLink Error:TCP/IP") != std::string::npos;
        },
        kWaitMs))
        << m_oBridge.Stderr();
    ASSERT_TRUE(m_oBridge.Signal(SIGHUP));
    EXPECT_EQ(0, m_oBridge.WaitForExit(kWaitMs));
}

// Counting every frame needs the lossless hub (a reader behind the writer loses frames otherwise,
// as on the kernel, where the bursts are kept within what a socket buffer holds).
class CBridgeBurstTest : public CBridgeMainLoopTest {
protected:
    void SetUp() override {
        // Has to come before the base SetUp, which starts the hub.
        m_oVcan.SetHubOptions({"-l"});
        CBridgeMainLoopTest::SetUp();
    }
};

// Many frames from the gateway in bursts, each burst one send of the gateway, so that reads carry
// many frames and the bridge writes them to SocketCAN in batches: every frame arrives, once and in
// order. Bounded: 100,000 frames within a minute (a second or two here).
TEST_F(CBridgeBurstTest, GatewayBurstsReachSocketCanCompleteAndInOrder) {
    constexpr uint32_t kFrames = 100000;
    constexpr uint32_t kBurst = 100;
    // At most 200 frames may be under way, so the sender keeps to the reader's pace.
    constexpr uint32_t kInFlight = 2 * kBurst;
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    CCanSocket oSocket;
    ASSERT_TRUE(oSocket.Open(kInterface));
    StartConnected();
    std::atomic<uint32_t> nReceived{0};
    std::atomic<bool> bSendFailed{false};
    // Sends from a second thread while this one reads the bus; the two share nReceived and
    // bSendFailed, both atomic. No ASSERT may stand between here and the join, because leaving the
    // test with a joinable thread would terminate the process.
    std::thread oGateway([&] {
        // nFirst advances only after a burst is sent, so the loop header has no step. The deadline
        // ends the loop even if the reader has stopped.
        for (uint32_t nFirst = 0; nFirst < kFrames && std::chrono::steady_clock::now() < tDeadline;) {
            // With nFirst at 200 and 99 frames received this gives 201 and waits; with 100
            // received it gives 200 and the next burst goes out. The unsigned difference cannot
            // wrap, since no more frames are counted as received than were sent.
            if (nFirst - nReceived.load() + kBurst > kInFlight) {
                std::this_thread::yield();
                continue;
            }
            Bytes aoBurst;
            for (uint32_t i = nFirst; i < nFirst + kBurst; ++i) {
                // Identifier 0x321, no flags, and the sequence number low byte first: 1000 travels
                // as E8 03 00 00.
                const Bytes aoFrame =
                    kedtest::MakeTelegram(0x0203, 0,
                                          {0x21, 0x03, 0, 0, 0, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8),
                                           static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 24)});
                aoBurst.insert(aoBurst.end(), aoFrame.begin(), aoFrame.end());
            }
            if (!m_poPeer->Send(aoBurst)) {
                bSendFailed = true;
                return;
            }
            nFirst += kBurst;
        }
    });
    uint32_t nInOrder = 0;
    while (nInOrder < kFrames && std::chrono::steady_clock::now() < tDeadline) {
        pollfd sPoll{oSocket.Fd(), POLLIN, 0};
        // The short timeout brings the loop back to its deadline check when no frame comes.
        if (::poll(&sPoll, 1, 100) <= 0) {
            continue;
        }
        can_frame sFrame{};
        if (::read(oSocket.Fd(), &sFrame, sizeof sFrame) != static_cast<ssize_t>(sizeof sFrame) ||
            sFrame.can_id != 0x321) {
            continue;
        }
        uint32_t nSeq = 0;
        // Reads the number in host byte order, which matches the bytes above on a little-endian
        // machine.
        std::memcpy(&nSeq, sFrame.data, sizeof nSeq);
        // A lost, repeated or reordered frame ends the reading at once. The sender may then wait
        // for room until tDeadline, and the join with it.
        if (sFrame.can_dlc != 4 || nSeq != nInOrder) {
            break;
        }
        // Publishing the count is what lets the sender start its next burst.
        nReceived = ++nInOrder;
    }
    oGateway.join();
    EXPECT_FALSE(bSendFailed);
    ASSERT_EQ(kFrames, nInOrder) << "frames lost or out of order";
    EXPECT_TRUE(
        WaitForCounters(CountersLine("to_gateway=0 to_socketcan=100000 dropped_disconnected=0 refused_write=0 "
                                     "refused_transmit=0 reconnects=0")))
        << m_oBridge.Stdout();
}

// The parameter is the signal that stops the bridge.
class CBridgeSignalTest : public CBridgeMainLoopTest, public ::testing::WithParamInterface<int> {};

TEST_P(CBridgeSignalTest, StopClosesTheDeviceWithStatusZero) {
    StartConnected();
    ASSERT_TRUE(m_oBridge.Signal(GetParam()));
    EXPECT_EQ(0, m_oBridge.WaitForExit(kWaitMs));
    // The peer must see the close telegram and also the end of the TCP connection.
    EXPECT_TRUE(m_poPeer->WaitForCode(0x0202, kWaitMs));
    EXPECT_TRUE(m_poPeer->WaitForClientClosed(kWaitMs));
}

// Names the cases after their signals instead of numbering them. Any other value would be called
// SIGTERM, so a further signal needs its own branch to keep the names unique.
INSTANTIATE_TEST_SUITE_P(Signals, CBridgeSignalTest, ::testing::Values(SIGINT, SIGHUP, SIGTERM), [](const auto& oInfo) {
    return std::string(oInfo.param == SIGINT ? "SIGINT" : oInfo.param == SIGHUP ? "SIGHUP" : "SIGTERM");
});

}  // namespace
}  // namespace kedbridgetest
