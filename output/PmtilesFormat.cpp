/*
 * Converts between the PMTiles structures in memory and their bytes, and between tile places and
 * tile ids. The header has fixed positions and little-endian numbers, while directories are
 * columns of variable-length numbers. Encoder and decoder of each pair must change together, as
 * each relies on the exact order and width the other uses. Nothing here does file access or
 * compression: callers pass and receive uncompressed bytes.
 */
#include "output/PmtilesFormat.h"

#include <cstring>
#include <utility>

namespace {

// Lowest byte first: 0x0102 in 2 bytes becomes 02 01.
void PutLe(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
    }
}

// Doesn't check the length, so the caller must make sure that `at + bytes` lies within the input.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
// ones.
std::uint64_t GetLe(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= std::uint64_t{static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)])}
                 << (8 * i);
    }
    return value;
}

// Seven bits to a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
// Zero still takes one byte.
void PutVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Moves `at` past the bytes it read, also when it fails. It fails when the input ends within a
// number or when ten bytes in a row, the most that 64 bits need, all ask for another.
bool GetVarint(std::string_view in, std::size_t& at, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(in[at++]);
        value |= std::uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

// One step of the Hilbert curve's turn within a square of side `n`.
void Rotate(std::uint64_t n, std::uint64_t& x, std::uint64_t& y, std::uint64_t rx,
            std::uint64_t ry) {
    if (ry == 0) {
        if (rx != 0) {
            // When called from PmtilesTileId, x and y may still carry bits at or above `n`, and
            // the subtraction then wraps around. That does no harm, as the bits below `n` come out
            // right and the later steps test no others.
            x = n - 1 - x;
            y = n - 1 - y;
        }
        std::swap(x, y);
    }
}

}  // namespace

// Writes 127 bytes: 7 of signature, 1 of version, 11 numbers of 8 bytes, 6 single bytes, and 25
// for the bounds and the centre. The order of the members in the lists is the file format.
std::string EncodePmtilesHeader(const PmtilesHeader& h) {
    std::string out = "PMTiles";
    out.push_back(3);
    for (const std::uint64_t v :
         {h.m_nRootOffset, h.m_nRootLength, h.m_nMetadataOffset, h.m_nMetadataLength,
          h.m_nLeavesOffset, h.m_nLeavesLength, h.m_nDataOffset, h.m_nDataLength,
          h.m_nAddressedTiles, h.m_nTileEntries, h.m_nTileContents}) {
        PutLe(out, v, 8);
    }
    for (const std::uint8_t v : {std::uint8_t{h.m_bClustered}, h.m_nInternalCompression,
                                 h.m_nTileCompression, h.m_nTileType, h.m_nMinZoom, h.m_nMaxZoom}) {
        out.push_back(static_cast<char>(v));
    }
    for (const std::int32_t v : {h.m_nMinLonE7, h.m_nMinLatE7, h.m_nMaxLonE7, h.m_nMaxLatE7}) {
        // Goes through the unsigned 32-bit type, so that a negative coordinate keeps its bit
        // pattern and isn't widened with its sign.
        PutLe(out, static_cast<std::uint32_t>(v), 4);
    }
    out.push_back(static_cast<char>(h.m_nCenterZoom));
    PutLe(out, static_cast<std::uint32_t>(h.m_nCenterLonE7), 4);
    PutLe(out, static_cast<std::uint32_t>(h.m_nCenterLatE7), 4);
    return out;
}

