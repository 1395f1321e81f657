/*
 * Shows stored tiles on a map, beside a list of zoom levels and a preview of one tile. Open reads
 * a place's coverage first and replaces the tile source, the coverage and the list only when that
 * worked. The list and the map drive each other: ShowZoom moves the map to a row's level, and
 * OnViewChanged selects the row that matches the map, with the list's signals blocked so that the
 * two do not chase each other. A click on the map goes to ShowTile, which asks for the tile;
 * OnArrived then refreshes the preview. The map is given a bare pointer to the source this dialog
 * owns.
 */
#include "app/BrowseDlg.h"

#include <algorithm>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/DialogServices.h"
#include "app/MapSources.h"
#include "app/MapView.h"
#include "app/Strings.h"
#include "geo/PlanText.h"
#include "geo/TileScheme.h"
#include "output/TileStores.h"

namespace {

QString ToQt(const std::string& text) {
    return QString::fromStdString(text);
}

QPushButton* Button(const QString& text, int id, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setProperty("ctrlId", id);
    // In a QDialog a push button is auto-default unless told otherwise, and Enter could then press
    // one of these.
    button->setAutoDefault(false);
    return button;
}

// The preview's side in pixels.
constexpr int PREVIEW = 256;

}  // namespace

CBrowseDlg::CBrowseDlg(QWidget* parent, CDialogServices& services, bool toolTips)
    : CTipsDlg(parent), m_services(services) {
    EnableToolTips(toolTips);
    setWindowTitle(QStringLiteral("Tiles"));
    m_pMap = new CMapView(this);
    m_pMap->setProperty("ctrlId", 1150);
    m_pMap->setMinimumSize(480, 360);
    m_pMap->SetMissingColor(QColor(228, 228, 228));
    m_pZooms = new QListWidget(this);
    m_pZooms->setProperty("ctrlId", 1151);
    m_pTileImage = new QLabel(QStringLiteral("No tile shown"), this);
    m_pTileImage->setProperty("ctrlId", 1152);
    m_pTileImage->setFixedSize(PREVIEW, PREVIEW);
    m_pTileImage->setAlignment(Qt::AlignCenter);
    m_pTileImage->setFrameShape(QFrame::StyledPanel);
    m_pTileText = new QLabel(QStringLiteral("Click a tile on the map to see it as stored."), this);
    m_pTileText->setWordWrap(true);
    m_pTileText->setFixedWidth(PREVIEW);
    m_pRows = new QComboBox(this);
    m_pRows->setProperty("ctrlId", 1156);
    for (const TileScheme& scheme : TileSchemes()) {
        // The scheme's id is the item's data: OpenJob finds the row by it and Open reads it back,
        // so the box need not list every scheme nor keep the table's positions.
        if (scheme.m_bGrid) {
            m_pRows->addItem(QStringLiteral("Folder rows: ") + QString::fromUtf8(scheme.m_szLabel),
                             scheme.m_nId);
        }
    }
    auto* zoomsLabel = new QLabel(QStringLiteral("&Zoom levels"), this);
    zoomsLabel->setBuddy(m_pZooms);
    QPushButton* folder = Button(QStringLiteral("Open &folder..."), 1153, this);
    QPushButton* file = Button(QStringLiteral("Open f&ile..."), 1154, this);
    QPushButton* close = Button(QStringLiteral("&Close"), 1155, this);

    m_pZooms->setFixedWidth(PREVIEW);
    m_pRows->setFixedWidth(PREVIEW);
    auto* side = new QVBoxLayout;
    side->addWidget(zoomsLabel);
    side->addWidget(m_pZooms, 1);
    side->addWidget(m_pRows);
    side->addWidget(m_pTileImage);
    side->addWidget(m_pTileText);
    auto* body = new QHBoxLayout;
    body->addWidget(m_pMap, 1);
    body->addLayout(side);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(folder);
    buttons->addWidget(file);
    buttons->addStretch(1);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(body, 1);
    layout->addLayout(buttons);

    connect(folder, &QPushButton::clicked, this, &CBrowseDlg::OnOpenFolder);
    connect(file, &QPushButton::clicked, this, &CBrowseDlg::OnOpenFile);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    connect(m_pZooms, &QListWidget::currentRowChanged, this, &CBrowseDlg::ShowZoom);
    connect(m_pMap, &CMapView::TileClicked, this, &CBrowseDlg::ShowTile);
    connect(m_pMap, &CMapView::ViewChanged, this, &CBrowseDlg::OnViewChanged);
    // Another way of counting rows changes where a folder's tiles lie, so the folder is read
    // again. With nothing open yet the choice just waits for the next Open.
    connect(m_pRows, &QComboBox::currentIndexChanged, this, [this] {
        if (!m_strPlace.isEmpty() && !OutputDriverFor(m_strPlace.toStdString()).IsFile()) {
            Open(m_strPlace);
        }
    });
    FitScreen(false);
}

