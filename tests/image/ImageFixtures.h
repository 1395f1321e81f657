/*
 * Draws a repeatable map picture from a seed, encodes it, and decodes pictures to RGBA samples for
 * comparison. MapIndices yields palette indices and MapPixels resolves and smooths them through
 * kPalette. Callers then either pack samples into a PngPicture for WritePng or pass interleaved
 * pixels to GdalWrite. ReadBack goes the other way and fills a Decoded, handing 16-bit PNGs to
 * ReadPng16. GdalWrite and ReadBack each use one fixed in-memory file name, so neither may run
 * twice at the same time in a process.
 */
#pragma once
// Map-like pictures for the metatile tests and benchmark (flat land and sea, roads, a grid,
// blocks of glyph-like dots for labels, smoothed edges where a renderer antialiases), written
// as PNG with libpng directly and as JPEG and WebP through GDAL, and read back through GDAL
// as the independent decoder the tiles are checked with.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <png.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace vimagetest {

struct Rgba {
    std::uint8_t r, g, b, a;
};

// 16 colours: sea, land, parks, roads, labels, halo; the last few half or fully transparent
// (an overlay layer's holes).
inline constexpr std::array<Rgba, 16> kPalette = {{
    {158, 202, 232, 255},
    {196, 222, 160, 255},
    {170, 210, 140, 255},
    {242, 239, 233, 255},
    {255, 255, 255, 255},
    {250, 200, 90, 255},
    {230, 120, 80, 255},
    {120, 120, 150, 255},
    {90, 120, 70, 255},
    {30, 30, 30, 255},
    {180, 40, 40, 255},
    {220, 220, 220, 255},
    {200, 180, 220, 255},
    {0, 0, 0, 0},
    {255, 255, 255, 0},
    {30, 30, 30, 128},
}};

// Palette indices of a `side` x `side` map.
inline std::vector<std::uint8_t> MapIndices(int side, unsigned seed, bool overlay = false) {
    // The order of draws is part of the picture: one more or one fewer draw changes the shapes
    // that come after it for the same seed.
    std::mt19937 random(seed);
    // Both ends are included, so uniform(0, side) can return side itself, one past the last pixel;
    // put drops such points.
    auto uniform = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side, overlay ? 13 : 0);
    auto put = [&](int x, int y, std::uint8_t value) {
        if (x >= 0 && y >= 0 && x < side && y < side) {
            pixels[static_cast<std::size_t>(y) * side + x] = value;
        }
    };
    if (!overlay) {
        for (int blob = 0; blob < 6 + side / 128; ++blob) {  // land and parks
            const int cx = uniform(0, side), cy = uniform(0, side);
            // For side 200 the radii run from 20 to 66. Below side 10 a radius can be 0, and then
            // dx is 0/0, a NaN that fails the test below, so no pixel is set.
            const int rx = uniform(side / 10, side / 3), ry = uniform(side / 10, side / 3);
            const std::uint8_t colour = blob % 3 == 2 ? 2 : 1;
            for (int y = cy - ry; y <= cy + ry; ++y) {
                for (int x = cx - rx; x <= cx + rx; ++x) {
                    const double dx = double(x - cx) / rx, dy = double(y - cy) / ry;
                    if (dx * dx + dy * dy <= 1.0) {
                        put(x, y, colour);
                    }
                }
            }
        }
        for (int line = 0; line < side; line += 64) {  // a graticule
            for (int i = 0; i < side; ++i) {
                put(line, i, 7);
                put(i, line, 7);
            }
        }
    }
    for (int road = 0; road < side / 24; ++road) {
        int x = uniform(0, side), y = uniform(0, side);
        const int width = uniform(1, 3);
        const std::uint8_t colour = static_cast<std::uint8_t>(uniform(3, 6));
        for (int step = 0; step < side; ++step) {
            for (int w = 0; w < width; ++w) {
                put(x + w, y, colour);
            }
            // x wanders by one pixel either way while y only ever moves up on even roads and down
            // on odd ones. A road that leaves the picture still makes its two draws a step, so
            // clipping does not disturb later shapes.
            x += uniform(-1, 1);
            y += uniform(0, 1) * (road % 2 ? 1 : -1);
        }
    }
    for (int label = 0; label < side / 16; ++label) {  // a word: glyphs of 5 x 7 dots, haloed
        const int x0 = uniform(0, side), y0 = uniform(0, side), letters = uniform(3, 9);
        // The halo must go down before the dots it surrounds. With 3 letters it spans x0 - 1 to x0
        // + 17, and the last glyph ends at x0 + 16.
        for (int y = y0 - 1; y < y0 + 8; ++y) {
            for (int x = x0 - 1; x < x0 + letters * 6; ++x) {
                put(x, y, 4);
            }
        }
        for (int letter = 0; letter < letters; ++letter) {
            for (int dot = 0; dot < 35; ++dot) {
                if (uniform(0, 2) == 0) {
                    // Dot 13 lands in column 3 of row 2; the sixth column of each letter cell
                    // stays empty as the gap.
                    put(x0 + letter * 6 + dot % 5, y0 + dot / 5, overlay ? 15 : 9);
                }
            }
        }
        put(x0 - 4, y0 + 3, 10);
    }
    return pixels;
}

