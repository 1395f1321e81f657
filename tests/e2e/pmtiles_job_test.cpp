// vesk-cli jobs into a PMTiles archive against the loopback map server, read back tile for
// tile by the format's reference decoder (the `pmtiles` package under node), compared with
// the same job's folder of files. Also: a killed job leaves nothing under the archive's
// name, a re-run keeps the archive's tiles, and an archive large enough for leaf
// directories, runs and shared contents reads back whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "output/Mosaic.h"
#include "output/PmtilesArchive.h"
#include "output/PmtilesReader.h"
#include "tests/e2e/CliHarness.h"
#include "tests/e2e/PmtilesFixture.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// "z/x/y" -> SHA-256 of every file of a folder tree named {z}/{x}/{y}.EXT.
std::map<std::string, std::string> TreeHashes(const std::string& root, std::string& places) {
    std::map<std::string, std::string> hashes;
    std::istringstream sums(
        vesktest::Run("cd " + Quote(root) + " && find . -type f -print0 | xargs -0 sha256sum"));
    std::string hash;
    std::string file;
    const std::regex name(R"(\./(\d+)/(\d+)/(\d+)\.\w+)");
    while (sums >> hash >> file) {
        std::smatch m;
        if (std::regex_match(file, m, name)) {
            hashes[m[1].str() + "/" + m[2].str() + "/" + m[3].str()] = hash;
            places += m[1].str() + " " + m[2].str() + " " + m[3].str() + "\n";
        }
    }
    return hashes;
}

std::string Hex(const std::string& bytes) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += DIGITS[static_cast<unsigned char>(c) >> 4];
        out += DIGITS[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::vector<std::string> JobOf(const std::string& url, const std::string& dir,
                               const std::string& output, const std::string& area,
                               const std::string& zooms, int sockets) {
    std::vector<std::string> args = {"--scheme", "xyz",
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
                                     "--set",    "Timeout_s=5000"};
    if (!output.empty()) {
        args.insert(args.end(), {"--output", output});
    }
    return args;
}

long Field(const std::string& json, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + name + "\":(-?[0-9.]+)"))) {
        return -1;
    }
    return std::stol(m[1]);
}

class PmtilesJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string out;
        ASSERT_TRUE(EnsurePmtilesPackage(out)) << out;
    }
    TempDir m_dir;
};

