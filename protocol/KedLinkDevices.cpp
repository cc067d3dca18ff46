#include "protocol/KedLinkDevices.h"

const SKedLinkDeviceType* KedLinkFindFamily(const std::string& sName) {
    for (const SKedLinkDeviceType& sType : kKedLinkDeviceTypes) {
        if (sType.m_sName != nullptr && sName == sType.m_sName) {
            return &sType;
        }
    }
    return nullptr;
}

std::string KedLinkFamilyNames(const char* const sSeparator) {
    std::string sNames;
    for (const SKedLinkDeviceType& sType : kKedLinkDeviceTypes) {
        if (sType.m_sName != nullptr) {
            sNames += (sNames.empty() ? "" : sSeparator) + std::string(sType.m_sName);
        }
    }
    return sNames;
}

std::string KedLinkDeviceName(const int nDeviceType) {
    const SKedLinkDeviceType* const psType = KedLinkFindDeviceType(nDeviceType);
    return psType != nullptr && psType->m_sDisplayName != nullptr ? psType->m_sDisplayName : "KedLink ???";
}
