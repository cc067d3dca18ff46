// The userspace virtual CAN (kedlink-vcan + libkedvcan.so) as SocketCAN
// programs see it: can-utils in child processes, and raw CAN sockets of this
// process through the linked-in preload library. With KED_TEST_VCAN=kernel the
// same cases run on kernel vcan interfaces, which checks the stand-in's rules
// against the kernel's.
#include "tests/support/RawCanSocket.h"
#include "tests/support/VirtualCanHub.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kedtest::CChildProcess;
using kedtest::CRawCanSocket;
using kedtest::CVirtualCanHub;

constexpr unsigned int kDeadlineMs = 5000;

class CVirtualCanTest : public ::testing::Test {
protected:
    void SetUp() override {
        KED_VCAN_START_OR_SKIP(m_oVcan);
        ASSERT_TRUE(m_oVcan.UseInThisProcess()) << m_oVcan.Error();
    }

    // Runs a can-utils program on the bus and waits for it to end; returns its exit status.
    int RunTool(const std::vector<std::string>& asArgs, std::string* psOutput = nullptr) {
        CChildProcess oChild;
        const std::string sOut = OutputPath(asArgs[0]);
        if (!oChild.Start(asArgs, m_oVcan.ChildEnvironment(), sOut)) {
            return -1;
        }
        int nStatus = 0;
        if (!oChild.Wait(kDeadlineMs * 2, &nStatus)) {
            return -2;
        }
        if (psOutput != nullptr) {
            *psOutput = oChild.Output();
        }
        unlink(sOut.c_str());
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    }

    std::string OutputPath(const std::string& sTool) {
        return "/tmp/ked-vcan-test-" + std::to_string(getpid()) + "-" + std::to_string(m_nOutputs++) + "-" +
               sTool.substr(sTool.rfind('/') + 1) + ".log";
    }

    CVirtualCanHub m_oVcan{{"kvcan0", "kvcan1"}};
    int m_nOutputs = 0;
};

// Cases that count every frame of a burst: on the hub they need its lossless mode, as a reader
// that falls behind a writer loses frames otherwise (so it does on the kernel).
class CLosslessVirtualCanTest : public CVirtualCanTest {
protected:
    void SetUp() override {
        m_oVcan.SetHubOptions({"-l"});
        CVirtualCanTest::SetUp();
    }
};

TEST_F(CVirtualCanTest, CansendFrameAppearsInCandump) {
    CChildProcess oDump;
    const std::string sOut = OutputPath("candump");
    ASSERT_TRUE(oDump.Start({"candump", "-L", "-n", "2", "kvcan0"}, m_oVcan.ChildEnvironment(), sOut));
    ASSERT_TRUE(m_oVcan.WaitForReceivers("kvcan0", 1, kDeadlineMs));

    EXPECT_EQ(0, RunTool({"cansend", "kvcan0", "123#DEADBEEF"}));
    EXPECT_EQ(0, RunTool({"cansend", "kvcan0", "1F334455#R"}));
    int nStatus = -1;
    ASSERT_TRUE(oDump.Wait(kDeadlineMs, &nStatus)) << oDump.Output();
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    const std::string sDump = oDump.Output();
    EXPECT_NE(std::string::npos, sDump.find("kvcan0 123#DEADBEEF\n")) << sDump;
    EXPECT_NE(std::string::npos, sDump.find("kvcan0 1F334455#R\n")) << sDump;
    unlink(sOut.c_str());
}

TEST_F(CLosslessVirtualCanTest, CangenBurstArrivesCompleteAndInOrder) {
    constexpr int kFrames = 20000;
    CChildProcess oDump;
    const std::string sOut = OutputPath("candump");
    ASSERT_TRUE(
        oDump.Start({"candump", "-L", "-n", std::to_string(kFrames), "kvcan1"}, m_oVcan.ChildEnvironment(), sOut));
    ASSERT_TRUE(m_oVcan.WaitForReceivers("kvcan1", 1, kDeadlineMs));

    // -g 0: no gap between frames; -I i: identifiers count up from 0.
    ASSERT_EQ(0,
              RunTool({"cangen", "kvcan1", "-g", "0", "-I", "i", "-L", "2", "-D", "i", "-n", std::to_string(kFrames)}));
    ASSERT_TRUE(oDump.Wait(kDeadlineMs * 2)) << "candump did not see all frames";

    int nLines = 0;
    const std::string sDump = oDump.Output();
    for (size_t nPos = 0; (nPos = sDump.find(" kvcan1 ", nPos)) != std::string::npos; ++nPos) {
        const unsigned long nId = std::stoul(sDump.substr(nPos + 8, 3), nullptr, 16);
        ASSERT_EQ(static_cast<unsigned long>(nLines % 0x800), nId) << "frame " << nLines << " lost or reordered";
        ++nLines;
    }
    EXPECT_EQ(kFrames, nLines);
    unlink(sOut.c_str());
}

TEST_F(CVirtualCanTest, UnknownInterfaceIsNoDevice) {
    std::string sOutput;
    EXPECT_NE(0, RunTool({"cansend", "nosuch0", "123#11"}, &sOutput));
    EXPECT_NE(std::string::npos, sOutput.find("No such device")) << sOutput;

    CRawCanSocket oSocket;
    ASSERT_GE(oSocket.Fd(), 0);
    EXPECT_EQ(ENODEV, oSocket.Bind("nosuch0"));
    sockaddr_can sAddr{};
    sAddr.can_family = AF_CAN;
    sAddr.can_ifindex = 0x7ffffff0;
    EXPECT_NE(0, bind(oSocket.Fd(), reinterpret_cast<const sockaddr*>(&sAddr), sizeof(sAddr)));
    EXPECT_EQ(ENODEV, errno);
}

