/*
 * Stores and reads map tiles in one tile table of a GeoPackage, an SQLite file with prescribed
 * tables. OpenForWriting or OpenForReading comes first: it inspects the file, picks or makes the
 * table and leaves its name in m_strTable, from which the later SQL is built. Writing then goes in
 * batches, with PutTile adding a zoom's matrix row before that zoom's first tile. Flags in memory
 * mirror what the file already declares, so RollbackBatch has to bring them back in line with the
 * file. Finish copies the WAL into the file and reports failures, while Close alone reports
 * nothing.
 */
#include "output/GpkgDb.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "engine/TileSignature.h"
#include "output/RowidStretch.h"

namespace {

// PRAGMA application_id of a GeoPackage ("GPKG") and the version this writes (1.3.1).
constexpr int GPKG_APPLICATION_ID = 0x47504b47;
// Major times 10000, minor times 100 and patch added up: 1.3.1 gives 10301.
constexpr int GPKG_USER_VERSION = 10301;
// The ids of GeoPackage 1.0 and 1.1 files, which hold the same tables.
constexpr int GPKG_10_APPLICATION_ID = 0x47503130;
// Inspect accepts this id and the one above when it opens a file; a new file gets
// GPKG_APPLICATION_ID.
constexpr int GPKG_11_APPLICATION_ID = 0x47503131;
// How long SQLite keeps retrying a lock that another connection holds before a call comes back as
// busy.
constexpr int BUSY_TIMEOUT_MS = 5000;
// The side written into a zoom's matrix row when TileImageSize can't read a size from the zoom's
// first tile, as with vector tiles.
constexpr int DEFAULT_TILE_SIDE = 256;

// CreateTable puts this text between single quotes inside its SQL, so it must not contain a single
// quote itself. WGS84_WKT is bound as a parameter and has no such limit.
constexpr const char* MERCATOR_WKT =
    "PROJCS[\"WGS 84 / Pseudo-Mercator\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS "
    "84\",6378137,298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],AUTHORITY[\"EPSG\",\"6326\"]],"
    "PRIMEM[\"Greenwich\",0,AUTHORITY[\"EPSG\",\"8901\"]],UNIT[\"degree\",0.0174532925199433,"
    "AUTHORITY[\"EPSG\",\"9122\"]],AUTHORITY[\"EPSG\",\"4326\"]],PROJECTION[\"Mercator_1SP\"],"
    "PARAMETER[\"central_meridian\",0],PARAMETER[\"scale_factor\",1],PARAMETER[\"false_easting\","
    "0],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]],AXIS["
    "\"Easting\",EAST],AXIS[\"Northing\",NORTH],EXTENSION[\"PROJ4\",\"+proj=merc +a=6378137 "
    "+b=6378137 +lat_ts=0.0 +lon_0=0.0 +x_0=0.0 +y_0=0 +k=1.0 +units=m +nadgrids=@null +wktext "
    "+no_defs\"],AUTHORITY[\"EPSG\",\"3857\"]]";
constexpr const char* WGS84_WKT =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563,AUTHORITY["
    "\"EPSG\",\"7030\"]],AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM[\"Greenwich\",0,AUTHORITY[\"EPSG\","
    "\"8901\"]],UNIT[\"degree\",0.0174532925199433,AUTHORITY[\"EPSG\",\"9122\"]],AXIS["
    "\"Latitude\",NORTH],AXIS[\"Longitude\",EAST],AUTHORITY[\"EPSG\",\"4326\"]]";

// The vector tiles extensions (Image Matters, OGC Testbed-15): what the extension rows name.
constexpr const char* VECTOR_TILES_DEFINITION =
    "http://docs.opengeospatial.org/per/18-074.html#VectorTilesExtensionClause";
// Goes with the row for the tiles table's tile_data column; the definition above goes with the
// rows for the two layer tables.
constexpr const char* MAPBOX_VECTOR_TILES_DEFINITION =
    "http://docs.opengeospatial.org/per/18-074.html#MapboxVectorTilesExtensionClause";

// Made when an extension is first declared, not with the core tables, so a plain file may lack
// this table and queries on it can fail to prepare. SQLite's UNIQUE treats NULLs as different from
// each other, so the constraint doesn't stop a second row whose column_name is NULL.
constexpr const char* EXTENSIONS_SCHEMA =
    "CREATE TABLE IF NOT EXISTS gpkg_extensions (table_name TEXT, column_name TEXT, "
    "extension_name TEXT NOT NULL, definition TEXT NOT NULL, scope TEXT NOT NULL, "
    "CONSTRAINT ge_tce UNIQUE (table_name, column_name, extension_name))";

// The extension's tables that mirror MBTiles' `vector_layers`: a layer is named once per
// tiles table, a field once per layer.
constexpr const char* VECTOR_LAYERS_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS gpkgext_vt_layers (
  id INTEGER PRIMARY KEY AUTOINCREMENT, table_name TEXT NOT NULL, name TEXT NOT NULL,
  description TEXT, minzoom INTEGER, maxzoom INTEGER, stylable_layer_set TEXT,
  attributes_table_name TEXT, UNIQUE (table_name, name),
  CONSTRAINT fk_gvl_tn FOREIGN KEY (table_name) REFERENCES gpkg_contents(table_name));
CREATE TABLE IF NOT EXISTS gpkgext_vt_fields (
  id INTEGER PRIMARY KEY AUTOINCREMENT, layer_id INTEGER NOT NULL, name TEXT NOT NULL,
  type TEXT NOT NULL, UNIQUE (layer_id, name),
  CONSTRAINT fk_gvf_li FOREIGN KEY (layer_id) REFERENCES gpkgext_vt_layers(id));
)SQL";

// The core's tables and those of tiles, as the standard gives them; a file of another program
// may lack those of tiles.
constexpr const char* CORE_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS gpkg_spatial_ref_sys (
  srs_name TEXT NOT NULL, srs_id INTEGER PRIMARY KEY, organization TEXT NOT NULL,
  organization_coordsys_id INTEGER NOT NULL, definition TEXT NOT NULL, description TEXT);
CREATE TABLE IF NOT EXISTS gpkg_contents (
  table_name TEXT NOT NULL PRIMARY KEY, data_type TEXT NOT NULL, identifier TEXT UNIQUE,
  description TEXT DEFAULT '',
  last_change DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  min_x DOUBLE, min_y DOUBLE, max_x DOUBLE, max_y DOUBLE, srs_id INTEGER,
  CONSTRAINT fk_gc_r_srs_id FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys(srs_id));
CREATE TABLE IF NOT EXISTS gpkg_tile_matrix_set (
  table_name TEXT NOT NULL PRIMARY KEY, srs_id INTEGER NOT NULL,
  min_x DOUBLE NOT NULL, min_y DOUBLE NOT NULL, max_x DOUBLE NOT NULL, max_y DOUBLE NOT NULL,
  CONSTRAINT fk_gtms_table_name FOREIGN KEY (table_name) REFERENCES gpkg_contents(table_name),
  CONSTRAINT fk_gtms_srs FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys (srs_id));
CREATE TABLE IF NOT EXISTS gpkg_tile_matrix (
  table_name TEXT NOT NULL, zoom_level INTEGER NOT NULL, matrix_width INTEGER NOT NULL,
  matrix_height INTEGER NOT NULL, tile_width INTEGER NOT NULL, tile_height INTEGER NOT NULL,
  pixel_x_size DOUBLE NOT NULL, pixel_y_size DOUBLE NOT NULL,
  CONSTRAINT pk_ttm PRIMARY KEY (table_name, zoom_level),
  CONSTRAINT fk_tmm_table_name FOREIGN KEY (table_name) REFERENCES gpkg_contents(table_name));
)SQL";

