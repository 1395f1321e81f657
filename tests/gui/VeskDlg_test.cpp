// The main dialog offscreen: control rules, the field editor, data exchange, the close gate,
// tooltips and the About box.

#include <QAbstractButton>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <atomic>
#include <thread>

#include "app/AboutDlg.h"
#include "app/Strings.h"
#include "app/TileMapWidget.h"
#include "app/VeskDlg.h"
#include "engine/TileJob.h"
#include "engine/WorkerHost.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/ScriptedWorker.h"

using namespace vesktest;

namespace {

// A worker that reports once and then runs until it is asked to stop.
void StallScript(CScriptedWorker& worker) {
    // The tests wait for the status text that this report produces before they act on the running
    // job.
    worker.Host().SetState(worker.Job(), WorkerState::Downloading);
    // The bound ends the worker after at least 20 seconds (20000 rounds of 1 ms or more) even if
    // no stop request arrives, so a failing test cannot hang on it for good.
    for (int i = 0; i < 20000 && !worker.StopRequested(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.Host().SetState(worker.Job(), WorkerState::Aborted);
}

// Builds the real dialog over a temporary store, fake services and scripted workers. Message boxes
// and pickers are thus recorded and answered at once instead of blocking, and a started job runs
// StallScript instead of downloading.
class VeskDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        GuiApp();
        m_pDlg = std::make_unique<CVeskDlg>(&m_store.Store(), &m_services, &m_factory);
    }
    // Ends the dialog while the rest of the fixture is still whole. The reset does nothing if a
    // test has already destroyed it.
    void TearDown() override { m_pDlg.reset(); }

    CVeskDlg& Dlg() { return *m_pDlg; }
    QWidget* W(int id) { return FindCtrl(m_pDlg.get(), id); }
    QLineEdit* Edit(int id) { return Ctrl<QLineEdit>(m_pDlg.get(), id); }
    // The common base class covers push buttons and radio buttons alike.
    QAbstractButton* Button(int id) { return Ctrl<QAbstractButton>(m_pDlg.get(), id); }
    QTreeWidget* List() { return Ctrl<QTreeWidget>(m_pDlg.get(), 1027); }
    // Replaces the whole text. setText emits textChanged, so handlers of that signal run as they
    // do for typing.
    void Type(int id, const QString& text) { Edit(id)->setText(text); }
    // Making a row current also selects it, because the list is in single-selection mode.
    void ClickRow(int row) { List()->setCurrentItem(List()->topLevelItem(row)); }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const FormField& f : Dlg().Fields()) {
            names.push_back(f.m_strName);
        }
        return names;
    }
    // Reads the selection from the items themselves, so tests can compare what the list shows with
    // the dialog's own CurrentField.
    std::vector<int> SelectedRows() {
        std::vector<int> rows;
        for (int i = 0; i < List()->topLevelItemCount(); ++i) {
            if (List()->topLevelItem(i)->isSelected()) {
                rows.push_back(i);
            }
        }
        return rows;
    }

    // The dialog holds pointers to the three members declared before it. Members are destroyed in
    // reverse order, so m_pDlg has to stay last.
    CTempStore m_store;
    CFakeServices m_services;
    CScriptedFactory m_factory{StallScript};
    std::unique_ptr<CVeskDlg> m_pDlg;
};

