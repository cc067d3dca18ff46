#include "cli/CliContext.h"

#include <sys/stat.h>

#include <unistd.h>
#include <cinttypes>

#include "cli/CliInterrupt.h"
#include "cli/CliStatus.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

int Fail(const SRunContext& sContext, const int nCode, const std::string& sWhat) {
    std::fprintf(sContext.m_pErr, "%s\n", ErrorLine(nCode, sWhat).c_str());
    return ExitStatusForCode(nCode);
}

int FailInterrupted(const SRunContext& sContext) {
    std::fprintf(sContext.m_pErr, "kedlink: interrupted\n");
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

bool IsReadableFile(const std::string& sPath) {
    struct stat sStatus {};
    return ::stat(sPath.c_str(), &sStatus) == 0 && !S_ISDIR(sStatus.st_mode) && ::access(sPath.c_str(), R_OK) == 0;
}

bool ShowsProgress(const SRunContext& sContext) {
    return !sContext.m_sInvocation.m_bQuiet && !sContext.m_sInvocation.m_bJson;
}

}  // namespace kedcli
