#include "cli/CliProgress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "cli/CliInterrupt.h"

namespace kedcli {

namespace {

constexpr double kRedrawSeconds = 0.1;
constexpr unsigned int kPlainStepPercent = 5;
constexpr unsigned int kDefaultColumns = 80;
// The bar between what a line must hold and what it may leave out: no wider than this (a long
// bar says no more), and no narrower than the first minimum before the line gives up a part.
constexpr std::size_t kMaxBarWidth = 50;
constexpr std::size_t kFullBarMin = 10;
constexpr std::size_t kShortBarMin = 3;

double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The parts of a line, each with the blanks that lead it.
struct SLineParts {
    std::string m_sPhase;
    std::string m_sPercent;
    std::string m_sAmount;
    std::string m_sRate;
    std::string m_sTimes;
    std::string m_sShortTimes;
};

std::string Bar(const unsigned int nPercent, const std::size_t nWidth) {
    const std::size_t nFilled = nPercent * nWidth / 100;
    std::string s = " [";
    s.append(nFilled, '#');
    s.append(nWidth - nFilled, '-');
    return s + "]";
}

// The line with a bar as wide as what is left of nRoom, or "" when the bar would be narrower than
// nMinBar.
std::string Fit(const std::string& sBefore, const unsigned int nPercent, const std::string& sAfter,
                const std::size_t nRoom, const std::size_t nMinBar) {
    const std::size_t nFixed = sBefore.size() + 3 + sAfter.size();  // " [" and "]"
    if (nFixed + nMinBar > nRoom) {
        return std::string();
    }
    const std::size_t nBar = std::min(kMaxBarWidth, nRoom - nFixed);
    return sBefore + Bar(nPercent, nBar) + sAfter;
}

}  // namespace

CProgress::CProgress(FILE* const pOut, const bool bTerminal, const bool bEnabled, Clock oClock, Width oWidth)
    : m_pOut(pOut),
      m_nFd(pOut != nullptr ? ::fileno(pOut) : -1),
      m_bTerminal(bTerminal),
      m_bEnabled(bEnabled && pOut != nullptr),
      m_oClock(std::move(oClock)),
      m_oWidth(std::move(oWidth)) {
    if (!m_oClock) {
        m_oClock = &SteadySeconds;
    }
}

CProgress::~CProgress() { Stop(); }

unsigned int CProgress::Percent(const uint64_t nDone) const {
    if (m_nTotal == 0) {
        return 100;
    }
    return static_cast<unsigned int>(nDone * 100 / m_nTotal);
}

unsigned int CProgress::Columns() const {
    if (m_oWidth) {
        return m_oWidth();
    }
    winsize sSize{};
    if (m_nFd >= 0 && ::ioctl(m_nFd, TIOCGWINSZ, &sSize) == 0 && sSize.ws_col > 0) {
        return sSize.ws_col;
    }
    const char* const sColumns = std::getenv("COLUMNS");
    if (sColumns != nullptr) {
        const long n = std::strtol(sColumns, nullptr, 10);
        if (n > 0 && n < 10000) {
            return static_cast<unsigned int>(n);
        }
    }
    return kDefaultColumns;
}

void CProgress::Start(const std::string& sPhase, const uint64_t nTotal, const std::string& sUnit) {
    Stop();
    m_bRunning = true;
    m_sPhase = sPhase;
    m_sUnit = sUnit;
    m_nTotal = nTotal;
    m_nDone = 0;
    m_dStart = m_oClock();
    m_bDrawn = false;
    m_nLineLength = 0;
    m_nLastStep = 0;
    if (m_bEnabled && !m_bTerminal) {
        std::fprintf(m_pOut, "%s %" PRIu64 " %s\n", sPhase.c_str(), nTotal, sUnit.c_str());
        std::fflush(m_pOut);
    }
}

void CProgress::Update(const uint64_t nDone) {
    if (!m_bRunning) {
        return;
    }
    m_nDone = nDone < m_nTotal ? nDone : m_nTotal;
    if (!m_bEnabled) {
        return;
    }
    if (m_bTerminal) {
        if (!m_bDrawn || m_oClock() - m_dLastDraw >= kRedrawSeconds) {
            Draw(m_nDone);
        }
        return;
    }
    const unsigned int nStep = Percent(m_nDone) / kPlainStepPercent * kPlainStepPercent;
    if (nStep > m_nLastStep) {
        std::fprintf(m_pOut, "%u%%\n", nStep);
        std::fflush(m_pOut);
        m_nLastStep = nStep;
    }
}

void CProgress::Finish() {
    if (!m_bRunning) {
        return;
    }
    m_nDone = m_nTotal;
    if (m_bEnabled && m_bTerminal) {
        Draw(m_nTotal);
    } else if (m_bEnabled && m_nLastStep < 100) {
        std::fprintf(m_pOut, "100%%\n");
        std::fflush(m_pOut);
        m_nLastStep = 100;
    }
    Stop();
}

void CProgress::Stop() {
    if (!m_bRunning) {
        return;
    }
    m_bRunning = false;
    // An interrupt's report may have ended the line already.
    const bool bOpen = m_nFd < 0 || TakeOpenLine(m_nFd);
    if (m_bEnabled && m_bTerminal && m_bDrawn && bOpen) {
        std::fputc('\n', m_pOut);
        std::fflush(m_pOut);
    }
}

void CProgress::Draw(const uint64_t nDone) {
    const double dNow = m_oClock();
    const unsigned int nColumns = Columns();
    std::string sLine = BarText(m_sPhase, nDone, m_nTotal, dNow - m_dStart, nColumns, m_sUnit);
    const std::size_t nLength = sLine.size();
    // Blanks over what is left of a longer line before, within the width.
    const std::size_t nCovered = std::min<std::size_t>(m_nLineLength, nColumns > 0 ? nColumns - 1 : 0);
    if (nLength < nCovered) {
        sLine.append(nCovered - nLength, ' ');
    }
    std::fprintf(m_pOut, "\r%s", sLine.c_str());
    std::fflush(m_pOut);
    if (m_nFd >= 0) {
        NoteOpenLine(m_nFd);
    }
    m_nLineLength = nLength;
    m_dLastDraw = dNow;
    m_bDrawn = true;
}

std::string CProgress::BarText(const std::string& sPhase, const uint64_t nDoneIn, const uint64_t nTotal,
                               const double dElapsedSeconds, const unsigned int nColumns, const std::string& sUnit) {
    const uint64_t nDone = nDoneIn < nTotal ? nDoneIn : nTotal;
    const unsigned int nPercent = nTotal == 0 ? 100 : static_cast<unsigned int>(nDone * 100 / nTotal);
    const bool bBytes = sUnit == "bytes";
    SLineParts s;
    s.m_sPhase = sPhase;
    char ac[96];
    std::snprintf(ac, sizeof ac, " %3u%%", nPercent);
    s.m_sPercent = ac;
    std::snprintf(ac, sizeof ac, "  %" PRIu64 "/%" PRIu64 " %s", nDone, nTotal, sUnit.c_str());
    s.m_sAmount = ac;
    const double dElapsed = dElapsedSeconds > 0 ? dElapsedSeconds : 0;
    if (bBytes && dElapsed > 0) {
        s.m_sRate = "  " + RateText(static_cast<double>(nDone) / dElapsed);
    }
    // What is left at the rate so far; unknown until something is done.
    std::string sLeft = "?";
    if (nDone == nTotal) {
        sLeft = TimeText(0);
    } else if (nDone > 0 && dElapsed > 0) {
        // Rounded up: "0:00 left" only once nothing is left.
        sLeft = TimeText(std::ceil(dElapsed * static_cast<double>(nTotal - nDone) / static_cast<double>(nDone)));
    }
    s.m_sTimes = "  " + TimeText(dElapsed) + " elapsed, " + sLeft + " left";
    s.m_sShortTimes = " " + TimeText(dElapsed) + ", " + sLeft + " left";

    const std::size_t nRoom = nColumns > 0 ? nColumns - 1 : 0;
    const std::string asAfter[] = {
        s.m_sPercent + s.m_sAmount + s.m_sRate + s.m_sTimes,
        s.m_sPercent + s.m_sRate + s.m_sTimes,
        s.m_sPercent + s.m_sTimes,
    };
    for (const std::string& sAfter : asAfter) {
        std::string sLine = Fit(s.m_sPhase, nPercent, sAfter, nRoom, kFullBarMin);
        if (!sLine.empty()) {
            return sLine;
        }
    }
    std::string sLine = Fit(s.m_sPhase, nPercent, s.m_sPercent + s.m_sShortTimes, nRoom, kShortBarMin);
    if (sLine.empty()) {
        // Narrower than any sensible line: the most important parts, cut at the width.
        sLine = (s.m_sPhase + s.m_sPercent + s.m_sShortTimes).substr(0, nRoom);
    }
    return sLine;
}

std::string CProgress::RateText(const double dBytesPerSecond) {
    char ac[32];
    if (dBytesPerSecond < 1024) {
        std::snprintf(ac, sizeof ac, "%.0f B/s", dBytesPerSecond);
    } else if (dBytesPerSecond < 1024.0 * 1024) {
        std::snprintf(ac, sizeof ac, "%.1f KiB/s", dBytesPerSecond / 1024);
    } else {
        std::snprintf(ac, sizeof ac, "%.1f MiB/s", dBytesPerSecond / (1024.0 * 1024));
    }
    return ac;
}

std::string CProgress::TimeText(const double dSeconds) {
    const double dWhole = dSeconds > 0 ? std::floor(dSeconds) : 0;
    const uint64_t n = dWhole < 3.6e8 ? static_cast<uint64_t>(dWhole) : 359999999;
    char ac[32];
    if (n < 3600) {
        std::snprintf(ac, sizeof ac, "%" PRIu64 ":%02" PRIu64, n / 60, n % 60);
    } else {
        std::snprintf(ac, sizeof ac, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, n / 3600, n / 60 % 60, n % 60);
    }
    return ac;
}

}  // namespace kedcli
