#include "cli/CliBatch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cli/CliCommands.h"
#include "cli/CliContext.h"
#include "cli/CliInterrupt.h"
#include "cli/CliJobFile.h"
#include "cli/CliJsonRead.h"
#include "cli/CliStatus.h"

extern char** environ;

namespace kedcli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMaxParallelJobs = 64;
constexpr const char* kParentVariable = "KEDLINK_BATCH_PARENT";
constexpr const char* kSelf = "/proc/self/exe";
// The batch waits for its jobs in slices of this much, looking at SIGINT between them.
constexpr int kPollSliceMs = 50;
// After passing SIGINT on: a job has its own grace, then this much to end, before it is killed.
constexpr int kJobEndMs = kInterruptGraceMs + 2000;
// What is kept of a job's output: its result object, and one line of text each.
constexpr std::size_t kMaxResultBytes = 1024 * 1024;
constexpr std::size_t kMaxTextBytes = 4096;
constexpr unsigned int kPercentStep = 5;

bool gbBatchJob = false;

// "<path>:<line>: <message>", as a compiler names the place of a fault.
std::string AtLine(const std::string& sPath, const unsigned int nLine, const std::string& sMessage) {
    std::string s = sPath;
    s += ':';
    s += std::to_string(nLine);
    s += ": ";
    s += sMessage;
    return s;
}

// A FILE* whose output lands in memory (the parser's messages about a job's line).
class CMemoryFile {
public:
    CMemoryFile() : m_pFile(open_memstream(&m_pBuffer, &m_nSize)) {}
    ~CMemoryFile() {
        if (m_pFile != nullptr) {
            static_cast<void>(std::fclose(m_pFile));
        }
        std::free(m_pBuffer);
    }
    CMemoryFile(const CMemoryFile&) = delete;
    CMemoryFile& operator=(const CMemoryFile&) = delete;
    FILE* File() const { return m_pFile; }
    std::string Text() {
        return m_pFile != nullptr && std::fflush(m_pFile) == 0 ? std::string(m_pBuffer, m_nSize) : std::string();
    }

private:
    char* m_pBuffer = nullptr;
    std::size_t m_nSize = 0;
    FILE* m_pFile;
};

// One job as it will run: its whole command line, checked, and what the reports name.
struct SJobPlan {
    const SBatchJob* m_psJob = nullptr;
    std::vector<std::string> m_asArgs;  // after the program name
    std::string m_sCommand;
    std::string m_sEndpoint;  // "127.0.0.1:5001"
};

// One line of a job's output, cut at kMaxResultBytes (the rest of it dropped).
class CLineReader {
public:
    // Takes the bytes; calls oLine(line, bCut) for every line that they end.
    template <typename TLine>
    void Take(const char* pData, const std::size_t nLenBytes, TLine&& oLine) {
        for (std::size_t i = 0; i < nLenBytes; ++i) {
            if (pData[i] == '\n') {
                oLine(m_sLine, m_bCut);
                m_sLine.clear();
                m_bCut = false;
            } else if (m_sLine.size() < kMaxResultBytes) {
                m_sLine += pData[i];
            } else {
                m_bCut = true;
            }
        }
    }
    // The last line when it has no line end.
    template <typename TLine>
    void Finish(TLine&& oLine) {
        if (!m_sLine.empty()) {
            oLine(m_sLine, m_bCut);
            m_sLine.clear();
        }
    }

private:
    std::string m_sLine;
    bool m_bCut = false;
};

// A job under way: its process, the two pipes of its output and what the report needs of them.
struct SRunningJob {
    const SJobPlan* m_psPlan = nullptr;
    pid_t m_nPid = -1;
    CKedFileDescriptor m_oOut;
    CKedFileDescriptor m_oErr;
    CLineReader m_oOutLines;
    CLineReader m_oErrLines;
    std::string m_sPhase;
    unsigned int m_nPercent = 0;  // the last percentage reported in this phase
    bool m_bPercentShown = false;
    std::string m_sFirstText;  // the first line of stdout that is no progress
    std::string m_sResult;     // the last JSON object on stdout
    bool m_bResultCut = false;
    std::string m_sLastError;  // the last line on stderr
    bool m_bInterrupted = false;
    bool m_bKilled = false;
};

