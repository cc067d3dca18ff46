// CPyCanBus: one CAN port of a gateway as the python-can interface sees it: a CAN device of the
// library's handle table, configured on every connection as the caller asked, its received
// frames in a CPyFrameQueue, and a supervisor thread that opens the device again when the link is
// lost (as the bridge does), so that a bus outlives a gateway restart.
//
// Threads: the library's reading thread of the current device delivers frames into the queue
// (OnFrame, which touches no Python and takes only the queue's mutex and, for the look-up, the
// registry's). The supervisor thread checks the link every kCheckPeriodMs and reconnects. Any
// Python thread may send, configure, query and shut down. m_oCommandMutex guards the current
// device (handle and client) and the settings and serialises the commands on the client; it is
// never held while connecting, waiting for a link to take a frame or closing a device. Lock order:
// m_oSupervisorMutex is never held together with m_oCommandMutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "python/src/PyFrameQueue.h"

class CKedLinkClientCANDll;

// The port's bus settings as SetGlobals sends them.
struct SPyCanGlobals {
    unsigned int m_nBitrate = 0;  // bit/s
    unsigned char m_nMode = 0;    // operating mode, the gateway's
    bool m_bTermination = false;
    bool m_bHighSpeed = false;
    bool m_bTimestamps = false;
};

// What the caller asks for; an unset bus setting keeps what the gateway has.
struct SPyCanSettings {
    std::string m_sAddress;
    unsigned int m_nPort = 0;  // CAN port 0 to 99
    unsigned int m_nTimeoutMs = 5000;
    bool m_bConfirmWrites = false;
    bool m_bMonitor = true;
    unsigned int m_nKeepAliveS = 5;  // 0: no keep-alive
    bool m_bReconnect = true;
    std::size_t m_nQueueFrames = 16384;
    std::optional<unsigned int> m_onBitrate;
    std::optional<unsigned char> m_onMode;
    std::optional<bool> m_obTermination;
    std::optional<bool> m_obHighSpeed;
    std::optional<bool> m_obTimestamps;
};

class CPyCanBus {
public:
    // How often the supervisor looks at the link, and how soon it tries again after a failed open.
    static constexpr int kCheckPeriodMs = 200;
    static constexpr int kRetryPeriodMs = 500;

    // Opens and configures the port. Throws CPyKedError (context eOpening) with the library's code
    // when it cannot be opened, configured or reached. Blocks up to about twice the time-out.
    explicit CPyCanBus(const SPyCanSettings& sSettings);
    // Shutdown.
    ~CPyCanBus();
    CPyCanBus(const CPyCanBus&) = delete;
    CPyCanBus& operator=(const CPyCanBus&) = delete;

    // Stops the supervisor, closes the queue (waiters wake) and the device. Idempotent; blocks up
    // to about the time-out (a reconnect in progress, the disconnect).
    void Shutdown();

    // Sends one frame. nTimeoutMs >= 0: waits at most that long for the link to take it, then
    // CPyKedError 0x40000 (the link stays up); negative: the library's own send time-out applies.
    // Throws 0x30000 while no link is up, else the library's code of a failed write (with
    // ConfirmWrites: the gateway's result too). Blocks; call with the GIL released.
    void Send(uint32_t nId, uint8_t nFlags, const char* pData, uint8_t nLength, int nTimeoutMs);

    CPyFrameQueue& Queue() { return m_oQueue; }

    // The link's state: 3 connected, 1 when no device is open (between reconnects, after
    // Shutdown), else the connection's state.
    int GetConnectState();
    // The settings the gateway reports now (a command: throws on failure).
    SPyCanGlobals ReadGlobals();
    // Sends the settings merged into the current ones, and keeps them for every later connection.
    void Configure(const std::optional<unsigned int>& onBitrate, const std::optional<unsigned char>& onMode,
                   const std::optional<bool>& obTermination, const std::optional<bool>& obHighSpeed,
                   const std::optional<bool>& obTimestamps);
    // The gateway's clock (seconds since 1970 as the gateway counts them) and its flag.
    void SetGatewayTime(double dSeconds);
    std::pair<bool, double> GetGatewayTime();

    // Successful reconnections since the bus was opened.
    unsigned long long GetReconnects() const;

    // The receive callback of every device of this class (reading thread): into the queue that is
    // registered for the handle, if any.
    static void OnFrame(unsigned int nIdentifier, const char* pData, int nLength, int nFlags, int nHandle, int nSeconds,
                        int nMicroseconds);

private:
    // Opens a device, configures it and makes it the current one: 0 or the library's code.
    int Connect(bool bFirst);
    // Closes the current device, if any.
    void Disconnect();
    // The settings to send on a connection (the first one merges the caller's into the gateway's):
    // 0 or the code.
    int ApplyGlobals(CKedLinkClientCANDll& oClient, bool bFirst);
    void Supervise();
    // Wakes the supervisor at once (a write found the link down).
    void Nudge();
    CKedLinkClientCANDll& CurrentClient();  // under m_oCommandMutex; throws 0x30000 when none

    const SPyCanSettings m_sSettings;
    CPyFrameQueue m_oQueue;

    std::mutex m_oCommandMutex;  // guards the four members below, serialises client commands
    int m_nHandle = -1;
    CKedLinkClientCANDll* m_poClient = nullptr;
    SPyCanGlobals m_sGlobals;
    bool m_bApplyGlobals = false;  // send m_sGlobals on every connection

    std::mutex m_oSupervisorMutex;  // guards the three flags below
    std::condition_variable m_oWake;
    bool m_bStopping = false;
    bool m_bNudged = false;
    bool m_bShutDown = false;
    std::atomic<unsigned long long> m_nReconnects{0};
    std::thread m_oSupervisor;
};
