// kedlink._kedlink: the extension module under the kedlink package. The package's Python modules
// give it its public shape (python-can interface, device classes, exceptions, image); this module
// holds what must run without the GIL or next to the library's threads.
#include <exception>
#include <utility>

#include "protocol/KedLinkDevices.h"
#include "protocol/KedLinkErrors.h"
#include "protocol/KedLinkStates.h"
#include "python/src/PyBind.h"
#include "python/src/PyError.h"

namespace kedpy {

void CheckAtMost(const std::size_t nValue, const std::size_t nLimit, const char* sWhat) {
    if (nValue > nLimit) {
        throw py::value_error(std::string(sWhat) + " is " + std::to_string(nValue) + ", at most " +
                              std::to_string(nLimit) + " fit the gateway's field");
    }
}

unsigned int TimeoutMs(const double dSeconds) {
    const double dMs = dSeconds * 1000.0;
    return dMs < 1.0 ? 1u : (dMs >= 4294967294.0 ? 4294967294u : static_cast<unsigned int>(dMs));
}

namespace {

// The kedlink exception for a library failure; kedlink/_errors.py chooses the class.
void RaiseKedError(const CPyKedError& oError) {
    const py::object oMake = py::module_::import("kedlink._errors").attr("_from_library");
    const py::object oException = oMake(oError.Code(), TextOf(oError.what()), static_cast<int>(oError.Context()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(oException.ptr())), oException.ptr());
}

// The library's codes, device types and the connected state as module constants, so that the package's Python names
// them from the one table (protocol/KedLinkErrors.h) rather than repeating the numbers.
void AddConstants(py::module_& oModule) {
    static constexpr std::pair<const char*, int> kConstants[] = {
        {"ERR_SOCKET", KEDLINK_ERR_SOCKET},
        {"ERR_NOT_CONNECTED", KEDLINK_ERR_NOT_CONNECTED},
        {"ERR_TIMEOUT", KEDLINK_ERR_TIMEOUT},
        {"ERR_NOT_ALLOWED", KEDLINK_ERR_NOT_ALLOWED},
        {"ERR_NOT_INITIALIZED", KEDLINK_ERR_NOT_INITIALIZED},
        {"ERR_TELEGRAM_CRC", KEDLINK_ERR_TELEGRAM_CRC},
        {"ERR_NOT_CONFIRMED", KEDLINK_ERR_NOT_CONFIRMED},
        {"ERR_CONFIRMATION_INVALID", KEDLINK_ERR_CONFIRMATION_INVALID},
        {"ERR_INVALID_HANDLE", KEDLINK_ERR_INVALID_HANDLE},
        {"ERR_INVALID_DEVICE_TYPE", KEDLINK_ERR_INVALID_DEVICE_TYPE},
        {"ERR_INVALID_PARAMETER", KEDLINK_ERR_INVALID_PARAMETER},
        {"ERR_TOO_MANY_PENDING", KEDLINK_ERR_TOO_MANY_PENDING},
        {"RESULT_COMMAND_FAILED", KEDLINK_RESULT_COMMAND_FAILED},
        {"STATE_CONNECTED", KEDLINK_STATE_CONNECTED},
        {"MASK_LIBRARY", KEDLINK_MASK_LIBRARY},
        {"MASK_DEVICE", KEDLINK_MASK_DEVICE},
        {"MASK_RESULT", KEDLINK_MASK_RESULT},
        {"DEVICE_I2C", KEDLINK_DEVICE_I2C},
        {"DEVICE_CAN", KEDLINK_DEVICE_CAN},
        {"DEVICE_SPI", KEDLINK_DEVICE_SPI},
        {"DEVICE_RENESAS", KEDLINK_DEVICE_RENESAS},
        {"DEVICE_TESTSYSTEM_IO", KEDLINK_DEVICE_TESTSYSTEM_IO},
        {"DEVICE_TESTSYSTEM_PWR", KEDLINK_DEVICE_TESTSYSTEM_PWR},
        {"DEVICE_TESTSYSTEM_COM", KEDLINK_DEVICE_TESTSYSTEM_COM},
        {"DEVICE_AWIRE", KEDLINK_DEVICE_AWIRE},
    };
    for (const auto& sConstant : kConstants) {
        oModule.attr(sConstant.first) = sConstant.second;
    }
}

}  // namespace

}  // namespace kedpy

PYBIND11_MODULE(_kedlink, oModule) {
    namespace py = pybind11;
    oModule.doc() = "The C++ core of the kedlink package; use the kedlink package rather than this module.";
    // pybind11 takes a translator as a function of a std::exception_ptr by value.
    py::register_exception_translator(
        [](std::exception_ptr pException) {  // NOLINT(performance-unnecessary-value-param)
            try {
                if (pException) {
                    std::rethrow_exception(pException);
                }
            } catch (const CPyKedError& oError) {
                try {
                    kedpy::RaiseKedError(oError);
                } catch (py::error_already_set& oFailed) {
                    oFailed.restore();
                }
            }
        });
    oModule.def(
        "error_text", [](const int nCode) { return KedLinkErrorMsg(nCode); }, py::arg("code"),
        "The library's text of an error code.");
    oModule.def(
        "device_name", [](const int nType) { return KedLinkDeviceName(nType); }, py::arg("device_type"),
        "The display name of a device type.");
    kedpy::AddConstants(oModule);
    kedpy::BindCan(oModule);
    kedpy::BindDevices(oModule);
    kedpy::BindProgrammers(oModule);
    kedpy::BindTestSystem(oModule);
    kedpy::BindImage(oModule);
}
