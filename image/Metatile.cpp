/*
 * Cuts one encoded square picture (PNG, JPEG or WebP) into a grid of tiles, each encoded in the
 * picture's own format. Cut checks the shape, sniffs the format and hands the body to CutPng,
 * CutJpeg or CutWebp. These fill m_layout from the header, compare the size with the shape, then
 * decode rows into m_pixels and pass them to EncodeBand one band of tiles at a time. The buffers,
 * the tile strings and both libjpeg objects live in Impl and are reused from one Cut to the next,
 * so each call has to leave them ready for another picture. Tiles and Format describe the last
 * successful Cut.
 */
#include "image/Metatile.h"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vimage {

// Looks only at leading bytes, so a matching result says nothing about the rest of the body. Each
// size test comes before its comparison, and a shorter body falls through to "". The results are
// string literals, which lets Cut keep the view in m_format after the body is gone.
std::string_view SniffFormat(std::string_view body) {
    if (body.size() >= 8 && body.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        return "png";
    }
    if (body.size() >= 3 && body.substr(0, 3) == "\xff\xd8\xff") {
        return "jpeg";
    }
    // Bytes 4 to 7 are the RIFF length field, which varies from picture to picture, so they are
    // left out of the comparison.
    if (body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP") {
        return "webp";
    }
    return "";
}