TEST_F(CVirtualCanTest, InterfaceNamesAndIndexesMatch) {
    const unsigned int nIndex = if_nametoindex("kvcan1");
    ASSERT_NE(0u, nIndex);
    char sName[IF_NAMESIZE] = {};
    ASSERT_NE(nullptr, if_indextoname(nIndex, sName));
    EXPECT_STREQ("kvcan1", sName);

    CRawCanSocket oSocket;
    ifreq sIfr{};
    std::strcpy(sIfr.ifr_name, "kvcan1");
    ASSERT_EQ(0, ioctl(oSocket.Fd(), SIOCGIFINDEX, &sIfr));
    EXPECT_EQ(static_cast<int>(nIndex), sIfr.ifr_ifindex);
    std::memset(sIfr.ifr_name, 0, sizeof(sIfr.ifr_name));
    ASSERT_EQ(0, ioctl(oSocket.Fd(), SIOCGIFNAME, &sIfr));
    EXPECT_STREQ("kvcan1", sIfr.ifr_name);
}

TEST_F(CVirtualCanTest, FrameReachesOtherSocketsNotItsSenderUnlessAsked) {
    CRawCanSocket oSender;
    CRawCanSocket oOther;
    CRawCanSocket oElsewhere;  // bound to the other interface
    ASSERT_EQ(0, oSender.Bind("kvcan0"));
    ASSERT_EQ(0, oOther.Bind("kvcan0"));
    ASSERT_EQ(0, oElsewhere.Bind("kvcan1"));

    ASSERT_TRUE(oSender.Send(0x80000123u, {1, 2, 3}));
    can_frame sFrame{};
    ASSERT_TRUE(oOther.Receive(sFrame));
    EXPECT_EQ(0x80000123u, sFrame.can_id);
    ASSERT_EQ(3, sFrame.can_dlc);
    EXPECT_EQ(3, sFrame.data[2]);
    EXPECT_TRUE(oSender.Empty());
    EXPECT_TRUE(oElsewhere.Empty());

    // With CAN_RAW_RECV_OWN_MSGS the sender gets its own frame back, flagged MSG_CONFIRM.
    ASSERT_TRUE(oSender.SetOption(CAN_RAW_RECV_OWN_MSGS, 1));
    ASSERT_TRUE(oSender.Send(0x124));
    can_frame sOwn{};
    iovec sIov{&sOwn, sizeof(sOwn)};
    msghdr sMsg{};
    sMsg.msg_iov = &sIov;
    sMsg.msg_iovlen = 1;
    pollfd sPoll{oSender.Fd(), POLLIN, 0};
    ASSERT_EQ(1, poll(&sPoll, 1, kDeadlineMs));
    ASSERT_EQ(static_cast<ssize_t>(CAN_MTU), recvmsg(oSender.Fd(), &sMsg, 0));
    EXPECT_EQ(0x124u, sOwn.can_id);
    EXPECT_NE(0, sMsg.msg_flags & MSG_CONFIRM);

    // With CAN_RAW_LOOPBACK off no other socket on this host sees the frame.
    ASSERT_TRUE(oOther.Receive(sFrame));
    ASSERT_TRUE(oSender.SetOption(CAN_RAW_LOOPBACK, 0));
    ASSERT_TRUE(oSender.Send(0x125));
    CRawCanSocket oMarker;
    ASSERT_EQ(0, oMarker.Bind("kvcan0"));
    ASSERT_TRUE(oMarker.Send(0x126));
    ASSERT_TRUE(oOther.Receive(sFrame));
    EXPECT_EQ(0x126u, sFrame.can_id) << "frame sent without loopback reached another socket";
}

struct SFilterCase {
    const char* m_sName;
    std::vector<can_filter> m_asFilters;
    canid_t m_nErrMask;
    canid_t m_nId;
    bool m_bDelivered;
};

void PrintTo(const SFilterCase& sCase, std::ostream* pOut) { *pOut << sCase.m_sName; }

class CVirtualCanFilterTest : public CVirtualCanTest, public ::testing::WithParamInterface<SFilterCase> {};

const SFilterCase kFilterCases[] = {
    {"DefaultPassesAll", {{0, 0}}, 0, 0x7FF, true},
    {"ExactMatch", {{0x123, CAN_SFF_MASK}}, 0, 0x123, true},
    {"ExactMismatch", {{0x123, CAN_SFF_MASK}}, 0, 0x124, false},
    {"MaskedRange", {{0x120, 0x7F0}}, 0, 0x12F, true},
    {"InvertedExcludes", {{0x123 | CAN_INV_FILTER, CAN_SFF_MASK}}, 0, 0x123, false},
    {"InvertedPassesOthers", {{0x123 | CAN_INV_FILTER, CAN_SFF_MASK}}, 0, 0x200, true},
    {"ExtendedOnlyRefusesStandard", {{CAN_EFF_FLAG, CAN_EFF_FLAG}}, 0, 0x123, false},
    {"ExtendedOnlyPassesExtended", {{CAN_EFF_FLAG, CAN_EFF_FLAG}}, 0, CAN_EFF_FLAG | 0x123, true},
    {"NoFiltersNothing", {}, 0, 0x123, false},
    {"ErrorFrameWithoutMask", {{0, 0}}, 0, CAN_ERR_FLAG | CAN_ERR_BUSOFF, false},
    {"ErrorFrameInMask", {}, CAN_ERR_MASK, CAN_ERR_FLAG | CAN_ERR_BUSOFF, true},
    {"ErrorFrameOutsideMask", {{0, 0}}, CAN_ERR_CRTL, CAN_ERR_FLAG | CAN_ERR_BUSOFF, false},
};

