#include "tools/gateway-sim/SerialEeprom.h"

#include <cstdio>

namespace kedsim {

namespace {

constexpr uint8_t kAddressFamily = 0xA0;  // 1010xxxx: serial EEPROMs

bool IsPowerOfTwo(const uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The page size of the usual part of a memory size (24C02: 8, 24C16: 16, 24C64: 32, ...).
uint16_t UsualPageBytes(const uint32_t nSizeBytes) {
    if (nSizeBytes <= 256) {
        return 8;
    }
    if (nSizeBytes <= 2048) {
        return 16;
    }
    if (nSizeBytes <= 8192) {
        return 32;
    }
    if (nSizeBytes <= 32768) {
        return 64;
    }
    if (nSizeBytes <= 65536) {
        return 128;
    }
    return 256;
}

SEepromParams WithPageSize(SEepromParams sParams) {
    if (sParams.m_nPageBytes == 0) {
        sParams.m_nPageBytes = UsualPageBytes(sParams.m_nSizeBytes);
    }
    return sParams;
}

}  // namespace

bool CompleteEepromParams(SEepromParams& sParams, std::string& sError) {
    const uint32_t nOffsetBits = sParams.m_nType & 0xFFu;
    const uint32_t nAddressBits = (sParams.m_nType >> 8) & 0x3u;
    if ((sParams.m_nType & 0xF800u) != 0 || (nOffsetBits != 8 && nOffsetBits != 16)) {
        sError = "the EEPROM type must have 8 or 16 offset bits (bits 0-7) and a variant in bits 8-10";
        return false;
    }
    if (sParams.m_nChip > 7) {
        sError = "the chip pins are a number from 0 to 7";
        return false;
    }
    const uint32_t nReach = 1u << (nOffsetBits + nAddressBits);
    if (!IsPowerOfTwo(sParams.m_nSizeBytes) || sParams.m_nSizeBytes < 128 || sParams.m_nSizeBytes > nReach) {
        char acError[120];
        std::snprintf(acError, sizeof acError,
                      "the EEPROM size must be a power of two from 128 to %u bytes for type 0x%03X", nReach,
                      sParams.m_nType);
        sError = acError;
        return false;
    }
    if (sParams.m_nPageBytes == 0) {
        sParams.m_nPageBytes = UsualPageBytes(sParams.m_nSizeBytes);
    }
    if (!IsPowerOfTwo(sParams.m_nPageBytes) || sParams.m_nPageBytes > 256 ||
        sParams.m_nPageBytes > sParams.m_nSizeBytes) {
        sError = "the EEPROM page size must be a power of two up to 256 bytes";
        return false;
    }
    return true;
}

CSerialEeprom::CSerialEeprom(const SEepromParams& sParams)
    : m_sParams(WithPageSize(sParams)),
      m_nOffsetBytes((sParams.m_nType & 0xFFu) >= 9 ? 2u : 1u),
      m_nHighCount((sParams.m_nType >> 8) & 0x3u),
      m_anMemory(sParams.m_nSizeBytes, 0xFF) {
    const uint8_t nChip = sParams.m_nChip;
    // Pins that the variant lacks are masked off. For 0x100 and chip 3 the bits are 3 << 2 = 0x0C,
    // so BaseAddress returns 0xAC.
    switch (sParams.m_nType & 0x700u) {
        case 0x000:
            m_nChipMask = 0x0E;
            m_nChipBits = static_cast<uint8_t>((nChip & 7) << 1);
            break;
        case 0x100:
            m_nChipMask = 0x0C;
            m_nChipBits = static_cast<uint8_t>((nChip & 3) << 2);
            break;
        case 0x200:
            m_nChipMask = 0x08;
            m_nChipBits = static_cast<uint8_t>((nChip & 1) << 3);
            break;
        case 0x500:
            m_nChipMask = 0x06;
            m_nChipBits = static_cast<uint8_t>((nChip & 3) << 1);
            m_nHighShift = 3;
            break;
        case 0x600:
            m_nChipMask = 0x02;
            m_nChipBits = static_cast<uint8_t>((nChip & 1) << 1);
            m_nHighShift = 2;
            break;
        // Mask and bits both stay 0, so Selects takes any address byte with the right upper
        // nibble.
        default: break;
    }
}

uint8_t CSerialEeprom::BaseAddress() const { return static_cast<uint8_t>(kAddressFamily | m_nChipBits); }

bool CSerialEeprom::Selects(const uint8_t nAddressByte) const {
    return (nAddressByte & 0xF0) == kAddressFamily && (nAddressByte & m_nChipMask) == m_nChipBits;
}

uint32_t CSerialEeprom::HighBits(const uint8_t nAddressByte) const {
    // Type 0x208 and address byte 0xA4: 0xA4 >> 1 is 0x52, and the mask 3 leaves 2. Without high
    // bits the mask is 0, and so is the result.
    return (static_cast<uint32_t>(nAddressByte) >> m_nHighShift) & ((1u << m_nHighCount) - 1u);
}

bool CSerialEeprom::Start(const uint8_t nAddressByte) {
    m_anPageBuffer.clear();
    m_eMode = EMode::eIdle;
    const bool bBusy = m_nBusyLeft > 0;
    if (bBusy) {
        --m_nBusyLeft;
    }
    if (!Selects(nAddressByte) || bBusy) {
        return false;
    }
    m_nHigh = HighBits(nAddressByte);
    m_nOffsetSeen = 0;
    m_nNewPointer = 0;
    m_eMode = (nAddressByte & 1) != 0 ? EMode::eRead : EMode::eWrite;
    return true;
}

void CSerialEeprom::WriteByte(const uint8_t nByte) {
    if (m_eMode != EMode::eWrite) {
        return;
    }
    if (m_nOffsetSeen < m_nOffsetBytes) {
        m_nNewPointer = (m_nNewPointer << 8) | nByte;
        if (++m_nOffsetSeen == m_nOffsetBytes) {
            m_nPointer = ((m_nHigh << (8 * m_nOffsetBytes)) | m_nNewPointer) & (m_sParams.m_nSizeBytes - 1);
        }
        return;
    }
    m_anPageBuffer[m_nPointer] = nByte;
    const uint32_t nPageMask = m_sParams.m_nPageBytes - 1u;
    m_nPointer = (m_nPointer & ~nPageMask) | ((m_nPointer + 1) & nPageMask);
}

uint8_t CSerialEeprom::ReadByte() {
    if (m_eMode != EMode::eRead) {
        return 0xFF;  // nobody drives the bus: the pull-ups read high
    }
    const uint8_t nByte = m_anMemory[m_nPointer];
    m_nPointer = (m_nPointer + 1) & (m_sParams.m_nSizeBytes - 1);
    return nByte;
}

void CSerialEeprom::Stop() {
    if (m_eMode == EMode::eWrite && !m_anPageBuffer.empty()) {
        for (const auto& oByte : m_anPageBuffer) {
            m_anMemory[oByte.first] = oByte.second;
        }
        m_nProgrammed += m_anPageBuffer.size();
        m_nBusyLeft = m_sParams.m_nBusyPolls;
    }
    Reset();
}

void CSerialEeprom::Reset() {
    // The pointer, the memory and the busy count stay as they are.
    m_anPageBuffer.clear();
    m_eMode = EMode::eIdle;
}

}  // namespace kedsim
