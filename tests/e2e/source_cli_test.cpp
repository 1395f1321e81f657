// Jobs made from what a server says it offers: MapServer's WMS capabilities (1.1.1 and 1.3.0),
// MapProxy's WMTS capabilities (KVP and RESTful) and a TileJSON document, each fetched from a
// server on 127.0.0.1 that the test starts. Bounds are checked against PROJ (gdaltransform).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <tuple>

#include "tests/e2e/CliHarness.h"
#include "tests/e2e/ProjChecks.h"
#include "tests/support/MapProxyServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WmsServer.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// The tile's place is taken from the file name and not from the URL, so a test can hold the URL
// against a place found independently of it.
struct DryLine {
    std::string m_strUrl;
    int m_nZ = -1, m_nX = -1, m_nY = -1;  // from the file name z/x/y.ext
};

// The requests of a dry run whose files lie under `dir`.
std::vector<DryLine> DryLines(const std::string& out, const std::string& dir) {
    std::vector<DryLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        const std::size_t at = line.find(dir);
        DryLine entry;
        // Lines that name no tile file are passed over, so other output does no harm. The position
        // checks come first because sscanf may only start from a valid `at`. With the folder
        // "/t/", "/t/2/1/3.png" is read as zoom 2, column 1, row 3.
        if (tab == std::string::npos || at == std::string::npos ||
            std::sscanf(line.c_str() + at + dir.size(), "%d/%d/%d.", &entry.m_nZ, &entry.m_nX,
                        &entry.m_nY) != 3) {
            continue;
        }
        // The URL is the second field, between the first two tabs. If there is no second tab, the
        // length computed from npos is huge and substr takes the rest of the line.
        entry.m_strUrl = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
        lines.push_back(entry);
    }
    return lines;
}

// This compares the 8-byte PNG signature and asks for at least one byte more. The image itself is
// not decoded.
bool IsPng(const std::string& bytes) {
    return bytes.size() > 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

// Each line in `extra` must end in its own "\r\n", because the empty line that closes the head
// follows directly. Content-Length is computed from the body, so the two agree for any document.
std::string Answer(const std::string& status, const std::string& type, const std::string& body,
                   const std::string& extra = "") {
    return "HTTP/1.0 " + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// The folder has two uses: it is the CLI's output path, and its name marks the lines that DryLines
// picks out.
class SourceCliTest : public ::testing::Test {
protected:
    TempDir m_dir;
};

// The version is spelled out so that a test decides which of the two dialects the server answers
// in.
std::string Caps(const WmsServer& wms, const std::string& version) {
    return "http://127.0.0.1:" + std::to_string(wms.Port()) +
           "/wms?SERVICE=WMS&VERSION=" + version + "&REQUEST=GetCapabilities";
}

TEST_F(SourceCliTest, WmsCapabilitiesOfBothVersionsGiveGetMapUrlsWithProjsBoundsOfEveryTile) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    // The two versions differ in the name of the reference system parameter, SRS in 1.1.1 and CRS
    // in 1.3.0, so each needs its own expected URL.
    for (const std::string version : {"1.1.1", "1.3.0"}) {
        SCOPED_TRACE(version);
        const CliResult r = RunCli({"--source", Caps(wms, version), "--layer", "land", "--zoom",
                                    "2", "--dry-run", "--set", "Path=" + m_dir.Path()});
        ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
        const std::vector<DryLine> lines = DryLines(r.m_strOut, m_dir.Path());
        // The layer's extent (-180,-89,180,83) is the area: every tile of zoom 2.
        ASSERT_EQ(lines.size(), 16u) << r.m_strOut;
        // 16 lines with 16 different places mean that no tile is listed twice. The line count
        // alone would not show a repeated tile that hides a missing one.
        std::set<std::pair<int, int>> tiles;
        for (const DryLine& line : lines) {
            EXPECT_EQ(line.m_nZ, 2);
            tiles.insert({line.m_nX, line.m_nY});
            const std::string crs = version == "1.3.0" ? "&CRS=EPSG:3857" : "&SRS=EPSG:3857";
            // rfind with position 0 can only match at the start, which makes this a prefix test.
            // What follows the prefix is the BBOX, which is compared as numbers below because its
            // digits may be written in more than one way.
            EXPECT_EQ(line.m_strUrl.rfind("http://127.0.0.1:" + std::to_string(wms.Port()) +
                                              "/wms?SERVICE=WMS&VERSION=" + version +
                                              "&REQUEST=GetMap&LAYERS=land&STYLES=" + crs +
                                              "&FORMAT=image/png&WIDTH=256&HEIGHT=256&BBOX=",
                                          0),
                      0u)
                << line.m_strUrl;
            const std::vector<double> bbox = ParseBbox(line.m_strUrl);
            const std::vector<double> proj = BoundsByProj(line.m_nZ, line.m_nX, line.m_nY);
            ASSERT_EQ(bbox.size(), 4u) << line.m_strUrl;
            for (int i = 0; i < 4; ++i) {
                // The coordinates are metres of EPSG:3857, so the tolerance is one millimetre.
                EXPECT_NEAR(bbox[i], proj[i], 1e-3) << line.m_strUrl;
            }
        }
        EXPECT_EQ(tiles.size(), 16u);
        EXPECT_NE(r.m_strErr.find("source: WMS " + version + " layer land, EPSG:3857, image/png"),
                  std::string::npos)
            << r.m_strErr;
    }
}

TEST_F(SourceCliTest, AJobFromWmsCapabilitiesStoresMapServersRenderingOfEachTile) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    const CliResult r =
        RunCli({"--source", Caps(wms, "1.3.0"), "--layer", "world", "--zoom", "1", "--set",
                "Path=" + m_dir.Path(), "--set", "Checktiles=1", "--set", "Maxsockets=4"});
    ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
    // These four names are the whole of zoom 1, two columns by two rows.
    for (const char* name : {"1/0/0.png", "1/1/0.png", "1/0/1.png", "1/1/1.png"}) {
        EXPECT_TRUE(IsPng(ReadFile(m_dir.File(name)))) << name;
    }
    // The arguments are zoom, column and row, so this is the north-east quarter of the map, the
    // tile stored as 1/1/0.png.
    const std::vector<double> b = BoundsByProj(1, 1, 0);
    std::ostringstream url;
    // 17 digits carry a double through text unchanged. The stream's default of 6 would turn an
    // edge of 20037508.34 into 2.00375e+07 and ask for a shifted box.
    url.precision(17);
    url << "http://127.0.0.1:" << wms.Port()
        << "/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=world&STYLES=&CRS=EPSG:3857"
           "&FORMAT=image/png&WIDTH=256&HEIGHT=256&BBOX="
        << b[0] << ',' << b[1] << ',' << b[2] << ',' << b[3];
    const std::string direct = Get(url.str());
    ASSERT_TRUE(IsPng(direct));
    // The bytes must be equal, not just both be PNGs. A swapped row or column, or a wrong box,
    // would still give a valid image, but of another place.
    EXPECT_EQ(ReadFile(m_dir.File("1/1/0.png")), direct);
}

