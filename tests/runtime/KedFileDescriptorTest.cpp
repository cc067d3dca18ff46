/*
 * Checks when a CKedFileDescriptor closes the POSIX descriptor it holds: on destruction, on Close
 * and Reset, and when another one is moved in, but not after Release or after being moved from.
 * Pipes supply real descriptors, and IsOpen asks the kernel rather than the object whether a
 * number is still in use. The kernel reuses freed numbers, so nothing may open a descriptor
 * between a close and its check.
 */
#include "runtime/KedFileDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

// F_GETFD changes nothing and fails with EBADF when the number is not open.
bool IsOpen(int nFd) { return fcntl(nFd, F_GETFD) != -1; }

struct SPipe {
    int m_anFds[2] = {-1, -1};
    SPipe() { EXPECT_EQ(0, pipe(m_anFds)); }
};

TEST(KedFileDescriptor, EmptyByDefault) {
    CKedFileDescriptor oFd;
    EXPECT_EQ(-1, oFd.Get());
    EXPECT_FALSE(oFd.IsValid());
    EXPECT_EQ(0, oFd.Close());
}

TEST(KedFileDescriptor, DestructorCloses) {
    SPipe sPipe;
    {
        CKedFileDescriptor oRead(sPipe.m_anFds[0]);
        CKedFileDescriptor oWrite(sPipe.m_anFds[1]);
        EXPECT_TRUE(oRead.IsValid());
    }
    EXPECT_FALSE(IsOpen(sPipe.m_anFds[0]));
    EXPECT_FALSE(IsOpen(sPipe.m_anFds[1]));
}

TEST(KedFileDescriptor, MovePassesOwnershipAndEmptiesSource) {
    SPipe sPipe;
    CKedFileDescriptor oWrite(sPipe.m_anFds[1]);
    CKedFileDescriptor oRead(sPipe.m_anFds[0]);
    CKedFileDescriptor oMoved(std::move(oRead));
    EXPECT_EQ(-1, oRead.Get());
    EXPECT_EQ(sPipe.m_anFds[0], oMoved.Get());

    CKedFileDescriptor oAssigned;
    oAssigned = std::move(oMoved);
    EXPECT_EQ(-1, oMoved.Get());
    EXPECT_EQ(sPipe.m_anFds[0], oAssigned.Get());
    EXPECT_TRUE(IsOpen(sPipe.m_anFds[0]));

    // Move-assigning over a held descriptor closes the old one.
    oAssigned = std::move(oWrite);
    EXPECT_FALSE(IsOpen(sPipe.m_anFds[0]));
    EXPECT_EQ(sPipe.m_anFds[1], oAssigned.Get());
}

TEST(KedFileDescriptor, ReleaseKeepsDescriptorOpen) {
    SPipe sPipe;
    CKedFileDescriptor oWrite(sPipe.m_anFds[1]);
    int nFd = -1;
    {
        CKedFileDescriptor oRead(sPipe.m_anFds[0]);
        // From here the test owns the number and has to close it itself.
        nFd = oRead.Release();
        EXPECT_FALSE(oRead.IsValid());
    }
    EXPECT_TRUE(IsOpen(nFd));
    EXPECT_EQ(0, close(nFd));
}

TEST(KedFileDescriptor, ResetClosesPrevious) {
    SPipe sPipe;
    CKedFileDescriptor oFd(sPipe.m_anFds[0]);
    oFd.Reset(sPipe.m_anFds[1]);
    EXPECT_FALSE(IsOpen(sPipe.m_anFds[0]));
    EXPECT_EQ(sPipe.m_anFds[1], oFd.Get());
    oFd.Reset();
    EXPECT_FALSE(IsOpen(sPipe.m_anFds[1]));
    EXPECT_FALSE(oFd.IsValid());
}

TEST(KedFileDescriptor, FailedCloseReportsErrnoAndEmpties) {
    SPipe sPipe;
    ASSERT_EQ(0, close(sPipe.m_anFds[0]));
    ASSERT_EQ(0, close(sPipe.m_anFds[1]));
    CKedFileDescriptor oFd(sPipe.m_anFds[0]);  // already closed: close() gives EBADF
    EXPECT_EQ(EBADF, oFd.Close());
    EXPECT_FALSE(oFd.IsValid());
    // The failed close emptied the object, so nothing is left to close and the result is 0, as for
    // a new one.
    EXPECT_EQ(0, oFd.Close());
}

}  // namespace
