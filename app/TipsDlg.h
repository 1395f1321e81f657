#pragma once
// A dialog whose controls show the string numbered like their ctrlId as a tooltip, while its
// tooltips are switched on. Before it is first shown its controls get accessible names and
// descriptions (SetAccessibleTexts).

#include <QDialog>

class CTipsDlg : public QDialog {
    Q_OBJECT
public:
    explicit CTipsDlg(QWidget* parent = nullptr);

    void EnableToolTips(bool enable) { m_bToolTips = enable; }
    bool ToolTipsEnabled() const { return m_bToolTips; }

    // The tip for a child control (walking up to the nearest ancestor with a ctrlId);
    // empty when there is none or tips are off.
    QString ToolTipFor(QWidget* child) const;

protected:
    bool event(QEvent* event) override;

private:
    bool m_bToolTips = false;
};
