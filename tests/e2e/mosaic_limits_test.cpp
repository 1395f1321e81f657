// The picture's limits and its cut: refused before it starts when it cannot fit the disk or
// its memory bound, a disk that fills while it is written (a small tmpfs), signals to
// vesk-cli that reach vesk-mosaic, and a picture cut to the job's shape, read back with GDAL.
#include "output/Mosaic.h"

#include <fcntl.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/CliHarness.h"
#include "tests/e2e/mbtiles_fixture.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// An MBTiles file with every tile of `zoom` (all `png`), made by SQLite alone.
void MakeFullZoom(const std::string& path, int zoom, const std::string& png) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    const int side = 1 << zoom;
    const std::string sql =
        "CREATE TABLE metadata (name TEXT, value TEXT);"
        "INSERT INTO metadata VALUES ('format', 'png');"
        "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
        " tile_data BLOB);"
        "WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c WHERE n < " +
        std::to_string(side * side - 1) + ") INSERT INTO tiles SELECT " + std::to_string(zoom) +
        ", n / " + std::to_string(side) + ", n % " + std::to_string(side) + ", ?1 FROM c;";
    sqlite3_stmt* statement = nullptr;
    const char* rest = sql.c_str();
    while (*rest != '\0') {
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, rest, -1, &statement, &rest));
        if (statement == nullptr) {
            break;
        }
        sqlite3_bind_blob(statement, 1, png.data(), static_cast<int>(png.size()), SQLITE_STATIC);
        ASSERT_EQ(SQLITE_DONE, sqlite3_step(statement)) << sqlite3_errmsg(db);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
}

