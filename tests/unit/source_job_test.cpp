// A source's layer made into a job: the URL template of each kind (WMS GetMap with {bbox},
// WMTS KVP and RESTful with {z}/{x}/{y}, TileJSON), what is refused and why, and the rule that
// the user's own settings win.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/JobSettings.h"
#include "geo/MapGrid.h"
#include "geo/TileScheme.h"
#include "source/SourceDocument.h"
#include "source/SourceJob.h"

namespace {

SourceDocument Wms(const std::string& version, const std::vector<std::string>& crs,
                   const std::string& name = "roads") {
    SourceDocument doc;
    doc.m_kind = SourceKind::WMS;
    doc.m_strVersion = version;
    doc.m_strRequestUrl = "http://h/cgi?map=/m.map";
    SourceLayer layer;
    layer.m_strName = name;
    layer.m_crs = crs;
    layer.m_formats = {"image/jpeg", "image/png; mode=8bit", "image/png"};
    layer.m_styles = {"dark"};
    layer.m_bExtent = true;
    layer.m_extent = GeoArea{5, 45, 11, 48};
    doc.m_layers.push_back(layer);
    return doc;
}

SourceChoice Choose(const std::string& layer) {
    SourceChoice choice;
    choice.m_strLayer = layer;
    return choice;
}

std::string UrlOf(const CSourceJob& job, int z1 = 0, int z2 = 0) {
    std::string url;
    std::string error;
    EXPECT_TRUE(job.UrlFor(z1, z2, url, error)) << error;
    return url;
}

TEST(SourceJobTest, WmsGetMapUrlsNameTheLayerStyleCrsAndFormatEscaped) {
    struct Case {
        SourceDocument m_doc;
        SourceChoice m_choice;
        std::string m_strUrl;
        std::int32_t m_nGrid = GRID_MERCATOR;
    };
    SourceChoice geographic = Choose("roads");
    geographic.m_nGrid = GRID_CRS84;
    SourceChoice styled = Choose("roads");
    styled.m_bStyle = true;
    styled.m_strStyle = "dark";
    styled.m_strFormat = "IMAGE/PNG; MODE=8BIT";
    const std::vector<Case> cases = {
        {Wms("1.3.0", {"EPSG:4326", "EPSG:3857"}), Choose("roads"),
         "http://h/cgi?map=/m.map&SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=roads&STYLES="
         "&CRS=EPSG:3857&FORMAT=image/png&WIDTH=256&HEIGHT=256&BBOX={bbox}"},
        // EPSG:900913 when there is no EPSG:3857; 1.1.1 names it SRS.
        {Wms("1.1.1", {"EPSG:900913"}), styled,
         "http://h/cgi?map=/m.map&SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=roads"
         "&STYLES=dark&SRS=EPSG:900913&FORMAT=image/png%3B%20mode%3D8bit&WIDTH=256&HEIGHT=256"
         "&BBOX={bbox}"},
        // A server's name never becomes a variable or a second parameter.
        {Wms("1.3.0", {"EPSG:3857"}, "a&b {x}"), Choose("a&b {x}"),
         "http://h/cgi?map=/m.map&SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=a%26b%20%7Bx%7D"
         "&STYLES=&CRS=EPSG:3857&FORMAT=image/png&WIDTH=256&HEIGHT=256&BBOX={bbox}"},
        // Without web mercator the geographic grid: EPSG:4326 in 1.3.0 takes latitudes first,
        // in 1.1.1 longitudes first, as CRS:84 does.
        {Wms("1.3.0", {"EPSG:25832", "EPSG:4326"}), Choose("roads"),
         "http://h/cgi?map=/m.map&SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=roads&STYLES="
         "&CRS=EPSG:4326&FORMAT=image/png&WIDTH=256&HEIGHT=256&BBOX={bbox}",
         GRID_EPSG4326},
        {Wms("1.1.1", {"epsg:4326"}), Choose("roads"),
         "http://h/cgi?map=/m.map&SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=roads&STYLES="
         "&SRS=epsg:4326&FORMAT=image/png&WIDTH=256&HEIGHT=256&BBOX={bbox}",
         GRID_CRS84},
        {Wms("1.3.0", {"CRS:84"}), Choose("roads"),
         "http://h/cgi?map=/m.map&SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=roads&STYLES="
         "&CRS=CRS:84&FORMAT=image/png&WIDTH=256&HEIGHT=256&BBOX={bbox}",
         GRID_CRS84},
        // --grid picks the geographic grid of a layer that has both.
        {Wms("1.3.0", {"EPSG:3857", "CRS:84", "EPSG:4326"}), geographic,
         "http://h/cgi?map=/m.map&SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=roads&STYLES="
         "&CRS=EPSG:4326&FORMAT=image/png&WIDTH=256&HEIGHT=256&BBOX={bbox}",
         GRID_EPSG4326},
    };
    for (const Case& c : cases) {
        CSourceJob job;
        std::string error;
        ASSERT_TRUE(job.Make(c.m_doc, c.m_choice, error)) << error;
        EXPECT_EQ(UrlOf(job), c.m_strUrl);
        EXPECT_EQ(job.Grid(), c.m_nGrid) << c.m_strUrl;
        EXPECT_EQ(job.Scheme(), SCHEME_XYZ);
        EXPECT_FALSE(job.HasZoom());
        EXPECT_EQ(job.Area(), "5,45,11,48");
    }
    // The GetMap URL's own braces stay text, and a URL without a query gets one.
    SourceDocument doc = Wms("1.3.0", {"EPSG:3857"});
    doc.m_strRequestUrl = "http://h/{time}/wms";
    CSourceJob job;
    std::string error;
    ASSERT_TRUE(job.Make(doc, Choose("roads"), error)) << error;
    EXPECT_EQ(UrlOf(job).rfind("http://h/%7Btime%7D/wms?SERVICE=WMS&", 0), 0u) << UrlOf(job);
}

TEST(SourceJobTest, RefusalsNameWhatWasAskedAndWhatTheSourceOffers) {
    struct Case {
        SourceDocument m_doc;
        SourceChoice m_choice;
        std::string m_strError;
    };
    SourceChoice format = Choose("roads");
    format.m_strFormat = "image/webp";
    SourceChoice style = Choose("roads");
    style.m_bStyle = true;
    style.m_strStyle = "light";
    SourceChoice grid = Choose("roads");
    grid.m_strGrid = "g";
    SourceChoice mercator = Choose("roads");
    mercator.m_nGrid = GRID_MERCATOR;
    SourceDocument ftp = Wms("1.3.0", {"EPSG:3857"});
    ftp.m_strRequestUrl = "file:///etc/passwd";
    const std::vector<Case> cases = {
        {Wms("1.3.0", {"EPSG:31467", "EPSG:25832"}), Choose("roads"),
         "layer \"roads\" offers no EPSG:3857, EPSG:4326 or CRS:84 (its CRSs: EPSG:31467, "
         "EPSG:25832); jobs are made on the web mercator grid (EPSG:3857) or the geographic one "
         "(EPSG:4326, CRS:84)"},
        {Wms("1.3.0", {"EPSG:4326", "EPSG:25832"}), mercator,
         "layer \"roads\" offers no EPSG:3857 (its CRSs: EPSG:4326, EPSG:25832); jobs are made "
         "on the web mercator grid (EPSG:3857) or the geographic one (EPSG:4326, CRS:84)"},
        {Wms("1.3.0", {"EPSG:3857"}), Choose("rails"),
         "--layer \"rails\": the WMS 1.3.0 has no such layer (it has roads)"},
        {Wms("1.3.0", {"EPSG:3857"}), format,
         "--format \"image/webp\": layer \"roads\" offers image/jpeg, image/png; mode=8bit, "
         "image/png"},
        {Wms("1.3.0", {"EPSG:3857"}), style,
         "--style \"light\": layer \"roads\" has the styles dark"},
        {Wms("1.3.0", {"EPSG:3857"}), grid,
         "--tilematrixset is for WMTS sources; this is a WMS 1.3.0"},
        {ftp, Choose("roads"), "the WMS capabilities name no http or https URL for GetMap"},
    };
    for (const Case& c : cases) {
        CSourceJob job;
        std::string error;
        EXPECT_FALSE(job.Make(c.m_doc, c.m_choice, error)) << c.m_strError;
        EXPECT_EQ(error, c.m_strError);
    }
}

SourceDocument Wmts(const std::string& resource, int idWidth = 0) {
    SourceDocument doc;
    doc.m_kind = SourceKind::WMTS;
    doc.m_strVersion = "1.0.0";
    doc.m_strRequestUrl = "http://h/wmts?";
    SourceGrid good;
    good.m_strId = "web";
    good.m_nZoom1 = 0;
    good.m_nZoom2 = 18;
    good.m_strIdPrefix = "EPSG:3857:";
    good.m_nIdWidth = idWidth;
    SourceGrid other;
    other.m_strId = "utm";
    other.m_strUnusable = "its CRS is EPSG:25832, not EPSG:3857";
    doc.m_grids = {other, good};
    SourceLayer layer;
    layer.m_strName = "ortho";
    layer.m_formats = {"image/jpeg"};
    layer.m_styles = {"default"};
    layer.m_strDefaultStyle = "default";
    layer.m_grids = {"utm", "web"};
    layer.m_dimensions = {{"Time", "2020"}};
    if (!resource.empty()) {
        layer.m_resourceUrls = {{"image/jpeg", resource}};
    }
    doc.m_layers.push_back(layer);
    return doc;
}

TEST(SourceJobTest, WmtsTemplatesNameTheZoomRowAndColumnOfTheWebMercatorGrid) {
    CSourceJob job;
    std::string error;
    ASSERT_TRUE(job.Make(Wmts(""), Choose("ortho"), error)) << error;
    // The first usable grid of the layer, not the first one it lists.
    EXPECT_EQ(UrlOf(job, 3, 5),
              "http://h/wmts?SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=ortho&STYLE=default"
              "&FORMAT=image/jpeg&TILEMATRIXSET=web&TILEMATRIX=EPSG:3857:{z}&TILEROW={y}"
              "&TILECOL={x}&Time=2020");
    EXPECT_TRUE(job.HasZoom());
    EXPECT_EQ(job.Zoom1(), 0);
    EXPECT_EQ(job.Zoom2(), 18);
    EXPECT_EQ(job.Extension(), "jpg");

    ASSERT_TRUE(job.Make(Wmts("https://h/{Layer}/{Style}/{Time}/{TileMatrixSet}/{TileMatrix}/"
                              "{TileRow}/{TileCol}.jpg"),
                         Choose("ortho"), error))
        << error;
    EXPECT_EQ(UrlOf(job), "https://h/ortho/default/2020/web/EPSG:3857:{z}/{y}/{x}.jpg");

    // Zero-filled names: a job's zooms must all have one length.
    ASSERT_TRUE(
        job.Make(Wmts("http://h/{TileMatrix}/{TileCol}/{TileRow}.jpg", 2), Choose("ortho"), error));
    EXPECT_EQ(UrlOf(job, 3, 9), "http://h/EPSG:3857:0{z}/{x}/{y}.jpg");
    EXPECT_EQ(UrlOf(job, 10, 18), "http://h/EPSG:3857:{z}/{x}/{y}.jpg");
    std::string url;
    EXPECT_FALSE(job.UrlFor(9, 10, url, error));
    EXPECT_NE(error.find("(--zoom 9-9 and --zoom 10-10)"), std::string::npos) << error;

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"http://h/{TileMatrix}/{TileRow}/{TileCol}/{Elevation}.jpg",
         "names {Elevation}, for which the capabilities give no value"},
        {"http://h/{TileMatrix}/{TileRow}.jpg",
         "does not name {TileMatrix}, {TileRow} and {TileCol}"},
        {"http://h/{TileMatrix}/{TileMatrix}/{TileRow}/{TileCol}", "once each"},
        {"ftp://h/{TileMatrix}/{TileRow}/{TileCol}", "is no http or https URL"},
    };
    for (const auto& [resource, message] : refused) {
        EXPECT_FALSE(job.Make(Wmts(resource), Choose("ortho"), error)) << resource;
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
    SourceChoice utm = Choose("ortho");
    utm.m_strGrid = "utm";
    EXPECT_FALSE(job.Make(Wmts(""), utm, error));
    EXPECT_EQ(error.rfind("TileMatrixSet \"utm\" cannot be used: its CRS is EPSG:25832, not "
                          "EPSG:3857; only the web-mercator grid (GoogleMapsCompatible: EPSG:3857, "
                          "256-pixel tiles, the standard scales) and WorldCRS84Quad",
                          0),
              0u)
        << error;
    SourceDocument none = Wmts("");
    none.m_layers[0].m_grids = {"utm"};
    EXPECT_FALSE(job.Make(none, Choose("ortho"), error));
    EXPECT_NE(
        error.find("layer \"ortho\" has no TileMatrixSet that can be used (it has utm (its CRS "
                   "is EPSG:25832, not EPSG:3857))"),
        std::string::npos)
        << error;
}

