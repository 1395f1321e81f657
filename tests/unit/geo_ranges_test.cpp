// The tiles an area touches, checked against hand-derived grids, against PROJ's cs2cs (an
// independent implementation of EPSG:4326 -> EPSG:3857) and against published tile numbers.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "geo/AreaPlan.h"
#include "geo/GeoArea.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "tests/support/TestSupport.h"

namespace {

GeoArea Area(const std::string& text) {
    GeoArea area;
    EXPECT_EQ(ParseArea(text, area), "") << text;
    return area;
}

// "x1-x2 y1-y2", two ranges joined by " | ".
std::string Describe(const ZoomRanges& zoom) {
    std::string out;
    for (std::int32_t i = 0; i < zoom.m_nRanges; ++i) {
        const TileRange& r = zoom.m_ranges[i];
        out += (i > 0 ? " | " : "") + std::to_string(r.m_nX1) + "-" + std::to_string(r.m_nX2) +
               " " + std::to_string(r.m_nY1) + "-" + std::to_string(r.m_nY2);
    }
    return out;
}

struct RangeCase {
    const char* m_szArea;
    std::int32_t m_nZoom;
    const char* m_szXyz;  // Describe() of the XYZ ranges
    const char* m_szTms;  // and of the TMS ranges
};

class AreaRangesTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(AreaRangesTest, XyzAndTms) {
    const RangeCase& c = GetParam();
    const GeoArea area = Area(c.m_szArea);
    EXPECT_EQ(Describe(AreaRanges(SCHEME_XYZ, area, c.m_nZoom)), c.m_szXyz);
    EXPECT_EQ(Describe(AreaRanges(SCHEME_TMS, area, c.m_nZoom)), c.m_szTms);
}

// Grid lines in degrees, exact: longitude x * 360 / 2^z - 180; the equator at every zoom above 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, AreaRangesTest,
    ::testing::Values(
        RangeCase{"-5.2,41.3,9.6,51.1", 0, "0-0 0-0", "0-0 0-0"},
        RangeCase{"-180,-90,180,90", 3, "0-7 0-7", "0-7 0-7"},  // the poles clamped
        RangeCase{"-10,80,10,90", 1, "0-1 0-0", "0-1 1-1"},
        RangeCase{"-10,-90,10,-80", 2, "1-2 3-3", "1-2 0-0"},
        // Edges on grid lines: the tiles beyond them are not touched.
        RangeCase{"0,0,45,10", 3, "4-4 3-3", "4-4 4-4"},
        RangeCase{"-0.000001,0,45,10", 3, "3-4 3-3", "3-4 4-4"},
        RangeCase{"0,-0.000001,45.000001,10", 3, "4-5 3-4", "4-5 3-4"},
        RangeCase{"-180,0,180,0.5", 1, "0-1 0-0", "0-1 1-1"},
        // Inside one tile, a point, a point on grid lines (the tile east and south of them).
        RangeCase{"2.29,48.85,2.30,48.86", 10, "518-518 352-352", "518-518 671-671"},
        RangeCase{"2.2945,48.858222,2.2945,48.858222", 18, "132742-132742 90183-90183",
                  "132742-132742 171960-171960"},
        RangeCase{"0,0,0,0", 3, "4-4 4-4", "4-4 3-3"},
        // Across the antimeridian: two ranges, one where they meet, none past 180.
        RangeCase{"170,-10,-170,10", 3, "0-0 3-4 | 7-7 3-4", "0-0 3-4 | 7-7 3-4"},
        RangeCase{"170,-10,-170,10", 1, "0-1 0-1", "0-1 0-1"},
        RangeCase{"90,0,-90,10", 2, "0-0 1-1 | 3-3 1-1", "0-0 2-2 | 3-3 2-2"},
        RangeCase{"90,0,-180,10", 2, "3-3 1-1", "3-3 2-2"},
        RangeCase{"180,0,-90,10", 2, "0-0 1-1", "0-0 2-2"},
        RangeCase{"-180,-85.06,180,85.06", 30, "0-1073741823 0-1073741823",
                  "0-1073741823 0-1073741823"}));