TEST_F(SourceCliTest, WithoutALayerTheLayersAreListedAndAnUnknownChoiceIsRefusedByName) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    const CliResult list = RunCli({"--source", Caps(wms, "1.1.1")});
    ASSERT_EQ(list.m_nStatus, 0) << list.m_strErr;
    // The newlines around "land" make it match only as a name on a line of its own, not as part of
    // another line.
    for (const char* want : {"WMS 1.1.1: World (4 layers)", "\nland\n", "title:    Land",
                             "extent:   -180,-89,180,83", "extent:   -74,-33.9,151.2,55.75",
                             "image/png, image/jpeg", "EPSG:3857 (usable), EPSG:4326 (usable)"}) {
        EXPECT_NE(list.m_strOut.find(want), std::string::npos) << want << "\n" << list.m_strOut;
    }
    // The server's bare address is read as its WMS capabilities, and says so.
    const std::string base = "http://127.0.0.1:" + std::to_string(wms.Port()) + "/wms";
    // This address carries no VERSION, and a WMS then answers with the highest version it
    // supports, hence 1.3.0 here and 1.1.1 above.
    const CliResult bare = RunCli({"--source", base});
    ASSERT_EQ(bare.m_nStatus, 0) << bare.m_strErr;
    EXPECT_NE(bare.m_strOut.find("WMS 1.3.0: World (4 layers)"), std::string::npos)
        << bare.m_strOut;
    EXPECT_NE(bare.m_strErr.find("capabilities read from " + base +
                                 "?SERVICE=WMS&REQUEST=GetCapabilities\n"),
              std::string::npos)
        << bare.m_strErr;

    // Each entry holds the options added after --source and a part of the message they must cause.
    // The messages list what the layer or server does offer, so these texts also depend on the map
    // file of the test server.
    const std::vector<std::tuple<std::vector<std::string>, std::string>> refused = {
        {{"--layer", "roads"},
         "--layer \"roads\": the WMS 1.1.1 has no such layer (it has world, "
         "land, graticule, places)"},
        {{"--layer", "land", "--format", "image/webp"},
         "--format \"image/webp\": layer \"land\" "
         "offers image/png, image/jpeg"},
        {{"--layer", "land", "--style", "dark"}, "--style \"dark\": layer \"land\" has the styles"},
        {{"--layer", "land", "--tilematrixset", "GoogleMapsCompatible"},
         "--tilematrixset is for WMTS sources; this is a WMS 1.1.1"},
    };
    for (const auto& [args, message] : refused) {
        // std::vector has no operator+ of its own. The one used here comes with the vesktest names
        // and puts the options behind the source.
        const CliResult r = RunCli(std::vector<std::string>{"--source", Caps(wms, "1.1.1")} + args);
        // Status 2 marks a choice that the options got wrong. A source that cannot be read ends
        // with 1, as the last test of this file expects.
        EXPECT_EQ(r.m_nStatus, 2) << message;
        EXPECT_NE(r.m_strErr.find(message), std::string::npos) << r.m_strErr;
    }
}

