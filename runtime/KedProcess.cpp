#include "runtime/KedProcess.h"

#include <unistd.h>

#include <cstdio>

#include "runtime/KedPathFunc.h"

namespace {

constexpr std::size_t kWorkDirBufferBytes = 350;
constexpr std::size_t kProgLinkBufferBytes = 2048;

void AppendSeparatorIfMissing(std::string& sDir) {
    if (sDir.empty() || !IsSeparator(sDir.back())) {
        sDir += '/';
    }
}

}  // namespace

CKedProcess::CKedProcess() : m_nPid(static_cast<int>(getpid())) {}

void CKedProcess::Refresh() { m_nPid = static_cast<int>(getpid()); }

int CKedProcess::Spawn(const char* sFile, char* const apArgs[]) {
    if (sFile == nullptr || apArgs == nullptr) {
        return -1;
    }
    // The child shares our memory until exec: it may only call exec and _exit, nothing that
    // allocates or touches the parent's state.
    const pid_t nChild = vfork();
    if (nChild == 0) {
        execvp(sFile, apArgs);
        _exit(255);
    }
    return nChild > 0 ? static_cast<int>(nChild) : -1;
}

std::string CKedProcess::GetCurrentWorkDir() {
    char acBuffer[kWorkDirBufferBytes];
    std::string sDir = getcwd(acBuffer, sizeof(acBuffer)) != nullptr ? std::string(acBuffer) : std::string(".");
    AppendSeparatorIfMissing(sDir);
    return sDir;
}

std::string CKedProcess::GetCurrentProgDir() {
    char acLink[32];
    std::snprintf(acLink, sizeof(acLink), "/proc/%d/exe", static_cast<int>(getpid()));
    char acBuffer[kProgLinkBufferBytes];
    // A link that fills the buffer may have been cut short: a wrong directory is worse than none.
    const ssize_t nLen = readlink(acLink, acBuffer, sizeof(acBuffer) - 1);
    if (nLen < 0 || static_cast<std::size_t>(nLen) >= sizeof(acBuffer) - 1) {
        return std::string();
    }
    std::string sDir(acBuffer, static_cast<std::size_t>(nLen));
    const std::string::size_type nSlash = sDir.rfind('/');
    if (nSlash != std::string::npos) {
        sDir.erase(nSlash);
    }
    AppendSeparatorIfMissing(sDir);
    return sDir;
}
