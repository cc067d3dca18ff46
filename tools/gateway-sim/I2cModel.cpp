/*
 * Answers I2C gateway commands by replaying each one as bus events (START, bytes, STOP) on a
 * simulated serial EEPROM. HandleFamilyCommand picks a handler from a table; the handler checks
 * the request length, selects the slave through Address, moves the bytes and returns a result
 * byte, with reply data going into the reply's fields. Transfers other than the raw ones begin and
 * end within one command. Raw transfers span several commands, so two flags keep their progress,
 * and they must run in the order start, address byte, data, stop.
 */
#include "tools/gateway-sim/I2cModel.h"

#include <algorithm>
#include <cstdio>

namespace kedsim {

namespace {

enum ECommand : uint8_t {
    eReset = 0x04,
    eSetBaudrate = 0x07,
    eGetBaudrate = 0x08,
    eRead = 0x10,
    eWrite = 0x11,
    eReadEeprom = 0x12,
    eWriteEeprom = 0x13,
    eWriteSequence = 0x14,
    eRawStart = 0x15,
    eRawSend = 0x16,
    eRawGet = 0x17,
    eRawStop = 0x18,
    eWriteEepromPollAck = 0x19,
};

constexpr uint32_t kMinBaudrateHz = 10000;
constexpr uint32_t kMaxBaudrateHz = 1000000;
constexpr size_t kOffsetFieldBytes = 5;  // offset byte count, 4 offset bytes
constexpr size_t kStepHeaderBytes = 4;   // slave address word, length

// One parsed step of a write sequence. m_pData points into the request buffer rather than owning a
// copy, so a step must not outlive the request; for read steps it must not be dereferenced.
struct SSequenceStep {
    uint16_t m_nSlaveWord;
    uint16_t m_nLength;
    const uint8_t* m_pData;  // write steps: m_nLength bytes
};

// Cuts the sequence bytes into steps; false when a step is cut short.
bool ParseSequence(const uint8_t* p, size_t nLenBytes, std::vector<SSequenceStep>& asSteps) {
    // For example, A0 00 02 00 10 55 A1 00 08 00 gives a write of 10 55 to 0xA0 (position moves
    // from 0 to 6) and a read of 8 bytes from 0xA1 (position 10, the end).
    size_t nPos = 0;
    while (nPos < nLenBytes) {
        if (nLenBytes - nPos < kStepHeaderBytes) {
            return false;
        }
        SSequenceStep sStep{Get16(p + nPos), Get16(p + nPos + 2), p + nPos + kStepHeaderBytes};
        nPos += kStepHeaderBytes;
        // Bit 0 clear means a write, whose data follows the header. A read step's length is the
        // number of bytes wanted, so nothing is skipped for it.
        if ((sStep.m_nSlaveWord & 1) == 0) {
            // Compares against the bytes left instead of adding to the position, so the check
            // cannot run past the buffer.
            if (nLenBytes - nPos < sStep.m_nLength) {
                return false;
            }
            nPos += sStep.m_nLength;
        }
        asSteps.push_back(sStep);
    }
    return true;
}

}  // namespace

CI2cModel::CI2cModel(const unsigned int nPort, const SEepromParams& sEeprom)
    : CDeviceModel(kDeviceTypeI2c, nPort, "KedLinkSim-I2C"), m_oEeprom(sEeprom) {}

std::string CI2cModel::Describe() const {
    const SEepromParams& s = m_oEeprom.Params();
    char acText[160];
    std::snprintf(acText, sizeof acText,
                  "24-series EEPROM of %u bytes (type 0x%03X, chip %u, %u-byte pages) at slave address 0x%02X",
                  s.m_nSizeBytes, s.m_nType, s.m_nChip, s.m_nPageBytes, m_oEeprom.BaseAddress());
    return acText;
}

uint8_t CI2cModel::HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) {
    // A new command needs both an enumerator and a row here to reach its handler.
    static constexpr SCommandEntry<CI2cModel> kCommands[] = {
        {eReset, &CI2cModel::OnReset},
        {eSetBaudrate, &CI2cModel::OnSetBaudrate},
        {eGetBaudrate, &CI2cModel::OnGetBaudrate},
        {eRead, &CI2cModel::OnRead},
        {eWrite, &CI2cModel::OnWrite},
        {eReadEeprom, &CI2cModel::OnReadEeprom},
        {eWriteEeprom, &CI2cModel::OnWriteEeprom},
        {eWriteSequence, &CI2cModel::OnWriteSequence},
        {eRawStart, &CI2cModel::OnRawStart},
        {eRawSend, &CI2cModel::OnRawSend},
        {eRawGet, &CI2cModel::OnRawGet},
        {eRawStop, &CI2cModel::OnRawStop},
        {eWriteEepromPollAck, &CI2cModel::OnWriteEepromPollAck},
    };
    return DispatchCommand(*this, kCommands, sRequest, sReply);
}

