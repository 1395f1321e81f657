// Jobs over shapes read from vector files: the same plan from every format OGR writes, equal
// to an independent count with shapely (tests/support/shape_cover.py); a buffered GPX track;
// a job that fetches exactly the planned tiles; and the errors of bad shapes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tests/e2e/CliHarness.h"
#include "tests/e2e/ProjChecks.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// Writes small shapes as text, lets the command plan or fetch their tiles, and compares the result
// with the tiles that a Python helper finds for the same shape. Both sides are brought to one form
// first: PlanCounts makes count lines like the helper's, while TileLines and DryRunTiles make sets
// of "z/x/y". Most tests stop at a plan or a dry run and need no server; one fetches from a map
// server and examines the files. Helper programs run through Shell with paths in single quotes, so
// a path must not contain such a quote itself.
std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

// The Debian python that has python3-shapely (a python of one's own may come first on PATH).
std::string Python() {
    // Tries each candidate by really importing shapely and takes the first that prints 1. Errors
    // are discarded, so a missing python and a missing module look the same.
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        if (Shell(std::string(python) + " -c 'import shapely; print(1)' 2>/dev/null") == "1\n") {
            return python;
        }
    }
    // An empty name means that none was found; the fixture's SetUp turns that into a failure with
    // its reason.
    return "";
}

// shapely's count (and with --tiles its tiles) of a GeoJSON file's cover.
std::string ShapelyCover(const std::string& geojson, int z1, int z2,
                         const std::string& extra = "") {
    // The paths are quoted but the extra text is not, so it can hold several options, such as
    // "--tiles --lines".
    return Shell(Python() + " " + Quote(VESK_SOURCE_DIR "/tests/support/shape_cover.py") + " " +
                 Quote(geojson) + " " + std::to_string(z1) + " " + std::to_string(z2) + " " +
                 extra);
}

// "zoom Z: N" per zoom level from a plan's lines ("zoom 3: x .. : 1,234 tiles in ...").
std::string PlanCounts(const std::string& plan) {
    std::istringstream in(plan);
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        // Lines that do not begin with "zoom " play no part in the comparison.
        if (line.rfind("zoom ", 0) != 0) {
            continue;
        }
        const std::string zoom = line.substr(0, line.find(':'));
        // The line has a colon after the zoom and another before the count. The search for the
        // second starts at ", y ", so "zoom 3: x 1 to 2, y 3 to 4: 1,234 tiles" gives the position
        // of "1,234".
        const std::size_t tiles = line.find(": ", line.find(", y ")) + 2;
        std::string count = line.substr(tiles, line.find(' ', tiles) - tiles);
        // Removes the thousands commas, so "1,234" becomes "1234" as the helper writes it.
        std::erase(count, ',');
        out += zoom + ": " + count + "\n";
    }
    return out;
}

// The "z/x/y" lines of shape_cover.py --tiles.
std::set<std::string> TileLines(const std::string& text) {
    std::set<std::string> tiles;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Leaves out blank lines and the counts per zoom, keeping the tiles alone. As a set the
        // result does not depend on the order of printing.
        if (!line.empty() && line.rfind("zoom", 0) != 0) {
            tiles.insert(line);
        }
    }
    return tiles;
}

// The tiles of a dry run whose Url is "http://127.0.0.1:9/{z}/{x}/{y}".
std::set<std::string> DryRunTiles(const std::string& out) {
    std::set<std::string> tiles;
    std::istringstream in(out);
    std::string line;
    // A dry run prints the method, a tab and the address. What follows this prefix up to the next
    // tab is the tile, for example "12/0/2245".
    const std::string prefix = "GET\thttp://127.0.0.1:9/";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            tiles.insert(
                line.substr(prefix.size(), line.find('\t', prefix.size()) - prefix.size()));
        }
    }
    return tiles;
}

// A band from 5,45 to 9.4,49; a square with a square hole; a concave C in the Pyrenees as a
// multipolygon with a second part; a line that, without a buffer, is left out.
const char* const POLYGONS = R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"name":"band"},"geometry":{"type":"Polygon","coordinates":
 [[[5,45],[5.4,45],[9.4,49],[9,49],[5,45]]]}},
{"type":"Feature","properties":{"name":"lake"},"geometry":{"type":"Polygon","coordinates":
 [[[10.03,40.07],[12.01,40.02],[12.05,42.03],[10.02,41.97],[10.03,40.07]],
  [[10.51,40.52],[11.47,40.49],[11.52,41.48],[10.49,41.53],[10.51,40.52]]]}},
{"type":"Feature","properties":{"name":"c"},"geometry":{"type":"MultiPolygon","coordinates":
 [[[[-1.1,42.1],[1.9,42.2],[1.8,42.5],[-0.7,42.45],[-0.6,43.0],[2.1,43.1],[2.0,43.4],
    [-1.2,43.3],[-1.1,42.1]]],
  [[[3.3,41.6],[3.9,41.7],[3.6,42.3],[3.3,41.6]]]]}},
{"type":"Feature","properties":{"name":"road"},"geometry":{"type":"LineString","coordinates":
 [[0,50],[1,51]]}}
]})";