// The layout: every numbered control of the dialog is there, with its caption.
TEST_F(VeskDlgTest, EveryControlIsThereWithItsCaption) {
    const std::vector<std::pair<int, QString>> buttons = {
        {1002, "Vesk"},   {1004, "Abort"},       {1034, "Advanced ..."}, {4, "Load"},
        {3, "Save"},      {2, "Close"},          {1005, "Update"},       {1006, "Insert new"},
        {1031, "Delete"}, {1028, "None"},        {1029, "GET"},          {1030, "POST"},
        {1080, "..."},    {1081, "Open folder"},
    };
    for (const auto& [id, caption] : buttons) {
        ASSERT_NE(W(id), nullptr) << id;
        // The visible caption; the "&" only marks the mnemonic letter.
        EXPECT_EQ(Button(id)->text().remove('&'), caption) << id;
    }
    for (int id : {1001, 1003, 1008, 1009, 1010, 1011, 1014, 1015, 1025, 1026}) {
        EXPECT_NE(Ctrl<QLineEdit>(&Dlg(), id), nullptr) << id;
    }
    // The status labels are not numbered in one run: 1012 is the first and the others follow from
    // 1020.
    for (int id : {1012, 1020, 1021, 1022, 1023}) {
        EXPECT_EQ(Ctrl<QLabel>(&Dlg(), id)->text(), "Idle") << id;
    }
    for (int id : {1013, 1016, 1017, 1018, 1019, 1007}) {
        EXPECT_NE(Ctrl<QProgressBar>(&Dlg(), id), nullptr) << id;
    }
    EXPECT_NE(Ctrl<CTileMapWidget>(&Dlg(), 1057), nullptr);
    ASSERT_EQ(List()->columnCount(), 2);
    EXPECT_EQ(List()->headerItem()->text(0), "Field name");
    EXPECT_EQ(List()->headerItem()->text(1), "Field value");
    EXPECT_EQ(List()->columnWidth(0), 123);
    EXPECT_EQ(List()->columnWidth(1), 120);
    EXPECT_EQ(List()->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(Dlg().windowTitle(), "Map Vesker");
    // Being the default button is what lets Enter in an edit box start the job.
    EXPECT_TRUE(qobject_cast<QPushButton*>(W(1002))->isDefault());
    // Fixed size: the window cannot be resized.
    EXPECT_EQ(Dlg().minimumSize(), Dlg().maximumSize());
    // The icon's pictures are really there, at the sizes a title bar and a HiDPI screen use.
    EXPECT_GE(Dlg().windowIcon().availableSizes().size(), 3);
}

TEST_F(VeskDlgTest, FirstStartShowsTheDefaults) {
    // Button 1029 is GET, so the default method is 1.
    EXPECT_TRUE(Button(1029)->isChecked());
    EXPECT_EQ(Edit(1008)->text(), "0");
    EXPECT_EQ(Edit(1009)->text(), "14");
    EXPECT_EQ(Edit(1011)->text(), "9");
    EXPECT_EQ(Edit(1014)->text(), "1");
    EXPECT_EQ(Edit(1001)->text().toStdString(), DEFAULT_URL);
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    EXPECT_EQ(Dlg().CurrentField(), -1);
    EXPECT_TRUE(Dlg().IsIdle());
}

// The control table, row by row: form on means Method is not 0, so -1 counts as on.
struct RuleCase {
    const char* m_szName;
    int m_nMethod;  // -1: no button checked
    const char* m_szFieldName;
    // Whether a row is current when the rules are applied.
    bool m_bSelected;
    // The expected enabled states. m_bList also covers the name and value boxes, which follow the
    // list.
    bool m_bList, m_bUpdate, m_bInsert, m_bDelete;
};

// The cases show how the rules combine. The method switches the whole group, Insert also needs a
// usable name, Delete needs a current row, and Update needs both. A name is unusable when it is
// empty or contains a blank, while a tab is accepted. So "GET, no row" leaves only Insert, and
// "GET, blank in name" only Delete.
TEST_F(VeskDlgTest, FormControlsFollowMethodSelectionAndName) {
    const RuleCase cases[] = {
        {"None", 0, "x", true, false, false, false, false},
        {"GET, name, row", 1, "x", true, true, true, true, true},
        {"POST, name, row", 2, "x", true, true, true, true, true},
        {"no button, name, row", -1, "x", true, true, true, true, true},
        {"GET, no row", 1, "x", false, true, false, true, false},
        {"GET, empty name", 1, "", true, true, false, false, true},
        {"GET, blank in name", 1, "my field", true, true, false, false, true},
        {"GET, tab in name", 1, "my\tfield", true, true, true, true, true},
        {"POST, blank, no row", 2, "a b", false, true, false, false, false},
    };
    Dlg().ReplaceFields({{"a", "1"}, {"b", "2"}});
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.m_szName);
        // The row comes first and the name last, because selecting a row overwrites the name box
        // with that row's text.
        if (c.m_bSelected) {
            ClickRow(1);
        } else {
            // Filling the list anew leaves no row current, which undoes the selection of an
            // earlier case.
            Dlg().ReplaceFields({{"a", "1"}, {"b", "2"}});
        }
        if (c.m_nMethod >= 0) {
            Button(1028 + c.m_nMethod)->click();
        } else {
            // No click can produce -1, so it is put into the record, shown with UpdateData(false),
            // and the enabling rules are run again through SetIdle.
            Dlg().Settings().Method = -1;
            Dlg().UpdateData(false);
            Dlg().SetIdle(true);
            EXPECT_FALSE(Button(1028)->isChecked() || Button(1029)->isChecked() ||
                         Button(1030)->isChecked());
            // The calls above must not turn "no button" into a real method.
            EXPECT_EQ(Dlg().Settings().Method, -1);
        }
        Type(1025, QString::fromUtf8(c.m_szFieldName));
        EXPECT_EQ(List()->isEnabled(), c.m_bList);
        EXPECT_EQ(W(1025)->isEnabled(), c.m_bList);
        EXPECT_EQ(W(1026)->isEnabled(), c.m_bList);
        EXPECT_EQ(W(1005)->isEnabled(), c.m_bUpdate);
        EXPECT_EQ(W(1006)->isEnabled(), c.m_bInsert);
        EXPECT_EQ(W(1031)->isEnabled(), c.m_bDelete);
        // An empty value never disables anything.
        Type(1026, "");
        EXPECT_EQ(W(1006)->isEnabled(), c.m_bInsert);
    }
}

