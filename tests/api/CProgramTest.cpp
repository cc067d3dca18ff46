// The shared library as a C program sees it: built against the build tree, built against an
// installed copy with pkg-config alone and with the CMake package, and its exported symbols.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/LoopbackPeer.h"
#include "tests/support/TempDir.h"

namespace {

using kedtest::Bytes;
using kedtest::HexBytes;

// Longest wait, in milliseconds, for a telegram to show up at the peer; a wait ends earlier as
// soon as the telegram is there.
constexpr int kTimeoutMs = 2000;

// Runs sCommand with /bin/sh, stderr joined to stdout; returns the exit status (-1 if it did not
// exit normally).
int RunShell(const std::string& sCommand, std::string& sOutput) {
    // Cleared first, because the read loop appends: a caller may pass the same string to several
    // commands and still see only the output of the last one.
    sOutput.clear();
    FILE* const poPipe = ::popen((sCommand + " 2>&1").c_str(), "r");
    if (poPipe == nullptr)
        return -1;
    char acBuffer[512];
    size_t nRead = 0;
    // The pipe is read to its end before pclose(), which waits for the child. Closing earlier
    // could kill a command that is still writing, and its exit status would then say nothing about
    // its result.
    while ((nRead = std::fread(acBuffer, 1, sizeof acBuffer, poPipe)) > 0)
        sOutput.append(acBuffer, nRead);
    const int nStatus = ::pclose(poPipe);
    // pclose() returns a wait status, not the exit code: a command that exits with 1 gives 256
    // here, and WEXITSTATUS turns that back into 1. A shell ended by a signal, or a failing
    // pclose() (-1), is no normal exit and gives -1, so comparing with 0 catches these cases too.
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// Single quotes keep the shell from splitting or expanding the text, so paths with spaces or a $
// pass unchanged. The text itself must not contain a single quote, which would end the quoting.
std::string Quote(const std::string& sText) { return "'" + sText + "'"; }

using kedtest::CTempDir;

class CProgramTest : public ::testing::Test {
protected:
    // A fatal failure in here makes GoogleTest skip the test body, so the tests may use m_poPeer
    // without testing it again. The handler is in place before a program is started, so no request
    // can arrive ahead of it.
    void SetUp() override {
        m_poPeer = kedtest::StartPeerOnOwnAddress(5001);
        ASSERT_TRUE(m_poPeer);
        m_poPeer->SetHandler(&kedtest::CScriptedPeer::AnswerEverything);
    }

    // Runs the C program against the peer and checks what the gateway saw.
    void RunAgainstPeer(const std::string& sEnvironment, const std::string& sProgram) {
        // The program runs to its end before anything is checked; its only argument is the peer's
        // address. sEnvironment goes in front of the command unquoted, because the shell must read
        // it as a VAR=value assignment; an empty string adds nothing.
        std::string sOutput;
        EXPECT_EQ(0, RunShell(sEnvironment + " " + Quote(sProgram) + " " + m_poPeer->Address(), sOutput)) << sOutput;
        // Searched for anywhere in the output, since the program may print other lines around it.
        EXPECT_NE(std::string::npos, sOutput.find("version Kedlink CAN DLL V1.11-2.12")) << sOutput;
        // The program's exit does not mean that the peer has already recorded its last telegrams,
        // hence a wait and not a plain look. The lists below are fetched only after 0x0202 has
        // arrived.
        ASSERT_TRUE(m_poPeer->WaitForCode(0x0202, kTimeoutMs));
        const std::vector<Bytes> aoSetConfig = m_poPeer->ReceivedWithCode(0x0205);
        // Fatal, because the next check reads element 0, which an empty list does not have.
        // Exactly one is demanded, so a request sent twice fails as well. The two blocks below
        // follow the same pattern.
        ASSERT_EQ(1u, aoSetConfig.size());
        EXPECT_EQ(HexBytes("00 01"), kedtest::TelegramData(aoSetConfig[0]));
        const std::vector<Bytes> aoGlobals = m_poPeer->ReceivedWithCode(0x0207);
        ASSERT_EQ(1u, aoGlobals.size());
        EXPECT_EQ(HexBytes("00 20 A1 07 00 01 00 00"), kedtest::TelegramData(aoGlobals[0]));
        const std::vector<Bytes> aoWrites = m_poPeer->ReceivedWithCode(0x0203);
        ASSERT_EQ(1u, aoWrites.size());
        EXPECT_EQ(HexBytes("23 01 00 00 01 11 22"), kedtest::TelegramData(aoWrites[0]));
    }

    // Installs the library's components (the runtime library and its development files) into a new
    // prefix.
    void Install(const CTempDir& oPrefix) {
        ASSERT_FALSE(oPrefix.Path().empty());
        for (const char* sComponent : {"runtime", "development"}) {
            std::string sOutput;
            ASSERT_EQ(0, RunShell(Quote(KED_CMAKE_COMMAND) + " --install " + Quote(KED_BINARY_DIR) + " --prefix " +
                                      Quote(oPrefix.Path()) + " --component " + sComponent,
                                  sOutput))
                << sOutput;
        }
    }

    std::unique_ptr<kedtest::CScriptedPeer> m_poPeer;
};

// Nothing is added to the environment, unlike in the two tests of the installed copy, which point
// the loader to their own library directory.
TEST_F(CProgramTest, BuildTreeProgramRunsAgainstThePeer) { RunAgainstPeer("", KED_C_CLIENT); }

TEST_F(CProgramTest, InstalledLibraryBuildsWithPkgConfigAlone) {
    const CTempDir oPrefix;
    Install(oPrefix);
    const std::string sLibDir = oPrefix.Path() + "/" + KED_INSTALL_LIBDIR;
    EXPECT_TRUE(std::filesystem::exists(oPrefix.Path() + "/" + KED_INSTALL_INCLUDEDIR + "/kedlink/KedLinkDllCan.h"));
    const std::string sProgram = oPrefix.Path() + "/c_client";
    // PKG_CONFIG_LIBDIR replaces the built-in search directories and the empty PKG_CONFIG_PATH
    // removes additional ones. Only the description inside the new prefix can be found, so a copy
    // installed on the machine cannot make the test pass.
    const std::string sPkgConfig =
        "PKG_CONFIG_LIBDIR=" + Quote(sLibDir + "/pkgconfig") + " PKG_CONFIG_PATH= pkg-config";
    std::string sOutput;
    // Strict C99 with warnings as errors also puts the installed header to the test, as the client
    // has to compile without a single diagnostic. The $( ) part stays outside the quotes so that
    // the shell splits the flags pkg-config prints into separate arguments. KED_SANITIZE_FLAGS is
    // a string literal joined at compile time, which is why it stands without a plus sign.
    ASSERT_EQ(
        0, RunShell(Quote(KED_C_COMPILER) + " -std=c99 -pedantic-errors -Wall -Wextra -Werror " KED_SANITIZE_FLAGS " " +
                        Quote(KED_C_CLIENT_SOURCE) + " -o " + Quote(sProgram) + " $(" + sPkgConfig +
                        " --cflags --libs kedlinkcan)",
                    sOutput))
        << sOutput;
    // The temporary prefix is not among the loader's default directories, so the library's place
    // is given for this run.
    RunAgainstPeer("LD_LIBRARY_PATH=" + Quote(sLibDir), sProgram);
}

TEST_F(CProgramTest, InstalledCMakePackageGivesTheImportedTarget) {
    const CTempDir oPrefix;
    Install(oPrefix);
    const std::string sProject = oPrefix.Path() + "/project";
    std::filesystem::create_directories(sProject);
    {
        // The inner block closes the file, and thereby flushes it, before cmake reads it. The
        // project names neither an include directory nor a library file: both have to come from
        // the imported target. The client's source must be given as an absolute path, since CMake
        // resolves a relative one against this temporary project.
        std::ofstream oFile(sProject + "/CMakeLists.txt");
        oFile << "cmake_minimum_required(VERSION 3.20)\n"
                 "project(kedlinkcan_consumer LANGUAGES C)\n"
                 "find_package(kedlinkcan 1.11 REQUIRED)\n"
                 "add_executable(c_client "
              << KED_C_CLIENT_SOURCE
              << ")\n"
                 "target_link_libraries(c_client PRIVATE kedlink::kedlinkcan)\n";
    }
    std::string sOutput;
    // Configuring and building form one command joined by &&, so a failed configuration skips the
    // build and its status is the one returned. The double quotes around the CMAKE_C_FLAGS
    // definition keep several flags together as one argument.
    ASSERT_EQ(0, RunShell(Quote(KED_CMAKE_COMMAND) + " -S " + Quote(sProject) + " -B " + Quote(sProject + "/build") +
                              " -DCMAKE_PREFIX_PATH=" + Quote(oPrefix.Path()) + " -DCMAKE_C_COMPILER=" +
                              Quote(KED_C_COMPILER) + " \"-DCMAKE_C_FLAGS=" KED_SANITIZE_FLAGS "\"" + " && " +
                              Quote(KED_CMAKE_COMMAND) + " --build " + Quote(sProject + "/build"),
                          sOutput))
        << sOutput;
    RunAgainstPeer("LD_LIBRARY_PATH=" + Quote(oPrefix.Path() + "/" + KED_INSTALL_LIBDIR), sProject + "/build/c_client");
}

// Only the C interface leaves the library: every defined dynamic symbol is one of its functions or
// the version text, and every function of the interface is there.
TEST(CLibraryTest, ExportsOnlyTheCInterface) {
    std::string sOutput;
    ASSERT_EQ(0, RunShell("nm -D --defined-only " + Quote(KED_SHARED_LIBRARY), sOutput)) << sOutput;
    std::set<std::string> oExported;
    std::istringstream oLines(sOutput);
    std::string sLine;
    while (std::getline(oLines, sLine)) {
        std::istringstream oFields(sLine);
        std::string sAddress, sType, sName;
        if (!(oFields >> sAddress >> sType >> sName))
            continue;
        if (sType == "A")
            continue;  // the version node
        const std::string::size_type nAt = sName.find('@');
        const std::string sNode = nAt == std::string::npos ? "" : sName.substr(sName.find_first_not_of('@', nAt));
        sName = sName.substr(0, nAt);
        // Functions added after the first release carry the node of the release that added them.
        EXPECT_EQ(sName == "CANSetBatchEndCallback" ? "KEDLINKCAN_1.12" : "KEDLINKCAN_1", sNode) << sName;
        EXPECT_TRUE(sName.rfind("CAN", 0) == 0 || sName == "gsDLLVersionString") << sName;
        oExported.insert(sName);
    }
    const char* const asFunctions[] = {"CANOpenDevice",
                                       "CANOpenDeviceEx",
                                       "CANCloseDevice",
                                       "CANRestart",
                                       "CANDeviceConnectState",
                                       "CANStartAlive",
                                       "CANErrorMessage",
                                       "CANSetGlobals",
                                       "CANGetGlobals",
                                       "CANSetFilter",
                                       "CANGetFilter",
                                       "CANSetTime",
                                       "CANGetTime",
                                       "CANGetPowerStatus",
                                       "CANSetPowerRelais",
                                       "CANSetActivePowerSupplies",
                                       "CANWrite",
                                       "CANWriteEx",
                                       "CANSetCallback",
                                       "CANSetCallbackEx",
                                       "CANSetBatchEndCallback",
                                       "CANSetMaxSizePerQueue",
                                       "CANGetMessage",
                                       "CANopenSetConfig",
                                       "CANopenGetConfig",
                                       "CANopenSetSYNCMode",
                                       "CANopenSendNMT",
                                       "CANopenSendSYNC",
                                       "CANopenSendTIME",
                                       "CANopenSendPDO",
                                       "CANopenSendSDORead",
                                       "CANopenSendSDOWrite",
                                       "CANopenSendSDOReadBlock",
                                       "CANopenSendSDOWriteBlock",
                                       "CANopenSetCallback",
                                       "CANopenGetPDO",
                                       "CANopenGetSYNC",
                                       "CANopenGetEMCY",
                                       "CANopenGetGUARD",
                                       "CANopenGetUndefined",
                                       "CANReadDigital",
                                       "CANWriteDigital",
                                       "CANReadAnalog",
                                       "CANWriteAnalog",
                                       "gsDLLVersionString"};
    for (const char* sName : asFunctions)
        EXPECT_EQ(1u, oExported.count(sName)) << sName;
    EXPECT_EQ(sizeof asFunctions / sizeof asFunctions[0], oExported.size());
}

}  // namespace
