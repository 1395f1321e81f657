// The maps: the Area dialog's map of the job's own source (drag a rectangle, the boxes follow;
// tiles kept on disk; the stored tiles tinted; the size from sample tiles), and the window on
// tiles fetched before (coverage per zoom level, a tile as stored), driven with the mouse.

#include <httplib.h>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <thread>

#include "app/AreaDlg.h"
#include "app/BrowseDlg.h"
#include "app/MapTiles.h"
#include "app/MapView.h"
#include "app/TileDecoder.h"
#include "app/VeskDlg.h"
#include "engine/JobBlocks.h"
#include "geo/AreaPlan.h"
#include "geo/PlanText.h"
#include "shape/ShapeProgram.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/ParisJob.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

constexpr std::size_t TILE_BYTES = 10240;

class MapTest : public ::testing::Test {
protected:
    void SetUp() override {
        GuiApp();
        ASSERT_TRUE(m_server.Start());
        m_services.m_strMapCache = QString::fromStdString(m_cache.Path());
    }
    void TearDown() override { m_server.Stop(); }

    JobSettings Job() const {
        return ParisJob(m_server.BaseUrl(), m_files.Path(),
                        "&solid=1&size=" + std::to_string(TILE_BYTES));
    }
    // Shows the dialog with Paris in the middle of a 512 x 512 map, and waits for the source's
    // answer for the middle tile, which it returns.
    static MapPlace ShowParis(CAreaDlg& dlg) {
        dlg.show();
        dlg.Map().setFixedSize(512, 512);
        dlg.Map().ShowArea(GeoArea{2.2, 48.8, 2.5, 48.9});
        MapPlace middle;
        EXPECT_NE(dlg.SourceTiles(), nullptr);
        EXPECT_TRUE(dlg.Map().PlaceAt(QPointF(256, 256), middle));
        EXPECT_TRUE(dlg.SourceTiles() != nullptr && Answered(dlg.SourceTiles(), middle));
        return middle;
    }
    // The map has painted and asked for `place`, and its answer has come.
    static bool Answered(CMapTiles* tiles, const MapPlace& place) {
        return PumpUntil([&] { return tiles->Peek(place) != CMapTiles::State::Pending; });
    }

    CMapServer m_server;
    TempDir m_files;
    TempDir m_cache;
    CFakeServices m_services;
};

TEST_F(MapTest, DraggingARectangleFillsTheFourBoxesAndTheCount) {
    CAreaDlg dlg(nullptr, m_services, Job());
    dlg.show();
    CMapView& map = dlg.Map();
    map.setFixedSize(512, 512);
    map.SetZoom(2);
    map.CenterOn(0, 0);
    // At zoom 2 the world is 1024 pixels wide: 256 pixels are 90 degrees of longitude, and
    // the first row of tiles ends at atan(sinh(pi / 2)) = 66.513260 degrees north.
    const QPoint middle(256, 256);
    QTest::mousePress(&map, Qt::LeftButton, {}, middle + QPoint(0, -256));
    QTest::mouseMove(&map, middle + QPoint(100, -100));
    QTest::mouseMove(&map, middle + QPoint(256, 0));
    QTest::mouseRelease(&map, Qt::LeftButton, {}, middle + QPoint(256, 0));
    const std::pair<int, const char*> boxes[] = {
        {1111, "0"}, {1112, "0"}, {1113, "90"}, {1114, "66.51326"}};
    for (const auto& [id, text] : boxes) {
        EXPECT_EQ(Ctrl<QLineEdit>(&dlg, id)->text().toStdString(), text) << id;
    }
    // The count follows the boxes: a quarter of the world at zoom 10 and 11.
    EXPECT_EQ(dlg.CountLines(), (QStringList{"Zoom 10: 65,536 tiles", "Zoom 11: 262,144 tiles"}));

    // Typing moves the rectangle back: a box changed by hand keeps the map in step.
    Ctrl<QLineEdit>(&dlg, 1113)->setText("45");
    JobSettings s;
    dlg.CopyTo(s);
    EXPECT_EQ(s.Area, "0,0,45,66.51326");

    // Shift+drag and the keys move the map without touching the area.
    const QPointF before = map.Center();
    QTest::mousePress(&map, Qt::LeftButton, Qt::ShiftModifier, middle);
    QTest::mouseMove(&map, middle + QPoint(128, 0));
    QTest::mouseRelease(&map, Qt::LeftButton, Qt::ShiftModifier, middle + QPoint(128, 0));
    EXPECT_NEAR(map.Center().x(), before.x() - 45.0, 1e-9);
    QTest::keyClick(&map, Qt::Key_Right);
    QTest::keyClick(&map, Qt::Key_Plus);
    EXPECT_EQ(map.Zoom(), 3);
    QTest::keyClick(&map, Qt::Key_Minus);
    EXPECT_EQ(map.Zoom(), 2);
    dlg.CopyTo(s);
    EXPECT_EQ(s.Area, "0,0,45,66.51326");
}

