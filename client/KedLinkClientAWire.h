// The client of a gateway port that programs microcontrollers over the aWire debug interface
// (device type 14).
//
// Besides single requests (target configuration, read, verify, block and user-page erase) it
// writes blocks without waiting for their confirmations: the gateway reports the progress of each
// written block with write status indications (0x0EE1), collected here by message id in the block
// progress table. WriteFile runs a writer thread that loads a firmware image, writes it in
// page-aligned chunks with at most two chunks outstanding, then verifies it by reading it back,
// while the application polls GetWriteFileStatus for the percentage.
//
// Threads: the application's thread issues the commands and the status queries; the connection's
// reading thread runs DataIndRespond; the writer's thread sends the chunks and the verifying
// reads. While a file write exists the writer is the only thread that sends: every request from
// any other thread (the commands of this class, the common ones of CKedLinkClient, WriteFile) is
// refused with 0xE21 and nothing is sent, until GetWriteFileStatus reports the end; the engine
// has one awaited id and one event, which a second requester would disturb.
// m_oMutexBlockProgress guards the block progress table and m_oMutexFailure the last failure;
// neither is held while sending or waiting, nor together. The writer object itself belongs to
// the application's thread (created by WriteFile, deleted by GetWriteFileStatus at the end or by
// the destructor).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "client/KedLinkClient.h"
#include "image/KedLinkHexfile.h"
#include "runtime/libKedMutex.h"
#include "runtime/libKedThread.h"

class CKedLinkClientAWire : public CKedLinkClient {
public:
    struct Progress {
        // The gateway's status byte of a written block: 0 done, 1 in progress, any other value
        // failed (kept as sent, so the type holds every byte value).
        enum EProgress : unsigned char { eDone = 0, eInProgress = 1, eFailed = 2 };
    };
    struct FileStep {
        enum EFileStep : int { eFailed = -1, eNotStarted = 0, eWriting = 1, eVerifying = 2, eFinished = 3 };
    };

    // One written block whose end has not been collected yet.
    struct SWriteBlockProgress {
        Progress::EProgress m_eProgress = Progress::eInProgress;
        unsigned short m_nLength = 0;  // the block's byte count
        unsigned short m_nDone = 0;    // bytes written so far, as last reported
    };

    // Why the last file write failed: the failing step's own error code and the step it failed in.
    struct SWriteFileFailure {
        // 0 while nothing failed. Else: 0x920000 the image could not be loaded (step eNotStarted);
        // the send's code of a chunk; 0xEFF a chunk the gateway reported failed; 0x30000 the link
        // went down while chunks were outstanding; 0x40000 with m_bStalled a chunk made no
        // progress for the stall limit; the result of a verifying read or comparison (Verify's
        // codes, 0xFF for a difference; step eVerifying).
        int m_nCode = 0;
        FileStep::EFileStep m_eStep = FileStep::eNotStarted;
        bool m_bStalled = false;
    };

    // Largest chunk the file writer sends in one request, and the largest verifying read.
    static constexpr unsigned int kMaxChunkBytes = 32768;
    // The file writer gives up on a chunk that shows no progress (no byte more reported written,
    // no end) for this many times the client's time-out: the gateway reports at its own pace,
    // which may be once per chunk.
    static constexpr unsigned int kStallTimeouts = 5;
    // The result of GetWriteBlockStatus and GetWriteFileStatus when there is nothing to report,
    // of WriteFile when the writer's thread cannot be started, of Verify on a difference.
    static constexpr int kResultNone = 255;

    explicit CKedLinkClientAWire(int nTimeoutMs);
    ~CKedLinkClientAWire() override;

    // Waiting commands (client's time-out); each returns 0 or an error code.
    int SetConfig(unsigned int nValue1, unsigned int nValue2, unsigned int nPageSize, unsigned int nValue4,
                  const std::string& sName);
    // The values when the confirmation holds them (data block longer than 17 bytes; the third is
    // the page size and is kept by the client), the name when it also holds the name's bytes.
    int GetConfig(unsigned int& nValue1, unsigned int& nValue2, unsigned int& nPageSize, unsigned int& nValue4,
                  std::string& sName);
    int Erase(unsigned short nBlock);
    int EraseUserPage();
    // Reads nLength bytes at nOffset; on 0 the buffer holds nCount = min(nLength, bytes sent).
    int Read(unsigned int nOffset, unsigned short nLength, unsigned char* pBuffer, unsigned short& nCount);
    // Reads nLength bytes at nOffset, in as many reads as the gateway needs, and compares them
    // with pExpected: 0 when equal, 0xFF on a difference or when a read returns no bytes.
    int Verify(unsigned int nOffset, unsigned short nLength, const unsigned char* pExpected);

