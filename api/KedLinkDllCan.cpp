// C shims of the CAN family: find the handle, check the family, call the client, copy results out.
#include "api/KedLinkDllCan.h"

#include <sys/time.h>

#include <cstring>
#include <utility>

#include "api/DeviceManager.h"
#include "client/KedLinkClientCAN.h"
#include "client/KedLinkClientCANDll.h"
#include "protocol/KedLinkErrors.h"
#include "protocol/KedLinkStates.h"

const char* gsDLLVersionString = "Kedlink CAN DLL V1.11-2.12";

namespace {

constexpr int kResultOk = KEDLINK_OK;
constexpr int kResultInvalidHandle = KEDLINK_ERR_INVALID_HANDLE;
constexpr int kResultInvalidDeviceType = KEDLINK_ERR_INVALID_DEVICE_TYPE;
constexpr int kResultInvalidParameter = KEDLINK_ERR_INVALID_PARAMETER;
// An exception (out of memory) inside a client call: the request never reached the socket.
constexpr int kResultSocketError = KEDLINK_ERR_SOCKET;

constexpr uint8_t kDeviceTypeCAN = KEDLINK_DEVICE_CAN;
constexpr uint8_t kProtocolTCP = 1;
// OpenDevice's port formula turns this into TCP port 5001, the first CAN port.
constexpr uint8_t kRestartPort = 0;

// The handle rules shared by every function: unknown handle 0x900000, no client 0 (oCall is not
// run), another family 0x910000; otherwise oCall's result. No exception leaves the C boundary.
template <typename TClient, typename TCall>
int WithClient(int nHandle, TCall&& oCall) noexcept {
    CDevice* const poDevice = CDeviceManager::GetDevice(nHandle);
    if (poDevice == nullptr) {
        return kResultInvalidHandle;
    }
    if (poDevice->m_poClient == nullptr) {
        return kResultOk;
    }
    TClient* const poClient = dynamic_cast<TClient*>(poDevice->m_poClient);
    if (poClient == nullptr) {
        return kResultInvalidDeviceType;
    }
    try {
        return oCall(*poClient);
    } catch (...) {
        return kResultSocketError;
    }
}

// For requests to the gateway. Because the handle is resolved first, an unknown handle together
// with a null pointer reports the handle error, not the parameter error.
template <typename TCall>
int WithCAN(int nHandle, TCall&& oCall) noexcept {
    return WithClient<CKedLinkClientCAN>(nHandle, std::forward<TCall>(oCall));
}

// For callbacks and receive queues, which need the more specific client class. A client that is a
// CKedLinkClientCAN but not a CKedLinkClientCANDll is refused here with the device type error.
template <typename TCall>
int WithCANDll(int nHandle, TCall&& oCall) noexcept {
    return WithClient<CKedLinkClientCANDll>(nHandle, std::forward<TCall>(oCall));
}

template <typename T>
void Store(T* pOut, T nValue) {
    if (pOut != nullptr) {
        *pOut = nValue;
    }
}

// The polling functions return 0 and hand the client's count (or -1) to the optional pointer.
template <typename TCall>
int Poll(int nHandle, int* pnAvailable, TCall&& oCall) noexcept {
    // An empty queue is no error: the function returns 0 and the count is -1. With three frames
    // queued, a poll takes one and reports 2. If the handle is refused, the lambda does not run
    // and the count keeps its old value.
    return WithCANDll(nHandle, [&](CKedLinkClientCANDll& oClient) {
        const int nAvailable = oCall(oClient);
        Store(pnAvailable, nAvailable);
        return kResultOk;
    });
}

int OpenCAN(int* pnHandle, int nConfirmData, int nMonitor, uint8_t nCanPort, const char* sAddress, int nTimeoutMs,
            uint8_t nProtocol) noexcept {
    try {
        const int nOpen =
            CDeviceManager::OpenDevice(pnHandle, sAddress, nTimeoutMs, kDeviceTypeCAN, nCanPort, nProtocol, true);
        if (nOpen != kResultOk) {
            return nOpen;
        }
        CDevice* const poDevice = CDeviceManager::GetDevice(*pnHandle);
        if (poDevice == nullptr) {
            return kResultInvalidHandle;
        }
        CKedLinkClientCAN* const poClient = dynamic_cast<CKedLinkClientCAN*>(poDevice->m_poClient);
        if (poClient == nullptr) {
            return kResultInvalidDeviceType;
        }
        const int nResult = poClient->Open(nConfirmData != 0, nMonitor != 0);
        if (nResult == kResultOk) {
            return kResultOk;
        }
        static_cast<void>(poClient->Close());
        static_cast<void>(CDeviceManager::CloseDevice(*pnHandle));
        *pnHandle = -1;
        return nResult;
    } catch (...) {
        return kResultSocketError;
    }
}

}  // namespace

