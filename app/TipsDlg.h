#pragma once
// A dialog whose controls show the string numbered like their ctrlId as a tooltip, while its
// tooltips are switched on. Before it is first shown its controls get accessible names and
// descriptions (SetAccessibleTexts).

#include <QDialog>
#include <QKeySequence>

class CTipsDlg : public QDialog {
    Q_OBJECT
public:
    explicit CTipsDlg(QWidget* parent = nullptr);

    void EnableToolTips(bool enable) { m_bToolTips = enable; }
    bool ToolTipsEnabled() const { return m_bToolTips; }

    // The tip for a child control (walking up to the nearest ancestor with a ctrlId);
    // empty when there is none or tips are off.
    QString ToolTipFor(QWidget* child) const;

    // A key for a control whose text (or label) has no letter left for a mnemonic: while the
    // control is visible and enabled the key presses a button, opens a combo box's list or
    // puts the focus in a box, and the control's tooltip ends with it.
    void AddKey(QWidget* control, const QKeySequence& key);

protected:
    bool event(QEvent* event) override;
    // A screen too small for the dialog (or magnified): the dialog as it is, in a scroll area
    // as large as fits, where Tab scrolls the focused control into view. `fixed`: the dialog
    // keeps its size; else it grows with the window.
    void FitScreen(bool fixed);

private:
    bool m_bToolTips = false;
};
