// One raw SocketCAN socket of the simulator: the bus side of a simulated CAN port.
//
// Works on any SocketCAN interface, the kernel's vcan as well as the userspace virtual CAN that
// programs reach through its preload library. A reader thread delivers every frame that appears on
// the interface to a callback; Write() may be called from any thread at the same time.
//
// Thread safety: Open() and Close() from the owning thread only, while no Write() runs; Write()
// from any thread; the callback runs on the reader thread ("sim-can<port>") and must not call Close().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "runtime/KedFileDescriptor.h"
#include "tools/gateway-sim/GatewayModel.h"

namespace kedsim {

class CCanInterface {
public:
    using FrameCallback = std::function<void(const SCanFrame&)>;

    CCanInterface() = default;
    ~CCanInterface();
    CCanInterface(const CCanInterface&) = delete;
    CCanInterface& operator=(const CCanInterface&) = delete;

    // Opens and binds a raw CAN socket on sInterface and starts the reader thread. Returns false with
    // a text in sError (the failing call and strerror) when the interface cannot be used.
    [[nodiscard]] bool Open(const std::string& sInterface, unsigned int nPort, FrameCallback fnOnFrame,
                            std::string& sError);

    // Writes one frame; false when the socket refused it (counted). Blocks while the socket's send
    // queue is full, at most about 1 s.
    bool Write(const SCanFrame& sFrame);

    // Stops the reader thread (within about 200 ms) and closes the socket. Idempotent.
    void Close();

    uint64_t GetFramesRead() const { return m_nFramesRead.load(); }
    uint64_t GetWriteErrors() const { return m_nWriteErrors.load(); }

private:
    void ReadLoop();

    // Changed only by Open and Close, while neither the reader nor any writer runs.
    CKedFileDescriptor m_oFd;
    FrameCallback m_fnOnFrame;
    std::thread m_oReader;
    std::atomic<bool> m_bStop{false};
    std::atomic<uint64_t> m_nFramesRead{0};
    std::atomic<uint64_t> m_nWriteErrors{0};
};

}  // namespace kedsim