// Finalizes a statement on whichever return path leaves the scope. An error text built before the
// return is already a copy by then, so finalizing can't change it. Copying is forbidden because
// two guards would finalize the same statement twice; a null statement is harmless, as
// sqlite3_finalize ignores it.
class CStatementGuard {
public:
    explicit CStatementGuard(sqlite3_stmt* statement) : m_pStatement(statement) {}
    ~CStatementGuard() { sqlite3_finalize(m_pStatement); }
    CStatementGuard(const CStatementGuard&) = delete;
    CStatementGuard& operator=(const CStatementGuard&) = delete;

private:
    sqlite3_stmt* m_pStatement;
};

// SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go away before the step.
// The length is passed along, so the view needs no terminating zero. A view whose data pointer is
// null would bind NULL instead of an empty text.
void BindText(sqlite3_stmt* statement, int index, std::string_view text) {
    sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    // The text is fetched before its byte count: sqlite3_column_text may convert the value to
    // UTF-8, and the count has to belong to the converted form. NULL comes back as an empty
    // string, so callers that must tell the two apart check sqlite3_column_type.
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

// Reads four bytes, highest first; the caller must have made sure that at + 3 lies inside the
// data. The cast to unsigned char comes first because a plain char may be signed, and a byte such
// as 0xff would otherwise spread ones over the higher bits.
std::uint32_t Big32(std::string_view d, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// Reads up to four bytes, lowest first, by walking back from the last one: bytes 0x00 0x01 give
// 0x01 << 8 | 0x00 = 256. The caller checks that they lie inside the data.
std::uint32_t Little(std::string_view d, std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// The whole grid in its CRS's units, as a matrix set on it stores them (within a millimetre,
// or a hundred-millionth of a degree).
bool IsWholeGrid(const MapGrid& grid, double minX, double minY, double maxX, double maxY) {
    // Other programs round the edges differently, so exact equality would turn away files that do
    // lie on the grid.
    const double slack = grid.m_bGeographic ? 1e-8 : 1e-3;
    const auto near = [slack](double a, double b) { return std::fabs(a - b) < slack; };
    // Both grids are centred on zero, so the east and south edges are the west and north ones with
    // the sign turned.
    const double east = -GridWestEdge(grid);
    const double north = GridNorthEdge(grid);
    // All four edges have to agree. Columns and rows count from the corner of the matrix set, so
    // in a set that spans just one region, column 0 would be a different place from column 0 of
    // the whole grid.
    return near(minX, -east) && near(minY, -north) && near(maxX, east) && near(maxY, north);
}

// The grid that a tile matrix set of that CRS and those bounds spans, or null.
const MapGrid* GridOfSet(const std::string& organization, int code, double minX, double minY,
                         double maxX, double maxY) {
    // The organization is compared in capitals, so the caller passes it in capitals. The bounds
    // are checked as well as the code, because one CRS can carry many different tile matrix sets.
    for (const std::int32_t id : {GRID_MERCATOR, GRID_CRS84}) {
        const MapGrid& grid = *FindGrid(id);
        if (organization == "EPSG" && code == grid.m_nEpsg &&
            IsWholeGrid(grid, minX, minY, maxX, maxY)) {
            return &grid;
        }
    }
    return nullptr;
}

}  // namespace

// Turns a file's tileset name into a table name of lower-case ASCII letters, digits and
// underscores. A tileset name "My Map-2" becomes "my_map_2".
std::string GpkgTableNameOf(const std::string& path) {
    std::string name;
    for (const char c : TilesetNameOf(path)) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The test is made per byte, so a letter that takes two bytes in UTF-8 becomes two
        // underscores. The check against 0x80 keeps a locale from letting such bytes through as
        // letters.
        name += std::isalnum(u) && u < 0x80 ? static_cast<char>(std::tolower(u)) : '_';
    }
    // A name that is empty or starts with a digit or underscore gets a prefix: "2024" becomes
    // "tiles_2024". So do names starting with "gpkg_", where the standard's own tables live, and
    // "sqlite_", which SQLite reserves for itself and refuses in CREATE TABLE.
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0])) ||
        name.rfind("gpkg_", 0) == 0 || name.rfind("sqlite_", 0) == 0) {
        name = "tiles_" + name;
    }
    return name;
}

// Reads the pixel size from the header of a PNG, JPEG or WebP without decoding the image. The
// outputs are written at the very end, so on false the caller's values stand; PutTile relies on
// that for its default side.
bool TileImageSize(std::string_view d, int& width, int& height) {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    // A PNG's first chunk is IHDR: the 8-byte signature, 4 bytes of length and 4 of type put the
    // width at 16 and the height at 20, hence at least 24 bytes.
    if (d.size() >= 24 && d.substr(0, 8) == "\x89PNG\r\n\x1a\n" && d.substr(12, 4) == "IHDR") {
        w = Big32(d, 16);
        h = Big32(d, 20);
    } else if (d.size() >= 4 && d.substr(0, 2) == "\xff\xd8") {
        // The markers up to the first start of frame, which holds the size.
        std::size_t at = 2;
        // The largest read below is Big32 at at + 7, which ends at at + 10, so 11 bytes must be
        // left. A byte other than 0xff where a marker should start ends the search, and the size
        // stays 0.
        while (at + 11 <= d.size() && static_cast<unsigned char>(d[at]) == 0xff) {
            const unsigned char marker = static_cast<unsigned char>(d[at + 1]);
            // Big32 at the marker takes 0xff, the marker and the two length bytes; the mask keeps
            // the length. For ff e0 00 10 that is 16.
            const std::size_t length = Big32(d, at) & 0xffff;
            // The start-of-frame markers lie in 0xc0 to 0xcf, but three codes in that range mean
            // something else: 0xc4 holds Huffman tables, 0xc8 is reserved and 0xcc holds
            // arithmetic coding settings.
            if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
                marker != 0xcc) {
                // After the marker, the length and one byte of precision come height and then
                // width, two bytes each. Big32 reads four, and the shift drops the two that
                // follow.
                h = Big32(d, at + 5) >> 16;
                w = Big32(d, at + 7) >> 16;
                break;
            }
            // The length counts its own two bytes but not the marker's two: a segment at 2 with
            // length 16 puts the next marker at 20.
            at += 2 + length;
        }
    } else if (d.size() >= 30 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") {
        const std::string_view chunk = d.substr(12, 4);
        // The lossy form: the chunk's data starts at 20 with a 3-byte frame tag, then the 3-byte
        // start code. Width and height follow in 16 bits each, of which the top two are a scaling
        // hint and are masked off.
        if (chunk == "VP8 " && d.substr(23, 3) == "\x9d\x01\x2a") {
            w = Little(d, 26, 2) & 0x3fff;
            h = Little(d, 28, 2) & 0x3fff;
        } else if (chunk == "VP8L" && static_cast<unsigned char>(d[20]) == 0x2f) {
            // The lossless form packs width minus one into the lowest 14 bits and height minus one
            // into the next 14. For 256 by 256 both fields hold 255.
            const std::uint32_t bits = Little(d, 21, 4);
            w = (bits & 0x3fff) + 1;
            h = ((bits >> 14) & 0x3fff) + 1;
        } else if (chunk == "VP8X") {
            // The extended form keeps the canvas size, again less one, in three bytes each. The
            // height ends at byte 29, which is why WebP data needs 30 bytes to be looked at.
            w = Little(d, 24, 3) + 1;
            h = Little(d, 27, 3) + 1;
        }
    }
    // Zero stands for a format that wasn't recognised as well as for a broken size. The upper
    // limit also makes the casts to int below lossless.
    if (w == 0 || h == 0 || w > 65536 || h > 65536) {
        return false;
    }
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

