/*
 * Turns the arguments of vesk-cli into plain members and an ordered list of setting overrides,
 * then lays that list over a JobSettings. Parse walks the arguments once and stops at the first
 * bad one, leaving the reason in m_strError; options that stand for a setting pass through
 * MapOption, which checks the value and queues it under the setting's key. ApplyOverrides has to
 * run after Parse: it plays the queue in order, so a later option beats an earlier one, and ends
 * with ApplyMapDefaults, which looks at the same queue to see what the user left open.
 */
#include "cli/CliOptions.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "engine/Freshness.h"
#include "engine/JobBlocks.h"
#include "engine/NetOptions.h"

#include "geo/GeoArea.h"
#include "geo/MapGrid.h"
#include "geo/Shard.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"

namespace {

// The named header sets of --headers.
const std::pair<const char*, const char*> HEADER_SETS[] = {
    {"vesk", HEADERS_VESK},
    {"ie4", HEADERS_IE4},
    {"ns4", HEADERS_NS4},
};

// Where the help of a setting starts; longer "Key=default" columns put it on a line of its own.
constexpr std::size_t HELP_COLUMN = 26;
// With the help starting at column 26, 79 - 26 = 53 columns remain for its text.
constexpr std::size_t LINE_WIDTH = 79;
// A longer default is cut, so that a header set does not fill the screen.
constexpr std::size_t MAX_SHOWN_DEFAULT = 40;

// A text as --set would take it back: line ends, tabs and backslashes escaped.
std::string EncodeEscapes(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            // Without this case a backslash followed by the letter n would come back from
            // DecodeEscapes as a line end.
            case '\\':
                out += "\\\\";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Splits "name=value" at the first "="; false when there is none or the name is empty.
bool SplitAssignment(const std::string& text, std::string& name, std::string& value) {
    // The value may itself hold "=": "a=b=c" splits into "a" and "b=c".
    const std::size_t eq = text.find('=');
    // "=x" is refused, but "Key=" passes with an empty value, which is how a text is cleared.
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    name = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

}  // namespace

// Works in one pass from left to right and consumes both characters of a known escape, so two
// backslashes and an n become one backslash and an n, not a backslash and a line end.
std::string CCliOptions::DecodeEscapes(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has no partner and is copied below like an ordinary
        // character.
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            const char decoded = next == 'n'    ? '\n'
                                 : next == 'r'  ? '\r'
                                 : next == 't'  ? '\t'
                                 : next == '\\' ? '\\'
                                                : '\0';
            // The zero character marks an unknown escape. Then just the backslash is copied, and
            // the next round copies the character after it.
            if (decoded != '\0') {
                result += decoded;
                ++i;
                continue;
            }
        }
        result += text[i];
    }
    return result;
}

// The defaults shown are read from a freshly made JobSettings, so a default changed there changes
// the help with it.
std::string CCliOptions::SettingsUsage() {
    const JobSettings defaults;
    std::string out;
    for (const SettingKey& key : SettingKeys()) {
        std::string value = SettingValueText(key, defaults);
        value = key.IsText() ? EncodeEscapes(value) : value;
        if (value.size() > MAX_SHOWN_DEFAULT) {
            // A default of 50 characters shows its first 37 and three dots, 40 in all.
            value = value.substr(0, MAX_SHOWN_DEFAULT - 3) + "...";
        }
        std::string help = key.m_szHelp;
        if (key.m_bRange) {
            help += " (" + SettingRangeText(key) + ")";
        }
        std::string line = "  " + std::string(key.m_szName) + "=" + value;
        // The two leading blanks count here: up to 24 characters share a line with the help and
        // keep at least two blanks before it, while 25 or more go on a line of their own.
        if (line.size() + 1 >= HELP_COLUMN) {
            out += line + "\n";
            line.clear();
        }
        // The help wrapped at word ends within the line width.
        std::size_t at = 0;
        while (at < help.size()) {
            // Pads the key column in the first round and an empty line in later ones, so the help
            // text starts at the same column throughout.
            line.resize(HELP_COLUMN, ' ');
            std::size_t end = help.size();
            if (end - at > LINE_WIDTH - HELP_COLUMN) {
                // Finds the last blank that leaves at most 53 characters; a blank exactly 53 after
                // the start still counts, as it is not printed itself.
                end = help.rfind(' ', at + (LINE_WIDTH - HELP_COLUMN));
                // With no blank inside this piece the rest is printed overlong. The search may
                // also find the blank before the piece, and breaking there would put "at" back
                // where it was and loop forever.
                end = end == std::string::npos || end <= at ? help.size() : end;
            }
            out += line + help.substr(at, end - at) + "\n";
            line.clear();
            // Steps over the blank at the break, so the next line does not start with it.
            at = end < help.size() ? end + 1 : end;
        }
    }
    return out;
}