TEST_F(MapTest, TheMapAsksOnlyTheJobsSourceAndKeepsItsTilesOnDisk) {
    {
        CAreaDlg dlg(nullptr, m_services, Job());
        // The tile in the middle is the server's picture of it.
        const MapPlace middle = ShowParis(dlg);
        ASSERT_NE(dlg.SourceTiles(), nullptr);
        QImage image;
        ASSERT_EQ(dlg.SourceTiles()->Peek(middle, &image), CMapTiles::State::Image);
        QImage expected;
        const std::string png = CMapServer::SolidPng(middle.m_nColumn, middle.m_nRow, TILE_BYTES);
        ASSERT_TRUE(expected.loadFromData(reinterpret_cast<const uchar*>(png.data()),
                                          static_cast<int>(png.size())));
        EXPECT_EQ(image.pixel(128, 128), expected.pixel(128, 128));
        // The estimate: five samples of 10 KiB at zoom 11, scaled to the job's 8 tiles.
        ASSERT_TRUE(PumpUntil([&] { return !dlg.EstimateText().startsWith("Estimating"); }));
        EXPECT_EQ(dlg.EstimateText().toStdString(),
                  "About 80 KiB in all (10 KiB a tile, from 5 sample tiles at zoom 11)");
        // Reads still in flight when the dialog closes are dropped, not cached: wait for them,
        // or the next dialog asks them again (a loaded machine made this test fail once).
        ASSERT_TRUE(PumpUntil([&] { return dlg.SourceTiles()->Busy() == 0; }));
    }
    const int asked = m_server.Requests();
    EXPECT_GT(asked, 5);
    {
        // Another dialog on the same source reads the same view from the cache.
        CAreaDlg dlg(nullptr, m_services, Job());
        ShowParis(dlg);
        ASSERT_NE(dlg.SourceTiles(), nullptr);
        ASSERT_TRUE(PumpUntil([&] { return dlg.EstimateText().startsWith("About"); }));
        EXPECT_EQ(m_server.Requests(), asked);
        // Switched off, there is no layer to ask anything.
        Ctrl<QCheckBox>(&dlg, 1141)->setChecked(false);
        EXPECT_EQ(dlg.SourceTiles(), nullptr);
        EXPECT_EQ(dlg.EstimateText(), "No size estimate without the map from the source");
        Ctrl<QCheckBox>(&dlg, 1141)->setChecked(true);
        Ctrl<QSpinBox>(&dlg, 1116)->setValue(25);
        EXPECT_EQ(dlg.EstimateText(), "No size estimate beyond zoom 24");
        Ctrl<QLineEdit>(&dlg, 1111)->clear();
        EXPECT_EQ(dlg.EstimateText(), "No size estimate without an area");
    }
    // Without a cache folder (and with no scheme, or in link mode) nothing is fetched.
    m_server.ResetCounters();
    CFakeServices offline;
    JobSettings none = Job();
    none.Scheme = SCHEME_NONE;
    none.Area.clear();
    JobSettings link = Job();
    link.Alternative = 1;
    struct Case {
        CFakeServices* m_pServices;
        JobSettings m_settings;
    };
    for (const Case& c :
         {Case{&offline, Job()}, Case{&m_services, none}, Case{&m_services, link}}) {
        CAreaDlg dlg(nullptr, *c.m_pServices, c.m_settings);
        dlg.show();
        QCoreApplication::processEvents();
        EXPECT_EQ(dlg.SourceTiles(), nullptr);
        EXPECT_FALSE(dlg.Map().Note().isEmpty());
    }
    EXPECT_EQ(m_server.Requests(), 0);
}