TEST_F(VeskDlgTest, RunningLeavesOnlyAbortCloseAndTheDisplay) {
    Dlg().ReplaceFields({{"a", "1"}});
    // With a named row selected, Update, Insert and Delete would be enabled in the idle state, so
    // finding them disabled below is due to the running state alone.
    ClickRow(0);
    // Only switches the controls; no job is started, so the lists below test the rules by
    // themselves.
    Dlg().SetIdle(false);
    for (int id : {1002, 1001, 1003, 1080, 1081, 1008, 1009, 1010, 1011, 1014, 1015, 1028,
                   1029, 1030, 1034, 3,    4,    1027, 1025, 1026, 1005, 1006, 1031}) {
        EXPECT_FALSE(W(id)->isEnabled()) << id;
    }
    for (int id : {1004, 2, 1012, 1013, 1007, 1057, 1082}) {
        EXPECT_TRUE(W(id)->isEnabled()) << id;
    }
    Dlg().SetIdle(true);
    EXPECT_TRUE(W(1002)->isEnabled());
    EXPECT_FALSE(W(1004)->isEnabled());
    // The row is still current after the running state, so Update comes back without a new
    // selection.
    EXPECT_TRUE(W(1005)->isEnabled());
}

TEST_F(VeskDlgTest, TheFolderPickerFillsThePathWithItsTrailingSlash) {
    TempDir dir;
    const struct {
        const char* m_szAnswer;
        std::string m_strPath;
    } cases[] = {
        {"/", "/"},
        {"/srv/tiles/", "/srv/tiles/"},
        {"/srv/tiles", "/srv/tiles/"},
        {"", "/srv/tiles/"},  // cancelled: the path stays
    };
    // The order of the cases matters: the cancelled one expects the path that the case before it
    // left behind.
    for (const auto& c : cases) {
        m_services.m_strFolder = QString::fromUtf8(c.m_szAnswer);
        Button(1080)->click();
        EXPECT_EQ(Edit(1003)->text().toStdString(), c.m_strPath) << c.m_szAnswer;
        // UpdateData(true) copies the controls into the record, which shows that the picked path
        // gets there too.
        Dlg().UpdateData(true);
        EXPECT_EQ(Dlg().Settings().Path, c.m_strPath);
    }
    // The picker opens at the path when it is a folder, else at the home folder.
    Type(1003, QString::fromStdString(dir.Path()));
    Button(1080)->click();
    Type(1003, "/no/such/folder/");
    Button(1080)->click();
    ASSERT_GE(m_services.m_folderStarts.size(), 2u);
    // The four cases above recorded their starts as well, so the last two clicks are read from the
    // end: the second to last is the existing folder.
    EXPECT_EQ(m_services.m_folderStarts.end()[-2].toStdString(), dir.Path());
    EXPECT_EQ(m_services.m_folderStarts.back(), QDir::homePath());
}

