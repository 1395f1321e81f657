// Jobs over an area at several zoom levels: from an XYZ tile server into a z/x/y tree, from
// MapServer's WMS with {bbox}, and split into shards. Tile numbers and bounds are checked
// against PROJ (through gdaltransform), not against our own formulas.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "engine/JobFile.h"
#include "engine/JobSettings.h"
#include "geo/TileScheme.h"
#include "tests/e2e/CliHarness.h"
#include "tests/e2e/ProjChecks.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WmsServer.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

class MapJobTest : public ::testing::Test {
protected:
    TempDir m_dir;
};

TEST_F(MapJobTest, AnAreaAtTwoZoomsFromAnXyzServerMakesAZxyTreeAndARerunFetchesNothing) {
    CMapServer server;
    ASSERT_TRUE(server.Start());
    // Around Paris: at zoom 10 the area touches 2 x 1 tiles, at zoom 11 3 x 2 (its corners
    // through gdaltransform: x 518-519, y 352 and x 1036-1038, y 704-705).
    const std::vector<std::string> args = {
        "--scheme", "xyz",
        "--area",   "2.2,48.8,2.5,48.9",
        "--zoom",   "10-11",
        "--set",    "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}",
        "--set",    "Method=0",
        "--set",    "Path=" + m_dir.Path(),
        "--set",    "Filemask={z}/{x}/{y}.png",
        "--set",    "Maxsockets=4",
        "--json"};
    const CliResult first = RunCli(args);
    ASSERT_EQ(first.m_nStatus, 0) << first.m_strErr;
    std::map<std::string, int> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.Path())) {
        if (entry.is_regular_file()) {
            ++found[std::filesystem::relative(entry.path(), m_dir.Path()).parent_path().string()];
        }
    }
    const std::map<std::string, int> want = {
        {"10/518", 1}, {"10/519", 1}, {"11/1036", 2}, {"11/1037", 2}, {"11/1038", 2}};
    EXPECT_EQ(found, want);
    EXPECT_EQ(CMapServer::TilePng(518, 352, 0), ReadFile(m_dir.File("10/518/352.png")));
    EXPECT_NE(first.m_strOut.find("\"tiles\":8"), std::string::npos) << first.m_strOut;

    const std::size_t requests = server.Log().size();
    const CliResult second = RunCli(args);
    ASSERT_EQ(second.m_nStatus, 0) << second.m_strErr;
    EXPECT_EQ(server.Log().size(), requests);
}

TEST_F(MapJobTest, ThreeShardsTogetherFetchEveryTileExactlyOnce) {
    CMapServer server;
    ASSERT_TRUE(server.Start());
    for (int shard = 0; shard < 3; ++shard) {
        const CliResult r =
            RunCli({"--scheme", "tms", "--area", "-10,35,30,60", "--zoom", "3-6", "--shard",
                    std::to_string(shard) + "/3", "--set",
                    "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&z={z}",
                    "--set", "Method=0", "--set", "Path=" + m_dir.Path(), "--set",
                    "Filemask={z}-{x}-{y}.png", "--set", "Maxsockets=5"});
        ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
    }
    std::map<std::string, int> requests;
    for (const MapRequest& request : server.Log()) {
        ++requests[request.m_strTarget];
    }
    const CliResult plan =
        RunCli({"--scheme", "tms", "--area", "-10,35,30,60", "--zoom", "3-6", "--plan"});
    ASSERT_EQ(plan.m_nStatus, 0) << plan.m_strErr;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, requests.size());
    for (const auto& [target, count] : requests) {
        EXPECT_EQ(count, 1) << target;
    }
    // The plan's total, as printed, equals the tiles fetched.
    EXPECT_NE(plan.m_strOut.find(std::to_string(files)), std::string::npos) << plan.m_strOut;
}

// The dry-run lines whose file column holds `place` followed by z/x/y in `format`; each one's
// BBOX must equal PROJ's corners of that tile within a millimetre. Returns how many there were.
int CheckBboxesAgainstProj(const std::string& out, const std::string& place, const char* format) {
    std::istringstream lines(out);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        int z = 0, x = 0, y = 0;
        const std::size_t at = line.find(place);
        if (at == std::string::npos ||
            std::sscanf(line.c_str() + at + place.size(), format, &z, &x, &y) != 3) {
            continue;
        }
        const std::vector<double> bbox = ParseBbox(line);
        const std::vector<double> proj = BoundsByProj(z, x, y);
        EXPECT_EQ(bbox.size(), 4u) << line;
        for (std::size_t i = 0; i < 4 && i < bbox.size(); ++i) {
            EXPECT_NEAR(bbox[i], proj[i], 1e-3) << line;
        }
        ++checked;
    }
    return checked;
}

