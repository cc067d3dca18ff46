// CKedFileDescriptor: sole owner of one POSIX file descriptor (socket, SocketCAN fd, file).
// -1 means empty. The destructor closes what it holds; moving passes ownership and leaves the
// source empty. Not thread-safe: one owner uses it at a time (reading the number from several
// threads is fine while nobody closes or moves it).
#pragma once

#include <unistd.h>

#include <cerrno>

class CKedFileDescriptor {
public:
    CKedFileDescriptor() noexcept = default;
    // Takes ownership of nFd (-1: empty).
    explicit CKedFileDescriptor(int nFd) noexcept : m_nFd(nFd) {}
    ~CKedFileDescriptor() { (void)Close(); }

    CKedFileDescriptor(const CKedFileDescriptor&) = delete;
    CKedFileDescriptor& operator=(const CKedFileDescriptor&) = delete;
    CKedFileDescriptor(CKedFileDescriptor&& oOther) noexcept : m_nFd(oOther.Release()) {}
    CKedFileDescriptor& operator=(CKedFileDescriptor&& oOther) noexcept {
        if (this != &oOther) {
            Reset(oOther.Release());
        }
        return *this;
    }

    int Get() const noexcept { return m_nFd; }
    bool IsValid() const noexcept { return m_nFd >= 0; }
    explicit operator bool() const noexcept { return IsValid(); }

    // Gives up ownership without closing; returns the descriptor (-1 when empty).
    int Release() noexcept {
        const int nFd = m_nFd;
        m_nFd = -1;
        return nFd;
    }

    // Closes the held descriptor (if any) and takes nFd instead. A failed close is lost here; call
    // Close() first where it must be reported.
    void Reset(int nFd = -1) noexcept {
        (void)Close();
        m_nFd = nFd;
    }

    // Closes the held descriptor and leaves the object empty. Returns 0 on success or when empty,
    // otherwise the errno of close(), for the owner to trace (this layer has no trace output).
    // close() is not retried on EINTR: Linux releases the descriptor even then, and a retry could
    // close a descriptor another thread has just been given the same number for.
    int Close() noexcept {
        if (m_nFd < 0) {
            return 0;
        }
        const int nFd = m_nFd;
        m_nFd = -1;
        return ::close(nFd) == 0 ? 0 : errno;
    }

private:
    int m_nFd = -1;
};
