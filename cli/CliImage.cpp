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
     "hex records after a byte-order mark or blank lines, so it reads as a binary image"},
    {CKedLinkHexfile::eWarningCheckByte, "an S-record with a wrong check byte"},
    {CKedLinkHexfile::eWarningNonHexDigit, "a record with a character that is no hex digit (read as 0)"},
};
// A record line shown in a message is cut to this length.
constexpr std::size_t kShownLineChars = 80;
// The reader parses at most this many characters of a line.
constexpr std::size_t kLongestLineChars = 1023;

struct SFormatName {
    CKedLinkHexfile::EType m_eFormat;
    const char* m_sOption;  // as --format names it
    const char* m_sText;    // as a message names it
};
constexpr SFormatName kFormats[] = {
    {CKedLinkHexfile::eTypeIntel, "ihex", "Intel HEX"},
    {CKedLinkHexfile::eTypeMotorola, "srec", "S-records"},
    {CKedLinkHexfile::eTypeBinary, "bin", "binary"},
};

const char* FormatText(const CKedLinkHexfile::EType eFormat) {
    for (const SFormatName& s : kFormats) {
        if (s.m_eFormat == eFormat) {
            return s.m_sText;
        }
    }
    return "unknown";
}

struct SPatchType {
    const char* m_sName;
    std::size_t m_nBytes;
    bool m_bBigEndian;
};
constexpr SPatchType kPatchTypes[] = {
    {"u8", 1, false}, {"u16le", 2, false}, {"u16be", 2, true}, {"u32le", 4, false}, {"u32be", 4, true},
};
constexpr uint64_t kAddressSpaceBytes = 1ULL << 32;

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

// Sorted, with overlapping and touching ranges joined.
std::vector<SAddressRange> Joined(std::vector<SAddressRange> as) {
    std::sort(as.begin(), as.end(),
              [](const SAddressRange& a, const SAddressRange& b) { return a.m_nStart < b.m_nStart; });
    std::vector<SAddressRange> asJoined;
    for (const SAddressRange& s : as) {
        if (!asJoined.empty() && s.m_nStart <= asJoined.back().m_nEnd) {
            asJoined.back().m_nEnd = std::max(asJoined.back().m_nEnd, s.m_nEnd);
        } else {
            asJoined.push_back(s);
        }
    }
    return asJoined;
}

}  // namespace

bool ParseImageFormat(const std::string& sText, CKedLinkHexfile::EType& eFormat) {
    for (const SFormatName& s : kFormats) {
        if (sText == s.m_sOption) {
            eFormat = s.m_eFormat;
            return true;
        }
    }
    return false;
}

const char* ImageFormatName(const CKedLinkHexfile::EType eFormat) {
    for (const SFormatName& s : kFormats) {
        if (s.m_eFormat == eFormat) {
            return s.m_sOption;
        }
    }
    return "auto";
}

bool ParsePatch(const std::string& sText, SPatch& sPatch, std::string& sError) {
    const std::string::size_type nFirst = sText.find(':');
    const std::string::size_type nSecond = nFirst == std::string::npos ? nFirst : sText.find(':', nFirst + 1);
    if (nSecond == std::string::npos) {
        sError = "--set '" + sText + "': not ADDR:TYPE:VALUE (e.g. 0x7F00:u32le:12345)";
        return false;
    }
    const std::string sAddress = sText.substr(0, nFirst);
    const std::string sType = sText.substr(nFirst + 1, nSecond - nFirst - 1);
    const std::string sValue = sText.substr(nSecond + 1);
    const SPatchType* psType = nullptr;
    std::string sTypes;
    for (const SPatchType& s : kPatchTypes) {
        sTypes += std::string(sTypes.empty() ? "" : ", ") + s.m_sName;
        if (sType == s.m_sName) {
            psType = &s;
        }
    }
    if (psType == nullptr) {
        sError = "--set '" + sText + "': no type '" + sType + "' (" + sTypes + ")";
        return false;
    }
    uint64_t nAddress = 0;
    if (!ParseNumber(sAddress, kAddressSpaceBytes - psType->m_nBytes, nAddress)) {
        sError = "--set '" + sText + "': the address '" + sAddress + "' is no number that leaves room for " +
                 psType->m_sName + " below 4 GiB";
        return false;
    }
    uint64_t nValue = 0;
    const uint64_t nMax = psType->m_nBytes >= 8 ? ~0ULL : (1ULL << (8 * psType->m_nBytes)) - 1;
    if (!ParseNumber(sValue, nMax, nValue)) {
        sError = "--set '" + sText + "': the value '" + sValue + "' is no number that fits " + psType->m_sName +
                 " (0 to " + std::to_string(nMax) + ")";
        return false;
    }
    sPatch.m_nAddress = nAddress;
    sPatch.m_anBytes.assign(psType->m_nBytes, 0);
    for (std::size_t i = 0; i < psType->m_nBytes; ++i) {
        const std::size_t nAt = psType->m_bBigEndian ? psType->m_nBytes - 1 - i : i;
        sPatch.m_anBytes[nAt] = static_cast<uint8_t>(nValue >> (8 * i));
    }
    return true;
}

