/*
 * Ties a setting's name to its JobSettings member in one table and does the generic work on
 * settings through it. SettingKeys() builds the table on its first call. A caller looks up a row
 * by name and passes it, with a JobSettings, to the functions that print, set, copy or compare the
 * value, so these hold no code per setting. A typed integer goes through ParseIntText and then the
 * row's range before it is stored.
 */
#include "engine/JobSettings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <limits>

#include "geo/MapGrid.h"
#include "geo/TileScheme.h"

#ifndef VESK_VERSION
// The fallback when the build defines no version. A build's own definition must be a quoted string
// too, because HEADERS_VESK joins it to the literals beside it.
#define VESK_VERSION "1.0.0"
#endif

// Takes HOME first and asks the password database when HOME is unset or empty. When neither names
// a directory, home stays empty and the result is "/IMAGES/".
std::string DefaultImagePath() {
    std::string home;
    const char* env = std::getenv("HOME");
    if (env != nullptr && *env != '\0') {
        home = env;
    } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    }
    // "/" as home would otherwise give "//IMAGES/".
    while (!home.empty() && home.back() == '/') {
        home.pop_back();
    }
    return home + "/IMAGES/";
}

// Adjacent literals that the compiler joins into one string of two header lines. The q=0.8 ranks
// other image types below the three named ones, which count as 1.
const char* const HEADERS_VESK = "User-Agent: Vesk/" VESK_VERSION
                                 " (+map tile downloader)\r\n"
                                 "Accept: image/png,image/jpeg,image/webp,image/*;q=0.8\r\n";

