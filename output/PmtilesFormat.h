#pragma once
// The parts of a PMTiles (version 3) archive: the 127-byte header and the directories of
// entries on the Hilbert tile id (varint columns; the archive compresses each directory).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The header and the root directory lie in the first 16 KiB, so that a reader fetches both
// with one request.
constexpr std::size_t PMTILES_HEADER_BYTES = 127;
constexpr std::size_t PMTILES_ROOT_LIMIT = 16384;
// The deepest zoom whose tile ids fit (the format allows 31; our grids end at 30).
constexpr std::int32_t PMTILES_MAX_ZOOM = 31;

enum PmtilesCompression : std::uint8_t {
    PMTILES_COMPRESSION_UNKNOWN = 0,
    PMTILES_COMPRESSION_NONE = 1,
    PMTILES_COMPRESSION_GZIP = 2,
    PMTILES_COMPRESSION_BROTLI = 3,
    PMTILES_COMPRESSION_ZSTD = 4,
};

enum PmtilesTileType : std::uint8_t {
    PMTILES_TYPE_UNKNOWN = 0,
    PMTILES_TYPE_MVT = 1,
    PMTILES_TYPE_PNG = 2,
    PMTILES_TYPE_JPEG = 3,
    PMTILES_TYPE_WEBP = 4,
    PMTILES_TYPE_AVIF = 5,
};

struct PmtilesHeader {
    std::uint64_t m_nRootOffset = 0;
    std::uint64_t m_nRootLength = 0;
    std::uint64_t m_nMetadataOffset = 0;
    std::uint64_t m_nMetadataLength = 0;
    std::uint64_t m_nLeavesOffset = 0;
    std::uint64_t m_nLeavesLength = 0;
    std::uint64_t m_nDataOffset = 0;
    std::uint64_t m_nDataLength = 0;
    std::uint64_t m_nAddressedTiles = 0;
    std::uint64_t m_nTileEntries = 0;
    std::uint64_t m_nTileContents = 0;
    bool m_bClustered = false;
    std::uint8_t m_nInternalCompression = PMTILES_COMPRESSION_GZIP;
    std::uint8_t m_nTileCompression = PMTILES_COMPRESSION_NONE;
    std::uint8_t m_nTileType = PMTILES_TYPE_UNKNOWN;
    std::uint8_t m_nMinZoom = 0;
    std::uint8_t m_nMaxZoom = 0;
    // Degrees times 10^7.
    std::int32_t m_nMinLonE7 = 0;
    std::int32_t m_nMinLatE7 = 0;
    std::int32_t m_nMaxLonE7 = 0;
    std::int32_t m_nMaxLatE7 = 0;
    std::uint8_t m_nCenterZoom = 0;
    std::int32_t m_nCenterLonE7 = 0;
    std::int32_t m_nCenterLatE7 = 0;
};

std::string EncodePmtilesHeader(const PmtilesHeader& header);
// False with `error` for what is no version 3 header.
bool DecodePmtilesHeader(std::string_view bytes, PmtilesHeader& header, std::string& error);

// One directory entry: a run of `m_nRunLength` tiles from `m_nTileId` on sharing one content,
// or with a run length of 0 a leaf directory (offset and length in the leaf section).
struct PmtilesEntry {
    std::uint64_t m_nTileId = 0;
    std::uint64_t m_nOffset = 0;
    std::uint32_t m_nLength = 0;
    std::uint32_t m_nRunLength = 0;
};

// The tile id of an XYZ tile: the tiles of every zoom before it, then the tile's place on the
// zoom's Hilbert curve. Zoom 0 to PMTILES_MAX_ZOOM, column and row on the grid.
std::uint64_t PmtilesTileId(std::int32_t zoom, std::int64_t column, std::int64_t row);
// Back to the tile; false for an id beyond the deepest zoom.
bool PmtilesTileOf(std::uint64_t id, std::int32_t& zoom, std::int64_t& column, std::int64_t& row);
// The first tile id of `zoom` (that of its tile 0/0 on the curve's start).
std::uint64_t PmtilesZoomStart(std::int32_t zoom);

// A directory's bytes before compression, and back. Parsing is bounded by the bytes: it never
// makes more entries than the bytes could describe.
std::string SerializePmtilesDirectory(const PmtilesEntry* entries, std::size_t count);
bool ParsePmtilesDirectory(std::string_view bytes, std::vector<PmtilesEntry>& entries,
                           std::string& error);
