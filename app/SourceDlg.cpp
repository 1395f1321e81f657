/*
 * Turns a map server's list of layers into settings for a download job. OnRead starts a worker
 * thread that fetches the address and posts its answer back to OnFetched on the UI thread.
 * OnFetched and ShowDocument both lead to ShowLayers, which keeps the document and fills the list
 * from it. ApplyTo then finds the current row's layer in that kept document, so it succeeds only
 * after a document has been read. The worker uses copies and touches no widget or member, so the
 * dialog needs no lock.
 */
#include "app/SourceDlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "app/DialogServices.h"
#include "app/Strings.h"
#include "source/SourceFetch.h"
#include "source/SourceJob.h"

namespace {

// Decodes UTF-8, the reverse of the toStdString calls below, so a layer name survives the trip
// into the list and back.
QString ToQt(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// Changes only an address whose query holds REQUEST=GetMap, in any letter case. For example,
// "map=a&Request=GetMap&Layers=b&WIDTH=256" becomes "map=a&SERVICE=WMS&REQUEST=GetCapabilities".
QString CapabilitiesAddress(const QString& url) {
    QUrl parsed(url);
    QUrlQuery query(parsed);
    bool wms = false;
    for (const auto& [key, value] : query.queryItems()) {
        if (key.compare(QStringLiteral("REQUEST"), Qt::CaseInsensitive) == 0 &&
            value.compare(QStringLiteral("GetMap"), Qt::CaseInsensitive) == 0) {
            wms = true;
        }
    }
    // Returns the caller's own string, not the parsed one, so that QUrl cannot re-encode or
    // normalise an address that needs no change.
    if (!wms) {
        return url;
    }
    // The server's own parameters (a MapServer "map=") stay; those of GetMap go.
    QUrlQuery kept;
    static const QStringList GETMAP = {
        QStringLiteral("SERVICE"), QStringLiteral("VERSION"), QStringLiteral("REQUEST"),
        QStringLiteral("LAYERS"),  QStringLiteral("STYLES"),  QStringLiteral("SRS"),
        QStringLiteral("CRS"),     QStringLiteral("BBOX"),    QStringLiteral("WIDTH"),
        QStringLiteral("HEIGHT"),  QStringLiteral("FORMAT"),  QStringLiteral("TRANSPARENT")};
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        // Upper-casing the key makes "Layers" match too. A parameter outside the list is kept with
        // its own spelling.
        if (!GETMAP.contains(key.toUpper())) {
            kept.addQueryItem(key, value);
        }
    }
    // SERVICE and REQUEST are in GETMAP, so the old pair is gone by now and neither appears twice.
    kept.addQueryItem(QStringLiteral("SERVICE"), QStringLiteral("WMS"));
    kept.addQueryItem(QStringLiteral("REQUEST"), QStringLiteral("GetCapabilities"));
    parsed.setQuery(kept);
    return parsed.toString();
}

CSourceDlg::CSourceDlg(QWidget* parent, CDialogServices& services, const JobSettings& job)
    : QDialog(parent), m_services(services), m_job(job) {
    setWindowTitle(QStringLiteral("From capabilities"));
    auto* layout = new QVBoxLayout(this);
    auto* addressRow = new QHBoxLayout;
    auto* addressLabel = new QLabel(QStringLiteral("&Address"), this);
    m_pAddress = new QLineEdit(CapabilitiesAddress(ToQt(job.Url)), this);
    m_pAddress->setToolTip(QStringLiteral(
        "The address of a WMS or WMTS server (its GetCapabilities request is added when the "
        "address has none) or of a TileJSON file"));
    addressLabel->setBuddy(m_pAddress);
    m_pRead = new QPushButton(QStringLiteral("&Read"), this);
    // A push button in a QDialog is auto-default, which lets Enter press it. Enter in the address
    // field already reaches OnRead through returnPressed.
    m_pRead->setAutoDefault(false);
    addressRow->addWidget(addressLabel);
    addressRow->addWidget(m_pAddress, 1);
    addressRow->addWidget(m_pRead);
    layout->addLayout(addressRow);

    auto* layersLabel = new QLabel(QStringLiteral("&Layers"), this);
    m_pLayers = new QTreeWidget(this);
    layersLabel->setBuddy(m_pLayers);
    m_pLayers->setColumnCount(4);
    // The formats last: a server may list a dozen.
    m_pLayers->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Title"),
                                QStringLiteral("Extent"), QStringLiteral("Formats")});
    m_pLayers->setRootIsDecorated(false);
    m_pLayers->setUniformRowHeights(true);
    m_pLayers->setMinimumSize(560, 200);
    m_pLayers->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Has to follow the call for all columns, which would overwrite it.
    m_pLayers->header()->setSectionResizeMode(3, QHeaderView::Stretch);
    m_pLayers->setTextElideMode(Qt::ElideRight);
    layout->addWidget(layersLabel);
    layout->addWidget(m_pLayers, 1);

    m_pStatus = new QLabel(this);
    m_pStatus->setWordWrap(true);
    layout->addWidget(m_pStatus);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_pOk = buttons->button(QDialogButtonBox::Ok);
    m_pOk->setEnabled(false);
    layout->addWidget(buttons);

    connect(m_pRead, &QPushButton::clicked, this, &CSourceDlg::OnRead);
    connect(m_pAddress, &QLineEdit::returnPressed, this, &CSourceDlg::OnRead);
    connect(buttons, &QDialogButtonBox::accepted, this, &CSourceDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CSourceDlg::reject);
    // ShowLayers relies on this: making the first row current selects it, and that enables OK.
    connect(m_pLayers, &QTreeWidget::itemSelectionChanged, this,
            [this] { m_pOk->setEnabled(m_pLayers->currentItem() != nullptr); });
    connect(m_pLayers, &QTreeWidget::itemDoubleClicked, this, [this] { accept(); });
}

