#include "client/KedLinkClientAWire.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ios>
#include <new>
#include <thread>

namespace {

// Low bytes of the message codes; CommandCode adds the device part, so 0xE1 becomes 0x0EE1 for
// device type 14.
constexpr unsigned char kCmdSetConfig = 0x05;
constexpr unsigned char kCmdGetConfig = 0x06;
constexpr unsigned char kCmdWriteBlock = 0xE0;
constexpr unsigned char kIndWriteStatus = 0xE1;
constexpr unsigned char kCmdErase = 0xE2;
constexpr unsigned char kCmdRead = 0xE3;
constexpr unsigned char kCmdWriteUserPage = 0xE4;
constexpr unsigned char kCmdEraseUserPage = 0xE5;

constexpr unsigned int kTraceLevelCommand = 4;
constexpr unsigned int kTraceLevelIndication = 8;
constexpr unsigned int kTraceLevelIncomplete = 1;
constexpr unsigned int kTraceLevelUnknownBlock = 2;
constexpr unsigned int kTraceLevelNoProgress = 1;

constexpr int kResultTransferInProgress = 0xE21;
constexpr int kResultVerifyDifference = 0xFF;

// Fields of a configuration confirmation, counted from its result byte.
constexpr std::size_t kConfigNameLengthByte = 17;
// Message id (2), status (1), done (2).
constexpr std::size_t kWriteStatusBytes = 5;

// The largest multiple of the page size that fits a chunk; a whole chunk for larger pages.
unsigned int ChunkSizeFor(const unsigned int nPageSize) {
    // A page size of 0 must be caught here because the last line divides by it. Pages of 512 bytes
    // give 64 * 512 = 32768, pages of 3000 bytes give 10 * 3000 = 30000, and pages of 40000 bytes
    // give 32768, so that one such page is written in parts.
    if (nPageSize == 0 || nPageSize >= CKedLinkClientAWire::kMaxChunkBytes) {
        return CKedLinkClientAWire::kMaxChunkBytes;
    }
    return (CKedLinkClientAWire::kMaxChunkBytes / nPageSize) * nPageSize;
}

}  // namespace

// ---- the file writer ------------------------------------------------------------------------

class CKedLinkClientAWire::CWriteFileThread : public CKedThread {
public:
    CWriteFileThread(CKedLinkClientAWire& oClient, const std::string& sFileName) : m_oClient(oClient) {
        SetThreadName("awire-write");
        if (m_oImage.LoadFile(sFileName.c_str(), CKedLinkHexfile::eTypeAuto) != 0) {
            Fail(KEDLINK_ERR_INVALID_PARAMETER);
            return;
        }
        m_nTotal = m_oImage.GetTotalBytes();
    }
    ~CWriteFileThread() override { Terminate(); }
    CWriteFileThread(const CWriteFileThread&) = delete;
    CWriteFileThread& operator=(const CWriteFileThread&) = delete;

    FileStep::EFileStep GetStep() const { return static_cast<FileStep::EFileStep>(m_nStep.load()); }