CBrowseDlg::~CBrowseDlg() {
    // Members are destroyed before the base class deletes the child widgets, so the map outlives
    // m_pTiles. It has to let go of the layer first, or it would keep a pointer to a deleted
    // object.
    m_pMap->SetBaseLayer(nullptr);
    m_pTiles.reset();
}

// The row scheme is set before Open, which takes it from the box. A job whose scheme is not in the
// box leaves the box as it stands.
void CBrowseDlg::OpenJob(const JobSettings& settings) {
    const int rows = m_pRows->findData(settings.Scheme);
    if (rows >= 0) {
        // Unblocked, the index change would run the box's handler and read the folder shown before
        // once more, with a message box if that failed.
        const QSignalBlocker quiet(m_pRows);
        m_pRows->setCurrentIndex(rows);
    }
    Open(QString::fromStdString(CStoreRegistry::Place(settings)), true);
}

bool CBrowseDlg::Open(const QString& place, bool quiet) {
    // Filled as a local, so that a failed read leaves m_coverage, the list and the map untouched.
    TileCoverage coverage;
    std::string error;
    const std::string path = place.toStdString();
    const std::int32_t scheme = m_pRows->currentData().toInt();
    if (!ReadCoverage(path, scheme, coverage, error)) {
        if (quiet) {
            return false;
        }
        m_services.Message(this, LoadString(IDS_APP_TITLE), ToQt(error),
                           CDialogServices::IconExclamation);
        return false;
    }
    // The assignment below destroys the old source, so the map must drop it first. The reader also
    // needs the coverage's mask, which is why the coverage is moved into m_coverage only
    // afterwards.
    m_pMap->SetBaseLayer(nullptr);
    m_pTiles = std::make_unique<CMapTiles>(PlaceTileReader(path, coverage.m_strMask, scheme));
    // The connection ends with the source it was made on, so each new source needs its own.
    connect(m_pTiles.get(), &CMapTiles::Arrived, this, &CBrowseDlg::OnArrived);
    m_pMap->SetBaseLayer(m_pTiles.get());
    m_strPlace = place;
    m_coverage = std::move(coverage);
    // Only a folder's rows can be counted either way; a file says how it counts them.
    m_pRows->setEnabled(!OutputDriverFor(path).IsFile());
    // The tile picked before belonged to the old place; without this the preview would look it up
    // in the new one.
    m_bTile = false;
    UpdateTile();
    setWindowTitle(QStringLiteral("Tiles: ") + place);
    std::vector<CMapView::TileRect> rects;
    // Clearing the list changes its current row, which would call ShowZoom while the rows are
    // being rebuilt. The block lasts to the end of the function, so the ShowZoom at the end is
    // called directly; the blocker inside OnViewChanged restores the blocked state it found.
    const QSignalBlocker listQuiet(m_pZooms);
    m_pZooms->clear();
    // One row for each zoom level, in the order of m_zooms, because ShowZoom uses the row number
    // as the index. A counted level reads like "Zoom 10: 12 tiles (x 5-8, y 3-5)"; one that was
    // not counted gives only its extent.
    for (const ZoomCoverage& zoom : m_coverage.m_zooms) {
        const MapTileRange& e = zoom.m_extent;
        const QString where =
            QStringLiteral("x %1-%2, y %3-%4").arg(e.m_nX1).arg(e.m_nX2).arg(e.m_nY1).arg(e.m_nY2);
        if (zoom.m_bCounted) {
            m_pZooms->addItem(QStringLiteral("Zoom %1: %2 tile%3 (%4)")
                                  .arg(e.m_nZoom)
                                  .arg(ToQt(FormatCount(zoom.m_nTiles)))
                                  .arg(zoom.m_nTiles == 1 ? QString() : QStringLiteral("s"))
                                  .arg(where));
        } else {
            m_pZooms->addItem(QStringLiteral("Zoom %1: %2").arg(e.m_nZoom).arg(where));
        }
    }
    // This note must stay the last row. After three zoom levels it is row 3, which ShowZoom
    // ignores because it is not below the size of m_zooms.
    if (m_coverage.m_bPartial) {
        m_pZooms->addItem(QStringLiteral("(more files than were looked at)"));
    }
    // The deepest zoom level whose stored tiles all fit in the map, so that the window opens on
    // the whole coverage; the shallowest when none fits.
    const int wide = std::max(m_pMap->width(), m_pMap->minimumWidth()) / 256;
    // Whole tiles of 256 pixels; the minimum size is the floor for a map that has not been laid
    // out yet. At 480 x 360 that is one tile each way.
    const int high = std::max(m_pMap->height(), m_pMap->minimumHeight()) / 256;
    int fits = 0;
    for (std::size_t i = 0; i < m_coverage.m_zooms.size(); ++i) {
        const MapTileRange& e = m_coverage.m_zooms[i].m_extent;
        // The extent includes both ends, so the difference is one less than the number of columns:
        // 5 to 7 is three tiles with a difference of 2, and fits when wide is 3. A later match
        // replaces an earlier one.
        if (e.m_nX2 - e.m_nX1 < wide && e.m_nY2 - e.m_nY1 < high) {
            fits = static_cast<int>(i);
        }
    }
    // With no zoom levels at all, index 0 is out of range and ShowZoom leaves the map where it is.
    ShowZoom(fits);
    return true;
}