CSourceDlg::~CSourceDlg() {
    // The fetch is bounded by the job's time-outs; its answer for a closed dialog is dropped.
    if (m_fetch.joinable()) {
        m_fetch.join();
    }
}

void CSourceDlg::OnRead() {
    if (Reading()) {
        return;
    }
    // A fetch that has delivered its answer leaves its thread joinable. It must be joined before
    // m_fetch is assigned again, or std::thread would terminate the program.
    if (m_fetch.joinable()) {
        m_fetch.join();
    }
    const std::string url = m_pAddress->text().trimmed().toStdString();
    if (url.empty()) {
        m_pStatus->setText(QStringLiteral("Type the address of the capabilities first."));
        return;
    }
    // Cleared before the thread starts, so that Reading() is true from then on and a second OnRead
    // returns at once.
    m_bFetched = false;
    m_pRead->setEnabled(false);
    m_pStatus->setText(QStringLiteral("Reading ..."));
    m_fetch = std::thread([this, url, job = m_job] {
        SourceDocument document;
        std::string read;
        std::string error;
        const bool ok = FetchSource(url, job, document, read, error);
        // Widgets belong to the UI thread, so the result goes through the event queue of `this`.
        // Qt discards the call if the dialog is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this, ok, document = std::move(document), url, read, error]() mutable {
                OnFetched(ok, std::move(document), url, read, error);
            },
            Qt::QueuedConnection);
    });
}

void CSourceDlg::OnFetched(bool ok, SourceDocument document, const std::string& url,
                           const std::string& read, const std::string& error) {
    // Ends Reading() although m_fetch stays joinable; the next OnRead or the destructor joins it.
    m_bFetched = true;
    m_pRead->setEnabled(true);
    if (!ok) {
        // The layers of an earlier address are not this one's.
        m_pLayers->clear();
        m_pOk->setEnabled(false);
        // m_document still holds the earlier answer, so this flag is what keeps ApplyTo from using
        // it.
        m_bDocument = false;
        m_pStatus->setText(ToQt(error));
        return;
    }
    // A base address shows the request that answered, so that the user sees what was read.
    if (read != url) {
        m_pAddress->setText(ToQt(read));
    }
    m_bDocument = true;
    ShowLayers(std::move(document));
}

