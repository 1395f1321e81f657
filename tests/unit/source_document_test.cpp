// Reading what a server offers: WMS capabilities (layer inheritance, the 1.3.0 axis order of
// EPSG:4326), WMTS TileMatrixSets (which one is the web-mercator grid, and how its matrices
// are named), TileJSON, and the limits that keep a hostile document harmless.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/JsonValue.h"
#include "source/SourceDocument.h"
#include "source/XmlTree.h"

namespace {

const char* const WMS_130 = R"(<?xml version="1.0"?>
<WMS_Capabilities version="1.3.0" xmlns="http://www.opengis.net/wms"
    xmlns:xlink="http://www.w3.org/1999/xlink">
  <Service><Title>Test</Title></Service>
  <Capability>
    <Request><GetMap><Format>image/jpeg</Format><Format>image/png</Format>
      <DCPType><HTTP><Get><OnlineResource xlink:href="http://h/wms?map=/m.map"/></Get></HTTP></DCPType>
    </GetMap></Request>
    <Layer>
      <Title>Root, no name</Title>
      <CRS>EPSG:3857</CRS>
      <Style><Name>plain</Name></Style>
      <Attribution><Title>Survey</Title></Attribution>
      <Layer><Name>swapped</Name>
        <BoundingBox CRS="EPSG:4326" minx="45" miny="5" maxx="48" maxy="11"/>
      </Layer>
      <Layer><Name>crs84</Name><CRS>CRS:84</CRS>
        <BoundingBox CRS="CRS:84" minx="5" miny="45" maxx="11" maxy="48"/>
        <Layer><Name>child</Name><CRS>EPSG:25832</CRS><Style><Name>dark</Name></Style>
          <EX_GeographicBoundingBox><westBoundLongitude>6</westBoundLongitude>
            <eastBoundLongitude>7</eastBoundLongitude><southBoundLatitude>46</southBoundLatitude>
            <northBoundLatitude>47</northBoundLatitude></EX_GeographicBoundingBox>
        </Layer>
      </Layer>
    </Layer>
  </Capability>
</WMS_Capabilities>)";

const char* const WMS_111 = R"(<?xml version='1.0' encoding="UTF-8" standalone="no" ?>
<!DOCTYPE WMT_MS_Capabilities SYSTEM "http://schemas.opengis.net/wms/1.1.1/WMS_MS_Capabilities.dtd"
 [ <!ELEMENT VendorSpecificCapabilities EMPTY> ]>
<WMT_MS_Capabilities version="1.1.1">
  <Capability>
    <Request><GetMap><Format>image/png</Format></GetMap></Request>
    <Layer><Name>a</Name><SRS>EPSG:4326 EPSG:900913</SRS>
      <LatLonBoundingBox minx="-180.0000001" miny="-90" maxx="180" maxy="90"/>
      <BoundingBox SRS="EPSG:4326" minx="1" miny="2" maxx="3" maxy="4"/>
    </Layer>
  </Capability>
</WMT_MS_Capabilities>)";

SourceDocument Read(const std::string& text) {
    SourceDocument document;
    std::string error;
    EXPECT_TRUE(ReadSourceDocument(text, document, error)) << error;
    return document;
}

