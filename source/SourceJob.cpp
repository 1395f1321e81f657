/*
 * Turns one layer of a capabilities or TileJSON document into the settings of a tile job: URL
 * template, scheme, grid, zooms, area and file mask. Make runs first; it clears the object, finds
 * the layer and hands over to the method for the document's kind, which fills the fields or fails
 * with a message. Apply then copies them into JobSettings, leaving what the user gave, and asks
 * UrlFor for the template that fits the final zooms. Braces in the server's text are
 * percent-escaped on the way, so that those left in a template are the job's own placeholders.
 */
#include "source/SourceJob.h"

#include <algorithm>
#include <cctype>

#include "geo/TileScheme.h"

namespace {

// When a source gives no extent, the job covers the whole grid.
constexpr const char* WORLD_AREA = "-180,-85.051129,180,85.051129";

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool IsHttpUrl(std::string_view url) {
    const std::string lower = Lower(url.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string Join(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out.empty() ? std::string("none") : out;
}

// A server's URL as a template holds it: its braces escaped, so that they stay text.
std::string EscapeBraces(std::string_view url) {
    // A server's "a{b}" becomes "a%7Bb%7D", which cannot be mistaken for a placeholder of the job.
    std::string out;
    for (const char c : url) {
        out += c == '{' ? std::string("%7B") : c == '}' ? std::string("%7D") : std::string(1, c);
    }
    return out;
}

// The base URL with a query to which parameters are appended.
std::string QueryBase(std::string_view url) {
    // The fragment is cut off first, since parameters after a '#' would not be sent. Then "/wms"
    // gives "/wms?", "/wms?map=a" gives "/wms?map=a&", and a base that already ends in '?' or '&'
    // stays as it is.
    std::string base = EscapeBraces(url);
    const std::size_t hash = base.find('#');
    base = base.substr(0, hash);
    if (base.find('?') == std::string::npos) {
        return base + "?";
    }
    return base.back() == '?' || base.back() == '&' ? base : base + "&";
}

// EscapeQueryValue lets '/' through, which inside a path would start a new segment; "a/b" has to
// become "a%2Fb" to stay one value.
std::string EscapeSegment(std::string_view value) {
    std::string out = EscapeQueryValue(value);
    std::string segment;
    for (const char c : out) {
        segment += c == '/' ? std::string("%2F") : std::string(1, c);
    }
    return segment;
}

// The format: the one asked for (which the layer must offer), else PNG, JPEG, WebP, any
// image, the first.
bool PickFormat(const SourceLayer& layer, const std::string& asked, std::string& format,
                std::string& error) {
    // The layer's own spelling is returned, not the user's: an asked "IMAGE/PNG" gives the offered
    // "image/png", as the value goes back to the server in the request. A layer that lists no
    // formats gives nothing to check against, so the asked one is taken as it is.
    if (!asked.empty()) {
        for (const std::string& offered : layer.m_formats) {
            if (Lower(offered) == Lower(asked)) {
                format = offered;
                return true;
            }
        }
        if (layer.m_formats.empty()) {
            format = asked;
            return true;
        }
        error = "--format " + Quoted(asked) + ": layer " + Quoted(layer.m_strName) + " offers " +
                Join(layer.m_formats);
        return false;
    }
    // The preference is the outer loop, so its order wins over the layer's: a layer listing JPEG
    // before PNG still gives PNG.
    for (const char* preferred : {"image/png", "image/jpeg", "image/webp"}) {
        for (const std::string& offered : layer.m_formats) {
            if (Lower(offered) == preferred) {
                format = offered;
                return true;
            }
        }
    }
    for (const std::string& offered : layer.m_formats) {
        if (Lower(offered).rfind("image/", 0) == 0) {
            format = offered;
            return true;
        }
    }
    format = layer.m_formats.empty() ? "image/png" : layer.m_formats.front();
    return true;
}

// Searches the format for the words in table order, so parameters and longer type names still
// match: "image/png; mode=8bit" gives "png" and "application/vnd.mapbox-vector-tile" gives "pbf".
// A format with none of the words gives "tile".
std::string ExtensionOf(const std::string& format) {
    const std::string lower = Lower(format);
    const std::pair<const char*, const char*> EXTENSIONS[] = {
        {"png", "png"}, {"jpeg", "jpg"}, {"jpg", "jpg"},           {"webp", "webp"},
        {"gif", "gif"}, {"tiff", "tif"}, {"mapbox-vector", "pbf"}, {"protobuf", "pbf"},
        {"pbf", "pbf"}, {"mvt", "pbf"},
    };
    for (const auto& [word, extension] : EXTENSIONS) {
        if (lower.find(word) != std::string::npos) {
            return extension;
        }
    }
    return "tile";
}

// m_bStyle separates no choice, which takes the layer's default, from an empty style the user
// gave, which is accepted without a look at the list. Other names must match one of the layer's
// styles exactly, case included.
bool PickStyle(const SourceLayer& layer, const SourceChoice& choice, std::string& style,
               std::string& error) {
    if (!choice.m_bStyle) {
        style = layer.m_strDefaultStyle;
        return true;
    }
    if (choice.m_strStyle.empty() || std::find(layer.m_styles.begin(), layer.m_styles.end(),
                                               choice.m_strStyle) != layer.m_styles.end()) {
        style = choice.m_strStyle;
        return true;
    }
    error = "--style " + Quoted(choice.m_strStyle) + ": layer " + Quoted(layer.m_strName) +
            " has the styles " + Join(layer.m_styles);
    return false;
}

}  // namespace

// Escapes byte by byte, so a UTF-8 letter of two bytes becomes two escapes. ':', ',' and '/' stay,
// which keeps "EPSG:3857" and "image/png" readable, while "a b" becomes "a%20b". '&', '=', '%' and
// braces are escaped, so a value can neither end its parameter nor pass for a placeholder.
std::string EscapeQueryValue(std::string_view value) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':' ||
            c == ',' || c == '/') {
            out += c;
        } else {
            out += '%';
            out += HEX[u >> 4];
            out += HEX[u & 15];
        }
    }
    return out;
}

