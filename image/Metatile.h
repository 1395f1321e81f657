#pragma once
// Cutting one GetMap answer for an N x N block of tiles (a metatile) into its tiles, each
// encoded again in the answer's own format. The picture is read band by band: one row of
// tiles (T rows of the full width) is decoded, its tiles are encoded, then the next, so a
// cutter holds a band, not the whole picture (an interlaced PNG and a WebP are the
// exceptions: their decoders give the whole picture at once).
//
// PNG tiles keep the answer's pixel layout: palette (with its transparency), gray, gray and
// alpha, RGB or RGBA, at 8 or 16 bits; pixels of 1, 2 or 4 bits are written as 8 (same
// values), and a single transparent colour (tRNS of a gray or RGB picture) becomes an alpha
// channel. Every tile decodes to exactly the answer's pixels. JPEG tiles are encoded at
// `m_nJpegQuality`; WebP tiles losslessly when the answer was lossless (exact, transparent
// pixels keep their colour), else at `m_nWebpQuality`.
//
// A cutter is not thread-safe: use one per thread that cuts (a few, not one per connection:
// at 8 x 8 tiles each holds a band of about 2 MiB, 2.9 MiB at its peak). Its pixel buffers,
// its JPEG coder and the tile bodies are kept from call to call, so the memory it holds does
// not grow with the metatiles it cuts (libpng and libwebp still take their working memory
// per tile).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vimage {

// The largest metatile: 8 x 8 tiles.
inline constexpr int kMaxMetatile = 8;
// The largest tile and buffer in pixels, and so the largest picture side that is decoded
// (8 * 256 + 2 * 512 = 3072 with the usual tile size); a larger one is refused before any
// pixel memory is taken.
inline constexpr int kMaxTileSize = 1024;
inline constexpr int kMaxBuffer = 512;
inline constexpr int kMaxSide = 8 * 256 + 2 * 512;

struct MetatileShape {
    int m_nTiles = 1;       // N: the metatile is N x N tiles, 1..8
    int m_nBuffer = 0;      // B: pixels around the tiles on each side, 0..512
    int m_nTileSize = 256;  // T: pixels of a tile's side, 1..1024
    // The picture's side: N * T + 2 * B.
    int Side() const { return m_nTiles * m_nTileSize + 2 * m_nBuffer; }
};

// Every tile of an N x N metatile.
inline constexpr std::uint64_t AllTiles(int tiles) {
    return tiles >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (tiles * tiles)) - 1;
}

// Bit of the tile in row `row` (from the north) and column `column` (from the west).
inline constexpr std::uint64_t TileBit(int tiles, int row, int column) {
    return std::uint64_t{1} << (row * tiles + column);
}

// PNG compression. Measured on 256-pixel map tiles (bench/image_bench.cpp has the figures):
// unfiltered rows compress as well as libpng's adaptive filter choice or better on map
// pictures (flat colours, antialiased lines, labels, hill shading; only a palette picture
// came out 5 % larger) at a third to a half of the CPU, and zlib level 4 unfiltered is about
// the size of libpng's defaults (level 6, adaptive) at 1.7 to 3.6 times less CPU.
enum class PngFilter { None, Sub, Up, Paeth, Adaptive };

struct EncodeOptions {
    int m_nJpegQuality = 90;  // 1..100
    int m_nWebpQuality = 90;  // 0..100, lossy WebP answers only
    int m_nPngLevel = 4;      // zlib level 0..9
    PngFilter m_ePngFilter = PngFilter::None;
    int m_nPngStrategy = -1;  // zlib strategy (Z_RLE is 3); -1: libpng's choice
    // libwebp's effort 0..6: 1 makes lossless tiles a third (flat maps: a sixth) the size of
    // 0's at twice the CPU; 4 gains little more.
    int m_nWebpMethod = 1;
};

class CMetatileCutter {
public:
    explicit CMetatileCutter(const EncodeOptions& options = {});
    ~CMetatileCutter();
    CMetatileCutter(const CMetatileCutter&) = delete;
    CMetatileCutter& operator=(const CMetatileCutter&) = delete;

    // Decodes `body` (PNG, JPEG or WebP), checks that it is shape.Side() pixels square and
    // encodes the tiles whose bit is set in `wanted` (see TileBit). False, with a message
    // in `error`, for a shape out of range, another format, a picture of another size, or a
    // corrupt or truncated body; then no tile is valid.
    bool Cut(std::string_view body, const MetatileShape& shape, std::uint64_t wanted,
             std::string& error);
    bool Cut(std::string_view body, const MetatileShape& shape, std::string& error) {
        return Cut(body, shape, ~std::uint64_t{0}, error);
    }

    // After a successful Cut: N * N tile bodies, row-major from the north-west; tiles that
    // were not wanted are empty. Valid until the next Cut.
    std::span<const std::string> Tiles() const;
    // The same, to move bodies out (a slot moved from allocates afresh on the next Cut).
    std::span<std::string> Tiles();
    // "png", "jpeg" or "webp": the answer's format, which is also the tiles'.
    std::string_view Format() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

// The format of an encoded image from its first bytes: "png", "jpeg", "webp" or "" when none.
std::string_view SniffFormat(std::string_view body);

}  // namespace vimage
