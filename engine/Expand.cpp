#include "engine/Expand.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "engine/JobSettings.h"
#include "engine/Text.h"
#include "geo/MapGrid.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"

namespace {

// Widths come unchecked from stored settings; a width of two billion would ask for gigabytes
// per tile. Values beyond this many characters are treated as this many.
constexpr std::int32_t MAX_FILL_WIDTH = 255;

// The names in the order in which they are replaced: x, y, tilex, tiley; then x.k, y.k,
// tilex.k, tiley.k for k = 1 to 9; then time; then, with a scheme, z, q, bbox, width and height.
enum : int {
    NAME_TIME = 40,
    NAME_Z = 41,
    NAME_Q = 42,
    NAME_BBOX = 43,
    NAME_WIDTH = 44,
    NAME_HEIGHT = 45,
    NAME_COUNT = 46,
    CLASSIC_NAME_COUNT = 41,
};

std::string Magnitude(std::int32_t value) {
    const std::uint64_t magnitude =
        value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(std::int64_t{value})
                  : static_cast<std::uint64_t>(value);
    return UInt64ToString(magnitude);
}

// "%0*d": at least |width| characters, the sign counted. A positive width fills with zeros
// after the sign; a negative one means left adjustment, which fills with spaces on the right.
std::string ZeroFilled(std::int32_t value, std::int32_t width) {
    std::string text = value < 0 ? "-" : "";
    const std::string digits = Magnitude(value);
    const bool left = width < 0;
    const std::size_t want =
        static_cast<std::size_t>(left ? (width < -MAX_FILL_WIDTH ? MAX_FILL_WIDTH : -width)
                                      : (width > MAX_FILL_WIDTH ? MAX_FILL_WIDTH : width));
    const std::size_t have = text.size() + digits.size();
    if (!left && have < want) {
        text.append(want - have, '0');
    }
    text += digits;
    if (left && have < want) {
        text.append(want - have, ' ');
    }
    return text;
}

// "%.*f" of value / 10^decimals, built from the digits so that it is exact and does not
// depend on the locale's decimal point.
std::string FixedPoint(std::int32_t value, int decimals) {
    std::string digits = Magnitude(value);
    if (digits.size() < static_cast<std::size_t>(decimals) + 1) {
        digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, '.');
    return value < 0 ? "-" + digits : digits;
}

// X1 + step * index as the 32-bit arithmetic of the plan gives it, wrapping instead of
// overflowing.
std::int32_t CoordinateValue(std::int32_t first, std::int32_t step, std::int32_t index) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(first) +
                                     static_cast<std::uint32_t>(step) *
                                         static_cast<std::uint32_t>(index));
}

bool HasSchemeVariables(const JobSettings& settings, std::int32_t zoom) {
    return IsGridScheme(settings.Scheme) && zoom >= 0 && zoom <= MAX_ZOOM;
}

// The values of one tile, each made the first time a text asks for it: a quadkey or a bbox
// costs nothing for a template that does not hold one.
class CTileValues {
public:
    CTileValues(const JobSettings& settings, std::int32_t tileX, std::int32_t tileY,
                std::uint64_t time, std::int32_t zoom)
        : m_settings(settings),
          m_nTileX(tileX),
          m_nTileY(tileY),
          m_nTime(time),
          m_nZoom(zoom),
          m_bScheme(HasSchemeVariables(settings, zoom)) {}

    bool HasScheme() const { return m_bScheme; }

    // The value of variable `name`; valid until the next call.
    std::string_view Value(int name) {
        const std::uint64_t bit = std::uint64_t{1} << name;
        if ((m_nMade & bit) == 0) {
            m_offsets[name] = static_cast<std::uint32_t>(m_strValues.size());
            m_strValues += Make(name);
            m_lengths[name] = static_cast<std::uint32_t>(m_strValues.size() - m_offsets[name]);
            m_nMade |= bit;
        }
        return std::string_view(m_strValues).substr(m_offsets[name], m_lengths[name]);
    }

private:
    std::int32_t Coordinate(int base) const {
        switch (base) {
            case 0:
                return CoordinateValue(m_settings.X1, m_settings.Stepx, m_nTileX);
            case 1:
                return CoordinateValue(m_settings.Y1, m_settings.Stepy, m_nTileY);
            case 2:
                return m_nTileX;
            default:
                return m_nTileY;
        }
    }

