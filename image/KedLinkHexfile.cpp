#include "image/KedLinkHexfile.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <numeric>

#include "runtime/KedFile.h"
#include "runtime/KedFileStatus.h"
#include "runtime/KedStringFunc.h"
#include "trace/TraceServer.h"

namespace {

constexpr uint8_t kTraceCategory = 3;
constexpr uint32_t kTraceBitmask = 0xFFFFFFFFu;
constexpr uint8_t kTraceError = 0x01;
constexpr uint8_t kTraceWarning = 0x02;
constexpr uint8_t kTraceInfo = 0x04;
constexpr uint8_t kTraceIgnored = 0x08;
constexpr uint8_t kTraceProgress = 0x10;

// Lines are read into a buffer of this size: 1023 characters and the NUL of getline.
constexpr std::streamsize kLineBufferBytes = 1024;

// One past the highest address 0xFFFFFFFF; the value needs 33 bits, hence the 64-bit type.
constexpr uint64_t kAddressSpaceBytes = 1ull << 32;

// Shared by all images in the process; the atomic increment gives each unnamed image its own
// number, even across threads.
std::atomic<unsigned int> g_nTempFilenameLfdNr{1};

bool WouldTrace(const uint8_t nLevel) { return CTraceServer::WouldSend(nLevel, kTraceCategory, kTraceBitmask); }

// The line number is sent as 16 bits, and the result of sending is dropped so that tracing cannot
// change the outcome of a load.
void Trace(const uint8_t nLevel, const int nLine, const std::string& sText) {
    (void)CTraceServer::SendTraceMessage(nLevel, kTraceCategory, kTraceBitmask, static_cast<uint16_t>(nLine), __FILE__,
                                         sText.c_str(), 0);
}

// The text is built only when a trace client would receive it.
#define KED_HEXFILE_TRACE(nLevel, textExpr)      \
    do {                                         \
        if (WouldTrace(nLevel)) {                \
            Trace((nLevel), __LINE__, textExpr); \
        }                                        \
    } while (0)

// Digit values; anything that is not a hex digit counts as 0 without an error.
struct SHexTable {
    // The zero initialisation is what makes every character without an entry count as 0.
    unsigned char m_anValue[256] = {};
    constexpr SHexTable() {
        for (int c = 0; c < 10; ++c) {
            m_anValue['0' + c] = static_cast<unsigned char>(c);
        }
        for (int c = 0; c < 6; ++c) {
            m_anValue['A' + c] = static_cast<unsigned char>(10 + c);
            m_anValue['a' + c] = static_cast<unsigned char>(10 + c);
        }
    }
};
constexpr SHexTable kHex;

bool IsHexDigit(const char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// True when the nCount characters from nPos are all hex digits; the caller has checked that they
// are inside the line.
bool AllHexDigits(const std::string& sLine, const std::size_t nPos, const std::size_t nCount) {
    return std::all_of(sLine.begin() + static_cast<std::ptrdiff_t>(nPos),
                       sLine.begin() + static_cast<std::ptrdiff_t>(nPos + nCount), IsHexDigit);
}

// The type a first line gives: ':' Intel, 'S' Motorola, anything else (an empty line too) binary.
CKedLinkHexfile::EType TypeOfFirstLine(const std::string& sLine) {
    if (sLine.empty() || (sLine[0] != ':' && sLine[0] != 'S')) {
        return CKedLinkHexfile::eTypeBinary;
    }
    return sLine[0] == ':' ? CKedLinkHexfile::eTypeIntel : CKedLinkHexfile::eTypeMotorola;
}

// The byte of the two digits at nPos; the caller has checked that both are inside the line.
unsigned int ByteAt(const std::string& sLine, const std::size_t nPos) {
    // The cast to unsigned char keeps characters above 0x7F from becoming negative indexes where
    // char is signed. The digits "3A" give 3 << 4 | 10 = 0x3A.
    return static_cast<unsigned int>(kHex.m_anValue[static_cast<unsigned char>(sLine[nPos])] << 4 |
                                     kHex.m_anValue[static_cast<unsigned char>(sLine[nPos + 1])]);
}

// True when nCount bytes from nAddress stay inside the 32-bit address space.
bool FitsAddressSpace(const uint64_t nAddress, const uint64_t nCount) {
    // The sum is formed in 64 bits so that it cannot wrap: one byte at 0xFFFFFFFF gives exactly
    // 2^32 and fits, two bytes do not.
    return nAddress + nCount <= kAddressSpaceBytes;
}

// Reads one line as getline into a buffer of kLineBufferBytes does. False when nothing could be
// read. Otherwise sLine holds the characters, plus a NUL in place of an ending line feed, and
// bTooLong tells that the line went on beyond 1023 characters.
bool ReadLine(std::istream& oStream, char* pBuffer, std::string& sLine, bool& bTooLong) {
    oStream.getline(pBuffer, kLineBufferBytes);
    // The count includes an extracted line feed, so an empty line yields 1 and is not taken for
    // the end of the input.
    const std::streamsize nExtracted = oStream.gcount();
    bTooLong = false;
    if (nExtracted == 0) {
        return false;
    }
    // With characters extracted, the fail state means that the buffer filled up before a line feed
    // came. It must be tested before the branch for a complete line, which drops one from the
    // count.
    if (oStream.fail()) {
        bTooLong = true;
        sLine.assign(pBuffer, static_cast<std::size_t>(nExtracted));
    } else if (oStream.eof()) {
        // The last line ended without a line feed, so every extracted character is text and no NUL
        // is added.
        sLine.assign(pBuffer, static_cast<std::size_t>(nExtracted));
    } else {
        // The line feed was counted but not stored, hence one less. A carriage return before it
        // stays in the line, because the files are opened in binary mode.
        sLine.assign(pBuffer, static_cast<std::size_t>(nExtracted - 1));
        sLine.push_back('\0');
    }
    return true;
}

// Keeps a message whole when it is read as a C string: the NUL that stands for a line feed would
// cut off whatever follows it.
void ReplaceNul(std::string& sText) { std::replace(sText.begin(), sText.end(), '\0', '.'); }

// The UTF-8 byte-order mark that editors on some systems put before the first line.
const std::string kByteOrderMark = "\xEF\xBB\xBF";
// How many lines a binary file is looked into for records after blank lines: enough for any
// editor's leading blank lines, little for a binary file that only happens to begin with them.
constexpr int kBlankLinesLookedAt = 16;

// True when sLine begins as a record of either form: ':' and a hex digit, or 'S' and a digit.
bool ReadsAsRecord(const std::string& sLine) {
    return sLine.size() >= 2 &&
           ((sLine[0] == ':' && IsHexDigit(sLine[1])) || (sLine[0] == 'S' && sLine[1] >= '0' && sLine[1] <= '9'));
}

bool IsBlankLine(const std::string& sLine) {
    return std::all_of(sLine.begin(), sLine.end(),
                       [](const char c) { return c == '\0' || std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// An S-record's check byte is the ones' complement of the sum of the count, address and data
// bytes; the line holds the nCount bytes after the count.
bool MotorolaCheckByteMatches(const std::string& sLine, const unsigned int nCount) {
    unsigned int nSum = nCount;
    for (unsigned int i = 0; i + 1 < nCount; ++i) {
        nSum += ByteAt(sLine, 4 + 2 * i);
    }
    return (~nSum & 0xFFu) == ByteAt(sLine, 2 + 2 * nCount);
}

}  // namespace

// ---- memory block ---------------------------------------------------------------------------

CKedLinkHexfile::SMemoryBlock::SMemoryBlock(const uint32_t nAddress, const unsigned char* pSource, const uint32_t nSize)
    : m_nAddress(nAddress), m_nSize(nSize), m_pData(nSize > 0 ? new unsigned char[nSize]() : nullptr) {
    // Without a source the block stays filled with zeros, which CutIntoBlocks uses to create a
    // block first and copy the runs into it afterwards.
    if (pSource != nullptr && nSize > 0) {
        std::memcpy(m_pData.get(), pSource, nSize);
    }
}

// Compares size and content only; two blocks at different addresses can be equal. An empty block
// has no buffer, so memcmp is skipped for it.
bool CKedLinkHexfile::SMemoryBlock::operator==(const SMemoryBlock& sOther) const {
    return m_nSize == sOther.m_nSize &&
           (m_nSize == 0 || std::memcmp(m_pData.get(), sOther.m_pData.get(), m_nSize) == 0);
}

// ---- byte map -------------------------------------------------------------------------------

bool CKedLinkHexfile::CByteMap::SetByte(const uint32_t nAddress, const unsigned char nByte) {
    // The byte is stored before its run is known, because a new run records the position of this
    // byte as its offset.
    try {
        m_anBytes.push_back(nByte);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!m_aoRuns.empty()) {
        SRun& sLast = m_aoRuns.back();
        // Only the last run can grow, since its bytes are the ones at the end of m_anBytes.
        // Setting 0x100, 0x101 and 0x200 gives a run of 2 bytes at offset 0 and a run of 1 byte at
        // offset 2. The 64-bit sum keeps a run that ends at 0xFFFFFFFF from being continued at
        // address 0.
        if (static_cast<uint64_t>(sLast.m_nAddress) + sLast.m_nSize == nAddress) {
            ++sLast.m_nSize;
            return true;
        }
    }
    try {
        m_aoRuns.push_back(SRun{nAddress, 1, m_anBytes.size() - 1});
    } catch (const std::bad_alloc&) {
        // Takes the byte back so that no stored byte is left without a run.
        m_anBytes.pop_back();
        return false;
    }
    return true;
}

// Clearing alone would keep the capacity; the shrink requests ask for the memory to be given back.
void CKedLinkHexfile::CByteMap::Clear() {
    m_aoRuns.clear();
    m_aoRuns.shrink_to_fit();
    m_anBytes.clear();
    m_anBytes.shrink_to_fit();
}

// Replaces the content of aoBlocks completely: on success by the new blocks, on lack of memory by
// nothing, never by a partial image.
bool CKedLinkHexfile::CByteMap::ToMemoryBlocks(MemoryBlockVector& aoBlocks) const {
    aoBlocks.clear();
    try {
        CutIntoBlocks(aoBlocks);
    } catch (const std::bad_alloc&) {
        aoBlocks.clear();
        return false;
    }
    return true;
}

void CKedLinkHexfile::CByteMap::CutIntoBlocks(MemoryBlockVector& aoBlocks) const {
    // Indexes are sorted instead of the runs because an index is also the run's place in the file,
    // which is needed again below.
    std::vector<std::size_t> anOrder(m_aoRuns.size());
    std::iota(anOrder.begin(), anOrder.end(), 0);
    std::sort(anOrder.begin(), anOrder.end(), [this](const std::size_t nLeft, const std::size_t nRight) {
        return m_aoRuns[nLeft].m_nAddress < m_aoRuns[nRight].m_nAddress;
    });

    // Runs that overlap or touch form one block. Their bytes are copied in file order, so where
    // runs overlap the later byte stays.
    std::size_t nFirst = 0;
    // Example in file order: A is 4 bytes at 0x100, B 2 bytes at 0x200, C 4 bytes at 0x102. By
    // address the order is A, C, B. A and C share the block from 0x100 up to but not including
    // 0x106, with C's bytes at 0x102 and 0x103, and B gets its own block.
    while (nFirst < anOrder.size()) {
        const uint64_t nStart = m_aoRuns[anOrder[nFirst]].m_nAddress;
        uint64_t nEnd = nStart + m_aoRuns[anOrder[nFirst]].m_nSize;
        std::size_t nPast = nFirst + 1;
        while (nPast < anOrder.size() && m_aoRuns[anOrder[nPast]].m_nAddress <= nEnd) {
            const SRun& sRun = m_aoRuns[anOrder[nPast]];
            // The maximum is needed because a run can lie wholly inside the one before it and must
            // not pull the end back.
            nEnd = std::max(nEnd, static_cast<uint64_t>(sRun.m_nAddress) + sRun.m_nSize);
            ++nPast;
        }
        // Sorting the plain indexes of this group puts its runs back into file order, on which the
        // rule for overlapping bytes depends.
        std::sort(anOrder.begin() + static_cast<std::ptrdiff_t>(nFirst),
                  anOrder.begin() + static_cast<std::ptrdiff_t>(nPast));

        // A block's size is 32-bit: only a run over the whole address space needs a second one.
        const std::size_t nFirstBlock = aoBlocks.size();
        // The 64-bit start can reach 2^32 and end the loop. A group over all 2^32 bytes gives one
        // block of 0xFFFFFFFF bytes and one of a single byte.
        for (uint64_t nBlockStart = nStart; nBlockStart < nEnd;) {
            const uint64_t nSize = std::min<uint64_t>(nEnd - nBlockStart, 0xFFFFFFFFu);
            aoBlocks.push_back(std::make_unique<SMemoryBlock>(static_cast<uint32_t>(nBlockStart), nullptr,
                                                              static_cast<uint32_t>(nSize)));
            nBlockStart += nSize;
        }
        for (std::size_t i = nFirst; i < nPast; ++i) {
            const SRun& sRun = m_aoRuns[anOrder[i]];
            const uint64_t nRunEnd = static_cast<uint64_t>(sRun.m_nAddress) + sRun.m_nSize;
            // Only the blocks made for this group are visited. A run may reach into both of them,
            // so the part common to run and block is copied for each.
            for (std::size_t b = nFirstBlock; b < aoBlocks.size(); ++b) {
                SMemoryBlock& sBlock = *aoBlocks[b];
                const uint64_t nFrom = std::max<uint64_t>(sRun.m_nAddress, sBlock.m_nAddress);
                const uint64_t nTo =
                    std::min<uint64_t>(nRunEnd, static_cast<uint64_t>(sBlock.m_nAddress) + sBlock.m_nSize);
                if (nFrom < nTo) {
                    std::memcpy(sBlock.m_pData.get() + (nFrom - sBlock.m_nAddress),
                                m_anBytes.data() + sRun.m_nOffset + (nFrom - sRun.m_nAddress), nTo - nFrom);
                }
            }
        }
        nFirst = nPast;
    }
}

// ---- loading --------------------------------------------------------------------------------

CKedLinkHexfile::~CKedLinkHexfile() = default;

unsigned int CKedLinkHexfile::LoadFile(const char* sName, const EType eType) {
    m_strErrorMessage.clear();
    m_asWarnings.clear();
    if (sName == nullptr) {
        return eResultOk;
    }
    unsigned int nResult = eResultOk;
    try {
        m_strFilename = sName;
        std::ifstream oStream(sName, std::ios::in | std::ios::binary);
        if (!oStream.is_open()) {
            m_strErrorMessage = "File <" + m_strFilename + "> could not be opened.";
            KED_HEXFILE_TRACE(kTraceError, m_strErrorMessage);
            return eResultCannotOpen;
        }
        nResult = AnalizeFile(oStream, eType);
        // The same stream: a second open of a FIFO would wait for a writer that has gone.
        if (nResult == eResultOk && m_eType == eTypeBinary) {
            nResult = LoadBinaryFrom(oStream, sName);
        }
    } catch (const std::bad_alloc&) {
        nResult = OutOfMemory();
    }
    if (nResult != eResultOk) {
        KED_HEXFILE_TRACE(kTraceError, m_strErrorMessage);
        if (nResult == eResultInvalidLineFormat || nResult == eResultInvalidChecksum) {
            m_strErrorMessage =
                "File <" + m_strFilename + ">: checksum error.\n\n" + m_strErrorMessage + "\nIgnore error? ";
        } else {
            m_strErrorMessage = "File <" + m_strFilename + ">: could not be opened.\n\n" + m_strErrorMessage;
        }
    }
    return nResult;
}

CKedLinkHexfile::EType CKedLinkHexfile::GetFileType(const char* sName) {
    if (sName == nullptr) {
        return eTypeAuto;
    }
    std::ifstream oStream(sName, std::ios::in | std::ios::binary);
    char acBuffer[kLineBufferBytes];
    std::string sLine;
    bool bTooLong = false;
    if (!oStream.is_open() || !ReadLine(oStream, acBuffer, sLine, bTooLong)) {
        return eTypeAuto;
    }
    return TypeOfFirstLine(sLine);
}

unsigned int CKedLinkHexfile::LoadFileBinary(const char* sName) {
    if (sName == nullptr) {
        return eResultCannotOpen;
    }
    std::ifstream oStream(sName, std::ios::in | std::ios::binary);
    if (!oStream.is_open()) {
        return eResultCannotOpen;
    }
    return LoadBinaryFrom(oStream, sName);
}

unsigned int CKedLinkHexfile::LoadBinaryFrom(std::istream& oStream, const char* sName) {
    CKedFileStatus oStatus;
    if (!CKedFile::GetStatus(sName, oStatus)) {
        return eResultCannotOpen;
    }
    // A block's size is 32-bit; cutting the size to its low bits would lose the rest silently.
    if (oStatus.m_nFileSize > 0xFFFFFFFFu) {
        m_strErrorMessage = "File <" + std::string(sName) + "> is too large for a binary image.";
        return eResultCannotOpen;
    }
    const uint32_t nSize = static_cast<uint32_t>(oStatus.m_nFileSize);
    oStream.clear();
    oStream.seekg(0, std::ios::beg);
    if (nSize > 0 && oStream.fail()) {
        return eResultCannotOpen;
    }
    try {
        auto poBlock = std::make_unique<SMemoryBlock>(0, nullptr, nSize);
        if (nSize > 0) {
            oStream.read(reinterpret_cast<char*>(poBlock->m_pData.get()), static_cast<std::streamsize>(nSize));
            // A file that shrank since its status was read: keep only the bytes that are there.
            const uint32_t nRead = static_cast<uint32_t>(oStream.gcount());
            if (nRead < nSize) {
                poBlock = std::make_unique<SMemoryBlock>(0, poBlock->m_pData.get(), nRead);
            }
        }
        (void)AddMemoryBlock(poBlock.release());
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
    return eResultOk;
}

unsigned int CKedLinkHexfile::AnalizeFile(std::istream& oStream, const EType eType) {
    m_asWarnings.clear();
    m_sFirstLineFailure = SLineFailure();
    m_nBrokenLines = 0;
    m_nLineNumber = 0;
    char acBuffer[kLineBufferBytes];
    std::string sLine;
    bool bTooLong = false;
    if (!ReadLine(oStream, acBuffer, sLine, bTooLong)) {
        const std::string sText = "Eingabe " + m_strFilename + " enthaelt keine Daten.";
        KED_HEXFILE_TRACE(kTraceWarning, sText);
        m_strErrorMessage = sText;
        return eResultNoData;
    }
    m_nLineNumber = 1;
    m_eType = eType != eTypeAuto ? eType : TypeOfFirstLine(sLine);
    if (m_eType == eTypeBinary) {
        if (eType == eTypeAuto) {
            CheckTextTakenAsBinary(oStream, sLine);
        }
        m_nLineNumber = 0;
        return eResultOk;
    }
    KED_HEXFILE_TRACE(kTraceInfo, "Datei " + m_strFilename + " wird geladen. ");
    KED_HEXFILE_TRACE(kTraceProgress, "start reading input lines.");
    return AnalizeLines(oStream, sLine, bTooLong);
}

unsigned int CKedLinkHexfile::AnalizeLines(std::istream& oStream, std::string& sLine, bool bTooLong) {
    // Every load starts afresh: what an image holds must not depend on the files loaded before.
    m_nMaxAddress = 0;
    m_nMinAddress = 0;
    m_bFirstExtendedAddress = true;
    m_bEndRecordSeen = false;

    CByteMap oMap;
    unsigned int nBase = 0;
    unsigned int nResult = eResultOk;
    char acBuffer[kLineBufferBytes];
    for (;;) {
        unsigned int nLineResult =
            m_eType == eTypeIntel ? AnalizeLineIntel(sLine, oMap, nBase) : AnalizeLineMotorola(sLine, oMap);
        // The rest of an overlong line cannot be told from the next line: stop, and say so
        // rather than report a shortened image as loaded.
        if (bTooLong) {
            nLineResult = LineFailure(eResultInvalidLineFormat, "Invalid format in data line: ", sLine);
        }
        if (nLineResult != eResultOk) {
            nResult = nLineResult;
            NoteBrokenLine(nLineResult, sLine);
        }
        if (bTooLong || !ReadLine(oStream, acBuffer, sLine, bTooLong)) {
            break;
        }
        ++m_nLineNumber;
    }
    m_nLineNumber = 0;
    // The reader takes a file that stops after any whole record; without its end record an Intel
    // file may have been cut short. (S-record files often end without a termination record, ours
    // too, so their end tells nothing.)
    if (m_eType == eTypeIntel && !m_bEndRecordSeen) {
        Warn(eWarningNoEndRecord, std::string());
    }
    KED_HEXFILE_TRACE(kTraceProgress, "reading input lines completed.");
    if (!oMap.ToMemoryBlocks(m_vecMemoryBlocks)) {
        nResult = OutOfMemory();
    }
    KED_HEXFILE_TRACE(kTraceProgress, "input lines converted to internal data structure.");
    oMap.Clear();
    KED_HEXFILE_TRACE(kTraceProgress, "internal byte map is destructed.");
    return nResult;
}

// Hands the code back so that a caller can set the message and return in one statement. Each call
// overwrites the message, so the last failure is the one reported.
unsigned int CKedLinkHexfile::LineFailure(const unsigned int nResult, const char* sText, const std::string& sLine) {
    m_strErrorMessage = sText;
    m_strErrorMessage += sLine;
    ReplaceNul(m_strErrorMessage);
    return nResult;
}

void CKedLinkHexfile::NoteBrokenLine(const unsigned int nResult, const std::string& sLine) {
    if (m_nBrokenLines++ == 0) {
        m_sFirstLineFailure.m_nResult = nResult;
        m_sFirstLineFailure.m_nLine = m_nLineNumber;
        m_sFirstLineFailure.m_sLine = sLine;
        ReplaceNul(m_sFirstLineFailure.m_sLine);
    }
}

// Uses the code for a file that cannot be opened, so LoadFile does not offer to ignore the error.
unsigned int CKedLinkHexfile::OutOfMemory() {
    m_strErrorMessage = "Not enough memory for the image.";
    return eResultCannotOpen;
}

void CKedLinkHexfile::Warn(const EWarning eWarning, const std::string& sLine) {
    for (const SLoadWarning& sWarning : m_asWarnings) {
        if (sWarning.m_eWarning == eWarning) {
            return;
        }
    }
    SLoadWarning sWarning{eWarning, sLine, m_nLineNumber};
    ReplaceNul(sWarning.m_sLine);
    m_asWarnings.push_back(std::move(sWarning));
}

void CKedLinkHexfile::CheckTextTakenAsBinary(std::istream& oStream, const std::string& sFirstLine) {
    std::string sLine = sFirstLine;
    if (sLine.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
        sLine.erase(0, kByteOrderMark.size());
    }
    char acBuffer[kLineBufferBytes];
    bool bTooLong = false;
    for (int nLine = 0; IsBlankLine(sLine) && nLine < kBlankLinesLookedAt; ++nLine) {
        if (!ReadLine(oStream, acBuffer, sLine, bTooLong)) {
            m_nLineNumber = 0;
            return;
        }
        ++m_nLineNumber;
    }
    if (ReadsAsRecord(sLine)) {
        Warn(eWarningTextAsBinary, sLine);
    }
    m_nLineNumber = 0;
}

void CKedLinkHexfile::RaiseMaxAddress(const uint32_t nAddress) {
    if (nAddress > m_nMaxAddress) {
        m_nMaxAddress = nAddress;
    }
}

// The first base is taken unconditionally: the minimum starts at 0, and no base could ever be
// below that.
void CKedLinkHexfile::SetExtendedBase(const unsigned int nBase) {
    if (m_bFirstExtendedAddress || nBase < m_nMinAddress) {
        m_nMinAddress = nBase;
        m_bFirstExtendedAddress = false;
    }
}

// Record layout (digit positions): ':' | count 1-2 | address 3-6 | type 7-8 | data from 9 | checksum.
unsigned int CKedLinkHexfile::AnalizeLineIntel(const std::string& sLine, CByteMap& oMap, unsigned int& nBase) {
    if (sLine.empty() || sLine[0] == ';') {
        return eResultOk;
    }
    if (sLine[0] != ':' || sLine.size() < 11) {
        if (KedStrTrim(sLine.c_str()).empty()) {
            return eResultOk;
        }
        return LineFailure(eResultInvalidLineFormat, "Invalid format in data line: ", sLine);
    }
    const unsigned int nCount = ByteAt(sLine, 1);
    const unsigned int nType = ByteAt(sLine, 7);
    if (2 * nCount + 11 > sLine.size()) {
        return LineFailure(eResultInvalidLineFormat, "Invalid format in data line: ", sLine);
    }
    if (!AllHexDigits(sLine, 1, 2 * nCount + 10)) {
        Warn(eWarningNonHexDigit, sLine);
    }
    const unsigned int nAddress = ByteAt(sLine, 3) << 8 | ByteAt(sLine, 5);
    const unsigned int nChecksum = ByteAt(sLine, 9 + 2 * nCount);
    unsigned int nSum = nCount + (nAddress >> 8) + (nAddress & 0xFFu) + nType;

    switch (nType) {
        case 0: {
            const uint64_t nFirst = static_cast<uint64_t>(nBase) + nAddress;
            if (!FitsAddressSpace(nFirst, nCount)) {
                return LineFailure(eResultInvalidLineFormat, "Invalid format in data line: ", sLine);
            }
            for (unsigned int i = 0; i < nCount; ++i) {
                const unsigned int nByte = ByteAt(sLine, 9 + 2 * i);
                nSum += nByte;
                const uint32_t nAt = static_cast<uint32_t>(nFirst + i);
                if (!oMap.SetByte(nAt, static_cast<unsigned char>(nByte))) {
                    return OutOfMemory();
                }
                RaiseMaxAddress(nAt);
            }
            break;
        }
        case 1: m_bEndRecordSeen = true; break;
        case 2:
        case 4: {
            // Both digits pairs of the address must be inside the record.
            if (nCount < 2) {
                return LineFailure(eResultInvalidLineFormat, "Invalid format in data line: ", sLine);
            }
            const unsigned int nHigh = ByteAt(sLine, 9);
            const unsigned int nLow = ByteAt(sLine, 11);
            nSum += nHigh + nLow;
            const unsigned int nValue = nHigh << 8 | nLow;
            nBase = nType == 2 ? nValue << 4 : nValue << 16;
            SetExtendedBase(nBase);
            break;
        }
        case 5: {
            if (nCount < 4) {
                return LineFailure(eResultInvalidLineFormat, "Invalid format in data line: ", sLine);
            }
            nSum += ByteAt(sLine, 9) + ByteAt(sLine, 11) + ByteAt(sLine, 13) + ByteAt(sLine, 15);
            break;
        }
        default: return LineFailure(eResultInvalidRecordType, "Invalid record type in data line: ", sLine);
    }

    if ((256 - nSum % 256) % 256 == nChecksum) {
        return eResultOk;
    }
    const unsigned int nResult = LineFailure(eResultInvalidChecksum, "Invalid checksum in data line: ", sLine);
    std::cout << m_strErrorMessage << '\n';
    return nResult;
}

// Record layout (digit positions): 'S' type | count 2-3 | address from 4 (2, 3 or 4 bytes) | data |
// check byte. The count covers address, data and check byte.
unsigned int CKedLinkHexfile::AnalizeLineMotorola(const std::string& sLine, CByteMap& oMap) {
    if (sLine.empty()) {
        return eResultOk;
    }
    if (sLine[0] != 'S' || sLine.size() < 8) {
        if (KedStrTrim(sLine.c_str()).empty()) {
            return eResultOk;
        }
        return LineFailure(eResultInvalidLineFormat, "Invalid format in data line: ", sLine);
    }
    unsigned int nAddressBytes = 0;
    switch (sLine[1]) {
        case '0':
        case '7':
        case '8':
        case '9': KED_HEXFILE_TRACE(kTraceIgnored, "Ignored S-record format: " + sLine); return eResultOk;
        case '5': KED_HEXFILE_TRACE(kTraceWarning, "Not supported S-record format: " + sLine); return eResultOk;
        case '1': nAddressBytes = 2; break;
        case '2': nAddressBytes = 3; break;
        case '3': nAddressBytes = 4; break;
        default: return LineFailure(eResultInvalidRecordType, "Invalid record type in data line: ", sLine);
    }
    const unsigned int nCount = ByteAt(sLine, 2);
    if (2 * nCount + 4 > sLine.size()) {
        return LineFailure(eResultInvalidLineFormat, "Invalid format in data line (line length): ", sLine);
    }
    // The count must cover at least the address and the check byte.
    if (nCount < nAddressBytes + 1) {
        return LineFailure(eResultInvalidLineFormat, "Invalid format in data line: ", sLine);
    }
    uint64_t nFirst = 0;
    for (unsigned int i = 0; i < nAddressBytes; ++i) {
        nFirst = nFirst << 8 | ByteAt(sLine, 4 + 2 * i);
    }
    const unsigned int nDataBytes = nCount - nAddressBytes - 1;
    if (!FitsAddressSpace(nFirst, nDataBytes)) {
        return LineFailure(eResultInvalidLineFormat, "Invalid format in data line: ", sLine);
    }
    if (!AllHexDigits(sLine, 2, 2 * nCount + 2)) {
        Warn(eWarningNonHexDigit, sLine);
    }
    // The reader does not verify the check byte, so a record with a wrong one is only a warning.
    if (!MotorolaCheckByteMatches(sLine, nCount)) {
        Warn(eWarningCheckByte, sLine);
    }
    const std::size_t nDataPos = 4 + 2 * nAddressBytes;
    for (unsigned int i = 0; i < nDataBytes; ++i) {
        const uint32_t nAt = static_cast<uint32_t>(nFirst + i);
        if (!oMap.SetByte(nAt, static_cast<unsigned char>(ByteAt(sLine, nDataPos + 2 * i)))) {
            return OutOfMemory();
        }
        RaiseMaxAddress(nAt);
    }
    return eResultOk;
}

// ---- blocks and bytes -----------------------------------------------------------------------

bool CKedLinkHexfile::AddMemoryBlock(SMemoryBlock* poBlock) {
    // Ownership is taken at once, so the block is freed on every path that returns false; the
    // caller must not touch it after a failure.
    std::unique_ptr<SMemoryBlock> poOwned(poBlock);
    if (poOwned == nullptr || !FitsAddressSpace(poOwned->m_nAddress, poOwned->m_nSize)) {
        return false;
    }
    // Size and address are copied first because poOwned is empty after the move.
    const uint32_t nSize = poOwned->m_nSize;
    const uint32_t nAddress = poOwned->m_nAddress;
    try {
        m_vecMemoryBlocks.push_back(std::move(poOwned));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (nSize > 0) {
        // Subtracting 1 first keeps the sum within 32 bits: 16 bytes at 0xFFFFFFF0 end at
        // 0xFFFFFFFF. An empty block has no last address and leaves the maximum as it is.
        RaiseMaxAddress(nAddress + (nSize - 1));
    }
    return true;
}

bool CKedLinkHexfile::AddMemoryBlock(const uint32_t nAddress, const unsigned char* pData, const uint32_t nSize) {
    // Tested before the block is made, so a range that does not fit costs no allocation or copy.
    if (!FitsAddressSpace(nAddress, nSize)) {
        return false;
    }
    try {
        return AddMemoryBlock(new SMemoryBlock(nAddress, pData, nSize));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void CKedLinkHexfile::ClearMemoryBlocks() { m_vecMemoryBlocks.clear(); }

unsigned char CKedLinkHexfile::GetDataByte(const uint32_t nAddress) const {
    if (nAddress > m_nMaxAddress) {
        return 0;
    }
    // Added blocks are not merged with those already there, so where blocks overlap the first one
    // in the vector supplies the byte.
    for (const auto& poBlock : m_vecMemoryBlocks) {
        // Compares the distance from the start rather than an end address, which would wrap to 0
        // for a block that reaches 0xFFFFFFFF.
        if (nAddress >= poBlock->m_nAddress && nAddress - poBlock->m_nAddress < poBlock->m_nSize) {
            return poBlock->m_pData[nAddress - poBlock->m_nAddress];
        }
    }
    // An address outside all blocks reads as 0, the same as a stored zero.
    return 0;
}

void CKedLinkHexfile::SetDataByte(const uint32_t nAddress, const unsigned char nByte) {
    // Searches in the same order as GetDataByte, so the byte written is the one read back.
    for (const auto& poBlock : m_vecMemoryBlocks) {
        if (nAddress >= poBlock->m_nAddress && nAddress - poBlock->m_nAddress < poBlock->m_nSize) {
            poBlock->m_pData[nAddress - poBlock->m_nAddress] = nByte;
            return;
        }
    }
    // An address in no block gets a block of its own with one byte, even next to an existing
    // block. Lack of memory leaves this method as an exception.
    m_vecMemoryBlocks.push_back(std::make_unique<SMemoryBlock>(nAddress, &nByte, 1));
    RecalcMinMax();
}

void CKedLinkHexfile::RecalcMinMax() {
    bool bAny = false;
    uint32_t nMin = 0;
    uint32_t nMax = 0;
    for (const auto& poBlock : m_vecMemoryBlocks) {
        // An empty block covers no address, and its size minus 1 would wrap around.
        if (poBlock->m_nSize == 0) {
            continue;
        }
        const uint32_t nLast = poBlock->m_nAddress + (poBlock->m_nSize - 1);
        nMin = bAny ? std::min(nMin, poBlock->m_nAddress) : poBlock->m_nAddress;
        nMax = bAny ? std::max(nMax, nLast) : nLast;
        bAny = true;
    }
    m_nMaxAddress = nMax;
    // Without any bytes the maximum becomes 0 while the minimum keeps its former value.
    if (bAny) {
        m_nMinAddress = nMin;
    }
}

// Adds up block sizes in 64 bits; addresses covered by two blocks count twice.
uint64_t CKedLinkHexfile::GetTotalBytes() const {
    uint64_t nTotal = 0;
    for (const auto& poBlock : m_vecMemoryBlocks) {
        nTotal += poBlock->m_nSize;
    }
    return nTotal;
}

void CKedLinkHexfile::SetFilename(const char* sName) {
    if (sName != nullptr) {
        m_strFilename = sName;
    } else {
        // Each call with a null name takes a new number, so the names run tmp1, tmp2 and so on.
        m_strFilename = "tmp" + std::to_string(g_nTempFilenameLfdNr.fetch_add(1));
    }
}

std::string CKedLinkHexfile::GetSizeString(const int n) {
    // Only exact multiples of 1024 are shown in kbyte: 2048 gives "2 kbyte", 1500 gives "1500
    // byte", and 0 gives "0 kbyte".
    if (n % 1024 == 0) {
        return std::to_string(n / 1024) + " kbyte";
    }
    return std::to_string(n) + " byte";
}
