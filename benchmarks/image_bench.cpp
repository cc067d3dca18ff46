// Loading and saving a firmware image of 4 MiB (about 11.5 MB of Intel HEX text, 262,144 data
// records across 64 extended-address segments). The file is written once to /tmp before the
// measurement; each iteration loads it into a fresh image.
//
//   build/bin/ked_image_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/KedLinkHexfile.h"

namespace {

constexpr uint32_t kImageBytes = 4u << 20;
// A multiple of 64 KiB, so 4 MiB fills exactly 64 segments; an unaligned start would touch 65.
constexpr uint32_t kImageAddress = 0x08000000;

// A temporary file holding the 4 MiB image in the given form; removed with the object.
class CImageFile {
public:
    // Reports failure through an empty Path(), which the benchmarks test before they measure.
    explicit CImageFile(const CKedLinkHexfile::EType eType) {
        char acTemplate[] = "/tmp/kedlink-image-bench-XXXXXX";
        // Writes the unique name into acTemplate, hence the writable array. The descriptor is not
        // needed, as SaveFile takes the name.
        const int nFd = ::mkstemp(acTemplate);
        if (nFd < 0) {
            return;
        }
        (void)::close(nFd);
        std::vector<unsigned char> anBytes(kImageBytes);
        for (uint32_t i = 0; i < kImageBytes; ++i) {
            // The product wraps at 32 bits and its top byte is kept: i = 1 gives 0x9E, i = 2 gives
            // 0x3C. The content is varied yet the same in each run.
            anBytes[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
        }
        CKedLinkHexfile oImage;
        if (oImage.AddMemoryBlock(kImageAddress, anBytes.data(), kImageBytes) &&
            oImage.SaveFile(acTemplate, eType) == 0) {
            m_sPath = acTemplate;
        } else {
            (void)::unlink(acTemplate);
        }
    }
    ~CImageFile() {
        if (!m_sPath.empty()) {
            (void)::unlink(m_sPath.c_str());
        }
    }
    // A copy would remove the file while the other object still names it.
    CImageFile(const CImageFile&) = delete;
    CImageFile& operator=(const CImageFile&) = delete;
    const std::string& Path() const { return m_sPath; }

private:
    std::string m_sPath;
};

// Detecting the format and destroying the image are inside the timed loop, along with the parsing.
void LoadImage(benchmark::State& oState, const CKedLinkHexfile::EType eType) {
    const CImageFile oFile(eType);
    if (oFile.Path().empty()) {
        oState.SkipWithError("cannot write the image file");
        return;
    }
    for (auto _ : oState) {
        CKedLinkHexfile oImage;
        // The byte total catches a load that reports success but yields an incomplete image.
        if (oImage.LoadFile(oFile.Path().c_str(), CKedLinkHexfile::eTypeAuto) != 0 ||
            oImage.GetTotalBytes() != kImageBytes) {
            oState.SkipWithError("load failed");
            return;
        }
        benchmark::DoNotOptimize(oImage.GetMemoryBlocks().data());
    }
    // Counts image bytes, not characters of text, so the rates of both formats can be compared.
    oState.SetBytesProcessed(static_cast<int64_t>(oState.iterations()) * kImageBytes);
}

void BM_LoadIntelHex4MiB(benchmark::State& oState) { LoadImage(oState, CKedLinkHexfile::eTypeIntel); }
BENCHMARK(BM_LoadIntelHex4MiB)->Unit(benchmark::kMillisecond);

void BM_LoadSRecords4MiB(benchmark::State& oState) { LoadImage(oState, CKedLinkHexfile::eTypeMotorola); }
BENCHMARK(BM_LoadSRecords4MiB)->Unit(benchmark::kMillisecond);

// The image is loaded once outside the timing; each iteration then overwrites the same temporary
// file.
void BM_SaveIntelHex4MiB(benchmark::State& oState) {
    const CImageFile oFile(CKedLinkHexfile::eTypeIntel);
    CKedLinkHexfile oImage;
    if (oFile.Path().empty() || oImage.LoadFile(oFile.Path().c_str(), CKedLinkHexfile::eTypeAuto) != 0) {
        oState.SkipWithError("cannot prepare the image");
        return;
    }
    for (auto _ : oState) {
        if (oImage.SaveFile(oFile.Path().c_str(), CKedLinkHexfile::eTypeIntel) != 0) {
            oState.SkipWithError("save failed");
            return;
        }
    }
    oState.SetBytesProcessed(static_cast<int64_t>(oState.iterations()) * kImageBytes);
}
BENCHMARK(BM_SaveIntelHex4MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
