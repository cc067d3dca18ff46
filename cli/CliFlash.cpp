#include "cli/CliFlash.h"

#include <algorithm>
#include <cinttypes>

#include "cli/CliFlashPlan.h"
#include "cli/CliFlashTarget.h"
#include "cli/CliFlashVerify.h"
#include "cli/CliImage.h"
#include "cli/CliInterrupt.h"
#include "cli/CliStatus.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

namespace {

constexpr uint8_t kDeviceTypeRenesas = KEDLINK_DEVICE_RENESAS;
constexpr uint8_t kDeviceTypeAWire = KEDLINK_DEVICE_AWIRE;
constexpr std::size_t kRenesasIdBytes = 7;
constexpr uint64_t kRenesasPageBytes = 256;
constexpr uint64_t kMaxReadBytes = 16 * 1024 * 1024;

// The options both commands share: the Renesas link's, and --block-size.
bool CheckTargetOptions(const SInvocation& sInv, std::string& sError) {
    const bool bRenesas = sInv.m_nDeviceType == kDeviceTypeRenesas;
    for (const char* const sOption : {"id", "baudrate-index"}) {
        if (!bRenesas && sInv.Has(sOption)) {
            sError = std::string("--") + sOption + " is an option of -f renesas";
            return false;
        }
    }
    std::vector<uint8_t> anId;
    if (sInv.Has("id") && (!ParseHexBytes(sInv.Text("id"), anId) || anId.empty() || anId.size() > kRenesasIdBytes)) {
        sError = "--id '" + sInv.Text("id") + "': 1 to 7 bytes as hex digits, e.g. 00112233445566";
        return false;
    }
    if (bRenesas && sInv.Number("block-size", 0) % kRenesasPageBytes != 0) {
        sError = "--block-size '" + sInv.Text("block-size") + "': a Renesas erase block is whole pages of 256 bytes";
        return false;
    }
    return true;
}

bool CheckFlash(const SInvocation& sInv, std::string& sError) {
    if (!CheckTargetOptions(sInv, sError)) {
        return false;
    }
    SImageOptions sOptions;
    if (!ParseImageOptions(sInv, sOptions, sError)) {
        return false;
    }
    EEraseMode eMode = EEraseMode::eTouched;
    if (sInv.Has("erase") && !ParseEraseMode(sInv.Text("erase"), eMode)) {
        sError = "--erase '" + sInv.Text("erase") + "': not all, touched or none";
        return false;
    }
    if (sInv.Has("verify-only")) {
        for (const char* const sOption : {"dry-run", "erase", "skip-unchanged"}) {
            if (sInv.Has(sOption)) {
                sError = std::string("--verify-only changes nothing; --") + sOption + " does not go with it";
                return false;
            }
        }
    }
    if (sInv.Has("skip-unchanged") && eMode == EEraseMode::eAll) {
        sError = "--skip-unchanged keeps what is there, --erase all takes it away: choose one";
        return false;
    }
    return true;
}

bool CheckFlashRead(const SInvocation& sInv, std::string& sError) {
    if (!CheckTargetOptions(sInv, sError)) {
        return false;
    }
    CKedLinkHexfile::EType eFormat = CKedLinkHexfile::eTypeAuto;
    if (sInv.Has("format") && !ParseImageFormat(sInv.Text("format"), eFormat)) {
        sError = "--format '" + sInv.Text("format") + "': not ihex, srec or bin";
        return false;
    }
    if (!sInv.Has("length") || !sInv.Has("output")) {
        sError = "'flash read' needs --length <bytes> and -o <file>";
        return false;
    }
    return true;
}

int EraseWhatThePlanSays(const SRunContext& s, CFlashTarget& oTarget, const SFlashPlan& sPlan, CProgress& oProgress) {
    if (Interrupted()) {
        return FailInterrupted(s);
    }
    if (sPlan.m_bEraseChip) {
        oProgress.Start("erasing", 1, "chip");
        const int nCode = oTarget.EraseChip();
        if (nCode != KEDLINK_OK) {
            oProgress.Stop();
            return Fail(s, nCode);
        }
        oProgress.Finish();
        return -1;
    }
    if (sPlan.m_anEraseBlocks.empty()) {
        return -1;
    }
    oProgress.Start("erasing", sPlan.m_anEraseBlocks.size() * sPlan.m_nBlockBytes);
    uint64_t nDone = 0;
    for (const uint64_t nBlock : sPlan.m_anEraseBlocks) {
        if (Interrupted()) {
            return FailInterrupted(s);
        }
        const int nCode = oTarget.EraseBlock(nBlock);
        if (nCode != KEDLINK_OK) {
            oProgress.Stop();
            return Fail(s, nCode);
        }
        nDone += sPlan.m_nBlockBytes;
        oProgress.Update(nDone);
    }
    oProgress.Finish();
    return -1;
}

// --skip-unchanged: each unit whose image bytes the target holds already is marked unchanged. One
// comparison over the whole image, so that a read window covers several units; a unit that
// differs is not read further.
int FindUnchanged(const SRunContext& s, CFlashTarget& oTarget, const STargetGeometry& sGeometry,
                  const std::vector<SImageRange>& asImage, SFlashPlan& sPlan, CProgress& oProgress) {
    uint64_t nTotal = 0;
    for (const SImageRange& sRange : asImage) {
        nTotal += sRange.m_nEnd - sRange.m_nStart;
    }
    for (SFlashUnit& sUnit : sPlan.m_asUnits) {
        sUnit.m_bUnchanged = true;
    }
    std::vector<SFlashUnit>& asUnits = sPlan.m_asUnits;
    const auto fnChanged = [&asUnits](const uint64_t nAddress) {
        const auto it = std::upper_bound(asUnits.begin(), asUnits.end(), nAddress,
                                         [](const uint64_t n, const SFlashUnit& sUnit) { return n < sUnit.m_nEnd; });
        if (it == asUnits.end()) {
            return nAddress + 1;
        }
        it->m_bUnchanged = false;
        return it->m_nEnd;
    };
    oProgress.Start("reading", nTotal);
    uint64_t nDone = 0;
    bool bEqual = true;
    SMismatch sMismatch;
    const int nStatus =
        CompareRanges(s, oTarget, asImage, sGeometry.m_nPageBytes, &oProgress, nDone, bEqual, sMismatch, fnChanged);
    if (nStatus >= 0) {
        oProgress.Stop();
        return nStatus;
    }
    oProgress.Finish();
    return -1;
}

int Report(const SRunContext& s, const CFlashImage& oFile, const STargetGeometry& sGeometry, const SFlashPlan& sPlan,
           const bool bVerifyOnly) {
    const std::string sOn = sGeometry.m_sName.empty() ? "" : " on " + PrintableText(sGeometry.m_sName);
    const bool bSkip = s.m_sInvocation.Has("skip-unchanged");
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.String("family", sGeometry.m_sFamily)
            .String("image", oFile.Path())
            .String("target", sGeometry.m_sName)
            .Unsigned("bytes", sPlan.m_nImageBytes);
        if (!bVerifyOnly) {
            oJson.String("erase", EraseModeName(sPlan.m_eMode))
                .Bool("erased_chip", sPlan.m_bEraseChip)
                .Unsigned("erased_blocks", sPlan.m_anEraseBlocks.size())
                .Unsigned("written_bytes", sPlan.m_nWriteBytes)
                .String("unit", UnitWord(sPlan.m_eUnit, 1))
                .Unsigned("units", sPlan.m_asUnits.size())
                .Unsigned("skipped", sPlan.m_nSkipped);
        }
        oJson.Bool("written", !bVerifyOnly && sPlan.m_nWriteBytes != 0).Bool("verified", true);
        return PrintJson(s, oJson);
    }
    if (bVerifyOnly) {
        std::fprintf(s.m_pOut, "%s: %" PRIu64 " bytes verified%s\n", oFile.Path().c_str(), sPlan.m_nImageBytes,
                     sOn.c_str());
        return kExitOk;
    }
    std::string sWritten = std::to_string(sPlan.m_nImageBytes);
    std::string sHow = EraseText(sPlan);
    if (bSkip) {
        sWritten = std::to_string(sPlan.m_nWriteBytes) + " of " + sWritten;
        if (sPlan.m_eUnit == EUnit::eFlash) {
            sHow += sPlan.m_nSkipped != 0 ? "; the flash holds the image already" : "; the flash differed";
        } else {
            sHow += "; " + std::to_string(sPlan.m_nSkipped) + " of " + std::to_string(sPlan.m_asUnits.size()) + " " +
                    UnitWord(sPlan.m_eUnit, sPlan.m_asUnits.size()) + " unchanged, skipped";
        }
    }
    std::fprintf(s.m_pOut, "%s: %s bytes written and verified%s (%s)\n", oFile.Path().c_str(), sWritten.c_str(),
                 sOn.c_str(), sHow.c_str());
    return kExitOk;
}

