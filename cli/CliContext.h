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

// Prints the error line of nCode (with sContext before the text when given) and returns the
// exit status of the code.
int Fail(const SRunContext& sContext, int nCode, const std::string& sWhat = std::string());
// Prints "kedlink: interrupted" and returns 130.
int FailInterrupted(const SRunContext& sContext);
// Prints "kedlink: <sMessage>" for a failure of the host's side (a local file) and returns nStatus.
int FailLocal(const SRunContext& sContext, const std::string& sMessage, int nStatus);
// Prints "kedlink: verification failed at 0x<address>" with the text of 0xFF (the device's bytes
// differ from the expected ones) and returns 3.
int FailVerification(const SRunContext& sContext, uint64_t nAddress);
// Opens the device of the invocation: -1 when it is open, else the exit status after the error
// line (or after an interrupt during the connect).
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
// True when a progress display is wanted: neither --quiet nor --json.
bool ShowsProgress(const SRunContext& sContext);

}  // namespace kedcli
