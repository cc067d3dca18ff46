// The firmware image of kedlink's flash command: loaded with the image library (Intel HEX,
// S-record or binary; told apart by the first line as the programming clients do, unless
// --format says), a binary image placed at --offset, the --set values patched in. Refused when
// any line of it is broken (the file's name and the first broken line's number in the message)
// or when the reader let something pass with a warning (unless --force).
//
// What an image costs: a hex image is loaded when it is opened, about twice its data bytes while
// the reader sorts them and once afterwards; a binary image's range is its size, known before a
// byte of it is read, so a file beyond the target's range is refused without reading it.
//
// Thread safety: an object is used by one thread; the free functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/CliContext.h"
#include "image/KedLinkHexfile.h"

namespace kedcli {

// A range of addresses [m_nStart, m_nEnd).
struct SAddressRange {
    uint64_t m_nStart = 0;
    uint64_t m_nEnd = 0;
};

// Bytes of the image from m_nStart to m_nEnd; m_pData points at the first (the image's own).
struct SImageRange {
    uint64_t m_nStart = 0;
    uint64_t m_nEnd = 0;
    const uint8_t* m_pData = nullptr;
};

// One --set: nBytes bytes of the value at the address.
struct SPatch {
    uint64_t m_nAddress = 0;
    std::vector<uint8_t> m_anBytes;
};

// The options that say how a file becomes the image.
struct SImageOptions {
    CKedLinkHexfile::EType m_eFormat = CKedLinkHexfile::eTypeAuto;  // --format; eTypeAuto: guessed
    bool m_bOffsetGiven = false;
    uint64_t m_nOffset = 0;  // --offset: where a binary image begins
    std::vector<SPatch> m_asPatches;
    bool m_bForce = false;
};

// The form a --format value names ("ihex", "srec", "bin"): false for any other text.
bool ParseImageFormat(const std::string& sText, CKedLinkHexfile::EType& eFormat);
// The name of a form as --format writes it.
const char* ImageFormatName(CKedLinkHexfile::EType eFormat);
// One --set ADDR:TYPE:VALUE (types u8, u16le, u16be, u32le, u32be; numbers as the command line
// writes them): false with the reason in sError.
bool ParsePatch(const std::string& sText, SPatch& sPatch, std::string& sError);
// The options of the invocation (--format, --offset, --set, --force): false with the reason.
bool ParseImageOptions(const SInvocation& sInvocation, SImageOptions& sOptions, std::string& sError);

class CFlashImage {
public:
    // Checks that sPath is a regular file and tells its form. A hex image is loaded now; of a
    // binary one only the first lines and the size are looked at. -1, else exit status 1 after
    // "kedlink: <message>": a file that cannot be read, "<path>:<line>: <what is wrong>" for a
    // broken line, an empty file, no data at all, --offset for a hex image, a warning of the
    // reader without --force (with --force each warning is printed and the image taken).
    int Open(const SRunContext& sContext, const std::string& sPath, const SImageOptions& sOptions);
    // The image's addresses, patches included, in address order (known after Open, before Load).
    const std::vector<SAddressRange>& Ranges() const { return m_asRanges; }
    // The end of the image's addresses (its last byte + 1; 0 without bytes), known after Open.
    uint64_t EndAddress() const { return m_asRanges.empty() ? 0 : m_asRanges.back().m_nEnd; }
    // -1 when the image ends at or below nEndBytes, else exit status 1 after "kedlink: '<path>'
    // does not fit: ... <sWhat>".
    int CheckEnd(const SRunContext& sContext, uint64_t nEndBytes, const std::string& sWhat) const;
    // Reads the bytes of a binary image (nothing more for a hex image) and patches the --set
    // values in. -1, or exit status 1.
    int Load(const SRunContext& sContext);
    // The image; it holds the bytes once Load returned -1.
    const CKedLinkHexfile& Image() const { return m_oImage; }
    // The image's bytes by range, in address order, once Load returned -1.
    std::vector<SImageRange> DataRanges() const;
    const std::string& Path() const { return m_sPath; }
    // The form the file was taken as.
    CKedLinkHexfile::EType Format() const { return m_eFormat; }

private:
    int OpenBinary(const SRunContext& sContext);
    int OpenHex(const SRunContext& sContext);
    // The reader's warnings: -1 when there are none or --force takes them, else exit status 1.
    int JudgeWarnings(const SRunContext& sContext) const;
    // The first broken line as "<path>:<line>: <what>", exit status 1.
    int FailLine(const SRunContext& sContext) const;
    // The library's message as kedlink's error line, exit status 1.
    int FailLoad(const SRunContext& sContext) const;
    void AddPatchRanges();

    std::string m_sPath;
    SImageOptions m_sOptions;
    CKedLinkHexfile m_oImage;
    CKedLinkHexfile::EType m_eFormat = CKedLinkHexfile::eTypeAuto;
    bool m_bLoaded = false;
    uint64_t m_nBinaryBytes = 0;
    std::vector<SAddressRange> m_asRanges;
};

// The lowest address of the sorted ranges at or above nAddress (nAddress when there is none).
uint64_t FirstAddressFrom(const std::vector<SAddressRange>& asRanges, uint64_t nAddress);
// An address as messages write it: "0x" and at least 8 hex digits.
std::string AddressText(uint64_t nAddress);

// The ranges of asRanges that lie within [nStart, nEnd), cut at its ends.
std::vector<SImageRange> RangesWithin(const std::vector<SImageRange>& asRanges, uint64_t nStart, uint64_t nEnd);

// One page of a target that the image touches: its bytes, where the image has none the erased
// value, and which of them the image has.
struct SImagePage {
    uint32_t m_nNumber = 0;  // address / page size
    std::vector<uint8_t> m_anBytes;
    std::vector<bool> m_abPresent;
};

// The pages of nPageBytes that the ranges touch, in address order; nFill where they have no bytes.
// One entry per page touched: check the image's end first.
std::vector<SImagePage> ImagePages(const std::vector<SImageRange>& asRanges, uint32_t nPageBytes, uint8_t nFill);

}  // namespace kedcli
