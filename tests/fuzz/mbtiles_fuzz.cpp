// A file a user was sent, as SQL that makes it: the MBTiles readers (metadata, the tiles table
// or view, the blobs) must refuse it or read it within their bounds, never crash, allocate
// without limit or run for ever. The SQL is run by SQLite with a step budget and no access
// to other files; what it makes is then opened as --merge, the picture and skip-existing do.

#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "output/MbtilesDb.h"
#include "output/MbtilesFormat.h"
#include "output/TileSources.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

// No other file is reached from the input's SQL.
int Authorize(void*, int action, const char*, const char*, const char*, const char*) {
    return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

int Budget(void* steps) {
    return ++*static_cast<int*>(steps) > 2000 ? 1 : 0;
}

// Runs the SQL into a fresh file; false when SQLite refuses it (that is no finding).
bool Make(const std::string& path, const std::string& sql) {
    ::unlink(path.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    int steps = 0;
    sqlite3_set_authorizer(db, Authorize, nullptr);
    sqlite3_progress_handler(db, 1000, Budget, &steps);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 20);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return true;
}

}  // namespace

using vfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string sql(reinterpret_cast<const char*>(data), size);
    static const std::string path = "/tmp/vesk-mbtiles-fuzz-" + std::to_string(::getpid());
    if (!Make(path, sql)) {
        return 0;
    }
    constexpr std::size_t BOUND = 4096;
    std::string error;
    {
        CMbtilesDb db;
        if (db.OpenForReading(path, error, BOUND)) {
            (void)db.Format();
            std::vector<std::pair<std::string, std::string>> entries;
            if (db.AllMetadata(entries, error)) {
                for (const auto& [name, value] : entries) {
                    Check(value.size() <= BOUND);
                }
            }
            std::vector<MapTileRange> extents;
            (void)db.ZoomExtents(extents, error);
            int tiles = 0;
            (void)db.ForEachTile(
                [&](std::int32_t, std::int64_t, std::int64_t, std::string_view blob) {
                    Check(blob.size() <= BOUND);
                    int width = 0;
                    int height = 0;
                    if (TileImageSize(blob.data(), blob.size(), width, height)) {
                        Check(width >= 0 && height >= 0);
                    }
                    (void)TileImageFormat(blob.data(), blob.size());
                    return ++tiles < 64;
                },
                error);
        } else {
            Check(!error.empty());
        }
    }
    std::unique_ptr<CMosaicSource> source = OpenMbtilesSource(path, error, BOUND);
    if (source) {
        MapTileRange range;
        for (std::int32_t zoom = 0; zoom <= 2; ++zoom) {
            if (source->Extent(zoom, range, error) && !range.Empty()) {
                std::string bytes;
                if (source->Read(zoom, range.m_nX1, range.m_nY1, bytes, error) > 0) {
                    Check(bytes.size() <= BOUND);
                }
            }
        }
    }
    ::unlink(path.c_str());
    return 0;
}
