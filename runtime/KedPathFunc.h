// Path helpers: taking a path apart into drive, directory, name and extension, and resolving a
// relative path against a base directory. A slash and a backslash both separate, so paths written
// for either convention are accepted; a leading pair of backslashes marks a network prefix
// (\\server\), a drive letter gets no special treatment. Null paths count as empty.
//
// No function keeps state; all may run on any thread at once.
#pragma once

#include <string>

// True for '/' and '\\'.
bool IsSeparator(char c);

// Splits sPath into its network prefix (psDrive, separator included), directory (psDir, trailing
// separator kept), base name (psName) and extension (psExt, dot included; a name whose only dot is
// its first character has none). A path ending in a separator is all directory. Each output may
// be null when it is not wanted; the others are overwritten.
//   /usr/lib/libx.so.1  ->  drive "", dir "/usr/lib/", name "libx.so", ext ".1"
void SplitPath(const char* sPath, std::string* psDrive, std::string* psDir, std::string* psName, std::string* psExt);

// Name followed by extension: /tmp/x.tar.gz -> x.tar.gz.
std::string GetFileName(const char* sPath);

// Drive followed by directory: /tmp/x.tar.gz -> /tmp/.
std::string GetPathName(const char* sPath);

// sPath placed below the base directory sBase (null or empty: the root): leading "./" steps are
// dropped, each leading "../" takes one directory off the base (never above its top), and a
// leading separator of sPath is ignored, so an absolute sPath also lands below the base. Every
// backslash of the result becomes a slash.
//   ../lib/x.so against /opt/app/bin  ->  /opt/app/lib/x.so
//   ./a.txt against C:\data            ->  C:/data/a.txt
std::string MakePathAbsolute(const char* sPath, const char* sBase);
