/*
 * Looks up tiles through one read-only descriptor. Open fills m_header and m_root, on which the
 * other calls rely; Find then descends from the root through Leaf to the entry covering a tile id,
 * and ReadContent fetches the bytes that entry names. ForEachEntry walks the same tree depth
 * first. Directories, tile contents and metadata all pass through ReadAt, which holds the range
 * against the file size. Lookups reorder and evict the shared leaf cache, so threads sharing a
 * reader need a lock around it.
 */
#include "output/PmtilesReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/TileSignature.h"
#include "output/Gzip.h"

namespace {

constexpr std::size_t CACHED_LEAVES = 8;
// Root and up to three levels of leaves, as other readers go.
constexpr int MAX_DEPTH = 4;

// The last entry whose id is at most `id`, or null.
const PmtilesEntry* Covering(const std::vector<PmtilesEntry>& entries, std::uint64_t id) {
    // Needs entries sorted by tile id. With ids 0, 5 and 9, a search for 7 stops at 9 and steps
    // back to 5. Whether the run of that entry reaches the id is left to Find.
    const auto it = std::upper_bound(
        entries.begin(), entries.end(), id,
        [](std::uint64_t value, const PmtilesEntry& e) { return value < e.m_nTileId; });
    return it == entries.begin() ? nullptr : &*(it - 1);
}

}  // namespace

CPmtilesReader::~CPmtilesReader() {
    Close();
}