namespace {

enum class Kind { Png, Jpeg, Webp };

// The pixels as decoded: what a tile of them is encoded with.
struct Layout {
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nChannels = 0;  // 1 gray or palette index, 2 gray and alpha, 3 RGB, 4 RGBA
    int m_nBytes = 1;     // per sample: 1 or 2 (16-bit PNG, big-endian as in the file)
    // The type after PngBegin's transformations, not the one in the file: an RGB picture with a
    // tRNS chunk is held here as RGBA.
    int m_nPngColorType = 0;
    bool m_bLossless = true;  // WebP only
    std::vector<png_color> m_palette;
    std::vector<png_byte> m_paletteAlpha;
    // For 16-bit RGBA this is 4 * 2 = 8 bytes. Whole bytes per pixel are what lets EncodeTile find
    // a tile's first column by multiplication.
    std::size_t PixelBytes() const { return static_cast<std::size_t>(m_nChannels * m_nBytes); }
    std::size_t RowBytes() const { return PixelBytes() * static_cast<std::size_t>(m_nWidth); }
};

// libpng and libjpeg report errors by longjmp: the functions that call them keep only
// plain locals, and every buffer lives in the cutter.
struct PngRead {
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
    const unsigned char* m_pData = nullptr;
    std::size_t m_nSize = 0;
    // Never exceeds m_nSize, because PngReadData advances it only after checking what is left.
    std::size_t m_nPos = 0;
    char m_message[200] = {};
};

// libpng requires an error handler that does not return. The text is copied into PngRead before
// the jump because the caller reads it after the setjmp has returned false; a longer message is
// cut to fit.
void PngReadError(png_structp png, png_const_charp message) {
    auto* read = static_cast<PngRead*>(png_get_error_ptr(png));
    std::snprintf(read->m_message, sizeof read->m_message, "%s", message);
    png_longjmp(png, 1);
}

// Passing a function, even an empty one, keeps libpng from printing its warnings to stderr.
void PngWarning(png_structp, png_const_charp) {}

void PngReadData(png_structp png, png_bytep out, png_size_t length) {
    auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
    // Compares with what is left rather than adding to m_nPos, so a huge length cannot wrap round.
    // With 100 bytes, 90 of them read, a request for 20 finds 10 left and fails. png_error does
    // not return, so the copy below is not reached.
    if (read->m_nSize - read->m_nPos < length) {
        png_error(png, "the image ends early (truncated)");
    }
    std::memcpy(out, read->m_pData + read->m_nPos, length);
    read->m_nPos += length;
}

// Reads the header and sets the transformations; the size is checked before any row is read.
bool PngBegin(PngRead& read, Layout& layout, bool& interlaced) {
    // Each function that calls libpng sets its own jump point: jumping to one whose function has
    // already returned is undefined behaviour. A libpng error arrives here a second time with a
    // non-zero value and becomes a plain false.
    if (setjmp(png_jmpbuf(read.m_png))) {
        return false;
    }
    png_set_user_limits(read.m_png, kMaxSide, kMaxSide);
    // Limits one chunk's memory to 8 MiB, and the next line limits how many ancillary chunks are
    // kept, so metadata cannot use up memory before the pixels are reached.
    png_set_chunk_malloc_max(read.m_png, 8u << 20);
    png_set_chunk_cache_max(read.m_png, 1000);
    png_set_read_fn(read.m_png, &read, PngReadData);
    png_read_info(read.m_png, read.m_info);
    const int colorType = png_get_color_type(read.m_png, read.m_info);
    const int depth = png_get_bit_depth(read.m_png, read.m_info);
    interlaced = png_get_interlace_type(read.m_png, read.m_info) != PNG_INTERLACE_NONE;
    // Below 8 bits several pixels share a byte and a tile could begin in the middle of one. Gray
    // samples are scaled to the full range (4-bit 15 becomes 255), while palette indices are only
    // unpacked to one per byte, since scaling would make them point at other colours.
    if (depth < 8) {
        if (colorType == PNG_COLOR_TYPE_GRAY) {
            png_set_expand_gray_1_2_4_to_8(read.m_png);
        } else {
            png_set_packing(read.m_png);
        }
    }
    // For gray and RGB, tRNS names one transparent colour; it is turned into an alpha channel
    // because PngEncode writes tRNS only for palette tiles. Palette pictures stay indexed and
    // carry their alpha table along.
    if (colorType != PNG_COLOR_TYPE_PALETTE &&
        png_get_valid(read.m_png, read.m_info, PNG_INFO_tRNS)) {
        png_set_tRNS_to_alpha(read.m_png);
    }
    if (interlaced) {
        png_set_interlace_handling(read.m_png);
    }
    // Must follow the transformation requests and precede the getters below, which then describe
    // the rows as they will be delivered. A 2-bit gray picture reports 8 bits from here on.
    png_read_update_info(read.m_png, read.m_info);
    layout.m_nWidth = static_cast<int>(png_get_image_width(read.m_png, read.m_info));
    layout.m_nHeight = static_cast<int>(png_get_image_height(read.m_png, read.m_info));
    layout.m_nChannels = png_get_channels(read.m_png, read.m_info);
    layout.m_nBytes = png_get_bit_depth(read.m_png, read.m_info) == 16 ? 2 : 1;
    layout.m_nPngColorType = png_get_color_type(read.m_png, read.m_info);
    layout.m_palette.clear();
    layout.m_paletteAlpha.clear();
    if (layout.m_nPngColorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp palette = nullptr;
        int count = 0;
        // The png_error inside jumps back to the setjmp at the top of this function, so a missing
        // palette ends like any other read error.
        if (png_get_PLTE(read.m_png, read.m_info, &palette, &count) == 0 || count <= 0) {
            png_error(read.m_png, "palette image without a palette");
        }
        // The pointers from png_get_PLTE and png_get_tRNS lead into the info struct, so the tables
        // are copied and the layout does not depend on its lifetime.
        layout.m_palette.assign(palette, palette + count);
        png_bytep alpha = nullptr;
        int alphaCount = 0;
        // The alpha table may be shorter than the palette; PNG treats the remaining entries as
        // opaque. With 16 colours and 3 alpha values, entries 3 to 15 are opaque.
        if (png_get_tRNS(read.m_png, read.m_info, &alpha, &alphaCount, nullptr) != 0 &&
            alpha != nullptr && alphaCount > 0) {
            layout.m_paletteAlpha.assign(alpha, alpha + alphaCount);
        }
    }
    return true;
}

// Reads the next `count` rows. libpng keeps its place between calls, so rows can only be taken
// from top to bottom, and this is used just for pictures without interlacing.
bool PngRows(PngRead& read, png_bytepp rows, png_uint_32 count) {
    if (setjmp(png_jmpbuf(read.m_png))) {
        return false;
    }
    png_read_rows(read.m_png, rows, nullptr, count);
    return true;
}

// `rows` needs a pointer for each row of the picture, since every interlace pass returns to rows
// that earlier passes have filled in part.
bool PngWhole(PngRead& read, png_bytepp rows) {
    if (setjmp(png_jmpbuf(read.m_png))) {
        return false;
    }
    png_read_image(read.m_png, rows);
    return true;
}

struct PngWrite {
    std::string* m_pOut = nullptr;
    char m_message[200] = {};
};

void PngWriteError(png_structp png, png_const_charp message) {
    auto* write = static_cast<PngWrite*>(png_get_error_ptr(png));
    std::snprintf(write->m_message, sizeof write->m_message, "%s", message);
    png_longjmp(png, 1);
}

void PngWriteData(png_structp png, png_bytep data, png_size_t length) {
    static_cast<PngWrite*>(png_get_io_ptr(png))
        ->m_pOut->append(reinterpret_cast<const char*>(data), length);
}

// Nothing is held back, as PngWriteData appends straight to the string. The function still has to
// exist: given null, libpng would use its default flush, which treats the io pointer as a FILE.
void PngFlush(png_structp) {}

int PngFilterFlags(PngFilter filter) {
    switch (filter) {
        case PngFilter::None:
            return PNG_FILTER_NONE;
        case PngFilter::Sub:
            return PNG_FILTER_SUB;
        case PngFilter::Up:
            return PNG_FILTER_UP;
        case PngFilter::Paeth:
            return PNG_FILTER_PAETH;
        case PngFilter::Adaptive:
            return PNG_ALL_FILTERS;
    }
    // Reached only by a value outside the enumerators, which is then treated like Adaptive.
    return PNG_ALL_FILTERS;
}

// Writes one square tile of `size` pixels. The rows are those of the wider picture: libpng takes
// only the `size` pixels declared in IHDR from each pointer, so the neighbouring tiles to the
// right are not touched.
bool PngEncode(png_structp png, png_infop info, PngWrite& write, const Layout& layout, int size,
               png_bytepp rows, const EncodeOptions& options) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, &write, PngWriteData, PngFlush);
    // Comes before the palette, because libpng checks the palette against the colour type and
    // depth set here. Tiles are written without interlacing even when the source had it.
    png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size),
                 layout.m_nBytes * 8, layout.m_nPngColorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (layout.m_nPngColorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, layout.m_palette.data(), static_cast<int>(layout.m_palette.size()));
        if (!layout.m_paletteAlpha.empty()) {
            png_set_tRNS(png, info, layout.m_paletteAlpha.data(),
                         static_cast<int>(layout.m_paletteAlpha.size()), nullptr);
        }
    }
    png_set_compression_level(png, options.m_nPngLevel);
    // A negative strategy leaves the choice to libpng.
    if (options.m_nPngStrategy >= 0) {
        png_set_compression_strategy(png, options.m_nPngStrategy);
    }
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PngFilterFlags(options.m_ePngFilter));
    png_write_info(png, info);
    png_write_rows(png, rows, static_cast<png_uint_32>(size));
    png_write_end(png, info);
    return true;
}

