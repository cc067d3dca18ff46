/*
 * Keeps one CAN gateway connection usable from Python and, if asked to, restores it when it drops.
 * Connect opens a device, applies the bus settings and publishes the client; commands then use
 * that client under m_oCommandMutex, while received frames travel from the reading thread through
 * OnFrame and the handle registry into the bus's queue. A supervisor thread checks the link
 * periodically or when Send nudges it, and replaces a dead connection by Disconnect and Connect.
 * Shutdown has to stop that thread before it disconnects, or a new connection could appear behind
 * it.
 */
#include "python/src/PyCanBus.h"

#include <poll.h>
#include <pthread.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>

#include "api/DeviceManager.h"
#include "client/KedLinkClientCANDll.h"
#include "protocol/KedLinkErrors.h"
#include "protocol/KedLinkStates.h"
#include "python/src/PyError.h"
#include "python/src/PySignals.h"

namespace {

// A confirmation too short for the fields asked for: reported as one without fields, as the
// family classes do.
constexpr int kShortAnswer = KEDLINK_ERR_CONFIRMATION_INVALID | (KEDLINK_DEVICE_CAN << 8);

// Which queue the frames of a handle go to. A handle is registered once its device is open and
// removed after the device is closed, which joins its reading thread: no frame of a handle can be
// on its way when it is removed, so the queue may be used after the look-up without the lock.
std::mutex goRegistryMutex;  // guards gaoQueues
// Shared by all buses of the process, because the frame callback gets a handle and no pointer to
// its bus. The queues are not owned here: each is a member of the bus that registered it.
std::map<int, CPyFrameQueue*> gaoQueues;

void Register(const int nHandle, CPyFrameQueue* poQueue) {
    std::lock_guard<std::mutex> oLock(goRegistryMutex);
    gaoQueues[nHandle] = poQueue;
}

void Unregister(const int nHandle) {
    std::lock_guard<std::mutex> oLock(goRegistryMutex);
    gaoQueues.erase(nHandle);
}

CPyFrameQueue* Lookup(const int nHandle) {
    std::lock_guard<std::mutex> oLock(goRegistryMutex);
    const auto it = gaoQueues.find(nHandle);
    return it != gaoQueues.end() ? it->second : nullptr;
}

// Waits until the socket takes more bytes: false after nTimeoutMs. A broken socket counts as
// ready, so that the write reports what is wrong.
bool WaitWritable(const int nFd, const int nTimeoutMs) {
    // The deadline is fixed once, so interrupted polls do not lengthen the wait: with 100 ms and a
    // signal after 40, the next poll gets the remaining 60.
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        const auto nLeftMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - std::chrono::steady_clock::now()).count();
        pollfd sPoll{nFd, POLLOUT, 0};
        // A negative timeout would make poll wait without end, so a passed deadline becomes 0.
        // That still looks at the socket once, which also makes a timeout of 0 a plain test.
        const int nReady = poll(&sPoll, 1, nLeftMs > 0 ? static_cast<int>(nLeftMs) : 0);
        if (nReady > 0 || (nReady < 0 && errno != EINTR)) {
            return true;
        }
        if (nReady == 0) {
            return false;
        }
    }
}

}  // namespace

// The first connection is made on the caller's thread, so a failure raises here and no supervisor
// is started. Later connections are the supervisor's alone.
CPyCanBus::CPyCanBus(const SPyCanSettings& sSettings) : m_sSettings(sSettings), m_oQueue(sSettings.m_nQueueFrames) {
    const int nCode = Connect(true);
    PyCheck(nCode, CPyKedError::eOpening);
    if (m_sSettings.m_bReconnect) {
        const CPySignalsBlocked oBlocked;
        m_oSupervisor = std::thread([this] { Supervise(); });
    }
}

CPyCanBus::~CPyCanBus() { Shutdown(); }

void CPyCanBus::Shutdown() {
    {
        // Flag and test share one lock, so only the first caller goes on; the destructor may thus
        // follow an explicit Shutdown. The lock is released before the join, because the
        // supervisor needs it to leave its loop.
        std::lock_guard<std::mutex> oLock(m_oSupervisorMutex);
        if (m_bShutDown) {
            return;
        }
        m_bShutDown = true;
        m_bStopping = true;
    }
    m_oWake.notify_all();
    if (m_oSupervisor.joinable()) {
        m_oSupervisor.join();
    }
    m_oQueue.Close();
    Disconnect();
}