// Selects the later row first and then goes back, so the boxes must follow each change of row and
// not just the first.
TEST_F(VeskDlgTest, SelectingARowShowsItsTexts) {
    Dlg().ReplaceFields({{"q", "tiles"}, {"zoom", "3"}});
    ClickRow(1);
    EXPECT_EQ(Dlg().CurrentField(), 1);
    EXPECT_EQ(Edit(1025)->text(), "zoom");
    EXPECT_EQ(Edit(1026)->text(), "3");
    ClickRow(0);
    EXPECT_EQ(Dlg().CurrentField(), 0);
    EXPECT_EQ(Edit(1025)->text(), "q");
    EXPECT_EQ(Edit(1026)->text(), "tiles");
    EXPECT_EQ(SelectedRows(), std::vector<int>{0});
}

TEST_F(VeskDlgTest, InsertNewAppendsSelectsAndShowsTheRow) {
    Dlg().ReplaceFields({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    // The current row is the first one, so the new row landing at index 3 shows that it is
    // appended and not inserted beside the selection.
    ClickRow(0);
    Type(1025, "layer");
    Type(1026, "roads");
    Button(1006)->click();
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "c", "layer"}));
    EXPECT_EQ(Dlg().Fields()[3].m_strValue, "roads");
    EXPECT_EQ(Dlg().CurrentField(), 3);
    EXPECT_EQ(SelectedRows(), std::vector<int>{3});
    EXPECT_EQ(Edit(1025)->text(), "layer");
    EXPECT_EQ(Edit(1026)->text(), "roads");
}

TEST_F(VeskDlgTest, InsertNewScrollsTheNewRowIntoView) {
    FormFieldList many;
    // Rows f0 to f59 are far more than the list can show, and the new row gets index 60.
    for (int i = 0; i < 60; ++i) {
        many.push_back({std::string("f").append(std::to_string(i)), "v"});
    }
    Dlg().ReplaceFields(many);
    Dlg().show();
    // Puts the view at the top, so the new row starts out of sight.
    ClickRow(0);
    Type(1025, "last");
    Button(1006)->click();
    QTreeWidget* list = List();
    // A negative top means that the first row has been scrolled out above the viewport.
    EXPECT_LT(list->visualItemRect(list->topLevelItem(0)).top(), 0);
    // The view lays its rows out on the next pass of the event loop.
    EXPECT_TRUE(PumpUntil(
        [&] {
            const QRect row = list->visualItemRect(list->topLevelItem(60));
            return row.top() >= 0 && row.bottom() < list->viewport()->height();
        },
        std::chrono::seconds(2)));
    Dlg().hide();
}