    // The percentage that belongs to eStep, a step this writer reported.
    unsigned char GetPercent(const FileStep::EFileStep eStep) const {
        // The step comes from the caller and is not read again, so the percentage fits the step
        // reported with it even if the writer moves on in between. Both end steps give 100, and
        // the count starts again from 0 when verifying begins.
        if (eStep == FileStep::eFinished || eStep == FileStep::eFailed) {
            return 100;
        }
        if (m_nTotal == 0) {
            return 0;
        }
        const uint64_t nDone = eStep == FileStep::eWriting     ? m_nWrittenReport.load()
                               : eStep == FileStep::eVerifying ? m_nVerified.load()
                                                               : 0;
        // 64-bit: bytes x 100 would overflow 32 bits for images above 42 MB.
        return static_cast<unsigned char>(std::min<uint64_t>(100, nDone * 100 / m_nTotal));
    }

protected:
    void Run() override {
        if (GetStep() == FileStep::eFailed) {
            return;
        }
        // From here on this thread's requests are the only ones the client lets through.
        m_oClient.m_oWriterThreadId.store(std::this_thread::get_id());
        m_nStep.store(FileStep::eWriting);
        if (!WriteImage() || !AdvanceStep(FileStep::eWriting, FileStep::eVerifying)) {
            return;
        }
        if (VerifyImage()) {
            AdvanceStep(FileStep::eVerifying, FileStep::eFinished);
        }
    }

private:
    bool AdvanceStep(const FileStep::EFileStep eFrom, const FileStep::EFileStep eTo) {
        int nExpected = eFrom;
        return m_nStep.compare_exchange_strong(nExpected, eTo);
    }
    // Keeps the cause (code and the step it failed in) before the step tells the failure.
    void Fail(const int nCode, const bool bStalled = false) {
        m_oClient.SetWriteFileFailure({nCode, GetStep(), bStalled});
        m_nStep.store(FileStep::eFailed);
    }
    void NoteProgress() { m_tProgress = std::chrono::steady_clock::now(); }

    // Termination requests are consumed by the check, so the first one is remembered.
    bool Stopping() {
        if (!m_bStopping && IsTerminationRequested()) {
            m_bStopping = true;
        }
        return m_bStopping;
    }

    bool WriteImage() {
        const unsigned int nChunkBytes = ChunkSizeFor(m_oClient.GetPageSize());
        for (const auto& poBlock : m_oImage.GetMemoryBlocks()) {
            uint32_t nAddress = poBlock->m_nAddress;
            uint32_t nLeft = poBlock->m_nSize;
            const unsigned char* pBytes = poBlock->m_pData.get();
            // The first chunk ends on a chunk boundary, so that every further one is aligned.
            uint32_t nChunk = nChunkBytes - nAddress % nChunkBytes;
            while (nLeft > 0) {
                // At most two chunks outstanding, also across the end of a block.
                if (!WaitWhileQueued(2)) {
                    return false;
                }
                nChunk = std::min(nChunk, nLeft);
                short nMsgID = 0;
                const int nSent = m_oClient.SendBlock(kCmdWriteBlock, "WRITE BLOCK requested to ", nAddress,
                                                      static_cast<unsigned short>(nChunk), pBytes, nMsgID);
                if (nSent != 0) {
                    Fail(nSent);
                    return false;
                }
                m_anQueue.push_back(nMsgID);
                NoteProgress();
                nAddress += nChunk;
                pBytes += nChunk;
                nLeft -= nChunk;
                nChunk = nChunkBytes;
            }
        }
        return WaitWhileQueued(1);
    }

    // Polls every millisecond until fewer than nLimit chunks are outstanding. False when the
    // write failed meanwhile or the thread is asked to stop.
    bool WaitWhileQueued(const std::size_t nLimit) {
        for (;;) {
            UpdateStatus();
            if (GetStep() != FileStep::eWriting || Stopping()) {
                return false;
            }
            if (m_anQueue.size() < nLimit) {
                return true;
            }
            // A lost link never reports the outstanding blocks: without this the writer would
            // poll until the client is destroyed.
            if (m_oClient.GetConnectState() != KEDLINK_STATE_CONNECTED) {
                Fail(KEDLINK_ERR_NOT_CONNECTED);
                return false;
            }
            // Nor does a gateway that stopped reporting, or one that took a block's end back with
            // a later "in progress" for it, while the link stays up.
            if (std::chrono::steady_clock::now() - m_tProgress > m_oClient.m_tNoProgressLimit) {
                m_oClient.TraceNoProgress(m_anQueue.front());
                Fail(KEDLINK_ERR_TIMEOUT, true);
                return false;
            }
            CKedThread::Sleep(0, 1);
        }
    }

