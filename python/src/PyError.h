// CPyKedError: a failure of the library on its way from the extension's C++ code to Python, where
// the module's translator raises the kedlink exception that the code and its context call for
// (kedlink/_errors.py holds that choice). No Python is touched when it is thrown, so it may be
// thrown with the GIL released.
#pragma once

#include <exception>
#include <string>

class CPyKedError : public std::exception {
public:
    enum EContext : int {
        eOperation = 0,  // a command on an open device: the code's group decides
        eOpening = 1,    // opening a device: every failure means the gateway cannot be reached
        eImage = 2,      // an image file: the code is the image reader's result
    };

    // sText: the words for the code; empty takes the library's text of the code.
    CPyKedError(int nCode, EContext eContext, std::string sText = std::string());

    int Code() const { return m_nCode; }
    EContext Context() const { return m_eContext; }
    const char* what() const noexcept override { return m_sText.c_str(); }

private:
    int m_nCode;
    EContext m_eContext;
    std::string m_sText;
};

// Throws CPyKedError(nCode, eContext) unless nCode is 0.
void PyCheck(int nCode, CPyKedError::EContext eContext = CPyKedError::eOperation);