// Closing here has no way to report a failure, and SQLite rolls back a transaction that is still
// open. A job that needs to know whether its tiles reached the file calls CommitBatch and Finish
// first.
CGpkgDb::~CGpkgDb() {
    Close();
}

// Takes SQLite's latest message from the connection, so it must be called before Close and before
// another SQLite call replaces that message. A null m_pDb means that sqlite3_open_v2 couldn't even
// allocate a connection.
std::string CGpkgDb::Error(const std::string& what) const {
    return what + " " + m_strPath + ": " + (m_pDb ? sqlite3_errmsg(m_pDb) : "out of memory");
}

// A table name can't be bound as a parameter, so it goes into the SQL as a quoted identifier with
// inner quotes doubled: a"b becomes "a""b". This matters for names found in existing files, which
// need not follow GpkgTableNameOf.
std::string CGpkgDb::Quoted() const {
    std::string quoted = "\"";
    for (const char c : m_strTable) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

bool CGpkgDb::Exec(const std::string& sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(m_pDb, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        error = "Cannot write " + m_strPath + ": " + (message ? message : sqlite3_errmsg(m_pDb));
        // sqlite3_exec allocates the message, so it is freed here once its text has been copied;
        // freeing null does nothing.
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Returns a prepared statement that stays in the slot between calls. The SQL counts just while the
// slot is empty; afterwards it is ignored, so a slot must keep to one text until Finalize empties
// it. Earlier bindings are cleared, and the caller binds all parameters again.
sqlite3_stmt* CGpkgDb::Statement(sqlite3_stmt*& slot, const std::string& sql, std::string& error) {
    if (slot == nullptr && sqlite3_prepare_v3(m_pDb, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                                              &slot, nullptr) != SQLITE_OK) {
        error = Error("Cannot use");
        slot = nullptr;
        return nullptr;
    }
    sqlite3_reset(slot);
    sqlite3_clear_bindings(slot);
    return slot;
}

// Closes whatever was open and connects to an existing file: SQLITE_OPEN_CREATE isn't among the
// flags, so a path without a file fails. With SQLITE_OPEN_NOMUTEX the connection must not be used
// by two threads at the same time. Extended result codes are switched on, so comparisons with
// basic codes need a mask, as in Finish.
bool CGpkgDb::Open(const std::string& path, bool write, std::string& error) {
    Close();
    m_strPath = path;
    m_bWrite = write;
    m_bVector = false;
    const int flags = (write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE;
    if (sqlite3_open_v2(path.c_str(), &m_pDb, flags, nullptr) != SQLITE_OK) {
        error = Error("Cannot open");
        // SQLite usually hands back a connection even when opening fails, and it has to be closed.
        // The error text is taken first because Close discards the connection.
        Close();
        return false;
    }
    sqlite3_busy_timeout(m_pDb, BUSY_TIMEOUT_MS);
    return true;
}

// Returns 1 for a GeoPackage, 0 for an empty database and -1 with an error for anything else.
// SQLite doesn't read the file while opening it, so a file that isn't a database at all shows up
// here, when the first query is prepared or stepped.
int CGpkgDb::Inspect(std::string& error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb,
                           "SELECT (SELECT count(*) FROM sqlite_master), "
                           "(SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                           "('gpkg_contents', 'gpkg_spatial_ref_sys')), "
                           "(SELECT application_id FROM pragma_application_id)",
                           -1, &statement, nullptr) != SQLITE_OK) {
        error = m_strPath + " is not a GeoPackage (" + sqlite3_errmsg(m_pDb) + ")";
        return -1;
    }
    CStatementGuard guard(statement);
    if (sqlite3_step(statement) != SQLITE_ROW) {
        error = m_strPath + " is not a GeoPackage (" + sqlite3_errmsg(m_pDb) + ")";
        return -1;
    }
    const int objects = sqlite3_column_int(statement, 0);
    const int core = sqlite3_column_int(statement, 1);
    const int id = sqlite3_column_int(statement, 2);
    // Both must be zero: a file without tables that already carries an application id is not taken
    // as new and falls through to the checks below.
    if (objects == 0 && id == 0) {
        return 0;
    }
    // An id of 0 is accepted as long as both core tables are there, for files whose writer never
    // set it.
    const bool gpkgId = id == GPKG_APPLICATION_ID || id == GPKG_10_APPLICATION_ID ||
                        id == GPKG_11_APPLICATION_ID || id == 0;
    if (!gpkgId || core != 2) {
        error = m_strPath + " is not a GeoPackage";
        return -1;
    }
    return 1;
}

// The tile pyramid to use: `wanted`, or else the only one on the Web Mercator grid.
bool CGpkgDb::FindTable(const std::string& wanted, bool& found, std::string& error) {
    // Returning true with `found` false means that nothing went wrong but no table fits.
    // OpenForWriting then makes one, and OpenForReading turns it into an error.
    found = false;
    m_bVector = false;
    sqlite3_stmt* statement = nullptr;
    // A GeoPackage of features alone has no tile tables yet.
    if (sqlite3_prepare_v2(m_pDb,
                           "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                           "('gpkg_tile_matrix_set', 'gpkg_tile_matrix')",
                           -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_ROW) {
        sqlite3_finalize(statement);
        error = m_strPath + " is not a GeoPackage (" + sqlite3_errmsg(m_pDb) + ")";
        return false;
    }
    const int tileTables = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    statement = nullptr;
    if (tileTables < 2) {
        return true;
    }
    // The LEFT JOINs keep tables without a matrix set or a known CRS in the result. Their columns
    // are NULL, GridOfSet gives null for them, and a wanted table of that sort is reported below
    // instead of being taken for absent.
    if (sqlite3_prepare_v2(
            m_pDb,
            "SELECT c.table_name, s.organization, s.organization_coordsys_id, m.min_x, m.min_y, "
            "m.max_x, m.max_y, c.data_type FROM gpkg_contents c "
            "LEFT JOIN gpkg_tile_matrix_set m ON m.table_name = c.table_name "
            "LEFT JOIN gpkg_spatial_ref_sys s ON s.srs_id = m.srs_id "
            "WHERE c.data_type IN ('tiles', 'vector-tiles') ORDER BY c.table_name",
            -1, &statement, nullptr) != SQLITE_OK) {
        error = m_strPath + " is not a GeoPackage (" + sqlite3_errmsg(m_pDb) + ")";
        return false;
    }
    CStatementGuard guard(statement);
    struct Candidate {
        std::string m_strName;
        const MapGrid* m_pGrid;
        bool m_bVector;
    };
    std::vector<Candidate> onThisGrid;
    bool wantedElsewhere = false;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const std::string name = ColumnText(statement, 0);
        std::string organization = ColumnText(statement, 1);
        // Files differ in how they write "EPSG" or "epsg"; GridOfSet compares with capitals.
        std::transform(organization.begin(), organization.end(), organization.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        const MapGrid* grid =
            GridOfSet(organization, sqlite3_column_int(statement, 2),
                      sqlite3_column_double(statement, 3), sqlite3_column_double(statement, 4),
                      sqlite3_column_double(statement, 5), sqlite3_column_double(statement, 6));
        // Written: the job's grid; read: either (the tiles do not care).
        const bool onGrid =
            grid != nullptr && (m_pGrid == nullptr || grid->m_nEpsg == m_pGrid->m_nEpsg);
        const bool vector = ColumnText(statement, 7) == "vector-tiles";
        // An exact match by name ends the search at once. The others are collected in case the
        // wanted name never turns up.
        if (name == wanted) {
            if (onGrid) {
                m_strTable = name;
                m_pTableGrid = grid;
                m_bVector = vector;
                found = true;
                return true;
            }
            wantedElsewhere = true;
        } else if (onGrid) {
            onThisGrid.push_back({name, grid, vector});
        }
    }
    // The name exists but on another grid, so falling back to a different table, or making one
    // under a name already in use, would be wrong; the call fails instead.
    if (wantedElsewhere) {
        error = "The tiles " + wanted + " in " + m_strPath + " do not lie on the " +
                (m_pGrid == nullptr       ? std::string("Web Mercator or WorldCRS84Quad tile grid")
                 : m_pGrid->m_bGeographic ? std::string("WorldCRS84Quad tile grid (EPSG:4326)")
                                          : std::string("Web Mercator tile grid (EPSG:3857)"));
        return false;
    }
    // The fallback needs exactly one candidate. With two pyramids on the grid and neither of them
    // wanted, `found` stays false rather than one being guessed. When the fallback applies,
    // m_strTable differs from the name the caller asked for.
    if (onThisGrid.size() == 1) {
        m_strTable = onThisGrid.front().m_strName;
        m_pTableGrid = onThisGrid.front().m_pGrid;
        m_bVector = onThisGrid.front().m_bVector;
        found = true;
    }
    return true;
}

// Adds the tables and definitions that aren't there yet. IF NOT EXISTS and INSERT OR IGNORE leave
// existing ones as they are, so this also works on a GeoPackage of another program. CreateTable
// reads the definitions, so it comes after this.
bool CGpkgDb::CreateCore(std::string& error) {
    if (!Exec(CORE_SCHEMA, error)) {
        return false;
    }
    // The three definitions that every GeoPackage has.
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb,
                           "INSERT OR IGNORE INTO gpkg_spatial_ref_sys VALUES "
                           "('Undefined cartesian SRS', -1, 'NONE', -1, 'undefined', "
                           "'undefined cartesian coordinate reference system'), "
                           "('Undefined geographic SRS', 0, 'NONE', 0, 'undefined', "
                           "'undefined geographic coordinate reference system'), "
                           "('WGS 84 geodetic', 4326, 'EPSG', 4326, ?1, "
                           "'longitude/latitude coordinates in decimal degrees on the WGS 84 "
                           "spheroid')",
                           -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot write");
        return false;
    }
    CStatementGuard guard(statement);
    BindText(statement, 1, WGS84_WKT);
    if (sqlite3_step(statement) != SQLITE_DONE) {
        error = Error("Cannot write");
        return false;
    }
    return true;
}

// Makes the tile table and registers it. The order matters: the CRS row must exist before
// gpkg_contents looks up its srs_id, and the matrix set copies that srs_id from gpkg_contents. It
// runs inside OpenForWriting's transaction, so a failure halfway leaves nothing behind.
bool CGpkgDb::CreateTable(std::string& error) {
    const MapGrid& grid = m_pGrid != nullptr ? *m_pGrid : MAP_GRIDS[0];
    // Web Mercator, under its EPSG number unless the file has it under another id (EPSG:4326
    // is among the definitions every GeoPackage has).
    if (!grid.m_bGeographic &&
        !Exec(std::string("INSERT INTO gpkg_spatial_ref_sys SELECT 'WGS 84 / Pseudo-Mercator', "
                          "3857, 'EPSG', 3857, '") +
                  MERCATOR_WKT +
                  "', NULL WHERE NOT EXISTS (SELECT 1 FROM gpkg_spatial_ref_sys WHERE "
                  "upper(organization) = 'EPSG' AND organization_coordsys_id = 3857)",
              error)) {
        return false;
    }
    if (!Exec("CREATE TABLE " + Quoted() +
                  " (id INTEGER PRIMARY KEY AUTOINCREMENT, zoom_level INTEGER NOT NULL, "
                  "tile_column INTEGER NOT NULL, tile_row INTEGER NOT NULL, tile_data BLOB NOT "
                  "NULL, UNIQUE (zoom_level, tile_column, tile_row))",
              error)) {
        return false;
    }
    sqlite3_stmt* statement = nullptr;
    // The srs_id is looked up by organization and code, since a file may keep EPSG:3857 under some
    // other id. The table's name serves as its identifier too until SetContents gives a better
    // one.
    if (sqlite3_prepare_v2(
            m_pDb,
            "INSERT INTO gpkg_contents (table_name, data_type, identifier, description, srs_id) "
            "SELECT ?1, 'tiles', ?1, '', srs_id FROM gpkg_spatial_ref_sys WHERE "
            "upper(organization) = 'EPSG' AND organization_coordsys_id = ?2 LIMIT 1; ",
            -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot write");
        return false;
    }
    {
        // The inner block finalizes this statement before the variable is used for the next one.
        CStatementGuard guard(statement);
        BindText(statement, 1, m_strTable);
        sqlite3_bind_int(statement, 2, grid.m_nEpsg);
        if (sqlite3_step(statement) != SQLITE_DONE) {
            error = Error("Cannot write");
            return false;
        }
    }
    if (sqlite3_prepare_v2(m_pDb,
                           "INSERT INTO gpkg_tile_matrix_set SELECT ?1, srs_id, ?2, ?3, ?4, ?5 "
                           "FROM gpkg_contents WHERE table_name = ?1",
                           -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot write");
        return false;
    }
    CStatementGuard guard(statement);
    BindText(statement, 1, m_strTable);
    // The order is min_x, min_y, max_x, max_y, with the south and east edges again taken from the
    // opposite ones by sign. These are the bounds of the whole grid, not of the tiles written;
    // IsWholeGrid looks for them when the file is opened again.
    sqlite3_bind_double(statement, 2, GridWestEdge(grid));
    sqlite3_bind_double(statement, 3, -GridNorthEdge(grid));
    sqlite3_bind_double(statement, 4, -GridWestEdge(grid));
    sqlite3_bind_double(statement, 5, GridNorthEdge(grid));
    if (sqlite3_step(statement) != SQLITE_DONE) {
        error = Error("Cannot write");
        return false;
    }
    return true;
}

// Opens an existing file, which may be empty, for one job's tiles on `grid`. The grid is kept by
// address, so it must outlive this use of the object. The steps run from those that just look to
// those that change the file: inspect, choose the table, mark a new file, create tables, switch to
// WAL, then load what the file already declares.
bool CGpkgDb::OpenForWriting(const std::string& path, const std::string& table, std::string& error,
                             const MapGrid& grid) {
    m_pGrid = &grid;
    if (!Open(path, true, error)) {
        return false;
    }
    const int kind = Inspect(error);
    if (kind < 0) {
        m_bWrite = false;
        Close();
        return false;
    }
    // Which table, before anything of the file changes: a refused start leaves it as it was.
    bool found = false;
    m_strTable = table;
    if (kind == 1 && !FindTable(table, found, error)) {
        m_bWrite = false;
        Close();
        return false;
    }
    // Pages of 16 KiB hold a typical tile without an overflow chain; only a new file can take
    // them, before its journal turns to WAL. The marks of a GeoPackage go into the file's
    // header before WAL too: a reader that looks at the header alone finds them even in a
    // file whose job was killed before its WAL was copied back.
    if (kind == 0 && !Exec("PRAGMA page_size=16384; PRAGMA application_id=" +
                               std::to_string(GPKG_APPLICATION_ID) +
                               "; PRAGMA user_version=" + std::to_string(GPKG_USER_VERSION),
                           error)) {
        Close();
        return false;
    }
    if (!found) {
        // The new file's tables or the new table whole, or nothing of them: made before the
        // journal turns to WAL, so that a failure rolls an existing file back to its very
        // bytes.
        m_strTable = table;
        // BEGIN IMMEDIATE takes the write lock at the start, so another writer is met before any
        // table is made. If BEGIN itself fails, no transaction is open and RollbackBatch does
        // nothing. A table name already used for something else, such as features, fails in
        // CreateTable and is rolled back.
        if (!Exec("BEGIN IMMEDIATE", error) || !CreateCore(error) || !CreateTable(error) ||
            !Exec("COMMIT", error)) {
            RollbackBatch();
            m_bWrite = false;
            Close();
            return false;
        }
    }
    // WAL with NORMAL syncing: a transaction once committed survives the process being
    // killed, and the one writer does not wait for readers.
    if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-8192",
              error)) {
        Close();
        return false;
    }
    // One flag per zoom from 0 to MAX_ZOOM. A set flag means the zoom has its matrix row, and
    // PutTile won't write one again.
    m_matrixKnown.assign(MAX_ZOOM + 1, false);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb, "SELECT zoom_level FROM gpkg_tile_matrix WHERE table_name = ?1",
                           -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot read");
        Close();
        return false;
    }
    CStatementGuard guard(statement);
    BindText(statement, 1, m_strTable);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const int zoom = sqlite3_column_int(statement, 0);
        // Rows of another program may name zooms beyond the range, which would index outside the
        // flags.
        if (zoom >= 0 && zoom <= MAX_ZOOM) {
            m_matrixKnown[static_cast<std::size_t>(zoom)] = true;
        }
    }
    sqlite3_stmt* webp = nullptr;
    // Where gpkg_extensions doesn't exist, the statement can't be prepared, and that counts as not
    // declared rather than as an error. The comma expression binds the name and then steps, and
    // runs solely after a successful prepare.
    m_bWebpDeclared = sqlite3_prepare_v2(m_pDb,
                                         "SELECT 1 FROM gpkg_extensions WHERE table_name = ?1 AND "
                                         "extension_name = 'gpkg_webp'",
                                         -1, &webp, nullptr) == SQLITE_OK &&
                      (BindText(webp, 1, m_strTable), sqlite3_step(webp) == SQLITE_ROW);
    sqlite3_finalize(webp);
    return true;
}

