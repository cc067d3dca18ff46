#include "tests/support/VirtualCanHub.h"

#include "tools/vcan/kedvcan_proto.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kedtest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollStep = std::chrono::milliseconds(5);

Clock::time_point Deadline(unsigned int nTimeoutMs) { return Clock::now() + std::chrono::milliseconds(nTimeoutMs); }

bool FileExists(const std::string& sPath) {
    struct stat sStat {};
    return stat(sPath.c_str(), &sStat) == 0;
}

std::string EnvOr(const char* sName, const std::string& sDefault) {
    const char* sValue = std::getenv(sName);
    return sValue != nullptr ? std::string(sValue) : sDefault;
}

// The preload library serves socket(), bind() and friends in a test process
// linked with it; kernel-mode helpers talk to the kernel directly instead.
int KernelSocket(int nDomain, int nType, int nProtocol) {
    return static_cast<int>(syscall(SYS_socket, nDomain, nType, nProtocol));
}

int KernelCanSocket(const std::string& sInterface, std::string& sError) {
    const int nFd = KernelSocket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (nFd < 0) {
        sError = std::string("socket(PF_CAN): ") + std::strerror(errno);
        return -1;
    }
    ifreq sIfr{};
    std::strncpy(sIfr.ifr_name, sInterface.c_str(), IFNAMSIZ - 1);
    sockaddr_can sAddr{};
    sAddr.can_family = AF_CAN;
    if (syscall(SYS_ioctl, nFd, SIOCGIFINDEX, &sIfr) != 0) {
        sError = "SIOCGIFINDEX " + sInterface + ": " + std::strerror(errno);
        syscall(SYS_close, nFd);
        return -1;
    }
    sAddr.can_ifindex = sIfr.ifr_ifindex;
    if (syscall(SYS_bind, nFd, &sAddr, sizeof(sAddr)) != 0) {
        sError = "bind " + sInterface + ": " + std::strerror(errno);
        syscall(SYS_close, nFd);
        return -1;
    }
    return nFd;
}

int RunQuiet(const std::string& sCommand) {
    const int nStatus = std::system((sCommand + " >/dev/null 2>&1").c_str());
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

}  // namespace

// ---- CChildProcess ----

CChildProcess::~CChildProcess() {
    if (m_nPid > 0) {
        kill(m_nPid, SIGKILL);
        waitpid(m_nPid, nullptr, 0);
        m_nPid = -1;
    }
}

bool CChildProcess::Start(const std::vector<std::string>& asArgs, const std::vector<std::string>& asEnv,
                          const std::string& sOutputPath) {
    if (m_nPid > 0 || asArgs.empty()) {
        return false;
    }
    m_sOutputPath = sOutputPath;
    std::vector<char*> apArgs;
    for (const std::string& sArg : asArgs) {
        apArgs.push_back(const_cast<char*>(sArg.c_str()));
    }
    apArgs.push_back(nullptr);
    std::vector<char*> apEnv;
    for (const std::string& sEntry : asEnv) {
        apEnv.push_back(const_cast<char*>(sEntry.c_str()));
    }
    apEnv.push_back(nullptr);

    posix_spawn_file_actions_t sActions;
    posix_spawn_file_actions_init(&sActions);
    posix_spawn_file_actions_addopen(&sActions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&sActions, 1, sOutputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&sActions, 1, 2);
    pid_t nPid = -1;
    const int nRc = asArgs[0].find('/') == std::string::npos
                        ? posix_spawnp(&nPid, apArgs[0], &sActions, nullptr, apArgs.data(), apEnv.data())
                        : posix_spawn(&nPid, apArgs[0], &sActions, nullptr, apArgs.data(), apEnv.data());
    posix_spawn_file_actions_destroy(&sActions);
    if (nRc != 0) {
        return false;
    }
    m_nPid = nPid;
    return true;
}

