/*
 * Reads and writes MBTiles files, which are SQLite databases of map tiles, through one connection.
 * Opening for tiles runs Inspect, which decides whether the tiles lie in a plain table or in a
 * `map` table of places pointing to shared `images`; later queries choose their SQL by that
 * layout. New files get the images layout, where PutTile first stores the bytes under their hash
 * and then points the place at them. Frequent statements stay prepared in member slots until
 * Finalize, which has to run before the connection closes. A writer commits its batches to a WAL,
 * and Finish brings them into the file itself before it closes.
 */
#include "output/MbtilesDb.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <vector>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/TileSignature.h"
#include "output/RowidStretch.h"

namespace {

// The magic number that names an MBTiles file ("MPBX").
constexpr int MBTILES_APPLICATION_ID = 0x4d504258;
// How long SQLite keeps retrying a lock that another connection holds before the call fails as
// busy.
constexpr int BUSY_TIMEOUT_MS = 5000;
// Inspect looks for this name, but the SQL of PutShardRecord and GetShardRecord spells it out, so
// a change has to be made in those places too.
constexpr const char* SHARD_TABLE = "vesk_shard";
// A record's texts are short; a longer one is no record of ours.
constexpr std::size_t RECORD_TEXT_BYTES = 4096;

// Finalizes a one-off statement when it goes out of scope.
class CStatementGuard {
public:
    // The statement may be null, since finalizing null does nothing. WalkPlaceHeads relies on this
    // when its second statement was not prepared.
    explicit CStatementGuard(sqlite3_stmt* statement) : m_pStatement(statement) {}
    ~CStatementGuard() { sqlite3_finalize(m_pStatement); }
    CStatementGuard(const CStatementGuard&) = delete;
    CStatementGuard& operator=(const CStatementGuard&) = delete;

private:
    sqlite3_stmt* m_pStatement;
};

// SQLITE_STATIC means that SQLite keeps the pointer and makes no copy, so the text has to stay
// alive and unchanged until the statement has been stepped. The same holds for BindBlob. The
// length is passed along, so no terminating zero is needed.
void BindText(sqlite3_stmt* statement, int index, std::string_view text) {
    sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// A tile's place as parameters 1 to 3: zoom, column, TMS row.
void BindPlace(sqlite3_stmt* statement, std::int32_t zoom, std::int64_t column,
               std::int64_t tmsRow) {
    sqlite3_bind_int(statement, 1, zoom);
    sqlite3_bind_int64(statement, 2, column);
    sqlite3_bind_int64(statement, 3, tmsRow);
}

void BindBlob(sqlite3_stmt* statement, int index, std::string_view data) {
    // An empty blob is bound as a zero-length blob, never as NULL.
    sqlite3_bind_blob64(statement, index, data.empty() ? "" : data.data(), data.size(),
                        SQLITE_STATIC);
}

// Binds a zoom and a rectangle of places to ?1 to ?5.
void BindRectangle(sqlite3_stmt* statement, std::int32_t zoom, std::int64_t column1,
                   std::int64_t column2, std::int64_t tmsRow1, std::int64_t tmsRow2) {
    // Both ends of each range belong to the rectangle, as the queries compare with BETWEEN.
    sqlite3_bind_int(statement, 1, zoom);
    sqlite3_bind_int64(statement, 2, column1);
    sqlite3_bind_int64(statement, 3, column2);
    sqlite3_bind_int64(statement, 4, tmsRow1);
    sqlite3_bind_int64(statement, 5, tmsRow2);
}

// The view points into SQLite's own memory and ends with the next step, reset or finalize of the
// statement, so a caller that needs the bytes longer must copy them first. NULL and a zero-length
// blob both come out as an empty view.
std::string_view ColumnBlob(sqlite3_stmt* statement, int column) {
    const void* data = sqlite3_column_blob(statement, column);
    const int length = sqlite3_column_bytes(statement, column);
    return data ? std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(length))
                : std::string_view();
}

// Copies the text, so the result outlives the row. The text is fetched before its length, because
// the fetch may convert the value and the length must be that of the converted text. NULL becomes
// an empty string.
std::string ColumnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

// Compares the start of the stored CREATE statement with blanks removed and letters in upper case:
// "create virtual table t" becomes "CREATEVIRTUALTABLET", which matches, while an ordinary table
// starts with "CREATETABLE". Twenty characters are gathered, more than the 13 that the comparison
// needs, so a long statement is not copied whole.
bool IsVirtualTable(const std::string& sql) {
    std::string head;
    for (const char c : sql) {
        if (head.size() == 20) {
            break;
        }
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            head += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return head.rfind("CREATEVIRTUAL", 0) == 0;
}

// A name from the file, shown in a message: control characters as "?", at most 60 bytes.
std::string SafeText(const std::string& text) {
    std::string safe = text.substr(0, 60);
    for (char& c : safe) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
        // UTF-8 letter outside ASCII would turn into question marks.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return safe;
}

// A text from the file in a line of output: control characters as "?".
std::string Printable(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text;
}

// A slack over the bound of a tile for the rest of its row.
constexpr std::size_t READ_LIMIT_SLACK = 64 * 1024;

}  // namespace

// Names an image by the first 16 bytes of its digest, written as 32 lowercase hex digits. Equal
// bytes hashed the same way get equal names, which lets PutImage store a repeated image once. The
// fallback hash names the same bytes differently, which can cost a second copy but does not mix up
// images.
std::string TileImageId(std::string_view data) {
    // The digest is fetched once and each thread keeps its context: OpenSSL's implicit fetch
    // takes a global lock on every call, which 32 workers would queue on.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // A digest context holds the state of a running hash, so threads cannot share one. Each
    // thread's context is freed when that thread ends.
    thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                            EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The steps run in order and the first failure leads to the fallback. The last test guards the
    // 16 digest bytes read below.
    if (sha256 == nullptr || !context || !EVP_DigestInit_ex2(context.get(), sha256, nullptr) ||
        !EVP_DigestUpdate(context.get(), data.data(), data.size()) ||
        !EVP_DigestFinal_ex(context.get(), digest, &length) || length < 16) {
        // Without OpenSSL's digest, FNV-1a in two lanes: a weaker hash, which the byte
        // comparison before sharing an image makes safe.
        std::uint64_t lanes[2] = {14695981039346656037ull, 1099511628211ull * 31};
        // The lanes take the same bytes and differ in their start values; each supplies 8 of the
        // 16 bytes of the name.
        for (const unsigned char c : data) {
            lanes[0] = (lanes[0] ^ c) * 1099511628211ull;
            lanes[1] = (lanes[1] ^ c) * 1099511628211ull;
        }
        std::memcpy(digest, lanes, 16);
    }
    static const char hex[] = "0123456789abcdef";
    std::string id(32, '0');
    // The high half of a byte comes first: 0xa7 becomes "a7".
    for (std::size_t i = 0; i < 16; ++i) {
        id[2 * i] = hex[digest[i] >> 4];
        id[2 * i + 1] = hex[digest[i] & 15];
    }
    return id;
}

CMbtilesDb::~CMbtilesDb() {
    Close();
}

// Builds a message from the connection's last error, so it has to be called before another SQLite
// call on the connection replaces that error, and before Close. The special case applies to
// readers, whose limit LimitTileBytes lowers; there SQLite's own text would not tell the user
// which bound was passed. Without a handle, SQLite could not even allocate the connection.
std::string CMbtilesDb::Error(const std::string& what) const {
    if (m_pDb != nullptr && sqlite3_errcode(m_pDb) == SQLITE_TOOBIG && !m_bWrite) {
        return what + " " + m_strPath + ": it holds a tile or a value larger than " +
               std::to_string(m_nReadLimit) + " bytes, the bound of a tile read from it";
    }
    return what + " " + m_strPath + ": " + (m_pDb ? sqlite3_errmsg(m_pDb) : "out of memory");
}

// Sets two bounds: the exact one that TileWithinBound checks, and on a read connection a wider one
// inside SQLite. With a bound of 1,000,000 bytes SQLite refuses values above 1,065,536, and a tile
// of 1,000,001 bytes passes SQLite but is refused by TileWithinBound. sqlite3_limit takes an int,
// hence the cap at INT32_MAX.
void CMbtilesDb::LimitTileBytes(std::size_t bytes) {
    m_nReadLimit = bytes;
    if (m_pDb != nullptr && !m_bWrite) {
        // SQLite refuses to make any longer string or blob, whether stored or made by a
        // function (zeroblob, randomblob), before it allocates it; the slack is for the rest
        // of a row, and the exact bound is checked on each tile read.
        const std::size_t limit = std::min<std::size_t>(bytes + READ_LIMIT_SLACK, INT32_MAX);
        sqlite3_limit(m_pDb, SQLITE_LIMIT_LENGTH, static_cast<int>(limit));
    }
}

// The bound is inclusive: a tile of exactly that many bytes is accepted.
bool CMbtilesDb::TileWithinBound(std::size_t bytes, std::string& error) const {
    if (bytes <= m_nReadLimit) {
        return true;
    }
    error = "Cannot read " + m_strPath + ": it holds a tile of " + std::to_string(bytes) +
            " bytes, larger than " + std::to_string(m_nReadLimit) +
            " bytes, the bound of a tile read from it";
    return false;
}

// Runs one or several statements separated by semicolons and stops at the first that fails,
// leaving earlier ones in effect unless a transaction is rolled back. The message belongs to the
// caller of sqlite3_exec and is freed here, after its text has been copied into `error`.
bool CMbtilesDb::Exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(m_pDb, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "Cannot write " + m_strPath + ": " + (message ? message : sqlite3_errmsg(m_pDb));
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Prepares the statement on first use and afterwards returns the same one, reset and with its
// parameters cleared. Once the slot is filled `sql` is ignored, so a slot has to be used with one
// text throughout. The reset also ends the previous run, and with it any view that ColumnBlob gave
// of its row.
sqlite3_stmt* CMbtilesDb::Statement(sqlite3_stmt*& slot, const char* sql, std::string& error) {
    if (slot == nullptr && sqlite3_prepare_v3(m_pDb, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot,
                                              nullptr) != SQLITE_OK) {
        error = Error("Cannot use");
        slot = nullptr;
        return nullptr;
    }
    sqlite3_reset(slot);
    sqlite3_clear_bindings(slot);
    return slot;
}

// Opens the connection without looking at the contents, which is left to Inspect. A previous
// connection is closed first, so an object can be used for one file after another.
bool CMbtilesDb::Open(const std::string& path, bool write, std::string& error) {
    Close();
    m_strPath = path;
    m_bWrite = write;
    // SQLITE_OPEN_CREATE is absent, so a path without a file is an error even for a writer, and a
    // new database starts from an existing empty file. NOMUTEX turns off SQLite's own locking of
    // the connection: two threads must not use it at the same time.
    const int flags = (write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE;
    if (sqlite3_open_v2(path.c_str(), &m_pDb, flags, nullptr) != SQLITE_OK) {
        // The message is taken before Close, as it comes from the handle. A failed open can still
        // leave a handle, which Close releases.
        error = Error("Cannot open");
        Close();
        return false;
    }
    sqlite3_busy_timeout(m_pDb, BUSY_TIMEOUT_MS);
    sqlite3_extended_result_codes(m_pDb, 1);
    return true;
}

// The size limit is set before Inspect, so the schema and the metadata that Inspect reads are
// already held to it.
bool CMbtilesDb::OpenForReading(const std::string& path, std::string& error,
                                std::size_t maxTileBytes) {
    if (!Open(path, false, error)) {
        return false;
    }
    LimitTileBytes(maxTileBytes);
    if (!Inspect(error)) {
        Close();
        return false;
    }
    // Inspect accepts an empty database, which a writer would fill; a reader has nothing to read
    // in it.
    if (m_nLayout == LAYOUT_NONE) {
        error = path + " is not an MBTiles file (it has no tiles)";
        Close();
        return false;
    }
    return true;
}

// Opens a file to add tiles, and turns an empty database into a new MBTiles file. An existing file
// keeps its layout and must already have the unique indexes that the inserts depend on. The order
// matters: the contents are inspected first, then the page size is set, then WAL is turned on, and
// only then is the schema created.
bool CMbtilesDb::OpenForWriting(const std::string& path, const std::string& name,
                                std::string& error) {
    if (!Open(path, true, error)) {
        return false;
    }
    if (!Inspect(error)) {
        Close();
        return false;
    }
    // INSERT OR IGNORE and INSERT OR REPLACE notice an existing row through a unique index.
    // Without one they would add a second row for the same place or image, so such a file is
    // refused. A new file gets its indexes from CreateSchema.
    const bool indexed = m_nLayout == LAYOUT_NONE ||
                         (m_nLayout == LAYOUT_IMAGES
                              ? HasUniqueIndex("map", {"zoom_level", "tile_column", "tile_row"}) &&
                                    HasUniqueIndex("images", {"tile_id"})
                              : HasUniqueIndex("tiles", {"zoom_level", "tile_column", "tile_row"}));
    if (!indexed) {
        error = "Cannot add tiles to " + path +
                ": it has no unique index on zoom_level, tile_column, tile_row";
        Close();
        return false;
    }
    // Pages of 16 KiB hold a typical tile without an overflow chain: a third faster than
    // SQLite's 4 KiB. Only a new file can take it, before its journal turns to WAL.
    if (m_nLayout == LAYOUT_NONE && !Exec("PRAGMA page_size=16384", error)) {
        Close();
        return false;
    }
    // WAL with NORMAL syncing: a transaction once committed survives the process being
    // killed, and the one writer does not wait for readers.
    // A page cache of 2 MiB: the writer stores each batch in the order of each index, so it
    // needs the pages on the way down and the few it writes at once, not the whole index.
    if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-2048",
              error) ||
        (m_nLayout == LAYOUT_NONE && !CreateSchema(name, error))) {
        Close();
        return false;
    }
    return true;
}

// Opens a second kind of connection, meant for Checkpoint alone. It runs no Inspect, so it knows
// no layout and is not for reading or writing tiles.
bool CMbtilesDb::OpenForCheckpoints(const std::string& path, std::string& error) {
    if (!Open(path, true, error)) {
        return false;
    }
    m_bWrite = false;  // leaves the journal mode to the writer
    if (!Exec("PRAGMA synchronous=NORMAL", error)) {
        Close();
        return false;
    }
    return true;
}

// SQLite calls this after each commit in WAL mode, on the thread that commits and before the
// commit call returns, so a slow callback delays the writer. An error returned here would surface
// as a failure of the commit statement, hence the constant SQLITE_OK.
int CMbtilesDb::WalHook(void* self, sqlite3*, const char*, int frames) {
    static_cast<CMbtilesDb*>(self)->m_onCommit(frames);
    return SQLITE_OK;
}

// A connection has room for one WAL hook, and SQLite's automatic checkpoint uses that same place.
// Setting a hook here therefore ends automatic checkpoints on this connection, and the WAL is
// copied back when Checkpoint is called. The hook holds `this`, so the object has to stay where it
// is until Close removes the hook.
void CMbtilesDb::OnCommit(std::function<void(int frames)> frames) {
    m_onCommit = std::move(frames);
    sqlite3_wal_hook(m_pDb, m_onCommit ? &CMbtilesDb::WalHook : nullptr, this);
}

// Copies as much of the WAL into the file as it can without waiting for readers or the writer. The
// return value tells whether something went wrong, `copied` whether everything was moved. With 500
// frames in the WAL and 320 copied because a reader still needs an older state, it returns true
// with `copied` false, and a later call can copy the rest. A busy database also returns true, with
// 0 frames reported.
bool CMbtilesDb::Checkpoint(bool& copied, std::string& error, int* backfilledFrames) {
    int logged = 0;
    int backfilled = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(m_pDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &backfilled);
    copied = rc == SQLITE_OK && backfilled == logged;
    if (backfilledFrames != nullptr) {
        *backfilledFrames = rc == SQLITE_OK ? backfilled : 0;
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        error = Error("Cannot write");
        return false;
    }
    return true;
}

// Returns a number that changes when SQLite starts the WAL again from its beginning, so two equal
// values mean that frame counts taken at both times belong to the same run of the WAL. It is -1
// when there is no header to read; a real count is an unsigned 32-bit number and cannot be
// negative.
std::int64_t CMbtilesDb::WalCycle() {
    // Bytes 12 to 15 of the WAL's header: its checkpoint sequence number, big-endian.
    sqlite3_file* wal = nullptr;
    unsigned char header[16];
    // The header is read through SQLite's own file object. Opening and closing the file separately
    // could drop the process's POSIX locks on it. A null pMethods means that SQLite has no such
    // file open, and a file shorter than 16 bytes makes xRead return an error.
    if (m_pDb == nullptr ||
        sqlite3_file_control(m_pDb, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK ||
        wal == nullptr || wal->pMethods == nullptr ||
        wal->pMethods->xRead(wal, header, sizeof(header), 0) != SQLITE_OK) {
        return -1;
    }
    std::uint32_t count = 0;
    // The first byte weighs most: 00 00 01 02 gives 258.
    for (int i = 12; i < 16; ++i) {
        count = count << 8 | header[i];
    }
    return count;
}

// Reads the list of tables and views and derives from it the layout and which tables of our own
// are there. It runs none of the file's views. True with LAYOUT_NONE means an empty database; any
// other file without tiles or metadata in a known form is refused with a message. The fields are
// reset first, so nothing is left from an earlier file.
bool CMbtilesDb::Inspect(std::string& error) {
    m_nLayout = LAYOUT_NONE;
    m_bStateTable = false;
    m_nShardTable = 0;
    sqlite3_stmt* statement = nullptr;
    // SQLite opens files lazily, so a file that is no database is often noticed here, at the first
    // read, and not in Open.
    if (sqlite3_prepare_v2(m_pDb, "SELECT type, name, sql FROM sqlite_master", -1, &statement,
                           nullptr) != SQLITE_OK) {
        error = NotMbtiles();
        return false;
    }
    CStatementGuard guard(statement);
    bool any = false;
    bool tilesTable = false;
    bool tilesView = false;
    bool metadata = false;
    bool map = false;
    bool metadataView = false;
    bool images = false;
    bool virtualTable = false;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        any = true;
        const std::string type = ColumnText(statement, 0);
        const std::string object = ColumnText(statement, 1);
        // A virtual table runs a module's code on every read.
        const bool plain = type == "table" && !IsVirtualTable(ColumnText(statement, 2));
        const bool known =
            object == "tiles" || object == "metadata" || object == "map" || object == "images";
        virtualTable |= known && type == "table" && !plain;
        tilesTable |= plain && object == "tiles";
        tilesView |= type == "view" && object == "tiles";
        metadata |= plain && object == "metadata";
        metadataView |= type == "view" && object == "metadata";
        map |= plain && object == "map";
        images |= plain && object == "images";
        m_bStateTable |= plain && object == "vesk_tile_state";
        // The field has three states: 0 when the name is absent, 1 for a plain table, -1 for
        // anything else under that name. PutShardRecord and GetShardRecord refuse the last.
        if (object == SHARD_TABLE) {
            m_nShardTable = plain ? 1 : -1;
        }
    }
    if (rc != SQLITE_DONE) {
        error = NotMbtiles();
        return false;
    }
    if (!any) {
        return true;  // an empty database: a new file
    }
    // A view could compute anything, for any time and memory (a recursive one runs for
    // ever): only the layouts known here are read, and the images layout straight from its
    // tables, whatever its view says.
    if (virtualTable) {
        error = "Cannot read " + m_strPath +
                ": its tiles or metadata are a virtual table, not data stored in the file";
        return false;
    }
    if (tilesView && !(map && images)) {
        error = "Cannot read " + m_strPath +
                ": its tiles are a view of tables other than map and images, which could "
                "take any time or memory to read";
        return false;
    }
    if (metadataView) {
        error = "Cannot read " + m_strPath +
                ": its metadata is a view, which could take any time or memory to read";
        return false;
    }
    if (!tilesTable && !tilesView) {
        error = m_strPath + " is not an MBTiles file (it has no tiles table)";
        return false;
    }
    if (!metadata) {
        error = m_strPath + " is not an MBTiles file (it has no metadata table)";
        return false;
    }
    // A plain `tiles` table is used even if `map` and `images` exist beside it. The images layout
    // is chosen when `tiles` is a view and both tables were found, which the checks above have
    // ensured.
    m_nLayout = tilesTable ? LAYOUT_TABLE : LAYOUT_IMAGES;
    return CheckMetadata(error);
}

// Words a failed read of the schema. SQLITE_CORRUPT means that SQLite took the file for a database
// but found it malformed; other codes are reported as a file of another kind. It reads the
// connection's last error, so no other SQLite call may come in between.
std::string CMbtilesDb::NotMbtiles() const {
    const int code = sqlite3_errcode(m_pDb);
    if (code == SQLITE_CORRUPT) {
        return m_strPath + " is damaged: it is cut short or overwritten (" + sqlite3_errmsg(m_pDb) +
               ")";
    }
    return m_strPath + " is not an MBTiles file (" + sqlite3_errmsg(m_pDb) + ")";
}

// Refuses a file whose metadata names or values hold control characters. A tab passes everywhere,
// and line breaks pass in the value of "json". So a "name" entry with a line break in its value
// makes the whole file unreadable here, while the same break inside the JSON does no harm. Inspect
// calls this for writers as well as readers.
bool CMbtilesDb::CheckMetadata(std::string& error) {
    std::vector<std::pair<std::string, std::string>> entries;
    if (!AllMetadata(entries, error)) {
        return false;
    }
    for (const auto& [name, value] : entries) {
        // The JSON of vector tiles may be laid out on lines; nothing else takes a control
        // character, which a value must not carry into a header or a line of text.
        const bool lines = name == "json";
        for (const std::string* text : {&name, &value}) {
            // Lines are allowed in the value only (clang takes no structured binding into a
            // lambda, hence the flag).
            const bool linesHere = lines && text == &value;
            const bool control = std::any_of(text->begin(), text->end(), [&](char c) {
                const unsigned char u = static_cast<unsigned char>(c);
                return (u < 0x20 || u == 0x7f) && u != '\t' &&
                       !(linesHere && (u == '\n' || u == '\r'));
            });
            if (control) {
                error = "Cannot read " + m_strPath + ": its metadata \"" + SafeText(name) +
                        "\" holds a control character";
                return false;
            }
        }
    }
    return true;
}

// Tells whether some unique index covers exactly these columns. An index on (tile_row, zoom_level,
// tile_column) counts for the three columns of a place, since order does not affect uniqueness,
// while one with a fourth column does not, because it would let a place occur twice. Indexes that
// SQLite makes for PRIMARY KEY and UNIQUE are listed too. An SQL error counts as having no index,
// so the writer refuses the file.
bool CMbtilesDb::HasUniqueIndex(const char* table, std::vector<std::string> columns) {
    std::sort(columns.begin(), columns.end());
    sqlite3_stmt* list = nullptr;
    if (sqlite3_prepare_v2(m_pDb, "SELECT name FROM pragma_index_list(?1) WHERE \"unique\" = 1", -1,
                           &list, nullptr) != SQLITE_OK) {
        return false;
    }
    CStatementGuard listGuard(list);
    BindText(list, 1, table);
    while (sqlite3_step(list) == SQLITE_ROW) {
        const std::string index = ColumnText(list, 0);
        sqlite3_stmt* info = nullptr;
        if (sqlite3_prepare_v2(m_pDb, "SELECT name FROM pragma_index_info(?1)", -1, &info,
                               nullptr) != SQLITE_OK) {
            return false;
        }
        CStatementGuard infoGuard(info);
        BindText(info, 1, index);
        std::vector<std::string> names;
        while (sqlite3_step(info) == SQLITE_ROW) {
            names.push_back(ColumnText(info, 0));
        }
        // Both lists are sorted, so the comparison ignores the order of the columns in the index.
        std::sort(names.begin(), names.end());
        if (names == columns) {
            return true;
        }
    }
    return false;
}

// Creates the images layout in one transaction, so a process that is stopped halfway leaves no
// partial schema. The `tiles` view gives other programs the table that MBTiles readers expect,
// while this class goes to `map` and `images` directly. Metadata and the application id belong to
// the same transaction.
bool CMbtilesDb::CreateSchema(const std::string& name, std::string& error) {
    static const char* const schema =
        "BEGIN;"
        "CREATE TABLE metadata (name TEXT, value TEXT);"
        "CREATE UNIQUE INDEX name ON metadata (name);"
        "CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
        " tile_id TEXT);"
        "CREATE UNIQUE INDEX map_index ON map (zoom_level, tile_column, tile_row);"
        "CREATE TABLE images (tile_data BLOB, tile_id TEXT);"
        "CREATE UNIQUE INDEX images_id ON images (tile_id);"
        "CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level,"
        " map.tile_column AS tile_column, map.tile_row AS tile_row,"
        " images.tile_data AS tile_data"
        " FROM map JOIN images ON images.tile_id = map.tile_id;";
    // The text starts with BEGIN, so a failure in a later statement leaves a transaction open,
    // which has to be rolled back.
    if (!Exec(schema, error)) {
        RollbackBatch();
        return false;
    }
    m_nLayout = LAYOUT_IMAGES;
    std::string applicationId = "PRAGMA application_id=" + std::to_string(MBTILES_APPLICATION_ID);
    if (!SetMetadata("name", name, error) || !SetMetadata("type", "baselayer", error) ||
        !Exec(applicationId.c_str(), error) || !Exec("COMMIT", error)) {
        RollbackBatch();
        m_nLayout = LAYOUT_NONE;
        return false;
    }
    return true;
}

// Frees every prepared statement kept between calls. A new slot has to be added to this list: a
// statement left alive would keep the connection from really closing after sqlite3_close_v2.
// Setting the slots to null makes Statement prepare them again for the next file.
void CMbtilesDb::Finalize() {
    for (sqlite3_stmt** slot :
         {&m_pFindMap, &m_pFindImage, &m_pInsertImage, &m_pInsertMap, &m_pInsertMapNew, &m_pInsertTile,
          &m_pInsertTileKeep, &m_pGetTile, &m_pPutState, &m_pRenewState,
          &m_pGetState}) {
        sqlite3_finalize(*slot);
        *slot = nullptr;
    }
}

// Releases the connection and puts the fields back for the next file; a second call does nothing.
// Errors are not reported, so a writer that needs to know whether its tiles are in the file calls
// Finish instead.
void CMbtilesDb::Close() {
    if (m_pDb == nullptr) {
        return;
    }
    Finalize();
    // The hook is removed before its function is cleared, because calling an empty std::function
    // throws.
    if (m_onCommit) {
        sqlite3_wal_hook(m_pDb, nullptr, nullptr);
        m_onCommit = nullptr;
    }
    // Leaving WAL mode copies the WAL into the file and deletes it, so one plain file remains.
    // Readers and checkpoint connections have m_bWrite false and leave the mode alone.
    if (m_bWrite && m_nLayout != LAYOUT_NONE) {
        // Fails harmlessly (the file stays in WAL mode) while another program reads it.
        sqlite3_exec(m_pDb, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(m_pDb);
    m_pDb = nullptr;
    m_nLayout = LAYOUT_NONE;
    m_bUnusedImages = false;
    m_nReadLimit = SIZE_MAX;
}

// Ends a writing session and reports how it went. A true result means that the committed tiles are
// in the file itself, even if another program keeps it in WAL mode. `walKept` is set when the
// checkpoint failed; the WAL must then stay beside the file, as the two are whole only together.
// Without a writer it just closes.
bool CMbtilesDb::Finish(bool& walKept, std::string& error) {
    walKept = false;
    if (m_pDb == nullptr || !m_bWrite || m_nLayout == LAYOUT_NONE) {
        Close();
        return true;
    }
    // Statements still in progress could block the checkpoint and the change of mode, so they go
    // first. The rollback drops a batch that has not been committed, so CommitBatch has to come
    // before Finish.
    Finalize();
    RollbackBatch();
    // First every commit into the file itself and synced: only then can the WAL go. A
    // checkpoint that fails (a full disk) has left part of the WAL's pages in the file, which
    // is whole again only with the WAL, so that stays and nothing more is tried.
    int logged = 0;
    int backfilled = 0;
    int rc =
        sqlite3_wal_checkpoint_v2(m_pDb, nullptr, SQLITE_CHECKPOINT_FULL, &logged, &backfilled);
    if (rc != SQLITE_OK || backfilled != logged) {
        error = Error("Cannot finish");
        walKept = true;
        // Cleared so that Close does not try to switch the journal mode after the failed
        // checkpoint.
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
    // Busy, or still "wal": another program has the file open. The file is whole without its
    // WAL, and the last one to close it takes the WAL away.
    const bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED ||
                      (rc == SQLITE_OK && mode == "wal");
    const bool switched = rc == SQLITE_OK && mode == "delete";
    if (!switched && !busy) {
        error = Error("Cannot finish") + " (every tile is in it; it stays in WAL mode)";
    }
    sqlite3_finalize(statement);
    m_bWrite = false;
    Close();
    // A busy file counts as success, since the checkpoint above has already brought every commit
    // into it.
    return switched || busy;
}

// IMMEDIATE takes the write lock at once. A wait for another writer then happens here, under the
// busy timeout, and not at the first insert of the batch.
bool CMbtilesDb::BeginBatch(std::string& error) {
    return Exec("BEGIN IMMEDIATE", error);
}

bool CMbtilesDb::CommitBatch(std::string& error) {
    return Exec("COMMIT", error);
}

// Outside a transaction SQLite is in autocommit mode and nothing is done. The test also covers
// errors, such as a full disk, after which SQLite may have rolled back by itself.
void CMbtilesDb::RollbackBatch() {
    if (m_pDb && !sqlite3_get_autocommit(m_pDb)) {
        sqlite3_exec(m_pDb, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

// Stores one tile at its place in whichever layout the file has. `id` names the bytes and matters
// in the images layout alone. With `keepExisting` a tile already there stays, and the call returns
// true with `stored` false; otherwise the new tile takes its place. A false return means an error,
// so the two results have to be read together.
bool CMbtilesDb::PutTile(std::int32_t zoom, std::int64_t column, std::int64_t tmsRow,
                         std::string_view data, const std::string& id, bool keepExisting,
                         bool& stored, std::string& error) {
    stored = false;
    if (m_nLayout == LAYOUT_TABLE) {
        sqlite3_stmt* insert =
            keepExisting
                ? Statement(m_pInsertTileKeep,
                            "INSERT OR IGNORE INTO tiles (zoom_level, tile_column, tile_row,"
                            " tile_data) VALUES (?1, ?2, ?3, ?4)",
                            error)
                : Statement(m_pInsertTile,
                            "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row,"
                            " tile_data) VALUES (?1, ?2, ?3, ?4)",
                            error);
        if (insert == nullptr) {
            return false;
        }
        BindPlace(insert, zoom, column, tmsRow);
        BindBlob(insert, 4, data);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            error = Error("Cannot write");
            return false;
        }
        // INSERT OR IGNORE changes no row when the place is taken, which is how a kept tile shows.
        stored = sqlite3_changes(m_pDb) > 0;
        return true;
    }
    if (m_nLayout != LAYOUT_IMAGES) {
        error = "Cannot add tiles to " + m_strPath;
        return false;
    }
    // The image the place shows now, if any: looked up first only where a stored tile stays.
    // Otherwise the inserts find out themselves (a new place and a new image, the usual case,
    // cost two statements instead of four).
    bool placed = false;
    std::string oldId;
    // Looking first keeps PutImage from storing an image that no place would point to.
    if (keepExisting) {
        if (!FindPlace(zoom, column, tmsRow, placed, oldId, error)) {
            return false;
        }
        if (placed) {
            return true;
        }
    }
    std::string imageId;
    if (!PutImage(data, id, imageId, error)) {
        return false;
    }
    // Where a stored tile stays the place was found empty above.
    return PutPlace(zoom, column, tmsRow, imageId, !keepExisting, stored, error);
}

// Stores the bytes unless they are there already and returns in `imageId` the name they have. The
// insert is tried first; if the name is taken, the stored bytes are compared. Should "ab" belong
// to other bytes, "ab-1" is tried next, and so on to "ab-7", after which the call fails. A place
// must be given `imageId` and not `id`, as the two differ in that case.
bool CMbtilesDb::PutImage(std::string_view data, const std::string& id, std::string& imageId,
                          std::string& error) {
    // Equal hashes of different bytes (which SHA-256 makes a theoretical case) get a suffix.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 8) {
            error = "Cannot write " + m_strPath + ": too many images share one hash";
            return false;
        }
        imageId = attempt == 0 ? id : id + "-" + std::to_string(attempt);
        sqlite3_stmt* insertImage = Statement(
            m_pInsertImage, "INSERT OR IGNORE INTO images (tile_data, tile_id) VALUES (?1, ?2)",
            error);
        if (insertImage == nullptr) {
            return false;
        }
        BindBlob(insertImage, 1, data);
        BindText(insertImage, 2, imageId);
        if (sqlite3_step(insertImage) != SQLITE_DONE) {
            error = Error("Cannot write");
            return false;
        }
        // sqlite3_changes speaks of the latest finished insert, update or delete, so it is asked
        // before any other write. Zero here means that the name was taken.
        if (sqlite3_changes(m_pDb) > 0) {
            return true;
        }
        sqlite3_stmt* findImage =
            Statement(m_pFindImage, "SELECT tile_data FROM images WHERE tile_id = ?1", error);
        if (findImage == nullptr) {
            return false;
        }
        BindText(findImage, 1, imageId);
        const int rc = sqlite3_step(findImage);
        // The comparison has to come before the reset, which ends the view of the stored bytes.
        const bool same = rc == SQLITE_ROW && ColumnBlob(findImage, 0) == data;
        sqlite3_reset(findImage);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            error = Error("Cannot read");
            return false;
        }
        if (same) {
            return true;
        }
    }
}

// Points a place at an image. It tries a plain insert first, which settles a new place with one
// statement, and looks at the present row only on a conflict. With `replace` false a conflict
// leaves the row alone and `stored` stays false. If the place already shows the same image,
// nothing is written but `stored` is true.
bool CMbtilesDb::PutPlace(std::int32_t zoom, std::int64_t column, std::int64_t tmsRow,
                          const std::string& imageId, bool replace, bool& stored,
                          std::string& error) {
    stored = false;
    sqlite3_stmt* insertNew = Statement(m_pInsertMapNew,
                                        "INSERT OR IGNORE INTO map (zoom_level, tile_column,"
                                        " tile_row, tile_id) VALUES (?1, ?2, ?3, ?4)",
                                        error);
    if (insertNew == nullptr) {
        return false;
    }
    BindPlace(insertNew, zoom, column, tmsRow);
    BindText(insertNew, 4, imageId);
    if (sqlite3_step(insertNew) != SQLITE_DONE) {
        error = Error("Cannot write");
        return false;
    }
    // Either the row is new, or it exists and is to stay; in both cases the count of changed rows
    // gives the answer.
    if (sqlite3_changes(m_pDb) > 0 || !replace) {
        stored = sqlite3_changes(m_pDb) > 0;
        return true;
    }
    // The place shows a tile already: the same image, or one that this replaces.
    bool placed = false;
    std::string oldId;
    if (!FindPlace(zoom, column, tmsRow, placed, oldId, error)) {
        return false;
    }
    // Skipping the write also keeps the row's rowid, which REPLACE would change by deleting the
    // row and inserting another.
    if (placed && oldId == imageId) {
        stored = true;
        return true;
    }
    sqlite3_stmt* insertMap = Statement(m_pInsertMap,
                                        "INSERT OR REPLACE INTO map (zoom_level, tile_column,"
                                        " tile_row, tile_id) VALUES (?1, ?2, ?3, ?4)",
                                        error);
    if (insertMap == nullptr) {
        return false;
    }
    BindPlace(insertMap, zoom, column, tmsRow);
    BindText(insertMap, 4, imageId);
    if (sqlite3_step(insertMap) != SQLITE_DONE) {
        error = Error("Cannot write");
        return false;
    }
    // The image shown before may now have no place left. Finding out would take a search of `map`
    // for each tile, so this is just noted and RemoveUnusedImages clears up in one go.
    m_bUnusedImages |= placed;
    stored = true;
    return true;
}

// Looks up which image a place shows. An empty place is no error: the call returns true with
// `placed` false and `imageId` empty. The name is copied before the reset, which would end the
// row.
bool CMbtilesDb::FindPlace(std::int32_t zoom, std::int64_t column, std::int64_t tmsRow,
                           bool& placed, std::string& imageId, std::string& error) {
    sqlite3_stmt* findMap = Statement(
        m_pFindMap,
        "SELECT tile_id FROM map WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3",
        error);
    if (findMap == nullptr) {
        return false;
    }
    BindPlace(findMap, zoom, column, tmsRow);
    const int rc = sqlite3_step(findMap);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        sqlite3_reset(findMap);
        error = Error("Cannot read");
        return false;
    }
    placed = rc == SQLITE_ROW;
    imageId = placed ? ColumnText(findMap, 0) : std::string();
    sqlite3_reset(findMap);
    return true;
}

// Records when a tile was last checked and, unless `keepValidators` is set, the validators to send
// next time. The table is created on first use, so files without such records do not carry it.
bool CMbtilesDb::PutState(std::int32_t zoom, std::int64_t column, std::int64_t tmsRow,
                          std::int64_t checked, const TileValidators& validators,
                          bool keepValidators, std::string& error) {
    if (!m_bStateTable) {
        if (!Exec("CREATE TABLE IF NOT EXISTS vesk_tile_state (zoom_level INTEGER,"
                  " tile_column INTEGER, tile_row INTEGER, checked INTEGER, etag TEXT,"
                  " last_modified TEXT);"
                  "CREATE UNIQUE INDEX IF NOT EXISTS vesk_tile_state_index ON vesk_tile_state"
                  " (zoom_level, tile_column, tile_row);",
                  error)) {
            return false;
        }
        m_bStateTable = true;
    }
    // A renewal without new validators keeps the kept ones.
    sqlite3_stmt* put =
        keepValidators
            ? Statement(m_pRenewState,
                        "INSERT INTO vesk_tile_state (zoom_level, tile_column, tile_row,"
                        " checked) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (zoom_level, tile_column,"
                        " tile_row) DO UPDATE SET checked = excluded.checked",
                        error)
            : Statement(m_pPutState,
                        "INSERT OR REPLACE INTO vesk_tile_state (zoom_level, tile_column,"
                        " tile_row, checked, etag, last_modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        error);
    if (put == nullptr) {
        return false;
    }
    // Both statements use parameters 1 to 4 in the same way; 5 and 6 exist just in the full one.
    // The renewal updates `checked` and leaves the two texts of an existing row as they are, while
    // for a new row they start as NULL. Its ON CONFLICT clause needs the unique index on the
    // place.
    BindPlace(put, zoom, column, tmsRow);
    sqlite3_bind_int64(put, 4, checked);
    if (!keepValidators) {
        // An empty text is stored as NULL, and GetState turns NULL back into an empty text.
        // SQLITE_TRANSIENT makes SQLite take its own copy.
        const auto bindText = [put](int index, const std::string& text) {
            if (text.empty()) {
                sqlite3_bind_null(put, index);
            } else {
                sqlite3_bind_text(put, index, text.data(), static_cast<int>(text.size()),
                                  SQLITE_TRANSIENT);
            }
        };
        bindText(5, validators.m_strEtag);
        bindText(6, validators.m_strLastModified);
    }
    const int rc = sqlite3_step(put);
    sqlite3_reset(put);
    if (rc != SQLITE_DONE) {
        error = Error("Cannot write");
        return false;
    }
    return true;
}

// Returns 1 when the place has a record, 0 when it has none and -1 on an error. `fresh` is cleared
// first, so nothing from an earlier tile remains in it on 0 or -1.
int CMbtilesDb::GetState(std::int32_t zoom, std::int64_t column, std::int64_t tmsRow,
                         TileFreshness& fresh, std::string& error) {
    fresh = TileFreshness{};
    if (!m_bStateTable) {
        return 0;
    }
    sqlite3_stmt* get = Statement(m_pGetState,
                                  "SELECT checked, etag, last_modified FROM vesk_tile_state WHERE"
                                  " zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3",
                                  error);
    if (get == nullptr) {
        return -1;
    }
    BindPlace(get, zoom, column, tmsRow);
    const int rc = sqlite3_step(get);
    if (rc == SQLITE_ROW) {
        fresh.m_nChecked = sqlite3_column_int64(get, 0);
        // Only what could go into a header is taken; the rest counts as none.
        const std::string etag = ColumnText(get, 1);
        const std::string modified = ColumnText(get, 2);
        fresh.m_validators.m_strEtag = IsHeaderSafe(etag) ? etag : std::string();
        fresh.m_validators.m_strLastModified = IsHeaderSafe(modified) ? modified : std::string();
    }
    // A statement that has returned a row keeps its read open until it is reset, which would hold
    // back checkpoints of the WAL. `rc` was saved, so the outcome can still be told apart below.
    sqlite3_reset(get);
    if (rc == SQLITE_ROW) {
        return 1;
    }
    if (rc == SQLITE_DONE) {
        return 0;
    }
    error = Error("Cannot read");
    return -1;
}

// Returns 1 with the bytes in `data`, 0 when the place has no tile and -1 with `error` set. `data`
// is left unchanged unless the result is 1.
int CMbtilesDb::GetTile(std::int32_t zoom, std::int64_t column, std::int64_t tmsRow,
                        std::string& data, std::string& error) {
    return ReadTile(m_pGetTile, "tile_data", zoom, column, tmsRow, data, error);
}

// Reads one value of a tile through a kept statement. `value` is an SQL expression that goes into
// the statement's text, so it must come from the code and not from a file or a user. In the images
// layout a place whose image is missing gives no row from the join, and so counts as no tile.
int CMbtilesDb::ReadTile(sqlite3_stmt*& slot, const std::string& value, std::int32_t zoom,
                         std::int64_t column, std::int64_t tmsRow, std::string& data,
                         std::string& error) {
    std::string sql;
    // The text is built just for the first call, since Statement ignores it once the slot is
    // filled. A slot therefore belongs to one `value`. The layout cannot change under it, because
    // Close finalizes the slots.
    if (slot == nullptr) {
        sql = m_nLayout == LAYOUT_IMAGES
                  ? "SELECT " + value +
                        " FROM map JOIN images ON images.tile_id = map.tile_id WHERE"
                        " map.zoom_level = ?1 AND map.tile_column = ?2 AND map.tile_row = ?3"
                  : "SELECT " + value +
                        " FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND"
                        " tile_row = ?3";
    }
    sqlite3_stmt* get = Statement(slot, sql.c_str(), error);
    if (get == nullptr) {
        return -1;
    }
    BindPlace(get, zoom, column, tmsRow);
    const int rc = sqlite3_step(get);
    if (rc == SQLITE_ROW) {
        const std::string_view blob = ColumnBlob(get, 0);
        if (!TileWithinBound(blob.size(), error)) {
            sqlite3_reset(get);
            return -1;
        }
        // Copied before the reset, which makes the view invalid.
        data.assign(blob.data(), blob.size());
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

// False means that the name is missing or that the read failed, without telling which, and `value`
// is then unchanged. If a file holds the name twice, one of its rows is returned.
bool CMbtilesDb::GetMetadata(const std::string& name, std::string& value) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb, "SELECT value FROM metadata WHERE name = ?1", -1, &statement,
                           nullptr) != SQLITE_OK) {
        return false;
    }
    CStatementGuard guard(statement);
    BindText(statement, 1, name);
    if (sqlite3_step(statement) != SQLITE_ROW) {
        return false;
    }
    value = ColumnText(statement, 0);
    return true;
}

// Sets one entry, replacing any rows of that name, duplicates included. Inside a transaction, as
// in CreateSchema, the delete and the insert take effect together.
bool CMbtilesDb::SetMetadata(const std::string& name, const std::string& value,
                             std::string& error) {
    // Delete and insert rather than REPLACE: files of other programs may lack the unique
    // index on the name.
    for (const char* sql : {"DELETE FROM metadata WHERE name = ?1",
                            "INSERT INTO metadata (name, value) VALUES (?1, ?2)"}) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_pDb, sql, -1, &statement, nullptr) != SQLITE_OK) {
            error = Error("Cannot write");
            return false;
        }
        CStatementGuard guard(statement);
        BindText(statement, 1, name);
        // The first statement has one parameter and the second has two, so the count tells whether
        // there is a value to bind.
        if (sqlite3_bind_parameter_count(statement) == 2) {
            BindText(statement, 2, value);
        }
        if (sqlite3_step(statement) != SQLITE_DONE) {
            error = Error("Cannot write");
            return false;
        }
    }
    return true;
}