// A tile bound for a file has no path: the dry run names the file and the tile's
// zoom/column/row from the north, which PROJ's bounds of that tile confirm.
TEST_F(MapJobTest, DryRunIntoAFileNamesTheFileAndEachTilesPlace) {
    for (const char* name : {"w.mbtiles", "w.gpkg", "w.pmtiles"}) {
        const std::string file = m_dir.Path() + name;
        const CliResult r = RunCli({"--scheme", "tms", "--area", "-12,35,30,60", "--zoom", "3",
                                    "--set", "Url=http://127.0.0.1:1/wms?BBOX={bbox}", "--set",
                                    "Method=0", "--output", file, "--dry-run"});
        ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
        EXPECT_EQ(CheckBboxesAgainstProj(r.m_strOut, "\t" + file + " ", "%d/%d/%d"), 2 * 2)
            << r.m_strOut;
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    }
}

TEST_F(MapJobTest, WmsTilesAreMapServersRenderingOfTheirBoundsAsProjComputesThem) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    const CliResult r =
        RunCli({"--scheme", "xyz", "--area", "-12,35,30,60", "--zoom", "2-3", "--set",
                "Url=" + wms.GetMapPrefix() + "{bbox}", "--set", "Method=0", "--set",
                "Path=" + m_dir.Path(), "--set", "Filemask={z}/{x}/{y}.png", "--set",
                "Checktiles=1", "--set", "Maxsockets=4", "--dry-run"});
    ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
    EXPECT_EQ(CheckBboxesAgainstProj(r.m_strOut, m_dir.Path(), "%d/%d/%d.png"), 2 + 2 * 2)
        << r.m_strOut;

    const CliResult job =
        RunCli({"--scheme", "xyz", "--area", "-12,35,30,60", "--zoom", "2-3", "--set",
                "Url=" + wms.GetMapPrefix() + "{bbox}", "--set", "Method=0", "--set",
                "Path=" + m_dir.Path(), "--set", "Filemask={z}/{x}/{y}.png", "--set",
                "Checktiles=1", "--set", "Maxsockets=4"});
    ASSERT_EQ(job.m_nStatus, 0) << job.m_strErr;
    // Zoom 3, column 4, row 2 (central Europe): the stored tile is exactly what MapServer
    // renders for the bounds PROJ gives that tile.
    const std::vector<double> b = BoundsByProj(3, 4, 2);
    std::ostringstream bbox;
    bbox.precision(17);
    bbox << b[0] << ',' << b[1] << ',' << b[2] << ',' << b[3];
    const std::string direct = Get(wms.GetMapPrefix() + bbox.str());
    ASSERT_EQ(direct.substr(1, 3), "PNG");
    EXPECT_EQ(ReadFile(m_dir.File("3/4/2.png")), direct);
}

