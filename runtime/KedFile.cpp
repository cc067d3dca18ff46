/*
 * Performs unbuffered file access through a single descriptor, with an ownership flag beside it
 * that decides whether replacing or destroying the object closes it. Open() fills both fields;
 * reads, writes and seeks then check the descriptor through RequireOpen() before making a system
 * call. Their failures land in one last-error field that success does not clear, so it is
 * meaningful only after a failing result. The static helpers report by return value alone.
 */
#include "runtime/KedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "runtime/KedFileStatus.h"
#include "runtime/KedPathFunc.h"
#include "runtime/KedProcess.h"

namespace {

// Only the two low bits count: mode 6 masks to 2 and opens read-write, while 3 falls through to
// read-only.
int AccessFlags(const unsigned int nMode) {
    switch (nMode & 3u) {
        case CKedFile::kModeWrite: return O_WRONLY;
        case CKedFile::kModeReadWrite: return O_RDWR;
        default: return O_RDONLY;
    }
}

int Whence(const unsigned int nOrigin) {
    switch (nOrigin) {
        case CKedFile::kSeekCurrent: return SEEK_CUR;
        case CKedFile::kSeekEnd: return SEEK_END;
        default: return SEEK_SET;
    }
}

// Repeats a system call that a signal interrupted before it did anything.
template <typename TCall>
auto RetryOnInterrupt(TCall&& oCall) {
    auto nResult = oCall();
    while (nResult < 0 && errno == EINTR) {
        nResult = oCall();
    }
    return nResult;
}

}  // namespace

CKedFile::CKedFile(const int nDescriptor) : m_nDescriptor(nDescriptor) {}

// The result is dropped, so a failed open has to be detected through GetDescriptor() or
// GetLastError().
CKedFile::CKedFile(const char* sPath, const unsigned int nMode) { (void)Open(sPath, nMode); }

CKedFile::~CKedFile() {
    if (m_nDescriptor >= 0 && m_bOwnsDescriptor) {
        (void)::close(m_nDescriptor);
    }
}

bool CKedFile::RequireOpen() const {
    if (m_nDescriptor < 0) {
        RecordError(EBADF);
        return false;
    }
    return true;
}

void CKedFile::Release() {
    if (m_nDescriptor >= 0 && m_bOwnsDescriptor) {
        (void)::close(m_nDescriptor);
    }
    m_nDescriptor = -1;
    m_bOwnsDescriptor = false;
}

uint64_t CKedFile::GetPosition() const { return SeekImpl(0, kSeekCurrent); }

std::string CKedFile::GetFile() const { return m_strPath; }

void CKedFile::SetFile(const char* sPath) { m_strPath = sPath != nullptr ? sPath : ""; }

bool CKedFile::Open(const char* sPath, const unsigned int nMode) {
    // Runs before the path check, so even a failed open gives up the previous file.
    Release();
    if (sPath == nullptr) {
        RecordError(EINVAL);
        return false;
    }
    // Close-on-exec: a program started with CKedProcess::Spawn must not inherit our files.
    const int nFd = RetryOnInterrupt([&] { return ::open(sPath, AccessFlags(nMode) | O_CLOEXEC); });
    if (nFd < 0) {
        SetLastError();
        return false;
    }
    m_nDescriptor = nFd;
    m_bOwnsDescriptor = true;
    return true;
}

// Although const, this moves the descriptor's real file position. The cast turns a wrapped offset
// negative: ~0ull - 9 becomes -10, ten bytes back.
uint64_t CKedFile::SeekImpl(const uint64_t nOffset, const unsigned int nOrigin) const {
    if (!RequireOpen()) {
        return 0;
    }
    const off_t nResult = ::lseek(m_nDescriptor, static_cast<off_t>(nOffset), Whence(nOrigin));
    if (nResult < 0) {
        RecordError(errno);
        return kInvalidPosition;
    }
    return static_cast<uint64_t>(nResult);
}

uint64_t CKedFile::Seek(const uint64_t nOffset, const unsigned int nOrigin) { return SeekImpl(nOffset, nOrigin); }