bool ParseImageOptions(const SInvocation& sInv, SImageOptions& sOptions, std::string& sError) {
    if (sInv.Has("format") && !ParseImageFormat(sInv.Text("format"), sOptions.m_eFormat)) {
        sError = "--format '" + sInv.Text("format") + "': not ihex, srec or bin";
        return false;
    }
    sOptions.m_bOffsetGiven = sInv.Has("offset");
    sOptions.m_nOffset = sInv.Number("offset", 0);
    if (sOptions.m_bOffsetGiven && sOptions.m_eFormat != CKedLinkHexfile::eTypeAuto &&
        sOptions.m_eFormat != CKedLinkHexfile::eTypeBinary) {
        sError = "--offset places a binary image; a hex image's records give its addresses";
        return false;
    }
    for (const std::string& sText : sInv.Texts("set")) {
        SPatch sPatch;
        if (!ParsePatch(sText, sPatch, sError)) {
            return false;
        }
        sOptions.m_asPatches.push_back(sPatch);
    }
    sOptions.m_bForce = sInv.Has("force");
    return true;
}

int CFlashImage::FailLoad(const SRunContext& sContext) const {
    return FailLocal(sContext, PrintableText(OneLine(m_oImage.GetErrorMessage())), kExitUsage);
}

int CFlashImage::FailLine(const SRunContext& sContext) const {
    const CKedLinkHexfile::SLineFailure& sFailure = m_oImage.GetFirstLineFailure();
    std::string sWhat;
    switch (sFailure.m_nResult) {
        case CKedLinkHexfile::eResultInvalidChecksum: sWhat = "checksum mismatch"; break;
        case CKedLinkHexfile::eResultInvalidRecordType: sWhat = "unsupported record type"; break;
        default:
            sWhat = sFailure.m_sLine.size() >= kLongestLineChars
                        ? "format error: a line of 1024 characters or more"
                        : std::string("format error: not ") +
                              (m_eFormat == CKedLinkHexfile::eTypeIntel ? "an Intel HEX record" : "an S-record");
    }
    std::string sMessage =
        m_sPath + ":" + std::to_string(sFailure.m_nLine) + ": " + sWhat + ": " + ShownLine(sFailure.m_sLine);
    const std::size_t nMore = m_oImage.GetBrokenLineCount() - 1;
    if (nMore > 0) {
        sMessage += " (and " + std::to_string(nMore) + " more broken line" + (nMore == 1 ? ")" : "s)");
    }
    // A binary whose first byte happens to be ':' or 'S' is taken for a hex file by the guess.
    if (m_sOptions.m_eFormat == CKedLinkHexfile::eTypeAuto &&
        sFailure.m_nResult != CKedLinkHexfile::eResultInvalidChecksum) {
        sMessage += "; if it is a binary image, --format bin takes it as one";
    }
    return FailLocal(sContext, sMessage, kExitUsage);
}