// A map job left on its defaults: no form, checked tiles, a z/x/y tree of the server's file
// type and the header set that names this program; what the user sets wins, and a job file is
// the user's own settings.
TEST_F(MapJobTest, AMapJobOnItsDefaultsTakesTheMapDefaults) {
    const std::vector<std::string> map = {"--scheme", "xyz", "--area", "0,40,10,50", "--zoom", "2"};
    struct Case {
        std::vector<std::string> m_args;
        std::int32_t m_nMethod;
        std::int32_t m_nChecktiles;
        std::string m_strFilemask;
        bool m_bVeskHeaders;
    };
    const JobSettings defaults;
    const std::string wms = "Url=http://wms.example.org/wms?FORMAT=image/jpeg&BBOX={bbox}";
    const Case cases[] = {
        {{"--set", "Url=http://t.example.org/{z}/{x}/{y}.png"}, 0, 1, "{z}/{x}/{y}.png", true},
        {{"--set", wms}, 0, 1, "{z}/{x}/{y}.jpg", true},
        {{"--set", "Url=http://t.example.org/{z}/{x}/{y}.png", "--set", "Method=1", "--set",
          "Filemask=t{x}_{y}.png", "--set", "Checktiles=0", "--headers", "ns4"},
         1,
         0,
         "t{x}_{y}.png",
         false},
        // Fields given: the form is simulated as asked.
        {{"--set", "Url=http://t.example.org/map", "--field", "a=b"},
         1,
         1,
         "{z}/{x}/{y}.png",
         true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = map;
        args.insert(args.end(), c.m_args.begin(), c.m_args.end());
        const std::string saved = m_dir.File("saved.vsk");
        args.insert(args.end(), {"--save", saved});
        const CliResult r = RunCli(args);
        ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
        JobSettings s;
        std::string error;
        ASSERT_TRUE(ReadJobFile(saved, s, error)) << error;
        SCOPED_TRACE(c.m_args.back());
        EXPECT_EQ(s.Method, c.m_nMethod);
        EXPECT_EQ(s.Checktiles, c.m_nChecktiles);
        EXPECT_EQ(s.Filemask, c.m_strFilemask);
        EXPECT_EQ(s.Headers == HEADERS_VESK, c.m_bVeskHeaders) << s.Headers;
    }
    // A job file keeps its own values, and a job without a scheme the classic defaults.
    JobSettings file;
    file.Scheme = SCHEME_XYZ;
    std::string error;
    ASSERT_TRUE(WriteJobFile(m_dir.File("map.vsk"), file, error)) << error;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--job", m_dir.File("map.vsk")},
          std::vector<std::string>{"--set", "X2=1"}}) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--save", m_dir.File("again.vsk")});
        ASSERT_EQ(RunCli(all).m_nStatus, 0);
        JobSettings s;
        ASSERT_TRUE(ReadJobFile(m_dir.File("again.vsk"), s, error)) << error;
        EXPECT_EQ(s.Method, defaults.Method);
        EXPECT_EQ(s.Checktiles, defaults.Checktiles);
        EXPECT_EQ(s.Filemask, defaults.Filemask);
        EXPECT_EQ(s.Headers, defaults.Headers);
    }
}

// On those defaults a WMS job gives MapServer's PNG tiles in a z/x/y tree, not its error
// pages under the classic names.
TEST_F(MapJobTest, AWmsJobOnMapDefaultsStoresRealTiles) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    const CliResult r =
        RunCli({"--scheme", "xyz", "--area", "0,40,10,50", "--zoom", "2-3", "--set",
                "Url=" + wms.GetMapPrefix() + "{bbox}", "--set", "Path=" + m_dir.Path()});
    ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
    for (const char* tile : {"2/2/1.png", "3/4/2.png", "3/4/3.png"}) {
        const std::string body = ReadFile(m_dir.File(tile));
        EXPECT_EQ(body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << tile;
    }
}

// Skip-existing with checked tiles trusts only images: an earlier run's error page stored as a
// tile is fetched again (and counted), a stored image is kept; without the check both stay.
TEST_F(MapJobTest, AStoredErrorPageIsFetchedAgainWhenTilesAreChecked) {
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::string spoiled = "<?xml version='1.0'?><ServiceExceptionReport/>";
    const std::string kept = CMapServer::TilePng(1, 0, 0);
    for (const char* checked : {"0", "1"}) {
        SCOPED_TRACE(std::string("Checktiles=") + checked);
        std::filesystem::remove_all(m_dir.File("2"));
        std::filesystem::create_directories(m_dir.File("2/0"));
        WriteFile(m_dir.File("2/0/0.png"), spoiled);
        WriteFile(m_dir.File("2/0/1.png"), kept);
        const std::size_t before = server.Log().size();
        const CliResult r =
            RunCli({"--scheme", "xyz",
                    "--zoom",   "2",
                    "--set",    "X1=0",
                    "--set",    "X2=1",
                    "--set",    "Y1=0",
                    "--set",    "Y2=1",
                    "--set",    "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}",
                    "--set",    "Method=0",
                    "--set",    "Path=" + m_dir.Path(),
                    "--set",    "Filemask={z}/{x}/{y}.png",
                    "--set",    std::string("Checktiles=") + checked,
                    "--json"});
        ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
        EXPECT_EQ(ReadFile(m_dir.File("2/0/1.png")), kept);
        if (checked[0] == '1') {
            EXPECT_EQ(ReadFile(m_dir.File("2/0/0.png")), CMapServer::TilePng(0, 0, 0));
            EXPECT_EQ(server.Log().size() - before, 3u);
            EXPECT_NE(r.m_strOut.find("\"refetched\":1,"), std::string::npos) << r.m_strOut;
        } else {
            EXPECT_EQ(ReadFile(m_dir.File("2/0/0.png")), spoiled);
            EXPECT_EQ(server.Log().size() - before, 2u);
            EXPECT_NE(r.m_strOut.find("\"refetched\":0,"), std::string::npos) << r.m_strOut;
        }
    }
    // The summary says so in words.
    WriteFile(m_dir.File("2/0/0.png"), spoiled);
    const CliResult words =
        RunCli({"--scheme", "xyz",
                "--zoom",   "2",
                "--set",    "X1=0",
                "--set",    "X2=1",
                "--set",    "Y1=0",
                "--set",    "Y2=1",
                "--set",    "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}",
                "--set",    "Method=0",
                "--set",    "Path=" + m_dir.Path(),
                "--set",    "Filemask={z}/{x}/{y}.png"});
    ASSERT_EQ(words.m_nStatus, 0) << words.m_strErr;
    EXPECT_NE(words.m_strOut.find("1 stored tile was no image and was fetched again"),
              std::string::npos)
        << words.m_strOut;
}

