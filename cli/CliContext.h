// What every kedlink command gets to run with, and the ways it ends: the error line with the
// library's text and code, the interrupt, a local failure (a file), the JSON object.
//
// Thread safety: used by the command's one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/CliDevice.h"
#include "cli/CliOutput.h"
#include "cli/CliParse.h"
#include "protocol/KedLinkErrors.h"
#include "runtime/KedFileDescriptor.h"

namespace kedcli {

struct SRunContext {
    const SInvocation& m_sInvocation;
    FILE* m_pOut;
    FILE* m_pErr;
    bool m_bTerminal;  // m_pOut is a terminal
};

// Every failure of a command ends in ReportFailure: one line "kedlink: <message>" on stderr and,
// under --json, the same as one JSON object on stdout, {"error":"<message>","status":<status>}
// with "code":<the library's code as its 32 bits> when there is one, so that a script that
// reads stdout gets one object whatever happened. Each returns the exit status.
int ReportFailure(const SRunContext& sContext, const std::string& sMessage, int nStatus, const int* pnCode = nullptr);
// The failure of nCode: the library's text and code (with sWhat before the text when given) and
// the exit status of the code.
int Fail(const SRunContext& sContext, int nCode, const std::string& sWhat = std::string());
// "interrupted" (once per run, as ReportInterrupted), status 130.
int FailInterrupted(const SRunContext& sContext);
// A failure of the host's side (a local file) or one the tool finds itself (a short answer).
int FailLocal(const SRunContext& sContext, const std::string& sMessage, int nStatus);
// A Get that tells what came: a short answer passes the library as success with its outputs
// untouched, values nobody sent. -1 when nCode is 0 and the fields came; else the exit status after
// Fail(nCode) or "the gateway's answer holds no <sWhat>" (status 3).
int FailUnlessReceived(const SRunContext& sContext, int nCode, bool bReceived, const std::string& sWhat);
// The TCP port of the invocation's family and port: 4999 + device type + 100 x port.
unsigned int TcpPort(const SInvocation& sInvocation);
// The invocation's address and TCP port as messages name them: "127.0.0.1:5001", "[::1]:5001".
std::string Endpoint(const SInvocation& sInvocation);
// Prints "kedlink: verification failed at 0x<address>" with the text of 0xFF (the device's bytes
// differ from the expected ones) and returns 3.
int FailVerification(const SRunContext& sContext, uint64_t nAddress);
// As FailLocal, with oFields (members already written) in the JSON object after "error" and
// "status".
int FailWithFields(const SRunContext& sContext, const std::string& sMessage, int nStatus, CJsonWriter& oFields);
// Opens the device of the invocation: -1 when it is open, else the exit status after the error
// line (or after an interrupt during the connect). A connect that fails names the address, the
// TCP port and the system's reason where there is one: "cannot connect to 127.0.0.1:5003:
// Connection refused (0x20000)".
int OpenDevice(const SRunContext& sContext, CCliDevice& oDevice);
// Opens the device of the invocation and returns its client as TClient: null after the error line
// (or the interrupt), the exit status in nStatus. The client stays oDevice's.
template <typename TClient>
TClient* OpenClient(const SRunContext& sContext, CCliDevice& oDevice, int& nStatus) {
    nStatus = OpenDevice(sContext, oDevice);
    if (nStatus >= 0) {
        return nullptr;
    }
    TClient* const poClient = oDevice.As<TClient>();
    if (poClient == nullptr) {
        nStatus = Fail(sContext, KEDLINK_ERR_INVALID_DEVICE_TYPE);
    }
    return poClient;
}
// The run function of a command that works on the device's client as TClient: opens it as
// OpenClient does (the exit status when that fails), then returns fRun's status on the client.
template <typename TClient, int (*fRun)(SRunContext&, TClient&)>
int RunOnClient(SRunContext& sContext) {
    CCliDevice oDevice;
    int nStatus = -1;
    TClient* const poClient = OpenClient<TClient>(sContext, oDevice, nStatus);
    return poClient == nullptr ? nStatus : fRun(sContext, *poClient);
}
// Prints the object as one line and returns 0.
int PrintJson(const SRunContext& sContext, CJsonWriter& oJson);
// The report of values written: {"written":[...]} with --json, else "<n> <sWhat>s written".
// Returns 0.
template <typename TValue>
int PrintWritten(const SRunContext& sContext, const std::vector<TValue>& anValues, const char* sWhat) {
    if (sContext.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.Unsigneds("written", anValues.data(), anValues.size());
        return PrintJson(sContext, oJson);
    }
    std::fprintf(sContext.m_pOut, "%zu %s%s written\n", anValues.size(), sWhat, anValues.size() == 1 ? "" : "s");
    return 0;
}
// The files a command reads and writes are regular files (and "-" standard input where the
// command allows it): a FIFO without a writer would hold an open for ever, a device like /dev/zero
// reads without end, a directory not at all. Each is opened without waiting and judged by what
// it is, not by its name.

// Opens sPath for reading: -1 with the descriptor in oFile, else exit status 1 after
// "kedlink: cannot read '<path>': <reason>" or "kedlink: '<path>' is a <kind>, not a regular
// file". "-" is standard input (a copy of descriptor 0, whatever it is) when bStdin, else refused.
int OpenInputFile(const SRunContext& sContext, const std::string& sPath, bool bStdin, CKedFileDescriptor& oFile);
// As OpenInputFile without "-", closing the file again: for a file the library opens by its name.
int CheckInputFile(const SRunContext& sContext, const std::string& sPath);
// Refuses sPath for writing (exit status 1 after the message, as above) when it names something
// that is not a regular file; -1 when it may be written (also when it does not exist yet).
int CheckOutputFile(const SRunContext& sContext, const std::string& sPath);
// Creates or truncates the regular file sPath and opens it for writing: -1 with the descriptor in
// oFile, else exit status 1 after the message.
int OpenOutputFile(const SRunContext& sContext, const std::string& sPath, CKedFileDescriptor& oFile);
// Reads the whole of sPath ("-": standard input when bStdin) into anData: -1, else exit status 1
// after the message. A file that is empty or holds more than nMaxBytes is refused ("'<path>' holds
// more than 16 MiB; 1 byte to 16 MiB can be <sVerb>"); one byte more than nMaxBytes is read at
// most, so that an input that does not end (/dev/zero behind "-") costs no more than that.
int LoadInputFile(const SRunContext& sContext, const std::string& sPath, bool bStdin, std::size_t nMaxBytes,
                  const char* sVerb, std::vector<uint8_t>& anData);
// Creates or truncates the regular file sPath and writes anData into it: -1, else exit status 1
// after the message.
int WriteOutputFile(const SRunContext& sContext, const std::string& sPath, const std::vector<uint8_t>& anData);
// True when a progress display is wanted: not --quiet, and not --json unless a batch runs the
// command (it reads the progress lines).
bool ShowsProgress(const SRunContext& sContext);

}  // namespace kedcli
