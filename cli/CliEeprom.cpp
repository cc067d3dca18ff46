#include "cli/CliEeprom.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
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
constexpr uint64_t kDefaultPolls = 1000;
constexpr const char* kDefaultType = "24c02";
constexpr uint64_t kMaxOffsetByteBits = 16;
constexpr uint64_t kKnownTypeBits = 0x7FF;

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

const SChip* FindChip(const std::string& sText) {
    const std::string sName = Lower(sText);
    for (const SChip& s : kChips) {
        if (sName == s.m_sName) {
            return &s;
        }
    }
    return nullptr;
}

bool IsChipName(const std::string& sText) { return FindChip(sText) != nullptr; }

// What both commands need to address the part.
struct STarget {
    uint16_t m_nChip = 0;
    uint16_t m_nType = 0;
    unsigned int m_nPageBytes = 0;
    uint32_t m_nSizeBytes = 0;
    uint32_t m_nOffset = 0;
    const char* m_sSizeOf = "";  // whose size m_nSizeBytes is, for the range check's message
};

bool ParseTarget(const SInvocation& sInv, STarget& s, std::string& sError) {
    const std::string sType = sInv.Has("type") ? sInv.Text("type") : kDefaultType;
    if (!ParseEepromType(sType, s.m_nType, s.m_nPageBytes, s.m_nSizeBytes)) {
        sError = "--type '" + sType +
                 "': neither a chip (24c01 ... 24c1024) nor a type word (offset bits 1-16 in bits 0-7, bits "
                 "8-10 the slave address's share, e.g. 0x308)";
        return false;
    }
    s.m_sSizeOf = IsChipName(sType) ? "the chip's" : "the type word's";
    if (sInv.Has("page")) {
        s.m_nPageBytes = static_cast<unsigned int>(sInv.Number("page", s.m_nPageBytes));
    }
    s.m_nChip = static_cast<uint16_t>(sInv.Number("chip", 0));
    s.m_nOffset = static_cast<uint32_t>(sInv.Number("offset", 0));
    return true;
}

bool CheckRange(const STarget& s, const uint64_t nLengthBytes, std::string& sError) {
    if (static_cast<uint64_t>(s.m_nOffset) + nLengthBytes <= s.m_nSizeBytes) {
        return true;
    }
    sError = "offset " + std::to_string(s.m_nOffset) + " and " + std::to_string(nLengthBytes) + " bytes reach beyond " +
             s.m_sSizeOf + " " + std::to_string(s.m_nSizeBytes) + " bytes";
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
        if (nCode != KEDLINK_OK) {
            return Fail(sContext, nCode);
        }
        // A short answer without a failure: the part did not give what it had to (status 3, as
        // every answer that lacks what it must carry).
        if (nRead != nChunk) {
            oProgress.Stop();
            char acAt[24];
            std::snprintf(acAt, sizeof acAt, "0x%" PRIx64, static_cast<uint64_t>(sTarget.m_nOffset) + nDone);
            return FailLocal(sContext,
                             std::string("the gateway's answer holds ") + std::to_string(nRead) + " of " +
                                 std::to_string(nChunk) + " bytes read at offset " + acAt,
                             kExitDevice);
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

int PrintRead(const SRunContext& s, const STarget& sTarget, const std::vector<uint8_t>& anData) {
    const SInvocation& sInv = s.m_sInvocation;
    if (sInv.Has("output")) {
        const int nStatus = WriteOutputFile(s, sInv.Text("output"), anData);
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
        nStatus = LoadInputFile(s, sInv.Text("input"), true, kMaxLengthBytes, "written", anData);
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
    const SChip* const psChip = FindChip(sText);
    if (psChip != nullptr) {
        nType = psChip->m_nType;
        nPageBytes = psChip->m_nPageBytes;
        nSizeBytes = psChip->m_nSizeBytes;
        return true;
    }
    uint64_t n = 0;
    if (!ParseNumber(sText, 0xFFFF, n)) {
        return false;
    }
    // The gateway sends one or two offset bytes, so at most 16 offset bits travel there, and bits
    // 11-15 mean nothing to it: a word beyond that is a typing error, not a part.
    const uint64_t nOffsetBits = n & 0xFF;
    if (nOffsetBits == 0 || nOffsetBits > kMaxOffsetByteBits || (n & ~kKnownTypeBits) != 0) {
        return false;
    }
    nType = static_cast<uint16_t>(n);
    nPageBytes = nOffsetBits > 8 ? 32 : 8;
    // What the word can address: the offset bits and those in the slave address (bits 8-9).
    nSizeBytes = static_cast<uint32_t>(1u << (nOffsetBits + ((n >> 8) & 3)));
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