TEST_P(CVirtualCanFilterTest, DeliversByFilterAndErrorMask) {
    const SFilterCase& sCase = GetParam();
    CRawCanSocket oReceiver;
    ASSERT_EQ(0, oReceiver.Bind("kvcan0"));
    ASSERT_EQ(0, setsockopt(oReceiver.Fd(), SOL_CAN_RAW, CAN_RAW_FILTER, sCase.m_asFilters.data(),
                            static_cast<socklen_t>(sCase.m_asFilters.size() * sizeof(can_filter))));
    ASSERT_TRUE(oReceiver.SetOption(CAN_RAW_ERR_FILTER, sCase.m_nErrMask));
    CRawCanSocket oReference;  // receives every frame and error frame
    ASSERT_EQ(0, oReference.Bind("kvcan0"));
    ASSERT_TRUE(oReference.SetOption(CAN_RAW_ERR_FILTER, CAN_ERR_MASK));

    can_frame sFrame{};
    sFrame.can_id = sCase.m_nId;
    sFrame.can_dlc = 1;
    ASSERT_TRUE(m_oVcan.Inject("kvcan0", sFrame)) << m_oVcan.Error();
    constexpr canid_t kMarker = 0x5A5;
    can_frame sMarker{};
    sMarker.can_id = kMarker;
    ASSERT_TRUE(m_oVcan.Inject("kvcan0", sMarker));

    can_frame sGot{};
    ASSERT_TRUE(oReference.Receive(sGot));
    EXPECT_EQ(sCase.m_nId, sGot.can_id);
    ASSERT_TRUE(oReference.Receive(sGot));
    EXPECT_EQ(kMarker, sGot.can_id);
    // Each frame goes to every receiver at once, so the frame under test has
    // reached oReceiver by now if it was to reach it at all.
    bool bDelivered = false;
    while (oReceiver.Receive(sGot, 0)) {
        bDelivered = bDelivered || sGot.can_id == sCase.m_nId;
    }
    EXPECT_EQ(sCase.m_bDelivered, bDelivered);
}

INSTANTIATE_TEST_SUITE_P(Cases, CVirtualCanFilterTest, ::testing::ValuesIn(kFilterCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.m_sName); });

TEST_F(CVirtualCanTest, RefusesWhatAClassicInterfaceRefuses) {
    CRawCanSocket oSocket;
    ASSERT_EQ(0, oSocket.Bind("kvcan0"));
    CRawCanSocket oWatcher;
    ASSERT_EQ(0, oWatcher.Bind("kvcan0"));

    can_frame sFrame{};
    sFrame.can_id = 0x123;
    sFrame.can_dlc = 9;
    errno = 0;
    EXPECT_EQ(-1, write(oSocket.Fd(), &sFrame, sizeof(sFrame)));
    EXPECT_EQ(EINVAL, errno);
    sFrame.can_dlc = 8;
    errno = 0;
    EXPECT_EQ(-1, write(oSocket.Fd(), &sFrame, sizeof(sFrame) - 1));
    EXPECT_EQ(EINVAL, errno);

    CRawCanSocket oUnbound;
    errno = 0;
    EXPECT_EQ(-1, write(oUnbound.Fd(), &sFrame, sizeof(sFrame)));
    EXPECT_EQ(ENXIO, errno);

    ASSERT_TRUE(oSocket.Send(0x321));
    can_frame sGot{};
    ASSERT_TRUE(oWatcher.Receive(sGot));
    EXPECT_EQ(0x321u, sGot.can_id) << "a refused frame reached the bus";
}

// sendmmsg on a raw CAN socket: one frame per message, in order; the first message that is
// refused ends the call, which then reports the messages sent before it (or -1 and the refusal's
// errno when it was the first).
struct SSendmmsgCase {
    const char* m_sName;
    std::vector<std::vector<size_t>> m_aanPieces;  // per message: the sizes of its iovecs
    std::vector<uint8_t> m_anDlcs;                 // per message
    int m_nResult;
    int m_nErrno;  // when m_nResult is -1
};

const SSendmmsgCase kSendmmsgCases[] = {
    {"EachMessageIsOneFrame", {{16}, {16}, {16}}, {1, 8, 0}, 3, 0},
    {"FrameInTwoPieces", {{8, 8}, {16}}, {4, 2}, 2, 0},
    {"RefusedMessageEndsTheCall", {{16}, {16}, {16}}, {1, 9, 2}, 1, 0},
    {"RefusedFirstMessage", {{15}, {16}}, {1, 1}, -1, EINVAL},
};

void PrintTo(const SSendmmsgCase& sCase, std::ostream* poStream) { *poStream << sCase.m_sName; }

class CVirtualCanSendmmsgTest : public CVirtualCanTest, public ::testing::WithParamInterface<SSendmmsgCase> {};

TEST_P(CVirtualCanSendmmsgTest, SendsOneFramePerMessage) {
    const SSendmmsgCase& sCase = GetParam();
    CRawCanSocket oSender;
    CRawCanSocket oReceiver;
    ASSERT_EQ(0, oSender.Bind("kvcan0"));
    ASSERT_EQ(0, oReceiver.Bind("kvcan0"));
    const size_t nMessages = sCase.m_aanPieces.size();
    std::vector<can_frame> asFrames(nMessages);
    std::vector<std::vector<iovec>> aasPieces(nMessages);
    std::vector<mmsghdr> asMessages(nMessages);
    for (size_t i = 0; i < nMessages; ++i) {
        asFrames[i].can_id = static_cast<canid_t>(0x100 + i);
        asFrames[i].can_dlc = sCase.m_anDlcs[i];
        asFrames[i].data[0] = static_cast<uint8_t>(i);
        size_t nOffset = 0;
        for (const size_t nPiece : sCase.m_aanPieces[i]) {
            aasPieces[i].push_back(iovec{reinterpret_cast<unsigned char*>(&asFrames[i]) + nOffset, nPiece});
            nOffset += nPiece;
        }
        asMessages[i] = mmsghdr{};
        asMessages[i].msg_hdr.msg_iov = aasPieces[i].data();
        asMessages[i].msg_hdr.msg_iovlen = aasPieces[i].size();
    }
    errno = 0;
    const int nResult = sendmmsg(oSender.Fd(), asMessages.data(), static_cast<unsigned int>(nMessages), 0);
    ASSERT_EQ(sCase.m_nResult, nResult);
    if (nResult < 0) {
        EXPECT_EQ(sCase.m_nErrno, errno);
    }
    const size_t nSent = nResult > 0 ? static_cast<size_t>(nResult) : 0;
    for (size_t i = 0; i < nSent; ++i) {
        EXPECT_EQ(sizeof(can_frame), asMessages[i].msg_len) << "message " << i;
    }
    // What was sent arrives in order, and nothing else before the frame written after it.
    ASSERT_TRUE(oSender.Send(0x7FF));
    for (size_t i = 0; i < nSent; ++i) {
        can_frame sGot{};
        ASSERT_TRUE(oReceiver.Receive(sGot));
        EXPECT_EQ(asFrames[i].can_id, sGot.can_id);
        EXPECT_EQ(asFrames[i].can_dlc, sGot.can_dlc);
        EXPECT_EQ(asFrames[i].data[0], sGot.data[0]);
    }
    can_frame sLast{};
    ASSERT_TRUE(oReceiver.Receive(sLast));
    EXPECT_EQ(0x7FFu, sLast.can_id) << "a refused message reached the bus";
}

