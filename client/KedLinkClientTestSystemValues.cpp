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
    unsigned char nReceived = 0;
    return GetValue(panValues, nCount, nReceived);
}

int CKedLinkClientTestSystemValues::GetValue(unsigned short* panValues, const unsigned char nCount,
                                             unsigned char& nReceived) {
    SCommand sCommand{kCmdGetValue, kTraceLevelCommand, "GET VALUE requested to ", __FILE__, __LINE__};
    sCommand.m_bDecodeOnGatewayFailure = true;
    nReceived = 0;
    return Request(sCommand, std::string(), nullptr, [&](const CFields& oCnf) {
        while (nReceived < nCount && oCnf.Has(3 + 2 * std::size_t{nReceived})) {
            if (panValues != nullptr) {
                panValues[nReceived] = oCnf.Get<unsigned short>(1 + 2 * std::size_t{nReceived});
            }
            ++nReceived;
        }
    });
}
