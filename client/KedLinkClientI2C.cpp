#include "client/KedLinkClientI2C.h"

#include <cstring>
#include <ios>
#include <vector>

namespace {

// Clock requests are traced at the first level, resets and transfers at the second.
constexpr unsigned char kTraceLevelConfig = 4;
constexpr unsigned char kTraceLevelCommand = 8;

constexpr unsigned char kCmdReset = 0x04;
constexpr unsigned char kCmdSetBaudrate = 0x07;
constexpr unsigned char kCmdGetBaudrate = 0x08;
constexpr unsigned char kCmdRead = 0x10;
constexpr unsigned char kCmdWrite = 0x11;
constexpr unsigned char kCmdReadEEProm = 0x12;
constexpr unsigned char kCmdWriteEEProm = 0x13;
constexpr unsigned char kCmdWriteSequence = 0x14;
constexpr unsigned char kCmdRAWStart = 0x15;
constexpr unsigned char kCmdRAWSend = 0x16;
constexpr unsigned char kCmdRAWGet = 0x17;
constexpr unsigned char kCmdRAWStop = 0x18;
constexpr unsigned char kCmdWriteEEPromPollAck = 0x19;

// Clock values the gateway's tools pass in kHz.
constexpr unsigned int kKHz100 = 100;
constexpr unsigned int kKHz400 = 400;

// The status word that precedes the bytes read in a sequence confirmation.
constexpr std::size_t kSequenceDataAt = 3;

// The low byte of the type word is the number of offset bits sent as offset bytes.
constexpr unsigned int OffsetBits(const unsigned short nType) { return nType & 0xFFu; }
// Bits 8 and 9 give how many further offset bits, 0 to 3, travel inside the slave address. Type
// 0x208 thus means 8 + 2 = 10 offset bits.
constexpr unsigned int AddressOffsetBits(const unsigned short nType) { return (nType >> 8) & 0x3u; }

// Offset byte count, then the 4 offset bytes; the gateway uses the last one or two of them.
void AppendOffset(CKedLinkClient::CPayload& oPayload, const unsigned int nOffset, const unsigned short nType) {
    // ToOffset yields 4 bytes whatever the type, so an offset adds 5 bytes to a payload, count
    // included.
    const std::string sOffset = CKedLinkClientI2C::ToOffset(nOffset, nType);
    // Address-borne bits don't count here: type 0x208 has 10 offset bits but announces 1 byte,
    // type 0x210 announces 2.
    oPayload.U8(OffsetBits(nType) >= 9 ? 2 : 1).Raw(sOffset.data(), sOffset.size());
}

// A null pointer is acceptable for an empty transfer; with a non-zero length it is refused before
// a request is built.
bool MissingData(const char* pData, const unsigned short nLength) { return pData == nullptr && nLength != 0; }

}  // namespace

CKedLinkClientI2C::CKedLinkClientI2C(const unsigned int nTimeoutMs) : CKedLinkClient(KEDLINK_DEVICE_I2C, nTimeoutMs) {}

// Called in this destructor because the derived part of the object still exists here; by the time
// the base destructor runs it is gone.
CKedLinkClientI2C::~CKedLinkClientI2C() { DetachDelivery(); }

int CKedLinkClientI2C::Open(const unsigned int nBaudrate) {
    // The connection has to come first, since the clock is set by a request to the gateway. An
    // error here ends the call before any clock request.
    const int nResult = CKedLinkClient::Open();
    if (nResult != 0) {
        return nResult;
    }
    return SetBaudrate(nBaudrate);
}

// ---- bus clock ----------------------------------------------------------------------

int CKedLinkClientI2C::SetBaudrate(const unsigned int nBaudrate) {
    // Only the exact values 100 and 400 are taken as kHz: 400 becomes 400000, while 200 or 100000
    // passes through unchanged as Hz.
    const unsigned int nHz = (nBaudrate == kKHz100 || nBaudrate == kKHz400) ? nBaudrate * 1000u : nBaudrate;
    const int nResult = Request(
        {kCmdSetBaudrate, kTraceLevelConfig, "SET GLOBALS requested to ", __FILE__, __LINE__},
        CPayload().U32(nHz).Take(), [nHz](std::ostream& oText) { oText << ",Baudrate=" << nHz; }, nullptr);
    // The stored clock changes only after success, so a refused setting leaves the previous value
    // in place.
    if (nResult == 0) {
        m_nBaudrate.store(nHz);
    }
    return nResult;
}

