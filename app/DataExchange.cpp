/*
 * Copies values between a dialog's widgets and a record, one control per call, in the direction
 * fixed at construction. Text, Int and Check do nothing when the dialog has no such control.
 * Setting picks the right one of these calls from the kind of control and the key's type. Fail
 * sets m_bFailed and nothing clears it, so an object serves for one pass. Values read before the
 * failure stay stored; a caller that wants all or nothing has to read into a copy.
 */
#include "app/DataExchange.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVariant>
#include <QWidget>
#include <vector>

#include "app/DialogServices.h"
#include "app/Strings.h"
#include "engine/JobSettings.h"

namespace {

// Texts are kept as UTF-8 bytes, the platform's code page.
QString ToQt(const std::string& text) {
    return QString::fromStdString(text);
}
std::string FromQt(const QString& text) {
    return text.toStdString();
}

// Multi-line edits show "\n"; the record keeps CR LF line ends.
std::string ToCrLf(const QString& text) {
    std::string in = FromQt(text);
    std::string out;
    // Leaves a sixteenth more for the added CRs: 1600 bytes reserve 1700.
    out.reserve(in.size() + in.size() / 16);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A line end that already has its CR is left alone, so "a\nb" and "a\r\nb" both give
        // "a\r\nb". Going byte by byte is sound in UTF-8, where no byte of a multi-byte character
        // equals a line feed.
        if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) {
            out += '\r';
        }
        out += in[i];
    }
    return out;
}

QString FromCrLf(const std::string& text) {
    QString out = ToQt(text);
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return out;
}

QString ControlText(QWidget* ctrl) {
    if (auto* line = qobject_cast<QLineEdit*>(ctrl)) {
        return line->text();
    }
    if (auto* plain = qobject_cast<QPlainTextEdit*>(ctrl)) {
        return plain->toPlainText();
    }
    if (auto* rich = qobject_cast<QTextEdit*>(ctrl)) {
        return rich->toPlainText();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(ctrl)) {
        return button->text();
    }
    // Other widgets, such as a label, are read through their text property; one without it gives
    // an empty string.
    return ctrl->property("text").toString();
}

void SetControlText(QWidget* ctrl, const QString& text) {
    if (auto* line = qobject_cast<QLineEdit*>(ctrl)) {
        // Only a real change moves the cursor and emits textChanged.
        if (line->text() != text) {
            line->setText(text);
            // setText leaves the cursor at the end, and a long text would show its tail instead of
            // its start.
            line->setCursorPosition(0);
        }
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(ctrl)) {
        if (plain->toPlainText() != text) {
            plain->setPlainText(text);
        }
    } else if (auto* rich = qobject_cast<QTextEdit*>(ctrl)) {
        if (rich->toPlainText() != text) {
            rich->setPlainText(text);
        }
    } else if (auto* button = qobject_cast<QAbstractButton*>(ctrl)) {
        button->setText(text);
    } else {
        ctrl->setProperty("text", text);
    }
}

bool IsMultiLine(QWidget* ctrl) {
    return qobject_cast<QPlainTextEdit*>(ctrl) != nullptr ||
           qobject_cast<QTextEdit*>(ctrl) != nullptr;
}

// Sets a radio button without letting its exclusive group undo an "all cleared" state.
void SetRadio(QAbstractButton* button, bool checked) {
    // Qt refuses to uncheck the checked button of an auto-exclusive group, so the exclusivity is
    // lifted for the change. While it is off, checking a button does not clear the others either;
    // Radio does that first.
    if (button->isChecked() == checked) {
        return;
    }
    const bool exclusive = button->autoExclusive();
    button->setAutoExclusive(false);
    button->setChecked(checked);
    button->setAutoExclusive(exclusive);
}

}  // namespace

// Searches children at any depth and returns the first match, so an id should occur once in a
// dialog.
QWidget* FindCtrl(QWidget* dialog, int ctrlId) {
    if (dialog == nullptr) {
        return nullptr;
    }
    const QList<QWidget*> children = dialog->findChildren<QWidget*>();
    for (QWidget* child : children) {
        const QVariant id = child->property("ctrlId");
        // A widget without the property gives an invalid variant that converts to 0; without the
        // isValid test it would match an id of 0.
        if (id.isValid() && id.toInt() == ctrlId) {
            return child;
        }
    }
    return nullptr;
}

CDataExchange::CDataExchange(QWidget* dialog, CDialogServices& services, bool save)
    : m_pDialog(dialog), m_services(services), m_bSave(save) {}

void CDataExchange::Text(int ctrlId, std::string& value) {
    if (m_bFailed) {
        return;
    }
    QWidget* ctrl = FindCtrl(m_pDialog, ctrlId);
    if (ctrl == nullptr) {
        return;
    }
    const bool multiLine = IsMultiLine(ctrl);
    if (m_bSave) {
        value = multiLine ? ToCrLf(ControlText(ctrl)) : FromQt(ControlText(ctrl));
    } else {
        SetControlText(ctrl, multiLine ? FromCrLf(value) : ToQt(value));
    }
}

void CDataExchange::Int(int ctrlId, std::int32_t& value) {
    if (m_bFailed) {
        return;
    }
    QWidget* ctrl = FindCtrl(m_pDialog, ctrlId);
    if (ctrl == nullptr) {
        return;
    }
    if (m_bSave) {
        // Parsed into a local, so that a rejected text leaves the member's old value.
        std::int32_t parsed = 0;
        if (!ParseIntText(FromQt(ControlText(ctrl)), parsed)) {
            Fail(ctrl, QStringLiteral("Please enter an integer."));
            return;
        }
        value = parsed;
    } else {
        SetControlText(ctrl, QString::number(value));
    }
}

