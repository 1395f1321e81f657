// vesk-cli jobs into a GeoPackage against the loopback map server, read back by the programs
// of the field: GDAL's GeoPackage driver (gdalinfo, gdallocationinfo, its validator) and
// Python's sqlite3. Tile edges come from PROJ (gdaltransform), not from our own formulas.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/JobSettings.h"
#include "geo/TileScheme.h"
#include "output/GpkgStore.h"
#include "output/Mosaic.h"
#include "tests/e2e/CliHarness.h"
#include "tests/e2e/ProjChecks.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// GDAL's own GeoPackage validator, run by the system's Python that has GDAL's bindings.
constexpr const char* GPKG_VALIDATOR =
    "/usr/lib/python3/dist-packages/osgeo_utils/samples/validate_gpkg.py";

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The band values at a point of the GeoPackage's raster at `zoom` (0: a plain raster).
std::vector<int> PixelAt(const std::string& gpkg, int zoom, double x, double y) {
    std::ostringstream command;
    command.precision(17);
    command << "gdallocationinfo -valonly"
            << (zoom > 0 ? " -oo ZOOM_LEVEL=" + std::to_string(zoom) : std::string()) << " -geoloc "
            << Quote(gpkg) << " " << x << " " << y;
    std::istringstream values(Shell(command.str()));
    std::vector<int> bands;
    int value = 0;
    while (values >> value) {
        bands.push_back(value);
    }
    return bands;
}

std::vector<int> Rgba(std::uint32_t colour) {
    return {static_cast<int>(colour >> 16 & 255), static_cast<int>(colour >> 8 & 255),
            static_cast<int>(colour & 255), 255};
}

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

// The number of tiles in the table, or -1 while there is none to count.
long CountTiles(const std::string& path, const std::string& table) {
    sqlite3* db = nullptr;
    long count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &statement,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

std::vector<std::string> JobOf(const std::string& url, const std::string& dir,
                               const std::string& output, const std::string& area,
                               const std::string& zooms, int sockets) {
    return {"--scheme", "xyz",
            "--area",   area,
            "--zoom",   zooms,
            "--set",    "Url=" + url,
            "--set",    "Method=0",
            "--set",    "Path=" + dir,
            "--set",    "Filemask={z}/{x}/{y}.png",
            "--set",    "Maxsockets=" + std::to_string(sockets),
            "--set",    "Retries=1",
            "--set",    "Timeout_c=5000",
            "--set",    "Timeout_r=5000",
            "--set",    "Timeout_s=5000",
            "--output", output};
}

int Validate(const std::string& path, std::string& out) {
    int status = -1;
    out = Shell("/usr/bin/python3 " + Quote(GPKG_VALIDATOR) + " " + Quote(path) + " 2>&1", &status);
    return status;
}

class GpkgJobTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(std::filesystem::exists(GPKG_VALIDATOR)); }
    TempDir m_dir;
};

