/*
 * Turns trace telegrams into wire bytes and takes received bytes apart again. Sending runs through
 * GetDatagram(), which calls the virtual GetData() and GetDataLen() and puts the header in front
 * of what they deliver. Receiving starts in the parsing constructor; the request classes then copy
 * the parsed telegram and read single fields out of m_anData. In a class that overrides the two
 * virtual methods m_nDataLen plays no part, and both methods derive their result from the same
 * fields, so a change to the layout in one has to be made in the other too.
 */
#include "trace/TraceTelegram.h"

#include <algorithm>
#include <utility>

namespace {

// The largest data part the 16-bit length field (data + 4) can announce.
constexpr size_t kMaxDataBytes = 0xFFFF - 4;

// Low byte first whatever the host's byte order: 0x4001 is appended as 01 40.
void PutU16(std::vector<uint8_t>& anOut, const uint16_t nValue) {
    anOut.push_back(static_cast<uint8_t>(nValue & 0xFF));
    anOut.push_back(static_cast<uint8_t>(nValue >> 8));
}

// The shifts 0, 8, 16 and 24 emit the lowest byte first, so 0x12345678 becomes 78 56 34 12.
void PutU32(std::vector<uint8_t>& anOut, const uint32_t nValue) {
    for (unsigned nShift = 0; nShift < 32; nShift += 8) {
        anOut.push_back(static_cast<uint8_t>((nValue >> nShift) & 0xFF));
    }
}

// Writes a 2-byte length and then that many characters, without a terminator. nLenBytes must not
// exceed sText.size(), or the iterator runs past the end, nor 65 535, or the length is truncated;
// FitTwoTexts delivers lengths that meet both.
void PutText(std::vector<uint8_t>& anOut, const std::string& sText, const size_t nLenBytes) {
    PutU16(anOut, static_cast<uint16_t>(nLenBytes));
    anOut.insert(anOut.end(), sText.begin(), sText.begin() + static_cast<std::ptrdiff_t>(nLenBytes));
}

// Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would reach the sign bit. The caller must have 4 readable bytes at pBytes.
uint32_t GetU32(const uint8_t* pBytes) {
    return static_cast<uint32_t>(pBytes[0]) | (static_cast<uint32_t>(pBytes[1]) << 8) |
           (static_cast<uint32_t>(pBytes[2]) << 16) | (static_cast<uint32_t>(pBytes[3]) << 24);
}

std::string TextFrom(const uint16_t nLenBytes, const char* pChars) {
    // Constructing a std::string from a null pointer with a length above 0 is undefined, so null
    // is turned into an empty text here for all the setters.
    if (pChars == nullptr || nLenBytes == 0) {
        return std::string();
    }
    return std::string(pChars, nLenBytes);
}

// Lengths of two texts that share the room left in one data part: the first keeps as much as fits,
// the second gets the rest.
std::pair<size_t, size_t> FitTwoTexts(const size_t nRoomBytes, const size_t nFirstBytes, const size_t nSecondBytes) {
    // With the 65 510 bytes a message leaves for both texts, a file name of 20 and a text of 65
    // 535 give 20 and 65 490. The subtraction in the next step cannot wrap, because nFirst is at
    // most nRoomBytes.
    const size_t nFirst = std::min(nFirstBytes, nRoomBytes);
    const size_t nSecond = std::min(nSecondBytes, nRoomBytes - nFirst);
    return {nFirst, nSecond};
}

}  // namespace

// ---- CTraceTelegram ------------------------------------------------------------------------------

CTraceTelegram::CTraceTelegram() = default;

CTraceTelegram::CTraceTelegram(const uint16_t nType) : m_nType(nType) {}

CTraceTelegram::CTraceTelegram(const uint8_t* pBytes, const size_t nLenBytes) {
    // At least one data byte is demanded besides the header, so a bare 6-byte header also leaves
    // the default values: type 0, counter 0, no data.
    if (pBytes == nullptr || nLenBytes < KED_TRACE_HEADER_BYTES + 1) {
        return;
    }
    const size_t nLengthField = static_cast<size_t>(pBytes[0]) | (static_cast<size_t>(pBytes[1]) << 8);
    m_nType = static_cast<uint16_t>(pBytes[2] | (pBytes[3] << 8));
    m_nCounter = static_cast<uint16_t>(pBytes[4] | (pBytes[5] << 8));
    // The length field is trusted only as far as bytes were actually received.
    const size_t nCovered = std::min(nLengthField, nLenBytes - 2);
    // The length field counts type, counter and data but not its own 2 bytes, hence the 2 taken
    // off the received size and the 4 taken off here. With 12 bytes received and a length field of
    // 20, nCovered is 10 and nData 6, exactly the bytes behind the header. A length field below 4
    // gives 0 instead of wrapping round.
    const size_t nData = nCovered > 4 ? nCovered - 4 : 0;
    m_anData.assign(pBytes + KED_TRACE_HEADER_BYTES, pBytes + KED_TRACE_HEADER_BYTES + nData);
    m_nDataLen = static_cast<uint16_t>(nData);
}

