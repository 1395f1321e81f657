// The tile-scheme table: stored ids that never move, names and ids that find their row, and
// the row rule checked against tiles whose rows are known and against the grid's geometry.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include "geo/TileMath.h"
#include "geo/TileScheme.h"

namespace {

TEST(TileSchemeTableTest, StoredIdsAndNamesAreFixed) {
    // Settings and .vsk files hold these numbers; --scheme and vesk-mosaic take these names.
    const struct {
        std::int32_t m_nId;
        const char* m_szName;
        const char* m_szLabel;
        bool m_bGrid;
    } KNOWN[] = {{0, "none", "None", false}, {1, "xyz", "XYZ", true}, {2, "tms", "TMS", true}};
    for (const auto& k : KNOWN) {
        const TileScheme* scheme = FindScheme(k.m_nId);
        ASSERT_NE(scheme, nullptr) << k.m_nId;
        EXPECT_STREQ(scheme->m_szName, k.m_szName);
        EXPECT_STREQ(scheme->m_szLabel, k.m_szLabel);
        EXPECT_EQ(scheme->m_bGrid, k.m_bGrid) << k.m_szName;
        EXPECT_EQ(IsGridScheme(k.m_nId), k.m_bGrid) << k.m_szName;
    }
    EXPECT_EQ(SCHEME_NONE, 0);
    EXPECT_EQ(SCHEME_XYZ, 1);
    EXPECT_EQ(SCHEME_TMS, 2);
}

TEST(TileSchemeTableTest, EveryRowRoundTripsByIdAndByName) {
    std::set<std::int32_t> ids;
    std::set<std::string> names;
    for (const TileScheme& scheme : TileSchemes()) {
        EXPECT_TRUE(ids.insert(scheme.m_nId).second) << "id " << scheme.m_nId << " twice";
        EXPECT_TRUE(names.insert(scheme.m_szName).second) << scheme.m_szName << " twice";
        EXPECT_NE(std::string(scheme.m_szLabel), "") << scheme.m_szName;
        EXPECT_EQ(FindScheme(scheme.m_nId), &scheme) << scheme.m_szName;
        EXPECT_EQ(FindSchemeByName(scheme.m_szName), &scheme) << scheme.m_szName;
        EXPECT_GE(scheme.m_nId, MinSchemeId());
        EXPECT_LE(scheme.m_nId, MaxSchemeId());
        // A scheme without a grid has no rows to count from a side.
        EXPECT_TRUE(scheme.m_bGrid || !scheme.m_bRowsFromSouth) << scheme.m_szName;
    }
    // The range holds no number that is not a scheme: a typed value inside it is one.
    for (std::int32_t id = MinSchemeId(); id <= MaxSchemeId(); ++id) {
        EXPECT_NE(FindScheme(id), nullptr) << id;
    }
    for (const std::int32_t id : {MinSchemeId() - 1, MaxSchemeId() + 1, -1}) {
        EXPECT_EQ(FindScheme(id), nullptr) << id;
        EXPECT_FALSE(IsGridScheme(id)) << id;
    }
    // Names are exact: as the command line has always taken them.
    for (const char* name : {"XYZ", "Tms", "", " xyz", "xyz ", "google"}) {
        EXPECT_EQ(FindSchemeByName(name), nullptr) << '"' << name << '"';
    }
}

TEST(TileSchemeRowTest, CornerTilesAtZoomsOneToThree) {
    // The four corner tiles of each zoom, by hand: XYZ rows count from the north, TMS rows from
    // the south, so the north-west tile is XYZ row 0 and TMS row 2^z - 1.
    const struct {
        std::int32_t m_nZoom;
        std::int64_t m_nXyzRow;
        std::int64_t m_nTmsRow;
    } CORNERS[] = {
        {1, 0, 1}, {1, 1, 0},             // north, south
        {2, 0, 3}, {2, 3, 0}, {2, 1, 2},  // and one row inside
        {3, 0, 7}, {3, 7, 0}, {3, 2, 5}, {3, 5, 2},
    };
    for (const auto& c : CORNERS) {
        EXPECT_EQ(SchemeRow(SCHEME_TMS, c.m_nZoom, c.m_nXyzRow), c.m_nTmsRow) << c.m_nZoom;
        EXPECT_EQ(XyzRow(SCHEME_TMS, c.m_nZoom, c.m_nTmsRow), c.m_nXyzRow) << c.m_nZoom;
        for (const std::int32_t plain : {std::int32_t{SCHEME_XYZ}, std::int32_t{SCHEME_NONE}, 7}) {
            EXPECT_EQ(SchemeRow(plain, c.m_nZoom, c.m_nXyzRow), c.m_nXyzRow) << plain;
            EXPECT_EQ(XyzRow(plain, c.m_nZoom, c.m_nXyzRow), c.m_nXyzRow) << plain;
        }
    }
    // Where there is no grid (zoom outside 0 to 30) a row stays as it is.
    for (const std::int32_t zoom : {-1, 31, 64}) {
        EXPECT_EQ(SchemeRow(SCHEME_TMS, zoom, 5), 5) << zoom;
        EXPECT_EQ(XyzRow(SCHEME_TMS, zoom, 5), 5) << zoom;
    }
    EXPECT_EQ(SchemeRow(SCHEME_TMS, 30, 0), (std::int64_t{1} << 30) - 1);
}

TEST(TileSchemeRowTest, EveryGridSchemeCountsRowsFromItsOwnEdge) {
    // From the grid's geometry rather than from the flip: row r of a scheme that counts from
    // the south has its southern edge r tile heights above the grid's southern edge; row r of
    // one that counts from the north has its northern edge r heights below the northern edge.
    for (const TileScheme& scheme : TileSchemes()) {
        if (!scheme.m_bGrid) {
            continue;
        }
        for (std::int32_t zoom = 0; zoom <= 8; ++zoom) {
            const double height = 2 * MERCATOR_HALF_WORLD / std::ldexp(1.0, zoom);
            for (std::int64_t row = 0; row < (std::int64_t{1} << zoom); ++row) {
                const std::int64_t xyz = XyzRow(scheme.m_nId, zoom, row);
                ASSERT_EQ(SchemeRow(scheme.m_nId, zoom, xyz), row) << scheme.m_szName;
                const MercatorBounds b = TileBounds(zoom, 0, xyz);
                if (scheme.m_bRowsFromSouth) {
                    EXPECT_NEAR(b.m_dMinY, -MERCATOR_HALF_WORLD + height * row, 1e-6)
                        << scheme.m_szName << " " << zoom << "/" << row;
                } else {
                    EXPECT_NEAR(b.m_dMaxY, MERCATOR_HALF_WORLD - height * row, 1e-6)
                        << scheme.m_szName << " " << zoom << "/" << row;
                }
            }
        }
    }
}

TEST(TileSchemeTextTest, ListsNameTheChoicesAsTheMessagesAlwaysHave) {
    EXPECT_EQ(SchemeNamesText(), "xyz, tms or none");
    EXPECT_EQ(GridSchemeNamesText(), "xyz or tms");
    EXPECT_EQ(GridSchemeLabelsText(), "XYZ or TMS");
    EXPECT_EQ(SchemeIdsText(), "0 (none), 1 (XYZ) or 2 (TMS)");
    EXPECT_EQ(SchemeIdsLegend(), "0 none, 1 XYZ, 2 TMS");
}

}  // namespace
