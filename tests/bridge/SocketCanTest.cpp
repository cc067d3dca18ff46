// The SocketCAN adapter over the virtual CAN (or kernel vcan with
// KED_TEST_VCAN=kernel): this process's raw CAN sockets, the adapter's and a
// peer socket's, are served by the linked-in preload library.
#include "bridge/socket_can.h"

#include "tests/support/CaseName.h"
#include "tests/support/RawCanSocket.h"
#include "tests/support/VirtualCanHub.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kedtest::CVirtualCanHub;

// Each fixture here creates its bus under this name, and the peers and Params() use it too, so
// adapter, peers and hub meet on one interface.
constexpr const char* kInterface = "kedcan0";

// The name is an argument so that cases can pass a missing interface or a null pointer and keep
// the other three values valid.
_can_param_t Params(const char* sName = kInterface) { return _can_param_t{sName, PF_CAN, SOCK_RAW, CAN_RAW}; }

// A second node on the bus: a raw CAN socket of the test.
class CPeer : public kedtest::CRawCanSocket {
public:
    // A constructor cannot carry a GoogleTest ASSERT, so the outcome is kept and the fixtures
    // assert on Bound(). The && keeps Bind from running on a socket that was never opened.
    CPeer() : m_bBound(Fd() >= 0 && Bind(kInterface) == 0) {}

    bool Bound() const { return m_bBound; }

private:
    bool m_bBound;
};

class CSocketCanTest : public ::testing::Test {
protected:
    // The bus has to be up before any CAN socket is opened. A derived SetUp must check for a skip
    // or failure here, because both end only this function.
    void SetUp() override {
        KED_VCAN_START_OR_SKIP(m_oVcan);
        ASSERT_TRUE(m_oVcan.UseInThisProcess()) << m_oVcan.Error();
    }
    // The adapter's calls carry no handle, so its state belongs to the whole process: left
    // initialised, it would make the next case's can_init return -96. GoogleTest runs this after a
    // failed assertion too, and a second can_exit just returns 0.
    void TearDown() override { can_exit(); }

    // As a member of the base fixture it is destroyed after TearDown and after the members of
    // derived fixtures, so the sockets close while the bus still exists.
    CVirtualCanHub m_oVcan{{kInterface}};
};

// An adapter opened and started on the bus, and a peer node.
class CSocketCanBusTest : public CSocketCanTest {
protected:
    void SetUp() override {
        CSocketCanTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function. Without
        // this test the code below would go on to open sockets without a bus.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The peer is bound before the adapter starts, so it misses no frame that the adapter
        // writes.
        m_poPeer = std::make_unique<CPeer>();
        ASSERT_TRUE(m_poPeer->Bound());
        const _can_param_t sParams = Params();
        ASSERT_EQ(0, can_init(-1, &sParams)) << std::strerror(errno);
        ASSERT_EQ(0, can_start(-1));
    }

    CPeer& Peer() { return *m_poPeer; }

    // Held by pointer because the peer opens and binds its socket on construction, which can
    // succeed only once SetUp has brought the bus up.
    std::unique_ptr<CPeer> m_poPeer;
};

// For cases that count every frame of a burst: on the hub they need its lossless mode, since a
// reader that falls behind the writer loses frames otherwise, as it does on the kernel.
class CSocketCanLosslessBusTest : public CSocketCanBusTest {
protected:
    // The options go in before the base SetUp, since that is what starts the hub.
    void SetUp() override {
        m_oVcan.SetHubOptions({"-l"});
        CSocketCanBusTest::SetUp();
    }
};

