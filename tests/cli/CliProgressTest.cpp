// The progress display in both of its modes: plain lines at 5 % steps for pipes and logs, one
// redrawn line on a terminal. The clock is the test's, so every line is known in advance.
#include "cli/CliProgress.h"
#include "tests/fakes/MemoryStream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kedcli::CProgress;

class CProgressTest : public ::testing::Test {
protected:
    CProgress::Clock Clock() {
        return [this] { return m_dNow; };
    }

    kedtest::CMemoryStream m_oOut;
    double m_dNow = 100.0;
};

TEST_F(CProgressTest, PlainModePrintsOneLineAtEachFivePercentStepReached) {
    CProgress oProgress(m_oOut.File(), false, true, Clock());
    oProgress.Start("writing", 1000);
    for (const uint64_t n : {10u, 40u, 49u, 50u, 51u, 120u, 140u, 990u})
        oProgress.Update(n);
    oProgress.Finish();
    EXPECT_EQ("writing 1000 bytes\n5%\n10%\n95%\n100%\n", m_oOut.Text());
}

TEST_F(CProgressTest, PlainModeJumpPrintsOnlyTheStepReached) {
    CProgress oProgress(m_oOut.File(), false, true, Clock());
    oProgress.Start("sending", 1000);
    oProgress.Update(270);
    oProgress.Update(1000);
    oProgress.Finish();
    EXPECT_EQ("sending 1000 bytes\n25%\n100%\n", m_oOut.Text());
}

TEST_F(CProgressTest, PlainModeStoppedEarlyClaimsNoHundredPercent) {
    CProgress oProgress(m_oOut.File(), false, true, Clock());
    oProgress.Start("reading", 200);
    oProgress.Update(100);
    oProgress.Stop();
    oProgress.Finish();
    EXPECT_EQ("reading 200 bytes\n50%\n", m_oOut.Text());
}

TEST_F(CProgressTest, PlainModeOfNothingIsDoneAtOnce) {
    CProgress oProgress(m_oOut.File(), false, true, Clock());
    oProgress.Start("verifying", 0);
    oProgress.Finish();
    EXPECT_EQ("verifying 0 bytes\n100%\n", m_oOut.Text());
}

TEST_F(CProgressTest, TerminalModeRedrawsOneLineAtMostTenTimesASecond) {
    CProgress oProgress(m_oOut.File(), true, true, Clock());
    oProgress.Start("writing", 1000);
    oProgress.Update(500);  // the first update draws at once
    m_dNow += 0.05;
    oProgress.Update(600);  // too soon
    m_dNow += 0.15;
    oProgress.Update(700);  // 700 bytes in 0.2 s: 3500 B/s
    m_dNow += 0.05;
    oProgress.Finish();  // 1000 bytes in 0.25 s: 4000 B/s
    EXPECT_EQ(
        "\rwriting [############------------]  50%  500/1000 bytes"
        "\rwriting [################--------]  70%  700/1000 bytes  3.4 KiB/s"
        "\rwriting [########################] 100%  1000/1000 bytes  3.9 KiB/s\n",
        m_oOut.Text());
}

TEST_F(CProgressTest, TerminalModeBlanksWhatALongerLineLeft) {
    CProgress oProgress(m_oOut.File(), true, true, Clock());
    oProgress.Start("w", 100000);
    m_dNow += 1;
    oProgress.Update(99999);  // 97.7 KiB/s
    m_dNow += 99;
    oProgress.Finish();  // 1000 B/s: one character shorter in all
    EXPECT_EQ(
        "\rw [#######################-]  99%  99999/100000 bytes  97.7 KiB/s"
        "\rw [########################] 100%  100000/100000 bytes  1000 B/s \n",
        m_oOut.Text());
}

TEST_F(CProgressTest, TerminalModeStoppedEndsTheLineAsItStands) {
    CProgress oProgress(m_oOut.File(), true, true, Clock());
    oProgress.Start("reading", 10);
    oProgress.Update(5);
    oProgress.Stop();
    EXPECT_EQ("\rreading [############------------]  50%  5/10 bytes\n", m_oOut.Text());
}

TEST_F(CProgressTest, DisabledPrintsNothing) {
    for (const bool bTerminal : {false, true}) {
        CProgress oProgress(m_oOut.File(), bTerminal, false, Clock());
        oProgress.Start("writing", 10);
        oProgress.Update(5);
        oProgress.Finish();
    }
    EXPECT_EQ("", m_oOut.Text());
}

struct SRateCase {
    const char* m_sName;
    double m_dBytesPerSecond;
    const char* m_sText;
};

class CRateTextTest : public ::testing::TestWithParam<SRateCase> {};

TEST_P(CRateTextTest, PicksTheUnit) {
    EXPECT_EQ(GetParam().m_sText, CProgress::RateText(GetParam().m_dBytesPerSecond));
}

INSTANTIATE_TEST_SUITE_P(Rates, CRateTextTest,
                         ::testing::Values(SRateCase{"Bytes", 512, "512 B/s"},
                                           SRateCase{"Kibibytes", 1536, "1.5 KiB/s"},
                                           SRateCase{"Mebibytes", 3 * 1024 * 1024, "3.0 MiB/s"}),
                         [](const auto& oInfo) { return std::string(oInfo.param.m_sName); });

}  // namespace
