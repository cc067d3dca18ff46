// The aWire target of the flash commands: its configuration (flash size, erase block size, page
// size, user page size and name, in that order as the gateway passes them on) makes it ready;
// erase block by block (it has no whole-flash erase); reads in windows of up to 32 KiB; writes
// through the client's file writer, which writes in chunks and reads back what it wrote while
// kedlink follows its progress.
//
// The file writer loads its image from a file by name and guesses the form, so it is given a
// temporary Intel HEX copy of exactly what is to be written: the bytes kedlink checked (a
// binary image at its offset, the --set values, only the blocks that differ), not whatever the
// file holds by then. The copy is removed as soon as the writer has loaded it.
//
// While the writer runs it is the only user of the connection: an interrupt closes the handle
// without the disconnect request, and the client's destructor ends the writer first.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "cli/CliFlash.h"
#include "cli/CliFlashTarget.h"
#include "cli/CliImage.h"
#include "cli/CliInterrupt.h"
#include "cli/CliStatus.h"
#include "client/KedLinkClientAWire.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

namespace {

using CAWire = CKedLinkClientAWire;

// A --block-size the target cannot take: an erase request names a block by its number, which the
// target counts in blocks of its own size. So only that size erases the bytes the plan means, and
// for a target that reports none, whole pages. -1, or status 1 after a message that says so.
int CheckBlockSize(const SRunContext& s, const unsigned int nTargetBlockBytes, const unsigned int nPageBytes) {
    const SInvocation& sInv = s.m_sInvocation;
    if (!sInv.Has("block-size")) {
        return -1;
    }
    const uint64_t nGiven = sInv.Number("block-size", 0);
    std::string sWhy;
    if (nTargetBlockBytes != 0 && nGiven != nTargetBlockBytes) {
        sWhy = "the target erases blocks of " + std::to_string(nTargetBlockBytes) +
               " bytes; give that or leave --block-size out";
    } else if (nTargetBlockBytes == 0 && nPageBytes != 0 && nGiven % nPageBytes != 0) {
        sWhy = "not a whole number of the target's pages of " + std::to_string(nPageBytes) + " bytes";
    }
    return sWhy.empty() ? -1 : FailLocal(s, "--block-size " + sInv.Text("block-size") + ": " + sWhy, kExitUsage);
}
using EFileStep = CAWire::FileStep::EFileStep;

constexpr uint64_t kMaxBlocks = 0x10000;
constexpr uint64_t kAddressSpaceBytes = 1ULL << 32;
constexpr long kPollMs = 20;
// A read that came back without bytes although the target reported success.
constexpr int kResultShortRead = KEDLINK_ERR_CONFIRMATION_INVALID | (KEDLINK_DEVICE_AWIRE << 8);

void SleepMs(const long nMs) {
    timespec sPause{0, nMs * 1000000L};
    static_cast<void>(nanosleep(&sPause, nullptr));
}

// A file in the temporary directory, removed when the object goes (or earlier by Remove).
class CTemporaryFile {
public:
    CTemporaryFile() = default;
    ~CTemporaryFile() { Remove(); }
    CTemporaryFile(const CTemporaryFile&) = delete;
    CTemporaryFile& operator=(const CTemporaryFile&) = delete;