std::string Cut(const std::string& s, const std::size_t nMaxBytes) {
    return s.size() <= nMaxBytes ? s : s.substr(0, nMaxBytes);
}

// "writing 1000 bytes", "erasing 1 chip": the heading of a phase of the plain progress lines,
// its phase and its unit words of small letters.
bool IsLowerWord(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](const char c) { return c >= 'a' && c <= 'z'; });
}

bool IsPhaseLine(const std::string& sLine, std::string& sPhase) {
    const std::string::size_type nFirst = sLine.find(' ');
    const std::string::size_type nSecond = nFirst == std::string::npos ? nFirst : sLine.find(' ', nFirst + 1);
    uint64_t n = 0;
    if (nSecond == std::string::npos || !IsLowerWord(sLine.substr(0, nFirst)) ||
        !ParseNumber(sLine.substr(nFirst + 1, nSecond - nFirst - 1), UINT64_MAX, n) ||
        !IsLowerWord(sLine.substr(nSecond + 1))) {
        return false;
    }
    sPhase = sLine.substr(0, nFirst);
    return true;
}

// "45%".
bool IsPercentLine(const std::string& sLine, unsigned int& nPercent) {
    uint64_t n = 0;
    if (sLine.size() < 2 || sLine.back() != '%' || !ParseNumber(sLine.substr(0, sLine.size() - 1), 100, n)) {
        return false;
    }
    nPercent = static_cast<unsigned int>(n);
    return true;
}

class CBatch {
public:
    CBatch(const SRunContext& sContext, std::vector<SJobPlan> asPlans)
        : m_sContext(sContext), m_bJson(sContext.m_sInvocation.m_bJson), m_asPlans(std::move(asPlans)) {}

    // Runs every job; the worst status.
    int Run();

private:
    void Start(const SJobPlan& sPlan);
    bool Spawn(const SJobPlan& sPlan, SRunningJob& sJob, int& nError);
    void ReadOutput(SRunningJob& sJob, bool bErr);
    void OnOutLine(SRunningJob& sJob, const std::string& sLine, bool bCut);
    void ReapFinished();
    void Finish(SRunningJob& sJob, int nStatus);
    void Report(const SJobPlan& sPlan, int nStatus, const std::string& sText, const std::string& sResult);
    void PassOnInterrupt();
    // Reads what the running jobs printed, waiting up to kPollSliceMs for it.
    void WaitForOutput();
    void ReportDone();
    void Emit(CJsonWriter& oJson);

    const SRunContext& m_sContext;
    const bool m_bJson;
    const std::vector<SJobPlan> m_asPlans;
    std::vector<std::unique_ptr<SRunningJob>> m_aoRunning;
    int m_nWorst = kExitOk;
    std::size_t m_nFailed = 0;
    std::size_t m_nReported = 0;
    bool m_bInterruptPassed = false;
    Clock::time_point m_tKill;
};

void CBatch::Emit(CJsonWriter& oJson) {
    std::fprintf(m_sContext.m_pOut, "%s\n", oJson.Finish().c_str());
    std::fflush(m_sContext.m_pOut);
}

void CBatch::Report(const SJobPlan& sPlan, const int nStatus, const std::string& sText, const std::string& sResult) {
    m_nWorst = std::max(m_nWorst, nStatus);
    m_nFailed += nStatus != kExitOk ? 1 : 0;
    ++m_nReported;
    const SBatchJob& sJob = *sPlan.m_psJob;
    if (m_bJson) {
        CJsonWriter oJson;
        oJson.String("event", "result").Unsigned("job", sJob.m_nNumber).Unsigned("line", sJob.m_nLine);
        oJson.Signed("status", nStatus);
        if (!sResult.empty()) {
            oJson.Raw("result", sResult);
        } else if (!sText.empty()) {
            oJson.String(nStatus == kExitOk ? "output" : "error", sText);
        }
        Emit(oJson);
        return;
    }
    std::fprintf(m_sContext.m_pOut, "job %u (line %u, %s at %s): %s%s%s\n", sJob.m_nNumber, sJob.m_nLine,
                 sPlan.m_sCommand.c_str(), sPlan.m_sEndpoint.c_str(),
                 nStatus == kExitOk ? "ok" : ("status " + std::to_string(nStatus)).c_str(), sText.empty() ? "" : ": ",
                 PrintableText(sText).c_str());
    std::fflush(m_sContext.m_pOut);
}

