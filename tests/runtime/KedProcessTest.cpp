#include "runtime/KedProcess.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/CaseName.h"
#include "tests/support/TempDir.h"

namespace {

// Resolves symbolic links, because getcwd reports the physical path and a temporary directory
// reached through a link would compare unequal. A path that cannot be resolved gives an empty
// string.
std::string RealPath(const std::string& sPath) {
    char acBuffer[PATH_MAX];
    return ::realpath(sPath.c_str(), acBuffer) != nullptr ? std::string(acBuffer) : std::string();
}

// Restores the working directory of the test process when a test has changed it.
class CWorkDirGuard {
public:
    CWorkDirGuard() {
        char acBuffer[PATH_MAX];
        if (::getcwd(acBuffer, sizeof(acBuffer)) != nullptr) {
            m_sDir = acBuffer;
        }
    }
    ~CWorkDirGuard() {
        if (!m_sDir.empty()) {
            (void)::chdir(m_sDir.c_str());
        }
    }
    CWorkDirGuard(const CWorkDirGuard&) = delete;
    CWorkDirGuard& operator=(const CWorkDirGuard&) = delete;

private:
    std::string m_sDir;
};

// Waits for the child and returns its exit status; -1 when it did not exit normally.
int ExitStatusOf(const int nPid) {
    int nStatus = 0;
    pid_t nWaited;
    // A signal can interrupt the wait before the child ends; EINTR then means try again.
    do {
        nWaited = ::waitpid(nPid, &nStatus, 0);
    } while (nWaited < 0 && errno == EINTR);
    if (nWaited != nPid || !WIFEXITED(nStatus)) {
        return -1;
    }
    return WEXITSTATUS(nStatus);
}

// True when nPid is no child of ours any more: nothing left to reap, so no zombie.
bool IsReaped(const int nPid) {
    errno = 0;
    // WNOHANG makes a child that still runs return 0 at once instead of blocking. The probe is not
    // passive: an ended child not yet waited for would be reaped here and give false.
    return ::waitpid(nPid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(KedProcess, KnowsItsOwnIdAndTakesItAgainAfterFork) {
    CKedProcess oProcess;
    EXPECT_EQ(static_cast<int>(::getpid()), oProcess.GetPid());

    const pid_t nChild = ::fork();
    ASSERT_GE(nChild, 0);
    if (nChild == 0) {
        const int nBefore = oProcess.GetPid();
        oProcess.Refresh();
        // _exit keeps the child from running the parent's exit handlers and flushing its copied
        // output buffers a second time; the verdict travels back as status 0 or 1.
        _exit(nBefore != oProcess.GetPid() && oProcess.GetPid() == static_cast<int>(::getpid()) ? 0 : 1);
    }
    EXPECT_EQ(0, ExitStatusOf(static_cast<int>(nChild)));
}

struct SSpawnCase {
    const char* m_sName;
    const char* m_sFile;
    const char* m_sScript;  // argument of "-c"; null: the program gets only its name
    int m_nExitStatus;
};

const SSpawnCase kSpawnCases[] = {
    {"FoundOnPath", "sh", "exit 7", 7},
    {"ByPath", "/bin/sh", "exit 0", 0},
    {"MissingProgramEndsWith255", "/nonexistent/kedlink-no-such-program", nullptr, 255},
    {"MissingOnPathEndsWith255", "kedlink-no-such-program", nullptr, 255},
};

class CSpawnTest : public ::testing::TestWithParam<SSpawnCase> {};

TEST_P(CSpawnTest, ChildExitsWithItsStatusAndIsReaped) {
    const SSpawnCase& sCase = GetParam();
    std::string sName = sCase.m_sFile;
    std::string sDashC = "-c";
    std::string sScript = sCase.m_sScript != nullptr ? sCase.m_sScript : "";
    // The argument list takes writable strings, hence the local copies. Without a script the
    // second entry is null and already ends the list, so the script entry behind it does not
    // count.
    char* apArgs[] = {sName.data(), sCase.m_sScript != nullptr ? sDashC.data() : nullptr, sScript.data(), nullptr};

    const int nPid = CKedProcess::Spawn(sCase.m_sFile, apArgs);
    // A missing program still yields a positive id here; the failure shows up later as the child's
    // status 255.
    ASSERT_GT(nPid, 0);
    EXPECT_EQ(sCase.m_nExitStatus, ExitStatusOf(nPid));
    EXPECT_TRUE(IsReaped(nPid));
}

INSTANTIATE_TEST_SUITE_P(Programs, CSpawnTest, ::testing::ValuesIn(kSpawnCases), kedtest::SCaseName());

TEST(KedProcess, SpawnRunsTheProgramWithItsArguments) {
    kedtest::CTempDir oDir;
    ASSERT_FALSE(oDir.Path().empty());
    const std::string sOut = oDir.File("out");
    std::string sName = "sh", sDashC = "-c", sScript = "printf '%s|%s' \"$0\" \"$1\" > \"$2\"";
    std::string sArg0 = "first", sArg1 = "second", sArg2 = sOut;
    // sh -c hands the words after the script to it as $0, $1 and $2, so first and second get
    // printed and the third names the output file.
    char* apArgs[] = {sName.data(), sDashC.data(), sScript.data(), sArg0.data(), sArg1.data(), sArg2.data(), nullptr};

    const int nPid = CKedProcess::Spawn("sh", apArgs);
    ASSERT_GT(nPid, 0);
    EXPECT_EQ(0, ExitStatusOf(nPid));
    EXPECT_EQ("first|second", kedtest::CTempDir::Read(sOut));
}

TEST(KedProcess, SpawnWithoutProgramOrArgumentsStartsNothing) {
    char* apArgs[] = {nullptr};
    EXPECT_EQ(-1, CKedProcess::Spawn(nullptr, apArgs));
    EXPECT_EQ(-1, CKedProcess::Spawn("sh", nullptr));
}

TEST(KedProcess, WorkDirEndsWithSlash) {
    kedtest::CTempDir oDir;
    ASSERT_FALSE(oDir.Path().empty());
    // Declared after oDir and so destroyed before it: the process has left the directory by the
    // time oDir goes away.
    CWorkDirGuard oGuard;
    ASSERT_EQ(0, ::chdir(oDir.Path().c_str()));
    EXPECT_EQ(RealPath(oDir.Path()) + "/", CKedProcess::GetCurrentWorkDir());
    ASSERT_EQ(0, ::chdir("/"));
    EXPECT_EQ("/", CKedProcess::GetCurrentWorkDir());
}

TEST(KedProcess, WorkDirThatIsGoneIsDot) {
    kedtest::CTempDir oDir;
    ASSERT_FALSE(oDir.Path().empty());
    const std::string sGone = oDir.File("gone");
    ASSERT_EQ(0, ::mkdir(sGone.c_str(), 0700));
    CWorkDirGuard oGuard;
    ASSERT_EQ(0, ::chdir(sGone.c_str()));
    // On Linux getcwd fails once the current directory has been removed, which forces the ./
    // result.
    ASSERT_EQ(0, ::rmdir(sGone.c_str()));
    EXPECT_EQ("./", CKedProcess::GetCurrentWorkDir());
}

TEST(KedProcess, WorkDirLongerThanTheBufferIsDot) {
    kedtest::CTempDir oDir;
    ASSERT_FALSE(oDir.Path().empty());
    CWorkDirGuard oGuard;
    ASSERT_EQ(0, ::chdir(oDir.Path().c_str()));
    const std::string sLevel(100, 'd');
    std::string sDeep = RealPath(oDir.Path());
    // A level adds 101 characters, so a start of 20 grows to 121, 222, 323 and 424, where the loop
    // stops.
    while (sDeep.size() < 350) {
        ASSERT_EQ(0, ::mkdir(sLevel.c_str(), 0700));
        ASSERT_EQ(0, ::chdir(sLevel.c_str()));
        sDeep += "/" + sLevel;
    }
    EXPECT_EQ("./", CKedProcess::GetCurrentWorkDir());
}

TEST(KedProcess, ProgDirIsTheTestProgramsDirectory) {
    EXPECT_EQ(RealPath(KED_TEST_BINARY_DIR) + "/", CKedProcess::GetCurrentProgDir());
}

}  // namespace
