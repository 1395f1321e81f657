#pragma once
// The About box: the program's name, version and build date.

#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class AboutDlg;
}

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

    // The day the program was built, as "Feb  9 2002".
    const QString& BuildDate() const { return m_strBuildDate; }

private:
    std::unique_ptr<Ui::AboutDlg> m_pUi;
    QString m_strBuildDate;
};