std::string CI2cModel::StatusTextLocked() const {
    char acText[160];
    std::snprintf(acText, sizeof acText, "KedLink I2C simulator port %u: %u Hz, EEPROM of %u bytes at 0x%02X", Port(),
                  m_nBaudrateHz, m_oEeprom.Params().m_nSizeBytes, m_oEeprom.BaseAddress());
    return acText;
}

std::string CI2cModel::SummaryLocked() const {
    const SEepromParams& s = m_oEeprom.Params();
    char acText[200];
    std::snprintf(acText, sizeof acText,
                  "baudrate=%u eeprom=%u type=0x%03X chip=%u page=%u address=0x%02X pointer=0x%X programmed=%llu",
                  m_nBaudrateHz, s.m_nSizeBytes, s.m_nType, s.m_nChip, s.m_nPageBytes, m_oEeprom.BaseAddress(),
                  m_oEeprom.Pointer(), static_cast<unsigned long long>(m_oEeprom.ProgrammedBytes()));
    return acText;
}

void CI2cModel::RestartLocked() {
    EndRawTransfer(false);
    m_nBaudrateHz = 100000;
}

// Clears both flags whichever way the transfer ends, so a later raw send or get fails until the
// next raw start.
void CI2cModel::EndRawTransfer(const bool bStop) {
    if (bStop) {
        m_oEeprom.Stop();
    } else {
        m_oEeprom.Reset();
    }
    m_bRawStarted = false;
    m_bRawAddressNext = false;
}

bool CI2cModel::Address(const uint16_t nSlaveWord, const bool bRead) {
    // A word such as 0x01A0 must not be cut down to 0xA0, which could select the EEPROM by
    // mistake.
    if ((nSlaveWord >> 8) != 0) {
        m_oEeprom.Reset();
        return false;
    }
    // The direction comes from bRead, not from the word: 0xA1 with bRead false goes out as 0xA0.
    return m_oEeprom.Start(static_cast<uint8_t>((nSlaveWord & 0xFE) | (bRead ? 1 : 0)));
}

void CI2cModel::ReadBytes(const size_t nCount, ByteVector& aoOut) {
    for (size_t i = 0; i < nCount; ++i) {
        aoOut.push_back(m_oEeprom.ReadByte());
    }
}

bool CI2cModel::WriteOffset(const uint8_t* const pOffset) {
    const uint8_t nCount = pOffset[0];
    if (nCount < 1 || nCount > 4) {
        return false;
    }
    // The bytes are right-aligned in the field: a count of 2 starts at index 3 and sends
    // pOffset[3] and pOffset[4]; a count of 4 starts at index 1.
    for (size_t i = 5u - nCount; i < kOffsetFieldBytes; ++i) {
        m_oEeprom.WriteByte(pOffset[i]);
    }
    return true;
}

uint8_t CI2cModel::OnReset(const SRequest& /*sRequest*/, SReply& /*sReply*/) {
    EndRawTransfer(false);
    return kResultOk;
}

uint8_t CI2cModel::OnSetBaudrate(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes < 4) {
        return kResultFailed;
    }
    const uint32_t nHz = Get32(sRequest.m_pData);
    // Both limits are accepted. A refused value leaves the previous clock in place.
    if (nHz < kMinBaudrateHz || nHz > kMaxBaudrateHz) {
        return kResultFailed;
    }
    m_nBaudrateHz = nHz;
    return kResultOk;
}

uint8_t CI2cModel::OnGetBaudrate(const SRequest& /*sRequest*/, SReply& sReply) {
    Put32(sReply.m_aoFields, m_nBaudrateHz);
    return kResultOk;
}

