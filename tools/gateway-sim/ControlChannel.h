// The simulator's control channel: a line-oriented TCP service on the simulator's loopback address
// that tests drive while the simulator runs (for example with bash's /dev/tcp). Each received line
// is handed to a handler, whose answer goes back as one line.
//
// Threads: one thread ("sim-control") accepts and reads all control clients; the handler runs on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "runtime/KedFileDescriptor.h"

namespace kedsim {

class CControlChannel {
public:
    using LineHandler = std::function<std::string(const std::string&)>;

    CControlChannel() = default;
    ~CControlChannel();
    CControlChannel(const CControlChannel&) = delete;
    CControlChannel& operator=(const CControlChannel&) = delete;

    // Listens on sAddress:nPort (0: any free port, see Port()). False with a text in sError.
    [[nodiscard]] bool Start(const std::string& sAddress, uint16_t nPort, LineHandler fnHandler, std::string& sError);
    // Stops the thread (within about 200 ms) and closes every socket. Idempotent.
    void Stop();
    uint16_t Port() const { return m_nPort; }

private:
    void Loop();

    CKedFileDescriptor m_oListenFd;  // changed only by Start and Stop, while the thread does not run
    uint16_t m_nPort = 0;
    LineHandler m_fnHandler;
    std::thread m_oThread;
    std::atomic<bool> m_bStop{false};
};

}  // namespace kedsim
