// kedlink-vcan: the hub of the userspace virtual CAN.
//
// It stands in for the kernel's CAN core on machines without SocketCAN: every
// raw CAN socket of a program running with libkedvcan.so preloaded is one
// connection to this hub, and the hub passes each frame to every other
// connection bound to the same interface (or to "any"), applying each
// receiver's filters, error mask and loopback options the way the kernel's
// raw CAN sockets do.
//
// By default a receiver that does not keep up loses frames, as on the kernel:
// its connection's socket buffer (about what the kernel's default receive
// buffer holds) and a short queue in the hub take what it has not read yet,
// and what arrives beyond that is dropped for it alone and counted. Senders are
// never held back by a receiver, so a stuck program (a candump writing into a
// full pipe) cannot stall the bus or the programs that write to it.
//
// With -l (lossless) nothing is dropped while receivers keep reading: each
// connection has a long queue, and while any queue is full the hub stops
// reading from all senders, so their writes block in the kernel's socket
// buffers (back-pressure up to the writing program). Only a receiver that has
// not read anything for a while (10 s, option -s) while its queue is full is
// given up on; frames for it alone are then dropped and counted. Benchmarks and
// tests that count every frame of a burst use this mode.
//
// Single-threaded: one poll() loop over the listening socket, a signalfd and
// the clients. A wake-up takes what each readable client has sent with one
// recvmmsg and hands each receiver what it got in that pass with one sendmmsg:
// the bus then costs two calls per batch instead of two per frame, which keeps
// the hub from being the ceiling of the programs measured on it. Records are
// still handled one by one and in order, so every rule above applies per frame.

#include "tools/vcan/kedvcan_proto.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

// Frames a receiver may have waiting in the hub beyond its socket buffer: lossless
// (-l), where a full queue holds the bus back, and by default, where a full
// queue drops. A connection's socket buffer takes some 280 frames of the hub's
// records (each is charged about 770 bytes against the default 212,992), much
// as the kernel's default receive buffer takes its CAN frames; the short queue
// only spans the hub's own batches.
constexpr size_t kLosslessQueueFrames = 4096;
constexpr size_t kDroppingQueueFrames = 32;
constexpr unsigned int kDefaultStallMs = 10000;
// Records read from one client per wake-up, and records passed to one receiver per sendmmsg.
constexpr size_t kMaxRecordsPerBatch = 64;
constexpr size_t kMaxRecordBytes = sizeof(ked_vcan_tx_hdr) + 2 * sizeof(uint32_t) + sizeof(ked_vcan_options) +
                                   KED_VCAN_MAX_FILTERS * sizeof(can_filter);

using Clock = std::chrono::steady_clock;

struct SClient {
    int m_nFd = -1;
    unsigned long m_nId = 0;
    bool m_bConfigured = false;  // has sent its options: until then it receives nothing
    int32_t m_nIfIndex = 0;      // 0: any interface
    ked_vcan_options m_sOptions{1, 0, 0, 0, 1};
    std::vector<can_filter> m_asFilters{can_filter{0, 0}};
    std::deque<ked_vcan_rx> m_asQueue;
    Clock::time_point m_tLastProgress{};
    bool m_bStalled = false;       // frames for it are dropped (until it has read its queue empty)
    bool m_bHoldsFrame = false;    // a frame waits unread while the bus is held back
    bool m_bSentGarbage = false;   // sent a malformed record: what follows is handled up to the next one
    bool m_bDoneReading = false;   // sent a second malformed record: nothing more is read from it
    unsigned long m_nDropped = 0;  // since it last read its queue empty
    unsigned long m_nDroppedTotal = 0;

    ~SClient() {
        if (m_nFd >= 0) {
            close(m_nFd);
        }
    }
};

struct SHub {
    std::string m_sDir;
    std::vector<std::string> m_asNames;
    int m_nListenFd = -1;
    int m_nSignalFd = -1;
    bool m_bVerbose = false;
    bool m_bLossless = false;
    std::chrono::milliseconds m_tStallAfter{kDefaultStallMs};
    unsigned long m_nNextClientId = 1;
    std::vector<std::unique_ptr<SClient>> m_aoClients;

