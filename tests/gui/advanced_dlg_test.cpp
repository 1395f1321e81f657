// The advanced options dialog driven through its controls, found by their ctrlId.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "app/AdvancedDlg.h"
#include "app/DataExchange.h"
#include "app/DialogServices.h"
#include "app/Strings.h"
#include "app/VeskDlg.h"
#include "engine/JobFile.h"
#include "geo/MapGrid.h"
#include "settings/SettingsStore.h"
#include "tests/gui/GuiAppEnvironment.h"
#include "tests/support/TestSupport.h"

namespace {

// Opens the advanced options dialog, presses its controls and checks what the dialog shows, holds
// and hands back. One fixture shows it on its own: settings go in with CopyFrom, a test edits
// controls, and the outcome is read from Values or, after OK, from CopyTo. The other fixture
// starts it modally from the main window and checks what reaches the main window's settings. Both
// pass in a fake service object that records message boxes instead of showing them, so loops that
// open several dialogs clear that record before each round.
struct Shown {
    QString caption;
    QString text;
    CDialogServices::Icon icon;
};

// Stands in for user prompts so that no test blocks on one. Messages are stored in the order they
// arrive; a yes/no question is answered no, and both file choosers return an empty name.
class CFakeServices : public CDialogServices {
public:
    void Message(QWidget*, const QString& caption, const QString& text, Icon icon) override {
        m_messages.push_back({caption, text, icon});
    }
    bool AskYesNo(QWidget*, const QString&, const QString&) override { return false; }
    QString SaveFileName(QWidget*, const QString&) override { return {}; }
    QString OpenFileName(QWidget*, const QString&) override { return {}; }

    std::vector<Shown> m_messages;
};

// Settings where each of the twenty values differs from its default and from the others, so
// that a swapped binding shows.
JobSettings Distinct() {
    JobSettings s;
    s.Filemask = "{x}_{y}.png";
    s.Headers = "X-One: 1\r\nX-Two: 2\r\n";
    s.Url2 = "tile.php";
    s.Alternative = 1;
    s.Maxsockets = 7;
    s.Retries = 3;
    s.Timeout_c = 1111;
    s.Timeout_r = 2222;
    s.Timeout_s = 3333;
    s.Useproxy = 1;
    s.Proxy = "cache.local:8080";
    s.Mintile = 4;
    s.Skipexist = 0;
    s.Minxy = 6;
    s.Tooltips = 0;
    s.Random = 1;
    s.Replace11 = "a1";
    s.Replace12 = "b1";
    s.Replace21 = "a2";
    s.Replace22 = "b2";
    s.Maxrate = 40;
    s.Waitretry = 1;
    s.Keepgoing = 0;
    s.Checktiles = 1;
    s.Maxtilesize = 64;
    s.Maxtime = 120;
    return s;
}

// The services object is declared before the dialog, so it is destroyed after it and outlives any
// dialog that uses it.
class AdvancedDlgTest : public ::testing::Test {
protected:
    // Opens the dialog (not modally) over `settings`.
    CAdvancedDlg& Open(const JobSettings& settings) {
        // Replaces any earlier dialog, so control pointers fetched before a second Open are
        // dangling. Tests that open in a loop look their controls up again through the helpers.
        m_pDlg = std::make_unique<CAdvancedDlg>(nullptr, m_services);
        m_pDlg->CopyFrom(settings);
        m_pDlg->show();
        return *m_pDlg;
    }
    QWidget* Ctrl(int id) {
        QWidget* ctrl = FindCtrl(m_pDlg.get(), id);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. A missing control is therefore reported but still returned as null, and the
        // caller goes on with it.
        EXPECT_NE(ctrl, nullptr) << "no control " << id;
        return ctrl;
    }
    // The cast yields null when the control exists but is of another class, so these helpers also
    // pin the widget type: a wrong one crashes the test at the first use.
    QLineEdit* Edit(int id) { return qobject_cast<QLineEdit*>(Ctrl(id)); }
    QAbstractButton* Button(int id) { return qobject_cast<QAbstractButton*>(Ctrl(id)); }
    QSlider* Slider() { return qobject_cast<QSlider*>(Ctrl(1047)); }
    QPlainTextEdit* HeadersBox() { return qobject_cast<QPlainTextEdit*>(Ctrl(1045)); }
    // Presses "OK"; true when the dialog closed with it.
    bool PressOk() {
        // The dialog is shown without its own event loop, and click() runs its handlers before
        // returning, so the outcome can be read on the next line.
        Button(1)->click();
        // Both halves are needed: a refused OK leaves the dialog visible, and a dialog closed by
        // Cancel is hidden but has the result Rejected.
        return !m_pDlg->isVisible() && m_pDlg->result() == QDialog::Accepted;
    }
    // CopyTo writes over a copy of `base`, so fields the dialog does not carry keep the base's
    // values. With the default argument those are the JobSettings defaults, which is why the
    // result can be compared whole with settings that differ from the defaults only in dialog
    // fields.
    JobSettings Result(JobSettings base = {}) {
        m_pDlg->CopyTo(base);
        return base;
    }