// A zigzag track in the Alps, as GPX and as the same line in GeoJSON.
const double TRACK[][2] = {{7.02, 46.01}, {7.31, 46.19}, {7.12, 46.42}, {7.48, 46.61}};

// Gives each test an empty folder and checks first that the independent count can be made at all.
class ShapeJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Python().empty()) << "python3-shapely is missing";
        // vesk-cli reads shapes through the program built beside it.
        ::setenv("VESK_SHAPE", VESK_SHAPE_PROGRAM, 1);
    }
    TempDir m_dir;
};

TEST_F(ShapeJobTest, EveryFormatGivesThePlanThatShapelyCounts) {
    const std::string source = m_dir.File("shapes.geojson");
    WriteFile(source, POLYGONS);
    // Made by OGR from the one GeoJSON: KML, Shapefile, GeoPackage, and a GeoPackage in Web
    // Mercator metres that the reader takes back to degrees.
    const std::map<std::string, std::string> made = {
        {"shapes.kml", "-f KML"},
        {"shapes.shp", "-f 'ESRI Shapefile' -nlt MULTIPOLYGON -where \"name <> 'road'\""},
        {"shapes.gpkg", "-f GPKG"},
        {"mercator.gpkg", "-f GPKG -t_srs EPSG:3857"},
    };
    // Converts the source once per format. The Shapefile leaves the road out and takes
    // multipolygons, since such a file holds one kind of geometry. The output of ogr2ogr is not
    // examined, so the existence of the file shows whether it worked.
    for (const auto& [name, options] : made) {
        Shell("ogr2ogr " + options + " " + Quote(m_dir.File(name)) + " " + Quote(source) + " 2>&1");
        ASSERT_TRUE(Exists(m_dir.File(name))) << name;
    }
    // One expected text serves all five files, because they describe the same area.
    const std::string want = ShapelyCover(source, 0, 11);
    // Makes sure that the helper really counted to the last zoom, and did not end early with an
    // error text.
    ASSERT_NE(want.find("zoom 11: "), std::string::npos) << want;
    for (const std::string name :
         {"shapes.geojson", "shapes.kml", "shapes.shp", "shapes.gpkg", "mercator.gpkg"}) {
        const CliResult plan =
            RunCli({"--scheme", "xyz", "--zoom", "0-11", "--polygon", m_dir.File(name), "--plan"});
        ASSERT_EQ(plan.m_nStatus, 0) << name << ": " << plan.m_strErr;
        EXPECT_EQ(PlanCounts(plan.m_strOut), want) << name << "\n" << plan.m_strOut;
    }
    // The scheme's numbering plays no part in the counts; a filter picks features.
    const CliResult tms =
        RunCli({"--scheme", "tms", "--zoom", "0-11", "--polygon", source, "--plan"});
    // TMS numbers its rows from the south instead of the north, which renames tiles but does not
    // change how many there are.
    EXPECT_EQ(PlanCounts(tms.m_strOut), want);
    const CliResult band = RunCli({"--scheme", "xyz", "--zoom", "11", "--polygon", source,
                                   "--where", "name = 'band'", "--plan"});
    ASSERT_EQ(band.m_nStatus, 0) << band.m_strErr;
    // Columns 1052 to 1077 are 26 and rows 703 to 736 are 34, so the box has 26 * 34 = 884 tiles,
    // while the slanting band touches 136 of them.
    EXPECT_NE(band.m_strOut.find("zoom 11: x 1052 to 1077, y 703 to 736: 136 tiles in 1 block "
                                 "(bounding box 884 tiles in 1 block)"),
              std::string::npos)
        << band.m_strOut;
}

// Wraps one geometry into a complete GeoJSON collection. The coordinates are put in as they are,
// so the caller must pass valid JSON with the brackets that the type needs.
std::string Feature(const std::string& type, const std::string& coordinates) {
    return R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
           R"("geometry":{"type":")" +
           type + R"(","coordinates":)" + coordinates + "}}]}";
}

