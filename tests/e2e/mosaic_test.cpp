// The picture as GIS programs see it: gdalinfo for its georeferencing and structure, PROJ's
// cs2cs for the expected corners, gdallocationinfo for the pixels.
#include "output/Mosaic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gdal.h>
#include "engine/JobSettings.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "output/MbtilesStore.h"
#include "output/MosaicRunner.h"
#include "tests/e2e/CliHarness.h"
#include "tests/e2e/mbtiles_fixture.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// The corner of XYZ tile (column, row) at `zoom` in degrees, from the published tile formula.
std::array<double, 2> CornerDegrees(std::int32_t zoom, std::int64_t column, std::int64_t row) {
    // The grid is 2^zoom tiles wide and n is a double, so neither division truncates. At zoom 5,
    // column 17 gives 17 / 32 * 360 - 180 = 11.25 degrees east and row 10 gives about 55.78
    // degrees north. The point is the tile's north-west corner; callers pass column + 1 and row +
    // 1 for the south-east one.
    const double n = std::ldexp(1.0, zoom);
    return {column / n * 360.0 - 180.0, std::atan(std::sinh(PI * (1 - 2 * row / n))) * 180.0 / PI};
}

// "Upper Left  (  x, y)" and "Lower Right (  x, y)" of gdalinfo.
bool Corner(const std::string& info, const std::string& which, double& x, double& y) {
    // The label goes into the pattern as it stands, so it must hold no regex characters. The run
    // of spaces after it may have any length, and the numbers may have a sign and decimals but no
    // exponent. Without a match x and y keep their old values, which is why the callers assert the
    // result.
    const std::regex pattern(which + R"(\s*\(\s*([-0-9.]+),\s*([-0-9.]+)\))");
    std::smatch match;
    if (!std::regex_search(info, match, pattern)) {
        return false;
    }
    x = std::stod(match[1]);
    y = std::stod(match[2]);
    return true;
}

// A block of 3 x 2 tiles at zoom 5, each its own colour, the last one missing.
constexpr std::int32_t ZOOM = 5;
// Zoom, then first column and row, then last column and row, both ends inclusive. Rows count from
// the north, as in XYZ, whatever source the tiles are written to.
const MapTileRange RANGE{ZOOM, 17, 10, 19, 11};

bool IsMissing(std::int64_t column, std::int64_t row) {
    return column == 19 && row == 11;
}

// Columns 17 to 19 add 40, 80 or 120 and rows 10 and 11 add 10 or 20, so tile 17,10 has red 50,
// 18,11 has 100 and no two tiles of the block are alike. A tile placed in the wrong column or a
// flipped row therefore shows as a wrong colour.
int RedOf(std::int64_t column, std::int64_t row) {
    return static_cast<int>(40 * (column - 16) + 10 * (row - 9));
}

enum SourceKind { SOURCE_XYZ_FOLDER, SOURCE_TMS_FOLDER, SOURCE_MBTILES };

