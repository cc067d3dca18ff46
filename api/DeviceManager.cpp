#include "api/DeviceManager.h"

#include <iterator>
#include <memory>
#include <new>
#include <sstream>

#include "client/KedLinkClient.h"
#include "client/KedLinkClientAWire.h"
#include "client/KedLinkClientCANDll.h"
#include "client/KedLinkClientI2C.h"
#include "client/KedLinkClientRenesas.h"
#include "client/KedLinkClientSPI.h"
#include "client/KedLinkClientTestSystemCOM.h"
#include "client/KedLinkClientTestSystemIO.h"
#include "client/KedLinkClientTestSystemPWR.h"
#include "protocol/KedLinkErrors.h"
#include "trace/TraceServer.h"

namespace {

constexpr int kResultOk = KEDLINK_OK;
constexpr int kResultInvalidHandle = KEDLINK_ERR_INVALID_HANDLE;
constexpr int kResultInvalidDeviceType = KEDLINK_ERR_INVALID_DEVICE_TYPE;
constexpr int kResultInvalidParameter = KEDLINK_ERR_INVALID_PARAMETER;
// A client that cannot even be created never reaches its gateway.
constexpr int kResultNotConnected = KEDLINK_ERR_NOT_CONNECTED;

constexpr uint8_t kMaxPortNumber = 99;
constexpr uint8_t kTraceCategory = 3;
constexpr uint32_t kTraceBitmask = 0xFFFFFFFF;
constexpr uint8_t kTraceLevelError = 2;
constexpr uint8_t kTraceLevelInfo = 16;

// The send result is dropped, so a trace that cannot be delivered does not change the result of a
// handle operation.
void Trace(uint8_t nLevel, int nLine, const std::string& sText) {
    static_cast<void>(CTraceServer::SendTraceMessage(nLevel, kTraceCategory, kTraceBitmask,
                                                     static_cast<uint16_t>(nLine), __FILE__, sText.c_str(), 0));
}

// "Device handle 0x<hex> is <what>." at the info level, built only when someone listens. <what> is
// "allocted" or "closed": "allocted" is the text trace readers have always matched; keep it so.
void TraceHandle(int nLine, int nHandle, const char* sWhat) {
    if (!CTraceServer::WouldSend(kTraceLevelInfo, kTraceCategory, kTraceBitmask)) {
        return;
    }
    std::ostringstream oText;
    oText << "Device handle 0x" << std::hex << nHandle << " is " << sWhat << ".";
    Trace(kTraceLevelInfo, nLine, oText.str());
}

// The client of each family, built with the time-out given to OpenDevice (the CAN client also
// with its handle, for its callbacks). Null when memory runs out.
using ClientFactory = CKedLinkClient* (*)(int nHandle, int nTimeoutMs);

template <typename TClient>
CKedLinkClient* CreateWithTimeout(int /*nHandle*/, const int nTimeoutMs) {
    return new (std::nothrow) TClient(nTimeoutMs);
}
template <typename TClient>
CKedLinkClient* CreateWithUnsignedTimeout(int /*nHandle*/, const int nTimeoutMs) {
    return new (std::nothrow) TClient(static_cast<unsigned int>(nTimeoutMs));
}
CKedLinkClient* CreateCan(const int nHandle, const int nTimeoutMs) {
    return new (std::nothrow) CKedLinkClientCANDll(nHandle, nTimeoutMs);
}

struct SClientFamily {
    EKedLinkDevice m_eDeviceType;  // its name and TCP ports: protocol/KedLinkDevices.h
    ClientFactory m_pfnCreate;
};

// Every family that OpenDevice accepts; any other device type is refused.
constexpr SClientFamily kClientFamilies[] = {
    {KEDLINK_DEVICE_CAN, CreateCan},
    {KEDLINK_DEVICE_I2C, CreateWithUnsignedTimeout<CKedLinkClientI2C>},
    {KEDLINK_DEVICE_SPI, CreateWithUnsignedTimeout<CKedLinkClientSPI>},
    {KEDLINK_DEVICE_RENESAS, CreateWithUnsignedTimeout<CKedLinkClientRenesas>},
    {KEDLINK_DEVICE_TESTSYSTEM_IO, CreateWithTimeout<CKedLinkClientTestSystemIO>},
    {KEDLINK_DEVICE_TESTSYSTEM_PWR, CreateWithTimeout<CKedLinkClientTestSystemPWR>},
    {KEDLINK_DEVICE_TESTSYSTEM_COM, CreateWithTimeout<CKedLinkClientTestSystemCOM>},
    {KEDLINK_DEVICE_AWIRE, CreateWithTimeout<CKedLinkClientAWire>},
};

// The device-line table and this one name the same families: a family with a client has a
// command-line name there, and a factory here.
constexpr bool SameFamiliesAsTheDeviceTable() {
    std::size_t nFamilies = 0;
    for (const SKedLinkDeviceType& sType : kKedLinkDeviceTypes) {
        nFamilies += sType.m_sName != nullptr ? 1 : 0;
    }
    for (const SClientFamily& sFamily : kClientFamilies) {
        if (!KedLinkIsFamily(sFamily.m_eDeviceType)) {
            return false;
        }
    }
    return nFamilies == std::size(kClientFamilies);
}
static_assert(SameFamiliesAsTheDeviceTable(), "a family needs a row in both tables");

const SClientFamily* FindClientFamily(const uint8_t nDeviceType) {
    for (const SClientFamily& sFamily : kClientFamilies) {
        if (sFamily.m_eDeviceType == nDeviceType) {
            return &sFamily;
        }
    }
    return nullptr;
}

}  // namespace