TEST_F(ShapeJobTest, AShapeAcrossTheAntimeridianOrReachingThePolesCountsAsShapelyDoes) {
    // An island on both sides of 180 degrees as RFC 7946 splits it, and a cap over the pole.
    const std::string island = m_dir.File("island.geojson");
    // The two parts meet at 180 and -180 with the same latitudes, so together they form one island
    // without a gap.
    WriteFile(island, Feature("MultiPolygon",
                              "[[[[176.9,-19.3],[180,-19.0276595744681],[180,-16.1740740740741],"
                              "[178.3,-15.9],[176.9,-19.3]]],"
                              "[[[-180,-19.0276595744681],[-178.4,-18.9],[-179.1,-16.3],"
                              "[-180,-16.1740740740741],[-180,-19.0276595744681]]]]"));
    const std::string cap = m_dir.File("cap.geojson");
    WriteFile(cap, Feature("Polygon", "[[[-30.5,80.2],[20.3,80.7],[10.1,89.9],[-30.5,80.2]]]"));
    for (const std::string& file : {island, cap}) {
        const CliResult plan =
            RunCli({"--scheme", "xyz", "--zoom", "0-9", "--polygon", file, "--plan"});
        ASSERT_EQ(plan.m_nStatus, 0) << plan.m_strErr;
        EXPECT_EQ(PlanCounts(plan.m_strOut), ShapelyCover(file, 0, 9)) << file;
    }
    // The same island not split: with a jump from 180 to -180 (as KML files have it), and with
    // longitudes running on past 180.
    const std::string want = ShapelyCover(island, 0, 9);
    // Both rings are the island from above: 181.6 is -178.4 + 360 and 180.9 is -179.1 + 360. They
    // must therefore give the count of the split version.
    for (const char* ring :
         {"[[[176.9,-19.3],[-178.4,-18.9],[-179.1,-16.3],[178.3,-15.9],[176.9,-19.3]]]",
          "[[[176.9,-19.3],[181.6,-18.9],[180.9,-16.3],[178.3,-15.9],[176.9,-19.3]]]"}) {
        const std::string file = m_dir.File("unsplit.geojson");
        WriteFile(file, Feature("Polygon", ring));
        const CliResult plan =
            RunCli({"--scheme", "xyz", "--zoom", "0-9", "--polygon", file, "--plan"});
        ASSERT_EQ(plan.m_nStatus, 0) << plan.m_strErr;
        // The plan has to say that it cut the polygon, besides counting correctly.
        EXPECT_NE(plan.m_strOut.find("1 polygon cut at the antimeridian"), std::string::npos);
        EXPECT_EQ(PlanCounts(plan.m_strOut), want) << ring;
    }
    // A track across it, buffered: tiles on both sides, few of them.
    const std::string track = m_dir.File("across.geojson");
    // The short way from 179.5 to -179.6 is 0.9 degrees, across the antimeridian; the long way
    // round would be 359.1.
    WriteFile(track, Feature("LineString", "[[179.5,-17],[-179.6,-17.2]]"));
    const CliResult plan =
        RunCli({"--scheme", "xyz", "--zoom", "12", "--polygon", track, "--buffer", "2", "--set",
                "Method=0", "--set", "Url=http://127.0.0.1:9/{z}/{x}/{y}", "--set",
                "Filemask={z}/{x}/{y}.png", "--dry-run"});
    ASSERT_EQ(plan.m_nStatus, 0) << plan.m_strErr;
    const std::set<std::string> tiles = DryRunTiles(plan.m_strOut);
    // Zoom 12 has columns 0 to 4095, so these two tiles touch the antimeridian from the west and
    // from the east.
    EXPECT_TRUE(tiles.count("12/4095/2245") == 1 && tiles.count("12/0/2245") == 1);
    // For shapely, which knows no antimeridian, the track split there.
    const std::string split = m_dir.File("split.geojson");
    // The crossing point lies 0.5 of 0.9 degrees along the track, so its latitude is -17 - 0.2 *
    // 0.5 / 0.9 = -17.111.
    WriteFile(split, Feature("MultiLineString",
                             "[[[179.5,-17],[180,-17.111111111]],"
                             "[[-180,-17.111111111],[-179.6,-17.2]]]"));
    // Checked in one direction: the bare track's tiles must all be there, while the buffer may add
    // more.
    for (const std::string& tile : TileLines(ShapelyCover(split, 12, 12, "--tiles --lines"))) {
        EXPECT_TRUE(tiles.count(tile) == 1) << tile;
    }
    // A track taken the long way round would cross about 4,000 columns at this zoom, so a small
    // limit is enough to notice it.
    EXPECT_LT(tiles.size(), 30u);
}

