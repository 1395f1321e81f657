// The peak memory of a 512 x 512-tile GeoTIFF picture (131,072 pixels square) of generated
// 256-pixel tiles, measured in a child process of its own, and the time it takes.
#include <benchmark/benchmark.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gdal_frmts.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "output/Mosaic.h"

using vbench::ChildPeakMiB;
using vbench::TempFolder;

namespace {

// Generated tiles for the picture: a few solid PNGs, handed out in turn.
class CSolidSource : public CMosaicSource {
public:
    using CMosaicSource::Read;
    // Draws each picture in a MEM dataset, has the PNG driver encode a copy of it, and keeps the
    // encoded bytes. All encoding is done here, so Read only copies a string.
    explicit CSolidSource(int size) {
        GDALRegister_MEM();
        GDALRegister_PNG();
        for (int i = 0; i < 7; ++i) {
            GDALDatasetH mem =
                GDALCreate(GDALGetDriverByName("MEM"), "", size, size, 3, GDT_Byte, nullptr);
            for (int band = 1; band <= 3; ++band) {
                // The colours depend on both band and picture: picture 6 has 250, 64 and 134 in
                // its three bands (for the last, 210 + 180 = 390, less 256). The first band alone
                // tells all seven apart.
                GDALFillRaster(GDALGetRasterBand(mem, band), (band * 70 + i * 30) % 256, 0);
            }
            const std::string name = "/vsimem/bench-" + std::to_string(i) + ".png";
            // Closing the copy completes the PNG in GDAL's memory file system, so it must come
            // before the buffer is fetched.
            GDALClose(GDALCreateCopy(GDALGetDriverByName("PNG"), name.c_str(), mem, FALSE, nullptr,
                                     nullptr, nullptr));
            GDALClose(mem);
            vsi_l_offset length = 0;
            // FALSE leaves the buffer with the memory file, so the bytes have to be copied into
            // m_tiles before VSIUnlink releases them.
            GByte* data = VSIGetMemFileBuffer(name.c_str(), &length, FALSE);
            m_tiles.emplace_back(reinterpret_cast<const char*>(data), length);
            VSIUnlink(name.c_str());
        }
    }
    int Read(std::int32_t, std::int64_t column, std::int64_t row, std::string& bytes,
             std::string&) override {
        // Column 5 of row 2 gets picture 4 (11 % 7). One step right moves on by 1 and one step
        // down by 3, so direct neighbours always differ.
        bytes = m_tiles[static_cast<std::size_t>(column + 3 * row) % m_tiles.size()];
        return 1;
    }

private:
    std::vector<std::string> m_tiles;
};

void PeakMemory(benchmark::State& state) {
    const std::string folder = TempFolder();
    double peak = 0;
    double seconds = 0;
    for (auto _ : state) {
        peak = ChildPeakMiB(
            {"mosaic_bench", "--child-mosaic", folder, std::to_string(state.range(0))}, seconds);
        if (peak < 0) {
            state.SkipWithError("the child failed");
        }
    }
    std::uintmax_t size = 0;
    std::error_code ec;
    // The child leaves its picture in the folder, so its size has to be read before the folder is
    // deleted.
    size = std::filesystem::file_size(folder + "peak.tif", ec);
    std::filesystem::remove_all(folder);
    state.counters["peak_MiB"] = peak;
    state.counters["seconds"] = seconds;
    state.counters["file_MiB"] = static_cast<double>(size) / (1 << 20);
    // The picture has side * side tiles, 4,096 for a side of 64. The fallback to 1 avoids a
    // division by zero when no time was reported.
    state.counters["tiles/s"] =
        static_cast<double>(state.range(0) * state.range(0)) / (seconds > 0 ? seconds : 1);
}

// 64 x 64 tiles for a quick look, 512 x 512 for the goal.
BENCHMARK(PeakMemory)
    ->Name("BM_PeakMemoryMosaic")
    ->Arg(64)
    ->Arg(512)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

int RunChild(const std::string& folder, std::int64_t side) {
    CSolidSource source(256);
    std::string error;
    // Both ends of the range are inclusive, hence side - 1. Zoom 10 has 1,024 tiles per axis,
    // enough for the largest side of 512.
    const MapTileRange range{10, 0, 0, side - 1, side - 1};
    MosaicResult result;
    if (!MakeMosaic(source, range, folder + "peak.tif", error, &result)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // A picture that was made but lacks tiles also counts as a failure, so its lower memory use is
    // not reported as a result.
    return result.m_nPlaced == static_cast<std::uint64_t>(side * side) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child-mosaic") == 0) {
        return RunChild(argv[2], std::stoll(argv[3]));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
