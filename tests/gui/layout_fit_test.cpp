// Every text of both dialogs fits its control: no label, button, check box or group title is
// cut. CTest runs this program at scale 1 and again with QT_SCALE_FACTOR=2.

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOption>
#include <QTest>
#include <algorithm>

#include "app/AccessibleTexts.h"
#include "app/AdvancedDlg.h"
#include "app/AreaDlg.h"
#include "app/BrowseDlg.h"
#include "app/PreviewDlg.h"
#include "app/ProgressText.h"
#include "app/VeskDlg.h"
#include "geo/TileScheme.h"
#include "tests/gui/GuiTestSupport.h"

using namespace vesktest;

namespace {

// The screen of a common laptop, set before the application starts.
const bool g_bLaptopScreen = [] {
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + VESK_LAPTOP_SCREEN);
    return true;
}();

// The widest line of a text as the control paints it, without the mnemonic marks.
int TextWidth(const QWidget& w, const QString& text) {
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        widest = std::max(widest, w.fontMetrics().horizontalAdvance(StripMnemonic(line)));
    }
    return widest;
}

// The width a control needs for its text: the text plus what the style puts around it.
int NeededWidth(const QWidget& w) {
    const QStyle* style = w.style();
    if (const auto* label = qobject_cast<const QLabel*>(&w)) {
        const QMargins m = label->contentsMargins();
        return TextWidth(w, label->text()) + m.left() + m.right() + 2 * label->margin() +
               std::max(0, label->indent());
    }
    if (const auto* check = qobject_cast<const QCheckBox*>(&w)) {
        return style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, check) +
               style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, check) +
               TextWidth(w, check->text());
    }
    if (const auto* radio = qobject_cast<const QRadioButton*>(&w)) {
        return style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, radio) +
               style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, radio) +
               TextWidth(w, radio->text());
    }
    if (const auto* button = qobject_cast<const QPushButton*>(&w)) {
        QStyleOptionButton option;
        option.initFrom(button);
        return TextWidth(w, button->text()) +
               style->pixelMetric(QStyle::PM_ButtonMargin, &option, button) +
               2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, button);
    }
    if (const auto* group = qobject_cast<const QGroupBox*>(&w)) {
        // The title is painted from the group's left edge with the frame's inset; it must
        // end inside the frame.
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = group->title();
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect title =
            style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
        return std::max(title.left(), 0) + TextWidth(w, group->title()) + 1;
    }
    return 0;
}

QString TextOf(const QWidget& w) {
    if (const auto* label = qobject_cast<const QLabel*>(&w)) {
        return label->text();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(&w)) {
        return button->text();
    }
    if (const auto* group = qobject_cast<const QGroupBox*>(&w)) {
        return group->title();
    }
    return {};
}

// Every visible text control of the dialog whose text is not empty.
void ExpectEveryTextFits(QWidget& dialog) {
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QCoreApplication::processEvents();
    int checked = 0;
    for (QWidget* w : dialog.findChildren<QWidget*>()) {
        const QString text = TextOf(*w);
        if (!w->isVisibleTo(&dialog) || text.isEmpty()) {
            continue;
        }
        ++checked;
        // A label that wraps its text needs the height of its lines at its width.
        if (const auto* label = qobject_cast<const QLabel*>(w); label != nullptr && label->wordWrap()) {
            EXPECT_LE(label->heightForWidth(label->width()), label->height())
                << w->objectName().toStdString() << " \"" << text.toStdString() << "\" at scale "
                << dialog.devicePixelRatioF();
            continue;
        }
        EXPECT_LE(NeededWidth(*w), w->width())
            << w->metaObject()->className() << " " << w->objectName().toStdString() << " \""
            << text.toStdString() << "\" at scale " << dialog.devicePixelRatioF();
    }
    EXPECT_GT(checked, 0);
}

class LayoutFitTest : public ::testing::Test {
protected:
    void SetUp() override { GuiApp(); }
    CTempStore m_store;
    CFakeServices m_services;
};