bool CBatch::Spawn(const SJobPlan& sPlan, SRunningJob& sJob, int& nError) {
    int anOut[2] = {-1, -1};
    int anErr[2] = {-1, -1};
    if (::pipe2(anOut, O_CLOEXEC) != 0) {
        nError = errno;
        return false;
    }
    CKedFileDescriptor oOutWrite(anOut[1]);
    sJob.m_oOut.Reset(anOut[0]);
    if (::pipe2(anErr, O_CLOEXEC) != 0) {
        nError = errno;
        return false;
    }
    CKedFileDescriptor oErrWrite(anErr[1]);
    sJob.m_oErr.Reset(anErr[0]);
    const CKedFileDescriptor oNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!oNull) {
        nError = errno;
        return false;
    }
    std::vector<std::string> asEnvironment;
    for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
        if (std::strncmp(*p, kParentVariable, std::strlen(kParentVariable)) != 0 ||
            (*p)[std::strlen(kParentVariable)] != '=') {
            asEnvironment.emplace_back(*p);
        }
    }
    asEnvironment.push_back(std::string(kParentVariable) + "=" + std::to_string(::getpid()));
    std::vector<std::string> asArgs = {"kedlink"};
    asArgs.insert(asArgs.end(), sPlan.m_asArgs.begin(), sPlan.m_asArgs.end());
    std::vector<char*> apArgs;
    std::vector<char*> apEnvironment;
    apArgs.reserve(asArgs.size() + 1);
    apEnvironment.reserve(asEnvironment.size() + 1);
    for (std::string& s : asArgs) {
        apArgs.push_back(&s[0]);
    }
    apArgs.push_back(nullptr);
    for (std::string& s : asEnvironment) {
        apEnvironment.push_back(&s[0]);
    }
    apEnvironment.push_back(nullptr);

    posix_spawn_file_actions_t sActions;
    posix_spawnattr_t sAttributes;
    posix_spawn_file_actions_init(&sActions);
    posix_spawnattr_init(&sAttributes);
    posix_spawn_file_actions_adddup2(&sActions, oNull.Get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&sActions, oOutWrite.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&sActions, oErrWrite.Get(), STDERR_FILENO);
    // A process group of its own: a terminal's SIGINT reaches the batch, which passes it on once.
    // SIGINT unblocked and at its default: the job's own watcher takes it from there.
    sigset_t sNone;
    sigemptyset(&sNone);
    sigset_t sDefault;
    sigemptyset(&sDefault);
    sigaddset(&sDefault, SIGINT);
    sigaddset(&sDefault, SIGPIPE);
    posix_spawnattr_setpgroup(&sAttributes, 0);
    posix_spawnattr_setsigmask(&sAttributes, &sNone);
    posix_spawnattr_setsigdefault(&sAttributes, &sDefault);
    posix_spawnattr_setflags(
        &sAttributes, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    nError = ::posix_spawn(&sJob.m_nPid, kSelf, &sActions, &sAttributes, apArgs.data(), apEnvironment.data());
    posix_spawn_file_actions_destroy(&sActions);
    posix_spawnattr_destroy(&sAttributes);
    if (nError != 0) {
        sJob.m_nPid = -1;
        return false;
    }
    for (const int nFd : {sJob.m_oOut.Get(), sJob.m_oErr.Get()}) {
        static_cast<void>(::fcntl(nFd, F_SETFL, ::fcntl(nFd, F_GETFL) | O_NONBLOCK));
    }
    return true;
}

