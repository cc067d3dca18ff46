// Writes the bridge's counters and link state to a file in the Prometheus text format, once per
// second, for node_exporter's textfile collector or any other reader: into "<path>.tmp" first and
// then renamed over the path, so that a reader finds either the previous file or the new one,
// never a part. The file has the permissions that the process's umask leaves.
//
// A file that cannot be written costs one error line on the output per run of failures (and a line
// when it works again); the bridge goes on forwarding.
//
// Threads: a thread of its own ("bridge-metrics") writes the file; Start and Stop belong to the main
// thread. It reads the counters through their snapshot and the output's drop count, both of which
// any thread may read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/bridge_counters.h"
#include "bridge/bridge_output.h"

struct SMetricsLabels {
    std::string m_sInterface;
    std::string m_sGateway;
    int m_nCanPort = 0;
};

class CMetricsFile {
public:
    static constexpr std::chrono::seconds kPeriod{1};

    CMetricsFile(std::string sPath, const SMetricsLabels& sLabels, const CBridgeCounters& oCounters,
                 CBridgeOutput& oOutput);
    // Stops as Stop does.
    ~CMetricsFile();
    CMetricsFile(const CMetricsFile&) = delete;
    CMetricsFile& operator=(const CMetricsFile&) = delete;

    // Writes the file at once and then once per second on the thread. False when the thread cannot
    // be started (the file is then written only by Stop).
    bool Start();
    // Ends the thread and writes the file a last time, with the counters at the end of the run.
    // Idempotent.
    void Stop();

private:
    // The file's text for a snapshot, at oNow (for the link state's age).
    std::string Render(const SBridgeCounts& sCounts, uint64_t nOutputDropped,
                       std::chrono::steady_clock::time_point oNow) const;
    void Run();
    void WriteOnce();
    // True when the text is in the file; errno describes a failure.
    bool Replace(const std::string& sText) const;

    const std::string m_sPath;
    const std::string m_sTemporary;
    std::string m_sLabels;  // the common labels, rendered once: interface="...",gateway="...",...
    const CBridgeCounters& m_oCounters;
    CBridgeOutput& m_oOutput;
    bool m_bFailing = false;  // the last write failed (writing thread only)

    std::mutex m_oMutex;  // guards m_bStop
    std::condition_variable m_oWake;
    bool m_bStop = false;
    std::thread m_oThread;
    bool m_bStopped = false;  // Stop has run (main thread only)
};