TEST_F(VeskDlgTest, UpdateChangesTheCurrentRowOnly) {
    Dlg().ReplaceFields({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    ClickRow(1);
    Type(1025, "bee");
    Type(1026, "two");
    Button(1005)->click();
    const FormFieldList expected = {{"a", "1"}, {"bee", "two"}, {"c", "3"}};
    EXPECT_EQ(Dlg().Fields(), expected);
    EXPECT_EQ(Dlg().CurrentField(), 1);
}

// No neighbour takes over the selection after a deletion. The current row becomes -1, so a second
// click cannot delete another row by accident.
TEST_F(VeskDlgTest, DeleteRemovesTheCurrentRowAndDisablesUpdateAndDelete) {
    Dlg().ReplaceFields({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    ClickRow(1);
    Button(1031)->click();
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(Dlg().CurrentField(), -1);
    EXPECT_TRUE(SelectedRows().empty());
    EXPECT_FALSE(W(1005)->isEnabled());
    EXPECT_FALSE(W(1031)->isEnabled());
    // A new selection brings them back.
    ClickRow(0);
    EXPECT_TRUE(W(1005)->isEnabled());
    EXPECT_TRUE(W(1031)->isEnabled());
}

TEST_F(VeskDlgTest, SortingByNameKeepsTheCurrentRowWithItsField) {
    Dlg().ReplaceFields({{"c", "3"}, {"a", "1"}, {"b", "2"}});
    ClickRow(2);
    ASSERT_EQ(Edit(1025)->text(), "b");
    // Emits the header's signal directly, which runs the connected handler without a mouse event.
    List()->header()->sectionClicked(0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "c"}));
    // "b" moved from row 2 to row 1, and the current index has to move with it.
    EXPECT_EQ(Dlg().CurrentField(), 1);
    EXPECT_EQ(SelectedRows(), std::vector<int>{1});
    EXPECT_EQ(Edit(1025)->text(), "b");
    // An update after the sort must change "b" at its new place; with the old index it would
    // overwrite "c".
    Type(1026, "two");
    Button(1005)->click();
    const FormFieldList expected = {{"a", "1"}, {"b", "two"}, {"c", "3"}};
    EXPECT_EQ(Dlg().Fields(), expected);
}

TEST_F(VeskDlgTest, SortingComparesBytesAndNeverReverses) {
    // Byte order: capitals before small letters, "10" before "9", UTF-8 letters last.
    Dlg().ReplaceFields(
        {{"layer", "9"}, {"\xC3\xA9t\xC3\xA9", "x"}, {"Zoom", "10"}, {"zed", "Z"}, {"9", "a"}});
    ClickRow(0);
    List()->header()->sectionClicked(0);
    const std::vector<std::string> byName = {"9", "Zoom", "layer", "zed", "\xC3\xA9t\xC3\xA9"};
    EXPECT_EQ(Names(), byName);
    EXPECT_EQ(Dlg().CurrentField(), 2);  // "layer" moved from 0 to 2
    // A second click on the same column must leave the order as it is, where many lists would turn
    // it round.
    List()->header()->sectionClicked(0);
    EXPECT_EQ(Names(), byName);
    // The values are sorted as text too, so "10" comes before "9" because '1' is the smaller byte.
    List()->header()->sectionClicked(1);
    std::vector<std::string> values;
    for (const FormField& f : Dlg().Fields()) {
        values.push_back(f.m_strValue);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"10", "9", "Z", "a", "x"}));
    EXPECT_EQ(Dlg().Fields()[1].m_strName, "layer");  // both columns move together
    // "layer" holds the value "9", which is now second, so the current row goes from 2 to 1.
    EXPECT_EQ(Dlg().CurrentField(), 1);
}

TEST_F(VeskDlgTest, RejectedIntegerUpdatesOnlyTheFieldsBeforeIt) {
    // The window is shown because the test later checks which control has the focus.
    Dlg().show();
    Type(1001, "http://new.example/map.cgi");
    Type(1003, "/tmp/new/");
    Type(1008, " -3 ");
    // The rejected text. The exchange stops at this box, so what was entered in the controls after
    // it does not reach the record.
    Type(1009, "14a");
    Type(1010, "5");
    Type(1015, "7");
    Button(1030)->click();
    // Drops whatever the edits and the click reported, so that the next count belongs to a single
    // change.
    m_services.m_messages.clear();
    Type(1025, "name");  // each control change runs the exchange again
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    m_services.m_messages.clear();

    EXPECT_FALSE(Dlg().UpdateData(true));
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_EQ(m_services.m_messages[0].m_strText, "Please enter an integer.");
    EXPECT_EQ(m_services.m_messages[0].m_strCaption, "Map vesker");
    // A reference to the live record, so the checks after the correction see the new values
    // through the same name.
    const JobSettings& s = Dlg().Settings();
    EXPECT_EQ(s.Url, "http://new.example/map.cgi");
    EXPECT_EQ(s.Path, "/tmp/new/");
    // X1 comes before the rejected box, and the blanks around its number are allowed.
    EXPECT_EQ(s.X1, -3);
    // The rejected box leaves its old value, the default 14, untouched.
    EXPECT_EQ(s.X2, 14);
    // Y1 and the fields below come after the rejected box. The typed 5 and 7 and the click on POST
    // are visible on screen but not yet in the record.
    EXPECT_EQ(s.Y1, 0);
    EXPECT_EQ(s.Stepy, 1);
    EXPECT_EQ(s.Method, 1);
    // The dialog leads the user to the rejected text: its box has the focus and the text is
    // selected, ready to be typed over.
    EXPECT_EQ(Dlg().focusWidget(), W(1009));
    EXPECT_EQ(Edit(1009)->selectedText(), "14a");

    // One corrected box is enough; the values held back before now arrive in the same exchange.
    Type(1009, "20");
    m_services.m_messages.clear();
    EXPECT_TRUE(Dlg().UpdateData(true));
    EXPECT_TRUE(m_services.m_messages.empty());
    EXPECT_EQ(s.X2, 20);
    EXPECT_EQ(s.Y1, 5);
    EXPECT_EQ(s.Stepy, 7);
    EXPECT_EQ(s.Method, 2);
    Dlg().hide();
}

