#include "cli/CliContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "cli/CliBatch.h"
#include "cli/CliInterrupt.h"
#include "cli/CliStatus.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

namespace {

// The object of a failure; sFields, when given, a finished object whose members follow "status"
// (or "code").
void PrintJsonFailure(const SRunContext& sContext, const std::string& sMessage, const int nStatus,
                      const int* const pnCode, const std::string& sFields = std::string()) {
    CJsonWriter oJson;
    oJson.String("error", sMessage).Signed("status", nStatus);
    if (pnCode != nullptr) {
        oJson.Unsigned("code", static_cast<uint32_t>(*pnCode));
    }
    std::string sObject = oJson.Finish();
    if (sFields.size() > 2) {
        sObject.insert(sObject.size() - 1, "," + sFields.substr(1, sFields.size() - 2));
    }
    std::fprintf(sContext.m_pOut, "%s\n", sObject.c_str());
}

}  // namespace

int ReportFailure(const SRunContext& sContext, const std::string& sMessage, const int nStatus,
                  const int* const pnCode) {
    std::fprintf(sContext.m_pErr, "kedlink: %s\n", sMessage.c_str());
    if (sContext.m_sInvocation.m_bJson) {
        PrintJsonFailure(sContext, sMessage, nStatus, pnCode);
    }
    return nStatus;
}

int Fail(const SRunContext& sContext, const int nCode, const std::string& sWhat) {
    return ReportFailure(sContext, ErrorText(nCode, sWhat), ExitStatusForCode(nCode), &nCode);
}

int FailInterrupted(const SRunContext& sContext) {
    if (ReportInterrupted(sContext.m_pErr) && sContext.m_sInvocation.m_bJson) {
        PrintJsonFailure(sContext, "interrupted", kExitInterrupted, nullptr);
    }
    return kExitInterrupted;
}

int FailLocal(const SRunContext& sContext, const std::string& sMessage, const int nStatus) {
    return ReportFailure(sContext, sMessage, nStatus);
}

int FailUnlessReceived(const SRunContext& sContext, const int nCode, const bool bReceived, const std::string& sWhat) {
    if (nCode != KEDLINK_OK) {
        return Fail(sContext, nCode);
    }
    return bReceived ? -1 : FailLocal(sContext, "the gateway's answer holds no " + sWhat, kExitDevice);
}

std::string Endpoint(const SInvocation& sInvocation) {
    const std::string& sHost = sInvocation.m_sAddress;
    const bool bBrackets = sHost.find(':') != std::string::npos && sHost.front() != '[';
    return (bBrackets ? "[" + sHost + "]" : sHost) + ":" + std::to_string(TcpPort(sInvocation));
}

unsigned int TcpPort(const SInvocation& sInvocation) {
    return KedLinkTcpPort(sInvocation.m_nDeviceType, sInvocation.m_nPort);
}

int FailVerification(const SRunContext& sContext, const uint64_t nAddress) {
    char acWhat[48];
    std::snprintf(acWhat, sizeof acWhat, "verification failed at 0x%08" PRIx64, nAddress);
    return Fail(sContext, KEDLINK_RESULT_COMMAND_FAILED, acWhat);
}

int FailWithFields(const SRunContext& sContext, const std::string& sMessage, const int nStatus, CJsonWriter& oFields) {
    std::fprintf(sContext.m_pErr, "kedlink: %s\n", sMessage.c_str());
    if (sContext.m_sInvocation.m_bJson) {
        PrintJsonFailure(sContext, sMessage, nStatus, nullptr, oFields.Finish());
    }
    return nStatus;
}

int OpenDevice(const SRunContext& sContext, CCliDevice& oDevice) {
    const int nCode = oDevice.Open(sContext.m_sInvocation);
    if (Interrupted()) {
        oDevice.Close();
        return FailInterrupted(sContext);
    }
    if (nCode == 0) {
        return -1;
    }
    // The library's refusals of the arguments are no connect that failed.
    if (ExitStatusForCode(nCode) == kExitUsage) {
        return Fail(sContext, nCode);
    }
    const std::string sWhat = "cannot connect to " + Endpoint(sContext.m_sInvocation);
    const std::string& sReason = oDevice.ConnectFailure();
    if (sReason.empty()) {
        return Fail(sContext, nCode, sWhat);
    }
    return ReportFailure(sContext, sWhat + ": " + sReason + " (" + CodeText(nCode) + ")", ExitStatusForCode(nCode),
                         &nCode);
}

