/*
 * Turns a snapshot of the bridge's counters into text and swaps it into place at the configured
 * path. WriteOnce is the hub: it takes the text from Render, hands it to Replace and reports a
 * change between working and failing. Start calls it before the thread exists, Run calls it on the
 * thread, and Stop calls it after the join, so two writes never overlap and the failure flag needs
 * no lock. The mutex and condition variable carry just the stop request.
 */
#include "bridge/bridge_metrics.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// A label value as the text format wants it: backslash, double quote and line end escaped. The
// gateway address is the user's text, unchecked.
std::string EscapeLabel(const std::string& sValue) {
    std::string sOut;
    for (const char c : sValue) {
        // Works byte by byte: a"b becomes a\"b, while the bytes of multi-byte UTF-8 characters
        // match none of the tests and pass unchanged.
        if (c == '\\' || c == '"') {
            sOut += '\\';
            sOut += c;
        } else if (c == '\n') {
            sOut += "\\n";
        } else {
            sOut += c;
        }
    }
    return sOut;
}

struct SFamily {
    const char* m_sName;
    const char* m_sType;
    const char* m_sHelp;
};

// The help text goes in unescaped, so it must hold no line end or backslash. Call it once per
// metric name, ahead of that name's samples.
void AppendFamily(std::string& sOut, const SFamily& sFamily) {
    sOut += "# HELP ";
    sOut += sFamily.m_sName;
    sOut += ' ';
    sOut += sFamily.m_sHelp;
    sOut += "\n# TYPE ";
    sOut += sFamily.m_sName;
    sOut += ' ';
    sOut += sFamily.m_sType;
    sOut += '\n';
}

// sLabels must not be empty, since the comma before sExtraLabel is written without a check.
// sExtraLabel is a complete, quoted label, or null for none: the end of a line then reads
// canport="0",cause="disconnected"} 7.
void AppendSample(std::string& sOut, const char* sName, const std::string& sLabels, const char* sExtraLabel,
                  const char* sValue) {
    sOut += sName;
    sOut += '{';
    sOut += sLabels;
    if (sExtraLabel != nullptr) {
        sOut += ',';
        sOut += sExtraLabel;
    }
    sOut += "} ";
    sOut += sValue;
    sOut += '\n';
}

std::string Number(uint64_t nValue) {
    char acText[32];
    std::snprintf(acText, sizeof acText, "%" PRIu64, nValue);
    return acText;
}

}  // namespace

// m_sTemporary is built from m_sPath because sPath has been moved from by then, which relies on
// m_sPath being declared first in the class. The destructor's last write uses both references, so
// their objects must outlive this one.
CMetricsFile::CMetricsFile(std::string sPath, const SMetricsLabels& sLabels, const CBridgeCounters& oCounters,
                           CBridgeOutput& oOutput)
    : m_sPath(std::move(sPath)), m_sTemporary(m_sPath + ".tmp"), m_oCounters(oCounters), m_oOutput(oOutput) {
    m_sLabels = "interface=\"" + EscapeLabel(sLabels.m_sInterface) + "\",gateway=\"" + EscapeLabel(sLabels.m_sGateway) +
                "\",canport=\"" + std::to_string(sLabels.m_nCanPort) + "\"";
}

CMetricsFile::~CMetricsFile() { Stop(); }

bool CMetricsFile::Start() {
    WriteOnce();
    try {
        m_oThread = std::thread([this] { Run(); });
    } catch (...) {
        // No thread was stored, so Stop finds nothing to join and goes on to its final write.
        return false;
    }
    return true;
}

void CMetricsFile::Stop() {
    if (m_bStopped) {
        return;
    }
    m_bStopped = true;
    {
        // Set under the mutex so that the change cannot fall between Run's test of the flag and
        // its sleep, where the notification would be lost.
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        m_bStop = true;
    }
    m_oWake.notify_all();
    if (m_oThread.joinable()) {
        m_oThread.join();
    }
    // The join comes first: from here on this thread alone touches the temporary file and
    // m_bFailing.
    WriteOnce();
}