    // The XYZ row of the tile, which a quadkey and the bounds are made from.
    std::int64_t XyzRow() const { return ::XyzRow(m_settings.Scheme, m_nZoom, Coordinate(1)); }

    std::string Make(int name) const {
        if (name < 4) {
            return ZeroFilled(Coordinate(name), name < 2 ? m_settings.Minxy : m_settings.Mintile);
        }
        if (name < NAME_TIME) {
            return FixedPoint(Coordinate(name % 4), (name - 4) / 4 + 1);
        }
        switch (name) {
            case NAME_TIME:
                return UInt64ToString(m_nTime);
            case NAME_Z:
                return UInt64ToString(static_cast<std::uint64_t>(m_nZoom));
            case NAME_Q:
                return Quadkey(m_nZoom, Coordinate(0), XyzRow());
            case NAME_BBOX:
                return Bbox();
            default:
                return UInt64ToString(
                    static_cast<std::uint64_t>(MetatilePixels(m_settings, m_nZoom)));
        }
    }

    std::string Bbox() const {
        const MapGrid& grid = GridOrMercator(m_settings.Grid);
        const std::int32_t tiles = MetatileSide(m_settings, m_nZoom);
        const std::int32_t buffer = MetatileBuffer(m_settings);
        const std::int64_t column = Coordinate(0);
        const std::int64_t row = XyzRow();
        if (tiles == 1 && buffer == 0) {
            return FormatGridBbox(grid, GridTileBounds(grid, m_nZoom, column, row));
        }
        // The grid-aligned block that holds the tile, grown by the buffer: its edges are pixel
        // lines of the zoom's grid, each computed as the grid computes a tile's edge (one
        // product, one difference), so that without a buffer they are the tiles' edges.
        const std::int64_t west = FloorMultiple(column, tiles) * TILE_PIXELS - buffer;
        const std::int64_t north = FloorMultiple(row, tiles) * TILE_PIXELS - buffer;
        const std::int64_t side = std::int64_t{tiles} * TILE_PIXELS + 2 * buffer;
        const double pixel = GridPixelSize(grid, m_nZoom);
        const double westEdge = GridWestEdge(grid);
        const double northEdge = GridNorthEdge(grid);
        const auto east = [&](std::int64_t index) {
            return static_cast<double>(index) * pixel + westEdge;
        };
        // 0 - 0 is +0, never "-0".
        const auto south = [&](std::int64_t index) {
            return 0.0 - (static_cast<double>(index) * pixel - northEdge);
        };
        return FormatGridBbox(grid,
                              {east(west), south(north + side), east(west + side), south(north)});
    }

    static std::int64_t FloorMultiple(std::int64_t value, std::int64_t step) {
        const std::int64_t q = value / step;
        return (value % step < 0 ? q - 1 : q) * step;
    }

    const JobSettings& m_settings;
    std::int32_t m_nTileX;
    std::int32_t m_nTileY;
    std::uint64_t m_nTime;
    std::int32_t m_nZoom;
    bool m_bScheme;
    // The values made so far, one after another: a template uses few of the names, and one
    // buffer costs less to set up than one string per name.
    std::string m_strValues;
    std::uint32_t m_offsets[NAME_COUNT];
    std::uint32_t m_lengths[NAME_COUNT];
    std::uint64_t m_nMade = 0;
};

struct DelimiterPair {
    std::string_view m_open;
    std::string_view m_close;
    // Every variable written with this pair, in the order of replacement.
    std::vector<std::string> m_names;
};

std::vector<std::string> VariableNames(std::string_view open, std::string_view close) {
    static const char* const BASES[] = {"x", "y", "tilex", "tiley"};
    std::vector<std::string> names;
    const auto add = [&](const std::string& name) {
        names.push_back(std::string(open) + name + std::string(close));
    };
    for (const char* base : BASES) {
        add(base);
    }
    for (int k = 1; k <= 9; ++k) {
        for (const char* base : BASES) {
            add(std::string(base) + "." + static_cast<char>('0' + k));
        }
    }
    add("time");
    add("z");
    add("q");
    add("bbox");
    add("width");
    add("height");
    return names;
}

const DelimiterPair (&DelimiterPairs())[2] {
    static const DelimiterPair PAIRS[2] = {{"{", "}", VariableNames("{", "}")},
                                           {"%7B", "%7D", VariableNames("%7B", "%7D")}};
    return PAIRS;
}