void CBatch::Start(const SJobPlan& sPlan) {
    const SBatchJob& sJob = *sPlan.m_psJob;
    if (m_bJson) {
        CJsonWriter oJson;
        oJson.String("event", "start")
            .Unsigned("job", sJob.m_nNumber)
            .Unsigned("line", sJob.m_nLine)
            .String("command", sPlan.m_sCommand)
            .String("endpoint", sPlan.m_sEndpoint)
            .BeginArray("args");
        for (const std::string& sArg : sPlan.m_asArgs) {
            oJson.String(nullptr, sArg);
        }
        oJson.EndArray();
        Emit(oJson);
    }
    auto poJob = std::make_unique<SRunningJob>();
    poJob->m_psPlan = &sPlan;
    int nError = 0;
    if (!Spawn(sPlan, *poJob, nError)) {
        Report(sPlan, kExitUsage, std::string("cannot start the job: ") + std::strerror(nError), std::string());
        return;
    }
    m_aoRunning.push_back(std::move(poJob));
}

void CBatch::OnOutLine(SRunningJob& sJob, const std::string& sLine, const bool bCut) {
    std::string sPhase;
    unsigned int nPercent = 0;
    if (IsPhaseLine(sLine, sPhase)) {
        sJob.m_sPhase = sPhase;
        sJob.m_bPercentShown = false;
        return;
    }
    if (IsPercentLine(sLine, nPercent)) {
        // The job prints a line per 5 % step already; the batch passes on no more than that.
        if (m_bJson && (!sJob.m_bPercentShown || nPercent >= sJob.m_nPercent + kPercentStep || nPercent == 100)) {
            sJob.m_nPercent = nPercent;
            sJob.m_bPercentShown = true;
            CJsonWriter oJson;
            oJson.String("event", "progress")
                .Unsigned("job", sJob.m_psPlan->m_psJob->m_nNumber)
                .String("phase", sJob.m_sPhase)
                .Unsigned("percent", nPercent);
            Emit(oJson);
        }
        return;
    }
    if (!sLine.empty() && sLine[0] == '{') {
        sJob.m_sResult = sLine;
        sJob.m_bResultCut = bCut;
    } else if (sJob.m_sFirstText.empty()) {
        sJob.m_sFirstText = Cut(sLine, kMaxTextBytes);
    }
}

void CBatch::ReadOutput(SRunningJob& sJob, const bool bErr) {
    CKedFileDescriptor& oFile = bErr ? sJob.m_oErr : sJob.m_oOut;
    CLineReader& oLines = bErr ? sJob.m_oErrLines : sJob.m_oOutLines;
    const auto OnLine = [this, &sJob, bErr](const std::string& sLine, const bool bCut) {
        if (!bErr) {
            OnOutLine(sJob, sLine, bCut);
        } else if (!sLine.empty()) {
            sJob.m_sLastError = Cut(sLine.compare(0, 9, "kedlink: ") == 0 ? sLine.substr(9) : sLine, kMaxTextBytes);
        }
    };
    char acBuffer[16384];
    for (;;) {
        const ssize_t n = ::read(oFile.Get(), acBuffer, sizeof acBuffer);
        if (n > 0) {
            oLines.Take(acBuffer, static_cast<std::size_t>(n), OnLine);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0 || errno != EAGAIN) {
            oLines.Finish(OnLine);
            oFile.Reset();
        }
        return;
    }
}

void CBatch::Finish(SRunningJob& sJob, const int nWaitStatus) {
    const int nStatus = WIFEXITED(nWaitStatus) ? WEXITSTATUS(nWaitStatus) : 128 + WTERMSIG(nWaitStatus);
    std::string sText = nStatus == kExitOk ? sJob.m_sFirstText : sJob.m_sLastError;
    if (WIFSIGNALED(nWaitStatus)) {
        sText = std::string(sJob.m_bKilled ? "killed: it did not end after SIGINT" : "ended by signal ") +
                (sJob.m_bKilled ? "" : std::to_string(WTERMSIG(nWaitStatus)));
    }
    // The job's own object, when it came whole: what kedlink printed, read back to be sure.
    std::string sResult;
    SJsonValue sValue;
    std::string sError;
    if (m_bJson && !sJob.m_bResultCut && WIFEXITED(nWaitStatus) && ParseJson(sJob.m_sResult, sValue, sError) &&
        sValue.m_eKind == SJsonValue::EKind::eObject) {
        sResult = sJob.m_sResult;
    } else if (m_bJson && sJob.m_bResultCut && sText.empty()) {
        sText = "its result is larger than " + std::to_string(kMaxResultBytes) + " bytes";
    }
    Report(*sJob.m_psPlan, nStatus, sText, sResult);
}