// Walks the adapter through its states: not initialised (-95), initialised but stopped (-9),
// started (0), and back after can_exit. The order of the calls is the test, so a line moved
// elsewhere expects a different code.
TEST_F(CSocketCanTest, ReturnCodesFollowTheCallingOrder) {
    _can_msg_t sMsg{};
    const _can_param_t sParams = Params();
    EXPECT_EQ(-95, can_start(-1));
    EXPECT_EQ(-95, can_transmit(&sMsg));
    EXPECT_EQ(-95, can_receive(&sMsg));
    // A first argument of 0 is refused where -1 is accepted. This and the two null-pointer
    // refusals must leave the adapter uninitialised, or the can_init that has to succeed further
    // down would return -96.
    EXPECT_EQ(-93, can_init(0, &sParams));
    EXPECT_EQ(-94, can_init(-1, nullptr));
    const _can_param_t sNoName = Params(nullptr);
    EXPECT_EQ(-94, can_init(-1, &sNoName));

    ASSERT_EQ(0, can_init(-1, &sParams));
    EXPECT_EQ(SOCKETCAN_STATE_STOPPED, can_get_state());
    // The refused second can_init leaves the first one in force: the next calls answer -9 (not
    // started), not -95.
    EXPECT_EQ(-96, can_init(-1, &sParams));
    EXPECT_EQ(-9, can_transmit(&sMsg));
    EXPECT_EQ(-9, can_receive(&sMsg));
    // A refused start leaves the adapter stopped, which is why the start after it succeeds and
    // does not return -8.
    EXPECT_EQ(-91, can_start(500000));
    ASSERT_EQ(0, can_start(-1));
    // Comparing the whole value shows that starting cleared the stopped bit and that no error bit
    // is set.
    EXPECT_EQ(0, can_get_state());
    EXPECT_EQ(-8, can_start(-1));
    EXPECT_EQ(-94, can_transmit(nullptr));
    EXPECT_EQ(-94, can_receive(nullptr));

    EXPECT_EQ(0, can_exit());
    // Only the stopped bit is tested here, so other bits may be set after can_exit.
    EXPECT_NE(0, can_get_state() & SOCKETCAN_STATE_STOPPED);
    EXPECT_EQ(-95, can_transmit(&sMsg));
    // Closing twice is no error, and the fixtures' TearDown relies on that.
    EXPECT_EQ(0, can_exit());
    // After can_exit the adapter starts over.
    ASSERT_EQ(0, can_init(-1, &sParams));
    EXPECT_EQ(0, can_start(-1));
}

TEST_F(CSocketCanTest, MissingInterfaceFailsAsSystemErrorAndStaysUninitialised) {
    // A short name, one of 15 characters (the longest that fits the kernel's 16 bytes with its
    // terminator), one of 16 and one far longer. The last two begin with the real interface's name
    // and, even cut to 15 characters, give "kedcan0-toolong", which does not exist either.
    const char* const asNames[] = {"nosuch0", "fifteen-chars-x", "kedcan0-toolong1", "kedcan0-toolong-by-far"};
    // open returns the lowest free descriptor, so opening and closing a file at once tells which
    // number the next socket would get.
    const int nFreeBefore = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nFreeBefore, 0);
    close(nFreeBefore);
    for (const char* sName : asNames) {
        SCOPED_TRACE(sName);
        const _can_param_t sParams = Params(sName);
        // Cleared on each round so that the ENODEV below comes from this can_init and not from the
        // previous name.
        errno = 0;
        EXPECT_EQ(-10000, can_init(-1, &sParams));
        EXPECT_EQ(ENODEV, errno);
        EXPECT_EQ(-95, can_start(-1)) << "a failed can_init left the adapter initialised";
    }
    // Nothing of the failed attempts stays open: the lowest free descriptor is
    // the same, and the real interface opens afterwards.
    const int nFreeAfter = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Had each of the four attempts kept its socket, a first free number of 5 would have become 9
    // by now.
    EXPECT_EQ(nFreeBefore, nFreeAfter) << "a failed can_init left its socket open";
    close(nFreeAfter);
    const _can_param_t sParams = Params();
    EXPECT_EQ(0, can_init(-1, &sParams));
}

TEST_F(CSocketCanTest, SocketFailureKeepsErrno) {
    // No address family has the number 12345, so the socket call itself fails, before any
    // interface is looked up. The errno it sets has to reach the caller unchanged.
    const _can_param_t sParams{kInterface, 12345, SOCK_RAW, CAN_RAW};
    errno = 0;
    EXPECT_EQ(-10000, can_init(-1, &sParams));
    EXPECT_EQ(EAFNOSUPPORT, errno);
    EXPECT_EQ(-95, can_start(-1));
}

struct SErrorText {
    int m_nCode;
    const char* m_sText;  // with puts' line end; "" for none
};