bool StartsWith(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.size() >= at && text.size() - at >= prefix.size() &&
           std::memcmp(text.data() + at, prefix.data(), prefix.size()) == 0;
}

// The variable whose name starts at `at` and is closed by `close`: its number, and in `end`
// the position behind the closing delimiter; -1 when none is.
int MatchName(std::string_view text, std::size_t at, std::string_view close, bool scheme,
              std::size_t& end) {
    int base = -1;
    std::size_t length = 0;
    if (StartsWith(text, at, "tile")) {
        if (StartsWith(text, at, "tilex")) {
            base = 2;
        } else if (StartsWith(text, at, "tiley")) {
            base = 3;
        }
        length = 5;
    } else if (StartsWith(text, at, "x")) {
        base = 0;
        length = 1;
    } else if (StartsWith(text, at, "y")) {
        base = 1;
        length = 1;
    } else {
        int name = -1;
        if (StartsWith(text, at, "time")) {
            name = NAME_TIME;
            length = 4;
        } else if (scheme && StartsWith(text, at, "z")) {
            name = NAME_Z;
            length = 1;
        } else if (scheme && StartsWith(text, at, "q")) {
            name = NAME_Q;
            length = 1;
        } else if (scheme && StartsWith(text, at, "bbox")) {
            name = NAME_BBOX;
            length = 4;
        } else if (scheme && StartsWith(text, at, "width")) {
            name = NAME_WIDTH;
            length = 5;
        } else if (scheme && StartsWith(text, at, "height")) {
            name = NAME_HEIGHT;
            length = 6;
        }
        if (name < 0 || !StartsWith(text, at + length, close)) {
            return -1;
        }
        end = at + length + close.size();
        return name;
    }
    if (base < 0) {
        return -1;
    }
    const std::size_t after = at + length;
    if (StartsWith(text, after, close)) {
        end = after + close.size();
        return base;
    }
    if (text.size() - after >= 2 && text[after] == '.' && text[after + 1] >= '1' &&
        text[after + 1] <= '9' && StartsWith(text, after + 2, close)) {
        end = after + 2 + close.size();
        return 4 + (text[after + 1] - '1') * 4 + base;
    }
    return -1;
}

// One pass in a single sweep: every variable of the pair replaced where it stands. This is what
// the replacements one name after another give as long as no replacement completes a name with
// the text around it. Values hold only digits, '-', '.', ',' and blanks, never a delimiter's
// first byte, so a completed name must contain a whole value, and only a one-digit value can
// stand inside a name: as the k of "x.k" (after a '.') or the 7 of "%7B" or "%7D" (after a
// '%'). An empty value (the quadkey at zoom 0) can join the text on its two sides. False, with
// `out` of no use, when the sweep meets one of those; the pass then takes the slow road.
bool SweepPass(std::string_view text, const DelimiterPair& pair, CTileValues& values,
               std::string& out) {
    out.clear();
    out.reserve(text.size() + 16);
    std::size_t copied = 0;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(pair.m_open, from);
        if (at == std::string_view::npos) {
            out.append(text.substr(copied));
            return true;
        }
        const std::size_t nameAt = at + pair.m_open.size();
        std::size_t end = 0;
        const int name = MatchName(text, nameAt, pair.m_close, values.HasScheme(), end);
        if (name < 0) {
            // No variable starts inside an opening delimiter: "{" is one byte, and "%7B" holds
            // no other '%'.
            from = nameAt;
            continue;
        }
        const std::string_view value = values.Value(name);
        if (value.empty() ||
            (value.size() == 1 && at > 0 && (text[at - 1] == '.' || text[at - 1] == '%'))) {
            return false;
        }
        out.append(text.substr(copied, at - copied));
        out.append(value);
        copied = end;
        from = end;
    }
}