// Writes the single record that tells which shard of a job this file is and how far it got. The
// fixed id of 1 with its CHECK allows one row, so a later call replaces the earlier record.
bool CMbtilesDb::PutShardRecord(const ShardRecord& record, std::string& error) {
    if (m_nShardTable < 0) {
        error = "Cannot write the shard record of " + m_strPath + ": its vesk_shard is no table";
        return false;
    }
    if (m_nShardTable == 0 &&
        !Exec("CREATE TABLE IF NOT EXISTS vesk_shard (id INTEGER PRIMARY KEY CHECK (id = 1),"
              " fingerprint TEXT NOT NULL, plan TEXT NOT NULL, version TEXT NOT NULL,"
              " shard_index INTEGER NOT NULL, shard_count INTEGER NOT NULL,"
              " job_tiles INTEGER NOT NULL, planned INTEGER NOT NULL, stored INTEGER NOT NULL,"
              " missing INTEGER NOT NULL, failed INTEGER NOT NULL, complete INTEGER NOT NULL)",
              error)) {
        return false;
    }
    m_nShardTable = 1;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb,
                           "INSERT OR REPLACE INTO vesk_shard VALUES"
                           " (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                           -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot write");
        return false;
    }
    CStatementGuard guard(statement);
    // Cut to the length that GetShardRecord accepts, as a longer text would make the record
    // unreadable. The cut text needs a variable of its own, since BindText keeps just a pointer to
    // it.
    const std::string plan = record.m_strPlan.substr(0, RECORD_TEXT_BYTES);
    BindText(statement, 1, record.m_strFingerprint);
    BindText(statement, 2, plan);
    BindText(statement, 3, record.m_strVersion);
    sqlite3_bind_int64(statement, 4, record.m_nShardIndex);
    sqlite3_bind_int64(statement, 5, record.m_nShardCount);
    // The five counts fill parameters 6 to 10 in the order of the table's columns, and `complete`
    // follows as 11. The id is written into the SQL, so parameter 1 belongs to the table's second
    // column.
    int column = 6;
    for (const std::uint64_t value : {record.m_nJobTiles, record.m_nPlanned, record.m_nStored,
                                      record.m_nMissing, record.m_nFailed}) {
        sqlite3_bind_int64(statement, column++, static_cast<sqlite3_int64>(value));
    }
    sqlite3_bind_int(statement, 11, record.m_bComplete ? 1 : 0);
    if (sqlite3_step(statement) != SQLITE_DONE) {
        error = Error("Cannot write");
        return false;
    }
    return true;
}

