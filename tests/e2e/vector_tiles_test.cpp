// Vector tiles (MVT) made by GDAL's MVT driver from OGR-made data and served by nginx, fetched
// by vesk-cli with its checks on into each store: MBTiles (read back by GDAL's MVT driver,
// `format` and `json` metadata; the picture says it draws none), PMTiles (read by the pmtiles
// package, tile type MVT), a folder of .pbf files, and a GeoPackage as the vector tiles
// extensions lay them out (read with Python's sqlite3: GDAL 3.6 reads no vector tiles there).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <string>
#include <vector>

#include "engine/JsonValue.h"
#include "output/Mosaic.h"
#include "tests/e2e/CliHarness.h"
#include "tests/e2e/PmtilesFixture.h"
#include "tests/support/TestSupport.h"

using namespace vesktest;

namespace {

// Switzerland and around: the points and rivers the server's data holds, zooms 0 to 7.
const char* const AREA = "5.5,45.6,10.5,47.7";

// The `json` of the whole job's tiles.
const char* const SWISS_LAYERS =
    "{\"vector_layers\":[{\"id\":\"places\",\"fields\":{\"name\":\"String\",\"pop\":"
    "\"Number\"},\"minzoom\":0,\"maxzoom\":7},{\"id\":\"rivers\",\"fields\":{\"kind\":"
    "\"String\",\"navigable\":\"Boolean\"},\"minzoom\":0,\"maxzoom\":7}]}";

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

// Another program's `json` in place of the file's.
bool SetJson(const std::string& path, const std::string& json) {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    const bool done =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "UPDATE metadata SET value = ?1 WHERE name = 'json'", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_bind_text(statement, 1, json.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_DONE && sqlite3_changes(db) == 1;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return done;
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

// The picture of zoom 7 of the vector tiles in `source` is refused, leaving no `out`.
void ExpectNoPicture(const std::string& source, const std::string& out) {
    MosaicRequest request;
    request.m_strSource = source;
    request.m_nZoom = 7;
    request.m_strOut = out;
    std::string error;
    EXPECT_FALSE(MakeMosaic(request, error, nullptr));
    EXPECT_NE(error.find("vector tiles are not drawn"), std::string::npos) << error;
    EXPECT_FALSE(Exists(out));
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
    const std::string layers = SWISS_LAYERS;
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
    ExpectNoPicture(path, m_dir.File("swiss.tif"));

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

// What Python's sqlite3 reads from a GeoPackage of vector tiles, line by line: the table's
// data type, the extension rows, its layers and fields (and GDAL's own `vector_layers` for
// the same tiles, from the metadata.json its MVT driver wrote, in the same shape), and how
// many rows hold exactly the bytes the server has at their place.
const char* const READ_VECTOR_GPKG = R"PY(
import json, sqlite3, sys
path, table, served = sys.argv[1:4]
db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
print("data_type", db.execute("SELECT data_type FROM gpkg_contents WHERE table_name = ?",
                              (table,)).fetchone()[0])
for row in db.execute("SELECT table_name, column_name, extension_name, scope "
                      "FROM gpkg_extensions ORDER BY table_name"):
    print("extension", *row)
ours = {}
for name, lo, hi, field, kind in db.execute(
        "SELECT l.name, l.minzoom, l.maxzoom, f.name, f.type FROM gpkgext_vt_layers l "
        "LEFT JOIN gpkgext_vt_fields f ON f.layer_id = l.id WHERE l.table_name = ?", (table,)):
    ours.setdefault(name, {"minzoom": lo, "maxzoom": hi, "fields": {}})["fields"][field] = kind
print("layers", json.dumps(ours, sort_keys=True))
gdal = json.loads(json.load(open(served + "/metadata.json"))["json"])["vector_layers"]
print("gdal", json.dumps({l["id"]: {"minzoom": l["minzoom"], "maxzoom": l["maxzoom"],
                                    "fields": l["fields"]} for l in gdal}, sort_keys=True))
rows = same = 0
for z, x, y, data in db.execute('SELECT zoom_level, tile_column, tile_row, tile_data FROM "%s"'
                                % table):
    rows += 1
    same += open("%s/%d/%d/%d.pbf" % (served, z, x, y), "rb").read() == data
print("tiles", rows, same)
print("check", db.execute("PRAGMA integrity_check").fetchone()[0],
      len(db.execute("PRAGMA foreign_key_check").fetchall()))
)PY";

std::map<std::string, std::string> ReadVectorGpkg(const std::string& path, const std::string& table,
                                                  const std::string& served) {
    const std::string script = path + ".py";
    WriteFile(script, READ_VECTOR_GPKG);
    std::istringstream lines(vesktest::Run("python3 " + Quote(script) + " " + Quote(path) + " " +
                                           table + " " + Quote(served)));
    std::map<std::string, std::string> read;
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t space = line.find(' ');
        std::string& value = read[line.substr(0, space)];
        value += (value.empty() ? "" : "\n") + line.substr(space + 1);
    }
    return read;
}

TEST_F(VectorTilesTest, AGeoPackageHoldsThemAsTheVectorTilesExtensionsLayThemOut) {
    const std::string path = m_dir.File("swiss.gpkg");
    const CliResult job = RunCli(VectorJob(m_server.Url("gz/{z}/{x}/{y}.pbf"), m_dir.Path(), path));
    ASSERT_EQ(job.m_nStatus, 0) << job.m_strErr << job.m_strOut;
    std::map<std::string, std::string> read = ReadVectorGpkg(path, "swiss", m_server.File("gz"));
    EXPECT_EQ(read["data_type"], "vector-tiles");
    EXPECT_EQ(read["extension"],
              "gpkgext_vt_fields None im_vector_tiles read-write\n"
              "gpkgext_vt_layers None im_vector_tiles read-write\n"
              "swiss tile_data im_vector_tiles_mapbox read-write");
    // The layers and fields that GDAL's MVT driver says it wrote into the tiles.
    EXPECT_NE(read["layers"], "");
    EXPECT_EQ(read["layers"], read["gdal"]);
    // Every tile of the job, as served (the job's count: "14 of 14 tiles").
    EXPECT_NE(job.m_strOut.find("14 of 14 tiles"), std::string::npos) << job.m_strOut;
    EXPECT_EQ(read["tiles"], "14 14");
    EXPECT_EQ(read["check"], "ok 0");
    // A re-run finds every tile stored, its stored rows taken for tiles.
    const CliResult again =
        RunCli(VectorJob(m_server.Url("gz/{z}/{x}/{y}.pbf"), m_dir.Path(), path));
    ASSERT_EQ(again.m_nStatus, 0) << again.m_strErr;
    EXPECT_NE(again.m_strOut.find("(0 fetched, 14 skipped)"), std::string::npos) << again.m_strOut;
    // Its picture says, as an MBTiles file's does, that it draws no vector tiles.
    ExpectNoPicture(path, m_dir.File("swiss.tif"));

    // GDAL 3.6 reads no vector-tiles content; the table beside its own features leaves those
    // as GDAL reads them.
    const std::string both = m_dir.File("data.gpkg");
    ASSERT_EQ(vesktest::Run("cp " + Quote(m_server.Data()) + " " + Quote(both) + " && echo ok"),
              "ok\n");
    const CliResult into =
        RunCli(VectorJob(m_server.Url("gz/{z}/{x}/{y}.pbf"), m_dir.Path(), both));
    ASSERT_EQ(into.m_nStatus, 0) << into.m_strErr << into.m_strOut;
    read = ReadVectorGpkg(both, "data", m_server.File("gz"));
    EXPECT_EQ(read["tiles"], "14 14");
    EXPECT_EQ(read["layers"], read["gdal"]);
    const std::string info = vesktest::Run("ogrinfo -ro -so " + Quote(both) + " places");
    EXPECT_NE(info.find("Feature Count: 64"), std::string::npos) << info;
}

// MBTiles `json` written by another program (GDAL's, with its tilestats) keeps every key but
// vector_layers, as it was, when a job adds tiles; a merge keeps the first input's keys and
// names the layers of all its inputs.
TEST_F(VectorTilesTest, OtherKeysOfAnMbtilesJsonStayWhenTheLayersChange) {
    const std::string gdal = m_dir.File("gdal.mbtiles");
    int status = -1;
    const std::string made = vesktest::Run(
        "ogr2ogr -f MBTILES " + Quote(gdal) + " " + Quote(m_server.Data()) + " -dsco MAXZOOM=5",
        &status);
    ASSERT_EQ(status, 0) << made;
    const std::string old = Metadata(gdal, "json");
    JsonValue before;
    std::string error;
    ASSERT_TRUE(ReadJson(old, before, error)) << error;
    ASSERT_NE(before.Member("tilestats"), nullptr) << old;
    std::vector<std::string> job =
        VectorJob(m_server.Url("gz/{z}/{x}/{y}.pbf"), m_dir.Path(), gdal);
    job[5] = "6-7";  // zooms the file lacks
    const CliResult deeper = RunCli(job);
    ASSERT_EQ(deeper.m_nStatus, 0) << deeper.m_strErr << deeper.m_strOut;
    const std::string json = Metadata(gdal, "json");
    JsonValue after;
    ASSERT_TRUE(ReadJson(json, after, error)) << error;
    ASSERT_EQ(after.m_members.size(), before.m_members.size()) << json;
    for (std::size_t i = 0; i < after.m_members.size(); ++i) {
        const JsonMember& was = before.m_members[i];
        const JsonMember& is = after.m_members[i];
        EXPECT_EQ(is.m_strName, was.m_strName);
        if (is.m_strName != "vector_layers") {
            EXPECT_EQ(json.substr(is.m_nValueBegin, is.m_nValueEnd - is.m_nValueBegin),
                      old.substr(was.m_nValueBegin, was.m_nValueEnd - was.m_nValueBegin))
                << is.m_strName;
        }
    }
    // The layers of the file's tiles and the job's (both from the same data): the whole job's.
    const std::string whole = SWISS_LAYERS;
    const std::string wholeLayers = whole.substr(17, whole.size() - 18);  // the array
    bool layersSeen = false;
    for (const JsonMember& is : after.m_members) {
        if (is.m_strName == "vector_layers") {
            layersSeen = true;
            EXPECT_EQ(json.substr(is.m_nValueBegin, is.m_nValueEnd - is.m_nValueBegin),
                      wholeLayers);
        }
    }
    EXPECT_TRUE(layersSeen) << json;

    // Two shards of the job, the first with a key of another program's in its json.
    std::vector<std::string> shards;
    for (const char* shard : {"0/2", "1/2"}) {
        shards.push_back(m_dir.File(std::string("shard") + shard[0] + ".mbtiles"));
        const CliResult part =
            RunCli(VectorJob(m_server.Url("gz/{z}/{x}/{y}.pbf"), m_dir.Path(), shards.back()) +
                   std::vector<std::string>{"--shard", shard});
        ASSERT_EQ(part.m_nStatus, 0) << part.m_strErr << part.m_strOut;
    }
    ASSERT_TRUE(SetJson(shards[0], "{\"tilestats\":{}}"));
    const std::string merged = m_dir.File("all.mbtiles");
    const CliResult merge = RunCli({"--merge", merged, shards[0], shards[1]});
    ASSERT_EQ(merge.m_nStatus, 0) << merge.m_strErr << merge.m_strOut;
    EXPECT_EQ(Metadata(merged, "json"), "{\"tilestats\":{}," + std::string(SWISS_LAYERS).substr(1));
}

}  // namespace