// m_mgr has to stay the first member: libjpeg knows only the jpeg_error_mgr, and the callbacks
// cast that pointer back to the whole struct.
struct JpegError {
    jpeg_error_mgr m_mgr;
    std::jmp_buf m_jump;
    bool m_bCorrupt = false;
    char m_message[JMSG_LENGTH_MAX] = {};
};

// libjpeg does not expect error_exit to return. The message is formatted before the jump, while
// the error's parameters are still in place, and the jump lands in whichever Jpeg function last
// set m_jump.
void JpegExit(j_common_ptr info) {
    auto* error = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, error->m_message);
    std::longjmp(error->m_jump, 1);
}

// libjpeg goes on over corrupt or missing data with a warning (and grey pixels): for a tile
// that is an error.
void JpegMessage(j_common_ptr info, int level) {
    auto* error = reinterpret_cast<JpegError*>(info->err);
    // Negative levels are libjpeg's warnings; zero and above are trace messages and are dropped.
    // Only the first warning is kept, as later ones are often consequences of it.
    if (level < 0 && !error->m_bCorrupt) {
        error->m_bCorrupt = true;
        (*info->err->format_message)(info, error->m_message);
    }
}

// A progressive JPEG of many tiny scans costs a full pass each; real ones have about ten.
constexpr int kMaxJpegScans = 100;

// libjpeg calls this repeatedly while it works. The cast is valid only for a decompressor, hence
// the test. Scan 100 still passes and scan 101 jumps out, usually into JpegStart, where a
// progressive picture's scans are read in.
void JpegProgress(j_common_ptr info) {
    if (info->is_decompressor) {
        auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
        if (decompress->input_scan_number > kMaxJpegScans) {
            auto* error = reinterpret_cast<JpegError*>(info->err);
            std::snprintf(error->m_message, sizeof error->m_message,
                          "more than %d progressive scans", kMaxJpegScans);
            std::longjmp(error->m_jump, 1);
        }
    }
}

// Reads only the header, so the size can be checked before decoding memory is allocated. The data
// is not copied: `data` must stay valid until the decompressor is aborted.
bool JpegBegin(jpeg_decompress_struct& d, JpegError& error, const unsigned char* data,
               std::size_t size, Layout& layout) {
    if (setjmp(error.m_jump)) {
        return false;
    }
    jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
    jpeg_read_header(&d, TRUE);
    layout.m_nWidth = static_cast<int>(d.image_width);
    layout.m_nHeight = static_cast<int>(d.image_height);
    // Gray stays at one channel, so its tiles are encoded as gray JPEGs too. Any other
    // three-component picture is converted to RGB, and the remaining component counts are refused,
    // which leaves JpegEncode with 1 or 3 channels.
    if (d.jpeg_color_space == JCS_GRAYSCALE) {
        d.out_color_space = JCS_GRAYSCALE;
        layout.m_nChannels = 1;
    } else if (d.num_components == 3) {
        d.out_color_space = JCS_RGB;
        layout.m_nChannels = 3;
    } else {
        std::snprintf(error.m_message, sizeof error.m_message,
                      "a JPEG of %d colour components (CMYK?) is not supported", d.num_components);
        return false;
    }
    layout.m_nBytes = 1;
    return true;
}

// Kept apart from JpegBegin because this is where the decoder allocates its working memory, and
// for a progressive picture reads the scans.
bool JpegStart(jpeg_decompress_struct& d, JpegError& error) {
    if (setjmp(error.m_jump)) {
        return false;
    }
    jpeg_start_decompress(&d);
    return true;
}