// RGB or RGBA (channels 3 or 4) of the map, edges smoothed as an antialiasing renderer does.
inline std::vector<std::uint8_t> MapPixels(int side, int channels, unsigned seed,
                                           bool overlay = false) {
    const std::vector<std::uint8_t> indices = MapIndices(side, seed, overlay);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(side) * side * channels);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // The last column and row use themselves as neighbour, which keeps the reads inside
            // the picture.
            const int x1 = x + 1 < side ? x + 1 : x, y1 = y + 1 < side ? y + 1 : y;
            const Rgba* p[4] = {&kPalette[indices[std::size_t(y) * side + x]],
                                &kPalette[indices[std::size_t(y) * side + x1]],
                                &kPalette[indices[std::size_t(y1) * side + x]],
                                &kPalette[indices[std::size_t(y1) * side + x1]]};
            // The weights add up to 8, the divisor below, so a flat area keeps its exact colour. A
            // red of 158 with three neighbours of 196 gives (790 + 588) / 8 = 172.
            const int weights[4] = {5, 1, 1, 1};
            std::uint8_t* o = &out[(std::size_t(y) * side + x) * channels];
            for (int c = 0; c < channels; ++c) {
                int sum = 0;
                for (int k = 0; k < 4; ++k) {
                    const std::uint8_t v[4] = {p[k]->r, p[k]->g, p[k]->b, p[k]->a};
                    sum += weights[k] * v[c];
                }
                o[c] = static_cast<std::uint8_t>(sum / 8);
            }
        }
    }
    return out;
}

// Describes a picture for WritePng. The constructor takes the header values; the palette size, the
// transparent gray and the rows are set afterwards, and m_rows must hold m_nHeight rows of equal
// length.
struct PngPicture {
    PngPicture(int width, int height, int colorType, int depth, bool interlaced = false)
        : m_nWidth(width),
          m_nHeight(height),
          m_nColorType(colorType),
          m_nDepth(depth),
          m_bInterlaced(interlaced) {}
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nColorType = PNG_COLOR_TYPE_RGB;
    int m_nDepth = 8;
    bool m_bInterlaced = false;
    // At most 16, the size of kPalette and of the arrays WritePng copies it to.
    int m_nPaletteSize = 0;            // entries of kPalette, palette pictures
    // On the scale of the picture's own depth; -1 writes no transparent colour.
    int m_nTransparentGray = -1;       // tRNS of a gray picture
    std::vector<std::uint8_t> m_rows;  // packed as in the file, rows one after another
};

