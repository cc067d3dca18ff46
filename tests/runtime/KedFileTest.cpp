/*
 * Pins down the contract of CKedFile against real files: opening by mode number, reading, writing,
 * seeking, closing and the static path helpers. Most tests start from a temporary file whose bytes
 * equal their offsets, so a byte read tells the position it came from. Results are checked
 * together with GetLastError(), because several calls return the same value for a failure and for
 * a harmless outcome. Ownership is checked from outside by asking the kernel whether a descriptor
 * number is still open.
 */
#include "runtime/KedFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/KedProcess.h"
#include "tests/support/CaseName.h"
#include "tests/support/TempDir.h"

namespace {

// F_GETFD changes nothing and fails for a number that is not an open descriptor. The answer
// concerns the number alone: once closed, it may be given to another file.
bool IsOpen(const int nFd) { return ::fcntl(nFd, F_GETFD) != -1; }

// A temporary directory with one file of 100 bytes 0, 1, ..., 99.
class CKedFileTest : public ::testing::Test {
protected:
    // The assertion ends the setup before anything is written when no temporary directory could be
    // made.
    void SetUp() override {
        ASSERT_FALSE(m_oDir.Path().empty());
        std::string sBytes;
        for (int i = 0; i < 100; ++i) {
            sBytes += static_cast<char>(i);
        }
        m_sFile = m_oDir.Write("data.bin", sBytes);
    }
    std::string FileBytes() const { return kedtest::CTempDir::Read(m_sFile); }