// Size up front: the plan's tiles at the start, and once the first tiles are in, the job's size
// from them (every tile here is 2,000 bytes, 10 ms apart); nothing of it with --json or --quiet.
TEST_F(MapJobTest, TheStartSaysTheTilesAndTheFirstTilesTheSize) {
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::vector<std::string> job = {
        "--scheme",
        "xyz",
        "--zoom",
        "3",
        "--set",
        "Url=" + server.BaseUrl() +
            "/directory/mapscript.cgi?x={x}&y={y}&size=2000&fault=stall&ms=10",
        "--set",
        "Maxsockets=1",
        "--set",
        "Path=" + m_dir.Path(),
        "--set",
        "X2=7",
        "--set",
        "Y2=7"};
    const CliResult r = RunCli(job);
    ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
    EXPECT_EQ(r.m_strOut.rfind("Downloading 64 tiles with 1 worker into ", 0), 0u) << r.m_strOut;
    EXPECT_EQ(CountOf(r.m_strOut, "Estimated size: "), 1) << r.m_strOut;
    EXPECT_NE(r.m_strOut.find("Estimated size: 125.0 KiB for 64 tiles (2.0 KiB a tile over the "
                              "first "),
              std::string::npos)
        << r.m_strOut;
    std::filesystem::remove_all(m_dir.File("3"));
    for (const char* quiet : {"--json", "--quiet"}) {
        const CliResult q = RunCli(job + std::vector<std::string>{quiet});
        EXPECT_EQ(q.m_strOut.find("Estimated"), std::string::npos) << q.m_strOut;
        std::filesystem::remove_all(m_dir.File("3"));
    }
}

// --json's counts cover the whole job: failures of every zoom level, not the last one's only.
TEST_F(MapJobTest, FailedTilesOfEveryZoomAreCountedInTheJson) {
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const CliResult r =
        RunCli({"--scheme", "xyz", "--area", "0,40,10,50", "--zoom", "2-4", "--set",
                "Url=" + server.BaseUrl() + "/directory/nothing.cgi?x={x}&y={y}&z={z}", "--set",
                "Path=" + m_dir.Path(), "--set", "Keepgoing=1", "--set", "Retries=1", "--json"});
    EXPECT_NE(r.m_nStatus, 0);
    const std::size_t at = r.m_strOut.find("\"tiles\":");
    ASSERT_NE(at, std::string::npos) << r.m_strOut;
    const long tiles = std::atol(r.m_strOut.c_str() + at + 8);
    EXPECT_GT(tiles, 4);
    EXPECT_NE(r.m_strOut.find("\"failed\":" + std::to_string(tiles) + ","), std::string::npos)
        << r.m_strOut;
    EXPECT_NE(r.m_strErr.find(std::to_string(tiles) + " tiles failed."), std::string::npos)
        << r.m_strErr;
}

TEST_F(MapJobTest, AWmsExceptionIsAFailedTileWithItsTextWhenTilesAreChecked) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    // A layer the map does not have: MapServer answers 200 with a ServiceExceptionReport.
    std::string url = wms.GetMapPrefix() + "{bbox}";
    url.replace(url.find("LAYERS=land"), 11, "LAYERS=nosuchlayer");
    const CliResult r =
        RunCli({"--scheme", "xyz", "--area", "0,40,10,50", "--zoom", "2", "--set", "Url=" + url,
                "--set", "Method=0", "--set", "Path=" + m_dir.Path(), "--set",
                "Filemask={z}/{x}/{y}.png", "--set", "Checktiles=1", "--set", "Retries=1"});
    EXPECT_NE(r.m_nStatus, 0);
    // The first line of MapServer's own text is in the error.
    EXPECT_NE(r.m_strErr.find("The server sent no image: msWMSLoadGetMapParams()"),
              std::string::npos)
        << r.m_strErr;
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("2/2/1.png")));
}

}  // namespace

