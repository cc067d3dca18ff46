// What the image targets share: the checks of a block list against the rules of a hex load.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "image/KedLinkHexfile.h"

namespace kedfuzz {

using Blocks = CKedLinkHexfile::MemoryBlockVector;

// Blocks of a hex load: in address order, none empty, each apart from the next by a gap, all
// inside the 32-bit address space.
inline void CheckBlocksApart(const Blocks& aoBlocks) {
    uint64_t nEndOfLast = 0;
    for (size_t i = 0; i < aoBlocks.size(); ++i) {
        const CKedLinkHexfile::SMemoryBlock& s = *aoBlocks[i];
        KED_FUZZ_CHECK(s.m_nSize > 0 && s.m_pData != nullptr);
        KED_FUZZ_CHECK(i == 0 || s.m_nAddress > nEndOfLast);
        nEndOfLast = static_cast<uint64_t>(s.m_nAddress) + s.m_nSize;
        KED_FUZZ_CHECK(nEndOfLast <= (1ull << 32));
    }
}

// The same blocks at the same addresses with the same bytes.
inline bool SameBlocks(const Blocks& aoLeft, const Blocks& aoRight) {
    if (aoLeft.size() != aoRight.size()) {
        return false;
    }
    for (size_t i = 0; i < aoLeft.size(); ++i) {
        if (aoLeft[i]->m_nAddress != aoRight[i]->m_nAddress || *aoLeft[i] != *aoRight[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace kedfuzz