bool CGpkgDb::OpenForReading(const std::string& path, const std::string& table,
                             std::string& error) {
    // With no grid set, FindTable accepts a table on either grid and notes which one in
    // m_pTableGrid.
    m_pGrid = nullptr;
    if (!Open(path, false, error)) {
        return false;
    }
    bool found = false;
    const int kind = Inspect(error);
    if (kind == 0) {
        error = path + " is not a GeoPackage (it is empty)";
    }
    if (kind <= 0 || !FindTable(table, found, error)) {
        Close();
        return false;
    }
    if (!found) {
        error =
            path + " has no tiles " + table + " on the Web Mercator or WorldCRS84Quad tile grid";
        Close();
        return false;
    }
    return true;
}

// The kept statements must be gone before the connection closes: sqlite3_close_v2 would otherwise
// keep it alive until the last of them is finalized. Emptied slots let Statement prepare them
// anew, for another file or table as well.
void CGpkgDb::Finalize() {
    for (sqlite3_stmt** slot : {&m_pInsertTile, &m_pGetTile, &m_pInsertMatrix}) {
        sqlite3_finalize(*slot);
        *slot = nullptr;
    }
}

// Can be called at any time and more than once. After writing it tries to leave WAL mode, so that
// the file stands alone without its side files; a failure there isn't reported, which is what
// Finish is for.
void CGpkgDb::Close() {
    if (m_pDb == nullptr) {
        return;
    }
    Finalize();
    if (m_bWrite) {
        // Fails harmlessly (the file stays in WAL mode) while another program reads it.
        sqlite3_exec(m_pDb, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(m_pDb);
    m_pDb = nullptr;
    m_bWrite = false;
}

// Ends a writing job and says whether its tiles are in the main file. True also covers the case
// where another program keeps the file in WAL mode. `walKept` is set when the checkpoint fell
// short, so some commits may live in the WAL alone and that file must stay next to the database.
// Without a writable connection it just closes.
bool CGpkgDb::Finish(bool& walKept, std::string& error) {
    walKept = false;
    if (m_pDb == nullptr || !m_bWrite) {
        Close();
        return true;
    }
    Finalize();
    // A checkpoint can't run inside an open write transaction. Tiles of a batch that was never
    // committed are dropped here, so CommitBatch has to come first.
    RollbackBatch();
    // Every commit into the file itself first: only then can the WAL go.
    int logged = 0;
    int backfilled = 0;
    int rc =
        sqlite3_wal_checkpoint_v2(m_pDb, nullptr, SQLITE_CHECKPOINT_FULL, &logged, &backfilled);
    // The result can be SQLITE_OK although frames are still waiting, so the counts are compared
    // too: 120 frames logged and 80 copied means 40 are in the WAL alone. Outside WAL mode SQLite
    // reports -1 for both, which passes.
    if (rc != SQLITE_OK || backfilled != logged) {
        error = Error("Cannot finish");
        walKept = true;
        // Keeps Close from trying to leave WAL mode after the checkpoint has failed.
        m_bWrite = false;
        Close();
        return false;
    }
    sqlite3_stmt* statement = nullptr;
    std::string mode;
    rc = sqlite3_prepare_v2(m_pDb, "PRAGMA journal_mode=DELETE", -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            mode = ColumnText(statement, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    // Busy, or still "wal": another program has the file open; the file is whole without its
    // WAL, and the last one to close it takes the WAL away.
    const bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED ||
                      (rc == SQLITE_OK && mode == "wal");
    const bool switched = rc == SQLITE_OK && mode == "delete";
    if (!switched && !busy) {
        error = Error("Cannot finish") + " (every tile is in it; it stays in WAL mode)";
    }
    m_bWrite = false;
    Close();
    return switched || busy;
}

// Takes the write lock now and waits for it up to the busy timeout, so the batch doesn't find
// another writer at its first tile. SQLite doesn't nest transactions, so a batch must end before
// the next begins.
bool CGpkgDb::BeginBatch(std::string& error) {
    return Exec("BEGIN IMMEDIATE", error);
}

// A COMMIT that fails, for instance because a lock is held, can leave the transaction open;
// RollbackBatch then ends it.
bool CGpkgDb::CommitBatch(std::string& error) {
    return Exec("COMMIT", error);
}

void CGpkgDb::RollbackBatch() {
    // SQLite is out of autocommit mode just while a transaction is open. Some errors make it roll
    // back by itself, and in that case this does nothing, the reloading of the flags included.
    if (m_pDb != nullptr && !sqlite3_get_autocommit(m_pDb)) {
        sqlite3_exec(m_pDb, "ROLLBACK", nullptr, nullptr, nullptr);
        // A rolled-back batch may have held a zoom's first tile, the first WebP one or the
        // first vector tile.
        m_bWebpDeclared = false;
        sqlite3_stmt* kind = nullptr;
        if (sqlite3_prepare_v2(m_pDb, "SELECT data_type FROM gpkg_contents WHERE table_name = ?1",
                               -1, &kind, nullptr) == SQLITE_OK) {
            BindText(kind, 1, m_strTable);
            // Without this, a rolled-back DeclareVectorTiles would leave m_bVector set, and later
            // calls would return early with the table still declared as plain tiles.
            m_bVector = sqlite3_step(kind) == SQLITE_ROW && ColumnText(kind, 0) == "vector-tiles";
        }
        sqlite3_finalize(kind);
        // A flag left over from the undone batch would make PutTile store tiles of a zoom whose
        // matrix row is gone.
        m_matrixKnown.assign(MAX_ZOOM + 1, false);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_pDb,
                               "SELECT zoom_level FROM gpkg_tile_matrix WHERE table_name = ?1", -1,
                               &statement, nullptr) == SQLITE_OK) {
            BindText(statement, 1, m_strTable);
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const int zoom = sqlite3_column_int(statement, 0);
                if (zoom >= 0 && zoom <= MAX_ZOOM) {
                    m_matrixKnown[static_cast<std::size_t>(zoom)] = true;
                }
            }
        }
        sqlite3_finalize(statement);
    }
}

// Stores one tile, replacing one already at that place. Column and row are written as given,
// without a check against the grid's size. Called between BeginBatch and CommitBatch, many tiles
// share one transaction; outside a batch SQLite commits each statement on its own.
bool CGpkgDb::PutTile(std::int32_t zoom, std::int64_t column, std::int64_t row,
                      std::string_view data, std::string& error) {
    // Also protects the index into m_matrixKnown below.
    if (zoom < 0 || zoom > MAX_ZOOM) {
        error = "The zoom " + std::to_string(zoom) + " lies outside the tile grid";
        return false;
    }
    if (!m_matrixKnown[static_cast<std::size_t>(zoom)]) {
        int width = DEFAULT_TILE_SIDE;
        int height = DEFAULT_TILE_SIDE;
        // The result can be ignored, as a failure leaves both values at the default. The zoom's
        // first tile decides for the whole zoom; later tiles of another size don't change the row.
        TileImageSize(data, width, height);
        sqlite3_stmt* matrix = Statement(m_pInsertMatrix,
                                         "INSERT OR IGNORE INTO gpkg_tile_matrix VALUES "
                                         "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                         error);
        if (matrix == nullptr) {
            return false;
        }
        const MapGrid& grid = m_pGrid != nullptr ? *m_pGrid : MAP_GRIDS[0];
        // A tile's side in the grid's units: 256 pixels of the grid's own size.
        const double side = GridPixelSize(grid, zoom) * 256.0;
        BindText(matrix, 1, m_strTable);
        sqlite3_bind_int(matrix, 2, zoom);
        sqlite3_bind_int64(matrix, 3, GridColumns(grid, zoom));
        sqlite3_bind_int64(matrix, 4, GridRows(zoom));
        sqlite3_bind_int(matrix, 5, width);
        sqlite3_bind_int(matrix, 6, height);
        // A tile covers the same ground whatever its pixel count. If the grid's pixel is 10 units,
        // the side is 2560, so a tile 512 pixels wide gets 2560 / 512 = 5 units per pixel.
        sqlite3_bind_double(matrix, 7, side / width);
        sqlite3_bind_double(matrix, 8, side / height);
        if (sqlite3_step(matrix) != SQLITE_DONE) {
            error = Error("Cannot write");
            return false;
        }
        // Set after the row is in, so a failed insert is tried again with the zoom's next tile.
        m_matrixKnown[static_cast<std::size_t>(zoom)] = true;
    }
    sqlite3_stmt* insert = Statement(m_pInsertTile,
                                     "INSERT OR REPLACE INTO " + Quoted() +
                                         " (zoom_level, tile_column, tile_row, tile_data) "
                                         "VALUES (?1, ?2, ?3, ?4)",
                                     error);
    if (insert == nullptr) {
        return false;
    }
    sqlite3_bind_int(insert, 1, zoom);
    sqlite3_bind_int64(insert, 2, column);
    sqlite3_bind_int64(insert, 3, row);
    // SQLITE_STATIC avoids a copy, so the data must stay valid until the step below is done;
    // Statement clears the binding before the next use. An empty tile gets a non-null pointer,
    // because null would bind NULL and tile_data is NOT NULL.
    sqlite3_bind_blob64(insert, 4, data.empty() ? "" : data.data(), data.size(), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
        error = Error("Cannot write");
        return false;
    }
    return true;
}

int CGpkgDb::GetTile(std::int32_t zoom, std::int64_t column, std::int64_t row, std::string& data,
                     std::string& error) {
    return ReadTile(m_pGetTile, "tile_data", zoom, column, row, data, error);
}

// Returns 1 with the value in `data`, 0 if there is no such tile and -1 with an error. `value` is
// an SQL expression that enters the statement when the slot is first filled, so a slot must be
// used with the same expression from then on.
int CGpkgDb::ReadTile(sqlite3_stmt*& slot, const std::string& value, std::int32_t zoom,
                      std::int64_t column, std::int64_t row, std::string& data,
                      std::string& error) {
    std::string sql;
    if (slot == nullptr) {
        sql = "SELECT " + value + " FROM " + Quoted() +
              " WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3";
    }
    sqlite3_stmt* get = Statement(slot, sql, error);
    if (get == nullptr) {
        return -1;
    }
    sqlite3_bind_int(get, 1, zoom);
    sqlite3_bind_int64(get, 2, column);
    sqlite3_bind_int64(get, 3, row);
    const int rc = sqlite3_step(get);
    if (rc == SQLITE_ROW) {
        const void* blob = sqlite3_column_blob(get, 0);
        // Copied before the reset, which makes SQLite's pointer invalid.
        data.assign(blob ? static_cast<const char*>(blob) : "",
                    static_cast<std::size_t>(sqlite3_column_bytes(get, 0)));
        // An unfinished SELECT would hold its read transaction open, which could keep a checkpoint
        // from completing.
        sqlite3_reset(get);
        return 1;
    }
    sqlite3_reset(get);
    if (rc == SQLITE_DONE) {
        return 0;
    }
    error = Error("Cannot read");
    return -1;
}

// Calls `place` with column and row of the stored tiles in the range, both ends included. No order
// is promised, as the query has no ORDER BY. The statement is still open while the callback runs.
bool CGpkgDb::ForEachPlace(std::int32_t zoom, std::int64_t column1, std::int64_t column2,
                           std::int64_t row1, std::int64_t row2,
                           const std::function<void(std::int64_t, std::int64_t)>& place,
                           std::string& error) {
    return StepPlaces(
        "tile_column, tile_row", zoom, column1, column2, row1, row2,
        [&](sqlite3_stmt* row) {
            place(sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1));
        },
        error);
}

bool CGpkgDb::ForEachPlaceHead(
    std::int32_t zoom, std::int64_t column1, std::int64_t column2, std::int64_t row1,
    std::int64_t row2,
    const std::function<void(std::int64_t, std::int64_t, std::string_view)>& place,
    std::string& error) {
    // One statement for a whole square of places in place of a query per tile; only the
    // first bytes leave SQLite, NULL gives none. A square that one job wrote is a stretch of
    // the table, read in its order rather than the index's.
    RowidStretch rows;
    // The first pass gathers the first and last rowid and the number of rows; the second reads the
    // tile heads. If no tile lies in the square, the second pass is skipped.
    if (!StepPlaces(
            RowidStretch::SELECT, zoom, column1, column2, row1, row2,
            [&](sqlite3_stmt* row) { rows.Read(row); }, error)) {
        return false;
    }
    if (rows.m_nCount == 0) {
        return true;
    }
    const std::int64_t stretch[2] = {rows.m_nFirst, rows.m_nLast};
    const std::string select = "tile_column, tile_row, substr(tile_data, 1, " +
                               std::to_string(SIGNATURE_BYTES) + ")";
    return StepPlaces(
        select, zoom, column1, column2, row1, row2,
        [&](sqlite3_stmt* row) {
            const void* blob = sqlite3_column_blob(row, 2);
            // The view points into SQLite's own buffer and is valid just during this call; a
            // callback that needs the bytes later must copy them.
            place(sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1),
                  std::string_view(blob != nullptr ? static_cast<const char*>(blob) : "",
                                   static_cast<std::size_t>(sqlite3_column_bytes(row, 2))));
        },
        error, rows.Compact() ? stretch : nullptr);
}