// The tiles written as that source holds them; the request that reads them.
MosaicRequest MakeSource(const vesktest::TempDir& dir, SourceKind kind) {
    // Fills one of the three sources with the same five tiles. The writer exists for the MBTiles
    // case only, and the loop below uses that to choose between the store and plain files. The
    // output path is set but no picture is made here.
    MosaicRequest request;
    request.m_nZoom = ZOOM;
    request.m_strOut = dir.File("picture.tif");
    CMbtilesStore store;
    std::unique_ptr<CTileWriter> writer;
    if (kind == SOURCE_MBTILES) {
        JobSettings settings;
        settings.Scheme = SCHEME_TMS;
        settings.Output = dir.File("tiles.mbtiles");
        settings.Zoom1 = ZOOM;
        // EXPECT and not ASSERT throughout this function: gtest's ASSERT macros return without a
        // value, which does not compile in a function that returns a request.
        EXPECT_EQ(store.Open(settings), "");
        writer.reset(store.NewWriter());
        request.m_strSource = settings.Output;
    } else {
        request.m_strSource = dir.File("tree");
        request.m_nScheme = kind == SOURCE_TMS_FOLDER ? SCHEME_TMS : SCHEME_XYZ;
        // The mask has to agree with the folder names that the loop below builds by hand,
        // including the "tms-" before the zoom. If one changes without the other, the tiles are
        // not found.
        request.m_strFilemask =
            kind == SOURCE_TMS_FOLDER ? "tms-{z}/{x}/{y}.png" : "{z}/{x}/{y}.png";
    }
    for (std::int64_t row = RANGE.m_nY1; row <= RANGE.m_nY2; ++row) {
        for (std::int64_t column = RANGE.m_nX1; column <= RANGE.m_nX2; ++column) {
            if (IsMissing(column, row)) {
                continue;
            }
            const std::string png = vesktest::SolidPng(RedOf(column, row), 50, 150);
            if (writer) {
                EXPECT_TRUE(writer->Begin({ZOOM, column, row, ""}));
                EXPECT_TRUE(writer->Write(png.data(), png.size()));
                EXPECT_TRUE(writer->Commit()) << writer->ErrorText();
                continue;
            }
            // Only the TMS file name is flipped: at zoom 5, row 10 from the north is row 31 - 10 =
            // 21 from the south. The colour above still comes from the unflipped row, so the same
            // picture is expected from each source.
            const std::int64_t y = kind == SOURCE_TMS_FOLDER ? FlipRow(ZOOM, row) : row;
            const std::string folder = request.m_strSource + "/" +
                                       (kind == SOURCE_TMS_FOLDER ? "tms-" : "") +
                                       std::to_string(ZOOM) + "/" + std::to_string(column);
            std::filesystem::create_directories(folder);
            vesktest::WriteFile(folder + "/" + std::to_string(y) + ".png", png);
        }
    }
    if (writer) {
        // The writer was made by the store, so it is released before the store closes. Both happen
        // before the request is returned, so that the test reads a file that is closed.
        writer.reset();
        EXPECT_EQ(store.Close(), "");
    }
    return request;
}

class MosaicFromSource : public ::testing::TestWithParam<SourceKind> {};