extern "C" {

// ---- Opening, closing, housekeeping -------------------------------------------------------------

int CANOpenDevice(int* pnHandle, int nConfirmData, int nMonitor, uint8_t nCanPort, const char* sAddress,
                  int nTimeoutMs) {
    return OpenCAN(pnHandle, nConfirmData, nMonitor, nCanPort, sAddress, nTimeoutMs, kProtocolTCP);
}

int CANOpenDeviceEx(int* pnHandle, int nConfirmData, int nMonitor, uint8_t nCanPort, const char* sAddress,
                    int nTimeoutMs, uint8_t nProtocol) {
    // The protocol number is passed on unchecked; judging it is left to the client's Connect.
    return OpenCAN(pnHandle, nConfirmData, nMonitor, nCanPort, sAddress, nTimeoutMs, nProtocol);
}

int CANCloseDevice(int nHandle) {
    try {
        CDevice* const poDevice = CDeviceManager::GetDevice(nHandle);
        if (poDevice != nullptr && poDevice->m_poClient != nullptr) {
            static_cast<void>(poDevice->m_poClient->Close());
        }
        return CDeviceManager::CloseDevice(nHandle);
    } catch (...) {
        return kResultSocketError;
    }
}

int CANRestart(const char* sAddress, int nTimeoutMs) {
    try {
        int nHandle = -1;
        const int nOpen = CDeviceManager::OpenDevice(&nHandle, sAddress, nTimeoutMs, kDeviceTypeCAN, kRestartPort,
                                                     kProtocolTCP, false);
        if (nOpen != kResultOk) {
            return nOpen;
        }
        const int nResult = WithCAN(nHandle, [](CKedLinkClientCAN& oClient) { return oClient.Restart(); });
        // The caller never sees this handle, so it must not stay filed.
        static_cast<void>(CDeviceManager::CloseDevice(nHandle));
        return nResult;
    } catch (...) {
        return kResultSocketError;
    }
}

// The C header spells the states out for C programs; they are the library's own.
static_assert(static_cast<int>(KEDLINKCAN_STATE_DISCONNECTED) == KEDLINK_STATE_DISCONNECTED &&
                  static_cast<int>(KEDLINKCAN_STATE_CONNECTING) == KEDLINK_STATE_CONNECTING &&
                  static_cast<int>(KEDLINKCAN_STATE_CONNECTED) == KEDLINK_STATE_CONNECTED &&
                  static_cast<int>(KEDLINKCAN_STATE_DISCONNECTING) == KEDLINK_STATE_DISCONNECTING &&
                  static_cast<int>(KEDLINKCAN_STATE_UDP_SERVER_WAITING) == KEDLINK_STATE_UDP_SERVER_WAITING,
              "the C header's connection states");

int CANDeviceConnectState(int nHandle) {
    // State and error share the return value: 1 to 5 are states, while handle errors start at
    // 0x900000. A 0 means that the entry has no client, since no state has that number.
    return WithCAN(nHandle, [](CKedLinkClientCAN& oClient) { return static_cast<int>(oClient.GetConnectState()); });
}

int CANStartAlive(int nHandle, uint32_t nIntervalS) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        // The client's result is dropped, so 0 tells the caller that the client was reached, not
        // that supervision is running.
        static_cast<void>(oClient.StartAlive(nIntervalS));
        return kResultOk;
    });
}

int CANErrorMessage(int nErrorCode, char* sBuffer, int nSize) {
    // The return value is a byte count, not an error code, so here 0 means that nothing was
    // written.
    return KedLinkCopyErrorText(nErrorCode, sBuffer, nSize);
}

// ---- Port configuration ------------------------------------------------------------------------