// Returns 1 with the record, 0 when the file has none and -1 when there is one that cannot be
// used. The values come from a file that any program may have written, so kinds, lengths and
// ranges are checked before use. `record` is to be used after a 1 only, since a late failure
// leaves it partly filled.
int CMbtilesDb::GetShardRecord(ShardRecord& record, std::string& error) {
    if (m_nShardTable == 0) {
        return 0;
    }
    const std::string damaged = m_strPath + " has a shard record that cannot be read";
    if (m_nShardTable < 0) {
        error = damaged + " (vesk_shard is no table)";
        return -1;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb,
                           "SELECT fingerprint, plan, version, shard_index, shard_count,"
                           " job_tiles, planned, stored, missing, failed, complete"
                           " FROM vesk_shard WHERE id = 1",
                           -1, &statement, nullptr) != SQLITE_OK) {
        error = damaged + " (" + sqlite3_errmsg(m_pDb) + ")";
        return -1;
    }
    CStatementGuard guard(statement);
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) {
        return 0;
    }
    if (rc != SQLITE_ROW) {
        error = damaged + " (" + sqlite3_errmsg(m_pDb) + ")";
        return -1;
    }
    // Columns 0 to 2 have to be texts of at most 4,096 bytes, and 3 to 10 integers that are not
    // negative. The kind is asked before the value is read, because reading a column as another
    // type may convert it.
    for (int column = 0; column < 11; ++column) {
        const int type = sqlite3_column_type(statement, column);
        const bool ok =
            column < 3 ? type == SQLITE_TEXT && static_cast<std::size_t>(sqlite3_column_bytes(
                                                    statement, column)) <= RECORD_TEXT_BYTES
                       : type == SQLITE_INTEGER && sqlite3_column_int64(statement, column) >= 0;
        if (!ok) {
            error = damaged + " (a value of the wrong kind)";
            return -1;
        }
    }
    // The fingerprint is kept byte for byte, while plan and version have their control characters
    // replaced so that they can be shown.
    record.m_strFingerprint = ColumnText(statement, 0);
    record.m_strPlan = Printable(ColumnText(statement, 1));
    record.m_strVersion = Printable(ColumnText(statement, 2));
    const std::int64_t index = sqlite3_column_int64(statement, 3);
    const std::int64_t count = sqlite3_column_int64(statement, 4);
    // Shards count from 0: with a count of 4 the indexes 0 to 3 pass and 4 is refused. The upper
    // limit on the count also makes both casts to 32 bits below lossless.
    if (count < 1 || count > UINT32_MAX || index >= count) {
        error = damaged + " (shard " + std::to_string(index) + " of " + std::to_string(count) + ")";
        return -1;
    }
    record.m_nShardIndex = static_cast<std::uint32_t>(index);
    record.m_nShardCount = static_cast<std::uint32_t>(count);
    std::uint64_t* counts[] = {&record.m_nJobTiles, &record.m_nPlanned, &record.m_nStored,
                               &record.m_nMissing, &record.m_nFailed};
    for (int i = 0; i < 5; ++i) {
        *counts[i] = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 5 + i));
    }
    // Any number but 1 counts as not complete.
    record.m_bComplete = sqlite3_column_int64(statement, 10) == 1;
    return 1;
}