int CPyCanBus::Connect(const bool bFirst) {
    // The device's reading and keep-alive threads start in here.
    const CPySignalsBlocked oBlocked;
    int nHandle = -1;
    // Ports above 255 are limited before the cast, which would otherwise wrap 256 to 0.
    int nCode = CDeviceManager::OpenDevice(
        &nHandle, m_sSettings.m_sAddress.c_str(), static_cast<int>(m_sSettings.m_nTimeoutMs), KEDLINK_DEVICE_CAN,
        static_cast<uint8_t>(m_sSettings.m_nPort > 0xFF ? 0xFF : m_sSettings.m_nPort), CKedLinkClient::kProtocolTcp,
        true);
    if (nCode != KEDLINK_OK) {
        return nCode;
    }
    const CDevice* const poDevice = CDeviceManager::GetDevice(nHandle);
    auto* const poClient = dynamic_cast<CKedLinkClientCANDll*>(poDevice != nullptr ? poDevice->m_poClient : nullptr);
    nCode = poClient == nullptr ? KEDLINK_ERR_INVALID_HANDLE
                                : poClient->Open(m_sSettings.m_bConfirmWrites, m_sSettings.m_bMonitor);
    // Each step runs only if the one before it succeeded, so nCode keeps the first error, and the
    // single exit below closes the half-prepared device.
    if (nCode == KEDLINK_OK) {
        nCode = ApplyGlobals(*poClient, bFirst);
    }
    if (nCode == KEDLINK_OK && m_sSettings.m_nKeepAliveS != 0) {
        nCode = poClient->StartAlive(m_sSettings.m_nKeepAliveS);
    }
    if (nCode != KEDLINK_OK) {
        static_cast<void>(CDeviceManager::CloseDevice(nHandle));
        return nCode;
    }
    // The order matters: the clock mapping restarts before frames of this connection can arrive,
    // and the handle is registered before the callback is set, since OnFrame drops frames whose
    // handle it cannot find.
    m_oQueue.RestartClockMapping();
    Register(nHandle, &m_oQueue);
    poClient->SetCallbackEx(&CPyCanBus::OnFrame);
    // The client is published last, fully set up. Until then commands fail as not connected and do
    // not wait for the slow opening, which runs without this lock.
    std::lock_guard<std::mutex> oLock(m_oCommandMutex);
    m_nHandle = nHandle;
    m_poClient = poClient;
    return KEDLINK_OK;
}

void CPyCanBus::Disconnect() {
    int nHandle = -1;
    {
        // Commands hold this mutex for their whole call, so once the pointer is cleared none of
        // them still uses the client about to be destroyed. A second call finds -1 and does
        // nothing.
        std::lock_guard<std::mutex> oLock(m_oCommandMutex);
        nHandle = m_nHandle;
        m_nHandle = -1;
        m_poClient = nullptr;
    }
    if (nHandle >= 0) {
        // Destroying the client disconnects it (a disconnect request while the link is up) and
        // joins its reading thread; only then may the handle leave the registry.
        static_cast<void>(CDeviceManager::CloseDevice(nHandle));
        Unregister(nHandle);
    }
}

int CPyCanBus::ApplyGlobals(CKedLinkClientCANDll& oClient, const bool bFirst) {
    const SPyCanSettings& s = m_sSettings;
    SPyCanGlobals g;
    bool bApply = false;
    {
        std::lock_guard<std::mutex> oLock(m_oCommandMutex);
        g = m_sGlobals;
        bApply = m_bApplyGlobals;
    }
    // Read, merge and write happen on the first connection only. If just a bit rate is named, the
    // mode, termination, high speed and timestamp values reported by the gateway are sent back
    // unchanged.
    if (bFirst && (s.m_onBitrate || s.m_onMode || s.m_obTermination || s.m_obHighSpeed || s.m_obTimestamps)) {
        bool bReceived = false;
        const int nCode =
            oClient.GetGlobals(g.m_nBitrate, g.m_nMode, g.m_bTermination, g.m_bHighSpeed, g.m_bTimestamps, bReceived);
        if (nCode != KEDLINK_OK) {
            return nCode;
        }
        // The settings left unnamed keep the gateway's: never values it did not report.
        if (!bReceived) {
            return kShortAnswer;
        }
        g.m_nBitrate = s.m_onBitrate.value_or(g.m_nBitrate);
        g.m_nMode = s.m_onMode.value_or(g.m_nMode);
        g.m_bTermination = s.m_obTermination.value_or(g.m_bTermination);
        g.m_bHighSpeed = s.m_obHighSpeed.value_or(g.m_bHighSpeed);
        g.m_bTimestamps = s.m_obTimestamps.value_or(g.m_bTimestamps);
        bApply = true;
    }
    if (!bApply) {
        return KEDLINK_OK;
    }
    const int nCode = oClient.SetGlobals(g.m_nBitrate, g.m_nMode, g.m_bTermination, g.m_bHighSpeed, g.m_bTimestamps);
    // Settings are remembered only after the gateway accepted them. A reconnection sends the
    // remembered set as it is, including changes made since by Configure.
    if (nCode == KEDLINK_OK && bFirst) {
        std::lock_guard<std::mutex> oLock(m_oCommandMutex);
        m_sGlobals = g;
        m_bApplyGlobals = true;
    }
    return nCode;
}