// Both calls on oOther are virtual, so a sending subclass serialises itself into plain bytes here.
// The length has to come from GetDataLen(), since m_nDataLen stays 0 in those classes.
CTraceTelegram::CTraceTelegram(const CTraceTelegram& oOther)
    : m_nDataLen(oOther.GetDataLen()), m_nType(oOther.m_nType), m_nCounter(oOther.m_nCounter) {
    const uint8_t* pData = oOther.GetData();
    m_anData.assign(pData, pData + m_nDataLen);
}

CTraceTelegram& CTraceTelegram::operator=(const CTraceTelegram& oOther) {
    if (this != &oOther) {
        // The copy is finished before anything in this object changes, so an allocation failure
        // leaves the target as it was; Swap() itself cannot throw.
        CTraceTelegram oCopy(oOther);
        Swap(oCopy);
    }
    return *this;
}

CTraceTelegram::~CTraceTelegram() = default;

void CTraceTelegram::Swap(CTraceTelegram& oOther) noexcept {
    std::swap(m_nDataLen, oOther.m_nDataLen);
    std::swap(m_nType, oOther.m_nType);
    std::swap(m_nCounter, oOther.m_nCounter);
    m_anData.swap(oOther.m_anData);
}

const uint8_t* CTraceTelegram::GetData() const { return m_anData.data(); }

uint16_t CTraceTelegram::GetDataLen() const { return m_nDataLen; }

// The length written to the header and the number of bytes copied both come from GetDataLen(),
// while the bytes come from GetData(). An override that reports more than it builds would make the
// insert read past the array. The result is an independent copy that later GetData() calls do not
// touch.
std::vector<uint8_t> CTraceTelegram::GetDatagram() const {
    const uint8_t* pData = GetData();
    const uint16_t nDataLen = GetDataLen();
    std::vector<uint8_t> anOut;
    anOut.reserve(KED_TRACE_HEADER_BYTES + nDataLen);
    PutU16(anOut, static_cast<uint16_t>(nDataLen + 4));
    PutU16(anOut, m_nType);
    PutU16(anOut, m_nCounter);
    anOut.insert(anOut.end(), pData, pData + nDataLen);
    return anOut;
}

// ---- CTraceMessageTelegram -----------------------------------------------------------------------

namespace {
// Everything but the two texts: 4 + 4 + 1 + 1 + 4 + 1 + 2, plus 2 for each text's length field. It
// has to follow any change to the sequence in GetData().
constexpr size_t kMessageFixedBytes = 21;
}

CTraceMessageTelegram::CTraceMessageTelegram() : CTraceTelegram(KED_TRACE_TYPE_MESSAGE) {}

void CTraceMessageTelegram::SetFileName(const uint16_t nLenBytes, const char* pChars) {
    m_sFileName = TextFrom(nLenBytes, pChars);
}

void CTraceMessageTelegram::SetMessageText(const uint16_t nLenBytes, const char* pChars) {
    m_sMessageText = TextFrom(nLenBytes, pChars);
}

// Computed from the stored texts without building the data, with the same room as in GetData(), so
// both cut at the same place. The largest result is 65 531, which with the 4 header bytes counted
// by the length field makes 65 535.
uint16_t CTraceMessageTelegram::GetDataLen() const {
    const auto [nFile, nText] =
        FitTwoTexts(kMaxDataBytes - kMessageFixedBytes, m_sFileName.size(), m_sMessageText.size());
    return static_cast<uint16_t>(kMessageFixedBytes + nFile + nText);
}

