#pragma once
// Moves values between a dialog's controls (found by their ctrlId property) and members, in
// the order of the calls. Reading stops at the first rejected control: its message is shown,
// it gets the focus with its text selected, and every later call does nothing.

#include <QString>
#include <cstdint>
#include <string>

class QComboBox;
class QWidget;
class CDialogServices;
struct JobSettings;
struct SettingKey;

// The dialog's child with that ctrlId property, or null.
QWidget* FindCtrl(QWidget* dialog, int ctrlId);

class CDataExchange {
public:
    // `save` true reads the controls into the members (with validation), false writes the
    // members into the controls.
    CDataExchange(QWidget* dialog, CDialogServices& services, bool save);

    // Line edits and multi-line edits (the text as typed; multi-line text keeps CR LF).
    void Text(int ctrlId, std::string& value);
    // Integer edits: "Please enter an integer." for any text that is not one.
    void Int(int ctrlId, std::int32_t& value);
    // After Int on the same control: "Please enter an integer between %1 and %2.".
    void IntRange(int ctrlId, std::int32_t value, int min, int max);
    // Check boxes: 1 or 0 when reading; a state outside 0..2 shows unchecked and stores 0.
    void Check(int ctrlId, std::int32_t& value);
    // A group of radio buttons: the position of the checked one, -1 for none.
    void Radio(std::initializer_list<int> ctrlIds, std::int32_t& value);
    // One setting of the table in its control: a text in an edit; an integer in a check box, or
    // in an edit with the key's range checked after it (a read-only box shows a number the
    // user cannot type, so it is not checked); either in a combo box, as its items' data.
    void Setting(int ctrlId, const SettingKey& key, JobSettings& values);
    // While reading: a value that its control took but that is no good, with why.
    void Refuse(int ctrlId, const QString& message);

    bool Saving() const { return m_bSave; }
    bool Failed() const { return m_bFailed; }

private:
    void Choice(QComboBox& combo, const SettingKey& key, JobSettings& values);
    void Fail(QWidget* ctrl, const QString& message);

    QWidget* m_pDialog;
    CDialogServices& m_services;
    bool m_bSave;
    bool m_bFailed = false;
};