TEST_F(PmtilesJobTest, EveryTileOfAJobReadsBackByTheReferenceDecoder) {
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::string url = server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&z={z}";
    const std::string archive = m_dir.File("alps.pmtiles");
    const std::string area = "5.9,45.8,10.5,47.8";
    const CliResult job = RunCli(JobOf(url, m_dir.Path(), archive, area, "0-9", 4));
    ASSERT_EQ(job.m_nStatus, 0) << job.m_strErr;
    EXPECT_FALSE(Exists(m_dir.File("0")));  // nothing beside the archive
    EXPECT_FALSE(Exists(m_dir.File(".alps.pmtiles.part")));
    const CliResult tree = RunCli(JobOf(url, m_dir.File("tree/"), "", area, "0-9", 4));
    ASSERT_EQ(tree.m_nStatus, 0) << tree.m_strErr;

    std::string places;
    const std::map<std::string, std::string> expected = TreeHashes(m_dir.File("tree"), places);
    ASSERT_GT(expected.size(), 50u);
    // Places the job never fetched: beside its area, and a zoom beyond its last.
    places += "9 0 0\n10 266 180\n";
    const NodeRead read = ReadWithNode(archive, places, m_dir.File("places"));
    ASSERT_EQ(read.m_tiles.size(), expected.size() + 2) << read.m_strHeader;
    for (const auto& [place, hash] : expected) {
        EXPECT_EQ(read.m_tiles.at(place), hash) << place;
    }
    EXPECT_EQ(read.m_tiles.at("9/0/0"), "none");
    EXPECT_EQ(read.m_tiles.at("10/266/180"), "none");

    // The header: PNG tiles, gzip directories, the zooms, the bounds on the deepest zoom's
    // tile edges (zoom 9: columns 264-270, 2^9 columns of 360/512 degrees each).
    const std::string& h = read.m_strHeader;
    EXPECT_EQ(Field(h, "specVersion"), 3) << h;
    EXPECT_EQ(Field(h, "tileType"), 2) << h;
    EXPECT_EQ(Field(h, "internalCompression"), 2) << h;
    EXPECT_EQ(Field(h, "minZoom"), 0) << h;
    EXPECT_EQ(Field(h, "maxZoom"), 9) << h;
    EXPECT_EQ(Field(h, "numAddressedTiles"), static_cast<long>(expected.size())) << h;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(h, m, std::regex(R"("minLon":([-0-9.]+))")));
    EXPECT_NEAR(std::stod(m[1]), 264 * 360.0 / 512 - 180, 1e-6);
    EXPECT_NE(h.find("\"format\":\"png\""), std::string::npos) << h;
    EXPECT_NE(h.find("\"name\":\"alps\""), std::string::npos) << h;

    // The picture reads the archive through its own reader.
    MosaicRequest request;
    request.m_strSource = archive;
    request.m_nZoom = 9;
    request.m_strOut = m_dir.File("alps.tif");
    std::string error;
    MosaicResult result;
    ASSERT_TRUE(MakeMosaic(request, error, &result)) << error;
    EXPECT_GT(result.m_nPlaced, 0u);
    EXPECT_EQ(result.m_nMissing, 0u);

    // A re-run finds every tile in the archive, fetches none, and keeps them all.
    const int requests = server.Requests();
    const CliResult again = RunCli(JobOf(url, m_dir.Path(), archive, area, "0-9", 4));
    ASSERT_EQ(again.m_nStatus, 0) << again.m_strErr;
    EXPECT_EQ(server.Requests(), requests);
    EXPECT_NE(again.m_strOut.find("(0 fetched, " + std::to_string(expected.size()) + " skipped)"),
              std::string::npos)
        << again.m_strOut;
    // A job at one more zoom adds its tiles and keeps the others.
    const CliResult more = RunCli(JobOf(url, m_dir.Path(), archive, area, "10", 4));
    ASSERT_EQ(more.m_nStatus, 0) << more.m_strErr;
    const NodeRead after = ReadWithNode(archive, places, m_dir.File("places"));
    for (const auto& [place, hash] : expected) {
        EXPECT_EQ(after.m_tiles.at(place), hash) << place;
    }
    EXPECT_EQ(after.m_tiles.at("10/266/180"), "none");  // outside the area still
    EXPECT_GT(Field(after.m_strHeader, "numAddressedTiles"), static_cast<long>(expected.size()));
    EXPECT_EQ(Field(after.m_strHeader, "maxZoom"), 10);
}

