/*
 * Lets the user choose a job's tile scheme, area or shape and zoom levels, beside a map, a tile
 * count per zoom and a size estimate. Edits lead to UpdateCount, which checks the values, has
 * UpdateLayers rebuild the map layers if the scheme changed, counts the tiles with a CAreaPlan and
 * asks the source layer for sample tiles. As those arrive, UpdateEstimate works out the size. A
 * shape file is read on a thread of its own, and its result is queued back to the dialog, which
 * then counts again. CopyTo writes the choices into the caller's settings.
 */
#include "app/AreaDlg.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QCheckBox>
#include <QFileInfo>
#include <QSignalBlocker>
#include <QSpinBox>
#include <cmath>

#include "app/DialogServices.h"
#include "app/MapSources.h"
#include "app/MapTiles.h"
#include "app/MapView.h"
#include "engine/JobBlocks.h"
#include "app/Strings.h"
#include "engine/JobBlocks.h"
#include "engine/StatusList.h"
#include "geo/AreaPlan.h"
#include "geo/ShapeCover.h"
#include "geo/PlanText.h"
#include "shape/ShapeProgram.h"
#include "ui_AreaDlg.h"

namespace {

QString ToQt(const std::string& text) {
    return QString::fromStdString(text);
}

QString Tiles(std::uint64_t count) {
    return ToQt(FormatCount(count)) +
           (count == 1 ? QStringLiteral(" tile") : QStringLiteral(" tiles"));
}

// "12.3 MiB" and the like, binary units as the job's figures show them.
QString Bytes(double bytes) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int unit = 0;
    // Stops at the last entry of the table, so larger values stay in EiB. 1536 becomes 1.5 and is
    // shown as "1.5 KiB"; 20480 becomes 20 and, being 10 or more, loses its decimal: "20 KiB".
    while (bytes >= 1024.0 && unit < 6) {
        bytes /= 1024.0;
        ++unit;
    }
    if (unit == 0) {
        return QStringLiteral("%1 bytes").arg(static_cast<long long>(bytes));
    }
    return QStringLiteral("%1 %2").arg(bytes, 0, 'f', bytes < 10 ? 1 : 0).arg(units[unit]);
}

// An edge in degrees as typed: six decimals (about a tenth of a metre), no trailing zeros.
QString Degrees(double value) {
    QString text = QString::number(value, 'f', 6);
    // The six decimals guarantee a point, which ends the loop before it can reach the zeros of a
    // whole number: "100.000000" shrinks to "100." and then to "100", and "10.500000" to "10.5".
    while (text.endsWith(QLatin1Char('0'))) {
        text.chop(1);
    }
    if (text.endsWith(QLatin1Char('.'))) {
        text.chop(1);
    }
    // A tiny negative value such as -0.0000001 rounds to "-0.000000" and is cut down to "-0".
    return text == QStringLiteral("-0") ? QStringLiteral("0") : text;
}

// Sample tiles for the size: the middle and the four corners of a zoom's first range.
constexpr int SAMPLE_TILES = 5;

}  // namespace

// The scheme alone is not enough: without an area or a shape the job's ranges are plain tile
// numbers.
bool HasAreaJob(const JobSettings& settings) {
    return settings.Scheme != SCHEME_NONE &&
           (!AreaIsEmpty(settings.Area) || !settings.Shape.empty());
}