    // When the hub took the records of the batch in hand: the frames' time stamp, and the
    // lossless mode's measure of a receiver's progress.
    timeval m_sTaken{};
    Clock::time_point m_tTaken{};
    // One batch of received records (kMaxRecordsPerBatch slots of kMaxRecordBytes), and the
    // messages of one sendmmsg to a receiver; allocated once.
    std::vector<unsigned char> m_aoRecords = std::vector<unsigned char>(kMaxRecordsPerBatch * kMaxRecordBytes);
    std::vector<iovec> m_asReceiveIov = std::vector<iovec>(kMaxRecordsPerBatch);
    std::vector<mmsghdr> m_asReceive = std::vector<mmsghdr>(kMaxRecordsPerBatch);
    std::vector<iovec> m_asSendIov = std::vector<iovec>(kMaxRecordsPerBatch);
    std::vector<mmsghdr> m_asSend = std::vector<mmsghdr>(kMaxRecordsPerBatch);
};

void Usage(const char* sProgram) {
    std::printf(
        "Usage: %s [-d DIR] [-l] [-s MS] [-v] IFNAME...\n"
        "Serves a userspace virtual CAN bus for each IFNAME (for example can0 gw0).\n"
        "Programs join it when run with LD_PRELOAD=.../libkedvcan.so and %s=DIR.\n"
        "As on the kernel, a receiver that does not keep up loses frames (counted on\n"
        "stderr); senders are never held back.\n"
        "  -d DIR  socket directory (default: $%s, else $XDG_RUNTIME_DIR/kedlink-vcan,\n"
        "          else /tmp/kedlink-vcan-UID)\n"
        "  -l      lossless: hold all senders back while a receiver's queue is full\n"
        "  -s MS   with -l, give up on a receiver that has not read for MS milliseconds\n"
        "          while its queue is full (default %u); its frames are then dropped\n"
        "  -v      log connections and stalls on stderr\n",
        sProgram, KED_VCAN_DIR_ENV, KED_VCAN_DIR_ENV, kDefaultStallMs);
}

std::string DefaultDir() {
    const char* sEnv = std::getenv(KED_VCAN_DIR_ENV);
    if (sEnv != nullptr && sEnv[0] != '\0') {
        return sEnv;
    }
    const char* sRuntime = std::getenv("XDG_RUNTIME_DIR");
    if (sRuntime != nullptr && sRuntime[0] != '\0') {
        return std::string(sRuntime) + "/kedlink-vcan";
    }
    return "/tmp/kedlink-vcan-" + std::to_string(getuid());
}

