#pragma once
// The complete description of one download job and of the user's preferences around it.
// Every field is named after the key under which it is persisted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "html/FormFields.h"

// The canned header sets; each line ends with CR LF.
inline constexpr const char* HEADERS_IE4 =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 4.01; Windows NT)\r\n"
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/vnd.ms-excel, "
    "application/msword, */*\r\n"
    "Accept-Language: cs\r\n"
    "Accept-Encoding: gzip, deflate\r\n";
inline constexpr const char* HEADERS_NS4 =
    "User-Agent: Mozilla/4.51 [en] (WinNT; I)\r\n"
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, image/png, */*\r\n"
    "Accept-Encoding: gzip\r\n"
    "Accept-Language: cs\r\n"
    "Accept-Charset: iso-8859-1,*,utf-8\r\n";

// The honest set: this program's name and version, asking for the image formats tiles come in.
// Tile servers that ask for a real agent (OpenStreetMap's among them) block the two above.
extern const char* const HEADERS_VESK;

inline constexpr const char* DEFAULT_URL = "http://maps.example.com/directory/mapscript.cgi";
inline constexpr const char* DEFAULT_PROXY = "proxy.example.com:3128";

// The user's home directory followed by "/IMAGES/".
std::string DefaultImagePath();

struct JobSettings {
    std::int32_t Method = 1;
    std::string Url = DEFAULT_URL;
    std::string Url2 = "image.cgi";
    std::int32_t Alternative = 0;
    std::string Path = DefaultImagePath();
    std::string Filemask = "{tilex}{tiley}.gif";
    std::int32_t Maxsockets = 5;
    std::int32_t X1 = 0;
    std::int32_t X2 = 14;
    std::int32_t Y1 = 0;
    std::int32_t Y2 = 9;
    std::int32_t Stepx = 1;
    std::int32_t Stepy = 1;
    std::string Headers = HEADERS_NS4;
    std::int32_t Retries = 5;
    std::int32_t Timeout_c = 10000;
    std::int32_t Timeout_r = 15000;
    std::int32_t Timeout_s = 15000;
    std::int32_t Useproxy = 0;
    std::string Proxy = DEFAULT_PROXY;
    std::int32_t Minxy = 0;
    std::int32_t Mintile = 2;
    std::int32_t Skipexist = 1;
    std::int32_t Tooltips = 1;
    std::int32_t Random = 0;
    std::string Replace11;
    std::string Replace12;
    std::string Replace21;
    std::string Replace22;
    // Polite and resilient downloading; 0 keeps the plain behaviour.
    std::int32_t Maxrate = 0;     // requests per second for the whole job, 0: no limit
    std::int32_t Waitretry = 0;   // wait as long as a 429 or 503 answer's Retry-After asks
    std::int32_t Keepgoing = 0;   // a failed tile stays red and the job goes on
    std::int32_t Checktiles = 0;  // an HTML page or an empty body is not a tile
    // Maps: a tile scheme, zoom levels and an area in degrees. Scheme 0 keeps the plain block of
    // numbers, and then none of the four below changes anything.
    std::int32_t Scheme = 0;  // the id of a tile scheme (geo/TileScheme.h); 0 is none
    std::int32_t Zoom1 = 0;   // 0 to 30
    std::int32_t Zoom2 = 0;
    std::string Area;     // "west,south,east,north" in degrees (WGS 84), empty: none
    std::string Missing;  // status codes that mean "no tile here", as "204,404"
    std::string Output;   // empty: the folder of files; a path ending in .mbtiles
    // Limits per tile; they hold on any server.
    std::int32_t Maxtilesize = 256;  // MiB of decoded body, 0: no limit
    std::int32_t Maxtime = 0;        // seconds for a whole tile, 0: no limit
    // A shape in place of the area: polygons (and, with a buffer, lines and points) of a vector
    // file, the tiles they cover. Empty: no shape, and the three below change nothing.
    std::string Shape;       // the file's path
    std::string Shapelayer;  // the layer to read, empty: every layer
    std::string Shapewhere;  // an attribute filter on its features, empty: all of them
    std::string Buffer;      // km around every feature, as "2" or "0.5"; empty: none
    // Seconds below LOW_SPEED_BYTES a second that end an attempt, 0: none. On by default: a
    // server that drips a byte now and then would hold a worker for ever.
    std::int32_t Lowspeed = 60;
    // Metatiles (with a grid scheme): one request for an N x N block of tiles, cut into its
    // tiles. 1 and 0: a request per tile, as without them.
    std::int32_t Metatile = 1;    // N, 1..8
    std::int32_t Metabuffer = 0;  // pixels around the block on each side, 0..512
    // Refreshing (with Skipexist): stored tiles checked before this age or date are asked
    // about again with a conditional request; empty: every stored tile is skipped.
    std::string Olderthan;
    // The HTTP version spoken: "1.0" (one request at a time, Connection: Keep-Alive), "1.1"
    // (keep-alive) or "2" (Streams requests at once on each worker's connection).
    std::string Protocol = "1.0";
    std::int32_t Streams = 8;  // requests in flight on one HTTP/2 connection
    // The grid a scheme's tiles lie on (geo/MapGrid.h): 0 Web Mercator, 1 and 2 the geographic
    // WorldCRS84Quad grid with {bbox} in degrees, longitudes or latitudes first.
    std::int32_t Grid = 0;
    // What a file of tiles says of itself (MBTiles metadata, a GeoPackage's contents); empty:
    // the file's own (a new file's name is its file name).
    std::string Name;
    std::string Description;
    std::string Attribution;
    FormFieldList Variables;

    bool operator==(const JobSettings&) const = default;
};

// Where a job file keeps a setting.
enum {
    JOBFILE_NONE,       // not in job files (the replace pairs)
    JOBFILE_RECORD,     // an item of the plain record, at m_nRecordItem
    JOBFILE_EXTENSION,  // the extension block after the form fields, only when not the default
};

// One row of the settings table: a persistence key, the member that holds it (exactly one of
// the two member pointers is set), where job files keep it, the range a typed value must keep,
// and a line of help. The default is the member's initializer above. Every key is in the
// settings store and can be given to vesk-cli with --set.
struct SettingKey {
    const char* m_szName;
    std::int32_t JobSettings::*m_pInt;
    std::string JobSettings::*m_pText;
    int m_nFilePlace;
    int m_nRecordItem;  // 1 to 25 for JOBFILE_RECORD, else 0
    // Typed values outside m_nMin..m_nMax are refused (dialog boxes, --set); stored values
    // are taken as they are. Without a range any 32-bit integer goes.
    bool m_bRange;
    std::int32_t m_nMin;
    std::int32_t m_nMax;
    const char* m_szHelp;

    bool IsText() const { return m_pText != nullptr; }
    bool InRange(std::int32_t value) const {
        return !m_bRange || (value >= m_nMin && value <= m_nMax);
    }
    // The same row with a range.
    constexpr SettingKey Range(std::int32_t min, std::int32_t max) const {
        SettingKey key = *this;
        key.m_bRange = true;
        key.m_nMin = min;
        key.m_nMax = max;
        return key;
    }
};

// The settings table: every scalar key, `Method` to `Replace22` in the order in which the
// settings store reads them, then the keys that job files keep in the extension block.
// `Variables` (the form fields) is not among them.
const std::vector<SettingKey>& SettingKeys();

// The key of that name (exact, case-sensitive), or null.
const SettingKey* FindSettingKey(std::string_view name);

// The value of `key` in `settings` as text: an integer in decimal, a text as it is.
std::string SettingValueText(const SettingKey& key, const JobSettings& settings);

// Sets `key` from typed text (the integer-text rule, then the key's range). False with a
// message naming the key and the bad value; `settings` is then unchanged.
bool SetSettingFromText(const SettingKey& key, std::string_view text, JobSettings& settings,
                        std::string& error);

// Copies one setting between two records.
void CopySetting(const SettingKey& key, const JobSettings& from, JobSettings& to);

// Whether `key` holds the same value in both records.
bool SameSetting(const SettingKey& key, const JobSettings& a, const JobSettings& b);

// "0 to 20" for a key with a range.
std::string SettingRangeText(const SettingKey& key);

// The integer-text rule of the dialogs: optional spaces or tabs, an optional sign, decimal
// digits, optional spaces or tabs; nothing else, and the value must fit 32 bits. Returns false
// (and leaves `value` alone) for any other text, the empty one included.
bool ParseIntText(std::string_view text, std::int32_t& value);