    void UpdateStatus() {
        while (!m_anQueue.empty()) {
            Progress::EProgress eProgress = Progress::eInProgress;
            unsigned short nLength = 0;
            unsigned short nDone = 0;
            if (m_oClient.GetWriteBlockStatus(m_anQueue.front(), eProgress, nLength, nDone) != 0) {
                m_anQueue.pop_front();
                continue;
            }
            if (eProgress == Progress::eDone) {
                m_nWritten += nLength;
                m_nInFlight = 0;
                m_anQueue.pop_front();
                m_nWrittenReport.store(m_nWritten);
                NoteProgress();
                continue;
            }
            if (eProgress == Progress::eInProgress) {
                if (nDone > m_nInFlight) {
                    NoteProgress();
                }
                m_nInFlight = nDone;
                m_nWrittenReport.store(m_nWritten + m_nInFlight);
            } else {
                Fail(KEDLINK_RESULT_COMMAND_FAILED | (KEDLINK_DEVICE_AWIRE << 8));
            }
            return;
        }
    }

    bool VerifyImage() {
        for (const auto& poBlock : m_oImage.GetMemoryBlocks()) {
            for (uint32_t nOffset = 0; nOffset < poBlock->m_nSize;) {
                if (Stopping()) {
                    return false;
                }
                const uint32_t nChunk = std::min(kMaxChunkBytes, poBlock->m_nSize - nOffset);
                const int nVerified =
                    m_oClient.Verify(poBlock->m_nAddress + nOffset, static_cast<unsigned short>(nChunk),
                                     poBlock->m_pData.get() + nOffset);
                if (nVerified != 0) {
                    Fail(nVerified);
                    return false;
                }
                nOffset += nChunk;
                m_nVerified.store(m_nVerified.load() + nChunk);
            }
        }
        return true;
    }

    CKedLinkClientAWire& m_oClient;
    std::atomic<int> m_nStep{FileStep::eNotStarted};
    CKedLinkHexfile m_oImage;
    uint64_t m_nTotal = 0;  // set before the thread starts, then only read
    // Writer's thread only.
    uint64_t m_nWritten = 0;
    uint64_t m_nInFlight = 0;
    std::deque<short> m_anQueue;
    // When a chunk was last sent, finished or reported further written.
    std::chrono::steady_clock::time_point m_tProgress = std::chrono::steady_clock::now();
    bool m_bStopping = false;
    // Read by the application: written + in flight, and the verified count.
    std::atomic<uint64_t> m_nWrittenReport{0};
    std::atomic<uint64_t> m_nVerified{0};
};

// ---- construction ---------------------------------------------------------------------------

CKedLinkClientAWire::CKedLinkClientAWire(const int nTimeoutMs)
    : CKedLinkClient(KEDLINK_DEVICE_AWIRE, static_cast<unsigned int>(nTimeoutMs)),
      m_tNoProgressLimit(static_cast<long long>(kStallTimeouts) * std::max(0, nTimeoutMs)) {}

CKedLinkClientAWire::~CKedLinkClientAWire() {
    // The writer may wait for a confirmation that only the reading thread delivers, so it ends
    // before deliveries stop.
    EndFileWrite();
    DetachDelivery();
}

int CKedLinkClientAWire::AdmitRequest() {
    if (FileWriteExists() && std::this_thread::get_id() != m_oWriterThreadId.load()) {
        return kResultTransferInProgress;
    }
    return 0;
}

void CKedLinkClientAWire::EndFileWrite() {
    m_poWriteFileThread.reset();
    m_bFileWriteExists.store(false);
    m_oWriterThreadId.store(std::thread::id());
}

void CKedLinkClientAWire::SetWriteFileFailure(const SWriteFileFailure& sFailure) {
    CKedMutexLock oLock(m_oMutexFailure);
    m_sLastFailure = sFailure;
}

CKedLinkClientAWire::SWriteFileFailure CKedLinkClientAWire::GetLastWriteFileFailure() const {
    CKedMutexLock oLock(m_oMutexFailure);
    return m_sLastFailure;
}

// ---- waiting commands -----------------------------------------------------------------------

