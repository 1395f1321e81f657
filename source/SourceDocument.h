#pragma once
// What a map server says it offers: a WMS capabilities document (1.1.1 or 1.3.0), a WMTS
// capabilities document (1.0.0) or a TileJSON document, read into one description of its
// layers. Reading never fetches anything; the limits of XmlTree and JsonValue hold.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "geo/GeoArea.h"
#include "geo/MapGrid.h"

enum class SourceKind { WMS, WMTS, TILEJSON };

// A WMTS TileMatrixSet. Two grids can be fetched: the web-mercator grid of XYZ tiles (the
// Google-compatible well-known scale set, WebMercatorQuad: EPSG:3857, 256 pixels, the
// standard scale denominators and top-left corner) and the geographic WorldCRS84Quad (CRS84
// or EPSG:4326, two 256-pixel tiles at zoom 0); m_strUnusable says why any other one cannot.
struct SourceGrid {
    std::string m_strId;
    std::string m_strCrs;
    std::string m_strUnusable;             // empty: one of the two grids
    std::int32_t m_nGrid = GRID_MERCATOR;  // which one (geo/MapGrid.h)
    std::int32_t m_nZoom1 = 0;             // the zooms of its matrices, consecutive
    std::int32_t m_nZoom2 = 0;
    // A matrix identifier is m_strIdPrefix, the zoom (zero-filled to m_nIdWidth digits when
    // that is not 0) and m_strIdSuffix: "7", "EPSG:3857:7", "07".
    std::string m_strIdPrefix;
    std::string m_strIdSuffix;
    std::int32_t m_nIdWidth = 0;

    bool Usable() const { return m_strUnusable.empty(); }
};

struct SourceLayer {
    std::string m_strName;  // the WMS Name, the WMTS Identifier, the TileJSON name
    std::string m_strTitle;
    std::string m_strAttribution;
    std::vector<std::string> m_formats;
    std::vector<std::string> m_styles;
    std::string m_strDefaultStyle;  // WMTS: the style marked default, else the first
    bool m_bExtent = false;
    GeoArea m_extent;                  // degrees, WGS 84
    std::vector<std::string> m_crs;    // WMS: every CRS the layer has (its parents' too)
    std::vector<std::string> m_grids;  // WMTS: the TileMatrixSets it is linked to
    // WMTS: the RESTful tile templates, by format.
    std::vector<std::pair<std::string, std::string>> m_resourceUrls;
    // WMTS: each dimension's identifier and default value.
    std::vector<std::pair<std::string, std::string>> m_dimensions;
};

struct SourceDocument {
    SourceKind m_kind = SourceKind::WMS;
    std::string m_strVersion;
    std::string m_strTitle;
    // WMS: where GetMap is asked with GET; WMTS: where GetTile is asked with KVP (empty when
    // the server offers no KVP GetTile).
    std::string m_strRequestUrl;
    std::vector<SourceLayer> m_layers;
    std::vector<SourceGrid> m_grids;  // WMTS
    // TileJSON.
    std::string m_strTemplate;
    bool m_bTms = false;
    bool m_bZoom = false;
    std::int32_t m_nMinZoom = 0;
    std::int32_t m_nMaxZoom = 0;

    const SourceLayer* FindLayer(std::string_view name) const;
    const SourceGrid* FindGrid(std::string_view id) const;
};

// Reads a document of any of the three kinds, told apart by their content. False with a
// message (a server's exception report gives its own text).
bool ReadSourceDocument(std::string_view text, SourceDocument& document, std::string& error);

// "WMS 1.3.0", "WMTS 1.0.0", "TileJSON 3.0.0".
std::string SourceKindText(const SourceDocument& document);

// "west,south,east,north" with at most six decimals, as --area takes it.
std::string AreaText(const GeoArea& area);

// The listing of the layers: name, title, formats, extent, and the grids or CRSs that a job
// can use.
std::string FormatSourceLayers(const SourceDocument& document);
