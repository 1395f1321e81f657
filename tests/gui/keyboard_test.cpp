// Keyboard and assistive access to the dialogs: Tab visits every enabled control in reading
// order, every button and label carries a mnemonic of its own, Alt with that letter reaches
// the control, and every numbered control has an accessible name.

#include <QAbstractButton>
#include <QAccessible>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/AboutDlg.h"
#include "app/AccessibleTexts.h"
#include "app/Strings.h"
#include "app/VeskDlg.h"
#include "tests/gui/GuiTestSupport.h"

using namespace vesktest;

namespace {

int CtrlIdOf(const QWidget* w) {
    for (; w != nullptr; w = w->parentWidget()) {
        const QVariant id = w->property("ctrlId");
        if (id.isValid()) {
            return id.toInt();
        }
    }
    return 0;
}

bool Activate(QWidget& dialog) {
    dialog.show();
    dialog.activateWindow();
    return QTest::qWaitForWindowActive(&dialog, 5000);
}

// The ctrlIds that Tab visits, starting at the first control, until it comes round again.
std::vector<int> TabChain(QWidget& dialog, int first) {
    QWidget* start = FindCtrl(&dialog, first);
    if (start == nullptr) {
        return {};
    }
    start->setFocus(Qt::TabFocusReason);
    std::vector<int> chain;
    for (int i = 0; i < 100; ++i) {
        QWidget* focus = QApplication::focusWidget();
        const int id = CtrlIdOf(focus);
        if (!chain.empty() && id == first) {
            break;
        }
        chain.push_back(id);
        QTest::keyClick(focus != nullptr ? focus : &dialog, Qt::Key_Tab);
    }
    return chain;
}

struct Mnemonic {
    QKeySequence m_key;
    QString m_strOwner;
};

// Every mnemonic of the dialog's visible buttons and labels.
std::vector<Mnemonic> Mnemonics(QWidget& dialog) {
    std::vector<Mnemonic> keys;
    for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
        if (CtrlIdOf(button) > 0) {
            keys.push_back({QKeySequence::mnemonic(button->text()), button->text()});
        }
    }
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        const QKeySequence key = QKeySequence::mnemonic(label->text());
        if (!key.isEmpty()) {
            keys.push_back({key, label->text()});
        }
    }
    return keys;
}

void ExpectMnemonicsWithoutClash(QWidget& dialog) {
    std::map<QString, QString> owners;
    for (const Mnemonic& m : Mnemonics(dialog)) {
        const QString key = m.m_key.toString();
        EXPECT_FALSE(m.m_key.isEmpty()) << "no mnemonic: " << m.m_strOwner.toStdString();
        if (m.m_key.isEmpty()) {
            continue;
        }
        const auto [it, inserted] = owners.emplace(key, m.m_strOwner);
        EXPECT_TRUE(inserted) << key.toStdString() << " both on " << it->second.toStdString()
                              << " and " << m.m_strOwner.toStdString();
    }
}

// Every edit with a ctrlId is some label's buddy, and that label has a mnemonic; `unlabelled`
// lists the edits whose only label has no letter for one.
void ExpectEditsReachedThroughLabels(QWidget& dialog, const std::set<int>& unlabelled) {
    std::map<const QWidget*, const QLabel*> buddies;
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->buddy() != nullptr) {
            buddies[label->buddy()] = label;
        }
    }
    std::vector<QWidget*> edits;
    for (QWidget* w : dialog.findChildren<QLineEdit*>()) {
        edits.push_back(w);
    }
    for (QWidget* w : dialog.findChildren<QPlainTextEdit*>()) {
        edits.push_back(w);
    }
    for (QWidget* edit : edits) {
        const int id = CtrlIdOf(edit);
        if (id <= 0 || unlabelled.count(id) != 0 || edit->focusPolicy() == Qt::NoFocus) {
            continue;
        }
        const auto it = buddies.find(edit);
        ASSERT_NE(it, buddies.end()) << "edit " << id << " is no label's buddy";
        EXPECT_FALSE(QKeySequence::mnemonic(it->second->text()).isEmpty())
            << "label of edit " << id << ": " << it->second->text().toStdString();
    }
}