// Tests the value passed in, not the control's text, and both bounds are allowed. Int has stored
// the number by then, so a refused one stays in the member.
void CDataExchange::IntRange(int ctrlId, std::int32_t value, int min, int max) {
    if (m_bFailed || !m_bSave) {
        return;
    }
    if (value < min || value > max) {
        QWidget* ctrl = FindCtrl(m_pDialog, ctrlId);
        Fail(ctrl, QStringLiteral("Please enter an integer between %1 and %2.").arg(min).arg(max));
    }
}

void CDataExchange::Check(int ctrlId, std::int32_t& value) {
    if (m_bFailed) {
        return;
    }
    auto* button = qobject_cast<QAbstractButton*>(FindCtrl(m_pDialog, ctrlId));
    if (button == nullptr) {
        return;
    }
    if (m_bSave) {
        value = button->isChecked() ? 1 : 0;
    } else {
        // This corrects the member too, even though the call is only filling controls: a stored 5
        // becomes 0. A 2 is shown checked and is read back as 1.
        if (value < 0 || value > 2) {
            value = 0;
        }
        button->setChecked(value != 0);
    }
}

void CDataExchange::Radio(std::initializer_list<int> ctrlIds, std::int32_t& value) {
    if (m_bFailed) {
        return;
    }
    std::vector<QAbstractButton*> buttons;
    for (int id : ctrlIds) {
        // A missing button keeps its place as null, because the value is a position in ctrlIds and
        // the later ones must not move up.
        buttons.push_back(qobject_cast<QAbstractButton*>(FindCtrl(m_pDialog, id)));
    }
    if (m_bSave) {
        value = -1;
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (buttons[i] != nullptr && buttons[i]->isChecked()) {
                value = static_cast<std::int32_t>(i);
                break;
            }
        }
    } else {
        // Clear first so that the exclusive group never holds two checked buttons.
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (buttons[i] != nullptr && static_cast<std::int32_t>(i) != value) {
                SetRadio(buttons[i], false);
            }
        }
        // A value of -1, or one past the last button, leaves the whole group cleared.
        if (value >= 0 && static_cast<std::size_t>(value) < buttons.size() &&
            buttons[value] != nullptr) {
            SetRadio(buttons[value], true);
        }
    }
}

void CDataExchange::Setting(int ctrlId, const SettingKey& key, JobSettings& values) {
    if (m_bFailed) {
        return;
    }
    // The combo box is tested first because it can hold a text or an integer; the branches below
    // handle one type each.
    if (auto* combo = qobject_cast<QComboBox*>(FindCtrl(m_pDialog, ctrlId))) {
        Choice(*combo, key, values);
        return;
    }
    if (key.IsText()) {
        Text(ctrlId, values.*key.m_pText);
        return;
    }
    std::int32_t& value = values.*key.m_pInt;
    QWidget* ctrl = FindCtrl(m_pDialog, ctrlId);
    // Being a button is not enough: one that cannot be checked has no state to store and goes on
    // to Int.
    if (auto* button = qobject_cast<QAbstractButton*>(ctrl);
        button != nullptr && button->isCheckable()) {
        Check(ctrlId, value);
        return;
    }
    Int(ctrlId, value);
    const auto* line = qobject_cast<QLineEdit*>(ctrl);
    // If Int has just refused the text, IntRange returns at once because the exchange has failed,
    // so the user gets one message and not two.
    if (key.m_bRange && !(line != nullptr && line->isReadOnly())) {
        IntRange(ctrlId, value, key.m_nMin, key.m_nMax);
    }
}

void CDataExchange::Choice(QComboBox& combo, const SettingKey& key, JobSettings& values) {
    const QVariant value = key.IsText() ? QVariant(ToQt(values.*key.m_pText))
                                        : QVariant(values.*key.m_pInt);
    if (m_bSave) {
        // With no current item the data is invalid, which stores an empty text or 0.
        const QVariant chosen = combo.currentData();
        if (key.IsText()) {
            values.*key.m_pText = FromQt(chosen.toString());
        } else {
            values.*key.m_pInt = chosen.toInt();
        }
        return;
    }
    int index = combo.findData(value);
    if (index < 0) {
        // A stored value that is none of the choices is shown as it is and kept, as a number
        // box keeps one; the job refuses it with its own message.
        combo.addItem(value.toString(), value);
        // addItem appends, so the new item is the last one. Its data is the stored value itself,
        // so a 7 that is not among the choices is read back as 7.
        index = combo.count() - 1;
    }
    combo.setCurrentIndex(index);
}

// Keeps the first failure's message when an earlier control was refused already. It does not look
// at the direction, so a call while filling controls would also show the message and stop the
// exchange.
void CDataExchange::Refuse(int ctrlId, const QString& message) {
    if (!m_bFailed) {
        Fail(FindCtrl(m_pDialog, ctrlId), message);
    }
}

void CDataExchange::Fail(QWidget* ctrl, const QString& message) {
    m_bFailed = true;
    m_services.Message(m_pDialog, LoadString(IDS_APP_TITLE), message,
                       CDialogServices::IconExclamation);
    // Null when the dialog has no control with that id; the message is still shown and the
    // exchange still fails, but the focus stays where it was.
    if (ctrl != nullptr) {
        ctrl->setFocus(Qt::OtherFocusReason);
        if (auto* line = qobject_cast<QLineEdit*>(ctrl)) {
            line->selectAll();
        }
    }
}
