/*
 * Draws tile layers with areas, rings and tile boxes over them, and turns mouse and keys into
 * moves, zooms, clicks and picked rectangles. Positions pass through three systems: longitude and
 * latitude, world pixels of the Web Mercator square at the current zoom, and widget pixels. The
 * view's state is the zoom and m_center, the world pixel in the middle of the widget, so both must
 * change together. Painting asks the layers for the visible tiles, which queues the unknown ones,
 * and a layer's Arrived signal brings the next repaint.
 */
#include "app/MapView.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// The side of a tile on the screen; an image of another size is scaled into its cell.
constexpr double TILE = 256.0;
// A press that moves less than this is a click.
constexpr double CLICK_SLACK = 4.0;
constexpr double KEY_STEP = 64.0;

// The projection runs to infinity at the poles, so latitudes are held to the limit at which the
// world is a square.
double ClampLatitude(double lat) {
    return std::clamp(lat, -MERCATOR_MAX_LATITUDE, MERCATOR_MAX_LATITUDE);
}

}  // namespace

CMapView::CMapView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, move events arrive only while a button is held, which is all that dragging
    // needs.
    setMouseTracking(false);
    setMinimumSize(256, 256);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void CMapView::SetBaseLayer(CMapTiles* tiles) {
    Attach(m_pBase, tiles);
}

void CMapView::SetOverlayLayer(CMapTiles* tiles) {
    Attach(m_pOverlay, tiles);
}

// Takes the slot by reference so that both layers share the code. The old layer is disconnected
// but not deleted, and a layer must be taken out of its slot before it is destroyed, because
// painting uses the bare pointer.
void CMapView::Attach(CMapTiles*& slot, CMapTiles* tiles) {
    if (slot != nullptr) {
        disconnect(slot, nullptr, this, nullptr);
    }
    slot = tiles;
    if (tiles != nullptr) {
        // update() only schedules a repaint, so many tiles arriving together cost one.
        connect(tiles, &CMapTiles::Arrived, this, qOverload<>(&QWidget::update));
    }
    update();
}

QString CMapView::VectorNotice() const {
    if (m_pBase == nullptr || !m_pBase->SawVectorTiles()) {
        return {};
    }
    return QStringLiteral(
        "Vector tiles (MVT): the map does not draw them, it shows only where they are");
}

void CMapView::SetNote(const QString& note) {
    m_strNote = note;
    update();
}

void CMapView::SetArea(const std::optional<GeoArea>& area) {
    m_area = area;
    update();
}

void CMapView::SetRings(std::vector<std::vector<QPointF>> rings) {
    m_rings = std::move(rings);
    update();
}

void CMapView::SetTileRects(std::vector<TileRect> rects) {
    m_tileRects = std::move(rects);
    update();
}

// The world's side doubles with each zoom: 256 pixels at zoom 0, 2048 at zoom 3.
double CMapView::WorldSize() const {
    return TILE * std::ldexp(1.0, m_nZoom);
}

// The origin is the north-west corner and y grows southwards. At zoom 1 the world is 512 pixels
// wide, and longitude 0, latitude 0 falls on (256, 256). A longitude above 180 is allowed and
// lands east of the square, which ShowArea relies on.
QPointF CMapView::WorldOf(double lon, double lat) const {
    const double size = WorldSize();
    const double phi = ClampLatitude(lat) * std::numbers::pi / 180.0;
    const double y = (1.0 - std::asinh(std::tan(phi)) / std::numbers::pi) / 2.0;
    return {(lon + 180.0) / 360.0 * size, y * size};
}

// With a widget of 800 x 600 and m_center at (256, 256), the world point (256, 256) appears at
// (400, 300).
QPointF CMapView::ScreenOfWorld(QPointF world) const {
    return world - m_center + QPointF(width() / 2.0, height() / 2.0);
}

QPointF CMapView::WorldOfScreen(QPointF screen) const {
    return screen - QPointF(width() / 2.0, height() / 2.0) + m_center;
}