// Tile ids on the Hilbert curve as the reference decoder numbers them, and back. (It holds
// ids in doubles, exact up to zoom 26.)
TEST_F(PmtilesJobTest, TileIdsAreTheReferenceDecodersOnes) {
    std::vector<std::array<std::int64_t, 3>> places = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1},   {1, 1, 1},
                                                       {1, 1, 0}, {3, 5, 2}, {9, 300, 17}};
    for (std::int32_t z = 2; z <= 26; z += 3) {
        const std::int64_t last = (std::int64_t{1} << z) - 1;
        places.push_back({z, last, 0});
        places.push_back({z, last / 3, last});
        places.push_back({z, last / 7 * 5, last / 11});
    }
    std::string script = "const p = require('pmtiles');\n";
    for (const auto& [z, x, y] : places) {
        script += "console.log(p.zxyToTileId(" + std::to_string(z) + "," + std::to_string(x) + "," +
                  std::to_string(y) + "));\n";
    }
    WriteFile(m_dir.File("ids.cjs"), script);
    int status = -1;
    std::istringstream ids(
        vesktest::Run("NODE_PATH=" + Quote(std::string(VESK_NPM_DIR) + "/node_modules") + " node " +
                          Quote(m_dir.File("ids.cjs")),
                      &status));
    ASSERT_EQ(status, 0);
    for (const auto& [z, x, y] : places) {
        std::uint64_t id = 0;
        ASSERT_TRUE(ids >> id);
        EXPECT_EQ(PmtilesTileId(static_cast<std::int32_t>(z), x, y), id)
            << z << "/" << x << "/" << y;
        std::int32_t zoom = -1;
        std::int64_t column = -1;
        std::int64_t row = -1;
        ASSERT_TRUE(PmtilesTileOf(id, zoom, column, row));
        EXPECT_EQ(zoom, z);
        EXPECT_EQ(column, x);
        EXPECT_EQ(row, y);
    }
}

// The shards of a job, each in its own archive, joined by --merge into one archive that holds
// every tile of the whole job; a place that two inputs hold keeps the first input's tile.
TEST_F(PmtilesJobTest, MergedShardsHoldEveryTileOfTheJob) {
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::string url = server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&z={z}";
    const std::string area = "5.9,45.8,10.5,47.8";
    const CliResult tree = RunCli(JobOf(url, m_dir.File("tree/"), "", area, "5-8", 4));
    ASSERT_EQ(tree.m_nStatus, 0) << tree.m_strErr;
    std::vector<std::string> merge = {"--merge", m_dir.File("all.pmtiles")};
    for (const std::string shard : {"0/2", "1/2"}) {
        const std::string name = m_dir.File("part" + shard.substr(0, 1) + ".pmtiles");
        const CliResult part = RunCli(JobOf(url, m_dir.Path(), name, area, "5-8", 2) +
                                      std::vector<std::string>{"--shard", shard});
        ASSERT_EQ(part.m_nStatus, 0) << part.m_strErr;
        merge.push_back(name);
    }
    const CliResult merged = RunCli(merge);
    ASSERT_EQ(merged.m_nStatus, 0) << merged.m_strErr;
    std::string places;
    const std::map<std::string, std::string> expected = TreeHashes(m_dir.File("tree"), places);
    EXPECT_NE(merged.m_strOut.find("Merged " + std::to_string(expected.size()) + " tiles of 2"),
              std::string::npos)
        << merged.m_strOut;
    const NodeRead read = ReadWithNode(m_dir.File("all.pmtiles"), places, m_dir.File("places"));
    ASSERT_EQ(read.m_tiles.size(), expected.size()) << read.m_strHeader;
    for (const auto& [place, hash] : expected) {
        EXPECT_EQ(read.m_tiles.at(place), hash) << place;
    }

    // An archive of one tile that the first part holds too: the first input's stays.
    CPmtilesArchive other;
    std::string error;
    ASSERT_TRUE(other.Begin(m_dir.File("other.pmtiles"), error)) << error;
    ASSERT_TRUE(other.Add(8, 134, 90, "\x89PNG\r\n\x1a\nother", error)) << error;
    ASSERT_TRUE(other.Finish("other", {}, error)) << error;
    CPmtilesReader first;
    ASSERT_TRUE(first.Open(m_dir.File("all.pmtiles"), error)) << error;
    std::string kept;
    ASSERT_EQ(first.Read(8, 134, 90, kept, error, 1 << 20), 1) << error;
    const CliResult again = RunCli({"--merge", m_dir.File("again.pmtiles"),
                                    m_dir.File("all.pmtiles"), m_dir.File("other.pmtiles")});
    ASSERT_EQ(again.m_nStatus, 0) << again.m_strErr;
    EXPECT_NE(again.m_strOut.find("(1 places held twice, the first kept)"), std::string::npos)
        << again.m_strOut;
    CPmtilesReader joined;
    ASSERT_TRUE(joined.Open(m_dir.File("again.pmtiles"), error)) << error;
    std::string bytes;
    ASSERT_EQ(joined.Read(8, 134, 90, bytes, error, 1 << 20), 1) << error;
    EXPECT_EQ(bytes, kept);
    // Refused: an output that exists, an input that is no archive.
    EXPECT_NE(
        RunCli({"--merge", m_dir.File("again.pmtiles"), m_dir.File("other.pmtiles")}).m_nStatus, 0);
    const CliResult notArchive =
        RunCli({"--merge", m_dir.File("new.pmtiles"), m_dir.File("tree/5/16/11.png")});
    EXPECT_NE(notArchive.m_nStatus, 0);
    EXPECT_NE(notArchive.m_strErr.find("not a PMTiles archive"), std::string::npos)
        << notArchive.m_strErr;
    EXPECT_FALSE(Exists(m_dir.File("new.pmtiles")));
}