// Fills exactly `count` rows or fails. One jpeg_read_scanlines call may deliver fewer rows than
// asked for, so the loop goes on from `done`.
bool JpegRows(jpeg_decompress_struct& d, JpegError& error, JSAMPARRAY rows, int count) {
    if (setjmp(error.m_jump)) {
        return false;
    }
    int done = 0;
    // Each call gives at least one row until the image ends, so this ends.
    while (done < count) {
        const JDIMENSION got =
            jpeg_read_scanlines(&d, rows + done, static_cast<JDIMENSION>(count - done));
        if (got == 0) {
            std::snprintf(error.m_message, sizeof error.m_message, "the image ends early");
            return false;
        }
        done += static_cast<int>(got);
    }
    // A warning does not stop libjpeg, so full rows can still hold invented pixels. The flag
    // covers the picture since CutJpeg reset it, including warnings raised while the header was
    // read.
    return !error.m_bCorrupt;
}

// Output into a string through a staging block, so tiles grow no per-call buffers.
struct JpegDest {
    // First member for the same reason as in JpegError: c->dest is cast back to JpegDest.
    jpeg_destination_mgr m_mgr;
    std::string* m_pOut = nullptr;
    unsigned char m_block[16384];
};

void JpegDestInit(j_compress_ptr c) {
    auto* dest = reinterpret_cast<JpegDest*>(c->dest);
    dest->m_mgr.next_output_byte = dest->m_block;
    dest->m_mgr.free_in_buffer = sizeof dest->m_block;
}

// libjpeg calls this when the block is full and expects the whole block to be taken, whatever
// free_in_buffer says. TRUE means there is room again, so compression never suspends.
boolean JpegDestEmpty(j_compress_ptr c) {
    auto* dest = reinterpret_cast<JpegDest*>(c->dest);
    dest->m_pOut->append(reinterpret_cast<const char*>(dest->m_block), sizeof dest->m_block);
    JpegDestInit(c);
    return TRUE;
}

// Appends the part of the last block in use. A tile of 40000 bytes goes out as two full blocks of
// 16384 and then 7232 bytes here.
void JpegDestTerm(j_compress_ptr c) {
    auto* dest = reinterpret_cast<JpegDest*>(c->dest);
    dest->m_pOut->append(reinterpret_cast<const char*>(dest->m_block),
                         sizeof dest->m_block - dest->m_mgr.free_in_buffer);
}

bool JpegEncode(jpeg_compress_struct& c, JpegError& error, const Layout& layout, int size,
                JSAMPARRAY rows, int quality) {
    if (setjmp(error.m_jump)) {
        return false;
    }
    c.image_width = static_cast<JDIMENSION>(size);
    c.image_height = static_cast<JDIMENSION>(size);
    c.input_components = layout.m_nChannels;
    // Has to be set before jpeg_set_defaults, which derives the file's colour space from it. The
    // quality comes after, because the defaults would overwrite it.
    c.in_color_space = layout.m_nChannels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    // One call is enough for the whole tile, since the destination never suspends.
    // jpeg_finish_compress then flushes the last block and returns the object to its idle state
    // for the next tile.
    jpeg_write_scanlines(&c, rows, static_cast<JDIMENSION>(size));
    jpeg_finish_compress(&c);
    return true;
}

int WebpWrite(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
    static_cast<std::string*>(picture->custom_ptr)
        ->append(reinterpret_cast<const char*>(data), size);
    // Non-zero tells libwebp to continue; zero would abort the encoding.
    return 1;
}

int Clamp(int value, int low, int high) {
    return value < low ? low : value > high ? high : value;
}

}  // namespace

// The state that outlives a single Cut. libjpeg's objects hold pointers to the error, progress and
// destination members here, so an Impl must stay at the address where it was constructed.
struct CMetatileCutter::Impl {
    EncodeOptions m_options;
    std::vector<std::string> m_tiles = std::vector<std::string>(kMaxMetatile * kMaxMetatile);
    std::size_t m_nTiles = 0;
    std::string_view m_format;
    Layout m_layout;
    // One band of tile rows, or (interlaced PNG, WebP) the whole picture.
    std::vector<unsigned char> m_pixels;
    // Points into m_pixels and is valid only until the next Reserve, which may move the pixels.
    std::vector<unsigned char*> m_rows;
    // One row that takes the buffer rows above the first band; its content is never used.
    std::vector<unsigned char> m_skip;
    std::vector<unsigned char*> m_tileRows;

    jpeg_decompress_struct m_jpegIn{};
    jpeg_compress_struct m_jpegOut{};
    JpegError m_jpegInError{};
    JpegError m_jpegOutError{};
    jpeg_progress_mgr m_jpegProgress{};
    JpegDest m_jpegDest{};

