// CKedFileStatus: what the file system tells about one file (times, size, permission bits), as
// CKedFile::GetStatus() reads it.
//
// Thread safety: a plain value without a lock; its owner guards a shared one.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/KedUTCTime.h"

class CKedFileStatus {
public:
    // Three default times (count 0, flag false), empty name, size 0, mode 0.
    CKedFileStatus() = default;
    CKedFileStatus(const CKedFileStatus&) = default;
    CKedFileStatus& operator=(const CKedFileStatus&) = default;
    virtual ~CKedFileStatus();

    CKedUTCTime m_oChangeTime;  // last status change, whole seconds
    CKedUTCTime m_oModifyTime;  // last modification, whole seconds
    CKedUTCTime m_oAccessTime;  // last access, whole seconds
    std::string m_strName;      // not filled by GetStatus
    uint64_t m_nFileSize = 0;   // bytes
    // The low 8 bits of the mode word: group and other permissions and the owner's write and
    // execute bits (the file type and the owner's read bit are not kept).
    uint8_t m_nMode = 0;
};
