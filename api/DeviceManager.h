// Process-wide table of device handles behind the C interface: creates the client object of a
// device family, connects it, files it under a new handle (1, 2, 3, ... in the order of the open
// requests, never reused), finds it again for every call and destroys it on close.
//
// Thread safety: every operation is static and may be called from any thread. Two mutexes guard
// the table and the handle counter; they are never held together. A close destroys the client
// (disconnect, end of its threads) while it holds the table mutex, so it blocks every other handle
// operation until it is done: a callback on a device's reading thread must not call a handle
// operation while its own device is being closed. GetDevice hands out the entry without a lock, so
// a handle must not be closed while another thread still uses its entry.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "runtime/libKedMutex.h"

class CKedLinkClient;

// One entry of the handle table.
class CDevice {
public:
    CDevice();
    // Destroys the client when m_bDeleteClient is set.
    ~CDevice();
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    CKedLinkClient* m_poClient;  // the device client; null in a new entry
    std::string m_sIPAddress;    // the gateway address the device was opened with
    uint16_t m_nPort;            // TCP port of the connection
    int m_nHandle;               // handle under which the entry is filed
    uint8_t m_nDeviceType;       // EKedLinkDevice value
    bool m_bDeleteClient;        // destroying the entry destroys the client as well
};

class CDeviceManager {
public:
    // Creates and connects the client of nDeviceType for port nPort (0..99) of the gateway at
    // sAddress (TCP port 4999 + type + 100 * port), and files it under a new handle stored in
    // *pnHandle. Results: 0; 0x920000 for a port above 99 or a null pointer (handle untouched, no
    // number used); 0x910000 for a type without a client class (*pnHandle holds the number drawn,
    // nothing is filed); the client's connect result (*pnHandle -1). Blocks for the connect, up to
    // about nTimeoutMs. nProtocol: 1 TCP, 2 UDP.
    [[nodiscard]] static int OpenDevice(int* pnHandle, const char* sAddress, int nTimeoutMs, uint8_t nDeviceType,
                                        uint8_t nPort, uint8_t nProtocol, bool bConnectionProtocol);
    // The entry filed under nHandle, or null. The entry stays valid until the handle is closed.
    static CDevice* GetDevice(int nHandle);
    // Files an entry made by the caller under a new handle stored in *pnHandle; the table takes the
    // entry but the caller keeps the client (m_bDeleteClient is cleared). Null pointers do nothing.
    static void SetDevice(int* pnHandle, CDevice* poDevice);
    // Destroys the entry filed under nHandle: 0, or 0x900000 when there is none.
    [[nodiscard]] static int CloseDevice(int nHandle);
    // Destroys every entry, in ascending handle order.
    static void CloseAllDevices();

private:
    static int DrawHandle();

    static std::map<int, CDevice*> m_aoHandleMap;  // open devices; the table owns the entries
    static CKedMutex m_oMutexHandleMap;            // guards m_aoHandleMap
    static int m_nMaxHandle;                       // the last handle number issued
    static CKedMutex m_oMutexMaxHandle;            // guards m_nMaxHandle
};