    CFakeServices m_services;
    std::unique_ptr<CAdvancedDlg> m_pDlg;
};

TEST_F(AdvancedDlgTest, EveryValueTravelsThroughItsOwnControl) {
    const JobSettings in = Distinct();
    Open(in);
    EXPECT_EQ(Edit(1042)->text(), "{x}_{y}.png");
    EXPECT_EQ(Edit(1043)->text(), "tile.php");
    EXPECT_EQ(Edit(1050)->text(), "7");
    EXPECT_EQ(Edit(1048)->text(), "3");
    EXPECT_EQ(Edit(1044)->text(), "1111");
    EXPECT_EQ(Edit(1049)->text(), "2222");
    EXPECT_EQ(Edit(1051)->text(), "3333");
    EXPECT_EQ(Edit(1053)->text(), "4");
    EXPECT_EQ(Edit(1052)->text(), "6");
    EXPECT_EQ(Edit(1058)->text(), "a1");
    EXPECT_EQ(Edit(1062)->text(), "b1");
    EXPECT_EQ(Edit(1059)->text(), "a2");
    EXPECT_EQ(Edit(1063)->text(), "b2");
    EXPECT_EQ(Edit(1060)->text(), "cache.local:8080");
    EXPECT_TRUE(Button(1046)->isChecked());
    EXPECT_FALSE(Button(1054)->isChecked());
    EXPECT_FALSE(Button(1055)->isChecked());
    EXPECT_TRUE(Button(1064)->isChecked());
    EXPECT_TRUE(Button(1061)->isChecked());
    // The socket count has two views, the read-only box 1050 and this slider; both must show the
    // stored 7.
    EXPECT_EQ(Slider()->value(), 7);
    EXPECT_EQ(Edit(1065)->text(), "40");
    EXPECT_TRUE(Button(1066)->isChecked());
    EXPECT_FALSE(Button(1067)->isChecked());
    EXPECT_TRUE(Button(1068)->isChecked());
    EXPECT_EQ(Edit(1069)->text(), "64");
    EXPECT_EQ(Edit(1070)->text(), "120");
    // ASSERT, because comparing the result after a refused OK would only add misleading failures.
    ASSERT_TRUE(PressOk());
    EXPECT_EQ(Result(), in);
    EXPECT_TRUE(m_services.m_messages.empty());
}

TEST_F(AdvancedDlgTest, ControlsCarryTheirCaptions) {
    Open(JobSettings{});
    EXPECT_EQ(m_pDlg->windowTitle(), "Advanced options");
    const std::vector<std::pair<int, QString>> captions = {
        {1046, "Download a link <A HREF>, <IMG SRC>, etc. in a page "},
        {1054, "Don't download\nexisting files"},
        {1055, "Display tooltips"},
        {1064, "Random order"},
        {1056, "Like IE4"},
        {1057, "Like NS4"},
        {1071, "Vesk agent"},
        {1061, "Use proxy server"},
        {1, "OK"},
        {2, "Cancel"},
    };
    for (const auto& [id, caption] : captions) {
        // The visible caption; the "&" only marks the mnemonic letter.
        EXPECT_EQ(Button(id)->text().remove('&'), caption) << id;
    }
    EXPECT_TRUE(Edit(1050)->isReadOnly());
    EXPECT_EQ(Slider()->minimum(), 1);
    EXPECT_EQ(Slider()->maximum(), 32);
    EXPECT_EQ(Slider()->tickInterval(), 4);
    EXPECT_NE(Slider()->tickPosition(), QSlider::NoTicks);
}

TEST_F(AdvancedDlgTest, LinkAndProxyBoxesFollowTheirCheckBoxes) {
    const std::vector<int> linkBoxes = {1043, 1058, 1062, 1059, 1063};
    JobSettings s;
    s.Alternative = 0;
    s.Useproxy = 0;
    Open(s);
    // The five boxes used for link search depend on check box 1046, and the proxy address 1060 on
    // check box 1061. The steps below toggle one at a time to show that neither affects the
    // other's boxes.
    for (int id : linkBoxes) {
        EXPECT_FALSE(Ctrl(id)->isEnabled()) << id;
    }
    EXPECT_FALSE(Ctrl(1060)->isEnabled());
    // Nothing else is ever disabled.
    for (int id : {1042, 1044, 1045, 1046, 1047, 1048, 1049, 1051, 1052, 1053, 1054,
                   1055, 1056, 1057, 1061, 1064, 1069, 1070, 1071, 1,    2}) {
        EXPECT_TRUE(Ctrl(id)->isEnabled()) << id;
    }

    Button(1046)->click();
    for (int id : linkBoxes) {
        EXPECT_TRUE(Ctrl(id)->isEnabled()) << id;
    }
    EXPECT_FALSE(Ctrl(1060)->isEnabled());
    Button(1061)->click();
    EXPECT_TRUE(Ctrl(1060)->isEnabled());
    // The second click turns link search off again while the proxy stays on, so the boxes must be
    // disabled again and 1060 must stay enabled.
    Button(1046)->click();
    for (int id : linkBoxes) {
        EXPECT_FALSE(Ctrl(id)->isEnabled()) << id;
    }
    EXPECT_TRUE(Ctrl(1060)->isEnabled());
}

TEST_F(AdvancedDlgTest, LinkAndProxyBoxesEnabledFromTheStartWhenSet) {
    // No click happens here, so the enabled state must come from loading the settings, not just
    // from the check boxes' click handlers.
    Open(Distinct());
    for (int id : {1043, 1058, 1062, 1059, 1063, 1060}) {
        EXPECT_TRUE(Ctrl(id)->isEnabled()) << id;
    }
}

TEST_F(AdvancedDlgTest, WidthsAreLimitedToZeroToTwenty) {
    struct Case {
        int ctrl;
        const char* text;
        bool accepted;
    };
    // Both ends of the range are accepted and the first integer beyond each end is refused: 0 and
    // 20 pass, -1 and 21 do not.
    const Case cases[] = {
        {1052, "21", false}, {1052, "20", true}, {1052, "0", true}, {1052, "-1", false},
        {1053, "21", false}, {1053, "20", true}, {1053, "0", true}, {1053, "-1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ctrl) + " " + c.text);
        m_services.m_messages.clear();
        // A fresh dialog for each case, since an accepted one is already closed and a refused one
        // still holds the bad number.
        Open(JobSettings{});
        Edit(c.ctrl)->setText(c.text);
        EXPECT_EQ(PressOk(), c.accepted);
        const std::int32_t value =
            c.ctrl == 1052 ? m_pDlg->Values().Minxy : m_pDlg->Values().Mintile;
        // The value that failed has already been taken.
        EXPECT_EQ(value, std::atoi(c.text));
        if (c.accepted) {
            EXPECT_TRUE(m_services.m_messages.empty());
        } else {
            EXPECT_TRUE(m_pDlg->isVisible());
            ASSERT_EQ(m_services.m_messages.size(), 1u);
            EXPECT_EQ(m_services.m_messages[0].text, "Please enter an integer between 0 and 20.");
            EXPECT_EQ(m_services.m_messages[0].caption, "Map vesker");
        }
    }
}

TEST_F(AdvancedDlgTest, PoliteDownloadingHasItsOwnGroupAndRateFromZeroToAThousand) {
    Open(JobSettings{});
    const auto* group = qobject_cast<QGroupBox*>(Ctrl(1065)->parentWidget());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), "Polite downloading");
    EXPECT_EQ(Button(1066)->text().remove('&'), "Wait when the server asks");
    EXPECT_EQ(Button(1067)->text().remove('&'), "Keep going after errors");
    EXPECT_EQ(Button(1068)->text().remove('&'), "Check tiles");
    // The four controls share one parent group, and the string table has an entry under each
    // control's own id.
    for (int id = 1065; id <= 1068; ++id) {
        EXPECT_EQ(Ctrl(id)->parentWidget(), group) << id;
        EXPECT_FALSE(LoadString(id).isEmpty()) << id;
    }
    EXPECT_EQ(Edit(1065)->text(), "0");