// Counts the places that have a tile. In the images layout a place whose image is missing is left
// out, just as the join in ReadTile does not find it, and an image shared by many places counts
// once for each.
bool CMbtilesDb::CountTiles(std::uint64_t& count, std::string& error) {
    // The images layout counts its places straight from the table (readers never run the
    // view's join of an unknown file).
    const char* sql = m_nLayout == LAYOUT_IMAGES
                          ? "SELECT count(*) FROM map WHERE tile_id IN (SELECT tile_id FROM images)"
                          : "SELECT count(*) FROM tiles";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb, sql, -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot read");
        return false;
    }
    CStatementGuard guard(statement);
    if (sqlite3_step(statement) != SQLITE_ROW) {
        error = Error("Cannot read");
        return false;
    }
    count = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
    return true;
}

// Reads all entries as texts, with NULL as an empty one. Names may repeat, because files of other
// programs may have no unique index. After a failure `entries` can hold the rows read so far, so
// it should not be used.
bool CMbtilesDb::AllMetadata(std::vector<std::pair<std::string, std::string>>& entries,
                             std::string& error) {
    entries.clear();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb, "SELECT name, value FROM metadata", -1, &statement, nullptr) !=
        SQLITE_OK) {
        error = Error("Cannot read");
        return false;
    }
    CStatementGuard guard(statement);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        entries.emplace_back(ColumnText(statement, 0), ColumnText(statement, 1));
    }
    if (rc != SQLITE_DONE) {
        error = Error("Cannot read");
        return false;
    }
    return true;
}

