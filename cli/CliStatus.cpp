#include "cli/CliStatus.h"

#include <cstdint>
#include <cstdio>

#include "protocol/KedLinkErrors.h"

namespace kedcli {

int ExitStatusForCode(const int nCode) {
    if (nCode == KEDLINK_OK) {
        return kExitOk;
    }
    const int nLibrary = nCode & ~(KEDLINK_MASK_DEVICE | KEDLINK_MASK_RESULT);
    if (nLibrary == KEDLINK_ERR_INVALID_HANDLE || nLibrary == KEDLINK_ERR_INVALID_DEVICE_TYPE ||
        nLibrary == KEDLINK_ERR_INVALID_PARAMETER) {
        return kExitUsage;
    }
    if (nLibrary != 0) {
        return kExitGateway;
    }
    if ((nCode & KEDLINK_MASK_RESULT) == KEDLINK_RESULT_MAX_CONNECTIONS) {
        return kExitGateway;
    }
    return kExitDevice;
}

std::string ErrorLine(const int nCode, const std::string& sContext) {
    char acCode[16];
    std::snprintf(acCode, sizeof acCode, "0x%x", static_cast<uint32_t>(nCode));
    std::string sLine = "kedlink: ";
    if (!sContext.empty()) {
        sLine += sContext + ": ";
    }
    return sLine + KedLinkErrorMsg(nCode) + " (" + acCode + ")";
}

}  // namespace kedcli
