/*
 * Classifies a downloaded answer by its leading bytes and, for text documents, pulls out a
 * readable line. ImageSignature tries the fixed magic numbers first and the looser vector tile
 * test last, and TileFormatName turns its result into a short name. DocumentFirstLine works on its
 * own, in one pass over the bytes. Nothing here keeps state, and lengths are checked before bytes
 * are read, so short or empty input simply fails to match.
 */
#include "engine/TileSignature.h"

#include <cstring>

namespace {

bool StartsWith(const char* data, std::size_t length, const char* prefix, std::size_t n) {
    return length >= n && std::memcmp(data, prefix, n) == 0;
}

// Field 3 of a tile (a layer, length-delimited), its length, and the first field of the layer
// (its name, a feature, a key, a value, the extent or the version).
bool IsVectorTileHead(const char* data, std::size_t length) {
    // Three bytes are the least that can hold the layer's tag, a one-byte length and the first tag
    // inside the layer.
    if (length < 3 || data[0] != 0x1a) {
        return false;
    }
    // Steps over the length varint, whose bytes have the high bit set except the last. For 1a 80
    // 02 0a, `at` stops at 2 and the layer's first tag is data[3], 0x0a. A length of more than
    // five bytes, or an empty layer, is refused.
    std::size_t at = 1;
    while (at < length && at < 6 && (static_cast<unsigned char>(data[at]) & 0x80) != 0) {
        ++at;
    }
    if (at + 1 >= length || at >= 6 || data[1] == 0) {
        return false;
    }
    switch (static_cast<unsigned char>(data[at + 1])) {
        case 0x0a:
        case 0x12:
        case 0x1a:
        case 0x22:
        case 0x28:
        case 0x78:
            return true;
        default:
            return false;
    }
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

TileFormat ImageSignature(const char* data, std::size_t length) {
    if (StartsWith(data, length, "\x89PNG\r\n\x1a\n", 8)) {
        return TILE_FORMAT_PNG;
    }
    if (StartsWith(data, length, "\xff\xd8\xff", 3)) {
        return TILE_FORMAT_JPEG;
    }
    if (StartsWith(data, length, "GIF87a", 6) || StartsWith(data, length, "GIF89a", 6)) {
        return TILE_FORMAT_GIF;
    }
    // Bytes 4 to 7 hold the RIFF size, which varies from file to file, so they are skipped. Other
    // RIFF kinds, such as WAV, fail on the second tag.
    if (StartsWith(data, length, "RIFF", 4) && length >= 12 &&
        std::memcmp(data + 8, "WEBP", 4) == 0) {
        return TILE_FORMAT_WEBP;
    }
    // The explicit count of 4 matters: these marks contain a NUL, at which strlen would stop.
    if (StartsWith(data, length, "II*\0", 4) || StartsWith(data, length, "MM\0*", 4)) {
        return TILE_FORMAT_TIFF;
    }
    if (IsVectorTileHead(data, length) || IsGzipSignature(data, length)) {
        return TILE_FORMAT_MVT;
    }
    return TILE_FORMAT_NONE;
}

bool IsGzipSignature(const char* data, std::size_t length) {
    // Ten bytes is gzip's fixed header. The casts are needed because where char is signed, 0x8b
    // would compare as a negative number.
    return length >= 10 && static_cast<unsigned char>(data[0]) == 0x1f &&
           static_cast<unsigned char>(data[1]) == 0x8b && data[2] == 8 &&
           (static_cast<unsigned char>(data[3]) & 0xe0) == 0;
}

const char* TileFormatName(TileFormat format) {
    switch (format) {
        case TILE_FORMAT_PNG:
            return "png";
        case TILE_FORMAT_JPEG:
            return "jpg";
        case TILE_FORMAT_GIF:
            return "gif";
        case TILE_FORMAT_WEBP:
            return "webp";
        case TILE_FORMAT_TIFF:
            return "tiff";
        case TILE_FORMAT_MVT:
            return "pbf";
        default:
            return "";
    }
}

std::string DocumentFirstLine(const char* data, std::size_t length, std::size_t max) {
    static const struct {
        const char* m_szName;
        char m_cValue;
    } ENTITIES[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string line;
    bool inTag = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = data[i];
        const unsigned char u = static_cast<unsigned char>(c);
        // Tested before the tag state, so a control byte inside markup also rejects the document.
        // Bytes from 0x80 up pass, which keeps UTF-8 text.
        if ((u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7f) {
            return "";
        }
        // Line ends inside a tag are swallowed here, so a tag may span lines without ending the
        // text.
        if (inTag) {
            inTag = c != '>';
            continue;
        }
        if (c == '<') {
            // A tag parts the words around it, as a browser would show them.
            inTag = true;
            // "<b>No</b> data" gives "No data": the closing tag adds the blank and the real one
            // after it is dropped.
            if (!line.empty() && !IsBlank(line.back())) {
                line.push_back(' ');
            }
            continue;
        }
        if (c == '\r' || c == '\n') {
            while (!line.empty() && IsBlank(line.back())) {
                line.pop_back();
            }
            if (!line.empty()) {
                break;
            }
            continue;
        }
        if (IsBlank(c)) {
            if (!line.empty() && !IsBlank(line.back())) {
                line.push_back(' ');
            }
            continue;
        }
        char value = c;
        if (c == '&') {
            for (const auto& entity : ENTITIES) {
                const std::size_t n = std::strlen(entity.m_szName);
                if (StartsWith(data + i, length - i, entity.m_szName, n)) {
                    value = entity.m_cValue;
                    // The loop's own ++i takes the last byte. Each entity is decoded once, so
                    // "&amp;lt;" yields "&lt;"; an unknown one keeps its '&'.
                    i += n - 1;
                    break;
                }
            }
        }
        line.push_back(value);
        if (line.size() >= max) {
            break;
        }
    }
    while (!line.empty() && IsBlank(line.back())) {
        line.pop_back();
    }
    return line;
}