// Works without the thread and leaves the address alone. When the text cannot be read, the list
// stays empty and ApplyTo refuses.
bool CSourceDlg::ShowDocument(const std::string& text) {
    m_pLayers->clear();
    m_pOk->setEnabled(false);
    SourceDocument document;
    std::string error;
    m_bDocument = ReadSourceDocument(text, document, error);
    if (!m_bDocument) {
        m_pStatus->setText(ToQt(error));
        return false;
    }
    ShowLayers(std::move(document));
    return true;
}

// Replaces both the kept document and the rows, so the two always describe the same answer.
// Callers set m_bDocument themselves.
void CSourceDlg::ShowLayers(SourceDocument document) {
    m_pLayers->clear();
    m_pOk->setEnabled(false);
    m_document = std::move(document);
    for (const SourceLayer& layer : m_document.m_layers) {
        QStringList formats;
        for (const std::string& format : layer.m_formats) {
            formats << ToQt(format);
        }
        const QString formatList = formats.join(QStringLiteral(", "));
        auto* item = new QTreeWidgetItem(
            {ToQt(layer.m_strName), ToQt(layer.m_strTitle),
             layer.m_bExtent ? ToQt(AreaText(layer.m_extent)) : QString(), formatList});
        // The last column is elided when the formats do not fit, so the tooltip carries the full
        // list.
        item->setToolTip(3, formatList);
        m_pLayers->addTopLevelItem(item);
    }
    const int count = m_pLayers->topLevelItemCount();
    m_pStatus->setText(QStringLiteral("%1%2: %3 layer%4")
                           .arg(ToQt(SourceKindText(m_document)),
                                m_document.m_strTitle.empty()
                                    ? QString()
                                    : QStringLiteral(" \"%1\"").arg(ToQt(m_document.m_strTitle)))
                           .arg(count)
                           .arg(count == 1 ? QString() : QStringLiteral("s")));
    // Comes last because it turns OK back on through the selection signal. With no layers OK stays
    // off and the status ends in "0 layers".
    if (count > 0) {
        m_pLayers->setCurrentItem(m_pLayers->topLevelItem(0));
    }
}

// Can be called repeatedly, as it changes nothing in the dialog.
bool CSourceDlg::ApplyTo(JobSettings& settings, std::string& error) const {
    const QTreeWidgetItem* item = m_pLayers->currentItem();
    if (!m_bDocument || item == nullptr) {
        error = "Choose a layer first.";
        return false;
    }
    SourceChoice choice;
    // The layer is identified by the text of column 0, so that column must show m_strName
    // unaltered.
    choice.m_strLayer = item->text(0).toStdString();
    CSourceJob source;
    if (!source.Make(m_document, choice, error)) {
        return false;
    }
    // Apply works on a copy, so a failure halfway leaves the caller's settings as they were.
    JobSettings changed = settings;
    // The layer's own zoom levels and extent replace the job's; the rest stays the user's.
    if (!source.Apply(
            changed, [](std::string_view) { return false; }, error)) {
        return false;
    }
    settings = changed;
    return true;
}

// Tries the choice on a copy of the job and throws the result away: a layer that cannot be used
// keeps the dialog open with the reason. The settings themselves change only when ApplyTo is
// called with them.
void CSourceDlg::accept() {
    JobSettings probe = m_job;
    std::string error;
    if (!ApplyTo(probe, error)) {
        m_services.Message(this, LoadString(IDS_APP_TITLE), ToQt(error),
                           CDialogServices::IconExclamation);
        return;
    }
    QDialog::accept();
}