void CBatch::ReapFinished() {
    for (auto it = m_aoRunning.begin(); it != m_aoRunning.end();) {
        SRunningJob& sJob = **it;
        int nWaitStatus = 0;
        // Its output is read to the end first: a job's last line comes before its exit.
        if (sJob.m_oOut || sJob.m_oErr || ::waitpid(sJob.m_nPid, &nWaitStatus, WNOHANG) != sJob.m_nPid) {
            ++it;
            continue;
        }
        Finish(sJob, nWaitStatus);
        it = m_aoRunning.erase(it);
    }
}

void CBatch::PassOnInterrupt() {
    if (!m_bInterruptPassed) {
        m_bInterruptPassed = true;
        m_tKill = Clock::now() + std::chrono::milliseconds(kJobEndMs);
        for (const auto& poJob : m_aoRunning) {
            static_cast<void>(::kill(poJob->m_nPid, SIGINT));
        }
        return;
    }
    if (Clock::now() < m_tKill) {
        return;
    }
    for (const auto& poJob : m_aoRunning) {
        if (!poJob->m_bKilled) {
            poJob->m_bKilled = true;
            static_cast<void>(::kill(poJob->m_nPid, SIGKILL));
        }
    }
}

void CBatch::WaitForOutput() {
    std::vector<pollfd> asFds;
    std::vector<std::pair<SRunningJob*, bool>> asOwners;
    for (const auto& poJob : m_aoRunning) {
        for (const bool bErr : {false, true}) {
            const CKedFileDescriptor& oFile = bErr ? poJob->m_oErr : poJob->m_oOut;
            if (oFile) {
                asFds.push_back(pollfd{oFile.Get(), POLLIN, 0});
                asOwners.emplace_back(poJob.get(), bErr);
            }
        }
    }
    const int nReady = ::poll(asFds.data(), asFds.size(), kPollSliceMs);
    for (std::size_t i = 0; nReady > 0 && i < asFds.size(); ++i) {
        if (asFds[i].revents != 0) {
            ReadOutput(*asOwners[i].first, asOwners[i].second);
        }
    }
}

void CBatch::ReportDone() {
    if (m_bJson) {
        CJsonWriter oJson;
        oJson.String("event", "done")
            .Unsigned("jobs", m_nReported)
            .Unsigned("failed", m_nFailed)
            .Signed("status", m_nWorst);
        Emit(oJson);
    } else {
        std::fprintf(m_sContext.m_pOut, "batch: %zu jobs, %zu ok, %zu failed; exit status %d\n", m_nReported,
                     m_nReported - m_nFailed, m_nFailed, m_nWorst);
    }
    // A SIGINT after the last job had ended stopped nothing: the batch's status stands alone.
    if (Interrupted() && m_nWorst == kExitInterrupted) {
        ReportInterrupted(m_sContext.m_pErr);
    }
}

int CBatch::Run() {
    const std::size_t nParallel = static_cast<std::size_t>(m_sContext.m_sInvocation.Number("jobs", 1));
    std::size_t nNext = 0;
    while (nNext < m_asPlans.size() || !m_aoRunning.empty()) {
        if (Interrupted()) {
            PassOnInterrupt();
            // The jobs that never started are reported too: each job of the file has its result.
            for (; nNext < m_asPlans.size(); ++nNext) {
                Report(m_asPlans[nNext], kExitInterrupted, "not started: interrupted", std::string());
            }
        } else if (nNext < m_asPlans.size() && m_aoRunning.size() < nParallel) {
            Start(m_asPlans[nNext++]);
            continue;
        }
        WaitForOutput();
        ReapFinished();
    }
    ReportDone();
    return m_nWorst;
}