int CKedLinkClientI2C::GetBaudrate(unsigned int& nBaudrate) {
    SCommand sCommand{kCmdGetBaudrate, kTraceLevelConfig, "GET GLOBALS requested to ", __FILE__, __LINE__};
    sCommand.m_bDecodeOnGatewayFailure = true;
    bool bDecoded = false;
    const int nResult = Request(sCommand, std::string(), nullptr, [&](const CFields& oCnf) {
        // The clock is a 4-byte value at bytes 1 to 4, hence at least 5 bytes. A shorter
        // confirmation leaves nBaudrate untouched.
        if (oCnf.Has(5)) {
            nBaudrate = oCnf.Get<unsigned int>(1);
            bDecoded = true;
        }
    });
    // Success alone is not enough: without a decoded value nBaudrate would still hold the caller's
    // input, which must not reach m_nBaudrate.
    if (nResult == 0 && bDecoded) {
        m_nBaudrate.store(nBaudrate);
    }
    return nResult;
}

// ---- plain transfers ----------------------------------------------------------------

int CKedLinkClientI2C::Read(const unsigned short nSlaveAddress, char* pBuffer, const unsigned short nCount,
                            unsigned short& nRead) {
    // Cleared up front so that the caller sees 0 when no confirmation data is decoded.
    nRead = 0;
    SCommand sCommand{kCmdRead, kTraceLevelCommand, "READ requested to ", __FILE__, __LINE__};
    sCommand.m_bDecodeOnGatewayFailure = true;
    return Request(
        sCommand, CPayload(4).U16(nSlaveAddress).U16(nCount).Take(),
        [nSlaveAddress](std::ostream& oText) { oText << ",slave address=0x" << std::hex << nSlaveAddress; },
        [&](const CFields& oCnf) { nRead = static_cast<unsigned short>(oCnf.CopyTo(1, pBuffer, nCount)); });
}

int CKedLinkClientI2C::Write(const unsigned short nSlaveAddress, const char* pData, const unsigned short nLength,
                             unsigned short& nWritten) {
    if (MissingData(pData, nLength)) {
        return KEDLINK_ERR_INVALID_PARAMETER;
    }
    SCommand sCommand{kCmdWrite, kTraceLevelCommand, "WRITE requested to ", __FILE__, __LINE__};
    sCommand.m_bDecodeOnGatewayFailure = true;
    return Request(
        sCommand, CPayload(2u + nLength).U16(nSlaveAddress).Raw(pData, nLength).Take(),
        [nSlaveAddress](std::ostream& oText) { oText << ",slave address=0x" << std::hex << nSlaveAddress; },
        [&](const CFields& oCnf) {
            // Byte 0 plus the 2-byte count make 3. With fewer bytes nWritten keeps the caller's
            // value, so initialise it before the call.
            if (oCnf.Has(3)) {
                nWritten = oCnf.Get<unsigned short>(1);
            }
        });
}

// ---- raw bus primitives -------------------------------------------------------------

int CKedLinkClientI2C::Reset() {
    return Request({kCmdReset, kTraceLevelCommand, "RESET requested to ", __FILE__, __LINE__});
}

int CKedLinkClientI2C::RAWStart() {
    return Request({kCmdRAWStart, kTraceLevelCommand, "RAW_START requested to ", __FILE__, __LINE__});
}

int CKedLinkClientI2C::RAWStop() {
    return Request({kCmdRAWStop, kTraceLevelCommand, "RAW_STOP requested to ", __FILE__, __LINE__});
}

int CKedLinkClientI2C::RAWSend(const unsigned char nFirst, const unsigned char nSecond) {
    // The two bytes go out in argument order, nFirst ahead of nSecond.
    return Request({kCmdRAWSend, kTraceLevelCommand, "RAW_SEND requested to ", __FILE__, __LINE__},
                   CPayload(2).U8(nFirst).U8(nSecond).Take());
}

