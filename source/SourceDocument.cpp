/*
 * Turns the text of a WMS or WMTS capabilities document or of a TileJSON into a SourceDocument,
 * and prints one as a listing. ReadSourceDocument clears the result, chooses the reader by the
 * first non-blank character and then by the XML root's name, and that reader fills the layers and,
 * for WMTS, the grids. A document that cannot be used gives false and an error text, while a
 * single unfit tile grid stays in the result with its reason in m_strUnusable. Boxes from the
 * three formats pass through MakeExtent, so a stored extent is in degrees and within the world.
 */
#include "source/SourceDocument.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>

#include "engine/JsonValue.h"
#include "source/XmlTree.h"

namespace {

// The web-mercator grid: the scale denominator of zoom 0 (256 pixels of 0.28 mm for the
// equator's 40075016.686 m) and the top-left corner, in metres.
constexpr double MERCATOR_SCALE_0 = 559082264.0287178;
// Half the equator's length: the grid's top-left corner is at (-MERCATOR_HALF, +MERCATOR_HALF).
constexpr double MERCATOR_HALF = 20037508.342789244;
// WorldCRS84Quad's zoom 0: 0.703125 degrees a pixel, at the standard 0.28 mm pixel and
// 6378137 m * 2 pi / 360 to the degree.
constexpr double CRS84_SCALE_0 = 279541132.0143589;
// Bounds both the WMTS matrices and the TileJSON zooms. ZoomOf's error text spells the number out,
// so the two must change together.
constexpr std::int32_t MOST_ZOOM = 30;
// A source can list at most this many layers or grids; more is no document of a real server.
constexpr std::size_t MOST_LAYERS = 100000;
// AddName drops names beyond this without an error; the limit also keeps its linear search for
// duplicates short.
constexpr std::size_t MOST_NAMES = 1000;  // formats, styles, CRSs of one layer

// Accepts the text only when the whole of it is one finite number: "12 m" fails because from_chars
// stops before the end, and "inf" or "nan" fail at isfinite. Leading spaces and a plus sign are
// removed first, since from_chars takes neither. The value may have been written even when the
// result is false, so use it only on true.
bool ReadNumber(std::string_view text, double& value) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '+')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return false;
    }
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() &&
           std::isfinite(value);
}

// Unlike ReadNumber this takes no plus sign. Leading zeros are fine, so "007" reads as 7, which
// CheckGrid needs for zero-filled matrix identifiers. A number too large for 64 bits gives false.
bool ReadInt(std::string_view text, std::int64_t& value) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// "a b" as two numbers (a WMTS corner).
bool ReadPair(const std::string& text, double& a, double& b) {
    // The text is split at its first blank: "-180 90" has it at 4 and the second number begins at
    // 5. The text must start with a number, because a leading blank leaves the first part empty. A
    // third number makes the second ReadNumber fail, as it must consume all the rest.
    std::size_t at = text.find_first_of(" \t\r\n");
    if (at == std::string::npos) {
        return false;
    }
    const std::size_t next = text.find_first_not_of(" \t\r\n", at);
    return next != std::string::npos && ReadNumber(std::string_view(text).substr(0, at), a) &&
           ReadNumber(std::string_view(text).substr(next), b);
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t begin = text.find_first_not_of(" \t\r\n", at);
        if (begin == std::string::npos) {
            break;
        }
        // For the last word find_first_of returns npos, which min turns into the text's size, so
        // that the loop ends.
        const std::size_t end = std::min(text.find_first_of(" \t\r\n", begin), text.size());
        words.push_back(text.substr(begin, end - begin));
        at = end;
    }
    return words;
}

// Keeps the names in the order of first appearance and skips empty and repeated ones. The order
// matters to ReadWmts, which falls back to the first style as the default.
void AddName(std::vector<std::string>& names, const std::string& name) {
    if (!name.empty() && names.size() < MOST_NAMES &&
        std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
    }
}

// An extent in degrees, when it is one; a few metres beyond the world's edge are its edge.
bool MakeExtent(double west, double south, double east, double north, GeoArea& area) {
    constexpr double SLACK = 1e-6;
    // Written as a negated conjunction so that a NaN, for which every comparison is false, is
    // refused too. A box across the antimeridian, such as west 170 and east -170, fails west <=
    // east. An east of 180.0000005 is within the slack and is cut to 180 below. The area is
    // already written when the latitude test at the end gives false, so callers may use it only on
    // true.
    if (!(west >= -180 - SLACK && east <= 180 + SLACK && south >= -90 - SLACK &&
          north <= 90 + SLACK && south <= north && west <= east)) {
        return false;
    }
    area.m_dWest = std::max(west, -180.0);
    area.m_dEast = std::min(east, 180.0);
    area.m_dSouth = std::max(south, -90.0);
    area.m_dNorth = std::min(north, 90.0);
    // An area wholly beyond the grid's latitudes has no tile.
    return area.m_dNorth > -MERCATOR_MAX_LATITUDE && area.m_dSouth < MERCATOR_MAX_LATITUDE;
}