void CMetricsFile::Run() {
    ::pthread_setname_np(::pthread_self(), "bridge-metrics");
    // Absolute due times: a slow write does not make the period drift.
    auto oDue = std::chrono::steady_clock::now() + kPeriod;
    std::unique_lock<std::mutex> oLock(m_oMutex);
    // False means the due time passed, true means a stop. The flag is tested before sleeping, so a
    // stop that arrived during a write ends the loop without another wait.
    while (!m_oWake.wait_until(oLock, oDue, [this] { return m_bStop; })) {
        // Released during the write so that Stop can set its flag without waiting for the file
        // system.
        oLock.unlock();
        WriteOnce();
        oLock.lock();
        oDue += kPeriod;
        const auto oNow = std::chrono::steady_clock::now();
        // A write due at 10.0 and done at 10.3 is followed by one at 11.0. Done at 12.5, 11.0 has
        // already passed, so the next is due at 13.5.
        if (oDue < oNow) {
            oDue = oNow + kPeriod;  // a machine that stood still skips the missed seconds
        }
    }
}

std::string CMetricsFile::Render(const SBridgeCounts& s, uint64_t nOutputDropped,
                                 std::chrono::steady_clock::time_point oNow) const {
    static constexpr SFamily kToGateway = {"kedlink_bridge_frames_to_gateway_total", "counter",
                                           "Frames from SocketCAN handed to the gateway connection."};
    static constexpr SFamily kToSocketCan = {"kedlink_bridge_frames_to_socketcan_total", "counter",
                                             "Frames from the gateway written to SocketCAN."};
    static constexpr SFamily kDropped = {
        "kedlink_bridge_frames_dropped_total", "counter",
        "Frames lost, by cause: read from SocketCAN while no gateway device was open (disconnected), "
        "refused by the write to the gateway (refused_write), refused by SocketCAN (refused_transmit)."};
    static constexpr SFamily kReconnects = {"kedlink_bridge_reconnects_total", "counter",
                                            "Connections to the gateway established after a lost link."};
    static constexpr SFamily kFailures = {"kedlink_bridge_connect_failures_total", "counter",
                                          "Attempts to open the gateway device that failed."};
    static constexpr SFamily kLinkUp = {"kedlink_bridge_link_up", "gauge",
                                        "1 while the gateway device is open and connected, else 0."};
    static constexpr SFamily kLinkSeconds = {"kedlink_bridge_link_state_seconds", "gauge",
                                             "Seconds since the link last went up or down (or since the start)."};
    static constexpr SFamily kLastError = {
        "kedlink_bridge_last_error_code", "gauge",
        "The library's last error code of a connection attempt or a write (0: none so far)."};
    static constexpr SFamily kOutputDropped = {"kedlink_bridge_output_lines_dropped_total", "counter",
                                               "Progress and error lines dropped because nobody read the output."};

    std::string sOut;
    sOut.reserve(2048);
    AppendFamily(sOut, kToGateway);
    // The temporary string from Number lives until the full expression ends, so its c_str() stays
    // valid during the call.
    AppendSample(sOut, kToGateway.m_sName, m_sLabels, nullptr, Number(s.m_nToGateway).c_str());
    AppendFamily(sOut, kToSocketCan);
    AppendSample(sOut, kToSocketCan.m_sName, m_sLabels, nullptr, Number(s.m_nToSocketCan).c_str());
    AppendFamily(sOut, kDropped);
    AppendSample(sOut, kDropped.m_sName, m_sLabels, "cause=\"disconnected\"", Number(s.m_nDroppedDisconnected).c_str());
    AppendSample(sOut, kDropped.m_sName, m_sLabels, "cause=\"refused_write\"", Number(s.m_nRefusedByWrite).c_str());
    AppendSample(sOut, kDropped.m_sName, m_sLabels, "cause=\"refused_transmit\"",
                 Number(s.m_nRefusedByTransmit).c_str());
    AppendFamily(sOut, kReconnects);
    AppendSample(sOut, kReconnects.m_sName, m_sLabels, nullptr, Number(s.m_nReconnects).c_str());
    AppendFamily(sOut, kFailures);
    AppendSample(sOut, kFailures.m_sName, m_sLabels, nullptr, Number(s.m_nConnectFailures).c_str());
    AppendFamily(sOut, kLinkUp);
    AppendSample(sOut, kLinkUp.m_sName, m_sLabels, nullptr, s.m_bLinkUp ? "1" : "0");
    AppendFamily(sOut, kLinkSeconds);
    char acSeconds[32];
    std::snprintf(acSeconds, sizeof acSeconds, "%.3f", std::chrono::duration<double>(oNow - s.m_oLinkSince).count());
    AppendSample(sOut, kLinkSeconds.m_sName, m_sLabels, nullptr, acSeconds);
    AppendFamily(sOut, kLastError);
    AppendSample(sOut, kLastError.m_sName, m_sLabels, nullptr, std::to_string(s.m_nLastError).c_str());
    AppendFamily(sOut, kOutputDropped);
    AppendSample(sOut, kOutputDropped.m_sName, m_sLabels, nullptr, Number(nOutputDropped).c_str());
    return sOut;
}

