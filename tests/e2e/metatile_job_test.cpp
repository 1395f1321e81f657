// Metatile jobs against a real WMS (MapServer behind lighttpd): one GetMap per grid-aligned
// N x N block, cut into the planned tiles, which match the tiles of a request per tile.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/CliHarness.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WmsServer.h"

using namespace vesktest;

namespace {

// Around the Mediterranean: several metatiles at each zoom, the area starting at no multiple
// of 4 (zoom 5: columns 15-17, rows 10-12; zoom 6: columns 30-35, rows 20-25).
const char* const kArea = "-10,35,20,55";
const char* const kZooms = "5-6";

using Tile = std::tuple<int, int, int>;  // z, x, y

std::vector<std::string> MetatileArgs(const WmsServer& wms, const std::string& path, int tiles) {
    return {"--scheme",   "xyz",
            "--area",     kArea,
            "--zoom",     kZooms,
            "--metatile", std::to_string(tiles),
            "--set",      "Url=" + wms.GetMapTemplate(),
            "--set",      "Method=0",
            "--set",      "Path=" + path,
            "--set",      "Filemask={z}/{x}/{y}.png",
            "--set",      "Checktiles=1",
            "--set",      "Maxsockets=4",
            "--set",      "Retries=1",
            "--quiet"};
}

std::map<Tile, std::string> Tiles(const std::string& root) {
    std::map<Tile, std::string> tiles;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        int z = 0, x = 0, y = 0;
        const std::string name = std::filesystem::relative(entry.path(), root).string();
        EXPECT_EQ(std::sscanf(name.c_str(), "%d/%d/%d.png", &z, &x, &y), 3) << name;
        tiles[{z, x, y}] = ReadFile(entry.path().string());
    }
    return tiles;
}

// RGBA pixels of a PNG through libpng, or empty when it is none.
std::vector<std::uint8_t> Pixels(const std::string& body, int& width, int& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, body.data(), body.size()) == 0) {
        return {};
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
        return {};
    }
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return pixels;
}

class MetatileJobTest : public ::testing::Test {
protected:
    TempDir m_dir;
};

TEST_F(MetatileJobTest, FourByFourCutsThePlannedTilesFromASixteenthOfTheRequests) {
    WmsServer single;
    ASSERT_TRUE(single.Running()) << single.Error();
    const CliResult one = RunCli(MetatileArgs(single, m_dir.File("one/"), 1));
    ASSERT_EQ(one.m_nStatus, 0) << one.m_strErr;
    const std::map<Tile, std::string> want = Tiles(m_dir.File("one"));
    ASSERT_EQ(want.size(), 9u + 36u);
    EXPECT_EQ(single.GetMapCount(), 45);

    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    const CliResult four = RunCli(MetatileArgs(wms, m_dir.File("four/"), 4));
    ASSERT_EQ(four.m_nStatus, 0) << four.m_strErr;
    const std::map<Tile, std::string> got = Tiles(m_dir.File("four"));
    // Exactly the planned tiles, from one request per grid-aligned block that holds any.
    std::set<Tile> blocks;
    for (const auto& [tile, body] : want) {
        EXPECT_EQ(got.count(tile), 1u);
        blocks.insert({std::get<0>(tile), std::get<1>(tile) / 4, std::get<2>(tile) / 4});
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(wms.GetMapCount(), static_cast<int>(blocks.size()));
    EXPECT_EQ(blocks.size(), 4u + 4u);

    // Each a 256-pixel PNG; nearly every pixel as the request of that tile alone rendered it
    // (labels are placed per request, so a few move at tile edges).
    std::int64_t same = 0;
    std::int64_t all = 0;
    for (const auto& [tile, body] : got) {
        int width = 0, height = 0, wantWidth = 0, wantHeight = 0;
        const std::vector<std::uint8_t> pixels = Pixels(body, width, height);
        const auto found = want.find(tile);
        if (found == want.end()) {
            continue;
        }
        const std::vector<std::uint8_t> reference = Pixels(found->second, wantWidth, wantHeight);
        ASSERT_EQ(width, 256);
        ASSERT_EQ(height, 256);
        ASSERT_EQ(reference.size(), pixels.size());
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            same += std::equal(&pixels[i], &pixels[i] + 4, &reference[i]);
            ++all;
        }
    }
    ASSERT_GT(all, 0);
    const double agreement = static_cast<double>(same) / static_cast<double>(all);
    RecordProperty("pixel_agreement", std::to_string(agreement));
    // Measured: 99.94 % of the pixels.
    EXPECT_GT(agreement, 0.98) << agreement;
    std::printf("pixel agreement with single requests: %.4f\n", agreement);

    // Skip-existing: a second run finds every tile and asks for nothing.
    const int requests = wms.GetMapCount();
    const CliResult again = RunCli(MetatileArgs(wms, m_dir.File("four/"), 4));
    ASSERT_EQ(again.m_nStatus, 0) << again.m_strErr;
    EXPECT_EQ(wms.GetMapCount(), requests);
}

