// One tile by its place, as the Area dialog's map asks the job's source for it and looks it up
// in the job's target: the scheme's rows, a single tile where the job asks for metatiles, the
// form fields expanded, and no request where the job has no grid or fetches pages.

#include <gtest/gtest.h>

#include "engine/PlaceRequest.h"
#include "geo/TileScheme.h"

namespace {

JobSettings WmsJob() {
    JobSettings s;
    s.Scheme = SCHEME_TMS;
    s.Url = "http://127.0.0.1:8080/wms?BBOX={bbox}&WIDTH={width}&z={z}&x={x}&y={y}";
    s.Filemask = "{z}/{x}/{y}.png";
    s.Metatile = 4;
    s.Metabuffer = 16;
    s.Variables = {{"tile", "{x}_{y}"}};
    return s;
}

TEST(PlaceRequestTest, ATileIsAskedForAloneInTheSchemesNumbers) {
    CRequestTemplate request;
    // XYZ row 0 of zoom 1 is TMS row 1; its bounds are the north-east quarter of the world.
    ASSERT_TRUE(PlaceRequest(WmsJob(), 1, 1, 0, request));
    EXPECT_EQ(request.m_strServer, "127.0.0.1");
    EXPECT_EQ(request.m_nPort, 8080);
    EXPECT_EQ(request.m_strObject,
              "/wms?BBOX=0,0,20037508.342789244,20037508.342789244&WIDTH=256&z=1&x=1&y=1");
    ASSERT_EQ(request.m_fields.size(), 1u);
    EXPECT_EQ(request.m_fields[0].m_strValue, "1_1");
    EXPECT_EQ(request.m_strFilemask, "1/1/1.png");

    const TileKey key = PlaceKey(WmsJob(), 1, 1, 0);
    EXPECT_EQ(key.m_strName, "1/1/1.png");
    EXPECT_EQ(key.m_nRow, 0);
    JobSettings xyz = WmsJob();
    xyz.Scheme = SCHEME_XYZ;
    EXPECT_EQ(PlaceKey(xyz, 1, 1, 0).m_strName, "1/1/0.png");
}

TEST(PlaceRequestTest, NoRequestWithoutAGridInLinkModeOrWithABadUrl) {
    JobSettings none = WmsJob();
    none.Scheme = SCHEME_NONE;
    JobSettings link = WmsJob();
    link.Alternative = 1;
    JobSettings bad = WmsJob();
    bad.Url = "not a url";
    for (const JobSettings& s : {none, link, bad}) {
        CRequestTemplate request;
        EXPECT_FALSE(PlaceRequest(s, 1, 0, 0, request)) << s.Url;
    }
    CRequestTemplate request;
    EXPECT_FALSE(PlaceRequest(WmsJob(), MAX_ZOOM + 1, 0, 0, request));
}

}  // namespace
