// CPySignalsBlocked: every signal blocked in the calling thread while the object lives.
//
// The library's threads (a device's reading and keep-alive threads, the aWire file writer) and the
// bus supervisor are created inside such a scope and inherit the blocked mask, so that Ctrl-C and
// every other signal reaches a Python thread, as Python's handlers expect: the main thread's wait
// for a frame then ends with EINTR and the KeyboardInterrupt comes at once. (The bridge blocks
// its signals around its opens for the same reason.)
#pragma once

#include <signal.h>

class CPySignalsBlocked {
public:
    CPySignalsBlocked() {
        sigset_t sAll;
        sigfillset(&sAll);
        pthread_sigmask(SIG_BLOCK, &sAll, &m_sPrevious);
    }
    ~CPySignalsBlocked() { pthread_sigmask(SIG_SETMASK, &m_sPrevious, nullptr); }
    CPySignalsBlocked(const CPySignalsBlocked&) = delete;
    CPySignalsBlocked& operator=(const CPySignalsBlocked&) = delete;

private:
    sigset_t m_sPrevious;
};
