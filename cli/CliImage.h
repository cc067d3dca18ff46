// The firmware image of kedlink's flash command: loaded with the image library (Intel HEX,
// S-record or binary, told apart by the first line as the programming clients do), refused when
// any line of it is broken or when the reader let something pass with a warning (unless
// --force), checked against the address range of the target before any work list is built, and
// cut into the pages and erase blocks of a target.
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

class CFlashImage {
public:
    // Checks that sPath is a regular file and tells its form. A hex image is loaded now; of a
    // binary one only the first lines and the size are looked at. -1, else exit status 1 after
    // "kedlink: <message>" (a file that cannot be read, a broken line, no data at all, a warning
    // of the reader without --force; with --force each warning is printed and the image taken).
    int Open(const SRunContext& sContext, const std::string& sPath);
    // The end of the image's addresses (its last byte + 1; 0 without bytes), known after Open.
    uint64_t EndAddress() const { return m_nEndAddress; }
    // -1 when the image ends at or below nEndBytes, else exit status 1 after "kedlink: '<path>'
    // reaches beyond <sWhat>".
    int CheckEnd(const SRunContext& sContext, uint64_t nEndBytes, const std::string& sWhat) const;
    // Reads the bytes of a binary image (nothing more for a hex image). -1, or exit status 1.
    int Load(const SRunContext& sContext);
    // The image; it holds the bytes once Load returned -1.
    const CKedLinkHexfile& Image() const { return m_oImage; }

private:
    // The reader's warnings: -1 when there are none or --force takes them, else exit status 1.
    int JudgeWarnings(const SRunContext& sContext) const;
    // The library's message as kedlink's error line, exit status 1.
    int FailLoad(const SRunContext& sContext) const;

    std::string m_sPath;
    CKedLinkHexfile m_oImage;
    bool m_bBinary = false;
    bool m_bLoaded = false;
    uint64_t m_nEndAddress = 0;
};

// One page of a target that the image touches: its bytes, where the image has none the erased
// value, and which of them the image has.
struct SImagePage {
    uint32_t m_nNumber = 0;  // address / page size
    std::vector<uint8_t> m_anBytes;
    std::vector<bool> m_abPresent;
};

// The pages of nPageBytes that the image touches, in address order; nFill where it has no bytes.
// One entry per page touched: check the image's end first.
std::vector<SImagePage> ImagePages(const CKedLinkHexfile& oImage, uint32_t nPageBytes, uint8_t nFill);

// The numbers of the blocks of nBlockBytes that the image touches, ascending, each once. One entry
// per block touched: check the image's end first.
std::vector<uint64_t> ImageBlocks(const CKedLinkHexfile& oImage, uint64_t nBlockBytes);

// The index of the first of nLenBytes where the bytes read differ from the expected ones (only
// where abPresent is true, when given), or nLenBytes when they agree.
std::size_t FirstDifference(const uint8_t* pRead, const uint8_t* pExpected, std::size_t nLenBytes,
                            const std::vector<bool>* pabPresent = nullptr);

}  // namespace kedcli