// Runs the shared range query and hands each row to the callback. `select` becomes part of the
// SQL, so it must come from the program itself. `rowids`, when not null, points to two values, the
// first and last rowid.
bool CGpkgDb::StepPlaces(const std::string& select, std::int32_t zoom, std::int64_t column1,
                         std::int64_t column2, std::int64_t row1, std::int64_t row2,
                         const std::function<void(sqlite3_stmt*)>& row, std::string& error,
                         const std::int64_t* rowids) {
    sqlite3_stmt* statement = nullptr;
    // NOT INDEXED keeps SQLite off the index of the unique constraint but still allows lookup by
    // rowid, so the table is read from the first rowid to the last in storage order.
    const std::string from = rowids != nullptr
                                 ? " FROM " + Quoted() + " NOT INDEXED WHERE rowid BETWEEN " +
                                       std::to_string(rowids[0]) + " AND " +
                                       std::to_string(rowids[1]) + " AND "
                                 : " FROM " + Quoted() + " WHERE ";
    if (sqlite3_prepare_v2(m_pDb,
                           ("SELECT " + select + from +
                            "zoom_level = ?1 AND tile_column BETWEEN ?2 AND ?3 AND "
                            "tile_row BETWEEN ?4 AND ?5")
                               .c_str(),
                           -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot read");
        return false;
    }
    CStatementGuard guard(statement);
    sqlite3_bind_int(statement, 1, zoom);
    sqlite3_bind_int64(statement, 2, column1);
    sqlite3_bind_int64(statement, 3, column2);
    sqlite3_bind_int64(statement, 4, row1);
    sqlite3_bind_int64(statement, 5, row2);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        row(statement);
    }
    // The loop also ends on an error, and places reported before it have already reached the
    // callback; the return value tells the caller that the list is incomplete.
    if (rc != SQLITE_DONE) {
        error = Error("Cannot read");
        return false;
    }
    return true;
}

