// The Area dialog and the jobs it makes: the count as the user types, the ranges it takes
// over in the main dialog, and whole jobs into a z/x/y tree and into an MBTiles file.

#include <sqlite3.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <filesystem>
#include <set>

#include "app/AreaDlg.h"
#include "app/TileDecoder.h"
#include "app/VeskDlg.h"
#include "geo/GeoArea.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/ParisJob.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

JobSettings ParisArea() {
    JobSettings s;
    s.Scheme = 1;
    s.Area = PARIS;
    s.Zoom1 = 10;
    s.Zoom2 = 11;
    return s;
}

// The application object must exist before a test builds its first widget, so SetUp makes sure of
// it. The fake services stand in for message boxes, questions and file pickers: a test sets the
// answer beforehand and reads afterwards what was asked.
class AreaDlgTest : public ::testing::Test {
protected:
    void SetUp() override { GuiApp(); }
    CFakeServices m_services;
};

TEST_F(AreaDlgTest, TheCountFollowsTheTypingAndABadAreaShowsWhy) {
    CAreaDlg dlg(nullptr, m_services, ParisArea());
    EXPECT_EQ(dlg.CountLines(), (QStringList{"Zoom 10: 2 tiles", "Zoom 11: 6 tiles"}));
    EXPECT_EQ(dlg.TotalText(), "8 tiles in all");
    // Lowering the last zoom level to 10 drops the six tiles of zoom 11; the setter alone must
    // refresh the total.
    Ctrl<QSpinBox>(&dlg, 1116)->setValue(10);
    EXPECT_EQ(dlg.TotalText(), "2 tiles in all");

    struct Case {
        const char* m_szNorth;
        const char* m_szArea;
    };
    // Each case pairs what is typed into the north box with the whole area text it makes: empty,
    // out of range, and not a number. The expected message comes from ParseArea itself, so the
    // test holds the dialog to the parser and not to a wording.
    for (const Case& c : {Case{"", "2.2,48.8,2.5,"}, Case{"95", "2.2,48.8,2.5,95"},
                          Case{"4x", "2.2,48.8,2.5,4x"}}) {
        Ctrl<QLineEdit>(&dlg, 1114)->setText(c.m_szNorth);
        GeoArea area;
        const std::string message = ParseArea(c.m_szArea, area);
        ASSERT_FALSE(message.empty()) << c.m_szArea;
        EXPECT_EQ(dlg.TotalText().toStdString(), message) << c.m_szArea;
        EXPECT_TRUE(dlg.CountLines().isEmpty()) << c.m_szArea;
        // OK keeps the dialog open and says why.
        m_services.m_messages.clear();
        dlg.accept();
        // Rejected is also the result of a dialog that was never closed, so this shows that
        // accept() did not go through.
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
        ASSERT_EQ(m_services.m_messages.size(), 1u);
        EXPECT_EQ(m_services.m_messages[0].m_strText.toStdString(), message);
    }
    // The area is made valid again first, so that the complaint can only be about "abc" in the
    // other box.
    Ctrl<QLineEdit>(&dlg, 1114)->setText("48.9");
    Ctrl<QLineEdit>(&dlg, 1117)->setText("404,abc");
    EXPECT_TRUE(dlg.TotalText().startsWith("Missing: ")) << dlg.TotalText().toStdString();
}

