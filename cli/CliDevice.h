// The device a kedlink command works on: opened through the library's handle table with the
// invocation's family, port, address and time-out (TCP, connection protocol on, as the CAN C
// interface opens), and closed again (disconnect handshake, then the handle) when the object goes,
// on every path out of a command, interrupts included.
//
// Opening sends no family command: the CAN port's configuration and the I2C clock stay as the
// gateway has them, so that reading them shows what is set.
//
// Thread safety: an object is used by one thread.
#pragma once

#include <string>

#include "cli/CliParse.h"

class CKedLinkClient;

namespace kedcli {

class CCliDevice {
public:
    CCliDevice() = default;
    ~CCliDevice();
    CCliDevice(const CCliDevice&) = delete;
    CCliDevice& operator=(const CCliDevice&) = delete;

    // Opens the device of sInvocation. Returns 0 or the library's code: a transport code (0x30000
    // nobody listens, 0x40000 time-out), 1 (the gateway's connection limit), 0x920000 for a port
    // above 99, 0x910000 for a family this library has no client for. Blocks up to about the
    // time-out.
    [[nodiscard]] int Open(const SInvocation& sInvocation);
    // After an Open that failed to connect: the system's reason ("Connection refused"), empty
    // when there is none (the gateway refused, or did not answer the connect handshake).
    const std::string& ConnectFailure() const { return m_sConnectFailure; }
    // The open device's client, or null; owned by the handle table until Close.
    CKedLinkClient* Client() const { return m_poClient; }
    // The client as TClient, or null when it is none.
    template <typename TClient>
    TClient* As() const {
        return dynamic_cast<TClient*>(m_poClient);
    }
    // Disconnects and closes the handle; nothing when nothing is open. Blocks up to the time-out.
    void Close();
    // Closes the handle without asking the client first: its destructor ends its own threads (a
    // file writer still sending) before it disconnects. For a client whose worker may still use
    // the connection, which a disconnect from this thread would pull away under it.
    void Destroy();

private:
    int m_nHandle = -1;
    CKedLinkClient* m_poClient = nullptr;
    std::string m_sConnectFailure;
};

}  // namespace kedcli