// Gives one range for each zoom that has tiles. Column and row limits are found separately, so a
// range may include places without a tile: tiles at (2, 5) and (7, 1) give columns 2 to 7 and rows
// 1 to 5.
bool CGpkgDb::ZoomExtents(std::vector<MapTileRange>& extents, std::string& error) {
    extents.clear();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb,
                           ("SELECT zoom_level, min(tile_column), min(tile_row), "
                            "max(tile_column), max(tile_row) FROM " +
                            Quoted() + " GROUP BY zoom_level")
                               .c_str(),
                           -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot read");
        return false;
    }
    CStatementGuard guard(statement);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const int zoom = sqlite3_column_int(statement, 0);
        if (zoom < 0 || zoom > MAX_ZOOM) {
            continue;
        }
        extents.push_back({zoom, sqlite3_column_int64(statement, 1),
                           sqlite3_column_int64(statement, 2), sqlite3_column_int64(statement, 3),
                           sqlite3_column_int64(statement, 4)});
    }
    if (rc != SQLITE_DONE) {
        error = Error("Cannot read");
        return false;
    }
    return true;
}

// Reads the extent noted in gpkg_contents. False means that none is noted, one of its four values
// is NULL or the query failed; callers get no error text to tell these apart.
bool CGpkgDb::GetBounds(MercatorBounds& bounds) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb,
                           "SELECT min_x, min_y, max_x, max_y FROM gpkg_contents WHERE table_name "
                           "= ?1 AND min_x IS NOT NULL AND min_y IS NOT NULL AND max_x IS NOT "
                           "NULL AND max_y IS NOT NULL",
                           -1, &statement, nullptr) != SQLITE_OK) {
        return false;
    }
    CStatementGuard guard(statement);
    BindText(statement, 1, m_strTable);
    if (sqlite3_step(statement) != SQLITE_ROW) {
        return false;
    }
    bounds = {sqlite3_column_double(statement, 0), sqlite3_column_double(statement, 1),
              sqlite3_column_double(statement, 2), sqlite3_column_double(statement, 3)};
    return true;
}

