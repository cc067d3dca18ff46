#include "python/src/PyFrameQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

namespace {

// A gateway's crystal may run this much slower than the host's clock (100 ppm); the offset may
// grow by that much per second of gateway time, so that a slow gateway clock does not leave the
// stamps further and further behind the arrivals.
constexpr double kDriftAllowance = 1e-4;
// A sample this far from the estimate means the gateway's clock was set: start again from it.
constexpr double kResyncSeconds = 1.0;

double HostNowSeconds() {
    timespec sNow{};
    clock_gettime(CLOCK_REALTIME, &sNow);
    return static_cast<double>(sNow.tv_sec) + static_cast<double>(sNow.tv_nsec) * 1e-9;
}

}  // namespace

CPyFrameQueue::CPyFrameQueue(const std::size_t nCapacityFrames)
    : m_oEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_asRing(std::max<std::size_t>(nCapacityFrames, 1)) {
    if (!m_oEvent.IsValid()) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

void CPyFrameQueue::Push(const uint32_t nId, const char* pData, const int nLength, const int nFlags, const int nSeconds,
                         const int nMicroseconds) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    if (m_bClosed || m_nCount == m_asRing.size()) {
        ++m_nDropped;
        return;
    }
    SPyFrame& sFrame = m_asRing[(m_nHead + m_nCount) % m_asRing.size()];
    sFrame.m_nId = nId;
    sFrame.m_nFlags = static_cast<uint8_t>(nFlags);
    const std::size_t nCopy =
        nLength <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(nLength), kMaxDataBytes);
    sFrame.m_nLength = static_cast<uint8_t>(nCopy);
    if (nCopy != 0 && pData != nullptr) {
        std::memcpy(sFrame.m_anData, pData, nCopy);
    }
    sFrame.m_dTimestamp = MapTime((nFlags & 0x04) != 0, nSeconds, nMicroseconds);
    if (m_nCount++ == 0) {
        Signal();
    }
}

bool CPyFrameQueue::Pop(SPyFrame& sFrame) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    if (m_nCount == 0) {
        return false;
    }
    sFrame = m_asRing[m_nHead];
    m_nHead = (m_nHead + 1) % m_asRing.size();
    if (--m_nCount == 0 && !m_bClosed) {
        Drain();
    }
    return true;
}

CPyFrameQueue::EWait CPyFrameQueue::Wait(const int nTimeoutMs) const {
    pollfd sPoll{m_oEvent.Get(), POLLIN, 0};
    const int nReady = poll(&sPoll, 1, nTimeoutMs < 0 ? -1 : nTimeoutMs);
    if (nReady < 0) {
        return errno == EINTR ? eInterrupted : eClosed;
    }
    if (nReady == 0) {
        return eTimeout;
    }
    return IsClosed() ? eClosed : eReady;
}

void CPyFrameQueue::Close() {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    if (!m_bClosed) {
        m_bClosed = true;
        if (m_nCount == 0) {
            Signal();
        }
    }
}

bool CPyFrameQueue::IsClosed() const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_bClosed;
}

void CPyFrameQueue::RestartClockMapping() {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_bHaveOffset = false;
}

std::size_t CPyFrameQueue::GetCount() const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_nCount;
}

unsigned long long CPyFrameQueue::GetDropped() const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_nDropped;
}

// Every arrival is later than its stamp by the clocks' offset plus the way through the gateway and
// the network, never earlier; the smallest difference seen is therefore the best estimate of the
// offset, and the stamps keep the gateway's own spacing of the frames instead of the jitter of the
// link.
double CPyFrameQueue::MapTime(const bool bStamped, const int nSeconds, const int nMicroseconds) {
    const double dArrival = HostNowSeconds();
    if (!bStamped) {
        return dArrival;
    }
    const double dStamp = static_cast<double>(nSeconds) + static_cast<double>(nMicroseconds) * 1e-6;
    const double dSample = dArrival - dStamp;
    if (!m_bHaveOffset || std::fabs(dSample - m_dOffsetSeconds) > kResyncSeconds) {
        m_dOffsetSeconds = dSample;
        m_bHaveOffset = true;
    } else {
        const double dElapsed = std::max(0.0, dStamp - m_dLastStampSeconds);
        m_dOffsetSeconds = std::min(m_dOffsetSeconds + kDriftAllowance * dElapsed, dSample);
    }
    m_dLastStampSeconds = dStamp;
    return dStamp + m_dOffsetSeconds;
}

void CPyFrameQueue::Signal() const {
    const uint64_t nOne = 1;
    // The counter cannot overflow (it holds 0 or 1), so the write only fails on a broken descriptor,
    // which the waiters then see as never readable: nothing better to do here.
    static_cast<void>(write(m_oEvent.Get(), &nOne, sizeof(nOne)));
}

void CPyFrameQueue::Drain() const {
    uint64_t nValue = 0;
    static_cast<void>(read(m_oEvent.Get(), &nValue, sizeof(nValue)));
}
