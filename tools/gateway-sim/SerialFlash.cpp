#include "tools/gateway-sim/SerialFlash.h"

#include <algorithm>
#include <array>

namespace kedsim {

namespace {

enum EFlashCommand : uint8_t {
    eWriteDisable = 0x04,
    eReadStatus = 0x05,
    eWriteEnable = 0x06,
    ePageProgram = 0x02,
    eRead = 0x03,
    eFastRead = 0x0B,
    eSectorErase = 0x20,
    eChipErase = 0x60,
    eChipEraseAlt = 0xC7,
    eBlockErase = 0xD8,
    eReadId = 0x9F,
};

constexpr uint8_t kIdle = 0xFF;
constexpr uint8_t kManufacturer = 0xEF;
constexpr uint8_t kMemoryType = 0x40;
constexpr uint32_t kPageBytes = 256;
constexpr uint32_t kSectorBytes = 4096;
constexpr uint32_t kBlockBytes = 65536;
constexpr size_t kAddressEnd = 4;  // command byte and 3 address bytes

bool IsPowerOfTwo(const uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

uint8_t Log2(uint32_t n) {
    uint8_t nBits = 0;
    while (n > 1) {
        n >>= 1;
        ++nBits;
    }
    return nBits;
}

}  // namespace

bool CheckSpiFlashParams(const SSpiFlashParams& sParams, std::string& sError) {
    // The lower bound keeps one whole sector inside the memory; the upper one is as far as 3
    // address bytes reach.
    if (!IsPowerOfTwo(sParams.m_nSizeBytes) || sParams.m_nSizeBytes < kSectorBytes ||
        sParams.m_nSizeBytes > (1u << 24)) {
        sError = "the SPI flash size must be a power of two from 4096 to 16777216 bytes";
        return false;
    }
    return true;
}

CSerialFlash::CSerialFlash(const SSpiFlashParams& sParams) : m_anMemory(sParams.m_nSizeBytes, 0xFF) {}

void CSerialFlash::Transfer(const uint8_t* const pIn, const size_t nLenBytes, std::vector<uint8_t>& aoOut) {
    const size_t nStart = aoOut.size();
    aoOut.resize(nStart + nLenBytes, kIdle);
    if (nLenBytes == 0) {
        return;
    }
    uint8_t* const pOut = aoOut.data() + nStart;
    const uint8_t nCommand = pIn[0];
    const uint32_t nMask = SizeBytes() - 1;
    const bool bAddressed = nLenBytes >= kAddressEnd;
    const uint32_t nAddress =
        bAddressed ? ((static_cast<uint32_t>(pIn[1]) << 16) | (static_cast<uint32_t>(pIn[2]) << 8) | pIn[3]) & nMask
                   : 0;
    switch (nCommand) {
        case eReadId:
            for (size_t i = 1; i < nLenBytes && i <= 3; ++i) {
                pOut[i] = i == 1 ? kManufacturer : (i == 2 ? kMemoryType : Log2(SizeBytes()));
            }
            return;
        case eReadStatus: std::fill(pOut + 1, pOut + nLenBytes, StatusRegister()); return;
        case eWriteEnable: m_bWriteEnabled = true; return;
        case eWriteDisable: m_bWriteEnabled = false; return;
        case eRead:
        case eFastRead: {
            const size_t nFirst = nCommand == eRead ? kAddressEnd : kAddressEnd + 1;
            for (size_t i = nFirst; i < nLenBytes; ++i) {
                pOut[i] = m_anMemory[(nAddress + (i - nFirst)) & nMask];
            }
            return;
        }
        default: WriteCommand(nCommand, pIn, nLenBytes, bAddressed, nAddress); return;
    }
}

void CSerialFlash::WriteCommand(const uint8_t nCommand, const uint8_t* const pIn, const size_t nLenBytes,
                                const bool bAddressed, const uint32_t nAddress) {
    switch (nCommand) {
        case ePageProgram:
            if (m_bWriteEnabled && bAddressed) {
                Program(nAddress, pIn + kAddressEnd, nLenBytes - kAddressEnd);
            }
            break;
        case eSectorErase:
        case eBlockErase:
            if (m_bWriteEnabled && bAddressed) {
                const uint32_t nUnit = nCommand == eSectorErase ? kSectorBytes : std::min(kBlockBytes, SizeBytes());
                Erase(nAddress & ~(nUnit - 1), nUnit);
            }
            break;
        case eChipErase:
        case eChipEraseAlt:
            if (m_bWriteEnabled) {
                Erase(0, SizeBytes());
            }
            break;
        default: return;  // an unknown command changes nothing
    }
    // Every write command ends the write enable, whether it wrote or not.
    m_bWriteEnabled = false;
}

void CSerialFlash::Program(const uint32_t nAddress, const uint8_t* const pData, const size_t nLenBytes) {
    // The page buffer takes the bytes first (past the page end they wrap and the later byte wins),
    // then the page is programmed from it; untouched buffer bytes are 0xFF and change nothing.
    std::array<uint8_t, kPageBytes> anBuffer;
    anBuffer.fill(0xFF);
    uint32_t nOffset = nAddress & (kPageBytes - 1);
    for (size_t i = 0; i < nLenBytes; ++i) {
        anBuffer[nOffset] = pData[i];
        nOffset = (nOffset + 1) & (kPageBytes - 1);
    }
    const uint32_t nPage = nAddress & ~(kPageBytes - 1);
    for (uint32_t i = 0; i < kPageBytes; ++i) {
        m_anMemory[nPage + i] = static_cast<uint8_t>(m_anMemory[nPage + i] & anBuffer[i]);
    }
    m_nProgrammed += std::min<size_t>(nLenBytes, kPageBytes);
}

void CSerialFlash::Erase(const uint32_t nAddress, const uint32_t nLenBytes) {
    // Does no range check of its own; Transfer passes an aligned unit or the whole memory.
    std::fill(m_anMemory.begin() + nAddress, m_anMemory.begin() + nAddress + nLenBytes, 0xFF);
}

}  // namespace kedsim