    const struct {
        const char* text;
        bool accepted;
    } cases[] = {{"1001", false}, {"1000", true}, {"0", true}, {"-1", false}, {"3", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        m_services.m_messages.clear();
        Open(JobSettings{});
        Edit(1065)->setText(c.text);
        // On acceptance the number must also come out through CopyTo: "1000" gives a Maxrate of
        // 1000, while "1001" stays in the dialog with one message.
        EXPECT_EQ(PressOk(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(Result().Maxrate, std::atoi(c.text));
            EXPECT_TRUE(m_services.m_messages.empty());
        } else {
            ASSERT_EQ(m_services.m_messages.size(), 1u);
            EXPECT_EQ(m_services.m_messages[0].text, "Please enter an integer between 0 and 1000.");
        }
    }
}

TEST_F(AdvancedDlgTest, TileLimitsSitWithThePoliteOptionsAndRefuseNegativeOrHugeValues) {
    Open(JobSettings{});
    for (int id : {1069, 1070}) {
        // The two limits must have the same parent widget as the rate box 1065, which places them
        // in the same group.
        EXPECT_EQ(Ctrl(id)->parentWidget(), Ctrl(1065)->parentWidget()) << id;
        EXPECT_FALSE(LoadString(id).isEmpty()) << id;
    }
    EXPECT_EQ(Edit(1069)->text(), "256");
    EXPECT_EQ(Edit(1070)->text(), "0");

    // Two kinds of refusal are told apart by their message. Text that does not parse, such as an
    // empty box or "1 h", gets the plain integer message; a number outside the range gets the
    // message naming its limits, 65536 for box 1069 and 86400 for box 1070.
    const struct {
        int ctrl;
        const char* text;
        const char* message;  // null: accepted
    } cases[] = {
        {1069, "0", nullptr},
        {1069, "65536", nullptr},
        {1069, "-1", "Please enter an integer between 0 and 65536."},
        {1069, "65537", "Please enter an integer between 0 and 65536."},
        {1069, "", "Please enter an integer."},
        {1070, "86400", nullptr},
        {1070, "-5", "Please enter an integer between 0 and 86400."},
        {1070, "1 h", "Please enter an integer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ctrl) + " " + c.text);
        m_services.m_messages.clear();
        Open(JobSettings{});
        Edit(c.ctrl)->setText(c.text);
        EXPECT_EQ(PressOk(), c.message == nullptr);
        if (c.message == nullptr) {
            const JobSettings result = Result();
            EXPECT_EQ(c.ctrl == 1069 ? result.Maxtilesize : result.Maxtime, std::atoi(c.text));
            EXPECT_TRUE(m_services.m_messages.empty());
        } else {
            ASSERT_EQ(m_services.m_messages.size(), 1u);
            EXPECT_EQ(m_services.m_messages[0].text, c.message);
            // After a refusal the focus must be on the box at fault. focusWidget() of the dialog
            // reports the child chosen for focus even when the window is not active, so this does
            // not depend on the window system.
            EXPECT_EQ(m_pDlg->focusWidget(), Ctrl(c.ctrl));
        }
    }
}

TEST_F(AdvancedDlgTest, IntegerBoxesRefuseNonNumbersAndTakeAnyInteger) {
    struct Case {
        int ctrl;
        // A pointer to member lets one loop check that each box feeds its own field.
        std::int32_t JobSettings::*member;
    };
    const Case boxes[] = {{1048, &JobSettings::Retries},
                          {1044, &JobSettings::Timeout_c},
                          {1049, &JobSettings::Timeout_r},
                          {1051, &JobSettings::Timeout_s}};
    for (const Case& c : boxes) {
        SCOPED_TRACE(c.ctrl);
        // The whole text has to be a decimal integer: trailing letters and a hexadecimal prefix
        // are refused, not cut off at the first bad character.
        for (const char* bad : {"", "12a", "0x10"}) {
            m_services.m_messages.clear();
            Open(JobSettings{});
            Edit(c.ctrl)->setText(bad);
            EXPECT_FALSE(PressOk()) << '"' << bad << '"';
            ASSERT_EQ(m_services.m_messages.size(), 1u);
            EXPECT_EQ(m_services.m_messages[0].text, "Please enter an integer.");
        }
        // These boxes have no range check, so -1 passes. Surrounding blanks and a leading plus
        // sign are accepted too: " +250\t" is read as 250.
        for (const auto& [text, value] :
             std::vector<std::pair<const char*, std::int32_t>>{{"-1", -1}, {" +250\t", 250}}) {
            m_services.m_messages.clear();
            Open(JobSettings{});
            Edit(c.ctrl)->setText(text);
            EXPECT_TRUE(PressOk()) << '"' << text << '"';
            EXPECT_EQ(m_pDlg->Values().*(c.member), value);
            EXPECT_TRUE(m_services.m_messages.empty());
        }
    }
}

TEST_F(AdvancedDlgTest, ReadingStopsAtTheFirstRejectedBox) {
    // The held values start from Distinct, so a field that was never read can be recognised by its
    // old number.
    Open(Distinct());
    Edit(1042)->setText("new.gif");
    Edit(1048)->setText("many");
    Edit(1044)->setText("5");
    Edit(1052)->setText("99");
    EXPECT_FALSE(PressOk());
    // One message, although 99 in box 1052 is out of range as well: reading ended at "many" in box
    // 1048 and never got that far.
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_EQ(m_services.m_messages[0].text, "Please enter an integer.");
    // The file mask comes before the rejected box in reading order, so its new text is already
    // held. Retries keeps 3 because its text did not parse; Timeout_c and Minxy come later and
    // keep 1111 and 6 instead of taking 5 and 99.
    EXPECT_EQ(m_pDlg->Values().Filemask, "new.gif");
    EXPECT_EQ(m_pDlg->Values().Retries, 3);
    EXPECT_EQ(m_pDlg->Values().Timeout_c, 1111);
    EXPECT_EQ(m_pDlg->Values().Minxy, 6);
}

TEST_F(AdvancedDlgTest, SliderRightEndGivesThirtyTwoSockets) {
    Open(JobSettings{});
    Slider()->setFocus();
    // End moves the slider from the default 5 to its maximum through real key handling. The box
    // and the held value must follow at once, before OK is pressed.
    QTest::keyClick(Slider(), Qt::Key_End);
    EXPECT_EQ(Slider()->value(), 32);
    EXPECT_EQ(Edit(1050)->text(), "32");
    EXPECT_EQ(m_pDlg->Values().Maxsockets, 32);
    ASSERT_TRUE(PressOk());
    EXPECT_EQ(Result().Maxsockets, 32);
}

TEST_F(AdvancedDlgTest, SliderMoveKeepsEditsInOtherBoxes) {
    Open(Distinct());
    Edit(1042)->setText("typed.gif");
    // A slider move reads the controls, stores the new count and writes the held values back to
    // the controls. Without the read, the write would replace "typed.gif" with the old mask.
    Slider()->setValue(12);
    EXPECT_EQ(Edit(1042)->text(), "typed.gif");
    EXPECT_EQ(m_pDlg->Values().Filemask, "typed.gif");
    EXPECT_EQ(Edit(1050)->text(), "12");
}

TEST_F(AdvancedDlgTest, SliderMoveGoesOnAfterARejectedBox) {
    Open(Distinct());
    Edit(1049)->setText("soon");
    // Reading fails at "soon" and reports it, but the move is not abandoned: 9 is still stored and
    // shown.
    Slider()->setValue(9);
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_EQ(m_services.m_messages[0].text, "Please enter an integer.");
    EXPECT_EQ(m_pDlg->Values().Maxsockets, 9);
    EXPECT_EQ(Edit(1050)->text(), "9");
    // The values held are written back, the rejected text with them.
    EXPECT_EQ(Edit(1049)->text(), "2222");
}

TEST_F(AdvancedDlgTest, OutOfRangeSocketsKeptUnlessTheSliderMoves) {
    for (std::int32_t stored : {0, 99, -5}) {
        SCOPED_TRACE(stored);
        JobSettings s;
        s.Maxsockets = stored;
        Open(s);
        EXPECT_EQ(Edit(1050)->text(), QString::number(stored));
        // The slider can only stand between 1 and 32, so 0 and -5 put it at 1 and 99 puts it at
        // 32. The box next to it shows the stored number unchanged.
        EXPECT_EQ(Slider()->value(), stored < 1 ? 1 : 32);
        // Clicks elsewhere read the controls; the number survives them too.
        Button(1061)->click();
        ASSERT_TRUE(PressOk());
        EXPECT_EQ(Result().Maxsockets, stored);
    }
    JobSettings s;
    s.Maxsockets = 99;
    Open(s);
    // 31 rather than 32: the slider already stands at 32 for a stored 99, and setting a slider to
    // its current value emits no change signal, so nothing would be updated.
    Slider()->setValue(31);
    ASSERT_TRUE(PressOk());
    EXPECT_EQ(Result().Maxsockets, 31);
}

TEST_F(AdvancedDlgTest, HeaderButtonsPutTheCannedSetsIn) {
    JobSettings s;
    s.Headers = "X-Custom: 1\r\n";
    Open(s);
    // Typed but not yet read when the header buttons are pressed; it must survive them and come
    // out with OK.
    Edit(1042)->setText("kept.gif");
    Button(1057)->click();
    // The set behind button 1057 is also the default header text, so here the click replaces
    // X-Custom with the defaults.
    EXPECT_EQ(m_pDlg->Values().Headers, JobSettings{}.Headers);
    EXPECT_EQ(m_pDlg->Values().Headers, LoadString(IDS_HEADERS_NS4).toStdString());
    EXPECT_EQ(HeadersBox()->toPlainText().count('\n'), 5);
    EXPECT_EQ(Edit(1042)->text(), "kept.gif");
    Button(1071)->click();
    EXPECT_EQ(m_pDlg->Values().Headers, HEADERS_VESK);
    // The held headers use CR LF while the text box gives back bare line feeds, so the expected
    // text is converted before the comparison.
    EXPECT_EQ(HeadersBox()->toPlainText(), QString(HEADERS_VESK).replace("\r\n", "\n"));
    Button(1056)->click();
    EXPECT_EQ(m_pDlg->Values().Headers, HEADERS_IE4);
    EXPECT_EQ(HeadersBox()->toPlainText(), QString(HEADERS_IE4).replace("\r\n", "\n"));
    ASSERT_TRUE(PressOk());
    EXPECT_EQ(Result().Headers, HEADERS_IE4);
    EXPECT_EQ(Result().Filemask, "kept.gif");
    // A second run ends on button 1071, because the first one pressed 1056 last and so only
    // carried that set through OK.
    Open(s);
    Button(1071)->click();
    ASSERT_TRUE(PressOk());
    EXPECT_EQ(Result().Headers, HEADERS_VESK);
}

TEST_F(AdvancedDlgTest, HeadersBoxKeepsCrLfAndTakesEnterAsANewLine) {
    // With a final line end, without one, and empty: the trip through the box must neither add nor
    // drop the last CR LF.
    for (const std::string& headers :
         {std::string("A: 1\r\nB: 2\r\n"), std::string("A: 1\r\nB: 2"), std::string()}) {
        JobSettings s;
        s.Headers = headers;
        Open(s);
        ASSERT_TRUE(PressOk());
        EXPECT_EQ(Result().Headers, headers);
    }
    // Line ends the box cannot tell from CR LF survive while the box is not edited.
    JobSettings odd;
    odd.Headers = "A: 1\nB: 2\rC: 3\r\n";
    Open(odd);
    // This click makes the dialog read its controls while the headers box is untouched, so the
    // mixed line ends must survive that read as well as the one on OK.
    Button(1061)->click();
    ASSERT_TRUE(PressOk());
    EXPECT_EQ(Result().Headers, odd.Headers);
    Open(odd);
    HeadersBox()->moveCursor(QTextCursor::End);
    // Once the box is edited, its text is what counts: the lone LF and lone CR come back as CR LF,
    // and the added "D: 4" gets no line end after it.
    HeadersBox()->insertPlainText("D: 4");
    ASSERT_TRUE(PressOk());
    EXPECT_EQ(Result().Headers, "A: 1\r\nB: 2\r\nC: 3\r\nD: 4");

    JobSettings s;
    s.Headers = "A: 1\r\n";
    Open(s);
    QPlainTextEdit* box = HeadersBox();
    box->setFocus();
    box->moveCursor(QTextCursor::End);
    QTest::keyClicks(box, "B: 2");
    // The Return has to add the final line break, which then shows up as the last CR LF in the
    // result.
    QTest::keyClick(box, Qt::Key_Return);
    // Enter belongs to the box, not to the default button.
    EXPECT_TRUE(m_pDlg->isVisible());
    ASSERT_TRUE(PressOk());
    EXPECT_EQ(Result().Headers, "A: 1\r\nB: 2\r\n");
}

TEST_F(AdvancedDlgTest, DisplayTooltipsSwitchesTheDialogsTipsAtOnce) {
    JobSettings s;
    s.Tooltips = 1;
    Open(s);
    EXPECT_TRUE(m_pDlg->ToolTipsEnabled());
    EXPECT_EQ(m_pDlg->ToolTipFor(Ctrl(1060)), "Proxy server address (host:port)");
    EXPECT_EQ(m_pDlg->ToolTipFor(Ctrl(2)), "Exits the application");
    // Tips are on here, so the empty answer means that control 1058 has no tip. The later empty
    // answer for 1060 comes from tips being switched off.
    EXPECT_EQ(m_pDlg->ToolTipFor(Ctrl(1058)), "");
    Button(1055)->click();
    EXPECT_FALSE(m_pDlg->ToolTipsEnabled());
    EXPECT_EQ(m_pDlg->Values().Tooltips, 0);
    EXPECT_EQ(m_pDlg->ToolTipFor(Ctrl(1060)), "");
    Button(1055)->click();
    EXPECT_TRUE(m_pDlg->ToolTipsEnabled());

    s.Tooltips = 0;
    Open(s);
    EXPECT_FALSE(m_pDlg->ToolTipsEnabled());
}

TEST_F(AdvancedDlgTest, CancelDoesNotReadTheControls) {
    const JobSettings in = Distinct();
    Open(in);
    Edit(1042)->setText("other.gif");
    // Text that OK would refuse: the absence of a message shows that Cancel did not try to read
    // it.
    Edit(1048)->setText("not a number");
    Button(2)->click();
    EXPECT_FALSE(m_pDlg->isVisible());
    EXPECT_EQ(m_pDlg->result(), QDialog::Rejected);
    EXPECT_TRUE(m_services.m_messages.empty());
    // The held values are still those given to CopyFrom, so copying them out gives the settings
    // that went in.
    EXPECT_EQ(Result(), in);
}

// Opening from the main dialog: copies in, copies back only on "OK", tooltips either way.
class RunAdvancedDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store file lies in a temporary directory. Members are destroyed in reverse order of
        // declaration, so the main window goes first, then the store, the QSettings object and
        // finally the directory; keep that order, since each is built on the one before it.
        m_pIni = std::make_unique<QSettings>(QString::fromStdString(m_dir.File("store.ini")),
                                             QSettings::IniFormat);
        m_pStore = std::make_unique<CSettingsStore>(*m_pIni);
        m_pMain = std::make_unique<CVeskDlg>(m_pStore.get(), &m_services);
        m_pMain->show();
    }

    // Runs the dialog modally; `act` gets it once it is up. A dialog that never appears
    // fails the test instead of hanging it.
    void Run(const std::function<void(CAdvancedDlg&)>& act) {
        bool bActed = false;
        // The function has to start itself again from a timer, so it is held through a shared
        // pointer that it also captures. That is a reference cycle, broken by the assignment of
        // nullptr after OnAdvanced returns. The timers test for the emptied function, because a
        // late one would otherwise use `act` and `bActed` after Run has ended.
        auto attempt = std::make_shared<std::function<void(int)>>();
        *attempt = [&, attempt](int left) {
            auto* dlg = qobject_cast<CAdvancedDlg*>(QApplication::activeModalWidget());
            if (dlg != nullptr && dlg->isVisible()) {
                bActed = true;
                act(*dlg);
                // `act` may leave the dialog open, for instance when an ASSERT returns from it
                // early. Closing it here lets the modal call return.
                if (dlg->isVisible()) {
                    dlg->reject();
                }
            } else if (left > 0) {
                // Tries again every 10 ms, at most 500 times, so the wait for the dialog is about
                // five seconds before it gives up.
                QTimer::singleShot(10, [attempt, left] {
                    if (*attempt) {
                        (*attempt)(left - 1);
                    }
                });
            }
        };
        // Queued before the modal call, since OnAdvanced blocks; the timer fires once an event
        // loop runs inside it.
        QTimer::singleShot(0, [attempt] {
            if (*attempt) {
                (*attempt)(500);
            }
        });
        m_pMain->OnAdvanced();
        *attempt = nullptr;
        EXPECT_TRUE(bActed);
    }
    // Static, so that the capture-free lambdas passed to Run can call it without a fixture object.
    static QWidget* Ctrl(CAdvancedDlg& dlg, int id) { return FindCtrl(&dlg, id); }
    static QAbstractButton* Button(CAdvancedDlg& dlg, int id) {
        return qobject_cast<QAbstractButton*>(FindCtrl(&dlg, id));
    }

    vesktest::TempDir m_dir;
    CFakeServices m_services;
    std::unique_ptr<QSettings> m_pIni;
    std::unique_ptr<CSettingsStore> m_pStore;
    std::unique_ptr<CVeskDlg> m_pMain;
};

TEST_F(RunAdvancedDialogTest, CancelChangesNothingAfterSliderAndHeaderButtons) {
    m_pMain->Settings() = Distinct();
    // A copy, because Settings() gives access to the main window's own object and a reference
    // would follow any change.
    const JobSettings before = m_pMain->Settings();
    Run([](CAdvancedDlg& dlg) {
        qobject_cast<QSlider*>(Ctrl(dlg, 1047))->setValue(30);
        Button(dlg, 1056)->click();
        Button(dlg, 1046)->click();
        Button(dlg, 1055)->click();
        qobject_cast<QLineEdit*>(Ctrl(dlg, 1042))->setText("changed.gif");
        // Shows that the edits really reached the dialog's held values, so the unchanged main
        // settings below are due to Cancel and not to edits that had no effect.
        ASSERT_EQ(dlg.Values().Maxsockets, 30);
        Button(dlg, 2)->click();
    });
    EXPECT_EQ(m_pMain->Settings(), before);
}

TEST_F(RunAdvancedDialogTest, OkCopiesTheTwentyValuesBack) {
    JobSettings start;
    // Url and X2 are set in the main settings and not touched in the dialog; they must come
    // through OK unchanged.
    start.Url = "http://main.test/";
    start.X2 = 77;
    m_pMain->Settings() = start;
    Run([](CAdvancedDlg& dlg) {
        EXPECT_EQ(qobject_cast<QLineEdit*>(Ctrl(dlg, 1050))->text(), "5");
        qobject_cast<QSlider*>(Ctrl(dlg, 1047))->setValue(32);
        // The set behind 1057 equals the default headers that `start` already has, so the expected
        // settings list no header change.
        Button(dlg, 1057)->click();
        Button(dlg, 1061)->click();
        qobject_cast<QLineEdit*>(Ctrl(dlg, 1060))->setText("p.test:1");
        qobject_cast<QLineEdit*>(Ctrl(dlg, 1052))->setText("3");
        qobject_cast<QLineEdit*>(Ctrl(dlg, 1065))->setText("25");
        qobject_cast<QLineEdit*>(Ctrl(dlg, 1069))->setText("0");
        qobject_cast<QLineEdit*>(Ctrl(dlg, 1070))->setText("90");
        Button(dlg, 1067)->click();
        Button(dlg, 1)->click();
    });
    JobSettings expected = start;
    expected.Maxtilesize = 0;
    expected.Maxtime = 90;
    expected.Maxrate = 25;
    expected.Keepgoing = 1;
    expected.Maxsockets = 32;
    expected.Useproxy = 1;
    expected.Proxy = "p.test:1";
    expected.Minxy = 3;
    EXPECT_EQ(m_pMain->Settings(), expected);
}

TEST_F(RunAdvancedDialogTest, MainTooltipsFollowTheSettingEitherWay) {
    m_pMain->Settings().Tooltips = 1;
    // Puts the window out of step with its setting on purpose. The tips can then be on again after
    // Cancel only if the return from the dialog applied the setting.
    m_pMain->EnableToolTips(false);
    Run([](CAdvancedDlg& dlg) { Button(dlg, 2)->click(); });
    EXPECT_TRUE(m_pMain->ToolTipsEnabled());

    Run([](CAdvancedDlg& dlg) {
        // Switches the dialog's own tips off and then cancels, so the main setting stays 1.
        Button(dlg, 1055)->click();
        EXPECT_FALSE(dlg.ToolTipsEnabled());
        Button(dlg, 2)->click();
    });
    // Cancelled: the unchanged setting still holds.
    EXPECT_TRUE(m_pMain->ToolTipsEnabled());

    Run([](CAdvancedDlg& dlg) {
        // The setting is still 1 when the dialog opens, so a single click turns it to 0, and OK
        // carries that to the main window.
        Button(dlg, 1055)->click();
        Button(dlg, 1)->click();
    });
    EXPECT_EQ(m_pMain->Settings().Tooltips, 0);
    EXPECT_FALSE(m_pMain->ToolTipsEnabled());
}

}  // namespace

