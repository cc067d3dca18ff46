#include "runtime/libKedThread.h"

#include <cxxabi.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// The CKedThread whose Run() executes on this thread. It tells Terminate() that it is called from
// the thread itself without reading the pthread_t that pthread_create writes on the other thread.
thread_local const CKedThread* t_poCurrentThread = nullptr;

}  // namespace

CKedThread::CKedThread(uint32_t nStackSize) : m_nStackSize(nStackSize) {
    pthread_attr_init(&m_sAttributes);
    if (m_nStackSize != 0) {
        pthread_attr_setstacksize(&m_sAttributes, m_nStackSize);
    }
}

CKedThread::~CKedThread() {
    // Destroying the object from its own thread is a programmer error; skipping the join at least
    // avoids a self-deadlock.
    if (t_poCurrentThread != this) {
        JoinHeldThread();
    }
    // The attributes live as long as the object, so that a restart after Terminate() still works.
    pthread_attr_destroy(&m_sAttributes);
}

void CKedThread::SetThreadName(const char* sName) {
    if (sName == nullptr) {
        m_sThreadName[0] = '\0';
        return;
    }
    std::strncpy(m_sThreadName, sName, sizeof(m_sThreadName) - 1);
    m_sThreadName[sizeof(m_sThreadName) - 1] = '\0';
}

bool CKedThread::Start() {
    const int nState = m_nState.load();
    if (nState == STATE_STARTING || nState == STATE_RUNNING) {
        return false;
    }
    // A previous run has finished but its thread was never joined: join it now, or every restart
    // (one per reconnection of a connection) would leak a thread's stack and handle.
    JoinHeldThread();
    m_nState.store(STATE_STARTING);
    if (pthread_create(&m_nThread, &m_sAttributes, &CKedThread::ThreadProc, this) != 0) {
        m_nState.store(STATE_FINISHED);
        return false;
    }
    m_bHasThread = true;
    m_oStartEvent.Wait(KED_WAIT_INFINITE);
    return true;
}

void CKedThread::JoinHeldThread() {
    if (!m_bHasThread) {
        return;
    }
    m_oTerminationEvent.Signal();
    pthread_join(m_nThread, nullptr);
    m_oTerminationEvent.Reset();
    m_bHasThread = false;
    m_nThread = pthread_t{};
}

bool CKedThread::Terminate() {
    if (t_poCurrentThread == this) {
        return false;
    }
    JoinHeldThread();
    return true;
}

bool CKedThread::IsTerminationRequested() { return m_oTerminationEvent.Wait(0); }

void* CKedThread::ThreadProc(void* pThis) {
    CKedThread* const poThread = static_cast<CKedThread*>(pThis);
    t_poCurrentThread = poThread;
    poThread->m_bEndedByException.store(false);
    if (poThread->m_sThreadName[0] != '\0') {
        pthread_setname_np(pthread_self(), poThread->m_sThreadName);
    }
    // No exception may leave a thread (std::terminate would end the process), and the start
    // handshake must complete whatever Initialize() does. Forced unwinding (pthread_exit) must
    // pass through.
    try {
        poThread->Initialize();
    } catch (abi::__forced_unwind&) {
        poThread->m_oStartEvent.Signal();
        poThread->m_nState.store(STATE_FINISHED);
        throw;
    } catch (...) {
        poThread->m_bEndedByException.store(true);
    }
    poThread->m_oStartEvent.Signal();
    poThread->m_nState.store(STATE_RUNNING);
    try {
        poThread->Run();
    } catch (abi::__forced_unwind&) {
        poThread->m_nState.store(STATE_FINISHED);
        throw;
    } catch (...) {
        poThread->m_bEndedByException.store(true);
    }
    poThread->m_nState.store(STATE_FINISHED);
    t_poCurrentThread = nullptr;
    return nullptr;
}

void CKedThread::Sleep(long nSeconds, long nMilliseconds) {
    const long nTotalMs = nSeconds * 1000 + nMilliseconds;
    if (nTotalMs <= 0) {
        return;
    }
    timespec sLeft{nTotalMs / 1000, (nTotalMs % 1000) * 1000000L};
    while (nanosleep(&sLeft, &sLeft) != 0 && errno == EINTR) {
    }
}

void CKedThread::GetTimeCurrent(long& nSeconds, long& nNanoseconds) {
    timeval sNow{};
    gettimeofday(&sNow, nullptr);
    nSeconds = static_cast<long>(sNow.tv_sec);
    nNanoseconds = static_cast<long>(sNow.tv_usec) * 1000L;
}

void CKedThread::GetTime(long& nSeconds, long& nNanoseconds, long nAddSeconds, long nAddNanoseconds) {
    long nNowSeconds = 0;
    long nNowNanoseconds = 0;
    GetTimeCurrent(nNowSeconds, nNowNanoseconds);
    const long nSum = nNowNanoseconds + nAddNanoseconds;
    nSeconds = nNowSeconds + nAddSeconds + nSum / 1000000000L;
    nNanoseconds = nSum % 1000000000L;
}
