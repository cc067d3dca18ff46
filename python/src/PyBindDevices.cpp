// kedlink._kedlink.Device, the commands every gateway answers, and the I2C and SPI ports.
#include <pybind11/stl.h>

#include <memory>
#include <vector>

#include "client/KedLinkClientI2C.h"
#include "client/KedLinkClientSPI.h"
#include "python/src/PyBind.h"

namespace kedpy {

namespace {

using CI2C = CKedLinkClientI2C;
using CSPI = CKedLinkClientSPI;

// Largest count an unsigned short holds. Sizes are checked against it before they are narrowed;
// 65536 would otherwise become 0.
constexpr std::size_t kMax16 = 0xFFFF;

// Registers the base class with the commands that go through CKedLinkClient. The family classes
// inherit these methods in Python, so they are bound only once.
void BindCommon(py::module_& oModule) {
    py::class_<CPyDevice>(oModule, "Device",
                          "A port of any family, for the commands every gateway answers; every family class is one.")
        .def(
            py::init([](const std::string& sAddress, const int nType, const unsigned int nPort, const double dTimeout) {
                // Only C++ values are captured, so the port can be constructed while other Python
                // threads run.
                return Unlocked([&] {
                    return std::make_unique<CPyDevice>(static_cast<EKedLinkDevice>(nType), sAddress, nPort,
                                                       TimeoutMs(dTimeout));
                });
            }),
            py::arg("address"), py::kw_only(), py::arg("device_type"), py::arg("port") = 0, py::arg("timeout") = 5.0)
        .def("close", &CPyDevice::Close, py::call_guard<py::gil_scoped_release>(), "Closes the port (idempotent).")
        .def_property_readonly("closed", &CPyDevice::IsClosed, py::call_guard<py::gil_scoped_release>(),
                               "Whether the port is closed.")
        .def_property_readonly("address", &CPyDevice::GetAddress, "The gateway's address.")
        .def_property_readonly("port", &CPyDevice::GetPort, "The family's port number on the gateway.")
        .def_property_readonly(
            "device_type", [](const CPyDevice& o) { return static_cast<int>(o.GetType()); },
            "The family's device type.")
        .def("__repr__",
             [](const py::object& oSelf) {
                 // Self comes in as a Python object because the class name is read from it: an I2C
                 // port shows as I2C, not as Device.
                 auto& o = oSelf.cast<CPyDevice&>();
                 // Queried separately, as the GIL is released for this call but needed for the
                 // attribute lookup in the next statement.
                 const bool bClosed = Unlocked([&] { return o.IsClosed(); });
                 return "<" + py::type::of(oSelf).attr("__name__").cast<std::string>() + " " + o.GetAddress() +
                        " port " + std::to_string(o.GetPort()) + (bClosed ? " (closed)>" : ">");
             })
        .def(
            "__enter__", [](py::object oSelf) { return oSelf; }, "The device itself.")
        .def(
            "__exit__", [](CPyDevice& o, const py::args&) { Unlocked([&] { o.Close(); }); }, "Closes the port.")
        .def(
            "restart", [](CPyDevice& o) { Run<CKedLinkClient>(o, [](auto& c) { return c.Restart(); }); },
            "Asks the gateway to restart.")
        .def(
            "info",
            [](CPyDevice& o) {
                // Zeroed first, so bytes that Info does not fill read as 0; the result has the
                // full size of m_anInfo in any case.
                SKedLinkDeviceInfo sInfo{};
                // A nonzero code throws out of Run, so the lines after it see only successful
                // commands. The GIL is held again by then, and Python objects may be built.
                Run<CKedLinkClient>(o, [&](auto& c) { return c.Info(&sInfo); });
                return py::bytes(reinterpret_cast<const char*>(sInfo.m_anInfo), sizeof(sInfo.m_anInfo));
            },
            "The gateway's 20 bytes of device information.")
        .def(
            "status",
            [](CPyDevice& o) {
                std::string sStatus;
                Run<CKedLinkClient>(o, [&](auto& c) { return c.Status(sStatus); });
                // Handed over as bytes, not str, so no decoding can fail on what the gateway sent.
                return py::bytes(sStatus);
            },
            "The gateway's status text as it sends it.")
        .def(
            "read_digital",
            [](CPyDevice& o) {
                unsigned int nFirst = 0;
                unsigned int nSecond = 0;
                bool bReceived = false;
                // Success alone does not prove that both values arrived; bReceived reports that
                // separately.
                Run<CKedLinkClient>(o, [&](auto& c) { return c.BaseReadDigital(nFirst, nSecond, bReceived); });
                // Without this test the zeros set above would pass for real inputs. The type goes
                // into bits 8-15: type 1 gives 0x000C0100, whose text is found under 0x000C0000
                // once the device bits are cleared.
                if (!bReceived) {
                    // A confirmation too short for both values: reported as one without fields.
                    throw CPyKedError(KEDLINK_ERR_CONFIRMATION_INVALID | (static_cast<int>(o.GetType()) << 8),
                                      CPyKedError::eOperation);
                }
                return py::make_tuple(nFirst, nSecond);
            },
            "The gateway's two 32-bit digital values.")
        .def(
            "write_digital",
            [](CPyDevice& o, const unsigned int nBits) {
                Run<CKedLinkClient>(o, [&](auto& c) { return c.BaseWriteDigital(nBits); });
            },
            py::arg("bits"), "Sets the gateway's digital outputs.")
        .def(
            "read_analog",
            [](CPyDevice& o, const unsigned short nCapacity) {
                unsigned int nValue = 0;
                // Allocated at full capacity before the call, because the client writes through
                // the raw pointer. nCapacity is an unsigned short, so pybind11 itself turns away
                // numbers beyond 65535.
                std::vector<unsigned int> anValues(nCapacity);
                // Goes in as the room available and comes back as the number of values.
                unsigned short nCount = nCapacity;
                Run<CKedLinkClient>(o, [&](auto& c) { return c.ReadAnalog(nValue, anValues.data(), nCount); });
                // Takes the smaller number: with capacity 256 and a count of 300, 256 values stay.
                // Resizing to 300 would append zeros that nobody sent.
                anValues.resize(nCount < nCapacity ? nCount : nCapacity);
                return py::make_tuple(nValue, anValues);
            },
            py::arg("capacity") = 256, "(value, [values]): the single value and up to capacity channel values.")
        .def(
            "write_analog",
            [](CPyDevice& o, const std::vector<unsigned int>& anValues) {
                // Must precede the cast below, which would silently drop the upper bits of a
                // longer list's size.
                CheckAtMost(anValues.size(), kMax16, "the number of values");
                Run<CKedLinkClient>(o, [&](auto& c) {
                    return c.WriteAnalog(anValues.data(), static_cast<unsigned short>(anValues.size()));
                });
            },
            py::arg("values"), "Sets the gateway's analog outputs, first value first.");
}

// The lambdas take the base CPyDevice&, which a CPyFamily object converts to; the template
// argument of Run selects the I2C client for the command.
void BindI2C(py::module_& oModule) {
    BindFamily<KEDLINK_DEVICE_I2C>(oModule, "I2C", "An I2C port.")
        .def(
            "set_bitrate",
            [](CPyDevice& o, const unsigned int nHz) { Run<CI2C>(o, [&](CI2C& c) { return c.SetBaudrate(nHz); }); },
            py::arg("hz"), "Sets the bus clock in Hz (100 and 400 are taken as kHz).")
        .def(
            "get_bitrate",
            [](CPyDevice& o) {
                unsigned int nHz = 0;
                // The value is written through a reference while the GIL is released, which is
                // fine for a C++ local; it becomes a Python int on return.
                Run<CI2C>(o, [&](CI2C& c) { return c.GetBaudrate(nHz); });
                return nHz;
            },
            "The bus clock in Hz as the gateway reports it.")
        .def(
            "read",
            [](CPyDevice& o, const unsigned short nSlave, const unsigned short nCount) {
                // Serves as the receive buffer: the client writes straight into its nCount bytes.
                std::string s(nCount, '\0');
                unsigned short nRead = 0;
                Run<CI2C>(o, [&](CI2C& c) { return c.Read(nSlave, s.data(), nCount, nRead); });
                // Drops the unused tail: if 16 bytes were asked for and 4 read, Python gets 4 and
                // not 12 extra zeros.
                s.resize(nRead);
                return py::bytes(s);
            },
            py::arg("slave"), py::arg("count"), "Up to count bytes read from the slave.")
        .def(
            "write",
            [](CPyDevice& o, const unsigned short nSlave, const py::buffer& oData) {
                // The copy keeps the data stable while the GIL is released, and its limit makes
                // the cast to unsigned short lossless.
                const std::string s = BytesOf(oData, kMax16, "the data's length");
                unsigned short nWritten = 0;
                Run<CI2C>(o, [&](CI2C& c) {
                    return c.Write(nSlave, s.data(), static_cast<unsigned short>(s.size()), nWritten);
                });
                // The client's count rather than the length passed in, so the caller can compare
                // the two.
                return nWritten;
            },
            py::arg("slave"), py::arg("data"),
            "Writes data to the slave; the number of bytes the gateway reports written.")
        .def(
            "reset", [](CPyDevice& o) { Run<CI2C>(o, [](CI2C& c) { return c.Reset(); }); }, "Resets the I2C bus.")
        .def(
            "raw_start", [](CPyDevice& o) { Run<CI2C>(o, [](CI2C& c) { return c.RAWStart(); }); },
            "A start condition on the bus.")
        .def(
            "raw_stop", [](CPyDevice& o) { Run<CI2C>(o, [](CI2C& c) { return c.RAWStop(); }); },
            "A stop condition on the bus.")
        .def(
            "raw_send",
            [](CPyDevice& o, const unsigned char nFirst, const unsigned char nSecond) {
                // Both bytes are unsigned char parameters, so pybind11 rejects values outside 0 to
                // 255 before the command runs.
                Run<CI2C>(o, [&](CI2C& c) { return c.RAWSend(nFirst, nSecond); });
            },
            py::arg("first"), py::arg("second"), "Sends two bytes as the gateway's raw send defines them.")
        .def(
            "raw_get",
            [](CPyDevice& o, const unsigned char nRequest) {
                unsigned char nValue = 0;
                Run<CI2C>(o, [&](CI2C& c) { return c.RAWGet(nRequest, nValue); });
                return nValue;
            },
            py::arg("request"), "The byte the gateway's raw get returns.")
        .def(
            "sequence",
            [](CPyDevice& o, const py::buffer& oSequence, const unsigned short nCapacity) {
                const std::string sSequence = BytesOf(oSequence, kMax16, "the sequence's length");
                // Room for what the sequence reads back, separate from the sequence itself;
                // nCapacity tells the client where it ends.
                std::string sResult(nCapacity, '\0');
                unsigned short nRead = 0;
                unsigned short nStatus = 0;
                Run<CI2C>(o, [&](CI2C& c) {
                    return c.WriteSequence(sSequence.data(), static_cast<unsigned short>(sSequence.size()),
                                           sResult.data(), nCapacity, nRead, nStatus);
                });
                // Shortened to the bytes read before the copy into Python's bytes.
                sResult.resize(nRead);
                // The status is returned, not raised: only the code WriteSequence returns leads to
                // an exception, so callers have to look at the status themselves.
                return py::make_tuple(py::bytes(sResult), nStatus);
            },
            py::arg("sequence"), py::arg("capacity") = 256,
            "Runs a command sequence (the gateway's bytes): (bytes read, status).")
        .def(
            "_eeprom_read",
            [](CPyDevice& o, const unsigned short nChip, const unsigned int nOffset, const unsigned short nType,
               const unsigned short nCount) {
                // Sized for this single request; nRead then cuts it to what arrived, as in read.
                std::string s(nCount, '\0');
                unsigned short nRead = 0;
                Run<CI2C>(o, [&](CI2C& c) { return c.ReadEEProm(nChip, nOffset, nType, s.data(), nCount, nRead); });
                s.resize(nRead);
                return py::bytes(s);
            },
            py::arg("chip"), py::arg("offset"), py::arg("type"), py::arg("count"),
            "One EEPROM read request (eeprom_read splits longer reads).")
        .def(
            "_eeprom_write",
            [](CPyDevice& o, const unsigned short nChip, const unsigned int nOffset, const unsigned short nType,
               const py::buffer& oData, const unsigned short nPolls) {
                const std::string s = BytesOf(oData, kMax16, "the data's length");
                // Narrowed once for both calls below; BytesOf has already refused anything longer
                // than 65535 bytes.
                const auto nLength = static_cast<unsigned short>(s.size());
                Run<CI2C>(o, [&](CI2C& c) {
                    // The poll count selects the command: 0 sends the plain write, and any other
                    // value goes along with the acknowledge-polling one.
                    return nPolls == 0 ? c.WriteEEProm(nChip, nOffset, nType, s.data(), nLength)
                                       : c.WriteEEPromPollAck(nChip, nOffset, nType, s.data(), nLength, nPolls);
                });
            },
            py::arg("chip"), py::arg("offset"), py::arg("type"), py::arg("data"), py::arg("polls"),
            "One EEPROM write request, with polls acknowledge polls (0: none).");
}

// Same pattern as the I2C port, but the transfer and sequence commands here yield no received
// count, so their results keep the requested length.
void BindSPI(py::module_& oModule) {
    BindFamily<KEDLINK_DEVICE_SPI>(oModule, "SPI", "An SPI port.")
        .def(
            "set_globals",
            [](CPyDevice& o, const unsigned int nHz, const unsigned char nLevel, const unsigned char nAux,
               const unsigned char nMode) {
                Run<CSPI>(o, [&](CSPI& c) { return c.SetGlobals(nHz, nLevel, nAux, nMode); });
            },
            py::arg("bitrate"), py::arg("signal_level"), py::arg("aux_voltage"), py::arg("clock_mode"),
            "Sets clock (Hz), signal level, auxiliary voltage and clock mode.")
        .def(
            "get_globals",
            [](CPyDevice& o) {
                unsigned int nHz = 0;
                unsigned char nLevel = 0;
                unsigned char nAux = 0;
                unsigned char nMode = 0;
                // The four values come back in the order set_globals takes them, so the tuple can
                // be passed on to it as it is.
                Run<CSPI>(o, [&](CSPI& c) { return c.GetGlobals(nHz, nLevel, nAux, nMode); });
                return py::make_tuple(nHz, nLevel, nAux, nMode);
            },
            "(bitrate, signal_level, aux_voltage, clock_mode) as the gateway reports them.")
        .def(
            "transfer",
            [](CPyDevice& o, const py::buffer& oData, const std::optional<unsigned short>& onReceive) {
                const std::string sSend = BytesOf(oData, kMax16, "the data's length");
                // None means as many bytes as were sent: 3 bytes out, 3 back. An explicit 0 is
                // kept as 0, and 8 with 3 bytes sent asks for 8.
                const unsigned short nReceive = onReceive.value_or(static_cast<unsigned short>(sSend.size()));
                // Filled with zeros and never shortened, because DataReq passes back only a code
                // and no length.
                std::string sReceived(nReceive, '\0');
                Run<CSPI>(o, [&](CSPI& c) {
                    return c.DataReq(sSend.data(), static_cast<unsigned short>(sSend.size()), sReceived.data(),
                                     nReceive);
                });
                return py::bytes(sReceived);
            },
            py::arg("data"), py::arg("receive") = py::none(),
            "Full duplex: sends data (padded with zeros to receive bytes) and returns receive bytes.")
        .def(
            "sequence",
            [](CPyDevice& o, const py::buffer& oSequence, const unsigned short nCapacity) {
                const std::string sSequence = BytesOf(oSequence, kMax16, "the sequence's length");
                // The caller has to know the result's length, as bytes the client leaves unwritten
                // stay zero and look like data.
                std::string sResult(nCapacity, '\0');
                Run<CSPI>(o, [&](CSPI& c) {
                    return c.SequenceReq(sSequence.data(), static_cast<unsigned short>(sSequence.size()),
                                         sResult.data(), nCapacity);
                });
                return py::bytes(sResult);
            },
            py::arg("sequence"), py::arg("capacity"),
            "Runs a sequence and waits: capacity result bytes, zero where the gateway sent fewer.")
        .def(
            "sequence_request",
            [](CPyDevice& o, const py::buffer& oSequence) {
                const std::string sSequence = BytesOf(oSequence, kMax16, "the sequence's length");
                // A signed short, the same type sequence_fetch takes; the caller passes it back
                // unchanged.
                short nMsgID = 0;
                Run<CSPI>(o, [&](CSPI& c) {
                    // This overload takes an id pointer instead of a result buffer. The device's
                    // lock is held only for this call, so other commands may run before the fetch.
                    // Requests left unfetched count towards the limit behind
                    // KEDLINK_ERR_TOO_MANY_PENDING.
                    return c.SequenceReq(sSequence.data(), static_cast<unsigned short>(sSequence.size()), &nMsgID);
                });
                return nMsgID;
            },
            py::arg("sequence"), "Sends a sequence without waiting; the request id for sequence_fetch.")
        .def(
            "sequence_fetch",
            [](CPyDevice& o, const short nMsgID, const unsigned short nCapacity) {
                std::string sResult(nCapacity, '\0');
                // nMsgID picks the request whose confirmation is wanted, so it has to come from
                // sequence_request on the same device.
                Run<CSPI>(o, [&](CSPI& c) { return c.SequenceGetCnf(nMsgID, sResult.data(), nCapacity); });
                return py::bytes(sResult);
            },
            py::arg("request"), py::arg("capacity"),
            "The result of a sequence sent with sequence_request (capacity bytes).");
}

}  // namespace

void BindDevices(py::module_& oModule) {
    // Has to run first: pybind11 requires a base class to be registered before a class derived
    // from it, and the I2C and SPI classes name CPyDevice as their base.
    BindCommon(oModule);
    BindI2C(oModule);
    BindSPI(oModule);
}

}  // namespace kedpy