// The measure against Qt's own: a control at its size hint has room for its text, and one
// narrower than its text is seen as cut, for every kind of control the dialogs use.
TEST_F(LayoutFitTest, TheMeasureSeesACutTextOfEveryKind) {
    const QString text = QStringLiteral("Minimal width of {tilex}, {tile&y}");
    QWidget host;
    auto* label = new QLabel(text, &host);
    auto* button = new QPushButton(text, &host);
    auto* check = new QCheckBox(text, &host);
    auto* radio = new QRadioButton(text, &host);
    auto* group = new QGroupBox(text, &host);
    for (QWidget* w : std::initializer_list<QWidget*>{label, button, check, radio, group}) {
        const char* kind = w->metaObject()->className();
        // A group box without a layout has no size hint of its own, only a minimum.
        w->resize(w->sizeHint().expandedTo(w->minimumSizeHint()));
        EXPECT_LE(NeededWidth(*w), w->width()) << kind;
        EXPECT_GT(NeededWidth(*w), w->fontMetrics().horizontalAdvance(StripMnemonic(text)) - 1)
            << kind;
        w->resize(w->fontMetrics().horizontalAdvance(QStringLiteral("Minimal width of")),
                  w->height());
        EXPECT_GT(NeededWidth(*w), w->width()) << kind;
    }
}

TEST_F(LayoutFitTest, TheLinkGroupHasATitle) {
    CAdvancedDlg dlg(nullptr, m_services);
    const auto* link = qobject_cast<const QGroupBox*>(FindCtrl(&dlg, 1046)->parentWidget());
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->title(), "Link mode");
}

TEST_F(LayoutFitTest, EveryTextOfTheMainDialogFits) {
    CVeskDlg dlg(&m_store.Store(), &m_services);
    ExpectEveryTextFits(dlg);
}

// The whole window on the screen, at either scale: a screen too small for the dialog gets it
// in a scroll area, and Tab brings every control into view.
TEST_F(LayoutFitTest, TheMainWindowFitsALaptopScreen) {
    ASSERT_TRUE(g_bLaptopScreen);
    CVeskDlg dlg(&m_store.Store(), &m_services);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    const QRect screen = dlg.screen()->availableGeometry();
    EXPECT_EQ(screen.size() * dlg.devicePixelRatioF(), QSize(1366, 768));
    EXPECT_LE(dlg.frameGeometry().width(), screen.width());
    EXPECT_LE(dlg.frameGeometry().height(), screen.height());
    auto* scroll = dlg.findChild<QScrollArea*>(QStringLiteral("dialogScroll"));
    for (const int id : {1001, 1003, 1034, 2, 1008, 1015}) {
        QWidget* w = FindCtrl(&dlg, id);
        ASSERT_NE(w, nullptr) << id;
        if (scroll != nullptr) {
            scroll->ensureWidgetVisible(w, 0, 0);
        }
        // A box scrolls its cursor into view (as Tab does), a button the whole of it.
        const QRect at(
            w->mapTo(&dlg, QPoint(0, 0)),
            QSize(qobject_cast<QLineEdit*>(w) != nullptr ? std::min(w->width(), 40) : w->width(),
                  w->height()));
        EXPECT_TRUE(dlg.rect().contains(at)) << id << " at scale " << dlg.devicePixelRatioF();
    }
}

// What the progress group says during and after a job, at its longest.
TEST_F(LayoutFitTest, TheLongestProgressTextsFit) {
    CVeskDlg dlg(&m_store.Store(), &m_services);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    ProgressFigures most;
    most.m_nDone = most.m_nTotal = most.m_nFailed = most.m_nMissing = 262144;
    most.m_nBytes = 1023LL << 30;
    std::array<WorkerActivity, CProgressDisplay::MAX_ROWS> activity{};
    for (std::size_t i = 0; i < activity.size(); ++i) {
        activity[i] = i % 3 == 0 ? ACTIVITY_DOWNLOADING
                                 : (i % 3 == 1 ? ACTIVITY_WAITING : ACTIVITY_CONNECTING);
    }
    QLabel* more = dlg.findChild<QLabel*>("moreWorkersLabel");
    ASSERT_NE(more, nullptr);
    const std::pair<const char*, QString> texts[] = {
        {"status0", "Waiting for a request slot .."},
        {"status4", "Server busy: waiting 600 s .."},
        {"status2", "Connecting to server .."},
        {"figuresLabel", FiguresLine(most, 99999, 359999, false)},
        {"figuresLabel", FiguresLine(most, 9.5, 359999, true)},
        {"moreWorkersLabel", BreakToFit(MoreWorkersLine(activity, 32), more->fontMetrics(),
                                        more->contentsRect().width())},
        {"resultLabel", ResultLine(JOB_END_ERROR, most, 359999)},
        {"resultLabel", ResultLine(JOB_END_ABORTED, most, 359999)},
    };
    for (const auto& [name, text] : texts) {
        QLabel* label = dlg.findChild<QLabel*>(name);
        ASSERT_NE(label, nullptr) << name;
        label->setText(text);
        QCoreApplication::processEvents();
        EXPECT_LE(NeededWidth(*label), label->width())
            << name << " \"" << text.toStdString() << "\"";
        EXPECT_LE(label->sizeHint().height(), label->height()) << name;
    }
}

