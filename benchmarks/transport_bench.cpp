// Receive framing and telegram building of the IP transport.
//
//   build/bin/ked_transport_bench
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transport/KedIPConnection.h"
#include "transport/KedMsg.h"
#include "transport/KedStreamFramer.h"

namespace {

// Times the IP transport in growing steps. The receive side replays one prebuilt block through the
// framer alone, then through framer and connection dispatch, then over a real loopback socket into
// the connection; the send side builds a telegram, then sends a finished one through DataReq.
// Blocks, sockets and connections are set up before the timed loops. This size is an upper bound,
// which the block builder fills as far as whole telegrams allow.
constexpr size_t kBlockBytes = 64 * 1024;

// Small gateway telegrams (7 to 20 bytes, like CAN frame indications) filling 64 KiB.
std::vector<unsigned char> SmallTelegramBlock(size_t* pnCount) {
    std::vector<unsigned char> ao;
    size_t nCount = 0;
    // Room for the longest telegram (7 + 13 = 20 bytes) is required before each one, so the block
    // stays within the limit and ends on a telegram boundary. Fourteen successive ids take 189
    // bytes; 346 such rounds plus 11 telegrams give 4855 telegrams in 65526 bytes.
    for (uint16_t nId = 0; ao.size() + 20 <= kBlockBytes; ++nId) {
        const size_t nData = nId % 14;
        std::vector<unsigned char> aoData(nData, static_cast<unsigned char>(nId));
        const CKedMsg o(0x0203, nId, aoData.data(), static_cast<uint16_t>(nData));
        std::string s;
        o.GetMessageData(s);
        ao.insert(ao.end(), s.begin(), s.end());
        ++nCount;
    }
    *pnCount = nCount;
    return ao;
}

class CCountingConnection : public CKedIPConnection {
public:
    using CKedIPConnection::CKedIPConnection;
    // The stop belongs in this destructor, not just in a base one: once this object's part is
    // destroyed, the counters are gone and a virtual DataInd call no longer reaches this override.
    ~CCountingConnection() override { StopConnection(); }
    void DataInd(const unsigned char* /*pData*/, uint16_t nLength) override {
        // One writer (the thread that indicates), so no read-modify-write is needed.
        m_nBytes.store(m_nBytes.load(std::memory_order_relaxed) + nLength, std::memory_order_relaxed);
        // Stored last and with release order, so a thread that reads this count with acquire also
        // sees the matching byte total.
        m_nMessages.store(m_nMessages.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    std::atomic<size_t> m_nMessages{0};
    std::atomic<size_t> m_nBytes{0};
};

// The framer alone: copy one 64 KiB receive into its buffer and cut it.
void BM_FrameSmallTelegrams(benchmark::State& oState) {
    size_t nCount = 0;
    const std::vector<unsigned char> aoBlock = SmallTelegramBlock(&nCount);
    // Lives across iterations. Because the block ends on a telegram boundary, no partial telegram
    // is carried from one replay into the next.
    CKedStreamFramer oFramer;
    size_t nSeen = 0;
    for (auto _ : oState) {
        size_t nDone = 0;
        while (nDone < aoBlock.size()) {
            // The framer decides how much it can take at its current write position, so one block
            // may need several copy and commit rounds.
            const size_t n = std::min(oFramer.ReceiveSize(), aoBlock.size() - nDone);
            std::memcpy(oFramer.ReceivePtr(), aoBlock.data() + nDone, n);
            nDone += n;
            (void)oFramer.Commit(n, [&nSeen](const unsigned char* p, uint16_t nLen) {
                benchmark::DoNotOptimize(p);
                nSeen += nLen;
            });
        }
    }
    benchmark::DoNotOptimize(nSeen);
    oState.SetBytesProcessed(oState.iterations() * static_cast<int64_t>(aoBlock.size()));
    oState.SetItemsProcessed(oState.iterations() * static_cast<int64_t>(nCount));
}
BENCHMARK(BM_FrameSmallTelegrams);

// Framing plus the connection's dispatch (connection protocol on) up to a virtual DataInd.
void BM_FrameAndDispatchSmallTelegrams(benchmark::State& oState) {
    size_t nCount = 0;
    const std::vector<unsigned char> aoBlock = SmallTelegramBlock(&nCount);
    CKedStreamFramer oFramer;
    // The accepting constructor with a descriptor of -1 gives a connection with the protocol on
    // and no socket, which is all BaseDataInd needs.
    CCountingConnection oConnection(nullptr, 2, CKedIPBase::PROTOCOL_TCP, -1, true);
    for (auto _ : oState) {
        size_t nDone = 0;
        while (nDone < aoBlock.size()) {
            const size_t n = std::min(oFramer.ReceiveSize(), aoBlock.size() - nDone);
            std::memcpy(oFramer.ReceivePtr(), aoBlock.data() + nDone, n);
            nDone += n;
            (void)oFramer.Commit(n, [&oConnection](const unsigned char* p, uint16_t nLen) {
                // Called directly on the benchmark thread, which is therefore the sole writer of
                // the connection's counters here.
                oConnection.BaseDataInd(p, nLen, nullptr, 0);
            });
        }
    }
    oState.SetBytesProcessed(oState.iterations() * static_cast<int64_t>(aoBlock.size()));
    oState.SetItemsProcessed(oState.iterations() * static_cast<int64_t>(nCount));
}
BENCHMARK(BM_FrameAndDispatchSmallTelegrams);

// The whole receive path on loopback: a peer writes 64 KiB of small telegrams, the connection's
// reading thread receives, cuts and indicates them.
void BM_LoopbackReceiveSmallTelegrams(benchmark::State& oState) {
    size_t nCount = 0;
    const std::vector<unsigned char> aoBlock = SmallTelegramBlock(&nCount);
    const int nListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s{};
    // sin_port stays 0, so bind picks a free port; getsockname then reads it back for ConnectReq.
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(nListen, reinterpret_cast<sockaddr*>(&s), sizeof(s));
    ::listen(nListen, 1);
    socklen_t nLen = sizeof(s);
    ::getsockname(nListen, reinterpret_cast<sockaddr*>(&s), &nLen);
    CCountingConnection oConnection;
    // The listening socket already queues connections, so the connect can complete before accept
    // runs, and one thread can do both in turn.
    if (oConnection.ConnectReq("127.0.0.1", ntohs(s.sin_port), 2000, 2, CKedIPBase::PROTOCOL_TCP, "", false) != 1) {
        oState.SkipWithError("cannot connect on loopback");
        ::close(nListen);
        return;
    }
    const int nPeer = ::accept(nListen, nullptr, nullptr);
    // Running total, because the connection's message count is not reset between iterations: with
    // 4855 telegrams per block, the third iteration waits for 14565.
    size_t nExpected = 0;
    for (auto _ : oState) {
        nExpected += nCount;
        size_t nDone = 0;
        while (nDone < aoBlock.size()) {
            // A stream send may take only part of the block, hence the loop. MSG_NOSIGNAL turns a
            // broken connection into an error result instead of a SIGPIPE that would end the
            // process.
            const ssize_t n = ::send(nPeer, aoBlock.data() + nDone, aoBlock.size() - nDone, MSG_NOSIGNAL);
            if (n <= 0) {
                oState.SkipWithError("send failed");
                break;
            }
            nDone += static_cast<size_t>(n);
        }
        // Keeps the iteration open until the reading thread has indicated the whole block, so the
        // time covers delivery and not just the send.
        while (oConnection.m_nMessages.load(std::memory_order_acquire) < nExpected) {
            std::this_thread::yield();
        }
    }
    oState.SetBytesProcessed(oState.iterations() * static_cast<int64_t>(aoBlock.size()));
    oState.SetItemsProcessed(oState.iterations() * static_cast<int64_t>(nCount));
    (void)oConnection.CloseConnection();
    ::close(nPeer);
    ::close(nListen);
}
// Wall-clock time is used because much of the work happens on the reading thread, which the
// benchmark thread's CPU time would not include.
BENCHMARK(BM_LoopbackReceiveSmallTelegrams)->UseRealTime();

// Building and serialising a 14-byte CAN write telegram (identifier, flags, two data bytes).
void BM_BuildCanWriteTelegram(benchmark::State& oState) {
    const unsigned char acPayload[7] = {0x23, 0x01, 0x00, 0x00, 0x00, 0xAA, 0x55};
    std::string sWire;
    // Unsigned, so the increment in the loop wraps from 65535 to 0.
    uint16_t nMsgID = 2;
    for (auto _ : oState) {
        const CKedMsg o(0x0203, nMsgID++, acPayload, sizeof(acPayload));
        o.GetMessageData(sWire);
        benchmark::DoNotOptimize(sWire.data());
    }
    oState.SetItemsProcessed(static_cast<int64_t>(oState.iterations()));
}
BENCHMARK(BM_BuildCanWriteTelegram);

// One 14-byte CAN write telegram through DataReq on a loopback TCP link whose peer drains it.
void BM_DataReqCanWriteTelegram(benchmark::State& oState) {
    const int nListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(nListen, reinterpret_cast<sockaddr*>(&s), sizeof(s));
    ::listen(nListen, 1);
    socklen_t nLen = sizeof(s);
    ::getsockname(nListen, reinterpret_cast<sockaddr*>(&s), &nLen);
    CCountingConnection oConnection;
    if (oConnection.ConnectReq("127.0.0.1", ntohs(s.sin_port), 2000, 2, CKedIPBase::PROTOCOL_TCP, "", false) != 1) {
        oState.SkipWithError("cannot connect on loopback");
        ::close(nListen);
        return;
    }
    const int nPeer = ::accept(nListen, nullptr, nullptr);
    std::atomic<bool> bStop{false};
    // Without a reader the socket buffers would fill up, and the benchmark would measure a stalled
    // link.
    std::thread oDrain([&] {
        unsigned char ac[65536];
        while (!bStop.load() && ::recv(nPeer, ac, sizeof(ac), 0) > 0) {
        }
    });
    const unsigned char acPayload[7] = {0x23, 0x01, 0x00, 0x00, 0x00, 0xAA, 0x55};
    // Serialised once before the loop, so the timing covers DataReq without the building cost.
    const CKedMsg oTelegram(0x0203, 2, acPayload, sizeof(acPayload));
    std::string sWire;
    oTelegram.GetMessageData(sWire);
    for (auto _ : oState) {
        if (oConnection.DataReq(reinterpret_cast<const unsigned char*>(sWire.data()),
                                static_cast<uint16_t>(sWire.size()), 1000) != 1) {
            oState.SkipWithError("DataReq failed");
            break;
        }
    }
    oState.SetItemsProcessed(static_cast<int64_t>(oState.iterations()));
    bStop.store(true);
    (void)oConnection.CloseConnection();
    // The flag is checked only between receives, so it is the closed connection that ends a
    // blocked recv. The join comes before the peer socket is closed, as the thread still uses that
    // descriptor.
    oDrain.join();
    ::close(nPeer);
    ::close(nListen);
}
BENCHMARK(BM_DataReqCanWriteTelegram);

}  // namespace

BENCHMARK_MAIN();