// The EPSG code at the end of a CRS name ("EPSG:3857", "urn:ogc:def:crs:EPSG::3857",
// "http://www.opengis.net/def/crs/EPSG/0/3857"), or 0.
long EpsgCode(const std::string& crs) {
    std::string upper = crs;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper.find("EPSG") == std::string::npos) {
        return 0;
    }
    // The code is what follows the last colon or slash, which covers the short, URN and URL
    // spellings alike: "EPSG:3857" leaves "3857". Text there that is not a whole number gives 0,
    // which no caller compares with.
    const std::size_t at = upper.find_last_of(":/");
    std::int64_t code = 0;
    // The upper bound keeps the code within a 32-bit long for the cast below.
    if (at == std::string::npos || !ReadInt(std::string_view(upper).substr(at + 1), code) ||
        code <= 0 || code > 100000000) {
        return 0;
    }
    return static_cast<long>(code);
}

bool IsMercatorCrs(const std::string& crs) {
    const long code = EpsgCode(crs);
    // 900913 is the older unofficial code for the same projection as 3857.
    return code == 3857 || code == 900913;
}

// EPSG:4326 in any spelling, or OGC's CRS84 ("CRS:84", "OGC:CRS84",
// "urn:ogc:def:crs:OGC:1.3:CRS84", "http://www.opengis.net/def/crs/OGC/1.3/CRS84").
bool IsGeographicCrs(const std::string& crs) {
    std::string upper = crs;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The length is tested before the subtraction, which would wrap around for a name shorter than
    // five characters. "OGC:CRS84" has nine, so its last five are compared from position 4.
    const bool crs84 = upper == "CRS:84" ||
                       (upper.size() >= 5 && upper.compare(upper.size() - 5, 5, "CRS84") == 0 &&
                        upper.find("OGC") != std::string::npos);
    return crs84 || EpsgCode(crs) == 4326;
}

// ---- WMS ----------------------------------------------------------------------------------

struct WmsInherited {
    // What a layer hands down to the layers nested in it. Lists grow on the way down, while the
    // extent and attribution of an inner layer replace the outer ones. The extent has a meaning
    // only when m_bExtent is set.
    std::vector<std::string> m_crs;
    std::vector<std::string> m_styles;
    bool m_bExtent = false;
    GeoArea m_extent;
    std::string m_strAttribution;
};

// Tries the sources of an extent in a fixed order: the geographic box of 1.3.0, the
// LatLonBoundingBox of earlier versions, then any BoundingBox given in degrees. A box with an
// unreadable number, or one that MakeExtent refuses, does not end the search but lets the next
// source be tried. The area may have been written by a failed attempt, so it counts only on true.
bool WmsExtent(const XmlElement& layer, bool v130, GeoArea& area) {
    double w = 0, s = 0, e = 0, n = 0;
    if (const XmlElement* box = layer.Child("EX_GeographicBoundingBox")) {
        if (ReadNumber(box->ChildText("westBoundLongitude"), w) &&
            ReadNumber(box->ChildText("southBoundLatitude"), s) &&
            ReadNumber(box->ChildText("eastBoundLongitude"), e) &&
            ReadNumber(box->ChildText("northBoundLatitude"), n) && MakeExtent(w, s, e, n, area)) {
            return true;
        }
    }
    if (const XmlElement* box = layer.Child("LatLonBoundingBox")) {
        if (ReadNumber(box->Attribute("minx"), w) && ReadNumber(box->Attribute("miny"), s) &&
            ReadNumber(box->Attribute("maxx"), e) && ReadNumber(box->Attribute("maxy"), n) &&
            MakeExtent(w, s, e, n, area)) {
            return true;
        }
    }
    // A bounding box in degrees: CRS:84 is always longitude first; EPSG:4326 in 1.3.0 has
    // its axes in the EPSG order, latitude first.
    for (const XmlElement* box : layer.Children("BoundingBox")) {
        // WMS 1.3.0 names the attribute CRS, earlier versions SRS; the one present is used
        // whatever the root element said.
        const std::string crs =
            box->HasAttribute("CRS") ? box->Attribute("CRS") : box->Attribute("SRS");
        const bool crs84 = crs == "CRS:84";
        if (!crs84 && EpsgCode(crs) != 4326) {
            continue;
        }
        double minx = 0, miny = 0, maxx = 0, maxy = 0;
        if (!ReadNumber(box->Attribute("minx"), minx) ||
            !ReadNumber(box->Attribute("miny"), miny) ||
            !ReadNumber(box->Attribute("maxx"), maxx) ||
            !ReadNumber(box->Attribute("maxy"), maxy)) {
            continue;
        }
        // With 1.3.0 and EPSG:4326, minx=40 miny=-10 maxx=50 maxy=5 means latitudes 40 to 50 and
        // longitudes -10 to 5, so the arguments are swapped to west -10, south 40, east 5, north
        // 50. In earlier versions, and for CRS:84, x is already the longitude.
        const bool latFirst = v130 && !crs84;
        if (latFirst ? MakeExtent(miny, minx, maxy, maxx, area)
                     : MakeExtent(minx, miny, maxx, maxy, area)) {
            return true;
        }
    }
    return false;
}