QStringList CBrowseDlg::ZoomLines() const {
    QStringList lines;
    for (int i = 0; i < m_pZooms->count(); ++i) {
        lines << m_pZooms->item(i)->text();
    }
    return lines;
}

// Row numbers come straight from the list, so -1 (no current row) and the note after the last zoom
// level both arrive here and are ignored.
void CBrowseDlg::ShowZoom(int index) {
    if (index < 0 || index >= static_cast<int>(m_coverage.m_zooms.size())) {
        return;
    }
    const MapTileRange& e = m_coverage.m_zooms[static_cast<std::size_t>(index)].m_extent;
    // The zoom level's own tiles, over the middle of its extent.
    const LonLatBounds b = TileRangeDegrees(e);
    // A level deeper than the map can go is shown at the map's deepest zoom. The centre is in
    // degrees and so holds at either zoom.
    m_pMap->SetZoom(std::min(e.m_nZoom, MAP_MAX_ZOOM));
    m_pMap->CenterOn((b.m_dWest + b.m_dEast) / 2.0, (b.m_dSouth + b.m_dNorth) / 2.0);
    // Called directly, so that the row and the outline are right even if the map reports no
    // change.
    OnViewChanged();
}

void CBrowseDlg::OnViewChanged() {
    // The list follows the map's zoom, and that zoom's extent is outlined.
    const QSignalBlocker quiet(m_pZooms);
    // Cleared first, so that a zoom without stored tiles shows no outline. With levels 10 and 12
    // stored and the map at 11, the loop finds nothing and the list ends with no row selected.
    m_pMap->SetTileRects({});
    for (std::size_t i = 0; i < m_coverage.m_zooms.size(); ++i) {
        const MapTileRange& e = m_coverage.m_zooms[i].m_extent;
        if (e.m_nZoom == m_pMap->Zoom()) {
            m_pZooms->setCurrentRow(static_cast<int>(i));
            m_pMap->SetTileRects({{e.m_nZoom, e.m_nX1, e.m_nY1, e.m_nX2, e.m_nY2}});
            return;
        }
    }
    m_pZooms->setCurrentRow(-1);
}

