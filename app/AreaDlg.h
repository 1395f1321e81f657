#pragma once
// The Area dialog: a tile scheme, an area in degrees, the zoom levels and the statuses that
// mean "no tile here", with a count of the tiles per zoom level that follows the typing.
// OK hands the values back through CopyTo; Cancel leaves the job's settings as they were.

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/TipsDlg.h"
#include "engine/JobSettings.h"

namespace Ui {
class AreaDlg;
}

class CDialogServices;
class CMapTiles;
class CMapView;
class CShapeCover;
struct GeoArea;
struct MapPlace;

class CAreaDlg : public CTipsDlg {
    Q_OBJECT
public:
    CAreaDlg(QWidget* parent, CDialogServices& services, const JobSettings& settings);
    ~CAreaDlg() override;

    // The dialog's values into `settings`: Scheme, Area, Zoom1, Zoom2, Missing, the shape
    // (Shape, Shapelayer, Shapewhere), and the Vesk headers when the user took them. No scheme
    // leaves no area and no shape.
    void CopyTo(JobSettings& settings) const;

    // The area as the four boxes give it ("" when all are blank).
    std::string AreaText() const;
    // The count as shown: one line per zoom level, and the total or the reason there is none.
    QStringList CountLines() const;
    QString TotalText() const;
    bool TakesVeskHeaders() const { return m_bVeskHeaders; }
    // The size estimate as shown, or why there is none.
    QString EstimateText() const;
    CMapView& Map() const;
    // The layers shown now (null: off or impossible).
    CMapTiles* SourceTiles() const { return m_pSource.get(); }
    CMapTiles* StoredTiles() const { return m_pStored.get(); }

    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void OnSchemeChanged(int index);
    void UpdateCount();
    // A rectangle dragged on the map goes into the four boxes.
    void OnAreaPicked(const GeoArea& area);
    // The layers follow the scheme and the two check boxes.
    void UpdateLayers();
    void UpdateEstimate();
    // Reads the chosen shape on a thread (the reader runs a program), then draws it and
    // counts its tiles.
    void ReadShape();
    void OnPickShape();
    void OnClearShape();

    std::unique_ptr<Ui::AreaDlg> m_pUi;
    CDialogServices& m_services;
    JobSettings m_settings;
    int m_nScheme = 0;
    bool m_bVeskHeaders = false;
    // The count is meaningful: OK may take the values.
    bool m_bValid = true;

    QString m_strCacheRoot;
    std::int32_t m_nLayerScheme = -1;  // the scheme the layers were made for
    std::unique_ptr<CMapTiles> m_pSource;
    std::unique_ptr<CMapTiles> m_pStored;
    bool m_bShown = false;
    // The estimate's sample tiles and the total they are scaled to.
    std::vector<MapPlace> m_samples;
    std::uint64_t m_nEstimateTiles = 0;
    std::int32_t m_nSampleZoom = 0;
    // The job's shape, read on a thread of its own (the reader runs a program).
    std::thread m_shapeThread;
    std::string m_strShape;
    std::string m_strShapeLayer;
    std::string m_strShapeWhere;
    int m_nShapeRead = 0;  // which read's answer counts
    std::shared_ptr<const CShapeCover> m_pShape;  // null: none, or not read (yet)
    QString m_strShapeError;
};

// "Area: 3 zoom levels, 12,345 tiles" for settings with a scheme and an area, else "" (also
// when the area cannot be planned, since the job would refuse it with its own message);
// "Shape: park.geojson, zoom levels 10 to 14" for a job over a shape.
QString AreaSummary(const JobSettings& settings);
// True when the job runs over an area or a shape of its own rather than the typed ranges.
bool HasAreaJob(const JobSettings& settings);