// Walks the layer tree depth first, parents before children. The inherited state is taken by
// value: this element's additions reach its own children but neither its siblings nor its parent.
// Passing it by reference would leak styles and CRSs between branches.
void ReadWmsLayer(const XmlElement& element, bool v130, WmsInherited inherited,
                  const std::vector<std::string>& formats, SourceDocument& document) {
    for (const XmlElement* crs : element.Children(v130 ? "CRS" : "SRS")) {
        // One element may hold several codes separated by blanks, as in "EPSG:4326 EPSG:3857", so
        // its text is split before the names are added.
        for (const std::string& word : Words(crs->m_strText)) {
            AddName(inherited.m_crs, word);
        }
    }
    for (const XmlElement* style : element.Children("Style")) {
        AddName(inherited.m_styles, style->ChildText("Name"));
    }
    // Read into a local first, because WmsExtent can write its result and still return false; the
    // inherited extent must survive that.
    GeoArea extent;
    if (WmsExtent(element, v130, extent)) {
        inherited.m_bExtent = true;
        inherited.m_extent = extent;
    }
    if (const XmlElement* attribution = element.Child("Attribution")) {
        inherited.m_strAttribution = attribution->ChildText("Title");
    }
    const std::string name = element.ChildText("Name");
    // A layer without a Name is only a heading for others: it is not listed, but what it declares
    // still passes to its children below. Once the limit is reached, further layers are dropped
    // without an error.
    if (!name.empty() && document.m_layers.size() < MOST_LAYERS) {
        SourceLayer layer;
        layer.m_strName = name;
        layer.m_strTitle = element.ChildText("Title");
        layer.m_strAttribution = inherited.m_strAttribution;
        layer.m_formats = formats;
        layer.m_styles = inherited.m_styles;
        layer.m_bExtent = inherited.m_bExtent;
        layer.m_extent = inherited.m_extent;
        layer.m_crs = inherited.m_crs;
        document.m_layers.push_back(std::move(layer));
    }
    // The tree's depth is bounded by the reader's nesting limit.
    for (const XmlElement* child : element.Children("Layer")) {
        ReadWmsLayer(*child, v130, inherited, formats, document);
    }
}

bool ReadWms(const XmlElement& root, SourceDocument& document, std::string& error) {
    document.m_kind = SourceKind::WMS;
    document.m_strVersion = root.Attribute("version");
    // The root element's name, not the version attribute, decides between the 1.3.0 rules (CRS
    // elements, latitude first for EPSG:4326) and the earlier ones.
    const bool v130 = root.m_strName == "WMS_Capabilities";
    if (const XmlElement* service = root.Child("Service")) {
        document.m_strTitle = service->ChildText("Title");
    }
    const XmlElement* capability = root.Child("Capability");
    if (capability == nullptr) {
        error = "the WMS capabilities have no Capability element";
        return false;
    }
    // WMS lists image formats once for the GetMap request, not by layer, so they are gathered here
    // and copied into each named layer.
    std::vector<std::string> formats;
    const XmlElement* request = capability->Child("Request");
    const XmlElement* getMap = request != nullptr ? request->Child("GetMap") : nullptr;
    if (getMap != nullptr) {
        for (const XmlElement* format : getMap->Children("Format")) {
            AddName(formats, format->m_strText);
        }
        for (const XmlElement* dcp : getMap->Children("DCPType")) {
            const XmlElement* http = dcp->Child("HTTP");
            const XmlElement* get = http != nullptr ? http->Child("Get") : nullptr;
            const XmlElement* online = get != nullptr ? get->Child("OnlineResource") : nullptr;
            // The first address that is not empty wins; later DCPType entries do not replace it.
            if (online != nullptr && document.m_strRequestUrl.empty()) {
                document.m_strRequestUrl = online->Attribute("href");
            }
        }
    }
    // Each top-level layer starts with nothing inherited. A Capability without layers is no error
    // and gives an empty list.
    for (const XmlElement* layer : capability->Children("Layer")) {
        ReadWmsLayer(*layer, v130, WmsInherited{}, formats, document);
    }
    return true;
}

// ---- WMTS ---------------------------------------------------------------------------------

