// The settings store over an INI file, directly and through the main dialog.

#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTreeWidget>
#include <sstream>

#include "app/VeskDlg.h"
#include "tests/gui/GuiTestSupport.h"

using namespace vesktest;

namespace {

// The record with unusual values that the round-trip tests use in two ways. Saved and loaded back,
// it shows that a value survives the INI format. Handed to Load as the target, it shows that Load
// overwrites what was there, since a field left alone would keep its odd value. Later tests also
// rely on its details, such as the four rows, the area and the file name in Output.
JobSettings EveryFieldChanged() {
    JobSettings s;
    s.Method = 2;
    s.Url = "http://tiles.example.org/cgi-bin/map?l=a,b&x={x}";
    s.Url2 = "tile.png";
    s.Alternative = 1;
    s.Path = "/srv/tiles/ with blank/";
    s.Filemask = "{x}_{y}.png";
    s.Maxsockets = 32;
    s.X1 = -5;
    s.X2 = 511;
    s.Y1 = 7;
    // The lowest 32-bit integer. It is written as a subtraction because 2147483648 does not fit an
    // int, so negating that literal would not give an int.
    s.Y2 = -2147483647 - 1;
    s.Stepx = -1;
    s.Stepy = 3;
    s.Headers = HEADERS_IE4;
    s.Retries = 0;
    s.Timeout_c = 1;
    s.Timeout_r = 2147483647;
    s.Timeout_s = 3;
    s.Useproxy = 1;
    s.Proxy = "proxy.local:8080";
    s.Minxy = 50;
    s.Mintile = 0;
    s.Skipexist = 0;
    s.Tooltips = 0;
    s.Random = 7;
    s.Replace11 = "@start";
    s.Replace12 = "\xC5\xBEluv\xC3\xA9";  // UTF-8 letters
    // Blanks at both ends survive only if the INI value is written in quotes.
    s.Replace21 = " padded ";
    // A semicolon, an equals sign and quotes all mean something in INI text, so this value needs
    // quoting and escaping.
    s.Replace22 = "semi;colon=\"q\"";
    s.Maxrate = 250;
    s.Waitretry = 1;
    s.Keepgoing = 1;
    s.Checktiles = 1;
    s.Scheme = 1;
    s.Zoom1 = 3;
    s.Zoom2 = 12;
    s.Area = "5.5, 45,6.5,46";  // commas, which an INI value would otherwise split into a list
    s.Missing = "204,404";
    s.Output = "/data/a b.mbtiles";
    s.Maxtilesize = 0;
    s.Maxtime = 30;
    // Rows are an ordered list, not a map: the empty row and the second "q" must come back in
    // place. Other tests look for row 2 ("a b") and the value of row 3 ("dup") by index.
    s.Variables = {{"q", "map tiles"}, {"", ""}, {"a b", "x&y=z"}, {"q", "dup"}};
    return s;
}

// The settings of this record and the store they made before the map settings existed.
JobSettings Classic() {
    // Fields not set here keep their defaults, which is also what Load must give for keys that the
    // old store lacks. That lets one record serve for both saving and loading.
    JobSettings s;
    s.Method = 2;
    s.Url = "http://other.example.net/t?x={x}&l=a,b";
    s.Url2 = "tile.png";
    s.Alternative = 1;
    s.Path = "/srv/tiles/ with blank/";
    s.Filemask = "{x}_{y}.png";
    s.Maxsockets = 32;
    s.X1 = -5;
    s.X2 = 500;
    s.Y1 = 7;
    s.Y2 = -9;
    s.Stepx = 3;
    s.Stepy = -2;
    // The line break is stored as the escape \r\n, so the entry stays on a single line of the
    // file.
    s.Headers = "X-Other: 1\r\n";
    s.Retries = 0;
    s.Timeout_c = -1;
    s.Timeout_r = 2;
    s.Timeout_s = 3;
    s.Useproxy = 1;
    s.Proxy = "127.0.0.1:8080";
    s.Minxy = 20;
    s.Mintile = 0;
    s.Skipexist = 0;
    s.Tooltips = 0;
    s.Random = 1;
    s.Replace11 = "r11";
    s.Replace12 = "semi;colon=\"q\"";
    s.Replace21 = " padded ";
    s.Variables = {{"a", "1"}, {"q", "map tiles"}};
    return s;
}
// Serves as the expected output of Save and as input for Load. It is a raw string, so the
// backslashes are the very characters in the file. Keys stand in the sorted order in which
// QSettings writes them, and %20 is its encoding of the blank in a section name such as "Variable
// 0".
const char* const CLASSIC_STORE = R"([General]
Alternative=1
Checktiles=0
Filemask={x}_{y}.png
Headers=X-Other: 1\r\n
Keepgoing=0
Maxrate=0
Maxsockets=32
Method=2
Mintile=0
Minxy=20
Path=/srv/tiles/ with blank/
Proxy=127.0.0.1:8080
Random=1
Replace11=r11
Replace12="semi;colon=\"q\""
Replace21=" padded "
Replace22=
Retries=0
Skipexist=0
Stepx=3
Stepy=-2
Timeout_c=-1
Timeout_r=2
Timeout_s=3
Tooltips=0
Url="http://other.example.net/t?x={x}&l=a,b"
Url2=tile.png
Useproxy=1
Variables=2
Waitretry=0
X1=-5
X2=500
Y1=7
Y2=-9

[Variable%200]
Name=a
Value=1

[Variable%201]
Name=q
Value=map tiles
)";

