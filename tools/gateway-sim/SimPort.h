// One simulated port of the gateway simulator: its TCP service, its links to hosts, its device
// model and, for a CAN port, its bus.
//
// The port listens on <address>:4999 + device type + 100 x port (5001 + 100 x port for CAN), hands
// every accepted socket to the library's server container, and runs each link without the
// transport's own connection-protocol handling: the model answers connect, disconnect and alive
// requests itself, so that faults can be injected into exactly those answers. On a CAN port,
// frames the host writes go to the CAN interface (or come straight back in loop-back mode), and
// frames from the interface go to every connected host as indications.
//
// Threads: an accept thread ("sim-accept<port>"), a thread that sends the trickled bytes
// ("sim-trickle<port>"), the CAN reader of CCanInterface (CAN ports), one reading thread per link
// (the transport's), and the caller's thread for the control functions.
// Locks: m_oLinksMutex guards the link set. Order: the container's guard, then m_oLinksMutex; no
// code holds m_oLinksMutex while it calls into the container.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "runtime/KedFileDescriptor.h"
#include "tools/gateway-sim/CanInterface.h"
#include "tools/gateway-sim/DeviceFamilies.h"
#include "tools/gateway-sim/GatewayModel.h"

namespace kedsim {

class CSimConnection;
class CSimContainer;

struct SPortConfig {
    uint8_t m_nDeviceType = kDeviceTypeCan;  // the family (kDeviceTypeCan, kDeviceTypeI2c, ...)
    unsigned int m_nPort = 0;                // gateway port number, 0 to 99
    std::string m_sAddress = "127.0.0.1";    // loopback address to listen on
    std::string m_sInterface;                // CAN: SocketCAN interface; empty: loop-back mode
    SFamilyParams m_sParams;                 // the model's parameters (checked already)
    int m_nMaxConnections = 2;               // connected hosts beyond this are refused with result 1
    bool m_bVerbose = false;                 // print every telegram
};

// Faults that act on links rather than on answers.
struct SLinkFaults {
    uint64_t m_nDropAfter = 0;           // close a link once it has carried this many telegrams (0: never)
    uint32_t m_nDelayMs = 0;             // hold every answer back this long
    bool m_bMalformedOnConnect = false;  // send one malformed telegram after each accepted connect
    bool m_bWrongCheck = false;          // every telegram to a host carries a wrong check byte
    uint32_t m_nTrickleMs = 0;           // answer nothing, send one byte every this many ms (0: off)
};

class CSimPort {
public:
    explicit CSimPort(const SPortConfig& sConfig);
    ~CSimPort();
    CSimPort(const CSimPort&) = delete;
    CSimPort& operator=(const CSimPort&) = delete;

    // Binds the TCP port, opens the CAN interface and starts serving. False with a text in sError.
    [[nodiscard]] bool Start(std::string& sError);
    // Closes every link and the interface; waits up to about 3 s for the links' threads. Idempotent.
    void Stop();
    // Removes finished links (the container deletes them once their threads have ended).
    void Housekeeping();

    CDeviceModel& Model() { return *m_poModel; }
    const SPortConfig& Config() const { return m_sConfig; }
    uint16_t TcpPort() const { return KedLinkTcpPort(m_sConfig.m_nDeviceType, m_sConfig.m_nPort); }
    bool IsCan() const { return m_pCanModel != nullptr; }
    // "port <n>" for CAN, "<family> port <n>" for the others: the port in log and status lines.
    const std::string& Label() const { return m_sLabel; }
    // What the port serves, for the start-up line.
    std::string Describe() const;

    void SetLinkFaults(const SLinkFaults& sFaults);
    SLinkFaults GetLinkFaults() const;

    // Control actions; each returns the number of links it reached.
    int DropAllLinks();
    int SendMalformed(bool bWrongCheck);
    // A telegram whose length field says 0xFFFF, more than any telegram can have.
    int SendLengthFFFF();
    // The first half of a frame indication, then the link is closed.
    int CutLinks();
    // nBytes bytes of a pseudo-random sequence that nSeed starts.
    int SendGarbage(size_t nBytes, uint32_t nSeed);
    // nCount confirmations of ids nobody asked for (from 0x4000 on), nDataBytes data bytes each.
    int FloodConfirmations(uint32_t nCount, size_t nDataBytes);
    // An alive request of the gateway's own, with this interval.
    int SendAliveRequest(uint32_t nIntervalMs);
    // nCount frame indications (identifier nId, a counter in the data) as fast as the links take
    // them. 0 on a port that is not a CAN port.
    int FloodFrames(uint32_t nCount, uint32_t nId);
    // A frame as if it had appeared on the bus: to the interface's other users and to every host.
    // 0 on a port that is not a CAN port.
    int InjectFrame(const SCanFrame& sFrame);

    std::string StatusText() const;

    // Called by the links (reading thread of that link).
    void OnTelegram(CSimConnection& oLink, const uint8_t* pBytes, size_t nLenBytes);
    void OnLinkUp(CSimConnection& oLink);
    void OnLinkDown(CSimConnection& oLink);
    void Register(CSimConnection* poLink);
    void Unregister(CSimConnection* poLink);

private:
    // Starts a thread named "sim-<role><port>" that runs pfnLoop; false with a text in sError.
    bool StartThread(std::thread& oThread, const char* sRole, void (CSimPort::*pfnLoop)(), std::string& sError);
    void AcceptLoop();
    void TrickleLoop();
    void OnBusFrame(const SCanFrame& sFrame);
    // The frames a host wrote, onto the port's SocketCAN interface (counted when written).
    void WriteToBus(const std::vector<SCanFrame>& asFrames);
    int SendToAllLinks(const ByteVector& aoTelegram);
    // Any bytes to every connected host, also while the port is silent; the number reached.
    int SendRawToAllLinks(const ByteVector& aoBytes);
    // One telegram to one host, with a wrong check byte while that fault is on.
    int SendTelegram(CSimConnection& oLink, const ByteVector& aoTelegram, const SLinkFaults& sFaults);
    bool WaitDelay(uint32_t nDelayMs);

    const SPortConfig m_sConfig;
    const std::string m_sLabel;
    const std::unique_ptr<CDeviceModel> m_poModel;
    CGatewayModel* const m_pCanModel;  // the same model on a CAN port, else null
    CCanInterface m_oCan;
    std::unique_ptr<CSimContainer> m_poContainer;       // changed only by Start and Stop
    std::atomic<CSimContainer*> m_pContainer{nullptr};  // the same, for the links' reading threads

    CKedFileDescriptor m_oListenFd;  // changed only by Start and Stop, while no accept thread runs
    std::thread m_oAcceptThread;
    std::thread m_oTrickleThread;  // sends the trickled bytes; waits idle while that fault is off
    std::atomic<bool> m_bStopping{false};
    std::mutex m_oStopMutex;            // with m_oStopCv: lets delayed answers and the trickle end early on Stop
    std::condition_variable m_oStopCv;  // also told of every change of the link faults

    mutable std::mutex m_oLinksMutex;  // guards m_apoLinks
    std::set<CSimConnection*> m_apoLinks;

    mutable std::mutex m_oFaultsMutex;  // guards m_sLinkFaults
    SLinkFaults m_sLinkFaults;

    std::atomic<uint64_t> m_nAccepted{0};
    std::atomic<uint64_t> m_nIndications{0};
    std::atomic<uint64_t> m_nIndicationFailures{0};
    std::atomic<uint64_t> m_nBusWrites{0};
};

}  // namespace kedsim
