// The progress display of kedlink's long operations (flashing, EEPROM transfers, file transfers).
//
// On a terminal it redraws one line with '\r': the phase, a bar, the percentage, the bytes done of
// the total and the rate, at most ten times a second and once more at the end. Anywhere else (a
// pipe, a log file, CI) it prints plain lines "NN%", at most one per 5 % step, each flushed at
// once, because such a stream is fully buffered and a bar would make no sense there.
//
// Thread safety: an object is used by one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace kedcli {

class CProgress {
public:
    // Seconds of a monotonic clock.
    using Clock = std::function<double()>;

    // pOut stays the caller's. bTerminal: the one-line display; else plain lines. bEnabled false
    // prints nothing at all (--quiet, or stdout carries data).
    CProgress(FILE* pOut, bool bTerminal, bool bEnabled, Clock oClock = Clock());
    ~CProgress();
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;

    // Begins a phase ("writing", "verifying", ...) of nTotalBytes; ends a phase still running as
    // Stop does. Plain mode prints "<phase> <total> bytes" as the heading of its lines.
    void Start(const std::string& sPhase, uint64_t nTotalBytes);
    // nDoneBytes of the phase are done (clipped to the total).
    void Update(uint64_t nDoneBytes);
    // The phase is complete: shows 100 % and ends the terminal line.
    void Finish();
    // The phase ends early (a failure, an interrupt): ends the terminal line as it stands.
    void Stop();

    // The text of the terminal line for the given state (no '\r'), for the display and its tests.
    static std::string BarText(const std::string& sPhase, uint64_t nDoneBytes, uint64_t nTotalBytes,
                               double dElapsedSeconds);
    // A rate in bytes per second as "512 B/s", "10.2 KiB/s" or "1.5 MiB/s".
    static std::string RateText(double dBytesPerSecond);

private:
    unsigned int Percent(uint64_t nDoneBytes) const;
    void Draw(uint64_t nDoneBytes);

    FILE* m_pOut;
    bool m_bTerminal;
    bool m_bEnabled;
    Clock m_oClock;
    bool m_bRunning = false;
    std::string m_sPhase;
    uint64_t m_nTotalBytes = 0;
    uint64_t m_nDoneBytes = 0;
    double m_dStart = 0;
    double m_dLastDraw = 0;
    bool m_bDrawn = false;
    std::size_t m_nLineLength = 0;  // of the terminal line last drawn
    unsigned int m_nLastStep = 0;   // plain mode: the last percentage printed
};

}  // namespace kedcli
