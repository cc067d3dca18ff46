// Small readers for fixed-layout numeric text (time spans and points in time are read with them),
// and the private stream word in which the time classes keep a stream's text layout.
//
// Each reader works on the next characters of an input stream with peek() and get(), skips no
// white space and reports a mismatch only by setting the stream's failbit. A read that meets the
// end of the input sets the eofbit; the following read attempt then fails the stream, as the
// stream library does for any unformatted read on a stream that is no longer good.
//
// Thread safety: stateless apart from the word index passed in; a stream must not be shared
// between threads without a lock.
#pragma once

#include <atomic>
#include <istream>
#include <mutex>

// Reads decimal digits while fewer than nMaxDigits have been read and the next character is 0-9.
// Returns their value (0 when none was read; no overflow check beyond unsigned wrap-around) and,
// when pnDigits is not null, stores the number of digits read there. With bFullLength true, stopping
// at a non-digit or at the end of the input before nMaxDigits digits sets the failbit.
// nMaxDigits 0 reads nothing and returns 0.
unsigned int GetSizedUInt(std::istream& oStream, unsigned int nMaxDigits, unsigned int* pnDigits, bool bFullLength);

// Consumes the next character if it is cExpected. Otherwise consumes nothing and, when bMandatory
// is true, sets the failbit. Returns the stream.
std::istream& SeparateChar(std::istream& oStream, char cExpected, bool bMandatory);

// Consumes exactly one character if the next one is not a digit; at the end of the input that
// attempt fails the stream. Returns the stream.
std::istream& TryRemoveNonDigit(std::istream& oStream);

// Stores nValue in the stream's private long word (iword) at the process-wide index nIdx, which
// starts at -1 and is allocated (xalloc) by the first store. Two threads storing first at once
// must agree on one index, or the value stored by one would later be read from a different
// word: the allocation runs once under oAllocateOnce. Any thread.
void StoreStreamWord(std::ios_base& oStream, std::once_flag& oAllocateOnce, std::atomic<int>& nIdx, long nValue);

// The stream's private long word at nIdx; 0 while nIdx is still -1 (nothing stored anywhere yet).
long LoadStreamWord(std::ios_base& oStream, const std::atomic<int>& nIdx);
