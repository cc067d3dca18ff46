/*
 * Takes paths apart and joins them purely as text, without asking the file system, and accepts
 * both slash and backslash as separators. SplitPath() does the cutting; GetFileName() and
 * GetPathName() each rejoin two of its four pieces, and MakePathAbsolute() uses it to prepare the
 * base directory before resolving leading dot segments against it.
 */
#include "runtime/KedPathFunc.h"

#include <algorithm>

namespace {

std::string FromCString(const char* sText) { return sText != nullptr ? std::string(sText) : std::string(); }

std::string::size_type FindLastSeparator(const std::string& sText) { return sText.find_last_of("/\\"); }

bool EndsWithSeparator(const std::string& sText) { return !sText.empty() && IsSeparator(sText.back()); }

// A path of at least two characters that begins with two backslashes (and so not with a slash)
// carries a network prefix up to and including the next separator.
bool HasNetworkPrefix(const std::string& sPath) { return sPath.size() >= 2 && sPath[0] == '\\' && sPath[1] == '\\'; }

}  // namespace

bool IsSeparator(const char c) { return c == '/' || c == '\\'; }

void SplitPath(const char* sPath, std::string* psDrive, std::string* psDir, std::string* psName, std::string* psExt) {
    std::string sDrive;
    std::string sDir = FromCString(sPath);
    std::string sName;
    std::string sExt;

    if (HasNetworkPrefix(sDir)) {
        // Starts at index 2 to step over the prefix's own two backslashes.
        const std::string::size_type nSep = sDir.find_first_of("/\\", 2);
        if (nSep == std::string::npos) {
            sDrive.swap(sDir);
        } else {
            sDrive = sDir.substr(0, nSep + 1);
            sDir.erase(0, nSep + 1);
        }
    }
    if (!sDir.empty() && !EndsWithSeparator(sDir)) {
        const std::string::size_type nSep = FindLastSeparator(sDir);
        if (nSep == std::string::npos) {
            sName.swap(sDir);
        } else {
            sName = sDir.substr(nSep + 1);
            sDir.erase(nSep + 1);
        }
        const std::string::size_type nDot = sName.rfind('.');
        // A dot at index 0 starts no extension, so .profile is all name.
        if (nDot != std::string::npos && nDot > 0) {
            sExt = sName.substr(nDot);
            sName.erase(nDot);
        }
    }

    if (psDrive != nullptr) {
        *psDrive = std::move(sDrive);
    }
    if (psDir != nullptr) {
        *psDir = std::move(sDir);
    }
    if (psName != nullptr) {
        *psName = std::move(sName);
    }
    if (psExt != nullptr) {
        *psExt = std::move(sExt);
    }
}

std::string GetFileName(const char* sPath) {
    std::string sName;
    std::string sExt;
    SplitPath(sPath, nullptr, nullptr, &sName, &sExt);
    return sName + sExt;
}

std::string GetPathName(const char* sPath) {
    std::string sDrive;
    std::string sDir;
    SplitPath(sPath, &sDrive, &sDir, nullptr, nullptr);
    return sDrive + sDir;
}

// Only leading segments are resolved: ../lib/./x on base /opt/app gives /opt/lib/./x.
std::string MakePathAbsolute(const char* sPath, const char* sBase) {
    std::string sRel = FromCString(sPath);
    std::string sBaseDir = FromCString(sBase);
    if (!sBaseDir.empty() && !EndsWithSeparator(sBaseDir)) {
        sBaseDir += '/';
    }
    std::string sDrive;
    // Input and output may be the same string because SplitPath() copies the path first and writes
    // its results last.
    SplitPath(sBaseDir.c_str(), &sDrive, &sBaseDir, nullptr, nullptr);
    if (!sBaseDir.empty()) {
        sBaseDir.pop_back();
    }

    // Each round that changes the path shortens it, so the loop ends.
    for (;;) {
        if (sRel.empty()) {
            break;
        }
        if (IsSeparator(sRel[0])) {
            sRel.erase(0, 1);
        }
        const std::string sHead = sRel.substr(0, 3);
        // Measured after the leading separator is gone, so a later difference means a dot segment
        // was removed.
        const std::string::size_type nLenBefore = sRel.size();
        if (sHead.size() == 3 && sHead[0] == '.' && sHead[1] == '.' && IsSeparator(sHead[2])) {
            sRel.erase(0, 3);
            const std::string::size_type nSep = FindLastSeparator(sBaseDir);
            // Once the base is empty, further ../ steps are consumed without effect.
            if (nSep != std::string::npos) {
                sBaseDir.erase(nSep);
            }
        }
        if (sHead.size() >= 2 && sHead[0] == '.' && IsSeparator(sHead[1])) {
            sRel.erase(0, 2);
        }
        // Names such as .hidden start with a dot but remove nothing, and the size test ends the
        // loop for them.
        if (sHead.empty() || sHead[0] != '.' || sRel.size() == nLenBefore) {
            break;
        }
    }

    std::string sResult = sDrive + sBaseDir + '/' + sRel;
    std::replace(sResult.begin(), sResult.end(), '\\', '/');
    return sResult;
}
