// flash -f renesas: Init, ID check, optional bit rate, erase of the whole flash, one write per
// page the image touches (bytes outside the image as erased flash, 0xFF), a read-back of every
// such page, Complete. Page addresses are page numbers (address / 256), as the gateway counts
// them, so a 16-bit page address reaches 16 MiB.
#include <cinttypes>

#include "cli/CliFlash.h"
#include "cli/CliImage.h"
#include "cli/CliInterrupt.h"
#include "cli/CliProgress.h"
#include "cli/CliStatus.h"
#include "client/KedLinkClientRenesas.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

namespace {

using CRenesas = CKedLinkClientRenesas;

constexpr uint32_t kPageBytes = CRenesas::kPageBytes;
constexpr uint32_t kMaxPageNumber = 0xFFFF;
constexpr uint8_t kErased = 0xFF;
// A page read that came back short although the target reported success.
constexpr int kResultShortPage = KEDLINK_ERR_CONFIRMATION_INVALID | (KEDLINK_DEVICE_RENESAS << 8);

// Init, CheckID and the bit rate: -1 when the target is ready, else the exit status.
int Connect(const SRunContext& s, CRenesas& oClient) {
    const SInvocation& sInv = s.m_sInvocation;
    std::vector<uint8_t> anId;
    static_cast<void>(ParseHexBytes(sInv.Text("id"), anId));
    int nCode = oClient.Init();
    if (nCode == KEDLINK_OK) {
        nCode = oClient.CheckID(anId.empty() ? nullptr : anId.data(), static_cast<unsigned char>(anId.size()));
    }
    if (nCode == KEDLINK_OK && sInv.Has("baudrate-index")) {
        nCode = oClient.SetBaudrate(static_cast<unsigned char>(sInv.Number("baudrate-index", 0)));
    }
    return nCode == KEDLINK_OK ? -1 : Fail(s, nCode);
}

int WritePages(const SRunContext& s, CRenesas& oClient, const std::vector<SImagePage>& asPages, CProgress& oProgress) {
    oProgress.Start("writing", static_cast<uint64_t>(asPages.size()) * kPageBytes);
    uint64_t nDone = 0;
    for (const SImagePage& sPage : asPages) {
        if (Interrupted()) {
            return FailInterrupted(s);
        }
        const int nCode =
            oClient.WritePage(static_cast<unsigned short>(sPage.m_nNumber), sPage.m_anBytes.data(), kPageBytes);
        if (nCode != KEDLINK_OK) {
            return Fail(s, nCode);
        }
        nDone += kPageBytes;
        oProgress.Update(nDone);
    }
    oProgress.Finish();
    return -1;
}

int VerifyPages(const SRunContext& s, CRenesas& oClient, const std::vector<SImagePage>& asPages, CProgress& oProgress) {
    oProgress.Start("verifying", static_cast<uint64_t>(asPages.size()) * kPageBytes);
    uint64_t nDone = 0;
    std::vector<uint8_t> anRead(kPageBytes);
    for (const SImagePage& sPage : asPages) {
        if (Interrupted()) {
            return FailInterrupted(s);
        }
        unsigned short nCount = 0;
        const int nCode = oClient.ReadPage(static_cast<unsigned short>(sPage.m_nNumber), anRead.data(),
                                           static_cast<unsigned short>(anRead.size()), nCount);
        if (nCode != KEDLINK_OK || nCount != kPageBytes) {
            return Fail(s, nCode != KEDLINK_OK ? nCode : kResultShortPage);
        }
        const std::size_t nDiff =
            FirstDifference(anRead.data(), sPage.m_anBytes.data(), kPageBytes, &sPage.m_abPresent);
        if (nDiff != kPageBytes) {
            oProgress.Stop();
            return FailVerification(s, static_cast<uint64_t>(sPage.m_nNumber) * kPageBytes + nDiff);
        }
        nDone += kPageBytes;
        oProgress.Update(nDone);
    }
    oProgress.Finish();
    return -1;
}

int Report(const SRunContext& s, const std::string& sPath, const CKedLinkHexfile& oImage, const std::size_t nPages) {
    const bool bWritten = !s.m_sInvocation.Has("verify-only");
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.String("family", "renesas")
            .String("image", sPath)
            .Unsigned("bytes", oImage.GetTotalBytes())
            .Unsigned("pages", nPages)
            .Bool("erased", bWritten)
            .Bool("written", bWritten)
            .Bool("verified", true);
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "%s: %" PRIu64 " bytes in %zu pages %s\n", sPath.c_str(), oImage.GetTotalBytes(), nPages,
                 bWritten ? "erased, written and verified" : "verified");
    return kExitOk;
}

}  // namespace

int FlashRenesas(const SRunContext& s, const std::string& sPath, CFlashImage& oFile) {
    // Before the page table is built, and for a binary image before its bytes are read: the table
    // then has at most one entry per page the target has.
    int nStatus =
        oFile.CheckEnd(s, (kMaxPageNumber + 1ULL) * kPageBytes, "address 0xffffff, the last page a Renesas target has");
    if (nStatus < 0) {
        nStatus = oFile.Load(s);
    }
    if (nStatus >= 0) {
        return nStatus;
    }
    const CKedLinkHexfile& oImage = oFile.Image();
    const std::vector<SImagePage> asPages = ImagePages(oImage, kPageBytes, kErased);
    CCliDevice oDevice;
    CRenesas* const poClient = OpenClient<CRenesas>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    nStatus = Connect(s, *poClient);
    if (nStatus >= 0) {
        return nStatus;
    }
    CProgress oProgress(s.m_pOut, s.m_bTerminal, ShowsProgress(s));
    if (!s.m_sInvocation.Has("verify-only")) {
        if (Interrupted()) {
            return FailInterrupted(s);
        }
        const int nCode = poClient->EraseAll();
        if (nCode != KEDLINK_OK) {
            return Fail(s, nCode);
        }
        nStatus = WritePages(s, *poClient, asPages, oProgress);
        if (nStatus >= 0) {
            return nStatus;
        }
    }
    nStatus = VerifyPages(s, *poClient, asPages, oProgress);
    if (nStatus >= 0) {
        return nStatus;
    }
    const int nCode = poClient->Complete();
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    return Report(s, sPath, oImage, asPages.size());
}

}  // namespace kedcli