// The reverse of WorldOf. A point outside the world is pulled to its edge, so the caller gets
// valid degrees for any point of the widget.
QPointF CMapView::LonLatAt(QPointF point) const {
    const QPointF world = WorldOfScreen(point);
    const double size = WorldSize();
    const double lon = std::clamp(world.x() / size * 360.0 - 180.0, -180.0, 180.0);
    // y = 0 gives n = pi, the northern limit of about 85.05 degrees; half the world's height gives
    // 0, the equator.
    const double n = std::numbers::pi * (1.0 - 2.0 * world.y() / size);
    const double lat = ClampLatitude(std::atan(std::sinh(n)) * 180.0 / std::numbers::pi);
    return {lon, lat};
}

QPointF CMapView::PointOf(double lon, double lat) const {
    return ScreenOfWorld(WorldOf(lon, lat));
}

bool CMapView::PlaceAt(QPointF point, MapPlace& place) const {
    const QPointF world = WorldOfScreen(point);
    const std::int64_t tiles = std::int64_t{1} << m_nZoom;
    // floor and not a plain cast: at x = -10 a cast would give column 0, and a point left of the
    // world would pass for a tile.
    const auto column = static_cast<std::int64_t>(std::floor(world.x() / TILE));
    const auto row = static_cast<std::int64_t>(std::floor(world.y() / TILE));
    // Zoom 3 has 8 columns and 8 rows, numbered 0 to 7.
    if (column < 0 || row < 0 || column >= tiles || row >= tiles) {
        return false;
    }
    place = {m_nZoom, column, row};
    return true;
}

QPointF CMapView::Center() const {
    return LonLatAt(QPointF(width() / 2.0, height() / 2.0));
}

void CMapView::CenterOn(double lon, double lat) {
    m_center = WorldOf(lon, lat);
    ClampCenter();
    update();
    emit ViewChanged();
}

void CMapView::SetZoom(std::int32_t zoom) {
    ZoomAt(zoom, QPointF(width() / 2.0, height() / 2.0));
}

void CMapView::ShowArea(const GeoArea& area) {
    // An area from 170 to -170 is treated as 170 to 190, so that its width comes out as 20 degrees
    // and not as -340.
    const double east = area.CrossesAntimeridian() ? area.m_dEast + 360.0 : area.m_dEast;
    std::int32_t zoom = MAP_MAX_ZOOM;
    // Tries the deepest zoom first and stops at the first that fits. The member itself is set in
    // the loop because WorldOf measures at m_nZoom. If nothing fits, the loop ends at zoom 0,
    // which is then used.
    for (; zoom > 0; --zoom) {
        m_nZoom = zoom;
        const QPointF a = WorldOf(area.m_dWest, area.m_dNorth);
        const QPointF b = WorldOf(east, area.m_dSouth);
        // Leaves at least 16 pixels free on each side once the area is centred.
        if (b.x() - a.x() <= width() - 32 && b.y() - a.y() <= height() - 32) {
            break;
        }
    }
    m_nZoom = zoom;
    // From 175 to -165 the middle is (175 + 195) / 2 = 185, which is brought back to -175.
    double lon = (area.m_dWest + east) / 2.0;
    if (lon > 180.0) {
        lon -= 360.0;
    }
    // The middle is taken between the projected edges, since Mercator stretches towards the poles
    // and the mean latitude would not lie halfway on the screen.
    const QPointF top = WorldOf(lon, area.m_dNorth);
    const QPointF bottom = WorldOf(lon, area.m_dSouth);
    m_center = (top + bottom) / 2.0;
    ClampCenter();
    update();
    emit ViewChanged();
}

void CMapView::ZoomAt(std::int32_t zoom, QPointF screen) {
    zoom = std::clamp(zoom, 0, MAP_MAX_ZOOM);
    // At either end of the range a further step stops here, without a repaint or a signal.
    if (zoom == m_nZoom) {
        return;
    }
    // The point under the mouse stays where it is.
    const QPointF world = WorldOfScreen(screen);
    // From zoom 3 to 5 the scale is 4, from 5 to 4 it is 0.5.
    const double scale = std::ldexp(1.0, zoom - m_nZoom);
    m_nZoom = zoom;
    // The point's world position grows by the scale while its distance from the widget's middle
    // stays the same; subtracting that distance gives the new centre. Near the world's edge the
    // clamp below may still shift it.
    m_center = world * scale - (screen - QPointF(width() / 2.0, height() / 2.0));
    ClampCenter();
    update();
    emit ViewChanged();
}