bool CKedFile::SetLength(const uint64_t nLength) {
    if (!RequireOpen()) {
        return false;
    }
    // Seek() returns 0 without a file, which would pass this comparison as success; hence the
    // separate check above.
    return Seek(nLength, kSeekBegin) != kInvalidPosition;
}

uint64_t CKedFile::GetLength() const {
    const uint64_t nCurrent = SeekImpl(0, kSeekCurrent);
    if (m_nDescriptor < 0 || nCurrent == kInvalidPosition) {
        return nCurrent;
    }
    // The position must be saved before this seek: at position 10 of a 500-byte file the result is
    // 500, and the next call goes back to 10.
    const uint64_t nLength = SeekImpl(0, kSeekEnd);
    (void)SeekImpl(nCurrent, kSeekBegin);
    return nLength;
}

uint32_t CKedFile::Read(void* pBuffer, const uint32_t nCount) {
    // Tested ahead of RequireOpen(), so an empty request leaves the last error alone even with no
    // file open.
    if (nCount == 0 || pBuffer == nullptr) {
        return 0;
    }
    if (!RequireOpen()) {
        return 0;
    }
    const ssize_t nRead = RetryOnInterrupt([&] { return ::read(m_nDescriptor, pBuffer, nCount); });
    if (nRead < 0) {
        SetLastError();
        return kReadFailed;
    }
    return static_cast<uint32_t>(nRead);
}

bool CKedFile::Write(const void* pBuffer, const uint32_t nCount) {
    if (nCount == 0 || pBuffer == nullptr) {
        return false;
    }
    if (!RequireOpen()) {
        return false;
    }
    const ssize_t nWritten = RetryOnInterrupt([&] { return ::write(m_nDescriptor, pBuffer, nCount); });
    if (nWritten < 0) {
        SetLastError();
        return false;
    }
    // If 60 of 100 bytes were taken this is false, yet those 60 are written and the last error is
    // not updated.
    return static_cast<uint64_t>(nWritten) == nCount;
}

bool CKedFile::Flush() { return RequireOpen(); }

bool CKedFile::Close() {
    if (!RequireOpen()) {
        m_bOwnsDescriptor = false;
        return false;
    }
    // The fields are cleared before close(), so a failing close cannot leave a number behind that
    // would be closed twice.
    const int nFd = m_nDescriptor;
    m_nDescriptor = -1;
    m_bOwnsDescriptor = false;
    // Not retried on EINTR: Linux has released the descriptor even then.
    if (::close(nFd) != 0) {
        SetLastError();
        return false;
    }
    return true;
}

// The leading :: is needed because the member of the same name hides the free function.
std::string CKedFile::GetFileName() const { return ::GetFileName(m_strPath.c_str()); }

std::string CKedFile::GetPathName() const { return ::GetPathName(m_strPath.c_str()); }

void CKedFile::SetLastError() { m_nLastError = errno; }

bool CKedFile::Rename(const char* sOldPath, const char* sNewPath) {
    return sOldPath != nullptr && sNewPath != nullptr && std::rename(sOldPath, sNewPath) == 0;
}

bool CKedFile::Remove(const char* sPath) { return sPath == nullptr || ::unlink(sPath) != 0; }

bool CKedFile::FileExist(const char* sPath) { return sPath != nullptr && ::access(sPath, F_OK) == 0; }

std::string CKedFile::GetCurrentWorkDir(const int nWhich) {
    return nWhich == 2 ? CKedProcess::GetCurrentProgDir() : CKedProcess::GetCurrentWorkDir();
}

bool CKedFile::GetStatus(const char* sPath, CKedFileStatus& oStatus) {
    struct stat sStat {};
    if (sPath == nullptr || ::stat(sPath, &sStat) != 0) {
        return false;
    }
    oStatus.m_nFileSize = static_cast<uint64_t>(sStat.st_size);
    oStatus.m_oChangeTime = static_cast<long>(sStat.st_ctime);
    oStatus.m_oAccessTime = static_cast<long>(sStat.st_atime);
    oStatus.m_oModifyTime = static_cast<long>(sStat.st_mtime);
    // For a regular file with permissions 0644 the mask keeps 0xA4, octal 0244; the owner's read
    // bit 0400 lies above it.
    oStatus.m_nMode = static_cast<uint8_t>(sStat.st_mode & 0xFFu);
    return true;
}
