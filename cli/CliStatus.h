// Exit statuses of kedlink and the one-line error report, mapped from the library's error codes in
// one place so that every command fails the same way.
//
// Thread safety: pure functions.
#pragma once

#include <string>

namespace kedcli {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;    // bad usage; also a request the library refuses before sending it
constexpr int kExitGateway = 2;  // the gateway cannot be reached, refuses or answers nonsense
constexpr int kExitDevice = 3;   // the device reports an error
constexpr int kExitInterrupted = 130;

// The exit status for a library error code: 0 for 0; kExitUsage for the library's own refusals
// (0x900000-0x930000: nothing reached the gateway); kExitGateway for every other library code
// (transport results, telegram checks) and for the gateway's result byte 1 (its connection limit);
// kExitDevice for every other gateway result byte.
int ExitStatusForCode(int nCode);

// "0x<code>": the code in lower-case hexadecimal of its 32 bits.
std::string CodeText(int nCode);
// "<library text> (0x<code>)", with "<sContext>: " before the text when sContext is not empty;
// the code in lower-case hexadecimal of its 32 bits. No line end.
std::string ErrorText(int nCode, const std::string& sContext = std::string());
// "kedlink: " and ErrorText.
std::string ErrorLine(int nCode, const std::string& sContext = std::string());

}  // namespace kedcli