void CPyCanBus::Supervise() {
    // Linux allows 15 characters plus the terminator for a thread name, and this one uses all 15;
    // a longer name would be refused.
    pthread_setname_np(pthread_self(), "kedlink-py-link");
    std::unique_lock<std::mutex> oLock(m_oSupervisorMutex);
    auto tNext = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCheckPeriodMs);
    while (!m_bStopping) {
        m_oWake.wait_until(oLock, tNext, [this] { return m_bStopping || m_bNudged; });
        if (m_bStopping) {
            break;
        }
        // Cleared before the link is checked, so a nudge that arrives during the check survives
        // and causes another pass at once.
        m_bNudged = false;
        // Reconnecting can take long; without the lock, Nudge and Shutdown can set their flags
        // meanwhile.
        oLock.unlock();
        bool bUp = GetConnectState() == KEDLINK_STATE_CONNECTED;
        if (!bUp) {
            Disconnect();
            bUp = Connect(false) == KEDLINK_OK;
            if (bUp) {
                ++m_nReconnects;
            }
        }
        oLock.lock();
        // Counted from the end of the attempt, so a slow failed connection is still followed by a
        // full retry pause.
        tNext = std::chrono::steady_clock::now() + std::chrono::milliseconds(bUp ? kCheckPeriodMs : kRetryPeriodMs);
    }
}

void CPyCanBus::Nudge() {
    {
        std::lock_guard<std::mutex> oLock(m_oSupervisorMutex);
        m_bNudged = true;
    }
    m_oWake.notify_all();
}

// The caller must hold m_oCommandMutex and keep it while using the reference, since Disconnect may
// otherwise have the client destroyed.
CKedLinkClientCANDll& CPyCanBus::CurrentClient() {
    if (m_poClient == nullptr) {
        throw CPyKedError(KEDLINK_ERR_NOT_CONNECTED, CPyKedError::eOperation);
    }
    return *m_poClient;
}

void CPyCanBus::Send(const uint32_t nId, const uint8_t nFlags, const char* pData, const uint8_t nLength,
                     const int nTimeoutMs) {
    // A negative timeout skips the wait. Otherwise the socket is fetched under the lock but
    // awaited without it, so other commands can proceed; the client is looked up again afterwards
    // because it may have been replaced.
    if (nTimeoutMs >= 0) {
        CKedIPBase::SocketHandle poSocket;
        {
            std::lock_guard<std::mutex> oLock(m_oCommandMutex);
            poSocket = CurrentClient().GetConnection()->GetSocketHandle();
        }
        if (poSocket && !WaitWritable(poSocket->Get(), nTimeoutMs)) {
            throw CPyKedError(KEDLINK_ERR_TIMEOUT, CPyKedError::eOperation);
        }
    }
    int nCode = KEDLINK_OK;
    {
        std::lock_guard<std::mutex> oLock(m_oCommandMutex);
        nCode = CurrentClient().Write(static_cast<int>(nId), pData, nLength, nFlags, nullptr, nullptr);
    }
    // GetConnectState locks the same non-recursive mutex, hence the closed scope above. The nudge
    // spares the wait for the next periodic check, but the frame is not sent again: PyCheck still
    // reports the error.
    if ((nCode & KEDLINK_MASK_LIBRARY) != 0 && GetConnectState() != KEDLINK_STATE_CONNECTED) {
        Nudge();
    }
    PyCheck(nCode);
}