int CKedLinkClientAWire::SetConfig(const unsigned int nValue1, const unsigned int nValue2, const unsigned int nPageSize,
                                   const unsigned int nValue4, const std::string& sName) {
    // The name's length goes out in one byte, so a longer name is cut: 300 bytes become 255. The
    // 17 bytes before the name are four 32-bit values and that length byte.
    const std::size_t nNameBytes = std::min<std::size_t>(sName.size(), 255);
    return Request({kCmdSetConfig, kTraceLevelCommand, "SET CONFIG requested to ", __FILE__, __LINE__},
                   CPayload(17 + nNameBytes)
                       .U32(nValue1)
                       .U32(nValue2)
                       .U32(nPageSize)
                       .U32(nValue4)
                       .U8(static_cast<unsigned char>(nNameBytes))
                       .Raw(sName.data(), nNameBytes)
                       .Take());
}

// GetConfig traces "SET CONFIG requested to ", as SetConfig does: the aWire line's trace text for
// both, which trace readers match; do not "correct" it to GET CONFIG.
int CKedLinkClientAWire::GetConfig(unsigned int& nValue1, unsigned int& nValue2, unsigned int& nPageSize,
                                   unsigned int& nValue4, std::string& sName) {
    return Request({kCmdGetConfig, kTraceLevelCommand, "SET CONFIG requested to ", __FILE__, __LINE__}, std::string(),
                   nullptr, [&](const CFields& oCnf) {
                       // Byte 0 is the result, the values start at 1, 5, 9 and 13, the name's
                       // length is at 17 and the name at 18. A 5-byte name therefore needs 23
                       // bytes; with 18 to 22 the values are taken and sName stays as it was.
                       // Fewer than 18 bytes leave the kept page size unchanged too.
                       if (!oCnf.Has(kConfigNameLengthByte + 1)) {
                           return;
                       }
                       nValue1 = oCnf.Get<unsigned int>(1);
                       nValue2 = oCnf.Get<unsigned int>(5);
                       nPageSize = oCnf.Get<unsigned int>(9);
                       nValue4 = oCnf.Get<unsigned int>(13);
                       m_nPageSize.store(nPageSize);
                       const std::size_t nNameBytes = oCnf.U8(kConfigNameLengthByte);
                       if (oCnf.Has(kConfigNameLengthByte + 1 + nNameBytes)) {
                           sName.assign(reinterpret_cast<const char*>(oCnf.Bytes(kConfigNameLengthByte + 1)),
                                        nNameBytes);
                       }
                   });
}

int CKedLinkClientAWire::Erase(const unsigned short nBlock) {
    return Request(
        {kCmdErase, kTraceLevelCommand, "ERASE BLOCK requested to ", __FILE__, __LINE__}, CPayload().U16(nBlock).Take(),
        [nBlock](std::ostream& oText) { oText << ", block=" << std::dec << nBlock; }, nullptr);
}

int CKedLinkClientAWire::EraseUserPage() {
    return Request({kCmdEraseUserPage, kTraceLevelCommand, "ERASE USER PAGE requested to ", __FILE__, __LINE__});
}

int CKedLinkClientAWire::Read(const unsigned int nOffset, const unsigned short nLength, unsigned char* pBuffer,
                              unsigned short& nCount) {
    return Request(
        {kCmdRead, kTraceLevelCommand, "READ BLOCK requested to ", __FILE__, __LINE__},
        CPayload().U32(nOffset).U16(nLength).Take(),
        [nOffset, nLength](std::ostream& oText) {
            oText << ", offset=0x" << std::hex << nOffset << ", length=0x" << nLength;
        },
        [&](const CFields& oCnf) {
            // The result byte is not data; the test for an empty data block keeps the subtraction
            // from wrapping round. If 100 bytes were asked for and the block holds 65, nCount
            // becomes 64. It is set even when pBuffer is null.
            const std::size_t nSent = oCnf.Size() > 0 ? oCnf.Size() - 1 : 0;
            nCount = static_cast<unsigned short>(std::min<std::size_t>(nLength, nSent));
            if (pBuffer != nullptr && nCount > 0) {
                std::memcpy(pBuffer, oCnf.Bytes(1), nCount);
            }
        });
}