int PrintJson(const SRunContext& sContext, CJsonWriter& oJson) {
    std::fprintf(sContext.m_pOut, "%s\n", oJson.Finish().c_str());
    return kExitOk;
}

namespace {

const char* KindOf(const mode_t nMode) {
    if (S_ISDIR(nMode)) {
        return "directory";
    }
    if (S_ISFIFO(nMode)) {
        return "FIFO";
    }
    if (S_ISCHR(nMode)) {
        return "character device";
    }
    if (S_ISBLK(nMode)) {
        return "block device";
    }
    if (S_ISSOCK(nMode)) {
        return "socket";
    }
    return "special file";
}

int NotRegular(const SRunContext& sContext, const std::string& sPath, const mode_t nMode) {
    return FailLocal(sContext, "'" + sPath + "' is a " + KindOf(nMode) + ", not a regular file", kExitUsage);
}

int CannotUse(const SRunContext& sContext, const char* sWhat, const std::string& sPath, const int nError) {
    return FailLocal(sContext, std::string("cannot ") + sWhat + " '" + sPath + "': " + std::strerror(nError),
                     kExitUsage);
}

// Refuses what the path names unless it is a regular file, without opening it (opening a device
// may already do something); then opens with O_NONBLOCK, so that a FIFO put there in between
// does not wait for its other side, checks the descriptor again and makes it blocking. -1 or the
// exit status.
int OpenRegular(const SRunContext& sContext, const std::string& sPath, const int nFlags, const char* sWhat,
                CKedFileDescriptor& oFile) {
    struct stat sStatus {};
    if (::stat(sPath.c_str(), &sStatus) == 0 && !S_ISREG(sStatus.st_mode)) {
        return NotRegular(sContext, sPath, sStatus.st_mode);
    }
    oFile.Reset(::open(sPath.c_str(), nFlags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
    if (!oFile) {
        // ENXIO: a FIFO opened for writing that nobody reads.
        if (errno == ENXIO && ::stat(sPath.c_str(), &sStatus) == 0) {
            return NotRegular(sContext, sPath, sStatus.st_mode);
        }
        return CannotUse(sContext, sWhat, sPath, errno);
    }
    if (::fstat(oFile.Get(), &sStatus) != 0) {
        const int nError = errno;
        oFile.Reset();
        return CannotUse(sContext, sWhat, sPath, nError);
    }
    if (!S_ISREG(sStatus.st_mode)) {
        oFile.Reset();
        return NotRegular(sContext, sPath, sStatus.st_mode);
    }
    const int nStatusFlags = ::fcntl(oFile.Get(), F_GETFL);
    if (nStatusFlags < 0 || ::fcntl(oFile.Get(), F_SETFL, nStatusFlags & ~O_NONBLOCK) != 0) {
        const int nError = errno;
        oFile.Reset();
        return CannotUse(sContext, sWhat, sPath, nError);
    }
    return -1;
}

}  // namespace

int OpenInputFile(const SRunContext& sContext, const std::string& sPath, const bool bStdin, CKedFileDescriptor& oFile) {
    if (sPath == "-") {
        if (!bStdin) {
            return FailLocal(sContext, "'-' (standard input) cannot be used here: the file is needed by its name",
                             kExitUsage);
        }
        oFile.Reset(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
        return oFile ? -1 : CannotUse(sContext, "read", sPath, errno);
    }
    return OpenRegular(sContext, sPath, O_RDONLY, "read", oFile);
}

int CheckInputFile(const SRunContext& sContext, const std::string& sPath) {
    CKedFileDescriptor oFile;
    return OpenInputFile(sContext, sPath, false, oFile);
}

int CheckOutputFile(const SRunContext& sContext, const std::string& sPath) {
    // A path that names nothing yet is a new file; whether it can be made is found when it is.
    struct stat sStatus {};
    if (::stat(sPath.c_str(), &sStatus) != 0 || S_ISREG(sStatus.st_mode)) {
        return -1;
    }
    return NotRegular(sContext, sPath, sStatus.st_mode);
}

int OpenOutputFile(const SRunContext& sContext, const std::string& sPath, CKedFileDescriptor& oFile) {
    // Truncated only once it is known to be a regular file.
    const int nStatus = OpenRegular(sContext, sPath, O_WRONLY | O_CREAT, "write", oFile);
    if (nStatus < 0 && ::ftruncate(oFile.Get(), 0) != 0) {
        const int nError = errno;
        oFile.Reset();
        return CannotUse(sContext, "write", sPath, nError);
    }
    return nStatus;
}

namespace {

// Reads up to nMaxBytes of nFd into anData; 0, or the errno of the failed read.
int ReadAtMost(const int nFd, const std::size_t nMaxBytes, std::vector<uint8_t>& anData) {
    constexpr std::size_t kReadBytes = 65536;
    anData.clear();
    while (anData.size() < nMaxBytes) {
        const std::size_t nDone = anData.size();
        anData.resize(nDone + std::min(kReadBytes, nMaxBytes - nDone));
        const ssize_t nRead = ::read(nFd, anData.data() + nDone, anData.size() - nDone);
        if (nRead <= 0) {
            anData.resize(nDone);
            if (nRead < 0 && errno == EINTR) {
                continue;
            }
            return nRead < 0 ? errno : 0;
        }
        anData.resize(nDone + static_cast<std::size_t>(nRead));
    }
    return 0;
}

// "16 MiB" for whole mebibytes, else "<n> bytes".
std::string SizeText(const std::size_t nBytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    return nBytes % kMiB == 0 ? std::to_string(nBytes / kMiB) + " MiB" : std::to_string(nBytes) + " bytes";
}

}  // namespace

int LoadInputFile(const SRunContext& sContext, const std::string& sPath, const bool bStdin, const std::size_t nMaxBytes,
                  const char* const sVerb, std::vector<uint8_t>& anData) {
    CKedFileDescriptor oFile;
    const int nStatus = OpenInputFile(sContext, sPath, bStdin, oFile);
    if (nStatus >= 0) {
        return nStatus;
    }
    const int nError = ReadAtMost(oFile.Get(), nMaxBytes + 1, anData);
    if (nError != 0) {
        return CannotUse(sContext, "read", sPath, nError);
    }
    if (anData.empty() || anData.size() > nMaxBytes) {
        return FailLocal(sContext,
                         "'" + sPath + "' holds " + (anData.empty() ? "no bytes" : "more than " + SizeText(nMaxBytes)) +
                             "; 1 byte to " + SizeText(nMaxBytes) + " can be " + sVerb,
                         kExitUsage);
    }
    return -1;
}

int WriteOutputFile(const SRunContext& sContext, const std::string& sPath, const std::vector<uint8_t>& anData) {
    CKedFileDescriptor oFile;
    const int nStatus = OpenOutputFile(sContext, sPath, oFile);
    if (nStatus >= 0) {
        return nStatus;
    }
    for (std::size_t nDone = 0; nDone < anData.size();) {
        const ssize_t nWritten = ::write(oFile.Get(), anData.data() + nDone, anData.size() - nDone);
        if (nWritten < 0 && errno == EINTR) {
            continue;
        }
        if (nWritten <= 0) {
            return CannotUse(sContext, "write", sPath, nWritten < 0 ? errno : ENOSPC);
        }
        nDone += static_cast<std::size_t>(nWritten);
    }
    const int nError = oFile.Close();
    return nError == 0 ? -1 : CannotUse(sContext, "write", sPath, nError);
}

bool ShowsProgress(const SRunContext& sContext) {
    // A batch reads its jobs' progress lines beside their JSON objects.
    return !sContext.m_sInvocation.m_bQuiet && (!sContext.m_sInvocation.m_bJson || IsBatchJob());
}

}  // namespace kedcli
