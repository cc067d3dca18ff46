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
    // Refusals of the library itself: nothing reached the gateway. Too many split requests
    // outstanding is one too, a limit of this host like memory, whatever the gateway does.
    if (nLibrary == KEDLINK_ERR_INVALID_HANDLE || nLibrary == KEDLINK_ERR_INVALID_DEVICE_TYPE ||
        nLibrary == KEDLINK_ERR_INVALID_PARAMETER || nLibrary == KEDLINK_ERR_TOO_MANY_PENDING) {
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

std::string CodeText(const int nCode) {
    char acCode[16];
    std::snprintf(acCode, sizeof acCode, "0x%x", static_cast<uint32_t>(nCode));
    return acCode;
}

std::string ErrorText(const int nCode, const std::string& sContext) {
    return (sContext.empty() ? std::string() : sContext + ": ") + KedLinkErrorMsg(nCode) + " (" + CodeText(nCode) + ")";
}

std::string ErrorLine(const int nCode, const std::string& sContext) { return "kedlink: " + ErrorText(nCode, sContext); }

}  // namespace kedcli
