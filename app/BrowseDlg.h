#pragma once
// The window that looks at tiles fetched before: a folder tree or a tile file on the map,
// what it holds at each zoom level, and any tile as stored.

#include <QString>
#include <memory>
#include <string>

#include "app/MapTiles.h"
#include "app/TipsDlg.h"
#include "engine/JobSettings.h"
#include "output/TileCoverage.h"

class CDialogServices;
class CMapView;
class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;

class CBrowseDlg : public CTipsDlg {
    Q_OBJECT
public:
    CBrowseDlg(QWidget* parent, CDialogServices& services, bool toolTips);
    ~CBrowseDlg() override;

    // Shows the tiles at `place` (a folder or a file); false after a message box saying why
    // not, the tiles shown before staying.
    bool Open(const QString& place) { return Open(place, false); }
    // The tiles of a job's target when it holds any (rows as the job counts them); else the
    // window waits for a pick, without a message.
    void OpenJob(const JobSettings& settings);
    const QString& Place() const { return m_strPlace; }
    const TileCoverage& Coverage() const { return m_coverage; }
    // The zoom list's lines, as shown.
    QStringList ZoomLines() const;
    // Shows zoom level `index` of the list on the map.
    void ShowZoom(int index);
    // The preview of the tile at `place` (as a click on it does).
    void ShowTile(const MapPlace& place);
    QString TileText() const;
    QImage TileImage() const;

    CMapView& Map() const { return *m_pMap; }
    CMapTiles* Tiles() const { return m_pTiles.get(); }

private:
    bool Open(const QString& place, bool quiet);
    void OnOpenFolder();
    void OnOpenFile();
    void OnArrived();
    void OnViewChanged();
    void UpdateTile();

    CDialogServices& m_services;
    CMapView* m_pMap = nullptr;
    QListWidget* m_pZooms = nullptr;
    QLabel* m_pTileImage = nullptr;
    QLabel* m_pTileText = nullptr;
    QComboBox* m_pRows = nullptr;
    std::unique_ptr<CMapTiles> m_pTiles;
    QString m_strPlace;
    TileCoverage m_coverage;
    bool m_bTile = false;
    MapPlace m_tile;
    QImage m_tileImage;
};