// Gives for each zoom the smallest rectangle around its places, in XYZ rows. The rectangle may
// have gaps, so it bounds the tiles and does not promise that each one exists. Zooms without tiles
// are absent from the result.
bool CMbtilesDb::ZoomExtents(std::vector<MapTileRange>& extents, std::string& error) {
    extents.clear();
    const char* sql = m_nLayout == LAYOUT_IMAGES
                          ? "SELECT zoom_level, min(tile_column), max(tile_column), min(tile_row),"
                            " max(tile_row) FROM map GROUP BY zoom_level"
                          : "SELECT zoom_level, min(tile_column), max(tile_column), min(tile_row),"
                            " max(tile_row) FROM tiles GROUP BY zoom_level";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb, sql, -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot read");
        return false;
    }
    CStatementGuard guard(statement);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const std::int64_t zoom = sqlite3_column_int64(statement, 0);
        if (zoom < 0 || zoom > 30) {
            continue;  // not a place in the grid; readers ignore it too
        }
        MapTileRange range;
        range.m_nZoom = static_cast<std::int32_t>(zoom);
        // The highest column or row of the zoom: 7 at zoom 3. Values outside the grid are moved to
        // its edge, so a column of 9 becomes 7 there.
        const std::int64_t last = (std::int64_t{1} << zoom) - 1;
        range.m_nX1 = std::clamp<std::int64_t>(sqlite3_column_int64(statement, 1), 0, last);
        range.m_nX2 = std::clamp<std::int64_t>(sqlite3_column_int64(statement, 2), 0, last);
        // Rows from the south become XYZ rows from the north: the extremes swap.
        range.m_nY1 = XyzRowOfMbtiles(
            range.m_nZoom, std::clamp<std::int64_t>(sqlite3_column_int64(statement, 4), 0, last));
        range.m_nY2 = XyzRowOfMbtiles(
            range.m_nZoom, std::clamp<std::int64_t>(sqlite3_column_int64(statement, 3), 0, last));
        extents.push_back(range);
    }
    if (rc != SQLITE_DONE) {
        error = Error("Cannot read");
        return false;
    }
    return true;
}

