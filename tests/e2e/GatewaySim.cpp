/*
 * Runs the gateway simulator as a child process on a random loopback address and stops it again.
 * Start launches it, waits for its ready line and confirms each requested port in its output; if
 * the address is taken it tries again with another. Stop ends the process and remembers its exit
 * status, so it may be called repeatedly. The address is stored only after a successful start,
 * while the output can be read after a failed one too.
 */
#include "tests/e2e/GatewaySim.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <random>

namespace kede2e {

namespace {

constexpr int kStartAttempts = 5;
// Generous: only a failing start waits this long (a sanitizer build on a loaded machine starts in
// well under a second).
constexpr int kReadyTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 20000;
constexpr const char* kReadyLine = "kedlink-gateway-sim: ready";
// Used when present to have the kernel kill the simulator if the test process dies without
// stopping it.
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// 127.100-199.1-250.1-250: clear of 127.0.0.1 and of the addresses of the other test runs on this
// machine, which draw from the same range.
std::string RandomLoopbackAddress() {
    // The engine is shared by all callers and changes with each draw, so the lock covers the whole
    // draw.
    static std::mutex oMutex;
    static std::mt19937 oEngine{std::random_device{}()};
    const std::lock_guard<std::mutex> oLock(oMutex);
    std::uniform_int_distribution<int> oSecond(100, 199);
    std::uniform_int_distribution<int> oHost(1, 250);
    return "127." + std::to_string(oSecond(oEngine)) + "." + std::to_string(oHost(oEngine)) + "." +
           std::to_string(oHost(oEngine));
}

// The closing comma ends the port number; without it, a search for port 80 would also match 8001.
std::string ListeningText(const SSimPort& sPort, const std::string& sAddress) {
    return "port " + std::to_string(sPort.m_nPort) + " listening on " + sAddress + ":" +
           std::to_string(TcpPortOf(sPort.m_nDeviceType, sPort.m_nPort)) + ",";
}

size_t CountOf(const std::string& sText, const std::string& sPart) {
    size_t nCount = 0;
    // Moves on by one character after a hit, so overlapping hits count: "aa" occurs twice in
    // "aaa".
    for (size_t nPos = sText.find(sPart); nPos != std::string::npos; nPos = sText.find(sPart, nPos + 1))
        ++nCount;
    return nCount;
}

}  // namespace

// Covers a test that never called Stop; after an earlier Stop this does nothing more.
CGatewaySim::~CGatewaySim() { static_cast<void>(Stop()); }

::testing::AssertionResult CGatewaySim::Start(const std::vector<SSimPort>& asPorts,
                                              const std::vector<std::string>& asOptions) {
    const bool bSetpriv = ::access(kSetpriv, X_OK) == 0;
    for (int nAttempt = 1; nAttempt <= kStartAttempts; ++nAttempt) {
        const std::string sAddress = RandomLoopbackAddress();
        std::vector<std::string> asArguments;
        if (bSetpriv)
            asArguments = {"--pdeathsig", "KILL", "--", KED_GATEWAY_SIM};
        // Under setpriv the simulator's path already follows "--" as an argument, so these options
        // reach the simulator; without setpriv it is launched directly and they are its first
        // arguments.
        asArguments.insert(asArguments.end(), {"-i", sAddress});
        for (const SSimPort& sPort : asPorts)
            asArguments.push_back("--" + std::string(sPort.m_sOption) + "=" + std::to_string(sPort.m_nPort));
        asArguments.insert(asArguments.end(), asOptions.begin(), asOptions.end());

        m_poProcess = std::make_unique<kedtest::CBridgeProcess>();
        // Reset for the new process; otherwise Stop would return the previous attempt's status and
        // leave this one running.
        m_bStopped = false;
        if (!m_poProcess->Start(bSetpriv ? kSetpriv : KED_GATEWAY_SIM, asArguments))
            return ::testing::AssertionFailure() << "the simulator could not be started";
        // The simulator's own messages on stderr all name it; a refused option or a busy address
        // ends the wait at once.
        const bool bReady = m_poProcess->WaitFor(
            [](const std::string& sOut, const std::string& sErr) {
                return sOut.find(kReadyLine) != std::string::npos ||
                       sErr.find("kedlink-gateway-sim") != std::string::npos;
            },
            kReadyTimeoutMs);
        const std::string sOutput = Output();
        // The wait also ends on a message on stderr, so the ready line is looked for again. Each
        // port must then be listed with its expected address and TCP port.
        if (bReady && sOutput.find(kReadyLine) != std::string::npos) {
            for (const SSimPort& sPort : asPorts) {
                if (sOutput.find(ListeningText(sPort, sAddress)) == std::string::npos)
                    return ::testing::AssertionFailure() << "no line \"" << ListeningText(sPort, sAddress) << "\" in:\n"
                                                         << sOutput;
            }
            // Set last, because the fixture's TearDown takes an empty address to mean that the
            // simulator never served.
            m_sAddress = sAddress;
            return ::testing::AssertionSuccess();
        }
        const std::string sErrors = Errors();
        // Ends the failed process before another attempt replaces it, and supplies the status for
        // the message below.
        const int nStatus = Stop();
        // Only a refused address is worth a retry, since the next attempt draws a new one. A bad
        // option or a time-out would just repeat.
        if (sErrors.find("cannot listen") == std::string::npos)
            return ::testing::AssertionFailure() << "the simulator did not start (exit status " << nStatus << "):\n"
                                                 << sOutput << sErrors;
    }
    return ::testing::AssertionFailure() << "the simulator found no free loopback address in " << kStartAttempts
                                         << " attempts";
}

// Sends SIGTERM once and waits up to kStopTimeoutMs. Without a process, or after an earlier call,
// it returns the stored status without signalling.
int CGatewaySim::Stop() {
    if (m_poProcess == nullptr || m_bStopped)
        return m_nExitStatus;
    static_cast<void>(m_poProcess->Signal(SIGTERM));
    m_nExitStatus = m_poProcess->WaitForExit(kStopTimeoutMs);
    m_bStopped = true;
    return m_nExitStatus;
}

// Empty before the first Start, when there is no process to ask.
std::string CGatewaySim::Output() { return m_poProcess != nullptr ? m_poProcess->Stdout() : std::string(); }

std::string CGatewaySim::Errors() { return m_poProcess != nullptr ? m_poProcess->Stderr() : std::string(); }

size_t CGatewaySim::CountInOutput(const std::string& sText) { return CountOf(Output(), sText); }

}  // namespace kede2e
