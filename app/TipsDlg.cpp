#include "app/TipsDlg.h"

#include <QHelpEvent>
#include <QToolTip>
#include <QVariant>

#include "app/AccessibleTexts.h"
#include "app/Strings.h"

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
        return LoadString(nId);
    }
    return {};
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