namespace {

std::string Sql(const std::string& file, const std::string& query) {
    return Shell("sqlite3 '" + file + "' '" + query + "'");
}

TEST_F(MapJobTest, ShardsIntoMbtilesMergeIntoOneFileThatGdalReadsAndAPictureOfItsDeepestZoom) {
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::string url = server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}";
    std::vector<std::string> parts;
    for (int shard = 0; shard < 3; ++shard) {
        parts.push_back(m_dir.File("part" + std::to_string(shard) + ".mbtiles"));
        const CliResult r =
            RunCli({"--scheme", "xyz", "--area", "-10,35,30,60", "--zoom", "3-5", "--shard",
                    std::to_string(shard) + "/3", "--set", "Url=" + url, "--set", "Method=0",
                    "--output", parts.back(), "--set", "Maxsockets=4", "--quiet"});
        ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
    }
    // A re-run of a shard finds every tile in its file and fetches nothing.
    const std::size_t requests = server.Log().size();
    const CliResult again =
        RunCli({"--scheme", "xyz", "--area", "-10,35,30,60", "--zoom", "3-5", "--shard", "1/3",
                "--set", "Url=" + url, "--set", "Method=0", "--output", parts[1], "--quiet"});
    ASSERT_EQ(again.m_nStatus, 0) << again.m_strErr;
    EXPECT_EQ(server.Log().size(), requests);

    const std::string merged = m_dir.File("all.mbtiles");
    const CliResult merge = RunCli({"--merge", merged, parts[0], parts[1], parts[2]});
    ASSERT_EQ(merge.m_nStatus, 0) << merge.m_strErr;
    // Every tile fetched once, all in the merged file, rows in TMS order.
    EXPECT_EQ(Sql(merged, "SELECT count(*) FROM tiles"), std::to_string(requests) + "\n");
    EXPECT_EQ(Sql(merged,
                  "SELECT count(*) FROM tiles WHERE zoom_level=4 AND tile_column=8 "
                  "AND tile_row=" +
                      std::to_string((1 << 4) - 1 - 5)),
              "1\n");
    const std::string info = Shell("gdalinfo '" + merged + "' 2>&1");
    EXPECT_NE(info.find("Driver: MBTiles"), std::string::npos) << info;
    EXPECT_NE(info.find("ZOOM_LEVEL=5"), std::string::npos) << info;

#ifdef VESK_MOSAIC_PROGRAM
    ::setenv("VESK_MOSAIC", VESK_MOSAIC_PROGRAM, 1);
#endif
    const std::string tif = m_dir.File("all.tif");
    const CliResult picture = RunCli({"--mosaic", tif, "--from", merged, "--scheme", "xyz",
                                      "--area", "-10,35,30,60", "--zoom", "3-5"});
    ASSERT_EQ(picture.m_nStatus, 0) << picture.m_strErr << picture.m_strOut;
    const std::string tifInfo = Shell("gdalinfo '" + tif + "' 2>&1");
    EXPECT_NE(tifInfo.find("Pseudo-Mercator"), std::string::npos) << tifInfo;
    // Zoom 5: columns 15 to 18 and rows 9 to 12, so the picture's west edge is grid line 15
    // and its east edge grid line 19 (1252344.27 m apart), its north edge row line 9.
    EXPECT_NE(tifInfo.find("Upper Left  (-1252344.27"), std::string::npos) << tifInfo;
    EXPECT_NE(tifInfo.find("Lower Right ( 3757032.81"), std::string::npos) << tifInfo;
    EXPECT_NE(tifInfo.find("Upper Left  (-1252344.271, 8766409.900)"), std::string::npos)
        << tifInfo;
}

TEST_F(MapJobTest, AJobWithoutASchemeCannotWriteMbtiles) {
    const CliResult r = RunCli({"--set", "Url=http://127.0.0.1:9/{x}/{y}", "--set", "Method=0",
                                "--output", m_dir.File("t.mbtiles")});
    EXPECT_EQ(r.m_nStatus, 2);
    EXPECT_NE(r.m_strErr.find("scheme"), std::string::npos) << r.m_strErr;
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("t.mbtiles")));
}

}  // namespace
