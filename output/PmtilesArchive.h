#pragma once
// Builds one PMTiles archive from tiles that come in any order, without holding them: each
// new content goes at once into a spool file beside the target, whose tile data starts
// where the archive's will (16 KiB in), and only the entries stay in memory (24 bytes a
// tile, and about 12 more for finding identical contents). Identical contents are stored
// once (a hash finds the candidate, a read back of it confirms). Finish sorts the entries on the
// tile id, joins runs of one content, writes the metadata and the leaf directories after the tile
// data and the header and root directory before it, and renames the spool to the target: the
// target's name only ever names a whole archive. A killed job leaves the spool (hidden,
// ".NAME.part") and nothing under the target's name; the next job on the target takes the spool
// over.
//
// Two jobs never build one target at once: the spool is flocked while it is built.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output/MappedArray.h"
#include "output/PmtilesFormat.h"
#include "output/PmtilesReader.h"
#include "output/VectorTile.h"

class CPmtilesArchive {
public:
    CPmtilesArchive() = default;
    ~CPmtilesArchive();
    CPmtilesArchive(const CPmtilesArchive&) = delete;
    CPmtilesArchive& operator=(const CPmtilesArchive&) = delete;

    // Starts building `target` (its spool taken and emptied). `kind` names the archive in
    // messages ("the PMTiles archive").
    bool Begin(const std::string& target, std::string& error);
    // A tile at its XYZ place; a later tile at the same place replaces an earlier one. The
    // first tile decides the archive's tile type; a vector tile's layers go into the
    // metadata; a vector tile in the other compression than the first is converted.
    bool Add(std::int32_t zoom, std::int64_t column, std::int64_t row, std::string_view body,
             std::string& error);
    // Every tile of an archive, each of a run of one content on its own; `added` counts them.
    bool AddAll(CPmtilesReader& reader, std::uint64_t& added, std::string& error);
    // Writes the directories and gives the archive its name. `name` is the tileset's name in
    // the metadata; `area`, when set, its bounds (else those of the deepest zoom's tiles).
    struct Bounds {
        bool m_bSet = false;
        double m_dWest = 0, m_dSouth = 0, m_dEast = 0, m_dNorth = 0;
    };
    bool Finish(const std::string& name, const Bounds& area, std::string& error);
    // Drops the spool; the target stays as it was.
    void Discard();

    bool Building() const { return m_nFd >= 0; }
    std::uint64_t Tiles() const { return m_entries.size(); }
    // The tiles that the last Finish wrote, each place once.
    std::uint64_t Addressed() const { return m_nAddressed; }
    std::uint64_t Contents() const { return m_nContents; }
    std::uint8_t TileType() const { return m_nType; }

private:
    bool Spool(std::string_view body, std::uint64_t& offset, std::string& error);
    bool SameContent(std::uint64_t offset, std::string_view body);
    void GrowTable();
    bool WriteAt(std::uint64_t at, std::string_view bytes, std::string& error);
    bool BuildDirectories(std::uint64_t leavesAt, std::string& root, std::uint64_t& leavesLength,
                          std::string& error);

    std::string m_strTarget;
    std::string m_strSpool;
    int m_nFd = -1;
    std::uint64_t m_nDataEnd = 0;  // bytes of tile data so far
    std::uint64_t m_nContents = 0;
    std::uint64_t m_nAddressed = 0;
    std::uint8_t m_nType = PMTILES_TYPE_UNKNOWN;
    std::uint8_t m_nCompression = PMTILES_COMPRESSION_NONE;
    bool m_bTyped = false;
    std::int32_t m_nMinZoom = 99;
    std::int32_t m_nMaxZoom = -1;
    // In the order added, each run length holding the entry's place in that order (so that
    // the sort keeps the later of two tiles at one place without a buffer of its own).
    CMappedArray<PmtilesEntry> m_entries;
    // Dedup: slots hold an entry's index + 1 (0 empty); m_hashes[i] is 32 bits of entry i's
    // content hash (a match is confirmed by reading the content back).
    CMappedArray<std::uint32_t> m_table;
    CMappedArray<std::uint32_t> m_hashes;
    std::size_t m_nTableUsed = 0;
    CVectorLayers m_layers;
    std::vector<VectorLayer> m_tileLayers;
    std::string m_strConverted;
    std::string m_strCompare;
};