// Runs once for each kind of source with the same expected picture, so a difference in masks, row
// order or the reading of the file shows up as a failure of that kind alone.
TEST_P(MosaicFromSource, GeoreferencedTiledPictureWithTheTilesPixels) {
    vesktest::TempDir dir;
    MosaicRequest request = MakeSource(dir, GetParam());
    if (GetParam() != SOURCE_MBTILES) {
        // West, south, east, north. At zoom 5 the longitudes 11.5 and 34 fall in columns 17 and 19
        // (11.25 to 22.5 and 33.75 to 45), and the latitudes 55 and 41 in rows 10 and 11 (55.78 to
        // 48.92 and 48.92 to 40.98). The MBTiles request leaves its area empty and must arrive at
        // the same block.
        request.m_strArea = "11.5, 41, 34, 55";  // touches exactly the block's tiles
    }
    std::string error;
    MosaicResult result;
    ASSERT_TRUE(MakeMosaic(request, error, &result)) << error;
    EXPECT_EQ(result.m_nTileSize, 256);
    EXPECT_EQ(result.m_nPlaced, 5u);
    // The missing tile is 19,11. It still counts as a place of the picture, because 19,10 and
    // 17,11 stretch the block to 3 x 2.
    EXPECT_EQ(result.m_nMissing, 1u);
    EXPECT_EQ(result.m_nUnreadable, 0u);

    const std::string& tif = request.m_strOut;
    const std::string info = vesktest::Run("gdalinfo " + vesktest::Quote(tif));
    EXPECT_NE(info.find("Driver: GTiff/GeoTIFF"), std::string::npos) << info;
    // Three columns and two rows of 256 pixels: the missing tile does not shrink the picture.
    EXPECT_NE(info.find("Size is 768, 512"), std::string::npos) << info;
    EXPECT_NE(info.find("ID[\"EPSG\",3857]]"), std::string::npos) << info;
    EXPECT_NE(info.find("COMPRESSION=DEFLATE"), std::string::npos) << info;
    EXPECT_NE(info.find("Band 1 Block=256x256 Type=Byte, ColorInterp=Red"), std::string::npos)
        << info;
    EXPECT_NE(info.find("Band 4 Block=256x256 Type=Byte, ColorInterp=Alpha"), std::string::npos)
        << info;
    // Each overview is half the one before it, and 192 x 128 is the first that fits in a single
    // block of 256 pixels.
    EXPECT_NE(info.find("Overviews: 384x256, 192x128"), std::string::npos) << info;

    // Corners: the block's outer tile corners, converted by PROJ, within half a pixel.
    const double halfPixel = MERCATOR_HALF_WORLD / (256.0 * std::ldexp(1.0, ZOOM));
    const auto nw = CornerDegrees(ZOOM, RANGE.m_nX1, RANGE.m_nY1);
    // One past the last column and row, because the picture ends at the far edge of its last tile:
    // columns 17 to 19 end at edge 20, which is 20 / 32 * 360 - 180 = 45 degrees east.
    const auto se = CornerDegrees(ZOOM, RANGE.m_nX2 + 1, RANGE.m_nY2 + 1);
    const auto upperLeft = vesktest::ToMercator(nw[0], nw[1]);
    const auto lowerRight = vesktest::ToMercator(se[0], se[1]);
    double x = 0;
    double y = 0;
    ASSERT_TRUE(Corner(info, "Upper Left", x, y)) << info;
    EXPECT_NEAR(x, upperLeft[0], halfPixel);
    EXPECT_NEAR(y, upperLeft[1], halfPixel);
    ASSERT_TRUE(Corner(info, "Lower Right", x, y)) << info;
    EXPECT_NEAR(x, lowerRight[0], halfPixel);
    EXPECT_NEAR(y, lowerRight[1], halfPixel);

    // Each tile's centre, converted by PROJ, shows its colour; the missing one is transparent.
    for (std::int64_t row = RANGE.m_nY1; row <= RANGE.m_nY2; ++row) {
        for (std::int64_t column = RANGE.m_nX1; column <= RANGE.m_nX2; ++column) {
            const auto a = CornerDegrees(ZOOM, column, row);
            const auto b = CornerDegrees(ZOOM, column + 1, row + 1);
            // The mean of two latitudes is not quite the tile's centre in Mercator: row 10 gives
            // about 52.35 degrees where the true middle is about 52.48. That is still well inside
            // the tile, and a tile of one colour reads the same at each of its points.
            const auto p = vesktest::ToMercator((a[0] + b[0]) / 2, (a[1] + b[1]) / 2);
            // A missing tile must have zero in its colour bands too, not just in its alpha.
            const std::vector<int> expected =
                IsMissing(column, row) ? std::vector<int>{0, 0, 0, 0}
                                       : std::vector<int>{RedOf(column, row), 50, 150, 255};
            EXPECT_EQ(vesktest::PixelAt(tif, p[0], p[1]), expected) << column << "," << row;
        }
    }
    // Nothing but the picture beside the sources.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "picture.tif" || name == "tree" || name == "tiles.mbtiles") << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, MosaicFromSource,
                         ::testing::Values(SOURCE_XYZ_FOLDER, SOURCE_TMS_FOLDER, SOURCE_MBTILES),
                         [](const ::testing::TestParamInfo<SourceKind>& info) {
                             // gtest accepts only letters, digits and underscores here and wants
                             // each name to be unique. The last branch takes whatever is not a
                             // folder, so a new source kind needs a branch of its own or it would
                             // become a second "Mbtiles".
                             return std::string(info.param == SOURCE_XYZ_FOLDER   ? "XyzFolder"
                                                : info.param == SOURCE_TMS_FOLDER ? "TmsFolder"
                                                                                  : "Mbtiles");
                         });

