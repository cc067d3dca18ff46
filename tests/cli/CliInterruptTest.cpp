// The interrupt watcher's rule for a repeated SIGINT, in a child process of its own: the watcher
// ends the process it lives in.
#include "cli/CliInterrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "cli/CliStatus.h"
#include "tests/support/CaseName.h"

namespace {

struct SRepeatCase {
    const char* m_sName;
    int m_nGapMs;  // between the first SIGINT, once taken, and the second
    int m_nStatus;
};

// The grace is long enough that only the second SIGINT can end the process before it exits 0.
const SRepeatCase kRepeatCases[] = {
    {"SameSenderAtOnce", 0, 0},
    {"SameSenderSoonAfter", 20, 0},
    {"SameSenderLater", 800, kedcli::kExitInterrupted},
};

class CInterruptRepeatTest : public ::testing::TestWithParam<SRepeatCase> {};

[[noreturn]] void SignalTwiceAndExit(const int nGapMs) {
    kedcli::SetInterruptGraceMs(10000);
    kedcli::CInterruptWatch oWatch;
    if (!oWatch.IsWatching()) {
        std::_Exit(2);
    }
    static_cast<void>(::kill(::getpid(), SIGINT));
    while (!kedcli::Interrupted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(nGapMs));
    static_cast<void>(::kill(::getpid(), SIGINT));
    // Time for the watcher to act on the second one, well within the grace.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::_Exit(0);
}

TEST_P(CInterruptRepeatTest, OnlyASecondRequestEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(SignalTwiceAndExit(GetParam().m_nGapMs), ::testing::ExitedWithCode(GetParam().m_nStatus), "");
}

INSTANTIATE_TEST_SUITE_P(Gaps, CInterruptRepeatTest, ::testing::ValuesIn(kRepeatCases), kedtest::SCaseName());

}  // namespace
