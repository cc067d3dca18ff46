// The bridge's progress and error lines, written to standard output and standard error by a
// thread of their own. A reader that stops reading (a full pipe, a stalled journal) then blocks
// that thread only: the main loop and the library's reading thread hand their lines over without
// waiting, the frame path goes on and a stop still ends the process. Lines that find the queue full
// are dropped and counted, and the writer says how many once it catches up.
//
// Under systemd (JOURNAL_STREAM names the stream), each line that reaches the journal starts with
// its syslog priority as "<N>", as sd-daemon(3) describes, so that error lines are errors there.
//
// Threads: Print and DroppedLines may be called from any thread at any time, also before Start
// and after Stop (the line is then written at once by the caller). Start, Flush and Stop belong
// to one thread (the main thread). One mutex guards the queue; it is never held across a write.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

enum class EOutputStream : uint8_t { Stdout = 1, Stderr = 2 };

// Syslog priorities of the lines.
enum class EOutputPriority : uint8_t { Error = 3, Warning = 4, Notice = 5, Info = 6 };

class CBridgeOutput {
public:
    // Lines that may wait for the writer, and the longest line (longer ones are cut, keeping the
    // line end). Both bound the memory, which is taken once, with the object.
    static constexpr size_t kQueuedLines = 128;
    static constexpr size_t kLineBytes = 512;

    CBridgeOutput() = default;
    // Stops the writer as Stop(0) does.
    ~CBridgeOutput();
    CBridgeOutput(const CBridgeOutput&) = delete;
    CBridgeOutput& operator=(const CBridgeOutput&) = delete;

    // Starts the writer thread and reads JOURNAL_STREAM. False when the thread cannot be started:
    // lines are then written by their callers, as a plain program does.
    bool Start();

    // Queues one line (printf format) for the stream; never blocks on the stream's reader, only
    // for as long as another thread takes to queue its own line. Text without a line end is
    // written as it is, the next line continues it.
    void Print(EOutputStream eStream, EOutputPriority ePriority, const char* sFormat, ...)
        __attribute__((format(printf, 4, 5)));

    // Waits until every queued line has been written, at most nTimeoutMs. True when it was.
    bool Flush(int nTimeoutMs);

    // Writes what is queued within nTimeoutMs, then ends the writer thread, interrupting a write
    // that a reader holds up. Idempotent. Returns within about nTimeoutMs + 20 ms.
    void Stop(int nTimeoutMs);

    // Lines dropped so far because the queue was full.
    uint64_t DroppedLines() const { return m_nDropped.load(std::memory_order_relaxed); }

private:
    struct SLine {
        EOutputStream m_eStream;
        EOutputPriority m_ePriority;
        uint16_t m_nLength;
        char m_acText[kLineBytes];
    };

    void Run();
    // Writes one line to its stream, with the journal prefix where one is due. Only the writer
    // thread (or, without one, the caller of Print under m_oWriteMutex) runs it.
    void Write(const SLine& sLine);
    // False when the write was given up (a stop interrupted it, or the stream is broken).
    bool WriteAll(int nFd, const char* pData, size_t nLength);
    void ReportDropped();

    std::mutex m_oMutex;  // guards the queue and the three flags below
    std::condition_variable m_oChanged;
    std::array<SLine, kQueuedLines> m_asQueue{};
    size_t m_nHead = 0;
    size_t m_nCount = 0;
    bool m_bWriting = false;  // the writer holds a line it took from the queue
    bool m_bStopping = false;
    bool m_bDone = false;  // the writer thread has ended

    std::atomic<bool> m_bAbandon{false};  // a stop gave up waiting: the writer ends at once
    std::atomic<bool> m_bStarted{false};
    std::atomic<uint64_t> m_nDropped{0};
    uint64_t m_nDroppedReported = 0;  // writer thread only

    // Fixed by Start, before the writer runs.
    bool m_abJournal[2] = {false, false};  // stdout, stderr reach the journal
    bool m_bSameStream = false;            // stdout and stderr are one file
    bool m_abAtLineStart[2] = {true, true};
    std::mutex m_oWriteMutex;  // serialises the callers' own writes while no writer runs

    std::thread m_oThread;
    pthread_t m_nThread{};
};

// Makes sure descriptors 0, 1 and 2 are open, on /dev/null where they are not: a program started
// with one of them closed would otherwise hand that number to its first socket and print into it.
// Call first thing in main, before anything opens a descriptor. False when /dev/null cannot be
// opened.
[[nodiscard]] bool KeepStandardDescriptorsOpen();
