// kedlink._kedlink.Renesas and AWire: the ports that program a target's flash. Their flash() runs in
// kedlink/devices.py, step by step over these commands, so that Ctrl-C lands between two steps.
#include <pybind11/stl.h>

#include <vector>

#include "client/KedLinkClientAWire.h"
#include "client/KedLinkClientRenesas.h"
#include "python/src/PyBind.h"
#include "python/src/PySignals.h"

namespace kedpy {

namespace {

using CRenesas = CKedLinkClientRenesas;
using CAWire = CKedLinkClientAWire;

// The largest length an unsigned short can carry. It bounds the buffers of verify and write_block,
// whose sizes are cast to that type: without it, 0x10001 bytes would be announced as 1.
constexpr std::size_t kMax16 = 0xFFFF;

// The methods take the general CPyDevice and name the client type in each Run call, so the class
// bound here and the CRenesas given to Run have to belong to the same device family.
void BindRenesas(py::module_& oModule) {
    BindFamily<KEDLINK_DEVICE_RENESAS>(oModule, "Renesas", "A Renesas flash programming port.")
        .def(
            "init", [](CPyDevice& o) { Run<CRenesas>(o, [](CRenesas& c) { return c.Init(); }); },
            "Initialises the target's boot interface.")
        .def(
            "check_id",
            [](CPyDevice& o, const py::buffer& oId) {
                // kIDBytes bounds the length before it is cast to unsigned char. The default
                // argument is an empty bytes object, so calling without an ID passes length 0 to
                // CheckID.
                const std::string s = BytesOf(oId, CRenesas::kIDBytes, "the ID's length");
                Run<CRenesas>(o, [&](CRenesas& c) {
                    return c.CheckID(reinterpret_cast<const unsigned char*>(s.data()),
                                     static_cast<unsigned char>(s.size()));
                });
            },
            py::arg("id") = py::bytes(), "Sends the ID code (up to 7 bytes; the rest as an erased part's, 0xFF).")
        .def(
            "set_bitrate_index",
            [](CPyDevice& o, const unsigned char nIndex) {
                // pybind11 converts the argument to unsigned char before this body runs and
                // refuses what does not fit, so an index of 256 ends in a TypeError and is not cut
                // to 0.
                Run<CRenesas>(o, [&](CRenesas& c) { return c.SetBaudrate(nIndex); });
            },
            py::arg("index"), "Sets the link's bit rate by its index.")
        .def(
            "read_page",
            [](CPyDevice& o, const unsigned short nPage, const unsigned short nSize) {
                // The string serves as the receive buffer and has to be allocated at full size
                // first, since the client writes through a raw pointer and is told nSize as the
                // room available.
                std::string s(nSize, '\0');
                unsigned short nCount = 0;
                Run<CRenesas>(o, [&](CRenesas& c) {
                    return c.ReadPage(nPage, reinterpret_cast<unsigned char*>(s.data()), nSize, nCount);
                });
                // Cuts the buffer down to the count the client reported, so that the zeros it was
                // filled with do not pass for flash contents. With size 256 and a count of 128,
                // Python gets 128 bytes.
                s.resize(nCount);
                return py::bytes(s);
            },
            py::arg("page"), py::arg("size") = CRenesas::kPageBytes, "The bytes of page number page (up to size).")
        .def(
            "erase_all", [](CPyDevice& o) { Run<CRenesas>(o, [](CRenesas& c) { return c.EraseAll(); }); },
            "Erases the whole flash.")
        .def(
            "write_page",
            [](CPyDevice& o, const unsigned short nPage, const py::buffer& oData) {
                // The limit is one page, so longer data is not spread over several pages: the
                // caller has to split it and number the pages.
                const std::string s = BytesOf(oData, CRenesas::kPageBytes, "the page's length");
                Run<CRenesas>(o, [&](CRenesas& c) {
                    return c.WritePage(nPage, reinterpret_cast<const unsigned char*>(s.data()),
                                       static_cast<unsigned short>(s.size()));
                });
            },
            py::arg("page"), py::arg("data"), "Writes page number page (up to 256 bytes, zeros after them).")
        .def(
            "version",
            [](CPyDevice& o) {
                // 255 is the largest size the unsigned char length parameter can express. The zero
                // fill matters as well, because the end of the text is found by the first zero
                // byte.
                std::string s(255, '\0');
                Run<CRenesas>(o, [&](CRenesas& c) {
                    return c.GetVersion(reinterpret_cast<unsigned char*>(s.data()), static_cast<unsigned char>(255));
                });
                // Going through c_str() ends the result at the first zero: a four-character
                // version leaves 251 zeros behind it, and they are dropped. A reply that fills all
                // 255 bytes still ends, at the string's own terminator.
                return py::bytes(s.c_str());
            },
            "The boot firmware's version text.")
        .def(
            "complete", [](CPyDevice& o) { Run<CRenesas>(o, [](CRenesas& c) { return c.Complete(); }); },
            "Ends the programming.")
        .def(
            "verify_check",
            [](CPyDevice& o, const unsigned short nStart, const unsigned short nEnd) {
                unsigned short nValue = 0;
                // The check value comes back through the reference and the command's own result
                // stays with Run, so a check value of 0 is an ordinary answer and not a sign of
                // failure.
                Run<CRenesas>(o, [&](CRenesas& c) { return c.VerifyCheck(nStart, nEnd, nValue); });
                return nValue;
            },
            py::arg("start"), py::arg("end"), "The target's 16-bit check value of the address range.")
        .def(
            "block_erase",
            [](CPyDevice& o, const unsigned short nBlock) {
                Run<CRenesas>(o, [&](CRenesas& c) { return c.BlockErase(nBlock); });
            },
            py::arg("block"), "Erases one block.");
}

// As in BindRenesas, the bound family and the client type named in the calls must match. Commands
// whose kResultNone has a meaning of its own call With directly to see the code; the others go
// through Run.
void BindAWire(py::module_& oModule) {
    BindFamily<KEDLINK_DEVICE_AWIRE>(oModule, "AWire", "An aWire programming port.")
        .def(
            "set_config",
            [](CPyDevice& o, const unsigned int n1, const unsigned int n2, const unsigned int nPage,
               const unsigned int n4, const std::string& sName) {
                Run<CAWire>(o, [&](CAWire& c) { return c.SetConfig(n1, n2, nPage, n4, sName); });
            },
            py::arg("value1"), py::arg("value2"), py::arg("page_size"), py::arg("value4"), py::arg("name"),
            "Sets the target configuration (the third value is the page size).")
        .def(
            "get_config",
            [](CPyDevice& o) {
                unsigned int n1 = 0;
                unsigned int n2 = 0;
                unsigned int nPage = 0;
                unsigned int n4 = 0;
                std::string sName;
                // The locals are filled while the GIL is released, and the tuple is built only
                // afterwards, because creating Python objects needs the GIL.
                Run<CAWire>(o, [&](CAWire& c) { return c.GetConfig(n1, n2, nPage, n4, sName); });
                // The name is returned as bytes, so it needs no decoding and cannot fail on
                // characters that are not valid UTF-8.
                return py::make_tuple(n1, n2, nPage, n4, py::bytes(sName));
            },
            "(value1, value2, page_size, value4, name) of the target; see AWire.config().")
        .def(
            "erase",
            [](CPyDevice& o, const unsigned short nBlock) {
                Run<CAWire>(o, [&](CAWire& c) { return c.Erase(nBlock); });
            },
            py::arg("block"), "Erases one flash block.")
        .def(
            "erase_user_page", [](CPyDevice& o) { Run<CAWire>(o, [](CAWire& c) { return c.EraseUserPage(); }); },
            "Erases the user page.")
        .def(
            "read",
            [](CPyDevice& o, const unsigned int nOffset, const unsigned short nLength) {
                std::string s(nLength, '\0');
                unsigned short nCount = 0;
                Run<CAWire>(o, [&](CAWire& c) {
                    return c.Read(nOffset, nLength, reinterpret_cast<unsigned char*>(s.data()), nCount);
                });
                // The client may deliver less than was asked for. The result has the length of
                // what arrived, so a caller has to look at it before advancing its offset.
                s.resize(nCount);
                return py::bytes(s);
            },
            py::arg("offset"), py::arg("length"), "Up to length bytes read at offset.")
        .def(
            "verify",
            [](CPyDevice& o, const unsigned int nOffset, const py::buffer& oExpected) {
                const std::string s = BytesOf(oExpected, kMax16, "the data's length");
                const int nCode = Unlocked([&] {
                    return o.With<CAWire>([&](CAWire& c) {
                        return c.Verify(nOffset, static_cast<unsigned short>(s.size()),
                                        reinterpret_cast<const unsigned char*>(s.data()));
                    });
                });
                // This code is the answer "not equal" and has to be sorted out before PyCheck,
                // which deals with the remaining codes as errors. Python thus gets False for a
                // mismatch and an exception for a failed command.
                if (nCode == CAWire::kResultNone) {
                    return false;
                }
                PyCheck(nCode);
                return true;
            },
            py::arg("offset"), py::arg("expected"), "True when the target's bytes at offset are the expected ones.")
        .def(
            "write_block",
            [](CPyDevice& o, const unsigned int nOffset, const py::buffer& oData, const bool bUserPage) {
                const std::string s = BytesOf(oData, kMax16, "the data's length");
                short nMsgID = 0;
                // Points into s, which therefore has to outlive the Run call below. The size was
                // bounded by kMax16, so the cast on the next line loses nothing.
                const auto* const p = reinterpret_cast<const unsigned char*>(s.data());
                const auto n = static_cast<unsigned short>(s.size());
                Run<CAWire>(o, [&](CAWire& c) {
                    // Both commands take the same arguments and fill in the same request id, so
                    // the caller follows either kind of write with write_block_status.
                    return bUserPage ? c.WriteUserPage(nOffset, n, p, nMsgID) : c.WriteBlock(nOffset, n, p, nMsgID);
                });
                return nMsgID;
            },
            py::arg("offset"), py::arg("data"), py::kw_only(), py::arg("user_page") = false,
            "Writes without waiting; the request id for write_block_status.")
        .def(
            "write_block_status",
            [](CPyDevice& o, const short nMsgID) -> py::object {
                CAWire::Progress::EProgress eProgress = CAWire::Progress::eInProgress;
                unsigned short nLength = 0;
                unsigned short nDone = 0;
                const int nCode = Unlocked([&] {
                    return o.With<CAWire>(
                        [&](CAWire& c) { return c.GetWriteBlockStatus(nMsgID, eProgress, nLength, nDone); });
                });
                // An unknown request is an expected outcome when polling, so it becomes None and
                // not an exception. The test has to precede PyCheck, as in verify.
                if (nCode == CAWire::kResultNone) {
                    return py::none();
                }
                PyCheck(nCode);
                // The progress is cast to int because the enum is not registered with pybind11
                // here and could not be converted to a Python object.
                return py::make_tuple(static_cast<int>(eProgress), nLength, nDone);
            },
            py::arg("request"), "(progress, length, done) of a written block, or None when it is not known.")
        .def(
            "start_write_file",
            [](CPyDevice& o, const std::string& sPath) {
                Run<CAWire>(o, [&](CAWire& c) {
                    // A new thread inherits the signal mask of the thread that creates it, so the
                    // object must exist before WriteFile is called. Inside the lambda, its scope
                    // covers just the start of the writer.
                    const CPySignalsBlocked oBlocked;  // the writer's thread starts in here
                    return c.WriteFile(sPath);
                });
            },
            py::arg("path"), "Starts the library's writer: it writes the image file and reads it back.")
        .def(
            "write_file_status",
            [](CPyDevice& o) -> py::object {
                CAWire::FileStep::EFileStep eStep = CAWire::FileStep::eNotStarted;
                unsigned char nPercent = 0;
                const int nCode = Unlocked(
                    [&] { return o.With<CAWire>([&](CAWire& c) { return c.GetWriteFileStatus(eStep, nPercent); }); });
                // None tells a poller that there is no writer, which differs from a writer that
                // failed: that one is reported through the step value.
                if (nCode == CAWire::kResultNone) {
                    return py::none();
                }
                PyCheck(nCode);
                return py::make_tuple(static_cast<int>(eStep), nPercent);
            },
            "(step, percent) of the file writer (step -1 failed, 1 writing, 2 verifying, 3 finished), or None "
            "when there is none.")
        .def_property_readonly(
            "last_write_failure",
            [](CPyDevice& o) {
                // The failure is copied out as a value and handed over as data. There is no
                // PyCheck, so reading this property does not raise for a file write that failed
                // earlier.
                const CAWire::SWriteFileFailure s =
                    Unlocked([&] { return o.With<CAWire>([](CAWire& c) { return c.GetLastWriteFileFailure(); }); });
                return py::make_tuple(s.m_nCode, static_cast<int>(s.m_eStep), s.m_bStalled);
            },
            "(code, step, stalled) of the last file write's failure; code 0 while none failed.")
        .def_property_readonly(
            "page_size",
            [](CPyDevice& o) {
                // Even this short read releases the GIL, since With may have to wait for another
                // command on the same device, and other Python threads should run meanwhile.
                return Unlocked([&] { return o.With<CAWire>([](CAWire& c) { return c.GetPageSize(); }); });
            },
            "The page size the client last read from the target (0 before).");
}

}  // namespace

void BindProgrammers(py::module_& oModule) {
    BindRenesas(oModule);
    BindAWire(oModule);
}

}  // namespace kedpy
