// A FILE* whose output lands in memory, for code that prints to a stream the caller gives it.
//
// Thread safety: one thread per object.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace kedtest {

class CMemoryStream {
public:
    CMemoryStream() : m_pFile(open_memstream(&m_pBuffer, &m_nSize)) {}
    ~CMemoryStream() {
        if (m_pFile != nullptr)
            static_cast<void>(fclose(m_pFile));
        free(m_pBuffer);
    }
    CMemoryStream(const CMemoryStream&) = delete;
    CMemoryStream& operator=(const CMemoryStream&) = delete;

    FILE* File() const { return m_pFile; }
    // Everything written so far.
    std::string Text() {
        if (m_pFile == nullptr || fflush(m_pFile) != 0)
            return std::string();
        return std::string(m_pBuffer, m_nSize);
    }

private:
    char* m_pBuffer = nullptr;
    size_t m_nSize = 0;
    FILE* m_pFile;
};

}  // namespace kedtest