// Each test gets its own store file, because GoogleTest builds a new fixture object, and with it a
// new temporary directory, for every test.
class SettingsStoreTest : public ::testing::Test {
protected:
    // The store member is built before SetUp runs. The application has to exist only before the
    // first widget, and widgets are made in the test bodies.
    void SetUp() override { GuiApp(); }
    CTempStore m_store;
};

// Load starts from a record full of other values, so equality with the defaults means that each
// compared field was reset and the four rows were dropped.
TEST_F(SettingsStoreTest, EmptyStoreGivesTheDefaultsAndSavesEveryEntry) {
    JobSettings loaded = EveryFieldChanged();
    m_store.Store().Load(loaded);
    EXPECT_EQ(loaded, JobSettings{});

    m_store.Store().Save(loaded);
    // Reopen syncs the store's QSettings first; without that, saved values might not have reached
    // the file yet.
    auto ini = m_store.Reopen();
    // The loop follows the key table, so a key added there is checked here without a change to the
    // test.
    for (const SettingKey& key : SettingKeys()) {
        EXPECT_TRUE(ini->contains(key.m_szName)) << key.m_szName;
    }
    EXPECT_EQ(ini->value("Variables").toInt(), 0);
    // With no rows there is nothing to put into a "Variable n" section, so the file has no groups
    // at all.
    EXPECT_TRUE(ini->childGroups().isEmpty());
}

// Loads through a second store object over a second QSettings, so nothing remembered by the first
// store object can help the result.
TEST_F(SettingsStoreTest, EveryFieldAndRowSurvivesSaveAndLoad) {
    const JobSettings saved = EveryFieldChanged();
    m_store.Store().Save(saved);
    auto ini = m_store.Reopen();
    CSettingsStore other(*ini);
    JobSettings loaded;
    other.Load(loaded);
    EXPECT_EQ(loaded, saved);
    // Sections are numbered from 0, so "Variable 2" holds the third row.
    EXPECT_EQ(ini->value("Variable 2/Name").toString(), "a b");
}

TEST_F(SettingsStoreTest, ClassicEntriesKeepTheirBytesAndAnOldStoreLoadsWithTheNewDefaults) {
    m_store.Store().Save(Classic());
    // Called only for its sync; the returned object is dropped. ReadFile below looks at the raw
    // bytes, which must be on disk by then.
    m_store.Reopen();
    const std::string written = ReadFile(m_store.Path().toStdString());
    // Every line of the old store, in its order; the new keys only add lines.
    std::istringstream expected(CLASSIC_STORE);
    // Where the next search begins. It moves past each match, so a line that exists but stands too
    // early is not found, while additional lines in between are skipped.
    std::size_t at = 0;
    for (std::string line; std::getline(expected, line);) {
        // The line break belongs to the search text, so "X1=-5" does not match the beginning of
        // "X1=-50".
        const std::size_t found = written.find(line + "\n", at);
        ASSERT_NE(found, std::string::npos) << line << " in:\n" << written;
        // The extra 1 steps over the line break: an 8-character line found at 100 makes the next
        // search start at 109.
        at = found + line.size() + 1;
    }

    // Replaces the file behind the fixture's own QSettings, so a new QSettings object is made for
    // the reading.
    WriteFile(m_store.Path().toStdString(), CLASSIC_STORE);
    auto ini = std::make_unique<QSettings>(m_store.Path(), QSettings::IniFormat);
    // Starts from changed values, so a key missing from the old store must be set to its default
    // and not merely skipped.
    JobSettings loaded = EveryFieldChanged();
    CSettingsStore(*ini).Load(loaded);
    EXPECT_EQ(loaded, Classic());
}

TEST_F(SettingsStoreTest, SectionsBeyondTheCountStayAndAreNotRead) {
    JobSettings s;
    s.Variables = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}};
    m_store.Store().Save(s);
    // Going from five rows to three lowers the count but leaves sections 3 and 4 in the file.
    s.Variables.resize(3);
    m_store.Store().Save(s);
    auto ini = m_store.Reopen();
    EXPECT_EQ(ini->value("Variables").toInt(), 3);
    // Section 4 is the fifth row of the first save, beyond the new count of 3.
    EXPECT_EQ(ini->value("Variable 4/Name").toString(), "e");
    JobSettings loaded;
    m_store.Store().Load(loaded);
    EXPECT_EQ(loaded.Variables, s.Variables);
}

