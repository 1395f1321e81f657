#pragma once
// A slippy map on the Web Mercator grid: tiles of one or two layers at whole zoom levels, moved
// by dragging and the arrow keys, zoomed by the wheel and "+" / "-". Over the tiles it draws an
// area (the job's), rings (a shape's), rectangles of tiles (what a store covers), and, where
// picking is on, the rectangle being dragged: a left drag then picks an area, a right or
// middle drag (or a drag with Shift) moves the map.

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "app/MapTiles.h"
#include "geo/GeoArea.h"

class CMapView : public QWidget {
    Q_OBJECT
public:
    explicit CMapView(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {512, 384}; }

    // Layers are not owned; null removes one. The base is drawn whole, the overlay tinted.
    void SetBaseLayer(CMapTiles* tiles);
    void SetOverlayLayer(CMapTiles* tiles);
    // Shown in the middle of the map while the base layer has no tiles to show.
    void SetNote(const QString& note);
    const QString& Note() const { return m_strNote; }
    // The line across the top once the base layer has shown a vector tile ("" before).
    QString VectorNotice() const;

    void SetPicking(bool on) { m_bPicking = on; }
    // How a place without a tile is filled (white: the source said "no tile here").
    void SetMissingColor(const QColor& color) { m_missing = color; }
    // The area drawn (none: nothing).
    void SetArea(const std::optional<GeoArea>& area);
    // Rings in degrees (longitude, latitude), each closed or not.
    void SetRings(std::vector<std::vector<QPointF>> rings);
    const std::vector<std::vector<QPointF>>& Rings() const { return m_rings; }
    // Rectangles of tiles, drawn at any zoom: (zoom, x1, y1, x2, y2) in XYZ numbers.
    struct TileRect {
        std::int32_t m_nZoom;
        std::int64_t m_nX1, m_nY1, m_nX2, m_nY2;
    };
    void SetTileRects(std::vector<TileRect> rects);

    std::int32_t Zoom() const { return m_nZoom; }
    void SetZoom(std::int32_t zoom);
    // The map's middle in degrees.
    QPointF Center() const;
    void CenterOn(double lon, double lat);
    // The deepest zoom at which the area fits, centred on it.
    void ShowArea(const GeoArea& area);

    // Degrees at a point of the widget and back.
    QPointF LonLatAt(QPointF point) const;
    QPointF PointOf(double lon, double lat) const;
    // The tile under a point of the widget at the current zoom (false off the grid).
    bool PlaceAt(QPointF point, MapPlace& place) const;

signals:
    // A dragged rectangle, in degrees, once the button is released.
    void AreaPicked(const GeoArea& area);
    // Left click without a drag on a tile (where picking is off).
    void TileClicked(const MapPlace& place);
    // The zoom or the middle changed.
    void ViewChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // World pixels at the current zoom: 256 << zoom on each side.
    double WorldSize() const;
    QPointF WorldOf(double lon, double lat) const;
    QPointF ScreenOfWorld(QPointF world) const;
    QPointF WorldOfScreen(QPointF screen) const;
    void ZoomAt(std::int32_t zoom, QPointF screen);
    void MoveBy(QPointF screen);
    void ClampCenter();
    void Attach(CMapTiles*& slot, CMapTiles* tiles);
    void DrawLayer(QPainter& painter, CMapTiles* tiles, bool overlay);
    QRectF AreaRect(double west, double south, double east, double north) const;

    CMapTiles* m_pBase = nullptr;
    CMapTiles* m_pOverlay = nullptr;
    QString m_strNote;
    bool m_bPicking = false;
    QColor m_missing = Qt::white;
    std::optional<GeoArea> m_area;
    std::vector<std::vector<QPointF>> m_rings;
    std::vector<TileRect> m_tileRects;
    std::int32_t m_nZoom = 1;
    QPointF m_center{256, 256};  // world pixels at m_nZoom

    enum class Drag { None, Pick, Move };
    Drag m_drag = Drag::None;
    QPointF m_pressAt;
    QPointF m_lastAt;
    bool m_bMoved = false;
};
