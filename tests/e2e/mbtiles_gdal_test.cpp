// The MBTiles file as the programs of the field read it: GDAL's MBTiles driver (gdalinfo,
// gdallocationinfo) and Python's sqlite3 module.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/JobSettings.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "output/MbtilesStore.h"
#include "tests/e2e/mbtiles_fixture.h"
#include "tests/support/SqliteRows.h"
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

// EPSG:3857 metres to longitude and latitude, by gdaltransform.
std::vector<double> ToDegrees(const std::vector<std::array<double, 2>>& points) {
    std::ostringstream in;
    in.precision(17);
    for (const auto& p : points) {
        in << p[0] << ' ' << p[1] << '\n';
    }
    std::istringstream out(vesktest::Run("printf '%s' " + vesktest::Quote(in.str()) +
                                         " | gdaltransform -s_srs EPSG:3857 -t_srs EPSG:4326"
                                         " -output_xy"));
    std::vector<double> values;
    double v = 0;
    while (out >> v) {
        values.push_back(v);
    }
    return values;
}

// The two numbers of gdalinfo's "Origin = (x,y)" or "Pixel Size = (x,y)".
bool Pair(const std::string& info, const std::string& label, double& x, double& y) {
    const std::regex pattern(label + R"( = \(([-0-9.e+]+),([-0-9.e+]+)\))");
    std::smatch match;
    if (!std::regex_search(info, match, pattern)) {
        return false;
    }
    x = std::stod(match[1]);
    y = std::stod(match[2]);
    return true;
}

struct GridCase {
    const char* m_area;
    std::int32_t m_nZoom1;
    std::int32_t m_nZoom2;
    const char* m_center;
};

class MbtilesGrid : public ::testing::TestWithParam<GridCase> {};