int CPyCanBus::GetConnectState() {
    std::lock_guard<std::mutex> oLock(m_oCommandMutex);
    return m_poClient != nullptr ? m_poClient->GetConnectState() : static_cast<int>(KEDLINK_STATE_DISCONNECTED);
}

SPyCanGlobals CPyCanBus::ReadGlobals() {
    std::lock_guard<std::mutex> oLock(m_oCommandMutex);
    SPyCanGlobals g;
    bool bReceived = false;
    PyCheck(CurrentClient().GetGlobals(g.m_nBitrate, g.m_nMode, g.m_bTermination, g.m_bHighSpeed, g.m_bTimestamps,
                                       bReceived));
    PyCheck(bReceived ? KEDLINK_OK : kShortAnswer);
    return g;
}

void CPyCanBus::Configure(const std::optional<unsigned int>& onBitrate, const std::optional<unsigned char>& onMode,
                          const std::optional<bool>& obTermination, const std::optional<bool>& obHighSpeed,
                          const std::optional<bool>& obTimestamps) {
    std::lock_guard<std::mutex> oLock(m_oCommandMutex);
    CKedLinkClientCANDll& oClient = CurrentClient();
    SPyCanGlobals g = m_sGlobals;
    // Remembered settings serve as the base without asking the gateway; it is read only when there
    // are none. The lock spans reading and writing, so two calls cannot overwrite each other's
    // changes.
    if (!m_bApplyGlobals) {
        bool bReceived = false;
        PyCheck(
            oClient.GetGlobals(g.m_nBitrate, g.m_nMode, g.m_bTermination, g.m_bHighSpeed, g.m_bTimestamps, bReceived));
        PyCheck(bReceived ? KEDLINK_OK : kShortAnswer);
    }
    g.m_nBitrate = onBitrate.value_or(g.m_nBitrate);
    g.m_nMode = onMode.value_or(g.m_nMode);
    g.m_bTermination = obTermination.value_or(g.m_bTermination);
    g.m_bHighSpeed = obHighSpeed.value_or(g.m_bHighSpeed);
    g.m_bTimestamps = obTimestamps.value_or(g.m_bTimestamps);
    // Throws on failure, which leaves the remembered settings as they were.
    PyCheck(oClient.SetGlobals(g.m_nBitrate, g.m_nMode, g.m_bTermination, g.m_bHighSpeed, g.m_bTimestamps));
    m_sGlobals = g;
    m_bApplyGlobals = true;
}

void CPyCanBus::SetGatewayTime(const double dSeconds) {
    // Rounding to whole microseconds before splitting carries correctly: 1.9999999 becomes 2 s and
    // 0 µs.
    const long long nMicroseconds = std::llround(dSeconds * 1e6);
    long long nWhole = nMicroseconds / 1000000;
    long long nPart = nMicroseconds % 1000000;
    // Division truncates toward zero, but tv_usec must not be negative: -0.25 gives 0 and -250000,
    // corrected to -1 s and 750000 µs.
    if (nPart < 0) {
        nPart += 1000000;
        --nWhole;
    }
    timeval sTime{};
    sTime.tv_sec = static_cast<time_t>(nWhole);
    sTime.tv_usec = static_cast<suseconds_t>(nPart);
    std::lock_guard<std::mutex> oLock(m_oCommandMutex);
    PyCheck(CurrentClient().SetTime(sTime));
}

std::pair<bool, double> CPyCanBus::GetGatewayTime() {
    bool bFlag = false;
    timeval sTime{};
    std::lock_guard<std::mutex> oLock(m_oCommandMutex);
    bool bReceived = false;
    PyCheck(CurrentClient().GetTime(bFlag, sTime, bReceived));
    PyCheck(bReceived ? KEDLINK_OK : kShortAnswer);
    return {bFlag, static_cast<double>(sTime.tv_sec) + static_cast<double>(sTime.tv_usec) * 1e-6};
}

unsigned long long CPyCanBus::GetReconnects() const { return m_nReconnects.load(); }

void CPyCanBus::OnFrame(const unsigned int nIdentifier, const char* pData, const int nLength, const int nFlags,
                        const int nHandle, const int nSeconds, const int nMicroseconds) {
    CPyFrameQueue* const poQueue = Lookup(nHandle);
    if (poQueue != nullptr) {
        poQueue->Push(nIdentifier, pData, nLength, nFlags, nSeconds, nMicroseconds);
    }
}