    explicit Impl(const EncodeOptions& options) : m_options(options) {
        m_options.m_nJpegQuality = Clamp(m_options.m_nJpegQuality, 1, 100);
        m_options.m_nWebpQuality = Clamp(m_options.m_nWebpQuality, 0, 100);
        m_options.m_nPngLevel = Clamp(m_options.m_nPngLevel, 0, 9);
        m_options.m_nWebpMethod = Clamp(m_options.m_nWebpMethod, 0, 6);
        // The error manager must be in place before the object is created, because creation can
        // already report errors. The progress monitor, memory limit and destination are set after
        // creation, which clears the rest of the struct.
        m_jpegIn.err = jpeg_std_error(&m_jpegInError.m_mgr);
        m_jpegInError.m_mgr.error_exit = JpegExit;
        m_jpegInError.m_mgr.emit_message = JpegMessage;
        jpeg_create_decompress(&m_jpegIn);
        // A whole progressive picture's coefficients fit; a hostile one gets an error.
        m_jpegIn.mem->max_memory_to_use = 256L << 20;
        m_jpegProgress.progress_monitor = JpegProgress;
        m_jpegIn.progress = &m_jpegProgress;
        m_jpegOut.err = jpeg_std_error(&m_jpegOutError.m_mgr);
        m_jpegOutError.m_mgr.error_exit = JpegExit;
        m_jpegOutError.m_mgr.emit_message = JpegMessage;
        jpeg_create_compress(&m_jpegOut);
        m_jpegDest.m_mgr.init_destination = JpegDestInit;
        m_jpegDest.m_mgr.empty_output_buffer = JpegDestEmpty;
        m_jpegDest.m_mgr.term_destination = JpegDestTerm;
        m_jpegOut.dest = &m_jpegDest.m_mgr;
    }
    ~Impl() {
        jpeg_destroy_decompress(&m_jpegIn);
        jpeg_destroy_compress(&m_jpegOut);
    }

    // Row pointers over `rows` rows of m_pixels.
    void Reserve(int rows) {
        // Depends on m_layout, so the header must have been read. An 8-bit RGB picture 1280 pixels
        // wide has rows of 3840 bytes: a band of 256 rows takes 983040 bytes, the whole picture of
        // 1280 rows 4915200.
        const std::size_t stride = m_layout.RowBytes();
        m_pixels.resize(stride * static_cast<std::size_t>(rows));
        m_rows.resize(static_cast<std::size_t>(rows));
        for (int i = 0; i < rows; ++i) {
            m_rows[static_cast<std::size_t>(i)] =
                m_pixels.data() + stride * static_cast<std::size_t>(i);
        }
        m_skip.resize(stride);
    }

    bool CheckSize(const MetatileShape& shape, std::string& error) const {
        return CheckSize(shape, m_layout.m_nWidth, m_layout.m_nHeight, error);
    }

    // Takes 64-bit sizes so that a 32-bit value straight from a PNG header is compared and printed
    // as it is, without turning negative. Only an exact match passes, because the tile offsets
    // computed later rely on the shape alone.
    static bool CheckSize(const MetatileShape& shape, std::int64_t width, std::int64_t height,
                          std::string& error) {
        const int side = shape.Side();
        if (width == side && height == side) {
            return true;
        }
        error = "the metatile answer is " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels, expected " + std::to_string(side) + " x " + std::to_string(side) + " (" +
                std::to_string(shape.m_nTiles) + " x " + std::to_string(shape.m_nTiles) +
                " tiles of " + std::to_string(shape.m_nTileSize) + " pixels and a buffer of " +
                std::to_string(shape.m_nBuffer) + ")";
        return false;
    }

    // Encodes the tile whose top-left pixel is at column `x` of the rows from `rows`.
    bool EncodeTile(Kind kind, unsigned char* const* rows, int x, int size, std::string& out,
                    std::string& error) {
        out.clear();
        // No pixel is copied: the tile's row pointers lead into the decoded rows. For 8-bit RGB
        // and x = 384 each one is moved by 1152 bytes.
        const std::size_t offset = m_layout.PixelBytes() * static_cast<std::size_t>(x);
        m_tileRows.resize(static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) {
            m_tileRows[static_cast<std::size_t>(i)] = rows[i] + offset;
        }
        switch (kind) {
            case Kind::Png: {
                PngWrite write;
                write.m_pOut = &out;
                png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &write,
                                                          PngWriteError, PngWarning);
                png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
                // Covers both failed allocations, since info is also null when png is.
                // png_destroy_write_struct accepts a null struct.
                if (info == nullptr) {
                    png_destroy_write_struct(&png, nullptr);
                    error = "out of memory encoding a PNG tile";
                    return false;
                }
                const bool ok =
                    PngEncode(png, info, write, m_layout, size, m_tileRows.data(), m_options);
                png_destroy_write_struct(&png, &info);
                if (!ok) {
                    error = std::string("encoding a PNG tile: ") + write.m_message;
                }
                return ok;
            }
            case Kind::Jpeg: {
                m_jpegDest.m_pOut = &out;
                m_jpegOutError.m_bCorrupt = false;
                if (!JpegEncode(m_jpegOut, m_jpegOutError, m_layout, size, m_tileRows.data(),
                                m_options.m_nJpegQuality)) {
                    // The compressor is shared by later tiles and would refuse to start again in
                    // the middle of an image; the abort makes it idle but keeps it allocated.
                    jpeg_abort_compress(&m_jpegOut);
                    error = std::string("encoding a JPEG tile: ") + m_jpegOutError.m_message;
                    return false;
                }
                return true;
            }
            case Kind::Webp:
                return EncodeWebp(size, out, error);
        }
        return false;
    }