int CANSetGlobals(int nHandle, uint32_t nBaudrate, uint8_t nOperatingMode, int nTermination, int nHighSpeed,
                  int nTimestamp) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        return oClient.SetGlobals(nBaudrate, nOperatingMode, nTermination != 0, nHighSpeed != 0, nTimestamp != 0);
    });
}

int CANGetGlobals(int nHandle, uint32_t* pnBaudrate, uint8_t* pnOperatingMode, int* pnTermination, int* pnHighSpeed,
                  int* pnTimestamp) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        if (pnOperatingMode == nullptr) {
            return kResultInvalidParameter;
        }
        uint32_t nBaudrate = 0;
        bool bTermination = false;
        bool bHighSpeed = false;
        bool bTimestamp = false;
        const int nResult = oClient.GetGlobals(nBaudrate, *pnOperatingMode, bTermination, bHighSpeed, bTimestamp);
        Store(pnBaudrate, nBaudrate);
        Store(pnTermination, bTermination ? 1 : 0);
        Store(pnHighSpeed, bHighSpeed ? 1 : 0);
        Store(pnTimestamp, bTimestamp ? 1 : 0);
        return nResult;
    });
}

int CANSetFilter(int nHandle, const uint32_t* pnFilter) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        if (pnFilter == nullptr) {
            return kResultInvalidParameter;
        }
        CKedLinkClientCAN::SConfigFilter sFilter;
        static_assert(sizeof(sFilter) == 16 * sizeof(uint32_t), "the filter table is 16 words");
        std::memcpy(&sFilter, pnFilter, sizeof(sFilter));
        return oClient.SetFilter(sFilter);
    });
}

int CANGetFilter(int nHandle, uint32_t* pnFilter) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        if (pnFilter == nullptr) {
            return kResultInvalidParameter;
        }
        // Through a copy, so the words are never accessed as another type; the client leaves the
        // table as it was on failure, and so does the copy.
        CKedLinkClientCAN::SConfigFilter sFilter;
        std::memcpy(&sFilter, pnFilter, sizeof(sFilter));
        const int nResult = oClient.GetFilter(sFilter);
        std::memcpy(pnFilter, &sFilter, sizeof(sFilter));
        return nResult;
    });
}

int CANSetTime(int nHandle, long nSeconds, long nMicroseconds) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        // Seconds and microseconds go on as given; there is no carry, so 1500000 microseconds are
        // not turned into one second and a half.
        timeval sTime{};
        sTime.tv_sec = nSeconds;
        sTime.tv_usec = nMicroseconds;
        return oClient.SetTime(sTime);
    });
}

int CANGetTime(int nHandle, int* pnFlag, long* pnSeconds, long* pnMicroseconds) {
    // Declared outside the lambda so that they exist even when it does not run. An unknown handle
    // therefore still yields three zeros, unlike in the other getters.
    bool bFlag = false;
    timeval sTime{};
    const int nResult = WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) { return oClient.GetTime(bFlag, sTime); });
    Store(pnFlag, bFlag ? 1 : 0);
    Store(pnSeconds, static_cast<long>(sTime.tv_sec));
    Store(pnMicroseconds, static_cast<long>(sTime.tv_usec));
    return nResult;
}

int CANGetPowerStatus(int nHandle, uint8_t nMax1, uint8_t* pnCount1, uint8_t nMax2, uint8_t* pnCount2, uint8_t nMax3,
                      uint8_t* pnCount3, uint16_t* pnValue1, uint16_t* pnValue2, uint16_t* pnValue3, int* pnFlag,
                      uint16_t* pnList1, int* pnList2, int* pnList3) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        uint8_t nCount1 = 0;
        uint8_t nCount2 = 0;
        uint8_t nCount3 = 0;
        int16_t nValue1 = 0;
        uint16_t nValue2 = 0;
        uint16_t nValue3 = 0;
        bool bFlag = false;
        // The client fills bool lists; a count is one byte, so 256 entries always suffice.
        bool abList2[256] = {};
        bool abList3[256] = {};
        const int nResult = oClient.GetPowerStatus(nMax1, nCount1, nMax2, nCount2, nMax3, nCount3, nValue1, nValue2,
                                                   nValue3, bFlag, pnList1, pnList2 != nullptr ? abList2 : nullptr,
                                                   pnList3 != nullptr ? abList3 : nullptr);
        Store(pnCount1, nCount1);
        Store(pnCount2, nCount2);
        Store(pnCount3, nCount3);
        Store(pnValue1, static_cast<uint16_t>(nValue1));
        Store(pnValue2, nValue2);
        Store(pnValue3, nValue3);
        Store(pnFlag, bFlag ? 1 : 0);
        for (unsigned int i = 0; pnList2 != nullptr && i < nMax2; ++i) {
            pnList2[i] = abList2[i] ? 1 : 0;
        }
        for (unsigned int i = 0; pnList3 != nullptr && i < nMax3; ++i) {
            pnList3[i] = abList3[i] ? 1 : 0;
        }
        return nResult;
    });
}

