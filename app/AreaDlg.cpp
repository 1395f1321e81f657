#include "app/AreaDlg.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

#include "app/DialogServices.h"
#include "app/Strings.h"
#include "engine/JobBlocks.h"
#include "engine/StatusList.h"
#include "geo/AreaPlan.h"
#include "geo/PlanText.h"
#include "ui_AreaDlg.h"

namespace {

QString ToQt(const std::string& text) {
    return QString::fromStdString(text);
}

QString Tiles(std::uint64_t count) {
    return ToQt(FormatCount(count)) +
           (count == 1 ? QStringLiteral(" tile") : QStringLiteral(" tiles"));
}

}  // namespace

bool HasAreaJob(const JobSettings& settings) {
    return settings.Scheme != SCHEME_NONE && !AreaIsEmpty(settings.Area);
}

QString AreaSummary(const JobSettings& settings) {
    if (!HasAreaJob(settings)) {
        return {};
    }
    CAreaPlan plan;
    if (!plan.Init(PlanSettingsOf(settings)).empty()) {
        return {};
    }
    const int zooms = plan.ZoomCount();
    return QStringLiteral("Area: %1 zoom level%2, ")
               .arg(zooms)
               .arg(zooms == 1 ? QString() : QStringLiteral("s")) +
           Tiles(plan.JobTileCount());
}

CAreaDlg::CAreaDlg(QWidget* parent, CDialogServices& services, const JobSettings& settings)
    : CTipsDlg(parent),
      m_pUi(std::make_unique<Ui::AreaDlg>()),
      m_services(services),
      m_settings(settings) {
    m_pUi->setupUi(this);
    EnableToolTips(settings.Tooltips != 0);
    // The choices are the tile-scheme table's, each item holding its stored id; a stored
    // number that is no scheme shows as none.
    for (const TileScheme& scheme : TileSchemes()) {
        m_pUi->schemeCombo->addItem(QString::fromUtf8(scheme.m_szLabel), scheme.m_nId);
    }
    m_nScheme = FindScheme(settings.Scheme) != nullptr ? settings.Scheme : SCHEME_NONE;
    m_pUi->schemeCombo->setCurrentIndex(m_pUi->schemeCombo->findData(m_nScheme));
    // The four numbers as typed; anything that is not four of them goes whole into the first
    // box, so that the count shows why it cannot be read.
    const QStringList parts = ToQt(settings.Area).split(QLatin1Char(','));
    QLineEdit* const edges[] = {m_pUi->westEdit, m_pUi->southEdit, m_pUi->eastEdit,
                                m_pUi->northEdit};
    if (parts.size() == 4) {
        for (int i = 0; i < 4; ++i) {
            edges[i]->setText(parts[i].trimmed());
        }
    } else {
        m_pUi->westEdit->setText(ToQt(settings.Area).trimmed());
    }
    m_pUi->zoom1Spin->setValue(settings.Zoom1);
    m_pUi->zoom2Spin->setValue(settings.Zoom2);
    m_pUi->missingEdit->setText(ToQt(settings.Missing));

    connect(m_pUi->schemeCombo, &QComboBox::currentIndexChanged, this, &CAreaDlg::OnSchemeChanged);
    for (QLineEdit* edit : {m_pUi->westEdit, m_pUi->southEdit, m_pUi->eastEdit, m_pUi->northEdit,
                            m_pUi->missingEdit}) {
        connect(edit, &QLineEdit::textChanged, this, &CAreaDlg::UpdateCount);
    }
    for (QSpinBox* spin : {m_pUi->zoom1Spin, m_pUi->zoom2Spin}) {
        connect(spin, &QSpinBox::valueChanged, this, &CAreaDlg::UpdateCount);
    }
    connect(m_pUi->okButton, &QPushButton::clicked, this, &CAreaDlg::accept);
    connect(m_pUi->cancelButton, &QPushButton::clicked, this, &CAreaDlg::reject);
    UpdateCount();
}

CAreaDlg::~CAreaDlg() = default;

