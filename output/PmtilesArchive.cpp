/*
 * Writes a PMTiles archive in stages that must come in the order Begin, Add or AddAll, Finish.
 * Begin locks and empties the spool and resets the state that Add shares with Finish: the end of
 * the tile data, the entries, the dedup table, the zoom range and the vector layers. Add settles a
 * tile's type and compression, looks its bytes up in the table and appends them when they are new.
 * Finish turns the unsorted entries into directories and publishes the file. Failures come back as
 * false with a text in `error`, and Discard or the destructor then removes a spool still held.
 */
#include "output/PmtilesArchive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

#include "engine/TileSignature.h"
#include "output/Gzip.h"
#include "output/MbtilesFormat.h"

namespace {

// How many spool takeovers are tried when another job renames the spool under us.
constexpr int LOCK_ATTEMPTS = 8;

// The spool shares the target's folder, so the rename in Finish stays within one file system and
// replaces the target in one step. "/maps/a.pmtiles" gives "/maps/.a.pmtiles.part", and a bare
// "a.pmtiles" gives ".a.pmtiles.part".
std::string SpoolOf(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return folder + "." + name + ".part";
}

// Degrees times ten million, rounded rather than cut off: 85.0511287798066 becomes 850511288. The
// largest longitude, 180, gives 1800000000, which still fits 32 signed bits.
std::int32_t E7(double degrees) {
    return static_cast<std::int32_t>(std::lround(degrees * 1e7));
}

// Judges by the signature alone. UNKNOWN is no error here: it sends Add on to try the bytes as a
// vector tile.
std::uint8_t TypeOfImage(const std::string_view body) {
    switch (ImageSignature(body.data(), body.size())) {
        case TILE_FORMAT_PNG:
            return PMTILES_TYPE_PNG;
        case TILE_FORMAT_JPEG:
            return PMTILES_TYPE_JPEG;
        case TILE_FORMAT_WEBP:
            return PMTILES_TYPE_WEBP;
        default:
            return PMTILES_TYPE_UNKNOWN;
    }
}

// The metadata's name for a tile type. An archive of mixed image formats has the type UNKNOWN and
// gets an empty name.
const char* FormatName(std::uint8_t type) {
    switch (type) {
        case PMTILES_TYPE_MVT:
            return "pbf";
        case PMTILES_TYPE_PNG:
            return "png";
        case PMTILES_TYPE_JPEG:
            return "jpg";
        case PMTILES_TYPE_WEBP:
            return "webp";
        default:
            return "";
    }
}

// The leaves, each of `leafSize` entries, written from `leavesAt`; the root lists them.
bool WriteLeaves(int fd, const PmtilesEntry* entries, std::size_t count, std::size_t leafSize,
                 std::uint64_t leavesAt, std::string& root, std::uint64_t& length,
                 std::string& error) {
    // One entry per leaf, which together become the root directory.
    std::vector<PmtilesEntry> pointers;
    length = 0;
    std::string packed;
    for (std::size_t i = 0; i < count; i += leafSize) {
        const std::size_t n = std::min(leafSize, count - i);
        if (!GzipBytes(SerializePmtilesDirectory(entries + i, n), packed, error)) {
            return false;
        }
        // pwrite may take fewer bytes than asked, so the loop goes on from `done` until the whole
        // leaf is out.
        std::size_t done = 0;
        while (done < packed.size()) {
            const ssize_t w = ::pwrite(fd, packed.data() + done, packed.size() - done,
                                       static_cast<off_t>(leavesAt + length + done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                error =
                    std::string("Cannot write the archive's directories: ") + std::strerror(errno);
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
        // A run length of 0 is what marks an entry as a pointer to a leaf rather than a tile. Its
        // id is the first one in the leaf, and its offset counts from the start of the leaves, not
        // of the file.
        pointers.push_back(
            {entries[i].m_nTileId, length, static_cast<std::uint32_t>(packed.size()), 0});
        length += packed.size();
    }
    return GzipBytes(SerializePmtilesDirectory(pointers.data(), pointers.size()), root, error);
}

}  // namespace

// Removes the spool of a build that was not finished. After a successful Finish the descriptor is
// -1, so the archive is left alone.
CPmtilesArchive::~CPmtilesArchive() {
    Discard();
}

// Ends a build still under way, then takes the spool in steps whose order matters: open, lock,
// check that the name still leads to the locked file, and only then empty it. A target that does
// not exist yet passes the first check, because stat fails on it.
bool CPmtilesArchive::Begin(const std::string& target, std::string& error) {
    Discard();
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = target + " is not a regular file";
        return false;
    }
    m_strTarget = target;
    m_strSpool = SpoolOf(target);
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        // There is no O_TRUNC here, since the file may belong to a running job until the lock is
        // held. O_NOFOLLOW refuses a symbolic link under the spool's name, so the file behind it
        // is not emptied.
        const int fd = ::open(m_strSpool.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            error = "Cannot write beside " + target + ": " + std::strerror(errno);
            return false;
        }
        // LOCK_NB makes a second job fail at once instead of waiting for the first to end.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            error = "The PMTiles archive " + target + " is being written by another job";
            return false;
        }
        // The spool we locked must still be the one under the name: a job that finished
        // meanwhile renamed its spool to the target.
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::lstat(m_strSpool.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            // Whatever a killed job left in the spool goes here, now that both the lock and the
            // name are ours.
            if (::ftruncate(fd, 0) != 0) {
                error = "Cannot write " + m_strSpool + ": " + std::strerror(errno);
                ::close(fd);
                return false;
            }
            m_nFd = fd;
            break;
        }
        ::close(fd);
    }
    // Each attempt locked a file that had lost its name by the time it was checked.
    if (m_nFd < 0) {
        error = "Cannot take the spool of " + target;
        return false;
    }
    m_nDataEnd = 0;
    m_nContents = 0;
    m_bTyped = false;
    m_nType = PMTILES_TYPE_UNKNOWN;
    m_nCompression = PMTILES_COMPRESSION_NONE;
    // Start values that the first tile replaces through min and max. A deepest zoom still at -1
    // tells Finish that no tile came.
    m_nMinZoom = 99;
    m_nMaxZoom = -1;
    m_entries.clear();
    m_hashes.clear();
    // The size must stay a power of two, because `size - 1` serves as the mask that maps a hash to
    // a slot.
    m_table.assign_zero(1024);
    m_nTableUsed = 0;
    m_layers = CVectorLayers();
    return true;
}