TEST_F(MapTest, AFailingSourceSaysWhyAndTheStoredTilesAreTinted) {
    JobSettings job = Job();
    job.Url = m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&fault=status&code=500";
    job.Retries = 1;
    // One tile of zoom 11 is stored already, under the job's file mask.
    std::filesystem::create_directories(m_files.File("11/1037"));
    WriteFile(m_files.File("11/1037/705.png"), CMapServer::SolidPng(1037, 705, 0));
    CAreaDlg dlg(nullptr, m_services, job);
    dlg.show();
    CMapView& map = dlg.Map();
    map.setFixedSize(512, 512);
    map.SetZoom(11);
    map.CenterOn(2.35, 48.85);
    ASSERT_TRUE(Answered(dlg.SourceTiles(), {11, 1037, 705}));
    ASSERT_TRUE(Answered(dlg.StoredTiles(), {11, 1037, 705}));
    ASSERT_TRUE(Answered(dlg.StoredTiles(), {11, 1036, 705}));
    ASSERT_TRUE(PumpUntil([&] { return dlg.EstimateText().startsWith("No size"); }));
    EXPECT_EQ(dlg.StoredTiles()->Peek({11, 1037, 705}), CMapTiles::State::Image);
    EXPECT_EQ(dlg.StoredTiles()->Peek({11, 1036, 705}), CMapTiles::State::None);
    EXPECT_EQ(dlg.SourceTiles()->Peek({11, 1037, 705}), CMapTiles::State::Error);
    EXPECT_TRUE(dlg.EstimateText().contains("500")) << dlg.EstimateText().toStdString();

    // A file mask that names no place would make every place look stored: no layer then.
    job.Filemask = "{tilex}_{tiley}.png";
    WriteFile(m_files.File("0_0.png"), CMapServer::SolidPng(0, 0, 0));
    CAreaDlg unplaced(nullptr, m_services, job);
    EXPECT_EQ(unplaced.StoredTiles(), nullptr);
}

#ifdef VESK_SHAPE_PROGRAM
TEST_F(MapTest, TheJobsShapeIsDrawnAsItsOutline) {
    ::setenv("VESK_SHAPE", VESK_SHAPE_PROGRAM, 1);
    WriteFile(m_files.File("park.geojson"),
              R"({"type": "Polygon", "coordinates": [[[2.25, 48.82], [2.4, 48.82], )"
              R"([2.3, 48.88], [2.25, 48.82]]]})");
    JobSettings job = Job();
    job.Area.clear();
    job.Shape = m_files.File("park.geojson");
    CAreaDlg dlg(nullptr, m_services, job);
    ASSERT_TRUE(PumpUntil([&] { return !dlg.Map().Rings().empty(); }))
        << dlg.Map().Note().toStdString();
    ASSERT_EQ(dlg.Map().Rings().size(), 1u);
    const std::vector<QPointF>& ring = dlg.Map().Rings()[0];
    ASSERT_GE(ring.size(), 4u);
    // The outline goes through every corner of the polygon and closes.
    for (const QPointF corner : {QPointF(2.25, 48.82), QPointF(2.4, 48.82), QPointF(2.3, 48.88)}) {
        EXPECT_NE(std::find(ring.begin(), ring.end(), corner), ring.end()) << corner.x();
    }
    EXPECT_EQ(ring.front(), ring.back());
}

