// What the binding files of the extension module share: the functions that add each part to the
// module, and the two habits of every binding: blocking work runs with the GIL released, and data
// comes in from any object with the buffer protocol (bytes, bytearray, memoryview), never from str.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "python/src/PyDevice.h"
#include "python/src/PyError.h"

namespace kedpy {

namespace py = pybind11;

void BindCan(py::module_& oModule);
void BindDevices(py::module_& oModule);
void BindProgrammers(py::module_& oModule);
void BindTestSystem(py::module_& oModule);
void BindImage(py::module_& oModule);

// Runs fWork with the GIL released and returns what it returns. fWork must not touch Python.
template <typename FWork>
auto Unlocked(FWork&& fWork) {
    py::gil_scoped_release oRelease;
    return std::forward<FWork>(fWork)();
}

// Throws ValueError unless nValue fits nLimit: sizes and counts the gateway's fields carry.
void CheckAtMost(std::size_t nValue, std::size_t nLimit, const char* sWhat);

// The bytes of a buffer object, copied while the GIL is held; ValueError beyond nLimitBytes (sWhat
// names them in the message).
inline std::string BytesOf(const py::buffer& oBuffer, const std::size_t nLimitBytes, const char* sWhat) {
    const py::buffer_info sInfo = oBuffer.request();
    const auto nBytes = static_cast<std::size_t>(sInfo.size * sInfo.itemsize);
    CheckAtMost(nBytes, nLimitBytes, sWhat);
    return std::string(static_cast<const char*>(sInfo.ptr), nBytes);
}

// Text that came from outside (a gateway's field, a line of an image file in a message) as str:
// bytes that are not UTF-8 appear as \xNN escapes instead of failing the call with a
// UnicodeDecodeError that hides what the library said.
inline py::str TextOf(const std::string& s) {
    PyObject* const poText = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace");
    if (poText == nullptr) {
        throw py::error_already_set();  // out of memory: the escapes themselves cannot fail
    }
    return py::reinterpret_steal<py::str>(poText);
}

// Seconds as the library's time-out in milliseconds (at least 1).
unsigned int TimeoutMs(double dSeconds);

// Runs the command fCommand(TClient&), which returns the library's code, with the GIL released
// under the device's lock, and throws when the code is not 0.
template <typename TClient, typename FCommand>
void Run(CPyDevice& oDevice, FCommand&& fCommand) {
    Unlocked([&] { PyCheck(oDevice.With<TClient>(std::forward<FCommand>(fCommand))); });
}

// The device of one family: its own type, so that pybind11 gives each family its own class.
template <EKedLinkDevice eType>
class CPyFamily : public CPyDevice {
public:
    CPyFamily(const std::string& sAddress, unsigned int nPort, unsigned int nTimeoutMs)
        : CPyDevice(eType, sAddress, nPort, nTimeoutMs) {}
};

// The Python class of a family under Device, with its constructor (address, port, timeout=).
template <EKedLinkDevice eType>
py::class_<CPyFamily<eType>, CPyDevice> BindFamily(py::module_& oModule, const char* sName, const char* sDoc) {
    return py::class_<CPyFamily<eType>, CPyDevice>(oModule, sName, sDoc)
        .def(py::init([](const std::string& sAddress, const unsigned int nPort, const double dTimeout) {
                 return Unlocked(
                     [&] { return std::make_unique<CPyFamily<eType>>(sAddress, nPort, TimeoutMs(dTimeout)); });
             }),
             py::arg("address"), py::arg("port") = 0, py::kw_only(), py::arg("timeout") = 5.0);
}

}  // namespace kedpy