// An empty text means there is nothing to sum up: either the job has no area or shape, or the plan
// rejects its settings.
QString AreaSummary(const JobSettings& settings) {
    if (!HasAreaJob(settings)) {
        return {};
    }
    if (AreaIsEmpty(settings.Area)) {
        // Counting a shape's tiles reads the file with a program: the Area dialog does that.
        return QStringLiteral("Shape: %1, zoom levels %2 to %3")
            .arg(QFileInfo(ToQt(settings.Shape)).fileName())
            .arg(settings.Zoom1)
            .arg(settings.Zoom2);
    }
    CAreaPlan plan;
    // Init returns an error text, empty on success. The reason is dropped here; UpdateCount is
    // where the user gets to see it.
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

    // The signals are connected after the boxes are filled, so filling them starts no count. The
    // first count comes from ReadShape at the end of the constructor, which runs one with or
    // without a shape.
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

    m_strCacheRoot = services.MapCacheRoot();
    m_pUi->mapView->SetPicking(true);
    connect(m_pUi->mapView, &CMapView::AreaPicked, this, &CAreaDlg::OnAreaPicked);
    for (QCheckBox* check : {m_pUi->sourceCheck, m_pUi->storedCheck}) {
        connect(check, &QCheckBox::toggled, this, [this] {
            // Forgetting the scheme takes UpdateLayers past its early return, because here the
            // check boxes changed and the scheme did not. The rebuild also drops the samples, so
            // UpdateCount has to follow to choose and fetch new ones.
            m_nLayerScheme = -1;
            UpdateLayers();
            UpdateCount();
        });
    }
    m_strShape = settings.Shape;
    m_strShapeLayer = settings.Shapelayer;
    m_strShapeWhere = settings.Shapewhere;
    m_pUi->shapeEdit->setText(ToQt(m_strShape));
    m_pUi->clearShapeButton->setEnabled(!m_strShape.empty());
    connect(m_pUi->shapeButton, &QPushButton::clicked, this, &CAreaDlg::OnPickShape);
    connect(m_pUi->clearShapeButton, &QPushButton::clicked, this, &CAreaDlg::OnClearShape);
    UpdateLayers();
    ReadShape();
    FitScreen(false);
}

// The shape thread uses the dialog through its captured pointer, and a std::thread destroyed while
// still joinable ends the program, so it is joined first. A result it has queued but not delivered
// is discarded by Qt along with the dialog.
CAreaDlg::~CAreaDlg() {
    if (m_shapeThread.joinable()) {
        m_shapeThread.join();
    }
    // The layers stop their threads before the map that shows them goes.
    m_pUi->mapView->SetBaseLayer(nullptr);
    m_pUi->mapView->SetOverlayLayer(nullptr);
    m_pSource.reset();
    m_pStored.reset();
}

CMapView& CAreaDlg::Map() const {
    return *m_pUi->mapView;
}

QString CAreaDlg::EstimateText() const {
    return m_pUi->estimateLabel->text();
}

void CAreaDlg::showEvent(QShowEvent* event) {
    CTipsDlg::showEvent(event);
    // Only the first showing moves the map to the area; later ones leave it where the user has put
    // it.
    if (m_bShown) {
        return;
    }
    m_bShown = true;
    GeoArea area;
    // An empty return from ParseArea means the text was read. Blank or unreadable boxes start the
    // map at zoom 1 instead.
    if (ParseArea(AreaText(), area).empty()) {
        m_pUi->mapView->ShowArea(area);
    } else {
        m_pUi->mapView->SetZoom(1);
    }
}

void CAreaDlg::OnAreaPicked(const GeoArea& area) {
    const double edges[] = {area.m_dWest, area.m_dSouth, area.m_dEast, area.m_dNorth};
    QLineEdit* const boxes[] = {m_pUi->westEdit, m_pUi->southEdit, m_pUi->eastEdit,
                                m_pUi->northEdit};
    for (int i = 0; i < 4; ++i) {
        // With the signals blocked, the four new edges do not each start a count on a half-changed
        // area; the call at the end counts once for all of them.
        const QSignalBlocker quiet(boxes[i]);
        boxes[i]->setText(Degrees(edges[i]));
    }
    // An area wants a scheme; XYZ is what most servers count in.
    if (!IsGridScheme(m_nScheme)) {
        // This change of index runs OnSchemeChanged, so picking an area on the map can also bring
        // up the question about the headers.
        m_pUi->schemeCombo->setCurrentIndex(m_pUi->schemeCombo->findData(SCHEME_XYZ));
    }
    UpdateCount();
}