// mapproxy-seed, the WMS world's seeder, over the same MapServer layer with 4 x 4 metatiles, no
// buffer and paletting off: its tiles of the area, pixel by pixel, are the job's (both ask for
// the same grid-aligned 1024-pixel boxes; MapProxy writes its boxes with other digits, such as
// -1.5e-09 for 0, which MapServer renders alike).
TEST_F(MetatileJobTest, FourByFourGivesMapproxySeedsPixels) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    const std::string cache = m_dir.File("cache");
    {
        std::ofstream config(m_dir.File("mapproxy.yaml"));
        config << "services:\n  demo:\nlayers:\n  - name: map\n    title: map\n"
                  "    sources: [map_cache]\ncaches:\n  map_cache:\n"
                  "    grids: [GLOBAL_WEBMERCATOR]\n    sources: [map_wms]\n"
                  "    meta_size: [4, 4]\n    meta_buffer: 0\n    format: image/png\n"
                  "    cache:\n      type: file\n      directory_layout: tms\n"
                  "      directory: "
               << cache
               << "\nsources:\n  map_wms:\n    type: wms\n    req:\n      url: "
                  "http://127.0.0.1:"
               << wms.Port()
               << "/wms\n      layers: land,graticule,places\n"
                  "    supported_srs: ['EPSG:3857']\nglobals:\n  image:\n    paletted: false\n";
        std::ofstream seed(m_dir.File("seed.yaml"));
        seed << "seeds:\n  area:\n    caches: [map_cache]\n    coverages: [area]\n"
                "    levels:\n      from: 5\n      to: 6\ncoverages:\n  area:\n"
                "    bbox: [-10, 35, 20, 55]\n    srs: 'EPSG:4326'\n";
    }
    const std::string seeded = "mapproxy-seed -f '" + m_dir.File("mapproxy.yaml") + "' -s '" +
                               m_dir.File("seed.yaml") + "' -c 4 --seed area -q > '" +
                               m_dir.File("seed.out") + "' 2>&1";
    ASSERT_EQ(std::system(seeded.c_str()), 0) << ReadFile(m_dir.File("seed.out"));
    const int seedRequests = wms.GetMapCount();

    ASSERT_EQ(RunCli(MetatileArgs(wms, m_dir.File("vesk/"), 4)).m_nStatus, 0);
    // As many requests: one per aligned block that holds a tile of the area.
    EXPECT_EQ(wms.GetMapCount() - seedRequests, seedRequests);
    const std::map<Tile, std::string> got = Tiles(m_dir.File("vesk"));
    ASSERT_EQ(got.size(), 45u);
    std::int64_t differ = 0;
    for (const auto& [tile, body] : got) {
        const auto [z, x, y] = tile;
        // MapProxy's "tms" layout on its north-west-origin grid keeps XYZ rows.
        const std::string theirs = ReadFile(cache + "/" + std::to_string(z) + "/" +
                                            std::to_string(x) + "/" + std::to_string(y) + ".png");
        int width = 0, height = 0, theirWidth = 0, theirHeight = 0;
        const std::vector<std::uint8_t> mine = Pixels(body, width, height);
        const std::vector<std::uint8_t> reference = Pixels(theirs, theirWidth, theirHeight);
        ASSERT_EQ(mine.size(), 256u * 256u * 4u) << z << "/" << x << "/" << y;
        ASSERT_EQ(reference.size(), mine.size()) << z << "/" << x << "/" << y;
        for (std::size_t i = 0; i < mine.size(); i += 4) {
            differ += !std::equal(&mine[i], &mine[i] + 4, &reference[i]);
        }
    }
    EXPECT_EQ(differ, 0);
}

