// Keyboard and assistive access to the dialogs: Tab visits every enabled control in reading
// order, every button and label carries a mnemonic of its own, Alt with that letter reaches
// the control, and every numbered control has an accessible name.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QTimer>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <QTreeWidget>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/AboutDlg.h"
#include "app/AccessibleTexts.h"
#include "app/AdvancedDlg.h"
#include "app/AreaDlg.h"
#include "app/BrowseDlg.h"
#include "app/PreviewDlg.h"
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
    int m_nCtrlId;
};

// Every mnemonic of the dialog's visible buttons and labels (Qt passes over hidden ones).
std::vector<Mnemonic> Mnemonics(QWidget& dialog) {
    std::vector<Mnemonic> keys;
    for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
        if (CtrlIdOf(button) > 0 && button->isVisibleTo(&dialog)) {
            keys.push_back(
                {QKeySequence::mnemonic(button->text()), button->text(), CtrlIdOf(button)});
        }
    }
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        const QKeySequence key = QKeySequence::mnemonic(label->text());
        if (!key.isEmpty() && label->isVisibleTo(&dialog)) {
            keys.push_back({key, label->text(), -1});
        }
    }
    return keys;
}

// The key that stands in for a control's missing mnemonic ("" for none).
QString KeyOf(const QWidget* w) {
    return w != nullptr ? w->property("keyText").toString() : QString();
}

// `bare` lists the buttons that may go without one (reached by Enter and Escape); any other
// button without a letter has a key of its own, and no two keys of the window are one.
void ExpectMnemonicsWithoutClash(QWidget& dialog, const std::set<int>& bare = {}) {
    dialog.show();
    std::map<QString, QString> owners;
    for (QWidget* w : dialog.findChildren<QWidget*>()) {
        const QString key = KeyOf(w);
        if (!key.isEmpty()) {
            const auto [it, inserted] = owners.emplace(key, w->objectName());
            EXPECT_TRUE(inserted) << key.toStdString() << " both on " << it->second.toStdString()
                                  << " and " << w->objectName().toStdString();
        }
    }
    for (const Mnemonic& m : Mnemonics(dialog)) {
        const QString key = m.m_key.toString();
        if (m.m_key.isEmpty()) {
            EXPECT_TRUE(bare.count(m.m_nCtrlId) == 1 ||
                        !KeyOf(FindCtrl(&dialog, m.m_nCtrlId)).isEmpty())
                << "no mnemonic and no key: " << m.m_strOwner.toStdString();
            continue;
        }
        const auto [it, inserted] = owners.emplace(key, m.m_strOwner);
        EXPECT_TRUE(inserted) << key.toStdString() << " both on " << it->second.toStdString()
                              << " and " << m.m_strOwner.toStdString();
    }
}

