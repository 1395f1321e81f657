// Jobs on the geographic grid (WMTS WorldCRS84Quad) against real servers: MapServer's WMS in
// EPSG:4326 with latitudes first (WMS 1.3.0) and longitudes first (WMS 1.1.1), the picture's
// CRS as GDAL reads it, jobs made from MapServer's and MapProxy's capabilities, and the stores
// and templates that refuse the grid. Tile boxes are written out here from the grid's
// definition (2^(z+1) x 2^z tiles of 180 / 2^z degrees from 180 W, 90 N).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/CliHarness.h"
#include "tests/e2e/ProjChecks.h"
#include "tests/support/MapProxyServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WmsServer.h"

using namespace vesktest;

namespace {

std::string WmsBase(const WmsServer& wms, const std::string& version) {
    return "http://127.0.0.1:" + std::to_string(wms.Port()) +
           "/wms?SERVICE=WMS&VERSION=" + version +
           "&REQUEST=GetMap&LAYERS=land,graticule,places&STYLES=" +
           (version == "1.3.0" ? "&CRS=EPSG:4326" : "&SRS=EPSG:4326") +
           "&FORMAT=image/png&WIDTH={width}&HEIGHT={height}&BBOX={bbox}";
}

std::vector<std::string> Job(const std::string& url, const std::string& grid,
                             const std::string& path) {
    return {"--scheme", "xyz",          "--grid", grid,
            "--area",   "-12,35,30,60", "--zoom", "3-4",
            "--set",    "Url=" + url,   "--set",  "Method=0",
            "--set",    "Path=" + path, "--set",  "Filemask={z}/{x}/{y}.png",
            "--set",    "Checktiles=1", "--set",  "Maxsockets=4",
            "--quiet"};
}

std::map<std::string, std::string> Tiles(const std::string& root) {
    std::map<std::string, std::string> tiles;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            tiles[std::filesystem::relative(entry.path(), root).string()] =
                ReadFile(entry.path().string());
        }
    }
    return tiles;
}

// A raster of zoom 4 on the geographic grid (a picture, a GeoPackage) read by GDAL at 5.5 E,
// 50.5 N has the value of that place's pixel in tile 4/16/3 (`tile`): 5.5 / 0.0439453125 =
// 125.15 pixels into column 16, (56.25 - 50.5) / 0.0439453125 = 130.84 pixels into row 3.
void ExpectTilePixelAt(const std::string& raster, const std::string& tile) {
    const std::string atRaster =
        Shell("gdallocationinfo -valonly -geoloc '" + raster + "' 5.5 50.5 2>&1");
    const std::string atTile = Shell("gdallocationinfo -valonly '" + tile + "' 125 130 2>&1");
    EXPECT_FALSE(atTile.empty());
    EXPECT_EQ(atRaster.substr(0, atTile.size()), atTile) << atRaster << " / " << atTile;
}

class GridJobTest : public ::testing::Test {
protected:
    TempDir m_dir;
};

TEST_F(GridJobTest, WmsInDegreesOfEitherAxisOrderStoresMapServersRenderingOfEachTile) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    const CliResult lat = RunCli(Job(WmsBase(wms, "1.3.0"), "epsg4326", m_dir.File("lat/")));
    ASSERT_EQ(lat.m_nStatus, 0) << lat.m_strErr;
    const CliResult lon = RunCli(Job(WmsBase(wms, "1.1.1"), "crs84", m_dir.File("lon/")));
    ASSERT_EQ(lon.m_nStatus, 0) << lon.m_strErr;
    const auto latTiles = Tiles(m_dir.File("lat"));
    // Zoom 3: columns 7-9 (-22.5 to 45 E), rows 1-2 (67.5 to 22.5 N); zoom 4: columns 14-18
    // (-22.5 to 33.75 E), rows 2-4 (67.5 to 33.75 N).
    EXPECT_EQ(latTiles.size(), 6u + 15u);
    EXPECT_EQ(latTiles.count("3/7/1.png") + latTiles.count("3/9/2.png") +
                  latTiles.count("4/14/2.png") + latTiles.count("4/18/4.png"),
              4u);
    // The same pictures whichever axis order the version wants.
    EXPECT_EQ(Tiles(m_dir.File("lon")), latTiles);
    // Zoom 3, column 8, row 1: 0 to 22.5 E, 45 to 67.5 N, as MapServer draws that box.
    const std::string direct =
        Get("http://127.0.0.1:" + std::to_string(wms.Port()) +
            "/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=land,graticule,places&STYLES="
            "&CRS=EPSG:4326&FORMAT=image/png&WIDTH=256&HEIGHT=256&BBOX=45,0,67.5,22.5");
    ASSERT_EQ(direct.substr(1, 3), "PNG");
    EXPECT_EQ(latTiles.at("3/8/1.png"), direct);

    // A metatile job on this grid: one request per aligned 2 x 2 block, the same tiles where
    // the request's labels allow (the picture's pixels are checked in the metatile tests).
    std::vector<std::string> meta = Job(WmsBase(wms, "1.3.0"), "epsg4326", m_dir.File("meta/"));
    meta.insert(meta.end(), {"--metatile", "2"});
    const int before = wms.GetMapCount();
    const CliResult metaRun = RunCli(meta);
    ASSERT_EQ(metaRun.m_nStatus, 0) << metaRun.m_strErr;
    const auto metaTiles = Tiles(m_dir.File("meta"));
    EXPECT_EQ(metaTiles.size(), latTiles.size());
    // Zoom 3: blocks (3,0), (4,0), (3,1), (4,1); zoom 4: columns 14-18 in 3 blocks, rows 2-4
    // in 2.
    EXPECT_EQ(wms.GetMapCount() - before, 4 + 6);
}

