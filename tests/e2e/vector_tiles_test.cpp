// Vector tiles (MVT) made by GDAL's MVT driver from OGR-made data and served by nginx, fetched
// by vesk-cli with its checks on into each store: MBTiles (read back by GDAL's MVT driver,
// `format` and `json` metadata; the picture says it draws none), PMTiles (read by the pmtiles
// package, tile type MVT), a folder of .pbf files; GeoPackage refuses them plainly.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <string>
#include <vector>

#include "output/Mosaic.h"
#include "tests/e2e/CliHarness.h"
#include "tests/e2e/PmtilesFixture.h"
#include "tests/support/TestSupport.h"

using namespace vesktest;

namespace {

// Switzerland and around: the points and rivers the server's data holds, zooms 0 to 7.
const char* const AREA = "5.5,45.6,10.5,47.7";

std::vector<std::string> VectorJob(const std::string& url, const std::string& dir,
                                   const std::string& output) {
    std::vector<std::string> args = {
        "--scheme",   "xyz",   "--area",      AREA,    "--zoom",       "0-7",   "--set",
        "Url=" + url, "--set", "Path=" + dir, "--set", "Maxsockets=3", "--set", "Retries=1"};
    if (!output.empty()) {
        args.insert(args.end(), {"--output", output});
    }
    return args;
}

std::string Metadata(const std::string& path, const std::string& name) {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM metadata WHERE name = ?1", -1, &statement,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW) {
                value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

// GDAL's count of a layer's features at a zoom of a vector tile set (MBTiles or a folder).
long FeatureCount(const std::string& place, const std::string& layer, int zoom) {
    const std::string info =
        vesktest::Run("ogrinfo -ro -so -oo ZOOM_LEVEL=" + std::to_string(zoom) + " " +
                      Quote(place) + " " + layer);
    std::smatch m;
    if (!std::regex_search(info, m, std::regex("Feature Count: ([0-9]+)"))) {
        return -1;
    }
    return std::stol(m[1]);
}

class VectorTilesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_server.Error(), ""); }
    VectorTileServer m_server;
    TempDir m_dir;
};

TEST_F(VectorTilesTest, GzipTilesInMbtilesAreReadByGdalsMvtDriver) {
    const std::string path = m_dir.File("swiss.mbtiles");
    const CliResult job = RunCli(VectorJob(m_server.Url("gz/{z}/{x}/{y}.pbf"), m_dir.Path(), path));
    ASSERT_EQ(job.m_nStatus, 0) << job.m_strErr << job.m_strOut;
    EXPECT_EQ(Metadata(path, "format"), "pbf");
    const std::string layers =
        "{\"vector_layers\":[{\"id\":\"places\",\"fields\":{\"name\":\"String\",\"pop\":"
        "\"Number\"},\"minzoom\":0,\"maxzoom\":7},{\"id\":\"rivers\",\"fields\":{\"kind\":"
        "\"String\",\"navigable\":\"Boolean\"},\"minzoom\":0,\"maxzoom\":7}]}";
    EXPECT_EQ(Metadata(path, "json"), layers);
    // GDAL reads what we stored as it reads the MBTiles it writes itself from the same data
    // (rivers are cut at tile edges, so a zoom's count of them is GDAL's to say); the data
    // holds 64 places.
    const std::string info = vesktest::Run("ogrinfo -ro -so " + Quote(path));
    EXPECT_NE(info.find("using driver `MBTiles' successful"), std::string::npos) << info;
    const std::string reference = m_dir.File("gdal.mbtiles");
    int status = -1;
    const std::string made = vesktest::Run("ogr2ogr -f MBTILES " + Quote(reference) + " " +
                                               Quote(m_server.Data()) + " -dsco MAXZOOM=7",
                                           &status);
    ASSERT_EQ(status, 0) << made;
    EXPECT_EQ(FeatureCount(path, "places", 7), 64) << info;
    for (int zoom = 0; zoom <= 7; ++zoom) {
        for (const char* layer : {"places", "rivers"}) {
            EXPECT_EQ(FeatureCount(path, layer, zoom), FeatureCount(reference, layer, zoom))
                << layer << " at zoom " << zoom;
        }
    }

    // The picture says it draws no vector tiles, and leaves no file.
    MosaicRequest request;
    request.m_strSource = path;
    request.m_nZoom = 7;
    request.m_strOut = m_dir.File("swiss.tif");
    std::string error;
    EXPECT_FALSE(MakeMosaic(request, error, nullptr));
    EXPECT_NE(error.find("vector tiles are not drawn"), std::string::npos) << error;
    EXPECT_FALSE(Exists(request.m_strOut));

    // A job that fetches the deepest zoom again names the layers of every tile in the file,
    // not only of those it fetched.
    std::vector<std::string> again =
        VectorJob(m_server.Url("gz/{z}/{x}/{y}.pbf"), m_dir.Path(), path);
    again[5] = "7";
    const CliResult deepest = RunCli(again + std::vector<std::string>{"--set", "Skipexist=0"});
    ASSERT_EQ(deepest.m_nStatus, 0) << deepest.m_strErr;
    EXPECT_EQ(deepest.m_strOut.find(" 0 fetched"), std::string::npos) << deepest.m_strOut;
    EXPECT_EQ(Metadata(path, "json"), layers);
}

