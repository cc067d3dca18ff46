/*
 * Checks what CKedFile::GetStatus reads from the file system into a CKedFileStatus, and what a
 * status holds before that. The fixture writes a fresh 123-byte file for each of its tests, which
 * then set times and mode through system calls and compare the fields with them. A status object
 * may be filled repeatedly, and a failed call must leave its earlier contents alone.
 */
#include "runtime/KedFileStatus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "runtime/KedFile.h"
#include "tests/support/TempDir.h"

namespace {

// 28 June 2013 14:05:09 UTC and 1 January 2001 00:00:00 UTC as POSIX seconds.
constexpr time_t kJune2013 = 1372428309;
constexpr time_t kJanuary2001 = 978307200;

class CKedFileStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_oDir.Path().empty());
        m_sFile = m_oDir.Write("status.bin", std::string(123, 'x'));
    }
    kedtest::CTempDir m_oDir;
    std::string m_sFile;
};

TEST(KedFileStatus, NewStatusIsEmpty) {
    const CKedFileStatus oStatus;
    EXPECT_EQ(0, oStatus.m_oChangeTime.GetHighResolutionLocaltime());
    EXPECT_FALSE(oStatus.m_oChangeTime.IsTimeValid());
    EXPECT_FALSE(oStatus.m_oModifyTime.IsTimeValid());
    EXPECT_FALSE(oStatus.m_oAccessTime.IsTimeValid());
    EXPECT_EQ("", oStatus.m_strName);
    EXPECT_EQ(0u, oStatus.m_nFileSize);
    EXPECT_EQ(0u, oStatus.m_nMode);
}

TEST_F(CKedFileStatusTest, SizeTimesAndLowModeBits) {
    // Two dates far apart, so access and modification times exchanged by mistake would show. The
    // chmod comes afterwards and touches neither of them, only the change time.
    const struct timeval asTimes[2] = {{kJanuary2001, 0}, {kJune2013, 0}};  // access, modification
    ASSERT_EQ(0, ::utimes(m_sFile.c_str(), asTimes));
    ASSERT_EQ(0, ::chmod(m_sFile.c_str(), 0640));
    const time_t nBefore = ::time(nullptr);

    CKedFileStatus oStatus;
    ASSERT_TRUE(CKedFile::GetStatus(m_sFile.c_str(), oStatus));
    EXPECT_EQ(123u, oStatus.m_nFileSize);
    EXPECT_EQ(0xA0u, oStatus.m_nMode);  // 0640 = 0x1A0: the owner's read bit is cut off
    EXPECT_EQ("28.06.2013 14:05:09.000", oStatus.m_oModifyTime.Time2Str(eFormatDateTimeMs));
    EXPECT_TRUE(oStatus.m_oModifyTime.IsTimeValid());
    EXPECT_EQ("01.01.2001 00:00:00.000", oStatus.m_oAccessTime.Time2Str(eFormatDateTimeMs));
    // The status changed just now (chmod): within a minute of the clock, whichever clock is coarser.
    const long long nChangeSeconds =
        oStatus.m_oChangeTime.GetLocaltime() / 1000 - CKedUTCTime::kTicksAt1970 / 100000000;
    // Both terms above are reduced to whole seconds before the subtraction, which moves the result
    // to the 1970 epoch that time() counts from.
    EXPECT_LE(std::llabs(nChangeSeconds - static_cast<long long>(nBefore)), 60);
    // GetStatus leaves the name empty even on success; a caller that needs the path must keep it
    // itself.
    EXPECT_EQ("", oStatus.m_strName);

    ASSERT_EQ(0, ::chmod(m_sFile.c_str(), 0755));
    ASSERT_TRUE(CKedFile::GetStatus(m_sFile.c_str(), oStatus));
    // Only the low eight bits remain: 0x1ED & 0xFF = 0xED. The same object is filled a second
    // time, so the new mode must replace the old one.
    EXPECT_EQ(0xEDu, oStatus.m_nMode);  // 0755 = 0x1ED
}

// 123 is the size of the target. The link itself would report the length of the path stored in it.
TEST_F(CKedFileStatusTest, FollowsSymbolicLinks) {
    const std::string sLink = m_oDir.File("link");
    ASSERT_EQ(0, ::symlink(m_sFile.c_str(), sLink.c_str()));
    CKedFileStatus oStatus;
    ASSERT_TRUE(CKedFile::GetStatus(sLink.c_str(), oStatus));
    EXPECT_EQ(123u, oStatus.m_nFileSize);
}

TEST_F(CKedFileStatusTest, MissingFileLeavesStatusUnchanged) {
    CKedFileStatus oStatus;
    // Values that no call here would produce, so any write to the status during a failed call
    // becomes visible. Both a missing file and a null path must fail this way.
    oStatus.m_nFileSize = 42;
    oStatus.m_nMode = 7;
    EXPECT_FALSE(CKedFile::GetStatus(m_oDir.File("missing").c_str(), oStatus));
    EXPECT_FALSE(CKedFile::GetStatus(nullptr, oStatus));
    EXPECT_EQ(42u, oStatus.m_nFileSize);
    EXPECT_EQ(7u, oStatus.m_nMode);
    EXPECT_FALSE(oStatus.m_oModifyTime.IsTimeValid());
}

}  // namespace
