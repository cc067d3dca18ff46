// A 24-series serial EEPROM as an I2C slave, at the level of the bus: START with an address byte,
// bytes written or read, STOP. The simulated I2C port drives it for every command.
//
// Behaviour of the part (where real parts differ, the common one):
// - The memory is erased to 0xFF at power-on of the simulator and keeps its content across
//   gateway restarts (non-volatile).
// - An address byte selects the part when its upper nibble is 1010 and its chip-select bits
//   match the chip pins; the addressing variant (the I2C client's type word: bits 0-7 the offset
//   bits in the offset bytes, 8 or 16; bits 8-10 the variant, whose bits 8-9 give the number of
//   offset bits inside the address byte) says where the chip-select and the high offset bits sit:
//   variant 0x000 chip pins A2..A0 in bits 3..1; 0x100 pins A1..A0 in bits 3..2 and offset bit n
//   in bit 1; 0x200 pin A0 in bit 3 and two offset bits in bits 2..1; 0x300 (and 0x400, 0x700)
//   no chip select, up to three offset bits from bit 1; 0x500 pins A1..A0 in bits 2..1 and offset
//   bit n in bit 3; 0x600 pin A0 in bit 1 and two offset bits from bit 2. Other bits are ignored.
// - A write takes one offset byte (n = 8) or two, most significant first, as the word address;
//   a write that ends before all offset bytes arrived leaves the address pointer alone. Data
//   bytes fill the page buffer at the pointer, which wraps within the page (bytes past the page
//   end overwrite its start, as in a real part); the buffer is programmed at STOP only, so a
//   repeated START or a bus reset discards it.
// - A read starts at the address pointer, which advances after every byte and wraps at the end
//   of the memory (a random read is a write of the offset bytes followed by a read).
// - After programming the part is busy for its write cycle; the cycle is counted in address
//   attempts instead of time (busy polls, default 0: ready at once), during which the part does
//   not acknowledge its address.
//
// Thread safety: none; the owning model calls it with its mutex held.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kedsim {

struct SEepromParams {
    uint32_t m_nSizeBytes = 256;  // a power of two from 128 up to what the addressing reaches
    uint16_t m_nType = 0x0008;    // addressing variant, as the I2C client's type word
    uint8_t m_nChip = 0;          // chip pins A2..A0 (as far as the variant has them)
    uint16_t m_nPageBytes = 0;    // 0: the page size usual for the memory size
    uint32_t m_nBusyPolls = 0;    // address attempts refused after each programming
};

// Checks the parameters (and fills in the page size); false with a reason in sError.
bool CompleteEepromParams(SEepromParams& sParams, std::string& sError);

class CSerialEeprom {
    enum class EMode { eIdle, eWrite, eRead };

public:
    // sParams checked with CompleteEepromParams (a page size of 0 still becomes the usual one).
    explicit CSerialEeprom(const SEepromParams& sParams);

    // START (or a repeated START) and the address byte; true when the part acknowledges. A
    // repeated START discards page data not yet programmed.
    bool Start(uint8_t nAddressByte);
    // A byte after an acknowledged write address: offset bytes first, then data.
    void WriteByte(uint8_t nByte);
    // A byte after an acknowledged read address.
    uint8_t ReadByte();
    // STOP: programs the page buffer when data bytes were written.
    void Stop();
    // Bus reset: ends any transfer without programming.
    void Reset();

    // The slave address byte (R/W bit clear) that selects the part for its lowest offsets.
    uint8_t BaseAddress() const;
    bool IsWriting() const { return m_eMode == EMode::eWrite; }
    bool IsReading() const { return m_eMode == EMode::eRead; }
    const SEepromParams& Params() const { return m_sParams; }
    uint32_t Pointer() const { return m_nPointer; }
    uint64_t ProgrammedBytes() const { return m_nProgrammed; }

private:
    uint32_t HighBits(uint8_t nAddressByte) const;  // offset bits above the offset bytes
    bool Selects(uint8_t nAddressByte) const;

    const SEepromParams m_sParams;
    const uint32_t m_nOffsetBytes;  // 1 or 2
    uint8_t m_nChipMask = 0;        // chip-select bits of the address byte
    uint8_t m_nChipBits = 0;
    uint8_t m_nHighShift = 1;  // position of offset bit n in the address byte
    uint32_t m_nHighCount = 0;
    std::vector<uint8_t> m_anMemory;

    EMode m_eMode = EMode::eIdle;
    uint32_t m_nHigh = 0;                        // high offset bits of the current transfer's address byte
    uint32_t m_nOffsetSeen = 0;                  // offset bytes received in the current write
    uint32_t m_nNewPointer = 0;                  // word address being assembled
    uint32_t m_nPointer = 0;                     // the part's address pointer
    std::map<uint32_t, uint8_t> m_anPageBuffer;  // address -> byte, programmed at STOP
    uint32_t m_nBusyLeft = 0;                    // address attempts still refused
    uint64_t m_nProgrammed = 0;
};

}  // namespace kedsim