TEST_F(ShapeJobTest, ABufferedGpxTrackCoversEveryTileUnderItAndFarFewerThanItsBox) {
    std::string gpx =
        "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\" "
        "xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><name>ridge</name><trkseg>\n";
    std::string geojson = R"({"type":"FeatureCollection","features":[{"type":"Feature",)"
                          R"("properties":{},"geometry":{"type":"LineString","coordinates":[)";
    // The loop variable is a reference, so its address tells whether this is the first point,
    // which gets no comma before it.
    for (const auto& p : TRACK) {
        // GPX names latitude and longitude, while GeoJSON lists longitude first. Both texts use
        // std::to_string, so they hold the same decimals.
        gpx +=
            "<trkpt lat=\"" + std::to_string(p[1]) + "\" lon=\"" + std::to_string(p[0]) + "\"/>\n";
        geojson += std::string(&p == &TRACK[0] ? "" : ",") + "[" + std::to_string(p[0]) + "," +
                   std::to_string(p[1]) + "]";
    }
    gpx += "</trkseg></trk></gpx>\n";
    geojson += "]}}]}";
    WriteFile(m_dir.File("ridge.gpx"), gpx);
    WriteFile(m_dir.File("ridge.geojson"), geojson);
    Shell("ogr2ogr -f KML " + Quote(m_dir.File("ridge.kml")) + " " +
          Quote(m_dir.File("ridge.geojson")));

    const int zoom = 14;
    // The address and file mask carry the tile's numbers, so that a dry run prints each tile in a
    // form DryRunTiles can read.
    const std::vector<std::string> job = {"--scheme", "xyz",
                                          "--zoom",   std::to_string(zoom),
                                          "--buffer", "2",
                                          "--set",    "Method=0",
                                          "--set",    "Url=http://127.0.0.1:9/{z}/{x}/{y}",
                                          "--set",    "Filemask={z}/{x}/{y}.png"};
    const CliResult run =
        RunCli(job + std::vector<std::string>{"--polygon", m_dir.File("ridge.gpx"), "--dry-run"});
    ASSERT_EQ(run.m_nStatus, 0) << run.m_strErr;
    const std::set<std::string> cover = DryRunTiles(run.m_strOut);
    // Every tile the track crosses, and every tile within about 1 km of it (0.012 degrees is
    // 0.93 km east-west and 1.3 km north-south here); none beyond about 2.3 km (0.03 degrees).
    for (const auto& [within, mustHold] :
         {std::pair{"", true}, {"--within 0.012", true}, {"--within 0.03", false}}) {
        // The helper gives the tiles crossed by the track, or those within the given number of
        // degrees. The first two sets must lie inside the cover, and the cover must lie inside the
        // third, which bounds it from below and above.
        const std::set<std::string> tiles = TileLines(ShapelyCover(
            m_dir.File("ridge.geojson"), zoom, zoom, std::string("--tiles --lines ") + within));
        // An empty set would let the loop over it pass without checking anything.
        ASSERT_FALSE(tiles.empty());
        if (mustHold) {
            for (const std::string& tile : tiles) {
                EXPECT_TRUE(cover.count(tile) == 1) << tile << " " << within;
            }
        } else {
            for (const std::string& tile : cover) {
                EXPECT_TRUE(tiles.count(tile) == 1) << tile << " lies too far from the track";
            }
        }
    }
    const CliResult plan = RunCli({"--scheme", "xyz", "--zoom", std::to_string(zoom), "--buffer",
                                   "2", "--polygon", m_dir.File("ridge.gpx"), "--plan"});
    ASSERT_EQ(plan.m_nStatus, 0) << plan.m_strErr;
    const std::string counts = PlanCounts(plan.m_strOut);
    // The plan's count must agree with the number of tiles that the dry run listed.
    EXPECT_EQ(counts, "zoom 14: " + std::to_string(cover.size()) + "\n");
    const std::size_t box = plan.m_strOut.find("(bounding box ");
    ASSERT_NE(box, std::string::npos);
    // 14 is the length of "(bounding box ", so the text taken is the number up to the next space.
    std::string boxTiles =
        plan.m_strOut.substr(box + 14, plan.m_strOut.find(' ', box + 14) - box - 14);
    std::erase(boxTiles, ',');
    // The cover has to be less than a third of the box, or following the track would save little.
    EXPECT_LT(cover.size() * 3, std::stoul(boxTiles)) << plan.m_strOut;
    // The same line as KML gives the same tiles.
    const CliResult kml =
        RunCli(job + std::vector<std::string>{"--polygon", m_dir.File("ridge.kml"), "--dry-run"});
    ASSERT_EQ(kml.m_nStatus, 0) << kml.m_strErr;
    // The KML file was made from the GeoJSON text, so three notations of one line are tied
    // together here.
    EXPECT_EQ(DryRunTiles(kml.m_strOut), cover);
}

