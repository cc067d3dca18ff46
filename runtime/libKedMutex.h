// Locks and events for every worker thread of the library.
//
// CKedMutex is a non-recursive mutex whose lock can time out; CKedMutexLock holds one for a scope.
// They are the locks of the library; the one exception is the client engine's delivery gate, which
// must be recursive (client/KedLinkClient.h says why).
// CKedEvent is an auto-resetting event: one Signal wakes every thread waiting at that moment, and a
// Signal nobody waits for stays pending until one Wait consumes it.
//
// Time-outs are milliseconds; KED_WAIT_INFINITE (0xFFFFFFFF) waits without limit. Event deadlines
// are measured on the monotonic clock, so setting the system clock neither stretches nor cuts a
// wait; the bounded mutex lock uses a wall-clock deadline.
//
// Thread safety: every member function of both classes may be called from any thread, except that
// the constructor and destructor must not race with any other call on the same object.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>  // std::adopt_lock_t
#include <vector>

// A time-out of this value waits without limit.
constexpr uint32_t KED_WAIT_INFINITE = 0xFFFFFFFFu;

class CKedEvent;

class CKedMutex {
public:
    CKedMutex();
    virtual ~CKedMutex();
    CKedMutex(const CKedMutex&) = delete;
    CKedMutex& operator=(const CKedMutex&) = delete;

    // Takes the mutex. KED_WAIT_INFINITE blocks until it is free; any other value gives up after
    // that many milliseconds (0: only if it is free right now). Returns true when the caller holds
    // the mutex; false on time-out, on a failed lock call or when the clock cannot be read.
    // Locking a mutex the caller already holds is a programmer error (it is not recursive).
    bool Lock(uint32_t nTimeoutMs = KED_WAIT_INFINITE);

    // Releases the mutex held by the caller. Returns true when the unlock call succeeded.
    bool Unlock();

private:
    friend class CKedEvent;  // waits on the condition variable with this mutex
    pthread_mutex_t m_sMutex;
};

// Holds a CKedMutex from construction to the end of the scope: the one lock guard of the library.
class CKedMutexLock {
public:
    // Blocking lock without limit.
    explicit CKedMutexLock(CKedMutex& oMutex) : m_oMutex(oMutex) { m_bLocked = m_oMutex.Lock(KED_WAIT_INFINITE); }
    // Takes over a mutex the caller has locked itself (a bounded Lock that succeeded).
    CKedMutexLock(CKedMutex& oMutex, std::adopt_lock_t /*adopt*/) : m_oMutex(oMutex), m_bLocked(true) {}
    ~CKedMutexLock() {
        if (m_bLocked) {
            m_oMutex.Unlock();
        }
    }
    CKedMutexLock(const CKedMutexLock&) = delete;
    CKedMutexLock& operator=(const CKedMutexLock&) = delete;

    // False only if the lock call itself failed (a broken mutex); the scope then holds nothing.
    bool IsLocked() const { return m_bLocked; }

private:
    CKedMutex& m_oMutex;
    bool m_bLocked;
};

class CKedEvent {
public:
    CKedEvent();
    virtual ~CKedEvent();
    CKedEvent(const CKedEvent&) = delete;
    CKedEvent& operator=(const CKedEvent&) = delete;

    // Marks the event signalled and wakes every thread waiting on it now. Never blocks for long.
    void Signal();

    // Clears a pending signal. Meant for an event nobody waits on at that moment (before sending a
    // request whose confirmation will signal it); it takes the guard so that a Signal arriving from
    // another thread at the same time is not a data race.
    void Reset();

    // Waits until the event is signalled, at most nTimeoutMs milliseconds (KED_WAIT_INFINITE: no
    // limit; 0: a poll). Returns true when it was signalled (the pending flag is then cleared), false
    // on time-out. A Signal while several threads wait makes each of them return true.
    bool Wait(uint32_t nTimeoutMs);

    // Waits for the first of several events, polling every 10 ms. Returns the index in apoEvents of
    // the event found signalled (only its flag is cleared; among several, the lowest index wins), or
    // -1 once the time-out has expired. With KED_WAIT_INFINITE and no event that is ever signalled it
    // never returns. The pointers stay owned by the caller and must outlive the call.
    static int Wait(const std::vector<CKedEvent*>& apoEvents, uint32_t nTimeoutMs);

private:
    // Consumes a pending signal without waiting; the caller must not hold the guard.
    bool TryConsume();

    CKedMutex m_oGuard;           // guards the three members below
    pthread_cond_t m_sCondition;  // monotonic clock
    bool m_bSignalled = false;
    uint32_t m_nGeneration = 0;  // +1 (wrapping) per Signal, so every waiter of that moment sees it
};