TEST(SourceDocumentTest, WmsLayersInheritCrsStylesExtentAndAttributionAndReadBothAxisOrders) {
    const SourceDocument doc = Read(WMS_130);
    EXPECT_EQ(doc.m_kind, SourceKind::WMS);
    EXPECT_EQ(doc.m_strVersion, "1.3.0");
    EXPECT_EQ(doc.m_strRequestUrl, "http://h/wms?map=/m.map");
    ASSERT_EQ(doc.m_layers.size(), 3u);  // the root has no name: it cannot be asked for
    const SourceLayer& swapped = doc.m_layers[0];
    EXPECT_EQ(swapped.m_strName, "swapped");
    // EPSG:4326 in 1.3.0: latitude first.
    EXPECT_EQ(AreaText(swapped.m_extent), "5,45,11,48");
    EXPECT_EQ(swapped.m_crs, std::vector<std::string>{"EPSG:3857"});
    EXPECT_EQ(swapped.m_styles, std::vector<std::string>{"plain"});
    EXPECT_EQ(swapped.m_strAttribution, "Survey");
    EXPECT_EQ(swapped.m_formats, (std::vector<std::string>{"image/jpeg", "image/png"}));
    EXPECT_EQ(AreaText(doc.m_layers[1].m_extent), "5,45,11,48");  // CRS:84: longitude first
    const SourceLayer& child = doc.m_layers[2];
    EXPECT_EQ(child.m_crs, (std::vector<std::string>{"EPSG:3857", "CRS:84", "EPSG:25832"}));
    EXPECT_EQ(child.m_styles, (std::vector<std::string>{"plain", "dark"}));
    EXPECT_EQ(AreaText(child.m_extent), "6,46,7,47");

    // 1.1.1: a DOCTYPE naming an external DTD is read without it, SRS lists several codes,
    // and an axis-order box of EPSG:4326 is longitude first.
    const SourceDocument old = Read(WMS_111);
    ASSERT_EQ(old.m_layers.size(), 1u);
    EXPECT_EQ(old.m_strVersion, "1.1.1");
    EXPECT_EQ(old.m_layers[0].m_crs, (std::vector<std::string>{"EPSG:4326", "EPSG:900913"}));
    EXPECT_EQ(AreaText(old.m_layers[0].m_extent), "-180,-90,180,90");
}

// A WMTS document with one layer linked to one TileMatrixSet of `matrices`.
std::string Wmts(const std::string& crs, const std::string& matrices,
                 const std::string& layerExtra = "") {
    return R"(<Capabilities xmlns="http://www.opengis.net/wmts/1.0"
        xmlns:ows="http://www.opengis.net/ows/1.1" version="1.0.0"><Contents>
      <Layer><ows:Identifier>l</ows:Identifier><Format>image/png</Format>
        <Style isDefault="true"><ows:Identifier>s</ows:Identifier></Style>
        <ows:WGS84BoundingBox><ows:LowerCorner>-10 40</ows:LowerCorner>
          <ows:UpperCorner>10 50</ows:UpperCorner></ows:WGS84BoundingBox>
        <TileMatrixSetLink><TileMatrixSet>g</TileMatrixSet></TileMatrixSetLink>)" +
           layerExtra + R"(</Layer>
      <TileMatrixSet><ows:Identifier>g</ows:Identifier><ows:SupportedCRS>)" +
           crs + "</ows:SupportedCRS>" + matrices + "</TileMatrixSet></Contents></Capabilities>";
}

std::string Matrix(const std::string& id, int z, double scaleFactor = 1, int tile = 256,
                   const std::string& corner = "-20037508.3427892 20037508.3427892") {
    char scale[64];
    std::snprintf(scale, sizeof scale, "%.10f",
                  559082264.0287178 / std::ldexp(1.0, z) * scaleFactor);
    const std::string n = std::to_string(1 << z);
    return "<TileMatrix><ows:Identifier>" + id + "</ows:Identifier><ScaleDenominator>" + scale +
           "</ScaleDenominator><TopLeftCorner>" + corner + "</TopLeftCorner><TileWidth>" +
           std::to_string(tile) + "</TileWidth><TileHeight>" + std::to_string(tile) +
           "</TileHeight><MatrixWidth>" + n + "</MatrixWidth><MatrixHeight>" + n +
           "</MatrixHeight></TileMatrix>";
}

// A matrix of the geographic grid at `z`: 2^(z+1) x 2^z tiles of 180 / 2^z degrees, the scale
// written out as OGC's WorldCRS84Quad table gives it (279541132.0143589 at zoom 0). `factor`
// scales it (2: MapProxy's GLOBAL_GEODETIC, one tile at level 0).
std::string GeoMatrix(const std::string& id, int z, const std::string& corner = "-180 90",
                      double factor = 1, int columnsFactor = 2) {
    char scale[64];
    std::snprintf(scale, sizeof scale, "%.10f", 279541132.0143589 / std::ldexp(1.0, z) * factor);
    return "<TileMatrix><ows:Identifier>" + id + "</ows:Identifier><ScaleDenominator>" + scale +
           "</ScaleDenominator><TopLeftCorner>" + corner +
           "</TopLeftCorner><TileWidth>256</TileWidth><TileHeight>256</TileHeight><MatrixWidth>" +
           std::to_string(columnsFactor << z) + "</MatrixWidth><MatrixHeight>" +
           std::to_string(1 << z) + "</MatrixHeight></TileMatrix>";
}