int CFlashImage::Open(const SRunContext& sContext, const std::string& sPath, const SImageOptions& sOptions) {
    m_sPath = sPath;
    m_sOptions = sOptions;
    const int nStatus = CheckInputFile(sContext, sPath);
    if (nStatus >= 0) {
        return nStatus;
    }
    struct stat sStatus {};
    if (::stat(sPath.c_str(), &sStatus) != 0) {
        return FailLocal(sContext, "cannot read '" + sPath + "'", kExitUsage);
    }
    // The library's own text for this is prescribed and not English.
    if (sStatus.st_size == 0) {
        return FailLocal(sContext, "'" + sPath + "' is empty: there is nothing to program", kExitUsage);
    }
    m_nBinaryBytes = static_cast<uint64_t>(sStatus.st_size);
    m_eFormat = sOptions.m_eFormat != CKedLinkHexfile::eTypeAuto ? sOptions.m_eFormat
                                                                 : CKedLinkHexfile::GetFileType(sPath.c_str());
    if (m_eFormat == CKedLinkHexfile::eTypeAuto) {
        return FailLocal(sContext, "cannot read '" + sPath + "'", kExitUsage);
    }
    if (sOptions.m_bOffsetGiven && m_eFormat != CKedLinkHexfile::eTypeBinary) {
        return FailLocal(sContext,
                         std::string("--offset places a binary image, and '") + sPath + "' reads as " +
                             FormatText(m_eFormat) + " (--format bin takes it as binary)",
                         kExitUsage);
    }
    const int nOpened = m_eFormat == CKedLinkHexfile::eTypeBinary ? OpenBinary(sContext) : OpenHex(sContext);
    if (nOpened >= 0) {
        return nOpened;
    }
    AddPatchRanges();
    if (m_asRanges.empty()) {
        return FailLocal(sContext, "'" + sPath + "' holds no bytes to program", kExitUsage);
    }
    return JudgeWarnings(sContext);
}

int CFlashImage::OpenBinary(const SRunContext& sContext) {
    if (m_sOptions.m_nOffset + m_nBinaryBytes > kAddressSpaceBytes) {
        return FailLocal(sContext, "'" + m_sPath + "' at --offset reaches beyond address 0xffffffff", kExitUsage);
    }
    if (m_sOptions.m_eFormat == CKedLinkHexfile::eTypeAuto) {
        // The first lines only (what the reader needs to tell the form and its warnings); the
        // bytes wait for Load, after the target's range has been checked against the size.
        std::ifstream oFile(m_sPath, std::ios::in | std::ios::binary);
        if (!oFile.is_open()) {
            return FailLocal(sContext, "cannot read '" + m_sPath + "'", kExitUsage);
        }
        m_oImage.SetFilename(m_sPath.c_str());
        if (m_oImage.AnalizeFile(oFile, CKedLinkHexfile::eTypeAuto) != CKedLinkHexfile::eResultOk) {
            return FailLoad(sContext);
        }
    }
    m_asRanges.push_back({m_sOptions.m_nOffset, m_sOptions.m_nOffset + m_nBinaryBytes});
    return -1;
}

int CFlashImage::OpenHex(const SRunContext& sContext) {
    unsigned int nResult = CKedLinkHexfile::eResultOk;
    {
        const CStdoutSilenced oSilenced;
        nResult = m_oImage.LoadFile(m_sPath.c_str(), m_eFormat);
    }
    m_bLoaded = true;
    if (nResult != CKedLinkHexfile::eResultOk) {
        return m_oImage.GetFirstLineFailure().m_nResult != CKedLinkHexfile::eResultOk ? FailLine(sContext)
                                                                                      : FailLoad(sContext);
    }
    for (const auto& poBlock : m_oImage.GetMemoryBlocks()) {
        if (poBlock->m_nSize != 0) {
            m_asRanges.push_back({poBlock->m_nAddress, static_cast<uint64_t>(poBlock->m_nAddress) + poBlock->m_nSize});
        }
    }
    return -1;
}

void CFlashImage::AddPatchRanges() {
    for (const SPatch& s : m_sOptions.m_asPatches) {
        m_asRanges.push_back({s.m_nAddress, s.m_nAddress + s.m_anBytes.size()});
    }
    m_asRanges = Joined(m_asRanges);
}

