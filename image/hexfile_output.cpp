// CKedLinkHexfile, the output side: saving in the three forms and the display text.
#include <algorithm>
#include <fstream>
#include <new>
#include <ostream>
#include <vector>

#include "image/KedLinkHexfile.h"

namespace {

// Raising this is limited by the 64 characters of CRecordLine: an S3 record takes 15 characters
// plus two per data byte, so 16 bytes use 47 and 24 bytes would be the most that fit.
constexpr unsigned int kBytesPerRecord = 16;
constexpr const char* kNotBinaryText =
    "Data could not be saved in binary format because of StartAddress != 0 OR multiple blocks in hex data.\n\n";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Builds one record line of upper-case hex digits.
class CRecordLine {
public:
    explicit CRecordLine(const char* sStart) : m_nLen(0) {
        while (*sStart != '\0') {
            m_acText[m_nLen++] = *sStart++;
        }
    }
    // Uses only the low eight bits of nByte; higher bits are dropped. Nothing checks the space
    // left in m_acText, so callers must keep to kBytesPerRecord data bytes.
    void Byte(const unsigned int nByte) {
        m_acText[m_nLen++] = kHexDigits[(nByte >> 4) & 0xFu];
        m_acText[m_nLen++] = kHexDigits[nByte & 0xFu];
    }
    // Adds the line end to the buffer itself, so it is called once, as the last step for a line.
    void WriteTo(std::ostream& oStream) {
        m_acText[m_nLen++] = '\n';
        oStream.write(m_acText, static_cast<std::streamsize>(m_nLen));
    }

private:
    // The longest record: "S3", count, 4 address bytes, 16 data bytes, check byte, line end.
    char m_acText[64];
    std::size_t m_nLen;
};

// The fixed start gives two data bytes, address 0 and record type 4, which add up to the 6 in the
// check sum. For nUpper 0x0800 the sum is 6 + 8 + 0 = 14 and the check byte 242, giving
// ":020000040800F2".
void WriteIntelUpperAddress(std::ostream& oStream, const unsigned int nUpper) {
    CRecordLine oLine(":02000004");
    oLine.Byte(nUpper >> 8);
    oLine.Byte(nUpper & 0xFFu);
    // The outer remainder turns 256 into 0 when the sum is a multiple of 256.
    oLine.Byte((256 - (6 + (nUpper >> 8) + (nUpper & 0xFFu)) % 256) % 256);
    oLine.WriteTo(oStream);
}

// Only the low 16 bits of nAddress are written, so the caller must have sent the upper half before
// and must keep the record within one 64 KiB range. Bytes 01 02 at 0x0010 sum to 2 + 0x10 + 3 =
// 21, so the check byte is 235 and the line ":020010000102EB".
void WriteIntelData(std::ostream& oStream, const uint32_t nAddress, const unsigned char* pData,
                    const unsigned int nCount) {
    CRecordLine oLine(":");
    const unsigned int nLow = nAddress & 0xFFFFu;
    unsigned int nSum = nCount + (nLow >> 8) + (nLow & 0xFFu);
    oLine.Byte(nCount);
    oLine.Byte(nLow >> 8);
    oLine.Byte(nLow & 0xFFu);
    // The record type for data; being 0, it needs no share in nSum.
    oLine.Byte(0);
    for (unsigned int i = 0; i < nCount; ++i) {
        oLine.Byte(pData[i]);
        nSum += pData[i];
    }
    oLine.Byte((256 - nSum % 256) % 256);
    oLine.WriteTo(oStream);
}

// nCount must be at least 1, since the last address is computed from nCount - 1. Bytes 01 02 at
// 0x0010 give the count 5 and the sum 5 + 0x10 + 3 = 0x18, whose complement is E7:
// "S10500100102E7".
void WriteMotorolaData(std::ostream& oStream, const uint32_t nAddress, const unsigned char* pData,
                       const unsigned int nCount) {
    const uint32_t nLast = nAddress + (nCount - 1);
    // Chosen by the last byte, not the first: 16 bytes at 0xFFF8 end at 0x10007 and become an S2
    // record although their start fits into 16 bits.
    const unsigned int nAddressBytes = nLast <= 0xFFFFu ? 2 : nLast <= 0xFFFFFFu ? 3 : 4;
    const char* const sType = nAddressBytes == 2 ? "S1" : nAddressBytes == 3 ? "S2" : "S3";
    CRecordLine oLine(sType);
    // The count covers the address, the data and the check byte, but neither the type nor itself.
    const unsigned int nRecordCount = nCount + nAddressBytes + 1;
    unsigned int nSum = nRecordCount;
    oLine.Byte(nRecordCount);
    // The test comes before the decrement, so the body sees nAddressBytes - 1 down to 0 and writes
    // the highest address byte first, without the unsigned index wrapping inside the loop.
    for (unsigned int i = nAddressBytes; i-- > 0;) {
        const unsigned int nByte = (nAddress >> (8 * i)) & 0xFFu;
        oLine.Byte(nByte);
        nSum += nByte;
    }
    for (unsigned int i = 0; i < nCount; ++i) {
        oLine.Byte(pData[i]);
        nSum += pData[i];
    }
    oLine.Byte(~nSum & 0xFFu);
    oLine.WriteTo(oStream);
}

}  // namespace

