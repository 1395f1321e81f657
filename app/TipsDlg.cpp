#include "app/TipsDlg.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QHelpEvent>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <QPushButton>
#include <QShortcut>
#include <QToolTip>
#include <QVariant>

#include "app/AccessibleTexts.h"
#include "app/Strings.h"

namespace {

// The string numbered `id` and the key that stands in for the control's mnemonic, if any.
QString TipWithKey(const QWidget* control, int id) {
    const QString key = control->property("keyText").toString();
    return key.isEmpty() ? LoadString(id)
                         : LoadString(id) + QStringLiteral(" (") + key + QLatin1Char(')');
}

}  // namespace

CTipsDlg::CTipsDlg(QWidget* parent) : QDialog(parent) {}

QString CTipsDlg::ToolTipFor(QWidget* child) const {
    if (!m_bToolTips) {
        return {};
    }
    for (QWidget* w = child; w != nullptr && w != this; w = w->parentWidget()) {
        if (w->property("ownToolTip").toBool()) {
            return {};
        }
        const QVariant id = w->property("ctrlId");
        if (!id.isValid()) {
            continue;
        }
        // The string numbered like the control; static texts (-1) and 0 have none.
        const int nId = id.toInt() & 0xFFFF;
        if (nId == 0) {
            return {};
        }
        return TipWithKey(w, nId);
    }
    return {};
}

void CTipsDlg::AddKey(QWidget* control, const QKeySequence& key) {
    control->setProperty("keyText", key.toString(QKeySequence::NativeText));
    // A screen reader tells it as the tooltip does.
    control->setAccessibleDescription(TipWithKey(control, control->property("ctrlId").toInt()));
    // Not a button's own shortcut: setText puts the mnemonic in its place.
    connect(new QShortcut(key, this), &QShortcut::activated, control, [control] {
        if (!control->isVisible() || !control->isEnabled()) {
            return;
        }
        control->setFocus(Qt::ShortcutFocusReason);
        if (auto* push = qobject_cast<QPushButton*>(control); push != nullptr && push->menu()) {
            push->showMenu();
        } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            button->animateClick();
        } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
            combo->showPopup();
        } else if (auto* line = qobject_cast<QLineEdit*>(control)) {
            line->selectAll();
        }
    });
}

bool CTipsDlg::event(QEvent* event) {
    if (event->type() == QEvent::Polish) {
        // Once, before the dialog is first shown: the derived dialog's controls exist by now.
        SetAccessibleTexts(this);
    }
    if (event->type() == QEvent::ToolTip) {
        // Children without a tip of their own pass the request up to the dialog.
        auto* help = static_cast<QHelpEvent*>(event);
        QWidget* child = childAt(help->pos());
        const QString text = ToolTipFor(child);
        if (text.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
            return true;
        }
        QToolTip::showText(help->globalPos(), text, child);
        return true;
    }
    return QDialog::event(event);
}

void CTipsDlg::FitScreen(bool fixed) {
    const QScreen* shown = screen();
    if (shown == nullptr || layout() == nullptr) {
        return;
    }
    // Room for the window's frame and title, which are not known before it is shown.
    const QSize room = shown->availableGeometry().size() - QSize(16, 48);
    // Before it is first shown a dialog that nobody resized takes its size hint.
    const QSize need =
        (testAttribute(Qt::WA_Resized) ? size() : sizeHint()).expandedTo(minimumSizeHint());
    if (need.width() <= room.width() && need.height() <= room.height()) {
        return;
    }
    auto* content = new QWidget;
    content->setLayout(layout());
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("dialogScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const QSize shownSize(std::min(need.width() + bar, room.width()),
                          std::min(need.height() + bar, room.height()));
    if (fixed) {
        content->setFixedSize(need);
        scroll->setWidget(content);
        setFixedSize(shownSize);
    } else {
        content->setMinimumSize(minimumSizeHint());
        scroll->setWidgetResizable(true);
        scroll->setWidget(content);
        setMinimumSize(0, 0);
        resize(shownSize);
    }
}