TEST_F(ShapeJobTest, AJobFetchesExactlyThePlannedTilesIntoAFolderAndAnMbtilesFile) {
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::string source = m_dir.File("shapes.geojson");
    WriteFile(source, POLYGONS);
    // The expected tiles come from the helper and serve for the folder, for the request count and
    // for the rows of the MBTiles file.
    const std::set<std::string> want = TileLines(ShapelyCover(source, 8, 10, "--tiles"));
    // Guards against a helper that printed nothing or just an error.
    ASSERT_GT(want.size(), 100u);
    const std::vector<std::string> job = {
        "--scheme",  "xyz",
        "--zoom",    "8-10",
        "--polygon", source,
        "--set",     "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&z={z}",
        "--set",     "Method=0",
        "--set",     "Maxsockets=4",
        "--json"};
    const std::string tree = m_dir.File("tree/");
    // The first run writes one file per tile, with zoom and column as folders.
    const CliResult r = RunCli(job + std::vector<std::string>{"--set", "Path=" + tree, "--set",
                                                              "Filemask={z}/{x}/{y}.png"});
    ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
    EXPECT_NE(r.m_strOut.find("\"tiles\":" + std::to_string(want.size())), std::string::npos)
        << r.m_strOut;
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
        if (entry.is_regular_file()) {
            std::string name = std::filesystem::relative(entry.path(), tree).string();
            // Cutting off the four characters of ".png" turns "8/130/90.png" into "8/130/90", the
            // helper's form. Any other file left in the tree would appear as an unexpected entry.
            files.insert(name.substr(0, name.size() - 4));
        }
    }
    EXPECT_EQ(files, want);
    // As many requests as tiles: none was asked for twice, and none outside the shape. This is
    // read before the second job adds its own.
    EXPECT_EQ(server.Log().size(), want.size());

    const std::string mbtiles = m_dir.File("shape.mbtiles");
    // The same job again, now with a single file as its target.
    const CliResult m = RunCli(job + std::vector<std::string>{"--output", mbtiles});
    ASSERT_EQ(m.m_nStatus, 0) << m.m_strErr;
    // MBTiles counts rows from the south, so each row is turned round with 2^z - 1 - y: at zoom 8
    // row 155 becomes 100.
    const std::string rows =
        Shell(Python() +
              " -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
              "[print('%d/%d/%d' % (z, x, (1 << z) - 1 - y)) for z, x, y in "
              "c.execute('select zoom_level, tile_column, tile_row from tiles')]\" " +
              Quote(mbtiles));
    EXPECT_EQ(TileLines(rows), want);

    // The file's bounds are the edges of the shape's tiles at the deepest zoom (shapely's
    // cover): GDAL lays its raster from the first of them, whole tiles wide and high.
    long west = 1 << 10, north = 1 << 10, east = -1, south = -1;
    // Finds the extreme columns and rows of zoom 10. The starting values lie outside the valid
    // range 0 to 1023, so the first tile replaces all four.
    for (const std::string& tile : want) {
        long z = 0, x = 0, y = 0;
        if (std::sscanf(tile.c_str(), "%ld/%ld/%ld", &z, &x, &y) == 3 && z == 10) {
            west = std::min(west, x);
            east = std::max(east, x);
            north = std::min(north, y);
            south = std::max(south, y);
        }
    }
    // Fails if no tile of zoom 10 was read, since east would still be -1.
    ASSERT_GE(east, west);
    // Half the width of the Web Mercator world in metres, the distance from its centre to an edge.
    const double half = 20037508.342789244;
    // Zoom 10 has 2^10 = 1024 tiles across the world, so this is the width of one tile in metres.
    const double side = 2 * half / 1024;
    const std::string info = Shell("gdalinfo " + Quote(mbtiles));
    double x = 0, y = 0;
    const std::size_t origin = info.find("Origin = (");
    ASSERT_NE(origin, std::string::npos) << info;
    ASSERT_EQ(std::sscanf(info.c_str() + origin, "Origin = (%lf,%lf)", &x, &y), 2) << info;
    // The origin is the upper left corner: columns are counted eastward from the left edge, rows
    // southward from the top edge.
    EXPECT_NEAR(x, -half + static_cast<double>(west) * side, 1e-6) << info;
    EXPECT_NEAR(y, half - static_cast<double>(north) * side, 1e-6) << info;
    // Both ends belong to the range, hence the + 1, and each tile is 256 pixels wide and high.
    EXPECT_NE(info.find("Size is " + std::to_string((east - west + 1) * 256) + ", " +
                        std::to_string((south - north + 1) * 256)),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("  center="), std::string::npos) << info;
}

