#include "app/AdvancedDlg.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QVariant>
#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "app/DataExchange.h"
#include "app/DialogServices.h"
#include "app/Strings.h"
#include "app/VeskDlg.h"
#include "engine/Freshness.h"
#include "geo/MapGrid.h"
#include "ui_AdvancedDlg.h"

namespace {

enum {
    IDC_FILEMASK = 1042,
    IDC_URL2 = 1043,
    IDC_TIMEOUT_C = 1044,
    IDC_HEADERS = 1045,
    IDC_ALTERNATIVE = 1046,
    IDC_SOCKETS_SLIDER = 1047,
    IDC_RETRIES = 1048,
    IDC_TIMEOUT_R = 1049,
    IDC_SOCKETS = 1050,
    IDC_TIMEOUT_S = 1051,
    IDC_MINXY = 1052,
    IDC_MINTILE = 1053,
    IDC_SKIPEXIST = 1054,
    IDC_TOOLTIPS = 1055,
    IDC_LIKE_IE4 = 1056,
    IDC_LIKE_NS4 = 1057,
    IDC_REPLACE11 = 1058,
    IDC_REPLACE21 = 1059,
    IDC_PROXY = 1060,
    IDC_USEPROXY = 1061,
    IDC_REPLACE12 = 1062,
    IDC_REPLACE22 = 1063,
    IDC_RANDOM = 1064,
    IDC_LIKE_VESK = 1071,
    IDC_OLDERTHAN = 1075,
};

enum { SOCKETS_TICK = 4 };

struct Binding {
    int m_nCtrlId;
    const SettingKey* m_pKey;
};

// The dialog's settings and their controls, in the order in which the controls are read, which
// is the order in which the user hears about invalid entries. Types and ranges come from the
// settings table.
const SettingKey* SettingOf(const char* name) {
    const SettingKey* key = FindSettingKey(name);
    if (key == nullptr) {
        throw std::logic_error(std::string("advanced dialog: no setting ") + name);
    }
    return key;
}

// Made from the first dialog's controls; every dialog is made from the same form.
const std::vector<Binding>& Bindings(const QWidget& dialog) {
    static const std::vector<Binding> bindings = [&dialog] {
        const std::pair<int, const char*> names[] = {
            {IDC_FILEMASK, "Filemask"},
            {IDC_HEADERS, "Headers"},
            {IDC_ALTERNATIVE, "Alternative"},
            {IDC_URL2, "Url2"},
            // Box 1050 cannot be typed into, so reading it keeps a stored number the slider
            // cannot show (0, 99) until the slider itself is moved.
            {IDC_SOCKETS, "Maxsockets"},
            {IDC_RETRIES, "Retries"},
            {IDC_TIMEOUT_C, "Timeout_c"},
            {IDC_TIMEOUT_R, "Timeout_r"},
            {IDC_TIMEOUT_S, "Timeout_s"},
            {IDC_MINTILE, "Mintile"},
            {IDC_MINXY, "Minxy"},
            {IDC_SKIPEXIST, "Skipexist"},
            {IDC_TOOLTIPS, "Tooltips"},
            {IDC_REPLACE11, "Replace11"},
            {IDC_REPLACE12, "Replace12"},
            {IDC_REPLACE21, "Replace21"},
            {IDC_REPLACE22, "Replace22"},
            {IDC_PROXY, "Proxy"},
            {IDC_USEPROXY, "Useproxy"},
            {IDC_RANDOM, "Random"},
        };
        std::vector<Binding> list;
        for (const auto& [id, name] : names) {
            list.push_back({id, SettingOf(name)});
        }
        // Then every control that names its setting in the form (property "setting"), in the
        // order of their numbers: a new setting needs only its control there.
        std::vector<Binding> named;
        for (const QWidget* control : dialog.findChildren<QWidget*>()) {
            const QVariant setting = control->property("setting");
            if (setting.isValid()) {
                named.push_back({control->property("ctrlId").toInt(),
                                 SettingOf(setting.toString().toStdString().c_str())});
            }
        }
        std::sort(named.begin(), named.end(),
                  [](const Binding& a, const Binding& b) { return a.m_nCtrlId < b.m_nCtrlId; });
        list.insert(list.end(), named.begin(), named.end());
        return list;
    }();
    return bindings;
}

}  // namespace