// Checks the length, the signature and the version; the offsets, lengths and zooms are passed on
// as stored.
bool DecodePmtilesHeader(std::string_view in, PmtilesHeader& h, std::string& error) {
    // The length is tested before anything else, because the reads below use fixed positions
    // without a check of their own.
    if (in.size() < PMTILES_HEADER_BYTES || in.substr(0, 7) != "PMTiles") {
        error = "not a PMTiles archive";
        return false;
    }
    if (in[7] != 3) {
        error = "a PMTiles archive of version " + std::to_string(static_cast<int>(in[7])) +
                " (only version 3 is read)";
        return false;
    }
    std::uint64_t* fields[] = {&h.m_nRootOffset,     &h.m_nRootLength,   &h.m_nMetadataOffset,
                               &h.m_nMetadataLength, &h.m_nLeavesOffset, &h.m_nLeavesLength,
                               &h.m_nDataOffset,     &h.m_nDataLength,   &h.m_nAddressedTiles,
                               &h.m_nTileEntries,    &h.m_nTileContents};
    std::size_t at = 8;
    for (std::uint64_t* field : fields) {
        *field = GetLe(in, at, 8);
        at += 8;
    }
    // The eleven numbers of 8 bytes end here: 8 + 11 * 8 = 96.
    h.m_bClustered = in[96] == 1;
    h.m_nInternalCompression = static_cast<std::uint8_t>(in[97]);
    h.m_nTileCompression = static_cast<std::uint8_t>(in[98]);
    h.m_nTileType = static_cast<std::uint8_t>(in[99]);
    h.m_nMinZoom = static_cast<std::uint8_t>(in[100]);
    h.m_nMaxZoom = static_cast<std::uint8_t>(in[101]);
    h.m_nMinLonE7 = static_cast<std::int32_t>(GetLe(in, 102, 4));
    h.m_nMinLatE7 = static_cast<std::int32_t>(GetLe(in, 106, 4));
    h.m_nMaxLonE7 = static_cast<std::int32_t>(GetLe(in, 110, 4));
    h.m_nMaxLatE7 = static_cast<std::int32_t>(GetLe(in, 114, 4));
    h.m_nCenterZoom = static_cast<std::uint8_t>(in[118]);
    h.m_nCenterLonE7 = static_cast<std::int32_t>(GetLe(in, 119, 4));
    h.m_nCenterLatE7 = static_cast<std::int32_t>(GetLe(in, 123, 4));
    return true;
}

// Gives 0, 1, 5 and 21 for zooms 0 to 3. Also used with the zoom after the last one wanted, to get
// the end of a span.
std::uint64_t PmtilesZoomStart(std::int32_t zoom) {
    // (4^zoom - 1) / 3: every tile of the zooms before.
    return ((std::uint64_t{1} << (2 * zoom)) - 1) / 3;
}

// Goes from the largest quadrant to the smallest, adding the tiles of the quadrants that the curve
// passes first, then turns the coordinates for the next level. At zoom 1 the places (0,0), (0,1),
// (1,1) and (1,0) get ids 1, 2, 3 and 4. The place must lie within the zoom's grid.
std::uint64_t PmtilesTileId(std::int32_t zoom, std::int64_t column, std::int64_t row) {
    std::uint64_t id = PmtilesZoomStart(zoom);
    auto x = static_cast<std::uint64_t>(column);
    auto y = static_cast<std::uint64_t>(row);
    for (std::uint64_t s = zoom > 0 ? std::uint64_t{1} << (zoom - 1) : 0; s > 0; s >>= 1) {
        const std::uint64_t rx = (x & s) != 0 ? 1 : 0;
        const std::uint64_t ry = (y & s) != 0 ? 1 : 0;
        id += s * s * ((3 * rx) ^ ry);
        Rotate(s, x, y, rx, ry);
    }
    return id;
}