TEST_F(ShapeJobTest, ShardsOfAShapeJobTakeEveryTileOnceAndEvenly) {
    const std::string source = m_dir.File("shapes.geojson");
    WriteFile(source, POLYGONS);
    // Zoom 13 has blocks of 512 x 512 that the shards cut inside.
    const std::vector<std::string> job = {"--scheme",  "tms",
                                          "--zoom",    "9-13",
                                          "--polygon", source,
                                          "--set",     "Method=0",
                                          "--set",     "Url=http://127.0.0.1:9/{z}/{x}/{y}",
                                          "--set",     "Filemask={z}/{x}/{y}.png"};
    const CliResult whole = RunCli(job + std::vector<std::string>{"--dry-run"});
    ASSERT_EQ(whole.m_nStatus, 0) << whole.m_strErr;
    const std::set<std::string> all = DryRunTiles(whole.m_strOut);
    // A fixed number, which the text check of each shard's plan uses again below.
    ASSERT_EQ(all.size(), 7703u);
    std::set<std::string> joined;
    // 7703 does not divide by 7: 7 * 1100 = 7700, so three tiles are left over and the shards must
    // hold 1100 or 1101 each.
    const int shards = 7;
    for (int i = 0; i < shards; ++i) {
        const std::string shard = std::to_string(i) + "/" + std::to_string(shards);
        const CliResult r = RunCli(job + std::vector<std::string>{"--shard", shard, "--dry-run"});
        ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
        const std::set<std::string> part = DryRunTiles(r.m_strOut);
        EXPECT_LE(part.size(), all.size() / shards + 1) << shard;
        EXPECT_GE(part.size(), all.size() / shards) << shard;
        for (const std::string& tile : part) {
            // insert reports false for a tile that is already present, which means two shards took
            // it.
            EXPECT_TRUE(joined.insert(tile).second) << tile << " twice";
        }
        const CliResult plan = RunCli(job + std::vector<std::string>{"--shard", shard, "--plan"});
        ASSERT_EQ(plan.m_nStatus, 0) << plan.m_strErr;
        // Without the thousands commas the plan's numbers can be compared with plain ones.
        std::string text = plan.m_strOut;
        std::erase(text, ',');
        EXPECT_NE(text.find("shard " + shard + ": " + std::to_string(part.size()) + " of 7703 "),
                  std::string::npos)
            << plan.m_strOut;
    }
    // No tile came twice, and the union equals the whole job, so none was lost either.
    EXPECT_EQ(joined, all);
}