int CANSetPowerRelais(int nHandle, int nOn) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) { return oClient.SetPowerRelais(nOn != 0); });
}

int CANSetActivePowerSupplies(int nHandle, uint32_t nBitmask) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) { return oClient.SetActivePowerSupplies(nBitmask); });
}

// ---- Frames --------------------------------------------------------------------------------------

int CANWrite(int nHandle, int nIdentifier, const char* pData, uint8_t nLength, uint8_t nFlags) {
    // Shares the whole path with CANWriteEx; the null pointers say that the frame's time is not
    // wanted.
    return CANWriteEx(nHandle, nIdentifier, pData, nLength, nFlags, nullptr, nullptr);
}

int CANWriteEx(int nHandle, int nIdentifier, const char* pData, uint8_t nLength, uint8_t nFlags, int* pnSeconds,
               int* pnMicroseconds) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        if (pData == nullptr && nLength > 0) {
            return kResultInvalidParameter;
        }
        return oClient.Write(nIdentifier, pData, nLength, nFlags, pnSeconds, pnMicroseconds);
    });
}

int CANSetCallback(int nHandle, KedLinkCANCallback pCallback) {
    // Callbacks belong to the CANDll class, hence the narrower cast. The same holds for the queue
    // limit and the polling functions below.
    return WithCANDll(nHandle, [&](CKedLinkClientCANDll& oClient) {
        oClient.SetCallback(pCallback);
        return kResultOk;
    });
}

int CANSetCallbackEx(int nHandle, KedLinkCANCallbackEx pCallback) {
    return WithCANDll(nHandle, [&](CKedLinkClientCANDll& oClient) {
        oClient.SetCallbackEx(pCallback);
        return kResultOk;
    });
}

int CANSetBatchEndCallback(int nHandle, KedLinkCANBatchEndCallback pCallback) {
    return WithCANDll(nHandle, [&](CKedLinkClientCANDll& oClient) {
        oClient.SetBatchEndCallback(pCallback);
        return kResultOk;
    });
}

int CANSetMaxSizePerQueue(int nHandle, uint32_t nSize) {
    return WithCANDll(nHandle, [&](CKedLinkClientCANDll& oClient) {
        // The setter gives no result, so the shim reports 0 once the client has been reached.
        oClient.SetMaxSizePerQueue(nSize);
        return kResultOk;
    });
}

int CANGetMessage(int nHandle, int* pnAvailable, int* pnIdentifier, char* pData, uint8_t* pnLength, int* pnFlags,
                  int* pnSeconds, int* pnMicroseconds) {
    // The output pointers go to the client as they are, so null pointers are dealt with there.
    // Only the count is handled by Poll.
    return Poll(nHandle, pnAvailable, [&](CKedLinkClientCANDll& oClient) {
        return oClient.CANGetMessage(pnIdentifier, pData, pnLength, pnFlags, pnSeconds, pnMicroseconds);
    });
}

// ---- CANopen -------------------------------------------------------------------------------------

int CANopenSetConfig(int nHandle, uint8_t nMode) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) { return oClient.CANopenSetConfig(nMode); });
}

int CANopenGetConfig(int nHandle, uint8_t* pnMode) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        // The local makes the output optional, and gives the caller 0 when the client fails
        // without setting a mode.
        uint8_t nMode = 0;
        const int nResult = oClient.CANopenGetConfig(nMode);
        Store(pnMode, nMode);
        return nResult;
    });
}

