#include "app/AboutDlg.h"

#include <QFontMetrics>
#include <QIcon>
#include <algorithm>

#include "app/AccessibleTexts.h"
#include "ui_AboutDlg.h"

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent),
      m_pUi(std::make_unique<Ui::AboutDlg>()),
      // The compiler's form is the box's form: month, day padded with a blank, year.
      m_strBuildDate(QString::fromLatin1(__DATE__)) {
    Q_INIT_RESOURCE(resources);  // the icon, as for the main dialog
    m_pUi->setupUi(this);
    m_pUi->buildDateLabel->setText(m_strBuildDate);
    SetAccessibleTexts(this);
    m_pUi->iconLabel->setPixmap(QIcon(QStringLiteral(":/vesk/vesk.png")).pixmap(32, 32));
    // 217 x 55 dialog units.
    const QFontMetrics metrics(font());
    const int unitX = metrics.averageCharWidth();
    const int unitY = metrics.height();
    setFixedSize(std::max(sizeHint().width(), 217 * unitX / 4),
                 std::max(sizeHint().height(), 55 * unitY / 8));
}

CAboutDlg::~CAboutDlg() = default;