SourceDocument TileJson(const std::string& tiles, bool tms = false) {
    SourceDocument doc;
    doc.m_kind = SourceKind::TILEJSON;
    doc.m_strTemplate = tiles;
    doc.m_bTms = tms;
    doc.m_bZoom = true;
    doc.m_nMinZoom = 2;
    doc.m_nMaxZoom = 7;
    SourceLayer layer;
    layer.m_strName = "tiles";
    layer.m_strAttribution = "OSM";
    doc.m_layers.push_back(layer);
    return doc;
}

TEST(SourceJobTest, TileJsonTemplatesKeepZxyAndTheirSchemeAndRefuseOtherVariables) {
    struct Case {
        std::string m_strTemplate;
        bool m_bTms;
        std::string m_strUrl;  // "" refused
        std::int32_t m_nScheme;
        std::string m_strExtension;
    };
    const std::vector<Case> cases = {
        {"https://t/{z}/{x}/{y}.png?key=a", false, "https://t/{z}/{x}/{y}.png?key=a", SCHEME_XYZ,
         "png"},
        {"https://t/{z}/{x}/{y}.webp", true, "https://t/{z}/{x}/{y}.webp", SCHEME_TMS, "webp"},
        {"https://t/{z}/{x}/{-y}.jpg", false, "https://t/{z}/{x}/{y}.jpg", SCHEME_TMS, "jpg"},
        {"https://t/{z}/{x}/{y}", false, "https://t/{z}/{x}/{y}", SCHEME_XYZ, "tile"},
        {"https://{s}.t/{z}/{x}/{y}.png", false, "", 0, ""},
        {"https://t/{z}/{x}/{y}/{time}.png", false, "", 0, ""},
        {"https://t/{z}/{x}.png", false, "", 0, ""},
        {"https://t/{z}/{x}/{y}/{-y}.png", false, "", 0, ""},
        {"file:///t/{z}/{x}/{y}.png", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_strTemplate);
        CSourceJob job;
        std::string error;
        const bool ok = job.Make(TileJson(c.m_strTemplate, c.m_bTms), Choose("tiles"), error);
        ASSERT_EQ(ok, !c.m_strUrl.empty()) << error;
        if (!ok) {
            EXPECT_NE(error.find("the TileJSON's tile template"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(UrlOf(job), c.m_strUrl);
        EXPECT_EQ(job.Scheme(), c.m_nScheme);
        EXPECT_EQ(job.Extension(), c.m_strExtension);
        EXPECT_EQ(job.Attribution(), "OSM");
        // No bounds: the whole grid.
        EXPECT_EQ(job.Area(), "-180,-85.051129,180,85.051129");
    }
    // Its tiles are Web Mercator tiles: a job on the geographic grid is refused.
    SourceChoice geographic = Choose("tiles");
    geographic.m_nGrid = GRID_EPSG4326;
    CSourceJob job;
    std::string error;
    EXPECT_FALSE(job.Make(TileJson("https://t/{z}/{x}/{y}.png"), geographic, error));
    EXPECT_EQ(error,
              "a TileJSON source's tiles lie on the Web Mercator grid, not on the WorldCRS84Quad "
              "(EPSG:4326, latitude first) grid --grid names");
}

TEST(SourceJobTest, ApplyFillsWhatTheUserDidNotGive) {
    CSourceJob job;
    std::string error;
    ASSERT_TRUE(job.Make(TileJson("https://t/{z}/{x}/{y}.png", true), Choose("tiles"), error));
    JobSettings settings;
    ASSERT_TRUE(job.Apply(
        settings, [](std::string_view) { return false; }, error))
        << error;
    EXPECT_EQ(settings.Url, "https://t/{z}/{x}/{y}.png");
    EXPECT_EQ(settings.Method, 0);
    EXPECT_EQ(settings.Scheme, SCHEME_TMS);
    EXPECT_EQ(settings.Zoom1, 2);
    EXPECT_EQ(settings.Zoom2, 7);
    EXPECT_EQ(settings.Area, "-180,-85.051129,180,85.051129");
    EXPECT_EQ(settings.Filemask, "{z}/{x}/{y}.png");

    // Every key the user named keeps the user's value; a file mask of a loaded job stays.
    JobSettings mine;
    mine.Url = "http://mine/{z}/{x}/{y}";
    mine.Method = 1;
    mine.Scheme = SCHEME_XYZ;
    mine.Zoom1 = 9;
    mine.Zoom2 = 9;
    mine.Area = "1,2,3,4";
    JobSettings before = mine;
    ASSERT_TRUE(job.Apply(
        mine, [](std::string_view) { return true; }, error))
        << error;
    before.Filemask = JobSettings{}.Filemask;
    EXPECT_EQ(mine, before);
    JobSettings loaded;
    loaded.Filemask = "{z}-{x}-{y}.png";
    ASSERT_TRUE(job.Apply(
        loaded, [](std::string_view key) { return key == "Zoom1"; }, error));
    EXPECT_EQ(loaded.Filemask, "{z}-{x}-{y}.png");
    EXPECT_EQ(loaded.Zoom1, 0);
    EXPECT_EQ(loaded.Zoom2, 7);

    // Zero-filled WMTS names are written for the job's own zooms, the user's included.
    ASSERT_TRUE(
        job.Make(Wmts("http://h/{TileMatrix}/{TileCol}/{TileRow}.jpg", 2), Choose("ortho"), error));
    JobSettings wmts;
    wmts.Zoom1 = 12;
    wmts.Zoom2 = 14;
    const auto zoomGiven = [](std::string_view key) { return key == "Zoom1" || key == "Zoom2"; };
    ASSERT_TRUE(job.Apply(wmts, zoomGiven, error)) << error;
    EXPECT_EQ(wmts.Url, "http://h/EPSG:3857:{z}/{x}/{y}.jpg");
    wmts.Zoom1 = 8;
    EXPECT_FALSE(job.Apply(wmts, zoomGiven, error));
}

}  // namespace
