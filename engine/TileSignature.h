#pragma once
// What the first bytes of an answer say it is: which image format, or, for a document that is
// no image (a WMS exception report, an error page), the first line of its text.

#include <cstddef>
#include <string>

enum TileFormat {
    TILE_FORMAT_NONE = 0,
    TILE_FORMAT_PNG,
    TILE_FORMAT_JPEG,
    TILE_FORMAT_GIF,
    TILE_FORMAT_WEBP,
    TILE_FORMAT_TIFF,
};

// The most bytes any of the signatures needs ("RIFF", the size, "WEBP").
inline constexpr std::size_t SIGNATURE_BYTES = 12;

// The image format whose signature the bytes start with; TILE_FORMAT_NONE for any other start,
// and for bytes too few to hold the whole signature.
TileFormat ImageSignature(const char* data, std::size_t length);

inline bool IsImageSignature(const char* data, std::size_t length) {
    return ImageSignature(data, length) != TILE_FORMAT_NONE;
}

// "png", "jpg", "gif", "webp", "tiff"; "" for none.
const char* TileFormatName(TileFormat format);

// The first line of text of a document: markup and the five named entities taken out, runs of
// blanks made one, trimmed, at most `max` bytes. "" when the bytes are not text (a NUL or
// another control byte than tab, CR and LF) or hold no text outside the markup.
std::string DocumentFirstLine(const char* data, std::size_t length, std::size_t max = 200);