unsigned int CKedLinkHexfile::SaveFile(const char* sName, const EType eType) {
    // Cleared first because SaveTo puts its own text in front of whatever message the writing step
    // leaves.
    m_strErrorMessage.clear();
    if (sName == nullptr) {
        return eResultOk;
    }
    try {
        return SaveTo(sName, eType);
    } catch (const std::bad_alloc&) {
        m_strErrorMessage = "Not enough memory to save the image.";
        return eResultCannotSave;
    }
}

unsigned int CKedLinkHexfile::SaveTo(const char* sName, const EType eType) {
    const std::string sFile = sName;
    // Every value other than the two hex types counts as binary, eTypeAuto included.
    const bool bBinary = eType != eTypeIntel && eType != eTypeMotorola;
    // Checked before the file is opened: a save that cannot succeed must not empty the file.
    if (bBinary && !CanSaveAsBinary()) {
        m_strErrorMessage = "File " + sFile + " could not be saved.\n\n" + kNotBinaryText;
        return eResultCannotSave;
    }
    // Binary mode keeps line feeds and data bytes unchanged on platforms that translate text
    // files. Opening already empties an existing file, so a write that fails later does not bring
    // back its old content.
    std::ofstream oStream(sFile, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!oStream.is_open()) {
        m_strErrorMessage = "File " + sFile + " could not be opened.\n\n";
        return eResultCannotOpen;
    }
    bool bSaved = true;
    if (eType == eTypeIntel) {
        bSaved = SaveAsFileIntel(oStream);
    } else if (eType == eTypeMotorola) {
        bSaved = SaveAsFileMotorola(oStream);
    } else {
        bSaved = SaveAsFileBinary(oStream) == eResultOk;
    }
    // Closing flushes what is still buffered, and a failure there shows only in the stream state,
    // so the state is tested afterwards. That test also catches a failed binary write, for which
    // SaveAsFileBinary still returns eResultOk.
    oStream.close();
    if (!bSaved || oStream.fail()) {
        m_strErrorMessage = "File " + sFile + " could not be saved.\n\n" + m_strErrorMessage;
        return eResultCannotSave;
    }
    // Reached only after a complete save; every failure leaves the previous file name in place.
    m_strFilename = sFile;
    return eResultOk;
}

bool CKedLinkHexfile::SaveAsFileIntel(std::ostream& oStream) const {
    // Starts at 0 like the base of a load, so data below 64 KiB needs no address record. It
    // carries over from block to block, and a later block back in the lowest 64 KiB gets a record
    // with upper address 0.
    unsigned int nCurrentUpper = 0;
    for (const auto& poBlock : m_vecMemoryBlocks) {
        uint32_t nOffset = 0;
        while (nOffset < poBlock->m_nSize) {
            const uint32_t nAddress = poBlock->m_nAddress + nOffset;
            const unsigned int nUpper = nAddress >> 16;
            if (nUpper != nCurrentUpper) {
                WriteIntelUpperAddress(oStream, nUpper);
                nCurrentUpper = nUpper;
            }
            // A record ends at the next 64 KiB boundary: its 16-bit address cannot go beyond.
            const uint32_t nToBoundary = 0x10000u - (nAddress & 0xFFFFu);
            // At least 1 in every pass, so the loop ends. A block of 32 bytes at 0x1FFF8 becomes 8
            // bytes at 0x1FFF8, then, after a new upper address record, 16 at 0x20000 and 8 at
            // 0x20010.
            const unsigned int nCount = std::min({kBytesPerRecord, poBlock->m_nSize - nOffset, nToBoundary});
            WriteIntelData(oStream, nAddress, poBlock->m_pData.get() + nOffset, nCount);
            nOffset += nCount;
        }
    }
    // Written for an image without blocks too, which then consists of this line alone.
    oStream << ":00000001FF\n";
    return oStream.good();
}

