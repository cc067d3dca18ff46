/*
 * Supplies small parsing steps for fixed text layouts and a way to keep a number inside a stream.
 * The parsing steps peek before they take, so a character that does not fit stays for the next
 * step. StoreStreamWord() allocates the shared index once, and LoadStreamWord() answers 0 until
 * then.
 */
#include "runtime/StreamExtension.h"

namespace {

bool IsDigit(const std::istream::int_type nChar) { return nChar >= '0' && nChar <= '9'; }

}  // namespace

unsigned int GetSizedUInt(std::istream& oStream, const unsigned int nMaxDigits, unsigned int* const pnDigits,
                          const bool bFullLength) {
    unsigned int nValue = 0;
    unsigned int nDigits = 0;
    while (nDigits < nMaxDigits) {
        const std::istream::int_type nNext = oStream.peek();
        if (!IsDigit(nNext)) {
            break;
        }
        oStream.get();
        // Nine digits fit into 32 bits; longer numbers may wrap.
        nValue = nValue * 10U + static_cast<unsigned int>(nNext - '0');
        ++nDigits;
    }
    if (pnDigits != nullptr) {
        *pnDigits = nDigits;
    }
    // Without bFullLength even zero digits are accepted, and the result is 0.
    if (bFullLength && nDigits < nMaxDigits) {
        oStream.setstate(std::ios_base::failbit);
    }
    return nValue;
}

std::istream& SeparateChar(std::istream& oStream, const char cExpected, const bool bMandatory) {
    if (oStream.peek() == std::istream::traits_type::to_int_type(cExpected)) {
        oStream.get();
    } else if (bMandatory) {
        oStream.setstate(std::ios_base::failbit);
    }
    return oStream;
}

std::istream& TryRemoveNonDigit(std::istream& oStream) {
    if (!IsDigit(oStream.peek())) {
        oStream.get();
    }
    return oStream;
}

void StoreStreamWord(std::ios_base& oStream, std::once_flag& oAllocateOnce, std::atomic<int>& nIdx, const long nValue) {
    std::call_once(oAllocateOnce, [&nIdx] { nIdx.store(std::ios_base::xalloc(), std::memory_order_release); });
    oStream.iword(nIdx.load(std::memory_order_acquire)) = nValue;
}

long LoadStreamWord(std::ios_base& oStream, const std::atomic<int>& nIdx) {
    const int nIndex = nIdx.load(std::memory_order_acquire);
    // A stream's untouched word is also 0, so both cases look alike to the caller.
    return nIndex < 0 ? 0 : oStream.iword(nIndex);
}