int CKedLinkClientI2C::RAWGet(const unsigned char nRequest, unsigned char& nValue) {
    return Request({kCmdRAWGet, kTraceLevelCommand, "RAW_GET requested to ", __FILE__, __LINE__},
                   CPayload(1).U8(nRequest).Take(), nullptr, [&](const CFields& oCnf) {
                       // nValue is assigned only when byte 1 is present; otherwise it keeps what
                       // the caller put there.
                       if (oCnf.Has(2)) {
                           nValue = oCnf.U8(1);
                       }
                   });
}

// ---- sequences ----------------------------------------------------------------------

int CKedLinkClientI2C::WriteSequence(const char* pSequence, const unsigned short nSequenceLen, char* pResult,
                                     const unsigned short nCapacity, unsigned short& nRead, unsigned short& nStatus) {
    if (MissingData(pSequence, nSequenceLen)) {
        // This path never reaches WriteSequenceBytes, which clears the count otherwise. nStatus is
        // left as it was.
        nRead = 0;
        return KEDLINK_ERR_INVALID_PARAMETER;
    }
    // Constructing a std::string from a null pointer is undefined, so an empty literal stands in.
    // The length is 0 in that case because of the check above.
    return WriteSequenceBytes(std::string(pSequence == nullptr ? "" : pSequence, nSequenceLen), pResult, nCapacity,
                              nRead, nStatus);
}

int CKedLinkClientI2C::WriteSequenceBytes(std::string sSequence, char* pResult, const unsigned short nCapacity,
                                          unsigned short& nRead, unsigned short& nStatus) {
    nRead = 0;
    SCommand sCommand{kCmdWriteSequence, kTraceLevelCommand, "SEQUENCE requested to ", __FILE__, __LINE__};
    sCommand.m_bDecodeOnGatewayFailure = true;
    return Request(sCommand,
                   CPayload(2u + sSequence.size()).U16(nCapacity).Raw(sSequence.data(), sSequence.size()).Take(),
                   nullptr, [&](const CFields& oCnf) {
                       // The confirmation holds byte 0, the status word in bytes 1 and 2, then the
                       // data. Seven bytes therefore give a status and 4 data bytes; with fewer
                       // than 3, nStatus is not written.
                       if (oCnf.Has(kSequenceDataAt)) {
                           nStatus = oCnf.Get<unsigned short>(1);
                       }
                       nRead = static_cast<unsigned short>(oCnf.CopyTo(kSequenceDataAt, pResult, nCapacity));
                   });
}

int CKedLinkClientI2C::WriteSequence(const I2CCommand* pasCommands, const unsigned short nCount,
                                     unsigned short& nStatus) {
    // A null list is valid only with a count of 0, which sends an empty sequence.
    if (pasCommands == nullptr && nCount != 0) {
        return KEDLINK_ERR_INVALID_PARAMETER;
    }
    CPayload oSequence;
    // Summed in size_t because several 16-bit lengths can exceed 16 bits; the range is checked
    // after the loop.
    std::size_t nReadBytes = 0;
    for (unsigned short i = 0; i < nCount; ++i) {
        const I2CCommand& sStep = pasCommands[i];
        // Each step starts with 4 bytes, address and length; only write steps append data. A read
        // of 3, a write of 2 and a read of 4 make 4 + 6 + 4 = 14 bytes.
        oSequence.U16(sStep.nSlaveAddress).U16(sStep.nDataLen);
        // Bit 0 of the slave address marks a read step, as in the I2C address byte. The
        // distribution loop below must use the same test, or bytes would land in the wrong steps.
        if ((sStep.nSlaveAddress & 1u) != 0) {
            nReadBytes += sStep.nDataLen;
        } else if (MissingData(sStep.pData, sStep.nDataLen)) {
            // Nothing has been sent yet, so an invalid step anywhere in the list stops the whole
            // sequence.
            return KEDLINK_ERR_INVALID_PARAMETER;
        } else {
            oSequence.Raw(sStep.pData, sStep.nDataLen);
        }
    }
    // The capacity travels in 16 bits: a wrapped one would have the gateway return fewer bytes
    // than the read steps expect while the call reports success.
    if (nReadBytes > 0xFFFFu) {
        return KEDLINK_ERR_INVALID_PARAMETER;
    }
    // One buffer collects the data of all read steps, back to back in step order.
    std::vector<char> acRead(nReadBytes);
    unsigned short nRead = 0;
    const int nResult =
        WriteSequenceBytes(oSequence.Take(), acRead.data(), static_cast<unsigned short>(nReadBytes), nRead, nStatus);
    std::size_t nPos = 0;
    // Stops once the returned bytes are used up, which also keeps nRead - nPos above zero inside
    // the loop. Later read buffers stay unchanged.
    for (unsigned short i = 0; i < nCount && nPos < nRead; ++i) {
        const I2CCommand& sStep = pasCommands[i];
        if ((sStep.nSlaveAddress & 1u) == 0) {
            continue;
        }
        // A short answer fills the steps in order: with reads of 3 and 4 and 5 bytes returned, the
        // first gets 3 and the second 2. nDataLen is not adjusted, so the caller cannot see the
        // shortfall there.
        const std::size_t nTake = sStep.nDataLen < nRead - nPos ? sStep.nDataLen : nRead - nPos;
        if (sStep.pData != nullptr && nTake != 0) {
            std::memcpy(sStep.pData, acRead.data() + nPos, nTake);
        }
        // Advances even when the step has no buffer, so that its bytes are skipped and the next
        // read step still gets its own.
        nPos += nTake;
    }
    return nResult;
}