TEST_F(MetatileJobTest, ABufferedTmsJobStoresTheSameTilesWhereAMissingTileIsFetchedAlone) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    std::vector<std::string> args = MetatileArgs(wms, m_dir.Path(), 4);
    args[1] = "tms";
    args.insert(args.end(), {"--metabuffer", "32"});
    ASSERT_EQ(RunCli(args).m_nStatus, 0);
    const std::map<Tile, std::string> first = Tiles(m_dir.Path());
    ASSERT_EQ(first.size(), 45u);
    for (const auto& [tile, body] : first) {
        int width = 0, height = 0;
        ASSERT_FALSE(Pixels(body, width, height).empty());
        EXPECT_EQ(width, 256);
        EXPECT_EQ(height, 256);
    }
    // One tile gone: the re-run asks for its metatile only, and cuts the same tile again.
    const Tile gone{6, 33, 40};  // TMS row 40 at zoom 6 is XYZ row 23
    ASSERT_EQ(first.count(gone), 1u);
    std::filesystem::remove(m_dir.File("6/33/40.png"));
    const int requests = wms.GetMapCount();
    ASSERT_EQ(RunCli(args).m_nStatus, 0);
    EXPECT_EQ(wms.GetMapCount(), requests + 1);
    EXPECT_EQ(Tiles(m_dir.Path()), first);
}

TEST_F(MetatileJobTest, ShardsCutTheSameTilesAsTheWholeJobAndShareNone) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    ASSERT_EQ(RunCli(MetatileArgs(wms, m_dir.File("all/"), 4)).m_nStatus, 0);
    const std::map<Tile, std::string> all = Tiles(m_dir.File("all"));
    // Three shards split the blocks' cells at places that are no multiples of 4: a metatile
    // on a border is asked for by both shards, each cutting only its own tiles from it.
    std::map<Tile, std::string> joined;
    for (int shard = 0; shard < 3; ++shard) {
        const std::string dir = m_dir.File("shard" + std::to_string(shard) + "/");
        std::vector<std::string> args = MetatileArgs(wms, dir, 4);
        args.insert(args.end(), {"--shard", std::to_string(shard) + "/3"});
        ASSERT_EQ(RunCli(args).m_nStatus, 0);
        for (const auto& [tile, body] : Tiles(dir)) {
            EXPECT_TRUE(joined.emplace(tile, body).second)
                << std::get<0>(tile) << "/" << std::get<1>(tile) << "/" << std::get<2>(tile);
        }
    }
    // The same pictures: the metatiles are aligned to the grid, not to the job.
    EXPECT_EQ(joined, all);
}

