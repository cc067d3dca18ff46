// The progress display in both of its modes: plain lines at 5 % steps for pipes and logs, one
// redrawn line on a terminal that fits its width. The clock and the width are the test's, so every
// line is known in advance.
#include "cli/CliProgress.h"
#include "tests/support/CaseName.h"
#include "tests/support/MemoryStream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kedcli::CProgress;

class CProgressTest : public ::testing::Test {
protected:
    CProgress::Clock Clock() {
        return [this] { return m_dNow; };
    }
    CProgress::Width Width() {
        return [this] { return m_nColumns; };
    }
    static std::string Bar(const std::size_t nFilled, const std::size_t nEmpty) {
        return "[" + std::string(nFilled, '#') + std::string(nEmpty, '-') + "]";
    }

    kedtest::CMemoryStream m_oOut;
    double m_dNow = 100.0;
    unsigned int m_nColumns = 80;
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
    CProgress oProgress(m_oOut.File(), true, true, Clock(), Width());
    oProgress.Start("writing", 1000);
    oProgress.Update(500);  // the first update draws at once; nothing is known of the time left
    m_dNow += 0.05;
    oProgress.Update(600);  // too soon
    m_dNow += 0.15;
    oProgress.Update(700);  // 700 bytes in 0.2 s: 3500 B/s, 300 bytes left take 0.09 s
    m_dNow += 0.05;
    oProgress.Finish();  // 1000 bytes in 0.25 s: 4000 B/s
    // Each line 79 characters: the bar takes what the parts leave of 80 columns.
    EXPECT_EQ("\rwriting " + Bar(13, 13) + "  50%  500/1000 bytes  0:00 elapsed, ? left" +  //
                  "\rwriting " + Bar(8, 4) + "  70%  700/1000 bytes  3.4 KiB/s  0:00 elapsed, 0:01 left" +
                  "\rwriting " + Bar(11, 0) + " 100%  1000/1000 bytes  3.9 KiB/s  0:00 elapsed, 0:00 left\n",
              m_oOut.Text());
}

TEST_F(CProgressTest, TerminalModeBlanksWhatALongerLineLeft) {
    m_nColumns = 200;  // the bar at its widest: the line's length follows its parts
    CProgress oProgress(m_oOut.File(), true, true, Clock(), Width());
    oProgress.Start("w", 100000);
    m_dNow += 1;
    oProgress.Update(99999);  // 97.7 KiB/s
    m_dNow += 99;
    oProgress.Finish();  // 1000 B/s: one character shorter in all
    EXPECT_EQ("\rw " + Bar(49, 1) + "  99%  99999/100000 bytes  97.7 KiB/s  0:01 elapsed, 0:01 left" + "\rw " +
                  Bar(50, 0) + " 100%  100000/100000 bytes  1000 B/s  1:40 elapsed, 0:00 left \n",
              m_oOut.Text());
}

TEST_F(CProgressTest, TerminalModeFollowsAResize) {
    m_nColumns = 120;
    CProgress oProgress(m_oOut.File(), true, true, Clock(), Width());
    oProgress.Start("reading", 1000);
    m_dNow += 2;
    oProgress.Update(500);
    m_nColumns = 40;
    m_dNow += 2;
    oProgress.Update(750);
    // 39 characters: the blanks over the longer line would stop at the new width.
    EXPECT_EQ("\rreading " + Bar(25, 25) + "  50%  500/1000 bytes  250 B/s  0:02 elapsed, 0:02 left" + "\rreading " +
                  Bar(6, 2) + "  75% 0:04, 0:02 left",
              m_oOut.Text());
}

TEST_F(CProgressTest, TerminalModeStoppedEndsTheLineAsItStands) {
    CProgress oProgress(m_oOut.File(), true, true, Clock(), Width());
    oProgress.Start("reading", 10);
    oProgress.Update(5);
    oProgress.Stop();
    EXPECT_EQ("\rreading " + Bar(15, 15) + "  50%  5/10 bytes  0:00 elapsed, ? left\n", m_oOut.Text());
}

TEST_F(CProgressTest, CountsOtherUnitsWithoutARate) {
    CProgress oProgress(m_oOut.File(), false, true, Clock(), Width());
    oProgress.Start("erasing", 1, "chip");
    oProgress.Finish();
    EXPECT_EQ("erasing 1 chip\n100%\n", m_oOut.Text());
    EXPECT_EQ("erasing " + Bar(25, 0) + " 100%  18/18 blocks  0:03 elapsed, 0:00 left",
              CProgress::BarText("erasing", 18, 18, 3.0, 80, "blocks"));
}

// One state at several widths: 35000 of 70000 bytes after 2 s (17.1 KiB/s, 2 s left). Every line
// stays within the width less one column; the parts go least needed first.
struct SWidthCase {
    const char* m_sName;
    unsigned int m_nColumns;
    std::string m_sLine;
};

class CBarWidthTest : public ::testing::TestWithParam<SWidthCase> {};

TEST_P(CBarWidthTest, FitsTheTerminal) {
    const SWidthCase& sCase = GetParam();
    const std::string sLine = CProgress::BarText("verifying", 35000, 70000, 2.0, sCase.m_nColumns);
    EXPECT_EQ(sCase.m_sLine, sLine);
    EXPECT_LE(sLine.size(), sCase.m_nColumns - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, CBarWidthTest,
    ::testing::Values(SWidthCase{"Wide", 120,
                                 "verifying [" + std::string(23, '#') + std::string(23, '-') +
                                     "]  50%  35000/70000 bytes  17.1 KiB/s  0:02 elapsed, 0:02 left"},
                      SWidthCase{"WithoutAmountAndRate", 60,
                                 "verifying [" + std::string(8, '#') + std::string(9, '-') +
                                     "]  50%  0:02 elapsed, 0:02 left"},
                      SWidthCase{"ShortTimes", 40, "verifying [###---]  50% 0:02, 0:02 left"},
                      SWidthCase{"CutAtTheWidth", 20, "verifying  50% 0:02"}),
    kedtest::SCaseName());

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

TEST(CTimeTextTest, MinutesThenHours) {
    EXPECT_EQ("0:00", CProgress::TimeText(0.9));
    EXPECT_EQ("1:40", CProgress::TimeText(100));
    EXPECT_EQ("1:00:05", CProgress::TimeText(3605));
}

INSTANTIATE_TEST_SUITE_P(Rates, CRateTextTest,
                         ::testing::Values(SRateCase{"Bytes", 512, "512 B/s"},
                                           SRateCase{"Kibibytes", 1536, "1.5 KiB/s"},
                                           SRateCase{"Mebibytes", 3 * 1024 * 1024, "3.0 MiB/s"}),
                         kedtest::SCaseName());

}  // namespace