TEST_F(VeskDlgTest, IntegerTextRule) {
    // Spaces and tabs around the number and a plus sign are allowed, and the range is that of a
    // 32-bit integer. In the last case a no-break space stands before the 5 and does not count as
    // a blank. Its literal is split because "\xA05" would be read as one hex escape.
    const std::pair<const char*, bool> cases[] = {
        {"12", true},
        {" \t+7\t ", true},
        {"-2147483648", true},
        {"", false},
        {"1 2", false},
        {"0x10", false},
        {"1.0", false},
        {"2147483648", false},
        {"-", false},
        {"\xC2\xA0"
         "5",
         false},
    };
    for (const auto& [text, accepted] : cases) {
        m_services.m_messages.clear();
        Type(1014, QString::fromUtf8(text));
        EXPECT_EQ(Dlg().UpdateData(true), accepted) << '"' << text << '"';
        // A rejection brings one box in all, and an accepted text brings none.
        EXPECT_EQ(m_services.m_messages.size(), accepted ? 0u : 1u) << text;
    }
}

class CloseGateTest : public VeskDlgTest {
protected:
    void StartStallingJob() {
        // Two workers, so that the tests cover stopping more than one.
        Dlg().Settings().Maxsockets = 2;
        Dlg().show();
        Button(1002)->click();
        ASSERT_FALSE(Dlg().IsIdle());
        // Waits for the status labels of both workers, so both are surely running before a test
        // tries to close the window.
        ASSERT_TRUE(PumpUntil([&] {
            return Ctrl<QLabel>(&Dlg(), 1012)->text() == "Downloading .." &&
                   Ctrl<QLabel>(&Dlg(), 1020)->text() == "Downloading ..";
        }));
    }
};

TEST_F(CloseGateTest, NoKeepsTheDownloadRunning) {
    StartStallingJob();
    m_services.m_bAnswerYes = false;
    // Escape, close() and the Close button are three ways out, and each has to pass the same
    // question.
    QTest::keyClick(&Dlg(), Qt::Key_Escape);
    Dlg().close();
    Button(2)->click();
    ASSERT_EQ(m_services.m_questions.size(), 3u);
    EXPECT_EQ(m_services.m_questions[0].m_strCaption, "Map vesker");
    EXPECT_EQ(m_services.m_questions[0].m_strText,
              "You can't close application while\ndownload is in progress.\n\nStop downloading "
              "now ?");
    // Here the job goes on to the end of the test, so TearDown destroys the dialog with its
    // workers still running.
    EXPECT_TRUE(Dlg().isVisible());
    EXPECT_FALSE(Dlg().IsIdle());
    EXPECT_TRUE(W(1004)->isEnabled());
}

TEST_F(CloseGateTest, YesStopsButDoesNotCloseThenCloseEnds) {
    StartStallingJob();
    m_services.m_bAnswerYes = true;
    Button(2)->click();
    ASSERT_EQ(m_services.m_questions.size(), 1u);
    // "Yes" only asks the workers to stop. The window stays open, and the user has to close it
    // again.
    EXPECT_TRUE(Dlg().isVisible());
    // The workers end on their own threads, so the idle state arrives only while the event loop
    // runs.
    ASSERT_TRUE(PumpUntil([&] { return Dlg().IsIdle(); }));
    EXPECT_TRUE(Dlg().isVisible());
    EXPECT_EQ(Ctrl<QLabel>(&Dlg(), 1012)->text(), "Aborted.");
    EXPECT_TRUE(m_services.m_messages.empty());
    QTest::keyClick(&Dlg(), Qt::Key_Escape);
    EXPECT_FALSE(Dlg().isVisible());
    // Still the one question from before: an idle dialog closes without asking.
    EXPECT_EQ(m_services.m_questions.size(), 1u);
    EXPECT_EQ(Dlg().result(), QDialog::Rejected);
}

