// flash -f awire: the target's configuration, the erase of every block the image touches (the
// client's file writer only programs, and programming cannot turn a 0 bit back into 1), then the
// client's file writer, which writes the image in chunks and reads it back; kedlink polls its
// progress. --verify-only reads the flash itself and compares it with the image.
//
// While the writer runs it is the only user of the connection: an interrupt closes the handle
// without the disconnect request, and the client's destructor ends the writer first.
#include <time.h>

#include <cinttypes>

#include "cli/CliFlash.h"
#include "cli/CliImage.h"
#include "cli/CliInterrupt.h"
#include "cli/CliProgress.h"
#include "cli/CliStatus.h"
#include "client/KedLinkClientAWire.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

namespace {

using CAWire = CKedLinkClientAWire;
using EFileStep = CAWire::FileStep::EFileStep;

constexpr uint64_t kMaxBlockNumber = 0xFFFF;
constexpr long kPollMs = 20;
// A read that came back without bytes although the target reported success.
constexpr int kResultShortRead = KEDLINK_ERR_CONFIRMATION_INVALID | (KEDLINK_DEVICE_AWIRE << 8);

void SleepMs(const long nMs) {
    timespec sPause{0, nMs * 1000000L};
    static_cast<void>(nanosleep(&sPause, nullptr));
}

struct STarget {
    unsigned int m_nValue1 = 0;
    unsigned int m_nBlockBytes = 0;
    unsigned int m_nPageBytes = 0;
    unsigned int m_nValue4 = 0;
    std::string m_sName;
};

int EraseBlocks(const SRunContext& s, CAWire& oClient, const std::vector<uint64_t>& anBlocks,
                const uint64_t nBlockBytes, CProgress& oProgress) {
    oProgress.Start("erasing", anBlocks.size() * nBlockBytes);
    uint64_t nDone = 0;
    for (const uint64_t nBlock : anBlocks) {
        if (Interrupted()) {
            return FailInterrupted(s);
        }
        const int nCode = oClient.Erase(static_cast<unsigned short>(nBlock));
        if (nCode != KEDLINK_OK) {
            return Fail(s, nCode);
        }
        nDone += nBlockBytes;
        oProgress.Update(nDone);
    }
    oProgress.Finish();
    return -1;
}

// The phases of the writer as the display shows them: 1 writing, 2 verifying, 3 done.
void AdvanceTo(CProgress& oProgress, int& nShown, const int nPhase, const uint64_t nTotalBytes) {
    while (nShown < nPhase) {
        if (nShown == 1 || nShown == 2) {
            oProgress.Finish();
        }
        ++nShown;
        if (nShown == 1) {
            oProgress.Start("writing", nTotalBytes);
        } else if (nShown == 2) {
            oProgress.Start("verifying", nTotalBytes);
        }
    }
}

// The exit status of a file write that failed, from the cause the client kept: its failing
// step's own code (a time-out or a lost link is the gateway's, status 2; a block or a comparison
// the target failed is the device's, status 3) and the phase it failed in.
int FailWriter(const SRunContext& s, const CAWire& oClient) {
    const CAWire::SWriteFileFailure sFailure = oClient.GetLastWriteFileFailure();
    const char* const sWhat = sFailure.m_bStalled ? "the target stopped reporting progress"
                              : sFailure.m_eStep == CAWire::FileStep::eNotStarted ? "the image could not be loaded"
                              : sFailure.m_eStep == CAWire::FileStep::eVerifying  ? "verification failed"
                                                                                  : "programming failed";
    // A failure always has a cause; were it ever missing, the write still must not read as done.
    return Fail(s, sFailure.m_nCode != KEDLINK_OK ? sFailure.m_nCode : KEDLINK_RESULT_COMMAND_FAILED, sWhat);
}

// Follows the file writer to its end: -1 when it finished, else the exit status. The writer
// itself gives up on a target that stops reporting progress (CAWire::GetStallLimit), so the loop
// always ends.
int FollowWriter(const SRunContext& s, CCliDevice& oDevice, CAWire& oClient, const uint64_t nTotalBytes,
                 CProgress& oProgress) {
    int nShown = 0;
    for (;;) {
        if (Interrupted()) {
            oProgress.Stop();
            oDevice.Destroy();
            return FailInterrupted(s);
        }
        EFileStep eStep = CAWire::FileStep::eNotStarted;
        unsigned char nPercent = 0;
        if (oClient.GetWriteFileStatus(eStep, nPercent) != KEDLINK_OK) {
            return Fail(s, KEDLINK_RESULT_COMMAND_FAILED, "the target reports page size 0, nothing was written");
        }
        if (eStep == CAWire::FileStep::eFinished) {
            AdvanceTo(oProgress, nShown, 3, nTotalBytes);
            return -1;
        }
        if (eStep == CAWire::FileStep::eFailed) {
            oProgress.Stop();
            return FailWriter(s, oClient);
        }
        const int nPhase = eStep == CAWire::FileStep::eVerifying ? 2 : 1;
        AdvanceTo(oProgress, nShown, nPhase, nTotalBytes);
        oProgress.Update(nTotalBytes * nPercent / 100);
        SleepMs(kPollMs);
    }
}

// Reads the image's bytes back and compares them: -1 when they agree, else the exit status.
int VerifyImage(const SRunContext& s, CAWire& oClient, const CKedLinkHexfile& oImage, CProgress& oProgress) {
    oProgress.Start("verifying", oImage.GetTotalBytes());
    uint64_t nDone = 0;
    std::vector<uint8_t> anRead(CAWire::kMaxChunkBytes);
    for (const auto& poBlock : oImage.GetMemoryBlocks()) {
        for (uint32_t nOffset = 0; nOffset < poBlock->m_nSize;) {
            if (Interrupted()) {
                return FailInterrupted(s);
            }
            const uint32_t nWant = std::min<uint32_t>(CAWire::kMaxChunkBytes, poBlock->m_nSize - nOffset);
            const uint32_t nAddress = poBlock->m_nAddress + nOffset;
            unsigned short nCount = 0;
            const int nCode = oClient.Read(nAddress, static_cast<unsigned short>(nWant), anRead.data(), nCount);
            if (nCode != KEDLINK_OK || nCount == 0) {
                return Fail(s, nCode != KEDLINK_OK ? nCode : kResultShortRead);
            }
            const std::size_t nDiff = FirstDifference(anRead.data(), poBlock->m_pData.get() + nOffset, nCount);
            if (nDiff != nCount) {
                oProgress.Stop();
                return FailVerification(s, static_cast<uint64_t>(nAddress) + nDiff);
            }
            nOffset += nCount;
            nDone += nCount;
            oProgress.Update(nDone);
        }
    }
    oProgress.Finish();
    return -1;
}

int Report(const SRunContext& s, const std::string& sPath, const CKedLinkHexfile& oImage, const STarget& sTarget,
           const std::size_t nErasedBlocks) {
    const bool bWritten = !s.m_sInvocation.Has("verify-only");
    const std::string sName = CutAtNul(sTarget.m_sName);
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.String("family", "awire")
            .String("image", sPath)
            .String("target", sName)
            .Unsigned("bytes", oImage.GetTotalBytes())
            .Unsigned("erased_blocks", nErasedBlocks)
            .Bool("written", bWritten)
            .Bool("verified", true);
        return PrintJson(s, oJson);
    }
    if (bWritten) {
        std::fprintf(s.m_pOut, "%s: %" PRIu64 " bytes written and verified on %s (%zu block%s erased)\n", sPath.c_str(),
                     oImage.GetTotalBytes(), PrintableText(sName).c_str(), nErasedBlocks,
                     nErasedBlocks == 1 ? "" : "s");
    } else {
        std::fprintf(s.m_pOut, "%s: %" PRIu64 " bytes verified on %s\n", sPath.c_str(), oImage.GetTotalBytes(),
                     PrintableText(sName).c_str());
    }
    return kExitOk;
}

