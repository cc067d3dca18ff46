// CKedThread: the base of every worker thread of the library (connection reader and keep-alive,
// server listener, trace receiver, file writer).
//
// A subclass supplies Run(); Start() creates the POSIX thread and returns once Initialize() has run
// in it; Terminate() asks Run() to stop (Run() polls IsTerminationRequested() once per pass) and
// joins the thread. A finished thread object may be started again: Start() first joins the thread
// that ran before. The destructor of every subclass must call Terminate() first, so that Run() has
// returned before the subclass part of the object goes away.
//
// Thread safety: Start(), Terminate() and the destructor are called by the owner, one at a time,
// never from the thread itself (Terminate() refuses that). IsTerminationRequested() is for the
// thread itself. IsRunning() and GetState() may be read from any thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "runtime/libKedMutex.h"

class CKedThread {
public:
    // Thread states as GetState() reports them.
    enum EState : int { STATE_CREATED = 0, STATE_STARTING = 1, STATE_RUNNING = 2, STATE_FINISHED = 3 };

    // nStackSize: the new thread's stack size in bytes, 0 = platform default.
    explicit CKedThread(uint32_t nStackSize = 0);
    virtual ~CKedThread();
    CKedThread(const CKedThread&) = delete;
    CKedThread& operator=(const CKedThread&) = delete;

    // Creates the thread and blocks until it has run Initialize(). Returns true then; false while
    // the object is starting or running (nothing changes) and when the thread cannot be created
    // (state finished). From the finished state it first joins the previous thread.
    bool Start();

    // Asks Run() to end (signals the termination event) and joins the thread, without time limit:
    // a Run() that never tests IsTerminationRequested() blocks this for ever. Does nothing without
    // a thread. Returns true when no thread is held any more; false, changing nothing, when called
    // from the thread itself (joining itself would deadlock). The state stays as Run() left it.
    bool Terminate();

    // For Run(): true once per termination request (the check consumes it), otherwise false.
    bool IsTerminationRequested();

    // Names the thread (for top, gdb, /proc/<pid>/task/*/comm); call before Start(). At most 15
    // characters are kept, the limit of pthread_setname_np. The text is copied.
    void SetThreadName(const char* sName);

    bool IsRunning() const { return m_nState.load() == STATE_RUNNING; }
    int GetState() const { return m_nState.load(); }
    // True when the last Initialize() or Run() ended by an exception, which the thread swallowed
    // rather than let it end the process. Subclasses should catch and map their own errors.
    bool EndedByException() const { return m_bEndedByException.load(); }

    // Does nothing: threads are ended cooperatively only. Kept for callers of the old interface.
    void Suspend() {}
    void Resume() {}

    // Sleeps nSeconds * 1000 + nMilliseconds milliseconds (negative totals do not sleep).
    static void Sleep(long nSeconds, long nMilliseconds);
    // The current wall-clock time; nanoseconds are whole microseconds * 1000.
    static void GetTimeCurrent(long& nSeconds, long& nNanoseconds);
    // The current wall-clock time plus an offset: the nanosecond sum's whole seconds carry into the
    // seconds (truncating toward zero), the remainder keeps the sign of that sum.
    static void GetTime(long& nSeconds, long& nNanoseconds, long nAddSeconds, long nAddNanoseconds);

protected:
    // The body of the thread; runs in the new thread.
    virtual void Run() = 0;
    // Runs in the new thread before Start() returns; the base version does nothing.
    virtual void Initialize() {}

private:
    static void* ThreadProc(void* pThis);
    void JoinHeldThread();

    pthread_t m_nThread{};      // valid only while m_bHasThread
    bool m_bHasThread = false;  // a joinable thread is held; owner side only
    pthread_attr_t m_sAttributes;
    uint32_t m_nStackSize;
    CKedEvent m_oTerminationEvent;
    CKedEvent m_oStartEvent;
    std::atomic<int> m_nState{STATE_CREATED};
    std::atomic<bool> m_bEndedByException{false};
    char m_sThreadName[16] = {};  // written before Start(), read by the new thread
};
