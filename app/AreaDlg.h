#pragma once
// The Area dialog: a tile scheme, an area in degrees, the zoom levels and the statuses that
// mean "no tile here", with a count of the tiles per zoom level that follows the typing.
// OK hands the values back through CopyTo; Cancel leaves the job's settings as they were.

#include <QString>
#include <memory>
#include <string>

#include "app/TipsDlg.h"
#include "engine/JobSettings.h"

namespace Ui {
class AreaDlg;
}

class CDialogServices;

class CAreaDlg : public CTipsDlg {
    Q_OBJECT
public:
    CAreaDlg(QWidget* parent, CDialogServices& services, const JobSettings& settings);
    ~CAreaDlg() override;

    // The dialog's values into `settings`: Scheme, Area, Zoom1, Zoom2, Missing, and the Vesk
    // headers when the user took them. No scheme leaves no area.
    void CopyTo(JobSettings& settings) const;

    // The area as the four boxes give it ("" when all are blank).
    std::string AreaText() const;
    // The count as shown: one line per zoom level, and the total or the reason there is none.
    QStringList CountLines() const;
    QString TotalText() const;
    bool TakesVeskHeaders() const { return m_bVeskHeaders; }

    void accept() override;

private:
    void OnSchemeChanged(int index);
    void UpdateCount();

    std::unique_ptr<Ui::AreaDlg> m_pUi;
    CDialogServices& m_services;
    JobSettings m_settings;
    int m_nScheme = 0;
    bool m_bVeskHeaders = false;
    // The count is meaningful: OK may take the values.
    bool m_bValid = true;
};

// "Area: 3 zoom levels, 12,345 tiles" for settings with a scheme and an area, else "" (also
// when the area cannot be planned, since the job would refuse it with its own message).
QString AreaSummary(const JobSettings& settings);
// True when the job runs over an area of its own rather than the typed ranges.
bool HasAreaJob(const JobSettings& settings);