// Every edit with a ctrlId is some label's buddy, and that label has a mnemonic, unless the
// edit has a key of its own; `unlabelled` lists the edits whose only label has no letter for
// one.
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
        if (id <= 0 || unlabelled.count(id) != 0 || edit->focusPolicy() == Qt::NoFocus ||
            !KeyOf(edit).isEmpty()) {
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
        QString tip = LoadString(nId);
        if (!KeyOf(w).isEmpty()) {
            tip += " (" + KeyOf(w) + ")";
        }
        // A control with tips of its own describes itself.
        if (!tip.isEmpty() && tip != w->accessibleName() && !w->property("ownToolTip").toBool()) {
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
    const std::vector<int> idle = {1001, 1108, 1029, 1027, 1025, 1026, 1005, 1006, 1031,
                                   1008, 1009, 1014, 1100, 1010, 1011, 1015, 1102, 1003,
                                   1080, 1002, 1082, 1109, 1034, 4,    3,    2};
    EXPECT_EQ(TabChain(Dlg(), 1001), idle);
    // The method group is entered at its checked button, also after the record changed it.
    Dlg().Settings().Method = 2;
    Dlg().UpdateData(false);
    EXPECT_EQ(TabChain(Dlg(), 1001)[2], 1030);
    Dlg().Settings().Method = 0;
    Dlg().UpdateData(false);
    Dlg().SetIdle(true);
    const std::vector<int> formOff = {1001, 1108, 1028, 1008, 1009, 1014, 1100, 1010, 1011,
                                      1015, 1102, 1003, 1080, 1002, 1082, 1109, 1034, 4,
                                      3,    2};
    EXPECT_EQ(TabChain(Dlg(), 1001), formOff);
    // While a job runs only "Abort", "Pause", "Preview" and "Close" take the focus.
    Dlg().SetIdle(false);
    EXPECT_EQ(TabChain(Dlg(), 1004), (std::vector<int>{1004, 1107, 1082, 2}));
    Dlg().SetIdle(true);
}

TEST_F(MainKeyboardTest, EveryButtonAndLabelHasItsOwnMnemonic) {
    // "...", "Open folder", "Area ...", "Sources", "Pause" and "Open tiles..." have no letter
    // left of their own: each has a key.
    ExpectMnemonicsWithoutClash(Dlg());
    ExpectMnemonicsWithoutClash(*std::make_unique<CAboutDlg>());
    Dlg().OnPreview();
    ASSERT_NE(Dlg().Preview(), nullptr);
    ExpectMnemonicsWithoutClash(*Dlg().Preview());
    ExpectAccessibleTexts(*Dlg().Preview());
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

// Closes the first modal window or popup that opens within the next seconds, and tells its
// class name: a key that opens one returns only once it is closed.
class CCloser {
public:
    CCloser() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            QWidget* open = QApplication::activePopupWidget();
            if (open == nullptr) {
                open = QApplication::activeModalWidget();
            }
            if (open != nullptr && open != m_pOwner) {
                m_seen << open->metaObject()->className();
                open->close();
                m_timer.stop();
            }
            if (++m_nTicks > 200) {
                m_timer.stop();
            }
        });
    }
    void Start(QWidget* owner) {
        m_pOwner = owner;
        m_seen.clear();
        m_nTicks = 0;
        m_timer.start(20);
    }
    QStringList m_seen;

private:
    QTimer m_timer;
    QWidget* m_pOwner = nullptr;
    int m_nTicks = 0;
};

