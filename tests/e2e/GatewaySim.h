// kedlink-gateway-sim as a child process of a test: started on a loopback address of its own
// (a random 127.x.y.z, another one when that address is busy) with the family ports and model
// parameters the test asks for, waited for until it serves, and stopped by its pid.
//
// The child is started under setpriv --pdeathsig where that exists, so that it dies with the
// test process even when that one is killed (a CTest time-out) and never outlives it. Every wait
// has a deadline.
//
// Thread safety: one test thread uses an object; its output is collected by a reader thread of
// the process object.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/bridge/BridgeProcess.h"

namespace kede2e {

// One port of a device family: the simulator's option ("i2c" for --i2c=<port>), the family's
// device type and the gateway port number.
struct SSimPort {
    const char* m_sOption;
    uint8_t m_nDeviceType;
    unsigned int m_nPort;
};

// The TCP port of a family's gateway port, as the library computes it for OpenDevice.
inline unsigned int TcpPortOf(const uint8_t nDeviceType, const unsigned int nPort) {
    return 4999u + nDeviceType + 100u * nPort;
}

class CGatewaySim {
public:
    CGatewaySim() = default;
    // Stops a simulator that still runs.
    ~CGatewaySim();
    CGatewaySim(const CGatewaySim&) = delete;
    CGatewaySim& operator=(const CGatewaySim&) = delete;

    // Starts the simulator with the ports and the further options (model parameters, faults,
    // -v), waits (bounded) until it reports ready and checks that each port listens on the TCP
    // port of its family. Fails with the simulator's output when it does not serve.
    ::testing::AssertionResult Start(const std::vector<SSimPort>& asPorts, const std::vector<std::string>& asOptions);

    // The loopback address the simulator serves on; empty before a successful Start.
    const std::string& Address() const { return m_sAddress; }

    // SIGTERM, then waits (bounded) for the end: the exit status, -1 when the simulator had to be
    // killed or ended by a signal. Later calls give the first result.
    int Stop();

    // What the simulator printed so far on standard output and standard error.
    std::string Output();
    std::string Errors();
    // How often sText occurs in the standard output so far.
    size_t CountInOutput(const std::string& sText);

private:
    std::unique_ptr<kedtest::CBridgeProcess> m_poProcess;
    std::string m_sAddress;
    bool m_bStopped = false;
    int m_nExitStatus = -1;
};

}  // namespace kede2e
