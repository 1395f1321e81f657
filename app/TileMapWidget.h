#pragma once
// The tile map: a button-like frame whose inner area shows the engine's map picture.

#include <QImage>
#include <QWidget>
#include <functional>

struct MapPicture;

class CTileMapWidget : public QWidget {
    Q_OBJECT
public:
    // The frame around the picture, in pixels on every side.
    static constexpr int BORDER = 2;

    explicit CTileMapWidget(QWidget* parent = nullptr);

    // Takes a copy of the picture and repaints.
    void SetPicture(const MapPicture& picture);
    const QImage& Picture() const { return m_image; }

    // The picture's size for a widget of this size.
    QSize PictureSize() const;

    // Resting the mouse on the map asks this for the text of the cell under a picture pixel
    // (empty: no tip); null, or with tips off, nothing is shown. It replaces the tip that the
    // map would otherwise take from the string table.
    std::function<QString(QPoint)> m_cellTip;
    void EnableCellTips(bool on) { m_bCellTips = on; }
    // The tip for a point in the widget's coordinates.
    QString CellTipAt(QPoint point) const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_image;
    bool m_bCellTips = true;
};