TEST_F(MainKeyboardTest, EachControlWithoutALetterHasAKeyThatItsTooltipTells) {
    Dlg().Settings().Tooltips = 1;
    Dlg().ApplyToolTips();
    const Qt::KeyboardModifiers mods = Qt::ControlModifier | Qt::ShiftModifier;
    const std::pair<int, Qt::Key> keys[] = {{1108, Qt::Key_S}, {1100, Qt::Key_A},
                                            {1102, Qt::Key_O}, {1080, Qt::Key_B},
                                            {1107, Qt::Key_P}, {1081, Qt::Key_F},
                                            {1109, Qt::Key_T}};
    for (const auto& [id, key] : keys) {
        const QString text = QKeySequence(QKeyCombination(mods, key)).toString(
            QKeySequence::NativeText);
        EXPECT_EQ(Dlg().ToolTipFor(W(id)), LoadString(id) + " (" + text + ")") << id;
    }
    // Pressed with the focus in a text box, which keeps its own keys.
    auto press = [this, mods](Qt::Key key) {
        ASSERT_TRUE(Activate(Dlg()));
        W(1001)->setFocus();
        QTest::keyClick(W(1001), key, mods);
        QTest::qWait(200);  // the button's visible press
    };
    CCloser closer;
    closer.Start(&Dlg());
    press(Qt::Key_S);
    EXPECT_EQ(closer.m_seen, QStringList{"QMenu"});
    closer.Start(&Dlg());
    press(Qt::Key_A);
    EXPECT_EQ(closer.m_seen, QStringList{"CAreaDlg"});
    press(Qt::Key_B);
    EXPECT_EQ(m_services.m_folderStarts.size(), 1u);
    press(Qt::Key_O);
    EXPECT_EQ(CtrlIdOf(QApplication::focusWidget()), 1102);
    EXPECT_TRUE(PumpUntil([this] { return Ctrl<QComboBox>(&Dlg(), 1102)->view()->isVisible(); },
                          std::chrono::seconds(5)));
    Ctrl<QComboBox>(&Dlg(), 1102)->hidePopup();
    press(Qt::Key_T);
    EXPECT_TRUE(PumpUntil(
        [this] {
            const auto* browse = Dlg().findChild<CBrowseDlg*>();
            return browse != nullptr && browse->isVisible();
        },
        std::chrono::seconds(5)));
    // Idle, Pause and Open folder are disabled, and so are their keys.
    ASSERT_FALSE(W(1107)->isEnabled());
    ASSERT_FALSE(W(1081)->isEnabled());
    press(Qt::Key_P);
    press(Qt::Key_F);
    EXPECT_TRUE(m_services.m_openedUrls.empty());
    EXPECT_EQ(CtrlIdOf(QApplication::focusWidget()), 1001);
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

class AdvancedKeyboardTest : public ::testing::Test {
protected:
    void Open(bool link, bool proxy) {
        GuiApp();
        JobSettings settings;
        settings.Alternative = link ? 1 : 0;
        settings.Useproxy = proxy ? 1 : 0;
        m_pDlg = std::make_unique<CAdvancedDlg>(nullptr, m_services);
        m_pDlg->CopyFrom(settings);
        ASSERT_TRUE(Activate(*m_pDlg));
    }
    CAdvancedDlg& Dlg() { return *m_pDlg; }
    QWidget* W(int id) { return FindCtrl(m_pDlg.get(), id); }
    void Alt(Qt::Key key) { QTest::keyClick(&Dlg(), key, Qt::AltModifier); }

    CFakeServices m_services;
    std::unique_ptr<CAdvancedDlg> m_pDlg;
};

TEST_F(AdvancedKeyboardTest, TabVisitsEveryEnabledControlInReadingOrder) {
    // The link group and the widths, the column of switches, the network group row by row,
    // the polite group, then OK and Cancel. The sockets number is shown, not typed into.
    Open(true, true);
    const std::vector<int> all = {1046, 1043, 1058, 1062, 1059, 1063, 1052, 1053, 1042, 1054, 1055,
                                  1064, 1047, 1056, 1057, 1071, 1045, 1044, 1048, 1049, 1051, 1061,
                                  1060, 1065, 1066, 1067, 1068, 1069, 1070, 1072, 1073, 1074, 1075,
                                  1076, 1077, 1,    2};
    EXPECT_EQ(TabChain(Dlg(), 1046), all);
    Open(false, false);
    const std::vector<int> some = {1046, 1052, 1053, 1042, 1054, 1055, 1064, 1047, 1056,
                                   1057, 1071, 1045, 1044, 1048, 1049, 1051, 1061, 1065,
                                   1066, 1067, 1068, 1069, 1070, 1072, 1073, 1074, 1075,
                                   1076, 1077, 1,    2};
    EXPECT_EQ(TabChain(Dlg(), 1046), some);
}

TEST_F(AdvancedKeyboardTest, EveryButtonAndLabelHasItsOwnMnemonic) {
    Open(true, true);
    // More controls than letters: OK and Cancel are reached by Enter and Escape.
    ExpectMnemonicsWithoutClash(Dlg(), {1, 2});
    // The replacements sit behind "to", the proxy box beside its check box; Tab reaches
    // each from the control before it.
    // The metatile's size and buffer share a label, and no letter is left for it.
    ExpectEditsReachedThroughLabels(Dlg(), {1062, 1063, 1060, 1072, 1073});
}

TEST_F(AdvancedKeyboardTest, AltWithTheMnemonicReachesTheControl) {
    Open(false, false);
    // The link check box switches its boxes on at once.
    Alt(Qt::Key_D);
    EXPECT_TRUE(PumpUntil([this] { return W(1043)->isEnabled(); }, std::chrono::seconds(5)));
    struct Case {
        Qt::Key key;
        int focused;
    };
    const Case labels[] = {
        {Qt::Key_U, 1043}, {Qt::Key_R, 1058}, {Qt::Key_L, 1059}, {Qt::Key_X, 1052},
        {Qt::Key_Y, 1053}, {Qt::Key_F, 1042}, {Qt::Key_N, 1047}, {Qt::Key_H, 1045},
        {Qt::Key_O, 1044}, {Qt::Key_M, 1048}, {Qt::Key_V, 1049}, {Qt::Key_S, 1051},
        {Qt::Key_Q, 1065}, {Qt::Key_2, 1077},
    };
    for (const Case& c : labels) {
        Alt(c.key);
        EXPECT_EQ(CtrlIdOf(QApplication::focusWidget()), c.focused) << c.focused;
    }
    // The grid, the refresh age and the HTTP version have no letter left: keys of their own.
    const std::pair<Qt::Key, int> keys[] = {
        {Qt::Key_G, 1074}, {Qt::Key_R, 1075}, {Qt::Key_H, 1076}};
    for (const auto& [key, id] : keys) {
        QTest::keyClick(&Dlg(), key, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_EQ(CtrlIdOf(QApplication::focusWidget()), id) << id;
        EXPECT_TRUE(Dlg().ToolTipFor(W(id)).endsWith(")")) << id;
        if (auto* combo = qobject_cast<QComboBox*>(W(id))) {
            combo->hidePopup();
        }
    }
    // The slider takes the arrow keys once Alt+N has put the focus on it.
    const int sockets = qobject_cast<QSlider*>(W(1047))->value();
    Alt(Qt::Key_N);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    EXPECT_EQ(qobject_cast<QSlider*>(W(1047))->value(), sockets + 1);

    Alt(Qt::Key_4);
    EXPECT_TRUE(PumpUntil(
        [this] {
            return qobject_cast<QPlainTextEdit*>(W(1045))->toPlainText().startsWith(
                "User-Agent: Mozilla/4.51");
        },
        std::chrono::seconds(5)));
    Alt(Qt::Key_P);
    EXPECT_TRUE(PumpUntil([this] { return W(1060)->isEnabled(); }, std::chrono::seconds(5)));
}

TEST_F(AdvancedKeyboardTest, EveryNumberedControlHasAnAccessibleName) {
    Open(true, true);
    ExpectAccessibleTexts(Dlg());
    EXPECT_EQ(W(1045)->accessibleName(), "Additional HTTP headers");
    EXPECT_EQ(W(1054)->accessibleName(), "Don't download existing files");
    EXPECT_EQ(W(1062)->accessibleName(), "to (first row)");
    EXPECT_EQ(W(1060)->accessibleName(), LoadString(1060));
    EXPECT_EQ(W(1047)->accessibleDescription(), LoadString(1047));
}

TEST(AreaKeyboardTest, TheMapAndItsLayersFollowTheFieldsInTheTabOrder) {
    GuiApp();
    CFakeServices services;
    JobSettings settings;
    settings.Scheme = SCHEME_XYZ;
    CAreaDlg dlg(nullptr, services, settings);
    ASSERT_TRUE(Activate(dlg));
    // The fields, OK and Cancel as before; the map and its two switches after them.
    // The shape's box and picker follow the missing codes ("Clear shape" only with a shape).
    const std::vector<int> chain = {1110, 1111, 1112, 1113, 1114, 1115, 1116, 1117,
                                    1122, 1123, 1120, 1121, 1140, 1141, 1142};
    EXPECT_EQ(TabChain(dlg, 1110), chain);
    ExpectMnemonicsWithoutClash(dlg, {1120, 1121});
    ExpectAccessibleTexts(dlg);
}

TEST(BrowseKeyboardTest, EveryButtonHasItsOwnMnemonicAndEscapeCloses) {
    GuiApp();
    CFakeServices services;
    CBrowseDlg browse(nullptr, services, true);
    ASSERT_TRUE(Activate(browse));
    ExpectMnemonicsWithoutClash(browse);
    ExpectAccessibleTexts(browse);
    QTest::keyClick(&browse, Qt::Key_Escape);
    EXPECT_FALSE(browse.isVisible());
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