// Erases, writes and verifies what the plan says: -1 when the target holds the image.
int Program(const SRunContext& s, CFlashTarget& oTarget, const STargetGeometry& sGeometry, const SFlashPlan& sPlan,
            CProgress& oProgress) {
    int nStatus = EraseWhatThePlanSays(s, oTarget, sPlan, oProgress);
    if (nStatus >= 0) {
        return nStatus;
    }
    bool bMismatch = false;
    nStatus = oTarget.Write(s, sPlan, oProgress, bMismatch);
    if (nStatus >= 0 && !bMismatch) {
        return nStatus;
    }
    if (!bMismatch && oTarget.WriteVerifies()) {
        return -1;
    }
    // Also where the writing found a difference: read again, to tell it byte by byte.
    nStatus = VerifyRanges(s, oTarget, sPlan.m_asWrite, sGeometry.m_nPageBytes, oProgress);
    if (nStatus < 0 && bMismatch) {
        return Fail(s, KEDLINK_RESULT_COMMAND_FAILED, "verification failed, but a second read agrees with the image");
    }
    return nStatus;
}

// The run once the image fits the target.
int RunOnTarget(const SRunContext& s, CFlashTarget& oTarget, CFlashImage& oFile, const STargetGeometry& sGeometry,
                const SFit& sFit) {
    const SInvocation& sInv = s.m_sInvocation;
    int nStatus = oFile.Load(s);
    if (nStatus >= 0) {
        return nStatus;
    }
    const std::vector<SImageRange> asImage = oFile.DataRanges();
    CProgress oProgress(s.m_pOut, s.m_bTerminal, ShowsProgress(s));
    SFlashPlan sPlan;
    if (sInv.Has("verify-only")) {
        FinishPlan(sGeometry, asImage, sPlan);
        nStatus = VerifyRanges(s, oTarget, asImage, sGeometry.m_nPageBytes, oProgress);
    } else {
        EEraseMode eMode = EEraseMode::eTouched;
        static_cast<void>(ParseEraseMode(sInv.Text("erase"), eMode));
        nStatus = PlanUnits(s, sGeometry, eMode, asImage, sPlan);
        if (nStatus < 0 && sInv.Has("skip-unchanged")) {
            nStatus = FindUnchanged(s, oTarget, sGeometry, asImage, sPlan, oProgress);
        }
        FinishPlan(sGeometry, asImage, sPlan);
        if (nStatus < 0 && sInv.Has("dry-run")) {
            nStatus = oTarget.Finish(s);
            return nStatus >= 0 ? nStatus : PrintPlan(s, oFile.Path(), sGeometry, sFit, &sPlan);
        }
        if (nStatus < 0) {
            nStatus = Program(s, oTarget, sGeometry, sPlan, oProgress);
        }
    }
    if (nStatus < 0) {
        nStatus = oTarget.Finish(s);
    }
    return nStatus >= 0 ? nStatus : Report(s, oFile, sGeometry, sPlan, sInv.Has("verify-only"));
}

