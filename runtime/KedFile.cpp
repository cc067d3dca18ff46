/*
 * Wraps the POSIX calls on one file descriptor and turns their results into bools, counts or
 * positions, keeping errno in m_nLastError. Open sets the descriptor and the ownership flag that
 * the other operations rely on; Close and Release clear both. Position queries, length and seeks
 * all run through SeekImpl and move or read the same kernel file offset that Read and Write
 * advance. The static helpers use no object and record no error.
 */
#include "runtime/KedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "runtime/KedFileStatus.h"
#include "runtime/KedPathFunc.h"
#include "runtime/KedProcess.h"

namespace {

// Higher bits are masked off, so 0x12 opens like 2, read-write. The undefined value 3 falls back
// to read-only.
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

// AddSigned checks against INT64_MAX and stores the sum in an off_t; a 32-bit off_t would cut it
// off silently.
static_assert(sizeof(off_t) == sizeof(int64_t), "positions are 64-bit");

// nBase + nOffset, the offset read as a signed 64-bit value, in nTarget: false when the sum lies
// before 0 or beyond 2^63 - 1 (nBase is never negative).
bool AddSigned(const off_t nBase, const uint64_t nOffset, off_t& nTarget) {
    const int64_t nSigned = static_cast<int64_t>(nOffset);
    // Neither test can overflow, because nOffset's sign picks the side and nBase is at least 0.
    // With nBase 100, an offset of -10 gives 90, while -101 is below -100 and is refused.
    if (nSigned >= 0 ? nBase > INT64_MAX - nSigned : nSigned < -nBase) {
        return false;
    }
    nTarget = nBase + nSigned;
    return true;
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

// A constructor cannot return failure: the caller has to look at GetDescriptor() or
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
    // Comes before the path check, so a null path also leaves the object without a file.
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

// Const and non-virtual, so that the const queries can share it with Seek; what moves is the
// kernel's offset, not a member.
uint64_t CKedFile::SeekImpl(const uint64_t nOffset, const unsigned int nOrigin) const {
    if (!RequireOpen()) {
        return 0;
    }
    // The target is worked out here and only an absolute position within 0 ... 2^63 - 1 goes to the
    // system: a file whose offsets the kernel takes as unsigned (/proc/<pid>/mem) would otherwise
    // move beyond 2^63, or wrap round on a relative seek, and report the new place as a failure.
    const int nWhence = Whence(nOrigin);
    off_t nBefore = 0;  // SEEK_END: where to go back to when the seek fails
    off_t nBase = 0;
    if (nWhence == SEEK_CUR) {
        nBase = ::lseek(m_nDescriptor, 0, SEEK_CUR);
    } else if (nWhence == SEEK_END) {
        nBefore = ::lseek(m_nDescriptor, 0, SEEK_CUR);
        // If the position cannot be read, as on a pipe, its negative result is passed on as nBase
        // and ends in the check below.
        nBase = nBefore < 0 ? nBefore : ::lseek(m_nDescriptor, 0, SEEK_END);
    }
    if (nBase < 0) {
        RecordError(errno);
        return kInvalidPosition;
    }
    // The lseek that fetched the base has already put the offset here, so a plain position query
    // costs one system call. An offset of 0 from the start still has to move.
    if (nOffset == 0 && nWhence != SEEK_SET) {
        return static_cast<uint64_t>(nBase);  // there already
    }
    off_t nTarget = 0;
    int nError = 0;
    if (!AddSigned(nBase, nOffset, nTarget)) {
        nError = EINVAL;
    } else if (::lseek(m_nDescriptor, nTarget, SEEK_SET) != nTarget) {
        nError = errno;
    }
    if (nError != 0) {
        // Only the SEEK_END case has moved the offset by now. The errno is already saved in
        // nError, so this extra lseek cannot overwrite it.
        if (nWhence == SEEK_END) {
            (void)::lseek(m_nDescriptor, nBefore, SEEK_SET);
        }
        RecordError(nError);
        return kInvalidPosition;
    }
    return static_cast<uint64_t>(nTarget);
}

uint64_t CKedFile::Seek(const uint64_t nOffset, const unsigned int nOrigin) { return SeekImpl(nOffset, nOrigin); }

bool CKedFile::SetLength(const uint64_t nLength) {
    if (!RequireOpen()) {
        return false;
    }
    return Seek(nLength, kSeekBegin) != kInvalidPosition;
}

uint64_t CKedFile::GetLength() const {
    const uint64_t nCurrent = SeekImpl(0, kSeekCurrent);
    // Without a file SeekImpl returns 0, which is also a valid position, so the descriptor is
    // tested too.
    if (m_nDescriptor < 0 || nCurrent == kInvalidPosition) {
        return nCurrent;
    }
    const uint64_t nLength = SeekImpl(0, kSeekEnd);
    (void)SeekImpl(nCurrent, kSeekBegin);
    return nLength;
}

uint32_t CKedFile::Read(void* pBuffer, const uint32_t nCount) {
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
    // The cast loses nothing, since read returns at most nCount bytes.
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
    // A short write records no error, yet the file offset has advanced: if 60 of 100 bytes were
    // taken, repeating the whole call would write those 60 twice.
    return static_cast<uint64_t>(nWritten) == nCount;
}

bool CKedFile::Flush() { return RequireOpen(); }

bool CKedFile::Close() {
    if (!RequireOpen()) {
        m_bOwnsDescriptor = false;
        return false;
    }
    const int nFd = m_nDescriptor;
    // Cleared before close, so that even after a failed close the destructor cannot close the same
    // number again.
    m_nDescriptor = -1;
    m_bOwnsDescriptor = false;
    // Not retried on EINTR: Linux has released the descriptor even then.
    if (::close(nFd) != 0) {
        SetLastError();
        return false;
    }
    return true;
}

// The leading :: selects the free function; unqualified, the name would find this member.
std::string CKedFile::GetFileName() const { return ::GetFileName(m_strPath.c_str()); }

std::string CKedFile::GetPathName() const { return ::GetPathName(m_strPath.c_str()); }

void CKedFile::SetLastError() { m_nLastError = errno; }

bool CKedFile::Rename(const char* sOldPath, const char* sNewPath) {
    return sOldPath != nullptr && sNewPath != nullptr && std::rename(sOldPath, sNewPath) == 0;
}

bool CKedFile::Remove(const char* sPath) { return sPath == nullptr || ::unlink(sPath) != 0; }

// access follows symbolic links, so a link whose target is missing counts as not existing.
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
    // For example, permissions 0644 (0x1A4) are stored as 0xA4, the same value that 0244 gives.
    oStatus.m_nMode = static_cast<uint8_t>(sStat.st_mode & 0xFFu);
    return true;
}