// Runs cs2cs on the points (two numbers each, in the order the source system wants) and
// returns the first two numbers of each answer line.
std::vector<std::pair<double, double>> Cs2cs(const char* from, const char* to,
                                             const std::vector<std::pair<double, double>>& points) {
    vesktest::TempDir dir;
    std::ostringstream input;
    input.precision(17);
    for (const auto& [a, b] : points) {
        input << a << " " << b << "\n";
    }
    vesktest::WriteFile(dir.File("in.txt"), input.str());
    const std::string command =
        std::string("cs2cs -f %.15f ") + from + " " + to + " < " + dir.File("in.txt") + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    if (pipe != nullptr) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            output.append(buffer, n);
        }
        pclose(pipe);
    }
    std::vector<std::pair<double, double>> result;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        double a = 0;
        double b = 0;
        if (fields >> a >> b) {
            result.emplace_back(a, b);
        }
    }
    EXPECT_EQ(result.size(), points.size())
        << "cs2cs (proj-bin, installed by tools/install-deps.sh) answered: " << output;
    result.resize(points.size());
    return result;
}

constexpr double GRID = 2.0 * MERCATOR_HALF_WORLD;

// The tile of a point in metres: the grid's own definition, independent of degrees.
std::int64_t MetreColumn(double x, std::int32_t zoom) {
    return static_cast<std::int64_t>(
        std::floor((x + MERCATOR_HALF_WORLD) / (GRID / std::ldexp(1.0, zoom))));
}
std::int64_t MetreRow(double y, std::int32_t zoom) {
    return static_cast<std::int64_t>(
        std::floor((MERCATOR_HALF_WORLD - y) / (GRID / std::ldexp(1.0, zoom))));
}

TEST(AreaRangesAgainstProjTest, CornersInMetresFallInTheFirstAndLastTiles) {
    const char* areas[] = {
        "2.2,48.8,2.45,48.92",                        // Paris
        "-5.2,41.3,9.6,51.1",                         // France
        "-74.044502,40.689247,-74.044502,40.689247",  // a point: the Statue of Liberty
        "151.1,-33.95,151.3,-33.8",                   // Sydney
        "-43.3,-23.05,-43.1,-22.9",                   // Rio de Janeiro
        "-123.3,49.1,-122.9,49.35",                   // Vancouver
        "174.6,-41.4,174.9,-41.2",                    // Wellington
        "177.2,-18.3,-179.7,-16.1",                   // Fiji, across the antimeridian
    };
    const std::int32_t zooms[] = {0, 1, 5, 10, 14, 18, 22};
    std::vector<std::pair<double, double>> corners;  // lat lon, as EPSG:4326 orders its axes
    for (const char* text : areas) {
        const GeoArea a = Area(text);
        corners.emplace_back(a.m_dSouth, a.m_dWest);
        corners.emplace_back(a.m_dNorth, a.m_dEast);
    }
    const auto metres = Cs2cs("EPSG:4326", "EPSG:3857", corners);
    for (std::size_t i = 0; i < std::size(areas); ++i) {
        const GeoArea area = Area(areas[i]);
        const auto [westX, southY] = metres[2 * i];
        const auto [eastX, northY] = metres[2 * i + 1];
        for (std::int32_t zoom : zooms) {
            SCOPED_TRACE(std::string(areas[i]) + " at zoom " + std::to_string(zoom));
            const std::int64_t last = (std::int64_t{1} << zoom) - 1;
            const std::int64_t west = MetreColumn(westX, zoom);
            const std::int64_t east = MetreColumn(eastX, zoom);
            const std::int64_t north = MetreRow(northY, zoom);
            const std::int64_t south = MetreRow(southY, zoom);
            std::string expected;
            if (!area.CrossesAntimeridian()) {
                expected = std::to_string(west) + "-" + std::to_string(east);
            } else if (east + 1 >= west) {
                expected = "0-" + std::to_string(last);
            } else {
                expected = std::string("0-") + std::to_string(east) + " " + std::to_string(north) + "-" +
                           std::to_string(south) + " | " + std::to_string(west) + "-" +
                           std::to_string(last);
            }
            expected += ' ';
            expected += std::to_string(north) + "-" + std::to_string(south);
            EXPECT_EQ(Describe(AreaRanges(SCHEME_XYZ, area, zoom)), expected);
        }
    }
}