// Whether the set is the web-mercator grid or WorldCRS84Quad, with the rule that names its
// matrices.
void CheckGrid(const XmlElement& set, SourceGrid& grid) {
    // Fits the set's matrices to one of the two known grids and derives the zoom range and the
    // rule for writing identifiers. The first mismatch is put in m_strUnusable and ends the check.
    // By then m_nGrid and the identifier fields may already be filled, so they can be relied on
    // only when m_strUnusable is empty.
    grid.m_strCrs = set.ChildText("SupportedCRS");
    const bool geographic = IsGeographicCrs(grid.m_strCrs);
    if (!geographic && !IsMercatorCrs(grid.m_strCrs)) {
        grid.m_strUnusable = "its CRS is " + (grid.m_strCrs.empty() ? "not given" : grid.m_strCrs) +
                             ", not EPSG:3857 or EPSG:4326 (CRS84)";
        return;
    }
    grid.m_nGrid = geographic ? GRID_CRS84 : GRID_MERCATOR;
    const char* name = geographic ? "WorldCRS84Quad" : "web-mercator";
    const double scale0 = geographic ? CRS84_SCALE_0 : MERCATOR_SCALE_0;
    std::set<std::int32_t> zooms;
    bool first = true;
    for (const XmlElement* matrix : set.Children("TileMatrix")) {
        double scale = 0, left = 0, top = 0;
        std::int64_t width = 0, height = 0, columns = 0, rows = 0;
        const std::string id = matrix->ChildText("Identifier");
        if (!ReadNumber(matrix->ChildText("ScaleDenominator"), scale) || scale <= 0 ||
            !ReadPair(matrix->ChildText("TopLeftCorner"), left, top) ||
            !ReadInt(matrix->ChildText("TileWidth"), width) ||
            !ReadInt(matrix->ChildText("TileHeight"), height) ||
            !ReadInt(matrix->ChildText("MatrixWidth"), columns) ||
            !ReadInt(matrix->ChildText("MatrixHeight"), rows)) {
            grid.m_strUnusable = "its matrix \"" + id + "\" is incomplete";
            return;
        }
        // Each zoom halves the scale denominator, so the base-2 logarithm of the ratio to zoom 0
        // is the zoom: a quarter of scale0 gives 2.
        const double level = std::log2(scale0 / scale);
        const double rounded = std::round(level);
        const std::int32_t z = static_cast<std::int32_t>(rounded);
        // Rounding finds the nearest zoom, and this test makes sure the scale really is that
        // zoom's, to one part in a million. A denominator of 500000 on the mercator grid gives a
        // level of about 10.13, rounded to 10, but 500000 * 1024 / scale0 is about 0.916, so the
        // set is refused.
        if (!(rounded >= 0 && rounded <= MOST_ZOOM) ||
            std::fabs(scale * std::ldexp(1.0, z) / scale0 - 1) > 1e-6) {
            grid.m_strUnusable = "its matrix \"" + id + "\" has a scale of no " + name + " zoom";
            return;
        }
        // EPSG:4326 writes the corner latitude first, CRS84 longitude first; servers are not
        // consistent about it, and the two corners cannot be mistaken for each other.
        const bool corner =
            geographic
                ? (std::fabs(left + 180) < 1e-6 && std::fabs(top - 90) < 1e-6) ||
                      (std::fabs(left - 90) < 1e-6 && std::fabs(top + 180) < 1e-6)
                : std::fabs(left + MERCATOR_HALF) <= 0.01 && std::fabs(top - MERCATOR_HALF) <= 0.01;
        // The matrix must cover the whole world, because a tile's column and row are counted from
        // the grid's corner. The mercator grid has 2^z tiles each way; the CRS84 grid is twice as
        // wide as high, so zoom 3 has 16 columns and 8 rows against 8 and 8.
        if (width != 256 || height != 256 ||
            columns != (std::int64_t{1} << (z + (geographic ? 1 : 0))) ||
            rows != (std::int64_t{1} << z) || !corner) {
            grid.m_strUnusable = "its matrix \"" + id + "\" is not the " + name + " grid's zoom " +
                                 std::to_string(z) + " (256-pixel tiles from the top-left corner)";
            return;
        }
        // The identifier: a prefix, the zoom's digits, a suffix; the same for every matrix.
        const std::string digits = std::to_string(z);
        std::size_t at = std::string::npos;
        std::size_t length = 0;
        // Finds the last run of digits by scanning from the end, and looks at that run alone,
        // since the break follows whether it matches or not. For "EPSG:3857:05" at zoom 5 the run
        // is "05", at is 10 and length 2, so the prefix is "EPSG:3857:" and the suffix is empty.
        // If the run is not the zoom, at stays npos and the set is refused below.
        for (std::size_t end = id.size(); end > 0; --end) {
            if (!std::isdigit(static_cast<unsigned char>(id[end - 1]))) {
                continue;
            }
            std::size_t begin = end;
            while (begin > 0 && std::isdigit(static_cast<unsigned char>(id[begin - 1]))) {
                --begin;
            }
            std::int64_t value = -1;
            if (ReadInt(std::string_view(id).substr(begin, end - begin), value) && value == z) {
                at = begin;
                length = end - begin;
            }
            break;
        }
        // The width is recorded only when the digits are zero-filled: "05" gives 2, while "12" at
        // zoom 12 gives 0, meaning that this identifier says nothing about filling.
        const std::int32_t idWidth = at == std::string::npos || length == digits.size()
                                         ? 0
                                         : static_cast<std::int32_t>(length);
        const std::string prefix = at == std::string::npos ? "" : id.substr(0, at);
        const std::string suffix = at == std::string::npos ? "" : id.substr(at + length);
        // Prefix and suffix must equal those of the matrix before, which the first matrix has none
        // to compare with. Widths conflict only if both are known: "05" and "12" go together, "05"
        // and "007" do not.
        if (at == std::string::npos ||
            (!first && (prefix != grid.m_strIdPrefix || suffix != grid.m_strIdSuffix ||
                        (idWidth != grid.m_nIdWidth && idWidth != 0 && grid.m_nIdWidth != 0)))) {
            grid.m_strUnusable =
                "its matrix identifiers (\"" + id + "\") do not name the zoom levels";
            return;
        }
        grid.m_strIdPrefix = prefix;
        grid.m_strIdSuffix = suffix;
        // The maximum keeps a known width when a later identifier, such as "12", reports 0.
        grid.m_nIdWidth = std::max(grid.m_nIdWidth, idWidth);
        first = false;
        // Insert reports false for a zoom already present; this also keeps the set's size equal to
        // the number of matrices, on which the test for gaps depends.
        if (!zooms.insert(z).second) {
            grid.m_strUnusable = "it has two matrices of zoom " + std::to_string(z);
            return;
        }
    }
    if (zooms.empty()) {
        grid.m_strUnusable = "it has no matrix";
        return;
    }
    // The set is ordered, so its ends are the lowest and highest zoom, whatever order the document
    // lists the matrices in.
    grid.m_nZoom1 = *zooms.begin();
    grid.m_nZoom2 = *zooms.rbegin();
    // The zooms are distinct, so they are consecutive exactly when their count equals the span: 0,
    // 1 and 3 span four levels but are three.
    if (static_cast<std::size_t>(grid.m_nZoom2 - grid.m_nZoom1 + 1) != zooms.size()) {
        grid.m_strUnusable = "its zoom levels are not consecutive";
        return;
    }
    // Zero-filled identifiers: a zoom with as many digits as the width is written as it is.
    if (grid.m_nIdWidth != 0 &&
        std::to_string(grid.m_nZoom2).size() > static_cast<std::size_t>(grid.m_nIdWidth)) {
        grid.m_strUnusable = "its matrix identifiers do not name the zoom levels";
    }
}