TEST_F(AreaDlgTest, OkFillsTheSettingsAndTheAreaTakesOverTheRanges) {
    CTempStore store;
    CVeskDlg main(&store.Store(), &m_services);
    // Two ranges with values of their own, to see later that the area hides them without
    // overwriting them.
    main.Settings().X1 = 3;
    main.Settings().Y2 = 7;
    main.UpdateData(false);
    {
        CAreaDlg area(&main, m_services, main.Settings());
        Ctrl<QComboBox>(&area, 1110)->setCurrentIndex(1);
        Ctrl<QLineEdit>(&area, 1111)->setText("2.2");
        Ctrl<QLineEdit>(&area, 1112)->setText("48.8");
        // The leading blank must not reach the record, where the area is compared as a whole
        // string.
        Ctrl<QLineEdit>(&area, 1113)->setText(" 2.5");
        Ctrl<QLineEdit>(&area, 1114)->setText("48.9");
        Ctrl<QSpinBox>(&area, 1115)->setValue(10);
        Ctrl<QSpinBox>(&area, 1116)->setValue(11);
        Ctrl<QLineEdit>(&area, 1117)->setText("204,404");
        main.ApplyArea(area);
    }
    // A reference, so the checks further down see what later calls change in the record.
    const JobSettings& s = main.Settings();
    EXPECT_EQ(s.Scheme, 1);
    EXPECT_EQ(s.Area, PARIS);
    EXPECT_EQ(s.Zoom1, 10);
    EXPECT_EQ(s.Zoom2, 11);
    EXPECT_EQ(s.Missing, "204,404");
    EXPECT_EQ(Ctrl<QLabel>(&main, 1101)->text(), "Area: 2 zoom levels, 8 tiles");
    // Zoom 10's ranges, read-only; the typed ones stay in the record.
    const std::pair<int, const char*> shown[] = {{1008, "518"}, {1009, "519"}, {1010, "352"},
                                                 {1011, "352"}, {1014, "1"},   {1015, "1"}};
    for (const auto& [id, text] : shown) {
        EXPECT_EQ(Ctrl<QLineEdit>(&main, id)->text(), text) << id;
        EXPECT_TRUE(Ctrl<QLineEdit>(&main, id)->isReadOnly()) << id;
    }
    // Reading the boxes back while they show the area's ranges must not store those: X1 has to
    // stay 3, not become 518.
    ASSERT_TRUE(main.UpdateData(true));
    EXPECT_EQ(s.X1, 3);
    EXPECT_EQ(s.Y2, 7);

    // Scheme "None" clears the area and gives the boxes back with the typed ranges.
    {
        CAreaDlg area(&main, m_services, main.Settings());
        Ctrl<QComboBox>(&area, 1110)->setCurrentIndex(0);
        main.ApplyArea(area);
    }
    EXPECT_EQ(s.Scheme, 0);
    EXPECT_EQ(s.Area, "");
    EXPECT_EQ(Ctrl<QLabel>(&main, 1101)->text(), "");
    EXPECT_EQ(Ctrl<QLineEdit>(&main, 1008)->text(), "3");
    EXPECT_FALSE(Ctrl<QLineEdit>(&main, 1008)->isReadOnly());
}

// Choosing a scheme where there was none asks once whether to use the Vesk headers. Yes sets them,
// no leaves the headers as they were, and settings that have them already raise no question.
TEST_F(AreaDlgTest, AFirstSchemeOffersTheVeskHeaders) {
    struct Case {
        bool m_bAlreadyVesk;
        bool m_bAnswer;
        std::size_t m_nQuestions;
        bool m_bVeskAfter;
    };
    for (const Case& c :
         {Case{false, true, 1, true}, Case{false, false, 1, false}, Case{true, true, 0, true}}) {
        JobSettings s;
        if (c.m_bAlreadyVesk) {
            s.Headers = HEADERS_VESK;
        }
        m_services.m_questions.clear();
        m_services.m_bAnswerYes = c.m_bAnswer;
        CAreaDlg area(nullptr, m_services, s);
        Ctrl<QComboBox>(&area, 1110)->setCurrentIndex(2);
        Ctrl<QComboBox>(&area, 1110)->setCurrentIndex(1);  // one offer, not one per change
        EXPECT_EQ(m_services.m_questions.size(), c.m_nQuestions);
        area.CopyTo(s);
        EXPECT_EQ(s.Headers == HEADERS_VESK, c.m_bVeskAfter);
        EXPECT_EQ(s.Scheme, 1);
    }
}

// Jobs from the dialog against the loopback map server.
class AreaJobTest : public AreaDlgTest {
protected:
    // The base SetUp runs first because the dialogs need the application. If the server does not
    // start, the fatal assertion keeps the test body from running.
    void SetUp() override {
        AreaDlgTest::SetUp();
        ASSERT_TRUE(m_server.Start());
#ifdef VESK_MOSAIC_PROGRAM
        ::setenv("VESK_MOSAIC", VESK_MOSAIC_PROGRAM, 1);
#endif
    }
    void TearDown() override {
        m_server.Stop();
    }

