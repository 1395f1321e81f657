/*
 * Shows a job's tile grid as one picture that can be zoomed and dragged while tiles are still
 * arriving. A timer on the UI thread calls Refresh, which pulls the cell states from the display
 * model, takes the images queued by the decoder and replaces the pixmap only if something changed.
 * The decoder's thread enters through CellSize and TileImage, which touch just the job number, the
 * cell size and the pending list, all under m_lock. The dialog is the decoder's sink only while it
 * is shown. m_bFitted decides whether a new size refits the picture or leaves the user's zoom
 * alone.
 */
#include "app/PreviewDlg.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QKeySequence>
#include <QPixmap>
#include <QShortcut>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "engine/ProgressDisplay.h"
#include "ui_PreviewDlg.h"

namespace {

// A few times a second is live enough for a picture of thousands of tiles.
constexpr int REFRESH_MS = 200;
constexpr double ZOOM_STEP = 1.25;
constexpr double ZOOM_MIN = 1.0 / 16;
constexpr double ZOOM_MAX = 32.0;

}  // namespace

CPreviewDlg::CPreviewDlg(QWidget* parent, CProgressDisplay& display, CTileDecoder& decoder)
    : CTipsDlg(parent),
      m_pUi(std::make_unique<Ui::PreviewDlg>()),
      m_display(display),
      m_decoder(decoder) {
    m_pUi->setupUi(this);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    m_pScene = new QGraphicsScene(this);
    m_pItem = m_pScene->addPixmap(QPixmap());
    // Tiles stay crisp when zoomed in.
    m_pItem->setTransformationMode(Qt::FastTransformation);
    QGraphicsView* view = m_pUi->view;
    view->setScene(m_pScene);
    view->setDragMode(QGraphicsView::ScrollHandDrag);
    view->setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    view->setBackgroundBrush(QColor(0xC0, 0xC0, 0xC0));
    // Wheel and resize events of the view arrive at its viewport, so the filter has to sit there.
    view->viewport()->installEventFilter(this);

    connect(m_pUi->zoomInButton, &QPushButton::clicked, this, &CPreviewDlg::ZoomIn);
    connect(m_pUi->zoomOutButton, &QPushButton::clicked, this, &CPreviewDlg::ZoomOut);
    connect(m_pUi->fitButton, &QPushButton::clicked, this, &CPreviewDlg::FitToWindow);
    connect(m_pUi->closeButton, &QPushButton::clicked, this, &QDialog::close);
    // On many layouts "=" is the plus key without Shift, so both are bound.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Plus), QKeySequence(Qt::Key_Equal),
                                    QKeySequence(QKeySequence::ZoomIn)}) {
        connect(new QShortcut(key, this), &QShortcut::activated, this, &CPreviewDlg::ZoomIn);
    }
    for (const QKeySequence& key :
         {QKeySequence(Qt::Key_Minus), QKeySequence(QKeySequence::ZoomOut)}) {
        connect(new QShortcut(key, this), &QShortcut::activated, this, &CPreviewDlg::ZoomOut);
    }
    connect(new QShortcut(QKeySequence(Qt::Key_0), this), &QShortcut::activated, this,
            &CPreviewDlg::FitToWindow);

    m_timer.setInterval(REFRESH_MS);
    connect(&m_timer, &QTimer::timeout, this, &CPreviewDlg::Refresh);
    m_picture.Setup(0, 0);
}

CPreviewDlg::~CPreviewDlg() {
    // The decoder holds a pointer to this dialog, which has to be withdrawn while m_lock and
    // m_pending still exist.
    m_decoder.SetSink(nullptr);
}

void CPreviewDlg::showEvent(QShowEvent* event) {
    CTipsDlg::showEvent(event);
    // Set before Refresh, which attaches the sink itself when it starts a new job; its true result
    // then saves a second request here.
    m_bAttached = true;
    if (!Refresh()) {
        // The decoder hands over every finished tile of the job again, for this size.
        m_decoder.SetSink(this);
    }
    FitToWindow();
    m_timer.start();
}

void CPreviewDlg::hideEvent(QHideEvent* event) {
    // Hidden, it needs no images; shown again, it asks for all of them.
    m_timer.stop();
    // A Refresh called while hidden still updates the picture but, with this off, does not attach
    // the sink again.
    m_bAttached = false;
    m_decoder.SetSink(nullptr);
    CTipsDlg::hideEvent(event);
}

void CPreviewDlg::StartJob(std::uint64_t job, int tilesX, int tilesY) {
    // Square cells as large as the side allows, at least two pixels.
    const int longest = std::max({tilesX, tilesY, 1});
    // 100 tiles on the longer side give 2048 / 100 = 20 pixels a cell; 10 tiles give 204, cut to
    // 64. Above 1024 tiles the lower bound of 2 wins and the picture grows past MAX_SIDE.
    const int cell = std::clamp(MAX_SIDE / longest, 2, MAX_CELL);
    m_picture.Setup(tilesX * cell, tilesY * cell);
    m_picture.Reset(tilesX, tilesY);
    // Refresh compares with this copy, so after a reset every nonzero cell is drawn again.
    m_cells.assign(static_cast<std::size_t>(tilesX) * static_cast<std::size_t>(tilesY), 0);
    m_nShownJob = job;
    m_bHasJob = true;
    {
        // These three change under one lock, so the decoder's thread cannot pair the new job with
        // the old cell size, and images queued for the old grid are dropped.
        std::lock_guard<std::mutex> lock(m_lock);
        m_nJob = job;
        m_nCell = cell;
        m_pending.clear();
    }
    m_bFitted = true;
}

