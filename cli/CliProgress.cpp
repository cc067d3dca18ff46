#include "cli/CliProgress.h"

#include <chrono>
#include <cinttypes>
#include <utility>

namespace kedcli {

namespace {

constexpr double kRedrawSeconds = 0.1;
constexpr unsigned int kPlainStepPercent = 5;
constexpr std::size_t kBarWidth = 24;

double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

CProgress::CProgress(FILE* const pOut, const bool bTerminal, const bool bEnabled, Clock oClock)
    : m_pOut(pOut), m_bTerminal(bTerminal), m_bEnabled(bEnabled && pOut != nullptr), m_oClock(std::move(oClock)) {
    if (!m_oClock) {
        m_oClock = &SteadySeconds;
    }
}

CProgress::~CProgress() { Stop(); }

unsigned int CProgress::Percent(const uint64_t nDoneBytes) const {
    if (m_nTotalBytes == 0) {
        return 100;
    }
    return static_cast<unsigned int>(nDoneBytes * 100 / m_nTotalBytes);
}

void CProgress::Start(const std::string& sPhase, const uint64_t nTotalBytes) {
    Stop();
    m_bRunning = true;
    m_sPhase = sPhase;
    m_nTotalBytes = nTotalBytes;
    m_nDoneBytes = 0;
    m_dStart = m_oClock();
    m_bDrawn = false;
    m_nLineLength = 0;
    m_nLastStep = 0;
    if (m_bEnabled && !m_bTerminal) {
        std::fprintf(m_pOut, "%s %" PRIu64 " bytes\n", sPhase.c_str(), nTotalBytes);
        std::fflush(m_pOut);
    }
}

void CProgress::Update(const uint64_t nDoneBytes) {
    if (!m_bRunning) {
        return;
    }
    m_nDoneBytes = nDoneBytes < m_nTotalBytes ? nDoneBytes : m_nTotalBytes;
    if (!m_bEnabled) {
        return;
    }
    if (m_bTerminal) {
        if (!m_bDrawn || m_oClock() - m_dLastDraw >= kRedrawSeconds) {
            Draw(m_nDoneBytes);
        }
        return;
    }
    const unsigned int nStep = Percent(m_nDoneBytes) / kPlainStepPercent * kPlainStepPercent;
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
    m_nDoneBytes = m_nTotalBytes;
    if (m_bEnabled && m_bTerminal) {
        Draw(m_nTotalBytes);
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
    if (m_bEnabled && m_bTerminal && m_bDrawn) {
        std::fputc('\n', m_pOut);
        std::fflush(m_pOut);
    }
}

void CProgress::Draw(const uint64_t nDoneBytes) {
    const double dNow = m_oClock();
    std::string sLine = BarText(m_sPhase, nDoneBytes, m_nTotalBytes, dNow - m_dStart);
    const std::size_t nLength = sLine.size();
    // Blanks over what is left of a longer line before.
    if (nLength < m_nLineLength) {
        sLine.append(m_nLineLength - nLength, ' ');
    }
    std::fprintf(m_pOut, "\r%s", sLine.c_str());
    std::fflush(m_pOut);
    m_nLineLength = nLength;
    m_dLastDraw = dNow;
    m_bDrawn = true;
}

std::string CProgress::BarText(const std::string& sPhase, const uint64_t nDoneBytes, const uint64_t nTotalBytes,
                               const double dElapsedSeconds) {
    const uint64_t nDone = nDoneBytes < nTotalBytes ? nDoneBytes : nTotalBytes;
    const unsigned int nPercent = nTotalBytes == 0 ? 100 : static_cast<unsigned int>(nDone * 100 / nTotalBytes);
    const std::size_t nFilled = nPercent * kBarWidth / 100;
    std::string sBar(nFilled, '#');
    sBar.append(kBarWidth - nFilled, '-');
    char ac[128];
    std::snprintf(ac, sizeof ac, " [%s] %3u%%  %" PRIu64 "/%" PRIu64 " bytes", sBar.c_str(), nPercent, nDone,
                  nTotalBytes);
    std::string sText = sPhase + ac;
    if (dElapsedSeconds > 0) {
        sText += "  " + RateText(static_cast<double>(nDone) / dElapsedSeconds);
    }
    return sText;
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

}  // namespace kedcli