void CMapView::MoveBy(QPointF screen) {
    // The map follows the hand, so the centre goes the other way: dragging 10 pixels to the right
    // moves it 10 world pixels west.
    m_center -= screen;
    ClampCenter();
    update();
    emit ViewChanged();
}

// Keeps the middle of the widget on the world, so the map cannot be lost from view. Code that
// changes m_center or m_nZoom calls this before it repaints.
void CMapView::ClampCenter() {
    const double size = WorldSize();
    m_center.setX(std::clamp(m_center.x(), 0.0, size));
    m_center.setY(std::clamp(m_center.y(), 0.0, size));
}

void CMapView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    ClampCenter();
}

QRectF CMapView::AreaRect(double west, double south, double east, double north) const {
    return QRectF(PointOf(west, north), PointOf(east, south)).normalized();
}

// Paints the tiles of one layer that touch the widget. The base layer shows images or a colour for
// the state; the overlay only tints the places where a tile exists.
void CMapView::DrawLayer(QPainter& painter, CMapTiles* tiles, bool overlay) {
    const std::int64_t count = std::int64_t{1} << m_nZoom;
    const QPointF topLeft = WorldOfScreen(QPointF(0, 0));
    const QPointF bottomRight = WorldOfScreen(QPointF(width(), height()));
    const std::int64_t x1 = std::max<std::int64_t>(0, static_cast<std::int64_t>(topLeft.x() / TILE));
    const std::int64_t y1 = std::max<std::int64_t>(0, static_cast<std::int64_t>(topLeft.y() / TILE));
    // The last column is count - 1, so a view wider than the world asks for no tile beyond it.
    const std::int64_t x2 =
        std::min<std::int64_t>(count - 1, static_cast<std::int64_t>(bottomRight.x() / TILE));
    const std::int64_t y2 =
        std::min<std::int64_t>(count - 1, static_cast<std::int64_t>(bottomRight.y() / TILE));
    // Old requests leave the queue before new ones enter, so tiles scrolled out of view do not
    // hold up those asked for below.
    tiles->KeepOnly(m_nZoom, x1, y1, x2, y2);
    // The middle first: the queue is newest first, so the middle is asked for last.
    for (std::int64_t y = y1; y <= y2; ++y) {
        for (std::int64_t x = x1; x <= x2; ++x) {
            const QRectF cell(ScreenOfWorld(QPointF(x * TILE, y * TILE)), QSizeF(TILE, TILE));
            QImage image;
            // Get does more than look: an unknown tile is queued here, and its arrival causes
            // another paint.
            const CMapTiles::State state = tiles->Get({m_nZoom, x, y}, image);
            if (overlay) {
                if (state == CMapTiles::State::Image || state == CMapTiles::State::Vector) {
                    painter.fillRect(cell, QColor(0, 170, 0, 80));
                    painter.setPen(QColor(0, 120, 0, 160));
                    // Half a pixel inwards keeps the outline inside its own cell, so neighbours do
                    // not paint over each other's borders.
                    painter.drawRect(cell.adjusted(0.5, 0.5, -0.5, -0.5));
                }
                continue;
            }
            switch (state) {
            case CMapTiles::State::Image:
                painter.drawImage(cell, image);
                break;
            case CMapTiles::State::None:
                painter.fillRect(cell, m_missing);
                break;
            case CMapTiles::State::Error:
                painter.fillRect(cell, QColor(236, 220, 220));
                break;
            case CMapTiles::State::Pending:
                painter.fillRect(cell, QColor(218, 218, 218));
                break;
            case CMapTiles::State::Vector:
                // Where a vector tile is, not what it holds.
                painter.fillRect(cell, QColor(214, 226, 240));
                painter.setPen(QColor(120, 140, 170));
                painter.drawRect(cell.adjusted(0.5, 0.5, -0.5, -0.5));
                painter.drawText(cell, Qt::AlignCenter, QStringLiteral("MVT"));
                break;
            }
        }
    }
}