// "Shape file ..." picks a shape for the job: drawn, counted as the job would plan it, taken by
// OK in place of the area; "Clear shape" goes back to the area, and a file that is no shape
// says why and keeps OK from taking it.
TEST_F(MapTest, AShapePickedInTheDialogIsDrawnCountedAndTaken) {
    ::setenv("VESK_SHAPE", VESK_SHAPE_PROGRAM, 1);
    const std::string park = m_files.File("park.geojson");
    WriteFile(park, R"({"type": "Polygon", "coordinates": [[[2.25, 48.82], [2.4, 48.82], )"
                    R"([2.3, 48.88], [2.25, 48.82]]]})");
    WriteFile(m_files.File("notes.geojson"), "no shape here");
    JobSettings job = Job();
    job.Shapelayer = "old layer";
    CAreaDlg dlg(nullptr, m_services, job);
    dlg.show();
    auto* pick = Ctrl<QPushButton>(&dlg, 1123);
    auto* clear = Ctrl<QPushButton>(&dlg, 1124);
    EXPECT_FALSE(clear->isEnabled());
    // The picker cancelled: nothing changes.
    pick->click();
    EXPECT_EQ(dlg.AreaText(), PARIS);

    m_services.m_strShape = QString::fromStdString(park);
    pick->click();
    EXPECT_EQ(dlg.AreaText(), "");
    EXPECT_EQ(Ctrl<QLineEdit>(&dlg, 1122)->text().toStdString(), park);
    ASSERT_TRUE(PumpUntil([&] { return !dlg.Map().Rings().empty(); }))
        << dlg.TotalText().toStdString();
    // The count is the job's own plan of the shape.
    JobSettings shaped = job;
    shaped.Area.clear();
    shaped.Shape = park;
    shaped.Shapelayer.clear();
    CAreaPlan plan;
    CShapeProgram reader;
    ASSERT_EQ(InitJobPlan(shaped, &reader, plan), "");
    EXPECT_EQ(dlg.TotalText().toStdString(), FormatCount(plan.JobTileCount()) + " tiles in all");
    EXPECT_EQ(dlg.CountLines().size(), 2);
    EXPECT_TRUE(clear->isEnabled());
    JobSettings taken = job;
    dlg.CopyTo(taken);
    EXPECT_EQ(taken.Shape, park);
    EXPECT_EQ(taken.Area, "");
    EXPECT_EQ(taken.Shapelayer, "");
    {
        // The main window names the shape where it names an area, and the ranges are its.
        CTempStore store;
        CVeskDlg main(&store.Store(), &m_services);
        main.ApplyArea(dlg);
        EXPECT_EQ(main.Settings().Shape, park);
        EXPECT_EQ(Ctrl<QLabel>(&main, 1101)->text(), "Shape: park.geojson, zoom levels 10 to 11");
        EXPECT_TRUE(Ctrl<QLineEdit>(&main, 1008)->isReadOnly());
    }

    // No scheme leaves no shape, as it leaves no area.
    JobSettings none = job;
    Ctrl<QComboBox>(&dlg, 1110)->setCurrentIndex(0);
    dlg.CopyTo(none);
    EXPECT_EQ(none.Shape, "");
    Ctrl<QComboBox>(&dlg, 1110)->setCurrentIndex(1);

    // An area typed beside the shape is refused: the job takes one of them.
    Ctrl<QLineEdit>(&dlg, 1111)->setText("2.2");
    EXPECT_TRUE(dlg.TotalText().contains("not both")) << dlg.TotalText().toStdString();
    Ctrl<QLineEdit>(&dlg, 1111)->clear();

    clear->click();
    EXPECT_TRUE(dlg.Map().Rings().empty());
    EXPECT_FALSE(clear->isEnabled());
    dlg.CopyTo(taken);
    EXPECT_EQ(taken.Shape, "");
    EXPECT_TRUE(dlg.TotalText().startsWith("No area")) << dlg.TotalText().toStdString();

    m_services.m_strShape = QString::fromStdString(m_files.File("notes.geojson"));
    pick->click();
    ASSERT_TRUE(PumpUntil([&] { return dlg.TotalText().startsWith("The shape: "); }))
        << dlg.TotalText().toStdString();
    EXPECT_FALSE(dlg.Map().Note().isEmpty());
    m_services.m_messages.clear();
    dlg.accept();
    EXPECT_TRUE(dlg.isVisible());
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_EQ(m_services.m_messages[0].m_strText, dlg.TotalText());
}
#endif

// The Browse window on the tiles of a finished job.
class BrowseTest : public MapTest {
protected:
    void RunJob(CVeskDlg& dlg) { RunParisJob(dlg, m_services); }
    // Runs the Paris job into `output` (empty: the folder tree) in a main dialog, then opens
    // the tiles window from it.
    CBrowseDlg* RunAndOpen(const std::string& output) {
        JobSettings job = Job();
        job.Output = output;
        m_store.Store().Save(job);
        m_pDlg = std::make_unique<CVeskDlg>(&m_store.Store(), &m_services);
        RunJob(*m_pDlg);
        Ctrl<QPushButton>(m_pDlg.get(), 1109)->click();
        auto* browse = m_pDlg->findChild<CBrowseDlg*>();
        EXPECT_NE(browse, nullptr);
        return browse;
    }
    // Clicks the middle of the XYZ tile on the window's map.
    void ClickTile(CBrowseDlg& browse, const MapPlace& place) {
        CMapView& map = browse.Map();
        map.SetZoom(place.m_nZoom);
        const double n = std::ldexp(1.0, place.m_nZoom);
        const double lon = (place.m_nColumn + 0.5) / n * 360.0 - 180.0;
        const double lat =
            std::atan(std::sinh(M_PI * (1 - 2 * (place.m_nRow + 0.5) / n))) * 180.0 / M_PI;
        map.CenterOn(lon, lat);
        QTest::mouseClick(&map, Qt::LeftButton, {}, map.rect().center());
        ASSERT_TRUE(PumpUntil([&] { return !browse.TileText().contains("reading"); }));
    }