// A job killed with SIGKILL leaves no file under the archive's name (only its hidden spool);
// the next job takes the spool over and writes a whole archive.
TEST_F(PmtilesJobTest, AKilledJobLeavesNoFileUnderTheName) {
    const std::string archive = m_dir.File("killed.pmtiles");
    const std::string spool = m_dir.File(".killed.pmtiles.part");
    const std::string area = "10,40,18.2,47";
    int toChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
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
        RunCli(JobOf(url, m_dir.Path(), archive, area, "9", 2));
        ::_exit(0);
    }
    ::close(toChild[0]);
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::string url =
        server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&solid=1&fault=stall&ms=40";
    ASSERT_EQ(::write(toChild[1], url.data(), url.size()), static_cast<ssize_t>(url.size()));
    ::close(toChild[1]);
    // Killed once tiles are in the spool and the job is far from done.
    const bool spooled = WaitFor(
        [&] {
            std::error_code ec;
            return std::filesystem::file_size(spool, ec) > 16384 + 20 * 100 && !ec;
        },
        std::chrono::seconds(60));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(spooled);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(Exists(archive));
    EXPECT_TRUE(Exists(spool));

    const CliResult rerun =
        RunCli(JobOf(server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&solid=1",
                     m_dir.Path(), archive, area, "9", 4));
    ASSERT_EQ(rerun.m_nStatus, 0) << rerun.m_strErr;
    EXPECT_FALSE(Exists(spool));
    const NodeRead read = ReadWithNode(archive, "9 270 186\n", m_dir.File("places"));
    std::smatch done;
    ASSERT_TRUE(std::regex_search(rerun.m_strOut, done, std::regex("Done: ([0-9]+) of")))
        << rerun.m_strOut;
    EXPECT_EQ(Field(read.m_strHeader, "numAddressedTiles"), std::stol(done[1])) << read.m_strHeader;
    EXPECT_NE(read.m_tiles.at("9/270/186"), "none");
}

