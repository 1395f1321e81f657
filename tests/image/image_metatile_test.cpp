// Cutting metatiles: every tile read back by GDAL (16-bit PNGs by libpng's simplified reader) shows
// exactly the answer's pixels (within a bound for JPEG and lossy WebP), PNG tiles keep the answer's
// pixel layout, and wrong sizes, other formats and damaged bodies end in a clear error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "image/Metatile.h"
#include "tests/image/ImageFixtures.h"

using vimage::CMetatileCutter;
using vimage::MetatileShape;
using vimage::TileBit;
using vimagetest::Decoded;
using vimagetest::GdalWrite;
using vimagetest::MapIndices;
using vimagetest::MapPixels;
using vimagetest::PngPicture;
using vimagetest::ReadBack;
using vimagetest::WritePng;

namespace {

// PNG pictures of each pixel layout, from the same map.
std::string PalettePng(int side, int depth) {
    PngPicture picture{side, side, PNG_COLOR_TYPE_PALETTE, depth};
    // kPalette has 16 entries, so depth 8 uses 16 rather than 256; depths 4, 2 and 1 use 16, 4 and
    // 2.
    picture.m_nPaletteSize = depth == 8 ? 16 : 1 << depth;
    const std::vector<std::uint8_t> indices = MapIndices(side, 1);
    const int perByte = 8 / depth;
    // Rounds up to whole bytes, as PNG rows start on a byte boundary: 110 pixels of 4 bits take 55
    // bytes, and 111 would take 56.
    const std::size_t stride = (static_cast<std::size_t>(side) + perByte - 1) / perByte;
    picture.m_rows.assign(stride * side, 0);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // Folds indices into the shorter palettes of depths 1 and 2; at 4 and 8 bits it
            // changes nothing.
            const int value = indices[std::size_t(y) * side + x] % picture.m_nPaletteSize;
            // The leftmost pixel sits in the highest bits. At 4 bits x = 0 shifts by 4 and x = 1
            // by 0. The pieces are joined with OR, which relies on the rows starting as zeros.
            const int shift = 8 - depth - (x % perByte) * depth;
            picture.m_rows[stride * y + x / perByte] |= static_cast<std::uint8_t>(value << shift);
        }
    }
    return WritePng(picture);
}

// Gray (with alpha when `alpha`), 1 to 16 bits, from the map's colours.
std::string GrayPng(int side, int depth, bool alpha, int transparent = -1,
                    bool interlaced = false) {
    // Alpha goes with depth 8 here: PNG has no gray with alpha below 8 bits, and the 16-bit branch
    // below writes a single sample per pixel.
    PngPicture picture{side, side, alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY, depth,
                       interlaced};
    picture.m_nTransparentGray = transparent;
    const std::vector<std::uint8_t> rgba = MapPixels(side, 4, 2);
    const int channels = alpha ? 2 : 1;
    const int bits = depth * channels;
    // Rounded up to whole bytes: 72 pixels of 1 bit take 9 bytes, 72 pixels of 8-bit gray with
    // alpha take 144.
    const std::size_t stride = (static_cast<std::size_t>(side) * bits + 7) / 8;
    picture.m_rows.assign(stride * side, 0);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const std::uint8_t* p = &rgba[(std::size_t(y) * side + x) * 4];
            // The weights 3, 4 and 1 add up to 8, so the result stays within 0 to 255. The sea
            // colour gives (474 + 808 + 232) / 8 = 189.
            const int gray = (p[0] * 3 + p[1] * 4 + p[2]) / 8;
            std::uint8_t* row = &picture.m_rows[stride * y];
            if (depth < 8) {
                // Keeps the top bits, so at depth 1 a gray of 189 becomes 1 and anything below 128
                // becomes 0.
                const int value = gray >> (8 - depth);
                const int perByte = 8 / depth;
                row[x / perByte] |=
                    static_cast<std::uint8_t>(value << (8 - depth - (x % perByte) * depth));
            } else if (depth == 8) {
                row[x * channels] = static_cast<std::uint8_t>(gray);
                if (alpha) {
                    row[x * channels + 1] = p[3];
                }
            } else {
                // PNG stores 16-bit samples with the high byte first.
                row[x * 2] = static_cast<std::uint8_t>(gray);
                row[x * 2 + 1] = static_cast<std::uint8_t>(x * 7 + y * 3);  // low bytes matter
            }
        }
    }
    return WritePng(picture);
}