// ---- serial EEPROMs -----------------------------------------------------------------

unsigned short CKedLinkClientI2C::GetEEPROMSlaveAddress(const unsigned short nChip, const unsigned int nOffset,
                                                        const unsigned short nType) {
    // Capped at 16, the most that two offset bytes can carry; address-borne bits then start at
    // offset bit 16 at the latest.
    const unsigned int nLow = OffsetBits(nType) < 16 ? OffsetBits(nType) : 16;
    const unsigned int nHigh = AddressOffsetBits(nType);
    unsigned int nChipBits = 0;
    unsigned int nTargetBit = 1;  // the address bit that offset bit nLow lands on
    // Bits 8 to 10 choose the layout of address bits 1 to 3, which chip number and offset share
    // without overlapping. Without bit 10 the offset bits sit lowest and the chip number above
    // them. With type 0x208, chip 1 and offset 0x345, the chip gives 8 and offset bits 0x300
    // shifted right by 7 give 6, so the address is 0xAE.
    switch (nType & 0x700u) {
        case 0x000: nChipBits = (nChip & 7u) << 1; break;
        case 0x100: nChipBits = (nChip & 3u) << 2; break;
        case 0x200: nChipBits = (nChip & 1u) << 3; break;
        case 0x500:
            // Here the order is reversed: the chip number takes bits 1 and 2, the offset bit goes
            // to bit 3. Type 0x510, chip 2 and offset 0x12345 give 4 and 0x10000 >> 13 = 8, so the
            // address is 0xAC.
            nChipBits = (nChip & 3u) << 1;
            nTargetBit = 3;
            break;
        case 0x600:
            nChipBits = (nChip & 1u) << 1;
            nTargetBit = 2;
            break;
        // For 0x300, 0x400 and 0x700 the chip number is ignored.
        default: break;
    }
    // nLow + nHigh is at most 19, so both masks are defined.
    const unsigned int nBits = nOffset & (((1u << (nLow + nHigh)) - 1u) & ~((1u << nLow) - 1u));
    // With fewer offset bits than the target bit the offset bits move up, not down by a
    // negative amount.
    const unsigned int nPlaced = nLow >= nTargetBit ? nBits >> (nLow - nTargetBit) : nBits << (nTargetBit - nLow);
    // Bit 0 stays clear, since chip and offset bits start at bit 1 or higher.
    return static_cast<unsigned short>(0xA0u | nChipBits | nPlaced);
}

std::string CKedLinkClientI2C::ToOffset(const unsigned int nOffset, const unsigned short nType) {
    const unsigned int nBits = OffsetBits(nType) + AddressOffsetBits(nType);
    // Shifting a 32-bit value by 32 or more is undefined, so such widths use the offset unmasked.
    const unsigned int nMasked = nBits >= 32 ? nOffset : nOffset & ((1u << nBits) - 1u);
    // Most significant byte first. Type 0x208 with offset 0x12345 is masked to 0x345 and gives 00
    // 00 03 45; the last byte is the one sent to the chip, and the 3 is carried by the slave
    // address.
    return {static_cast<char>(nMasked >> 24), static_cast<char>(nMasked >> 16), static_cast<char>(nMasked >> 8),
            static_cast<char>(nMasked)};
}