uint8_t CI2cModel::OnRead(const SRequest& sRequest, SReply& sReply) {
    if (sRequest.m_nLenBytes < 4) {
        return kResultFailed;
    }
    // A count above the reply's field limit is shortened, not refused.
    const size_t nCount = std::min<size_t>(Get16(sRequest.m_pData + 2), kMaxFieldBytes);
    if (!Address(Get16(sRequest.m_pData), true)) {
        m_oEeprom.Stop();
        return kResultI2cNack;
    }
    ReadBytes(nCount, sReply.m_aoFields);
    m_oEeprom.Stop();
    return kResultOk;
}

uint8_t CI2cModel::OnWrite(const SRequest& sRequest, SReply& sReply) {
    if (sRequest.m_nLenBytes < 2) {
        return kResultFailed;
    }
    if (!Address(Get16(sRequest.m_pData), false)) {
        m_oEeprom.Stop();
        return kResultI2cNack;
    }
    // A request of just the address word sends no data and confirms 0 bytes.
    for (size_t i = 2; i < sRequest.m_nLenBytes; ++i) {
        m_oEeprom.WriteByte(sRequest.m_pData[i]);
    }
    m_oEeprom.Stop();
    Put16(sReply.m_aoFields, static_cast<uint16_t>(sRequest.m_nLenBytes - 2));
    return kResultOk;
}

uint8_t CI2cModel::OnReadEeprom(const SRequest& sRequest, SReply& sReply) {
    constexpr size_t kRequestBytes = 2 + kOffsetFieldBytes + 2;
    // The length test comes first, so the count byte is read only when it is there. Rejecting a
    // bad count here keeps a malformed request off the bus.
    if (sRequest.m_nLenBytes < kRequestBytes || sRequest.m_pData[2] < 1 || sRequest.m_pData[2] > 4) {
        return kResultFailed;
    }
    const uint16_t nSlaveWord = Get16(sRequest.m_pData);
    const size_t nCount = std::min<size_t>(Get16(sRequest.m_pData + 2 + kOffsetFieldBytes), kMaxFieldBytes);
    // The order matters: select for writing, send the offset, then select for reading. No STOP
    // comes in between, which makes the second START a repeated one.
    if (!Address(nSlaveWord, false) || !WriteOffset(sRequest.m_pData + 2) || !Address(nSlaveWord, true)) {
        m_oEeprom.Stop();
        return kResultI2cNack;
    }
    ReadBytes(nCount, sReply.m_aoFields);
    m_oEeprom.Stop();
    return kResultOk;
}

uint8_t CI2cModel::WriteEeprom(const uint8_t* const pRequest, const size_t nLenBytes, const size_t nOffsetAt) {
    // With the offset field at 2 the data begins at 7; with it at 4, behind the polling value, the
    // data begins at 9.
    const size_t nDataAt = nOffsetAt + kOffsetFieldBytes;
    if (nLenBytes < nDataAt || pRequest[nOffsetAt] < 1 || pRequest[nOffsetAt] > 4) {
        return kResultFailed;
    }
    if (!Address(Get16(pRequest), false)) {
        m_oEeprom.Stop();
        return kResultI2cNack;
    }
    // The result can be dropped because the count was already checked to be 1 to 4.
    static_cast<void>(WriteOffset(pRequest + nOffsetAt));
    for (size_t i = nDataAt; i < nLenBytes; ++i) {
        m_oEeprom.WriteByte(pRequest[i]);
    }
    m_oEeprom.Stop();
    return kResultOk;
}

uint8_t CI2cModel::OnWriteEeprom(const SRequest& sRequest, SReply& /*sReply*/) {
    return WriteEeprom(sRequest.m_pData, sRequest.m_nLenBytes, 2);
}