// A start that cannot take the archive leaves the name as it was: a file that is no archive,
// a spool that another job holds.
TEST_F(PmtilesJobTest, ARefusedStartLeavesTheNameAsItWas) {
    CMapServer server;
    ASSERT_TRUE(server.Start());
    const std::string url = server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}";
    const std::string notArchive = m_dir.File("notes.pmtiles");
    WriteFile(notArchive, "not an archive at all, but the user's notes\n");
    const CliResult refused = RunCli(JobOf(url, m_dir.Path(), notArchive, "10,40,11,41", "5", 2));
    EXPECT_NE(refused.m_nStatus, 0);
    EXPECT_NE(refused.m_strErr.find("not a PMTiles archive"), std::string::npos)
        << refused.m_strErr;
    EXPECT_EQ(ReadFile(notArchive), "not an archive at all, but the user's notes\n");
    EXPECT_FALSE(Exists(m_dir.File(".notes.pmtiles.part")));
    EXPECT_EQ(server.Requests(), 0);

    const std::string busy = m_dir.File("busy.pmtiles");
    CPmtilesArchive other;
    std::string error;
    ASSERT_TRUE(other.Begin(busy, error)) << error;
    const CliResult second = RunCli(JobOf(url, m_dir.Path(), busy, "10,40,11,41", "5", 2));
    EXPECT_NE(second.m_nStatus, 0);
    EXPECT_NE(second.m_strErr.find("being written by another job"), std::string::npos)
        << second.m_strErr;
    EXPECT_FALSE(Exists(busy));
    other.Discard();

    // Tile ids number the Web Mercator grid only.
    const CliResult geographic =
        RunCli(JobOf(url, m_dir.Path(), m_dir.File("geo.pmtiles"), "10,40,11,41", "5", 2) +
               std::vector<std::string>{"--grid", "crs84"});
    EXPECT_NE(geographic.m_nStatus, 0);
    EXPECT_NE(geographic.m_strErr.find("A PMTiles archive holds tiles of the Web Mercator grid"),
              std::string::npos)
        << geographic.m_strErr;
    EXPECT_FALSE(Exists(m_dir.File("geo.pmtiles")));
    EXPECT_FALSE(Exists(m_dir.File(".geo.pmtiles.part")));
}

// Enough tiles for leaf directories; runs of one content (the ocean), contents shared
// between places that are not neighbours, a place written twice (the later tile stays).
TEST_F(PmtilesJobTest, ALargeArchiveWithLeavesRunsAndSharedContentsReadsBackWhole) {
    const std::string archive = m_dir.File("large.pmtiles");
    CPmtilesArchive builder;
    std::string error;
    ASSERT_TRUE(builder.Begin(archive, error)) << error;
    const std::string png = "\x89PNG\r\n\x1a\n";
    const std::string ocean = png + "ocean";
    std::string places;
    std::map<std::string, std::string> expected;
    const std::int32_t zoom = 8;
    for (std::int64_t y = 0; y < 256; ++y) {
        for (std::int64_t x = 0; x < 256; ++x) {
            std::string body;
            if (y >= 128) {
                body = ocean;
            } else if ((x + y) % 7 == 0) {
                body = png + "shared " + std::to_string(x % 5);
            } else {
                body = png + "land " + std::to_string(x) + "," + std::to_string(y);
            }
            ASSERT_TRUE(builder.Add(zoom, x, y, body, error)) << error;
            expected["8/" + std::to_string(x) + "/" + std::to_string(y)] = Hex(body);
            places += "8 " + std::to_string(x) + " " + std::to_string(y) + "\n";
        }
    }
    ASSERT_TRUE(builder.Add(zoom, 3, 3, png + "later", error)) << error;
    expected["8/3/3"] = Hex(png + "later");
    ASSERT_TRUE(builder.Finish("large", {}, error)) << error;

    CPmtilesReader reader;
    ASSERT_TRUE(reader.Open(archive, error)) << error;
    const PmtilesHeader& header = reader.Header();
    EXPECT_GT(header.m_nLeavesLength, 0u);  // it needed leaves
    EXPECT_LE(header.m_nRootOffset + header.m_nRootLength, 16384u);
    EXPECT_LT(header.m_nTileEntries, header.m_nAddressedTiles);  // the ocean ran together
    EXPECT_LT(header.m_nTileContents, header.m_nTileEntries);

    const NodeRead read = ReadWithNode(archive, places, m_dir.File("places"), true);
    ASSERT_EQ(Field(read.m_strHeader, "numAddressedTiles"),
              static_cast<long>(header.m_nAddressedTiles))
        << read.m_strHeader;
    for (const auto& [place, hash] : expected) {
        EXPECT_EQ(read.m_tiles.at(place), hash) << place;
    }
}

}  // namespace