TEST_F(CloseGateTest, DestroyingTheWindowDuringAJobWaitsForTheWorkers) {
    StartStallingJob();
    m_pDlg.reset();  // must stop and reap both workers, not leave them running
    auto settings = m_store.Reopen();
    // The settings are saved on this way out as well, although a job was running.
    EXPECT_EQ(settings->value("Maxsockets").toInt(), 2);
}

TEST_F(VeskDlgTest, EnterStartsTheJob) {
    Dlg().Settings().Maxsockets = 1;
    // The record and the boxes are both set to 0, since the exchange at the start copies the boxes
    // over the record.
    Dlg().Settings().X2 = 0;
    Dlg().Settings().Y2 = 0;
    Type(1009, "0");
    Type(1011, "0");
    Dlg().show();
    Edit(1001)->setFocus();
    // The key goes to the edit box, not to the button, so the job starts only through the dialog's
    // default button.
    QTest::keyClick(Edit(1001), Qt::Key_Return);
    EXPECT_FALSE(Dlg().IsIdle());
    // The worker stalls until asked to stop, so the test aborts the job itself and waits for the
    // end.
    Dlg().OnAbort();
    ASSERT_TRUE(PumpUntil([&] { return Dlg().IsIdle(); }));
    Dlg().hide();
}

TEST_F(VeskDlgTest, StartErrorsAreShownAndNothingStarts) {
    // Zero is a valid integer and passes the exchange; only the check at the start of a job
    // refuses it.
    Type(1014, "0");
    Button(1002)->click();
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_EQ(m_services.m_messages[0].m_strText, "Step can't be zero");
    EXPECT_EQ(m_services.m_messages[0].m_strCaption, "Map vesker");
    EXPECT_EQ(m_services.m_messages[0].m_icon, CDialogServices::IconExclamation);
    EXPECT_TRUE(Dlg().IsIdle());
}

// A file kind chosen with no file named is refused; it never runs as a folder job.
TEST_F(VeskDlgTest, AFileOutputWithNoFileIsRefused) {
    QComboBox* output = Ctrl<QComboBox>(m_pDlg.get(), 1102);
    ASSERT_GE(output->count(), 2);
    EXPECT_EQ(output->itemText(0), "Folder");
    EXPECT_EQ(output->itemText(1), "MBTiles file");
    auto* path = Ctrl<QLineEdit>(m_pDlg.get(), 1003);
    EXPECT_EQ(path->placeholderText(), "");
    output->setCurrentIndex(1);
    // Cleared after "MBTiles file" was chosen, so it is the file's name that is empty and not the
    // folder's path.
    Type(1003, "");
    // The empty box says how to name the file.
    EXPECT_EQ(path->placeholderText(), "Type the MBTiles file's name, or pick it with \"...\"");
    Button(1002)->click();
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_EQ(m_services.m_messages[0].m_strText,
              "Name the MBTiles file for the tiles, or choose \"Folder\".");
    EXPECT_TRUE(Dlg().IsIdle());
}

