// The metatile cutter fed any body: the first two bytes choose the shape (1 to 4 tiles of 1 to
// 32 pixels, a buffer of 0 to 7) and the third which tiles are wanted; the rest is the answer.
// A cut either fails with a message or gives every wanted tile in the answer's format.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image/Metatile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    vimage::MetatileShape shape;
    shape.m_nTiles = 1 + (data[0] & 3);
    shape.m_nBuffer = (data[0] >> 2) & 7;
    shape.m_nTileSize = 1 + (data[1] & 31);
    const std::uint64_t wanted = data[2] == 0xff ? ~std::uint64_t{0} : data[2];
    const std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);
    static vimage::CMetatileCutter cutter;  // kept, as a worker keeps it: reuse is fuzzed too
    std::string error;
    if (!cutter.Cut(body, shape, wanted, error)) {
        if (error.empty() || !cutter.Tiles().empty()) {
            std::abort();
        }
        return 0;
    }
    const int tiles = shape.m_nTiles * shape.m_nTiles;
    if (cutter.Tiles().size() != static_cast<std::size_t>(tiles) ||
        cutter.Format() != vimage::SniffFormat(body)) {
        std::abort();
    }
    for (int i = 0; i < tiles; ++i) {
        const bool want = ((wanted & vimage::AllTiles(shape.m_nTiles)) >> i) & 1;
        const std::string& tile = cutter.Tiles()[static_cast<std::size_t>(i)];
        if (want != !tile.empty() || (want && vimage::SniffFormat(tile) != cutter.Format())) {
            std::abort();
        }
    }
    return 0;
}