// Asks again for the rest whenever a confirmation holds fewer bytes than requested. For 1000 bytes
// answered with at most 400 at a time, the reads ask for 1000, 600 and 200 bytes, each starting
// where the last one ended. The loop stops at the first difference or request error, and a length
// of 0 gives 0 without a request.
int CKedLinkClientAWire::Verify(unsigned int nOffset, const unsigned short nLength, const unsigned char* pExpected) {
    int nResult = 0;
    for (unsigned short nLeft = nLength; nLeft > 0 && nResult == 0;) {
        bool bDifferent = false;
        std::size_t nCompared = 0;
        nResult = Request(
            {kCmdRead, kTraceLevelCommand, "READ BLOCK requested to ", __FILE__, __LINE__},
            CPayload().U32(nOffset).U16(nLeft).Take(),
            [nOffset, nLeft](std::ostream& oText) {
                oText << ", offset=0x" << std::hex << nOffset << ", length=0x" << nLeft;
            },
            [&](const CFields& oCnf) {
                const std::size_t nSent = oCnf.Size() > 0 ? oCnf.Size() - 1 : 0;
                nCompared = std::min<std::size_t>(nLeft, nSent);
                bDifferent = pExpected == nullptr || std::memcmp(oCnf.Bytes(1), pExpected, nCompared) != 0;
            });
        // A read that returns nothing would be asked again for ever.
        if (nResult == 0 && (bDifferent || nCompared == 0)) {
            nResult = kResultVerifyDifference;
        }
        nOffset += static_cast<unsigned int>(nCompared);
        pExpected += nCompared;
        nLeft = static_cast<unsigned short>(nLeft - nCompared);
    }
    return nResult;
}

// ---- writes without waiting -----------------------------------------------------------------

int CKedLinkClientAWire::SendBlock(const unsigned char nCommand, const char* sTraceText, const unsigned int nOffset,
                                   const unsigned short nLength, const unsigned char* pData, short& nMsgID) {
    bool bFiled = false;
    const int nResult = SendNoWait(
        {nCommand, kTraceLevelCommand, sTraceText, __FILE__, __LINE__},
        CPayload(6u + nLength).U32(nOffset).U16(nLength).Raw(pData, nLength).Take(),
        [nOffset, nLength](std::ostream& oText) {
            oText << ", offset=0x" << std::hex << nOffset << ", length=0x" << nLength;
        },
        nMsgID,
        // The entry exists before the request leaves: on a fast link the first status indication
        // can arrive before the send returns, and would otherwise name an unknown block.
        [this, nLength, &bFiled](const short nId) {
            CKedMutexLock oLock(m_oMutexBlockProgress);
            m_aoBlockProgress[nId] = SWriteBlockProgress{Progress::eInProgress, nLength, 0};
            bFiled = true;
        });
    if (nResult != 0 && bFiled) {
        CKedMutexLock oLock(m_oMutexBlockProgress);
        m_aoBlockProgress.erase(nMsgID);
    }
    return nResult;
}

int CKedLinkClientAWire::WriteBlock(const unsigned int nOffset, const unsigned short nLength,
                                    const unsigned char* pData, short& nMsgID) {
    return SendBlock(kCmdWriteBlock, "WRITE BLOCK requested to ", nOffset, nLength, pData, nMsgID);
}

int CKedLinkClientAWire::WriteUserPage(const unsigned int nOffset, const unsigned short nLength,
                                       const unsigned char* pData, short& nMsgID) {
    return SendBlock(kCmdWriteUserPage, "WRITE USER PAGE requested to ", nOffset, nLength, pData, nMsgID);
}