    // Write without waiting; nMsgID receives the request's id, with which GetWriteBlockStatus
    // follows the block. 0xE21 while a file write exists (nothing sent, nMsgID unchanged), else
    // the send result.
    int WriteBlock(unsigned int nOffset, unsigned short nLength, const unsigned char* pData, short& nMsgID);
    int WriteUserPage(unsigned int nOffset, unsigned short nLength, const unsigned char* pData, short& nMsgID);
    // 255 when the id is not in the table; else 0 and the entry's fields. A done entry is removed.
    int GetWriteBlockStatus(short nMsgID, Progress::EProgress& eProgress, unsigned short& nLength,
                            unsigned short& nDone);

    // Starts writing and verifying an image file (Intel HEX, S-record or binary). 0xE21 while a
    // file write exists; the configuration request's error when the page size had to be read and
    // could not; 0 without starting when the target reports page size 0; 255 when the thread
    // cannot be started; else 0. Blocks while the image loads. The write fails (step -1) when a
    // chunk makes no progress for kStallTimeouts times the client's time-out while the link stays
    // up; GetLastWriteFileFailure tells the cause of any failure.
    int WriteFile(const std::string& sFileName);
    // 255 when no file write exists; else 0, the step and the percentage. At the end (finished or
    // failed: 100 %) the writer is deleted, so that a new WriteFile may start.
    int GetWriteFileStatus(FileStep::EFileStep& eStep, unsigned char& nPercent);
    // The cause of the last file write's failure; all zero while it has not failed, and again
    // once WriteFile starts the next one. Any thread.
    SWriteFileFailure GetLastWriteFileFailure() const;
    // True when the last file write failed because a chunk made no progress for the stall limit (a
    // gateway that stopped reporting), rather than by a failed block or a lost link.
    bool LastWriteFileStalled() const { return GetLastWriteFileFailure().m_bStalled; }
    // The time a chunk may show no progress before the file writer gives up on it.
    std::chrono::milliseconds GetStallLimit() const { return m_tNoProgressLimit; }

    unsigned int GetPageSize() const { return m_nPageSize.load(); }

    // Takes the write status indications; never keeps a telegram.
    bool DataIndRespond(CKedLinkMsg* poMsg) override;

protected:
    // 0xE21 for a request from any thread but the writer's while a file write exists.
    int AdmitRequest() override;

private:
    class CWriteFileThread;

    int SendBlock(unsigned char nCommand, const char* sTraceText, unsigned int nOffset, unsigned short nLength,
                  const unsigned char* pData, short& nMsgID);
    bool FileWriteExists() const { return m_bFileWriteExists.load(); }
    void EndFileWrite();
    void TraceNoProgress(short nMsgID) const;
    void SetWriteFileFailure(const SWriteFileFailure& sFailure);

    CKedMutex m_oMutexBlockProgress;  // guards m_aoBlockProgress
    std::map<short, SWriteBlockProgress> m_aoBlockProgress;
    std::unique_ptr<CWriteFileThread> m_poWriteFileThread;  // application's thread only
    // True from just before the writer starts until it is deleted; the writer's thread, once it
    // runs, is the only one whose requests go out meanwhile.
    std::atomic<bool> m_bFileWriteExists{false};
    std::atomic<std::thread::id> m_oWriterThreadId{};
    std::atomic<unsigned int> m_nPageSize{0};
    mutable CKedMutex m_oMutexFailure;  // guards m_sLastFailure
    SWriteFileFailure m_sLastFailure;
    // The file writer fails once the oldest outstanding chunk has shown no progress (no end, no
    // further bytes reported written) for this long: kStallTimeouts times the client's time-out.
    const std::chrono::milliseconds m_tNoProgressLimit;
};