// Keys of --set are checked here, their values not until ApplyOverrides, which has the settings to
// write to. After a false return the members still hold what the earlier arguments set.
bool CCliOptions::Parse(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string inlineValue;
        bool bInline = false;
        // Splitting at the first "=" turns "--set=Zoom1=5" into "--set" and "Zoom1=5". Short
        // options are not split, so "-n=1" ends up as an unknown option.
        if (arg.rfind("--", 0) == 0) {
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                // Kept apart from the text because "--style=" gives an empty value on purpose,
                // which differs from giving none.
                bInline = true;
            }
        }
        // The value of an option that takes one: after "=" or the next argument.
        auto takeValue = [&](std::string& value) {
            if (bInline) {
                value = inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) {
                m_strError = "option " + arg + " needs a value";
                return false;
            }
            // The next argument is taken even if it starts with a dash, so a value may begin with
            // a minus sign. Moving the loop's own index keeps the value from being read as an
            // option afterwards.
            value = args[++i];
            return true;
        };
        auto noValue = [&]() {
            if (bInline) {
                m_strError = "option " + arg + " takes no value";
                return false;
            }
            return true;
        };

        if (arg == "-h" || arg == "--help") {
            m_bHelp = true;
        } else if (arg == "-V" || arg == "--version") {
            m_bVersion = true;
        } else if (arg == "-n" || arg == "--dry-run") {
            if (!noValue()) {
                return false;
            }
            m_bDryRun = true;
        } else if (arg == "-q" || arg == "--quiet") {
            if (!noValue()) {
                return false;
            }
            m_bQuiet = true;
        } else if (arg == "--json") {
            if (!noValue()) {
                return false;
            }
            m_bJson = true;
        } else if (arg == "--stored") {
            if (!noValue()) {
                return false;
            }
            // The two sources may come in either order, so the --job branch makes the same test
            // the other way round.
            if (m_source == Source::JOB_FILE) {
                m_strError = "--stored and --job cannot be combined";
                return false;
            }
            m_source = Source::STORED;
        } else if (arg == "-j" || arg == "--job") {
            if (!takeValue(m_strJobFile)) {
                return false;
            }
            if (m_source == Source::STORED) {
                m_strError = "--stored and --job cannot be combined";
                return false;
            }
            // Reached with "--job=" or an empty argument, as a missing argument has already failed
            // in takeValue.
            if (m_strJobFile.empty()) {
                m_strError = "--job needs a file name";
                return false;
            }
            m_source = Source::JOB_FILE;
        } else if (arg == "--save") {
            if (!takeValue(m_strSaveFile)) {
                return false;
            }
            if (m_strSaveFile.empty()) {
                m_strError = "--save needs a file name";
                return false;
            }
        } else if (arg == "--headers") {
            std::string name;
            if (!takeValue(name)) {
                return false;
            }
            Override entry;
            // Queued as an ordinary override: a later --set Headers=... replaces it, and
            // ApplyMapDefaults sees that the headers were chosen.
            entry.m_strName = "Headers";
            for (const auto& [setName, headers] : HEADER_SETS) {
                if (name == setName) {
                    entry.m_strValue = headers;
                }
            }
            // A value still empty after the loop means that no set has this name.
            if (entry.m_strValue.empty()) {
                m_strError = "--headers wants vesk, ie4 or ns4, got \"" + name + "\"";
                return false;
            }
            m_overrides.push_back(std::move(entry));
        } else if (arg == "--scheme" || arg == "--area" || arg == "--zoom" || arg == "--missing" ||
                   arg == "--output" || arg == "--polygon" || arg == "--buffer" ||
                   arg == "--layer-name" || arg == "--where" || arg == "--metatile" ||
                   arg == "--metabuffer" || arg == "--older-than" || arg == "--http" ||
                   arg == "--streams" || arg == "--grid" || arg == "--name" ||
                   arg == "--description" || arg == "--attribution") {
            std::string value;
            // MapOption writes its own message, so both ways to fail just return here.
            if (!takeValue(value) || !MapOption(arg, value)) {
                return false;
            }
        } else if (arg == "--source" || arg == "--layer" || arg == "--style" || arg == "--format" ||
                   arg == "--tilematrixset") {
            std::string value;
            if (!takeValue(value)) {
                return false;
            }
            // A WMS layer's default style is the empty one; every other value names something.
            if (value.empty() && arg != "--style") {
                m_strError = arg + " needs a value";
                return false;
            }
            std::string& target = arg == "--source"   ? m_strSource
                                  : arg == "--layer"  ? m_strLayer
                                  : arg == "--style"  ? m_strStyle
                                  : arg == "--format" ? m_strFormat
                                                      : m_strTileMatrixSet;
            target = value;
            // An empty m_strStyle cannot tell "--style=" from no --style at all; this flag can,
            // and the check after the loop uses it.
            m_bStyle = m_bStyle || arg == "--style";
        } else if (arg == "--shard") {
            std::string value;
            if (!takeValue(value)) {
                return false;
            }
            Shard shard;
            // An empty text means success. The two members are written only then, so a bad shard
            // leaves them as they were.
            const std::string error = ParseShard(value, shard);
            if (!error.empty()) {
                m_strError = "--shard: " + error;
                return false;
            }
            m_nShardIndex = shard.m_nIndex;
            m_nShardCount = shard.m_nCount;
        } else if (arg == "--plan" || arg == "--cut") {
            if (!noValue()) {
                return false;
            }
            (arg == "--plan" ? m_bPlan : m_bCut) = true;
        } else if (arg == "--mosaic" || arg == "--from") {
            std::string& target = arg == "--mosaic" ? m_strMosaic : m_strFrom;
            if (!takeValue(target)) {
                return false;
            }
            if (target.empty()) {
                m_strError = arg + " needs a file name";
                return false;
            }
        } else if (arg == "--merge") {
            if (!takeValue(m_strMergeOut)) {
                return false;
            }
            // Every argument up to the next option is an input.
            while (i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) {
                // A file name that starts with a dash would end the list; written as ./-name it is
                // taken as an input.
                m_mergeInputs.push_back(args[++i]);
            }
            // The first name is the output: "--merge a b c" writes to a and reads b and c.
            if (m_strMergeOut.empty() || m_mergeInputs.empty()) {
                m_strError =
                    "--merge wants OUT.mbtiles and at least one IN.mbtiles (or .pmtiles archives)";
                return false;
            }
        } else if (arg == "--allow-incomplete") {
            if (!noValue()) {
                return false;
            }
            m_bAllowIncomplete = true;
        } else if (arg == "--verify") {
            // The files end at the next argument with a leading dash, as for --merge, and a second
            // --verify adds to the same list.
            while (i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) {
                m_verifyFiles.push_back(args[++i]);
            }
            if (m_verifyFiles.empty()) {
                m_strError = "--verify wants at least one FILE.mbtiles";
                return false;
            }
        } else if (arg == "-s" || arg == "--set" || arg == "-f" || arg == "--field") {
            const bool bField = arg == "-f" || arg == "--field";
            std::string text;
            if (!takeValue(text)) {
                return false;
            }
            Override entry;
            entry.m_bField = bField;
            if (!SplitAssignment(text, entry.m_strName, entry.m_strValue)) {
                m_strError = bField ? "--field wants name=value, got \"" + text + "\""
                                    : "--set wants Key=Value, got \"" + text + "\"";
                return false;
            }
            // A mistyped key fails here, before the caller reads any settings. Names of form
            // fields are free, so --field skips the lookup.
            if (!bField && FindSettingKey(entry.m_strName) == nullptr) {
                m_strError = "--set: unknown key \"" + entry.m_strName + "\"";
                if (entry.m_strName == "Variables") {
                    m_strError += " (form fields are given with --field name=value)";
                }
                return false;
            }
            // A form field's name may carry escapes too, whereas a setting's name was just found
            // in the table as typed.
            entry.m_strName = bField ? DecodeEscapes(entry.m_strName) : entry.m_strName;
            entry.m_strValue = DecodeEscapes(entry.m_strValue);
            m_overrides.push_back(std::move(entry));
        } else {
            // Uses args[i] instead of arg so that the message shows the option with its "=value"
            // part.
            m_strError = arg.rfind("-", 0) == 0 ? "unknown option " + args[i]
                                                : "unexpected argument \"" + args[i] + "\"";
            return false;
        }
    }
    // Has to wait until the loop is over, as --source may follow the options that depend on it.
    if (m_strSource.empty() &&
        (!m_strLayer.empty() || m_bStyle || !m_strFormat.empty() || !m_strTileMatrixSet.empty())) {
        m_strError = "--layer, --style, --format and --tilematrixset need --source URL";
        return false;
    }
    return true;
}