    // Call it only after SetUp, since the job's address comes from the started server.
    JobSettings Job() const {
        return ParisJob(m_server.BaseUrl(), m_files.Path(), "&solid=1");
    }
    void Run(CVeskDlg& dlg) { RunParisJob(dlg, m_services); }

    const std::set<std::string> m_paris = {"10/518/352.png",  "10/519/352.png",  "11/1036/704.png",
                                           "11/1037/704.png", "11/1038/704.png", "11/1036/705.png",
                                           "11/1037/705.png", "11/1038/705.png"};
    CMapServer m_server;
    TempDir m_files;
    // The main dialog is given a pointer to this store; as a fixture member it outlives the
    // dialog, which is local to each test body.
    CTempStore m_store;
};

TEST_F(AreaJobTest, AnAreaJobFetchesExactlyItsTilesIntoATreeAndMakesAPicture) {
    // Saved before the dialog is built, which takes its job from the store.
    m_store.Store().Save(Job());
    CVeskDlg dlg(&m_store.Store(), &m_services);
    Run(dlg);
    std::set<std::string> files;
    // Collects files only, as paths relative to the folder, so that the comparison catches a
    // surplus tile as well as a missing one. It has to come before the picture is made, because
    // paris.tif goes into the same folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_files.Path())) {
        if (entry.is_regular_file()) {
            files.insert(std::filesystem::relative(entry.path(), m_files.Path()).string());
        }
    }
    EXPECT_EQ(files, m_paris);
    EXPECT_EQ(ReadFile(m_files.File("11/1037/705.png")), CMapServer::SolidPng(1037, 705, 0));

    QPushButton* picture = Ctrl<QPushButton>(&dlg, 1106);
    ASSERT_TRUE(picture->isVisible());
    const std::string tif = m_files.File("paris.tif");
    // The picker's answer must be in place before the click, which asks for the file name.
    m_services.m_strOutputFile = QString::fromStdString(tif);
    picture->click();
    // The picture is made while the event loop runs, so the test keeps pumping events until it is
    // done, for at most a minute.
    ASSERT_TRUE(PumpUntil([&] { return !dlg.PictureRunning(); }, std::chrono::seconds(60)));
    EXPECT_EQ(m_services.m_outputSuffixes.back(), "tif");
    EXPECT_TRUE(Exists(tif));
    EXPECT_EQ(dlg.findChild<QLabel*>("resultLabel")->text().toStdString(), "Picture saved: " + tif);
}

TEST_F(AreaJobTest, AnMbtilesJobWritesEveryTileIntoTheFile) {
    JobSettings job = Job();
    job.Output = m_files.File("paris.mbtiles");
    m_store.Store().Save(job);
    CVeskDlg dlg(&m_store.Store(), &m_services);
    // The dialog has to tell from the saved output path alone that the job writes a single file,
    // and show that path.
    EXPECT_EQ(Ctrl<QComboBox>(&dlg, 1102)->currentIndex(), 1);
    EXPECT_EQ(Ctrl<QLineEdit>(&dlg, 1003)->text().toStdString(), job.Output);
    Run(dlg);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(job.Output.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM tiles WHERE zoom_level IN (10, 11)", -1,
                                 &query, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(query, 0), 8);
    // The statement is finalized before the close, because sqlite3_close refuses a connection that
    // still has one open.
    sqlite3_finalize(query);
    sqlite3_close(db);
    // No tile went into the folder.
    EXPECT_FALSE(Exists(m_files.File("10")));

    // "Open folder" shows the folder that holds the file.
    Ctrl<QPushButton>(&dlg, 1081)->click();
    ASSERT_EQ(m_services.m_openedUrls.size(), 1u);
    EXPECT_EQ(std::filesystem::path(m_services.m_openedUrls[0].toLocalFile().toStdString()),
              std::filesystem::path(job.Output).parent_path());
}

}  // namespace