// Picks the layer and fills the fields for Apply. The object is reset first, so nothing of an
// earlier call stays, and attribution and area are set before the kind's own method runs; after
// false the fields may therefore be partly filled and only the error counts.
bool CSourceJob::Make(const SourceDocument& document, const SourceChoice& choice,
                      std::string& error) {
    *this = CSourceJob{};
    const SourceLayer* layer = document.FindLayer(choice.m_strLayer);
    if (layer == nullptr) {
        std::vector<std::string> names;
        for (const SourceLayer& each : document.m_layers) {
            if (names.size() == 20) {
                names.push_back("...");
                break;
            }
            names.push_back(each.m_strName);
        }
        error = "--layer " + Quoted(choice.m_strLayer) + ": the " + SourceKindText(document) +
                " has no such layer (it has " + Join(names) + ")";
        return false;
    }
    m_strAttribution = layer->m_strAttribution;
    m_bArea = true;
    m_strArea = layer->m_bExtent ? AreaText(layer->m_extent) : WORLD_AREA;
    switch (document.m_kind) {
        case SourceKind::WMS:
            return MakeWms(document, *layer, choice, error);
        case SourceKind::WMTS:
            return MakeWmts(document, *layer, choice, error);
        case SourceKind::TILEJSON:
            // TileJSON names no grid: its tiles are Web Mercator tiles.
            if (choice.m_nGrid > GRID_MERCATOR) {
                error = std::string(
                            "a TileJSON source's tiles lie on the Web Mercator grid, not "
                            "on the ") +
                        GridOrMercator(choice.m_nGrid).m_szLabel + " grid --grid names";
                return false;
            }
            return MakeTileJson(document, *layer, error);
    }
    return false;
}