bool CPreviewDlg::Refresh() {
    int tilesX = 0;
    int tilesY = 0;
    const std::uint64_t job = m_display.CopyCells(m_newCells, tilesX, tilesY);
    bool changed = false;
    bool attached = false;
    // The first pass starts a job even if its number is 0. The same job with another grid also
    // starts over, because the cell size depends on the grid.
    if (!m_bHasJob || job != m_nShownJob || tilesX != m_picture.TilesX() ||
        tilesY != m_picture.TilesY()) {
        StartJob(job, tilesX, tilesY);
        if (m_bAttached) {
            // Images decoded before the new cell size was known were turned away: the decoder
            // hands over the job's finished tiles again.
            m_decoder.SetSink(nullptr);
            m_decoder.SetSink(this);
            attached = true;
        }
        changed = true;
    }
    std::size_t i = 0;
    for (int y = 0; y < tilesY; ++y) {
        for (int x = 0; x < tilesX; ++x, ++i) {
            if (m_newCells[i] != m_cells[i]) {
                m_cells[i] = m_newCells[i];
                // The low and the high four bits are separate values: 0x35 is passed on as 5 and
                // 3.
                m_picture.SetCell(x, y, m_cells[i] & 0x0F,
                                  static_cast<std::uint8_t>(m_cells[i] >> 4));
                changed = true;
            }
        }
    }
    std::vector<Pending> pending;
    {
        // Swapping keeps the lock short, so the decoder's thread need not wait while the images
        // are drawn.
        std::lock_guard<std::mutex> lock(m_lock);
        pending.swap(m_pending);
    }
    for (const Pending& p : pending) {
        // The pixels are read as 32-bit words and no row stride is passed, so the image has to be
        // in a 32-bit format with packed rows.
        m_picture.SetImage(p.m_nX, p.m_nY,
                           reinterpret_cast<const std::uint32_t*>(p.m_image.constBits()),
                           p.m_image.width(), p.m_image.height());
        changed = true;
    }
    if (changed) {
        m_pItem->setPixmap(QPixmap::fromImage(Picture()));
        m_pScene->setSceneRect(m_pItem->boundingRect());
        if (m_bFitted) {
            FitToWindow();
        }
    }
    return attached;
}

QImage CPreviewDlg::Picture() const {
    const MapPicture& map = m_picture.Picture();
    // With no grid the null image becomes an empty pixmap, which FitToWindow shows at zoom 1.
    if (map.m_nWidth <= 0 || map.m_nHeight <= 0) {
        return {};
    }
    // 0xFFRRGGBB words are Format_RGB32's pixels; the copy owns its data.
    return QImage(reinterpret_cast<const uchar*>(map.m_pixels.data()), map.m_nWidth, map.m_nHeight,
                  map.m_nWidth * 4, QImage::Format_RGB32)
        .copy();
}

bool CPreviewDlg::CellSize(std::uint64_t job, int, int, QSize& size) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A job that StartJob has not recorded yet is refused, since its cell size is unknown. The
    // tile's place does not matter, as all cells are the same size.
    if (job != m_nJob || m_nCell <= 0) {
        return false;
    }
    size = QSize(m_nCell, m_nCell);
    return true;
}

void CPreviewDlg::TileImage(std::uint64_t job, int x, int y, const QImage& image) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A late image of an earlier job is dropped: its x and y belong to another grid.
    if (job == m_nJob) {
        m_pending.push_back({x, y, image});
    }
}

void CPreviewDlg::SetZoom(double zoom) {
    // m_bFitted is left alone here; callers set it first, so fitting and zooming by hand can share
    // this method.
    m_dZoom = std::clamp(zoom, ZOOM_MIN, ZOOM_MAX);
    m_pUi->view->setTransform(QTransform::fromScale(m_dZoom, m_dZoom));
    m_pUi->zoomLabel->setText(QStringLiteral("%1 %").arg(std::lround(m_dZoom * 100)));
}

void CPreviewDlg::ZoomIn() {
    m_bFitted = false;
    SetZoom(m_dZoom * ZOOM_STEP);
}

void CPreviewDlg::ZoomOut() {
    m_bFitted = false;
    SetZoom(m_dZoom / ZOOM_STEP);
}

void CPreviewDlg::FitToWindow() {
    m_bFitted = true;
    const QRectF picture = m_pItem->boundingRect();
    const QSize room = m_pUi->view->viewport()->size();
    if (picture.isEmpty() || room.isEmpty()) {
        SetZoom(1.0);
        return;
    }
    // The tighter side decides: a 2048 x 1024 picture in a 1024 x 768 viewport gets min(0.5, 0.75)
    // = 0.5.
    SetZoom(std::min(room.width() / picture.width(), room.height() / picture.height()));
    m_pUi->view->centerOn(m_pItem);
}

bool CPreviewDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_pUi->view->viewport()) {
        if (event->type() == QEvent::Wheel) {
            const auto* wheel = static_cast<QWheelEvent*>(event);
            const int delta = wheel->angleDelta().y();
            if (delta != 0) {
                m_bFitted = false;
                // A usual wheel notch is 120, one full step; 60 zooms by about 1.12 and -120 by
                // 0.8.
                SetZoom(m_dZoom * std::pow(ZOOM_STEP, delta / 120.0));
            }
            // Swallowed even when delta is 0, so the view does not scroll as well.
            return true;
        }
        // Not swallowed: the view still has to handle its own resize.
        if (event->type() == QEvent::Resize && m_bFitted) {
            FitToWindow();
        }
    }
    return CTipsDlg::eventFilter(watched, event);
}
