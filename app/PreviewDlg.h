#pragma once
// The "Preview" window: the tile map's picture drawn large, with zoom and pan. It follows
// the job while it runs (the cells' states from the display model, the tiles' images from
// the decoder at its own cell size) and keeps the last picture after the job.

#include <QImage>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "app/TileDecoder.h"
#include "app/TipsDlg.h"
#include "engine/TilePicture.h"

namespace Ui {
class PreviewDlg;
}
class QGraphicsPixmapItem;
class QGraphicsScene;
class CProgressDisplay;

class CPreviewDlg : public CTipsDlg, public CTileImageSink {
    Q_OBJECT
public:
    // The longest side of the picture, and the largest cell, in pixels.
    static constexpr int MAX_SIDE = 2048;
    static constexpr int MAX_CELL = 64;

    CPreviewDlg(QWidget* parent, CProgressDisplay& display, CTileDecoder& decoder);
    ~CPreviewDlg() override;

    // Brings the picture up to date now (the window's timer does it a few times a second);
    // true when it asked the decoder for the job's images anew.
    bool Refresh();
    // The picture as the window shows it (before zoom).
    QImage Picture() const;
    void ZoomIn();
    void ZoomOut();
    // The whole picture in the window.
    void FitToWindow();
    double Zoom() const { return m_dZoom; }
    // Its tips follow the main dialog's switch.
    void ApplyToolTipsFrom(bool on) { EnableToolTips(on); }

    // CTileImageSink, on the decoder's thread.
    bool CellSize(std::uint64_t job, int x, int y, QSize& size) override;
    void TileImage(std::uint64_t job, int x, int y, const QImage& image) override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SetZoom(double zoom);
    void StartJob(std::uint64_t job, int tilesX, int tilesY);

    std::unique_ptr<Ui::PreviewDlg> m_pUi;
    CProgressDisplay& m_display;
    CTileDecoder& m_decoder;
    QGraphicsScene* m_pScene = nullptr;
    QGraphicsPixmapItem* m_pItem = nullptr;
    QTimer m_timer;
    double m_dZoom = 1.0;
    bool m_bFitted = false;  // until the user zooms, the picture follows the window's size

    // UI thread: the picture and the cells it shows.
    CTilePicture m_picture;
    std::vector<std::uint8_t> m_cells;
    std::vector<std::uint8_t> m_newCells;
    std::uint64_t m_nShownJob = 0;
    bool m_bHasJob = false;
    bool m_bAttached = false;  // shown: the decoder sends it images

    // Shared with the decoder's thread.
    struct Pending {
        int m_nX;
        int m_nY;
        QImage m_image;
    };
    mutable std::mutex m_lock;
    std::uint64_t m_nJob = 0;
    int m_nCell = 0;
    std::vector<Pending> m_pending;
};
