// Tells systemd how the bridge is doing, through sd_notify(3): READY=1 once the SocketCAN side is
// up, STATUS= with the link and the counters, WATCHDOG=1 from the main loop while it runs (so that
// a loop that no longer passes is restarted), STOPPING=1 on a stop. Only when systemd asked for it
// (NOTIFY_SOCKET is set): otherwise every call returns at once, and no status text is built.
//
// The watchdog is fed at a quarter of the interval that systemd passes (WATCHDOG_USEC); the status
// is sent every few seconds, and by the caller whenever the link changes.
//
// Threads: the main thread alone. A notification is one datagram to systemd, sent by the calling
// thread; systemd reads them at once, so the call does not wait in practice.
#pragma once

#include <chrono>
#include <cstdint>

class CServiceNotifier {
public:
    static constexpr std::chrono::seconds kStatusPeriod{5};

    // Reads NOTIFY_SOCKET and WATCHDOG_USEC; oNow starts the periods.
    void Init(std::chrono::steady_clock::time_point oNow);
    bool IsActive() const { return m_bActive; }

    // READY=1 with a first status line.
    void Ready(const char* sStatus);
    // True when the status period has passed since the last status line.
    bool StatusDue(std::chrono::steady_clock::time_point oNow) const;
    void Status(std::chrono::steady_clock::time_point oNow, const char* sStatus);
    // WATCHDOG=1 when it is due; call on every pass of the main loop.
    void Watchdog(std::chrono::steady_clock::time_point oNow);
    void Stopping();

private:
    void Send(const char* sMessage) const;

    bool m_bActive = false;
    std::chrono::steady_clock::duration m_oWatchdogPeriod{};  // zero: no watchdog
    std::chrono::steady_clock::time_point m_oNextWatchdog{};
    std::chrono::steady_clock::time_point m_oNextStatus{};
};