// RGB or RGBA at 8 or 16 bits.
std::string ColourPng(int side, int channels, int depth, bool interlaced = false) {
    PngPicture picture{side, side, channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, depth,
                       interlaced};
    // The RGBA picture uses the overlay map, so its alpha really varies; the RGB one uses the
    // opaque base map.
    const std::vector<std::uint8_t> pixels = MapPixels(side, channels, 3, channels == 4);
    if (depth == 8) {
        picture.m_rows = pixels;
    } else {
        picture.m_rows.resize(pixels.size() * 2);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            picture.m_rows[i * 2] = pixels[i];
            // The low byte changes from sample to sample, wrapping at 256 (sample 9 gets 279 - 256
            // = 23), so a tile cut down to 8 bits and widened again would differ.
            picture.m_rows[i * 2 + 1] = static_cast<std::uint8_t>(i * 31);
        }
    }
    return WritePng(picture);
}

// Three bands, or one gray band made from the green channel.
std::string Jpeg(int side, int bands, bool progressive) {
    std::vector<std::uint8_t> pixels = MapPixels(side, 3, 4);
    if (bands == 1) {
        for (std::size_t i = 0; i < pixels.size() / 3; ++i) {
            // Packing in place works because the read position i * 3 + 1 is always ahead of the
            // write position i, so no green sample is overwritten before it is read.
            pixels[i] = pixels[i * 3 + 1];
        }
        // Shrinks only after the loop, whose bound depends on the full size.
        pixels.resize(pixels.size() / 3);
    }
    return GdalWrite("JPEG", side, side, bands, pixels,
                     {"QUALITY=92", progressive ? "PROGRESSIVE=ON" : "PROGRESSIVE=OFF"});
}

std::string Webp(int side, bool lossless) {
    // Lossless pictures carry the overlay map with alpha, lossy ones the opaque map in RGB.
    const int bands = lossless ? 4 : 3;
    return GdalWrite("WEBP", side, side, bands, MapPixels(side, bands, 5, lossless),
                     {lossless ? "LOSSLESS=YES" : "QUALITY=90"});
}