TEST_F(GridJobTest, ThePictureOfAGeographicJobIsInEpsg4326OnTheTileEdges) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
#ifdef VESK_MOSAIC_PROGRAM
    ::setenv("VESK_MOSAIC", VESK_MOSAIC_PROGRAM, 1);
#endif
    const std::string tif = m_dir.File("picture.tif");
    std::vector<std::string> job = Job(WmsBase(wms, "1.3.0"), "epsg4326", m_dir.File("tiles/"));
    job.insert(job.end(), {"--mosaic", tif});
    const CliResult r = RunCli(job);
    ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr << r.m_strOut;
    EXPECT_NE(Shell("gdalsrsinfo -o epsg '" + tif + "' 2>&1").find("EPSG:4326"), std::string::npos)
        << Shell("gdalsrsinfo -o epsg '" + tif + "' 2>&1");
    // Zoom 4: columns 14-18 (-22.5 to 33.75 E), rows 2-4 (67.5 to 33.75 N), 1280 x 768
    // pixels of 0.0439453125 degrees.
    const std::string info = Shell("gdalinfo '" + tif + "' 2>&1");
    EXPECT_NE(info.find("Size is 1280, 768"), std::string::npos) << info;
    EXPECT_NE(info.find("Origin = (-22.500000000000000,67.500000000000000)"), std::string::npos)
        << info;
    EXPECT_NE(info.find("Pixel Size = (0.043945312500000,-0.043945312500000)"), std::string::npos)
        << info;
    // The picture's pixels are the tiles'.
    ExpectTilePixelAt(tif, m_dir.File("tiles/4/16/3.png"));
}

TEST_F(GridJobTest, CapabilitiesGiveTheGeographicGridFromMapServerAndMapProxy) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    // MapServer's WMS 1.3.0 layer offers EPSG:3857 first; --grid asks for degrees, which come
    // latitude first.
    const std::string caps = "http://127.0.0.1:" + std::to_string(wms.Port()) +
                             "/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetCapabilities";
    const CliResult dry =
        RunCli({"--source", caps, "--layer", "land", "--grid", "crs84", "--zoom", "3", "--area",
                "0,45,22,67", "--dry-run", "--set", "Path=" + m_dir.Path()});
    ASSERT_EQ(dry.m_nStatus, 0) << dry.m_strErr;
    EXPECT_NE(dry.m_strOut.find("CRS=EPSG:4326"), std::string::npos) << dry.m_strOut;
    EXPECT_NE(dry.m_strOut.find("BBOX=45,0,67.5,22.5\t"), std::string::npos) << dry.m_strOut;
    EXPECT_NE(dry.m_strOut.find("/3/8/1.png"), std::string::npos) << dry.m_strOut;

    // MapProxy's WMTS: the layer on WorldCRS84Quad (its other set, one tile of 360 degrees at
    // level 0, is not this grid), by REST and KVP the same eight tiles of zoom 1.
    MapProxyServer proxy("http://127.0.0.1:" + std::to_string(wms.Port()) + "/wms?",
                         "land,graticule,places");
    ASSERT_TRUE(proxy.Running()) << proxy.Error();
    const std::string list =
        RunCli({"--source", proxy.BaseUrl() + "/wmts/1.0.0/WMTSCapabilities.xml"}).m_strOut;
    EXPECT_NE(list.find("WorldCRS84Quad (WorldCRS84Quad, zooms 0-11)"), std::string::npos) << list;
    std::map<std::string, std::string> first;
    for (const std::string& source :
         {proxy.BaseUrl() + "/wmts/1.0.0/WMTSCapabilities.xml",
          proxy.BaseUrl() + "/service?SERVICE=WMTS&REQUEST=GetCapabilities"}) {
        const std::string dir = m_dir.File(first.empty() ? "rest/" : "kvp/");
        const CliResult r = RunCli({"--source", source, "--layer", "geodetic", "--zoom", "1",
                                    "--set", "Path=" + dir, "--set", "Checktiles=1"});
        ASSERT_EQ(r.m_nStatus, 0) << source << ": " << r.m_strErr;
        const auto tiles = Tiles(dir);
        EXPECT_EQ(tiles.size(), 8u) << source;
        EXPECT_EQ(tiles.count("1/3/1.png"), 1u) << source;
        if (first.empty()) {
            first = tiles;
        } else {
            EXPECT_EQ(tiles, first);
        }
    }
}