    const QStringList m_paris = {"Zoom 10: 2 tiles (x 518-519, y 352-352)",
                                 "Zoom 11: 6 tiles (x 1036-1038, y 704-705)"};
    CTempStore m_store;
    std::unique_ptr<CVeskDlg> m_pDlg;
};

TEST_F(BrowseTest, AnMbtilesFileShowsItsZoomLevelsAndAnyTileAsStored) {
    const std::string file = m_files.File("paris.mbtiles");
    CBrowseDlg* browse = RunAndOpen(file);
    ASSERT_NE(browse, nullptr);
    EXPECT_EQ(browse->Place().toStdString(), file);
    EXPECT_EQ(browse->ZoomLines(), m_paris);
    QListWidget* zooms = Ctrl<QListWidget>(browse, 1151);
    // It opens on the deepest zoom level whose tiles all show: zoom 11's three columns (768
    // pixels) are wider than the map, and zoom 10 is the shallowest.
    ASSERT_LT(browse->Map().width(), 768);
    EXPECT_EQ(browse->Map().Zoom(), 10);
    // The list follows the map's zoom level.
    for (const auto& [zoom, row] : {std::pair{11, 1}, {10, 0}, {12, -1}}) {
        browse->Map().SetZoom(zoom);
        EXPECT_EQ(zooms->currentRow(), row) << zoom;
    }

    ClickTile(*browse, {11, 1037, 705});
    EXPECT_TRUE(browse->TileText().startsWith("Zoom 11, column 1037, row 705 (TMS row 1342): "))
        << browse->TileText().toStdString();
    QImage expected;
    const std::string png = CMapServer::SolidPng(1037, 705, TILE_BYTES);
    ASSERT_TRUE(expected.loadFromData(reinterpret_cast<const uchar*>(png.data()),
                                      static_cast<int>(png.size())));
    ASSERT_EQ(browse->TileImage().size(), QSize(256, 256));
    EXPECT_EQ(browse->TileImage().pixel(10, 10), expected.pixel(10, 10));
    EXPECT_TRUE(browse->TileText().endsWith("10,240 bytes, 256 x 256 pixels"));
    // Outside the job's tiles there is nothing stored.
    ClickTile(*browse, {11, 1040, 705});
    EXPECT_TRUE(browse->TileText().endsWith(": no tile stored"))
        << browse->TileText().toStdString();

    // A new job closes the window: no reader keeps the file that the job writes.
    const QPointer<CBrowseDlg> open = browse;
    RunJob(*m_pDlg);
    EXPECT_TRUE(PumpUntil([&] { return open.isNull(); }));
}

TEST_F(BrowseTest, AGeoPackageShowsTheExtentOfEachZoomLevel) {
    CBrowseDlg* browse = RunAndOpen(m_files.File("paris.gpkg"));
    ASSERT_NE(browse, nullptr);
    EXPECT_EQ(browse->ZoomLines(),
              (QStringList{"Zoom 10: x 518-519, y 352-352", "Zoom 11: x 1036-1038, y 704-705"}));
    ClickTile(*browse, {11, 1036, 704});
    EXPECT_TRUE(browse->TileText().endsWith("10,240 bytes, 256 x 256 pixels"))
        << browse->TileText().toStdString();
}

