// kedlink-gateway-sim: KedLink gateways (CAN and the other device families) on loopback, for
// developers without hardware and for the end-to-end tests. See PrintUsage() for the command line and the control
// channel's commands.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/gateway-sim/ControlChannel.h"
#include "tools/gateway-sim/SimCommands.h"
#include "tools/gateway-sim/SimLog.h"
#include "tools/gateway-sim/SimOptions.h"
#include "tools/gateway-sim/SimPort.h"

namespace {

using kedsim::CSimPort;
using PortList = std::vector<std::unique_ptr<CSimPort>>;

// The fault options are control commands given before the ports serve. Returns false (with the
// answer on stderr) when one is refused.
bool ApplyFaultCommands(PortList& aoPorts, const kedsim::SSimOptions& sOptions) {
    // Runs the commands in order and stops at the first one refused; those before it have already
    // acted on the ports, but Run then exits without starting any.
    for (const std::string& sCommand : sOptions.m_asFaultCommands) {
        const std::string sAnswer = kedsim::RunSimCommand(aoPorts, sCommand);
        if (sAnswer.compare(0, 2, "ok") != 0) {
            std::fprintf(stderr, "%s: %s\n", sOptions.m_sProgram.c_str(), sAnswer.c_str());
            return false;
        }
        kedsim::SimLog("fault: %s", sAnswer.c_str() + 3);
    }
    return true;
}

// Starts the ports in order and gives up at the first failure. Ports already started are not
// stopped here; they go when Run returns and destroys aoPorts.
bool StartPorts(PortList& aoPorts, const kedsim::SSimOptions& sOptions) {
    for (auto& poPort : aoPorts) {
        const kedsim::SPortConfig& sConfig = poPort->Config();
        const kedsim::SDeviceFamily* const psFamily = KedLinkFindFamily(sConfig.m_nDeviceType);
        // The title serves only the messages, so an unknown device type shows as "?" and does not
        // keep the port from starting.
        const char* const sTitle = psFamily != nullptr ? psFamily->m_sTitle : "?";
        std::string sError;
        if (!poPort->Start(sError)) {
            std::fprintf(stderr, "%s: %s port %u: %s\n", sOptions.m_sProgram.c_str(), sTitle, sConfig.m_nPort,
                         sError.c_str());
            return false;
        }
        kedsim::SimLog("%s port %u listening on %s:%u, %s", sTitle, sConfig.m_nPort, sConfig.m_sAddress.c_str(),
                       poPort->TcpPort(), poPort->Describe().c_str());
    }
    return true;
}

bool StartControl(kedsim::CControlChannel& oControl, PortList& aoPorts, const kedsim::SSimOptions& sOptions) {
    // A negative port number means that no control channel is wanted, which counts as success. It
    // also keeps negative values away from the cast to uint16_t below.
    if (sOptions.m_nControlPort < 0) {
        return true;
    }
    std::string sError;
    // The handler holds aoPorts by reference, so the list must outlive the channel. Run ensures
    // this by declaring oControl after aoPorts, as locals are destroyed in reverse order.
    if (!oControl.Start(
            sOptions.m_sAddress, static_cast<uint16_t>(sOptions.m_nControlPort),
            [&aoPorts](const std::string& sLine) { return kedsim::RunSimCommand(aoPorts, sLine); }, sError)) {
        std::fprintf(stderr, "%s: control channel: %s\n", sOptions.m_sProgram.c_str(), sError.c_str());
        return false;
    }
    kedsim::SimLog("control channel on %s:%u", sOptions.m_sAddress.c_str(), oControl.Port());
    return true;
}

// Signals are taken by sigtimedwait in the main loop only; every thread inherits the mask.
sigset_t BlockStopSignals() {
    // Must run before any thread is created, because a thread started earlier would not have the
    // signals blocked and could take the default action, which ends the process.
    sigset_t sSignals;
    sigemptyset(&sSignals);
    sigaddset(&sSignals, SIGINT);
    sigaddset(&sSignals, SIGTERM);
    sigaddset(&sSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &sSignals, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    return sSignals;
}

// Serves until a stop signal arrives; returns its number.
int ServeUntilSignal(const sigset_t& sSignals, PortList& aoPorts) {
    int nSignal = -1;
    while (nSignal < 0) {
        const timespec sTick{0, 200 * 1000 * 1000};
        // Returns -1 when 200 ms pass without a signal or the wait is interrupted, which keeps the
        // loop going. Housekeeping thus runs about five times a second on each port, and once more
        // after the stop signal.
        nSignal = sigtimedwait(&sSignals, nullptr, &sTick);
        for (auto& poPort : aoPorts) {
            poPort->Housekeeping();
        }
    }
    return nSignal;
}

// Returns the exit status: 1 when a fault command is refused, 2 when a port or the control channel
// does not start, 0 after a stop signal.
int Run(const kedsim::SSimOptions& sOptions) {
    const sigset_t sSignals = BlockStopSignals();
    PortList aoPorts;
    for (const kedsim::SPortConfig& sConfig : sOptions.m_asPorts) {
        aoPorts.push_back(std::make_unique<CSimPort>(sConfig));
    }
    if (!ApplyFaultCommands(aoPorts, sOptions)) {
        return 1;
    }
    if (!StartPorts(aoPorts, sOptions)) {
        return 2;
    }
    kedsim::CControlChannel oControl;
    if (!StartControl(oControl, aoPorts, sOptions)) {
        return 2;
    }
    kedsim::SimLog("ready");

    const int nSignal = ServeUntilSignal(sSignals, aoPorts);
    kedsim::SimLog("stopping on signal %d", nSignal);
    // The control channel stops first, as its commands work on the ports.
    oControl.Stop();
    for (auto& poPort : aoPorts) {
        poPort->Stop();
    }
    // A second loop, so the status lines are written after every port has been stopped.
    for (auto& poPort : aoPorts) {
        kedsim::SimLog("status %s", poPort->StatusText().c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    kedsim::SSimOptions sOptions;
    const int nStatus = kedsim::ParseCommandLine(argc, argv, sOptions);
    // A status of 0 or more is the exit code and ends the program here; a negative one means the
    // options are ready to run.
    if (nStatus >= 0) {
        return nStatus;
    }
    return Run(sOptions);
}