inline void PngAppend(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

// A PNG of `picture`, written with libpng's own defaults.
inline std::string WritePng(const PngPicture& picture) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here. Ending the process avoids carrying on after a
    // jump that skips the destructors of objects made below.
    if (setjmp(png_jmpbuf(png))) {
        std::abort();
    }
    png_set_write_fn(png, &out, PngAppend, nullptr);
    png_set_IHDR(png, info, picture.m_nWidth, picture.m_nHeight, picture.m_nDepth,
                 picture.m_nColorType,
                 picture.m_bInterlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color colours[16];
    png_byte alpha[16];
    for (int i = 0; i < picture.m_nPaletteSize; ++i) {
        colours[i] = {kPalette[i].r, kPalette[i].g, kPalette[i].b};
        alpha[i] = kPalette[i].a;
    }
    if (picture.m_nColorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, colours, picture.m_nPaletteSize);
        png_set_tRNS(png, info, alpha, picture.m_nPaletteSize, nullptr);
    }
    if (picture.m_nTransparentGray >= 0) {
        png_color_16 gray{};
        gray.gray = static_cast<png_uint_16>(picture.m_nTransparentGray);
        png_set_tRNS(png, info, nullptr, 0, &gray);
    }
    std::vector<png_bytep> rows(picture.m_nHeight);
    // The stride is derived from the buffer, so a wrongly sized m_rows shifts every row after the
    // first. Interlaced pictures use the same plain rows, since libpng splits them into passes
    // itself.
    const std::size_t stride = picture.m_rows.size() / picture.m_nHeight;
    for (int y = 0; y < picture.m_nHeight; ++y) {
        rows[y] = const_cast<png_bytep>(picture.m_rows.data()) + stride * y;
    }
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// JPEG or WebP (`driver`) of 8-bit interleaved pixels through GDAL, with creation options.
inline std::string GdalWrite(const char* driver, int width, int height, int bands,
                             const std::vector<std::uint8_t>& pixels,
                             std::vector<std::string> options) {
    GDALAllRegister();
    GDALDatasetH mem =
        GDALCreate(GDALGetDriverByName("MEM"), "", width, height, bands, GDT_Byte, nullptr);
    // The three spacings describe interleaved pixels: for RGB 256 wide, 3 bytes to the next pixel,
    // 768 to the next row and 1 to the next band.
    const CPLErr written = GDALDatasetRasterIO(
        mem, GF_Write, 0, 0, width, height, const_cast<std::uint8_t*>(pixels.data()), width, height,
        GDT_Byte, bands, nullptr, bands, static_cast<GSpacing>(bands) * width, 1);
    if (written != CE_None) {
        std::abort();
    }
    std::vector<char*> list;
    for (std::string& option : options) {
        list.push_back(option.data());
    }
    list.push_back(nullptr);
    const std::string name = "/vsimem/image-fixture";
    // Closing the copy completes the file, so its buffer may be fetched only after this.
    GDALClose(GDALCreateCopy(GDALGetDriverByName(driver), name.c_str(), mem, FALSE, list.data(),
                             nullptr, nullptr));
    GDALClose(mem);
    vsi_l_offset length = 0;
    // FALSE leaves the buffer with the in-memory file, so the bytes are copied out before
    // VSIUnlink releases them.
    GByte* data = VSIGetMemFileBuffer(name.c_str(), &length, FALSE);
    std::string out(reinterpret_cast<char*>(data), length);
    VSIUnlink(name.c_str());
    // GDAL may keep metadata in this side file; left behind, it could attach itself to the next
    // picture written under the same name.
    VSIUnlink((name + ".aux.xml").c_str());
    return out;
}

// A picture as GDAL reads it, as RGBA samples at the file's depth: gray repeated, palettes
// looked up, 1-, 2- and 4-bit gray scaled to 8 bits, the transparent colour as alpha 0.
struct Decoded {
    int m_nWidth = 0;
    int m_nHeight = 0;
    // Bands as GDAL counts them in the file, but always 4 after ReadPng16.
    int m_nBands = 0;
    bool m_bPalette = false;
    std::vector<std::uint16_t> m_rgba;
    // The four samples of one pixel. There is no bounds check, so x and y must lie inside the
    // picture.
    const std::uint16_t* At(int x, int y) const {
        return &m_rgba[(static_cast<std::size_t>(y) * m_nWidth + x) * 4];
    }
};

// 16-bit PNGs through libpng's simplified reader, which keeps their samples (GDAL 3.6 reads
// interlaced 16-bit PNGs wrongly); the rest through GDAL.
inline bool ReadPng16(const std::string& body, Decoded& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, body.data(), body.size()) == 0) {
        return false;
    }
    // Linear formats hold 16 bits a channel with colour multiplied by alpha, so a picture read
    // here compares only with another one read here.
    image.format = PNG_FORMAT_LINEAR_RGB_ALPHA;
    out.m_nWidth = static_cast<int>(image.width);
    out.m_nHeight = static_cast<int>(image.height);
    out.m_nBands = 4;
    // PNG_IMAGE_SIZE counts bytes and a sample takes two, hence the halving.
    out.m_rgba.assign(PNG_IMAGE_SIZE(image) / 2, 0);
    return png_image_finish_read(&image, nullptr, out.m_rgba.data(), 0, nullptr) != 0;
}