TEST_F(ShapeJobTest, BadShapesAreRefusedWithTheirReason) {
    WriteFile(m_dir.File("shapes.geojson"), POLYGONS);
    // The same kind of line is left out silently beside polygons. Here it is the file's sole
    // content, so there is nothing to cover and a buffer is asked for.
    WriteFile(m_dir.File("line.geojson"),
              R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
              R"("geometry":{"type":"LineString","coordinates":[[0,50],[1,51]]}}]})");
    WriteFile(m_dir.File("text.txt"), "this is no map\n");
    WriteFile(m_dir.File("broken.geojson"), R"({"type":"FeatureCollection","features":[)");
    // The ring goes east in four steps of 90 degrees, with 180 to -90 as the third, and so runs
    // round the whole globe instead of enclosing a plain area.
    WriteFile(m_dir.File("pole.geojson"),
              R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
              R"("geometry":{"type":"Polygon","coordinates":[[[0,80],[90,80],[180,80],[-90,80],)"
              R"([0,80]]]}}]})");
    // A longitude of 590 lies past the accepted 540, whereas the 181.6 of the unsplit island above
    // is allowed.
    WriteFile(
        m_dir.File("far.geojson"),
        R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
        R"("geometry":{"type":"Polygon","coordinates":[[[170,10],[590,10],[590,20],[170,10]]]}}]})");
    const std::string shapes = m_dir.File("shapes.geojson");
    // Each row adds its arguments to a common scheme and zoom and names a part of the expected
    // message.
    const struct {
        std::vector<std::string> m_args;
        const char* m_szError;
    } cases[] = {
        {{"--polygon", m_dir.File("line.geojson")},
         "holds lines or points but no polygon; give a buffer"},
        {{"--polygon", m_dir.File("text.txt")}, "is not a vector file that GDAL reads"},
        {{"--polygon", m_dir.File("broken.geojson")}, "is not a vector file that GDAL reads"},
        {{"--polygon", m_dir.File("none.geojson")}, "does not exist"},
        {{"--polygon", m_dir.File("far.geojson")}, "lies beyond 90 degrees of latitude or 540 of"},
        {{"--polygon", m_dir.File("pole.geojson")},
         "goes round a pole; split it at the antimeridian"},
        {{"--polygon", shapes, "--where", "name = 'nowhere'"}, "matches the filter"},
        {{"--polygon", shapes, "--where", "no_such_field = 1"}, "does not apply to layer"},
        {{"--polygon", shapes, "--layer-name", "other"},
         "has no layer \"other\"; its layers: shapes"},
        {{"--polygon", shapes, "--area", "1,1,2,2"}, "A job takes an area or a shape, not both"},
        {{"--polygon", shapes, "--scheme", "none"}, "A shape needs a tile scheme"},
        {{"--polygon", shapes, "--buffer", "two"}, "is not a distance in km"},
        {{"--polygon", shapes, "--set", "Buffer=-1"}, "is not a distance in km"},
    };
    for (const auto& c : cases) {
        // A plan and a dry run must refuse the same input with the same reason.
        for (const char* mode : {"--plan", "--dry-run"}) {
            // The row's arguments come after the common ones, so the row with "--scheme none"
            // replaces the scheme given first.
            const CliResult r = RunCli(std::vector<std::string>{"--scheme", "xyz", "--zoom", "3"} +
                                       c.m_args + std::vector<std::string>{mode});
            EXPECT_EQ(r.m_nStatus, 2) << c.m_args[1] << " " << mode;
            EXPECT_NE(r.m_strErr.find(c.m_szError), std::string::npos)
                << c.m_args[1] << " " << mode << ": " << r.m_strErr;
        }
    }
}

TEST_F(ShapeJobTest, ASelfIntersectingPolygonIsMadeValidAndSaidSo) {
    // A bow tie: two triangles meeting at 10,45.
    const std::string bowtie = m_dir.File("bowtie.geojson");
    // The edges from 8.1,44.1 to 11.9,45.9 and from 11.9,44.1 to 8.1,45.9 cross in the middle,
    // which makes the ring invalid.
    WriteFile(bowtie, R"({"type":"FeatureCollection","features":[{"type":"Feature",)"
                      R"("properties":{},"geometry":{"type":"Polygon","coordinates":)"
                      R"([[[8.1,44.1],[11.9,45.9],[11.9,44.1],[8.1,45.9],[8.1,44.1]]]}}]})");
    const CliResult plan =
        RunCli({"--scheme", "xyz", "--zoom", "5-9", "--polygon", bowtie, "--plan"});
    ASSERT_EQ(plan.m_nStatus, 0) << plan.m_strErr;
    // One polygon was read and two are left, one for each half of the bow tie.
    EXPECT_NE(plan.m_strOut.find("1 invalid polygon made valid, 2 polygons"), std::string::npos)
        << plan.m_strOut;
    // The two triangles, as shapely's make_valid gives them.
    const std::string valid = m_dir.File("valid.geojson");
    // Repairs the same file in Python and writes it to a new one, because the helper is to count
    // the repaired shape.
    Shell(Python() +
          " -c \"import json,sys; from shapely.geometry import shape, mapping; "
          "from shapely.validation import make_valid; "
          "f=json.load(open(sys.argv[1])); g=make_valid(shape(f['features'][0]['geometry'])); "
          "f['features'][0]['geometry']=mapping(g); json.dump(f, open(sys.argv[2],'w'))\" " +
          Quote(bowtie) + " " + Quote(valid));
    // Compares whole count texts, so every zoom from 5 to 9 must agree.
    EXPECT_EQ(PlanCounts(plan.m_strOut), ShapelyCover(valid, 5, 9));
}

}  // namespace