// Three rows are counted, but section 1 is absent and section 2 has no value. Each missing entry
// becomes "Error" by itself, so the name in section 2 is kept. Rows are not skipped, and the list
// has as many as were counted.
TEST_F(SettingsStoreTest, MissingSectionsGiveErrorRows) {
    QSettings& ini = m_store.Settings();
    ini.setValue("Variables", 3);
    ini.setValue("Variable 0/Name", "zoom");
    ini.setValue("Variable 0/Value", "3");
    ini.setValue("Variable 2/Name", "only name");
    JobSettings loaded;
    m_store.Store().Load(loaded);
    const FormFieldList expected = {{"zoom", "3"}, {"Error", "Error"}, {"only name", "Error"}};
    EXPECT_EQ(loaded.Variables, expected);

    // The first pass starts with the three rows loaded above, so an empty result also shows that
    // Load clears the old list.
    for (const char* count : {"0", "-4", "junk"}) {
        ini.setValue("Variables", count);
        m_store.Store().Load(loaded);
        EXPECT_TRUE(loaded.Variables.empty()) << count;
    }
}

TEST_F(SettingsStoreTest, NumbersThatAreNot32BitCountAsMissing) {
    // Hand-written INI text, as a user or an older program might leave it.
    WriteFile(m_store.Path().toStdString(),
              "[General]\n"
              "X1=99999999999\n"
              "X2=abc\n"
              "Y1=\" 12 \"\n"
              "Y2=-2147483648\n"
              "Stepx=1.5\n"
              "Stepy=\n"
              "Maxsockets=0\n"
              "Minxy=50\n"
              "Method=7\n"
              "Url=http://a/b,c\n");
    auto ini = std::make_unique<QSettings>(m_store.Path(), QSettings::IniFormat);
    CSettingsStore store(*ini);
    JobSettings loaded;
    store.Load(loaded);
    const JobSettings defaults;
    // 99999999999 is above 2147483647. It is neither cut down nor clamped; the entry counts as
    // missing.
    EXPECT_EQ(loaded.X1, defaults.X1);
    EXPECT_EQ(loaded.X2, defaults.X2);
    // The quotes in the file keep the blanks, and the number is still accepted without them.
    EXPECT_EQ(loaded.Y1, 12);
    // The lowest 32-bit value is inside the range and must not be taken for an overflow.
    EXPECT_EQ(loaded.Y2, -2147483647 - 1);
    EXPECT_EQ(loaded.Stepx, defaults.Stepx);
    EXPECT_EQ(loaded.Stepy, defaults.Stepy);
    // No range is checked on loading.
    EXPECT_EQ(loaded.Maxsockets, 0);
    EXPECT_EQ(loaded.Minxy, 50);
    EXPECT_EQ(loaded.Method, 7);
    // QSettings splits an unquoted value at its commas into a list, so loading has to join the
    // pieces again to give the whole address.
    EXPECT_EQ(loaded.Url, "http://a/b,c");
}

TEST_F(SettingsStoreTest, ADamagedCountCannotExhaustMemory) {
    m_store.Settings().setValue("Variables", 2000000000);
    JobSettings loaded;
    m_store.Store().Load(loaded);
    // The count is cut to 65536 rows. No section exists for any of them, so the last one is an
    // "Error" row like the others.
    EXPECT_EQ(loaded.Variables.size(), 65536u);
    EXPECT_EQ(loaded.Variables.back(), (FormField{"Error", "Error"}));
}

// Through the dialog: loaded at initialisation, saved once when the window goes away.
class DialogStoreTest : public SettingsStoreTest {
protected:
    // The dialog gets plain pointers to the store and the services. Both are fixture members and
    // outlive a dialog held in a test body.
    std::unique_ptr<CVeskDlg> Open() {
        return std::make_unique<CVeskDlg>(&m_store.Store(), &m_services);
    }
    CFakeServices m_services;
};

