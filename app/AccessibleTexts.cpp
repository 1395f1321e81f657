/*
 * Gives a dialog's controls the names and descriptions a screen reader speaks. SetAccessibleTexts
 * first gathers the texts of labels that have a buddy, then walks the widgets that carry a ctrlId
 * and fills in the names and descriptions still empty. Captions pass through StripMnemonic on the
 * way, so the dialog's texts must be set before the call.
 */
#include "app/AccessibleTexts.h"

#include <QAbstractButton>
#include <QHash>
#include <QLabel>
#include <QVariant>
#include <QWidget>

#include "app/Strings.h"

namespace {

bool HasLetterOrDigit(const QString& text) {
    for (const QChar c : text) {
        if (c.isLetterOrNumber()) {
            return true;
        }
    }
    return false;
}

}  // namespace

// "&Open" gives "Open" and "A && B" gives "A & B": a mark is skipped and the character after it is
// taken as it stands. A single mark at the very end is dropped.
QString StripMnemonic(const QString& text) {
    QString plain;
    plain.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        QChar c = text.at(i);
        if (c == QLatin1Char('&')) {
            if (i + 1 >= text.size()) {
                break;
            }
            c = text.at(++i);
        }
        plain += c == QLatin1Char('\n') ? QLatin1Char(' ') : c;
    }
    return plain;
}

void SetAccessibleTexts(QWidget* dialog) {
    QHash<const QWidget*, QString> labelled;
    for (const QLabel* label : dialog->findChildren<QLabel*>()) {
        const QString text = StripMnemonic(label->text()).trimmed();
        // A dash between two range boxes names nothing.
        if (label->buddy() != nullptr && HasLetterOrDigit(text) &&
            !labelled.contains(label->buddy())) {
            // The first label with a usable text wins; later labels of the same buddy are ignored.
            labelled.insert(label->buddy(), text);
        }
    }
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        const QVariant id = w->property("ctrlId");
        const int nId = id.isValid() ? id.toInt() : -1;
        if (nId <= 0) {
            continue;
        }
        const QString tip = LoadString(nId & 0xFFFF);
        if (w->accessibleName().isEmpty() && qobject_cast<QLabel*>(w) == nullptr) {
            QString name = labelled.value(w);
            if (name.isEmpty()) {
                if (const auto* button = qobject_cast<QAbstractButton*>(w)) {
                    name = StripMnemonic(button->text()).trimmed();
                }
            }
            if (name.isEmpty()) {
                name = tip;
            }
            w->setAccessibleName(name);
        }
        // The name is set before this test, so a tooltip that has just served as the name is not
        // read out twice.
        if (w->accessibleDescription().isEmpty() && !tip.isEmpty() && tip != w->accessibleName()) {
            w->setAccessibleDescription(tip);
        }
    }
}