// Calls `place` with the column and TMS row of each stored place in the rectangle, without reading
// any image. The query sets no order, so the callback must not count on one. In the images layout
// a place is reported even if its image is missing.
bool CMbtilesDb::ForEachPlace(std::int32_t zoom, std::int64_t column1, std::int64_t column2,
                              std::int64_t tmsRow1, std::int64_t tmsRow2,
                              const std::function<void(std::int64_t, std::int64_t)>& place,
                              std::string& error) {
    const char* sql = m_nLayout == LAYOUT_IMAGES
                          ? "SELECT tile_column, tile_row FROM map WHERE zoom_level = ?1 AND"
                            " tile_column BETWEEN ?2 AND ?3 AND tile_row BETWEEN ?4 AND ?5"
                          : "SELECT tile_column, tile_row FROM tiles WHERE zoom_level = ?1 AND"
                            " tile_column BETWEEN ?2 AND ?3 AND tile_row BETWEEN ?4 AND ?5";
    return StepPlaces(
        sql, zoom, column1, column2, tmsRow1, tmsRow2,
        [&](sqlite3_stmt* row) {
            place(sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1));
        },
        error);
}

// Calls `place` for each tile of the rectangle with the first bytes of its data, enough for a
// signature. In the images layout it first finds out how the places lie in `map`: if they form a
// compact stretch of rowids, WalkPlaceHeads reads that stretch, else a join fetches them one by
// one. The order of calls differs between the two ways, and the bytes are valid during the call
// only.
bool CMbtilesDb::ForEachPlaceHead(
    std::int32_t zoom, std::int64_t column1, std::int64_t column2, std::int64_t tmsRow1,
    std::int64_t tmsRow2,
    const std::function<void(std::int64_t, std::int64_t, std::string_view)>& place,
    std::string& error) {
    // substr lets SQLite hand over just the head of each tile and not the whole of it.
    static const std::string HEAD = "substr(tile_data, 1, " + std::to_string(SIGNATURE_BYTES) + ")";
    if (m_nLayout == LAYOUT_IMAGES) {
        // A square that one job wrote is a stretch of the map table, read in its order.
        RowidStretch rows;
        if (!StepPlaces(std::string("SELECT ") + RowidStretch::SELECT +
                            " FROM map WHERE zoom_level = ?1 AND tile_column BETWEEN ?2 AND ?3"
                            " AND tile_row BETWEEN ?4 AND ?5",
                        zoom, column1, column2, tmsRow1, tmsRow2,
                        [&](sqlite3_stmt* row) { rows.Read(row); }, error)) {
            return false;
        }
        // With no places there is no first or last rowid to walk, and nothing to report.
        if (rows.m_nCount == 0) {
            return true;
        }
        if (rows.Compact()) {
            return WalkPlaceHeads(zoom, column1, column2, tmsRow1, tmsRow2, rows.m_nFirst,
                                  rows.m_nLast, place, error);
        }
    }
    // Otherwise one statement for the square, in the places' index, looking each image up.
    const std::string sql =
        m_nLayout == LAYOUT_IMAGES
            ? "SELECT map.tile_column, map.tile_row, " + HEAD +
                  " FROM map JOIN images ON images.tile_id = map.tile_id WHERE"
                  " map.zoom_level = ?1 AND map.tile_column BETWEEN ?2 AND ?3 AND"
                  " map.tile_row BETWEEN ?4 AND ?5"
            : "SELECT tile_column, tile_row, " + HEAD +
                  " FROM tiles WHERE zoom_level = ?1 AND tile_column BETWEEN ?2 AND ?3 AND"
                  " tile_row BETWEEN ?4 AND ?5";
    return StepPlaces(
        sql, zoom, column1, column2, tmsRow1, tmsRow2,
        [&](sqlite3_stmt* row) {
            place(sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1), ColumnBlob(row, 2));
        },
        error);
}

