// CPyDevice: one open gateway port of any family for the Python classes: a device of the library's
// handle table (opened with TCP and the connection protocol, as the CAN C interface and the kedlink
// tool open theirs), its client, and the lock that lets one command at a time reach the client.
//
// Opening sends no family command, so that what the gateway has set stays as it is until the
// caller changes it. Close destroys the client: its destructor ends its own threads (an aWire file
// writer first) and then disconnects.
//
// Thread safety: any Python thread may call; the commands of one device run one at a time under
// m_oMutex, taken with the GIL released (With), never the other way round, so a thread that waits
// for the device never holds the GIL that the thread inside may need (a transfer's progress).
#pragma once

#include <mutex>
#include <string>

#include "client/KedLinkClient.h"
#include "protocol/KedLinkDevices.h"
#include "protocol/KedLinkErrors.h"
#include "python/src/PyError.h"

class CPyDevice {
public:
    // Opens port nPort of the family eType at sAddress. Throws CPyKedError (eOpening) when it
    // cannot. Blocks up to about the time-out; call with the GIL released.
    CPyDevice(EKedLinkDevice eType, const std::string& sAddress, unsigned int nPort, unsigned int nTimeoutMs);
    ~CPyDevice();
    CPyDevice(const CPyDevice&) = delete;
    CPyDevice& operator=(const CPyDevice&) = delete;

    // Closes the device; later commands throw 0x900000. Idempotent. Blocks up to about the time-out.
    void Close();
    bool IsClosed();

    // Runs fCommand(client) under the device's lock; the client as TClient. Throws 0x900000 when
    // the device is closed. Call with the GIL released.
    template <typename TClient, typename FCommand>
    auto With(FCommand&& fCommand) {
        std::lock_guard<std::mutex> oLock(m_oMutex);
        return fCommand(Client<TClient>());
    }

    const std::string& GetAddress() const { return m_sAddress; }
    unsigned int GetPort() const { return m_nPort; }
    EKedLinkDevice GetType() const { return m_eType; }

private:
    template <typename TClient>
    TClient& Client() {
        auto* const poClient = dynamic_cast<TClient*>(m_poClient);
        if (poClient == nullptr) {
            throw CPyKedError(KEDLINK_ERR_INVALID_HANDLE, CPyKedError::eOperation);
        }
        return *poClient;
    }

    const EKedLinkDevice m_eType;
    const std::string m_sAddress;
    const unsigned int m_nPort;
    std::mutex m_oMutex;  // guards the handle and the client, one command at a time
    int m_nHandle = -1;
    CKedLinkClient* m_poClient = nullptr;
};