bool CKedLinkHexfile::SaveAsFileMotorola(std::ostream& oStream) const {
    for (const auto& poBlock : m_vecMemoryBlocks) {
        uint32_t nOffset = 0;
        while (nOffset < poBlock->m_nSize) {
            // No boundary limit is needed here, as WriteMotorolaData picks the address width for
            // each record; one image can therefore mix S1, S2 and S3. The loop condition keeps
            // nCount at 1 or more.
            const unsigned int nCount = std::min(kBytesPerRecord, poBlock->m_nSize - nOffset);
            WriteMotorolaData(oStream, poBlock->m_nAddress + nOffset, poBlock->m_pData.get() + nOffset, nCount);
            nOffset += nCount;
        }
    }
    return oStream.good();
}

bool CKedLinkHexfile::CanSaveAsBinary() const {
    // Blocks are counted whether or not they hold bytes, so an empty block beside a filled one
    // already rules out the binary form.
    return m_vecMemoryBlocks.empty() || (m_vecMemoryBlocks.size() == 1 && m_vecMemoryBlocks[0]->m_nAddress == 0);
}

unsigned int CKedLinkHexfile::SaveAsFileBinary(std::ostream& oStream) {
    if (!CanSaveAsBinary()) {
        m_strErrorMessage = kNotBinaryText + m_strErrorMessage;
        return eResultCannotSaveBinary;
    }
    if (!m_vecMemoryBlocks.empty()) {
        const SMemoryBlock& sBlock = *m_vecMemoryBlocks[0];
        oStream.write(reinterpret_cast<const char*>(sBlock.m_pData.get()),
                      static_cast<std::streamsize>(sBlock.m_nSize));
    }
    // Says only that the image had a suitable form; whether the bytes were written is left to the
    // stream state.
    return eResultOk;
}

// ---- display text ---------------------------------------------------------------------------

std::size_t CKedLinkHexfile::GetNumberOfBytesNeedForLine(const unsigned int nBytesPerLine) {
    // Widened before the multiplication, which could overflow unsigned int where std::size_t is
    // larger.
    const std::size_t nPositions = nBytesPerLine;
    // Each position takes two digits, a blank and a text character; each started group of eight
    // adds a blank, and the line feed is the last one. 16 positions need 64 + 2 + 1 = 67
    // characters, 10 need 40 + 2 + 1 = 43.
    return nPositions * 4 + (nPositions + 7) / 8 + 1;
}

namespace {

// The lines and the length of a range clipped to the highest address; no lines when it is empty.
struct SDumpRange {
    uint64_t m_nFirst = 0;
    // 64 bits wide because the full address range has 2^32 addresses, one more than 32 bits can
    // count.
    uint64_t m_nCount = 0;
    uint64_t m_nLines = 0;
};

SDumpRange ClipRange(const unsigned int nBytesPerLine, const uint32_t nFirst, const uint32_t nLast,
                     const uint32_t nMaxAddress) {
    SDumpRange sRange;
    const uint32_t nClippedLast = std::min(nLast, nMaxAddress);
    // Also covers a range given backwards and one that starts above the highest address. A line
    // length of 0 must stop here, before the division below.
    if (nBytesPerLine == 0 || nFirst > nClippedLast) {
        return sRange;
    }
    sRange.m_nFirst = nFirst;
    sRange.m_nCount = static_cast<uint64_t>(nClippedLast) - nFirst + 1;
    // Rounds up: addresses 0 to 0x20 are 33 bytes, which at 16 per line make 3 lines.
    sRange.m_nLines = (sRange.m_nCount + nBytesPerLine - 1) / nBytesPerLine;
    return sRange;
}

// The byte and a present flag for each address of a window, taken from the first block that holds
// the address.
class CDumpWindow {
public:
    // Keeps a reference to the blocks, so they must outlive the window and stay unchanged while it
    // is used. nBytes is the largest count Fill accepts.
    CDumpWindow(const CKedLinkHexfile::MemoryBlockVector& aoBlocks, const std::size_t nBytes)
        : m_aoBlocks(aoBlocks), m_anBytes(nBytes), m_abPresent(nBytes) {}