TEST_F(ShapeJobTest, OnTheCrs84GridShapesAreasAndShardsTakeTheTilesShapelyCounts) {
    // Shapes: the polygons, the island across 180 degrees, a cap that reaches 89.9 N (beyond
    // the Web Mercator grid, inside this one).
    const std::string shapes = m_dir.File("shapes.geojson");
    WriteFile(shapes, POLYGONS);
    const std::string island = m_dir.File("island.geojson");
    WriteFile(island, Feature("MultiPolygon",
                              "[[[[176.9,-19.3],[180,-19.0276595744681],[180,-16.1740740740741],"
                              "[178.3,-15.9],[176.9,-19.3]]],"
                              "[[[-180,-19.0276595744681],[-178.4,-18.9],[-179.1,-16.3],"
                              "[-180,-16.1740740740741],[-180,-19.0276595744681]]]]"));
    const std::string cap = m_dir.File("cap.geojson");
    // The cap begins at 86.2 degrees, above the 85.05 at which the Web Mercator square ends, so
    // all of it depends on this grid.
    WriteFile(cap, Feature("Polygon", "[[[-30.5,86.2],[20.3,86.7],[10.1,89.9],[-30.5,86.2]]]"));
    for (const std::string& file : {shapes, island, cap}) {
        const CliResult plan = RunCli(
            {"--scheme", "xyz", "--grid", "crs84", "--zoom", "0-9", "--polygon", file, "--plan"});
        ASSERT_EQ(plan.m_nStatus, 0) << plan.m_strErr;
        // The helper has to be told the grid too, or it would count tiles of a different division
        // of the world.
        const std::string want = ShapelyCover(file, 0, 9, "--grid crs84");
        // Shows that the helper got as far as zoom 9 before its text is used as the measure.
        ASSERT_NE(want.find("zoom 9: "), std::string::npos) << want;
        EXPECT_EQ(PlanCounts(plan.m_strOut), want) << file << "\n" << plan.m_strOut;
    }
    // Areas, the same boxes as polygons for shapely: the benchmark's, one from a grid line to
    // the pole, one with edges off the grid lines.
    for (const char* area : {"-10,35,20,55", "-45,67.5,0,90", "-10.3,-35.2,20.7,55.1"}) {
        double w = 0, s = 0, e = 0, n = 0;
        // The order is west, south, east, north, and all four numbers must have been read.
        ASSERT_EQ(std::sscanf(area, "%lf,%lf,%lf,%lf", &w, &s, &e, &n), 4);
        char ring[256];
        // Starts at the south-west corner, goes round by the east and repeats the first point,
        // since a GeoJSON ring must be closed.
        std::snprintf(ring, sizeof ring, "[[[%g,%g],[%g,%g],[%g,%g],[%g,%g],[%g,%g]]]", w, s, e, s,
                      e, n, w, n, w, s);
        const std::string box = m_dir.File("box.geojson");
        WriteFile(box, Feature("Polygon", ring));
        // Both grid names are held against the one count for crs84, so they must divide the world
        // into equally many tiles.
        for (const char* grid : {"crs84", "epsg4326"}) {
            const CliResult plan = RunCli(
                {"--scheme", "tms", "--grid", grid, "--zoom", "0-10", "--area", area, "--plan"});
            ASSERT_EQ(plan.m_nStatus, 0) << plan.m_strErr;
            EXPECT_EQ(PlanCounts(plan.m_strOut), ShapelyCover(box, 0, 10, "--grid crs84"))
                << area << " " << grid << "\n"
                << plan.m_strOut;
        }
    }
    // The tiles themselves, and shards that share them out once each.
    const std::vector<std::string> job = {"--scheme",  "xyz",
                                          "--grid",    "crs84",
                                          "--zoom",    "8-10",
                                          "--polygon", shapes,
                                          "--set",     "Method=0",
                                          "--set",     "Url=http://127.0.0.1:9/{z}/{x}/{y}",
                                          "--set",     "Filemask={z}/{x}/{y}.png"};
    // The whole job is listed once and then serves as the measure for the shards.
    const CliResult whole = RunCli(job + std::vector<std::string>{"--dry-run"});
    ASSERT_EQ(whole.m_nStatus, 0) << whole.m_strErr;
    const std::set<std::string> all = DryRunTiles(whole.m_strOut);
    // Compares the tiles themselves and not just their number, so a shifted or mirrored row would
    // be noticed.
    EXPECT_EQ(all, TileLines(ShapelyCover(shapes, 8, 10, "--tiles --grid crs84")));
    std::set<std::string> joined;
    for (int i = 0; i < 3; ++i) {
        const CliResult r = RunCli(
            job + std::vector<std::string>{"--shard", std::to_string(i) + "/3", "--dry-run"});
        ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
        for (const std::string& tile : DryRunTiles(r.m_strOut)) {
            // A tile that was already inserted belongs to an earlier shard, and the three must not
            // overlap.
            EXPECT_TRUE(joined.insert(tile).second) << tile << " twice";
        }
    }
    // Together with the check for repeats this shows that the shards divide the job without a gap.
    EXPECT_EQ(joined, all);
}