namespace {

QComboBox* Combo(QWidget* dialog, int id) {
    return qobject_cast<QComboBox*>(FindCtrl(dialog, id));
}

// The grid, the refresh age, the HTTP version and its streams: shown as stored, taken back as
// chosen, and a value the job could not use refused where it is typed.
TEST_F(AdvancedDlgTest, TheGridRefreshAndHttpSettingsLoadAndSave) {
    JobSettings in = Distinct();
    in.Grid = GRID_EPSG4326;
    in.Olderthan = "30d";
    in.Protocol = "2";
    in.Streams = 16;
    Open(in);
    EXPECT_EQ(Combo(m_pDlg.get(), 1074)->currentText(),
              "WorldCRS84Quad (EPSG:4326, latitude first)");
    EXPECT_EQ(Edit(1075)->text(), "30d");
    EXPECT_EQ(Combo(m_pDlg.get(), 1076)->currentText(), "2");
    EXPECT_EQ(Edit(1077)->text(), "16");
    ASSERT_TRUE(PressOk());
    EXPECT_EQ(Result(), in);

    Open(in);
    // The entry is found by the grid number stored as its data, so the test does not depend on the
    // order or wording of the list.
    Combo(m_pDlg.get(), 1074)->setCurrentIndex(Combo(m_pDlg.get(), 1074)->findData(GRID_CRS84));
    // The same box takes an age such as "30d" or a point in time such as this one; both come back
    // exactly as typed.
    Edit(1075)->setText("2024-05-01T12:00Z");
    Combo(m_pDlg.get(), 1076)->setCurrentText("1.1");
    Edit(1077)->setText("4");
    ASSERT_TRUE(PressOk());
    JobSettings out = in;
    out.Grid = GRID_CRS84;
    out.Olderthan = "2024-05-01T12:00Z";
    out.Protocol = "1.1";
    out.Streams = 4;
    EXPECT_EQ(Result(), out);

    struct Bad {
        int id;
        const char* text;
        const char* says;
    };
    // "30 days" is refused although "30d" is accepted. For the streams, 0 and 129 lie just outside
    // the range of 1 to 128, and "two" fails earlier, as not being an integer.
    const Bad bad[] = {
        {1075, "soon", "Olderthan"},
        {1075, "30 days", "Olderthan"},
        {1077, "0", "between 1 and 128"},
        {1077, "129", "between 1 and 128"},
        {1077, "two", "integer"},
    };
    for (const Bad& b : bad) {
        m_services.m_messages.clear();
        Open(in);
        Edit(b.id)->setText(b.text);
        EXPECT_FALSE(PressOk()) << b.text;
        ASSERT_EQ(m_services.m_messages.size(), 1u) << b.text;
        // Looks for a fragment, so the rest of the wording can change without breaking the test.
        EXPECT_TRUE(m_services.m_messages[0].text.contains(b.says))
            << m_services.m_messages[0].text.toStdString();
        EXPECT_EQ(m_pDlg->focusWidget(), Ctrl(b.id)) << b.text;
    }
}

// A value that none of the choices is (a hand-edited file) stays as it was, and so do the
// defaults: the job file of a classic job keeps its bytes through the dialog.
TEST_F(AdvancedDlgTest, AJobThroughTheDialogKeepsItsBytes) {
    JobSettings odd;
    odd.Protocol = "3";
    // Checked through the result, as a grid number without an entry in the list has to survive OK
    // even though nobody chose it.
    odd.Grid = 7;
    Open(odd);
    EXPECT_EQ(Combo(m_pDlg.get(), 1076)->currentText(), "3");
    ASSERT_TRUE(PressOk());
    EXPECT_EQ(Result().Protocol, "3");
    EXPECT_EQ(Result().Grid, 7);

    for (const JobSettings& job : {JobSettings{}, Distinct()}) {
        const std::string before = EncodeJobFile(job);
        Open(job);
        ASSERT_TRUE(PressOk());
        // Passing the job as the base fills in the fields the dialog does not carry, so the two
        // encodings can differ only through something the dialog changed.
        EXPECT_EQ(EncodeJobFile(Result(job)), before);
    }
}

}  // namespace
