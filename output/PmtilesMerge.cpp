#include "output/PmtilesMerge.h"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "output/MbtilesFormat.h"
#include "output/PmtilesArchive.h"
#include "output/PmtilesReader.h"

bool MergePmtiles(const std::string& out, const std::vector<std::string>& inputs,
                  std::string& error, MbtilesMergeResult* result) {
    if (inputs.empty()) {
        error = "No PMTiles archive to merge";
        return false;
    }
    struct stat st {};
    if (::lstat(out.c_str(), &st) == 0) {
        error = out + " exists already; the merge writes a new archive";
        return false;
    }
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const std::string& input : inputs) {
        if (::stat(input.c_str(), &st) != 0) {
            error = "There is no PMTiles archive " + input;
            return false;
        }
        if (!seen.insert({st.st_dev, st.st_ino}).second) {
            error = input + " is named twice";
            return false;
        }
    }
    CPmtilesArchive archive;
    if (!archive.Begin(out, error)) {
        return false;
    }
    // The last tile at a place stays, so the inputs go in from the last to the first.
    std::uint64_t offered = 0;
    std::string bytes;
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
        CPmtilesReader reader;
        if (!reader.Open(*it, error)) {
            archive.Discard();
            return false;
        }
        std::string why;
        const bool walked = reader.ForEachEntry(
            [&](const PmtilesEntry& e) {
                if (!reader.ReadContent(e, bytes, why, MAX_TILE_BYTES)) {
                    return false;
                }
                for (std::uint64_t id = e.m_nTileId; id - e.m_nTileId < e.m_nRunLength; ++id) {
                    std::int32_t z = 0;
                    std::int64_t x = 0;
                    std::int64_t y = 0;
                    if (!PmtilesTileOf(id, z, x, y)) {
                        why = "a tile id beyond the deepest zoom";
                        return false;
                    }
                    if (!archive.Add(z, x, y, bytes, why)) {
                        return false;
                    }
                    ++offered;
                }
                return true;
            },
            why);
        if (!walked || !why.empty()) {
            error = *it + ": " + why;
            archive.Discard();
            return false;
        }
    }
    if (!archive.Finish(TilesetNameOf(out), {}, error)) {
        archive.Discard();
        return false;
    }
    if (result != nullptr) {
        result->m_nTiles = archive.Addressed();
        result->m_nDuplicates = offered - archive.Addressed();
        result->m_nNoImages = 0;
    }
    return true;
}