// One case of the round trip: how to make a metatile, how to cut it and what the tiles must look
// like. The loss of making a JPEG or WebP does not count, since tiles are compared with the
// decoded body and not with the map.
struct RoundTrip {
    const char* m_name;
    // Receives the full side of the metatile, buffer included, so the picture always fits m_shape.
    std::function<std::string(int side)> m_make;
    MetatileShape m_shape;
    const char* m_format;
    // These describe the tile and not the body: the 1-bit and 4-bit bodies are expected to come
    // out as 8-bit tiles.
    int m_nDepth;         // PNG tiles: bit depth and colour type expected in their header
    int m_nColorType;     // (-1: not a PNG)
    // Mean absolute difference over all four channels, in sample steps. Alpha counts too: errors
    // averaging 3.2 in R, G and B with equal alpha give 2.4.
    double m_nMeanError;  // 0: exact
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RoundTrip; it makes a failing case print its name.
void PrintTo(const RoundTrip& c, std::ostream* out) {
    *out << c.m_name;
}

class MetatileRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Decodes the whole body once, cuts it, then decodes each tile and compares it with its window of
// the source.
TEST_P(MetatileRoundTrip, EveryTileShowsTheAnswersPixels) {
    const RoundTrip& c = GetParam();
    const MetatileShape& shape = c.m_shape;
    const std::string body = c.m_make(shape.Side());
    Decoded source;
    ASSERT_TRUE(ReadBack(body, source));
    ASSERT_EQ(source.m_nWidth, shape.Side());

    CMetatileCutter cutter;
    std::string error;
    ASSERT_TRUE(cutter.Cut(body, shape, error)) << error;
    EXPECT_EQ(cutter.Format(), c.m_format);
    // ASSERT rather than EXPECT, because the loops below index Tiles() by row and column and would
    // run past a shorter list.
    ASSERT_EQ(cutter.Tiles().size(), static_cast<std::size_t>(shape.m_nTiles * shape.m_nTiles));
    const int size = shape.m_nTileSize;
    for (int row = 0; row < shape.m_nTiles; ++row) {
        for (int column = 0; column < shape.m_nTiles; ++column) {
            SCOPED_TRACE("tile row " + std::to_string(row) + " column " + std::to_string(column));
            const std::string& tile = cutter.Tiles()[row * shape.m_nTiles + column];
            EXPECT_EQ(vimage::SniffFormat(tile), c.m_format);
            if (c.m_nColorType >= 0) {
                // The two header bytes read next need this length: offset 24 holds the bit depth
                // and 25 the colour type.
                ASSERT_GT(tile.size(), 26u);
                EXPECT_EQ(static_cast<unsigned char>(tile[24]), c.m_nDepth);
                EXPECT_EQ(static_cast<unsigned char>(tile[25]), c.m_nColorType);
            }
            Decoded decoded;
            ASSERT_TRUE(ReadBack(tile, decoded));
            ASSERT_EQ(decoded.m_nWidth, size);
            ASSERT_EQ(decoded.m_nHeight, size);
            // The buffer surrounds the whole metatile once and does not separate tiles. For {3, 8,
            // 64}, row 1 and column 2 start at x = 8 + 128 = 136, y = 8 + 64 = 72.
            const int x0 = shape.m_nBuffer + column * size, y0 = shape.m_nBuffer + row * size;
            double sum = 0;
            int differing = 0;
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    const std::uint16_t* want = source.At(x0 + x, y0 + y);
                    const std::uint16_t* got = decoded.At(x, y);
                    for (int k = 0; k < 4; ++k) {
                        sum += std::abs(int(want[k]) - int(got[k]));
                        differing += want[k] != got[k];
                    }
                }
            }
            // Differences are counted first and asserted once a tile, which gives one failure
            // instead of one for each sample.
            if (c.m_nMeanError == 0) {
                ASSERT_EQ(differing, 0);
            } else {
                EXPECT_LT(sum / (4.0 * size * size), c.m_nMeanError);
            }
        }
    }
}

// Shapes read as tiles a side, buffer, tile size. The colour types are PNG's codes: 0 gray, 2 RGB,
// 3 palette, 4 gray with alpha, 6 RGBA. Odd buffers make tiles start off the natural boundaries:
// in Gray1 the first tile begins at the fourth bit of a byte, and in JpegBuffered at pixel 7,
// inside an 8-pixel block.
INSTANTIATE_TEST_SUITE_P(
    Formats, MetatileRoundTrip,
    ::testing::Values(
        RoundTrip{"Rgb4x4", [](int s) { return ColourPng(s, 3, 8); }, {4, 0, 256}, "png", 8, 2, 0},
        RoundTrip{
            "RgbaBuffered", [](int s) { return ColourPng(s, 4, 8); }, {2, 16, 256}, "png", 8, 6, 0},
        RoundTrip{"Palette8", [](int s) { return PalettePng(s, 8); }, {3, 8, 64}, "png", 8, 3, 0},
        RoundTrip{
            "Palette4OddSizes", [](int s) { return PalettePng(s, 4); }, {2, 5, 50}, "png", 8, 3, 0},
        RoundTrip{"Gray1", [](int s) { return GrayPng(s, 1, false); }, {2, 3, 33}, "png", 8, 0, 0},
        RoundTrip{
            "GrayAlpha", [](int s) { return GrayPng(s, 8, true); }, {2, 1, 64}, "png", 8, 4, 0},
        RoundTrip{"GrayTransparentColour",
                  [](int s) { return GrayPng(s, 8, false, 200); },
                  {2, 0, 64},
                  "png",
                  8,
                  4,
                  0},
        RoundTrip{
            "Gray16", [](int s) { return GrayPng(s, 16, false); }, {1, 10, 100}, "png", 16, 0, 0},
        RoundTrip{"Rgb16", [](int s) { return ColourPng(s, 3, 16); }, {2, 4, 64}, "png", 16, 2, 0},
        RoundTrip{"Rgba16Interlaced",
                  [](int s) { return ColourPng(s, 4, 16, true); },
                  {2, 2, 40},
                  "png",
                  16,
                  6,
                  0},
        RoundTrip{"Rgb8x8Interlaced",
                  [](int s) { return ColourPng(s, 3, 8, true); },
                  {8, 0, 32},
                  "png",
                  8,
                  2,
                  0},
        RoundTrip{"JpegBuffered",
                  [](int s) { return Jpeg(s, 3, false); },
                  {4, 7, 128},
                  "jpeg",
                  -1,
                  -1,
                  2.5},
        RoundTrip{"JpegGrayProgressive",
                  [](int s) { return Jpeg(s, 1, true); },
                  {2, 0, 128},
                  "jpeg",
                  -1,
                  -1,
                  2.5},
        RoundTrip{
            "WebpLossless", [](int s) { return Webp(s, true); }, {2, 8, 128}, "webp", -1, -1, 0},
        RoundTrip{
            "WebpLossy", [](int s) { return Webp(s, false); }, {2, 3, 128}, "webp", -1, -1, 3.0}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.m_name); });

