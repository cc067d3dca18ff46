// The lean gateway peer of kedlink-fps: one TCP listener on a loopback address, one forwarder
// connection at a time. It answers every request of the forwarder with a success confirmation
// (connection protocol, configuration, keep-alive), records the CAN writes (0x0203) of the
// current run into a flow and sends CAN indications (0x0203) on the driver's behalf. It does no
// more per telegram than cutting it out of the stream, so that it costs the forwarder nothing.
//
// Threads: the peer's own thread accepts, reads and answers; Send() may be called from any thread
// (one writer at a time on the socket); SetFlow() and the wait functions from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/bench/fps_flow.h"

namespace fps {

// Identifiers the driver writes on SocketCAN (low byte: run number) and that the peer expects in
// the forwarder's CAN writes.
constexpr uint32_t kCanToGatewayBase = 0x100;
// Identifiers of the indications the peer sends, which the driver expects on SocketCAN.
constexpr uint32_t kGatewayToCanBase = 0x200;

// Appends one gateway telegram (length, code, message id, data, XOR check byte) to ao.
void AppendTelegram(std::vector<uint8_t>& ao, uint16_t nCode, uint16_t nMsgId, const uint8_t* pData, size_t nData);

class CLeanPeer {
public:
    CLeanPeer() = default;
    ~CLeanPeer();  // stops and joins the thread, closes the sockets
    CLeanPeer(const CLeanPeer&) = delete;
    CLeanPeer& operator=(const CLeanPeer&) = delete;

    // Listens on sAddress:nPort and starts the thread; false (with a message on stderr) when
    // the address cannot be served.
    bool Listen(const std::string& sAddress, int nPort);
    // True once a forwarder is connected (and, with bNeedsAlive, has switched keep-alive on,
    // which the bridge does last in its open sequence), within nTimeoutMs.
    bool WaitReady(bool bNeedsAlive, int nTimeoutMs);
    // Sends raw bytes to the forwarder, whole; false when none is connected or the send failed.
    bool Send(const uint8_t* p, size_t n);
    // CAN writes whose identifier is kCanToGatewayBase | (nRun & 0xFF) go into pFlow from now on
    // (none with a null flow). The flow must outlive the next SetFlow.
    void SetFlow(SFlow* pFlow, uint32_t nRun);

private:
    void Run();
    void Handle(const uint8_t* t, size_t nSize);

    int m_nListen = -1;
    int m_nClient = -1;  // the peer thread's own copy
    std::atomic<int> m_nClientAtomic{-1};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bAliveSeen{false};
    std::atomic<SFlow*> m_pFlow{nullptr};
    std::atomic<uint32_t> m_nRun{0};
    std::mutex m_oSendMutex;          // one writer at a time on the forwarder's socket
    std::vector<uint8_t> m_aoAnswer;  // peer thread only: the confirmation being sent
    std::thread m_oThread;
};

}  // namespace fps
