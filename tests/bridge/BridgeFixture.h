// The bridge as a real process for tests: on a virtual CAN bus on one side and a scripted gateway
// peer on a loopback address on the other; a raw CAN socket of the test's own on the bus.
#pragma once

#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/bridge/BridgeProcess.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/VirtualCanHub.h"

namespace kedbridgetest {

using kedtest::Bytes;
using kedtest::CBridgeProcess;
using kedtest::CScriptedPeer;
using kedtest::CVirtualCanHub;
using kedtest::HexBytes;
using kedtest::SChildStdio;

inline constexpr const char* kInterface = "kcan0";
inline constexpr int kWaitMs = 8000;
inline const std::string kEstablished = "+++ connection to KedLink CAN established\n";

// The counters line with every counter and the last error as given.
inline std::string CountersLine(const std::string& sCounts, const std::string& sLastError = "0x0 (no error)") {
    return "+++ counters: " + sCounts + " last_error=" + sLastError + "\n";
}

// A raw CAN socket of this process on the test bus, to see what the bridge writes there.
class CCanSocket {
public:
    CCanSocket() = default;
    ~CCanSocket() {
        if (m_nFd >= 0)
            ::close(m_nFd);
    }
    CCanSocket(const CCanSocket&) = delete;
    CCanSocket& operator=(const CCanSocket&) = delete;

    bool Open(const char* sInterface) {
        m_nFd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
        if (m_nFd < 0)
            return false;
        ifreq sRequest{};
        std::strncpy(sRequest.ifr_name, sInterface, IFNAMSIZ - 1);
        if (::ioctl(m_nFd, SIOCGIFINDEX, &sRequest) != 0)
            return false;
        sockaddr_can sAddress{};
        sAddress.can_family = AF_CAN;
        sAddress.can_ifindex = sRequest.ifr_ifindex;
        return ::bind(m_nFd, reinterpret_cast<sockaddr*>(&sAddress), sizeof sAddress) == 0;
    }
    int Fd() const { return m_nFd; }
    // The next frame whose can_id is nCanId, within nTimeoutMs; other frames are skipped.
    bool ReceiveId(canid_t nCanId, can_frame& sFrame, int nTimeoutMs) {
        const auto oDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        for (;;) {
            const auto nLeft =
                std::chrono::duration_cast<std::chrono::microseconds>(oDeadline - std::chrono::steady_clock::now());
            if (nLeft.count() <= 0)
                return false;
            fd_set sRead;
            FD_ZERO(&sRead);
            FD_SET(m_nFd, &sRead);
            timeval sWait{static_cast<time_t>(nLeft.count() / 1000000),
                          static_cast<suseconds_t>(nLeft.count() % 1000000)};
            if (::select(m_nFd + 1, &sRead, nullptr, nullptr, &sWait) <= 0)
                continue;
            if (::read(m_nFd, &sFrame, sizeof sFrame) != static_cast<ssize_t>(sizeof sFrame))
                return false;
            if (sFrame.can_id == nCanId)
                return true;
        }
    }

private:
    int m_nFd = -1;
};

inline can_frame Frame(canid_t nCanId, const std::vector<uint8_t>& anData) {
    can_frame sFrame{};
    sFrame.can_id = nCanId;
    sFrame.can_dlc = static_cast<uint8_t>(anData.size());
    if (!anData.empty())
        std::memcpy(sFrame.data, anData.data(), anData.size());
    return sFrame;
}

class CBridgeMainLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        KED_VCAN_START_OR_SKIP(m_oVcan);
        ASSERT_TRUE(m_oVcan.UseInThisProcess());
    }

    void StartPeer(uint16_t nPort = 5001) {
        m_poPeer = kedtest::StartPeerOnOwnAddress(nPort);
        ASSERT_TRUE(m_poPeer);
        m_poPeer->SetHandler(&CScriptedPeer::AnswerEverything);
    }
    void StartBridge(std::vector<std::string> asArguments, const SChildStdio& sStdio = {},
                     const std::vector<std::string>& asEnvironment = {}) {
        std::vector<std::string> asEnv = m_oVcan.Environment();
        asEnv.insert(asEnv.end(), asEnvironment.begin(), asEnvironment.end());
        ASSERT_TRUE(m_oBridge.Start(KED_BRIDGE, asArguments, asEnv, sStdio));
    }
    void StartConnected(std::vector<std::string> asExtra = {}) {
        StartPeer();
        std::vector<std::string> asArguments = {kInterface, "-i", m_poPeer->Address()};
        asArguments.insert(asArguments.end(), asExtra.begin(), asExtra.end());
        StartBridge(asArguments);
        ASSERT_TRUE(m_oBridge.WaitForStdout(kEstablished, kWaitMs)) << m_oBridge.Stdout() << m_oBridge.Stderr();
    }
    // Asks for the counters with SIGUSR1 until the bridge prints sLine (the frames it counts may
    // still be on their way when it is first asked).
    bool WaitForCounters(const std::string& sLine) {
        const auto oDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < oDeadline) {
            if (!m_oBridge.Signal(SIGUSR1))
                return false;
            if (m_oBridge.WaitForStdout(sLine, 1000))
                return true;
        }
        return false;
    }
    bool WaitForWrite(const std::string& sHexData) {
        const Bytes aoExpected = HexBytes(sHexData);
        return m_poPeer->WaitFor(
            [&](const std::vector<Bytes>& aoReceived) {
                for (const Bytes& t : aoReceived)
                    if (kedtest::TelegramCode(t) == 0x0203 && kedtest::TelegramData(t) == aoExpected)
                        return true;
                return false;
            },
            kWaitMs);
    }

    CVirtualCanHub m_oVcan{{kInterface}};
    std::unique_ptr<CScriptedPeer> m_poPeer;
    CBridgeProcess m_oBridge;
};

}  // namespace kedbridgetest
