// Whole image files through LoadFile: byte 0 picks the type the caller names (auto, Intel,
// S-record, binary), the rest is the file, read from a memory file by its /proc path. A loaded image
// is saved as Intel HEX, as S-records and, when it is one block at address 0, as binary, and loaded
// back. The trace output is on. The Intel parser prints a bad checksum on standard output: run this
// target with -close_fd_mask=1.
//
// Checked besides the sanitizers: the result is one of the documented ones, with a message when it
// is not 0; a binary load gives one block with the file's bytes at address 0; blocks of a hex load
// are in address order and apart; what was saved loads back as the same blocks.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz/FuzzImage.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTraceDrain.h"
#include "image/KedLinkHexfile.h"

namespace {

using kedfuzz::Blocks;

// A file in memory, rewritten for each input, known to the loader by its /proc path.
class CMemoryFile {
public:
    explicit CMemoryFile(const char* sName) : m_nFd(::memfd_create(sName, MFD_CLOEXEC)) {
        KED_FUZZ_CHECK(m_nFd >= 0);
        m_sPath = "/proc/self/fd/" + std::to_string(m_nFd);
    }
    ~CMemoryFile() { ::close(m_nFd); }
    void Fill(const uint8_t* pData, size_t nSize) const {
        KED_FUZZ_CHECK(::ftruncate(m_nFd, 0) == 0);
        size_t nDone = 0;
        while (nDone < nSize) {
            const ssize_t n = ::pwrite(m_nFd, pData + nDone, nSize - nDone, static_cast<off_t>(nDone));
            KED_FUZZ_CHECK(n > 0);
            nDone += static_cast<size_t>(n);
        }
    }
    const char* Path() const { return m_sPath.c_str(); }

private:
    int m_nFd;
    std::string m_sPath;
};

// oImage saved as eType into oFile and loaded back by a new object.
void CheckSaveAndLoad(CKedLinkHexfile& oImage, const CMemoryFile& oFile, const CKedLinkHexfile::EType eType) {
    KED_FUZZ_CHECK(oImage.SaveFile(oFile.Path(), eType) == CKedLinkHexfile::eResultOk);
    CKedLinkHexfile oBack;
    const unsigned int nResult = oBack.LoadFile(oFile.Path(), eType);
    // An image without blocks saves as an empty file (S-record, binary), which holds no data.
    if (oImage.GetMemoryBlocks().empty() && nResult == CKedLinkHexfile::eResultNoData) {
        return;
    }
    KED_FUZZ_CHECK(nResult == CKedLinkHexfile::eResultOk);
    KED_FUZZ_CHECK(kedfuzz::SameBlocks(oImage.GetMemoryBlocks(), oBack.GetMemoryBlocks()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const kedfuzz::CTraceDrain oTrace;
    static const CMemoryFile oInputFile("kedfuzz-image");
    static const CMemoryFile oSavedFile("kedfuzz-saved");
    if (nSize < 1) {
        return 0;
    }
    const auto eType = static_cast<CKedLinkHexfile::EType>(pData[0] % 4);
    oInputFile.Fill(pData + 1, nSize - 1);

    CKedLinkHexfile oImage;
    const unsigned int nResult = oImage.LoadFile(oInputFile.Path(), eType);
    KED_FUZZ_CHECK(nResult == CKedLinkHexfile::eResultOk || nResult == CKedLinkHexfile::eResultInvalidRecordType ||
                   nResult == CKedLinkHexfile::eResultInvalidLineFormat ||
                   nResult == CKedLinkHexfile::eResultInvalidChecksum || nResult == CKedLinkHexfile::eResultNoData);
    KED_FUZZ_CHECK(nResult == CKedLinkHexfile::eResultOk || !oImage.GetErrorMessage().empty());
    KED_FUZZ_CHECK((nResult == CKedLinkHexfile::eResultNoData) == (nSize == 1));

    const Blocks& aoBlocks = oImage.GetMemoryBlocks();
    if (oImage.GetType() == CKedLinkHexfile::eTypeBinary && nResult == CKedLinkHexfile::eResultOk) {
        KED_FUZZ_CHECK(aoBlocks.size() == 1 && aoBlocks[0]->m_nAddress == 0 && aoBlocks[0]->m_nSize == nSize - 1);
        KED_FUZZ_CHECK(std::memcmp(aoBlocks[0]->m_pData.get(), pData + 1, nSize - 1) == 0);
    } else if (oImage.GetType() != CKedLinkHexfile::eTypeBinary) {
        kedfuzz::CheckBlocksApart(aoBlocks);
    }
    if (nResult == CKedLinkHexfile::eResultNoData) {
        oTrace.Drain();
        return 0;
    }
    CheckSaveAndLoad(oImage, oSavedFile, CKedLinkHexfile::eTypeIntel);
    CheckSaveAndLoad(oImage, oSavedFile, CKedLinkHexfile::eTypeMotorola);
    if (aoBlocks.size() == 1 && aoBlocks[0]->m_nAddress == 0 && oImage.GetMinAddress() == 0) {
        CheckSaveAndLoad(oImage, oSavedFile, CKedLinkHexfile::eTypeBinary);
    }
    oTrace.Drain();
    return 0;
}
