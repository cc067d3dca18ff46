// The Renesas client through the handle table against the simulator's target in boot mode: an
// image read from an Intel HEX file programmed page by page after the ID check and the erase,
// then verified by check value and by reading every page back; a wrong ID and a page written
// twice without an erase.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "client/KedLinkClientRenesas.h"
#include "tests/e2e/FamilyFixture.h"

namespace kede2e {
namespace {

const SSimPort kRenesasPort{"renesas", KEDLINK_DEVICE_RENESAS, 0};

constexpr size_t kPageBytes = 256;
using Page = std::array<uint8_t, kPageBytes>;

Page ErasedPage() {
    Page anPage;
    anPage.fill(0xFF);
    return anPage;
}

// The pages an image covers, by page number; bytes of a page outside the image stay erased.
std::map<unsigned short, Page> PagesOf(const CKedLinkHexfile& oImage) {
    std::map<unsigned short, Page> aoPages;
    for (const auto& poBlock : oImage.GetMemoryBlocks()) {
        for (uint32_t i = 0; i < poBlock->m_nSize; ++i) {
            const uint32_t nAddress = poBlock->m_nAddress + i;
            auto oInserted = aoPages.emplace(static_cast<unsigned short>(nAddress / kPageBytes), ErasedPage());
            oInserted.first->second[nAddress % kPageBytes] = poBlock->m_pData[i];
        }
    }
    return aoPages;
}

class CRenesasTest : public CFamilyTest {
protected:
    void OpenTarget(const std::vector<std::string>& asOptions) {
        m_poRenesas = StartWithDevice<CKedLinkClientRenesas>(kRenesasPort, asOptions);
        ASSERT_NE(nullptr, m_poRenesas);
        ASSERT_EQ(0, m_poRenesas->Init());
    }

    // ReadPage of a whole page: the page, or an empty vector when the result is not 0.
    ByteVector ReadPage(const unsigned short nPage, int& nResult) {
        Page anPage{};
        unsigned short nCount = 0;
        nResult = m_poRenesas->ReadPage(nPage, anPage.data(), static_cast<unsigned short>(anPage.size()), nCount);
        return nResult == 0 ? ByteVector(anPage.begin(), anPage.begin() + nCount) : ByteVector();
    }
    ByteVector ReadPage(const unsigned short nPage) {
        int nResult = -1;
        ByteVector aoPage = ReadPage(nPage, nResult);
        EXPECT_EQ(0, nResult) << "page " << nPage;
        return aoPage;
    }

    CKedLinkClientRenesas* m_poRenesas = nullptr;
};

TEST_F(CRenesasTest, HexImageProgrammedPageByPageVerifies) {
    ASSERT_NO_FATAL_FAILURE(OpenTarget({"--renesas-pages=64", "--renesas-block=8", "--renesas-version=R8C BOOT 1.30"}));
    // Two blocks, each starting and ending inside a page: 0x0100-0x03BB and 0x1280-0x157F.
    const std::vector<SImageBlock> asSource = {{0x0100, PatternBytes(700, 1)}, {0x1280, PatternBytes(0x300, 2)}};
    CKedLinkHexfile oImage;
    std::string sHexFile;
    ASSERT_TRUE(WriteHexImage("target.hex", asSource, oImage, sHexFile));
    const std::map<unsigned short, Page> aoPages = PagesOf(oImage);
    ASSERT_EQ(7u, aoPages.size()) << "pages 1-3 and 0x12-0x15";

    unsigned char acVersion[32] = {};
    ASSERT_EQ(0, m_poRenesas->GetVersion(acVersion, sizeof acVersion - 1));
    EXPECT_STREQ("R8C BOOT 1.30", reinterpret_cast<const char*>(acVersion));
    // The simulated target's ID is that of an erased part, which is what CheckID sends for the
    // bytes it is not given.
    ASSERT_EQ(0, m_poRenesas->CheckID(nullptr, 0));
    ASSERT_EQ(0, m_poRenesas->EraseAll());
    for (const auto& oPage : aoPages) {
        ASSERT_EQ(0, m_poRenesas->WritePage(oPage.first, oPage.second.data(), kPageBytes)) << "page " << oPage.first;
    }

    // The check value is the 16-bit sum over the pages 1 to 0x15, the erased ones between
    // included.
    unsigned int nSum = 0;
    for (unsigned short nPage = 1; nPage <= 0x15; ++nPage) {
        const auto it = aoPages.find(nPage);
        const Page anPage = it != aoPages.end() ? it->second : ErasedPage();
        for (const uint8_t nByte : anPage)
            nSum += nByte;
    }
    unsigned short nCheckValue = 0;
    ASSERT_EQ(0, m_poRenesas->VerifyCheck(1, 0x15, nCheckValue));
    EXPECT_EQ(static_cast<unsigned short>(nSum), nCheckValue);

    for (const auto& oPage : aoPages)
        EXPECT_EQ(ByteVector(oPage.second.begin(), oPage.second.end()), ReadPage(oPage.first))
            << "page " << oPage.first;
    const Page anErased = ErasedPage();
    EXPECT_EQ(ByteVector(anErased.begin(), anErased.end()), ReadPage(4));
    EXPECT_EQ(0, m_poRenesas->Complete());
}

TEST_F(CRenesasTest, WrongIdKeepsTheFlashLocked) {
    ASSERT_NO_FATAL_FAILURE(OpenTarget({"--renesas-id=0123456789ABCD"}));
    const unsigned char anWrong[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCE};
    const unsigned char anRight[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
    EXPECT_EQ(0x921, m_poRenesas->CheckID(anWrong, sizeof anWrong));
    int nResult = 0;
    EXPECT_EQ(ByteVector(), ReadPage(0, nResult));
    EXPECT_EQ(0x921, nResult);
    const Page anData = ErasedPage();
    EXPECT_EQ(0x921, m_poRenesas->WritePage(0, anData.data(), kPageBytes));
    // Six right bytes and the erased pattern for the seventh are still wrong.
    EXPECT_EQ(0x921, m_poRenesas->CheckID(anRight, 6));

    ASSERT_EQ(0, m_poRenesas->CheckID(anRight, sizeof anRight));
    EXPECT_EQ(ByteVector(kPageBytes, 0xFF), ReadPage(0));
}

TEST_F(CRenesasTest, PageWrittenAgainNeedsItsBlockErased) {
    ASSERT_NO_FATAL_FAILURE(OpenTarget({}));
    ASSERT_EQ(0, m_poRenesas->CheckID(nullptr, 0));
    const ByteVector aoFirst = PatternBytes(kPageBytes, 5);
    const ByteVector aoSecond = PatternBytes(100, 6);
    ASSERT_EQ(0, m_poRenesas->WritePage(21, aoFirst.data(), kPageBytes));

    EXPECT_EQ(0x923, m_poRenesas->WritePage(21, aoSecond.data(), static_cast<unsigned short>(aoSecond.size())));
    EXPECT_EQ(aoFirst, ReadPage(21)) << "the refused write left the page as it was";

    // Page 21 lies in block 1 (16 pages each); the client fills a short page up with zeros.
    ASSERT_EQ(0, m_poRenesas->BlockErase(1));
    EXPECT_EQ(ByteVector(kPageBytes, 0xFF), ReadPage(21));
    ASSERT_EQ(0, m_poRenesas->WritePage(21, aoSecond.data(), static_cast<unsigned short>(aoSecond.size())));
    ByteVector aoExpected = aoSecond;
    aoExpected.resize(kPageBytes, 0x00);
    EXPECT_EQ(aoExpected, ReadPage(21));
}

}  // namespace
}  // namespace kede2e
