// A 25-series SPI NOR flash as a slave in full duplex: every chip-select frame is one command, the
// slave answers one byte for every byte it is sent, and what the command changes takes effect when
// the frame ends (chip select rises), as in a real part.
//
// Commands (first byte of a frame; addresses are 3 bytes, most significant first, and wrap at the
// end of the memory):
//   0x9F read identification: EF 40 followed by log2 of the size in bytes (Winbond-like)
//   0x05 read status register (repeated): bit 0 busy (always 0: programming takes no time here),
//        bit 1 write enable latch
//   0x06 write enable, 0x04 write disable
//   0x03 read data <address> ...; 0x0B fast read <address> <dummy> ...
//   0x02 page program <address> <up to 256 bytes>: needs the write enable latch; bytes wrap within
//        their 256-byte page; programming clears bits only (new = old AND data), so writing over
//        data that was not erased leaves the AND of both, as flash does
//   0x20 sector erase (4 KiB), 0xD8 block erase (64 KiB), 0xC7 or 0x60 chip erase: need the latch
// Every command that needs the latch clears it at the end of its frame, whether it did something
// or not. While the slave has nothing to say (command and address bytes, unknown commands) it
// answers 0xFF, as an undriven data line reads. Erased memory reads 0xFF; at power-on of the
// simulator all of it is erased.
//
// Thread safety: none; the owning model calls it with its mutex held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kedsim {

struct SSpiFlashParams {
    uint32_t m_nSizeBytes = 65536;  // a power of two from 4 KiB to 16 MiB
};

// Checks the parameters; false with a reason in sError.
bool CheckSpiFlashParams(const SSpiFlashParams& sParams, std::string& sError);

class CSerialFlash {
public:
    explicit CSerialFlash(const SSpiFlashParams& sParams);

    // One chip-select frame: the bytes sent in, the bytes the slave answered out (as many).
    void Transfer(const uint8_t* pIn, size_t nLenBytes, std::vector<uint8_t>& aoOut);

    uint32_t SizeBytes() const { return static_cast<uint32_t>(m_anMemory.size()); }
    uint8_t StatusRegister() const { return m_bWriteEnabled ? 0x02 : 0x00; }
    uint64_t ProgrammedBytes() const { return m_nProgrammed; }

private:
    // The commands that program or erase; any other command does nothing.
    void WriteCommand(uint8_t nCommand, const uint8_t* pIn, size_t nLenBytes, bool bAddressed, uint32_t nAddress);
    void Program(uint32_t nAddress, const uint8_t* pData, size_t nLenBytes);
    void Erase(uint32_t nAddress, uint32_t nLenBytes);

    std::vector<uint8_t> m_anMemory;
    bool m_bWriteEnabled = false;
    uint64_t m_nProgrammed = 0;
};

}  // namespace kedsim
