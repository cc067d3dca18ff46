// Not a fake: the real userspace virtual CAN hub (tools/vcan), started for a
// test with the interfaces it names; tells child processes how to join it, and
// cleans up after itself.
//
// Two modes, chosen by the environment variable KED_TEST_VCAN (or fixed by the
// test, see EMode):
//  - unset or "hub" (the default): a kedlink-vcan hub process in a fresh
//    directory under /tmp. Children join it through Environment() (the
//    libkedvcan.so preload and the hub directory). A test executable linked
//    with ked_test_vcan_inprocess serves its own raw CAN sockets from the
//    preload library too, once UseInThisProcess() has pointed it at the hub.
//  - "kernel": real vcan interfaces (created with `ip link` when they do not
//    exist yet, which needs root and the vcan module; deleted again by Stop()).
//    Start() fails when the kernel has no SocketCAN; use
//    KED_VCAN_START_OR_SKIP so that the test is skipped then.
//
// Thread safety: one object belongs to one test thread. Stop() and the
// destructor end only the processes this object started, by their pid.
#pragma once

#include <linux/can.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kedtest {

// One child process with stdout and stderr written to a file.
class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess();  // kills (SIGKILL) and reaps a child still running
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Starts asArgs[0] (searched in PATH when it has no '/') with exactly the
    // environment asEnv ("NAME=VALUE" entries) and its output to sOutputPath
    // (appended). False when it could not be started.
    bool Start(const std::vector<std::string>& asArgs, const std::vector<std::string>& asEnv,
               const std::string& sOutputPath);
    // Waits up to nTimeoutMs for the child to end; true with its wait status
    // (see WIFEXITED) when it did.
    bool Wait(unsigned int nTimeoutMs, int* pnStatus = nullptr);
    // Sends a signal to the child, if it still runs.
    void Signal(int nSignal);
    // The output so far.
    std::string Output() const;
    // Waits up to nTimeoutMs until the output contains sText.
    bool WaitForOutput(const std::string& sText, unsigned int nTimeoutMs) const;
    pid_t Pid() const { return m_nPid; }
    bool Running() const { return m_nPid > 0; }

private:
    pid_t m_nPid = -1;
    std::string m_sOutputPath;
};

class CVirtualCanHub {
public:
    enum EMode {
        eModeFromEnvironment,  // KED_TEST_VCAN decides
        eModeHub,
        eModeKernel  // for cases that check the stand-in against the kernel wherever it has vcan
    };

    explicit CVirtualCanHub(std::vector<std::string> asInterfaces, EMode eMode = eModeFromEnvironment);
    ~CVirtualCanHub();  // Stop()
    CVirtualCanHub(const CVirtualCanHub&) = delete;
    CVirtualCanHub& operator=(const CVirtualCanHub&) = delete;

    // Extra command-line options for the hub (for example {"-s", "500"}); call before Start().
    void SetHubOptions(std::vector<std::string> asOptions) { m_asHubOptions = std::move(asOptions); }

    // Brings the interfaces up; false with Error() set when that is not
    // possible. Blocks until the hub is ready (at most about 5 s).
    bool Start();
    // Stops the hub (SIGTERM, then SIGKILL) or deletes the vcan interfaces
    // Start() created, and removes the directory. Idempotent.
    void Stop();

    bool IsKernel() const { return m_bKernel; }
    const std::string& Error() const { return m_sError; }
    // The hub's directory; empty in kernel mode.
    const std::string& Dir() const { return m_sDir; }
    const std::vector<std::string>& Interfaces() const { return m_asInterfaces; }

    // "NAME=VALUE" entries that make a child's raw CAN sockets use this bus
    // (LD_PRELOAD, KEDLINK_VCAN_DIR, and ASAN_OPTIONS with
    // verify_asan_link_order=0 for sanitizer-built children). Empty in kernel mode.
    std::vector<std::string> Environment() const;
    // This process's environment with Environment() laid over it, for CChildProcess::Start.
    std::vector<std::string> ChildEnvironment() const;

    // Points this process's own raw CAN sockets at this bus (hub mode: sets
    // KEDLINK_VCAN_DIR; kernel mode: switches the preload off). Call it before
    // other threads start. False in hub mode when the test executable is not
    // linked with ked_test_vcan_inprocess.
    bool UseInThisProcess();

    // Puts a frame on the interface as if another node on the bus had sent it
    // (error frames included: CAN_ERR_FLAG in can_id). Every socket on the
    // interface whose filters or error mask pass it receives it.
    bool Inject(const std::string& sInterface, const can_frame& sFrame);

    // Waits up to nTimeoutMs until at least nCount sockets receive from the
    // interface (for example a candump started by the test), so that frames
    // sent afterwards reach them.
    bool WaitForReceivers(const std::string& sInterface, unsigned int nCount, unsigned int nTimeoutMs);

    static std::string HubPath();
    static std::string PreloadPath();

private:
    bool StartHub();
    bool StartKernel();
    int HubIfIndex(const std::string& sInterface) const;
    int CountReceivers(const std::string& sInterface) const;

    std::vector<std::string> m_asInterfaces;
    std::vector<std::string> m_asHubOptions;
    bool m_bKernel = false;
    bool m_bStarted = false;
    std::string m_sError;
    std::string m_sDir;
    CChildProcess m_oHub;
    std::vector<std::string> m_asCreatedLinks;  // kernel mode: interfaces to delete again
    // One hub connection for every Inject: records of one connection keep their order, while
    // those of two connections may be served in either order.
    int m_nInjectFd = -1;
};

}  // namespace kedtest

// Starts oVcan or skips the test when the kernel mode was asked for but the
// kernel has no SocketCAN; any other failure fails the test.
#define KED_VCAN_START_OR_SKIP(oVcan)                                                  \
    do {                                                                               \
        if (!(oVcan).Start()) {                                                        \
            if ((oVcan).IsKernel()) {                                                  \
                GTEST_SKIP() << "kernel virtual CAN unavailable: " << (oVcan).Error(); \
            }                                                                          \
            FAIL() << "virtual CAN did not start: " << (oVcan).Error();                \
        }                                                                              \
    } while (0)
