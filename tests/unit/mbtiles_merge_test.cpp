/*
 * Checks the joining of several MBTiles files into one, both the content of a good result and the
 * refusals. The inputs are built with the same store and writer classes that a job uses, then
 * closed and handed to MergeMbtiles by path. Results are read back with plain SQL, so the checks
 * don't depend on the merge code's own view of the file. Tiles are given with XYZ rows but stored
 * with TMS rows, so expected names have to be flipped before comparison.
 */
#include "output/MbtilesMerge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/JobSettings.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "output/MbtilesStore.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestSupport.h"

using vesktest::Hex;
using vesktest::SqlPairs;

namespace {

// "z/column/tmsrow" -> hex of the blob, and the metadata.
std::map<std::string, std::string> Tiles(const std::string& path) {
    // The three numbers are joined into one text because the result is a map with one key column
    // and one value column. The blob is read as hex, so bytes that are not text compare exactly.
    return SqlPairs(path,
                    "SELECT zoom_level || '/' || tile_column || '/' || tile_row, hex(tile_data)"
                    " FROM tiles");
}

std::map<std::string, std::string> Metadata(const std::string& path) {
    return SqlPairs(path, "SELECT name, value FROM metadata");
}

struct Tile {
    std::int32_t m_nZoom;
    std::int64_t m_nColumn;
    std::int64_t m_nRow;  // XYZ
    std::string m_strBody;
};

// Puts the eight-byte PNG signature before a payload that tells the tiles apart. The result is no
// decodable image, but the merge reports such tiles as png.
std::string Png(const std::string& payload) {
    return "\x89PNG\r\n\x1a\n" + payload;
}

// A shard: a job's MBTiles file with these tiles and this area.
void MakeShard(const std::string& path, const std::string& area, std::int32_t zoom1,
               std::int32_t zoom2, const std::vector<Tile>& tiles) {
    // The ASSERT macros below return from this helper but not from the test that called it, so a
    // test goes on after a failed shard and shows follow-up errors.
    JobSettings settings;
    settings.Scheme = SCHEME_XYZ;
    settings.Output = path;
    settings.Area = area;
    settings.Zoom1 = zoom1;
    settings.Zoom2 = zoom2;
    CMbtilesStore store;
    // Open and Close report by text: an empty string means success, anything else is the error.
    ASSERT_EQ(store.Open(settings), "");
    // Declared after the store, so it is destroyed before it.
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    for (const Tile& t : tiles) {
        // A tile goes through Begin, Write and Commit in that order, and the one writer is used
        // again for the next tile.
        ASSERT_TRUE(writer->Begin({t.m_nZoom, t.m_nColumn, t.m_nRow, ""}));
        ASSERT_TRUE(writer->Write(t.m_strBody.data(), t.m_strBody.size()));
        ASSERT_TRUE(writer->Commit()) << writer->ErrorText();
    }
    // The file must be closed before a merge, since a store that still has it open makes the merge
    // refuse it.
    ASSERT_EQ(store.Close(), "");
}

TEST(MbtilesMerge, JoinsThreeShards) {
    vesktest::TempDir dir;
    const std::string sea = Png("sea");
    // Eight tiles at seven places: 4/8/6 occurs in the first and the last shard with different
    // bodies. "other a" is dropped, so four distinct images remain: sea, a, b and c.
    const std::vector<std::vector<Tile>> shards = {
        {{4, 8, 5, sea}, {4, 8, 6, Png("a")}, {5, 16, 10, sea}},
        {{4, 9, 5, sea}, {4, 9, 6, Png("b")}},
        // The last shard also holds a place of the first: the first input's tile stays.
        {{6, 33, 20, sea}, {6, 34, 20, Png("c")}, {4, 8, 6, Png("other a")}},
    };
    MakeShard(dir.File("s0.mbtiles"), "0,0,10,10", 4, 5, shards[0]);
    MakeShard(dir.File("s1.mbtiles"), "10,-5,20,10", 4, 4, shards[1]);
    MakeShard(dir.File("s2.mbtiles"), "5,5,25,15", 6, 6, shards[2]);

    std::string error;
    MbtilesMergeResult result;
    MbtilesMergeOptions unchecked;
    unchecked.m_bAllowIncomplete = true;
    ASSERT_TRUE(
        MergeMbtiles(dir.File("all.mbtiles"),
                     {dir.File("s0.mbtiles"), dir.File("s1.mbtiles"), dir.File("s2.mbtiles")},
                     error, &result, unchecked))
        << error;
    // Stores made without a job's facts say nothing of a split: the result is not complete.
    EXPECT_FALSE(result.m_bComplete);
    std::map<std::string, std::string> expected;
    for (std::size_t s = 0; s < shards.size(); ++s) {
        for (const Tile& t : shards[s]) {
            // Flipping mirrors the row within its zoom: at zoom 4 there are 16 rows, so XYZ row 5
            // becomes 15 - 5 = 10 and the name is "4/8/10".
            const std::string name = std::to_string(t.m_nZoom) + "/" + std::to_string(t.m_nColumn) +
                                     "/" + std::to_string(FlipRow(t.m_nZoom, t.m_nRow));
            // emplace keeps an entry that is already there, which mirrors the rule that the first
            // input's tile wins.
            expected.emplace(name, Hex(t.m_strBody));
        }
    }
    EXPECT_EQ(Tiles(dir.File("all.mbtiles")), expected);
    EXPECT_EQ(result.m_nTiles, expected.size());
    EXPECT_EQ(result.m_nDuplicates, 1u);
    // The east edge comes from the third shard: at zoom 6 a column is 5.625 degrees wide,
    // longitude 25 falls in column 36, and that column ends at 28.125. North and south come from
    // the second shard, whose area touches rows 7 and 8 at zoom 4.
    const auto meta = Metadata(dir.File("all.mbtiles"));
    // The union of the shards' bounds, each on its tiles' edges at its deepest zoom.
    EXPECT_EQ(meta.at("bounds"), "0,-21.94304553343817,28.125,21.94304553343818");
    EXPECT_EQ(meta.at("minzoom"), "4");
    EXPECT_EQ(meta.at("maxzoom"), "6");
    EXPECT_EQ(meta.at("format"), "png");
    EXPECT_EQ(meta.at("name"), "all");
    EXPECT_EQ(meta.at("type"), "baselayer");
    // The sea tile of all three shards is one image in the result.
    EXPECT_EQ(SqlPairs(dir.File("all.mbtiles"), "SELECT 'n', count(*) FROM images").at("n"), "4");
    // SQLite answers a sound file with the single row "ok". It is the map key here, and the
    // constant 1 fills the second column.
    EXPECT_EQ(
        SqlPairs(dir.File("all.mbtiles"), "SELECT integrity_check, 1 FROM pragma_integrity_check")
            .count("ok"),
        1u);
}

TEST(MbtilesMerge, RefusesAndLeavesNoFile) {
    vesktest::TempDir dir;
    // Three valid inputs, one file that is no database and one that already stands at an output
    // path; each refusal below is built from these.
    MakeShard(dir.File("png.mbtiles"), "", 3, 3, {{3, 1, 1, Png("p")}});
    MakeShard(dir.File("png2.mbtiles"), "", 3, 3, {{3, 1, 2, Png("q")}});
    MakeShard(dir.File("jpg.mbtiles"), "", 3, 3, {{3, 2, 2, "\xff\xd8\xff jpeg"}});
    vesktest::WriteFile(dir.File("text.mbtiles"), "not a database at all, just some text\n");
    vesktest::WriteFile(dir.File("exists.mbtiles"), "mine");

    JobSettings busy;
    busy.Scheme = SCHEME_XYZ;
    busy.Output = dir.File("png2.mbtiles");
    CMbtilesStore running;
    // This store stays open during the whole loop, which is what makes png2.mbtiles "in use" for
    // the merge.
    ASSERT_EQ(running.Open(busy), "");

    struct Case {
        std::string m_strOut;
        std::vector<std::string> m_inputs;
        std::string m_strError;
    };
    // All cases but the last share this output path, so a file left by one refusal would also get
    // in the way of the next.
    const std::string out = dir.File("out.mbtiles");
    const std::vector<Case> cases = {
        {out, {}, "Name the MBTiles files to merge"},
        {out,
         {dir.File("png.mbtiles"), dir.File("jpg.mbtiles")},
         "Cannot merge " + dir.File("png.mbtiles") + " (png tiles) with " +
             dir.File("jpg.mbtiles") + " (jpg tiles)"},
        {out,
         {dir.File("png.mbtiles"), dir.File("png.mbtiles")},
         dir.File("png.mbtiles") + " is named twice"},
        {out,
         {dir.File("png.mbtiles"), dir.File("png2.mbtiles")},
         "The MBTiles file " + dir.File("png2.mbtiles") + " is in use by another job"},
        {out,
         {dir.File("text.mbtiles")},
         dir.File("text.mbtiles") + " is not an MBTiles file (file is not a database)"},
        {out,
         {dir.File("missing.mbtiles")},
         "Cannot open " + dir.File("missing.mbtiles") + ": No such file or directory"},
        {dir.File("exists.mbtiles"),
         {dir.File("png.mbtiles")},
         dir.File("exists.mbtiles") + " already exists; a merge writes a new file"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(MergeMbtiles(c.m_strOut, c.m_inputs, error));
        EXPECT_EQ(error, c.m_strError);
    }
    // Closed before the directory is listed, so that the listing shows the folder with no job
    // running.
    EXPECT_EQ(running.Close(), "");
    EXPECT_EQ(vesktest::ReadFile(dir.File("exists.mbtiles")), "mine");
    // Nothing was left behind: no result, no temporary file.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with the sorted list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"exists.mbtiles", "jpg.mbtiles", "png.mbtiles",
                                               "png2.mbtiles", "text.mbtiles"}));
}

}  // namespace
