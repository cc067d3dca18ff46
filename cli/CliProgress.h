// The progress display of kedlink's long operations (flashing, EEPROM transfers, file transfers).
//
// On a terminal it redraws one line with '\r': the phase, a bar, the percentage, the amount done
// of the total, the rate, the time elapsed and an estimate of the time left, at most ten times a
// second and once more at the end. The line fits the terminal's width, read again before every
// redraw so that a resized window is followed; what does not fit is left out, least needed first
// (amounts, then the rate, then the long form of the times), and the bar takes the rest. While the
// line is open the interrupt report knows it (CliInterrupt.h) and starts on a fresh line.
// Anywhere else (a pipe, a log file, CI) it prints plain lines "NN%", at most one per 5 % step,
// each flushed at once, because such a stream is fully buffered and a bar would make no sense
// there.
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
    // The terminal's width in columns.
    using Width = std::function<unsigned int()>;

    // pOut stays the caller's. bTerminal: the one-line display; else plain lines. bEnabled false
    // prints nothing at all (--quiet, or stdout carries data). Without oWidth the width is the
    // terminal's of pOut (TIOCGWINSZ), else $COLUMNS, else 80.
    CProgress(FILE* pOut, bool bTerminal, bool bEnabled, Clock oClock = Clock(), Width oWidth = Width());
    ~CProgress();
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;

    // Begins a phase ("erasing", "writing", "verifying", "reading", ...) of nTotal units (sUnit:
    // "bytes", "blocks", ...); ends a phase still running as Stop does. Plain mode prints
    // "<phase> <total> <unit>" as the heading of its lines.
    void Start(const std::string& sPhase, uint64_t nTotal, const std::string& sUnit = "bytes");
    // nDone units of the phase are done (clipped to the total).
    void Update(uint64_t nDone);
    // The phase is complete: shows 100 % and ends the terminal line.
    void Finish();
    // The phase ends early (a failure, an interrupt): ends the terminal line as it stands.
    void Stop();

    // The text of the terminal line for the given state (no '\r'), at most nColumns - 1
    // characters (the last column is left free: a terminal that wraps there would scroll).
    static std::string BarText(const std::string& sPhase, uint64_t nDone, uint64_t nTotal, double dElapsedSeconds,
                               unsigned int nColumns, const std::string& sUnit = "bytes");
    // A rate in bytes per second as "512 B/s", "10.2 KiB/s" or "1.5 MiB/s".
    static std::string RateText(double dBytesPerSecond);
    // A time span in whole seconds (cut, not rounded) as "m:ss", or "h:mm:ss" from an hour on.
    static std::string TimeText(double dSeconds);

private:
    unsigned int Percent(uint64_t nDone) const;
    void Draw(uint64_t nDone);
    unsigned int Columns() const;

    FILE* m_pOut;
    int m_nFd;  // of m_pOut; -1 when it has none (a memory stream)
    bool m_bTerminal;
    bool m_bEnabled;
    Clock m_oClock;
    Width m_oWidth;
    bool m_bRunning = false;
    std::string m_sPhase;
    std::string m_sUnit;
    uint64_t m_nTotal = 0;
    uint64_t m_nDone = 0;
    double m_dStart = 0;
    double m_dLastDraw = 0;
    bool m_bDrawn = false;
    std::size_t m_nLineLength = 0;  // of the terminal line last drawn
    unsigned int m_nLastStep = 0;   // plain mode: the last percentage printed
};

}  // namespace kedcli