namespace {

// The "item" of a row: the item of the job file's plain record (1 to 25), or one of these.
constexpr int NOT_IN_FILE = 0;
constexpr int IN_EXTENSION = -1;

// Starts from a value-initialized row, so it has no range until Range() returns a copy with one.
// One of the two member pointers must be null, since IsText() tells the kinds apart by m_pText
// alone.
constexpr SettingKey Row(const char* name, std::int32_t JobSettings::*intMember,
                         std::string JobSettings::*textMember, int item, const char* help) {
    SettingKey key{};
    key.m_szName = name;
    key.m_pInt = intMember;
    key.m_pText = textMember;
    // The sign of item picks the place: 14 gives JOBFILE_RECORD with record item 14, -1 gives
    // JOBFILE_EXTENSION and 0 gives JOBFILE_NONE, the last two with record item 0.
    key.m_nFilePlace = item > 0               ? JOBFILE_RECORD
                       : item == IN_EXTENSION ? JOBFILE_EXTENSION
                                              : JOBFILE_NONE;
    key.m_nRecordItem = item > 0 ? item : 0;
    key.m_szHelp = help;
    return key;
}

constexpr SettingKey Int(const char* name, std::int32_t JobSettings::*member, int item,
                         const char* help) {
    return Row(name, member, nullptr, item, help);
}

// Leaves m_pInt null, so code that is handed a row must ask IsText() before it follows either
// member pointer.
constexpr SettingKey Text(const char* name, std::string JobSettings::*member, int item,
                          const char* help) {
    return Row(name, nullptr, member, item, help);
}

// Narrower than isspace: a line break is no blank here, so ParseIntText refuses a number followed
// by one.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

// Later calls return the same vector, so the row pointers that FindSettingKey() hands out stay
// valid while the program runs.
const std::vector<SettingKey>& SettingKeys() {
    // Name, member, place in job files, help, and the range where typed values must keep one.
    // A new setting is a member of JobSettings and a row here.
    static const std::string schemeHelp = "tile scheme: " + SchemeIdsLegend();
    // Rows keep a bare pointer to their help text, so the texts put together at run time must be
    // statics that outlive this call.
    static const std::string gridHelp = "grid of a Scheme's tiles: " + GridIdsText();
    // The item numbers do not follow the row order: Minxy comes before Mintile but is item 22
    // against 21, so a number must not be derived from a row's position. Range() returns a copy of
    // the row and can therefore follow Int() directly. Grid's upper limit is the last index of
    // MAP_GRIDS and moves with that array's size.
    static const std::vector<SettingKey> keys = {
        Int("Method", &JobSettings::Method, 1, "form simulation: 0 none, 1 GET, 2 POST"),
        Text("Url", &JobSettings::Url, 2, "URL template of the map script, with {x}, {y}, ..."),
        Text("Url2", &JobSettings::Url2, 3, "link mode: text that the wanted link's URL contains"),
        Int("Alternative", &JobSettings::Alternative, 4,
            "link mode: 1 downloads the link found in each page instead of the page"),
        Text("Path", &JobSettings::Path, 5, "directory of the tile files, ending with /"),
        Text("Filemask", &JobSettings::Filemask, 6,
             "file name of a tile, with {tilex}, {tiley}, ..."),
        Int("Maxsockets", &JobSettings::Maxsockets, 7, "number of workers").Range(1, 32),
        Int("X1", &JobSettings::X1, 8, "first {x}"),
        Int("X2", &JobSettings::X2, 9, "last {x}"),
        Int("Y1", &JobSettings::Y1, 10, "first {y}"),
        Int("Y2", &JobSettings::Y2, 11, "last {y}"),
        Int("Stepx", &JobSettings::Stepx, 12, "step of {x} from one column to the next"),
        Int("Stepy", &JobSettings::Stepy, 13, "step of {y} from one row to the next"),
        Text("Headers", &JobSettings::Headers, 14,
             "extra request headers, each ending with \\r\\n"),
        Int("Retries", &JobSettings::Retries, 15, "retries when connecting to the server"),
        Int("Timeout_c", &JobSettings::Timeout_c, 16, "connect time-out in ms (negative: none)"),
        Int("Timeout_r", &JobSettings::Timeout_r, 17, "receive time-out in ms (negative: none)"),
        Int("Timeout_s", &JobSettings::Timeout_s, 18, "send time-out in ms (negative: none)"),
        Int("Useproxy", &JobSettings::Useproxy, 19, "1 sends the requests through Proxy"),
        Text("Proxy", &JobSettings::Proxy, 20, "HTTP proxy as host:port"),
        Int("Minxy", &JobSettings::Minxy, 22, "zero-padded width of {x} and {y}").Range(0, 20),
        Int("Mintile", &JobSettings::Mintile, 21, "zero-padded width of {tilex} and {tiley}")
            .Range(0, 20),
        Int("Skipexist", &JobSettings::Skipexist, 23, "1 skips tiles whose files exist"),
        Int("Tooltips", &JobSettings::Tooltips, 24, "1 shows tooltips in the desktop program"),
        Int("Random", &JobSettings::Random, 25, "1 downloads the tiles in random order"),
        Text("Replace11", &JobSettings::Replace11, NOT_IN_FILE,
             "link mode: first text to replace in a link"),
        Text("Replace12", &JobSettings::Replace12, NOT_IN_FILE, "link mode: its replacement"),
        Text("Replace21", &JobSettings::Replace21, NOT_IN_FILE,
             "link mode: second text to replace"),
        Text("Replace22", &JobSettings::Replace22, NOT_IN_FILE, "link mode: its replacement"),
        Int("Maxrate", &JobSettings::Maxrate, IN_EXTENSION,
            "requests per second in all, 0: no limit")
            .Range(0, 1000),
        Int("Waitretry", &JobSettings::Waitretry, IN_EXTENSION,
            "1 waits as long as a 429 or 503 answer's Retry-After asks"),
        Int("Keepgoing", &JobSettings::Keepgoing, IN_EXTENSION,
            "1 goes on after a failed tile and sums up at the end"),
        Int("Checktiles", &JobSettings::Checktiles, IN_EXTENSION,
            "1 refuses HTML pages, documents and empty bodies as tiles"),
        Int("Scheme", &JobSettings::Scheme, IN_EXTENSION, schemeHelp.c_str())
            .Range(MinSchemeId(), MaxSchemeId()),
        Int("Zoom1", &JobSettings::Zoom1, IN_EXTENSION, "first zoom level").Range(0, 30),
        Int("Zoom2", &JobSettings::Zoom2, IN_EXTENSION, "last zoom level").Range(0, 30),
        Text("Area", &JobSettings::Area, IN_EXTENSION,
             "area in degrees as west,south,east,north (with a Scheme)"),
        Text("Missing", &JobSettings::Missing, IN_EXTENSION,
             "status codes that mean no tile here, as 204,404"),
        Text("Output", &JobSettings::Output, IN_EXTENSION,
             "empty: files under Path; or a file ending in .mbtiles"),
        Int("Maxtilesize", &JobSettings::Maxtilesize, IN_EXTENSION,
            "largest tile in MiB, 0: no limit")
            .Range(0, 65536),
        Int("Maxtime", &JobSettings::Maxtime, IN_EXTENSION,
            "seconds one tile may take, 0: no limit")
            .Range(0, 86400),
        Text("Shape", &JobSettings::Shape, IN_EXTENSION,
             "vector file whose polygons the tiles cover (with a Scheme, no Area)"),
        Text("Shapelayer", &JobSettings::Shapelayer, IN_EXTENSION,
             "the Shape's layer to read, empty: every layer"),
        Text("Shapewhere", &JobSettings::Shapewhere, IN_EXTENSION,
             "attribute filter on the Shape's features, as name = 'Alps'"),
        Text("Buffer", &JobSettings::Buffer, IN_EXTENSION,
             "km around the Shape's polygons, lines and points, as 2 or 0.5"),
        Int("Lowspeed", &JobSettings::Lowspeed, IN_EXTENSION,
            "seconds below 100 bytes a second that end an attempt, 0: no limit")
            .Range(0, 86400),
        Int("Metatile", &JobSettings::Metatile, IN_EXTENSION,
            "N: one request for N x N tiles, cut into them (with a Scheme)")
            .Range(1, 8),
        Int("Metabuffer", &JobSettings::Metabuffer, IN_EXTENSION,
            "pixels a metatile request adds on each side")
            .Range(0, 512),
        Text("Olderthan", &JobSettings::Olderthan, IN_EXTENSION,
             "re-check stored tiles older than 30d, 12h, a date, or 0 (all)"),
        Text("Protocol", &JobSettings::Protocol, IN_EXTENSION, "HTTP version: 1.0, 1.1 or 2"),
        Int("Streams", &JobSettings::Streams, IN_EXTENSION,
            "requests at once on each HTTP/2 connection")
            .Range(1, 128),
        Int("Grid", &JobSettings::Grid, IN_EXTENSION, gridHelp.c_str())
            .Range(0, static_cast<std::int32_t>(std::size(MAP_GRIDS)) - 1),
        Text("Name", &JobSettings::Name, IN_EXTENSION,
             "the tileset's name in an MBTiles file or a GeoPackage, empty: the file's name"),
        Text("Description", &JobSettings::Description, IN_EXTENSION,
             "a description of the tileset in its file"),
        Text("Attribution", &JobSettings::Attribution, IN_EXTENSION,
             "the map's attribution (licence) in an MBTiles file"),
    };
    return keys;
}

// Searches from the first row on. An unknown name gives null, which a caller must test, as the
// functions below take the key by reference.
const SettingKey* FindSettingKey(std::string_view name) {
    for (const SettingKey& key : SettingKeys()) {
        if (name == key.m_szName) {
            return &key;
        }
    }
    return nullptr;
}

std::string SettingValueText(const SettingKey& key, const JobSettings& settings) {
    return key.IsText() ? settings.*key.m_pText : std::to_string(settings.*key.m_pInt);
}

// Meant for a row with a range; one without still has the zeros from Row() and would read "0 to
// 0".
std::string SettingRangeText(const SettingKey& key) {
    return std::to_string(key.m_nMin) + " to " + std::to_string(key.m_nMax);
}

// Parses into a local value and writes to settings last, which keeps settings unchanged on
// failure. On success error is not touched, so the return value tells the outcome.
bool SetSettingFromText(const SettingKey& key, std::string_view text, JobSettings& settings,
                        std::string& error) {
    // A text is stored as typed, empty or not; the form that an Area or a Buffer needs is not
    // tested here.
    if (key.IsText()) {
        settings.*key.m_pText = std::string(text);
        return true;
    }
    std::int32_t value = 0;
    if (!ParseIntText(text, value)) {
        error =
            std::string(key.m_szName) + ": \"" + std::string(text) + "\" is not a 32-bit integer";
        return false;
    }
    // For Maxsockets (1 to 32), "40" parses but is refused with "Maxsockets must be between 1 and
    // 32, not 40".
    if (!key.InRange(value)) {
        error = std::string(key.m_szName) + " must be between " + std::to_string(key.m_nMin) +
                " and " + std::to_string(key.m_nMax) + ", not " + std::to_string(value);
        return false;
    }
    settings.*key.m_pInt = value;
    return true;
}

// Does not look at the range, so a stored value outside it carries over unchanged.
void CopySetting(const SettingKey& key, const JobSettings& from, JobSettings& to) {
    if (key.IsText()) {
        to.*key.m_pText = from.*key.m_pText;
    } else {
        to.*key.m_pInt = from.*key.m_pInt;
    }
}

// Compares texts character by character, not by meaning: a Buffer of "2" differs from "2.0".
bool SameSetting(const SettingKey& key, const JobSettings& a, const JobSettings& b) {
    return key.IsText() ? a.*key.m_pText == b.*key.m_pText : a.*key.m_pInt == b.*key.m_pInt;
}

// Scans once, with i moving over blanks, sign, digits and blanks in turn; anything left after that
// is refused. " -12 " gives -12, while "- 12", "1 2" and "0x10" fail.
bool ParseIntText(std::string_view text, std::int32_t& value) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && IsBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate the magnitude in 64 bits and stop once it cannot fit any more, so that a
    // long run of digits neither overflows nor wraps into range.
    constexpr std::int64_t LIMIT = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    // LIMIT is 2147483648, one more than the largest positive value, because -2147483648 needs
    // that magnitude. As the magnitude is at most LIMIT before each multiplication, it never
    // exceeds 21474836489, far inside 64 bits.
    std::int64_t magnitude = 0;
    const std::size_t firstDigit = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > LIMIT) {
            return false;
        }
        ++i;
    }
    // Refuses an empty text, blanks alone and a lone sign.
    if (i == firstDigit) {
        return false;
    }
    while (i < n && IsBlank(text[i])) {
        ++i;
    }
    if (i != n) {
        return false;
    }
    // This magnitude fits with a minus sign only: "-2147483648" passes and "2147483648" is refused
    // here.
    if (!negative && magnitude == LIMIT) {
        return false;
    }
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}
