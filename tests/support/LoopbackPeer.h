// Scripted gateway peers on loopback addresses of their own. A CAN port's TCP port is fixed
// (5001 + 100 * port), so tests that run in parallel keep apart by address (every 127.x.y.z is
// local), not by port. The second octet comes from the process id, the rest from a counter.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/ScriptedPeer.h"

namespace kedtest {

inline std::string LoopbackAddress(unsigned int nFirstOctet, unsigned int nIndex) {
    const unsigned int nPid = static_cast<unsigned int>(getpid());
    return "127." + std::to_string(nFirstOctet + nPid % 100) + "." + std::to_string((nPid / 100 + nIndex / 250) % 256) +
           "." + std::to_string(nIndex % 250 + 2);
}

inline unsigned int NextAddressIndex() {
    static std::atomic<unsigned int> nCounter{0};
    return nCounter++;
}

// A peer listening on nPort of an address no other test uses; null if none could be bound.
inline std::unique_ptr<CScriptedPeer> StartPeerOnOwnAddress(uint16_t nPort) {
    for (int nTry = 0; nTry < 50; ++nTry) {
        auto poPeer = std::make_unique<CScriptedPeer>(LoopbackAddress(20, NextAddressIndex()), nPort);
        if (poPeer->IsListening())
            return poPeer;
    }
    return nullptr;
}

// An address on which nothing listens (a range that StartPeerOnOwnAddress never uses).
inline std::string SilentLoopbackAddress() { return LoopbackAddress(140, NextAddressIndex()); }

}  // namespace kedtest