// Replaces the noted extent rather than widening it, so a caller that adds to a file must merge
// the old bounds in first. The time of the last change is renewed in the same statement.
bool CGpkgDb::SetBounds(const MercatorBounds& bounds, std::string& error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb,
                           "UPDATE gpkg_contents SET min_x = ?2, min_y = ?3, max_x = ?4, max_y = "
                           "?5, last_change = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE "
                           "table_name = ?1",
                           -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot write");
        return false;
    }
    CStatementGuard guard(statement);
    BindText(statement, 1, m_strTable);
    sqlite3_bind_double(statement, 2, bounds.m_dMinX);
    sqlite3_bind_double(statement, 3, bounds.m_dMinY);
    sqlite3_bind_double(statement, 4, bounds.m_dMaxX);
    sqlite3_bind_double(statement, 5, bounds.m_dMaxY);
    if (sqlite3_step(statement) != SQLITE_DONE) {
        error = Error("Cannot write");
        return false;
    }
    return true;
}

// An empty identifier or description leaves the present one standing, so neither can be cleared
// through this call.
bool CGpkgDb::SetContents(const std::string& identifier, const std::string& description,
                          std::string& error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb,
                           "UPDATE gpkg_contents SET identifier = CASE WHEN ?2 = '' THEN "
                           "identifier ELSE ?2 END, description = CASE WHEN ?3 = '' THEN "
                           "description ELSE ?3 END WHERE table_name = ?1",
                           -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot write");
        return false;
    }
    CStatementGuard guard(statement);
    BindText(statement, 1, m_strTable);
    BindText(statement, 2, identifier);
    BindText(statement, 3, description);
    if (sqlite3_step(statement) != SQLITE_DONE) {
        // Identifiers are unique within a GeoPackage.
        error = sqlite3_extended_errcode(m_pDb) == SQLITE_CONSTRAINT_UNIQUE
                    ? "Another table of " + m_strPath + " is already named \"" +
                          identifier.substr(0, 60) + "\""
                    : Error("Cannot write");
        return false;
    }
    return true;
}

// Notes that the table may hold WebP tiles, which the core standard doesn't include. After the
// first success the flag makes it cheap enough to call per tile. OR IGNORE suffices to avoid a
// second row because the column name here isn't NULL.
bool CGpkgDb::DeclareWebp(std::string& error) {
    if (m_bWebpDeclared) {
        return true;
    }
    if (!Exec(EXTENSIONS_SCHEMA, error)) {
        return false;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb,
                           "INSERT OR IGNORE INTO gpkg_extensions VALUES (?1, 'tile_data', "
                           "'gpkg_webp', 'GeoPackage 1.0 Extension F.2', "
                           "'read-write')",
                           -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot write");
        return false;
    }
    CStatementGuard guard(statement);
    BindText(statement, 1, m_strTable);
    if (sqlite3_step(statement) != SQLITE_DONE) {
        error = Error("Cannot write");
        return false;
    }
    m_bWebpDeclared = true;
    return true;
}

bool CGpkgDb::AddExtension(const std::string& table, const char* column, const char* name,
                           const char* definition, std::string& error) {
    // Not INSERT OR IGNORE: the unique constraint takes two rows whose column is NULL for two.
    // The column is one of ours, written into the statement.
    const std::string value = column == nullptr ? "NULL" : "'" + std::string(column) + "'";
    // `IS` compares NULL with NULL as equal, where `=` would never match and a new row would be
    // added at each call.
    return Run("INSERT INTO gpkg_extensions SELECT ?1, " + value +
                   ", ?2, ?3, 'read-write' WHERE NOT EXISTS (SELECT 1 FROM gpkg_extensions WHERE "
                   "table_name = ?1 AND column_name IS " +
                   value + " AND extension_name = ?2)",
               {table, name, definition}, {}, error);
}