TEST(AreaRangesAgainstProjTest, ATilesCornersInDegreesSelectExactlyThatTile) {
    struct Tile {
        std::int32_t m_nZoom;
        std::int64_t m_nColumn, m_nRow;
    };
    const Tile tiles[] = {{0, 0, 0},
                          {1, 1, 0},
                          {2, 1, 1},
                          {7, 63, 42},
                          {10, 518, 352},
                          {14, 15073, 9831},
                          {18, 77154, 98583},
                          {21, 1062000, 700000},
                          {24, 8388607, 8388608}};
    std::vector<std::pair<double, double>> corners;  // x y in metres
    for (const Tile& t : tiles) {
        const MercatorBounds b = TileBounds(t.m_nZoom, t.m_nColumn, t.m_nRow);
        corners.emplace_back(b.m_dMinX, b.m_dMinY);
        corners.emplace_back(b.m_dMaxX, b.m_dMaxY);
    }
    const auto degrees = Cs2cs("EPSG:3857", "EPSG:4326", corners);  // lat lon
    for (std::size_t i = 0; i < std::size(tiles); ++i) {
        const Tile& t = tiles[i];
        SCOPED_TRACE("tile " + std::to_string(t.m_nZoom) + "/" + std::to_string(t.m_nColumn) + "/" +
                     std::to_string(t.m_nRow));
        const auto [south, west] = degrees[2 * i];
        const auto [north, east] = degrees[2 * i + 1];
        // The tile's edge longitudes are exact multiples of 360 / 2^zoom.
        const double width = 360.0 / std::ldexp(1.0, t.m_nZoom);
        EXPECT_NEAR(west, t.m_nColumn * width - 180.0, 1e-9);
        EXPECT_NEAR(east, (t.m_nColumn + 1) * width - 180.0, 1e-9);

        GeoArea exact{west, south, east, north};
        const std::string one = std::to_string(t.m_nColumn) + "-" + std::to_string(t.m_nColumn) +
                                " " + std::to_string(t.m_nRow) + "-" + std::to_string(t.m_nRow);
        EXPECT_EQ(Describe(AreaRanges(SCHEME_XYZ, exact, t.m_nZoom)), one);
        const std::int64_t tms = FlipRow(t.m_nZoom, t.m_nRow);
        EXPECT_EQ(Describe(AreaRanges(SCHEME_TMS, exact, t.m_nZoom)),
                  std::to_string(t.m_nColumn) + "-" + std::to_string(t.m_nColumn) + " " +
                      std::to_string(tms) + "-" + std::to_string(tms));

        // A millionth of a tile larger on every side (more than an edge's tolerance, in
        // latitude too, where tiles are shorter in degrees): the eight neighbours too, where
        // the grid has them.
        const double d = width * 1e-6;
        GeoArea larger{std::max(west - d, -180.0), south - d, std::min(east + d, 180.0), north + d};
        const std::int64_t last = (std::int64_t{1} << t.m_nZoom) - 1;
        const std::string around = std::to_string(std::max<std::int64_t>(t.m_nColumn - 1, 0)) +
                                   "-" + std::to_string(std::min(t.m_nColumn + 1, last)) + " " +
                                   std::to_string(std::max<std::int64_t>(t.m_nRow - 1, 0)) + "-" +
                                   std::to_string(std::min(t.m_nRow + 1, last));
        EXPECT_EQ(Describe(AreaRanges(SCHEME_XYZ, larger, t.m_nZoom)), around);
    }
}

// London's tile is the OpenStreetMap wiki's example; the landmarks' tiles were derived from
// their EPSG:3857 coordinates as given by gdaltransform, by the metre formula above.
TEST(PublishedTilesTest, LandmarksLieInTheirTiles) {
    struct Landmark {
        const char* m_szPoint;  // lon,lat
        std::int32_t m_nZoom;
        std::int64_t m_nColumn, m_nRow;
    };
    const Landmark landmarks[] = {
        {"-0.1278,51.5074", 7, 63, 42},
        {"-0.1278,51.5074", 18, 130978, 87169},
        {"2.2945,48.858222", 10, 518, 352},
        {"2.2945,48.858222", 14, 8296, 5636},
        {"-74.044502,40.689247", 14, 4822, 6161},
        {"-74.044502,40.689247", 18, 77154, 98583},
        {"151.215297,-33.856784", 10, 942, 614},
        {"151.215297,-33.856784", 18, 241183, 157300},
        {"-43.210487,-22.951916", 14, 6225, 9265},
        {"-43.210487,-22.951916", 18, 99607, 148250},
        {"139.745433,35.658581", 10, 909, 403},
        {"139.745433,35.658581", 18, 232831, 103246},
    };
    for (const Landmark& l : landmarks) {
        const GeoArea point = Area(std::string(l.m_szPoint) + "," + l.m_szPoint);
        const std::string tile = std::to_string(l.m_nColumn) + "-" + std::to_string(l.m_nColumn) +
                                 " " + std::to_string(l.m_nRow) + "-" + std::to_string(l.m_nRow);
        EXPECT_EQ(Describe(AreaRanges(SCHEME_XYZ, point, l.m_nZoom)), tile)
            << l.m_szPoint << " at zoom " << l.m_nZoom;
    }
}