// Finds a CRS that the layer offers and the user's choice allows, then style and format, and
// writes a GetMap URL in which {bbox} is the one placeholder. One request is one 256-pixel tile.
bool CSourceJob::MakeWms(const SourceDocument& document, const SourceLayer& layer,
                         const SourceChoice& choice, std::string& error) {
    if (!choice.m_strGrid.empty()) {
        error = "--tilematrixset is for WMTS sources; this is a " + SourceKindText(document);
        return false;
    }
    // Any version but 1.3.0 is treated as 1.1.1, which decides the axis order below, the name of
    // the CRS parameter and the version asked for.
    const bool v130 = document.m_strVersion == "1.3.0";
    // Web Mercator first; else the geographic grid, whose boxes a WMS 1.3.0 server takes in
    // EPSG:4326 latitudes first and in CRS:84 (and any WMS 1.1.1 server) longitudes first.
    struct Wanted {
        const char* m_szCrs;
        std::int32_t m_nGrid;
    };
    const Wanted WANTED[] = {
        {"EPSG:3857", GRID_MERCATOR},
        {"EPSG:900913", GRID_MERCATOR},
        {"EPSG:4326", v130 ? GRID_EPSG4326 : GRID_CRS84},
        {"CRS:84", GRID_CRS84},
    };
    std::string crs;
    for (const Wanted& wanted : WANTED) {
        const bool geographic = wanted.m_nGrid != GRID_MERCATOR;
        // A grid the user gave tells only Web Mercator from degrees here: either geographic grid
        // lets both the EPSG:4326 and the CRS:84 row through, and the order of the degrees comes
        // from the row that matches.
        if (choice.m_nGrid >= 0 && (choice.m_nGrid != GRID_MERCATOR) != geographic) {
            continue;
        }
        for (const std::string& offered : layer.m_crs) {
            // The first match stays, because crs is no longer empty afterwards; a layer that lists
            // CRS:84 before EPSG:3857 still ends on EPSG:3857. The server's spelling is kept for
            // the request.
            if (crs.empty() && Lower(offered) == Lower(wanted.m_szCrs)) {
                crs = offered;
                m_nGrid = wanted.m_nGrid;
            }
        }
    }
    if (crs.empty()) {
        error = "layer " + Quoted(layer.m_strName) + " offers " +
                (choice.m_nGrid < 0 ? std::string("no EPSG:3857, EPSG:4326 or CRS:84")
                 : choice.m_nGrid == GRID_MERCATOR ? std::string("no EPSG:3857")
                                                   : std::string("no EPSG:4326 or CRS:84")) +
                " (its CRSs: " + Join(layer.m_crs) +
                "); jobs are made on the web mercator grid (EPSG:3857) or the geographic one "
                "(EPSG:4326, CRS:84)";
        return false;
    }
    std::string style;
    std::string format;
    if (!PickStyle(layer, choice, style, error) ||
        !PickFormat(layer, choice.m_strFormat, format, error)) {
        return false;
    }
    if (!IsHttpUrl(document.m_strRequestUrl)) {
        error = "the WMS capabilities name no http or https URL for GetMap";
        return false;
    }
    const std::string version = v130 ? "1.3.0" : "1.1.1";
    m_strUrl = QueryBase(document.m_strRequestUrl) + "SERVICE=WMS&VERSION=" + version +
               "&REQUEST=GetMap&LAYERS=" + EscapeQueryValue(layer.m_strName) +
               "&STYLES=" + EscapeQueryValue(style) + (v130 ? "&CRS=" : "&SRS=") +
               EscapeQueryValue(crs) + "&FORMAT=" + EscapeQueryValue(format) +
               "&WIDTH=256&HEIGHT=256&BBOX={bbox}";
    m_nScheme = SCHEME_XYZ;
    m_strExtension = ExtensionOf(format);
    m_strSummary = "WMS " + version + " layer " + layer.m_strName + ", " + crs + ", " + format;
    return true;
}

