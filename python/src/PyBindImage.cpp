// kedlink._kedlink.Image: a firmware image (Intel HEX, S-record, binary) as blocks of bytes.
// Loading and saving read and write whole files: they run with the GIL released.
#include <pybind11/stl.h>

#include <memory>

#include "image/KedLinkHexfile.h"
#include "python/src/PyBind.h"

namespace kedpy {

namespace {

using CImage = CKedLinkHexfile;

// The range is tested before the cast because static_cast would turn any int into an EType,
// including values that name no format. Both ends are valid: 0 and 3 pass, while -1 and 4 raise
// ValueError with the rejected number in the text.
CImage::EType ToType(const int nFormat) {
    if (nFormat < CImage::eTypeAuto || nFormat > CImage::eTypeBinary) {
        throw py::value_error("format " + std::to_string(nFormat) +
                              " is none of 0 auto, 1 Intel, 2 S-record, 3 binary");
    }
    return static_cast<CImage::EType>(nFormat);
}

const char* WarningName(const CImage::EWarning eWarning) {
    switch (eWarning) {
        case CImage::eWarningNoEndRecord: return "no-end-record";
        case CImage::eWarningTextAsBinary: return "text-as-binary";
        case CImage::eWarningCheckByte: return "check-byte";
        case CImage::eWarningNonHexDigit: return "non-hex-digit";
    }
    // Reached only by a value outside the cases above. With no default label, a compiler can still
    // warn when an enumerator is added and not handled here.
    return "unknown";
}

// Raises for any result but eResultOk. It must follow directly on the call it checks, with the
// same image, because the text is read from the image and not derived from the code.
void Check(const CImage& oImage, const unsigned int nResult) {
    if (nResult != CImage::eResultOk) {
        throw CPyKedError(static_cast<int>(nResult), CPyKedError::eImage, oImage.GetErrorMessage());
    }
}

}  // namespace

void BindImage(py::module_& oModule) {
    py::class_<CImage>(oModule, "Image", "A memory image as blocks of consecutive bytes.")
        .def(py::init<>())
        .def(
            "load",
            [](CImage& o, const std::string& sPath, const int nFormat) {
                const CImage::EType eType = ToType(nFormat);
                // The path is a C++ string and the format is already converted, so nothing in the
                // unlocked part touches a Python object. Check runs after Unlocked has returned,
                // when the GIL is held again.
                Check(o, Unlocked([&] { return o.LoadFile(sPath.c_str(), eType); }));
            },
            py::arg("path"), py::arg("format") = 0, "Loads a file (format 0 auto, 1 Intel HEX, 2 S-record, 3 binary).")
        .def(
            "save",
            [](CImage& o, const std::string& sPath, const int nFormat) {
                const CImage::EType eType = ToType(nFormat);
                Check(o, Unlocked([&] { return o.SaveFile(sPath.c_str(), eType); }));
            },
            py::arg("path"), py::arg("format"), "Saves the image (format 1 Intel HEX, 2 S-record, 3 binary).")
        .def(
            "blocks",
            [](const CImage& o) {
                py::list oBlocks;
                for (const auto& poBlock : o.GetMemoryBlocks()) {
                    // py::bytes copies the block's data, so the returned list stays valid after
                    // the image is cleared or loaded again.
                    oBlocks.append(py::make_tuple(
                        poBlock->m_nAddress,
                        py::bytes(reinterpret_cast<const char*>(poBlock->m_pData.get()), poBlock->m_nSize)));
                }
                return oBlocks;
            },
            "[(address, bytes)] of the image's blocks.")
        .def(
            "add_block",
            [](CImage& o, const uint32_t nAddress, const py::buffer& oData) {
                // The limit is the largest uint32_t, so that the cast of the size below keeps its
                // value.
                const std::string s = BytesOf(oData, 0xFFFFFFFFu, "the block's length");
                if (!o.AddMemoryBlock(nAddress, reinterpret_cast<const unsigned char*>(s.data()),
                                      static_cast<uint32_t>(s.size()))) {
                    // A refused block is reported as a bad argument, not as an image error: 16
                    // bytes at 0xFFFFFFF8 would need addresses up to 0x100000007, which 32 bits
                    // cannot hold.
                    throw py::value_error("the block reaches beyond address 0xffffffff");
                }
            },
            py::arg("address"), py::arg("data"), "Appends a block of bytes at address.")
        .def("clear", &CImage::ClearMemoryBlocks, "Removes every block.")
        .def_property_readonly("total_bytes", &CImage::GetTotalBytes, "The bytes of all blocks.")
        .def_property_readonly(
            "format", [](const CImage& o) { return static_cast<int>(o.GetType()); },
            "The type of the file last loaded (0 before any).")
        .def_property_readonly(
            "warnings",
            [](const CImage& o) {
                py::list oWarnings;
                for (const CImage::SLoadWarning& s : o.GetLoadWarnings()) {
                    oWarnings.append(py::make_tuple(WarningName(s.m_eWarning), s.m_sLine));
                }
                return oWarnings;
            },
            "[(warning, line)] of what the last load let pass: 'no-end-record' (an Intel HEX file without it), "
            "'text-as-binary', 'check-byte' (an S-record's), 'non-hex-digit'; the line that showed it.")
        .def_property_readonly("filename", &CImage::GetFilename, "The file last loaded or saved.");
}

}  // namespace kedpy
