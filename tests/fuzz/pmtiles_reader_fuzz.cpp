// The PMTiles reader fed any file: opening, reading tiles and walking every entry end with a
// result or an error (the sanitizers and the fuzzer's time limit catch the rest).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "output/PmtilesReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/vesk-pmtiles-fuzz-" + std::to_string(::getpid());
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    CPmtilesReader reader;
    std::string error;
    if (!reader.Open(path, error)) {
        return 0;
    }
    std::string bytes;
    for (std::int32_t z = 0; z < 4; ++z) {
        reader.Read(z, 0, 0, bytes, error, 1 << 20);
    }
    std::size_t visited = 0;
    reader.ForEachEntry([&](const PmtilesEntry&) { return ++visited < 100000; }, error);
    return 0;
}