    bool EncodeWebp(int size, std::string& out, std::string& error) {
        WebPConfig config;
        WebPPicture picture;
        // Both calls return 0 when the library's ABI version differs from that of the headers.
        if (WebPConfigInit(&config) == 0 || WebPPictureInit(&picture) == 0) {
            error = "the WebP library does not match its headers";
            return false;
        }
        config.method = m_options.m_nWebpMethod;
        if (m_layout.m_bLossless) {
            config.lossless = 1;
            // Keeps the colour values under fully transparent pixels, which the encoder may
            // otherwise change.
            config.exact = 1;
            config.quality = 25.0f;  // lossless: effort, with the method
            // Keeps the imported pixels as ARGB; a conversion to YUV would lose precision before
            // the lossless encoder saw them.
            picture.use_argb = 1;
        } else {
            config.quality = static_cast<float>(m_options.m_nWebpQuality);
        }
        picture.width = size;
        picture.height = size;
        picture.writer = WebpWrite;
        picture.custom_ptr = &out;
        // The stride is that of the whole picture, not of the tile. As m_pixels is one contiguous
        // block, the first row pointer and this stride reach the tile's other rows.
        const int stride = static_cast<int>(m_layout.RowBytes());
        const int imported = m_layout.m_nChannels == 4
                                 ? WebPPictureImportRGBA(&picture, m_tileRows[0], stride)
                                 : WebPPictureImportRGB(&picture, m_tileRows[0], stride);
        const bool ok = imported != 0 && WebPEncode(&config, &picture) != 0;
        if (!ok) {
            error =
                "encoding a WebP tile failed (error " + std::to_string(picture.error_code) + ")";
        }
        // Needed after failure as well, since the import allocates its own pixels. The error code
        // is read before this.
        WebPPictureFree(&picture);
        return ok;
    }

    // Encodes the wanted tiles of band `band` whose rows start at `rows`.
    bool EncodeBand(Kind kind, const MetatileShape& shape, std::uint64_t wanted, int band,
                    unsigned char* const* rows, std::string& error) {
        for (int column = 0; column < shape.m_nTiles; ++column) {
            // An unwanted tile keeps its place in m_tiles and stays the empty string that Cut left
            // there.
            if ((wanted & TileBit(shape.m_nTiles, band, column)) == 0) {
                continue;
            }
            // Tiles are stored row by row: with 4 tiles on a side, band 2 and column 1 give index
            // 9.
            std::string& tile = m_tiles[static_cast<std::size_t>(band * shape.m_nTiles + column)];
            // The buffer to the left is skipped: with a buffer of 128 and tiles of 256, column 2
            // starts at pixel 640.
            if (!EncodeTile(kind, rows, shape.m_nBuffer + column * shape.m_nTileSize,
                            shape.m_nTileSize, tile, error)) {
                return false;
            }
        }
        return true;
    }

    // The last band that holds a wanted tile, or -1.
    static int LastBand(const MetatileShape& shape, std::uint64_t wanted) {
        // A mask of one band's bits. With 4 tiles on a side it is 0xF; for wanted = 0x120, band 1
        // gives 2, band 2 gives 1 and band 3 gives 0, so the result is 2. With 8 on a side the
        // largest shift is 56, within the 64 bits.
        const std::uint64_t row = (std::uint64_t{1} << shape.m_nTiles) - 1;
        int last = -1;
        for (int band = 0; band < shape.m_nTiles; ++band) {
            if (((wanted >> (band * shape.m_nTiles)) & row) != 0) {
                last = band;
            }
        }
        return last;
    }

