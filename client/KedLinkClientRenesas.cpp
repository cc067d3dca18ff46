/*
 * Each method turns one boot command into a single Request() call made of a command descriptor, a
 * payload built with CPayload, and optional lambdas that add arguments to the trace text or read
 * the confirmation. The class keeps no data of its own between calls: results go through the
 * caller's pointers and references, which the lambdas capture. Byte 0 of a confirmation is the
 * gateway's result byte, so the decoders start at offset 1. Only ReadPage, GetVersion and
 * VerifyCheck have a decoder, and they pass their descriptor through DecodingAlways; for the other
 * commands the return code is the whole outcome.
 */
#include "client/KedLinkClientRenesas.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <ios>

namespace {

constexpr unsigned char kTraceLevelCommand = 4;
// Used by the commands that carry page bytes, the version text or the check value; the others
// trace at kTraceLevelCommand.
constexpr unsigned char kTraceLevelData = 8;

constexpr unsigned char kCmdInit = 0x20;
constexpr unsigned char kCmdCheckID = 0x21;
constexpr unsigned char kCmdSetBaudrate = 0x22;
constexpr unsigned char kCmdReadPage = 0x23;
constexpr unsigned char kCmdEraseAll = 0x24;
constexpr unsigned char kCmdWritePage = 0x25;
constexpr unsigned char kCmdGetVersion = 0x26;
constexpr unsigned char kCmdComplete = 0x27;
constexpr unsigned char kCmdVerifyCheck = 0x28;
constexpr unsigned char kCmdBlockErase = 0x29;

// The decoders below read every confirmation that passed the engine's checks, whatever its
// result byte.
CKedLinkClient::SCommand DecodingAlways(CKedLinkClient::SCommand sCommand) {
    // Changes the by-value copy, so a descriptor written in braces at the call can be passed
    // straight through.
    sCommand.m_bDecodeOnGatewayFailure = true;
    return sCommand;
}

}  // namespace

CKedLinkClientRenesas::CKedLinkClientRenesas(const unsigned int nTimeoutMs)
    : CKedLinkClient(KEDLINK_DEVICE_RENESAS, nTimeoutMs) {}

// The reading thread must be out of this object before its type changes under it.
CKedLinkClientRenesas::~CKedLinkClientRenesas() { DetachDelivery(); }

// The bare form of a command: no payload, no added trace text and no decoder. EraseAll and
// Complete have the same form.
int CKedLinkClientRenesas::Init() {
    return Request({kCmdInit, kTraceLevelCommand, "RENESAS INIT requested to ", __FILE__, __LINE__});
}

int CKedLinkClientRenesas::CheckID(const unsigned char* pID, const unsigned char nCount) {
    unsigned char anID[kIDBytes];
    // Filling first and copying over it leaves the default in the bytes not given: the ID 01 02 03
    // with nCount 3 goes out as 01 02 03 FF FF FF FF. The std::min below keeps a larger nCount
    // from writing past the array.
    std::memset(anID, kDefaultIDByte, sizeof anID);
    if (pID != nullptr) {
        std::memcpy(anID, pID, std::min<std::size_t>(nCount, sizeof anID));
    }
    return Request(
        {kCmdCheckID, kTraceLevelCommand, "RENESAS CheckID requested to ", __FILE__, __LINE__},
        CPayload(sizeof anID).Raw(anID, sizeof anID).Take(),
        [&anID](std::ostream& oText) {
            // hex and setfill stay in force on the stream, but setw holds for one output only and
            // so is repeated in the loop. The cast makes the byte print as a number: 0x0A shows as
            // 0a, not as a line feed.
            oText << "ID=0x" << std::hex << std::setfill('0');
            for (const unsigned char nByte : anID) {
                oText << std::setw(2) << static_cast<unsigned int>(nByte);
            }
        },
        nullptr);
}

int CKedLinkClientRenesas::SetBaudrate(const unsigned char nBaudrateIndex) {
    return Request(
        {kCmdSetBaudrate, kTraceLevelCommand, "RENESAS SetBaudrate requested to ", __FILE__, __LINE__},
        CPayload().U8(nBaudrateIndex).Take(),
        [nBaudrateIndex](std::ostream& oText) {
            oText << "Baudrate Index=0x" << std::hex << static_cast<unsigned int>(nBaudrateIndex);
        },
        nullptr);
}

