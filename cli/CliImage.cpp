#include "cli/CliImage.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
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

// What the reader let pass, as kedlink tells it.
struct SWarningText {
    CKedLinkHexfile::EWarning m_eWarning;
    const char* m_sText;
};
constexpr SWarningText kWarningTexts[] = {
    {CKedLinkHexfile::eWarningNoEndRecord, "has no end-of-file record: it may be cut short"},
    {CKedLinkHexfile::eWarningTextAsBinary,
     "begins with a byte-order mark or blank lines before hex records, so it reads as a binary image"},
    {CKedLinkHexfile::eWarningCheckByte, "holds an S-record with a wrong check byte"},
    {CKedLinkHexfile::eWarningNonHexDigit, "holds a record with a character that is no hex digit (read as 0)"},
};
// A record line shown in a message is cut to this length.
constexpr std::size_t kShownLineChars = 80;

std::string ShownLine(const std::string& sLine) {
    // The reader's line ends with a NUL (shown as '.') in place of its line feed.
    std::string s = sLine;
    if (!s.empty() && s.back() == '.') {
        s.pop_back();
    }
    if (!s.empty() && s.back() == '\r') {
        s.pop_back();
    }
    if (s.size() > kShownLineChars) {
        s = s.substr(0, kShownLineChars) + "...";
    }
    return PrintableText(s);
}

}  // namespace

int CFlashImage::FailLoad(const SRunContext& sContext) const {
    return FailLocal(sContext, PrintableText(OneLine(m_oImage.GetErrorMessage())), kExitUsage);
}

int CFlashImage::Open(const SRunContext& sContext, const std::string& sPath) {
    m_sPath = sPath;
    const int nStatus = CheckInputFile(sContext, sPath);
    if (nStatus >= 0) {
        return nStatus;
    }
    m_bBinary = CKedLinkHexfile::GetFileType(sPath.c_str()) == CKedLinkHexfile::eTypeBinary;
    unsigned int nResult = CKedLinkHexfile::eResultOk;
    if (m_bBinary) {
        // The first lines only (what the reader needs to tell the form and its warnings); the
        // bytes wait for Load, after the target's range has been checked against the size.
        std::ifstream oFile(sPath, std::ios::in | std::ios::binary);
        struct stat sStatus {};
        if (!oFile.is_open() || ::stat(sPath.c_str(), &sStatus) != 0) {
            return FailLocal(sContext, "cannot read '" + sPath + "'", kExitUsage);
        }
        m_oImage.SetFilename(sPath.c_str());
        nResult = m_oImage.AnalizeFile(oFile, CKedLinkHexfile::eTypeAuto);
        m_nEndAddress = static_cast<uint64_t>(sStatus.st_size);
    } else {
        const CStdoutSilenced oSilenced;
        nResult = m_oImage.LoadFile(sPath.c_str(), CKedLinkHexfile::eTypeAuto);
        m_bLoaded = true;
        for (const auto& poBlock : m_oImage.GetMemoryBlocks()) {
            m_nEndAddress = std::max(m_nEndAddress, static_cast<uint64_t>(poBlock->m_nAddress) + poBlock->m_nSize);
        }
    }
    if (nResult != CKedLinkHexfile::eResultOk) {
        return FailLoad(sContext);
    }
    if (m_nEndAddress == 0 || (m_bLoaded && m_oImage.GetTotalBytes() == 0)) {
        return FailLocal(sContext, "'" + sPath + "' holds no bytes to program", kExitUsage);
    }
    return JudgeWarnings(sContext);
}

int CFlashImage::JudgeWarnings(const SRunContext& sContext) const {
    const std::vector<CKedLinkHexfile::SLoadWarning>& asWarnings = m_oImage.GetLoadWarnings();
    if (asWarnings.empty()) {
        return -1;
    }
    const bool bForce = sContext.m_sInvocation.Has("force");
    for (const CKedLinkHexfile::SLoadWarning& sWarning : asWarnings) {
        std::string sText = "'" + m_sPath + "' ";
        for (const SWarningText& s : kWarningTexts) {
            if (s.m_eWarning == sWarning.m_eWarning) {
                sText += s.m_sText;
            }
        }
        if (!sWarning.m_sLine.empty()) {
            sText += ": " + ShownLine(sWarning.m_sLine);
        }
        std::fprintf(sContext.m_pErr, "kedlink: %s%s\n", bForce ? "warning: " : "", sText.c_str());
    }
    if (bForce) {
        return -1;
    }
    return FailLocal(sContext, "'" + m_sPath + "' refused; --force programs it as read", kExitUsage);
}

int CFlashImage::CheckEnd(const SRunContext& sContext, const uint64_t nEndBytes, const std::string& sWhat) const {
    if (m_nEndAddress <= nEndBytes) {
        return -1;
    }
    return FailLocal(sContext, "'" + m_sPath + "' reaches beyond " + sWhat, kExitUsage);
}

int CFlashImage::Load(const SRunContext& sContext) {
    if (m_bLoaded) {
        return -1;
    }
    if (m_oImage.LoadFileBinary(m_sPath.c_str()) != CKedLinkHexfile::eResultOk) {
        return m_oImage.GetErrorMessage().empty() ? FailLocal(sContext, "cannot read '" + m_sPath + "'", kExitUsage)
                                                  : FailLoad(sContext);
    }
    m_bLoaded = true;
    return -1;
}

std::vector<SImagePage> ImagePages(const CKedLinkHexfile& oImage, const uint32_t nPageBytes, const uint8_t nFill) {
    std::map<uint32_t, SImagePage> aoPages;
    for (const auto& poBlock : oImage.GetMemoryBlocks()) {
        // Page by page: the part of the block that falls into one page is copied at once.
        for (uint32_t nOffset = 0; nOffset < poBlock->m_nSize;) {
            const uint64_t nAddress = static_cast<uint64_t>(poBlock->m_nAddress) + nOffset;
            const auto nNumber = static_cast<uint32_t>(nAddress / nPageBytes);
            const auto nIndex = static_cast<std::size_t>(nAddress % nPageBytes);
            const auto nCount =
                static_cast<uint32_t>(std::min<uint64_t>(nPageBytes - nIndex, poBlock->m_nSize - nOffset));
            SImagePage& sPage = aoPages[nNumber];
            if (sPage.m_anBytes.empty()) {
                sPage.m_nNumber = nNumber;
                sPage.m_anBytes.assign(nPageBytes, nFill);
                sPage.m_abPresent.assign(nPageBytes, false);
            }
            std::copy_n(poBlock->m_pData.get() + nOffset, nCount,
                        sPage.m_anBytes.begin() + static_cast<std::ptrdiff_t>(nIndex));
            std::fill_n(sPage.m_abPresent.begin() + static_cast<std::ptrdiff_t>(nIndex), nCount, true);
            nOffset += nCount;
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
    std::vector<std::pair<uint64_t, uint64_t>> anRanges;  // first and last block of each memory block
    for (const auto& poBlock : oImage.GetMemoryBlocks()) {
        if (poBlock->m_nSize != 0) {
            anRanges.emplace_back(poBlock->m_nAddress / nBlockBytes,
                                  (static_cast<uint64_t>(poBlock->m_nAddress) + poBlock->m_nSize - 1) / nBlockBytes);
        }
    }
    std::sort(anRanges.begin(), anRanges.end());
    std::vector<uint64_t> an;
    for (const auto& oRange : anRanges) {
        for (uint64_t n = an.empty() ? oRange.first : std::max(oRange.first, an.back() + 1); n <= oRange.second; ++n) {
            an.push_back(n);
        }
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