// The texts are compared character by character, spelling and line end included. The last five
// rows print nothing: success, the system error whose cause is in errno, two unused numbers
// between known codes, and a positive value.
const SErrorText kErrorTexts[] = {
    {-99, "SocketCAN: USR - other errors\n"},
    {-98, "SocketCAN: USR - not supported\n"},
    {-96, "SocketCAN: USR - already initialized\n"},
    {-95, "SocketCAN: USR - not initialized\n"},
    {-94, "SocketCAN: USR - null-pointer assignement\n"},
    {-93, "SocketCAN: USR - illegal parameter\n"},
    {-91, "SocketCAN: USR - illegal baudrate\n"},
    {-50, "SocketCAN: USR - time-out\n"},
    {-30, "SocketCAN: USR - receiver empty\n"},
    {-20, "SocketCAN: USR - transmitter busy\n"},
    {-16, "SocketCAN: LEC - checksum error\n"},
    {-15, "SocketCAN: LEC - dominant bit error\n"},
    {-14, "SocketCAN: LEC - recessive bit error\n"},
    {-13, "SocketCAN: LEC - acknowledge error\n"},
    {-12, "SocketCAN: LEC - form error\n"},
    {-11, "SocketCAN: LEC - stuff error\n"},
    {-10, "SocketCAN: CAN - message lost\n"},
    {-9, "SocketCAN: CAN - not started\n"},
    {-8, "SocketCAN: CAN - already started\n"},
    {-3, "SocketCAN: CAN - bus error\n"},
    {-2, "SocketCAN: CAN - error warning status\n"},
    {-1, "SocketCAN: CAN - busoff status\n"},
    {0, ""},
    {-10000, ""},
    {-4, ""},
    {-97, ""},
    {1, ""},
};

// Needs no fixture: can_error is called here with neither a bus nor an initialised adapter.
TEST(CSocketCanErrorText, PrintsTheTextOfEachCode) {
    for (const SErrorText& sCase : kErrorTexts) {
        // Each capture must be ended by GetCapturedStdout before the next one starts, so the pair
        // stays together inside the loop.
        testing::internal::CaptureStdout();
        can_error(sCase.m_nCode);
        EXPECT_EQ(sCase.m_sText, testing::internal::GetCapturedStdout()) << "code " << sCase.m_nCode;
    }
}

struct STransmitCase {
    const char* m_sName;
    uint32_t m_nId;
    int m_nExt;
    int m_nRtr;
    std::vector<uint8_t> m_anData;
    // The identifier with the kernel's flag bits added: 0x80000000 for extended and 0x40000000 for
    // remote. 0x123 with both becomes 0xC0000123.
    canid_t m_nExpectedCanId;
};

// In the last row the flags are 5 and -1. Each must set just its one bit, which shows that the
// adapter tests them for non-zero and does not shift the value into place.
const STransmitCase kTransmitCases[] = {
    {"Standard", 0x123, 0, 0, {0x11, 0x22, 0x33}, 0x00000123},
    {"ExtendedRemote", 0x123, 1, 1, {}, 0xC0000123},
    {"Extended", 0x1ABCDEF0, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 0x9ABCDEF0},
    {"StandardRemote", 0x7FF, 0, 1, {}, 0x400007FF},
    {"FlagsAnyNonZero", 0x10, 5, -1, {}, 0xC0000010},
};

// The bus fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CSocketCanTransmitTest : public CSocketCanBusTest, public ::testing::WithParamInterface<STransmitCase> {};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages in
// place of the bytes of the struct.
void PrintTo(const STransmitCase& sCase, std::ostream* pOut) { *pOut << sCase.m_sName; }