// ReplaceAll(text, name, value) in one sweep: the result is built as a stack, and a name is
// replaced as soon as the bytes on the stack end with it. The first occurrence ends first, as
// every occurrence has the same length, so this finds the same occurrences as ReplaceAll's
// search from the start. A value shorter than the name may complete another occurrence with
// what stands before it, which ReplaceAll's restart finds: the value's bytes go through the same
// test. A value at least as long is never searched again (ReplaceAll goes on behind it), so an
// occurrence must then start at `floor` or later.
std::string ReplaceInOneSweep(std::string_view text, std::string_view name,
                              std::string_view value) {
    const std::size_t length = name.size();
    const char last = name.back();
    const bool shrinks = value.size() < length;
    std::string out;
    out.reserve(text.size());
    std::size_t floor = 0;
    // Value bytes still to be pushed: for each replacement in progress, how many are pushed.
    std::vector<std::size_t> pending;
    const auto endsWithName = [&] {
        return out.back() == last && out.size() >= length && out.size() - length >= floor &&
               std::memcmp(out.data() + out.size() - length, name.data(), length) == 0;
    };
    for (const char c : text) {
        out.push_back(c);
        if (!endsWithName()) {
            continue;
        }
        out.resize(out.size() - length);
        if (!shrinks) {
            out.append(value);
            floor = out.size() + 1 - length;
            continue;
        }
        pending.push_back(0);
        while (!pending.empty()) {
            std::size_t& next = pending.back();
            if (next == value.size()) {
                pending.pop_back();
                continue;
            }
            out.push_back(value[next++]);
            if (endsWithName()) {
                out.resize(out.size() - length);
                pending.push_back(0);
            }
        }
    }
    return out;
}

// One pass as the replacements one name after another, each in one sweep of the text.
std::string StepPass(std::string text, const DelimiterPair& pair, CTileValues& values) {
    const int count = values.HasScheme() ? NAME_COUNT : CLASSIC_NAME_COUNT;
    for (int name = 0; name < count; ++name) {
        const std::string& spelled = pair.m_names[static_cast<std::size_t>(name)];
        if (text.find(spelled) == std::string::npos) {
            continue;
        }
        const std::string_view value = values.Value(name);
        text = ReplaceInOneSweep(text, spelled, value);
    }
    return text;
}

std::uint64_t StampFromFields(const std::tm& utc, std::int64_t millis) {
    std::tm fields = utc;
    std::int64_t local = 0;
    if (fields.tm_year >= 0) {
        fields.tm_isdst = -1;
        const std::time_t converted = std::mktime(&fields);
        local = converted < 0 ? 0 : static_cast<std::int64_t>(converted);
    }
    return static_cast<std::uint64_t>(local) * 1000 + static_cast<std::uint64_t>(millis);
}

// Whole seconds and the milliseconds within them, the latter never negative.
void SplitMs(std::int64_t epochMs, std::int64_t& seconds, std::int64_t& millis) {
    seconds = epochMs / 1000;
    millis = epochMs % 1000;
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
}

std::int64_t NowEpochMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The stamp of a whole second minus that second, or false when the stamp is not that second
// plus a fixed offset there (before 1900, or clamped to 0).
bool OffsetAt(std::int64_t seconds, std::int64_t& offset) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm fields{};
    if (gmtime_r(&t, &fields) == nullptr || fields.tm_year < 0) {
        return false;
    }
    fields.tm_isdst = -1;
    const std::time_t converted = std::mktime(&fields);
    if (converted < 0) {
        return false;
    }
    offset = static_cast<std::int64_t>(converted) - seconds;
    return true;
}

}  // namespace

bool IsMetatileJob(const JobSettings& settings) {
    return settings.Metatile > 1 || settings.Metabuffer > 0;
}

std::int32_t MetatileSide(const JobSettings& settings, std::int32_t zoom) {
    std::int32_t tiles = std::clamp(settings.Metatile, 1, MAX_METATILE);
    // A zoom level of fewer rows than that has square metatiles as high as the grid: on the Web
    // Mercator grid one, the whole grid; on the geographic grid, two columns of them.
    if (zoom >= 0 && zoom < 3 && tiles > (1 << zoom)) {
        tiles = 1 << zoom;
    }
    return tiles;
}

std::int32_t MetatileBuffer(const JobSettings& settings) {
    return std::clamp(settings.Metabuffer, 0, MAX_METABUFFER);
}

std::int32_t MetatilePixels(const JobSettings& settings, std::int32_t zoom) {
    return MetatileSide(settings, zoom) * TILE_PIXELS + 2 * MetatileBuffer(settings);
}