TEST_F(GpkgJobTest, ACliJobIntoAGeoPackageIsReadByGdalAndPython) {
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::string path = m_dir.File("paris.gpkg");
    // Around Paris: at zoom 10 the area touches 2 x 1 tiles (x 518-519, y 352), at zoom 11
    // 3 x 2 (x 1036-1038, y 704-705).
    const std::vector<std::string> args =
        JobOf(server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&solid=1", m_dir.Path(), path,
              "2.2,48.8,2.5,48.9", "10-11", 4);
    const CliResult first = RunCli(args);
    ASSERT_EQ(first.m_nStatus, 0) << first.m_strErr;
    EXPECT_FALSE(Exists(path + "-wal"));
    EXPECT_FALSE(Exists(m_dir.File("10")));  // nothing beside the file

    std::string report;
    EXPECT_EQ(Validate(path, report), 0) << report;
    EXPECT_EQ(report, "");

    // GDAL: the deepest zoom's raster, laid on the tile grid as PROJ computes it.
    const std::string info = Shell("gdalinfo " + Quote(path));
    EXPECT_NE(info.find("Driver: GPKG/GeoPackage"), std::string::npos) << info;
    EXPECT_NE(info.find("Size is 768, 512"), std::string::npos) << info;
    EXPECT_NE(info.find("ID[\"EPSG\",3857]]"), std::string::npos) << info;
    EXPECT_NE(info.find("ZOOM_LEVEL=11"), std::string::npos) << info;
    const std::vector<double> edges = EdgesByProj(11, 1036, 704, 1038, 705);
    double x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(Pair(info, "Origin", x, y)) << info;
    ASSERT_TRUE(Pair(info, "Pixel Size", width, height)) << info;
    EXPECT_NEAR(x, edges[0], 1e-6);
    EXPECT_NEAR(y, edges[3], 1e-6);
    EXPECT_NEAR(width, (edges[2] - edges[0]) / 768, 1e-9);
    EXPECT_NEAR(height, -(edges[3] - edges[1]) / 512, 1e-9);

    // Each tile's centre has the colour the server drew for it, at both zooms.
    for (int zoom = 10; zoom <= 11; ++zoom) {
        const int scale = zoom - 10 + 1;
        for (int row = 352 * scale; row <= (zoom == 10 ? 352 : 705); ++row) {
            for (int column = 518 * scale; column <= (zoom == 10 ? 519 : 1038); ++column) {
                const std::vector<double> tile = EdgesByProj(zoom, column, row, column, row);
                EXPECT_EQ(PixelAt(path, zoom, (tile[0] + tile[2]) / 2, (tile[1] + tile[3]) / 2),
                          Rgba(CMapServer::TileColour(column, row)))
                    << zoom << "/" << column << "/" << row;
            }
        }
    }

    // Python's sqlite3: the file's marks, the tables, rows from the top, the served bytes.
    for (const auto& [name, bytes] :
         {std::pair<std::string, std::string>{"518_352", CMapServer::SolidPng(518, 352, 0)},
          {"1038_705", CMapServer::SolidPng(1038, 705, 0)}}) {
        WriteFile(m_dir.File(name + ".png"), bytes);
    }
    WriteFile(m_dir.File("check.py"), R"PY(
import sqlite3, sys
folder, path = sys.argv[1], sys.argv[2]
db = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
assert db.execute("PRAGMA application_id").fetchone()[0] == 0x47504B47
assert db.execute("PRAGMA user_version").fetchone()[0] == 10301
assert db.execute("PRAGMA journal_mode").fetchone()[0] == "delete"
contents = db.execute("SELECT table_name, data_type, srs_id FROM gpkg_contents").fetchall()
assert contents == [("paris", "tiles", 3857)], contents
srs = db.execute("SELECT organization, organization_coordsys_id FROM gpkg_spatial_ref_sys "
                 "WHERE srs_id = 3857").fetchall()
assert srs == [("EPSG", 3857)], srs
matrix = db.execute("SELECT zoom_level, matrix_width, matrix_height, tile_width, tile_height "
                    "FROM gpkg_tile_matrix WHERE table_name = 'paris' ORDER BY 1").fetchall()
assert matrix == [(10, 1024, 1024, 256, 256), (11, 2048, 2048, 256, 256)], matrix
places = sorted(db.execute("SELECT zoom_level, tile_column, tile_row FROM paris"))
assert places == [(10, 518, 352), (10, 519, 352)] + \
    [(11, x, y) for x in range(1036, 1039) for y in (704, 705)], places
for z, x, y in ((10, 518, 352), (11, 1038, 705)):
    blob = db.execute("SELECT tile_data FROM paris WHERE zoom_level=? AND tile_column=? AND "
                      "tile_row=?", (z, x, y)).fetchone()[0]
    assert blob == open("%s/%d_%d.png" % (folder, x, y), "rb").read(), (z, x, y)
print("ok")
)PY");
    int status = -1;
    const std::string out = Shell("python3 " + Quote(m_dir.File("check.py")) + " " +
                                      Quote(m_dir.Path()) + " " + Quote(path) + " 2>&1",
                                  &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ok\n");

    // The picture of its deepest zoom, read through the GeoPackage's own reader: every tile of
    // the file at that zoom, in its place.
    MosaicRequest request;
    request.m_strSource = path;
    request.m_nZoom = 11;
    request.m_strOut = m_dir.File("paris.tif");
    std::string error;
    MosaicResult result;
    ASSERT_TRUE(MakeMosaic(request, error, &result)) << error;
    EXPECT_EQ(result.m_nPlaced, 6u);
    EXPECT_EQ(result.m_nMissing, 0u);
    const std::vector<double> corner = EdgesByProj(11, 1038, 705, 1038, 705);
    EXPECT_EQ(
        PixelAt(request.m_strOut, 0, (corner[0] + corner[2]) / 2, (corner[1] + corner[3]) / 2),
        Rgba(CMapServer::TileColour(1038, 705)));

    // A re-run finds every tile in the file and asks the server for none.
    const int requests = server.Requests();
    const CliResult second = RunCli(args);
    ASSERT_EQ(second.m_nStatus, 0) << second.m_strErr;
    EXPECT_EQ(server.Requests(), requests);
    EXPECT_NE(second.m_strOut.find("(0 fetched, 8 skipped)"), std::string::npos) << second.m_strOut;
}

// A job killed with SIGKILL leaves a valid GeoPackage with what it committed, and a re-run
// fetches exactly the rest.
TEST_F(GpkgJobTest, AKilledJobLeavesAValidFileThatAReRunCompletes) {
    const std::string path = m_dir.File("killed.gpkg");
    const std::string area = "10,40,18.2,47";
    int toChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    // The job's process is forked before the server starts, so that it has no thread but
    // its own; it learns the server's address through the pipe.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(toChild[1]);
        char url[256] = {};
        std::size_t got = 0;
        while (got < sizeof(url) - 1) {
            const ssize_t n = ::read(toChild[0], url + got, sizeof(url) - 1 - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        RunCli(JobOf(url, m_dir.Path(), path, area, "9", 2));
        ::_exit(0);
    }
    ::close(toChild[0]);
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::string url =
        server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&solid=1&fault=stall&ms=40";
    ASSERT_EQ(::write(toChild[1], url.data(), url.size()), static_cast<ssize_t>(url.size()));
    ::close(toChild[1]);
    // Killed once some batches are in the file and the job is far from done.
    const bool committed =
        WaitFor([&] { return CountTiles(path, "killed") >= 20; }, std::chrono::seconds(60));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(committed);
    ASSERT_TRUE(WIFSIGNALED(status));
    const long kept = CountTiles(path, "killed");
    ASSERT_GE(kept, 20);
    std::string report;
    EXPECT_EQ(Validate(path, report), 0) << report;
    EXPECT_NE(Shell("gdalinfo " + Quote(path)).find("Driver: GPKG/GeoPackage"), std::string::npos);

    server.ResetCounters();
    const CliResult rerun =
        RunCli(JobOf(server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&solid=1",
                     m_dir.Path(), path, area, "9", 4) +
               std::vector<std::string>{"--json"});
    ASSERT_EQ(rerun.m_nStatus, 0) << rerun.m_strErr;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(rerun.m_strOut, match, std::regex("\"tiles\":([0-9]+),")))
        << rerun.m_strOut;
    const long total = std::stol(match[1]);
    EXPECT_GT(total, kept);
    EXPECT_EQ(server.Requests(), total - kept);
    EXPECT_NE(rerun.m_strOut.find("\"skipped\":" + std::to_string(kept) + ","), std::string::npos)
        << rerun.m_strOut;
    EXPECT_EQ(CountTiles(path, "killed"), total);
    EXPECT_FALSE(Exists(path + "-wal"));
    EXPECT_EQ(Validate(path, report), 0) << report;
    // The last tile the re-run stored shows the server's colour for its place.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* last = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT tile_column, tile_row FROM killed ORDER BY id DESC",
                                 -1, &last, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(last), SQLITE_ROW);
    const int column = sqlite3_column_int(last, 0);
    const int row = sqlite3_column_int(last, 1);
    sqlite3_finalize(last);
    sqlite3_close(db);
    const std::vector<double> tile = EdgesByProj(9, column, row, column, row);
    EXPECT_EQ(PixelAt(path, 9, (tile[0] + tile[2]) / 2, (tile[1] + tile[3]) / 2),
              Rgba(CMapServer::TileColour(column, row)));
}