// May be called at any time, also twice. The name is removed while the lock is still held: after
// the close another job could own the spool, and the unlink would take it away from that job.
void CPmtilesArchive::Discard() {
    if (m_nFd >= 0) {
        ::unlink(m_strSpool.c_str());
        ::close(m_nFd);
        m_nFd = -1;
    }
    m_entries.Free();
    m_hashes.Free();
    m_table.Free();
}

// Writes at an explicit position, so the order of the calls doesn't depend on a shared file
// position. Short writes are continued and interrupted ones repeated.
bool CPmtilesArchive::WriteAt(std::uint64_t at, std::string_view bytes, std::string& error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(m_nFd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so it is reported as a full disk.
            error = "Cannot write " + m_strSpool + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// `offset` counts from the start of the tile data, as directory entries do, and not from the start
// of the file. The end moves on only after a complete write, so the bytes of a failed one are
// overwritten by the next.
bool CPmtilesArchive::Spool(std::string_view body, std::uint64_t& offset, std::string& error) {
    offset = m_nDataEnd;
    if (!WriteAt(PMTILES_ROOT_LIMIT + m_nDataEnd, body, error)) {
        return false;
    }
    m_nDataEnd += body.size();
    ++m_nContents;
    return true;
}

// Expects that the caller has already found the lengths equal. A failed read counts as
// "different": the content is then stored a second time, which costs space but does not mix up
// tiles.
bool CPmtilesArchive::SameContent(std::uint64_t offset, std::string_view body) {
    m_strCompare.resize(body.size());
    std::size_t done = 0;
    while (done < body.size()) {
        const ssize_t n = ::pread(m_nFd, m_strCompare.data() + done, body.size() - done,
                                  static_cast<off_t>(PMTILES_ROOT_LIMIT + offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return std::memcmp(m_strCompare.data(), body.data(), body.size()) == 0;
}

// Doubles the table and places each slot anew, since the wider mask changes where a hash belongs:
// hash 1500 starts at slot 476 of 1024 (1500 & 1023) but at slot 1500 of 2048. The contents need
// no comparing here, as the table holds one slot for each content. It reads m_hashes, so the
// newest entry's hash must be there before the call.
void CPmtilesArchive::GrowTable() {
    CMappedArray<std::uint32_t> old;
    old.assign_zero(m_table.size());
    std::memcpy(old.data(), m_table.data(), m_table.size() * sizeof(std::uint32_t));
    m_table.assign_zero(old.size() * 2);
    const std::size_t mask = m_table.size() - 1;
    for (std::size_t s = 0; s < old.size(); ++s) {
        const std::uint32_t slot = old[s];
        if (slot == 0) {
            continue;
        }
        std::size_t i = m_hashes[slot - 1] & mask;
        while (m_table[i] != 0) {
            i = (i + 1) & mask;
        }
        m_table[i] = slot;
    }
}

// Works in a fixed order: check the place, find the type, bring a vector tile to the archive's
// compression, and only then hash and store. The hash is thus taken of the bytes as they lie in
// the file, which SameContent reads back.
bool CPmtilesArchive::Add(std::int32_t zoom, std::int64_t column, std::int64_t row,
                          std::string_view body, std::string& error) {
    if (m_nFd < 0) {
        error = "The PMTiles archive is not open";
        return false;
    }
    // The zoom is tested first, because the shifts below are defined only for a zoom in range. At
    // zoom 3, columns and rows run from 0 to 7.
    if (zoom < 0 || zoom > PMTILES_MAX_ZOOM || column < 0 || row < 0 ||
        column >= (std::int64_t{1} << zoom) || row >= (std::int64_t{1} << zoom)) {
        error = "The tile lies outside the tile grid";
        return false;
    }
    // An entry's length has 32 bits.
    if (body.size() > UINT32_MAX) {
        error = "The tile is larger than a PMTiles archive takes";
        return false;
    }
    std::uint8_t type = TypeOfImage(body);
    if (type == PMTILES_TYPE_UNKNOWN) {
        // Also fills m_tileLayers, which go into the archive's layers further down once the type
        // is accepted.
        if (!ReadVectorTile(body, m_tileLayers, error)) {
            error =
                "The tile is not a PNG, JPEG or WebP image or a vector tile, so the "
                "PMTiles archive cannot hold it";
            return false;
        }
        type = PMTILES_TYPE_MVT;
    }
    // Matters for vector tiles only; images are stored as they come, under "no compression".
    const bool gzipped = IsGzipSignature(body.data(), body.size());
    if (!m_bTyped) {
        m_bTyped = true;
        m_nType = type;
        m_nCompression = type == PMTILES_TYPE_MVT && gzipped ? PMTILES_COMPRESSION_GZIP
                                                             : PMTILES_COMPRESSION_NONE;
    } else if (type != m_nType) {
        // Vector tiles and images exclude each other, but image formats may mix. After a mix
        // m_nType stays UNKNOWN: each later image comes through here again and passes, and a
        // vector tile is still refused.
        if (type == PMTILES_TYPE_MVT || m_nType == PMTILES_TYPE_MVT) {
            error = std::string("The archive holds ") +
                    (m_nType == PMTILES_TYPE_MVT ? "vector tiles" : "images") +
                    (type == PMTILES_TYPE_MVT ? "; a vector tile" : "; an image") +
                    " cannot join them";
            return false;
        }
        m_nType = PMTILES_TYPE_UNKNOWN;  // images of more than one format
    }
    if (type == PMTILES_TYPE_MVT) {
        m_layers.Add(zoom, m_tileLayers);
        // One compression for every tile, as the header states it.
        const bool want = m_nCompression == PMTILES_COMPRESSION_GZIP;
        if (want != gzipped) {
            if (!(want ? GzipBytes(body, m_strConverted, error)
                       : GunzipBytes(body, std::size_t{64} << 20, m_strConverted, error))) {
                return false;
            }
            // From here `body` looks into m_strConverted, which must stay untouched until the end
            // of Add. That is why SameContent reads into a buffer of its own.
            body = m_strConverted;
        }
    }
    // Used only in memory for this build, so it doesn't matter that std::hash may differ between
    // libraries. Cutting it to 32 bits only adds candidates that the read back sorts out.
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>()(body));
    const std::size_t mask = m_table.size() - 1;
    std::size_t i = hash & mask;
    std::uint64_t offset = 0;
    bool found = false;
    // Linear probing that ends at the content or at the first empty slot, and there is an empty
    // one because the table is kept at most half full. The hash and length are compared first to
    // spare a file read. When nothing matches, `i` is left on the slot for the new content.
    for (; m_table[i] != 0; i = (i + 1) & mask) {
        const std::uint32_t e = m_table[i] - 1;
        if (m_hashes[e] == hash && m_entries[e].m_nLength == body.size() &&
            SameContent(m_entries[e].m_nOffset, body)) {
            offset = m_entries[e].m_nOffset;
            found = true;
            break;
        }
    }
    if (!found) {
        if (!Spool(body, offset, error)) {
            return false;
        }
        // The entry is appended further down, so its index will be the present size; the plus one
        // keeps 0 free for "empty".
        m_table[i] = static_cast<std::uint32_t>(m_entries.size() + 1);
        ++m_nTableUsed;
    }
    // Duplicates get a hash too, though no slot refers to them, so that m_hashes and m_entries
    // keep the same indexes.
    m_hashes.push_back(hash);
    if (m_entries.size() >= UINT32_MAX - 1) {
        error = "The PMTiles archive holds as many tiles as it can";
        return false;
    }
    // The last member is the order number for the sort, not yet a run length; Finish sets the real
    // one.
    m_entries.push_back({PmtilesTileId(zoom, column, row), offset,
                         static_cast<std::uint32_t>(body.size()),
                         static_cast<std::uint32_t>(m_entries.size())});
    // With 1024 slots, the 513th content makes the table grow (513 * 2 = 1026).
    if (m_nTableUsed * 2 > m_table.size()) {
        GrowTable();
    }
    m_nMinZoom = std::min(m_nMinZoom, zoom);
    m_nMaxZoom = std::max(m_nMaxZoom, zoom);
    return true;
}

// Reads each content once and passes it to Add for every tile of its run, where the dedup stores
// it once. `added` is counted on from the caller's value, and tiles added before a failure stay in
// the build.
bool CPmtilesArchive::AddAll(CPmtilesReader& reader, std::uint64_t& added, std::string& error) {
    std::string bytes;
    std::string why;
    const bool walked = reader.ForEachEntry(
        [&](const PmtilesEntry& e) {
            if (!reader.ReadContent(e, bytes, why, MAX_TILE_BYTES)) {
                return false;
            }
            // Compares the distance from the first id instead of an end id, as the sum of id and
            // run length could overflow.
            for (std::uint64_t id = e.m_nTileId; id - e.m_nTileId < e.m_nRunLength; ++id) {
                std::int32_t z = 0;
                std::int64_t x = 0;
                std::int64_t y = 0;
                if (!PmtilesTileOf(id, z, x, y)) {
                    why = "a tile id beyond the deepest zoom";
                    return false;
                }
                if (!Add(z, x, y, bytes, why)) {
                    return false;
                }
                ++added;
            }
            return true;
        },
        why);
    // A callback that gives up leaves its reason in `why`, so the result of the walk alone doesn't
    // decide.
    if (!walked || !why.empty()) {
        error = why.empty() ? "the archive cannot be read" : why;
        return false;
    }
    return true;
}

// Tries one root for a small archive and falls back to a root that points to leaves. With
// `leavesLength` at 0 there are no leaves and the root lists the tiles themselves. The entries
// must already be sorted and joined.
bool CPmtilesArchive::BuildDirectories(std::uint64_t leavesAt, std::string& root,
                                       std::uint64_t& leavesLength, std::string& error) {
    // Header and root share the space before the tile data, which cannot move any more.
    const std::size_t rootRoom = PMTILES_ROOT_LIMIT - PMTILES_HEADER_BYTES;
    leavesLength = 0;
    if (m_entries.size() < 16384) {
        if (!GzipBytes(SerializePmtilesDirectory(m_entries.data(), m_entries.size()), root,
                       error)) {
            return false;
        }
        if (root.size() <= rootRoom) {
            return true;
        }
    }
    // Leaves of a size that keeps the root (one entry per leaf) within its room.
    double leafSize = std::max(4096.0, static_cast<double>(m_entries.size()) / 3500);
    // Each round writes the leaves again from the same position, with a fifth more entries in
    // each, until the packed root fits. 35,000,000 entries start with leaves of 10,000, so the
    // root has 3,500 pointers; a second round takes 12,000 and needs 2,917.
    while (true) {
        if (!WriteLeaves(m_nFd, m_entries.data(), m_entries.size(),
                         static_cast<std::size_t>(leafSize), leavesAt, root, leavesLength, error)) {
            return false;
        }
        if (root.size() <= rootRoom) {
            return true;
        }
        leafSize *= 1.2;
    }
}

// Sorts and joins the entries, then writes from the back to the front: metadata, leaves, and the
// header with the root last, as it needs the positions and lengths of the others.
bool CPmtilesArchive::Finish(const std::string& name, const Bounds& area, std::string& error) {
    if (m_nFd < 0) {
        error = "The PMTiles archive is not open";
        return false;
    }
    // Only Add needs these two, so their memory is given back before the sort. No tile can be
    // added after this point until the next Begin.
    m_table.Free();
    m_hashes.Free();
    // On the tile id, then the order added: of two tiles at one place the later one stays.
    std::sort(m_entries.begin(), m_entries.end(), [](const PmtilesEntry& a, const PmtilesEntry& b) {
        return a.m_nTileId != b.m_nTileId ? a.m_nTileId < b.m_nTileId
                                          : a.m_nRunLength < b.m_nRunLength;
    });
    // The entries are compacted in place. `kept` cannot pass `i`, so no entry is overwritten
    // before it is read.
    std::size_t kept = 0;
    std::uint64_t addressed = 0;
    std::array<MapTileRange, PMTILES_MAX_ZOOM + 1> extents{};
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        // Of equal ids, the last in sort order is the latest added, so the ones before it are
        // passed over.
        if (i + 1 < m_entries.size() && m_entries[i + 1].m_nTileId == m_entries[i].m_nTileId) {
            continue;
        }
        PmtilesEntry e = m_entries[i];
        e.m_nRunLength = 1;
        ++addressed;
        std::int32_t z = 0;
        std::int64_t x = 0;
        std::int64_t y = 0;
        PmtilesTileOf(e.m_nTileId, z, x, y);
        MapTileRange& r = extents[static_cast<std::size_t>(z)];
        if (r.Empty()) {
            r = {z, x, y, x, y};
        } else {
            r.m_nX1 = std::min(r.m_nX1, x);
            r.m_nX2 = std::max(r.m_nX2, x);
            r.m_nY1 = std::min(r.m_nY1, y);
            r.m_nY2 = std::max(r.m_nY2, y);
        }
        // Joins a tile to the entry before it when the ids follow each other and the content is
        // the same. Ids 5, 6 and 7 with one offset and length become a single entry of id 5 and
        // run length 3, while `addressed` counts 3.
        if (kept > 0) {
            PmtilesEntry& last = m_entries[kept - 1];
            if (last.m_nTileId + last.m_nRunLength == e.m_nTileId &&
                last.m_nOffset == e.m_nOffset && last.m_nLength == e.m_nLength &&
                last.m_nRunLength < UINT32_MAX) {
                ++last.m_nRunLength;
                continue;
            }
        }
        m_entries[kept++] = e;
    }
    m_entries.resize_down(kept);
    // Counted again from the entries, because m_nContents includes contents whose tiles were all
    // replaced later. Their bytes remain in the tile data.
    std::uint64_t contents = 0;
    {
        CMappedArray<std::uint64_t> offsets;
        for (const PmtilesEntry& e : m_entries) {
            offsets.push_back(e.m_nOffset);
        }
        std::sort(offsets.begin(), offsets.end());
        contents = static_cast<std::uint64_t>(std::unique(offsets.begin(), offsets.end()) -
                                              offsets.begin());
    }

    PmtilesHeader header;
    header.m_nRootOffset = PMTILES_HEADER_BYTES;
    header.m_nDataOffset = PMTILES_ROOT_LIMIT;
    header.m_nDataLength = m_nDataEnd;
    header.m_nAddressedTiles = addressed;
    header.m_nTileEntries = m_entries.size();
    header.m_nTileContents = contents;
    header.m_nInternalCompression = PMTILES_COMPRESSION_GZIP;
    header.m_nTileCompression = m_nCompression;
    header.m_nTileType = m_nType;
    // The whole Web Mercator square, which stays only when there is neither a tile nor a given
    // area.
    LonLatBounds bounds{-180, -85.0511287798066, 180, 85.0511287798066};
    if (m_nMaxZoom >= 0) {
        header.m_nMinZoom = static_cast<std::uint8_t>(m_nMinZoom);
        header.m_nMaxZoom = static_cast<std::uint8_t>(m_nMaxZoom);
        bounds = TileRangeDegrees(extents[static_cast<std::size_t>(m_nMaxZoom)]);
    }
    if (area.m_bSet) {
        bounds = {area.m_dWest, area.m_dSouth, area.m_dEast, area.m_dNorth};
    }
    header.m_nMinLonE7 = E7(bounds.m_dWest);
    header.m_nMinLatE7 = E7(bounds.m_dSouth);
    header.m_nMaxLonE7 = E7(bounds.m_dEast);
    header.m_nMaxLatE7 = E7(bounds.m_dNorth);
    const LonLatPoint middle = AreaMiddle(bounds);
    header.m_nCenterZoom =
        static_cast<std::uint8_t>(m_nMaxZoom >= 0 ? CenterZoom(m_nMinZoom, m_nMaxZoom) : 0);
    header.m_nCenterLonE7 = E7(middle.m_dLon);
    header.m_nCenterLatE7 = E7(middle.m_dLat);

    std::string metadata = "{\"name\":" + JsonQuoted(name) + ",\"format\":\"" +
                           FormatName(m_nType) + "\",\"type\":\"baselayer\"";
    if (!m_layers.Empty()) {
        // Appended piece by piece: GCC 12's -Wrestrict misreads "literal" + std::string at -O3.
        metadata += ',';
        metadata += m_layers.JsonMember();
    }
    metadata += "}";
    std::string packed;
    if (!GzipBytes(metadata, packed, error)) {
        return false;
    }
    header.m_nMetadataOffset = PMTILES_ROOT_LIMIT + m_nDataEnd;
    header.m_nMetadataLength = packed.size();
    if (!WriteAt(header.m_nMetadataOffset, packed, error)) {
        return false;
    }
    header.m_nLeavesOffset = header.m_nMetadataOffset + header.m_nMetadataLength;
    std::string root;
    if (!BuildDirectories(header.m_nLeavesOffset, root, header.m_nLeavesLength, error)) {
        return false;
    }
    header.m_nRootLength = root.size();
    const std::uint64_t end = header.m_nLeavesOffset + header.m_nLeavesLength;
    // Header and root go out in one piece, with the root directly behind the header, where
    // m_nRootOffset says it is.
    if (!WriteAt(0, EncodePmtilesHeader(header) + root, error)) {
        return false;
    }
    // Leaves of an attempt that left the root too large may lie beyond the end.
    if (::ftruncate(m_nFd, static_cast<off_t>(end)) != 0 || ::fsync(m_nFd) != 0) {
        error = "Cannot write " + m_strSpool + ": " + std::strerror(errno);
        return false;
    }
    // Comes after the fsync, so the name is not given to data still waiting to be written, and
    // before the close, so the lock holds until the spool's name is gone. A job that opened the
    // old spool meanwhile notices the change in Begin and tries again.
    if (::rename(m_strSpool.c_str(), m_strTarget.c_str()) != 0) {
        error = "Cannot name the archive " + m_strTarget + ": " + std::strerror(errno);
        return false;
    }
    ::close(m_nFd);
    // Keeps a later Discard from unlinking anything under the spool's name.
    m_nFd = -1;
    m_nAddressed = addressed;
    m_entries.Free();
    return true;
}
