#include "app/AdvancedDlg.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSlider>

#include "app/DataExchange.h"
#include "app/DialogServices.h"
#include "app/Strings.h"
#include "app/VeskDlg.h"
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
    IDC_MAXRATE = 1065,
    IDC_WAITRETRY = 1066,
    IDC_KEEPGOING = 1067,
    IDC_CHECKTILES = 1068,
};

enum { SOCKETS_MIN = 1, SOCKETS_MAX = 32, SOCKETS_TICK = 4 };
enum { WIDTH_MIN = 0, WIDTH_MAX = 20 };
enum { MAXRATE_MIN = 0, MAXRATE_MAX = 1000 };

}  // namespace

CAdvancedDlg::CAdvancedDlg(QWidget* parent, CDialogServices& services)
    : CTipsDlg(parent), m_pUi(std::make_unique<Ui::AdvancedDlg>()), m_services(services) {
    m_pUi->setupUi(this);
    m_pUi->socketsSlider->setRange(SOCKETS_MIN, SOCKETS_MAX);
    m_pUi->socketsSlider->setTickInterval(SOCKETS_TICK);
    m_pUi->socketsSlider->setPageStep(SOCKETS_TICK);
    // Room for a canned header set (five lines), its closing line end and a little more, without
    // scrolling.
    QPlainTextEdit* headers = m_pUi->headersEdit;
    headers->setMinimumHeight(headers->fontMetrics().lineSpacing() * 7 +
                              2 * (headers->frameWidth() + headers->document()->documentMargin()));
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
    connect(m_pUi->socketsSlider, &QSlider::valueChanged, this, &CAdvancedDlg::OnSocketsMoved);
    connect(m_pUi->okButton, &QAbstractButton::clicked, this, &CAdvancedDlg::accept);
    connect(m_pUi->cancelButton, &QAbstractButton::clicked, this, &CAdvancedDlg::reject);
}

CAdvancedDlg::~CAdvancedDlg() = default;

void CAdvancedDlg::CopyFrom(const JobSettings& s) {
    Filemask = s.Filemask;
    Headers = s.Headers;
    Url2 = s.Url2;
    Alternative = s.Alternative;
    Maxsockets = s.Maxsockets;
    Retries = s.Retries;
    Timeout_c = s.Timeout_c;
    Timeout_r = s.Timeout_r;
    Timeout_s = s.Timeout_s;
    Useproxy = s.Useproxy;
    Proxy = s.Proxy;
    Mintile = s.Mintile;
    Skipexist = s.Skipexist;
    Minxy = s.Minxy;
    Tooltips = s.Tooltips;
    Random = s.Random;
    Replace11 = s.Replace11;
    Replace12 = s.Replace12;
    Replace21 = s.Replace21;
    Replace22 = s.Replace22;
    Maxrate = s.Maxrate;
    Waitretry = s.Waitretry;
    Keepgoing = s.Keepgoing;
    Checktiles = s.Checktiles;
}

void CAdvancedDlg::CopyTo(JobSettings& s) const {
    s.Filemask = Filemask;
    s.Headers = Headers;
    s.Url2 = Url2;
    s.Alternative = Alternative;
    s.Maxsockets = Maxsockets;
    s.Retries = Retries;
    s.Timeout_c = Timeout_c;
    s.Timeout_r = Timeout_r;
    s.Timeout_s = Timeout_s;
    s.Useproxy = Useproxy;
    s.Proxy = Proxy;
    s.Mintile = Mintile;
    s.Skipexist = Skipexist;
    s.Minxy = Minxy;
    s.Tooltips = Tooltips;
    s.Random = Random;
    s.Replace11 = Replace11;
    s.Replace12 = Replace12;
    s.Replace21 = Replace21;
    s.Replace22 = Replace22;
    s.Maxrate = Maxrate;
    s.Waitretry = Waitretry;
    s.Keepgoing = Keepgoing;
    s.Checktiles = Checktiles;
}