const uint8_t* CTraceMessageTelegram::GetData() const {
    const auto [nFile, nText] =
        FitTwoTexts(kMaxDataBytes - kMessageFixedBytes, m_sFileName.size(), m_sMessageText.size());
    // Starting from an empty array makes repeated calls give the same bytes instead of appending.
    // The returned pointer is good only until the next call, which may move the array.
    m_anData.clear();
    m_anData.reserve(kMessageFixedBytes + nFile + nText);
    PutU32(m_anData, m_nTimeSeconds);
    PutU32(m_anData, m_nTimeMicroseconds);
    m_anData.push_back(m_nLevel);
    m_anData.push_back(m_nCategory);
    PutU32(m_anData, m_nBitmask);
    m_anData.push_back(m_nExtra);
    PutU16(m_anData, m_nLine);
    PutText(m_anData, m_sFileName, nFile);
    PutText(m_anData, m_sMessageText, nText);
    return m_anData.data();
}

// ---- CTraceActivateReqTelegram -------------------------------------------------------------------

CTraceActivateReqTelegram::CTraceActivateReqTelegram() : CTraceTelegram(KED_TRACE_TYPE_ACTIVATE_REQ) {}

CTraceActivateReqTelegram::CTraceActivateReqTelegram(const CTraceTelegram& oReceived) : CTraceTelegram(oReceived) {
    // The type is forced whatever the received telegram carried, and CalcCrc() works on this
    // value, not on the received one.
    m_nType = KED_TRACE_TYPE_ACTIVATE_REQ;
}

// Six bytes are the level, N and one complete bitmask; a shorter request reads as level 0.
uint8_t CTraceActivateReqTelegram::GetTraceLevel() const { return m_nDataLen >= 6 ? m_anData[0] : 0; }

unsigned CTraceActivateReqTelegram::GetBitmaskCount() const {
    if (m_nDataLen < 2) {
        return 0;
    }
    const unsigned nDeclared = m_anData[1];
    // Only whole bitmasks count. A request that declares 5 but has 11 data bytes carries (11 - 2)
    // / 4 = 2, so 2 is returned and GetFilterBitmask() never reads a partial one.
    const unsigned nCarried = (m_nDataLen - 2u) / 4u;
    return std::min({nDeclared, KED_TRACE_CATEGORY_COUNT, nCarried});
}

uint32_t CTraceActivateReqTelegram::GetFilterBitmask(const unsigned nIndex) const {
    if (nIndex >= GetBitmaskCount()) {
        return 0;
    }
    return GetU32(&m_anData[2 + 4 * static_cast<size_t>(nIndex)]);
}

uint8_t CTraceActivateReqTelegram::GetCrc() const {
    if (m_nDataLen < 2) {
        return 0;
    }
    // The position follows the declared count, not the carried one. For N = 2 the CRC is at offset
    // 2 + 8 = 10, so 11 data bytes are needed; a request cut short yields 0 rather than some
    // bitmask byte.
    const size_t nOffset = 2 + 4 * static_cast<size_t>(std::min<unsigned>(m_anData[1], KED_TRACE_CATEGORY_COUNT));
    return nOffset < m_nDataLen ? m_anData[nOffset] : 0;
}

unsigned CTraceActivateReqTelegram::CalcCrc() const {
    // The length is rebuilt from the data actually kept, so it differs from the received field
    // when the datagram was shorter than announced.
    const unsigned nLengthField = m_nDataLen + 4u;
    unsigned nCrc = (nLengthField & 0xFF) ^ ((nLengthField >> 8) & 0xFF);
    nCrc ^= (m_nType & 0xFFu) ^ (m_nType >> 8);
    nCrc ^= (m_nCounter & 0xFFu) ^ (m_nCounter >> 8);
    // Written as i + 1 < length so that the last byte, where the CRC sits, is left out and a
    // length of 0 does not wrap round.
    for (size_t i = 0; i + 1 < m_nDataLen; ++i) {
        nCrc ^= m_anData[i];
    }
    return nCrc;
}

// ---- CTraceGetCategoriesCnfTelegram --------------------------------------------------------------

CTraceGetCategoriesCnfTelegram::CTraceGetCategoriesCnfTelegram() : CTraceTelegram(KED_TRACE_TYPE_GET_CATEGORIES_CNF) {}

int CTraceGetCategoriesCnfTelegram::SetCategoryName(const uint8_t nCategory, const uint8_t nLenBytes,
                                                    const char* pChars) {
    if (nCategory >= KED_TRACE_CATEGORY_COUNT) {
        return -1;
    }
    // The cut to 32 also keeps each length within the single byte that GetData() writes for it.
    const size_t nKept = std::min<size_t>(nLenBytes, MAX_NAME_BYTES);
    m_asNames[nCategory] = TextFrom(static_cast<uint16_t>(nKept), pChars);
    return 0;
}

