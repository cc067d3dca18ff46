// CKedFile: one POSIX file descriptor with open, read, write, seek and close operations that
// report success as bool (or a count) and keep the errno of the last failure; static helpers to
// rename, remove and test files and to read a file's status.
//
// Reads and writes go straight to the descriptor (nothing is buffered). Positions and offsets are
// 64-bit, files are not limited to 2 GiB (see Seek for what that means to a caller that counts in
// 32 bits).
//
// Thread safety: an object belongs to one thread at a time. The static operations keep no state
// and may run on any thread.
#pragma once

#include <cstdint>
#include <string>

class CKedFileStatus;

class CKedFile {
public:
    // Access in bits 0-1 of an open mode; no other bit has a meaning. Opening never creates or
    // truncates a file.
    static constexpr unsigned int kModeRead = 0;
    static constexpr unsigned int kModeWrite = 1;
    static constexpr unsigned int kModeReadWrite = 2;

    // Seek origins; any other value counts from the start.
    static constexpr unsigned int kSeekBegin = 0;
    static constexpr unsigned int kSeekCurrent = 1;
    static constexpr unsigned int kSeekEnd = 2;

    // The result of Seek(), GetPosition() and GetLength() on failure.
    static constexpr uint64_t kInvalidPosition = ~0ull;
    // The result of Read() on failure.
    static constexpr uint32_t kReadFailed = 0xFFFFFFFFu;

    // No file.
    CKedFile() = default;
    // Uses nDescriptor without owning it: neither the destructor nor Open() closes it (Close()
    // does).
    explicit CKedFile(int nDescriptor);
    // Opens sPath as Open() does; the path is not stored for GetFile().
    CKedFile(const char* sPath, unsigned int nMode);
    CKedFile(const CKedFile&) = delete;
    CKedFile& operator=(const CKedFile&) = delete;
    // Closes the descriptor if this object opened it.
    virtual ~CKedFile();

    // Seek(0, kSeekCurrent).
    virtual uint64_t GetPosition() const;
    // The path stored by SetFile().
    virtual std::string GetFile() const;
    // Stores sPath (null: empty) for GetFile(), GetFileName() and GetPathName(); opens nothing.
    virtual void SetFile(const char* sPath);
    // Opens the existing file sPath for the access in nMode; the descriptor is then held and owned.
    // A descriptor this object owned before is closed first, a borrowed one let go. False with
    // errno recorded (EINVAL for a null path) when the file cannot be opened; the object then
    // holds no file.
    virtual bool Open(const char* sPath, unsigned int nMode);
    // Moves the position by nOffset from nOrigin. The offset is a signed 64-bit value in two's
    // complement: ~0ull - n + 1 (uint64_t(-n)) seeks n bytes back. All 64 bits count, so a 32-bit
    // negative offset passed as it is (0xFFFFFFF6 for -10) seeks almost 4 GiB forward, and a write
    // there grows the file: widen it with its sign first. Returns the new position; 0 with EBADF
    // recorded when no file is open; kInvalidPosition with the position unchanged and EINVAL
    // recorded when the new position would lie before 0 or beyond 2^63 - 1 (a relative seek that
    // wraps round included), with errno recorded when the system refuses.
    virtual uint64_t Seek(uint64_t nOffset, unsigned int nOrigin);
    // Moves the position to nLength; the file's size is not changed. False when that seek fails.
    virtual bool SetLength(uint64_t nLength);
    // The end position, found by seeking; the position is restored. kInvalidPosition on failure.
    virtual uint64_t GetLength() const;
    // Reads up to nCount bytes into pBuffer with one read call. Returns the bytes read (0 at the end
    // of the file, and without touching the last error for nCount 0 or a null buffer); 0 with
    // EBADF recorded when no file is open; kReadFailed with errno recorded when the read fails.
    virtual uint32_t Read(void* pBuffer, uint32_t nCount);
    // True only when one write call took all nCount bytes. False for nCount 0 or a null buffer, for
    // a short write, with errno recorded when the write fails, with EBADF when no file is open.
    virtual bool Write(const void* pBuffer, uint32_t nCount);
    // True when a file is open (there is no buffer to flush); false with EBADF otherwise.
    virtual bool Flush();
    // Closes the descriptor, borrowed or owned; afterwards the object holds no file in any case.
    // False with EBADF when none was open, false with errno when close() failed.
    virtual bool Close();
    // GetFileName() and GetPathName() of the stored path.
    virtual std::string GetFileName() const;
    virtual std::string GetPathName() const;

    uint64_t SeekToEnd() { return Seek(0, kSeekEnd); }
    uint64_t SeekToBegin() { return Seek(0, kSeekBegin); }
    // Records the current errno as the last error.
    void SetLastError();
    // The errno of the last failure; 0 while nothing has failed.
    int GetLastError() const { return m_nLastError; }
    // The held descriptor; -1 when no file is open.
    int GetDescriptor() const { return m_nDescriptor; }

    // True when the rename succeeded.
    static bool Rename(const char* sOldPath, const char* sNewPath);
    // Note the sense: true when the file could NOT be removed (a missing file included), false when
    // it was removed.
    static bool Remove(const char* sPath);
    // True when the path exists.
    static bool FileExist(const char* sPath);
    // 2: CKedProcess::GetCurrentProgDir(); any other value: CKedProcess::GetCurrentWorkDir().
    static std::string GetCurrentWorkDir(int nWhich);
    // Reads the status of sPath (following symbolic links) into oStatus. False, with oStatus left
    // unchanged, when the status cannot be read.
    static bool GetStatus(const char* sPath, CKedFileStatus& oStatus);

private:
    uint64_t SeekImpl(uint64_t nOffset, unsigned int nOrigin) const;
    // True when a file is open; otherwise records EBADF.
    bool RequireOpen() const;
    void Release();
    void RecordError(int nError) const { m_nLastError = nError; }

    int m_nDescriptor = -1;
    bool m_bOwnsDescriptor = false;
    std::string m_strPath;
    // Written by the const queries too: every failing call leaves its errno here.
    mutable int m_nLastError = 0;
};
