/*
 * Draws the engine's map picture inside a raised button frame and answers tooltip requests for the
 * cell under the mouse. SetPicture copies the pixels into m_image and asks for a repaint;
 * paintEvent later draws that image, unscaled, from the frame's inner corner. A tip request runs
 * through CellTipAt, which takes the frame off the point, so that the m_cellTip callback works in
 * picture pixels.
 */
#include "app/TileMapWidget.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QToolTip>
#include <algorithm>
#include <cstring>

#include "engine/ProgressDisplay.h"

CTileMapWidget::CTileMapWidget(QWidget* parent) : QWidget(parent) {
    // This promises Qt that paintEvent covers the whole widget, so its first fill must keep
    // reaching every pixel.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The dialog's tips by control number leave this control to its own.
    setProperty("ownToolTip", true);
}

QString CTileMapWidget::CellTipAt(QPoint point) const {
    if (!m_bCellTips || !m_cellTip) {
        return {};
    }
    return m_cellTip(point - QPoint(BORDER, BORDER));
}

bool CTileMapWidget::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString text = CellTipAt(help->pos());
        if (text.isEmpty()) {
            QToolTip::hideText();
        } else {
            QToolTip::showText(help->globalPos(), text, this);
        }
        // Handled even without a text, so that the request does not climb to the parent dialog.
        return true;
    }
    return QWidget::event(event);
}

QSize CTileMapWidget::PictureSize() const {
    return QSize(std::max(0, width() - 2 * BORDER), std::max(0, height() - 2 * BORDER));
}

void CTileMapWidget::SetPicture(const MapPicture& picture) {
    // A picture without area, or with fewer pixels than its size claims, is dropped and the old
    // one stays; the row copies below would otherwise read past its end.
    if (picture.m_nWidth <= 0 || picture.m_nHeight <= 0 ||
        picture.m_pixels.size() < static_cast<std::size_t>(picture.m_nWidth) *
                                      static_cast<std::size_t>(picture.m_nHeight)) {
        return;
    }
    if (m_image.width() != picture.m_nWidth || m_image.height() != picture.m_nHeight) {
        m_image = QImage(picture.m_nWidth, picture.m_nHeight, QImage::Format_RGB32);
    }
    // 0xFFRRGGBB words are exactly Format_RGB32's pixels.
    for (int y = 0; y < picture.m_nHeight; ++y) {
        std::memcpy(m_image.scanLine(y),
                    picture.m_pixels.data() + static_cast<std::size_t>(y) * picture.m_nWidth,
                    static_cast<std::size_t>(picture.m_nWidth) * sizeof(std::uint32_t));
    }
    update();
}

void CTileMapWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionButton option;
    option.initFrom(this);
    option.state |= QStyle::State_Raised;
    painter.fillRect(rect(), palette().button());
    style()->drawPrimitive(QStyle::PE_PanelButtonBevel, &option, &painter, this);
    const QRect inner = rect().adjusted(BORDER, BORDER, -BORDER, -BORDER);
    if (m_image.isNull()) {
        painter.fillRect(inner, QColor(192, 192, 192));
    } else {
        painter.drawImage(inner.topLeft(), m_image);
    }
}