int CFlashImage::JudgeWarnings(const SRunContext& sContext) const {
    const std::vector<CKedLinkHexfile::SLoadWarning>& asWarnings = m_oImage.GetLoadWarnings();
    if (asWarnings.empty()) {
        return -1;
    }
    const bool bForce = m_sOptions.m_bForce;
    for (const CKedLinkHexfile::SLoadWarning& sWarning : asWarnings) {
        std::string sText =
            sWarning.m_nLine != 0 ? m_sPath + ":" + std::to_string(sWarning.m_nLine) + ": " : "'" + m_sPath + "' ";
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
    if (EndAddress() <= nEndBytes) {
        return -1;
    }
    return FailLocal(sContext,
                     "'" + m_sPath + "' does not fit: " + AddressText(FirstAddressFrom(m_asRanges, nEndBytes)) +
                         " lies beyond " + sWhat,
                     kExitUsage);
}

int CFlashImage::Load(const SRunContext& sContext) {
    if (!m_bLoaded) {
        CKedLinkHexfile oRaw;
        if (oRaw.LoadFileBinary(m_sPath.c_str()) != CKedLinkHexfile::eResultOk || oRaw.GetMemoryBlocks().empty()) {
            return FailLocal(sContext, "cannot read '" + m_sPath + "'", kExitUsage);
        }
        const CKedLinkHexfile::SMemoryBlock& sRaw = *oRaw.GetMemoryBlocks().front();
        // The range was checked for the size the file had: a file that grew since is not that file.
        if (sRaw.m_nSize > m_nBinaryBytes) {
            return FailLocal(sContext, "'" + m_sPath + "' grew while it was being programmed", kExitUsage);
        }
        if (!m_oImage.AddMemoryBlock(static_cast<uint32_t>(m_sOptions.m_nOffset), sRaw.m_pData.get(), sRaw.m_nSize)) {
            return FailLocal(sContext, "out of memory", kExitUsage);
        }
        m_bLoaded = true;
    }
    for (const SPatch& s : m_sOptions.m_asPatches) {
        for (std::size_t i = 0; i < s.m_anBytes.size(); ++i) {
            m_oImage.SetDataByte(static_cast<uint32_t>(s.m_nAddress + i), s.m_anBytes[i]);
        }
    }
    return -1;
}

std::vector<SImageRange> CFlashImage::DataRanges() const {
    std::vector<SImageRange> as;
    for (const auto& poBlock : m_oImage.GetMemoryBlocks()) {
        if (poBlock->m_nSize != 0) {
            as.push_back({poBlock->m_nAddress, static_cast<uint64_t>(poBlock->m_nAddress) + poBlock->m_nSize,
                          poBlock->m_pData.get()});
        }
    }
    std::sort(as.begin(), as.end(), [](const SImageRange& a, const SImageRange& b) { return a.m_nStart < b.m_nStart; });
    return as;
}

uint64_t FirstAddressFrom(const std::vector<SAddressRange>& asRanges, const uint64_t nAddress) {
    for (const SAddressRange& s : asRanges) {
        if (s.m_nEnd > nAddress) {
            return std::max(s.m_nStart, nAddress);
        }
    }
    return nAddress;
}

std::string AddressText(const uint64_t nAddress) {
    char ac[24];
    std::snprintf(ac, sizeof ac, "0x%08llx", static_cast<unsigned long long>(nAddress));
    return ac;
}

std::vector<SImageRange> RangesWithin(const std::vector<SImageRange>& asRanges, const uint64_t nStart,
                                      const uint64_t nEnd) {
    std::vector<SImageRange> as;
    for (const SImageRange& s : asRanges) {
        const uint64_t nFrom = std::max(s.m_nStart, nStart);
        const uint64_t nTo = std::min(s.m_nEnd, nEnd);
        if (nFrom < nTo) {
            as.push_back({nFrom, nTo, s.m_pData + (nFrom - s.m_nStart)});
        }
    }
    return as;
}

std::vector<SImagePage> ImagePages(const std::vector<SImageRange>& asRanges, const uint32_t nPageBytes,
                                   const uint8_t nFill) {
    std::map<uint64_t, SImagePage> aoPages;
    for (const SImageRange& sRange : asRanges) {
        // Page by page: the part of the range that falls into one page is copied at once.
        for (uint64_t nAddress = sRange.m_nStart; nAddress < sRange.m_nEnd;) {
            const uint64_t nNumber = nAddress / nPageBytes;
            const auto nIndex = static_cast<std::size_t>(nAddress % nPageBytes);
            const auto nCount =
                static_cast<std::size_t>(std::min<uint64_t>(nPageBytes - nIndex, sRange.m_nEnd - nAddress));
            SImagePage& sPage = aoPages[nNumber];
            if (sPage.m_anBytes.empty()) {
                sPage.m_nNumber = static_cast<uint32_t>(nNumber);
                sPage.m_anBytes.assign(nPageBytes, nFill);
                sPage.m_abPresent.assign(nPageBytes, false);
            }
            std::copy_n(sRange.m_pData + (nAddress - sRange.m_nStart), nCount,
                        sPage.m_anBytes.begin() + static_cast<std::ptrdiff_t>(nIndex));
            std::fill_n(sPage.m_abPresent.begin() + static_cast<std::ptrdiff_t>(nIndex), nCount, true);
            nAddress += nCount;
        }
    }
    std::vector<SImagePage> asPages;
    asPages.reserve(aoPages.size());
    for (auto& oEntry : aoPages) {
        asPages.push_back(std::move(oEntry.second));
    }
    return asPages;
}

}  // namespace kedcli
