#include "cli/CliContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "cli/CliInterrupt.h"
#include "cli/CliStatus.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

int Fail(const SRunContext& sContext, const int nCode, const std::string& sWhat) {
    std::fprintf(sContext.m_pErr, "%s\n", ErrorLine(nCode, sWhat).c_str());
    return ExitStatusForCode(nCode);
}

int FailInterrupted(const SRunContext& sContext) {
    ReportInterrupted(sContext.m_pErr);
    return kExitInterrupted;
}

int FailLocal(const SRunContext& sContext, const std::string& sMessage, const int nStatus) {
    std::fprintf(sContext.m_pErr, "kedlink: %s\n", sMessage.c_str());
    return nStatus;
}

int FailVerification(const SRunContext& sContext, const uint64_t nAddress) {
    char acWhat[48];
    std::snprintf(acWhat, sizeof acWhat, "verification failed at 0x%08" PRIx64, nAddress);
    return Fail(sContext, KEDLINK_RESULT_COMMAND_FAILED, acWhat);
}

int OpenDevice(const SRunContext& sContext, CCliDevice& oDevice) {
    const int nCode = oDevice.Open(sContext.m_sInvocation);
    if (Interrupted()) {
        oDevice.Close();
        return FailInterrupted(sContext);
    }
    if (nCode != 0) {
        return Fail(sContext, nCode);
    }
    return -1;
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

bool ShowsProgress(const SRunContext& sContext) {
    return !sContext.m_sInvocation.m_bQuiet && !sContext.m_sInvocation.m_bJson;
}

}  // namespace kedcli