    // Creates an empty file of its own: true, else false with errno's text in sError.
    bool Create(std::string& sError) {
        const char* const sDir = std::getenv("TMPDIR");
        std::string sTemplate = std::string(sDir != nullptr && sDir[0] != '\0' ? sDir : "/tmp") + "/kedlink-XXXXXX.hex";
        const int nFd = ::mkstemps(&sTemplate[0], 4);
        if (nFd < 0) {
            sError = "cannot make a temporary file in " + sTemplate.substr(0, sTemplate.rfind('/')) + ": " +
                     std::strerror(errno);
            return false;
        }
        static_cast<void>(::close(nFd));
        m_sPath = sTemplate;
        return true;
    }
    const std::string& Path() const { return m_sPath; }
    void Remove() {
        if (!m_sPath.empty()) {
            static_cast<void>(::unlink(m_sPath.c_str()));
            m_sPath.clear();
        }
    }

private:
    std::string m_sPath;
};

// The exit status of a file write that failed, from the cause the client kept: its failing
// step's own code (a time-out or a lost link is the gateway's, status 2; a block or a comparison
// the target failed is the device's, status 3) and the phase it failed in.
int FailWriter(const SRunContext& s, const CAWire::SWriteFileFailure& sFailure) {
    const char* const sWhat = sFailure.m_bStalled ? "the target stopped reporting progress"
                              : sFailure.m_eStep == CAWire::FileStep::eNotStarted ? "the image could not be loaded"
                              : sFailure.m_eStep == CAWire::FileStep::eVerifying  ? "verification failed"
                                                                                  : "programming failed";
    // A failure always has a cause; were it ever missing, the write still must not read as done.
    return Fail(s, sFailure.m_nCode != KEDLINK_OK ? sFailure.m_nCode : KEDLINK_RESULT_COMMAND_FAILED, sWhat);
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

class CAWireTarget : public CFlashTarget {
public:
    int Open(const SRunContext& s) override {
        int nStatus = -1;
        m_poClient = OpenClient<CAWire>(s, m_oDevice, nStatus);
        return m_poClient == nullptr ? nStatus : -1;
    }

    STargetGeometry Limits(const SInvocation& sInv) const override {
        STargetGeometry s;
        s.m_sFamily = "awire";
        s.m_nBlockBytes = sInv.Number("block-size", 0);
        SetLimit(s);
        return s;
    }

    int ReadGeometry(const SRunContext& s, const uint64_t /*nNeededEnd*/, STargetGeometry& sGeometry) override {
        unsigned int nFlashBytes = 0;
        unsigned int nBlockBytes = 0;
        unsigned int nPageBytes = 0;
        unsigned int nUserPageBytes = 0;
        std::string sName;
        const int nCode = m_poClient->GetConfig(nFlashBytes, nBlockBytes, nPageBytes, nUserPageBytes, sName);
        if (nCode != KEDLINK_OK) {
            return Fail(s, nCode);
        }
        const int nStatus = CheckBlockSize(s, nBlockBytes, nPageBytes);
        if (nStatus >= 0) {
            return nStatus;
        }
        sGeometry = Limits(s.m_sInvocation);
        sGeometry.m_sName = CutAtNul(sName);
        sGeometry.m_nFlashBytes = nFlashBytes;
        sGeometry.m_nBlockBytes = s.m_sInvocation.Number("block-size", nBlockBytes);
        sGeometry.m_nPageBytes = nPageBytes != 0 ? nPageBytes : CAWire::kMaxChunkBytes;
        sGeometry.m_nUserPageBytes = nUserPageBytes;
        SetLimit(sGeometry);
        m_bPageSizeKnown = nPageBytes != 0;
        return -1;
    }

    uint32_t ReadWindowBytes() const override { return CAWire::kMaxChunkBytes; }
    uint32_t ReadAlignBytes() const override { return 1; }

    int Read(const uint64_t nAddress, const uint32_t nLenBytes, uint8_t* const pBuffer) override {
        // The gateway may answer a read in parts.
        for (uint32_t nDone = 0; nDone < nLenBytes;) {
            unsigned short nCount = 0;
            const int nCode = m_poClient->Read(static_cast<unsigned int>(nAddress + nDone),
                                               static_cast<unsigned short>(nLenBytes - nDone), pBuffer + nDone, nCount);
            if (nCode != KEDLINK_OK || nCount == 0) {
                return nCode != KEDLINK_OK ? nCode : kResultShortRead;
            }
            nDone += nCount;
        }
        return KEDLINK_OK;
    }

    int EraseBlock(const uint64_t nBlock) override { return m_poClient->Erase(static_cast<unsigned short>(nBlock)); }
    // Never asked: the geometry tells no whole-flash erase.
    int EraseChip() override { return KEDLINK_RESULT_COMMAND_FAILED; }

    int Write(const SRunContext& s, const SFlashPlan& sPlan, CProgress& oProgress, bool& bMismatch) override {
        if (sPlan.m_asWrite.empty()) {
            return -1;
        }
        if (!m_bPageSizeKnown) {
            return Fail(s, KEDLINK_RESULT_COMMAND_FAILED, "the target reports page size 0, nothing was written");
        }
        CTemporaryFile oCopy;
        int nStatus = WriteCopy(s, sPlan, oCopy);
        if (nStatus >= 0) {
            return nStatus;
        }
        if (Interrupted()) {
            return FailInterrupted(s);
        }
        const int nCode = m_poClient->WriteFile(oCopy.Path());
        oCopy.Remove();
        if (nCode != KEDLINK_OK) {
            return Fail(s, nCode);
        }
        return FollowWriter(s, sPlan.m_nWriteBytes, oProgress, bMismatch);
    }
    bool WriteVerifies() const override { return true; }

    int Finish(const SRunContext& /*sContext*/) override { return -1; }

private:
    // Block numbers are 16-bit and offsets 32-bit.
    static void SetLimit(STargetGeometry& s) {
        s.m_nAddressLimit = kAddressSpaceBytes;
        s.m_sLimitText = "address 0xffffffff";
        if (s.m_nBlockBytes != 0 && kMaxBlocks * s.m_nBlockBytes < kAddressSpaceBytes) {
            s.m_nAddressLimit = kMaxBlocks * s.m_nBlockBytes;
            s.m_sLimitText = "erase block 0xffff of the target";
        }
    }

    // The plan's bytes as a temporary Intel HEX file: -1, or exit status 1.
    static int WriteCopy(const SRunContext& s, const SFlashPlan& sPlan, CTemporaryFile& oCopy) {
        std::string sError;
        if (!oCopy.Create(sError)) {
            return FailLocal(s, sError, kExitUsage);
        }
        CKedLinkHexfile oPart;
        for (const SImageRange& sRange : sPlan.m_asWrite) {
            if (!oPart.AddMemoryBlock(static_cast<uint32_t>(sRange.m_nStart), sRange.m_pData,
                                      static_cast<uint32_t>(sRange.m_nEnd - sRange.m_nStart))) {
                return FailLocal(s, "out of memory", kExitUsage);
            }
        }
        if (oPart.SaveFile(oCopy.Path().c_str(), CKedLinkHexfile::eTypeIntel) != CKedLinkHexfile::eResultOk) {
            return FailLocal(s, "cannot write the temporary copy of the image '" + oCopy.Path() + "'", kExitUsage);
        }
        return -1;
    }

    // Follows the file writer to its end: -1 when it finished, else the exit status. The writer
    // itself gives up on a target that stops reporting progress (CAWire::GetStallLimit), so the
    // loop always ends.
    int FollowWriter(const SRunContext& s, const uint64_t nTotalBytes, CProgress& oProgress, bool& bMismatch) {
        int nShown = 0;
        for (;;) {
            if (Interrupted()) {
                oProgress.Stop();
                m_oDevice.Destroy();
                return FailInterrupted(s);
            }
            EFileStep eStep = CAWire::FileStep::eNotStarted;
            unsigned char nPercent = 0;
            if (m_poClient->GetWriteFileStatus(eStep, nPercent) != KEDLINK_OK) {
                return Fail(s, KEDLINK_RESULT_COMMAND_FAILED, "the target reports page size 0, nothing was written");
            }
            if (eStep == CAWire::FileStep::eFinished) {
                AdvanceTo(oProgress, nShown, 3, nTotalBytes);
                return -1;
            }
            if (eStep == CAWire::FileStep::eFailed) {
                oProgress.Stop();
                const CAWire::SWriteFileFailure sFailure = m_poClient->GetLastWriteFileFailure();
                // A difference the writer found is looked for again, to be told byte by byte.
                if (sFailure.m_eStep == CAWire::FileStep::eVerifying &&
                    sFailure.m_nCode == KEDLINK_RESULT_COMMAND_FAILED && !sFailure.m_bStalled) {
                    bMismatch = true;
                    return kExitDevice;
                }
                return FailWriter(s, sFailure);
            }
            AdvanceTo(oProgress, nShown, eStep == CAWire::FileStep::eVerifying ? 2 : 1, nTotalBytes);
            oProgress.Update(nTotalBytes * nPercent / 100);
            SleepMs(kPollMs);
        }
    }

    CCliDevice m_oDevice;
    CAWire* m_poClient = nullptr;
    bool m_bPageSizeKnown = false;
};

}  // namespace

std::unique_ptr<CFlashTarget> MakeAWireTarget() { return std::make_unique<CAWireTarget>(); }

}  // namespace kedcli