// Erases, then runs and follows the file writer: -1 when the image is on the target.
int Program(const SRunContext& s, CCliDevice& oDevice, CAWire& oClient, const std::string& sPath,
            const CKedLinkHexfile& oImage, const std::vector<uint64_t>& anBlocks, const uint64_t nBlockBytes) {
    CProgress oProgress(s.m_pOut, s.m_bTerminal, ShowsProgress(s));
    int nStatus = EraseBlocks(s, oClient, anBlocks, nBlockBytes, oProgress);
    if (nStatus >= 0) {
        return nStatus;
    }
    if (Interrupted()) {
        return FailInterrupted(s);
    }
    const int nCode = oClient.WriteFile(sPath);
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    return FollowWriter(s, oDevice, oClient, oImage.GetTotalBytes(), oProgress);
}

// The image's end against the erase blocks of nBlockBytes that an erase request can name, before
// the list of blocks is built (then at most one entry per block number) and before a binary
// image's bytes are read.
int CheckBlocks(const SRunContext& s, const CFlashImage& oFile, const uint64_t nBlockBytes) {
    return oFile.CheckEnd(s, (kMaxBlockNumber + 1) * nBlockBytes, "erase block 0xffff of the target");
}

}  // namespace

int FlashAWire(const SRunContext& s, const std::string& sPath, CFlashImage& oFile) {
    const bool bVerifyOnly = s.m_sInvocation.Has("verify-only");
    // A block size given on the command line is known before the target is asked.
    int nStatus = bVerifyOnly || !s.m_sInvocation.Has("block-size")
                      ? -1
                      : CheckBlocks(s, oFile, s.m_sInvocation.Number("block-size", 0));
    if (nStatus >= 0) {
        return nStatus;
    }
    CCliDevice oDevice;
    CAWire* const poClient = OpenClient<CAWire>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    STarget sTarget;
    const int nCode = poClient->GetConfig(sTarget.m_nValue1, sTarget.m_nBlockBytes, sTarget.m_nPageBytes,
                                          sTarget.m_nValue4, sTarget.m_sName);
    if (nCode != KEDLINK_OK) {
        return Fail(s, nCode);
    }
    const uint64_t nBlockBytes = s.m_sInvocation.Number("block-size", sTarget.m_nBlockBytes);
    if (!bVerifyOnly && nBlockBytes == 0) {
        return FailLocal(s, "the target reports no erase block size; give it with --block-size", kExitUsage);
    }
    nStatus = bVerifyOnly ? -1 : CheckBlocks(s, oFile, nBlockBytes);
    if (nStatus < 0) {
        nStatus = oFile.Load(s);
    }
    if (nStatus >= 0) {
        return nStatus;
    }
    const CKedLinkHexfile& oImage = oFile.Image();
    if (bVerifyOnly) {
        CProgress oProgress(s.m_pOut, s.m_bTerminal, ShowsProgress(s));
        nStatus = VerifyImage(s, *poClient, oImage, oProgress);
        return nStatus >= 0 ? nStatus : Report(s, sPath, oImage, sTarget, 0);
    }
    const std::vector<uint64_t> anBlocks = ImageBlocks(oImage, nBlockBytes);
    nStatus = Program(s, oDevice, *poClient, sPath, oImage, anBlocks, nBlockBytes);
    return nStatus >= 0 ? nStatus : Report(s, sPath, oImage, sTarget, anBlocks.size());
}

}  // namespace kedcli