// Chooses a TileMatrixSet, then builds the tile URL in two halves around the zoom, from the
// layer's REST template when it has one for the format, else from the KVP address. The zoom
// placeholder is left out here, as UrlFor may have to put zeros before it.
bool CSourceJob::MakeWmts(const SourceDocument& document, const SourceLayer& layer,
                          const SourceChoice& choice, std::string& error) {
    const std::string ONLY =
        "; only the web-mercator grid (GoogleMapsCompatible: EPSG:3857, 256-pixel tiles, the "
        "standard scales) and WorldCRS84Quad (CRS84, two 256-pixel tiles at zoom 0) can be "
        "used";
    // The grid the user gave, when a set is not on it.
    const auto offGrid = [&choice](const SourceGrid& each) {
        return choice.m_nGrid >= 0 &&
               (choice.m_nGrid != GRID_MERCATOR) != (each.m_nGrid != GRID_MERCATOR);
    };
    const SourceGrid* grid = nullptr;
    if (!choice.m_strGrid.empty()) {
        if (std::find(layer.m_grids.begin(), layer.m_grids.end(), choice.m_strGrid) ==
            layer.m_grids.end()) {
            error = "--tilematrixset " + Quoted(choice.m_strGrid) + ": layer " +
                    Quoted(layer.m_strName) + " has the TileMatrixSets " + Join(layer.m_grids);
            return false;
        }
        grid = document.FindGrid(choice.m_strGrid);
        if (grid == nullptr) {
            error = "TileMatrixSet " + Quoted(choice.m_strGrid) +
                    " is not described in the capabilities";
            return false;
        }
        if (!grid->Usable()) {
            error = "TileMatrixSet " + Quoted(grid->m_strId) +
                    " cannot be used: " + grid->m_strUnusable + ONLY;
            return false;
        }
        if (offGrid(*grid)) {
            error = "TileMatrixSet " + Quoted(grid->m_strId) + " is not on the grid --grid " +
                    "names (" + GridOrMercator(choice.m_nGrid).m_szLabel + ")";
            return false;
        }
    } else {
        std::vector<std::string> others;
        for (const std::string& id : layer.m_grids) {
            const SourceGrid* each = document.FindGrid(id);
            // The first usable set is taken, and replaced only when it is geographic and a later
            // one is Web Mercator: of a CRS84 set followed by a mercator one, the second wins. The
            // notes in others are read only when no set was found.
            if (each != nullptr && each->Usable() && !offGrid(*each) &&
                (grid == nullptr ||
                 (grid->m_nGrid != GRID_MERCATOR && each->m_nGrid == GRID_MERCATOR))) {
                // Web Mercator first, as for a WMS.
                grid = each;
                continue;
            }
            others.push_back(id + (each == nullptr   ? " (not described)"
                                   : !each->Usable() ? " (" + each->m_strUnusable + ")"
                                   : offGrid(*each)  ? " (not on the grid --grid names)"
                                                     : " (usable)"));
        }
        if (grid == nullptr) {
            error = "layer " + Quoted(layer.m_strName) +
                    " has no TileMatrixSet that can be used (it has " + Join(others) + ")" + ONLY;
            return false;
        }
    }
    std::string style;
    std::string format;
    if (!PickStyle(layer, choice, style, error) ||
        !PickFormat(layer, choice.m_strFormat, format, error)) {
        return false;
    }
    if (style.empty()) {
        style = "default";
    }
    auto dimensionValue = [&](std::string_view name, std::string& value) {
        for (const auto& [id, fallback] : layer.m_dimensions) {
            if (Lower(id) == Lower(name)) {
                value = fallback;
                return true;
            }
        }
        return false;
    };
    // Checked for every dimension, whether or not the URL will name it; a tile request has no
    // other source for the value.
    for (const auto& [id, fallback] : layer.m_dimensions) {
        if (fallback.empty()) {
            error = "layer " + Quoted(layer.m_strName) + " has the dimension " + Quoted(id) +
                    " without a default value";
            return false;
        }
    }

    // The format was settled above, so a template for another format is passed over, even when it
    // is the only one; KVP is tried then.
    const std::string* resource = nullptr;
    for (const auto& [resourceFormat, text] : layer.m_resourceUrls) {
        if (resource == nullptr && Lower(resourceFormat) == Lower(format)) {
            resource = &text;
        }
    }
    std::string before;
    std::string after;
    const char* encoding = "REST";
    if (resource != nullptr) {
        if (!IsHttpUrl(*resource)) {
            error = "the tile template of layer " + Quoted(layer.m_strName) +
                    " is no http or https URL";
            return false;
        }
        // The template's variables, each replaced; the zoom's name splits it in two.
        std::string* out = &before;
        // Text goes to before until {TileMatrix} turns out to after. With style "default" and set
        // "GM", "/{Style}/{TileMatrixSet}/{TileMatrix}/{TileRow}/{TileCol}.png" gives before
        // "/default/GM/" and after "/{y}/{x}.png". The zoom is counted, as a second one would have
        // no place in a single pair of halves.
        int matrices = 0;
        bool row = false;
        bool column = false;
        const std::string& text = *resource;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t open = text.find('{', at);
            *out += EscapeBraces(std::string_view(text).substr(at, open - at));
            if (open == std::string::npos) {
                break;
            }
            const std::size_t close = text.find('}', open);
            if (close == std::string::npos) {
                *out += EscapeBraces(std::string_view(text).substr(open));
                break;
            }
            const std::string name = text.substr(open + 1, close - open - 1);
            std::string value;
            if (name == "TileMatrixSet") {
                *out += EscapeSegment(grid->m_strId);
            } else if (name == "TileMatrix") {
                ++matrices;
                out = &after;
            } else if (name == "TileRow") {
                *out += "{y}";
                row = true;
            } else if (name == "TileCol") {
                *out += "{x}";
                column = true;
            } else if (name == "Style") {
                *out += EscapeSegment(style);
            } else if (name == "Layer") {
                *out += EscapeSegment(layer.m_strName);
            } else if (dimensionValue(name, value)) {
                *out += EscapeSegment(value);
            } else {
                error = "the tile template of layer " + Quoted(layer.m_strName) + " names {" +
                        name.substr(0, 60) + "}, for which the capabilities give no value";
                return false;
            }
            at = close + 1;
        }
        if (matrices != 1 || !row || !column) {
            error = "the tile template of layer " + Quoted(layer.m_strName) +
                    " does not name {TileMatrix}, {TileRow} and {TileCol} once each";
            return false;
        }
    } else if (IsHttpUrl(document.m_strRequestUrl)) {
        encoding = "KVP";
        before = QueryBase(document.m_strRequestUrl) +
                 "SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=" +
                 EscapeQueryValue(layer.m_strName) + "&STYLE=" + EscapeQueryValue(style) +
                 "&FORMAT=" + EscapeQueryValue(format) +
                 "&TILEMATRIXSET=" + EscapeQueryValue(grid->m_strId) + "&TILEMATRIX=";
        after = "&TILEROW={y}&TILECOL={x}";
        for (const auto& [id, value] : layer.m_dimensions) {
            after += "&" + EscapeQueryValue(id) + "=" + EscapeQueryValue(value);
        }
    } else {
        error = "layer " + Quoted(layer.m_strName) + " has no tile template for " + format +
                " and the capabilities name no KVP GetTile URL";
        return false;
    }
    const bool kvp = resource == nullptr;
    // The same identifier is escaped for where it stands: a '/' may stay in a query but not in a
    // path segment.
    auto idPart = [kvp](const std::string& text) {
        return kvp ? EscapeQueryValue(text) : EscapeSegment(text);
    };
    // Identifiers such as "EPSG:3857:7" put "EPSG:3857:" at the end of the first half and nothing
    // at the start of the second; UrlFor adds the placeholder for the 7 between them.
    m_strUrlBefore = before + idPart(grid->m_strIdPrefix);
    m_strUrlAfter = idPart(grid->m_strIdSuffix) + after;
    m_nIdWidth = grid->m_nIdWidth;
    m_bZoomInUrl = true;
    m_nScheme = SCHEME_XYZ;
    m_nGrid = grid->m_nGrid;
    m_bZoom = true;
    m_nZoom1 = grid->m_nZoom1;
    m_nZoom2 = grid->m_nZoom2;
    m_strExtension = ExtensionOf(format);
    m_strSummary = "WMTS layer " + layer.m_strName + ", TileMatrixSet " + grid->m_strId + " (" +
                   encoding + "), " + format;
    return true;
}