// A start that is refused leaves no file under the name, and a file in use as it was.
TEST_F(GpkgJobTest, ARefusedStartLeavesNoFileUnderTheName) {
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::string url = server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&solid=1";
    const std::string held = m_dir.File("held.gpkg");
    CGpkgStore other;
    JobSettings settings;
    settings.Scheme = SCHEME_XYZ;
    settings.Output = held;
    ASSERT_EQ(other.Open(settings), "");
    const struct {
        const char* m_name;
        std::string m_strOutput;
        bool m_bScheme;
        std::string m_strError;
    } cases[] = {
        {"no scheme", m_dir.File("a.gpkg"), false, "A GeoPackage needs a tile scheme (XYZ or TMS)"},
        {"no folder", m_dir.File("none/a.gpkg"), true,
         "Cannot open " + m_dir.File("none/a.gpkg") + ": No such file or directory"},
        {"in use", held, true, "The GeoPackage " + held + " is in use by another job"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_name);
        std::vector<std::string> args =
            JobOf(url, m_dir.Path(), c.m_strOutput, "2.2,48.8,2.5,48.9", "10", 2);
        if (!c.m_bScheme) {
            args.erase(args.begin(), args.begin() + 2);
        }
        const CliResult r = RunCli(args);
        EXPECT_NE(r.m_nStatus, 0);
        EXPECT_NE(r.m_strErr.find(c.m_strError), std::string::npos) << r.m_strErr;
        if (c.m_strOutput != held) {
            EXPECT_FALSE(Exists(c.m_strOutput));
            EXPECT_FALSE(Exists(c.m_strOutput + "-wal"));
        }
    }
    EXPECT_EQ(server.Requests(), 0);
    ASSERT_EQ(other.Close(), "");
    EXPECT_EQ(CountTiles(held, "held"), 0);
}

}  // namespace