// Reads the service's title and request address, then the grids, then the layers. Only a missing
// Contents element is an error; a missing title, address or box leaves the field as it was in the
// fresh document.
bool ReadWmts(const XmlElement& root, SourceDocument& document, std::string& error) {
    document.m_kind = SourceKind::WMTS;
    document.m_strVersion = root.Attribute("version");
    if (const XmlElement* service = root.Child("ServiceIdentification")) {
        document.m_strTitle = service->ChildText("Title");
    }
    if (const XmlElement* operations = root.Child("OperationsMetadata")) {
        for (const XmlElement* operation : operations->Children("Operation")) {
            if (operation->Attribute("name") != "GetTile") {
                continue;
            }
            for (const XmlElement* dcp : operation->Children("DCP")) {
                const XmlElement* http = dcp->Child("HTTP");
                for (const XmlElement* get :
                     http != nullptr ? http->Children("Get") : std::vector<const XmlElement*>{}) {
                    // Without a constraint the encoding is KVP.
                    bool kvp = true;
                    for (const XmlElement* constraint : get->Children("Constraint")) {
                        if (constraint->Attribute("name") != "GetEncoding") {
                            continue;
                        }
                        // Once a GetEncoding constraint is present, KVP is no longer assumed and
                        // must be among its values. An address that allows only RESTful requests
                        // is therefore not taken as the request URL.
                        kvp = false;
                        const XmlElement* allowed = constraint->Child("AllowedValues");
                        for (const XmlElement* value : allowed != nullptr
                                                           ? allowed->Children("Value")
                                                           : std::vector<const XmlElement*>{}) {
                            kvp = kvp || value->m_strText == "KVP";
                        }
                    }
                    if (kvp && document.m_strRequestUrl.empty()) {
                        document.m_strRequestUrl = get->Attribute("href");
                    }
                }
            }
        }
    }
    const XmlElement* contents = root.Child("Contents");
    if (contents == nullptr) {
        error = "the WMTS capabilities have no Contents element";
        return false;
    }
    // A set that CheckGrid finds unusable is stored all the same, so that a lookup by its
    // identifier still finds it together with the reason.
    for (const XmlElement* set : contents->Children("TileMatrixSet")) {
        if (document.m_grids.size() >= MOST_LAYERS) {
            break;
        }
        SourceGrid grid;
        grid.m_strId = set->ChildText("Identifier");
        CheckGrid(*set, grid);
        document.m_grids.push_back(std::move(grid));
    }
    for (const XmlElement* element : contents->Children("Layer")) {
        if (document.m_layers.size() >= MOST_LAYERS) {
            break;
        }
        SourceLayer layer;
        layer.m_strName = element->ChildText("Identifier");
        layer.m_strTitle = element->ChildText("Title");
        for (const XmlElement* format : element->Children("Format")) {
            AddName(layer.m_formats, format->m_strText);
        }
        for (const XmlElement* style : element->Children("Style")) {
            const std::string id = style->ChildText("Identifier");
            AddName(layer.m_styles, id);
            // The first style marked as default is taken; without one, the fallback below uses the
            // first style listed.
            if (style->Attribute("isDefault") == "true" && layer.m_strDefaultStyle.empty()) {
                layer.m_strDefaultStyle = id;
            }
        }
        if (layer.m_strDefaultStyle.empty() && !layer.m_styles.empty()) {
            layer.m_strDefaultStyle = layer.m_styles.front();
        }
        // Only the set's name is stored here. It is matched with m_grids later through FindGrid,
        // and may have no match there.
        for (const XmlElement* link : element->Children("TileMatrixSetLink")) {
            AddName(layer.m_grids, link->ChildText("TileMatrixSet"));
        }
        for (const XmlElement* resource : element->Children("ResourceURL")) {
            // Templates for other resource types are skipped. Each entry is a pair of format and
            // URL template, in the document's order.
            if (resource->Attribute("resourceType") == "tile" &&
                layer.m_resourceUrls.size() < MOST_NAMES) {
                layer.m_resourceUrls.emplace_back(resource->Attribute("format"),
                                                  resource->Attribute("template"));
            }
        }
        for (const XmlElement* dimension : element->Children("Dimension")) {
            if (layer.m_dimensions.size() < MOST_NAMES) {
                layer.m_dimensions.emplace_back(dimension->ChildText("Identifier"),
                                                dimension->ChildText("Default"));
            }
        }
        // This box is written longitude first, so "-10 40" and "5 50" mean west -10, south 40,
        // east 5, north 50. If a corner cannot be read, the layer is kept without an extent.
        if (const XmlElement* box = element->Child("WGS84BoundingBox")) {
            double w = 0, s = 0, e = 0, n = 0;
            if (ReadPair(box->ChildText("LowerCorner"), w, s) &&
                ReadPair(box->ChildText("UpperCorner"), e, n)) {
                layer.m_bExtent = MakeExtent(w, s, e, n, layer.m_extent);
            }
        }
        // The name is tested after the rest has been read; a layer without an identifier is
        // dropped, as nothing could refer to it.
        if (!layer.m_strName.empty()) {
            document.m_layers.push_back(std::move(layer));
        }
    }
    return true;
}

