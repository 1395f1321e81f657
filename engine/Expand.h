#pragma once
// Template expansion: the brace variables of a URL, file mask or form field replaced by the
// values of one tile.

#include <cstdint>
#include <string>

struct JobSettings;

// Metatiles: the largest N, and the largest buffer in pixels.
inline constexpr std::int32_t MAX_METATILE = 8;
inline constexpr std::int32_t MAX_METABUFFER = 512;
// Pixels of a tile's side, as a scheme's tiles have.
inline constexpr std::int32_t TILE_PIXELS = 256;

// Whether the job asks for its tiles in metatiles (Metatile > 1 or a buffer).
bool IsMetatileJob(const JobSettings& settings);
// N at `zoom`: Metatile, but no more than the columns of zoom levels 0 to 2 (one metatile
// covers the grid).
std::int32_t MetatileSide(const JobSettings& settings, std::int32_t zoom);
std::int32_t MetatileBuffer(const JobSettings& settings);
// The side of a metatile request at `zoom` in pixels: N * 256 + 2 * B.
std::int32_t MetatilePixels(const JobSettings& settings, std::int32_t zoom);
// "" or the text that refuses the start of a metatile job: N or the buffer out of range, no
// grid scheme, link mode, steps other than 1, a request without {bbox}, {width} and {height}.
std::string MetatileError(const JobSettings& settings);

// "" or the text that refuses the start of a job on its grid: a Grid that is none, a grid other
// than Web Mercator without a tile scheme, a quadkey ({q}) on a grid that has none.
std::string GridError(const JobSettings& settings);

// Replaces {x}, {y}, {tilex}, {tiley}, their fixed-point forms {x.k} .. {tiley.k} and {time},
// first with "{" "}" and then with "%7B" "%7D" as delimiters. Reads X1, Stepx, Y1, Stepy,
// Minxy and Mintile of `settings`.
//
// With a tile scheme (Scheme XYZ or TMS) and a zoom from 0 to 30, {z} (the zoom), {q} (the
// quadkey), {bbox} (the bounds in the grid's CRS: EPSG:3857 metres, "minx,miny,maxx,maxy", or
// degrees on the geographic grid, latitudes first for Grid 2), {width} and
// {height} (the request's pixels) are replaced too, after {time} in each pass. In a metatile job
// (Metatile N > 1 or a Metabuffer B) {bbox} is that of the grid-aligned N x N block holding the
// tile (columns and XYZ rows from multiples of N), grown by B pixels on each side, and {width}
// and {height} are N * 256 + 2 * B; otherwise they are the tile's, 256. {x} and {y} are then the
// column and row in the scheme's numbering (a TMS row counts from the south); {q} and {bbox} take
// the XYZ row. Without a scheme these five names stay as they are, so a classic template keeps
// every brace.
//
// The result is exactly that of one ReplaceAll per name over the whole string in that order,
// odd inputs included (a name that an earlier replacement completes, such as {x.{x}} with x = 1,
// is replaced by a later one), but the cost is linear in the length of the text and the result,
// however many variables the text holds.
std::string ExpandVariables(const std::string& text, const JobSettings& settings,
                            std::int32_t tileX, std::int32_t tileY, std::uint64_t time,
                            std::int32_t zoom);

// The same at the zoom of a scheme job without an area: Zoom1.
std::string ExpandVariables(const std::string& text, const JobSettings& settings,
                            std::int32_t tileX, std::int32_t tileY, std::uint64_t time);

// False only when expanding `text` with `settings` can never show the time stamp, whatever the
// tile: then a job need not read the clock for it.
bool TemplateUsesTime(const std::string& text, const JobSettings& settings);

// Whether any template of a job shows the time stamp: the object of its URL as split, `Url`,
// `Url2`, `Filemask` and the names and values of the form fields.
bool JobUsesTime(const JobSettings& settings, const std::string& object);

// The stamp of an instant (milliseconds since 1970): its UTC calendar fields read back as local
// time by the C library's mktime (daylight saving left to the library), in milliseconds. It is
// off from the true epoch time by the local zone's offset; a year before 1900 gives 0 seconds.
std::uint64_t LocalStampMs(std::int64_t epochMs);

// LocalStampMs of the system clock's current time.
std::uint64_t CurrentTimeMs();

// LocalStampMs without a mktime per call: mktime reads the zone information (a stat of
// /etc/localtime) under a lock of the C library that every thread shares. The offset between
// the stamp and the instant is found once per hour of UTC and reused inside it whenever it is
// the same at both ends of that hour; an hour in which it changes (a daylight-saving switch that
// does not fall on the hour) is computed second by second as before. A changed zone takes
// effect from the next hour on. Not thread-safe: one per thread or under a lock.
class CLocalClock {
public:
    std::uint64_t StampMs(std::int64_t epochMs);
    std::uint64_t NowMs();

private:
    // The UTC hour [m_nHourStart, m_nHourStart + 3600) last looked at, in seconds (once
    // m_bKnown), and whether the offset m_nOffset holds all through it.
    std::int64_t m_nHourStart = 0;
    std::int64_t m_nOffset = 0;
    bool m_bKnown = false;
    bool m_bConstant = false;
};

// Hands out tile time stamps; never the same one twice in a row.
class CTimeStamp {
public:
    std::uint64_t NextTimeStamp();

    std::uint64_t m_nLastTime = 0;

private:
    CLocalClock m_clock;
};