bool CChildProcess::Wait(unsigned int nTimeoutMs, int* pnStatus) {
    if (m_nPid <= 0) {
        return false;
    }
    const Clock::time_point tDeadline = Deadline(nTimeoutMs);
    for (;;) {
        int nStatus = 0;
        const pid_t nDone = waitpid(m_nPid, &nStatus, WNOHANG);
        if (nDone == m_nPid) {
            m_nPid = -1;
            if (pnStatus != nullptr) {
                *pnStatus = nStatus;
            }
            return true;
        }
        if (nDone < 0 && errno != EINTR) {
            m_nPid = -1;
            return false;
        }
        if (Clock::now() >= tDeadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

void CChildProcess::Signal(int nSignal) {
    if (m_nPid > 0) {
        kill(m_nPid, nSignal);
    }
}

std::string CChildProcess::Output() const {
    std::ifstream oFile(m_sOutputPath);
    std::stringstream oText;
    oText << oFile.rdbuf();
    return oText.str();
}

bool CChildProcess::WaitForOutput(const std::string& sText, unsigned int nTimeoutMs) const {
    const Clock::time_point tDeadline = Deadline(nTimeoutMs);
    for (;;) {
        if (Output().find(sText) != std::string::npos) {
            return true;
        }
        if (Clock::now() >= tDeadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

// ---- CVirtualCanHub ----

CVirtualCanHub::CVirtualCanHub(std::vector<std::string> asInterfaces, EMode eMode)
    : m_asInterfaces(std::move(asInterfaces)) {
    m_bKernel = eMode == eModeKernel || (eMode == eModeFromEnvironment && EnvOr("KED_TEST_VCAN", "") == "kernel");
}

CVirtualCanHub::~CVirtualCanHub() { Stop(); }

std::string CVirtualCanHub::HubPath() { return KED_VCAN_HUB_PATH; }

std::string CVirtualCanHub::PreloadPath() { return KED_VCAN_PRELOAD_PATH; }

bool CVirtualCanHub::Start() {
    if (m_bStarted) {
        return true;
    }
    if (m_asInterfaces.empty()) {
        m_sError = "no interface names given";
        return false;
    }
    m_bStarted = m_bKernel ? StartKernel() : StartHub();
    if (!m_bStarted) {
        Stop();
    }
    return m_bStarted;
}

bool CVirtualCanHub::StartHub() {
    char sTemplate[] = "/tmp/kedvcan-XXXXXX";
    if (mkdtemp(sTemplate) == nullptr) {
        m_sError = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    m_sDir = sTemplate;
    std::vector<std::string> asArgs{HubPath(), "-d", m_sDir};
    asArgs.insert(asArgs.end(), m_asHubOptions.begin(), m_asHubOptions.end());
    asArgs.insert(asArgs.end(), m_asInterfaces.begin(), m_asInterfaces.end());
    std::vector<std::string> asEnv;
    for (char** pEntry = environ; *pEntry != nullptr; ++pEntry) {
        asEnv.emplace_back(*pEntry);
    }
    if (!m_oHub.Start(asArgs, asEnv, m_sDir + "/hub.log")) {
        m_sError = "cannot start " + HubPath();
        return false;
    }
    const std::string sReady = m_sDir + "/" + KED_VCAN_INTERFACES_FILE;
    const Clock::time_point tDeadline = Deadline(5000);
    while (!FileExists(sReady)) {
        int nStatus = 0;
        if (m_oHub.Wait(0, &nStatus)) {
            m_sError = "hub ended at start: " + m_oHub.Output();
            return false;
        }
        if (Clock::now() >= tDeadline) {
            m_sError = "hub not ready within 5 s: " + m_oHub.Output();
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

bool CVirtualCanHub::StartKernel() {
    const int nProbe = KernelSocket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (nProbe < 0) {
        m_sError = std::string("no SocketCAN in this kernel: ") + std::strerror(errno);
        return false;
    }
    syscall(SYS_close, nProbe);
    for (const std::string& sName : m_asInterfaces) {
        if (FileExists("/sys/class/net/" + sName)) {
            continue;
        }
        if (RunQuiet("ip link add dev " + sName + " type vcan") != 0) {
            m_sError = "cannot create vcan interface " + sName + " (root and the vcan module needed)";
            return false;
        }
        m_asCreatedLinks.push_back(sName);
        if (RunQuiet("ip link set up " + sName) != 0) {
            m_sError = "cannot bring " + sName + " up";
            return false;
        }
    }
    return true;
}

void CVirtualCanHub::Stop() {
    if (m_nInjectFd >= 0) {
        close(m_nInjectFd);
        m_nInjectFd = -1;
    }
    if (m_oHub.Running()) {
        m_oHub.Signal(SIGTERM);
        if (!m_oHub.Wait(5000)) {
            m_oHub.Signal(SIGKILL);
            m_oHub.Wait(5000);
        }
    }
    for (const std::string& sName : m_asCreatedLinks) {
        RunQuiet("ip link delete " + sName);
    }
    m_asCreatedLinks.clear();
    if (!m_sDir.empty()) {
        for (const char* sLeaf : {KED_VCAN_HUB_SOCKET, KED_VCAN_INTERFACES_FILE, "interfaces.tmp", "hub.log"}) {
            unlink((m_sDir + "/" + sLeaf).c_str());
        }
        rmdir(m_sDir.c_str());
        m_sDir.clear();
    }
    m_bStarted = false;
}

std::vector<std::string> CVirtualCanHub::Environment() const {
    if (m_bKernel) {
        return {};
    }
    std::string sPreload = PreloadPath();
    const std::string sOldPreload = EnvOr("LD_PRELOAD", "");
    if (!sOldPreload.empty() && sOldPreload.find(sPreload) == std::string::npos) {
        sPreload += ":" + sOldPreload;
    } else if (!sOldPreload.empty()) {
        sPreload = sOldPreload;
    }
    std::string sAsan = EnvOr("ASAN_OPTIONS", "");
    if (sAsan.find("verify_asan_link_order") == std::string::npos) {
        sAsan += sAsan.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    }
    return {"LD_PRELOAD=" + sPreload, std::string(KED_VCAN_DIR_ENV) + "=" + m_sDir, "ASAN_OPTIONS=" + sAsan};
}

std::vector<std::string> CVirtualCanHub::ChildEnvironment() const {
    const std::vector<std::string> asOverrides = Environment();
    std::vector<std::string> asEnv;
    for (char** pEntry = environ; *pEntry != nullptr; ++pEntry) {
        const std::string sEntry = *pEntry;
        bool bOverridden = sEntry.rfind(std::string(KED_VCAN_OFF_ENV) + "=", 0) == 0;
        for (const std::string& sOverride : asOverrides) {
            const std::string sName = sOverride.substr(0, sOverride.find('=') + 1);
            bOverridden = bOverridden || sEntry.rfind(sName, 0) == 0;
        }
        if (!bOverridden) {
            asEnv.push_back(sEntry);
        }
    }
    asEnv.insert(asEnv.end(), asOverrides.begin(), asOverrides.end());
    return asEnv;
}

bool CVirtualCanHub::UseInThisProcess() {
    if (m_bKernel) {
        return setenv(KED_VCAN_OFF_ENV, "1", 1) == 0;
    }
    if (dlsym(RTLD_DEFAULT, "ked_vcan_active") == nullptr) {
        m_sError = "this executable is not linked with ked_test_vcan_inprocess";
        return false;
    }
    unsetenv(KED_VCAN_OFF_ENV);
    return !m_sDir.empty() && setenv(KED_VCAN_DIR_ENV, m_sDir.c_str(), 1) == 0;
}

int CVirtualCanHub::HubIfIndex(const std::string& sInterface) const {
    std::ifstream oFile(m_sDir + "/" + KED_VCAN_INTERFACES_FILE);
    std::string sLine;
    for (int nLine = 1; std::getline(oFile, sLine); ++nLine) {
        if (sLine == sInterface) {
            return KED_VCAN_IFINDEX_BASE + nLine;
        }
    }
    return 0;
}

namespace {

int ConnectHub(const std::string& sDir) {
    sockaddr_un sAddr{};
    sAddr.sun_family = AF_UNIX;
    const std::string sPath = sDir + "/" + KED_VCAN_HUB_SOCKET;
    if (sPath.size() >= sizeof(sAddr.sun_path)) {
        return -1;
    }
    std::memcpy(sAddr.sun_path, sPath.c_str(), sPath.size() + 1);
    const int nFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (nFd < 0) {
        return -1;
    }
    if (connect(nFd, reinterpret_cast<const sockaddr*>(&sAddr), sizeof(sAddr)) != 0) {
        close(nFd);
        return -1;
    }
    return nFd;
}

}  // namespace

bool CVirtualCanHub::Inject(const std::string& sInterface, const can_frame& sFrame) {
    if (!m_bStarted) {
        return false;
    }
    if (m_bKernel) {
        const int nFd = KernelCanSocket(sInterface, m_sError);
        if (nFd < 0) {
            return false;
        }
        const bool bSent = syscall(SYS_write, nFd, &sFrame, sizeof(sFrame)) == static_cast<long>(sizeof(sFrame));
        syscall(SYS_close, nFd);
        return bSent;
    }
    const int nIfIndex = HubIfIndex(sInterface);
    if (nIfIndex == 0) {
        m_sError = "no interface " + sInterface;
        return false;
    }
    if (m_nInjectFd < 0) {
        m_nInjectFd = ConnectHub(m_sDir);
        if (m_nInjectFd < 0) {
            m_sError = "cannot reach the hub";
            return false;
        }
    }
    unsigned char aRecord[sizeof(ked_vcan_tx_hdr) + sizeof(can_frame)];
    const ked_vcan_tx_hdr sHeader{KED_VCAN_TX_INJECT, nIfIndex};
    std::memcpy(aRecord, &sHeader, sizeof(sHeader));
    std::memcpy(aRecord + sizeof(sHeader), &sFrame, sizeof(sFrame));
    return send(m_nInjectFd, aRecord, sizeof(aRecord), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(aRecord));
}

int CVirtualCanHub::CountReceivers(const std::string& sInterface) const {
    if (m_bKernel) {
        // The CAN core lists every receiver per device in procfs.
        int nCount = 0;
        for (const char* sList : {"all", "fil", "inv", "sff", "eff", "err"}) {
            std::ifstream oFile(std::string("/proc/net/can/rcvlist_") + sList);
            std::string sLine;
            while (std::getline(oFile, sLine)) {
                std::istringstream oWords(sLine);
                std::string sFirst;
                if (oWords >> sFirst && sFirst == sInterface) {
                    ++nCount;
                }
            }
        }
        return nCount;
    }
    const int nIfIndex = HubIfIndex(sInterface);
    const int nFd = nIfIndex != 0 ? ConnectHub(m_sDir) : -1;
    if (nFd < 0) {
        return -1;
    }
    int nCount = -1;
    const ked_vcan_tx_hdr sQuery{KED_VCAN_TX_QUERY, nIfIndex};
    pollfd sPoll{nFd, POLLIN, 0};
    ked_vcan_status sStatus{};
    if (send(nFd, &sQuery, sizeof(sQuery), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(sQuery)) &&
        poll(&sPoll, 1, 2000) == 1 &&
        recv(nFd, &sStatus, sizeof(sStatus), 0) == static_cast<ssize_t>(sizeof(sStatus))) {
        // The querying connection itself receives nothing, so it is not counted.
        nCount = static_cast<int>(sStatus.receivers);
    }
    close(nFd);
    return nCount;
}

bool CVirtualCanHub::WaitForReceivers(const std::string& sInterface, unsigned int nCount, unsigned int nTimeoutMs) {
    const Clock::time_point tDeadline = Deadline(nTimeoutMs);
    for (;;) {
        if (CountReceivers(sInterface) >= static_cast<int>(nCount)) {
            return true;
        }
        if (Clock::now() >= tDeadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

}  // namespace kedtest