// Form fields are passed over, so "--field Url=x" does not count as giving the setting Url.
bool CCliOptions::Gives(std::string_view key) const {
    for (const Override& entry : m_overrides) {
        if (!entry.m_bField && entry.m_strName == key) {
            return true;
        }
    }
    return false;
}

// A branch queues its overrides after its checks have passed, so a false return leaves m_overrides
// unchanged. Unlike with --set, escapes are not decoded: a backslash in an --output path stays a
// backslash.
bool CCliOptions::MapOption(const std::string& option, const std::string& value) {
    auto add = [this](const char* key, std::string text) {
        Override entry;
        entry.m_strName = key;
        entry.m_strValue = std::move(text);
        m_overrides.push_back(std::move(entry));
    };
    if (option == "--scheme") {
        // The setting holds the scheme's number, so the name is translated here and a later --set
        // Scheme=N can still replace it.
        if (const TileScheme* scheme = FindSchemeByName(value); scheme != nullptr) {
            add("Scheme", std::to_string(scheme->m_nId));
            return true;
        }
        m_strError = "--scheme wants " + SchemeNamesText() + ", got \"" + value + "\"";
        return false;
    }
    if (option == "--grid") {
        if (const MapGrid* grid = FindGridByName(value); grid != nullptr) {
            add("Grid", std::to_string(grid->m_nId));
            return true;
        }
        m_strError = "--grid wants " + GridNamesText() + ", got \"" + value + "\"";
        return false;
    }
    if (option == "--area") {
        // The grid's own limit (85 degrees on Web Mercator) is the plan's to check: the grid
        // may be given after the area.
        GeoArea area;
        // The parsed area serves as a check and is then dropped; the setting keeps the text as
        // typed.
        const std::string error = ParseGeographicArea(value, area);
        if (!error.empty()) {
            m_strError = "--area: " + error;
            return false;
        }
        add("Area", value);
        return true;
    }
    if (option == "--zoom") {
        // "Z" or "Z1-Z2".
        const std::size_t dash = value.find('-', 1);
        // "5-8" gives "5" and "8"; "7" has no dash, so both ends are 7. The search for the dash
        // skips the first character, so "-3" stays whole and is refused as a single bad level.
        const std::string first = value.substr(0, dash);
        const std::string last = dash == std::string::npos ? first : value.substr(dash + 1);
        std::int32_t z1 = 0;
        std::int32_t z2 = 0;
        // Testing z2 against the maximum is enough for both, since z1 may not exceed z2; "8-5"
        // fails on that last test.
        if (!ParseIntText(first, z1) || !ParseIntText(last, z2) || z1 < 0 || z2 > MAX_ZOOM ||
            z1 > z2) {
            m_strError = "--zoom wants Z or Z1-Z2 with 0 <= Z1 <= Z2 <= 30, got \"" + value + "\"";
            return false;
        }
        // Two separate overrides, so that a later --set Zoom2=N moves one end of the range and
        // leaves the other.
        add("Zoom1", std::to_string(z1));
        add("Zoom2", std::to_string(z2));
        return true;
    }
    if (option == "--metatile" || option == "--metabuffer") {
        const bool tiles = option == "--metatile";
        std::int32_t number = 0;
        // The lower limits differ: a buffer of 0 pixels is allowed, a metatile of 0 is not.
        if (!ParseIntText(value, number) || number < (tiles ? 1 : 0) ||
            number > (tiles ? 8 : 512)) {
            m_strError = tiles ? "--metatile wants N from 1 to 8, got \"" + value + "\""
                               : "--metabuffer wants pixels from 0 to 512, got \"" + value + "\"";
            return false;
        }
        add(tiles ? "Metatile" : "Metabuffer", std::to_string(number));
        return true;
    }
    if (option == "--older-than") {
        std::int64_t cutoff = 0;
        std::string error;
        // The cutoff worked out here is thrown away; the call tests the text, which is what the
        // setting stores.
        if (!ParseOlderThan(value, 0, cutoff, error)) {
            // Drops the first word of the parser's message, as the option's name takes its place.
            // Without a blank, npos + 1 wraps to 0 and the whole message stays.
            m_strError = "--older-than: " + error.substr(error.find(' ') + 1);
            return false;
        }
        add("Olderthan", value);
        return true;
    }
    if (option == "--http") {
        HttpProtocol protocol = HttpProtocol::HTTP_1_0;
        if (value.empty() || !ParseProtocol(value, protocol)) {
            m_strError = "--http wants 1.0, 1.1 or 2, got \"" + value + "\"";
            return false;
        }
        add("Protocol", value);
        return true;
    }
    if (option == "--streams") {
        std::int32_t number = 0;
        if (!ParseIntText(value, number) || number < 1 || number > 128) {
            m_strError = "--streams wants N from 1 to 128, got \"" + value + "\"";
            return false;
        }
        add("Streams", std::to_string(number));
        return true;
    }
    if (option == "--buffer") {
        double km = 0;
        std::string error;
        // A good distance does not return from this branch but goes on to the shared add below,
        // which stores the text and not km.
        if (!ParseBufferKm(value, km, error)) {
            m_strError = "--buffer: " + error;
            return false;
        }
    }
    // The last case is --where by elimination. An option added to Parse's list without a branch or
    // a case here would silently be stored as Shapewhere.
    add(option == "--missing"       ? "Missing"
        : option == "--output"      ? "Output"
        : option == "--polygon"     ? "Shape"
        : option == "--buffer"      ? "Buffer"
        : option == "--layer-name"  ? "Shapelayer"
        : option == "--name"        ? "Name"
        : option == "--description" ? "Description"
        : option == "--attribution" ? "Attribution"
                                    : "Shapewhere",
        value);
    return true;
}

