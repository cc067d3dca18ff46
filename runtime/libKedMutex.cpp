#include "runtime/libKedMutex.h"

#include <cerrno>
#include <ctime>

namespace {

// Deadlines live on the monotonic clock: a wall-clock step (NTP at boot, a manual date change)
// would otherwise make a one-second confirmation wait last for hours, or end at once.
bool DeadlineAfter(uint32_t nTimeoutMs, timespec& sDeadline, clockid_t nClock = CLOCK_MONOTONIC) {
    timespec sNow{};
    if (clock_gettime(nClock, &sNow) != 0) {
        return false;
    }
    sDeadline.tv_sec = sNow.tv_sec + static_cast<time_t>(nTimeoutMs / 1000u);
    long nNs = sNow.tv_nsec + static_cast<long>(nTimeoutMs % 1000u) * 1000000L;
    if (nNs > 999999999L) {
        sDeadline.tv_sec += 1;
        nNs -= 1000000000L;
    }
    sDeadline.tv_nsec = nNs;
    return true;
}

bool DeadlinePassed(const timespec& sDeadline) {
    timespec sNow{};
    if (clock_gettime(CLOCK_MONOTONIC, &sNow) != 0) {
        return true;
    }
    return sNow.tv_sec > sDeadline.tv_sec || (sNow.tv_sec == sDeadline.tv_sec && sNow.tv_nsec >= sDeadline.tv_nsec);
}

void SleepMs(long nMs) {
    timespec sLeft{nMs / 1000, (nMs % 1000) * 1000000L};
    while (nanosleep(&sLeft, &sLeft) != 0 && errno == EINTR) {
    }
}

}  // namespace

CKedMutex::CKedMutex() { pthread_mutex_init(&m_sMutex, nullptr); }

CKedMutex::~CKedMutex() { pthread_mutex_destroy(&m_sMutex); }

bool CKedMutex::Lock(uint32_t nTimeoutMs) {
    if (nTimeoutMs == KED_WAIT_INFINITE) {
        return pthread_mutex_lock(&m_sMutex) == 0;
    }
    if (nTimeoutMs == 0) {
        return pthread_mutex_trylock(&m_sMutex) == 0;
    }
    // The timed lock keeps the wall clock: pthread_mutex_clocklock would be immune to clock steps,
    // but ThreadSanitizer (GCC 12) does not know it and then reports every later unlock as wrong.
    // Only this rarely used bounded form is affected; events wait on the monotonic clock.
    timespec sDeadline{};
    if (!DeadlineAfter(nTimeoutMs, sDeadline, CLOCK_REALTIME)) {
        return false;
    }
    return pthread_mutex_timedlock(&m_sMutex, &sDeadline) == 0;
}

bool CKedMutex::Unlock() { return pthread_mutex_unlock(&m_sMutex) == 0; }

CKedEvent::CKedEvent() {
    pthread_condattr_t sAttr;
    pthread_condattr_init(&sAttr);
    pthread_condattr_setclock(&sAttr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_sCondition, &sAttr);
    pthread_condattr_destroy(&sAttr);
}

CKedEvent::~CKedEvent() { pthread_cond_destroy(&m_sCondition); }

void CKedEvent::Signal() {
    CKedMutexLock oLock(m_oGuard);
    ++m_nGeneration;
    m_bSignalled = true;
    pthread_cond_broadcast(&m_sCondition);
}

void CKedEvent::Reset() {
    CKedMutexLock oLock(m_oGuard);
    m_bSignalled = false;
}

bool CKedEvent::Wait(uint32_t nTimeoutMs) {
    // A wait of no time is a look at the flag. The timed wait would give the same answer, but only
    // after a futex call with an expired deadline, and threads ask this once per received block.
    if (nTimeoutMs == 0) {
        return TryConsume();
    }
    timespec sDeadline{};
    const bool bLimited = nTimeoutMs != KED_WAIT_INFINITE;
    // The deadline is fixed once, so spurious wake-ups cannot stretch the wait beyond its time-out.
    if (bLimited && !DeadlineAfter(nTimeoutMs, sDeadline)) {
        return false;
    }
    CKedMutexLock oLock(m_oGuard);
    const uint32_t nGeneration = m_nGeneration;
    for (;;) {
        // The generation check lets every thread that waited during a Signal return true, even
        // after the first of them has already cleared the flag.
        if (m_bSignalled || m_nGeneration != nGeneration) {
            m_bSignalled = false;
            return true;
        }
        if (!bLimited) {
            pthread_cond_wait(&m_sCondition, &m_oGuard.m_sMutex);
        } else if (pthread_cond_timedwait(&m_sCondition, &m_oGuard.m_sMutex, &sDeadline) == ETIMEDOUT) {
            // A Signal may have come together with the time-out; it wins.
            if (m_bSignalled || m_nGeneration != nGeneration) {
                m_bSignalled = false;
                return true;
            }
            return false;
        }
    }
}

bool CKedEvent::TryConsume() {
    CKedMutexLock oLock(m_oGuard);
    const bool bWasSignalled = m_bSignalled;
    m_bSignalled = false;
    return bWasSignalled;
}

int CKedEvent::Wait(const std::vector<CKedEvent*>& apoEvents, uint32_t nTimeoutMs) {
    timespec sDeadline{};
    const bool bLimited = nTimeoutMs != KED_WAIT_INFINITE;
    if (bLimited && !DeadlineAfter(nTimeoutMs, sDeadline)) {
        return -1;
    }
    for (;;) {
        for (size_t i = 0; i < apoEvents.size(); ++i) {
            if (apoEvents[i] != nullptr && apoEvents[i]->TryConsume()) {
                return static_cast<int>(i);
            }
        }
        if (bLimited && DeadlinePassed(sDeadline)) {
            return -1;
        }
        SleepMs(10);
    }
}
