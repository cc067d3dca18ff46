#include "cli/CliDevice.h"

#include "api/DeviceManager.h"
#include "client/KedLinkClient.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

CCliDevice::~CCliDevice() { Close(); }

int CCliDevice::Open(const SInvocation& sInvocation) {
    Close();
    int nHandle = -1;
    const int nResult = CDeviceManager::OpenDevice(
        &nHandle, sInvocation.m_sAddress.c_str(), static_cast<int>(sInvocation.m_nTimeoutMs), sInvocation.m_nDeviceType,
        static_cast<uint8_t>(sInvocation.m_nPort > 0xFF ? 0xFF : sInvocation.m_nPort), CKedLinkClient::kProtocolTcp,
        true);
    if (nResult != KEDLINK_OK) {
        return nResult;
    }
    m_nHandle = nHandle;
    const CDevice* const poDevice = CDeviceManager::GetDevice(nHandle);
    m_poClient = poDevice != nullptr ? poDevice->m_poClient : nullptr;
    if (m_poClient == nullptr) {
        Close();
        return KEDLINK_ERR_INVALID_HANDLE;
    }
    // The engine's Open only restarts the message ids; the families' own Open would also send
    // their settings (CAN SetConfig, I2C clock), which a command that reads them must not change.
    return m_poClient->CKedLinkClient::Open();
}

void CCliDevice::Destroy() {
    m_poClient = nullptr;
    Close();
}

void CCliDevice::Close() {
    if (m_nHandle < 0) {
        return;
    }
    if (m_poClient != nullptr) {
        static_cast<void>(m_poClient->Close());
    }
    static_cast<void>(CDeviceManager::CloseDevice(m_nHandle));
    m_nHandle = -1;
    m_poClient = nullptr;
}

}  // namespace kedcli