// Can be called repeatedly. The descriptor goes back to -1, which Find and ForEachEntry take as
// "not open".
void CPmtilesReader::Close() {
    if (m_nFd >= 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
    m_root.clear();
    // Cached leaves are keyed by their offset alone, so any left over would answer for the next
    // archive opened.
    m_leaves.clear();
}

bool CPmtilesReader::Open(const std::string& path, std::string& error) {
    Close();
    m_strPath = path;
    m_nFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (m_nFd < 0 || ::fstat(m_nFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // errno is consulted only when open itself failed; a directory or device that did open
        // gets the plain message.
        error = m_nFd < 0 && errno == ENOENT ? "There is no PMTiles archive " + path
                                             : "Cannot read " + path;
        if (m_nFd < 0 && errno != ENOENT) {
            error += std::string(": ") + std::strerror(errno);
        }
        Close();
        return false;
    }
    m_nSize = static_cast<std::uint64_t>(st.st_size);
    std::string bytes;
    std::string why;
    // A file shorter than a header is read as far as it goes, so that the decoder judges it and
    // gives the reason.
    if (!ReadAt(0, std::min<std::uint64_t>(m_nSize, PMTILES_HEADER_BYTES), bytes, why) ||
        !DecodePmtilesHeader(bytes, m_header, why)) {
        error = path + " is " + why;
        Close();
        return false;
    }
    const std::uint8_t c = m_header.m_nInternalCompression;
    // An unknown compression is let through because Unpack then decides by the gzip signature.
    if (c != PMTILES_COMPRESSION_NONE && c != PMTILES_COMPRESSION_GZIP &&
        c != PMTILES_COMPRESSION_UNKNOWN) {
        error = path + "'s directories are compressed otherwise than with gzip, which is not read";
        Close();
        return false;
    }
    // The root comes last because reading it needs m_nSize and the compression from the decoded
    // header.
    if (!Directory(m_header.m_nRootOffset, m_header.m_nRootLength, m_root, why)) {
        error = path + ": the root directory is " + why;
        Close();
        return false;
    }
    return true;
}

bool CPmtilesReader::ReadAt(std::uint64_t at, std::uint64_t length, std::string& bytes,
                            std::string& error) {
    // Subtracting keeps the check from wrapping, as at + length could for huge values. In a file
    // of 100 bytes, 20 bytes at 90 are refused because only 10 remain. Passing it also caps the
    // resize below at the file size.
    if (at > m_nSize || length > m_nSize - at) {
        error = "beyond the end of the file";
        return false;
    }
    bytes.resize(static_cast<std::size_t>(length));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pread may deliver less than asked, so the loop continues from what has arrived. A result
        // of 0 means the file has become shorter since Open measured it.
        const ssize_t n =
            ::pread(m_nFd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? std::string("unreadable: ") + std::strerror(errno) : "cut short";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool CPmtilesReader::Unpack(std::string& bytes, std::string& error) {
    const bool gzip = m_header.m_nInternalCompression == PMTILES_COMPRESSION_GZIP ||
                      (m_header.m_nInternalCompression == PMTILES_COMPRESSION_UNKNOWN &&
                       IsGzipSignature(bytes.data(), bytes.size()));
    if (!gzip) {
        return true;
    }
    std::string plain;
    // The cap applies to the unpacked size, since a few gzip bytes can expand enormously.
    if (!GunzipBytes(bytes, MAX_DIRECTORY_BYTES, plain, error)) {
        return false;
    }
    bytes.swap(plain);
    return true;
}

bool CPmtilesReader::Directory(std::uint64_t at, std::uint64_t length,
                               std::vector<PmtilesEntry>& entries, std::string& error) {
    std::string bytes;
    // The stored length is bounded before anything is allocated; for an uncompressed directory
    // this is the only size limit, as Unpack passes it through.
    if (length > MAX_DIRECTORY_BYTES) {
        error = "too large";
        return false;
    }
    if (!ReadAt(at, length, bytes, error) || !Unpack(bytes, error)) {
        return false;
    }
    return ParsePmtilesDirectory(bytes, entries, error);
}

// The result points into the cache and holds only until that leaf is evicted or the reader is
// closed. Find uses it at once, while Walk copies it.
const std::vector<PmtilesEntry>* CPmtilesReader::Leaf(const PmtilesEntry& pointer,
                                                      std::string& error) {
    for (auto it = m_leaves.begin(); it != m_leaves.end(); ++it) {
        if (it->m_nOffset == pointer.m_nOffset) {
            // Splicing moves the list node without copying the entries, and the front place marks
            // it as the most recently used.
            m_leaves.splice(m_leaves.begin(), m_leaves, it);
            return &m_leaves.front().m_entries;
        }
    }
    // Leaf offsets count from the start of the leaf section, not of the file.
    if (pointer.m_nOffset > m_header.m_nLeavesLength ||
        pointer.m_nLength > m_header.m_nLeavesLength - pointer.m_nOffset) {
        error = m_strPath + ": a leaf directory lies outside its section";
        return nullptr;
    }
    // Built apart from the cache, so a leaf that fails to read or parse evicts nothing and is not
    // kept.
    CachedLeaf leaf;
    leaf.m_nOffset = pointer.m_nOffset;
    std::string why;
    if (!Directory(m_header.m_nLeavesOffset + pointer.m_nOffset, pointer.m_nLength, leaf.m_entries,
                   why)) {
        error = m_strPath + ": a leaf directory is " + why;
        return nullptr;
    }
    if (m_leaves.size() >= CACHED_LEAVES) {
        m_leaves.pop_back();
    }
    m_leaves.push_front(std::move(leaf));
    return &m_leaves.front().m_entries;
}

int CPmtilesReader::Find(std::int32_t zoom, std::int64_t column, std::int64_t row,
                         PmtilesEntry& entry, std::string& error) {
    if (m_nFd < 0) {
        error = "No PMTiles archive is open";
        return -1;
    }
    // A place off the grid is simply no tile, not an error. Zoom is tested first to keep the
    // shifts defined; zoom 2, for example, allows columns and rows 0 to 3.
    if (zoom < 0 || zoom > PMTILES_MAX_ZOOM || column < 0 || row < 0 ||
        column >= (std::int64_t{1} << zoom) || row >= (std::int64_t{1} << zoom)) {
        return 0;
    }
    const std::uint64_t id = PmtilesTileId(zoom, column, row);
    const std::vector<PmtilesEntry>* entries = &m_root;
    // The bound also ends a chain of leaves that leads back to itself.
    for (int depth = 0; depth < MAX_DEPTH; ++depth) {
        const PmtilesEntry* e = Covering(*entries, id);
        if (e == nullptr) {
            return 0;
        }
        if (e->m_nRunLength > 0) {
            // An entry at id 100 with run length 3 covers 100 to 102: 102 gives 2 and is found,
            // 103 gives 3 and is not. Covering ensures the id is not below the entry's, so the
            // subtraction cannot wrap.
            if (id - e->m_nTileId >= e->m_nRunLength) {
                return 0;
            }
            entry = *e;
            return 1;
        }
        // Copied because e may point into a cached leaf, and Leaf changes that cache.
        const PmtilesEntry pointer = *e;
        entries = Leaf(pointer, error);
        if (entries == nullptr) {
            return -1;
        }
    }
    error = m_strPath + ": its leaf directories nest too deep";
    return -1;
}

bool CPmtilesReader::ReadContent(const PmtilesEntry& entry, std::string& bytes, std::string& error,
                                 std::size_t limit) {
    if (entry.m_nLength > limit) {
        error = m_strPath + ": a tile is larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    // Tile offsets count from the start of the data section. ReadAt still checks the file's real
    // size, since the header may claim a longer section than the file has.
    if (entry.m_nOffset > m_header.m_nDataLength ||
        entry.m_nLength > m_header.m_nDataLength - entry.m_nOffset) {
        error = m_strPath + ": a tile lies outside the tile data";
        return false;
    }
    std::string why;
    if (!ReadAt(m_header.m_nDataOffset + entry.m_nOffset, entry.m_nLength, bytes, why)) {
        error = m_strPath + ": a tile is " + why;
        return false;
    }
    return true;
}

int CPmtilesReader::Read(std::int32_t zoom, std::int64_t column, std::int64_t row,
                         std::string& bytes, std::string& error, std::size_t limit) {
    PmtilesEntry entry;
    const int found = Find(zoom, column, row, entry, error);
    if (found <= 0) {
        return found;
    }
    // A tile that has an entry but cannot be read is an error, never "no tile".
    return ReadContent(entry, bytes, error, limit) ? 1 : -1;
}

bool CPmtilesReader::Walk(const std::vector<PmtilesEntry>& entries, int depth,
                          const std::function<bool(const PmtilesEntry&)>& visit, bool& stopped,
                          std::string& error) {
    for (const PmtilesEntry& e : entries) {
        if (e.m_nRunLength > 0) {
            if (!visit(e)) {
                // Stopping early is a success: the return value is false only for errors, and the
                // flag tells the callers up the recursion to stop as well.
                stopped = true;
                return true;
            }
            continue;
        }
        // The root is depth 0, so leaves are followed down to depth 3, the same reach as in Find.
        if (depth + 1 >= MAX_DEPTH) {
            error = m_strPath + ": its leaf directories nest too deep";
            return false;
        }
        // A copy: the cache may drop the leaf while its children are read.
        const std::vector<PmtilesEntry>* leaf = Leaf(e, error);
        if (leaf == nullptr) {
            return false;
        }
        if (!m_walked.insert(e.m_nOffset).second) {
            // Each leaf is named once; a loop of them would never end.
            error = m_strPath + ": a leaf directory is named twice";
            return false;
        }
        const std::vector<PmtilesEntry> children = *leaf;
        if (!Walk(children, depth + 1, visit, stopped, error)) {
            return false;
        }
        if (stopped) {
            return true;
        }
    }
    return true;
}

bool CPmtilesReader::ForEachEntry(const std::function<bool(const PmtilesEntry&)>& visit,
                                  std::string& error) {
    if (m_nFd < 0) {
        error = "No PMTiles archive is open";
        return false;
    }
    bool stopped = false;
    // The set serves a single pass; offsets left from an earlier one would make its leaves look
    // named twice. For the same reason, visit must not start another ForEachEntry on this reader.
    m_walked.clear();
    const bool walked = Walk(m_root, 0, visit, stopped, error);
    m_walked.clear();
    return walked;
}

bool CPmtilesReader::Metadata(std::string& json, std::string& error) {
    if (m_header.m_nMetadataLength > MAX_DIRECTORY_BYTES) {
        error = m_strPath + ": its metadata is too large";
        return false;
    }
    std::string why;
    // The caller's string doubles as the read buffer, so after a failure it may hold partial or
    // still packed bytes.
    if (!ReadAt(m_header.m_nMetadataOffset, m_header.m_nMetadataLength, json, why) ||
        !Unpack(json, why)) {
        error = m_strPath + ": its metadata is " + why;
        return false;
    }
    return true;
}