TEST(SourceDocumentTest, TheWebMercatorAndTheCrs84GridsAreUsableAndTheirMatrixNamesAreLearnt) {
    struct Case {
        std::string m_strCrs;
        std::string m_strMatrices;
        std::string m_strUnusable;  // "" usable
        std::string m_strPrefix = "";
        std::string m_strSuffix = "";
        int m_nWidth = 0;
        int m_nZoom1 = 0;
        int m_nZoom2 = 0;
        std::int32_t m_nGrid = GRID_MERCATOR;
    };
    const std::string standard = Matrix("0", 0) + Matrix("1", 1) + Matrix("2", 2);
    const std::string crs84 = GeoMatrix("0", 0) + GeoMatrix("1", 1) + GeoMatrix("2", 2);
    const std::vector<Case> cases = {
        {"urn:ogc:def:crs:OGC:1.3:CRS84", crs84, "", "", "", 0, 0, 2, GRID_CRS84},
        // EPSG:4326 names its corner latitude first; some servers write it the other way.
        {"urn:ogc:def:crs:EPSG::4326",
         GeoMatrix("c3", 3, "90 -180") + GeoMatrix("c4", 4, "90 -180"), "", "c", "", 0, 3, 4,
         GRID_CRS84},
        {"EPSG:4326", crs84, "", "", "", 0, 0, 2, GRID_CRS84},
        {"EPSG:4326", standard, "its matrix \"0\" has a scale of no WorldCRS84Quad zoom"},
        // One tile of 360 degrees at level 0 (MapProxy's GLOBAL_GEODETIC): another grid.
        {"EPSG:4326", GeoMatrix("0", 0, "-180 90", 2, 1),
         "its matrix \"0\" has a scale of no WorldCRS84Quad zoom"},
        {"EPSG:4326", GeoMatrix("0", 0, "-180 90", 1, 1),
         "its matrix \"0\" is not the WorldCRS84Quad grid's zoom 0"},
        {"EPSG:4326", GeoMatrix("0", 0, "-180 85"), "is not the WorldCRS84Quad grid's zoom 0"},
        {"EPSG:25832", standard, "its CRS is EPSG:25832, not EPSG:3857 or EPSG:4326 (CRS84)"},
        {"urn:ogc:def:crs:EPSG::3857", standard, "", "", "", 0, 0, 2},
        {"EPSG:900913", Matrix("g:5", 5) + Matrix("g:6", 6), "", "g:", "", 0, 5, 6},
        {"EPSG:3857", Matrix("L08", 8) + Matrix("L09", 9) + Matrix("L10", 10), "", "L", "", 2, 8,
         10},
        {"http://www.opengis.net/def/crs/EPSG/0/3857", Matrix("z3x", 3), "", "z", "x", 0, 3, 3},
        {"EPSG:3857", Matrix("0", 0) + Matrix("1", 1, 1.01),
         "its matrix \"1\" has a scale of no web-mercator zoom"},
        {"EPSG:3857", Matrix("0", 0, 1, 512),
         "its matrix \"0\" is not the web-mercator grid's zoom 0"},
        {"EPSG:3857", Matrix("0", 0, 1, 256, "-180 90"), "is not the web-mercator grid's zoom 0"},
        {"EPSG:3857", Matrix("0", 0) + Matrix("2", 2), "its zoom levels are not consecutive"},
        {"EPSG:3857", Matrix("a", 0), "its matrix identifiers (\"a\") do not name the zoom levels"},
        {"EPSG:3857", Matrix("0", 0) + Matrix("x1", 1), "do not name the zoom levels"},
        {"EPSG:3857", "", "it has no matrix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_strCrs + " " + c.m_strUnusable);
        const SourceDocument doc = Read(Wmts(c.m_strCrs, c.m_strMatrices));
        ASSERT_EQ(doc.m_grids.size(), 1u);
        const SourceGrid& grid = doc.m_grids[0];
        if (!c.m_strUnusable.empty()) {
            EXPECT_NE(grid.m_strUnusable.find(c.m_strUnusable), std::string::npos)
                << grid.m_strUnusable;
            continue;
        }
        EXPECT_TRUE(grid.Usable()) << grid.m_strUnusable;
        EXPECT_EQ(grid.m_strIdPrefix, c.m_strPrefix);
        EXPECT_EQ(grid.m_strIdSuffix, c.m_strSuffix);
        EXPECT_EQ(grid.m_nIdWidth, c.m_nWidth);
        EXPECT_EQ(grid.m_nZoom1, c.m_nZoom1);
        EXPECT_EQ(grid.m_nZoom2, c.m_nZoom2);
        EXPECT_EQ(grid.m_nGrid, c.m_nGrid);
    }
    const SourceDocument doc = Read(Wmts("EPSG:3857", standard));
    ASSERT_EQ(doc.m_layers.size(), 1u);
    EXPECT_EQ(doc.m_layers[0].m_strDefaultStyle, "s");
    EXPECT_EQ(AreaText(doc.m_layers[0].m_extent), "-10,40,10,50");
    EXPECT_EQ(doc.m_layers[0].m_grids, std::vector<std::string>{"g"});
}

TEST(SourceDocumentTest, TileJsonIsReadAndItsBadFieldsAreRefused) {
    const SourceDocument doc = Read(
        R"({"tilejson":"3.0.0","name":"n","tiles":["https://t/{z}/{x}/{y}.png"],"minzoom":2,
            "maxzoom":9,"bounds":[-10,40.5,10,50],"scheme":"tms","attribution":"\u00a9 A"})");
    EXPECT_EQ(doc.m_kind, SourceKind::TILEJSON);
    EXPECT_EQ(doc.m_strTemplate, "https://t/{z}/{x}/{y}.png");
    EXPECT_TRUE(doc.m_bTms);
    EXPECT_TRUE(doc.m_bZoom);
    EXPECT_EQ(doc.m_nMinZoom, 2);
    EXPECT_EQ(doc.m_nMaxZoom, 9);
    ASSERT_EQ(doc.m_layers.size(), 1u);
    EXPECT_EQ(doc.m_layers[0].m_strName, "n");
    EXPECT_EQ(doc.m_layers[0].m_strAttribution, "\xC2\xA9 A");
    EXPECT_EQ(AreaText(doc.m_layers[0].m_extent), "-10,40.5,10,50");

    const std::vector<std::pair<std::string, std::string>> bad = {
        {R"({"tiles":[]})", "has no tiles"},
        {R"({"tiles":["u"],"scheme":"wmts"})", "neither \"xyz\" nor \"tms\""},
        {R"({"tiles":["u"],"minzoom":5,"maxzoom":4})", "minzoom is above its maxzoom"},
        {R"({"tiles":["u"],"maxzoom":31})", "maxzoom is not a zoom level from 0 to 30"},
        {R"({"tiles":["u"],"minzoom":1.5})", "minzoom is not a zoom level"},
        {R"({"tiles":["u"],"bounds":[10,0,-10]})", "bounds are not [west, south, east, north]"},
        {R"({"tiles":["u"],"bounds":[0,95,10,99]})", "bounds are not"},
        {R"({"tiles":["u"]} x)", "text after the value"},
        {R"({"tiles":["u\x"]})", "a bad escape"},
        {"{", "not a TileJSON document"},
        {"", "the document is empty"},
        {"GIF89a", "neither XML"},
    };
    for (const auto& [text, message] : bad) {
        SourceDocument document;
        std::string error;
        EXPECT_FALSE(ReadSourceDocument(text, document, error)) << text;
        EXPECT_NE(error.find(message), std::string::npos) << text << ": " << error;
    }
}

