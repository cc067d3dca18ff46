// The firmware image of kedlink's flash command: loaded with the image library (Intel HEX,
// S-record or binary, told apart by the first line as the programming clients do), refused when
// any line of it is broken, and cut into the pages and erase blocks of a target.
//
// Thread safety: pure functions over the caller's objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/CliContext.h"
#include "image/KedLinkHexfile.h"

namespace kedcli {

// Loads sPath into oImage: -1 when it holds bytes, else exit status 1 after "kedlink: <the image
// library's message>" (a file that cannot be read, a broken line, no data at all).
int LoadImage(const SRunContext& sContext, const std::string& sPath, CKedLinkHexfile& oImage);

// One page of a target that the image touches: its bytes, where the image has none the erased
// value, and which of them the image has.
struct SImagePage {
    uint32_t m_nNumber = 0;  // address / page size
    std::vector<uint8_t> m_anBytes;
    std::vector<bool> m_abPresent;
};

// The pages of nPageBytes that the image touches, in address order; nFill where it has no bytes.
std::vector<SImagePage> ImagePages(const CKedLinkHexfile& oImage, uint32_t nPageBytes, uint8_t nFill);

// The numbers of the blocks of nBlockBytes that the image touches, ascending, each once.
std::vector<uint64_t> ImageBlocks(const CKedLinkHexfile& oImage, uint64_t nBlockBytes);

// The index of the first of nLenBytes where the bytes read differ from the expected ones (only
// where abPresent is true, when given), or nLenBytes when they agree.
std::size_t FirstDifference(const uint8_t* pRead, const uint8_t* pExpected, std::size_t nLenBytes,
                            const std::vector<bool>* pabPresent = nullptr);

}  // namespace kedcli