// Reads the places of a rowid stretch in the order of the table and looks up their images in
// sorted chunks. It must give the same tiles as the join in ForEachPlaceHead, so places without an
// image are passed over. Calls to `place` follow the order of image names within a chunk, not the
// order of the grid.
bool CMbtilesDb::WalkPlaceHeads(
    std::int32_t zoom, std::int64_t column1, std::int64_t column2, std::int64_t tmsRow1,
    std::int64_t tmsRow2, std::int64_t firstRowid, std::int64_t lastRowid,
    const std::function<void(std::int64_t, std::int64_t, std::string_view)>& place,
    std::string& error) {
    static const std::string lookup =
        "SELECT substr(tile_data, 1, " + std::to_string(SIGNATURE_BYTES) +
        ") FROM images WHERE tile_id = ?1";
    sqlite3_stmt* places = nullptr;
    sqlite3_stmt* find = nullptr;
    // NOT INDEXED keeps SQLite from using the index of places, while a search by rowid stays
    // possible. The stretch may also hold rows of other places, so the rectangle is tested on each
    // row all the same.
    const bool prepared =
        sqlite3_prepare_v2(m_pDb,
                           "SELECT tile_column, tile_row, tile_id FROM map NOT INDEXED WHERE"
                           " rowid BETWEEN ?6 AND ?7 AND zoom_level = ?1 AND tile_column BETWEEN"
                           " ?2 AND ?3 AND tile_row BETWEEN ?4 AND ?5",
                           -1, &places, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(m_pDb, lookup.c_str(), -1, &find, nullptr) == SQLITE_OK;
    // The guards are set up before the result is tested, so a statement that was prepared is freed
    // even when the other one failed.
    CStatementGuard placesGuard(places);
    CStatementGuard findGuard(find);
    if (!prepared) {
        error = Error("Cannot read");
        return false;
    }
    BindRectangle(places, zoom, column1, column2, tmsRow1, tmsRow2);
    sqlite3_bind_int64(places, 6, firstRowid);
    sqlite3_bind_int64(places, 7, lastRowid);
    // The places come in chunks of two of the writer's batches (about 1.3 MB of names), whose
    // images are looked up in the order of their hashes: the images' index is then read in its
    // order, and so are the images, which the writer stores in that order batch by batch. Into
    // a page cache of 2 MiB, chunks of 4,096 took 1.6 times as long at 262,144 tiles, 32,768
    // no less.
    constexpr std::size_t CHUNK = 16384;
    struct Entry {
        std::string m_strId;
        std::int64_t m_nColumn;
        std::int64_t m_nTmsRow;
    };
    std::vector<Entry> chunk;
    chunk.reserve(CHUNK);
    const auto lookUp = [&]() {
        // Places that share an image end up next to each other, and each still gets its own call.
        std::sort(chunk.begin(), chunk.end(),
                  [](const Entry& a, const Entry& b) { return a.m_strId < b.m_strId; });
        for (const Entry& entry : chunk) {
            // A statement has to be reset before it can be bound again. The name is not copied,
            // which works because `chunk` stays unchanged until the loop ends.
            sqlite3_reset(find);
            sqlite3_bind_text64(find, 1, entry.m_strId.data(), entry.m_strId.size(),
                                SQLITE_STATIC, SQLITE_UTF8);
            const int found = sqlite3_step(find);
            // A search that ends without a row means that the image is missing, and the place is
            // skipped. Any other code stops the walk.
            if (found == SQLITE_ROW) {
                place(entry.m_nColumn, entry.m_nTmsRow, ColumnBlob(find, 0));
            } else if (found != SQLITE_DONE) {
                return false;
            }
        }
        chunk.clear();
        return true;
    };
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(places)) == SQLITE_ROW) {
        // A place whose image is not text names no image the tiles view would join.
        if (sqlite3_column_type(places, 2) != SQLITE_TEXT) {
            continue;
        }
        // ColumnBlob gives the bytes of a text as well. They have to be copied into the entry,
        // since the next step makes the view invalid.
        const std::string_view id = ColumnBlob(places, 2);
        chunk.push_back({std::string(id), sqlite3_column_int64(places, 0),
                         sqlite3_column_int64(places, 1)});
        if (chunk.size() == CHUNK && !lookUp()) {
            // Marks the failure for the test after the loop. A later SQLite call could replace the
            // message, so nothing more is read.
            rc = SQLITE_ERROR;
            break;
        }
    }
    // Handles what is left after the last full chunk: 40,000 places make two chunks of 16,384 and
    // a rest of 7,232. It is skipped when the walk itself failed.
    if (rc == SQLITE_DONE && !lookUp()) {
        rc = SQLITE_ERROR;
    }
    if (rc != SQLITE_DONE) {
        error = Error("Cannot read");
        return false;
    }
    return true;
}