MosaicRequest Request(const std::string& source, int zoom, const std::string& out) {
    MosaicRequest request;
    request.m_strSource = source;
    request.m_nZoom = zoom;
    request.m_strOut = out;
    return request;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A tmpfs of `megabytes` at a new folder, unmounted with the object. Needs root.
class CSmallDisk {
public:
    explicit CSmallDisk(int megabytes) {
        const std::string options = "size=" + std::to_string(megabytes) + "m";
        m_bMounted = ::getuid() == 0 &&
                     ::mount("tmpfs", m_dir.Path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~CSmallDisk() {
        if (m_bMounted) {
            ::umount2(m_dir.Path().c_str(), MNT_DETACH);
        }
    }
    bool Mounted() const { return m_bMounted; }
    std::string File(const std::string& name) const { return m_dir.File(name); }
    const std::string& Path() const { return m_dir.Path(); }

private:
    TempDir m_dir;
    bool m_bMounted = false;
};

// Zoom 4 in full: 4096 x 4096 pixels, 64 MiB of them and a third more for the overviews, on a
// disk of 8 MiB. Refused with the figures before anything is written.
TEST(MosaicLimits, PictureLargerThanTheFreeDiskIsRefusedWithTheFigures) {
    CSmallDisk disk(8);
    if (!disk.Mounted()) {
        GTEST_SKIP() << "a tmpfs of 8 MiB needs root (mount)";
    }
    TempDir dir;
    MakeFullZoom(dir.File("in.mbtiles"), 4, SolidPng(10, 20, 30));
    const MosaicRequest request = Request(dir.File("in.mbtiles"), 4, disk.File("big.tif"));
    std::string error;
    EXPECT_FALSE(MakeMosaic(request, error));
    EXPECT_NE(std::string::npos,
              error.find("The picture needs up to 86 MiB (4096 x 4096 pixels of 4 bytes, a third "
                         "more for its overviews) and " +
                         disk.Path()))
        << error;
    EXPECT_NE(std::string::npos, error.find("free; take a smaller area or zoom")) << error;
    EXPECT_EQ(std::vector<std::string>{}, Names(disk.Path()));
}

// The disk fills up once the picture has begun (another program takes the rest): GDAL's
// errors end it cleanly, with the error named and nothing of the picture left.
TEST(MosaicLimits, DiskThatFillsWhileThePictureIsWrittenFailsItCleanly) {
    CSmallDisk disk(8);
    if (!disk.Mounted()) {
        GTEST_SKIP() << "a tmpfs of 8 MiB needs root (mount)";
    }
    TempDir dir;
    // Noise does not compress: 1024 x 1024 pixels need their 4 MiB and more.
    std::string noise;
    {
        GDALAllRegister();
        GDALDatasetH mem =
            GDALCreate(GDALGetDriverByName("MEM"), "", 256, 256, 3, GDT_Byte, nullptr);
        std::vector<unsigned char> pixels(256 * 256 * 3);
        unsigned state = 12345;
        for (auto& p : pixels) {
            state = state * 1103515245u + 12345u;
            p = static_cast<unsigned char>(state >> 16);
        }
        ASSERT_EQ(CE_None, GDALDatasetRasterIO(mem, GF_Write, 0, 0, 256, 256, pixels.data(), 256,
                                               256, GDT_Byte, 3, nullptr, 3, 3 * 256, 1));
        GDALDatasetH png = GDALCreateCopy(GDALGetDriverByName("PNG"), "/vsimem/noise.png", mem,
                                          FALSE, nullptr, nullptr, nullptr);
        GDALClose(png);
        GDALClose(mem);
        vsi_l_offset length = 0;
        GByte* data = VSIGetMemFileBuffer("/vsimem/noise.png", &length, TRUE);
        noise.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        CPLFree(data);
    }
    MakeFullZoom(dir.File("in.mbtiles"), 2, noise);
    const MosaicRequest request = Request(dir.File("in.mbtiles"), 2, disk.File("full.tif"));
    MosaicOptions options;
    bool filled = false;
    options.m_progress = [&](std::uint64_t, std::uint64_t) {
        if (!filled) {
            filled = true;
            const int fd = ::open(disk.File("filler").c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(65536, 'x');
            for (int i = 0; i < 1024 && ::write(fd, block.data(), block.size()) > 0; ++i) {
            }
            ::close(fd);
        }
        return true;
    };
    std::string error;
    EXPECT_FALSE(MakeMosaic(request, error, nullptr, options));
    EXPECT_TRUE(filled);
    EXPECT_EQ(0u, error.find("Cannot write")) << error;
    EXPECT_EQ(std::vector<std::string>{"filler"}, Names(disk.Path()));
}

// A bound of 1 MiB leaves no room for tiles of 256 pixels and their overviews.
TEST(MosaicLimits, PictureOverItsMemoryBoundIsRefusedWithTheFigures) {
    TempDir dir;
    MakeFullZoom(dir.File("in.mbtiles"), 3, SolidPng(10, 20, 30));
    const MosaicRequest request = Request(dir.File("in.mbtiles"), 3, dir.File("out.tif"));
    MosaicOptions options;
    options.m_nThreads = 2;
    options.m_nMemoryBound = std::int64_t{1} << 20;
    std::string error;
    EXPECT_FALSE(MakeMosaic(request, error, nullptr, options));
    EXPECT_NE(std::string::npos,
              error.find("of memory (tiles of 256 pixels, 3 overview levels, 2 threads), more "
                         "than its bound of 1 MiB"))
        << error;
    EXPECT_EQ((std::vector<std::string>{"in.mbtiles"}), Names(dir.Path()));
    options.m_nMemoryBound = MOSAIC_MEMORY_BOUND;
    EXPECT_TRUE(MakeMosaic(request, error, nullptr, options)) << error;
}

// Tiles wider than MAX_TILE_SIDE are never decoded: the picture has no readable tile.
TEST(MosaicLimits, TilesOverThePixelBoundAreNotDecoded) {
    TempDir dir;
    MakeFullZoom(dir.File("in.mbtiles"), 1, SolidPng(10, 20, 30, MAX_TILE_SIDE + 16));
    const MosaicRequest request = Request(dir.File("in.mbtiles"), 1, dir.File("out.tif"));
    std::string error;
    EXPECT_FALSE(MakeMosaic(request, error));
    EXPECT_EQ("There is no readable tile of zoom 1 in 1/0/0 to 1/1/1", error);
}

// The size a tile's header states, for what GDAL's drivers write: PNG, JPEG, lossy (VP8) and
// lossless (VP8L) WebP.
TEST(MosaicLimits, TileHeadersGiveTheImagesSize) {
    GDALAllRegister();
    GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", 300, 200, 3, GDT_Byte, nullptr);
    const struct {
        const char* m_szDriver;
        const char* m_szOption;
    } rows[] = {{"PNG", nullptr}, {"JPEG", nullptr}, {"WEBP", nullptr}, {"WEBP", "LOSSLESS=YES"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.m_szDriver) + (row.m_szOption ? row.m_szOption : ""));
        const char* options[] = {row.m_szOption, nullptr};
        GDALDatasetH image =
            GDALCreateCopy(GDALGetDriverByName(row.m_szDriver), "/vsimem/h.img", mem, FALSE,
                           const_cast<char**>(options), nullptr, nullptr);
        ASSERT_NE(nullptr, image);
        GDALClose(image);
        vsi_l_offset length = 0;
        const GByte* data = VSIGetMemFileBuffer("/vsimem/h.img", &length, FALSE);
        int width = 0;
        int height = 0;
        EXPECT_TRUE(TileImageSize(reinterpret_cast<const char*>(data),
                                  static_cast<std::size_t>(length), width, height));
        EXPECT_EQ(300, width);
        EXPECT_EQ(200, height);
        VSIUnlink("/vsimem/h.img");
    }
    GDALClose(mem);
    int width = 0;
    int height = 0;
    EXPECT_FALSE(TileImageSize("\x89PNG\r\n\x1a\n", 8, width, height));
}

#if defined(VESK_CLI_BINARY) && defined(VESK_MOSAIC_PROGRAM) && defined(VESK_SHAPE_PROGRAM)
extern "C" char** environ;

// SIGTERM and SIGINT to vesk-cli while vesk-mosaic makes the picture: the picture stops as
// vesk-mosaic stops by itself, nothing of it is left, and vesk-cli ends by the signal.
TEST(MosaicLimits, SignalToTheProgramStopsThePicture) {
    TempDir dir;
    MakeFullZoom(dir.File("in.mbtiles"), 6, SolidPng(10, 20, 30));
    for (const auto& [number, exit] : {std::pair{SIGTERM, 143}, std::pair{SIGINT, 130}}) {
        SCOPED_TRACE(number);
        std::vector<std::string> args = {
            VESK_CLI_BINARY, "--mosaic", dir.File("out.tif"), "--from", dir.File("in.mbtiles"),
            "--zoom",        "6"};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        ASSERT_EQ(0, posix_spawn(&pid, VESK_CLI_BINARY, &actions, nullptr, argv.data(), environ));
        posix_spawn_file_actions_destroy(&actions);
        // The picture has begun: its unnamed file is there.
        const bool begun = WaitFor([&] { return Names(dir.Path()).size() > 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid, number);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 1000 && !ended; ++i) {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(begun);
        EXPECT_TRUE(ended) << "still running 10 s after the signal";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exit) << status;
        EXPECT_EQ(std::vector<std::string>{"in.mbtiles"}, Names(dir.Path()));
    }
}

// A job with an L-shaped polygon (a concave ring with a notch) into an MBTiles file, its
// picture cut to the shape: every pixel's alpha is what gdal_rasterize burns for the same
// polygon on the same grid (edges along meridians and parallels are straight in both
// projections, so the two agree pixel for pixel), and the colours inside are the tiles'.
TEST(MosaicLimits, PictureCutToTheJobsShapeIsWhatGdalRasterizes) {
    ::setenv("VESK_MOSAIC", VESK_MOSAIC_PROGRAM, 1);
    ::setenv("VESK_SHAPE", VESK_SHAPE_PROGRAM, 1);
    CMapServer server;
    ASSERT_TRUE(server.Start());
    TempDir dir;
    WriteFile(dir.File("l.geojson"),
              R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
              R"("geometry":{"type":"Polygon","coordinates":[[[5.3,44.2],[13.7,44.2],)"
              R"([13.7,47.9],[9.1,47.9],[9.1,53.6],[5.3,53.6],[5.3,44.2]]]}}]})");
    const CliResult job =
        RunCli({"--scheme", "xyz", "--zoom", "6", "--polygon", dir.File("l.geojson"), "--output",
                dir.File("l.mbtiles"), "--set",
                "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&solid=1",
                "--mosaic", dir.File("l.tif"), "--cut", "--quiet"});
    ASSERT_EQ(CLI_EXIT_OK, job.m_nStatus) << job.m_strErr;
    const std::string info = vesktest::Run("gdalinfo " + Quote(dir.File("l.tif")));
    ASSERT_NE(std::string::npos, info.find("Size is")) << info;
    GDALAllRegister();
    GDALDatasetH picture = GDALOpen(dir.File("l.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(nullptr, picture);
    const int width = GDALGetRasterXSize(picture);
    const int height = GDALGetRasterYSize(picture);
    double transform[6];
    GDALGetGeoTransform(picture, transform);
    int status = -1;
    const std::string projected =
        vesktest::Run("ogr2ogr -t_srs EPSG:3857 " + Quote(dir.File("l3857.geojson")) + " " +
                          Quote(dir.File("l.geojson")),
                      &status);
    ASSERT_EQ(0, status) << projected;
    std::ostringstream rasterize;
    rasterize.precision(17);
    rasterize << "gdal_rasterize -q -burn 255 -ot Byte -a_srs EPSG:3857 -te " << transform[0] << " "
              << transform[3] + height * transform[5] << " " << transform[0] + width * transform[1]
              << " " << transform[3] << " -ts " << width << " " << height << " "
              << Quote(dir.File("l3857.geojson")) << " " << Quote(dir.File("ref.tif"));
    const std::string said = vesktest::Run(rasterize.str(), &status);
    ASSERT_EQ(0, status) << said;
    GDALDatasetH reference = GDALOpen(dir.File("ref.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(nullptr, reference);
    std::vector<unsigned char> alpha(static_cast<std::size_t>(width) * height);
    std::vector<unsigned char> burnt(alpha.size());
    ASSERT_EQ(CE_None, GDALRasterIO(GDALGetRasterBand(picture, 4), GF_Read, 0, 0, width, height,
                                    alpha.data(), width, height, GDT_Byte, 0, 0));
    ASSERT_EQ(CE_None, GDALRasterIO(GDALGetRasterBand(reference, 1), GF_Read, 0, 0, width, height,
                                    burnt.data(), width, height, GDT_Byte, 0, 0));
    std::size_t inside = 0;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < alpha.size(); ++i) {
        inside += burnt[i] == 255;
        differ += alpha[i] != burnt[i];
    }
    EXPECT_GT(inside, alpha.size() / 8);
    EXPECT_LT(inside, alpha.size() * 3 / 4);  // the notch and the margins are cut away
    EXPECT_EQ(0u, differ) << "of " << alpha.size() << " pixels, " << inside << " inside";
    GDALClose(reference);
    GDALClose(picture);
    // A pixel inside keeps its tile's colour, one in the notch is transparent.
    const auto in = ToMercator(7, 46);
    const auto notch = ToMercator(12, 51);
    EXPECT_EQ(255, PixelAt(dir.File("l.tif"), in[0], in[1]).at(3));
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), PixelAt(dir.File("l.tif"), notch[0], notch[1]));
    // Without a shape there is nothing to cut to.
    const CliResult refused = RunCli(
        {"--mosaic", dir.File("x.tif"), "--from", dir.File("l.mbtiles"), "--zoom", "6", "--cut"});
    EXPECT_EQ(CLI_EXIT_USAGE, refused.m_nStatus);
    EXPECT_NE(std::string::npos, refused.m_strErr.find("--cut needs a job with a shape"))
        << refused.m_strErr;
}
#endif

}  // namespace