void CBrowseDlg::ShowTile(const MapPlace& place) {
    // The tile is noted before it is asked for, so that OnArrived knows what to look up. The
    // UpdateTile below shows at once whatever is already known, often just that the tile is being
    // read.
    m_bTile = true;
    m_tile = place;
    if (m_pTiles != nullptr) {
        m_pTiles->Fetch(place);
    }
    UpdateTile();
}

// The slot is not told which tile came in, so it looks up the picked one again; an arrival for
// another tile just repeats the same text.
void CBrowseDlg::OnArrived() {
    if (m_bTile) {
        UpdateTile();
    }
}

void CBrowseDlg::UpdateTile() {
    // Image and label are reset before anything else, so that each early return below leaves no
    // picture of an earlier tile. Setting a text also removes the label's pixmap.
    m_tileImage = QImage();
    m_pTileImage->setText(QStringLiteral("No tile shown"));
    if (!m_bTile || m_pTiles == nullptr) {
        m_pTileText->setText(QStringLiteral("Click a tile on the map to see it as stored."));
        return;
    }
    // TMS counts rows from the south: at zoom 3, with eight rows, row 2 is TMS row 5.
    const QString where = QStringLiteral("Zoom %1, column %2, row %3 (TMS row %4)")
                              .arg(m_tile.m_nZoom)
                              .arg(m_tile.m_nColumn)
                              .arg(m_tile.m_nRow)
                              .arg(FlipRow(m_tile.m_nZoom, m_tile.m_nRow));
    QImage image;
    std::size_t bytes = 0;
    switch (m_pTiles->Peek(m_tile, &image, &bytes)) {
        case CMapTiles::State::Pending:
            m_pTileText->setText(where + QStringLiteral(": reading …"));
            return;
        case CMapTiles::State::None:
            m_pTileText->setText(where + QStringLiteral(": no tile stored"));
            return;
        case CMapTiles::State::Error:
            m_pTileText->setText(where + QStringLiteral(": ") + m_pTiles->LastError());
            return;
        case CMapTiles::State::Vector:
            m_pTileImage->setText(QStringLiteral("A vector tile:\nnot drawn"));
            m_pTileText->setText(where +
                                 QStringLiteral(": a vector tile (MVT) of %1 bytes, layers %2; "
                                                "this window does not draw vector tiles")
                                     .arg(ToQt(FormatCount(bytes)))
                                     .arg(m_pTiles->VectorLayers(m_tile)));
            return;
        // The one state that goes on to the drawing below.
        case CMapTiles::State::Image:
            break;
    }
    // Kept at full size for TileImage; only the label gets a scaled copy. The 4 pixels taken off
    // leave room for the label's frame: a 512 x 256 tile is drawn at 252 x 126.
    m_tileImage = image;
    m_pTileImage->setPixmap(QPixmap::fromImage(
        image.scaled(PREVIEW - 4, PREVIEW - 4, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    m_pTileText->setText(where + QStringLiteral(": %1 bytes, %2 x %3 pixels")
                                     .arg(ToQt(FormatCount(bytes)))
                                     .arg(image.width())
                                     .arg(image.height()));
}

QString CBrowseDlg::TileText() const {
    return m_pTileText->text();
}

// A null image unless the preview now shows a drawn tile.
QImage CBrowseDlg::TileImage() const {
    return m_tileImage;
}

void CBrowseDlg::OnOpenFolder() {
    // An empty name means that nothing was picked, and the tiles shown stay.
    const QString place = m_services.TilesName(this, true);
    if (!place.isEmpty()) {
        Open(place);
    }
}

void CBrowseDlg::OnOpenFile() {
    const QString place = m_services.TilesName(this, false);
    if (!place.isEmpty()) {
        Open(place);
    }
}