// Rebuilds the source and stored layers for the current scheme. It returns at once if they already
// belong to that scheme, so UpdateCount can call it on each edit without throwing away loaded
// tiles.
void CAreaDlg::UpdateLayers() {
    JobSettings values = m_settings;
    values.Scheme = m_nScheme;
    if (m_nLayerScheme == m_nScheme) {
        return;
    }
    m_nLayerScheme = m_nScheme;
    CMapView& map = *m_pUi->mapView;
    // The map has to let go of both layers before they are destroyed below, or it would be left
    // pointing at freed objects.
    map.SetBaseLayer(nullptr);
    map.SetOverlayLayer(nullptr);
    m_pSource.reset();
    m_pStored.reset();
    // These places were asked of the source just destroyed. UpdateCount chooses new ones from the
    // new source.
    m_samples.clear();
    const QString problem = SourceMapProblem(values);
    if (!m_pUi->sourceCheck->isChecked()) {
        map.SetNote(QString());
    } else if (!problem.isEmpty()) {
        map.SetNote(problem);
    } else if (m_strCacheRoot.isEmpty()) {
        map.SetNote(QStringLiteral("No cache folder: no map from the source"));
    } else {
        map.SetNote(QString());
        m_pSource = std::make_unique<CMapTiles>(SourceTileReader(values, m_strCacheRoot));
        // Each sample that arrives may be the last one missing, so the estimate is worked out
        // again every time.
        connect(m_pSource.get(), &CMapTiles::Arrived, this, &CAreaDlg::UpdateEstimate);
        map.SetBaseLayer(m_pSource.get());
    }
    // The stored tiles do not depend on the source: this layer can be shown while the base map is
    // off or has a problem.
    if (m_pUi->storedCheck->isChecked() && StoredMapProblem(values).isEmpty()) {
        m_pStored = std::make_unique<CMapTiles>(StoredTileReader(values));
        map.SetOverlayLayer(m_pStored.get());
    }
}

// Works from m_samples, m_nSampleZoom and m_nEstimateTiles as UpdateCount left them. It only peeks
// at the layer and starts no fetch, so it can run on every arrival.
void CAreaDlg::UpdateEstimate() {
    if (m_pSource == nullptr) {
        m_pUi->estimateLabel->setText(
            QStringLiteral("No size estimate without the map from the source"));
        return;
    }
    if (m_samples.empty()) {
        // UpdateCount sets the sample zoom but picks no samples beyond MAP_MAX_ZOOM, which is how
        // this case is told apart from having no area, where the zoom stays 0.
        m_pUi->estimateLabel->setText(m_nSampleZoom > MAP_MAX_ZOOM
                                          ? QStringLiteral("No size estimate beyond zoom %1")
                                                .arg(MAP_MAX_ZOOM)
                                          : QStringLiteral("No size estimate without an area"));
        return;
    }
    std::size_t bytes = 0;
    int known = 0;
    int images = 0;
    for (const MapPlace& place : m_samples) {
        std::size_t size = 0;
        const CMapTiles::State state = m_pSource->Peek(place, nullptr, &size);
        if (state == CMapTiles::State::Pending) {
            continue;
        }
        // An answer without a picture counts as known but adds neither to the images nor to the
        // bytes. A missing tile therefore does not hold up the estimate, and does not pull the
        // mean down.
        ++known;
        if (state == CMapTiles::State::Image || state == CMapTiles::State::Vector) {
            ++images;
            bytes += size;
        }
    }
    const int count = static_cast<int>(m_samples.size());
    // No figure is shown until all samples are answered, so the number does not jump about as they
    // come in.
    if (known < count) {
        m_pUi->estimateLabel->setText(
            QStringLiteral("Estimating the size from %1 sample tiles …").arg(count));
        return;
    }
    // Besides giving the reason, this return keeps the division below from dividing by zero.
    if (images == 0) {
        m_pUi->estimateLabel->setText(
            QStringLiteral("No size: none of %1 sample tiles came (%2)")
                .arg(count)
                .arg(m_pSource->LastError().isEmpty() ? QStringLiteral("no tile there")
                                                      : m_pSource->LastError()));
        return;
    }
    // Four images with 81920 bytes together give a mean of 20480, shown as "20 KiB". For 1000
    // tiles that makes 20480000 bytes, or 19.5 MiB, shown as "20 MiB".
    const double mean = static_cast<double>(bytes) / images;
    m_pUi->estimateLabel->setText(
        QStringLiteral("About %1 in all (%2 a tile, from %3 sample tile%4 at zoom %5)")
            .arg(Bytes(mean * static_cast<double>(m_nEstimateTiles)))
            .arg(Bytes(mean))
            .arg(images)
            .arg(images == 1 ? QString() : QStringLiteral("s"))
            .arg(m_nSampleZoom));
}