int CKedLinkClientRenesas::ReadPage(const unsigned short nPageAddress, unsigned char* pBuffer,
                                    const unsigned short nBufferSize, unsigned short& nCount) {
    // The decoder is the one place that sets nCount, so a caller that must tell "no bytes" from
    // "no confirmation" also needs the return code. The copied number cannot exceed nBufferSize,
    // so the cast to unsigned short loses nothing.
    return Request(
        DecodingAlways({kCmdReadPage, kTraceLevelData, "RENESAS READ requested to ", __FILE__, __LINE__}),
        CPayload().U16(nPageAddress).Take(),
        [nPageAddress](std::ostream& oText) { oText << ",page address=0x" << std::hex << nPageAddress; },
        [&](const CFields& oCnf) { nCount = static_cast<unsigned short>(oCnf.CopyTo(1, pBuffer, nBufferSize)); });
}

int CKedLinkClientRenesas::EraseAll() {
    return Request({kCmdEraseAll, kTraceLevelCommand, "RENESAS ERASE ALL requested to ", __FILE__, __LINE__});
}

int CKedLinkClientRenesas::WritePage(const unsigned short nPageAddress, const unsigned char* pData,
                                     const unsigned short nLength) {
    // The boot interface programs whole pages: a short page is filled up with zero bytes.
    const std::size_t nGiven = pData != nullptr ? std::min<std::size_t>(nLength, kPageBytes) : 0;
    // The payload is 258 bytes whatever the caller gives: with nLength 10 it holds 2 address
    // bytes, 10 data bytes and 246 zeros from the resize. A null pData makes nGiven 0, so Raw has
    // nothing to copy and the whole page is zeros.
    std::string sPayload = CPayload(2 + kPageBytes).U16(nPageAddress).Raw(pData, nGiven).Take();
    sPayload.resize(2 + kPageBytes, '\0');
    return Request(
        {kCmdWritePage, kTraceLevelData, "RENESASA WRITE requested to ", __FILE__, __LINE__}, std::move(sPayload),
        [nPageAddress](std::ostream& oText) { oText << ",page address=0x" << std::hex << nPageAddress; }, nullptr);
}

int CKedLinkClientRenesas::GetVersion(unsigned char* pBuffer, const unsigned char nBufferSize) {
    // The number of bytes copied is dropped, as this call has no output for it.
    return Request(
        DecodingAlways({kCmdGetVersion, kTraceLevelData, "RENESAS GET VERSION requested to ", __FILE__, __LINE__}),
        std::string(), nullptr,
        [pBuffer, nBufferSize](const CFields& oCnf) { static_cast<void>(oCnf.CopyTo(1, pBuffer, nBufferSize)); });
}

int CKedLinkClientRenesas::Complete() {
    return Request({kCmdComplete, kTraceLevelCommand, "RENESAS COMPLETE requested to ", __FILE__, __LINE__});
}

int CKedLinkClientRenesas::VerifyCheck(const unsigned short nStartAddress, const unsigned short nEndAddress,
                                       unsigned short& nCheckValue) {
    // The value needs 3 bytes, the result byte and two more; a shorter confirmation, such as a
    // failure with its result byte alone, sets nCheckValue to 0 so that no earlier value is left
    // in it.
    return Request(
        DecodingAlways({kCmdVerifyCheck, kTraceLevelData, "RENESAS VERIFY CHECK requested to ", __FILE__, __LINE__}),
        CPayload(4).U16(nStartAddress).U16(nEndAddress).Take(),
        [&](std::ostream& oText) {
            oText << std::hex << ",start address=0x" << nStartAddress << ",end address=0x" << nEndAddress;
        },
        [&nCheckValue](const CFields& oCnf) { nCheckValue = oCnf.Has(3) ? oCnf.Get<unsigned short>(1) : 0; });
}

int CKedLinkClientRenesas::BlockErase(const unsigned short nBlock) {
    return Request({kCmdBlockErase, kTraceLevelCommand, "RENESAS BLOCK ERASE requested to ", __FILE__, __LINE__},
                   CPayload().U16(nBlock).Take());
}
