#pragma once
// The tile map: a button-like frame whose inner area shows the engine's map picture.

#include <QImage>
#include <QWidget>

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

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_image;
};