TEST_F(BrowseTest, AFolderTreeOpensWithItsRowsAndWhatIsNoTreeSaysWhy) {
    CBrowseDlg* browse = RunAndOpen(std::string());
    ASSERT_NE(browse, nullptr);
    EXPECT_EQ(browse->ZoomLines(), m_paris);
    ClickTile(*browse, {10, 519, 352});
    EXPECT_TRUE(browse->TileText().endsWith("10,240 bytes, 256 x 256 pixels"))
        << browse->TileText().toStdString();
    // Counted as TMS rows the same files lie in the southern half.
    Ctrl<QComboBox>(browse, 1156)->setCurrentIndex(1);
    EXPECT_EQ(browse->ZoomLines().front().toStdString(), "Zoom 10: 2 tiles (x 518-519, y 671-671)");

    // A folder of other files, and no file at all: a box that names the place; the tiles
    // shown before stay.
    TempDir other;
    WriteFile(other.File("notes.txt"), "x");
    for (const std::string& place : {other.Path(), m_files.File("none.mbtiles")}) {
        m_services.m_messages.clear();
        m_services.m_strTiles = QString::fromStdString(place);
        Ctrl<QPushButton>(browse, place.ends_with(".mbtiles") ? 1154 : 1153)->click();
        ASSERT_EQ(m_services.m_messages.size(), 1u) << place;
        EXPECT_TRUE(
            m_services.m_messages[0].m_strText.contains(QString::fromStdString(place).chopped(1)))
            << m_services.m_messages[0].m_strText.toStdString();
        EXPECT_EQ(browse->ZoomLines().size(), 2);
    }
    EXPECT_EQ(m_services.m_tilesPickers, (std::vector<bool>{true, false}));
}

// A vector tile (MVT) of two layers, each only a name and a version, as protobuf.
std::string VectorTile() {
    auto field = [](int number, const std::string& bytes) {
        return std::string(1, static_cast<char>(number << 3 | 2)) +
               static_cast<char>(bytes.size()) + bytes;
    };
    const std::string version("\x78\x02", 2);  // field 15, varint 2
    return field(3, field(1, "water") + version) + field(3, field(1, "roads") + version);
}

// The window does not draw vector tiles and says so, on the map and for the clicked tile.
TEST_F(BrowseTest, VectorTilesAreShownAsNotDrawn) {
    TempDir tree;
    const std::string tile = VectorTile();
    for (const char* path : {"10/518", "10/519"}) {
        std::filesystem::create_directories(tree.File(path));
    }
    WriteFile(tree.File("10/518/352.pbf"), tile);
    WriteFile(tree.File("10/519/352.pbf"), tile);
    CBrowseDlg browse(nullptr, m_services, true);
    browse.show();
    m_services.m_strTiles = QString::fromStdString(tree.Path());
    Ctrl<QPushButton>(&browse, 1153)->click();
    ASSERT_TRUE(m_services.m_messages.empty()) << m_services.m_messages[0].m_strText.toStdString();
    EXPECT_TRUE(browse.Map().VectorNotice().isEmpty());
    ClickTile(browse, {10, 518, 352});
    EXPECT_EQ(browse.TileText().toStdString(),
              "Zoom 10, column 518, row 352 (TMS row 671): a vector tile (MVT) of " +
                  std::to_string(tile.size()) +
                  " bytes, layers water, roads; this window does not draw vector tiles");
    EXPECT_TRUE(browse.TileImage().isNull());
    ASSERT_TRUE(PumpUntil([&] { return !browse.Map().VectorNotice().isEmpty(); }));
    EXPECT_TRUE(browse.Map().VectorNotice().contains("Vector tiles (MVT)"));
}

// The Area map of a vector tile server: the same notice, and the estimate from the tiles'
// sizes.
TEST_F(MapTest, AVectorSourceSaysItsTilesAreNotDrawn) {
    httplib::Server server;
    const std::string tile = VectorTile();
    server.Get(R"(/(\d+)/(\d+)/(\d+)\.pbf)",
               [&tile](const httplib::Request&, httplib::Response& res) {
                   res.set_content(tile, "application/vnd.mapbox-vector-tile");
               });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread listening([&server] { server.listen_after_bind(); });
    JobSettings job = Job();
    job.Url = "http://127.0.0.1:" + std::to_string(port) + "/{z}/{x}/{y}.pbf";
    {
        CAreaDlg dlg(nullptr, m_services, job);
        const MapPlace middle = ShowParis(dlg);
        ASSERT_NE(dlg.SourceTiles(), nullptr);
        EXPECT_EQ(dlg.SourceTiles()->Peek(middle), CMapTiles::State::Vector);
        EXPECT_TRUE(dlg.Map().VectorNotice().contains("does not draw them"));
        ASSERT_TRUE(PumpUntil([&] { return dlg.EstimateText().startsWith("About"); }))
            << dlg.EstimateText().toStdString();
    }
    server.stop();
    listening.join();
}

}  // namespace