namespace {

// The file type of a map server's tiles as its URL names it (a suffix or a WMS FORMAT).
std::string TileExtension(const std::string& url) {
    std::string lower = url;
    // Lower case lets ".JPG" match. The lambda takes an unsigned char because std::tolower is
    // undefined for negative values, which plain char can yield for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The first mark in this order that occurs anywhere in the URL wins, so "format=image/jpeg"
    // and "5.jpg?x=1" both give jpg.
    const std::pair<const char*, const char*> KINDS[] = {
        {"jpeg", "jpg"}, {".jpg", "jpg"}, {"webp", "webp"}, {"image/gif", "gif"},
        {".gif", "gif"}, {".pbf", "pbf"}, {".mvt", "pbf"},
    };
    for (const auto& [mark, extension] : KINDS) {
        if (lower.find(mark) != std::string::npos) {
            return extension;
        }
    }
    // Also the answer for a URL that names no type at all.
    return "png";
}

}  // namespace

void CCliOptions::ApplyMapDefaults(JobSettings& settings) const {
    // Only for a job made from the defaults: a job file's or the stored settings are the
    // user's, and so is every --set.
    if (m_source != Source::DEFAULTS || !IsGridScheme(settings.Scheme)) {
        return;
    }
    bool fields = false;
    // Setting names that came from --set or from an option that stands for one; form fields just
    // raise the flag, as their names could equal a setting's.
    std::set<std::string> named;
    for (const Override& entry : m_overrides) {
        fields = fields || entry.m_bField;
        if (!entry.m_bField) {
            named.insert(entry.m_strName);
        }
    }
    if (named.count("Method") == 0 && !fields) {
        settings.Method = 0;  // no form to simulate
    }
    if (named.count("Checktiles") == 0) {
        settings.Checktiles = 1;  // an error page is no tile
    }
    if (named.count("Filemask") == 0) {
        // Url is already final here: one ending in ".webp" gives the mask {z}/{x}/{y}.webp.
        settings.Filemask = "{z}/{x}/{y}." + TileExtension(settings.Url);
    }
    if (named.count("Headers") == 0) {
        settings.Headers = HEADERS_VESK;  // tile servers ask programs to name themselves
    }
}

// Writes straight into the caller's settings, so after a false return the overrides before the bad
// one are already in them.
bool CCliOptions::ApplyOverrides(JobSettings& settings) {
    bool bFieldsReplaced = false;
    for (const Override& entry : m_overrides) {
        if (entry.m_bField) {
            // The first --field drops the fields that came with the job and later ones append:
            // "--field a=1 --field b=2" leaves exactly these two. Without --field the job's own
            // fields stay.
            if (!bFieldsReplaced) {
                settings.Variables.clear();
                bFieldsReplaced = true;
            }
            settings.Variables.push_back(FormField{entry.m_strName, entry.m_strValue});
            continue;
        }
        const SettingKey* key = FindSettingKey(entry.m_strName);
        // Parse has looked up the names given to --set, but those queued by MapOption and
        // --headers meet the table here for the first time.
        if (key == nullptr) {
            m_strError = "--set: unknown key \"" + entry.m_strName + "\"";
            return false;
        }
        std::string error;
        if (!SetSettingFromText(*key, entry.m_strValue, settings, error)) {
            m_strError = "--set " + error;
            return false;
        }
    }
    // Must follow the loop, because it decides by the Scheme and Url that the overrides leave
    // behind.
    ApplyMapDefaults(settings);
    return true;
}