TEST_F(VeskDlgTest, TooltipsByControlNumber) {
    EXPECT_EQ(Dlg().ToolTipFor(W(1002)), "Start the download process.");
    EXPECT_EQ(Dlg().ToolTipFor(W(2)), "Exits the application");
    // The tile map answers for itself, with the cell under the mouse (not the tip that string
    // 1057 holds for a button of the advanced dialog).
    EXPECT_TRUE(Dlg().ToolTipFor(W(1057)).isEmpty());
    EXPECT_EQ(Dlg().ToolTipFor(W(1013)), "Download progress indicators for each thread");
    // The list's inner viewport answers for the list.
    EXPECT_EQ(Dlg().ToolTipFor(List()->viewport()),
              "The list of form fields (for GET & POST methods)");
    for (int id : {1012, 1020, 1016, 1007}) {
        EXPECT_TRUE(Dlg().ToolTipFor(W(id)).isEmpty()) << id;
    }
    for (QLabel* label : Dlg().findChildren<QLabel*>()) {
        // The value -1 marks labels that have no control number of their own. Labels without the
        // property read as 0 and are passed over.
        if (label->property("ctrlId").toInt() == -1) {
            EXPECT_TRUE(Dlg().ToolTipFor(label).isEmpty()) << label->text().toStdString();
        }
    }
    Dlg().Settings().Tooltips = 0;
    // The changed setting takes effect through this call.
    Dlg().ApplyToolTips();
    EXPECT_TRUE(Dlg().ToolTipFor(W(1002)).isEmpty());
}

// The request travels from the control under the mouse up to the dialog, which answers it.
TEST_F(VeskDlgTest, TooltipEventShowsTheControlsTip) {
    Dlg().show();
    auto hover = [&](int id) {
        // A tip left from the last hover would be taken for the answer to this one. Hiding may
        // take a moment, hence the wait.
        QToolTip::hideText();
        EXPECT_TRUE(PumpUntil([] { return !QToolTip::isVisible(); }, std::chrono::seconds(3)));
        QWidget* ctrl = W(id);
        const QPoint pos = ctrl->rect().center();
        QHelpEvent event(QEvent::ToolTip, pos, ctrl->mapToGlobal(pos));
        // sendEvent delivers the event before it returns, so the tip can be read straight away.
        QApplication::sendEvent(ctrl, &event);
        // An empty result means that no tip came up, which is what a control without a tip must
        // give.
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    EXPECT_EQ(hover(1002), "Start the download process.");
    EXPECT_EQ(hover(1034), "A dialog with more settings");
    EXPECT_EQ(hover(1012), "");
    Dlg().Settings().Tooltips = 0;
    Dlg().ApplyToolTips();
    EXPECT_EQ(hover(1002), "");
    QToolTip::hideText();
    Dlg().hide();
}

TEST_F(VeskDlgTest, AboutIsInTheDialogsContextMenu) {
    Dlg().show();
    QString seen;
    // The menu runs its own event loop inside sendEvent below, so the test cannot go on while it
    // is open. The timer is set beforehand and fires in that loop, where it reads the entries.
    QTimer::singleShot(0, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* action : menu->actions()) {
                seen += action->text();
            }
            // Closing the menu ends its loop and lets sendEvent return.
            menu->close();
        }
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                            Dlg().mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(&Dlg(), &event);
    // The texts of all entries are joined, so this also shows that the menu has no other entry
    // with a text.
    EXPECT_EQ(seen, "&About ..");
    Dlg().hide();
}

TEST(AboutDlgTest, ShowsNameVersionAndBuildDateInTheCompilersForm) {
    GuiApp();
    CAboutDlg about;
    EXPECT_EQ(about.windowTitle(), "About Vesk");
    // The form of the compiler's __DATE__: the day always takes two places, with a blank in front
    // of the days 1 to 9, so those dates have two blanks after the month.
    const QRegularExpression form(
        "^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12][0-9]|3[01]) [0-9]{4}$");
    EXPECT_TRUE(form.match(about.BuildDate()).hasMatch()) << about.BuildDate().toStdString();
    EXPECT_EQ(Ctrl<QLabel>(&about, 1040)->text(), about.BuildDate());
    QStringList texts;
    for (QLabel* label : about.findChildren<QLabel*>()) {
        texts << label->text();
    }
    EXPECT_TRUE(texts.contains("Vesk Version 1.0"));
    EXPECT_TRUE(texts.contains("Built on "));
    EXPECT_EQ(Ctrl<QAbstractButton>(&about, 1)->text().remove('&'), "OK");
    const QLabel* icon = about.findChild<QLabel*>("iconLabel");
    ASSERT_NE(icon, nullptr);
    // A label can exist without a picture, so the pixmap is checked as well.
    EXPECT_FALSE(icon->pixmap().isNull());
}

}  // namespace