// Returns 1 if the table has a tile, 0 if it is empty and -1 on an error. LIMIT 1 stops at the
// first row, so nothing is counted.
int CGpkgDb::HasAnyTile(std::string& error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb, ("SELECT 1 FROM " + Quoted() + " LIMIT 1").c_str(), -1,
                           &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot read");
        return -1;
    }
    CStatementGuard guard(statement);
    const int rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = Error("Cannot read");
        return -1;
    }
    return rc == SQLITE_ROW ? 1 : 0;
}

// Turns the table into one of vector tiles: its data type, the extension tables and the three rows
// that announce them. It takes several statements, so it belongs inside a batch, where a failure
// halfway can be rolled back. PutVectorLayer needs the tables made here.
bool CGpkgDb::DeclareVectorTiles(std::string& error) {
    if (m_bVector) {
        return true;
    }
    if (!Run("UPDATE gpkg_contents SET data_type = 'vector-tiles' WHERE table_name = ?1",
             {m_strTable}, {}, error) ||
        !Exec(EXTENSIONS_SCHEMA, error) || !Exec(VECTOR_LAYERS_SCHEMA, error) ||
        !AddExtension(m_strTable, "tile_data", "im_vector_tiles_mapbox",
                      MAPBOX_VECTOR_TILES_DEFINITION, error) ||
        !AddExtension("gpkgext_vt_layers", nullptr, "im_vector_tiles", VECTOR_TILES_DEFINITION,
                      error) ||
        !AddExtension("gpkgext_vt_fields", nullptr, "im_vector_tiles", VECTOR_TILES_DEFINITION,
                      error)) {
        return false;
    }
    m_bVector = true;
    return true;
}

// Passes the layers that the file already names to `layers`. They are gathered in `known` first,
// so a read error halfway hands over nothing.
bool CGpkgDb::ReadVectorLayers(CVectorLayers& layers, std::string& error) {
    sqlite3_stmt* statement = nullptr;
    // A file of another program may name no layers, or keep its fields apart.
    if (sqlite3_prepare_v2(m_pDb,
                           "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                           "('gpkgext_vt_layers', 'gpkgext_vt_fields')",
                           -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_ROW) {
        sqlite3_finalize(statement);
        error = Error("Cannot read");
        return false;
    }
    const int tables = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    if (tables < 2) {
        return true;
    }
    // The LEFT JOIN gives a row per field and one row with NULL field columns for a layer without
    // fields, so such a layer isn't lost. Rows of one layer share its name and meet in the same
    // map entry.
    if (sqlite3_prepare_v2(m_pDb,
                           "SELECT l.name, l.minzoom, l.maxzoom, f.name, f.type FROM "
                           "gpkgext_vt_layers l LEFT JOIN gpkgext_vt_fields f ON f.layer_id = l.id "
                           "WHERE l.table_name = ?1 AND l.name IS NOT NULL ORDER BY l.id",
                           -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot read");
        return false;
    }
    CStatementGuard guard(statement);
    BindText(statement, 1, m_strTable);
    std::map<std::string, CVectorLayers::Seen> known;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const std::string name = ColumnText(statement, 0);
        auto it = known.find(name);
        if (it == known.end()) {
            if (known.size() >= MAX_VECTOR_LAYERS) {
                // Goes on rather than stops, since later rows may still bring fields of layers
                // already taken in.
                continue;
            }
            CVectorLayers::Seen seen;
            // Zooms the file leaves open are the tiles' to say.
            seen.m_nMinZoom = sqlite3_column_type(statement, 1) == SQLITE_NULL
                                  ? MAX_ZOOM
                                  : std::clamp(sqlite3_column_int(statement, 1), 0, MAX_ZOOM);
            seen.m_nMaxZoom = sqlite3_column_type(statement, 2) == SQLITE_NULL
                                  ? 0
                                  : std::clamp(sqlite3_column_int(statement, 2), 0, MAX_ZOOM);
            it = known.emplace(name, seen).first;
        }
        if (sqlite3_column_type(statement, 3) != SQLITE_NULL &&
            it->second.m_fields.size() < MAX_VECTOR_FIELDS) {
            const std::string type = ColumnText(statement, 4);
            // A type other than these two exact spellings is taken as text.
            it->second.m_fields[ColumnText(statement, 3)] = type == "Number"    ? VECTOR_NUMBER
                                                            : type == "Boolean" ? VECTOR_BOOLEAN
                                                                                : VECTOR_STRING;
        }
    }
    if (rc != SQLITE_DONE) {
        error = Error("Cannot read");
        return false;
    }
    for (const auto& [name, seen] : known) {
        layers.Known(name, seen);
    }
    return true;
}

// Writes one layer and its fields. Each goes in as an insert if absent followed by an update,
// which sets the values whether the row is new or old. Fields that the file has but `seen` lacks
// stay in place.
bool CGpkgDb::PutVectorLayer(const std::string& name, const CVectorLayers::Seen& seen,
                             std::string& error) {
    // Upserts by name, so that a layer keeps its id and whatever another program gave it.
    if (!Run("INSERT INTO gpkgext_vt_layers (table_name, name, minzoom, maxzoom) SELECT ?1, ?2, "
             "?3, ?4 WHERE NOT EXISTS (SELECT 1 FROM gpkgext_vt_layers WHERE table_name = ?1 "
             "AND name = ?2)",
             {m_strTable, name}, {seen.m_nMinZoom, seen.m_nMaxZoom}, error) ||
        !Run("UPDATE gpkgext_vt_layers SET minzoom = ?3, maxzoom = ?4 WHERE table_name = ?1 AND "
             "name = ?2",
             {m_strTable, name}, {seen.m_nMinZoom, seen.m_nMaxZoom}, error)) {
        return false;
    }
    for (const auto& [field, kinds] : seen.m_fields) {
        // The extension knows three types; a field of more kinds reads as text.
        const std::string type = kinds == VECTOR_NUMBER    ? "Number"
                                 : kinds == VECTOR_BOOLEAN ? "Boolean"
                                                           : "String";
        // The layer's id is looked up by table and name inside the SQL, using the ?1 and ?2 that
        // both field statements bind, so it needn't be read back after the insert.
        const char* const id =
            "(SELECT id FROM gpkgext_vt_layers WHERE table_name = ?1 AND name = ?2)";
        if (!Run(std::string("INSERT INTO gpkgext_vt_fields (layer_id, name, type) SELECT ") + id +
                     ", ?3, ?4 WHERE NOT EXISTS (SELECT 1 FROM gpkgext_vt_fields WHERE "
                     "layer_id = " +
                     id + " AND name = ?3)",
                 {m_strTable, name, field, type}, {}, error) ||
            !Run(std::string("UPDATE gpkgext_vt_fields SET type = ?4 WHERE layer_id = ") + id +
                     " AND name = ?3",
                 {m_strTable, name, field, type}, {}, error)) {
            return false;
        }
    }
    return true;
}

// Runs one writing statement with its parameters. Texts are bound first and numbers after them:
// two texts and two numbers fill ?1, ?2 and then ?3, ?4, and the SQL must number them that way. A
// statement that returns a row counts as failed, because the step must end with SQLITE_DONE.
bool CGpkgDb::Run(const std::string& sql, const std::vector<std::string>& texts,
                  const std::vector<std::int64_t>& numbers, std::string& error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot write");
        return false;
    }
    CStatementGuard guard(statement);
    int index = 1;
    for (const std::string& text : texts) {
        BindText(statement, index++, text);
    }
    for (const std::int64_t number : numbers) {
        sqlite3_bind_int64(statement, index++, number);
    }
    if (sqlite3_step(statement) != SQLITE_DONE) {
        error = Error("Cannot write");
        return false;
    }
    return true;
}