    bool CutPng(std::string_view body, const MetatileShape& shape, std::uint64_t wanted,
                std::string& error) {
        PngRead read;
        read.m_pData = reinterpret_cast<const unsigned char*>(body.data());
        read.m_nSize = body.size();
        read.m_png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, PngReadError, PngWarning);
        read.m_info = read.m_png != nullptr ? png_create_info_struct(read.m_png) : nullptr;
        // CutPngWith may return from many places; the libpng structs are created and destroyed
        // here so that each of those returns releases them.
        const bool ok = read.m_info != nullptr && CutPngWith(read, shape, wanted, error);
        if (read.m_info == nullptr) {
            error = "out of memory decoding a PNG";
        }
        png_destroy_read_struct(&read.m_png, &read.m_info, nullptr);
        return ok;
    }

    bool PngFailed(const PngRead& read, std::string& error) {
        error = std::string("the PNG metatile answer is corrupt: ") + read.m_message;
        return false;
    }

    bool CutPngWith(PngRead& read, const MetatileShape& shape, std::uint64_t wanted,
                    std::string& error) {
        // A size past the limit is named before libpng refuses the header for it.
        if (read.m_nSize >= 24 && std::memcmp(read.m_pData + 12, "IHDR", 4) == 0) {
            // The header's data follows the 8-byte signature, a 4-byte length and the 4-byte type,
            // which puts the width at offset 16 and the height at 20, both big-endian.
            if (!CheckSize(shape, png_get_uint_32(read.m_pData + 16),
                           png_get_uint_32(read.m_pData + 20), error)) {
                return false;
            }
        }
        bool interlaced = false;
        if (!PngBegin(read, m_layout, interlaced)) {
            return PngFailed(read, error);
        }
        if (!CheckSize(shape, error)) {
            return false;
        }
        const int last = LastBand(shape, wanted);
        const int size = shape.m_nTileSize;
        if (interlaced) {
            // Every pass covers the whole picture: decode it whole.
            if (last < 0) {
                // With no tile wanted, the header check is the whole job and the call succeeds
                // with empty tiles.
                return true;
            }
            Reserve(m_layout.m_nHeight);
            if (!PngWhole(read, m_rows.data())) {
                return PngFailed(read, error);
            }
            for (int band = 0; band <= last; ++band) {
                if (!EncodeBand(Kind::Png, shape, wanted, band,
                                m_rows.data() + shape.m_nBuffer + band * size, error)) {
                    return false;
                }
            }
            return true;
        }
        Reserve(size);
        // Taken after Reserve, which may have moved m_skip.
        png_bytep skip = m_skip.data();
        for (int i = 0; i < shape.m_nBuffer && last >= 0; ++i) {
            if (!PngRows(read, &skip, 1)) {
                return PngFailed(read, error);
            }
        }
        // Bands without a wanted tile are decoded too, because the rows only come in order. Each
        // band overwrites the one before, so its tiles must be encoded first. Rows below the last
        // wanted band are not read, and damage there goes unnoticed.
        for (int band = 0; band <= last; ++band) {
            if (!PngRows(read, m_rows.data(), static_cast<png_uint_32>(size))) {
                return PngFailed(read, error);
            }
            if (!EncodeBand(Kind::Png, shape, wanted, band, m_rows.data(), error)) {
                return false;
            }
        }
        return true;
    }

    bool JpegFailed(std::string& error) {
        error = std::string("the JPEG metatile answer is corrupt: ") + m_jpegInError.m_message;
        // The decompressor is reused, so it has to be idle again before the next picture's header
        // is read.
        jpeg_abort_decompress(&m_jpegIn);
        return false;
    }

    bool CutJpeg(std::string_view body, const MetatileShape& shape, std::uint64_t wanted,
                 std::string& error) {
        // The error record outlives the call: a flag left from an earlier picture would make
        // JpegRows reject this one.
        m_jpegInError.m_bCorrupt = false;
        m_jpegInError.m_message[0] = '\0';
        if (!JpegBegin(m_jpegIn, m_jpegInError, reinterpret_cast<const unsigned char*>(body.data()),
                       body.size(), m_layout)) {
            return JpegFailed(error);
        }
        if (!CheckSize(shape, error)) {
            jpeg_abort_decompress(&m_jpegIn);
            return false;
        }
        const int last = LastBand(shape, wanted);
        if (last < 0) {
            // The header has been read, so even this early success must abort to leave the
            // decompressor idle.
            jpeg_abort_decompress(&m_jpegIn);
            return true;
        }
        if (!JpegStart(m_jpegIn, m_jpegInError)) {
            return JpegFailed(error);
        }
        const int size = shape.m_nTileSize;
        Reserve(size);
        JSAMPROW skip = m_skip.data();
        for (int i = 0; i < shape.m_nBuffer; ++i) {
            if (!JpegRows(m_jpegIn, m_jpegInError, &skip, 1)) {
                return JpegFailed(error);
            }
        }
        for (int band = 0; band <= last; ++band) {
            if (!JpegRows(m_jpegIn, m_jpegInError, m_rows.data(), size)) {
                return JpegFailed(error);
            }
            if (!EncodeBand(Kind::Jpeg, shape, wanted, band, m_rows.data(), error)) {
                jpeg_abort_decompress(&m_jpegIn);
                return false;
            }
        }
        // The rows below are not needed; the next picture starts afresh.
        jpeg_abort_decompress(&m_jpegIn);
        return true;
    }

    bool CutWebp(std::string_view body, const MetatileShape& shape, std::uint64_t wanted,
                 std::string& error) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
        WebPBitstreamFeatures features;
        // Reads only the features at the start of the data; damage further on shows up when the
        // decoder below returns null.
        if (WebPGetFeatures(data, body.size(), &features) != VP8_STATUS_OK) {
            error = "the WebP metatile answer is corrupt or truncated";
            return false;
        }
        if (features.has_animation != 0) {
            error = "the WebP metatile answer is animated";
            return false;
        }
        m_layout.m_nWidth = features.width;
        m_layout.m_nHeight = features.height;
        m_layout.m_nChannels = features.has_alpha != 0 ? 4 : 3;
        m_layout.m_nBytes = 1;
        // libwebp reports 2 for a lossless bitstream. The tiles are then encoded losslessly as
        // well, and otherwise with the lossy quality from the options.
        m_layout.m_bLossless = features.format == 2;
        if (!CheckSize(shape, error)) {
            return false;
        }
        const int last = LastBand(shape, wanted);
        if (last < 0) {
            return true;
        }
        // These decoder calls deliver the picture in one piece, so unlike the other formats there
        // is no band-wise buffer, and the bands are found by offset.
        Reserve(m_layout.m_nHeight);
        const int stride = static_cast<int>(m_layout.RowBytes());
        const std::uint8_t* decoded =
            m_layout.m_nChannels == 4
                ? WebPDecodeRGBAInto(data, body.size(), m_pixels.data(), m_pixels.size(), stride)
                : WebPDecodeRGBInto(data, body.size(), m_pixels.data(), m_pixels.size(), stride);
        if (decoded == nullptr) {
            error = "the WebP metatile answer is corrupt or truncated";
            return false;
        }
        for (int band = 0; band <= last; ++band) {
            if (!EncodeBand(Kind::Webp, shape, wanted, band,
                            m_rows.data() + shape.m_nBuffer + band * shape.m_nTileSize, error)) {
                return false;
            }
        }
        return true;
    }
};