// Starts over with the shape in m_strShape: drops the old cover, error and rings, then reads the
// file in the background. With an empty path it only clears and counts, which is what OnClearShape
// relies on.
void CAreaDlg::ReadShape() {
    if (m_shapeThread.joinable()) {
        // A std::thread that is still joinable must not be assigned to, so the previous read is
        // waited for, and the dialog stands still until it ends.
        m_shapeThread.join();
    }
    // Joining does not take back a result the old thread has already queued. The number lets that
    // late call see that it belongs to an earlier read.
    const int generation = ++m_nShapeRead;
    m_pShape.reset();
    m_strShapeError.clear();
    m_pUi->mapView->SetRings({});
    if (m_strShape.empty()) {
        UpdateCount();
        return;
    }
    ShapeQuery query;
    query.m_strPath = m_strShape;
    query.m_strLayer = m_strShapeLayer;
    query.m_strWhere = m_strShapeWhere;
    std::string error;
    ParseBufferKm(m_settings.Buffer, query.m_dBufferKm, error);
    // Posted to the dialog, whose destructor waits for this thread.
    m_shapeThread = std::thread([this, query, generation] {
        GeoShape shape;
        const std::string failed = CShapeProgram().Read(query, shape);
        // The outlines are copied out for the map before the cover takes the shape over by move.
        std::vector<std::vector<QPointF>> rings;
        for (const auto& ring : shape.m_rings) {
            std::vector<QPointF> line;
            line.reserve(ring.size() + 1);
            for (const GeoPoint& p : ring) {
                line.emplace_back(p.m_dLon, p.m_dLat);
            }
            if (!line.empty()) {
                // Repeating the first point at the end closes the outline; an empty ring has no
                // first point to repeat.
                line.push_back(line.front());
            }
            rings.push_back(std::move(line));
        }
        std::shared_ptr<const CShapeCover> cover;
        if (failed.empty()) {
            cover = std::make_shared<const CShapeCover>(std::move(shape));
        }
        // Widgets may be touched only in the GUI thread. The queued call runs there, so the thread
        // itself works on nothing but its own data and what it captured by value.
        QMetaObject::invokeMethod(
            this,
            [this, generation, rings = std::move(rings), failed, cover]() mutable {
                if (generation != m_nShapeRead) {
                    return;  // a later pick replaced this shape
                }
                if (failed.empty()) {
                    m_pShape = std::move(cover);
                    m_pUi->mapView->SetRings(std::move(rings));
                } else {
                    m_strShapeError = QString::fromStdString(failed);
                    m_pUi->mapView->SetNote(m_strShapeError);
                }
                UpdateCount();
            },
            Qt::QueuedConnection);
    });
    // Runs while the file is still being read: the count shows "Reading the shape …" and marks the
    // values invalid, so OK waits. The queued result counts again.
    UpdateCount();
}

