// A trace client inside the fuzz target's process: it activates every level and category of the
// trace output, so that every trace text built from received bytes is built and sent, and reads
// the datagrams away after each input (Drain). Targets that use it link ked_trace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "fuzz/FuzzSupport.h"
#include "trace/TraceServer.h"

namespace kedfuzz {

class CTraceDrain {
public:
    CTraceDrain() {
        if (CTraceServer::Init(0) != 0) {
            return;
        }
        m_nSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sServer{};
        sServer.sin_family = AF_INET;
        sServer.sin_port = htons(CTraceServer::GetServerUdpPort());
        sServer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const Bytes aoRequest = TraceActivateRequest(0xFF, 32);
        ::sendto(m_nSocket, aoRequest.data(), aoRequest.size(), 0, reinterpret_cast<const sockaddr*>(&sServer),
                 sizeof(sServer));
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!CTraceServer::WouldSend(0x10, 3, 0xFFFFFFFFu) && std::chrono::steady_clock::now() < tEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        KED_FUZZ_CHECK(CTraceServer::WouldSend(0x10, 3, 0xFFFFFFFFu));
    }
    void Drain() const {
        unsigned char acDatagram[65536];
        while (::recv(m_nSocket, acDatagram, sizeof(acDatagram), MSG_DONTWAIT) > 0) {
        }
    }

private:
    int m_nSocket = -1;
};

}  // namespace kedfuzz
