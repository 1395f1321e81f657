#pragma once
// Reads a PMTiles (version 3) archive: the header, the root directory and leaves as they are
// needed (the last few kept), tiles by their XYZ place. Every offset and length is checked
// against the file before it is used, and no directory is unpacked beyond a bound, so a
// broken or hostile archive gives an error, never a crash or an allocation it names.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "output/PmtilesFormat.h"

class CPmtilesReader {
public:
    // The most bytes a directory or the metadata may unpack to.
    static constexpr std::size_t MAX_DIRECTORY_BYTES = std::size_t{32} << 20;

    CPmtilesReader() = default;
    ~CPmtilesReader();
    CPmtilesReader(const CPmtilesReader&) = delete;
    CPmtilesReader& operator=(const CPmtilesReader&) = delete;

    bool Open(const std::string& path, std::string& error);
    void Close();
    const PmtilesHeader& Header() const { return m_header; }

    // The entry that holds the tile: 1 found, 0 no tile there, -1 error.
    int Find(std::int32_t zoom, std::int64_t column, std::int64_t row, PmtilesEntry& entry,
             std::string& error);
    // The tile's bytes as stored (in the header's tile compression), at most `limit` of them.
    int Read(std::int32_t zoom, std::int64_t column, std::int64_t row, std::string& bytes,
             std::string& error, std::size_t limit);
    bool ReadContent(const PmtilesEntry& entry, std::string& bytes, std::string& error,
                     std::size_t limit);
    // Every tile entry in tile-id order, leaves followed; `visit` returns false to stop.
    bool ForEachEntry(const std::function<bool(const PmtilesEntry&)>& visit, std::string& error);
    // The metadata's JSON text, unpacked.
    bool Metadata(std::string& json, std::string& error);

private:
    bool ReadAt(std::uint64_t at, std::uint64_t length, std::string& bytes, std::string& error);
    bool Unpack(std::string& bytes, std::string& error);
    bool Directory(std::uint64_t at, std::uint64_t length, std::vector<PmtilesEntry>& entries,
                   std::string& error);
    const std::vector<PmtilesEntry>* Leaf(const PmtilesEntry& pointer, std::string& error);
    bool Walk(const std::vector<PmtilesEntry>& entries, int depth,
              const std::function<bool(const PmtilesEntry&)>& visit, bool& stopped,
              std::string& error);

    std::string m_strPath;
    int m_nFd = -1;
    std::uint64_t m_nSize = 0;
    PmtilesHeader m_header;
    std::vector<PmtilesEntry> m_root;
    struct CachedLeaf {
        std::uint64_t m_nOffset = 0;
        std::vector<PmtilesEntry> m_entries;
    };
    std::list<CachedLeaf> m_leaves;  // the most recent first
    std::set<std::uint64_t> m_walked;
};
