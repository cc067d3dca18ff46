// flash read: the bytes of a range of the target's flash, read in the target's windows with the
// "reading" progress, written to a file as Intel HEX, S-records (both at their addresses) or the
// raw bytes (the file's first byte is the range's first). The range is checked against the
// target's flash before anything is read, and the file is written only once all of it was read.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <sstream>

#include "cli/CliFlash.h"
#include "cli/CliFlashPlan.h"
#include "cli/CliFlashTarget.h"
#include "cli/CliImage.h"
#include "cli/CliInterrupt.h"
#include "cli/CliStatus.h"

namespace kedcli {

namespace {

struct SExtension {
    const char* m_sSuffix;
    CKedLinkHexfile::EType m_eFormat;
};
constexpr SExtension kExtensions[] = {
    {".hex", CKedLinkHexfile::eTypeIntel},    {".ihex", CKedLinkHexfile::eTypeIntel},
    {".ihx", CKedLinkHexfile::eTypeIntel},    {".srec", CKedLinkHexfile::eTypeMotorola},
    {".s19", CKedLinkHexfile::eTypeMotorola}, {".s28", CKedLinkHexfile::eTypeMotorola},
    {".s37", CKedLinkHexfile::eTypeMotorola}, {".mot", CKedLinkHexfile::eTypeMotorola},
};

bool EndsWith(const std::string& s, const std::string& sSuffix) {
    if (s.size() < sSuffix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < sSuffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[s.size() - sSuffix.size() + i])) != sSuffix[i]) {
            return false;
        }
    }
    return true;
}

CKedLinkHexfile::EType OutputFormat(const SInvocation& sInv) {
    CKedLinkHexfile::EType eFormat = CKedLinkHexfile::eTypeBinary;
    if (sInv.Has("format")) {
        static_cast<void>(ParseImageFormat(sInv.Text("format"), eFormat));
        return eFormat;
    }
    for (const SExtension& s : kExtensions) {
        if (EndsWith(sInv.Text("output"), s.m_sSuffix)) {
            return s.m_eFormat;
        }
    }
    return eFormat;
}

// The bytes of [nStart, nStart + anData.size()) into anData, window by window: -1 or the status.
int ReadRange(const SRunContext& s, CFlashTarget& oTarget, const uint64_t nStart, std::vector<uint8_t>& anData) {
    CProgress oProgress(s.m_pOut, s.m_bTerminal, ShowsProgress(s));
    oProgress.Start("reading", anData.size());
    std::vector<uint8_t> anWindow(oTarget.ReadWindowBytes());
    const uint64_t nEnd = nStart + anData.size();
    for (uint64_t nAddress = nStart; nAddress < nEnd;) {
        if (Interrupted()) {
            return FailInterrupted(s);
        }
        const uint64_t nWindow = nAddress - nAddress % oTarget.ReadAlignBytes();
        const uint64_t nTo = std::min(nWindow + oTarget.ReadWindowBytes(), nEnd);
        const int nCode = oTarget.Read(nWindow, static_cast<uint32_t>(nTo - nWindow), anWindow.data());
        if (nCode != KEDLINK_OK) {
            oProgress.Stop();
            return Fail(s, nCode);
        }
        std::memcpy(anData.data() + (nAddress - nStart), anWindow.data() + (nAddress - nWindow), nTo - nAddress);
        nAddress = nTo;
        oProgress.Update(nAddress - nStart);
    }
    oProgress.Finish();
    return -1;
}

// The file's content in the chosen form.
bool Encode(const CKedLinkHexfile::EType eFormat, const uint64_t nStart, const std::vector<uint8_t>& anData,
            std::string& sContent) {
    if (eFormat == CKedLinkHexfile::eTypeBinary) {
        sContent.assign(anData.begin(), anData.end());
        return true;
    }
    CKedLinkHexfile oImage;
    if (!oImage.AddMemoryBlock(static_cast<uint32_t>(nStart), anData.data(), static_cast<uint32_t>(anData.size()))) {
        return false;
    }
    std::ostringstream oText;
    const bool bGood =
        eFormat == CKedLinkHexfile::eTypeIntel ? oImage.SaveAsFileIntel(oText) : oImage.SaveAsFileMotorola(oText);
    sContent = oText.str();
    return bGood;
}

int WriteFile(const SRunContext& s, const std::string& sPath, const std::string& sContent) {
    CKedFileDescriptor oFile;
    const int nStatus = OpenOutputFile(s, sPath, oFile);
    if (nStatus >= 0) {
        return nStatus;
    }
    for (std::size_t nDone = 0; nDone < sContent.size();) {
        const ssize_t n = ::write(oFile.Get(), sContent.data() + nDone, sContent.size() - nDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return FailLocal(s, "cannot write '" + sPath + "': " + std::strerror(n < 0 ? errno : EIO), kExitUsage);
        }
        nDone += static_cast<std::size_t>(n);
    }
    return -1;
}

}  // namespace

int RunFlashRead(SRunContext& s) {
    const SInvocation& sInv = s.m_sInvocation;
    const uint64_t nStart = sInv.Number("start", 0);
    const uint64_t nLength = sInv.Number("length", 0);
    const std::string sPath = sInv.Text("output");
    const CKedLinkHexfile::EType eFormat = OutputFormat(sInv);
    int nStatus = CheckOutputFile(s, sPath);
    if (nStatus >= 0) {
        return nStatus;
    }
    const std::vector<SAddressRange> asRange = {{nStart, nStart + nLength}};
    const std::string sSubject = "the range " + AddressText(nStart) + "-" + AddressText(nStart + nLength - 1);
    const std::unique_ptr<CFlashTarget> poTarget = MakeFlashTarget(sInv);
    SFit sFit = CheckFit(sSubject, asRange, poTarget->Limits(sInv));
    if (!sFit.m_bFits) {
        return FailLocal(s, sFit.m_sMessage, kExitUsage);
    }
    nStatus = poTarget->Open(s);
    STargetGeometry sGeometry;
    if (nStatus < 0) {
        nStatus = poTarget->ReadGeometry(s, nStart + nLength, sGeometry);
    }
    if (nStatus >= 0) {
        return nStatus;
    }
    sFit = CheckFit(sSubject, asRange, sGeometry);
    if (!sFit.m_bFits) {
        return FailLocal(s, sFit.m_sMessage, sFit.m_nStatus);
    }
    std::vector<uint8_t> anData(nLength);
    nStatus = ReadRange(s, *poTarget, nStart, anData);
    if (nStatus < 0) {
        nStatus = poTarget->Finish(s);
    }
    if (nStatus >= 0) {
        return nStatus;
    }
    std::string sContent;
    if (!Encode(eFormat, nStart, anData, sContent)) {
        return FailLocal(s, "out of memory", kExitUsage);
    }
    nStatus = WriteFile(s, sPath, sContent);
    if (nStatus >= 0) {
        return nStatus;
    }
    if (sInv.m_bJson) {
        CJsonWriter oJson;
        oJson.String("family", sGeometry.m_sFamily)
            .Unsigned("start", nStart)
            .Unsigned("length", nLength)
            .String("output", sPath)
            .String("format", ImageFormatName(eFormat));
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "%" PRIu64 " byte%s at %s-%s read into %s (%s)\n", nLength, nLength == 1 ? "" : "s",
                 AddressText(nStart).c_str(), AddressText(nStart + nLength - 1).c_str(), sPath.c_str(),
                 ImageFormatName(eFormat));
    return kExitOk;
}

}  // namespace kedcli
