// A thousand open/close cycles of a CAN device through the C interface, each as the bridge runs
// one (open, settings, callback, keep-alive, a frame each way, close), against a scripted gateway
// on loopback. Afterwards the process holds as many descriptors and threads as before; in the
// ASan build LeakSanitizer checks at exit that no memory was lost on the way.
#include <dirent.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/KedLinkDllCan.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/WaitUntil.h"

namespace {

using kedtest::Bytes;

constexpr int kCycles = 1000;
constexpr int kTimeoutMs = 5000;

std::atomic<int> g_nFramesReceived{0};

void OnFrame(unsigned int, const char*, int, int, int, int, int) { ++g_nFramesReceived; }

// Entries of a /proc/self directory (without . and ..).
std::size_t CountEntries(const char* sDirectory) {
    DIR* const pDir = ::opendir(sDirectory);
    if (pDir == nullptr) {
        return 0;
    }
    std::size_t n = 0;
    while (const dirent* const pEntry = ::readdir(pDir)) {
        n += pEntry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(pDir);
    return n;
}

// Answers the connection protocol and every request, and sends each written frame back as an
// indication of the bus.
std::vector<Bytes> GatewayWithEcho(const Bytes& aoTelegram) {
    if (kedtest::TelegramCode(aoTelegram) == 0x0203) {
        return {kedtest::MakeTelegram(0x0203, 0, kedtest::TelegramData(aoTelegram))};
    }
    return kedtest::CScriptedPeer::AnswerEverything(aoTelegram);
}

// One cycle as the bridge runs it; false at the first call that fails.
bool OpenUseAndClose(const std::string& sAddress) {
    int nHandle = -1;
    if (CANOpenDevice(&nHandle, 0, 1, 0, sAddress.c_str(), kTimeoutMs) != 0) {
        return false;
    }
    const int nBefore = g_nFramesReceived.load();
    const char acData[2] = {0x11, 0x22};
    int nSeconds = 0;
    int nMicroseconds = 0;
    const bool bUsed = CANSetGlobals(nHandle, 500000, 0, 1, 0, 1) == 0 && CANSetCallbackEx(nHandle, OnFrame) == 0 &&
                       CANStartAlive(nHandle, 5) == 0 &&
                       CANWriteEx(nHandle, 0x123, acData, 2, 0, &nSeconds, &nMicroseconds) == 0 &&
                       kedtest::WaitUntil([&] { return g_nFramesReceived.load() > nBefore; }, kTimeoutMs);
    return CANCloseDevice(nHandle) == 0 && bUsed;
}

TEST(CApiLeakTest, ThousandOpenCloseCyclesLeaveDescriptorsAndThreadsAsTheyWere) {
    const std::unique_ptr<kedtest::CScriptedPeer> poPeer = kedtest::StartPeerOnOwnAddress(5001);
    ASSERT_TRUE(poPeer);
    poPeer->SetHandler(GatewayWithEcho);
    const std::string sAddress = poPeer->Address();
    // One cycle first: whatever the library sets up once per process is not a leak.
    ASSERT_TRUE(OpenUseAndClose(sAddress));
    ASSERT_TRUE(poPeer->WaitForClientClosed(kTimeoutMs));
    const std::size_t nDescriptors = CountEntries("/proc/self/fd");
    const std::size_t nThreads = CountEntries("/proc/self/task");

    for (int i = 0; i < kCycles; ++i) {
        ASSERT_TRUE(OpenUseAndClose(sAddress)) << "cycle " << i;
    }

    // The peer closes its side of the last connection when it sees the close.
    EXPECT_TRUE(poPeer->WaitForClientClosed(kTimeoutMs));
    EXPECT_TRUE(kedtest::WaitUntil([&] { return CountEntries("/proc/self/fd") <= nDescriptors; }, kTimeoutMs))
        << CountEntries("/proc/self/fd") << " descriptors, " << nDescriptors << " before";
    EXPECT_EQ(nThreads, CountEntries("/proc/self/task"));
    EXPECT_EQ(static_cast<std::size_t>(kCycles + 1), poPeer->AcceptedCount());
}

}  // namespace