unsigned CTraceGetCategoriesCnfTelegram::GetCategoriesCount() const {
    // Searched from the top, because unnamed categories below the highest named one still count:
    // with names for 0 and 3 only, the result is 4, and 1 and 2 go out with length 0.
    for (unsigned n = KED_TRACE_CATEGORY_COUNT; n > 0; --n) {
        if (!m_asNames[n - 1].empty()) {
            return n;
        }
    }
    return 0;
}

uint16_t CTraceGetCategoriesCnfTelegram::GetDataLen() const {
    const unsigned nCount = GetCategoriesCount();
    // One byte for the count and one length byte per category; with 32 full names that is 1 + 32 +
    // 32 * 32 = 1057, far inside 16 bits.
    size_t nLen = 1 + nCount;
    for (unsigned n = 0; n < nCount; ++n) {
        nLen += m_asNames[n].size();
    }
    return static_cast<uint16_t>(nLen);
}

const uint8_t* CTraceGetCategoriesCnfTelegram::GetData() const {
    const unsigned nCount = GetCategoriesCount();
    m_anData.clear();
    m_anData.push_back(static_cast<uint8_t>(nCount));
    for (unsigned n = 0; n < nCount; ++n) {
        m_anData.push_back(static_cast<uint8_t>(m_asNames[n].size()));
        m_anData.insert(m_anData.end(), m_asNames[n].begin(), m_asNames[n].end());
    }
    return m_anData.data();
}

// ---- CTraceActivateCnfTelegram -------------------------------------------------------------------

CTraceActivateCnfTelegram::CTraceActivateCnfTelegram() : CTraceTelegram(KED_TRACE_TYPE_ACTIVATE_CNF) {}

uint16_t CTraceActivateCnfTelegram::GetDataLen() const { return 1; }

const uint8_t* CTraceActivateCnfTelegram::GetData() const {
    // assign() replaces the old content, so the array holds exactly the one byte that GetDataLen()
    // reports.
    m_anData.assign(1, m_nReturnCode);
    return m_anData.data();
}

// ---- CStatusReqTelegram --------------------------------------------------------------------------

CStatusReqTelegram::CStatusReqTelegram() = default;

CStatusReqTelegram::CStatusReqTelegram(const CTraceTelegram& oReceived) : CTraceTelegram(oReceived) {}

uint8_t CStatusReqTelegram::GetCategory() const { return m_nDataLen == 5 ? m_anData[0] : 0; }

// The bitmask starts behind the category byte; demanding exactly 5 bytes means GetU32 reads bytes
// 1 to 4 and no further.
uint32_t CStatusReqTelegram::GetFilterBitmask() const { return m_nDataLen == 5 ? GetU32(&m_anData[1]) : 0; }

// ---- CStatusCnfTelegram --------------------------------------------------------------------------

namespace {
constexpr size_t kStatusFixedBytes = 4 + 4 + 1 + 4 + 4 + 2 + 2;
}

CStatusCnfTelegram::CStatusCnfTelegram() : CTraceTelegram(KED_TRACE_TYPE_STATUS_CNF) {}

void CStatusCnfTelegram::SetName(const uint16_t nLenBytes, const char* pChars) {
    m_sName = TextFrom(nLenBytes, pChars);
}

void CStatusCnfTelegram::SetValue(const uint16_t nLenBytes, const char* pChars) {
    m_sValue = TextFrom(nLenBytes, pChars);
}

uint16_t CStatusCnfTelegram::GetDataLen() const {
    // The name is passed first and so keeps its bytes longest; GetData() must pass the same room
    // and order.
    const auto [nName, nValue] = FitTwoTexts(kMaxDataBytes - kStatusFixedBytes, m_sName.size(), m_sValue.size());
    return static_cast<uint16_t>(kStatusFixedBytes + nName + nValue);
}

const uint8_t* CStatusCnfTelegram::GetData() const {
    const auto [nName, nValue] = FitTwoTexts(kMaxDataBytes - kStatusFixedBytes, m_sName.size(), m_sValue.size());
    m_anData.clear();
    m_anData.reserve(kStatusFixedBytes + nName + nValue);
    PutU32(m_anData, m_anHeadValues[0]);
    PutU32(m_anData, m_anHeadValues[1]);
    m_anData.push_back(m_nByteValue);
    PutU32(m_anData, m_anTailValues[0]);
    PutU32(m_anData, m_anTailValues[1]);
    PutText(m_anData, m_sName, nName);
    PutText(m_anData, m_sValue, nValue);
    return m_anData.data();
}
