// The MBTiles file as the programs of the field read it: GDAL's MBTiles driver (gdalinfo,
// gdallocationinfo) and Python's sqlite3 module.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/JobSettings.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "output/MbtilesStore.h"
#include "tests/e2e/mbtiles_fixture.h"
#include "tests/support/TestSupport.h"

namespace {

struct ServedTile {
    std::int32_t m_nZoom;
    std::int64_t m_nColumn;
    std::int64_t m_nRow;  // XYZ
    int m_nRed;
    std::string m_strPng;
};

// Zoom 3 (2 x 1 tiles) and zoom 4 (4 x 2 tiles) east of Greenwich and north of the equator,
// each tile a colour of its own (its red value); at zoom 4 one tile is the sea: the same
// bytes as another.
std::vector<ServedTile> ServedTiles() {
    std::vector<ServedTile> tiles;
    int red = 0;
    for (std::int32_t zoom = 3; zoom <= 4; ++zoom) {
        const std::int64_t scale = std::int64_t{1} << (zoom - 3);
        for (std::int64_t y = 2 * scale; y < 3 * scale; ++y) {
            for (std::int64_t x = 4 * scale; x < 6 * scale; ++x) {
                red += 20;
                tiles.push_back({zoom, x, y, red, vesktest::SolidPng(red, 100, 200)});
            }
        }
    }
    tiles.back().m_nRed = tiles[tiles.size() - 2].m_nRed;
    tiles.back().m_strPng = tiles[tiles.size() - 2].m_strPng;
    return tiles;
}

TEST(MbtilesConsumers, GdalAndPythonReadTheJobFile) {
    vesktest::TempDir dir;
    const std::string path = dir.File("map.mbtiles");
    const std::vector<ServedTile> tiles = ServedTiles();
    {
        JobSettings settings;
        settings.Scheme = SCHEME_XYZ;
        settings.Output = path;
        settings.Zoom1 = 3;
        settings.Zoom2 = 4;
        CMbtilesStore store;
        ASSERT_EQ(store.Open(settings), "");
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        for (const ServedTile& t : tiles) {
            ASSERT_TRUE(writer->Begin({t.m_nZoom, t.m_nColumn, t.m_nRow, ""}));
            ASSERT_TRUE(writer->Write(t.m_strPng.data(), t.m_strPng.size()));
            ASSERT_TRUE(writer->Commit()) << writer->ErrorText();
            // What the server sent, for Python to compare.
            vesktest::WriteFile(
                dir.File(std::to_string(t.m_nZoom) + "_" + std::to_string(t.m_nColumn) + "_" +
                         std::to_string(t.m_nRow) + ".png"),
                t.m_strPng);
        }
        ASSERT_EQ(store.Close(), "");
    }

    // GDAL: the deepest zoom's size, the zooms, the tiles' bounds in EPSG:3857.
    const std::string info = vesktest::Run("gdalinfo " + vesktest::Quote(path));
    EXPECT_NE(info.find("Driver: MBTiles/MBTiles"), std::string::npos) << info;
    EXPECT_NE(info.find("Size is 1024, 512"), std::string::npos) << info;
    EXPECT_NE(info.find("minzoom=3"), std::string::npos) << info;
    EXPECT_NE(info.find("maxzoom=4"), std::string::npos) << info;
    EXPECT_NE(info.find("format=png"), std::string::npos) << info;
    EXPECT_NE(info.find("ID[\"EPSG\",3857]]"), std::string::npos) << info;
    // Zoom 4 from column 8 (0 m) and row 4 (a quarter of the world's height from the top).
    EXPECT_NE(info.find("Upper Left  (       0.000,10018754.171)"), std::string::npos) << info;
    EXPECT_NE(info.find("Lower Right (10018754.171, 5009377.086)"), std::string::npos) << info;

    // Each zoom-4 tile's centre shows its colour, opaque.
    for (const ServedTile& t : tiles) {
        if (t.m_nZoom != 4) {
            continue;
        }
        const MercatorBounds b = TileBounds(t.m_nZoom, t.m_nColumn, t.m_nRow);
        EXPECT_EQ(vesktest::PixelAt(path, (b.m_dMinX + b.m_dMaxX) / 2, (b.m_dMinY + b.m_dMaxY) / 2),
                  (std::vector<int>{t.m_nRed, 100, 200, 255}))
            << t.m_nColumn << "," << t.m_nRow;
    }

    // Python's sqlite3: the schema, rows counted from the south, every blob the served bytes.
    const std::string script = R"PY(
import glob, os, sqlite3, sys
folder, path = sys.argv[1], sys.argv[2]
db = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
kinds = dict(db.execute("SELECT name, type FROM sqlite_master WHERE name IN "
                        "('metadata', 'tiles', 'map', 'images')"))
assert kinds == {"metadata": "table", "tiles": "view", "map": "table", "images": "table"}, kinds
cols = [r[1] for r in db.execute("PRAGMA table_info(tiles)")]
assert cols == ["zoom_level", "tile_column", "tile_row", "tile_data"], cols
unique = [r for r in db.execute("PRAGMA index_list(map)") if r[2] == 1]
assert [[c[2] for c in db.execute("PRAGMA index_info(%s)" % r[1])] for r in unique] == \
    [["zoom_level", "tile_column", "tile_row"]], unique
served = sorted(glob.glob(os.path.join(folder, "*.png")))
for name in served:
    z, x, y = map(int, os.path.basename(name)[:-4].split("_"))
    rows = db.execute("SELECT tile_data FROM tiles WHERE zoom_level=? AND tile_column=? AND "
                      "tile_row=?", (z, x, (1 << z) - 1 - y)).fetchall()
    assert len(rows) == 1 and rows[0][0] == open(name, "rb").read(), name
assert db.execute("SELECT count(*) FROM tiles").fetchone()[0] == len(served)
print("checked", len(served), "images", db.execute("SELECT count(*) FROM images").fetchone()[0])
)PY";
    vesktest::WriteFile(dir.File("check.py"), script);
    int status = -1;
    const std::string out =
        vesktest::Run("python3 " + vesktest::Quote(dir.File("check.py")) + " " +
                          vesktest::Quote(dir.Path()) + " " + vesktest::Quote(path),
                      &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "checked 10 images 9\n");
}

}  // namespace