// Rewrites the template with the job's placeholders, and derives the row numbering and the file
// extension. m_nGrid keeps the value that the reset in Make gave it.
bool CSourceJob::MakeTileJson(const SourceDocument& document, const SourceLayer& layer,
                              std::string& error) {
    const std::string& text = document.m_strTemplate;
    if (!IsHttpUrl(text)) {
        error = "the TileJSON's tile template is no http or https URL";
        return false;
    }
    bool z = false, x = false, y = false, flipped = false;
    std::string url;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t open = text.find('{', at);
        url += EscapeBraces(std::string_view(text).substr(at, open - at));
        if (open == std::string::npos) {
            break;
        }
        const std::size_t close = text.find('}', open);
        if (close == std::string::npos) {
            url += EscapeBraces(std::string_view(text).substr(open));
            break;
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        if (name == "z" || name == "x" || name == "y") {
            (name == "z" ? z : name == "x" ? x : y) = true;
            url += "{" + name + "}";
        } else if (name == "-y") {
            // Rows from the south in an XYZ document: the TMS numbering.
            flipped = true;
            url += "{y}";
        } else {
            error = "the TileJSON's tile template names {" + name.substr(0, 60) +
                    "}, which has no value here ({z}, {x} and {y} have)";
            return false;
        }
        at = close + 1;
    }
    // Exactly one of {y} and {-y} must be there, since both become {y} in the job's URL and the
    // scheme can number rows just one way.
    if (!z || !x || !(y || flipped) || (y && flipped)) {
        error = "the TileJSON's tile template does not name {z}, {x} and {y} once each";
        return false;
    }
    m_strUrl = url;
    // The two ways to say south-first rows cancel out: tms with {y}, or xyz with {-y}, gives TMS,
    // while tms with {-y} gives XYZ.
    m_nScheme = document.m_bTms != flipped ? SCHEME_TMS : SCHEME_XYZ;
    m_bZoom = document.m_bZoom;
    m_nZoom1 = document.m_nMinZoom;
    m_nZoom2 = document.m_nMaxZoom;
    // The extension of the template's path, else of the format.
    const std::string path = text.substr(0, text.find('?'));
    // The dot must come after the last slash, or one in the host name would count.
    // "/{z}/{x}/{y}.png?key=a" gives "png"; "/{z}/{x}/{y}" gives no extension and falls back to
    // the first format, then to "tile".
    const std::size_t dot = path.rfind('.');
    const std::string extension =
        dot != std::string::npos && dot > path.rfind('/') ? Lower(path.substr(dot + 1)) : "";
    const bool plain = !extension.empty() && extension.size() <= 5 &&
                       std::all_of(extension.begin(), extension.end(),
                                   [](unsigned char c) { return std::isalnum(c); });
    m_strExtension = plain                     ? extension
                     : layer.m_formats.empty() ? std::string("tile")
                                               : ExtensionOf(layer.m_formats.front());
    m_strSummary = SourceKindText(document) + " " + layer.m_strName + ", " +
                   (m_nScheme == SCHEME_TMS ? "tms" : "xyz");
    return true;
}

