#pragma once
// The "Advanced options" dialog: link mode, network options, widths and switches.

#include <cstdint>
#include <memory>
#include <string>

#include "app/TipsDlg.h"
#include "engine/JobSettings.h"

class CDataExchange;
class CDialogServices;
class CVeskDlg;
class QShowEvent;
namespace Ui {
class AdvancedDlg;
}

// Works on its own copies of twenty settings and the four download options; only "OK" makes
// them valid for the caller.
class CAdvancedDlg : public CTipsDlg {
    Q_OBJECT
public:
    CAdvancedDlg(QWidget* parent, CDialogServices& services);
    ~CAdvancedDlg() override;

    // The twenty settings and the four options between a job's settings and the value members.
    void CopyFrom(const JobSettings& settings);
    void CopyTo(JobSettings& settings) const;

    // Reads the controls into the values (true) or writes the values into them (false);
    // false when a control was rejected.
    bool UpdateData(bool save);

    // "OK": closes only when every control reads back.
    void accept() override;

    // Value members, named like the settings they copy.
    std::string Filemask;
    std::string Headers;
    std::int32_t Alternative = 0;
    std::string Url2;
    std::int32_t Maxsockets = 0;
    std::int32_t Retries = 0;
    std::int32_t Timeout_c = 0;
    std::int32_t Timeout_r = 0;
    std::int32_t Timeout_s = 0;
    std::int32_t Mintile = 0;
    std::int32_t Minxy = 0;
    std::int32_t Skipexist = 0;
    std::int32_t Tooltips = 0;
    std::string Replace11;
    std::string Replace12;
    std::string Replace21;
    std::string Replace22;
    std::string Proxy;
    std::int32_t Useproxy = 0;
    std::int32_t Random = 0;
    std::int32_t Maxrate = 0;
    std::int32_t Waitretry = 0;
    std::int32_t Keepgoing = 0;
    std::int32_t Checktiles = 0;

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
    bool m_bInitialised = false;
    // The headers box's text as the last exchange left it.
    QString m_strHeadersShown;
};

// Opens the dialog over the main dialog's settings; "OK" writes them back. Either way the
// main dialog's tooltips then follow its `Tooltips` setting.
void RunAdvancedDialog(CVeskDlg& dlg);
