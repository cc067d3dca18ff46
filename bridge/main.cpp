// kedlink-bridge: joins one SocketCAN interface to one CAN port of a KedLink CAN gateway.
//
// The main thread parses the command line, opens the SocketCAN adapter and runs the loop that
// (re)opens the gateway device and forwards SocketCAN frames to it; frames from the gateway arrive
// in MyCallback on the library's reading thread and go out on SocketCAN from there, those of one
// read of the gateway's stream together (MyBatchEnd). Both directions are counted
// (bridge/bridge_counters.h); SIGUSR1 prints the counters, and so does the end of the run.
// Around that loop, each in a module of its own: every line goes out through a queue written by its
// own thread (bridge_output), connection attempts are paced (bridge_pacing), systemd hears of
// readiness, status and liveness (bridge_notify), and --metrics-file writes the counters for
// Prometheus (bridge_metrics).
#include <getopt.h>
#include <linux/can.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/KedLinkDllCan.h"
#include "bridge/bridge_counters.h"
#include "bridge/bridge_metrics.h"
#include "bridge/bridge_notify.h"
#include "bridge/bridge_output.h"
#include "bridge/bridge_pacing.h"
#include "bridge/socket_can.h"

namespace {

constexpr const char* kVersion = "0.2.0";
constexpr const char* kDefaultAddress = "192.168.1.254";
constexpr size_t kAddressSize = 16;  // 15 characters and the terminator
constexpr int kOpenTimeoutMs = 5000;
constexpr uint32_t kAliveIntervalS = 5;
constexpr int kConnected = KEDLINKCAN_STATE_CONNECTED;
constexpr int kReceiveEmpty = -30;
constexpr int kSystemError = -10000;
constexpr int kErrorTextSize = 200;
// How long the end of the run waits for a reader of the output before it gives up on the lines
// still queued, and how long the start-up waits before the adapter prints its own line.
constexpr int kDrainMs = 500;
constexpr int kStartFlushMs = 250;
constexpr std::chrono::seconds kReconnectInterval{1};
// Options beyond the classic ones have long names only; their codes lie outside the characters.
constexpr int kOptionMetricsFile = 0x100;

// Written only by the signal handlers, read by the main loop.
volatile sig_atomic_t running = 1;
volatile sig_atomic_t report_counters = 0;

CBridgeCounters counters;
CBridgeOutput output;

constexpr EOutputStream kOut = EOutputStream::Stdout;
constexpr EOutputStream kErr = EOutputStream::Stderr;
constexpr EOutputPriority kInfo = EOutputPriority::Info;
constexpr EOutputPriority kNotice = EOutputPriority::Notice;
constexpr EOutputPriority kError = EOutputPriority::Error;

struct SSettings {
    uint32_t m_nBaudrate = 1000000;
    char m_sAddress[kAddressSize] = {};
    int m_nCanPort = 0;
    bool m_bTermination = false;
    bool m_bHighSpeed = false;
    bool m_bTimestamp = false;
    const char* m_sInterface = nullptr;
    const char* m_sMetricsFile = nullptr;  // --metrics-file; null: none
};

// What the main loop keeps from one pass to the next.
struct SLoop {
    int m_nHandle = -1;
    _can_msg_t m_sMsg{};
    CReconnectPacer m_oPacer{kReconnectInterval};
    CServiceNotifier m_oNotifier;
};

void sigterm(int /*nSignal*/) { running = 0; }

// No output here: printing is not async-signal-safe, so the main loop prints the line.
void sigusr1(int /*nSignal*/) { report_counters = 1; }

const char* BaseName(const char* sPath) {
    const char* const sSlash = std::strrchr(sPath, '/');
    return sSlash != nullptr ? sSlash + 1 : sPath;
}

void usage(FILE* poStream, const char* sProgram) {
    const EOutputStream eStream = poStream == stderr ? kErr : kOut;
    output.Print(eStream, kInfo, "Usage: %s <interface> [<options>]\n", sProgram);
    output.Print(eStream, kInfo, "Options:\n");
    output.Print(eStream, kInfo,
                 " -i, --ipaddress=<ipaddress>                  ip address of the KedLink CAN (default=%s)\n",
                 kDefaultAddress);
    output.Print(eStream, kInfo,
                 " -b, --baudrate=<baudrate>                    bit timing in bps (default=1000000=1MBit)\n");
    output.Print(eStream, kInfo,
                 " -p, --canport=<canport>                      can port of the KedLink CAN (default=0)\n");
    output.Print(eStream, kInfo, " -t, --termination=<0/1>                      Termination (default=0=Off)\n");
    output.Print(eStream, kInfo, " -s, --highspeed=<0/1>                        High speed mode (default=0=Off)\n");
    output.Print(eStream, kInfo,
                 " -d, --timestamp=<0/1>                        Timestamp in messages (default=0=Off)\n");
    output.Print(eStream, kInfo, " -h, --help                                   display this help and exit\n");
    output.Print(eStream, kInfo, "     --version                                show version information and exit\n");
}

// Frames from the gateway, on the library's reading thread: MyCallback converts each one, and
// MyBatchEnd writes those of one read of the gateway's stream to SocketCAN together (one system
// call for up to a batch), at the end of every read, so no frame waits for later data. One device
// is open at a time and its reading thread is joined before the next one opens, so one thread at a
// time uses the batch.
constexpr int kGatewayBatchFrames = 64;
struct SGatewayFrames {
    _can_msg_t m_asMsgs[kGatewayBatchFrames];
    int m_anResults[kGatewayBatchFrames];
    int m_nCount = 0;
};
SGatewayFrames gateway_frames;

void TransmitGatewayFrames() {
    SGatewayFrames& s = gateway_frames;
    static_cast<void>(can_transmit_batch(s.m_asMsgs, s.m_nCount, s.m_anResults));
    for (int i = 0; i < s.m_nCount; ++i) {
        const int nResult = s.m_anResults[i];
        counters.CountTransmit(nResult);
        if (nResult != 0) {
            const char* const sText = can_error_text(nResult);
            output.Print(kOut, kError,
                         sText != nullptr ? "Error CAN transmit socket:%s\n" : "Error CAN transmit socket:", sText);
        }
    }
    s.m_nCount = 0;
}

void MyCallback(uint32_t nIdentifier, const char* pData, int nLength, int nFlags, int /*nHandle*/, int nSeconds,
                int nMicroseconds) {
    _can_msg_t& sMsg = gateway_frames.m_asMsgs[gateway_frames.m_nCount++];
    sMsg.id = nIdentifier;
    sMsg.rtr = (nFlags & 0x02) != 0 ? 1 : 0;
    sMsg.ext = (nFlags & 0x01) != 0 ? 1 : 0;
    // A length above 8 is handed on in dlc for the adapter to refuse; only 8 bytes fit the record.
    sMsg.dlc = static_cast<uint8_t>(nLength);
    const size_t nCopy = nLength < 0 ? 0 : (nLength > 8 ? 8 : static_cast<size_t>(nLength));
    if (pData != nullptr && nCopy == sizeof(sMsg.data)) {
        std::memcpy(sMsg.data, pData, sizeof(sMsg.data));  // the usual case: one move, no call
    } else if (pData != nullptr && nCopy > 0) {
        std::memcpy(sMsg.data, pData, nCopy);
    }
    sMsg.timestamp.tv_sec = nSeconds;
    sMsg.timestamp.tv_usec = nMicroseconds;
    if (gateway_frames.m_nCount == kGatewayBatchFrames) {
        TransmitGatewayFrames();
    }
}

void MyBatchEnd(int /*nHandle*/) {
    if (gateway_frames.m_nCount > 0) {
        TransmitGatewayFrames();
    }
}

// Returns -1 to go on, or the exit status.
int ParseCommandLine(int argc, char** argv, SSettings& sSettings) {
    static const option kLongOptions[] = {{"baudrate", required_argument, nullptr, 'b'},
                                          {"ipaddress", required_argument, nullptr, 'i'},
                                          {"canport", required_argument, nullptr, 'p'},
                                          {"termination", required_argument, nullptr, 't'},
                                          {"highspeed", required_argument, nullptr, 's'},
                                          {"timestamp", required_argument, nullptr, 'd'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {"version", no_argument, nullptr, 'v'},
                                          {"metrics-file", required_argument, nullptr, kOptionMetricsFile},
                                          {nullptr, 0, nullptr, 0}};
    const char* const sProgram = BaseName(argv[0]);
    std::strcpy(sSettings.m_sAddress, kDefaultAddress);

    int nOption = 0;
    while ((nOption = getopt_long(argc, argv, "b:i:x:p:t:s:d:h", kLongOptions, nullptr)) != -1) {
        switch (nOption) {
            case 'b': {
                errno = 0;
                char* pEnd = nullptr;
                const long nValue = std::strtol(optarg, &pEnd, 0);
                // Trailing characters ("500k" would be 500 bit/s) and values that do not fit the
                // unsigned 32 bits of the bit rate (they would wrap to another rate) are refused.
                if (errno == ERANGE || errno == EINVAL || nValue == 0 || *pEnd != '\0' || nValue < 0 ||
                    static_cast<unsigned long>(nValue) > UINT32_MAX) {
                    output.Print(kOut, kError, "**** ERROR: Baudrate invalid:%s\n", optarg);
                    return 1;
                }
                sSettings.m_nBaudrate = static_cast<uint32_t>(nValue);
                output.Print(kOut, kInfo, "****Baudrate:%s %d****\n", optarg, static_cast<int>(sSettings.m_nBaudrate));
                break;
            }
            case 'i':
                output.Print(kOut, kInfo, "****IP:%s****\n", optarg);
                if (std::strlen(optarg) >= kAddressSize) {
                    output.Print(kOut, kError, "**** ERROR: IP-Address invalid\n");
                    return 1;
                }
                std::strcpy(sSettings.m_sAddress, optarg);
                break;
            case 'p': {
                output.Print(kOut, kInfo, "****Port:%s****\n", optarg);
                errno = 0;
                const long nPort = std::strtol(optarg, nullptr, 10);
                // The device API takes the port as one byte: 300 would silently open port 44.
                if (errno == ERANGE || nPort < 0 || nPort > UINT8_MAX) {
                    output.Print(kOut, kError, "**** ERROR: CAN port invalid:%s\n", optarg);
                    return 1;
                }
                sSettings.m_nCanPort = static_cast<int>(nPort);
                break;
            }
            case 't':
                output.Print(kOut, kInfo, "****Termination:%s****\n", optarg);
                sSettings.m_bTermination = std::strtol(optarg, nullptr, 10) != 0;
                break;
            case 's':
                output.Print(kOut, kInfo, "****HighSpeed:%s****\n", optarg);
                sSettings.m_bHighSpeed = std::strtol(optarg, nullptr, 10) != 0;
                break;
            case 'd':
                output.Print(kOut, kInfo, "****Date/Time:%s****\n", optarg);
                sSettings.m_bTimestamp = std::strtol(optarg, nullptr, 10) != 0;
                break;
            case 'v': output.Print(kOut, kInfo, "Version:%s\n", kVersion); return 0;
            case kOptionMetricsFile:
                if (optarg[0] == '\0') {
                    output.Print(kErr, kError, "+++ error: --metrics-file needs a file name\n");
                    return 1;
                }
                sSettings.m_sMetricsFile = optarg;
                break;
            default:  // -h, -x, an unknown option or a missing argument
                usage(stderr, sProgram);
                return 1;
        }
    }
    const int nPositional = argc - optind;
    if (nPositional != 1) {
        output.Print(kErr, kError, "%s",
                     nPositional == 0 ? "+++ error: no interface given\n" : "+++ error: too many arguments\n");
        usage(stderr, sProgram);
        return 1;
    }
    sSettings.m_sInterface = argv[optind];
    return -1;
}

// The library's connection threads are created while the stop signals and SIGUSR1 are blocked,
// so they inherit the blocked mask and every one of these signals lands on the main thread: it
// wakes the main loop's wait at once and never interrupts a socket call of the library.
class CMainThreadSignals {
public:
    CMainThreadSignals() {
        sigemptyset(&m_sSignals);
        sigaddset(&m_sSignals, SIGINT);
        sigaddset(&m_sSignals, SIGHUP);
        sigaddset(&m_sSignals, SIGTERM);
        sigaddset(&m_sSignals, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &m_sSignals, &m_sPrevious);
    }
    ~CMainThreadSignals() { pthread_sigmask(SIG_SETMASK, &m_sPrevious, nullptr); }
    CMainThreadSignals(const CMainThreadSignals&) = delete;
    CMainThreadSignals& operator=(const CMainThreadSignals&) = delete;

private:
    sigset_t m_sSignals;
    sigset_t m_sPrevious;
};

// Open sequence of one pass: 0, or the first failing call's result.
int OpenGateway(int& nHandle, const SSettings& sSettings) {
    const CMainThreadSignals oBlocked;
    int nResult =
        CANOpenDevice(&nHandle, 0, 1, static_cast<uint8_t>(sSettings.m_nCanPort), sSettings.m_sAddress, kOpenTimeoutMs);
    if (nResult == 0) {
        nResult = CANSetGlobals(nHandle, sSettings.m_nBaudrate, 0, sSettings.m_bTermination ? 1 : 0,
                                sSettings.m_bHighSpeed ? 1 : 0, sSettings.m_bTimestamp ? 1 : 0);
    }
    // The end of each read first: then no frame of the first read can miss it.
    if (nResult == 0) {
        nResult = CANSetBatchEndCallback(nHandle, MyBatchEnd);
    }
    if (nResult == 0) {
        nResult = CANSetCallbackEx(nHandle, MyCallback);
    }
    if (nResult == 0) {
        nResult = CANStartAlive(nHandle, kAliveIntervalS);
    }
    return nResult;
}

void PrintCounters() {
    const SBridgeCounts s = counters.Snapshot();
    char sErrorText[kErrorTextSize];
    CANErrorMessage(s.m_nLastError, sErrorText, kErrorTextSize);
    output.Print(
        kOut, kInfo,
        "+++ counters: to_gateway=%llu to_socketcan=%llu dropped_disconnected=%llu refused_write=%llu "
        "refused_transmit=%llu reconnects=%llu last_error=0x%X (%s)\n",
        static_cast<unsigned long long>(s.m_nToGateway), static_cast<unsigned long long>(s.m_nToSocketCan),
        static_cast<unsigned long long>(s.m_nDroppedDisconnected), static_cast<unsigned long long>(s.m_nRefusedByWrite),
        static_cast<unsigned long long>(s.m_nRefusedByTransmit), static_cast<unsigned long long>(s.m_nReconnects),
        static_cast<unsigned int>(s.m_nLastError), sErrorText);
}

void PrintOutage(const SBridgeOutage& sOutage) {
    const double dDownS = std::chrono::duration<double>(sOutage.m_oDown).count();
    output.Print(kOut, kNotice, "+++ link to KedLink CAN was down %.1f s, frames dropped meanwhile: %llu\n", dDownS,
                 static_cast<unsigned long long>(sOutage.m_nDropped));
}

// The watchdog, and the status line when it is due or the link has just changed (bLinkChanged);
// the text is built only then, and only under systemd.
void NotifyService(SLoop& sLoop, const SSettings& sSettings, bool bLinkChanged) {
    CServiceNotifier& oNotifier = sLoop.m_oNotifier;
    if (!oNotifier.IsActive()) {
        return;
    }
    const auto oNow = std::chrono::steady_clock::now();
    oNotifier.Watchdog(oNow);
    if (!bLinkChanged && !oNotifier.StatusDue(oNow)) {
        return;
    }
    const bool bUp = sLoop.m_nHandle != -1;
    const SBridgeCounts s = counters.Snapshot();
    char acStatus[256];
    std::snprintf(
        acStatus, sizeof acStatus,
        "%s %s port %d; to_gateway=%llu to_socketcan=%llu dropped_disconnected=%llu refused_write=%llu "
        "refused_transmit=%llu reconnects=%llu",
        bUp ? "connected to" : "connecting to", sSettings.m_sAddress, sSettings.m_nCanPort,
        static_cast<unsigned long long>(s.m_nToGateway), static_cast<unsigned long long>(s.m_nToSocketCan),
        static_cast<unsigned long long>(s.m_nDroppedDisconnected), static_cast<unsigned long long>(s.m_nRefusedByWrite),
        static_cast<unsigned long long>(s.m_nRefusedByTransmit), static_cast<unsigned long long>(s.m_nReconnects));
    oNotifier.Status(oNow, acStatus);
}

// One attempt to open the gateway device, when the pacer allows one.
void TryOpen(SLoop& sLoop, const SSettings& sSettings) {
    if (!sLoop.m_oPacer.IsDue(std::chrono::steady_clock::now())) {
        return;
    }
    const int nResult = OpenGateway(sLoop.m_nHandle, sSettings);
    sLoop.m_oPacer.AttemptEnded(std::chrono::steady_clock::now());
    if (nResult == 0) {
        output.Print(kOut, kNotice, "+++ connection to KedLink CAN established\n");
        SBridgeOutage sOutage;
        if (counters.LinkEstablished(std::chrono::steady_clock::now(), sOutage)) {
            PrintOutage(sOutage);
        }
        NotifyService(sLoop, sSettings, true);
        return;
    }
    counters.CountOpenFailure(nResult);
    char sErrorText[kErrorTextSize];
    CANErrorMessage(nResult, sErrorText, kErrorTextSize);
    output.Print(kErr, kError, "KedLink Error:%s\n", sErrorText);
    output.Print(kErr, kError, "+++ error: could not establish connection to KedLink CAN\n");
    static_cast<void>(CANCloseDevice(sLoop.m_nHandle));
    sLoop.m_nHandle = -1;
}

// Waits up to a second for one SocketCAN frame and forwards it.
void ReceiveAndForward(SLoop& sLoop) {
    _can_msg_t& sMsg = sLoop.m_sMsg;
    const int nReceived = can_receive(&sMsg);
    if (nReceived == 0) {
        int nSeconds = 0;
        int nMicroseconds = 0;
        // While no device is open (handle -1) the call refuses the frame: it is dropped, and counted.
        const int nWritten =
            CANWriteEx(sLoop.m_nHandle, static_cast<int>(sMsg.id), reinterpret_cast<const char*>(sMsg.data), sMsg.dlc,
                       static_cast<uint8_t>(sMsg.rtr * 2 + sMsg.ext), &nSeconds, &nMicroseconds);
        counters.CountWrite(sLoop.m_nHandle, nWritten);
        sMsg.timestamp.tv_sec = nSeconds;
        sMsg.timestamp.tv_usec = nMicroseconds;
    } else if (nReceived != kReceiveEmpty) {
        output.Print(kErr, kError, "Error CAN receive socket:");
        const char* const sText = can_error_text(nReceived);
        if (sText != nullptr) {
            output.Print(kOut, kError, "%s\n", sText);
        }
    }
}

int RunLoop(SLoop& sLoop, const SSettings& sSettings) {
    for (;;) {
        NotifyService(sLoop, sSettings, false);
        if (running == 0) {
            sLoop.m_oNotifier.Stopping();
            if (sLoop.m_nHandle != -1) {
                static_cast<void>(CANCloseDevice(sLoop.m_nHandle));
                counters.LinkClosed(std::chrono::steady_clock::now());
            }
            can_exit();
            // After the close: the reading thread has been joined, so its counts are complete.
            PrintCounters();
            return 0;
        }
        if (report_counters != 0) {
            report_counters = 0;
            PrintCounters();
        }
        bool bOpen = sLoop.m_nHandle == -1;
        if (!bOpen && CANDeviceConnectState(sLoop.m_nHandle) != kConnected) {
            output.Print(kErr, kError, "+++ error: connection to KedLink CAN lost, reconnecting\n");
            counters.LinkLost(std::chrono::steady_clock::now());
            static_cast<void>(CANCloseDevice(sLoop.m_nHandle));
            sLoop.m_nHandle = -1;
            NotifyService(sLoop, sSettings, true);
            bOpen = true;
        }
        if (bOpen) {
            TryOpen(sLoop, sSettings);
        }
        ReceiveAndForward(sLoop);
    }
}

// Everything from the signal handlers to the end of the run; main adds the output's start and end.
int Run(int argc, char** argv) {
    std::signal(SIGINT, sigterm);
    std::signal(SIGHUP, sigterm);
    std::signal(SIGTERM, sigterm);
    std::signal(SIGUSR1, sigusr1);

    SSettings sSettings;
    const int nStatus = ParseCommandLine(argc, argv, sSettings);
    if (nStatus >= 0) {
        return nStatus;
    }

    output.Print(kOut, kInfo, "%s (Connection between SocketCAN and KedLink CAN), version %s of %s\n",
                 BaseName(argv[0]), kVersion, __DATE__);
    output.Print(kOut, kInfo, "Hardware=%s...", sSettings.m_sInterface);
    // The adapter prints its own line on stdout when it fails; ours must come before it.
    static_cast<void>(output.Flush(kStartFlushMs));

    _can_param_t sParams{};
    sParams.name = sSettings.m_sInterface;
    sParams.family = PF_CAN;
    sParams.type = SOCK_RAW;
    sParams.protocol = CAN_RAW;
    int nResult = can_init(-1, &sParams);
    if (nResult != 0) {
        const int nErrno = errno;
        output.Print(kOut, kError, "FAILED!\n");
        if (nResult == kSystemError) {
            output.Print(kErr, kError, "+++ error: %s\n", std::strerror(nErrno));
        } else {
            output.Print(kErr, kError, "+++ error: CAN Controller not initialized (can_init=%i)\n", nResult);
        }
        return nResult;
    }
    static_cast<void>(output.Flush(kStartFlushMs));
    nResult = can_start(-1);
    if (nResult != 0) {
        if (nResult == kSystemError) {
            output.Print(kErr, kError, "+++ error: %s\n", std::strerror(errno));
        } else {
            output.Print(kErr, kError, "+++ error: CAN Controller not started (can_start=%i)\n", nResult);
        }
        can_exit();
        return nResult;
    }
    output.Print(kOut, kInfo, "OK!\n");
    output.Print(kErr, kInfo, "\nPress ^C to abort.\n\n");

    SLoop sLoop;
    sLoop.m_oNotifier.Init(std::chrono::steady_clock::now());
    if (sLoop.m_oNotifier.IsActive()) {
        char acStatus[128];
        std::snprintf(acStatus, sizeof acStatus, "SocketCAN %s up; connecting to %s port %d", sSettings.m_sInterface,
                      sSettings.m_sAddress, sSettings.m_nCanPort);
        sLoop.m_oNotifier.Ready(acStatus);
    }
    if (sSettings.m_sMetricsFile == nullptr) {
        return RunLoop(sLoop, sSettings);
    }
    CMetricsFile oMetrics(sSettings.m_sMetricsFile,
                          {sSettings.m_sInterface, sSettings.m_sAddress, sSettings.m_nCanPort}, counters, output);
    static_cast<void>(oMetrics.Start());
    const int nLoopStatus = RunLoop(sLoop, sSettings);
    oMetrics.Stop();
    return nLoopStatus;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a descriptor: a closed 1 would otherwise go to the first socket.
    if (!KeepStandardDescriptorsOpen()) {
        return 1;
    }
    // Without its thread the output is written by the callers, as a plain program's is.
    static_cast<void>(output.Start());
    const int nStatus = Run(argc, argv);
    output.Stop(kDrainMs);
    return nStatus;
}