int CKedLinkClientAWire::GetWriteBlockStatus(const short nMsgID, Progress::EProgress& eProgress,
                                             unsigned short& nLength, unsigned short& nDone) {
    CKedMutexLock oLock(m_oMutexBlockProgress);
    const auto it = m_aoBlockProgress.find(nMsgID);
    if (it == m_aoBlockProgress.end()) {
        return kResultNone;
    }
    eProgress = it->second.m_eProgress;
    nLength = it->second.m_nLength;
    nDone = it->second.m_nDone;
    // A second query for a finished block therefore returns 255. Entries in progress or failed
    // stay, so a failure can be read again.
    if (eProgress == Progress::eDone) {
        m_aoBlockProgress.erase(it);
    }
    return 0;
}

bool CKedLinkClientAWire::DataIndRespond(CKedLinkMsg* poMsg) {
    if (poMsg->GetCmdCode() != CommandCode(kIndWriteStatus)) {
        return false;
    }
    KEDLINK_CLIENT_TRACE(kTraceLevelIndication, "aWire Write Status Indication.");
    const CFields oFields(poMsg->GetData());
    if (!oFields.Has(kWriteStatusBytes)) {
        KEDLINK_CLIENT_TRACE(kTraceLevelIncomplete, "Received incomplete aWire Write Status Indication.");
        return false;
    }
    bool bKnown = false;
    {
        CKedMutexLock oLock(m_oMutexBlockProgress);
        // Looks up without inserting, so an indication for an id that was already collected or
        // never sent does not create an entry.
        const auto it = m_aoBlockProgress.find(oFields.Get<short>(0));
        if (it != m_aoBlockProgress.end()) {
            it->second.m_eProgress = static_cast<Progress::EProgress>(oFields.U8(2));
            it->second.m_nDone = oFields.Get<unsigned short>(3);
            bKnown = true;
        }
    }
    if (!bKnown) {
        KEDLINK_CLIENT_TRACE(kTraceLevelUnknownBlock, "Received aWire Write Status Indication for unknown block.");
    }
    return false;
}

// ---- file write -----------------------------------------------------------------------------

void CKedLinkClientAWire::TraceNoProgress(const short nMsgID) const {
    KEDLINK_CLIENT_TRACE(kTraceLevelNoProgress, "aWire file write failed: block " << nMsgID << " made no progress for "
                                                                                  << m_tNoProgressLimit.count()
                                                                                  << " ms.");
}

int CKedLinkClientAWire::WriteFile(const std::string& sFileName) {
    if (FileWriteExists()) {
        return kResultTransferInProgress;
    }
    if (m_nPageSize.load() == 0) {
        unsigned int nValue1 = 0;
        unsigned int nValue2 = 0;
        unsigned int nPageSize = 0;
        unsigned int nValue4 = 0;
        std::string sName;
        const int nResult = GetConfig(nValue1, nValue2, nPageSize, nValue4, sName);
        if (nResult != 0) {
            return nResult;
        }
        if (m_nPageSize.load() == 0) {
            return 0;
        }
    }
    SetWriteFileFailure(SWriteFileFailure());
    std::unique_ptr<CWriteFileThread> poWriter(new (std::nothrow) CWriteFileThread(*this, sFileName));
    if (poWriter == nullptr) {
        return kResultNone;
    }
    m_bFileWriteExists.store(true);
    if (!poWriter->Start()) {
        m_bFileWriteExists.store(false);
        return kResultNone;
    }
    m_poWriteFileThread = std::move(poWriter);
    return 0;
}

int CKedLinkClientAWire::GetWriteFileStatus(FileStep::EFileStep& eStep, unsigned char& nPercent) {
    if (!FileWriteExists()) {
        return kResultNone;
    }
    eStep = m_poWriteFileThread->GetStep();
    nPercent = m_poWriteFileThread->GetPercent(eStep);
    if (eStep == FileStep::eFinished || eStep == FileStep::eFailed) {
        EndFileWrite();
    }
    return 0;
}