TEST_F(SourceCliTest, WmtsKvpAndRestFromMapProxyGiveTheSameTilesAndOtherGridsAreRefusedByName) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    // MapProxy draws its tiles from the WMS above, so that server must be running first. As the
    // later local object, the proxy is also destroyed first.
    MapProxyServer proxy("http://127.0.0.1:" + std::to_string(wms.Port()) + "/wms?",
                         "land,graticule,places");
    ASSERT_TRUE(proxy.Running()) << proxy.Error();
    const std::string rest = proxy.BaseUrl() + "/wmts/1.0.0/WMTSCapabilities.xml";
    const std::string kvp = proxy.BaseUrl() + "/service?REQUEST=GetCapabilities&SERVICE=WMTS";

    // MapProxy names its matrices "00", "01", ...: the zoom is written zero-filled.
    const CliResult restRun = RunCli({"--source", rest, "--layer", "world", "--zoom", "2", "--area",
                                      "0,0,10,10", "--dry-run", "--set", "Path=" + m_dir.Path()});
    ASSERT_EQ(restRun.m_nStatus, 0) << restRun.m_strErr;
    std::vector<DryLine> lines = DryLines(restRun.m_strOut, m_dir.Path());
    ASSERT_EQ(lines.size(), 1u) << restRun.m_strOut;
    // The area from 0 to 10 degrees lies in one tile of zoom 2: longitude 0 gives column 180 / 90
    // = 2, and the latitudes just north of the equator are row 1. The zoom is "02" in the URL,
    // while the file name has a plain 2.
    EXPECT_EQ(lines[0].m_strUrl, proxy.BaseUrl() + "/wmts/world/GLOBAL_WEBMERCATOR/02/2/1.png");
    const CliResult kvpRun =
        RunCli({"--source", kvp, "--layer", "world", "--zoom", "12", "--area",
                "2.3,48.85,2.31,48.86", "--dry-run", "--set", "Path=" + m_dir.Path()});
    ASSERT_EQ(kvpRun.m_nStatus, 0) << kvpRun.m_strErr;
    lines = DryLines(kvpRun.m_strOut, m_dir.Path());
    ASSERT_FALSE(lines.empty()) << kvpRun.m_strOut;
    // Zoom 12 already has two digits and gets no zero. TILEROW is compared with the file's last
    // number and TILECOL with its middle one, so exchanged parameters would show.
    EXPECT_EQ(lines[0].m_strUrl,
              proxy.BaseUrl() +
                  "/service?SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=world"
                  "&STYLE=default&FORMAT=image/png&TILEMATRIXSET=GLOBAL_WEBMERCATOR"
                  "&TILEMATRIX=12&TILEROW=" +
                  std::to_string(lines[0].m_nY) + "&TILECOL=" + std::to_string(lines[0].m_nX));
    // Zooms of one and of two digits cannot share one zero-filled template.
    const CliResult mixed =
        RunCli({"--source", rest, "--layer", "world", "--zoom", "8-11", "--dry-run"});
    // Written with two digits these zooms are 08, 09, 10 and 11. A fixed "0" before the zoom is
    // right for the first two and wrong for the others, so the message names the two ranges to run
    // separately.
    EXPECT_EQ(mixed.m_nStatus, 2);
    EXPECT_NE(mixed.m_strErr.find("--zoom 8-9 and --zoom 10-11"), std::string::npos)
        << mixed.m_strErr;

    // A real fetch of zoom 1 through either encoding: the same four PNGs.
    TempDir restDir;
    TempDir kvpDir;
    // Each encoding writes into a folder of its own. In a shared one, files of the first run could
    // stand in for tiles the second did not fetch.
    for (const auto& [url, dir] :
         {std::pair{rest, restDir.Path()}, std::pair{kvp, kvpDir.Path()}}) {
        const CliResult r =
            RunCli({"--source", url, "--layer", "world", "--zoom", "1", "--set", "Path=" + dir,
                    "--set", "Checktiles=1", "--set", "Maxsockets=2"});
        ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
    }
    for (const char* name : {"1/0/0.png", "1/1/0.png", "1/0/1.png", "1/1/1.png"}) {
        const std::string tile = ReadFile(restDir.File(name));
        EXPECT_TRUE(IsPng(tile)) << name;
        // Both encodings lead to the same tiles of one proxy, so the files must agree byte for
        // byte. A difference would point to a mix-up of rows, columns or zoom in one of the
        // templates.
        EXPECT_EQ(tile, ReadFile(kvpDir.File(name))) << name;
    }

    // A base address whose WMS request gives no capabilities is asked for its WMTS's.
    const std::string document = Get(kvp);
    // The document is served again below, so this makes sure that it is a capabilities document
    // and not an error page.
    ASSERT_NE(document.find("<Capabilities"), std::string::npos) << document;
    // Only the exact WMTS query gets the document, as the space at the end of the pattern marks
    // the end of the request's target. Everything else gets an HTML page with status 200, so the
    // CLI has to see from the content that the WMS attempt failed.
    CRawServer wmtsOnly([&](const std::string& head) {
        return head.find("GET /ows?SERVICE=WMTS&REQUEST=GetCapabilities ") == 0
                   ? Answer("200 OK", "text/xml", document)
                   : Answer("200 OK", "text/html", "<html>no such service</html>");
    });
    ASSERT_TRUE(wmtsOnly.Start());
    const CliResult guessed =
        RunCli({"--source", "http://127.0.0.1:" + std::to_string(wmtsOnly.Port()) + "/ows"});
    ASSERT_EQ(guessed.m_nStatus, 0) << guessed.m_strErr;
    // Position 0 means that the listing opens with the service type, so the second guess was the
    // one used.
    EXPECT_EQ(guessed.m_strOut.find("WMTS"), 0u) << guessed.m_strOut;

    const std::vector<std::tuple<std::vector<std::string>, std::string>> refused = {
        // MapProxy's GLOBAL_GEODETIC: one tile of 360 degrees at level 0, not WorldCRS84Quad.
        {{"--layer", "world", "--tilematrixset", "geodetic_nw"},
         "TileMatrixSet \"geodetic_nw\" cannot be used: its matrix \"00\" has a scale of no "
         "WorldCRS84Quad zoom; only the web-mercator grid (GoogleMapsCompatible"},
        {{"--layer", "geodetic", "--grid", "mercator"},
         "layer \"geodetic\" has no TileMatrixSet that can be used (it has geodetic_nw (its "
         "matrix \"00\" has a scale of no WorldCRS84Quad zoom), WorldCRS84Quad (not on the grid "
         "--grid names))"},
        {{"--layer", "world", "--tilematrixset", "GLOBAL_MERCATOR"},
         "--tilematrixset \"GLOBAL_MERCATOR\": layer \"world\" has the TileMatrixSets "
         "GLOBAL_WEBMERCATOR, geodetic_nw"},
    };
    // All of these run against the RESTful address, and each must fail with a message that names
    // the grid or layer concerned. GLOBAL_MERCATOR shows that a similar name is not taken for
    // GLOBAL_WEBMERCATOR.
    for (const auto& [args, message] : refused) {
        const CliResult r = RunCli(std::vector<std::string>{"--source", rest} + args);
        EXPECT_EQ(r.m_nStatus, 2) << message;
        EXPECT_NE(r.m_strErr.find(message), std::string::npos) << r.m_strErr;
    }
}

