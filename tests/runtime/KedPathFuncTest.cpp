#include "runtime/KedPathFunc.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SSplitCase {
    const char* m_sName;
    const char* m_sPath;
    const char* m_sDrive;
    const char* m_sDir;
    const char* m_sBase;
    const char* m_sExt;
};

// Joined in order, the four parts of a row give the path back. The drive is filled for paths that
// start with two backslashes and runs through the next separator of either kind; a letter such as
// C: stays in the directory. The extension starts at the last dot of the name, so libx.so.1 gives
// libx.so and .1, but the dot that opens .profile starts none.
const SSplitCase kSplitCases[] = {
    {"LibraryWithVersion", "/usr/lib/libx.so.1", "", "/usr/lib/", "libx.so", ".1"},
    {"NetworkShare", "\\\\srv\\share\\a.txt", "\\\\srv\\", "share\\", "a", ".txt"},
    {"NetworkPrefixEndsAtSlash", "\\\\srv/share", "\\\\srv/", "", "share", ""},
    {"NetworkServerOnly", "\\\\srv", "\\\\srv", "", "", ""},
    {"TwoBackslashesOnly", "\\\\", "\\\\", "", "", ""},
    {"TwoSlashesAreNoPrefix", "//srv/share/a.txt", "", "//srv/share/", "a", ".txt"},
    {"EndsWithSeparator", "/usr/lib/", "", "/usr/lib/", "", ""},
    {"EndsWithBackslash", "C:\\work\\", "", "C:\\work\\", "", ""},
    {"FileInRoot", "/file", "", "/", "file", ""},
    {"NoDot", "/bin/ls", "", "/bin/", "ls", ""},
    {"DotFile", ".profile", "", "", ".profile", ""},
    {"DotFileWithExtension", "/home/.bashrc.old", "", "/home/", ".bashrc", ".old"},
    {"DriveLetterIsPlain", "C:\\work\\a.txt", "", "C:\\work\\", "a", ".txt"},
    {"MixedSeparators", "/a\\b/c.d", "", "/a\\b/", "c", ".d"},
    {"DotInDirectoryOnly", "/a.b/c", "", "/a.b/", "c", ""},
    {"NameOnly", "a.txt", "", "", "a", ".txt"},
    {"TrailingDot", "a.", "", "", "a", "."},
    {"Empty", "", "", "", "", ""},
};

class CSplitPathTest : public ::testing::TestWithParam<SSplitCase> {};

TEST_P(CSplitPathTest, GivesTheFourParts) {
    const SSplitCase& sCase = GetParam();
    // Starting from x shows that an empty part is really written, since an untouched string would
    // differ from the expected empty text.
    std::string sDrive = "x", sDir = "x", sName = "x", sExt = "x";
    SplitPath(sCase.m_sPath, &sDrive, &sDir, &sName, &sExt);
    EXPECT_EQ(sCase.m_sDrive, sDrive);
    EXPECT_EQ(sCase.m_sDir, sDir);
    EXPECT_EQ(sCase.m_sBase, sName);
    EXPECT_EQ(sCase.m_sExt, sExt);
}

INSTANTIATE_TEST_SUITE_P(Paths, CSplitPathTest, ::testing::ValuesIn(kSplitCases), kedtest::SCaseName());

TEST(SplitPath, OutputsNotWantedMayBeNullAndANullPathIsEmpty) {
    std::string sExt = "x";
    SplitPath("/tmp/a.b", nullptr, nullptr, nullptr, &sExt);
    EXPECT_EQ(".b", sExt);

    std::string sDir = "x";
    SplitPath(nullptr, nullptr, &sDir, nullptr, nullptr);
    EXPECT_EQ("", sDir);
}

TEST(SplitPath, SeparatorsAreSlashAndBackslash) {
    EXPECT_TRUE(IsSeparator('/'));
    EXPECT_TRUE(IsSeparator('\\'));
    EXPECT_FALSE(IsSeparator(':'));
    EXPECT_FALSE(IsSeparator('\0'));
}

TEST(GetFileName, IsNameAndExtension) {
    EXPECT_EQ("x.tar.gz", GetFileName("/tmp/x.tar.gz"));
    EXPECT_EQ("", GetFileName("/tmp/"));
    EXPECT_EQ("a.txt", GetFileName("\\\\srv\\share\\a.txt"));
}

TEST(GetPathName, IsDriveAndDirectory) {
    EXPECT_EQ("/tmp/", GetPathName("/tmp/x.tar.gz"));
    EXPECT_EQ("\\\\srv\\share\\", GetPathName("\\\\srv\\share\\a.txt"));
    EXPECT_EQ("", GetPathName("x"));
}

struct SAbsoluteCase {
    const char* m_sName;
    const char* m_sPath;
    const char* m_sBase;  // null: no base
    const char* m_sExpected;
};

// Leading ./ and ../ steps are used up first, and a ../ takes one directory off the base; the rest
// follows after a single slash. With base /opt, ../../x loses opt at the first step, finds nothing
// at the second and gives /x. A .. without a separator, or one further inside as in a/../b, is
// kept as text. Backslashes in a base come out as slashes.
const SAbsoluteCase kAbsoluteCases[] = {
    {"UpOneFromBin", "../lib/x.so", "/opt/app/bin", "/opt/app/lib/x.so"},
    {"DotSlashWindowsBase", "./a.txt", "C:\\data", "C:/data/a.txt"},
    {"NoBase", "a", nullptr, "/a"},
    {"EmptyBase", "a", "", "/a"},
    {"AboveTheTopLeavesBaseEmpty", "../../x", "/opt", "/x"},
    {"FarAboveTheTop", "../../../x", "/a", "/x"},
    {"DotFileIsNoStep", ".profile", "/home", "/home/.profile"},
    {"AbsolutePathGoesBelowBase", "/etc/passwd", "/srv", "/srv/etc/passwd"},
    {"BaseWithTrailingSlash", "x", "/opt/", "/opt/x"},
    {"BackslashSteps", "..\\..\\x.txt", "/a/b/c", "/a/x.txt"},
    {"MixedSteps", "./.././x", "/a/b", "/a/x"},
    {"StepsOnlyAtTheFront", "a/../b", "/opt", "/opt/a/../b"},
    {"DotDotWithoutSeparatorStays", "..", "/opt", "/opt/.."},
    {"NetworkBase", "a.txt", "\\\\srv\\share", "//srv/share/a.txt"},
    {"NetworkBaseUpOne", "../a.txt", "\\\\srv\\share\\dir", "//srv/share/a.txt"},
    {"EmptyPath", "", "/opt", "/opt/"},
};

class CMakePathAbsoluteTest : public ::testing::TestWithParam<SAbsoluteCase> {};

TEST_P(CMakePathAbsoluteTest, ResolvesAgainstBase) {
    const SAbsoluteCase& sCase = GetParam();
    EXPECT_EQ(sCase.m_sExpected, MakePathAbsolute(sCase.m_sPath, sCase.m_sBase));
}

INSTANTIATE_TEST_SUITE_P(Paths, CMakePathAbsoluteTest, ::testing::ValuesIn(kAbsoluteCases), kedtest::SCaseName());

}  // namespace