// Gives the template for the zooms z1 to z2. A zero width needs no padding. Otherwise the zeros
// are fixed text before {z}, so they fit only zooms with equally many digits: with width 2, zooms
// 3 to 9 give "0{z}", 10 to 15 give "{z}", and 8 to 12 fail.
bool CSourceJob::UrlFor(std::int32_t z1, std::int32_t z2, std::string& url,
                        std::string& error) const {
    if (!m_bZoomInUrl) {
        url = m_strUrl;
        return true;
    }
    if (m_nIdWidth == 0) {
        url = m_strUrlBefore + "{z}" + m_strUrlAfter;
        return true;
    }
    const std::size_t digits = std::to_string(z1).size();
    const std::size_t width = static_cast<std::size_t>(m_nIdWidth);
    if (std::to_string(z2).size() != digits || digits > width) {
        error = "the server names its zoom levels with " + std::to_string(width) +
                " digits (such as \"" + std::string(width, '0') +
                "\"), and one job can only name zooms with as many digits as each other: run "
                "zooms below 10 and from 10 as two jobs (--zoom " +
                std::to_string(z1) + "-9 and --zoom 10-" + std::to_string(z2) + ")";
        return false;
    }
    url = m_strUrlBefore + std::string(width - digits, '0') + "{z}" + m_strUrlAfter;
    return true;
}

// Copies the fields that given does not report as the user's. The zooms must be settled before the
// URL, because UrlFor pads for the range the job will run, the user's own zooms included. After
// false the zooms may already have been changed.
bool CSourceJob::Apply(JobSettings& settings, const std::function<bool(std::string_view)>& given,
                       std::string& error) const {
    if (m_bZoom && !given("Zoom1")) {
        settings.Zoom1 = m_nZoom1;
    }
    if (m_bZoom && !given("Zoom2")) {
        settings.Zoom2 = m_nZoom2;
    }
    if (!given("Url")) {
        std::string url;
        if (!UrlFor(settings.Zoom1, settings.Zoom2, url, error)) {
            return false;
        }
        settings.Url = url;
    }
    if (!given("Method")) {
        settings.Method = 0;
    }
    if (!given("Scheme")) {
        settings.Scheme = m_nScheme;
    }
    // A grid the user gave picks Web Mercator or degrees (Make offered the layer on it); the
    // order of a box's degrees is the URL's, which the source made.
    if (!given("Grid") || (settings.Grid != GRID_MERCATOR && m_nGrid != GRID_MERCATOR)) {
        // For example, a given CRS84 grid becomes EPSG4326 when Make chose EPSG:4326 from a WMS
        // 1.3.0, whose boxes start with the latitude; a given Web Mercator grid stays.
        settings.Grid = m_nGrid;
    }
    if (m_bArea && !given("Area")) {
        settings.Area = m_strArea;
    }
    // A mask that differs from the default is kept even when given does not report it.
    if (!given("Filemask") && settings.Filemask == JobSettings{}.Filemask) {
        settings.Filemask = "{z}/{x}/{y}." + m_strExtension;
    }
    return true;
}
