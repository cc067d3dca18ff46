#include "cli/CliImage.h"

#include <iostream>
#include <map>
#include <sstream>

#include "cli/CliStatus.h"

namespace kedcli {

namespace {

// The library's message as one line: its lines joined, without the question meant for a dialog.
std::string OneLine(const std::string& sMessage) {
    std::istringstream oLines(sMessage);
    std::string sLine;
    std::string sResult;
    while (std::getline(oLines, sLine)) {
        while (!sLine.empty() && (sLine.back() == ' ' || sLine.back() == '\r')) {
            sLine.pop_back();
        }
        if (sLine.empty() || sLine == "Ignore error?") {
            continue;
        }
        sResult += (sResult.empty() ? "" : " ") + sLine;
    }
    return sResult;
}

// The image library also writes a checksum error to standard output, which carries kedlink's
// results (one JSON object with --json); the message goes to standard error instead, once.
class CStdoutSilenced {
public:
    CStdoutSilenced() : m_poSaved(std::cout.rdbuf(nullptr)) {}
    ~CStdoutSilenced() {
        std::cout.rdbuf(m_poSaved);
        std::cout.clear();
    }
    CStdoutSilenced(const CStdoutSilenced&) = delete;
    CStdoutSilenced& operator=(const CStdoutSilenced&) = delete;

private:
    std::streambuf* m_poSaved;
};

}  // namespace

int LoadImage(const SRunContext& sContext, const std::string& sPath, CKedLinkHexfile& oImage) {
    if (!IsReadableFile(sPath)) {
        return FailLocal(sContext, "cannot read '" + sPath + "'", kExitUsage);
    }
    unsigned int nResult = CKedLinkHexfile::eResultOk;
    {
        const CStdoutSilenced oSilenced;
        nResult = oImage.LoadFile(sPath.c_str(), CKedLinkHexfile::eTypeAuto);
    }
    if (nResult != CKedLinkHexfile::eResultOk) {
        return FailLocal(sContext, PrintableText(OneLine(oImage.GetErrorMessage())), kExitUsage);
    }
    if (oImage.GetTotalBytes() == 0) {
        return FailLocal(sContext, "'" + sPath + "' holds no bytes to program", kExitUsage);
    }
    return -1;
}

std::vector<SImagePage> ImagePages(const CKedLinkHexfile& oImage, const uint32_t nPageBytes, const uint8_t nFill) {
    std::map<uint32_t, SImagePage> aoPages;
    for (const auto& poBlock : oImage.GetMemoryBlocks()) {
        for (uint32_t i = 0; i < poBlock->m_nSize; ++i) {
            const uint64_t nAddress = static_cast<uint64_t>(poBlock->m_nAddress) + i;
            const auto nNumber = static_cast<uint32_t>(nAddress / nPageBytes);
            SImagePage& sPage = aoPages[nNumber];
            if (sPage.m_anBytes.empty()) {
                sPage.m_nNumber = nNumber;
                sPage.m_anBytes.assign(nPageBytes, nFill);
                sPage.m_abPresent.assign(nPageBytes, false);
            }
            const std::size_t nIndex = static_cast<std::size_t>(nAddress % nPageBytes);
            sPage.m_anBytes[nIndex] = poBlock->m_pData[i];
            sPage.m_abPresent[nIndex] = true;
        }
    }
    std::vector<SImagePage> asPages;
    asPages.reserve(aoPages.size());
    for (auto& oEntry : aoPages) {
        asPages.push_back(std::move(oEntry.second));
    }
    return asPages;
}

std::vector<uint64_t> ImageBlocks(const CKedLinkHexfile& oImage, const uint64_t nBlockBytes) {
    std::map<uint64_t, bool> anBlocks;
    for (const auto& poBlock : oImage.GetMemoryBlocks()) {
        if (poBlock->m_nSize == 0) {
            continue;
        }
        const uint64_t nFirst = poBlock->m_nAddress / nBlockBytes;
        const uint64_t nLast = (static_cast<uint64_t>(poBlock->m_nAddress) + poBlock->m_nSize - 1) / nBlockBytes;
        for (uint64_t n = nFirst; n <= nLast; ++n) {
            anBlocks[n] = true;
        }
    }
    std::vector<uint64_t> an;
    an.reserve(anBlocks.size());
    for (const auto& oEntry : anBlocks) {
        an.push_back(oEntry.first);
    }
    return an;
}

std::size_t FirstDifference(const uint8_t* const pRead, const uint8_t* const pExpected, const std::size_t nLenBytes,
                            const std::vector<bool>* const pabPresent) {
    for (std::size_t i = 0; i < nLenBytes; ++i) {
        if ((pabPresent == nullptr || (*pabPresent)[i]) && pRead[i] != pExpected[i]) {
            return i;
        }
    }
    return nLenBytes;
}

}  // namespace kedcli