std::map<int, CDevice*> CDeviceManager::m_aoHandleMap;
CKedMutex CDeviceManager::m_oMutexHandleMap;
int CDeviceManager::m_nMaxHandle = 0;
CKedMutex CDeviceManager::m_oMutexMaxHandle;

namespace {
// Defined after the table, so destroyed before it: devices still open when the process ends are
// closed while the table and its mutexes exist, and their threads are joined rather than left
// running into freed state.
struct SCloseAtExit {
    ~SCloseAtExit() { CDeviceManager::CloseAllDevices(); }
} gsCloseAtExit;
}  // namespace

CDevice::CDevice() : m_poClient(nullptr), m_nPort(0), m_nHandle(0), m_nDeviceType(0), m_bDeleteClient(false) {}

CDevice::~CDevice() {
    if (m_bDeleteClient && m_poClient != nullptr) {
        delete m_poClient;
    }
}

int CDeviceManager::DrawHandle() {
    const CKedMutexLock oLock(m_oMutexMaxHandle);
    return ++m_nMaxHandle;
}

int CDeviceManager::OpenDevice(int* pnHandle, const char* sAddress, int nTimeoutMs, uint8_t nDeviceType, uint8_t nPort,
                               uint8_t nProtocol, bool bConnectionProtocol) {
    if (nPort > kMaxPortNumber || pnHandle == nullptr || sAddress == nullptr) {
        return kResultInvalidParameter;
    }
    const int nHandle = DrawHandle();
    *pnHandle = nHandle;
    const SClientFamily* const psFamily = FindClientFamily(nDeviceType);
    if (psFamily == nullptr) {
        return kResultInvalidDeviceType;
    }

    // The entry owns its client from the start, so every failure below destroys both.
    std::unique_ptr<CDevice> poDevice(new (std::nothrow) CDevice());
    int nResult = kResultNotConnected;
    if (poDevice != nullptr) {
        poDevice->m_poClient = psFamily->m_pfnCreate(nHandle, nTimeoutMs);
        poDevice->m_bDeleteClient = true;
        poDevice->m_sIPAddress = sAddress;
        poDevice->m_nPort = KedLinkTcpPort(nDeviceType, nPort);
        poDevice->m_nHandle = nHandle;
        poDevice->m_nDeviceType = nDeviceType;
        if (poDevice->m_poClient != nullptr) {
            nResult = poDevice->m_poClient->Connect(poDevice->m_sIPAddress, poDevice->m_nPort, nProtocol,
                                                    bConnectionProtocol);
        }
    }
    if (nResult != kResultOk) {
        *pnHandle = -1;
        if (CTraceServer::WouldSend(kTraceLevelError, kTraceCategory, kTraceBitmask)) {
            std::ostringstream oText;
            oText << "OpenDevice failed: RC =" << std::hex << nResult;
            Trace(kTraceLevelError, __LINE__, oText.str());
        }
        return nResult;
    }
    {
        const CKedMutexLock oLock(m_oMutexHandleMap);
        m_aoHandleMap[nHandle] = poDevice.release();
    }
    TraceHandle(__LINE__, nHandle, "allocted");
    return kResultOk;
}

CDevice* CDeviceManager::GetDevice(int nHandle) {
    const CKedMutexLock oLock(m_oMutexHandleMap);
    const auto it = m_aoHandleMap.find(nHandle);
    return it == m_aoHandleMap.end() ? nullptr : it->second;
}

void CDeviceManager::SetDevice(int* pnHandle, CDevice* poDevice) {
    if (pnHandle == nullptr || poDevice == nullptr) {
        return;
    }
    const int nHandle = DrawHandle();
    *pnHandle = nHandle;
    poDevice->m_bDeleteClient = false;
    poDevice->m_nHandle = nHandle;
    {
        const CKedMutexLock oLock(m_oMutexHandleMap);
        CDevice*& poSlot = m_aoHandleMap[nHandle];
        if (poSlot != poDevice) {
            delete poSlot;
        }
        poSlot = poDevice;
    }
    TraceHandle(__LINE__, nHandle, "allocted");
}

int CDeviceManager::CloseDevice(int nHandle) {
    const CKedMutexLock oLock(m_oMutexHandleMap);
    const auto it = m_aoHandleMap.find(nHandle);
    if (it == m_aoHandleMap.end()) {
        return kResultInvalidHandle;
    }
    delete it->second;
    m_aoHandleMap.erase(it);
    TraceHandle(__LINE__, nHandle, "closed");
    return kResultOk;
}

void CDeviceManager::CloseAllDevices() {
    const CKedMutexLock oLock(m_oMutexHandleMap);
    for (const auto& oEntry : m_aoHandleMap) {
        delete oEntry.second;
        TraceHandle(__LINE__, oEntry.first, "closed");
    }
    m_aoHandleMap.clear();
}