// ---- TileJSON -----------------------------------------------------------------------------

bool ZoomOf(const JsonValue* value, const char* name, std::int32_t& zoom, std::string& error) {
    // An absent member is a success that leaves zoom untouched, so the caller must set the default
    // beforehand. A number has to be whole: 5.0 is accepted, 5.5 is not.
    if (value == nullptr) {
        return true;
    }
    if (!value->IsNumber() || value->m_dValue != std::floor(value->m_dValue) ||
        value->m_dValue < 0 || value->m_dValue > MOST_ZOOM) {
        error = std::string("the TileJSON's ") + name + " is not a zoom level from 0 to 30";
        return false;
    }
    zoom = static_cast<std::int32_t>(value->m_dValue);
    return true;
}

// Fills a document with exactly one layer. It is stricter than the XML readers: a scheme, zoom or
// bounds that is present but wrong refuses the whole document, whereas an optional text of the
// wrong type is merely ignored.
bool ReadTileJson(std::string_view text, SourceDocument& document, std::string& error) {
    JsonValue root;
    if (!ReadJson(text, root, error)) {
        error = "not a TileJSON document: " + error;
        return false;
    }
    if (root.m_kind != JsonValue::Kind::OBJECT) {
        error = "not a TileJSON document: no object";
        return false;
    }
    document.m_kind = SourceKind::TILEJSON;
    const JsonValue* version = root.Member("tilejson");
    document.m_strVersion = version != nullptr && version->IsString() ? version->m_strValue : "";
    const JsonValue* tiles = root.Member("tiles");
    // The order of these tests matters: front() may be called only after the array is known to
    // have an item.
    if (tiles == nullptr || tiles->m_kind != JsonValue::Kind::ARRAY || tiles->m_items.empty() ||
        !tiles->m_items.front().IsString() || tiles->m_items.front().m_strValue.empty()) {
        error = "the TileJSON document has no tiles (an array of URL templates)";
        return false;
    }
    // A TileJSON may list several equivalent templates; the first is the one used.
    document.m_strTemplate = tiles->m_items.front().m_strValue;
    if (const JsonValue* scheme = root.Member("scheme")) {
        if (!scheme->IsString() || (scheme->m_strValue != "xyz" && scheme->m_strValue != "tms")) {
            error = "the TileJSON's scheme is neither \"xyz\" nor \"tms\"";
            return false;
        }
        document.m_bTms = scheme->m_strValue == "tms";
    }
    const JsonValue* minZoom = root.Member("minzoom");
    const JsonValue* maxZoom = root.Member("maxzoom");
    // These must be set before ZoomOf, which leaves them alone when a member is absent. With only
    // "maxzoom": 14 the range becomes 0 to 14.
    document.m_nMinZoom = 0;
    document.m_nMaxZoom = MOST_ZOOM;
    if (!ZoomOf(minZoom, "minzoom", document.m_nMinZoom, error) ||
        !ZoomOf(maxZoom, "maxzoom", document.m_nMaxZoom, error)) {
        return false;
    }
    if (document.m_nMinZoom > document.m_nMaxZoom) {
        error = "the TileJSON's minzoom is above its maxzoom";
        return false;
    }
    // Tells a range stated by the document, even if only at one end, from the defaults of 0 to 30.
    document.m_bZoom = minZoom != nullptr || maxZoom != nullptr;

    SourceLayer layer;
    const JsonValue* name = root.Member("name");
    // The layer always gets a name that is not empty, so that FindLayer can reach it.
    layer.m_strName = name != nullptr && name->IsString() && !name->m_strValue.empty()
                          ? name->m_strValue
                          : "tiles";
    const JsonValue* description = root.Member("description");
    layer.m_strTitle =
        description != nullptr && description->IsString() ? description->m_strValue : "";
    const JsonValue* attribution = root.Member("attribution");
    layer.m_strAttribution =
        attribution != nullptr && attribution->IsString() ? attribution->m_strValue : "";
    const JsonValue* bounds = root.Member("bounds");
    if (bounds != nullptr) {
        const bool four = bounds->m_kind == JsonValue::Kind::ARRAY && bounds->m_items.size() == 4 &&
                          std::all_of(bounds->m_items.begin(), bounds->m_items.end(),
                                      [](const JsonValue& v) { return v.IsNumber(); });
        // The count and types are checked first, so the four indexes below are in range. Bounds in
        // the right form still fail if MakeExtent refuses them, for instance when west is greater
        // than east.
        if (!four ||
            !MakeExtent(bounds->m_items[0].m_dValue, bounds->m_items[1].m_dValue,
                        bounds->m_items[2].m_dValue, bounds->m_items[3].m_dValue, layer.m_extent)) {
            error = "the TileJSON's bounds are not [west, south, east, north] in degrees";
            return false;
        }
        layer.m_bExtent = true;
    }
    const JsonValue* format = root.Member("format");
    if (format != nullptr && format->IsString()) {
        layer.m_formats.push_back(format->m_strValue);
    }
    document.m_layers.push_back(std::move(layer));
    return true;
}

