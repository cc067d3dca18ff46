// A temporary directory for a test's files: made under /tmp on construction, removed with all
// it holds on destruction. An empty Path() means mkdtemp failed (the test should ASSERT on it).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace kedtest {

class CTempDir {
public:
    CTempDir() {
        char acTemplate[] = "/tmp/kedlink-test-XXXXXX";
        if (::mkdtemp(acTemplate) != nullptr) {
            m_sPath = acTemplate;
        }
    }
    ~CTempDir() {
        std::error_code oError;
        if (!m_sPath.empty()) {
            std::filesystem::remove_all(m_sPath, oError);
        }
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_sPath; }
    // The path of sName inside the directory.
    std::string File(const std::string& sName) const { return m_sPath + "/" + sName; }

    // Writes sContent (bytes as they are) to the file sName and returns its path.
    std::string Write(const std::string& sName, const std::string& sContent) const {
        const std::string sFile = File(sName);
        std::ofstream oStream(sFile, std::ios::binary | std::ios::trunc);
        oStream << sContent;
        return sFile;
    }

    // The bytes of the file at sFile; empty when it cannot be read.
    static std::string Read(const std::string& sFile) {
        std::ifstream oStream(sFile, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(oStream), std::istreambuf_iterator<char>());
    }

private:
    std::string m_sPath;
};

}  // namespace kedtest