TEST_F(LayoutFitTest, EveryTextOfThePreviewFits) {
    CVeskDlg dlg(&m_store.Store(), &m_services);
    dlg.OnPreview();
    ASSERT_NE(dlg.Preview(), nullptr);
    dlg.Preview()->ZoomIn();  // the zoom label has its text
    ExpectEveryTextFits(*dlg.Preview());
}

TEST_F(LayoutFitTest, EveryTextOfTheAdvancedDialogFits) {
    CAdvancedDlg dlg(nullptr, m_services);
    dlg.CopyFrom(JobSettings{});
    ExpectEveryTextFits(dlg);
}

// A window on the laptop's screen at either scale: its frame inside the screen, and every
// control a user can reach (each with a number) within the window, scrolled into view where
// the window scrolls as Tab scrolls it.
void ExpectEveryControlOnScreen(QWidget& window) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();
    const QRect screen = window.screen()->availableGeometry();
    EXPECT_EQ(screen.size() * window.devicePixelRatioF(), QSize(1366, 768));
    EXPECT_TRUE(screen.contains(window.frameGeometry()))
        << window.metaObject()->className() << " " << window.frameGeometry().width() << " x "
        << window.frameGeometry().height() << " at scale " << window.devicePixelRatioF();
    int checked = 0;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->property("ctrlId").isValid() || !w->isVisibleTo(&window) ||
            w->focusPolicy() == Qt::NoFocus) {
            continue;
        }
        ++checked;
        for (QWidget* up = w->parentWidget(); up != nullptr && up != &window;
             up = up->parentWidget()) {
            if (auto* scroll = qobject_cast<QScrollArea*>(up)) {
                scroll->ensureWidgetVisible(w, 0, 0);
            }
        }
        const QRect at(w->mapTo(&window, QPoint(0, 0)), w->size());
        // A map taller or wider than the window shows at least half of the window's extent
        // of itself (the scroll area brings in the rest); any other control is wholly inside.
        const QRect seen = window.rect().intersected(at);
        const bool fits = at.width() <= window.width() && at.height() <= window.height();
        EXPECT_TRUE(fits ? window.rect().contains(at)
                         : seen.width() >= std::min(at.width(), window.width() / 2) &&
                               seen.height() >= std::min(at.height(), window.height() / 2))
            << window.metaObject()->className() << " " << w->metaObject()->className() << " "
            << w->property("ctrlId").toInt() << " at " << at.x() << "," << at.y() << " "
            << at.width() << " x " << at.height() << " in " << window.width() << " x "
            << window.height() << " at scale " << window.devicePixelRatioF();
    }
    EXPECT_GT(checked, 3);
}

TEST_F(LayoutFitTest, TheAreaDialogWithItsMapFitsALaptopScreen) {
    JobSettings settings;
    settings.Scheme = SCHEME_XYZ;
    settings.Area = "5.8,45.7,10.6,47.9";
    settings.Zoom1 = 2;
    settings.Zoom2 = 9;
    CAreaDlg dlg(nullptr, m_services, settings);
    ExpectEveryControlOnScreen(dlg);
    ExpectEveryTextFits(dlg);
}

TEST_F(LayoutFitTest, TheBrowseWindowFitsALaptopScreen) {
    CBrowseDlg browse(nullptr, m_services, true);
    ExpectEveryControlOnScreen(browse);
    ExpectEveryTextFits(browse);
}

}  // namespace