TEST_F(SourceCliTest, TileJsonGivesTemplateZoomsBoundsSchemeAndTheUsersOptionsWin) {
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    MapProxyServer proxy("http://127.0.0.1:" + std::to_string(wms.Port()) + "/wms?",
                         "land,graticule,places");
    ASSERT_TRUE(proxy.Running()) << proxy.Error();
    // This document brings its own zooms and bounds, so the first run below gives neither --zoom
    // nor --area.
    const std::string xyz =
        "{\"tilejson\":\"3.0.0\",\"name\":\"world\",\"tiles\":[\"" + proxy.BaseUrl() +
        "/tiles/1.0.0/world/EPSG3857/{z}/{x}/{y}.png?origin=nw\"],\"minzoom\":1,\"maxzoom\":3,"
        "\"bounds\":[-10,35,20,55],\"attribution\":\"Test data\"}";
    // This one has only a template and a scheme. Its zooms and area have to come from the options.
    const std::string tms = "{\"tilejson\":\"2.2.0\",\"tiles\":[\"" + proxy.BaseUrl() +
                            "/tms/1.0.0/world/EPSG3857/{z}/{x}/{y}.png\"],\"scheme\":\"tms\"}";
    // The request for /tms.json gets the TMS document and any other path gets the XYZ one.
    CRawServer server([&](const std::string& head) {
        return Answer("200 OK", "application/json", head.find("GET /tms.json") == 0 ? tms : xyz);
    });
    ASSERT_TRUE(server.Start());
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

    const CliResult r = RunCli({"--source", base + "/xyz.json", "--layer", "world", "--dry-run",
                                "--set", "Path=" + m_dir.Path()});
    ASSERT_EQ(r.m_nStatus, 0) << r.m_strErr;
    std::set<std::tuple<int, int, int>> xyzTiles;
    for (const DryLine& line : DryLines(r.m_strOut, m_dir.Path())) {
        // Row and column stand in the URL as in the file name, without a flip, and the template's
        // own query must still be at the end.
        EXPECT_EQ(line.m_strUrl, proxy.BaseUrl() + "/tiles/1.0.0/world/EPSG3857/" +
                                     std::to_string(line.m_nZ) + "/" + std::to_string(line.m_nX) +
                                     "/" + std::to_string(line.m_nY) + ".png?origin=nw");
        xyzTiles.insert({line.m_nZ, line.m_nX, line.m_nY});
    }
    // Zooms 1 to 3 over the bounds: 2 + 2 + 4 tiles (at zoom 3 columns 3-4, rows 2-3).
    EXPECT_EQ(xyzTiles.size(), 8u) << r.m_strOut;
    // The samples are two opposite corners at zoom 3 and one tile of zoom 1. Longitude -10 gives
    // column 170 / 45 = 3.78, so 3, and longitude 20 gives 200 / 45 = 4.44, so 4.
    EXPECT_TRUE(xyzTiles.count({3, 3, 2}) && xyzTiles.count({3, 4, 3}) &&
                xyzTiles.count({1, 0, 0}));
    EXPECT_NE(r.m_strErr.find("attribution: Test data"), std::string::npos) << r.m_strErr;

    // The user's zoom and area win; a TMS document numbers rows from the south.
    const CliResult t =
        RunCli({"--source", base + "/tms.json", "--layer", "tiles", "--zoom", "3", "--area",
                "-10,35,20,55", "--dry-run", "--set", "Path=" + m_dir.Path()});
    ASSERT_EQ(t.m_nStatus, 0) << t.m_strErr;
    std::set<std::tuple<int, int, int>> flipped;
    for (const DryLine& line : DryLines(t.m_strOut, m_dir.Path())) {
        // For this source the file names carry the row from the south. Zoom 3 has 8 rows, so 7 - y
        // turns row 5 into 2 and row 4 into 3.
        flipped.insert({line.m_nZ, line.m_nX, 7 - line.m_nY});
    }
    // These are the tiles that the same area gives at zoom 3 in the XYZ scheme, counted from the
    // north.
    const std::set<std::tuple<int, int, int>> zoom3 = {{3, 3, 2}, {3, 4, 2}, {3, 3, 3}, {3, 4, 3}};
    EXPECT_EQ(flipped, zoom3) << t.m_strOut;

    // Neither the document nor the options limit the area here, so all of zoom 1 is expected. The
    // flip only exchanges rows 0 and 1, which leaves the set of file names the same.
    const CliResult fetch = RunCli({"--source", base + "/tms.json", "--layer", "tiles", "--zoom",
                                    "1", "--set", "Path=" + m_dir.Path(), "--set", "Checktiles=1"});
    ASSERT_EQ(fetch.m_nStatus, 0) << fetch.m_strErr;
    for (const char* name : {"1/0/0.png", "1/1/0.png", "1/0/1.png", "1/1/1.png"}) {
        EXPECT_TRUE(IsPng(ReadFile(m_dir.File(name)))) << name;
    }
}

