// The GeoPackage store: its tables as the standard lays them out, the writer's batches and
// what a killed job leaves, skip-existing, and the starts it refuses.
#include "output/GpkgStore.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/JobSettings.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "output/GpkgDb.h"
#include "output/TileSources.h"
#include "output/TileStores.h"
#include "tests/support/CheckedTiles.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestSupport.h"

using vesktest::Hex;
using vesktest::SqlRows;

namespace {

using Place = std::tuple<std::int32_t, std::int64_t, std::int64_t>;  // zoom, column, XYZ row

// Puts the high byte first, the order PNG uses for its numbers: 256 becomes 00 00 01 00. The cast
// to char keeps the low eight bits of each shifted value.
std::string Big32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The start of a PNG of `width` x `height` (its IHDR), then `payload`: the store reads only
// the header.
std::string Png(const std::string& payload, std::uint32_t width = 256, std::uint32_t height = 256,
                std::size_t size = 0) {
    // The signature is built with an explicit length of 8, and the 13 is the length an IHDR chunk
    // declares. With an empty payload the result is 24 bytes: 8 of signature, 4 of length, 4 of
    // type, 4 of width and 4 of height. The payload starts where the rest of IHDR would be, so
    // this is a header to read sizes from and not a picture to decode.
    std::string body = std::string("\x89PNG\r\n\x1a\n", 8) + Big32(13) + "IHDR" + Big32(width) +
                       Big32(height) + payload;
    // A size only lengthens the body and does not cut it, so the default 0 leaves it as built. The
    // filler letter follows from the payload's length: "8/0/3" has 5 characters and is padded with
    // 'f', "8/0/10" has 6 and is padded with 'g'.
    if (body.size() < size) {
        body.resize(size, static_cast<char>('a' + payload.size() % 26));
    }
    return body;
}

// Gives the same "z/column/row" form that StoredTiles uses for its keys, so expected and stored
// maps compare directly.
std::string NameOf(const Place& p) {
    return std::to_string(std::get<0>(p)) + "/" + std::to_string(std::get<1>(p)) + "/" +
           std::to_string(std::get<2>(p));
}

// The place is written into the bytes themselves, so a tile stored under another tile's place
// shows up as a difference in content and not just in count.
std::string BodyOf(const Place& p, std::size_t size = 0) {
    return Png(NameOf(p), 256, 256, size);
}

// Gives the first column of the first row, or "(none)" when the query yields nothing. Checks that
// expect no row at all, such as the foreign key check below, compare with that word.
std::string One(const std::string& path, const std::string& sql) {
    const auto rows = SqlRows(path, sql);
    return rows.empty() || rows[0].empty() ? "(none)" : rows[0][0];
}

// The defaults make a job of zoom 3 alone with no area. An empty area matters to the result: the
// bounds in gpkg_contents then come from the tiles written, while a given area fixes them itself.
JobSettings GpkgJob(const std::string& path, std::int32_t zoom1 = 3, std::int32_t zoom2 = 3,
                    const std::string& area = "") {
    JobSettings s;
    s.Scheme = SCHEME_XYZ;
    s.Output = path;
    s.Zoom1 = zoom1;
    s.Zoom2 = zoom2;
    s.Area = area;
    return s;
}

// The row goes in as the XYZ row that Place holds. The jobs here run with the XYZ scheme, so no
// flip stands between a key and the tile_row read back.
TileKey Key(const Place& p) {
    TileKey key;
    key.m_nZoom = std::get<0>(p);
    key.m_nColumn = std::get<1>(p);
    key.m_nRow = std::get<2>(p);
    return key;
}

// Runs one tile through the writer in the order it expects: Begin, Write, then Commit. Returns an
// empty string on success and the writer's own message otherwise, whichever of the steps refused,
// so a caller can compare the result with the exact text.
std::string Put(CTileWriter& writer, const Place& p, const std::string& body) {
    if (!writer.Begin(Key(p))) {
        return writer.ErrorText();
    }
    // The body goes in as two pieces, so the writer has to join what arrives in parts, as it would
    // from a network. An odd length puts the extra byte in the second piece: 25 bytes are written
    // as 12 and 13.
    const std::size_t half = body.size() / 2;
    if (!writer.Write(body.data(), half) || !writer.Write(body.data() + half, body.size() - half)) {
        // The message is copied before Abandon is called, so that giving the tile up cannot change
        // what is reported.
        const std::string error = writer.ErrorText();
        writer.Abandon(false);
        return error;
    }
    return writer.Commit() ? "" : writer.ErrorText();
}

// The rows of a tiles table as "z/column/row" -> hex of the blob.
std::map<std::string, std::string> StoredTiles(const std::string& path, const std::string& table) {
    // The row in the key is tile_row exactly as stored, with no scheme applied. Two rows for one
    // place would fold into one entry, so the size of the map counts distinct places. The table
    // name is quoted in the query because it comes from a file name.
    std::map<std::string, std::string> tiles;
    for (const auto& row : SqlRows(path,
                                   "SELECT zoom_level, tile_column, tile_row, "
                                   "hex(tile_data) FROM \"" +
                                       table + "\"")) {
        tiles[row[0] + "/" + row[1] + "/" + row[2]] = row[3];
    }
    return tiles;
}

// The columns (a list) as text that reads back to the same doubles.
std::string Exact(const std::string& columns) {
    // Seventeen significant digits are enough to bring back the same double. The "!" in the format
    // is needed because SQLite's printf otherwise stops at 16 digits. "min_x, min_y" turns into
    // two printf calls, one for each column. The list is cut at each comma, so an expression with
    // a comma inside it cannot be passed.
    std::string out;
    std::size_t from = 0;
    while (from < columns.size()) {
        std::size_t comma = columns.find(',', from);
        if (comma == std::string::npos) {
            comma = columns.size();
        }
        out += (out.empty() ? "" : ", ") + std::string("printf('%!.17g', ") +
               columns.substr(from, comma - from) + ")";
        // After the last column the comma stands at the end of the text, so this moves one past it
        // and ends the loop.
        from = comma + 1;
    }
    return out;
}

// std::stod throws on text that is not a number, so a NULL or missing bound fails the test instead
// of passing as 0.
double Number(const std::string& text) {
    return std::stod(text);
}

// Writes three tiles, closes the store and then reads the file with plain SQL, so the layout is
// checked as another program would find it. Only the last part goes back through the project's own
// reader.
TEST(GpkgStore, WritesATilePyramidOnTheWebMercatorGrid) {
    vesktest::TempDir dir;
    const std::string path = dir.File("Paris Map.gpkg");
    // Zoom 3 in tiles of 256 pixels, zoom 4 in tiles of 512: each zoom's matrix says which.
    const std::vector<std::pair<Place, std::string>> tiles = {
        {{3, 4, 2}, Png("a")}, {{3, 5, 2}, Png("b")}, {{4, 9, 5}, Png("c", 512, 512)}};
    {
        // The writer is declared after the store and so is destroyed before it. The block ends
        // before the checks, so nothing of the job still holds the file when they open it.
        CGpkgStore store;
        // At zoom 4 a tile spans 22.5 degrees of longitude, so 10 and 60 east fall in columns 8
        // and 10. Latitudes 40 and 20 fall in rows 6 and 7. Tile 4/9/5 lies one row north of that,
        // which tells bounds taken from the area apart from bounds taken from the tiles.
        ASSERT_EQ(store.Open(GpkgJob(path, 3, 4, "10,20,60,40")), "");
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        for (const auto& [place, body] : tiles) {
            ASSERT_EQ(Put(*writer, place, body), "");
        }
        ASSERT_EQ(store.Close(), "");
    }
    // Closing has to fold the write-ahead log back and leave that mode, so that the one file can
    // be copied or moved by itself. The journal mode is checked too because WAL is recorded in the
    // database file and would come back at the next open.
    EXPECT_FALSE(vesktest::Exists(path + "-wal"));
    EXPECT_FALSE(vesktest::Exists(path + "-shm"));
    EXPECT_EQ(One(path, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(One(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(One(path, "PRAGMA application_id"), std::to_string(0x47504b47));
    EXPECT_EQ(One(path, "PRAGMA user_version"), "10301");
    EXPECT_EQ(SqlRows(path,
                      "SELECT srs_id, organization, organization_coordsys_id FROM "
                      "gpkg_spatial_ref_sys ORDER BY srs_id"),
              (std::vector<std::vector<std::string>>{{"-1", "NONE", "-1"},
                                                     {"0", "NONE", "0"},
                                                     {"3857", "EPSG", "3857"},
                                                     {"4326", "EPSG", "4326"}}));

    // The table is named from the file; its bounds are the area's tile edges at zoom 4
    // (columns 8 to 10, rows 6 and 7), in metres.
    const auto contents =
        SqlRows(path, "SELECT table_name, data_type, identifier, srs_id, " +
                          Exact("min_x, min_y, max_x, max_y") + ", last_change FROM gpkg_contents");
    ASSERT_EQ(contents.size(), 1u);
    const auto& c = contents[0];
    EXPECT_EQ((std::vector<std::string>{c[0], c[1], c[2], c[3]}),
              (std::vector<std::string>{"paris_map", "tiles", "paris_map", "3857"}));
    // Rows grow to the south while metres grow to the north. The north-west tile therefore gives
    // min_x and max_y, and the south-east tile gives max_x and min_y.
    const MercatorBounds nw = TileBounds(4, 8, 6);
    const MercatorBounds se = TileBounds(4, 10, 7);
    EXPECT_DOUBLE_EQ(Number(c[4]), nw.m_dMinX);
    EXPECT_DOUBLE_EQ(Number(c[5]), se.m_dMinY);
    EXPECT_DOUBLE_EQ(Number(c[6]), se.m_dMaxX);
    EXPECT_DOUBLE_EQ(Number(c[7]), nw.m_dMaxY);
    EXPECT_EQ(c[8].size(), 24u) << c[8];  // 2026-01-02T03:04:05.678Z
    EXPECT_EQ(c[8].back(), 'Z');

    // The matrix set spans the whole Web Mercator square and not the job's area, because columns
    // and rows are counted from its top left corner. Shrinking it to the area would shift the
    // place of each stored tile.
    const auto set =
        SqlRows(path, "SELECT table_name, srs_id, " + Exact("min_x, min_y, max_x, max_y") +
                          " FROM gpkg_tile_matrix_set");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0][0], "paris_map");
    EXPECT_EQ(set[0][1], "3857");
    EXPECT_DOUBLE_EQ(Number(set[0][2]), -MERCATOR_HALF_WORLD);
    EXPECT_DOUBLE_EQ(Number(set[0][3]), -MERCATOR_HALF_WORLD);
    EXPECT_DOUBLE_EQ(Number(set[0][4]), MERCATOR_HALF_WORLD);
    EXPECT_DOUBLE_EQ(Number(set[0][5]), MERCATOR_HALF_WORLD);

    const auto matrix = SqlRows(path,
                                "SELECT zoom_level, matrix_width, matrix_height, tile_width, "
                                "tile_height, " +
                                    Exact("pixel_x_size, pixel_y_size") +
                                    " FROM gpkg_tile_matrix WHERE table_name = 'paris_map' "
                                    "ORDER BY 1");
    // One row for each zoom that received tiles, here 3 and 4.
    ASSERT_EQ(matrix.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const int zoom = 3 + static_cast<int>(i);
        const int side = i == 0 ? 256 : 512;
        EXPECT_EQ((std::vector<std::string>(matrix[i].begin(), matrix[i].begin() + 5)),
                  (std::vector<std::string>{std::to_string(zoom), std::to_string(1 << zoom),
                                            std::to_string(1 << zoom), std::to_string(side),
                                            std::to_string(side)}));
        // The world's width is divided by the tiles across and then by the pixels in a tile. Zoom
        // 3 has 8 x 256 = 2048 pixels across, zoom 4 has 16 x 512 = 8192, so the pixel shrinks by
        // four between the two zooms and not by two.
        const double pixel = 2 * MERCATOR_HALF_WORLD / (1 << zoom) / side;
        EXPECT_DOUBLE_EQ(Number(matrix[i][5]), pixel);
        EXPECT_DOUBLE_EQ(Number(matrix[i][6]), pixel);
    }

    // Rows from the top, as XYZ counts them; the bytes as served.
    std::map<std::string, std::string> want;
    // Comparing whole maps also catches a tile too many, not just a missing or altered one.
    for (const auto& [place, body] : tiles) {
        want[NameOf(place)] = Hex(body);
    }
    EXPECT_EQ(StoredTiles(path, "paris_map"), want);

    // Read back by place through the kind's reader, with each zoom's extent.
    std::string error;
    // The place reader is asked for XYZ rows and must find the table itself, since it gets no
    // table name here.
    auto source = OutputDriverFor(path).OpenPlaces(path, "", SCHEME_XYZ, error);
    ASSERT_NE(source, nullptr) << error;
    std::string bytes;
    EXPECT_EQ(source->Read(4, 9, 5, bytes, error), 1) << error;
    EXPECT_EQ(bytes, tiles[2].second);
    // Tile 4/9/6 lies within the job's area but was not written. A missing tile is answered with
    // 0, apart from the 1 of a tile found.
    EXPECT_EQ(source->Read(4, 9, 6, bytes, error), 0) << error;
    MapTileRange range;
    ASSERT_TRUE(source->Extent(3, range, error)) << error;
    // The extent covers the tiles stored and includes both ends: columns 4 to 5 in the single row
    // 2. A zoom without tiles, such as 5 below, has no extent and gives false.
    EXPECT_EQ(std::make_tuple(range.m_nX1, range.m_nY1, range.m_nX2, range.m_nY2),
              std::make_tuple(4, 2, 5, 2));
    EXPECT_FALSE(source->Extent(5, range, error));
}

// With no area the bounds are the box around what was written. The two tiles lie on a diagonal, so
// the first gives the west and north edges and the second the east and south, and neither tile
// alone has all four right.
TEST(GpkgStore, BoundsFollowTheTilesWithoutAnArea) {
    vesktest::TempDir dir;
    const std::string path = dir.File("loose.gpkg");
    CGpkgStore store;
    ASSERT_EQ(store.Open(GpkgJob(path, 5, 5)), "");
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    ASSERT_EQ(Put(*writer, {5, 3, 7}, Png("a")), "");
    ASSERT_EQ(Put(*writer, {5, 6, 9}, Png("b")), "");
    ASSERT_EQ(store.Close(), "");
    const auto row =
        SqlRows(path, "SELECT " + Exact("min_x, min_y, max_x, max_y") + " FROM gpkg_contents")[0];
    EXPECT_DOUBLE_EQ(Number(row[0]), TileBounds(5, 3, 7).m_dMinX);
    EXPECT_DOUBLE_EQ(Number(row[1]), TileBounds(5, 6, 9).m_dMinY);
    EXPECT_DOUBLE_EQ(Number(row[2]), TileBounds(5, 6, 9).m_dMaxX);
    EXPECT_DOUBLE_EQ(Number(row[3]), TileBounds(5, 3, 7).m_dMaxY);
}

// Checked tiles of a re-run are what the table holds: zoom 4's square is one stretch of the
// table, read in its order, and zoom 3's is spread over it, read in the index's; rows spoiled
// by another program (an error page, an empty blob) are no images, deleted ones not stored.
TEST(GpkgStore, CheckedTilesOfASquareAreWhatTheTableHolds) {
    vesktest::TempDir dir;
    const std::string path = dir.File("checked.gpkg");
    {
        CGpkgStore store;
        ASSERT_EQ(store.Open(GpkgJob(path, 3, 4)), "");
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        // Fills zoom 4 row by row, 16 x 16 tiles, and slips in one zoom 3 tile after every fourth,
        // which makes 8 x 8. Tile 17 is column 0 of row 1 at zoom 4; after tile 36 comes zoom 3
        // number 8 counted from 0, which is column 0 of row 1. This order of writing is what
        // spreads zoom 3 over the table.
        for (int written = 1; written <= 256; ++written) {
            const Place p{4, (written - 1) % 16, (written - 1) / 16};
            ASSERT_EQ(Put(*writer, p, BodyOf(p)), "");
            if (written % 4 == 0) {
                const Place q{3, (written / 4 - 1) % 8, (written / 4 - 1) / 8};
                ASSERT_EQ(Put(*writer, q, BodyOf(q)), "");
            }
        }
        ASSERT_EQ(store.Close(), "");
    }
    // The file is changed through SQLite directly and not through the store, which is closed by
    // now, so the next Open has to learn the changes from the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Each zoom gets one spoiled row and one deleted row, so both ways of reading the table meet
    // both cases.
    for (const char* sql : {
             "UPDATE checked SET tile_data = CAST('<html>' AS BLOB) WHERE zoom_level = 4 AND"
             " tile_column = 3 AND tile_row = 2",
             "UPDATE checked SET tile_data = zeroblob(0) WHERE zoom_level = 3 AND"
             " tile_column = 2 AND tile_row = 4",
             "DELETE FROM checked WHERE zoom_level = 4 AND tile_column = 7 AND tile_row = 9",
             "DELETE FROM checked WHERE zoom_level = 3 AND tile_column = 6 AND tile_row = 1",
         }) {
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        // Exactly one changed row proves that the statement hit a stored tile. A wrong place would
        // change nothing, and the test would then compare an untouched file.
        EXPECT_EQ(sqlite3_changes(db), 1) << sql;
    }
    sqlite3_close(db);
    // Just the two deletions lower the count, to 318. The spoiled rows are still there, which is
    // why counting rows cannot replace looking at their content.
    ASSERT_EQ(One(path, "SELECT count(*) FROM checked"), std::to_string(256 + 64 - 2));
    CGpkgStore store;
    ASSERT_EQ(store.Open(GpkgJob(path, 3, 4)), "");
    // The expected answers come from a plain query of the same file. Twelve bytes of each blob go
    // into it, enough to hold the eight-byte PNG signature that the spoiled rows lack.
    EXPECT_EQ(vesktest::ExpectCheckedAsTheFileShows(
                  store, path,
                  "SELECT zoom_level, tile_column, tile_row, hex(substr(tile_data, 1, 12)) FROM"
                  " checked",
                  {4, 3},
                  [](int zoom, std::int64_t x, std::int64_t y) { return NameOf({zoom, x, y}); }),
              2);
    ASSERT_EQ(store.Close(), "");
}

TEST(GpkgStore, TableNamesComeFromTheFileName) {
    // The folder and the last extension go, letters become lower case and other characters become
    // underscores. A result that starts with a digit, an underscore, "gpkg_" or "sqlite_" gets
    // "tiles_" in front. The two UTF-8 bytes of the last name become two underscores, hence three
    // in a row after the prefix. That literal is split because "b" and "e" are hexadecimal digits
    // and would otherwise be read as part of the escape before them.
    const std::pair<const char*, const char*> cases[] = {
        {"/maps/World Map.gpkg", "world_map"},
        {"a-b.c.GPKG", "a_b_c"},
        {"2024.gpkg", "tiles_2024"},
        {"gpkg_tiles.gpkg", "tiles_gpkg_tiles"},
        {"sqlite_x.gpkg", "tiles_sqlite_x"},
        {"\xc3\x9c"
         "ber.gpkg",
         "tiles___ber"},
    };
    for (const auto& [path, table] : cases) {
        EXPECT_EQ(GpkgTableNameOf(path), table) << path;
    }
}

// Puts the low byte first and writes as many bytes as asked, dropping the higher ones: Le(255, 3)
// is ff 00 00. WebP stores its numbers this way round.
std::string Le(std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>(v >> (8 * i));
    }
    return out;
}

// The RIFF size counts what follows it: 4 bytes of "WEBP", 4 of chunk name, 4 of chunk length and
// the data, hence the 12. The 16 zero bytes at the end lie beyond both declared lengths and stand
// in for image data.
std::string Webp(const std::string& chunk, const std::string& data) {
    return "RIFF" + Le(static_cast<std::uint32_t>(data.size() + 12), 4) + "WEBP" + chunk +
           Le(static_cast<std::uint32_t>(data.size()), 4) + data + std::string(16, '\0');
}

// The tile size of a zoom's matrix comes from its first image's header.
TEST(GpkgStore, ImageSizesComeFromTheHeaders) {
    // A baseline frame header. JPEG numbers have the high byte first, so the length 17 is passed
    // to Le as 0x1100 to come out as 00 11. The height stands before the width, and the two differ
    // so that a swap would show. The strings with zero bytes need their explicit lengths.
    const std::string sof = std::string("\xff\xc0", 2) + Le(0x1100, 2) + "\x08" +
                            std::string("\x01\x2c", 2) /* 300 high */ +
                            std::string("\x00\xc8", 2) /* 200 wide */ + std::string(12, '\0');
    // The length of 16 counts its own two bytes, which leaves 14 of filler. A reader has to step
    // over this segment by its length to reach the frame header behind it.
    const std::string app0 = std::string("\xff\xe0\x00\x10", 4) + std::string(14, 'j');
    // Lossy WebP stores the sizes as they are, after a 3-byte tag and a 3-byte start code.
    // Lossless packs width - 1 and height - 1 into 14 bits each, so 255 and 511 mean 256 x 512.
    // The extended form has 24 bits each, also less one, so 1023 and 255 mean 1024 x 256. The
    // truncated PNG keeps 20 bytes and so ends after the width, before the height.
    const struct {
        const char* what;
        std::string bytes;
        bool ok;
        int width;
        int height;
    } cases[] = {
        {"png", Png("", 256, 256), true, 256, 256},
        {"png 512x384", Png("", 512, 384), true, 512, 384},
        {"jpeg after APP0", std::string("\xff\xd8", 2) + app0 + sof, true, 200, 300},
        {"webp lossy",
         Webp("VP8 ", std::string("\x00\x00\x00\x9d\x01\x2a", 6) + Le(256, 2) + Le(128, 2)), true,
         256, 128},
        {"webp lossless", Webp("VP8L", "\x2f" + Le(255 | (511u << 14), 4)), true, 256, 512},
        {"webp extended", Webp("VP8X", std::string(4, '\0') + Le(1023, 3) + Le(255, 3)), true, 1024,
         256},
        {"truncated png", Png("").substr(0, 20), false, 0, 0},
        {"png of no width", Png("", 0, 256), false, 0, 0},
        {"jpeg without frame", std::string("\xff\xd8", 2) + app0, false, 0, 0},
        {"gif", "GIF89a" + std::string(40, '\0'), false, 0, 0},
    };
    for (const auto& c : cases) {
        int width = 0;
        int height = 0;
        EXPECT_EQ(TileImageSize(c.bytes, width, height), c.ok) << c.what;
        // The sizes are compared only where the header was readable; what the two numbers hold
        // after a refusal is left open.
        if (c.ok) {
            EXPECT_EQ(width, c.width) << c.what;
            EXPECT_EQ(height, c.height) << c.what;
        }
    }
}

// What is already stored is known from the file itself, so it must survive a rename. The table
// keeps the name it was created with, although the new file name would give "second".
TEST(GpkgStore, ReRunKnowsWhatIsInTheFileAndARenamedFileKeepsItsTable) {
    vesktest::TempDir dir;
    const std::string path = dir.File("first.gpkg");
    {
        CGpkgStore store;
        ASSERT_EQ(store.Open(GpkgJob(path)), "");
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        ASSERT_EQ(Put(*writer, {3, 1, 1}, Png("one")), "");
        ASSERT_EQ(Put(*writer, {3, 2, 6}, Png("two")), "");
        ASSERT_EQ(store.Close(), "");
    }
    const std::string renamed = dir.File("second.gpkg");
    std::filesystem::rename(path, renamed);
    CGpkgStore store;
    ASSERT_EQ(store.Open(GpkgJob(renamed)), "");
    // Has is asked on a store that has written nothing in this run, so the answers come from what
    // the first run left.
    EXPECT_TRUE(store.Has(Key({3, 1, 1})));
    EXPECT_TRUE(store.Has(Key({3, 2, 6})));
    // At zoom 3 row 6 flips to 7 - 6 = 1. Had the rows been stored from the south, this place
    // would be the one found.
    EXPECT_FALSE(store.Has(Key({3, 2, 1})));  // the same column and the row of the other side
    EXPECT_FALSE(store.Has(Key({4, 1, 1})));
    // Zoom 3 has columns 0 to 7. A place outside the grid is answered as not stored and is no
    // error.
    EXPECT_FALSE(store.Has(Key({3, 9, 1})));  // beyond the grid
    // A tile fetched again replaces the old one in its place.
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    // The map read back below holds two entries and the new bytes, so the second write of a place
    // takes over the first one.
    ASSERT_EQ(Put(*writer, {3, 1, 1}, Png("one again")), "");
    ASSERT_EQ(store.Close(), "");
    // A second table in the list would mean that the re-run had not recognised the first one and
    // had begun again beside it.
    EXPECT_EQ(One(renamed, "SELECT group_concat(table_name) FROM gpkg_contents"), "first");
    EXPECT_EQ(StoredTiles(renamed, "first"),
              (std::map<std::string, std::string>{{"3/1/1", Hex(Png("one again"))},
                                                  {"3/2/6", Hex(Png("two"))}}));
    // The reader finds the same table.
    std::string error;
    auto source = OutputDriverFor(renamed).OpenPlaces(renamed, "", SCHEME_XYZ, error);
    ASSERT_NE(source, nullptr) << error;
    std::string bytes;
    EXPECT_EQ(source->Read(3, 2, 6, bytes, error), 1);
    EXPECT_EQ(bytes, Png("two"));
}

// A GeoPackage of another program that holds other data gets a table of its own beside it.
TEST(GpkgStore, AddsItsTableBesideTheDataOfAnotherProgram) {
    vesktest::TempDir dir;
    const std::string path = dir.File("shared.gpkg");
    {
        // Opening and closing without a tile already lays down the standard tables and an empty
        // tile table, which the SQL below turns into another program's data.
        CGpkgStore store;
        ASSERT_EQ(store.Open(GpkgJob(path)), "");
        ASSERT_EQ(store.Close(), "");
    }
    // Another program's tiles in degrees (EPSG:4326) and a table of attributes.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The tile table is renamed and moved to a grid in degrees, which frees the name "shared". The
    // store must pass over both "other", which is not in EPSG:3857, and "notes", which holds no
    // tiles, and create "shared" anew.
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE gpkg_contents SET table_name = 'other', identifier = 'other';"
                           "UPDATE gpkg_tile_matrix_set SET table_name = 'other', srs_id = 4326, "
                           "min_x = -180, min_y = -90, max_x = 180, max_y = 90;"
                           "ALTER TABLE shared RENAME TO other;"
                           "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
                           "INSERT INTO gpkg_contents (table_name, data_type, identifier) "
                           "VALUES ('notes', 'attributes', 'notes');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    CGpkgStore store;
    ASSERT_EQ(store.Open(GpkgJob(path)), "");
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    ASSERT_EQ(Put(*writer, {3, 1, 1}, Png("mine")), "");
    ASSERT_EQ(store.Close(), "");
    EXPECT_EQ(SqlRows(path, "SELECT table_name, data_type FROM gpkg_contents ORDER BY 1"),
              (std::vector<std::vector<std::string>>{
                  {"notes", "attributes"}, {"other", "tiles"}, {"shared", "tiles"}}));
    EXPECT_EQ(StoredTiles(path, "shared").size(), 1u);
    // The other program's table is still there and still empty, so the new tile did not land in
    // it.
    EXPECT_EQ(StoredTiles(path, "other").size(), 0u);

    // A GeoPackage of features alone (no tile tables yet) gets them.
    const std::string features = dir.File("features.gpkg");
    // This file is made by hand, with just the two tables that any content needs. The store has to
    // add the tile matrix tables as well as its own table, and must leave the "roads" row in
    // place.
    ASSERT_EQ(sqlite3_open(features.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA application_id=1196444487;"
                           "CREATE TABLE gpkg_spatial_ref_sys (srs_name TEXT NOT NULL, srs_id "
                           "INTEGER PRIMARY KEY, organization TEXT NOT NULL, "
                           "organization_coordsys_id INTEGER NOT NULL, definition TEXT NOT NULL, "
                           "description TEXT);"
                           "CREATE TABLE gpkg_contents (table_name TEXT NOT NULL PRIMARY KEY, "
                           "data_type TEXT NOT NULL, identifier TEXT UNIQUE, description TEXT, "
                           "last_change DATETIME, min_x DOUBLE, min_y DOUBLE, max_x DOUBLE, "
                           "max_y DOUBLE, srs_id INTEGER);"
                           "INSERT INTO gpkg_contents (table_name, data_type, last_change) VALUES "
                           "('roads', 'features', '2020-01-01T00:00:00.000Z');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    CGpkgStore more;
    ASSERT_EQ(more.Open(GpkgJob(features)), "");
    // The new writer is made before reset destroys the old one, whose store is closed but still
    // exists at this point.
    writer.reset(more.NewWriter());
    ASSERT_EQ(Put(*writer, {3, 2, 2}, Png("tiles too")), "");
    // The writer is dropped here because "more" is declared after "writer" and would otherwise be
    // destroyed first, leaving a writer whose store is gone.
    writer.reset();
    ASSERT_EQ(more.Close(), "");
    // The table "features" is named after the file and holds tiles; the row whose type is
    // "features" is the older "roads".
    EXPECT_EQ(
        SqlRows(features, "SELECT table_name, data_type FROM gpkg_contents ORDER BY 1"),
        (std::vector<std::vector<std::string>>{{"features", "tiles"}, {"roads", "features"}}));
    EXPECT_EQ(StoredTiles(features, "features").size(), 1u);
}

// One start that must fail. The content takes one of three forms: "(none)" for no file, text
// beginning with "sql:" for a script that builds a database, and anything else as the raw bytes of
// the file.
struct RefusalCase {
    const char* m_name;
    std::string m_strContent;  // the file before the start; "(none)": no file
    std::int32_t m_nScheme;
    const char* m_error;  // "@" stands for the path
};

// The two groups of cases below share this one fixture and its single test body.
class GpkgRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each start is refused with its reason, and the file is left as it was (none stays none).
TEST_P(GpkgRefusal, RefusesTheStartAndLeavesTheFileAlone) {
    const RefusalCase& c = GetParam();
    vesktest::TempDir dir;
    const std::string path = dir.File("x.gpkg");
    const bool exists = c.m_strContent != "(none)";
    // The rfind call with position 0 tests whether the text begins with "sql:". The script passed
    // to SQLite starts 4 characters later, behind that mark.
    if (exists && c.m_strContent.rfind("sql:", 0) == 0) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, c.m_strContent.c_str() + 4, nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    } else if (exists) {
        vesktest::WriteFile(path, c.m_strContent);
    }
    // Taken after the database is closed, so the bytes are final. Comparing the whole file later
    // is stricter than comparing tables: even a changed header would show.
    const std::string before = exists ? vesktest::ReadFile(path) : "";
    CGpkgStore store;
    JobSettings settings = GpkgJob(path);
    settings.Scheme = c.m_nScheme;
    const std::string error = store.Open(settings);
    std::string want = c.m_error;
    // Replaces a single "@", since no message holds more than one. The path is known only at run
    // time because the folder is temporary.
    if (const std::size_t at = want.find('@'); at != std::string::npos) {
        want.replace(at, 1, path);
    }
    EXPECT_EQ(error, want);
    // Works in both directions: an existing file must still be there, and a refused start must not
    // have created one.
    EXPECT_EQ(vesktest::Exists(path), exists);
    if (exists) {
        EXPECT_EQ(vesktest::ReadFile(path), before);
    }
    // A refused start may have had the database open for a moment. It must not leave log files
    // beside a file that is not its own.
    EXPECT_FALSE(vesktest::Exists(path + "-wal"));
    EXPECT_FALSE(vesktest::Exists(path + "-shm"));
}

// The table in degrees is called "x", the very name that x.gpkg gives. The store can then neither
// use that table nor create its own beside it, unlike the earlier test where the foreign table had
// another name. The function at the end gives each case its name in the test list, where
// GoogleTest takes letters, digits and underscores but no spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(
    Starts, GpkgRefusal,
    ::testing::Values(
        RefusalCase{"NoScheme", "(none)", SCHEME_NONE,
                    "A GeoPackage needs a tile scheme (XYZ or TMS)"},
        RefusalCase{"TextFile", "tiles, honestly\n", SCHEME_XYZ,
                    "@ is not a GeoPackage (file is not a database)"},
        RefusalCase{"OtherDatabase", "sql:CREATE TABLE t (a);", SCHEME_XYZ,
                    "@ is not a GeoPackage"},
        RefusalCase{"MbtilesFile",
                    "sql:PRAGMA application_id=1297105496; CREATE TABLE metadata (name, value);"
                    "CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data);",
                    SCHEME_XYZ, "@ is not a GeoPackage"},
        RefusalCase{"TableInDegrees",
                    "sql:PRAGMA application_id=1196444487;"
                    "CREATE TABLE gpkg_spatial_ref_sys (srs_name, srs_id, organization, "
                    "organization_coordsys_id, definition, description);"
                    "INSERT INTO gpkg_spatial_ref_sys VALUES ('WGS 84', 4326, 'EPSG', 4326, "
                    "'', '');"
                    "CREATE TABLE gpkg_contents (table_name, data_type, identifier);"
                    "INSERT INTO gpkg_contents VALUES ('x', 'tiles', 'x');"
                    "CREATE TABLE gpkg_tile_matrix_set (table_name, srs_id, min_x, min_y, "
                    "max_x, max_y);"
                    "INSERT INTO gpkg_tile_matrix_set VALUES ('x', 4326, -180, -90, 180, 90);"
                    "CREATE TABLE gpkg_tile_matrix (table_name, zoom_level);",
                    SCHEME_XYZ,
                    "The tiles x in @ do not lie on the Web Mercator tile grid (EPSG:3857)"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.m_name; });

// The application id is right, so the file passes as a GeoPackage and the failure comes later,
// while rows are being added. The byte comparison in the test then shows that the attempt was
// rolled back completely.
INSTANTIATE_TEST_SUITE_P(
    Tables, GpkgRefusal,
    ::testing::Values(
        // The tables cannot be added: nothing of the attempt stays.
        RefusalCase{"ContentsOfAnotherShape",
                    "sql:PRAGMA application_id=1196444487;"
                    "CREATE TABLE gpkg_spatial_ref_sys (srs_name, srs_id, organization, "
                    "organization_coordsys_id, definition, description);"
                    "CREATE TABLE gpkg_contents (table_name, data_type, identifier);",
                    SCHEME_XYZ,
                    "Cannot write @: table gpkg_contents has no column named description"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.m_name; });

// The refusals and the good tile go through one writer in turn, which shows that a refused tile
// leaves the writer usable and stores nothing.
TEST(GpkgStore, WriterRefusesWhatTheFileCannotHoldAndDeclaresWebp) {
    vesktest::TempDir dir;
    const std::string path = dir.File("kinds.gpkg");
    CGpkgStore store;
    JobSettings settings = GpkgJob(path);
    // The limit counts in MiB, so 1 allows 1048576 bytes. The second tile below is padded to
    // 1048577, one byte over.
    settings.Maxtilesize = 1;
    ASSERT_EQ(store.Open(settings), "");
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    EXPECT_EQ(Put(*writer, {3, 1, 1}, "<html>no tile</html>"),
              "The tile is not a PNG, JPEG or WebP image or a vector tile, so the GeoPackage "
              "cannot hold it");
    EXPECT_EQ(Put(*writer, {3, 1, 2}, Png("", 256, 256, (1 << 20) + 1)),
              "The tile is larger than 1 MiB, more than the GeoPackage takes");
    // Zoom 3 has columns 0 to 7, so column 8 is the first one outside.
    EXPECT_EQ(Put(*writer, {3, 8, 1}, Png("")), "The tile 3/8/1 lies outside the tile grid");
    const std::string webp =
        Webp("VP8 ", std::string("\x00\x00\x00\x9d\x01\x2a", 6) + Le(256, 2) + Le(256, 2));
    EXPECT_EQ(Put(*writer, {3, 2, 2}, webp), "");
    ASSERT_EQ(store.Close(), "");
    EXPECT_EQ(StoredTiles(path, "kinds"),
              (std::map<std::string, std::string>{{"3/2/2", Hex(webp)}}));
    // A WebP tile has to be declared as an extension, on the tile_data column of its table. That
    // one row is also the only one, so the refused tiles declared nothing.
    EXPECT_EQ(
        SqlRows(path,
                "SELECT table_name, column_name, extension_name, scope FROM "
                "gpkg_extensions"),
        (std::vector<std::vector<std::string>>{{"kinds", "tile_data", "gpkg_webp", "read-write"}}));
}

// A vector tile of one layer holding one point with one attribute, whose value is the
// Value message `value` (field 1 a string, 4 an integer, 7 a boolean).
std::string Mvt(const std::string& layer, const std::string& key, const std::string& value,
                const std::string& more = "") {
    using vesktest::ProtoField;
    using vesktest::ProtoVarint;
    // The feature is a point (field 3 is 1). Its tags pair key 0 with value 0. Its geometry is one
    // move command followed by two zero offsets: 9 is command 1 with a count of 1, or 1 + (1 <<
    // 3). The lengths are explicit because the strings contain zero bytes.
    const std::string point = ProtoVarint(3, 1) + ProtoField(2, std::string("\x00\x00", 2)) +
                              ProtoField(4, std::string("\x09\x00\x00", 3));
    // Field 3 of a tile is a layer, and within the layer 15 is the version, 1 the name, 2 a
    // feature, 3 a key and 4 a value. Protocol Buffers read repeated fields one after another, so
    // appending a second tile's bytes as "more" gives one tile of two layers.
    return ProtoField(3, ProtoVarint(15, 2) + ProtoField(1, layer) + ProtoField(2, point) +
                             ProtoField(3, key) + ProtoField(4, value)) +
           more;
}

// The first tile decides what kind of table the file gets. The layers and fields are gathered from
// the tiles themselves and written to the extension's tables, which a second run then has to
// extend without disturbing.
TEST(GpkgStore, VectorTilesFillATableAsTheVectorTilesExtensionsLayItOut) {
    using vesktest::ProtoField;
    using vesktest::ProtoVarint;
    vesktest::TempDir dir;
    const std::string path = dir.File("roads.gpkg");
    const std::string a = Mvt("roads", "name", ProtoField(1, "A1"));
    // One tile with two layers: "roads" with an integer attribute and "pois" with a boolean one,
    // so each of the three field types occurs once over both tiles.
    const std::string b =
        Mvt("roads", "lanes", ProtoVarint(4, 2), Mvt("pois", "open", ProtoVarint(7, 1)));
    {
        CGpkgStore store;
        ASSERT_EQ(store.Open(GpkgJob(path)), "");
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        ASSERT_EQ(Put(*writer, {3, 1, 1}, a), "");
        // The job names zoom 3 alone, yet a zoom 4 tile is accepted: the writer does not hold
        // tiles to the job's zoom range.
        ASSERT_EQ(Put(*writer, {4, 2, 3}, b), "");
        // One table is one kind: an image after vector tiles stops the writing.
        EXPECT_EQ(Put(*writer, {4, 2, 2}, Png("x")),
                  "The GeoPackage table roads holds vector tiles; an image cannot join them");
        // The refused image leaves no error behind for Close, and both vector tiles are in the
        // file.
        EXPECT_EQ(store.Close(), "");
    }
    EXPECT_EQ(StoredTiles(path, "roads"),
              (std::map<std::string, std::string>{{"3/1/1", Hex(a)}, {"4/2/3", Hex(b)}}));
    EXPECT_EQ(One(path, "SELECT data_type FROM gpkg_contents WHERE table_name = 'roads'"),
              "vector-tiles");
    EXPECT_EQ(SqlRows(path,
                      "SELECT table_name, coalesce(column_name, 'NULL'), extension_name, scope "
                      "FROM gpkg_extensions ORDER BY table_name"),
              (std::vector<std::vector<std::string>>{
                  {"gpkgext_vt_fields", "NULL", "im_vector_tiles", "read-write"},
                  {"gpkgext_vt_layers", "NULL", "im_vector_tiles", "read-write"},
                  {"roads", "tile_data", "im_vector_tiles_mapbox", "read-write"}}));
    // Columns 0 to 3 are the layer's id, name and zoom range, and 4 to 6 the field's id, name and
    // type. The order by layer and then field name fixes the rows as pois/open, roads/lanes,
    // roads/name.
    const std::string layers =
        "SELECT l.id, l.name, l.minzoom, l.maxzoom, f.id, f.name, f.type FROM gpkgext_vt_layers "
        "l JOIN gpkgext_vt_fields f ON f.layer_id = l.id WHERE l.table_name = 'roads' ORDER BY "
        "l.name, f.name";
    const auto before = SqlRows(path, layers);
    ASSERT_EQ(before.size(), 3u);
    // Cuts the seven columns down to 1 to 3, leaving out the ids, whose values are not prescribed
    // here.
    EXPECT_EQ(std::vector<std::string>(before[0].begin() + 1, before[0].end() - 3),
              (std::vector<std::string>{"pois", "4", "4"}));
    EXPECT_EQ(before[0][5] + " " + before[0][6], "open Boolean");
    // The range joins both tiles: "roads" occurs at zoom 3 in the first and at zoom 4 in the
    // second.
    EXPECT_EQ(before[1][1] + " " + before[1][2] + " " + before[1][3], "roads 3 4");
    EXPECT_EQ(before[1][5] + " " + before[1][6], "lanes Number");
    EXPECT_EQ(before[2][5] + " " + before[2][6], "name String");
    EXPECT_EQ(One(path, "PRAGMA foreign_key_check"), "(none)");

    // A re-run knows the layers from the tables: a new field and a deeper zoom are added, a
    // field seen with a second kind reads as text, and every row keeps its id.
    {
        CGpkgStore store;
        ASSERT_EQ(store.Open(GpkgJob(path)), "");
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        // "lanes" was an integer in the first run and is a string here. The types disagree, so the
        // field has to become String, which can show both.
        ASSERT_EQ(Put(*writer, {5, 3, 3}, Mvt("roads", "lanes", ProtoField(1, "two"))), "");
        ASSERT_EQ(Put(*writer, {5, 3, 4}, Mvt("roads", "ref", ProtoField(1, "r"))), "");
        EXPECT_EQ(store.Close(), "");
    }
    const auto after = SqlRows(path, layers);
    ASSERT_EQ(after.size(), 4u);
    // No tile of this run has a "pois" layer, so its row stays the same down to its ids and its
    // zoom range.
    EXPECT_EQ(after[0], before[0]);
    // The layer's id and the field's id are joined and compared as one text. The row was updated
    // in place and not deleted and written again.
    EXPECT_EQ(after[1][0] + after[1][4], before[1][0] + before[1][4]);
    EXPECT_EQ(after[1][3] + " " + after[1][5] + " " + after[1][6], "5 lanes String");
    // The zoom range belongs to the layer, so the maximum of 5 also shows on "name", a field that
    // no tile of this run holds.
    EXPECT_EQ(after[2], (std::vector<std::string>{before[2][0], "roads", "3", "5", before[2][4],
                                                  "name", "String"}));
    EXPECT_EQ(after[3][5] + " " + after[3][6], "ref String");
    // The reader finds the table and its tiles.
    std::string error;
    auto source = OutputDriverFor(path).OpenPlaces(path, "", SCHEME_XYZ, error);
    ASSERT_NE(source, nullptr) << error;
    std::string bytes;
    EXPECT_EQ(source->Read(3, 1, 1, bytes, error), 1);
    EXPECT_EQ(bytes, a);

    // A table of images takes no vector tile, and stays one of images.
    const std::string images = dir.File("images.gpkg");
    CGpkgStore store;
    ASSERT_EQ(store.Open(GpkgJob(images)), "");
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    ASSERT_EQ(Put(*writer, {3, 1, 1}, Png("one")), "");
    // The same rule from the other side: the first tile made this a table of images, so the vector
    // tile is the one refused.
    EXPECT_EQ(Put(*writer, {3, 1, 2}, a),
              "The GeoPackage table images holds images; a vector tile cannot join them");
    EXPECT_EQ(store.Close(), "");
    EXPECT_EQ(One(images, "SELECT group_concat(data_type) FROM gpkg_contents"), "tiles");
    // The extension's tables are not created for a file that holds images, not even by the refused
    // vector tile.
    EXPECT_EQ(One(images, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'gpkgext%'"), "0");
}

// The claim on the file lasts from Open to Close. The first job must go on undisturbed after the
// second has been turned away.
TEST(GpkgStore, SecondWriterOfOneFileIsRefused) {
    vesktest::TempDir dir;
    const std::string path = dir.File("busy.gpkg");
    CGpkgStore first;
    ASSERT_EQ(first.Open(GpkgJob(path)), "");
    CGpkgStore second;
    EXPECT_EQ(second.Open(GpkgJob(path)), "The GeoPackage " + path + " is in use by another job");
    // The refused start took nothing from the first job, nor its file.
    std::unique_ptr<CTileWriter> writer(first.NewWriter());
    ASSERT_EQ(Put(*writer, {3, 1, 1}, Png("kept")), "");
    ASSERT_EQ(first.Close(), "");
    EXPECT_EQ(StoredTiles(path, "busy").size(), 1u);
    // The store that was refused can be opened again once the first is closed. The first job's
    // writer still exists here, so it is Close that gives the file up and not the end of the
    // writer.
    EXPECT_EQ(second.Open(GpkgJob(path)), "");
    EXPECT_EQ(second.Close(), "");
}

// Each thread has a writer of its own, and they share one store. 320 tiles of 64 KiB come to 20
// MiB, meant to arrive faster than they are stored, so that the writers have to wait for room.
TEST(GpkgStore, ManyWritersThroughAFullQueueLoseNothing) {
    vesktest::TempDir dir;
    const std::string path = dir.File("many.gpkg");
    CGpkgStore store;
    ASSERT_EQ(store.Open(GpkgJob(path, 8, 8)), "");
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 40;
    std::vector<std::thread> threads;
    // Sized before the threads start, so that each one writes to its own element and the vector
    // does not move. The errors are checked in the main thread after the join.
    std::vector<std::string> errors(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value because the loop goes on changing it while the
        // threads run.
        threads.emplace_back([&, t] {
            std::unique_ptr<CTileWriter> writer(store.NewWriter());
            for (int i = 0; i < PER_THREAD && errors[t].empty(); ++i) {
                // The thread number is the column and the counter is the row, so no two threads
                // write the same place, and 7 and 39 are well inside the 256 x 256 grid of zoom 8.
                const Place p{8, t, i};
                errors[t] = Put(*writer, p, BodyOf(p, 64 << 10));
            }
        });
    }
    // Each writer has to be finished before Close is called, so the threads are joined first.
    for (auto& thread : threads) {
        thread.join();
    }
    for (const std::string& error : errors) {
        EXPECT_EQ(error, "");
    }
    ASSERT_EQ(store.Close(), "");
    const auto tiles = StoredTiles(path, "many");
    // An assertion and not an expectation, because the lookup with at() below throws when a place
    // is missing.
    ASSERT_EQ(tiles.size(), std::size_t{THREADS * PER_THREAD});
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < PER_THREAD; ++i) {
            const Place p{8, t, i};
            EXPECT_EQ(tiles.at(NameOf(p)), Hex(BodyOf(p, 64 << 10))) << NameOf(p);
        }
    }
}

// A child process plays the job and is killed without warning once enough tiles are committed. The
// parent then checks the file and finishes the work with a second run.
TEST(GpkgStore, KilledJobLeavesAValidFileThatAReRunCompletes) {
    vesktest::TempDir dir;
    const std::string path = dir.File("killed.gpkg");
    std::vector<Place> places;
    // 64 rows of 64 columns make 4096 tiles, listed in the order in which they will be written.
    // The check of the first 1500 relies on that order.
    for (std::int64_t y = 300; y < 364; ++y) {
        for (std::int64_t x = 500; x < 564; ++x) {
            places.emplace_back(10, x, y);
        }
    }
    const JobSettings settings = GpkgJob(path, 10, 10, "0,0,20,20");
    constexpr std::size_t DURABLE = 1500;
    // The pipe is made before the fork so that both processes hold it. It carries one byte, the
    // sign that enough tiles are stored.
    int toParent[2];
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child opens its own store after the fork, since an SQLite connection must not be carried
    // over from a parent. It leaves through _exit or the kill and does not return, or it would go
    // on running the tests as a second copy.
    if (child == 0) {
        CGpkgStore store;
        if (!store.Open(settings).empty()) {
            ::_exit(1);
        }
        // Counts through a connection of its own, which sees committed rows alone, so 1500 here
        // means 1500 that have to outlive the process. The byte is sent after a timeout as well;
        // the parent's count of the tiles would then show the shortfall.
        std::thread watcher([&] {
            vesktest::WaitFor(
                [&] { return std::stoul(One(path, "SELECT count(*) FROM killed")) >= DURABLE; },
                std::chrono::seconds(60));
            (void)!::write(toParent[1], "d", 1);
        });
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        for (const Place& p : places) {
            if (!Put(*writer, p, BodyOf(p, 8192)).empty()) {
                ::_exit(1);
            }
        }
        watcher.join();
        // The child waits with the store still open. Returning from here would run the destructors
        // and perhaps finish the file in good order, which is the very thing this test must avoid.
        while (true) {
            ::pause();
        }
    }
    ::close(toParent[1]);
    // The parent has closed its own writing end, so a child that exits early closes the last one.
    // The poll then returns at once and the read gives 0 bytes instead of 1, which fails the test
    // without waiting out the minute.
    pollfd ready{toParent[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60000), 1);
    char mark = 0;
    ASSERT_EQ(::read(toParent[0], &mark, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child makes sure that it is gone, and its file locks with it, before the
    // file is opened. The status must name a signal: a child that exited by itself was not
    // interrupted.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(toParent[0]);

    // Valid, every tile whole, the matrix row and the bounds committed with the tiles.
    EXPECT_EQ(One(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(One(path, "SELECT count(*) FROM gpkg_tile_matrix WHERE zoom_level = 10"), "1");
    EXPECT_NE(One(path, "SELECT min_x FROM gpkg_contents"), "NULL");
    auto tiles = StoredTiles(path, "killed");
    EXPECT_GE(tiles.size(), DURABLE);
    // One writer put the tiles in list order, so the first 1500 places must be the ones that were
    // counted. A gap here would mean that a later tile was committed ahead of an earlier one.
    for (std::size_t i = 0; i < DURABLE; ++i) {
        EXPECT_EQ(tiles.count(NameOf(places[i])), 1u) << NameOf(places[i]);
    }
    // More than 1500 may have been stored by the time of the kill. Whichever tiles are there must
    // be complete, whatever their number.
    for (const Place& p : places) {
        const auto it = tiles.find(NameOf(p));
        if (it != tiles.end()) {
            EXPECT_EQ(it->second, Hex(BodyOf(p, 8192))) << NameOf(p);
        }
    }
    // The re-run fetches exactly what is missing.
    CGpkgStore store;
    ASSERT_EQ(store.Open(settings), "");
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    std::size_t fetched = 0;
    for (const Place& p : places) {
        // Asks the store before each tile, as a job does that skips existing ones. With 2000 tiles
        // left by the killed run, 2096 would be written now.
        if (!store.Has(Key(p))) {
            ASSERT_EQ(Put(*writer, p, BodyOf(p, 8192)), "");
            ++fetched;
        }
    }
    ASSERT_EQ(store.Close(), "");
    // "tiles" still holds what the killed run left, so this line has to come before the map is
    // read again below.
    EXPECT_EQ(fetched, places.size() - tiles.size());
    tiles = StoredTiles(path, "killed");
    ASSERT_EQ(tiles.size(), places.size());
    EXPECT_EQ(One(path, "PRAGMA integrity_check"), "ok");
    // The second run's Close also clears away the log that the killed process could not.
    EXPECT_FALSE(vesktest::Exists(path + "-wal"));
}

}  // namespace
