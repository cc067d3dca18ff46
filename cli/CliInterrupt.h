// Ctrl-C for kedlink. While a CInterruptWatch lives, SIGINT is blocked in every thread of the
// program (the library's reading, keep-alive and writer threads inherit the mask of the thread
// that starts them), so that it never cuts a system call of the library short and turns into a
// transport error. One watcher thread takes the signal instead. It sets the flag that the long
// operations test between their steps, so that they stop cleanly, close the device (a disconnect
// request) and leave with status 130. When the command has not ended kInterruptGraceMs later
// (one step blocked: a connect, an answer the gateway never sends, a FIFO, an output nobody
// reads), the watcher ends the process itself with status 130; the kernel then closes the
// device's socket, which frees the gateway's connection slot. A second SIGINT ends it at once,
// unless it is the first one again: from the same process within 500 ms (timeout(1) signals its
// child and then the child's process group).
//
// The library's waits are left as they are for every other caller: nothing here reaches into a
// client while it waits.
//
// Thread safety: the flag and the report are lock-free atomics, safe on any thread.
#pragma once

#include <cstdio>
#include <memory>

namespace kedcli {

// How long the watcher lets a command finish on its own after SIGINT.
constexpr int kInterruptGraceMs = 150;

// Gives the command nGraceMs instead of kInterruptGraceMs: for one whose own way out after SIGINT
// is bounded but longer (batch waits for its jobs, each of which has the usual grace). Call it
// before SIGINT can come, on any thread.
void SetInterruptGraceMs(int nGraceMs);

class CInterruptWatch {
public:
    // Blocks SIGINT in the calling thread and starts the watcher. Construct it on the main thread
    // before any other thread exists. When the watcher cannot be had (no descriptors, no thread),
    // a handler that only sets the flag takes its place and IsWatching() is false.
    CInterruptWatch();
    // Stops the watcher and restores the signal mask and handler.
    ~CInterruptWatch();
    CInterruptWatch(const CInterruptWatch&) = delete;
    CInterruptWatch& operator=(const CInterruptWatch&) = delete;

    bool IsWatching() const;

private:
    class CWatcher;
    std::unique_ptr<CWatcher> m_poWatcher;
};

// True once SIGINT arrived (or RequestInterrupt was called).
bool Interrupted();
// Sets the flag as the watcher does.
void RequestInterrupt();
// Clears the flag and the report (for tests that run several commands in one process).
void ClearInterrupt();
// Makes the watcher, when it ends the process, also write {"error":"interrupted","status":130} to
// stdout (--json: stdout carries one object whatever happens).
void ReportInterruptAsJson(bool bJson);
// Writes "kedlink: interrupted" to pErr unless it has been written already, by a command or by
// the watcher as it ends the process; true when it wrote it now. A terminal line still open
// (NoteOpenLine) is ended first.
bool ReportInterrupted(FILE* pErr);

// The descriptor of a terminal line that a progress display has drawn and not ended yet, so that
// the interrupt's report starts on a fresh line (the watcher, too, ends it before it ends the
// process). One such line at a time; the display notes it after each redraw.
void NoteOpenLine(int nFd);
// The display ends its line itself: true when the line of nFd is still open, false when the
// interrupt's report has ended it already. The note is cleared either way.
bool TakeOpenLine(int nFd);

}  // namespace kedcli
