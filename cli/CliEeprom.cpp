#include "cli/CliEeprom.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "cli/CliContext.h"
#include "cli/CliInterrupt.h"
#include "cli/CliProgress.h"
#include "cli/CliStatus.h"
#include "client/KedLinkClientI2C.h"
#include "protocol/KedLinkErrors.h"

namespace kedcli {

namespace {

constexpr uint8_t kDeviceTypeI2C = KEDLINK_DEVICE_I2C;
constexpr unsigned int kReadChunkBytes = 256;
constexpr uint64_t kMaxLengthBytes = 16 * 1024 * 1024;
constexpr uint64_t kAddressSpace = 0x100000000ULL;
constexpr uint64_t kDefaultPolls = 1000;
constexpr const char* kDefaultType = "24c02";
// A short answer without a failure: the confirmation did not carry what it had to.
constexpr int kResultShortRead = KEDLINK_ERR_CONFIRMATION_INVALID | (KEDLINK_DEVICE_I2C << 8);

struct SChip {
    const char* m_sName;
    uint16_t m_nType;
    unsigned int m_nPageBytes;
    uint32_t m_nSizeBytes;
};

// The usual parts of the family: offset bits in the offset bytes (8 or 16), the further ones in
// the slave address (bits 8-9), and where the chip-select pins sit (the variant).
const SChip kChips[] = {
    {"24c01", 0x008, 8, 128},      {"24c02", 0x008, 8, 256},        {"24c04", 0x108, 16, 512},
    {"24c08", 0x208, 16, 1024},    {"24c16", 0x308, 16, 2048},      {"24c32", 0x010, 32, 4096},
    {"24c64", 0x010, 32, 8192},    {"24c128", 0x010, 64, 16384},    {"24c256", 0x010, 64, 32768},
    {"24c512", 0x010, 128, 65536}, {"24c1024", 0x110, 256, 131072},
};

std::string Lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return s;
}

// What both commands need to address the part.
struct STarget {
    uint16_t m_nChip = 0;
    uint16_t m_nType = 0;
    unsigned int m_nPageBytes = 0;
    uint32_t m_nSizeBytes = 0;
    uint32_t m_nOffset = 0;
};

bool ParseTarget(const SInvocation& sInv, STarget& s, std::string& sError) {
    const std::string sType = sInv.Has("type") ? sInv.Text("type") : kDefaultType;
    if (!ParseEepromType(sType, s.m_nType, s.m_nPageBytes, s.m_nSizeBytes)) {
        sError = "--type '" + sType + "': neither a chip (24c01 ... 24c1024) nor a type word (0-0xffff)";
        return false;
    }
    if (sInv.Has("page")) {
        s.m_nPageBytes = static_cast<unsigned int>(sInv.Number("page", s.m_nPageBytes));
    }
    s.m_nChip = static_cast<uint16_t>(sInv.Number("chip", 0));
    s.m_nOffset = static_cast<uint32_t>(sInv.Number("offset", 0));
    return true;
}

bool CheckRange(const STarget& s, const uint64_t nLengthBytes, std::string& sError) {
    const uint64_t nEnd = static_cast<uint64_t>(s.m_nOffset) + nLengthBytes;
    const uint64_t nLimit = s.m_nSizeBytes != 0 ? s.m_nSizeBytes : kAddressSpace;
    if (nEnd <= nLimit) {
        return true;
    }
    sError = "offset " + std::to_string(s.m_nOffset) + " and " + std::to_string(nLengthBytes) + " bytes reach beyond " +
             (s.m_nSizeBytes != 0 ? "the chip's " + std::to_string(s.m_nSizeBytes) + " bytes" : "32-bit offsets");
    return false;
}

// Reads anData.size() bytes from sTarget's offset in chunks, with progress. -1 when done, else the
// exit status after the error line.
int ReadRange(const SRunContext& sContext, CKedLinkClientI2C& oClient, const STarget& sTarget,
              std::vector<uint8_t>& anData, CProgress& oProgress, const char* sPhase) {
    oProgress.Start(sPhase, anData.size());
    for (std::size_t nDone = 0; nDone < anData.size();) {
        if (Interrupted()) {
            return FailInterrupted(sContext);
        }
        const auto nChunk = static_cast<unsigned short>(std::min<std::size_t>(kReadChunkBytes, anData.size() - nDone));
        unsigned short nRead = 0;
        const int nCode =
            oClient.ReadEEProm(sTarget.m_nChip, sTarget.m_nOffset + static_cast<uint32_t>(nDone), sTarget.m_nType,
                               reinterpret_cast<char*>(anData.data() + nDone), nChunk, nRead);
        if (nCode != KEDLINK_OK || nRead != nChunk) {
            return Fail(sContext, nCode != KEDLINK_OK ? nCode : kResultShortRead);
        }
        nDone += nChunk;
        oProgress.Update(nDone);
    }
    oProgress.Finish();
    return -1;
}

bool CheckRead(const SInvocation& sInv, std::string& sError) {
    STarget s;
    return ParseTarget(sInv, s, sError) && CheckRange(s, sInv.Number("length", 0), sError);
}

// Writes the bytes into the file of --output: -1, or the exit status after the error line.
int WriteOutputFile(const SRunContext& s, const std::vector<uint8_t>& anData) {
    const std::string sPath = s.m_sInvocation.Text("output");
    CKedFileDescriptor oFile;
    const int nStatus = OpenOutputFile(s, sPath, oFile);
    if (nStatus >= 0) {
        return nStatus;
    }
    for (std::size_t nDone = 0; nDone < anData.size();) {
        const ssize_t nWritten = ::write(oFile.Get(), anData.data() + nDone, anData.size() - nDone);
        if (nWritten < 0 && errno == EINTR) {
            continue;
        }
        if (nWritten <= 0) {
            return FailLocal(s, "cannot write '" + sPath + "': " + std::strerror(nWritten < 0 ? errno : ENOSPC),
                             kExitUsage);
        }
        nDone += static_cast<std::size_t>(nWritten);
    }
    const int nError = oFile.Close();
    return nError == 0 ? -1 : FailLocal(s, "cannot write '" + sPath + "': " + std::strerror(nError), kExitUsage);
}

int PrintRead(const SRunContext& s, const STarget& sTarget, const std::vector<uint8_t>& anData) {
    const SInvocation& sInv = s.m_sInvocation;
    if (sInv.Has("output")) {
        const int nStatus = WriteOutputFile(s, anData);
        if (nStatus >= 0) {
            return nStatus;
        }
    }
    if (sInv.m_bJson) {
        CJsonWriter oJson;
        oJson.Unsigned("chip", sTarget.m_nChip)
            .Unsigned("type", sTarget.m_nType)
            .Unsigned("offset", sTarget.m_nOffset)
            .Unsigned("length", anData.size());
        if (sInv.Has("output")) {
            oJson.String("output", sInv.Text("output"));
        } else {
            oJson.Hex("data", anData.data(), anData.size());
        }
        return PrintJson(s, oJson);
    }
    if (sInv.Has("output")) {
        std::fprintf(s.m_pOut, "%zu bytes from offset 0x%x written to %s\n", anData.size(), sTarget.m_nOffset,
                     sInv.Text("output").c_str());
    } else {
        std::fputs(DumpLines(sTarget.m_nOffset, anData.data(), anData.size()).c_str(), s.m_pOut);
    }
    return 0;
}

int RunRead(SRunContext& s) {
    const SInvocation& sInv = s.m_sInvocation;
    STarget sTarget;
    std::string sError;
    static_cast<void>(ParseTarget(sInv, sTarget, sError));
    std::vector<uint8_t> anData(sInv.Number("length", 0));
    // A FIFO or a device named for the bytes is refused before the part is read for nothing.
    int nStatus = sInv.Has("output") ? CheckOutputFile(s, sInv.Text("output")) : -1;
    if (nStatus >= 0) {
        return nStatus;
    }
    CCliDevice oDevice;
    CKedLinkClientI2C* const poClient = OpenClient<CKedLinkClientI2C>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    // The dump itself goes to stdout unless a file takes the data.
    CProgress oProgress(s.m_pOut, s.m_bTerminal, ShowsProgress(s) && sInv.Has("output"));
    nStatus = ReadRange(s, *poClient, sTarget, anData, oProgress, "reading");
    if (nStatus >= 0) {
        return nStatus;
    }
    return PrintRead(s, sTarget, anData);
}

// The hex digits of --data. False with a message.
bool ParseWriteData(const SInvocation& sInv, std::vector<uint8_t>& anData, std::string& sError) {
    if (!ParseHexBytes(sInv.Text("data"), anData) || anData.empty()) {
        sError = "--data: not hex bytes (e.g. 0a1b2c or '0a 1b 2c')";
        return false;
    }
    return true;
}

// Reads up to nMaxBytes of nFd into anData; 0, or the errno of the failed read.
int ReadAtMost(const int nFd, const std::size_t nMaxBytes, std::vector<uint8_t>& anData) {
    constexpr std::size_t kReadBytes = 65536;
    anData.clear();
    while (anData.size() < nMaxBytes) {
        const std::size_t nDone = anData.size();
        anData.resize(nDone + std::min(kReadBytes, nMaxBytes - nDone));
        const ssize_t nRead = ::read(nFd, anData.data() + nDone, anData.size() - nDone);
        if (nRead <= 0) {
            anData.resize(nDone);
            if (nRead < 0 && errno == EINTR) {
                continue;
            }
            return nRead < 0 ? errno : 0;
        }
        anData.resize(nDone + static_cast<std::size_t>(nRead));
    }
    return 0;
}

// The bytes of the file of --input ("-": standard input): -1 when they are in anData, else the
// exit status after the error line. One byte more than may be written is read at most, so that a
// file that does not end (/dev/zero behind "-") costs no more than that.
int LoadInputFile(const SRunContext& s, std::vector<uint8_t>& anData) {
    const std::string sPath = s.m_sInvocation.Text("input");
    CKedFileDescriptor oFile;
    const int nStatus = OpenInputFile(s, sPath, true, oFile);
    if (nStatus >= 0) {
        return nStatus;
    }
    const int nError = ReadAtMost(oFile.Get(), kMaxLengthBytes + 1, anData);
    if (nError != 0) {
        return FailLocal(s, "cannot read '" + sPath + "': " + std::strerror(nError), kExitUsage);
    }
    if (anData.empty() || anData.size() > kMaxLengthBytes) {
        return FailLocal(s,
                         "'" + sPath + "' holds " + (anData.empty() ? "no bytes" : "more than 16 MiB") +
                             "; 1 byte to 16 MiB can be written",
                         kExitUsage);
    }
    return -1;
}

bool CheckWrite(const SInvocation& sInv, std::string& sError) {
    if (sInv.Has("data") == sInv.Has("input")) {
        sError = "'eeprom write' needs either --input <file> or --data <hex>";
        return false;
    }
    STarget s;
    if (!ParseTarget(sInv, s, sError)) {
        return false;
    }
    // A file is read when the command runs; hex bytes can be checked here.
    std::vector<uint8_t> anData;
    return !sInv.Has("data") || (ParseWriteData(sInv, anData, sError) && CheckRange(s, anData.size(), sError));
}

// Writes page by page: a write never crosses a page boundary, where the part would wrap around
// to the start of its page and overwrite what was written before.
int WritePages(const SRunContext& sContext, CKedLinkClientI2C& oClient, const STarget& sTarget,
               const std::vector<uint8_t>& anData, const unsigned short nPolls, CProgress& oProgress) {
    oProgress.Start("writing", anData.size());
    for (std::size_t nDone = 0; nDone < anData.size();) {
        if (Interrupted()) {
            return FailInterrupted(sContext);
        }
        const uint64_t nOffset = static_cast<uint64_t>(sTarget.m_nOffset) + nDone;
        const uint64_t nToPageEnd = sTarget.m_nPageBytes - nOffset % sTarget.m_nPageBytes;
        const auto nChunk = static_cast<unsigned short>(std::min<uint64_t>(nToPageEnd, anData.size() - nDone));
        const char* const pChunk = reinterpret_cast<const char*>(anData.data() + nDone);
        const int nCode = nPolls == 0 ? oClient.WriteEEProm(sTarget.m_nChip, static_cast<uint32_t>(nOffset),
                                                            sTarget.m_nType, pChunk, nChunk)
                                      : oClient.WriteEEPromPollAck(sTarget.m_nChip, static_cast<uint32_t>(nOffset),
                                                                   sTarget.m_nType, pChunk, nChunk, nPolls);
        if (nCode != KEDLINK_OK) {
            return Fail(sContext, nCode);
        }
        nDone += nChunk;
        oProgress.Update(nDone);
    }
    oProgress.Finish();
    return -1;
}

int RunWrite(SRunContext& s) {
    const SInvocation& sInv = s.m_sInvocation;
    STarget sTarget;
    std::vector<uint8_t> anData;
    std::string sError;
    static_cast<void>(ParseTarget(sInv, sTarget, sError));
    int nStatus = -1;
    if (sInv.Has("data")) {
        static_cast<void>(ParseWriteData(sInv, anData, sError));
    } else {
        nStatus = LoadInputFile(s, anData);
        if (nStatus >= 0) {
            return nStatus;
        }
    }
    if (!CheckRange(sTarget, anData.size(), sError)) {
        return FailLocal(s, sError, kExitUsage);
    }
    CCliDevice oDevice;
    CKedLinkClientI2C* const poClient = OpenClient<CKedLinkClientI2C>(s, oDevice, nStatus);
    if (poClient == nullptr) {
        return nStatus;
    }
    CProgress oProgress(s.m_pOut, s.m_bTerminal, ShowsProgress(s));
    const auto nPolls = static_cast<unsigned short>(sInv.Number("poll", kDefaultPolls));
    nStatus = WritePages(s, *poClient, sTarget, anData, nPolls, oProgress);
    if (nStatus >= 0) {
        return nStatus;
    }
    const bool bVerify = sInv.Has("verify");
    if (bVerify) {
        std::vector<uint8_t> anRead(anData.size());
        nStatus = ReadRange(s, *poClient, sTarget, anRead, oProgress, "verifying");
        if (nStatus >= 0) {
            return nStatus;
        }
        const auto oDiff = std::mismatch(anData.begin(), anData.end(), anRead.begin());
        if (oDiff.first != anData.end()) {
            return FailVerification(s, sTarget.m_nOffset + static_cast<uint64_t>(oDiff.first - anData.begin()));
        }
    }
    if (sInv.m_bJson) {
        CJsonWriter oJson;
        oJson.Unsigned("chip", sTarget.m_nChip)
            .Unsigned("type", sTarget.m_nType)
            .Unsigned("offset", sTarget.m_nOffset)
            .Unsigned("length", anData.size())
            .Bool("verified", bVerify);
        return PrintJson(s, oJson);
    }
    std::fprintf(s.m_pOut, "%zu bytes written at offset 0x%x%s\n", anData.size(), sTarget.m_nOffset,
                 bVerify ? ", verified" : "");
    return 0;
}

const SOptionSpec kChipOption = {
    "chip", 'c', EValue::eNumber, 0, 7, "<0-7>", "chip-select pins A2..A0 of the part (default 0)"};
const SOptionSpec kTypeOption = {
    "type", 't', EValue::eText, 0, 0, "<chip|type>", "24c01 ... 24c1024, or the addressing type word (default 24c02)"};
const SOptionSpec kOffsetOption = {
    "offset", 'o', EValue::eNumber, 0, 0xFFFFFFFFu, "<n>", "first byte address in the part (default 0)"};

}  // namespace