int CANopenSetSYNCMode(int nHandle, uint16_t nPeriod) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) { return oClient.CANopenSetSYNCMode(nPeriod); });
}

int CANopenSendNMT(int nHandle, uint8_t nNodeId, uint8_t nCommand) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) { return oClient.CANopenSendNMT(nNodeId, nCommand); });
}

int CANopenSendSYNC(int nHandle) {
    return WithCAN(nHandle, [](CKedLinkClientCAN& oClient) { return oClient.CANopenSendSYNC(); });
}

int CANopenSendTIME(int nHandle, uint16_t nDay, uint32_t nMilliseconds) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) { return oClient.CANopenSendTIME(nDay, nMilliseconds); });
}

int CANopenSendPDO(int nHandle, uint8_t nNodeId, uint8_t nPDOType, uint8_t nLength, const char* pData) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        if (pData == nullptr && nLength > 0) {
            return kResultInvalidParameter;
        }
        return oClient.CANopenSendPDO(nNodeId, nPDOType, nLength, pData);
    });
}

int CANopenSendSDORead(int nHandle, uint8_t nNodeId, uint16_t nIndex, uint8_t nSubindex, uint16_t nTimeoutMs,
                       uint8_t* pnStatus, uint32_t* pnValue) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        uint8_t nStatus = 0;
        uint32_t nValue = 0;
        // Two separate answers come back: the return value tells whether the request went through,
        // and the status is the client's second output. Both outputs are stored even after an
        // error, so check the return value before using them.
        const int nResult = oClient.CANopenSendSDORead(nNodeId, nIndex, nSubindex, nTimeoutMs, nStatus, nValue);
        Store(pnStatus, nStatus);
        Store(pnValue, nValue);
        return nResult;
    });
}

int CANopenSendSDOWrite(int nHandle, uint8_t nNodeId, uint8_t nWriteType, uint16_t nIndex, uint8_t nSubindex,
                        uint16_t nTimeoutMs, uint32_t nValue, uint8_t* pnStatus, uint32_t* pnResultValue) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        uint8_t nStatus = 0;
        uint32_t nResultValue = 0;
        // nValue is what gets written, while nResultValue is a separate answer that starts at 0;
        // the caller's input is not altered.
        const int nResult = oClient.CANopenSendSDOWrite(nNodeId, nWriteType, nIndex, nSubindex, nTimeoutMs, nValue,
                                                        nStatus, nResultValue);
        Store(pnStatus, nStatus);
        Store(pnResultValue, nResultValue);
        return nResult;
    });
}

int CANopenSendSDOReadBlock(int nHandle, uint8_t nNodeId, uint16_t nIndex, uint8_t nSubindex, uint16_t nTimeoutMs,
                            uint16_t nBufferSize, uint8_t* pnStatus, uint32_t* pnLength, uint8_t* pBuffer) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        if (pBuffer == nullptr && nBufferSize > 0) {
            return kResultInvalidParameter;
        }
        uint8_t nStatus = 0;
        uint16_t nLength = 0;
        const int nResult = oClient.CANopenSendSDOReadBlock(nNodeId, nIndex, nSubindex, nTimeoutMs, nBufferSize,
                                                            nStatus, nLength, pBuffer);
        Store(pnStatus, nStatus);
        Store(pnLength, static_cast<uint32_t>(nLength));
        return nResult;
    });
}

int CANopenSendSDOWriteBlock(int nHandle, uint8_t nNodeId, uint16_t nIndex, uint8_t nSubindex, uint16_t nTimeoutMs,
                             uint16_t nLength, const char* pData, uint8_t* pnStatus, uint32_t* pnResultValue) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        if (pData == nullptr && nLength > 0) {
            return kResultInvalidParameter;
        }
        uint8_t nStatus = 0;
        uint32_t nResultValue = 0;
        const int nResult = oClient.CANopenSendSDOWriteBlock(nNodeId, nIndex, nSubindex, nTimeoutMs, nLength, pData,
                                                             nStatus, nResultValue);
        Store(pnStatus, nStatus);
        Store(pnResultValue, nResultValue);
        return nResult;
    });
}

