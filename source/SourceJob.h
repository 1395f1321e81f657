#pragma once
// A layer of a source (a WMS, a WMTS or a TileJSON document) turned into the settings of a
// job: the URL template, the scheme, the grid, the zoom levels the source has, its extent as
// the area, and a file mask with the format's extension. Two grids exist: a WMS layer must
// offer EPSG:3857 (or EPSG:900913), else EPSG:4326 or CRS:84 (the geographic grid, {bbox} in
// the version's axis order: latitudes first for EPSG:4326 in WMS 1.3.0); a WMTS
// TileMatrixSet must be the web-mercator grid or WorldCRS84Quad. Anything else is refused
// with a message that names it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/JobSettings.h"
#include "source/SourceDocument.h"

// What the user chose: --layer, --style, --format, --tilematrixset (empty: not given).
struct SourceChoice {
    std::string m_strLayer;
    std::string m_strStyle;
    bool m_bStyle = false;  // given, perhaps empty (a WMS's default style)
    std::string m_strFormat;
    std::string m_strGrid;
    // The grid the user gave (--grid, geo/MapGrid.h), which the source must offer; -1: any,
    // Web Mercator first.
    std::int32_t m_nGrid = -1;
};

class CSourceJob {
public:
    // Chooses the layer, style, format and grid. False with a message naming what was asked
    // and what the source offers.
    bool Make(const SourceDocument& document, const SourceChoice& choice, std::string& error);

    // The URL template for a job over zooms z1 to z2. False when the server's names of those
    // zooms cannot be written with {z} (zero-filled WMTS matrix identifiers such as "07" and
    // "12" in one job).
    bool UrlFor(std::int32_t z1, std::int32_t z2, std::string& url, std::string& error) const;

    // Fills the settings that `given` does not name (the user's --set, --area, --zoom win):
    // Url, Method 0, Scheme, Grid, Zoom1 and Zoom2 (the source's levels, when it has them), Area
    // (the layer's extent) and, while it is the classic default, Filemask. False with a
    // message when the URL cannot be made for the job's zooms.
    bool Apply(JobSettings& settings, const std::function<bool(std::string_view)>& given,
               std::string& error) const;

    // "WMS 1.3.0 layer land, EPSG:3857, image/png": what the job fetches.
    const std::string& Summary() const { return m_strSummary; }
    // The layer's attribution, "" when the source gives none.
    const std::string& Attribution() const { return m_strAttribution; }
    std::int32_t Scheme() const { return m_nScheme; }
    std::int32_t Grid() const { return m_nGrid; }
    bool HasZoom() const { return m_bZoom; }
    std::int32_t Zoom1() const { return m_nZoom1; }
    std::int32_t Zoom2() const { return m_nZoom2; }
    bool HasArea() const { return m_bArea; }
    const std::string& Area() const { return m_strArea; }
    const std::string& Extension() const { return m_strExtension; }

private:
    bool MakeWms(const SourceDocument& document, const SourceLayer& layer,
                 const SourceChoice& choice, std::string& error);
    bool MakeWmts(const SourceDocument& document, const SourceLayer& layer,
                  const SourceChoice& choice, std::string& error);
    bool MakeTileJson(const SourceDocument& document, const SourceLayer& layer, std::string& error);

    // The template before and after the zoom's name; m_nIdWidth as SourceGrid's.
    std::string m_strUrlBefore;
    std::string m_strUrlAfter;
    std::int32_t m_nIdWidth = 0;
    bool m_bZoomInUrl = false;
    std::string m_strUrl;  // without a zoom's name (WMS, TileJSON)

    std::int32_t m_nScheme = 1;
    std::int32_t m_nGrid = GRID_MERCATOR;
    bool m_bZoom = false;
    std::int32_t m_nZoom1 = 0;
    std::int32_t m_nZoom2 = 0;
    bool m_bArea = false;
    std::string m_strArea;
    std::string m_strExtension;
    std::string m_strAttribution;
    std::string m_strSummary;
};

// A query value as a URL carries it: letters, digits and "-._~:,/" as they are, every other
// byte (braces, blanks, "&", ";") escaped, so that no server's name becomes a variable.
std::string EscapeQueryValue(std::string_view value);