void CAdvancedDlg::DoDataExchange(CDataExchange& dx) {
    // This order is the order in which the user hears about invalid entries.
    dx.Text(IDC_FILEMASK, Filemask);
    // The box shows a lone CR or LF as a line break like CR LF; a text the user has not
    // touched keeps its exact bytes.
    if (!(dx.Saving() && m_pUi->headersEdit->toPlainText() == m_strHeadersShown)) {
        dx.Text(IDC_HEADERS, Headers);
    }
    dx.Check(IDC_ALTERNATIVE, Alternative);
    dx.Text(IDC_URL2, Url2);
    // Box 1050 cannot be typed into, so reading it keeps a stored number the slider cannot
    // show (0, 99) until the slider itself is moved.
    dx.Int(IDC_SOCKETS, Maxsockets);
    dx.Int(IDC_RETRIES, Retries);
    dx.Int(IDC_TIMEOUT_C, Timeout_c);
    dx.Int(IDC_TIMEOUT_R, Timeout_r);
    dx.Int(IDC_TIMEOUT_S, Timeout_s);
    dx.Int(IDC_MINTILE, Mintile);
    dx.IntRange(IDC_MINTILE, Mintile, WIDTH_MIN, WIDTH_MAX);
    dx.Int(IDC_MINXY, Minxy);
    dx.IntRange(IDC_MINXY, Minxy, WIDTH_MIN, WIDTH_MAX);
    dx.Check(IDC_SKIPEXIST, Skipexist);
    dx.Check(IDC_TOOLTIPS, Tooltips);
    dx.Text(IDC_REPLACE11, Replace11);
    dx.Text(IDC_REPLACE12, Replace12);
    dx.Text(IDC_REPLACE21, Replace21);
    dx.Text(IDC_REPLACE22, Replace22);
    dx.Text(IDC_PROXY, Proxy);
    dx.Check(IDC_USEPROXY, Useproxy);
    dx.Check(IDC_RANDOM, Random);
    dx.Int(IDC_MAXRATE, Maxrate);
    dx.IntRange(IDC_MAXRATE, Maxrate, MAXRATE_MIN, MAXRATE_MAX);
    dx.Check(IDC_WAITRETRY, Waitretry);
    dx.Check(IDC_KEEPGOING, Keepgoing);
    dx.Check(IDC_CHECKTILES, Checktiles);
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
        m_pUi->socketsSlider->setValue(Maxsockets);
    }
    ApplyEnablingRules();
    EnableToolTips(Tooltips != 0);
}

void CAdvancedDlg::ApplyEnablingRules() {
    const bool bLinkMode = Alternative != 0;
    for (QLineEdit* box : {m_pUi->url2Edit, m_pUi->replace11Edit, m_pUi->replace12Edit,
                           m_pUi->replace21Edit, m_pUi->replace22Edit}) {
        box->setEnabled(bLinkMode);
    }
    m_pUi->proxyEdit->setEnabled(Useproxy != 0);
}

void CAdvancedDlg::OnLinkOrProxyClicked() {
    UpdateData(true);
    ApplyEnablingRules();
}

void CAdvancedDlg::OnTooltipsClicked() {
    UpdateData(true);
    EnableToolTips(Tooltips != 0);
}

void CAdvancedDlg::OnSocketsMoved(int position) {
    UpdateData(true);
    Maxsockets = position;
    UpdateData(false);
}

void CAdvancedDlg::OnHeaders(int stringId) {
    // Reading first keeps what the user has typed into the other boxes since the last read.
    UpdateData(true);
    Headers = LoadString(stringId).toLatin1().toStdString();
    UpdateData(false);
}

void CAdvancedDlg::accept() {
    if (UpdateData(true)) {
        CTipsDlg::accept();
    }
}

void RunAdvancedDialog(CVeskDlg& dlg) {
    CAdvancedDlg advanced(&dlg, dlg.Services());
    advanced.CopyFrom(dlg.Settings());
    if (advanced.exec() == QDialog::Accepted) {
        advanced.CopyTo(dlg.Settings());
    }
    dlg.ApplyToolTips();
}