// Only the wanted tiles are made, and each is the tile a full cut makes.
TEST(MetatileMaskTest, OnlyWantedTilesAreMade) {
    // The side is 3 * 64 + 2 * 4 = 200.
    const MetatileShape shape{3, 4, 64};
    for (const std::string& body :
         {ColourPng(shape.Side(), 3, 8), Jpeg(shape.Side(), 3, false), Webp(shape.Side(), true)}) {
        CMetatileCutter full, part;
        std::string error;
        ASSERT_TRUE(full.Cut(body, shape, error)) << error;
        // Tiles are numbered row by row, so these two bits select 0 * 3 + 2 = 2 and 2 * 3 + 0 = 6,
        // the indices checked below.
        const std::uint64_t wanted = TileBit(3, 0, 2) | TileBit(3, 2, 0);
        ASSERT_TRUE(part.Cut(body, shape, wanted, error)) << error;
        // The mask leaves the list at full length, so a tile keeps its index whether or not its
        // neighbours were wanted.
        ASSERT_EQ(part.Tiles().size(), 9u);
        for (int i = 0; i < 9; ++i) {
            if (i == 2 || i == 6) {
                EXPECT_EQ(part.Tiles()[i], full.Tiles()[i]) << i;
                EXPECT_FALSE(part.Tiles()[i].empty());
            } else {
                EXPECT_TRUE(part.Tiles()[i].empty()) << i;
            }
        }
        // No tile wanted: the size is still checked, nothing is encoded.
        ASSERT_TRUE(part.Cut(body, shape, 0, error)) << error;
        // The format is reported even when no tile is encoded.
        EXPECT_EQ(part.Format(), full.Format());
        for (const std::string& tile : part.Tiles()) {
            EXPECT_TRUE(tile.empty());
        }
        // A buffer of 5 calls for 202 pixels and the body has 200, so the cut must fail although
        // no tile is wanted.
        EXPECT_FALSE(part.Cut(body, {3, 5, 64}, 0, error));
    }
}

// The same metatile cut again gives the same bytes in the same buffers.
TEST(MetatileReuseTest, BuffersAreKeptFromCutToCut) {
    const MetatileShape shape{2, 0, 128};
    for (const std::string& body : {ColourPng(256, 4, 8), Jpeg(256, 3, false)}) {
        CMetatileCutter cutter;
        std::string error;
        ASSERT_TRUE(cutter.Cut(body, shape, error)) << error;
        // A copy, since the second cut writes into the same strings.
        const std::vector<std::string> first(cutter.Tiles().begin(), cutter.Tiles().end());
        // Addresses of the tile bytes after the first cut; finding them unchanged later shows that
        // the strings were refilled and not replaced.
        std::vector<const char*> where;
        for (const std::string& tile : cutter.Tiles()) {
            where.push_back(tile.data());
        }
        ASSERT_TRUE(cutter.Cut(body, shape, error)) << error;
        for (std::size_t i = 0; i < first.size(); ++i) {
            EXPECT_EQ(cutter.Tiles()[i], first[i]);
            EXPECT_EQ(cutter.Tiles()[i].data(), where[i]);
        }
    }
}