    void Fill(const uint64_t nStart, const std::size_t nCount) {
        // Only the flags of the first nCount positions are reset. Old bytes, and old flags beyond
        // nCount, stay behind, so readers must keep within the count and ask IsPresent before
        // Byte.
        std::fill(m_abPresent.begin(), m_abPresent.begin() + static_cast<std::ptrdiff_t>(nCount), 0);
        const uint64_t nEnd = nStart + nCount;
        for (const auto& poBlock : m_aoBlocks) {
            // The overlap of block and window, in 64 bits because a block may end at 0x100000000.
            // For a window from 0 to 4096 and 32 bytes at 0xFF0 it runs from 4080 to 4096; for a
            // block outside the window, or an empty one, nFrom is not below nTo and the loop is
            // skipped.
            const uint64_t nFrom = std::max<uint64_t>(nStart, poBlock->m_nAddress);
            const uint64_t nTo =
                std::min<uint64_t>(nEnd, static_cast<uint64_t>(poBlock->m_nAddress) + poBlock->m_nSize);
            for (uint64_t nAt = nFrom; nAt < nTo; ++nAt) {
                const std::size_t nIndex = static_cast<std::size_t>(nAt - nStart);
                // Keeps the byte of the earlier block where blocks overlap, the same choice
                // GetDataByte documents.
                if (m_abPresent[nIndex] == 0) {
                    m_abPresent[nIndex] = 1;
                    m_anBytes[nIndex] = poBlock->m_pData[nAt - poBlock->m_nAddress];
                }
            }
        }
    }
    bool IsPresent(const std::size_t nIndex) const { return m_abPresent[nIndex] != 0; }
    unsigned char Byte(const std::size_t nIndex) const { return m_anBytes[nIndex]; }

private:
    const CKedLinkHexfile::MemoryBlockVector& m_aoBlocks;
    std::vector<unsigned char> m_anBytes;
    std::vector<unsigned char> m_abPresent;
};

char DisplayChar(const unsigned char nByte) { return nByte >= 0x20 && nByte < 0x7F ? static_cast<char>(nByte) : '.'; }

// One line of nBytesPerLine positions for the window bytes from nIndex on, nLeft of which are in
// the range; returns the position after its line feed.
char* RenderLine(char* pOut, const CDumpWindow& oWindow, const std::size_t nIndex, const unsigned int nBytesPerLine,
                 const uint64_t nLeft) {
    // Each position yields three characters here and one in the second loop, whatever it holds, so
    // every line has exactly the length that GetNumberOfBytesNeedForLine gives and the buffer size
    // check relies on.
    for (unsigned int p = 0; p < nBytesPerLine; ++p) {
        if (p % 8 == 0) {
            *pOut++ = ' ';
        }
        // Tested before IsPresent, since positions past the range may still carry flags from the
        // previous window.
        if (p >= nLeft) {
            pOut = std::fill_n(pOut, 3, ' ');
        } else if (oWindow.IsPresent(nIndex + p)) {
            const unsigned char nByte = oWindow.Byte(nIndex + p);
            *pOut++ = kHexDigits[nByte >> 4];
            *pOut++ = kHexDigits[nByte & 0xFu];
            *pOut++ = ' ';
        } else {
            pOut = std::fill_n(pOut, 2, '-');
            *pOut++ = ' ';
        }
    }
    for (unsigned int p = 0; p < nBytesPerLine; ++p) {
        *pOut++ = p < nLeft && oWindow.IsPresent(nIndex + p) ? DisplayChar(oWindow.Byte(nIndex + p)) : ' ';
    }
    *pOut++ = '\n';
    return pOut;
}

// The lines of the range, gathered a window of nLinesPerWindow lines at a time, and a NUL.
void RenderDump(char* pOut, CDumpWindow& oWindow, const unsigned int nBytesPerLine, const SDumpRange& sRange,
                const uint64_t nLinesPerWindow) {
    for (uint64_t nLine = 0; nLine < sRange.m_nLines; nLine += nLinesPerWindow) {
        const uint64_t nWindowStart = sRange.m_nFirst + nLine * nBytesPerLine;
        // The last window may be shorter. With 16 bytes per line and 256 lines per window,
        // addresses 0 to 0x17FF take one window of 4096 bytes and one of 2048.
        const uint64_t nWindowCount =
            std::min<uint64_t>(nLinesPerWindow * nBytesPerLine, sRange.m_nFirst + sRange.m_nCount - nWindowStart);
        oWindow.Fill(nWindowStart, static_cast<std::size_t>(nWindowCount));
        for (uint64_t nDone = 0; nDone < nWindowCount; nDone += nBytesPerLine) {
            // The rest of the window is passed, not the length of the line: 40 addresses at 16 per
            // line give 40, 24 and 8, and only the last line is padded.
            pOut = RenderLine(pOut, oWindow, static_cast<std::size_t>(nDone), nBytesPerLine, nWindowCount - nDone);
        }
    }
    *pOut = '\0';
}

}  // namespace