namespace {

// Whether `name` stands in `text` in either pair of delimiters.
bool HasVariable(const std::string& text, std::string_view name) {
    for (const DelimiterPair& pair : DelimiterPairs()) {
        const std::string spelled =
            std::string(pair.m_open) + std::string(name) + std::string(pair.m_close);
        if (text.find(spelled) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool JobHasVariable(const JobSettings& settings, std::string_view name) {
    if (HasVariable(settings.Url, name)) {
        return true;
    }
    for (const FormField& field : settings.Variables) {
        if (HasVariable(field.m_strName, name) || HasVariable(field.m_strValue, name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string GridError(const JobSettings& settings) {
    const MapGrid* grid = FindGrid(settings.Grid);
    if (grid == nullptr) {
        return "Grid must be " + GridIdsText();
    }
    if (grid->m_nId != GRID_MERCATOR && !IsGridScheme(settings.Scheme)) {
        return "A grid needs a tile scheme (XYZ or TMS)";
    }
    if (grid->m_nColumnShift != 0 &&
        (JobHasVariable(settings, "q") || HasVariable(settings.Filemask, "q") ||
         HasVariable(settings.Url2, "q"))) {
        return std::string("A quadkey ({q}) numbers the Web Mercator grid's tiles; the ") +
               grid->m_szLabel + " grid has two tiles at zoom 0 and no quadkeys";
    }
    return {};
}

std::string MetatileError(const JobSettings& settings) {
    if (settings.Metatile < 1 || settings.Metatile > MAX_METATILE) {
        return "Metatile must be between 1 and 8, not " + std::to_string(settings.Metatile);
    }
    if (settings.Metabuffer < 0 || settings.Metabuffer > MAX_METABUFFER) {
        return "Metabuffer must be between 0 and 512, not " + std::to_string(settings.Metabuffer);
    }
    if (!IsMetatileJob(settings)) {
        return {};
    }
    if (!IsGridScheme(settings.Scheme)) {
        return "A metatile job needs a tile scheme (XYZ or TMS)";
    }
    if (settings.Alternative != 0) {
        return "A metatile job can't take its tiles from links in pages";
    }
    if (settings.Stepx != 1 || settings.Stepy != 1) {
        return "A metatile job needs steps of 1";
    }
    if (!JobHasVariable(settings, "bbox") || !JobHasVariable(settings, "width") ||
        !JobHasVariable(settings, "height")) {
        return "A metatile job's URL needs {bbox}, {width} and {height}: the request is for "
               "the metatile's box and its size in pixels";
    }
    return {};
}

namespace {

// The forms that map programs write (Leaflet, QGIS, OpenLayers), for jobs with a scheme:
// {-y} the row counted from the other edge of the grid, {s} one of the subdomains a, b, c and
// {switch:a,b,c} one of the given words, chosen by the tile's column and row as Leaflet
// chooses, so that a tile always goes to the same server.
bool HasMapProgramForms(const std::string& text) {
    return text.find('{') != std::string::npos &&
           (text.find("{-y}") != std::string::npos || text.find("{s}") != std::string::npos ||
            text.find("{switch:") != std::string::npos);
}

std::string MapProgramForms(const std::string& text, const JobSettings& settings,
                            std::int32_t tileX, std::int32_t tileY, std::int32_t zoom) {
    const std::int64_t column = CoordinateValue(settings.X1, settings.Stepx, tileX);
    const std::int64_t row = CoordinateValue(settings.Y1, settings.Stepy, tileY);
    const auto choose = [&](std::string_view words) {
        std::vector<std::string_view> list;
        for (std::size_t at = 0;;) {
            const std::size_t comma = words.find(',', at);
            list.push_back(words.substr(at, comma == std::string_view::npos ? comma : comma - at));
            if (comma == std::string_view::npos) {
                break;
            }
            at = comma + 1;
        }
        const std::int64_t sum = column + row;
        return list[static_cast<std::size_t>((sum < 0 ? -sum : sum) %
                                             static_cast<std::int64_t>(list.size()))];
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text.compare(at, 4, "{-y}") == 0) {
            out += ZeroFilled(static_cast<std::int32_t>(FlipRow(zoom, row)), settings.Minxy);
            at += 4;
        } else if (text.compare(at, 3, "{s}") == 0) {
            out += choose("a,b,c");
            at += 3;
        } else if (text.compare(at, 8, "{switch:") == 0 &&
                   text.find('}', at) != std::string::npos &&
                   text.find('{', at + 1) > text.find('}', at)) {
            const std::size_t close = text.find('}', at);
            out += choose(std::string_view(text).substr(at + 8, close - at - 8));
            at = close + 1;
        } else {
            out += text[at++];
        }
    }
    return out;
}

// The two passes of the expansion over `text`.
std::string ExpandWith(const std::string& text, CTileValues& values) {
    // Each pass writes a buffer of its own and reads what the one before left.
    std::string passes[2];
    std::string_view current = text;
    int last = -1;
    for (int pass = 0; pass < 2; ++pass) {
        const DelimiterPair& pair = DelimiterPairs()[pass];
        // No value contains a delimiter, so a pass whose opening delimiter is absent would
        // change nothing.
        if (current.find(pair.m_open) == std::string_view::npos) {
            continue;
        }
        std::string& out = passes[pass];
        if (!SweepPass(current, pair, values, out)) {
            out = StepPass(std::string(current), pair, values);
        }
        current = out;
        last = pass;
    }
    return last < 0 ? text : std::move(passes[last]);
}

}  // namespace

std::string ExpandVariables(const std::string& text, const JobSettings& settings,
                            std::int32_t tileX, std::int32_t tileY, std::uint64_t time,
                            std::int32_t zoom) {
    CTileValues values(settings, tileX, tileY, time, zoom);
    if (values.HasScheme() && HasMapProgramForms(text)) {
        return ExpandWith(MapProgramForms(text, settings, tileX, tileY, zoom), values);
    }
    return ExpandWith(text, values);
}

std::string ExpandVariables(const std::string& text, const JobSettings& settings,
                            std::int32_t tileX, std::int32_t tileY, std::uint64_t time) {
    return ExpandVariables(text, settings, tileX, tileY, time, settings.Zoom1);
}

bool TemplateUsesTime(const std::string& text, const JobSettings& settings) {
    // Values hold no letters, so the four letters of "time" must all stand in the text. Only
    // an empty quadkey can close a gap between them, and only in the braces pass (its {q} is
    // replaced after {time}): "%7Bti{q}me%7D" shows the time at zoom 0.
    if (text.find("time") != std::string::npos) {
        return true;
    }
    if (!IsGridScheme(settings.Scheme)) {
        return false;
    }
    return ReplaceAll(text, "{q}", "").find("time") != std::string::npos;
}

bool JobUsesTime(const JobSettings& settings, const std::string& object) {
    if (TemplateUsesTime(object, settings) || TemplateUsesTime(settings.Url, settings) ||
        TemplateUsesTime(settings.Url2, settings) ||
        TemplateUsesTime(settings.Filemask, settings)) {
        return true;
    }
    for (const FormField& field : settings.Variables) {
        if (TemplateUsesTime(field.m_strName, settings) ||
            TemplateUsesTime(field.m_strValue, settings)) {
            return true;
        }
    }
    return false;
}

std::uint64_t LocalStampMs(std::int64_t epochMs) {
    std::int64_t seconds = 0;
    std::int64_t millis = 0;
    SplitMs(epochMs, seconds, millis);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm fields{};
    if (gmtime_r(&t, &fields) == nullptr) {
        return static_cast<std::uint64_t>(millis);
    }
    // The UTC fields are read back as local time on purpose: the stamp only has to change
    // from tile to tile.
    return StampFromFields(fields, millis);
}

std::uint64_t CurrentTimeMs() {
    return LocalStampMs(NowEpochMs());
}

std::uint64_t CLocalClock::StampMs(std::int64_t epochMs) {
    std::int64_t seconds = 0;
    std::int64_t millis = 0;
    SplitMs(epochMs, seconds, millis);
    std::int64_t hour = seconds / 3600 * 3600;
    if (hour > seconds) {
        hour -= 3600;
    }
    if (!m_bKnown || hour != m_nHourStart) {
        // The offset is the same all through the hour when it is the same at its first and
        // its last second: a zone's offset never changes and changes back within an hour.
        std::int64_t first = 0;
        std::int64_t last = 0;
        m_nHourStart = hour;
        m_bKnown = true;
        m_bConstant = OffsetAt(hour, first) && OffsetAt(hour + 3599, last) && first == last;
        m_nOffset = first;
    }
    if (!m_bConstant) {
        return LocalStampMs(epochMs);
    }
    return static_cast<std::uint64_t>(seconds + m_nOffset) * 1000 +
           static_cast<std::uint64_t>(millis);
}

std::uint64_t CLocalClock::NowMs() {
    return StampMs(NowEpochMs());
}

std::uint64_t CTimeStamp::NextTimeStamp() {
    std::uint64_t t = m_clock.NowMs();
    if (t == m_nLastTime) {
        ++t;
    }
    m_nLastTime = t;
    return t;
}