// Checks each job's command line as kedlink would before it runs: -1 with the plans, else the exit
// status after "kedlink: <file>:<line>: <the parser's message>".
int PlanJobs(const SRunContext& s, const std::string& sPath, const std::vector<SBatchJob>& asJobs,
             std::vector<SJobPlan>& asPlans) {
    const SInvocation& sInv = s.m_sInvocation;
    for (const SBatchJob& sJob : asJobs) {
        SJobPlan sPlan;
        sPlan.m_psJob = &sJob;
        if (sInv.m_bJson) {
            sPlan.m_asArgs.emplace_back("--json");
        }
        sPlan.m_asArgs.insert(sPlan.m_asArgs.end(), sInv.m_asGlobalArgs.begin(), sInv.m_asGlobalArgs.end());
        sPlan.m_asArgs.insert(sPlan.m_asArgs.end(), sJob.m_asArgs.begin(), sJob.m_asArgs.end());
        SInvocation sJobInv;
        CMemoryFile oOut;
        CMemoryFile oErr;
        if (oOut.File() == nullptr || oErr.File() == nullptr) {
            return FailLocal(s, "out of memory", kExitUsage);
        }
        const int nParsed = ParseArguments(sPlan.m_asArgs, CommandTable(), sJobInv, oOut.File(), oErr.File());
        std::string sMessage = oErr.Text();
        sMessage = sMessage.substr(0, sMessage.find('\n'));
        if (sMessage.compare(0, 9, "kedlink: ") == 0) {
            sMessage = sMessage.substr(9);
        }
        if (nParsed == 0) {
            sMessage = "--help and --version run no job";
        } else if (nParsed < 0 && sJobInv.m_psCommand->m_pfnRun == sInv.m_psCommand->m_pfnRun) {
            sMessage = "a job cannot be a batch";
        } else if (nParsed < 0) {
            sPlan.m_sCommand = sJobInv.m_psCommand->m_sName;
            sPlan.m_sEndpoint = Endpoint(sJobInv);
            asPlans.push_back(std::move(sPlan));
            continue;
        }
        return FailLocal(s, AtLine(sPath, sJob.m_nLine, sMessage), kExitUsage);
    }
    return -1;
}

int RunBatch(SRunContext& s) {
    const std::string& sPath = s.m_sInvocation.m_asArgs[0];
    std::vector<uint8_t> anText;
    int nStatus = LoadInputFile(s, sPath, true, kMaxJobFileBytes, "read", anText);
    if (nStatus >= 0) {
        return nStatus;
    }
    std::vector<SBatchJob> asJobs;
    unsigned int nLine = 0;
    std::string sError;
    if (!ParseJobFile(std::string(anText.begin(), anText.end()), asJobs, nLine, sError)) {
        return FailLocal(s, AtLine(sPath, nLine, sError), kExitUsage);
    }
    if (asJobs.empty()) {
        return FailLocal(s, "'" + sPath + "' holds no job", kExitUsage);
    }
    std::vector<SJobPlan> asPlans;
    nStatus = PlanJobs(s, sPath, asJobs, asPlans);
    if (nStatus >= 0) {
        return nStatus;
    }
    // The batch's own way out after SIGINT waits for its jobs' (PassOnInterrupt): its watcher must
    // give it that long, and a second SIGINT still ends it at once.
    SetInterruptGraceMs(kJobEndMs + 1000);
    CBatch oBatch(s, std::move(asPlans));
    return oBatch.Run();
}

}  // namespace

void AddBatchCommands(std::vector<SCommandSpec>& asCommands) {
    SCommandSpec sBatch{
        "batch",
        "<file>",
        "runs the jobs of <file>, one kedlink command line a line, -j at once",
        {{"jobs", 'j', EValue::eNumber, 1, kMaxParallelJobs, "<n>", "how many jobs run at once, 1-64 (default 1)"}},
        1,
        1,
        {},
        nullptr,
        &RunBatch};
    sBatch.m_bNeedsAddress = false;
    asCommands.push_back(sBatch);
}

void PrepareBatchJob() {
    const char* const sParent = std::getenv(kParentVariable);
    if (sParent == nullptr) {
        return;
    }
    gbBatchJob = true;
    static_cast<void>(::prctl(PR_SET_PDEATHSIG, SIGINT));
    // A batch that ended before the request above took hold sends nothing: as if it had.
    if (std::to_string(::getppid()) != sParent) {
        static_cast<void>(::kill(::getpid(), SIGINT));
    }
}

bool IsBatchJob() { return gbBatchJob; }

}  // namespace kedcli