TEST(QuadkeyTest, DigitsPerZoom) {
    struct Case {
        std::int32_t m_nZoom;
        std::int64_t m_nColumn, m_nRow;
        const char* m_szKey;
    };
    const Case cases[] = {
        {0, 0, 0, ""},
        {1, 1, 0, "1"},
        {1, 0, 1, "2"},
        {3, 3, 5, "213"},
        {2, 3, 3, "33"},
        {7, 63, 42, "0313131"},
        {30, (1 << 30) - 1, 0, "111111111111111111111111111111"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Quadkey(c.m_nZoom, c.m_nColumn, c.m_nRow), c.m_szKey);
    }
}

double ReadBack(const std::string& text) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::vector<std::string> Split(const std::string& bbox) {
    std::vector<std::string> parts;
    std::istringstream in(bbox);
    std::string part;
    while (std::getline(in, part, ',')) {
        parts.push_back(part);
    }
    return parts;
}

TEST(BboxTest, NeighboursShareTheirEdgesAsText) {
    EXPECT_EQ(FormatBbox(TileBounds(0, 0, 0)),
              "-20037508.342789244,-20037508.342789244,20037508.342789244,20037508.342789244");
    struct Tile {
        std::int32_t m_nZoom;
        std::int64_t m_nColumn, m_nRow;
    };
    const Tile tiles[] = {{1, 0, 0},
                          {3, 3, 5},
                          {10, 518, 352},
                          {18, 132742, 90183},
                          {24, 8388606, 8388606},
                          {30, 536870911, 123456789}};
    for (const Tile& t : tiles) {
        SCOPED_TRACE(std::to_string(t.m_nZoom) + "/" + std::to_string(t.m_nColumn));
        const auto self = Split(FormatBbox(TileBounds(t.m_nZoom, t.m_nColumn, t.m_nRow)));
        const auto east = Split(FormatBbox(TileBounds(t.m_nZoom, t.m_nColumn + 1, t.m_nRow)));
        const auto south = Split(FormatBbox(TileBounds(t.m_nZoom, t.m_nColumn, t.m_nRow + 1)));
        ASSERT_EQ(self.size(), 4u);
        EXPECT_EQ(self[2], east[0]);   // maxx of the tile is minx of its eastern neighbour
        EXPECT_EQ(self[1], south[3]);  // miny of the tile is maxy of its southern neighbour
        // Each number reads back as the bound it came from, and the tile has its size.
        const MercatorBounds b = TileBounds(t.m_nZoom, t.m_nColumn, t.m_nRow);
        EXPECT_EQ(ReadBack(self[0]), b.m_dMinX);
        EXPECT_EQ(ReadBack(self[3]), b.m_dMaxY);
        EXPECT_NEAR(b.m_dMaxX - b.m_dMinX, GRID / std::ldexp(1.0, t.m_nZoom), 1e-6);
    }
}

TEST(SchemeRowTest, TmsFlipsXyzKeeps) {
    const std::int64_t cases[][3] = {{0, 0, 0}, {1, 0, 1}, {3, 5, 2}, {30, 0, (1 << 30) - 1}};
    for (const auto& c : cases) {
        const auto zoom = static_cast<std::int32_t>(c[0]);
        EXPECT_EQ(XyzRow(SCHEME_TMS, zoom, c[1]), c[2]);
        EXPECT_EQ(XyzRow(SCHEME_TMS, zoom, c[2]), c[1]);
        EXPECT_EQ(XyzRow(SCHEME_XYZ, zoom, c[1]), c[1]);
    }
}

}  // namespace
