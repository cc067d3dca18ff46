// The command line of kedlink: the global options, the command words and each command's own options
// and arguments, checked against the command table before any gateway is contacted, so that a usage
// error never costs a connection.
//
// Syntax: kedlink [<global options>] <command words> [<options and arguments>]. Global options may
// also stand among the command's options; "--" ends the options. Long options take their value as
// "--name value" or "--name=value", short ones as "-x value" or "-xvalue". A repeated option keeps
// its last value (Texts gives all of them, for options meant to be repeated). Numbers are decimal
// or hexadecimal with a 0x prefix; switches are 0, 1, on or off. A command that is also the first
// word of longer commands ("flash", "flash read") is the longer one when that word follows at once.
//
// Thread safety: no shared state; the command table is built once, on first use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "protocol/KedLinkDevices.h"

namespace kedcli {

// A device family as the command line names it (m_sName), with its device type (m_nDeviceType):
// a row of the device line's table.
using SFamily = SKedLinkDeviceType;

// The family named sName ("can", "i2c", "spi", "renesas", "testsys-io", "testsys-pwr",
// "testsys-com", "awire"), or null.
const SFamily* FindFamily(const std::string& sName);
// The family of a device type, or null.
const SFamily* FamilyOfType(uint8_t nDeviceType);
// The family names separated by ", ", as the help texts list them.
std::string FamilyNames();

enum class EValue {
    eFlag,    // no value
    eNumber,  // an unsigned number from m_nMin to m_nMax
    eSwitch,  // 0/1/on/off, stored as the number 0 or 1
    eText,    // any text that is not empty
};

struct SOptionSpec {
    const char* m_sName;  // the long name without its dashes
    char m_cShort;        // 0: no short form
    EValue m_eValue;
    uint64_t m_nMin;
    uint64_t m_nMax;
    const char* m_sValueName;  // "<bit/s>", shown in the help; unused for flags
    const char* m_sHelp;
};

struct SInvocation;
struct SRunContext;

struct SCommandSpec {
    const char* m_sName;     // the command words, e.g. "can set"
    const char* m_sArgs;     // the positional arguments as the usage line shows them; "" for none
    const char* m_sSummary;  // one line for the command list
    std::vector<SOptionSpec> m_asOptions;
    unsigned int m_nMinArgs;
    unsigned int m_nMaxArgs;
    // The device types the command works on; the first is taken when -f is not given. Empty: any
    // family, CAN by default.
    std::vector<uint8_t> m_anDeviceTypes;
    // Checks what the table cannot express (values that depend on each other, positional values);
    // false with a message in sError. Null: nothing more to check.
    bool (*m_pfnCheck)(const SInvocation& sInvocation, std::string& sError);
    // Runs the command and returns the exit status.
    int (*m_pfnRun)(SRunContext& sContext);
    // False for a command that contacts no gateway of its own (batch): -i is not required.
    bool m_bNeedsAddress = true;
};

constexpr unsigned int kDefaultTimeoutMs = 5000;
constexpr unsigned int kMaxPortNumber = 99;

// What the command line asks for.
struct SInvocation {
    std::string m_sAddress;
    unsigned int m_nPort = 0;
    uint8_t m_nDeviceType = 0;  // the family the command works on
    unsigned int m_nTimeoutMs = kDefaultTimeoutMs;
    bool m_bJson = false;
    bool m_bQuiet = false;
    const SCommandSpec* m_psCommand = nullptr;
    std::map<std::string, std::string> m_asTexts;  // each given option of the command: its text ("" for flags)
    std::map<std::string, std::vector<std::string>> m_aasTexts;  // every text given for an option, in order
    std::map<std::string, uint64_t> m_anNumbers;                 // numbers and switches, by long name
    std::vector<std::string> m_asArgs;                           // the positional arguments
    // The global options that were given and that a command running others passes on to them
    // (-i, -p, -f, --timeout, -q), each as one "--name=value" or "--name" word, in their order.
    std::vector<std::string> m_asGlobalArgs;

    bool Has(const std::string& sName) const { return m_asTexts.count(sName) != 0; }
    uint64_t Number(const std::string& sName, uint64_t nDefault) const;
    std::string Text(const std::string& sName) const;
    // Every value given for the option, in the order given; empty when it was not given.
    std::vector<std::string> Texts(const std::string& sName) const;
};

// Parses asArgs (the arguments after the program name) against asCommands into sInvocation.
// Returns -1 when the command is to run; 0 after printing the help or the version on pOut; 1 after
// printing a usage error and a hint on pErr. Never contacts anything.
int ParseArguments(const std::vector<std::string>& asArgs, const std::vector<SCommandSpec>& asCommands,
                   SInvocation& sInvocation, FILE* pOut, FILE* pErr);

// A number as the command line writes it: decimal, or hexadecimal after 0x; nothing else around it.
// False when sText is not such a number or exceeds nMax.
bool ParseNumber(const std::string& sText, uint64_t nMax, uint64_t& nValue);

// Each of asTexts as ParseNumber takes it, into anValues. False, with the first text that is no
// such number in sBad, when one is not.
bool ParseNumbers(const std::vector<std::string>& asTexts, uint64_t nMax, std::vector<uint64_t>& anValues,
                  std::string& sBad);

// Bytes written as hexadecimal digits, two per byte, optionally separated by blanks, tabs, ':', ','
// or '-' between the pairs (e.g. "0a1b", "0a 1b", "0a:1b"). False for an odd digit count or any
// other character.
bool ParseHexBytes(const std::string& sText, std::vector<uint8_t>& anBytes);

// The usage line and the option list of one command.
void PrintCommandHelp(FILE* pOut, const SCommandSpec& sCommand);
// The usage of the whole program: global options and the command list.
void PrintProgramHelp(FILE* pOut, const std::vector<SCommandSpec>& asCommands);

}  // namespace kedcli