std::string ExceptionText(const XmlElement& root) {
    // ServiceExceptionReport/ServiceException (WMS), ExceptionReport/Exception/ExceptionText
    // (OWS): the first text found, cut to one line.
    std::vector<const XmlElement*> todo{&root};
    // Goes through the tree breadth first, so the text nearest the root wins. The loop uses an
    // index because push_back may move the vector's storage while it runs. At most 1000 elements
    // are looked at.
    for (std::size_t i = 0; i < todo.size() && i < 1000; ++i) {
        if (!todo[i]->m_strText.empty()) {
            std::string text = todo[i]->m_strText;
            // Without a line break find returns npos, so the minimum is 300 characters; otherwise
            // the text ends before the first break.
            text = text.substr(0, std::min<std::size_t>(text.find('\n'), 300));
            return text;
        }
        for (const auto& child : todo[i]->m_children) {
            todo.push_back(child.get());
        }
    }
    return "(no text)";
}

}  // namespace

// The match is exact, case included, and the first of equal names is returned. The pointer refers
// into m_layers, so it is good only while the document lives and that vector is not changed.
const SourceLayer* SourceDocument::FindLayer(std::string_view name) const {
    for (const SourceLayer& layer : m_layers) {
        if (layer.m_strName == name) {
            return &layer;
        }
    }
    return nullptr;
}

// Works as FindLayer does, on m_grids. A null result is normal for a layer that links to a set the
// document does not define, so callers have to test for it.
const SourceGrid* SourceDocument::FindGrid(std::string_view id) const {
    for (const SourceGrid& grid : m_grids) {
        if (grid.m_strId == id) {
            return &grid;
        }
    }
    return nullptr;
}

bool ReadSourceDocument(std::string_view text, SourceDocument& document, std::string& error) {
    // Nothing from an earlier read survives. After a failure the document can be partly filled,
    // with the kind already set for instance, so its content counts only when the result is true.
    document = SourceDocument{};
    std::string_view rest = text;
    // A UTF-8 byte order mark would otherwise be taken for the first character and match neither
    // '{' nor '<'.
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") {
        rest.remove_prefix(3);
    }
    const std::size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) {
        error = "the document is empty";
        return false;
    }
    if (rest[start] == '{') {
        return ReadTileJson(rest, document, error);
    }
    if (rest[start] != '<') {
        error = "neither XML (WMS or WMTS capabilities) nor JSON (TileJSON)";
        return false;
    }
    std::string xmlError;
    // The XML reader gets the original text, byte order mark included, while the JSON reader gets
    // the text without it.
    const std::unique_ptr<XmlElement> root = ReadXmlTree(text, xmlError);
    if (root == nullptr) {
        error = "the capabilities cannot be read: " + xmlError;
        return false;
    }
    const std::string& name = root->m_strName;
    if (name == "WMT_MS_Capabilities" || name == "WMS_Capabilities") {
        return ReadWms(*root, document, error);
    }
    if (name == "Capabilities") {
        return ReadWmts(*root, document, error);
    }
    // Servers report errors as a well-formed XML document of their own, so its message is passed
    // on instead of a complaint about the root element.
    if (name == "ServiceExceptionReport" || name == "ExceptionReport") {
        error = "the server answered with an exception: " + ExceptionText(*root);
        return false;
    }
    error =
        "not a WMS or WMTS capabilities document (its root element is " + name.substr(0, 100) + ")";
    return false;
}