// A GeoPackage of the geographic grid: a tile matrix set in EPSG:4326 that GDAL's validator
// accepts and GDAL lays on the tile edges, each tile as the folder job stored it.
TEST_F(GridJobTest, AGeoPackageOnTheGeographicGridIsInEpsg4326AndGdalReadsItsTiles) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    const std::string gpkg = m_dir.File("world.gpkg");
    std::vector<std::string> job = Job(WmsBase(wms, "1.1.1"), "crs84", m_dir.File("tiles/"));
    const CliResult folder = RunCli(job);
    ASSERT_EQ(folder.m_nStatus, 0) << folder.m_strErr;
    job.insert(job.end(), {"--output", gpkg});
    const CliResult r = RunCli(job);
    ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
    const std::string validator =
        "/usr/lib/python3/dist-packages/osgeo_utils/samples/validate_gpkg.py";
    const std::string report =
        Shell("/usr/bin/python3 " + validator + " '" + gpkg + "' 2>&1; echo rc=$?");
    EXPECT_NE(report.find("rc=0"), std::string::npos) << report;
    // The deepest zoom's raster: columns 14-18 and rows 2-4 of zoom 4 (-22.5 to 33.75 E,
    // 33.75 to 67.5 N).
    const std::string info = Shell("gdalinfo '" + gpkg + "' 2>&1");
    EXPECT_NE(info.find("Driver: GPKG"), std::string::npos) << info;
    EXPECT_NE(info.find("ID[\"EPSG\",4326]"), std::string::npos) << info;
    EXPECT_NE(info.find("Size is 1280, 768"), std::string::npos) << info;
    EXPECT_NE(info.find("Origin = (-22.500000000000000,67.500000000000000)"), std::string::npos)
        << info;
    const std::string sql =
        Shell("sqlite3 '" + gpkg +
              "' \"SELECT s.organization_coordsys_id, m.min_x, m.min_y, m.max_x, "
              "m.max_y FROM gpkg_tile_matrix_set m JOIN gpkg_spatial_ref_sys s USING (srs_id); "
              "SELECT zoom_level, matrix_width, matrix_height, pixel_x_size FROM gpkg_tile_matrix "
              "ORDER BY zoom_level; SELECT count(*) FROM world\" 2>&1");
    EXPECT_EQ(sql, "4326|-180.0|-90.0|180.0|90.0\n3|16|8|0.087890625\n4|32|16|0.0439453125\n21\n");
    // Read back through GDAL, its tiles are the folder's.
    ExpectTilePixelAt(gpkg, m_dir.File("tiles/4/16/3.png"));
#ifdef VESK_MOSAIC_PROGRAM
    // The picture of the file alone, with no grid named, takes the grid the file records.
    const std::string tif = m_dir.File("alone.tif");
    const std::string made = Shell(std::string(VESK_MOSAIC_PROGRAM) + " --from '" + gpkg +
                                   "' --zoom 4 '" + tif + "' 2>&1; echo rc=$?");
    ASSERT_NE(made.find("rc=0"), std::string::npos) << made;
    const std::string picture = Shell("gdalinfo '" + tif + "' 2>&1");
    EXPECT_NE(picture.find("ID[\"EPSG\",4326]"), std::string::npos) << picture;
    EXPECT_NE(picture.find("Origin = (-22.500000000000000,67.500000000000000)"), std::string::npos)
        << picture;
#endif
    // A Web Mercator job cannot add its tiles to this file's pyramid.
    std::vector<std::string> mercator = job;
    mercator[3] = "mercator";
    const CliResult refused = RunCli(mercator);
    EXPECT_NE(refused.m_nStatus, 0);
    EXPECT_NE(refused.m_strErr.find("do not lie on the Web Mercator tile grid (EPSG:3857)"),
              std::string::npos)
        << refused.m_strErr;
}

TEST_F(GridJobTest, StoresAndTemplatesThatCannotHoldTheGridAreRefusedBeforeAnything) {
    const std::vector<std::string> base = {
        "--scheme", "xyz", "--grid", "crs84",    "--area", "0,40,10,50",
        "--zoom",   "2",   "--set",  "Method=0", "--set",  "Url=http://127.0.0.1:9/{z}/{x}/{y}"};
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"--output", m_dir.File("t.mbtiles")},
         "An MBTiles file holds tiles of the Web Mercator grid (EPSG:3857) only, not of the "
         "WorldCRS84Quad (CRS84, longitude first) grid; store them in a folder"},
        {{"--set", "Filemask={q}.png", "--set", "Path=" + m_dir.File("q/")},
         "A quadkey ({q}) numbers the Web Mercator grid's tiles"},
        {{"--scheme", "none", "--set", "Path=" + m_dir.File("n/")}, "A grid needs a tile scheme"},
        {{"--grid", "utm"}, "--grid wants mercator, crs84 or epsg4326, got \"utm\""},
    };
    for (const auto& [extra, message] : refused) {
        const CliResult r = RunCli(base + extra);
        EXPECT_NE(r.m_nStatus, 0) << message;
        EXPECT_NE(r.m_strErr.find(message), std::string::npos) << r.m_strErr;
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("t.mbtiles")));
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("q")));
}

}  // namespace