// What a screen reader is told: a name for every numbered control, and the tooltip string as
// the description wherever there is one and it is not the name already.
void ExpectAccessibleTexts(QWidget& dialog) {
    dialog.ensurePolished();
    for (QWidget* w : dialog.findChildren<QWidget*>()) {
        const QVariant id = w->property("ctrlId");
        if (!id.isValid() || id.toInt() <= 0) {
            continue;
        }
        const int nId = id.toInt();
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(face, nullptr) << nId;
        EXPECT_FALSE(face->text(QAccessible::Name).trimmed().isEmpty()) << nId;
        if (qobject_cast<QLabel*>(w) == nullptr) {
            EXPECT_FALSE(w->accessibleName().isEmpty()) << nId;
        }
        const QString tip = LoadString(nId);
        if (!tip.isEmpty() && tip != w->accessibleName()) {
            EXPECT_EQ(w->accessibleDescription(), tip) << nId;
        }
    }
}

class MainKeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        GuiApp();
        m_pDlg = std::make_unique<CVeskDlg>(&m_store.Store(), &m_services);
        ASSERT_TRUE(Activate(*m_pDlg));
    }
    void TearDown() override { m_pDlg.reset(); }

    CVeskDlg& Dlg() { return *m_pDlg; }
    QWidget* W(int id) { return FindCtrl(m_pDlg.get(), id); }
    QTreeWidget* List() { return Ctrl<QTreeWidget>(m_pDlg.get(), 1027); }
    void Alt(Qt::Key key) { QTest::keyClick(&Dlg(), key, Qt::AltModifier); }
    // One field, selected, and a usable name: every field button is enabled.
    void SelectAField() {
        Dlg().AddField("layer", "roads");
        List()->setCurrentItem(List()->topLevelItem(0));
        Ctrl<QLineEdit>(&Dlg(), 1025)->setText("layer");
        ASSERT_TRUE(W(1005)->isEnabled());
        ASSERT_TRUE(W(1031)->isEnabled());
    }

    CTempStore m_store;
    CFakeServices m_services;
    std::unique_ptr<CVeskDlg> m_pDlg;
};

TEST_F(MainKeyboardTest, TabVisitsEveryEnabledControlInReadingOrder) {
    SelectAField();
    // Left column top to bottom, row by row; then the path and the button column.
    const std::vector<int> idle = {1001, 1029, 1027, 1025, 1026, 1005, 1006, 1031, 1008, 1009,
                                   1014, 1010, 1011, 1015, 1003, 1002, 1034, 4,    3,    2};
    EXPECT_EQ(TabChain(Dlg(), 1001), idle);
    // The method group is entered at its checked button, also after the record changed it.
    Dlg().Settings().Method = 2;
    Dlg().UpdateData(false);
    EXPECT_EQ(TabChain(Dlg(), 1001)[1], 1030);
    Dlg().Settings().Method = 0;
    Dlg().UpdateData(false);
    Dlg().SetIdle(true);
    const std::vector<int> formOff = {1001, 1028, 1008, 1009, 1014, 1010, 1011,
                                      1015, 1003, 1002, 1034, 4,    3,    2};
    EXPECT_EQ(TabChain(Dlg(), 1001), formOff);
    // While a job runs only "Abort" and "Close" take the focus.
    Dlg().SetIdle(false);
    EXPECT_EQ(TabChain(Dlg(), 1004), (std::vector<int>{1004, 2}));
    Dlg().SetIdle(true);
}

TEST_F(MainKeyboardTest, EveryButtonAndLabelHasItsOwnMnemonic) {
    ExpectMnemonicsWithoutClash(Dlg());
    ExpectMnemonicsWithoutClash(*std::make_unique<CAboutDlg>());
    // The two upper bounds sit behind a dash; Tab reaches them from the lower bounds.
    ExpectEditsReachedThroughLabels(Dlg(), {1009, 1011});
}