int CKedLinkClientI2C::ReadEEProm(const unsigned short nChip, const unsigned int nOffset, const unsigned short nType,
                                  char* pBuffer, const unsigned short nCount, unsigned short& nRead) {
    const unsigned short nSlaveAddress = GetEEPROMSlaveAddress(nChip, nOffset, nType);
    // 2 address bytes, 5 for the offset and 2 for the count.
    CPayload oPayload(9);
    oPayload.U16(nSlaveAddress);
    AppendOffset(oPayload, nOffset, nType);
    oPayload.U16(nCount);
    SCommand sCommand{kCmdReadEEProm, kTraceLevelCommand, "READ EEPROM requested to ", __FILE__, __LINE__};
    sCommand.m_bDecodeOnGatewayFailure = true;
    return Request(
        sCommand, oPayload.Take(),
        [&](std::ostream& oText) {
            oText << ",chip address=" << nChip << ",slave address=0x" << std::hex << nSlaveAddress;
        },
        [&](const CFields& oCnf) {
            // The gateway may put two bytes before the data; it then sends exactly two more.
            const std::size_t nStart = oCnf.Size() == std::size_t{nCount} + 3 ? 3 : 1;
            // For nCount 16, a 19-byte confirmation is copied from byte 3 and a 17-byte one from
            // byte 1. nRead is written only here.
            nRead = static_cast<unsigned short>(oCnf.CopyTo(nStart, pBuffer, nCount));
        });
}

int CKedLinkClientI2C::WriteEEProm(const unsigned short nChip, const unsigned int nOffset, const unsigned short nType,
                                   const char* pData, const unsigned short nLength) {
    return WriteEEPromRequest({kCmdWriteEEProm, kTraceLevelCommand, "WRITE EEPROM requested to ", __FILE__, __LINE__},
                              nChip, nOffset, nType, pData, nLength, nullptr);
}

// Traced as "WRITE EEPROM requested to ", like WriteEEProm: one text for both kinds of write.
int CKedLinkClientI2C::WriteEEPromPollAck(const unsigned short nChip, const unsigned int nOffset,
                                          const unsigned short nType, const char* pData, const unsigned short nLength,
                                          const unsigned short nPollingValue) {
    // Differs from WriteEEProm in the command code and the extra polling word. Passing a pointer
    // lets null mean "no such word", which keeps 0 usable as a polling value.
    return WriteEEPromRequest(
        {kCmdWriteEEPromPollAck, kTraceLevelCommand, "WRITE EEPROM requested to ", __FILE__, __LINE__}, nChip, nOffset,
        nType, pData, nLength, &nPollingValue);
}

int CKedLinkClientI2C::WriteEEPromRequest(const SCommand& sCommand, const unsigned short nChip,
                                          const unsigned int nOffset, const unsigned short nType, const char* pData,
                                          const unsigned short nLength, const unsigned short* pnPollingValue) {
    if (MissingData(pData, nLength)) {
        return KEDLINK_ERR_INVALID_PARAMETER;
    }
    const unsigned short nSlaveAddress = GetEEPROMSlaveAddress(nChip, nOffset, nType);
    // Sized for the longer form: 2 address, 2 polling and 5 offset bytes besides the data.
    CPayload oPayload(9u + nLength);
    oPayload.U16(nSlaveAddress);
    // The polling word belongs between slave address and offset; its presence must match the
    // command code the caller chose.
    if (pnPollingValue != nullptr) {
        oPayload.U16(*pnPollingValue);
    }
    AppendOffset(oPayload, nOffset, nType);
    oPayload.Raw(pData, nLength);
    return Request(
        sCommand, oPayload.Take(),
        [&](std::ostream& oText) {
            oText << ",chip address=" << nChip << ",slave address=0x" << std::hex << nSlaveAddress;
        },
        nullptr);
}