void CAreaDlg::OnPickShape() {
    const QString file = m_services.ShapeFileName(
        this, m_strShape.empty() ? QString() : QFileInfo(ToQt(m_strShape)).path());
    // An empty name means no file was chosen, and the present shape stays with its layer and
    // filter.
    if (file.isEmpty()) {
        return;
    }
    m_strShape = file.toStdString();
    // The layer and the filter named the old file's contents.
    m_strShapeLayer.clear();
    m_strShapeWhere.clear();
    m_pUi->shapeEdit->setText(file);
    // A job takes an area or a shape: the shape's own extent replaces the boxes.
    for (QLineEdit* edge :
         {m_pUi->westEdit, m_pUi->southEdit, m_pUi->eastEdit, m_pUi->northEdit}) {
        // Clearing the boxes must not start counts of its own; ReadShape runs one once everything
        // is in place.
        const QSignalBlocker quiet(edge);
        edge->clear();
    }
    m_pUi->clearShapeButton->setEnabled(true);
    ReadShape();
}

void CAreaDlg::OnClearShape() {
    m_strShape.clear();
    m_strShapeLayer.clear();
    m_strShapeWhere.clear();
    m_pUi->shapeEdit->clear();
    m_pUi->clearShapeButton->setEnabled(false);
    m_pUi->mapView->SetNote(QString());
    ReadShape();
}

// Four blank boxes mean no area and give an empty text. If only some are blank, the gaps are kept:
// west 5 alone gives "5,,,", which reaches the parser as typed instead of passing for no area.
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

// Reads the controls as they stand, valid or not; UpdateCount uses it for its trial values too.
// Fields the dialog does not edit are left alone.
void CAreaDlg::CopyTo(JobSettings& settings) const {
    settings.Scheme = m_pUi->schemeCombo->currentData().toInt();
    // Only the result loses its area without a scheme. The boxes keep their text, so choosing a
    // scheme again brings the area back.
    settings.Area = IsGridScheme(settings.Scheme) ? AreaText() : std::string();
    settings.Zoom1 = m_pUi->zoom1Spin->value();
    settings.Zoom2 = m_pUi->zoom2Spin->value();
    settings.Missing = m_pUi->missingEdit->text().trimmed().toStdString();
    // Like the area, a shape needs a scheme to lie on.
    const bool grid = IsGridScheme(settings.Scheme);
    settings.Shape = grid ? m_strShape : std::string();
    settings.Shapelayer = grid ? m_strShapeLayer : std::string();
    settings.Shapewhere = grid ? m_strShapeWhere : std::string();
    // The headers change only if the user agreed to it in OnSchemeChanged; otherwise the caller's
    // stay as they are.
    if (m_bVeskHeaders) {
        settings.Headers = HEADERS_VESK;
    }
}

