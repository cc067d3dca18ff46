// CPyFrameQueue: the received CAN frames of one python-can bus, between the library's reading
// thread, which appends them, and the Python threads that take them.
//
// A ring of a fixed number of frames, allocated once: appending copies the frame into its slot and
// allocates nothing. An eventfd is readable exactly while the queue holds a frame (or once the
// queue is closed), so that a Python thread can wait for the next frame in poll() with the GIL
// released, and asyncio can watch the descriptor; nothing polls in a loop. The reading thread never
// touches Python: it takes only m_oMutex, briefly.
//
// The queue also turns the frame's time into the host's clock (MapTime): the gateway's time stamp
// when the frame carries one, mapped onto the host clock by an offset that follows the smallest
// arrival-minus-stamp difference seen, else the arrival time.
//
// Thread safety: every operation may be called from any thread; m_oMutex guards the ring, the
// counters, the closed flag, the eventfd's counter and the clock mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/KedFileDescriptor.h"

struct SPyFrame {
    uint32_t m_nId = 0;
    uint8_t m_nFlags = 0;   // bit 0 extended identifier, bit 1 remote frame, bit 2 gateway time stamp
    uint8_t m_nLength = 0;  // data bytes, at most kMaxDataBytes
    uint8_t m_anData[64] = {};
    double m_dTimestamp = 0.0;  // seconds since 1970 on the host's clock
};

class CPyFrameQueue {
public:
    static constexpr std::size_t kMaxDataBytes = sizeof(SPyFrame::m_anData);

    // What Wait found.
    enum EWait { eReady, eTimeout, eInterrupted, eClosed };

    // A queue of nCapacityFrames (at least 1). Throws std::system_error when no eventfd can be
    // made, std::bad_alloc without memory.
    explicit CPyFrameQueue(std::size_t nCapacityFrames);
    CPyFrameQueue(const CPyFrameQueue&) = delete;
    CPyFrameQueue& operator=(const CPyFrameQueue&) = delete;

    // Appends one frame from the reading thread, its time taken now: nSeconds/nMicroseconds are the
    // gateway's stamp, used when flags bit 2 is set. A full or closed queue drops the frame and
    // counts it. A length above kMaxDataBytes keeps the first kMaxDataBytes bytes. Never blocks
    // beyond the mutex.
    void Push(uint32_t nId, const char* pData, int nLength, int nFlags, int nSeconds, int nMicroseconds);
    // Takes the oldest frame; false when there is none.
    bool Pop(SPyFrame& sFrame);
    // Waits up to nTimeoutMs (negative: without limit) until a frame is queued or the queue is
    // closed. eInterrupted when a signal cut the wait short (the caller runs the signal handlers
    // and waits again for what is left). Call without any lock held.
    EWait Wait(int nTimeoutMs) const;
    // Wakes every waiter for good; later Pushes are dropped. Idempotent.
    void Close();
    bool IsClosed() const;
    // The next frame with a time stamp starts the mapping afresh (a new link, whose gateway clock
    // may have been set since).
    void RestartClockMapping();

    // Readable while a frame is queued or the queue is closed; stays the queue's.
    int GetDescriptor() const { return m_oEvent.Get(); }
    std::size_t GetCount() const;
    // Frames dropped because the queue was full.
    unsigned long long GetDropped() const;

private:
    double MapTime(bool bStamped, int nSeconds, int nMicroseconds);  // under m_oMutex
    void Signal() const;                                             // under m_oMutex
    void Drain() const;                                              // under m_oMutex

    CKedFileDescriptor m_oEvent;
    mutable std::mutex m_oMutex;  // guards everything below
    std::vector<SPyFrame> m_asRing;
    std::size_t m_nHead = 0;  // oldest frame
    std::size_t m_nCount = 0;
    unsigned long long m_nDropped = 0;
    bool m_bClosed = false;
    bool m_bHaveOffset = false;
    double m_dOffsetSeconds = 0.0;  // host clock minus gateway clock, as estimated
    double m_dLastStampSeconds = 0.0;
};