bool ValidName(const std::string& sName) {
    if (sName.empty() || sName.size() >= IFNAMSIZ || sName == "." || sName == ".." || sName == "any") {
        return false;
    }
    for (const char c : sName) {
        if (c == '/' || c == ':' || c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

bool FillAddress(const std::string& sPath, sockaddr_un& sAddr) {
    std::memset(&sAddr, 0, sizeof(sAddr));
    sAddr.sun_family = AF_UNIX;
    if (sPath.size() >= sizeof(sAddr.sun_path)) {
        return false;
    }
    std::memcpy(sAddr.sun_path, sPath.c_str(), sPath.size() + 1);
    return true;
}

// A live hub answers connect(); a stale socket file from a killed hub does not.
bool AnotherHubServes(const sockaddr_un& sAddr) {
    const int nFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (nFd < 0) {
        return false;
    }
    const bool bLive = connect(nFd, reinterpret_cast<const sockaddr*>(&sAddr), sizeof(sAddr)) == 0;
    close(nFd);
    return bLive;
}

bool WriteInterfacesFile(const SHub& oHub) {
    const std::string sFinal = oHub.m_sDir + "/" + KED_VCAN_INTERFACES_FILE;
    const std::string sTemp = sFinal + ".tmp";
    FILE* pFile = std::fopen(sTemp.c_str(), "w");
    if (pFile == nullptr) {
        return false;
    }
    for (const std::string& sName : oHub.m_asNames) {
        std::fprintf(pFile, "%s\n", sName.c_str());
    }
    if (std::fclose(pFile) != 0) {
        return false;
    }
    return std::rename(sTemp.c_str(), sFinal.c_str()) == 0;
}

bool ValidIfIndex(const SHub& oHub, int32_t nIfIndex) {
    return nIfIndex > KED_VCAN_IFINDEX_BASE &&
           nIfIndex <= KED_VCAN_IFINDEX_BASE + static_cast<int32_t>(oHub.m_asNames.size());
}

// The kernel's raw socket rules: error frames pass only the error mask; other
// frames pass when any filter matches (all of them with CAN_RAW_JOIN_FILTERS).
bool Wants(const SClient& oClient, canid_t nId) {
    if ((nId & CAN_ERR_FLAG) != 0) {
        return (oClient.m_sOptions.err_mask & (nId & CAN_ERR_MASK)) != 0;
    }
    size_t nMatches = 0;
    for (const can_filter& sFilter : oClient.m_asFilters) {
        const canid_t nMask = sFilter.can_mask;
        bool bMatch;
        if ((sFilter.can_id & CAN_INV_FILTER) != 0) {
            bMatch = (nId & nMask) != (sFilter.can_id & ~CAN_INV_FILTER & nMask);
        } else {
            bMatch = (nId & nMask) == (sFilter.can_id & nMask);
        }
        if (bMatch) {
            ++nMatches;
        }
    }
    if (oClient.m_sOptions.join_filters != 0 && oClient.m_asFilters.size() > 1) {
        return nMatches == oClient.m_asFilters.size();
    }
    return nMatches > 0;
}

const char* IfName(const SHub& oHub, int32_t nIfIndex) {
    if (nIfIndex == 0) {
        return "any";
    }
    if (!ValidIfIndex(oHub, nIfIndex)) {
        return "?";
    }
    return oHub.m_asNames[static_cast<size_t>(nIfIndex - KED_VCAN_IFINDEX_BASE - 1)].c_str();
}

// What neither the receiver's socket nor the short queue can take is dropped for it, newest
// first (the socket took the oldest), as the kernel drops for a full receive buffer; the first
// loss of each stretch is reported.
void DropBeyondQueue(const SHub& oHub, SClient& oClient) {
    if (oClient.m_asQueue.size() <= kDroppingQueueFrames) {
        return;
    }
    const size_t nDropped = oClient.m_asQueue.size() - kDroppingQueueFrames;
    oClient.m_asQueue.resize(kDroppingQueueFrames);
    if (!oClient.m_bStalled) {
        oClient.m_bStalled = true;
        std::fprintf(stderr, "kedlink-vcan: client %lu on %s does not keep up; dropping its frames\n", oClient.m_nId,
                     IfName(oHub, oClient.m_nIfIndex));
    }
    oClient.m_nDropped += nDropped;
    oClient.m_nDroppedTotal += nDropped;
}

// Sends what the socket takes now, oldest first; the rest waits for the next pass (POLLOUT).
// By default what is still left beyond the short queue is then dropped. Returns false when the
// client has gone.
bool Flush(SHub& oHub, SClient& oClient) {
    while (!oClient.m_asQueue.empty()) {
        const size_t nCount = std::min(oClient.m_asQueue.size(), kMaxRecordsPerBatch);
        for (size_t i = 0; i < nCount; ++i) {
            oHub.m_asSendIov[i] = iovec{&oClient.m_asQueue[i], sizeof(ked_vcan_rx)};
            oHub.m_asSend[i] = mmsghdr{};
            oHub.m_asSend[i].msg_hdr.msg_iov = &oHub.m_asSendIov[i];
            oHub.m_asSend[i].msg_hdr.msg_iovlen = 1;
        }
        const int nSent = sendmmsg(oClient.m_nFd, oHub.m_asSend.data(), static_cast<unsigned int>(nCount),
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
        if (nSent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
            break;
        }
        oClient.m_asQueue.erase(oClient.m_asQueue.begin(), oClient.m_asQueue.begin() + nSent);
        oClient.m_tLastProgress = Clock::now();
        if (static_cast<size_t>(nSent) < nCount) {
            break;  // the socket is full: a later call would only say so
        }
    }
    if (!oHub.m_bLossless) {
        DropBeyondQueue(oHub, oClient);
    }
    if (oClient.m_asQueue.empty() && oClient.m_bStalled) {
        oClient.m_bStalled = false;
        if (oHub.m_bVerbose || oClient.m_nDropped > 0) {
            std::fprintf(stderr,
                         "kedlink-vcan: client %lu on %s reads again; %lu frames dropped while it did not "
                         "(%lu in all)\n",
                         oClient.m_nId, IfName(oHub, oClient.m_nIfIndex), oClient.m_nDropped, oClient.m_nDroppedTotal);
        }
        oClient.m_nDropped = 0;
    }
    return true;
}

// Queues the frame for every receiver that takes it; Flush sends the queues at the end of the pass.
// Each frame carries the receiver's drop count so far, which its program reads as SO_RXQ_OVFL.
void Deliver(SHub& oHub, const SClient* poSender, bool bInjected, int32_t nIfIndex, const can_frame& sFrame) {
    ked_vcan_rx sRecord{};
    sRecord.frame = sFrame;
    sRecord.tv_sec = oHub.m_sTaken.tv_sec;
    sRecord.tv_usec = oHub.m_sTaken.tv_usec;
    sRecord.ifindex = nIfIndex;

    for (const std::unique_ptr<SClient>& poClient : oHub.m_aoClients) {
        SClient& oClient = *poClient;
        if (!oClient.m_bConfigured || (oClient.m_nIfIndex != 0 && oClient.m_nIfIndex != nIfIndex)) {
            continue;
        }
        uint32_t nFlags = 0;
        if (!bInjected) {
            // With loopback off a frame reaches no other socket on the host, and
            // only the loopback makes a socket see its own frames.
            if (poSender->m_sOptions.loopback == 0) {
                continue;
            }
            nFlags = KED_VCAN_RX_LOCAL;
            if (&oClient == poSender) {
                if (oClient.m_sOptions.recv_own == 0) {
                    continue;
                }
                nFlags |= KED_VCAN_RX_OWN;
            }
        }
        if (!Wants(oClient, sFrame.can_id)) {
            continue;
        }
        sRecord.flags = nFlags;
        if (oHub.m_bLossless && oClient.m_bStalled) {
            ++oClient.m_nDropped;
            ++oClient.m_nDroppedTotal;
            continue;
        }
        if (oClient.m_asQueue.empty()) {
            oClient.m_tLastProgress = oHub.m_tTaken;
        }
        sRecord.dropped = static_cast<uint32_t>(oClient.m_nDroppedTotal);
        oClient.m_asQueue.push_back(sRecord);
    }
}

bool ApplyOptions(const SHub& oHub, SClient& oClient, int32_t nIfIndex, const unsigned char* pData, size_t nBytes) {
    ked_vcan_options sOptions{};
    if (nBytes < sizeof(sOptions)) {
        return false;
    }
    std::memcpy(&sOptions, pData, sizeof(sOptions));
    if (sOptions.nfilters > KED_VCAN_MAX_FILTERS ||
        nBytes != sizeof(sOptions) + sOptions.nfilters * sizeof(can_filter) ||
        (nIfIndex != 0 && !ValidIfIndex(oHub, nIfIndex))) {
        return false;
    }
    oClient.m_asFilters.resize(sOptions.nfilters);
    if (sOptions.nfilters > 0) {
        std::memcpy(oClient.m_asFilters.data(), pData + sizeof(sOptions), sOptions.nfilters * sizeof(can_filter));
    }
    oClient.m_sOptions = sOptions;
    oClient.m_nIfIndex = nIfIndex;
    if (oHub.m_bVerbose && !oClient.m_bConfigured) {
        std::fprintf(stderr, "kedlink-vcan: client %lu bound to %s\n", oClient.m_nId, IfName(oHub, oClient.m_nIfIndex));
    }
    oClient.m_bConfigured = true;
    return true;
}

// A frame the client writes (or injects) on its interface or the one the header names.
bool HandleFrame(SHub& oHub, SClient& oClient, const ked_vcan_tx_hdr& sHeader, const unsigned char* pBody,
                 const size_t nBody) {
    can_frame sFrame{};
    if (nBody != sizeof(sFrame)) {
        return false;
    }
    std::memcpy(&sFrame, pBody, sizeof(sFrame));
    const int32_t nIfIndex = sHeader.ifindex != 0 ? sHeader.ifindex : oClient.m_nIfIndex;
    if (!ValidIfIndex(oHub, nIfIndex) || sFrame.can_dlc > CAN_MAX_DLEN) {
        return true;  // the preload refuses these before they get here
    }
    Deliver(oHub, &oClient, sHeader.kind == KED_VCAN_TX_INJECT, nIfIndex, sFrame);
    return true;
}

// The socket options of the client itself, or (an update) of the client whose id leads the body;
// acknowledged with that client's id.
bool HandleOptions(SHub& oHub, SClient& oClient, const ked_vcan_tx_hdr& sHeader, const unsigned char* pBody,
                   const size_t nBody) {
    SClient* pTarget = &oClient;
    size_t nSkip = 0;
    if (sHeader.kind == KED_VCAN_TX_UPDATE) {
        uint32_t anIds[2] = {0, 0};
        if (nBody < sizeof(anIds)) {
            return false;
        }
        std::memcpy(anIds, pBody, sizeof(anIds));
        nSkip = sizeof(anIds);
        pTarget = nullptr;
        for (const std::unique_ptr<SClient>& poOther : oHub.m_aoClients) {
            if (poOther->m_nId == anIds[0]) {
                pTarget = poOther.get();
            }
        }
        if (pTarget == nullptr) {
            return false;  // the socket has gone meanwhile
        }
    }
    if (!ApplyOptions(oHub, *pTarget, sHeader.ifindex, pBody + nSkip, nBody - nSkip)) {
        return false;
    }
    // The requester's connection is empty (a fresh socket, or the update
    // connection), so the answer goes out at once and ahead of any frame.
    const ked_vcan_ack sAck{KED_VCAN_ACK_MAGIC, static_cast<uint32_t>(pTarget->m_nId)};
    return send(oClient.m_nFd, &sAck, sizeof(sAck), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(sAck));
}

// How many clients receive on the interface the header names.
bool HandleQuery(const SHub& oHub, const SClient& oClient, const ked_vcan_tx_hdr& sHeader) {
    ked_vcan_status sStatus{0, static_cast<uint32_t>(oHub.m_aoClients.size())};
    for (const std::unique_ptr<SClient>& poOther : oHub.m_aoClients) {
        if (poOther->m_bConfigured && (poOther->m_nIfIndex == 0 || poOther->m_nIfIndex == sHeader.ifindex) &&
            (!poOther->m_asFilters.empty() || poOther->m_sOptions.err_mask != 0)) {
            ++sStatus.receivers;
        }
    }
    // A querying connection receives no frames, so its socket has room for the answer.
    return send(oClient.m_nFd, &sStatus, sizeof(sStatus), MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(sizeof(sStatus));
}

// Returns false when the client has gone or broke the protocol.
bool HandleRecord(SHub& oHub, SClient& oClient, const unsigned char* pData, size_t nBytes) {
    ked_vcan_tx_hdr sHeader{};
    if (nBytes < sizeof(sHeader)) {
        return false;
    }
    std::memcpy(&sHeader, pData, sizeof(sHeader));
    const unsigned char* pBody = pData + sizeof(sHeader);
    const size_t nBody = nBytes - sizeof(sHeader);

    switch (sHeader.kind) {
        case KED_VCAN_TX_FRAME:
        case KED_VCAN_TX_INJECT: return HandleFrame(oHub, oClient, sHeader, pBody, nBody);
        case KED_VCAN_TX_OPTIONS:
        case KED_VCAN_TX_UPDATE: return HandleOptions(oHub, oClient, sHeader, pBody, nBody);
        case KED_VCAN_TX_QUERY: return HandleQuery(oHub, oClient, sHeader);
        default: return false;
    }
}

// Back-pressure (lossless mode only): how many frames every receiver that still reads has room
// for in its queue, at most a batch; none while one of them has a full queue, and then no sender
// is read. A receiver that has not read for the stall time with a full queue is given up on.
size_t Room(SHub& oHub, Clock::time_point tNow) {
    if (!oHub.m_bLossless) {
        return kMaxRecordsPerBatch;
    }
    size_t nRoom = kMaxRecordsPerBatch;
    for (const std::unique_ptr<SClient>& poClient : oHub.m_aoClients) {
        SClient& oClient = *poClient;
        if (oClient.m_bStalled) {
            continue;
        }
        if (oClient.m_asQueue.size() < kLosslessQueueFrames) {
            nRoom = std::min(nRoom, kLosslessQueueFrames - oClient.m_asQueue.size());
            continue;
        }
        if (tNow - oClient.m_tLastProgress >= oHub.m_tStallAfter) {
            oClient.m_bStalled = true;
            std::fprintf(stderr, "kedlink-vcan: client %lu on %s has not read for %lld ms; dropping its frames\n",
                         oClient.m_nId, IfName(oHub, oClient.m_nIfIndex),
                         static_cast<long long>(oHub.m_tStallAfter.count()));
            continue;
        }
        nRoom = 0;
    }
    return nRoom;
}

bool Throttled(SHub& oHub, Clock::time_point tNow) { return Room(oHub, tNow) == 0; }

void AcceptClients(SHub& oHub) {
    for (;;) {
        const int nFd = accept4(oHub.m_nListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nFd < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
                std::perror("kedlink-vcan: accept");
            }
            return;
        }
        auto poClient = std::make_unique<SClient>();
        poClient->m_nFd = nFd;
        poClient->m_nId = oHub.m_nNextClientId++;
        if (oHub.m_bVerbose) {
            std::fprintf(stderr, "kedlink-vcan: client %lu connected\n", poClient->m_nId);
        }
        oHub.m_aoClients.push_back(std::move(poClient));
    }
}

// Up to nMax records of the client into the hub's batch, in the order sent, with the time they
// were taken. Returns how many; bEnd when the client has hung up (after these) or its socket
// failed.
size_t ReceiveBatch(SHub& oHub, const SClient& oClient, const size_t nMax, bool& bEnd) {
    bEnd = false;
    for (size_t i = 0; i < nMax; ++i) {
        oHub.m_asReceiveIov[i] = iovec{&oHub.m_aoRecords[i * kMaxRecordBytes], kMaxRecordBytes};
        oHub.m_asReceive[i] = mmsghdr{};
        oHub.m_asReceive[i].msg_hdr.msg_iov = &oHub.m_asReceiveIov[i];
        oHub.m_asReceive[i].msg_hdr.msg_iovlen = 1;
    }
    int nRead;
    do {
        nRead =
            recvmmsg(oClient.m_nFd, oHub.m_asReceive.data(), static_cast<unsigned int>(nMax), MSG_DONTWAIT, nullptr);
    } while (nRead < 0 && errno == EINTR);
    if (nRead < 0) {
        bEnd = errno != EAGAIN && errno != EWOULDBLOCK;
        return 0;
    }
    gettimeofday(&oHub.m_sTaken, nullptr);
    oHub.m_tTaken = Clock::now();
    // A sequenced-packet socket reads as empty records once the peer has hung up.
    for (size_t i = 0; i < static_cast<size_t>(nRead); ++i) {
        if (oHub.m_asReceive[i].msg_len == 0) {
            bEnd = true;
            return i;
        }
    }
    return static_cast<size_t>(nRead);
}

// Handles the records of the batch in order. After a malformed record (reported) the client is
// closed, but what it sent before it hung up still counts: the records after it are handled up
// to the next malformed one. Returns false once the client has sent a malformed record.
bool HandleBatch(SHub& oHub, SClient& oClient, const size_t nRecords) {
    for (size_t i = 0; i < nRecords && !oClient.m_bDoneReading; ++i) {
        if (HandleRecord(oHub, oClient, &oHub.m_aoRecords[i * kMaxRecordBytes], oHub.m_asReceive[i].msg_len)) {
            continue;
        }
        if (oClient.m_bSentGarbage) {
            oClient.m_bDoneReading = true;
        } else {
            oClient.m_bSentGarbage = true;
            std::fprintf(stderr, "kedlink-vcan: client %lu sent a malformed record; closing it\n", oClient.m_nId);
        }
    }
    return !oClient.m_bSentGarbage;
}

// Reads what a client sent; false when it has gone. While the bus is held
// back, frames stay unread, but the set-up records of fresh connections (the
// first bind, option updates, queries) are still served: a program whose queue
// is full may be changing its filters, and waits for the answer.
bool ReadClient(SHub& oHub, SClient& oClient) {
    for (size_t nTaken = 0; nTaken < kMaxRecordsPerBatch;) {
        size_t nMax = std::min(Room(oHub, Clock::now()), kMaxRecordsPerBatch - nTaken);
        if (nMax == 0) {
            ked_vcan_tx_hdr sNext{};
            const ssize_t nPeeked = recv(oClient.m_nFd, &sNext, sizeof(sNext), MSG_DONTWAIT | MSG_PEEK);
            if (nPeeked == static_cast<ssize_t>(sizeof(sNext)) &&
                (sNext.kind == KED_VCAN_TX_FRAME || sNext.kind == KED_VCAN_TX_INJECT)) {
                oClient.m_bHoldsFrame = true;
                return true;
            }
            if (nPeeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            }
            nMax = 1;  // no frame: a set-up record, or the end
        }
        bool bEnd = false;
        const size_t nRecords = ReceiveBatch(oHub, oClient, nMax, bEnd);
        if (!HandleBatch(oHub, oClient, nRecords) || bEnd) {
            return false;
        }
        if (nRecords < nMax) {
            return true;  // read empty
        }
        nTaken += nRecords;
    }
    return true;
}

// A client that hangs up may still have frames in its socket that the hub has
// not read yet (cansend writes one frame and closes at once): deliver them all,
// even past the queue bound, before the client is forgotten.
void DrainAndRemove(SHub& oHub, SClient* pGone) {
    bool bEnd = false;
    while (!bEnd && !pGone->m_bDoneReading) {
        const size_t nRecords = ReceiveBatch(oHub, *pGone, kMaxRecordsPerBatch, bEnd);
        if (nRecords == 0) {
            break;
        }
        // From here on a malformed record ends the reading.
        pGone->m_bSentGarbage = true;
        HandleBatch(oHub, *pGone, nRecords);
    }
    for (auto it = oHub.m_aoClients.begin(); it != oHub.m_aoClients.end(); ++it) {
        if (it->get() == pGone) {
            if (oHub.m_bVerbose) {
                std::fprintf(stderr, "kedlink-vcan: client %lu left\n", pGone->m_nId);
            }
            oHub.m_aoClients.erase(it);
            return;
        }
    }
}

// One poll entry per descriptor: the signal fd, the listener, then every client (apPolled in the
// same order). A throttled client is not read, except one still configuring that holds no frame.
void BuildPollSet(SHub& oHub, const bool bThrottled, std::vector<pollfd>& asPoll, std::vector<SClient*>& apPolled) {
    asPoll.clear();
    apPolled.clear();
    asPoll.push_back(pollfd{oHub.m_nSignalFd, POLLIN, 0});
    asPoll.push_back(pollfd{oHub.m_nListenFd, POLLIN, 0});
    for (const std::unique_ptr<SClient>& poClient : oHub.m_aoClients) {
        if (!bThrottled) {
            poClient->m_bHoldsFrame = false;
        }
        short nEvents = !bThrottled || (!poClient->m_bConfigured && !poClient->m_bHoldsFrame) ? POLLIN : 0;
        if (!poClient->m_asQueue.empty()) {
            nEvents |= POLLOUT;
        }
        asPoll.push_back(pollfd{poClient->m_nFd, nEvents, 0});
        apPolled.push_back(poClient.get());
    }
}

// Reads what the polled clients sent and flushes every queue; removes the clients that hung up,
// broke the protocol or stopped reading, after delivering what they had sent.
void ServeClients(SHub& oHub, const std::vector<pollfd>& asPoll, const std::vector<SClient*>& apPolled) {
    std::vector<SClient*> apGone;
    for (size_t i = 0; i < apPolled.size(); ++i) {
        SClient& oClient = *apPolled[i];
        const short nRevents = asPoll[i + 2].revents;
        if ((nRevents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ||
            ((nRevents & POLLIN) != 0 && !ReadClient(oHub, oClient))) {
            apGone.push_back(&oClient);
        }
    }
    // Each round removes a client, so this ends.
    for (;;) {
        for (const std::unique_ptr<SClient>& poClient : oHub.m_aoClients) {
            if (!Flush(oHub, *poClient) && std::find(apGone.begin(), apGone.end(), poClient.get()) == apGone.end()) {
                apGone.push_back(poClient.get());
            }
        }
        if (apGone.empty()) {
            return;
        }
        for (SClient* pGone : apGone) {
            DrainAndRemove(oHub, pGone);
        }
        apGone.clear();
    }
}

int Run(SHub& oHub) {
    std::vector<pollfd> asPoll;
    std::vector<SClient*> apPolled;
    for (;;) {
        const bool bThrottled = Throttled(oHub, Clock::now());
        BuildPollSet(oHub, bThrottled, asPoll, apPolled);
        // While throttled, wake now and then to notice a receiver that gave up reading.
        const int nRc = poll(asPoll.data(), asPoll.size(), bThrottled ? 200 : -1);
        if (nRc < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("kedlink-vcan: poll");
            return 1;
        }
        if ((asPoll[0].revents & POLLIN) != 0) {
            signalfd_siginfo sInfo{};
            if (read(oHub.m_nSignalFd, &sInfo, sizeof(sInfo)) == static_cast<ssize_t>(sizeof(sInfo))) {
                return 0;
            }
        }
        if ((asPoll[1].revents & POLLIN) != 0) {
            AcceptClients(oHub);
        }
        ServeClients(oHub, asPoll, apPolled);
    }
}

// Adds one interface name of the command line; false (with the reason printed) for a bad or
// repeated one.
bool AddInterfaceName(SHub& oHub, const std::string& sArg) {
    if (!ValidName(sArg)) {
        std::fprintf(stderr, "kedlink-vcan: '%s' is no valid interface name\n", sArg.c_str());
        return false;
    }
    for (const std::string& sName : oHub.m_asNames) {
        if (sName == sArg) {
            std::fprintf(stderr, "kedlink-vcan: interface %s named twice\n", sArg.c_str());
            return false;
        }
    }
    oHub.m_asNames.push_back(sArg);
    return true;
}

// The command line into oHub and sDir. Returns -1 to go on, else the exit status (0 after --help).
int ParseCommandLine(const int argc, char** const argv, SHub& oHub, std::string& sDir) {
    for (int i = 1; i < argc; ++i) {
        const std::string sArg = argv[i];
        if (sArg == "-h" || sArg == "--help") {
            Usage(argv[0]);
            return 0;
        }
        if (sArg == "-v") {
            oHub.m_bVerbose = true;
        } else if (sArg == "-l") {
            oHub.m_bLossless = true;
        } else if (sArg == "-s") {
            char* pEnd = nullptr;
            const unsigned long nMs = i + 1 < argc ? std::strtoul(argv[i + 1], &pEnd, 10) : 0;
            if (i + 1 >= argc || pEnd == argv[i + 1] || *pEnd != '\0' || nMs == 0 || nMs > 3600000) {
                Usage(argv[0]);
                return 2;
            }
            oHub.m_tStallAfter = std::chrono::milliseconds(nMs);
            ++i;
        } else if (sArg == "-d") {
            if (i + 1 >= argc) {
                Usage(argv[0]);
                return 2;
            }
            sDir = argv[++i];
        } else if (!sArg.empty() && sArg[0] == '-') {
            std::fprintf(stderr, "kedlink-vcan: unknown option %s\n", sArg.c_str());
            Usage(argv[0]);
            return 2;
        } else if (!AddInterfaceName(oHub, sArg)) {
            return 2;
        }
    }
    if (oHub.m_asNames.empty() || oHub.m_asNames.size() > KED_VCAN_MAX_INTERFACES) {
        Usage(argv[0]);
        return 2;
    }
    return -1;
}

// The hub's directory, its signal descriptor, its listening socket at sSocketPath and the
// interfaces file. Returns -1 when the hub is ready, else the exit status (the reason printed).
int SetUp(SHub& oHub, const std::string& sSocketPath) {
    if (mkdir(oHub.m_sDir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "kedlink-vcan: cannot create %s: %s\n", oHub.m_sDir.c_str(), std::strerror(errno));
        return 1;
    }

    sigset_t sSignals;
    sigemptyset(&sSignals);
    sigaddset(&sSignals, SIGINT);
    sigaddset(&sSignals, SIGTERM);
    sigaddset(&sSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &sSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    oHub.m_nSignalFd = signalfd(-1, &sSignals, SFD_CLOEXEC);
    if (oHub.m_nSignalFd < 0) {
        std::perror("kedlink-vcan: signalfd");
        return 1;
    }

    sockaddr_un sAddr{};
    if (!FillAddress(sSocketPath, sAddr)) {
        std::fprintf(stderr, "kedlink-vcan: socket path %s is too long\n", sSocketPath.c_str());
        return 1;
    }
    if (AnotherHubServes(sAddr)) {
        std::fprintf(stderr, "kedlink-vcan: another hub already serves %s\n", oHub.m_sDir.c_str());
        return 1;
    }
    unlink(sSocketPath.c_str());
    oHub.m_nListenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (oHub.m_nListenFd < 0 || bind(oHub.m_nListenFd, reinterpret_cast<const sockaddr*>(&sAddr), sizeof(sAddr)) != 0 ||
        listen(oHub.m_nListenFd, 64) != 0) {
        std::fprintf(stderr, "kedlink-vcan: cannot listen on %s: %s\n", sSocketPath.c_str(), std::strerror(errno));
        return 1;
    }
    if (!WriteInterfacesFile(oHub)) {
        std::fprintf(stderr, "kedlink-vcan: cannot write %s/%s: %s\n", oHub.m_sDir.c_str(), KED_VCAN_INTERFACES_FILE,
                     std::strerror(errno));
        unlink(sSocketPath.c_str());
        return 1;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    SHub oHub;
    std::string sDir;
    const int nParsed = ParseCommandLine(argc, argv, oHub, sDir);
    if (nParsed >= 0) {
        return nParsed;
    }
    oHub.m_sDir = sDir.empty() ? DefaultDir() : sDir;
    const std::string sSocketPath = oHub.m_sDir + "/" + KED_VCAN_HUB_SOCKET;
    const int nSetUp = SetUp(oHub, sSocketPath);
    if (nSetUp >= 0) {
        return nSetUp;
    }
    std::printf("kedlink-vcan: serving");
    for (const std::string& sName : oHub.m_asNames) {
        std::printf(" %s", sName.c_str());
    }
    std::printf(" in %s\n", oHub.m_sDir.c_str());
    std::fflush(stdout);

    const int nRc = Run(oHub);

    oHub.m_aoClients.clear();
    unlink((oHub.m_sDir + "/" + KED_VCAN_INTERFACES_FILE).c_str());
    unlink(sSocketPath.c_str());
    close(oHub.m_nListenFd);
    close(oHub.m_nSignalFd);
    return nRc;
}