TEST_F(SourceCliTest, AHostileOrFailingSourceIsRefusedWithItsReason) {
    // Entity b stands for ten times a, and a for ten characters, so the title would grow to 100
    // characters. That is small, which shows that the declaration itself is refused and not the
    // size of its result.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE WMS_Capabilities [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><WMS_Capabilities version=\"1.3.0\">"
        "<Service><Title>&b;</Title></Service></WMS_Capabilities>";
    // Here the entity points to a local file. The expected message names x, the declared entity,
    // so the refusal comes from the declaration and does not need the file to be read.
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE WMS_Capabilities [<!ENTITY x SYSTEM "
        "\"file:///etc/passwd\">]><WMS_Capabilities version=\"1.3.0\"><Service><Title>&x;"
        "</Title></Service></WMS_Capabilities>";
    // The paths are matched as prefixes of the request line, so a path followed by an added query
    // gets the same answer. Whatever matches no branch receives the external-entity document.
    CRawServer server([&](const std::string& head) {
        if (head.find("GET /moved") == 0) {
            // Names under .invalid never resolve, so a client that followed the redirect would
            // report a failed lookup and not the expected 301.
            return Answer("301 Moved Permanently", "text/html", "",
                          "Location: https://example.invalid/caps\r\n");
        }
        // The prefix also covers the two attempts with SERVICE=WMS and SERVICE=WMTS added, so all
        // of them get 404 and the message can list both.
        if (head.find("GET /missing") == 0) {
            return Answer("404 Not Found", "text/html", "no");
        }
        if (head.find("GET /big") == 0) {
            // 17 << 20 is 17,825,792 bytes, one MiB above the limit of 16 MiB that the message
            // states.
            return Answer("200 OK", "text/xml", std::string(17u << 20, ' '));
        }
        // The status is 200 although the request failed, as WMS servers do with exceptions. The
        // reason can be found only in the body.
        if (head.find("GET /exception") == 0) {
            return Answer("200 OK", "text/xml",
                          "<ServiceExceptionReport><ServiceException code=\"x\">msWMSDispatch(): "
                          "unsupported</ServiceException></ServiceExceptionReport>");
        }
        return Answer("200 OK", "text/xml", head.find("GET /laughs") == 0 ? laughs : external);
    });
    ASSERT_TRUE(server.Start());
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/moved",
         "the server answered 301 (redirects are not followed; its Location is "
         "https://example.invalid/caps)"},
        {"/missing",
         "the server answered 404; nor with SERVICE=WMS&REQUEST=GetCapabilities or "
         "SERVICE=WMTS&REQUEST=GetCapabilities added"},
        {"/big", "the document is larger than 16 MiB"},
        {"/exception", "the server answered with an exception: msWMSDispatch(): unsupported"},
        {"/laughs", "refused: an entity declaration (a)"},
        {"/external", "refused: an entity declaration (x)"},
    };
    // Options and URLs refused before anything is read.
    const std::vector<std::tuple<std::vector<std::string>, int, std::string>> options = {
        {{"--layer", "x"}, 2, "--layer, --style, --format and --tilematrixset need --source URL"},
        {{"--source", ""}, 2, "--source needs a value"},
        {{"--source", "ftp://127.0.0.1/caps"}, 1, "Protocol \"ftp\" not supported"},
        {{"--source", "file:///etc/passwd"}, 1, "Protocol \"file\" not supported"},
    };
    // The table keeps status 2 for a command line that is incomplete and 1 for a complete one
    // whose address cannot be read.
    for (const auto& [args, status, message] : options) {
        const CliResult r = RunCli(args);
        EXPECT_EQ(r.m_nStatus, status) << message;
        EXPECT_NE(r.m_strErr.find(message), std::string::npos) << r.m_strErr;
    }
    for (const auto& [path, message] : cases) {
        // None of these answers offers a layer "x", yet the messages speak of the answer itself:
        // the document is judged before the layer is looked up.
        const CliResult r = RunCli({"--source", base + path, "--layer", "x", "--dry-run"});
        EXPECT_EQ(r.m_nStatus, 1) << path;
        EXPECT_NE(r.m_strErr.find(message), std::string::npos) << path << ": " << r.m_strErr;
        // The reason goes to stderr alone. Stdout stays empty, so a script that reads the dry
        // run's list does not get a partial one.
        EXPECT_EQ(r.m_strOut, "") << path;
    }
}

}  // namespace
