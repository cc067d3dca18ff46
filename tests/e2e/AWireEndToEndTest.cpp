// The aWire client through the handle table against the simulator's target: WriteFile of an Intel
// HEX image (several chunks, a block across a 64 KiB boundary) polled to its end and read back,
// and a write that the target fails at one of its pages.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/KedLinkClientAWire.h"
#include "tests/e2e/FamilyFixture.h"
#include "tests/support/CaseName.h"
#include "tests/support/WaitUntil.h"

namespace kede2e {
namespace {

const SSimPort kAWirePort{"awire", KEDLINK_DEVICE_AWIRE, 0};

using EFileStep = CKedLinkClientAWire::FileStep::EFileStep;

// Generous: the writes take milliseconds; only a hanging writer waits this long.
constexpr int kWriteTimeoutMs = 60000;
constexpr unsigned short kReadBytes = 4096;

// 0xF000-0x11FFF across the 64 KiB boundary, and 40000 bytes from 0x20100: with 32 KiB chunks
// 0x1000 + 0x2000 and 0x7F00 + 7488 bytes.
std::vector<SImageBlock> TestImage() { return {{0xF000, PatternBytes(0x3000, 7)}, {0x20100, PatternBytes(40000, 8)}}; }

struct SWriteCase {
    const char* m_sName;
    std::vector<std::string> m_asOptions;
};

const SWriteCase kWriteCases[] = {
    {"Pages512WholeReads", {"--awire-page=512"}},
    // Chunks of 30000 bytes; every read, the verifying ones too, answered in parts of 1000.
    {"Pages3000ReadsInParts",
     {"--awire-page=3000", "--awire-block=6000", "--awire-flash=240000", "--awire-read-max=1000"}},
};

class CAWireTest : public CFamilyTest {
protected:
    void OpenTarget(const std::vector<std::string>& asOptions) {
        m_poAWire = StartWithDevice<CKedLinkClientAWire>(kAWirePort, asOptions);
        ASSERT_NE(nullptr, m_poAWire);
        ASSERT_EQ(0, m_poAWire->Open());
    }

    // Polls GetWriteFileStatus until the write has ended; every (step, percentage) seen, in order.
    std::vector<std::pair<int, int>> PollToEnd() {
        std::vector<std::pair<int, int>> asSeen;
        const bool bEnded = kedtest::WaitUntil(
            [&] {
                EFileStep eStep = CKedLinkClientAWire::FileStep::eNotStarted;
                unsigned char nPercent = 0;
                if (m_poAWire->GetWriteFileStatus(eStep, nPercent) != 0)
                    return true;
                if (asSeen.empty() || asSeen.back() != std::make_pair(static_cast<int>(eStep), int{nPercent}))
                    asSeen.emplace_back(eStep, nPercent);
                return eStep == CKedLinkClientAWire::FileStep::eFinished ||
                       eStep == CKedLinkClientAWire::FileStep::eFailed;
            },
            kWriteTimeoutMs);
        EXPECT_TRUE(bEnded) << "the file write did not end";
        return asSeen;
    }

    // nLenBytes of flash from nOffset, in reads of at most kReadBytes (answered in parts or not).
    ByteVector ReadFlash(const uint32_t nOffset, const size_t nLenBytes) {
        ByteVector aoFlash;
        while (aoFlash.size() < nLenBytes) {
            const size_t nLeft = nLenBytes - aoFlash.size();
            const unsigned short nAsk = static_cast<unsigned short>(nLeft < kReadBytes ? nLeft : kReadBytes);
            ByteVector aoPart(nAsk);
            unsigned short nCount = 0;
            const int nResult =
                m_poAWire->Read(nOffset + static_cast<uint32_t>(aoFlash.size()), nAsk, aoPart.data(), nCount);
            if (nResult != 0 || nCount == 0) {
                ADD_FAILURE() << "Read at 0x" << std::hex << nOffset + aoFlash.size() << ": 0x" << nResult;
                break;
            }
            aoFlash.insert(aoFlash.end(), aoPart.begin(), aoPart.begin() + nCount);
        }
        return aoFlash;
    }

    CKedLinkClientAWire* m_poAWire = nullptr;
};

class CAWireWriteFileTest : public CAWireTest, public ::testing::WithParamInterface<SWriteCase> {};

TEST_P(CAWireWriteFileTest, ImageWrittenVerifiedAndReadBack) {
    ASSERT_NO_FATAL_FAILURE(OpenTarget(GetParam().m_asOptions));
    const std::vector<SImageBlock> asImage = TestImage();
    CKedLinkHexfile oImage;
    std::string sHexFile;
    ASSERT_TRUE(WriteHexImage("firmware.hex", asImage, oImage, sHexFile));

    ASSERT_EQ(0, m_poAWire->WriteFile(sHexFile));
    short nMsgID = 0;
    EXPECT_EQ(0xE21, m_poAWire->WriteBlock(0, 1, asImage[0].m_aoBytes.data(), nMsgID)) << "a file write exists";
    const std::vector<std::pair<int, int>> asSeen = PollToEnd();
    ASSERT_FALSE(asSeen.empty());
    EXPECT_EQ(std::make_pair(3, 100), asSeen.back());
    // Steps only go forward, and within the writing and the verifying step so does the percentage.
    for (size_t i = 1; i < asSeen.size(); ++i) {
        EXPECT_LE(asSeen[i - 1].first, asSeen[i].first);
        if (asSeen[i - 1].first == asSeen[i].first) {
            EXPECT_LE(asSeen[i - 1].second, asSeen[i].second);
        }
    }
    EFileStep eStep = CKedLinkClientAWire::FileStep::eNotStarted;
    unsigned char nPercent = 0;
    EXPECT_EQ(255, m_poAWire->GetWriteFileStatus(eStep, nPercent)) << "the ended write is gone";

    for (const SImageBlock& sBlock : asImage) {
        // One erased byte on either side of every block.
        ByteVector aoExpected{0xFF};
        aoExpected.insert(aoExpected.end(), sBlock.m_aoBytes.begin(), sBlock.m_aoBytes.end());
        aoExpected.push_back(0xFF);
        EXPECT_EQ(aoExpected, ReadFlash(sBlock.m_nAddress - 1, aoExpected.size()))
            << "block at 0x" << std::hex << sBlock.m_nAddress;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, CAWireWriteFileTest, ::testing::ValuesIn(kWriteCases), kedtest::SCaseName());

// The page at 0x10400 fails: the second chunk of the first block, so the write ends in step -1 at
// 100 %, while the first chunk (0xF000-0xFFFF) stays programmed.
TEST_F(CAWireTest, BlockFailedByTheTargetEndsTheWrite) {
    ASSERT_NO_FATAL_FAILURE(OpenTarget({"--awire-page=512", "--awire-fail=0x10400"}));
    const std::vector<SImageBlock> asImage = TestImage();
    CKedLinkHexfile oImage;
    std::string sHexFile;
    ASSERT_TRUE(WriteHexImage("firmware.hex", asImage, oImage, sHexFile));

    ASSERT_EQ(0, m_poAWire->WriteFile(sHexFile));
    const std::vector<std::pair<int, int>> asSeen = PollToEnd();
    ASSERT_FALSE(asSeen.empty());
    EXPECT_EQ(std::make_pair(-1, 100), asSeen.back());

    const ByteVector aoFirstChunk(asImage[0].m_aoBytes.begin(), asImage[0].m_aoBytes.begin() + 0x1000);
    EXPECT_EQ(aoFirstChunk, ReadFlash(0xF000, aoFirstChunk.size()));
}

}  // namespace
}  // namespace kede2e
