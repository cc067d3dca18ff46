#include "python/src/PyDevice.h"

#include "api/DeviceManager.h"
#include "python/src/PySignals.h"

CPyDevice::CPyDevice(const EKedLinkDevice eType, const std::string& sAddress, const unsigned int nPort,
                     const unsigned int nTimeoutMs)
    : m_eType(eType), m_sAddress(sAddress), m_nPort(nPort) {
    // The device's reading thread starts in here.
    const CPySignalsBlocked oBlocked;
    // A port above 99 is refused by the table; 0xFF keeps it above 99 rather than wrapping it.
    const int nCode = CDeviceManager::OpenDevice(
        &m_nHandle, sAddress.c_str(), static_cast<int>(nTimeoutMs), static_cast<uint8_t>(eType),
        static_cast<uint8_t>(nPort > 0xFF ? 0xFF : nPort), CKedLinkClient::kProtocolTcp, true);
    if (nCode == KEDLINK_ERR_INVALID_PARAMETER) {
        throw CPyKedError(nCode, CPyKedError::eOperation);
    }
    PyCheck(nCode, CPyKedError::eOpening);
    const CDevice* const poDevice = CDeviceManager::GetDevice(m_nHandle);
    m_poClient = poDevice != nullptr ? poDevice->m_poClient : nullptr;
    if (m_poClient == nullptr) {
        Close();
        throw CPyKedError(KEDLINK_ERR_INVALID_HANDLE, CPyKedError::eOpening);
    }
    // The engine's Open only restarts the message ids; the families' own Open would also send
    // their settings (the I2C clock), which the caller may want to read first.
    static_cast<void>(m_poClient->CKedLinkClient::Open());
}

CPyDevice::~CPyDevice() { Close(); }

void CPyDevice::Close() {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    if (m_nHandle >= 0) {
        static_cast<void>(CDeviceManager::CloseDevice(m_nHandle));
    }
    m_nHandle = -1;
    m_poClient = nullptr;
}

bool CPyDevice::IsClosed() {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_poClient == nullptr;
}