CMetatileCutter::CMetatileCutter(const EncodeOptions& options)
    : m_pImpl(std::make_unique<Impl>(options)) {}

// Defined here, where Impl is a complete type, as unique_ptr needs that to delete it.
CMetatileCutter::~CMetatileCutter() = default;

bool CMetatileCutter::Cut(std::string_view body, const MetatileShape& shape, std::uint64_t wanted,
                          std::string& error) {
    Impl& impl = *m_pImpl;
    // Clears the full array, not just the tiles of this shape, so nothing remains from an earlier
    // Cut with a larger grid.
    for (std::string& tile : impl.m_tiles) {
        tile.clear();
    }
    impl.m_nTiles = 0;
    impl.m_format = {};
    // Runs before any arithmetic on the shape: the index into m_tiles and the shifts in LastBand
    // depend on these ranges.
    if (shape.m_nTiles < 1 || shape.m_nTiles > kMaxMetatile || shape.m_nBuffer < 0 ||
        shape.m_nBuffer > kMaxBuffer || shape.m_nTileSize < 1 || shape.m_nTileSize > kMaxTileSize) {
        error = "a metatile is 1 to 8 tiles of 1 to 1024 pixels with a buffer of 0 to 512 pixels";
        return false;
    }
    if (shape.Side() > kMaxSide) {
        error = "a metatile of " + std::to_string(shape.Side()) + " pixels is larger than " +
                std::to_string(kMaxSide) + " pixels on a side";
        return false;
    }
    const std::string_view format = SniffFormat(body);
    bool ok = false;
    wanted &= AllTiles(shape.m_nTiles);
    if (format == "png") {
        ok = impl.CutPng(body, shape, wanted, error);
    } else if (format == "jpeg") {
        ok = impl.CutJpeg(body, shape, wanted, error);
    } else if (format == "webp") {
        ok = impl.CutWebp(body, shape, wanted, error);
    } else if (body.empty()) {
        error = "the metatile answer is empty";
    } else {
        // A body starting like markup or JSON is probably a server's error message, so the error
        // text says that it is text.
        const bool text = body.front() == '<' || body.front() == '{';
        error = text ? "the metatile answer is text, not a PNG, JPEG or WebP image"
                     : "the metatile answer is not a PNG, JPEG or WebP image";
    }
    if (!ok) {
        // A late band can fail after earlier ones have been encoded; a failed Cut leaves no
        // partial set behind.
        for (std::string& tile : impl.m_tiles) {
            tile.clear();
        }
        return false;
    }
    // Set only on success. After a failure the count stays 0 and Tiles returns an empty span.
    impl.m_nTiles = static_cast<std::size_t>(shape.m_nTiles * shape.m_nTiles);
    impl.m_format = format;
    return true;
}

// Row by row from the top left, with empty strings for tiles that were not wanted. The span refers
// to the cutter's own strings, whose content the next Cut replaces.
std::span<const std::string> CMetatileCutter::Tiles() const {
    return {m_pImpl->m_tiles.data(), m_pImpl->m_nTiles};
}

// Lets the caller move the strings out; the next Cut clears and refills them in any case.
std::span<std::string> CMetatileCutter::Tiles() {
    return {m_pImpl->m_tiles.data(), m_pImpl->m_nTiles};
}

// Empty before the first Cut and after a failed one.
std::string_view CMetatileCutter::Format() const {
    return m_pImpl->m_format;
}

}  // namespace vimage