// The shape is a single tile without buffer, so both cutters encode the same whole picture and
// only the quality differs.
TEST(MetatileOptionsTest, JpegQualityIsUsed) {
    const std::string body = Jpeg(256, 3, false);
    CMetatileCutter low(vimage::EncodeOptions{.m_nJpegQuality = 40});
    CMetatileCutter high(vimage::EncodeOptions{.m_nJpegQuality = 98});
    std::string error;
    ASSERT_TRUE(low.Cut(body, {1, 0, 256}, error)) << error;
    ASSERT_TRUE(high.Cut(body, {1, 0, 256}, error)) << error;
    // A factor of two leaves room for differences between encoders, where exact sizes would not.
    EXPECT_LT(low.Tiles()[0].size() * 2, high.Tiles()[0].size());
}

// One input that Cut must refuse, with pieces of text its message has to contain.
struct Refusal {
    const char* m_name;
    std::function<std::string()> m_make;
    MetatileShape m_shape;
    std::vector<std::string> m_words;  // all in the message
};

void PrintTo(const Refusal& c, std::ostream* out) {
    *out << c.m_name;
}

// A PNG whose header claims `width` x `height` (the CRC made to match).
std::string PngClaiming(std::uint32_t width, std::uint32_t height) {
    // Starts from a real 16 x 16 PNG and rewrites only its header, so the pixel data stays tiny
    // whatever size is claimed.
    std::string body = ColourPng(16, 3, 8);
    for (int i = 0; i < 4; ++i) {
        // Width lies at offset 16 and height at 20, high byte first: 100000 is stored as 00 01 86
        // a0.
        body[16 + i] = static_cast<char>(width >> (24 - 8 * i));
        body[20 + i] = static_cast<char>(height >> (24 - 8 * i));
    }
    // A chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset 12.
    // With the old CRC a decoder could reject the header as damaged before looking at the size.
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(&body[12]), 17));
    for (int i = 0; i < 4; ++i) {
        body[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    }
    return body;
}

class MetatileRefusal : public ::testing::TestWithParam<Refusal> {};

// A refusal has to explain itself and leave neither tiles nor a format behind.
TEST_P(MetatileRefusal, ClearMessage) {
    const Refusal& c = GetParam();
    CMetatileCutter cutter;
    std::string error;
    EXPECT_FALSE(cutter.Cut(c.m_make(), c.m_shape, error));
    for (const std::string& word : c.m_words) {
        EXPECT_NE(error.find(word), std::string::npos) << error << " lacks " << word;
    }
    EXPECT_TRUE(cutter.Tiles().empty());
    EXPECT_TRUE(cutter.Format().empty());
}