std::size_t CKedLinkHexfile::GetPrintDumpSize(const unsigned int nBytesPerLine, const uint32_t nFirstAddress,
                                              const uint32_t nLastAddress) const {
    const SDumpRange sRange = ClipRange(nBytesPerLine, nFirstAddress, nLastAddress, m_nMaxAddress);
    // An empty range has no lines and needs 1, the NUL alone.
    return static_cast<std::size_t>(sRange.m_nLines) * GetNumberOfBytesNeedForLine(nBytesPerLine) + 1;
}

bool CKedLinkHexfile::GetPrintDump(char* pBuffer, const std::size_t nBufferBytes, const unsigned int nBytesPerLine,
                                   const uint32_t nFirstAddress, const uint32_t nLastAddress) const {
    if (pBuffer == nullptr || nBufferBytes == 0) {
        return false;
    }
    // Set before the checks so that each later failure leaves an empty text.
    pBuffer[0] = '\0';
    // A line length of 0 needs its own test: GetPrintDumpSize returns 1 for it, which any buffer
    // meets, and the division for nLinesPerWindow would follow.
    if (nBytesPerLine == 0 || nBufferBytes < GetPrintDumpSize(nBytesPerLine, nFirstAddress, nLastAddress)) {
        return false;
    }
    const SDumpRange sRange = ClipRange(nBytesPerLine, nFirstAddress, nLastAddress, m_nMaxAddress);
    // The bytes are gathered a window of whole lines at a time, so memory stays small whatever
    // the range.
    constexpr uint64_t kWindowBytes = 4096;
    // 16 bytes per line give 256 lines, 24 give 170 (4080 bytes). Lines longer than 4096 are
    // handled one at a time, and the window grows to that length.
    const uint64_t nLinesPerWindow = std::max<uint64_t>(1, kWindowBytes / nBytesPerLine);
    try {
        CDumpWindow oWindow(m_vecMemoryBlocks, static_cast<std::size_t>(nLinesPerWindow * nBytesPerLine));
        RenderDump(pBuffer, oWindow, nBytesPerLine, sRange, nLinesPerWindow);
    } catch (const std::bad_alloc&) {
        // The buffer still holds the empty text, because memory is requested only when the window
        // is built, before RenderDump writes its first character.
        return false;
    }
    return true;
}

bool CKedLinkHexfile::GetPrintDump(char* pBuffer, const std::size_t nBufferBytes,
                                   const unsigned int nBytesPerLine) const {
    // With a highest address of 0 the range is still one address long, so an image without data
    // shows one line with a single "--".
    return GetPrintDump(pBuffer, nBufferBytes, nBytesPerLine, 0, m_nMaxAddress);
}