int RunFlash(SRunContext& s) {
    const SInvocation& sInv = s.m_sInvocation;
    const std::string& sPath = sInv.m_asArgs[0];
    SImageOptions sOptions;
    std::string sError;
    if (!ParseImageOptions(sInv, sOptions, sError)) {
        return FailLocal(s, sError, kExitUsage);
    }
    CFlashImage oFile;
    int nStatus = oFile.Open(s, sPath, sOptions);
    if (nStatus >= 0) {
        return nStatus;
    }
    const std::unique_ptr<CFlashTarget> poTarget = MakeFlashTarget(sInv);
    // What the family cannot address at all is refused before a connection is made.
    const STargetGeometry sLimits = poTarget->Limits(sInv);
    nStatus = oFile.CheckEnd(s, sLimits.m_nAddressLimit, sLimits.m_sLimitText);
    if (nStatus < 0) {
        nStatus = poTarget->Open(s);
    }
    STargetGeometry sGeometry;
    if (nStatus < 0) {
        nStatus = poTarget->ReadGeometry(s, oFile.EndAddress(), sGeometry);
    }
    if (nStatus >= 0) {
        return nStatus;
    }
    SFit sFit = CheckFit("'" + sPath + "'", oFile.Ranges(), sGeometry);
    if (!sFit.m_bFits) {
        sFit.m_sMessage += sInv.Has("dry-run") ? "" : "; nothing was erased";
        return sInv.Has("dry-run") ? PrintPlan(s, sPath, sGeometry, sFit, nullptr)
                                   : FailLocal(s, sFit.m_sMessage, sFit.m_nStatus);
    }
    return RunOnTarget(s, *poTarget, oFile, sGeometry, sFit);
}

}  // namespace