TEST_F(VectorTilesTest, PmtilesArchivesOfGzipAndPlainTilesReadBackByTheReferenceDecoder) {
    std::string out;
    ASSERT_TRUE(EnsurePmtilesPackage(out)) << out;
    // The plain tiles as a folder of .pbf files: the reference for both archives.
    const CliResult tree =
        RunCli(VectorJob(m_server.Url("plain/{z}/{x}/{y}.pbf"), m_dir.File("tree/"), ""));
    ASSERT_EQ(tree.m_nStatus, 0) << tree.m_strErr;
    std::istringstream sums(vesktest::Run("cd " + Quote(m_dir.File("tree")) +
                                          " && find . -name '*.pbf' -print0 | xargs -0 sha256sum"));
    std::map<std::string, std::string> expected;
    std::string places;
    std::string hash;
    std::string file;
    while (sums >> hash >> file) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(file, m, std::regex(R"(\./(\d+)/(\d+)/(\d+)\.pbf)"))) << file;
        EXPECT_EQ(ReadFile(m_dir.File("tree/" + file.substr(2))),
                  ReadFile(m_server.File("plain/" + file.substr(2))));
        expected[m[1].str() + "/" + m[2].str() + "/" + m[3].str()] = hash;
        places += m[1].str() + " " + m[2].str() + " " + m[3].str() + "\n";
    }
    ASSERT_GT(expected.size(), 10u);

    for (const std::string kind : {"gz", "plain"}) {
        const std::string archive = m_dir.File(kind + ".pmtiles");
        const CliResult job =
            RunCli(VectorJob(m_server.Url(kind + "/{z}/{x}/{y}.pbf"), m_dir.Path(), archive));
        ASSERT_EQ(job.m_nStatus, 0) << job.m_strErr;
        // The decoder unpacks gzip tiles as the header says, so both give the plain tiles.
        const NodeRead read = ReadWithNode(archive, places, m_dir.File("places"));
        ASSERT_EQ(read.m_tiles.size(), expected.size()) << read.m_strHeader;
        for (const auto& [place, sum] : expected) {
            EXPECT_EQ(read.m_tiles.at(place), sum) << kind << " " << place;
        }
        const std::string& h = read.m_strHeader;
        EXPECT_NE(h.find("\"tileType\":1,"), std::string::npos) << h;
        EXPECT_NE(h.find(kind == "gz" ? "\"tileCompression\":2," : "\"tileCompression\":1,"),
                  std::string::npos)
            << h;
        EXPECT_NE(h.find("\"format\":\"pbf\""), std::string::npos) << h;
        EXPECT_NE(h.find("{\"id\":\"rivers\",\"fields\":{\"kind\":\"String\",\"navigable\":"
                         "\"Boolean\"},\"minzoom\":0,\"maxzoom\":7}"),
                  std::string::npos)
            << h;
    }
}

TEST_F(VectorTilesTest, AGeoPackageSaysItHoldsImagesOnly) {
    const std::string path = m_dir.File("swiss.gpkg");
    const CliResult job = RunCli(VectorJob(m_server.Url("gz/{z}/{x}/{y}.pbf"), m_dir.Path(), path));
    EXPECT_NE(job.m_nStatus, 0);
    EXPECT_NE((job.m_strErr + job.m_strOut)
                  .find("The tile is a vector tile; the GeoPackage holds "
                        "images only"),
              std::string::npos)
        << job.m_strErr << job.m_strOut;
}

}  // namespace