// Runs a query over a rectangle and hands each row to `row`. The text has to use ?1 for the zoom,
// ?2 and ?3 for the columns and ?4 and ?5 for the rows. The callback gets the live statement and
// may read its columns, but must not step, reset or finalize it.
bool CMbtilesDb::StepPlaces(const std::string& sql, std::int32_t zoom, std::int64_t column1,
                            std::int64_t column2, std::int64_t tmsRow1, std::int64_t tmsRow2,
                            const std::function<void(sqlite3_stmt*)>& row, std::string& error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot read");
        return false;
    }
    CStatementGuard guard(statement);
    BindRectangle(statement, zoom, column1, column2, tmsRow1, tmsRow2);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        row(statement);
    }
    if (rc != SQLITE_DONE) {
        error = Error("Cannot read");
        return false;
    }
    return true;
}

// Walks all tiles of the file in no promised order. Columns and TMS rows are passed on as stored,
// so the callback has to check them against the grid if it needs that. The bytes are valid during
// the call only. A single tile over the size bound ends the walk with an error.
bool CMbtilesDb::ForEachTile(
    const std::function<bool(std::int32_t, std::int64_t, std::int64_t, std::string_view)>& tile,
    std::string& error) {
    sqlite3_stmt* statement = nullptr;
    const char* sql = m_nLayout == LAYOUT_IMAGES
                          ? "SELECT map.zoom_level, map.tile_column, map.tile_row,"
                            " images.tile_data FROM map JOIN images ON images.tile_id ="
                            " map.tile_id"
                          : "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles";
    if (sqlite3_prepare_v2(m_pDb, sql, -1, &statement, nullptr) != SQLITE_OK) {
        error = Error("Cannot read");
        return false;
    }
    CStatementGuard guard(statement);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const std::int64_t zoom = sqlite3_column_int64(statement, 0);
        if (zoom < 0 || zoom > 30) {
            continue;
        }
        const std::string_view blob = ColumnBlob(statement, 3);
        if (!TileWithinBound(blob.size(), error)) {
            return false;
        }
        // The callback returns false when it has seen enough. That is a normal end, so the method
        // returns true and the caller has to remember itself that it stopped early.
        if (!tile(static_cast<std::int32_t>(zoom), sqlite3_column_int64(statement, 1),
                  sqlite3_column_int64(statement, 2), blob)) {
            return true;
        }
    }
    if (rc != SQLITE_DONE) {
        error = Error("Cannot read");
        return false;
    }
    return true;
}

// Takes the format from the metadata if it names one, and otherwise judges by the bytes of one
// stored tile. An empty result means that there is no tile to look at or that the read failed.
std::string CMbtilesDb::Format() {
    std::string format;
    if (GetMetadata("format", format) && !format.empty()) {
        return format;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_pDb,
                           m_nLayout == LAYOUT_IMAGES ? "SELECT tile_data FROM images LIMIT 1"
                                                      : "SELECT tile_data FROM tiles LIMIT 1",
                           -1, &statement, nullptr) != SQLITE_OK) {
        return "";
    }
    CStatementGuard guard(statement);
    if (sqlite3_step(statement) != SQLITE_ROW) {
        return "";
    }
    const std::string_view blob = ColumnBlob(statement, 0);
    return TileImageFormat(blob.data(), blob.size());
}

// Deletes the images that no place points to any more. The search covers both tables, so it runs
// just when PutPlace has replaced an image since the file was opened. Close forgets that note, so
// this has to be called before Finish or Close.
bool CMbtilesDb::RemoveUnusedImages(std::string& error) {
    if (m_nLayout != LAYOUT_IMAGES || !m_bUnusedImages) {
        return true;
    }
    if (!Exec("DELETE FROM images WHERE tile_id NOT IN (SELECT tile_id FROM map)", error)) {
        return false;
    }
    // Cleared after the delete has worked, so a failed call can be repeated.
    m_bUnusedImages = false;
    return true;
}