// Gives for example "WMS 1.3.0", or the kind alone when the document states no version.
std::string SourceKindText(const SourceDocument& document) {
    const char* kind = document.m_kind == SourceKind::WMS    ? "WMS"
                       : document.m_kind == SourceKind::WMTS ? "WMTS"
                                                             : "TileJSON";
    return document.m_strVersion.empty() ? kind : std::string(kind) + " " + document.m_strVersion;
}

// Writes west,south,east,north with at most six decimals. The value -10.5 is printed as
// "-10.500000" and trimmed to "-10.5"; 180 becomes "180." and then "180". Trimming zeros stops at
// the decimal point, so the zeros of 180 itself are not lost.
std::string AreaText(const GeoArea& area) {
    auto number = [](double value) {
        char text[40];
        std::snprintf(text, sizeof text, "%.6f", value);
        std::string out = text;
        while (!out.empty() && out.back() == '0') {
            out.pop_back();
        }
        if (!out.empty() && out.back() == '.') {
            out.pop_back();
        }
        // A tiny negative value such as -0.0000001 rounds to "-0.000000" and trims to "-0", hence
        // the replacement.
        return out == "-0" ? std::string("0") : out;
    };
    return number(area.m_dWest) + "," + number(area.m_dSouth) + "," + number(area.m_dEast) + "," +
           number(area.m_dNorth);
}

// Writes a heading line and then a block for each layer, its name at the margin and its details
// indented. The last detail depends on the kind: CRSs for WMS, grids for WMTS, zooms for TileJSON.
std::string FormatSourceLayers(const SourceDocument& document) {
    auto join = [](const std::vector<std::string>& names) {
        std::string out;
        for (const std::string& name : names) {
            out += (out.empty() ? "" : ", ") + name;
        }
        return out.empty() ? std::string("(none)") : out;
    };
    std::string out = SourceKindText(document);
    out += document.m_strTitle.empty() ? "" : ": " + document.m_strTitle;
    out += " (" + std::to_string(document.m_layers.size()) +
           (document.m_layers.size() == 1 ? " layer)\n" : " layers)\n");
    for (const SourceLayer& layer : document.m_layers) {
        out += layer.m_strName + "\n";
        if (!layer.m_strTitle.empty()) {
            out += "    title:    " + layer.m_strTitle + "\n";
        }
        // A TileJSON without a format gets no line here, but a WMS or WMTS layer without one shows
        // "(none)".
        if (document.m_kind != SourceKind::TILEJSON || !layer.m_formats.empty()) {
            out += "    formats:  " + join(layer.m_formats) + "\n";
        }
        if (!layer.m_styles.empty()) {
            out += "    styles:   " + join(layer.m_styles) + "\n";
        }
        out +=
            "    extent:   " + (layer.m_bExtent ? AreaText(layer.m_extent) : "(not given)") + "\n";
        if (document.m_kind == SourceKind::WMS) {
            std::vector<std::string> usable;
            for (const std::string& crs : layer.m_crs) {
                usable.push_back(IsMercatorCrs(crs) || IsGeographicCrs(crs) ? crs + " (usable)"
                                                                            : crs);
            }
            out += "    CRS:      " + join(usable) + "\n";
        } else if (document.m_kind == SourceKind::WMTS) {
            std::vector<std::string> grids;
            for (const std::string& id : layer.m_grids) {
                const SourceGrid* grid = document.FindGrid(id);
                // FindGrid may return null, which is tested before Usable. A set that is undefined
                // or unusable is listed by its bare identifier, and a usable one as, for example,
                // "name (web mercator, zooms 0-18)".
                grids.push_back(grid != nullptr && grid->Usable()
                                    ? id +
                                          (grid->m_nGrid == GRID_MERCATOR ? " (web mercator"
                                                                          : " (WorldCRS84Quad") +
                                          ", zooms " + std::to_string(grid->m_nZoom1) + "-" +
                                          std::to_string(grid->m_nZoom2) + ")"
                                    : id);
            }
            out += "    grids:    " + join(grids) + "\n";
        } else {
            // The zooms and the scheme belong to the document, not the layer, which is enough
            // because a TileJSON has a single layer.
            out += "    zooms:    " + std::to_string(document.m_nMinZoom) + "-" +
                   std::to_string(document.m_nMaxZoom) + (document.m_bTms ? ", tms" : ", xyz") +
                   "\n";
        }
        if (!layer.m_strAttribution.empty()) {
            out += "    attribution: " + layer.m_strAttribution + "\n";
        }
    }
    return out;
}