TEST_F(MainKeyboardTest, AltWithTheMnemonicReachesTheControl) {
    struct Case {
        Qt::Key key;
        int focused;
    };
    // Labels pass the focus to their edits.
    const Case labels[] = {
        {Qt::Key_R, 1001}, {Qt::Key_M, 1025}, {Qt::Key_L, 1026}, {Qt::Key_X, 1008},
        {Qt::Key_T, 1014}, {Qt::Key_Y, 1010}, {Qt::Key_E, 1015}, {Qt::Key_F, 1003},
    };
    for (const Case& c : labels) {
        Alt(c.key);
        EXPECT_EQ(CtrlIdOf(QApplication::focusWidget()), c.focused) << c.focused;
    }

    // Buttons are pressed (after the short visible press): "None" switches the form off at
    // once, "GET" back on.
    Alt(Qt::Key_N);
    EXPECT_TRUE(PumpUntil([this] { return !List()->isEnabled(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(Ctrl<QRadioButton>(&Dlg(), 1028)->isChecked());
    Alt(Qt::Key_G);
    EXPECT_TRUE(PumpUntil([this] { return List()->isEnabled(); }, std::chrono::seconds(5)));

    Ctrl<QLineEdit>(&Dlg(), 1025)->setText("zoom");
    Ctrl<QLineEdit>(&Dlg(), 1026)->setText("12");
    Alt(Qt::Key_I);
    ASSERT_TRUE(PumpUntil([this] { return Dlg().Fields().size() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(Dlg().Fields()[0].m_strName, "zoom");
    EXPECT_EQ(Dlg().Fields()[0].m_strValue, "12");
    Ctrl<QLineEdit>(&Dlg(), 1025)->clear();
    Alt(Qt::Key_D);
    EXPECT_TRUE(PumpUntil([this] { return Dlg().Fields().empty(); }, std::chrono::seconds(5)));

    // A disabled button ignores its mnemonic: a name with a blank cannot be inserted.
    Ctrl<QLineEdit>(&Dlg(), 1025)->setText("two words");
    ASSERT_FALSE(W(1006)->isEnabled());
    Alt(Qt::Key_I);
    QTest::qWait(300);
    EXPECT_TRUE(Dlg().Fields().empty());
}

TEST_F(MainKeyboardTest, EveryNumberedControlHasAnAccessibleName) {
    ExpectAccessibleTexts(Dlg());
    // Names come from what a sighted user reads beside the control, without the mnemonic mark.
    EXPECT_EQ(W(1001)->accessibleName(), "URL");
    EXPECT_EQ(W(1003)->accessibleName(), "Path to store files");
    EXPECT_EQ(W(1008)->accessibleName(), "Horizontal {x}");
    EXPECT_EQ(W(1002)->accessibleName(), "Vesk");
    EXPECT_EQ(W(1034)->accessibleName(), "Advanced ...");
    // Behind a dash the tooltip string names the box.
    EXPECT_EQ(W(1009)->accessibleName(), "Upper range of {x} variable");
    EXPECT_EQ(W(1001)->accessibleDescription(), LoadString(1001));
    // A status row reads out its current text.
    Ctrl<QLabel>(&Dlg(), 1012)->setText("Working");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(W(1012))->text(QAccessible::Name), "Working");
}

TEST_F(MainKeyboardTest, TooltipsStillComeFromTheStringTable) {
    Dlg().Settings().Tooltips = 1;
    Dlg().ApplyToolTips();
    for (int id : {1001, 1002, 1004, 1008, 1028, 1034, 3, 4, 2}) {
        EXPECT_EQ(Dlg().ToolTipFor(W(id)), LoadString(id)) << id;
    }
}

TEST(AboutKeyboardTest, AltOClosesTheBox) {
    GuiApp();
    CAboutDlg about;
    ASSERT_TRUE(Activate(about));
    ExpectAccessibleTexts(about);
    QTest::keyClick(&about, Qt::Key_O, Qt::AltModifier);
    EXPECT_TRUE(PumpUntil([&about] { return !about.isVisible(); }, std::chrono::seconds(5)));
    EXPECT_EQ(about.result(), QDialog::Accepted);
}

TEST(StripMnemonicTest, Cases) {
    const std::pair<const char*, const char*> cases[] = {
        {"&Vesk", "Vesk"},
        {"A&bort", "Abort"},
        {"Fish && chips", "Fish & chips"},
        {"Don't download\nexisting &files", "Don't download existing files"},
        {"trailing&", "trailing"},
        {"", ""},
    };
    for (const auto& [text, plain] : cases) {
        EXPECT_EQ(StripMnemonic(QString::fromUtf8(text)), QString::fromUtf8(plain)) << text;
    }
}

}  // namespace