CAdvancedDlg::CAdvancedDlg(QWidget* parent, CDialogServices& services)
    : CTipsDlg(parent), m_pUi(std::make_unique<Ui::AdvancedDlg>()), m_services(services) {
    m_pUi->setupUi(this);
    // Until CopyFrom the values are empty texts and zeroes.
    for (const Binding& binding : Bindings(*this)) {
        if (binding.m_pKey->IsText()) {
            (m_values.*binding.m_pKey->m_pText).clear();
        } else {
            m_values.*binding.m_pKey->m_pInt = 0;
        }
    }
    const SettingKey& sockets = *FindSettingKey("Maxsockets");
    m_pUi->socketsSlider->setRange(sockets.m_nMin, sockets.m_nMax);
    m_pUi->socketsSlider->setTickInterval(SOCKETS_TICK);
    m_pUi->socketsSlider->setPageStep(SOCKETS_TICK);
    // Room for a canned header set (five lines), its closing line end and a little more, without
    // scrolling.
    QPlainTextEdit* headers = m_pUi->headersEdit;
    headers->setMinimumHeight(headers->fontMetrics().lineSpacing() * 7 +
                              2 * (headers->frameWidth() + headers->document()->documentMargin()));
    for (const MapGrid& grid : MAP_GRIDS) {
        m_pUi->gridCombo->addItem(QString::fromUtf8(grid.m_szLabel), grid.m_nId);
    }
    for (const char* version : {"1.0", "1.1", "2"}) {
        m_pUi->protocolCombo->addItem(QString::fromLatin1(version), QString::fromLatin1(version));
    }
    // No letter of these labels is free.
    AddKey(m_pUi->gridCombo, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G));
    AddKey(m_pUi->olderthanEdit, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    AddKey(m_pUi->protocolCombo, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_H));
    resize(size().expandedTo(minimumSizeHint()));

    connect(m_pUi->alternativeCheck, &QAbstractButton::clicked, this,
            &CAdvancedDlg::OnLinkOrProxyClicked);
    connect(m_pUi->useproxyCheck, &QAbstractButton::clicked, this,
            &CAdvancedDlg::OnLinkOrProxyClicked);
    connect(m_pUi->tooltipsCheck, &QAbstractButton::clicked, this,
            &CAdvancedDlg::OnTooltipsClicked);
    connect(m_pUi->ie4Button, &QAbstractButton::clicked, this,
            [this] { OnHeaders(IDS_HEADERS_IE4); });
    connect(m_pUi->ns4Button, &QAbstractButton::clicked, this,
            [this] { OnHeaders(IDS_HEADERS_NS4); });
    connect(m_pUi->veskButton, &QAbstractButton::clicked, this,
            [this] { OnHeaders(IDS_HEADERS_VESK); });
    connect(m_pUi->socketsSlider, &QSlider::valueChanged, this, &CAdvancedDlg::OnSocketsMoved);
    connect(m_pUi->okButton, &QAbstractButton::clicked, this, &CAdvancedDlg::accept);
    connect(m_pUi->cancelButton, &QAbstractButton::clicked, this, &CAdvancedDlg::reject);
}

CAdvancedDlg::~CAdvancedDlg() = default;

void CAdvancedDlg::CopyFrom(const JobSettings& settings) {
    for (const Binding& binding : Bindings(*this)) {
        CopySetting(*binding.m_pKey, settings, m_values);
    }
}

void CAdvancedDlg::CopyTo(JobSettings& settings) const {
    for (const Binding& binding : Bindings(*this)) {
        CopySetting(*binding.m_pKey, m_values, settings);
    }
}

void CAdvancedDlg::DoDataExchange(CDataExchange& dx) {
    for (const Binding& binding : Bindings(*this)) {
        // The box shows a lone CR or LF as a line break like CR LF; a text the user has not
        // touched keeps its exact bytes.
        if (binding.m_nCtrlId == IDC_HEADERS && dx.Saving() &&
            m_pUi->headersEdit->toPlainText() == m_strHeadersShown) {
            continue;
        }
        dx.Setting(binding.m_nCtrlId, *binding.m_pKey, m_values);
        // An age the job could not read is refused here, where it is typed.
        std::int64_t cutoff = 0;
        std::string error;
        if (binding.m_nCtrlId == IDC_OLDERTHAN && dx.Saving() && !dx.Failed() &&
            !m_values.Olderthan.empty() &&
            !ParseOlderThan(m_values.Olderthan, std::time(nullptr), cutoff, error)) {
            dx.Refuse(IDC_OLDERTHAN, QString::fromStdString(error));
        }
    }
}

bool CAdvancedDlg::UpdateData(bool save) {
    CDataExchange dx(this, m_services, save);
    DoDataExchange(dx);
    m_strHeadersShown = m_pUi->headersEdit->toPlainText();
    return !dx.Failed();
}

void CAdvancedDlg::showEvent(QShowEvent* event) {
    if (!m_bInitialised) {
        m_bInitialised = true;
        OnInitDialog();
    }
    CTipsDlg::showEvent(event);
}

void CAdvancedDlg::OnInitDialog() {
    UpdateData(false);
    {
        // A stored count outside the range puts the thumb at the nearest end; that is no move.
        QSignalBlocker blocker(m_pUi->socketsSlider);
        m_pUi->socketsSlider->setValue(m_values.Maxsockets);
    }
    ApplyEnablingRules();
    EnableToolTips(m_values.Tooltips != 0);
}

void CAdvancedDlg::ApplyEnablingRules() {
    const bool bLinkMode = m_values.Alternative != 0;
    for (QLineEdit* box : {m_pUi->url2Edit, m_pUi->replace11Edit, m_pUi->replace12Edit,
                           m_pUi->replace21Edit, m_pUi->replace22Edit}) {
        box->setEnabled(bLinkMode);
    }
    m_pUi->proxyEdit->setEnabled(m_values.Useproxy != 0);
}

void CAdvancedDlg::OnLinkOrProxyClicked() {
    UpdateData(true);
    ApplyEnablingRules();
}

void CAdvancedDlg::OnTooltipsClicked() {
    UpdateData(true);
    EnableToolTips(m_values.Tooltips != 0);
}

void CAdvancedDlg::OnSocketsMoved(int position) {
    UpdateData(true);
    m_values.Maxsockets = position;
    UpdateData(false);
}

void CAdvancedDlg::OnHeaders(int stringId) {
    // Reading first keeps what the user has typed into the other boxes since the last read.
    UpdateData(true);
    m_values.Headers = LoadString(stringId).toLatin1().toStdString();
    UpdateData(false);
}

void CAdvancedDlg::accept() {
    if (UpdateData(true)) {
        CTipsDlg::accept();
    }
}

bool RunAdvancedDialog(QWidget* parent, JobSettings& settings, CDialogServices& services) {
    CAdvancedDlg advanced(parent, services);
    advanced.CopyFrom(settings);
    if (advanced.exec() != QDialog::Accepted) {
        return false;
    }
    advanced.CopyTo(settings);
    return true;
}