std::string CAreaDlg::AreaText() const {
    const QString parts[] = {m_pUi->westEdit->text().trimmed(), m_pUi->southEdit->text().trimmed(),
                             m_pUi->eastEdit->text().trimmed(), m_pUi->northEdit->text().trimmed()};
    bool blank = true;
    for (const QString& part : parts) {
        blank = blank && part.isEmpty();
    }
    if (blank) {
        return {};
    }
    return QStringList(std::begin(parts), std::end(parts)).join(QLatin1Char(',')).toStdString();
}

void CAreaDlg::CopyTo(JobSettings& settings) const {
    settings.Scheme = m_pUi->schemeCombo->currentData().toInt();
    settings.Area = IsGridScheme(settings.Scheme) ? AreaText() : std::string();
    settings.Zoom1 = m_pUi->zoom1Spin->value();
    settings.Zoom2 = m_pUi->zoom2Spin->value();
    settings.Missing = m_pUi->missingEdit->text().trimmed().toStdString();
    if (m_bVeskHeaders) {
        settings.Headers = HEADERS_VESK;
    }
}

void CAreaDlg::OnSchemeChanged(int index) {
    const int before = m_nScheme;
    m_nScheme = m_pUi->schemeCombo->itemData(index).toInt();
    // Tile servers (OpenStreetMap's among them) refuse programs that pose as a browser: a
    // first scheme is the moment to offer the program's own name.
    if (before == SCHEME_NONE && m_nScheme != SCHEME_NONE && !m_bVeskHeaders &&
        m_settings.Headers != HEADERS_VESK) {
        m_bVeskHeaders =
            m_services.AskYesNo(this, LoadString(IDS_APP_TITLE),
                                QStringLiteral("Tile servers ask programs to name themselves.\n\n"
                                               "Switch the headers to the Vesk preset?"));
    }
    UpdateCount();
}

QStringList CAreaDlg::CountLines() const {
    QStringList lines;
    for (int i = 0; i < m_pUi->countList->count(); ++i) {
        lines << m_pUi->countList->item(i)->text();
    }
    return lines;
}

QString CAreaDlg::TotalText() const {
    return m_pUi->totalLabel->text();
}

void CAreaDlg::UpdateCount() {
    JobSettings values = m_settings;
    CopyTo(values);
    m_pUi->countList->clear();
    m_bValid = true;
    std::vector<long> codes;
    if (!ParseStatusList(values.Missing, codes)) {
        m_bValid = false;
        m_pUi->totalLabel->setText(
            QStringLiteral("Missing: \"") + ToQt(values.Missing.substr(0, 60)) +
            QStringLiteral("\" is not a list of HTTP status codes such as 204,404"));
        return;
    }
    if (!IsGridScheme(values.Scheme)) {
        m_pUi->totalLabel->setText(QStringLiteral("No scheme: the ranges are the typed numbers"));
        return;
    }
    if (AreaIsEmpty(values.Area)) {
        m_pUi->totalLabel->setText(
            QStringLiteral("No area: the ranges are tile numbers at zoom %1").arg(values.Zoom1));
        return;
    }
    CAreaPlan plan;
    const std::string error = plan.Init(PlanSettingsOf(values));
    if (!error.empty()) {
        m_bValid = false;
        m_pUi->totalLabel->setText(ToQt(error));
        return;
    }
    for (std::int32_t i = 0; i < plan.ZoomCount(); ++i) {
        m_pUi->countList->addItem(QStringLiteral("Zoom %1: ").arg(plan.Zoom(i).m_nZoom) +
                                  Tiles(plan.JobTilesAtZoom(i)));
    }
    m_pUi->totalLabel->setText(Tiles(plan.JobTileCount()) + QStringLiteral(" in all"));
}

void CAreaDlg::accept() {
    // The reason is on screen already; OK waits for values a job can use.
    if (!m_bValid) {
        m_services.Message(this, LoadString(IDS_APP_TITLE), TotalText(),
                           CDialogServices::IconExclamation);
        return;
    }
    CTipsDlg::accept();
}