TEST_F(MetatileJobTest, AFailedMetatileFailsExactlyItsTiles) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    // A layer the map does not have: every answer is a ServiceExceptionReport.
    std::vector<std::string> args = MetatileArgs(wms, m_dir.Path(), 4);
    for (std::string& arg : args) {
        if (arg.rfind("Url=", 0) == 0) {
            arg.replace(arg.find("LAYERS=land"), 11, "LAYERS=nosuchlayer");
        }
    }
    args[5] = "6";  // zoom 6 alone: 36 tiles in 4 metatiles
    args.insert(args.end(), {"--set", "Keepgoing=1", "--json"});
    const CliResult r = RunCli(args);
    EXPECT_EQ(r.m_nStatus, 1);
    EXPECT_NE(r.m_strErr.find("36 tiles failed."), std::string::npos) << r.m_strErr;
    EXPECT_NE(r.m_strErr.find("msWMSLoadGetMapParams()"), std::string::npos) << r.m_strErr;
    EXPECT_NE(r.m_strOut.find("\"failed\":36"), std::string::npos) << r.m_strOut;
    EXPECT_EQ(wms.GetMapCount(), 4);
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("6")));

    // Without Checktiles the exception reaches the cutter, which refuses it as no picture.
    args.insert(args.end(), {"--set", "Checktiles=0"});
    const CliResult unchecked = RunCli(args);
    EXPECT_EQ(unchecked.m_nStatus, 1);
    EXPECT_NE(unchecked.m_strErr.find("36 tiles failed."), std::string::npos) << unchecked.m_strErr;
    EXPECT_NE(unchecked.m_strErr.find("Can't cut the metatile into tiles"), std::string::npos)
        << unchecked.m_strErr;
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("6")));
}

TEST_F(MetatileJobTest, JobsThatCannotBeMetatiledAreRefused) {
    const std::string getMap =
        "http://127.0.0.1:9/wms?REQUEST=GetMap&WIDTH={width}&HEIGHT={height}&BBOX={bbox}";
    const struct {
        std::vector<std::string> m_args;
        const char* m_szError;
    } cases[] = {
        {{"--metatile", "4", "--set", "Url=http://127.0.0.1:9/wms?WIDTH=256&BBOX={bbox}"},
         "A metatile job's URL needs {bbox}, {width} and {height}"},
        {{"--metatile", "2", "--set", "Url=http://127.0.0.1:9/wms?WIDTH={width}&HEIGHT={height}"},
         "A metatile job's URL needs {bbox}, {width} and {height}"},
        {{"--metatile", "4", "--scheme", "none", "--set", "Url=" + getMap},
         "A metatile job needs a tile scheme (XYZ or TMS)"},
        {{"--metabuffer", "8", "--scheme", "none", "--set", "Url=" + getMap},
         "A metatile job needs a tile scheme (XYZ or TMS)"},
        {{"--metatile", "9", "--set", "Url=" + getMap}, "--metatile wants N from 1 to 8"},
        {{"--metatile", "0", "--set", "Url=" + getMap}, "--metatile wants N from 1 to 8"},
        {{"--metabuffer", "513", "--set", "Url=" + getMap}, "--metabuffer wants pixels"},
        {{"--set", "Metatile=12", "--set", "Url=" + getMap}, "Metatile must be between 1 and 8"},
        {{"--metatile", "2", "--set", "Alternative=1", "--set", "Url=" + getMap},
         "A metatile job can't take its tiles from links in pages"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--scheme", "xyz",     "--area", kArea,
                                         "--zoom",   "5",       "--set",  "Path=" + m_dir.Path(),
                                         "--set",    "Method=0"};
        args.insert(args.end(), c.m_args.begin(), c.m_args.end());
        const CliResult r = RunCli(args);
        SCOPED_TRACE(c.m_szError);
        EXPECT_EQ(r.m_nStatus, 2) << r.m_strErr;
        EXPECT_NE(r.m_strErr.find(c.m_szError), std::string::npos) << r.m_strErr;
    }
    // A plain job keeps a literal {width}: it is a variable only with a tile scheme.
    const CliResult plain =
        RunCli({"--set", "Url=http://127.0.0.1:9/t?w={width}&x={x}", "--set", "Method=0", "--set",
                "Path=" + m_dir.Path(), "--set", "X2=0", "--set", "Y2=0", "--dry-run"});
    ASSERT_EQ(plain.m_nStatus, 0) << plain.m_strErr;
    EXPECT_NE(plain.m_strOut.find("w={width}&x=0"), std::string::npos) << plain.m_strOut;
}

}  // namespace