INSTANTIATE_TEST_SUITE_P(Cases, CVirtualCanSendmmsgTest, ::testing::ValuesIn(kSendmmsgCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.m_sName); });

TEST_F(CVirtualCanTest, AnyInterfaceReportsWhereEachFrameCameFrom) {
    CRawCanSocket oAny;
    ASSERT_EQ(0, oAny.Bind(""));
    CRawCanSocket oSender0;
    CRawCanSocket oSender1;
    ASSERT_EQ(0, oSender0.Bind("kvcan0"));
    ASSERT_EQ(0, oSender1.Bind("kvcan1"));
    ASSERT_TRUE(oSender0.Send(0x100));
    ASSERT_TRUE(oSender1.Send(0x101));

    // Two senders: the frames may come in either order.
    for (int i = 0; i < 2; ++i) {
        can_frame sFrame{};
        sockaddr_can sFrom{};
        socklen_t nLen = sizeof(sFrom);
        pollfd sPoll{oAny.Fd(), POLLIN, 0};
        ASSERT_EQ(1, poll(&sPoll, 1, kDeadlineMs));
        ASSERT_EQ(static_cast<ssize_t>(CAN_MTU),
                  recvfrom(oAny.Fd(), &sFrame, sizeof(sFrame), 0, reinterpret_cast<sockaddr*>(&sFrom), &nLen));
        EXPECT_EQ(AF_CAN, sFrom.can_family);
        EXPECT_EQ(if_nametoindex(sFrame.can_id == 0x100 ? "kvcan0" : "kvcan1"),
                  static_cast<unsigned int>(sFrom.can_ifindex));
    }

    // Sending from an any-bound socket needs the interface in the address.
    sockaddr_can sTo{};
    sTo.can_family = AF_CAN;
    sTo.can_ifindex = static_cast<int>(if_nametoindex("kvcan1"));
    can_frame sFrame{};
    sFrame.can_id = 0x102;
    ASSERT_EQ(static_cast<ssize_t>(CAN_MTU),
              sendto(oAny.Fd(), &sFrame, sizeof(sFrame), 0, reinterpret_cast<const sockaddr*>(&sTo), sizeof(sTo)));
    can_frame sGot{};
    ASSERT_TRUE(oSender1.Receive(sGot));
    EXPECT_EQ(0x102u, sGot.can_id);
}

TEST_F(CVirtualCanTest, TimeStampsComeWithEachFrame) {
    CRawCanSocket oReceiver;
    CRawCanSocket oSender;
    ASSERT_EQ(0, oReceiver.Bind("kvcan0"));
    ASSERT_EQ(0, oSender.Bind("kvcan0"));
    timeval sStamp{};
    errno = 0;
    EXPECT_EQ(-1, ioctl(oReceiver.Fd(), SIOCGSTAMP, &sStamp));
    EXPECT_EQ(ENOENT, errno) << "nothing received yet";

    const int nOn = 1;
    ASSERT_EQ(0, setsockopt(oReceiver.Fd(), SOL_SOCKET, SO_TIMESTAMP, &nOn, sizeof(nOn)));
    timeval sBefore{};
    gettimeofday(&sBefore, nullptr);
    ASSERT_TRUE(oSender.Send(0x10));
    can_frame sFrame{};
    std::vector<kedtest::SControlMessage> aoControl;
    ASSERT_TRUE(oReceiver.ReceiveWithControl(sFrame, aoControl));
    timeval sAfter{};
    gettimeofday(&sAfter, nullptr);

    ASSERT_EQ(1u, aoControl.size());
    EXPECT_EQ(SOL_SOCKET, aoControl[0].m_nLevel);
    EXPECT_EQ(SO_TIMESTAMP, aoControl[0].m_nType);
    timeval sCmsgStamp{};
    ASSERT_EQ(sizeof(sCmsgStamp), aoControl[0].m_anData.size());
    std::memcpy(&sCmsgStamp, aoControl[0].m_anData.data(), sizeof(sCmsgStamp));
    ASSERT_EQ(0, ioctl(oReceiver.Fd(), SIOCGSTAMP, &sStamp));
    EXPECT_EQ(sCmsgStamp.tv_sec, sStamp.tv_sec);
    EXPECT_EQ(sCmsgStamp.tv_usec, sStamp.tv_usec);
    EXPECT_FALSE(timercmp(&sStamp, &sBefore, <));
    EXPECT_FALSE(timercmp(&sStamp, &sAfter, >));
}

// Which time stamp recvmsg brings after the socket options were switched in this order: one kind
// at a time, the one switched on last, and switching either kind off ends both, as the kernel's
// raw CAN sockets do (net/core/sock.c keeps one "receive time stamp" flag and one "in
// nanoseconds" flag per socket).
struct SStampOptionCase {
    const char* m_sName;
    std::vector<std::pair<int, int>> m_aoSwitches;  // option, value
    int m_nExpectedType;                            // the control message's type; 0: none comes
};