void CAreaDlg::OnSchemeChanged(int index) {
    const int before = m_nScheme;
    // The member has to be set before UpdateCount runs, because UpdateLayers compares it with the
    // scheme its layers were built for.
    m_nScheme = m_pUi->schemeCombo->itemData(index).toInt();
    // Tile servers (OpenStreetMap's among them) refuse programs that pose as a browser: a
    // first scheme is the moment to offer the program's own name.
    if (before == SCHEME_NONE && m_nScheme != SCHEME_NONE && !m_bVeskHeaders &&
        m_settings.Headers != HEADERS_VESK) {
        // A yes is remembered, so the question does not come again. After a no it returns the next
        // time the scheme goes from none to another.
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

// Brings the list, total, map and estimate in line with the controls. Each early return leaves its
// reason in the total label; m_bValid tells whether OK may close with it. No scheme or no area is
// still a valid job, since its ranges are then plain numbers.
void CAreaDlg::UpdateCount() {
    JobSettings values = m_settings;
    CopyTo(values);
    m_pUi->countList->clear();
    m_bValid = true;
    UpdateLayers();
    // The estimate is reset before the checks, so that a return further down leaves no figure from
    // earlier values on screen.
    m_samples.clear();
    m_nSampleZoom = 0;
    UpdateEstimate();
    std::vector<long> codes;
    if (!ParseStatusList(values.Missing, codes)) {
        m_bValid = false;
        m_pUi->totalLabel->setText(
            QStringLiteral("Missing: \"") + ToQt(values.Missing.substr(0, 60)) +
            QStringLiteral("\" is not a list of HTTP status codes such as 204,404"));
        return;
    }
    GeoArea shown;
    // The map shows what the boxes say even without a scheme; unreadable text takes the outline
    // away.
    m_pUi->mapView->SetArea(ParseArea(AreaText(), shown).empty() ? std::optional<GeoArea>(shown)
                                                                 : std::nullopt);
    if (!IsGridScheme(values.Scheme)) {
        m_pUi->totalLabel->setText(QStringLiteral("No scheme: the ranges are the typed numbers"));
        return;
    }
    const bool shaped = !values.Shape.empty();
    if (shaped && !AreaIsEmpty(values.Area)) {
        m_bValid = false;
        m_pUi->totalLabel->setText(
            QStringLiteral("A job takes an area or a shape, not both: clear the shape or the area"));
        return;
    }
    // Without a cover the shape is either still being read or has failed, and the error text tells
    // which. The count waits for it in both cases.
    if (shaped && m_pShape == nullptr) {
        m_bValid = false;
        m_pUi->totalLabel->setText(m_strShapeError.isEmpty()
                                       ? QStringLiteral("Reading the shape …")
                                       : QStringLiteral("The shape: ") + m_strShapeError);
        return;
    }
    if (AreaIsEmpty(values.Area) && !shaped) {
        m_pUi->totalLabel->setText(
            QStringLiteral("No area: the ranges are tile numbers at zoom %1").arg(values.Zoom1));
        return;
    }
    CAreaPlan plan;
    const std::string error = shaped ? plan.Init(PlanSettingsOf(values), m_pShape)
                                     : plan.Init(PlanSettingsOf(values));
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
    // The deepest zoom holds most of the tiles: its tiles are the samples.
    if (plan.ZoomCount() > 0) {
        // The last entry of the plan is the one sampled. The zoom is noted even when no samples
        // follow, as UpdateEstimate needs it for its message.
        m_nSampleZoom = plan.Zoom(plan.ZoomCount() - 1).m_nZoom;
    }
    if (m_pSource != nullptr && plan.ZoomCount() > 0 && m_nSampleZoom <= MAP_MAX_ZOOM) {
        const ZoomRanges& zoom = plan.Zoom(plan.ZoomCount() - 1);
        const TileRange& r = zoom.m_ranges[0];
        // For columns 10 to 20 and rows 5 to 9 the samples are (15, 7), (10, 5), (20, 5), (10, 9)
        // and (20, 9). The two arrays are read in step, so their order must match.
        const std::int64_t columns[] = {(r.m_nX1 + r.m_nX2) / 2, r.m_nX1, r.m_nX2, r.m_nX1, r.m_nX2};
        const std::int64_t rows[] = {(r.m_nY1 + r.m_nY2) / 2, r.m_nY1, r.m_nY1, r.m_nY2, r.m_nY2};
        for (int i = 0; i < SAMPLE_TILES; ++i) {
            const MapPlace place{zoom.m_nZoom, columns[i],
                                 XyzRow(values.Scheme, zoom.m_nZoom, rows[i])};
            // In a small range the places coincide: a single tile yields the same place five times
            // and is kept and fetched once. XyzRow turns the scheme's row into the one the map
            // layer counts in.
            if (std::find(m_samples.begin(), m_samples.end(), place) == m_samples.end()) {
                m_samples.push_back(place);
                m_pSource->Fetch(place);
            }
        }
        // The mean comes from the deepest zoom, but it is multiplied by the tiles of all zooms in
        // the job.
        m_nEstimateTiles = plan.JobTileCount();
    }
    // Replaces the text from the reset above, and gives the size at once if the source already
    // holds all the samples.
    UpdateEstimate();
}

void CAreaDlg::accept() {
    // The reason is on screen already; OK waits for values a job can use.
    if (!m_bValid) {
        // The message repeats the total label, where UpdateCount has put the reason whenever it
        // cleared m_bValid.
        m_services.Message(this, LoadString(IDS_APP_TITLE), TotalText(),
                           CDialogServices::IconExclamation);
        return;
    }
    CTipsDlg::accept();
}