TEST_P(CSocketCanTransmitTest, WritesTheKernelFrame) {
    const STransmitCase& sCase = GetParam();
    _can_msg_t sMsg{};
    sMsg.id = sCase.m_nId;
    sMsg.ext = sCase.m_nExt;
    sMsg.rtr = sCase.m_nRtr;
    sMsg.dlc = static_cast<uint8_t>(sCase.m_anData.size());
    for (size_t i = 0; i < sCase.m_anData.size(); ++i) {
        sMsg.data[i] = sCase.m_anData[i];
    }
    ASSERT_EQ(0, can_transmit(&sMsg));
    can_frame sFrame{};
    ASSERT_TRUE(Peer().Receive(sFrame));
    EXPECT_EQ(sCase.m_nExpectedCanId, sFrame.can_id);
    // Asserted before the data is compared, so that the vector below is built with a length known
    // to match the case.
    ASSERT_EQ(sCase.m_anData.size(), sFrame.can_dlc);
    EXPECT_EQ(sCase.m_anData, std::vector<uint8_t>(sFrame.data, sFrame.data + sFrame.can_dlc));
    EXPECT_EQ(0, can_get_state() & SOCKETCAN_STATE_TX_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Cases, CSocketCanTransmitTest, ::testing::ValuesIn(kTransmitCases), kedtest::SCaseName());

struct SReceiveCase {
    const char* m_sName;
    canid_t m_nCanId;
    std::vector<uint8_t> m_anData;
    uint32_t m_nId;
    int m_nExt;
    int m_nRtr;
};

// 0xDFFFFFFF is both flags plus the largest 29-bit identifier, 0x1FFFFFFF. The one bit left out,
// 0x20000000, would mark an error frame.
const SReceiveCase kReceiveCases[] = {
    {"Extended", 0x80000123, {0xAA}, 0x123, 1, 0},
    {"Standard", 0x000007FF, {1, 2, 3, 4, 5, 6, 7, 8}, 0x7FF, 0, 0},
    {"StandardRemote", 0x40000010, {}, 0x10, 0, 1},
    {"ExtendedRemoteMaxId", 0xDFFFFFFF, {}, 0x1FFFFFFF, 1, 1},
};

class CSocketCanReceiveTest : public CSocketCanBusTest, public ::testing::WithParamInterface<SReceiveCase> {};

void PrintTo(const SReceiveCase& sCase, std::ostream* pOut) { *pOut << sCase.m_sName; }

TEST_P(CSocketCanReceiveTest, ReadsTheRecord) {
    const SReceiveCase& sCase = GetParam();
    ASSERT_TRUE(Peer().Send(sCase.m_nCanId, sCase.m_anData));
    _can_msg_t sMsg{};
    // Filled with a pattern so that every field checked below must have been written by
    // can_receive; in a zeroed record an ext or rtr of 0 would pass untouched.
    std::memset(&sMsg, 0xEE, sizeof(sMsg));
    ASSERT_EQ(0, can_receive(&sMsg));
    EXPECT_EQ(sCase.m_nId, sMsg.id);
    EXPECT_EQ(sCase.m_nExt, sMsg.ext);
    EXPECT_EQ(sCase.m_nRtr, sMsg.rtr);
    ASSERT_EQ(sCase.m_anData.size(), sMsg.dlc);
    EXPECT_EQ(sCase.m_anData, std::vector<uint8_t>(sMsg.data, sMsg.data + sMsg.dlc));
    EXPECT_EQ(0, can_get_state() & (SOCKETCAN_STATE_RX_EMPTY | SOCKETCAN_STATE_RX_ERROR));
}

INSTANTIATE_TEST_SUITE_P(Cases, CSocketCanReceiveTest, ::testing::ValuesIn(kReceiveCases), kedtest::SCaseName());

TEST_F(CSocketCanBusTest, DlcAboveEightIsRefusedAndNothingWritten) {
    _can_msg_t sMsg{};
    sMsg.id = 0x100;
    sMsg.dlc = 9;
    EXPECT_EQ(-93, can_transmit(&sMsg));
    // The accepted frame serves as a marker. The bus keeps the order, so if it is the first to
    // arrive, the refused one was not written, and there is no need to wait for a time-out.
    sMsg.id = 0x101;
    sMsg.dlc = 0;
    ASSERT_EQ(0, can_transmit(&sMsg));
    can_frame sFrame{};
    ASSERT_TRUE(Peer().Receive(sFrame));
    EXPECT_EQ(0x101u, sFrame.can_id) << "the refused frame reached the bus";
}

// A batch goes on the bus as its frames would one by one: in order, flags as can_transmit writes
// them, the refused one (dlc 9) left out and told, over several system calls' worth of frames.
TEST_F(CSocketCanLosslessBusTest, BatchGoesOnTheBusInItsOrder) {
    // More than 256 frames, so the first data byte wraps (frame 299 carries 43), while every
    // identifier still fits the 11 bits of a standard frame.
    constexpr size_t kFrames = 300;
    constexpr size_t kRefused = 100;
    // Cycles through the kinds by i % 3: 0 is a standard data frame, 1 extended, 2 remote. The
    // same function fills the records and gives the expected identifiers.
    const auto fFlags = [](size_t i) { return (i % 3 == 1 ? CAN_EFF_FLAG : 0u) | (i % 3 == 2 ? CAN_RTR_FLAG : 0u); };
    std::vector<_can_msg_t> asMsgs(kFrames);
    for (size_t i = 0; i < kFrames; ++i) {
        asMsgs[i].id = static_cast<uint32_t>(i);
        asMsgs[i].ext = (fFlags(i) & CAN_EFF_FLAG) != 0 ? 1 : 0;
        asMsgs[i].rtr = (fFlags(i) & CAN_RTR_FLAG) != 0 ? 1 : 0;
        asMsgs[i].dlc = static_cast<uint8_t>(i == kRefused ? 9 : i % 9);
        asMsgs[i].data[0] = static_cast<uint8_t>(i);
    }
    std::vector<can_frame> asSeen;
    // The peer reads while the batch is being written, so the frames need not all fit in its
    // socket's buffer at once.
    std::thread oPeerReader([&] {
        // Runs 299 times, once for each frame that is accepted. A failed read ends the loop early,
        // and the size check after the join reports it.
        for (size_t i = 0; i + 1 < kFrames; ++i) {
            can_frame sFrame{};
            if (!Peer().Receive(sFrame)) {
                break;
            }
            asSeen.push_back(sFrame);
        }
    });
    // Starts at 1, which is neither success nor an error code, so an entry the adapter left
    // unwritten shows up.
    std::vector<int> anResults(kFrames, 1);
    const int nWritten = can_transmit_batch(asMsgs.data(), static_cast<int>(kFrames), anResults.data());
    // asSeen has no lock: it may be read only after this join.
    oPeerReader.join();
    EXPECT_EQ(static_cast<int>(kFrames - 1), nWritten);
    std::vector<int> anExpected(kFrames, 0);
    anExpected[kRefused] = -93;
    EXPECT_EQ(anExpected, anResults);
    ASSERT_EQ(kFrames - 1, asSeen.size());
    for (size_t n = 0; n < asSeen.size(); ++n) {
        // Maps the position on the bus back to the record: 99 is record 99, but 100 is record 101,
        // since record 100 never left.
        const size_t i = n < kRefused ? n : n + 1;
        ASSERT_EQ(static_cast<canid_t>(i) | fFlags(i), asSeen[n].can_id) << "frame " << i;
        ASSERT_EQ(i % 9, asSeen[n].can_dlc) << "frame " << i;
        // Remote frames and frames of length 0 carry no data, so there is no first byte to
        // compare.
        if (asSeen[n].can_dlc > 0 && (fFlags(i) & CAN_RTR_FLAG) == 0) {
            ASSERT_EQ(static_cast<uint8_t>(i), asSeen[n].data[0]) << "frame " << i;
        }
    }
    EXPECT_TRUE(Peer().Empty());
}

TEST_F(CSocketCanBusTest, ErrorFramesAreNeverDelivered) {
    can_frame sError{};
    sError.can_id = CAN_ERR_FLAG | CAN_ERR_BUSOFF;
    sError.can_dlc = CAN_ERR_DLC;
    ASSERT_TRUE(m_oVcan.Inject(kInterface, sError)) << m_oVcan.Error();
    _can_msg_t sMsg{};
    // A dropped error frame gives the caller the same code as a silent bus.
    EXPECT_EQ(-30, can_receive(&sMsg));
    EXPECT_NE(0, can_get_state() & SOCKETCAN_STATE_RX_EMPTY);

    // The next data frame comes through and clears the bit.
    ASSERT_TRUE(Peer().Send(0x55, {0x01}));
    ASSERT_EQ(0, can_receive(&sMsg));
    EXPECT_EQ(0x55u, sMsg.id);
    EXPECT_EQ(0, can_get_state() & SOCKETCAN_STATE_RX_EMPTY);
}

TEST_F(CSocketCanBusTest, NoTrafficGivesReceiverEmptyAfterOneSecond) {
    _can_msg_t sMsg{};
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(-30, can_receive(&sMsg));
    const auto nElapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    // The lower bound allows 50 ms of timing tolerance below the one second; the upper one leaves
    // room for a loaded machine.
    EXPECT_GE(nElapsedMs, 950);
    EXPECT_LT(nElapsedMs, 3000);
    EXPECT_EQ(SOCKETCAN_STATE_RX_EMPTY, can_get_state());
}

TEST_F(CSocketCanBusTest, ReceivedFrameCarriesTheSocketTimeStamp) {
    timeval sBefore{};
    gettimeofday(&sBefore, nullptr);
    ASSERT_TRUE(Peer().Send(0x1));
    _can_msg_t sMsg{};
    ASSERT_EQ(0, can_receive(&sMsg));
    timeval sAfter{};
    gettimeofday(&sAfter, nullptr);
    // Both comparisons are negated, so a stamp equal to either bound passes, as can happen at
    // microsecond resolution.
    EXPECT_FALSE(timercmp(&sMsg.timestamp, &sBefore, <));
    EXPECT_FALSE(timercmp(&sMsg.timestamp, &sAfter, >));
}

// The time stamps, on the virtual CAN and on kernel vcan where the kernel has it (skipped
// otherwise), whatever KED_TEST_VCAN says: the adapter reads them from the same ancillary data on
// both, and the kernel is the reference for what they hold.
class CSocketCanStampTest : public ::testing::TestWithParam<CVirtualCanHub::EMode> {
protected:
    void SetUp() override {
        KED_VCAN_START_OR_SKIP(m_oVcan);
        ASSERT_TRUE(m_oVcan.UseInThisProcess()) << m_oVcan.Error();
        m_poSender = std::make_unique<CPeer>();
        m_poWitness = std::make_unique<CPeer>();
        ASSERT_TRUE(m_poSender->Bound());
        ASSERT_TRUE(m_poWitness->Bound());
        const int nOn = 1;
        // Set before any frame is sent: the witness has to get a stamp with the first one.
        ASSERT_EQ(0, setsockopt(m_poWitness->Fd(), SOL_SOCKET, SO_TIMESTAMP, &nOn, sizeof(nOn)));
        // A raw CAN socket gets no error frames by default. The witness asks for all of them, so
        // that it can supply the stamp of an injected one.
        ASSERT_TRUE(m_poWitness->SetOption(CAN_RAW_ERR_FILTER, static_cast<can_err_mask_t>(CAN_ERR_MASK)));
        const _can_param_t sParams = Params();
        ASSERT_EQ(0, can_init(-1, &sParams)) << std::strerror(errno);
        ASSERT_EQ(0, can_start(-1));
    }
    void TearDown() override { can_exit(); }

    // The receive time that a second receiver on the bus got for the next frame: all receivers of
    // one frame share its time stamp, on the kernel as on the hub.
    timeval WitnessStamp() {
        // Each call takes one frame from the witness's queue. A test must therefore call it, or
        // Receive, once for every frame on the bus, or later stamps belong to the wrong frame.
        can_frame sFrame{};
        std::vector<kedtest::SControlMessage> aoControl;
        timeval sStamp{};
        EXPECT_TRUE(m_poWitness->ReceiveWithControl(sFrame, aoControl));
        for (const kedtest::SControlMessage& sControl : aoControl) {
            // The size is checked as well, so the copy below reads exactly one timeval.
            if (sControl.m_nLevel == SOL_SOCKET && sControl.m_nType == SO_TIMESTAMP &&
                sControl.m_anData.size() == sizeof(sStamp)) {
                std::memcpy(&sStamp, sControl.m_anData.data(), sizeof(sStamp));
            }
        }
        EXPECT_NE(0, sStamp.tv_sec) << "the witness got no time stamp";
        return sStamp;
    }

    // The adapter's own socket: the one CAN socket of this process besides the test's peers.
    int AdapterFd() const {
        for (int nFd = 0; nFd < 1024; ++nFd) {
            int nDomain = -1;
            socklen_t nLength = sizeof(nDomain);
            // For a number that is closed or not a socket getsockopt fails, and the scan moves on.
            if (nFd != m_poSender->Fd() && nFd != m_poWitness->Fd() &&
                getsockopt(nFd, SOL_SOCKET, SO_DOMAIN, &nDomain, &nLength) == 0 && nDomain == AF_CAN) {
                return nFd;
            }
        }
        return -1;
    }

    // GoogleTest sets the parameter before it constructs the fixture, so GetParam() can already be
    // used here.
    CVirtualCanHub m_oVcan{{kInterface}, GetParam()};
    std::unique_ptr<CPeer> m_poSender;
    std::unique_ptr<CPeer> m_poWitness;  // receives every frame with its time stamp
};

void ExpectStamp(const timeval& sExpected, const timeval& sActual) {
    EXPECT_EQ(sExpected.tv_sec, sActual.tv_sec);
    EXPECT_EQ(sExpected.tv_usec, sActual.tv_usec);
}

TEST_P(CSocketCanStampTest, ReceivedFrameCarriesItsKernelReceiveTime) {
    ASSERT_TRUE(m_poSender->Send(0x1, {1}));
    _can_msg_t sMsg{};
    ASSERT_EQ(0, can_receive(&sMsg));
    // Adapter and witness each hold their own copy of the frame, so it does not matter which of
    // them reads first.
    ExpectStamp(WitnessStamp(), sMsg.timestamp);
    // The next frame on a busy link comes without a wait, and with its own time stamp.
    ASSERT_TRUE(m_poSender->Send(0x2, {2}));
    ASSERT_EQ(0, can_receive(&sMsg));
    EXPECT_EQ(0x2u, sMsg.id);
    ExpectStamp(WitnessStamp(), sMsg.timestamp);
}

TEST_P(CSocketCanStampTest, WrittenFrameCarriesTheTimeOfTheLastFrameRead) {
    _can_msg_t sMsg{};
    // The pattern makes sure that the zeros expected below were written by can_transmit.
    std::memset(&sMsg.timestamp, 0xEE, sizeof(sMsg.timestamp));
    ASSERT_EQ(0, can_transmit(&sMsg));
    EXPECT_EQ(0, sMsg.timestamp.tv_sec) << "nothing read yet";
    EXPECT_EQ(0, sMsg.timestamp.tv_usec);
    can_frame sWritten{};
    // Takes the adapter's own frame out of the witness's queue; otherwise the next WitnessStamp
    // would return its time and not that of frame 0x3.
    ASSERT_TRUE(m_poWitness->Receive(sWritten));

    ASSERT_TRUE(m_poSender->Send(0x3));
    _can_msg_t sReceived{};
    ASSERT_EQ(0, can_receive(&sReceived));
    const timeval sDataStamp = WitnessStamp();
    // Written twice to show that a write neither clears the remembered time nor replaces it with
    // its own.
    for (int nWrite = 0; nWrite < 2; ++nWrite) {
        ASSERT_EQ(0, can_transmit(&sMsg));
        ExpectStamp(sDataStamp, sMsg.timestamp);
        ASSERT_TRUE(m_poWitness->Receive(sWritten));
    }

    // An error frame is read (and dropped) too: it is the last frame read.
    can_frame sError{};
    sError.can_id = CAN_ERR_FLAG | CAN_ERR_BUSOFF;
    sError.can_dlc = CAN_ERR_DLC;
    ASSERT_TRUE(m_oVcan.Inject(kInterface, sError)) << m_oVcan.Error();
    // The caller gets no frame, yet the adapter has read one and must remember its time, as the
    // next write shows.
    EXPECT_EQ(-30, can_receive(&sReceived));
    const timeval sErrorStamp = WitnessStamp();
    ASSERT_EQ(0, can_transmit(&sMsg));
    ExpectStamp(sErrorStamp, sMsg.timestamp);
}

TEST_P(CSocketCanStampTest, FrameWithoutTimeStampReadsZero) {
    const int nAdapterFd = AdapterFd();
    ASSERT_GE(nAdapterFd, 0);
    int nOn = 0;
    socklen_t nLength = sizeof(nOn);
    // Checks first that can_init switched the stamps on; otherwise switching them off below would
    // prove nothing.
    ASSERT_EQ(0, getsockopt(nAdapterFd, SOL_SOCKET, SO_TIMESTAMP, &nOn, &nLength));
    EXPECT_EQ(1, nOn) << "can_init did not ask for time stamps";

    const int nOff = 0;
    // Changed directly on the adapter's descriptor, so its next read returns a frame without the
    // ancillary stamp. It must then report 0, not an old time or leftover bytes.
    ASSERT_EQ(0, setsockopt(nAdapterFd, SOL_SOCKET, SO_TIMESTAMP, &nOff, sizeof(nOff)));
    ASSERT_TRUE(m_poSender->Send(0x4, {4}));
    _can_msg_t sMsg{};
    std::memset(&sMsg.timestamp, 0xEE, sizeof(sMsg.timestamp));
    ASSERT_EQ(0, can_receive(&sMsg));
    EXPECT_EQ(0x4u, sMsg.id);
    EXPECT_EQ(0, sMsg.timestamp.tv_sec);
    EXPECT_EQ(0, sMsg.timestamp.tv_usec);
    // Filled again because the receive has just written zeros. The write must give 0 as well,
    // since the last frame read had no stamp.
    std::memset(&sMsg.timestamp, 0xEE, sizeof(sMsg.timestamp));
    ASSERT_EQ(0, can_transmit(&sMsg));
    EXPECT_EQ(0, sMsg.timestamp.tv_sec);
    EXPECT_EQ(0, sMsg.timestamp.tv_usec);
}

// Both modes are always listed; where the kernel has no vcan, SetUp skips those cases. The names
// hold only letters, since GoogleTest allows no spaces or dashes in them.
INSTANTIATE_TEST_SUITE_P(Buses, CSocketCanStampTest,
                         ::testing::Values(CVirtualCanHub::eModeHub, CVirtualCanHub::eModeKernel),
                         [](const auto& oInfo) {
                             return std::string(oInfo.param == CVirtualCanHub::eModeKernel ? "KernelVcan"
                                                                                           : "Userspace");
                         });

TEST_F(CSocketCanBusTest, LostBusSetsTheErrorBitsOfBothDirections) {
    if (m_oVcan.IsKernel()) {
        GTEST_SKIP() << "needs a bus that can vanish";
    }
    _can_msg_t sMsg{};
    EXPECT_EQ(-30, can_receive(&sMsg));  // 0x04 from an empty receive stays while the others come
    m_oVcan.Stop();
    EXPECT_EQ(-10, can_receive(&sMsg)) << "a closed bus reads short";
    EXPECT_EQ(-20, can_transmit(&sMsg));
    // All three bits together: neither failure may clear what the other direction or the earlier
    // empty receive has set.
    EXPECT_EQ(SOCKETCAN_STATE_TX_ERROR | SOCKETCAN_STATE_RX_EMPTY | SOCKETCAN_STATE_RX_ERROR, can_get_state());
}

TEST_F(CSocketCanLosslessBusTest, ReceiveAndTransmitOnTwoThreadsKeepEachOthersBits) {
    // Below 2048, so the 11-bit mask never wraps and each frame has an identifier of its own; a
    // lost or swapped frame breaks the order check.
    constexpr int kFrames = 2000;
    std::atomic<int> nTransmitFailures{0};
    std::thread oTransmitter([&] {
        for (int i = 0; i < kFrames; ++i) {
            _can_msg_t sMsg{};
            sMsg.id = static_cast<uint32_t>(i & 0x7FF);
            sMsg.dlc = 2;
            sMsg.data[0] = static_cast<uint8_t>(i);
            if (can_transmit(&sMsg) != 0) {
                ++nTransmitFailures;
            }
        }
    });
    // The count and the flag are plain variables: only the reader thread writes them, and the main
    // thread looks at them after the join.
    int nReceived = 0;
    bool bInOrder = true;
    std::thread oPeerReader([&] {
        for (int i = 0; i < kFrames; ++i) {
            can_frame sFrame{};
            if (!Peer().Receive(sFrame)) {
                break;
            }
            bInOrder = bInOrder && sFrame.can_id == static_cast<canid_t>(i & 0x7FF);
            ++nReceived;
        }
    });
    // Meanwhile the main thread receives what the peer cannot send yet: nothing
    // (each empty receive sets 0x04 while the transmitter clears 0x08).
    _can_msg_t sMsg{};
    // Waits for about a second on this thread while the other writes, so both directions update
    // the shared state at the same time.
    const int nRc = can_receive(&sMsg);
    oTransmitter.join();
    oPeerReader.join();
    EXPECT_EQ(-30, nRc);
    EXPECT_EQ(0, nTransmitFailures.load());
    EXPECT_EQ(kFrames, nReceived);
    EXPECT_TRUE(bInOrder);
    // The bit set by the receive must survive the transmitter's updates, and no transmit error may
    // remain. An update that wrote back an old copy of the whole state could lose one or the
    // other.
    EXPECT_EQ(SOCKETCAN_STATE_RX_EMPTY, can_get_state());
}

// An fd_set has room only for descriptors below FD_SETSIZE, so a receive that waited with select
// could not handle this socket.
TEST_F(CSocketCanTest, SocketAboveTheSelectLimitStillReceives) {
    rlimit sLimit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &sLimit));
    // The 16 extra numbers leave room for the last filler and for the peer's and adapter's sockets
    // above the limit.
    if (sLimit.rlim_max != RLIM_INFINITY && sLimit.rlim_max < FD_SETSIZE + 16) {
        GTEST_SKIP() << "descriptor limit too low";
    }
    const rlimit sOld = sLimit;
    sLimit.rlim_cur = FD_SETSIZE + 16;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &sLimit));
    std::vector<int> anFillers;
    // Descriptors are given out lowest first, so once one reaches FD_SETSIZE every smaller number
    // is taken and the next sockets must lie above it.
    for (;;) {
        const int nFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(nFd, 0);
        anFillers.push_back(nFd);
        if (nFd >= FD_SETSIZE) {
            break;
        }
    }
    CPeer oPeer;  // the low numbers are taken: peer and adapter sockets land above FD_SETSIZE
    const _can_param_t sParams = Params();
    ASSERT_EQ(0, can_init(-1, &sParams));
    ASSERT_EQ(0, can_start(-1));
    ASSERT_TRUE(oPeer.Bound());
    ASSERT_TRUE(oPeer.Send(0x321, {9}));
    _can_msg_t sMsg{};
    EXPECT_EQ(0, can_receive(&sMsg));
    EXPECT_EQ(0x321u, sMsg.id);
    can_exit();
    for (const int nFd : anFillers) {
        close(nFd);
    }
    // The peer's socket is still open at this point. Lowering the limit does not affect
    // descriptors that are already open, so it closes as usual at the end of the test.
    setrlimit(RLIMIT_NOFILE, &sOld);
}

}  // namespace