const SStampOptionCase kStampOptionCases[] = {
    {"NoneAsked", {}, 0},
    {"Microseconds", {{SO_TIMESTAMP, 1}}, SO_TIMESTAMP},
    {"Nanoseconds", {{SO_TIMESTAMPNS, 1}}, SO_TIMESTAMPNS},
    {"MicrosecondsIn64Bits", {{SO_TIMESTAMP_NEW, 1}}, SO_TIMESTAMP_NEW},
    {"NanosecondsSwitchedOnLastWin", {{SO_TIMESTAMP, 1}, {SO_TIMESTAMPNS, 1}}, SO_TIMESTAMPNS},
    {"MicrosecondsSwitchedOnLastWin", {{SO_TIMESTAMPNS, 1}, {SO_TIMESTAMP, 1}}, SO_TIMESTAMP},
    {"EitherOffEndsBoth", {{SO_TIMESTAMP, 1}, {SO_TIMESTAMPNS, 1}, {SO_TIMESTAMP, 0}}, 0},
};

class CVirtualCanStampOptionTest : public CVirtualCanTest, public ::testing::WithParamInterface<SStampOptionCase> {};

void PrintTo(const SStampOptionCase& sCase, std::ostream* pOut) { *pOut << sCase.m_sName; }

// The control message's time in microseconds since 1970, from whichever layout its type has.
long long StampMicros(const kedtest::SControlMessage& sControl) {
    if (sControl.m_nType == SO_TIMESTAMP_NEW) {
        int64_t anValue[2] = {0, 0};  // seconds, microseconds
        std::memcpy(anValue, sControl.m_anData.data(), std::min(sizeof(anValue), sControl.m_anData.size()));
        return anValue[0] * 1000000 + anValue[1];
    }
    if (sControl.m_nType == SO_TIMESTAMPNS) {
        timespec sValue{};
        std::memcpy(&sValue, sControl.m_anData.data(), std::min(sizeof(sValue), sControl.m_anData.size()));
        return static_cast<long long>(sValue.tv_sec) * 1000000 + sValue.tv_nsec / 1000;
    }
    timeval sValue{};
    std::memcpy(&sValue, sControl.m_anData.data(), std::min(sizeof(sValue), sControl.m_anData.size()));
    return static_cast<long long>(sValue.tv_sec) * 1000000 + sValue.tv_usec;
}

long long NowMicros() {
    timeval sNow{};
    gettimeofday(&sNow, nullptr);
    return static_cast<long long>(sNow.tv_sec) * 1000000 + sNow.tv_usec;
}

TEST_P(CVirtualCanStampOptionTest, RecvmsgBringsTheKindSwitchedOnLast) {
    const SStampOptionCase& sCase = GetParam();
    CRawCanSocket oReceiver;
    CRawCanSocket oSender;
    ASSERT_EQ(0, oReceiver.Bind("kvcan0"));
    ASSERT_EQ(0, oSender.Bind("kvcan0"));
    for (const std::pair<int, int>& oSwitch : sCase.m_aoSwitches) {
        ASSERT_EQ(0, setsockopt(oReceiver.Fd(), SOL_SOCKET, oSwitch.first, &oSwitch.second, sizeof(int)));
    }
    for (const int nOption : {SO_TIMESTAMP, SO_TIMESTAMPNS}) {
        int nValue = -1;
        socklen_t nLength = sizeof(nValue);
        ASSERT_EQ(0, getsockopt(oReceiver.Fd(), SOL_SOCKET, nOption, &nValue, &nLength));
        EXPECT_EQ(sCase.m_nExpectedType == nOption ? 1 : 0, nValue) << "option " << nOption;
    }

    const long long nBefore = NowMicros();
    ASSERT_TRUE(oSender.Send(0x10));
    can_frame sFrame{};
    std::vector<kedtest::SControlMessage> aoControl;
    int nFlags = -1;
    ASSERT_TRUE(oReceiver.ReceiveWithControl(sFrame, aoControl, &nFlags));
    const long long nAfter = NowMicros();
    EXPECT_EQ(0, nFlags & MSG_CTRUNC);
    if (sCase.m_nExpectedType == 0) {
        EXPECT_TRUE(aoControl.empty());
        return;
    }
    ASSERT_EQ(1u, aoControl.size());
    EXPECT_EQ(SOL_SOCKET, aoControl[0].m_nLevel);
    EXPECT_EQ(sCase.m_nExpectedType, aoControl[0].m_nType);
    EXPECT_EQ(16u, aoControl[0].m_anData.size());  // two 64-bit words in every layout here
    const long long nStamp = StampMicros(aoControl[0]);
    EXPECT_LE(nBefore, nStamp);
    EXPECT_GE(nAfter, nStamp);
}

INSTANTIATE_TEST_SUITE_P(Cases, CVirtualCanStampOptionTest, ::testing::ValuesIn(kStampOptionCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.m_sName); });

TEST_F(CLosslessVirtualCanTest, SlowReaderHoldsBackTheWriterWithoutLoss) {
    CRawCanSocket oReceiver;
    CRawCanSocket oSender;
    ASSERT_EQ(0, oReceiver.Bind("kvcan0"));
    ASSERT_EQ(0, oSender.Bind("kvcan0"));
    ASSERT_EQ(0, fcntl(oSender.Fd(), F_SETFL, fcntl(oSender.Fd(), F_GETFL) | O_NONBLOCK));

    // Write until the bus pushes back: the sender's socket stays full while
    // nobody reads, so the queues in between are bounded.
    constexpr uint32_t kLimit = 200000;
    uint32_t nWritten = 0;
    while (nWritten < kLimit) {
        can_frame sFrame{};
        sFrame.can_id = CAN_EFF_FLAG | nWritten;
        sFrame.can_dlc = 4;
        std::memcpy(sFrame.data, &nWritten, 4);
        if (write(oSender.Fd(), &sFrame, sizeof(sFrame)) == static_cast<ssize_t>(sizeof(sFrame))) {
            ++nWritten;
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == ENOBUFS) << std::strerror(errno);
        pollfd sPoll{oSender.Fd(), POLLOUT, 0};
        if (poll(&sPoll, 1, 500) == 0) {
            break;  // no room for half a second: held back
        }
    }
    ASSERT_LT(nWritten, kLimit) << "the writer was never held back";

    // Setting up sockets still works while the bus is held back, also for the
    // very socket whose queue is full.
    const can_filter sPassAll{0, 0};
    EXPECT_EQ(0, setsockopt(oReceiver.Fd(), SOL_CAN_RAW, CAN_RAW_FILTER, &sPassAll, sizeof(sPassAll)))
        << std::strerror(errno);
    CRawCanSocket oLate;
    EXPECT_EQ(0, oLate.Bind("kvcan0"));

    for (uint32_t i = 0; i < nWritten; ++i) {
        can_frame sFrame{};
        ASSERT_TRUE(oReceiver.Receive(sFrame)) << "frame " << i << " of " << nWritten << " lost";
        ASSERT_EQ(CAN_EFF_FLAG | i, sFrame.can_id);
    }
    // Room again: the sender's stuck frames have moved on.
    can_frame sFrame{};
    sFrame.can_id = 0x7;
    pollfd sPoll{oSender.Fd(), POLLOUT, 0};
    ASSERT_EQ(1, poll(&sPoll, 1, kDeadlineMs));
    ASSERT_EQ(static_cast<ssize_t>(CAN_MTU), write(oSender.Fd(), &sFrame, sizeof(sFrame)));
    ASSERT_TRUE(oReceiver.Receive(sFrame));
    EXPECT_EQ(0x7u, sFrame.can_id);
}

