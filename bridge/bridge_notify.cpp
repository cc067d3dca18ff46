/*
 * Sends the service's state to systemd when Init has found a notification socket, and otherwise
 * does nothing. Init must come first, since it sets the flag that the other calls test. The caller
 * passes in the time, and its calls drive both periods.
 */
#include "bridge/bridge_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>

void CServiceNotifier::Init(std::chrono::steady_clock::time_point oNow) {
    const char* const sSocket = std::getenv("NOTIFY_SOCKET");
    m_bActive = sSocket != nullptr && sSocket[0] != '\0';
    if (!m_bActive) {
        return;
    }
    uint64_t nWatchdogUs = 0;
    if (sd_watchdog_enabled(0, &nWatchdogUs) > 0 && nWatchdogUs > 0) {
        // A limit of 30 s gives 7.5 s; without one the period stays zero, which Watchdog takes as
        // off.
        m_oWatchdogPeriod = std::chrono::microseconds(nWatchdogUs / 4);
    }
    // The first Watchdog call sends at once; the periodic status waits, as Ready carries a status
    // itself.
    m_oNextWatchdog = oNow;
    m_oNextStatus = oNow + kStatusPeriod;
}

void CServiceNotifier::Ready(const char* sStatus) {
    if (!m_bActive) {
        return;
    }
    char acMessage[512];
    // The line end separates two assignments, so sStatus must hold none; text beyond the buffer is
    // cut.
    std::snprintf(acMessage, sizeof acMessage, "READY=1\nSTATUS=%s", sStatus);
    Send(acMessage);
}

bool CServiceNotifier::StatusDue(std::chrono::steady_clock::time_point oNow) const {
    return m_bActive && oNow >= m_oNextStatus;
}

void CServiceNotifier::Status(std::chrono::steady_clock::time_point oNow, const char* sStatus) {
    if (!m_bActive) {
        return;
    }
    char acMessage[512];
    std::snprintf(acMessage, sizeof acMessage, "STATUS=%s", sStatus);
    Send(acMessage);
    m_oNextStatus = oNow + kStatusPeriod;
}

void CServiceNotifier::Watchdog(std::chrono::steady_clock::time_point oNow) {
    if (!m_bActive || m_oWatchdogPeriod == std::chrono::steady_clock::duration::zero() || oNow < m_oNextWatchdog) {
        return;
    }
    Send("WATCHDOG=1");
    // Counted from now, so a late pass causes no burst.
    m_oNextWatchdog = oNow + m_oWatchdogPeriod;
}

void CServiceNotifier::Stopping() {
    if (m_bActive) {
        Send("STOPPING=1");
    }
}

void CServiceNotifier::Send(const char* sMessage) const {
    // A failed notification changes nothing in what the bridge does; systemd acts on the missing
    // readiness or watchdog by itself.
    static_cast<void>(sd_notify(0, sMessage));
}