void CMapView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(200, 200, 200));
    // The square of the whole world, lighter than the surroundings, shows where the map ends.
    const QRectF world(ScreenOfWorld(QPointF(0, 0)), QSizeF(WorldSize(), WorldSize()));
    painter.fillRect(world, QColor(228, 228, 228));
    if (m_pBase != nullptr) {
        DrawLayer(painter, m_pBase, false);
    }
    if (m_pOverlay != nullptr) {
        DrawLayer(painter, m_pOverlay, true);
    }
    painter.setRenderHint(QPainter::Antialiasing);
    for (const TileRect& r : m_tileRects) {
        // The side in pixels of one of the box's tiles at the zoom on view: a tile of zoom 5 seen
        // at zoom 3 is 256 / 4 = 64 pixels wide.
        const double scale = TILE * std::ldexp(1.0, m_nZoom - r.m_nZoom);
        // The last column and row belong to the box, hence the + 1 for its far corner: columns 2
        // to 3 at 64 pixels span 128 to 256.
        const QRectF box(ScreenOfWorld(QPointF(r.m_nX1 * scale, r.m_nY1 * scale)),
                         ScreenOfWorld(QPointF((r.m_nX2 + 1) * scale, (r.m_nY2 + 1) * scale)));
        painter.setPen(QPen(QColor(200, 90, 0), 2));
        painter.setBrush(QColor(255, 140, 0, 40));
        painter.drawRect(box);
    }
    if (m_area) {
        painter.setPen(QPen(QColor(0, 70, 200), 2));
        painter.setBrush(QColor(0, 90, 255, 50));
        const GeoArea& a = *m_area;
        // An area across the 180th meridian is drawn as two boxes, one at each edge of the map,
        // because the world is shown only once.
        if (a.CrossesAntimeridian()) {
            painter.drawRect(AreaRect(a.m_dWest, a.m_dSouth, 180.0, a.m_dNorth));
            painter.drawRect(AreaRect(-180.0, a.m_dSouth, a.m_dEast, a.m_dNorth));
        } else {
            painter.drawRect(AreaRect(a.m_dWest, a.m_dSouth, a.m_dEast, a.m_dNorth));
        }
    }
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(150, 0, 150), 2));
    for (const auto& ring : m_rings) {
        QPolygonF line;
        for (const QPointF& p : ring) {
            line << PointOf(p.x(), p.y());
        }
        // A polyline does not close itself; a ring appears closed when its last point repeats the
        // first.
        painter.drawPolyline(line);
    }
    // Shown only once the press has become a drag, so that a plain click does not flash a box.
    if (m_drag == Drag::Pick && m_bMoved) {
        painter.setPen(QPen(QColor(220, 0, 0), 2, Qt::DashLine));
        painter.setBrush(QColor(255, 0, 0, 40));
        painter.drawRect(QRectF(m_pressAt, m_lastAt).normalized());
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The zoom in the corner; the note in the middle.
    const QString zoom = QStringLiteral("Zoom %1").arg(m_nZoom);
    const QRect corner = fontMetrics().boundingRect(zoom).adjusted(-4, -2, 4, 2);
    // Text bounds start at the baseline, not at 0, so left and bottom are subtracted to put the
    // box 6 pixels from the corner.
    const QRect zoomBox = corner.translated(6 - corner.left(), height() - 6 - corner.bottom());
    painter.fillRect(zoomBox, QColor(255, 255, 255, 200));
    painter.setPen(Qt::black);
    painter.drawText(zoomBox, Qt::AlignCenter, zoom);
    if (const QString notice = VectorNotice(); !notice.isEmpty()) {
        const QRect box = rect().adjusted(8, 6, -8, 0);
        const QRect text =
            fontMetrics().boundingRect(box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                                       notice);
        painter.fillRect(text.adjusted(-6, -4, 6, 4), QColor(255, 255, 224, 230));
        painter.setPen(Qt::black);
        painter.drawText(text, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, notice);
    }
    if (!m_strNote.isEmpty()) {
        const QRect box = rect().adjusted(20, 0, -20, 0);
        const QRect text = fontMetrics().boundingRect(box, Qt::AlignCenter | Qt::TextWordWrap,
                                                      m_strNote);
        // The text below is drawn with the black pen set for the zoom label.
        painter.fillRect(text.adjusted(-6, -4, 6, 4), QColor(255, 255, 224, 230));
        painter.drawText(text, Qt::AlignCenter | Qt::TextWordWrap, m_strNote);
    }
    if (hasFocus()) {
        painter.setPen(QPen(palette().highlight().color(), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(rect().adjusted(1, 1, -1, -1));
    }
}

void CMapView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    m_pressAt = m_lastAt = event->position();
    m_bMoved = false;
    const bool left = event->button() == Qt::LeftButton;
    // While picking, Shift with the left button still drags the map, as do the right and middle
    // buttons.
    if (left && m_bPicking && !(event->modifiers() & Qt::ShiftModifier)) {
        m_drag = Drag::Pick;
    } else if (left || event->button() == Qt::RightButton ||
               event->button() == Qt::MiddleButton) {
        m_drag = Drag::Move;
    }
}

void CMapView::mouseMoveEvent(QMouseEvent* event) {
    if (m_drag == Drag::None) {
        return;
    }
    const QPointF at = event->position();
    // The slack counts only until it is first exceeded: 2 right and 1 down is 3 and still a click,
    // but a drag that returns to its start stays a drag.
    if (!m_bMoved && (at - m_pressAt).manhattanLength() < CLICK_SLACK) {
        return;
    }
    m_bMoved = true;
    if (m_drag == Drag::Move) {
        // m_lastAt is still the press point at the first step, so the slack is made up for and the
        // map does not lag behind the mouse.
        MoveBy(at - m_lastAt);
    } else {
        update();
    }
    m_lastAt = at;
}

void CMapView::mouseReleaseEvent(QMouseEvent* event) {
    const Drag drag = m_drag;
    // Cleared before anything else, so the repaint after a pick no longer draws the dashed box.
    m_drag = Drag::None;
    if (drag == Drag::None) {
        return;
    }
    const QPointF at = event->position();
    if (drag == Drag::Pick && m_bMoved) {
        const QPointF a = LonLatAt(m_pressAt);
        const QPointF b = LonLatAt(at);
        // The corners are sorted, so the drag may run in any direction. West is always the smaller
        // longitude, so a picked area never crosses the 180th meridian.
        GeoArea area;
        area.m_dWest = std::min(a.x(), b.x());
        area.m_dEast = std::max(a.x(), b.x());
        area.m_dSouth = std::min(a.y(), b.y());
        area.m_dNorth = std::max(a.y(), b.y());
        update();
        emit AreaPicked(area);
        return;
    }
    MapPlace place;
    // A click counts in picking mode too, but only with the left button and on a tile of the
    // world.
    if (!m_bMoved && event->button() == Qt::LeftButton && PlaceAt(at, place)) {
        emit TileClicked(place);
    }
}

void CMapView::wheelEvent(QWheelEvent* event) {
    // One notch of a usual wheel is 120 units, so -240 zooms out by two levels; ZoomAt keeps the
    // result in range.
    const int steps = event->angleDelta().y() / 120;
    if (steps != 0) {
        ZoomAt(m_nZoom + steps, event->position());
    }
    event->accept();
}

void CMapView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Left:
        // The keys move the view, not the map: Left shifts the picture to the right so that more
        // of the west comes into sight.
        MoveBy(QPointF(KEY_STEP, 0));
        break;
    case Qt::Key_Right:
        MoveBy(QPointF(-KEY_STEP, 0));
        break;
    case Qt::Key_Up:
        MoveBy(QPointF(0, KEY_STEP));
        break;
    case Qt::Key_Down:
        MoveBy(QPointF(0, -KEY_STEP));
        break;
    case Qt::Key_Plus:
    // On many keyboards "=" is the plus key without Shift.
    case Qt::Key_Equal:
    case Qt::Key_PageUp:
        SetZoom(m_nZoom + 1);
        break;
    case Qt::Key_Minus:
    case Qt::Key_PageDown:
        SetZoom(m_nZoom - 1);
        break;
    case Qt::Key_Home:
        if (m_area) {
            ShowArea(*m_area);
        }
        break;
    default:
        // Other keys go to the base class, which leaves them to the parent widget, so the dialog's
        // own keys keep working.
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}