    kedtest::CTempDir m_oDir;
    std::string m_sFile;
};

struct SModeCase {
    const char* m_sName;
    unsigned int m_nMode;
    bool m_bCanRead;
    bool m_bCanWrite;
};

// Only mode & 3 counts: 0x105 & 3 = 1 opens for writing, and the remaining value 3 is treated like
// 0.
const SModeCase kModeCases[] = {
    {"ReadOnly", 0, true, false},
    {"WriteOnly", 1, false, true},
    {"ReadWrite", 2, true, true},
    {"ThreeIsReadOnly", 3, true, false},
    {"HigherBitsIgnored", 0x105, false, true},
};

class CKedFileModeTest : public CKedFileTest, public ::testing::WithParamInterface<SModeCase> {};

TEST_P(CKedFileModeTest, AccessFollowsLowTwoBits) {
    const SModeCase& sCase = GetParam();
    CKedFile oFile;
    ASSERT_TRUE(oFile.Open(m_sFile.c_str(), sCase.m_nMode));
    unsigned char acBuffer[4] = {};
    const uint32_t nRead = oFile.Read(acBuffer, 4);
    if (sCase.m_bCanRead) {
        EXPECT_EQ(4u, nRead);
        EXPECT_EQ(3, acBuffer[3]);
    } else {
        // A refused read returns kReadFailed, which keeps it apart from the 0 given at the end of
        // the file.
        EXPECT_EQ(CKedFile::kReadFailed, nRead);
        EXPECT_EQ(EBADF, oFile.GetLastError());
    }
    const unsigned char acWrite[2] = {0xAA, 0xBB};
    EXPECT_EQ(sCase.m_bCanWrite, oFile.Write(acWrite, 2));
    EXPECT_TRUE(oFile.Close());
    // Opening never truncates: the file keeps its 100 bytes whatever the mode.
    const std::string sBytes = FileBytes();
    ASSERT_EQ(100u, sBytes.size());
    if (sCase.m_bCanWrite) {
        // The write lands at the current position. In read-write mode the read before it has
        // advanced that to 4; in write-only mode the read failed and left it at 0.
        const size_t nAt = sCase.m_bCanRead ? 4 : 0;
        EXPECT_EQ('\xAA', sBytes[nAt]);
        EXPECT_EQ('\xBB', sBytes[nAt + 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CKedFileModeTest, ::testing::ValuesIn(kModeCases), kedtest::SCaseName());

TEST_F(CKedFileTest, MissingFileIsNeitherOpenedNorCreated) {
    const std::string sMissing = m_oDir.File("missing");
    // The writing modes are tried as well, since those are where an open might create the file.
    for (const unsigned int nMode : {0u, 1u, 2u}) {
        CKedFile oFile;
        EXPECT_FALSE(oFile.Open(sMissing.c_str(), nMode));
        EXPECT_EQ(ENOENT, oFile.GetLastError());
        EXPECT_EQ(-1, oFile.GetDescriptor());
    }
    EXPECT_FALSE(CKedFile::FileExist(sMissing.c_str()));

    CKedFile oNull;
    // A null path is refused with EINVAL, distinct from the ENOENT of a path that leads nowhere.
    EXPECT_FALSE(oNull.Open(nullptr, 0));
    EXPECT_EQ(EINVAL, oNull.GetLastError());
}

// The offset is unsigned but read as a two's complement number, so a step back is written as a
// huge value. ~0ull - 2 is -3, and from position 10 that leads to 7.
struct SSeekCase {
    const char* m_sName;
    uint64_t m_nOffset;
    unsigned int m_nOrigin;
    uint64_t m_nExpected;  // from position 10
};

// The file has 100 bytes: -10 from its end gives 90 and +50 gives 150, as a position past the end
// is allowed. Targets below 0 or above 2^63 - 1 fail. A minus ten made in 32 bits is not widened
// with its sign, so 0xFFFFFFF6 moves forward by nearly 4 GiB.
const SSeekCase kSeekCases[] = {
    {"FromStart", 20, 0, 20},
    {"FromCurrent", 5, 1, 15},
    {"BackFromCurrent", ~0ull - 2, 1, 7},  // -3
    {"BackFromEnd", ~0ull - 9, 2, 90},     // -10
    {"PastTheEnd", 50, 2, 150},
    {"UnknownOriginCountsFromStart", 30, 7, 30},
    {"BeforeTheStartFails", ~0ull, 0, CKedFile::kInvalidPosition},
    {"BeyondTwoToTheSixtyThreeFails", 1ull << 63, 0, CKedFile::kInvalidPosition},
    {"BackFromCurrentBeforeTheStartFails", ~0ull - 19, 1, CKedFile::kInvalidPosition},  // -20
    {"ForwardFromCurrentBeyondTwoToTheSixtyThreeFails", ~0ull >> 1, 1, CKedFile::kInvalidPosition},
    {"BackFromEndBeforeTheStartFails", ~0ull - 100, 2, CKedFile::kInvalidPosition},  // -101
    {"ThirtyTwoBitMinusTenIsFourGibibytesForward", 0xFFFFFFF6ull, 1, 10 + 0xFFFFFFF6ull},
};

class CKedFileSeekTest : public CKedFileTest, public ::testing::WithParamInterface<SSeekCase> {};

// Each case starts at 10 so that a relative seek differs from one counted from the start. After a
// failure the position must still be 10.
TEST_P(CKedFileSeekTest, MovesFromOrigin) {
    const SSeekCase& sCase = GetParam();
    CKedFile oFile(m_sFile.c_str(), CKedFile::kModeRead);
    ASSERT_EQ(10u, oFile.Seek(10, CKedFile::kSeekBegin));
    EXPECT_EQ(sCase.m_nExpected, oFile.Seek(sCase.m_nOffset, sCase.m_nOrigin));
    if (sCase.m_nExpected == CKedFile::kInvalidPosition) {
        EXPECT_EQ(EINVAL, oFile.GetLastError());
        EXPECT_EQ(10u, oFile.GetPosition());
    } else {
        EXPECT_EQ(sCase.m_nExpected, oFile.GetPosition());
    }
}

INSTANTIATE_TEST_SUITE_P(Origins, CKedFileSeekTest, ::testing::ValuesIn(kSeekCases), kedtest::SCaseName());

// The kernel takes the offsets of this file as unsigned: it would move beyond 2^63 and wrap round
// on a relative seek. Such a seek fails here without moving, as on any other file.
TEST(KedFile, SeekBeyondTheSignedRangeFailsAlsoWhereTheSystemWouldMove) {
    CKedFile oFile;
    // The system may forbid opening this file, which says nothing about CKedFile, so the test is
    // skipped then instead of failing.
    if (!oFile.Open("/proc/self/mem", CKedFile::kModeRead)) {
        GTEST_SKIP() << "/proc/self/mem cannot be opened here";
    }
    ASSERT_EQ(0x1000u, oFile.Seek(0x1000, CKedFile::kSeekBegin));
    // From 0x1000, the three targets are 2^63 itself, 0x1000 - 0x2000 = -0x1000, and 2^63 - 0x800
    // + 0x1000 = 2^63 + 0x800. All lie outside 0 to 2^63 - 1, the last although its offset alone
    // would fit.
    for (const auto& sSeek : {std::make_pair(1ull << 63, CKedFile::kSeekBegin),
                              std::make_pair(~0ull - 0x1FFF, CKedFile::kSeekCurrent),  // -0x2000
                              std::make_pair((1ull << 63) - 0x800, CKedFile::kSeekCurrent)}) {
        EXPECT_EQ(CKedFile::kInvalidPosition, oFile.Seek(sSeek.first, sSeek.second)) << std::hex << sSeek.first;
        EXPECT_EQ(EINVAL, oFile.GetLastError());
        EXPECT_EQ(0x1000u, oFile.GetPosition()) << "moved by a failed seek of 0x" << std::hex << sSeek.first;
    }
}

// A caller may ask for the length in the middle of reading: the position 33 must survive.
// SeekToEnd and SeekToBegin return the new position, so the first also yields the length.
TEST_F(CKedFileTest, LengthRestoresThePosition) {
    CKedFile oFile(m_sFile.c_str(), CKedFile::kModeRead);
    ASSERT_EQ(33u, oFile.Seek(33, CKedFile::kSeekBegin));
    EXPECT_EQ(100u, oFile.GetLength());
    EXPECT_EQ(33u, oFile.GetPosition());
    EXPECT_EQ(100u, oFile.SeekToEnd());
    EXPECT_EQ(0u, oFile.SeekToBegin());
}

// 3 GiB does not fit a signed 32-bit offset, so a position narrowed anywhere on the way would come
// out wrong. The last seek goes back by 6, from kSize + 5 to kSize - 1.
TEST_F(CKedFileTest, PositionsBeyondTwoGibibytesAreExact) {
    constexpr uint64_t kSize = 3ull << 30;
    ASSERT_EQ(0, ::truncate(m_sFile.c_str(), static_cast<off_t>(kSize)));  // sparse: no disk used
    CKedFile oFile(m_sFile.c_str(), CKedFile::kModeRead);
    EXPECT_EQ(kSize, oFile.GetLength());
    EXPECT_EQ(kSize + 5, oFile.Seek(kSize + 5, CKedFile::kSeekBegin));
    EXPECT_EQ(kSize - 1, oFile.Seek(~0ull - 5, CKedFile::kSeekCurrent));
}

// Writing nothing counts as failure, while reading nothing gives 0, and a null buffer is treated
// like a zero length in both. Neither may move the position.
TEST_F(CKedFileTest, ZeroBytesAreNoTransfer) {
    CKedFile oFile(m_sFile.c_str(), CKedFile::kModeReadWrite);
    unsigned char acBuffer[4] = {};
    EXPECT_FALSE(oFile.Write(acBuffer, 0));
    EXPECT_FALSE(oFile.Write(nullptr, 4));

    // A failure before: reading nothing must leave its error in place.
    CKedFile oReadOnly(m_sFile.c_str(), CKedFile::kModeRead);
    // Provokes a known error on a file opened for reading, so that the empty reads after it have
    // something they could wrongly clear.
    ASSERT_FALSE(oReadOnly.Write(acBuffer, 1));
    ASSERT_EQ(EBADF, oReadOnly.GetLastError());
    EXPECT_EQ(0u, oReadOnly.Read(acBuffer, 0));
    EXPECT_EQ(0u, oReadOnly.Read(nullptr, 4));
    EXPECT_EQ(EBADF, oReadOnly.GetLastError());
    EXPECT_EQ(0u, oFile.GetPosition());
}

// 64 bytes are requested with 10 left: the short read is a success, and the next returns 0 with no
// error set. A loop can therefore stop at 0 and treat kReadFailed separately.
TEST_F(CKedFileTest, ReadAtTheEndGivesZero) {
    CKedFile oFile(m_sFile.c_str(), CKedFile::kModeRead);
    unsigned char acBuffer[64] = {};
    ASSERT_EQ(90u, oFile.Seek(90, CKedFile::kSeekBegin));
    EXPECT_EQ(10u, oFile.Read(acBuffer, sizeof(acBuffer)));
    EXPECT_EQ(99, acBuffer[9]);
    EXPECT_EQ(0u, oFile.Read(acBuffer, sizeof(acBuffer)));
    EXPECT_EQ(0, oFile.GetLastError());
}

// SetLength(0) succeeds by moving the position from 100 to 0, and the file keeps all its bytes. It
// must not be relied on to shorten a file.
TEST_F(CKedFileTest, SetLengthMovesThePositionOnly) {
    CKedFile oFile(m_sFile.c_str(), CKedFile::kModeReadWrite);
    ASSERT_EQ(100u, oFile.SeekToEnd());
    EXPECT_TRUE(oFile.SetLength(0));
    EXPECT_EQ(0u, oFile.GetPosition());
    EXPECT_EQ(100u, oFile.GetLength());
    EXPECT_EQ(100u, FileBytes().size());

    CKedFile oNoFile;
    EXPECT_FALSE(oNoFile.SetLength(0));
    EXPECT_EQ(EBADF, oNoFile.GetLastError());
}

TEST_F(CKedFileTest, CloseTwice) {
    CKedFile oFile(m_sFile.c_str(), CKedFile::kModeRead);
    // Kept before closing, since the object no longer has to know the number afterwards. Nothing
    // is opened in between that could take it over.
    const int nFd = oFile.GetDescriptor();
    ASSERT_GE(nFd, 0);
    EXPECT_TRUE(oFile.Close());
    EXPECT_FALSE(IsOpen(nFd));
    EXPECT_FALSE(oFile.Close());
    EXPECT_EQ(EBADF, oFile.GetLastError());
}

// Without a file, Seek and Read return 0, not kInvalidPosition or kReadFailed, so the value looks
// like a valid position or the end of a file. Only GetLastError() with EBADF tells them apart; a
// new object starts with 0 there.
TEST(KedFile, WithoutFileEveryOperationFailsWithBadDescriptor) {
    CKedFile oFile;
    unsigned char acBuffer[4] = {};
    EXPECT_EQ(0, oFile.GetLastError());
    EXPECT_EQ(0u, oFile.Seek(1, CKedFile::kSeekBegin));
    EXPECT_EQ(EBADF, oFile.GetLastError());
    EXPECT_EQ(0u, oFile.Read(acBuffer, 4));
    EXPECT_FALSE(oFile.Write(acBuffer, 4));
    EXPECT_FALSE(oFile.Flush());
    EXPECT_EQ(0u, oFile.GetLength());
    EXPECT_EQ(EBADF, oFile.GetLastError());
}

TEST_F(CKedFileTest, FlushIsTrueWhileOpen) {
    CKedFile oFile(m_sFile.c_str(), CKedFile::kModeWrite);
    EXPECT_TRUE(oFile.Flush());
}

// A file opened by path belongs to the object and is closed with it. A descriptor handed to the
// constructor stays with the caller, who must close it even though the object has read from it.
TEST_F(CKedFileTest, DestructorClosesOnlyWhatItOpened) {
    int nOwned = -1;
    {
        CKedFile oFile(m_sFile.c_str(), CKedFile::kModeRead);
        nOwned = oFile.GetDescriptor();
        ASSERT_TRUE(IsOpen(nOwned));
    }
    EXPECT_FALSE(IsOpen(nOwned));

    const int nBorrowed = ::open(m_sFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nBorrowed, 0);
    {
        CKedFile oFile(nBorrowed);
        unsigned char acBuffer[2] = {};
        EXPECT_EQ(2u, oFile.Read(acBuffer, 2));
    }
    EXPECT_TRUE(IsOpen(nBorrowed));
    EXPECT_EQ(0, ::close(nBorrowed));
}

TEST_F(CKedFileTest, OpenAgainClosesTheFileItOwned) {
    CKedFile oFile(m_sFile.c_str(), CKedFile::kModeRead);
    const int nFirst = oFile.GetDescriptor();
    ASSERT_TRUE(oFile.Open(m_sFile.c_str(), CKedFile::kModeRead));
    EXPECT_NE(-1, oFile.GetDescriptor());
    // The kernel hands out the lowest free number, so the second open may get the first one's
    // number back. IsOpen() would then see the new file, and the check has meaning only when the
    // numbers differ.
    if (oFile.GetDescriptor() != nFirst) {
        EXPECT_FALSE(IsOpen(nFirst));
    }
    // A failed Open does not fall back to the file held before: the object ends up without any
    // descriptor.
    EXPECT_FALSE(oFile.Open(m_oDir.File("missing").c_str(), CKedFile::kModeRead));
    EXPECT_EQ(-1, oFile.GetDescriptor());
}

TEST_F(CKedFileTest, SpawnedProgramsDoNotInheritTheFile) {
    CKedFile oFile(m_sFile.c_str(), CKedFile::kModeRead);
    ASSERT_GE(oFile.GetDescriptor(), 0);
    // The shell expands $$ to its own process number and looks for the descriptor among its own.
    // test exits with 1 when the entry does not exist, so 1 is the wanted status and 0 would mean
    // the file was inherited.
    std::string sName = "sh", sDashC = "-c", sScript = "test -e /proc/$$/fd/" + std::to_string(oFile.GetDescriptor());
    // The array holds pointers into the three strings, which must outlive the Spawn call. The
    // first entry is the program's own name and the null pointer ends the list.
    char* apArgs[] = {sName.data(), sDashC.data(), sScript.data(), nullptr};
    const int nPid = CKedProcess::Spawn("sh", apArgs);
    ASSERT_GT(nPid, 0);
    int nStatus = 0;
    ASSERT_EQ(nPid, ::waitpid(nPid, &nStatus, 0));
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(1, WEXITSTATUS(nStatus));
}

// Opening by path leaves GetFile() empty; only SetFile stores a path. It is split after the last
// slash, which stays with the directory, and the name keeps both its extensions. A null pointer
// clears the stored path.
TEST_F(CKedFileTest, PathIsStoredOnlyBySetFile) {
    CKedFile oOpened(m_sFile.c_str(), CKedFile::kModeRead);
    EXPECT_EQ("", oOpened.GetFile());

    CKedFile oFile;
    oFile.SetFile("/tmp/x.tar.gz");
    EXPECT_EQ("/tmp/x.tar.gz", oFile.GetFile());
    EXPECT_EQ("x.tar.gz", oFile.GetFileName());
    EXPECT_EQ("/tmp/", oFile.GetPathName());
    oFile.SetFile(nullptr);
    EXPECT_EQ("", oFile.GetFile());
}

// The result runs against the usual sense: false means that the file was removed, true that
// nothing was, as for a missing file or a null path. Callers must not read true as success.
TEST_F(CKedFileTest, RemoveReportsTrueWhenNothingWasRemoved) {
    const std::string sMissing = m_oDir.File("missing");
    EXPECT_TRUE(CKedFile::Remove(sMissing.c_str()));
    EXPECT_TRUE(CKedFile::Remove(nullptr));
    EXPECT_TRUE(CKedFile::FileExist(m_sFile.c_str()));
    EXPECT_FALSE(CKedFile::Remove(m_sFile.c_str()));
    EXPECT_FALSE(CKedFile::FileExist(m_sFile.c_str()));
}

// Unlike Remove, Rename returns true on success. The second call fails because its source has
// already moved, and null paths are answered with false.
TEST_F(CKedFileTest, RenameMovesTheFile) {
    const std::string sNew = m_oDir.File("renamed.bin");
    EXPECT_TRUE(CKedFile::Rename(m_sFile.c_str(), sNew.c_str()));
    EXPECT_FALSE(CKedFile::FileExist(m_sFile.c_str()));
    EXPECT_EQ(100u, kedtest::CTempDir::Read(sNew).size());
    EXPECT_FALSE(CKedFile::Rename(m_sFile.c_str(), sNew.c_str()));
    EXPECT_FALSE(CKedFile::Rename(nullptr, sNew.c_str()));
    EXPECT_FALSE(CKedFile::FileExist(nullptr));
}

// Only the value 2 is shown to select the program's directory; 0 and 1 both give the working
// directory.
TEST(KedFile, CurrentWorkDirChoosesProgramOrWorkingDirectory) {
    EXPECT_EQ(CKedProcess::GetCurrentProgDir(), CKedFile::GetCurrentWorkDir(2));
    EXPECT_EQ(CKedProcess::GetCurrentWorkDir(), CKedFile::GetCurrentWorkDir(0));
    EXPECT_EQ(CKedProcess::GetCurrentWorkDir(), CKedFile::GetCurrentWorkDir(1));
}

}  // namespace