std::unique_ptr<CFlashTarget> MakeFlashTarget(const SInvocation& sInvocation) {
    return sInvocation.m_nDeviceType == kDeviceTypeRenesas ? MakeRenesasTarget() : MakeAWireTarget();
}

void AddFlashCommands(std::vector<SCommandSpec>& asCommands) {
    const SOptionSpec sId{"id",
                          0,
                          EValue::eText,
                          0,
                          0,
                          "<hex>",
                          "Renesas: the target's ID code, up to 7 bytes (default FFFFFFFFFFFFFF, erased)"};
    const SOptionSpec sBaudrate{"baudrate-index",
                                0,
                                EValue::eNumber,
                                0,
                                0xFF,
                                "<n>",
                                "Renesas: bit rate index of the programming link (default: as the gateway has it)"};
    asCommands.push_back(
        {"flash",
         "<image>",
         "programs and verifies a Renesas or aWire target's flash",
         {
             {"verify-only", 0, EValue::eFlag, 0, 0, "", "only compare the target's flash with the image"},
             {"dry-run", 0, EValue::eFlag, 0, 0, "",
              "check the image against the target and print the plan; change nothing"},
             {"erase", 0, EValue::eText, 0, 0, "<mode>",
              "touched (default: the blocks the image touches), all, or none"},
             {"skip-unchanged", 0, EValue::eFlag, 0, 0, "", "read first; erase and write only what differs"},
             {"format", 0, EValue::eText, 0, 0, "<form>", "ihex, srec or bin (default: by the first line)"},
             {"offset", 0, EValue::eNumber, 0, 0xFFFFFFFFu, "<address>", "where a binary image begins (default 0)"},
             {"set", 0, EValue::eText, 0, 0, "<a:t:v>",
              "patch a value in before flashing: ADDR:TYPE:VALUE, TYPE u8, u16le, u16be, u32le, u32be "
              "(repeatable)"},
             sId,
             sBaudrate,
             {"block-size", 0, EValue::eNumber, 1, 0xFFFFFFFFu, "<bytes>",
              "erase block size (aWire default: as the target reports it; Renesas: none known, so the "
              "whole flash is erased)"},
             {"force", 0, EValue::eFlag, 0, 0, "",
              "take an image the reader warns about (no end record, a wrong S-record check byte, ...)"},
         },
         1,
         1,
         {kDeviceTypeRenesas, kDeviceTypeAWire},
         &CheckFlash,
         &RunFlash});
    asCommands.push_back(
        {"flash read",
         "",
         "writes what a Renesas or aWire target's flash holds to a file",
         {
             {"start", 0, EValue::eNumber, 0, 0xFFFFFFFFu, "<address>", "first address (default 0)"},
             {"length", 'l', EValue::eNumber, 1, kMaxReadBytes, "<bytes>", "how many bytes (required, at most 16 MiB)"},
             {"output", 'o', EValue::eText, 0, 0, "<file>", "the file to write (required)"},
             {"format", 0, EValue::eText, 0, 0, "<form>",
              "ihex, srec or bin (default: by the file's extension, .hex ihex, "
              ".srec/.s19/.s28/.s37/.mot srec, else bin)"},
             sId,
             sBaudrate,
         },
         0,
         0,
         {kDeviceTypeRenesas, kDeviceTypeAWire},
         &CheckFlashRead,
         &RunFlashRead});
}

}  // namespace kedcli