// The inverse of PmtilesTileId, building the place from the smallest square up. Id 4 is past zoom
// 0, leaves 3 within zoom 1, and gives column 1, row 0. False means the id lies beyond the deepest
// zoom, and the outputs are then untouched.
bool PmtilesTileOf(std::uint64_t id, std::int32_t& zoom, std::int64_t& column, std::int64_t& row) {
    for (std::int32_t z = 0; z <= PMTILES_MAX_ZOOM; ++z) {
        const std::uint64_t tiles = std::uint64_t{1} << (2 * z);
        const std::uint64_t start = PmtilesZoomStart(z);
        // The zooms follow each other without gaps, so an id that gets this far is not below
        // `start` and the subtraction doesn't wrap.
        if (id - start >= tiles) {
            continue;
        }
        std::uint64_t t = id - start;
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        for (std::uint64_t s = 1; s < (std::uint64_t{1} << z); s *= 2) {
            const std::uint64_t rx = 1 & (t / 2);
            const std::uint64_t ry = 1 & (t ^ rx);
            Rotate(s, x, y, rx, ry);
            x += s * rx;
            y += s * ry;
            t /= 4;
        }
        zoom = z;
        column = static_cast<std::int64_t>(x);
        row = static_cast<std::int64_t>(y);
        return true;
    }
    return false;
}

// Writes the count and then four columns: id differences, run lengths, lengths and offsets. The
// entries must be in rising id order, or a difference would wrap around.
std::string SerializePmtilesDirectory(const PmtilesEntry* entries, std::size_t count) {
    std::string out;
    out.reserve(count * 6 + 8);
    PutVarint(out, count);
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < count; ++i) {
        PutVarint(out, entries[i].m_nTileId - last);
        last = entries[i].m_nTileId;
    }
    for (std::size_t i = 0; i < count; ++i) {
        PutVarint(out, entries[i].m_nRunLength);
    }
    for (std::size_t i = 0; i < count; ++i) {
        PutVarint(out, entries[i].m_nLength);
    }
    for (std::size_t i = 0; i < count; ++i) {
        // 0: right after the entry before; else the offset plus one.
        const bool follows =
            i > 0 && entries[i].m_nOffset == entries[i - 1].m_nOffset + entries[i - 1].m_nLength;
        // Contents at offsets 0 and 10, the first 10 bytes long, are written as 1 and 0. The first
        // entry gets its offset plus one in any case, since it has none before it to follow.
        PutVarint(out, follows ? 0 : entries[i].m_nOffset + 1);
    }
    return out;
}

// Reads the columns in the order in which SerializePmtilesDirectory writes them. After a failure
// `entries` may be partly filled and must not be used.
bool ParsePmtilesDirectory(std::string_view bytes, std::vector<PmtilesEntry>& entries,
                           std::string& error) {
    entries.clear();
    std::size_t at = 0;
    std::uint64_t count = 0;
    // Each entry takes at least four bytes, one for each of its columns.
    if (!GetVarint(bytes, at, count) || count > (bytes.size() - at) / 4) {
        error = "a broken directory";
        return false;
    }
    entries.resize(static_cast<std::size_t>(count));
    std::uint64_t id = 0;
    std::uint64_t value = 0;
    for (PmtilesEntry& e : entries) {
        // A sum of differences beyond 64 bits would wrap to a small id and break the rising order.
        if (!GetVarint(bytes, at, value) || value > UINT64_MAX - id) {
            error = "a broken directory";
            return false;
        }
        id += value;
        e.m_nTileId = id;
    }
    for (int column = 0; column < 3; ++column) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            PmtilesEntry& e = entries[i];
            if (!GetVarint(bytes, at, value)) {
                error = "a broken directory";
                return false;
            }
            if (column == 0 || column == 1) {
                if (value > UINT32_MAX) {
                    error = "a broken directory";
                    return false;
                }
                (column == 0 ? e.m_nRunLength : e.m_nLength) = static_cast<std::uint32_t>(value);
            } else if (value == 0) {
                // The first entry has no predecessor whose end it could take as its offset.
                if (i == 0) {
                    error = "a broken directory";
                    return false;
                }
                e.m_nOffset = entries[i - 1].m_nOffset + entries[i - 1].m_nLength;
            } else {
                e.m_nOffset = value - 1;
            }
        }
    }
    return true;
}
