// kedlink._kedlink: the extension module under the kedlink package. The package's Python modules
// give it its public shape (python-can interface, device classes, exceptions, image); this module
// holds what must run without the GIL or next to the library's threads.
#include <exception>

#include "api/KedLinkErrors.h"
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
    const py::object oException = oMake(oError.Code(), oError.what(), static_cast<int>(oError.Context()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(oException.ptr())), oException.ptr());
}

}  // namespace

}  // namespace kedpy

PYBIND11_MODULE(_kedlink, oModule) {
    namespace py = pybind11;
    oModule.doc() = "The C++ core of the kedlink package; use the kedlink package rather than this module.";
    py::register_exception_translator([](std::exception_ptr pException) {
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
    kedpy::BindCan(oModule);
    kedpy::BindDevices(oModule);
    kedpy::BindProgrammers(oModule);
    kedpy::BindTestSystem(oModule);
    kedpy::BindImage(oModule);
}