TEST_F(CLosslessVirtualCanTest, BlockingWriterAndReaderThreadsPassEveryFrame) {
    constexpr uint32_t kFrames = 50000;
    CRawCanSocket oReceiver;
    CRawCanSocket oSender;
    ASSERT_EQ(0, oReceiver.Bind("kvcan1"));
    ASSERT_EQ(0, oSender.Bind("kvcan1"));
    bool bWriteFailed = false;
    std::thread oWriter([&] {
        for (uint32_t i = 0; i < kFrames && !bWriteFailed; ++i) {
            can_frame sFrame{};
            sFrame.can_id = i & CAN_SFF_MASK;
            sFrame.can_dlc = 4;
            std::memcpy(sFrame.data, &i, 4);
            bWriteFailed = write(oSender.Fd(), &sFrame, sizeof(sFrame)) != static_cast<ssize_t>(sizeof(sFrame));
        }
    });
    uint32_t nReceived = 0;
    for (; nReceived < kFrames; ++nReceived) {
        can_frame sFrame{};
        if (!oReceiver.Receive(sFrame)) {
            break;
        }
        uint32_t nSeq = 0;
        std::memcpy(&nSeq, sFrame.data, 4);
        if (nSeq != nReceived) {
            break;
        }
    }
    oWriter.join();
    EXPECT_FALSE(bWriteFailed);
    EXPECT_EQ(kFrames, nReceived);
}

TEST_F(CVirtualCanTest, DescriptorsAreFollowedThroughDupAndForeignCloses) {
    CRawCanSocket oSender;
    ASSERT_EQ(0, oSender.Bind("kvcan0"));
    const int nCan = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    ASSERT_GE(nCan, 0);
    sockaddr_can sAddr{};
    sAddr.can_family = AF_CAN;
    sAddr.can_ifindex = static_cast<int>(if_nametoindex("kvcan0"));
    ASSERT_EQ(0, bind(nCan, reinterpret_cast<const sockaddr*>(&sAddr), sizeof(sAddr)));

    // A duplicate reads the same socket.
    const int nDup = dup(nCan);
    ASSERT_GE(nDup, 0);
    ASSERT_TRUE(oSender.Send(0x42));
    can_frame sFrame{};
    pollfd sPoll{nDup, POLLIN, 0};
    ASSERT_EQ(1, poll(&sPoll, 1, kDeadlineMs));
    ASSERT_EQ(static_cast<ssize_t>(CAN_MTU), read(nDup, &sFrame, sizeof(sFrame)));
    EXPECT_EQ(0x42u, sFrame.can_id);
    close(nDup);

    // Closed without close(): a pipe that gets the number is a plain pipe.
    ASSERT_EQ(0, syscall(SYS_close, nCan));
    int anPipe[2] = {-1, -1};
    ASSERT_EQ(0, pipe(anPipe));
    const int nOther = anPipe[0] == nCan ? anPipe[1] : anPipe[0];
    ASSERT_TRUE(anPipe[0] == nCan || anPipe[1] == nCan) << "the pipe did not reuse the number";
    const char aText[] = "plain";
    char aRead[sizeof(aText)] = {};
    EXPECT_EQ(static_cast<ssize_t>(sizeof(aText)), write(anPipe[1], aText, sizeof(aText)));
    EXPECT_EQ(static_cast<ssize_t>(sizeof(aText)), read(anPipe[0], aRead, sizeof(aRead)));
    EXPECT_STREQ(aText, aRead);
    close(nCan);
    close(nOther);
}

void IgnoreSignal(int) {}