inline bool ReadBack(const std::string& body, Decoded& out) {
    // In a PNG the bit depth follows the 8-byte signature, the chunk length and type, and the
    // width and height: 8 + 4 + 4 + 4 + 4 = 24.
    if (body.size() > 26 && body.compare(1, 3, "PNG") == 0 && body[24] == 16) {
        return ReadPng16(body, out);
    }
    GDALAllRegister();
    const std::string name = "/vsimem/image-check";
    // FALSE means the file borrows the bytes of body, so the name has to be unlinked on each way
    // out, a failed open included.
    VSIFCloseL(VSIFileFromMemBuffer(name.c_str(),
                                    reinterpret_cast<GByte*>(const_cast<char*>(body.data())),
                                    body.size(), FALSE));
    GDALDatasetH dataset = GDALOpen(name.c_str(), GA_ReadOnly);
    if (dataset == nullptr) {
        VSIUnlink(name.c_str());
        return false;
    }
    out.m_nWidth = GDALGetRasterXSize(dataset);
    out.m_nHeight = GDALGetRasterYSize(dataset);
    out.m_nBands = GDALGetRasterCount(dataset);
    const std::size_t count = static_cast<std::size_t>(out.m_nWidth) * out.m_nHeight;
    std::vector<std::uint16_t> samples(count * out.m_nBands);
    // Samples widen to 16 bits without scaling, so 8-bit pictures stay within 0 to 255. The result
    // is checked only at the end, after the dataset is closed and the name removed.
    const CPLErr read = GDALDatasetRasterIO(
        dataset, GF_Read, 0, 0, out.m_nWidth, out.m_nHeight, samples.data(), out.m_nWidth,
        out.m_nHeight, GDT_UInt16, out.m_nBands, nullptr, 2 * out.m_nBands,
        static_cast<GSpacing>(2) * out.m_nBands * out.m_nWidth, 2);
    GDALRasterBandH first = GDALGetRasterBand(dataset, 1);
    const bool wide = GDALGetRasterDataType(first) == GDT_UInt16;
    const std::uint16_t full = wide ? 65535 : 255;
    const char* bits = GDALGetMetadataItem(first, "NBITS", "IMAGE_STRUCTURE");
    const int nbits = bits != nullptr ? std::atoi(bits) : 0;
    int hasNoData = 0;
    const double noData = GDALGetRasterNoDataValue(first, &hasNoData);
    GDALColorTableH table = GDALGetRasterColorTable(first);
    out.m_bPalette = table != nullptr;
    out.m_rgba.assign(count * 4, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t* s = &samples[i * out.m_nBands];
        std::uint16_t* o = &out.m_rgba[i * 4];
        if (table != nullptr) {
            const GDALColorEntry* entry = GDALGetColorEntry(table, s[0]);
            const GDALColorEntry none{0, 0, 0, 0};
            // An index beyond the colour table becomes transparent black.
            if (entry == nullptr) {
                entry = &none;
            }
            o[0] = entry->c1, o[1] = entry->c2, o[2] = entry->c3, o[3] = entry->c4;
            continue;
        }
        const bool gray = out.m_nBands <= 2;
        auto scale = [&](std::uint16_t v) {
            // Spreads the short range over 0 to 255: a 4-bit 5 becomes 5 * 255 / 15 = 85.
            return nbits > 0 && nbits < 8 ? std::uint16_t(v * 255 / ((1 << nbits) - 1)) : v;
        };
        o[0] = scale(s[0]);
        o[1] = gray ? o[0] : s[1];
        o[2] = gray ? o[0] : s[2];
        o[3] = out.m_nBands == 2 ? s[1] : out.m_nBands == 4 ? s[3] : full;
        // The transparent gray arrives as the band's no-data value on the file's own scale, so it
        // is compared with the raw sample and not the scaled one.
        if (hasNoData != 0 && out.m_nBands == 1 && s[0] == noData) {
            o[3] = 0;
        }
    }
    GDALClose(dataset);
    VSIUnlink(name.c_str());
    return read == CE_None;
}

}  // namespace vimagetest