TEST_F(DialogStoreTest, TheDialogShowsTheStoreAndWritesItBack) {
    m_store.Store().Save(EveryFieldChanged());
    {
        // The inner scope ends the dialog's life before the store is read again, because saving
        // happens when the window goes away.
        auto dlg = Open();
        EXPECT_EQ(Ctrl<QLineEdit>(dlg.get(), 1001)->text().toStdString(), EveryFieldChanged().Url);
        // The record's area makes the ranges: its first zoom level (3) shown, read-only; the
        // typed ranges are kept in the record and go back to the store as they were.
        EXPECT_EQ(Ctrl<QLineEdit>(dlg.get(), 1011)->text(), "2");
        EXPECT_TRUE(Ctrl<QLineEdit>(dlg.get(), 1011)->isReadOnly());
        // The method buttons are numbered from 1028, so Method 2 is button 1030, POST.
        EXPECT_TRUE(Ctrl<QRadioButton>(dlg.get(), 1030)->isChecked());
        EXPECT_EQ(dlg->Fields(), EveryFieldChanged().Variables);
        EXPECT_EQ(dlg->CurrentField(), -1);
        EXPECT_TRUE(Ctrl<QTreeWidget>(dlg.get(), 1027)->selectedItems().isEmpty());
        EXPECT_FALSE(dlg->ToolTipsEnabled());

        // The path box holds the MBTiles file while that is the choice; "Folder" shows the
        // folder's path, and going back finds the file untouched.
        EXPECT_EQ(Ctrl<QLineEdit>(dlg.get(), 1003)->text().toStdString(), "/data/a b.mbtiles");
        Ctrl<QComboBox>(dlg.get(), 1102)->setCurrentIndex(0);
        // Typed while "Folder" is chosen, so the text belongs to Path and leaves Output alone.
        Ctrl<QLineEdit>(dlg.get(), 1003)->setText("/data/new/");
        Ctrl<QComboBox>(dlg.get(), 1102)->setCurrentIndex(1);
        EXPECT_EQ(Ctrl<QLineEdit>(dlg.get(), 1003)->text().toStdString(), "/data/a b.mbtiles");
        dlg->ReplaceFields({{"b", "2"}, {"a", "1"}});
        EXPECT_TRUE(dlg->close());  // idle: the gate lets it go
    }
    // Only the path and the rows were edited. All the rest, including the typed ranges hidden by
    // the area, must return unchanged.
    JobSettings expected = EveryFieldChanged();
    expected.Path = "/data/new/";
    expected.Variables = {{"b", "2"}, {"a", "1"}};
    auto ini = m_store.Reopen();
    CSettingsStore store(*ini);
    JobSettings loaded;
    store.Load(loaded);
    EXPECT_EQ(loaded, expected);
    EXPECT_EQ(ini->value("Variable 3/Value").toString(), "dup");  // left over, not read
    EXPECT_TRUE(m_services.m_messages.empty());
}

TEST_F(DialogStoreTest, StoredMethodSevenShowsNoButtonAndIsSavedAsMinusOne) {
    m_store.Settings().setValue("Method", 7);
    {
        auto dlg = Open();
        // Buttons 1028 to 1030 stand for methods 0 to 2, so a stored 7 matches none of them.
        for (int id : {1028, 1029, 1030}) {
            EXPECT_FALSE(Ctrl<QRadioButton>(dlg.get(), id)->isChecked()) << id;
        }
        EXPECT_EQ(dlg->Settings().Method, -1);
        // -1 counts as form on.
        EXPECT_TRUE(FindCtrl(dlg.get(), 1027)->isEnabled());
    }
    // The dialog is gone by now, and its save has replaced the 7 with the -1 that stands for no
    // button.
    EXPECT_EQ(m_store.Reopen()->value("Method").toInt(), -1);
}

TEST_F(DialogStoreTest, ARejectedIntegerAtCloseIsReportedOnceAndTheRestIsSaved) {
    {
        auto dlg = Open();
        Ctrl<QLineEdit>(dlg.get(), 1001)->setText("http://kept/");
        Ctrl<QLineEdit>(dlg.get(), 1010)->setText("x");
        // Drops anything reported while editing, so the count below covers only the closing of the
        // window.
        m_services.m_messages.clear();
    }
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_EQ(m_services.m_messages[0].m_strText, "Please enter an integer.");
    auto ini = m_store.Reopen();
    EXPECT_EQ(ini->value("Url").toString(), "http://kept/");
    // The text "x" never reached the record, so Y1 is saved with the value it had before.
    EXPECT_EQ(ini->value("Y1").toInt(), 0);
    EXPECT_EQ(ini->value("Variables").toInt(), 0);
    EXPECT_FALSE(ini->childGroups().contains("Variable 0"));
}

TEST_F(DialogStoreTest, MoreRowsCountedThanStoredLoadAsErrorRowsInTheList) {
    // The entries must be in place before Open, since the dialog loads the store as it is built.
    m_store.Settings().setValue("Variables", 2);
    m_store.Settings().setValue("Variable 0/Name", "layer");
    m_store.Settings().setValue("Variable 0/Value", "roads");
    auto dlg = Open();
    const FormFieldList expected = {{"layer", "roads"}, {"Error", "Error"}};
    EXPECT_EQ(dlg->Fields(), expected);
}

}  // namespace
