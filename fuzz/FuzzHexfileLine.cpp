// Intel HEX and Motorola S-record lines as a load hands them to the line parsers (the characters of
// each line, a NUL where its line feed was), into one byte map, then cut into memory blocks. Byte 0
// picks the parser (bit 0: S-record) and, for Intel, whether bytes 1-4 are the extended address
// the lines start with (bit 1); byte 5 the bytes per line of the display text; the rest are the
// lines. The trace output is on, so that the texts built from the lines are built too.
//
// Checked besides the sanitizers: the blocks are in address order, none empty, each apart from the
// next by a gap, all inside the 32-bit address space, and the highest address the parsers report
// is the last block's last byte; the image written as Intel HEX and as S-records reads back as the
// same blocks; the display text of the first bytes fits the size the image asks for.
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/FuzzImage.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTraceDrain.h"
#include "image/KedLinkHexfile.h"

namespace {

using kedfuzz::Blocks;

// The image of aoBlocks written in one form and read back by a new object.
void CheckRoundTrip(const Blocks& aoBlocks, const bool bMotorola) {
    CKedLinkHexfile oWriter;
    for (const auto& poBlock : aoBlocks) {
        KED_FUZZ_CHECK(oWriter.AddMemoryBlock(poBlock->m_nAddress, poBlock->m_pData.get(), poBlock->m_nSize));
    }
    std::stringstream oText;
    KED_FUZZ_CHECK(bMotorola ? oWriter.SaveAsFileMotorola(oText) : oWriter.SaveAsFileIntel(oText));
    CKedLinkHexfile oReader;
    const unsigned int nResult =
        oReader.AnalizeFile(oText, bMotorola ? CKedLinkHexfile::eTypeMotorola : CKedLinkHexfile::eTypeIntel);
    // A Motorola image without blocks is an empty text, which reads as no data.
    KED_FUZZ_CHECK(nResult == CKedLinkHexfile::eResultOk ||
                   (bMotorola && aoBlocks.empty() && nResult == CKedLinkHexfile::eResultNoData));
    KED_FUZZ_CHECK(kedfuzz::SameBlocks(aoBlocks, oReader.GetMemoryBlocks()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const kedfuzz::CTraceDrain oTrace;
    if (nSize < 6) {
        return 0;
    }
    const bool bMotorola = (pData[0] & 0x01) != 0;
    unsigned int nBase = 0;
    if ((pData[0] & 0x02) != 0) {
        for (int i = 4; i >= 1; --i) {
            nBase = nBase << 8 | pData[i];
        }
    }
    const unsigned int nBytesPerLine = 1u + pData[5] % 64u;

    CKedLinkHexfile oImage;
    CKedLinkHexfile::CByteMap oMap;
    const std::string sText(reinterpret_cast<const char*>(pData + 6), nSize - 6);
    for (size_t nAt = 0; nAt < sText.size();) {
        const size_t nEnd = sText.find('\n', nAt);
        std::string sLine = sText.substr(nAt, nEnd == std::string::npos ? std::string::npos : nEnd - nAt);
        if (nEnd != std::string::npos) {
            sLine.push_back('\0');
        }
        const unsigned int nResult =
            bMotorola ? oImage.AnalizeLineMotorola(sLine, oMap) : oImage.AnalizeLineIntel(sLine, oMap, nBase);
        KED_FUZZ_CHECK(nResult == CKedLinkHexfile::eResultOk || nResult == CKedLinkHexfile::eResultInvalidRecordType ||
                       nResult == CKedLinkHexfile::eResultInvalidLineFormat ||
                       (!bMotorola && nResult == CKedLinkHexfile::eResultInvalidChecksum));
        KED_FUZZ_CHECK(nResult == CKedLinkHexfile::eResultOk || !oImage.GetErrorMessage().empty());
        nAt = nEnd == std::string::npos ? sText.size() : nEnd + 1;
    }

    Blocks aoBlocks;
    KED_FUZZ_CHECK(oMap.ToMemoryBlocks(aoBlocks));
    kedfuzz::CheckBlocksApart(aoBlocks);
    if (!aoBlocks.empty()) {
        const CKedLinkHexfile::SMemoryBlock& sLast = *aoBlocks.back();
        KED_FUZZ_CHECK(oImage.GetMaxAddress() == sLast.m_nAddress + (sLast.m_nSize - 1));
    }
    CheckRoundTrip(aoBlocks, false);
    CheckRoundTrip(aoBlocks, true);

    // The display text of up to 512 addresses from the first block on.
    for (const auto& poBlock : aoBlocks) {
        KED_FUZZ_CHECK(oImage.AddMemoryBlock(poBlock->m_nAddress, poBlock->m_pData.get(), poBlock->m_nSize));
    }
    if (!aoBlocks.empty()) {
        const uint32_t nFirst = aoBlocks.front()->m_nAddress;
        const uint32_t nLast = nFirst + std::min<uint32_t>(511, 0xFFFFFFFFu - nFirst);
        const size_t nBytes = oImage.GetPrintDumpSize(nBytesPerLine, nFirst, nLast);
        std::unique_ptr<char[]> pDump(new char[nBytes]());
        KED_FUZZ_CHECK(oImage.GetPrintDump(pDump.get(), nBytes, nBytesPerLine, nFirst, nLast));
        KED_FUZZ_CHECK(pDump[nBytes - 1] == '\0');
    }
    oTrace.Drain();
    return 0;
}
