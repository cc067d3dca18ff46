// Helpers of the image tests: an image's blocks as comparable values, and a fixture that writes
// its input files into a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <ostream>
#include <string>
#include <vector>

#include "image/KedLinkHexfile.h"
#include "tests/support/TempDir.h"

namespace kedimagetest {

using Bytes = std::vector<unsigned char>;

constexpr auto eAuto = CKedLinkHexfile::eTypeAuto;
constexpr auto eIntel = CKedLinkHexfile::eTypeIntel;
constexpr auto eMotorola = CKedLinkHexfile::eTypeMotorola;
constexpr auto eBinary = CKedLinkHexfile::eTypeBinary;

struct SBlock {
    uint32_t m_nAddress;
    Bytes m_anBytes;
    bool operator==(const SBlock& sOther) const {
        return m_nAddress == sOther.m_nAddress && m_anBytes == sOther.m_anBytes;
    }
};
using Blocks = std::vector<SBlock>;

inline void PrintTo(const SBlock& sBlock, std::ostream* poStream) {
    *poStream << "{0x" << std::hex << sBlock.m_nAddress << ":";
    for (const unsigned char nByte : sBlock.m_anBytes) {
        *poStream << ' ' << std::setw(2) << std::setfill('0') << static_cast<unsigned int>(nByte);
    }
    *poStream << std::dec << " (" << sBlock.m_anBytes.size() << " bytes)}";
}

// The blocks of oImage in their order.
inline Blocks BlocksOf(const CKedLinkHexfile& oImage) {
    Blocks asBlocks;
    for (const auto& poBlock : oImage.GetMemoryBlocks()) {
        const unsigned char* const pData = poBlock->m_pData.get();
        asBlocks.push_back({poBlock->m_nAddress, pData != nullptr ? Bytes(pData, pData + poBlock->m_nSize) : Bytes()});
    }
    return asBlocks;
}

// The bytes nFirst, nFirst + 1, ..., nLast.
inline Bytes Sequence(const unsigned int nFirst, const unsigned int nLast) {
    Bytes anBytes;
    for (unsigned int n = nFirst; n <= nLast; ++n) {
        anBytes.push_back(static_cast<unsigned char>(n));
    }
    return anBytes;
}

class CHexfileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_oDir.Path().empty()); }

    // Writes sContent to a file sName and loads it into m_oImage.
    unsigned int Load(const std::string& sContent, const CKedLinkHexfile::EType eType,
                      const std::string& sName = "input.hex") {
        m_sFile = m_oDir.Write(sName, sContent);
        return m_oImage.LoadFile(m_sFile.c_str(), eType);
    }

    kedtest::CTempDir m_oDir;
    std::string m_sFile;
    CKedLinkHexfile m_oImage;
};

}  // namespace kedimagetest