TEST_F(CVirtualCanTest, SignalInterruptsABlockingRead) {
    CRawCanSocket oReceiver;
    CRawCanSocket oSender;
    ASSERT_EQ(0, oReceiver.Bind("kvcan0"));
    ASSERT_EQ(0, oSender.Bind("kvcan0"));
    struct sigaction sAction {};
    struct sigaction sOld {};
    sAction.sa_handler = IgnoreSignal;
    sigemptyset(&sAction.sa_mask);
    sAction.sa_flags = 0;  // no SA_RESTART: the read must come back with EINTR
    ASSERT_EQ(0, sigaction(SIGUSR1, &sAction, &sOld));

    std::atomic<ssize_t> nResult{1};
    std::atomic<int> nErrno{0};
    std::thread oReader([&] {
        can_frame sFrame{};
        const ssize_t nRead = read(oReceiver.Fd(), &sFrame, sizeof(sFrame));
        nErrno = errno;
        nResult = nRead;
    });
    // A signal that comes before the read has started is lost; keep sending.
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (nResult.load() == 1 && std::chrono::steady_clock::now() < tDeadline) {
        pthread_kill(oReader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (nResult.load() == 1) {
        oSender.Send(0x1);  // not interrupted: free the reader before failing
    }
    oReader.join();
    sigaction(SIGUSR1, &sOld, nullptr);
    EXPECT_EQ(-1, nResult.load());
    EXPECT_EQ(EINTR, nErrno.load());
}

// A bus with three sockets on kvcan0: one that never reads, one that reads and one that writes.
class CStuckReceiverTest : public ::testing::Test {
protected:
    // Starts the hub with asOptions (skips on the kernel unless bOnKernelToo) and binds the three.
    void Start(std::vector<std::string> asOptions, bool bOnKernelToo) {
        if (m_oVcan.IsKernel() && !bOnKernelToo) {
            GTEST_SKIP() << "the kernel drops for a full receive buffer at once";
        }
        m_oVcan.SetHubOptions(std::move(asOptions));
        KED_VCAN_START_OR_SKIP(m_oVcan);
        ASSERT_TRUE(m_oVcan.UseInThisProcess()) << m_oVcan.Error();
        for (std::unique_ptr<CRawCanSocket>* ppoSocket : {&m_poStuck, &m_poReader, &m_poSender}) {
            *ppoSocket = std::make_unique<CRawCanSocket>();
            ASSERT_EQ(0, (*ppoSocket)->Bind("kvcan0"));
        }
    }
    // Far more than the stuck socket holds, written in steps of 100 that the reader takes before
    // the next: it never falls behind, so it has no reason to lose any.
    static constexpr uint32_t kFloodFrames = 20000;
    void FloodThatTheReaderKeepsUpWith() {
        constexpr uint32_t kStep = 100;
        std::atomic<uint32_t> nReceived{0};
        std::atomic<bool> bWriteFailed{false};
        std::thread oWriter([&] {
            for (uint32_t i = 0; i < kFloodFrames && !bWriteFailed.load(); ++i) {
                if (i % kStep == 0 && !kedtest::WaitUntil([&] { return nReceived.load() >= i; }, 60000)) {
                    bWriteFailed.store(true);
                    break;
                }
                can_frame sFrame{};
                sFrame.can_id = CAN_EFF_FLAG | i;
                bWriteFailed.store(write(m_poSender->Fd(), &sFrame, sizeof(sFrame)) !=
                                   static_cast<ssize_t>(sizeof(sFrame)));
            }
        });
        for (; nReceived.load() < kFloodFrames; ++nReceived) {
            can_frame sFrame{};
            if (!m_poReader->Receive(sFrame) || sFrame.can_id != (CAN_EFF_FLAG | nReceived.load())) {
                break;
            }
        }
        oWriter.join();
        EXPECT_FALSE(bWriteFailed.load());
        EXPECT_EQ(kFloodFrames, nReceived.load()) << "the reading socket lost frames or the writer was held back";
    }
    // How many frames the stuck socket holds, counted while they are the first ones, in order.
    uint32_t StuckFramesInOrder() {
        uint32_t nFrames = 0;
        can_frame sFrame{};
        while (m_poStuck->Receive(sFrame, 0) && sFrame.can_id == (CAN_EFF_FLAG | nFrames)) {
            ++nFrames;
        }
        return nFrames;
    }

    CVirtualCanHub m_oVcan{{"kvcan0"}};
    std::unique_ptr<CRawCanSocket> m_poStuck;  // never reads
    std::unique_ptr<CRawCanSocket> m_poReader;
    std::unique_ptr<CRawCanSocket> m_poSender;
};

TEST_F(CStuckReceiverTest, LosslessBusGivesUpOnAReceiverThatStopsReading) {
    Start({"-l", "-s", "1000"}, false);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    // Far more than the stuck socket's queue and buffers hold.
    constexpr uint32_t kFrames = 30000;
    bool bWriteFailed = false;
    std::thread oWriter([&] {
        for (uint32_t i = 0; i < kFrames && !bWriteFailed; ++i) {
            can_frame sFrame{};
            sFrame.can_id = CAN_EFF_FLAG | i;
            bWriteFailed = write(m_poSender->Fd(), &sFrame, sizeof(sFrame)) != static_cast<ssize_t>(sizeof(sFrame));
        }
    });
    uint32_t nReceived = 0;
    for (; nReceived < kFrames; ++nReceived) {
        can_frame sFrame{};
        if (!m_poReader->Receive(sFrame) || sFrame.can_id != (CAN_EFF_FLAG | nReceived)) {
            break;
        }
    }
    oWriter.join();
    EXPECT_FALSE(bWriteFailed);
    EXPECT_EQ(kFrames, nReceived) << "a reading socket lost frames or the bus stopped";

    // The stuck socket kept what it had queued, in order, and lost the rest.
    const uint32_t nStuckFrames = StuckFramesInOrder();
    EXPECT_GT(nStuckFrames, 0u);
    EXPECT_LT(nStuckFrames, kFrames);
}

// As on the kernel: a socket that stops reading loses what its buffer cannot take, the oldest
// stay; other sockets get every frame, and the writer is never held back. The hub is told to
// hold back for an hour, were it to hold back at all.
TEST_F(CStuckReceiverTest, StalledReceiverLosesOnlyItsOwnFrames) {
    Start({"-s", "3600000"}, true);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(FloodThatTheReaderKeepsUpWith());

    // The stuck socket kept the first frames, in order, and lost the rest.
    const uint32_t nStuckFrames = StuckFramesInOrder();
    EXPECT_GT(nStuckFrames, 0u);
    EXPECT_LT(nStuckFrames, 1000u);
}

// The frames a socket lost come to it as SO_RXQ_OVFL, the kernel's count of its drops so far, with
// each later frame (candump -d reports them so); frames it holds from before the loss carry none.
TEST_F(CStuckReceiverTest, StalledReceiverIsToldHowManyItLost) {
    Start({"-s", "3600000"}, true);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const int nOn = 1;
    ASSERT_EQ(0, setsockopt(m_poStuck->Fd(), SOL_SOCKET, SO_RXQ_OVFL, &nOn, sizeof(nOn)));
    ASSERT_NO_FATAL_FAILURE(FloodThatTheReaderKeepsUpWith());

    // Beyond its socket buffer the hub holds up to 32 frames for the socket, which it passes on
    // as the buffer empties: the reads wait for them, so that the hub has room for the marker
    // below when it comes (a full queue would drop it). The time-out is only the pause after the
    // last of them.
    constexpr unsigned int kQueueDrainMs = 500;
    uint32_t nKept = 0;
    can_frame sFrame{};
    std::vector<kedtest::SControlMessage> aoControl;
    while (m_poStuck->ReceiveWithControl(sFrame, aoControl, nullptr, kQueueDrainMs)) {
        ++nKept;
        EXPECT_TRUE(aoControl.empty()) << "frame " << nKept << " came with a drop count";
    }
    ASSERT_TRUE(m_poSender->Send(0x7FF));
    // A queued frame that came later still comes before the marker: it is one of those kept.
    for (;;) {
        ASSERT_TRUE(m_poStuck->ReceiveWithControl(sFrame, aoControl)) << "no marker after " << nKept << " frames";
        if (sFrame.can_id == 0x7FFu) {
            break;
        }
        ++nKept;
        EXPECT_TRUE(aoControl.empty()) << "frame " << nKept << " came with a drop count";
    }
    ASSERT_GT(nKept, 0u);
    ASSERT_LT(nKept, kFloodFrames);
    ASSERT_EQ(1u, aoControl.size());
    EXPECT_EQ(SOL_SOCKET, aoControl[0].m_nLevel);
    EXPECT_EQ(SO_RXQ_OVFL, aoControl[0].m_nType);
    ASSERT_EQ(sizeof(uint32_t), aoControl[0].m_anData.size());
    uint32_t nDropped = 0;
    std::memcpy(&nDropped, aoControl[0].m_anData.data(), sizeof(nDropped));
    EXPECT_EQ(kFloodFrames - nKept, nDropped);
}

// The SO_RXQ_OVFL count that came with a frame, 0 without one.
uint32_t DropCount(const std::vector<kedtest::SControlMessage>& aoControl) {
    for (const kedtest::SControlMessage& sControl : aoControl) {
        if (sControl.m_nLevel == SOL_SOCKET && sControl.m_nType == SO_RXQ_OVFL &&
            sControl.m_anData.size() == sizeof(uint32_t)) {
            uint32_t nCount = 0;
            std::memcpy(&nCount, sControl.m_anData.data(), sizeof(nCount));
            return nCount;
        }
    }
    return 0;
}

// Bursts written with sendmmsg reach the bus many frames at a time. A socket that reads only
// between them loses frames of each, and every frame it gets says how many it lost before it: its
// number in the bursts is the frames received so far plus that count, so nothing is reordered,
// lost unreported, or counted against a frame that came before the loss.
TEST_F(CStuckReceiverTest, EveryFrameCarriesTheCountLostBeforeIt) {
    Start({"-s", "3600000"}, true);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const int nOn = 1;
    ASSERT_EQ(0, setsockopt(m_poStuck->Fd(), SOL_SOCKET, SO_RXQ_OVFL, &nOn, sizeof(nOn)));
    constexpr uint32_t kBursts = 2;
    constexpr uint32_t kBurstFrames = 2000;  // several times what the socket and the hub hold for it
    constexpr unsigned int kQueueDrainMs = 500;
    uint32_t nReceived = 0;
    uint32_t nLost = 0;
    for (uint32_t nBurst = 0; nBurst < kBursts; ++nBurst) {
        const uint32_t nReceivedBefore = nReceived;
        const uint32_t nLostBefore = nLost;
        std::vector<can_frame> asFrames(kBurstFrames);
        std::vector<iovec> asIov(kBurstFrames);
        std::vector<mmsghdr> asMessages(kBurstFrames);
        for (uint32_t i = 0; i < kBurstFrames; ++i) {
            asFrames[i] = can_frame{};
            asFrames[i].can_id = CAN_EFF_FLAG | (nBurst * kBurstFrames + i);
            asIov[i] = iovec{&asFrames[i], sizeof(can_frame)};
            asMessages[i] = mmsghdr{};
            asMessages[i].msg_hdr.msg_iov = &asIov[i];
            asMessages[i].msg_hdr.msg_iovlen = 1;
        }
        for (uint32_t nSent = 0; nSent < kBurstFrames;) {
            const int nRc = sendmmsg(m_poSender->Fd(), &asMessages[nSent], kBurstFrames - nSent, 0);
            ASSERT_GT(nRc, 0) << std::strerror(errno);
            nSent += static_cast<uint32_t>(nRc);
        }
        // What the socket holds, then what the hub had queued for it, then a marker, which finds
        // room: the socket has been read empty.
        can_frame sFrame{};
        std::vector<kedtest::SControlMessage> aoControl;
        bool bMarker = false;
        for (unsigned int nWaitMs = kQueueDrainMs; !bMarker;) {
            if (!m_poStuck->ReceiveWithControl(sFrame, aoControl, nullptr, nWaitMs)) {
                ASSERT_EQ(kQueueDrainMs, nWaitMs) << "no marker after burst " << nBurst;
                ASSERT_TRUE(m_poSender->Send(0x7FF));
                nWaitMs = CRawCanSocket::kDeadlineMs;
                continue;
            }
            const uint32_t nCount = DropCount(aoControl);
            ASSERT_GE(nCount, nLost) << "the count went back";
            nLost = nCount;
            if (sFrame.can_id == 0x7FFu) {
                bMarker = true;
                continue;
            }
            ASSERT_EQ(CAN_EFF_FLAG | (nReceived + nLost), sFrame.can_id)
                << "frame " << nReceived << " after " << nLost << " lost";
            ++nReceived;
        }
        EXPECT_EQ((nBurst + 1) * kBurstFrames, nReceived + nLost);
        EXPECT_GT(nLost, nLostBefore) << "burst " << nBurst << " lost nothing";
        EXPECT_GT(nReceived, nReceivedBefore) << "burst " << nBurst << " kept nothing";
    }
}

}  // namespace
