/*
 * Builds one tile database out of several, in two stages. First every input is locked, opened and
 * checked while nothing has been created yet: no repeated file, no clashing formats, and shard
 * records that fit together unless the options waive that. Then the tiles are copied in input
 * order into a temporary file beside the output, the shard record and the metadata follow, and the
 * file is synced and renamed into place. The inputs' locks and connections stay open across both
 * stages, so the records checked first still describe the tiles copied later. A failure once the
 * temporary file exists ends in its removal.
 */
#include "output/MbtilesMerge.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "engine/JobSettings.h"
#include "geo/TileMath.h"
#include "output/MbtilesDb.h"
#include "output/MbtilesFormat.h"
#include "output/MbtilesLock.h"
#include "output/VectorTile.h"

namespace {

// PutTile calls in one transaction, those that find their place taken included.
constexpr int MERGE_BATCH_TILES = 2000;

// One input, locked against a job writing it while it is read.
struct Input {
    std::string m_strPath;
    // Declared before the database and so destroyed after it: members go in reverse order, and the
    // connection must be gone before the lock is.
    CMbtilesLock m_lock;
    CMbtilesDb m_db;
    std::string m_strFormat;
    bool m_bHaveBounds = false;
    LonLatBounds m_bounds;
};

// Takes the bounds the file states, or works them out from its tiles when it states none that
// parse. False has two meanings: with `error` empty there are no tiles to measure, with a text in
// it the read failed. The caller must therefore pass an empty `error`.
bool BoundsOf(CMbtilesDb& db, LonLatBounds& bounds, std::string& error) {
    std::string text;
    if (db.GetMetadata("bounds", text) && ParseBoundsText(text, bounds)) {
        return true;
    }
    std::vector<MapTileRange> extents;
    if (!db.ZoomExtents(extents, error)) {
        return false;
    }
    // The first range replaces `bounds` instead of widening it: a union with whatever it held
    // before could stretch the result over places without tiles.
    bool any = false;
    for (const MapTileRange& range : extents) {
        const LonLatBounds b = TileRangeDegrees(range);
        bounds = any ? UnionBounds(bounds, b) : b;
        any = true;
    }
    return any;
}

// The results are ignored, since a side file may not exist. MergeInto has returned by the time
// this runs, so its connection is gone before the files are.
void RemoveDatabase(const std::string& path) {
    ::unlink(path.c_str());
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    ::unlink((path + "-journal").c_str());
}

// Fills `temp` and gives it the name `out`. On false the file may hold batches already committed,
// which no rollback undoes, so the caller has to delete it. `result` arrives with the shard report
// set and its counters at zero; the tiles copied are checked against that report.
bool MergeInto(const std::string& temp, const std::string& out,
               std::vector<std::unique_ptr<Input>>& inputs, const MbtilesMergeOptions& options,
               std::string& error, MbtilesMergeResult& result) {
    // Declared before `db`, so every early return destroys the connection first and the lock after
    // it.
    CMbtilesLock lock;
    if (!lock.Acquire(temp, true, false, error)) {
        return false;
    }
    CMbtilesDb db;
    // The tileset is named after `out`, because `temp` has a random name that is gone after the
    // rename.
    if (!db.OpenForWriting(temp, TilesetNameOf(out), error)) {
        return false;
    }
    // The set's format: the first input's that names one.
    std::string setFormat;
    for (auto& input : inputs) {
        if (setFormat.empty()) {
            setFormat = input->m_strFormat;
        }
    }
    // Both start outside the valid zooms, so the first stored tile sets both: a tile at zoom 5
    // gives 5 and 5.
    std::int32_t minZoom = MAX_ZOOM + 1;
    std::int32_t maxZoom = -1;
    int batch = 0;
    bool failed = false;
    // Vector tiles: the layers of every tile merged, for the set's `json`.
    const bool vector = setFormat == "pbf";
    CVectorLayers layers;
    std::vector<VectorLayer> tileLayers;
    for (auto& input : inputs) {
        const bool read = input->m_db.ForEachTile(
            [&](std::int32_t zoom, std::int64_t column, std::int64_t row, std::string_view data) {
                // At zoom 3 the grid runs from 0 to 7, so a row with column 8 is passed over. It
                // enters no counter.
                if (column < 0 || column >= (std::int64_t{1} << zoom) || row < 0 ||
                    row >= (std::int64_t{1} << zoom)) {
                    return true;  // not a place of the grid
                }
                // Only images go in: what a map program would not show is counted instead.
                const std::string format = TileImageFormat(data.data(), data.size());
                // When no input names a format, images of every format that TileImageFormat knows
                // go in.
                if (format.empty() || (!setFormat.empty() && format != setFormat)) {
                    ++result.m_nNoImages;
                    return true;
                }
                // Nor what no reader would decode.
                int width = 0;
                int height = 0;
                // The limit applies only where the size can be read; a tile of unknown size goes
                // in.
                if (TileImageSize(data.data(), data.size(), width, height) &&
                    (width > MAX_TILE_SIDE || height > MAX_TILE_SIDE)) {
                    ++result.m_nTooLarge;
                    return true;
                }
                // Opened by the first tile that is to be written, so skipped tiles start no
                // transaction.
                if (batch == 0 && !db.BeginBatch(error)) {
                    failed = true;
                    return false;
                }
                bool stored = false;
                // Inputs are read in order and a place that is taken keeps its tile, so the
                // earlier input wins and `stored` comes back false.
                if (!db.PutTile(zoom, column, row, data, TileImageId(data), true, stored, error)) {
                    failed = true;
                    return false;
                }
                std::string why;
                // A vector tile that cannot be parsed is still kept; only its layers are absent
                // from the list.
                if (stored && vector && ReadVectorTile(data, tileLayers, why)) {
                    layers.Add(zoom, tileLayers);
                }
                if (stored) {
                    ++result.m_nTiles;
                    minZoom = std::min(minZoom, zoom);
                    maxZoom = std::max(maxZoom, zoom);
                } else {
                    ++result.m_nDuplicates;
                }
                // With 4500 calls this commits after 2000 and 4000 and leaves 500 in the open
                // transaction, which the record and the metadata then join.
                if (++batch == MERGE_BATCH_TILES) {
                    batch = 0;
                    if (!db.CommitBatch(error)) {
                        failed = true;
                        return false;
                    }
                }
                return true;
            },
            error);
        // The copy can stop for two reasons. When the callback failed, `error` is about the output
        // and stays as it is; otherwise the reading failed and the message gets the input's path.
        if (!read || failed) {
            // A reader's error names its file already.
            if (!failed && error.find(input->m_strPath) == std::string::npos) {
                error = "Cannot read " + input->m_strPath + ": " + error;
            }
            db.RollbackBatch();
            return false;
        }
    }
    // Disjoint complete shards hold every tile once: any other figure means they were not.
    const ShardReport& shards = result.m_shards;
    std::uint64_t recorded = 0;
    std::uint64_t missing = 0;
    for (const ShardFile& file : shards.m_files) {
        recorded += file.m_record.m_nStored;
        missing += file.m_record.m_nMissing;
    }
    // Two shards that record 600 and 400 tiles match files that gave 990 tiles and 10 rows without
    // a usable image, as 990 + 10 = 1000. A single place held twice breaks the match whatever the
    // sum.
    const bool counted =
        result.m_nDuplicates == 0 && result.m_nTiles + result.m_nNoImages == recorded;
    // When incomplete merges are allowed, a mismatch passes here and only costs the result its
    // complete mark.
    if (!options.m_bAllowIncomplete && !counted) {
        error = "Cannot merge: the shards' records say " + std::to_string(recorded) +
                " tiles, the files hold " + std::to_string(result.m_nTiles) + " (" +
                std::to_string(result.m_nDuplicates) + " places held twice)";
        db.RollbackBatch();
        return false;
    }
    result.m_bComplete = shards.Complete() && counted;
    // Zero means that the last batch was just committed or that no tile was written, so the record
    // and the metadata need a new transaction.
    if (batch == 0 && !db.BeginBatch(error)) {
        return false;
    }
    ShardRecord record;
    record.m_strFingerprint = shards.m_strFingerprint;
    record.m_strPlan = shards.m_strPlan;
    record.m_strVersion = RecordVersion();
    record.m_nJobTiles = shards.m_nJobTiles;
    record.m_nPlanned = shards.m_nJobTiles;
    // The tiles copied, not the sum of the inputs' records: 990 in the example above, where 10
    // rows were left out.
    record.m_nStored = result.m_nTiles;
    record.m_nMissing = missing;
    record.m_bComplete = result.m_bComplete;
    if (!db.PutShardRecord(record, error)) {
        db.RollbackBatch();
        return false;
    }

    // The metadata: ours first, then every other key of the first input that has it.
    std::string format;
    bool haveBounds = false;
    LonLatBounds bounds;
    std::string type = "baselayer";
    for (auto& input : inputs) {
        if (format.empty()) {
            format = input->m_strFormat;
        }
        if (input->m_bHaveBounds) {
            bounds = haveBounds ? UnionBounds(bounds, input->m_bounds) : input->m_bounds;
            haveBounds = true;
        }
    }
    // No tile was stored and the starting values are still there; neither is a valid zoom, so 0
    // replaces both.
    if (maxZoom < 0) {
        minZoom = 0;
        maxZoom = 0;
    }
    // The names settled here. The copy below skips each name in this set, so an input's own
    // minzoom cannot replace the merged one.
    std::set<std::string> keys = {"name", "format", "bounds", "center", "minzoom", "maxzoom"};
    bool stored =
        (format.empty() || db.SetMetadata("format", format, error)) &&
        db.SetMetadata("minzoom", std::to_string(minZoom), error) &&
        db.SetMetadata("maxzoom", std::to_string(maxZoom), error) &&
        (!haveBounds || (db.SetMetadata("bounds", FormatBoundsText(bounds), error) &&
                         db.SetMetadata("center", FormatCenterText(bounds, minZoom), error)));
    // Without layers, `json` stays out of `keys` and is copied below like other keys.
    if (stored && vector && !layers.Empty()) {
        // The layers of every input, and what else the first input's `json` says.
        std::string json;
        for (auto& input : inputs) {
            if (input->m_db.GetMetadata("json", json)) {
                break;
            }
        }
        keys.insert("json");
        stored = db.SetMetadata("json", TileJsonWithLayers(json, layers), error);
    }
    for (auto& input : inputs) {
        std::vector<std::pair<std::string, std::string>> entries;
        // Also ends the loop after a failure in an earlier step or input, keeping the `error` of
        // that step.
        if (!stored || !input->m_db.AllMetadata(entries, error)) {
            stored = false;
            break;
        }
        for (const auto& [name, value] : entries) {
            // The insert succeeds only for a name not met before, so the first input that has a
            // key decides its value.
            if (keys.insert(name).second && !db.SetMetadata(name, value, error)) {
                stored = false;
                break;
            }
        }
    }
    // The last tiles, the shard record and the metadata are committed together.
    if (!stored || !db.CommitBatch(error)) {
        db.RollbackBatch();
        return false;
    }
    bool walKept = false;
    if (!db.Finish(walKept, error)) {
        return false;  // the caller removes the unnamed file and its WAL
    }
    lock.Release();
    // The file is complete: make it durable before it takes its name.
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        error = "Cannot write " + temp + ": " + std::strerror(errno);
        // The message is built before the close, which may change errno.
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    ::close(fd);
    // Fails if `out` has appeared since the check at the start, where a plain rename would replace
    // it.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno == EEXIST
                    ? out + " already exists; a merge writes a new file"
                    : "Cannot name the merged file " + out + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// Nothing is created until the inputs have passed, so an early return only has to drop them, which
// their destructors do. `resultOut` may be null and is written on success only.
bool MergeMbtiles(const std::string& out, const std::vector<std::string>& inputs,
                  std::string& error, MbtilesMergeResult* resultOut,
                  const MbtilesMergeOptions& options) {
    MbtilesMergeResult result;
    if (inputs.empty()) {
        error = "Name the MBTiles files to merge";
        return false;
    }
    struct stat st {};
    // lstat also finds a symbolic link whose target is missing, which stat would report as no
    // file.
    if (::lstat(out.c_str(), &st) == 0) {
        error = out + " already exists; a merge writes a new file";
        return false;
    }
    std::vector<std::unique_ptr<Input>> opened;
    std::set<std::pair<unsigned long long, unsigned long long>> seen;
    for (const std::string& path : inputs) {
        if (::stat(path.c_str(), &st) != 0) {
            error = "Cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        // Device and inode identify the file itself, so a second path that reaches it through a
        // link is caught too.
        if (!seen.insert({st.st_dev, st.st_ino}).second) {
            error = path + " is named twice";
            return false;
        }
        auto input = std::make_unique<Input>();
        input->m_strPath = path;
        // Locked before it is opened, so that no job can begin to write between the two.
        if (!input->m_lock.Acquire(path, false, false, error) ||
            !input->m_db.OpenForReading(path, error)) {
            return false;
        }
        input->m_strFormat = input->m_db.Format();
        std::string readError;
        input->m_bHaveBounds = BoundsOf(input->m_db, input->m_bounds, readError);
        // False from BoundsOf alone is no failure: an input without tiles is merged without
        // bounds.
        if (!readError.empty()) {
            error = readError;
            return false;
        }
        // Compared with every earlier input, because one may name no format. With none, png and
        // jpg in that order, the third passes against the first and is refused only against the
        // second.
        for (const auto& other : opened) {
            if (!input->m_strFormat.empty() && !other->m_strFormat.empty() &&
                input->m_strFormat != other->m_strFormat) {
                error = "Cannot merge " + other->m_strPath + " (" + other->m_strFormat +
                        " tiles) with " + path + " (" + input->m_strFormat + " tiles)";
                return false;
            }
        }
        opened.push_back(std::move(input));
    }

    // Every input is open and locked: its record cannot change before it is read.
    std::vector<ShardFile> files;
    for (auto& input : opened) {
        ShardFile file;
        file.m_strPath = input->m_strPath;
        if (!ReadShardFile(input->m_db, file)) {
            error = file.m_strReason;
            return false;
        }
        files.push_back(std::move(file));
    }
    result.m_shards = SortShards(std::move(files));
    if (!options.m_bAllowIncomplete && !result.m_shards.Complete()) {
        error =
            "Cannot merge: the files are not every shard of one job, each complete "
            "(--allow-incomplete merges them anyway):\n" +
            result.m_shards.Problems();
        error.pop_back();
        return false;
    }

    std::string temp;
    // In the folder of `out`, since a rename cannot cross file systems.
    if (!CreateFileBeside(out, temp, error)) {
        return false;
    }
    const bool merged = MergeInto(temp, out, opened, options, error, result);
    if (!merged) {
        RemoveDatabase(temp);
        return false;
    }
    if (resultOut) {
        *resultOut = result;
    }
    return true;
}