// The shape cases pass a sound 16 x 16 picture, yet the words they look for concern the shape: 8
// tiles of 512 make 4096, above the limit of 3072. The Gif case gives its length because the bytes
// contain zeros, where a plain C string would end.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetatileRefusal,
    ::testing::Values(
        Refusal{"PngTooSmall",
                [] { return ColourPng(512, 3, 8); },
                {4, 0, 256},
                {"512 x 512", "expected 1024 x 1024", "4 x 4 tiles of 256", "buffer of 0"}},
        Refusal{"PngWithoutTheBuffer",
                [] { return ColourPng(512, 3, 8); },
                {2, 16, 256},
                {"512 x 512", "expected 544 x 544", "buffer of 16"}},
        Refusal{"NotSquare",
                [] {
                    return GdalWrite("PNG", 256, 200, 3, std::vector<std::uint8_t>(256 * 200 * 3),
                                     {});
                },
                {1, 0, 256},
                {"256 x 200", "expected 256 x 256"}},
        Refusal{"JpegTooLarge",
                [] { return Jpeg(300, 3, false); },
                {1, 0, 256},
                {"300 x 300", "expected 256 x 256"}},
        Refusal{"WebpTooSmall",
                [] { return Webp(200, true); },
                {1, 0, 256},
                {"200 x 200", "expected 256 x 256"}},
        Refusal{"HugeHeader",
                [] { return PngClaiming(100000, 100000); },
                {1, 0, 256},
                {"100000 x 100000"}},
        Refusal{"ShapeTooLarge",
                [] { return ColourPng(16, 3, 8); },
                {8, 0, 512},
                {"4096", "larger than 3072"}},
        Refusal{"NineTiles", [] { return ColourPng(16, 3, 8); }, {9, 0, 16}, {"1 to 8 tiles"}},
        Refusal{"NoTiles", [] { return ColourPng(16, 3, 8); }, {0, 0, 16}, {"1 to 8 tiles"}},
        Refusal{"NegativeBuffer",
                [] { return ColourPng(16, 3, 8); },
                {1, -1, 16},
                {"buffer of 0 to 512"}},
        Refusal{"ServiceException",
                [] { return std::string("<?xml version='1.0'?><ServiceExceptionReport/>"); },
                {1, 0, 256},
                {"text, not a PNG, JPEG or WebP"}},
        Refusal{"Gif",
                [] { return std::string("GIF89a\x01\x00\x01\x00", 10); },
                {1, 0, 256},
                {"not a PNG, JPEG or WebP"}},
        Refusal{"Empty", [] { return std::string(); }, {1, 0, 256}, {"empty"}}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.m_name); });

// Damaged answers: a cut body fails with a message; a changed byte never crashes (the
// picture may still decode when the byte was in a place no decoder checks).
TEST(MetatileDamageTest, TruncatedAndCorruptBodies) {
    const MetatileShape shape{2, 0, 64};
    // One body for each main decoding path: plain, palette and interlaced 16-bit PNG, baseline and
    // progressive JPEG, lossless and lossy WebP.
    const std::vector<std::string> bodies = {
        ColourPng(128, 3, 8), PalettePng(128, 8), ColourPng(128, 4, 16, true),
        Jpeg(128, 3, false),  Jpeg(128, 1, true), Webp(128, true),
        Webp(128, false)};
    // A single cutter serves all bodies, so anything a failed cut leaves behind would show up in
    // the cuts after it.
    CMetatileCutter cutter;
    for (const std::string& body : bodies) {
        SCOPED_TRACE(std::string(vimage::SniffFormat(body)) + " of " + std::to_string(body.size()) +
                     " bytes");
        std::string error;
        for (double part : {0.02, 0.3, 0.6, 0.9}) {
            const std::string cut = body.substr(0, static_cast<std::size_t>(body.size() * part));
            // Cleared before each cut, so that an old message cannot satisfy the check that a
            // failure sets one.
            error.clear();
            EXPECT_FALSE(cutter.Cut(cut, shape, error)) << part;
            EXPECT_FALSE(error.empty());
            EXPECT_TRUE(cutter.Tiles().empty());
        }
        // Starts after the first 12 bytes, which hold the PNG signature or the RIFF and WEBP
        // marks. The step limits the loop to 37 positions: a body of 10000 bytes is changed every
        // 271 bytes.
        for (std::size_t at = 12; at < body.size(); at += body.size() / 37 + 1) {
            std::string bad = body;
            // XOR with a nonzero value always changes the byte, so no round repeats the intact
            // body.
            bad[at] = static_cast<char>(bad[at] ^ 0x5a);
            error.clear();
            // Success is accepted here, unlike for the truncated bodies; only a failure without a
            // message is an error.
            if (!cutter.Cut(bad, shape, error)) {
                EXPECT_FALSE(error.empty());
            }
        }
        // The cutter is whole after all that.
        ASSERT_TRUE(cutter.Cut(body, shape, error)) << error;
        EXPECT_EQ(cutter.Tiles().size(), 4u);
    }
}

}  // namespace