void CMetricsFile::WriteOnce() {
    std::string sText;
    try {
        sText = Render(m_oCounters.Snapshot(), m_oOutput.DroppedLines(), std::chrono::steady_clock::now());
    } catch (...) {
        // An exception need not set errno, yet the message below prints it. The cleared text skips
        // Replace, so the previous file stays.
        errno = ENOMEM;
        sText.clear();
    }
    const bool bWritten = !sText.empty() && Replace(sText);
    // Prints on a change of state: for the results good, bad, bad, good, an error at the second
    // and a notice at the fourth. Put nothing between Replace and this message that could change
    // errno.
    if (!bWritten && !m_bFailing) {
        m_oOutput.Print(EOutputStream::Stderr, EOutputPriority::Error, "+++ error: cannot write metrics file %s: %s\n",
                        m_sPath.c_str(), std::strerror(errno));
    } else if (bWritten && m_bFailing) {
        m_oOutput.Print(EOutputStream::Stderr, EOutputPriority::Notice, "+++ metrics file %s written again\n",
                        m_sPath.c_str());
    }
    m_bFailing = !bWritten;
}

bool CMetricsFile::Replace(const std::string& sText) const {
    // O_NOFOLLOW: a link planted at the temporary name is not written through.
    const int nFd = ::open(m_sTemporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (nFd < 0) {
        return false;
    }
    const char* pData = sText.data();
    size_t nLeft = sText.size();
    // write may take just a part: 1500 of 2000 bytes moves pData on by 1500 and leaves 500 for the
    // next pass.
    while (nLeft > 0) {
        const ssize_t nWritten = ::write(nFd, pData, nLeft);
        if (nWritten < 0 && errno == EINTR) {
            continue;
        }
        if (nWritten <= 0) {
            // A write of zero bytes sets no errno, so EIO is reported. The code is saved because
            // close and unlink may overwrite it.
            const int nErrno = nWritten < 0 ? errno : EIO;
            ::close(nFd);
            ::unlink(m_sTemporary.c_str());
            errno = nErrno;
            return false;
        }
        pData += nWritten;
        nLeft -= static_cast<size_t>(nWritten);
    }
    // Some file systems report a failed write at close, so this is checked before the rename
    // replaces the previous file.
    if (::close(nFd) != 0) {
        const int nErrno = errno;
        ::unlink(m_sTemporary.c_str());
        errno = nErrno;
        return false;
    }
    if (::rename(m_sTemporary.c_str(), m_sPath.c_str()) != 0) {
        const int nErrno = errno;
        ::unlink(m_sTemporary.c_str());
        errno = nErrno;
        return false;
    }
    return true;
}
