/*
 * Packs 16-bit values into a request and unpacks them from its confirmation; either way one
 * SCommand and its payload go to Request(), whose return value reaches the caller unchanged.
 */
#include "client/KedLinkClientTestSystemValues.h"

namespace {

constexpr unsigned char kTraceLevelCommand = 4;

constexpr unsigned char kCmdSetValue = 0x10;
constexpr unsigned char kCmdGetValue = 0x11;

}  // namespace

CKedLinkClientTestSystemValues::CKedLinkClientTestSystemValues(const EKedLinkDevice eDeviceType, const int nTimeoutMs)
    : CKedLinkClient(eDeviceType, static_cast<unsigned int>(nTimeoutMs)) {}

int CKedLinkClientTestSystemValues::SetValue(const unsigned short* panValues, const unsigned char nCount) {
    CPayload oPayload(2u * nCount);
    // The null test stands in the loop condition, so a null pointer with a non-zero count still
    // sends the request.
    for (unsigned int i = 0; panValues != nullptr && i < nCount; ++i) {
        oPayload.U16(panValues[i]);
    }
    return Request({kCmdSetValue, kTraceLevelCommand, "SET VALUE requested to ", __FILE__, __LINE__}, oPayload.Take());
}

int CKedLinkClientTestSystemValues::GetValue(unsigned short* panValues, const unsigned char nCount) {
    SCommand sCommand{kCmdGetValue, kTraceLevelCommand, "GET VALUE requested to ", __FILE__, __LINE__};
    sCommand.m_bDecodeOnGatewayFailure = true;
    return Request(sCommand, std::string(), nullptr, [panValues, nCount](const CFields& oCnf) {
        // Value i starts at offset 1 + 2i, so 3 + 2i bytes must be present: i = 1 is read at
        // offset 3 and needs 5.
        for (std::size_t i = 0; panValues != nullptr && i < nCount && oCnf.Has(3 + 2 * i); ++i) {
            panValues[i] = oCnf.Get<unsigned short>(1 + 2 * i);
        }
    });
}
