// kedlink._kedlink.TestSystemIO, TestSystemPWR and TestSystemCOM: the units of a test system.
//
// A file transfer reports every block to the transfer observer on the caller's thread, which holds
// the device's lock: the observer takes the GIL there (no library lock is held at that point), runs
// Python's signal handlers and the progress callback, and stops the transfer when either raises;
// the exception is raised again once the library's call has returned.
#include <pybind11/stl.h>

#include <fstream>
#include <optional>
#include <vector>

#include "client/KedLinkClientTestSystemCOM.h"
#include "client/KedLinkClientTestSystemIO.h"
#include "client/KedLinkClientTestSystemPWR.h"
#include "protocol/KedLinkErrors.h"
#include "python/src/PyBind.h"

namespace kedpy {

namespace {

using CValues = CKedLinkClientTestSystemValues;
using CCOM = CKedLinkClientTestSystemCOM;

constexpr std::size_t kMaxValues = 0xFF;
// The unit's own code for a file that cannot be opened, which the client also gives for a local one.
constexpr int kFileNotOpened = (KEDLINK_DEVICE_TESTSYSTEM_COM << 8) | 0x20;
// The unit's code for a transfer that did not complete, also for one it ended too early.
constexpr int kTransferIncomplete = (KEDLINK_DEVICE_TESTSYSTEM_COM << 8) | 0x21;

template <EKedLinkDevice eType>
void BindValues(py::module_& oModule, const char* sName, const char* sDoc) {
    BindFamily<eType>(oModule, sName, sDoc)
        .def(
            "set_values",
            [](CPyDevice& o, const std::vector<unsigned short>& anValues) {
                CheckAtMost(anValues.size(), kMaxValues, "the number of values");
                Run<CValues>(o, [&](CValues& c) {
                    return c.SetValue(anValues.data(), static_cast<unsigned char>(anValues.size()));
                });
            },
            py::arg("values"), "Sets the unit's 16-bit values, first value first.")
        .def(
            "get_values",
            [](CPyDevice& o, const unsigned char nCount) {
                std::vector<unsigned short> anValues(nCount);
                unsigned char nReceived = 0;
                Run<CValues>(o, [&](CValues& c) { return c.GetValue(anValues.data(), nCount, nReceived); });
                anValues.resize(nReceived);
                return anValues;
            },
            py::arg("count"), "The unit's first count 16-bit values (fewer when the unit has fewer).");
}

// The context of one transfer's observer.
struct STransfer {
    py::object m_oProgress;  // None or progress(phase, done, total)
    std::optional<py::error_already_set> m_oError;
};

bool ObserveTransfer(void* pContext, const unsigned int nSentBytes, const unsigned int nTotalBytes) {
    auto& sTransfer = *static_cast<STransfer*>(pContext);
    py::gil_scoped_acquire oGil;
    try {
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        if (!sTransfer.m_oProgress.is_none()) {
            sTransfer.m_oProgress("sending", nSentBytes, nTotalBytes);
        }
        return true;
    } catch (py::error_already_set& oError) {
        sTransfer.m_oError.emplace(std::move(oError));
        return false;
    }
}

// Runs a transfer command of the communication unit with the observer in place.
template <typename FCommand>
void Transfer(CPyDevice& o, const py::object& oProgress, FCommand&& fCommand) {
    STransfer sTransfer{oProgress, std::nullopt};
    CCOM::STransferCount sCount;
    const int nCode = Unlocked([&] {
        return o.With<CCOM>([&](CCOM& c) {
            c.SetTransferObserver(&ObserveTransfer, &sTransfer);
            const int nResult = fCommand(c);
            c.SetTransferObserver(nullptr, nullptr);
            sCount = c.GetLastTransfer();
            return nResult;
        });
    });
    if (sTransfer.m_oError) {
        throw *sTransfer.m_oError;
    }
    PyCheck(nCode);
    // The unit may answer "done" to any block: the file counts as sent only when all of it went.
    if (sCount.m_nSentBytes < sCount.m_nFileBytes) {
        throw CPyKedError(kTransferIncomplete, CPyKedError::eOperation,
                          KedLinkErrorMsg(kTransferIncomplete) + ": the unit ended the transfer after " +
                              std::to_string(sCount.m_nSentBytes) + " of " + std::to_string(sCount.m_nFileBytes) +
                              " bytes");
    }
}

void BindCOM(py::module_& oModule) {
    BindFamily<KEDLINK_DEVICE_TESTSYSTEM_COM>(oModule, "TestSystemCOM", "The communication unit of a test system.")
        .def(
            "get_config",
            [](CPyDevice& o) {
                std::string sName;
                Run<CCOM>(o, [&](CCOM& c) { return c.GetConfig(sName); });
                return TextOf(sName);
            },
            "The name of the active configuration.")
        .def(
            "is_config_available",
            [](CPyDevice& o, const std::string& sName) {
                bool bAvailable = false;
                unsigned int nCRC32 = 0;
                Run<CCOM>(o, [&](CCOM& c) { return c.IsConfigAvailable(sName, bAvailable, nCRC32); });
                return py::make_tuple(bAvailable, nCRC32);
            },
            py::arg("name"), "(held, crc32): whether the unit holds the configuration, and its CRC-32.")
        .def(
            "set_config",
            [](CPyDevice& o, const std::string& sName) { Run<CCOM>(o, [&](CCOM& c) { return c.SetConfig(sName); }); },
            py::arg("name"), "Activates a stored configuration.")
        .def(
            "send_file",
            [](CPyDevice& o, const std::string& sPath, const unsigned int nCRC32, const py::object& oProgress) {
                Transfer(o, oProgress, [&](CCOM& c) { return c.SendFile(sPath, nCRC32); });
            },
            py::arg("path"), py::kw_only(), py::arg("crc32") = 0, py::arg("progress") = py::none(),
            "Sends a local file in blocks of 32 KiB (crc32 0: computed); progress(phase, done, total).")
        .def(
            "install_config",
            [](CPyDevice& o, const std::string& sName, const std::string& sPath, const py::object& oProgress) {
                Transfer(o, oProgress, [&](CCOM& c) { return c.InstallConfig(sName, sPath); });
            },
            py::arg("name"), py::arg("path"), py::kw_only(), py::arg("progress") = py::none(),
            "Installs a local file as a configuration, unless the unit holds it already.")
        .def_static(
            "file_crc32",
            [](const std::string& sPath) {
                std::ifstream oFile(sPath, std::ios::in | std::ios::binary);
                if (!oFile.is_open()) {
                    throw CPyKedError(kFileNotOpened, CPyKedError::eOperation);
                }
                return CCOM::GetCRC32(oFile);
            },
            py::arg("path"), "The CRC-32 of a file as the unit computes it.");
}

}  // namespace

void BindTestSystem(py::module_& oModule) {
    BindValues<KEDLINK_DEVICE_TESTSYSTEM_IO>(oModule, "TestSystemIO", "The I/O unit of a test system.");
    BindValues<KEDLINK_DEVICE_TESTSYSTEM_PWR>(oModule, "TestSystemPWR", "The power unit of a test system.");
    BindCOM(oModule);
}

}  // namespace kedpy
