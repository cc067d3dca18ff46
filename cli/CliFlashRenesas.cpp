// The Renesas target of the flash commands: Init, the ID check and the optional bit rate make it
// ready; erase by block (with --block-size, since the target tells no geometry) or of the whole
// flash; one write per 256-byte page the plan touches (bytes of such a page outside the image as
// erased flash, 0xFF); reads page by page; Complete at the end. Page addresses are page numbers
// (address / 256), as the gateway counts them, so a 16-bit page address reaches 16 MiB.
//
// The target tells no size either: a read of the last page that is needed shows whether the
// image fits, and when the target refuses it, reads between there and page 0 find where its flash
// ends (at most 17 reads), so that the refusal can name the target's range before anything is
// erased.
#include <cinttypes>
#include <cstring>

#include "cli/CliFlash.h"
#include "cli/CliFlashTarget.h"
#include "cli/CliImage.h"
#include "cli/CliInterrupt.h"
#include "cli/CliStatus.h"
#include "client/KedLinkClientRenesas.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

namespace {

using CRenesas = CKedLinkClientRenesas;

constexpr uint32_t kPageBytes = CRenesas::kPageBytes;
constexpr uint64_t kMaxPages = 0x10000;
constexpr uint8_t kErased = 0xFF;
// A page read that came back short although the target reported success.
constexpr int kResultShortPage = KEDLINK_ERR_CONFIRMATION_INVALID | (KEDLINK_DEVICE_RENESAS << 8);

class CRenesasTarget : public CFlashTarget {
public:
    int Open(const SRunContext& s) override {
        int nStatus = -1;
        m_poClient = OpenClient<CRenesas>(s, m_oDevice, nStatus);
        if (m_poClient == nullptr) {
            return nStatus;
        }
        const SInvocation& sInv = s.m_sInvocation;
        std::vector<uint8_t> anId;
        static_cast<void>(ParseHexBytes(sInv.Text("id"), anId));
        int nCode = m_poClient->Init();
        if (nCode == KEDLINK_OK) {
            nCode = m_poClient->CheckID(anId.empty() ? nullptr : anId.data(), static_cast<unsigned char>(anId.size()));
        }
        if (nCode == KEDLINK_OK && sInv.Has("baudrate-index")) {
            nCode = m_poClient->SetBaudrate(static_cast<unsigned char>(sInv.Number("baudrate-index", 0)));
            // The target's own refusal of the index, not a lost link: say which option it was.
            if (ExitStatusForCode(nCode) == kExitDevice) {
                return Fail(s, nCode,
                            "--baudrate-index " + sInv.Text("baudrate-index") +
                                ": the target does not take this bit rate index");
            }
        }
        return nCode == KEDLINK_OK ? -1 : Fail(s, nCode);
    }

    STargetGeometry Limits(const SInvocation& sInv) const override {
        STargetGeometry s;
        s.m_sFamily = "renesas";
        s.m_nAddressLimit = kMaxPages * kPageBytes;
        s.m_sLimitText = "address 0xffffff, the last page a Renesas target has";
        s.m_nBlockBytes = sInv.Number("block-size", 0);
        s.m_nPageBytes = kPageBytes;
        s.m_bChipErase = true;
        return s;
    }

    int ReadGeometry(const SRunContext& s, const uint64_t nNeededEnd, STargetGeometry& sGeometry) override {
        sGeometry = Limits(s.m_sInvocation);
        if (nNeededEnd == 0 || nNeededEnd > sGeometry.m_nAddressLimit) {
            return -1;
        }
        const uint64_t nLast = (nNeededEnd - 1) / kPageBytes;
        const int nCode = ReadPageCode(nLast);
        if (nCode == KEDLINK_OK) {
            sGeometry.m_nReadableEnd = (nLast + 1) * kPageBytes;
            return -1;
        }
        // Only the target's own refusal can tell where its flash ends; a lost link cannot.
        if (ExitStatusForCode(nCode) != kExitDevice || nLast == 0 || ReadPageCode(0) != KEDLINK_OK) {
            return Fail(s, nCode);
        }
        uint64_t nGood = 0;
        uint64_t nBad = nLast;
        while (nBad - nGood > 1) {
            if (Interrupted()) {
                return FailInterrupted(s);
            }
            const uint64_t nMiddle = nGood + (nBad - nGood) / 2;
            (ReadPageCode(nMiddle) == KEDLINK_OK ? nGood : nBad) = nMiddle;
        }
        sGeometry.m_nFlashBytes = nBad * kPageBytes;
        sGeometry.m_bSizeFromAnswer = true;
        char ac[48];
        std::snprintf(ac, sizeof ac, "the target refuses a read of page 0x%" PRIx64, nBad);
        sGeometry.m_sRefusal = ac + (": " + ErrorLine(nCode).substr(sizeof "kedlink: " - 1));
        return -1;
    }

    uint32_t ReadWindowBytes() const override { return kPageBytes; }
    uint32_t ReadAlignBytes() const override { return kPageBytes; }

    int Read(const uint64_t nAddress, const uint32_t nLenBytes, uint8_t* const pBuffer) override {
        const int nCode = ReadPageCode(nAddress / kPageBytes);
        if (nCode == KEDLINK_OK) {
            std::memcpy(pBuffer, m_anPage.data() + nAddress % kPageBytes, nLenBytes);
        }
        return nCode;
    }

    int EraseBlock(const uint64_t nBlock) override {
        return m_poClient->BlockErase(static_cast<unsigned short>(nBlock));
    }
    int EraseChip() override { return m_poClient->EraseAll(); }

    int Write(const SRunContext& s, const SFlashPlan& sPlan, CProgress& oProgress, bool& /*bMismatch*/) override {
        const std::vector<SImagePage> asPages = ImagePages(sPlan.m_asWrite, kPageBytes, kErased);
        oProgress.Start("writing", static_cast<uint64_t>(asPages.size()) * kPageBytes);
        uint64_t nDone = 0;
        for (const SImagePage& sPage : asPages) {
            if (Interrupted()) {
                return FailInterrupted(s);
            }
            const int nCode =
                m_poClient->WritePage(static_cast<unsigned short>(sPage.m_nNumber), sPage.m_anBytes.data(), kPageBytes);
            if (nCode != KEDLINK_OK) {
                oProgress.Stop();
                return Fail(s, nCode);
            }
            nDone += kPageBytes;
            oProgress.Update(nDone);
        }
        oProgress.Finish();
        return -1;
    }
    bool WriteVerifies() const override { return false; }

    int Finish(const SRunContext& s) override {
        const int nCode = m_poClient->Complete();
        return nCode == KEDLINK_OK ? -1 : Fail(s, nCode);
    }

private:
    int ReadPageCode(const uint64_t nPage) {
        unsigned short nCount = 0;
        const int nCode = m_poClient->ReadPage(static_cast<unsigned short>(nPage), m_anPage.data(),
                                               static_cast<unsigned short>(m_anPage.size()), nCount);
        if (nCode == KEDLINK_OK && nCount != kPageBytes) {
            return kResultShortPage;
        }
        return nCode;
    }

    CCliDevice m_oDevice;
    CRenesas* m_poClient = nullptr;
    std::vector<uint8_t> m_anPage = std::vector<uint8_t>(kPageBytes);
};

}  // namespace

std::unique_ptr<CFlashTarget> MakeRenesasTarget() { return std::make_unique<CRenesasTarget>(); }

}  // namespace kedcli