// Four tiles, two good and two not, to show that an unreadable tile costs only its own place: the
// picture is still made, and the result counts the bad ones and names the first.
TEST(Mosaic, BrokenAndForeignTilesStayTransparent) {
    vesktest::TempDir dir;
    std::filesystem::create_directories(dir.File("t/2/1"));
    std::filesystem::create_directories(dir.File("t/2/2"));
    // Lies beside the tile folder, not in it. If tile 2/2/2 below were opened as the document it
    // holds, this 9, 9, 9 would appear in the lower right quarter, where zeros are expected.
    vesktest::WriteFile(dir.File("secret.png"), vesktest::SolidPng(9, 9, 9, 512));
    // Tiles of 512 pixels; one of 256 scaled to fit; one that is not an image; one that is a
    // GDAL document that would show a local file outside the tiles.
    vesktest::WriteFile(dir.File("t/2/1/1.png"), vesktest::SolidPng(200, 0, 0, 512));
    vesktest::WriteFile(dir.File("t/2/2/1.png"), vesktest::SolidPng(0, 200, 0, 256));
    vesktest::WriteFile(dir.File("t/2/1/2.png"), "<html>Service unavailable</html>");
    vesktest::WriteFile(dir.File("t/2/2/2.png"),
                        "<VRTDataset rasterXSize=\"512\" rasterYSize=\"512\"><VRTRasterBand "
                        "dataType=\"Byte\" band=\"1\"><SimpleSource><SourceFilename>" +
                            dir.File("secret.png") +
                            "</SourceFilename></SimpleSource></VRTRasterBand></VRTDataset>");
    MosaicRequest request;
    // Mask and scheme keep the request's defaults, under which t/2/1/1.png is column 1, row 1 from
    // the north. The pixel checks below depend on that.
    request.m_strSource = dir.File("t");
    request.m_nZoom = 2;
    request.m_strArea = "-80,-60,80,60";  // tiles 1..2 in both directions
    request.m_strOut = dir.File("p.tif");
    std::string error;
    MosaicResult result;
    ASSERT_TRUE(MakeMosaic(request, error, &result)) << error;
    // The picture takes 512 as its tile size, so the 256 pixel tile is enlarged to fill its place
    // and still counts as placed. Two tiles each way give the 1024 pixels checked below.
    EXPECT_EQ(result.m_nTileSize, 512);
    EXPECT_EQ(result.m_nPlaced, 2u);
    EXPECT_EQ(result.m_nUnreadable, 2u);
    EXPECT_EQ(result.m_strFirstUnreadable, "2/1/2");
    EXPECT_NE(
        vesktest::Run("gdalinfo " + vesktest::Quote(request.m_strOut)).find("Size is 1024, 1024"),
        std::string::npos);
    // At zoom 2 a tile is half of MERCATOR_HALF_WORLD wide, so tiles 1 and 2 meet at zero and
    // their centres lie a quarter to either side. Northing grows upwards: -quarter, quarter is
    // tile 2/1/1, and quarter, -quarter is tile 2/2/2.
    const double quarter = MERCATOR_HALF_WORLD / 4;
    EXPECT_EQ(vesktest::PixelAt(request.m_strOut, -quarter, quarter),
              (std::vector<int>{200, 0, 0, 255}));
    EXPECT_EQ(vesktest::PixelAt(request.m_strOut, quarter, quarter),
              (std::vector<int>{0, 200, 0, 255}));
    EXPECT_EQ(vesktest::PixelAt(request.m_strOut, -quarter, -quarter),
              (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(vesktest::PixelAt(request.m_strOut, quarter, -quarter),
              (std::vector<int>{0, 0, 0, 0}));
}

// Each attempt writes to the same old.tif, so the checks at the end hold for all of them together:
// the old bytes are unchanged and no extra file is left in the folder.
TEST(Mosaic, RefusedPicturesLeaveNothingAndKeepAnOldPicture) {
    vesktest::TempDir dir;
    std::filesystem::create_directories(dir.File("t/4/8"));
    // Covers 0 to 22.5 degrees east and 0 to about 21.9 north. With this good tile under the area
    // 0,0,1,1, a case there is refused for the fault it names and not for want of tiles.
    vesktest::WriteFile(dir.File("t/4/8/7.png"), vesktest::SolidPng(1, 2, 3));
    // Plain text and not a TIFF, so that the smallest change to it is seen. In the last case it is
    // the source as well as the output.
    vesktest::WriteFile(dir.File("old.tif"), "the picture of yesterday");
    vesktest::WriteFile(dir.File("empty.mbtiles"), "");

    struct Case {
        std::string m_strSource;
        std::string m_strMask;
        std::int32_t m_nZoom;
        std::string m_strArea;
        std::string m_strError;
    };
    // The messages are compared whole. In the third case 100 degrees east at zoom 4 is column 280
    // / 22.5, rounded down to 12. The range ends at row 7 although latitude 0 is the border
    // between rows 7 and 8, so an area that only touches a border does not take in the next row.
    const std::vector<Case> cases = {
        {dir.File("t"), "{z}/{tilex}/{y}.png", 4, "0,0,1,1",
         "The file mask of a picture's tiles may use {z}, {x}, {y} and {q} only, and needs {x} "
         "and {y} or {q}"},
        {dir.File("t"), "{z}/{x}/{y}.png", 4, "",
         "A folder of tiles needs an area for its picture"},
        {dir.File("t"), "{z}/{x}/{y}.png", 4, "100,0,101,1",
         "There is no readable tile of zoom 4 in 4/12/7 to 4/12/7"},
        {dir.File("t"), "{z}/{x}/{y}.png", 31, "0,0,1,1",
         "The zoom of a picture lies between 0 and 30"},
        {dir.File("none"), "{z}/{x}/{y}.png", 4, "0,0,1,1",
         "There is no folder " + dir.File("none")},
        {dir.File("empty.mbtiles"), "", 4, "",
         dir.File("empty.mbtiles") + " is not an MBTiles file (it has no tiles)"},
        {dir.File("old.tif"), "", 4, "",
         "The picture " + dir.File("old.tif") + " would replace its own tiles"},
    };
    for (const Case& c : cases) {
        MosaicRequest request;
        request.m_strSource = c.m_strSource;
        request.m_strFilemask = c.m_strMask;
        request.m_nZoom = c.m_nZoom;
        request.m_strArea = c.m_strArea;
        request.m_strOut = dir.File("old.tif");
        std::string error;
        EXPECT_FALSE(MakeMosaic(request, error));
        EXPECT_EQ(error, c.m_strError);
    }
    // A stop asked for by the caller mid-way.
    MosaicRequest request;
    request.m_strSource = dir.File("t");
    request.m_nZoom = 4;
    request.m_strArea = "-90,-60,90,60";
    request.m_strOut = dir.File("old.tif");
    MosaicOptions options;
    // Returning false asks for the stop; counts 0 to 7 go on and 8 ends it. The area spans rows 4
    // to 11 and at least columns 4 to 11 at zoom 4, 64 tiles or more, and holds the good tile, so
    // the stop is what ends the picture.
    options.m_progress = [](std::uint64_t done, std::uint64_t) { return done < 8; };
    std::string error;
    EXPECT_FALSE(MakeMosaic(request, error, nullptr, options));
    EXPECT_EQ(error, "The picture was stopped");

    EXPECT_EQ(vesktest::ReadFile(dir.File("old.tif")), "the picture of yesterday");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator promises no order, so the names are sorted before they are compared
    // with a sorted list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty.mbtiles", "old.tif", "t"}));
}

// The largest difference of one band value between the overviews of two pictures, read with
// GDAL; -1 when they differ in their number or size of overviews.
int OverviewDifference(const std::string& a, const std::string& b, int& levels) {
    GDALDatasetH first = GDALOpen(a.c_str(), GA_ReadOnly);
    GDALDatasetH second = GDALOpen(b.c_str(), GA_ReadOnly);
    // Holds both the result and the failure mark. Once it is -1 the band loop ends too, since a
    // break further down leaves only the loop over levels. A picture that cannot be opened also
    // gives -1, with levels left at 0.
    int worst = first && second ? 0 : -1;
    levels = 0;
    for (int band = 1; worst >= 0 && band <= 4; ++band) {
        GDALRasterBandH x = GDALGetRasterBand(first, band);
        GDALRasterBandH y = GDALGetRasterBand(second, band);
        levels = GDALGetOverviewCount(x);
        if (levels != GDALGetOverviewCount(y)) {
            worst = -1;
            break;
        }
        for (int level = 0; level < levels; ++level) {
            GDALRasterBandH ox = GDALGetOverview(x, level);
            GDALRasterBandH oy = GDALGetOverview(y, level);
            const int w = GDALGetRasterBandXSize(ox);
            const int h = GDALGetRasterBandYSize(ox);
            if (w != GDALGetRasterBandXSize(oy) || h != GDALGetRasterBandYSize(oy)) {
                worst = -1;
                break;
            }
            // The width is widened before the product, so that a large overview does not overflow
            // int.
            std::vector<unsigned char> p(static_cast<std::size_t>(w) * h);
            std::vector<unsigned char> q(p.size());
            if (GDALRasterIO(ox, GF_Read, 0, 0, w, h, p.data(), w, h, GDT_Byte, 0, 0) != CE_None ||
                GDALRasterIO(oy, GF_Read, 0, 0, w, h, q.data(), w, h, GDT_Byte, 0, 0) != CE_None) {
                worst = -1;
                break;
            }
            for (std::size_t i = 0; i < p.size(); ++i) {
                worst = std::max(worst, std::abs(int{p[i]} - int{q[i]}));
            }
        }
    }
    // Either handle may be null when its file could not be opened, and each early exit above is a
    // break rather than a return, so both pictures are closed on the way out.
    if (first) {
        GDALClose(first);
    }
    if (second) {
        GDALClose(second);
    }
    return worst;
}

// Makes one picture, has GDAL build overviews for the same base pixels, and compares the two sets
// level by level.
TEST(Mosaic, OverviewsAreTheAveragesGdalComputes) {
    vesktest::TempDir dir;
    // 64 x 64 tiles of 16 pixels, so that the deeper overviews mix tiles.
    for (std::int64_t x = 0; x < 64; ++x) {
        // Only the corner of the zoom 8 grid, columns and rows 0 to 63, which makes 64 * 16 = 1024
        // pixels each way. An overview pixel covers one whole tile at factor 16, 2 x 2 tiles at 32
        // and 4 x 4 at 64, so only the last two mix neighbours.
        std::filesystem::create_directories(dir.File("t/8/" + std::to_string(x)));
        for (std::int64_t y = 0; y < 64; ++y) {
            // Leaves out about one tile in eleven, spread over the grid: 0,0 is missing, and so is
            // 1,5, as 7 + 15 = 22. Groups of tiles with a gap in them are where an average that
            // counted transparent pixels as black would differ.
            if ((x * 7 + y * 3) % 11 == 0) {
                continue;  // missing: the averages weigh what is there
            }
            vesktest::WriteFile(
                dir.File("t/8/" + std::to_string(x) + "/" + std::to_string(y) + ".png"),
                vesktest::SolidPng(static_cast<int>(x * 4), static_cast<int>(y * 4),
                                   static_cast<int>((x * y) % 256), 16));
        }
    }
    std::string error;
    // Uses the form of MakeMosaic that takes an opened source and a tile range, so there is no
    // area in degrees to convert. The source must outlive the call that reads from it.
    std::unique_ptr<CMosaicSource> tree =
        OpenFolderSource(dir.File("t"), "{z}/{x}/{y}.png", SCHEME_XYZ, error);
    ASSERT_TRUE(tree) << error;
    ASSERT_TRUE(MakeMosaic(*tree, {8, 0, 0, 63, 63}, dir.File("ours.tif"), error)) << error;
    // GDAL's own: the same pixels without overviews, then gdaladdo's averages.
    int status = -1;
    // The && makes the status cover both commands. The factors have to list the same levels that
    // the picture has, or the number of overviews would not match.
    std::string out = vesktest::Run(
        "gdal_translate -q -co TILED=YES " + vesktest::Quote(dir.File("ours.tif")) + " " +
            vesktest::Quote(dir.File("gdal.tif")) + " && gdaladdo -q -r average " +
            vesktest::Quote(dir.File("gdal.tif")) + " 2 4 8 16 32 64",
        &status);
    ASSERT_EQ(status, 0) << out;
    int levels = 0;
    EXPECT_LE(OverviewDifference(dir.File("ours.tif"), dir.File("gdal.tif"), levels), 1);
    // 1024 pixels halved to 512, 256, 128, 64, 32 and 16, the last being the size of one tile.
    EXPECT_EQ(levels, 6);
}

// Runs the program itself, where the other tests call the library: once as it should be used, then
// with arguments it must refuse before it creates the output file.
TEST(Mosaic, ProgramMakesThePictureOfAnMbtilesFile) {
    vesktest::TempDir dir;
    // Only the source path is taken from this request. The program gets its own output names, so
    // that one run's file cannot be mistaken for another's.
    const MosaicRequest request = MakeSource(dir, SOURCE_MBTILES);
    int status = -1;
    const std::string program = VESK_MOSAIC_PROGRAM;
    std::string out =
        vesktest::Run(vesktest::Quote(program) + " --from " + vesktest::Quote(request.m_strSource) +
                          " --zoom 5 " + vesktest::Quote(dir.File("cli.tif")),
                      &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, dir.File("cli.tif") + ": 5 tiles of 256 pixels, 1 missing (transparent)\n");
    EXPECT_NE(
        vesktest::Run("gdalinfo " + vesktest::Quote(dir.File("cli.tif"))).find("Size is 768, 512"),
        std::string::npos);
    out =
        vesktest::Run(vesktest::Quote(program) + " --from " + vesktest::Quote(request.m_strSource) +
                          " " + vesktest::Quote(dir.File("nozoom.tif")),
                      &status);
    // The status is that of wait, so it is unpacked first. 2 is the program's exit code for wrong
    // arguments, here for leaving out --zoom.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << out;
    EXPECT_FALSE(vesktest::Exists(dir.File("nozoom.tif")));
    // Only the names of schemes with a grid, exactly as typed.
    for (const char* scheme : {"none", "XYZ", "google"}) {
        out = vesktest::Run(vesktest::Quote(program) + " --from " +
                                vesktest::Quote(request.m_strSource) + " --zoom 5 --scheme " +
                                scheme + " " + vesktest::Quote(dir.File("scheme.tif")),
                            &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << scheme << ": " << out;
        EXPECT_NE(out.find("--scheme is xyz or tms"), std::string::npos) << out;
        EXPECT_FALSE(vesktest::Exists(dir.File("scheme.tif")));
    }
}

TEST(Mosaic, ArgumentsNameAFoldersSchemeWhereItIsNotTheDefault) {
    JobSettings settings;
    settings.Area = "0,0,1,1";
    // The picture is of the job's Zoom2, which is where the 3 in the expected lists comes from.
    settings.Zoom2 = 3;
    settings.Filemask = "{z}/{x}/{y}.png";
    // The whole list is compared, so the order counts too, with the output path last. The mask is
    // passed for a folder only, and --scheme only for a folder with TMS rows. Neither source
    // exists on disk here, so they can be told apart only by name.
    const struct {
        std::int32_t m_nScheme;
        const char* m_szFrom;
        std::vector<std::string> m_expected;
    } CASES[] = {
        {SCHEME_XYZ,
         "tiles",
         {"--from", "tiles", "--zoom", "3", "--area", "0,0,1,1", "--mask", "{z}/{x}/{y}.png",
          "p.tif"}},
        {SCHEME_TMS,
         "tiles",
         {"--from", "tiles", "--zoom", "3", "--area", "0,0,1,1", "--mask", "{z}/{x}/{y}.png",
          "--scheme", "tms", "p.tif"}},
        // An MBTiles file knows its own rows.
        {SCHEME_TMS,
         "a.mbtiles",
         {"--from", "a.mbtiles", "--zoom", "3", "--area", "0,0,1,1", "p.tif"}},
    };
    for (const auto& c : CASES) {
        settings.Scheme = c.m_nScheme;
        EXPECT_EQ(MosaicArguments(settings, c.m_szFrom, "p.tif"), c.m_expected) << c.m_szFrom;
    }
}

// A job that names its tiles by quadkey ({q}.png, all zooms in one folder) and asks for a
// picture after it: the picture reads the tiles by the job's own mask.
TEST(Mosaic, PictureAfterAQuadkeyJob) {
    vesktest::TempDir dir;
    CMapServer server;
    ASSERT_TRUE(server.Start());
    ::setenv("VESK_MOSAIC", VESK_MOSAIC_PROGRAM, 1);
    const std::string tif = dir.File("q.tif");
    const vesktest::CliResult r = vesktest::RunCli(
        {"--scheme", "xyz", "--area", "-10,35,30,60", "--zoom", "3-4", "--set",
         "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&solid=1", "--set",
         "Method=0", "--set", "Path=" + dir.File("tiles") + "/", "--set", "Filemask={q}.png",
         "--set", "Maxsockets=2", "--mosaic", tif});
    ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr << r.m_strOut;
    EXPECT_NE(r.m_strOut.find("Picture of zoom 4 in " + tif), std::string::npos) << r.m_strOut;

    // Each zoom-4 tile of the folder, its place read from its quadkey, shows its colour at
    // its centre in the picture.
    int placed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("tiles"))) {
        const std::string key = entry.path().stem().string();
        // A quadkey has one digit for each zoom, so its length is the zoom. Three digits are the
        // zoom 3 tiles in the same folder, which are not in the picture.
        if (key.size() != 4) {
            continue;
        }
        std::int64_t column = 0;
        std::int64_t row = 0;
        for (const char digit : key) {
            // Each digit adds one bit to both numbers, the highest first: its low bit to the
            // column and its high bit to the row. The key 0311 takes the column through 0, 1, 3, 7
            // and the row through 0, 1, 2, 4, which is tile 7,4.
            column = 2 * column + ((digit - '0') & 1);
            row = 2 * row + ((digit - '0') >> 1);
        }
        const auto a = CornerDegrees(4, column, row);
        const auto b = CornerDegrees(4, column + 1, row + 1);
        const auto p = vesktest::ToMercator((a[0] + b[0]) / 2, (a[1] + b[1]) / 2);
        const std::uint32_t colour =
            CMapServer::TileColour(static_cast<long>(column), static_cast<long>(row));
        EXPECT_EQ(vesktest::PixelAt(tif, p[0], p[1]),
                  (std::vector<int>{static_cast<int>((colour >> 16) & 255),
                                    static_cast<int>((colour >> 8) & 255),
                                    static_cast<int>(colour & 255), 255}))
            << key;
        ++placed;
    }
    // -10..30 and 35..60 at zoom 4: columns 7 to 9, rows 4 to 6.
    EXPECT_EQ(placed, 9);
    EXPECT_NE(vesktest::Run("gdalinfo " + vesktest::Quote(tif)).find("Size is 768, 768"),
              std::string::npos);
}

// The Fiji job, across the antimeridian: one picture, wrapped, from 175 degrees east on past
// 180 (x beyond the grid's edge in EPSG:3857) to 178 west; every tile of its deepest zoom, from
// the folder and from the MBTiles file, shows its colour where GDAL places it, and the file's
// centre lies in Fiji.
TEST(Mosaic, AnAreaAcrossTheAntimeridianGivesOneWrappedPicture) {
    using vesktest::operator+;
    vesktest::TempDir dir;
    CMapServer server;
    ASSERT_TRUE(server.Start());
    ::setenv("VESK_MOSAIC", VESK_MOSAIC_PROGRAM, 1);
    // West is greater than east, which is what marks the area as crossing the antimeridian. Both
    // passes share these arguments and differ only in where the tiles go.
    const std::vector<std::string> job = {
        "--scheme", "xyz",
        "--area",   "175,-21,-178,-15",
        "--zoom",   "3-6",
        "--set",    "Url=" + server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&solid=1",
        "--set",    "Maxsockets=2"};
    for (const bool file : {false, true}) {
        SCOPED_TRACE(file ? "MBTiles" : "folder");
        const std::string tif = dir.File(file ? "file.tif" : "folder.tif");
        const std::string mbtiles = dir.File("fiji.mbtiles");
        const vesktest::CliResult r = vesktest::RunCli(
            job + (file ? std::vector<std::string>{"--output", mbtiles, "--mosaic", tif}
                        : std::vector<std::string>{"--set", "Path=" + dir.File("tiles") + "/",
                                                   "--mosaic", tif}));
        ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr << r.m_strOut;
        EXPECT_NE(r.m_strOut.find("tiles of an area across the antimeridian"), std::string::npos)
            << r.m_strOut;
        // Zoom 6: columns 63 and 0 (63 + 1 in the picture), rows 34 and 35.
        const std::string info = vesktest::Run("gdalinfo " + vesktest::Quote(tif));
        EXPECT_NE(info.find("Size is 512, 512"), std::string::npos) << info;
        // Column 64 does not exist in a grid of 64; it stands for column 0 one world further east,
        // to the right of 63 in the picture.
        for (const std::int64_t column : {63, 64}) {
            for (const std::int64_t row : {34, 35}) {
                const auto a = CornerDegrees(6, column, row);
                const auto b = CornerDegrees(6, column + 1, row + 1);
                // Column 64 runs from 180 to 185.625 degrees, with its middle at 182.8125. Taking
                // off 360 gives PROJ the ordinary longitude -177.1875, and the full width of the
                // world is added back to x below, which puts the point past the grid's edge where
                // the picture has it.
                const auto p = vesktest::ToMercator((a[0] + b[0]) / 2 - (column == 64 ? 360 : 0),
                                                    (a[1] + b[1]) / 2);
                const double x = p[0] + (column == 64 ? 2 * MERCATOR_HALF_WORLD : 0);
                const std::uint32_t colour =
                    CMapServer::TileColour(static_cast<long>(column % 64), static_cast<long>(row));
                EXPECT_EQ(vesktest::PixelAt(tif, x, p[1]),
                          (std::vector<int>{static_cast<int>((colour >> 16) & 255),
                                            static_cast<int>((colour >> 8) & 255),
                                            static_cast<int>(colour & 255), 255}))
                    << column << "," << row;
            }
        }
        if (file) {
            const auto meta = vesktest::SqlPairs(mbtiles, "SELECT name, value FROM metadata");
            // The value begins with the longitude, and stod stops at the comma after it. A plain
            // mean of 175 and -178 would be -1.5, on the other side of the world; the check
            // accepts either side of 180 instead.
            const double lon = std::stod(meta.at("center"));
            EXPECT_TRUE(lon >= 175 || lon <= -178) << meta.at("center");
        }
    }
}

}  // namespace
