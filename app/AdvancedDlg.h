#pragma once
// The "Advanced options" dialog: link mode, network options, widths and switches.

#include <memory>
#include <string>

#include "app/TipsDlg.h"
#include "engine/JobSettings.h"

class CDataExchange;
class CDialogServices;
class QShowEvent;
namespace Ui {
class AdvancedDlg;
}

// Works on its own copies of the settings it edits: the twenty of the link-mode, file and
// network options, the download options and the limits per tile. Only "OK" makes them valid
// for the caller.
class CAdvancedDlg : public CTipsDlg {
    Q_OBJECT
public:
    CAdvancedDlg(QWidget* parent, CDialogServices& services);
    ~CAdvancedDlg() override;

    // The dialog's settings between a job's settings and the values; others are not touched.
    void CopyFrom(const JobSettings& settings);
    void CopyTo(JobSettings& settings) const;

    // Reads the controls into the values (true) or writes the values into them (false);
    // false when a control was rejected.
    bool UpdateData(bool save);

    // "OK": closes only when every control reads back.
    void accept() override;

    // The values the controls edit, each in the field of its setting. Only the dialog's
    // settings are meaningful here.
    const JobSettings& Values() const { return m_values; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void DoDataExchange(CDataExchange& dx);
    void OnInitDialog();
    void ApplyEnablingRules();
    void OnLinkOrProxyClicked();
    void OnTooltipsClicked();
    void OnSocketsMoved(int position);
    void OnHeaders(int stringId);

    std::unique_ptr<Ui::AdvancedDlg> m_pUi;
    CDialogServices& m_services;
    JobSettings m_values;
    bool m_bInitialised = false;
    // The headers box's text as the last exchange left it.
    QString m_strHeadersShown;
};

// Opens the dialog over `parent` on a job's `settings`; "OK" (true) writes them back. The
// caller's tooltips then follow the `Tooltips` setting, either way.
bool RunAdvancedDialog(QWidget* parent, JobSettings& settings, CDialogServices& services);