TEST(SourceDocumentTest, HostileXmlIsRefusedWithinItsLimits) {
    std::string nested;
    for (int i = 0; i < 70; ++i) {
        nested += "<a>";
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<!DOCTYPE r [<!ENTITY a \"x\"><!ENTITY b \"&a;&a;\">]><r>&b;</r>",
         "refused: an entity declaration (a)"},
        {"<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>",
         "refused: an entity declaration (e)"},
        {"<!DOCTYPE r [<!ENTITY % p SYSTEM \"http://127.0.0.1:1/x\"> %p;]><r/>",
         "refused: an entity declaration (p)"},
        {nested, "refused: elements nested deeper than 64"},
        {"<r><a></r>", "not well-formed XML: mismatched tag at line 1"},
        {"<r>&undefined;</r>", "not well-formed XML: undefined entity"},
        {"<Root/>", "not a WMS or WMTS capabilities document (its root element is Root)"},
        {"<WMS_Capabilities version=\"1.3.0\"/>", "no Capability element"},
        {"<Capabilities version=\"1.0.0\"/>", "no Contents element"},
        {"<ows:ExceptionReport xmlns:ows=\"o\"><ows:Exception><ows:ExceptionText>Bad layer"
         "</ows:ExceptionText></ows:Exception></ows:ExceptionReport>",
         "the server answered with an exception: Bad layer"},
    };
    for (const auto& [text, message] : cases) {
        SourceDocument document;
        std::string error;
        EXPECT_FALSE(ReadSourceDocument(text, document, error)) << text;
        EXPECT_NE(error.find(message), std::string::npos) << text << ": " << error;
    }

    // Each limit on its own, made small.
    XmlLimits limits;
    limits.m_nMaxElements = 3;
    std::string error;
    EXPECT_EQ(ReadXmlTree("<r><a/><b/><c/></r>", error, limits), nullptr);
    EXPECT_NE(error.find("more than 3 elements"), std::string::npos) << error;
    limits = XmlLimits{};
    limits.m_nMaxText = 4;
    EXPECT_EQ(ReadXmlTree("<r>12345</r>", error, limits), nullptr);
    EXPECT_NE(error.find("text longer than 4 bytes"), std::string::npos) << error;
    limits = XmlLimits{};
    limits.m_nMaxBytes = 10;
    EXPECT_EQ(ReadXmlTree("<r>123456789</r>", error, limits), nullptr);
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
    limits = XmlLimits{};
    limits.m_nMaxAttributes = 1;
    EXPECT_EQ(ReadXmlTree("<r a=\"1\" b=\"2\"/>", error, limits), nullptr);
    EXPECT_NE(error.find("more than 1 attributes"), std::string::npos) << error;
}