bool ParseEepromType(const std::string& sText, uint16_t& nType, unsigned int& nPageBytes, uint32_t& nSizeBytes) {
    const std::string sName = Lower(sText);
    for (const SChip& s : kChips) {
        if (sName == s.m_sName) {
            nType = s.m_nType;
            nPageBytes = s.m_nPageBytes;
            nSizeBytes = s.m_nSizeBytes;
            return true;
        }
    }
    uint64_t n = 0;
    if (!ParseNumber(sText, 0xFFFF, n)) {
        return false;
    }
    nType = static_cast<uint16_t>(n);
    nPageBytes = (n & 0xFF) > 8 ? 32 : 8;
    nSizeBytes = 0;
    return true;
}

void AddEepromCommands(std::vector<SCommandSpec>& asCommands) {
    asCommands.push_back(
        {"eeprom read",
         "",
         "reads an I2C EEPROM: a hex dump, or the bytes into a file",
         {kChipOption,
          kTypeOption,
          kOffsetOption,
          {"length", 'l', EValue::eNumber, 1, kMaxLengthBytes, "<bytes>", "number of bytes to read (required)"},
          {"output", 'O', EValue::eText, 0, 0, "<file>", "write the bytes into <file> instead of a dump"}},
         0,
         0,
         {kDeviceTypeI2C},
         [](const SInvocation& sInv, std::string& sError) {
             if (!sInv.Has("length")) {
                 sError = "'eeprom read' needs --length <bytes>";
                 return false;
             }
             return CheckRead(sInv, sError);
         },
         &RunRead});
    asCommands.push_back(
        {"eeprom write",
         "",
         "writes an I2C EEPROM page by page, from a file or hex bytes",
         {kChipOption,
          kTypeOption,
          kOffsetOption,
          {"input", 'I', EValue::eText, 0, 0, "<file>", "the bytes to write"},
          {"data", 'D', EValue::eText, 0, 0, "<hex>", "the bytes to write as hex digits, e.g. 0a1b2c"},
          {"page", 0, EValue::eNumber, 1, 65535, "<bytes>", "write page size (default: the chip's, or 8/32)"},
          {"poll", 0, EValue::eNumber, 0, 65535, "<n>",
           "acknowledge polls after each page write (default 1000; 0: none)"},
          {"verify", 0, EValue::eFlag, 0, 0, "", "read the bytes back and compare them"}},
         0,
         0,
         {kDeviceTypeI2C},
         &CheckWrite,
         &RunWrite});
}

}  // namespace kedcli
