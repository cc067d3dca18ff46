#include "bridge/socket_can.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// The call that writes a batch; a test build names a scripted one in its place (partial sends and
// refusals on demand, tests/bridge/SocketCanBatchTest.cpp).
#ifdef KED_SOCKETCAN_SENDMMSG
int KED_SOCKETCAN_SENDMMSG(int nFd, mmsghdr* psMessages, unsigned int nCount, int nFlags);
#else
#define KED_SOCKETCAN_SENDMMSG ::sendmmsg
#endif

namespace {

constexpr int kDefaultFamily = 29;   // PF_CAN
constexpr int kDefaultType = 3;      // SOCK_RAW
constexpr int kDefaultProtocol = 1;  // CAN_RAW
constexpr size_t kNameChars = 16;
constexpr uint32_t kErrorClassesAll = 0x1FFFFFFF;

// init and fd change only in can_init/can_exit on the main thread, but the
// reading thread reads them in can_transmit: atomics keep that race-free.
std::atomic<int> init{0};
char ifname[kNameChars] = {};
int family = kDefaultFamily;
int type = kDefaultType;
int protocol = kDefaultProtocol;
std::atomic<int> fd{-1};
// Whether the next can_receive tries the socket before waiting (see ReadFrame).
std::atomic<bool> rx_busy{false};
// Receive time of the last frame read from the socket (error frames included), in microseconds
// since 1970; 0 before the first one and for a frame that came without a time stamp. Written by
// can_receive, read by can_transmit on the other thread: one atomic word, no lock.
std::atomic<int64_t> last_rx_stamp_us{0};
// Receive (main thread) and transmit (reading thread) set and clear their own
// bits at the same time; read-modify-write of the whole byte keeps both.
std::atomic<uint8_t> can_state{SOCKETCAN_STATE_STOPPED};

void SetBits(uint8_t nBits) { can_state.fetch_or(nBits); }

void ClearBits(uint8_t nBits) { can_state.fetch_and(static_cast<uint8_t>(~nBits)); }

bool Stopped() { return (can_state.load() & SOCKETCAN_STATE_STOPPED) != 0; }

// Closes a half-opened socket without losing the errno of the failed call.
int FailInit(int nFd) {
    const int nSaved = errno;
    close(nFd);
    errno = nSaved;
    return SOCKETCAN_ERR_SYSTEM;
}

constexpr int64_t kMicrosPerSecond = 1000000;

int64_t ToMicros(const timeval& sStamp) {
    return static_cast<int64_t>(sStamp.tv_sec) * kMicrosPerSecond + static_cast<int64_t>(sStamp.tv_usec);
}

timeval FromMicros(int64_t nMicros) {
    timeval sStamp{};
    sStamp.tv_sec = static_cast<time_t>(nMicros / kMicrosPerSecond);
    sStamp.tv_usec = static_cast<suseconds_t>(nMicros % kMicrosPerSecond);
    return sStamp;
}

// The kernel frame of a record whose dlc is at most 8, zero beyond the data as can_transmit writes it.
void ToKernelFrame(const _can_msg_t& sMsg, can_frame& sFrame) {
    std::memset(&sFrame, 0, sizeof(sFrame));
    sFrame.can_id = sMsg.id | (sMsg.ext != 0 ? CAN_EFF_FLAG : 0u) | (sMsg.rtr != 0 ? CAN_RTR_FLAG : 0u);
    sFrame.can_dlc = sMsg.dlc;
    std::memcpy(sFrame.data, sMsg.data, sMsg.dlc);
}

// The refusals that reading and writing share, in the order the callers report them: 0 or the code.
int CheckReady(const _can_msg_t* msg) {
    if (init.load() == 0) {
        return SOCKETCAN_ERR_USR_NOT_INIT;
    }
    if (Stopped()) {
        return SOCKETCAN_ERR_NOT_STARTED;
    }
    if (msg == nullptr) {
        return SOCKETCAN_ERR_USR_NULL_POINTER;
    }
    return 0;
}

// One frame and, as ancillary data, its receive time (SO_TIMESTAMP, switched on in can_init):
// one system call where read() and SIOCGSTAMP took two. The time stamp is 0 when none came with
// the frame. Returns what recvmsg returns.
ssize_t ReceiveStamped(int nFd, can_frame& sFrame, int nFlags, timeval& sStamp) {
    iovec sData{&sFrame, sizeof(sFrame)};
    alignas(cmsghdr) unsigned char acControl[CMSG_SPACE(sizeof(timeval))];
    msghdr sHeader{};
    sHeader.msg_iov = &sData;
    sHeader.msg_iovlen = 1;
    sHeader.msg_control = acControl;
    sHeader.msg_controllen = sizeof(acControl);
    const ssize_t nRead = recvmsg(nFd, &sHeader, nFlags);
    sStamp = timeval{};
    if (nRead <= 0) {
        return nRead;
    }
    for (cmsghdr* pControl = CMSG_FIRSTHDR(&sHeader); pControl != nullptr; pControl = CMSG_NXTHDR(&sHeader, pControl)) {
        if (pControl->cmsg_level == SOL_SOCKET && pControl->cmsg_type == SCM_TIMESTAMP &&
            pControl->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
            std::memcpy(&sStamp, CMSG_DATA(pControl), sizeof(sStamp));
        }
    }
    return nRead;
}

// A wait that returns within this time found the socket readable already: the link is busy.
constexpr long kAtOnceUs = 10;

long MonotonicUs() {
    timespec sNow{};
    clock_gettime(CLOCK_MONOTONIC, &sNow);
    return static_cast<long>(sNow.tv_sec) * 1000000L + sNow.tv_nsec / 1000L;
}

// Waits at most 1 second for the socket to become readable; bAtOnce tells whether it was
// readable without waiting. select() can only watch descriptors below FD_SETSIZE; a process
// with many open files can get a socket above that, where FD_SET would write past the set.
// Such a socket is watched with poll(), with the same 1-second limit.
bool WaitReadable(int nFd, bool& bAtOnce) {
    if (nFd >= FD_SETSIZE) {
        pollfd sPoll{nFd, POLLIN, 0};
        const long nStartUs = MonotonicUs();
        const bool bReady = poll(&sPoll, 1, 1000) == 1 && (sPoll.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        bAtOnce = MonotonicUs() - nStartUs < kAtOnceUs;
        return bReady;
    }
    fd_set sRead;
    FD_ZERO(&sRead);
    FD_SET(nFd, &sRead);
    timeval sTimeout{1, 0};
    const int nReady = select(nFd + 1, &sRead, nullptr, nullptr, &sTimeout);
    // Linux's select() leaves the time not slept in the time-out.
    bAtOnce =
        static_cast<long>(sTimeout.tv_sec) * 1000000L + static_cast<long>(sTimeout.tv_usec) > 1000000L - kAtOnceUs;
    return nReady > 0 && FD_ISSET(nFd, &sRead);
}

// On a busy link the next frame is usually queued by the time the caller comes back, and a
// non-blocking read takes it at once: one system call instead of the wait and the read. On a
// quiet link that attempt would only add a call per frame, so it is made only while the link
// is busy: after a frame that such a read found, or one that the wait found without waiting.
// Whatever path is taken, the caller sees the same thing: one frame, or after at most the
// 1-second wait nothing. Returns 1 with a whole frame and its time stamp, 0 when nothing came
// within the wait (nothing read), -1 when the read failed or was short.
int ReadFrame(int nFd, can_frame& sFrame, timeval& sStamp) {
    if (rx_busy.load(std::memory_order_relaxed)) {
        const ssize_t nRead = ReceiveStamped(nFd, sFrame, MSG_DONTWAIT, sStamp);
        if (nRead == static_cast<ssize_t>(sizeof(sFrame))) {
            return 1;
        }
        rx_busy.store(false, std::memory_order_relaxed);
        if (nRead >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return -1;
        }
    }
    bool bAtOnce = false;
    if (!WaitReadable(nFd, bAtOnce)) {
        return 0;
    }
    rx_busy.store(bAtOnce, std::memory_order_relaxed);
    return ReceiveStamped(nFd, sFrame, 0, sStamp) == static_cast<ssize_t>(sizeof(sFrame)) ? 1 : -1;
}

struct SCodeText {
    int m_nCode;
    const char* m_sText;
};

// The texts are the adapter's interface as its users' logs know them, "assignement" included: do
// not correct them.
constexpr SCodeText kCodeTexts[] = {
    {-99, "SocketCAN: USR - other errors"},
    {-98, "SocketCAN: USR - not supported"},
    {-96, "SocketCAN: USR - already initialized"},
    {-95, "SocketCAN: USR - not initialized"},
    {-94, "SocketCAN: USR - null-pointer assignement"},
    {-93, "SocketCAN: USR - illegal parameter"},
    {-91, "SocketCAN: USR - illegal baudrate"},
    {-50, "SocketCAN: USR - time-out"},
    {-30, "SocketCAN: USR - receiver empty"},
    {-20, "SocketCAN: USR - transmitter busy"},
    {-16, "SocketCAN: LEC - checksum error"},
    {-15, "SocketCAN: LEC - dominant bit error"},
    {-14, "SocketCAN: LEC - recessive bit error"},
    {-13, "SocketCAN: LEC - acknowledge error"},
    {-12, "SocketCAN: LEC - form error"},
    {-11, "SocketCAN: LEC - stuff error"},
    {-10, "SocketCAN: CAN - message lost"},
    {-9, "SocketCAN: CAN - not started"},
    {-8, "SocketCAN: CAN - already started"},
    {-3, "SocketCAN: CAN - bus error"},
    {-2, "SocketCAN: CAN - error warning status"},
    {-1, "SocketCAN: CAN - busoff status"},
};

}  // namespace

int can_init(int channel, const _can_param_t* params) {
    if (init.load() != 0) {
        return SOCKETCAN_ERR_USR_ALREADY_INIT;
    }
    if (channel != -1) {
        return SOCKETCAN_ERR_USR_PARAMETER;
    }
    if (params == nullptr || params->name == nullptr) {
        return SOCKETCAN_ERR_USR_NULL_POINTER;
    }
    // Up to 16 characters, unterminated when there are 16, as in an ifreq.
    const size_t nNameChars = ::strnlen(params->name, kNameChars);
    std::memset(ifname, 0, sizeof(ifname));
    std::memcpy(ifname, params->name, nNameChars);
    family = params->family;
    type = params->type;
    protocol = params->protocol;

    const int nFd = socket(family, type, protocol);
    if (nFd < 0) {
        return SOCKETCAN_ERR_SYSTEM;
    }
    ifreq sIfr{};
    std::memcpy(sIfr.ifr_name, ifname, sizeof(sIfr.ifr_name));
    // The kernel cuts an unterminated 16-character name to 15 characters,
    // which could name another interface; such a name names none.
    if (nNameChars >= kNameChars) {
        errno = ENODEV;
        return FailInit(nFd);
    }
    if (ioctl(nFd, SIOCGIFINDEX, &sIfr) != 0) {
        return FailInit(nFd);
    }
    sockaddr_can sAddr;
    std::memset(&sAddr, 0, sizeof(sAddr));
    sAddr.can_family = static_cast<sa_family_t>(family);
    sAddr.can_ifindex = sIfr.ifr_ifindex;
    if (bind(nFd, reinterpret_cast<const sockaddr*>(&sAddr), sizeof(sAddr)) != 0) {
        return FailInit(nFd);
    }
    const uint32_t nErrMask = kErrorClassesAll;
    if (setsockopt(nFd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &nErrMask, sizeof(nErrMask)) != 0) {
        const int nSaved = errno;
        std::puts("Error setsockopt: CAN_RAW_ERR_FILTER");
        errno = nSaved;
        return FailInit(nFd);
    }
    // Every frame then brings its receive time with it (see ReceiveStamped). A socket that
    // refused would only deliver frames without one, whose time stamps read 0, as a failing
    // SIOCGSTAMP would: no reason to refuse the interface.
    const int nOn = 1;
    static_cast<void>(setsockopt(nFd, SOL_SOCKET, SO_TIMESTAMP, &nOn, sizeof(nOn)));
    fd.store(nFd);
    rx_busy.store(false);
    last_rx_stamp_us.store(0);
    can_state.store(SOCKETCAN_STATE_STOPPED);
    init.store(1);
    return 0;
}

int can_exit() {
    if (init.load() != 0) {
        close(fd.exchange(-1));
    }
    SetBits(SOCKETCAN_STATE_STOPPED);
    std::memset(ifname, 0, sizeof(ifname));
    family = kDefaultFamily;
    type = kDefaultType;
    protocol = kDefaultProtocol;
    last_rx_stamp_us.store(0);
    init.store(0);
    return 0;
}

int can_start(int bitrate) {
    if (init.load() == 0) {
        return SOCKETCAN_ERR_USR_NOT_INIT;
    }
    if (!Stopped()) {
        return SOCKETCAN_ERR_ALREADY_STARTED;
    }
    if (bitrate != -1) {
        return SOCKETCAN_ERR_USR_BAUDRATE;
    }
    can_state.store(0);
    return 0;
}

int can_transmit(_can_msg_t* msg) {
    const int nRefused = CheckReady(msg);
    if (nRefused != 0) {
        return nRefused;
    }
    if (msg->dlc > CAN_MAX_DLEN) {
        return SOCKETCAN_ERR_USR_PARAMETER;
    }
    can_frame sFrame;
    ToKernelFrame(*msg, sFrame);
    if (write(fd.load(), &sFrame, sizeof(sFrame)) != static_cast<ssize_t>(sizeof(sFrame))) {
        SetBits(SOCKETCAN_STATE_TX_ERROR);
        return SOCKETCAN_ERR_USR_TX_BUSY;
    }
    // The last frame's receive time, as SIOCGSTAMP gave it after a write, without asking the socket.
    msg->timestamp = FromMicros(last_rx_stamp_us.load(std::memory_order_relaxed));
    ClearBits(SOCKETCAN_STATE_TX_ERROR);
    return 0;
}

namespace {

// Frames per sendmmsg; the kernel takes up to 1024 (UIO_MAXIOV), this bounds the stack.
constexpr int kBatchFrames = 64;

// One sendmmsg batch: the frames that passed the record checks, with where each came from.
struct SBatch {
    can_frame m_asFrames[kBatchFrames];
    iovec m_asData[kBatchFrames];
    mmsghdr m_asHeaders[kBatchFrames];
    int m_anIndex[kBatchFrames];  // into the caller's records
    int m_nCount = 0;
};

// Sends the batch in order. A partial send goes on with the rest; a call that sends nothing has
// been refused its first frame, which is lost as a refused write would be (-20), and the rest go
// on. So every frame gets its outcome and the loop ends. Returns the frames written;
// bLastFailed tells how the last frame came off.
int SendBatch(const int nFd, SBatch& sBatch, _can_msg_t* msgs, int* results, const timeval& sStamp, bool& bLastFailed) {
    int nWritten = 0;
    int nNext = 0;
    while (nNext < sBatch.m_nCount) {
        const int nSent = KED_SOCKETCAN_SENDMMSG(nFd, sBatch.m_asHeaders + nNext,
                                                 static_cast<unsigned int>(sBatch.m_nCount - nNext), 0);
        const int nTaken = nSent > 0 ? nSent : 1;
        for (int i = nNext; i < nNext + nTaken; ++i) {
            const int nRecord = sBatch.m_anIndex[i];
            bLastFailed = nSent <= 0 || sBatch.m_asHeaders[i].msg_len != sizeof(can_frame);
            if (bLastFailed) {
                results[nRecord] = SOCKETCAN_ERR_USR_TX_BUSY;
            } else {
                results[nRecord] = 0;
                msgs[nRecord].timestamp = sStamp;
                ++nWritten;
            }
        }
        nNext += nTaken;
    }
    sBatch.m_nCount = 0;
    return nWritten;
}

}  // namespace

int can_transmit_batch(_can_msg_t* msgs, int count, int* results) {
    if (results == nullptr) {
        return SOCKETCAN_ERR_USR_NULL_POINTER;
    }
    const int nRefused = CheckReady(msgs);
    if (nRefused != 0) {
        for (int i = 0; i < count; ++i) {
            results[i] = nRefused;
        }
        return 0;
    }
    const int nFd = fd.load();
    // One time conversion for the whole batch: every frame gets the same stamp (see can_transmit).
    const timeval sStamp = FromMicros(last_rx_stamp_us.load(std::memory_order_relaxed));
    SBatch sBatch;
    int nWritten = 0;
    bool bSent = false;
    bool bLastFailed = false;
    for (int i = 0; i < count; ++i) {
        if (msgs[i].dlc > CAN_MAX_DLEN) {
            results[i] = SOCKETCAN_ERR_USR_PARAMETER;
            continue;
        }
        const int n = sBatch.m_nCount++;
        ToKernelFrame(msgs[i], sBatch.m_asFrames[n]);
        sBatch.m_asData[n] = iovec{&sBatch.m_asFrames[n], sizeof(can_frame)};
        std::memset(&sBatch.m_asHeaders[n], 0, sizeof(mmsghdr));
        sBatch.m_asHeaders[n].msg_hdr.msg_iov = &sBatch.m_asData[n];
        sBatch.m_asHeaders[n].msg_hdr.msg_iovlen = 1;
        sBatch.m_anIndex[n] = i;
        if (sBatch.m_nCount == kBatchFrames) {
            nWritten += SendBatch(nFd, sBatch, msgs, results, sStamp, bLastFailed);
            bSent = true;
        }
    }
    if (sBatch.m_nCount > 0) {
        nWritten += SendBatch(nFd, sBatch, msgs, results, sStamp, bLastFailed);
        bSent = true;
    }
    if (bSent) {
        if (bLastFailed) {
            SetBits(SOCKETCAN_STATE_TX_ERROR);
        } else {
            ClearBits(SOCKETCAN_STATE_TX_ERROR);
        }
    }
    return nWritten;
}

int can_receive(_can_msg_t* msg) {
    const int nRefused = CheckReady(msg);
    if (nRefused != 0) {
        return nRefused;
    }
    can_frame sFrame;
    std::memset(&sFrame, 0, sizeof(sFrame));
    timeval sStamp{};
    const int nRead = ReadFrame(fd.load(), sFrame, sStamp);
    if (nRead == 0) {
        SetBits(SOCKETCAN_STATE_RX_EMPTY);
        return SOCKETCAN_ERR_USR_RX_EMPTY;
    }
    if (nRead < 0) {
        SetBits(SOCKETCAN_STATE_RX_ERROR);
        return SOCKETCAN_ERR_MSG_LOST;
    }
    last_rx_stamp_us.store(ToMicros(sStamp), std::memory_order_relaxed);
    // An error frame cannot be told from a time-out by the caller, by design.
    if ((sFrame.can_id & CAN_ERR_FLAG) != 0) {
        SetBits(SOCKETCAN_STATE_RX_EMPTY);
        return SOCKETCAN_ERR_USR_RX_EMPTY;
    }
    msg->id = sFrame.can_id & CAN_EFF_MASK;
    msg->rtr = (sFrame.can_id & CAN_RTR_FLAG) != 0 ? 1 : 0;
    msg->ext = (sFrame.can_id & CAN_EFF_FLAG) != 0 ? 1 : 0;
    // A classic raw socket never reports more than 8 bytes; the bound keeps a
    // stray length from running past the record either way.
    msg->dlc = sFrame.can_dlc <= CAN_MAX_DLEN ? sFrame.can_dlc : static_cast<uint8_t>(CAN_MAX_DLEN);
    std::memcpy(msg->data, sFrame.data, msg->dlc);
    msg->timestamp = sStamp;
    ClearBits(SOCKETCAN_STATE_RX_EMPTY | SOCKETCAN_STATE_RX_ERROR);
    return 0;
}

const char* can_error_text(int code) {
    for (const SCodeText& sEntry : kCodeTexts) {
        if (sEntry.m_nCode == code) {
            return sEntry.m_sText;
        }
    }
    return nullptr;
}

void can_error(int code) {
    const char* const sText = can_error_text(code);
    if (sText != nullptr) {
        std::puts(sText);
    }
}

uint8_t can_get_state() { return can_state.load(); }