uint8_t CI2cModel::OnWriteEepromPollAck(const SRequest& sRequest, SReply& /*sReply*/) {
    // The polling value sits between the slave address and the offset.
    const uint8_t nResult = WriteEeprom(sRequest.m_pData, sRequest.m_nLenBytes, 4);
    if (nResult != kResultOk) {
        return nResult;
    }
    const uint16_t nSlaveWord = Get16(sRequest.m_pData);
    const uint16_t nPolls = Get16(sRequest.m_pData + 2);
    // Without this return, zero polls would skip the loop and report a timeout.
    if (nPolls == 0) {
        return kResultOk;
    }
    for (uint16_t i = 0; i < nPolls; ++i) {
        const bool bAck = Address(nSlaveWord, false);
        m_oEeprom.Stop();
        if (bAck) {
            return kResultOk;
        }
    }
    return kResultI2cPollTimeout;
}

uint8_t CI2cModel::OnWriteSequence(const SRequest& sRequest, SReply& sReply) {
    std::vector<SSequenceStep> asSteps;
    // The whole sequence is parsed before the bus is touched, so a step cut short at the end means
    // that no earlier step runs either.
    if (sRequest.m_nLenBytes < 2 || !ParseSequence(sRequest.m_pData + 2, sRequest.m_nLenBytes - 2, asSteps)) {
        return kResultFailed;
    }
    // Two bytes are set aside for the step count that precedes the read data in the reply.
    const size_t nCapacity = std::min<size_t>(Get16(sRequest.m_pData), kMaxFieldBytes - 2);
    ByteVector aoRead;
    uint8_t nResult = kResultOk;
    uint16_t nDone = 0;
    for (const SSequenceStep& sStep : asSteps) {
        const bool bRead = (sStep.m_nSlaveWord & 1) != 0;
        if (!Address(sStep.m_nSlaveWord, bRead)) {
            nResult = kResultI2cNack;
            break;
        }
        if (bRead) {
            ReadBytes(sStep.m_nLength, aoRead);
            // Trimming after each read keeps the buffer bounded while the slave still clocks out
            // every byte. With a capacity of 4, two reads of 3 bytes leave 3, then 6 cut to 4.
            if (aoRead.size() > nCapacity) {
                aoRead.resize(nCapacity);
            }
        } else {
            for (size_t i = 0; i < sStep.m_nLength; ++i) {
                m_oEeprom.WriteByte(sStep.m_pData[i]);
            }
        }
        // Reached only by completed steps: if the second of three steps is not acknowledged, the
        // count stays 1.
        ++nDone;
    }
    m_oEeprom.Stop();
    Put16(sReply.m_aoFields, nDone);
    sReply.m_aoFields.insert(sReply.m_aoFields.end(), aoRead.begin(), aoRead.end());
    // Needed because the result may be a NACK, and the count and the bytes read so far must still
    // reach the host.
    sReply.m_bFieldsOnError = true;
    return nResult;
}

uint8_t CI2cModel::OnRawStart(const SRequest& /*sRequest*/, SReply& /*sReply*/) {
    // A START while a transfer runs is a repeated START.
    m_bRawStarted = true;
    m_bRawAddressNext = true;
    return kResultOk;
}

uint8_t CI2cModel::OnRawSend(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes < 2 || !m_bRawStarted) {
        return kResultFailed;
    }
    const uint8_t nByte = sRequest.m_pData[0];
    const bool bCheckAck = sRequest.m_pData[1] != 0;
    bool bAck = false;
    if (m_bRawAddressNext) {
        // Cleared even if the address is not acknowledged, so the next byte counts as data until
        // another raw start.
        m_bRawAddressNext = false;
        bAck = Address(nByte, (nByte & 1) != 0);
    } else {
        // Only a slave selected for writing takes (and acknowledges) the byte.
        bAck = m_oEeprom.IsWriting();
        m_oEeprom.WriteByte(nByte);
    }
    return bCheckAck && !bAck ? kResultI2cNack : kResultOk;
}

uint8_t CI2cModel::OnRawGet(const SRequest& sRequest, SReply& sReply) {
    // Reading needs an earlier address byte with bit 0 set that the EEPROM accepted.
    if (sRequest.m_nLenBytes < 1 || !m_bRawStarted || !m_oEeprom.IsReading()) {
        return kResultFailed;
    }
    sReply.m_aoFields.push_back(m_oEeprom.ReadByte());
    return kResultOk;
}

uint8_t CI2cModel::OnRawStop(const SRequest& /*sRequest*/, SReply& /*sReply*/) {
    EndRawTransfer(true);
    return kResultOk;
}

}  // namespace kedsim
