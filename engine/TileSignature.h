#pragma once
// What the first bytes of an answer say it is: which image format or a vector tile, or, for a
// document that is neither (a WMS exception report, an error page), the first line of its text.

#include <cstddef>
#include <string>

enum TileFormat {
    TILE_FORMAT_NONE = 0,
    TILE_FORMAT_PNG,
    TILE_FORMAT_JPEG,
    TILE_FORMAT_GIF,
    TILE_FORMAT_WEBP,
    TILE_FORMAT_TIFF,
    // A Mapbox vector tile: protobuf whose first field is a layer, or a gzip stream (what a
    // vector tile server sends as is). The first bytes cannot show what a gzip stream holds:
    // the stores that keep whole tiles unpack and read it before they take it.
    TILE_FORMAT_MVT,
};

// The most bytes any of the signatures needs ("RIFF", the size, "WEBP").
inline constexpr std::size_t SIGNATURE_BYTES = 12;

// The format whose signature the bytes start with; TILE_FORMAT_NONE for any other start, and
// for bytes too few to hold the whole signature.
TileFormat ImageSignature(const char* data, std::size_t length);

inline bool IsImageSignature(const char* data, std::size_t length) {
    return ImageSignature(data, length) != TILE_FORMAT_NONE;
}

// Whether the bytes start as a gzip stream does (magic, deflate, no reserved flags).
bool IsGzipSignature(const char* data, std::size_t length);

// "png", "jpg", "gif", "webp", "tiff", "pbf"; "" for none.
const char* TileFormatName(TileFormat format);

// The first line of text of a document: markup and the five named entities taken out, runs of
// blanks made one, trimmed, at most `max` bytes. "" when the bytes are not text (a NUL or
// another control byte than tab, CR and LF) or hold no text outside the markup.
std::string DocumentFirstLine(const char* data, std::size_t length, std::size_t max = 200);