int CANopenSetCallback(int nHandle, KedLinkCANopenPDOCallback pPDOCallback, KedLinkCANopenSYNCCallback pSYNCCallback,
                       KedLinkCANopenEMCYCallback pEMCYCallback, KedLinkCANopenGUARDCallback pGUARDCallback,
                       KedLinkCANopenUndefinedCallback pUndefinedCallback) {
    return WithCANDll(nHandle, [&](CKedLinkClientCANDll& oClient) {
        // All five pointers are handed over in one call, so a caller that wants to change one has
        // to supply the other four again.
        oClient.CANopenSetCallback(pPDOCallback, pSYNCCallback, pEMCYCallback, pGUARDCallback, pUndefinedCallback);
        return kResultOk;
    });
}

int CANopenGetPDO(int nHandle, int* pnAvailable, uint8_t* pnNodeId, uint8_t* pnPDOType, uint8_t* pnLength,
                  char* pData) {
    // The queue is chosen by the client method alone; return value and count follow the same rules
    // as for received frames.
    return Poll(nHandle, pnAvailable, [&](CKedLinkClientCANDll& oClient) {
        return oClient.CANopenGetPDO(pnNodeId, pnPDOType, pnLength, pData);
    });
}

int CANopenGetSYNC(int nHandle, int* pnAvailable, uint8_t* pnSync) {
    return Poll(nHandle, pnAvailable, [&](CKedLinkClientCANDll& oClient) { return oClient.CANopenGetSYNC(pnSync); });
}

int CANopenGetEMCY(int nHandle, int* pnAvailable, uint8_t* pnNodeId, uint16_t* pnErrorCode, uint8_t* pnErrorRegister,
                   uint8_t* pManufacturer) {
    // pManufacturer is an array, not a single value. Its size cannot be checked here, so the
    // caller must provide the full room.
    return Poll(nHandle, pnAvailable, [&](CKedLinkClientCANDll& oClient) {
        return oClient.CANopenGetEMCY(pnNodeId, pnErrorCode, pnErrorRegister, pManufacturer);
    });
}

int CANopenGetGUARD(int nHandle, int* pnAvailable, uint8_t* pnNodeId, uint8_t* pnState) {
    return Poll(nHandle, pnAvailable,
                [&](CKedLinkClientCANDll& oClient) { return oClient.CANopenGetGUARD(pnNodeId, pnState); });
}

int CANopenGetUndefined(int nHandle, int* pnAvailable, int* pnIdentifier, uint8_t* pnByte0, uint8_t* pnByte1,
                        uint8_t* pnLength, char* pData, int* pnSeconds, int* pnMicroseconds) {
    return Poll(nHandle, pnAvailable, [&](CKedLinkClientCANDll& oClient) {
        // The frame is delivered in pieces: identifier, two single bytes, then the length and
        // data, with its time in the last two outputs.
        return oClient.CANopenGetUndefined(pnIdentifier, pnByte0, pnByte1, pnLength, pData, pnSeconds, pnMicroseconds);
    });
}

// ---- Digital and analog I/O ----------------------------------------------------------------------

int CANReadDigital(int nHandle, uint32_t* pnValue1, uint32_t* pnValue2) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        if (pnValue1 == nullptr || pnValue2 == nullptr) {
            return kResultInvalidParameter;
        }
        return oClient.ReadDigital(*pnValue1, *pnValue2);
    });
}

int CANWriteDigital(int nHandle, uint32_t nOutputBits) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) { return oClient.WriteDigital(nOutputBits); });
}

int CANReadAnalog(int nHandle, uint32_t* pnValue, uint32_t* pnList, uint16_t* pnCount) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        if (pnCount == nullptr || (pnList == nullptr && *pnCount > 0)) {
            return kResultInvalidParameter;
        }
        uint32_t nValue = 0;
        const int nResult = oClient.ReadAnalog(nValue, pnList, *pnCount);
        if (nResult == kResultOk) {
            Store(pnValue, nValue);
        }
        return nResult;
    });
}

int CANWriteAnalog(int nHandle, const uint32_t* pnValues, uint16_t nCount) {
    return WithCAN(nHandle, [&](CKedLinkClientCAN& oClient) {
        if (pnValues == nullptr && nCount > 0) {
            return kResultInvalidParameter;
        }
        return oClient.WriteAnalog(pnValues, nCount);
    });
}

}  // extern "C"