TEST(SourceDocumentTest, JsonReaderKeepsItsLimitsAndDecodesEscapes) {
    JsonValue value;
    std::string error;
    ASSERT_TRUE(ReadJson(R"({"a":"\u00e9\ud83d\ude00\n","b":[1,-2.5e3,true,null]})", value, error))
        << error;
    EXPECT_EQ(value.Member("a")->m_strValue, "\xC3\xA9\xF0\x9F\x98\x80\n");
    EXPECT_EQ(value.Member("b")->m_items[1].m_dValue, -2500);
    const std::vector<std::pair<std::string, std::string>> bad = {
        {std::string(40, '[') + std::string(40, ']'), "values nested too deep"},
        {R"("\ud800")", "a lone surrogate"},
        {"1e999", "a number out of range"},
        {"01", "a number with a leading zero"},
        {"0 1", "text after the value"},
        {"-", "not a value"},
        {"[1,]", "not a value"},
        {R"({"a" 1})", "not followed by \":\""},
        {"\"a\tb\"", "a control character"},
        {"\"abc", "without its closing quote"},
        {"tru", "an unknown word"},
    };
    for (const auto& [text, message] : bad) {
        EXPECT_FALSE(ReadJson(text, value, error)) << text;
        EXPECT_NE(error.find(message), std::string::npos) << text << ": " << error;
    }
    JsonLimits limits;
    limits.m_nMaxValues = 3;
    EXPECT_FALSE(ReadJson("[1,2,3]", value, error, limits));
    EXPECT_NE(error.find("too many values"), std::string::npos) << error;
}

}  // namespace