// The file's bounds are the edges of the area's tiles at the deepest zoom as PROJ converts
// them, so that GDAL lays its raster exactly on the tile grid: the origin on a grid line,
// whole tiles wide and high, each tile's pixels where the tile lies.
TEST_P(MbtilesGrid, GdalLaysTheRasterOnTheTileGrid) {
    const GridCase& c = GetParam();
    vesktest::TempDir dir;
    const std::string path = dir.File("area.mbtiles");
    const std::int32_t zoom = c.m_nZoom2;
    const double tile = 2 * MERCATOR_HALF_WORLD / std::ldexp(1.0, zoom);

    // The area's tiles at its deepest zoom, from PROJ's metres of its corners.
    double west = 0, south = 0, east = 0, north = 0;
    {
        std::istringstream in(c.m_area);
        char comma = 0;
        in >> west >> comma >> south >> comma >> east >> comma >> north;
    }
    const auto nw = vesktest::ToMercator(west, north);
    const auto se = vesktest::ToMercator(east, south);
    const auto columnOf = [&](double x) {
        return static_cast<std::int64_t>(std::floor((x + MERCATOR_HALF_WORLD) / tile));
    };
    const std::int64_t row1 =
        static_cast<std::int64_t>(std::floor((MERCATOR_HALF_WORLD - nw[1]) / tile));
    const std::int64_t row2 =
        static_cast<std::int64_t>(std::floor((MERCATOR_HALF_WORLD - se[1]) / tile));
    const bool across = west > east;
    // Across the antimeridian the tiles lie at both ends of the grid.
    const std::int64_t column1 = across ? 0 : columnOf(nw[0]);
    const std::int64_t column2 = across ? (std::int64_t{1} << zoom) - 1 : columnOf(se[0]);

    // One tile at each end of the area, each its own colour (so the file's zooms are the
    // deepest one alone).
    const std::vector<std::array<std::int64_t, 3>> tiles = {{columnOf(nw[0]), row1, 60},
                                                            {columnOf(se[0]), row2, 180}};
    {
        JobSettings settings;
        settings.Scheme = SCHEME_XYZ;
        settings.Output = path;
        settings.Zoom1 = c.m_nZoom1;
        settings.Zoom2 = c.m_nZoom2;
        settings.Area = c.m_area;
        CMbtilesStore store;
        ASSERT_EQ(store.Open(settings), "");
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        for (const auto& t : tiles) {
            const std::string png = vesktest::SolidPng(static_cast<int>(t[2]), 10, 20);
            ASSERT_TRUE(writer->Begin({zoom, t[0], t[1], ""}));
            ASSERT_TRUE(writer->Write(png.data(), png.size()));
            ASSERT_TRUE(writer->Commit()) << writer->ErrorText();
        }
        ASSERT_EQ(store.Close(), "");
    }

    // The stored bounds: the tile edges in degrees, by PROJ.
    const double edgeWest = -MERCATOR_HALF_WORLD + static_cast<double>(column1) * tile;
    const double edgeEast = -MERCATOR_HALF_WORLD + static_cast<double>(column2 + 1) * tile;
    const double edgeNorth = MERCATOR_HALF_WORLD - static_cast<double>(row1) * tile;
    const double edgeSouth = MERCATOR_HALF_WORLD - static_cast<double>(row2 + 1) * tile;
    const std::vector<double> degrees = ToDegrees({{edgeWest, edgeSouth}, {edgeEast, edgeNorth}});
    ASSERT_EQ(degrees.size(), 4u);
    const auto meta = vesktest::SqlPairs(path, "SELECT name, value FROM metadata");
    LonLatBounds bounds;
    ASSERT_TRUE(ParseBoundsText(meta.at("bounds"), bounds)) << meta.at("bounds");
    EXPECT_NEAR(bounds.m_dWest, degrees[0], 1e-9);
    EXPECT_NEAR(bounds.m_dSouth, degrees[1], 1e-9);
    EXPECT_NEAR(bounds.m_dEast, degrees[2], 1e-9);
    EXPECT_NEAR(bounds.m_dNorth, degrees[3], 1e-9);
    EXPECT_EQ(meta.at("center"), c.m_center);

    // GDAL: the origin on the grid's corner of the first tile, the pixel of the zoom.
    const std::string info = vesktest::Run("gdalinfo " + vesktest::Quote(path));
    double x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(Pair(info, "Origin", x, y)) << info;
    ASSERT_TRUE(Pair(info, "Pixel Size", width, height)) << info;
    EXPECT_NEAR(width, tile / 256, 1e-9);
    EXPECT_NEAR(height, -tile / 256, 1e-9);
    EXPECT_NEAR(x, edgeWest, 1e-6) << info;
    EXPECT_NEAR(y, edgeNorth, 1e-6) << info;
    const std::string size = "Size is " + std::to_string((column2 - column1 + 1) * 256) + ", " +
                             std::to_string((row2 - row1 + 1) * 256);
    EXPECT_NE(info.find(size), std::string::npos) << info;
    for (const auto& t : tiles) {
        const double cx = -MERCATOR_HALF_WORLD + (static_cast<double>(t[0]) + 0.5) * tile;
        const double cy = MERCATOR_HALF_WORLD - (static_cast<double>(t[1]) + 0.5) * tile;
        EXPECT_EQ(vesktest::PixelAt(path, cx, cy),
                  (std::vector<int>{static_cast<int>(t[2]), 10, 20, 255}))
            << t[0] << "," << t[1];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Areas, MbtilesGrid,
    ::testing::Values(
        // France at zoom 9, where bounds of the area itself put GDAL's pixels 0.26 px off.
        GridCase{"-5.2,41.3,9.6,51.1", 5, 9, "2.2,46.2,9"},
        // Fiji, across the antimeridian: the whole width of the grid, its centre in Fiji.
        GridCase{"175,-21,-178,-15", 4, 6, "178.5,-18,6"}),
    [](const ::testing::TestParamInfo<GridCase>& info) {
        return std::string(info.index == 0 ? "France" : "Fiji");
    });

}  // namespace
